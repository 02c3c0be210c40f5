// The channel registry and the channels' inactivity lifecycle.
#include <fmt/format.h>

#include "base/text.h"
#include "broker/server/divo/server/server.h"

namespace torvan::broker::server::divo::server {

namespace {
// Wall-clock time on the same scale as lTimestamp, so that DeleteChannel can subtract one from the
// other.
int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(base::WallClock::now().time_since_epoch()).count();
}
}  // namespace

// ---------------------------------------------------------------------------
// channel.

std::shared_ptr<pb::MsgProto> channel::pubMsgToMsgProto(const pb::PubMsg& pm, uint64_t seq) {
  auto m = std::make_shared<pb::MsgProto>();
  m->Data = pm.Data;
  stampMsgProto(*m, pm, seq);
  return m;
}

std::shared_ptr<pb::MsgProto> channel::pubMsgToMsgProto(pb::PubMsg&& pm, uint64_t seq) {
  auto m = std::make_shared<pb::MsgProto>();
  // Moves the payload alone out of `pm`; stampMsgProto still reads the subject and the reply from
  // it afterwards.
  m->Data = std::move(pm.Data);
  stampMsgProto(*m, pm, seq);
  return m;
}

// Timestamps within a channel do not go backwards: if the last one was 1000 and the clock now says
// 990, the message gets 1000 again, so neighbours can share a stamp. The load and the store are
// separate steps, which needs calls for one channel to come one at a time.
void channel::stampMsgProto(pb::MsgProto& m, const pb::PubMsg& pm, uint64_t seq) {
  m.Sequence = seq;
  m.Subject = pm.Subject;
  m.Reply = pm.Reply;
  int64_t ts = nowNanos();
  int64_t last = lTimestamp.load();
  if (last > 0 && last > ts) ts = last;
  m.Timestamp = ts;
  lTimestamp.store(ts);
}

// Begins a new full idle period. `activity` must be set, and resetDeleteTimer by contrast leaves
// `last` alone and merely changes when the timer fires.
void channel::startDeleteTimer() {
  activity->last = base::Now();
  resetDeleteTimer(activity->maxInactivity);
}

// Arms the timer, creating it on first use. The callback holds a weak server pointer and the name,
// so a pending timer keeps neither the server nor the channel alive, and a channel gone by then is
// ignored. Firing does not delete anything: it queues an item, and whether the channel may go is
// settled later.
void channel::resetDeleteTimer(base::Duration d) {
  auto s = divo.lock();
  if (!activity->timer) {
    std::weak_ptr<DivoServer> ws = divo;
    std::string nm = name;
    activity->timer = base::AfterFunc(d, [ws, nm] {
      auto srv = ws.lock();
      if (!srv) return;
      ChannelPtr c = srv->channels->get(nm);
      if (!c) return;
      auto it = std::make_shared<ioPendingMsg>();
      it->c = c;
      it->dc = true;
      srv->queueIOItem(it);
    });
  } else {
    activity->timer.Reset(d);
  }
  if (s && s->debug) s->log->Debugf("Channel %s delete timer set to fire in %s", base::Quote(name), d);
  activity->timerSet = true;
}

// Does nothing for a channel without an inactivity limit. The timer object is kept so that
// resetDeleteTimer can arm it again. A callback that has already queued its item is not taken
// back, which is why handleChannelDelete checks all conditions anew.
void channel::stopDeleteTimer() {
  if (!activity || !activity->timer) return;
  activity->timer.Stop();
  activity->timerSet = false;
  auto s = divo.lock();
  if (s && s->debug) s->log->Debugf("Channel %s delete timer stopped", base::Quote(name));
}

// ---------------------------------------------------------------------------
// channelStore.

ChannelPtr channelStore::get(const std::string& name) {
  std::shared_lock g(mu);
  auto it = channels.find(name);
  return it == channels.end() ? nullptr : it->second;
}

// Null stands for both an absent channel and one being deleted; callers that must tell them apart
// use the lookups that return ErrChanDelInProgress.
ChannelPtr channelStore::getIfNotAboutToBeDeleted(const std::string& name) {
  std::shared_lock g(mu);
  auto it = channels.find(name);
  if (it == channels.end()) return nullptr;
  if (it->second->activity && it->second->activity->deleteInProgress) return nullptr;
  return it->second;
}

