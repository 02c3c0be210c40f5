// Unsubscribe, subscription close, removal and the hand-over of a leaving
// queue member's pending messages.
#include <fmt/format.h>

#include <set>

#include "base/text.h"
#include "broker/server/divo/server/server.h"

namespace torvan::broker::server::divo::server {

namespace {

// Wall-clock time in nanoseconds since the epoch; handOverPending stores it as the value of each
// pending entry it creates.
int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(base::WallClock::now().time_since_epoch()).count();
}

// Erases key from the map only while it still names sub.
template <class M, class K>
void eraseIfSame(M& m, const K& key, const SubStatePtr& sub) {
  // A key that is missing or already taken over by another subscription is left alone, so removing
  // an old subscription cannot drop a newer one's index entry.
  auto it = m.find(key);
  if (it != m.end() && it->second == sub) m.erase(it);
}

}  // namespace

// ---------------------------------------------------------------------------
// Requests.

void DivoServer::processUnsubscribeRequest(const rivu::MsgPtr& m) {
  pb::UnsubscribeRequest req;
  // A truthy result from Unmarshal means the request could not be decoded; the requester still
  // gets an error reply.
  if (req.Unmarshal(m->Data)) {
    log->Errorf("Invalid unsub request from %s", m->Subject);
    sendSubscriptionResponseErr(m->Reply, ErrInvalidUnsubReq);
    return;
  }
  performUnsubOrCloseSubscription(m, req, false);
}

void DivoServer::processSubCloseRequest(const rivu::MsgPtr& m) {
  pb::UnsubscribeRequest req;
  if (req.Unmarshal(m->Data)) {
    log->Errorf("Invalid sub close request from %s", m->Subject);
    sendSubscriptionResponseErr(m->Reply, ErrInvalidUnsubReq);
    return;
  }
  performUnsubOrCloseSubscription(m, req, true);
}

void DivoServer::performUnsubOrCloseSubscription(const rivu::MsgPtr& m, const pb::UnsubscribeRequest& req,
                                                 bool isSubClose) {
  // Another server may own the channel.
  if (partitions && !partitions->owns(req.Subject)) return;
  // Acknowledgements sent before the request are handled before it.
  std::weak_ptr<DivoServer> ws = weak_from_this();
  // The reply subject and request are captured by value because the callback may run after this
  // function has returned. The weak pointer keeps a waiting callback from extending the server's
  // lifetime; if the server is gone, nothing happens.
  std::string reply = m->Reply;
  barrier([ws, reply, req, isSubClose] {
    if (auto self = ws.lock()) self->handleUnsubOrClose(reply, req, isSubClose);
  });
}

// Resolves the channel and subscription, then removes it either through replication or directly.
// Every path ends in exactly one response, which carries the error, if there is one.
void DivoServer::handleUnsubOrClose(const std::string& reply, const pb::UnsubscribeRequest& req, bool isSubClose) {
  const char* word = isSubClose ? "sub close" : "unsub";
  auto [c, sub] = getChannelAndSubForSubCloseOrUnsub(req);
  if (!c) {
    log->Errorf("[Client:%s] %s request for unknown channel %s", req.ClientID, word, req.Subject);
    sendSubscriptionResponseErr(reply, ErrUnknownChannel);
    return;
  }
  if (!sub) {
    log->Errorf("[Client:%s] %s request for unknown inbox %s", req.ClientID, word, req.Inbox);
    sendSubscriptionResponseErr(reply, ErrInvalidSub);
    return;
  }
  Error err;
  // In a cluster the removal is submitted as a replicated operation instead of being applied here.
  // Standalone, it is applied at once under closeMu and flushed, so a flush error reaches the
  // requester.
  if (isClustered) {
    err = replicateSubCloseOrUnsubscribe(
        req, isSubClose ? spb::RaftOperation_Type::CloseSubscription : spb::RaftOperation_Type::RemoveSubscription, sub);
  } else {
    std::lock_guard g(closeMu);
    err = unsubscribeSub(c, req.ClientID, sub, isSubClose, true);
  }
  // The channel may just have lost a subscription, so its delete timer is considered, but only
  // when the removal succeeded.
  if (!err) channels->maybeStartChannelDeleteTimer(c->name, c);
  sendSubscriptionResponseErr(reply, err);
}

