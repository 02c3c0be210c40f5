/*
 * Creates subscriptions, hands them incoming messages and retires them. The reader calls
 * processMsg, which finds the record by sid and either runs the handler in place, links the
 * message into a list drained by one delivery task, or puts it in a channel read by NextMsg or the
 * caller. Subscriptions with stream state also answer flow control, watch heartbeats and, when
 * ordered, rebuild their consumer after a gap. Where locks nest, the order is Conn::mu, then
 * subsMu, then the subscription's mu, so publishing and connection-level reports wait until the
 * subscription's lock is released.
 */
#include "broker/client/rivu/subscription.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/go.h"
#include "broker/client/rivu/conn.h"
#include "broker/client/rivu/errors.h"
#include "broker/client/rivu/js.h"

namespace torvan::broker::client::rivu {

namespace {

bool IsBlankOrLineEnd(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A subject with white space or an empty token ("", ".a", "a.", "a..b").
bool BadSubject(std::string_view s) {
  // The ends are tested here, so the loop has just white space and two dots in a row left to find.
  if (s.empty() || s.front() == '.' || s.back() == '.') return true;
  char prev = 0;
  for (char c : s) {
    if (IsBlankOrLineEnd(c) || (c == '.' && prev == '.')) return true;
    prev = c;
  }
  return false;
}

// An empty name passes: it means the subscription belongs to no queue group.
bool BadQueue(std::string_view q) {
  for (char c : q)
    if (IsBlankOrLineEnd(c)) return true;
  return false;
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  int i = sizeof(buf);
  bool neg = v < 0;
  // Negating as unsigned also covers the smallest int64_t, whose positive value does not fit the
  // signed type. Its 20 characters fit the buffer, and the do loop still writes a digit for zero.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  do {
    buf[--i] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  if (neg) buf[--i] = '-';
  out.append(buf + i, sizeof(buf) - i);
}

// ---- stream-consumer hooks: what delivery needs of a subscription's jsSub.
// The stream extensions own the server-side parts (ordered resets, consumer
// deletion); with no stream state nothing here runs.

uint64_t getJSDelivered(Subscription& s, const jsSub& js, SubscriptionType typ, uint64_t delivered,
                        const base::Chan<MsgPtr>& mch) {
  // The caller reads its channel unseen, so consumption is worked out from arrivals: 10 messages
  // accepted and 3 still queued gives 7.
  if (typ == SubscriptionType::ChanSubscription) return js.fciseq - (mch ? mch.Len() : 0);
  (void)s;
  return delivered;
}

// Returns the held reply subject once delivery has reached fcd, and clears it so that it is
// answered once; otherwise returns an empty string. The caller holds the subscription's mu and
// publishes the result after releasing it. Each call also counts as activity for activityCheck.
std::string checkForFlowControlResponse(Subscription& s, jsSub& js, SubscriptionType typ,
                                        uint64_t delivered, const base::Chan<MsgPtr>& mch) {
  js.active = true;
  if (js.fcr.empty()) return {};
  if (getJSDelivered(s, js, typ, delivered, mch) >= js.fcd) {
    std::string r = std::move(js.fcr);
    js.fcr.clear();
    js.fcd = 0;
    return r;
  }
  return {};
}

// Holds the answer until everything accepted so far is consumed: with 12 accepted and 9 delivered,
// it falls due at 12. A newer request replaces one still held.
void scheduleFlowControlResponse(jsSub& js, std::string_view reply) {
  js.fcr = reply;
  js.fcd = js.fciseq;
}

// The reply subject of a stream message carries its sequence numbers, so keeping the last one
// gives checkForSequenceMismatch something to compare a heartbeat with.
void trackSequences(jsSub& js, std::string_view reply) {
  js.fciseq++;
  js.cmeta = reply;
}


}  // namespace

// Returns whether this is a control message and its kind: 1 for an idle heartbeat, 2 for a flow
// control request, 0 for other descriptions. A message with a body is never one.
std::pair<bool, int> isJSControlMessage(const Msg& m) {
  if (!m.Data.empty() || m.Header.Get(kStatusHdr) != kControlMsg) return {false, 0};
  std::string d = m.Header.Get(kDescrHdr);
  if (d.starts_with("Idle")) return {true, 1};
  if (d.starts_with("Flow")) return {true, 2};
  return {true, 0};
}

// The link to the connection is weak because the connection's table owns the subscription; a
// strong one would keep both alive.
Subscription::Subscription(Tag, std::weak_ptr<Conn> c, int64_t id, std::string subject, std::string queue)
    : Subject(std::move(subject)), Queue(std::move(queue)), sid(id), conn(std::move(c)) {}

Subscription::~Subscription() {
  // Unlink iteratively: a long pending list must not unwind recursively.
  MsgPtr m = std::move(pHead);
  while (m) m = std::move(m->next);
}

// ---------------------------------------------------------------- creation

base::Result<SubPtr> Conn::Subscribe(std::string_view subject, MsgHandler cb) {
  return subscribe(subject, {}, std::move(cb), {}, false, nullptr);
}
base::Result<SubPtr> Conn::QueueSubscribe(std::string_view subject, std::string_view queue, MsgHandler cb) {
  return subscribe(subject, queue, std::move(cb), {}, false, nullptr);
}
base::Result<SubPtr> Conn::SubscribeSync(std::string_view subject) {
  return subscribe(subject, {}, nullptr, {}, true, nullptr);
}
base::Result<SubPtr> Conn::QueueSubscribeSync(std::string_view subject, std::string_view queue) {
  return subscribe(subject, queue, nullptr, {}, true, nullptr);
}
// The channel stays the caller's: it is not closed on removal. An empty channel is refused with
// ErrBadSubscription, as nothing could receive the messages.
base::Result<SubPtr> Conn::ChanSubscribe(std::string_view subject, base::Chan<MsgPtr> ch) {
  return subscribe(subject, {}, nullptr, std::move(ch), false, nullptr);
}
base::Result<SubPtr> Conn::ChanQueueSubscribe(std::string_view subject, std::string_view queue,
                                              base::Chan<MsgPtr> ch) {
  return subscribe(subject, queue, nullptr, std::move(ch), false, nullptr);
}
base::Result<SubPtr> Conn::QueueSubscribeSyncWithChan(std::string_view subject, std::string_view queue,
                                                      base::Chan<MsgPtr> ch) {
  // The result is a ChanSubscription, so pending limits do not apply and the queries for them
  // return ErrTypeSubscription.
  return ChanQueueSubscribe(subject, queue, std::move(ch));
}

base::Result<SubPtr> Conn::subscribe(std::string_view subject, std::string_view queue, MsgHandler cb,
                                     base::Chan<MsgPtr> ch, bool isSync, std::shared_ptr<jsSub> js) {
  std::lock_guard l(mu);
  return subscribeLocked(subject, queue, std::move(cb), std::move(ch), isSync, std::move(js));
}

// Needs mu held exclusively; createNewRequestAndSend calls it directly for that reason. All checks
// come before a sid is drawn, so a refused call leaves no trace.
base::Result<SubPtr> Conn::subscribeLocked(std::string_view subject, std::string_view queue, MsgHandler cb,
                                           base::Chan<MsgPtr> ch, bool isSync, std::shared_ptr<jsSub> js) {
  if (BadSubject(subject)) return base::Unexpected(ErrBadSubject);
  if (BadQueue(queue)) return base::Unexpected(ErrBadQueueName);
  if (status == Status::CLOSED) return base::Unexpected(ErrConnectionClosed);
  if (status == Status::DRAINING_SUBS || status == Status::DRAINING_PUBS)
    return base::Unexpected(ErrConnectionDraining);
  if (!cb && !ch && !isSync) return base::Unexpected(ErrBadSubscription);

  SubPtr s;
  {
    // The reader looks records up under subsMu, so the record is filled in completely before that
    // lock is released.
    std::lock_guard t(subsMu);
    s = std::make_shared<Subscription>(Subscription::Tag{}, weak_from_this(), ++ssid, std::string(subject),
                                       std::string(queue));
    s->jsi = std::move(js);
    if (cb) {
      s->typ = SubscriptionType::AsyncSubscription;
      s->mcb = std::move(cb);
      s->pMsgsLimit = kDefaultSubPendingMsgsLimit;
    } else {
      s->typ = isSync ? SubscriptionType::SyncSubscription : SubscriptionType::ChanSubscription;
      if (ch)
        s->mch = std::move(ch);  // the caller's queue, or the old-style request's own
      else
        s->mch = base::MakeChan<MsgPtr>(static_cast<size_t>(Opts->SubChanLen));
      // A full channel is what stops delivery here, so its capacity doubles as the message limit.
      s->pMsgsLimit = static_cast<int64_t>(s->mch.Cap());
    }
    s->pBytesLimit = kDefaultSubPendingBytesLimit;
    // Sized for one entry at first (the library's first table has 13
    // slots): most connections carry a single subscription.
    if (subs.bucket_count() == 1) subs.reserve(1);
    subs.emplace(s->sid, s);
  }

  // While reconnecting nothing is sent: resendSubscriptions later writes a SUB for each table
  // entry, this one included.
  if (status != Status::RECONNECTING) {
    std::string line;
    line.reserve(16 + subject.size() + queue.size());
    line += "SUB ";
    line += subject;
    line += ' ';
    // With no queue group the line keeps both blanks, as in "SUB foo  7", which the protocol
    // accepts.
    line += queue;
    line += ' ';
    AppendInt(line, s->sid);
    line += "\r\n";
    (void)bw->appendString(line);
    kickFlusher();
  }
  return s;
}

int Conn::NumSubscriptions() {
  std::shared_lock l(mu);
  std::shared_lock s(subsMu);
  return static_cast<int>(subs.size());
}

// ---------------------------------------------------------------- delivery

void Conn::reportAsyncErr(const SubPtr& s, base::Error e) {
  // Callers such as the reader must not wait for Conn::mu, so errors are queued under aerrMu and
  // one task passes them on.
  constexpr size_t kMaxQueued = 4096;  // beyond this a report is dropped
  {
    std::lock_guard q(aerrMu);
    if (aerrQ.size() >= kMaxQueued) return;
    aerrQ.emplace_back(s, std::move(e));
    if (aerrRunning) return;
    aerrRunning = true;
  }
  auto self = shared_from_this();
  base::Go([self] {
    for (;;) {
      std::vector<std::pair<SubPtr, base::Error>> batch;
      {
        std::lock_guard q(self->aerrMu);
        // The empty test and the clearing of aerrRunning share one lock hold. A new report
        // therefore either is seen by this task or starts another; none is left behind.
        if (self->aerrQ.empty()) {
          self->aerrRunning = false;
          return;
        }
        // Taking the whole queue at once frees aerrMu before the wait for Conn::mu, so reporters
        // are not held up by it.
        batch.swap(self->aerrQ);
      }
      std::lock_guard l(self->mu);
      for (auto& [sub, err] : batch) {
        self->err = err;
        self->pushErr(sub, err);
      }
    }
  });
}

// Needs the subscription's mu. The list owns its messages from the head through next; pTail is a
// plain pointer, taken before the message is moved away.
void Subscription::pushPending(MsgPtr m) {
  Msg* raw = m.get();
  if (stampArrivals.load(std::memory_order_relaxed)) raw->arrived = base::Now();
  if (pTail)
    pTail->next = std::move(m);
  else
    pHead = std::move(m);
  pTail = raw;
  if (delivering) return;
  // Set before the task starts, so that a later push does not start a second one and break the
  // order of messages. If no task could be started the flag is cleared and the next push tries
  // again.
  delivering = true;
  // Runs next on the reader's worker, as a woken delivery task would.
  if (!base::GoNext([s = shared_from_this()] { s->waitForMsgs(); })) delivering = false;
}

void Conn::processMsg(const MsgArg& ma, std::string_view payload, std::string* owned) {
  InMsgs.fetch_add(1, std::memory_order_relaxed);
  InBytes.fetch_add(payload.size(), std::memory_order_relaxed);

  SubPtr sub;
  {
    std::shared_lock l(subsMu);
    auto it = subs.find(ma.sid);
    // A message may still arrive for a sid already removed or replaced; it is dropped without a
    // report.
    if (it == subs.end()) return;
    sub = it->second;
  }

  auto m = std::make_shared<Msg>();
  m->Subject = ma.subject;
  m->Reply = ma.reply;
  if (owned)
    m->Data = std::move(*owned);
  else
    m->Data.assign(payload);
  if (ma.hdr > 0) {
    // The announced header length is capped at the payload, so a 40-byte header on 30 bytes of
    // data reads 30. Headers that fail to decode are reported, and the message goes on without
    // them.
    size_t hl = std::min<size_t>(static_cast<size_t>(ma.hdr), m->Data.size());
    auto h = decodeHeadersMsg(std::string_view(m->Data).substr(0, hl));
    if (h)
      m->Header = std::move(*h);
    else
      reportAsyncErr(sub, ErrBadHeaderMsg);
    m->Data.erase(0, hl);
  }
  m->Sub = sub;

  std::string fcReply;
  bool hbNoReply = false;
  std::unique_lock l(sub->mu);
  // The record was found under subsMu, but it may have been removed before its own lock was taken.
  if (sub->closed) return;
  bool ctrl = false;
  int ctrlType = 0;
  std::shared_ptr<jsSub> jsHold;
  jsSub* js = sub->jsi.get();
  if (js) {
    if (!m->Header.Empty()) std::tie(ctrl, ctrlType) = isJSControlMessage(*m);
    if (ctrl && ctrlType == 1) {
      fcReply = m->Header.Get("Rivu-Consumer-Stalled");
      hbNoReply = m->Reply.empty();
      // Keeps the stream state alive for the sequence check at the end, which runs after the lock
      // is released.
      if (hbNoReply) jsHold = sub->jsi;
    } else if (!ctrl && js->ordered && sub->checkOrderedMsgs(*m, l)) {
      return;
    }
  }

  if (!ctrl && sub->inlineDelivery && sub->typ == SubscriptionType::AsyncSubscription) {
    // Counted before the lock is dropped; the handler then runs without it and may call back into
    // this subscription.
    ++sub->delivered;
    // Set once before the subscription is published and never changed: it
    // is called in place, without a copy per message (a handler's captures
    // are often a logger, a context and a queue).
    const MsgHandler& cb = sub->mcb;
    sub->sc = false;
    l.unlock();
    if (cb) cb(m);
    return;
  }
  // Nothing pending and no delivery task: the handler runs here when it
  // would not wait, or the message goes the ordinary way (the reader is this
  // subscription's only source of messages, so none can overtake it
  // meanwhile).
  if (!ctrl && !js && sub->inlineWhen && sub->typ == SubscriptionType::AsyncSubscription && !sub->pHead &&
      !sub->delivering && sub->max == 0) {
    // Both set once before or while the subscription is published and never changed.
    const std::function<bool()>& ready = sub->inlineWhen;
    const MsgHandler& cb = sub->mcb;
    // Delivery is counted in advance and taken back if ready() refuses: delivered goes from 5 to 6
    // and back to 5, and sc regains its earlier value. ready() runs without the lock, so closed
    // has to be tested again afterwards.
    ++sub->delivered;
    const bool wasSlow = std::exchange(sub->sc, false);
    l.unlock();
    if (ready()) {
      if (cb) cb(m);
      return;
    }
    l.lock();
    --sub->delivered;
    sub->sc = wasSlow;
    if (sub->closed) return;
  }
  if (!ctrl) {
    const int64_t len = static_cast<int64_t>(m->Data.size());
    bool slow = false;
    if (sub->typ != SubscriptionType::ChanSubscription) {
      // The message counts itself before the test: with a limit of 100 and 100 pending, this one
      // makes 101 and is dropped. Its share is taken back below. A limit below zero turns that
      // test off.
      sub->pMsgs++;
      sub->pBytes += len;
      if (sub->pMsgs > sub->pMsgsMax) sub->pMsgsMax = sub->pMsgs;
      if (sub->pBytes > sub->pBytesMax) sub->pBytesMax = sub->pBytes;
      slow = (sub->pMsgsLimit > 0 && sub->pMsgs > sub->pMsgsLimit) ||
             (sub->pBytesLimit > 0 && sub->pBytes > sub->pBytesLimit);
    }
    if (!slow) {
      if (sub->typ == SubscriptionType::AsyncSubscription) {
        sub->pushPending(m);
      } else if (!sub->mch || sub->mch.TrySend(m) != base::ChanStatus::kOk) {
        // The channel is full, or there is none.
        slow = true;
      }
    }
    if (slow) {
      sub->dropped++;
      bool wasSlow = sub->sc;
      // Stays set until a later message is accepted or NextMsg reports it, which is what limits
      // reports to one for each run of drops.
      sub->sc = true;
      if (sub->typ != SubscriptionType::ChanSubscription) {
        sub->pMsgs--;
        sub->pBytes -= len;
      }
      l.unlock();
      // Reported once per run of drops; the record's message link back to
      // the subscription goes with the dropped message.
      if (!wasSlow) reportAsyncErr(sub, ErrSlowConsumer);
      return;
    }
    if (js) {
      // Counts accepted messages only, since a dropped one is never consumed and would hold back
      // every flow control answer that waits for delivery to catch up.
      trackSequences(*js, m->Reply);
      if (sub->typ == SubscriptionType::ChanSubscription)
        fcReply = checkForFlowControlResponse(*sub, *js, sub->typ, sub->delivered, sub->mch);
    }
  } else if (ctrlType == 2 && !m->Reply.empty()) {
    // A flow control request is answered at once when everything accepted has been consumed;
    // otherwise the answer is held for a later delivery to release.
    if (getJSDelivered(*sub, *js, sub->typ, sub->delivered, sub->mch) >= js->fciseq)
      fcReply = m->Reply;
    else
      scheduleFlowControlResponse(*js, m->Reply);
  }
  sub->sc = false;
  l.unlock();
  // publish locks Conn::mu, which comes before the subscription's lock, so it has to wait until
  // here.
  if (!fcReply.empty()) (void)publish(fcReply, {}, nullptr, {});
  if (jsHold) sub->checkForSequenceMismatch(*m, jsHold);
}

// The body of the delivery task. The delivering flag keeps it to one per subscription, which
// preserves message order. It ends when the list runs empty, or on closing or reaching the limit,
// in which case it discards the rest and runs the done hook.
void Subscription::waitForMsgs() {
  bool taken = false;
  int64_t takenLen = 0;
  std::unique_lock l(mu);
  for (;;) {
    // The pending counts fall after the handler has returned, not when the message is taken.
    // checkDrained relies on this to avoid ending a drain while a handler is still at work.
    if (taken) {
      pMsgs--;
      pBytes -= takenLen;
      taken = false;
    }
    if (!pHead && !closed) {
      // Nothing left: the next message starts a new delivery task.
      delivering = false;
      return;
    }
    MsgPtr m = std::move(pHead);
    if (m) {
      pHead = std::move(m->next);
      if (!pHead) pTail = nullptr;
    }
    if (m && m->barrier) {
      auto bi = std::move(m->barrier);
      l.unlock();
      // A marker is not a message: it changes neither delivered nor the pending counts. The task
      // that brings refs from 1 to 0 runs the function, with no lock held.
      if (bi->refs.fetch_sub(1) == 1 && bi->f) bi->f();
      l.lock();
      continue;
    }
    const MsgHandler& cb = mcb;  // never changed once set (see processMsg)
    const uint64_t maxCount = max;
    const bool isClosed = closed;
    uint64_t count = 0;
    std::string fcReply;
    if (!isClosed) {
      count = ++delivered;
      if (jsi) fcReply = checkForFlowControlResponse(*this, *jsi, typ, delivered, mch);
    }
    l.unlock();
    auto nc = conn.lock();
    if (!fcReply.empty() && nc) (void)nc->publish(fcReply, {}, nullptr, {});
    if (isClosed) {
      l.lock();
      break;
    }
    // With a limit of 3, the third message still reaches the handler and then removes the
    // subscription below; a fourth would not be handed over.
    if (m && (maxCount == 0 || count <= maxCount)) {
      takenLen = static_cast<int64_t>(m->Data.size());
      taken = true;
      cb(m);
    }
    m.reset();
    if (maxCount > 0 && count >= maxCount) {
      if (nc) {
        // removeSub needs Conn::mu and takes the subscription's lock itself, so it is called with
        // that lock free. It leaves the done hook to this task because delivering is still set.
        std::lock_guard cl(nc->mu);
        nc->removeSub(shared_from_this());
      }
      l.lock();
      if (taken) {
        pMsgs--;
        pBytes -= takenLen;
        taken = false;
      }
      break;
    }
    l.lock();
  }
  discardPending(l);
  // Moved out under the lock so that it runs once, and called without the lock.
  auto done = std::move(pDone);
  pDone = nullptr;
  delivering = false;  // a hook set later gets a task of its own
  l.unlock();
  if (done) done();
}

// Enters and leaves with the lock held, but releases it around a barrier function. Markers among
// the discarded messages are still counted, or the Barrier they belong to would never complete.
void Subscription::discardPending(std::unique_lock<base::Mutex>& l) {
  while (pHead) {
    MsgPtr m = std::move(pHead);
    pHead = std::move(m->next);
    if (!pHead) pTail = nullptr;
    if (m->barrier) {
      auto bi = std::move(m->barrier);
      l.unlock();
      if (bi->refs.fetch_sub(1) == 1 && bi->f) bi->f();
      l.lock();
    }
  }
  pTail = nullptr;
}

// Runs f once every asynchronous subscription has worked through what was queued before this call.
// With no such subscription, f runs right here on the calling thread.
base::Error Conn::Barrier(std::function<void()> f) {
  std::unique_lock l(mu);
  if (status == Status::CLOSED) return ErrConnectionClosed;
  std::unique_lock t(subsMu);
  std::vector<SubPtr> async;
  for (auto& [sid, s] : subs)
    if (s->typ == SubscriptionType::AsyncSubscription) async.push_back(s);
  if (async.empty()) {
    t.unlock();
    l.unlock();
    if (f) f();
    return {};
  }
  auto bi = std::make_shared<barrierInfo>();
  // Set to the full count before any marker is queued, so a quick delivery task cannot reach zero
  // early. With three subscriptions, one of them closed, 3 becomes 2 here and the two tasks bring
  // it to 0.
  bi->refs = static_cast<int64_t>(async.size());
  bi->f = std::move(f);
  bool runNow = false;
  for (auto& s : async) {
    std::lock_guard sl(s->mu);
    if (s->closed) {  // its delivery task may be gone: count it as reached
      if (bi->refs.fetch_sub(1) == 1) runNow = true;
      continue;
    }
    auto marker = std::make_shared<Msg>();
    marker->barrier = bi;
    s->pushPending(std::move(marker));
  }
  t.unlock();
  l.unlock();
  // Reached when the last count fell to a closed subscription; f waits until the connection's
  // locks are free.
  if (runNow && bi->f) bi->f();
  return {};
}

// ---------------------------------------------------------------- removal

void Conn::removeSub(const SubPtr& s) {
  {
    // The caller holds Conn::mu. The table entry goes first, so the reader finds no record for
    // later messages; erasing a sid already gone does nothing.
    std::lock_guard t(subsMu);
    subs.erase(s->sid);
  }
  std::lock_guard l(s->mu);
  if (s->typ == SubscriptionType::SyncSubscription && s->mch) {
    // Closing wakes a NextMsg that is waiting. This is done for synchronous subscriptions alone,
    // since the channel of a ChanSubscription belongs to the caller.
    s->mch.Close();
    // Queued messages refer back to the subscription: drop them so the
    // queue and the record free each other.
    while (s->mch.TryRecv().ok()) {
    }
  }
  s->mch = {};
  if (s->jsi) {
    if (s->jsi->hbc) s->jsi->hbc.Stop();
    if (s->jsi->csfct) s->jsi->csfct.Stop();
    s->jsi->hbc = {};
    s->jsi->csfct = {};
    // The subscription's context task ends with it.
    if (s->jsi->cancel) std::exchange(s->jsi->cancel, nullptr)();
  }
  s->closed = true;
  // An idle subscription has no delivery task to run its done hook.
  s->runDoneHookIfIdle();
}

// Called with Conn::mu held while the connection closes. connClosed makes a later NextMsg report
// the closed connection rather than a bad subscription.
void Conn::closeSubscriptionsLocked() {
  std::unordered_map<int64_t, SubPtr> table;
  {
    std::lock_guard t(subsMu);
    // Emptying the table by a swap frees subsMu before the per-subscription work starts.
    table.swap(subs);
  }
  for (auto& [sid, s] : table) {
    std::lock_guard l(s->mu);
    s->closed = true;
    s->connClosed = true;
    if (s->typ == SubscriptionType::SyncSubscription && s->mch) {
      s->mch.Close();
      while (s->mch.TryRecv().ok()) {
      }
    }
    if (s->jsi) {
      if (s->jsi->hbc) s->jsi->hbc.Stop();
      if (s->jsi->csfct) s->jsi->csfct.Stop();
      if (s->jsi->cancel) std::exchange(s->jsi->cancel, nullptr)();
    }
    s->runDoneHookIfIdle();
  }
}

// Copies what the resend needs, so the lines are written without holding subscription locks. The
// table has no order of its own; sorting by sid makes the replay order definite.
std::vector<SubResendState> Conn::subscriptionsForResend() {
  std::vector<SubResendState> out;
  std::shared_lock t(subsMu);
  out.reserve(subs.size());
  for (auto& [sid, s] : subs) {
    std::lock_guard l(s->mu);
    // An ordered consumer's reset moves it to a new inbox.
    const std::string& subject = s->jsi && s->jsi->ordered && !s->jsi->deliver.empty() ? s->jsi->deliver : s->Subject;
    out.push_back({s->sid, subject, s->Queue, s->max, s->delivered});
  }
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.sid < b.sid; });
  return out;
}

