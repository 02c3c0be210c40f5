#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/go.h"
#include "fixture.h"
#include "pkg/client/delay_processor.h"
#include "pkg/entities/errors.h"

namespace torvan::tests::engine_queue {
namespace {

namespace ent = torvan::pkg::entities;

int64_t WallNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(base::WallClock::now().time_since_epoch()).count();
}

// Publishes a stored form as it is, bypassing the send preparation.
void Store(client::QueueClient& c, const std::string& queue, const pb::QueueMessage& m) {
  ASSERT_FALSE(c.QueueConn()->Publish(client::QueueSubject(queue), m.Marshal()));
}

// ---- sends ----

TEST(QueueSend, ChecksTable) {
  auto c = NewClient("checks");
  ASSERT_TRUE(c);
  const std::string q = Fresh("checks");
  struct Case {
    const char* name;
    std::string channel;
    pb::QueueMessagePolicy policy;
    const base::Error* want;  // null: accepted
  };
  auto pol = [](int exp, int delay, int maxRecv, std::string dlq = "") {
    pb::QueueMessagePolicy p;
    p.ExpirationSeconds = exp;
    p.DelaySeconds = delay;
    p.MaxReceiveCount = maxRecv;
    p.MaxReceiveQueue = std::move(dlq);
    return p;
  };
  const std::vector<Case> cases = {
      {"empty name", "", {}, &ent::ErrInvalidQueueName},
      {"trailing dot", "a.", {}, &ent::ErrInvalidQueueName},
      {"blank", "a b", {}, &ent::ErrInvalidQueueName},
      {"star", "a*", {}, &ent::ErrInvalidQueueName},
      {"greater", "a>", {}, &ent::ErrInvalidQueueName},
      {"dotted name", q + ".b", {}, nullptr},
      {"negative expiration", q, pol(-1, 0, 0), &ent::ErrInvalidExpiration},
      {"expiration above max", q, pol(43201, 0, 0), &ent::ErrInvalidExpiration},
      {"negative receive count", q, pol(0, 0, -1), &ent::ErrInvalidMaxReceiveCount},
      {"receive count above max", q, pol(0, 0, 1025), &ent::ErrInvalidMaxReceiveCount},
      {"negative delay", q, pol(0, -1, 0), &ent::ErrInvalidDelay},
      {"delay above max", q, pol(0, 43201, 0), &ent::ErrInvalidDelay},
      {"bad dead-letter queue", q, pol(0, 0, 2, "d*"), &ent::ErrInvalidQueueName},
      {"limits", q, pol(43200, 0, 1024, "dead"), nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto m = Msg(tc.channel, "x");
    m.Policy = tc.policy;
    auto r = c->SendQueueMessage(base::Context::Background(), m);
    EXPECT_EQ(r.MessageID, m.MessageID);
    EXPECT_FALSE(m.MessageID.empty());
    if (tc.want) {
      EXPECT_TRUE(r.IsError);
      EXPECT_EQ(r.Error, tc.want->Text());
      EXPECT_EQ(r.SentAt, 0);
    } else {
      EXPECT_FALSE(r.IsError) << r.Error;
      EXPECT_GT(r.SentAt, 0);
    }
  }
  // Nothing refused reached the queue; the accepted one did.
  auto stored = StoredBefore(*c, q);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Policy->ExpirationSeconds, 43200);

  // Missing parts of a message: client, content.
  auto noClient = Msg(q, "x");
  noClient.ClientID.clear();
  EXPECT_EQ(c->SendQueueMessage({}, noClient).Error, ent::ErrInvalidClientID.Text());
  auto empty = Msg(q, "");
  EXPECT_EQ(c->SendQueueMessage({}, empty).Error, ent::ErrMessageEmpty.Text());
}

TEST(QueueSend, StoredFormDiscardsSenderAttributesAndFillsThePolicy) {
  auto c = NewClient("stored-form");
  const std::string q = Fresh("stored");
  auto m = Msg(q, "body");
  m.Metadata = "meta";
  m.Tags["k"] = "v";
  auto& a = m.Attributes.emplace();
  a.ReceiveCount = 7;
  a.ExpirationAt = 123;
  a.ReRouted = true;
  a.Sequence = 99;
  m.Policy.emplace().MaxReceiveCount = 0;  // the configured maximum
  auto r = c->SendQueueMessage(base::Context::Background(), m);
  ASSERT_FALSE(r.IsError) << r.Error;
  EXPECT_EQ(r.ExpirationAt, 0);
  EXPECT_EQ(r.DelayedTo, 0);

  auto stored = StoredBefore(*c, q);
  ASSERT_EQ(stored.size(), 1u);
  const auto& s = stored[0];
  EXPECT_EQ(s.MessageID, m.MessageID);
  EXPECT_EQ(s.Metadata, "meta");
  EXPECT_EQ(std::string(s.Body), "body");
  EXPECT_EQ(s.Tags.at("k"), "v");
  EXPECT_EQ(s.Attributes->ReceiveCount, 0);
  EXPECT_EQ(s.Attributes->ExpirationAt, 0);
  EXPECT_FALSE(s.Attributes->ReRouted);
  EXPECT_EQ(s.Attributes->Sequence, 1u);  // from the stream, not the sender
  EXPECT_EQ(s.Policy->MaxReceiveCount, 1024);
}

TEST(QueueSend, DelayedMessageGoesToTheDelayChannelWithExpirationAfterTheDelay) {
  auto c = NewClient("delayed-send");
  const std::string q = Fresh("delayed");
  auto m = Msg(q, "later");
  m.Policy.emplace();
  m.Policy->DelaySeconds = 5;
  m.Policy->ExpirationSeconds = 10;
  const int64_t t0 = WallNanos();
  auto r = c->SendQueueMessage(base::Context::Background(), m);
  const int64_t t1 = WallNanos();
  ASSERT_FALSE(r.IsError) << r.Error;
  EXPECT_GE(r.DelayedTo, t0 + 5'000'000'000);
  EXPECT_LE(r.DelayedTo, t1 + 5'000'000'000);
  EXPECT_EQ(r.ExpirationAt - r.DelayedTo, 10'000'000'000);

  auto stored = StoredUntil(*c, std::string(client::kQueueDelayChannel), m.MessageID);
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored.back().Attributes->DelayedTo, r.DelayedTo);
  EXPECT_EQ(stored.back().Attributes->ExpirationAt, r.ExpirationAt);
  // Not in its queue until it is released.
  EXPECT_EQ(Receive(*c, q, 1, 1).Messages.size(), 0u);
}

// The look the delayed-message processor makes after a restart: a record
// counts as released only when its queue holds a message with its
// MessageID and body, stored from its release time on and before the run
// started; one due only after that start is not looked for.
TEST(QueueSend, StoredReleasesAreFoundByIdAndBodyBeforeTheRunStarted) {
  auto c = NewClient("stored-releases");
  ASSERT_TRUE(c);
  const std::string q = Fresh("released");
  const int64_t t0 = WallNanos();
  for (const char* id : {"rel-a", "rel-b"}) {
    auto m = Msg(q, std::string("body-") + id, id);
    ASSERT_FALSE(c->SendQueueMessage(base::Context::Background(), m).IsError);
  }
  const int64_t started = WallNanos();
  auto m = Msg(q, "body-late", "rel-late");  // stored after the run started
  ASSERT_FALSE(c->SendQueueMessage(base::Context::Background(), m).IsError);
  auto rec = [&](std::string id, std::string body, int64_t due) {
    client::DelayedQueueMessage r;
    r.id = std::move(id);
    r.msg.MessageID = r.id;
    r.msg.Channel = q;
    r.msg.Body = std::move(body);
    r.delayedTo = due;
    r.redelivered = true;
    return r;
  };
  struct Case {
    const char* name;
    client::DelayedQueueMessage r;
    bool want;
  };
  const std::vector<Case> cases = {
      {"stored", rec("rel-a", "body-rel-a", t0), true},
      {"stored, due a little before the store", rec("rel-b", "body-rel-b", t0 - 500'000'000), true},
      {"same id, other body", rec("rel-b", "other", t0), false},
      {"never stored", rec("rel-x", "body-rel-x", t0), false},
      {"stored after the run started", rec("rel-late", "body-late", t0), false},
      {"due after the run started", rec("rel-a", "body-rel-a", started + 1), false},
  };
  std::vector<const client::DelayedQueueMessage*> recs;
  for (auto& tc : cases) recs.push_back(&tc.r);
  auto found = client::FindStoredReleases(*c, base::Context::Background(), recs, started, std::chrono::seconds(10));
  ASSERT_TRUE(found) << found.error().Text();
  ASSERT_EQ(found->size(), cases.size());
  for (size_t i = 0; i < cases.size(); i++) EXPECT_EQ((*found)[i], cases[i].want) << cases[i].name;

  // Two records of one stored message: one copy answers for one of them.
  auto again = rec("rel-a", "body-rel-a", t0);
  auto twice = client::FindStoredReleases(*c, base::Context::Background(), {&cases[0].r, &again}, started,
                                          std::chrono::seconds(10));
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice, (std::vector<bool>{true, false}));
}

TEST(QueueSend, BatchKeepsMessageOrderAndSendsOnlyValidMessages) {
  auto c = NewClient("batch");
  const std::string q = Fresh("batch");
  pb::QueueMessagesBatchRequest req;
  req.BatchID = "b1";
  req.Messages.push_back(Msg(q, "one"));
  req.Messages.push_back(Msg(q, ""));  // no metadata, no body
  req.Messages.push_back(Msg(q, "three"));
  auto r = c->SendQueueMessagesBatch(base::Context::Background(), req);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->BatchID, "b1");
  ASSERT_EQ(r->Results.size(), 3u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(r->Results[i].MessageID, req.Messages[i].MessageID);
  EXPECT_FALSE(r->Results[0].IsError);
  EXPECT_TRUE(r->Results[1].IsError);
  EXPECT_EQ(r->Results[1].Error, ent::ErrMessageEmpty.Text());
  EXPECT_FALSE(r->Results[2].IsError);
  EXPECT_GT(r->Results[2].SentAt, 0);
  EXPECT_TRUE(r->HaveErrors);  // any error result counts

  auto stored = StoredBefore(*c, q);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].MessageID, req.Messages[0].MessageID);
  EXPECT_EQ(stored[1].MessageID, req.Messages[2].MessageID);

