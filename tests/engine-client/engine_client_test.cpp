// The engine's internal clients against both embedded brokers in process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "broker/client/rivu/errors.h"
#include "pkg/entities/errors.h"
#include "fixture.h"

namespace torvan::tests::engine_client {
namespace {

namespace ent = torvan::pkg::entities;
namespace pb = torvan::protobuf;
using ST = pb::Subscribe_EventsStoreType;

// Drives the engine's internal clients against brokers that each test makes for itself, through
// events, stored events, commands, queries and batch dispatch. Small builders fill the records, a
// subscribing client feeds a bounded queue given by the test, and PopIn reads that queue with a
// deadline, so that a missing message fails a test instead of hanging it. Queue capacities are
// part of the tests: a large one rules out drops, while a capacity of 1 forces the slow-consumer
// paths. Errors are compared by their text. This shared context is passed to the calls, so time
// limits come from deadlines, client options and request timeouts instead.
const base::Context& Bg() {
  static base::Context c = base::Context::Background();
  return c;
}

// EventID stays empty, and a send then writes a generated one into the record it is given. Tests
// therefore keep the record in a variable and read the ID from it afterwards.
pb::Event Ev(std::string channel, std::string meta, std::string client = "sender") {
  pb::Event e;
  e.ClientID = std::move(client);
  e.Channel = std::move(channel);
  e.Metadata = std::move(meta);
  return e;
}

// The default type suits plain events; events-store tests pass a start position. The value has a
// meaning only for types that need one, such as a sequence number for StartAtSequence.
pb::Subscribe Sub(std::string channel, std::string group = "", ST type = ST::EventsStoreTypeUndefined,
                  int64_t value = 0) {
  pb::Subscribe s;
  s.ClientID = "subscriber";
  s.Channel = std::move(channel);
  s.Group = std::move(group);
  s.EventsStoreTypeData = type;
  s.EventsStoreTypeValue = value;
  return s;
}

// The timeout is in milliseconds, so the default waits 2 seconds. Zero is refused by the client.
pb::Request Req(std::string channel, int32_t timeout = 2000) {
  pb::Request r;
  r.ClientID = "requester";
  r.Channel = std::move(channel);
  r.Metadata = "question";
  r.Timeout = timeout;
  return r;
}

// Gives no value both when the time runs out and when the queue was ended by a lost connection;
// the error tells the two apart.
template <class T>
base::Result<T> PopIn(const client::SubQueuePtr<T>& q, base::Duration d = 5s) {
  return q->Pop(Bg(), base::DeadlineIn(d));
}

// An empty error reads as "ok", so one text comparison covers success and failure and a mismatch
// prints the actual error.
std::string Text(const base::Error& e) { return e ? e.Text() : "ok"; }

TEST(EngineClient, MakingClientsAndTheirEnd) {
  Brokers b;
  auto noPipe = client::NewClientOptions("c1");
  EXPECT_EQ(Text(client::NewRivuClient(noPipe).error()), "no memory pipe exist");
  EXPECT_EQ(Text(client::NewRivuStoreClient(b.Opts("")).error()), Text(ent::ErrInvalidClientID));
  auto wrong = b.Opts("c2");
  wrong->SetClientToken("not-the-token");
  EXPECT_FALSE(client::NewRivuClient(wrong).has_value());  // the message server refuses it

  auto c = b.Core("c3");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->IsUp());
  EXPECT_FALSE(c->IsStoreClient());
  auto ev = Ev("a", "m");
  // A core client has no store connection, so storing and store subscriptions fail with the same
  // error as on a client that is disconnected.
  EXPECT_EQ(Text(c->SendEventsStore(Bg(), ev).error()), Text(ent::ErrConnectionNotAvailable));  // core client
  auto q = std::make_shared<client::EventQueue>(4);
  EXPECT_EQ(Text(c->SubscribeToEventsStore(Bg(), Sub("a", "", ST::StartFromFirst), q)),
            Text(ent::ErrConnectionNotAvailable));
  // Events accept wildcards; events store does not.
  auto s = b.Store("s3");
  ASSERT_TRUE(s);
  EXPECT_EQ(Text(s->SubscribeToEvents(Bg(), Sub("a.*"), q)), "ok");
  EXPECT_EQ(Text(s->SubscribeToEventsStore(Bg(), Sub("a.*", "", ST::StartNewOnly), q)), Text(ent::ErrInvalidWildcards));
  // The refused wildcard subscription left nothing to end. The first call ends the events
  // subscription and the second finds none.
  EXPECT_EQ(Text(s->UnSubscribe()), "ok");
  EXPECT_EQ(Text(s->UnSubscribe()), Text(rivu::ErrBadSubscription));

