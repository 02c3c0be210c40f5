#include "pkg/client/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "base/go.h"
#include "base/timer.h"

namespace torvan::pkg::client {
namespace {

using namespace std::chrono_literals;

const base::Context& Bg() {
  static base::Context c = base::Context::Background();
  return c;
}

TEST(SubQueue, OfferEndsAtDeadlineContextOrClose) {
  SubQueue<int> q(1);
  EXPECT_EQ(q.Offer(1, Bg(), base::DeadlineIn(1s)), OfferStatus::kOk);
  EXPECT_EQ(q.Offer(2, Bg(), base::DeadlineIn(20ms)), OfferStatus::kTimeout);
  auto [ctx, cancel] = base::WithCancel(Bg());
  cancel();
  EXPECT_EQ(q.Offer(3, ctx, base::kNoDeadline), OfferStatus::kCanceled);
  // A reader makes room for a waiting producer.
  base::WaitGroup wg;
  wg.Add(1);
  base::Go([&] {
    base::SleepFor(20ms);
    EXPECT_EQ(*q.Pop(Bg()), 1);
    wg.Done();
  });
  EXPECT_EQ(q.Offer(4, Bg(), base::DeadlineIn(5s)), OfferStatus::kOk);
  wg.Wait();
  // Close: queued items stay readable, offers fail, then readers get the end.
  q.Close();
  EXPECT_EQ(q.Offer(5, Bg(), base::DeadlineIn(1s)), OfferStatus::kClosed);
  EXPECT_FALSE(q.Done());
  EXPECT_EQ(*q.Pop(Bg()), 4);
  EXPECT_TRUE(q.Done());
  EXPECT_EQ(q.Pop(Bg()).error().Text(), ErrQueueClosed.Text());
}

// The offer with a wait as a duration: an item that finds room lands at
// once, one that waits for room is the same item when it lands, and the
// ready callback runs for both.
TEST(SubQueue, OfferForADurationKeepsTheItemThatWaits) {
  SubQueue<std::string> q(1);
  std::atomic<int> ready{0};
  q.SetReadyCallback([&] { ready++; });
  EXPECT_EQ(q.Offer(std::string(40, 'a'), Bg(), base::Duration(1s)), OfferStatus::kOk);
  EXPECT_EQ(ready.load(), 1);
  EXPECT_EQ(q.Offer(std::string(40, 'b'), Bg(), base::Duration(20ms)), OfferStatus::kTimeout);
  auto [ctx, cancel] = base::WithCancel(Bg());
  cancel();
  EXPECT_EQ(q.Offer(std::string(40, 'c'), ctx, base::Duration(1s)), OfferStatus::kCanceled);
  base::WaitGroup wg;
  wg.Add(1);
  base::Go([&] {
    base::SleepFor(20ms);
    EXPECT_EQ(*q.Pop(Bg()), std::string(40, 'a'));
    wg.Done();
  });
  EXPECT_EQ(q.Offer(std::string(40, 'd'), Bg(), base::Duration(5s)), OfferStatus::kOk);
  wg.Wait();
  EXPECT_EQ(ready.load(), 2);
  EXPECT_EQ(*q.TryPop(), std::string(40, 'd'));
  q.Close();
  EXPECT_EQ(q.Offer(std::string(40, 'e'), Bg(), base::Duration(1s)), OfferStatus::kClosed);
}

TEST(SubQueue, FailKeepsTheFirstErrorAndWakesReaders) {
  SubQueue<std::string> q(4);
  base::WaitGroup wg;
  base::Error got;
  wg.Add(1);
  base::Go([&] {
    got = q.Pop(Bg()).error();
    wg.Done();
  });
  base::SleepFor(10ms);
  q.Fail(base::Error::New("lost"));
  q.Fail(base::Error::New("second"));
  q.Close();
  wg.Wait();
  EXPECT_EQ(got.Text(), "lost");
  EXPECT_EQ(q.Err().Text(), "lost");
  auto [ctx, cancel] = base::WithCancel(Bg());
  cancel();
  SubQueue<int> empty(1);
  EXPECT_EQ(empty.Pop(ctx).error().Text(), base::ErrCanceled.Text());
  EXPECT_FALSE(empty.Pop(Bg(), base::DeadlineIn(5ms)).has_value());
}

// A reader without a thread: the ready callback kicks it, it drains with
// TryPop. Every item arrives exactly once, whatever the interleaving.
TEST(SubQueue, ReadyCallbackConsumerSeesEveryItem) {
  constexpr int kProducers = 4, kEach = 500;
  auto q = std::make_shared<SubQueue<int>>(8);
  std::atomic<int> pending{0};  // kicks not yet handled
  std::atomic<int64_t> sum{0};
  std::atomic<int> count{0};
  base::WaitGroup drained;
  drained.Add(1);
  // The callback only schedules work; one drain task runs at a time.
  std::function<void()> drain = [&] {
    do {
      while (auto v = q->TryPop()) {
        sum += *v;
        count++;
      }
    } while (pending.fetch_sub(1) > 1);
    if (q->Done()) drained.Done();
  };
  q->SetReadyCallback([&] {
    if (pending.fetch_add(1) == 0) base::Go(drain);
  });
  base::WaitGroup wg;
  for (int p = 0; p < kProducers; p++) {
    wg.Add(1);
    base::Go([&, p] {
      for (int i = 0; i < kEach; i++) EXPECT_EQ(q->Offer(p * kEach + i, Bg(), base::DeadlineIn(10s)), OfferStatus::kOk);
      wg.Done();
    });
  }
  wg.Wait();
  q->Close();
  ASSERT_TRUE(drained.WaitUntil(base::DeadlineIn(10s)));
  const int n = kProducers * kEach;
  EXPECT_EQ(count.load(), n);
  EXPECT_EQ(sum.load(), int64_t(n) * (n - 1) / 2);
}

}  // namespace
}  // namespace torvan::pkg::client
