// Delivery of stored messages to subscriptions, acknowledgements and
// redelivery.
//
// Locks: a channel's subStore lock, then a queue group's lock, then one
// subscription's lock. No two subscription locks are ever held together.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/text.h"
#include "broker/server/divo/server/server.h"

namespace torvan::broker::server::divo::server {

namespace {

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(base::WallClock::now().time_since_epoch()).count();
}

// Expiry order: two known, different expiries in time order; otherwise the
// lower sequence first.
bool byExpire(const pendingMsg& a, const pendingMsg& b) {
  if (a.expire != 0 && b.expire != 0 && a.expire != b.expire) return a.expire < b.expire;
  return a.seq < b.seq;
}

std::vector<pendingMsg> makeSortedPendingMsgs(const subState& sub) {
  std::vector<pendingMsg> out;
  out.reserve(sub.acksPending.size());
  for (auto& [seq, exp] : sub.acksPending) out.push_back({seq, exp});
  std::stable_sort(out.begin(), out.end(), byExpire);
  return out;
}

constexpr int64_t kRedeliveryAllowance = 15'000'000;  // 15 ms in ns

// Whether a pending message of a redelivery walk is still as the walk found
// it; sub's lock is held. Two walks may overlap (the ack timer and the
// start-up redelivery, or a hand-over's timer): the first to send it moves
// its expiry, and the other then leaves it alone instead of sending it twice.
bool stillDue(const subState& sub, const pendingMsg& pm) {
  auto it = sub.acksPending.find(pm.seq);
  return it != sub.acksPending.end() && it->second == pm.expire;
}

// Lifts sub's stall once it is below its in-flight limit; sub's lock is held,
// and for a queue member the group's too. True when it did.
bool unstall(const QueueStatePtr& qs, subState& sub) {
  if (!sub.stalled || sub.acksPending.size() >= static_cast<size_t>(sub.MaxInFlight)) return false;
  sub.stalled = false;
  if (qs && qs->stalledSubCount > 0) qs->stalledSubCount--;
  return true;
}

}  // namespace

void DivoServer::setAckTimer(const SubStatePtr& sub, base::Duration d) {
  std::weak_ptr<DivoServer> ws = weak_from_this();
  std::weak_ptr<subState> wsub = sub;
  if (sub->ackTimer) {
    sub->ackTimer.Reset(d);
    return;
  }
  const uint64_t gen = sub->ackTimerGen;
  sub->ackTimer = base::AfterFunc(d, [ws, wsub, gen] {
    auto self = ws.lock();
    auto s = wsub.lock();
    if (self && s) self->performAckExpirationRedelivery(s, false, gen);
  });
}

// ---------------------------------------------------------------------------
// Sending.

std::pair<bool, bool> DivoServer::sendMsgToSub(const SubStatePtr& sub, const pb::MsgProto& m, bool force) {
  if (!sub) return {false, false};
  if (!sub->initialized || sub->ClientID.empty() || (sub->newOnHold && !m.Redelivered)) return {false, false};
  uint32_t p = static_cast<uint32_t>(sub->acksPending.size());
  if (!force && p >= static_cast<uint32_t>(sub->MaxInFlight)) {
    sub->stalled = true;
    return {false, false};
  }
  if (trace)
    log->Tracef("[Client:%s] %s msg to subid=%d, subject=%s, seq=%d", sub->ClientID,
                m.Redelivered ? "Redelivering" : "Delivering", sub->ID, sub->subject, m.Sequence);
  std::string bytes;
  if (m.Redelivered) {
    auto& counts = sub->qstate ? sub->qstate->rdlvCount : sub->rdlvCount;
    uint32_t& n = counts[m.Sequence];
    if (++n == 0) ++n;
    pb::MsgProto copy = m;
    copy.RedeliveryCount = n;
    bytes = copy.Marshal();
  } else {
    bytes = m.Marshal();
  }
  if (bytes.empty()) {
    std::fprintf(stderr, "store implementation returned an empty message\n");
    std::abort();
  }
  if (Error err = ncs->Publish(sub->Inbox, bytes)) {
    log->Errorf("[Client:%s] Failed sending to subid=%d, subject=%s, seq=%d, err=%s", sub->ClientID, sub->ID,
                sub->subject, m.Sequence, err);
    return {false, false};
  }
  stats.outMsgs.fetch_add(1, std::memory_order_relaxed);
  stats.outBytes.fetch_add(static_cast<int64_t>(bytes.size()), std::memory_order_relaxed);
  if (!sub->ackTimer) setAckTimer(sub, sub->ackWait);
  int64_t aw = std::chrono::duration_cast<std::chrono::nanoseconds>(sub->ackWait).count();
  if (auto it = sub->acksPending.find(m.Sequence); it != sub->acksPending.end()) {
    // A redelivery gives the subscriber a whole ack wait: counted from the
    // old expiry while that is still ahead (a message due within the
    // redelivery allowance), else from now. An expiry long past (a durable
    // resumed after a while offline) would make it due again at once.
    const int64_t now = nowNanos();
    it->second = std::max(it->second, now) + aw;
    return {true, true};
  }
  if (isClustered) collectSentOrAck(*sub, true, m.Sequence);
  if (Error err = sub->store->AddSeqPending(sub->ID, m.Sequence)) {
    log->Errorf("[Client:%s] Unable to add pending message to subid=%d, subject=%s, seq=%d, err=%s", sub->ClientID,
                sub->ID, sub->subject, m.Sequence, err);
    return {false, false};
  }
  if (m.Sequence > sub->LastSent) sub->LastSent = m.Sequence;
  sub->acksPending[m.Sequence] = nowNanos() + aw;
  if (!force && p + 1 == static_cast<uint32_t>(sub->MaxInFlight)) {
    sub->stalled = true;
    return {true, false};
  }
  return {true, true};
}