  EXPECT_EQ(Text(c->Disconnect()), "ok");
  // A second disconnect is harmless and reports success.
  EXPECT_EQ(Text(c->Disconnect()), "ok");
  EXPECT_FALSE(c->IsUp());
  auto req = Req("a");
  pb::Response resp;
  resp.ClientID = "r";
  resp.RequestID = "x";
  // A live client refuses this reply channel as malformed. Here the connection error is expected,
  // so the connection is checked before the form of the channel.
  resp.ReplyChannel = "_INBOX.x";
  // After a deliberate disconnect even SendEvents returns an error. On a lost connection it
  // returns a result with Sent false instead, as a later test shows.
  for (auto err : {c->SendEvents(Bg(), ev).error(), c->SendCommand(Bg(), req).error(), c->SendQuery(Bg(), req).error(),
                   c->SendResponse(Bg(), resp), c->SubscribeToEvents(Bg(), Sub("a"), q)})
    EXPECT_EQ(Text(err), Text(ent::ErrConnectionNotAvailable));
  EXPECT_EQ(Text(s->Disconnect()), "ok");
}

TEST(EngineClient, ClientsOfTwoBrokersEachReachTheirOwn) {
  // Clients made one after the other over different pipes never share the
  // settings of another pipe's connection.
  Brokers one, two;
  // The order matters: the third client goes back to the first broker after one was made for the
  // second, so settings left over from the latest pipe would show up as a wrong server ID.
  auto a = one.Core("a");
  auto b = two.Core("b");
  auto c = one.Core("c");
  ASSERT_TRUE(a && b && c);
  const std::string idOne = a->BaseConn()->ConnectedServerId();
  EXPECT_FALSE(idOne.empty());
  EXPECT_NE(b->BaseConn()->ConnectedServerId(), idOne);
  EXPECT_EQ(c->BaseConn()->ConnectedServerId(), idOne);
  for (auto& cl : {a, b, c}) cl->Disconnect();
}

TEST(EngineClient, EventsGroupsAndWildcards) {
  Brokers b;
  auto sender = b.Core("sender");
  auto plain = b.Core("plain"), g1 = b.Core("g1"), g2 = b.Core("g2"), wild = b.Core("wild");
  // Eleven messages are sent in all, so with room for 64 no queue fills up and nothing is dropped.
  auto qp = std::make_shared<client::EventQueue>(64), qg = std::make_shared<client::EventQueue>(64),
       qw = std::make_shared<client::EventQueue>(64);
  ASSERT_FALSE(plain->SubscribeToEvents(Bg(), Sub("ev.a"), qp));
  ASSERT_FALSE(g1->SubscribeToEvents(Bg(), Sub("ev.a", "g"), qg));
  ASSERT_FALSE(g2->SubscribeToEvents(Bg(), Sub("ev.a", "g"), qg));  // both members feed one queue
  ASSERT_FALSE(wild->SubscribeToEvents(Bg(), Sub("ev.*"), qw));
  // No flush here: a subscription the call returned is already in place, so
  // what the sender publishes next reaches it.

  std::vector<std::string> ids;
  for (int i = 0; i < 10; i++) {
    auto ev = Ev("ev.a", "m" + std::to_string(i));
    ev.Tags["k"] = "v";
    auto r = sender->SendEvents(Bg(), ev);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->Sent);
    EXPECT_EQ(r->Error, "");
    // A generated ID has 22 characters; an ID set by the caller is kept as it is, like "mine"
    // below.
    EXPECT_EQ(r->EventID.size(), 22u);
    EXPECT_EQ(r->EventID, ev.EventID);  // the caller's record holds it too
    ids.push_back(r->EventID);
  }
  auto given = Ev("ev.a", "own id");
  given.EventID = "mine";
  EXPECT_EQ(sender->SendEvents(Bg(), given)->EventID, "mine");
  ids.push_back("mine");

  for (auto& id : ids) {
    // One sender and one subscriber keep the order, so the IDs must come out exactly as they were
    // sent.
    auto r = PopIn(qp);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->EventID, id);
    EXPECT_EQ(r->Channel, "ev.a");
    // Only the ten messages of the loop carry the tag; the one with the ID "mine" was sent without
    // it.
    EXPECT_EQ(r->Tags.contains("k"), id != "mine");
    // Plain events are not stored and so have no sequence number.
    EXPECT_EQ(r->Sequence, 0u);
    ASSERT_TRUE(PopIn(qw).has_value());
  }
  std::set<std::string> group;
  // Two members fill this queue in no fixed order, so the IDs are gathered in a set. Eleven pops
  // giving eleven different IDs, followed by an empty queue, rule out duplicates.
  for (size_t i = 0; i < ids.size(); i++) group.insert(PopIn(qg)->EventID);
  EXPECT_EQ(group.size(), ids.size());  // each message went to one member only
  EXPECT_FALSE(PopIn(qg, 200ms).has_value());

  auto bad = Ev("ev.*", "m");
  // Wildcards are for subscribers: a message has to name one concrete channel.
  EXPECT_EQ(Text(sender->SendEvents(Bg(), bad).error()), Text(ent::ErrInvalidWildcards));
}

