// The pattern service end to end on both embedded brokers in process.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/timer.h"
#include "broker/server/vuzivo/server/client.h"
#include "broker/server/vuzivo/server/server.h"
#include "pkg/entities/errors.h"
#include "services/array/array.h"
#include "services/array/testing/array.h"

namespace torvan::tests::engine {
namespace {

namespace arr = torvan::services::array;
namespace pb = torvan::protobuf;
namespace entities = torvan::pkg::entities;
using namespace std::chrono_literals;
using pkg::client::EventQueue;
using pkg::client::RequestQueue;

using Fixture = arr::testing::ArrayOnBrokers;

pb::Subscribe Sub(pb::Subscribe_SubscribeType t, std::string channel, std::string client = "sub-1") {
  pb::Subscribe s;
  s.SubscribeTypeData = t;
  s.Channel = std::move(channel);
  s.ClientID = std::move(client);
  if (t == pb::Subscribe_SubscribeType::EventsStore) s.EventsStoreTypeData = pb::Subscribe_EventsStoreType::StartNewOnly;
  return s;
}

pb::Event Ev(std::string channel, std::string body = "hello", std::string client = "sender-1") {
  pb::Event e;
  e.Channel = std::move(channel);
  e.ClientID = std::move(client);
  e.Body = std::move(body);
  return e;
}

// A core subscription is in force once the server has read it: a round trip
// on the subscriber's connection makes sure before anything is sent.
std::string Ready(const arr::Array& a, const base::Result<std::string>& key) {
  EXPECT_TRUE(key) << key.error().Text();
  if (!key) return {};
  auto c = a.GetClient(*key);
  EXPECT_TRUE(c);
  if (c) EXPECT_FALSE(c->BaseConn()->Flush());
  return *key;
}

// The next record within `d`, or the error.
template <class Q>
auto Next(Q& q, base::Duration d = 5s) {
  return q->Pop(base::Context::Background(), base::DeadlineIn(d));
}

TEST(ArrayE2E, EventsEventsStoreCommandsAndQueries) {
  Fixture f;
  ASSERT_TRUE(f.a) << f.err.Text() << f.brokers.err;
  auto& a = *f.a;

  auto eq = std::make_shared<EventQueue>(10);
  auto key = a.SubscribeEvents(f.ctx, Sub(pb::Subscribe_SubscribeType::Events, "orders.*"), eq);
  Ready(a, key);
  auto sq = std::make_shared<EventQueue>(10);
  auto skey = a.SubscribeEventsStore(f.ctx, Sub(pb::Subscribe_SubscribeType::EventsStore, "ledger", "store-sub"), sq);
  ASSERT_TRUE(skey) << skey.error().Text();
  EXPECT_EQ(*skey, "store-sub");
  EXPECT_EQ(a.ClientsCount(), 2);

  auto e = Ev("orders.new");
  auto r = a.SendEvents(f.ctx, e);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->Sent);
  EXPECT_EQ(r->EventID.size(), 22u);
  EXPECT_EQ(e.EventID, r->EventID);
  auto got = Next(eq);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->EventID, r->EventID);
  EXPECT_EQ(got->Body, "hello");

  auto se = Ev("ledger", "entry");
  se.Store = true;
  ASSERT_TRUE(a.SendEventsStore(f.ctx, se));
  auto sgot = Next(sq);
  ASSERT_TRUE(sgot) << sgot.error().Text();
  EXPECT_EQ(sgot->Body, "entry");
  EXPECT_EQ(sgot->Sequence, 1u);

  // A responder for commands and one for queries, answering through Array.
  auto cq = std::make_shared<RequestQueue>(10);
  auto ckey = a.SubscribeToCommands(f.ctx, Sub(pb::Subscribe_SubscribeType::Commands, "jobs", "worker"), cq);
  Ready(a, ckey);
  auto qq = std::make_shared<RequestQueue>(10);
  auto qkey = a.SubscribeToQueries(f.ctx, Sub(pb::Subscribe_SubscribeType::Queries, "prices", "oracle"), qq);
  Ready(a, qkey);
  std::atomic<int> answered{0};
  // The responders end with their own context, and the test waits for them.
  auto [rctx, rcancel] = base::WithCancel(f.ctx);
  base::WaitGroup responders;
  auto responder = [&, rctx = rctx](std::shared_ptr<RequestQueue> q) {
    responders.Add();
    base::Go([&a, &answered, &responders, q, rctx] {
      while (auto req = q->Pop(rctx)) {
        pb::Response res;
        res.ClientID = "worker";
        res.RequestID = req->RequestID;
        res.ReplyChannel = req->ReplyChannel;
        res.Metadata = "meta";
        res.Body = "answer";
        res.Executed = true;
        EXPECT_FALSE(a.SendResponse(rctx, res));
        answered++;
      }
      responders.Done();
    });
  };
  responder(cq);
  responder(qq);

