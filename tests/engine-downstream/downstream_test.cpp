// The downstream transactions and their handler over an in-memory queue
// client: what each request kind holds, answers and sends back, and how the
// loop, the sweep and the disposals meet.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/go.h"
#include "base/timer.h"
#include "fake_client.h"
#include "pkg/entities/errors.h"
#include "services/array/downstream.h"
#include "services/array/testing.h"

namespace torvan::tests::downstream {
namespace {

using namespace std::chrono_literals;
namespace entities = torvan::pkg::entities;
using Kind = pb::QueuesDownstreamRequestType;

template <class F>
bool WaitFor(F&& pred, base::Duration d = 5s) {
  auto until = base::DeadlineIn(d);
  while (!pred()) {
    if (base::Now() > until) return false;
    base::SleepFor(1ms);
  }
  return true;
}

pb::QueuesDownstreamRequest Get(std::string channel, int max = 10, int waitMs = 1000, bool autoAck = false,
                                std::string id = "get-1") {
  pb::QueuesDownstreamRequest r;
  r.RequestID = std::move(id);
  r.ClientID = "consumer";
  r.RequestTypeData = Kind::Get;
  r.Channel = std::move(channel);
  r.MaxItems = max;
  r.WaitTimeout = waitMs;
  r.AutoAck = autoAck;
  return r;
}

pb::QueuesDownstreamRequest Settle(Kind k, std::string tx, std::vector<int64_t> seqs = {}, std::string requeue = {},
                                   std::string id = "settle-1") {
  pb::QueuesDownstreamRequest r;
  r.RequestID = std::move(id);
  r.ClientID = "consumer";
  r.RequestTypeData = k;
  r.RefTransactionId = std::move(tx);
  r.SequenceRange.assign(seqs.begin(), seqs.end());
  r.ReQueueChannel = std::move(requeue);
  return r;
}

std::vector<int64_t> Offsets(const arr::QueueStreamTransactionPtr& t) { return t ? t->ProcessActiveOffsets() : std::vector<int64_t>{}; }

// One stream: the handler on a fake client, with the caller's two queues.
// Its tasks may log after the stream is gone, so a test that reads the log
// keeps its capture beyond the stream's end; by default nothing is logged.
struct Stream {
  explicit Stream(base::Duration sweep = 1h, base::Duration wait = 60s, size_t responses = 64,
                  pkg::logging::Logger logger = {})
      : reqs(std::make_shared<arr::DownstreamRequestQueue>(64)),
        resps(std::make_shared<arr::DownstreamResponseQueue>(responses)) {
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
    h = std::make_shared<arr::QueueStreamTransactionsHandler>();
    h->SetQueueClient(client)
        .SetQueueClientId("downstream_client_1")
        .SetRequestsCh(reqs)
        .SetResponsesCh(resps)
        .SetLogger(std::move(logger))
        .SetAuthMiddlewareFunc([this](const base::Context&, const pb::QueuesDownstreamRequest& r) {
          return r.ReQueueChannel == "forbidden" || r.Channel == "forbidden" ? entities::ErrAccessDenied
                                                                               : base::Error{};
        })
        .SetReleaseClientHandler([this](const std::string& id) {
          EXPECT_EQ(id, "downstream_client_1");
          releases++;
        })
        .SetTimings(sweep, wait);
    h->Start(ctx);
  }
  ~Stream() {
    cancel();
    h->Dispose();
  }
  void Send(pb::QueuesDownstreamRequest r) {
    ASSERT_EQ(reqs->Offer(std::move(r), base::Context::Background(), base::DeadlineIn(5s)),
              pkg::client::OfferStatus::kOk);
  }
  base::Result<pb::QueuesDownstreamResponse> Next(base::Duration d = 5s) {
    return resps->Pop(base::Context::Background(), base::DeadlineIn(d));
  }
  // Sends a Get and returns its answer and its transaction.
  std::pair<pb::QueuesDownstreamResponse, arr::QueueStreamTransactionPtr> Pull(pb::QueuesDownstreamRequest g) {
    Send(std::move(g));
    auto r = Next();
    EXPECT_TRUE(r) << r.error().Text();
    if (!r) return {};
    return {*r, h->Transaction(r->TransactionId)};
  }
  // A request naming no transaction: its answer comes from the loop task,
  // after every request sent before it has been taken.
  void Marker(const std::string& id) {
    Send(Settle(Kind::AckAll, "marker-" + id, {}, {}, id));
    auto r = Next();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->TransactionId, "marker-" + id);
  }

  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  arr::DownstreamRequestQueuePtr reqs;
  arr::DownstreamResponseQueuePtr resps;
  base::Context ctx;
  base::CancelFunc cancel;
  std::atomic<int> releases{0};
  arr::QueueStreamTransactionsHandlerPtr h;
};

TEST(DownstreamTransaction, GetChecksInOrderAndPullsWithWholeSeconds) {
  struct Case {
    std::string name;
    pb::QueuesDownstreamRequest req;
    std::string err;
  };
  auto g = [](auto f) {
    auto r = Get("jobs");
    f(r);
    return r;
  };
  std::vector<Case> cases = {
      {"empty channel before max items", g([](auto& r) { r.Channel = "", r.MaxItems = 0; }),
       entities::ErrInvalidQueueName.Text()},
      {"channel ending with dot", g([](auto& r) { r.Channel = "jobs."; }), entities::ErrInvalidQueueName.Text()},
      {"wildcard channel", g([](auto& r) { r.Channel = "jobs.>"; }), entities::ErrInvalidQueueName.Text()},
      {"max items", g([](auto& r) { r.MaxItems = -1; }), entities::ErrInvalidMaxItems.Text()},
      {"wait 0", g([](auto& r) { r.WaitTimeout = 0; }), entities::ErrInvalidWaitTime.Text()},
      {"client", g([](auto& r) { r.ClientID = ""; }), entities::ErrInvalidClientID.Text()},
      {"access refused", g([](auto& r) { r.Channel = "forbidden"; }), entities::ErrAccessDenied.Text()},
  };
  Stream s;
  s.client->Put("jobs", {1});
  for (auto& c : cases) {
    auto [r, t] = s.Pull(c.req);
    EXPECT_TRUE(r.IsError) << c.name;
    EXPECT_EQ(r.Error, c.err) << c.name;
    EXPECT_EQ(r.RefRequestId, "get-1") << c.name;
    EXPECT_EQ(r.RequestTypeData, Kind::Get) << c.name;
    EXPECT_EQ(r.TransactionId.size(), 36u) << c.name;
    ASSERT_TRUE(t) << c.name;
    EXPECT_EQ(t->ActiveMessages(), 0) << c.name;
  }
  EXPECT_TRUE(s.client->Pulls().empty());

  // Milliseconds become whole seconds of wait, the remainder dropped.
  s.Pull(Get("empty", 10, 999));
  s.Pull(Get("empty", 10, 2500));
  auto pulls = s.client->Pulls();
  ASSERT_EQ(pulls.size(), 2u);
  EXPECT_EQ(pulls[0].WaitTimeSeconds, 0);
  EXPECT_EQ(pulls[1].WaitTimeSeconds, 2);
  EXPECT_EQ(pulls[1].MaxNumberOfMessages, 10);
  EXPECT_FALSE(pulls[1].IsPeak);
  EXPECT_EQ(pulls[1].ClientID, "consumer");
}

TEST(DownstreamTransaction, AckRangeSkipsRepeatsAndCompletes) {
  Stream s;
  s.client->Put("jobs", {5, 6});
  auto [r, t] = s.Pull(Get("jobs"));
  ASSERT_FALSE(r.IsError) << r.Error;
  ASSERT_EQ(r.Messages.size(), 2u);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->ActiveMessages(), 2);

