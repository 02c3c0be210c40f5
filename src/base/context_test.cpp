#include "base/context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/go.h"
#include "base/timer.h"

namespace torvan::base {
namespace {

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.GetDeadline().has_value());
  EXPECT_EQ(bg.Value(&bg), nullptr);
  // Sleep without a done channel just sleeps.
  EXPECT_FALSE(bg.Sleep(1ms));
}

TEST(Context, CancelTreeAndValues) {
  static const int kKey = 0, kOther = 0;
  auto [root, cancel_root] = WithCancel(Context::Background());
  Context withv = WithValue(root, &kKey, std::string("v"));
  auto [leaf, cancel_leaf] = WithCancel(withv);
  auto [sibling, cancel_sibling] = WithCancel(root);

  ASSERT_NE(leaf.Value(&kKey), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*leaf.Value(&kKey)), "v");
  EXPECT_EQ(leaf.Value(&kOther), nullptr);
  EXPECT_EQ(sibling.Value(&kKey), nullptr);

  // Cancelling a child leaves parent and siblings running.
  cancel_leaf();
  EXPECT_TRUE(leaf.Err().Is(ErrCanceled));
  EXPECT_FALSE(root.Err());
  EXPECT_FALSE(sibling.Err());

  // Cancelling the root ends every descendant, through value nodes too.
  auto [late, cancel_late] = WithCancel(withv);
  cancel_root();
  cancel_root();  // twice is harmless
  for (const Context* c : {&root, &withv, &sibling, &late}) {
    EXPECT_EQ(c->Err().Text(), "context canceled");
    EXPECT_EQ(c->Done().RecvUntil(DeadlineIn(1s)).status, ChanStatus::kClosed);
  }
  // A child made from an ended parent is born ended.
  auto [born, cancel_born] = WithCancel(root);
  EXPECT_TRUE(born.Err().Is(ErrCanceled));
  cancel_sibling();
  cancel_late();
  cancel_born();
}

TEST(Context, DeadlinesInherit) {
  auto [outer, cancel_outer] = WithTimeout(Context::Background(), 50ms);
  // A later child deadline does not extend the parent's.
  auto [inner, cancel_inner] = WithTimeout(outer, std::chrono::hours(1));
  EXPECT_EQ(inner.GetDeadline(), outer.GetDeadline());
  // A passed deadline ends the context at once.
  auto [past, cancel_past] = WithDeadline(Context::Background(), DeadlineIn(-1s));
  EXPECT_TRUE(past.Err().Is(ErrDeadlineExceeded));
  EXPECT_TRUE(past.Err().Timeout());

  EXPECT_EQ(inner.Done().RecvUntil(DeadlineIn(5s)).status, ChanStatus::kClosed);
  EXPECT_EQ(inner.Err().Text(), "context deadline exceeded");
  EXPECT_TRUE(outer.Err().Is(ErrDeadlineExceeded));
  // Cancelling after the deadline keeps the first reason.
  cancel_outer();
  EXPECT_TRUE(outer.Err().Is(ErrDeadlineExceeded));
  cancel_inner();
  cancel_past();
}

TEST(Context, SleepEndsOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  AfterFunc(10ms, cancel);
  TimePoint start = Now();
  Error e = ctx.Sleep(std::chrono::seconds(30));
  EXPECT_TRUE(e.Is(ErrCanceled));
  EXPECT_LT(Now() - start, std::chrono::seconds(10));
}

TEST(Context, ConcurrentCancelAndDerive) {
  // Children made while the parent is being cancelled all end.
  for (int round = 0; round < 50; round++) {
    auto [parent, cancel] = WithCancel(Context::Background());
    WaitGroup wg;
    std::vector<Context> kids(8);
    for (int i = 0; i < 8; i++) {
      wg.Add();
      Go([&, i, p = parent] {
        auto [c, cc] = WithTimeout(p, std::chrono::hours(1));
        kids[static_cast<size_t>(i)] = c;
        (void)cc;
        wg.Done();
      });
    }
    cancel();
    ASSERT_TRUE(wg.WaitUntil(DeadlineIn(5s)));
    for (auto& k : kids) EXPECT_EQ(k.Done().RecvUntil(DeadlineIn(5s)).status, ChanStatus::kClosed);
  }
}

TEST(Context, DoneChannelIsOneWhoeverAsksFirst) {
  // The first askers race each other and the cancel: every one gets the
  // same channel, and it is closed by the cancel whether asked before or after.
  for (int round = 0; round < 50; round++) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    WaitGroup wg;
    std::vector<Chan<Unit>> got(6);
    for (size_t i = 0; i < got.size(); i++) {
      wg.Add();
      Go([&, i, c = ctx] {
        got[i] = c.Done();
        wg.Done();
      });
    }
    if (round % 2) cancel();
    ASSERT_TRUE(wg.WaitUntil(DeadlineIn(5s)));
    cancel();
    for (auto& d : got) {
      EXPECT_TRUE(d == ctx.Done());
      EXPECT_EQ(d.RecvUntil(DeadlineIn(5s)).status, ChanStatus::kClosed);
    }
  }
}

}  // namespace
}  // namespace torvan::base
