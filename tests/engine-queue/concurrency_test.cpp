// One queue client shared by sending and reading tasks at once.
#include <gtest/gtest.h>

#include <map>

#include "base/go.h"
#include "broker/server/vuzivo/server/server.h"
#include "fixture.h"

namespace torvan::tests::engine_queue {
namespace {

TEST(QueueConcurrency, SendersAndReadersShareOneClient) {
  auto c = NewClient("shared");
  ASSERT_TRUE(c);
  const std::string q = Fresh("shared");
  constexpr int kSenders = 4, kPerSender = 40, kTotal = kSenders * kPerSender;

  base::Mutex mu;
  std::map<std::string, int> seen;  // guarded by mu
  std::atomic<int> sendErrors{0};
  base::WaitGroup wg;
  for (int s = 0; s < kSenders; s++) {
    wg.Add(1);
    base::Go([&, s] {
      for (int i = 0; i < kPerSender; i++) {
        if (i % 8 == 0) {
          pb::QueueMessagesBatchRequest b;
          b.BatchID = "b";
          b.Messages.push_back(Msg(q, "x", "s" + std::to_string(s) + "-" + std::to_string(i)));
          auto r = c->SendQueueMessagesBatch(base::Context::Background(), b);
          if (!r || r->HaveErrors) sendErrors++;
        } else {
          auto m = Msg(q, "x", "s" + std::to_string(s) + "-" + std::to_string(i));
          if (c->SendQueueMessage(base::Context::Background(), m).IsError) sendErrors++;
        }
      }
      wg.Done();
    });
  }
  auto total = [&] {
    std::lock_guard l(mu);
    return int(seen.size());
  };
  const auto deadline = base::DeadlineIn(40s);
  for (int r = 0; r < 2; r++) {
    wg.Add(1);
    base::Go([&] {
      while (total() < kTotal && base::Now() < deadline) {
        auto resp = Receive(*c, q, 10, 1);
        std::lock_guard l(mu);
        for (auto& m : resp.Messages) seen[m.MessageID]++;
      }
      wg.Done();
    });
  }
  wg.Add(1);
  base::Go([&] {  // peeks in between take nothing
    for (int i = 0; i < 3; i++) (void)Receive(*c, q, 5, 1, true);
    wg.Done();
  });
  wg.Wait();
  EXPECT_EQ(sendErrors.load(), 0);
  EXPECT_EQ(total(), kTotal);
  for (auto& [id, n] : seen) EXPECT_EQ(n, 1) << id;  // nothing delivered twice
}

TEST(QueueConcurrency, DisconnectWaitsForTheRunningPull) {
  auto c = NewClient("disconnect");
  const std::string q = Fresh("disconnect");
  auto done = base::MakeChan<pb::ReceiveQueueMessagesResponse>(1);
  // The client's own subscriptions may still be on their way to the message
  // server after it connected: a round trip on its connection puts them in
  // the count before the count is taken.
  ASSERT_FALSE(c->QueueConn()->RivuConn()->FlushTimeout(std::chrono::seconds(10)));
  const uint32_t subs = B().MessageServer()->NumSubscriptions();
  const auto start = base::Now();  // the pull's wait ends 2 s after it began, later than this
  base::Go([c, q, done]() mutable { done.Send(Receive(*c, q, 5, 2)); });
  // The pull holds the client from before its member joins the queue's
  // group (its inbox subscribed) until it ends; a loaded machine may start
  // its task late, so the subscription is awaited, not a fixed time.
  ASSERT_TRUE(Eventually([&] { return B().MessageServer()->NumSubscriptions() > subs; }));
  EXPECT_FALSE(c->Disconnect());
  // The pull's wait ended first; its answer, handed over once the client is
  // free, is the normal one.
  EXPECT_GE(base::Now() - start, 2s);
  auto r = done.RecvUntil(base::DeadlineIn(10s));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value->IsError) << r.value->Error;
  auto m = Msg(q, "late");
  EXPECT_TRUE(c->SendQueueMessage(base::Context::Background(), m).IsError);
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