  pb::Request cmd;
  cmd.RequestTypeData = pb::Request_RequestType::Command;
  cmd.ClientID = "asker";
  cmd.Channel = "jobs";
  cmd.Body = "run";
  cmd.Timeout = 5000;
  auto cr = a.SendCommand(f.ctx, cmd);
  ASSERT_TRUE(cr) << cr.error().Text();
  EXPECT_TRUE(cr->Executed);
  EXPECT_TRUE(cr->Body.empty());

  pb::Request qry = cmd;
  qry.RequestID.clear();
  qry.RequestTypeData = pb::Request_RequestType::Query;
  qry.Channel = "prices";
  qry.CacheKey = "k";
  qry.CacheTTL = 60000;
  auto qr = a.SendQuery(f.ctx, qry);
  ASSERT_TRUE(qr) << qr.error().Text();
  EXPECT_EQ(qr->Body, "answer");
  EXPECT_FALSE(qr->CacheHit);
  qry.RequestID = "second";
  auto qr2 = a.SendQuery(f.ctx, qry);
  ASSERT_TRUE(qr2);
  EXPECT_TRUE(qr2->CacheHit);
  EXPECT_EQ(qr2->RequestID, "second");
  EXPECT_EQ(answered.load(), 2);

  // A reply to anything but a request's reply subject is refused.
  pb::Response forged;
  forged.ClientID = "worker";
  forged.RequestID = "x";
  forged.ReplyChannel = "_EVENTS_.orders.new";
  EXPECT_TRUE(a.SendResponse(f.ctx, forged));

  rcancel();
  responders.Wait();
  for (auto& k : {*key, *skey, *ckey, *qkey}) EXPECT_FALSE(a.DeleteClient(k));
  EXPECT_EQ(a.ClientsCount(), 0);
}

TEST(ArrayE2E, RegistryCounts) {
  Fixture f;
  ASSERT_TRUE(f.a) << f.err.Text();
  auto& a = *f.a;
  auto c1 = a.NewStoreClient(f.ctx, "same-id");
  auto c2 = a.NewStoreClient(f.ctx, "same-id");
  ASSERT_TRUE(c1 && c2) << (c1 ? c2.error().Text() : c1.error().Text());
  EXPECT_EQ(*c1, *c2);
  EXPECT_EQ(a.ClientsCount(), 2);
  EXPECT_EQ(a.GetClientsList(), std::vector<std::string>{"same-id"});
  EXPECT_FALSE(a.DeleteClient("same-id"));
  EXPECT_FALSE((*c1)->IsUp());
  EXPECT_FALSE(a.DeleteClient("same-id"));
  EXPECT_EQ(a.ClientsCount(), 0);
  EXPECT_FALSE(a.DeleteClient("never-made"));
  EXPECT_EQ(a.ClientsCount(), -1);

  EXPECT_EQ(a.NewClient(f.ctx, "", "x").error(), entities::ErrInvalidClientID);
  EXPECT_EQ(a.NewStoreClient(f.ctx, "").error(), entities::ErrInvalidClientID);
  auto raw = a.NewRawRivuClient(f.ctx, "raw");
  ASSERT_TRUE(raw);
  EXPECT_EQ(a.ClientsCount(), -1);
  (*raw)->Disconnect();
}

TEST(ArrayE2E, StoreUnreachableGives402After21Attempts) {
  // A streaming server that does not answer costs the client's 30 s connect
  // wait per attempt; a maker that fails at once shows the same loop.
  std::atomic<int> attempts{0};
  arr::StartOptions o;
  o.connectPause = 5ms;
  o.newStoreClient = [&](pkg::client::OptionsPtr opts) -> base::Result<pkg::client::RivuClientPtr> {
    attempts++;
    EXPECT_EQ(opts->ClientID, "shared-stored-client-_at_node-1");
    return base::Unexpected(base::Error::New("divo: connect request timeout (possibly wrong cluster ID?)"));
  };
  Fixture f(o, {.streaming = false});
  ASSERT_TRUE(f.brokers.ok);
  EXPECT_EQ(attempts.load(), 21);
  ASSERT_FALSE(f.a);
  EXPECT_EQ(f.err, entities::ErrPersistenceServerNotReady);
  auto tries = f.logs.Grep("try to connect to stream server for shared store client, attempt: ");
  ASSERT_EQ(tries.size(), 22u);
  EXPECT_NE(tries.back().find("attempt: 21"), std::string::npos);
  EXPECT_EQ(f.logs.Grep("connection to stream server for shared store client failed, error: ").size(), 21u);
}

