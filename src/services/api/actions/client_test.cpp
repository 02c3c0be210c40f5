// The web client on the pattern service over both embedded brokers: every
// action and feed, the access exemption and its limits, and what ended
// subscriptions and streams leave behind.
#include "services/api/actions/client.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/go.h"
#include "pkg/entities/errors.h"
#include "pkg/logging/testing.h"
#include "services/array/testing/array.h"
#include "services/authorization/authorization.h"
#include "services/broker/broker.h"

namespace torvan::services::api::actions {
namespace {

namespace at = services::array::testing;
namespace entities = torvan::pkg::entities;
using rec::Json;
using namespace std::chrono_literals;

// A record parsed from its action envelope, as the dispatcher parses it.
template <class R>
R Parse(std::string_view type, const std::string& data) {
  R r;
  rec::Request env;
  env.SetType(std::string(type)).SetData(Json::parse(data));
  base::Error err = r.ParseRequest(env);
  EXPECT_FALSE(err) << type << ": " << err.Text();
  return r;
}

// Each test builds its own fixture: the array on its brokers, a log capture, and a web client
// initialized over both. The array must exist before the broker service and the client, because
// both are built from it.
struct Fixture {
  at::ArrayOnBrokers f;
  pkg::logging::testing::LogCapture logs{"torvan-web-client", 1};
  std::shared_ptr<broker::Service> broker;
  InternalClientPtr c = NewInternalClient();
  base::Error initErr;

  // If the array did not start, the constructor returns early. The broker then stays null and
  // initErr stays empty, so an empty initErr alone does not prove that the client is usable.
  explicit Fixture(array::StartOptions o = {}) : f(std::move(o), {.store = at::Store::kMemory}) {
    if (!f.a) return;
    broker = broker::Service::New(f.brokers.cfg);
    c->SetLogger(logs.Logger());
    initErr = c->Init(f.ctx, f.a, broker);
    // The traffic flag starts clear, so without this call every action in the tests would be
    // refused with the "not ready" errors.
    c->updateBrokerState(true);
  }

