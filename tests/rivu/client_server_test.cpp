// The messaging client against this system's message server, over the
// in-memory pipe and over TCP: limits, queue groups, wildcards, slow
// consumers, isolation of handlers, barriers, requests and drain.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "broker/client/rivu/errors.h"
#include "rivu_test_util.h"

namespace torvan::broker::client::rivu {
namespace {

using namespace rivutest;
using base::Error;

class RealServerTest : public ::testing::TestWithParam<bool> {
 protected:
  bool pipe() const { return GetParam(); }
  std::shared_ptr<Conn> Connect(Options o = {}) { return server_.Connect(pipe(), o); }
  RealServer server_{4096};
};

TEST_P(RealServerTest, MaxPayloadBoundaryIsExact) {
  auto nc = Connect();
  ASSERT_TRUE(nc);
  EXPECT_EQ(nc->MaxPayload(), 4096);
  auto s = *nc->SubscribeSync("big");
  ASSERT_FALSE(nc->Flush());
  EXPECT_FALSE(nc->Publish("big", std::string(4096, 'x')));
  EXPECT_EQ(nc->Publish("big", std::string(4097, 'x')), ErrMaxPayload);
  auto m = s->NextMsg(5s);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->Data.size(), 4096u);
  EXPECT_EQ(s->NextMsg(100ms).error(), ErrTimeout);
  nc->Close();
}

TEST_P(RealServerTest, QueueGroupMembersShareMessages) {
  auto sub = Connect();
  auto pub = Connect();
  ASSERT_TRUE(sub && pub);
  constexpr int kMembers = 4, kMsgs = 400;
  std::atomic<int> per[kMembers] = {};
  std::atomic<int> total{0};
  for (int i = 0; i < kMembers; i++) {
    ASSERT_TRUE(sub->QueueSubscribe("work", "g", [&, i](const MsgPtr&) {
      per[i]++;
      total++;
    }));
  }
  auto plain = *sub->SubscribeSync("work");  // outside the group: gets every message
  ASSERT_FALSE(sub->Flush());
  for (int i = 0; i < kMsgs; i++) ASSERT_FALSE(pub->Publish("work", std::to_string(i)));
  ASSERT_FALSE(pub->Flush());
  ASSERT_TRUE(Eventually([&] { return total.load() == kMsgs; })) << total.load();
  for (int i = 0; i < kMembers; i++) EXPECT_GT(per[i].load(), 0) << "member " << i;
  base::SleepFor(20ms);
  EXPECT_EQ(total.load(), kMsgs);
  EXPECT_EQ(*plain->QueuedMsgs(), kMsgs);
  sub->Close();
  pub->Close();
}

TEST_P(RealServerTest, WildcardsAndAutoUnsubscribeCounts) {
  auto nc = Connect();
  ASSERT_TRUE(nc);
  auto star = *nc->SubscribeSync("w.*");
  auto tail = *nc->SubscribeSync("w.>");
  std::atomic<int> got{0};
  auto limited = *nc->Subscribe("w.a", [&](const MsgPtr&) { got++; });
  ASSERT_FALSE(limited->AutoUnsubscribe(3));
  ASSERT_FALSE(nc->Flush());
  for (int i = 0; i < 5; i++) ASSERT_FALSE(nc->Publish("w.a", "x"));
  ASSERT_FALSE(nc->Publish("w.a.b", "y"));
  ASSERT_FALSE(nc->Flush());
  ASSERT_TRUE(Eventually([&] { return *tail->QueuedMsgs() == 6; }));
  EXPECT_EQ(*star->QueuedMsgs(), 5);
  ASSERT_TRUE(Eventually([&] { return got.load() == 3; }));
  ASSERT_TRUE(Eventually([&] { return !limited->IsValid(); }));
  base::SleepFor(20ms);
  EXPECT_EQ(got.load(), 3);
  EXPECT_EQ(nc->NumSubscriptions(), 2);
  nc->Close();
}

TEST_P(RealServerTest, UnreadSyncSubscriptionDropsAndReportsOnce) {
  std::atomic<int> reports{0};
  Options o;
  o.AsyncErrorCB = [&](Conn*, Subscription*, Error e) {
    if (e == ErrSlowConsumer) reports++;
  };
  auto nc = Connect(o);
  auto pub = Connect();
  ASSERT_TRUE(nc && pub);
  auto s = *nc->SubscribeSync("slow");
  ASSERT_FALSE(nc->Flush());
  constexpr int kQueue = 65536, kExtra = 10;
  for (int i = 0; i < kQueue + kExtra; i++) ASSERT_FALSE(pub->Publish("slow", "m"));
  ASSERT_FALSE(pub->Flush());
  ASSERT_TRUE(Eventually([&] { return *s->Dropped() == kExtra; }, 20s)) << *s->Dropped();
  ASSERT_TRUE(Eventually([&] { return reports.load() == 1; }));
  EXPECT_EQ(nc->LastError(), ErrSlowConsumer);
  EXPECT_EQ(s->NextMsg(1s).error(), ErrSlowConsumer);
  ASSERT_TRUE(s->NextMsg(1s));  // then the queued messages
  EXPECT_EQ(*s->QueuedMsgs(), kQueue - 1);
  // One accepted message re-arms the report.
  ASSERT_FALSE(pub->Publish("slow", "m"));
  ASSERT_FALSE(pub->Publish("slow", "m"));
  ASSERT_FALSE(pub->Flush());
  ASSERT_TRUE(Eventually([&] { return reports.load() == 2; })) << reports.load();
  EXPECT_EQ(*s->Dropped(), kExtra + 1);
  nc->Close();
  pub->Close();
}

TEST_P(RealServerTest, StuckHandlerNeverStallsASibling) {
  auto nc = Connect();
  ASSERT_TRUE(nc);
  auto release = base::MakeChan<base::Unit>(0);
  auto stuck = *nc->Subscribe("both", [release](const MsgPtr&) { release.Recv(); });
  std::atomic<int> sibling{0};
  ASSERT_TRUE(nc->Subscribe("both", [&](const MsgPtr&) { sibling++; }));
  ASSERT_FALSE(nc->Flush());
  for (int i = 0; i < 100; i++) ASSERT_FALSE(nc->Publish("both", "x"));
  ASSERT_FALSE(nc->Flush());
  ASSERT_TRUE(Eventually([&] { return sibling.load() == 100; }));
  EXPECT_EQ(*stuck->Pending(), std::make_pair(int64_t{100}, int64_t{100}));
  release.Close();
  nc->Close();
}

// Many receivers of one publisher, each on its own connection (as the
// engine's subscribers are), most of them idle between messages: every one
// gets every message once and in order, and one whose handler is stuck holds
// up neither the publisher nor the others.
TEST_P(RealServerTest, FanOutToManyConnectionsKeepsEachOnesOrder) {
  constexpr int kSubs = 48, kMsgs = 200;
  auto pub = Connect();
  ASSERT_TRUE(pub);
  auto release = base::MakeChan<base::Unit>(0);
  auto stuckConn = Connect();
  ASSERT_TRUE(stuckConn);
  auto stuck = *stuckConn->Subscribe("fan", [release](const MsgPtr&) { release.Recv(); });
  ASSERT_FALSE(stuckConn->Flush());
  struct Seen {
    std::atomic<int> n{0};
    std::atomic<bool> inOrder{true};
  };
  auto seen = std::make_shared<std::vector<Seen>>(kSubs);
  std::vector<std::shared_ptr<Conn>> subs;
  for (int i = 0; i < kSubs; i++) {
    auto nc = Connect();
    ASSERT_TRUE(nc);
    ASSERT_TRUE(nc->Subscribe("fan", [seen, i](const MsgPtr& m) {
      Seen& s = (*seen)[static_cast<size_t>(i)];
      if (m->Data != std::to_string(s.n.load())) s.inOrder = false;
      s.n++;
    }));
    ASSERT_FALSE(nc->Flush());
    subs.push_back(nc);
  }
  for (int k = 0; k < kMsgs; k++) {
    ASSERT_FALSE(pub->Publish("fan", std::to_string(k)));
    // Now and then a pause, so the receivers' readers park between messages.
    if (k % 20 == 0) {
      ASSERT_FALSE(pub->Flush());
      base::SleepFor(2ms);
    }
  }
  ASSERT_FALSE(pub->FlushTimeout(10s));
  ASSERT_TRUE(Eventually([&] {
    for (auto& s : *seen)
      if (s.n.load() < kMsgs) return false;
    return true;
  }, 20s));
  for (int i = 0; i < kSubs; i++) {
    EXPECT_EQ((*seen)[static_cast<size_t>(i)].n.load(), kMsgs) << "receiver " << i;
    EXPECT_TRUE((*seen)[static_cast<size_t>(i)].inOrder.load()) << "receiver " << i;
  }
  // The one in the stuck handler still counts as pending.
  EXPECT_TRUE(Eventually([&] { return stuck->Pending()->first == kMsgs; })) << stuck->Pending()->first;
  release.Close();
  for (auto& nc : subs) nc->Close();
  stuckConn->Close();
  pub->Close();
}

TEST_P(RealServerTest, FloodingOwnSlowSubscriberNeverDeadlocks) {
  // The server waits on this client's reads for longer than the publisher
  // may take: a slow machine (the race detector, a loaded host) must not get
  // the client cut as a slow consumer, and a deadlock shows as a stuck
  // publisher rather than as a closed connection.
  RealServer patient(4096, 60s);
  Options o;
  o.AsyncErrorCB = [](Conn*, Subscription*, Error) {};
  auto nc = patient.Connect(pipe(), o);
  ASSERT_TRUE(nc);
  // Shared with the handler: up to a thousand messages are still queued when
  // the connection closes, and a call already under way then may count
  // after the test's end.
  auto handled = std::make_shared<std::atomic<int>>(0);
  auto s = *nc->Subscribe("flood", [handled](const MsgPtr&) {
    (*handled)++;
    base::SleepFor(std::chrono::microseconds(50));
  });
  ASSERT_FALSE(s->SetPendingLimits(1000, -1));
  ASSERT_FALSE(nc->Flush());
  auto done = base::MakeChan<Error>(1);
  base::Go([nc, done] {
    std::string payload(512, 'f');
    for (int i = 0; i < 100000; i++)
      if (auto e = nc->Publish("flood", payload)) {
        done.Send(e);
        return;
      }
    done.Send(nc->FlushTimeout(20s));
  });
  auto r = done.RecvUntil(base::DeadlineIn(40s));
  ASSERT_TRUE(r.ok()) << "publisher stuck: deadlock";
  EXPECT_FALSE(*r.value) << r.value->Text();
  EXPECT_GT(*s->Dropped(), 0);
  EXPECT_GT(handled->load(), 0);
  nc->Close();
}

TEST_P(RealServerTest, BarrierRunsOnceAfterQueuedMessages) {
  auto nc = Connect();
  ASSERT_TRUE(nc);
  std::atomic<int> a{0}, b{0}, runs{0};
  std::atomic<int> seenA{-1}, seenB{-1};
  auto gate = base::MakeChan<base::Unit>(0);
  ASSERT_TRUE(nc->Subscribe("ba", [&](const MsgPtr&) {
    gate.Recv();  // held until the barrier is queued
    a++;
  }));
  ASSERT_TRUE(nc->Subscribe("bb", [&](const MsgPtr&) { b++; }));
  ASSERT_FALSE(nc->Flush());
  for (int i = 0; i < 10; i++) {
    ASSERT_FALSE(nc->Publish("ba", "x"));
    ASSERT_FALSE(nc->Publish("bb", "x"));
  }
  ASSERT_FALSE(nc->Flush());
  ASSERT_TRUE(Eventually([&] { return b.load() == 10; }));
  ASSERT_FALSE(nc->Barrier([&] {
    seenA = a.load();
    seenB = b.load();
    runs++;
  }));
  gate.Close();
  ASSERT_TRUE(Eventually([&] { return runs.load() == 1; }));
  base::SleepFor(20ms);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(seenA.load(), 10);
  EXPECT_EQ(seenB.load(), 10);

  // No asynchronous subscription: the function runs at once.
  auto other = Connect();
  ASSERT_TRUE(other);
  bool ran = false;
  ASSERT_FALSE(other->Barrier([&] { ran = true; }));
  EXPECT_TRUE(ran);
  other->Close();
  nc->Close();
}

// An idle connection holds its read loop and no task per subscription, and
// the server holds only its read task for it (over the in-memory pipe, both
// read loops park without a task); callbacks, delivery and flushes on both
// sides run tasks only while they have work, a
// subscription that went idle delivers the next burst whole and in order,
// and a close ends every task of the connection.
TEST_P(RealServerTest, IdleConnectionHoldsNoTaskPerSubscription) {
  auto settle = [] {
    // Tasks of earlier tests and of the server's start end on their own.
    size_t last = base::LiveTasks();
    for (int i = 0; i < 50; i++) {
      base::SleepFor(20ms);
      size_t now = base::LiveTasks();
      if (now == last) return now;
      last = now;
    }
    return last;
  };
  const size_t before = settle();
  const size_t idle = before + (pipe() ? 0 : 2);
  std::atomic<int> closed{0};
  Options o;
  o.ClosedCB = [&](Conn*) { closed++; };
  auto nc = Connect(o);
  ASSERT_TRUE(nc);
  constexpr int kSubs = 20, kBurst = 200;
  std::vector<std::vector<int>> got(kSubs);
  base::Mutex mu;
  for (int i = 0; i < kSubs; i++) {
    ASSERT_TRUE(nc->Subscribe("idle." + std::to_string(i), [&, i](const MsgPtr& m) {
      std::lock_guard l(mu);
      got[static_cast<size_t>(i)].push_back(std::stoi(m->Data));
    }));
  }
  ASSERT_FALSE(nc->Flush());
  // Over TCP the server keeps a read task per client, the client its read
  // loop, however many subscriptions it has; over the pipe neither does.
  EXPECT_TRUE(Eventually([&] { return base::LiveTasks() <= idle; }))
      << base::LiveTasks() - before << " tasks for one idle connection";
  int next = 0;
  for (int round = 0; round < 3; round++) {
    for (int k = 0; k < kBurst; k++, next++)
      for (int i = 0; i < kSubs; i++) ASSERT_FALSE(nc->Publish("idle." + std::to_string(i), std::to_string(next)));
    ASSERT_FALSE(nc->Flush());
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard l(mu);
      for (auto& g : got)
        if (g.size() != static_cast<size_t>(next)) return false;
      return true;
    }));
    EXPECT_TRUE(Eventually([&] { return base::LiveTasks() <= idle; })) << "idle again after a burst";
  }
  for (auto& g : got)
    for (size_t k = 0; k < g.size(); k++) ASSERT_EQ(g[k], static_cast<int>(k)) << "in order, none lost or repeated";
  nc->Close();
  EXPECT_TRUE(Eventually([&] { return closed.load() == 1; })) << "the closed callback runs once";
  EXPECT_TRUE(Eventually([&] { return base::LiveTasks() <= before; })) << "both ends' tasks are gone";
  base::SleepFor(20ms);
  EXPECT_EQ(closed.load(), 1);
}

