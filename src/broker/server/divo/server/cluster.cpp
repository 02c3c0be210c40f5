// Clustering: the raft member of a clustered server, the group's forming
// and joining, leadership changes, the replicated operations and their
// apply, and the lazy replication of sent and acknowledged sequences.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/text.h"
#include "broker/client/rivu/errors.h"
#include "broker/server/divo/server/cluster.h"

namespace torvan::broker::server::divo::server {

namespace {

using Op = spb::RaftOperation_Type;

// The apply result of a subscribe entry.
struct replicatedSub {
  // Left null whenever err is set, so replicateSub tests err before it hands this pointer on. The
  // pointer is the very object that the local apply made, passed within the process and not
  // decoded from the log.
  SubStatePtr sub;
  Error err;
};

// Cluster "c", node "a" and group "g" give "c.a.g". bootstrapCluster, joinCluster and
// processJoinRequest all build addresses here, so the leader can recompute a joiner's address from
// its node ID and compare; a change of the format must reach all members together.
std::string nodeAddr(const std::string& clusterID, const std::string& nodeID, const std::string& group) {
  return fmt::format("{}.{}.{}", clusterID, nodeID, group);
}

// Waits for an entry's result, or for the server's shutdown.
rft::ApplyResult waitApplied(const DivoServer::PendingReplication& p, const base::Chan<base::Unit>& shutdownCh) {
  // Select returns the index of the case that fired, so 0 means the result channel. If that
  // channel closes without a value, res.value is empty and the caller gets ErrRaftShutdown, the
  // same as when the server stops.
  base::Chan<rft::ApplyResult>::RecvCase res(p);
  base::Chan<base::Unit>::RecvCase quit(shutdownCh);
  if (base::Select({&res, &quit}) == 0 && res.value) return std::move(*res.value);
  return rft::ApplyResult{rft::ErrRaftShutdown};
}

// Looks for a failure in two places: the raft error, when the entry was not applied, and then the
// Error that raftFSM::Apply returned. No result, or a result of another type, counts as success.
Error resultError(const rft::ApplyResult& r) {
  if (r.err) return r.err;
  if (!r.result.has_value()) return {};
  if (auto* e = std::any_cast<Error>(&r.result)) return *e;
  return {};
}

}  // namespace

// Limit for one request only; joinCluster repeats the request up to kJoinAttempts times.
constexpr base::Duration kJoinRequestTimeout = 1s;

// ---------------------------------------------------------------------------
// The raft node.

Error raftNode::shutdown() {
  {
    // The flag is set before the work starts and the lock is dropped at once, so shutdown can be
    // called from several places, such as a failed start and OnRemoved. Only the first call does
    // the work; later ones return without an error and without waiting for it.
    std::lock_guard g(mu);
    if (closed) return {};
    closed = true;
  }
  leader.store(0);
  if (node) {
    // The transport is closed directly only when createRaftNode failed between making the
    // transport and making the node. Once there is a node, its own shutdown takes this place.
    if (auto err = node->Shutdown()) return err;
  } else if (transport) {
    if (auto err = transport->Close()) return err;
  }
  // The store goes last because the node was given a raw pointer to it in nc.Log and may write
  // through it until it has stopped.
  if (store)
    if (auto err = store->Close()) return err;
  return {};
}

int DivoServer::RaftState() {
  std::shared_lock g(mu);
  // Tells "not clustered" (-1) from "clustered, but the node is not there yet", which is reported
  // as the Shutdown role.
  if (!raft || !raft->node) return isClustered ? static_cast<int>(rft::Role::Shutdown) : -1;
  return static_cast<int>(raft->node->State());
}

// Picks the level from the first letter after the first '['. "[WARN] raft: slow" is logged as the
// warning "raft: slow". Without a ']' the text starts right after the '[', a line without '[' is
// dropped, and an unknown letter logs the whole line as a notice.
void DivoServer::raftLogWrite(std::string_view line) {
  if (!raftLogging) return;
  auto open = line.find('[');
  if (open == std::string_view::npos) return;
  std::string_view text;
  auto close = line.find(']', open);
  text = close == std::string_view::npos ? line.substr(open + 1) : line.substr(close + 1);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  if (text.empty()) return;
  char lvl = open + 1 < line.size() ? line[open + 1] : 0;
  std::string t(text);
  switch (lvl) {
    case 'D':
      if (debug) log->Debugf("%s", t);
      break;
    case 'E': log->Errorf("%s", t); break;
    case 'I': log->Noticef("%s", t); break;
    case 'W': log->Warnf("%s", t); break;
    default: log->Noticef("%s", std::string(line)); break;
  }
}

// Cuts the cluster ID off both ends of a peer address to name the connection. On node "a" of
// cluster "c", the address "c.b.c" leaves "b" and the connection is called "a-to-b".
Result<ConnPtr> DivoServer::createNewRaftRIVUConn(const std::string& addr) {
  std::string r = addr;
  std::string prefix = opts.ID + ".";
  if (r.starts_with(prefix)) r = r.substr(prefix.size());
  std::string suffix = "." + opts.ID;
  if (r.ends_with(suffix)) r.resize(r.size() - suffix.size());
  return createRivuClientConn(opts.Clustering.NodeID + "-to-" + r);
}

// Builds the raft log, transport, state machine and node in that order, but does not start the
// node. The result says whether raft state was already on disk, from which createServerRaftNode
// chooses between bootstrapping, joining and simply starting. Once raft is set, each failure goes
// through release, which shuts down whatever has been built so far.
Result<bool> DivoServer::createRaftNode(const std::string& name) {
  auto& co = opts.Clustering;
  std::string dir = (std::filesystem::path(co.RaftLogPath) / name).string();
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec) && !ec) std::filesystem::create_directories(dir, ec);

  auto n = std::make_shared<raftNode>();
  raft = n;
  auto release = [&](const Error& err) -> Result<bool> {
    (void)n->shutdown();
    return base::Unexpected(err);
  };

  rft::RaftLogOptions lo;
  lo.Sync = co.Sync;
  lo.LogCacheSize = co.LogCacheSize;
  lo.Encrypt = opts.Encrypt;
  lo.EncryptionCipher = opts.EncryptionCipher;
  if (opts.EncryptionKey) lo.EncryptionKey = *opts.EncryptionKey;
  auto rl = rft::RaftLog::Open(log, (std::filesystem::path(dir) / "raft.log").string(), lo);
  if (!rl) return release(rl.error());
  n->store = std::shared_ptr<rft::RaftLog>(std::move(*rl));
  {
    // Channels already in memory get the IDs kept in the raft log before any entry is applied.
    // raftLookupOrCreateChannel compares these IDs to tell an entry for the present channel from
    // one for a deleted channel of the same name.
    std::unique_lock g(channels->mu);
    for (auto& [cname, c] : channels->channels) {
      auto id = n->store->GetChannelID(cname);
      if (!id) return release(id.error());
      c->id = *id;
    }
  }

  // The time-outs in use are written back into the options.
  if (co.RaftHeartbeatTimeout == base::Duration::zero()) co.RaftHeartbeatTimeout = 2s;
  if (co.RaftElectionTimeout == base::Duration::zero()) co.RaftElectionTimeout = 2s;
  if (co.RaftLeaseTimeout == base::Duration::zero()) co.RaftLeaseTimeout = 1s;
  // With these defaults the heartbeat interval set below is min(2s / 10, 100ms) = 100ms, and it
  // never drops under 10ms whatever the options say.
  if (co.RaftCommitTimeout == base::Duration::zero()) co.RaftCommitTimeout = 100ms;

  std::string addr = nodeAddr(opts.ID, co.NodeID, name);
  // The callbacks below are held by objects that the server itself owns. A strong pointer in them
  // would form a cycle and the server would never be destroyed, so each callback locks the weak
  // pointer and does nothing once the server is gone.
  std::weak_ptr<DivoServer> ws = weak_from_this();
  rft::RivuStreamLayer::ConnMaker maker;
  if (co.NodesConnections)
    maker = [ws](const std::string& peer) -> Result<ConnPtr> {
      auto self = ws.lock();
      if (!self) return base::Unexpected(rft::ErrTransportShutdown);
      return self->createNewRaftRIVUConn(peer);
    };
  auto layer = rft::RivuStreamLayer::New(addr, ncr, log, 10s, maker);
  if (!layer) return release(layer.error());
  n->transport = *layer;

  // Buffered because leadershipWatcher can be deep in a promotion when further leadership changes
  // are reported.
  n->notifyCh = base::MakeChan<bool>(64);
  n->fsm = std::make_shared<raftFSM>(this);
  rft::NodeConfig nc;
  nc.NodeID = co.NodeID;
  nc.Address = addr;
  nc.Dir = dir;
  nc.Log = n->store.get();
  nc.Layer = n->transport;
  nc.ElectionTimeout = co.RaftElectionTimeout;
  // The engine has no commit time-out: a follower learns that an entry is
  // committed from the next message of the leader. Heartbeats at least as
  // often as the commit time-out tell it within that time.
  nc.HeartbeatInterval =
      std::max<base::Duration>(10ms, std::min<base::Duration>(co.RaftHeartbeatTimeout / 10, co.RaftCommitTimeout));
  nc.SnapshotInterval = raftSnapshotInterval;
  nc.SnapshotThreshold = raftSnapshotThreshold;
  nc.TrailingLogs = static_cast<unsigned>(std::max<int64_t>(0, co.TrailingLogs));
  nc.SnapshotsKept = std::max(1, co.LogSnapshots);
  nc.Notify = n->notifyCh;
  if (raftLogging)
    nc.LogLine = [ws](const std::string& line) {
      if (auto self = ws.lock()) self->raftLogWrite(line);
    };
  nc.OnRemoved = [ws] {
    auto self = ws.lock();
    if (!self || !self->raft) return;
    self->log->Noticef("This node was removed from the Raft group, stopping its Raft node");
    if (auto err = self->raft->shutdown()) self->log->Errorf("Failed to stop Raft node: %s", err);
  };
  {
    // Snapshots of its own, unless the newest is one it failed to restore.
    auto pending = n->store->GetUint64(kRestorePendingKey);
    // Settled before Node::New receives the state machine. A pending marker of zero counts the
    // same as no marker.
    std::lock_guard g(n->fsm->mu);
    n->fsm->restoreFromInit = !(pending && *pending != 0) && !std::filesystem::is_empty(dir, ec) && [&] {
      for (auto& e : std::filesystem::directory_iterator(dir, ec))
        if (e.path().filename().string().starts_with("snapshot-")) return true;
      return false;
    }();
  }
  auto node = rft::Node::New(std::move(nc), n->fsm.get());
  if (!node) return release(node.error());
  n->node = *node;
  // Asked before any bootstrap, so the answer describes what an earlier run left on disk and not
  // what this start is about to write.
  bool existing = n->node->HasState();
  if (existing && debug) log->Debugf("Loaded existing state for Raft group %s", name);

  auto js = ncr->Subscribe(fmt::format("{}.{}.join", kRaftPrefix, name), [ws](const rivu::MsgPtr& m) {
    if (auto self = ws.lock()) self->processJoinRequest(m);
  });
  if (!js) return release(js.error());
  n->joinSub = *js;
  return existing;
}

