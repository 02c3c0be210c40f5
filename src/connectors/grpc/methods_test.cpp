// The service methods over a fake pattern service: statuses of the unary
// methods, the events stream answering only store events and failures, and
// subscriptions delivering their queue, ending on cancel with one
// DeleteClient, with the events-store client identifier rewritten.
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>

#include "base/timer.h"
#include "connectors/grpc/middleware/middleware.h"
#include "connectors/grpc/server.h"
#include "connectors/testing.h"
#include "pkg/client/not_confirmed.h"
#include "pkg/logging/testing.h"
#include "protobuf/grpc/client.h"
#include "services/metrics/exporter.h"

namespace torvan::connectors::grpc {
namespace {

namespace t = connectors::testing;
using base::Error;
using base::Result;

class FakeEngine final : public PatternService {
 public:
  base::Mutex mu;
  std::vector<std::pair<std::string, bool>> deleted;  // key, removeDurable
  std::string last_client_id;
  EventQueuePtr events;
  RequestQueuePtr requests;

  std::vector<std::string> sent_ids;  // in the order the stream sent them
  std::atomic<bool> hold{false};      // sends wait while it is set
  std::atomic<int> sending{0}, most_sending{0};

  Result<pb::Result> SendEvents(const base::Context&, const pb::Event& e) override {
    int now = sending.fetch_add(1) + 1;
    if (now > most_sending.load()) most_sending.store(now);
    while (hold.load()) base::SleepFor(std::chrono::milliseconds(1));
    {
      std::lock_guard l(mu);
      sent_ids.push_back(e.EventID);
    }
    sending.fetch_sub(1);
    if (e.Channel == "bad") return base::Unexpected(Error::New("Error 102: invalid channel value, cannot be empty"));
    pb::Result r;
    r.EventID = e.EventID;
    r.Sent = true;
    return r;
  }
  Result<pb::Result> SendEventsStore(const base::Context& c, const pb::Event& e) override { return SendEvents(c, e); }
  // With `pipeline` set, a store send is handed over at once (in the
  // stream's order) and answered once `acks` closes; channel "refused" is
  // Sent false.
  std::atomic<bool> pipeline{false};
  base::Chan<base::Unit> acks = base::MakeChan<base::Unit>(0);
  std::vector<std::string> handed_ids;  // guarded by mu
  void SendEventsStoreAsync(const base::Context& c, pb::Event e, StoreAnswer done) override {
    if (!pipeline.load()) return done(SendEventsStore(c, e));
    {
      std::lock_guard l(mu);
      handed_ids.push_back(e.EventID);
    }
    sending.fetch_add(1);
    base::Go([this, e, done] {
      (void)acks.Recv();
      sending.fetch_sub(1);
      pb::Result r;
      r.EventID = e.EventID;
      r.Sent = e.Channel != "refused";
      if (!r.Sent) r.Error = "store refused";
      done(r);
    });
  }
  Result<pb::Response> SendCommand(const base::Context&, const pb::Request& r) override {
    pb::Response out;
    out.RequestID = r.RequestID;
    out.ClientID = "responder";
    out.Executed = true;
    return out;
  }
  Result<pb::Response> SendQuery(const base::Context& c, const pb::Request& r) override { return SendCommand(c, r); }
  Error SendResponse(const base::Context&, const pb::Response&) override { return Error::New("invalid reply channel"); }
  // Sends to "hold" wait until `release` closes or their context ends.
  base::Chan<base::Unit> release = base::MakeChan<base::Unit>(0);
  std::atomic<int> holding{0}, hold_canceled{0};
  // Sends to "stuck" wait for `release`, their context ignored, as a wait
  // on an acknowledgement that nobody will send.
  std::atomic<int> stuck{0}, stuck_returned{0};
  Result<pb::SendQueueMessageResult> SendQueueMessage(const base::Context& ctx, const pb::QueueMessage& m) override {
    if (m.Channel == "stuck") {
      stuck.fetch_add(1);
      (void)release.Recv();
      stuck_returned.fetch_add(1);
      return pb::SendQueueMessageResult();
    }
    if (m.Channel == "unconfirmed")
      return base::Unexpected(Error::WithCause("send not confirmed: the leader went away", pkg::client::ErrNotConfirmed));
    if (m.Channel != "hold") return base::Unexpected(Error::New("queue refused"));
    holding.fetch_add(1);
    auto r = release.Recv(ctx);
    if (r.status == base::ChanStatus::kCanceled) hold_canceled.fetch_add(1);
    pb::SendQueueMessageResult out;
    out.MessageID = m.MessageID;
    return out;
  }
  Result<pb::QueueMessagesBatchResponse> SendQueueMessagesBatch(const base::Context&,
                                                                const pb::QueueMessagesBatchRequest&) override {
    return pb::QueueMessagesBatchResponse();
  }
  Result<pb::ReceiveQueueMessagesResponse> ReceiveQueueMessages(const base::Context&,
                                                                const pb::ReceiveQueueMessagesRequest&) override {
    return pb::ReceiveQueueMessagesResponse();
  }
  Result<pb::AckAllQueueMessagesResponse> AckAllQueueMessages(const base::Context&,
                                                              const pb::AckAllQueueMessagesRequest&) override {
    return pb::AckAllQueueMessagesResponse();
  }
  Result<std::string> SubscribeEvents(const base::Context&, const pb::Subscribe& sub, EventQueuePtr q) override {
    if (sub.Channel.empty()) return base::Unexpected(Error::New("Error 102: invalid channel value, cannot be empty"));
    std::lock_guard l(mu);
    events = q;
    last_client_id = sub.ClientID;
    return "key-" + sub.ClientID;
  }
  Result<std::string> SubscribeEventsStore(const base::Context& c, const pb::Subscribe& sub, EventQueuePtr q) override {
    return SubscribeEvents(c, sub, std::move(q));
  }
  Result<std::string> SubscribeToCommands(const base::Context&, const pb::Subscribe& sub, RequestQueuePtr q) override {
    std::lock_guard l(mu);
    requests = q;
    return "req-" + sub.ClientID;
  }
  Result<std::string> SubscribeToQueries(const base::Context& c, const pb::Subscribe& sub, RequestQueuePtr q) override {
    return SubscribeToCommands(c, sub, std::move(q));
  }
  Error DeleteClient(const std::string& key, bool removeDurable) override {
    std::lock_guard l(mu);
    deleted.emplace_back(key, removeDurable);
    return {};
  }

