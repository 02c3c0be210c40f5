// The file message store's write and read paths, beside a baseline that
// writes the same bytes with write(2) in the same chunks and fsyncs on the
// same disk; then reads, recovery and the subscription file.
//
//   bench_divo_filestore [--dir=PATH] [benchmark flags]
//
// The directory is --dir, else FILESTORE_BENCH_DIR, else /tmp.
//   Store + one Flush per 1,024 messages, 128 B and 4 KiB, DoSync on/off,
//   BufferSize 0 and 2 MiB; items/s is messages per second, bytes/s MB/s.
//   Catch-up: Lookup of 1,000,000 messages in order, read-ahead on/off,
//   checksums checked or not.
//   Recovery of 1,000,000 messages with and without index files, and of a
//   root store of 100 channels x 10,000 messages, ParallelRecovery 1 and 4.
//   Subscriptions: send + ack pairs with one Flush per 1,024 pairs; the
//   pause of an ack that compacts the file (1,000 subscriptions with 10
//   pending each) beside the same ack without compaction.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "broker/server/divo/stores/filestore.h"

namespace stores = torvan::broker::server::divo::stores;
namespace fs = std::filesystem;

namespace {

std::string gDir;

std::string benchDir() {
  const char* d = std::getenv("FILESTORE_BENCH_DIR");
  std::string base = !gDir.empty() ? gDir : d ? d : "/tmp";
  std::string t = base + "/fsbenchXXXXXX";
  std::vector<char> b(t.begin(), t.end());
  b.push_back(0);
  return mkdtemp(b.data());
}

stores::fileStoreSharedPtr shared(const std::string& root, stores::FileStoreOptions o) {
  auto s = std::make_shared<stores::fileStoreShared>();
  s->opts = o;
  s->fm = std::make_shared<stores::filesManager>(root, 0);
  s->rootDir = root;
  return s;
}

stores::MsgPtr makeMsg(uint64_t seq, size_t size) {
  auto m = std::make_shared<torvan::broker::client::divo::pb::MsgProto>();
  m->Sequence = seq;
  m->Subject = "foo";
  m->Data = std::string(size, 'x');
  m->Timestamp = static_cast<int64_t>(seq);
  return m;
}

// args: payload, DoSync, BufferSize
void BM_StoreFlush(benchmark::State& state) {
  const size_t size = state.range(0);
  stores::FileStoreOptions o = stores::DefaultFileStoreOptions();
  o.DoSync = state.range(1) != 0;
  o.BufferSize = state.range(2);
  o.SliceMaxBytes = 0;
  std::string root = benchDir();
  fs::create_directory(root + "/foo");
  auto ms = *stores::FileMsgStore::New(shared(root, o), "foo", {}, false);
  std::vector<stores::MsgPtr> msgs;
  for (int i = 0; i < 1024; i++) msgs.push_back(makeMsg(0, size));
  uint64_t seq = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    for (int i = 0; i < 1024; i++) {
      auto m = std::make_shared<torvan::broker::client::divo::pb::MsgProto>(*msgs[i]);
      m->Sequence = ++seq;
      bytes += m->Size() + 8;
      ms->Store(std::move(m));
    }
    ms->Flush();
  }
  state.SetItemsProcessed(seq);
  state.SetBytesProcessed(bytes);
  ms->Close();
  fs::remove_all(root);
}
BENCHMARK(BM_StoreFlush)
    ->ArgsProduct({{128, 4096}, {0, 1}, {0, 2 << 20}})
    ->UseRealTime()->Unit(benchmark::kMillisecond);

