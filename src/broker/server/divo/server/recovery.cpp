// Recovery on start: the server's memory rebuilt from what the store holds,
// then, once the server listens again, the pending messages redelivered
// before anything new.
#include <fmt/format.h>

#include <atomic>
#include <map>

#include "base/text.h"
#include "broker/pkg/nuid/nuid.h"
#include "broker/server/divo/server/server.h"

namespace torvan::broker::server::divo::server {

namespace {

// The server information of a first start.
spb::ServerInfo freshServerInfo(Options& opts, bool clustered) {
  auto subj = [&](std::string_view prefix) { return fmt::format("{}.{}", prefix, opts.ID); };
  spb::ServerInfo info;
  info.ClusterID = opts.ID;
  info.Discovery = subj(opts.DiscoverPrefix);
  info.Publish = subj(kDefaultPubPrefix);
  info.Subscribe = subj(kDefaultSubPrefix);
  info.SubClose = subj(kDefaultSubClosePrefix);
  info.Unsubscribe = subj(kDefaultUnSubPrefix);
  info.Close = subj(kDefaultClosePrefix);
  info.AcksSubs = subj(kDefaultAcksPrefix);
  if (clustered) {
    if (opts.Clustering.NodeID.empty()) opts.Clustering.NodeID = pkg::nuid::Next();
    info.NodeID = opts.Clustering.NodeID;
  }
  return info;
}

}  // namespace

Error DivoServer::recoverOnStart(stores::RecoveredStatePtr& recovered, std::vector<SubStatePtr>& subs) {
  bool secondRound = false;
  for (;;) {
    log->Noticef("Recovering the state...");
    bool again = false;
    stores::RecoveredStatePtr rs;
    auto r = store->Recover();
    if (!r) {
      // A second round that still finds no server record would loop for
      // ever: its error ends the start instead.
      if (!r.error().Is(stores::NoStateRecoveredError) || secondRound) return r.error();
      // The server information is filled again from the options, but a node
      // ID made up now would not be the one the raft log knows this node by.
      if (isClustered && opts.Clustering.NodeID.empty())
        return Error::New(fmt::format(
            "divo: the store in {} holds channels but no server information (server.dat is "
            "missing or damaged), and the node ID it held cannot be rebuilt: set the node ID in "
            "the clustering options, or remove the store directory to start this node afresh",
            base::Quote(opts.FilestoreDir)));
      log->Warnf(
          "Server information was not recovered, however channels are present. Will initialize server and restart "
          "recovery!");
      again = true;
    } else {
      rs = *r;
      if (rs)
        log->Noticef("Recovered %d channel(s)", rs->Channels.size());
      else
        log->Noticef("No recovered state");
    }

    bool mustInit = false;
    if (rs) {
      info = *rs->Info;
      if (opts.ID != info.ClusterID)
        return Error::New(fmt::format("cluster ID {} does not match recovered value of {}", base::Quote(opts.ID),
                                      base::Quote(info.ClusterID)));
      if (info.SubClose.empty()) {
        // Written by an older server.
        info.SubClose = fmt::format("{}.{}", kDefaultSubClosePrefix, info.ClusterID);
        mustInit = true;
      }
      if (isClustered && info.NodeID.empty())
        return Error::New("divo: cannot restart server in clustered mode if it was not previously clustered");
      opts.Clustering.NodeID = info.NodeID;
      if (!isClustered) clients->recoverClients(rs->Clients);
      if (opts.Clustering.RaftLogPath.empty())
        opts.Clustering.RaftLogPath = opts.ID + "/" + opts.Clustering.NodeID;
      auto list = processRecoveredChannels(rs->Channels);
      if (!list) return list.error();
      subs = std::move(*list);
    } else {
      info = freshServerInfo(opts, isClustered);
      mustInit = true;
    }
    if (mustInit)
      if (auto err = store->Init(info))
        return Error::New(fmt::format("unable to initialize the store: {}", err.Text()));
    if (!again) {
      recovered = rs;
      return {};
    }
    secondRound = true;
  }
}

Result<std::vector<SubStatePtr>> DivoServer::processRecoveredChannels(
    const std::map<std::string, stores::RecoveredChannelPtr>& chans) {
  std::vector<SubStatePtr> all;
  all.reserve(16);
  std::weak_ptr<DivoServer> ws = weak_from_this();
  auto ackHandler = [ws](const rivu::MsgPtr& m) {
    if (auto self = ws.lock()) self->processAckMsg(m);
  };
  for (const auto& [name, rc] : chans) {
    ChannelPtr c;
    {
      std::unique_lock g(channels->mu);
      auto r = channels->create(this, name, rc->Channel);
      if (!r) return base::Unexpected(r.error());
      c = *r;
    }
    if (isClustered) continue;  // subscriptions come back through the raft log
    // A channel whose damaged tail was cut off at recovery ends below what
    // its subscriptions were sent: they go on from its end, or new messages
    // (which take the sequences again) would never reach them.
    uint64_t last = 0;
    if (auto l = rc->Channel->Msgs->LastSequence()) last = *l;
    {
      std::unique_lock sg(c->ss->mu);
      for (const auto& rsub : rc->Subscriptions) {
        if (rsub->Sub->LastSent > last) {
          log->Warnf("Subscription %d on channel %s was sent up to sequence %d, but the channel's "
                     "messages end at %d: it goes on from there",
                     rsub->Sub->ID, base::Quote(name), rsub->Sub->LastSent, last);
          rsub->Sub->LastSent = last;
        }
        SubStatePtr sub = recoverOneSub(c, *rsub->Sub, rsub->Pending, {});
        if (!sub) continue;
        if (auto err = sub->startAckSub(nca, ackHandler)) return base::Unexpected(err);
        all.push_back(sub);
      }
    }
    if (c->activity) channels->maybeStartChannelDeleteTimer(name, c);
  }
  return all;
}

SubStatePtr DivoServer::recoverOneSub(const ChannelPtr& c, const spb::SubState& rec, const stores::PendingAcks& pending,
                                      const std::vector<uint64_t>& pendingList) {
  auto sub = std::make_shared<subState>();
  static_cast<spb::SubState&>(*sub) = rec;
  sub->subject = c->name;
  sub->ackWait = std::chrono::seconds(rec.AckWaitInSecs);
  sub->store = c->store->Subs;
  // Nobody else reaches the new subscription yet; its lock is taken for
  // the fields that the lock guards all the same.
  std::unique_lock g(sub->mu);
  if (!pending.empty()) {
    for (uint64_t seq : pending) sub->acksPending[seq] = 0;
  } else {
    for (uint64_t seq : pendingList) sub->acksPending[seq] = 0;
  }
  if (!sub->acksPending.empty()) {
    sub->newOnHold = true;
    if (static_cast<int64_t>(sub->acksPending.size()) >= sub->MaxInFlight) sub->stalled = true;
  }
  auto goOffline = [&] {
    sub->savedClientID = sub->ClientID;
    sub->ClientID.clear();
    c->ss->durables[DurableKey{sub->savedClientID, sub->subject, sub->DurableName}] = sub;
  };
  if (!sub->DurableName.empty()) {
    sub->IsDurable = true;
    if (sub->IsClosed) {
      goOffline();
      return nullptr;
    }
  }
  g.unlock();  // addSub takes the client's lock, then the subscription's is never needed
  bool added = clients->addSub(sub->ClientID, sub);
  g.lock();
  if (!added && !sub->IsDurable) return nullptr;  // its client has gone
  if (!added && sub->DurableName.empty() && !sub->QGroup.empty() && !sub->ClientID.empty()) {
    log->Warnf("Not recovering ghost durable queue subscriber: [%s]:[%s] subject=%s inbox=%s", sub->ClientID,
               sub->QGroup, sub->subject, sub->Inbox);
    if (auto err = sub->store->DeleteSub(sub->ID))
      log->Errorf("Unable to delete ghost durable queue subscriber %d: %s", sub->ID, err);
    return nullptr;
  }
  if (sub->DurableName.empty() || added) {
    g.unlock();
    c->ss->updateState(sub);
    g.lock();
    // The offline shadow of a durable queue group stays the group's.
    if (sub->IsDurable && !sub->QGroup.empty() && sub->ClientID.empty()) return nullptr;
    return sub;
  }
  goOffline();  // a durable whose client has gone
  return nullptr;
}

std::vector<SubStatePtr> DivoServer::closeDeadRecoveredClients(const std::vector<stores::ClientPtr>& recoveredClients,
                                                              std::vector<SubStatePtr> subs) {
  if (isClustered || recoveredClients.empty()) return subs;
  // One heartbeat for each, up to kRecoveredProbes at a time: a client of an
  // earlier process never answers, so the start waits about one probe
  // timeout, not one per client.
  constexpr size_t kRecoveredProbes = 16384;
  std::vector<std::string> ids;
  ids.reserve(recoveredClients.size());
  for (auto& c : recoveredClients) ids.push_back(c->ID);
  std::vector<char> alive(ids.size(), 0);
  std::atomic<size_t> next{0};
  base::WaitGroup probes;
  const size_t workers = std::min(kRecoveredProbes, ids.size());
  probes.Add(static_cast<int>(workers));
  for (size_t w = 0; w < workers; ++w) {
    base::Go([&] {
      for (size_t i; (i = next.fetch_add(1)) < ids.size();) {
        ClientPtr c = clients->lookup(ids[i]);
        if (!c) continue;
        std::string inbox;
        {
          std::shared_lock g(c->mu);
          inbox = c->info.HbInbox;
        }
        alive[i] = ncp && !inbox.empty() && ncp->Request(inbox, "", kRecoveredClientProbeTimeout).has_value();
      }
      probes.Done();
    });
  }
  probes.Wait();
  size_t closed = 0;
  // The subscription stores are flushed once, after the last close.
  std::map<std::string, stores::SubStorePtr> toFlush;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (alive[i]) continue;
    if (debug) log->Debugf("[Client:%s] Recovered client did not answer its heartbeat, closing it", ids[i]);
    if (!closeClient(ids[i], &toFlush)) closed++;
  }
  for (auto& [name, st] : toFlush)
    if (Error err = st->Flush())
      log->Errorf("Error flushing store while closing recovered clients: subject=%s, err=%s", name, err);
  if (closed > 0) log->Noticef("Closed %d recovered client(s) that did not answer", closed);
  // A queue group whose members all went waits for no start-up redelivery
  // any more: what it holds goes to the members that join.
  for (auto& [name, c] : channels->getAll()) {
    std::shared_lock g(c->ss->mu);
    for (auto& [qname, qs] : c->ss->qsubs) {
      std::unique_lock qg(qs->mu);
      if (!qs->subs.empty()) continue;
      qs->newOnHold = false;
      qs->stalledSubCount = 0;
    }
  }
  // Only the subscriptions of the clients that stay are redelivered to.
  std::erase_if(subs, [](const SubStatePtr& sub) {
    std::shared_lock g(sub->mu);
    return sub->ClientID.empty();
  });
  return subs;
}