  // Queue streams: the single-message stream answers each request with one
  // response (and, for "last", signals done right after it); the upstream
  // echoes each request id; the downstream counts its disposals.
  std::vector<std::string> released;
  std::atomic<int> disposed{0};
  bool refuse_streams = false;

  Result<std::string> StreamQueueMessage(const base::Context& ctx, QueuePtr<pb::StreamQueueMessagesRequest> reqs,
                                         QueuePtr<pb::StreamQueueMessagesResponse> resps, QueuePtr<bool> done) override {
    if (refuse_streams) return base::Unexpected(Error::New("Error 302: queue client is down"));
    t::EchoQueueStream(ctx, reqs, resps, done);
    return std::string("pool-1");
  }
  void ReleaseQueueDownstreamClientFromPool(const std::string& name) override {
    std::lock_guard l(mu);
    released.push_back(name);
  }
  Error QueuesUpstream(const base::Context& ctx, QueuePtr<pb::QueuesUpstreamRequest> reqs,
                       QueuePtr<pb::QueuesUpstreamResponse> resps, QueuePtr<bool>) override {
    base::Go([ctx, reqs, resps] {
      while (auto r = reqs->Pop(ctx)) {
        pb::QueuesUpstreamResponse out;
        out.RefRequestID = r->RequestID;
        if (resps->Offer(out, ctx, base::kNoDeadline) != pkg::client::OfferStatus::kOk) return;
      }
    });
    return {};
  }
  struct Handler final : DownstreamHandler {
    FakeEngine* e;
    explicit Handler(FakeEngine* f) : e(f) {}
    void Dispose() override { e->disposed.fetch_add(1); }
  };
  Result<std::shared_ptr<DownstreamHandler>> NewQueuesDownstream(const base::Context&,
                                                                 QueuePtr<pb::QueuesDownstreamRequest>,
                                                                 QueuePtr<pb::QueuesDownstreamResponse>) override {
    return std::shared_ptr<DownstreamHandler>(std::make_shared<Handler>(this));
  }

  EventQueuePtr Events() {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard l(mu);
        if (events) return events;
      }
      base::SleepFor(std::chrono::milliseconds(10));
    }
    return nullptr;
  }
  size_t Deleted() {
    std::lock_guard l(mu);
    return deleted.size();
  }
};

struct Fixture {
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::unique_ptr<Server> server;
  std::shared_ptr<pg::TorvanClient> client;
  Fixture() {
    config::Config cfg;
    cfg.Connectors.Grpc.Port = "0";
    cfg.Connectors.Grpc.SubBuffSize = 4;
    Services s{nullptr, std::make_shared<t::FakeBroker>(true), nullptr, nullptr, engine};
    auto r = NewServer(s, cfg);
    EXPECT_TRUE(r) << r.error().Text();
    server = std::move(*r);
    client = pg::NewTorvanClient(::grpc::CreateChannel("127.0.0.1:" + std::to_string(server->BoundPort()),
                                                       ::grpc::InsecureChannelCredentials()));
  }
  bool WaitDeleted(size_t n) {
    for (int i = 0; i < 500 && engine->Deleted() < n; ++i) base::SleepFor(std::chrono::milliseconds(10));
    return engine->Deleted() >= n;
  }
};

template <class R>
std::pair<pg::Code, std::string> Status(const Result<R>& r) {
  if (r) return {pg::Code::kOK, ""};
  return {pg::CodeOf(r.error()), r.error().Text()};
}