stores::MsgPtr DivoServer::getNextMsg(const ChannelPtr& c, uint64_t& nextSeq, uint64_t& lastSent) {
  auto& ms = *c->store->Msgs;
  for (int attempt = 0;; ++attempt) {
    auto m = ms.Lookup(nextSeq);
    if (!m) {
      log->Errorf("Error looking up message %s:%d (%s)", c->name, nextSeq, m.error());
      return nullptr;
    }
    if (*m) return *m;
    auto fl = ms.FirstAndLastSequence();
    uint64_t first = fl ? fl->first : 0, last = fl ? fl->last : 0;
    if (nextSeq >= last) return nullptr;
    if (nextSeq < first) {
      nextSeq = first;
      lastSent = first - 1;
      continue;
    }
    // A hole inside the stored range: look again once, then skip it.
    if (attempt > 0) {
      nextSeq++;
      lastSent++;
    }
  }
}

void DivoServer::sendAvailableMessages(const ChannelPtr& c, const SubStatePtr& sub) {
  std::unique_lock g(sub->mu);
  for (uint64_t next = sub->LastSent + 1; !sub->stalled; ++next) {
    auto m = getNextMsg(c, next, sub->LastSent);
    if (!m) break;
    auto [sent, more] = sendMsgToSub(sub, *m, false);
    if (!sent || !more) break;
  }
}

// The member to send to: the first, in list order, with the fewest pending
// messages that is neither stalled nor missing heartbeats, and can take a
// message at all (set up, and not on its way out with its client already
// cleared); the first member when none qualifies. A chosen first member moves
// to the end so that equally loaded members take turns.
//
// Passing over a member that cannot take a message matters: the group's
// delivery loop stops at the first message it could not send, and nothing
// restarts it for the members still waiting.
static SubStatePtr findBestQueueSub(std::vector<SubStatePtr>& subs) {
  SubStatePtr best;
  size_t bestIdx = 0;
  size_t bestPending = 0;
  for (size_t i = 0; i < subs.size(); ++i) {
    auto& s = subs[i];
    size_t pending;
    bool stalled, failed, ready;
    {
      std::shared_lock g(s->mu);
      pending = s->acksPending.size();
      stalled = s->stalled;
      failed = s->hasFailedHB;
      ready = s->initialized && !s->ClientID.empty();
    }
    if (stalled || failed || !ready) continue;
    if (!best || pending < bestPending) {
      best = s;
      bestIdx = i;
      bestPending = pending;
    }
  }
  if (!best && !subs.empty()) {
    best = subs[0];
    bestIdx = 0;
  }
  if (best && subs.size() >= 2 && bestIdx == 0) std::rotate(subs.begin(), subs.begin() + 1, subs.end());
  return best;
}

