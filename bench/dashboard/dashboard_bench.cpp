// Dashboard benchmarks, on a cluster of 3 hosts, each with 1,000 channels
// over the five kinds and 10 clients on every channel.
//
// Views: the cluster view (NewSnapshotDTO) and the combination of the three
// hosts' groups (CombineWith) that precedes it.
// Exchange: the per-host snapshot map as JSON, written and read, beside a
// plain nlohmann dump and parse of the same tree; the binary form of the
// same map.
// Database: one save of the four values (entity groups, topology, the
// channels' and the clients' time-bucket maps).
// Buckets: one Add after 30 days of silence, beside the same silence filled
// by one Add every 2 minutes (what the grid would hold bucket by bucket).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/api/db.h"
#include "pkg/api/snapshot.h"
#include "pkg/api/views.h"
#include "pkg/timebucket/timebucket.h"

namespace api = torvan::pkg::api;
namespace tb = torvan::pkg::timebucket;

namespace {

constexpr int kHosts = 3, kChannels = 1000, kClients = 10;
const char* const kKinds[] = {"queues", "events", "events_store", "commands", "queries"};

// Channel and family names are the same for each h, while the host name and client ids contain h.
// The hosts therefore overlap on channels and differ on clients, which gives CombineWith and Merge
// both shared and distinct keys to handle.
api::Snapshot hostSnapshot(int h) {
  // Read once so that the ages inside a snapshot depend on c alone: channel 0 was last seen at now
  // and channel 999 was last seen 999 ms earlier.
  int64_t now = api::NowMs();
  api::Snapshot s = api::NewSnapshot();
  s.Host = fmt::format("node-{}", h);
  api::System sys = api::NewSystem();
  sys.Hostname = s.Host;
  sys.ProcessMemory = 123456789;
  sys.CPUUtilization = 12.34;
  sys.UpdatedAt = now;
  s.SetSystem(sys);
  api::Topology topo;
  topo.Hosts = {s.Host};
  api::EntitiesGroup ch = api::NewEntitiesGroup(), cl = api::NewEntitiesGroup();
  for (int c = 0; c < kChannels; ++c) {
    // The kinds rotate with c, so each kind gets 200 of the 1,000 channels. For example, c = 7
    // gives kKinds[2], "events_store", and the name "channel-0007".
    std::string kind = kKinds[c % 5], name = fmt::format("channel-{:04}", c);
    api::Entity e = api::NewEntity(kind, name);
    e.SetValues("send", "messages", 1000 + c).SetValues("send", "volume", 100000 + c);
    e.SetValues("receive", "messages", 900 + c).SetValues("receive", "volume", 90000 + c);
    e.SetValues("send", "last_seen", now - c).SetValues("receive", "last_seen", now - c);
    for (int k = 0; k < kClients; ++k) {
      std::string id = fmt::format("client-{}-{}", h, k);
      // Odd k sends and even k receives, so each channel has five clients on either side.
      std::string side = k % 2 ? "send" : "receive";
      e.SetClient(side, id);
      api::Entity ce = api::NewEntity(kind + "/" + name, id);
      ce.SetValues(side, "messages", 100).SetValues(side, "volume", 10000).SetValues(side, "last_seen", now - c);
      // The family is kind/name rather than kind, because the same ten ids recur on each channel
      // of the host. Keyed by id alone, they would collide.
      cl.AddEntity(kind + "/" + name, ce);
      topo.AddRecord({id, s.Host, name, side, kind, now - c});
    }
    ch.AddEntity(kind, e);
  }
  s.SetChannelEntities(ch).SetClientsEntities(cl).SetTopology(topo);
  return s;
}

// The snapshots are built on the first call and shared read-only by the benchmarks after that.
// Changing one would change the input of the others, so the return type is const.
const std::map<std::string, api::Snapshot>& hosts() {
  static const auto m = [] {
    std::map<std::string, api::Snapshot> m;
    for (int h = 0; h < kHosts; ++h) {
      api::Snapshot s = hostSnapshot(h);
      // The pair builds its key before its value, so s.Host is copied before s is moved from.
      m.emplace(s.Host, std::move(s));
    }
    return m;
  }();
  return m;
}

struct Cluster {
  std::vector<api::System> systems;
  api::EntitiesGroup channels = api::NewEntitiesGroup(), clients = api::NewEntitiesGroup();
  api::Topology topology;
};

// Builds a new Cluster on each call and leaves the shared snapshots as they are. System and
// Topology are dereferenced unchecked, which relies on hostSnapshot having set both.
Cluster combine() {
  Cluster c;
  for (const auto& [_, s] : hosts()) {
    c.systems.push_back(*s.System);
    c.channels.CombineWith(s.Entities.at("channels"));
    c.clients.CombineWith(s.Entities.at("clients"));
    c.topology.Merge(*s.Topology);
  }
  return c;
}

void BM_CombineWith(benchmark::State& state) {
  // Builds the shared snapshots before the timed loop, so that their cost does not land in the
  // first iteration.
  hosts();
  for (auto _ : state) benchmark::DoNotOptimize(combine());
}
BENCHMARK(BM_CombineWith)->Unit(benchmark::kMillisecond);

void BM_NewSnapshotDTO(benchmark::State& state) {
  Cluster c = combine();
  for (auto _ : state) {
    // The builder drops never-seen entities from the group it is given.
    api::SnapshotDTO v = api::NewSnapshotDTO(c.systems, c.channels, c.clients, c.topology);
    benchmark::DoNotOptimize(v);
  }
  // This extra build runs after the loop, so it adds nothing to the measured time.
  state.counters["channels"] = static_cast<double>(api::NewSnapshotDTO(c.systems, c.channels, c.clients, c.topology).Channels);
}
BENCHMARK(BM_NewSnapshotDTO)->Unit(benchmark::kMillisecond);

void BM_ViewJSON(benchmark::State& state) {
  Cluster c = combine();
  api::SnapshotDTO v = api::NewSnapshotDTO(c.systems, c.channels, c.clients, c.topology);
  size_t bytes = 0;
  // Keeping the size for the counter below also gives the encoded text a use, so the work cannot
  // be discarded as dead code.
  for (auto _ : state) bytes = api::ToJSON(v).size();
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ViewJSON)->Unit(benchmark::kMillisecond);

void BM_ExchangeJSONEncode(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) bytes = api::ToJSON(hosts()).size();
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ExchangeJSONEncode)->Unit(benchmark::kMillisecond);