  // The request goes through Json and dump, so quotes or control characters in the channel or body
  // are escaped and the body arrives as a JSON string.
  base::Result<rec::SendQueueMessageResponse> Send(const std::string& channel, const std::string& body) {
    return c->SendQueueMessage(f.ctx, Parse<rec::SendQueueMessageRequest>(
                                          rec::kSendQueueMessage, Json{{"channel", channel}, {"body", body}}.dump()));
  }
  // A failed receive also returns an empty vector, but it marks the test as failed first. In a
  // passing test, an empty result therefore means that the queue had nothing to give. With peek
  // set, the messages stay in the queue.
  std::vector<rec::ReceiveQueueMessageResponse> Receive(const std::string& channel, int count, bool peek = false) {
    auto r = c->ReceiveQueueMessages(
        f.ctx, Parse<rec::ReceiveQueueMessagesRequest>(rec::kReceiveQueueMessages,
                                                       Json{{"channel", channel}, {"count", count}, {"isPeek", peek}}.dump()));
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : std::vector<rec::ReceiveQueueMessageResponse>{};
  }
};

// This is a macro and not a method of the fixture because ASSERT returns only from the function it
// stands in, and a failure here has to end the test itself. The array is checked first, since
// initErr says nothing when the array is null.
#define REQUIRE_FIXTURE(x)              \
  ASSERT_TRUE((x).f.a) << (x).f.err.Text(); \
  ASSERT_FALSE((x).initErr) << (x).initErr.Text()

// Wall-clock time, because it is compared with message timestamps, which are in milliseconds since
// the epoch too.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Waits at most `wait` for one value. A receive that ends without a value gives nullopt, so
// callers assert on the optional before they read it.
template <class T>
std::optional<T> Next(const base::Chan<T>& ch, base::Duration wait = 5s) {
  auto r = ch.RecvUntil(base::DeadlineIn(wait));
  if (!r.ok()) return std::nullopt;
  return std::move(r.value);
}

// Uses a second client, which is never told that the broker is ready, so that every action can be
// seen refusing. The fixture's own client cannot serve here, because its constructor has already
// opened the flag.
TEST(WebClient, InitAndRefusalsWhileTheBrokerDoesNotAcceptTraffic) {
  Fixture x;
  REQUIRE_FIXTURE(x);
  auto fresh = NewInternalClient();
  // The array is checked before the broker, and each missing service has its own text. A refused
  // Init does no lasting harm: the same client is initialized with both services right after.
  EXPECT_EQ(fresh->Init(x.f.ctx, nullptr, x.broker).Text(), "array service is not initialized");
  EXPECT_EQ(fresh->Init(x.f.ctx, x.f.a, nullptr).Text(), "broker service is not initialized");
  // A supervisor that never started is not ready: the flag starts clear.
  ASSERT_FALSE(fresh->Init(x.f.ctx, x.f.a, x.broker));
  EXPECT_FALSE(fresh->IsAcceptTraffic());

  auto& c = *fresh;
  auto ctx = x.f.ctx;
  auto feed = base::MakeChan<rec::SubscribePubSubMessage>(1);
  auto cqrs = base::MakeChan<rec::SubscribeCQRSRequestMessage>(1);
  auto errs = base::MakeChan<base::Error>(1);
  // The requests are left empty on purpose. The readiness error comes back and not a complaint
  // about a missing channel, which shows that readiness is checked before the request is looked
  // at.
  EXPECT_EQ(c.SendQueueMessage(ctx, {}).error().Text(), "can't send message, broker is not ready to accept traffic");
  EXPECT_EQ(c.ReceiveQueueMessages(ctx, {}).error().Text(),
            "can't receive messages, broker is not ready to accept traffic");
  EXPECT_EQ(c.PurgeQueueChannel(ctx, {}).error().Text(),
            "can't purge queue channel, broker is not ready to accept traffic");
  EXPECT_EQ(c.SendPubSubMessage(ctx, {}).Text(), "can't send message, broker is not ready to accept traffic");
  EXPECT_EQ(c.SendCQRSMessageRequest(ctx, {}).error().Text(),
            "can't send message, broker is not ready to accept traffic");
  EXPECT_EQ(c.SendCQRSMessageResponse(ctx, {}).Text(), "can't send response, broker is not ready to accept traffic");
  EXPECT_EQ(c.SubscribeToEvents(ctx, "e", "", feed, errs).Text(),
            "can't subscribe to events, broker is not ready to accept traffic");
  EXPECT_EQ(c.SubscribeToEventsStore(ctx, "e", "", "1", "", feed, errs).Text(),
            "can't subscribe to events, broker is not ready to accept traffic");
  EXPECT_EQ(c.SubscribeToCommands(ctx, "e", "", cqrs, errs).Text(),
            "can't subscribe to commands, broker is not ready to accept traffic");
  EXPECT_EQ(c.SubscribeToQueries(ctx, "e", "", cqrs, errs).Text(),
            "can't subscribe to queries, broker is not ready to accept traffic");
  auto in = base::MakeChan<rec::StreamQueueMessagesRequest>(1);
  // Room for two answers, so that an unwanted second answer would be kept and found by the last
  // TryRecv. The stream is called directly, not in a task, so it has to return without waiting for
  // a request on `in`.
  auto out = base::MakeChan<rec::StreamQueueMessagesResponse>(2);
  c.StreamQueueMessages(ctx, in, out);  // answers once and returns
  auto r = out.TryRecv();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value->RequestType, "stream_queue_messages");
  EXPECT_TRUE(r.value->IsError);
  // The refusal carries the request type and an error but no message, so a reader has to test
  // Message before using it.
  EXPECT_FALSE(r.value->Message);
  EXPECT_EQ(r.value->Error, "can't stream messages, broker is not ready to accept traffic");
  EXPECT_FALSE(out.TryRecv().ok());

