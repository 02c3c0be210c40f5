/*
 * Serves one client's downstream queue stream. A handler loop reads requests: a Get opens a
 * transaction that pulls messages, each with its own hold, and later requests name that
 * transaction to acknowledge, return or move what it holds. Settling takes messages out of the
 * transaction's map under its mutex, then commits or gives back the holds on a separate queue that
 * runs one job at a time. A periodic sweep and the end of the stream dispose transactions, which
 * sends unsettled messages back. The last part connects the handler to the service's client pool
 * and authorization.
 */
#include "services/array/downstream.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/go.h"
#include "base/timer.h"
#include "pkg/entities/errors.h"
#include "pkg/uuid/uuid.h"
#include "services/array/array.h"

namespace torvan::services::array {

namespace entities = torvan::pkg::entities;
using Kind = pb::QueuesDownstreamRequestType;

namespace {

std::string OffsetsText(const std::vector<int64_t>& v) {
  return fmt::format("[{}]", fmt::join(v, ", "));
}

// Offers one response to the stream for at most `wait`; a response the
// stream does not take in time, or before ctx ends, is dropped with a warning.
void OfferResponse(const DownstreamResponseQueuePtr& q, const base::Context& ctx, pb::QueuesDownstreamResponse resp,
                   base::Duration wait, const pkg::logging::Logger& logger, const std::string& id) {
  // Without a response queue the answer is dropped silently, so transactions also work with no
  // listener.
  if (!q) return;
  if (ctx.IsDone()) {  // a ready queue must not win over an ended stream
    logger.Warnf("transaction %s response channel context is done", id);
    return;
  }
  switch (q->Offer(std::move(resp), ctx, base::DeadlineIn(wait))) {
    case pkg::client::OfferStatus::kOk:
      return;
    case pkg::client::OfferStatus::kTimeout:
      logger.Warnf("transaction %s response channel timeout", id);
      return;
    case pkg::client::OfferStatus::kCanceled:
      logger.Warnf("transaction %s response channel context is done", id);
      return;
    case pkg::client::OfferStatus::kClosed:
      logger.Debugf("transaction %s response channel closed", id);
      return;
  }
}

}  // namespace

// Checks only the form of the target name; the right to write there is asked separately in
// reQueue.
base::Error ValidateRequeue(std::string_view queue) { return pkg::client::ValidateQueueName(queue); }

// Returns the first failure, so a request with several bad fields reports just one. Zero and
// negative values for MaxItems and WaitTimeout are both refused.
base::Error ValidateGet(const pb::QueuesDownstreamRequest& req) {
  if (base::Error err = pkg::client::ValidateQueueName(req.Channel)) return err;
  if (req.MaxItems <= 0) return entities::ErrInvalidMaxItems;
  if (req.WaitTimeout <= 0) return entities::ErrInvalidWaitTime;
  if (req.ClientID.empty()) return entities::ErrInvalidClientID;
  return pkg::client::CheckNameBounds(req);
}

// Transaction.

QueueStreamTransaction::QueueStreamTransaction(pkg::logging::Logger logger)
    : transactionId_(pkg::uuid::New()), logger_(std::move(logger)) {}

// The setters take no lock, while request tasks read these fields without mu_. Set them before the
// transaction is shared with other tasks.
QueueStreamTransaction& QueueStreamTransaction::SetResponseChannel(DownstreamResponseQueuePtr q) {
  responseChannel_ = std::move(q);
  return *this;
}
QueueStreamTransaction& QueueStreamTransaction::SetQueueClient(DownstreamQueueClientPtr c) {
  queueClient_ = std::move(c);
  return *this;
}
QueueStreamTransaction& QueueStreamTransaction::SetQueueClientId(std::string id) {
  queueClientId_ = std::move(id);
  return *this;
}
QueueStreamTransaction& QueueStreamTransaction::SetAuthFunc(DownstreamAuthFunc fn) {
  auth_ = std::move(fn);
  return *this;
}
QueueStreamTransaction& QueueStreamTransaction::SetResponseWait(base::Duration d) {
  responseWait_ = d;
  return *this;
}

// Routes one request by its type. Acks, nacks and successful re-queues send no response to the
// client; a Get answers through ProcessGet, and a re-queue answers only when it is refused.
void QueueStreamTransaction::Process(const base::Context& ctx, const pb::QueuesDownstreamRequest& req) {
  // Copied under mu_ because a Get on another task may be writing channel_.
  auto channel = [this] {
    std::lock_guard l(mu_);
    return channel_;
  };
  switch (req.RequestTypeData) {
    case Kind::Get:
      ProcessGet(ctx, req);
      return;
    case Kind::AckAll:
      // The settling happens while this argument is evaluated, so it runs at every log level;
      // logSettled merely decides whether to write the line.
      logSettled("ack all messages", ProcessAckAll());
      return;
    case Kind::AckRange:
      logSettled("ack range messages", ProcessAckRange(req.SequenceRange));
      return;
    case Kind::NAckAll:
      logSettled("nack all messages", ProcessNackAll());
      return;
    case Kind::NAckRange:
      logSettled("nack range messages", ProcessNackRange(req.SequenceRange));
      return;
    case Kind::ReQueueAll:
      logSettled("requeue all messages", ProcessReQueueAll(ctx, req));
      return;
    case Kind::ReQueueRange:
      logSettled("requeue range messages", ProcessReQueueRange(ctx, req));
      return;
    case Kind::ActiveOffsets:
      logger_.Debugw("active offsets", "channel", channel(), "transaction_id", transactionId_, "offsets",
                     OffsetsText(ProcessActiveOffsets()));
      return;
    default:
      logger_.Warnw("invalid request type", "channel", channel(), "transaction_id", transactionId_, "request_type",
                    pb::String(req.RequestTypeData));
      return;
  }
}

void QueueStreamTransaction::logSettled(std::string_view what, int count) const {
  // Leaves before taking mu_ when the line would not be written.
  if (!logger_.Enabled(pkg::logging::Level::kDebug)) return;
  std::string channel;
  {
    std::lock_guard l(mu_);
    channel = channel_;
  }
  logger_.Debugw(what, "channel", channel, "transaction_id", transactionId_, "count", count);
}

// Authorizes, validates and pulls, then either commits the messages at once (AutoAck) or files
// them in seqTrackerMap_ for later requests. Until one of these happens, the local list `held`
// owns them, and whatever is still in it near the end goes back to the queue.
void QueueStreamTransaction::ProcessGet(const base::Context& ctx, const pb::QueuesDownstreamRequest& req) {
  pb::QueuesDownstreamResponse resp;
  resp.TransactionId = transactionId_;
  resp.RefRequestId = req.RequestID;
  resp.RequestTypeData = Kind::Get;
  // Moves resp away, so it may run once per Get and the caller must return right after it.
  auto fail = [&](std::string text) {
    resp.IsError = true;
    resp.Error = std::move(text);
    activeMessages_.store(0, std::memory_order_release);
    sendToResponseChannel(ctx, std::move(resp));
  };

  // Authorization comes before validation, so a client without rights gets the refusal and not a
  // hint about its fields. A missing auth_ counts as permission.
  base::Error refused = auth_ ? auth_(ctx, req) : base::Error{};
  if (!refused) refused = ValidateGet(req);
  if (refused) return fail(refused.Text());
  if (!queueClient_) return fail(entities::ErrConnectionNotAvailable.Text());

  pb::ReceiveQueueMessagesRequest pull;
  pull.RequestID = req.RequestID;
  pull.ClientID = req.ClientID;
  pull.Channel = req.Channel;
  pull.MaxNumberOfMessages = req.MaxItems;
  // The request counts in milliseconds and the pull in whole seconds, with the rest cut off: 2500
  // becomes 2.
  pull.WaitTimeSeconds = req.WaitTimeout / 1000;
  pull.IsPeak = false;
  auto pulled = queueClient_->ReceiveQueueMessagesHeldEach(ctx, pull);
  if (!pulled) return fail(pulled.error().Text());
  pb::ReceiveQueueMessagesResponse& got = pulled->response;
  std::vector<Held> held;
  held.reserve(got.Messages.size());
  // Message i belongs to hold i. The loop ends at the shorter list, so no entry is built without
  // its hold.
  for (size_t i = 0; i < got.Messages.size() && i < pulled->holds.size(); i++)
    held.push_back(Held{std::move(got.Messages[i]), std::move(pulled->holds[i])});
  auto giveBackAll = [&] {
    for (auto& h : held) h.hold->GiveBack();
  };
  if (got.IsError) {
    // The pull may have taken messages before it failed: they go back to
    // the queue in place before the client hears of the error.
    giveBackAll();
    return fail(got.Error);
  }
  // An empty pull is a normal answer: the client gets a response with no messages and no error
  // flag.
  if (held.empty()) {
    activeMessages_.store(0, std::memory_order_release);
    sendToResponseChannel(ctx, std::move(resp));
    return;
  }

  // Taken now because `held` is emptied before the count is logged.
  const int count = static_cast<int>(held.size());
  if (req.AutoAck) {
    bool live;
    {
      std::lock_guard l(mu_);
      // Decided under mu_, together with the state that depends on it. If the stream has ended,
      // nothing is committed and the messages stay in `held` for giveBackAll.
      live = !isDisposed_.load(std::memory_order_acquire) && !ctx.IsDone();
      if (live) {
        // From here on processRequest ignores requests that refer to this transaction.
        isAutoAck_.store(true, std::memory_order_release);
        channel_ = req.Channel;
        activeMessages_.store(count, std::memory_order_release);
      }
    }
    if (live) {
      // The messages belong to the client once it has them: acknowledged
      // before the answer goes out, as a plain pull does.
      for (auto& h : held) {
        h.hold->Commit();
        resp.Messages.push_back(std::move(h.msg));
      }
      // An empty `held` tells the check below that the messages have been dealt with.
      held.clear();
    }
  } else {
    std::lock_guard l(mu_);
    // Dispose sets isDisposed_ before it takes mu_. So either this check sees the flag, or the
    // messages stored here are already in the map when Dispose gets the lock; testing the flag
    // outside the lock would leave a gap where messages are filed after the cleanup.
    if (!isDisposed_.load(std::memory_order_acquire) && !ctx.IsDone()) {
      channel_ = req.Channel;
      haveResponse_ = true;
      // pullOrder_ remembers the order of the pull, which takeAllLocked follows when everything is
      // settled together.
      pullOrder_.reserve(held.size());
      for (auto& h : held) {
        // A copy goes to the client; the original stays with its hold, since a nack or re-queue
        // has to store it again.
        resp.Messages.push_back(h.msg);
        // The sequence is the key by which range requests name a message.
        uint64_t seq = h.msg.Attributes ? h.msg.Attributes->Sequence : 0;
        if (seqTrackerMap_.try_emplace(seq, std::move(h)).second) pullOrder_.push_back(seq);
      }
      activeMessages_.store(static_cast<int32_t>(seqTrackerMap_.size()), std::memory_order_release);
      held.clear();
    }
  }
  if (!held.empty()) {
    // The stream ended while we pulled: nobody will settle these.
    activeMessages_.store(0, std::memory_order_release);
    giveBackAll();
    // No response is offered, as the stream it would go to has ended.
    return;
  }
  logger_.Debugw("get queue messages ", "channel", req.Channel, "transaction_id", transactionId_, "count", count);
  sendToResponseChannel(ctx, std::move(resp));
}
// Caller holds mu_. Entries still in the map are dropped without being settled, so take them out
// first. channel_ is kept for later log lines.
void QueueStreamTransaction::clearLocked() {
  haveResponse_ = false;
  seqTrackerMap_ = {};
  pullOrder_ = {};
  activeMessages_.store(0, std::memory_order_release);
}

// Caller holds mu_. With three messages held, acking two leaves a count of 1; acking the third
// empties the map and resets the whole state, after which nacks and re-queues return 0.
void QueueStreamTransaction::settleCountLocked() {
  if (seqTrackerMap_.empty()) clearLocked();
  else activeMessages_.store(static_cast<int32_t>(seqTrackerMap_.size()), std::memory_order_release);
}

// Caller holds mu_. Range requests remove from the map but not from pullOrder_, so stale entries
// are skipped here: after a pull of 5, 6, 7 and an ack of 6, this yields 5 and 7.
std::vector<QueueStreamTransaction::Held> QueueStreamTransaction::takeAllLocked() {
  std::vector<Held> out;
  out.reserve(seqTrackerMap_.size());
  for (uint64_t seq : pullOrder_) {
    auto it = seqTrackerMap_.find(seq);
    if (it == seqTrackerMap_.end()) continue;
    out.push_back(std::move(it->second));
    seqTrackerMap_.erase(it);
  }
  return out;
}

// Caller holds mu_. The result follows the order of the request, not of the pull. With 5, 6, 7
// held, a list of 7, 9, 7 yields just 7.
std::vector<QueueStreamTransaction::Held> QueueStreamTransaction::takeRangeLocked(const std::vector<int64_t>& seqs) {
  std::vector<Held> out;
  for (int64_t s : seqs) {
    // The cast below would turn -1 into the largest uint64_t, a key that was never asked for.
    if (s < 0) continue;
    auto it = seqTrackerMap_.find(static_cast<uint64_t>(s));
    if (it == seqTrackerMap_.end()) continue;  // not held, or listed twice
    out.push_back(std::move(it->second));
    seqTrackerMap_.erase(it);
  }
  return out;
}

// Taking the messages out under mu_ gives them a single owner, so a nack running at the same time
// cannot settle them too. The result counts messages taken; their commits may still be waiting in
// the settlement queue.
int QueueStreamTransaction::ProcessAckAll() {
  std::vector<Held> acked;
  {
    std::lock_guard l(mu_);
    acked = takeAllLocked();
    clearLocked();
  }
  int n = static_cast<int>(acked.size());
  settle(std::move(acked), false, {});
  return n;
}

int QueueStreamTransaction::ProcessAckRange(const std::vector<int64_t>& seqs) {
  std::vector<Held> acked;
  {
    std::lock_guard l(mu_);
    acked = takeRangeLocked(seqs);
    // Must follow the take, since it derives the count from what is left in the map.
    settleCountLocked();
  }
  int n = static_cast<int>(acked.size());
  settle(std::move(acked), false, {});
  return n;
}

// Returns all held messages to the queue they came from: settle stores copies in channel_ and then
// commits the originals. Dispose uses this as well.
int QueueStreamTransaction::ProcessNackAll() {
  std::vector<Held> back;
  std::string channel;
  {
    std::lock_guard l(mu_);
    if (!haveResponse_ || seqTrackerMap_.empty()) return 0;
    back = takeAllLocked();
    // Copied while mu_ is held, because settle runs after the lock is released.
    channel = channel_;
    clearLocked();
  }
  int n = static_cast<int>(back.size());
  settle(std::move(back), true, std::move(channel));
  return n;
}

// Like ProcessNackAll, but only for the listed sequences; unknown ones are ignored and the others
// stay held.
int QueueStreamTransaction::ProcessNackRange(const std::vector<int64_t>& seqs) {
  std::vector<Held> back;
  std::string channel;
  {
    std::lock_guard l(mu_);
    if (!haveResponse_ || seqTrackerMap_.empty()) return 0;
    back = takeRangeLocked(seqs);
    channel = channel_;
    settleCountLocked();
  }
  int n = static_cast<int>(back.size());
  settle(std::move(back), true, std::move(channel));
  return n;
}

int QueueStreamTransaction::ProcessReQueueAll(const base::Context& ctx, const pb::QueuesDownstreamRequest& req) {
  return reQueue(ctx, req, true);
}

int QueueStreamTransaction::ProcessReQueueRange(const base::Context& ctx, const pb::QueuesDownstreamRequest& req) {
  return reQueue(ctx, req, false);
}

// Shared path of both re-queue requests; `all` decides whether SequenceRange is used. It differs
// from a nack only in the target channel and in the checks made before any message is taken.
int QueueStreamTransaction::reQueue(const base::Context& ctx, const pb::QueuesDownstreamRequest& req, bool all) {
  // A re-queue writes into another queue, so it needs the right to write
  // there; a refusal, like an invalid name, keeps the messages held so the
  // client can still settle them otherwise.
  base::Error refused = ValidateRequeue(req.ReQueueChannel);
  // Asked only for a valid name, so auth_ never sees a malformed target.
  if (!refused && auth_) refused = auth_(ctx, req);
  if (refused) {
    pb::QueuesDownstreamResponse resp;
    resp.TransactionId = transactionId_;
    resp.RequestTypeData = req.RequestTypeData;
    resp.IsError = true;
    resp.Error = refused.Text();
    sendToResponseChannel(ctx, std::move(resp));
    return 0;
  }
  std::vector<Held> out;
  {
    std::lock_guard l(mu_);
    if (!haveResponse_ || seqTrackerMap_.empty()) return 0;
    if (all) {
      out = takeAllLocked();
      clearLocked();
    } else {
      out = takeRangeLocked(req.SequenceRange);
      settleCountLocked();
    }
  }
  int n = static_cast<int>(out.size());
  settle(std::move(out), true, req.ReQueueChannel);
  return n;
}

// A snapshot: another task may settle some of these before the caller uses the list. Sorting is
// done after the lock is released.
std::vector<int64_t> QueueStreamTransaction::ProcessActiveOffsets() const {
  std::vector<int64_t> out;
  {
    std::lock_guard l(mu_);
    out.reserve(seqTrackerMap_.size());
    for (auto& [seq, _] : seqTrackerMap_) out.push_back(static_cast<int64_t>(seq));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Takes ownership of the messages and queues one job that settles them; call it without mu_. With
// resend false the holds are simply committed and channel is unused. It may return before the job
// has run.
void QueueStreamTransaction::settle(std::vector<Held> held, bool resend, std::string channel) {
  if (held.empty()) return;
  // The job captures the client and not `this`, so it does not depend on the transaction still
  // existing.
  auto client = queueClient_;
  auto task = [client, held = std::move(held), resend, channel = std::move(channel)]() mutable {
    std::vector<bool> stored;
    // Without a client `stored` stays empty, and every original is given back.
    if (resend && client) {
      std::vector<pb::QueueMessage> copies;
      copies.reserve(held.size());
      for (auto& h : held) copies.push_back(std::move(h.msg));
      stored = client->ProcessBackToQueue(channel, std::move(copies));
    }
    // An original goes only once its copy is stored; one whose copy failed
    // comes back in place, so neither a failure nor a crash loses it.
    for (size_t i = 0; i < held.size(); i++) {
      // With stored = {true, false}, the first original is committed and the second given back. An
      // index beyond `stored` counts as not stored.
      if (!resend || (i < stored.size() && stored[i])) held[i].hold->Commit();
      else held[i].hold->GiveBack();
    }
  };
  // std::function needs a copyable callable; going through a shared pointer avoids copying the
  // held messages.
  auto shared = std::make_shared<decltype(task)>(std::move(task));
  auto q = settlements_;
  {
    std::lock_guard l(q->mu);
    q->due.push_back([shared] { (*shared)(); });
    // The active drainer will pick the new job up. Allowing just one keeps a transaction's
    // settlements in the order they were queued.
    if (q->running) return;
    q->running = true;
  }
  // If no task can be started the caller drains the queue itself, so the job still runs, at the
  // price of a wait.
  if (!base::Go([q] { q->Drain(); })) q->Drain();
}

// Runs jobs until none is left. Finding the queue empty and clearing `running` happen under one
// lock, so settle cannot add a job that nobody picks up. The lock is released while a job runs,
// which lets settle append meanwhile.
void QueueStreamTransaction::Settlements::Drain() {
  for (;;) {
    std::function<void()> next;
    {
      std::lock_guard l(mu);
      if (due.empty()) {
        running = false;
        return;
      }
      next = std::move(due.front());
      due.pop_front();
    }
    next();
  }
}

void QueueStreamTransaction::sendToResponseChannel(const base::Context& ctx, pb::QueuesDownstreamResponse resp) {
  OfferResponse(responseChannel_, ctx, std::move(resp), responseWait_, logger_, transactionId_);
}

void QueueStreamTransaction::Dispose() {
  // Only the first caller goes on. The flag must be set before ProcessNackAll takes mu_, as
  // ProcessGet relies on that order.
  if (isDisposed_.exchange(true, std::memory_order_acq_rel)) return;
  ProcessNackAll();
  std::string channel;
  {
    std::lock_guard l(mu_);
    seqTrackerMap_ = {};
    pullOrder_ = {};
    haveResponse_ = false;
    channel = channel_;
  }
  logger_.Debugw("disposing transaction", "transaction_id", transactionId_, "channel", channel);
}

// Handler.

QueueStreamTransactionsHandler& QueueStreamTransactionsHandler::SetAuthMiddlewareFunc(DownstreamAuthFunc fn) {
  authMiddlewareFunc_ = std::move(fn);
  return *this;
}
// These setters take no lock and the loop reads the fields, so call them before Start.
QueueStreamTransactionsHandler& QueueStreamTransactionsHandler::SetLogger(pkg::logging::Logger logger) {
  logger_ = std::move(logger);
  return *this;
}
QueueStreamTransactionsHandler& QueueStreamTransactionsHandler::SetResponsesCh(DownstreamResponseQueuePtr q) {
  responsesCh_ = std::move(q);
  return *this;
}
QueueStreamTransactionsHandler& QueueStreamTransactionsHandler::SetRequestsCh(DownstreamRequestQueuePtr q) {
  requestsCh_ = std::move(q);
  return *this;
}
QueueStreamTransactionsHandler& QueueStreamTransactionsHandler::SetQueueClient(DownstreamQueueClientPtr c) {
  handlerQueueClient_ = std::move(c);
  return *this;
}
QueueStreamTransactionsHandler& QueueStreamTransactionsHandler::SetQueueClientId(std::string id) {
  handlerQueueClientId_ = std::move(id);
  return *this;
}
QueueStreamTransactionsHandler& QueueStreamTransactionsHandler::SetReleaseClientHandler(ReleaseClientFunc fn) {
  releaseClientHandler_ = std::move(fn);
  return *this;
}
// sweepEvery is read once, when the loop creates its ticker; responseWait is handed to each new
// transaction.
QueueStreamTransactionsHandler& QueueStreamTransactionsHandler::SetTimings(base::Duration sweepEvery,
                                                                           base::Duration responseWait) {
  sweepEvery_ = sweepEvery;
  responseWait_ = responseWait;
  return *this;
}

// The handler must be owned by a shared pointer. The loop's task holds one, keeping the handler
// alive until the loop ends, which happens when ctx ends or handlerCancel_ is called.
void QueueStreamTransactionsHandler::Start(const base::Context& ctx) {
  std::tie(handlerCtx_, handlerCancel_) = base::WithCancel(ctx);
  logger_.Infof("starting queue stream transactions handler");
  auto self = shared_from_this();
  if (!base::Go([self] { self->loop(); })) {
    // No loop: nothing can be pulled, and the caller's Dispose still
    // releases the client.
    logger_.Errorf("queue stream transactions handler could not start its loop");
    handlerCancel_();
  }
}

void QueueStreamTransactionsHandler::loop() {
  // The sweep runs on a ticker: a stream whose requests never pause for a
  // whole period must still have its completed transactions removed.
  base::Ticker ticker(sweepEvery_);
  base::Chan<pb::QueuesDownstreamRequest> requests =
      requestsCh_ ? requestsCh_->Chan() : base::Chan<pb::QueuesDownstreamRequest>{};
  for (;;) {
    base::Chan<base::TimePoint>::RecvCase tick(ticker.C());
    base::Chan<pb::QueuesDownstreamRequest>::RecvCase next(requests);
    // The result is the position in the list: 0 for the tick, 1 for a request.
    int i = base::Select({&tick, &next}, {.ctx = &handlerCtx_});
    if (i == base::kSelectCanceled) break;
    if (i == 0) {
      checkCompletedTransactions();
    } else if (!next.ok) {
      // The client stopped sending; held messages wait for the stream's end.
      requests = {};
    } else {
      processRequest(handlerCtx_, std::move(*next.value));
    }
  }
  ticker.Stop();
  auto self = shared_from_this();
  // Passes false because the loop's end does not close the handler or release its client; that is
  // left to Dispose. Runs inline if no task can be started.
  if (!base::Go([self] { self->disposeAllTransactions(false); })) disposeAllTransactions(false);
  logger_.Infof("queue stream transactions handler stopped");
  handlerCancel_();
}

// All transactions of a stream share one queue client and one response queue.
QueueStreamTransactionPtr QueueStreamTransactionsHandler::newTransaction() const {
  auto t = std::make_shared<QueueStreamTransaction>(logger_);
  t->SetQueueClient(handlerQueueClient_)
      .SetQueueClientId(handlerQueueClientId_)
      .SetResponseChannel(responsesCh_)
      .SetAuthFunc(authMiddlewareFunc_)
      .SetResponseWait(responseWait_);
  return t;
}

// A Get opens a new transaction and runs here; anything else is looked up by RefTransactionId and
// handed to its own task, so a slow authorization or settlement does not hold up the loop.
void QueueStreamTransactionsHandler::processRequest(const base::Context& ctx, pb::QueuesDownstreamRequest req) {
  if (req.RequestTypeData == Kind::Get) {
    // A Get runs in the loop task, so later requests wait for its answer.
    auto t = newTransaction();
    {
      std::lock_guard l(mu_);
      // After Dispose the Get is dropped without an answer.
      if (closed_) return;
      // Registered before the pull starts, so a Dispose during a long pull finds the transaction
      // and marks it; ProcessGet then gives the messages back.
      transactions_.emplace(t->TransactionId(), t);
    }
    t->ProcessGet(ctx, req);
    return;
  }
  QueueStreamTransactionPtr t;
  {
    std::lock_guard l(mu_);
    auto it = transactions_.find(req.RefTransactionId);
    // The copied pointer keeps the transaction alive even if a sweep removes it right after the
    // lock is released.
    if (it != transactions_.end()) t = it->second;
  }
  if (!t) {
    pb::QueuesDownstreamResponse resp;
    resp.TransactionId = req.RefTransactionId;
    resp.RefRequestId = req.RequestID;
    resp.RequestTypeData = req.RequestTypeData;
    resp.IsError = true;
    resp.Error = ErrTransactionNotFound.Text();
    OfferResponse(responsesCh_, ctx, std::move(resp), responseWait_, logger_, req.RefTransactionId);
    return;
  }
  if (t->IsAutoAck()) return;  // its messages already belong to the client
  // Shared so that the request is still there for the inline call if the task cannot be started.
  auto shared = std::make_shared<pb::QueuesDownstreamRequest>(std::move(req));
  // Two requests for one transaction may run at the same time; whichever takes a message from the
  // map first settles it.
  if (!base::Go([t, ctx, shared] { t->Process(ctx, *shared); })) t->Process(ctx, *shared);
}

// Unlinks finished transactions under the lock and disposes them after it, so lookups do not wait
// for the disposal. A later request naming one of them gets ErrTransactionNotFound.
void QueueStreamTransactionsHandler::checkCompletedTransactions() {
  std::vector<QueueStreamTransactionPtr> done;
  {
    std::lock_guard l(mu_);
    for (auto it = transactions_.begin(); it != transactions_.end();) {
      if (it->second->Sweepable()) {
        done.push_back(std::move(it->second));
        it = transactions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : done)
    if (!base::Go([t] { t->Dispose(); })) t->Dispose();
}

// Setting closed_ and emptying the map under one lock keeps a Get from registering in between.
// Each transaction's own mutex is taken while this one is held, so transaction code must not call
// back into the handler.
void QueueStreamTransactionsHandler::disposeAllTransactions(bool closeForGood) {
  std::lock_guard l(mu_);
  if (closeForGood) closed_ = true;
  for (auto& [_, t] : transactions_) t->Dispose();
  transactions_.clear();
}

// May be called repeatedly: released_ lets the release handler run just once. The loop may still
// be running here, which is why closed_ is set first.
void QueueStreamTransactionsHandler::Dispose() {
  disposeAllTransactions(true);
  if (!released_.exchange(true, std::memory_order_acq_rel) && releaseClientHandler_)
    releaseClientHandler_(handlerQueueClientId_);
  // Empty when Start was never called.
  if (handlerCancel_) handlerCancel_();
}

// Includes finished transactions that the next sweep has yet to remove.
size_t QueueStreamTransactionsHandler::TransactionsCount() const {
  std::lock_guard l(mu_);
  return transactions_.size();
}

// Returns null for an unknown id or one already swept.
QueueStreamTransactionPtr QueueStreamTransactionsHandler::Transaction(const std::string& id) const {
  std::lock_guard l(mu_);
  auto it = transactions_.find(id);
  return it == transactions_.end() ? nullptr : it->second;
}

// The pattern service's side.

namespace {

// A pooled queue client seen as a downstream stream's client.
class PooledDownstreamClient final : public DownstreamQueueClient {
 public:
  explicit PooledDownstreamClient(pkg::client::QueueClientPtr c) : c_(std::move(c)) {}
  base::Result<pkg::client::HeldEach> ReceiveQueueMessagesHeldEach(const base::Context& ctx,
                                                                   const pb::ReceiveQueueMessagesRequest& req) override {
    return c_->ReceiveQueueMessagesHeldEach(ctx, req);
  }
  std::vector<bool> ProcessBackToQueue(std::string_view channel, std::vector<pb::QueueMessage> msgs) override {
    return c_->ProcessBackToQueue(channel, std::move(msgs));
  }

 private:
  pkg::client::QueueClientPtr c_;
};

}  // namespace

// Installed as auth_, so it runs before a pull and before a re-queue; acks and nacks do not come
// through here. A re-queue is judged by its target channel, everything else by the ordinary rules
// for the request.
base::Error Array::queuesDownstreamRequestsMiddleware(const base::Context& ctx,
                                                      const pb::QueuesDownstreamRequest& req) const {
  if (base::Error err = pkg::client::CheckNameBounds(req)) return err;
  if (req.RequestTypeData == Kind::ReQueueAll || req.RequestTypeData == Kind::ReQueueRange) {
    // Moving messages into another queue is a write there: a client that
    // may only read its queue must not fill any other.
    pkg::authorization::ControlRecord rec;
    rec.Resource = std::string(pkg::authorization::kQueues);
    rec.ClientID = req.ClientID;
    rec.Channel = req.ReQueueChannel;
    rec.Write = true;
    return authorizeRecord(ctx, rec);
  }
  return Authorize(ctx, req);
}

// Borrows a client from the pool and returns a started handler. The caller must Dispose the
// handler to return the client, since the loop's end alone does not do it.
base::Result<QueueStreamTransactionsHandlerPtr> Array::NewQueuesDownstream(const base::Context& ctx,
                                                                           DownstreamRequestQueuePtr requests,
                                                                           DownstreamResponseQueuePtr responses) {
  auto taken = NewQueueDownstreamClientFromPool();
  if (!taken)
    return base::Unexpected(base::Errorf("error creating new queue downstream client: {}", taken.error().Text()));
  auto [client, name] = std::move(*taken);
  // The handler may outlive the service's shutdown; it holds no reference
  // that would keep the service alive.
  std::weak_ptr<Array> self = weak_from_this();
  auto h = std::make_shared<QueueStreamTransactionsHandler>();
  h->SetQueueClient(std::make_shared<PooledDownstreamClient>(std::move(client)))
      .SetQueueClientId(name)
      .SetReleaseClientHandler([self](const std::string& n) {
        // The client goes back by name; if the service is already gone there is no pool to return
        // it to.
        if (auto a = self.lock()) a->ReleaseQueueDownstreamClientFromPool(n);
      })
      .SetAuthMiddlewareFunc([self](const base::Context& c, const pb::QueuesDownstreamRequest& r) -> base::Error {
        auto a = self.lock();
        // Once the service is gone, pulls and re-queues on a surviving stream are refused.
        if (!a) return entities::ErrShutdownMode;
        return a->queuesDownstreamRequestsMiddleware(c, r);
      })
      .SetRequestsCh(std::move(requests))
      .SetResponsesCh(std::move(responses))
      .SetLogger(logger_);
  // Comes last because the loop may read every field set above as soon as it starts.
  h->Start(ctx);
  return h;
}

}  // namespace torvan::services::array