std::pair<SubStatePtr, bool> DivoServer::sendMsgToQueueGroup(const QueueStatePtr& qs, const pb::MsgProto& m,
                                                             bool force, const SubStatePtr& holder) {
  SubStatePtr sub = findBestQueueSub(qs->subs);
  if (!sub) return {nullptr, false};
  if (holder && sub != holder) {
    // A redelivery moves to another member only when that one has room:
    // forced onto a member at its limit, it would be parked there.
    std::shared_lock g(sub->mu);
    if (sub->acksPending.size() >= static_cast<size_t>(std::max(sub->MaxInFlight, 1))) {
      g.unlock();
      sub = holder;
    }
  }
  std::unique_lock g(sub->mu);
  bool wasStalled = sub->stalled;
  auto [sent, more] = sendMsgToSub(sub, m, force);
  (void)more;
  if (!force && !wasStalled && sub->stalled) qs->stalledSubCount++;
  if (sent && sub->LastSent > qs->lastSent) qs->lastSent = sub->LastSent;
  return {sub, sent};
}

void DivoServer::sendAvailableMessagesToQueue(const ChannelPtr& c, const QueueStatePtr& qs) {
  if (!c || !qs) return;
  std::unique_lock g(qs->mu);
  if (qs->subs.empty() || qs->newOnHold) return;
  // What the group holds for want of room goes first.
  if (qs->shadow && !sendHeldToQueue(c, qs)) return;
  for (uint64_t next = qs->lastSent + 1; qs->stalledSubCount < static_cast<int>(qs->subs.size()); ++next) {
    auto m = getNextMsg(c, next, qs->lastSent);
    if (!m) break;
    auto [sub, sent] = sendMsgToQueueGroup(qs, *m, false);
    if (!sent) break;
  }
}

void DivoServer::processMsg(const ChannelPtr& c) {
  auto& ss = *c->ss;
  std::shared_lock g(ss.mu);
  for (auto& sub : ss.psubs) sendAvailableMessages(c, sub);
  for (auto& [name, qs] : ss.qsubs) sendAvailableMessagesToQueue(c, qs);
}

// ---------------------------------------------------------------------------
// Acknowledgements.

void DivoServer::processAckMsg(const rivu::MsgPtr& m) {
  pb::Ack ack;
  if (Error err = ack.Unmarshal(m->Data)) {
    spb::CtrlMsg cm;
    if (cm.Unmarshal(m->Data)) log->Errorf("Unable to unmarshal Ack: %s", err);
    return;
  }
  ChannelPtr c = channels->get(ack.Subject);
  if (!c) {
    log->Errorf("Unable to process ack seq=%d, channel %s not found", ack.Sequence, ack.Subject);
    return;
  }
  SubStatePtr sub = c->ss->LookupByAckInbox(m->Subject);
  if (!sub) return;
  processAck(c, sub, ack.Sequence, true);
  // The store buffers what it writes until a publish on the channel or the
  // periodic sync; an acknowledgement left there dies with the process, and
  // its message is delivered again after a restart (a subscriber that only
  // reads would get every message it acknowledged since the channel's last
  // publish a second time). So the acknowledgements are written through once
  // no more of them wait on this subscription: one write for a run of them.
  auto pending = m->Sub ? m->Sub->Pending() : base::Result<std::pair<int64_t, int64_t>>(std::pair<int64_t, int64_t>{});
  if (pending && pending->first <= 1)
    if (Error err = c->store->Subs->Flush())
      log->Errorf("unable to flush sub store of channel %s: %s", base::Quote(c->name), err);
}

// Records in sub's store (and, clustered, in its replication batch) that seq
// is acknowledged; sub's lock is held. A store failure is logged and returned.
Error DivoServer::persistAck(subState& sub, uint64_t seq) {
  if (isClustered) collectSentOrAck(sub, false, seq);
  Error err = sub.store->AckSeqPending(sub.ID, seq);
  if (err)
    log->Errorf("[Client:%s] Unable to persist ack for subid=%d, subject=%s, seq=%d, err=%s", sub.ClientID, sub.ID,
                sub.subject, seq, err);
  return err;
}

