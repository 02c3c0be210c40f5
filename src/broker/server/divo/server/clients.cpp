// The client registry, connect requests (with the duplicate-ID probe),
// heartbeats and close requests.
#include <fmt/format.h>

#include "base/text.h"
#include "broker/server/divo/server/server.h"

namespace torvan::broker::server::divo::server {

// Compares against ASCII ranges, so the locale has no say: "app-1" passes, "app.1" does not. As
// ':' is refused, a valid ID cannot blur the "id:connID" keys of knownInvalid.
bool isValidClientID(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// clientStore.

Result<ClientPtr> clientStore::registerClient(const spb::ClientInfo& ci) {
  std::unique_lock g(mu);
  if (clients.contains(ci.ID)) return base::Unexpected(ErrClientIDRegistered);
  // Stored before the maps change, so a failing store leaves the registry as it was.
  if (auto r = store->AddClient(ci); !r) return base::Unexpected(r.error());
  auto c = std::make_shared<client>();
  c->info = ci;
  clients[ci.ID] = c;
  if (!ci.ConnID.empty()) connIDs[ci.ConnID] = c;
  // A mark left behind would make isValidWithTimeout give up without waiting once this client has
  // been unregistered.
  knownInvalid.erase(ci.ID + ":" + ci.ConnID);
  if (auto it = waitOnRegister.find(ci.ID); it != waitOnRegister.end()) {
    it->second.ch.Close();  // wakes every waiter
    waitOnRegister.erase(it);
  }
  return c;
}

// An unknown ID yields a null client and no error. When the store fails, the client is returned
// along with the error, since it has already left the maps and its subscriptions still need
// cleaning up.
std::pair<ClientPtr, Error> clientStore::unregister(const std::string& id) {
  std::unique_lock g(mu);
  auto it = clients.find(id);
  if (it == clients.end()) return {nullptr, Error{}};
  ClientPtr c = it->second;
  {
    std::unique_lock cg(c->mu);
    if (c->hbt) {
      c->hbt.Stop();
      // The empty timer is also a signal: a checkClientHealth still waiting for an answer sees it
      // and does not arm the timer again.
      c->hbt = base::Timer{};
    }
  }
  clients.erase(it);
  if (!c->info.ConnID.empty()) connIDs.erase(c->info.ConnID);
  waitOnRegister.erase(id);
  Error err = store->DeleteClient(id);
  return {c, err};
}

// A connection ID, when given, decides alone: a known client ID with a stale connection ID is not
// valid.
bool clientStore::isValid(const std::string& id, const std::string& connID) {
  std::shared_lock g(mu);
  if (!connID.empty()) return connIDs.contains(connID);
  return clients.contains(id);
}

// Like isValid, but gives a client whose connect request is still under way up to `wait` to
// appear. It blocks the caller, so a pair that has failed once is remembered and refused at once
// the next time.
bool clientStore::isValidWithTimeout(const std::string& id, const std::string& connID, base::Duration wait) {
  auto known = [&] { return !connID.empty() ? connIDs.contains(connID) : clients.contains(id); };
  base::Chan<base::Unit> ch;
  {
    std::unique_lock g(mu);
    if (known()) return true;
    if (knownInvalid.contains(id + ":" + connID)) return false;
    // A publish and a subscription may wait for the same client at once:
    // they share the registration's signal.
    auto [it, fresh] = waitOnRegister.try_emplace(id);
    if (fresh) it->second.ch = base::MakeChan<base::Unit>(0);
    it->second.waiters++;
    // The copy lets the wait run without `mu`, which registerClient needs to add the client and
    // close the channel.
    ch = it->second.ch;
  }
  (void)ch.RecvUntil(base::DeadlineIn(wait));
  std::unique_lock g(mu);
  // The entry may be a newer one under the same ID, as registerClient erases the old one when it
  // wakes the waiters. Comparing channels keeps a late waiter from lowering a count it does not
  // belong to.
  if (auto it = waitOnRegister.find(id); it != waitOnRegister.end() && it->second.ch == ch && --it->second.waiters == 0)
    waitOnRegister.erase(it);
  // The registration may have come just as the wait ended.
  if (known()) return true;
  addKnownInvalid(id + ":" + connID);
  return false;
}

// Keeps the set bounded: on reaching 256 entries it drops 33 and goes on with 223. Which ones go
// depends on the set's order, but the key just added is spared.
void clientStore::addKnownInvalid(const std::string& key) {
  knownInvalid.insert(key);
  if (knownInvalid.size() < 256) return;
  int removed = 0;
  for (auto it = knownInvalid.begin(); it != knownInvalid.end() && removed < 33;) {
    if (*it == key) {
      ++it;
      continue;
    }
    it = knownInvalid.erase(it);
    ++removed;
  }
}

size_t clientStore::knownInvalidCount() {
  std::shared_lock g(mu);
  return knownInvalid.size();
}

ClientPtr clientStore::lookup(const std::string& id) {
  std::shared_lock g(mu);
  auto it = clients.find(id);
  return it == clients.end() ? nullptr : it->second;
}

ClientPtr clientStore::lookupByConnID(const std::string& connID) {
  std::shared_lock g(mu);
  auto it = connIDs.find(connID);
  return it == connIDs.end() ? nullptr : it->second;
}

// Returns a copy taken under both locks. The registry's lock comes before the client's, the same
// order as in the other methods that need both.
std::vector<SubStatePtr> clientStore::getSubs(const std::string& id) {
  std::shared_lock g(mu);
  auto it = clients.find(id);
  if (it == clients.end()) return {};
  std::shared_lock cg(it->second->mu);
  return it->second->subs;
}

// A shared registry lock is enough, because the map does not change and the list has the client's
// own mutex. False means that the client is gone and the subscription was not attached.
bool clientStore::addSub(const std::string& id, const SubStatePtr& sub) {
  std::shared_lock g(mu);
  auto it = clients.find(id);
  if (it == clients.end()) return false;
  std::unique_lock cg(it->second->mu);
  it->second->subs.push_back(sub);
  return true;
}

bool clientStore::removeSub(const std::string& id, const SubStatePtr& sub) {
  std::shared_lock g(mu);
  auto it = clients.find(id);
  if (it == clients.end()) return false;
  std::unique_lock cg(it->second->mu);
  return deleteFromList(it->second->subs, sub);
}

// Fills the maps from clients the store already holds, so nothing is written back. Heartbeat
// timers are not started here.
void clientStore::recoverClients(const std::vector<stores::ClientPtr>& list) {
  std::unique_lock g(mu);
  for (auto& sc : list) {
    auto c = std::make_shared<client>();
    c->info = *sc;
    clients[c->info.ID] = c;
    if (!c->info.ConnID.empty()) connIDs[c->info.ConnID] = c;
  }
}

void clientStore::setClientHB(const std::string& id, base::Duration interval, std::function<void()> fn) {
  std::shared_lock g(mu);
  auto it = clients.find(id);
  if (it == clients.end()) return;
  std::unique_lock cg(it->second->mu);
  // An existing timer is kept along with its callback, so a second call changes nothing until
  // removeClientHB or unregister has cleared it.
  if (!it->second->hbt) it->second->hbt = base::AfterFunc(interval, std::move(fn));
}

void clientStore::removeClientHB(const ClientPtr& c) {
  if (!c) return;
  std::unique_lock cg(c->mu);
  if (c->hbt) {
    c->hbt.Stop();
    c->hbt = base::Timer{};
  }
}

std::map<std::string, ClientPtr> clientStore::getClients() {
  std::shared_lock g(mu);
  return clients;
}

int clientStore::count() {
  std::shared_lock g(mu);
  return static_cast<int>(clients.size());
}

// ---------------------------------------------------------------------------
// Connect.

void DivoServer::connectCB(const rivu::MsgPtr& m) {
  // A new ID is connected right here. A known one may belong to a client that died without
  // closing, so a task probes the old inbox first, and the newcomer either takes over or is
  // refused.
  pb::ConnectRequest req;
  Error err = req.Unmarshal(m->Data);
  // The inbox is mandatory because both the duplicate probe and the heartbeats are sent to it.
  if (err || req.HeartbeatInbox.empty()) {
    log->Errorf("[Client:?] Invalid conn request: ClientID=%s, Inbox=%s, err=%s", req.ClientID, req.HeartbeatInbox,
                err);
    sendConnectErr(m->Reply, ErrInvalidConnReq.Text());
    return;
  }
  if (!isValidClientID(req.ClientID)) {
    log->Errorf("[Client:%s] Invalid ClientID, only alphanumeric and `-` or `_` characters allowed", req.ClientID);
    sendConnectErr(m->Reply, ErrInvalidClientID.Text());
    return;
  }
  ClientPtr old = clients->lookup(req.ClientID);
  if (!old) {
    std::lock_guard g(cliDupCIDsMu);
    handleConnect(req, m, false);
    return;
  }
  {
    std::lock_guard g(cliDupCIDsMu);
    // One probe at a time for an ID: further requests are refused while the first is undecided.
    if (cliDipCIDsMap.contains(req.ClientID)) {
      if (debug) log->Debugf("[Client:%s] Connect failed; already connected", req.ClientID);
      sendConnectErr(m->Reply, ErrClientIDRegistered.Text());
      return;
    }
    cliDipCIDsMap.insert(req.ClientID);
  }
  auto self = shared_from_this();
  // The probe can block for up to dupCIDTimeout, so it runs in a task and without the mutex.
  bool started = startServerTask([self, req, m, old] {
    bool dup = self->isDuplicateConnect(old);
    if (dup) {
      if (self->debug) self->log->Debugf("[Client:%s] Connect failed; already connected", req.ClientID);
      self->sendConnectErr(m->Reply, ErrClientIDRegistered.Text());
    }
    // Connecting and clearing the ID happen under one lock, so no other request for it can start a
    // probe before the outcome is settled.
    std::lock_guard g(self->cliDupCIDsMu);
    if (!dup) self->handleConnect(req, m, true);
    self->cliDipCIDsMap.erase(req.ClientID);
  });
  if (!started) {
    std::lock_guard g(cliDupCIDsMu);
    // Without a task nobody else would clear the mark, and the ID would be refused from then on.
    cliDipCIDsMap.erase(req.ClientID);
  }
}

// Replies after the registration has succeeded or failed, so a client told that it is connected is
// already known to the server.
void DivoServer::handleConnect(const pb::ConnectRequest& req, const rivu::MsgPtr& m, bool replaceOld) {
  if (Error err = isClustered ? replicateConnect(req, replaceOld) : processConnect(req, replaceOld)) {
    sendConnectErr(m->Reply, err.Text());
    return;
  }
  finishConnectRequest(req, m->Reply);
}

bool DivoServer::isDuplicateConnect(const ClientPtr& c) {
  std::string inbox;
  {
    std::shared_lock g(c->mu);
    inbox = c->info.HbInbox;
  }
  // Any answer at all means the old client lives; a timeout or another error lets the new one
  // replace it. The inbox was copied so that the client's lock is not held during the wait.
  auto r = nc->Request(inbox, "", dupCIDTimeout);
  return r.has_value();
}

Error DivoServer::processConnect(const pb::ConnectRequest& req, bool replaceOld) {
  // The old client must go first, as registerClient refuses an ID that is still present. The
  // result is ignored because the old client may have left by itself in the meantime.
  if (replaceOld) (void)closeClient(req.ClientID);
  spb::ClientInfo ci;
  ci.ID = req.ClientID;
  ci.HbInbox = req.HeartbeatInbox;
  ci.ConnID = req.ConnID;
  ci.Protocol = req.Protocol;
  ci.PingInterval = req.PingInterval;
  ci.PingMaxOut = req.PingMaxOut;
  auto r = clients->registerClient(ci);
  if (!r) {
    log->Errorf("[Client:%s] Error registering client: %s", req.ClientID, r.error());
    return r.error();
  }
  if (debug) {
    if (replaceOld)
      log->Debugf("[Client:%s] Replaced old client (Inbox=%s)", req.ClientID, req.HeartbeatInbox);
    else
      log->Debugf("[Client:%s] Connected (Inbox=%s)", req.ClientID, req.HeartbeatInbox);
  }
  return {};
}

void DivoServer::finishConnectRequest(const pb::ConnectRequest& req, const std::string& reply) {
  std::weak_ptr<DivoServer> ws = weak_from_this();
  std::string id = req.ClientID;
  // The timer belongs to the client, which belongs to the server, so a strong pointer here would
  // keep the server alive through its own timer.
  clients->setClientHB(id, opts.ClientHBInterval, [ws, id] {
    if (auto self = ws.lock()) self->checkClientHealth(id);
  });
  pb::ConnectResponse cr;
  cr.PubPrefix = info.Publish;
  cr.SubRequests = info.Subscribe;
  cr.UnsubRequests = info.Unsubscribe;
  cr.SubCloseRequests = info.SubClose;
  cr.CloseRequests = info.Close;
  cr.Protocol = 1;
  // Clients that announce protocol 0 get no ping subject and no ping settings.
  if (req.Protocol > 0) {
    cr.PingRequests = info.Discovery + ".pings";
    cr.PingInterval = req.PingInterval;
    cr.PingMaxOut = req.PingMaxOut;
  }
  (void)nc->Publish(reply, cr.Marshal());
}

void DivoServer::sendConnectErr(const std::string& reply, const std::string& text) {
  pb::ConnectResponse cr;
  cr.Error = text;
  (void)nc->Publish(reply, cr.Marshal());
}

// ---------------------------------------------------------------------------
// Heartbeats.

void DivoServer::checkClientHealth(const std::string& clientID) {
  ClientPtr c = clients->lookup(clientID);
  if (!c) return;
  // A follower does not probe; it merely keeps the timer going, so that checks continue if it
  // becomes the leader.
  if (isClustered && !isStandaloneOrLeader()) {
    std::unique_lock g(c->mu);
    if (c->hbt) c->hbt.Reset(opts.ClientHBInterval);
    return;
  }
  std::string inbox;
  {
    // Copied out so that the request below can wait without holding the client's lock.
    std::shared_lock g(c->mu);
    inbox = c->info.HbInbox;
  }
  bool alive = ncp && ncp->Request(inbox, "", opts.ClientHBTimeout).has_value();
  std::vector<SubStatePtr> subs;
  bool changed = false;
  bool failing = false;
  {
    std::unique_lock g(c->mu);
    if (!c->hbt) return;  // unregistered meanwhile
    bool hadFailed = c->fhb > 0;
    if (!alive) {
      // The limit is the number of failures in a row that are tolerated: with 3, the first three
      // arm the timer again and the fourth closes the client. One answer sets the count back to 0.
      if (++c->fhb > opts.ClientHBFailCount) {
        // Released before the close is set up, because closing ends in unregister, which locks the
        // same mutex.
        g.unlock();
        std::weak_ptr<DivoServer> ws = weak_from_this();
        barrier([ws, clientID] {
          auto self = ws.lock();
          if (!self) return;
          self->log->Errorf("[Client:%s] Timed out on heartbeats", clientID);
          if (!self->isClustered) {
            (void)self->closeClient(clientID);
            return;
          }
          pb::CloseRequest cr;
          cr.ClientID = clientID;
          if (auto err = self->replicateConnClose(cr, false))
            self->log->Errorf("[Client:%s] Failed to replicate disconnect on heartbeat expiration: %s", clientID, err);
        });
        return;
      }
    } else {
      c->fhb = 0;
    }
    c->hbt.Reset(opts.ClientHBInterval);
    failing = c->fhb > 0;
    // Subscriptions are told about changes only: 0 to 1 failures and back to 0 count, 1 to 2 does
    // not. The list is copied so that they are updated without the client's lock.
    changed = failing != hadFailed;
    if (changed) subs = c->subs;
  }
  if (changed) setSubsFailedHB(subs, failing);
}

// ---------------------------------------------------------------------------
// Close.

void DivoServer::processCloseRequest(const rivu::MsgPtr& m) {
  pb::CloseRequest req;
  if (req.Unmarshal(m->Data)) {
    log->Errorf("Received invalid close request, subject=%s", m->Subject);
    sendCloseResponse(m->Reply, ErrInvalidCloseReq);
    return;
  }
  std::weak_ptr<DivoServer> ws = weak_from_this();
  std::string reply = m->Reply;
  std::string id = req.ClientID;
  // The response is sent from within the callback, so it carries the result of the close itself.
  // The strings are copies, as the message need not outlive this method.
  barrier([ws, reply, id] {
    auto self = ws.lock();
    if (!self) return;
    Error err;
    if (self->isClustered) {
      pb::CloseRequest cr;
      cr.ClientID = id;
      err = self->replicateConnClose(cr, true);
    } else {
      err = self->closeClient(id);
    }
    self->sendCloseResponse(reply, err);
  });
}

void DivoServer::sendCloseResponse(const std::string& reply, const Error& err) {
  pb::CloseResponse cr;
  // An empty error field tells the client that the close succeeded.
  if (err) cr.Error = err.Text();
  (void)nc->Publish(reply, cr.Marshal());
}

// One mutex for all closes keeps a client's own request and a heartbeat expiry from working on it
// together; the later one finds no client and returns ErrUnknownClient. connectCB can get here
// while holding cliDupCIDsMu, so that mutex must not be taken under closeMu.
Error DivoServer::closeClient(const std::string& clientID, std::map<std::string, stores::SubStorePtr>* deferFlush) {
  std::lock_guard g(closeMu);
  ClientPtr c = clients->lookup(clientID);
  if (!c) {
    log->Errorf("Unknown client %s in close request", base::Quote(clientID));
    return ErrUnknownClient;
  }
  // Leaves the registry before its subscriptions are removed, so that addSub refuses new ones
  // meanwhile. A store error is logged but does not stop the close.
  auto [removed, err] = clients->unregister(clientID);
  if (err) log->Errorf("Error unregistering client %s: %s", base::Quote(clientID), err);
  if (removed) removeClientSubs(removed, deferFlush);
  if (debug) log->Debugf("[Client:%s] Closed (Inbox=%s)", clientID, c->info.HbInbox);
  return {};
}

}  // namespace torvan::broker::server::divo::server