// Returns two nulls for an unknown channel, and a channel with a null subscription for an unknown
// inbox, so the caller can tell the two errors apart. The inbox is tried as an ack inbox first,
// then as a delivery inbox.
std::pair<ChannelPtr, SubStatePtr> DivoServer::getChannelAndSubForSubCloseOrUnsub(const pb::UnsubscribeRequest& req) {
  ChannelPtr c = channels->get(req.Subject);
  if (!c) return {nullptr, nullptr};
  SubStatePtr sub = c->ss->LookupByAckInbox(req.Inbox);
  if (!sub) sub = c->ss->LookupByInbox(req.Inbox);
  return {c, sub};
}

// Detaches the subscription from its client first; if that fails, the channel's subscription store
// is not touched. Closing and unsubscribing differ only in the inverted flag passed to Remove.
Error DivoServer::unsubscribeSub(const ChannelPtr& c, const std::string& clientID, const SubStatePtr& sub,
                                 bool isSubClose, bool shouldFlush) {
  if (!clients->removeSub(clientID, sub)) {
    log->Errorf("[Client:%s] %s request for unknown client", clientID, isSubClose ? "sub close" : "unsub");
    return ErrUnknownClient;
  }
  c->ss->Remove(c, sub, !isSubClose);
  if (!shouldFlush) return {};
  stores::SubStorePtr st;
  {
    // Only the store pointer is read under the lock, so the flush does not block users of the
    // subscription.
    std::shared_lock g(sub->mu);
    st = sub->store;
  }
  return st ? st->Flush() : Error{};
}

// ---------------------------------------------------------------------------
// Removal.

namespace {

// Whether a member can take one more message: online and below its
// in-flight limit. The member's lock is held.
bool hasRoom(const subState& m) {
  // A MaxInFlight of 0 still leaves room for one message: with nothing pending 0 < 1 holds, with
  // one pending it does not.
  return !m.ClientID.empty() && m.acksPending.size() < static_cast<size_t>(std::max(m.MaxInFlight, 1));
}

}  // namespace

// Deals the sequences out round-robin and returns each member that received at least one, without
// duplicates. Sequences nobody could take are appended to left in input order. With members A, B
// and C all having room, 5, 6, 7, 8 go to A, B, C, A. The caller holds the queue state's lock.
std::vector<SubStatePtr> DivoServer::handOverPending(const std::string& channelName, const std::string& clientID,
                                                     uint64_t subID, const std::vector<uint64_t>& seqs,
                                                     const QueueStatePtr& qs, bool& storageUpdate,
                                                     std::vector<uint64_t>& left) {
  std::vector<SubStatePtr> got;
  auto& members = qs->subs;
  size_t n = members.size();
  int64_t t = nowNanos();
  size_t i = 0;
  auto note = [&](const SubStatePtr& m) {
    if (std::find(got.begin(), got.end(), m) == got.end()) got.push_back(m);
  };
  for (uint64_t seq : seqs) {
    bool taken = false;
    // Only a member with room takes it; one that fails to record it passes
    // it on to the next ones.
    for (size_t k = 0; k < n && !taken; ++k) {
      // The search starts at the member after the last receiver and wraps around once. If i is 1
      // and member 1 of 3 is full, member 2 is tried next, and i then becomes 0.
      size_t j = (i + k) % n;
      auto& m = members[j];
      std::unique_lock mg(m->mu);
      if (!hasRoom(*m)) continue;
      // The record is stored before any in-memory state changes, so a failure leaves this member
      // exactly as it was.
      if (Error err = m->store->AddSeqPending(m->ID, seq)) {
        log->Errorf("[Client:%s] Unable to transfer message to subid=%d, subject=%s, seq=%d, err=%s", clientID,
                    subID, channelName, seq, err);
        continue;
      }
      // The new pending record already carries the group's last position, so the caller need not
      // write it separately.
      if (seq == qs->lastSent) storageUpdate = false;
      // A handed-over message is often older than what the member has seen; LastSent must not move
      // back. A member at 9 that takes 5 stays at 9.
      if (m->LastSent < seq) m->LastSent = seq;
      m->acksPending[seq] = t;
      if (isClustered) collectSentOrAck(*m, true, seq);
      // The stalled count goes up only on the change to stalled, so a member is counted once. With
      // a limit of 3 and two pending, this message makes it stalled.
      if (!m->stalled && m->acksPending.size() >= static_cast<size_t>(m->MaxInFlight)) {
        m->stalled = true;
        qs->stalledSubCount++;
      }
      note(m);
      i = (j + 1) % n;
      taken = true;
    }
    if (!taken) left.push_back(seq);
  }
  return got;
}