// Serves three cases. A positive maxMsgs sets a limit and removes the record later, zero removes
// it now, and drainMode keeps it until checkDrained finds the queue empty.
base::Error Subscription::unsubscribe(int64_t maxMsgs, bool drainMode) {
  std::string limit;
  if (maxMsgs > 0) {
    std::lock_guard l(mu);
    max = static_cast<uint64_t>(maxMsgs);
    // The limit is a total, not a remainder: with 4 delivered and a maximum of 10, the line
    // carries 10. With 12 already delivered, limit stays empty and the subscription is removed at
    // once.
    if (delivered < max) AppendInt(limit, maxMsgs);
  }
  auto nc = conn.lock();
  if (!nc) return ErrConnectionClosed;
  SubPtr self = shared_from_this();
  {
    std::lock_guard l(nc->mu);
    if (nc->status == Status::CLOSED) return ErrConnectionClosed;
    {
      std::shared_lock t(nc->subsMu);
      // Already removed, which counts as success.
      if (nc->subs.find(sid) == nc->subs.end()) return {};
    }
    if (limit.empty() && !drainMode) nc->removeSub(self);
    if (drainMode) base::Go([self] { self->checkDrained(); });
    if (nc->status != Status::RECONNECTING) {
      std::string line = "UNSUB ";
      AppendInt(line, sid);
      line += ' ';
      line += limit;
      line += "\r\n";
      (void)nc->bw->appendString(line);
      nc->kickFlusher();
    }
  }
  std::function<void()> cancel;
  {
    std::lock_guard l(mu);
    if (jsi && jsi->cancel) cancel = std::exchange(jsi->cancel, nullptr);
  }
  // The hook is taken out under the lock, so it runs once, and called with no lock held.
  if (cancel) cancel();
  return {};
}

