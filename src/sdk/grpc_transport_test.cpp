/*
 * Runs the SDK's builders and transport against a real gRPC server on the loopback interface and
 * checks what arrives at both ends. WireServer plays the service: several handlers store the wire
 * records they get and pick the outcome from fields such as the channel name, so a test steers the
 * server by what it sends. The fixture starts the server, connects a transport to it and gives the
 * test a context limited to twenty seconds. Handlers run on the server's threads, so the test
 * bodies take the server's mutex before they read the recorded vectors.
 */
#include "base/sync.h"
#include "sdk/grpc_transport.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include <gtest/gtest.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>

#include "base/go.h"
#include "base/timer.h"
#include "protobuf/grpc/service.h"
#include "sdk/queue.h"

namespace torvan::sdk {
namespace {

namespace rpc = ::torvan::protobuf::grpc;

// Records the wire records it gets and answers from them.
class WireServer final : public rpc::TorvanServer {
 public:
  // Guards the vectors and last_auth, which handlers write from gRPC threads while a test body may
  // read them.
  base::Mutex mu;
  std::vector<pb::Event> events;
  std::vector<pb::Request> requests;
  std::vector<pb::Response> responses;
  std::vector<pb::StreamQueueMessagesRequest> stream_reqs;
  std::string last_auth;

  // Takes mu itself, so handlers call it before their own lock and not under it.
  void Note(rpc::UnaryCall* call) {
    const auto& md = call->server->client_metadata();
    auto it = md.find("authorization");
    std::lock_guard<base::Mutex> l(mu);
    // Metadata values are not null-terminated, so the copy goes by length. A call without the
    // header resets the text to empty, so last_auth speaks for the latest noted call alone.
    last_auth = it == md.end() ? "" : std::string(it->second.data(), it->second.size());
  }

  Result<pb::Result> SendEvent(rpc::UnaryCall* ctx, pb::Event* e) override {
    Note(ctx);
    std::lock_guard<base::Mutex> l(mu);
    events.push_back(*e);
    pb::Result r;
    r.EventID = "id-" + e->Channel;
    // A refusal travels inside a successful call: the status is fine and the record carries the
    // error, which the builder has to turn into the result of Send.
    r.Sent = e->Channel != "refuse";
    if (!r.Sent) r.Error = "Error 500: refused";
    return r;
  }
  Result<pb::Response> SendRequest(rpc::UnaryCall* ctx, pb::Request* req) override {
    Note(ctx);
    std::lock_guard<base::Mutex> l(mu);
    requests.push_back(*req);
    // Here the call itself fails, unlike the "refuse" channel. The request is stored before this,
    // so the failed one still counts among the recorded requests.
    if (req->Channel == "timeout") return base::Unexpected(rpc::StatusError(rpc::Code::kInternal, "Error 203: timeout"));
    pb::Response r;
    r.RequestID = req->RequestID;
    r.ClientID = "responder";
    r.Executed = true;
    r.Timestamp = 1'000'000'000;
    r.Body = "answer";
    r.CacheHit = true;
    return r;
  }
  Result<pb::Empty> SendResponse(rpc::UnaryCall*, pb::Response* r) override {
    std::lock_guard<base::Mutex> l(mu);
    responses.push_back(*r);
    return pb::Empty{};
  }
  // Sends two events and returns, which ends the subscription from the server's side. The sequence
  // adds the requested start value to the counter: a start of 10 gives 11 and 12.
  Error SubscribeToEvents(pb::Subscribe* sub, rpc::Torvan_SubscribeToEventsServer& s) override {
    for (uint64_t i = 1; i <= 2; ++i) {
      pb::EventReceive ev;
      ev.EventID = sub->ClientID + "-" + std::to_string(i);
      ev.Channel = sub->Channel;
      ev.Sequence = i + static_cast<uint64_t>(sub->EventsStoreTypeValue);
      if (auto err = s.Send(ev)) return err;
    }
    return {};
  }
  // Answers each request in turn until the client half-closes, which Recv reports as EOF and which
  // counts as a normal end.
  Error StreamQueueMessage(rpc::Torvan_StreamQueueMessageServer& s) override {
    for (;;) {
      auto req = s.Recv();
      if (!req) return req.error().Is(base::ErrEOF) ? Error() : req.error();
      {
        std::lock_guard<base::Mutex> l(mu);
        stream_reqs.push_back(*req);
      }
      pb::StreamQueueMessagesResponse r;
      r.RequestID = req->RequestID;
      r.StreamRequestTypeData = req->StreamRequestTypeData;
      if (req->StreamRequestTypeData == pb::StreamRequestType::ReceiveMessage) {
        r.Message.emplace();
        r.Message->MessageID = "qm";
        r.Message->Attributes.emplace();
        // The client has to send this number back as RefSequence when it acknowledges the message.
        r.Message->Attributes->Sequence = 12;
      }
      if (auto err = s.Send(r)) return err;
      // The check follows Send, so the acknowledgement is answered before the stream ends.
      if (req->StreamRequestTypeData == pb::StreamRequestType::AckMessage) return {};
    }
  }
  Result<pb::SendQueueMessageResult> SendQueueMessage(rpc::UnaryCall*, pb::QueueMessage* m) override {
    pb::SendQueueMessageResult r;
    r.MessageID = m->MessageID;
    r.SentAt = 5;
    // -1 tells a message without a policy apart from one whose delay is zero.
    r.DelayedTo = m->Policy ? m->Policy->DelaySeconds : -1;
    return r;
  }
  Result<pb::PingResult> Ping(rpc::UnaryCall*, pb::Empty*) override {
    pb::PingResult r;
    r.Host = "h";
    r.ServerUpTimeSeconds = 3;
    return r;
  }