void DivoServer::processAck(const ChannelPtr& c, const SubStatePtr& sub, uint64_t seq, bool fromUser) {
  QueueStatePtr qs;
  {
    std::shared_lock g(sub->mu);
    qs = sub->qstate;
  }
  std::unique_lock<base::RWMutex> qg;
  if (qs) qg = std::unique_lock(qs->mu);
  std::unique_lock sg(sub->mu);
  if (auto it = sub->acksPending.find(seq); it != sub->acksPending.end()) {
    if (trace && fromUser)
      log->Tracef("[Client:%s] Processing ack for subid=%d, subject=%s, seq=%d", sub->ClientID, sub->ID,
                  sub->subject, seq);
    if (persistAck(*sub, seq)) return;
    sub->acksPending.erase(it);
    if (fromUser) (qs ? qs->rdlvCount : sub->rdlvCount).erase(seq);
  } else if (qs && fromUser) {
    // The message may have been redelivered to another member.
    sg.unlock();
    for (auto& other : qs->subs) {
      if (other == sub) continue;
      std::unique_lock og(other->mu);
      auto it = other->acksPending.find(seq);
      if (it == other->acksPending.end()) continue;
      (void)persistAck(*other, seq);
      other->acksPending.erase(it);
      qs->rdlvCount.erase(seq);
      break;
    }
    sg.lock();
  }
  bool released = unstall(qs, *sub);
  sg.unlock();
  if (qg.owns_lock()) qg.unlock();
  if (!released) return;
  if (qs)
    sendAvailableMessagesToQueue(c, qs);
  else
    sendAvailableMessages(c, sub);
}

// ---------------------------------------------------------------------------
// Redelivery.

// The acknowledgement of a queue member's pending message that another
// member took on redelivery; the group's lock is held. True when it brought
// the member below its in-flight limit.
bool DivoServer::dropMovedPending(const QueueStatePtr& qs, const SubStatePtr& sub, uint64_t seq) {
  std::unique_lock g(sub->mu);
  if (auto it = sub->acksPending.find(seq); it != sub->acksPending.end()) {
    if (persistAck(*sub, seq)) return false;
    sub->acksPending.erase(it);
  }
  return unstall(qs, *sub);
}

std::shared_ptr<pb::MsgProto> DivoServer::getMsgForRedelivery(const ChannelPtr& c, const SubStatePtr& sub,
                                                              uint64_t seq) {
  auto m = c->store->Msgs->Lookup(seq);
  if (!m) {
    uint64_t id;
    {
      std::shared_lock g(sub->mu);
      id = sub->ID;
    }
    log->Errorf("Error getting message for redelivery subid=%d, seq=%d, err=%s", id, seq, m.error());
    return nullptr;
  }
  if (!*m) {
    // Removed by the channel's limits: no longer pending.
    processAck(c, sub, seq, false);
    return nullptr;
  }
  return std::make_shared<pb::MsgProto>(**m);
}

