// JSON of the dashboard records: the writer streams the keys in field order,
// the reader walks a parsed document and ignores keys it does not know.
#include <nlohmann/json.hpp>

#include "pkg/api/json_out.h"
#include "pkg/api/snapshot.h"

namespace torvan::pkg::api {

namespace {

// The key texts here and in readBase must match letter for letter. The reader skips unknown keys
// and leaves missing ones at their default, so a misspelt key loses its figure without an error.
void write(JsonOut& w, const BaseValues& b) {
  w.BeginObject();
  w.KI("messages", b.Messages).KI("volume", b.Volume).KI("errors", b.Errors).KI("waiting", b.Waiting);
  w.KI("clients", b.Clients).KI("last_seen", b.LastSeen);
  w.Key("client_map").BeginObject();
  for (const auto& [k, v] : b.ClientMap) w.KV(k, v);
  w.EndObject();
  w.KI("expired", b.Expired).KI("delayed", b.Delayed).KI("responses", b.Responses);
  w.EndObject();
}

void write(JsonOut& w, const Entity& e) {
  w.BeginObject();
  w.KI("time", e.Time).KV("type", e.Type).KV("name", e.Name);
  // Key writes only the name; the nested write that follows supplies the value. The two calls must
  // stay paired and in this order.
  w.Key("in");
  write(w, e.In);
  w.Key("out");
  write(w, e.Out);
  w.KI("last_seen", e.LastSeen);
  w.EndObject();
}

void write(JsonOut& w, const EntitiesFamily& f) {
  w.BeginObject();
  w.KI("last_seen", f.LastSeen).KV("name", f.Name);
  w.Key("entities").BeginObject();
  for (const auto& [k, e] : f.Entities) {
    w.Key(k);
    write(w, e);
  }
  w.EndObject();
  w.EndObject();
}

// Families go out under the key "entities", the same word a family uses for its own members. A
// path therefore reads entities, family key, entities, entity key, and readGroup expects exactly
// that nesting.
void write(JsonOut& w, const EntitiesGroup& g) {
  w.BeginObject();
  w.KI("created", g.Created).KI("last_seen", g.LastSeen);
  w.Key("entities").BeginObject();
  for (const auto& [k, f] : g.Families) {
    w.Key(k);
    write(w, f);
  }
  w.EndObject();
  w.EndObject();
}

void write(JsonOut& w, const Topology& t) {
  w.BeginObject();
  w.Key("hosts").BeginArray();
  for (const auto& h : t.Hosts) w.String(h);
  w.EndArray();
  w.Key("records").BeginArray();
  for (const auto& r : t.Records) {
    w.BeginObject();
    w.KV("client_id", r.ClientID).KV("node", r.Node).KV("channel", r.Channel).KV("side", r.Side);
    w.KV("type", r.Type).KI("last_seen", r.LastSeen);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

// Most keys are in snake case, but updatedAt and activeClients are not. readSystem looks them up
// in this spelling, so evening them out on one side would drop both values.
void write(JsonOut& w, const System& s) {
  w.BeginObject();
  w.KV("hostname", s.Hostname).KV("version", s.Version).KV("role", s.Role);
  w.KF("process_memory", s.ProcessMemory).KF("process_memory_allocation", s.ProcessMemoryAllocation);
  w.KI("runtime_tasks", s.RuntimeTasks).KI("os_threads", s.OSThreads);
  w.KF("total_cpu_seconds", s.TotalCPUSeconds).KI("total_cpus", s.TotalCPUs);
  w.KF("start_time", s.StartTime).KF("uptime", s.Uptime).KF("cpu_utilization", s.CPUUtilization);
  w.KF("memory_utilization", s.MemoryUtilization).KI("updatedAt", s.UpdatedAt);
  w.KI("activeClients", s.ActiveClients).KI("total_storage", s.TotalStorage);
  w.KI("available_storage", s.AvailableStorage).KF("storage_utilization", s.StorageUtilization);
  w.KI("available_memory", s.AvailableMemory);
  w.EndObject();
}

// Pk is not written, so a snapshot read back from JSON has the default one. System and topology
// keep their keys when absent and get null as value.
void write(JsonOut& w, const Snapshot& s) {
  w.BeginObject();
  w.KI("time", s.Time).KV("host", s.Host);
  w.Key("system");
  if (s.System) write(w, *s.System); else w.Null();
  w.Key("topology");
  if (s.Topology) write(w, *s.Topology); else w.Null();
  w.Key("entities").BeginObject();
  for (const auto& [k, g] : s.Entities) {
    w.Key(k);
    write(w, g);
  }
  w.EndObject();
  w.EndObject();
}

// ---- reading ----

using nlohmann::json;

// Carries a message from any reader up to parse, which turns it into an error result. It does not
// derive from std::exception, so a handler for that type would not catch it; readers should run
// inside parse.
struct ReadError {
  std::string text;
};

// The field is a member's key or, for a value checked by need, a label such as "entity". A text
// under "time" gives: json: cannot read time: want an integer.
[[noreturn]] void fail(std::string_view field, std::string_view want) {
  throw ReadError{fmt::format("json: cannot read {}: want {}", field, want)};
}

// Each reader takes the member when present and not null; another type is an
// error naming the key.
void get(const json& o, const char* key, int64_t& v) {
  // An absent or null member returns early and leaves v as it was, so the record's default stands.
  // A number written with a fraction, even 5.0, is parsed as a float and refused.
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return;
  if (it->is_number_integer()) v = it->get<int64_t>();
  else if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) fail(key, "a 64-bit integer");
    v = static_cast<int64_t>(u);
  } else fail(key, "an integer");
}
// Starts from the current v, so a missing key passes the range check with the old value and
// changes nothing. 2147483648 is an integer but fails the check.
void get(const json& o, const char* key, int& v) {
  int64_t x = v;
  get(o, key, x);
  if (x < INT32_MIN || x > INT32_MAX) fail(key, "a 32-bit integer");
  v = static_cast<int>(x);
}
void get(const json& o, const char* key, double& v) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return;
  // Integers are accepted too. That is needed because the writer gives a whole float such as 1024
  // without ".0".
  if (!it->is_number()) fail(key, "a number");
  v = it->get<double>();
}
void get(const json& o, const char* key, std::string& v) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return;
  if (!it->is_string()) fail(key, "a string");
  v = it->get_ref<const std::string&>();
}
// The member as an object, or nullptr when absent or null.
const json* object(const json& o, const char* key) {
  // The pointer leads into the parsed document and is valid only while that document lives. parse
  // keeps it alive until the reader has returned.
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return nullptr;
  if (!it->is_object()) fail(key, "an object");
  return &*it;
}
const json* array(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return nullptr;
  if (!it->is_array()) fail(key, "an array");
  return &*it;
}
// For values that were not fetched through object, such as the root or the entries of a map. Null
// fails here, whereas a null member is treated as absent: "in": null is accepted, a null entity
// inside a family is not.
void need(const json& j, const char* what) {
  if (!j.is_object()) fail(what, "an object");
}