  pb::QueueMessagesBatchRequest none;
  none.BatchID = "b2";
  auto e = c->SendQueueMessagesBatch(base::Context::Background(), none);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Text(), "no messages to send");
}

TEST(QueueSend, ADisconnectedClientRefusesEverything) {
  auto c = NewClient("closed");
  const std::string q = Fresh("closed");
  ASSERT_FALSE(c->Disconnect());
  EXPECT_FALSE(c->Disconnect());  // a second call does nothing
  auto m = Msg(q, "x");
  auto r = c->SendQueueMessage(base::Context::Background(), m);
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Error, ent::ErrConnectionNotAvailable.Text());

  pb::ReceiveQueueMessagesRequest pull;
  pull.ClientID = "r";
  pull.Channel = q;
  pull.MaxNumberOfMessages = 1;
  for (bool peek : {false, true}) {
    pull.IsPeak = peek;
    auto p = c->ReceiveQueueMessages(base::Context::Background(), pull);
    ASSERT_FALSE(p.has_value());
    EXPECT_TRUE(p.error().Is(ent::ErrConnectionNotAvailable));
  }
  pb::AckAllQueueMessagesRequest all;
  all.ClientID = "r";
  all.Channel = q;
  auto a = c->AckAllQueueMessages(base::Context::Background(), all);
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(a.error().Is(ent::ErrConnectionNotAvailable));

  auto other = NewClient("closed-check");
  EXPECT_TRUE(StoredBefore(*other, q).empty());
}