TEST(EngineClient, SlowEventsSubscriberLosesMessagesWithAWarning) {
  Brokers b;
  auto sender = b.Core("sender");
  auto o = b.Opts("slow");
  // The deadline limits how long the client offers a message to a full queue before it drops it.
  o->SetDeadline(100ms);
  auto sub = *client::NewRivuClient(o);
  // With room for one, meta-0 fills the queue, and meta-1 and meta-2 each wait 100 ms and are
  // dropped, which makes two warnings. The first warning is therefore about ids[1].
  auto q = std::make_shared<client::EventQueue>(1);
  ASSERT_FALSE(sub->SubscribeToEvents(Bg(), Sub("slow"), q));
  ASSERT_FALSE(sub->BaseConn()->Flush());
  std::vector<std::string> ids;
  for (int i = 0; i < 3; i++) {
    auto ev = Ev("slow", "meta-" + std::to_string(i));
    ids.push_back(sender->SendEvents(Bg(), ev)->EventID);
  }
  ASSERT_TRUE(Eventually([&] { return b.log.Grep("events message dropped due to slow consumer").size() == 2; }));
  auto lines = b.log.Grep("events message dropped due to slow consumer");
  EXPECT_NE(lines[0].find("\"channel\":\"_EVENTS_.slow\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"event_id\":\"" + ids[1] + "\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"metadata\":\"meta-1\""), std::string::npos) << lines[0];
  EXPECT_EQ(PopIn(q)->EventID, ids[0]);
  // The next message is offered normally.
  auto ev = Ev("slow", "after");
  auto id = sender->SendEvents(Bg(), ev)->EventID;
  // The two dropped events are not sent again, so the new one comes directly after the first.
  EXPECT_EQ(PopIn(q)->EventID, id);
}

TEST(EngineClient, LostConnectionEndsTheQueueAndFailsSends) {
  Brokers b;
  auto c = b.Core("lost");
  auto q = std::make_shared<client::EventQueue>(4);
  ASSERT_FALSE(c->SubscribeToEvents(Bg(), Sub("lost"), q));
  c->BaseConn()->Close();  // as a loss: the client did not disconnect
  auto r = PopIn(q);
  // The queue must end at once with the reason for the loss. A plain timeout would also give no
  // value, so the error text is compared.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), ent::ErrConnectionClosedByServer.Text());
  // The client counts as lost: a send fails inside its result, a request
  // with error 302, subscriptions with the messaging client's error.
  EXPECT_TRUE(c->IsLost());
  auto ev = Ev("lost", "m");
  auto res = c->SendEvents(Bg(), ev);
  ASSERT_TRUE(res.has_value());
  EXPECT_FALSE(res->Sent);
  EXPECT_EQ(res->Error, ent::ErrConnectionNotAvailable.Text());
  auto req = Req("lost");
  EXPECT_EQ(Text(c->SendQuery(Bg(), req).error()), Text(ent::ErrConnectionNotAvailable));
  auto q2 = std::make_shared<client::RequestQueue>(1);
  EXPECT_EQ(Text(c->SubscribeToCommands(Bg(), Sub("lost"), q2)), Text(rivu::ErrConnectionClosed));
  c->Disconnect();
}

// A client that outlives its subscriptions keeps none of their queues: the
// record of what to end on a loss holds them weakly.
TEST(EngineClient, EndedSubscriptionsLeaveNoQueueBehind) {
  Brokers b;
  auto c = b.Core("forget");
  std::weak_ptr<client::EventQueue> first;
  {
    // The inner scope gives up the test's own reference. If the client still held a strong one
    // after UnSubscribe, the weak pointer would not have expired.
    auto q = std::make_shared<client::EventQueue>(4);
    first = q;
    ASSERT_FALSE(c->SubscribeToEvents(Bg(), Sub("forget"), q));
    ASSERT_FALSE(c->UnSubscribe());
  }
  EXPECT_TRUE(first.expired());
  // The next subscription is still ended by a loss.
  auto q = std::make_shared<client::EventQueue>(4);
  ASSERT_FALSE(c->SubscribeToEvents(Bg(), Sub("forget"), q));
  c->BaseConn()->Close();
  auto r = PopIn(q);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), ent::ErrConnectionClosedByServer.Text());
  c->Disconnect();
}

// Stores three messages on `channel`, 200 ms apart; returns their timestamps.
std::vector<int64_t> StoreThree(Brokers& b, const client::RivuClientPtr& sender, const std::string& channel) {
  for (int i = 1; i <= 3; i++) {
    auto ev = Ev(channel, "m" + std::to_string(i));
    auto r = sender->SendEventsStore(Bg(), ev);
    EXPECT_TRUE(r.has_value() && r->Sent);
    // The gaps keep the timestamps well apart, so that a start time between two messages can be
    // chosen later.
    base::SleepFor(200ms);
  }
  auto reader = b.Store("reader");
  auto q = std::make_shared<client::EventQueue>(8);
  EXPECT_FALSE(reader->SubscribeToEventsStore(Bg(), Sub(channel, "", ST::StartFromFirst), q));
  std::vector<int64_t> ts;
  for (int i = 0; i < 3; i++) {
    auto r = PopIn(q);
    EXPECT_TRUE(r.has_value());
    // A failed pop leaves the list shorter than three, which the caller checks before it uses an
    // index.
    if (r) ts.push_back(r->Timestamp);
  }
  reader->Disconnect();
  return ts;
}

