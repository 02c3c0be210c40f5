/*
 * Implements the records of a node's traffic and their joining. Counters sit in entities, entities
 * in families by name, and families in groups; each of these levels carries a LastSeen. Two joins
 * run down these levels: Merge takes over a newer state and skips a group or family that is not
 * newer, while CombineWith adds unconditionally. Topology joins client records by key, keeping the
 * latest of each, and System derives utilization figures from readings set beforehand. A Snapshot
 * holds these parts for one host.
 */
#include "pkg/api/snapshot.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cctype>
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "base/sync.h"
#include "config/config.h"
#include "pkg/storage/storage.h"

namespace torvan::pkg::api {

// Wall-clock time, which can step backwards when the system clock is set.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Rounds to two decimals, halves away from zero: 66.6667 becomes 66.67.
double Round2(double v) { return std::round(v * 100) / 100; }

// The buffer is zeroed and its last byte is held back, so even a cut-off name stays terminated. A
// failed call gives an empty name.
std::string OSHostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
}

// "send" selects In and any other side Out. Messages, volume, errors and responses accumulate,
// while the remaining values replace what was there: two calls with 3 leave messages at 6 but
// waiting at 3. An unknown name changes nothing.
Entity& Entity::SetValues(std::string_view side, std::string_view name, int64_t value) {
  BaseValues& b = side == "send" ? In : Out;
  if (name == "messages") {
    b.Messages = SatAdd(b.Messages, value);
  } else if (name == "volume") {
    b.Volume = SatAdd(b.Volume, value);
  } else if (name == "errors") {
    b.Errors = SatAdd(b.Errors, value);
  } else if (name == "responses") {
    b.Responses = SatAdd(b.Responses, value);
  } else if (name == "waiting") {
    b.Waiting = value;
  } else if (name == "expired") {
    b.Expired = value;
  } else if (name == "delayed") {
    b.Delayed = value;
  } else if (name == "last_seen") {
    b.LastSeen = value;
    // The side takes the given time even if it is older, whereas the entity's own LastSeen only
    // moves forward.
    if (value > LastSeen) LastSeen = value;
  }
  return *this;
}

// Clients is derived from the map's size, so adding the same id twice counts once.
BaseValues& BaseValues::AddClient(const std::string& id) {
  if (id.empty()) return *this;
  ClientMap.insert_or_assign(id, id);
  Clients = static_cast<int64_t>(ClientMap.size());
  return *this;
}

namespace {
// Recounts the union instead of adding the counts: {a, b} and {b, c} give 3 clients, not 4. A
// Clients number without matching ClientMap entries is lost here.
void uniteClients(BaseValues& into, const BaseValues& from) {
  for (const auto& [k, v] : from.ClientMap) into.ClientMap.insert_or_assign(k, v);
  into.Clients = static_cast<int64_t>(into.ClientMap.size());
}
}  // namespace

// Adds up everything, including Waiting, Expired and Delayed, as suits two sources that count
// separately: Waiting 5 and 3 give 8. Merge differs in just these three.
BaseValues& BaseValues::Add(const BaseValues& o) {
  Messages = SatAdd(Messages, o.Messages);
  Volume = SatAdd(Volume, o.Volume);
  Errors = SatAdd(Errors, o.Errors);
  Waiting = SatAdd(Waiting, o.Waiting);
  Expired = SatAdd(Expired, o.Expired);
  Delayed = SatAdd(Delayed, o.Delayed);
  Responses = SatAdd(Responses, o.Responses);
  uniteClients(*this, o);
  LastSeen = std::max(LastSeen, o.LastSeen);
  return *this;
}

// Treats o as the later reading: counters still add up, but Waiting, Expired and Delayed are taken
// from o, so Waiting 5 and 3 give 3.
BaseValues& BaseValues::Merge(const BaseValues& o) {
  Messages = SatAdd(Messages, o.Messages);
  Volume = SatAdd(Volume, o.Volume);
  Errors = SatAdd(Errors, o.Errors);
  Responses = SatAdd(Responses, o.Responses);
  Waiting = o.Waiting;
  Expired = o.Expired;
  Delayed = o.Delayed;
  uniteClients(*this, o);
  LastSeen = std::max(LastSeen, o.LastSeen);
  return *this;
}

