// Streaming subscriptions: options, the subscription, and the delivered
// message with its manual acknowledgement. Made by Conn::Subscribe and
// Conn::QueueSubscribe (divo.h).
//
// A subscription's handler runs in the delivery task of its inbox's core
// subscription, one message at a time in arrival order, with no lock of this
// package held: it may call Ack, Unsubscribe or Close. Subscriptions of one
// connection are delivered in parallel. Safe for concurrent use.
//
// With manual acknowledgements the handler sees each message once for as
// long as it keeps up with the acknowledgement wait. The server sends an
// unacknowledged message again once the wait has passed, also while the first
// copy still waits here behind a handler that is slow to return; so a message
// that waited here for the whole acknowledgement wait is not handed over (the
// server's new copy is, to this member or another of its group), and a
// redelivered copy of a message that the handler acknowledged too late to
// stop the server's resend is acknowledged again and not handed over.
//
// Lock order: the connection's lock is never taken while a subscription's
// lock is held.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <unordered_set>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "base/sync.h"
#include "broker/client/divo/pb/protocol.h"
#include "broker/client/rivu/options.h"

namespace torvan::broker::client::divo {

namespace base = torvan::base;

class Conn;
class Subscription;
struct Msg;
using MsgPtr = std::shared_ptr<Msg>;
using SubscriptionPtr = std::shared_ptr<Subscription>;

// Called with each delivered message.
using MsgHandler = std::function<void(const MsgPtr&)>;

inline constexpr int kDefaultMaxInflight = 1024;
inline constexpr base::Duration kDefaultAckWait = std::chrono::seconds(30);

struct SubscriptionOptions {
  std::string DurableName;  // empty: not durable
  int MaxInflight = kDefaultMaxInflight;
  base::Duration AckWait = kDefaultAckWait;  // sent in whole seconds, fraction dropped
  pb::StartPosition StartAt = pb::StartPosition::NewOnly;
  uint64_t StartSequence = 0;                   // with SequenceStart
  std::chrono::system_clock::time_point StartTime{};  // with TimeDeltaStart
  bool ManualAcks = false;
};

// A subscription option: changes SubscriptionOptions; none of these fails.
using SubscriptionOption = std::function<base::Error(SubscriptionOptions&)>;

SubscriptionOption DurableName(std::string name);
SubscriptionOption MaxInflight(int m);
SubscriptionOption AckWait(base::Duration d);
SubscriptionOption StartAt(pb::StartPosition p);
SubscriptionOption StartAtSequence(uint64_t seq);
// Starts at the messages not older than d, counted from when the option is applied.
SubscriptionOption StartAtTimeDelta(base::Duration d);
SubscriptionOption StartWithLastReceived();
SubscriptionOption DeliverAllAvailable();
SubscriptionOption SetManualAckMode();

// One delivered message: the fields of the stored MsgProto and the
// subscription it was delivered to.
struct Msg : pb::MsgProto {
  SubscriptionPtr Sub;
  // When it reached this client (manual acknowledgements only).
  base::TimePoint Arrived{};

  // Acknowledges the message in manual-acknowledgement mode; waits for no
  // answer. "divo: cannot manually ack in auto-ack mode" without manual acks,
  // "divo: invalid subscription" on a closed subscription (or a message this
  // package did not deliver), "divo: invalid connection" when the core
  // connection is closed.
  base::Error Ack() const;
};
// As Msg::Ack, and "divo: nil message" for no message.
base::Error Ack(const Msg* m);

class Subscription : public std::enable_shared_from_this<Subscription> {
  struct Tag {};

 public:
  Subscription(Tag, std::weak_ptr<Conn> sc, std::string subject, std::string qgroup, std::string inbox,
               MsgHandler cb);
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Counters and limits of the core subscription on the delivery inbox. On a
  // closed subscription: -1 and "divo: invalid subscription".
  base::Error ClearMaxPending();
  base::Result<int64_t> Delivered();
  base::Result<int64_t> Dropped();
  bool IsValid();
  base::Result<std::pair<int64_t, int64_t>> MaxPending();
  base::Result<std::pair<int64_t, int64_t>> Pending();
  base::Result<std::pair<int64_t, int64_t>> PendingLimits();
  base::Error SetPendingLimits(int64_t msgLimit, int64_t bytesLimit);

  // Ends the local side at once (no more deliveries), then asks the server
  // to remove the subscription (Unsubscribe: a durable one's position is
  // forgotten) or to close it (Close: a durable one is kept for a resume).
  // Waits up to the connection's ConnectTimeout for the answer. A failed
  // request may be repeated; once the server answered, further calls give
  // "divo: invalid subscription".
  base::Error Unsubscribe();
  base::Error Close();

  const std::string& Subject() const { return subject; }
  const std::string& QueueGroup() const { return qgroup; }
  // The delivery inbox.
  const std::string& Inbox() const { return inbox; }

 private:
  friend class Conn;
  friend struct Msg;

  base::Error closeOrUnsubscribe(bool doClose);
  // The acknowledgement wait as the server applies it: whole seconds.
  base::Duration serverAckWait() const;  // Requires: mu held
  // Whether a delivered copy is one the handler must not see (see above).
  // Requires: manual acknowledgements.
  bool superseded(const Msg& m, base::TimePoint now, base::Duration wait);
  // Remembers a late acknowledgement of seq (acked at now), so that a
  // resend the server made meanwhile is not handed over again.
  void noteLateAck(uint64_t seq, base::TimePoint now, base::Duration wait);

  base::RWMutex mu;
  const std::weak_ptr<Conn> sc;
  const std::string subject;
  const std::string qgroup;
  const std::string inbox;
  std::string ackInbox;       // from the server's answer
  rivu::SubPtr inboxSub;      // none once closed
  SubscriptionOptions opts;
  const MsgHandler cb;
  bool closed = false;
  bool fullyClosed = false;

  // Sequences acknowledged late (near or past the acknowledgement wait),
  // oldest first, kept for two waits: a resend of one of them that the server
  // made before the acknowledgement reached it is handed over no later.
  base::Mutex lateMu;
  std::deque<std::pair<base::TimePoint, uint64_t>> lateOrder;
  std::unordered_set<uint64_t> lateAcked;
};

}  // namespace torvan::broker::client::divo