long ProcessThreads() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::atol(line.c_str() + 8);
  return -1;
}

// 100 unary sends wait in the engine at once: they wait as tasks, so the
// server starts no thread for them; a client's cancel ends the context the
// engine waits on, and the others complete once released.
TEST(GrpcMethods, WaitingUnaryCallsStartNoThreadsAndEndOnCancel) {
  Fixture f;
  {
    ::grpc::ClientContext c;
    ASSERT_TRUE(f.client->Ping(&c, pb::Empty()));
  }
  ::grpc::GenericStub stub(::grpc::CreateChannel("127.0.0.1:" + std::to_string(f.server->BoundPort()),
                                                 ::grpc::InsecureChannelCredentials()));
  constexpr int kCalls = 100;
  struct Call {
    ::grpc::ClientContext ctx;
    ::grpc::ByteBuffer req, resp;
    ::grpc::Status status;
  };
  std::vector<std::unique_ptr<Call>> calls;
  base::WaitGroup done;
  // The first call also starts the client's channel and the server's own
  // threads: the count is taken once it is in.
  auto start = [&](int i) {
    auto c = std::make_unique<Call>();
    pb::QueueMessage m;
    m.Channel = "hold";
    m.MessageID = std::to_string(i);
    std::string wire = m.Marshal();
    ::grpc::Slice sl(wire);
    c->req = ::grpc::ByteBuffer(&sl, 1);
    done.Add(1);
    Call* raw = c.get();
    stub.UnaryCall(&raw->ctx, "/torvan.torvan/SendQueueMessage", ::grpc::StubOptions(), &raw->req, &raw->resp,
                   [raw, &done](::grpc::Status st) {
                     raw->status = st;
                     done.Done();
                   });
    calls.push_back(std::move(c));
  };
  auto wait_holding = [&](int n) {
    for (int i = 0; i < 1000 && f.engine->holding.load() < n; ++i) base::SleepFor(std::chrono::milliseconds(10));
    return f.engine->holding.load() >= n;
  };
  start(0);
  ASSERT_TRUE(wait_holding(1));
  base::SleepFor(std::chrono::milliseconds(100));
  const long before = ProcessThreads();
  for (int i = 1; i < kCalls; ++i) start(i);
  ASSERT_TRUE(wait_holding(kCalls));
  const long during = ProcessThreads();
  if (!base::ThreadTaskMode()) EXPECT_LE(during - before, 2) << before << " threads before, " << during << " during";

  for (int i = 0; i < kCalls / 2; ++i) calls[i]->ctx.TryCancel();
  for (int i = 0; i < 500 && f.engine->hold_canceled.load() < kCalls / 2; ++i)
    base::SleepFor(std::chrono::milliseconds(10));
  EXPECT_EQ(f.engine->hold_canceled.load(), kCalls / 2);
  f.engine->release.Close();
  ASSERT_TRUE(done.WaitUntil(base::DeadlineIn(std::chrono::seconds(20))));
  for (int i = 0; i < kCalls; ++i) {
    if (i < kCalls / 2) {
      EXPECT_EQ(calls[i]->status.error_code(), ::grpc::StatusCode::CANCELLED) << i;
      continue;
    }
    ASSERT_TRUE(calls[i]->status.ok()) << i << ": " << calls[i]->status.error_message();
    std::vector<::grpc::Slice> slices;
    (void)calls[i]->resp.Dump(&slices);
    std::string wire;
    for (auto& sl : slices) wire.append(reinterpret_cast<const char*>(sl.begin()), sl.size());
    pb::SendQueueMessageResult r;
    ASSERT_FALSE(r.Unmarshal(wire));
    EXPECT_EQ(r.MessageID, std::to_string(i));
  }
}

