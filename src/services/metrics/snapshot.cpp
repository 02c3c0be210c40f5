// The dashboard snapshot: system figures from the process and runtime
// series, entities and topology from the rows of the exporter's vectors.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <limits>

#include "config/config.h"
#include "pkg/prometheus/expfmt.h"
#include "services/metrics/exporter.h"

namespace torvan::services::metrics {

namespace api = torvan::pkg::api;

namespace {

const Metric* onlyPlainSample(const Family& f) {
  if (f.Metrics.size() != 1) return nullptr;
  return std::get_if<Metric>(&f.Metrics[0]);
}

// The exporter's families (and any other "torvan" one) give the rows of the
// entities and topology; the rest feed the system record.
bool feedsRows(std::string_view family) { return family.find("torvan") != std::string_view::npos; }

int64_t truncToInt64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace

int64_t getInt64Value(const Family& f) {
  const Metric* m = onlyPlainSample(f);
  if (!m) return 0;
  std::string_view s = m->Value;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return -1;
  return v;
}

double getFloatValue(const Family& f) {
  const Metric* m = onlyPlainSample(f);
  if (!m) return 0;
  double v = 0;
  return pkg::prometheus::ParseFloat(m->Value, &v) ? v : 0;
}

std::pair<api::System, std::vector<Stats>> parseFamily(const std::vector<Family>& families) {
  api::System sys = api::NewSystem();
  sys.Version = config::GetServerState().Version;
  std::vector<Stats> rows;
  double resident = 0, allocated = 0;
  for (const auto& f : families) {
    if (f.Name == prom::kRuntimeThreads) {
      sys.OSThreads = getInt64Value(f);
    } else if (f.Name == prom::kRuntimeTasks) {
      sys.RuntimeTasks = getInt64Value(f);
    } else if (f.Name == prom::kRuntimeMemorySystem) {
      if (double v = getFloatValue(f); v != 0) sys.ProcessMemoryAllocation = api::Round2(v);
    } else if (f.Name == prom::kRuntimeMemoryAllocated) {
      allocated = getFloatValue(f);
    } else if (f.Name == "process_resident_memory_bytes") {
      resident = getFloatValue(f);
    } else if (f.Name == "process_cpu_seconds_total") {
      sys.TotalCPUSeconds = api::Round2(getFloatValue(f));
    } else if (f.Name == "process_start_time_seconds") {
      sys.StartTime = getFloatValue(f);
    } else if (feedsRows(f.Name)) {
      for (const auto& s : f.Metrics)
        if (const auto* m = std::get_if<Metric>(&s)) rows.push_back(newStats(f.Name, *m));
    }
  }
  // The resident size is what the process holds; the allocator's figure
  // stands in only when the resident one is missing.
  if (resident != 0) {
    sys.ProcessMemory = api::Round2(resident);
  } else if (allocated != 0) {
    sys.ProcessMemory = api::Round2(allocated);
  }
  sys.Calc();
  return {std::move(sys), std::move(rows)};
}

namespace {

// One row as the entities are built from it: views into a parsed row or
// into a vector's series table.
struct RowView {
  std::string_view Node, Type, Side, Channel, ClientId;
  std::string_view kind;
  int64_t value = 0;  // the row's value cut towards zero
};

RowView viewOf(const Stats& row) {
  return {row.Node, row.Type, row.Side, row.Channel, row.ClientId, row.Kind(), truncToInt64(row.Float64())};
}

Entities entitiesOf(const std::vector<RowView>& rows) {
  Entities out{api::NewEntitiesGroup(), api::NewEntitiesGroup(), {}};
  // The rows of one channel come one after another: its entity and its
  // client family are looked up when the channel changes.
  std::string type, channel, clientFamily, clientId;
  api::Entity* ch = nullptr;
  api::EntitiesFamily* clients = nullptr;
  size_t links = 0;
  for (const auto& row : rows) links += row.kind == "last_seen";
  out.records.reserve(links);
  for (const auto& row : rows) {
    if (!ch || row.Type != type || row.Channel != channel) {
      type.assign(row.Type);
      channel.assign(row.Channel);
      ch = out.channels.GetEntity(type, channel);
      if (!ch) {
        out.channels.AddEntity(type, api::NewEntity(type, channel));
        ch = out.channels.GetEntity(type, channel);
      }
      clientFamily.assign(type).append("/").append(channel);
      auto f = out.clients.Families.find(clientFamily);
      if (f == out.clients.Families.end()) {
        api::EntitiesFamily made;
        made.Name = clientFamily;
        f = out.clients.Families.emplace(clientFamily, std::move(made)).first;
      }
      clients = &f->second;
    }
    clientId.assign(row.ClientId);
    auto c = clients->Entities.find(clientId);
    // A new entity's LastSeen is 0: adding it raises no family's or group's.
    if (c == clients->Entities.end()) c = clients->Entities.emplace(clientId, api::NewEntity(clientFamily, clientId)).first;
    api::Entity* cl = &c->second;
    const int64_t v = row.value;
    std::string_view kind = row.kind;
    std::string_view name;
    if (kind == "last_seen") {
      name = "last_seen";
      out.records.push_back(api::TopologyRecord{row.ClientId.empty() ? "unknown_client_id" : clientId,
                                                std::string(row.Node), channel, std::string(row.Side), type, v});
    } else if (kind == "errors_count") {
      name = "errors";
    } else if (kind == "messages_count") {
      name = "messages";
    } else if (kind == "messages_volume") {
      name = "volume";
    } else if (kind == "messages_delayed") {
      name = "delayed";
    } else if (kind == "messages_expired") {
      name = "expired";
    } else if (kind == "messages_responses") {
      name = "responses";
    }
    if (!name.empty()) {
      ch->SetValues(row.Side, name, v);
      cl->SetValues(row.Side, name, v);
    }
    if (!row.ClientId.empty()) {
      api::BaseValues& side = row.Side == "send" ? ch->In : ch->Out;
      side.ClientMap.try_emplace(clientId, clientId);
      side.Clients = static_cast<int64_t>(side.ClientMap.size());
    }
  }
  out.channels.ReCalcLastSeen();
  out.clients.ReCalcLastSeen();
  return out;
}

// The snapshot is made before its entities, as its time is theirs or earlier.
template <class MakeEntities>
api::Snapshot assemble(api::System sys, MakeEntities make) {
  api::Snapshot snap = api::NewSnapshot();
  Entities ents = make();
  snap.System = std::move(sys);
  api::Topology topo = api::NewTopology();
  topo.Records = std::move(ents.records);
  snap.Topology = std::move(topo);
  snap.Entities["channels"] = std::move(ents.channels);
  snap.Entities["clients"] = std::move(ents.clients);
  return snap;
}

bool plain(prom::MetricType t) {
  return t == prom::MetricType::kCounter || t == prom::MetricType::kGauge || t == prom::MetricType::kUntyped;
}

}  // namespace

Entities makeEntities(const std::vector<Stats>& rows) {
  std::vector<RowView> views;
  views.reserve(rows.size());
  for (const auto& r : rows) views.push_back(viewOf(r));
  return entitiesOf(views);
}

api::Snapshot getSnapshot(const std::vector<Family>& families) {
  auto [sys, rows] = parseFamily(families);
  return assemble(std::move(sys), [&] { return makeEntities(rows); });
}

api::Snapshot getSnapshot(const std::vector<prom::MetricFamily>& gathered) {
  std::vector<Family> others;
  std::vector<Stats> rows;
  for (const auto& f : gathered) {
    if (!feedsRows(f.name)) {
      others.push_back(NewFamily(f));
      continue;
    }
    // Only plain samples read back as rows.
    if (!plain(f.type)) continue;
    for (const auto& m : f.metrics) rows.push_back(newStats(f, m));
  }
  auto [sys, none] = parseFamily(others);
  return assemble(std::move(sys), [&] { return makeEntities(rows); });
}

namespace {

void othersOf(const prom::Registry::Gathered& g, std::vector<Family>& others) {
  if (!g.vec) {
    others.push_back(NewFamily(g.family));
    return;
  }
  std::vector<prom::MetricFamily> fs;
  g.vec->Collect(fs);
  for (const auto& x : fs) others.push_back(NewFamily(x));
}

}  // namespace

api::Snapshot getSnapshot(const prom::Registry& registry, RowsRead* read) {
  std::vector<Family> others;
  std::deque<prom::SeriesTable> tables;  // what the rows view
  std::deque<Stats> parsed;
  std::vector<RowView> rows;
  for (const auto& g : registry.GatherInPlace()) {
    const prom::MetricFamily& f = g.family;
    if (!feedsRows(f.name)) {
      othersOf(g, others);
      continue;
    }
    if (read && !g.vec) read->opaque = true;
    // Only plain samples read back as rows.
    if (!plain(f.type)) continue;
    if (!g.vec) {
      for (const auto& m : f.metrics) rows.push_back(viewOf(parsed.emplace_back(newStats(f, m))));
      continue;
    }
    // A vector's series are read in place: its labels by name once, the
    // value straight from the series (the text of a value reads back as
    // the value itself).
    prom::SeriesTable& t = tables.emplace_back();
    g.vec->Table(t, read ? &read->vecs.emplace_back(g.vec, prom::SeriesState{}).second : nullptr);
    if (t.size() == 0) continue;
    Stats named;
    named.Name = f.name;
    for (size_t p; (p = named.Name.find("torvan_")) != std::string::npos;) named.Name.erase(p, 7);
    const std::string_view kind = named.Kind();
    constexpr size_t kNone = SIZE_MAX;
    size_t node = kNone, type = kNone, side = kNone, channel = kNone, client = kNone;
    for (size_t i = 0; i < t.label_names.size(); i++) {
      const std::string& n = t.label_names[i];
      if (n == "node") node = i;
      else if (n == "type") type = i;
      else if (n == "side") side = i;
      else if (n == "channel") channel = i;
      else if (n == "client_id") client = i;
    }
    rows.reserve(rows.size() + t.size());
    for (size_t s = 0; s < t.size(); s++) {
      auto at = [&](size_t i) { return i == kNone ? std::string_view() : t.label(s, i); };
      rows.push_back({at(node), at(type), at(side), at(channel), at(client), kind, truncToInt64(t.values[s])});
    }
  }
  auto [sys, none] = parseFamily(others);
  return assemble(std::move(sys), [&] { return entitiesOf(rows); });
}

api::Snapshot getSystemSnapshot(const prom::Registry& registry) {
  std::vector<Family> others;
  for (const auto& g : registry.GatherInPlace())
    if (!feedsRows(g.family.name)) othersOf(g, others);
  auto [sys, none] = parseFamily(others);
  api::Snapshot snap = api::NewSnapshot();
  snap.System = std::move(sys);
  return snap;
}

RowsRead readRows(const prom::Registry& registry) {
  RowsRead read;
  for (const auto& c : registry.Collectors()) {
    if (const auto* v = dynamic_cast<const prom::MetricVec*>(c.get())) {
      if (feedsRows(v->Name())) v->State(read.vecs.emplace_back(v, prom::SeriesState{}).second);
      continue;
    }
    for (const auto& n : c->Names())
      if (feedsRows(n)) read.opaque = true;
  }
  return read;
}

int64_t onlineClients(const prom::Registry& registry) {
  auto counts = [](const std::string& family) {
    Stats named;
    named.Name = family;
    return feedsRows(family) && named.Kind() == "clients_count";
  };
  int64_t n = 0;
  // Only the collectors that yield such a family are read: the others (the
  // process and runtime figures) cost a read of their own.
  for (const auto& c : registry.Collectors()) {
    if (const auto* v = dynamic_cast<const prom::MetricVec*>(c.get())) {
      if (!counts(v->Name()) || !plain(v->Type())) continue;
      prom::SeriesState st;
      v->State(st);
      for (double x : st.values) n += truncToInt64(x);
      continue;
    }
    const auto names = c->Names();
    if (std::none_of(names.begin(), names.end(), counts)) continue;
    std::vector<prom::MetricFamily> fs;
    c->Collect(fs);
    for (const auto& f : fs)
      if (counts(f.name) && plain(f.type))
        for (const auto& m : f.metrics) n += truncToInt64(newStats(f, m).Float64());
  }
  return n;
}

uint64_t RowsVersions::Take(RowsRead read) {
  // Reads list the vectors in different orders.
  std::sort(read.vecs.begin(), read.vecs.end(),
            [](const auto& a, const auto& b) { return std::less<>()(a.first, b.first); });
  std::lock_guard l(mu_);
  if (read.opaque || read.vecs != seen_.vecs) {
    seen_ = std::move(read);
    ++version_;
  }
  return version_;
}

}  // namespace torvan::services::metrics