BaseValues BaseValues::CombineWIth(const BaseValues& o) const {
  BaseValues r = *this;
  r.Add(o);
  return r;
}

Entity& Entity::SetClient(std::string_view side, const std::string& id) {
  (side == "send" ? In : Out).AddClient(id);
  return *this;
}

std::string Entity::Key() const { return fmt::format("{}-{}-{}", Type, Name, Time); }

// Has no LastSeen check of its own, so merging the same entity twice counts its messages twice.
// The checks that prevent this are in the Merge of the family and of the group.
Entity& Entity::Merge(const Entity& o) {
  LastSeen = std::max(LastSeen, o.LastSeen);
  In.Merge(o.In);
  Out.Merge(o.Out);
  return *this;
}

Entity& Entity::CombineWith(const Entity& o) {
  // CombineWIth is a copy of this side with Add: the sides add in place.
  LastSeen = std::max(LastSeen, o.LastSeen);
  In.Add(o.In);
  Out.Add(o.Out);
  return *this;
}

// A LastSeen of 0 stands for not seen and is never active. The window's end is exclusive: an age
// of exactly windowMs is inactive. With a positive window, a LastSeen ahead of nowMs counts as
// active, since the difference is negative.
bool Entity::IsActiveAt(int64_t nowMs, int64_t windowMs) const {
  if (LastSeen == 0) return false;
  return SatSub(nowMs, LastSeen) < windowMs;
}

Entity NewEntity(std::string type, std::string name) {
  Entity e;
  e.Time = NowMs();
  e.Type = std::move(type);
  e.Name = std::move(name);
  return e;
}

// Scans all entities again because a removal can lower the maximum; an empty family ends at 0.
void EntitiesFamily::ReCalcLastSeen() {
  LastSeen = 0;
  for (const auto& [_, e] : Entities)
    if (e.LastSeen > LastSeen) LastSeen = e.LastSeen;
}

// Replaces an entity of the same name rather than merging with it. LastSeen only rises here, so it
// can stay above that of the members when the replaced one was the newest.
EntitiesFamily& EntitiesFamily::AddEntity(Entity e) {
  // Time and name are copied out first, because e is moved from in the insertion.
  int64_t seen = e.LastSeen;
  std::string name = e.Name;
  Entities.insert_or_assign(std::move(name), std::move(e));
  if (seen > LastSeen) LastSeen = seen;
  return *this;
}

int64_t EntitiesFamily::GetActiveEntitiesCount() const {
  // The clock is read once, so all entities of the family are judged against the same moment.
  int64_t now = NowMs(), n = 0;
  for (const auto& [_, e] : Entities)
    if (e.IsActiveAt(now)) ++n;
  return n;
}

namespace {
void sortLatestFirst(std::vector<const Entity*>& v) {
  std::stable_sort(v.begin(), v.end(), [](const Entity* a, const Entity* b) { return a->LastSeen > b->LastSeen; });
}
}  // namespace

// The pointers lead into Entities and hold only as long as the family lives and the entities they
// point to are not removed.
std::vector<const Entity*> EntitiesFamily::List() const {
  std::vector<const Entity*> v;
  v.reserve(Entities.size());
  for (const auto& [_, e] : Entities) v.push_back(&e);
  sortLatestFirst(v);
  return v;
}

namespace {
// Folds every member of `from` into the same-named member of `into` with
// `fold`, or copies it in when `into` has none.
template <typename M, typename F>
void foldInto(M& into, const M& from, F fold) {
  for (const auto& [name, v] : from) {
    auto it = into.find(name);
    if (it == into.end()) into.emplace(name, v);
    else fold(it->second, v);
  }
}
// As foldInto, moving the members `into` lacks out of `from`.
template <typename M, typename F>
void foldMovedInto(M& into, M& from, F fold) {
  for (auto& [name, v] : from) {
    auto it = into.find(name);
    if (it == into.end()) into.emplace(name, std::move(v));
    else fold(it->second, std::move(v));
  }
}
}  // namespace

// The clones are plain copies: the binary form carries every field and its
// reader keeps them as written, so a round trip through it gives exactly the
// copy (with the group's LastSeen values recomputed, as its reader does),
// at several times the cost.
std::optional<EntitiesFamily> EntitiesFamily::Clone() const { return *this; }

