// Streaming subscriptions: subscribe, dispatch with automatic
// acknowledgement, manual Ack, unsubscribe and close.
#include "broker/client/divo/sub.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "broker/client/divo/divo.h"
#include "broker/client/rivu/msg.h"
#include "broker/client/rivu/subscription.h"

namespace torvan::broker::client::divo {

namespace {

// Turns a plain change of the options into a SubscriptionOption that returns the empty error, so
// subscribe's error check passes for it. The change is copied into the closure and does not use
// itself up, so one option can be given to several subscriptions.
template <class F>
SubscriptionOption Set(F f) {
  return [f](SubscriptionOptions& o) {
    f(o);
    return base::Error();
  };
}

// Both mean that no answer came. Callers turn either into the timeout error of their own operation
// and pass other errors on as they are.
bool IsTimeoutOrNoResponders(const base::Error& err) {
  return err.Is(rivu::ErrTimeout) || err.Is(rivu::ErrNoResponders);
}

}  // namespace

SubscriptionOption DurableName(std::string name) {
  return Set([name = std::move(name)](SubscriptionOptions& o) { o.DurableName = name; });
}
SubscriptionOption MaxInflight(int m) {
  return Set([m](SubscriptionOptions& o) { o.MaxInflight = m; });
}
SubscriptionOption AckWait(base::Duration d) {
  return Set([d](SubscriptionOptions& o) { o.AckWait = d; });
}
SubscriptionOption StartAt(pb::StartPosition p) {
  return Set([p](SubscriptionOptions& o) { o.StartAt = p; });
}
SubscriptionOption StartAtSequence(uint64_t seq) {
  // Position and number are set together because subscribe sends the number only while StartAt is
  // SequenceStart; a later option that changes StartAt leaves the number unused.
  return Set([seq](SubscriptionOptions& o) {
    o.StartAt = pb::StartPosition::SequenceStart;
    o.StartSequence = seq;
  });
}
SubscriptionOption StartAtTimeDelta(base::Duration d) {
  // The clock is read when the option runs. subscribe turns the time point back into an age with a
  // second reading, so the age sent is d plus the time between the two: 30 s applied 2 ms earlier
  // goes out as 30.002 s.
  return Set([d](SubscriptionOptions& o) {
    o.StartAt = pb::StartPosition::TimeDeltaStart;
    o.StartTime = std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  });
}
SubscriptionOption StartWithLastReceived() {
  return Set([](SubscriptionOptions& o) { o.StartAt = pb::StartPosition::LastReceived; });
}
SubscriptionOption DeliverAllAvailable() {
  return Set([](SubscriptionOptions& o) { o.StartAt = pb::StartPosition::First; });
}
SubscriptionOption SetManualAckMode() {
  return Set([](SubscriptionOptions& o) { o.ManualAcks = true; });
}

Subscription::Subscription(Tag, std::weak_ptr<Conn> sc, std::string subject, std::string qgroup, std::string inbox,
                           MsgHandler cb)
    : sc(std::move(sc)),
      subject(std::move(subject)),
      qgroup(std::move(qgroup)),
      inbox(std::move(inbox)),
      cb(std::move(cb)) {}

// ---- subscribe ---------------------------------------------------------------------

base::Result<SubscriptionPtr> Conn::Subscribe(std::string_view subject, MsgHandler cb,
                                              const std::vector<SubscriptionOption>& options) {
  return subscribe(subject, "", std::move(cb), options);
}

base::Result<SubscriptionPtr> Conn::QueueSubscribe(std::string_view subject, std::string_view qgroup, MsgHandler cb,
                                                   const std::vector<SubscriptionOption>& options) {
  return subscribe(subject, qgroup, std::move(cb), options);
}

base::Result<SubscriptionPtr> Conn::subscribe(std::string_view subject, std::string_view qgroup, MsgHandler cb,
                                              const std::vector<SubscriptionOption>& options) {
  // The subscription refers to the connection weakly while subMap holds the subscription strongly,
  // so the two do not keep each other alive.
  auto sub = std::make_shared<Subscription>(Subscription::Tag{}, weak_from_this(), std::string(subject),
                                            std::string(qgroup), rivu::NewInbox(), std::move(cb));
  // Options run in the order given, so the last one to set a field wins. Nothing is registered
  // yet: an option that fails has nothing to undo, and no lock is needed.
  for (const SubscriptionOption& o : options)
    if (base::Error err = o(sub->opts)) return base::Unexpected(err);

  std::string cid, subReqs, subCloseReqs;
  base::Duration timeout;
  {
    std::unique_lock l(mu);
    if (closed) return base::Unexpected(ErrConnectionClosed);
    // Registered before the server is asked, under the delivery inbox, because processMsg looks a
    // message up by the core subject it came on.
    subMap[sub->inbox] = sub;
    cid = clientID;
    subReqs = subRequests;
    subCloseReqs = subCloseRequests;
    timeout = opts.ConnectTimeout;
  }

  base::Error fail;
  {
    // Held across the request: a message that arrives before the answer
    // waits in processMsg until the ack inbox is known.
    std::unique_lock sl(sub->mu);
    // A weak reference, so that the core subscription's handler does not keep the connection
    // alive; a message that comes after the connection is gone is dropped.
    std::weak_ptr<Conn> w = weak_from_this();
    auto s = nc->Subscribe(sub->inbox, [w](const rivu::MsgPtr& m) {
      if (auto sc = w.lock()) sc->processMsg(m);
    });
    if (!s) {
      fail = s.error();
    } else {
      sub->inboxSub = *s;
      // Flow control is the server's MaxInflight window alone.
      (void)sub->inboxSub->SetPendingLimits(-1, -1);
      // The arrival time feeds the two checks made for manual acknowledgements: whether a copy
      // waited too long here, and whether its acknowledgement comes late.
      if (sub->opts.ManualAcks) sub->inboxSub->StampArrivals();
      const SubscriptionOptions& so = sub->opts;
      // The wait is cut to whole seconds: 2500 ms is sent as 2 and 500 ms as 0. serverAckWait cuts
      // it the same way and takes 0 as one second.
      pb::SubscriptionRequest req{
          .ClientID = cid,
          .Subject = sub->subject,
          .QGroup = sub->qgroup,
          .Inbox = sub->inbox,
          .MaxInFlight = static_cast<int32_t>(so.MaxInflight),
          .AckWaitInSecs = static_cast<int32_t>(std::chrono::duration_cast<std::chrono::seconds>(so.AckWait).count()),
          .DurableName = so.DurableName,
          .StartPosition = so.StartAt};
      // The start position decides which extra value goes along: an age in nanoseconds, a
      // sequence, or neither.
      if (so.StartAt == pb::StartPosition::TimeDeltaStart)
        req.StartTimeDelta = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now() - so.StartTime)
                                 .count();
      else if (so.StartAt == pb::StartPosition::SequenceStart)
        req.StartSequence = so.StartSequence;
      auto reply = nc->Request(subReqs, req.Marshal(), timeout);
      // Each failure from here on must give up the inbox subscription that was made before the
      // request; otherwise it would stay open for a subscription the caller never receives.
      auto dropInbox = [&] {
        (void)sub->inboxSub->Unsubscribe();
        sub->inboxSub.reset();
      };
      if (!reply) {
        dropInbox();
        // Without responders nobody took the request, so there is nothing to close. After a
        // timeout the close is sent without waiting, and its outcome does not change the error
        // returned.
        if (reply.error().Is(rivu::ErrTimeout)) {
          // The server may have made the subscription after all: ask it to
          // close it, by the delivery inbox since no ack inbox is known.
          pb::UnsubscribeRequest ur{.ClientID = cid, .Subject = sub->subject, .Inbox = sub->inbox};
          (void)nc->Publish(subCloseReqs, ur.Marshal());
        }
        fail = IsTimeoutOrNoResponders(reply.error()) ? ErrSubReqTimeout : reply.error();
      } else {
        pb::SubscriptionResponse r;
        if (base::Error err = r.Unmarshal((*reply)->Data)) {
          dropInbox();
          fail = err;
        } else if (!r.Error.empty()) {
          dropInbox();
          fail = base::Error::New(r.Error);
        } else {
          // Stored before the subscription's lock is released, so a message waiting in processMsg
          // finds the ack inbox in place.
          sub->ackInbox = r.AckInbox;
        }
      }
    }
  }
  if (fail) {
    // The subscription's lock has been released by now, as the lock order demands. This takes back
    // the registration made before the request.
    std::unique_lock l(mu);
    subMap.erase(sub->inbox);
    return base::Unexpected(fail);
  }
  return sub;
}