TEST(QueueClient, CreationErrors) {
  auto o = B().Opts("");
  auto c = client::NewQueueClient(o, nullptr);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().Is(ent::ErrInvalidClientID));
  auto o2 = B().Opts("no-pipe");
  o2->MemoryPipe.reset();
  auto c2 = client::NewQueueClient(o2, nullptr);
  ASSERT_FALSE(c2.has_value());
  EXPECT_EQ(c2.error().Text(), "no memory pipe exist");
}

// ---- readers ----

TEST(QueuePull, RequestChecksAnswerInsideTheResponse) {
  auto c = NewClient("pull-checks");
  struct Case {
    const char* name;
    std::string client, channel;
    int max, wait;
    const base::Error& want;
  };
  const Case cases[] = {
      {"no client", "", "q", 1, 1, ent::ErrInvalidClientID},
      {"bad name", "r", "q*", 1, 1, ent::ErrInvalidQueueName},
      {"zero messages", "r", "q", 0, 1, ent::ErrInvalidMaxMessages},
      {"too many messages", "r", "q", 1025, 1, ent::ErrInvalidMaxMessages},
      {"negative wait", "r", "q", 1, -1, ent::ErrInvalidWaitTimeout},
      {"wait above max", "r", "q", 1, 3601, ent::ErrInvalidWaitTimeout},
  };
  for (const auto& tc : cases) {
    for (bool peek : {false, true}) {
      SCOPED_TRACE(std::string(tc.name) + (peek ? " peek" : " pull"));
      pb::ReceiveQueueMessagesRequest req;
      req.ClientID = tc.client;
      req.Channel = tc.channel;
      req.MaxNumberOfMessages = tc.max;
      req.WaitTimeSeconds = tc.wait;
      req.IsPeak = peek;
      auto r = c->ReceiveQueueMessages(base::Context::Background(), req);
      ASSERT_TRUE(r.has_value());
      EXPECT_TRUE(r->IsError);
      EXPECT_EQ(r->Error, tc.want.Text());
      EXPECT_EQ(r->IsPeak, peek);
      EXPECT_FALSE(r->RequestID.empty());
    }
  }
  pb::AckAllQueueMessagesRequest all;
  all.ClientID = "r";
  all.Channel = "q";
  all.WaitTimeSeconds = -1;
  auto a = c->AckAllQueueMessages(base::Context::Background(), all);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Error, ent::ErrInvalidWaitTimeout.Text());
}

TEST(QueuePull, TakesWhatItAsksForAndLeavesTheRest) {
  auto c = NewClient("pull");
  const std::string q = Fresh("pull");
  SendN(*c, q, 3);

  // Two of three: returns once both are taken, well before its wait.
  auto t0 = base::Now();
  auto r = Receive(*c, q, 2, 30);
  EXPECT_LT(base::Now() - t0, 10s);
  EXPECT_FALSE(r.IsError) << r.Error;
  ASSERT_EQ(r.Messages.size(), 2u);
  EXPECT_EQ(r.MessagesReceived, 2);
  EXPECT_EQ(std::string(r.Messages[0].Body), "m0");
  EXPECT_EQ(std::string(r.Messages[1].Body), "m1");
  EXPECT_EQ(r.Messages[0].Attributes->ReceiveCount, 1);
  EXPECT_GT(r.Messages[0].Attributes->Timestamp, 0);

  // Five of the one left: waits out its time and returns the one.
  t0 = base::Now();
  r = Receive(*c, q, 5, 1);
  EXPECT_GE(base::Now() - t0, 1s);
  ASSERT_EQ(r.Messages.size(), 1u);
  EXPECT_EQ(std::string(r.Messages[0].Body), "m2");

  // Empty queue, wait 0: the default of one second, no error.
  t0 = base::Now();
  r = Receive(*c, q, 5, 0);
  EXPECT_GE(base::Now() - t0, 1s);
  EXPECT_FALSE(r.IsError);
  EXPECT_TRUE(r.Messages.empty());
}

TEST(QueuePull, ACancelledPullLosesNothing) {
  auto c = NewClient("pull-cancel");
  const std::string q = Fresh("cancel");
  SendN(*c, q, 3);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto out = base::MakeChan<pb::ReceiveQueueMessagesResponse>(1);
  base::Go([&, ctx = ctx] { out.Send(Receive(*c, q, 5, 30, false, ctx)); });
  base::SleepFor(500ms);  // the three are taken and the pull waits for more
  cancel();
  auto r = out.RecvUntil(base::DeadlineIn(10s));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value->Messages.empty());
  EXPECT_EQ(r.value->MessagesReceived, 0);
  EXPECT_EQ(r.value->MessagesExpired, 0);

  auto again = Receive(*c, q, 5, 1);
  ASSERT_EQ(again.Messages.size(), 3u);
  std::set<std::string> bodies;
  for (auto& m : again.Messages) bodies.insert(std::string(m.Body));
  EXPECT_EQ(bodies, (std::set<std::string>{"m0", "m1", "m2"}));
}