  s.Send(Settle(Kind::AckRange, t->TransactionId(), {5, 5, 99}));
  ASSERT_TRUE(WaitFor([&] { return t->ActiveMessages() == 1; }));
  EXPECT_EQ(Offsets(t), std::vector<int64_t>{6});
  s.Send(Settle(Kind::AckRange, t->TransactionId(), {6}));
  ASSERT_TRUE(WaitFor([&] { return t->ActiveMessages() == 0; }));
  EXPECT_FALSE(t->HasActiveMessages());
  s.Marker("after-acks");  // the acks answered nothing
  EXPECT_EQ(s.resps->Len(), 0u);
  EXPECT_TRUE(s.client->Backs().empty());
  // Acknowledged in the queue only as they were acked: held until then.
  ASSERT_TRUE(WaitFor([&] { return s.client->Committed().size() == 2; }));
  EXPECT_EQ(s.client->Committed(), (std::vector<uint64_t>{5, 6}));
  EXPECT_EQ(s.client->Held(), 0);
}

TEST(DownstreamTransaction, NackAndRequeueKeepTheirOrder) {
  Stream s;
  s.client->Put("jobs", {3, 5, 7, 9});
  auto [r, t] = s.Pull(Get("jobs"));
  ASSERT_TRUE(t);

  // A range goes back in the order listed, to the queue it came from.
  s.Send(Settle(Kind::NAckRange, t->TransactionId(), {7, 3, 42}));
  auto b = s.client->backed.RecvUntil(base::DeadlineIn(5s));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b.value->channel, "jobs");
  EXPECT_EQ(b.value->seqs, (std::vector<uint64_t>{7, 3}));
  ASSERT_TRUE(WaitFor([&] { return t->ActiveMessages() == 2; }));

  // "All" goes in the order of the pull, here to another queue.
  s.Send(Settle(Kind::ReQueueAll, t->TransactionId(), {}, "jobs-later"));
  b = s.client->backed.RecvUntil(base::DeadlineIn(5s));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b.value->channel, "jobs-later");
  EXPECT_EQ(b.value->seqs, (std::vector<uint64_t>{5, 9}));
  EXPECT_EQ(t->ActiveMessages(), 0);

  // Nothing held: a second nack sends nothing.
  EXPECT_EQ(t->ProcessNackAll(), 0);
  s.Marker("end");
  EXPECT_EQ(s.client->Backs().size(), 2u);
  EXPECT_EQ(s.resps->Len(), 0u);
  // The originals are acknowledged once their copies are stored.
  ASSERT_TRUE(WaitFor([&] { return s.client->Committed().size() == 4; }));
  EXPECT_EQ(s.client->Committed(), (std::vector<uint64_t>{7, 3, 5, 9}));
  EXPECT_TRUE(s.client->GivenBack().empty());
}