// Events-store sends kept in flight from one task: each is handed over
// before the call returns, so they are stored in the order of the calls, and
// each is answered once, Sent true, when stored; a refused one is answered at
// once.
TEST(EngineClient, EventsStoreSendsInFlightAreStoredInOrderAndAnsweredOnce) {
  Brokers b;
  auto sender = b.Store("async-sender");
  constexpr int kSends = 200;
  // There is one slot for each of the 200 stored events and one for the refused event, so a
  // callback can hand over its answer without blocking.
  auto answers = base::MakeChan<base::Result<pb::Result>>(kSends + 1);
  for (int i = 0; i < kSends; i++) {
    auto ev = Ev("async", "m" + std::to_string(i));
    sender->SendEventsStoreAsync(ev, [answers](base::Result<pb::Result> r) { (void)answers.TrySend(std::move(r)); });
  }
  // An empty channel fails the client's checks. Its answer is an error without a value, while a
  // stored event gives a result with Sent true.
  auto bad = Ev("", "no channel");
  sender->SendEventsStoreAsync(bad, [answers](base::Result<pb::Result> r) { (void)answers.TrySend(std::move(r)); });
  int sent = 0, refused = 0;
  for (int i = 0; i <= kSends; i++) {
    auto r = answers.RecvUntil(base::DeadlineIn(10s));
    // Answers are counted by kind and not by position, since the refusal can overtake events that
    // are still being stored.
    ASSERT_TRUE(r.ok()) << i;
    if (!r.value->has_value()) {
      refused++;
      continue;
    }
    EXPECT_TRUE((*r.value)->Sent) << (*r.value)->Error;
    sent += (*r.value)->Sent;
  }
  EXPECT_EQ(sent, kSends);
  EXPECT_EQ(refused, 1);
  // All 201 answers have been taken, so one more here would mean that some send was answered
  // twice.
  EXPECT_EQ(answers.TryRecv().status, base::ChanStatus::kWouldBlock);

  auto reader = b.Store("async-reader");
  auto q = std::make_shared<client::EventQueue>(kSends);
  ASSERT_FALSE(reader->SubscribeToEventsStore(Bg(), Sub("async", "", ST::StartFromFirst), q));
  for (int i = 0; i < kSends; i++) {
    auto r = PopIn(q);
    ASSERT_TRUE(r.has_value()) << i;
    // The reader starts at the first stored message, so m0 to m199 in this order show that the
    // store kept the order of the calls.
    EXPECT_EQ(r->Metadata, "m" + std::to_string(i));
  }
  reader->Disconnect();
  sender->Disconnect();
}

TEST(EngineClient, EventsStoreStartPositions) {
  Brokers b;
  auto sender = b.Store("sender");
  auto ts = StoreThree(b, sender, "es.a");
  ASSERT_EQ(ts.size(), 3u);
  EXPECT_GT(ts[0], 0);
  EXPECT_LT(ts[0], ts[1]);
  EXPECT_LT(ts[1], ts[2]);

  struct Case {
    const char* name;
    ST type;
    int64_t value;
    std::vector<uint64_t> want;
  } cases[] = {
      {"first", ST::StartFromFirst, 0, {1, 2, 3}},
      {"last", ST::StartFromLast, 0, {3}},
      {"sequence", ST::StartAtSequence, 2, {2, 3}},
      // The server takes the delta from its own clock a request later: the
      // start point is 100 ms early so that this latency cannot skip m2.
      {"time", ST::StartAtTime, ts[1] - 100'000'000, {2, 3}},
      {"delta", ST::StartAtTimeDelta, 60, {1, 2, 3}},
      {"new", ST::StartNewOnly, 0, {}},
      {"unknown", static_cast<ST>(7), 0, {}},
  };
  std::vector<std::pair<std::string, client::EventQueuePtr>> news;
  // Keeps the clients alive after their round of the loop; those that wait for new messages must
  // still be subscribed when m4 is sent.
  std::vector<client::RivuClientPtr> clients;
  for (auto& c : cases) {
    auto cl = clients.emplace_back(b.Store(std::string("sub-") + c.name));
    auto q = std::make_shared<client::EventQueue>(8);
    ASSERT_FALSE(cl->SubscribeToEventsStore(Bg(), Sub("es.a", "", c.type, c.value), q)) << c.name;
    for (uint64_t want : c.want) {
      auto r = PopIn(q);
      ASSERT_TRUE(r.has_value()) << c.name;
      EXPECT_EQ(r->Sequence, want) << c.name;
      // Sequences start at 1 and the list at 0, so sequence 2 is compared with ts[1].
      EXPECT_EQ(r->Timestamp, ts[want - 1]) << c.name;
      EXPECT_EQ(r->Metadata, "m" + std::to_string(want));
    }
    // Nothing beyond the wanted messages may follow. For the cases with an empty list this is the
    // whole check until m4 is sent.
    EXPECT_FALSE(PopIn(q, 100ms).has_value()) << c.name;
    if (c.want.empty()) news.emplace_back(c.name, q);
  }
  // Sent after every case has subscribed, so each waiting queue must receive it as sequence 4.
  auto ev = Ev("es.a", "m4");
  sender->SendEventsStore(Bg(), ev);
  for (auto& [name, q] : news) {
    auto r = PopIn(q);
    ASSERT_TRUE(r.has_value()) << name;
    EXPECT_EQ(r->Sequence, 4u);
    EXPECT_EQ(r->EventID, ev.EventID);
  }
}