pb::ReceiveQueueMessagesRequest PullReq(const std::string& queue, int max, int wait) {
  pb::ReceiveQueueMessagesRequest req;
  req.ClientID = "reader";
  req.Channel = queue;
  req.MaxNumberOfMessages = max;
  req.WaitTimeSeconds = wait;
  return req;
}

std::vector<std::string> Bodies(const pb::ReceiveQueueMessagesResponse& r) {
  std::vector<std::string> out;
  for (auto& m : r.Messages) out.push_back(std::string(m.Body));
  return out;
}

// A held pull settled each way: committed messages are gone; given back (or
// dropped unsettled) they reach the next pull at once, long before the
// pull's 120 s acknowledgement wait, in their order and in place. A hold
// dropped right after Settle keeps what Settle decided (as a transport does
// once its completion callback has run).
TEST(QueuePullHold, CommitRemovesGiveBackAndDropReturnAtOnce) {
  enum How { kCommit, kGiveBack, kDrop, kSettleLater, kSettleSentThenDrop, kSettleUnsentThenDrop };
  struct Case {
    const char* name;
    How how;
    bool commits;
  } cases[] = {{"commit", kCommit, true},
               {"give back", kGiveBack, false},
               {"dropped", kDrop, false},
               {"settle later", kSettleLater, false},
               {"settled as sent, then dropped", kSettleSentThenDrop, true},
               {"settled as not sent, then dropped", kSettleUnsentThenDrop, false}};
  auto c = NewClient("hold");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string q = Fresh("hold");
    SendN(*c, q, 3);
    auto held = c->ReceiveQueueMessagesHeld(base::Context::Background(), PullReq(q, 3, 5));
    ASSERT_TRUE(held.has_value());
    ASSERT_EQ(Bodies(held->response), (std::vector<std::string>{"m0", "m1", "m2"}));
    ASSERT_TRUE(held->hold);
    EXPECT_EQ(held->hold->Size(), 3u);
    std::atomic<bool> released{false};
    held->hold->AfterSettle([&] { released = true; });
    switch (tc.how) {
      case kCommit: held->hold->Commit(); break;
      case kGiveBack: held->hold->GiveBack(); break;
      case kDrop: held->hold.reset(); break;
      case kSettleLater: held->hold->Settle(false); break;
      case kSettleSentThenDrop:
      case kSettleUnsentThenDrop:
        held->hold->Settle(tc.how == kSettleSentThenDrop);
        held->hold.reset();
        break;
    }
    EXPECT_TRUE(Eventually([&] { return released.load(); }));
    auto t0 = base::Now();
    auto again = Receive(*c, q, 3, 2);
    if (tc.commits) {
      EXPECT_TRUE(again.Messages.empty()) << "again: " << std::string(again.Messages[0].Body);
      continue;
    }
    EXPECT_LT(base::Now() - t0, 2s);  // the three came at once
    ASSERT_EQ(Bodies(again), (std::vector<std::string>{"m0", "m1", "m2"}));
    EXPECT_EQ(again.Messages[0].Attributes->Sequence, held->response.Messages[0].Attributes->Sequence);
    // That pull committed them: they are gone.
    EXPECT_TRUE(Receive(*c, q, 3, 1).Messages.empty());
    // A second settle changes nothing.
    if (held->hold) held->hold->Commit();
  }
}

// Pulls of one message in a row, each settled as sent and dropped at once,
// as a transport does right after handing the answer over: every message
// reaches exactly one pull, and none comes back. A drop that overtook the
// settle used to give the batch back, so the next pull got it again.
TEST(QueuePullHold, SettledAndDroppedPullsInARowGetEachMessageOnce) {
  auto c = NewClient("settle-drop");
  const std::string q = Fresh("settle-drop");
  constexpr int kN = 100;
  SendN(*c, q, kN);
  std::set<std::string> seen;
  for (int i = 0; i < kN; i++) {
    auto held = c->ReceiveQueueMessagesHeld(base::Context::Background(), PullReq(q, 1, 2));
    ASSERT_TRUE(held.has_value() && held->hold) << "pull " << i;
    for (auto& b : Bodies(held->response)) EXPECT_TRUE(seen.insert(b).second) << "twice: " << b;
    held->hold->Settle(true);
    held->hold.reset();
  }
  EXPECT_EQ(seen.size(), size_t(kN));
  EXPECT_TRUE(Receive(*c, q, 10, 1).Messages.empty());
}

