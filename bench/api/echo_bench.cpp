// The transport limit of the gRPC layer: one bidirectional stream echoing
// events as results through the callback-reactor binding on loopback, beside
// the same echo over the sync (thread-per-stream) binding, a unary Ping
// round trip through the full chain of the API server, and the gRPC part of
// a command round trip alone (a unary request pushed to a responder's
// stream, its unary response completing the request), p50/p99 in µs.
//
//   build-api/bench/api/bench_api --benchmark_min_time=2
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "base/chan.h"
#include "base/go.h"
#include "base/sync.h"
#include "base/timer.h"

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "connectors/grpc/server.h"
#include "connectors/testing.h"
#include "protobuf/grpc/client.h"
#include "protobuf/grpc/service.h"
#include "../engine/latencies.h"

namespace pg = torvan::protobuf::grpc;
namespace pb = torvan::protobuf;
using torvan::base::Error;

namespace {

// Each call handles one event: the callback writes its result and calls EchoLoop again, so there
// is at most one read outstanding and results leave in the order the events came. The end of the
// client's events finishes the stream with success, while another read error becomes its final
// status.
void EchoLoop(std::shared_ptr<pg::CallbackStream> s) {
  auto ev = std::make_shared<pb::Event>();
  // The read fills *ev, so the event has to outlive this function; the callback's captured copies
  // of ev and s keep both alive until it has run.
  s->Read(pg::Message::Borrow(ev.get()), [s, ev](Error err) {
    if (err) return s->Finish(err.Is(torvan::base::ErrEOF) ? Error() : err);
    pb::Result r;
    r.EventID = std::move(ev->EventID);
    r.Sent = true;
    // The result is moved into the message, so nothing here has to stay alive for the write and
    // the next read starts without waiting for it.
    s->Write(pg::Message::Own(std::move(r)));
    *ev = pb::Event();
    EchoLoop(s);
  });
}

// Requests waiting for their response, and the responder's stream.
struct Responders {
  // Guards stream and waiting, which are reached from the stream handler, from the unary calls and
  // from the benchmark itself.
  torvan::base::Mutex mu;
  // Null until a responder has subscribed; a later subscriber replaces the earlier one.
  std::shared_ptr<pg::CallbackStream> stream;
  // Keyed by RequestID. SendRequest adds an entry before it pushes the request and SendResponse
  // removes it, so ids in flight must differ: a duplicate would overwrite the channel of the
  // earlier call.
  std::map<std::string, torvan::base::Chan<pb::Response>> waiting;
};

// The callback side of the service. Events are echoed and a request subscription is kept open; the
// other streams finish at once with success because no benchmark here uses them.
class Streams final : public pg::TorvanStreams {
 public:
  // Must be set before the server starts, since SubscribeToRequests uses it without a check.
  Responders* responders = nullptr;
  void SendEventsStream(std::shared_ptr<pg::CallbackStream> s) override { EchoLoop(std::move(s)); }
  void SubscribeToEvents(pb::Subscribe, std::shared_ptr<pg::CallbackStream> s) override { s->Finish({}); }
  void SubscribeToRequests(pb::Subscribe, std::shared_ptr<pg::CallbackStream> s) override {
    // Storing the stream instead of finishing it is what keeps the subscription open; the
    // round-trip benchmark finishes it when it is done.
    std::lock_guard<torvan::base::Mutex> l(responders->mu);
    responders->stream = std::move(s);
  }
  void StreamQueueMessage(std::shared_ptr<pg::CallbackStream> s) override { s->Finish({}); }
  void QueuesDownstream(std::shared_ptr<pg::CallbackStream> s) override { s->Finish({}); }
  void QueuesUpstream(std::shared_ptr<pg::CallbackStream> s) override { s->Finish({}); }
};

// The sync binding's echo (one thread holds the stream); its unary methods
// run as tasks, as every unary method does.
class SyncEcho final : public pg::TorvanServer {
 public:
  Responders* responders = nullptr;
  Error No() { return pg::StatusError(pg::Code::kUnimplemented, "no"); }
  Error SendEventsStream(pg::Torvan_SendEventsStreamServer& s) override {
    // One result is sent for each event before the next is read. The loop ends with success at the
    // end of the client's events, or with the first receive or send error.
    for (;;) {
      auto ev = s.Recv();
      if (!ev) return ev.error().Is(torvan::base::ErrEOF) ? Error() : ev.error();
      pb::Result r;
      r.EventID = std::move(ev->EventID);
      r.Sent = true;
      if (auto err = s.Send(r)) return err;
    }
  }
  torvan::base::Result<pb::PingResult> Ping(pg::UnaryCall*, pb::Empty*) override { return pb::PingResult(); }
  torvan::base::Result<pb::AckAllQueueMessagesResponse> AckAllQueueMessages(pg::UnaryCall*, pb::AckAllQueueMessagesRequest*) override { return std::unexpected(No()); }
  Error QueuesDownstream(pg::Torvan_QueuesDownstreamServer&) override { return No(); }
  torvan::base::Result<pb::QueuesInfoResponse> QueuesInfo(pg::UnaryCall*, pb::QueuesInfoRequest*) override { return std::unexpected(No()); }
  Error QueuesUpstream(pg::Torvan_QueuesUpstreamServer&) override { return No(); }
  torvan::base::Result<pb::ReceiveQueueMessagesResponse> ReceiveQueueMessages(pg::UnaryCall*, pb::ReceiveQueueMessagesRequest*) override { return std::unexpected(No()); }
  torvan::base::Result<pb::Result> SendEvent(pg::UnaryCall*, pb::Event*) override { return std::unexpected(No()); }
  torvan::base::Result<pb::SendQueueMessageResult> SendQueueMessage(pg::UnaryCall*, pb::QueueMessage*) override { return std::unexpected(No()); }
  torvan::base::Result<pb::QueueMessagesBatchResponse> SendQueueMessagesBatch(pg::UnaryCall*, pb::QueueMessagesBatchRequest*) override { return std::unexpected(No()); }
  // The request goes to the responder's stream; the call waits for the
  // response with its id.
  torvan::base::Result<pb::Response> SendRequest(pg::UnaryCall*, pb::Request* req) override {
    // Room for one response lets SendResponse hand it over without blocking, even if it arrives
    // before this call has begun to wait.
    auto ch = torvan::base::MakeChan<pb::Response>(1);
    std::shared_ptr<pg::CallbackStream> s;
    {
      // The channel is registered before the request is written; otherwise a fast responder could
      // answer an id that is not in the map yet and be refused. The lock ends with this block,
      // because SendResponse needs it while this call waits.
      std::lock_guard<torvan::base::Mutex> l(responders->mu);
      s = responders->stream;
      responders->waiting[req->RequestID] = ch;
    }
    if (!s) return std::unexpected(No());
    s->Write(pg::Message::Own(*req));
    // The wait is bounded to five seconds. A timeout gives the caller the same error as a missing
    // responder.
    auto got = ch.RecvUntil(torvan::base::DeadlineIn(std::chrono::seconds(5)));
    if (!got.ok() || !got.value) return std::unexpected(No());
    return std::move(*got.value);
  }
  torvan::base::Result<pb::Empty> SendResponse(pg::UnaryCall*, pb::Response* res) override {
    torvan::base::Chan<pb::Response> ch;
    {
      std::lock_guard<torvan::base::Mutex> l(responders->mu);
      // Finding and erasing happen under one lock, so an id can be answered once; a second
      // response with that id gets an error.
      auto it = responders->waiting.find(res->RequestID);
      if (it == responders->waiting.end()) return std::unexpected(No());
      ch = std::move(it->second);
      responders->waiting.erase(it);
    }
    (void)ch.TrySend(*res);
    return pb::Empty();
  }
  Error StreamQueueMessage(pg::Torvan_StreamQueueMessageServer&) override { return No(); }
  Error SubscribeToEvents(pb::Subscribe*, pg::Torvan_SubscribeToEventsServer&) override { return No(); }
  Error SubscribeToRequests(pb::Subscribe*, pg::Torvan_SubscribeToRequestsServer&) override { return No(); }
};

// Server and client of one benchmark in one process. The service holds pointers to unary and
// streams, and those to responders, so the handlers are declared before svc and destroyed after
// it.
struct EchoServer {
  Responders responders;
  SyncEcho unary;
  Streams streams;
  std::unique_ptr<pg::TorvanService> svc;
  ::grpc::Server* server = nullptr;
  std::shared_ptr<pg::TorvanClient> client;
  explicit EchoServer(bool callback) {
    unary.responders = &responders;
    streams.responders = &responders;
    pg::ServiceOptions o;
    // This alone selects the binding: with streams set, the stream calls go to Streams, otherwise
    // to SyncEcho. Unary calls are served by SyncEcho in both cases.
    if (callback) o.streams = &streams;
    svc = pg::NewTorvanService(&unary, std::move(o));
    ::grpc::ServerBuilder b;
    int port = 0;
    // Port 0 lets the system pick a free port. gRPC stores the chosen one in port when the server
    // starts, so the client can only be created after BuildAndStart.
    b.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
        server = svc->BuildAndStart(b);
    client = pg::NewTorvanClient(
        ::grpc::CreateChannel("127.0.0.1:" + std::to_string(port), ::grpc::InsecureChannelCredentials()));
  }
  ~EchoServer() {
    // The deadline is the latest possible time, so calls are not cut short; a benchmark has to end
    // its streams before this runs.
    svc->Shutdown(std::chrono::system_clock::time_point::max());
  }
};

// 10,000 events of range(0) body bytes per iteration on one stream; a
// reader task takes the results while the sender sends.
void Echo(benchmark::State& state, bool callback) {
  EchoServer es(callback);
  pb::Event ev;
  ev.Channel = "bench";
  ev.Body = std::string(static_cast<size_t>(state.range(0)), 'x');
  int64_t n = 0;
  for (auto _ : state) {
    // Opening the stream is kept out of the measured time, so an iteration covers the 10,000
    // events and the end of the stream.
    state.PauseTiming();
    ::grpc::ClientContext ctx;
    auto st = es.client->SendEventsStream(&ctx);
    state.ResumeTiming();
    constexpr int kBatch = 10000;
    torvan::base::WaitGroup reader;
    reader.Add(1);
    // Results are read while events are still being sent. If they were left until afterwards, flow
    // control could fill up and stall both directions.
    torvan::base::Go([&] {
      for (int i = 0; i < kBatch; ++i)
        if (!(*st)->Recv()) break;
      reader.Done();
    });
    for (int i = 0; i < kBatch; ++i) {
      ev.EventID = std::to_string(i);
      (*st)->Send(ev);
    }
    (*st)->CloseSend();
    // The reader must be done before the last Recv, as a stream takes one reader at a time. That
    // Recv then picks up the end of the stream.
    reader.Wait();
    (*st)->Recv();
    n += kBatch;
  }
  state.SetItemsProcessed(n);
}

void BM_CallbackStreamEcho(benchmark::State& s) { Echo(s, true); }
void BM_SyncStreamEcho(benchmark::State& s) { Echo(s, false); }
BENCHMARK(BM_CallbackStreamEcho)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SyncStreamEcho)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