void BM_ExchangeJSONDecode(benchmark::State& state) {
  std::string text = api::ToJSON(hosts());
  for (auto _ : state) {
    auto m = api::SnapshotMapFromJSON(text);
    if (!m) state.SkipWithError(m.error().Text().c_str());
    benchmark::DoNotOptimize(m);
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ExchangeJSONDecode)->Unit(benchmark::kMillisecond);

// Baseline: the same tree as a parsed nlohmann document, dumped and parsed.
void BM_BaselineNlohmannDump(benchmark::State& state) {
  // Parsed once outside the loop, so the timing covers only the dump of a finished tree.
  nlohmann::json doc = nlohmann::json::parse(api::ToJSON(hosts()));
  size_t bytes = 0;
  for (auto _ : state) bytes = doc.dump().size();
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BaselineNlohmannDump)->Unit(benchmark::kMillisecond);

void BM_BaselineNlohmannParse(benchmark::State& state) {
  std::string text = api::ToJSON(hosts());
  // parse throws on malformed text, so there is no result to check here, unlike in the decode
  // benchmark above.
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_BaselineNlohmannParse)->Unit(benchmark::kMillisecond);

void BM_ExchangeBinaryEncode(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    // Reset on each pass so that the counter reports the size of one set of hosts, not a sum that
    // grows with the iteration count.
    bytes = 0;
    for (const auto& [_, s] : hosts()) bytes += s.ToBinary().size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ExchangeBinaryEncode)->Unit(benchmark::kMillisecond);

void BM_ExchangeBinaryDecode(benchmark::State& state) {
  std::vector<std::string> blobs;
  for (const auto& [_, s] : hosts()) blobs.push_back(s.ToBinary());
  for (auto _ : state)
    for (const auto& b : blobs) benchmark::DoNotOptimize(api::SnapshotFromBinary(b));
}
BENCHMARK(BM_ExchangeBinaryDecode)->Unit(benchmark::kMillisecond);

void BM_SaveFourValues(benchmark::State& state) {
  Cluster c = combine();
  std::map<std::string, api::EntitiesGroup> groups{{"channels", c.channels}, {"clients", c.clients}};
  tb::TimeBucketsMap chMap, clMap;
  // A fixed instant instead of the clock places the adds at the same time in each run.
  auto t = tb::Time{} + std::chrono::seconds(1773479100);
  for (const auto& [kind, f] : c.channels.Families)
    for (const auto& [name, _] : f.Entities) {
      chMap.Add(kind + "/" + name, t, tb::TimeBucketItem{}.SetInMessages(1));
      for (int k = 0; k < kClients; ++k)
        clMap.Add(fmt::format("{}/{}/client-{}", kind, name, k), t, tb::TimeBucketItem{}.SetInMessages(1));
    }
  // mkdtemp overwrites the trailing XXXXXX in place, so it needs this writable string and not a
  // literal.
  std::string tmpl = (std::filesystem::temp_directory_path() / "bench_dashboard_XXXXXX").string();
  std::string dir = ::mkdtemp(tmpl.data());
  {
    // The inner scope destroys db before the directory is removed below. A failed Init skips the
    // loop but still reaches that removal.
    api::DB db;
    if (auto err = db.Init(dir)) {
      state.SkipWithError(err.Text().c_str());
    } else {
      // Each pass saves the same four values, so from the second pass on the database already
      // holds what it is given.
      for (auto _ : state) {
        if (auto e1 = db.SaveLastEntitiesGroup(groups)) state.SkipWithError(e1.Text().c_str());
        db.SaveLastTopology(c.topology);
        db.SaveTimeBucketsChannelsMap(chMap);
        db.SaveTimeBucketsClientsMap(clMap);
      }
      state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(db.Path()));
      db.Close();
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SaveFourValues)->Unit(benchmark::kMillisecond);

const tb::Time t0 = tb::Time{} + std::chrono::seconds(1773479100);

void BM_BucketAddAfter30DaysSilence(benchmark::State& state) {
  tb::TimeBuckets start = tb::NewTimeBuckets();
  start.Add(t0, tb::TimeBucketItem{}.SetInMessages(1));
  for (auto _ : state) {
    // Each iteration starts from a fresh copy, since a second Add to the same object would find no
    // silence left to cross. The copy is part of the measured time, here and in the baseline.
    tb::TimeBuckets b = start;
    b.Add(t0 + std::chrono::hours(24 * 30), tb::TimeBucketItem{}.SetInMessages(1));
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_BucketAddAfter30DaysSilence)->Unit(benchmark::kMicrosecond);

// Baseline: the 21,600 two-minute slots of those 30 days added one by one.
void BM_BaselineBucketAddsOneByOne(benchmark::State& state) {
  tb::TimeBuckets start = tb::NewTimeBuckets();
  start.Add(t0, tb::TimeBucketItem{}.SetInMessages(1));
  for (auto _ : state) {
    tb::TimeBuckets b = start;
    // The end is inclusive: 30 * 24 * 60 / 2 = 21,600 adds, the first at t0 + 2 minutes and the
    // last at the very instant the single Add above uses.
    for (auto t = t0 + std::chrono::minutes(2); t <= t0 + std::chrono::hours(24 * 30); t += std::chrono::minutes(2))
      b.Add(t, tb::TimeBucketItem{});
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_BaselineBucketAddsOneByOne)->Unit(benchmark::kMicrosecond);

}  // namespace

// Stays outside the unnamed namespace because it defines main, which the linker must be able to
// see.
BENCHMARK_MAIN();
