#include "base/timer.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/buffer.h"
#include "base/go.h"

namespace torvan::base {
namespace {

TEST(Timer, StopAndResetSemantics) {
  // Stopped before firing: reports pending and never fires.
  Timer t = NewTimer(20ms);
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Stop());
  EXPECT_EQ(t.C().RecvUntil(DeadlineIn(60ms)).status, ChanStatus::kTimeout);
  // Reset of a stopped timer runs it again, once.
  EXPECT_FALSE(t.Reset(5ms));
  EXPECT_TRUE(t.C().RecvUntil(DeadlineIn(5s)).ok());
  EXPECT_EQ(t.C().RecvUntil(DeadlineIn(30ms)).status, ChanStatus::kTimeout);
  // Reset of a pending timer moves it; only the new time fires.
  EXPECT_FALSE(t.Reset(1h));
  EXPECT_TRUE(t.Reset(5ms));
  EXPECT_TRUE(t.C().RecvUntil(DeadlineIn(5s)).ok());
  // A fire nobody took is discarded by Reset too.
  t.Reset(1ms);
  SleepFor(20ms);
  t.Reset(1h);
  EXPECT_EQ(t.C().TryRecv().status, ChanStatus::kWouldBlock);
  t.Stop();
  // A stopped timer made stopped.
  Timer s = NewStoppedTimer();
  EXPECT_FALSE(s.Stop());
  s.Reset(1ms);
  EXPECT_TRUE(s.C().RecvUntil(DeadlineIn(5s)).ok());
  EXPECT_TRUE(After(1ms).RecvUntil(DeadlineIn(5s)).ok());
}

TEST(Timer, AfterFuncRunsOnceUnlessStopped) {
  std::atomic<int> ran{0};
  auto done = MakeChan<Unit>(1);
  Timer f = AfterFunc(5ms, [&] {
    ran++;
    done.TrySend(Unit{});
  });
  EXPECT_FALSE(f.C());  // no channel
  ASSERT_TRUE(done.RecvUntil(DeadlineIn(5s)).ok());
  EXPECT_FALSE(f.Stop());
  Timer g = AfterFunc(30ms, [&] { ran += 100; });
  EXPECT_TRUE(g.Stop());
  SleepFor(60ms);
  EXPECT_EQ(ran.load(), 1);
  // Reset runs a fired AfterFunc again.
  f.Reset(1ms);
  ASSERT_TRUE(done.RecvUntil(DeadlineIn(5s)).ok());
  EXPECT_EQ(ran.load(), 2);
}

TEST(Timer, TickerTicksDropsAndStops) {
  Ticker k(5ms);
  for (int i = 0; i < 3; i++) ASSERT_TRUE(k.C().RecvUntil(DeadlineIn(5s)).ok());
  // Ticks nobody takes are dropped, not queued up.
  SleepFor(40ms);
  EXPECT_LE(k.C().Len(), 1u);
  k.Reset(1h);
  EXPECT_EQ(k.C().RecvUntil(DeadlineIn(30ms)).status, ChanStatus::kTimeout);
  k.Reset(2ms);
  EXPECT_TRUE(k.C().RecvUntil(DeadlineIn(5s)).ok());
  k.Stop();
  EXPECT_EQ(k.C().RecvUntil(DeadlineIn(30ms)).status, ChanStatus::kTimeout);
}

TEST(Timer, ManyTimersConcurrently) {
  // Many tasks arm, stop and reset timers at once; every armed one fires.
  constexpr int kTasks = 16;
  WaitGroup wg;
  std::atomic<int> fired{0};
  for (int i = 0; i < kTasks; i++) {
    wg.Add();
    Go([&, i] {
      Timer t = NewTimer(std::chrono::milliseconds(i % 5));
      Timer u = NewTimer(1h);
      u.Stop();
      u.Reset(std::chrono::milliseconds(1));
      if (t.C().RecvUntil(DeadlineIn(5s)).ok()) fired++;
      if (u.C().RecvUntil(DeadlineIn(5s)).ok()) fired++;
      wg.Done();
    });
  }
  ASSERT_TRUE(wg.WaitUntil(DeadlineIn(10s)));
  EXPECT_EQ(fired.load(), 2 * kTasks);
}

TEST(Go, PoolGrowsWhenAllBusyAndWaitGroup) {
  // More tasks than CPUs, all blocked at once: each needs its own thread.
  constexpr int kTasks = 64;
  auto gate = MakeChan<Unit>(0);
  std::atomic<int> started{0};
  WaitGroup wg;
  wg.Add(kTasks);
  for (int i = 0; i < kTasks; i++) {
    Go([&] {
      started++;
      gate.Recv();
      wg.Done();
    });
  }
  TimePoint limit = DeadlineIn(10s);
  while (started < kTasks && Now() < limit) SleepFor(1ms);
  EXPECT_EQ(started.load(), kTasks);
  if (ThreadTaskMode()) {
    EXPECT_GE(PoolThreads(), static_cast<size_t>(kTasks));
  } else {
    // Blocked tasks park: the workers stay as they are.
    EXPECT_LE(PoolThreads(), static_cast<size_t>(WorkerThreads()) + 2);
  }
  EXPECT_FALSE(wg.WaitUntil(DeadlineIn(10ms)));
  EXPECT_EQ(wg.Count(), kTasks);
  gate.Close();
  EXPECT_TRUE(wg.WaitUntil(DeadlineIn(10s)));
  EXPECT_EQ(wg.Count(), 0);
  // Idle threads are reused for new work.
  auto one = MakeChan<int>(1);
  Go([&] { one.Send(1); });
  EXPECT_EQ(one.RecvUntil(DeadlineIn(5s)).value, 1);
}

TEST(Buffer, AppendConsumeAndCompact) {
  Buffer b;
  b.Append("hello ");
  b.Append("world");
  b.Append('!');
  EXPECT_EQ(b.View(), "hello world!");
  char out[6];
  EXPECT_EQ(b.Read(out), 6u);
  EXPECT_EQ(std::string_view(out, 6), "hello ");
  b.Consume(2);
  EXPECT_EQ(b.View(), "rld!");
  // Growing after a large consumed prefix keeps the contents.
  std::string big(1000, 'x');
  b.Append(big);
  EXPECT_EQ(b.Len(), 1004u);
  EXPECT_EQ(b.View().substr(0, 4), "rld!");
  b.Truncate(3);
  EXPECT_EQ(b.View(), "rld");
  EXPECT_EQ(b.Take(), "rld");
  EXPECT_TRUE(b.Empty());
  b.Consume(10);  // more than there is
  EXPECT_EQ(b.Len(), 0u);
}

}  // namespace
}  // namespace torvan::base
