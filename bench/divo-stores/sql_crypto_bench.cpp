// The SQL store on each server beside the file store, and the encryption
// wrapper beside the bare memory store, in one run:
//   Store plus Flush every 64 messages of 128 bytes: SQL in caching mode with
//     BulkInsertLimit 0 and 64, and direct mode, beside the file store
//     (without sync, as the test servers run without fsync);
//   send+ack pairs (AddSeqPending, AckSeqPending) of one subscription with a
//     flush every 64 pairs, beside the file store's subscription store;
//   Store plus Lookup of 128-byte and 4 KiB messages through CryptoStore with
//     AES and ChaCha, beside the memory store alone.
// The servers are started in a temporary directory as the tests start them;
// one that cannot start is left out. items/s is messages (or pairs) per
// second of wall time (the database works outside this process).
#include <cstdio>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "broker/server/divo/stores/cryptostore.h"
#include "broker/server/divo/stores/filestore.h"
#include "broker/server/divo/stores/memstore.h"
#include "broker/server/divo/stores/sqlstore.h"
#include "broker/server/divo/stores/sqlstore_testutil.h"

namespace {

namespace stores = torvan::broker::server::divo::stores;
namespace spb = torvan::broker::server::divo::spb;
namespace pb = torvan::broker::client::divo::pb;
namespace sqltest = stores::sqltest;
using Error = torvan::base::Error;

constexpr int kBatch = 64;

stores::MsgPtr msg(uint64_t seq, size_t size) {
  auto m = std::make_shared<pb::MsgProto>();
  m->Sequence = seq;
  m->Subject = "bench";
  m->Data = std::string(size, 'x');
  m->Timestamp = 1;
  return m;
}

struct TempDir {
  std::string path;
  TempDir() {
    std::string t = "/tmp/torvan-storebench-XXXXXX";
    path = mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

stores::StorePtr openSQL(const sqltest::TestDB& db, int mode) {
  db.Reset();
  stores::SQLStoreOption o = [mode](stores::SQLStoreOptions& so) {
    so.NoCaching = mode == 2;
    so.BulkInsertLimit = mode == 1 ? 64 : 0;
    return Error();
  };
  auto s = stores::NewSQLStore(nullptr, db.driver, db.source, nullptr, {o});
  if (!s) return nullptr;
  (void)(*s)->Recover();
  return *s;
}

stores::StorePtr openFile(const std::string& dir) {
  std::filesystem::remove_all(dir);
  stores::FileStoreOption nosync = [](stores::FileStoreOptions& o) {
    o.DoSync = false;
    return Error();
  };
  auto s = stores::NewFileStore(nullptr, dir, nullptr, {nosync});
  if (!s) return nullptr;
  (void)(*s)->Recover();
  return *s;
}

void storeFlush(benchmark::State& st, stores::StorePtr s) {
  if (!s) {
    st.SkipWithError("store did not open");
    return;
  }
  auto ch = s->CreateChannel("bench").value();
  uint64_t seq = 0;
  for (auto _ : st) {
    (void)ch->Msgs->Store(msg(++seq, 128));
    if (seq % kBatch == 0) (void)ch->Msgs->Flush();
  }
  (void)ch->Msgs->Flush();
  st.SetItemsProcessed(st.iterations());
  (void)s->Close();
}

void sendAck(benchmark::State& st, stores::StorePtr s) {
  if (!s) {
    st.SkipWithError("store did not open");
    return;
  }
  auto ch = s->CreateChannel("bench").value();
  spb::SubState sub;
  (void)ch->Subs->CreateSub(sub);
  uint64_t seq = 0;
  for (auto _ : st) {
    ++seq;
    (void)ch->Subs->AddSeqPending(sub.ID, seq);
    (void)ch->Subs->AckSeqPending(sub.ID, seq);
    if (seq % kBatch == 0) (void)ch->Subs->Flush();
  }
  st.SetItemsProcessed(st.iterations());
  (void)s->Close();
}

// range(0): payload size; cipher "" is the bare memory store.
void cryptoStoreLookup(benchmark::State& st, std::string cipher) {
  auto mem = stores::NewMemoryStore(nullptr).value();
  stores::StorePtr s = mem;
  if (!cipher.empty()) {
    std::string key = "bench-key";
    s = stores::NewCryptoStore(mem, cipher, key).value();
  }
  auto ch = s->CreateChannel("bench").value();
  size_t size = static_cast<size_t>(st.range(0));
  uint64_t seq = 0;
  for (auto _ : st) {
    (void)ch->Msgs->Store(msg(++seq, size));
    auto m = ch->Msgs->Lookup(seq);
    benchmark::DoNotOptimize(m);
  }
  st.SetItemsProcessed(st.iterations());
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(size));
  (void)s->Close();
}

}  // namespace

int main(int argc, char** argv) {
  unsetenv(stores::CryptoKeyEnv);
  benchmark::Initialize(&argc, argv);
  static TempDir tmp;
  const char* modes[] = {"caching_bulk0", "caching_bulk64", "direct"};
  benchmark::RegisterBenchmark("BM_StoreFlush/file_baseline",
                               [](benchmark::State& st) { storeFlush(st, openFile(tmp.path + "/fs")); })
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_SendAck/file_baseline",
                               [](benchmark::State& st) { sendAck(st, openFile(tmp.path + "/fs")); })
      ->UseRealTime();
  for (auto& kind : sqltest::kKinds) {
    auto& db = sqltest::Servers::Get(kind);
    if (!db.skip.empty()) {
      std::fprintf(stderr, "leaving out %s: %s\n", kind.c_str(), db.skip.c_str());
      continue;
    }
    for (int mode = 0; mode < 3; mode++)
      benchmark::RegisterBenchmark(("BM_StoreFlush/sql_" + kind + "/" + modes[mode]).c_str(),
                                   [&db, mode](benchmark::State& st) { storeFlush(st, openSQL(db, mode)); })
          ->UseRealTime();
    for (int mode : {0, 2})
      benchmark::RegisterBenchmark(("BM_SendAck/sql_" + kind + "/" + modes[mode]).c_str(),
                                   [&db, mode](benchmark::State& st) { sendAck(st, openSQL(db, mode)); })
          ->UseRealTime();
  }
  for (const char* c : {"", "AES", "CHACHA"})
    benchmark::RegisterBenchmark((std::string("BM_StoreLookup/") + (*c ? c : "memory_baseline")).c_str(),
                                 [c](benchmark::State& st) { cryptoStoreLookup(st, c); })
        ->Arg(128)
        ->Arg(4096);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