TEST_P(RealServerTest, RequestAndRespond) {
  auto srvc = Connect();
  auto cli = Connect();
  ASSERT_TRUE(srvc && cli);
  ASSERT_TRUE(srvc->Subscribe("echo", [](const MsgPtr& m) { (void)m->Respond("re:" + m->Data); }));
  ASSERT_FALSE(srvc->Flush());
  for (int i = 0; i < 20; i++) {
    auto r = cli->Request("echo", std::to_string(i), 5s);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ((*r)->Data, "re:" + std::to_string(i));
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
  auto r = cli->RequestWithContext(ctx, "echo", "ctx");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->Data, "re:ctx");
  cancel();
  EXPECT_EQ(cli->Request("nobody", "x", 50ms).error(), ErrTimeout);
  // A message without a reply subject cannot be answered.
  auto noReply = base::MakeChan<Error>(1);
  ASSERT_TRUE(srvc->Subscribe("plain", [noReply](const MsgPtr& m) { noReply.TrySend(m->Respond("x")); }));
  ASSERT_FALSE(srvc->Flush());
  ASSERT_FALSE(cli->Publish("plain", "x"));
  EXPECT_EQ(*noReply.RecvUntil(base::DeadlineIn(5s)).value, ErrMsgNoReply);
  srvc->Close();
  cli->Close();
}

