// The server, route, subscription, gateway and leaf-node views and their JSON.
#include <algorithm>
#include <thread>

#include "base/cpus.h"
#include "base/go.h"
#include "base/text.h"
#include "broker/server/vuzivo/server/gateway.h"
#include "broker/server/vuzivo/server/monitor.h"
#include "broker/server/vuzivo/server/monitor_views.h"
#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/routes.h"

namespace torvan::broker::server::vuzivo::server {

namespace {

// Read once when the program starts.
const int kCores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

// Takes just the Host field of each URL, in input order and with duplicates kept, so whatever else
// a URL carries stays out of the JSON.
std::vector<std::string> hostPorts(const std::vector<URL>& urls) {
  std::vector<std::string> out;
  out.reserve(urls.size());
  for (const auto& u : urls) out.push_back(u.Host);
  return out;
}

// A list that is absent or empty gets no key, so a permission without entries is written as {}
// rather than null.
ojson permJSON(const SubjectPermission& p) {
  ojson o = ojson::object();
  if (p.Allow && !p.Allow->empty()) o["allow"] = *p.Allow;
  if (p.Deny && !p.Deny->empty()) o["deny"] = *p.Deny;
  return o;
}

// Rewraps a route's permission list as the type permJSON takes. Null stays null, which later makes
// ToJSON drop the key altogether.
std::shared_ptr<SubjectPermission> fromList(const std::shared_ptr<SubjectPermissionList>& l) {
  if (!l) return nullptr;
  auto p = std::make_shared<SubjectPermission>();
  p->Allow = l->Allow;
  p->Deny = l->Deny;
  return p;
}

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// ---- Varz ----

std::shared_ptr<struct Varz> Server::createVarz(double pcpu, int64_t rss) {
  // Builds a whole record from nothing. The caller holds mu, as Varz() does, because info and the
  // counters read further down are shared server state. CPU and memory figures come in as
  // arguments so that no process sampling happens under the lock.
  auto o = getOpts();
  auto v = std::make_shared<struct Varz>();
  const Info& in = info;
  v->ID = in.ID;
  v->Name = in.Name;
  v->Version = in.Version;
  v->Proto = in.Proto;
  v->GitCommit = in.GitCommit;
  v->Runtime = in.RuntimeVersion;
  v->Host = in.Host;
  v->Port = in.Port;
  v->IP = in.IP;
  v->MaxSubs = o->MaxSubs;
  v->HTTPHost = o->HTTPHost;
  v->HTTPPort = o->HTTPPort;
  v->HTTPBasePath = o->HTTPBasePath;
  v->HTTPSPort = o->HTTPSPort;
  v->Cluster.Host = o->Cluster.Host;
  v->Cluster.Port = o->Cluster.Port;
  v->Cluster.AuthTimeout = o->Cluster.AuthTimeout;
  if (!o->Routes.empty()) v->Cluster.URLs = hostPorts(o->Routes);
  const auto& gw = o->Gateway;
  v->Gateway.Name = gw.Name;
  v->Gateway.Host = gw.Host;
  v->Gateway.Port = gw.Port;
  v->Gateway.AuthTimeout = gw.AuthTimeout;
  v->Gateway.TLSTimeout = gw.TLSTimeout;
  v->Gateway.Advertise = gw.Advertise;
  v->Gateway.ConnectRetries = gw.ConnectRetries;
  v->Gateway.RejectUnknown = gw.RejectUnknown;
  // Each entry starts with an empty URL list. The runtime update at the end of this method fills
  // it from the gateway registry, looking the remote up by this name.
  for (const auto& r : gw.Gateways)
    if (r) v->Gateway.Gateways.push_back(RemoteGatewayOptsVarz{r->Name, r->TLSTimeout, {}});
  const auto& ln = o->LeafNode;
  v->LeafNode.Host = ln.Host;
  v->LeafNode.Port = ln.Port;
  v->LeafNode.AuthTimeout = ln.AuthTimeout;
  v->LeafNode.TLSTimeout = ln.TLSTimeout;
  // Unlike the gateway remotes, these URLs are taken from the options here and no later update
  // step touches them.
  for (const auto& r : ln.Remotes)
    if (r) v->LeafNode.Remotes.push_back(RemoteLeafOptsVarz{r->LocalAccount, r->TLSTimeout, hostPorts(r->URLs)});
  v->Start = start;
  v->Cores = kCores;
  v->WorkerThreads = base::WorkerThreads();
  updateVarzConfigReloadableFields(v.get());
  // force is true because a remote's varzUpdateURLs flag may already have been cleared by an
  // earlier record. Without it, the new record would keep the empty URL lists it was just given.
  updateVarzRuntimeFields(*v, true, pcpu, rss);
  return v;
}

// Refreshes the fields that a configuration reload can change; createVarz also uses it for a new
// record. A null record returns at once and leaves varzUpdateRouteURLs set for a later call.
void Server::updateVarzConfigReloadableFields(struct Varz* v) {
  if (!v) return;
  auto o = getOpts();
  v->AuthRequired = info.AuthRequired;
  v->TLSRequired = info.TLSRequired;
  v->TLSVerify = info.TLSVerify;
  v->MaxConn = o->MaxConn;
  v->PingInterval = o->PingInterval;
  v->MaxPingsOut = o->MaxPingsOut;
  v->AuthTimeout = o->AuthTimeout;
  v->MaxControlLine = o->MaxControlLine;
  v->MaxPayload = o->MaxPayload;
  v->MaxPending = o->MaxPending;
  v->TLSTimeout = o->TLSTimeout;
  v->WriteDeadline = o->WriteDeadline;
  v->ConfigLoadTime = configTime;
  // The flag works once: the route list is rebuilt and the flag cleared, so later calls leave the
  // list as it is until something sets the flag again.
  if (varzUpdateRouteURLs) {
    v->Cluster.URLs = hostPorts(o->Routes);
    varzUpdateRouteURLs = false;
  }
}

// Refreshes the counters in place; the caller holds mu while the maps are counted. Without force,
// a remote gateway's URL list is rewritten when its own flag says that it changed.
void Server::updateVarzRuntimeFields(struct Varz& v, bool force, double pcpu, int64_t rss) {
  v.Now = base::WallClock::now();
  // Uses the Now just stored, so the uptime and the two times on the page agree exactly.
  v.Uptime = myUptime(v.Now - start);
  v.Mem = rss;
  v.CPU = pcpu;
  if (!info.ClientConnectURLs.empty()) v.ClientConnectURLs = info.ClientConnectURLs;
  v.Connections = static_cast<int>(clients.size());
  v.TotalConnections = totalClients;
  v.Routes = static_cast<int>(routes.size());
  v.Remotes = static_cast<int>(remotes.size());
  v.Leafs = static_cast<int>(leafs.size());
  v.InMsgs = stats.inMsgs.load();
  v.OutMsgs = stats.outMsgs.load();
  v.InBytes = stats.inBytes.load();
  v.OutBytes = stats.outBytes.load();
  v.SlowConsumers = stats.slowConsumers.load();
  // Counts the subscriptions of the gacc account alone, or 0 when it or its list is absent. Subsz
  // adds up the lists of the registered accounts, so the two views can differ.
  v.Subscriptions = gacc && gacc->sl ? gacc->sl->Count() : 0;
  v.HTTPReqStats = httpReqStats;
  // Remote gateway URLs follow the gateway registry.
  if (gateway && gateway->enabled && !v.Gateway.Gateways.empty()) {
    // This local map hides the server's own remotes member, whose size was counted above. Code
    // added inside this block sees the gateway registry under that name.
    auto remotes = gateway->getRemotes();
    for (auto& r : v.Gateway.Gateways) {
      auto it = remotes.find(r.Name);
      // A gateway that has no entry in the registry keeps its record and the URLs it last had.
      if (it == remotes.end() || !it->second) continue;
      // The lock is exclusive, not shared, because the flag is cleared below as well as read.
      std::unique_lock<base::RWMutex> g(it->second->mu);
      if (!force && !it->second->varzUpdateURLs) continue;
      r.URLs.clear();
      for (auto& [hp, u] : it->second->urls) r.URLs.push_back(hp);
      it->second->varzUpdateURLs = false;
    }
  }
}

// Samples the process before taking mu, so other users of the lock do not wait for it. If the
// sample fails, CPU and memory are shown as 0. The record is returned by value, so the caller can
// read it without the lock.
struct Varz Server::Varz() {
  double pcpu = 0;
  int64_t rss = 0;
  if (auto u = ProcUsage()) {
    pcpu = u->pcpu;
    rss = u->rss;
  }
  std::lock_guard<base::Mutex> g(mu);
  return *createVarz(pcpu, rss);
}

// An ordered_json object keeps insertion order, so the order of these assignments is the key order
// of the page. Fields assigned without a condition appear even when zero; those behind a condition
// disappear when empty, zero or false.
ojson ToJSON(const struct Varz& v) {
  ojson j;
  j["server_id"] = v.ID;
  j["server_name"] = v.Name;
  j["version"] = v.Version;
  j["proto"] = v.Proto;
  if (!v.GitCommit.empty()) j["git_commit"] = v.GitCommit;
  j["runtime"] = v.Runtime;
  j["host"] = v.Host;
  j["port"] = v.Port;
  if (v.AuthRequired) j["auth_required"] = true;
  if (v.TLSRequired) j["tls_required"] = true;
  if (v.TLSVerify) j["tls_verify"] = true;
  if (!v.IP.empty()) j["ip"] = v.IP;
  if (!v.ClientConnectURLs.empty()) j["connect_urls"] = v.ClientConnectURLs;
  j["max_connections"] = v.MaxConn;
  if (v.MaxSubs != 0) j["max_subscriptions"] = v.MaxSubs;
  // Written as the integer tick count, which is nanoseconds: an interval of two minutes appears as
  // 120000000000. The time-out fields are plain floating-point seconds instead.
  j["ping_interval"] = v.PingInterval.count();
  j["ping_max"] = v.MaxPingsOut;
  j["http_host"] = v.HTTPHost;
  j["http_port"] = v.HTTPPort;
  j["http_base_path"] = v.HTTPBasePath;
  j["https_port"] = v.HTTPSPort;
  j["auth_timeout"] = v.AuthTimeout;
  j["max_control_line"] = v.MaxControlLine;
  j["max_payload"] = v.MaxPayload;
  j["max_pending"] = v.MaxPending;
  // Starting from object() matters because every key below is conditional. A default ojson is
  // null, so a server without cluster settings would otherwise show null instead of {}. The
  // gateway and leaf sections do the same.
  ojson c = ojson::object();
  if (!v.Cluster.Host.empty()) c["addr"] = v.Cluster.Host;
  if (v.Cluster.Port != 0) c["cluster_port"] = v.Cluster.Port;
  if (v.Cluster.AuthTimeout != 0) c["auth_timeout"] = v.Cluster.AuthTimeout;
  if (!v.Cluster.URLs.empty()) c["urls"] = v.Cluster.URLs;
  j["cluster"] = std::move(c);
  ojson g = ojson::object();
  const auto& gw = v.Gateway;
  if (!gw.Name.empty()) g["name"] = gw.Name;
  if (!gw.Host.empty()) g["host"] = gw.Host;
  if (gw.Port != 0) g["port"] = gw.Port;
  if (gw.AuthTimeout != 0) g["auth_timeout"] = gw.AuthTimeout;
  if (gw.TLSTimeout != 0) g["tls_timeout"] = gw.TLSTimeout;
  if (!gw.Advertise.empty()) g["advertise"] = gw.Advertise;
  if (gw.ConnectRetries != 0) g["connect_retries"] = gw.ConnectRetries;
  if (!gw.Gateways.empty()) {
    ojson a = ojson::array();
    for (const auto& r : gw.Gateways) {
      // A plain ojson is enough here: the name is set without a condition, which turns the null
      // into an object.
      ojson e;
      e["name"] = r.Name;
      if (r.TLSTimeout != 0) e["tls_timeout"] = r.TLSTimeout;
      if (!r.URLs.empty()) e["urls"] = r.URLs;
      a.push_back(std::move(e));
    }
    g["gateways"] = std::move(a);
  }
  if (gw.RejectUnknown) g["reject_unknown"] = true;
  j["gateway"] = std::move(g);
  ojson l = ojson::object();
  const auto& ln = v.LeafNode;
  if (!ln.Host.empty()) l["host"] = ln.Host;
  if (ln.Port != 0) l["port"] = ln.Port;
  if (ln.AuthTimeout != 0) l["auth_timeout"] = ln.AuthTimeout;
  if (ln.TLSTimeout != 0) l["tls_timeout"] = ln.TLSTimeout;
  if (!ln.Remotes.empty()) {
    ojson a = ojson::array();
    for (const auto& r : ln.Remotes) {
      // All three keys are optional, so the entry must start as an object or a remote with none of
      // them would be written as null.
      ojson e = ojson::object();
      if (!r.LocalAccount.empty()) e["local_account"] = r.LocalAccount;
      if (r.TLSTimeout != 0) e["tls_timeout"] = r.TLSTimeout;
      if (!r.URLs.empty()) e["urls"] = r.URLs;
      a.push_back(std::move(e));
    }
    l["remotes"] = std::move(a);
  }
  j["leaf"] = std::move(l);
  j["tls_timeout"] = v.TLSTimeout;
  j["write_deadline"] = v.WriteDeadline.count();
  j["start"] = monitorTime(v.Start);
  j["now"] = monitorTime(v.Now);
  j["uptime"] = v.Uptime;
  j["mem"] = v.Mem;
  j["cores"] = v.Cores;
  j["worker_threads"] = v.WorkerThreads;
  j["cpu"] = v.CPU;
  j["connections"] = v.Connections;
  j["total_connections"] = v.TotalConnections;
  j["routes"] = v.Routes;
  j["remotes"] = v.Remotes;
  j["leafnodes"] = v.Leafs;
  j["in_msgs"] = v.InMsgs;
  j["out_msgs"] = v.OutMsgs;
  j["in_bytes"] = v.InBytes;
  j["out_bytes"] = v.OutBytes;
  j["slow_consumers"] = v.SlowConsumers;
  j["subscriptions"] = v.Subscriptions;
  ojson h = ojson::object();
  for (const auto& [k, n] : v.HTTPReqStats) h[k] = n;
  j["http_req_stats"] = std::move(h);
  j["config_load_time"] = monitorTime(v.ConfigLoadTime);
  return j;
}

// ---- Routez ----

struct Routez Server::Routez(const RoutezOptions* opts) {
  // Null options mean that neither subscription list is wanted.
  bool subs = opts && opts->Subscriptions;
  bool subsDet = opts && opts->SubscriptionsDetail;
  struct Routez rs;
  rs.Now = base::WallClock::now();
  auto o = getOpts();
  // mu stays held for the whole walk, and each route's own mutex is taken inside it. The lock
  // order is therefore server first, then client; code that holds a client's mutex must not call
  // this method. NumRoutes also matches the number of entries for the same reason.
  std::lock_guard<base::Mutex> g(mu);
  rs.NumRoutes = static_cast<int>(routes.size());
  rs.ID = info.ID;
  if (o->Cluster.Permissions) {
    rs.Import = o->Cluster.Permissions->Import;
    rs.Export = o->Cluster.Permissions->Export;
  }
  for (auto& [rid, r] : routes) {
    std::lock_guard<base::Mutex> cg(r->mu);
    // The reference is good until the next emplace_back, which may move the vector's storage, so
    // it must not be kept beyond this turn of the loop.
    RouteInfo& ri = rs.Routes.emplace_back();
    ri.Rid = r->cid;
    // A connection without route data is still listed, with an empty remote ID, false flags and no
    // permissions.
    if (r->route) {
      ri.RemoteID = r->route->remoteID;
      ri.DidSolicit = r->route->didSolicit;
      ri.IsConfigured = r->route->routeType == Explicit;
      ri.Import = fromList(r->route->peerImport);
      ri.Export = fromList(r->route->peerExport);
    }
    ri.InMsgs = r->inMsgs.load();
    ri.OutMsgs = r->outMsgs.load();
    ri.InBytes = r->inBytes.load();
    ri.OutBytes = r->outBytes.load();
    ri.NumSubs = static_cast<uint32_t>(r->subs.size());
    ri.RTT = getRTT(*r);
    // The route's outbound bytes, as the connection listing shows them.
    ri.Pending = static_cast<int>(r->out.pb);
    subscriptionLists(*r, subs, subsDet, ri.Subs, ri.SubsDetail);
    // Either test is enough, so a TLS connection is accepted whatever network name its local
    // address reports. Other transports, or an address that does not split into host and port,
    // leave the IP empty and the port 0.
    if (r->nc && (r->nc->LocalAddr().Network() == "tcp" || r->isTLS)) {
      if (auto hp = net::SplitHostPort(r->nc->RemoteAddr().String())) {
        ri.IP = hp->host;
        ri.Port = std::atoi(hp->port.c_str());
      }
    }
  }
  return rs;
}

ojson ToJSON(const struct Routez& r) {
  ojson j;
  j["server_id"] = r.ID;
  j["now"] = monitorTime(r.Now);
  if (r.Import) j["import"] = permJSON(*r.Import);
  if (r.Export) j["export"] = permJSON(*r.Export);
  j["num_routes"] = r.NumRoutes;
  // Starts as an array so that a server without routes shows []. The leaf-node view writes null in
  // the same case.
  ojson a = ojson::array();
  for (const auto& ri : r.Routes) {
    ojson e;
    e["rid"] = ri.Rid;
    e["remote_id"] = ri.RemoteID;
    e["did_solicit"] = ri.DidSolicit;
    e["is_configured"] = ri.IsConfigured;
    e["ip"] = ri.IP;
    e["port"] = ri.Port;
    if (ri.Import) e["import"] = permJSON(*ri.Import);
    if (ri.Export) e["export"] = permJSON(*ri.Export);
    e["pending_size"] = ri.Pending;
    if (!ri.RTT.empty()) e["rtt"] = ri.RTT;
    e["in_msgs"] = ri.InMsgs;
    e["out_msgs"] = ri.OutMsgs;
    e["in_bytes"] = ri.InBytes;
    e["out_bytes"] = ri.OutBytes;
    e["subscriptions"] = ri.NumSubs;
    // The key depends on the list, not on the request: a route without subscriptions looks the
    // same whether or not its list was asked for.
    if (!ri.Subs.empty()) e["subscriptions_list"] = ri.Subs;
    if (!ri.SubsDetail.empty()) e["subscriptions_list_detail"] = ToJSON(ri.SubsDetail);
    a.push_back(std::move(e));
  }
  j["routes"] = std::move(a);
  return j;
}

// ---- Subsz ----

Result<struct Subsz> Server::Subsz(const SubszOptions* opts) {
  bool subs = false;
  int64_t offset = 0, limit = 1024;
  std::string test;
  if (opts) {
    subs = opts->Subscriptions;
    // Out-of-range paging values are corrected rather than refused: an offset of -5 becomes 0, and
    // a limit of 0 or less becomes 1024. The corrected values are the ones reported back.
    offset = std::max<int64_t>(opts->Offset, 0);
    limit = opts->Limit <= 0 ? 1024 : opts->Limit;
    if (!opts->Test.empty()) {
      test = opts->Test;
      // The test subject must be literal because it is matched against subscription subjects that
      // may hold wildcards. For example, foo.bar selects a subscription to foo.*, while foo.* as
      // the test is answered with an error before any list is read.
      if (!IsValidLiteralSubject(test))
        return base::Unexpected(Error::New("invalid test subject, must be valid publish subject: " + test));
    }
  }
  struct Subsz sz;
  sz.ID = ID();
  sz.Now = base::WallClock::now();
  sz.Offset = offset;
  sz.Limit = limit;
  std::vector<SubPtr> raw;
  if (subs) raw.reserve(4096);
  // The statistics cover each account that has a subscription list, whatever the test subject or
  // page. Single subscriptions are gathered just when asked for, since that can be a long list.
  for (const auto& acc : accounts.Values()) {
    if (!acc || !acc->sl) continue;
    sz.Stats.add(acc->sl->Stats());
    if (subs) acc->sl->localSubs(raw);
  }
  if (subs && !raw.empty()) {
    std::vector<SubDetail> details;
    details.reserve(raw.size());
    for (const auto& s : raw) {
      // Filtering comes before paging, so offset and limit count matching subscriptions, not raw
      // ones.
      if (!test.empty() && !matchLiteral(test, s->subject)) continue;
      // A subscription that no longer has a client is left out, as its record needs the
      // connection's cid. The client's mutex is held for one record at a time.
      Client* c = s->client.get();
      if (!c) continue;
      std::lock_guard<base::Mutex> g(c->mu);
      details.push_back(SubDetail{s->subject, s->queue, s->sid, s->nm, s->max, c->cid});
    }
    int64_t n = static_cast<int64_t>(details.size());
    // Both ends are clamped to the n matches. With 10 matches, offset 8 and limit 5, the range is
    // 8 to 10 and gives two records; offset 20 gives 10 to 10, an empty page. pageEnd saturates,
    // so a huge limit cannot wrap round and put the end before the start. The chosen records are
    // moved out, so details must not be read afterwards.
    int64_t from = std::min(offset, n);
    int64_t to = std::min(pageEnd(offset, limit), n);
    sz.Subs.assign(std::make_move_iterator(details.begin() + from), std::make_move_iterator(details.begin() + to));
    sz.Total = static_cast<int64_t>(sz.Subs.size());
  }
  return sz;
}

ojson ToJSON(const SublistStats& s) {
  ojson j;
  j["num_subscriptions"] = s.NumSubs;
  j["num_cache"] = s.NumCache;
  j["num_inserts"] = s.NumInserts;
  j["num_removes"] = s.NumRemoves;
  j["num_matches"] = s.NumMatches;
  j["cache_hit_rate"] = s.CacheHitRate;
  j["max_fanout"] = s.MaxFanout;
  j["avg_fanout"] = s.AvgFanout;
  return j;
}

ojson ToJSON(const struct Subsz& s) {
  ojson j;
  j["server_id"] = s.ID;
  j["now"] = monitorTime(s.Now);
  ojson st = ToJSON(s.Stats);
  // The statistics are spread into the top level, between the time and the paging fields, instead
  // of being nested under a key of their own.
  for (auto& [k, v] : st.items()) j[k] = v;
  j["total"] = s.Total;
  j["offset"] = s.Offset;
  j["limit"] = s.Limit;
  if (!s.Subs.empty()) j["subscriptions_list"] = ToJSON(s.Subs);
  return j;
}

// ---- Gatewayz ----

struct Gatewayz Server::Gatewayz(const GatewayzOptions* opts) {
  struct Gatewayz gz;
  gz.ID = ID();
  gz.Now = base::WallClock::now();
  auto gw = gateway;
  if (!gw || !gw->enabled) return gz;  // both maps present and empty
  Info gi = gw->getInfo();
  gz.Name = gw->getName();
  gz.Host = gi.Host;
  gz.Port = gi.Port;
  std::string name = opts ? opts->Name : "";
  std::string accName = opts ? opts->AccountName : "";
  // Naming an account turns the account listing on by itself, without the Accounts option.
  bool accs = opts && (opts->Accounts || !accName.empty());
  // Fetched once, so that the configured flag of each outbound record is judged against the same
  // map.
  auto remotes = gw->getRemotes();