// A pull holding each message by itself: the held messages go to no other
// reader, other pulls of the same client are served beside them, a message
// sent meanwhile is not parked on a holding member, and each hold settles
// alone: committed it is gone, given back (or dropped) it returns in place.
TEST(QueueHeldEach, HoldsEachMessageAloneBesideOtherPulls) {
  auto c = NewClient("held-each");
  const std::string q = Fresh("held-each");
  SendN(*c, q, 3);
  auto held = c->ReceiveQueueMessagesHeldEach(base::Context::Background(), PullReq(q, 2, 5));
  ASSERT_TRUE(held.has_value());
  ASSERT_EQ(Bodies(held->response), (std::vector<std::string>{"m0", "m1"}));
  ASSERT_EQ(held->holds.size(), 2u);
  EXPECT_EQ(Bodies(Receive(*c, q, 5, 1)), std::vector<std::string>{"m2"});
  auto late = Msg(q, "late");
  ASSERT_FALSE(c->SendQueueMessage(base::Context::Background(), late).IsError);
  EXPECT_EQ(Bodies(Receive(*c, q, 5, 1)), std::vector<std::string>{"late"});

  held->holds[0]->Commit();
  held->holds[1]->GiveBack();
  held->holds[1]->Commit();  // only the first settle counts
  auto again = Receive(*c, q, 5, 1);
  ASSERT_EQ(Bodies(again), std::vector<std::string>{"m1"});
  EXPECT_EQ(again.Messages[0].Attributes->Sequence, held->response.Messages[1].Attributes->Sequence);

  SendN(*c, q, 1);
  auto dropped = c->ReceiveQueueMessagesHeldEach(base::Context::Background(), PullReq(q, 5, 1));
  ASSERT_TRUE(dropped.has_value());
  ASSERT_EQ(Bodies(dropped->response), std::vector<std::string>{"m0"});
  dropped->holds.clear();
  EXPECT_EQ(Bodies(Receive(*c, q, 5, 2)), std::vector<std::string>{"m0"});
  EXPECT_TRUE(Receive(*c, q, 5, 1).Messages.empty());
}

// A reader that joins while a pull still holds its messages gets none of
// them once the pull commits, and all of them once it gives back.
TEST(QueuePullHold, AReaderJoiningWhileMessagesAreHeld) {
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "give back");
    auto c = NewClient("hold-join");
    const std::string q = Fresh("hold-join");
    SendN(*c, q, 2);
    auto held = c->ReceiveQueueMessagesHeld(base::Context::Background(), PullReq(q, 2, 5));
    ASSERT_TRUE(held.has_value() && held->hold);
    auto out = base::MakeChan<uint64_t>(1);
    base::Go([&] {
      pb::AckAllQueueMessagesRequest all;
      all.ClientID = "reader";
      all.Channel = q;
      all.WaitTimeSeconds = 2;
      auto a = c->AckAllQueueMessages(base::Context::Background(), all);
      out.Send(a ? a->AffectedMessages : 99);
    });
    base::SleepFor(300ms);  // the ack-all has joined
    if (commit) held->hold->Commit();
    else held->hold->GiveBack();
    auto n = out.RecvUntil(base::DeadlineIn(10s));
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n.value, commit ? 0u : 2u);
  }
}

// A pull cancelled soon after it started, at whatever point of its run:
// the next pull gets every message once, and after it the queue is empty.
TEST(QueuePullHold, EarlyCancelLeavesEveryMessageOnce) {
  auto c = NewClient("early");
  for (int delayMs : {0, 5, 20, 50}) {
    SCOPED_TRACE(delayMs);
    const std::string q = Fresh("early");
    SendN(*c, q, 3);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    base::WaitGroup wg;
    wg.Add(1);
    base::Go([&, ctx = ctx] {
      (void)c->ReceiveQueueMessagesHeld(ctx, PullReq(q, 100, 5));
      wg.Done();
    });
    base::SleepFor(std::chrono::milliseconds(delayMs));
    cancel();
    ASSERT_TRUE(wg.WaitUntil(base::DeadlineIn(5s)));
    auto r = Receive(*c, q, 4, 2);
    EXPECT_EQ(r.Messages.size(), 3u);
    auto left = Receive(*c, q, 1, 1);
    EXPECT_TRUE(left.Messages.empty()) << std::string(left.Messages[0].Body);
  }
}

