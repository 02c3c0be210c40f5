/*
 * Moves delayed queue messages from a streaming subscription through an in-memory store into their
 * own queues. StartDelayedQueueProcessor runs the receiving loop, which feeds Hold, while
 * RunReleaseLoop calls TakeDue on a timer and gives each batch to SendBatch in a separate task.
 * The two sides share the pair of indexes guarded by mu_; sends and acknowledgements run outside
 * that lock. A record leaves memory before it is sent, so a failed send is recovered by redelivery
 * and not by a retry here. FindStoredReleases supplies the check that keeps such redeliveries from
 * being sent twice.
 */
#include "pkg/client/delay_processor.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "base/chan.h"
#include "base/go.h"
#include "base/timer.h"
#include "pkg/uuid/uuid.h"
#include "services/metrics/exporter.h"

namespace torvan::pkg::client {

namespace {
int64_t WallNanos() {
  // Wall time, not a steady clock, because the result is compared with DelayedTo and with the
  // timestamps of stored messages.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(base::WallClock::now().time_since_epoch()).count();
}
}  // namespace

DelayedMessages::DelayedMessages(SendBatchFn send, AckFn ack, ReportFn report, logging::Logger log)
    : send_(std::move(send)), ack_(std::move(ack)), report_(std::move(report)), log_(std::move(log)) {}

bool DelayedMessages::Hold(const divo::MsgPtr& raw) {
  auto m = unmarshalToQueueMessage(raw->Data, raw->Timestamp, raw->Sequence);
  if (!m) return false;
  HoldDecoded(raw, std::move(*m), raw->Sequence);
  return true;
}

void DelayedMessages::HoldDecoded(divo::MsgPtr raw, pb::QueueMessage msg, uint64_t sequence) {
  DelayedQueueMessage rec;
  // Read before the attributes are replaced below, which would lose it. A message without
  // attributes gets 0 and is therefore due at the next pass.
  rec.delayedTo = msg.Attributes ? msg.Attributes->DelayedTo : 0;
  // Sent anew without delay: fresh attributes, DelaySeconds 0.
  msg.Attributes.emplace();
  if (msg.Policy) msg.Policy->DelaySeconds = 0;
  // Must come before raw is moved into the record.
  rec.redelivered = raw && raw->Redelivered;
  rec.raw = std::move(raw);
  rec.sequence = sequence;
  rec.id = msg.MessageID;
  // Copied because msg, and then rec, are moved away before the report at the end needs the
  // channel.
  std::string channel = msg.Channel;
  rec.msg = std::move(msg);
  bool added;
  {
    std::lock_guard l(mu_);
    auto it = bySeq_.find(sequence);
    // Both indexes change under one lock and hold the same records: each byTime_ pair names a
    // bySeq_ key and carries that record's current delayedTo.
    added = it == bySeq_.end();
    if (!added) {
      // A redelivery of the message already held: keep one record.
      byTime_.erase({it->second.delayedTo, sequence});
      // The old time pair had to be erased first, since this overwrites the delayedTo it was built
      // from. The record now carries the newer raw, which is the one acknowledged later.
      it->second = std::move(rec);
      byTime_.insert({it->second.delayedTo, sequence});
    } else {
      byTime_.insert({rec.delayedTo, sequence});
      bySeq_.emplace(sequence, std::move(rec));
    }
  }
  // Reported after the lock is released, and only for a new sequence, so the +1 is matched by the
  // single -1 that TakeDue reports for the record.
  if (added && report_) report_(channel, 1);
}

std::vector<DelayedQueueMessage> DelayedMessages::TakeDue(int64_t nowNanos) {
  std::vector<DelayedQueueMessage> due;
  {
    std::lock_guard l(mu_);
    // The set is sorted by time, so the first pair that is not due ends the pass. The bound is
    // strict: with nowNanos 1000, a record for 999 is taken and one for 1000 waits for the next
    // pass.
    while (!byTime_.empty() && byTime_.begin()->first < nowNanos) {
      auto node = bySeq_.extract(byTime_.begin()->second);
      byTime_.erase(byTime_.begin());
      if (!node.empty()) due.push_back(std::move(node.mapped()));
    }
  }
  if (report_)
    for (const auto& r : due) report_(r.msg.Channel, -1);
  return due;
}

void DelayedMessages::SendBatch(const base::Context& ctx, std::vector<DelayedQueueMessage> due) {
  // TakeDue hands them out in release order; keep it for callers that don't.
  std::stable_sort(due.begin(), due.end(), [](const DelayedQueueMessage& a, const DelayedQueueMessage& b) {
    return a.delayedTo != b.delayedTo ? a.delayedTo < b.delayedTo : a.sequence < b.sequence;
  });
  // Runs after the sort and keeps the order of what remains, so results can still be matched to
  // records by index.
  if (stored_) due = dropStored(ctx, std::move(due));
  if (due.empty()) return;
  pb::QueueMessagesBatchRequest req;
  req.BatchID = uuid::New();
  req.Messages.reserve(due.size());
  for (const auto& r : due) req.Messages.push_back(r.msg);
  auto res = send_(ctx, req);
  if (!res) {
    log_.Errorf("error sending batch delay messages, %s", res.error().Text());
    // The records have already left the store, so nothing here tries again; being unacknowledged
    // is what brings them back.
    return;
  }
  // Results are matched by position. For three records and the results (ok, error), only the first
  // is acknowledged: the second failed and the third has no result.
  for (size_t i = 0; i < due.size(); i++) {
    // A message without a clean result stays unacknowledged and comes back.
    if (i >= res->Results.size() || res->Results[i].IsError) continue;
    if (auto err = ack_(due[i])) log_.Errorf("error acking delayed message id %s, %s", due[i].id, err.Text());
  }
}

std::vector<DelayedQueueMessage> DelayedMessages::dropStored(const base::Context& ctx,
                                                             std::vector<DelayedQueueMessage> due) {
  // Indexes into due, grouped by queue because the stored check handles one queue per call. First
  // deliveries are left out and go straight to sending.
  std::map<std::string, std::vector<size_t>> byQueue;
  for (size_t i = 0; i < due.size(); i++)
    if (due[i].redelivered) byQueue[due[i].msg.Channel].push_back(i);
  if (byQueue.empty()) return due;
  std::vector<bool> stored(due.size(), false);
  for (const auto& [queue, idx] : byQueue) {
    std::vector<const DelayedQueueMessage*> recs;
    recs.reserve(idx.size());
    for (size_t i : idx) recs.push_back(&due[i]);
    auto found = stored_(ctx, recs);
    if (!found || found->size() != idx.size()) {
      log_.Errorf("error looking for released delayed messages in queue %s, %s", queue,
                  found ? "wrong answer size" : found.error().Text());
      // The flags of this queue stay false, so its records are sent; other queues are still
      // checked.
      continue;
    }
    // Maps the answer back to due. With four records of which 1 and 3 are redelivered in one
    // queue, idx is (1, 3), and the answer (true, false) drops record 1 and leaves 0, 2 and 3.
    for (size_t k = 0; k < idx.size(); k++) stored[idx[k]] = (*found)[k];
  }
  std::vector<DelayedQueueMessage> left;
  left.reserve(due.size());
  for (size_t i = 0; i < due.size(); i++) {
    if (!stored[i]) {
      left.push_back(std::move(due[i]));
      continue;
    }
    if (auto err = ack_(due[i])) log_.Errorf("error acking delayed message id %s, %s", due[i].id, err.Text());
  }
  return left;
}

void DelayedMessages::RunReleaseLoop(const base::Context& ctx, base::Duration every) {
  while (!ctx.Sleep(every)) {
    auto due = TakeDue(WallNanos());
    if (due.empty()) continue;
    auto self = shared_from_this();
    // Held through a pointer so that the task can move the records out; a vector captured by value
    // would be const inside the lambda.
    auto batch = std::make_shared<std::vector<DelayedQueueMessage>>(std::move(due));
    if (!base::Go([self, ctx, batch] { self->SendBatch(ctx, std::move(*batch)); })) {
      // No task for the send: the messages stay unacknowledged and come back.
      log_.Errorf("error sending batch delay messages, %s", "cannot start a task");
    }
  }
}

size_t DelayedMessages::Held() const {
  std::lock_guard l(mu_);
  return bySeq_.size();
}

base::Result<std::vector<bool>> FindStoredReleases(const QueueClient& client, const base::Context& ctx,
                                                   const std::vector<const DelayedQueueMessage*>& recs, int64_t before,
                                                   base::Duration wait) {
  std::vector<bool> found(recs.size(), false);
  // Guards the recs[0] access below.
  if (recs.empty()) return found;
  const std::string& queue = recs[0]->msg.Channel;
  // Subscribing makes a channel: a queue nobody sent to stays unmade.
  if (!client.QueueExists(queue)) return found;
  auto conn = client.QueueConn();
  if (!conn) return base::Unexpected(base::Error::New("queue client is not connected"));
  // An earlier run released only what was due before this one started.
  int64_t since = before;
  // A multimap, because several records may share a MessageID and each needs its own match.
  std::multimap<std::string, size_t> byID;
  for (size_t i = 0; i < recs.size(); i++) {
    // Its flag stays false, so the caller sends it.
    if (recs[i]->delayedTo >= before) continue;
    since = std::min(since, recs[i]->delayedTo);
    byID.emplace(recs[i]->id, i);
  }
  if (byID.empty()) return found;
  const base::Deadline until = base::DeadlineIn(wait);
  const std::string subject = QueueSubject(queue);
  // The scan ends at the channel's last message, asked for first.
  // Released copies are stored at their release time or later; a second of
  // room covers the clocks of another node.
  const int64_t from = since - 1'000'000'000;
  uint64_t last = 0;
  {
    auto got = base::MakeChan<divo::MsgPtr>(1);
    auto sub = conn->Subscribe(subject, [got](const divo::MsgPtr& m) { (void)got.TrySend(m); },
                               {divo::StartWithLastReceived()});
    if (!sub) return base::Unexpected(sub.error());
    auto r = got.Recv(ctx, until);
    (void)(*sub)->Unsubscribe();
    if (!r.ok()) {
      if (ctx.Err()) return base::Unexpected(base::Error::New("stopped"));
      return found;  // an empty channel
    }
    if ((*r.value)->Timestamp < from) return found;  // nothing stored since the first release time
    // Fixes the end of the scan, so messages arriving during it cannot prolong it.
    last = (*r.value)->Sequence;
  }
  const int64_t now = WallNanos();
  auto msgs = base::MakeChan<divo::MsgPtr>(256);
  // Ends a handler that is blocked on a full msgs channel once the reading loop has stopped.
  auto [sctx, cancel] = base::WithCancel(ctx);
  auto sub = conn->Subscribe(
      subject, [msgs, sctx = sctx](const divo::MsgPtr& m) { (void)msgs.Send(m, sctx); },
      {divo::StartAtTimeDelta(std::chrono::nanoseconds(std::max<int64_t>(0, now - from)))});
  if (!sub) {
    cancel();
    return base::Unexpected(sub.error());
  }
  size_t left = byID.size();
  base::Error err;
  for (;;) {
    auto r = msgs.Recv(ctx, until);
    if (!r.ok()) {
      // An unfinished scan returns an error instead of the flags found so far, and dropStored then
      // keeps all records of this queue for sending.
      err = base::Error::New(ctx.Err() ? "stopped" : "timed out reading the queue");
      break;
    }
    const divo::MsgPtr& m = *r.value;
    if (m->Timestamp < before) {
      auto qm = unmarshalToQueueMessage(m->Data, m->Timestamp, m->Sequence);
      if (qm) {
        auto [b, e] = byID.equal_range(qm->MessageID);
        for (auto it = b; it != e; ++it) {
          // A record already matched is passed over, so two held records with the same id and body
          // need two stored copies before both count as released.
          if (found[it->second] || recs[it->second]->msg.Body != qm->Body) continue;
          found[it->second] = true;
          left--;
          break;  // one copy answers for one record
        }
      }
    }
    // Also tested for messages that did not decode or match, since one of those may be the last.
    // With last at 40, the scan stops at sequence 40 or above.
    if (left == 0 || m->Sequence >= last || m->Timestamp >= before) break;
  }
  // Comes before Unsubscribe so that a waiting handler is let go first.
  cancel();
  (void)(*sub)->Unsubscribe();
  if (err) return base::Unexpected(err);
  return found;
}

void SetDelayMessagesProcessor(const QueueClientPtr& client, const base::Context& ctx) {
  // The task shares ownership of the client while the processor runs. The result can be dropped
  // because the failures it returns are logged where they arise.
  base::Go([client, ctx] { (void)StartDelayedQueueProcessor(client, ctx); });
}

void ShutdownDelayedMessagesProcessor(const QueueClientPtr& client) {
  // The one slot is free unless a stop is already pending; a second stop
  // does not wait for ever.
  (void)client->delayProcessorDone.Send(true, base::Context::Background(), base::DeadlineIn(std::chrono::seconds(1)));
  // Send only fills the slot; the loop takes the signal in its own task, and this pause gives it
  // time to cancel and close.
  base::SleepFor(std::chrono::milliseconds(100));
}

base::Error StartDelayedQueueProcessor(const QueueClientPtr& client, const base::Context& ctx) {
  logging::Logger& log = client->Logger();
  // The client owns this state through its delayed field, so a strong pointer in the callbacks
  // would form a cycle that keeps both alive.
  std::weak_ptr<QueueClient> weak = client;
  auto messages = std::make_shared<DelayedMessages>(
      [weak](const base::Context& c, pb::QueueMessagesBatchRequest& req) -> base::Result<pb::QueueMessagesBatchResponse> {
        auto qc = weak.lock();
        if (!qc) return base::Unexpected(base::Error::New("queue client is gone"));
        return qc->SendQueueMessagesBatch(c, req);
      },
      [](const DelayedQueueMessage& r) { return QueueClient::AckQueueMessage(r.raw); },
      [](std::string_view channel, double delta) { services::metrics::ReportDelayed(channel, delta); }, log);
  // What an earlier run released but could not acknowledge comes back
  // redelivered; it is looked for in its queue among what was stored before
  // this run started.
  const int64_t startedAt = WallNanos();
  // Set before the subscription exists, because messages can reach Hold as soon as it does.
  messages->SetStoredCheck([weak, startedAt](const base::Context& c, const std::vector<const DelayedQueueMessage*>& recs)
                               -> base::Result<std::vector<bool>> {
    auto qc = weak.lock();
    if (!qc) return base::Unexpected(base::Error::New("queue client is gone"));
    return FindStoredReleases(*qc, c, recs, startedAt, kStoredCheckWait);
  });
  client->delayed = std::make_shared<QueueClient::DelayedState>(QueueClient::DelayedState{messages});

  // The processor's own context: ends with ctx or on the stop signal.
  auto [pctx, cancel] = base::WithCancel(ctx);
  // When the buffer is full the subscription handler waits in Send until the loop catches up or
  // pctx ends.
  auto handOver = base::MakeChan<divo::MsgPtr>(kDelayHandOver);
  auto conn = client->QueueConn();
  if (!conn) {
    cancel();
    log.Errorw("process start delayed queue message failed with error", "error", "queue client is not connected");
    return base::Error::New("queue client is not connected");
  }
  auto sub = conn->QueueSubscribe(
      kQueueDelayChannel, kQueueDelayChannel,
      [handOver, pctx = pctx](const divo::MsgPtr& m) { (void)handOver.Send(m, pctx); },
      {divo::DeliverAllAvailable(), divo::DurableName(std::string(kQueueDelayChannel)), divo::AckWait(kDelayAckWait),
       divo::SetManualAckMode(), divo::MaxInflight(kDelayMaxInflight)});
  if (!sub) {
    cancel();
    log.Errorw("process start delayed queue message failed with error", "error", sub.error().Text());
    return sub.error();
  }
  // Started only once the subscription stands, so the failure returns above leave no release task
  // behind.
  base::Go([messages, pctx = pctx] { messages->RunReleaseLoop(pctx); });

  auto done = client->delayProcessorDone;
  for (;;) {
    divo::MsgPtr m;
    bool stop = false;
    base::Chan<divo::MsgPtr>::RecvCase next(handOver);
    base::Chan<bool>::RecvCase halt(done);
    base::Chan<base::Unit>::RecvCase end(pctx.Done());
    int r = base::Select({&next, &halt, &end});
    // An empty value from handOver counts as a stop, just like the stop signal or the end of pctx.
    if (r == 0 && next.value) m = *next.value;
    else stop = true;
    if (stop) break;
    // Undecodable: skipped and left unacknowledged.
    (void)messages->Hold(m);
  }
  // The stop signal ends the release task as well: records released after
  // the subscription closed could not be acknowledged.
  cancel();
  if (auto err = (*sub)->Close())
    log.Errorw("close queue subscription for delayed message processor failed with error", "error", err.Text());
  return {};
}

}  // namespace torvan::pkg::client