// Keeps the sequences in left with the group. Returns true only when the leaving member becomes
// the shadow and is durable, which tells the caller not to delete its stored record.
bool DivoServer::holdForGroup(const QueueStatePtr& qs, const SubStatePtr& sub, const std::vector<uint64_t>& left) {
  if (SubStatePtr sh = qs->shadow; sh && sh != sub) {
    std::unique_lock g(sh->mu);
    for (uint64_t seq : left) {
      if (sh->IsDurable && sh->store)
        if (Error err = sh->store->AddSeqPending(sh->ID, seq))
          log->Errorf("Unable to keep message seq=%d with the queue group of subid=%d, subject=%s, err=%s", seq,
                      sh->ID, sh->subject, err);
      // A sequence stays held in memory even if storing it failed. emplace leaves an entry the
      // shadow already has unchanged.
      sh->acksPending.emplace(seq, 0);
    }
    return false;
  }
  // The leaving member stays as the group's shadow, holding what it could not
  // hand over; what it did hand over is no longer its own.
  std::unique_lock g(sub->mu);
  // With 4, 5 and 6 pending and only 6 left over, 4 and 5 are acknowledged in this member's record
  // and erased, since other members now have them recorded; 6 stays.
  std::set<uint64_t> keep(left.begin(), left.end());
  for (auto it = sub->acksPending.begin(); it != sub->acksPending.end();) {
    if (keep.contains(it->first)) {
      ++it;
      continue;
    }
    if (sub->IsDurable && sub->store) (void)sub->store->AckSeqPending(sub->ID, it->first);
    it = sub->acksPending.erase(it);
  }
  sub->stalled = false;
  sub->newOnHold = false;
  // The shadow's record now stands for the group's position, so it must not lie behind the last
  // message sent to the group.
  sub->LastSent = std::max(sub->LastSent, qs->lastSent);
  if (sub->IsDurable && sub->store) (void)sub->store->UpdateSub(*sub);
  qs->shadow = sub;
  return sub->IsDurable;
}

// Sends the shadow's held messages to the members, lowest sequence first. Returns true once
// nothing is held and the shadow is dropped; on false the remaining messages stay held. A shadow
// must be set on entry.
bool DivoServer::sendHeldToQueue(const ChannelPtr& c, const QueueStatePtr& qs) {
  SubStatePtr sh = qs->shadow;
  for (;;) {
    // Stops when every member is stalled; a group without members also stops here, as 0 >= 0.
    if (qs->stalledSubCount >= static_cast<int>(qs->subs.size())) return false;
    uint64_t seq;
    {
      std::shared_lock g(sh->mu);
      if (sh->acksPending.empty()) break;
      seq = sh->acksPending.begin()->first;
    }
    auto m = c->store->Msgs->Lookup(seq);
    // A failed lookup ends the run and keeps the message held, while a successful lookup that
    // finds no message drops it from the held set.
    if (!m) {
      log->Errorf("Error looking up message %s:%d (%s)", c->name, seq, m.error());
      return false;
    }
    if (*m) {
      // The redelivery flag is set on a copy, leaving the stored message unchanged.
      pb::MsgProto copy = **m;
      copy.Redelivered = true;
      if (!sendMsgToQueueGroup(qs, copy, false).second) return false;
    }
    // Sent to a member, or removed by the channel's limits: no longer held.
    std::unique_lock g(sh->mu);
    // Erased only after the send was accepted, so a refused message is still held for the next
    // attempt.
    sh->acksPending.erase(seq);
    if (sh->IsDurable && sh->store) (void)persistAck(*sh, seq);
  }
  // Nothing is held any more: the members' own records keep the group's
  // position from now on.
  {
    std::unique_lock g(sh->mu);
    if (sh->IsDurable && sh->store)
      if (Error err = sh->store->DeleteSub(sh->ID))
        log->Errorf("Error deleting subscription subid=%d, subject=%s, err=%s", sh->ID, sh->subject, err);
  }
  qs->shadow.reset();
  return true;
}