// ---- dispatch and acknowledgements ---------------------------------------------------

void Conn::processMsg(const rivu::MsgPtr& raw) {
  auto m = std::make_shared<Msg>();
  if (base::Error err = m->Unmarshal(raw->Data)) {
    fmt::print(stdout, "error during message unmarshal: {}\n", err.Text());
    std::fflush(stdout);
    return;
  }
  SubscriptionPtr sub;
  {
    // A shared lock is enough for the lookup and lets deliveries of other subscriptions go on
    // beside it. The copied pointer keeps the subscription alive if it is unsubscribed right
    // after.
    std::shared_lock l(mu);
    if (closed) return;
    auto it = subMap.find(raw->Subject);
    if (it == subMap.end()) return;
    sub = it->second;
  }
  m->Sub = sub;
  m->Arrived = raw->arrived;
  bool manual;
  base::Duration wait;
  {
    // What is needed is copied and the lock released before the handler runs, since Ack,
    // Unsubscribe and Close take this same lock.
    std::shared_lock sl(sub->mu);
    if (sub->closed) return;
    manual = sub->opts.ManualAcks;
    wait = sub->serverAckWait();
  }
  if (manual && sub->superseded(*m, base::Now(), wait)) return;
  // The handler never changes, and `sub` keeps it: called without a copy.
  if (sub->cb) sub->cb(m);
  // The automatic acknowledgement follows the handler's return, so the message stays pending at
  // the server while it is being handled.
  if (!manual) {
    std::string ackInbox;
    {
      std::shared_lock sl(sub->mu);
      ackInbox = sub->ackInbox;
    }
    // Not waited for: a lost ack is redelivered by the server after AckWait.
    pb::Ack a{.Subject = m->Subject, .Sequence = m->Sequence};
    (void)nc->Publish(ackInbox, a.Marshal());
  }
}