  // The hook follows the supervisor's notices, also after the API servers
  // register theirs.
  c.updateBrokerState(true);
  // The flag was opened by hand just before, so only the notice from SetEngineConnected(false) can
  // clear it. Two later registrations under other names must not displace the client's own hook.
  // The flag is read at once, so the notice has to be delivered before that call returns.
  x.broker->RegisterToNotifyState("grpc", [](bool) {});
  x.broker->RegisterToNotifyState("rest", [](bool) {});
  x.broker->SetEngineConnected(false);
  EXPECT_FALSE(c.IsAcceptTraffic());
}

// Follows one message with all its optional fields through send, peek and receive, then purges a
// second queue and ends with two sends that must be refused.
TEST(WebClient, QueueSendReceivePeekAndPurge) {
  Fixture x;
  REQUIRE_FIXTURE(x);
  // Taken before the send, so that it and a second reading after the receive enclose the message's
  // timestamp.
  int64_t before = NowMs();
  auto sent = x.c->SendQueueMessage(
      x.f.ctx, Parse<rec::SendQueueMessageRequest>(rec::kSendQueueMessage, R"({"channel":"web.q","messageId":"m-1",
          "clientId":"not-used","metadata":"md","body":{"b":1,"a":[{"c":true}]},"tags":"k=v,x=y","expirationAt":60})"));
  ASSERT_TRUE(sent) << sent.error().Text();
  EXPECT_EQ(sent->MessageId, "m-1");
  EXPECT_FALSE(sent->SentAt.empty());
  EXPECT_FALSE(sent->ExpiresAt.empty());
  EXPECT_TRUE(sent->DelayedTo.empty());

  // A peek must not consume the message or count as a delivery: the receive below still gets it,
  // with ReceivedCount at 1.
  auto peeked = x.Receive("web.q", 5, true);
  ASSERT_EQ(peeked.size(), 1u);
  auto got = x.Receive("web.q", 5);
  ASSERT_EQ(got.size(), 1u);
  const auto& m = got[0];
  EXPECT_EQ(m.MessageId, "m-1");
  // The request asked for the client id "not-used", but the message carries the web client's own
  // identifier.
  EXPECT_EQ(m.ClientId, "torvan-web-client");
  EXPECT_EQ(m.Metadata, "md");
  // Compared as parsed values, so key order does not matter: the body was sent with "b" before
  // "a".
  EXPECT_EQ(m.Body, Json::parse(R"({"a":[{"c":true}],"b":1})"));
  // Tags go in as "k=v,x=y" and come back as the text of a JSON object.
  EXPECT_EQ(m.Tags, R"({"k":"v","x":"y"})");
  EXPECT_GE(m.Timestamp, before);
  EXPECT_LE(m.Timestamp, NowMs());
  EXPECT_GT(m.ExpirationAt, m.Timestamp);
  EXPECT_GT(m.Sequence, 0);
  EXPECT_EQ(m.ReceivedCount, 1);
  // The receive above took the message for good, so a second one finds the queue empty.
  EXPECT_TRUE(x.Receive("web.q", 5).empty());

  for (const char* b : {"one", "two", "three"}) ASSERT_TRUE(x.Send("web.purge", b));
  auto purged = x.c->PurgeQueueChannel(
      x.f.ctx, Parse<rec::PurgeQueueChannelRequest>(rec::kPurgeQueueChannel, R"({"channel":"web.purge"})"));
  ASSERT_TRUE(purged) << purged.error().Text();
  EXPECT_EQ(purged->Count, 3u);
  EXPECT_TRUE(x.Receive("web.purge", 5).empty());

  // Bodies the wire cannot carry, and channels the marker does not open.
  auto bad = x.c->SendQueueMessage(x.f.ctx, Parse<rec::SendQueueMessageRequest>(rec::kSendQueueMessage,
                                                                                R"({"channel":"web.q","body":42})"));
  ASSERT_FALSE(bad);
  // The body 42 gets through the record's parser and is refused only by the send. The error calls
  // it float64 although it was written as an integer.
  EXPECT_EQ(bad.error().Text(), "unsupported data type: float64");
  // The web client is refused on a reserved channel as well, so its exemption from the access
  // rules does not reach this far.
  auto reserved = x.Send("torvan.cluster.internal.requests", "forged");
  ASSERT_FALSE(reserved);
  EXPECT_TRUE(reserved.error().Is(entities::ErrAccessDenied)) << reserved.error().Text();
}

// Checks events in both directions, then the events store from three start positions, then refused
// subscriptions. It ends by proving that every subscription has gone, both from the array's client
// count and from the log.
TEST(WebClient, PubSubBothWaysAndEventsStoreStartPositions) {
  Fixture x;
  REQUIRE_FIXTURE(x);
  auto& a = *x.f.a;
  // Taken before the first subscription. The count must return to this number at the end, so each
  // client the test adds also has to be removed.
  const int64_t base = a.ClientsCount();
  // This context covers the events feed alone. The store subscriptions have contexts of their own,
  // so they can end one by one while this feed stays open.
  auto [sctx, stop] = base::WithCancel(x.f.ctx);
  auto feed = base::MakeChan<rec::SubscribePubSubMessage>(4);
  ASSERT_FALSE(x.c->SubscribeToEvents(sctx, "web.ev", "", feed, {}));
  // An outside sender reaches the dashboard's feed.
  pb::Event ev;
  ev.ClientID = "outside";
  ev.Channel = "web.ev";
  ev.Body = R"([{"n":1}])";
  ev.Tags["t"] = "1";
  ASSERT_TRUE(a.SendEvents(x.f.ctx, ev));
  auto shown = Next(feed);
  ASSERT_TRUE(shown);
  // The body is sent as text that holds a JSON array, and the feed shows it as a value and not as
  // a string.
  EXPECT_EQ(shown->Body, Json::parse(R"([{"n":1}])"));
  EXPECT_EQ(shown->Tags, R"({"t":"1"})");
  EXPECT_EQ(shown->MessageId, ev.EventID);
  EXPECT_GT(shown->Timestamp, 0);

  // The dashboard's event reaches an outside subscriber.
  auto q = std::make_shared<pkg::client::EventQueue>(4);
  pb::Subscribe sub;
  sub.SubscribeTypeData = pb::Subscribe_SubscribeType::Events;
  sub.ClientID = "outside-sub";
  sub.Channel = "web.out";
  auto key = a.SubscribeEvents(x.f.ctx, sub, q);
  ASSERT_TRUE(key) << key.error().Text();
  ASSERT_FALSE(x.c->SendPubSubMessage(
      x.f.ctx, Parse<rec::SendPubSubMessageRequest>(rec::kSendPubSubMessage,
                                                    R"({"channel":"web.out","body":"hi","isEvents":true})")));
  auto out = q->Pop(x.f.ctx, base::DeadlineIn(5s));
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(std::string(out->Body), "hi");
  // This subscription was made on the array directly, so no context given to the web client ends
  // it. Left in place, it would keep the client count above the baseline.
  ASSERT_FALSE(a.DeleteClient(*key));

  // Events store: three sends, then subscriptions from several positions.
  for (const char* b : {"s1", "s2", "s3"})
    ASSERT_FALSE(x.c->SendPubSubMessage(
        x.f.ctx, Parse<rec::SendPubSubMessageRequest>(rec::kSendPubSubMessage,
                                                      Json{{"channel", "web.store"}, {"body", b}}.dump())));
  struct Start {
    const char* type;
    std::string value;
    std::vector<std::string> want;
  };
  // Type "2" starts at the first message, "3" at the last one, and "4" at the sequence in `value`.
  // The three sends are the first on this channel and get sequences 1 to 3, so "4" with "2" yields
  // s2 and s3.
  const Start starts[] = {{"2", "", {"s1", "s2", "s3"}}, {"3", "", {"s3"}}, {"4", "2", {"s2", "s3"}}};
  for (const auto& s : starts) {
    auto [ctx2, stop2] = base::WithCancel(x.f.ctx);
    auto sf = base::MakeChan<rec::SubscribePubSubMessage>(4);
    ASSERT_FALSE(x.c->SubscribeToEventsStore(ctx2, "web.store", "", s.type, s.value, sf, {})) << s.type;
    for (const auto& want : s.want) {
      auto m = Next(sf);
      ASSERT_TRUE(m) << s.type << " missing " << want;
      EXPECT_EQ(m->Body, want);
      EXPECT_GT(m->Sequence, 0);
      EXPECT_GT(m->Timestamp, 0);
    }
    // Ends this subscription before the next one starts. Each of the three rounds leaves one
    // "unsubscribe" log line, which the count at the end relies on.
    stop2();
  }
  auto sf = base::MakeChan<rec::SubscribePubSubMessage>(1);
  // Both calls are refused for their arguments, so they add no unsubscribe line and the expected
  // number stays at three.
  EXPECT_EQ(x.c->SubscribeToEventsStore(x.f.ctx, "web.store", "", "4", "abc", sf, {}).Text(),
            "error parsing sequence value, error: parsing \"abc\": invalid syntax");
  EXPECT_EQ(x.c->SubscribeToEventsStore(x.f.ctx, "web.store", "", "7", "", sf, {}).Text(),
            "invalid subscription type, valid values are 1,2,3,4,5,6");
  // Patterns that may reach the internal channels are refused.
  EXPECT_TRUE(x.c->SubscribeToEvents(x.f.ctx, "torvan.>", "", feed, {}).Is(entities::ErrAccessDenied));
  EXPECT_TRUE(x.c->SubscribeToEvents(x.f.ctx, ">", "", feed, {}).Is(entities::ErrAccessDenied));

  // Ended feeds leave no engine client and log their end once.
  stop();
  // Clients are removed some time after the context ends, so the count is polled, for up to 250
  // times 20 ms, or 5 seconds.
  for (int i = 0; i < 250 && a.ClientsCount() != base; i++) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(a.ClientsCount(), base);
  // The log lines may come later still, so they get a wait of their own, of up to 2 seconds.
  for (int i = 0; i < 100 && x.logs.Grep("unsubscribe to a pub/sub events store").size() < 3; i++)
    std::this_thread::sleep_for(20ms);
  // The quotes in the pattern are needed. Without them it would also match the start of the three
  // store lines and count 4 instead of 1.
  EXPECT_EQ(x.logs.Grep("\"unsubscribe to a pub/sub events\"").size(), 1u);
  EXPECT_EQ(x.logs.Grep("unsubscribe to a pub/sub events store").size(), 3u);
}

// Runs a command from an outside sender to the web client and a query from the web client to an
// outside responder, then a command that nobody answers. In each pair the subscriber is in place
// before the request is sent, since a request without one ends in a time-out.
TEST(WebClient, CommandsAndQueriesBothWays) {
  Fixture x;
  REQUIRE_FIXTURE(x);
  auto& a = *x.f.a;
  const int64_t base = a.ClientsCount();
  auto [sctx, stop] = base::WithCancel(x.f.ctx);
  // The dashboard subscribes to commands; an outside sender's command shows
  // on the feed and the dashboard's answer reaches the sender.
  auto feed = base::MakeChan<rec::SubscribeCQRSRequestMessage>(2);
  ASSERT_FALSE(x.c->SubscribeToCommands(sctx, "web.cmd", "", feed, {}));
  auto answered = base::MakeChan<base::Result<pb::Response>>(1);
  // SendCommand returns only with the answer or an error, so it runs in a task. Called here
  // directly, it would block the test that has to give the answer.
  base::Go([&a, ctx = x.f.ctx, answered] {
    pb::Request r;
    r.RequestTypeData = pb::Request_RequestType::Command;
    r.ClientID = "outside";
    r.Channel = "web.cmd";
    r.Body = "do it";
    // In milliseconds, unlike the web client's requests, which give seconds.
    r.Timeout = 10000;
    (void)answered.TrySend(a.SendCommand(ctx, r));
  });
  auto shown = Next(feed);
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->IsCommand);
  EXPECT_EQ(shown->Body, "do it");
  EXPECT_FALSE(shown->ReplyChannel.empty());
  // The answer finds its sender through the request id and reply channel shown on the feed, so
  // both are passed on unchanged.
  ASSERT_FALSE(x.c->SendCQRSMessageResponse(
      x.f.ctx, Parse<rec::SendCQRSMessageResponse>(
                   rec::kSendCQRSMessageResponse,
                   Json{{"requestId", shown->RequestId}, {"replyChannel", shown->ReplyChannel}, {"body", "done"},
                        {"executed", true}}
                       .dump())));
  // Waits 15 seconds, longer than the command's own 10, so that a time-out arrives here as an
  // error with a text and not as a missing value.
  auto got = Next(answered, 15s);
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << got->error().Text();
  EXPECT_TRUE((*got)->Executed);
  // A reply channel that is no waiting request's is refused.
  EXPECT_EQ(x.c->SendCQRSMessageResponse(
                   x.f.ctx, Parse<rec::SendCQRSMessageResponse>(rec::kSendCQRSMessageResponse,
                                                                R"({"requestId":"r","replyChannel":"_EVENTS_.web.out","body":"x"})"))
                .Text(),
            "invalid reply channel");