// State is copied first and the lock released before the connection is questioned. The consumer is
// deleted after interest has ended, and only if dc was set.
base::Error Subscription::Unsubscribe() {
  std::shared_ptr<Conn> nc;
  bool isClosed, dc;
  {
    std::lock_guard l(mu);
    nc = conn.lock();
    isClosed = closed;
    dc = jsi && jsi->dc;
  }
  if (!nc || nc->IsClosed()) return ErrConnectionClosed;
  if (isClosed) return ErrBadSubscription;
  if (nc->IsDraining()) return ErrConnectionDraining;
  if (auto e = unsubscribe(0, false)) return e;
  if (dc) return deleteConsumer();
  return {};
}

// The limit counts from the start of the subscription, not from this call. Zero or less ends the
// subscription immediately.
base::Error Subscription::AutoUnsubscribe(int64_t maxMsgs) {
  {
    std::lock_guard l(mu);
    if (conn.expired() || closed) return ErrBadSubscription;
  }
  return unsubscribe(maxMsgs, false);
}

// Returns at once: the UNSUB is queued, messages already received are still delivered, and a
// background task removes the record.
base::Error Subscription::Drain() {
  if (conn.expired()) return ErrBadSubscription;
  return unsubscribe(0, true);
}

// The flush comes first so that the UNSUB is on its way before the pending count is judged. After
// that the count is polled every 100 ms until it is zero.
void Subscription::checkDrained() {
  auto nc = conn.lock();
  if (!nc) return;
  (void)nc->FlushTimeout(std::chrono::seconds(10));
  bool dc;
  {
    std::lock_guard l(mu);
    dc = jsi && jsi->dc;
  }
  for (;;) {
    if (nc->IsClosed()) return;
    bool done;
    {
      std::lock_guard l(mu);
      // A ChanSubscription does not use pMsgs, so it passes on the first look.
      done = closed || pMsgs == 0;
    }
    if (done) {
      {
        std::lock_guard l(nc->mu);
        nc->removeSub(shared_from_this());
      }
      if (dc) {
        if (auto e = deleteConsumer()) {
          std::lock_guard l(nc->mu);
          nc->pushErr(shared_from_this(), e);
        }
      }
      return;
    }
    base::SleepFor(std::chrono::milliseconds(100));
  }
}

