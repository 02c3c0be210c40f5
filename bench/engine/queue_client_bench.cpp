// The queue client over the pipe, both brokers in process on a file store in
// a temporary directory: synchronous sends (p50/p99 in µs) beside the
// streaming client's own publish of the same stored form (the baseline),
// batches of 100 and 1,000, and pulls of 1, 32 and 1,024 messages.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "queue_brokers.h"

#include "base/chan.h"
#include "base/go.h"
#include "broker/pkg/pipe/pipe.h"
#include "config/config.h"
#include "pkg/client/queue_client.h"

namespace {

namespace base = torvan::base;
namespace client = torvan::pkg::client;
namespace rivu = torvan::broker::client::rivu;
namespace pb = torvan::protobuf;
using namespace std::chrono_literals;

// Measures a queue client against two in-process brokers shared by the whole run. Each benchmark
// connects a client under an ID of its own, takes a fresh queue name, loops over the timed call
// and disconnects. The send and raw publish runs also time each call themselves and turn the
// samples into percentile counters, so the client's cost can be read against the plain publish
// beneath it. Batch and pull runs report messages rather than calls, which makes sizes comparable.
torvan::bench::QueueBrokers& B() {
  static auto* b = new torvan::bench::QueueBrokers("queue-client-bench");  // lives for the process
  return *b;
}

// The counter is shared by all prefixes and never reset: a first call with "send" gives "send-0",
// a following one with "raw" gives "raw-1". The library may call a benchmark function several
// times while it settles on an iteration count, and each call then starts on an unused queue.
std::string Queue(const char* base) {
  static int n = 0;
  return std::string(base) + "-" + std::to_string(n++);
}

pb::QueueMessage Msg(const std::string& queue) {
  pb::QueueMessage m;
  m.ClientID = "bench";
  m.Channel = queue;
  m.Body = std::string(256, 'x').c_str();
  return m;
}

void Percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  // Integer indexing into the sorted samples: 200 samples give index 100 here and 198 below, a
  // single sample gives 0 for both.
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_SendSync(benchmark::State& state) {
  auto c = B().Client("bench-send");
  const std::string q = Queue("send");
  std::vector<double> us;
  for (auto _ : state) {
    auto m = Msg(q);
    // The message is built before the clock starts, so the percentiles cover the call alone, while
    // the benchmark's own time per iteration includes the building.
    auto t0 = base::Now();
    auto r = c->SendQueueMessage(base::Context::Background(), m);
    us.push_back(std::chrono::duration<double, std::micro>(base::Now() - t0).count());
    if (r.IsError) state.SkipWithError(r.Error.c_str());
  }
  state.SetItemsProcessed(state.iterations());
  Percentiles(state, us);
  c->Disconnect();
}
// Wall time is used because the calling thread spends much of a send waiting for the brokers,
// which CPU time would not show.
BENCHMARK(BM_SendSync)->UseRealTime();

// The baseline: the streaming client's publish of an already prepared message.
void BM_StreamingPublishBaseline(benchmark::State& state) {
  auto c = B().Client("bench-raw");
  const std::string q = Queue("raw");
  auto m = Msg(q);
  m.MessageID = "id";
  m.Attributes.emplace();
  m.Policy.emplace();
  // Encoded once, before the loop, so the timed publish carries no marshalling cost.
  const std::string subject = client::QueueSubject(q), data = m.Marshal();
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = base::Now();
    auto err = c->QueueConn()->Publish(subject, data);
    us.push_back(std::chrono::duration<double, std::micro>(base::Now() - t0).count());
    if (err) state.SkipWithError(err.Text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  Percentiles(state, us);
  c->Disconnect();
}
BENCHMARK(BM_StreamingPublishBaseline)->UseRealTime();

void BM_SendBatch(benchmark::State& state) {
  auto c = B().Client("bench-batch");
  const std::string q = Queue("batch");
  const int n = int(state.range(0));
  for (auto _ : state) {
    pb::QueueMessagesBatchRequest req;
    req.BatchID = "b";
    for (int i = 0; i < n; i++) req.Messages.push_back(Msg(q));
    auto r = c->SendQueueMessagesBatch(base::Context::Background(), req);
    if (!r || r->HaveErrors) state.SkipWithError("batch failed");
  }
  // Counts messages, not batches: 50 iterations of 100 report 5,000 items.
  state.SetItemsProcessed(state.iterations() * n);
  c->Disconnect();
}
BENCHMARK(BM_SendBatch)->Arg(100)->Arg(1000)->UseRealTime();

// One pull of n from a queue holding n (filled outside the timing).
void BM_Pull(benchmark::State& state) {
  auto c = B().Client("bench-pull");
  const std::string q = Queue("pull");
  const int n = int(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    pb::QueueMessagesBatchRequest req;
    req.BatchID = "b";
    for (int i = 0; i < n; i++) req.Messages.push_back(Msg(q));
    (void)c->SendQueueMessagesBatch(base::Context::Background(), req);
    pb::ReceiveQueueMessagesRequest pull;
    pull.ClientID = "bench";
    pull.Channel = q;
    pull.MaxNumberOfMessages = n;
    pull.WaitTimeSeconds = 10;
    state.ResumeTiming();
    auto r = c->ReceiveQueueMessages(base::Context::Background(), pull);
    // Exactly n must arrive, since each iteration is counted as n items and a leftover would be
    // met by the next pull.
    if (!r || r->MessagesReceived != n) state.SkipWithError("short pull");
  }
  state.SetItemsProcessed(state.iterations() * n);
  c->Disconnect();
}
BENCHMARK(BM_Pull)->Arg(1)->Arg(32)->Arg(1024)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
