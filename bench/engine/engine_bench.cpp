// Engine utilities: the sharded map beside one reader/writer-locked map, route
// lookups through a 100-entry table beside compiling every key per lookup,
// and query-cache hits. Prints the ratios after the runs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/sync.h"
#include "pkg/cache/cache.h"
#include "pkg/cmap/cmap.h"
#include "pkg/routing/controller.h"
#include "pkg/routing/route.h"

namespace torvan {
namespace {

// Runs each subject and its baseline over the same data and lets a custom reporter compare them by
// name. The maps, the router and the cache are function-local statics, filled on first use and
// then shared by the benchmark threads. The reporter stores the wall time of each finished run,
// and Finalize looks the pairs up and prints baseline time divided by subject time. Those lookups
// rebuild the library's full benchmark names, so function names, thread counts and UseRealTime
// must stay in step with the Ratio calls.
constexpr int kKeys = 10000;

// The keys are distinct: index 1 gives client-7919 and index 9,999 gives client-79182081, still
// within int. The maps and the cache are filled from this same list, so lookups meet keys that
// were stored.
const std::vector<std::string>& Keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (int i = 0; i < kKeys; i++) k.push_back("client-" + std::to_string(i * 7919));
    return k;
  }();
  return keys;
}

// ---- map: 128 shards vs one lock ----

pkg::cmap::ConcurrentMap<int64_t>& Sharded() {
  // Initialization of a local static is thread-safe, so concurrent first calls fill the map once
  // and the others wait. The map is left on the heap and never destroyed.
  static auto* m = [] {
    auto* m = new pkg::cmap::ConcurrentMap<int64_t>();
    for (int i = 0; i < kKeys; i++) m->Set(Keys()[i], i);
    return m;
  }();
  return *m;
}

// The baseline: one map behind one reader/writer lock (the runtime's, as the
// sharded map's shards use).
struct LockedMap {
  // Guards items: Get holds it shared so readers run side by side, and Set holds it exclusively.
  base::RWMutex mu;
  std::unordered_map<std::string, int64_t> items;
  std::optional<int64_t> Get(const std::string& k) {
    std::shared_lock l(mu);
    auto it = items.find(k);
    if (it == items.end()) return std::nullopt;
    // Returned by value, so nothing points into the map after the lock is released.
    return it->second;
  }
  void Set(const std::string& k, int64_t v) {
    std::lock_guard l(mu);
    // Inserts or overwrites. GetSet writes only keys that are already present, so the table
    // doesn't grow during a run.
    items[k] = v;
  }
};

LockedMap& Locked() {
  static auto* m = [] {
    auto* m = new LockedMap();
    for (int i = 0; i < kKeys; i++) m->Set(Keys()[i], i);
    return m;
  }();
  return *m;
}

// Each thread walks the keys from its own offset: 7 Gets, then 1 Set.
template <class M>
void GetSet(benchmark::State& state, M& m) {
  const auto& keys = Keys();
  // Spreads the threads over the keys: thread 1 starts at 997, and thread 31 at 30,907, which
  // wraps to key 907.
  size_t i = static_cast<size_t>(state.thread_index()) * 997;
  int64_t sum = 0;
  for (auto _ : state) {
    const std::string& k = keys[i++ % kKeys];
    // The index has already moved on, so thread 0 reads keys 0 to 6 and writes key 7, when i is 8.
    // Thread 1 starts at 997 and first writes on its third step, when i reaches 1,000, then on
    // every eighth.
    if ((i & 7) == 0)
      m.Set(k, static_cast<int64_t>(i));
    else
      sum += m.Get(k).value_or(0);
  }
  // Using the sum keeps the compiler from dropping the Gets.
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}

void BM_Map_Sharded(benchmark::State& state) { GetSet(state, Sharded()); }
void BM_Map_OneLock(benchmark::State& state) { GetSet(state, Locked()); }
// Threads and UseRealTime also shape the reported name, as in BM_Map_OneLock/real_time/threads:8,
// which is the form Ratio searches for.
BENCHMARK(BM_Map_OneLock)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();
BENCHMARK(BM_Map_Sharded)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

// ---- route lookups ----

pkg::routing::EntryList TableEntries() {
  // Each key is a regular expression anchored at the start and closed by an escaped dot, so
  // ^svc7\. matches svc7.eu but not svc71.eu. The {1} and {2} marks are filled in by
  // processTemplate.
  pkg::routing::EntryList e;
  for (int i = 0; i < 100; i++)
    e.push_back({"^svc" + std::to_string(i) + "\\.", "events:audit.{2};queues:{1}-{2};route:nested.{2}"});
  return e;
}

// One plain channel and three route keys, each of which matches a single entry of the table: 7, 42
// and 99.
const char* kRoute = "orders;route:svc7.eu;route:svc42.us;route:svc99.ap";

std::shared_ptr<pkg::routing::Controller> Router() {
  static auto c = [] {
    // The table is loaded once through initRoutingTable, and the threads of the eight-thread run
    // then share this controller.
    auto r = pkg::routing::NewRoutingController({}, nullptr, base::Duration::zero());
    (*r)->initRoutingTable(TableEntries());
    return *r;
  }();
  return c;
}

void BM_GetRoutes_CompiledOnce(benchmark::State& state) {
  auto c = Router();
  size_t n = 0;
  for (auto _ : state) {
    auto r = c->GetRoutes(kRoute);
    n += r.RoutesMap.size();
  }
  benchmark::DoNotOptimize(n);
  state.SetItemsProcessed(state.iterations());
}