EntitiesFamily& EntitiesFamily::Merge(const EntitiesFamily& o) {
  // Makes a repeated merge harmless: with LastSeen 100 on both sides nothing is added again. It
  // also means that an o that is not newer is dropped whole, even if it holds entities missing
  // here.
  if (LastSeen >= o.LastSeen) return *this;
  LastSeen = o.LastSeen;
  foldInto(Entities, o.Entities, [](Entity& a, const Entity& b) { a.Merge(b); });
  return *this;
}

EntitiesFamily& EntitiesFamily::Merge(EntitiesFamily&& o) {
  // If o is not newer it is left untouched; otherwise entities missing here are moved out of it.
  if (LastSeen >= o.LastSeen) return *this;
  LastSeen = o.LastSeen;
  foldMovedInto(Entities, o.Entities, [](Entity& a, Entity&& b) { a.Merge(b); });
  return *this;
}

EntitiesFamily& EntitiesFamily::CombineWith(const EntitiesFamily& o) {
  foldInto(Entities, o.Entities, [](Entity& a, const Entity& b) { a.CombineWith(b); });
  // Recomputed from the entities because foldInto does not touch the family's own LastSeen.
  ReCalcLastSeen();
  return *this;
}

void EntitiesFamily::DeleteEntity(const std::string& name) {
  Entities.erase(name);
  ReCalcLastSeen();
}

void EntitiesFamily::RemoveDeletedEntities() {
  // An entity whose LastSeen is 0 is taken as deleted.
  std::erase_if(Entities, [](const auto& kv) { return kv.second.LastSeen == 0; });
  ReCalcLastSeen();
}

// Creates the family on first use, then passes a newer LastSeen up from the entity to the family
// and from there to the group, which the checks in Merge depend on.
EntitiesGroup& EntitiesGroup::AddEntity(const std::string& family, Entity e) {
  auto it = Families.find(family);
  if (it == Families.end()) {
    EntitiesFamily f;
    f.Name = family;
    it = Families.emplace(family, std::move(f)).first;
  }
  EntitiesFamily& f = it->second;
  int64_t seen = e.LastSeen;
  std::string name = e.Name;
  f.Entities.insert_or_assign(std::move(name), std::move(e));
  if (seen > f.LastSeen) f.LastSeen = seen;
  if (f.LastSeen > LastSeen) LastSeen = f.LastSeen;
  return *this;
}

// Returns null if the family or the entity is missing and creates neither. A LastSeen changed
// through the pointer reaches the family and the group only with ReCalcLastSeen.
Entity* EntitiesGroup::GetEntity(const std::string& family, const std::string& name) {
  auto f = Families.find(family);
  if (f == Families.end()) return nullptr;
  auto e = f->second.Entities.find(name);
  return e == f->second.Entities.end() ? nullptr : &e->second;
}

void EntitiesGroup::ReCalcLastSeen() {
  LastSeen = 0;
  for (auto& [_, f] : Families) {
    // Families come first, since the group's maximum is read from their fresh values.
    f.ReCalcLastSeen();
    if (f.LastSeen > LastSeen) LastSeen = f.LastSeen;
  }
}

EntitiesFamily* EntitiesGroup::GetFamily(const std::string& family) {
  auto f = Families.find(family);
  return f == Families.end() ? nullptr : &f->second;
}

const EntitiesFamily* EntitiesGroup::GetFamily(const std::string& family) const {
  auto f = Families.find(family);
  return f == Families.end() ? nullptr : &f->second;
}

bool EntitiesGroup::HasEntity(const std::string& family, const std::string& name) const {
  const EntitiesFamily* f = GetFamily(family);
  return f && f->Entities.contains(name);
}

std::vector<const Entity*> EntitiesGroup::List() const {
  std::vector<const Entity*> v;
  for (const auto& [_, f] : Families)
    for (const auto& [_, e] : f.Entities) v.push_back(&e);
  sortLatestFirst(v);
  return v;
}

int64_t EntitiesGroup::GetActiveEntitiesCount() const {
  int64_t n = 0;
  for (const auto& [_, f] : Families) n += f.GetActiveEntitiesCount();
  return n;
}