  // The dashboard's query is answered by an outside responder, which sees
  // the timeout in milliseconds.
  auto rq = std::make_shared<pkg::client::RequestQueue>(2);
  pb::Subscribe sub;
  sub.SubscribeTypeData = pb::Subscribe_SubscribeType::Queries;
  sub.ClientID = "responder";
  sub.Channel = "web.query";
  auto key = a.SubscribeToQueries(x.f.ctx, sub, rq);
  ASSERT_TRUE(key) << key.error().Text();
  // Shared with the task, so the counter stays alive even if the test returns early while the task
  // still runs.
  auto timeoutSeen = std::make_shared<std::atomic<int32_t>>(0);
  base::Go([&a, ctx = x.f.ctx, rq, timeoutSeen] {
    auto r = rq->Pop(ctx, base::DeadlineIn(10s));
    if (!r) return;
    timeoutSeen->store(r->Timeout);
    pb::Response resp;
    resp.ClientID = "responder";
    resp.RequestID = r->RequestID;
    resp.ReplyChannel = r->ReplyChannel;
    resp.Body = R"({"x":1})";
    resp.Metadata = "meta";
    resp.Executed = true;
    resp.Tags["k"] = "v";
    resp.Timestamp = 1'999'999;
    (void)a.SendResponse(ctx, resp);
  });
  auto qr = x.c->SendCQRSMessageRequest(
      x.f.ctx, Parse<rec::SendCQRSMessageRequest>(rec::kSendCQRSMessageRequest,
                                                  R"({"channel":"web.query","body":"q","timeout":5})"));
  ASSERT_TRUE(qr) << qr.error().Text();
  // The request said 5 seconds and the responder saw 5000. The value is stored before the response
  // is sent, so it is set by the time the answer is here.
  EXPECT_EQ(timeoutSeen->load(), 5000);
  ASSERT_TRUE(qr->Body);
  EXPECT_EQ(*qr->Body, Json::parse(R"({"x":1})"));
  EXPECT_EQ(qr->Metadata, "meta");
  EXPECT_TRUE(qr->Executed);
  EXPECT_EQ(qr->Tags, R"({"k":"v"})");
  // The responder's 1,999,999 comes back divided by 1,000,000 and cut to 1; rounding would have
  // given 2.
  EXPECT_EQ(qr->Timestamp, 1);
  ASSERT_FALSE(a.DeleteClient(*key));