// Returns a copy of the map, so the caller can iterate without the lock; the channels themselves
// are shared.
std::map<std::string, ChannelPtr> channelStore::getAll() {
  std::shared_lock g(mu);
  return channels;
}

int channelStore::count() {
  std::shared_lock g(mu);
  return static_cast<int>(channels.size());
}

// An empty name asks for the sum over all channels: 3 messages of 300 bytes in one and 2 of 50
// bytes in another give 5 and 350. A single store that fails makes the whole sum fail.
Result<stores::MsgStoreState> channelStore::msgsState(const std::string& name) {
  std::shared_lock g(mu);
  if (!name.empty()) {
    auto it = channels.find(name);
    if (it == channels.end()) return base::Unexpected(Error::New(fmt::format("channel {} not found", base::Quote(name))));
    return it->second->store->Msgs->State();
  }
  stores::MsgStoreState total;
  for (auto& [n, c] : channels) {
    auto st = c->store->Msgs->State();
    if (!st) return base::Unexpected(st.error());
    total.count += st->count;
    total.bytes += st->bytes;
  }
  return total;
}

// With "Foo" registered, "foo" is refused. The caller must hold `mu` and have missed on the exact
// name first, since an existing name would collide with itself here.
Error channelStore::checkCase(const std::string& name) {
  auto it = channelsLC.find(base::ToLower(name));
  if (it == channelsLC.end()) return {};
  return Error::New(fmt::format("rejecting channel {} because channel {} alreay exists (different cases not allowed)",
                                base::Quote(name), base::Quote(it->second->name)));
}

// For callers that do not hold `mu`. Code that already has it exclusively calls
// createChannelLocked, as locking twice would deadlock.
Result<ChannelPtr> channelStore::createChannel(DivoServer* s, const std::string& name) {
  std::unique_lock g(mu);
  return createChannelLocked(s, name, 0);
}

Result<ChannelPtr> channelStore::createChannelLocked(DivoServer* s, const std::string& name, uint64_t id) {
  auto failed = [&](const Error& err) -> Result<ChannelPtr> {
    s->log->Errorf("Creating channel %s failed: %s", base::Quote(name), err);
    return base::Unexpected(err);
  };
  // Looked up again because lookupOrCreateChannel lets go of its shared lock before it gets here,
  // and another thread may have created the channel in between.
  if (auto it = channels.find(name); it != channels.end()) {
    if (it->second->activity && it->second->activity->deleteInProgress) return failed(ErrChanDelInProgress);
    return it->second;
  }
  if (auto err = checkCase(name)) return failed(err);
  // Null outside a cluster; the ID then stays as passed in and is not recorded.
  auto* rl = s->isClustered && s->raft ? s->raft->store.get() : nullptr;
  if (rl) {
    // A channel created by the leader takes the log's last index as ID:
    // a later incarnation of the same name always has a larger one.
    if (id == 0 && s->isStandaloneOrLeader()) {
      auto last = rl->LastIndex();
      if (!last) return failed(last.error());
      id = *last;
    }
    if (auto err = rl->SetChannelID(name, id)) return failed(err);
  }
  // Takes back a nonzero ID recorded above, so that a failed creation does not leave it behind for
  // a channel that does not exist.
  auto undo = [&](const Error& err) {
    if (rl && id != 0) (void)rl->DeleteChannelID(name);
    return failed(err);
  };
  auto sc = store->CreateChannel(name);
  if (!sc) return undo(sc.error());
  auto c = create(s, name, *sc);
  if (!c) return undo(c.error());
  (*c)->id = id;
  // A new channel has no subscribers, so its idle period begins at once. Followers start no timer
  // here; in a cluster the deletion is replicated.
  if ((*c)->activity && s->isStandaloneOrLeader()) (*c)->startDeleteTimer();
  s->log->Noticef("Channel %s has been created", base::Quote(name));
  return c;
}

Result<ChannelPtr> channelStore::create(DivoServer* s, const std::string& name, stores::ChannelPtr sc) {
  auto c = std::make_shared<channel>();
  c->name = name;
  c->store = sc;
  c->divo = s->weak_from_this();
  c->ss->divo = s;
  // Read before the maps are touched, so a failure leaves nothing registered. With a last stored
  // sequence of 41 the next message gets 42.
  auto last = sc->Msgs->LastSequence();
  if (!last) return base::Unexpected(last.error());
  c->nextSequence = *last + 1;
  channels[name] = c;
  channelsLC[base::ToLower(name)] = c;
  // Without a positive limit `activity` stays null, which the rest of the code takes as "does not
  // expire".
  if (auto lim = store->GetChannelLimits(name); lim && lim->MaxInactivity > base::Duration::zero()) {
    c->activity = std::make_unique<channelActivity>();
    c->activity->maxInactivity = lim->MaxInactivity;
  }
  return c;
}