// A nack whose copies could not be stored leaves the originals to come back
// to their queue in place, and a Get's messages stay held in the queue
// until they are settled.
TEST(DownstreamTransaction, FailedResendGivesTheOriginalsBackInPlace) {
  Stream s;
  s.client->Put("jobs", {3, 5, 7});
  auto [r, t] = s.Pull(Get("jobs"));
  ASSERT_TRUE(t);
  EXPECT_EQ(s.client->Held(), 3);
  EXPECT_EQ(s.client->Left("jobs"), 0u);
  s.client->FailSends();
  s.Send(Settle(Kind::NAckRange, t->TransactionId(), {5, 3}));
  ASSERT_TRUE(WaitFor([&] { return s.client->GivenBack().size() == 2; }));
  EXPECT_EQ(s.client->GivenBack(), (std::vector<uint64_t>{5, 3}));
  EXPECT_EQ(s.client->Left("jobs"), 2u);
  EXPECT_TRUE(s.client->Committed().empty());
  EXPECT_EQ(Offsets(t), std::vector<int64_t>{7});
  EXPECT_EQ(s.client->Held(), 1);
}

TEST(DownstreamTransaction, InvalidOrRefusedRequeueKeepsMessagesHeld) {
  Stream s;
  s.client->Put("jobs", {1, 2});
  auto [r, t] = s.Pull(Get("jobs"));
  ASSERT_TRUE(t);
  struct Case {
    std::string target;
    Kind kind;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{{"", Kind::ReQueueAll, entities::ErrInvalidQueueName.Text()},
                                         {"next.", Kind::ReQueueRange, entities::ErrInvalidQueueName.Text()},
                                         {"a b", Kind::ReQueueAll, entities::ErrInvalidQueueName.Text()},
                                         {"a.*", Kind::ReQueueRange, entities::ErrInvalidQueueName.Text()},
                                         {"a.>", Kind::ReQueueAll, entities::ErrInvalidQueueName.Text()},
                                         {"forbidden", Kind::ReQueueAll, entities::ErrAccessDenied.Text()},
                                         {"forbidden", Kind::ReQueueRange, entities::ErrAccessDenied.Text()}}) {
    s.Send(Settle(c.kind, t->TransactionId(), {1}, c.target));
    auto e = s.Next();
    ASSERT_TRUE(e) << c.target;
    EXPECT_TRUE(e->IsError) << c.target;
    EXPECT_EQ(e->Error, c.err) << c.target;
    EXPECT_EQ(e->RequestTypeData, c.kind) << c.target;
    EXPECT_EQ(e->TransactionId, t->TransactionId());
    EXPECT_EQ(e->RefRequestId, "");
    EXPECT_TRUE(e->Messages.empty());
    EXPECT_EQ(Offsets(t), (std::vector<int64_t>{1, 2})) << c.target;
  }
  EXPECT_TRUE(s.client->Backs().empty());
}

