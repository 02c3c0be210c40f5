// A connection's interest in a subject, and the delivery of its messages.
//
//   auto s = nc->Subscribe("foo.*", [](const MsgPtr& m) { ... });  // own delivery task
//   auto q = nc->SubscribeSync("bar");  auto m = (*q)->NextMsg(1s);
//   auto c = nc->ChanSubscribe("baz", base::MakeChan<MsgPtr>(64));
//
// Safe for concurrent use by many tasks. The connection's table keeps a
// subscription alive until it is removed or the connection closes; a
// subscription refers to its connection weakly, so no reference cycle
// outlives close. Messages of one subscription are handled one at a time in
// arrival order; handlers of different subscriptions run concurrently.
// Lock order: the connection's `mu`, its `subsMu`, then `mu` of a
// subscription. Handlers run with no lock held.
//
// Waits: NextMsg ends at its timeout, NextMsgWithContext at its context;
// both end when the subscription is removed or the connection closes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/timer.h"
#include "broker/client/rivu/msg.h"
#include "broker/client/rivu/options.h"

namespace torvan::broker::client::rivu {

enum class SubscriptionType : int {
  AsyncSubscription = 0,
  SyncSubscription = 1,
  ChanSubscription = 2,
  NilSubscription = 3,
  PullSubscription = 4,
};

// Slow-consumer limits of an asynchronous subscription; synchronous and
// channel ones take their queue's capacity as the message limit.
inline constexpr int64_t kDefaultSubPendingMsgsLimit = 512 * 1024;
inline constexpr int64_t kDefaultSubPendingBytesLimit = 64 * 1024 * 1024;

// A Barrier's shared record: subscriptions still to reach it, and the function.
struct barrierInfo {
  std::atomic<int64_t> refs{0};
  std::function<void()> f;
};

struct createConsumerRequest;
struct ConsumerInfo;
class js;
class PullOpt;

// Stream-consumer state of a subscription made through the stream context
// (push, queue, caller-queue and pull subscriptions bound to a consumer).
// Guarded by the subscription's `mu`.
struct jsSub {
  std::weak_ptr<class js> js;    // the stream context that made the subscription
  std::string nms;               // pull: subject of pull requests
  std::string psubj;             // the subject the caller subscribed to
  std::string consumer;          // durable, server-given or latest ordered consumer name
  std::string stream;
  std::string deliver;           // push: deliver subject; pull: the reply inbox
  bool pull = false;
  bool dc = false;               // delete the server-side consumer when unsubscribed or drained
  bool ackNone = false;          // the consumer's ack policy is none: answers are refused
  uint64_t pending = 0;          // pending + delivered of a consumer created here
  bool ordered = false;
  uint64_t dseq = 1;             // ordered: next expected consumer sequence
  uint64_t sseq = 0;             // ordered: stream sequence of the last accepted message
  std::shared_ptr<createConsumerRequest> ccreq;  // the create request of a consumer made here
  base::Timer hbc;               // heartbeat check
  base::Duration hbi{0};         // idle heartbeat interval; 0: none
  bool active = false;
  std::string cmeta;             // reply subject of the last data message queued
  std::string fcr;               // flow-control reply waiting to be answered
  uint64_t fcd = 0;              // delivered count at which fcr is answered
  uint64_t fciseq = 0;           // data messages queued so far
  base::Timer csfct;             // periodic flow-control check of a caller-queue subscription
  std::function<void()> cancel;  // ends the subscription's context
};

// The error reported when a heartbeat shows a message the consumer missed.
struct ErrConsumerSequenceMismatch {
  uint64_t StreamResumeSequence = 0;
  uint64_t ConsumerSequence = 0;
  uint64_t LastConsumerSequence = 0;
  std::string Error() const;
};
// The record behind an error made from ErrConsumerSequenceMismatch.
struct consumerSequenceMismatchDetail final : base::Error::Detail {
  explicit consumerSequenceMismatchDetail(ErrConsumerSequenceMismatch e) : err(e) {}
  bool Accepts(const Detail& other) const override {
    return dynamic_cast<const consumerSequenceMismatchDetail*>(&other) != nullptr;
  }
  ErrConsumerSequenceMismatch err;
};
base::Error MakeError(const ErrConsumerSequenceMismatch& e);

// Control message of a stream consumer: (is control, kind 1 heartbeat, 2 flow control, else 0).
std::pair<bool, int> isJSControlMessage(const Msg& m);

class Subscription final : public std::enable_shared_from_this<Subscription> {
  struct Tag {};

 public:
  Subscription(Tag, std::weak_ptr<Conn> conn, int64_t sid, std::string subject, std::string queue);
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  const std::string Subject;
  const std::string Queue;  // empty: none

  // Removes the subscription now.
  base::Error Unsubscribe();
  // Removes it once `max` messages in all have been delivered; max <= 0, or a
  // limit already reached, removes it at once.
  base::Error AutoUnsubscribe(int64_t max);
  // Stops interest now and removes the subscription once what it received
  // has been handled. Allowed while the connection drains.
  base::Error Drain();

  // Next message of a synchronous or channel subscription.
  base::Result<MsgPtr> NextMsg(base::Duration timeout);
  base::Result<MsgPtr> NextMsgWithContext(const base::Context& ctx);

  SubscriptionType Type();
  bool IsValid();
  // Messages and bytes received and not yet handled; high-water marks; limits.
  base::Result<std::pair<int64_t, int64_t>> Pending();
  base::Result<std::pair<int64_t, int64_t>> MaxPending();
  base::Result<std::pair<int64_t, int64_t>> PendingLimits();
  base::Result<int64_t> QueuedMsgs();
  base::Error ClearMaxPending();
  // Either limit 0 is refused; a negative one switches that limit off.
  base::Error SetPendingLimits(int64_t msgLimit, int64_t bytesLimit);
  base::Result<int64_t> Delivered();
  base::Result<int64_t> Dropped();