// ---------------------------------------------------------------- NextMsg

base::Error Subscription::validateNextMsgState(bool pullSubInternal) {
  // The caller holds mu. The checks are ordered so that the most telling reason wins: a closed
  // connection first, then a limit reached, then plain removal.
  if (connClosed) return ErrConnectionClosed;
  if (!mch) {
    if (max > 0 && delivered >= max) return ErrMaxMessages;
    if (closed) return ErrBadSubscription;
  }
  if (mcb) return ErrSyncSubRequired;
  if (sc) {
    // Cleared as it is reported, so the next call goes on to the messages still queued.
    sc = false;
    return ErrSlowConsumer;
  }
  if (jsi && jsi->pull && !pullSubInternal) return ErrTypeSubscription;
  return {};
}

base::Error Subscription::getNextMsgErr() {
  std::lock_guard l(mu);
  return connClosed ? ErrConnectionClosed : ErrBadSubscription;
}

// Does for NextMsg what waitForMsgs does for handlers: counts the message, lowers the pending
// figures and applies the limit. With a limit of 3, the third message is returned and removes the
// subscription, while a further one yields ErrMaxMessages.
base::Error Subscription::processNextMsgDelivered(const MsgPtr& m) {
  uint64_t count, maxCount;
  std::string fcReply;
  {
    std::lock_guard l(mu);
    count = ++delivered;
    maxCount = max;
    if (jsi) fcReply = checkForFlowControlResponse(*this, *jsi, typ, delivered, mch);
    if (typ == SubscriptionType::SyncSubscription) {
      pMsgs--;
      pBytes -= static_cast<int64_t>(m->Data.size());
    }
  }
  auto nc = conn.lock();
  if (!fcReply.empty() && nc) (void)nc->publish(fcReply, {}, nullptr, {});
  if (maxCount > 0) {
    if (count > maxCount) return ErrMaxMessages;
    if (count == maxCount && nc) {
      std::lock_guard l(nc->mu);
      nc->removeSub(shared_from_this());
    }
  }
  // An empty message with this status stands for a request that nobody serves, so it becomes an
  // error.
  if (m->Data.empty() && m->Header.Get(kStatusHdr) == kNoResponders) return ErrNoResponders;
  return {};
}

