// Transactional downstream streams: a client pulls a batch of queue messages
// with a Get and then settles them (acknowledge, reject back onto their queue,
// or move them to another queue), one by one or all at once.
//
//   auto h = std::make_shared<QueueStreamTransactionsHandler>();
//   h->SetQueueClient(client).SetQueueClientId(poolKey)
//     .SetRequestsCh(requests).SetResponsesCh(responses)
//     .SetAuthMiddlewareFunc(auth).SetReleaseClientHandler(release)
//     .SetLogger(logger);
//   h->Start(streamCtx);   // the request loop runs in a task of its own
//   ...                     // the caller feeds `requests`, drains `responses`
//   h->Dispose();          // once the stream has ended: held messages go back
//
// Every Get opens one QueueStreamTransaction, which holds the pulled messages
// until the client settles them. They stay unacknowledged in the queue, each
// held by itself (pkg::client::MessageHold) for the transaction's life: an
// ack acknowledges them; a nack or a re-queue sends copies to their queue
// and acknowledges the originals once the copies are stored (a copy that
// fails leaves its original to come back in place). A process killed with a
// transaction open leaves its messages to the queue. Requests other than Get name their
// transaction by RefTransactionId. Only a Get, a request naming no registered
// transaction, and a refused or invalid re-queue are answered: a successful
// settle sends nothing, and callers take the silence as success.
//
// Ownership: the caller owns both queues and keeps them open while the
// handler lives (the handler never closes them); the queue client belongs to
// its pool and is only borrowed; the handler owns its transactions.
//
// Lock order: the handler's mutex guards only its transaction map; a
// transaction's mutex is taken under it (disposal) and the handler's mutex is
// never taken while a transaction's mutex is held. Neither is held across a
// pull, a re-send or a response offer.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "pkg/client/pull_hold.h"
#include "pkg/client/queue.h"
#include "pkg/logging/logger.h"
#include "protobuf/torvan_go.h"

namespace torvan::services::array {

namespace base = torvan::base;
namespace pb = torvan::protobuf;

using DownstreamRequestQueue = pkg::client::SubQueue<pb::QueuesDownstreamRequest>;
using DownstreamRequestQueuePtr = std::shared_ptr<DownstreamRequestQueue>;
using DownstreamResponseQueue = pkg::client::SubQueue<pb::QueuesDownstreamResponse>;
using DownstreamResponseQueuePtr = std::shared_ptr<DownstreamResponseQueue>;

inline const base::Error ErrTransactionNotFound =
    base::Error::New("transaction is completed or transaction id not found");

// What a downstream stream needs of its pooled queue client. Safe for
// concurrent use; a pull holding messages holds up no other pull.
class DownstreamQueueClient {
 public:
  virtual ~DownstreamQueueClient() = default;
  // Takes up to MaxNumberOfMessages messages from the queue, waiting up to
  // WaitTimeSeconds (0: the client's default) or until ctx ends, and holds
  // each unacknowledged in the queue until its hold is settled (holds[i] for
  // Messages[i]). The error value is only for a client that is down; other
  // failures are inside the response (IsError, Error).
  virtual base::Result<pkg::client::HeldEach> ReceiveQueueMessagesHeldEach(
      const base::Context& ctx, const pb::ReceiveQueueMessagesRequest& req) = 0;
  // Publishes the messages to `channel` (or to their dead-letter queue by
  // their policy); says for each, in order, whether it is stored (or settled
  // by its policy). Failures are logged by the client.
  virtual std::vector<bool> ProcessBackToQueue(std::string_view channel, std::vector<pb::QueueMessage> msgs) = 0;
};
using DownstreamQueueClientPtr = std::shared_ptr<DownstreamQueueClient>;

// The access decision for one request of a stream, with the stream's
// context: a Get reads its Channel, a re-queue writes its ReQueueChannel.
// An empty error allows.
using DownstreamAuthFunc = std::function<base::Error(const base::Context&, const pb::QueuesDownstreamRequest&)>;
// Gives the pooled client back under its key.
using ReleaseClientFunc = std::function<void(const std::string&)>;

// How long a response is offered to the stream before it is dropped.
inline constexpr base::Duration kDownstreamResponseWait = std::chrono::seconds(60);
// The sweep period of completed transactions.
inline constexpr base::Duration kDownstreamSweepEvery = std::chrono::seconds(5);

// The queue-name rules of the engine (pkg::client::ValidateQueueName): error
// 120, or the length error of a name past 240 bytes.
base::Error ValidateRequeue(std::string_view queue);
// The first failed check of a Get: queue name (120 or its length), MaxItems
// (139), WaitTimeout (140), ClientID (101 or its length).
base::Error ValidateGet(const pb::QueuesDownstreamRequest& req);

// One Get and the messages it still holds. Settling requests may run from
// several tasks at once; the transaction's mutex serializes them. The
// counters are atomics, read without the mutex by the handler.
class QueueStreamTransaction : public std::enable_shared_from_this<QueueStreamTransaction> {
 public:
  explicit QueueStreamTransaction(pkg::logging::Logger logger);
  QueueStreamTransaction(const QueueStreamTransaction&) = delete;
  QueueStreamTransaction& operator=(const QueueStreamTransaction&) = delete;

