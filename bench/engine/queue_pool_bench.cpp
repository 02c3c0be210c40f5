// Persistent queues through the pattern service on a file store: sync sends
// (Array, beside the pooled queue client alone), batches, pulls, and the
// delayed-message processor releasing due messages and holding many.
//
//   build/bench/engine/bench_engine_queue_pool --benchmark_min_time=2
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/go.h"
#include "base/sync.h"
#include "base/timer.h"
#include "config/config.h"
#include "pkg/client/delay_processor.h"
#include "services/array/array.h"
#include "services/array/testing/array.h"

namespace {

namespace base = torvan::base;
namespace arr = torvan::services::array;
namespace client = torvan::pkg::client;
namespace pb = torvan::protobuf;
using namespace std::chrono_literals;

// Drives persistent queues at three depths: through the engine's array, through a client taken
// from its pool, and through the delayed-message processor on its own. The brokers and the array
// are started once and shared; a failed start leaves the array pointer empty, which the benchmarks
// that need it test before they run. Send, batch and pull runs go to the file store, the release
// run moves held messages into a queue there, and the memory run needs no broker, as it only fills
// a processor and reads the heap.
struct Env {
  arr::testing::Brokers brokers{{.store = arr::testing::Store::kFile, .host = "bench", .name = "queue-bench"}};
  arr::ArrayPtr a;
  Env() {
    if (!brokers.ok) return;
    arr::StartOptions so;
    // A constant answer replaces a real disk reading, so the state of the machine's disk does not
    // influence the runs.
    so.disk = [] { return base::Result<torvan::pkg::storage::DiskUsage>(torvan::pkg::storage::DiskUsage{100, 10}); };
    auto r = arr::testing::StartArray(base::Context::Background(), brokers, std::move(so));
    if (r) a = *r;
  }
};

// Built on the first call and never deleted, so brokers and array stay up across all benchmarks
// and no teardown runs at exit.
Env& E() {
  static Env* e = new Env();
  return *e;
}

pb::QueueMessage Msg(const std::string& channel) {
  pb::QueueMessage m;
  m.ClientID = "bench";
  m.Channel = channel;
  m.Body = std::string(100, 'x');
  return m;
}

// Sorts the caller's samples in place, then picks by integer index: 200 samples give positions 100
// and 198, one sample gives 0 twice. Dividing by 1000.0 turns nanoseconds into microseconds and
// keeps the fraction.
void Percentiles(benchmark::State& st, std::vector<int64_t>& ns) {
  if (ns.empty()) return;
  std::sort(ns.begin(), ns.end());
  st.counters["p50_us"] = ns[ns.size() / 2] / 1000.0;
  st.counters["p99_us"] = ns[ns.size() * 99 / 100] / 1000.0;
}

// One message per call, waiting for the store: Array (arg 1) or the pooled
// queue client alone (arg 0).
void BM_QueueSendSync(benchmark::State& st) {
  auto& e = E();
  if (!e.a) return st.SkipWithError("no engine");
  bool viaArray = st.range(0) == 1;
  // Taken for both arguments, so the two variants have the same setup; the name given here must be
  // the one handed back after the loop.
  auto c = *e.a->NewQueueClientFromPool("bench-direct");
  std::vector<int64_t> ns;
  for (auto _ : st) {
    auto m = Msg("send-sync");
    auto t0 = base::Now();
    bool ok;
    if (viaArray) {
      auto r = e.a->SendQueueMessage({}, m);
      // Two failures are possible: the call itself may return an error, or it may succeed with an
      // answer that is marked as one.
      ok = r && !r->IsError;
    } else {
      ok = !c->SendQueueMessage({}, m).IsError;
    }
    ns.push_back((base::Now() - t0).count());
    if (!ok) return st.SkipWithError("send failed");
  }
  e.a->ReleaseQueueClientToPool("bench-direct");
  Percentiles(st, ns);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_QueueSendSync)->Arg(0)->Arg(1)->UseRealTime();

void BM_QueueSendBatch(benchmark::State& st) {
  auto& e = E();
  if (!e.a) return st.SkipWithError("no engine");
  int n = static_cast<int>(st.range(0));
  std::vector<int64_t> ns;
  for (auto _ : st) {
    pb::QueueMessagesBatchRequest req;
    req.BatchID = "b";
    for (int i = 0; i < n; i++) req.Messages.push_back(Msg("send-batch"));
    // Started after the n messages are built, so the percentiles cover the send alone; the
    // benchmark's own time covers both.
    auto t0 = base::Now();
    auto r = e.a->SendQueueMessagesBatch({}, req);
    ns.push_back((base::Now() - t0).count());
    if (!r || r->HaveErrors) return st.SkipWithError("batch failed");
  }
  Percentiles(st, ns);
  st.SetItemsProcessed(st.iterations() * n);
}
BENCHMARK(BM_QueueSendBatch)->Arg(100)->Arg(1000)->UseRealTime();

// Pulls of n messages from a queue that holds them.
void BM_QueuePull(benchmark::State& st) {
  auto& e = E();
  if (!e.a) return st.SkipWithError("no engine");
  int n = static_cast<int>(st.range(0));
  // One queue per size, such as "pull-32", so messages left by one size cannot be counted in
  // another.
  std::string ch = "pull-" + std::to_string(n);
  int64_t got = 0;
  for (auto _ : st) {
    // The queue is refilled with n messages on each iteration with the clock stopped, so the
    // timing covers the request setup and the pull.
    st.PauseTiming();
    pb::QueueMessagesBatchRequest req;
    req.BatchID = "b";
    for (int i = 0; i < n; i++) req.Messages.push_back(Msg(ch));
    (void)e.a->SendQueueMessagesBatch({}, req);
    st.ResumeTiming();
    pb::ReceiveQueueMessagesRequest pr;
    pr.ClientID = "bench";
    pr.Channel = ch;
    pr.MaxNumberOfMessages = n;
    pr.WaitTimeSeconds = 5;
    auto r = e.a->ReceiveQueueMessages({}, pr);
    if (!r) return st.SkipWithError(r.error().Text().c_str());
    if (r->IsError) return st.SkipWithError(r->Error.c_str());
    // Counts what really arrived, so a short pull does not fail the run but shows as a "per_pull"
    // below n; full pulls of 32 give 32.
    got += r->MessagesReceived;
  }
  st.counters["per_pull"] = double(got) / double(st.iterations());
  st.SetItemsProcessed(got);
}
BENCHMARK(BM_QueuePull)->Arg(1)->Arg(32)->Arg(1024)->UseRealTime();

// One release pass of n due messages: ordering, one batch to their queue on
// the file store, acknowledgements (no-ops here: the records were not
// delivered by a subscription).
void BM_DelayRelease(benchmark::State& st) {
  auto& e = E();
  if (!e.a) return st.SkipWithError("no engine");
  int n = static_cast<int>(st.range(0));
  auto c = *e.a->NewQueueClientFromPool("bench-delay");
  // The processor works through the callbacks it is given: the first sends a batch with the pooled
  // client, the second acknowledges by returning an empty error. It is made once and reused, so
  // each iteration must leave it empty for the next.
  auto d = std::make_shared<client::DelayedMessages>(
      [c](const base::Context& ctx, pb::QueueMessagesBatchRequest& r) { return c->SendQueueMessagesBatch(ctx, r); },
      [](const client::DelayedQueueMessage&) { return base::Error{}; }, nullptr, torvan::pkg::logging::Logger{});
  for (auto _ : st) {
    st.PauseTiming();
    for (int i = 0; i < n; i++) {
      auto m = Msg("released");
      m.MessageID = "d" + std::to_string(i);
      m.Attributes.emplace();
      // Gives distinct due times out of order, so the release has real ordering to do. 7919 shares
      // no factor with 10,000, hence no remainder repeats: i = 0, 1, 2 yield 1000, 8919 and 6838.
      // A new argument for n should keep that property and keep i * 7919 within int.
      m.Attributes->DelayedTo = 1000 + (i * 7919) % n;
      d->HoldDecoded(nullptr, std::move(m), i + 1);
    }
    st.ResumeTiming();
    // The time passed lies far beyond the latest due time, 10,999 for n = 10,000, so every held
    // message is due and goes out in this pass.
    d->SendBatch({}, d->TakeDue(1'000'000'000));
  }
  e.a->ReleaseQueueClientToPool("bench-delay");
  st.SetItemsProcessed(st.iterations() * n);
}
BENCHMARK(BM_DelayRelease)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Heap held per message by the processor (100-byte bodies), at its full
// in-flight count.
void BM_DelayHeldMemory(benchmark::State& st) {
  const int n = client::kDelayMaxInflight;
  double perMsg = 0;
  for (auto _ : st) {
    auto d = std::make_shared<client::DelayedMessages>(nullptr, nullptr, nullptr, torvan::pkg::logging::Logger{});
    // Read after the processor exists, so its empty footprint stays out of the difference.
    size_t before = mallinfo2().uordblks;
    for (int i = 0; i < n; i++) {
      auto m = Msg("held");
      m.MessageID = std::string(22, 'i');
      m.Attributes.emplace();
      m.Attributes->DelayedTo = i;
      // The stored message keeps its encoding (about the body plus 60 bytes).
      auto raw = std::make_shared<torvan::broker::client::divo::Msg>();
      raw->Data = std::string(160, 'x');
      raw->Subject = "_QUEUE_DELAY_";
      d->HoldDecoded(std::move(raw), std::move(m), i + 1);
    }
    size_t after = mallinfo2().uordblks;
    // The difference covers the decoded message, its 160-byte encoded form and the processor's own
    // bookkeeping. Each iteration overwrites the value, so the counter shows the last one.
    perMsg = double(after - before) / n;
    // Uses the processor after the second reading, so it and its messages are still held when the
    // heap is measured.
    benchmark::DoNotOptimize(d->Held());
  }
  st.counters["bytes_per_msg"] = perMsg;
}
BENCHMARK(BM_DelayHeldMemory)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
