// Binary form of the dashboard records (see msgpack_codec.h). Every field of
// a record, in field order, as one array; maps as msgpack maps.
#include "pkg/api/msgpack_codec.h"
#include "pkg/api/snapshot.h"

namespace torvan::pkg::api {

namespace {

using bin::Packer;

// The count in the array header must equal the values that follow: six figures, the map as one
// element, then three more make 10. Nothing in the bytes names a field, so position is the whole
// format. Adding or moving a field here needs the same change to the count and indexes in
// readBase.
void pack(Packer& p, const BaseValues& b) {
  p.pack_array(10);
  p.pack(b.Messages).pack(b.Volume).pack(b.Errors).pack(b.Waiting).pack(b.Clients).pack(b.LastSeen);
  // The map header announces the number of pairs, so exactly that many key and value packs must
  // follow. One too few and the reader would take Expired as the next key.
  p.pack_map(static_cast<uint32_t>(b.ClientMap.size()));
  for (const auto& [k, v] : b.ClientMap) p.pack(k).pack(v);
  p.pack(b.Expired).pack(b.Delayed).pack(b.Responses);
}

// In and Out are nested arrays, each filling one of the six slots, so their ten inner values do
// not count here.
void pack(Packer& p, const Entity& e) {
  p.pack_array(6);
  p.pack(e.Time).pack(e.Type).pack(e.Name);
  pack(p, e.In);
  pack(p, e.Out);
  p.pack(e.LastSeen);
}

// The map key is packed beside the entity's own Name instead of being derived from it, so an entry
// stored under another key survives the round trip.
void pack(Packer& p, const EntitiesFamily& f) {
  p.pack_array(3);
  p.pack(f.LastSeen).pack(f.Name);
  p.pack_map(static_cast<uint32_t>(f.Entities.size()));
  for (const auto& [k, e] : f.Entities) {
    p.pack(k);
    pack(p, e);
  }
}

void pack(Packer& p, const EntitiesGroup& g) {
  p.pack_array(3);
  p.pack(g.Created).pack(g.LastSeen);
  p.pack_map(static_cast<uint32_t>(g.Families.size()));
  for (const auto& [k, f] : g.Families) {
    p.pack(k);
    pack(p, f);
  }
}

// Two lists of differing length sit in a fixed pair, and each record is again an array of six. A
// reader can thus check the shape at every level before it indexes.
void pack(Packer& p, const Topology& t) {
  p.pack_array(2);
  p.pack_array(static_cast<uint32_t>(t.Hosts.size()));
  for (const auto& h : t.Hosts) p.pack(h);
  p.pack_array(static_cast<uint32_t>(t.Records.size()));
  for (const auto& r : t.Records) {
    p.pack_array(6);
    p.pack(r.ClientID).pack(r.Node).pack(r.Channel).pack(r.Side).pack(r.Type).pack(r.LastSeen);
  }
}

// The 19 values are five, five, five and four over the lines below. Floats and integers are mixed,
// and readSystem asks for the matching kind at each index, so a field whose type changes must
// change there too.
void pack(Packer& p, const System& s) {
  p.pack_array(19);
  p.pack(s.Hostname).pack(s.Version).pack(s.Role).pack(s.ProcessMemory).pack(s.ProcessMemoryAllocation);
  p.pack(s.RuntimeTasks).pack(s.OSThreads).pack(s.TotalCPUSeconds).pack(s.TotalCPUs).pack(s.StartTime);
  p.pack(s.Uptime).pack(s.CPUUtilization).pack(s.MemoryUtilization).pack(s.UpdatedAt).pack(s.ActiveClients);
  p.pack(s.TotalStorage).pack(s.AvailableStorage).pack(s.StorageUtilization).pack(s.AvailableMemory);
}

// Pk is part of this form, while the JSON writer leaves it out. An absent System or Topology is
// packed as nil instead of being skipped, which keeps the entity map at index 5 in either case.
void pack(Packer& p, const Snapshot& s) {
  p.pack_array(6);
  p.pack(s.Pk).pack(s.Time).pack(s.Host);
  if (s.System) pack(p, *s.System); else p.pack_nil();
  if (s.Topology) pack(p, *s.Topology); else p.pack_nil();
  p.pack_map(static_cast<uint32_t>(s.Entities.size()));
  for (const auto& [k, g] : s.Entities) {
    p.pack(k);
    pack(p, g);
  }
}

// Checks the range before the cast, so a large figure is refused rather than cut: 2147483647
// passes, 2147483648 goes to bin::Fail.
int toInt32(int64_t v) {
  if (v < INT32_MIN || v > INT32_MAX) bin::Fail("integer out of range");
  return static_cast<int>(v);
}

// Mirror of the pack for BaseValues. The indexes 0 to 9 rely on the count given to bin::Array.
// Clients is taken as stored and not recounted from the map read after it.
BaseValues readBase(const msgpack::object& o) {
  const msgpack::object* a = bin::Array(o, 10);
  BaseValues b;
  b.Messages = bin::Int(a[0]);
  b.Volume = bin::Int(a[1]);
  b.Errors = bin::Int(a[2]);
  b.Waiting = bin::Int(a[3]);
  b.Clients = bin::Int(a[4]);
  b.LastSeen = bin::Int(a[5]);
  const auto& m = bin::Map(a[6]);
  // emplace keeps the first value when the data repeats a key.
  for (uint32_t i = 0; i < m.size; ++i) b.ClientMap.emplace(bin::Str(m.ptr[i].key), bin::Str(m.ptr[i].val));
  b.Expired = bin::Int(a[7]);
  b.Delayed = bin::Int(a[8]);
  b.Responses = bin::Int(a[9]);
  return b;
}

Entity readEntity(const msgpack::object& o) {
  const msgpack::object* a = bin::Array(o, 6);
  Entity e;
  e.Time = bin::Int(a[0]);
  e.Type = bin::Str(a[1]);
  e.Name = bin::Str(a[2]);
  e.In = readBase(a[3]);
  e.Out = readBase(a[4]);
  e.LastSeen = bin::Int(a[5]);
  return e;
}

EntitiesFamily readFamily(const msgpack::object& o) {
  const msgpack::object* a = bin::Array(o, 3);
  EntitiesFamily f;
  f.LastSeen = bin::Int(a[0]);
  f.Name = bin::Str(a[1]);
  const auto& m = bin::Map(a[2]);
  // The entity is read before emplace looks at the key, so a malformed entity fails the whole read
  // even under a repeated key.
  for (uint32_t i = 0; i < m.size; ++i) f.Entities.emplace(bin::Str(m.ptr[i].key), readEntity(m.ptr[i].val));
  return f;
}

// The stored group map comes back exactly as written; a single group read
// through its own reader gets its LastSeen values recomputed.
EntitiesGroup readGroup(const msgpack::object& o, bool recalc) {
  const msgpack::object* a = bin::Array(o, 3);
  EntitiesGroup g = NewEntitiesGroup();
  g.Created = bin::Int(a[0]);
  g.LastSeen = bin::Int(a[1]);
  const auto& m = bin::Map(a[2]);
  for (uint32_t i = 0; i < m.size; ++i) g.Families.emplace(bin::Str(m.ptr[i].key), readFamily(m.ptr[i].val));
  // Has to come after the loop, since the times are derived from the families just added.
  if (recalc) g.ReCalcLastSeen();
  return g;
}

Topology readTopology(const msgpack::object& o) {
  const msgpack::object* a = bin::Array(o, 2);
  Topology t;
  const auto& hosts = bin::List(a[0]);
  for (uint32_t i = 0; i < hosts.size; ++i) t.Hosts.push_back(bin::Str(hosts.ptr[i]));
  const auto& recs = bin::List(a[1]);
  t.Records.reserve(recs.size);
  for (uint32_t i = 0; i < recs.size; ++i) {
    // Five strings stand side by side in the member order of TopologyRecord. Swapping two indexes
    // would still compile and would quietly exchange, say, Node and Channel.
    const msgpack::object* r = bin::Array(recs.ptr[i], 6);
    t.Records.push_back(TopologyRecord{bin::Str(r[0]), bin::Str(r[1]), bin::Str(r[2]), bin::Str(r[3]),
                                       bin::Str(r[4]), bin::Int(r[5])});
  }
  return t;
}

// TotalCPUs and ActiveClients pass through toInt32 because their fields are narrower than the
// 64-bit integers read from the data.
System readSystem(const msgpack::object& o) {
  const msgpack::object* a = bin::Array(o, 19);
  System s;
  s.Hostname = bin::Str(a[0]);
  s.Version = bin::Str(a[1]);
  s.Role = bin::Str(a[2]);
  s.ProcessMemory = bin::Float(a[3]);
  s.ProcessMemoryAllocation = bin::Float(a[4]);
  s.RuntimeTasks = bin::Int(a[5]);
  s.OSThreads = bin::Int(a[6]);
  s.TotalCPUSeconds = bin::Float(a[7]);
  s.TotalCPUs = toInt32(bin::Int(a[8]));
  s.StartTime = bin::Float(a[9]);
  s.Uptime = bin::Float(a[10]);
  s.CPUUtilization = bin::Float(a[11]);
  s.MemoryUtilization = bin::Float(a[12]);
  s.UpdatedAt = bin::Int(a[13]);
  s.ActiveClients = toInt32(bin::Int(a[14]));
  s.TotalStorage = bin::Int(a[15]);
  s.AvailableStorage = bin::Int(a[16]);
  s.StorageUtilization = bin::Float(a[17]);
  s.AvailableMemory = bin::Int(a[18]);
  return s;
}

Snapshot readSnapshot(const msgpack::object& o) {
  const msgpack::object* a = bin::Array(o, 6);
  Snapshot s;
  s.Pk = toInt32(bin::Int(a[0]));
  s.Time = bin::Int(a[1]);
  s.Host = bin::Str(a[2]);
  // Nil leaves the field unset, so an absent record stays distinct from one whose figures are all
  // zero.
  if (!a[3].is_nil()) s.System = readSystem(a[3]);
  if (!a[4].is_nil()) s.Topology = readTopology(a[4]);
  const auto& m = bin::Map(a[5]);
  // Passing false keeps each group's LastSeen as stored, even where it no longer agrees with its
  // entities.
  for (uint32_t i = 0; i < m.size; ++i) s.Entities.emplace(bin::Str(m.ptr[i].key), readGroup(m.ptr[i].val, false));
  return s;
}

}  // namespace

std::string Entity::ToBinary() const { return bin::Encode([&](Packer& p) { pack(p, *this); }); }
std::string EntitiesFamily::ToBinary() const { return bin::Encode([&](Packer& p) { pack(p, *this); }); }
std::string EntitiesGroup::ToBinary() const { return bin::Encode([&](Packer& p) { pack(p, *this); }); }
std::string Topology::ToBinary(size_t sizeHint) const {
  return bin::Encode([&](Packer& p) { pack(p, *this); }, sizeHint);
}
std::string Snapshot::ToBinary() const { return bin::Encode([&](Packer& p) { pack(p, *this); }); }

// Writes a bare map with no array around it. The groups go through the same pack as inside a
// Snapshot, so a change to the group layout alters both forms.
std::string ToBinary(const std::map<std::string, EntitiesGroup>& groups, size_t sizeHint) {
  return bin::Encode(
      [&](Packer& p) {
        p.pack_map(static_cast<uint32_t>(groups.size()));
        for (const auto& [k, g] : groups) {
          p.pack(k);
          pack(p, g);
        }
      },
      sizeHint);
}

base::Result<Entity> EntityFromBinary(std::string_view data) {
  return bin::Decode<Entity>(data, readEntity);
}
base::Result<EntitiesFamily> EntitiesFamilyFromBinary(std::string_view data) {
  return bin::Decode<EntitiesFamily>(data, readFamily);
}
base::Result<EntitiesGroup> EntitiesGroupFromBinary(std::string_view data) {
  // With true, the stored LastSeen is replaced: a group written with 999 whose newest entity has
  // 100 comes back with 100.
  return bin::Decode<EntitiesGroup>(data, [](const msgpack::object& o) { return readGroup(o, true); });
}
base::Result<Topology> TopologyFromBinary(std::string_view data) {
  return bin::Decode<Topology>(data, readTopology);
}
base::Result<Snapshot> SnapshotFromBinary(std::string_view data) {
  return bin::Decode<Snapshot>(data, readSnapshot);
}
base::Result<std::map<std::string, EntitiesGroup>> EntitiesGroupMapFromBinary(std::string_view data) {
  return bin::Decode<std::map<std::string, EntitiesGroup>>(data, [](const msgpack::object& o) {
    std::map<std::string, EntitiesGroup> out;
    const auto& m = bin::Map(o);
    // Uses false like readSnapshot, so packing the resulting map again gives the same LastSeen
    // values.
    for (uint32_t i = 0; i < m.size; ++i) out.emplace(bin::Str(m.ptr[i].key), readGroup(m.ptr[i].val, false));
    return out;
  });
}

}  // namespace torvan::pkg::api