TEST_P(RealServerTest, DrainHandlesQueuedMessagesThenCloses) {
  Options o;
  o.DrainTimeout = 10s;  // zero options drain without waiting
  auto nc = Connect(o);
  auto pub = Connect();
  ASSERT_TRUE(nc && pub);
  std::atomic<int> handled{0};
  ASSERT_TRUE(nc->Subscribe("d", [&](const MsgPtr&) {
    base::SleepFor(1ms);
    handled++;
  }));
  auto closed = base::MakeChan<base::Unit>(1);
  nc->SetClosedHandler([closed](Conn*) { closed.TrySend(base::Unit{}); });
  ASSERT_FALSE(nc->Flush());
  for (int i = 0; i < 50; i++) ASSERT_FALSE(pub->Publish("d", "x"));
  ASSERT_FALSE(pub->Flush());
  ASSERT_TRUE(Eventually([&] { return handled.load() > 0; }));
  ASSERT_FALSE(nc->Drain());
  EXPECT_TRUE(nc->IsDraining());
  EXPECT_TRUE(nc->IsConnected());
  EXPECT_FALSE(nc->Drain());  // a second drain starts nothing
  EXPECT_EQ(nc->Subscribe("late", [](const MsgPtr&) {}).error(), ErrConnectionDraining);
  ASSERT_TRUE(closed.RecvUntil(base::DeadlineIn(10s)).ok());
  EXPECT_TRUE(nc->IsClosed());
  EXPECT_EQ(handled.load(), 50);
  EXPECT_EQ(nc->Drain(), ErrConnectionClosed);
  pub->Close();
}