TEST(ArrayE2E, CloseEndsWithinTenSecondsWithSubscribersOpen) {
  Fixture f;
  ASSERT_TRUE(f.a) << f.err.Text();
  auto& a = *f.a;
  std::vector<std::shared_ptr<EventQueue>> queues;
  for (int i = 0; i < 4; i++) {
    auto q = std::make_shared<EventQueue>(1);
    queues.push_back(q);
    Ready(a, a.SubscribeEvents(f.ctx, Sub(pb::Subscribe_SubscribeType::Events, "busy"), q));
  }
  auto sq = std::make_shared<EventQueue>(1);
  ASSERT_TRUE(a.SubscribeEventsStore(f.ctx, Sub(pb::Subscribe_SubscribeType::EventsStore, "busy", "st"), sq));
  // Fill the queues so deliveries are waiting when Close begins.
  for (int i = 0; i < 3; i++) {
    auto e = Ev("busy");
    ASSERT_TRUE(a.SendEvents(f.ctx, e));
    auto s = Ev("busy");
    s.Store = true;
    ASSERT_TRUE(a.SendEventsStore(f.ctx, s));
  }
  auto start = base::Now();
  a.Close();
  EXPECT_LT(base::Now() - start, 10s);
  EXPECT_TRUE(a.Stopped.TryRecv().ok());
  EXPECT_EQ(a.ClientsCount(), 0);
  EXPECT_EQ(a.NewClient(f.ctx, "", "x").error(), entities::ErrShutdownMode);
  auto e = Ev("busy");
  EXPECT_EQ(a.SendEvents(f.ctx, e).error(), entities::ErrShutdownMode);
  EXPECT_EQ(a.SubscribeEvents(f.ctx, Sub(pb::Subscribe_SubscribeType::Events, "torvan_monitor"), queues[0]).error(),
            entities::ErrShutdownMode);
  EXPECT_EQ(f.logs.Grep("array shutdown is completed").size(), 1u);
}

TEST(ArrayE2E, ReservedChannelsNeedTheInProcessMarker) {
  Fixture f;
  ASSERT_TRUE(f.a) << f.err.Text();
  auto& a = *f.a;
  auto inproc = arr::WithInProcessMarker(f.ctx);

  // Outside: no sends and no subscriptions by name.
  for (std::string ch : {"torvan_monitor", "torvan_reports.3.orders", "torvan.cluster.internal.requests"}) {
    auto e = Ev(ch);
    EXPECT_EQ(a.SendEvents(f.ctx, e).error(), entities::ErrAccessDenied) << ch;
    auto q = std::make_shared<EventQueue>(1);
    EXPECT_EQ(a.SubscribeEvents(f.ctx, Sub(pb::Subscribe_SubscribeType::Events, ch), q).error(),
              entities::ErrAccessDenied);
  }
  pb::Request req;
  req.RequestTypeData = pb::Request_RequestType::Query;
  req.ClientID = "x";
  req.Channel = "torvan.cluster.internal.requests";
  req.Timeout = 100;
  EXPECT_EQ(a.SendQuery(f.ctx, req).error(), entities::ErrAccessDenied);
  EXPECT_EQ(a.ClientsCount(), 0);

  // An outside wildcard gets every channel but the reserved ones; an
  // in-process one gets them too.
  auto outside = std::make_shared<EventQueue>(10);
  Ready(a, a.SubscribeEvents(f.ctx, Sub(pb::Subscribe_SubscribeType::Events, ">"), outside));
  auto inside = std::make_shared<EventQueue>(10);
  Ready(a, a.SubscribeEvents(inproc, Sub(pb::Subscribe_SubscribeType::Events, ">"), inside));
  auto reg = Ev("torvan_monitor", "registration");
  auto rr = a.SendEvents(inproc, reg);
  ASSERT_TRUE(rr) << rr.error().Text();
  EXPECT_TRUE(rr->Sent) << rr->Error;
  auto plain = Ev("orders", "plain");
  ASSERT_TRUE(a.SendEvents(f.ctx, plain));
  auto in1 = Next(inside);
  ASSERT_TRUE(in1);
  EXPECT_EQ(in1->Channel, "torvan_monitor");
  auto out1 = Next(outside);
  ASSERT_TRUE(out1);
  EXPECT_EQ(out1->Channel, "orders");
  EXPECT_FALSE(outside->TryPop());
}

