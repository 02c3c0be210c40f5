// Publishing into streams through the stream context, against the stand-in.
#include <atomic>
#include <vector>

#include "base/go.h"
#include "base/sync.h"
#include "js_test_util.h"

namespace jstest {
namespace {

// Turns a function on the raw options into a publish option, so a test can set fields directly. It
// always reports success, so a conflict between options is found by the publish itself.
rivu::PubOpt Set(std::function<void(rivu::pubOpts&)> f) {
  return rivu::PubOpt([f = std::move(f)](rivu::pubOpts& o) {
    f(o);
    return base::Error();
  });
}

// Runs each test twice, once per value of the parameter, which picks the transport that Dial uses.
class PublishTest : public ::testing::TestWithParam<bool> {
 protected:
  // The stream takes everything under "orders.", so publishes to "nowhere" below reach no stream.
  // A failed ASSERT here makes the test body be skipped.
  void SetUp() override {
    nc = Dial(s, GetParam());
    ASSERT_TRUE(nc);
    j = Js(nc);
    ASSERT_TRUE(j);
    auto cfg = Stream("ORDERS", {"orders.>"});
    ASSERT_TRUE(j->AddStream(&cfg).has_value());
  }
  void TearDown() override {
    // nc is null when Dial failed, and TearDown still runs then.
    if (nc) nc->Close();
  }
  // Declared first and so destroyed last, after the connection and the context that use it.
  streamsim::Server s;
  std::shared_ptr<rivu::Conn> nc;
  std::shared_ptr<rivu::js> j;
};

TEST_P(PublishTest, SyncPublishIsStoredAndAcknowledged) {
  auto a = j->Publish("orders.new", "one");
  ASSERT_TRUE(a.has_value()) << ErrText(a.error());
  EXPECT_EQ(a->Stream, "ORDERS");
  EXPECT_EQ(a->Sequence, 1u);
  // Expectation headers travel and the stand-in judges them.
  auto m = std::make_shared<rivu::Msg>();
  m->Subject = "orders.new";
  m->Data = "two";
  // Sequence 1 is that of the message just stored, so the expectation holds and the publish gets
  // sequence 2.
  auto b = j->PublishMsg(m, {Set([](rivu::pubOpts& o) {
                              o.id = "id-2";
                              o.str = "ORDERS";
                              o.seq = 1;
                            })});
  ASSERT_TRUE(b.has_value()) << ErrText(b.error());
  EXPECT_EQ(b->Sequence, 2u);
  auto sent = s.RequestsFor("orders.");
  ASSERT_EQ(sent.size(), 2u);
  // The headers go out sorted by key and not in the order the options were set.
  EXPECT_EQ(sent[1].hdr,
            "RIVU/1.0\r\nRivu-Expected-Last-Sequence: 1\r\nRivu-Expected-Stream: ORDERS\r\nRivu-Msg-Id: id-2\r\n\r\n");
  // The same id again is a duplicate: acknowledged, not stored.
  m->Header = {};
  // With the header emptied, the message carries the id alone and not the expectations of the
  // publish before.
  auto dup = j->PublishMsg(m, {Set([](rivu::pubOpts& o) { o.id = "id-2"; })});
  ASSERT_TRUE(dup.has_value());
  EXPECT_TRUE(dup->Duplicate);
  EXPECT_EQ(dup->Sequence, 2u);
  EXPECT_EQ(s.Messages("ORDERS").size(), 2u);
  // A wrong expectation is the server's error record.
  m->Header = {};
  // The last sequence is still 2, as the duplicate took none, so an expected 7 is refused.
  auto bad = j->PublishMsg(m, {Set([](rivu::pubOpts& o) { o.seq = 7; })});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "rivu: wrong last sequence: 2");
  ASSERT_TRUE(rivu::GetAPIError(bad.error()).has_value());
  // The server's code stays reachable through GetAPIError, so callers need not match on the text.
  EXPECT_EQ(rivu::GetAPIError(bad.error())->ErrorCode, 10071);
}

TEST_P(PublishTest, NoRespondersIsTriedThreeTimes250msApart) {
  auto start = base::Now();
  auto r = j->Publish("nowhere", "x");
  auto took = base::Now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), rivu::ErrNoStreamResponse);
  EXPECT_EQ(r.error().Text(), "rivu: no response from stream");
  auto sent = s.RequestsFor("nowhere");
  ASSERT_EQ(sent.size(), 3u);
  // Ten milliseconds under the 250 of the pause, to leave room for how the times are measured.
  for (size_t i = 1; i < sent.size(); i++) EXPECT_GE(sent[i].at - sent[i - 1].at, 240ms);
  // Three tries have two pauses between them, 500 ms in all, less the same tolerance.
  EXPECT_GE(took, 490ms);
}