// The channel is copied under the lock and waited on without it. Removal closes that same channel,
// which ends the wait, and getNextMsgErr then supplies the reason.
base::Result<MsgPtr> Subscription::nextMsgWithContext(const base::Context* ctx, base::Deadline deadline,
                                                      bool pullSubInternal, bool waitIfNoMsg) {
  base::Chan<MsgPtr> ch;
  {
    std::lock_guard l(mu);
    if (auto e = validateNextMsgState(pullSubInternal)) return base::Unexpected(e);
    ch = mch;
  }
  // Tried before the deadline and context are looked at, so a queued message wins over an expired
  // deadline.
  auto r = ch.TryRecv();
  if (r.status == base::ChanStatus::kWouldBlock) {
    if (pullSubInternal && !waitIfNoMsg) return base::Unexpected(ErrNoMessages);
    base::Chan<MsgPtr>::RecvCase c(ch);
    int k = base::Select({&c}, {.deadline = deadline, .ctx = ctx});
    if (k == base::kSelectTimeout) return base::Unexpected(ErrTimeout);
    if (k == base::kSelectCanceled) return base::Unexpected(ctx->Err());
    r.status = c.ok ? base::ChanStatus::kOk : base::ChanStatus::kClosed;
    r.value = std::move(c.value);
  }
  if (r.status != base::ChanStatus::kOk || !r.value || !*r.value) return base::Unexpected(getNextMsgErr());
  MsgPtr m = std::move(*r.value);
  if (auto e = processNextMsgDelivered(m)) return base::Unexpected(e);
  return m;
}