TEST(EngineClient, EventsStoreDurableGroupResumes) {
  Brokers b;
  auto sender = b.Store("sender");
  auto a = b.Store("member-a");
  auto qa = std::make_shared<client::EventQueue>(8);
  ASSERT_FALSE(a->SubscribeToEventsStore(Bg(), Sub("dur", "g", ST::StartFromFirst), qa));
  for (int i = 1; i <= 2; i++) {
    auto ev = Ev("dur", "m" + std::to_string(i));
    sender->SendEventsStore(Bg(), ev);
  }
  // Both messages have to be taken before the disconnect: taking a message is what acknowledges
  // it, and an unacknowledged one would go to the next member again.
  for (uint64_t i = 1; i <= 2; i++) EXPECT_EQ(PopIn(qa)->Sequence, i);
  a->Disconnect();
  for (int i = 3; i <= 4; i++) {
    auto ev = Ev("dur", "m" + std::to_string(i));
    sender->SendEventsStore(Bg(), ev);
  }
  auto c = b.Store("member-c");
  auto qc = std::make_shared<client::EventQueue>(8);
  // The group's position is kept by the server under the group and not under the client ID.
  // Another client that joins "g" therefore continues at 3, and the request to start from the
  // first message has no effect.
  ASSERT_FALSE(c->SubscribeToEventsStore(Bg(), Sub("dur", "g", ST::StartFromFirst), qc));
  for (uint64_t i = 3; i <= 4; i++) {
    auto r = PopIn(qc);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Sequence, i);
  }
  EXPECT_FALSE(PopIn(qc, 200ms).has_value());
}

TEST(EngineClient, StalledEventsStoreSubscriberGetsTheMessageLater) {
  Brokers b;
  auto sender = b.Store("sender");
  auto sub = b.Store("stalled", 100ms, 1s);
  // The first message fills the queue and the offer of the second times out after 100 ms. Unlike a
  // plain event it is only put off, because the server still holds it as unacknowledged.
  auto q = std::make_shared<client::EventQueue>(1);
  ASSERT_FALSE(sub->SubscribeToEventsStore(Bg(), Sub("stall", "g", ST::StartNewOnly), q));
  std::vector<std::string> ids;
  for (int i = 1; i <= 2; i++) {
    auto ev = Ev("stall", "m" + std::to_string(i));
    sender->SendEventsStore(Bg(), ev);
    ids.push_back(ev.EventID);
  }
  ASSERT_TRUE(Eventually([&] { return !b.log.Grep("events store message dropped due to slow consumer").empty(); }));
  auto line = b.log.Grep("events store message dropped due to slow consumer")[0];
  EXPECT_NE(line.find("\"channel\":\"_EVENTS_STORE_.stall\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"event_id\":\"" + ids[1] + "\""), std::string::npos) << line;
  EXPECT_EQ(PopIn(q)->EventID, ids[0]);
  // Not acknowledged: it comes again after the acknowledgement wait.
  auto again = PopIn(q, 10s);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->EventID, ids[1]);
  EXPECT_EQ(again->Sequence, 2u);
}