TEST(ArrayE2E, RoutedEventsAreTaggedAndEachCopyAuthorized) {
  auto [rctx, rcancel] = base::WithCancel(base::Context::Background());
  config::Config rc;
  auto router = services::routing::CreateRoutingService(rctx, rc);
  ASSERT_TRUE(router) << router.error().Text();
  config::Config ac;
  ac.Authorization.PolicyData =
      R"([{"Events":true,"EventsStore":true,"ClientID":".*","Channel":"^(r1|r2|sink)$","Read":true,"Write":true}])";
  auto [authz, aerr] = services::authorization::CreateAuthorizationService(rctx, ac);
  ASSERT_FALSE(aerr) << aerr.Text();

  arr::StartOptions o;
  o.router = *router;
  o.authorization = authz;
  Fixture f(o);
  ASSERT_TRUE(f.a) << f.err.Text();
  auto& a = *f.a;
  auto q1 = std::make_shared<EventQueue>(10), q2 = std::make_shared<EventQueue>(10);
  auto qs = std::make_shared<EventQueue>(10);
  Ready(a, a.SubscribeEvents(f.ctx, Sub(pb::Subscribe_SubscribeType::Events, "r1"), q1));
  Ready(a, a.SubscribeEvents(f.ctx, Sub(pb::Subscribe_SubscribeType::Events, "r2"), q2));
  ASSERT_TRUE(a.SubscribeEventsStore(f.ctx, Sub(pb::Subscribe_SubscribeType::EventsStore, "sink", "st"), qs));

  // r1 and r2 are allowed, "denied" is not: the first copy's result comes
  // back, the refused copy is only logged.
  auto e = Ev("r1;denied;r2;events_store:sink");
  auto r = a.SendEvents(f.ctx, e);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->Sent);
  for (auto* q : {&q1, &q2, &qs}) {
    auto got = Next(*q);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Tags.at("X-TORVAN-ROUTED"), "true");
  }
  for (int i = 0; i < 500 && f.logs.Grep("error sending routed event to events channel denied").empty(); i++)
    base::SleepFor(10ms);
  auto lines = f.logs.Grep("error sending routed event to events channel denied: Error 412: access denied to resource");
  EXPECT_EQ(lines.size(), 1u);

  // A denied first copy fails the operation and sends nothing else.
  auto d = Ev("denied;r1");
  EXPECT_EQ(a.SendEvents(f.ctx, d).error(), entities::ErrAccessDenied);
  // No copy of the operation's own kind: the routing error.
  auto none = Ev("events_store:sink");
  EXPECT_FALSE(a.SendEvents(f.ctx, none));
  base::SleepFor(200ms);
  EXPECT_FALSE(q1->TryPop());
  EXPECT_FALSE(qs->TryPop());
  rcancel();
}

TEST(ArrayE2E, RouteStringWithoutRoutingService) {
  Fixture f;
  ASSERT_TRUE(f.a) << f.err.Text();
  auto e = Ev("a;b");
  EXPECT_EQ(f.a->SendEvents(f.ctx, e).error(), arr::ErrNoRouter);
  auto s = Ev("a:b");
  EXPECT_EQ(f.a->SendEventsStore(f.ctx, s).error(), arr::ErrNoRouter);
}