  // The record of one gateway connection; c.mu not held.
  auto remote = [&](const ClientPtr& c, const std::string& gname, bool outbound) {
    RemoteGatewayz r;
    // The configured flag is looked up for outbound connections; an inbound record keeps the
    // default false.
    if (outbound)
      if (auto it = remotes.find(gname); it != remotes.end() && it->second) r.IsConfigured = !it->second->isImplicit();
    {
      // fillConnInfo needs the connection's mutex, and the block releases it again before
      // accountsInterest is called. Passing gz.Now describes all connections as of the same
      // moment.
      std::lock_guard<base::Mutex> g(c->mu);
      ConnInfo ci;
      fillConnInfo(ci, *c, gz.Now);
      r.Connection = std::move(ci);
    }
    if (!accs) return r;
    for (auto& ai : gw->accountsInterest(*c)) {
      if (!accName.empty() && ai.account != accName) continue;
      AccountGatewayz a;
      a.Name = ai.account;
      // An account marked noInterest is shown as Optimistic whatever its mode field says, and its
      // count stays 0, which the JSON leaves out.
      a.InterestMode = GatewayInterestModeString(ai.noInterest ? Optimistic : ai.mode);
      if (!ai.noInterest) a.NoInterestCount = static_cast<int>(ai.noInterestSubjects);
      // The two directions report different things: outbound records carry subscription counts,
      // inbound ones the threshold constant.
      if (outbound) {
        a.TotalSubscriptions = static_cast<int>(ai.subs);
        a.TotalQueueSubscriptions = ai.qsubs;
      } else {
        a.InterestOnlyThreshold = kGatewayMaxRUnsubBeforeSwitch;
      }
      r.Accounts.push_back(std::move(a));
    }
    return r;
  };
  // Returns a copy of the name, so the lock is gone before remote() takes the same mutex again.
  // Without gateway data the result is empty and the callers skip the connection.
  auto gatewayName = [](const ClientPtr& c) -> std::optional<std::string> {
    std::lock_guard<base::Mutex> g(c->mu);
    if (!c->gw) return std::nullopt;
    return c->gw->name;
  };

