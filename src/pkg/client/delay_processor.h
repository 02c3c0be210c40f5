// The delayed-message processor: a queue message sent with a delay waits in
// the streaming channel "_QUEUE_DELAY_" until its release time, hidden from
// every reader of its queue; the processor holds it in memory, and every
// 500 ms sends what has become due to its queue in one batch, acknowledging
// each message on "_QUEUE_DELAY_" only once it is stored in its queue.
//
//   SetDelayMessagesProcessor(client, ctx);   // once the client connected
//   ...
//   ShutdownDelayedMessagesProcessor(client); // signal, then a 100 ms pause
//
// Held records are keyed by their "_QUEUE_DELAY_" sequence, so a redelivery
// of the same stored message replaces its record, while two messages that
// share a MessageID are both held. Up to kDelayMaxInflight messages may be
// held unacknowledged: a front of long delays cannot starve shorter ones.
// A message that is never acknowledged (its queue send failed, or the
// process ended) comes back after the 24 h acknowledgement wait, or on the
// next start, and is then held or released anew. A process killed between a
// release and its acknowledgement has stored the message in its queue
// already: a redelivered message is released only once a look at its queue
// (the stored check) found no copy of it there, else it is acknowledged.
//
// DelayedMessages is the processor's state and its release logic, with the
// batch send and the acknowledgement as functions so that it can be driven
// without brokers. Safe for concurrent use: one task stores, the release
// pass removes, batch sends of overlapping passes run in their own tasks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "broker/client/divo/sub.h"
#include "pkg/client/queue_client.h"
#include "pkg/logging/logger.h"
#include "protobuf/torvan_go.h"

namespace torvan::pkg::client {

inline constexpr int kDelayMaxInflight = 65536;
inline constexpr base::Duration kDelayAckWait = std::chrono::hours(24);
inline constexpr base::Duration kDelayReleaseEvery = std::chrono::milliseconds(500);
inline constexpr size_t kDelayHandOver = 100;
// The longest look for redelivered messages in their queue (see SendBatch).
inline constexpr base::Duration kStoredCheckWait = std::chrono::seconds(10);

// One held message.
struct DelayedQueueMessage {
  divo::MsgPtr raw;     // the stored message, kept for its acknowledgement
  pb::QueueMessage msg; // prepared for re-sending: fresh attributes, no delay
  int64_t delayedTo = 0;  // release time, Unix nanoseconds
  uint64_t sequence = 0;  // its "_QUEUE_DELAY_" sequence
  std::string id;         // its MessageID
  bool redelivered = false;  // delivered before: an earlier run may have released it
};

class DelayedMessages : public std::enable_shared_from_this<DelayedMessages> {
 public:
  using SendBatchFn =
      std::function<base::Result<pb::QueueMessagesBatchResponse>(const base::Context&, pb::QueueMessagesBatchRequest&)>;
  using AckFn = std::function<base::Error(const DelayedQueueMessage&)>;
  // (channel, +1 when held, -1 when released)
  using ReportFn = std::function<void(std::string_view channel, double delta)>;

  // Which of the records (redelivered, all of one queue) are stored in
  // their queue already; one flag per record.
  using StoredFn = std::function<base::Result<std::vector<bool>>(
      const base::Context&, const std::vector<const DelayedQueueMessage*>&)>;

  DelayedMessages(SendBatchFn send, AckFn ack, ReportFn report, logging::Logger log);
  // Sets the stored check for redelivered records (none: they are sent).
  // Requires: called before the first Hold.
  void SetStoredCheck(StoredFn stored) { stored_ = std::move(stored); }

  // Decodes a stored message and holds it until its DelayedTo. False (and
  // nothing held, the message left unacknowledged) when it does not decode.
  bool Hold(const divo::MsgPtr& raw);
  // Holds a decoded message (the body of Hold); raw's Redelivered marks it
  // for the stored check.
  void HoldDecoded(divo::MsgPtr raw, pb::QueueMessage msg, uint64_t sequence);

  // Removes and returns the records due before `nowNanos`, ordered by
  // release time, then sequence; reports -1 for each.
  std::vector<DelayedQueueMessage> TakeDue(int64_t nowNanos);
  // Sends the records as one batch (in their order) and acknowledges each
  // whose result carries no error; a redelivered record that the stored
  // check finds in its queue is acknowledged without a send (a failed check
  // sends it: a duplicate rather than a loss).
  void SendBatch(const base::Context& ctx, std::vector<DelayedQueueMessage> due);
  // The release task: a pass every `every` until ctx ends; each pass with
  // due records sends them in a task of its own. Requires: held by a
  // shared_ptr (the batch tasks keep it alive).
  void RunReleaseLoop(const base::Context& ctx, base::Duration every = kDelayReleaseEvery);

  size_t Held() const;

 private:
  const SendBatchFn send_;
  const AckFn ack_;
  const ReportFn report_;
  StoredFn stored_;
  logging::Logger log_;
  // Acknowledges the records already stored in their queue and returns the
  // others.
  std::vector<DelayedQueueMessage> dropStored(const base::Context& ctx, std::vector<DelayedQueueMessage> due);
  mutable base::Mutex mu_;
  // By sequence, and the release order (release time, sequence).
  std::map<uint64_t, DelayedQueueMessage> bySeq_;
  std::set<std::pair<int64_t, uint64_t>> byTime_;
};

// The processor state a QueueClient carries.
struct QueueClient::DelayedState {
  std::shared_ptr<DelayedMessages> messages;
};

// Starts the processor on `client` in a task of its own and returns at once:
// a durable queue group "_QUEUE_DELAY_" from the first message, 24 h ack
// wait, manual acks, kDelayMaxInflight in flight. A failed subscription is
// logged and the processor does not run (the messages stay stored).
void SetDelayMessagesProcessor(const QueueClientPtr& client, const base::Context& ctx);
// Stops the processor's loop and subscription, then waits 100 ms.
void ShutdownDelayedMessagesProcessor(const QueueClientPtr& client);
// The processor's body; returns only when the subscription cannot be made
// or the processor stops.
base::Error StartDelayedQueueProcessor(const QueueClientPtr& client, const base::Context& ctx);

// The stored check on a streaming connection: which of `recs` (all of queue
// recs[0]->msg.Channel) have a copy in the queue's channel, a message with
// the same MessageID and body stored from its release time on and before
// `before` (Unix nanoseconds; this run's start). Reads the channel from the
// earliest release time to its last message, with plain subscriptions, up
// to `wait`; a queue without a channel holds none of them, and a record due
// only after `before` is not looked for.
base::Result<std::vector<bool>> FindStoredReleases(const QueueClient& client, const base::Context& ctx,
                                                   const std::vector<const DelayedQueueMessage*>& recs, int64_t before,
                                                   base::Duration wait);

}  // namespace torvan::pkg::client