// A null `c` means look it up by name. The timer starts only for a channel that has no active
// subscription and is not being deleted.
void channelStore::maybeStartChannelDeleteTimer(const std::string& name, ChannelPtr c) {
  std::unique_lock g(mu);
  if (!c) {
    auto it = channels.find(name);
    if (it == channels.end()) return;
    c = it->second;
  }
  if (c->activity && !c->activity->deleteInProgress && !c->ss->hasActiveSubs()) c->startDeleteTimer();
}

// Also withdraws a deletion in progress, so that lookups accept the channel again.
void channelStore::stopDeleteTimer(const ChannelPtr& c) {
  std::unique_lock g(mu);
  c->stopDeleteTimer();
  if (c->activity) c->activity->deleteInProgress = false;
}

// Ends the protection given by lookupOrCreateChannelPreventDelete; until then both deletion steps
// refuse the channel. It does not restart the timer, which is left to
// maybeStartChannelDeleteTimer.
void channelStore::turnOffPreventDelete(const ChannelPtr& c) {
  std::unique_lock g(mu);
  if (c && c->activity) c->activity->preventDelete = false;
}

// ---------------------------------------------------------------------------
// Server operations.

Result<ChannelPtr> DivoServer::lookupOrCreateChannel(const std::string& name) {
  {
    // The common case needs a shared lock only. It cannot be upgraded to an exclusive one, so it
    // is released and createChannel repeats these checks under its own lock.
    std::shared_lock g(channels->mu);
    auto it = channels->channels.find(name);
    if (it != channels->channels.end()) {
      if (it->second->activity && it->second->activity->deleteInProgress)
        return base::Unexpected(ErrChanDelInProgress);
      return it->second;
    }
    if (auto err = channels->checkCase(name)) return base::Unexpected(err);
  }
  return channels->createChannel(this, name);
}

Result<std::pair<ChannelPtr, bool>> DivoServer::lookupOrCreateChannelPreventDelete(const std::string& name) {
  // One exclusive lock covers lookup, creation and setting the flag, so no deletion can slip in
  // between. The returned bool tells whether the flag was set and hence has to be turned off
  // later.
  std::unique_lock g(channels->mu);
  ChannelPtr c;
  if (auto it = channels->channels.find(name); it != channels->channels.end()) {
    c = it->second;
    if (c->activity && c->activity->deleteInProgress) return base::Unexpected(ErrChanDelInProgress);
  } else {
    if (auto err = channels->checkCase(name)) return base::Unexpected(err);
    auto r = channels->createChannelLocked(this, name, 0);
    if (!r) return base::Unexpected(r.error());
    c = *r;
  }
  bool set = false;
  if (c->activity) {
    c->activity->preventDelete = true;
    c->stopDeleteTimer();
    set = true;
  }
  return std::pair{c, set};
}

// Decides under the lock whether the channel may go, and deletes after releasing it, because
// processDeleteChannel takes the same lock.
void DivoServer::handleChannelDelete(const ChannelPtr& c) {
  bool del = false;
  {
    std::unique_lock g(channels->mu);
    auto* a = c->activity.get();
    if (!a) return;
    bool active = c->ss->hasActiveSubs();
    if (a->preventDelete || a->deleteInProgress || active) {
      if (debug)
        log->Debugf("Channel %s cannot be deleted: preventDelete=%s inProgress=%s hasActiveSubs=%s",
                    base::Quote(c->name), a->preventDelete ? "true" : "false",
                    a->deleteInProgress ? "true" : "false", active ? "true" : "false");
      // The timer is not armed again here, so nothing fires until someone starts it anew.
      c->stopDeleteTimer();
      return;
    }
    base::Duration elapsed = base::Now() - a->last;
    if (elapsed < a->maxInactivity) {
      // With a limit of 60 s and 45 s elapsed, the timer is set to the remaining 15 s. A negative
      // elapsed time would give more than the limit, so it counts as none.
      base::Duration d = elapsed < base::Duration::zero() ? a->maxInactivity : a->maxInactivity - elapsed;
      c->resetDeleteTimer(d);
      if (debug) log->Debugf("Channel %s cannot be deleted now, reset timer to fire in %s", base::Quote(c->name), d);
      return;
    }
    if (debug) log->Debugf("Channel %s is being deleted", base::Quote(c->name));
    c->stopDeleteTimer();
    // Set before the lock is released: from here on lookups answer ErrChanDelInProgress, so nobody
    // picks up a channel that is about to vanish.
    a->deleteInProgress = true;
    del = true;
  }
  if (!del) return;
  if (isClustered)
    replicateDeleteChannel(c);
  else
    processDeleteChannel(c->name);
}