base::Result<MsgPtr> Subscription::NextMsg(base::Duration timeout) {
  // A non-positive timeout still takes a message that is already queued.
  return nextMsgWithContext(nullptr, base::DeadlineIn(timeout > base::Duration::zero() ? timeout : base::Duration(1)),
                            false, true);
}

base::Result<MsgPtr> Subscription::NextMsgWithContext(const base::Context& ctx) {
  // A context that has already ended must not consume a message.
  if (auto e = ctx.Err()) return base::Unexpected(e);
  return nextMsgWithContext(&ctx, base::kNoDeadline, false, true);
}

// ---------------------------------------------------------------- queries

SubscriptionType Subscription::Type() {
  std::lock_guard l(mu);
  if (jsi && jsi->pull) return SubscriptionType::PullSubscription;
  return typ;
}

bool Subscription::IsValid() {
  std::lock_guard l(mu);
  return !conn.expired() && !closed;
}

// A macro because the lock it takes has to last to the end of the calling method. fail turns the
// error into that method's return type. Channel subscriptions are refused since processMsg keeps
// no pending counts for them.
#define RIVU_SUB_CHECK(fail)                                    \
  std::lock_guard l(mu);                                        \
  if (conn.expired() || closed) return fail(ErrBadSubscription); \
  if (typ == SubscriptionType::ChanSubscription) return fail(ErrTypeSubscription)

namespace {
base::Result<std::pair<int64_t, int64_t>> PairErr(base::Error e) {
  return base::Unexpected(std::move(e));
}
base::Error PlainErr(base::Error e) { return e; }
}  // namespace

base::Result<std::pair<int64_t, int64_t>> Subscription::Pending() {
  RIVU_SUB_CHECK(PairErr);
  return std::pair{pMsgs, pBytes};
}
base::Result<std::pair<int64_t, int64_t>> Subscription::MaxPending() {
  RIVU_SUB_CHECK(PairErr);
  return std::pair{pMsgsMax, pBytesMax};
}
base::Result<std::pair<int64_t, int64_t>> Subscription::PendingLimits() {
  RIVU_SUB_CHECK(PairErr);
  return std::pair{pMsgsLimit, pBytesLimit};
}
base::Result<int64_t> Subscription::QueuedMsgs() {
  // Pending takes the lock itself, so none is held here.
  auto p = Pending();
  if (!p) return base::Unexpected(p.error());
  return p->first;
}
base::Error Subscription::ClearMaxPending() {
  RIVU_SUB_CHECK(PlainErr);
  pMsgsMax = pBytesMax = 0;
  return {};
}
base::Error Subscription::SetPendingLimits(int64_t msgLimit, int64_t bytesLimit) {
  RIVU_SUB_CHECK(PlainErr);
  // Zero is refused; a negative value means no limit, as processMsg tests only limits above zero.
  if (msgLimit == 0 || bytesLimit == 0) return ErrInvalidArg;
  pMsgsLimit = msgLimit;
  pBytesLimit = bytesLimit;
  return {};
}
#undef RIVU_SUB_CHECK

// From here on the handler runs on the reader, so a slow one holds up every subscription of the
// connection.
void Subscription::DeliverInline() {
  std::lock_guard l(mu);
  inlineDelivery = true;
}

void Subscription::DeliverInlineWhen(std::function<bool()> ready) {
  std::lock_guard l(mu);
  // The first hook stays for good: processMsg calls it by reference after releasing the lock, and
  // replacing it could destroy it in mid-call.
  if (!inlineWhen) inlineWhen = std::move(ready);
}

base::Result<int64_t> Subscription::Delivered() {
  std::lock_guard l(mu);
  if (conn.expired() || closed) return base::Unexpected(ErrBadSubscription);
  return static_cast<int64_t>(delivered);
}
base::Result<int64_t> Subscription::Dropped() {
  std::lock_guard l(mu);
  if (conn.expired() || closed) return base::Unexpected(ErrBadSubscription);
  return dropped;
}

// ------------------------------------------------ stream-consumer hooks