// The baseline: the same expansion compiling every entry's key at each lookup.
void BM_GetRoutes_CompileEachLookup(benchmark::State& state) {
  static const auto entries = TableEntries();
  size_t n = 0;
  for (auto _ : state) {
    auto r = pkg::routing::Route::New();
    r.Parse(kRoute);
    // Copied on purpose: the Parse calls below change RoutesMap while the loop runs. The copy also
    // limits the work to one pass, 3 keys against 100 entries or 300 matches, and the nested
    // routes that the templates add are not looked up again.
    const auto keys = r.RoutesMap["routes"];
    for (const auto& key : keys)
      for (const auto& e : entries)
        if (pkg::routing::RouteTable::matchRegex(e.Key, key))
          r.Parse(pkg::routing::RouteTable::processTemplate(key, e.Routes));
    n += r.RoutesMap.size();
  }
  benchmark::DoNotOptimize(n);
  state.SetItemsProcessed(state.iterations());
}
// The baseline runs on one thread only, so just that thread count gets a ratio.
BENCHMARK(BM_GetRoutes_CompileEachLookup)->Threads(1)->UseRealTime();
BENCHMARK(BM_GetRoutes_CompiledOnce)->Threads(1)->Threads(8)->UseRealTime();

// ---- cache hits ----

struct Response {
  std::string Body = std::string(256, 'r');
};

pkg::cache::Cache& QueryCache() {
  static auto* c = [] {
    auto* c = new pkg::cache::Cache(pkg::cache::NewCacheWithJanitor({}, std::chrono::seconds(60),
                                                                   std::chrono::seconds(10)));
    // The stored type is std::shared_ptr<Response>, and the typed Get must ask for exactly that
    // type.
    for (int i = 0; i < kKeys; i++) c->SetDefault(Keys()[i], std::make_shared<Response>());
    return c;
  }();
  return *c;
}

// Get<T>: one shared_ptr copy per hit.
void BM_CacheGetHit_Typed(benchmark::State& state) {
  auto& c = QueryCache();
  const auto& keys = Keys();
  size_t i = static_cast<size_t>(state.thread_index()) * 997, n = 0;
  // has_value() adds 1 for a hit and 0 for a miss, so n depends on each lookup and keeps it from
  // being optimized away.
  for (auto _ : state) n += c.Get<std::shared_ptr<Response>>(keys[i++ % kKeys]).has_value();
  benchmark::DoNotOptimize(n);
  state.SetItemsProcessed(state.iterations());
}

// Get: a copy of the std::any holding it.
void BM_CacheGetHit_Any(benchmark::State& state) {
  auto& c = QueryCache();
  const auto& keys = Keys();
  size_t i = static_cast<size_t>(state.thread_index()) * 997, n = 0;
  // Same walk over the keys as the typed variant, so the two differ only in how the value is
  // handed back.
  for (auto _ : state) n += c.Get(keys[i++ % kKeys]).has_value();
  benchmark::DoNotOptimize(n);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheGetHit_Any)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_CacheGetHit_Typed)->Threads(1)->Threads(8)->UseRealTime();

// Prints, after the console output, each benchmark's time per item beside its
// baseline's.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Runs that ended in an error are left out, so their pair prints no ratio. Plain repetitions
    // share a name and the last one wins, while aggregates carry a suffix such as _median.
    for (const auto& r : runs)
      if (!r.error_occurred) ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    // The base class goes first so that the ratios follow the finished table.
    ConsoleReporter::Finalize();
    std::printf("\nratio (baseline time / time, per operation):\n");
    for (const char* t : {"threads:1", "threads:8", "threads:32"}) {
      Ratio("BM_Map_OneLock", "BM_Map_Sharded", t);
    }
    Ratio("BM_GetRoutes_CompileEachLookup", "BM_GetRoutes_CompiledOnce", "threads:1");
    for (const char* t : {"threads:1", "threads:8"}) Ratio("BM_CacheGetHit_Any", "BM_CacheGetHit_Typed", t);
  }

 private:
  // A baseline of 200 against a subject of 50 prints 4.00x, so values above 1 mean the subject is
  // faster. A pair with a missing side, for example after a name filter, is passed over without a
  // line.
  void Ratio(const std::string& base, const std::string& subject, const std::string& threads) {
    // The median of repeated runs when there is one, else the single run.
    auto find = [&](const std::string& name) -> const double* {
      // The order matters: the aggregate name, such as BM_Map_Sharded/real_time/threads:8_median,
      // is tried before the plain one.
      for (const char* suffix : {"_median", ""}) {
        auto it = ns_.find(name + "/real_time/" + threads + suffix);
        if (it != ns_.end()) return &it->second;
      }
      return nullptr;
    };
    const double* b = find(base);
    const double* s = find(subject);
    // The test for a positive time also rules out a division by zero.
    if (b && s && *s > 0) std::printf("  %-32s vs %-32s %-10s %6.2fx\n", subject.c_str(), base.c_str(), threads.c_str(), *b / *s);
  }
  // Filled by ReportRuns and only read in Finalize, so the pointers that find returns stay valid.
  std::map<std::string, double> ns_;
};

}  // namespace
}  // namespace torvan

// Written out instead of using BENCHMARK_MAIN so that the custom reporter can be passed in.
// Initialize removes the flags it knows from argv, and anything left over ends the program with 1
// before a benchmark runs.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  torvan::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
