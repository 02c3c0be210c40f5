// Subject index matching: cache hits, misses and wildcards over 100k subscriptions.
#include <benchmark/benchmark.h>

#include <random>

#include "broker/server/vuzivo/server/sublist.h"

namespace srv = torvan::broker::server::vuzivo::server;

namespace {

// Joins 3 to 5 tokens such as "eu42". With `wild`, each token has a 1 in 8 chance of being a
// wildcard, and ">" can come up only in last place, where it is valid.
std::string randomSubject(std::mt19937& rng, bool wild) {
  static const char* toks[] = {"orders", "users", "events", "eu", "us", "asia", "new", "old", "x1", "x2"};
  int n = 3 + rng() % 3;
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i) s += '.';
    if (wild && rng() % 8 == 0)
      s += (i == n - 1 && rng() % 2) ? ">" : "*";
    else
      s += std::string(toks[rng() % 10]) + std::to_string(rng() % 100);
  }
  return s;
}

// 100k subscriptions; `wild` mixes in wildcard subjects.
srv::SublistPtr build(bool cache, bool wild, std::vector<std::string>* literals) {
  auto sl = srv::NewSublist(cache);
  // The fixed seed yields the same subjects on every run, which keeps timings comparable.
  std::mt19937 rng(42);
  for (int i = 0; i < 100000; ++i) {
    auto s = std::make_shared<srv::Subscription>();
    s->subject = randomSubject(rng, wild);
    // A subject that Insert rejects must not reach `literals`.
    if (sl->Insert(s)) continue;
    if (literals && srv::subjectIsLiteral(s->subject) && literals->size() < 4096)
      literals->push_back(s->subject);
  }
  return sl;
}

void BM_MatchCacheHit(benchmark::State& st) {
  std::vector<std::string> lits;
  auto sl = build(true, false, &lits);
  // Warms the cache, so the timed loop sees no first lookup.
  sl->Match(lits[0]);
  for (auto _ : st) benchmark::DoNotOptimize(sl->Match(lits[0]));
}
// Each thread runs the whole function and so builds its own list; the threads share none.
BENCHMARK(BM_MatchCacheHit)->ThreadRange(1, 8);

void BM_MatchMiss(benchmark::State& st) {
  std::vector<std::string> lits;
  auto sl = build(false, false, &lits);
  size_t i = 0;
  // The mask wraps 4096 to 0 and needs `lits` to hold a full 4096 entries.
  for (auto _ : st) benchmark::DoNotOptimize(sl->Match(lits[i++ & 4095]));
}
BENCHMARK(BM_MatchMiss);

void BM_MatchWildcards(benchmark::State& st) {
  std::vector<std::string> lits;
  auto sl = build(false, true, &lits);
  size_t i = 0;
  // Wildcard subjects are left out of `lits`, so this wraps by its real size.
  for (auto _ : st) benchmark::DoNotOptimize(sl->Match(lits[i++ % lits.size()]));
}
BENCHMARK(BM_MatchWildcards);

void BM_InsertRemove(benchmark::State& st) {
  auto sl = build(true, true, nullptr);
  auto s = std::make_shared<srv::Subscription>();
  s->subject = "orders7.eu3.new9";
  // Each pass removes what it inserted, keeping the list's size constant.
  for (auto _ : st) {
    sl->Insert(s);
    sl->Remove(s);
  }
}
BENCHMARK(BM_InsertRemove);

}  // namespace

BENCHMARK_MAIN();
