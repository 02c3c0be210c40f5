/*
 * Tests the store of delayed messages, which holds records by sequence, hands out those whose
 * release time has passed, sends them as one batch and acknowledges what was stored. The tests
 * drive these steps by hand with small made-up times such as 100 or 301, so that the results do
 * not depend on a clock; the last test runs the real release loop. A probe stands in for the three
 * callbacks (send, acknowledge, gauge) and records their calls under one mutex. A message is held
 * with HoldDecoded, taken out with TakeDue and passed on to SendBatch, and an acknowledgement is
 * expected only for a message whose send succeeded or that its queue already had.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/go.h"
#include "base/sync.h"
#include "base/timer.h"
#include "pkg/client/delay_processor.h"

namespace torvan::pkg::client {
namespace {

using namespace std::chrono_literals;

// Records what the processor sends, acknowledges and reports.
struct Probe {
  // Guards the records below, because in the release loop test the callbacks run on another task
  // while the test reads acked.
  base::Mutex mu;
  std::vector<std::vector<std::string>> batches;  // message ids per batch
  std::vector<pb::QueueMessage> sent;
  std::vector<uint64_t> acked;
  std::map<std::string, double> gauge;
  // Replaces the default reply when set. It is called with mu held, so it must not lock mu itself.
  std::function<base::Result<pb::QueueMessagesBatchResponse>(pb::QueueMessagesBatchRequest&)> answer;

  // The callbacks capture this, so the probe must outlive the returned object. The tests declare
  // the probe first, which destroys it last.
  std::shared_ptr<DelayedMessages> make() {
    return std::make_shared<DelayedMessages>(
        [this](const base::Context&, pb::QueueMessagesBatchRequest& req) -> base::Result<pb::QueueMessagesBatchResponse> {
          std::lock_guard l(mu);
          std::vector<std::string> ids;
          for (auto& m : req.Messages) {
            ids.push_back(m.MessageID);
            sent.push_back(m);
          }
          batches.push_back(ids);
          if (answer) return answer(req);
          pb::QueueMessagesBatchResponse r;
          r.BatchID = req.BatchID;
          // One result per message in request order, all without an error, which makes SendBatch
          // acknowledge the whole batch.
          r.Results.resize(req.Messages.size());
          return r;
        },
        [this](const DelayedQueueMessage& rec) {
          std::lock_guard l(mu);
          acked.push_back(rec.sequence);
          return base::Error{};
        },
        [this](std::string_view ch, double d) {
          std::lock_guard l(mu);
          // Adds up the changes per channel, starting from zero, so the entry equals the number of
          // records currently held for that channel.
          gauge[std::string(ch)] += d;
        },
        logging::Logger{});
  }
};

// ReceiveCount and DelaySeconds get values other than zero so that a test can see them reset on
// release, while ExpirationSeconds must come through unchanged.
pb::QueueMessage Delayed(std::string id, std::string channel, int64_t delayedTo) {
  pb::QueueMessage m;
  m.MessageID = std::move(id);
  m.Channel = std::move(channel);
  m.Attributes.emplace();
  m.Attributes->DelayedTo = delayedTo;
  m.Attributes->ReceiveCount = 3;
  m.Policy.emplace();
  m.Policy->DelaySeconds = 5;
  m.Policy->ExpirationSeconds = 10;
  return m;
}

// Records are held out of order on purpose. Equal release times are ordered by sequence: tie-a (2)
// comes before tie-b (5) although it was held later.
TEST(DelayedMessages, DueInReleaseOrderAndTheRestStayHidden) {
  Probe p;
  auto d = p.make();
  // (id, sequence, release time)
  d->HoldDecoded(nullptr, Delayed("late", "q", 300), 1);
  d->HoldDecoded(nullptr, Delayed("tie-b", "q", 200), 5);
  d->HoldDecoded(nullptr, Delayed("first", "q", 100), 9);
  d->HoldDecoded(nullptr, Delayed("tie-a", "q", 200), 2);
  d->HoldDecoded(nullptr, Delayed("future", "q", 1000), 3);

  auto due = d->TakeDue(301);
  std::vector<std::string> ids;
  for (auto& r : due) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"first", "tie-a", "tie-b", "late"}));
  EXPECT_EQ(d->Held(), 1u);
  EXPECT_TRUE(d->TakeDue(301).empty()) << "a released record is not released twice";
  EXPECT_TRUE(d->TakeDue(1000).empty()) << "due only strictly after its release time";
  // The comparison is strict: a record for 1000 stays hidden at 1000 and comes out at 1001.
  EXPECT_EQ(d->TakeDue(1001).size(), 1u);
}

TEST(DelayedMessages, KeyedBySequenceWithGaugeOnHoldAndRelease) {
  Probe p;
  auto d = p.make();
  // Two messages sharing a MessageID are both held.
  d->HoldDecoded(nullptr, Delayed("same", "a", 100), 1);
  d->HoldDecoded(nullptr, Delayed("same", "a", 100), 2);
  // A redelivery of stored message 3 replaces its record.
  d->HoldDecoded(nullptr, Delayed("x", "b", 100), 3);
  // The same sequence again moves the release time from 100 to 150 and leaves the gauge of "b" at
  // 1. TakeDue(120) therefore returns just the two "a" records, and TakeDue(200) returns this one.
  d->HoldDecoded(nullptr, Delayed("x", "b", 150), 3);
  EXPECT_EQ(d->Held(), 3u);
  EXPECT_EQ(p.gauge["a"], 2);
  EXPECT_EQ(p.gauge["b"], 1);
  EXPECT_EQ(d->TakeDue(120).size(), 2u) << "the replaced record carries its new release time";
  EXPECT_EQ(p.gauge["a"], 0);
  EXPECT_EQ(d->TakeDue(200).size(), 1u);
  EXPECT_EQ(p.gauge["b"], 0);
}

// Checks three things about a release: due records travel in one batch, their delay fields are
// reset before sending, and results are matched to records by position.
TEST(DelayedMessages, SendsOneBatchPreparedAndAcksOnlyStoredMessages) {
  Probe p;
  auto d = p.make();
  for (uint64_t s = 1; s <= 3; s++) d->HoldDecoded(nullptr, Delayed("m" + std::to_string(s), "q", 10), s);
  p.answer = [](pb::QueueMessagesBatchRequest& req) -> base::Result<pb::QueueMessagesBatchResponse> {
    pb::QueueMessagesBatchResponse r;
    r.Results.resize(req.Messages.size());
    // Index 1 is m2, so sequences 1 and 3 are acknowledged and 2 is not.
    r.Results[1].IsError = true;
    r.Results[1].Error = "Error 302: queue client is not connected";
    r.HaveErrors = true;
    return r;
  };
  d->SendBatch(base::Context::Background(), d->TakeDue(11));
  ASSERT_EQ(p.batches.size(), 1u);
  EXPECT_EQ(p.batches[0], (std::vector<std::string>{"m1", "m2", "m3"}));
  for (auto& m : p.sent) {
    ASSERT_TRUE(m.Attributes && m.Policy);
    EXPECT_EQ(m.Attributes->DelayedTo, 0);
    EXPECT_EQ(m.Attributes->ReceiveCount, 0);
    EXPECT_EQ(m.Policy->DelaySeconds, 0);
    EXPECT_EQ(m.Policy->ExpirationSeconds, 10) << "expiration is counted from the release";
  }
  EXPECT_EQ(p.acked, (std::vector<uint64_t>{1, 3})) << "a failed queue send stays unacknowledged";

  // A batch that fails as a whole acknowledges nothing.
  d->HoldDecoded(nullptr, Delayed("m4", "q", 10), 4);
  // Here the call itself fails and there are no results to match, so the two acknowledgements from
  // the first batch remain the total.
  p.answer = [](pb::QueueMessagesBatchRequest&) -> base::Result<pb::QueueMessagesBatchResponse> {
    return base::Unexpected(base::Error::New("no messages to send"));
  };
  d->SendBatch(base::Context::Background(), d->TakeDue(11));
  EXPECT_EQ(p.acked.size(), 2u);
}

// A process killed between a release and its acknowledgement gets the
// message redelivered on its next start, while the queue holds it already:
// only a redelivered record is looked for, one found is acknowledged and not
// sent again, and a look that fails sends it (a duplicate, never a loss).
TEST(DelayedMessages, RedeliveredRecordAlreadyInItsQueueIsAcknowledgedNotSentAgain) {
  Probe p;
  auto d = p.make();
  std::vector<std::vector<std::string>> looked;  // ids per stored check
  bool failCheck = false;
  // The check answers with one flag per record, in the order given. This one claims that a queue
  // already holds the id "released".
  d->SetStoredCheck([&](const base::Context&, const std::vector<const DelayedQueueMessage*>& recs)
                        -> base::Result<std::vector<bool>> {
    std::vector<std::string> ids;
    std::vector<bool> found;
    for (auto* r : recs) {
      ids.push_back(r->id);
      found.push_back(r->id == "released");
    }
    // Noted before the failure branch, so a look that fails is recorded too.
    looked.push_back(ids);
    if (failCheck) return base::Unexpected(base::Error::New("timed out reading the queue"));
    return found;
  });
  auto redelivered = std::make_shared<divo::Msg>();
  // This flag marks a record as worth looking for. The message in first leaves it unset, so
  // "fresh" is sent without a look.
  redelivered->Redelivered = true;
  auto first = std::make_shared<divo::Msg>();
  d->HoldDecoded(redelivered, Delayed("released", "q", 10), 1);
  d->HoldDecoded(redelivered, Delayed("held-only", "q", 10), 2);
  d->HoldDecoded(first, Delayed("fresh", "q", 10), 3);
  d->SendBatch(base::Context::Background(), d->TakeDue(11));
  EXPECT_EQ(looked, (std::vector<std::vector<std::string>>{{"released", "held-only"}}));
  ASSERT_EQ(p.batches.size(), 1u);
  EXPECT_EQ(p.batches[0], (std::vector<std::string>{"held-only", "fresh"}));
  // Sorted because the order between acknowledging the found record and the sent ones is not part
  // of what is tested.
  std::sort(p.acked.begin(), p.acked.end());
  EXPECT_EQ(p.acked, (std::vector<uint64_t>{1, 2, 3}));

  // With the check failing, the same id that was skipped above must now be sent.
  failCheck = true;
  d->HoldDecoded(redelivered, Delayed("released", "q", 10), 4);
  d->SendBatch(base::Context::Background(), d->TakeDue(11));
  ASSERT_EQ(p.batches.size(), 2u);
  EXPECT_EQ(p.batches[1], (std::vector<std::string>{"released"}));
}

TEST(DelayedMessages, ReleaseLoopSendsDueMessagesUntilItsContextEnds) {
  Probe p;
  auto d = p.make();
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(base::WallClock::now().time_since_epoch()).count();
  // One message is due in 30 ms and the other in an hour, so a single release is expected while
  // the test runs.
  d->HoldDecoded(nullptr, Delayed("soon", "q", now + int64_t(30e6)), 1);
  d->HoldDecoded(nullptr, Delayed("later", "q", now + int64_t(3600e9)), 2);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::WaitGroup wg;
  wg.Add();
  // The task gets its own copy of the context; the rest is captured by reference, which is sound
  // because the test waits for the task before it returns.
  base::Go([&, ctx = ctx] {
    d->RunReleaseLoop(ctx, 10ms);
    wg.Done();
  });
  // Waits at most about 2.5 s (500 times 5 ms). The lock is dropped before each sleep so that the
  // callbacks can take it.
  for (int i = 0; i < 500; i++) {
    {
      std::lock_guard l(p.mu);
      if (!p.acked.empty()) break;
    }
    base::SleepFor(5ms);
  }
  // The loop runs until its context ends, so cancel must come before Wait. The mutex is taken only
  // afterwards, as a callback blocked on it would keep the loop from finishing.
  cancel();
  wg.Wait();
  std::lock_guard l(p.mu);
  EXPECT_EQ(p.acked, (std::vector<uint64_t>{1}));
  EXPECT_EQ(d->Held(), 1u) << "the long delay stays held";
}

}  // namespace
}  // namespace torvan::pkg::client