TEST(DownstreamHandler, RequestsBehindAPullingGetWaitForIt) {
  Stream s;
  s.client->HoldPulls();
  s.client->Put("jobs", {1});
  s.Send(Get("jobs"));
  ASSERT_TRUE(s.client->pullStarted.RecvUntil(base::DeadlineIn(5s)).ok());
  s.Send(Settle(Kind::AckAll, "unknown", {}, {}, "behind"));
  s.client->ReleasePull();

  auto first = s.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->RequestTypeData, Kind::Get);
  EXPECT_EQ(first->Messages.size(), 1u);
  auto second = s.Next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->TransactionId, "unknown");
  EXPECT_EQ(second->RefRequestId, "behind");
  EXPECT_EQ(second->RequestTypeData, Kind::AckAll);
  EXPECT_TRUE(second->IsError);
  EXPECT_EQ(second->Error, "transaction is completed or transaction id not found");
  EXPECT_TRUE(second->Messages.empty());
}

TEST(DownstreamHandler, CompletedAndAutoAckedTransactionsAreSweptUnderSteadyRequests) {
  Stream s(50ms);
  s.client->Put("jobs", {1, 2});
  s.client->Put("auto", {10});
  auto [r, t] = s.Pull(Get("jobs"));
  auto [ar, at] = s.Pull(Get("auto", 10, 1000, true, "get-auto"));
  ASSERT_TRUE(t && at);
  EXPECT_EQ(ar.Messages.size(), 1u);
  EXPECT_TRUE(at->IsAutoAck());
  // Requests naming an auto-acknowledged transaction are ignored.
  s.Send(Settle(Kind::NAckAll, at->TransactionId()));
  s.Send(Settle(Kind::AckAll, t->TransactionId()));
  ASSERT_TRUE(WaitFor([&] { return t->ActiveMessages() == 0; }));

  // Requests arrive far more often than the sweep period; both still go.
  int n = 0;
  ASSERT_TRUE(WaitFor([&] {
    s.Marker(std::to_string(n++));
    return s.h->TransactionsCount() == 0;
  }));
  EXPECT_TRUE(WaitFor([&] { return t->IsDisposed(); }));  // disposed by a task of its own
  s.Send(Settle(Kind::AckAll, t->TransactionId(), {}, {}, "late"));
  auto late = s.Next();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->Error, "transaction is completed or transaction id not found");
  EXPECT_EQ(late->TransactionId, t->TransactionId());
  EXPECT_TRUE(s.client->Backs().empty());  // acked and auto-acked: nothing re-sent
}