// Clients comes from its own key and is not compared with the size of client_map.
BaseValues readBase(const json& j) {
  need(j, "base values");
  BaseValues b;
  get(j, "messages", b.Messages);
  get(j, "volume", b.Volume);
  get(j, "errors", b.Errors);
  get(j, "waiting", b.Waiting);
  get(j, "clients", b.Clients);
  get(j, "last_seen", b.LastSeen);
  if (const json* m = object(j, "client_map")) {
    for (const auto& [k, v] : m->items()) {
      // Null is no exception inside the map: one client with a null value fails the whole read.
      if (!v.is_string()) fail("client_map", "string values");
      b.ClientMap.emplace(k, v.get_ref<const std::string&>());
    }
  }
  get(j, "expired", b.Expired);
  get(j, "delayed", b.Delayed);
  get(j, "responses", b.Responses);
  return b;
}

Entity readEntity(const json& j) {
  need(j, "entity");
  Entity e;
  get(j, "time", e.Time);
  get(j, "type", e.Type);
  get(j, "name", e.Name);
  // Without the member the side keeps the values of a fresh BaseValues.
  if (const json* in = object(j, "in")) e.In = readBase(*in);
  if (const json* out = object(j, "out")) e.Out = readBase(*out);
  get(j, "last_seen", e.LastSeen);
  return e;
}

