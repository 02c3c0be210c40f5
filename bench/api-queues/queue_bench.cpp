// Persistent queue messages through the pattern service on both brokers in
// process (file store), over gRPC beside the same operation called in
// process (the baseline, arg via_grpc=0): single sends from 1 and 8 callers,
// batches of 100, pulls of batches of 100, and the single-message stream
// (receive, then ack; one stream per message, from 1, 2 and 8 callers on one
// queue; over gRPC a call ends 10 ms after its queue side is done). Rates are
// messages per second (items_per_second).
//
//   build/bench/api-queues/bench_api_queues --benchmark_min_time=2
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "base/chan.h"
#include "base/context.h"
#include "base/go.h"
#include "base/timer.h"
#include "config/config.h"
#include "connectors/array_service.h"
#include "connectors/grpc/server.h"
#include "connectors/testing.h"
#include "protobuf/grpc/client.h"
#include "services/array/testing/array.h"

namespace {

namespace base = torvan::base;
namespace arr = torvan::services::array;
namespace conn = torvan::connectors;
namespace client = torvan::pkg::client;
namespace pb = torvan::protobuf;
namespace pg = torvan::protobuf::grpc;
using namespace std::chrono_literals;

struct Env {
  arr::testing::Brokers brokers{{.store = arr::testing::Store::kFile, .name = "api-queues-bench"}};
  arr::ArrayPtr a;
  std::shared_ptr<conn::PatternService> svc;
  std::unique_ptr<conn::grpc::Server> server;
  std::shared_ptr<pg::TorvanClient> grpc;
  std::string err;
  Env() {
    if (!brokers.ok) {
      err = brokers.err;
      return;
    }
    auto r = arr::testing::StartArray(base::Context::Background(), brokers);
    if (!r) {
      err = r.error().Text();
      return;
    }
    a = *r;
    svc = std::make_shared<conn::ArrayService>(a);
    auto cfg = *brokers.cfg;
    cfg.Connectors.Grpc.Port = "0";
    conn::Services s{brokers.cfg, std::make_shared<conn::testing::FakeBroker>(true), nullptr, nullptr, svc};
    auto g = conn::grpc::NewServer(s, cfg);
    if (!g) {
      err = g.error().Text();
      return;
    }
    server = std::move(*g);
    grpc = pg::NewTorvanClient(::grpc::CreateChannel("127.0.0.1:" + std::to_string(server->BoundPort()),
                                                     ::grpc::InsecureChannelCredentials()));
  }
};

Env& E() {
  static Env* e = new Env();  // lives for the process
  return *e;
}

// Runs f in a task and waits for its result: the in-process calls run where
// the API servers run theirs, not on the benchmark's own thread.
template <class F>
auto InTask(F f) -> decltype(f()) {
  using R = decltype(f());
  auto ch = base::MakeChan<R>(1);
  base::Go([&f, ch]() mutable { ch.Send(f()); });
  return std::move(*ch.Recv());
}

bool Ready(benchmark::State& st) {
  if (E().grpc) return true;
  st.SkipWithError(("no environment: " + E().err).c_str());
  return false;
}

std::string Queue(const char* prefix) {
  static std::atomic<int> n{0};
  return std::string(prefix) + "." + std::to_string(n++);
}

pb::QueueMessage Msg(const std::string& queue) {
  pb::QueueMessage m;
  m.ClientID = "bench";
  m.Channel = queue;
  m.Body = std::string(256, 'x');
  return m;
}

pb::QueueMessagesBatchRequest Batch(const std::string& queue, int n) {
  pb::QueueMessagesBatchRequest b;
  b.BatchID = "b";
  for (int i = 0; i < n; i++) b.Messages.push_back(Msg(queue));
  return b;
}

void BM_Send(benchmark::State& st) {
  if (!Ready(st)) return;
  auto& e = E();
  const bool viaGrpc = st.range(0) == 1;
  const std::string q = Queue("send");
  for (auto _ : st) {
    auto m = Msg(q);
    base::Result<pb::SendQueueMessageResult> r = base::Unexpected(base::Error::New("unset"));
    if (viaGrpc) {
      ::grpc::ClientContext c;
      r = e.grpc->SendQueueMessage(&c, m);
    } else {
      r = InTask([&] { return e.svc->SendQueueMessage(base::Context::Background(), m); });
    }
    if (!r || r->IsError) {
      st.SkipWithError("send failed");
      break;
    }
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_Send)->ArgName("via_grpc")->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();

void BM_SendBatch(benchmark::State& st) {
  if (!Ready(st)) return;
  auto& e = E();
  const bool viaGrpc = st.range(0) == 1;
  const int n = static_cast<int>(st.range(1));
  const std::string q = Queue("batch");
  for (auto _ : st) {
    auto b = Batch(q, n);
    base::Result<pb::QueueMessagesBatchResponse> r = base::Unexpected(base::Error::New("unset"));
    if (viaGrpc) {
      ::grpc::ClientContext c;
      r = e.grpc->SendQueueMessagesBatch(&c, b);
    } else {
      r = InTask([&] { return e.svc->SendQueueMessagesBatch(base::Context::Background(), b); });
    }
    if (!r || r->HaveErrors) {
      st.SkipWithError("batch failed");
      break;
    }
  }
  st.SetItemsProcessed(st.iterations() * n);
}
BENCHMARK(BM_SendBatch)->ArgNames({"via_grpc", "n"})->Args({0, 100})->Args({1, 100})->UseRealTime();

// One pull of n from a queue holding n (filled in process, outside the timing).
void BM_Pull(benchmark::State& st) {
  if (!Ready(st)) return;
  auto& e = E();
  const bool viaGrpc = st.range(0) == 1;
  const int n = static_cast<int>(st.range(1));
  const std::string q = Queue("pull");
  for (auto _ : st) {
    st.PauseTiming();
    auto fill = InTask([&] { return e.svc->SendQueueMessagesBatch(base::Context::Background(), Batch(q, n)); });
    if (!fill || fill->HaveErrors) {
      st.SkipWithError("fill failed");
      break;
    }
    pb::ReceiveQueueMessagesRequest pull;
    pull.ClientID = "bench";
    pull.Channel = q;
    pull.MaxNumberOfMessages = n;
    pull.WaitTimeSeconds = 10;
    st.ResumeTiming();
    base::Result<pb::ReceiveQueueMessagesResponse> r = base::Unexpected(base::Error::New("unset"));
    if (viaGrpc) {
      ::grpc::ClientContext c;
      r = e.grpc->ReceiveQueueMessages(&c, pull);
    } else {
      r = InTask([&] { return e.svc->ReceiveQueueMessages(base::Context::Background(), pull); });
    }
    if (!r || r->MessagesReceived != n) {
      st.SkipWithError("short pull");
      break;
    }
  }
  st.SetItemsProcessed(st.iterations() * n);
}
BENCHMARK(BM_Pull)->ArgNames({"via_grpc", "n"})->Args({0, 100})->Args({1, 100})->UseRealTime();

pb::StreamQueueMessagesRequest StreamReq(pb::StreamRequestType t, const std::string& q) {
  pb::StreamQueueMessagesRequest r;
  r.ClientID = "bench";
  r.Channel = q;
  r.StreamRequestTypeData = t;
  r.VisibilitySeconds = 30;
  r.WaitTimeSeconds = 10;
  return r;
}

// What went wrong at one step of a stream.
std::string StreamFailure(const char* step, const base::Result<pb::StreamQueueMessagesResponse>& r) {
  if (!r) return std::string(step) + ": " + r.error().Text();
  return std::string(step) + ": " + (r->IsError ? r->Error : "no message");
}

// One message per stream: open, receive, ack, the stream ends by itself.
// Empty when it went so, else what went wrong.
std::string StreamOne(Env& e, const std::string& q, bool viaGrpc) {
  auto rx = StreamReq(pb::StreamRequestType::ReceiveMessage, q);
  auto ack = StreamReq(pb::StreamRequestType::AckMessage, q);
  if (viaGrpc) {
    ::grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + 30s);
    auto s = e.grpc->StreamQueueMessage(&c);
    if (!s || (*s)->Send(rx)) return "open failed";
    auto d = (*s)->Recv();
    if (!d || !d->Message || !d->Message->Attributes) return StreamFailure("receive", d);
    ack.RefSequence = d->Message->Attributes->Sequence;
    if ((*s)->Send(ack)) return "ack not sent";
    auto a = (*s)->Recv();
    if (!a || a->IsError) return StreamFailure("ack", a);
    auto end = (*s)->Recv();  // the server ends the call once settled
    return !end && end.error().Is(base::ErrEOF) ? "" : "no end";
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto reqs = std::make_shared<client::SubQueue<pb::StreamQueueMessagesRequest>>(1);
  auto resps = std::make_shared<client::SubQueue<pb::StreamQueueMessagesResponse>>(1);
  auto done = std::make_shared<client::SubQueue<bool>>(1);
  auto key = e.svc->StreamQueueMessage(ctx, reqs, resps, done);
  if (!key) return key.error().Text();
  std::string out;
  reqs->Put(rx);
  auto d = resps->Pop(ctx, base::DeadlineIn(30s));
  if (d && d->Message && d->Message->Attributes) {
    ack.RefSequence = d->Message->Attributes->Sequence;
    reqs->Put(ack);
    auto a = resps->Pop(ctx, base::DeadlineIn(30s));
    if (!a || a->IsError)
      out = a ? "ack: " + a->Error : "ack: no answer";
    else if (!done->Pop(ctx, base::DeadlineIn(30s)))
      out = "no done";
  } else {
    out = d ? "receive: " + (d->IsError ? d->Error : std::string("no message")) : "receive: no answer";
  }
  e.svc->ReleaseQueueDownstreamClientFromPool(*key);
  cancel();
  return out;
}

// Each of `threads` callers streams its share of one queue's messages, one
// stream per message; a stream's call ends only after its drain window.
void BM_StreamReceiveAck(benchmark::State& st) {
  if (!Ready(st)) return;
  auto& e = E();
  const bool viaGrpc = st.range(0) == 1;
  const std::string q = "stream." + std::to_string(st.range(0)) + "." + std::to_string(st.threads());
  if (st.thread_index() == 0) {
    for (int64_t left = st.max_iterations * st.threads(); left > 0; left -= 100) {
      auto b = Batch(q, static_cast<int>(std::min<int64_t>(left, 100)));
      auto r = InTask([&] { return e.svc->SendQueueMessagesBatch(base::Context::Background(), b); });
      if (!r || r->HaveErrors) {
        st.SkipWithError("fill failed");  // the loop below still meets the other callers
        break;
      }
    }
  }
  for (auto _ : st) {
    auto err = viaGrpc ? StreamOne(e, q, true) : InTask([&] { return StreamOne(e, q, false); });
    if (!err.empty()) {
      st.SkipWithError(err.c_str());
      break;
    }
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_StreamReceiveAck)
    ->ArgName("via_grpc")
    ->Arg(0)
    ->Arg(1)
    ->Threads(1)
    ->Threads(2)
    ->Threads(8)
    ->Iterations(300)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
