// Gateways: options check and state; listener, dialling and redialling; the
// CONNECT and INFO exchange; registries; gossip of gateway URLs; interest
// (A+/A-, RS+/RS- and the switch to interest-only mode); messages over
// gateways and the mapping of replies back to the requester's cluster.
#include "broker/server/vuzivo/server/gateway.h"

#include <arpa/inet.h>
#include <openssl/sha.h>

#include <algorithm>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/timer.h"
#include "base/tls/tls.h"
#include "broker/server/vuzivo/server/accounts.h"
#include "broker/server/vuzivo/server/auth.h"
#include "broker/server/vuzivo/server/routes.h"

namespace torvan::broker::server::vuzivo::server {

using namespace std::chrono_literals;

namespace {

// Bounds the match cache kept in a connection's gateway state. When lookupMatch finds it full it
// drops outdated entries first, then cuts what is left to half of this, 2048, so that the cleanup
// does not run again on the next insert.
constexpr size_t kGatewayCacheMax = 4096;

// Takes fractional seconds as the options give them: 0.5 becomes 500 ms. The cast truncates
// whatever is finer than the tick of Duration.
Duration secondsOf(double s) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}

// Wall-clock time, used both to stamp a reply mapping in trackGWReply and to compare it in
// expireGWReplies. Both ends must read the same clock, or mappings would expire at the wrong
// moment.
int64_t unixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(base::WallClock::now().time_since_epoch()).count();
}

// A string shorter than the prefix is handled too: substr clamps to the string's end, so the
// comparison is simply false.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Sixteen bytes hold either address family. A host in square brackets is not accepted by
// inet_pton, so the brackets must be gone before the call.
bool isIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Compares whole tokens, so "foo.*" and "foo.>" count as wildcards while "foo.b*r" does not: there
// the star is an ordinary character inside a token.
bool subjectHasWildcard(std::string_view s) {
  size_t st = 0;
  for (;;) {
    size_t dot = s.find('.', st);
    std::string_view t = s.substr(st, dot == std::string_view::npos ? std::string_view::npos : dot - st);
    if (t == "*" || t == ">") return true;
    if (dot == std::string_view::npos) return false;
    st = dot + 1;
  }
}

