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
#include <string>
#include <utility>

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

// Stream-consumer state of a subscription made through the stream
// extensions. No subscription made here carries one; the fields and the
// hooks below are what publishing and delivery touch. Guarded by the
// subscription's `mu`.
struct jsSub {
  bool pull = false;
  bool dc = false;       // delete the server-side consumer when unsubscribed or drained
  bool ordered = false;
  bool active = false;
  uint64_t fciseq = 0;   // data messages queued so far
  std::string fcr;       // flow-control reply waiting to be answered
  uint64_t fcd = 0;      // delivered count at which fcr is answered
  std::string cmeta;     // reply subject of the last data message queued
  base::Timer hbc, csfct;
  std::function<void()> cancel;
  bool ackNone = false;          // the consumer's ack policy is none: answers are refused
  std::weak_ptr<class js> js;    // the stream context that made the subscription
};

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

  int64_t Sid() const { return sid; }

 private:
  friend class Conn;
  friend struct Msg;
  friend class JsTestPeer;

  base::Error unsubscribe(int64_t max, bool drainMode);
  base::Result<MsgPtr> nextMsgWithContext(const base::Context* ctx, base::Deadline deadline,
                                          bool pullSubInternal, bool waitIfNoMsg);
  base::Error validateNextMsgState(bool pullSubInternal);  // mu held
  base::Error getNextMsgErr();
  base::Error processNextMsgDelivered(const MsgPtr& m);
  // The delivery task of an asynchronous subscription.
  void waitForMsgs();
  // The drain task.
  void checkDrained();
  // Appends to the pending list (mu held).
  void pushPending(MsgPtr m);
  // Frees what is left of the pending list, releasing barrier markers
  // (mu held through `l`, dropped around barrier functions).
  void discardPending(std::unique_lock<base::Mutex>& l);

  base::Mutex mu;
  const int64_t sid;
  std::shared_ptr<jsSub> jsi;  // stream-consumer state; null here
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
  SubscriptionType typ = SubscriptionType::AsyncSubscription;
  MsgPtr pHead;
  Msg* pTail = nullptr;
  base::CondVar pCond;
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