std::optional<EntitiesGroup> EntitiesGroup::Clone() const {
  std::optional<EntitiesGroup> c(*this);
  // Unlike the family's Clone, this replaces a LastSeen set by hand: a group marked 42 whose
  // newest entity has 500 is cloned with 500.
  c->ReCalcLastSeen();
  return c;
}

EntitiesGroup& EntitiesGroup::Merge(const EntitiesGroup& o) {
  if (LastSeen >= o.LastSeen) return *this;
  LastSeen = o.LastSeen;
  // Each family applies its own check again. If the group goes from 100 to 200, a family at 100 on
  // both sides is still skipped, while one at 50 against 200 is merged.
  foldInto(Families, o.Families, [](EntitiesFamily& a, const EntitiesFamily& b) { a.Merge(b); });
  return *this;
}

EntitiesGroup& EntitiesGroup::Merge(EntitiesGroup&& o) {
  if (LastSeen >= o.LastSeen) return *this;
  LastSeen = o.LastSeen;
  foldMovedInto(Families, o.Families, [](EntitiesFamily& a, EntitiesFamily&& b) { a.Merge(std::move(b)); });
  return *this;
}

// There is no LastSeen check, so each call adds the counters again, even for the same o.
EntitiesGroup& EntitiesGroup::CombineWith(const EntitiesGroup& o) {
  foldInto(Families, o.Families, [](EntitiesFamily& a, const EntitiesFamily& b) { a.CombineWith(b); });
  ReCalcLastSeen();
  return *this;
}

std::string EntitiesGroup::Key() const {
  // Rounds down for times before 1970 too: -1500 ms divides to -1 with a negative remainder, which
  // makes it -2 seconds.
  std::time_t secs = static_cast<std::time_t>(Created / 1000 - (Created % 1000 < 0 ? 1 : 0));
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // The sign is already split off, so an offset of -12600 seconds gives 12600 / 3600 = 3 and 210 %
  // 60 = 30, written as -03:30.
  return fmt::format("{}{}{:02}:{:02}", buf, sign, off / 3600, off / 60 % 60);
}

EntitiesGroup& EntitiesGroup::DeleteEntity(const std::string& family, const std::string& name) {
  // A family that loses its last entity stays in the group, empty.
  if (EntitiesFamily* f = GetFamily(family)) f->Entities.erase(name);
  ReCalcLastSeen();
  return *this;
}

EntitiesGroup& EntitiesGroup::RemoveDeleteEntities() {
  for (auto& [_, f] : Families)
    std::erase_if(f.Entities, [](const auto& kv) { return kv.second.LastSeen == 0; });
  ReCalcLastSeen();
  return *this;
}

EntitiesGroup NewEntitiesGroup() {
  EntitiesGroup g;
  g.Created = NowMs();
  return g;
}

Topology NewTopology() {
  Topology t;
  t.Hosts.push_back(OSHostname());
  return t;
}

