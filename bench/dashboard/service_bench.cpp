// The dashboard service over one node's exporter with 1,000 channels of the
// five kinds and 10 clients on each, and the snapshots of two other nodes of
// the same size: 3 hosts in the cluster view.
//
// Idle tick: the same tick on one node with 10,000 event channels, each with
// the two series one idle subscriber stream leaves (its last-seen and the
// channel's client count): the shape of the idle-streams case of bench/api.
// cpu_ms is the process's CPU time per tick, the tasks for blocking calls
// included.
// The idle tick's own-snapshot pieces at the same shape, each alone (cpu_ms
// per run): the exporter's Snapshot; getCurrentSnapshot (that Snapshot, the
// bases cloned and the fresh groups and topology merged onto them); the
// clone and merge alone; the two saves, of a value that differs from the
// stored one and of one equal to it. Arg 0: the first start (empty bases);
// arg 1: after a restart (the bases a previous run saved, loaded back).
// The cluster-view pieces, at the same shape: IdleClusterView is the cluster
// view of the tick (built from the node's snapshot, diffed against the
// previous view, the bucket adds); IdleViewDiffs the diffs and bucket adds
// alone, between two views of the idle node; IdleBucketSaves the bucket saves
// that end a tick, with the buckets a node keeps from traffic earlier in the
// hour (each idle channel and its client had an event 50 minutes and one
// minute ago); IdleTickCharted the whole idle tick with those buckets.
//
// Tick: one whole snapshot tick (the exporter's snapshot, the merge onto the
// base, both database saves, the per-host map encoded for publishing, the
// cluster view and its chart traffic, the bucket saves), with the longest
// write-lock hold of the tick as a counter; beside the exporter's Snapshot
// alone. The queue statistics and the publish itself need the brokers and
// are left out here (the service runs without them).
// Feed: events/s from the pattern service to a WebSocket client of the
// pub/sub feed of a whole service set in process.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/go.h"
#include "base/timer.h"
#include "config/config.h"
#include "pkg/api/snapshot.h"
#include "pkg/logging/logger.h"
#include "services/api/dashboard.h"
#include "services/api/server.h"
#include "services/array/array.h"
#include "services/metrics/exporter.h"
#include "services/services.h"

namespace api = torvan::services::api;
namespace metrics = torvan::services::metrics;
namespace papi = torvan::pkg::api;
namespace pb = torvan::protobuf;
namespace base = torvan::base;
namespace fs = std::filesystem;