TEST(DownstreamHandler, PullErrorAfterTakingMessagesGivesThemBackInPlace) {
  Stream s;
  s.client->Put("jobs", {4, 8});
  s.client->FailNextPull("Error 130: error during send message to queue");
  auto [r, t] = s.Pull(Get("jobs"));
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Error, "Error 130: error during send message to queue");
  EXPECT_TRUE(r.Messages.empty());
  EXPECT_EQ(s.client->GivenBack(), (std::vector<uint64_t>{4, 8}));
  EXPECT_EQ(s.client->Left("jobs"), 2u);
  EXPECT_TRUE(s.client->Backs().empty());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->ActiveMessages(), 0);
}

TEST(DownstreamHandler, EndOfStreamReturnsEveryHeldMessageAndReleasesOnce) {
  Stream s;
  s.client->Put("a", {1, 2});
  s.client->Put("b", {3});
  s.Pull(Get("a"));
  s.Pull(Get("b"));
  for (int i = 0; i < 2; i++) ASSERT_TRUE(s.client->pullStarted.TryRecv().ok());
  // A third Get is pulling when the stream ends: what it took goes back in
  // place and nothing answers it.
  s.client->HoldPulls();
  s.client->Put("c", {7});
  s.Send(Get("c"));
  ASSERT_TRUE(s.client->pullStarted.RecvUntil(base::DeadlineIn(5s)).ok());
  s.cancel();
  s.h->Dispose();
  s.h->Dispose();

  std::map<std::string, std::vector<uint64_t>> back;
  for (int i = 0; i < 2; i++) {
    auto b = s.client->backed.RecvUntil(base::DeadlineIn(5s));
    ASSERT_TRUE(b.ok()) << i;
    back[b.value->channel] = b.value->seqs;
  }
  EXPECT_EQ(back["a"], (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(back["b"], (std::vector<uint64_t>{3}));
  ASSERT_TRUE(WaitFor([&] { return s.client->Held() == 0; }));
  EXPECT_EQ(s.client->GivenBack(), (std::vector<uint64_t>{7}));
  EXPECT_EQ(s.client->Left("c"), 1u);
  auto committed = s.client->Committed();
  std::sort(committed.begin(), committed.end());
  EXPECT_EQ(committed, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(s.releases.load(), 1);
  EXPECT_EQ(s.h->TransactionsCount(), 0u);
  EXPECT_EQ(s.resps->Len(), 0u);
}

TEST(DownstreamHandler, LogsOffsetsUnknownKindsAndDroppedResponses) {
  arr::testing::LogCapture logs;
  {
    Stream s(1h, 30ms, 1, logs.Logger());
    s.client->Put("jobs", {7, 3, 5});
    auto [r, t] = s.Pull(Get("jobs"));
    ASSERT_TRUE(t);
    s.Send(Settle(Kind::ActiveOffsets, t->TransactionId()));
    s.Send(Settle(Kind::TransactionStatus, t->TransactionId()));
    s.Send(Settle(static_cast<Kind>(42), t->TransactionId()));
    ASSERT_TRUE(WaitFor([&] { return logs.Grep("\"offsets\":\"[3, 5, 7]\"").size() == 1; }))
        << ::testing::PrintToString(logs.Grep("active offsets"));
    ASSERT_TRUE(WaitFor([&] { return logs.Grep("invalid request type").size() == 2; }));
    EXPECT_EQ(logs.Grep("\"request_type\":\"TransactionStatus\"").size(), 1u);
    EXPECT_EQ(logs.Grep("\"request_type\":\"42\"").size(), 1u);
    EXPECT_EQ(Offsets(t), (std::vector<int64_t>{3, 5, 7}));

    // Nobody reads: the one slot fills, the next response is dropped.
    s.Send(Settle(Kind::AckAll, "gone-1"));
    s.Send(Settle(Kind::AckAll, "gone-2"));
    ASSERT_TRUE(WaitFor([&] { return logs.Grep("transaction gone-2 response channel timeout").size() == 1; }));
  }
  // The loop's last line and the disposal's come after the stream is gone.
  EXPECT_TRUE(WaitFor([&] {
    return logs.Grep("queue stream transactions handler stopped").size() == 1 &&
           logs.Grep("disposing transaction").size() == 1;
  }));
}

// Many settles of one transaction from their own tasks, sweeps every
// millisecond and a disposal racing them: every message ends up exactly once
// acknowledged or sent back.
TEST(DownstreamConcurrency, SettlesSweepsAndDisposals) {
  constexpr int kStreams = 4;
  constexpr int kMsgs = 64;
  for (int round = 0; round < 3; round++) {
    std::vector<std::unique_ptr<Stream>> streams;
    std::vector<arr::QueueStreamTransactionPtr> txs;
    for (int i = 0; i < kStreams; i++) {
      streams.push_back(std::make_unique<Stream>(1ms));
      auto& s = *streams.back();
      for (uint64_t q = 1; q <= kMsgs; q++) s.client->Put("jobs", {q});
      auto [r, t] = s.Pull(Get("jobs", kMsgs));
      ASSERT_TRUE(t);
      ASSERT_EQ(t->ActiveMessages(), kMsgs);
      txs.push_back(t);
    }
    // Odd sequences acknowledged one by one, even ones nacked in pairs, and
    // every tenth also listed a second time by another request.
    base::WaitGroup wg;
    for (int i = 0; i < kStreams; i++) {
      auto& s = *streams[i];
      auto id = txs[i]->TransactionId();
      wg.Add();
      base::Go([&s, id, &wg] {
        // Offers end with the stream: a stopped loop reads no more.
        auto send = [&s](pb::QueuesDownstreamRequest r) { s.reqs->Offer(std::move(r), s.ctx, base::kNoDeadline); };
        for (int64_t q = 1; q <= kMsgs; q += 2) {
          send(Settle(Kind::AckRange, id, {q}));
          send(Settle(Kind::NAckRange, id, {q + 1, q + 1}));
          if (q % 10 == 1) send(Settle(Kind::NAckRange, id, {q, q + 1}));
        }
        wg.Done();
      });
    }
    // Streams end while their settles run: half by their own loop, half by
    // a direct disposal, on top of the sweeps.
    for (int i = 0; i < kStreams; i++) {
      if (i % 2) {
        streams[i]->cancel();
      } else {
        streams[i]->h->Dispose();
        streams[i]->cancel();  // the caller's stream ends too, so its senders stop
      }
    }
    wg.Wait();
    for (int i = 0; i < kStreams; i++) {
      auto& s = *streams[i];
      s.cancel();
      s.h->Dispose();
      ASSERT_TRUE(WaitFor([&] { return txs[i]->IsDisposed(); }));
      // Settling after the disposal finds nothing.
      EXPECT_EQ(txs[i]->ProcessNackAll(), 0);
      EXPECT_EQ(txs[i]->ActiveMessages(), 0);
      EXPECT_EQ(s.releases.load(), 1);
    }
    // Even sequences are never acknowledged: each comes back exactly once,
    // by its nack or by the disposal. Odd ones come back at most once.
    for (int i = 0; i < kStreams; i++) {
      auto returned = [&] {
        std::multiset<uint64_t> out;
        for (auto& b : streams[i]->client->Backs())
          for (auto q : b.seqs) out.insert(q);
        return out;
      };
      ASSERT_TRUE(WaitFor([&] {
        auto r = returned();
        for (uint64_t q = 2; q <= kMsgs; q += 2)
          if (!r.count(q)) return false;
        return true;
      })) << "stream " << i;
      auto r = returned();
      for (auto q : r) EXPECT_EQ(r.count(q), 1u) << "sent back twice: " << q;
    }
  }
}

}  // namespace
}  // namespace torvan::tests::downstream
