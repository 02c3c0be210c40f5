// The clustered streaming server's raft pieces, each beside a baseline in one
// run:
//   StoreLogs of 128-byte entries in batches of 1 and 64 (entry syncing off,
//     as torvan runs it), beside the file message store storing the same
//     bytes with a flush per batch;
//   GetLog served by the ring cache (hit) and read from the file (miss);
//   stream-layer throughput of 64 KiB writes from one node to another
//     through an in-process message server, beside plain publishes of the
//     same bytes to a subscriber on the same server (bytes/s).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "broker/client/rivu/msg.h"
#include "broker/server/divo/raft/raftlog.h"
#include "broker/server/divo/raft/stream.h"
#include "broker/server/divo/server/server_test_util.h"
#include "broker/server/divo/stores/filestore.h"

namespace {

namespace raft = torvan::broker::server::divo::raft;
namespace stores = torvan::broker::server::divo::stores;
namespace pb = torvan::broker::client::divo::pb;
namespace base = torvan::base;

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

}  // namespace

BENCHMARK_MAIN();