// Writes the first membership of the group. Node "a" with peers "b" and "c" starts a group of
// three; with no peers it is the only member, and the others come in later through joinCluster.
Error DivoServer::bootstrapCluster(const std::string& name) {
  auto& co = opts.Clustering;
  std::vector<std::pair<std::string, std::string>> members{{co.NodeID, nodeAddr(opts.ID, co.NodeID, name)}};
  if (!co.Peers.empty()) {
    if (debug) log->Debugf("Bootstrapping Raft group %s using provided configuration", name);
    for (auto& p : co.Peers) members.emplace_back(p, nodeAddr(opts.ID, p, name));
  } else if (debug) {
    log->Debugf("Bootstrapping Raft group %s as seed node", name);
  }
  return raft->node->Bootstrap(members);
}

Error DivoServer::joinCluster(const std::string& name) {
  spb::RaftJoinRequest req;
  req.NodeID = opts.Clustering.NodeID;
  req.NodeAddr = nodeAddr(opts.ID, req.NodeID, name);
  std::string data = req.Marshal();
  if (debug) log->Debugf("Joining Raft group %s", name);
  std::string subject = fmt::format("{}.{}.join", kRaftPrefix, name);
  // What the last attempt ran into, for the operator: the error is all a
  // failed start shows.
  std::string why;
  for (int attempt = 0; attempt < kJoinAttempts; ++attempt) {
    auto r = ncr->Request(subject, data, kJoinRequestTimeout);
    if (!r) {
      // Every node listens on the join subject, but only a leader answers.
      why = fmt::format("no leader answered: {} (no seed? one node forms the group: the one with Cluster.IsSeed, or "
                        "whose host name ends in \"-0\"; the others reach it over the routes)",
                        r.error().Text());
      // A request that timed out has already used up its second, while a no-responders answer
      // comes back at once. The longer sleep gives both kinds of attempt about the same length,
      // 1.02s, so the attempts are not burnt in a moment while the leader is still starting.
      base::SleepFor(r.error().Is(rivu::ErrNoResponders) ? 1s + 20ms : 20ms);
      continue;
    }
    spb::RaftJoinResponse resp;
    // A refusal is retried like a garbled answer, since the leader may be unable to add a voter at
    // one moment and able to a little later.
    if (resp.Unmarshal((*r)->Data) || !resp.Error.empty()) {
      if (!resp.Error.empty() && debug) log->Debugf("Join refused: %s", resp.Error);
      why = resp.Error.empty() ? "the leader's answer does not decode" : "the leader refused: " + resp.Error;
      base::SleepFor(20ms);
      continue;
    }
    return {};
  }
  return Error::New(fmt::format("failed to join Raft group {}: {}", name, why));
}

