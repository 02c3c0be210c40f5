// Subscription records, the per-channel registry, subscription requests and
// the sub-start task.
#include <fmt/format.h>

#include "base/text.h"
#include "broker/client/rivu/msg.h"
#include "broker/server/divo/server/server.h"
#include "broker/server/divo/util/sublist.h"

namespace torvan::broker::server::divo::server {

namespace {

// Wall clock, not a steady clock, as the values are compared with expiration times and message
// timestamps.
int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(base::WallClock::now().time_since_epoch()).count();
}

// A subject a message can be published on: non-empty tokens, no wildcard,
// no blank or control byte, and not one of the server's own subjects.
bool isLiteralInbox(std::string_view s) {
  if (s.empty() || s.starts_with("_DIVO.")) return false;
  size_t start = 0;
  for (;;) {
    size_t e = s.find('.', start);
    std::string_view tok = s.substr(start, e == std::string_view::npos ? std::string_view::npos : e - start);
    // Only a token that is wholly a wildcard is refused: a.>, a.*.b, a..b and a trailing dot fail,
    // while a.b* passes.
    if (tok.empty() || tok == "*" || tok == ">") return false;
    for (unsigned char ch : tok)
      if (ch <= ' ' || ch == 0x7f) return false;
    if (e == std::string_view::npos) return true;
    start = e + 1;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// subState.

std::string subState::durableKey() const {
  // Empty without a durable name; otherwise client c1, subject orders and durable d1 give
  // c1-orders-d1. The caller sees to the locking of the fields.
  if (DurableName.empty()) return "";
  return fmt::format("{}-{}-{}", ClientID, subject, DurableName);
}

// Takes mu itself, so the caller must not hold it. mu is free during the calls on the connection,
// which can take time.
Error subState::startAckSub(const ConnPtr& nc, std::function<void(const rivu::MsgPtr&)> h) {
  if (!nc) return Error::New("divo: no acknowledgement connection");
  std::string inbox;
  {
    std::shared_lock g(mu);
    inbox = AckInbox;
  }
  auto s = nc->Subscribe(inbox, std::move(h));
  if (!s) return s.error();
  (void)(*s)->SetPendingLimits(-1, -1);
  rivu::SubPtr old;
  {
    std::unique_lock g(mu);
    // The new subscription is in place before the old one is dropped, so acknowledgements stay
    // covered during a change. If Subscribe fails, the old one remains.
    old = std::move(ackSub);
    ackSub = *s;
  }
  if (old) (void)old->Unsubscribe();
  return {};
}

// The caller holds mu exclusively. Without a timer nothing happens.
void subState::clearAckTimer() {
  if (ackTimer) {
    ackTimer.Stop();
    ackTimer = base::Timer{};
    // Changes with each stopped timer, so a generation noted for an earlier timer no longer
    // matches.
    ++ackTimerGen;
  }
}

// Moves a running timer to nextExpirationTime, in wall-clock nanoseconds; it does not start one.
// An expiration 2 seconds ahead resets the timer to 2 seconds, while one already past gives the
// full ackWait. With nothing left to acknowledge the timer is removed.
void subState::adjustAckTimer(int64_t nextExpirationTime) {
  std::unique_lock g(mu);
  if (!ackTimer) return;
  if (acksPending.empty()) {
    clearAckTimer();
    return;
  }
  int64_t now = nowNanos();
  if (nextExpirationTime > now)
    ackTimer.Reset(std::chrono::nanoseconds(nextExpirationTime - now));
  else
    ackTimer.Reset(ackWait);
}

// The caller holds mu. Nothing is sorted here: the order is that in which acksPending iterates, so
// that container has to stay ordered by sequence.
std::vector<uint64_t> subState::makeSortedSequences() const {
  std::vector<uint64_t> out;
  out.reserve(acksPending.size());
  for (auto& [seq, exp] : acksPending) out.push_back(seq);
  return out;
}

// Removes the first match and returns whether there was one. The last element fills the gap, so
// the list's order is not kept.
bool deleteFromList(std::vector<SubStatePtr>& list, const SubStatePtr& sub) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] != sub) continue;
    list[i] = std::move(list.back());
    list.pop_back();
    size_t cap = list.capacity();
    // Gives memory back once more than half the capacity is unused: with capacity 16, 8 entries
    // leave it as it is and 7 shrink it. Small lists are left alone.
    if (cap > 8 && static_cast<float>(cap - list.size()) / static_cast<float>(cap) > 0.5f) {
      std::vector<SubStatePtr> smaller(list.begin(), list.end());
      list.swap(smaller);
    }
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// subStore.

bool subStore::hasActiveSubs() {
  std::shared_lock g(mu);
  if (!psubs.empty()) return true;
  for (auto& [name, qs] : qsubs) {
    std::shared_lock qg(qs->mu);
    // A group that has just a shadow does not count as active.
    if (!qs->subs.empty()) return true;
  }
  return false;
}

// Stores first, then indexes, so a subscription that could not be written is not found by lookups.
// The caller holds the registry's lock exclusively, as updateState needs it, and must not hold
// sub->mu.
Error subStore::Store(const SubStatePtr& sub) {
  Error err;
  {
    std::unique_lock g(sub->mu);
    err = sub->store->CreateSub(*sub);
    if (!err) err = sub->store->Flush();
  }
  if (err) {
    if (divo)
      divo->log->Errorf("Unable to store subscription [%s:%s] on [%s]: %s", sub->ClientID, sub->Inbox, sub->subject,
                        err);
    return err;
  }
  updateState(sub);
  return {};
}

// Enters a new or recovered subscription in the lookup maps. An empty ClientID marks an offline
// one.
void subStore::updateState(const SubStatePtr& sub) {
  // The caller holds mu exclusively; sub's fields are read without its lock
  // because nobody else reaches a subscription before it is indexed, or while
  // processSub holds mu.
  if (sub->QGroup.empty()) {
    // An offline durable gets no inbox entries, since nobody receives on them; it is found only
    // through durables, under its saved client ID, when its client returns.
    if (!sub->ClientID.empty() || sub->DurableName.empty()) {
      acks[sub->AckInbox] = sub;
      inboxes[sub->Inbox] = sub;
      psubs.push_back(sub);
    }
    if (!sub->DurableName.empty())
      durables[DurableKey{sub->ClientID.empty() ? sub->savedClientID : sub->ClientID, sub->subject,
                          sub->DurableName}] = sub;
    return;
  }
  auto& qs = qsubs[sub->QGroup];
  if (!qs) qs = std::make_shared<queueState>();
  std::unique_lock qg(qs->mu);
  // A member with a client joins the group and brings its hold and stall state into the group's.
  // One without a client becomes the shadow, which keeps a durable group's position until someone
  // joins.
  if (!sub->ClientID.empty()) {
    acks[sub->AckInbox] = sub;
    inboxes[sub->Inbox] = sub;
    qs->subs.push_back(sub);
    if (sub->newOnHold) qs->newOnHold = true;
    if (sub->stalled) qs->stalledSubCount++;
  } else {
    if (qs->shadow && divo)
      divo->log->Warnf("Duplicate shadow durable queue consumer (subid=%d) for group %s", sub->ID,
                       base::Quote(sub->QGroup));
    // Of two shadows the one further ahead is kept: with the group at 40, a second shadow at 55
    // replaces the first, one at 30 does not.
    if (!qs->shadow || qs->lastSent < sub->LastSent) qs->shadow = sub;
  }
  // The group's position never goes back here. A member added to an existing group has LastSent 0
  // and leaves it unchanged.
  qs->lastSent = std::max(qs->lastSent, sub->LastSent);
  sub->qstate = qs;
}

// Returns a copy that stays usable after the lock is released, though the registry may have
// changed by then. A group's shadow is not included.
std::vector<SubStatePtr> subStore::getAllSubs() {
  std::shared_lock g(mu);
  std::vector<SubStatePtr> out(psubs.begin(), psubs.end());
  for (auto& [name, qs] : qsubs) {
    std::shared_lock qg(qs->mu);
    out.insert(out.end(), qs->subs.begin(), qs->subs.end());
  }
  return out;
}

// Also finds offline durables, so the caller checks ClientID to tell whether it is in use. Null
// when unknown.
SubStatePtr subStore::LookupByDurable(const DurableKey& key) {
  std::shared_lock g(mu);
  auto it = durables.find(key);
  return it == durables.end() ? nullptr : it->second;
}

// Null when no subscription has this acknowledgement inbox, such as after it was removed or
// resumed under a new one.
SubStatePtr subStore::LookupByAckInbox(const std::string& ackInbox) {
  std::shared_lock g(mu);
  auto it = acks.find(ackInbox);
  return it == acks.end() ? nullptr : it->second;
}

SubStatePtr subStore::LookupByInbox(const std::string& inbox) {
  std::shared_lock g(mu);
  auto it = inboxes.find(inbox);
  return it == inboxes.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------
// Heartbeat state of a client's subscriptions.

void DivoServer::setSubsFailedHB(const std::vector<SubStatePtr>& subs, bool failed) {
  for (auto& s : subs) {
    // Each subscription is locked on its own, so a reader may see some of them changed and others
    // not yet.
    std::unique_lock g(s->mu);
    s->hasFailedHB = failed;
  }
}

// ---------------------------------------------------------------------------
// Debug trace.

void DivoServer::traceSubState(const SubStatePtr& sub, const TraceDetails& d) {
  // Locks sub->mu shared, so the caller must not hold it.
  std::shared_lock g(sub->mu);
  bool queue = !sub->QGroup.empty();
  std::string action;
  if (d.isRemove) {
    // A queue member that leaves while others remain is a removed member; the last one to leave a
    // durable group without unsubscribing suspends it; a plain non-durable subscription is
    // removed.
    if ((d.isUnsubscribe || !sub->IsDurable) && (!queue || d.isGroupEmpty))
      action = "Removed";
    else if (!queue || d.isGroupEmpty)
      action = "Suspended";
    else
      action = "Removed member from";
  } else {
    if (!d.startTrace.empty())
      action = "Started new";
    else if (!queue || !d.isNew)
      action = sub->IsDurable ? "Resumed" : "";
    else
      action = "Added member to";
  }
  std::string kind = fmt::format("{} {}{}", action, sub->IsDurable ? "durable " : "", queue ? "queue " : "");
  std::string which;
  if (queue)
    which = fmt::format(" queue={},", sub->QGroup);
  else if (sub->IsDurable)
    which = fmt::format(" durable={},", sub->DurableName);
  std::string tail = !d.isRemove && !d.startTrace.empty() ? ", sending " + d.startTrace : "";
  log->Debugf("[Client:%s] %ssubscription, subject=%s, inbox=%s,%s subid=%d%s", d.clientID, kind, sub->subject,
              sub->Inbox, which, sub->ID, tail);
}

// ---------------------------------------------------------------------------
// Requests.

void DivoServer::sendSubscriptionResponseErr(const std::string& reply, const Error& err) {
  // Without a reply subject nobody can be told.
  if (reply.empty()) return;
  pb::SubscriptionResponse r;
  if (err) r.Error = err.Text();
  (void)ncs->Publish(reply, r.Marshal());
}

// Checks a request, creates or resumes its subscription, answers, and then hands the start of
// delivery to the sub-start task. Checks that need no shared state come first, so a malformed
// request creates no channel. A refused request gets an error reply, except when another server
// owns the channel.
void DivoServer::processSubscriptionRequest(const rivu::MsgPtr& m) {
  pb::SubscriptionRequest sr;
  if (Error err = sr.Unmarshal(m->Data)) {
    log->Errorf("Invalid Subscription request from %s: %s", m->Subject, err);
    sendSubscriptionResponseErr(m->Reply, ErrInvalidSubReq);
    return;
  }
  if (sr.ClientID.empty()) {
    log->Errorf("Missing ClientID in subscription request from %s", m->Subject);
    sendSubscriptionResponseErr(m->Reply, ErrMissingClient);
    return;
  }
  if (sr.AckWaitInSecs <= 0) {
    log->Errorf("[Client:%s] Invalid AckWait (%d) in subscription request from %s", sr.ClientID, sr.AckWaitInSecs,
                m->Subject);
    sendSubscriptionResponseErr(m->Reply, ErrInvalidAckWait);
    return;
  }
  if (sr.MaxInFlight <= 0) {
    log->Errorf("[Client:%s] Invalid MaxInflight (%d) in subscription request from %s", sr.ClientID,
                sr.MaxInFlight, m->Subject);
    sendSubscriptionResponseErr(m->Reply, ErrInvalidMaxInflight);
    return;
  }
  // Compared as a number, because the decoded field may hold a value outside the enum on either
  // side.
  int32_t sp = static_cast<int32_t>(sr.StartPosition);
  if (sp < 0 || sp > static_cast<int32_t>(pb::StartPosition::First)) {
    log->Errorf("[Client:%s] Invalid StartPosition (%d) in subscription request from %s", sr.ClientID, sp,
                m->Subject);
    sendSubscriptionResponseErr(m->Reply, ErrInvalidStart);
    return;
  }
  if (!util::IsChannelNameValid(sr.Subject, false)) {
    log->Errorf("[Client:%s] Invalid channel %s in subscription request from %s", sr.ClientID,
                base::Quote(sr.Subject), m->Subject);
    sendSubscriptionResponseErr(m->Reply, ErrInvalidSubject);
    return;
  }
  // Another server may own the channel.
  if (partitions && !partitions->owns(sr.Subject)) return;
  // Deliveries are published on the inbox: it must be one subject, and none
  // of the server's own.
  if (!isLiteralInbox(sr.Inbox)) {
    log->Errorf("[Client:%s] Invalid Inbox %s in subscription request from %s", sr.ClientID, base::Quote(sr.Inbox),
                m->Subject);
    sendSubscriptionResponseErr(m->Reply, ErrInvalidSubReq);
    return;
  }
  if (partitions) {
    // The client's connect may reach this server after its subscription.
    if (!clients->isValidWithTimeout(sr.ClientID, "", 1s)) {
      log->Errorf("[Client:%s] Rejecting subscription on %s: connection not created yet", sr.ClientID,
                  base::Quote(sr.Subject));
      sendSubscriptionResponseErr(m->Reply, ErrInvalidSubReq);
      return;
    }
  } else if (!clients->isValid(sr.ClientID, "")) {
    sendSubscriptionResponseErr(m->Reply, ErrUnknownClient);
    return;
  }
  // Chosen once here, so a replicated subscription has the same acknowledgement inbox on each
  // node.
  std::string ackInbox = rivu::NewInbox();
  // The channel may be new and without subscriptions; preventing its deletion keeps it in place
  // until the subscription is registered.
  auto cr = lookupOrCreateChannelPreventDelete(sr.Subject);
  ChannelPtr c;
  bool preventDelete = false;
  Error err;
  if (cr) {
    c = cr->first;
    preventDelete = cr->second;
  } else {
    err = cr.error();
  }
  if (!err && !sr.DurableName.empty() && sr.QGroup.empty() && opts.ReplaceDurable)
    err = closeDurableIfDuplicate(c, sr);
  SubStatePtr sub;
  if (!err && isClustered) {
    // Every node must create the same subscription: an explicit start, and
    // the ID chosen here.
    if (sr.StartPosition != pb::StartPosition::SequenceStart) {
      // Turned into a plain sequence here because nodes could work out times or the last message
      // differently. New-only with a last message of 10 gives lastSent 10 and is sent as start
      // sequence 11.
      auto st = setSubStartSequence(c, sr);
      if (!st) {
        err = st.error();
      } else {
        sr.StartPosition = pb::StartPosition::SequenceStart;
        sr.StartSequence = st->lastSent + 1;
      }
    }
    if (!err) {
      uint64_t id;
      {
        std::shared_lock g(c->ss->mu);
        id = c->nextSubID;
      }
      auto r = replicateSub(c, sr, ackInbox, id);
      if (r)
        sub = *r;
      else
        err = r.error();
    }
  } else if (!err) {
    // ID 0 means no ID was chosen beforehand, so processSub leaves nextSubID alone.
    auto r = processSub(c, sr, ackInbox, 0);
    if (r)
      sub = *r;
    else
      err = r.error();
  }
  if (err) {
    log->Errorf("Unable to create subscription on %s: %s", base::Quote(sr.Subject), err);
    if (c) {
      // A failed request may have left a channel without subscriptions, so it becomes deletable
      // again and its delete timer may start.
      channels->turnOffPreventDelete(c);
      channels->maybeStartChannelDeleteTimer(sr.Subject, c);
    }
    sendSubscriptionResponseErr(m->Reply, err);
    return;
  }
  subStartInfo si;
  {
    // The reply, the hand-over of takenOver and the initialized flag happen under one lock, so
    // whoever sees initialized set under that lock knows the reply has been published.
    std::unique_lock g(sub->mu);
    pb::SubscriptionResponse resp;
    resp.AckInbox = sub->AckInbox;
    if (!m->Reply.empty()) (void)ncs->Publish(m->Reply, resp.Marshal());
    si.qs = sub->qstate;
    si.isDurable = sub->IsDurable;
    si.ackInbox = sub->AckInbox;
    si.takenOver = std::move(sub->takenOver);
    // A moved-from vector has no defined content, so it is cleared explicitly.
    sub->takenOver.clear();
    sub->initialized = true;
  }
  si.c = c;
  si.sub = sub;
  // Queued after the reply, so this start of delivery comes after the client has been sent its
  // acknowledgement inbox.
  queueSubStart(std::move(si));
  if (preventDelete) channels->turnOffPreventDelete(c);
}

// Lets a client replace its own durable that is still online: the old one is closed first, so
// processSub does not refuse the new one as a duplicate. An unknown or offline durable needs no
// closing and is no error.
Error DivoServer::closeDurableIfDuplicate(const ChannelPtr& c, const pb::SubscriptionRequest& sr) {
  SubStatePtr sub;
  {
    std::shared_lock g(c->ss->mu);
    auto it = c->ss->durables.find(DurableKey{sr.ClientID, c->name, sr.DurableName});
    if (it == c->ss->durables.end()) return {};
    sub = it->second;
  }
  std::string ackInbox;
  {
    std::shared_lock g(sub->mu);
    if (sub->ClientID.empty()) return {};
    // Copied out, as the lock is released before the close, which works on the subscription
    // itself.
    ackInbox = sub->AckInbox;
  }
  // In a cluster the close goes through replication, so that it happens on each node and not just
  // here.
  if (isClustered) {
    pb::UnsubscribeRequest req;
    req.ClientID = sr.ClientID;
    req.Subject = c->name;
    req.Inbox = ackInbox;
    return replicateSubCloseOrUnsubscribe(req, spb::RaftOperation_Type::CloseSubscription, sub);
  }
  std::lock_guard g(closeMu);
  return unsubscribeSub(c, sr.ClientID, sub, true, true);
}

// The caller holds ss.mu exclusively. The client is checked first, and its entry is taken back if
// storing fails, so a failure leaves no trace in either.
Error DivoServer::addSubscription(subStore& ss, const SubStatePtr& sub) {
  std::string cid;
  {
    std::shared_lock g(sub->mu);
    cid = sub->ClientID;
  }
  if (!clients->addSub(cid, sub)) return ErrUnknownClient;
  if (Error err = ss.Store(sub)) {
    clients->removeSub(cid, sub);
    return err;
  }
  return {};
}

Error DivoServer::updateDurable(subStore& ss, const SubStatePtr& sub, const std::string& clientID) {
  if (!clients->addSub(clientID, sub)) return ErrUnknownClient;
  std::unique_lock g(sub->mu);
  if (Error err = sub->store->UpdateSub(*sub)) return err;
  // Resumed queue members have no DurableName; processSub has already put them in their group's
  // list.
  if (!sub->DurableName.empty()) ss.psubs.push_back(sub);
  ss.acks[sub->AckInbox] = sub;
  ss.inboxes[sub->Inbox] = sub;
  return {};
}

// Resumes an offline durable or a group's shadow if one fits, otherwise creates a subscription. sr
// is changed: a durable queue name is folded into QGroup. The registry lock covers search and
// registration together, so two requests cannot both take the same durable.
Result<SubStatePtr> DivoServer::processSub(const ChannelPtr& c, pb::SubscriptionRequest& sr,
                                           const std::string& ackInbox, uint64_t subID) {
  auto& ss = *c->ss;
  SubStatePtr sub;
  bool resumed = false;
  bool computeStart = true;
  StartSeq start;
  Error err;
  {
    std::unique_lock g(ss.mu);
    if (!sr.QGroup.empty()) {
      if (!sr.DurableName.empty()) {
        // The colon separates durable name and group. If it were allowed, durable a:b with group c
        // and durable a with group b:c would both become a:b:c.
        if (sr.DurableName.find(':') != std::string::npos) {
          log->Errorf("[Client:%s] Invalid DurableName (%s) for queue subscriber from %s", sr.ClientID,
                      base::Quote(sr.DurableName), c->name);
          return base::Unexpected(ErrInvalidDurName);
        }
        sr.QGroup = fmt::format("{}:{}", sr.DurableName, sr.QGroup);
        sr.DurableName.clear();
      }
      if (auto it = ss.qsubs.find(sr.QGroup); it != ss.qsubs.end()) {
        // An existing group has its own position, so a start position in the request is ignored
        // for later members.
        computeStart = false;
        auto& qs = it->second;
        std::unique_lock qg(qs->mu);
        // A member joining a group without members takes over its shadow,
        // unless the shadow holds more than the member may have in flight:
        // then the member starts empty and the shadow's messages reach it
        // (and later members) as room appears.
        size_t held = 0;
        if (qs->shadow) {
          std::shared_lock hg(qs->shadow->mu);
          held = qs->shadow->acksPending.size();
        }
        // With a limit of 5, a shadow holding 5 messages is taken over and one holding 8 is not.
        if (qs->shadow && qs->subs.empty() && held <= static_cast<size_t>(std::max(sr.MaxInFlight, 1))) {
          // The move empties qs->shadow, so the same state is not both shadow and member.
          sub = std::move(qs->shadow);
          qs->subs.push_back(sub);
          resumed = true;
        }
      }
    } else if (!sr.DurableName.empty()) {
      if (auto it = ss.durables.find(DurableKey{sr.ClientID, c->name, sr.DurableName}); it != ss.durables.end()) {
        bool online;
        {
          std::shared_lock sg(it->second->mu);
          online = !it->second->ClientID.empty();
        }
        if (online) {
          log->Errorf("[Client:%s] Duplicate durable subscription registration", sr.ClientID);
          return base::Unexpected(ErrDupDurable);
        }
        sub = it->second;
        resumed = true;
        computeStart = false;
      }
    }
    // Looks for the colon because DurableName was cleared for durable queue members above.
    bool isDurable = !sr.DurableName.empty() || sr.QGroup.find(':') != std::string::npos;
    if (resumed) {
      {
        // The stored subscription keeps its ID, position and pending messages; only what belongs
        // to the new connection is replaced. The block ends before updateDurable, which locks
        // sub->mu again.
        std::unique_lock sg(sub->mu);
        sub->AckInbox = ackInbox;
        sub->ClientID = sr.ClientID;
        sub->Inbox = sr.Inbox;
        sub->IsDurable = true;
        sub->MaxInFlight = sr.MaxInFlight;
        sub->AckWaitInSecs = sr.AckWaitInSecs;
        sub->ackWait = std::chrono::seconds(sr.AckWaitInSecs);
        sub->stalled = false;
        if (!sub->acksPending.empty()) {
          // Messages still unacknowledged go first: new ones are held back until these are dealt
          // with.
          sub->newOnHold = true;
          if (isStandaloneOrLeader()) setAckTimer(sub, sub->ackWait);
        }
        // Only these are redelivered at start: what arrives from now on is
        // a first delivery to this subscriber.
        sub->takenOver = sub->makeSortedSequences();
        sub->IsClosed = false;
        if (sub->replicate) sub->replicate->stopped = false;
        sub->hasFailedHB = false;
        // Goes back to false until processSubscriptionRequest has sent its reply.
        sub->initialized = false;
      }
      err = updateDurable(ss, sub, sr.ClientID);
    } else {
      sub = std::make_shared<subState>();
      sub->ClientID = sr.ClientID;
      sub->QGroup = sr.QGroup;
      sub->Inbox = sr.Inbox;
      sub->AckInbox = ackInbox;
      sub->MaxInFlight = sr.MaxInFlight;
      sub->AckWaitInSecs = sr.AckWaitInSecs;
      sub->DurableName = sr.DurableName;
      sub->IsDurable = isDurable;
      sub->subject = c->name;
      sub->ackWait = std::chrono::seconds(sr.AckWaitInSecs);
      sub->store = c->store->Subs;
      if (computeStart) {
        auto r = setSubStartSequence(c, sr);
        // Returning directly is fine here, as nothing has been registered yet.
        if (!r) return base::Unexpected(r.error());
        start = std::move(*r);
        sub->LastSent = start.lastSent;
      }
      sub->ID = subID;
      err = addSubscription(ss, sub);
      // Keeps nextSubID above an ID chosen beforehand: after 7 it is at least 8.
      if (!err && subID != 0 && subID >= c->nextSubID) c->nextSubID = subID + 1;
    }
  }
  // Done after ss.mu is released, since it waits on the network. A follower does not listen for
  // acknowledgements.
  if (!err && isStandaloneOrLeader()) {
    std::weak_ptr<DivoServer> ws = weak_from_this();
    err = sub->startAckSub(nca, [ws](const rivu::MsgPtr& m) {
      if (auto self = ws.lock()) self->processAckMsg(m);
    });
    // The client learns the inbox over another connection; flushing first makes the message server
    // know this subscription before an acknowledgement can arrive.
    if (!err) (void)nca->FlushTimeout(10s);
  }
  if (err) {
    // Undoes the registration whichever step failed. The registry lock is no longer held here, and
    // closeMu is taken as for the other removals.
    clients->removeSub(sr.ClientID, sub);
    {
      std::lock_guard g(closeMu);
      c->ss->Remove(c, sub, !resumed);
    }
    log->Errorf("Unable to add subscription for %s: %s", c->name, err);
    return base::Unexpected(err);
  }
  if (debug) traceSubState(sub, {.clientID = sr.ClientID, .isNew = !resumed, .startTrace = start.text});
  return sub;
}

// ---------------------------------------------------------------------------
// The sub-start task.

bool DivoServer::queueSubStart(subStartInfo info) {
  // Blocks while the channel is full, until there is room or the server shuts down. False means
  // the item was not queued and its delivery will not be started by the task.
  base::Chan<subStartInfo>::SendCase send(subStartCh, std::move(info));
  base::Chan<base::Unit>::RecvCase quit(shutdownCh);
  return base::Select({&send, &quit}) == 0 && send.ok;
}

// Handles one item at a time until subStartQuit fires or the channel closes, so starts run one
// after the other.
void DivoServer::processSubscriptionsStart() {
  for (;;) {
    base::Chan<subStartInfo>::RecvCase item(subStartCh);
    base::Chan<base::Unit>::RecvCase quit(subStartQuit);
    if (base::Select({&item, &quit}) != 0 || !item.ok) return;
    subStartInfo& si = *item.value;
    // What a resumed durable took over is redelivered before newer messages are sent, which keeps
    // the older ones ahead.
    if (si.isDurable) performDurableRedelivery(si.c, si.sub, si);
    if (si.qs)
      sendAvailableMessagesToQueue(si.c, si.qs);
    else
      sendAvailableMessages(si.c, si.sub);
  }
}

// ---------------------------------------------------------------------------
// Start positions.

Result<DivoServer::StartSeq> DivoServer::setSubStartSequence(const ChannelPtr& c, const pb::SubscriptionRequest& sr) {
  // lastSent is the sequence before the first one to deliver, so delivery begins at lastSent + 1.
  // An empty store reports 0, which the cases below guard so that subtracting one does not wrap.
  auto& ms = *c->store->Msgs;
  StartSeq r;
  switch (sr.StartPosition) {
    case pb::StartPosition::NewOnly: {
      auto last = ms.LastSequence();
      if (!last) return base::Unexpected(last.error());
      r.lastSent = *last;
      if (debug) r.text = fmt::format("new-only, seq={}", *last + 1);
      break;
    }
    case pb::StartPosition::LastReceived: {
      auto last = ms.LastSequence();
      if (!last) return base::Unexpected(last.error());
      r.lastSent = *last > 0 ? *last - 1 : 0;
      if (debug) r.text = fmt::format("last message, seq={}", *last > 0 ? *last : 1);
      break;
    }
    case pb::StartPosition::TimeDeltaStart: {
      // StartTimeDelta is taken in nanoseconds, the unit of nowNanos.
      int64_t start = nowNanos() - sr.StartTimeDelta;
      auto seq = ms.GetSequenceFromTimestamp(start);
      if (!seq) return base::Unexpected(seq.error());
      r.lastSent = *seq > 0 ? *seq - 1 : 0;
      if (debug) {
        auto tp = base::WallClock::time_point(std::chrono::nanoseconds(start));
        r.text = fmt::format("from time time='{}' seq={}", base::FormatRFC3339Nano(tp), *seq > 0 ? *seq : 1);
      }
      break;
    }
    case pb::StartPosition::SequenceStart: {
      auto fl = ms.FirstAndLastSequence();
      if (!fl) return base::Unexpected(fl.error());
      uint64_t q = sr.StartSequence;
      // The request is clamped to what is stored. With 10..20 stored, asking for 5 gives 9, for 12
      // gives 11 and for 25 gives 20, so delivery goes on with 21. first - 1 cannot wrap, as first
      // is above q here.
      if (q < fl->first)
        r.lastSent = fl->first - 1;
      else if (q > fl->last)
        r.lastSent = fl->last;
      else
        r.lastSent = q > 0 ? q - 1 : 0;
      if (debug) r.text = fmt::format("from sequence, asked_seq={} actual_seq={}", q, r.lastSent + 1);
      break;
    }
    case pb::StartPosition::First: {
      auto first = ms.FirstSequence();
      if (!first) return base::Unexpected(first.error());
      r.lastSent = *first > 0 ? *first - 1 : 0;
      if (debug) r.text = fmt::format("from beginning, seq={}", *first > 0 ? *first : 1);
      break;
    }
    default:
      break;
  }
  return r;
}

}  // namespace torvan::broker::server::divo::server