EntitiesFamily readFamily(const json& j) {
  need(j, "family");
  EntitiesFamily f;
  get(j, "last_seen", f.LastSeen);
  get(j, "name", f.Name);
  if (const json* m = object(j, "entities"))
    for (const auto& [k, v] : m->items()) f.Entities.emplace(k, readEntity(v));
  return f;
}

// Takes last_seen as the text gives it. EntitiesGroupFromBinary recomputes the value instead, so
// the two readers can differ for a group whose stored time is stale.
EntitiesGroup readGroup(const json& j) {
  need(j, "group");
  EntitiesGroup g;
  get(j, "created", g.Created);
  get(j, "last_seen", g.LastSeen);
  if (const json* m = object(j, "entities"))
    for (const auto& [k, v] : m->items()) g.Families.emplace(k, readFamily(v));
  return g;
}

// No call to need, as the one caller passes a value that object has already checked; readSystem
// relies on the same.
Topology readTopology(const json& j) {
  Topology t;
  if (const json* h = array(j, "hosts")) {
    for (const auto& v : *h) {
      if (!v.is_string()) fail("hosts", "strings");
      t.Hosts.push_back(v.get<std::string>());
    }
  }
  if (const json* rs = array(j, "records")) {
    for (const auto& v : *rs) {
      need(v, "records");
      TopologyRecord r;
      get(v, "client_id", r.ClientID);
      get(v, "node", r.Node);
      get(v, "channel", r.Channel);
      get(v, "side", r.Side);
      get(v, "type", r.Type);
      get(v, "last_seen", r.LastSeen);
      // Appends directly and not through AddRecord, which keeps the records in the order and
      // number of the text.
      t.Records.push_back(std::move(r));
    }
  }
  return t;
}

System readSystem(const json& j) {
  System s;
  get(j, "hostname", s.Hostname);
  get(j, "version", s.Version);
  get(j, "role", s.Role);
  get(j, "process_memory", s.ProcessMemory);
  get(j, "process_memory_allocation", s.ProcessMemoryAllocation);
  get(j, "runtime_tasks", s.RuntimeTasks);
  get(j, "os_threads", s.OSThreads);
  get(j, "total_cpu_seconds", s.TotalCPUSeconds);
  get(j, "total_cpus", s.TotalCPUs);
  get(j, "start_time", s.StartTime);
  get(j, "uptime", s.Uptime);
  get(j, "cpu_utilization", s.CPUUtilization);
  get(j, "memory_utilization", s.MemoryUtilization);
  get(j, "updatedAt", s.UpdatedAt);
  get(j, "activeClients", s.ActiveClients);
  get(j, "total_storage", s.TotalStorage);
  get(j, "available_storage", s.AvailableStorage);
  get(j, "storage_utilization", s.StorageUtilization);
  get(j, "available_memory", s.AvailableMemory);
  return s;
}

// Null and missing are alike for system and topology: both leave the field unset. That is how the
// null written for an absent record comes back as absent.
Snapshot readSnapshot(const json& j) {
  need(j, "snapshot");
  Snapshot s;
  get(j, "time", s.Time);
  get(j, "host", s.Host);
  if (const json* sys = object(j, "system")) s.System = readSystem(*sys);
  if (const json* t = object(j, "topology")) s.Topology = readTopology(*t);
  if (const json* m = object(j, "entities"))
    for (const auto& [k, v] : m->items()) s.Entities.emplace(k, readGroup(v));
  return s;
}