// The gRPC hops of a command round trip without the engine: the request
// (unary) is written to the responder's stream, the responder answers with a
// unary SendResponse on one thread of its own, and the request returns.
void BM_GrpcRequestRoundTrip(benchmark::State& state) {
  EchoServer es(true);
  ::grpc::ClientContext rctx;
  pb::Subscribe sub;
  sub.Channel = "bench";
  auto rs = es.client->SubscribeToRequests(&rctx, sub);
  if (!rs) return state.SkipWithError("subscribe failed");
  // The server may store the stream after the client's call has returned. This polls about 500
  // times, 1 ms apart, since a request sent earlier would find no responder and fail.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<torvan::base::Mutex> l(es.responders.mu);
      if (es.responders.stream) break;
    }
    torvan::base::SleepFor(std::chrono::milliseconds(1));
  }
  torvan::base::WaitGroup wg;
  wg.Add(1);
  torvan::base::Go([&, s = std::shared_ptr<pg::Torvan_SubscribeToRequestsClient>(std::move(*rs))] {
    torvan::base::Blocking([&] {
      for (;;) {
        auto r = s->Recv();
        if (!r) break;
        pb::Response res;
        res.RequestID = r->RequestID;
        res.Executed = true;
        ::grpc::ClientContext c;
        (void)es.client->SendResponse(&c, res);
      }
    });
    wg.Done();
  });
  torvan::bench::Latencies lat;
  int64_t id = 0;
  for (auto _ : state) {
    pb::Request req;
    // Ids count up from "0", so each response finds its own waiting call.
    req.RequestID = std::to_string(id++);
    req.Channel = "bench";
    req.Body = "do";
    ::grpc::ClientContext c;
    // The clock starts after the request is built, so a sample covers the call alone.
    int64_t t0 = torvan::bench::NowNs();
    auto r = es.client->SendRequest(&c, req);
    lat.Add(torvan::bench::NowNs() - t0);
    if (!r) state.SkipWithError("request failed");
  }
  lat.Report(state);
  // Cancelling makes the responder's Recv fail, which ends its loop. The server's half is finished
  // too, and the task is awaited because it refers to locals of this function.
  rctx.TryCancel();
  {
    std::lock_guard<torvan::base::Mutex> l(es.responders.mu);
    if (es.responders.stream) es.responders.stream->Finish({});
  }
  wg.Wait();
}
// A fixed count gives 5000 samples, so about 50 lie above the p99.
BENCHMARK(BM_GrpcRequestRoundTrip)->Iterations(5000)->UseRealTime();

// Unary Ping through recovery, logging, authentication (off) and readiness.
void BM_ApiServerPing(benchmark::State& state) {
  torvan::config::Config cfg;
  // The system picks the port; BoundPort tells the client which one it was.
  cfg.Connectors.Grpc.Port = "0";
  auto broker = std::make_shared<torvan::connectors::testing::FakeBroker>(true);
  auto s = torvan::connectors::grpc::NewServer(torvan::connectors::Services{nullptr, broker}, cfg);
  if (!s) {
    state.SkipWithError(s.error().Text().c_str());
    return;
  }
  auto client = pg::NewTorvanClient(::grpc::CreateChannel("127.0.0.1:" + std::to_string((*s)->BoundPort()),
                                                          ::grpc::InsecureChannelCredentials()));
  for (auto _ : state) {
    ::grpc::ClientContext ctx;
    auto r = client->Ping(&ctx, pb::Empty());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ApiServerPing)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