// Takes the subscription out of the indexes and its queue group or plain list, and settles its
// stored record and pending messages. Locks are taken in the order store, queue state,
// subscription, with only one subscription locked at a time. A false unsubscribe flag means close,
// which lets a durable resume later.
void subStore::Remove(const std::shared_ptr<channel>& c, const SubStatePtr& sub, bool unsubscribe) {
  if (!sub || !divo) return;
  DivoServer* s = divo;
  bool leader = s->isStandaloneOrLeader();
  std::vector<SubStatePtr> handedTo;
  std::string clientID;
  bool groupEmpty = false;
  rivu::SubPtr ackSub;
  {
    std::unique_lock g(mu);
    std::string subject, ackInbox, inbox, durableName;
    bool isDurable;
    uint64_t id;
    stores::SubStorePtr st;
    QueueStatePtr qs;
    {
      std::unique_lock sg(sub->mu);
      subject = sub->subject;
      clientID = sub->ClientID;
      durableName = sub->DurableName;
      ackInbox = sub->AckInbox;
      inbox = sub->Inbox;
      isDurable = sub->IsDurable;
      id = sub->ID;
      st = sub->store;
      qs = sub->qstate;
      // Clearing ClientID marks the subscription offline, which hasRoom checks; the saved copy
      // keeps the identity. The ack subscription is moved out so that it can be ended after the
      // locks are released.
      sub->savedClientID = clientID;
      sub->ClientID.clear();
      ackSub = std::move(sub->ackSub);
    }
    auto deleteSub = [&] {
      if (!st) return;
      if (Error err = st->DeleteSub(id))
        s->log->Errorf("Error deleting subscription subid=%d, subject=%s, err=%s", id, subject, err);
    };
    bool hasDurableKey = !durableName.empty();
    // A record that is not durable always goes. A named durable loses its record on unsubscribe
    // but keeps it on close. For a queue member the branch below may still delete it.
    if (!isDurable || (unsubscribe && hasDurableKey)) deleteSub();
    eraseIfSame(acks, ackInbox, sub);
    eraseIfSame(inboxes, inbox, sub);
    // A closed durable stays findable by its key. The copied clientID is needed because the field
    // on the subscription is already cleared.
    if (unsubscribe && hasDurableKey) eraseIfSame(durables, DurableKey{clientID, subject, durableName}, sub);

    if (qs) {
      std::unique_lock qg(qs->mu);
      std::string qgroup;
      bool stalled;
      {
        std::unique_lock sg(sub->mu);
        sub->clearAckTimer();
        qgroup = sub->QGroup;
        // Read now because holdForGroup may clear the flag before the member leaves the stalled
        // count.
        stalled = sub->stalled;
      }
      // Must come before the hand-over, so that the member is not among the candidates for its own
      // messages.
      deleteFromList(qs->subs, sub);
      bool storageUpdate = false;
      if (qs->subs.empty()) {
        groupEmpty = true;
        // With the last member gone, the group survives only if it is durable and this is a close;
        // otherwise its index entry and records are removed.
        if (!isDurable || unsubscribe) {
          if (auto it = qsubs.find(qgroup); it != qsubs.end() && it->second == qs) qsubs.erase(it);
          deleteSub();
          // The group goes, and with it what its shadow held.
          if (SubStatePtr sh = std::exchange(qs->shadow, nullptr); sh && sh != sub) {
            std::unique_lock hg(sh->mu);
            if (sh->IsDurable && sh->store) (void)sh->store->DeleteSub(sh->ID);
          }
        } else if (SubStatePtr sh = qs->shadow; sh && sh != sub) {
          // The group already has a shadow holding messages: it takes the
          // leaving member's pending ones too.
          std::map<uint64_t, int64_t> pending;
          {
            std::shared_lock sg(sub->mu);
            // Copied under the leaving member's lock, which is released before the shadow's is
            // taken.
            pending = sub->acksPending;
          }
          {
            std::unique_lock hg(sh->mu);
            for (auto& [seq, exp] : pending) {
              if (sh->store)
                if (Error err = sh->store->AddSeqPending(sh->ID, seq))
                  s->log->Errorf("Unable to keep message seq=%d with the queue group of subid=%d, subject=%s, err=%s",
                                 seq, sh->ID, subject, err);
              sh->acksPending.emplace(seq, exp);
            }
          }
          deleteSub();
          qs->stalledSubCount = 0;
          storageUpdate = true;
        } else {
          // The last durable member to close becomes the shadow, so its record and pending
          // messages stay with the group.
          qs->shadow = sub;
          qs->stalledSubCount = 0;
          storageUpdate = true;
        }
      } else {
        if (stalled && qs->stalledSubCount > 0) qs->stalledSubCount--;
        std::vector<uint64_t> seqs;
        {
          std::shared_lock sg(sub->mu);
          // If the leaving member had the group's last position, say both at 12, that position
          // must be written elsewhere before its record goes. Handing message 12 to a member
          // clears the flag again.
          storageUpdate = sub->LastSent == qs->lastSent;
          // Only the leader redistributes; elsewhere the list stays empty and no hand-over takes
          // place.
          if (leader) seqs = sub->makeSortedSequences();
        }
        // The leaving member is out of every index: its pending set no longer
        // changes, so the members are served without its lock. What no
        // member has room for stays with the group, held by its shadow.
        std::vector<uint64_t> left;
        if (leader && !seqs.empty())
          handedTo = s->handOverPending(subject, clientID, id, seqs, qs, storageUpdate, left);
        bool keptAsShadow = !left.empty() && s->holdForGroup(qs, sub, left);
        // While other members remain, a durable member's record is deleted even on a plain close,
        // unless it now serves as the shadow.
        if (isDurable && !keptAsShadow) deleteSub();
      }
      // One record is enough to keep the group's position: a durable shadow is preferred, then the
      // first member.
      if (storageUpdate) {
        // A shadow of a group that is not durable has no record.
        SubStatePtr target = qs->shadow && qs->shadow->IsDurable ? qs->shadow
                             : qs->subs.empty()                   ? nullptr
                                                                  : qs->subs.front();
        if (target) {
          std::unique_lock tg(target->mu);
          target->LastSent = qs->lastSent;
          if (target->store) (void)target->store->UpdateSub(*target);
        }
      }
    } else {
      {
        std::unique_lock sg(sub->mu);
        sub->clearAckTimer();
      }
      deleteFromList(psubs, sub);
      if (isDurable && !unsubscribe) {
        std::unique_lock sg(sub->mu);
        // The client ID is put back just for the update, so the stored record of the closed
        // durable still names its client; in memory it is then offline again.
        sub->ClientID = clientID;
        sub->IsClosed = true;
        if (st) (void)st->UpdateSub(*sub);
        sub->ClientID.clear();
      }
    }
  }
  // Runs after the store's lock and the queue state's lock have been released.
  if (ackSub) (void)ackSub->Unsubscribe();
  if (leader) {
    // Handed-over messages go out to their new members shortly.
    for (auto& m : handedTo) {
      std::unique_lock mg(m->mu);
      s->setAckTimer(m, 100ms);
    }
  }
  if (s->debug)
    s->traceSubState(sub, {.clientID = clientID,
                           .isRemove = true,
                           .isUnsubscribe = unsubscribe,
                           .isGroupEmpty = groupEmpty});
  (void)c;
}