  // Shared answer of the handlers that these tests don't exercise.
  Error No() { return rpc::StatusError(rpc::Code::kUnimplemented, "not here"); }
  Result<pb::AckAllQueueMessagesResponse> AckAllQueueMessages(rpc::UnaryCall*, pb::AckAllQueueMessagesRequest*) override { return base::Unexpected(No()); }
  Error QueuesDownstream(rpc::Torvan_QueuesDownstreamServer&) override { return No(); }
  Result<pb::QueuesInfoResponse> QueuesInfo(rpc::UnaryCall*, pb::QueuesInfoRequest*) override { return base::Unexpected(No()); }
  Error QueuesUpstream(rpc::Torvan_QueuesUpstreamServer&) override { return No(); }
  Result<pb::ReceiveQueueMessagesResponse> ReceiveQueueMessages(rpc::UnaryCall*, pb::ReceiveQueueMessagesRequest*) override { return base::Unexpected(No()); }
  Error SendEventsStream(rpc::Torvan_SendEventsStreamServer& s) override {
    for (;;) {
      auto ev = s.Recv();
      if (!ev) return ev.error().Is(base::ErrEOF) ? Error() : ev.error();
      pb::Result r;
      r.EventID = ev->EventID;
      // Requires Store as well as the channel, so a client that left the flag unset would see
      // every event come back as not sent.
      r.Sent = ev->Store && ev->Channel != "refuse";
      if (!r.Sent) r.Error = "not stored";
      if (auto err = s.Send(r)) return err;
    }
  }
  Result<pb::QueueMessagesBatchResponse> SendQueueMessagesBatch(rpc::UnaryCall*, pb::QueueMessagesBatchRequest*) override { return base::Unexpected(No()); }
  // Atomic because the test polls it without taking mu.
  std::atomic<bool> requests_sub_cancelled{false};
  // Holds the subscription open until the client goes away.
  Error SubscribeToRequests(pb::Subscribe* sub, rpc::Torvan_SubscribeToRequestsServer& s) override {
    pb::Request r;
    r.RequestID = "r1";
    r.Channel = sub->Channel;
    r.ReplyChannel = "inbox-1";
    if (auto err = s.Send(r)) return err;
    // The time limit lets the handler return even if the cancellation never reaches it.
    auto deadline = base::DeadlineIn(std::chrono::seconds(20));
    while (!s.Context()->IsCancelled() && base::Clock::now() < deadline)
      base::SleepFor(std::chrono::milliseconds(5));
    // Reads the state again because the loop can also end on the deadline; the flag is true only
    // for a real cancellation.
    requests_sub_cancelled = s.Context()->IsCancelled();
    return {};
  }
};

class GRPCTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_ = rpc::NewTorvanService(&impl_);
    ::grpc::ServerBuilder b;
    int port = 0;
    // Port 0 lets the system choose a free port. gRPC writes the chosen number into port during
    // the start, so it may be read only after BuildAndStart.
    b.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
        server_ = svc_->BuildAndStart(b);
    ASSERT_TRUE(server_);
    auto t = NewGRPCTransport(
        Options().SetHost("127.0.0.1").SetPort(port).SetClientId("sdk-client").SetAuthToken("tok"));
    ASSERT_TRUE(t) << t.error().Text();
    t_ = *t;
    std::tie(ctx_, cancel_) = base::WithTimeout(Context(), std::chrono::seconds(20));
  }
  void TearDown() override {
    // Cancelling first ends client calls that still run on ctx_, so the shutdown doesn't have to
    // wait for them.
    cancel_();
    svc_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  }

