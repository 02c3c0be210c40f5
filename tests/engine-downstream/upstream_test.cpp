// The upstream handler over a batch sender that the test holds: order of
// answers, whole-batch failures and the bound on batches in flight.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>

#include "base/chan.h"
#include "base/context.h"
#include "base/go.h"
#include "base/sync.h"
#include "base/timer.h"
#include "services/array/upstream.h"

namespace torvan::tests::downstream {
namespace {

using namespace std::chrono_literals;
namespace base = torvan::base;
namespace pb = torvan::protobuf;
namespace arr = torvan::services::array;

template <class F>
bool WaitFor(F&& pred, base::Duration d = 5s) {
  auto until = base::DeadlineIn(d);
  while (!pred()) {
    if (base::Now() > until) return false;
    base::SleepFor(1ms);
  }
  return true;
}

pb::QueuesUpstreamRequest Req(std::string id, int messages = 1) {
  pb::QueuesUpstreamRequest r;
  r.RequestID = std::move(id);
  for (int i = 0; i < messages; i++) {
    pb::QueueMessage m;
    m.ClientID = "producer";
    m.Channel = i == 1 ? "bad channel" : "jobs";
    m.Body = "b";
    r.Messages.push_back(std::move(m));
  }
  return r;
}

// A batch sender whose batches named in `held` wait for a release; results
// mark a message with a blank in its channel as failed, as the queue client does.
struct Sender {
  base::Result<pb::QueueMessagesBatchResponse> operator()(const base::Context& ctx,
                                                          pb::QueueMessagesBatchRequest& b) {
    calls++;
    base::Chan<base::Unit> gate;
    {
      std::lock_guard l(mu);
      auto it = held.find(b.BatchID);
      if (it != held.end()) gate = it->second;
    }
    if (gate) gate.Recv(ctx);
    if (b.Messages.empty()) return base::Unexpected(base::Error::New("no messages to send"));
    pb::QueueMessagesBatchResponse r;
    r.BatchID = b.BatchID;
    for (auto& m : b.Messages) {
      pb::SendQueueMessageResult res;
      res.MessageID = "sent";
      if (m.Channel.find(' ') != std::string::npos) {
        res.IsError = true;
        res.Error = "Error 120: invalid queue name value, cannot be empty, contains wildcards ,white spaces and end with dot";
        r.HaveErrors = true;
      }
      r.Results.push_back(std::move(res));
    }
    return r;
  }
  base::Chan<base::Unit> Hold(const std::string& id) {
    std::lock_guard l(mu);
    return held[id] = base::MakeChan<base::Unit>(1);
  }
  base::Mutex mu;
  std::map<std::string, base::Chan<base::Unit>> held;
  std::atomic<int> calls{0};
};

struct Upstream {
  explicit Upstream(size_t requests = 16) : reqs(std::make_shared<arr::UpstreamRequestQueue>(requests)) {
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
    h = std::make_shared<arr::ArrayQueuesUpstreamHandler>(
        [this](const base::Context& c, pb::QueueMessagesBatchRequest& b) { return sender(c, b); }, reqs, resps,
        done);
    EXPECT_TRUE(h->Start(ctx));
  }
  ~Upstream() {
    done->Close();
    cancel();
    // Request tasks end with the context; wait for them before the sender goes.
    WaitFor([&] { return h->InFlight() == 0; });
  }
  void Send(pb::QueuesUpstreamRequest r) {
    ASSERT_EQ(reqs->Offer(std::move(r), base::Context::Background(), base::DeadlineIn(5s)),
              pkg::client::OfferStatus::kOk);
  }
  base::Result<pb::QueuesUpstreamResponse> Next() {
    return resps->Pop(base::Context::Background(), base::DeadlineIn(5s));
  }

  Sender sender;
  arr::UpstreamRequestQueuePtr reqs;
  arr::UpstreamResponseQueuePtr resps = std::make_shared<arr::UpstreamResponseQueue>(16);
  arr::UpstreamDoneQueuePtr done = std::make_shared<pkg::client::SubQueue<bool>>(1);
  base::Context ctx;
  base::CancelFunc cancel;
  arr::ArrayQueuesUpstreamHandlerPtr h;
};

TEST(Upstream, AnswersInCompletionOrderWithPerMessageFailures) {
  Upstream u;
  auto slow = u.sender.Hold("slow");
  u.Send(Req("slow"));
  u.Send(Req("fast", 2));
  auto first = u.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->RefRequestID, "fast");
  // The second message's channel is invalid: only its own result says so.
  EXPECT_FALSE(first->IsError);
  ASSERT_EQ(first->Results.size(), 2u);
  EXPECT_FALSE(first->Results[0].IsError);
  EXPECT_TRUE(first->Results[1].IsError);
  slow.Send(base::Unit{});
  auto second = u.Next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->RefRequestID, "slow");
  EXPECT_EQ(second->Results.size(), 1u);
}

TEST(Upstream, WholeBatchFailuresAndEmptyIds) {
  Upstream u;
  u.Send(Req("", 0));
  auto r = u.Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->RefRequestID, "");
  EXPECT_TRUE(r->IsError);
  EXPECT_EQ(r->Error, "no messages to send");
  EXPECT_TRUE(r->Results.empty());
}

TEST(Upstream, AnEleventhBatchWaitsForASlotAndDoneStopsReading) {
  Upstream u;
  std::vector<base::Chan<base::Unit>> gates;
  for (int i = 0; i < 11; i++) {
    gates.push_back(u.sender.Hold("b" + std::to_string(i)));
    u.Send(Req("b" + std::to_string(i)));
  }
  ASSERT_TRUE(WaitFor([&] { return u.sender.calls.load() == 10; }));
  // Ten are running; the eleventh is still in the client's queue.
  EXPECT_EQ(u.h->InFlight(), 10u);
  EXPECT_EQ(u.reqs->Len(), 1u);

  gates[3].Send(base::Unit{});
  auto r = u.Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->RefRequestID, "b3");
  ASSERT_TRUE(WaitFor([&] { return u.sender.calls.load() == 11; }));
  EXPECT_EQ(u.reqs->Len(), 0u);

  // After done, the loop reads nothing more, even with free slots.
  for (int i = 0; i < 11; i++)
    if (i != 3) gates[i].Send(base::Unit{});
  for (int i = 0; i < 10; i++) ASSERT_TRUE(u.Next());
  ASSERT_EQ(u.done->Put(true), pkg::client::OfferStatus::kOk);
  ASSERT_TRUE(WaitFor([&] { return u.done->Len() == 0; }));  // the loop took it and returned
  u.Send(Req("after-done"));
  base::SleepFor(20ms);
  EXPECT_EQ(u.reqs->Len(), 1u);
  EXPECT_EQ(u.sender.calls.load(), 11);
}

}  // namespace
}  // namespace torvan::tests::downstream