// Close while a unary send and an events stream's send wait in the engine on
// something nobody finishes, their contexts ignored: Close returns within
// its bound and both callers get code 14; the engine's calls return later,
// into a server that has stopped.
TEST(GrpcMethods, CloseAnswersCallsWhoseEngineWaitNeverEnds) {
  Fixture f;
  f.engine->hold = true;  // the stream's send waits
  ::grpc::ClientContext sctx;
  auto st = f.client->SendEventsStream(&sctx);
  ASSERT_TRUE(st);
  pb::Event e;
  e.EventID = "e";
  e.Store = true;
  e.Channel = "c";
  ASSERT_FALSE((*st)->Send(e));
  auto unary = base::MakeChan<std::pair<pg::Code, std::string>>(1);
  ASSERT_TRUE(base::Go([&f, unary]() mutable {
    ::grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    pb::QueueMessage m;
    m.Channel = "stuck";
    unary.Send(Status(f.client->SendQueueMessage(&c, m)));
  }));
  for (int i = 0; i < 500 && (f.engine->stuck.load() < 1 || f.engine->sending.load() < 1); ++i)
    base::SleepFor(std::chrono::milliseconds(10));
  ASSERT_EQ(f.engine->stuck.load(), 1);
  ASSERT_EQ(f.engine->sending.load(), 1);

  const auto t0 = std::chrono::steady_clock::now();
  f.server->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(6)) << "Close waited for the engine";
  auto got = unary.RecvUntil(base::DeadlineIn(std::chrono::seconds(5)));
  ASSERT_TRUE(got.ok()) << "the unary caller got no answer";
  EXPECT_EQ(got.value->first, pg::Code::kUnavailable) << got.value->second;
  auto end = (*st)->Recv();
  ASSERT_FALSE(end);
  EXPECT_EQ(pg::CodeOf(end.error()), pg::Code::kUnavailable) << end.error().Text();

  f.engine->hold = false;
  f.engine->release.Close();
  for (int i = 0; i < 500 && (f.engine->stuck_returned.load() < 1 || f.engine->sending.load() > 0); ++i)
    base::SleepFor(std::chrono::milliseconds(10));
  EXPECT_EQ(f.engine->stuck_returned.load(), 1);
  EXPECT_EQ(f.engine->sending.load(), 0);
  // The returned calls leave the server's code before the server goes.
  base::SleepFor(std::chrono::milliseconds(100));
}

TEST(GrpcMethods, UnaryStatuses) {
  Fixture f;
  ::grpc::ClientContext c1, c2, c3, c4, c5, c6;
  pb::Event bad;
  bad.Channel = "bad";
  EXPECT_EQ(Status(f.client->SendEvent(&c1, bad)),
            std::make_pair(pg::Code::kInternal, std::string("Error 102: invalid channel value, cannot be empty")));
  pb::Request req;
  EXPECT_EQ(Status(f.client->SendRequest(&c2, req)),
            std::make_pair(pg::Code::kInternal, std::string("Error 206: invalid request type")));
  req.RequestTypeData = pb::Request_RequestType::Query;
  req.RequestID = "r1";
  auto ok = f.client->SendRequest(&c3, req);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->RequestID, "r1");
  EXPECT_EQ(Status(f.client->SendResponse(&c4, pb::Response())),
            std::make_pair(pg::Code::kInternal, std::string("invalid reply channel")));
  // Queue methods hand their errors on as plain errors.
  EXPECT_EQ(Status(f.client->SendQueueMessage(&c5, pb::QueueMessage())),
            std::make_pair(pg::Code::kUnknown, std::string("queue refused")));
  EXPECT_EQ(Status(f.client->SendQueueMessagesBatch(&c6, pb::QueueMessagesBatchRequest())),
            std::make_pair(pg::Code::kUnknown, std::string("empty messages batch")));
  // A send whose store answer never came is retryable.
  ::grpc::ClientContext c7;
  pb::QueueMessage unconfirmed;
  unconfirmed.Channel = "unconfirmed";
  EXPECT_EQ(Status(f.client->SendQueueMessage(&c7, unconfirmed)),
            std::make_pair(pg::Code::kUnavailable, std::string("send not confirmed: the leader went away")));
}