  int64_t Sid() const { return sid.load(); }

  // From now on each message records in Msg::arrived when it entered the
  // pending list, so that its handler can tell how long it waited there.
  void StampArrivals() { stampArrivals.store(true, std::memory_order_relaxed); }

  // From now on the connection's read loop runs the handler itself, in place
  // of a hop through the delivery task: for a handler that never blocks, as
  // it holds up every message of the connection while it runs. Requires: an
  // asynchronous subscription (a handler), before the first message that
  // must keep its order with the ones after it arrives.
  void DeliverInline();
  // From now on the connection's read loop runs the handler itself, in
  // place of a hop through the delivery task, whenever nothing of the
  // subscription is pending and `ready()` says the handler would not wait
  // now; otherwise the message goes to the delivery task as before, so the
  // order holds and only that task ever waits. `ready` must not block; it
  // runs without the subscription's lock. Plain asynchronous subscriptions
  // without a limit on their messages only; set once.
  void DeliverInlineWhen(std::function<bool()> ready);

  // Pull subscriptions: up to `batch` messages of the consumer (fewer when
  // the wait ends first), never status messages.
  base::Result<std::vector<MsgPtr>> Fetch(int batch, std::vector<PullOpt> opts = {});
  // The record of the subscription's consumer.
  base::Result<rivu::ConsumerInfo> ConsumerInfo();
  // Runs once, on the delivery task after the subscription closed, after the
  // last handler call (subscriptions with a handler).
  void SetDoneHook(std::function<void()> f);
  // SetDoneHook, and under the same hold of the lock the pending count the
  // stream record took from its consumer's creation (none without a record).
  std::optional<uint64_t> setDoneHookWithPending(std::function<void()> f);

 private:
  friend class Conn;
  friend struct Msg;
  friend class JsTestPeer;
  friend class js;

  base::Error unsubscribe(int64_t max, bool drainMode);
  base::Result<MsgPtr> nextMsgWithContext(const base::Context* ctx, base::Deadline deadline,
                                          bool pullSubInternal, bool waitIfNoMsg);
  base::Error validateNextMsgState(bool pullSubInternal);  // mu held
  base::Error getNextMsgErr();
  base::Error processNextMsgDelivered(const MsgPtr& m);
  // The delivery task of an asynchronous subscription: it runs while the
  // pending list holds messages (an idle subscription holds no task), and
  // after the close it frees what is left.
  void waitForMsgs();
  // The drain task.
  void checkDrained();
  // Appends to the pending list and starts the delivery task unless one
  // runs (mu held).
  void pushPending(MsgPtr m);
  // A closed subscription with a done hook and no delivery task gets one, so
  // that the hook runs (mu held).
  void runDoneHookIfIdle();
  // Frees what is left of the pending list, releasing barrier markers
  // (mu held through `l`, dropped around barrier functions).
  void discardPending(std::unique_lock<base::Mutex>& l);

  // ---- stream-consumer state (jsi); `l` holds mu where taken.
  // Ordered gap check of a data message; true when it reset the consumer.
  bool checkOrderedMsgs(const Msg& m, std::unique_lock<base::Mutex>& l);
  // A heartbeat's last consumer sequence against the last data message.
  void checkForSequenceMismatch(const Msg& m, const std::shared_ptr<jsSub>& js);
  // Re-creates an ordered consumer from stream sequence `sseq` on a new
  // inbox and sid; mu is released and taken again inside.
  void resetOrderedConsumer(uint64_t sseq, std::unique_lock<base::Mutex>& l);
  // Moves the subscription to a new sid; 0 when it left the table meanwhile.
  int64_t applyNewSID(std::unique_lock<base::Mutex>& l);
  void orderedReset(int64_t oldSid, int64_t newSid, std::string inbox, std::string remaining, uint64_t sseq);
  void scheduleHeartbeatCheck();
  void activityCheck();
  void chanSubcheckForFlowControlResponse();
  // Reports err to the connection's asynchronous error callback.
  void handleConsumerSequenceMismatch(base::Error err);
  // Deletes the consumer this subscription created (no lock held).
  base::Error deleteConsumer();

  base::Mutex mu;
  std::atomic<int64_t> sid;  // changes only on an ordered-consumer reset
  std::shared_ptr<jsSub> jsi;  // stream-consumer state; null on plain subscriptions
  std::function<void()> pDone;
  uint64_t delivered = 0;
  uint64_t max = 0;
  const std::weak_ptr<Conn> conn;
  MsgHandler mcb;
  base::Chan<MsgPtr> mch;
  bool closed = false;
  bool sc = false;
  bool connClosed = false;
  // The read loop runs the handler itself (a handler that never blocks).
  bool inlineDelivery = false;
  // Set once: when the read loop may run the handler itself (DeliverInlineWhen).
  std::function<bool()> inlineWhen;
  SubscriptionType typ = SubscriptionType::AsyncSubscription;
  MsgPtr pHead;
  Msg* pTail = nullptr;
  bool delivering = false;  // a delivery task runs
  std::atomic<bool> stampArrivals{false};
  int64_t pMsgs = 0, pBytes = 0;
  int64_t pMsgsMax = 0, pBytesMax = 0;
  int64_t pMsgsLimit = 0, pBytesLimit = 0;
  int64_t dropped = 0;
};

// Draws a timer from the process-wide pool, set to fire after `d`; give it
// back with putTimer on every way out.
base::Timer getTimer(base::Duration d);
void putTimer(base::Timer t);

}  // namespace torvan::broker::client::rivu