  // Declared before svc_, which was given its address, so it is destroyed after svc_.
  WireServer impl_;
  std::unique_ptr<rpc::TorvanService> svc_;
  ::grpc::Server* server_ = nullptr;
  std::shared_ptr<Transport> t_;
  Context ctx_;
  base::CancelFunc cancel_;
};

TEST_F(GRPCTransportTest, BuildersBecomeWireRecords) {
  // An Error tests true when it holds a failure, so ASSERT_FALSE expects the send to succeed.
  ASSERT_FALSE(Event(t_).SetChannel("ev").SetBody("b").AddTag("k", "v").Send(ctx_));
  EXPECT_EQ(Event(t_).SetChannel("refuse").Send(ctx_).Text(), "Error 500: refused");
  auto es = EventStore(t_).SetChannel("store").SetClientId("own").Send(ctx_);
  ASSERT_TRUE(es);
  EXPECT_EQ(es->Id, "id-store");
  EXPECT_TRUE(es->Sent);

  // Durations cross the wire in milliseconds: the 2 s timeout is checked below as 2000 and the 3 s
  // cache lifetime as 3000.
  auto cr = Command(t_).SetId("c1").SetChannel("cmd").SetTimeout(std::chrono::seconds(2)).Send(ctx_);
  ASSERT_TRUE(cr) << cr.error().Text();
  EXPECT_EQ(cr->CommandId, "c1");
  EXPECT_EQ(cr->ResponseClientId, "responder");
  EXPECT_TRUE(cr->Executed);
  auto qr = Query(t_).SetChannel("qry").SetCacheKey("ck").SetCacheTTL(std::chrono::seconds(3)).Send(ctx_);
  ASSERT_TRUE(qr);
  EXPECT_EQ(qr->Body, "answer");
  EXPECT_TRUE(qr->CacheHit);
  auto failed = Command(t_).SetChannel("timeout").Send(ctx_);
  ASSERT_FALSE(failed);
  // The message arrives without any status prefix, and the code is still readable through CodeOf.
  EXPECT_EQ(failed.error().Text(), "Error 203: timeout");
  EXPECT_EQ(rpc::CodeOf(failed.error()), rpc::Code::kInternal);

  // The error set here is the content of the response, not a failure of Send; on the wire it also
  // leaves Executed false.
  ASSERT_FALSE(Response(t_).SetRequestId("c1").SetResponseTo("inbox").SetError(Error::New("boom")).Send(ctx_));

  // Each Send above returned before the next began, so the indexes below follow the order of the
  // calls.
  std::lock_guard<base::Mutex> l(impl_.mu);
  ASSERT_EQ(impl_.events.size(), 3u);
  EXPECT_FALSE(impl_.events[0].Store);
  EXPECT_EQ(impl_.events[0].ClientID, "sdk-client");  // filled from the options
  EXPECT_EQ(impl_.events[0].Tags.at("k"), "v");
  EXPECT_TRUE(impl_.events[2].Store);
  EXPECT_EQ(impl_.events[2].ClientID, "own");
  ASSERT_EQ(impl_.requests.size(), 3u);
  EXPECT_EQ(impl_.requests[0].RequestTypeData, pb::Request_RequestType::Command);
  EXPECT_EQ(impl_.requests[0].Timeout, 2000);
  EXPECT_EQ(impl_.requests[1].RequestTypeData, pb::Request_RequestType::Query);
  EXPECT_EQ(impl_.requests[1].CacheKey, "ck");
  EXPECT_EQ(impl_.requests[1].CacheTTL, 3000);
  ASSERT_EQ(impl_.responses.size(), 1u);
  EXPECT_EQ(impl_.responses[0].ReplyChannel, "inbox");
  EXPECT_FALSE(impl_.responses[0].Executed);
  EXPECT_EQ(impl_.responses[0].Error, "boom");
  EXPECT_EQ(impl_.last_auth, "tok");
}

TEST_F(GRPCTransportTest, SubscriptionDeliversUntilTheServerEnds) {
  auto errs = base::MakeChan<Error>(4);
  // A null start option is refused through the returned result, and the final check on errs shows
  // that it isn't reported there as well.
  EXPECT_EQ(t_->SubscribeToEventsStore(ctx_, {"ch", "", "", nullptr}, errs).error().Text(),
            "events store subscription must have a subscription type");
  auto ch = t_->SubscribeToEventsStore(ctx_, {"ch", "", "", StartFromSequence(10)}, errs);
  ASSERT_TRUE(ch) << ch.error().Text();
  std::vector<EventStoreReceive> got;
  for (;;) {
    auto r = ch->Recv(ctx_);
    // A closed channel ends the loop, which happens once the server has returned from its handler.
    if (!r.ok() || !r.value) break;
    got.push_back(*r.value);
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Id, "sdk-client-1");  // client identifier completed from the options
  EXPECT_EQ(got[0].Sequence, 11u);
  EXPECT_EQ(got[1].Sequence, 12u);
  EXPECT_EQ(errs.Len(), 0u);
}