TEST_P(PublishTest, TimeLimitRunsOutBetweenRetries) {
  JsTestPeer::SetWait(*j, 400ms);
  auto r = j->Publish("nowhere", "x");
  ASSERT_FALSE(r.has_value());
  // The limit ends the retries, so the error is the time-out and not the ErrNoStreamResponse of
  // three failed tries.
  EXPECT_EQ(r.error(), rivu::ErrTimeout);
  EXPECT_EQ(s.RequestsFor("nowhere").size(), 2u);  // 400 - 250 - 250 < 0: no third try
}

TEST_P(PublishTest, RepliesThatAreNoAcknowledgement) {
  // The first four are an empty object, text that is no JSON, an empty stream name and a sequence
  // of the wrong type; each counts as an invalid response. The last is a well-formed error record,
  // whose description is passed on.
  struct Case {
    std::string reply;
    std::string want;
  } cases[] = {
      {"{}", "rivu: invalid rodevuzar publish response"},
      {"not json", "rivu: invalid rodevuzar publish response"},
      {R"({"stream":""})", "rivu: invalid rodevuzar publish response"},
      {R"({"seq":"x","stream":"S"})", "rivu: invalid rodevuzar publish response"},
      {R"({"error":{"code":404,"err_code":10059,"description":"gone"}})", "rivu: gone"},
  };
  for (auto& c : cases) {
    s.SetHook([&](const streamsim::Request& r) {
      return r.subject == "orders.x" ? streamsim::Answer::Replace(c.reply) : streamsim::Answer::Pass();
    });
    auto r = j->Publish("orders.x", "x");
    ASSERT_FALSE(r.has_value()) << c.reply;
    EXPECT_EQ(r.error().Text(), c.want) << c.reply;
  }
  // The hook of the last case is still set and refers to the table, which is still alive. The
  // publish therefore gets code 10059 again, which Is matches with the known error whatever the
  // description says.
  auto r = j->Publish("orders.x", "x");
  EXPECT_TRUE(r.error().Is(rivu::ErrStreamNotFound));
}

TEST_P(PublishTest, OptionConflicts) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // A context and a time limit both bound the wait, so giving both is refused instead of one
  // winning.
  auto r = j->Publish("orders.x", "x", {rivu::ContextOpt{ctx}, Set([](rivu::pubOpts& o) { o.ttl = 1s; })});
  EXPECT_EQ(r.error(), rivu::ErrContextAndTimeout);
  // Waiting for room applies to asynchronous publishes, so a synchronous one refuses the option.
  r = j->Publish("orders.x", "x", {Set([](rivu::pubOpts& o) { o.stallWait = 1s; })});
  EXPECT_EQ(r.error(), rivu::ErrStallWaitSync);
  // An asynchronous publish takes no context at all; it gets the same error without a time limit
  // being set.
  auto f = j->PublishAsync("orders.x", "x", {rivu::ContextOpt{ctx}});
  EXPECT_EQ(f.error(), rivu::ErrContextAndTimeout);
  // With a context the publish is bounded by it.
  cancel();
  r = j->Publish("orders.x", "x", {rivu::ContextOpt{ctx}});
  EXPECT_EQ(r.error(), base::ErrCanceled);
  // Covers every call above: the conflicts and the cancelled context are found before anything is
  // sent.
  EXPECT_TRUE(s.RequestsFor("orders.x").empty());
}