TEST(ArrayE2E, StorageGuardStopsOnlyPersistentSends) {
  std::atomic<int64_t> available{50};
  arr::StartOptions o;
  o.disk = [&] { return base::Result<pkg::storage::DiskUsage>(pkg::storage::DiskUsage{1000, available.load()}); };
  Fixture f(o);
  ASSERT_TRUE(f.a) << f.err.Text();
  auto& a = *f.a;
  // The first measurement comes 5 s after the start: 95 % still allows.
  for (int i = 0; i < 700 && a.StorageUtilization() == 0; i++) base::SleepFor(10ms);
  EXPECT_DOUBLE_EQ(a.StorageUtilization(), 95.0);
  EXPECT_TRUE(a.AllowStorageUsage());
  available = 49;  // 95.1 %: refused from the next measurement (2 s later)
  for (int i = 0; i < 400 && a.AllowStorageUsage(); i++) base::SleepFor(10ms);
  EXPECT_FALSE(a.AllowStorageUsage());
  auto s = Ev("ledger");
  s.Store = true;
  auto r = a.SendEventsStore(f.ctx, s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "storage has reached to 95.1% utilization and is not allowed to send more events store messages");
  auto e = Ev("ledger");
  EXPECT_TRUE(a.SendEvents(f.ctx, e));
}

TEST(ArrayE2E, DeleteClientCanRemoveTheDurable) {
  Fixture f;
  ASSERT_TRUE(f.a) << f.err.Text();
  auto& a = *f.a;
  auto send = [&](std::string body) {
    auto e = Ev("durables", body);
    e.Store = true;
    ASSERT_TRUE(a.SendEventsStore(f.ctx, e));
  };
  // Subscribes, takes one message, leaves (removing the durable or not),
  // misses one, comes back with the same identifier: what comes first?
  auto round = [&](const std::string& id, bool remove) -> std::string {
    auto q = std::make_shared<EventQueue>(10);
    EXPECT_TRUE(a.SubscribeEventsStore(f.ctx, Sub(pb::Subscribe_SubscribeType::EventsStore, "durables", id), q));
    send("taken-" + id);
    auto got = Next(q);
    EXPECT_TRUE(got);
    base::SleepFor(100ms);  // the acknowledgement reaches the server
    a.DeleteClient(id, remove);
    send("missed-" + id);
    auto again = std::make_shared<EventQueue>(10);
    EXPECT_TRUE(a.SubscribeEventsStore(f.ctx, Sub(pb::Subscribe_SubscribeType::EventsStore, "durables", id), again));
    send("after-" + id);
    auto first = Next(again);
    a.DeleteClient(id, true);
    return first ? std::string(first->Body) : first.error().Text();
  };
  EXPECT_EQ(round("kept", false), "missed-kept");       // the durable resumed
  EXPECT_EQ(round("removed", true), "after-removed");  // a fresh start at new messages
}

}  // namespace
}  // namespace torvan::tests::engine

namespace torvan::tests::engine {
namespace {

TEST(ArrayE2E, RegistryUnderConcurrentCreationsAndDeletions) {
  Fixture f;
  ASSERT_TRUE(f.a) << f.err.Text();
  auto& a = *f.a;
  // Eight tasks make and delete clients under four shared keys: every
  // creation is paired with one deletion, so the count ends at zero.
  constexpr int kTasks = 8, kRounds = 5;
  base::WaitGroup wg;
  std::atomic<int> failures{0};
  for (int t = 0; t < kTasks; t++) {
    wg.Add();
    base::Go([&, t] {
      for (int i = 0; i < kRounds; i++) {
        std::string key = "key-" + std::to_string((t + i) % 4);
        auto c = a.NewClient(f.ctx, key, "client-" + std::to_string(t));
        if (!c) {
          failures++;
          continue;
        }
        (void)a.GetClientsList();
        (void)a.DeleteClient(key);
      }
      wg.Done();
    });
  }
  ASSERT_TRUE(wg.WaitUntil(base::DeadlineIn(60s)));
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(a.ClientsCount(), 0);
  EXPECT_TRUE(a.GetClientsList().empty());
}

// Access control on the real brokers.
struct Secured : Fixture {
  static arr::StartOptions With(std::shared_ptr<services::authorization::Service> s) {
    arr::StartOptions o;
    o.authorization = std::move(s);
    return o;
  }
  explicit Secured(std::shared_ptr<services::authorization::Service> s) : Fixture(With(std::move(s))) {}
};

std::shared_ptr<services::authorization::Service> AccessList(const char* json) {
  config::Config c;
  c.Authorization.PolicyData = json;
  auto [s, err] = services::authorization::CreateAuthorizationService(base::Context::Background(), c);
  EXPECT_FALSE(err) << err.Text();
  return s;
}

constexpr const char* kRules = R"([
  {"Events":true,"ClientID":"^sender-1$","Channel":"^open$","Write":true},
  {"Events":true,"ClientID":"^sub-1$","Channel":".*","Read":true},
  {"Commands":true,"ClientID":"^asker$","Channel":"^jobs$","Write":true},
  {"Commands":true,"ClientID":"^worker$","Channel":"^jobs$","Read":true}
])";

