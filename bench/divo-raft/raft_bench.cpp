// The clustered streaming server's raft pieces, each beside a baseline in one
// run:
//   StoreLogs of 128-byte entries in batches of 1 and 64 (entry syncing off,
//     as torvan runs it), beside the file message store storing the same
//     bytes with a flush per batch;
//   GetLog served by the ring cache (hit) and read from the file (miss);
//   stream-layer throughput of 64 KiB writes from one node to another
//     through an in-process message server, beside plain publishes of the
//     same bytes to a subscriber on the same server (bytes/s);
//   publishes of 128 B, 4 KiB and 64 KiB from one client with up to 64 acks
//     outstanding, to a clustered server of 1 and 3 nodes beside a
//     standalone one (all on file stores without syncing): msgs/s, and the
//     median and 99th percentile from publish to ack;
//   a snapshot (Persist) of 1,000 channels with 10 subscriptions each.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "broker/client/divo/divo.h"
#include "broker/client/rivu/msg.h"
#include "broker/server/divo/raft/raftlog.h"
#include "broker/server/divo/raft/stream.h"
#include "broker/server/divo/server/cluster.h"
#include "broker/server/divo/server/server_test_util.h"
#include "broker/server/divo/stores/filestore.h"

namespace {

namespace raft = torvan::broker::server::divo::raft;
namespace stores = torvan::broker::server::divo::stores;
namespace pb = torvan::broker::client::divo::pb;
namespace base = torvan::base;
namespace dsrv = torvan::broker::server::divo::server;
namespace dc = torvan::broker::client::divo;
namespace spb = torvan::broker::server::divo::spb;
using namespace std::chrono_literals;

struct TempDir {
  std::string path;
  TempDir() {
    std::string t = "/tmp/torvan-raftbench-XXXXXX";
    path = mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

raft::LogEntryPtr entry(uint64_t idx, size_t size) {
  auto e = std::make_shared<raft::LogEntry>();
  e->Index = idx;
  e->Term = 1;
  e->Data = std::string(size, 'x');
  return e;
}

void BM_StoreLogs(benchmark::State& st) {
  const size_t batch = static_cast<size_t>(st.range(0));
  TempDir d;
  auto rl = std::move(raft::RaftLog::Open(nullptr, d.path + "/raft.log", {.LogCacheSize = 512}).value());
  uint64_t idx = 0;
  std::vector<raft::LogEntryPtr> es(batch);
  for (auto _ : st) {
    for (auto& e : es) e = entry(++idx, 128);
    if (rl->StoreLogs(es)) st.SkipWithError("store");
  }
  st.SetItemsProcessed(static_cast<int64_t>(idx));
}
BENCHMARK(BM_StoreLogs)->Arg(1)->Arg(64)->UseRealTime();

void BM_FileStoreBaseline(benchmark::State& st) {
  const int batch = static_cast<int>(st.range(0));
  TempDir d;
  std::vector<stores::FileStoreOption> o = {[](stores::FileStoreOptions& fo) {
    fo.DoSync = false;
    return base::Error();
  }};
  auto fsr = stores::NewFileStore(nullptr, d.path, nullptr, o);
  if (!fsr) {
    st.SkipWithError("file store");
    return;
  }
  auto ch = (*fsr)->CreateChannel("bench").value();
  uint64_t seq = 0;
  for (auto _ : st) {
    for (int i = 0; i < batch; ++i) {
      auto m = std::make_shared<pb::MsgProto>();
      m->Sequence = ++seq;
      m->Subject = "bench";
      m->Data = std::string(128, 'x');
      m->Timestamp = 1;
      if (!ch->Msgs->Store(m)) st.SkipWithError("store");
    }
    if (ch->Msgs->Flush()) st.SkipWithError("flush");
  }
  st.SetItemsProcessed(static_cast<int64_t>(seq));
  (*fsr)->Close();
}
BENCHMARK(BM_FileStoreBaseline)->Arg(1)->Arg(64)->UseRealTime();

void BM_GetLog(benchmark::State& st) {
  const bool hit = st.range(0) == 1;
  TempDir d;
  auto rl = std::move(raft::RaftLog::Open(nullptr, d.path + "/raft.log", {.LogCacheSize = 512}).value());
  std::vector<raft::LogEntryPtr> es;
  for (uint64_t i = 1; i <= 4096; ++i) es.push_back(entry(i, 128));
  (void)rl->StoreLogs(es);
  uint64_t i = 0;
  for (auto _ : st) {
    // The last 512 are in the ring; the first 3584 only in the file.
    uint64_t idx = hit ? 3585 + (i++ % 512) : 1 + (i++ % 3584);
    auto r = rl->GetLog(idx);
    if (!r) st.SkipWithError("get");
    benchmark::DoNotOptimize(r);
  }
  st.SetItemsProcessed(static_cast<int64_t>(i));
  st.SetLabel(hit ? "hit" : "miss");
}
BENCHMARK(BM_GetLog)->Arg(1)->Arg(0)->UseRealTime();

constexpr size_t kWrite = 64 << 10;

void BM_StreamLayer(benchmark::State& st) {
  torvan::broker::server::divo::server::testutil::MsgServer ms;
  auto a = raft::RivuStreamLayer::New("b.a.g", ms.Connect(), nullptr, std::chrono::seconds(10)).value();
  auto b = raft::RivuStreamLayer::New("b.b.g", ms.Connect(), nullptr, std::chrono::seconds(10)).value();
  auto acc = base::MakeChan<base::Result<raft::RivuConnPtr>>(1);
  base::Go([b, acc] { acc.Send(b->Accept()); });
  auto da = a->Dial("b.b.g", std::chrono::seconds(5)).value();
  auto ab = acc.Recv().value().value();
  std::string data(kWrite, 'y');
  std::vector<char> buf(kWrite);
  for (auto _ : st) {
    if (da->Write(data).err) st.SkipWithError("write");
    size_t got = 0;
    while (got < kWrite) {
      auto n = ab->Read(buf.data(), buf.size());
      if (!n) {
        st.SkipWithError("read");
        break;
      }
      got += *n;
    }
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kWrite));
  a->Close();
  b->Close();
}
BENCHMARK(BM_StreamLayer)->UseRealTime();

void BM_PlainPublishBaseline(benchmark::State& st) {
  torvan::broker::server::divo::server::testutil::MsgServer ms;
  auto pubc = ms.Connect(), subc = ms.Connect();
  auto sub = subc->SubscribeSync("bench.plain").value();
  (void)sub->SetPendingLimits(-1, -1);
  (void)subc->Flush();
  std::string data(kWrite, 'y');
  for (auto _ : st) {
    if (pubc->Publish("bench.plain", data)) st.SkipWithError("publish");
    if (!sub->NextMsg(std::chrono::seconds(5))) st.SkipWithError("receive");
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kWrite));
}
BENCHMARK(BM_PlainPublishBaseline)->UseRealTime();

// Streaming servers of cluster ID "bench" on one in-process message server:
// standalone (nodes 0) or a raft group of that many nodes, the first the
// seed.
struct Servers {
  dsrv::testutil::MsgServer ms;
  TempDir d;
  std::vector<dsrv::ServerPtr> nodes;