// A subscriber that reads nothing for a while: its messages wait in the
// client behind timed-out offers while the server sends the unacknowledged
// ones again every acknowledgement wait. Once it reads again it gets every
// message, each once: no copy of what it took (and so acknowledged) comes
// again, and what steps back in sequence is only what it had not taken.
TEST(EngineClient, PausedEventsStoreSubscriberGetsEachMessageOnce) {
  struct Case {
    const char* name;
    const char* group;
  };
  for (const Case& tc : {Case{"plain", ""}, Case{"group", "g"}}) {
    SCOPED_TRACE(tc.name);
    // Each case gets brokers of its own, so sequences start at 1 and no group state carries over.
    Brokers b;
    auto sender = b.Store("sender");
    auto sub = b.Store("paused", 100ms, 1s);
    auto q = std::make_shared<client::EventQueue>(1);
    const std::string channel = std::string("paused-") + tc.name;
    ASSERT_FALSE(sub->SubscribeToEventsStore(Bg(), Sub(channel, tc.group, ST::StartNewOnly), q));
    // Far more than the queue holds, so nearly all the messages are stuck behind it during the
    // pause and are sent again by the server.
    constexpr uint64_t kMsgs = 40;
    for (uint64_t i = 1; i <= kMsgs; i++) {
      auto ev = Ev(channel, "m" + std::to_string(i));
      ASSERT_TRUE(sender->SendEventsStore(Bg(), ev).has_value());
    }
    base::SleepFor(3500ms);  // paused: three acknowledgement waits and more
    std::map<uint64_t, int> seen;
    int dups = 0;
    auto dl = base::DeadlineIn(30s);
    while (seen.size() < kMsgs && base::Now() < dl) {
      auto r = PopIn(q, 1s);
      // An empty second is not a failure, because the rest may be waiting for the next redelivery;
      // the 30 s deadline bounds the loop.
      if (!r) continue;
      // The map counts the copies of each sequence. A sequence read three times adds 2 to the
      // duplicates.
      if (++seen[r->Sequence] > 1) dups++;
    }
    EXPECT_EQ(seen.size(), kMsgs);
    // Long enough for any copy still on its way.
    for (auto end = base::DeadlineIn(2500ms); base::Now() < end;) {
      auto r = PopIn(q, 100ms);
      if (r && ++seen[r->Sequence] > 1) dups++;
    }
    EXPECT_EQ(dups, 0);
  }
}

// Answers every request of q with metadata, a body and a cache hit.
void Respond(const client::RivuClientPtr& c, const client::RequestQueuePtr& q, int n) {
  for (int i = 0; i < n; i++) {
    auto r = PopIn(q);
    // A failed assertion leaves this helper only. The task that called it still reaches wg.Done,
    // so the test does not hang in its Wait.
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->ReplyChannel.empty());
    pb::Response resp;
    resp.ClientID = "responder";
    resp.RequestID = r->RequestID;
    // The answer finds its way by the reply channel of the request, which therefore has to be
    // copied unchanged.
    resp.ReplyChannel = r->ReplyChannel;
    resp.Metadata = "answer";
    resp.Body = "body";
    resp.CacheHit = true;
    resp.Executed = true;
    EXPECT_EQ(Text(c->SendResponse(Bg(), resp)), "ok");
  }
}

TEST(EngineClient, CommandsAndQueries) {
  Brokers b;
  auto requester = b.Core("requester");
  auto responder = b.Core("responder");
  auto qc = std::make_shared<client::RequestQueue>(4), qq = std::make_shared<client::RequestQueue>(4);
  ASSERT_FALSE(responder->SubscribeToCommands(Bg(), Sub("cmd.*"), qc));
  ASSERT_FALSE(responder->SubscribeToQueries(Bg(), Sub("qry.a", "g"), qq));
  ASSERT_FALSE(responder->BaseConn()->Flush());
  base::WaitGroup wg;
  wg.Add(1);
  // The answers have to come from another task, since SendCommand and SendQuery block until one
  // arrives. The task answers one command and then one query, in the order they are sent below,
  // and then stops reading, which leaves later requests unanswered.
  base::Go([&] {
    Respond(responder, qc, 1);
    Respond(responder, qq, 1);
    wg.Done();
  });
  auto cmd = Req("cmd.a");
  auto rc = requester->SendCommand(Bg(), cmd);
  ASSERT_TRUE(rc.has_value()) << rc.error().Text();
  EXPECT_EQ(cmd.RequestID.size(), 22u);
  EXPECT_EQ(rc->RequestID, cmd.RequestID);
  EXPECT_TRUE(rc->Executed);
  // The responder did set metadata, a body and the cache hit, but for a command the client passes
  // on only whether it was executed. The query below returns all of them.
  EXPECT_EQ(rc->Metadata, "");
  EXPECT_TRUE(rc->Body.empty());
  EXPECT_FALSE(rc->CacheHit);
  // The reply channel is cleared in what the requester gets.
  EXPECT_EQ(rc->ReplyChannel, "");

  auto qry = Req("qry.a", INT32_MAX);  // 24 days: the milliseconds do not overflow
  qry.RequestID = "q-1";
  auto rq = requester->SendQuery(Bg(), qry);
  ASSERT_TRUE(rq.has_value()) << rq.error().Text();
  EXPECT_EQ(rq->RequestID, "q-1");
  EXPECT_EQ(rq->Metadata, "answer");
  EXPECT_EQ(rq->Body, "body");
  EXPECT_TRUE(rq->CacheHit);
  EXPECT_EQ(rq->ReplyChannel, "");
  wg.Wait();

  // Nobody answers: 301, with Timeout 1 (1 ms) and with a live responder
  // that stays silent.
  auto none = Req("nobody", 1);
  EXPECT_EQ(Text(requester->SendQuery(Bg(), none).error()), Text(ent::ErrRequestTimeout));
  auto silent = Req("cmd.silent", 50);
  EXPECT_EQ(Text(requester->SendCommand(Bg(), silent).error()), Text(ent::ErrRequestTimeout));
  // The request did arrive through the cmd.* subscription, so the timeout came from the silent
  // responder and not from a missing one.
  ASSERT_TRUE(PopIn(qc).has_value());
  // A reply that is not a response: 303.
  auto raw = responder->BaseConn()->Subscribe("_QUERIES_.bad", [](const rivu::MsgPtr& m) {
    m->Respond(std::string("\xff\xff\xff", 3));
  });
  ASSERT_TRUE(raw.has_value());
  ASSERT_FALSE(responder->BaseConn()->Flush());
  auto bad = Req("bad");
  EXPECT_EQ(Text(requester->SendQuery(Bg(), bad).error()), Text(ent::ErrInvalidResponseFormat));
  // A timeout of zero is refused before anything is sent, although this channel has a subscriber.
  auto invalid = Req("qry.a", 0);
  EXPECT_EQ(Text(requester->SendQuery(Bg(), invalid).error()), Text(ent::ErrInvalidSetTimeout));
}