void DivoServer::processJoinRequest(const rivu::MsgPtr& m) {
  auto n = raft;
  // Followers must stay silent. The joiner takes the first reply it gets, so an answer from a
  // follower could win over the leader's.
  if (!n || !n->node || !n->node->IsLeader()) return;
  const std::string& group = info.ClusterID;
  spb::RaftJoinRequest req;
  if (req.Unmarshal(m->Data)) {
    log->Errorf("Invalid join request for Raft group %s", group);
    return;
  }
  spb::RaftJoinResponse resp;
  if (req.NodeID != opts.Clustering.NodeID) {
    // A member is reached at the address its node ID gives, and nowhere else.
    if (req.NodeID.empty() || req.NodeAddr != nodeAddr(opts.ID, req.NodeID, group)) {
      resp.Error = fmt::format("invalid address {} for node {}", base::Quote(req.NodeAddr), base::Quote(req.NodeID));
    } else if (auto err = n->node->AddVoter(req.NodeID, req.NodeAddr)) {
      resp.Error = err.Text();
    }
  }
  if (!m->Reply.empty()) (void)ncr->Publish(m->Reply, resp.Marshal());
}

// Sends this server's ID once a second on a subject that other bootstrapping servers also listen
// to. A server that hears a foreign ID first answers with its own and then ends with a fatal log
// line; the answer reaches the sender's inbox and ends the sender too, so both sides report the
// clash.
void DivoServer::detectBootstrapMisconfig(const std::string& name) {
  std::string subject = fmt::format("{}.{}.bootstrap", kRaftPrefix, name);
  std::weak_ptr<DivoServer> ws = weak_from_this();
  auto s1 = ncr->Subscribe(subject, [ws](const rivu::MsgPtr& m) {
    auto self = ws.lock();
    if (!self || m->Data.empty() || m->Reply.empty()) return;
    // The subscription also hears the probes that this server publishes itself.
    if (m->Data == self->serverID) return;
    (void)self->ncr->Publish(m->Reply, self->serverID);
    self->log->Fatalf("Server %s was also started with -cluster_bootstrap", std::string(m->Data));
  });
  std::string inbox = ncr->NewInbox();
  auto s2 = ncr->Subscribe(inbox, [ws](const rivu::MsgPtr& m) {
    if (auto self = ws.lock()) self->log->Fatalf("Server %s was also started with -cluster_bootstrap", std::string(m->Data));
  });
  if (!s1 || !s2) {
    log->Errorf("Error setting up bootstrap misconfiguration detection: %s", !s1 ? s1.error() : s2.error());
    return;
  }
  if (auto err = ncr->FlushTimeout(10s)) {
    log->Errorf("Error setting up bootstrap misconfiguration detection: %s", err);
    return;
  }
  for (;;) {
    // The receive doubles as a one-second sleep. A time-out means carry on; any other status means
    // that the server is stopping.
    if (shutdownCh.RecvUntil(base::DeadlineIn(1s)).status != base::ChanStatus::kTimeout) break;
    (void)ncr->PublishRequest(subject, inbox, serverID);
  }
  (void)(*s1)->Unsubscribe();
  (void)(*s2)->Unsubscribe();
}

void DivoServer::processAddNode(const rivu::MsgPtr& m) {
  std::string id(m->Data);
  Error err = id.empty() ? Error::New("invalid node ID")
                         : raft->node->AddVoter(id, nodeAddr(opts.ID, id, opts.ID));
  if (err) {
    log->Errorf("Error adding node %s: %s", base::Quote(id), err);
    (void)nc->Publish(m->Reply, fmt::format("-ERR adding node {}: {}", base::Quote(id), err.Text()));
    return;
  }
  log->Noticef("Added node %s", base::Quote(id));
  (void)nc->Publish(m->Reply, "+OK");
}

void DivoServer::processRemoveNode(const rivu::MsgPtr& m) {
  std::string id(m->Data);
  if (auto err = raft->node->RemoveServer(id)) {
    log->Errorf("Error removing node %s: %s", base::Quote(id), err);
    (void)nc->Publish(m->Reply, fmt::format("-ERR removing node {}: {}", base::Quote(id), err.Text()));
    return;
  }
  log->Noticef("Removed node %s", base::Quote(id));
  (void)nc->Publish(m->Reply, "+OK");
  // The rest concerns a leader that was told to remove itself. The reply is flushed first because
  // the process is about to exit, then the stepdown gets up to five seconds to clear the leader
  // flag.
  if (id != opts.Clustering.NodeID) return;
  (void)nc->FlushTimeout(10s);
  auto dl = base::DeadlineIn(5s);
  while (raft->leader.load() != 0 && base::Now() < dl) base::SleepFor(10ms);
  // Off the delivery task of nc, which Shutdown closes.
  base::Go([self = shared_from_this()] {
    self->Shutdown();
    std::exit(0);
  });
}