  // No responder: the engine's time-out error comes back unchanged.
  auto none = x.c->SendCQRSMessageRequest(
      x.f.ctx, Parse<rec::SendCQRSMessageRequest>(rec::kSendCQRSMessageRequest,
                                                  R"({"channel":"web.nobody","body":"q","timeout":1,"isCommands":true})"));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(entities::ErrRequestTimeout)) << none.error().Text();

  stop();
  for (int i = 0; i < 250 && a.ClientsCount() != base; i++) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(a.ClientsCount(), base);
}

// Under rules that allow nobody, the web client still works, while a record
// that merely carries its identifier is refused, and so is the unmarked
// events-store subscription.
TEST(WebClient, AccessRulesDoNotApplyButTheIdentifierGrantsNothing) {
  // The one rule allows reading queues to a client named exactly "nobody" on a channel named
  // exactly "none", so it matches nothing this test does.
  config::Config c;
  c.Authorization.PolicyData = R"([{"Queues":true,"ClientID":"^nobody$","Channel":"^none$","Read":true}])";
  auto [authz, err] = services::authorization::CreateAuthorizationService(base::Context::Background(), c);
  ASSERT_FALSE(err) << err.Text();
  array::StartOptions o;
  o.authorization = authz;
  Fixture x(o);
  REQUIRE_FIXTURE(x);
  ASSERT_TRUE(x.Send("web.locked", "body"));
  EXPECT_EQ(x.Receive("web.locked", 1).size(), 1u);
  // Sent to the array directly, with the same identifier and channel that just worked through the
  // web client. The refusal shows that the exemption does not hang on the ClientID text.
  pb::QueueMessage m;
  m.ClientID = "torvan-web-client";
  m.Channel = "web.locked";
  m.Body = "pretending";
  auto r = x.f.a->SendQueueMessage(x.f.ctx, m);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(entities::ErrAccessDenied)) << r.error().Text();
  auto feed = base::MakeChan<rec::SubscribePubSubMessage>(1);
  // Start type "1" is a valid one, so the refusal comes from the access check and not from the
  // arguments.
  EXPECT_TRUE(x.c->SubscribeToEventsStore(x.f.ctx, "web.store", "", "1", "", feed, {}).Is(entities::ErrAccessDenied));
}