  // Set before the transaction's first request.
  QueueStreamTransaction& SetResponseChannel(DownstreamResponseQueuePtr q);
  QueueStreamTransaction& SetQueueClient(DownstreamQueueClientPtr c);
  QueueStreamTransaction& SetQueueClientId(std::string id);
  QueueStreamTransaction& SetAuthFunc(DownstreamAuthFunc fn);
  QueueStreamTransaction& SetResponseWait(base::Duration d);

  const std::string& TransactionId() const { return transactionId_; }

  // Handles one request by its kind; logs the outcome. A Get always answers
  // once (unless the transaction was disposed while it pulled); settling
  // answers only a refused or invalid re-queue. Waits for the pull of a Get
  // and for a response to be taken (at most the response wait, or until ctx
  // ends).
  void Process(const base::Context& ctx, const pb::QueuesDownstreamRequest& req);
  void ProcessGet(const base::Context& ctx, const pb::QueuesDownstreamRequest& req);

  // Settling; each returns the number of messages it settled. The settling
  // in the queue (the acknowledgements, and the re-sends of nack and
  // re-queue) runs in a task of its own after the lock is released, in the
  // order the calls took their messages: the call returns before it is done.
  int ProcessAckAll();
  int ProcessAckRange(const std::vector<int64_t>& seqs);
  int ProcessNackAll();
  int ProcessNackRange(const std::vector<int64_t>& seqs);
  int ProcessReQueueAll(const base::Context& ctx, const pb::QueuesDownstreamRequest& req);
  int ProcessReQueueRange(const base::Context& ctx, const pb::QueuesDownstreamRequest& req);
  // The held sequences, ascending.
  std::vector<int64_t> ProcessActiveOffsets() const;

  // -1 until the Get is answered, then the number of active messages.
  int32_t ActiveMessages() const { return activeMessages_.load(std::memory_order_acquire); }
  // True while pending (-1) or holding messages.
  bool HasActiveMessages() const {
    int32_t n = ActiveMessages();
    return n == -1 || n > 0;
  }
  bool IsAutoAck() const { return isAutoAck_.load(std::memory_order_acquire); }
  bool IsDisposed() const { return isDisposed_.load(std::memory_order_acquire); }
  // Answered and holding nothing: complete, or auto-acknowledged.
  bool Sweepable() const {
    int32_t n = ActiveMessages();
    return n == 0 || (n > 0 && IsAutoAck());
  }

  // Sends every held message back to the queue it came from and ends the
  // transaction. Only the first call does anything.
  void Dispose();

 private:
  // A held message and its hold in the queue.
  struct Held {
    pb::QueueMessage msg;
    pkg::client::MessageHoldPtr hold;
  };
  // Requires: mu_ held. Moves out the held messages in pull order.
  std::vector<Held> takeAllLocked();
  // Requires: mu_ held. Moves out the listed held messages in list order.
  std::vector<Held> takeRangeLocked(const std::vector<int64_t>& seqs);
  // Requires: mu_ held.
  void clearLocked();
  // Requires: mu_ held. Clears when nothing is held, else sets the count.
  void settleCountLocked();
  int reQueue(const base::Context& ctx, const pb::QueuesDownstreamRequest& req, bool all);
  void sendToResponseChannel(const base::Context& ctx, pb::QueuesDownstreamResponse resp);
  void logSettled(std::string_view what, int count) const;