// The same bytes with write(2): with BufferSize 0 one write per record and
// one per index entry; buffered, one write of the batch's records and one of
// its entries; DoSync: two fsyncs per batch.
void BM_WriteBaseline(benchmark::State& state) {
  const size_t size = state.range(0) + 14;  // the encoded record of that payload, roughly
  const bool doSync = state.range(1) != 0;
  const bool buffered = state.range(2) != 0;
  std::string root = benchDir();
  int fd = ::open((root + "/d").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  int fi = ::open((root + "/i").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::string rec(size + 8, 'x'), idx(32, 'i');
  std::string batch, ibatch;
  for (int i = 0; i < 1024; i++) {
    batch += rec;
    ibatch += idx;
  }
  size_t bytes = 0, n = 0;
  for (auto _ : state) {
    if (buffered) {
      for (size_t off = 0; off < batch.size(); off += 2 << 20)
        (void)!::write(fd, batch.data() + off, std::min<size_t>(2 << 20, batch.size() - off));
      (void)!::write(fi, ibatch.data(), ibatch.size());
    } else {
      for (int i = 0; i < 1024; i++) {
        (void)!::write(fd, rec.data(), rec.size());
        (void)!::write(fi, idx.data(), idx.size());
      }
    }
    if (doSync) {
      ::fsync(fd);
      ::fsync(fi);
    }
    bytes += batch.size();
    n += 1024;
  }
  state.SetItemsProcessed(n);
  state.SetBytesProcessed(bytes);
  ::close(fd);
  ::close(fi);
  fs::remove_all(root);
}
BENCHMARK(BM_WriteBaseline)
    ->ArgsProduct({{128, 4096}, {0, 1}, {0, 1}})
    ->UseRealTime()->Unit(benchmark::kMillisecond);

std::string fillStore(size_t count, size_t size) {
  std::string root = benchDir();
  fs::create_directory(root + "/foo");
  stores::FileStoreOptions o = stores::DefaultFileStoreOptions();
  o.DoSync = false;
  auto ms = *stores::FileMsgStore::New(shared(root, o), "foo", {}, false);
  for (size_t s = 1; s <= count; s++) ms->Store(makeMsg(s, size));
  ms->Close();
  return root;
}

// args: read-ahead on/off, checksums checked on/off (the broker checks them)
void BM_CatchUp(benchmark::State& state) {
  constexpr size_t kCount = 1000000;
  std::string root = fillStore(kCount, 128);
  stores::FileStoreOptions o = stores::DefaultFileStoreOptions();
  o.ReadBufferSize = state.range(0) ? 2 << 20 : 0;
  o.DoCRC = state.range(1) != 0;
  size_t n = 0;
  for (auto _ : state) {
    auto ms = *stores::FileMsgStore::New(shared(root, o), "foo", {}, true);
    for (uint64_t s = 1; s <= kCount; s++) benchmark::DoNotOptimize(ms->Lookup(s));
    ms->Close();
    n += kCount;
  }
  state.SetItemsProcessed(n);
  fs::remove_all(root);
}
BENCHMARK(BM_CatchUp)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// arg: index kept / removed before each recovery
void BM_Recovery(benchmark::State& state) {
  constexpr size_t kCount = 1000000;
  std::string root = fillStore(kCount, 128);
  stores::FileStoreOptions o = stores::DefaultFileStoreOptions();
  size_t n = 0;
  for (auto _ : state) {
    if (state.range(0) == 0) {
      state.PauseTiming();
      for (auto& e : fs::directory_iterator(root + "/foo"))
        if (e.path().extension() == ".idx") fs::remove(e.path());
      state.ResumeTiming();
    }
    auto ms = *stores::FileMsgStore::New(shared(root, o), "foo", {}, true);
    ms->Close();
    n += kCount;
  }
  state.SetItemsProcessed(n);
  fs::remove_all(root);
}
BENCHMARK(BM_Recovery)->Arg(1)->Arg(0)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

stores::FileStoreOption noSync() {
  return [](stores::FileStoreOptions& o) {
    o.DoSync = false;
    return torvan::base::Error();
  };
}

// arg: ParallelRecovery. 100 channels of 10,000 messages of 128 B.
void BM_RootRecovery(benchmark::State& state) {
  constexpr int kChannels = 100;
  constexpr uint64_t kPer = 10000;
  std::string root = benchDir() + "/store";
  {
    auto s = *stores::NewFileStore(nullptr, root, nullptr, {noSync()});
    (void)s->Recover();
    torvan::broker::server::divo::spb::ServerInfo info;
    info.ClusterID = "bench";
    s->Init(info);
    for (int c = 0; c < kChannels; c++) {
      auto ch = *s->CreateChannel("ch" + std::to_string(c));
      for (uint64_t q = 1; q <= kPer; q++) ch->Msgs->Store(makeMsg(q, 128));
    }
    s->Close();
  }
  size_t n = 0;
  for (auto _ : state) {
    auto s = *stores::NewFileStore(nullptr, root, nullptr, {stores::ParallelRecovery(state.range(0))});
    auto r = s->Recover();
    if (!r || !*r || (*r)->Channels.size() != kChannels) state.SkipWithError("recovery failed");
    s->Close();
    n += kChannels * kPer;
  }
  state.SetItemsProcessed(n);
  fs::remove_all(fs::path(root).parent_path());
}
BENCHMARK(BM_RootRecovery)->Arg(1)->Arg(4)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

std::shared_ptr<stores::FileSubStore> subStore(const std::string& root, stores::FileStoreOptions o) {
  fs::create_directory(root + "/foo");
  auto sh = shared(root, o);
  return *stores::FileSubStore::New(sh, "foo", {}, false);
}

// arg: DoSync. Pairs per second.
void BM_SendAck(benchmark::State& state) {
  std::string root = benchDir();
  stores::FileStoreOptions o = stores::DefaultFileStoreOptions();
  o.DoSync = state.range(0) != 0;
  auto ss = subStore(root, o);
  torvan::broker::server::divo::spb::SubState sub;
  sub.ClientID = "me";
  sub.Inbox = "_INBOX.abcdefgh";
  ss->CreateSub(sub);
  uint64_t seq = 0;
  for (auto _ : state) {
    for (int i = 0; i < 1024; i++) {
      ++seq;
      ss->AddSeqPending(sub.ID, seq);
      ss->AckSeqPending(sub.ID, seq);
    }
    ss->Flush();
  }
  state.SetItemsProcessed(seq);
  ss->Close();
  fs::remove_all(root);
}
BENCHMARK(BM_SendAck)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// arg: compaction on/off. Each iteration is one ack (and the send that puts
// the sequence back): with compaction on, every ack rewrites the file.
void BM_CompactionPause(benchmark::State& state) {
  std::string root = benchDir();
  stores::FileStoreOptions o = stores::DefaultFileStoreOptions();
  o.DoSync = true;
  o.CompactEnabled = state.range(0) != 0;
  o.CompactMinFileSize = 0;
  o.CompactFragmentation = 1;
  o.CompactInterval = 0;
  auto ss = subStore(root, o);
  std::vector<uint64_t> ids;
  for (int i = 0; i < 1000; i++) {
    torvan::broker::server::divo::spb::SubState sub;
    sub.ClientID = "client-" + std::to_string(i);
    sub.Inbox = "_INBOX.abcdefghijkl";
    ss->CreateSub(sub);
    for (uint64_t q = 1; q <= 10; q++) ss->AddSeqPending(sub.ID, q);
    ids.push_back(sub.ID);
  }
  ss->Flush();
  size_t i = 0;
  for (auto _ : state) {
    uint64_t id = ids[i++ % ids.size()];
    ss->AckSeqPending(id, 5);
    state.PauseTiming();
    ss->AddSeqPending(id, 5);
    state.ResumeTiming();
  }
  ss->Close();
  fs::remove_all(root);
}
BENCHMARK(BM_CompactionPause)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; i++) {
    std::string a = argv[i];
    if (a.rfind("--dir=", 0) == 0) gDir = a.substr(6);
    else rest.push_back(argv[i]);
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