TEST_F(GRPCTransportTest, QueueMessageAndStreamOverGRPC) {
  // The server copies the delay into DelayedTo, so the 4 read back shows that the policy crossed
  // the wire.
  auto res = QueueMessage(t_).SetId("m1").SetChannel("q").SetPolicyDelaySeconds(4).Send(ctx_);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->MessageID, "m1");
  EXPECT_EQ(res->DelayedTo, 4);

  auto info = t_->Ping(ctx_);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->ServerUpTimeSeconds, 3);

  StreamQueueMessage s(t_);
  s.SetChannel("q").SetClientId("c");
  auto m = s.Next(ctx_, 10, 2);
  ASSERT_TRUE(m) << m.error().Text();
  // The result has two levels: an error on the outside, and an empty optional inside when the
  // stream ended without an answer.
  ASSERT_TRUE(m->has_value());
  EXPECT_EQ((*m)->MessageID, "qm");
  // Ack waits for its answer, so both requests are recorded by the time the vector is read.
  ASSERT_FALSE((*m)->Ack());
  std::lock_guard<base::Mutex> l(impl_.mu);
  ASSERT_EQ(impl_.stream_reqs.size(), 2u);
  EXPECT_EQ(impl_.stream_reqs[1].StreamRequestTypeData, pb::StreamRequestType::AckMessage);
  EXPECT_EQ(impl_.stream_reqs[1].RefSequence, 12u);
}

TEST_F(GRPCTransportTest, EventsStoreStreamReportsEveryResult) {
  auto events = base::MakeChan<EventStore>(1);
  auto results = base::MakeChan<EventStoreResult>(4);
  auto errs = base::MakeChan<Error>(4);
  base::WaitGroup wg;
  wg.Add(1);
  // The call blocks until events is closed, so it needs its own routine. The captures are
  // references to locals, which is why the test waits for it before returning.
  base::Go([&] {
    t_->StreamEventsStore(ctx_, events, results, errs);
    wg.Done();
  });
  // events holds one entry, so later sends wait for the transport to take earlier ones. results
  // has room for all three answers, so unread results can't stall this loop.
  for (std::string ch : {"a", "refuse", "b"}) events.Send(EventStore().SetId("id-" + ch).SetChannel(ch));
  std::vector<EventStoreResult> got;
  while (got.size() < 3) {
    auto r = results.Recv(ctx_);
    ASSERT_TRUE(r.ok());
    got.push_back(*r.value);
  }
  events.Close();  // ends the stream
  // Waiting first means that errs is final when its length is checked.
  wg.Wait();
  EXPECT_EQ(got[0].Id, "id-a");
  EXPECT_TRUE(got[0].Sent);
  EXPECT_FALSE(got[1].Sent);
  EXPECT_EQ(got[1].Err.Text(), "not stored");
  EXPECT_TRUE(got[2].Sent);
  EXPECT_EQ(errs.Len(), 0u);
}

TEST_F(GRPCTransportTest, CancelledContextEndsTheSubscription) {
  // Only the child context is cancelled. ctx_ stays live, so the later Recv reports the closed
  // channel and not a cancellation of its own wait.
  auto [sub_ctx, cancel] = base::WithCancel(ctx_);
  auto errs = base::MakeChan<Error>(4);
  auto ch = t_->SubscribeToCommands(sub_ctx, {"cmds", "g", "me"}, errs);
  ASSERT_TRUE(ch) << ch.error().Text();
  // Receiving one request proves that the subscription is open before it is cancelled.
  auto first = ch->Recv(ctx_);
  ASSERT_TRUE(first.ok() && first.value);
  EXPECT_EQ(first.value->ResponseTo, "inbox-1");
  EXPECT_EQ(first.value->Channel, "cmds");
  cancel();
  auto end = ch->Recv(ctx_);  // closed once the call is cancelled
  EXPECT_EQ(end.status, base::ChanStatus::kClosed);
  // The server notices the cancellation on its own thread, at its next 5 ms poll, so the flag may
  // lag behind the closed channel.
  auto deadline = base::DeadlineIn(std::chrono::seconds(10));
  while (!impl_.requests_sub_cancelled && base::Clock::now() < deadline)
    base::SleepFor(std::chrono::milliseconds(5));
  EXPECT_TRUE(impl_.requests_sub_cancelled);
  EXPECT_EQ(errs.Len(), 0u);  // the caller's own cancellation is not reported
}

}  // namespace
}  // namespace torvan::sdk
