// Transactional downstream and upstream streams through the pattern service,
// both brokers in process on a file store in a temporary directory.
//
// - the downstream cycle, a Get of 100 then AckAll, beside a plain pull of
//   100 (the baseline: the same pull without a transaction);
// - upstream batches of 100 with 1 and 8 requests in flight, beside the
//   batch send called directly one at a time (the baseline).
// Messages per second in the "msgs/s" counter.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/chan.h"
#include "base/go.h"
#include "services/array/array.h"
#include "services/array/testing/array.h"

namespace {

namespace base = torvan::base;
namespace arr = torvan::services::array;
namespace pb = torvan::protobuf;
using namespace std::chrono_literals;
using Kind = pb::QueuesDownstreamRequestType;

class Service {
 public:
  Service() {
    if (!brokers_.ok) {
      err = brokers_.err;
      return;
    }
    auto a = arr::testing::StartArray(base::Context(), brokers_);
    if (!a) {
      err = a.error().Text();
      return;
    }
    a_ = *a;
    // Batches take upstream clients under 200 rotating pool names, each
    // connected on its first take: take every name once so that no run pays
    // for the connections of another.
    for (uint64_t i = 0; i < arr::kPoolNames; i++) {
      pb::QueueMessagesBatchRequest warm;
      warm.BatchID = "warm";
      warm.Messages.emplace_back();
      warm.Messages.back().ClientID = "bench";
      warm.Messages.back().Channel = "warm";
      warm.Messages.back().Body = pb::Bytes(std::string("w"));
      a_->SendQueueMessagesBatch(base::Context(), warm);
    }
  }
  arr::Array* A() { return a_.get(); }
  std::string err;

 private:
  arr::testing::Brokers brokers_{{.store = arr::testing::Store::kFile, .host = "bench", .name = "queue-downstream-bench"}};
  arr::ArrayPtr a_;
};

Service& S() {
  static Service* s = new Service;  // lives for the process
  return *s;
}

constexpr int kBatch = 100;
constexpr int kCycles = 40;

pb::QueueMessagesBatchRequest Batch(const std::string& queue, const std::string& id) {
  pb::QueueMessagesBatchRequest req;
  req.BatchID = id;
  for (int i = 0; i < kBatch; i++) {
    pb::QueueMessage m;
    m.ClientID = "bench";
    m.Channel = queue;
    m.Body = pb::Bytes(std::string(100, 'x'));
    req.Messages.push_back(std::move(m));
  }
  return req;
}

bool Fill(const std::string& queue, int batches) {
  for (int i = 0; i < batches; i++) {
    auto b = Batch(queue, "fill");
    auto r = S().A()->SendQueueMessagesBatch(base::Context(), b);
    if (!r || r->HaveErrors) return false;
  }
  return true;
}

void BM_DownstreamGet100AckAll(benchmark::State& state) {
  if (!S().A()) return state.SkipWithError(S().err.c_str());
  const std::string queue = "down-bench";
  if (!Fill(queue, kCycles)) return state.SkipWithError("fill failed");
  auto reqs = std::make_shared<arr::DownstreamRequestQueue>(10);
  auto resps = std::make_shared<arr::DownstreamResponseQueue>(10);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto h = S().A()->NewQueuesDownstream(ctx, reqs, resps);
  if (!h) return state.SkipWithError(h.error().Text().c_str());
  int64_t n = 0;
  for (auto _ : state) {
    pb::QueuesDownstreamRequest get;
    get.RequestID = "g";
    get.ClientID = "bench";
    get.RequestTypeData = Kind::Get;
    get.Channel = queue;
    get.MaxItems = kBatch;
    get.WaitTimeout = 5000;
    reqs->Put(get);
    auto r = resps->Pop(base::Context(), base::DeadlineIn(10s));
    if (!r || r->IsError || r->Messages.size() != kBatch) {
      state.SkipWithError("short get");
      break;
    }
    pb::QueuesDownstreamRequest ack;
    ack.ClientID = "bench";
    ack.RequestTypeData = Kind::AckAll;
    ack.RefTransactionId = r->TransactionId;
    reqs->Put(ack);
    n += kBatch;
  }
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
  cancel();
  (*h)->Dispose();
}
BENCHMARK(BM_DownstreamGet100AckAll)->Iterations(kCycles)->UseRealTime()->Unit(benchmark::kMillisecond);

// Baseline: the same 100 taken by a plain pull.
void BM_Pull100(benchmark::State& state) {
  if (!S().A()) return state.SkipWithError(S().err.c_str());
  const std::string queue = "pull-bench";
  if (!Fill(queue, kCycles)) return state.SkipWithError("fill failed");
  int64_t n = 0;
  for (auto _ : state) {
    pb::ReceiveQueueMessagesRequest req;
    req.ClientID = "bench";
    req.Channel = queue;
    req.MaxNumberOfMessages = kBatch;
    req.WaitTimeSeconds = 5;
    auto r = S().A()->ReceiveQueueMessages(base::Context(), req);
    if (!r || r->Messages.size() != kBatch) {
      state.SkipWithError("short pull");
      break;
    }
    n += kBatch;
  }
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Pull100)->Iterations(kCycles)->UseRealTime()->Unit(benchmark::kMillisecond);

// Upstream with `range(0)` requests kept in flight; one iteration is one
// answered batch of 100.
void BM_UpstreamBatch100(benchmark::State& state) {
  if (!S().A()) return state.SkipWithError(S().err.c_str());
  const int inFlight = static_cast<int>(state.range(0));
  const std::string queue = "up-bench-" + std::to_string(inFlight);
  auto reqs = std::make_shared<arr::UpstreamRequestQueue>(10);
  auto resps = std::make_shared<arr::UpstreamResponseQueue>(10);
  auto done = std::make_shared<torvan::pkg::client::SubQueue<bool>>(1);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  if (auto e = S().A()->QueuesUpstream(ctx, reqs, resps, done)) return state.SkipWithError(e.Text().c_str());
  auto send = [&](int i) {
    pb::QueuesUpstreamRequest r;
    r.RequestID = std::to_string(i);
    r.Messages = Batch(queue, r.RequestID).Messages;
    reqs->Put(std::move(r));
  };
  int sent = 0;
  for (; sent < inFlight; sent++) send(sent);
  int64_t n = 0;
  for (auto _ : state) {
    auto r = resps->Pop(base::Context(), base::DeadlineIn(30s));
    if (!r || r->IsError || r->Results.size() != kBatch) {
      state.SkipWithError("batch failed");
      break;
    }
    n += kBatch;
    send(sent++);
  }
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
  // Drain what is still in flight before the stream goes.
  for (int i = 0; i < inFlight; i++) resps->Pop(base::Context(), base::DeadlineIn(30s));
  done->Put(true);
  cancel();
}
BENCHMARK(BM_UpstreamBatch100)->Arg(1)->Arg(8)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);

// Baseline: the batch send called directly, one at a time.
void BM_BatchSend100(benchmark::State& state) {
  if (!S().A()) return state.SkipWithError(S().err.c_str());
  int64_t n = 0;
  for (auto _ : state) {
    auto b = Batch("batch-bench", "b");
    auto r = S().A()->SendQueueMessagesBatch(base::Context(), b);
    if (!r || r->HaveErrors) {
      state.SkipWithError("batch failed");
      break;
    }
    n += kBatch;
  }
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BatchSend100)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
