// The single-message stream over the pipe, both brokers in process on a file
// store in a temporary directory: one stream per message (receive, delivery,
// ack, done) beside a pull of one message (the baseline), messages per
// second.
#include <benchmark/benchmark.h>
#include <stdlib.h>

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

// Compares two ways to take one message from a queue: a stream opened for that message and closed
// by its acknowledgement, and a plain pull. Both runs first store a fixed number of messages, then
// take one per iteration for the same number of iterations, so the queue is full at the start and
// used up at the end. In the stream run a background task serves the stream while the loop talks
// to it through a request, a response and a done queue.
torvan::bench::QueueBrokers& B() {
  static auto* b = new torvan::bench::QueueBrokers("queue-stream-bench");  // lives for the process
  return *b;
}

// Serves as both the fill and the fixed iteration count. The two must stay equal: with more
// iterations than messages, the last ones would wait on an empty queue and fail.
constexpr int kMessages = 500;

// Stores `n` messages of 100 bytes in `queue`.
bool Fill(client::QueueClient& c, const std::string& queue, int n) {
  pb::QueueMessagesBatchRequest req;
  req.BatchID = "fill";
  for (int i = 0; i < n; i++) {
    pb::QueueMessage m;
    m.ClientID = "bench";
    m.Channel = queue;
    m.Body = pb::Bytes(std::string(100, 'x'));
    req.Messages.push_back(std::move(m));
  }
  auto r = c.SendQueueMessagesBatch(base::Context(), req);
  // False if the call fails or the batch reports errors, so a run never starts on a queue known to
  // be short.
  return r && !r->HaveErrors;
}

void BM_StreamReceiveAck(benchmark::State& state) {
  auto c = B().Client("stream-bench");
  const std::string queue = "stream-bench-" + std::to_string(state.range(0));
  if (!Fill(*c, queue, kMessages)) {
    state.SkipWithError("fill failed");
    return;
  }
  int64_t n = 0;
  for (auto _ : state) {
    // New queues per iteration, because a stream handles one message and then ends.
    auto requests = std::make_shared<client::SubQueue<pb::StreamQueueMessagesRequest>>(1);
    auto responses = std::make_shared<client::SubQueue<pb::StreamQueueMessagesResponse>>(1);
    auto done = std::make_shared<client::SubQueue<bool>>(1);
    // Runs beside the loop, which has yet to put the request. The queues are captured by value, so
    // they stay alive for the task even if the loop breaks off early.
    base::Go([c, requests, responses, done] { c->StreamQueueMessage(base::Context(), requests, responses, done); });
    pb::StreamQueueMessagesRequest rx;
    rx.ClientID = "bench";
    rx.StreamRequestTypeData = pb::StreamRequestType::ReceiveMessage;
    rx.Channel = queue;
    rx.WaitTimeSeconds = 5;
    requests->Put(rx);
    // The ten-second deadline is longer than the five seconds requested above, which leaves room
    // for the stream's own answer when no message comes.
    auto d = responses->Pop(base::Context(), base::DeadlineIn(10s));
    if (!d || !d->Message) {
      state.SkipWithError("no delivery");
      break;
    }
    pb::StreamQueueMessagesRequest ack;
    ack.ClientID = "bench";
    ack.StreamRequestTypeData = pb::StreamRequestType::AckMessage;
    // Ties the acknowledgement to the delivered message by its sequence.
    ack.RefSequence = d->Message->Attributes->Sequence;
    requests->Put(ack);
    auto a = responses->Pop(base::Context(), base::DeadlineIn(10s));
    // Evaluated in order: the done queue is read only after a good answer to the acknowledgement.
    // Waiting for it puts the end of the stream inside the measured time and keeps streams from
    // overlapping.
    if (!a || a->IsError || !done->Pop(base::Context(), base::DeadlineIn(10s))) {
      state.SkipWithError("no ack");
      break;
    }
    n++;
  }
  // The library divides n by the elapsed time: 500 messages in 0.25 s show as 2,000. Only
  // completed cycles are in n.
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
  c->Disconnect();
}
BENCHMARK(BM_StreamReceiveAck)->Arg(1)->Iterations(kMessages)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Baseline: the same one message taken by a pull.
void BM_PullOne(benchmark::State& state) {
  auto c = B().Client("pull-bench");
  const std::string queue = "pull-bench-" + std::to_string(state.range(0));
  if (!Fill(*c, queue, kMessages)) {
    state.SkipWithError("fill failed");
    return;
  }
  int64_t n = 0;
  for (auto _ : state) {
    pb::ReceiveQueueMessagesRequest req;
    req.ClientID = "bench";
    req.Channel = queue;
    req.MaxNumberOfMessages = 1;
    req.WaitTimeSeconds = 5;
    auto r = c->ReceiveQueueMessages(base::Context(), req);
    if (!r || r->Messages.size() != 1) {
      state.SkipWithError("no message");
      break;
    }
    n++;
  }
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
  c->Disconnect();
}
BENCHMARK(BM_PullOne)->Arg(1)->Iterations(kMessages)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