  explicit Servers(int n, int64_t maxChannels = 0) {
    for (int i = 0; i < std::max(n, 1); ++i) {
      auto o = ms.StreamingOpts("bench");
      std::string id = "n" + std::to_string(i);
      o.StoreType = "FILE";
      o.FilestoreDir = d.path + "/" + id + "/store";
      o.FileStoreOpts.DoSync = false;
      if (maxChannels > 0) o.StoreLimits.MaxChannels = maxChannels;
      if (n > 0) {
        auto& c = o.Clustering;
        c.Clustered = true;
        c.NodeID = id;
        c.Bootstrap = i == 0;
        c.RaftLogPath = d.path + "/" + id + "/raft";
        c.RaftHeartbeatTimeout = 500ms;
        c.RaftElectionTimeout = 500ms;
      }
      auto s = dsrv::RunServerWithOpts(&o, nullptr);
      if (!s) return;
      nodes.push_back(*s);
    }
  }
  bool ok(int n) const { return nodes.size() == static_cast<size_t>(std::max(n, 1)); }
  ~Servers() {
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) (*it)->Shutdown();
  }
};

// Arguments: nodes (0: standalone), message size.
void BM_Publish(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  const size_t size = static_cast<size_t>(st.range(1));
  Servers srv(n);
  if (!srv.ok(n)) {
    st.SkipWithError("servers");
    return;
  }
  auto nc = srv.ms.Connect();
  auto sc = dc::Connect("bench", "pub", {dc::RivuConn(nc), dc::ConnectWait(10s), dc::PubAckWait(30s),
                                         dc::MaxPubAcksInflight(64)});
  if (!sc) {
    st.SkipWithError("connect");
    return;
  }
  std::string data(size, 'p');
  base::Mutex mu;
  // An ack may come back before PublishAsync returns the guid: its time
  // then waits in acks.
  std::map<std::string, base::TimePoint> sent, acks;
  std::vector<int64_t> lat;
  std::atomic<int64_t> acked{0}, failed{0};
  auto us = [](base::Duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); };
  auto onAck = [&](const std::string& guid, base::Error err) {
    auto now = base::Now();
    std::lock_guard g(mu);
    if (auto it = sent.find(guid); it != sent.end()) {
      lat.push_back(us(now - it->second));
      sent.erase(it);
    } else {
      acks.emplace(guid, now);
    }
    (err ? failed : acked).fetch_add(1);
  };
  int64_t published = 0;
  auto start = base::Now();
  for (auto _ : st) {
    auto at = base::Now();
    auto guid = (*sc)->PublishAsync("bench.pub", data, onAck);  // waits while 64 are outstanding
    if (!guid) {
      st.SkipWithError("publish");
      break;
    }
    ++published;
    std::lock_guard g(mu);
    if (auto it = acks.find(*guid); it != acks.end()) {
      lat.push_back(us(it->second - at));
      acks.erase(it);
    } else {
      sent.emplace(*guid, at);
    }
  }
  auto dl = base::DeadlineIn(60s);
  while (acked.load() + failed.load() < published && base::Now() < dl) base::SleepFor(1ms);
  // From the first publish to the last ack.
  double secs = std::chrono::duration<double>(base::Now() - start).count();
  st.counters["msgs_per_s"] = static_cast<double>(published) / secs;
  st.counters["MB_per_s"] = static_cast<double>(published) * static_cast<double>(size) / secs / 1e6;
  {
    std::lock_guard g(mu);
    std::sort(lat.begin(), lat.end());
    if (!lat.empty()) {
      st.counters["p50_us"] = static_cast<double>(lat[lat.size() / 2]);
      st.counters["p99_us"] = static_cast<double>(lat[lat.size() * 99 / 100]);
    }
  }
  if (failed.load() > 0) st.counters["failed"] = static_cast<double>(failed.load());
  st.SetLabel(n == 0 ? "standalone" : std::to_string(n) + " nodes");
  (*sc)->Close();
  nc->Close();
}
BENCHMARK(BM_Publish)
    ->ArgsProduct({{0, 1, 3}, {128, 4 << 10}})
    ->Iterations(5000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Publish)->ArgsProduct({{0, 1, 3}, {64 << 10}})->Iterations(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

// A snapshot of a single-node group holding the argument's number of
// channels with 10 subscriptions each, made by entries handed to its state
// machine; 0 channels (one client, the padded minimum) is the baseline.
void BM_Persist(benchmark::State& st) {
  const int channels = static_cast<int>(st.range(0));
  Servers srv(1, 1000);
  if (!srv.ok(1)) {
    st.SkipWithError("servers");
    return;
  }
  auto& fsm = *srv.nodes[0]->raft->fsm;
  spb::RaftOperation conn;
  conn.OpType = spb::RaftOperation_Type::Connect;
  auto& cr = conn.ClientConnect.emplace().Request.emplace();
  cr.ClientID = "c";
  cr.HeartbeatInbox = "hb.c";
  (void)fsm.Apply(0, conn.Marshal());
  for (int c = 0; c < channels; ++c) {
    for (int k = 0; k < 10; ++k) {
      spb::RaftOperation op;
      op.OpType = spb::RaftOperation_Type::Subscribe;
      auto& as = op.Sub.emplace();
      as.AckInbox = "ack." + std::to_string(c) + "." + std::to_string(k);
      as.ID = static_cast<uint64_t>(k + 1);
      auto& sr = as.Request.emplace();
      sr.ClientID = "c";
      sr.Subject = "ch." + std::to_string(c);
      sr.Inbox = "in." + std::to_string(c) + "." + std::to_string(k);
      sr.DurableName = "d" + std::to_string(k);
      sr.MaxInFlight = 1024;
      sr.AckWaitInSecs = 30;
      (void)fsm.Apply(0, op.Marshal());
    }
  }
  if (srv.nodes[0]->numSubs() != 10 * channels) {
    st.SkipWithError("subscriptions");
    return;
  }
  std::string out;
  for (auto _ : st) {
    out.clear();
    if (fsm.Persist(out)) st.SkipWithError("persist");
  }
  st.counters["bytes"] = static_cast<double>(out.size());
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_Persist)->Arg(0)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
