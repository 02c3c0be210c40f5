#include "base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "base/context.h"
#include "base/go.h"
#include "base/timer.h"

namespace torvan::base {
namespace {

TEST(Chan, BufferedAndClose) {
  auto ch = MakeChan<int>(2);
  EXPECT_TRUE(ch.Send(1));
  EXPECT_TRUE(ch.Send(2));
  EXPECT_EQ(ch.TrySend(3), ChanStatus::kWouldBlock);
  ch.Close();
  EXPECT_FALSE(ch.Send(4));
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

// Values (with storage of their own) come out in order through the buffer's
// growth, its wrap-around, a drain and refill, and a full buffer that admits
// a waiting sender as a value is taken.
TEST(Chan, BufferedOrderThroughGrowthWrapAndRefill) {
  auto ch = MakeChan<std::string>(40);
  auto val = [](int i) { return "value number " + std::to_string(i) + " with a long tail"; };
  int sent = 0, got = 0;
  for (int round = 0; round < 3; ++round) {
    // Push three, take two: the ring wraps and grows while values remain.
    for (int k = 0; k < 12; ++k) {
      for (int j = 0; j < 3; ++j) ASSERT_EQ(ch.TrySend(val(sent++)), ChanStatus::kOk);
      for (int j = 0; j < 2; ++j) ASSERT_EQ(ch.TryRecv().value, val(got++));
    }
    EXPECT_EQ(ch.Len(), 12u);
    EXPECT_EQ(ch.TrimmedLen(), 12u);  // a trim keeps what is buffered
    while (got < sent) ASSERT_EQ(ch.TryRecv().value, val(got++));
    EXPECT_EQ(ch.Len(), 0u);
    // From the second round on, the refill starts from a trimmed ring.
    if (round > 0) EXPECT_EQ(ch.TrimmedLen(), 0u);
  }
  for (int i = 0; i < 40; ++i) ASSERT_EQ(ch.TrySend(val(sent++)), ChanStatus::kOk);
  EXPECT_EQ(ch.TrySend("over"), ChanStatus::kWouldBlock);
  WaitGroup wg;
  wg.Add();
  Go([&] {
    ch.Send(val(sent));  // waits for room
    wg.Done();
  });
  SleepFor(20ms);
  for (int i = 0; i < 41; ++i) ASSERT_EQ(ch.Recv(), val(got++));
  wg.Wait();
  ch.TrySend("left behind");  // freed with the channel
}

TEST(Chan, UnbufferedRendezvousManyThreads) {
  auto ch = MakeChan<int>(0);
  WaitGroup wg;
  constexpr int kSenders = 8, kEach = 2000;
  for (int s = 0; s < kSenders; s++) {
    wg.Add();
    Go([&, s] {
      for (int i = 0; i < kEach; i++) ch.Send(s * kEach + i);
      wg.Done();
    });
  }
  long long sum = 0;
  for (int i = 0; i < kSenders * kEach; i++) sum += *ch.Recv();
  wg.Wait();
  long long n = kSenders * kEach;
  EXPECT_EQ(sum, n * (n - 1) / 2);
}

TEST(Select, DeadlineCancelAndClose) {
  auto a = MakeChan<int>(0);
  auto b = MakeChan<std::string>(1);
  Chan<int>::RecvCase ra(a);
  Chan<std::string>::RecvCase rb(b);
  EXPECT_EQ(Select({&ra, &rb}, {.deadline = DeadlineIn(20ms)}), kSelectTimeout);

  auto [ctx, cancel] = WithCancel(Context::Background());
  AfterFunc(10ms, cancel);
  Chan<int>::RecvCase ra2(a);
  EXPECT_EQ(Select({&ra2}, {.ctx = &ctx}), kSelectCanceled);
  EXPECT_TRUE(ctx.Err().Is(ErrCanceled));

  AfterFunc(10ms, [a] { a.Close(); });
  Chan<int>::RecvCase ra3(a);
  EXPECT_EQ(Select({&ra3}), 0);
  EXPECT_FALSE(ra3.ok);
}

TEST(Chan, TryOpsNilChannelAndSendOnClosed) {
  auto ch = MakeChan<int>(1);
  EXPECT_EQ(ch.TryRecv().status, ChanStatus::kWouldBlock);
  EXPECT_EQ(ch.TrySend(1), ChanStatus::kOk);
  EXPECT_EQ(ch.TrySend(2), ChanStatus::kWouldBlock);
  EXPECT_EQ(ch.Len(), 1u);
  EXPECT_EQ(ch.TryRecv().value, 1);
  // Unbuffered: a try never succeeds without a waiting partner.
  auto u = MakeChan<int>(0);
  EXPECT_EQ(u.TrySend(1), ChanStatus::kWouldBlock);
  // Nil channel: never ready, Select skips it.
  Chan<int> nil;
  EXPECT_EQ(nil.TryRecv().status, ChanStatus::kWouldBlock);
  EXPECT_EQ(nil.RecvUntil(DeadlineIn(5ms)).status, ChanStatus::kTimeout);
  // A closed channel: sends fail without crashing, receives report closed.
  ch.Close();
  EXPECT_FALSE(ch.Close());
  EXPECT_EQ(ch.TrySend(3), ChanStatus::kClosed);
  EXPECT_EQ(ch.TryRecv().status, ChanStatus::kClosed);
  // A send case that did not fire gives its value back.
  auto full = MakeChan<std::string>(0);
  Chan<std::string>::SendCase sc(full, "keep");
  EXPECT_EQ(Select({&sc}, {.has_default = true}), kSelectDefault);
  EXPECT_EQ(sc.pending(), "keep");
}

TEST(Select, CloseWakesWaitingSendersAndReceivers) {
  auto ch = MakeChan<int>(0);
  WaitGroup wg;
  std::atomic<int> send_failed{0}, recv_closed{0};
  for (int i = 0; i < 4; i++) {
    wg.Add(2);
    Go([&] {
      if (!ch.Send(1)) send_failed++;
      wg.Done();
    });
    Go([&] {
      auto other = MakeChan<int>(0);
      Chan<int>::RecvCase a(other), b(ch);
      // Waits on two channels; the close of one ends it.
      if (Select({&a, &b}) == 1 && !b.ok) recv_closed++;
      wg.Done();
    });
  }
  SleepFor(20ms);
  ch.Close();
  ASSERT_TRUE(wg.WaitUntil(DeadlineIn(5s)));
  // Some senders may have met receivers before the close; the rest failed.
  EXPECT_EQ(send_failed.load(), recv_closed.load());
}

TEST(Select, DeadlineWhileWaitingLeavesChannelsClean) {
  auto ch = MakeChan<int>(0);
  Chan<int>::SendCase sc(ch, 7);
  EXPECT_EQ(Select({&sc}, {.deadline = DeadlineIn(10ms)}), kSelectTimeout);
  // The timed-out sender left no trace: a receiver finds nobody.
  EXPECT_EQ(ch.TryRecv().status, ChanStatus::kWouldBlock);
  EXPECT_EQ(ch.SendUntil(1, DeadlineIn(-1s)), ChanStatus::kTimeout);
  // And a later rendezvous works.
  auto r = MakeChan<int>(1);
  Go([&] { r.Send(*ch.Recv()); });
  EXPECT_EQ(ch.SendUntil(9, DeadlineIn(5s)), ChanStatus::kOk);
  EXPECT_EQ(r.RecvUntil(DeadlineIn(5s)).value, 9);
}

TEST(Select, ParentCancellationEndsWaits) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, ccancel] = WithCancel(parent);
  auto ch = MakeChan<int>(0);
  auto res = MakeChan<ChanStatus>(2);
  Go([&, c = child] { res.Send(ch.Recv(c).status); });
  Go([&, c = child] { res.Send(ch.Send(1, c)); });
  SleepFor(20ms);
  cancel();
  for (int i = 0; i < 2; i++) {
    auto r = res.RecvUntil(DeadlineIn(5s));
    ASSERT_TRUE(r.ok());
    // Both may have met each other before the cancel; otherwise canceled.
    EXPECT_TRUE(*r.value == ChanStatus::kCanceled || *r.value == ChanStatus::kOk);
  }
  EXPECT_EQ(ch.Recv(child).status, ChanStatus::kCanceled);
  ccancel();
}

TEST(Select, FairAmongReadyCases) {
  auto a = MakeChan<int>(1), b = MakeChan<int>(1), c = MakeChan<int>(1);
  int hits[3] = {};
  constexpr int kRounds = 3000;
  for (int i = 0; i < kRounds; i++) {
    for (auto* ch : {&a, &b, &c})
      if (ch->Len() == 0) ch->TrySend(i);
    Chan<int>::RecvCase ra(a), rb(b), rc(c);
    int k = Select({&ra, &rb, &rc});
    ASSERT_GE(k, 0);
    hits[k]++;
  }
  for (int h : hits) EXPECT_GT(h, kRounds / 5) << hits[0] << " " << hits[1] << " " << hits[2];
}

TEST(Select, ManyWaitersOnManyChannels) {
  // Every producer's value is received exactly once by the selecting consumers.
  constexpr int kChans = 4, kEach = 500, kConsumers = 3;
  std::vector<Chan<int>> chans;
  for (int i = 0; i < kChans; i++) chans.push_back(MakeChan<int>(i % 2));
  auto done = MakeChan<Unit>(0);
  std::atomic<long long> sum{0};
  std::atomic<int> count{0};
  WaitGroup consumers, producers;
  for (int c = 0; c < kConsumers; c++) {
    consumers.Add();
    Go([&] {
      for (;;) {
        Chan<int>::RecvCase r0(chans[0]), r1(chans[1]), r2(chans[2]), r3(chans[3]);
        Chan<Unit>::RecvCase d(done);
        int k = Select({&r0, &r1, &r2, &r3, &d});
        if (k == 4) break;
        Chan<int>::RecvCase* rs[] = {&r0, &r1, &r2, &r3};
        sum += *rs[k]->value;
        count++;
      }
      consumers.Done();
    });
  }
  for (int p = 0; p < kChans; p++) {
    producers.Add();
    Go([&, p] {
      for (int i = 1; i <= kEach; i++) chans[p].Send(i);
      producers.Done();
    });
  }
  ASSERT_TRUE(producers.WaitUntil(DeadlineIn(20s)));
  while (count < kChans * kEach) SleepFor(1ms);
  done.Close();
  ASSERT_TRUE(consumers.WaitUntil(DeadlineIn(5s)));
  EXPECT_EQ(sum.load(), static_cast<long long>(kChans) * kEach * (kEach + 1) / 2);
}

TEST(Context, ParentCancelsChildrenAndDeadline) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, ccancel] = WithTimeout(parent, std::chrono::hours(1));
  cancel();
  EXPECT_EQ(child.Done().Recv(), std::nullopt);
  EXPECT_EQ(child.Err().Text(), "context canceled");
  auto [d, dcancel] = WithTimeout(Context::Background(), 5ms);
  d.Done().Recv();
  EXPECT_EQ(d.Err().Text(), "context deadline exceeded");
}

// A context keeps cancelling new children after its earlier ones are gone.
TEST(Context, ChildrenComeAndGo) {
  auto [parent, cancel] = WithCancel(Context::Background());
  for (int i = 0; i < 3; ++i) {
    auto [child, ccancel] = WithCancel(parent);
    ccancel();
    EXPECT_TRUE(child.IsDone());
    EXPECT_FALSE(parent.IsDone());
    { auto [gone, gcancel] = WithTimeout(parent, std::chrono::hours(1)); }  // dropped without a cancel
  }
  auto [a, acancel] = WithCancel(parent);
  auto [b, bcancel] = WithTimeout(parent, std::chrono::hours(1));
  cancel();
  EXPECT_EQ(a.Err().Text(), "context canceled");
  EXPECT_EQ(b.Err().Text(), "context canceled");
}

TEST(Timer, StopDiscardsUntakenFire) {
  Timer t = NewTimer(1ms);
  SleepFor(20ms);
  EXPECT_FALSE(t.Stop());
  EXPECT_EQ(t.C().TryRecv().status, ChanStatus::kWouldBlock);
  t.Reset(1ms);
  EXPECT_TRUE(t.C().RecvUntil(DeadlineIn(1s)).ok());
}

}  // namespace
}  // namespace torvan::base