namespace {

// 2 × d, saturating at the largest duration.
base::Duration twice(base::Duration d) {
  using Rep = base::Duration::rep;
  if (d.count() > std::numeric_limits<Rep>::max() / 2) return base::Duration::max();
  return d * 2;
}

// The instant `d` from now, saturating at the end of time.
base::TimePoint fromNow(base::Duration d) {
  auto now = base::Now();
  // Compares by subtraction because the sum itself could overflow.
  if (d > base::TimePoint::max() - now) return base::TimePoint::max();
  return now + d;
}

// Builds lines such as "UNSUB 7 4"; an empty arg leaves a trailing blank, the same form
// unsubscribe sends.
std::string protoLine(std::string_view op, int64_t sid, std::string_view arg) {
  std::string line(op);
  line += ' ';
  AppendInt(line, sid);
  line += ' ';
  line += arg;
  line += "\r\n";
  return line;
}

}  // namespace

// The gap is the server's last consumer sequence less the one seen here: 15 against 12 reads as 3
// behind.
std::string ErrConsumerSequenceMismatch::Error() const {
  return fmt::format(
      "rivu: sequence mismatch for consumer at sequence {} ({} sequences behind), should restart consumer from "
      "stream sequence {}",
      ConsumerSequence, LastConsumerSequence - ConsumerSequence, StreamResumeSequence);
}

base::Error MakeError(const ErrConsumerSequenceMismatch& e) {
  return base::Error::WithDetail(e.Error(), std::make_shared<const consumerSequenceMismatchDetail>(e));
}

// May be called after closing: if no delivery task is left, one is started to run the hook.
void Subscription::SetDoneHook(std::function<void()> f) {
  std::lock_guard l(mu);
  pDone = std::move(f);
  runDoneHookIfIdle();
}

// Setting the hook and reading pending share one lock hold, so the two belong to the same moment.
// Without stream state there is no figure to return.
std::optional<uint64_t> Subscription::setDoneHookWithPending(std::function<void()> f) {
  std::lock_guard l(mu);
  pDone = std::move(f);
  runDoneHookIfIdle();
  if (!jsi) return std::nullopt;
  return jsi->pending;
}

// Needs mu held. A task already running calls the hook itself on its way out. Otherwise a new
// waitForMsgs finds the subscription closed and the list empty, and goes straight to the hook.
void Subscription::runDoneHookIfIdle() {
  if (!closed || delivering || !pDone || typ != SubscriptionType::AsyncSubscription) return;
  delivering = true;
  // Runs next on the reader's worker, as a woken delivery task would.
  if (!base::GoNext([s = shared_from_this()] { s->waitForMsgs(); })) delivering = false;
}

// Returns true when the message must be discarded because a sequence is missing. If consumer
// sequence 5 is due, 5 passes and makes 6 the next; a 7 then starts a reset, which asks the stream
// to resume after the last accepted message. Replies without sequence fields pass unchecked.
bool Subscription::checkOrderedMsgs(const Msg& m, std::unique_lock<base::Mutex>& l) {
  if (m.Reply.empty()) return false;
  std::string_view sf, df;
  if (!getSequenceFields(m.Reply, sf, df)) return false;
  const uint64_t sseq = parseNum(sf);
  const uint64_t dseq = parseNum(df);
  if (dseq != jsi->dseq) {
    resetOrderedConsumer(jsi->sseq + 1, l);
    return true;
  }
  jsi->dseq = dseq + 1;
  jsi->sseq = sseq;
  return false;
}

// Compares the consumer sequence of the last accepted message with the one a heartbeat announces.
// A difference means messages were lost on the way: an ordered consumer is rebuilt, others get an
// error report.
void Subscription::checkForSequenceMismatch(const Msg& m, const std::shared_ptr<jsSub>& js) {
  std::string cmeta;
  bool ordered;
  {
    std::lock_guard l(mu);
    cmeta = js->cmeta;
    ordered = js->ordered;
    js->active = true;
  }
  if (cmeta.empty()) return;
  std::string_view sf, df;
  if (!getSequenceFields(cmeta, sf, df)) return;
  const auto& vals = m.Header.Values("Rivu-Last-Consumer");
  // An absent or repeated header becomes an empty string, which is still compared below.
  const std::string last = vals.size() == 1 ? vals.front() : std::string();
  if (df == last) return;
  if (ordered) {
    std::unique_lock l(mu);
    if (jsi) resetOrderedConsumer(jsi->sseq + 1, l);
    return;
  }
  handleConsumerSequenceMismatch(MakeError(ErrConsumerSequenceMismatch{parseNum(sf), parseNum(df), parseNum(last)}));
}

// Takes Conn::mu, so the caller must not hold the subscription's lock.
void Subscription::handleConsumerSequenceMismatch(base::Error err) {
  auto nc = conn.lock();
  if (!nc) return;
  std::lock_guard l(nc->mu);
  nc->pushErr(shared_from_this(), std::move(err));
}

// Switches the subscription to a new sid and inbox, then leaves the server traffic to a task.
// Called with the lock held and returns with it held, though applyNewSID lets go of it in between.
// Messages still arriving under the old sid find no table entry and are dropped.
void Subscription::resetOrderedConsumer(uint64_t sseq, std::unique_lock<base::Mutex>& l) {
  auto nc = conn.lock();
  if (!jsi || !nc || closed) return;
  std::string remaining;
  if (max > 0) {
    if (jsi->fciseq >= max) {
      // Nothing more is wanted: only end interest in the old sid.
      base::Go([nc, line = protoLine("UNSUB", sid, "")] {
        std::lock_guard cl(nc->mu);
        if (nc->status == Status::CLOSED || nc->status == Status::RECONNECTING) return;
        (void)nc->bw->appendString(line);
        nc->kickFlusher();
      });
      return;
    }
    // The new sid is counted from zero by the server, so it gets the remainder: a limit of 10 with
    // 6 accepted leaves 4.
    AppendInt(remaining, static_cast<int64_t>(max - jsi->fciseq));
  }
  const int64_t oldSid = applyNewSID(l);
  // Zero means the table no longer held this subscription. The rest is tested again because the
  // lock was released.
  if (oldSid == 0 || !jsi || closed) return;
  std::string inbox = nc->NewInbox();
  // Set before the task starts, so a reconnect in the meantime already subscribes to the new
  // inbox.
  jsi->deliver = inbox;
  // Needs its own task: Conn::mu may not be taken under the subscription's lock, and the reader,
  // which may be the caller, must stay free to receive the reply to the create request.
  base::Go([self = shared_from_this(), oldSid, newSid = sid.load(), inbox = std::move(inbox),
            remaining = std::move(remaining), sseq]() mutable {
    self->orderedReset(oldSid, newSid, std::move(inbox), std::move(remaining), sseq);
  });
}