base::Error Ack(const Msg* m) {
  if (!m) return ErrNilMsg;
  return m->Ack();
}

namespace {
// How close to its acknowledgement wait an acknowledgement may come and
// still be sure to reach the server before the resend: well above the ack's
// trip, well below any wait.
base::Duration lateMargin(base::Duration wait) { return std::min<base::Duration>(std::chrono::seconds(1), wait / 2); }
}  // namespace

base::Duration Subscription::serverAckWait() const {
  // Rounds as the request does, so that local decisions follow the server's timer: 2.5 s counts as
  // 2 s, while 500 ms, zero or a negative wait counts as 1 s.
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(opts.AckWait);
  return whole.count() > 0 ? base::Duration(whole) : base::Duration(std::chrono::seconds(1));
}

bool Subscription::superseded(const Msg& m, base::TimePoint now, base::Duration wait) {
  // Waited here for the whole wait: the server has sent it again by now.
  if (m.Arrived != base::TimePoint{} && now - m.Arrived >= wait) return true;
  // A first delivery cannot repeat a handled message, so the common case goes on without taking
  // lateMu.
  if (!m.Redelivered) return false;
  {
    // The lock covers the lookup alone: the Ack below may come late itself and call noteLateAck,
    // which takes lateMu again.
    std::lock_guard l(lateMu);
    if (!lateAcked.contains(m.Sequence)) return false;
  }
  // Handled already; the server may not have had the acknowledgement when it
  // sent this copy, or lost it: acknowledged again, which costs nothing when
  // it is no longer pending.
  (void)m.Ack();
  return true;
}

void Subscription::noteLateAck(uint64_t seq, base::TimePoint now, base::Duration wait) {
  std::lock_guard l(lateMu);
  // Drops entries from the old end once they are past two waits plus the margin: 61 s for a wait
  // of 30 s, 2.5 s for a wait of 1 s. This is the one place that removes them.
  while (!lateOrder.empty() && now - lateOrder.front().first > 2 * wait + lateMargin(wait)) {
    lateAcked.erase(lateOrder.front().second);
    lateOrder.pop_front();
  }
  // A sequence acknowledged twice keeps its first entry, so the queue and the set hold the same
  // sequences and the removal above stays exact.
  if (lateAcked.insert(seq).second) lateOrder.emplace_back(now, seq);
}

base::Error Msg::Ack() const {
  // A message this package did not deliver has no subscription to ack on.
  if (!Sub) return ErrBadSubscription;
  std::string ackInbox;
  std::shared_ptr<Conn> sc;
  bool manual, closed;
  base::Duration wait;
  {
    // Everything is copied under the lock and the publish runs without it. Locking sc keeps the
    // connection alive until the publish returns.
    std::shared_lock sl(Sub->mu);
    ackInbox = Sub->ackInbox;
    sc = Sub->sc.lock();
    manual = Sub->opts.ManualAcks;
    closed = Sub->closed;
    wait = Sub->serverAckWait();
  }
  // The mode is tested first, so an automatic subscription answers ErrManualAck even when it is
  // closed.
  if (!manual) return ErrManualAck;
  if (closed) return ErrBadSubscription;
  if (!sc) return ErrBadConnection;
  if (Arrived != base::TimePoint{}) {
    const base::TimePoint now = base::Now();
    // With a wait of 30 s the margin is 1 s: an acknowledgement 28 s after arrival is not noted,
    // one at 29 s is. It is noted before the publish, so a resend that arrives meanwhile already
    // finds it.
    if (now - Arrived >= wait - lateMargin(wait)) Sub->noteLateAck(Sequence, now, wait);
  }
  pb::Ack a{.Subject = Subject, .Sequence = Sequence};
  base::Error err = sc->nc->Publish(ackInbox, a.Marshal());
  if (err.Is(rivu::ErrConnectionClosed)) return ErrBadConnection;
  return err;
}

