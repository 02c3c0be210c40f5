// The statistics record and its heartbeat, and the table of other servers
// heard from: their connection counts go when a server shuts down or falls
// silent.
#include <algorithm>

#include "base/cpus.h"
#include "base/text.h"
#include "broker/server/vuzivo/server/accounts.h"
#include "broker/server/vuzivo/server/events.h"
#include "broker/server/vuzivo/server/gateway.h"
#include "broker/server/vuzivo/server/monitor.h"
#include "broker/server/vuzivo/server/routes.h"
#include "broker/server/vuzivo/server/server.h"

namespace torvan::broker::server::vuzivo::server {

namespace {

// Read once when the program starts.
const int kStatCores = base::UsableCPUs();

}  // namespace

// Keys come out in the order assigned here. The routes and gateways keys are left out altogether
// when their lists are empty, so a reader has to treat both as optional.
ojson toJSON(const ServerStats& st) {
  ojson j;
  j["start"] = eventTime(st.Start);
  j["mem"] = st.Mem;
  j["cores"] = st.Cores;
  j["cpu"] = st.CPU;
  j["connections"] = st.Connections;
  j["total_connections"] = st.TotalConnections;
  j["active_accounts"] = st.ActiveAccounts;
  j["subscriptions"] = st.NumSubs;
  j["sent"] = toJSON(st.Sent);
  j["received"] = toJSON(st.Received);
  j["slow_consumers"] = st.SlowConsumers;
  if (!st.Routes.empty()) {
    ojson rs = ojson::array();
    for (const auto& r : st.Routes) {
      ojson o;
      o["rid"] = r.ID;
      if (!r.Name.empty()) o["name"] = r.Name;
      o["sent"] = toJSON(r.Sent);
      o["received"] = toJSON(r.Received);
      o["pending"] = r.Pending;
      rs.push_back(std::move(o));
    }
    j["routes"] = std::move(rs);
  }
  if (!st.Gateways.empty()) {
    ojson gs = ojson::array();
    for (const auto& g : st.Gateways) {
      ojson o;
      o["gwid"] = g.ID;
      o["name"] = g.Name;
      o["sent"] = toJSON(g.Sent);
      o["received"] = toJSON(g.Received);
      o["inbound_connections"] = g.NumInbound;
      gs.push_back(std::move(o));
    }
    j["gateways"] = std::move(gs);
  }
  return j;
}

ojson ServerStatsMsg::toJSON() const {
  ojson j;
  j["server"] = server::toJSON(Server);
  j["statsz"] = server::toJSON(Stats);
  return j;
}

// Wraps a timer callback. The weak pointer keeps a pending timer from holding the server alive,
// and once the server is gone the callback does nothing. f runs with mu held, so it must not lock
// mu itself.
std::function<void()> Server::wrapChk(std::function<void()> f) {
  std::weak_ptr<Server> ws = weak_from_this();
  return [ws, f = std::move(f)] {
    auto s = ws.lock();
    if (!s) return;
    std::lock_guard<base::Mutex> g(s->mu);
    if (s->eventsEnabled()) f();
  };
}

// Without a reading from ProcUsage, Mem and CPU keep the values they had; Cores is set either way.
void Server::updateServerUsage(ServerStats& st) {
  st.Cores = kStatCores;
  if (auto u = ProcUsage()) {
    st.Mem = u->rss;
    st.CPU = u->pcpu;
  }
}

// Copies the counters under the connection's own lock. Name stays empty when r->route is null, and
// toJSON then omits it.
std::optional<RouteStat> Server::routeStat(const ClientPtr& r) {
  if (!r) return std::nullopt;
  std::lock_guard<base::Mutex> g(r->mu);
  RouteStat rs;
  rs.ID = r->cid;
  rs.Sent = {r->outMsgs.load(), r->outBytes.load()};
  rs.Received = {r->inMsgs.load(), r->inBytes.load()};
  rs.Pending = static_cast<int>(r->out.pb);
  if (r->route) rs.Name = r->route->remoteName;
  return rs;
}

// Does not lock mu, although it walks clients and routes; the heartbeat arrives here with mu
// already held by wrapChk. Further locks are taken in the order gateway, then connection.
std::shared_ptr<ServerStatsMsg> Server::gatherStatsz() {
  auto m = std::make_shared<ServerStatsMsg>();
  ServerStats& st = m->Stats;
  updateServerUsage(st);
  st.Start = start;
  st.Connections = static_cast<int>(clients.size());
  st.TotalConnections = totalClients;
  st.ActiveAccounts = NumActiveAccounts();
  st.Received = {stats.inMsgs.load(), stats.inBytes.load()};
  st.Sent = {stats.outMsgs.load(), stats.outBytes.load()};
  st.SlowConsumers = stats.slowConsumers.load();
  st.NumSubs = numSubscriptions();
  st.Routes.reserve(routes.size());
  for (const auto& [id, r] : routes)
    if (auto rs = routeStat(r)) st.Routes.push_back(std::move(*rs));
  if (gateway && gateway->enabled) {
    std::shared_lock<base::RWMutex> gg(gateway->mu);
    for (const auto& [name, c] : gateway->out) {
      if (!c) continue;
      GatewayStat gs;
      gs.Name = name;
      {
        // This lock ends with its block, before the loop below locks inbound connections, so two
        // connection locks are not held together here.
        std::lock_guard<base::Mutex> cg(c->mu);
        gs.ID = c->cid;
        gs.Sent = {c->outMsgs.load(), c->outBytes.load()};
      }
      // Inbound connections are folded into the outbound entry of the same gateway name. Two from
      // B with 10 and 5 messages give one entry with NumInbound 2 and Received.Msgs 15. An inbound
      // gateway without an outbound connection is not reported.
      for (const auto& [cid, in] : gateway->in) {
        if (!in) continue;
        std::lock_guard<base::Mutex> cg(in->mu);
        if (!in->gw || in->gw->name != name) continue;
        gs.Received.Msgs += in->inMsgs.load();
        gs.Received.Bytes += in->inBytes.load();
        gs.NumInbound++;
      }
      st.Gateways.push_back(std::move(gs));
    }
  }
  return m;
}

void Server::sendStatsz(const std::string& subject) { sendInternalMsg(subject, "", gatherStatsz(), true); }

// Re-arms the timer before sending, so each beat schedules the next.
void Server::heartbeatStatsz() {
  if (!sys) return;
  if (sys->stmr) sys->stmr.Reset(sys->statsz);
  sendStatsz("$SYS.SERVER." + info.ID + ".STATSZ");
}

void Server::startStatszTimer() {
  if (!sys) return;
  // Capturing this is enough, as wrapChk holds a strong reference while the callback runs.
  sys->stmr = base::AfterFunc(sys->statsz, wrapChk([this] { heartbeatStatsz(); }));
}

void Server::startRemoteServerSweepTimer() {
  if (!sys) return;
  sys->sweeper = base::AfterFunc(sys->chkOrph, wrapChk([this] { checkRemoteServers(); }));
}

// An entry goes only when its age exceeds orphMax, and ages are checked once per sweep, so a
// silent server can outlast orphMax by about one chkOrph interval.
void Server::checkRemoteServers() {
  if (!sys) return;
  auto now = base::Now();
  for (auto it = sys->servers.begin(); it != sys->servers.end();) {
    if (now - it->second.ltime > sys->orphMax) {
      Debugf("Detected orphan remote server: %s", base::Quote(it->first));
      // Must come before the erase, which destroys the key that it->first refers to.
      for (auto& a : accounts.Values()) a->removeRemoteServer(it->first);
      it = sys->servers.erase(it);
    } else {
      ++it;
    }
  }
  if (sys->sweeper) sys->sweeper.Reset(sys->chkOrph);
}

// The first update from a server is accepted with any sequence; later ones must rise. With 5
// stored, another 5 is logged and ignored, while 6 replaces it. A rejected update does not refresh
// ltime, so it cannot save the entry from the sweep.
void Server::updateRemoteServer(const std::string& id, uint64_t seq) {
  if (!sys) return;
  auto it = sys->servers.find(id);
  if (it == sys->servers.end()) {
    sys->servers[id] = serverUpdate{seq, base::Now()};
    ensureGWsInterestOnlyForLeafNodes();
    return;
  }
  if (seq > it->second.seq) {
    it->second = serverUpdate{seq, base::Now()};
    return;
  }
  Errorf("Received out of order remote server update from: %s", base::Quote(id));
}

// Locks mu itself, unlike the sweep, which gets it from wrapChk.
void Server::remoteServerShutdown(const std::string& subject) {
  std::lock_guard<base::Mutex> g(mu);
  if (!eventsEnabled()) return;
  auto toks = subjectTokens(subject);
  if (toks.size() < 4) {
    Debugf("Received remote server shutdown on bad subject %s", base::Quote(subject));
    return;
  }
  // The ID is the third token: $SYS.SERVER.SRVX.SHUTDOWN gives SRVX.
  std::string id(toks[2]);
  if (!sys->servers.contains(id)) return;
  // The entry stays: the sweep finds it silent and removes it.
  for (auto& a : accounts.Values()) a->removeRemoteServer(id);
}

// Returns -1 when the server is not running or events are off, as distinct from 0 for an empty
// table. Servers that have shut down still count until swept.
int Server::TrackedRemoteServers() {
  std::lock_guard<base::Mutex> g(mu);
  if (!running || !eventsEnabled()) return -1;
  return static_cast<int>(sys->servers.size());
}

}  // namespace torvan::broker::server::vuzivo::server