// Closes, rather than unsubscribes, all of the client's subscriptions, so its durables keep their
// state. When deferFlush is given, the stores are added to it and flushing is left to the caller.
void DivoServer::removeClientSubs(const ClientPtr& cl, std::map<std::string, stores::SubStorePtr>* deferFlush) {
  std::vector<SubStatePtr> subs;
  std::string id;
  {
    std::shared_lock g(cl->mu);
    // Works on a copy, so the client's lock is not held during the removals.
    subs = cl->subs;
    id = cl->info.ID;
  }
  std::map<std::string, stores::SubStorePtr> toFlush;
  std::set<std::string> names;
  for (auto& sub : subs) {
    std::string name;
    stores::SubStorePtr st;
    bool durable;
    {
      std::shared_lock g(sub->mu);
      name = sub->subject;
      st = sub->store;
      durable = sub->IsDurable;
    }
    ChannelPtr c = channels->get(name);
    if (!c) continue;
    c->ss->Remove(c, sub, false);
    // Keyed by channel name, so a channel with several durables of this client is flushed once.
    if (durable && st) toFlush[name] = st;
    names.insert(name);
  }
  if (deferFlush) {
    // insert keeps entries the caller already has for a channel.
    deferFlush->insert(toFlush.begin(), toFlush.end());
    toFlush.clear();
  }
  for (auto& [name, st] : toFlush)
    if (Error err = st->Flush())
      log->Errorf("[Client:%s] Error flushing store while removing subscriptions: subject=%s, err=%s", id, name, err);
  // Done after all removals, once per channel, however many subscriptions the client had there.
  for (auto& name : names) channels->maybeStartChannelDeleteTimer(name, nullptr);
}

}  // namespace torvan::broker::server::divo::server