namespace {

// A record's Key (its five texts joined without separator), hashed and
// compared without being built.
uint64_t keyHash(const TopologyRecord& r) {
  // Bytes are hashed without marking where one text ends, so "ab" + "c" and "a" + "bc" hash alike.
  // This must match sameKey, which treats such records as equal.
  uint64_t h = 14695981039346656037ull;  // FNV-1a over the joined bytes
  for (const std::string* part : {&r.ClientID, &r.Node, &r.Channel, &r.Side, &r.Type})
    for (unsigned char c : *part) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Comparing the fields first avoids building two joined keys in the common case of equal records.
bool sameKey(const TopologyRecord& a, const TopologyRecord& b) {
  if (a.ClientID == b.ClientID && a.Node == b.Node && a.Channel == b.Channel && a.Side == b.Side && a.Type == b.Type)
    return true;
  // Different texts may still join to the same key.
  return a.Key() == b.Key();
}

// The records of both lists, latest LastSeen first (ties in list order, this
// topology's first), the first of each Key kept: moved out of `mine`, and
// out of `theirs` by `take` (a copy or a move).
template <class Take>
std::vector<TopologyRecord> mergeRecords(std::vector<TopologyRecord>& mine, const std::vector<TopologyRecord>& theirs,
                                         Take take) {
  const size_t n = mine.size() + theirs.size();
  // Numbers both lists as one range, so sorting moves small indices and leaves the records in
  // place.
  auto at = [&](uint32_t i) -> const TopologyRecord& { return i < mine.size() ? mine[i] : theirs[i - mine.size()]; };
  std::vector<uint32_t> order(n);
  for (uint32_t i = 0; i < n; i++) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return at(a).LastSeen > at(b).LastSeen; });
  // Open addressing over the kept records (their index + 1; 0 is empty).
  size_t cap = 16;
  while (cap < 2 * n) cap <<= 1;
  // The size is a power of two, so a mask can replace the modulo, and at least 2n, so a probe
  // always meets an empty slot. For n = 20 it is 64.
  std::vector<uint32_t> slots(cap, 0);
  std::vector<TopologyRecord> kept;
  kept.reserve(n);
  for (uint32_t i : order) {
    const TopologyRecord& r = at(i);
    size_t pos = keyHash(r) & (cap - 1);
    bool dup = false;
    for (; slots[pos] != 0; pos = (pos + 1) & (cap - 1)) {
      // Compares with the kept copy, because a source record that was kept may already have been
      // moved from.
      if (sameKey(kept[slots[pos] - 1], r)) {
        dup = true;
        break;
      }
    }
    if (dup) continue;
    slots[pos] = static_cast<uint32_t>(kept.size() + 1);
    if (i < mine.size()) {
      kept.push_back(std::move(mine[i]));  // each record is read once
    } else {
      kept.push_back(take(i - mine.size()));
    }
  }
  return kept;
}

std::vector<std::string> unitedHosts(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // The set removes duplicates and leaves the hosts in sorted order.
  std::set<std::string> hosts(a.begin(), a.end());
  hosts.insert(b.begin(), b.end());
  return {hosts.begin(), hosts.end()};
}

}  // namespace

Topology& Topology::Merge(const Topology& o) {
  // Merging with itself would read the same vector that mergeRecords is moving records out of, so
  // a copy stands in for o.
  if (&o == this) {
    Topology copy = o;
    return Merge(std::move(copy));
  }
  Records = mergeRecords(Records, o.Records, [&](size_t i) { return o.Records[i]; });
  Hosts = unitedHosts(Hosts, o.Hosts);
  return *this;
}

Topology& Topology::Merge(Topology&& o) {
  if (&o == this) {
    Topology copy = o;
    return Merge(std::move(copy));
  }
  Records = mergeRecords(Records, o.Records, [&](size_t i) { return std::move(o.Records[i]); });
  Hosts = unitedHosts(Hosts, o.Hosts);
  return *this;
}

// Removes matching records from all nodes and clients, leaves Hosts as it is, and returns the
// number removed.
int Topology::DeleteChannel(const std::string& kind, const std::string& channel) {
  auto n = std::erase_if(Records, [&](const TopologyRecord& r) { return r.Type == kind && r.Channel == channel; });
  return static_cast<int>(n);
}

System NewSystem() {
  System s;
  s.Hostname = OSHostname();
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the CPUs this process may run on, which can be fewer than the machine has. The fallback
  // is the number online, and at least 1.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    s.TotalCPUs = CPU_COUNT(&set);
  } else {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    s.TotalCPUs = n > 0 ? static_cast<int>(n) : 1;
  }
  return s;
}

System& System::SetProcessMemory(double v) {
  // A zero reading keeps the earlier value.
  if (v != 0) ProcessMemory = Round2(v);
  return *this;
}

System& System::SetProcessMemoryAllocation(double v) {
  if (v != 0) ProcessMemoryAllocation = Round2(v);
  return *this;
}

// Capitalizes the first letter of each word and lowers the rest: "read-ONLY 2nd" becomes
// "Read-Only 2nd".
System& System::SetRole(std::string_view role) {
  std::string r(role);
  bool start = true;
  for (char& c : r) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      c = static_cast<char>(start ? std::toupper(u) : std::tolower(u));
      start = false;
    } else {
      // Letters after a digit or an apostrophe continue their word.
      start = !(std::isdigit(u) || c == '\'');
    }
  }
  Role = std::move(r);
  return *this;
}