TEST(EngineClient, ResponsesGoOnlyToRequestReplySubjects) {
  Brokers b;
  auto c = b.Core("responder");
  auto watcher = b.Core("watcher");
  auto q = std::make_shared<client::EventQueue>(4);
  // Listens where the first refused reply channel leads, _EVENTS_.x, so a response that slipped
  // through would show up as an event.
  ASSERT_FALSE(watcher->SubscribeToEvents(Bg(), Sub("x"), q));
  ASSERT_FALSE(watcher->BaseConn()->Flush());
  pb::Response resp;
  resp.ClientID = "r";
  resp.RequestID = "id";
  // The accepted form is _INBOX, a dot, 22 characters, a dot and 8 letters or digits. The fourth
  // entry has 7 characters at the end, the fifth has a dash as its eighth, and the sixth has an x
  // in place of the second dot.
  for (std::string reply : {"_EVENTS_.x", "_DIVO.discover.torvan", "_INBOX.abc",
                            "_INBOX.0123456789012345678901.1234567",    // short token
                            "_INBOX.0123456789012345678901.1234567-",   // not a letter or digit
                            "_INBOX.0123456789012345678901x12345678"}) {
    resp.ReplyChannel = reply;
    EXPECT_EQ(Text(c->SendResponse(Bg(), resp)), Text(client::ErrInvalidReplyChannel)) << reply;
  }
  EXPECT_FALSE(PopIn(q, 100ms).has_value());  // nothing reached the events subject
  resp.ReplyChannel = "_INBOX.0123456789012345678901.abcdEFGH";
  EXPECT_EQ(Text(c->SendResponse(Bg(), resp)), "ok");
  resp.RequestID.clear();
  EXPECT_EQ(Text(c->SendResponse(Bg(), resp)), Text(ent::ErrInvalidRequestID));  // validation first
}

TEST(EngineClient, SlowCommandSubscriberIsNeverAnswered) {
  Brokers b;
  auto requester = b.Core("requester");
  auto o = b.Opts("slow-responder");
  o->SetDeadline(100ms);
  auto responder = *client::NewRivuClient(o);
  // The first request stays in the only slot and is not read, so the second finds the queue full.
  auto q = std::make_shared<client::RequestQueue>(1);
  ASSERT_FALSE(responder->SubscribeToCommands(Bg(), Sub("slow"), q));
  ASSERT_FALSE(responder->BaseConn()->Flush());
  // The second waits 1000 ms, well beyond the 100 ms for which the responder offers it. The
  // requester therefore still sees a plain timeout: it is not told about the drop.
  auto first = Req("slow", 50), second = Req("slow", 1000);
  second.RequestID = "second";
  EXPECT_EQ(Text(requester->SendCommand(Bg(), first).error()), Text(ent::ErrRequestTimeout));  // queued, unread
  EXPECT_EQ(Text(requester->SendCommand(Bg(), second).error()), Text(ent::ErrRequestTimeout));  // dropped
  ASSERT_TRUE(Eventually([&] { return !b.log.Grep("command request dropped due to slow consumer").empty(); }));
  auto lines = b.log.Grep("command request dropped due to slow consumer");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"request_id\":\"second\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"client_id\":\"requester\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"channel\":\"_COMMANDS_.slow\""), std::string::npos) << lines[0];
}