// Unary events-store sends without a deadline are answered with the store's
// own answer, once it comes (no task waits for it): Sent:true only then, a
// refusal Sent:false with its error, a refusal before the hand-over the
// method's status; a call with a deadline keeps waiting in its task (the
// fake answers those at once). Close answers a send still waiting with code
// 14, and the store's answer after it goes nowhere.
TEST(GrpcMethods, UnaryStoreSendsAnswerWithTheStoresAnswer) {
  Fixture f;
  using Answer = std::pair<std::pair<pg::Code, std::string>, pb::Result>;
  auto send = [&f](const std::string& id, const std::string& channel, bool deadline) {
    auto out = base::MakeChan<Answer>(1);
    EXPECT_TRUE(base::Go([&f, id, channel, deadline, out]() mutable {
      ::grpc::ClientContext c;
      if (deadline) c.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
      pb::Event e;
      e.EventID = id;
      e.Channel = channel;
      e.Store = true;
      auto r = f.client->SendEvent(&c, e);
      out.Send({Status(r), r ? *r : pb::Result()});
    }));
    return out;
  };
  auto answered = [](base::Chan<Answer>& ch, base::Duration within) {
    auto got = ch.RecvUntil(base::DeadlineIn(within));
    return got.ok() ? std::optional<Answer>(*got.value) : std::nullopt;
  };
  // Refused before the hand-over (the fake answers in place).
  auto bad = send("bad", "bad", false);
  auto b = answered(bad, std::chrono::seconds(10));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->first, std::make_pair(pg::Code::kInternal, std::string("Error 102: invalid channel value, cannot be empty")));

  f.engine->pipeline = true;
  auto ok = send("ok", "c", false);
  auto refused = send("refused", "refused", false);
  auto timed = send("timed", "c", true);
  auto t = answered(timed, std::chrono::seconds(10));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->first.first, pg::Code::kOK) << t->first.second;
  EXPECT_TRUE(t->second.Sent);
  for (int i = 0; i < 500 && f.engine->sending.load() < 2; ++i) base::SleepFor(std::chrono::milliseconds(10));
  ASSERT_EQ(f.engine->sending.load(), 2);
  EXPECT_FALSE(answered(ok, std::chrono::milliseconds(200))) << "answered before the store";
  f.engine->acks.Close();
  auto o = answered(ok, std::chrono::seconds(10));
  auto r = answered(refused, std::chrono::seconds(10));
  ASSERT_TRUE(o && r);
  EXPECT_EQ(o->first.first, pg::Code::kOK) << o->first.second;
  EXPECT_EQ(o->second.EventID, "ok");
  EXPECT_TRUE(o->second.Sent);
  EXPECT_EQ(r->first.first, pg::Code::kOK) << r->first.second;
  EXPECT_EQ(r->second.EventID, "refused");
  EXPECT_FALSE(r->second.Sent);
  EXPECT_EQ(r->second.Error, "store refused");

  f.engine->acks = base::MakeChan<base::Unit>(0);
  auto waiting = send("waiting", "c", false);
  for (int i = 0; i < 500 && f.engine->sending.load() < 1; ++i) base::SleepFor(std::chrono::milliseconds(10));
  ASSERT_EQ(f.engine->sending.load(), 1);
  const auto t0 = std::chrono::steady_clock::now();
  f.server->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(6));
  auto w = answered(waiting, std::chrono::seconds(5));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->first.first, pg::Code::kUnavailable) << w->first.second;
  f.engine->acks.Close();
  for (int i = 0; i < 500 && f.engine->sending.load() > 0; ++i) base::SleepFor(std::chrono::milliseconds(10));
  EXPECT_EQ(f.engine->sending.load(), 0);
  base::SleepFor(std::chrono::milliseconds(100));  // the answer leaves the server's code
}

TEST(GrpcMethods, EventsStreamAnswersStoreEventsAndFailuresOnly) {
  Fixture f;
  ::grpc::ClientContext ctx;
  auto st = f.client->SendEventsStream(&ctx);
  ASSERT_TRUE(st);
  const struct {
    const char* id;
    bool store;
    const char* channel;
  } sent[] = {{"plain-ok", false, "c"}, {"store-ok", true, "c"}, {"plain-bad", false, "bad"}, {"store-bad", true, "bad"}};
  for (const auto& s : sent) {
    pb::Event e;
    e.EventID = s.id;
    e.Store = s.store;
    e.Channel = s.channel;
    ASSERT_FALSE((*st)->Send(e));
  }
  ASSERT_FALSE((*st)->CloseSend());
  std::vector<std::string> got;
  for (;;) {
    auto r = (*st)->Recv();
    if (!r) {
      EXPECT_TRUE(r.error().Is(base::ErrEOF)) << r.error().Text();
      break;
    }
    got.push_back(r->EventID + (r->Sent ? ":sent" : ":" + r->Error));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"store-ok:sent", "plain-bad:Error 102: invalid channel value, cannot be empty",
                                           "store-bad:Error 102: invalid channel value, cannot be empty"}));
}

// Reads run ahead of a slow send: events still go out one at a time in the
// order sent, every one read before the client closed is sent, results come
// in order, and the call ends only after the last.
TEST(GrpcMethods, EventsStreamKeepsOrderAndLosesNothingBehindASlowSend) {
  Fixture f;
  f.engine->hold = true;
  ::grpc::ClientContext ctx;
  auto st = f.client->SendEventsStream(&ctx);
  ASSERT_TRUE(st);
  constexpr int kEvents = 300;  // well beyond the read-ahead bound
  std::vector<std::string> ids, store_ids;
  for (int i = 0; i < kEvents; ++i) {
    pb::Event e;
    e.EventID = "e" + std::to_string(i);
    e.Store = i % 7 == 0;
    e.Channel = "c";
    ids.push_back(e.EventID);
    if (e.Store) store_ids.push_back(e.EventID + ":sent");
    ASSERT_FALSE((*st)->Send(e));
  }
  ASSERT_FALSE((*st)->CloseSend());
  base::SleepFor(std::chrono::milliseconds(50));
  {
    std::lock_guard l(f.engine->mu);
    EXPECT_TRUE(f.engine->sent_ids.empty()) << "a send passed the held one";
  }
  f.engine->hold = false;
  std::vector<std::string> got;
  for (;;) {
    auto r = (*st)->Recv();
    if (!r) {
      EXPECT_TRUE(r.error().Is(base::ErrEOF)) << r.error().Text();
      break;
    }
    got.push_back(r->EventID + (r->Sent ? ":sent" : ":" + r->Error));
  }
  EXPECT_EQ(got, store_ids);
  std::lock_guard l(f.engine->mu);
  EXPECT_EQ(f.engine->sent_ids, ids);
  EXPECT_EQ(f.engine->most_sending.load(), 1);
}