// Relates the CPU seconds used since the previous sample to those available: 8 seconds used on 4
// CPUs over 10 seconds is 8 / 40, or 20. Uptime and TotalCPUSeconds must hold the current sample
// beforehand; a span of 0 becomes 1 to avoid dividing by zero.
System& System::SetCPUUtilization(double prevUptime, double prevCPUSeconds) {
  double span = TotalCPUs * (Uptime - prevUptime);
  if (span == 0) span = 1;
  if (TotalCPUSeconds == 0) {
    CPUUtilization = 0;
  } else {
    CPUUtilization = Round2((TotalCPUSeconds - prevCPUSeconds) / span * 100);
  }
  return *this;
}

System& System::Calc() {
  return Calc(Sources{[] { return storage::GetMemoryLimit(); },
                      []() -> base::Result<std::pair<int64_t, int64_t>> {
                        auto du = base::Blocking([] { return storage::GetDiskUsage(); });
                        if (!du) return base::Unexpected(du.error());
                        // The order is total, then available; the overload below reads them as
                        // first and second.
                        return std::pair<int64_t, int64_t>{du->total, du->available};
                      }});
}

System& System::Calc(const Sources& src) {
  int64_t now = NowMs() / 1000;
  // StartTime is filled in only once, in whole seconds, so later calls measure Uptime from the
  // same start.
  if (StartTime == 0) StartTime = static_cast<double>(config::ProcessStartTimeMs() / 1000);
  Uptime = static_cast<double>(now) - StartTime;
  // Without a memory reading the method ends here, and the memory limit and storage fields keep
  // their earlier values.
  if (ProcessMemory == 0) {
    MemoryUtilization = 0;
    return *this;
  }
  AvailableMemory = src.memoryLimit();
  if (AvailableMemory <= 0) {
    MemoryUtilization = 0;
  } else {
    MemoryUtilization = Round2(ProcessMemory / static_cast<double>(AvailableMemory) * 100);
    if (MemoryUtilization > 100) MemoryUtilization = 100;
  }
  auto du = src.diskUsage();
  if (!du || du->first == 0) {
    // A volume that reports no size has no usage to divide by.
    TotalStorage = du ? du->first : 0;
    AvailableStorage = du ? du->second : 0;
    StorageUtilization = 0;
  } else {
    TotalStorage = du->first;
    AvailableStorage = du->second;
    // Used space is total minus available: 200 in total with 50 available gives 75 percent.
    StorageUtilization =
        Round2(static_cast<double>(du->first - du->second) / static_cast<double>(du->first) * 100);
  }
  AvailableMemory = src.memoryLimit();
  return *this;
}

Snapshot NewSnapshot() {
  Snapshot s;
  s.Time = NowMs();
  // The name comes from the configuration, whereas NewTopology and NewSystem ask the operating
  // system.
  s.Host = config::GetHostname();
  return s;
}

std::optional<Snapshot> Snapshot::Clone() const { return *this; }

// One constant empty map, built on the first call and shared by all callers.
const GroupMap::Map& GroupMap::Empty() {
  static const Map none;
  return none;
}

// Copy on write: returns a map this object may change, creating it if there is none and copying it
// if own_ is not set. Once own_ is set no further copy is made, so m_ must not be shared while the
// flag stays set, or edits would show through to the other holder.
GroupMap::Map& GroupMap::edit() {
  if (!m_) {
    m_ = std::make_shared<Map>();
  } else if (!own_.load(std::memory_order_relaxed)) {
    m_ = std::make_shared<Map>(*m_);
  }
  own_.store(true, std::memory_order_relaxed);
  return *m_;
}

// Looks only in the "channels" group; an entity that exists just under "clients" is not found.
bool Snapshot::HasEntity(const std::string& family, const std::string& name) const {
  auto g = Entities.find("channels");
  return g != Entities.end() && g->second.HasEntity(family, name);
}

void Snapshot::DeleteEntity(const std::string& family, const std::string& name) {
  auto g = Entities.find("channels");
  if (g == Entities.end()) return;
  // Leaves the LastSeen of the family and the group as they are, unlike
  // EntitiesGroup::DeleteEntity, so a later Merge still compares against the old times.
  if (EntitiesFamily* f = g->second.GetFamily(family)) f->Entities.erase(name);
}

}  // namespace torvan::pkg::api