TEST(EngineClient, DispatchAsync) {
  Brokers b;
  auto c = b.Store("dispatcher");
  auto d = client::NewDispatcher(c->StoreConn());
  std::vector<client::DispatchItem> items;
  for (int i = 0; i < 50; i++) items.push_back({i, "_QUEUES_.batch", "payload-" + std::to_string(i)});
  // Returns when every item has been answered, with one entry per item ID; an empty error means
  // that the item was stored.
  auto res = d->DispatchAsync(items);
  ASSERT_EQ(res.size(), 50u);
  for (auto& [id, err] : res) EXPECT_EQ(Text(err), "ok") << id;
  // One item at a time: its answer often comes before the loop ends, and
  // the dispatch still completes.
  for (int i = 0; i < 20; i++) {
    auto one = d->DispatchAsync({{7, "_QUEUES_.one", "x"}});
    // The size is checked first because indexing a map with a missing ID adds an empty error,
    // which would read as "ok".
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(Text(one[7]), "ok");
  }
  EXPECT_TRUE(d->DispatchAsync({}).empty());

  // Hand-overs that fail at once are in the result.
  auto closed = b.Store("closed");
  auto conn = closed->StoreConn();
  conn->Close();
  // On a closed connection no answers will arrive, so the call must count the failed hand-overs
  // itself instead of waiting for them.
  auto failed = client::NewDispatcher(conn)->DispatchAsync({{1, "a", "x"}, {2, "b", "y"}});
  ASSERT_EQ(failed.size(), 2u);
  for (auto& [id, err] : failed) EXPECT_TRUE(err) << id;
  closed->Disconnect();
}

// The payloads on the message server are the records' wire encodings.
TEST(EngineClient, RawLoopbackClientReadsWireRecords) {
  Brokers b;
  const char* src = std::getenv("TORVAN_SOURCE_DIR");
  if (!src) GTEST_SKIP() << "TORVAN_SOURCE_DIR not set";
  rivu::Options o;
  o.Url = "rivu://" + b.Address();
  EXPECT_FALSE(rivu::Connect(o).has_value());  // the loopback port asks for the token
  o.Token = b.Token();
  auto raw = rivu::Connect(o);
  ASSERT_TRUE(raw.has_value()) << raw.error().Text();
  // The > matches everything below the prefix. Events, commands and queries have separate
  // prefixes, so each subscription receives one kind of record.
  auto se = (*raw)->SubscribeSync("_EVENTS_.>");
  auto sc = (*raw)->SubscribeSync("_COMMANDS_.>");
  auto sq = (*raw)->SubscribeSync("_QUERIES_.>");
  ASSERT_TRUE(se && sc && sq);
  // The raw client and the sender use different connections. The flush makes sure that the server
  // has taken the subscriptions before anything is published.
  ASSERT_FALSE((*raw)->Flush());

  auto c = b.Core("wire");
  auto ev = Ev("wire.e", "event-meta");
  ev.Body = "event-body";
  c->SendEvents(Bg(), ev);
  // Nobody answers these two, so the short timeouts keep the test quick. Their results are
  // ignored, as only the bytes sent matter.
  auto cmd = Req("wire.c", 50), qry = Req("wire.q", 50);
  c->SendCommand(Bg(), cmd);
  c->SendQuery(Bg(), qry);

  const std::string protoDir = std::string(src) + "/src/protobuf";
  // Decodes a payload with protoc and the schema file, independently of the program's own encoder.
  // Without a message it returns empty text, and the searches below then fail.
  auto decode = [&](const rivu::SubPtr& s, const std::string& type) {
    auto m = s->NextMsg(5s);
    EXPECT_TRUE(m.has_value());
    if (!m) return std::string();
    auto path = std::filesystem::temp_directory_path() / ("engine-client-wire-" + std::to_string(::getpid()));
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before protoc reads it.
    std::ofstream(path, std::ios::binary) << (*m)->Data;
    // Error output is merged in, so that a failed decode shows protoc's message in the test's
    // output.
    std::string cmdline = "protoc --decode=" + type + " -I " + protoDir + " " + protoDir + "/torvan_go.proto < " +
                          path.string() + " 2>&1";
    std::string out;
    if (FILE* p = ::popen(cmdline.c_str(), "r")) {
      char buf[512];
      while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      EXPECT_EQ(::pclose(p), 0) << out;
    }
    std::filesystem::remove(path);
    return out;
  };
  auto e = decode(*se, "torvan.Event");
  // protoc prints one field per line as name and value. The ID searched for is the one that
  // SendEvents wrote into the record.
  EXPECT_NE(e.find("EventID: \"" + ev.EventID + "\""), std::string::npos) << e;
  EXPECT_NE(e.find("Channel: \"wire.e\""), std::string::npos) << e;
  EXPECT_NE(e.find("Body: \"event-body\""), std::string::npos) << e;
  auto rc = decode(*sc, "torvan.Request");
  EXPECT_NE(rc.find("RequestID: \"" + cmd.RequestID + "\""), std::string::npos) << rc;
  EXPECT_NE(rc.find("Timeout: 50"), std::string::npos) << rc;
  auto rq = decode(*sq, "torvan.Request");
  EXPECT_NE(rq.find("Channel: \"wire.q\""), std::string::npos) << rq;
  (*raw)->Close();
}

}  // namespace
}  // namespace torvan::tests::engine_client