// The dashboard's queue stream: one message at a time, acknowledged or
// rejected; a closed stream gives its shown message back.
TEST(WebClient, QueueStream) {
  Fixture x;
  REQUIRE_FIXTURE(x);
  for (const char* b : {"first", "second"}) ASSERT_TRUE(x.Send("web.stream", b));
  auto [sctx, stop] = base::WithCancel(x.f.ctx);
  auto in = base::MakeChan<rec::StreamQueueMessagesRequest>(1);
  auto out = base::MakeChan<rec::StreamQueueMessagesResponse>(4);
  auto done = base::MakeChan<base::Unit>(1);
  // The stream call runs until its context ends, so it gets a task of its own, and `done` tells
  // when it has returned.
  base::Go([c = x.c, sctx = sctx, in, out, done] {
    c->StreamQueueMessages(sctx, in, out);
    (void)done.TrySend(base::Unit{});
  });
  // Sends one request and takes one answer, which keeps the two in step. WaitSeconds is 30 but
  // Next waits only 5, so a poll that finds no message shows up as a failed expectation.
  auto ask = [&](std::string_view type, const std::string& channel = "web.stream") {
    rec::StreamQueueMessagesRequest r;
    r.RequestType = std::string(type);
    r.Channel = channel;
    r.VisibilitySeconds = 30;
    r.WaitSeconds = 30;
    r.RefSequence = 1;
    EXPECT_EQ(in.Send(r, x.f.ctx), base::ChanStatus::kOk);
    auto got = Next(out);
    EXPECT_TRUE(got) << type;
    return got ? *got : rec::StreamQueueMessagesResponse{};
  };

  auto ack = ask(rec::kAckQueueMessages);
  EXPECT_EQ(ack.Error, "no active stream");
  EXPECT_TRUE(ack.IsError);
  auto p1 = ask(rec::kStreamQueueMessages);
  ASSERT_TRUE(p1.Message) << p1.Error;
  EXPECT_EQ(p1.Message->Body, "first");
  EXPECT_EQ(p1.RequestType, "stream_queue_messages");
  // A new poll is refused while a shown message is still open. The refusal leaves that message as
  // it was, since the acknowledgement that follows succeeds.
  auto again = ask(rec::kStreamQueueMessages);
  EXPECT_EQ(again.Error, "error polling queue messages, previous request is not finished yet");
  ack = ask(rec::kAckQueueMessages);
  EXPECT_FALSE(ack.IsError) << ack.Error;
  EXPECT_EQ(ack.RequestType, "ack_queue_messages");
  EXPECT_FALSE(ack.Message);

  auto p2 = ask(rec::kStreamQueueMessages);
  ASSERT_TRUE(p2.Message) << p2.Error;
  EXPECT_EQ(p2.Message->Body, "second");
  auto rej = ask(rec::kRejectQueueMessages);
  EXPECT_FALSE(rej.IsError) << rej.Error;
  // The rejected message is back in its queue: the next poll takes it again.
  auto p3 = ask(rec::kStreamQueueMessages);
  ASSERT_TRUE(p3.Message) << p3.Error;
  EXPECT_EQ(p3.Message->Body, "second");
  auto reserved = ask(rec::kStreamQueueMessages, "torvan_reports.1.x");
  EXPECT_TRUE(reserved.IsError);

  // Closing the stream with "second" shown gives it back to the queue.
  stop();
  // Waits until the stream call has returned, so that the receives below do not compete with an
  // open stream.
  ASSERT_TRUE(Next(done));
  std::vector<rec::ReceiveQueueMessageResponse> back;
  // The message may reach the queue again a little after the stream has ended, so the receive is
  // repeated until something comes back, at most 50 times.
  for (int i = 0; i < 50 && back.empty(); i++) back = x.Receive("web.stream", 5);
  // Exactly one message is left: "second" was given back, while "first" was acknowledged and must
  // not reappear.
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].Body, "second");
  EXPECT_EQ(x.logs.Grep("stream queue messages started").size(), 1u);
  EXPECT_EQ(x.logs.Grep("stream queue messages stopped").size(), 1u);
}

}  // namespace
}  // namespace torvan::services::api::actions
