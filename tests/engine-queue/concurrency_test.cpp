// One queue client shared by sending and reading tasks at once.
#include <gtest/gtest.h>

#include <map>

#include "base/go.h"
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
  base::Go([&] { done.Send(Receive(*c, q, 5, 2)); });
  base::SleepFor(200ms);
  EXPECT_FALSE(c->Disconnect());
  // The pull ended first, with its normal answer.
  auto r = done.TryRecv();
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
