#include "base/chan.h"

#include <gtest/gtest.h>

#include <atomic>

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