TEST(ArrayE2E, DeniedSendReachesNoSubscriber) {
  Secured f(AccessList(kRules));
  ASSERT_TRUE(f.a) << f.err.Text();
  auto& a = *f.a;
  auto q = std::make_shared<EventQueue>(10);
  Ready(a, a.SubscribeEvents(f.ctx, Sub(pb::Subscribe_SubscribeType::Events, ">"), q));
  auto denied = Ev("closed");
  EXPECT_EQ(a.SendEvents(f.ctx, denied).error(), entities::ErrAccessDenied);
  auto other = Ev("open", "x", "intruder");
  EXPECT_EQ(a.SendEvents(f.ctx, other).error(), entities::ErrAccessDenied);
  auto allowed = Ev("open", "allowed");
  ASSERT_TRUE(a.SendEvents(f.ctx, allowed));
  auto got = Next(q);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Body, "allowed");  // the first to arrive: the refused ones were never sent
  // A subscriber without a read rule is refused before any client is made.
  auto q2 = std::make_shared<EventQueue>(1);
  EXPECT_EQ(a.SubscribeEvents(f.ctx, Sub(pb::Subscribe_SubscribeType::Events, "open", "sub-2"), q2).error(),
            entities::ErrAccessDenied);
}

// The command, its delivery to the responder and the reply all pass the
// access check: the reply because it goes to the request's reply subject.
TEST(ArrayE2E, AllowedCommandIsAnsweredWithAccessControlOn) {
  Secured f(AccessList(kRules));
  ASSERT_TRUE(f.a) << f.err.Text();
  auto& a = *f.a;
  auto cq = std::make_shared<RequestQueue>(10);
  Ready(a, a.SubscribeToCommands(f.ctx, Sub(pb::Subscribe_SubscribeType::Commands, "jobs", "worker"), cq));
  base::Error replyErr = base::Error::New("no request");
  base::WaitGroup wg;
  wg.Add();
  base::Go([&] {
    if (auto req = cq->Pop(f.ctx, base::DeadlineIn(10s))) {
      pb::Response res;
      res.ClientID = "worker";
      res.RequestID = req->RequestID;
      res.ReplyChannel = req->ReplyChannel;
      res.Executed = true;
      replyErr = a.SendResponse(f.ctx, res);
    }
    wg.Done();
  });
  pb::Request cmd;
  cmd.RequestTypeData = pb::Request_RequestType::Command;
  cmd.ClientID = "asker";
  cmd.Channel = "jobs";
  cmd.Body = "run";
  cmd.Timeout = 5000;
  auto r = a.SendCommand(f.ctx, cmd);
  wg.Wait();  // the responder ends at its request or within 10 s
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->Executed);
  EXPECT_FALSE(replyErr) << replyErr.Text();
  // A "reply" to any other subject is refused by access control.
  pb::Response forged;
  forged.ClientID = "worker";
  forged.RequestID = "x";
  forged.ReplyChannel = "_COMMANDS_.jobs";
  EXPECT_EQ(a.SendResponse(f.ctx, forged), entities::ErrAccessDenied);
  cmd.ClientID = "worker";
  EXPECT_EQ(a.SendCommand(f.ctx, cmd).error(), entities::ErrAccessDenied);
}

TEST(ArrayE2E, WithAuthenticationASendUnderAnotherIdIsRefused) {
  Secured f(AccessList(kRules));
  ASSERT_TRUE(f.a) << f.err.Text();
  auto& a = *f.a;
  auto claims = std::make_shared<services::authentication::Claims>();
  claims->StandardClaims.Subject = "sender-1";
  auto ctx = services::authentication::WithClaims(f.ctx, claims);
  auto own = Ev("open", "mine", "sender-1");
  EXPECT_TRUE(a.SendEvents(ctx, own));
  // The token holder of "sender-1" cannot act as another client, not even
  // one the rules would allow.
  auto forged = Ev("open", "forged", "sub-1");
  EXPECT_EQ(a.SendEvents(ctx, forged).error(), entities::ErrAccessDenied);
  auto noSub = std::make_shared<services::authentication::Claims>();
  auto ctx2 = services::authentication::WithClaims(f.ctx, noSub);
  auto e = Ev("open", "x", "sender-1");
  EXPECT_EQ(a.SendEvents(ctx2, e).error(), entities::ErrAccessDenied);
  // The management API's own calls skip the check.
  auto internal = Ev("anything", "x", "dashboard");
  EXPECT_TRUE(a.SendEvents(arr::WithInProcessMarker(f.ctx), internal));
}

}  // namespace
}  // namespace torvan::tests::engine