// Pulls waiting in line on one client leave it as soon as their callers go:
// a live pull after 50 cancelled ones gets its messages within its wait,
// including those sent after the others left, and nothing is lost.
TEST(QueuePullHold, CancelledPullsInLineLeaveAtOnceAndLoseNothing) {
  auto c = NewClient("orphans");
  const std::string q = Fresh("orphans");
  constexpr int kOrphans = 50;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::WaitGroup wg;
  std::atomic<int> got{0};
  for (int i = 0; i < kOrphans; i++) {
    wg.Add(1);
    base::Go([&, ctx = ctx] {
      auto r = c->ReceiveQueueMessagesHeld(ctx, PullReq(q, 10, 30));
      if (r && r->hold) got += int(r->hold->Size());
      wg.Done();
    });
  }
  base::SleepFor(300ms);
  SendN(*c, q, 2);  // taken by the pull in front, which holds them
  base::SleepFor(300ms);
  cancel();
  ASSERT_TRUE(wg.WaitUntil(base::DeadlineIn(3s)));
  EXPECT_EQ(got.load(), 0);
  for (int i = 2; i < 5; i++) {
    auto m = Msg(q, "m" + std::to_string(i));
    ASSERT_FALSE(c->SendQueueMessage(base::Context::Background(), m).IsError);
  }
  auto t0 = base::Now();
  auto r = Receive(*c, q, 5, 3);
  EXPECT_LT(base::Now() - t0, 3s);
  std::vector<std::string> b = Bodies(r);
  std::sort(b.begin(), b.end());
  EXPECT_EQ(b, (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4"}));
}

// A member of the queue's group that holds one message and takes no more (a
// single-message stream) while pulls of 7 drain 300 messages: every message
// but the held one reaches the pulls, and no pull ever leaves messages on
// its member (each takes exactly its window or what the queue has).
TEST(QueuePullHold, PullsDrainBesideAStalledMember) {
  auto c = NewClient("drain");
  auto holder = NewClient("drain-holder");
  const std::string q = Fresh("drain");
  constexpr int kN = 300;
  SendN(*c, q, 1);
  auto first = base::MakeChan<uint64_t>(1);
  auto sub = holder->SubscribeQueueGroup(q, 1, 3600s, [first](const divo::MsgPtr& m) { (void)first.TrySend(m->Sequence); });
  ASSERT_TRUE(sub.has_value());
  ASSERT_TRUE(first.RecvUntil(base::DeadlineIn(5s)).ok());
  base::WaitGroup senders;
  senders.Add(1);
  base::Go([&] {
    SendN(*c, q, kN);
    senders.Done();
  });
  std::set<std::string> seen;
  int pulls = 0;
  auto deadline = base::DeadlineIn(30s);
  while (seen.size() < size_t(kN) && base::Now() < deadline) {
    auto r = Receive(*c, q, 7, 1);
    ASSERT_FALSE(r.IsError) << r.Error;
    for (auto& b : Bodies(r)) EXPECT_TRUE(seen.insert(b).second) << "twice: " << b;
    pulls++;
  }
  senders.Wait();
  EXPECT_EQ(seen.size(), size_t(kN)) << "after " << pulls << " pulls";
  (void)(*sub)->Close();
}

// The pulls' member stays between pulls with what the server delivered to it
// meanwhile. None of it is lost or seen twice: a peek of the same client sees
// it at once (the member leaves first), a reader of another client once the
// member left after its linger, and so does one after the client went down.
TEST(QueuePullMember, WhatTheKeptMemberHoldsGoesBackToTheGroup) {
  enum Then { kPeekSameClient, kOtherClientAfterLinger, kOtherClientAfterDisconnect };
  for (Then then : {kPeekSameClient, kOtherClientAfterLinger, kOtherClientAfterDisconnect}) {
    SCOPED_TRACE(int(then));
    auto c = NewClient("member");
    const std::string q = Fresh("member");
    SendN(*c, q, 4);
    // A pull of one: its member takes the next one into its buffer.
    auto r = Receive(*c, q, 1, 5);
    ASSERT_EQ(Bodies(r), (std::vector<std::string>{"m0"}));
    base::SleepFor(100ms);  // the next delivery has reached the member
    std::vector<std::string> want{"m1", "m2", "m3"};
    // What the member held comes back to the group after the later ones.
    auto sorted = [](std::vector<std::string> v) {
      std::sort(v.begin(), v.end());
      return v;
    };
    if (then == kPeekSameClient) {
      auto t0 = base::Now();
      EXPECT_EQ(sorted(Bodies(Receive(*c, q, 3, 5, true))), want);
      EXPECT_LT(base::Now() - t0, 3s);  // at once, not after the linger or the acknowledgement wait
      EXPECT_EQ(sorted(Bodies(Receive(*c, q, 3, 2))), want);
      continue;
    }
    if (then == kOtherClientAfterDisconnect) {
      ASSERT_FALSE(c->Disconnect());
    }
    auto other = NewClient("member-other");
    auto t0 = base::Now();
    EXPECT_EQ(sorted(Bodies(Receive(*other, q, 3, 5))), want);
    EXPECT_LT(base::Now() - t0, 3s);  // within the linger, not the acknowledgement wait
    if (then == kOtherClientAfterLinger) EXPECT_TRUE(Receive(*c, q, 3, 1).Messages.empty());
  }
}

// A pull takes its turn once the one before it has taken its messages, not
// once it settled; a give back leaves its messages to the next pull.
TEST(QueuePullMember, APullTakesBesideHeldOnesAndGetsWhatTheyGiveBack) {
  auto c = NewClient("member-beside");
  const std::string q = Fresh("member-beside");
  SendN(*c, q, 4);
  auto a = c->ReceiveQueueMessagesHeld(base::Context::Background(), PullReq(q, 2, 5));
  ASSERT_TRUE(a.has_value() && a->hold);
  ASSERT_EQ(Bodies(a->response), (std::vector<std::string>{"m0", "m1"}));
  auto t0 = base::Now();
  auto b = c->ReceiveQueueMessagesHeld(base::Context::Background(), PullReq(q, 2, 5));
  EXPECT_LT(base::Now() - t0, 3s);  // not behind the first one's hold
  ASSERT_TRUE(b.has_value() && b->hold);
  ASSERT_EQ(Bodies(b->response), (std::vector<std::string>{"m2", "m3"}));
  a->hold->GiveBack();
  b->hold->Commit();
  auto again = Receive(*c, q, 4, 1);
  EXPECT_EQ(Bodies(again), (std::vector<std::string>{"m0", "m1"}));
  EXPECT_EQ(again.Messages[0].Attributes->ReceiveCount, 1);
  EXPECT_TRUE(Receive(*c, q, 4, 1).Messages.empty());
}

TEST(QueuePeek, LeavesMessagesAndRemovesExpiredOnes) {
  auto c = NewClient("peek");
  const std::string q = Fresh("peek");
  // An expired one first, stored as a send would have left it.
  auto old = Msg(q, "old", "expired-1");
  old.Attributes.emplace().ExpirationAt = WallNanos() - 1'000'000'000;
  old.Policy.emplace();
  Store(*c, q, old);
  SendN(*c, q, 3);

  auto p = Receive(*c, q, 2, 2, true);
  EXPECT_TRUE(p.IsPeak);
  EXPECT_FALSE(p.IsError) << p.Error;
  ASSERT_EQ(p.Messages.size(), 2u);
  EXPECT_EQ(p.MessagesReceived, 2);
  EXPECT_EQ(p.MessagesExpired, 1);
  EXPECT_EQ(B().log.Grep("queue message expired").size() >= 1, true);

  // All three are still there; the expired one is gone.
  auto r = Receive(*c, q, 5, 1);
  EXPECT_EQ(r.Messages.size(), 3u);
  EXPECT_EQ(r.MessagesExpired, 0);
  for (auto& m : r.Messages) EXPECT_NE(m.MessageID, "expired-1");
}

TEST(QueuePull, ExpiredMessagesAreCountedAndRemoved) {
  auto c = NewClient("pull-expired");
  const std::string q = Fresh("expired");
  auto old = Msg(q, "old");
  old.Attributes.emplace().ExpirationAt = WallNanos() - 1;
  Store(*c, q, old);
  auto never = Msg(q, "never");
  never.Attributes.emplace().ExpirationAt = 0;
  Store(*c, q, never);
  auto r = Receive(*c, q, 5, 1);
  ASSERT_EQ(r.Messages.size(), 1u);
  EXPECT_EQ(std::string(r.Messages[0].Body), "never");
  EXPECT_EQ(r.MessagesExpired, 1);
  EXPECT_TRUE(Receive(*c, q, 5, 1).Messages.empty());
}

TEST(QueuePull, UndecodableMessageEndsThePullWithWhatWasTaken) {
  auto c = NewClient("pull-garbage");
  const std::string q = Fresh("garbage");
  SendN(*c, q, 1);
  ASSERT_FALSE(c->QueueConn()->Publish(client::QueueSubject(q), std::string("\x0a\x05" "ab", 4)));
  auto r = Receive(*c, q, 5, 5);
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Error, ent::ErrUnmarshalUnknownType.Text());
  ASSERT_EQ(r.Messages.size(), 1u);
  EXPECT_EQ(std::string(r.Messages[0].Body), "m0");
}

TEST(QueueAckAll, RemovesEveryMessage) {
  auto c = NewClient("ack-all");
  const std::string q = Fresh("ackall");
  SendN(*c, q, 10);
  pb::AckAllQueueMessagesRequest req;
  req.ClientID = "r";
  req.Channel = q;
  req.WaitTimeSeconds = 1;
  auto t0 = base::Now();
  auto r = c->AckAllQueueMessages(base::Context::Background(), req);
  EXPECT_GE(base::Now() - t0, 1s);  // always the whole window
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->IsError) << r->Error;
  EXPECT_EQ(r->AffectedMessages, 10u);
  EXPECT_FALSE(r->RequestID.empty());
  EXPECT_TRUE(Receive(*c, q, 10, 1).Messages.empty());

  auto empty = c->AckAllQueueMessages(base::Context::Background(), req);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->AffectedMessages, 0u);
}