void DivoServer::postRecoveryProcessing(const std::vector<stores::ClientPtr>& recoveredClients,
                                        const std::vector<SubStatePtr>& subs) {
  for (auto& sub : subs) {
    std::unique_lock g(sub->mu);
    sub->initialized = true;
  }
  if (isClustered) return;
  std::weak_ptr<DivoServer> ws = weak_from_this();
  for (auto& sc : recoveredClients) {
    std::string id = sc->ID;
    clients->setClientHB(id, opts.ClientHBInterval, [ws, id] {
      if (auto self = ws.lock()) self->checkClientHealth(id);
    });
  }
}

void DivoServer::performRedeliveryOnStartup(const std::vector<SubStatePtr>& subs) {
  std::map<QueueStatePtr, ChannelPtr> queues;
  for (auto& sub : subs) {
    std::unique_lock g(sub->mu);
    sub->initialized = true;
    if (!sub->DurableName.empty() && sub->ClientID.empty()) {
      sub->newOnHold = false;  // offline: nothing to send now
      continue;
    }
    if (!sub->ackTimer) setAckTimer(sub, sub->ackWait);
    g.unlock();
    performAckExpirationRedelivery(sub, true);
    g.lock();
    sub->newOnHold = false;
    std::string subject = sub->subject;
    QueueStatePtr qs = sub->qstate;
    g.unlock();
    ChannelPtr c = channels->get(subject);
    if (!c) continue;
    if (qs)
      queues[qs] = c;
    else
      sendAvailableMessages(c, sub);
  }
  for (auto& [qs, c] : queues) {
    {
      std::unique_lock qg(qs->mu);
      qs->newOnHold = false;
      qs->rdlvCount.clear();
      int stalled = 0;
      for (auto& m : qs->subs) {
        std::shared_lock mg(m->mu);
        if (m->stalled) stalled++;
      }
      qs->stalledSubCount = stalled;
    }
    sendAvailableMessagesToQueue(c, qs);
  }
}

Error DivoServer::initSubscriptions() {
  if (!isClustered) {
    if (partitions)
      if (auto err = partitions->initSubscriptions(*this)) return err;
    if (auto err = initInternalSubs(!partitions)) return err;
  }
  if (debug) {
    log->Debugf("Discover subject:           %s", info.Discovery);
    if (partitions)
      log->Debugf("Publish subjects root:      %s", info.Publish);
    else
      log->Debugf("Publish subject:            %s.>", info.Publish);
    log->Debugf("Subscribe subject:          %s", info.Subscribe);
    log->Debugf("Subscription Close subject: %s", info.SubClose);
    log->Debugf("Unsubscribe subject:        %s", info.Unsubscribe);
    log->Debugf("Close subject:              %s", info.Close);
  }
  return {};
}

}  // namespace torvan::broker::server::divo::server