// ---- counters and limits ---------------------------------------------------------------

base::Error Subscription::ClearMaxPending() {
  std::unique_lock l(mu);
  // inboxSub is empty once the local side has ended; the lock keeps a concurrent close from
  // resetting it during the call. The methods below follow the same rule.
  if (!inboxSub) return ErrBadSubscription;
  return inboxSub->ClearMaxPending();
}
base::Result<int64_t> Subscription::Delivered() {
  std::unique_lock l(mu);
  if (!inboxSub) return base::Unexpected(ErrBadSubscription);
  return inboxSub->Delivered();
}
base::Result<int64_t> Subscription::Dropped() {
  std::unique_lock l(mu);
  if (!inboxSub) return base::Unexpected(ErrBadSubscription);
  return inboxSub->Dropped();
}
bool Subscription::IsValid() {
  std::unique_lock l(mu);
  return inboxSub && inboxSub->IsValid();
}
base::Result<std::pair<int64_t, int64_t>> Subscription::MaxPending() {
  std::unique_lock l(mu);
  if (!inboxSub) return base::Unexpected(ErrBadSubscription);
  return inboxSub->MaxPending();
}
base::Result<std::pair<int64_t, int64_t>> Subscription::Pending() {
  std::unique_lock l(mu);
  if (!inboxSub) return base::Unexpected(ErrBadSubscription);
  return inboxSub->Pending();
}
base::Result<std::pair<int64_t, int64_t>> Subscription::PendingLimits() {
  std::unique_lock l(mu);
  if (!inboxSub) return base::Unexpected(ErrBadSubscription);
  return inboxSub->PendingLimits();
}
base::Error Subscription::SetPendingLimits(int64_t msgLimit, int64_t bytesLimit) {
  std::unique_lock l(mu);
  if (!inboxSub) return ErrBadSubscription;
  return inboxSub->SetPendingLimits(msgLimit, bytesLimit);
}

// ---- unsubscribe and close ---------------------------------------------------------------

base::Error Subscription::Unsubscribe() { return closeOrUnsubscribe(false); }
base::Error Subscription::Close() { return closeOrUnsubscribe(true); }

// Works in two stages: `closed` says that the local side has ended, `fullyClosed` that the server
// has answered. A call repeated after a failed request skips the first stage and sends the request
// again.
base::Error Subscription::closeOrUnsubscribe(bool doClose) {
  bool wasClosed;
  std::string ack;
  {
    std::unique_lock l(mu);
    if (fullyClosed) return ErrBadSubscription;
    wasClosed = closed;
    if (!closed) {
      // The local side ends first, whatever the server answers.
      closed = true;
      if (inboxSub) (void)inboxSub->Unsubscribe();
      inboxSub.reset();
    }
    ack = ackInbox;
  }
  auto c = sc.lock();
  if (!c) return ErrConnectionClosed;
  std::string reqSubject, cid;
  std::shared_ptr<rivu::Conn> nc;
  base::Duration timeout;
  {
    // The subscription's lock was released above, because the connection's lock must not be taken
    // while it is held.
    std::unique_lock l(c->mu);
    if (c->closed) return ErrConnectionClosed;
    if (!wasClosed) c->subMap.erase(inbox);
    if (doClose) {
      // The local side has already ended here, but fullyClosed is not set, so Unsubscribe can
      // still be called afterwards.
      if (c->subCloseRequests.empty()) return ErrNoServerSupport;
      reqSubject = c->subCloseRequests;
    } else {
      reqSubject = c->unsubRequests;
    }
    cid = c->clientID;
    nc = c->nc;
    timeout = c->opts.ConnectTimeout;
  }
  // Here Inbox carries the ack inbox from the server's answer, unlike the cleanup after a
  // timed-out subscribe, which has just the delivery inbox to name.
  pb::UnsubscribeRequest req{.ClientID = cid, .Subject = subject, .Inbox = ack};
  auto reply = nc->Request(reqSubject, req.Marshal(), timeout);
  if (!reply) {
    if (IsTimeoutOrNoResponders(reply.error())) return doClose ? ErrCloseReqTimeout : ErrUnsubReqTimeout;
    return reply.error();
  }
  pb::SubscriptionResponse r;
  if (base::Error err = r.Unmarshal((*reply)->Data)) return err;
  {
    // Set for a refusal as well: any answer that decodes ends the exchange, and further calls give
    // ErrBadSubscription. A missing or undecodable answer returns before this and may be retried.
    std::unique_lock l(mu);
    fullyClosed = true;
  }
  if (!r.Error.empty()) return base::Error::New(r.Error);
  return {};
}

}  // namespace torvan::broker::client::divo