// Existing raft state means a plain start. Without it, the Bootstrap option or a peer list forms a
// new group, and anything else joins a running one.
Error DivoServer::createServerRaftNode(bool recoveredState) {
  const std::string& name = info.ClusterID;
  auto existing = createRaftNode(name);
  if (!existing) return existing.error();
  auto& co = opts.Clustering;
  // Recovered channels and clients with no raft log behind them could not be matched to the
  // group's entries, so the start is refused.
  if (!*existing && recoveredState)
    return Error::New(fmt::format("streaming state was recovered but cluster log path {} is empty",
                                  base::Quote(co.RaftLogPath)));
  bool join = false;
  if (!*existing) {
    if (co.Bootstrap || !co.Peers.empty()) {
      if (auto err = bootstrapCluster(name)) {
        (void)raft->shutdown();
        return err;
      }
    } else {
      join = true;
    }
  }
  // Bootstrapping has to come before the start, as it lays down the membership that the node
  // starts with. Joining has to come after it: the leader adds this node as a voter and must then
  // be able to reach it.
  if (auto err = raft->node->Start()) {
    (void)raft->shutdown();
    return err;
  }
  if (join)
    if (auto err = joinCluster(name)) {
      (void)raft->shutdown();
      return err;
    }
  // This depends on the option alone, so the check also runs on a restart with existing state.
  if (co.Bootstrap) {
    wg.Add(1);
    base::Go([self = shared_from_this(), name] {
      self->detectBootstrapMisconfig(name);
      self->wg.Done();
    });
  }
  return {};
}

Error DivoServer::startRaftNode(bool recoveredState) {
  if (auto err = createServerRaftNode(recoveredState)) return err;
  // Holds the start back until a node that is already leader has finished its first promotion. A
  // node that is not leader puts the token in itself, so the Recv below returns at once. The
  // channel has room for one token, and the watcher's later sends are dropped when it is full
  // instead of blocking.
  auto ready = base::MakeChan<base::Unit>(1);
  if (!raft->node->IsLeader()) (void)ready.TrySend(base::Unit{});
  wg.Add(1);
  base::Go([self = shared_from_this(), ready] {
    self->leadershipWatcher(ready);
    self->wg.Done();
  });
  (void)ready.Recv();
  return {};
}

// ---------------------------------------------------------------------------
// Leadership changes.

void DivoServer::leadershipWatcher(base::Chan<base::Unit> ready) {
  // Promotions and stepdowns both run on this one task, in the order of the notifications, so they
  // do not overlap.
  auto n = raft;
  for (;;) {
    base::Chan<base::Unit>::RecvCase quit(shutdownCh);
    base::Chan<bool>::RecvCase note(n->notifyCh);
    int r = base::Select({&quit, &note});
    if (r == 0 || !note.ok) {
      (void)ready.TrySend(base::Unit{});
      return;
    }
    if (!*note.value) {
      // A node that was told it is not leader without ever having been promoted has nothing to
      // undo.
      if (n->leader.load() == 1 || promoting.load()) leadershipLost();
      continue;
    }
    Error err = leadershipAcquired();
    (void)ready.TrySend(base::Unit{});
    if (!err) continue;
    log->Errorf("Error on leadership acquired: %s", err);
    if (err.Is(rft::ErrRaftShutdown)) return;
    // Leadership is already gone here, so there is nothing to hand over and the watcher just waits
    // for the next notification.
    if (err.Is(rft::ErrLeadershipLost) || err.Is(rft::ErrNotLeader)) continue;
    // Serving on half promoted would lose or duplicate work: this node steps
    // down and hands the leadership to another member.
    leadershipLost();
    if (auto terr = n->node->TransferLeadership()) log->Errorf("Unable to hand leadership over: %s", terr);
  }
}

// Moves the leadership to another member before a stop and waits, for at most one election
// time-out, until the watcher has finished the stepdown. handOverTried is tested last in its
// condition, so a call made while this node is a follower returns earlier and does not use up the
// single try.
void DivoServer::HandOverLeadership() {
  std::shared_ptr<raftNode> n;
  {
    std::shared_lock g(mu);
    if (shutdown) return;
    n = raft;
  }
  // Once per stop: a second try (Shutdown after the process's own call)
  // would only wait out another time-out for a follower that is gone.
  if (!n || !n->node || !n->node->IsLeader() || handOverTried.exchange(true)) return;
  auto started = base::Now();
  if (auto err = n->node->TransferLeadership()) {
    log->Noticef("Leadership not handed over before shutting down: %s", err);
    return;
  }
  // The stepdown takes the internal subscriptions away, so that requests
  // reach the new leader only; the watcher runs it on the notification.
  auto dl = base::DeadlineIn(opts.Clustering.RaftElectionTimeout);
  while ((n->leader.load() != 0 || promoting.load()) && base::Now() < dl) base::SleepFor(5ms);
  log->Noticef("Leadership handed over in %d ms",
               std::chrono::duration_cast<std::chrono::milliseconds>(base::Now() - started).count());
}

// Runs in a strict order: hold up the I/O queue, let all earlier entries apply, correct the next
// sequences, restore ack subscriptions and heartbeats, then raise the leader flag and open the
// internal subscriptions, and redeliver last. Opening the subscriptions any earlier would let
// requests in before the state they rely on is up to date.
Error DivoServer::leadershipAcquired() {
  log->Noticef("server became leader, performing leader promotion actions");
  promoting.store(true);
  // The destructor covers every return below, including the error returns, so sdc is always closed
  // and whoever waits on it is released. It is still empty until the item has been made, hence the
  // test.
  struct Closing {
    DivoServer* s;
    base::Chan<base::Unit> sdc;
    ~Closing() {
      if (sdc) sdc.Close();
      s->promoting.store(false);
      s->log->Noticef("finished leader promotion actions");
      s->log->Noticef("Streaming Server is ready");
    }
  } closing{this, {}};

  auto item = std::make_shared<ioPendingMsg>();
  item->sc = base::MakeChan<base::Unit>(1);
  item->sdc = base::MakeChan<base::Unit>(0);
  closing.sdc = item->sdc;
  // Failing to queue the item, or the quit signal below, ends the promotion without an error. The
  // leader flag stays 0, and the watcher neither steps down nor transfers.
  if (!queueIOItem(item)) return {};
  {
    base::Chan<base::Unit>::RecvCase paused(item->sc);
    base::Chan<base::Unit>::RecvCase quit(ioChannelQuit);
    if (base::Select({&paused, &quit}) != 0) return {};
  }
  if (auto err = subToSnapshotRestoreRequests()) return err;
  // Waits until every entry already in the log has been applied here. The last sequences read
  // below would otherwise miss messages that the previous leader had committed.
  if (auto err = raft->node->Barrier()) return err;

  auto chans = channels->getAll();
  for (auto& [name, c] : chans) {
    auto fl = getChannelFirstAndlLastSeq(c);
    if (!fl) return fl.error();
    // As a follower this node stored messages without moving nextSequence. With 41 stored last and
    // nextSequence at 30, the next message gets 42; reusing 30 would clash with a stored message.
    // A higher nextSequence is kept.
    if (fl->second >= c->nextSequence) c->nextSequence = fl->second + 1;
  }
  std::weak_ptr<DivoServer> ws = weak_from_this();
  auto ackHandler = [ws](const rivu::MsgPtr& m) {
    if (auto self = ws.lock()) self->processAckMsg(m);
  };
  for (auto& [id, cl] : clients->getClients()) {
    {
      std::shared_lock g(cl->mu);
      for (auto& sub : cl->subs) {
        subChangesOnLeadershipAcquired(sub);
        if (auto err = sub->startAckSub(nca, ackHandler)) return err;
      }
    }
    std::string cid = id;
    clients->setClientHB(cid, opts.ClientHBInterval, [ws, cid] {
      if (auto self = ws.lock()) self->checkClientHealth(cid);
    });
  }
  // From here on requests arrive; what they create here must be the
  // leader's (ack subscriptions, timers).
  raft->leader.store(1);
  if (auto err = initInternalSubs(true)) return err;
  std::vector<SubStatePtr> subs;
  for (auto& [name, c] : chans) {
    for (auto& s : c->ss->getAllSubs()) subs.push_back(s);
    bool hasActivity;
    {
      std::shared_lock g(channels->mu);
      hasActivity = c->activity != nullptr;
    }
    if (hasActivity) channels->maybeStartChannelDeleteTimer(name, c);
  }
  if (!subs.empty()) performRedeliveryOnStartup(subs);
  // Both connections are flushed because the ack subscriptions were made on nca, apart from the
  // traffic on nc.
  if (auto err = nc->FlushTimeout(10s)) return err;
  if (auto err = nca->FlushTimeout(10s)) return err;
  return {};
}

