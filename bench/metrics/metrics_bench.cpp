// Metrics benchmarks.
//
// Reports: the cost of one report on the caller's path (copy what the worker
// needs, hand it to the queue of 1000) with 1, 8 and 64 producers flat out,
// and the share dropped after the 100 ms wait; beside it the bare hand-over
// of the same record through a channel to five consumers that do nothing.
//
// Text: rendering the registry with 10^3, 10^4 and 10^5 series, parsing that
// text, and the statistics rows built from it; beside them a scan that only
// splits the text into lines.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "base/go.h"
#include "pkg/prometheus/expfmt.h"
#include "pkg/prometheus/registry.h"
#include "services/metrics/exporter.h"

namespace metrics = torvan::services::metrics;
namespace prom = torvan::pkg::prometheus;
namespace pb = torvan::protobuf;
namespace base = torvan::base;

namespace {

std::shared_ptr<metrics::Exporter> BenchExporter() {
  static std::shared_ptr<metrics::Exporter> e = [] {
    metrics::Options o;
    o.port = 0;
    o.registry = new prom::Registry();
    return *metrics::Exporter::New(base::Context::Background(), o);
  }();
  return e;
}

void BM_ReportEvent(benchmark::State& state) {
  auto e = BenchExporter();
  pb::Event ev;
  ev.EventID = "0123456789abcdefghijkl";
  ev.ClientID = "client-" + std::to_string(state.thread_index() % 16);
  ev.Channel = "channel-" + std::to_string(state.thread_index() % 4);
  ev.Metadata = "metadata";
  ev.Body = std::string(256, 'x');
  pb::Result res;
  res.EventID = ev.EventID;
  res.Sent = true;
  uint64_t dropped0 = e->MetricsDropped();
  for (auto _ : state) e->ReportEvent(&ev, &res);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    // Drops of all threads during the run, against this thread's share of reports.
    state.counters["dropped_pct"] = benchmark::Counter(
        100.0 * static_cast<double>(e->MetricsDropped() - dropped0) /
            static_cast<double>(state.iterations() * static_cast<uint64_t>(state.threads())),
        benchmark::Counter::kAvgThreads);
  }
}
BENCHMARK(BM_ReportEvent)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

// Baseline: the same record through a channel of 1000 to five consumers that
// discard it, with the same 100 ms wait.
struct HandOver {
  base::Chan<metrics::reportMetric> ch = base::MakeChan<metrics::reportMetric>(metrics::kQueueSize);
  std::atomic<uint64_t> dropped{0};
  HandOver() {
    for (int i = 0; i < metrics::kWorkers; i++) {
      base::Go([ch = ch] {
        while (ch.Recv()) {
        }
      });
    }
  }
};

void BM_ChanHandOverBaseline(benchmark::State& state) {
  static HandOver* h = new HandOver();
  metrics::reportMetric r;
  r.reportType = 0;
  r.channel = "channel-" + std::to_string(state.thread_index() % 4);
  r.clientID = "client-" + std::to_string(state.thread_index() % 16);
  r.size = 300;
  uint64_t dropped0 = h->dropped.load();
  for (auto _ : state) {
    if (h->ch.SendUntil(r, base::DeadlineIn(metrics::kInsertWait)) != base::ChanStatus::kOk) h->dropped++;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    state.counters["dropped_pct"] = benchmark::Counter(
        100.0 * static_cast<double>(h->dropped.load() - dropped0) /
            static_cast<double>(state.iterations() * static_cast<uint64_t>(state.threads())),
        benchmark::Counter::kAvgThreads);
  }
}
BENCHMARK(BM_ChanHandOverBaseline)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

// A registry of n series shaped like the exporter's: five labels, a quarter
// of the series in each of four vectors.
struct Series {
  prom::Registry reg;
  std::string text;
  explicit Series(int n) {
    std::vector<std::shared_ptr<prom::MetricVec>> vecs;
    for (const char* name : {"count", "volume", "last_seen", "responses"}) {
      auto v = prom::NewCounterVec({"torvan", "messages", name, "help text per node,type,side,channel"},
                                   {"node", "client_id", "type", "side", "channel"});
      (void)reg.Register(v);
      vecs.push_back(v);
    }
    for (int i = 0; i < n; i++) {
      std::string client = "client-" + std::to_string(i % 997), channel = "channel.name." + std::to_string(i / 4);
      (void)vecs[i % 4]->Add({"node-1", client, i % 2 ? "queues" : "events", i % 3 ? "send" : "receive", channel},
                             1e3 + i * 7.25);
    }
    text = prom::WriteText(reg.Gather());
  }
};

Series& SeriesOf(int n) {
  static std::map<int, Series*> m;
  auto& s = m[n];
  if (!s) s = new Series(n);
  return *s;
}

void BM_Render(benchmark::State& state) {
  Series& s = SeriesOf(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(s.reg.WriteText());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.text.size()));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Render)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The same text through the gathered families (what a caller of Gather pays).
void BM_RenderViaFamilies(benchmark::State& state) {
  Series& s = SeriesOf(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(prom::WriteText(s.reg.Gather()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.text.size()));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RenderViaFamilies)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_Parse(benchmark::State& state) {
  Series& s = SeriesOf(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(prom::ParseText(s.text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.text.size()));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Parse)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// What the statistics do with the text: parse, convert, one row per sample.
void BM_StatsRows(benchmark::State& state) {
  Series& s = SeriesOf(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(metrics::toStats(metrics::parse(s.text)));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.text.size()));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StatsRows)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Baseline: only find the line ends.
void BM_LineScanBaseline(benchmark::State& state) {
  Series& s = SeriesOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    size_t lines = 0;
    const char* p = s.text.data();
    const char* end = p + s.text.size();
    while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p))))) {
      lines++;
      p++;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.text.size()));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LineScanBaseline)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