// Removes from `ni` every subject the wildcard covers; true when one went.
bool removeCovered(std::unordered_set<std::string>& ni, std::string_view wc) {
  bool removed = false;
  for (auto it = ni.begin(); it != ni.end();) {
    if (subjectIsSubsetMatch(*it, wc)) {
      // erase hands back the next element, which is why the loop advances by hand; an increment
      // after an erase would skip one subject.
      it = ni.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  return removed;
}

// The account travels in the command payload. The gateway name must be the sender's own, because
// the receiver acts on the command only when that name equals the one it dialled.
std::string cmdInfo(const std::string& gwName, uint8_t cmd, const std::string& account) {
  Info i;
  i.Gateway = gwName;
  i.GatewayCmd = cmd;
  i.GatewayCmdPayload = account;
  return "INFO " + i.ToJSON() + "\r\n";
}

// Describes some cluster, not necessarily the sender's: gwName and urls are those of the gateway
// being made known, while id belongs to the sending server.
std::string gossipInfo(const std::string& id, const std::string& srvName, const std::string& gwName,
                       std::vector<std::string> urls) {
  Info i;
  i.ID = id;
  i.Name = srvName;
  i.Gateway = gwName;
  i.GatewayURLs = std::move(urls);
  i.GatewayCmd = gatewayCmdGossip;
  return "INFO " + i.ToJSON() + "\r\n";
}

// The line comes with its CRLF, which the two characters cut here remove from the trace.
void traceOut(Client& c, bool tr, std::string_view line) {
  if (tr) c.traceOp("->> %s", line.substr(0, line.size() - 2), {});
}

}  // namespace

// ---------------------------------------------------------------- helpers

const char* GatewayInterestModeString(uint8_t m) {
  switch (m) {
    case Optimistic: return "Optimistic";
    case Transitioning: return "Transitioning";
    case InterestOnly: return "Interest-Only";
    default: return "Unknown";
  }
}

// The first two digest bytes as four hex characters, such as "3fa0". Replies in the "$GR." form
// carry this at offset 4, so the length is part of the wire format and of the offsets used in
// handleGatewayReply.
std::string getOldHash(std::string_view text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  return fmt::format("{:02x}{:02x}", d[0], d[1]);
}

// No name together with port 0 means that gateways are off, and the remote list is then not looked
// at. One without the other is an error. A port of -1 passes, since it asks for a random one. The
// first bad list entry ends the check.
base::Error validateGatewayOptions(const Options& o) {
  const auto& g = o.Gateway;
  if (g.Name.empty() && g.Port == 0) return {};
  if (g.Name.empty()) return base::Error::New("gateway has no name");
  if (g.Port == 0)
    return base::Error::New(
        fmt::format("gateway {} has no port specified (select -1 for random port)", base::Quote(g.Name)));
  for (size_t i = 0; i < g.Gateways.size(); ++i) {
    const auto& r = g.Gateways[i];
    if (!r || r->Name.empty()) return base::Error::New(fmt::format("gateway in the list {} has no name", i));
    if (r->URLs.empty()) return base::Error::New(fmt::format("gateway {} has no URL", base::Quote(r->Name)));
  }
  return {};
}

// ---------------------------------------------------------------- remote entries

bool gatewayCfg::isImplicit() const {
  std::shared_lock g(mu);
  return implicit;
}

// Copies the URLs under the lock and shuffles the copy after releasing it. solicitGateway asks
// again on each round, so the servers of the remote cluster are tried in a varying order.
std::vector<URL> gatewayCfg::getURLs() const {
  std::vector<URL> out;
  {
    std::shared_lock g(mu);
    out.reserve(urls.size());
    for (auto& [k, u] : urls) out.push_back(u);
  }
  thread_local std::mt19937_64 rng(static_cast<uint64_t>(base::Now().time_since_epoch().count()));
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

std::vector<std::string> gatewayCfg::getURLsAsStrings() const {
  std::shared_lock g(mu);
  std::vector<std::string> out;
  out.reserve(urls.size());
  for (auto& [k, u] : urls) out.push_back(k);
  return out;
}

// Rebuilds the set instead of adding to it, so that addresses the peer no longer announces
// disappear. With A configured, B learned earlier and C in the new list, the result is A and C.
// Configured URLs go in first so that addURLs leaves them as they are.
void gatewayCfg::updateURLs(const std::vector<std::string>& list) {
  std::unique_lock g(mu);
  urls.clear();
  for (const auto& u : opts->URLs) urls[u.Host] = u;
  addURLs(list);
}

// The caller must hold mu exclusively or own an entry nobody else can see yet, as
// processImplicitGateway does with a new one. The strings are host:port pairs, so a scheme is put
// in front before parsing.
void gatewayCfg::addURLs(const std::vector<std::string>& list) {
  std::string scheme = opts->TLSConfig ? "tls" : "rivu";
  for (const auto& hp : list) {
    // An address already present is kept. The stored URL may be a configured one with a user and
    // password, which the bare host:port would wipe out.
    if (urls.count(hp)) continue;
    auto u = ParseURL(scheme + "://" + hp);
    // An entry that does not parse is skipped, and the rest of the list is still taken.
    if (!u || u->Host.empty()) continue;
    saveTLSHostname(*u);
    urls[u->Host] = *u;
    varzUpdateURLs = true;
  }
}

// Remembers the first host that is a name and not an IP. createGateway uses it as the TLS server
// name when the URL it dials holds just an IP. Without a TLS configuration, or once a name is
// held, this does nothing.
void gatewayCfg::saveTLSHostname(const URL& u) {
  if (!opts->TLSConfig || !tlsName.empty()) return;
  std::string h = u.Hostname();
  if (!isIPLiteral(h)) tlsName = h;
}

// ---------------------------------------------------------------- state

std::shared_ptr<SrvGateway> newGateway(Server* s, const Options& o) {
  auto gw = std::make_shared<SrvGateway>(s);
  const auto& go = o.Gateway;
  std::unique_lock g(gw->mu);
  gw->name = go.Name;
  gw->resolver = go.resolver;
  gw->runknown = go.RejectUnknown;
  gw->oldHash = getOldHash(go.Name);
  gw->hash = getHash(s->publicKey);
  // The prefix is 19 characters long: "_GR_." takes 5, the cluster hash 6, a dot 1, the server
  // hash 6 and a dot 1. The code that reads it back relies on this: cluster at offset 5, server at
  // 12, the original reply from 19 on.
  gw->replyPfx = "_GR_." + getHash(go.Name) + "." + gw->hash + ".";
  // Nine characters: "$GR." takes 4, the short hash 4 and the dot 1. It names the cluster but no
  // server, and goes to peers that did not announce GatewayNRP.
  gw->oldReplyPfx = "$GR." + gw->oldHash + ".";
  gw->outo.reserve(4);
  for (const auto& r : go.Gateways) {
    // A list that also names this very cluster is accepted, so the same gateway list can be used
    // in several clusters. The own entry is left out, or the server would dial itself.
    if (!r || r->Name == go.Name) continue;
    auto cfg = std::make_shared<gatewayCfg>();
    // Works on a clone, as the TLS defaults below are written into this entry and should not
    // appear in the options.
    cfg->opts = r->clone();
    cfg->hash = getHash(r->Name);
    cfg->oldHash = getOldHash(r->Name);
    if (go.TLSConfig && !cfg->opts->TLSConfig) cfg->opts->TLSConfig = go.TLSConfig->Clone();
    if (cfg->opts->TLSTimeout == 0) cfg->opts->TLSTimeout = go.TLSTimeout;
    // Must come after the TLS defaults are filled in: saveTLSHostname ignores the URL while the
    // entry has no TLS configuration.
    for (const auto& u : cfg->opts->URLs) {
      cfg->saveTLSHostname(u);
      cfg->urls[u.Host] = u;
    }
    gw->remotes[r->Name] = cfg;
  }
  // One period for two things: how long a subscription counts as recent when replies are mapped,
  // and how long a reply mapping is kept.
  gw->recSubExp = kGatewayRecentSubExpiration;
  gw->enabled = !go.Name.empty() && go.Port != 0;
  return gw;
}

// The name is set by newGateway and never changes: no lock, so that it can
// be read with a connection's mutex held.
std::string SrvGateway::getName() const { return name; }

bool SrvGateway::rejectUnknown() const {
  std::shared_lock g(mu);
  return runknown;
}

// Null when the name is unknown, which processGatewayConnect and processGatewayInfo use as the
// test for a configured gateway.
std::shared_ptr<gatewayCfg> SrvGateway::getRemoteGateway(const std::string& n) const {
  std::shared_lock g(mu);
  auto it = remotes.find(n);
  return it == remotes.end() ? nullptr : it->second;
}

int SrvGateway::numOutboundGateways() const {
  std::shared_lock g(mu);
  return static_cast<int>(out.size());
}

std::string SrvGateway::getGatewayURL() const {
  std::shared_lock g(mu);
  return URL;
}

// Null while no outbound connection to that gateway is registered, even if it is configured and
// being dialled.
ClientPtr SrvGateway::getOutboundGatewayConnection(const std::string& n) const {
  std::shared_lock g(mu);
  auto it = out.find(n);
  return it == out.end() ? nullptr : it->second;
}

// Appends in round-trip order, nearest first, as outo is kept sorted. The caller gets its own
// references and can deliver to the connections without holding mu.
void SrvGateway::getOutboundGatewayConnections(std::vector<ClientPtr>& o) const {
  std::shared_lock g(mu);
  o.insert(o.end(), outo.begin(), outo.end());
}

void SrvGateway::getInboundGatewayConnections(std::vector<ClientPtr>& o) const {
  std::shared_lock g(mu);
  for (auto& [id, c] : in) o.push_back(c);
}

void SrvGateway::getAllGatewayConnections(std::map<uint64_t, ClientPtr>& o) const {
  std::shared_lock g(mu);
  for (auto& c : outo) {
    // A connection's mutex is taken while mu is held. That is the order used for these two locks,
    // so code holding a connection's mutex must not go on to take mu.
    std::lock_guard cg(c->mu);
    o[c->cid] = c;
  }
  for (auto& [id, c] : in) o[id] = c;
}

std::map<std::string, std::shared_ptr<gatewayCfg>> SrvGateway::getRemotes() const {
  std::shared_lock g(mu);
  return remotes;
}

Info SrvGateway::getInfo() const {
  std::shared_lock g(mu);
  return info;
}

// The two directions keep separate state under separate locks. What a peer told us about an
// outbound link is in outsim, guarded by outsimMu and a mutex per entry; what we told an inbound
// peer is in insim, guarded by the connection's mutex. In both, a null entry means no interest in
// the account.
std::vector<GatewayAccountInterest> SrvGateway::accountsInterest(Client& c) const {
  std::vector<GatewayAccountInterest> out;
  auto g = c.gw;
  if (!g) return out;
  if (g->outbound) {
    std::shared_lock og(g->outsimMu);
    for (auto& [acc, e] : g->outsim) {
      GatewayAccountInterest ai;
      ai.account = acc;
      if (!e) {
        ai.noInterest = true;
      } else {
        std::shared_lock eg(e->mu);
        ai.mode = e->mode;
        ai.noInterestSubjects = e->ni ? e->ni->size() : 0;
        ai.subs = e->sl ? e->sl->Count() : 0;
        ai.qsubs = e->qsubs;
      }
      out.push_back(std::move(ai));
    }
  } else {
    std::lock_guard cg(c.mu);
    for (auto& [acc, e] : g->insim) {
      GatewayAccountInterest ai;
      ai.account = acc;
      if (!e) {
        ai.noInterest = true;
      } else {
        ai.mode = e->mode;
        ai.noInterestSubjects = e->ni ? e->ni->size() : 0;
      }
      out.push_back(std::move(ai));
    }
  }
  // The maps have no fixed order, so sorting by account keeps the listing stable between calls.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.account < b.account; });
  return out;
}

// ---------------------------------------------------------------- listener

void SrvGateway::startGateways() {
  auto ready = base::MakeChan<base::Unit>(0);
  if (!s_->startGoRoutine([self = shared_from_this(), ready] { self->gatewayAcceptLoop(ready); })) return;
  {
    base::Chan<base::Unit>::RecvCase rc(ready);
    base::Chan<base::Unit>::RecvCase qc(s_->quitCh);
    if (base::Select({&rc, &qc}, {}) == 1) return;
  }
  auto delay = s_->getOpts()->gatewaysSolicitDelay;
  // Zero stands for a delay that was not set and becomes one second.
  if (delay.count() == 0) delay = 1s;
  s_->startGoRoutine([self = shared_from_this(), delay] {
    base::Chan<TimePoint> t = base::After(delay);
    base::Chan<TimePoint>::RecvCase tc(t);
    base::Chan<base::Unit>::RecvCase qc(self->s_->quitCh);
    if (base::Select({&tc, &qc}, {}) == 1) return;
    self->solicitGateways();
  });
}

// Opens the port, builds the INFO that is sent to peers, then accepts until the server stops.
// Whoever waits on ready is held until the INFO is complete.
void SrvGateway::gatewayAcceptLoop(base::Chan<base::Unit> ready) {
  ReadyCloser closeReady(ready);
  auto o = s_->getOpts();
  auto bl = listenOnPort(o->Gateway.Host, o->Gateway.Port);
  if (!bl) {
    s_->Fatalf("Error listening on gateway port: %d - %s", o->Gateway.Port, bl.error());
    return;
  }
  net::ListenerPtr ln = bl->l;
  s_->Noticef("Gateway name is %s", o->Gateway.Name);
  s_->Noticef("Listening for gateways connections on %s", net::JoinHostPort(o->Gateway.Host, bl->port));
  {
    // The shutdown flag is tested and gatewayListener is stored under one hold of the server's
    // mutex, so a shutdown marked under it cannot fall between the two. The gateway mutex is taken
    // second; keep that order.
    std::unique_lock<base::Mutex> sg(s_->mu);
    if (s_->shutdown) {
      sg.unlock();
      ln->Close();
      return;
    }
    std::unique_lock g(mu);
    info = Info{};
    info.ID = s_->info.ID;
    info.Name = s_->info.Name;
    info.Version = s_->info.Version;
    info.AuthRequired = !o->Gateway.Username.empty();
    info.TLSRequired = o->Gateway.TLSConfig != nullptr;
    info.TLSVerify = info.TLSRequired;
    info.MaxPayload = s_->info.MaxPayload;
    info.Gateway = o->Gateway.Name;
    info.GatewayNRP = true;
    // The port really bound is written back before the INFO is built. Otherwise peers would be
    // told the placeholder for a random port and could not dial back.
    if (o->Gateway.Port == kRandomPort || o->Gateway.Port == 0) o->Gateway.Port = bl->port;
    if (Error e = setGatewayInfoHostPort(*o)) {
      g.unlock();
      sg.unlock();
      s_->Fatalf("Error setting gateway INFO with Gateway.Advertise value of %s, err=%s", o->Gateway.Advertise, e);
      ln->Close();
      return;
    }
    s_->gatewayListener = ln;
    bool insecure = o->Gateway.TLSConfig && o->Gateway.TLSConfig->InsecureSkipVerify;
    for (auto& [n, r] : remotes)
      if (r->opts->TLSConfig && r->opts->TLSConfig->InsecureSkipVerify) insecure = true;
    if (insecure)
      s_->Warnf("TLS certificate chain and hostname of solicited gateways will not be verified. DO NOT USE IN PRODUCTION!");
    // The insert succeeds just the first time, so this warning is logged once.
    if (o->Gateway.Username.empty() && warned_.insert("gateway").second)
      s_->Warnf("Gateway port %d admits every gateway: no gateway user is configured", bl->port);
  }
  closeReady();

  // The pause after a failed accept. acceptError receives the current value and returns the next
  // one, and one successful accept sets it back to 10 ms.
  Duration delay = 10ms;
  while (s_->isRunning()) {
    auto r = ln->Accept();
    if (!r) {
      if (!s_->isRunning()) break;
      delay = s_->acceptError("Gateway", r.error(), delay);
      continue;
    }
    delay = 10ms;
    net::ConnPtr conn = *r;
    // Runs on a routine of its own because createGateway goes through the TLS handshake, and a
    // slow peer would otherwise hold up further accepts. If no routine can be started, nobody else
    // owns the connection, so it is closed here.
    if (!s_->startGoRoutine([self = shared_from_this(), conn] { self->createGateway(nullptr, std::nullopt, conn); }))
      conn->Close();
  }
  s_->Debugf("Gateway accept loop exiting..");
  s_->done.Send(true);
}

// Works out the address that peers are told to dial. The caller holds mu exclusively, since URL,
// URLs and info change together here. The previous own address is taken out first, so a second
// call replaces it and does not leave both in the set.
Error SrvGateway::setGatewayInfoHostPort(const Options& o) {
  URLs.erase(URL);
  std::string host;
  int port;
  if (!o.Gateway.Advertise.empty()) {
    auto hp = parseHostPort(o.Gateway.Advertise, o.Gateway.Port);
    if (!hp) return hp.error();
    host = hp->host;
    port = hp->port;
  } else {
    host = o.Gateway.Host;
    port = o.Gateway.Port;
    // A host that means every interface cannot be dialled from elsewhere, so the first non-local
    // IP takes its place. If there is none, the error is logged and the host is announced as it
    // stands.
    auto [any, ips] = s_->getNonLocalIPsIfHostIsIPAny(host, false);
    if (any) {
      if (ips.empty())
        s_->Errorf("Could not find any non-local IP for gateway %s with listen specification %s",
                   base::Quote(name), base::Quote(host));
      else
        host = ips[0];
    }
  }
  URL = net::JoinHostPort(host, port);
  if (!o.Gateway.Advertise.empty())
    s_->Noticef("Advertise address for gateway %s is set to %s", base::Quote(name), URL);
  else
    s_->Noticef("Address for gateway %s is %s", base::Quote(name), URL);
  URLs.insert(URL);
  info.Host = host;
  info.Port = port;
  info.GatewayURL = URL;
  generateInfoJSON();
  return {};
}

// The INFO line is cached, and handshakes and sendAsyncGatewayInfo send that text. It must
// therefore be rebuilt under mu after each change to URLs or info, or peers would go on receiving
// the old addresses.
void SrvGateway::generateInfoJSON() {
  if (!enabled) return;
  info.GatewayURLs.assign(URLs.begin(), URLs.end());
  infoJSON = "INFO " + info.ToJSON() + "\r\n";
}

// ---------------------------------------------------------------- dialling

void SrvGateway::solicitGateways() {
  std::shared_lock g(mu);
  for (auto& [n, cfg] : remotes) {
    // processImplicitGateway starts dialling an implicit gateway when it creates the entry;
    // starting it here as well would give it two dial loops.
    if (cfg->isImplicit()) continue;
    auto c = cfg;
    s_->startGoRoutine([self = shared_from_this(), c] { self->solicitGateway(c, true); });
  }
}

// Dials until a connection is handed to createGateway, the server stops, the entry has no URLs, or
// an implicit gateway is given up. It ends after one connection: when that is lost,
// removeRemoteGatewayConnection brings control back here through reconnectGateway.
void SrvGateway::solicitGateway(std::shared_ptr<gatewayCfg> cfg, bool firstConnect) {
  const bool implicit = cfg->isImplicit();
  const char* kind = implicit ? "implicit" : "explicit";
  const std::string& gwn = cfg->name();
  int attempts = 0;
  auto o = s_->getOpts();
  // Made now, not between the peer's INFO and its handshake timeout; an
  // error is reported by the handshake that needs the context.
  if (auto tls = cfg->opts->TLSConfig) (void)base::Blocking([&] { return cfg->tlsCtx.get(tls); });
  while (s_->isRunning()) {
    // Read afresh on each round, so addresses learned by gossip since the last attempt are tried
    // as well.
    auto urls = cfg->getURLs();
    if (urls.empty()) return;
    attempts++;
    bool report = s_->shouldReportConnectErr(firstConnect, attempts);
    for (const auto& u : urls) {
      auto addr = getRandomIP(resolver, u.Host, s_);
      if (!addr) {
        s_->Errorf("Error getting IP for %s gateway %s (%s): %s", kind, base::Quote(gwn), u.Host, addr.error());
        // A host that does not resolve costs just this URL; the others of the round are still
        // tried.
        continue;
      }
      if (report)
        s_->Noticef("Connecting to %s gateway %s (%s) at %s (attempt %d)", kind, base::Quote(gwn), u.Host, *addr,
                    attempts);
      else
        s_->Debugf("Connecting to %s gateway %s (%s) at %s (attempt %d)", kind, base::Quote(gwn), u.Host, *addr,
                   attempts);
      auto conn = net::DialTCP(*addr, base::DeadlineIn(1s));
      if (conn) {
        createGateway(cfg, u, *conn);
        return;
      }
      if (report)
        s_->Errorf("Error connecting to %s gateway %s (%s) at %s (attempt %d): %s", kind, base::Quote(gwn), u.Host,
                   *addr, attempts, conn.error());
      else
        s_->Debugf("Error connecting to %s gateway %s (%s) at %s (attempt %d): %s", kind, base::Quote(gwn), u.Host,
                   *addr, attempts, conn.error());
      if (!s_->isRunning()) return;
    }
    // Explicit gateways are dialled without limit; an implicit one can be given up. With
    // ConnectRetries at 2, failed rounds 1 and 2 go on and round 3 gives up; with 0 the first
    // failed round is enough. It is dropped only when no inbound gateway is registered.
    if (implicit && (o->Gateway.ConnectRetries == 0 || attempts > o->Gateway.ConnectRetries)) {
      std::unique_lock g(mu);
      if (in.empty()) {
        // The entry is removed only if it is still this one, in case the name has been registered
        // again. With the entry gone, later gossip about the cluster creates a new one and dials
        // afresh.
        if (auto it = remotes.find(gwn); it != remotes.end() && it->second == cfg) remotes.erase(it);
        return;
      }
      // While some cluster links in to this one, its implicit gateways are
      // kept and dialled on, paced like the others: a refused dial returns
      // at once, so without the pause this loop would spin.
    }
    base::Chan<TimePoint> t = base::After(1s);
    base::Chan<TimePoint>::RecvCase tc(t);
    base::Chan<base::Unit>::RecvCase qc(s_->quitCh);
    if (base::Select({&tc, &qc}, {}) == 1) return;
  }
}

// A random 0 to 99 ms spreads out servers that lost the same peer at the same moment. An explicit
// gateway waits a further second, so 1000 to 1099 ms in total. Shutdown ends the wait without a
// dial.
void SrvGateway::reconnectGateway(std::shared_ptr<gatewayCfg> cfg) {
  thread_local std::mt19937_64 rng(static_cast<uint64_t>(base::Now().time_since_epoch().count()));
  Duration d = std::chrono::milliseconds(rng() % 100);
  if (!cfg->isImplicit()) d += 1s;
  base::Chan<TimePoint> t = base::After(d);
  base::Chan<TimePoint>::RecvCase tc(t);
  base::Chan<base::Unit>::RecvCase qc(s_->quitCh);
  if (base::Select({&tc, &qc}, {}) == 1) return;
  solicitGateway(cfg, false);
}

// ---------------------------------------------------------------- creation and handshake

void SrvGateway::createGateway(std::shared_ptr<gatewayCfg> cfg, std::optional<server::URL> url, net::ConnPtr conn) {
  auto o = s_->getOpts();
  const bool outbound = cfg != nullptr;
  auto c = std::make_shared<Client>(s_, conn, GATEWAY);
  c->mpay = -1;
  c->msubs = -1;
  // Commands parsed on this connection are dispatched through these handlers, so they must be in
  // place before the read loop starts.
  c->links = s_->gatewayLinks.get();
  c->opts.Verbose = false;
  c->opts.Pedantic = false;
  bool tlsRequired = outbound ? cfg->opts->TLSConfig != nullptr : o->Gateway.TLSConfig != nullptr;
  std::string ij;
  {
    // Copied before the connection's mutex is taken, because mu comes first in the lock order.
    std::shared_lock g(mu);
    ij = infoJSON;
  }
  auto gwr = std::make_shared<Gateway>();
  {
    std::lock_guard cg(c->mu);
    c->initClient();
    if (outbound) {
      gwr->outbound = true;
      gwr->name = cfg->name();
      gwr->cfg = cfg;
      gwr->connectURL = url;
      c->gw = gwr;
      c->Noticef(fmt::format("Creating outbound gateway connection to {}", base::Quote(gwr->name)));
    } else {
      c->gw = gwr;
      c->flags |= connectExpected;
      c->Noticef("Processing inbound gateway connection");
    }
  }

  if (tlsRequired) {
    std::shared_ptr<server::TLSConfig> tcfg;
    double timeout;
    std::string sni;
    if (outbound) {
      std::shared_lock eg(cfg->mu);
      tcfg = cfg->opts->TLSConfig;
      timeout = cfg->opts->TLSTimeout;
      sni = url ? url->Hostname() : "";
      // The remembered name is used only when the URL holds an IP. A URL with a host name of its
      // own is verified by that name.
      if (!cfg->tlsName.empty() && isIPLiteral(sni)) sni = cfg->tlsName;
    } else {
      tcfg = o->Gateway.TLSConfig;
      timeout = o->Gateway.TLSTimeout;
    }
    // The dialling side reuses a context cached in the remote entry, which solicitGateway has
    // prepared ahead of the handshake. The accepting side builds one for each connection.
    auto ctx = outbound ? cfg->tlsCtx.get(tcfg) : tcfg->NewServerContext();
    Error herr;
    if (!linkTLSHandshake(*c, ctx, outbound, sni, timeout, "gateway", &herr)) {
      // A remembered name that the certificate does not carry is forgotten.
      if (outbound && herr && herr.Text().find("hostname mismatch") != std::string::npos) {
        std::unique_lock eg(cfg->mu);
        // Another connection may have stored a different name meanwhile, so the name is cleared
        // only if it is the one that failed here. A later named URL can then take its place.
        if (cfg->tlsName == sni) cfg->tlsName.clear();
      }
      return;
    }
  }

  // The connection stays among the temporary ones until the INFO exchange registers it under its
  // gateway. When it is refused, reconnecting is suppressed first, so that closing an outbound
  // link does not start a new dial.
  if (!s_->addToTempClients(c->cid, c)) {
    c->setNoReconnect();
    c->closeConnection(ServerShutdown);
    c->teardownConn();
    return;
  }
  {
    std::lock_guard cg(c->mu);
    if (!outbound) {
      // The peer must send its CONNECT first, within the authentication
      // time-out, or it is closed.
      c->setAuthTimer(secondsOf(o->Gateway.AuthTimeout));
      c->enqueueProto(ij);
    }
    c->setFirstPingTimer();
  }
  // Up to this point no read loop exists, so the failure paths call teardownConn themselves. Once
  // the read loop runs, the path below leaves that call out.
  if (!s_->startGoRoutine([c] { c->readLoop(); })) {
    c->setNoReconnect();
    c->closeConnection(ServerShutdown);
    c->teardownConn();
    return;
  }
  if (!s_->startGoRoutine([c] { c->writeLoop(); })) {
    c->setNoReconnect();
    c->closeConnection(ServerShutdown);
    return;
  }
  if (tlsRequired) s_->logTLSHandshakeComplete(*c);
}

// The caller holds the connection's mutex, which is why the gateway's name is read through the
// lock-free getName. The dialled URL is moved out and cleared, so its user and password do not
// stay with the connection after this CONNECT.
void SrvGateway::sendGatewayConnect(Client& c) {
  std::optional<server::URL> u = std::move(c.gw->connectURL);
  c.gw->connectURL.reset();
  bool tls = c.gw->cfg && c.gw->cfg->opts->TLSConfig != nullptr;
  nlohmann::ordered_json cj;
  cj["echo"] = false;
  cj["verbose"] = false;
  cj["pedantic"] = false;
  if (u && !u->Username.empty()) cj["user"] = u->Username;
  if (u && !u->Password.empty()) cj["pass"] = u->Password;
  cj["tls_required"] = tls;
  cj["name"] = s_->publicKey;
  std::string n = getName();
  if (!n.empty()) cj["gateway"] = n;
  // With the replace handler, bytes that are not valid UTF-8 are substituted; by default the JSON
  // library would throw while dumping.
  c.enqueueProto("CONNECT " + cj.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\r\n");
}

// Decides whether the dialling peer is admitted as a gateway. Setting connected is what makes
// gatewayRefusesOps let its other commands through. The connection is not registered here but on
// the peer's first INFO, which follows the CONNECT.
Error SrvGateway::processGatewayConnect(Client& c, std::string_view arg) {
  // Parsing is asked not to throw, so bad input comes back as a discarded value and is reported as
  // an error below.
  auto j = nlohmann::json::parse(arg.begin(), arg.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error::New("invalid CONNECT: malformed JSON object");
  std::string gwn;
  if (auto it = j.find("gateway"); it != j.end() && it->is_string()) gwn = it->get<std::string>();
  if (gwn.empty()) {
    c.sendErrAndErr("attempted to connect to gateway port");
    c.closeConnection(IncorrectPort);
    return Error::New("attempted to connect to gateway port");
  }
  if (rejectUnknown() && !getRemoteGateway(gwn)) {
    c.Errorf(fmt::format("Rejecting connection from gateway {}", base::Quote(gwn)));
    c.sendErr(fmt::format("Connection to gateway {} rejected", base::Quote(getName())));
    c.closeConnection(WrongGateway);
    return Error::New("wrong gateway");
  }
  std::lock_guard cg(c.mu);
  if (c.gw) c.gw->connected = true;
  return {};
}

// Drives the handshake and what follows it. On an inbound link the first INFO registers the peer
// and starts the exchange of interest and gossip. On an outbound link the first INFO is answered
// with CONNECT and INFO; later ones carry new addresses, mode switches or gossip about other
// clusters.
void SrvGateway::processGatewayInfo(Client& c, const Info& in) {
  bool first;
  std::shared_ptr<Gateway> g;
  {
    std::lock_guard cg(c.mu);
    g = c.gw;
    if (!g || c.isClosed()) return;
    first = !(c.flags & infoSeen);
    c.flags |= infoSeen;
    // An inbound peer's name is learned from its INFO. For an outbound link the name comes from
    // the remote entry and is what the peer's INFO is checked against.
    if (!g->outbound && first) g->name = in.Gateway;
    if (first) c.opts.Name = in.ID;
  }
  ClientPtr self = c.shared_from_this();
  if (!g->outbound) {
    if (!first) return;
    // Registered before the subscriptions are sent, so a queue subscription added meanwhile still
    // reaches the peer. It may then be sent twice, which does no harm: the receiver ignores an RS+
    // whose key it already holds.
    registerInboundGatewayConnection(c.cid, self);
    c.Noticef(fmt::format("Inbound gateway connection from {} ({}) registered", base::Quote(in.Gateway), in.ID));
    s_->removeFromTempClients(c.cid);
    sendSubsToGateway(self, nullptr);
    processImplicitGateway(in);
    gossipGatewaysToInboundGateway(in.Gateway, self);
    // The accounts of leaf nodes here are announced again, so the new peer
    // sends their interest only.
    std::lock_guard sg(s_->mu);
    s_->ensureGWsInterestOnlyForLeafNodes();
    return;
  }
  // No gateway name means that the port dialled does not belong to a gateway listener.
  if (in.Gateway.empty()) {
    c.sendErrAndErr(fmt::format("Attempt to connect to gateway {} using wrong port", base::Quote(g->name)));
    c.closeConnection(IncorrectPort);
    return;
  }
  if (in.Gateway == g->name) {
    // Done for the first INFO and for later ones alike, so the learned addresses follow the peer's
    // latest list.
    if (!in.GatewayURLs.empty() && g->cfg) g->cfg->updateURLs(in.GatewayURLs);
    if (!first) {
      switch (in.GatewayCmd) {
        // An INFO without a command announces changed addresses. The other servers of this cluster
        // have no part in this connection, so it is passed on to them.
        case 0: forwardNewGatewayToLocalCluster(in); break;
        case gatewayCmdAllSubsStart: gatewayAllSubsReceiveStart(c, in); break;
        case gatewayCmdAllSubsComplete: gatewayAllSubsReceiveComplete(c, in); break;
        default:
          c.Warnf(fmt::format("Received unknown command {} from gateway {}", in.GatewayCmd, base::Quote(g->name)));
      }
      return;
    }
    std::string ij;
    {
      std::shared_lock rg(mu);
      ij = infoJSON;
    }
    {
      // CONNECT goes out ahead of INFO under one hold of the mutex. The accepting side refuses
      // other commands until it has processed the CONNECT.
      std::lock_guard cg(c.mu);
      sendGatewayConnect(c);
      c.Debugf(fmt::format("Gateway connect protocol sent to {}", base::Quote(g->name)));
      c.enqueueProto(ij);
      // A peer that did not announce GatewayNRP is sent replies mapped with the "$GR." prefix.
      g->useOldPrefix = !in.GatewayNRP;
    }
    // Registration fails when an outbound link to this gateway already exists. The surplus
    // connection is closed with reconnecting suppressed, as a new dial would only produce the same
    // duplicate.
    if (registerOutboundGatewayConnection(g->name, self)) {
      c.Noticef(fmt::format("Outbound gateway connection to {} ({}) registered", base::Quote(g->name), in.ID));
      s_->removeFromTempClients(c.cid);
      forwardNewGatewayToLocalCluster(in);
    } else {
      c.setNoReconnect();
      c.closeConnection(WrongGateway);
    }
    return;
  }
  // Gossip names a third cluster, so its gateway differs from the one dialled. With unknown
  // gateways rejected, only names already in the remote list are taken up.
  if (!first && in.GatewayCmd == gatewayCmdGossip) {
    if (rejectUnknown() && !getRemoteGateway(in.Gateway)) return;
    processImplicitGateway(in);
    return;
  }
  std::string own = getName();
  c.Errorf(fmt::format("Failing connection to gateway {}, remote gateway name is {}", base::Quote(g->name),
                       base::Quote(in.Gateway)));
  c.sendErr(fmt::format("Connection from {} rejected, wanted to connect to {}, this is {}", base::Quote(own),
                        base::Quote(g->name), base::Quote(in.Gateway)));
  c.closeConnection(WrongGateway);
}

// ---------------------------------------------------------------- registries

void SrvGateway::registerInboundGatewayConnection(uint64_t cid, const ClientPtr& c) {
  std::unique_lock g(mu);
  in[cid] = c;
}

namespace {
// Reads each round-trip time once, under that connection's mutex, and sorts the copies. Comparing
// live values could change the order in mid-sort. Connections with equal times keep their relative
// order. The caller holds mu exclusively.
void sortByRTT(std::vector<ClientPtr>& v) {
  std::vector<std::pair<Duration, ClientPtr>> k;
  k.reserve(v.size());
  for (auto& c : v) {
    std::lock_guard cg(c->mu);
    k.emplace_back(c->rtt, c);
  }
  std::stable_sort(k.begin(), k.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < v.size(); ++i) v[i] = k[i].second;
}
}  // namespace

// At most one outbound connection is held per gateway name; false tells the caller that its
// connection is the surplus one.
bool SrvGateway::registerOutboundGatewayConnection(const std::string& n, const ClientPtr& c) {
  std::unique_lock g(mu);
  if (out.count(n)) return false;
  out[n] = c;
  outo.push_back(c);
  sortByRTT(outo);
  return true;
}

// Called when an outbound link answers a ping. The order matters because sendMsgToGateways offers
// a queue group to the gateways in this sequence, and the first one with interest takes it.
void SrvGateway::orderOutboundConnections() {
  std::unique_lock g(mu);
  sortByRTT(outo);
}

// Undoes the registration of a closing connection and, for an outbound one, starts the reconnect.
// It also copes with a connection that was never registered: the lookups then find nothing.
void SrvGateway::removeRemoteGatewayConnection(Client& c) {
  uint64_t cid;
  std::shared_ptr<Gateway> g;
  {
    std::lock_guard cg(c.mu);
    cid = c.cid;
    g = c.gw;
  }
  if (!g) return;
  {
    std::unique_lock rg(mu);
    if (g->outbound) {
      // The pointer is compared as well as the name. A surplus connection refused by
      // registerOutboundGatewayConnection has the same name, and closing it must not remove the
      // registered one.
      if (auto it = out.find(g->name); it != out.end() && it->second.get() == &c) out.erase(it);
      auto it = std::find_if(outo.begin(), outo.end(), [&](const ClientPtr& p) { return p.get() == &c; });
      if (it != outo.end()) {
        // The last element fills the gap, which disturbs the round-trip order, so the list is
        // sorted again. If the last one itself went, the order still holds.
        bool last = it + 1 == outo.end();
        *it = outo.back();
        outo.pop_back();
        if (!last) sortByRTT(outo);
      }
    } else {
      if (auto it = in.find(cid); it != in.end() && it->second.get() == &c) in.erase(it);
    }
  }
  s_->removeFromTempClients(cid);
  if (g->outbound) {
    int64_t n = 0;
    {
      std::lock_guard cg(c.mu);
      // Takes from the server-wide total what this link's queue subscriptions had added in
      // processGatewayRSub. Those withdrawn by RS- are no longer in subs and were subtracted at
      // that time.
      for (auto& [k, s] : c.subs)
        if (s->hasQueue) n++;
    }
    totalQSubs.fetch_sub(n);
    // The interest entries hold subscriptions that refer back to the
    // connection: drop them with it.
    std::unordered_map<std::string, std::shared_ptr<OutSideInterest>> old;
    {
      // Swapped into a local map, so the entries are destroyed after outsimMu is released and not
      // while it is held.
      std::unique_lock og(g->outsimMu);
      old.swap(g->outsim);
    }
    bool noReconnect;
    {
      std::lock_guard cg(c.mu);
      noReconnect = (c.flags & reconnectSuppressed) != 0;
    }
    // Set for shutdown and for a duplicate link; in both cases dialling again is not wanted.
    if (noReconnect) return;
    if (!g->cfg) {
      c.Noticef(fmt::format("Gateway {} not in configuration, not attempting reconnect", base::Quote(g->name)));
      return;
    }
    c.Debugf(fmt::format("Attempting reconnect for gateway {}", base::Quote(g->name)));
    s_->startGoRoutine([self = shared_from_this(), cfg = g->cfg] { self->reconnectGateway(cfg); });
  }
}

// ---------------------------------------------------------------- gossip and URLs

void SrvGateway::processImplicitGateway(const Info& in) {
  std::unique_lock g(mu);
  // Other clusters gossip about this one too; its own name must not become a remote.
  if (in.Gateway == name) return;
  if (auto it = remotes.find(in.Gateway); it != remotes.end()) {
    std::unique_lock eg(it->second->mu);
    it->second->addURLs(in.GatewayURLs);
    return;
  }
  auto cfg = std::make_shared<gatewayCfg>();
  cfg->opts = std::make_shared<RemoteGatewayOpts>();
  cfg->opts->Name = in.Gateway;
  cfg->hash = getHash(in.Gateway);
  cfg->oldHash = getOldHash(in.Gateway);
  cfg->implicit = true;
  auto o = s_->getOpts();
  // Gossip carries no TLS settings, so the local gateway's are used. They must be set before
  // addURLs, which picks the scheme and remembers a host name according to them.
  if (o->Gateway.TLSConfig) {
    cfg->opts->TLSConfig = o->Gateway.TLSConfig->Clone();
    cfg->opts->TLSTimeout = o->Gateway.TLSTimeout;
  }
  cfg->addURLs(in.GatewayURLs);
  // Without a usable address nothing is registered, so later gossip with better addresses can
  // still create the entry.
  if (cfg->urls.empty()) return;
  remotes[in.Gateway] = cfg;
  s_->startGoRoutine([self = shared_from_this(), cfg] { self->solicitGateway(cfg, true); });
}

// Tells a newly linked peer about the other clusters known here, so that it can dial them itself.
// The peer's own entry is skipped, as is an entry without addresses.
void SrvGateway::gossipGatewaysToInboundGateway(const std::string& gwName, const ClientPtr& c) {
  std::shared_lock g(mu);
  for (auto& [n, cfg] : remotes) {
    if (n == gwName) continue;
    auto urls = cfg->getURLsAsStrings();
    if (urls.empty()) continue;
    std::string line = gossipInfo(s_->publicKey, "", n, std::move(urls));
    std::lock_guard cg(c->mu);
    c->enqueueProto(line);
  }
}

// Tells the other servers of this cluster about a gateway over the routes. There it arrives in
// processGatewayInfoFromRoute and ends in processImplicitGateway, so each of them can build its
// own outbound link.
void SrvGateway::forwardNewGatewayToLocalCluster(const Info& in) {
  std::string line = gossipInfo("GW" + s_->publicKey, s_->getOpts()->ServerName, in.Gateway, in.GatewayURLs);
  std::lock_guard sg(s_->mu);
  for (auto& [id, r] : s_->routes) {
    std::lock_guard cg(r->mu);
    r->enqueueProto(line);
  }
}

void SrvGateway::processGatewayInfoFromRoute(const Info& in, const std::string& routeSrvID) {
  if (in.GatewayCmd == gatewayCmdGossip) {
    processImplicitGateway(in);
    return;
  }
  s_->Errorf("Unknown command %d from server %s", static_cast<int>(in.GatewayCmd), routeSrvID);
}

// Sends a route the gateways to which this server has an outbound link. The entries are collected
// under mu and the lines are sent after it is released, so the route's mutex is not taken inside
// it.
void SrvGateway::sendGatewayConfigsToRoute(const ClientPtr& route) {
  std::vector<std::shared_ptr<gatewayCfg>> cfgs;
  cfgs.reserve(16);
  {
    std::shared_lock g(mu);
    for (auto& c : outo) {
      std::lock_guard cg(c->mu);
      if (c->gw && c->gw->cfg) cfgs.push_back(c->gw->cfg);
    }
  }
  for (auto& cfg : cfgs) {
    auto urls = cfg->getURLsAsStrings();
    if (urls.empty()) continue;
    std::string line = gossipInfo("GW" + s_->publicKey, "", cfg->name(), std::move(urls));
    std::lock_guard cg(route->mu);
    route->enqueueProto(line);
  }
}

// True only when the address was new. The cached INFO is rebuilt just then, and the result tells
// the caller whether there is anything to announce.
bool SrvGateway::addGatewayURL(const std::string& url) {
  std::unique_lock g(mu);
  if (!URLs.insert(url).second) return false;
  generateInfoJSON();
  return true;
}

// Refused during shutdown. The server's mutex is released before mu is taken; the two are not
// nested here.
bool SrvGateway::removeGatewayURL(const std::string& url) {
  {
    std::lock_guard sg(s_->mu);
    if (s_->shutdown) return false;
  }
  std::unique_lock g(mu);
  if (!URLs.erase(url)) return false;
  generateInfoJSON();
  return true;
}

// Goes to the inbound peers, since they are the ones that dial this cluster. On their side it is a
// later INFO without a command, which replaces the addresses they had learned.
void SrvGateway::sendAsyncGatewayInfo() {
  std::shared_lock g(mu);
  for (auto& [id, c] : in) {
    std::lock_guard cg(c->mu);
    c->enqueueProto(infoJSON);
  }
}

// ---------------------------------------------------------------- interest: sending side

Error SrvGateway::processGatewayAccountSub(Client& c, std::string_view account) {
  c.in.subs++;
  auto g = c.gw;
  if (!g) return {};
  std::string acc(account);
  std::unique_lock og(g->outsimMu);
  auto it = g->outsim.find(acc);
  if (it == g->outsim.end()) return {};
  if (!it->second) {
    g->outsim.erase(it);
    return {};
  }
  std::shared_lock eg(it->second->mu);
  if (it->second->qsubs == 0) {
    // The lock is released before the erase, which may destroy the entry and the mutex inside it.
    eg.unlock();
    g->outsim.erase(it);
  }
  return {};
}

// A- means that the peer has no interest in the account, recorded as a null entry. If the peer
// still has queue subscriptions there, the entry must survive for them, and only its set of
// unwanted subjects is started afresh.
void SrvGateway::processGatewayAccountUnsub(Client& c, std::string_view account) {
  c.in.subs++;
  auto g = c.gw;
  if (!g) return;
  std::string acc(account);
  std::unique_lock og(g->outsimMu);
  auto it = g->outsim.find(acc);
  if (it == g->outsim.end()) {
    g->outsim.emplace(acc, nullptr);
    return;
  }
  if (!it->second) return;
  std::unique_lock eg(it->second->mu);
  if (it->second->qsubs > 0) {
    it->second->ni.emplace();
  } else {
    // Released first, because overwriting the pointer may destroy the entry together with this
    // mutex.
    eg.unlock();
    it->second = nullptr;
  }
}

namespace {

// The gateway state of an outbound connection, with `cg` holding its mutex;
// null for a closed connection, and for an inbound one, which is closed:
// interest travels only towards the side that dialled.
std::shared_ptr<Gateway> outboundGatewayOf(Client& c, std::unique_lock<base::Mutex>& cg, const char* verb) {
  auto g = c.gw;
  if (!g || c.isClosed()) return nullptr;
  if (g->outbound) return g;
  c.Errorf(fmt::format("Received {} from gateway on inbound connection", verb));
  // After this the caller's lock no longer owns the mutex, so a null result must lead to a return
  // without touching guarded state.
  cg.unlock();
  c.closeConnection(ProtocolViolation);
  return nullptr;
}

}  // namespace

// Optimistic mode stores no plain subscriptions: there a plain RS+ only takes subjects off the
// unwanted set. Queue subscriptions are stored in any mode, and once a switch to interest-only has
// begun plain ones are too. Locks are taken in the order connection, outsimMu, entry.
Error SrvGateway::processGatewayRSub(Client& c, std::string_view arg) {
  c.in.subs++;
  auto a = parseRemoteSubArgs(arg);
  if (!a) return Error::New(fmt::format("processGatewaySubjectSub Parse Error: '{}'", arg));
  std::string acc(a->account);
  SubPtr added;
  {
    std::unique_lock cg(c.mu);
    auto g = outboundGatewayOf(c, cg, "RS+");
    if (!g) return {};
    std::unique_lock og(g->outsimMu);
    auto it = g->outsim.find(acc);
    std::shared_ptr<OutSideInterest> e = it == g->outsim.end() ? nullptr : it->second;
    bool isNew = false;
    if (!e) {
      // No entry or the marker: only a queue subscription makes one.
      if (!a->isQueue) return {};
      e = std::make_shared<OutSideInterest>();
      e->ni.emplace();
      e->sl = NewSublistWithCache();
      isNew = true;
    }
    std::unique_lock eg(e->mu);
    if (!a->isQueue && e->mode == Optimistic) {
      if (e->ni) {
        // A wildcard takes back every unwanted subject it covers: with foo.a, foo.b and bar in the
        // set, RS+ foo.* leaves bar.
        if (subjectHasWildcard(a->subject))
          removeCovered(*e->ni, a->subject);
        else
          e->ni->erase(std::string(a->subject));
      }
      return {};
    }
    // A repeated RS+ is dropped here, before it could be counted twice in qsubs and in the total.
    if (c.subs.count(a->key)) return {};
    auto sub = std::make_shared<Subscription>();
    sub->client = c.shared_from_this();
    sub->subject.assign(a->subject);
    sub->hasQueue = a->isQueue;
    sub->queue.assign(a->queue);
    sub->sid.assign(a->key);
    sub->qw.store(1, std::memory_order_relaxed);
    if (!e->sl) e->sl = NewSublistWithCache();
    if (e->sl->Insert(sub)) return {};
    c.subs.emplace(sub->sid, sub);
    if (a->isQueue) {
      e->qsubs++;
      totalQSubs.fetch_add(1);
    }
    // A new entry is published last, so a failed insert above leaves no empty entry behind.
    if (isNew) g->outsim[acc] = e;
    added = sub;
  }
  // Reached after the block above has released its three locks, so the account update does not run
  // under them.
  if (added) s_->updateInterestForAccountOnGateway(acc, added, 1);
  return {};
}

// The counterpart of processGatewayRSub. A queue subscription, or a plain one outside optimistic
// mode, is looked up and removed; in optimistic mode a plain RS- adds the subject to the unwanted
// set instead.
Error SrvGateway::processGatewayRUnsub(Client& c, std::string_view arg) {
  auto a = parseUnsubProto(arg);
  if (!a) return Error::New("processGatewaySubjectUnsub " + a.error().Text());
  std::string acc(a->account);
  const bool isQueue = !a->queue.empty();
  std::unique_lock cg(c.mu);
  auto g = outboundGatewayOf(c, cg, "RS-");
  if (!g) return {};
  std::unique_lock og(g->outsimMu);
  auto it = g->outsim.find(acc);
  std::shared_ptr<OutSideInterest> e = it == g->outsim.end() ? nullptr : it->second;
  bool inSl = false;
  std::unique_lock<base::RWMutex> eg;
  if (e) {
    eg = std::unique_lock<base::RWMutex>(e->mu);
    inSl = isQueue || e->mode != Optimistic;
  } else if (isQueue) {
    c.Debugf(fmt::format("Received RS- without prior RS+ for subject {}, queue {}", base::Quote(a->subject),
                         base::Quote(a->queue)));
    return {};
  }
  if (inSl) {
    // The whole argument serves as the key, matching the sid stored by RS+. Both sides must
    // therefore spell account, subject and queue in the same way.
    auto sit = c.subs.find(arg);
    if (sit == c.subs.end()) return {};
    SubPtr sub = sit->second;
    if (!e->sl || e->sl->Remove(sub)) return {};
    c.subs.erase(sit);
    sub->closed.store(1);
    if (sub->hasQueue) {
      e->qsubs--;
      totalQSubs.fetch_sub(1);
    }
    // An optimistic entry without subscriptions and without unwanted subjects says the same as no
    // entry, so it is removed.
    if (e->sl->Count() == 0 && e->mode == Optimistic && (!e->ni || e->ni->empty())) {
      eg.unlock();
      g->outsim.erase(acc);
    }
    // The locks are released from the inside out before the account's interest is updated; the
    // local reference keeps the subscription alive.
    if (eg.owns_lock()) eg.unlock();
    og.unlock();
    cg.unlock();
    s_->updateInterestForAccountOnGateway(acc, sub, -1);
    return {};
  }
  if (!e) {
    e = std::make_shared<OutSideInterest>();
    e->ni.emplace();
    e->sl = NewSublistWithCache();
    e->ni->insert(std::string(a->subject));
    g->outsim[acc] = e;
    return {};
  }
  if (!e->ni) e->ni.emplace();
  // A peer switches an account to interest-only before it reports more
  // unwanted subjects than the threshold, so beyond it the set would only
  // grow for a peer that never does: those subjects keep being sent.
  if (e->ni->size() >= size_t(kGatewayMaxRUnsubBeforeSwitch) && !e->ni->contains(std::string(a->subject))) {
    c.Debugf(fmt::format("Ignoring RS- for subject {} of account {}: {} unwanted subjects already known",
                         base::Quote(a->subject), base::Quote(acc), kGatewayMaxRUnsubBeforeSwitch));
    return {};
  }
  e->ni->insert(std::string(a->subject));
  return {};
}

// Returns whether plain interest exists and, apart from it, the matched subscriptions or null. No
// entry means send, a null entry means do not. With just foo unwanted and no queue subscriptions,
// foo gives false and bar gives true. Without an unwanted set, the subscription list alone
// decides.
std::pair<bool, ResultPtr> SrvGateway::gatewayInterest(Client& c, const std::string& account,
                                                       std::string_view subject) {
  auto g = c.gw;
  if (!g) return {false, nullptr};
  std::shared_ptr<OutSideInterest> e;
  {
    std::shared_lock og(g->outsimMu);
    auto it = g->outsim.find(account);
    if (it == g->outsim.end()) return {true, nullptr};
    if (!it->second) return {false, nullptr};
    e = it->second;
  }
  std::shared_lock eg(e->mu);
  bool psi = e->ni && !e->ni->count(std::string(subject));
  ResultPtr r;
  // The list is searched only when it can add something: when there is no unwanted set, or when
  // queue subscriptions exist. Purely optimistic accounts skip the match.
  if ((!e->ni || e->qsubs > 0) && e->sl) {
    r = e->sl->Match(subject);
    if (!r->psubs.empty()) psi = true;
    if (r->empty()) r = nullptr;
  }
  return {psi, r};
}

// The peer is about to send its plain subscriptions for the account. From here on RS+ lines are
// stored in the list instead of merely editing the unwanted set.
void SrvGateway::gatewayAllSubsReceiveStart(Client& c, const Info& in) {
  if (in.GatewayCmdPayload.empty()) {
    c.sendErrAndErr("Account absent from receive-all-subscriptions-start command");
    c.closeConnection(ProtocolViolation);
    return;
  }
  const std::string& acc = in.GatewayCmdPayload;
  c.Noticef(fmt::format("Gateway {}: switching account {} to {} mode", base::Quote(in.Gateway), base::Quote(acc),
                        GatewayInterestModeString(InterestOnly)));
  auto g = c.gw;
  std::shared_ptr<OutSideInterest> e;
  {
    std::shared_lock og(g->outsimMu);
    if (auto it = g->outsim.find(acc); it != g->outsim.end()) e = it->second;
  }
  if (e) {
    std::unique_lock eg(e->mu);
    // The unwanted set of an existing entry is kept until the complete command arrives. Until then
    // gatewayInterest goes on sending optimistically, so messages are not held back while the list
    // is still partial.
    e->mode = Transitioning;
    if (!e->sl) e->sl = NewSublistWithCache();
    return;
  }
  e = std::make_shared<OutSideInterest>();
  e->mode = Transitioning;
  e->sl = NewSublistWithCache();
  std::lock_guard cg(c.mu);
  std::unique_lock og(g->outsimMu);
  g->outsim[acc] = e;
}

// The list is complete now. Dropping the unwanted set makes gatewayInterest rely on the
// subscriptions alone. Without an entry for the account there is nothing to finish.
void SrvGateway::gatewayAllSubsReceiveComplete(Client& c, const Info& in) {
  if (in.GatewayCmdPayload.empty()) {
    c.sendErrAndErr("Account absent from receive-all-subscriptions-complete command");
    c.closeConnection(ProtocolViolation);
    return;
  }
  const std::string& acc = in.GatewayCmdPayload;
  auto g = c.gw;
  std::shared_ptr<OutSideInterest> e;
  {
    std::shared_lock og(g->outsimMu);
    if (auto it = g->outsim.find(acc); it != g->outsim.end()) e = it->second;
  }
  if (!e) return;
  {
    std::unique_lock eg(e->mu);
    e->ni.reset();
    e->mode = InterestOnly;
  }
  c.Noticef(fmt::format("Gateway {}: switching account {} to {} mode complete", base::Quote(in.Gateway),
                        base::Quote(acc), GatewayInterestModeString(InterestOnly)));
}

// ---------------------------------------------------------------- interest: receiving side

void SrvGateway::sendAccountUnsubToGateway(Client& c, const std::string& account) {
  std::lock_guard cg(c.mu);
  auto g = c.gw;
  if (!g) return;
  auto it = g->insim.find(account);
  if (it != g->insim.end() && !it->second) return;  // A- sent already
  g->insim[account] = nullptr;
  std::string line = "A- " + account + "\r\n";
  traceOut(c, c.trace, line);
  c.enqueueProto(line);
}

void SrvGateway::gatewayHandleAccountNoInterest(Client& c, const std::string& account) {
  // Checking the tally and sending A- happen under one lock. A subscription added at the same time
  // is either seen here, or it comes later, finds the null entry and sends A+.
  std::lock_guard pg(pasiMu_);
  if (auto it = pasi_.find(account); it != pasi_.end() && !it->second.empty()) return;
  sendAccountUnsubToGateway(c, account);
}

// Called for a message that no plain subscription here wanted. An account with no subscriptions at
// all is refused as a whole with A-; otherwise just this subject is refused with RS-. Too many
// refused subjects make the account switch to interest-only mode.
void SrvGateway::gatewayHandleSubjectNoInterest(Client& c, Account* acc, const std::string& account,
                                                std::string_view subject) {
  std::lock_guard pg(pasiMu_);
  bool siReply = false;
  if (acc) {
    std::shared_lock ag(acc->mu);
    // An account with a service-reply prefix still expects responses, so it is not refused as a
    // whole even when its subscription list is empty.
    siReply = !acc->siReply.empty();
  }
  if (!acc || !acc->sl || (acc->sl->Count() == 0 && !siReply)) {
    sendAccountUnsubToGateway(c, account);
    return;
  }
  std::lock_guard cg(c.mu);
  auto g = c.gw;
  if (!g) return;
  auto& slot = g->insim[account];
  std::string line;
  // A new slot and one that recorded A- are both null here, and either becomes an entry holding
  // this first unwanted subject.
  if (!slot) {
    slot = std::make_shared<InSideInterest>();
    slot->ni.emplace();
    slot->ni->insert(std::string(subject));
  } else if (slot->ni && !slot->ni->count(std::string(subject))) {
    // With a threshold of N, N different subjects are refused one by one; the next one starts the
    // switch and gets no RS- of its own.
    if (slot->ni->size() >= static_cast<size_t>(kGatewayMaxRUnsubBeforeSwitch)) {
      gatewaySwitchAccountToSendAllSubs(c, *slot, account);
      return;
    }
    slot->ni->insert(std::string(subject));
  } else {
    // Either this subject was refused before, or the unwanted set is gone because the switch has
    // begun. In both cases there is nothing more to tell the peer.
    return;
  }
  // The 7 covers the fixed parts: "RS- " with 4, one space and the CRLF with 2.
  line.reserve(account.size() + subject.size() + 7);
  line += "RS- ";
  line += account;
  line += ' ';
  line += subject;
  line += "\r\n";
  traceOut(c, c.trace, line);
  c.enqueueProto(line);
}

// The caller holds the connection's mutex. The mode changes and the set is dropped at once, so a
// second call cannot start another switch. The subscriptions are sent from a new routine because
// sendSubsToGateway takes pasiMu_ and then this same mutex.
void SrvGateway::gatewaySwitchAccountToSendAllSubs(Client& c, InSideInterest& e, const std::string& account) {
  e.ni.reset();
  e.mode = Transitioning;
  const std::string remote = c.gw ? c.gw->name : "";
  c.Noticef(fmt::format("Gateway {}: switching account {} to {} mode", base::Quote(remote), base::Quote(account),
                        GatewayInterestModeString(InterestOnly)));
  std::string own = getName();
  // Queued before the routine starts, so the peer sees the start command ahead of the
  // subscriptions. The routine queues the complete command after them.
  c.enqueueProto(cmdInfo(own, gatewayCmdAllSubsStart, account));
  ClientPtr self = c.shared_from_this();
  s_->startGoRoutine([gw = shared_from_this(), self, account, own, remote] {
    gw->sendSubsToGateway(self, &account);
    std::lock_guard cg(self->mu);
    self->enqueueProto(cmdInfo(own, gatewayCmdAllSubsComplete, account));
    self->Noticef(fmt::format("Gateway {}: switching account {} to {} mode complete", base::Quote(remote),
                              base::Quote(account), GatewayInterestModeString(InterestOnly)));
  });
}

// With no account given, a new peer gets the queue subscriptions of all accounts; plain ones are
// left to optimistic mode. With an account, only its plain subscriptions go out, during the
// switch. pasiMu_ is held throughout, so a change is either in the tally read here or sent
// afterwards.
void SrvGateway::sendSubsToGateway(const ClientPtr& c, const std::string* account) {
  std::lock_guard pg(pasiMu_);
  std::string buf;
  buf.reserve(32768);
  auto build = [&buf](const std::string& acc, const std::map<std::string, sitally>& t, bool queues) {
    for (auto& [key, tally] : t) {
      if (tally.q != queues) continue;
      buf += "RS+ ";
      buf += acc;
      buf += ' ';
      // The key is already in wire form: "foo.bar", or "foo.bar workers" for a queue group, which
      // becomes "RS+ ACC foo.bar workers 1".
      buf += key;
      if (queues) buf += " 1";
      buf += "\r\n";
    }
  };
  if (account) {
    if (auto it = pasi_.find(*account); it != pasi_.end()) build(*account, it->second, false);
    std::lock_guard cg(c->mu);
    if (c->gw) {
      auto& slot = c->gw->insim[*account];
      if (!slot) slot = std::make_shared<InSideInterest>();
      slot->ni.reset();
      // Set before pasiMu_ is released and even when there is nothing to send. From the next
      // change on, maybeSendSubOrUnsubToGateways finds this mode and forwards each RS+ and RS-.
      slot->mode = InterestOnly;
    }
  } else {
    for (auto& [acc, t] : pasi_) build(acc, t, true);
  }
  if (buf.empty()) return;
  std::lock_guard cg(c->mu);
  if (buf.size() > 32768)
    c->Debugf(fmt::format("Sending subscriptions to {}, buffer size: {}", base::Quote(c->gw ? c->gw->name : ""),
                          buf.size()));
  c->enqueueProto(buf);
  c->flushSignal();
  c->Debugf("Sent queue subscriptions to gateway");
}

// Moves the account to interest-only on the inbound links without waiting for the threshold. A
// missing or null slot is replaced by a new entry first; links that are already switching or have
// switched are left alone.
void SrvGateway::switchAccountToInterestMode(const std::string& account) {
  std::vector<ClientPtr> ins;
  getInboundGatewayConnections(ins);
  for (auto& c : ins) {
    std::lock_guard cg(c->mu);
    if (!c->gw) continue;
    auto& slot = c->gw->insim[account];
    if (!slot) slot = std::make_shared<InSideInterest>();
    if (slot->mode == Optimistic) gatewaySwitchAccountToSendAllSubs(*c, *slot, account);
  }
}

// Counts the subscriptions per account and subject, and tells the peers only about the first and
// the last. Two clients on foo: the first sends, the second raises the count to 2 in silence, one
// leaving lowers it to 1 in silence, and the other leaving sends the withdrawal. pasiMu_ keeps
// lines and counts in step.
void SrvGateway::gatewayUpdateSubInterest(const std::string& account, const SubPtr& sub, int32_t change) {
  std::lock_guard pg(pasiMu_);
  auto ait = pasi_.find(account);
  if (ait == pasi_.end()) {
    // A removal for an account or key that is not counted is ignored, so the count cannot go
    // negative.
    if (change < 0) return;
    ait = pasi_.emplace(account, std::map<std::string, sitally>{}).first;
  }
  // A plain and a queue subscription on the same subject have different keys and are counted
  // apart.
  std::string key = sub->hasQueue ? sub->subject + " " + sub->queue : sub->subject;
  bool first = false, last = false;
  auto& t = ait->second;
  if (auto it = t.find(key); it != t.end()) {
    it->second.n += change;
    if (it->second.n < 1) {
      t.erase(it);
      // This destroys the map that t refers to, so t must not be used after it.
      if (t.empty()) pasi_.erase(ait);
      last = true;
    }
  } else {
    if (change < 0) return;
    t.emplace(key, sitally{1, sub->hasQueue});
    first = true;
  }
  if (Client* owner = sub->client.get()) {
    // Subscriptions are also remembered per connection for a short time.
    // shouldMapReplyForGatewaySend uses that to recognise a reply subject whose subscription the
    // other clusters may not know about yet.
    std::lock_guard rg(rsubsMu_);
    if (change > 0) {
      auto& sl = rsubs_[owner];
      if (!sl) sl = NewSublistNoCache();
      (void)sl->Insert(sub);
      // The timer holds a weak reference, so it does not keep the gateway state alive. The
      // connection's address serves merely as a map key and is not dereferenced.
      std::weak_ptr<SrvGateway> w = weak_from_this();
      base::AfterFunc(recSubExp, [w, owner, sub] {
        auto gw = w.lock();
        if (!gw) return;
        std::lock_guard rg2(gw->rsubsMu_);
        auto it = gw->rsubs_.find(owner);
        // The entry may already be gone, for instance when the subscription was withdrawn before
        // the timer fired.
        if (it == gw->rsubs_.end()) return;
        (void)it->second->Remove(sub);
        if (it->second->Count() == 0) gw->rsubs_.erase(it);
      });
    } else if (auto it = rsubs_.find(owner); it != rsubs_.end()) {
      (void)it->second->Remove(sub);
      if (it->second->Count() == 0) rsubs_.erase(it);
    }
  }
  if (!first && !last) return;
  if (sub->hasQueue)
    sendQueueSubOrUnsubToGateways(account, sub, first);
  else
    maybeSendSubOrUnsubToGateways(account, sub, first);
}

// What is sent depends on what each inbound peer was told before. A peer without an entry is
// optimistic and sends anyway, so it gets nothing. The line is built on first need and shared by
// all peers.
void SrvGateway::maybeSendSubOrUnsubToGateways(const std::string& account, const SubPtr& sub, bool added) {
  if (sub->hasQueue) return;
  std::vector<ClientPtr> ins;
  getInboundGatewayConnections(ins);
  if (ins.empty()) return;
  const bool wc = subjectHasWildcard(sub->subject);
  std::string line, aplus;
  for (auto& c : ins) {
    std::lock_guard cg(c->mu);
    if (!c->gw) continue;
    auto it = c->gw->insim.find(account);
    if (it == c->gw->insim.end()) continue;
    auto& e = it->second;
    if (!e) {
      if (!added) continue;
      // A+ alone is enough here: the peer drops its marker and goes back to sending
      // optimistically, so no RS+ has to follow.
      c->gw->insim.erase(it);
      if (aplus.empty()) aplus = "A+ " + account + "\r\n";
      traceOut(*c, c->trace, aplus);
      c->enqueueProto(aplus);
      continue;
    }
    bool send = false;
    // In optimistic mode an RS+ is needed only if the subject, or one the wildcard covers, was
    // refused before. A removal is not announced at all; the peer gets an RS- when it next sends
    // such a message in vain.
    if (e->ni && added) {
      send = wc ? removeCovered(*e->ni, sub->subject) : e->ni->erase(sub->subject) > 0;
    } else {
      // A peer in transition gets nothing from here: sendSubsToGateway has yet to read the tally,
      // which already includes this change.
      send = e->mode == InterestOnly;
    }
    if (!send) continue;
    if (line.empty()) line = fmt::format("{} {} {}\r\n", added ? "RS+" : "RS-", account, sub->subject);
    traceOut(*c, c->trace, line);
    c->enqueueProto(line);
  }
}

// Queue subscriptions go to every inbound peer whatever its mode, because the sender has to know
// the groups to choose one cluster for each of them.
void SrvGateway::sendQueueSubOrUnsubToGateways(const std::string& account, const SubPtr& sub, bool added) {
  if (!sub->hasQueue) return;
  std::vector<ClientPtr> ins;
  getInboundGatewayConnections(ins);
  if (ins.empty()) return;
  std::string line = added ? fmt::format("RS+ {} {} {} 1\r\n", account, sub->subject, sub->queue)
                           : fmt::format("RS- {} {} {}\r\n", account, sub->subject, sub->queue);
  for (auto& c : ins) {
    std::lock_guard cg(c->mu);
    if (!c->gw) continue;
    // The RS+ makes the peer replace its no-interest marker by an entry, so the record of the A-
    // goes as well. Left in place, it would stop a later A- from being sent.
    if (added)
      if (auto it = c->gw->insim.find(account); it != c->gw->insim.end() && !it->second) c->gw->insim.erase(it);
    traceOut(*c, c->trace, line);
    c->enqueueProto(line);
  }
}

// ---------------------------------------------------------------- messages

void SrvGateway::sendMsgToGateways(Client& c, AccountLink* acc, std::string_view msg, std::string_view subject,
                                   std::string_view reply, std::vector<std::string>& queues) {
  std::vector<ClientPtr> gws;
  gws.reserve(16);
  getOutboundGatewayConnections(gws);
  if (gws.empty() || !acc) return;
  const std::string& account = acc->AccountName();
  // The sizes are those of the prefixes, 19 and 9, and something must follow them. The destination
  // hash sits at offset 5 with 6 characters, or at offset 4 with 4.
  bool newForm = subject.size() > 19 && startsWith(subject, "_GR_.");
  bool oldForm = !newForm && subject.size() > 9 && startsWith(subject, "$GR.");
  std::string_view dst = newForm ? subject.substr(5, 6) : oldForm ? subject.substr(4, 4) : std::string_view();
  bool replyDecided = false;
  std::string mreply;
  std::string_view rep = reply;
  std::string qtext, hdr;
  for (auto& gwc : gws) {
    qtext.clear();
    if (newForm || oldForm) {
      std::shared_ptr<gatewayCfg> cfg;
      {
        std::lock_guard cg(gwc->mu);
        if (gwc->gw) cfg = gwc->gw->cfg;
      }
      // Interest is not consulted for a mapped reply: the subject itself names the cluster, even
      // if its subscription has not become known here.
      if (!cfg || (newForm ? cfg->hash : cfg->oldHash) != dst) continue;
    } else {
      auto [psi, qr] = gatewayInterest(*gwc, account, subject);
      if (qr) {
        for (auto& grp : qr->qsubs) {
          if (grp.empty()) continue;
          const std::string& qn = grp.front()->queue;
          // With group a already served, a first gateway holding a and b is given b; a second one
          // holding just b is then given nothing.
          if (std::find(queues.begin(), queues.end(), qn) != queues.end()) continue;
          queues.push_back(qn);
          qtext += qn;
          qtext += ' ';
        }
      }
      if (!psi && qtext.empty()) continue;
    }
    // The decision is made once, at the first gateway that takes the message, and the resulting
    // reply text is used for the ones after it.
    if (!reply.empty() && !replyDecided) {
      replyDecided = true;
      if (shouldMapReplyForGatewaySend(c, acc, reply)) {
        bool old;
        {
          std::lock_guard cg(gwc->mu);
          old = gwc->gw && gwc->gw->useOldPrefix;
        }
        mreply.reserve(256);
        mreply = (old ? oldReplyPfx : replyPfx);
        mreply += reply;
        rep = mreply;
      }
    }
    // Three shapes result: "RMSG acc subj [reply] size" for plain interest, "RMSG acc subj + reply
    // q1 q2 size" with groups and a reply, and "RMSG acc subj | q1 q2 size" with groups and no
    // reply.
    hdr.assign("RMSG ");
    hdr += account;
    hdr += ' ';
    hdr += subject;
    hdr += ' ';
    if (!qtext.empty()) {
      if (!rep.empty()) {
        hdr += "+ ";
        hdr += rep;
        hdr += ' ';
      } else {
        hdr += "| ";
      }
      hdr += qtext;
    } else if (!rep.empty()) {
      hdr += rep;
      hdr += ' ';
    }
    hdr += c.pa.szb;
    hdr += "\r\n";
    // A subscription made for this one delivery, as deliverMsg takes its target connection from
    // one.
    auto sub = std::make_shared<Subscription>();
    sub->client = gwc;
    sub->subject.assign(subject);
    c.deliverMsg(sub, subject, rep, hdr, msg, false);
  }
}

// True when the reply matches a subscription its owner made within the recent period. Other
// clusters may not know that subscription yet, so the reply gets a prefix that leads the answer
// back to this server.
bool SrvGateway::shouldMapReplyForGatewaySend(Client& c, AccountLink* acc, std::string_view reply) {
  // A service reply is drawn back by the account's service-reply
  // connection: its recent wildcard decides, not the publisher's.
  Client* owner = &c;
  ClientPtr rc;
  if (reply.size() > 3 && startsWith(reply, "_R_.")) {
    class Account* a = acc ? acc->AsAccount() : nullptr;
    if (a) rc = a->replyClient();
    if (!rc) return false;
    owner = rc.get();
  }
  SublistPtr sl;
  {
    std::lock_guard rg(rsubsMu_);
    auto it = rsubs_.find(owner);
    if (it == rsubs_.end()) return false;
    sl = it->second;
  }
  // Matched after rsubsMu_ is released; the shared pointer keeps the list alive even if its entry
  // is erased meanwhile.
  auto r = sl->Match(reply);
  return !r->empty();
}

// Resolves account and subject to a match result, cached on the connection under "account
// subject". An entry is valid while the generation of the account's list is the one it was stored
// with. An unknown account gives two nulls and is not cached.
std::pair<std::shared_ptr<Account>, ResultPtr> SrvGateway::lookupMatch(Client& c, std::string_view account,
                                                                       std::string_view subject) {
  auto& cache = c.gw->pacache;
  std::string key;
  key.reserve(256);
  key.append(account);
  key += ' ';
  key.append(subject);
  if (auto it = cache.find(key); it != cache.end()) {
    if (it->second.acc && it->second.acc->sl && it->second.acc->sl->GenID() == it->second.genid)
      return {it->second.acc, it->second.r};
  }
  auto ar = s_->lookupAccount(std::string(account));
  if (!ar || !(*ar)->sl) return {nullptr, nullptr};
  auto acc = *ar;
  // Read before the match on purpose. If the list changes in between, the entry carries the older
  // number and is rejected on the next lookup; read afterwards, an outdated result would pass as
  // current.
  uint64_t gen = acc->sl->GenID();
  ResultPtr r = acc->sl->Match(subject);
  if (cache.size() >= kGatewayCacheMax) {
    // Stale entries go first; when too few were stale, half of the cache.
    std::erase_if(cache, [](const auto& e) { return !e.second.acc || e.second.acc->sl->GenID() != e.second.genid; });
    // With 4096 entries of which 500 were outdated, 3596 remain and are cut to 2048. Which ones go
    // follows from the map's order, not from their age.
    for (auto it = cache.begin(); it != cache.end() && cache.size() > kGatewayCacheMax / 2;) it = cache.erase(it);
  }
  cache[key] = Gateway::CacheEntry{acc, r, gen};
  return {acc, r};
}

// Handles a message from another cluster. Mapped replies are taken first, since their subject
// matches no subscription as it stands. Then come the match, the report of missing interest to the
// sender, and delivery.
void SrvGateway::processInboundGatewayMsg(Client& c, std::string_view msg) {
  c.in.msgs++;
  // The message view includes its closing CRLF, which is not counted.
  c.in.bytes += static_cast<int32_t>(msg.size() - 2);
  if (c.opts.Verbose) c.sendOK();
  if (!c.gw) return;
  if (handleGatewayReply(c, msg)) return;
  auto [acc, r] = lookupMatch(c, c.pa.account, c.pa.subject);
  std::string account(c.pa.account);
  if (!acc) {
    c.Debugf(fmt::format("Unknown account {} for gateway message on subject: {}", base::Quote(account),
                         base::Quote(c.pa.subject)));
    gatewayHandleAccountNoInterest(c, account);
    return;
  }
  // A response to a request forwarded through a service import is carried
  // back to its requester's account.
  bool serviceReply = acc->hasSvcImports.load(std::memory_order_relaxed) && c.pa.subject.size() > 3 &&
                      startsWith(c.pa.subject, "_R_.");
  if (serviceReply) c.checkForImportServices(*acc, msg);
  // Missing plain interest is reported even when the message names queue groups, and delivery then
  // goes on for those groups. A service reply is exempt, as it was just handed to the service
  // imports.
  if (!serviceReply && r->psubs.empty()) {
    gatewayHandleSubjectNoInterest(c, acc.get(), account, c.pa.subject);
    if (c.pa.queues.empty()) return;
  }
  if (!r->empty()) c.processMsgResults(acc.get(), r, msg, c.pa.subject, c.pa.reply, 0);
}

// Returns true when the message has been dealt with, which includes dropping it, and false when
// the subject is no mapped reply. For "_GR_.CCCCCC.SSSSSS.foo.bar" the cluster is read at 5, the
// server at 12, and "foo.bar" from 19 on is matched locally.
bool SrvGateway::handleGatewayReply(Client& c, std::string_view msg) {
  if (!enabled) return false;
  std::string_view subject = c.pa.subject;
  bool newForm = subject.size() > 19 && startsWith(subject, "_GR_.");
  bool oldForm = !newForm && subject.size() > 9 && startsWith(subject, "$GR.");
  if (!newForm && !oldForm) return false;
  std::string_view srvHash, stripped;
  if (oldForm) {
    if (subject.substr(4, 4) != oldHash) return true;
    stripped = subject.substr(9);
  } else {
    // Addressed to another cluster: consumed without being delivered or passed on.
    if (subject.substr(5, 6) != getClusterHash()) return true;
    srvHash = subject.substr(12, 6);
    stripped = subject.substr(19);
  }
  ClientPtr route;
  // The answer may enter the cluster at a different server than the one that sent the request. It
  // is then routed there with the prefix still on, so that server recognises it. Only messages
  // from gateways are routed, which keeps a routed one from being forwarded again.
  if (c.kind == GATEWAY && !srvHash.empty() && srvHash != hash) route = s_->routeByHash(std::string(srvHash));
  if (route) {
    std::string hdr = "RMSG ";
    hdr += c.pa.account;
    hdr += ' ';
    hdr += subject;
    hdr += ' ';
    if (!c.pa.reply.empty()) {
      hdr += c.pa.reply;
      hdr += ' ';
    }
    hdr += c.pa.szb;
    hdr += "\r\n";
    // Header and payload are queued under one hold of the mutex, so no other protocol line can get
    // between them.
    std::lock_guard rg(route->mu);
    traceOut(*route, route->trace, hdr);
    route->enqueueProto(hdr);
    route->enqueueProto(msg);
    return true;
  }
  auto ar = s_->lookupAccount(std::string(c.pa.account));
  if (!ar || !(*ar)->sl) {
    c.Debugf(fmt::format("Unknown account {} for {} message on subject: {}", base::Quote(c.pa.account),
                         c.kind == GATEWAY ? "gateway" : "routed", base::Quote(stripped)));
    if (c.kind == GATEWAY) gatewayHandleAccountNoInterest(c, std::string(c.pa.account));
    return true;
  }
  auto acc = *ar;
  if (acc->hasSvcImports.load(std::memory_order_relaxed) && stripped.size() > 3 && startsWith(stripped, "_R_.")) {
    c.pa.subject = stripped;  // the service imports read the subject from here
    c.checkForImportServices(*acc, msg);
    return true;
  }
  ResultPtr r = acc->sl->Match(stripped);
  if (!r->empty()) {
    int flags = c.kind == ROUTER ? 7 : 3;
    std::vector<std::string> queues = c.processMsgResults(acc.get(), r, msg, stripped, c.pa.reply, flags);
    // The groups served locally are passed along, so other clusters do not serve them a second
    // time.
    sendMsgToGateways(c, acc.get(), msg, stripped, c.pa.reply, queues);
  }
  return true;
}

// ---------------------------------------------------------------- reply mapping

void SrvGateway::trackGWReply(Client& c, std::string_view reply) {
  if (reply.size() <= 19) return;
  if (!c.gwrm) c.gwrm = std::make_unique<StringMap<GWReplyMapping>>();
  bool first = c.gwrm->empty();
  (*c.gwrm)[std::string(reply.substr(19))] =
      GWReplyMapping{std::string(reply), unixNanos() + std::chrono::nanoseconds(recSubExp).count()};
  // Only a connection's first mapping registers it for expiry; later ones find it registered
  // already.
  if (!first) return;
  c.cgwrt.store(1);
  if (auto self = c.weak_from_this().lock()) {
    std::lock_guard g(gwrmMu_);
    gwrmM_[&c] = std::move(self);
  }
  int32_t zero = 0;
  // The flag lets one caller wake the expiry loop while it is idle; further ones skip the channel.
  // TrySend does not wait, which matters because the caller holds a connection's mutex.
  if (gwrmW_.compare_exchange_strong(zero, 1)) gwrmCh_.TrySend(recSubExp);
}

// Called with a message published on a stripped reply. If a mapping exists, the message is sent to
// the gateways under the full subject and counts as handled. The mapping is not used up, so
// several answers to one request get through until it expires.
bool SrvGateway::handleGWReplyMap(Client& c, std::string_view msg) {
  std::string subject;
  AccountPtr acc;
  {
    std::lock_guard cg(c.mu);
    if (!c.gwrm) return false;
    auto it = c.gwrm->find(c.pa.subject);
    if (it == c.gwrm->end()) return false;
    subject = it->second.ms;
    acc = c.acc;
  }
  // The answer to a tracked request from another cluster: the responder's
  // half of the measurement, found under the reply the client was given
  // (the same whether the mapping is still held or has expired).
  if (c.hasRRTracking.load(std::memory_order_relaxed)) c.sendRemoteLatency(c.pa.subject);
  if (acc) s_->sendGWReplyToLeafs(c, acc.get(), msg, subject);
  if (enabled && acc) {
    // No groups are passed as served: the prefixed subject picks the destination cluster by hash,
    // not by interest.
    std::vector<std::string> none;
    sendMsgToGateways(c, acc.get(), msg, subject, c.pa.reply, none);
  }
  return true;
}

// Runs one loop that clears expired mappings. It idles on a one-hour timer with ttl at zero until
// trackGWReply sends a period, then wakes once per period until no connection holds a mapping. A
// mapping may outlast its expiry by up to about one period.
void SrvGateway::startGWReplyMapExpiration() {
  {
    std::lock_guard sg(s_->mu);
    gwrmCh_ = base::MakeChan<Duration>(1);
  }
  s_->startGoRoutine([self = shared_from_this()] {
    base::Timer t = base::NewTimer(1h);
    Duration ttl{0};
    for (;;) {
      base::Chan<base::Unit>::RecvCase qc(self->s_->quitCh);
      base::Chan<Duration>::RecvCase cc(self->gwrmCh_);
      base::Chan<TimePoint> tch = t.C();
      base::Chan<TimePoint>::RecvCase tc(tch);
      int i = base::Select({&qc, &cc, &tc}, {});
      if (i == 0) {
        t.Stop();
        return;
      }
      if (i == 1) {
        // A receive without a value means the channel was closed, which ends the loop.
        if (!cc.value) return;
        ttl = *cc.value;
        t.Reset(ttl);
        continue;
      }
      // The idle timer ran out with nothing to expire, so it is simply set again.
      if (ttl.count() == 0) {
        t.Reset(1h);
        continue;
      }
      self->expireGWReplies();
      bool none;
      {
        std::lock_guard g(self->gwrmMu_);
        none = self->gwrmM_.empty();
      }
      int32_t one = 1;
      if (none && self->gwrmW_.compare_exchange_strong(one, 0)) {
        // A client that took its first mapping in between saw the flag
        // still set and woke nobody: keep the short period for it.
        std::lock_guard g(self->gwrmMu_);
        if (!self->gwrmM_.empty()) {
          self->gwrmW_.store(1);
          t.Reset(ttl);
          continue;
        }
        ttl = Duration{0};
        t.Reset(1h);
      } else {
        t.Reset(ttl);
      }
    }
  });
}

// The list is copied under gwrmMu_ and the connections are then locked one at a time. trackGWReply
// takes gwrmMu_ while its caller holds a connection's mutex, so nesting the two the other way
// round here could deadlock.
void SrvGateway::expireGWReplies() {
  std::vector<std::pair<Client*, ClientPtr>> cs;
  {
    std::lock_guard g(gwrmMu_);
    cs.assign(gwrmM_.begin(), gwrmM_.end());
  }
  int64_t now = unixNanos();
  for (auto& [p, c] : cs) {
    bool empty;
    {
      std::lock_guard cg(c->mu);
      if (c->gwrm) std::erase_if(*c->gwrm, [now](const auto& e) { return e.second.exp <= now; });
      empty = !c->gwrm || c->gwrm->empty();
      // The flag in cgwrt is cleared together with the map, under the same mutex, so the two
      // agree.
      if (empty) {
        c->gwrm.reset();
        c->cgwrt.store(0);
      }
    }
    if (empty) {
      std::lock_guard g(gwrmMu_);
      gwrmM_.erase(p);
    }
  }
}

// ---------------------------------------------------------------- protocol handlers

namespace {

// Connects the protocol handling of a gateway connection to SrvGateway: createGateway installs it
// and each call is passed on. It looks the gateway state up through the server on each use, so
// that state must exist before a connection is served.
class GatewayLinks : public LinkHandlers {
 public:
  explicit GatewayLinks(Server* s) : s_(s) {}
  SrvGateway& gw() { return *s_->gateway; }

  base::Error processRemoteSub(Client* c, std::string_view arg) override { return gw().processGatewayRSub(*c, arg); }
  base::Error processRemoteUnsub(Client* c, std::string_view arg) override {
    return gw().processGatewayRUnsub(*c, arg);
  }
  base::Error processRoutedMsgArgs(Client* c, std::string_view arg) override {
    return processLinkMsgArgs(*c, arg, s_->getOpts()->MaxPayload);
  }
  void processInboundRoutedMsg(Client* c, std::string_view msg) override { gw().processInboundGatewayMsg(*c, msg); }
  base::Error processAccountSub(Client* c, std::string_view arg) override {
    return gw().processGatewayAccountSub(*c, arg);
  }
  void processAccountUnsub(Client* c, std::string_view arg) override { gw().processGatewayAccountUnsub(*c, arg); }
  base::Error processLinkConnect(Client* c, std::string_view arg) override {
    return gw().processGatewayConnect(*c, arg);
  }
  base::Error processLinkInfo(Client* c, std::string_view arg) override {
    auto in = parseInfoJSON(arg);
    if (!in) return in.error();
    gw().processGatewayInfo(*c, *in);
    return {};
  }
  // Holds for an inbound peer until processGatewayConnect has accepted its CONNECT. An outbound
  // link is not subject to it, as there this server is the one that sends the CONNECT.
  bool gatewayRefusesOps(Client* c) override {
    std::lock_guard cg(c->mu);
    return c->gw && !c->gw->outbound && !c->gw->connected;
  }
  // The round-trip time may have changed, so the outbound list is put in order again. Inbound
  // links are not ordered and need nothing.
  void processLinkPong(Client* c) override {
    if (c->gw && c->gw->outbound) gw().orderOutboundConnections();
  }

 private:
  Server* s_;
};

}  // namespace

std::shared_ptr<LinkHandlers> newGatewayLinks(Server* s) { return std::make_shared<GatewayLinks>(s); }

// ---------------------------------------------------------------- what the server offers its connections

std::optional<net::Addr> Server::GatewayAddr() {
  std::lock_guard g(mu);
  if (!gatewayListener) return std::nullopt;
  return gatewayListener->Address();
}

int Server::NumOutboundGateways() { return gateway ? gateway->numOutboundGateways() : 0; }

bool Server::GatewaysEnabled() { return gateway && gateway->enabled; }

int64_t Server::GatewayTotalQSubs() { return gateway ? gateway->totalQSubs.load() : 0; }

// Does nothing while gateways are off, so callers can report each subscription change without
// checking first.
void Server::GatewayUpdateSubInterest(const std::string& account, const SubPtr& sub, int32_t change) {
  if (GatewaysEnabled() && sub) gateway->gatewayUpdateSubInterest(account, sub, change);
}

void Server::SendMsgToGateways(Client* c, AccountLink* acc, std::string_view msg, std::string_view subject,
                               std::string_view reply, const std::vector<std::string>& served) {
  if (!GatewaysEnabled() || !c) return;
  // The list grows with the groups each gateway serves, so that a group is
  // sent to one gateway only.
  std::vector<std::string> queues = served;
  gateway->sendMsgToGateways(*c, acc, msg, subject, reply, queues);
}

// False means that no mapping applied and the message is still the caller's to handle in the
// ordinary way.
bool Server::HandleGWReplyMap(Client* c, std::string_view msg) {
  return gateway && c && gateway->handleGWReplyMap(*c, msg);
}

void Server::TrackGWReply(Client* c, std::string_view reply) {
  if (gateway && c) gateway->trackGWReply(*c, reply);
}

}  // namespace torvan::broker::server::vuzivo::server