namespace torvan::tests::engine {
namespace {

// Each subscriber has its own connection: one that never reads loses
// messages after the delivery wait and slows nobody else.
TEST(ArrayE2E, StalledSubscriberSlowsNobodyElse) {
  arr::StartOptions o;
  o.clientDeadline = 100ms;
  Fixture f(o);
  ASSERT_TRUE(f.a) << f.err.Text();
  auto& a = *f.a;
  auto stalled = std::make_shared<EventQueue>(1);
  Ready(a, a.SubscribeEvents(f.ctx, Sub(pb::Subscribe_SubscribeType::Events, "stall", "stalled"), stalled));
  auto reader = std::make_shared<EventQueue>(100);
  Ready(a, a.SubscribeEvents(f.ctx, Sub(pb::Subscribe_SubscribeType::Events, "stall", "reader"), reader));
  for (int i = 0; i < 5; i++) {
    auto e = Ev("stall", "m" + std::to_string(i));
    ASSERT_TRUE(a.SendEvents(f.ctx, e));
  }
  for (int i = 0; i < 5; i++) {
    auto got = Next(reader);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Body, "m" + std::to_string(i));
  }
  // The stalled subscriber's own delivery task fills its one slot in its own
  // time; the others then wait out the delivery deadline and are dropped.
  for (int i = 0; i < 500 && stalled->Len() == 0; i++) base::SleepFor(10ms);
  EXPECT_EQ(stalled->Len(), 1u);
}

// Closes the message server's side of an internal connection as the server
// does on a control line past its limit: an error, then the close, after
// which the client does not reconnect on its own.
void KillFromServer(const arr::testing::Brokers& b, const std::shared_ptr<broker::client::rivu::Conn>& nc) {
  namespace vs = broker::server::vuzivo::server;
  auto cid = nc->GetClientID();
  ASSERT_TRUE(cid) << cid.error().Text();
  auto c = b.MessageServer()->GetClient(*cid);
  ASSERT_TRUE(c);
  c->sendErr("maximum control line exceeded");
  c->closeConnection(vs::MaxControlLineExceeded);
  // The client has seen it once its connection is closed.
  for (int i = 0; i < 500 && !nc->IsClosed(); i++) base::SleepFor(10ms);
  ASSERT_TRUE(nc->IsClosed());
}

// Sends until one is sent and delivered; every send before it must fail
// openly (an error or Sent false), never answer Sent for a lost message.
template <class Send>
base::Duration UntilDelivered(Send send, const std::shared_ptr<EventQueue>& q) {
  auto start = base::Now();
  while (base::Now() - start < 10s) {
    auto r = send();
    if (r && r->Sent) {
      auto got = Next(q, 2s);
      EXPECT_TRUE(got) << "answered Sent but never delivered";
      return base::Now() - start;
    }
    base::SleepFor(10ms);
  }
  ADD_FAILURE() << "no send worked again";
  return 10s;
}

TEST(ArrayE2E, LostSharedConnectionsAreReplaced) {
  std::atomic<bool> failStore{false};
  base::Mutex mu;
  std::vector<bool> reports;
  arr::StartOptions o;
  o.newStoreClient = [&](pkg::client::OptionsPtr opts) -> base::Result<pkg::client::RivuClientPtr> {
    if (failStore.load()) return base::Unexpected(base::Error::New("store refused"));
    return pkg::client::NewRivuStoreClient(opts);
  };
  o.onConnections = [&](bool up) {
    std::lock_guard l(mu);
    reports.push_back(up);
  };
  Fixture f(o);
  ASSERT_TRUE(f.a) << f.err.Text() << f.brokers.err;
  auto& a = *f.a;
  auto eq = std::make_shared<EventQueue>(100);
  Ready(a, a.SubscribeEvents(f.ctx, Sub(pb::Subscribe_SubscribeType::Events, "heal"), eq));
  auto sq = std::make_shared<EventQueue>(100);
  ASSERT_TRUE(a.SubscribeEventsStore(f.ctx, Sub(pb::Subscribe_SubscribeType::EventsStore, "heal", "heal-store"), sq));

  // The shared core client: events, and a command with its responder.
  auto old = a.SharedClient();
  KillFromServer(f.brokers, old->BaseConn());
  auto took = UntilDelivered([&] { auto e = Ev("heal"); return a.SendEvents(f.ctx, e); }, eq);
  EXPECT_NE(a.SharedClient(), old);
  EXPECT_LT(took, 5s);
  auto cq = std::make_shared<RequestQueue>(10);
  Ready(a, a.SubscribeToCommands(f.ctx, Sub(pb::Subscribe_SubscribeType::Commands, "heal.jobs", "worker"), cq));
  base::Go([&a, cq, ctx = f.ctx] {
    if (auto req = cq->Pop(ctx, base::DeadlineIn(10s))) {
      pb::Response res;
      res.ClientID = "worker", res.RequestID = req->RequestID, res.ReplyChannel = req->ReplyChannel;
      res.Executed = true;
      (void)a.SendResponse(ctx, res);
    }
  });
  pb::Request cmd;
  cmd.ClientID = "asker", cmd.Channel = "heal.jobs", cmd.Timeout = 5000, cmd.Body = "do";
  auto answer = a.SendCommand(f.ctx, cmd);
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_TRUE(answer->Executed);

  // The shared store client, while no replacement can be made: the broker
  // hears that a pattern cannot work, then that it works again.
  failStore.store(true);
  auto oldStore = a.SharedStoreClient();
  KillFromServer(f.brokers, oldStore->BaseConn());
  for (int i = 0; i < 500 && a.ConnectionsUp(); i++) base::SleepFor(10ms);
  EXPECT_FALSE(a.ConnectionsUp());
  auto refused = [&] { auto e = Ev("heal", "stored"); return a.SendEventsStore(f.ctx, e); }();
  EXPECT_TRUE(!refused || !refused->Sent) << "a send on a lost connection answered Sent";
  failStore.store(false);
  took = UntilDelivered([&] { auto e = Ev("heal", "stored"); return a.SendEventsStore(f.ctx, e); }, sq);
  EXPECT_LT(took, 5s);
  for (int i = 0; i < 500 && !a.ConnectionsUp(); i++) base::SleepFor(10ms);
  EXPECT_TRUE(a.ConnectionsUp());
  {
    std::lock_guard l(mu);
    EXPECT_EQ(reports, (std::vector<bool>{false, true}));
  }

  // A pooled queue sender and the shared queue client (the delayed-message
  // processor moves to its replacement).
  pb::QueueMessage m;
  m.ClientID = "q-sender", m.Channel = "heal-q", m.Body = "first";
  auto sent = a.SendQueueMessage(f.ctx, m);
  ASSERT_TRUE(sent && !sent->IsError) << (sent ? sent->Error : sent.error().Text());
  auto pooled = a.QueueClientsPool()->Lookup("heal-q-sender");
  ASSERT_TRUE(pooled);
  KillFromServer(f.brokers, pooled->Client->BaseConn());
  auto oldQueue = a.SharedQueueClient();
  KillFromServer(f.brokers, oldQueue->BaseConn());
  for (int i = 0; i < 500 && a.SharedQueueClient() == oldQueue; i++) base::SleepFor(10ms);
  EXPECT_NE(a.SharedQueueClient(), oldQueue);
  for (int i = 0; i < 500 && !pooled->Client->IsLost(); i++) base::SleepFor(10ms);
  m.MessageID.clear();
  m.Body = "delayed";
  m.Policy.emplace().DelaySeconds = 1;
  sent = a.SendQueueMessage(f.ctx, m);
  ASSERT_TRUE(sent && !sent->IsError) << (sent ? sent->Error : sent.error().Text());
  pb::ReceiveQueueMessagesRequest pull;
  pull.ClientID = "q-reader", pull.Channel = "heal-q", pull.MaxNumberOfMessages = 2, pull.WaitTimeSeconds = 10;
  std::vector<std::string> bodies;
  for (int i = 0; i < 3 && bodies.size() < 2; i++) {
    auto got = a.ReceiveQueueMessages(f.ctx, pull);
    ASSERT_TRUE(got) << got.error().Text();
    for (auto& msg : got->Messages) bodies.push_back(std::string(msg.Body));
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"first", "delayed"}));
}

}  // namespace
}  // namespace torvan::tests::engine