// Events-store sends wait for the store's answer without holding the
// stream: each is handed over in the stream's order and the next starts at
// once, so many are in flight; none is answered before its store answer, and
// the results (a refusal among them) come in the order of the events.
TEST(GrpcMethods, EventsStreamKeepsStoreSendsInFlightAndAnswersInOrder) {
  Fixture f;
  f.engine->pipeline = true;
  ::grpc::ClientContext ctx;
  auto st = f.client->SendEventsStream(&ctx);
  ASSERT_TRUE(st);
  constexpr int kEvents = 40;  // within the read-ahead bound
  std::vector<std::string> ids, want;
  for (int i = 0; i < kEvents; ++i) {
    pb::Event e;
    e.EventID = "s" + std::to_string(i);
    e.Store = true;
    e.Channel = i == 5 ? "refused" : "c";
    ids.push_back(e.EventID);
    want.push_back(e.EventID + (i == 5 ? ":store refused" : ":sent"));
    ASSERT_FALSE((*st)->Send(e));
  }
  ASSERT_FALSE((*st)->CloseSend());
  auto deadline = base::DeadlineIn(std::chrono::seconds(10));
  while (f.engine->sending.load() < kEvents && base::Now() < deadline) base::SleepFor(std::chrono::milliseconds(1));
  EXPECT_EQ(f.engine->sending.load(), kEvents) << "sends waited for each other's answers";
  {
    std::lock_guard l(f.engine->mu);
    EXPECT_EQ(f.engine->handed_ids, ids);
  }
  // Nothing is answered before the store answered.
  base::Mutex got_mu;
  std::vector<std::string> got;
  std::thread reader([&] {
    for (;;) {
      auto r = (*st)->Recv();
      if (!r) {
        EXPECT_TRUE(r.error().Is(base::ErrEOF)) << r.error().Text();
        return;
      }
      std::lock_guard l(got_mu);
      got.push_back(r->EventID + (r->Sent ? ":sent" : ":" + r->Error));
    }
  });
  base::SleepFor(std::chrono::milliseconds(50));
  {
    std::lock_guard l(got_mu);
    EXPECT_TRUE(got.empty()) << got.front();
  }
  f.engine->acks.Close();
  reader.join();
  EXPECT_EQ(got, want);
}

TEST(GrpcMethods, SubscriptionDeliversAndEndsOnCancelWithOneDeleteClient) {
  Fixture f;
  ::grpc::ClientContext ctx;
  pb::Subscribe sub;
  sub.SubscribeTypeData = pb::Subscribe_SubscribeType::EventsStore;
  sub.ClientID = "app";
  sub.Channel = "c";
  auto st = f.client->SubscribeToEvents(&ctx, sub);
  ASSERT_TRUE(st);
  auto q = f.engine->Events();
  ASSERT_TRUE(q);
  {
    std::lock_guard l(f.engine->mu);
    // "---<uuid>---app"
    EXPECT_EQ(f.engine->last_client_id.substr(0, 3), "---");
    EXPECT_TRUE(f.engine->last_client_id.ends_with("---app"));
  }
  // More records than the queue holds: the reader drains as the stream writes.
  base::Go([q] {
    for (uint64_t i = 1; i <= 20; ++i) {
      pb::EventReceive ev;
      ev.Sequence = i;
      q->Offer(std::move(ev), base::Context(), base::DeadlineIn(std::chrono::seconds(5)));
    }
  });
  for (uint64_t i = 1; i <= 20; ++i) {
    auto ev = (*st)->Recv();
    ASSERT_TRUE(ev) << ev.error().Text();
    EXPECT_EQ(ev->Sequence, i);
  }
  ctx.TryCancel();
  ASSERT_TRUE(f.WaitDeleted(1));
  base::SleepFor(std::chrono::milliseconds(50));
  std::lock_guard l(f.engine->mu);
  ASSERT_EQ(f.engine->deleted.size(), 1u);
  EXPECT_TRUE(f.engine->deleted[0].second);  // a group-less store subscriber's durable goes too
}

