// The channel-name trie and the memory store, each beside a plain baseline in
// the same run:
//   Sublist match (hit and miss, from the cache and with the cache churning)
//     over 1,000 entries with wildcards, beside an unordered_map probe;
//   memory store Store plus Lookup of 128-byte messages, beside an
//     unordered_map<uint64_t, message> doing the same work;
//   GetSequenceFromTimestamp over 1 M messages, beside std::lower_bound over
//     a bare vector of time stamps.
// "allocs" is heap allocations per operation; items/s is messages per second.
#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "broker/server/divo/stores/memstore.h"
#include "broker/server/divo/util/sublist.h"

namespace {
std::atomic<uint64_t> g_allocs{0};
}  // namespace

void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

namespace stores = torvan::broker::server::divo::stores;
namespace util = torvan::broker::server::divo::util;
namespace pb = torvan::broker::client::divo::pb;

struct AllocCounter {
  benchmark::State& st;
  uint64_t start = g_allocs.load();
  explicit AllocCounter(benchmark::State& s) : st(s) {}
  ~AllocCounter() {
    st.counters["allocs"] = benchmark::Counter(static_cast<double>(g_allocs.load() - start),
                                               benchmark::Counter::kAvgIterations);
  }
};

// 1,000 entries: 800 literal "svc.<i>.events", 150 "svc.<i>.*", 49 "svc.<i>.>"
// and one ">" ... except the miss benchmarks leave the ">" out so that a
// miss matches nothing.
void fill(util::Sublist<int>& sl, bool withRootWildcard) {
  for (int i = 0; i < 800; i++) (void)sl.Insert("svc." + std::to_string(i) + ".events", i);
  for (int i = 0; i < 150; i++) (void)sl.Insert("svc." + std::to_string(i) + ".*", 1000 + i);
  for (int i = 0; i < 49; i++) (void)sl.Insert("svc." + std::to_string(i) + ".>", 2000 + i);
  (void)sl.Insert(withRootWildcard ? ">" : "other.only", 3000);
}

std::vector<std::string> subjects(int n, bool hit) {
  std::vector<std::string> v;
  for (int i = 0; i < n; i++)
    v.push_back(hit ? "svc." + std::to_string(i % 150) + ".e" + std::to_string(i) : "none." + std::to_string(i) + ".events");
  return v;
}

// range(0): 1 = hit, 0 = miss. range(1): distinct subjects cycled (1 keeps
// the cache warm; 4096 is four times the cache, so most matches walk the trie).
void BM_SublistMatch(benchmark::State& st) {
  const bool hit = st.range(0) == 1;
  util::Sublist<int> sl;
  fill(sl, true);
  auto subs = subjects(static_cast<int>(st.range(1)), hit);
  size_t i = 0, found = 0;
  AllocCounter ac(st);
  for (auto _ : st) {
    auto r = sl.Match(subs[i]);
    found += r->size();
    if (++i == subs.size()) i = 0;
  }
  benchmark::DoNotOptimize(found);
  st.SetLabel(hit ? "sublist hit" : "sublist miss");
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_SublistMatch)->ArgNames({"hit", "subjects"})->Args({1, 1})->Args({0, 1})->Args({1, 4096})->Args({0, 4096});

// Baseline: a bare unordered_map probe of a precomputed result, the floor of
// any cached match.
void BM_SublistMatchBaselineMap(benchmark::State& st) {
  const bool hit = st.range(0) == 1;
  std::unordered_map<std::string, std::vector<int>> m;
  auto subs = subjects(static_cast<int>(st.range(1)), hit);
  for (const auto& s : subs) m[s] = hit ? std::vector<int>{1, 2, 3} : std::vector<int>{};
  size_t i = 0, found = 0;
  AllocCounter ac(st);
  for (auto _ : st) {
    auto it = m.find(subs[i]);
    found += it->second.size();
    if (++i == subs.size()) i = 0;
  }
  benchmark::DoNotOptimize(found);
  st.SetLabel("baseline map");
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_SublistMatchBaselineMap)->ArgNames({"hit", "subjects"})->Args({1, 1})->Args({0, 1})->Args({1, 4096});

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

stores::MsgPtr makeMsg(uint64_t seq, int64_t ts, const std::string& data) {
  auto m = std::make_shared<pb::MsgProto>();
  m->Sequence = seq;
  m->Subject = "bench.channel";
  m->Data = data;
  m->Timestamp = ts;
  return m;
}