TEST_P(RealServerTest, DrainWithStuckHandlerTimesOutYetCloses) {
  auto errs = base::MakeChan<Error>(8);
  Options o;
  o.DrainTimeout = 200ms;
  o.AsyncErrorCB = [errs](Conn*, Subscription*, Error e) { errs.TrySend(e); };
  auto nc = Connect(o);
  ASSERT_TRUE(nc);
  auto release = base::MakeChan<base::Unit>(0);
  ASSERT_TRUE(nc->Subscribe("stuck", [release](const MsgPtr&) { release.Recv(); }));
  ASSERT_FALSE(nc->Publish("stuck", "x"));
  ASSERT_FALSE(nc->Flush());
  base::SleepFor(20ms);
  ASSERT_FALSE(nc->Drain());
  ASSERT_TRUE(Eventually([&] { return nc->IsClosed(); }));
  // The report comes through the callback dispatcher, which may run after
  // the close is visible.
  bool timedOut = false;
  auto until = base::DeadlineIn(5s);
  while (!timedOut) {
    auto e = errs.RecvUntil(until);
    if (!e.ok()) break;
    if (*e.value == ErrDrainTimeout) timedOut = true;
  }
  EXPECT_TRUE(timedOut);
  EXPECT_EQ(nc->LastError(), ErrDrainTimeout);
  release.Close();
}

INSTANTIATE_TEST_SUITE_P(Transports, RealServerTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Pipe" : "Tcp"; });

TEST(DrainWhileReconnecting, ClosesAndReports) {
  FakeServer fs(FakeInfo());
  Options o;
  o.AllowReconnect = true;
  o.MaxReconnect = -1;
  o.ReconnectWait = 10s;
  auto nc = ConnectTo(fs.Url(), o);
  ASSERT_TRUE(nc);
  fs.CloseClient();
  ASSERT_TRUE(Eventually([&] { return nc->IsReconnecting(); }));
  EXPECT_EQ(nc->Drain(), ErrConnectionReconnecting);
  EXPECT_TRUE(nc->IsClosed());
}

}  // namespace
}  // namespace torvan::broker::client::rivu