TEST(QueueWatch, SeesOnlyNewMessagesAndDropsWhatNobodyTakes) {
  auto c = NewClient("watch");
  auto sender = NewClient("watch-sender");
  const std::string q = Fresh("watch");
  auto send = [&](const std::string& body) {
    auto m = Msg(q, body);
    ASSERT_FALSE(sender->SendQueueMessage({}, m).IsError);
  };
  send("before");
  auto msgs = std::make_shared<client::SubQueue<pb::QueueMessage>>(1);
  auto errs = std::make_shared<client::SubQueue<base::Error>>(1);
  auto done = std::make_shared<client::SubQueue<bool>>(1);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::WaitGroup wg;
  wg.Add(1);
  base::Go([&, ctx = ctx] {
    c->MonitorQueueMessages(ctx, q, msgs, errs, done);
    wg.Done();
  });
  base::SleepFor(300ms);  // the watch subscribes
  send("a");
  auto a = msgs->Pop(base::Context::Background(), base::DeadlineIn(5s));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(std::string(a->Body), "a");

  send("b");  // fills the one slot
  send("c");  // nobody takes it within a second: dropped
  base::SleepFor(1500ms);
  send("d");
  auto b = msgs->Pop(base::Context::Background(), base::DeadlineIn(5s));
  auto d = msgs->Pop(base::Context::Background(), base::DeadlineIn(5s));
  ASSERT_TRUE(b.has_value() && d.has_value());
  EXPECT_EQ(std::string(b->Body), "b");
  EXPECT_EQ(std::string(d->Body), "d");

  cancel();
  wg.Wait();
  EXPECT_TRUE(done->TryPop().value_or(false));
  EXPECT_FALSE(errs->TryPop().has_value());
  // The watch took nothing from the queue.
  EXPECT_EQ(Receive(*c, q, 10, 1).Messages.size(), 5u);
}

TEST(QueueWatch, ReportsABadNameAndADownClient) {
  auto c = NewClient("watch-errors");
  auto msgs = std::make_shared<client::SubQueue<pb::QueueMessage>>(1);
  auto errs = std::make_shared<client::SubQueue<base::Error>>(1);
  auto done = std::make_shared<client::SubQueue<bool>>(1);
  c->MonitorQueueMessages(base::Context::Background(), "bad name", msgs, errs, done);
  auto e = errs->TryPop();
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->Is(ent::ErrInvalidQueueName));
  ASSERT_FALSE(c->Disconnect());
  c->MonitorQueueMessages(base::Context::Background(), "q", msgs, errs, done);
  e = errs->TryPop();
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->Is(ent::ErrConnectionNotAvailable));
}