int64_t Subscription::applyNewSID(std::unique_lock<base::Mutex>& l) {
  auto nc = conn.lock();
  if (!nc) return 0;
  // subsMu comes before the subscription's lock, so the latter is given up for the table change
  // and taken again before returning.
  l.unlock();
  int64_t old = 0;
  {
    std::lock_guard t(nc->subsMu);
    auto it = nc->subs.find(sid);
    if (it != nc->subs.end() && it->second.get() == this) {
      old = sid;
      nc->subs.erase(it);
      const int64_t ns = ++nc->ssid;
      nc->subs.emplace(ns, shared_from_this());
      sid = ns;
    }
  }
  l.lock();
  return old;
}

// Moves the server's interest to the new inbox first, so that nothing the new consumer sends is
// missed, then resets the local state and finally asks for the consumer.
void Subscription::orderedReset(int64_t oldSid, int64_t newSid, std::string inbox, std::string remaining,
                                uint64_t sseq) {
  auto nc = conn.lock();
  if (!nc) return;
  {
    std::lock_guard cl(nc->mu);
    if (nc->status == Status::CLOSED) return;
    // While reconnecting, the resend after the reconnect names the new inbox.
    if (nc->status != Status::RECONNECTING) {
      std::string lines = protoLine("UNSUB", oldSid, "");
      lines += "SUB ";
      lines += inbox;
      lines += "  ";
      AppendInt(lines, newSid);
      lines += "\r\n";
      if (!remaining.empty()) lines += protoLine("UNSUB", newSid, remaining);
      (void)nc->bw->appendString(lines);
      nc->kickFlusher();
    }
  }
  std::shared_ptr<js> j;
  std::string stream;
  base::Result<std::string> body = std::string();
  {
    std::lock_guard l(mu);
    if (!jsi || closed || !jsi->ccreq || !jsi->ccreq->Config) return;
    // A new consumer numbers its deliveries from 1. Flow control and sequence data of the old one
    // no longer apply and are cleared with it.
    jsi->dseq = 1;
    jsi->cmeta.clear();
    jsi->fcr.clear();
    jsi->fcd = 0;
    jsi->deliver = inbox;
    auto& cfg = *jsi->ccreq->Config;
    cfg.DeliverSubject = inbox;
    cfg.DeliverPolicy = DeliverPolicy::ByStartSequence;
    cfg.OptStartSeq = sseq;
    // Encoded under the lock, since another reset may change the same configuration.
    body = Marshal(*jsi->ccreq);
    j = jsi->js.lock();
    stream = jsi->stream;
  }
  if (!j) return;
  auto fail = [&](const base::Error& cause) {
    handleConsumerSequenceMismatch(base::Error::WithCause(cause.Text() + ": recreating ordered consumer", cause));
    (void)unsubscribe(0, true);
  };
  if (!body) return fail(body.error());
  auto r = nc->Request(j->apiSubj("CONSUMER.CREATE." + stream), *body, j->opts().wait);
  if (!r) {
    // No answer is not final: the subscription stays, and a running heartbeat check starts another
    // reset if silence continues. Other errors are reported and end the subscription.
    if (r.error() == ErrNoResponders || r.error() == ErrTimeout) return;
    return fail(r.error());
  }
  consumerResponse cr;
  if (auto e = Unmarshal((*r)->Data, cr)) return fail(e);
  if (cr.resp.Error) return fail(NewAPIError(*cr.resp.Error));
  if (!cr.info) return fail(ErrConsumerNotFound);  // a reply with neither error nor record
  std::lock_guard l(mu);
  // Keeps deleteConsumer pointed at the consumer now in use.
  if (jsi) jsi->consumer = cr.info->Name;
}

void Subscription::scheduleHeartbeatCheck() {
  std::lock_guard l(mu);
  if (!jsi || closed) return;
  // Allows for one late heartbeat: an interval of 5 s is checked every 10 s.
  const auto d = twice(jsi->hbi);
  if (jsi->hbc) {
    jsi->hbc.ResetAt(fromNow(d));
    return;
  }
  // The timer holds the subscription weakly, so it does not keep a dropped one alive.
  jsi->hbc = base::AfterFuncAt(fromNow(d), [w = weak_from_this()] {
    if (auto s = w.lock()) s->activityCheck();
  });
}

// The active flag is set by traffic and cleared at each check, so finding it clear means a whole
// period of silence. An ordered consumer on a live connection is then rebuilt; in other cases
// ErrConsumerNotActive is reported.
void Subscription::activityCheck() {
  std::unique_lock l(mu);
  if (!jsi || closed) return;
  const bool wasActive = jsi->active;
  if (jsi->hbc) jsi->hbc.ResetAt(fromNow(twice(jsi->hbi)));
  jsi->active = false;
  const bool ordered = jsi->ordered;
  l.unlock();
  if (wasActive) return;
  auto nc = conn.lock();
  if (!nc) return;
  if (!ordered || nc->Status() != Status::CONNECTED) {
    handleConsumerSequenceMismatch(ErrConsumerNotActive);
    return;
  }
  l.lock();
  if (jsi) resetOrderedConsumer(jsi->sseq + 1, l);
}

// The caller empties its channel without any call into this code, so a held flow control answer is
// looked at every 250 ms. The first call merely starts the timer, and closing ends the cycle.
void Subscription::chanSubcheckForFlowControlResponse() {
  std::string fc;
  {
    std::lock_guard l(mu);
    if (closed || !jsi) return;
    auto again = [w = weak_from_this()] {
      if (auto s = w.lock()) s->chanSubcheckForFlowControlResponse();
    };
    if (!jsi->csfct) {
      jsi->csfct = base::AfterFunc(std::chrono::milliseconds(250), again);
      return;
    }
    fc = checkForFlowControlResponse(*this, *jsi, typ, delivered, mch);
    jsi->csfct.Reset(std::chrono::milliseconds(250));
  }
  if (fc.empty()) return;
  if (auto nc = conn.lock()) (void)nc->publish(fc, {}, nullptr, {});
}

// Copies the names under the lock and makes the call without it. With no stream state, or its
// context gone, there is nothing to delete and that counts as success.
base::Error Subscription::deleteConsumer() {
  std::shared_ptr<js> j;
  std::string stream, consumer;
  {
    std::lock_guard l(mu);
    if (!jsi) return {};
    j = jsi->js.lock();
    stream = jsi->stream;
    consumer = jsi->consumer;
  }
  if (!j) return {};
  return j->DeleteConsumer(stream, consumer);
}

}  // namespace torvan::broker::client::rivu