// Runs three steps whose order matters: bound the nesting, parse, then read. A failure in any of
// them becomes an error result. Exceptions other than ReadError are not caught and pass to the
// caller.
template <typename T, typename F>
base::Result<T> parse(std::string_view text, F read) {
  // The text comes from other nodes: its nesting is bounded before parsing.
  if (!base::JSONDepthWithin(text)) return base::Unexpected(base::Error::New("json: nesting too deep"));
  // The last argument turns parse exceptions off, so bad syntax yields a discarded value. It must
  // be tested before read, which would otherwise report a wrong type instead of malformed text.
  json j = json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return base::Unexpected(base::Error::New("json: malformed text"));
  try {
    // The document dies when this function returns, so a reader's result must hold copies and no
    // pointers into j.
    return read(j);
  } catch (const ReadError& e) {
    return base::Unexpected(base::Error::New(e.text));
  }
}

}  // namespace

std::string ToJSON(const Snapshot& s) {
  JsonOut w;
  write(w, s);
  return w.Take();
}

std::string ToJSON(const std::map<std::string, Snapshot>& hosts) {
  JsonOut w;
  w.BeginObject();
  for (const auto& [k, s] : hosts) {
    w.Key(k);
    write(w, s);
  }
  w.EndObject();
  return w.Take();
}

// A null pointer is written as null under its host. SnapshotMapFromJSON skips such entries, so the
// host is gone after a round trip. The reserve must come before the first write to spare the text
// from growing step by step.
std::string ToJSON(const std::map<std::string, std::shared_ptr<const Snapshot>>& hosts, size_t sizeHint) {
  JsonOut w;
  w.Str().reserve(sizeHint);
  w.BeginObject();
  for (const auto& [k, s] : hosts) {
    w.Key(k);
    if (s) write(w, *s); else w.Null();
  }
  w.EndObject();
  return w.Take();
}

std::string ToJSON(const EntitiesGroup& g, int indent) {
  JsonOut w(indent);
  write(w, g);
  return w.Take();
}

std::string ToJSON(const Topology& t) {
  JsonOut w;
  write(w, t);
  return w.Take();
}

std::string ToJSON(const System& s) {
  JsonOut w;
  write(w, s);
  return w.Take();
}

std::string Entity::Bytes() const {
  JsonOut w;
  write(w, *this);
  return w.Take();
}

// Gives the compact text, while the String of a family or a group is indented by 2.
std::string Entity::String() const { return Bytes(); }

std::string EntitiesFamily::String() const {
  JsonOut w(2);
  write(w, *this);
  return w.Take();
}

std::string EntitiesGroup::String() const { return ToJSON(*this, 2); }

base::Result<Snapshot> SnapshotFromJSON(std::string_view text) {
  return parse<Snapshot>(text, [](const json& j) { return readSnapshot(j); });
}

base::Result<std::map<std::string, Snapshot>> SnapshotMapFromJSON(std::string_view text) {
  return parse<std::map<std::string, Snapshot>>(text, [](const json& j) {
    // The check has to precede items(), which also walks arrays, with the indexes as keys; [{}]
    // would otherwise give a host named "0".
    if (!j.is_object()) fail("snapshots", "an object");
    std::map<std::string, Snapshot> m;
    for (const auto& [k, v] : j.items()) {
      if (v.is_null()) continue;
      m.emplace(k, readSnapshot(v));
    }
    return m;
  });
}

base::Result<EntitiesGroup> EntitiesGroupFromJSON(std::string_view text) {
  return parse<EntitiesGroup>(text, [](const json& j) { return readGroup(j); });
}

}  // namespace torvan::pkg::api
