// Latency samples of the engine benchmarks: nanosecond stamps, and a
// collector that many tasks may add to at once and that reports the
// median, the 90th and the 99th percentile as the "p50_us", "p90_us" and
// "p99_us" counters.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/sync.h"
#include "base/timer.h"

namespace torvan::bench {

inline int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(base::Now().time_since_epoch()).count();
}

struct Latencies {
  base::Mutex mu;
  std::vector<int64_t> ns;
  void Add(int64_t v) {
    std::lock_guard<base::Mutex> l(mu);
    ns.push_back(v);
  }
  // Nothing when no sample came.
  void Report(benchmark::State& st) {
    std::lock_guard<base::Mutex> l(mu);
    if (ns.empty()) return;
    std::sort(ns.begin(), ns.end());
    st.counters["p50_us"] = ns[ns.size() / 2] / 1000.0;
    st.counters["p90_us"] = ns[ns.size() * 9 / 10] / 1000.0;
    st.counters["p99_us"] = ns[ns.size() * 99 / 100] / 1000.0;
  }
};

}  // namespace torvan::bench
