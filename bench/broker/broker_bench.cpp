// Channel statistics on a page of 100,000 channels with two subscriptions
// each: JSON parsing alone (the baseline), decoding into the page record,
// conversion into queues, and filtering by name. Peak resident memory is
// reported per benchmark as a counter.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "services/broker/stats.h"

namespace sb = torvan::services::broker;

namespace {

// The page's "limit" field repeats this number as text, and the names BM_Filter asks for must stay
// below it.
constexpr int kChannels = 100000;

// Built on the first call and kept for the whole process, so the benchmarks share one text.
const std::string& Page() {
  static const std::string page = [] {
    std::string s = R"({"cluster_id":"torvan","server_id":"S1","now":"2026-01-02T03:04:05Z","offset":0,)";
    s += fmt::format(R"("limit":100000,"count":{},"total":{},"channels":[)", kChannels, kChannels);
    for (int i = 0; i < kChannels; ++i) {
      if (i) s += ',';
      // Even channels are queues and odd ones events stores, half of the page each.
      const char* prefix = i % 2 ? "_EVENTS_STORE_." : "_QUEUES_.";
      // The numbers agree with each other: channel 10 is "_QUEUES_.q000010" with 103 messages,
      // sequences 1 to 103.
      s += fmt::format(R"({{"name":"{}q{:06}","msgs":{},"bytes":{},"first_seq":1,"last_seq":{},"subscriptions":[)",
                       prefix, i, 100 + i % 7, 1000 + i, 100 + i % 7);
      for (int k = 0; k < 2; ++k) {
        if (k) s += ',';
        // The first subscription of a channel has the queue name "grp", the second an empty one,
        // so both forms are decoded.
        s += fmt::format(
            R"({{"client_id":"client-{}-{}","inbox":"_INBOX.{}{}","ack_inbox":"_DIVO.ack.{}{}","queue_name":"{}",)"
            R"("is_durable":false,"is_offline":false,"max_inflight":10,"ack_wait":30,"last_sent":{},)"
            R"("pending_count":{},"is_stalled":false}})",
            i, k, i, k, i, k, k ? "" : "grp", 50 + k, k + 1);
      }
      s += "]}";
    }
    s += "]}";
    return s;
  }();
  return page;
}

// The peak resident size since the last ResetPeak (Linux: VmHWM, reset by
// writing 5 to clear_refs), in MiB; where resetting fails, the process peak.
void ResetPeak() {
  // VmHWM only rises by itself; without the reset a benchmark would report the peak of a hungrier
  // one before it.
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}
double PeakRssMiB() {
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      long kb = 0;
      if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) {
        std::fclose(f);
        return static_cast<double>(kb) / 1024.0;
      }
    }
    std::fclose(f);
  }
  // Reached when the status file can't be opened or has no VmHWM line; ru_maxrss is in KiB on
  // Linux too.
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void BM_ParseJsonOnly(benchmark::State& st) {
  const std::string& page = Page();
  // Reset once the page exists: building it stays out of the peak, but the text itself is resident
  // and counts.
  ResetPeak();
  for (auto _ : st) {
    // The document is freed at the end of each iteration, so its destruction is timed as well.
    nlohmann::json j = nlohmann::json::parse(page);
    benchmark::DoNotOptimize(j);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * page.size()));
  st.counters["peak_rss_MiB"] = PeakRssMiB();
}

void BM_Decode(benchmark::State& st) {
  const std::string& page = Page();
  ResetPeak();
  for (auto _ : st) {
    auto p = sb::DecodeChannels(std::string_view(page));
    if (!p) st.SkipWithError(p.error().Text().c_str());
    benchmark::DoNotOptimize(p);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * page.size()));
  st.counters["peak_rss_MiB"] = PeakRssMiB();
}

void BM_Convert(benchmark::State& st) {
  // Decoded outside the loop and so not timed, but the record stays in memory and is part of the
  // reported peak.
  auto p = sb::DecodeChannels(std::string_view(Page()));
  ResetPeak();
  for (auto _ : st) {
    sb::Queues q = sb::ConvertChannels(*p, sb::kQueuesPrefix);
    benchmark::DoNotOptimize(q);
  }
  st.counters["peak_rss_MiB"] = PeakRssMiB();
}

void BM_Filter(benchmark::State& st) {
  auto p = sb::DecodeChannels(std::string_view(Page()));
  sb::Queues all = sb::ConvertChannels(*p, sb::kQueuesPrefix);
  ResetPeak();
  for (auto _ : st) {
    // The three numbered names are even and so exist as queues; "missing" matches no channel.
    sb::Queues q = all.Filter("q000010;q050000;q099998;missing");
    benchmark::DoNotOptimize(q);
  }
  st.counters["peak_rss_MiB"] = PeakRssMiB();
}

void BM_DecodeConvertFilter(benchmark::State& st) {
  const std::string& page = Page();
  ResetPeak();
  for (auto _ : st) {
    auto p = sb::DecodeChannels(std::string_view(page));
    // The decoded page lives until the iteration ends, so the peak covers it together with the
    // queues made from it.
    sb::Queues q = sb::ConvertChannels(*p, sb::kQueuesPrefix).Filter("q000010;q050000");
    benchmark::DoNotOptimize(q);
  }
  st.counters["peak_rss_MiB"] = PeakRssMiB();
}

}  // namespace

BENCHMARK(BM_ParseJsonOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Convert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Filter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeConvertFilter)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