  if (!name.empty()) {
    // Three outcomes are possible for a named gateway: no connection gives null in the JSON, a
    // connection that has lost its gateway data gives an empty map, and otherwise there is one
    // entry.
    auto c = gw->getOutboundGatewayConnection(name);
    if (!c) {
      gz.OutboundGateways = std::nullopt;
    } else if (auto gname = gatewayName(c)) {
      (*gz.OutboundGateways)[*gname] = remote(c, *gname, true);
    }
  } else {
    std::vector<ClientPtr> out;
    gw->getOutboundGatewayConnections(out);
    for (auto& c : out)
      if (auto gname = gatewayName(c)) (*gz.OutboundGateways)[*gname] = remote(c, *gname, true);
  }
  std::vector<ClientPtr> in;
  gw->getInboundGatewayConnections(in);
  for (auto& c : in) {
    auto gname = gatewayName(c);
    // The name filter applies to inbound connections too, but a name without a match just leaves
    // the map empty, not null.
    if (!gname || (!name.empty() && *gname != name)) continue;
    // Several inbound connections may carry the same gateway name, so each name holds a list.
    // Outbound records have one slot per name.
    gz.InboundGateways[*gname].push_back(remote(c, *gname, false));
  }
  return gz;
}

ojson ToJSON(const struct Gatewayz& g) {
  auto remote = [](const RemoteGatewayz& r) {
    ojson e;
    e["configured"] = r.IsConfigured;
    if (r.Connection) e["connection"] = ToJSON(*r.Connection);
    if (!r.Accounts.empty()) {
      ojson a = ojson::array();
      for (const auto& acc : r.Accounts) {
        ojson x;
        x["name"] = acc.Name;
        x["interest_mode"] = acc.InterestMode;
        // Zero counts are dropped. Since the two directions fill different fields, an inbound
        // account shows no num_subs and an outbound one no interest_only_threshold.
        if (acc.NoInterestCount != 0) x["no_interest_count"] = acc.NoInterestCount;
        if (acc.InterestOnlyThreshold != 0) x["interest_only_threshold"] = acc.InterestOnlyThreshold;
        if (acc.TotalSubscriptions != 0) x["num_subs"] = acc.TotalSubscriptions;
        if (acc.TotalQueueSubscriptions != 0) x["num_queue_subs"] = acc.TotalQueueSubscriptions;
        a.push_back(std::move(x));
      }
      e["accounts"] = std::move(a);
    }
    return e;
  };
  ojson j;
  j["server_id"] = g.ID;
  j["now"] = monitorTime(g.Now);
  if (!g.Name.empty()) j["name"] = g.Name;
  if (!g.Host.empty()) j["host"] = g.Host;
  if (g.Port != 0) j["port"] = g.Port;
  if (g.OutboundGateways) {
    ojson o = ojson::object();
    for (const auto& [name, r] : *g.OutboundGateways) o[name] = remote(r);  // std::map: ascending keys
    j["outbound_gateways"] = std::move(o);
  } else {
    j["outbound_gateways"] = nullptr;
  }
  ojson in = ojson::object();
  for (const auto& [name, list] : g.InboundGateways) {
    ojson a = ojson::array();
    for (const auto& r : list) a.push_back(remote(r));
    in[name] = std::move(a);
  }
  j["inbound_gateways"] = std::move(in);
  return j;
}

// ---- Leafz ----

struct Leafz Server::Leafz(const LeafzOptions* opts) {
  // Copies the connection list under mu and releases it before locking any client, so a slow
  // client lock does not hold up the server. A leaf that leaves in between can still appear in the
  // result.
  std::vector<ClientPtr> list;
  std::string id;
  {
    std::lock_guard<base::Mutex> g(mu);
    id = info.ID;
    list.reserve(leafs.size());
    for (auto& [cid, c] : leafs) list.push_back(c);
  }
  struct Leafz lz;
  lz.ID = id;
  for (auto& c : list) {
    std::lock_guard<base::Mutex> g(c->mu);
    LeafInfo& li = lz.Leafs.emplace_back();
    li.Account = c->acc ? c->acc->AccountName() : "";
    li.IP = c->host;
    li.Port = c->port;
    li.RTT = getRTT(*c);
    li.InMsgs = c->inMsgs.load();
    li.OutMsgs = c->outMsgs.load();
    li.InBytes = c->inBytes.load();
    li.OutBytes = c->outBytes.load();
    li.NumSubs = static_cast<uint32_t>(c->subs.size());
    // subscriptionLists needs somewhere to put details; this view does not offer them, so the list
    // is passed with details off and dropped.
    std::vector<SubDetail> none;
    subscriptionLists(*c, opts && opts->Subscriptions, false, li.Subs, none);
  }
  lz.Now = base::WallClock::now();
  // Counted from the finished records, so the number and the list agree even if the set of leaf
  // nodes has changed since the copy.
  lz.NumLeafs = static_cast<int>(lz.Leafs.size());
  return lz;
}

ojson ToJSON(const struct Leafz& l) {
  ojson j;
  j["server_id"] = l.ID;
  j["now"] = monitorTime(l.Now);
  j["leafnodes"] = l.NumLeafs;
  if (l.Leafs.empty()) {
    j["leafs"] = nullptr;
  } else {
    ojson a = ojson::array();
    for (const auto& li : l.Leafs) {
      ojson e;
      e["account"] = li.Account;
      e["ip"] = li.IP;
      e["port"] = li.Port;
      if (!li.RTT.empty()) e["rtt"] = li.RTT;
      e["in_msgs"] = li.InMsgs;
      e["out_msgs"] = li.OutMsgs;
      e["in_bytes"] = li.InBytes;
      e["out_bytes"] = li.OutBytes;
      e["subscriptions"] = li.NumSubs;
      if (!li.Subs.empty()) e["subscriptions_list"] = li.Subs;
      a.push_back(std::move(e));
    }
    j["leafs"] = std::move(a);
  }
  return j;
}

}  // namespace torvan::broker::server::vuzivo::server