namespace {

constexpr int kChannels = 1000, kClients = 10;
const char* const kKinds[] = {"queues", "events", "events_store", "commands", "queries"};

void Fill(metrics::Exporter& e);

// Fills the process's exporter once.
std::shared_ptr<metrics::Exporter> Filled() {
  static std::shared_ptr<metrics::Exporter> e = [] {
    auto x = metrics::InitExporter(base::Context::Background());
    Fill(*x);
    return x;
  }();
  return e;
}

void Fill(metrics::Exporter& e) {
  double now = static_cast<double>(papi::NowMs());
  for (int c = 0; c < kChannels; ++c) {
    std::string ch = fmt::format("channel-{:04}", c);
    const char* kind = kKinds[c % 5];
    for (int k = 0; k < kClients; ++k) {
      metrics::Labels l{fmt::format("client-{}", k), kind, k % 2 ? "send" : "receive", ch};
      e.messagesCollector().add(l, 1000 + c);
      e.volumeCollector().add(l, 100000 + c);
      e.lastSeenCollector().set(l, now - c);
    }
  }
}

// The per-host map of another node, as its snapshot event carries it.
pb::EventReceive OtherNode(const papi::Snapshot& own, const std::string& host) {
  papi::Snapshot s = own;
  s.Host = host;
  if (s.System) s.System->Hostname = host;
  pb::EventReceive e;
  e.Body = pb::Bytes(papi::ToJSON(std::map<std::string, papi::Snapshot>{{host, s}}));
  return e;
}

constexpr int kIdleChannels = 10000;

std::string IdleChannel(int c) { return fmt::format("idle.{:05}", c); }

// Adds the idle streams' series to the process's exporter, or removes them.
void FillIdle(metrics::Exporter& e, bool add) {
  double now = static_cast<double>(papi::NowMs());
  for (int c = 0; c < kIdleChannels; ++c) {
    std::string ch = IdleChannel(c);
    if (add) {
      e.lastSeenCollector().set({"idle", "events", "receive", ch}, now);
      e.clientsCollector().add({"", "events", "receive", ch}, 1);
    } else {
      e.lastSeenCollector().vec()->DeletePartialMatch({{"channel", ch}});
      e.clientsCollector().vec()->DeletePartialMatch({{"channel", ch}});
    }
  }
}

namespace tb = torvan::pkg::timebucket;

// Stores the bucket maps of traffic earlier in the hour in the database the
// dashboard opens in `dir`.
void SaveCharted(const std::string& dir) {
  papi::DB db;
  if (db.Init(dir)) return;
  tb::TimeBucketsMap channels, clients;
  auto now = base::WallClock::now();
  tb::TimeBucketItem one;
  one.InMessages = one.OutMessages = 1;
  one.InVolume = one.OutVolume = 256;
  for (int c = 0; c < kIdleChannels; ++c) {
    std::string key = "events/" + IdleChannel(c);
    for (auto t : {now - std::chrono::minutes(50), now - std::chrono::minutes(1)}) {
      channels.Add(key, t, one);
      clients.Add(key + "/idle", t, one);
    }
  }
  (void)db.SaveTimeBucketsChannelsMap(channels);
  (void)db.SaveTimeBucketsClientsMap(clients);
  (void)db.Close();
}

double CpuMs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

struct TickFixture {
  std::string dir = fmt::format("/tmp/dashboard-bench-{}", ::getpid());
  std::shared_ptr<api::Dashboard> d;
  std::shared_ptr<metrics::Exporter> e;
  bool idle;
  // `restarted`: the service is made again on the first one's store, so its
  // bases are what that one saved. `charted`: the store starts with the
  // buckets of earlier traffic.
  explicit TickFixture(bool idleShape = false, bool restarted = false, bool charted = false) : idle(idleShape) {
    if (charted) SaveCharted(dir + "/bench");
    if (idle) {
      e = metrics::InitExporter(base::Context::Background());
      FillIdle(*e, true);
    } else {
      e = Filled();
    }
    Start();
    auto own = e->Snapshot();
    if (!idle)
      for (const char* h : {"other-1", "other-2"}) d->onSnapshotEventReceived(OtherNode(*own, h));
    d->saveAndPublishEntitiesGroup(base::Context::Background());
    if (restarted) {
      d->Close();
      Start();
      d->saveAndPublishEntitiesGroup(base::Context::Background());
    }
  }
  void Start() {
    auto cfg = std::make_shared<torvan::config::Config>(torvan::config::GetDefaultConfig());
    cfg->Host = "bench";
    cfg->Store.StorePath = dir;
    api::DashboardOptions o;
    o.settle = std::chrono::milliseconds(0);
    d = std::make_shared<api::Dashboard>(cfg, nullptr, torvan::pkg::logging::Logger{}, o);
    // Without a pattern service the start stops at the in-process client,
    // with the database open and no loop running: ticks run only here.
    (void)d->Init(base::Context::Background(), nullptr, nullptr);
  }
  ~TickFixture() {
    d->Close();
    fs::remove_all(dir);
    if (idle) FillIdle(*e, false);
  }
};

template <class F>
void InTask(F f) {
  auto done = base::MakeChan<base::Unit>(1);
  base::Go([&f, done] {
    f();
    done.Send(base::Unit{});
  });
  (void)done.Recv();
}

void BM_Tick(benchmark::State& st) {
  TickFixture f;
  double hold = 0;
  for (auto _ : st) {
    InTask([&] { f.d->saveAndPublishEntitiesGroup(base::Context::Background()); });
    hold = std::max(hold, std::chrono::duration<double, std::milli>(f.d->TakeLongestHold()).count());
  }
  st.counters["hold_ms"] = hold;
  st.counters["view_MB"] = static_cast<double>(f.d->ClusterViewJSON().size()) / 1e6;
}

void BM_IdleTick(benchmark::State& st) {
  TickFixture f(true, st.range(0) != 0);
  double cpu = 0;
  for (auto _ : st) {
    double c0 = CpuMs();
    InTask([&] { f.d->saveAndPublishEntitiesGroup(base::Context::Background()); });
    cpu += CpuMs() - c0;
  }
  st.counters["cpu_ms"] = cpu / static_cast<double>(st.iterations());
  st.counters["body_MB"] = static_cast<double>(f.d->LastBodySize()) / 1e6;
  st.counters["view_MB"] = static_cast<double>(f.d->ClusterViewJSON().size()) / 1e6;
}

// ---- the idle tick's own-snapshot pieces ----

// The idle streams' series in the process's exporter while it lives.
struct IdleSeries {
  std::shared_ptr<metrics::Exporter> e = metrics::InitExporter(base::Context::Background());
  IdleSeries() { FillIdle(*e, true); }
  ~IdleSeries() { FillIdle(*e, false); }
};

// Runs `f` once per iteration in a task and reports its CPU time.
template <class F>
void CpuPerRun(benchmark::State& st, F f) {
  double cpu = 0;
  for (auto _ : st) {
    double c0 = CpuMs();
    InTask(f);
    cpu += CpuMs() - c0;
  }
  st.counters["cpu_ms"] = cpu / static_cast<double>(st.iterations());
}

void BM_IdleExporterSnapshot(benchmark::State& st) {
  IdleSeries idle;
  CpuPerRun(st, [&] { benchmark::DoNotOptimize(idle.e->Snapshot()); });
}

void BM_IdleGetCurrentSnapshot(benchmark::State& st) {
  TickFixture f(true, st.range(0) != 0);
  CpuPerRun(st, [&] { benchmark::DoNotOptimize(f.d->getCurrentSnapshot(base::Context::Background())); });
}

// What getCurrentSnapshot does between the exporter's snapshot and the queue
// figures: the bases cloned, the fresh groups merged onto them (moved), the
// topologies merged; the results freed as the tick frees the snapshot they
// replace. The fresh snapshot's copy is not counted.
void BM_IdleCloneMerge(benchmark::State& st) {
  IdleSeries idle;
  papi::Snapshot before = *idle.e->Snapshot();
  std::map<std::string, papi::EntitiesGroup> bases;
  papi::Topology topology = papi::NewTopology();
  if (st.range(0) != 0) {
    bases = before.Entities;
    bases["channels"].RemoveDeleteEntities();
    topology = *before.Topology;
  } else {
    bases["channels"] = papi::NewEntitiesGroup();
    bases["clients"] = papi::NewEntitiesGroup();
  }
  papi::Snapshot fresh = *idle.e->Snapshot();
  double cpu = 0;
  for (auto _ : st) {
    st.PauseTiming();
    auto s = std::make_unique<papi::Snapshot>(fresh);
    s->Entities.edit();  // groups of its own, as the exporter's fresh snapshot holds
    st.ResumeTiming();
    double c0 = CpuMs();
    {
      auto channels = bases["channels"].Clone();
      auto clients = bases["clients"].Clone();
      papi::Topology t = topology.Clone();
      channels->Merge(std::move(s->Entities["channels"]));
      clients->Merge(std::move(s->Entities["clients"]));
      t.Merge(*s->Topology);
      s->Entities["channels"] = std::move(*channels);
      s->Entities["clients"] = std::move(*clients);
      s->Topology = std::move(t);
      benchmark::DoNotOptimize(s);
      s.reset();
    }
    cpu += CpuMs() - c0;
  }
  st.counters["cpu_ms"] = cpu / static_cast<double>(st.iterations());
}

// The two saves of a tick's snapshot. Arg 0: each save differs from the
// stored value (two ticks' snapshots in turn); arg 1: each save is the value
// already stored.
void BM_IdleSaves(benchmark::State& st) {
  IdleSeries idle;
  papi::Snapshot a = *idle.e->Snapshot();
  base::SleepFor(std::chrono::milliseconds(5));  // other entity times
  papi::Snapshot b = st.range(0) != 0 ? a : *idle.e->Snapshot();
  std::string dir = fmt::format("/tmp/dashboard-saves-bench-{}", ::getpid());
  papi::DB db;
  if (auto err = db.Init(dir)) {
    st.SkipWithError(err.Text().c_str());
    return;
  }
  (void)db.SaveLastEntitiesGroup(b.Entities);
  (void)db.SaveLastTopology(*b.Topology);
  double entities = 0, topology = 0;
  bool odd = false;
  for (auto _ : st) {
    const papi::Snapshot& s = (odd = !odd) ? a : b;
    InTask([&] {
      double c0 = CpuMs();
      if (auto err = db.SaveLastEntitiesGroup(s.Entities)) st.SkipWithError(err.Text().c_str());
      double c1 = CpuMs();
      if (auto err = db.SaveLastTopology(*s.Topology)) st.SkipWithError(err.Text().c_str());
      entities += c1 - c0;
      topology += CpuMs() - c1;
    });
  }
  st.counters["entities_cpu_ms"] = entities / static_cast<double>(st.iterations());
  st.counters["topology_cpu_ms"] = topology / static_cast<double>(st.iterations());
  (void)db.Close();
  fs::remove_all(dir);
}

// The tick's cluster-view step at 10,000 standing channels; with arg 1 a
// reader then asks for the view, which is made for it.
void BM_IdleClusterView(benchmark::State& st) {
  TickFixture f(true);
  CpuPerRun(st, [&] {
    (void)f.d->calculateClusterSnapshot(base::Context::Background());
    if (st.range(0) != 0) benchmark::DoNotOptimize(f.d->ClusterViewJSON());
  });
}

void BM_IdleViewDiffs(benchmark::State& st) {
  TickFixture f(true);
  auto s = f.e->Snapshot();
  if (!s) {
    st.SkipWithError(s.error().Text().c_str());
    return;
  }
  auto view = [&] {
    papi::EntitiesGroup channels = s->Entities["channels"];
    return papi::NewSnapshotDTO({*s->System}, channels, s->Entities["clients"], *s->Topology);
  };
  const papi::SnapshotDTO prev = view(), now = view();
  tb::TimeBucketsMap channels, clients;
  CpuPerRun(st, [&] {
    auto d = papi::DiffSnapshots(now, prev);
    auto t = base::WallClock::now();
    for (auto& [k, v] : d.Channels) channels.Add(k, t, v);
    for (auto& [k, v] : d.Clients) clients.Add(k, t, v);
  });
}

void BM_IdleBucketSaves(benchmark::State& st) {
  TickFixture f(true, false, true);
  CpuPerRun(st, [&] { f.d->saveTimeBuckets(); });
}

void BM_IdleTickCharted(benchmark::State& st) {
  TickFixture f(true, false, true);
  CpuPerRun(st, [&] { f.d->saveAndPublishEntitiesGroup(base::Context::Background()); });
}

void BM_BaselineExporterSnapshot(benchmark::State& st) {
  auto e = Filled();
  for (auto _ : st) benchmark::DoNotOptimize(e->Snapshot());
}

// ---- the feed ----

int FreePort() { return *torvan::config::getFreePort(); }

// A WebSocket client of one feed: the handshake, then whole frames.
class WsClient {
 public:
  WsClient(int port, const std::string& path) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    if (::send(fd_, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) return;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!More()) return;
    ok_ = buf_.starts_with("HTTP/1.1 101");
    buf_.erase(0, end + 4);
  }
  ~WsClient() { ::close(fd_); }
  bool ok() const { return ok_; }
  // The next text frame; false when the connection ends.
  bool Next() {
    while (true) {
      if (!Need(2)) return false;
      uint8_t op = buf_[0] & 0x0f;
      uint64_t len = buf_[1] & 0x7f;
      size_t head = 2;
      if (len == 126) {
        if (!Need(4)) return false;
        len = (uint8_t(buf_[2]) << 8) | uint8_t(buf_[3]);
        head = 4;
      } else if (len == 127) {
        if (!Need(10)) return false;
        len = 0;
        for (int i = 0; i < 8; i++) len = (len << 8) | uint8_t(buf_[2 + i]);
        head = 10;
      }
      if (!Need(head + len)) return false;
      buf_.erase(0, head + len);
      if (op == 1) return true;
      if (op == 8) return false;
    }
  }