  mutable base::Mutex mu_;
  const std::string transactionId_;
  DownstreamResponseQueuePtr responseChannel_;
  DownstreamQueueClientPtr queueClient_;
  std::string queueClientId_;
  DownstreamAuthFunc auth_;
  base::Duration responseWait_ = kDownstreamResponseWait;
  // Settles taken messages in a task of its own (here when none can
  // start): commits them, or with `resend` sends copies to `channel` first.
  // Settlements run one at a time, in the order they were taken, so
  // messages nacked or re-queued one after another go back in that order.
  void settle(std::vector<Held> held, bool resend, std::string channel);
  // The settlements taken and not yet run, and whether a task runs them.
  struct Settlements {
    base::Mutex mu;
    std::deque<std::function<void()>> due;
    bool running = false;
    // Runs what is due, oldest first, until nothing is left.
    void Drain();
  };
  std::shared_ptr<Settlements> settlements_ = std::make_shared<Settlements>();

  // Guarded by mu_: the held messages by sequence, and their pull order.
  bool haveResponse_ = false;
  std::unordered_map<uint64_t, Held> seqTrackerMap_;
  std::vector<uint64_t> pullOrder_;
  std::string channel_;
  pkg::logging::Logger logger_;
  std::atomic<int32_t> activeMessages_{-1};
  std::atomic<bool> isDisposed_{false};
  std::atomic<bool> isAutoAck_{false};
};
using QueueStreamTransactionPtr = std::shared_ptr<QueueStreamTransaction>;

// One transactional downstream stream: one request loop task, one task per
// non-Get request, a sweep of completed transactions on a ticker, and the
// disposal of every transaction when the stream ends. Safe for concurrent
// use; Start is called once, Dispose once the stream has ended.
class QueueStreamTransactionsHandler : public std::enable_shared_from_this<QueueStreamTransactionsHandler> {
 public:
  QueueStreamTransactionsHandler() = default;
  QueueStreamTransactionsHandler(const QueueStreamTransactionsHandler&) = delete;
  QueueStreamTransactionsHandler& operator=(const QueueStreamTransactionsHandler&) = delete;

  // Set before Start.
  QueueStreamTransactionsHandler& SetAuthMiddlewareFunc(DownstreamAuthFunc fn);
  QueueStreamTransactionsHandler& SetLogger(pkg::logging::Logger logger);
  QueueStreamTransactionsHandler& SetResponsesCh(DownstreamResponseQueuePtr q);
  QueueStreamTransactionsHandler& SetRequestsCh(DownstreamRequestQueuePtr q);
  QueueStreamTransactionsHandler& SetQueueClient(DownstreamQueueClientPtr c);
  QueueStreamTransactionsHandler& SetQueueClientId(std::string id);
  QueueStreamTransactionsHandler& SetReleaseClientHandler(ReleaseClientFunc fn);
  // Shorter periods for tests; the defaults are 5 s and 60 s.
  QueueStreamTransactionsHandler& SetTimings(base::Duration sweepEvery, base::Duration responseWait);

  // Starts the request loop on a child of the stream's context; the loop
  // ends with that context or with Dispose. Requires: called once.
  void Start(const base::Context& ctx);

  // Disposes of every transaction (held messages go back to their queues),
  // gives the pooled client back (once, however often Dispose runs) and
  // ends whatever still runs on the handler's context (a pull, an offer).
  void Dispose();

  size_t TransactionsCount() const;
  QueueStreamTransactionPtr Transaction(const std::string& id) const;
  const std::string& QueueClientId() const { return handlerQueueClientId_; }

 private:
  void loop();
  void processRequest(const base::Context& ctx, pb::QueuesDownstreamRequest req);
  void checkCompletedTransactions();
  void disposeAllTransactions(bool closeForGood);
  QueueStreamTransactionPtr newTransaction() const;

  mutable base::Mutex mu_;
  std::unordered_map<std::string, QueueStreamTransactionPtr> transactions_;  // guarded by mu_
  bool closed_ = false;                                                      // guarded by mu_
  DownstreamAuthFunc authMiddlewareFunc_;
  ReleaseClientFunc releaseClientHandler_;
  DownstreamResponseQueuePtr responsesCh_;
  DownstreamRequestQueuePtr requestsCh_;
  DownstreamQueueClientPtr handlerQueueClient_;
  std::string handlerQueueClientId_;
  pkg::logging::Logger logger_;
  base::Context handlerCtx_;
  base::CancelFunc handlerCancel_;
  base::Duration sweepEvery_ = kDownstreamSweepEvery;
  base::Duration responseWait_ = kDownstreamResponseWait;
  std::atomic<bool> released_{false};
};
using QueueStreamTransactionsHandlerPtr = std::shared_ptr<QueueStreamTransactionsHandler>;

}  // namespace torvan::services::array