void DivoServer::processDeleteChannel(const std::string& name) {
  std::unique_lock g(channels->mu);
  auto it = channels->channels.find(name);
  if (it == channels->channels.end()) {
    log->Errorf("Error deleting channel %s: not found", base::Quote(name));
    return;
  }
  ChannelPtr c = it->second;
  // Checked again because the lock was free between the decision and this call.
  if (c->activity && c->activity->preventDelete) {
    log->Errorf("The channel %s cannot be deleted at this time since a subscription has been created",
                base::Quote(name));
    return;
  }
  // The store goes first: if it fails, the channel is still in the maps and usable, and a fresh
  // idle period leads to another try.
  if (auto err = store->DeleteChannel(name)) {
    log->Errorf("Error deleting channel %s: %s", base::Quote(name), err);
    if (c->activity) {
      c->activity->deleteInProgress = false;
      c->startDeleteTimer();
    }
    return;
  }
  if (isClustered && raft && raft->store)
    if (auto err = raft->store->DeleteChannelID(name))
      log->Errorf("Error deleting the ID of channel %s: %s", base::Quote(name), err);
  channels->channels.erase(it);
  channels->channelsLC.erase(base::ToLower(name));
  log->Noticef("Channel %s has been deleted", base::Quote(name));
}

// Locks are taken from the outside in: registry, then the channel's subscriptions, then each one.
// Two plain subscriptions, one offline durable and a group of three with a shadow make 2 + 1 + 4 =
// 7.
int DivoServer::numSubs() {
  std::shared_lock g(channels->mu);
  int n = 0;
  for (auto& [name, c] : channels->channels) {
    std::shared_lock sg(c->ss->mu);
    // Online plain subscriptions, offline durables, queue members, and one
    // for each queue group kept by its shadow.
    n += static_cast<int>(c->ss->psubs.size());
    for (auto& [key, d] : c->ss->durables) {
      std::shared_lock dg(d->mu);
      // An empty ClientID marks the durable as offline; the others are skipped so as not to be
      // counted twice.
      if (d->ClientID.empty()) n++;
    }
    for (auto& [qname, qs] : c->ss->qsubs) {
      std::shared_lock qg(qs->mu);
      n += static_cast<int>(qs->subs.size()) + (qs->shadow ? 1 : 0);
    }
  }
  return n;
}

// Success means that the request is queued, not that the channel is gone: it may still be refused,
// for example because of active subscriptions.
Error DivoServer::DeleteChannel(const std::string& name) {
  ChannelPtr c = channels->get(name);
  if (!c) return Error::New("channel not found");
  {
    std::unique_lock g(channels->mu);
    // A channel without an inactivity limit gets one of 1 s and goes the
    // same way as any other.
    if (!c->activity) {
      c->activity = std::make_unique<channelActivity>();
      // The idle period began with the newest message, or begins now.
      c->activity->last = base::Now();
      // A newest message 5 s old puts `last` 5 s back, past the 1 s limit, so the channel can go
      // at once; one 0.2 s old leaves 0.8 s to wait. The lower bound of 0 keeps a stamp ahead of
      // the clock from moving `last` into the future.
      if (int64_t lt = c->lTimestamp.load(); lt > 0)
        c->activity->last -= std::chrono::nanoseconds(std::max<int64_t>(0, nowNanos() - lt));
    }
    // Replaces a longer configured limit too, while `last` keeps its value.
    c->activity->maxInactivity = 1s;
  }
  auto it = std::make_shared<ioPendingMsg>();
  it->c = c;
  it->dc = true;
  queueIOItem(it);
  return {};
}

bool DivoServer::HasChannel(const std::string& name) { return channels->get(name) != nullptr; }

}  // namespace torvan::broker::server::divo::server