void DivoServer::leadershipLost() {
  log->Noticef("server lost leadership, performing leader stepdown actions");
  // Cleared before anything else: from here on raftFSM::Apply takes in replicated sent and ack
  // entries again, which it skips while the flag is 1.
  raft->leader.store(0);
  for (auto& [id, cl] : clients->getClients()) {
    clients->removeClientHB(cl);
    std::vector<SubStatePtr> subs;
    {
      std::shared_lock g(cl->mu);
      // The list is copied so that the client's lock is no longer held when the stepdown takes
      // each subscription's lock.
      subs = cl->subs;
    }
    for (auto& sub : subs) subChangesOnLeadershipLost(sub);
  }
  for (auto& [name, c] : channels->getAll()) {
    bool hasActivity;
    {
      std::shared_lock g(channels->mu);
      hasActivity = c->activity != nullptr;
    }
    if (hasActivity) channels->stopDeleteTimer(c);
  }
  unsubscribeInternalSubs();
  log->Noticef("finished leader stepdown actions");
}

// Lifts the stop that clearSentAndAck set at the last stepdown. A subscription with no replicate
// state needs nothing, as collectSentOrAck creates it on first use.
void DivoServer::subChangesOnLeadershipAcquired(const SubStatePtr& sub) {
  std::unique_lock g(sub->mu);
  if (sub->replicate) sub->replicate->stopped = false;
}

void DivoServer::subChangesOnLeadershipLost(const SubStatePtr& sub) {
  std::unique_lock g(sub->mu);
  sub->rdlvCount.clear();
  if (sub->ackSub) {
    (void)sub->ackSub->Unsubscribe();
    sub->ackSub.reset();
  }
  sub->clearAckTimer();
  // Progress not yet replicated is dropped, and the stopped mark keeps this node from collecting
  // more until it leads again.
  clearSentAndAck(*sub);
}

// ---------------------------------------------------------------------------
// Leader side of the replicated operations.

DivoServer::PendingReplication DivoServer::submit(const spb::RaftOperation& op) {
  // Returns without waiting. The entry's outcome arrives on the returned channel, which
  // waitReplicated reads.
  return raft->node->Apply(op.Marshal());
}

// Groups the pending messages into one raft entry per channel and numbers them on the way. If
// "foo" is at 10 and "bar" at 5, the messages foo, bar, foo get 10, 5 and 11, and two entries are
// submitted. Nothing is submitted until all messages have found their channel, and the caller
// waits on the returned channels.
Result<std::map<ChannelPtr, DivoServer::PendingReplication>> DivoServer::replicate(std::vector<IOItem>& pending) {
  std::map<ChannelPtr, spb::Batch> batches;
  for (auto& it : pending) {
    auto c = lookupOrCreateChannel(it->pm.Subject);
    if (!c) {
      // The sequences given to this batch are given back.
      for (auto& [ch, b] : batches) {
        auto last = ch->store->Msgs->LastSequence();
        if (last) ch->nextSequence = *last + 1;
      }
      return base::Unexpected(c.error());
    }
    auto msg = (*c)->pubMsgToMsgProto(it->pm, (*c)->nextSequence);
    batches[*c].Messages.push_back(*msg);
    it->c = *c;
    it->seq = (*c)->nextSequence++;
  }
  std::map<ChannelPtr, PendingReplication> out;
  for (auto& [c, b] : batches) {
    spb::RaftOperation op;
    op.OpType = Op::Publish;
    op.PublishBatch = std::move(b);
    op.ChannelID = c->id;
    out[c] = submit(op);
  }
  return out;
}

// Returns only raft's own error. Whether the operation itself succeeded is in out->result, which
// callers must check separately, mostly through resultError.
Error DivoServer::waitReplicated(const PendingReplication& p, rft::ApplyResult* out) {
  auto r = waitApplied(p, shutdownCh);
  Error err = r.err;
  if (out) *out = std::move(r);
  return err;
}

Result<SubStatePtr> DivoServer::replicateSub(const ChannelPtr& c, const pb::SubscriptionRequest& sr,
                                             const std::string& ackInbox, uint64_t subID) {
  spb::RaftOperation op;
  op.OpType = Op::Subscribe;
  op.Sub.emplace();
  op.Sub->Request = sr;
  op.Sub->AckInbox = ackInbox;
  op.Sub->ID = subID;
  op.ChannelID = c->id;
  rft::ApplyResult r;
  if (auto err = waitReplicated(submit(op), &r)) return base::Unexpected(err);
  auto* rs = std::any_cast<replicatedSub>(&r.result);
  // raftFSM::Apply answers each subscribe entry with a replicatedSub, even on failure, so another
  // type means that the two sides no longer agree.
  if (!rs) endProcess(*log, "unexpected apply result of a subscription");
  if (rs->err) return base::Unexpected(rs->err);
  return rs->sub;
}