TEST(GrpcMethods, SubscriptionRefusalsAndQueueEnd) {
  Fixture f;
  struct Case {
    pb::Subscribe_SubscribeType type;
    std::string channel, client;
    pg::Code code;
    std::string text;
  };
  const Case cases[] = {
      {pb::Subscribe_SubscribeType::Commands, "c", "a", pg::Code::kInternal, "Error 207: invalid subscribe type"},
      {pb::Subscribe_SubscribeType::EventsStore, "c", "a.b", pg::Code::kInvalidArgument,
       "invalid clientID, must be alphanumeric and can contain '_' or '-'"},
      {pb::Subscribe_SubscribeType::Events, "", "a", pg::Code::kInternal,
       "Error 102: invalid channel value, cannot be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ::grpc::ClientContext ctx;
    pb::Subscribe sub;
    sub.SubscribeTypeData = c.type;
    sub.Channel = c.channel;
    sub.ClientID = c.client;
    auto st = f.client->SubscribeToEvents(&ctx, sub);
    ASSERT_TRUE(st);
    auto r = (*st)->Recv();
    ASSERT_FALSE(r);
    EXPECT_EQ(pg::CodeOf(r.error()), c.code);
    EXPECT_EQ(r.error().Text(), c.text);
  }
  EXPECT_EQ(f.engine->Deleted(), 0u);

  // A queue the engine ends (a lost connection) ends the call with OK.
  ::grpc::ClientContext ctx;
  pb::Subscribe sub;
  sub.SubscribeTypeData = pb::Subscribe_SubscribeType::Events;
  sub.Channel = "c";
  sub.Group = "g";
  auto st = f.client->SubscribeToEvents(&ctx, sub);
  ASSERT_TRUE(st);
  auto q = f.engine->Events();
  ASSERT_TRUE(q);
  q->Fail(Error::New("connection lost"));
  auto r = (*st)->Recv();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrEOF)) << r.error().Text();
  ASSERT_TRUE(f.WaitDeleted(1));
  std::lock_guard l(f.engine->mu);
  EXPECT_FALSE(f.engine->deleted[0].second);
}

TEST(GrpcMethods, QueueStreams) {
  Fixture f;
  {
    // Answers in order; after done, the response still queued is written,
    // then the call ends by itself and the pooled client goes back once.
    ::grpc::ClientContext ctx;
    auto st = f.client->StreamQueueMessage(&ctx);
    ASSERT_TRUE(st);
    for (const char* id : {"r1", "r2", "last"}) {
      pb::StreamQueueMessagesRequest r;
      r.RequestID = id;
      r.ClientID = "qc";
      r.Channel = "q1";
      r.StreamRequestTypeData = pb::StreamRequestType::ReceiveMessage;
      ASSERT_FALSE((*st)->Send(r));
    }
    std::vector<std::string> got;
    for (;;) {
      auto r = (*st)->Recv();
      if (!r) {
        EXPECT_TRUE(r.error().Is(base::ErrEOF)) << r.error().Text();
        break;
      }
      got.push_back(r->RequestID);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"r1", "r2", "last", "after-done"}));
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard l(f.engine->mu);
        if (!f.engine->released.empty()) break;
      }
      base::SleepFor(std::chrono::milliseconds(10));
    }
    std::lock_guard l(f.engine->mu);
    EXPECT_EQ(f.engine->released, (std::vector<std::string>{"pool-1"}));
  }
  {
    // The upstream answers each request; the downstream is disposed of once
    // when the client goes away.
    ::grpc::ClientContext up_ctx;
    auto up = f.client->QueuesUpstream(&up_ctx);
    ASSERT_TRUE(up);
    pb::QueuesUpstreamRequest ur;
    ur.RequestID = "u1";
    ASSERT_FALSE((*up)->Send(ur));
    auto ua = (*up)->Recv();
    ASSERT_TRUE(ua) << ua.error().Text();
    EXPECT_EQ(ua->RefRequestID, "u1");
    up_ctx.TryCancel();

    ::grpc::ClientContext down_ctx;
    auto down = f.client->QueuesDownstream(&down_ctx);
    ASSERT_TRUE(down);
    down_ctx.TryCancel();
    for (int i = 0; i < 500 && f.engine->disposed.load() == 0; ++i) base::SleepFor(std::chrono::milliseconds(10));
    base::SleepFor(std::chrono::milliseconds(50));
    EXPECT_EQ(f.engine->disposed.load(), 1);
  }
  {
    // A stream that cannot start: code 13 with the engine's text.
    f.engine->refuse_streams = true;
    ::grpc::ClientContext ctx;
    auto st = f.client->StreamQueueMessage(&ctx);
    ASSERT_TRUE(st);
    auto r = (*st)->Recv();
    ASSERT_FALSE(r);
    EXPECT_EQ(pg::CodeOf(r.error()), pg::Code::kInternal);
    EXPECT_EQ(r.error().Text(), "Error 302: queue client is down");
  }
}

// The value of a series of the process's exporter once it reaches `want`
// (reports are applied by worker tasks), or what it holds after 10 s; -1
// when the series does not exist.
double SeriesValue(const services::metrics::promGaugeMetric* g, const services::metrics::promCounterMetric* c,
                   const services::metrics::Labels& l, double want) {
  auto read = [&] {
    std::optional<double> v = g ? g->vec()->Value({services::metrics::NodeName(), l.client_id, l.type, l.side, l.channel})
                                : c->vec()->Value({services::metrics::NodeName(), l.client_id, l.type, l.side, l.channel});
    return v ? *v : -1;
  };
  for (int i = 0; i < 1000 && read() != want; ++i) base::SleepFor(std::chrono::milliseconds(10));
  return read();
}

