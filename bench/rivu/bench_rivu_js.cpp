// Stream context: asynchronous publish rates (128 B and 4 KiB, pipe and TCP)
// beside the core Publish of the same bytes, synchronous publish latency
// beside a core request, and StreamInfo decoding beside a plain JSON parse.
// All against the stand-in stream server of the tests, which answers every
// publish with a fixed acknowledgement and keeps nothing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "broker/client/rivu/conn.h"
#include "broker/client/rivu/js.h"
#include "streamsim.h"

namespace rivu = torvan::broker::client::rivu;
namespace base = torvan::base;
using namespace std::chrono_literals;

namespace {

// One stand-in and its connections for the whole run.
struct Env {
  streamsim::Server s;
  std::shared_ptr<rivu::Conn> tcp, pipe;
  Env() {
    s.SetRecording(false);
    s.SetHook([](const streamsim::Request&) { return streamsim::Answer::Replace(R"({"stream":"B","seq":1})"); });
    rivu::Options o;
    o.Servers = {s.Url()};
    tcp = *rivu::Connect(o);
    rivu::Options p;
    p.Servers = {"rivu://127.0.0.1:4222"};
    p.CustomDialer = rivu::PipeDialer(s.Pipe());
    pipe = *rivu::Connect(p);
    // The core publishes go to a subscriber-less subject nobody answers.
  }
};
Env& E() {
  static Env* e = new Env;  // used until the process ends
  return *e;
}

constexpr int kBatch = 2000;  // below the pending limit: no stall

// args: payload bytes, transport (0 TCP, 1 pipe)
void BM_AsyncPublish(benchmark::State& st) {
  auto nc = st.range(1) ? E().pipe : E().tcp;
  auto js = *nc->RodEvuzar();
  const std::string data(static_cast<size_t>(st.range(0)), 'x');
  for (auto _ : st) {
    for (int i = 0; i < kBatch; i++)
      if (!js->PublishAsync("bench.async", data)) st.SkipWithError("publish failed");
    if (js->PublishAsyncComplete().RecvUntil(base::DeadlineIn(30s)).status != base::ChanStatus::kClosed)
      st.SkipWithError("acknowledgements missing");
  }
  st.counters["msgs/s"] = benchmark::Counter(double(st.iterations()) * kBatch, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AsyncPublish)->Args({128, 1})->Args({4096, 1})->Args({128, 0})->Args({4096, 0})->UseRealTime();

// The baseline: the core Publish of the same bytes, flushed per batch.
void BM_CorePublish(benchmark::State& st) {
  auto nc = st.range(1) ? E().pipe : E().tcp;
  const std::string data(static_cast<size_t>(st.range(0)), 'x');
  for (auto _ : st) {
    for (int i = 0; i < kBatch; i++)
      if (nc->Publish("bench.core", data)) st.SkipWithError("publish failed");
    if (nc->Flush()) st.SkipWithError("flush failed");
  }
  st.counters["msgs/s"] = benchmark::Counter(double(st.iterations()) * kBatch, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CorePublish)->Args({128, 1})->Args({4096, 1})->Args({128, 0})->Args({4096, 0})->UseRealTime();

void Percentiles(benchmark::State& st, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  st.counters["p50_us"] = us[us.size() / 2];
  st.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// args: transport. Synchronous publish round trips, beside a core request.
void BM_SyncPublish(benchmark::State& st) {
  auto nc = st.range(0) ? E().pipe : E().tcp;
  auto js = *nc->RodEvuzar();
  std::vector<double> us;
  for (auto _ : st) {
    auto t0 = base::Now();
    if (!js->Publish("bench.sync", "x")) st.SkipWithError("publish failed");
    us.push_back(std::chrono::duration<double, std::micro>(base::Now() - t0).count());
  }
  Percentiles(st, us);
}
BENCHMARK(BM_SyncPublish)->Arg(1)->Arg(0)->UseRealTime();

void BM_CoreRequest(benchmark::State& st) {
  auto nc = st.range(0) ? E().pipe : E().tcp;
  std::vector<double> us;
  for (auto _ : st) {
    auto t0 = base::Now();
    if (!nc->Request("bench.req", "x", 5s)) st.SkipWithError("request failed");
    us.push_back(std::chrono::duration<double, std::micro>(base::Now() - t0).count());
  }
  Percentiles(st, us);
}
BENCHMARK(BM_CoreRequest)->Arg(1)->Arg(0)->UseRealTime();

// A stream-information reply with a 100-subject map.
std::string InfoText() {
  std::string subjects;
  for (int i = 0; i < 100; i++) subjects += (i ? "," : "") + std::string("\"orders.") + std::to_string(i) + "\":" + std::to_string(i * 7);
  return R"({"type":"io.rivu.api.v1.stream_info_response","total":100,"offset":0,"limit":256,)"
         R"("config":{"name":"ORDERS","subjects":["orders.>"],"retention":"limits","max_consumers":-1,"max_msgs":-1,)"
         R"("max_bytes":-1,"discard":"old","max_age":86400000000000,"max_msgs_per_subject":-1,"max_msg_size":-1,)"
         R"("storage":"file","num_replicas":3,"duplicate_window":120000000000,"allow_direct":true,"mirror_direct":false},)"
         R"("created":"2024-05-06T07:08:09.123456789Z","state":{"messages":12345,"bytes":987654,"first_seq":1,)"
         R"("first_ts":"2024-05-06T07:08:09.5Z","last_seq":12345,"last_ts":"2024-05-07T01:02:03.000000004Z",)"
         R"("consumer_count":4,"num_subjects":100,"subjects":{)" +
         subjects +
         R"(}},"cluster":{"name":"c1","leader":"n1","replicas":[{"name":"n2","current":true,"active":1000,"lag":0},)"
         R"({"name":"n3","current":false,"active":2000,"lag":5}]}})";
}

void BM_StreamInfoDecode(benchmark::State& st) {
  const std::string text = InfoText();
  for (auto _ : st) {
    rivu::streamInfoResponse r;
    if (rivu::Unmarshal(text, r)) st.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_StreamInfoDecode);

// The baseline: parsing the same text into a plain JSON document.
void BM_PlainJsonParse(benchmark::State& st) {
  const std::string text = InfoText();
  for (auto _ : st) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_PlainJsonParse);

}  // namespace

BENCHMARK_MAIN();