 private:
  bool Need(size_t n) {
    while (buf_.size() < n)
      if (!More()) return false;
    return true;
  }
  bool More() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool ok_ = false;
  std::string buf_;
};

void BM_EventsToPubSubFeed(benchmark::State& st) {
  auto cfg = std::make_shared<torvan::config::Config>(torvan::config::GetDefaultConfig());
  cfg->Host = "feed-bench";
  // Run in a directory of its own, removed at the end: with the cluster off
  // the start status file goes under the working directory, whatever the
  // store path.
  struct Home {
    fs::path was = fs::current_path();
    fs::path dir = fs::temp_directory_path() / fmt::format("dashboard-feed-bench-{}", ::getpid());
    Home() {
      fs::create_directories(dir);
      fs::current_path(dir);
    }
    ~Home() {
      fs::current_path(was);
      fs::remove_all(dir);
    }
  } home;
  cfg->Store.StorePath = "store";
  cfg->Broker.MonitoringPort = FreePort();
  do cfg->Api.Port = FreePort();
  while (cfg->Api.Port == cfg->Broker.MonitoringPort);
  auto set = torvan::services::Start(base::Context::Background(), cfg);
  if (!set) {
    st.SkipWithError(set.error().Text().c_str());
    return;
  }
  {
    WsClient ws((*set)->Api->Port(), "/api/subscribe/pubsub?subscribe_type=events&channel=feed-bench");
    if (!ws.ok()) {
      st.SkipWithError("no upgrade");
    } else {
      constexpr int kBatch = 1000;
      pb::Event ev;
      ev.ClientID = "bench";
      ev.Channel = "feed-bench";
      ev.Body = pb::Bytes(std::string(256, 'x'));
      int64_t delivered = 0;
      for (auto _ : st) {
        std::atomic<bool> stop{false};
        auto sent = base::MakeChan<base::Unit>(1);
        // The publisher keeps the feed busy until the batch has arrived.
        base::Go([&] {
          while (!stop.load()) {
            auto c = ev;
            (void)(*set)->Array->SendEvents(base::Context::Background(), c);
          }
          sent.Send(base::Unit{});
        });
        int got = 0;
        while (got < kBatch && ws.Next()) got++;
        stop.store(true);
        (void)sent.Recv();
        delivered += got;
      }
      st.counters["events/s"] = benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
    }
  }
  (*set)->Close();
}
// The feed first: the tick's filled exporter would load its node's own ticks.
BENCHMARK(BM_EventsToPubSubFeed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
// The idle shape removes its series when it ends, before the others fill.
BENCHMARK(BM_IdleTick)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10)->Arg(0)->Arg(1);
BENCHMARK(BM_IdleExporterSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_IdleGetCurrentSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10)->Arg(0)->Arg(1);
BENCHMARK(BM_IdleCloneMerge)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10)->Arg(0)->Arg(1);
BENCHMARK(BM_IdleSaves)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10)->Arg(0)->Arg(1);
BENCHMARK(BM_IdleClusterView)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10)->Arg(0)->Arg(1);
BENCHMARK(BM_IdleViewDiffs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_IdleBucketSaves)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_IdleTickCharted)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_BaselineExporterSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_Tick)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