TEST_P(PublishTest, AsyncPublishFuturesAndCompletion) {
  EXPECT_TRUE(j->PublishAsyncComplete().Closed());  // nothing pending: already fired
  std::vector<rivu::PubAckFuturePtr> fs;
  for (int i = 0; i < 50; i++) {
    auto m = std::make_shared<rivu::Msg>();
    m->Subject = "orders.a";
    m->Data = std::to_string(i);
    auto f = j->PublishMsgAsync(m);
    ASSERT_TRUE(f.has_value()) << ErrText(f.error());
    // The reply subject used for the acknowledgement is not written into the caller's message, so
    // the message can be published again.
    EXPECT_TRUE(m->Reply.empty());
    fs.push_back(*f);
  }
  auto done = j->PublishAsyncComplete();
  // Completion is told by the channel closing, not by a value, so the status to wait for is
  // kClosed.
  ASSERT_EQ(done.RecvUntil(base::DeadlineIn(5s)).status, base::ChanStatus::kClosed);
  EXPECT_EQ(j->PublishAsyncPending(), 0);
  for (size_t i = 0; i < fs.size(); i++) {
    auto got = fs[i]->Ok().TryRecv();
    ASSERT_TRUE(got.ok());
    // The stream was empty, so the i-th future must hold sequence i + 1: acknowledgements are
    // matched to the publishes they answer.
    EXPECT_EQ(got.value->Sequence, i + 1);
    // The error channel of a successful publish stays open and empty, so waiting on it alone would
    // never end.
    EXPECT_EQ(fs[i]->Err().TryRecv().status, base::ChanStatus::kWouldBlock);
    EXPECT_EQ(fs[i]->Msg()->Data, std::to_string(i));
  }
  // One wildcard reply subscription: 20-character reply subjects under one 14-character prefix.
  auto sent = s.RequestsFor("orders.a");
  ASSERT_EQ(sent.size(), 50u);
  for (auto& r : sent) {
    // The shared prefix takes 14 characters and leaves 6 to tell one publish from another.
    EXPECT_EQ(r.reply.size(), 20u);
    EXPECT_EQ(r.reply.substr(0, 14), sent[0].reply.substr(0, 14));
    EXPECT_TRUE(r.reply.starts_with("_INBOX."));
  }
  // A reply subject on the message is refused.
  auto m = std::make_shared<rivu::Msg>();
  m->Subject = "orders.a";
  m->Reply = "mine";
  EXPECT_EQ(j->PublishMsgAsync(m).error(), rivu::ErrAsyncReplyNotEmpty);
}

TEST_P(PublishTest, AsyncErrorsGoToTheFutureAndTheHandler) {
  // The handler may run on another task, hence the atomic counter and the mutex around seen.
  std::atomic<int> calls{0};
  base::Error seen;
  base::Mutex mu;
  // A second context on the same connection, because the handler is given when the context is
  // made.
  auto j2 = Js(nc, {rivu::PublishAsyncErrHandler([&](rivu::js& ctx, const rivu::MsgPtr& m, const base::Error& e) {
    std::lock_guard l(mu);
    seen = e;
    calls++;
    (void)ctx.PublishAsyncPending();  // may call back into the context
  })});
  auto f = j2->PublishAsync("nowhere.else", "x");
  ASSERT_TRUE(f.has_value());
  auto e = (*f)->Err().RecvUntil(base::DeadlineIn(5s));
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(*e.value, rivu::ErrNoResponders);
  // The counter goes up after seen is set, so once it reads 1 the error is there to be checked.
  ASSERT_TRUE(Eventually([&] { return calls.load() == 1; }));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(seen, rivu::ErrNoResponders);
  }
  EXPECT_EQ((*f)->Ok().TryRecv().status, base::ChanStatus::kWouldBlock);
  // A failed send removes the future.
  nc->Close();
  auto g = j2->PublishAsync("orders.a", "x");
  EXPECT_EQ(g.error(), rivu::ErrConnectionClosed);
  // One publish was answered with an error and the other never left, and neither may stay counted
  // as pending.
  EXPECT_EQ(j2->PublishAsyncPending(), 0);
}