Error DivoServer::replicateSubCloseOrUnsubscribe(const pb::UnsubscribeRequest& req, spb::RaftOperation_Type op,
                                                 const SubStatePtr& sub) {
  // Comes before the close entry so that the last sent and acknowledged sequences enter the log
  // ahead of it, while followers still have the subscription open. A removal needs no such last
  // entry.
  endSubSentAndAckReplication(sub, op == Op::RemoveSubscription);
  spb::RaftOperation o;
  o.OpType = op;
  o.Unsub = req;
  rft::ApplyResult r;
  if (auto err = waitReplicated(submit(o), &r)) return err;
  return resultError(r);
}

Error DivoServer::replicateConnect(const pb::ConnectRequest& req, bool refresh) {
  spb::RaftOperation op;
  op.OpType = Op::Connect;
  op.ClientConnect.emplace();
  op.ClientConnect->Request = req;
  op.ClientConnect->Refresh = refresh;
  rft::ApplyResult r;
  if (auto err = waitReplicated(submit(op), &r)) return err;
  return resultError(r);
}

Error DivoServer::replicateConnClose(const pb::CloseRequest& req, bool endReplication) {
  // The same order as for a single subscription: final sequences first, then the disconnect that
  // closes the client's subscriptions.
  if (endReplication)
    for (auto& sub : clients->getSubs(req.ClientID)) endSubSentAndAckReplication(sub, false);
  spb::RaftOperation op;
  op.OpType = Op::Disconnect;
  op.ClientDisconnect = req;
  rft::ApplyResult r;
  if (auto err = waitReplicated(submit(op), &r)) return err;
  return resultError(r);
}

void DivoServer::replicateDeleteChannel(const ChannelPtr& c) {
  spb::RaftOperation op;
  op.OpType = Op::DeleteChannel;
  op.Channel = c->name;
  op.ChannelID = c->id;
  // On success the deletion itself happens in raftFSM::Apply. On failure the mark is taken back,
  // as it would otherwise claim a deletion that is not running.
  if (waitReplicated(submit(op), nullptr)) {
    std::unique_lock g(channels->mu);
    if (c->activity) c->activity->deleteInProgress = false;
  }
}

Result<std::pair<uint64_t, uint64_t>> DivoServer::getChannelFirstAndlLastSeq(const ChannelPtr& c) {
  auto fl = c->store->Msgs->FirstAndLastSequence();
  if (!isClustered) {
    if (!fl) return base::Unexpected(fl.error());
    return std::pair{fl->first, fl->last};
  }
  if (!fl) return base::Unexpected(fl.error());
  uint64_t fs = c->firstSeq.load();
  // An empty store can still have a known starting point. With firstSeq at 50 the answer is (50,
  // 49): last below first shows that there are no messages, and leadershipAcquired still arrives
  // at 50 as the next sequence.
  if (fl->first == 0 && fl->last == 0 && fs != 0) return std::pair{fs, fs - 1};
  return std::pair{fl->first, fl->last};
}

// ---------------------------------------------------------------------------
// Apply side.

ChannelPtr DivoServer::raftLookupChannel(const std::string& name, uint64_t id) {
  std::shared_lock g(channels->mu);
  auto it = channels->channels.find(name);
  if (it == channels->channels.end()) return nullptr;
  // An ID of 0 on either side matches anything. Otherwise a differing ID yields null, so a delete
  // entry for an old channel does not remove a newer one of the same name.
  if (id != 0 && it->second->id != 0 && id != it->second->id) return nullptr;
  return it->second;
}

// Has three outcomes: a channel, an error, or a null channel without an error, which tells the
// caller to ignore the entry. With a local ID of 7, an entry with ID 5 gives null, 7 gives the
// channel, and 9 deletes the local channel and creates it anew with ID 9.
Result<ChannelPtr> DivoServer::raftLookupOrCreateChannel(const std::string& name, uint64_t id) {
  std::unique_lock g(channels->mu);
  auto it = channels->channels.find(name);
  if (it == channels->channels.end()) return channels->createChannelLocked(this, name, id);
  ChannelPtr c = it->second;
  if (id == 0 || c->id == 0 || id == c->id) return c;
  if (id < c->id) return ChannelPtr{};  // an entry of an older incarnation
  // This node still has an older incarnation of the channel.
  Error err = store->DeleteChannel(name);
  if (!err) err = raft->store->DeleteChannelID(name);
  if (err) {
    log->Errorf("Error deleting channel %s: %s", base::Quote(name), err);
    // The channel stays in use after a failed deletion, so its inactivity timer is started again
    // to give it another chance to go.
    if (isStandaloneOrLeader() && c->activity) {
      c->activity->deleteInProgress = false;
      c->startDeleteTimer();
    }
    return base::Unexpected(err);
  }
  // The maps are changed only after both stores have let go of the channel, so a failure above
  // leaves it reachable.
  channels->channels.erase(name);
  channels->channelsLC.erase(base::ToLower(name));
  return channels->createChannelLocked(this, name, id);
}