// ---- message policy ----

TEST(QueuePolicy, FourthDeliveryGoesToTheDeadLetterQueue) {
  auto c = NewClient("dead-letter");
  const std::string q = Fresh("dlq-src"), d = Fresh("dlq");
  auto m = Msg(q, "x");
  m.Policy.emplace();
  m.Policy->MaxReceiveCount = 3;
  m.Policy->MaxReceiveQueue = d;
  ASSERT_FALSE(c->SendQueueMessage({}, m).IsError);
  // Deliveries one to three are allowed (the third equals the maximum);
  // each returns the message with the count it was delivered with.
  for (int i = 1; i <= 3; i++) {
    auto r = Receive(*c, q, 1, 2);
    ASSERT_EQ(r.Messages.size(), 1u) << "delivery " << i;
    EXPECT_EQ(r.Messages[0].Attributes->ReceiveCount, i);
    c->ProcessBackToQueue(q, {r.Messages[0]});
  }
  auto fourth = Receive(*c, q, 1, 1);
  EXPECT_TRUE(fourth.Messages.empty());
  EXPECT_FALSE(fourth.IsError);
  EXPECT_TRUE(Receive(*c, q, 1, 1).Messages.empty());  // acknowledged in its queue

  auto dead = StoredBefore(*c, d);
  ASSERT_EQ(dead.size(), 1u);
  const auto& x = dead[0];
  EXPECT_EQ(x.MessageID, m.MessageID);
  EXPECT_EQ(x.Channel, d);
  EXPECT_EQ(x.Attributes->ReceiveCount, 0);
  EXPECT_TRUE(x.Attributes->ReRouted);
  EXPECT_EQ(x.Attributes->ReRoutedFromQueue, q);
  ASSERT_TRUE(x.Policy.has_value());
  EXPECT_EQ(x.Policy->MaxReceiveCount, 0);
  EXPECT_TRUE(x.Policy->MaxReceiveQueue.empty());
}

TEST(QueuePolicy, OverTheLimitWithoutDeadLetterQueueIsDropped) {
  auto c = NewClient("drop");
  const std::string q = Fresh("drop");
  auto m = Msg(q, "x");
  m.Attributes.emplace().ReceiveCount = 1;
  m.Policy.emplace().MaxReceiveCount = 1;
  Store(*c, q, m);
  EXPECT_TRUE(Receive(*c, q, 1, 1).Messages.empty());
  EXPECT_TRUE(Receive(*c, q, 1, 1).Messages.empty());
}

TEST(QueuePolicy, AFailedDeadLetterCopyLeavesTheMessageInItsQueue) {
  auto c = NewClient("dlq-fails");
  const std::string q = Fresh("dlq-fails");
  // A dead-letter queue the streaming server refuses to store on.
  auto m = Msg(q, "x", Fresh("keep"));
  m.Attributes.emplace().ReceiveCount = 1;
  m.Policy.emplace().MaxReceiveCount = 1;
  m.Policy->MaxReceiveQueue = "dead..letter";
  Store(*c, q, m);
  auto failures = [&] {
    size_t n = 0;
    for (auto& l : B().log.Grep("process send message policy failed with error"))
      n += l.find(m.MessageID) != std::string::npos;
    return n;
  };
  for (int i = 1; i <= 2; i++) {
    auto r = Receive(*c, q, 1, 1);
    EXPECT_TRUE(r.Messages.empty());
    EXPECT_FALSE(r.IsError);
    // Met again by the second pull: it was not acknowledged.
    EXPECT_TRUE(Eventually([&] { return failures() == size_t(i); })) << "pull " << i;
  }
}

TEST(QueuePolicy, CopyAndExpiry) {
  pb::QueueMessage m = Msg("q", "body", "id");
  m.Metadata = "meta";
  m.Tags["a"] = "b";
  m.Topic = "t";
  m.Partition = 3;
  m.PartitionKey = "k";
  auto& a = m.Attributes.emplace();
  a.Timestamp = 1;
  a.Sequence = 2;
  a.MD5OfBody = "md5";
  a.ReceiveCount = 3;
  a.ReRouted = true;
  a.ReRoutedFromQueue = "from";
  a.ExpirationAt = 4;
  a.DelayedTo = 5;
  auto& p = m.Policy.emplace();
  p.ExpirationSeconds = 6;
  p.DelaySeconds = 7;
  p.MaxReceiveCount = 8;
  p.MaxReceiveQueue = "dlq";
  auto c = client::copyQueueMessage(m);
  pb::QueueMessage want = m;
  want.Topic.clear();
  want.Partition = 0;
  want.PartitionKey.clear();
  EXPECT_EQ(c.Marshal(), want.Marshal());

  EXPECT_TRUE(client::isExpired(m));  // 4 ns after the epoch
  m.Attributes->ExpirationAt = 0;
  EXPECT_FALSE(client::isExpired(m));
  m.Attributes->ExpirationAt = WallNanos() + 60'000'000'000;
  EXPECT_FALSE(client::isExpired(m));
}

}  // namespace
}  // namespace torvan::tests::engine_queue

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  using torvan::tests::engine_queue::QueueEnv;
  QueueEnv::instance = new QueueEnv;
  ::testing::AddGlobalTestEnvironment(QueueEnv::instance);
  return RUN_ALL_TESTS();
}
