// Key-value buckets and object stores against the stand-in stream server:
// object Put and Get of 64 MiB beside a raw SHA-256 of the same bytes in
// one run, key-value Put and Get latency, and watch entries/s over 10,000
// keys.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "broker/client/rivu/conn.h"
#include "broker/client/rivu/js.h"
#include "broker/client/rivu/kv.h"
#include "broker/client/rivu/object.h"
#include "streamsim.h"

namespace rivu = torvan::broker::client::rivu;
namespace base = torvan::base;
using namespace std::chrono_literals;

namespace {

constexpr size_t kObject = 64 << 20;
constexpr int kKeys = 10000;

// Built once and shared by each benchmark here, so a setting made on the server in one benchmark
// carries over to those after it. The server is declared first because the constructor needs its
// URL before it can connect.
struct Env {
  streamsim::Server s;
  std::shared_ptr<rivu::Conn> nc;
  std::shared_ptr<rivu::js> js;
  rivu::ObjectStorePtr os;
  rivu::KeyValuePtr kv, watched;
  std::string data;
  Env() : data(kObject, '\0') {
    s.SetRecording(false);
    rivu::Options o;
    o.Servers = {s.Url()};
    nc = *rivu::Connect(o);
    js = *nc->RodEvuzar();
    rivu::ObjectStoreConfig oc;
    oc.Bucket = "bench";
    os = *js->CreateObjectStore(&oc);
    rivu::KeyValueConfig kc;
    kc.Bucket = "lat";
    kv = *js->CreateKeyValue(&kc);
    // The config is reused with only the bucket name changed. The watched bucket is separate from
    // the one BM_KVPut writes to, so it holds just k0 to k9999 and BM_WatchAll can check an exact
    // count.
    kc.Bucket = "watch";
    watched = *js->CreateKeyValue(&kc);
    for (int i = 0; i < kKeys; i++) (void)watched->Put(fmt::format("k{}", i), "value");
    // The fixed seed gives the same bytes on each run; a character takes the low 8 bits of one
    // draw.
    std::mt19937 g(1);
    for (auto& c : data) c = static_cast<char>(g());
  }
};
// The first call pays for the whole setup, 10,000 puts included, so the benchmarks call this
// before their timed loops.
Env& E() {
  static Env* e = new Env;  // used until the process ends
  return *e;
}

void BM_Sha256(benchmark::State& st) {
  auto& e = E();
  for (auto _ : st) {
    rivu::Sha256 h;
    // Hashed in pieces of 128 KiB, 512 of them for the 64 MiB.
    for (size_t off = 0; off < e.data.size(); off += 128 * 1024)
      h.Update(std::string_view(e.data).substr(off, 128 * 1024));
    // Without a use of the digest the compiler could drop the hashing.
    benchmark::DoNotOptimize(h.Sum());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kObject));
}
BENCHMARK(BM_Sha256)->Iterations(5)->UseRealTime();

void BM_ObjectPut(benchmark::State& st) {
  auto& e = E();
  e.s.SetFlowControlEvery(0);
  for (auto _ : st) {
    auto r = e.os->PutBytes("big", e.data);
    if (!r) st.SkipWithError(r.error().Text().c_str());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kObject));
}
BENCHMARK(BM_ObjectPut)->Iterations(5)->UseRealTime();

void BM_ObjectGet(benchmark::State& st) {
  auto& e = E();
  e.s.SetFlowControlEvery(32);  // the server paces an ordered consumer's delivery
  if (auto p = e.os->PutBytes("get", e.data); !p) {
    st.SkipWithError(p.error().Text().c_str());
    return;
  }
  for (auto _ : st) {
    auto r = e.os->GetBytes("get");
    if (!r || r->size() != kObject) st.SkipWithError(r ? "short object" : r.error().Text().c_str());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kObject));
  // The server is shared, so the pacing is switched off again for what runs next.
  e.s.SetFlowControlEvery(0);
}
BENCHMARK(BM_ObjectGet)->Iterations(5)->UseRealTime();

// Sorts the caller's samples in place and picks percentiles by index: 3000 samples give us[1500]
// and us[2970]. With no samples it adds no counters.
void Percentiles(benchmark::State& st, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  if (us.empty()) return;
  st.counters["p50_us"] = us[us.size() / 2];
  st.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_KVPut(benchmark::State& st) {
  auto& e = E();
  std::vector<double> us;
  int i = 0;
  for (auto _ : st) {
    auto t0 = base::Now();
    auto r = e.kv->Put(fmt::format("k{}", i++ % 100), "value");
    us.push_back(std::chrono::duration<double, std::micro>(base::Now() - t0).count());
    if (!r) st.SkipWithError(r.error().Text().c_str());
  }
  Percentiles(st, us);
}
BENCHMARK(BM_KVPut)->Iterations(3000)->UseRealTime();

// Reads k0 to k99, which only BM_KVPut writes to this bucket, so that benchmark has to run earlier
// in the same process.
void BM_KVGet(benchmark::State& st) {
  auto& e = E();
  std::vector<double> us;
  int i = 0;
  for (auto _ : st) {
    auto t0 = base::Now();
    auto r = e.kv->Get(fmt::format("k{}", i++ % 100));
    us.push_back(std::chrono::duration<double, std::micro>(base::Now() - t0).count());
    if (!r) st.SkipWithError(r.error().Text().c_str());
  }
  Percentiles(st, us);
}
BENCHMARK(BM_KVGet)->Iterations(3000)->UseRealTime();

// Every current value of 10,000 keys, up to the marker.
void BM_WatchAll(benchmark::State& st) {
  auto& e = E();
  for (auto _ : st) {
    auto w = e.watched->WatchAll();
    if (!w) {
      st.SkipWithError(w.error().Text().c_str());
      break;
    }
    int n = 0;
    for (;;) {
      auto r = (*w)->Updates().RecvUntil(base::DeadlineIn(30s));
      // A null entry is the marker after the current values. A failed or timed-out receive leaves
      // the loop the same way, and the count below tells the two apart.
      if (!r.ok() || !*r.value) break;
      n++;
    }
    (void)(*w)->Stop();
    if (n != kKeys) st.SkipWithError("entries missing");
  }
  st.counters["entries/s"] = benchmark::Counter(double(st.iterations()) * kKeys, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WatchAll)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