// Store then Lookup of one 128-byte message per iteration, under the default
// limits (1 M messages kept: past that each Store also drops the oldest).
// The message records are made outside the timed loop in batches.
void BM_MemStoreStoreLookup(benchmark::State& st) {
  auto s = stores::NewMemoryStore(nullptr).value();
  auto ch = s->CreateChannel("bench.channel").value();
  const std::string data(static_cast<size_t>(st.range(0)), 'x');
  constexpr size_t kBatch = 4096;
  std::vector<stores::MsgPtr> batch;
  uint64_t seq = 0;
  size_t found = 0;
  AllocCounter ac(st);
  uint64_t madeAllocs = 0;
  for (auto _ : st) {
    if (batch.empty()) {
      st.PauseTiming();
      const uint64_t a0 = g_allocs.load();
      const int64_t ts = nowNanos();
      for (size_t k = kBatch; k > 0; k--) batch.push_back(makeMsg(seq + k, ts, data));
      madeAllocs += g_allocs.load() - a0;
      st.ResumeTiming();
    }
    ++seq;
    (void)ch->Msgs->Store(std::move(batch.back()));
    batch.pop_back();
    found += ch->Msgs->Lookup(seq).value() != nullptr;
  }
  benchmark::DoNotOptimize(found);
  // Allocations of the store itself: the records made outside the timed
  // loop are taken out of the count.
  st.counters["store_allocs"] = benchmark::Counter(static_cast<double>(g_allocs.load() - ac.start - madeAllocs),
                                                   benchmark::Counter::kAvgIterations);
  st.SetLabel("memory store");
  st.SetItemsProcessed(st.iterations());
  (void)s->Close();
}
BENCHMARK(BM_MemStoreStoreLookup)->Arg(128);

// Baseline: the same work on a bare hash map (reserve 64, insert, count and
// bytes, drop the oldest above 1 M, find), without locks.
void BM_MemStoreBaselineMap(benchmark::State& st) {
  std::unordered_map<uint64_t, stores::MsgPtr> m;
  m.reserve(64);
  const std::string data(static_cast<size_t>(st.range(0)), 'x');
  constexpr size_t kBatch = 4096;
  std::vector<stores::MsgPtr> batch;
  uint64_t seq = 0, first = 1, bytes = 0;
  size_t found = 0;
  AllocCounter ac(st);
  uint64_t madeAllocs = 0;
  for (auto _ : st) {
    if (batch.empty()) {
      st.PauseTiming();
      const uint64_t a0 = g_allocs.load();
      const int64_t ts = nowNanos();
      for (size_t k = kBatch; k > 0; k--) batch.push_back(makeMsg(seq + k, ts, data));
      madeAllocs += g_allocs.load() - a0;
      st.ResumeTiming();
    }
    ++seq;
    bytes += batch.back()->Size();
    m.emplace(seq, std::move(batch.back()));
    batch.pop_back();
    if (m.size() > 1000000) {
      auto it = m.find(first++);
      bytes -= it->second->Size();
      m.erase(it);
    }
    found += m.find(seq) != m.end();
  }
  benchmark::DoNotOptimize(found + bytes);
  st.counters["store_allocs"] = benchmark::Counter(static_cast<double>(g_allocs.load() - ac.start - madeAllocs),
                                                   benchmark::Counter::kAvgIterations);
  st.SetLabel("baseline map");
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_MemStoreBaselineMap)->Arg(128);

constexpr uint64_t kTimeMsgs = 1000000;

void BM_GetSequenceFromTimestamp(benchmark::State& st) {
  stores::StoreLimits l;  // unlimited
  auto s = stores::NewMemoryStore(nullptr, &l).value();
  auto ch = s->CreateChannel("t").value();
  const std::string data(16, 'x');
  for (uint64_t i = 1; i <= kTimeMsgs; i++) (void)ch->Msgs->Store(makeMsg(i, static_cast<int64_t>(i) * 1000, data));
  std::mt19937_64 rng(1);
  uint64_t sum = 0;
  AllocCounter ac(st);
  for (auto _ : st) {
    const int64_t t = static_cast<int64_t>(rng() % (kTimeMsgs * 1000)) + 1;
    sum += ch->Msgs->GetSequenceFromTimestamp(t).value();
  }
  benchmark::DoNotOptimize(sum);
  st.SetLabel("memory store, 1M msgs");
  (void)s->Close();
}
BENCHMARK(BM_GetSequenceFromTimestamp);

void BM_GetSequenceFromTimestampBaseline(benchmark::State& st) {
  std::vector<int64_t> ts;
  ts.reserve(kTimeMsgs);
  for (uint64_t i = 1; i <= kTimeMsgs; i++) ts.push_back(static_cast<int64_t>(i) * 1000);
  std::mt19937_64 rng(1);
  uint64_t sum = 0;
  AllocCounter ac(st);
  for (auto _ : st) {
    const int64_t t = static_cast<int64_t>(rng() % (kTimeMsgs * 1000)) + 1;
    sum += static_cast<uint64_t>(std::lower_bound(ts.begin(), ts.end(), t) - ts.begin()) + 1;
  }
  benchmark::DoNotOptimize(sum);
  st.SetLabel("baseline lower_bound on vector");
}
BENCHMARK(BM_GetSequenceFromTimestampBaseline);

}  // namespace

BENCHMARK_MAIN();
