// The dashboard snapshot: system figures from the process and runtime
// series, entities and topology from the rows of the exporter's vectors.
#include <charconv>
#include <cmath>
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
    } else if (f.Name.find("torvan") != std::string::npos) {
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

Entities makeEntities(const std::vector<Stats>& rows) {
  Entities out{api::NewEntitiesGroup(), api::NewEntitiesGroup(), {}};
  for (const auto& row : rows) {
    api::Entity* ch = out.channels.GetEntity(row.Type, row.Channel);
    if (!ch) {
      out.channels.AddEntity(row.Type, api::NewEntity(row.Type, row.Channel));
      ch = out.channels.GetEntity(row.Type, row.Channel);
    }
    std::string clientFamily = row.Type + "/" + row.Channel;
    api::Entity* cl = out.clients.GetEntity(clientFamily, row.ClientId);
    if (!cl) {
      out.clients.AddEntity(clientFamily, api::NewEntity(clientFamily, row.ClientId));
      cl = out.clients.GetEntity(clientFamily, row.ClientId);
    }
    int64_t v = truncToInt64(row.Float64());
    std::string_view kind = row.Kind();
    std::string_view name;
    if (kind == "last_seen") {
      name = "last_seen";
      out.records.push_back(api::TopologyRecord{row.ClientId.empty() ? "unknown_client_id" : row.ClientId, row.Node,
                                                row.Channel, row.Side, row.Type, v});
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
      side.ClientMap[row.ClientId] = row.ClientId;
      side.Clients = static_cast<int64_t>(side.ClientMap.size());
    }
  }
  out.channels.ReCalcLastSeen();
  out.clients.ReCalcLastSeen();
  return out;
}

namespace {

api::Snapshot assemble(api::System sys, const std::vector<Stats>& rows) {
  api::Snapshot snap = api::NewSnapshot();
  Entities ents = makeEntities(rows);
  snap.System = std::move(sys);
  api::Topology topo = api::NewTopology();
  topo.Records = std::move(ents.records);
  snap.Topology = std::move(topo);
  snap.Entities["channels"] = std::move(ents.channels);
  snap.Entities["clients"] = std::move(ents.clients);
  return snap;
}

}  // namespace

api::Snapshot getSnapshot(const std::vector<Family>& families) {
  auto [sys, rows] = parseFamily(families);
  return assemble(std::move(sys), rows);
}

api::Snapshot getSnapshot(const std::vector<prom::MetricFamily>& gathered) {
  std::vector<Family> others;
  std::vector<Stats> rows;
  for (const auto& f : gathered) {
    if (f.name.find("torvan") == std::string::npos) {
      others.push_back(NewFamily(f));
      continue;
    }
    // Only plain samples read back as rows.
    if (f.type != prom::MetricType::kCounter && f.type != prom::MetricType::kGauge &&
        f.type != prom::MetricType::kUntyped)
      continue;
    for (const auto& m : f.metrics) rows.push_back(newStats(f, m));
  }
  auto [sys, none] = parseFamily(others);
  return assemble(std::move(sys), rows);
}

}  // namespace torvan::services::metrics