// Runs for each committed entry, on leader and followers alike. The returned value matters only on
// the node that submitted the entry, where it comes out of waitReplicated. Entries can come again
// after a restart, so each case has to bear being applied twice.
std::any raftFSM::Apply(uint64_t /*index*/, std::string_view data) {
  spb::RaftOperation op;
  if (auto err = op.Unmarshal(data)) return Error::New(fmt::format("unable to unmarshal RaftOperation: {}", err.Text()));
  std::lock_guard g(mu);
  DivoServer& s = *server;
  switch (op.OpType) {
    case Op::Publish: {
      if (!op.PublishBatch || op.PublishBatch->Messages.empty()) return {};
      auto& msgs = op.PublishBatch->Messages;
      auto& first = msgs.front();
      // A node that skipped a message it could not store would differ from the rest of the group
      // for good, so it ends instead.
      auto abortOn = [&](uint64_t seq, const std::string& subj, const Error& err) {
        endProcess(*s.log, fmt::format("failed to store replicated message {} on channel {}: {}", seq, subj, err.Text()));
      };
      auto c = s.raftLookupOrCreateChannel(first.Subject, op.ChannelID);
      if (!c) abortOn(first.Sequence, first.Subject, c.error());
      if (!*c) return {};
      // Done once per channel, on its first publish entry. If that entry starts at 101, messages 1
      // to 100 were compacted out of the log and have to come from a snapshot; an entry that
      // starts at 1 has nothing before it.
      if (!(*c)->lSeqChecked && first.Sequence > 1) {
        // Retried until it works or the server stops: a leader that is busy
        // or changing must not end this node.
        for (int attempt = 0;; ++attempt) {
          Error err = s.restoreMsgsFromSnapshot(*c, 1, first.Sequence - 1, true);
          if (!err) break;
          if (err.Is(ErrServerShuttingDown)) return err;
          s.log->Errorf("Unable to restore messages of channel %s before %d, retrying: %s", base::Quote((*c)->name),
                        first.Sequence, err);
          // Waits 1, 2, 4 and 8 seconds, then 10 each time: the shift stops at 16 seconds, which
          // the outer limit cuts to 10. Waiting on shutdownCh lets a stop break in.
          auto wait = std::min<base::Duration>(base::Duration(1s) * (1 << std::min(attempt, 4)), 10s);
          if (s.shutdownCh.RecvUntil(base::DeadlineIn(wait)).status != base::ChanStatus::kTimeout) return err;
        }
        (*c)->lSeqChecked = true;
      }
      // A replay after a restart brings entries whose messages are stored.
      auto last = (*c)->store->Msgs->LastSequence();
      if (!last) abortOn(first.Sequence, first.Subject, last.error());
      for (auto& m : msgs) {
        // If 12 is stored last and the entry holds 11 to 14, only 13 and 14 are stored.
        if (m.Sequence <= *last) continue;
        auto stored = (*c)->store->Msgs->Store(std::make_shared<pb::MsgProto>(m));
        if (!stored) abortOn(m.Sequence, m.Subject, stored.error());
      }
      if (auto err = (*c)->store->Msgs->Flush()) return err;
      return {};
    }
    case Op::Subscribe: {
      // Errors travel inside replicatedSub and not as a plain Error, because replicateSub casts
      // the result to this type alone.
      if (!op.Sub || !op.Sub->Request) return replicatedSub{nullptr, ErrInvalidSubReq};
      auto& sr = *op.Sub->Request;
      auto c = s.raftLookupOrCreateChannel(sr.Subject, op.ChannelID);
      if (!c) return replicatedSub{nullptr, c.error()};
      if (!*c)
        return replicatedSub{nullptr, Error::New(fmt::format("unable to process subscription on channel {}, wrong ID {}",
                                                             base::Quote(sr.Subject), op.ChannelID))};
      auto r = s.processSub(*c, sr, op.Sub->AckInbox, op.Sub->ID);
      if (!r) return replicatedSub{nullptr, r.error()};
      return replicatedSub{*r, {}};
    }
    case Op::RemoveSubscription:
    case Op::CloseSubscription: {
      if (!op.Unsub) return {};
      auto [c, sub] = s.getChannelAndSubForSubCloseOrUnsub(*op.Unsub);
      // A subscription that is already gone counts as success, which also covers a replayed entry.
      if (!c || !sub) return {};
      std::lock_guard cg(s.closeMu);
      return s.unsubscribeSub(c, op.Unsub->ClientID, sub, op.OpType == Op::CloseSubscription, true);
    }
    case Op::SendAndAck:
      // The leader skips these because the lists were taken from its own state, which has since
      // moved on; applying them could bring back messages as pending that were acknowledged in the
      // meantime.
      if (op.SubSentAck && !(s.raft && s.raft->leader.load() == 1)) s.processReplicatedSendAndAck(*op.SubSentAck);
      return {};
    case Op::Connect:
      if (!op.ClientConnect || !op.ClientConnect->Request) return ErrInvalidConnReq;
      return s.processConnect(*op.ClientConnect->Request, op.ClientConnect->Refresh);
    case Op::Disconnect:
      if (!op.ClientDisconnect) return ErrInvalidCloseReq;
      return s.closeClient(op.ClientDisconnect->ClientID);
    case Op::DeleteChannel:
      if (s.raftLookupChannel(op.Channel, op.ChannelID)) s.processDeleteChannel(op.Channel);
      return {};
    default:
      // Skipping an entry that this node does not understand would let its state drift away from
      // the group's.
      endProcess(*s.log, fmt::format("unknown op type {}", spb::String(op.OpType)));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Lazy replication of sent and acknowledged sequences.

void DivoServer::collectSentOrAck(subState& sub, bool sent, uint64_t seq) {
  // Sends and acks cancel out before they reach the log: sending 5 and 6 and then acknowledging 5
  // leaves only 6 to replicate. An ack whose send has already been replicated is kept in the ack
  // set.
  auto& r = sub.replicate;
  if (!r)
    r = std::make_shared<subReplicateState>();
  else if (r->stopped)
    return;
  if (sent) {
    r->sent.insert(seq);
    // A queue member can be sent a message again. Followers apply the sent list before the ack
    // list, so an old ack left in here would wipe out the new pending entry.
    if (sub.qstate) r->ack.erase(seq);
    if (seq >= r->hiSentSeq) {
      r->hiSentSeq = seq;
      r->hiAckSeq = 0;
    }
  } else if (r->sent.erase(seq) > 0) {
    // The highest sent sequence was acknowledged before it was replicated, so it vanishes from
    // both sets. It is remembered here because followers still need it to move LastSent on.
    if (seq == r->hiSentSeq) r->hiAckSeq = seq;
  } else {
    r->ack.insert(seq);
  }
  size_t n = r->sent.size() + r->ack.size();
  // Only two sizes call for action. The first sequence puts the subscription on the waiting list
  // for the next tick, a full batch makes it ready and wakes the replicator, and at sizes in
  // between it is already listed.
  if (n != 1 && n != kSentAckBatch) return;
  auto self = sub.shared_from_this();
  std::lock_guard g(ssarepl->mu);
  if (n == 1) {
    ssarepl->waiting.insert(self);
  } else {
    ssarepl->waiting.erase(self);
    ssarepl->ready.insert(self);
    (void)ssarepl->notifyCh.TrySend(base::Unit{});
  }
}

std::string DivoServer::createSubSentAndAckProto(subState& sub, subReplicateState& r) {
  spb::RaftOperation op;
  op.OpType = Op::SendAndAck;
  auto& ssa = op.SubSentAck.emplace();
  ssa.Channel = sub.subject;
  ssa.AckInbox = sub.AckInbox;
  ssa.Sent.reserve(kSentAckBatch);
  ssa.Ack.reserve(kSentAckBatch);
  ssa.Sent.assign(r.sent.begin(), r.sent.end());
  ssa.Ack.assign(r.ack.begin(), r.ack.end());
  // The sets are emptied as part of building the entry, so the caller must hold the subscription's
  // lock and must send the result, or these sequences are lost.
  r.sent.clear();
  r.ack.clear();
  if (r.hiAckSeq != 0) {
    // Put in both lists, so that a follower raises LastSent to this sequence and then drops it
    // from the pending set at once.
    ssa.Sent.push_back(r.hiAckSeq);
    ssa.Ack.push_back(r.hiAckSeq);
  }
  return op.Marshal();
}

void DivoServer::replicateSubSentAndAck(const SubStatePtr& sub) {
  std::string data;
  std::shared_ptr<subReplicateState> r;
  {
    std::unique_lock g(sub->mu);
    r = sub->replicate;
    if (r && (!r->sent.empty() || !r->ack.empty() || r->hiAckSeq != 0)) {
      data = createSubSentAndAckProto(*sub, *r);
      r->hiSentSeq = 0;
      r->hiAckSeq = 0;
      // Set under the lock and before the submit below, which runs without it.
      // endSubSentAndAckReplication sees the mark and leaves a channel in r->ch to be told when
      // this entry has been handed over.
      r->applying = true;
    }
  }
  if (data.empty()) return;
  raft->node->ApplyNoWait(std::move(data));
  std::unique_lock g(sub->mu);
  if (r->ch) {
    (void)r->ch.TrySend(base::Unit{});
    r->ch = {};
  }
  r->applying = false;
}

void DivoServer::subsSentAndAckReplicator() {
  auto rep = ssarepl;
  // Empties the ready set under its lock and returns the list, so the submits run without that
  // lock and collectSentOrAck is not held up by them.
  auto take = [&] {
    std::vector<SubStatePtr> list;
    std::lock_guard g(rep->mu);
    list.assign(rep->ready.begin(), rep->ready.end());
    rep->ready.clear();
    return list;
  };
  auto next = base::Now() + kSentAckTick;
  for (;;) {
    base::Chan<base::Unit>::RecvCase wake(rep->notifyCh);
    base::Chan<base::Unit>::RecvCase quit(shutdownCh);
    // The deadline is a fixed point in time and not a fresh wait, so frequent wake-ups for full
    // batches cannot keep putting off the tick that serves the waiting subscriptions.
    int r = base::Select({&wake, &quit}, {.deadline = next});
    if (r == 1) return;
    if (r == 0) {
      for (auto& s : take()) replicateSubSentAndAck(s);
      continue;
    }
    next = base::Now() + kSentAckTick;
    bool moved;
    {
      std::lock_guard g(rep->mu);
      moved = !rep->waiting.empty();
      rep->ready.insert(rep->waiting.begin(), rep->waiting.end());
      rep->waiting.clear();
    }
    // When a wake-up is already queued, the next round takes the whole ready set, including the
    // subscriptions just moved.
    if (!moved || rep->notifyCh.Len() > 0) continue;
    for (auto& s : take()) replicateSubSentAndAck(s);
  }
}

// Both callers hold the subscription's lock, and the replicator's lock is taken inside it; taking
// them the other way round could deadlock.
void DivoServer::clearSentAndAck(subState& sub) {
  {
    auto self = sub.shared_from_this();
    std::lock_guard g(ssarepl->mu);
    ssarepl->waiting.erase(self);
    ssarepl->ready.erase(self);
  }
  if (auto& r = sub.replicate) {
    r->sent.clear();
    r->ack.clear();
    r->hiSentSeq = 0;
    r->hiAckSeq = 0;
    // The state object is kept and only marked. Were it reset to null, the next collectSentOrAck
    // would create a new one and start collecting again.
    r->stopped = true;
  }
}

void DivoServer::endSubSentAndAckReplication(const SubStatePtr& sub, bool removing) {
  std::string data;
  base::Chan<base::Unit> ch;
  uint64_t id = 0;
  std::string inbox;
  {
    std::unique_lock g(sub->mu);
    auto r = sub->replicate;
    if (!r || r->stopped) return;
    // Only durable and queue subscriptions need a final entry on a close, since their positions
    // matter after this member is gone. It has to be built before clearSentAndAck below throws the
    // sets away.
    if (!removing && (sub->IsDurable || sub->qstate) && (!r->sent.empty() || !r->ack.empty() || r->hiAckSeq != 0))
      data = createSubSentAndAckProto(*sub, *r);
    // An entry from the replicator is on its way at this moment. The final entry must follow it in
    // the log, so the code below waits for the signal outside the lock, which the replicator needs
    // in order to send it.
    if (r->applying) {
      ch = base::MakeChan<base::Unit>(1);
      r->ch = ch;
      id = sub->ID;
      inbox = sub->Inbox;
    }
    clearSentAndAck(*sub);
  }
  if (ch) {
    base::Chan<base::Unit>::RecvCase done(ch);
    base::Chan<base::Unit>::RecvCase quit(shutdownCh);
    int r = base::Select({&done, &quit}, {.deadline = base::DeadlineIn(kSentAckEndWait)});
    if (r == 1) return;
    if (r != 0) {
      log->Errorf("Timeout waiting for subscription's sent/ack to be replicated - subid=%d inbox=%s", id, inbox);
      return;
    }
  }
  if (!data.empty()) raft->node->ApplyNoWait(std::move(data));
}

void DivoServer::processReplicatedSendAndAck(const spb::SubSentAndAck& ssa) {
  auto c = lookupOrCreateChannel(ssa.Channel);
  if (!c) return;
  SubStatePtr sub = (*c)->ss->LookupByAckInbox(ssa.AckInbox);
  if (!sub) return;
  QueueStatePtr qs;
  {
    std::shared_lock g(sub->mu);
    qs = sub->qstate;
  }
  // The queue's lock is taken before the subscription's. qs was read under a short shared lock
  // first, since the queue is known only through the subscription.
  std::unique_lock<base::RWMutex> qg;
  if (qs) qg = std::unique_lock(qs->mu);
  std::unique_lock g(sub->mu);
  // Sent 5, 6, 7 with acks 5 and 7 leaves LastSent at 7 and only 6 pending. Both marks only ever
  // go up here, so a late or repeated entry does not pull them back.
  for (uint64_t seq : ssa.Sent) {
    if (seq > sub->LastSent) sub->LastSent = seq;
    if (qs && seq > qs->lastSent) qs->lastSent = seq;
    sub->acksPending[seq] = 0;
  }
  for (uint64_t seq : ssa.Ack) sub->acksPending.erase(seq);
  // Worked out anew from what remains: with MaxInFlight at 1 and 6 still pending, the subscription
  // is stalled, and it is free again once 6 is acknowledged.
  sub->stalled = static_cast<int64_t>(sub->acksPending.size()) >= sub->MaxInFlight;
}

}  // namespace torvan::broker::server::divo::server