void DivoServer::performAckExpirationRedelivery(const SubStatePtr& sub, bool isStartup, uint64_t timerGen) {
  for (;;) {
    bool down;
    {
      std::shared_lock g(mu);
      down = shutdown;
    }
    std::unique_lock sg(sub->mu);
    if (down) {
      sub->clearAckTimer();
      return;
    }
    // No timer, or not the one that fired: it was cleared meanwhile (by a
    // close, perhaps followed by a resume that armed a new one).
    if (!sub->ackTimer || (timerGen != 0 && timerGen != sub->ackTimerGen)) return;
    const uint64_t gen = sub->ackTimerGen;
    auto sorted = makeSortedPendingMsgs(*sub);
    if (sorted.empty()) {
      sub->clearAckTimer();
      return;
    }
    std::string clientID = sub->ClientID;
    uint64_t subID = sub->ID;
    QueueStatePtr qs = sub->qstate;
    if (!qs && sub->hasFailedHB) {
      if (isStandaloneOrLeader()) sub->ackTimer.Reset(sub->ackWait);
      sg.unlock();
      if (debug)
        log->Debugf("[Client:%s] Skipping redelivery to subid=%d due to missed client heartbeat", clientID, subID);
      return;
    }
    std::string name = sub->subject;
    int64_t aw = std::chrono::duration_cast<std::chrono::nanoseconds>(sub->ackWait).count();
    sg.unlock();
    ChannelPtr c = channels->get(name);
    if (!c) {
      log->Errorf("[Client:%s] Aborting redelivery to subid=%d for non existing channel %s", clientID, subID, name);
      sg.lock();
      sub->clearAckTimer();
      return;
    }
    int64_t now = nowNanos() + kRedeliveryAllowance;
    int64_t nextDue = 0;
    bool fixup = false;
    bool cleared = false;  // the timer was cleared during the walk
    bool released = false;
    for (auto& pm : sorted) {
      auto m = getMsgForRedelivery(c, sub, pm.seq);
      if (!m) continue;
      if (pm.expire == 0) fixup = true;
      if (fixup) {
        if (pm.expire == 0) {
          std::unique_lock g(sub->mu);
          if (auto it = sub->acksPending.find(pm.seq); it != sub->acksPending.end() && it->second == 0)
            it->second = m->Timestamp + aw;
        }
        continue;
      }
      if (pm.expire > now) {
        nextDue = pm.expire;
        if (trace) log->Tracef("[Client:%s] Redelivery for subid=%d, skipping seq=%d", clientID, subID, pm.seq);
        break;
      }
      m->Redelivered = true;
      if (!qs || isStartup) {
        std::unique_lock<base::RWMutex> qg;
        if (qs) qg = std::unique_lock(qs->mu);
        std::unique_lock g(sub->mu);
        if (sub->ackTimerGen != gen) {
          cleared = true;
          break;
        }
        if (stillDue(*sub, pm)) sendMsgToSub(sub, *m, true);
        continue;
      }
      SubStatePtr got;
      bool sent = false;
      {
        std::unique_lock qg(qs->mu);
        {
          std::shared_lock g(sub->mu);
          if (sub->ackTimerGen != gen) {
            cleared = true;
            break;
          }
          if (!stillDue(*sub, pm)) continue;
        }
        std::tie(got, sent) = sendMsgToQueueGroup(qs, *m, true, sub);
        // Only a member that took the message holds it now; otherwise it
        // stays pending here and is tried again. The old entry goes while
        // the group's lock is still held: once it is let go, a member
        // leaving the group may hand this very sequence back to this
        // subscription, and that entry must stay.
        if (sent && got && got != sub) released = dropMovedPending(qs, sub, pm.seq);
      }
      if (released) {
        released = false;
        sendAvailableMessagesToQueue(c, qs);
      }
      if (!got) {
        log->Errorf("[Client:%s] Unable to find queue subscriber for subid=%d", clientID, subID);
        nextDue = 0;
        break;
      }
    }
    if (cleared) return;
    if (fixup) continue;  // every expiry is known now: walk again
    sub->adjustAckTimer(nextDue);
    return;
  }
}

void DivoServer::performDurableRedelivery(const ChannelPtr& c, const SubStatePtr& sub, const subStartInfo& si) {
  // Only the messages pending when it came online: whatever it was sent
  // since is a first delivery, and sending it again here would deliver it
  // twice.
  const std::vector<uint64_t>& seqs = si.takenOver;
  std::string clientID, durable;
  uint64_t subID;
  QueueStatePtr qs;
  bool onHold;
  {
    std::shared_lock g(sub->mu);
    // Closed and resumed again since: that resume has an item of its own.
    if (sub->AckInbox != si.ackInbox) return;
    clientID = sub->ClientID;
    subID = sub->ID;
    qs = sub->qstate;
    onHold = sub->newOnHold;
    durable = sub->DurableName.empty() ? sub->QGroup : sub->DurableName;
  }
  if (debug && !seqs.empty()) log->Debugf("[Client:%s] Redelivering to subid=%d, durable=%s", clientID, subID, durable);
  if (clients->lookup(clientID)) {
    for (uint64_t seq : seqs) {
      auto m = getMsgForRedelivery(c, sub, seq);
      if (!m) continue;
      if (trace) log->Tracef("[Client:%s] Redelivering to subid=%d, seq=%d", clientID, subID, seq);
      m->Redelivered = true;
      std::unique_lock<base::RWMutex> qg;
      if (qs) qg = std::unique_lock(qs->mu);
      std::unique_lock g(sub->mu);
      if (sub->AckInbox != si.ackInbox) return;
      if (sub->acksPending.contains(seq)) sendMsgToSub(sub, *m, true);
    }
  }
  if (onHold) {
    std::unique_lock g(sub->mu);
    if (sub->AckInbox == si.ackInbox) sub->newOnHold = false;
  }
}

}  // namespace torvan::broker::server::divo::server