TEST_P(PublishTest, StallAtMaxPendingAndSecondReplies) {
  // Atomic because the hook reads it while the server handles requests.
  std::atomic<bool> drop{true};
  s.SetHook([&](const streamsim::Request& r) {
    return drop && r.subject == "orders.s" ? streamsim::Answer::Drop() : streamsim::Answer::Pass();
  });
  // Nothing is acknowledged, so each publish stays pending. These 3999 go through without a stall,
  // and the next one meets the limit.
  for (int i = 0; i < 3999; i++) ASSERT_TRUE(j->PublishAsync("orders.s", "x").has_value()) << i;
  EXPECT_EQ(j->PublishAsyncPending(), 3999);
  auto start = base::Now();
  auto f = j->PublishAsync("orders.s", "x");
  // The publish waits about 200 ms for room before it gives up, less a tolerance of ten.
  EXPECT_GE(base::Now() - start, 190ms);
  EXPECT_EQ(f.error(), rivu::ErrTooManyStalledMsgs);
  EXPECT_EQ(j->PublishAsyncPending(), 3999);
  // Makes sure the server has seen all that was sent before its requests are counted.
  ASSERT_TRUE(nc->Flush() == base::Error());
  auto sent = s.RequestsFor("orders.s");
  EXPECT_EQ(sent.size(), 3999u);  // the 4000th was not sent
  // A reply for a pending publish answers it; a second one changes nothing.
  std::string ack = R"({"stream":"ORDERS","seq":77})";
  s.Deliver(sent[0].reply, "", "", ack);
  ASSERT_TRUE(Eventually([&] { return j->PublishAsyncPending() == 3998; }));
  s.Deliver(sent[0].reply, "", "", R"({"stream":"OTHER","seq":1})");
  s.Deliver(sent[0].reply.substr(0, 14), "", "", ack);  // no token
  ASSERT_TRUE(nc->Flush() == base::Error());
  // That nothing happens cannot be waited for, so the handler gets time to take the two stray
  // replies before the count is checked.
  base::SleepFor(50ms);
  EXPECT_EQ(j->PublishAsyncPending(), 3998);
}

TEST_P(PublishTest, AStalledPublisherGoesOnWhenRoomIsMade) {
  JsTestPeer::SetMaxPending(*j, 2);
  // Each acknowledgement comes well within the stall limit, so a waiting publish gets its room and
  // does not fail.
  s.SetHook([](const streamsim::Request&) { return streamsim::Answer::Delay(60ms); });
  auto start = base::Now();
  for (int i = 0; i < 6; i++) {
    auto f = j->PublishAsync("orders.d", "x");
    ASSERT_TRUE(f.has_value()) << i << ": " << ErrText(f.error());
  }
  // Even with two in flight at a time, the fifth publish must wait for two rounds of 60 ms, so 120
  // ms pass at least.
  EXPECT_GE(base::Now() - start, 100ms);
  ASSERT_EQ(j->PublishAsyncComplete().RecvUntil(base::DeadlineIn(5s)).status, base::ChanStatus::kClosed);
}

// Publishers on several tasks race the acknowledgement handler.
TEST_P(PublishTest, ConcurrentAsyncPublishers) {
  constexpr int kTasks = 4, kEach = 200;
  base::WaitGroup wg;
  std::atomic<int> failures{0};
  for (int t = 0; t < kTasks; t++) {
    // Counted before the task starts, so Wait cannot see zero while a task has yet to begin.
    wg.Add(1);
    // t is copied because the loop changes it; the rest may be captured by reference, since Wait
    // keeps these locals alive until the tasks are done.
    base::Go([&, t] {
      for (int i = 0; i < kEach; i++) {
        auto f = j->PublishAsync("orders.c" + std::to_string(t), "x");
        // Counted and not asserted, because a failed ASSERT would leave only the task's function
        // and skip Done, and Wait would hang.
        if (!f) failures++;
        else if (i % 10 == 0) (void)(*f)->Ok();  // futures' queues made while replies arrive
      }
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(j->PublishAsyncComplete().RecvUntil(base::DeadlineIn(10s)).status, base::ChanStatus::kClosed);
  // All 4 * 200 = 800 messages must be stored, so none was lost or sent twice.
  EXPECT_EQ(s.Messages("ORDERS").size(), static_cast<size_t>(kTasks * kEach));
}

// The second argument names the two runs, so a failure report says which transport it happened on.
INSTANTIATE_TEST_SUITE_P(Transports, PublishTest, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "Pipe" : "Tcp"; });

}  // namespace
}  // namespace jstest