TEST(GrpcMethods, ClientReportsBalanceAndDeliveriesAreCounted) {
  // The process's exporter, its listener on any free port.
  auto e = services::metrics::InitExporter(base::Context::Background(), 0);
  ASSERT_TRUE(e);
  const auto* clients = &e->clientsCollector();
  const auto* messages = &e->messagesCollector();
  Fixture f;
  {
    ::grpc::ClientContext ctx;
    pb::Subscribe sub;
    sub.SubscribeTypeData = pb::Subscribe_SubscribeType::Events;
    sub.ClientID = "app";
    sub.Channel = "rep-e";
    auto st = f.client->SubscribeToEvents(&ctx, sub);
    ASSERT_TRUE(st);
    auto q = f.engine->Events();
    ASSERT_TRUE(q);
    EXPECT_EQ(SeriesValue(clients, nullptr, {"", "events", "receive", "rep-e"}, 1), 1);
    for (int i = 0; i < 2; ++i) {
      pb::EventReceive ev;
      ev.Channel = "rep-e";
      q->Offer(std::move(ev), base::Context(), base::DeadlineIn(std::chrono::seconds(5)));
      ASSERT_TRUE((*st)->Recv());
    }
    EXPECT_EQ(SeriesValue(nullptr, messages, {"app", "events", "receive", "rep-e"}, 2), 2);
    ctx.TryCancel();
    EXPECT_EQ(SeriesValue(clients, nullptr, {"", "events", "receive", "rep-e"}, 0), 0);
  }
  // The unary queue methods count their client for the length of the call,
  // on success and on failure alike.
  ::grpc::ClientContext c1, c2, c3, c4;
  pb::ReceiveQueueMessagesRequest rq;
  rq.Channel = "rep-q";
  ASSERT_TRUE(f.client->ReceiveQueueMessages(&c1, rq));
  pb::AckAllQueueMessagesRequest aq;
  aq.Channel = "rep-a";
  ASSERT_TRUE(f.client->AckAllQueueMessages(&c2, aq));
  pb::QueueMessagesBatchRequest bq;
  bq.Messages.emplace_back().Channel = "rep-b";
  ASSERT_TRUE(f.client->SendQueueMessagesBatch(&c3, bq));
  EXPECT_EQ(SeriesValue(clients, nullptr, {"", "queues", "receive", "rep-q"}, 0), 0);
  EXPECT_EQ(SeriesValue(clients, nullptr, {"", "queues", "receive", "rep-a"}, 0), 0);
  EXPECT_EQ(SeriesValue(clients, nullptr, {"", "queues", "send", "rep-b"}, 0), 0);
  // A query answered: the response counted for the requester.
  pb::Request req;
  req.RequestTypeData = pb::Request_RequestType::Query;
  req.Channel = "rep-r";
  req.ClientID = "asker";
  ASSERT_TRUE(f.client->SendRequest(&c4, req));
  EXPECT_EQ(SeriesValue(nullptr, messages, {"asker", "queries", "receive", "rep-r"}, 1), 1);
}

// The logging interceptor's end line comes when the call is answered: at the
// operation's return, or, for an operation that took its answer for later,
// with that answer.
TEST(GrpcMethods, LoggedEndOfACallComesWithItsAnswer) {
  pkg::logging::testing::LogCapture logs("grpc", 1);
  auto logged = connectors::grpc::middleware::UnaryLoggerServerInterceptor(logs.Logger());
  const pg::UnaryServerInfo info{nullptr, "/torvan.torvan/SendEvent"};
  std::optional<Result<pg::Message>> given;
  pg::UnaryCall call;
  call.answer_later = [&given]() -> pg::UnaryAnswer {
    return [&given](Result<pg::Message> out) { given = std::move(out); };
  };
  pg::UnaryAnswer held;
  auto r = logged(&call, pg::Message(), info, [&held](pg::UnaryCall* c, const pg::Message&) -> Result<pg::Message> {
    held = c->answer_later();
    return pg::Message();
  });
  EXPECT_TRUE(r);
  EXPECT_TRUE(logs.Grep("rpc call ended successfully").empty()) << "logged before the answer";
  EXPECT_TRUE(logs.Grep("rpc call ends with error").empty());
  ASSERT_TRUE(held);
  held(base::Unexpected(Error::New("store refused")));
  ASSERT_TRUE(given.has_value());
  EXPECT_FALSE(*given);
  auto ends = logs.Grep("rpc call ends with error");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_NE(ends[0].find("store refused"), std::string::npos);

  // Answered in place: logged at the return; the answer stays the caller's.
  r = logged(&call, pg::Message(), info, [](pg::UnaryCall*, const pg::Message&) -> Result<pg::Message> {
    return pg::Message();
  });
  EXPECT_TRUE(r);
  EXPECT_EQ(logs.Grep("rpc call ended successfully").size(), 1u);
  EXPECT_TRUE(call.answer_later);
}

}  // namespace
}  // namespace torvan::connectors::grpc
