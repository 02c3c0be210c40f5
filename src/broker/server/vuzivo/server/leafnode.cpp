// Leaf nodes: options checks, the listener and its INFO, the remotes with
// their URL rotation, dialling and redialling, the handshake on both sides,
// registration; then leaf interest (LS+/LS-), leaf messages (LMSG), loop
// detection and the link's permissions.
#include "broker/server/vuzivo/server/leafnode.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/go.h"
#include "base/text.h"
#include "base/tls/tls.h"
#include "broker/pkg/nkeys/nkeys.h"
#include "broker/pkg/nuid/nuid.h"
#include "broker/server/vuzivo/server/accounts.h"
#include "broker/server/vuzivo/server/auth.h"
#include "broker/server/vuzivo/server/certs.h"
#include "broker/server/vuzivo/server/gateway.h"
#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/opts_tls.h"
#include "broker/server/vuzivo/server/routes.h"
#include "broker/server/vuzivo/server/server.h"

namespace torvan::broker::server::vuzivo::server {

namespace nkeys = ::torvan::broker::pkg::nkeys;
using namespace std::chrono_literals;

namespace {

constexpr size_t kMaxLeafFields = 64;  // an LMSG names at most this many queues

// Options hold time-outs as fractional seconds; the cast cuts off whatever is finer than one
// Duration tick.
Duration seconds(double s) { return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s)); }

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The key used in a leaf's interest map: "foo" for a plain subscription, "foo bar" for subject foo
// in queue bar. The blank is what later tells the two apart, in writeLeafSub and in the trace
// lines.
std::string keyOf(const Subscription& s) { return s.hasQueue ? s.subject + " " + s.queue : s.subject; }

// Tries the text as IPv4 and then as IPv6, so an IPv6 address has to come without brackets. Host
// names and the empty string give false.
bool isIPLiteral(const std::string& h) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, h.c_str(), &a4) == 1 || inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

// Cuts white space from both ends. The casts to unsigned char matter because isspace is undefined
// for negative values, which bytes above 127 would be where char is signed.
std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) a++;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) b--;
  return std::string(s.substr(a, b - a));
}

// Six characters is the least at which the opening and the closing "---" do not overlap, so a run
// of five dashes is not a marker.
bool isDashLine(const std::string& l) {
  size_t n = l.size();
  if (n < 6) return false;
  return l.compare(0, 3, "---") == 0 && l.compare(n - 3, 3, "---") == 0;
}

Leaf* leafOf(Client& c) { return c.leaf.get(); }  // c.mu held

}  // namespace

// ---------------------------------------------------------------- line formats

base::Result<LeafSubArgs> parseLeafSubArgs(std::string_view arg) {
  std::vector<std::string_view> f;
  bool ok = splitLinkFields(arg, f, 3);
  // One field is a plain subject, three are subject, queue and weight. Two are refused, since a
  // queue without a weight would leave the interest incomplete.
  if (!ok || (f.size() != 1 && f.size() != 3))
    return base::Unexpected(base::Error::New(fmt::format("processLeafSub Parse Error: '{}'", arg)));
  LeafSubArgs a;
  a.subject = f[0];
  if (f.size() == 3) {
    a.isQueue = true;
    a.queue = f[1];
    a.weight = parseQueueWeight(f[2]);
    // The key is the raw text before the weight with the blanks in between dropped. For "foo bar
    // 3" the weight starts at offset 8, end steps back to 7 and the key is "foo bar", the text a
    // later LS- carries to name the same entry.
    size_t end = static_cast<size_t>(f[2].data() - arg.data());
    while (end > 0 && isLinkSpace(arg[end - 1])) end--;
    a.key = arg.substr(0, end);
  } else {
    // Takes the subject by its offset within arg, so blanks around it do not become part of the
    // key.
    size_t st = static_cast<size_t>(f[0].data() - arg.data());
    a.key = arg.substr(st, f[0].size());
  }
  return a;
}

// Fills pa from the argument of an LMSG line: the subject comes first, and everything from field 1
// on is left to the tail parser shared with the other links. The subject is stored last, once that
// tail has been accepted.
base::Error parseLeafMsgArgs(std::string_view arg, PubArg& pa) {
  std::vector<std::string_view> f;
  f.reserve(4);
  if (!splitLinkFields(arg, f, kMaxLeafFields))
    return base::Error::New(fmt::format("processLeafMsgArgs Parse Error: '{}'", arg));
  pa.clear();
  pa.arg = arg;
  // A subject alone is not enough; at least one more field has to follow it.
  if (f.size() < 2) return base::Error::New(fmt::format("processLeafMsgArgs Parse Error: '{}'", joinLinkFields(f)));
  if (auto err = parseLinkMsgTail(f, 1, "processLeafMsgArgs", pa)) return err;
  pa.subject = f[0];
  return {};
}

// Appends one interest line to buf. Key "foo bar" with count 3 gives "LS+ foo bar 3", key "foo"
// with count 3 gives just "LS+ foo", and a count of zero or less gives "LS- " and the key. The
// weight is written only for queue keys, recognised by their blank. An empty key writes nothing.
void writeLeafSub(std::string& buf, std::string_view key, int32_t count) {
  if (key.empty()) return;
  if (count > 0) {
    buf += "LS+ ";
    buf += key;
    if (key.find(' ') != std::string_view::npos) {
      char w[12];
      int n = 0;
      uint32_t v = static_cast<uint32_t>(count);
      char tmp[12];
      // Digits come out lowest first and are turned round afterwards: 120 is collected as 0, 2, 1.
      // The count is a positive int32_t, so at most ten digits go into the twelve bytes.
      do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
      } while (v);
      for (int i = 0; i < n; ++i) w[i] = tmp[n - 1 - i];
      buf += ' ';
      buf.append(w, static_cast<size_t>(n));
    }
  } else {
    buf += "LS- ";
    buf += key;
  }
  buf += "\r\n";
}

// Finds the first two blocks of the form dash line, content line, dash line; their contents become
// the token and the seed, in that order. Text outside such blocks is ignored, and fewer than two
// blocks is an error.
base::Result<LeafCredentials> parseLeafCredentials(std::string_view text) {
  std::vector<std::string> lines;
  size_t st = 0;
  // The comparison includes text.size() so that a last line without a newline is taken too; a text
  // that ends in a newline just yields one more empty line, which the block search skips.
  while (st <= text.size()) {
    size_t e = text.find('\n', st);
    if (e == std::string_view::npos) e = text.size();
    lines.push_back(trim(text.substr(st, e - st)));
    st = e + 1;
  }
  std::vector<std::string> items;
  for (size_t i = 0; i < lines.size() && items.size() < 2; ++i) {
    // A block opens only where a dash line is directly followed by a line that is neither empty
    // nor another dash line. Blank lines are allowed after the content, not before it.
    if (!isDashLine(lines[i]) || i + 1 >= lines.size() || lines[i + 1].empty() || isDashLine(lines[i + 1])) continue;
    size_t j = i + 2;
    while (j < lines.size() && lines[j].empty()) j++;
    if (j < lines.size() && isDashLine(lines[j])) {
      items.push_back(lines[i + 1]);
      // Moves on to the closing line, and the loop's increment then steps past it. With the marker
      // at 0, the content at 1 and the end at 2, the search resumes at 3, so a closing line is not
      // taken for the opening of the next block.
      i = j;
    }
  }
  // Overwrites the characters in place while the string still owns them. The lines are overwritten
  // on success as well, because items holds its own copies.
  auto wipe = [](std::string& s) { std::fill(s.begin(), s.end(), 'x'); };
  for (auto& l : lines) wipe(l);
  if (items.size() < 2) {
    for (auto& it : items) wipe(it);
    return base::Unexpected(base::Error::New("Credentials file malformed"));
  }
  return LeafCredentials{std::move(items[0]), std::move(items[1])};
}

// ---------------------------------------------------------------- remotes

LeafNodeCfg::LeafNodeCfg(std::shared_ptr<RemoteLeafOpts> r) : remote(std::move(r)) {
  // urls_ is the working list, which pickNextURL rotates and updateURLs replaces. remote->URLs
  // stays as configured and serves as the reference for both updateURLs and
  // remoteLeafNodeStillValid.
  urls_ = remote->URLs;
  tls_ = remote->TLS;
  if (!remote->DenyImports.empty() || !remote->DenyExports.empty()) {
    Permissions p;
    // The directions are seen from the peer's end of the link: what may not be imported is what
    // the peer may not publish here, and what may not be exported is what it may not subscribe to.
    // With DenyImports "a.>", an LMSG on a.b from the peer is a publish violation in
    // processInboundRoutedMsg.
    if (!remote->DenyImports.empty()) {
      p.Publish = std::make_shared<SubjectPermission>();
      p.Publish->Deny = remote->DenyImports;
    }
    if (!remote->DenyExports.empty()) {
      p.Subscribe = std::make_shared<SubjectPermission>();
      p.Subscribe->Deny = remote->DenyExports;
    }
    perms_ = std::move(p);
  }
  bool haveUser = false;
  // The first URL that names a user also supplies the fall-back credentials, which sendLeafConnect
  // uses when the URL being dialled has none, as with one learnt from a peer's INFO.
  for (const auto& u : urls_) {
    saveTLSHostname(u);
    if (!haveUser && (u.HasUser || !u.Username.empty())) {
      username_ = u.Username;
      password_ = u.Password;
      haveUser = true;
    }
  }
}

// Keeps the first host name that is not an IP address, to be presented in the TLS handshake when
// the dialled URL holds only an address. Announced URLs get a scheme other than "tls", so they
// count only if the remote has its own TLS settings. Outside the constructor mu_ must be held for
// writing.
void LeafNodeCfg::saveTLSHostname(const URL& u) {
  if (!tlsName_.empty()) return;
  if (!remote->TLSConfig && u.Scheme != "tls") return;
  std::string h = u.Hostname();
  if (!isIPLiteral(h)) tlsName_ = h;
}

// Rotates only if the URL tried last is still at the front. From [a, b, c] the first call gives a,
// the next turns the list into [b, c, a] and gives b. When updateURLs has put another URL in front
// meanwhile, that one is used without being skipped. The list must not be empty.
URL LeafNodeCfg::pickNextURL() {
  std::unique_lock<base::RWMutex> g(mu_);
  if (curURL_ && urls_.size() > 1 && *curURL_ == urls_.front()) std::rotate(urls_.begin(), urls_.begin() + 1, urls_.end());
  curURL_ = urls_.front();
  return *curURL_;
}

// Empty until pickNextURL has run once.
std::optional<URL> LeafNodeCfg::getCurrentURL() const {
  std::shared_lock<base::RWMutex> g(mu_);
  return curURL_;
}

// The penalty set after a loop or a permissions violation. connectToRemoteLeafNode waits for it
// once and sets it back to zero.
base::Duration LeafNodeCfg::getConnectDelay() const {
  std::shared_lock<base::RWMutex> g(mu_);
  return connDelay_;
}

void LeafNodeCfg::setConnectDelay(base::Duration d) {
  std::unique_lock<base::RWMutex> g(mu_);
  connDelay_ = d;
}

std::vector<URL> LeafNodeCfg::urlList() const {
  std::shared_lock<base::RWMutex> g(mu_);
  return urls_;
}

std::string LeafNodeCfg::tlsNameOf() const {
  std::shared_lock<base::RWMutex> g(mu_);
  return tlsName_;
}

// saveTLSHostname keeps a name that is already there, so clearing it also lets a later INFO supply
// a different one.
void LeafNodeCfg::clearTLSName() {
  std::unique_lock<base::RWMutex> g(mu_);
  tlsName_.clear();
}

bool LeafNodeCfg::tlsRequired() const {
  std::shared_lock<base::RWMutex> g(mu_);
  return tls_ || remote->TLSConfig;
}

// Set when a peer's INFO asks for TLS. Nothing here takes it back, so later dials of this remote
// use TLS whatever the next INFO says.
void LeafNodeCfg::setTLSRequired() {
  std::unique_lock<base::RWMutex> g(mu_);
  tls_ = true;
}

base::Result<SSLCtxPtr> LeafNodeCfg::clientTLSContext() {
  // A remote without TLS settings whose hub asks for TLS dials with the
  // defaults.
  static const auto defaults = [] {
    auto t = std::make_shared<TLSConfig>();
    t->MinVersion = kVersionTLS12;
    return t;
  }();
  return ctx_.get(remote->TLSConfig ? remote->TLSConfig : defaults);
}

std::pair<std::string, std::string> LeafNodeCfg::credentials() const {
  std::shared_lock<base::RWMutex> g(mu_);
  return {username_, password_};
}

// Builds the new list from the announced URLs followed by the configured ones: announced [x:1,
// a:2] with configured [a:2, b:3] gives [x:1, a:2, b:3]. Entries that do not parse are logged and
// skipped. logErr is called with mu_ held, so it must not call back into this object.
void LeafNodeCfg::updateURLs(const std::vector<std::string>& announced,
                             const std::function<void(const std::string&)>& logErr) {
  std::unique_lock<base::RWMutex> g(mu_);
  std::vector<URL> next;
  next.reserve(announced.size() + remote->URLs.size());
  for (const auto& text : announced) {
    auto u = ParseURL("rivu-leaf://" + text);
    if (!u || u->Host.empty()) {
      logErr(fmt::format("Error parsing url {}: {}", base::Quote(text),
                         u ? std::string("missing host") : u.error().Text()));
      continue;
    }
    bool configured = false;
    // Host and port alone decide whether two URLs are the same. The configured one is the one
    // kept, since only it can carry a user and the original scheme.
    for (const auto& c : remote->URLs)
      if (c.Host == u->Host && c.PortStr() == u->PortStr()) configured = true;
    if (configured) continue;
    saveTLSHostname(*u);
    next.push_back(std::move(*u));
  }
  // Appending the configured URLs last means the list cannot become empty through a bad or empty
  // announcement, which pickNextURL relies on.
  for (const auto& c : remote->URLs) next.push_back(c);
  urls_ = std::move(next);
}

// ---------------------------------------------------------------- options

base::Error validateLeafNode(const Options& o) {
  if (auto e = validateLeafNodeAuthOptions(o)) return e;
  // Either a gateway name or a gateway port counts as having gateways. With a leaf node port of 0
  // the rule is not applied.
  if (o.LeafNode.Port != 0 && (!o.Gateway.Name.empty() || o.Gateway.Port != 0) && o.SystemAccount.empty())
    return base::Error::New(
        "leaf nodes and gateways (both being defined) require a system account to also be configured");
  return {};
}

// ---------------------------------------------------------------- listener

void Server::leafNodeAcceptLoop(base::Chan<base::Unit> ready) {
  ReadyCloser closeReady(ready);
  auto o = getOpts();
  int configured = o->LeafNode.Port;
  auto bl = listenOnPort(o->LeafNode.Host, configured);
  if (!bl) {
    Fatalf("Error listening on leafnode port: %d - %s", configured, bl.error());
    return;
  }
  net::ListenerPtr ln = bl->l;
  Noticef("Listening for leafnode connections on %s", net::JoinHostPort(o->LeafNode.Host, bl->port));
  {
    std::unique_lock<base::Mutex> g(mu);
    // Shutdown may have come between listening and taking the lock. The listener is not stored
    // yet, so it has to be closed here; the lock is released first.
    if (shutdown) {
      g.unlock();
      ln->Close();
      return;
    }
    Info li;
    li.ID = info.ID;
    li.Version = info.Version;
    li.Proto = 1;
    li.RuntimeVersion = info.RuntimeVersion;
    li.AuthRequired = true;
    li.TLSRequired = o->LeafNode.TLSConfig != nullptr;
    li.TLSVerify = li.TLSRequired && o->LeafNode.TLSConfig->ClientAuth == ClientAuthType::RequireAndVerifyClientCert;
    li.MaxPayload = info.MaxPayload;
    // The port the system chose is written back to the options before the INFO's address is set,
    // because setLeafNodeInfoHostPortAndIP reads it from there. Otherwise the INFO would announce
    // 0 or the random-port marker.
    if (configured == 0 || configured == kRandomPort) o->LeafNode.Port = bl->port;
    leafNodeInfo = std::move(li);
    if (Error e = setLeafNodeInfoHostPortAndIP()) {
      g.unlock();
      Fatalf("Error setting leafnode INFO with LeafNode.Advertise value of %s, err=%s", o->LeafNode.Advertise, e);
      ln->Close();
      return;
    }
    // Adding an address that is not yet in the list also builds leafNodeInfoJSON, so the cached
    // line exists before the first connection is accepted.
    addLeafNodeURL(leafNodeInfo.IP);
    leafNodeListener = ln;
    bool skip = o->LeafNode.TLSConfig && o->LeafNode.TLSConfig->InsecureSkipVerify;
    for (const auto& r : o->LeafNode.Remotes)
      if (r && r->TLSConfig && r->TLSConfig->InsecureSkipVerify) skip = true;
    if (skip)
      Warnf("TLS certificate chain and hostname of solicited leafnodes will not be verified. DO NOT USE IN "
            "PRODUCTION!");
    // The insert succeeds only the first time, so this warning is given once per server even if
    // the loop is started again.
    if (o->LeafNode.Username.empty() && o->LeafNode.Users.empty() && !info.AuthRequired &&
        warnedOpenPorts_.insert("leafnode").second)
      Warnf("Leafnode port %d admits every leaf node: no leafnode user is configured", bl->port);
  }
  // Called by hand, since the function stays in the accept loop until shutdown. By now the
  // listener is stored and the INFO is complete for whoever waits on ready.
  closeReady();

  Duration delay = std::chrono::milliseconds(10);
  while (isRunning()) {
    auto r = ln->Accept();
    if (!r) {
      if (!isRunning()) break;
      // The returned delay goes into the next call, so consecutive failures can build on each
      // other; one successful accept sets it back to 10 ms.
      delay = acceptError("LeafNode", r.error(), delay);
      continue;
    }
    delay = std::chrono::milliseconds(10);
    net::ConnPtr conn = *r;
    // The handshake blocks on the peer, so each connection gets its own task and a slow peer does
    // not hold up the accept loop. If no task can be started nobody owns the connection, and it is
    // closed here.
    if (!startGoRoutine([this, conn] { createLeafNode(conn, nullptr); })) conn->Close();
  }
  Debugf("Leafnode accept loop exiting..");
  done.Send(true);
}

// Decides which address other servers are told to dial. Advertise wins; without it the listen host
// is used, and a wildcard host is replaced by the first non-local IP, if there is one. Writes
// leafNodeInfo, so mu must be held.
Error Server::setLeafNodeInfoHostPortAndIP() {
  auto o = getOpts();
  if (!o->LeafNode.Advertise.empty()) {
    auto hp = parseHostPort(o->LeafNode.Advertise, o->LeafNode.Port);
    if (!hp) return hp.error();
    leafNodeInfo.Host = hp->host;
    leafNodeInfo.Port = hp->port;
  } else {
    leafNodeInfo.Host = o->LeafNode.Host;
    leafNodeInfo.Port = o->LeafNode.Port;
    auto [any, ips] = getNonLocalIPsIfHostIsIPAny(leafNodeInfo.Host, false);
    if (any) {
      if (ips.empty())
        Errorf("Could not find any non-local IP for leafnode's listen specification %s",
               base::Quote(leafNodeInfo.Host));
      else
        leafNodeInfo.Host = ips.front();
    }
  }
  // Despite its name this field holds host and port together, and it is also the text that goes
  // into the URL list.
  leafNodeInfo.IP = net::JoinHostPort(leafNodeInfo.Host, leafNodeInfo.Port);
  if (!o->LeafNode.Advertise.empty()) Noticef("Advertise address for leafnode is set to %s", leafNodeInfo.IP);
  return {};
}

// The cached line does not follow leafNodeInfo by itself: a change to the structure is not sent
// until this has been called again.
void Server::generateLeafNodeInfoJSON() { leafNodeInfoJSON = "INFO " + leafNodeInfo.ToJSON() + " \r\n"; }

// Returns true only if the list changed, in which case the cached INFO line has been rebuilt. A
// duplicate changes nothing.
bool Server::addLeafNodeURL(const std::string& u) {
  auto& l = leafNodeInfo.LeafNodeURLs;
  if (std::find(l.begin(), l.end(), u) != l.end()) return false;
  l.push_back(u);
  generateLeafNodeInfoJSON();
  return true;
}

// The last entry takes the place of the removed one, so the order of the list is not kept. With
// [a, b, c], removing a leaves [c, b].
bool Server::removeLeafNodeURL(const std::string& u) {
  if (shutdown) return false;
  auto& l = leafNodeInfo.LeafNodeURLs;
  auto it = std::find(l.begin(), l.end(), u);
  if (it == l.end()) return false;
  *it = l.back();
  l.pop_back();
  generateLeafNodeInfoJSON();
  return true;
}

// Queues the current INFO line for the registered leaf connections. leafs belongs to mu, which the
// caller must hold; c->mu is taken inside it, the same order as in addLeafNodeConnection.
void Server::sendAsyncLeafNodeInfo() {
  for (auto& [id, c] : leafs) {
    std::lock_guard<base::Mutex> g(c->mu);
    c->enqueueProto(leafNodeInfoJSON);
  }
}

// ---------------------------------------------------------------- dialling

void Server::solicitLeafNodeRemotes(const std::vector<std::shared_ptr<RemoteLeafOpts>>& remotes) {
  for (const auto& r : remotes) {
    if (!r) continue;
    // An empty local account is the global one; the options say so from now on.
    if (r->LocalAccount.empty()) r->LocalAccount = kGlobalAccountName;
    // One object serves the remote through all its redials: the dial task, the connection and
    // leafRemotes share it. That is how the URL position, the learnt TLS need and the penalty
    // delay outlive a single connection.
    auto cfg = std::make_shared<LeafNodeCfg>(r);
    {
      std::lock_guard<base::Mutex> g(mu);
      leafRemotes.push_back(cfg);
    }
    startGoRoutine([this, cfg] { connectToRemoteLeafNode(cfg, true); });
  }
}

// Looks the remote up in the current options by its configured URL list, so a dial loop ends once
// the remote is gone from the options. URLs learnt from a peer play no part.
bool Server::remoteLeafNodeStillValid(const LeafNodeCfg& remote) {
  auto o = getOpts();
  for (const auto& r : o->LeafNode.Remotes)
    if (r && r->URLs == remote.remote->URLs) return true;
  return false;
}

// Dials until a connection stands, the server stops or the remote leaves the options. It blocks
// between attempts, so it runs in a task of its own. firstConnect influences which failures are
// logged as errors and whether success is announced.
void Server::connectToRemoteLeafNode(std::shared_ptr<LeafNodeCfg> remote, bool firstConnect) {
  if (!remote || remote->remote->URLs.empty()) {
    Debugf("Empty remote leafnode definition, nothing to connect");
    return;
  }
  auto o = getOpts();
  Duration interval = o->LeafNode.ReconnectInterval;
  decltype(leafNodeOpts.resolver) resolver;
  Duration dialTimeout;
  {
    std::lock_guard<base::Mutex> g(mu);
    resolver = leafNodeOpts.resolver;
    dialTimeout = leafNodeOpts.dialTimeout;
  }
  // True when the time has passed, false when the server is quitting; Select gives the index of
  // the case that fired, and the timer is case 0.
  auto waitOrQuit = [this](Duration d) {
    base::Chan<TimePoint> t = base::After(d);
    base::Chan<TimePoint>::RecvCase tc(t);
    base::Chan<base::Unit>::RecvCase qc(quitCh);
    return base::Select({&tc, &qc}, {}) == 0;
  };
  // The penalty is cleared after it has been served, so it delays one round of dialling and not
  // every later one.
  if (Duration d = remote->getConnectDelay(); d > Duration::zero()) {
    if (!waitOrQuit(d)) return;
    remote->setConnectDelay(Duration::zero());
  }
  // Made now, not between the peer's INFO and its handshake timeout; an
  // error is reported by the handshake that needs the context.
  if (remote->tlsRequired()) (void)base::Blocking([&] { return remote->clientTLSContext(); });
  int attempts = 0;
  net::ConnPtr conn;
  URL u;
  while (isRunning() && remoteLeafNodeStillValid(*remote)) {
    // Picked anew for each attempt, so that failures walk through the list. u keeps the host as
    // written for the messages, while addr is the resolved address that is dialled.
    u = remote->pickNextURL();
    auto addr = getRandomIP(resolver, u.Host, this);
    Error err;
    if (addr) {
      Debugf("Trying to connect as leafnode to remote server on %s%s", base::Quote(u.Host),
             *addr != u.Host ? " (" + *addr + ")" : std::string());
      auto c = net::DialTCP(*addr, base::DeadlineIn(dialTimeout));
      if (c) {
        conn = *c;
        break;
      }
      err = c.error();
    } else {
      err = addr.error();
    }
    attempts++;
    if (shouldReportConnectErr(firstConnect, attempts))
      Errorf("Error trying to connect as leafnode to remote server %s (attempt %d): %s", base::Quote(u.Host),
             attempts, err);
    else
      Debugf("Error trying to connect as leafnode to remote server %s (attempt %d): %s", base::Quote(u.Host),
             attempts, err);
    // A host that does not resolve waits just as long as a refused connection, so neither kind of
    // failure makes the loop spin.
    if (!waitOrQuit(interval)) return;
  }
  // No connection means the loop condition ended the loop: the server stopped or the remote is no
  // longer configured.
  if (!conn) return;
  // Checked again because the options may have changed while the dial was under way.
  if (!remoteLeafNodeStillValid(*remote)) {
    conn->Close();
    return;
  }
  createLeafNode(conn, remote);
  if (firstConnect) Noticef("Connected leafnode to %s", base::Quote(u.Host));
}

// Used after a link was lost. This wait comes first and any penalty delay is then served by
// connectToRemoteLeafNode, so after a loop the two add up.
void Server::reConnectToRemoteLeafNode(std::shared_ptr<LeafNodeCfg> remote) {
  base::Chan<TimePoint> t = base::After(getOpts()->LeafNode.ReconnectInterval);
  base::Chan<TimePoint>::RecvCase tc(t);
  base::Chan<base::Unit>::RecvCase qc(quitCh);
  if (base::Select({&tc, &qc}, {}) == 1) return;
  connectToRemoteLeafNode(std::move(remote), false);
}

// ---------------------------------------------------------------- creation and handshake

namespace {

// The CONNECT of the dialling side; nothing is queued when the credentials
// file cannot be used (the peer's authentication time-out then ends the link).
void sendLeafConnect(Client& c, LeafNodeCfg& remote, const std::string& serverID, bool tlsRequired) {
  nlohmann::ordered_json cj = nlohmann::ordered_json::object();
  std::string jwt, sig, user, pass;
  // The order of choice is the credentials file, then the user in the URL being dialled, then the
  // one saved from the first configured URL that had a user. Only the file leads to a signature;
  // the other two send a user and password.
  if (!remote.remote->Credentials.empty()) {
    const std::string& path = remote.remote->Credentials;
    c.Debugf(fmt::format("Authenticating with credentials file {}", base::Quote(path)));
    std::string contents;
    {
      FILE* f = std::fopen(path.c_str(), "rb");
      if (!f) {
        c.Errorf(fmt::format("open {}: {}", path, std::strerror(errno)));
        return;
      }
      // Reading stops once contents has reached 1 MiB, which is 256 full blocks.
      char b[4096];
      size_t n;
      while ((n = std::fread(b, 1, sizeof b, f)) > 0 && contents.size() < (1u << 20)) contents.append(b, n);
      std::fill(std::begin(b), std::end(b), 'x');
      std::fclose(f);
    }
    auto creds = parseLeafCredentials(contents);
    std::fill(contents.begin(), contents.end(), 'x');
    if (!creds) {
      c.Errorf(creds.error().Text());
      return;
    }
    auto kp = nkeys::KeyPair::FromSeed(creds->seed);
    // Done before kp is looked at, so that the path for a malformed seed is covered as well.
    std::fill(creds->seed.begin(), creds->seed.end(), 'x');
    if (!kp) {
      c.Errorf("Credentials file has malformed seed");
      return;
    }
    // Signs the nonce taken from the peer's INFO, so that INFO must have been processed before
    // this function is called.
    auto s = kp->Sign(c.nonce);
    kp->Wipe();
    if (!s) {
      c.Errorf("Credentials file has malformed seed");
      return;
    }
    sig = nkeys::Base64URLEncode(*s);
    jwt = std::move(creds->jwt);
  } else if (auto cur = remote.getCurrentURL(); cur && (cur->HasUser || !cur->Username.empty())) {
    user = cur->Username;
    pass = cur->Password;
  } else {
    std::tie(user, pass) = remote.credentials();
  }
  // Empty values are left out of the object instead of being sent as empty strings.
  if (!jwt.empty()) cj["jwt"] = jwt;
  if (!sig.empty()) cj["sig"] = sig;
  if (!user.empty()) cj["user"] = user;
  if (!pass.empty()) cj["pass"] = pass;
  cj["tls_required"] = tlsRequired;
  cj["name"] = serverID;
  // Tells the accepting server that the dialling one is the hub; processLeafNodeConnect then marks
  // its own end as the spoke.
  if (remote.remote->Hub) cj["is_hub"] = true;
  std::string body;
  // The strict mode throws on text that is not valid UTF-8, which a configured user or password
  // could contain.
  try {
    body = cj.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& e) {
    c.Errorf(e.what());
    c.closeConnection(ProtocolViolation);
    return;
  }
  c.enqueueProto("CONNECT " + body + "\r\n");
}

// The account a leaf connection is bound to, for its connect event.
std::shared_ptr<Account> leafAccount(Client& c) {
  std::lock_guard<base::Mutex> g(c.mu);
  return std::dynamic_pointer_cast<Account>(c.acc);
}

}  // namespace

// Sets up a link for both sides; a non-null remote means this server dialled. The dialling side
// binds its account, reads the INFO, does TLS, sends CONNECT and registers at once. The accepting
// side sends its INFO, does TLS and starts the authentication timer; it is registered later, when
// processLeafNodeConnect handles the peer's CONNECT. Returns null on failure.
std::shared_ptr<Client> Server::createLeafNode(net::ConnPtr conn, std::shared_ptr<LeafNodeCfg> remote) {
  auto o = getOpts();
  const bool solicit = remote != nullptr;
  auto c = std::make_shared<Client>(this, conn, LEAF);
  // A leaf connection keeps the server's payload and subscription limits.
  c->mpay = o->MaxPayload;
  // The option uses 0 for no limit, the connection uses -1; processRemoteSub tests for -1.
  c->msubs = o->MaxSubs == 0 ? -1 : o->MaxSubs;
  c->links = leafLinks.get();
  c->opts.Verbose = false;
  c->opts.Pedantic = false;
  c->echo = false;
  auto lf = std::make_shared<Leaf>();
  // Closes and also tears down, which suits the time before readLoop runs. Once that task has been
  // started, the failure path further down calls closeConnection alone.
  auto failed = [&c](int reason) {
    c->closeConnection(reason);
    c->teardownConn();
    return nullptr;
  };
  {
    std::lock_guard<base::Mutex> g(c->mu);
    c->leaf = lf;
    c->initClient();
    if (solicit) {
      lf->remote = remote;
      // The dialling side is the spoke unless the remote is configured to make it the hub. The
      // role decides which interest is sent over the link and which is passed on.
      lf->isSpoke = !remote->remote->Hub;
      const auto& p = remote->perms();
      c->setPermissions(p ? &*p : nullptr);
    } else {
      c->flags |= connectExpected;
    }
  }
  if (solicit) {
    const std::string& name = remote->remote->LocalAccount;
    auto acc = lookupAccount(name.empty() ? std::string(kGlobalAccountName) : name);
    if (!acc) {
      c->Errorf(fmt::format("No local account {} for leafnode: {}", base::Quote(name), acc.error().Text()));
      return failed(MissingAccount);
    }
    // Bound and counted before the connection can be closed by anyone else,
    // so that its teardown always finds it in the account.
    if (auto err = c->registerWithAccount(*acc)) {
      c->reportErrRegisterAccount(*acc, err);
      return failed(err.Is(ErrTooManyAccountConnections) ? MaxAccountConnectionsExceeded : MissingAccount);
    }
  }
  Info ci;
  {
    std::lock_guard<base::Mutex> g(mu);
    // A copy, because the nonce and the client id are set per connection and must not end up in
    // the shared INFO.
    ci = leafNodeInfo;
    if (!solicit) ci.Nonce = generateNonce();
  }
  auto closedCheck = [&c]() {
    std::lock_guard<base::Mutex> g(c->mu);
    return c->isClosed();
  };
  if (closedCheck()) return failed(WriteError);

  // Swaps the TLS connection in for the plain one under c->mu, so that others who use c->nc from
  // now on get the TLS one, then shakes hands without the lock because that blocks on the peer.
  // The deadline is set on the raw connection below TLS and taken off again before the result is
  // judged.
  auto handshake = [&](bool client, const std::string& serverName, Duration timeout) -> Error {
    auto ctx = client ? remote->clientTLSContext() : o->LeafNode.TLSConfig->NewServerContext();
    if (!ctx) return ctx.error();
    std::shared_ptr<base::tls::Conn> tc;
    net::ConnPtr raw;
    {
      std::lock_guard<base::Mutex> g(c->mu);
      raw = c->nc;
      if (!raw) return Error::New("tls: connection closed");
      c->Debugf(client ? "Starting TLS leafnode client handshake" : "Starting TLS leafnode server handshake");
      tc = client ? base::tls::Conn::Client(raw, ctx->get(), serverName) : base::tls::Conn::Server(raw, ctx->get());
      c->nc = tc;
      c->isTLS = true;
    }
    raw->SetReadDeadline(base::DeadlineIn(timeout));
    Error herr = tc->Handshake();
    raw->SetReadDeadline(base::kNoDeadline);
    if (herr) return herr;
    std::lock_guard<base::Mutex> g(c->mu);
    c->flags |= tlsHandshakeDone;
    return {};
  };
  auto tlsFailed = [&](const Error& herr) {
    if (herr.Timeout()) {
      c->Errorf("TLS handshake timeout");
      c->sendErr("Secure Connection - TLS Required");
    } else {
      c->Errorf("TLS handshake error: " + herr.Text());
    }
    return failed(TLSHandshakeFailure);
  };

  if (solicit) {
    // The peer's INFO: one line, read here before the read task runs.
    std::string line;
    {
      net::ConnPtr nc;
      {
        std::lock_guard<base::Mutex> g(c->mu);
        nc = c->nc;
      }
      if (!nc) return failed(WriteError);
      // An absolute deadline: the whole line must arrive within one second, however many reads it
      // takes.
      nc->SetReadDeadline(base::DeadlineIn(1s));
      char b[4096];
      // Ends at the first newline or at 4096 bytes. Bytes that came in behind the newline stay in
      // line and are parsed with it, since readLoop could not get them again.
      while (line.find('\n') == std::string::npos && line.size() < 4096) {
        auto r = nc->Read(std::span<char>(b, std::min(sizeof b, 4096 - line.size())));
        if (r.n > 0) line.append(b, r.n);
        // An error that arrives together with data does not stop the loop yet; the data may
        // complete the line.
        if (r.n == 0 && r.err) return failed(r.err.Is(base::ErrEOF) ? ClientClosed : ReadError);
      }
      nc->SetReadDeadline(base::kNoDeadline);
    }
    // Parsing leads to processLeafnodeInfo, which sets infoSeen. Only the wrong-port error has its
    // own close reason; after other errors the infoSeen test below decides.
    if (auto err = c->parse(line)) {
      if (err.Text() == "attempted to connect to wrong port") {
        c->Errorf(err.Text());
        return failed(IncorrectPort);
      }
    }
    bool gotInfo;
    {
      std::lock_guard<base::Mutex> g(c->mu);
      gotInfo = (c->flags & infoSeen) != 0;
    }
    if (!gotInfo) {
      c->Errorf("Did not get the remote leafnode's INFO, timed-out");
      return failed(ReadError);
    }
    if (closedCheck()) return failed(WriteError);
    // Asked after the INFO has been parsed, as that may just have switched TLS on for this remote.
    bool tlsRequired = remote->tlsRequired();
    if (tlsRequired) {
      // A configured ServerName comes first, then the host of the dialled URL. If that host is
      // only an IP address, the saved host name replaces it, because a certificate is usually
      // issued for a name.
      std::string name = remote->remote->TLSConfig ? remote->remote->TLSConfig->ServerName : std::string();
      if (name.empty()) {
        auto cur = remote->getCurrentURL();
        name = cur ? cur->Hostname() : std::string();
        std::string saved = remote->tlsNameOf();
        if (!saved.empty() && isIPLiteral(name)) name = saved;
      }
      // A time-out that is missing or not positive becomes half a second.
      double to = remote->remote->TLSTimeout > 0 ? remote->remote->TLSTimeout : 0.5;
      if (Error herr = handshake(true, name, seconds(to))) {
        // A saved host name the peer's certificate does not carry is
        // forgotten: the next attempt presents the URL's own host.
        if (name == remote->tlsNameOf() && herr.Text().find("hostname mismatch") != std::string::npos)
          remote->clearTLSName();
        return tlsFailed(herr);
      }
      if (closedCheck()) return failed(WriteError);
    }
    {
      std::lock_guard<base::Mutex> g(c->mu);
      sendLeafConnect(*c, *remote, publicKey, tlsRequired);
      c->Debugf("Remote leafnode connect msg sent");
    }
  } else {
    {
      // Flushed now: the peer reads it before anything else happens.
      std::unique_lock<base::Mutex> g(c->mu);
      // Kept with the connection as well as sent, because the peer's CONNECT may carry a signature
      // over it.
      c->nonce = ci.Nonce;
      ci.CID = c->cid;
      c->enqueueProtoAndFlush("INFO " + ci.ToJSON() + " \r\n", true, &g);
    }
    if (closedCheck()) return failed(WriteError);
    if (ci.TLSRequired) {
      // The INFO has gone out in plain text, as it is what tells the peer that TLS comes next.
      if (Error herr = handshake(false, "", seconds(o->LeafNode.TLSTimeout))) return tlsFailed(herr);
      if (closedCheck()) return failed(WriteError);
    }
    std::lock_guard<base::Mutex> g(c->mu);
    // Started after the handshake, which has its own time-out, so the peer gets the full time for
    // its CONNECT.
    c->setAuthTimer(seconds(o->LeafNode.AuthTimeout));
  }

  // Holds the connection in the temporary list until addLeafNodeConnection moves it to leafs. A
  // refusal is treated as a shutdown, and reconnecting is switched off before closing so that the
  // remote is not dialled again.
  if (!addToTempClients(c->cid, c)) {
    c->setNoReconnect();
    return failed(ServerShutdown);
  }
  if (!startGoRoutine([c] { c->readLoop(); })) {
    c->setNoReconnect();
    return failed(ServerShutdown);
  }
  if (!startGoRoutine([c] { c->writeLoop(); })) {
    c->setNoReconnect();
    c->closeConnection(ServerShutdown);
    return nullptr;
  }
  {
    std::lock_guard<base::Mutex> g(c->mu);
    c->setFirstPingTimer();
  }
  c->Debugf("Leafnode connection created");
  // Registration comes before the interest is sent. On the accepting side the same two steps run
  // in processLeafNodeConnect.
  if (solicit && addLeafNodeConnection(c)) {
    initLeafNodeSmapAndSendSubs(*c);
    if (remote->remote->Hub) sendLeafNodeConnect(leafAccount(*c).get());
  }
  return c;
}

Error Server::processLeafnodeInfo(Client& c, std::string_view arg) {
  // The text is parsed a second time as plain JSON because the wrong-port check has to tell
  // whether a field was present at all. Exceptions are off; parseInfoJSON below reports bad input.
  auto j = nlohmann::json::parse(arg.begin(), arg.end(), nullptr, false);
  auto in = parseInfoJSON(arg);
  if (!in) return in.error();
  std::shared_ptr<LeafNodeCfg> remote;
  {
    std::lock_guard<base::Mutex> g(c.mu);
    Leaf* lf = leafOf(c);
    if (!lf || c.isClosed()) return {};
    remote = lf->remote;
    if (!(c.flags & infoSeen)) {
      if (remote) {
        uint64_t cid = 0;
        if (auto it = j.find("client_id"); it != j.end() && it->is_number_unsigned()) cid = it->get<uint64_t>();
        // Only a dialling side checks this. The first INFO must carry a non-zero client_id and a
        // leafnode_urls entry that is not null; an INFO lacking either is taken to come from a
        // port of another kind.
        auto urls = j.find("leafnode_urls");
        if (cid == 0 || urls == j.end() || urls->is_null()) return Error::New("attempted to connect to wrong port");
      }
      // The nonce and the TLS demand are taken from the first INFO alone. Later ones can only
      // refresh the URL list below.
      c.flags |= infoSeen;
      c.nonce = in->Nonce;
      if (remote && in->TLSRequired) remote->setTLSRequired();
    }
  }
  // Done after c.mu is released, for any INFO with a list, so a running link keeps learning where
  // to redial.
  if (remote && !in->LeafNodeURLs.empty())
    remote->updateURLs(in->LeafNodeURLs, [this](const std::string& s) { Errorf("%s", s); });
  return {};
}

Error Server::processLeafNodeConnect(Client& c, std::string_view arg) {
  if (Error e = checkLinkConnect(c, arg, "leaf node port", "leafnode port")) return e;
  auto j = nlohmann::json::parse(arg.begin(), arg.end(), nullptr, false);
  // An is_hub that is absent or not a boolean counts as false.
  bool hub = false;
  if (auto it = j.find("is_hub"); it != j.end() && it->is_boolean()) hub = it->get<bool>();
  {
    std::lock_guard<base::Mutex> g(c.mu);
    c.opts.Verbose = false;
    c.opts.Echo = false;
    c.opts.Pedantic = false;
    c.echo = false;
    if (c.leaf && hub) c.leaf->isSpoke = true;
  }
  // Registered first, so that interest that changes while the initial
  // interest is being sent reaches this connection too.
  if (addLeafNodeConnection(c.shared_from_this())) {
    initLeafNodeSmapAndSendSubs(c);
    sendLeafNodeConnect(leafAccount(c).get());
  }
  return {};
}

// Moves a connection from the temporary list to leafs. False means it was already closed, and
// callers then send no interest.
bool Server::addLeafNodeConnection(const ClientPtr& c) {
  {
    std::lock_guard<base::Mutex> g(mu);
    std::lock_guard<base::Mutex> cg(c->mu);
    // A connection closed meanwhile has been (or is being) unregistered by
    // its teardown: it must not be registered after that.
    if (c->isClosed()) return false;
    leafs[c->cid] = c;
  }
  removeFromTempClients(c->cid);
  return true;
}

// Undoes what registration and the initial interest set up. The gateway reply subscription is
// moved out under c.mu and removed from gwLeafSubs after the lock is released. Harmless on a
// connection that never got that far, as each part is tested first.
void Server::removeLeafNodeConnection(Client& c) {
  SubPtr gwsub;
  {
    std::lock_guard<base::Mutex> g(c.mu);
    if (c.leaf) {
      if (c.leaf->tsubt) c.leaf->tsubt.Stop();
      c.leaf->tsubt = {};
      c.leaf->tsub.clear();
      gwsub = std::move(c.leaf->gwReplySub);
    }
  }
  if (gwsub && gwLeafSubs) (void)gwLeafSubs->Remove(gwsub);
  {
    std::lock_guard<base::Mutex> g(mu);
    // Compares the pointer as well as the id, so that only this connection's own entry is erased.
    if (auto it = leafs.find(c.cid); it != leafs.end() && it->second.get() == &c) leafs.erase(it);
  }
  removeFromTempClients(c.cid);
}

void Server::leafNodeClosed(Client& c) {
  removeLeafNodeConnection(c);
  std::shared_ptr<LeafNodeCfg> remote;
  {
    std::lock_guard<base::Mutex> g(c.mu);
    // Accepted connections have no remote, so only a link this server dialled is dialled again,
    // and not if reconnecting was suppressed.
    if (c.leaf && !(c.flags & reconnectSuppressed)) remote = c.leaf->remote;
  }
  if (remote) startGoRoutine([this, remote] { reConnectToRemoteLeafNode(remote); });
}

// ---------------------------------------------------------------- authentication

bool Server::isLeafNodeAuthorized(Client& c) {
  auto o = getOpts();
  const auto& ln = o->LeafNode;
  auto authorize = [&](const std::string& user, const std::string& pass, const std::string& acc,
                       const std::shared_ptr<Permissions>& perms) {
    std::string cu, cp;
    {
      std::lock_guard<base::Mutex> g(c.mu);
      cu = c.opts.Username;
      cp = c.opts.Password;
    }
    // Both comparisons are made before either result is looked at, so a wrong user name does not
    // cut the check short.
    bool userOK = constantTimeEqual(user, cu);
    bool passOK = comparePasswords(pass, cp);
    if (!userOK || !passOK) return false;
    // Permissions are in place before the connection is bound to its account.
    if (perms) {
      std::lock_guard<base::Mutex> g(c.mu);
      c.setPermissions(perms.get());
    }
    return registerLeafWithAccount(c, acc);
  };
  if (!ln.Username.empty()) return authorize(ln.Username, ln.Password, ln.Account, nullptr);
  if (!ln.Users.empty()) {
    std::shared_ptr<User> found;
    if (ln.TLSMap) {
      std::optional<base::tls::ConnectionState> st;
      {
        std::lock_guard<base::Mutex> cg(c.mu);
        st = tlsStateOf(c.nc);
      }
      // Called with the names found in the certificate. With a parsed distinguished name the
      // configured user name is parsed and compared as one too; otherwise the texts must be equal.
      // The match is left in found for the code below.
      auto lookup = [&](const std::string& name, const ldap::DN* dn) -> std::pair<std::string, bool> {
        for (const auto& u : ln.Users) {
          if (!u) continue;
          bool match = false;
          if (dn) {
            auto p = ldap::ParseDN(u->Username);
            match = p && p->Equal(*dn);
          } else {
            match = u->Username == name;
          }
          if (match) {
            found = u;
            return {u->Username, true};
          }
        }
        return {"", false};
      };
      auto debugf = [&c](const std::string& s) { c.Debugf(s); };
      if (!checkClientTLSCertSubject(st ? &*st : nullptr, debugf, lookup) || !found) return false;
      std::lock_guard<base::Mutex> g(c.mu);
      if (!c.opts.Username.empty())
        Warnf("User %s found in connect proto, but user required from cert", base::Quote(c.opts.Username));
      // The certificate's user replaces whatever the CONNECT named, so the name test in authorize
      // holds and the password test still applies.
      c.opts.Username = found->Username;
    } else {
      std::string cu;
      {
        std::lock_guard<base::Mutex> g(c.mu);
        cu = c.opts.Username;
      }
      for (const auto& u : ln.Users)
        if (u && u->Username == cu) {
          found = u;
          break;
        }
      if (!found) return false;
    }
    return authorize(found->Username, found->Password, found->Account ? found->Account->Name : std::string(),
                     found->Permissions);
  }
  return processClientOrLeafAuthentication(c);
}

// Binds the connection to the named account, or to the global one for an empty name. False covers
// both an unknown account and a refusal by the account.
bool Server::registerLeafWithAccount(Client& c, const std::string& name) {
  std::shared_ptr<Account> acc;
  if (name.empty()) {
    acc = globalAccount();
  } else {
    auto r = lookupAccount(name);
    if (!r) {
      std::string user;
      {
        std::lock_guard<base::Mutex> g(c.mu);
        user = c.opts.Username;
      }
      Errorf("authentication of user %s failed, unable to lookup account %s: %s", base::Quote(user),
             base::Quote(name), r.error());
      return false;
    }
    acc = *r;
  }
  // registerWithAccount returns an error value, so no error means success.
  return !c.registerWithAccount(acc);
}

// ---------------------------------------------------------------- interest

void Server::initLeafNodeSmapAndSendSubs(Client& c) {
  std::shared_ptr<Account> acc;
  bool spoke;
  {
    std::lock_guard<base::Mutex> g(c.mu);
    acc = std::dynamic_pointer_cast<Account>(c.acc);
    spoke = c.leaf && c.leaf->isSpoke;
  }
  if (!acc) {
    c.Debugf("Leafnode does not have an account bound");
    return;
  }
  std::vector<SubPtr> subs;
  subs.reserve(32);
  std::vector<std::string> imports;
  std::string lds, siReply;
  {
    std::unique_lock<base::RWMutex> g(acc->mu);
    if (acc->sl) {
      // A spoke reports only the local subscriptions, a hub all of them. updateLeafNodes applies a
      // matching rule to later changes.
      if (spoke)
        acc->sl->localSubs(subs);
      else
        acc->sl->All(subs);
    }
    for (const auto& [subject, si] : acc->imports.services) imports.push_back(subject);
    if (!acc->siReply.empty()) siReply = acc->siReply + ">";
    // The loop detection subject is made once per account and is shared by its leaf links. Each
    // peer is sent interest in it; if that same subject comes back in an LS+, processRemoteSub
    // knows that the links form a circle.
    if (acc->lds.empty()) acc->lds = std::string(kLDSPrefix) + pkg::nuid::Next();
    lds = acc->lds;
  }
  // What the gateways' remote clusters asked for in interest-only mode.
  if (gateway) {
    std::vector<ClientPtr> outs;
    gateway->getOutboundGatewayConnections(outs);
    for (auto& gc : outs) {
      std::shared_ptr<Gateway> g;
      {
        std::lock_guard<base::Mutex> cg(gc->mu);
        g = gc->gw;
      }
      if (!g) continue;
      std::shared_ptr<OutSideInterest> e;
      {
        std::shared_lock<base::RWMutex> og(g->outsimMu);
        if (auto it = g->outsim.find(acc->Name); it != g->outsim.end()) e = it->second;
      }
      if (!e) continue;
      std::shared_lock<base::RWMutex> eg(e->mu);
      if (e->sl) e->sl->All(subs);
    }
  }
  const bool gw = GatewaysEnabled();
  SubPtr gwsub;
  // Only a spoke gets this entry in gwLeafSubs, which sendGWReplyToLeafs matches to pass gateway
  // replies on over the link.
  if (spoke) {
    gwsub = std::make_shared<Subscription>();
    gwsub->client = c.shared_from_this();
    gwsub->subject = "_GR_.>";
    if (gwLeafSubs) (void)gwLeafSubs->Insert(gwsub);
  }
  std::string buf;
  std::weak_ptr<Client> w = c.weak_from_this();
  {
    std::lock_guard<base::Mutex> g(c.mu);
    Leaf* lf = leafOf(c);
    // The connection may have closed while the interest was gathered. Its teardown could not have
    // seen gwsub, so the entry is taken out again here.
    if (!lf || c.isClosed()) {
      if (gwsub && gwLeafSubs) (void)gwLeafSubs->Remove(gwsub);
      return;
    }
    lf->gwReplySub = gwsub;
    // Until this map exists updateLeafNodes passes the connection over, so a change cannot be sent
    // ahead of the initial interest.
    auto& smap = lf->smap.emplace();
    for (const auto& s : subs) {
      // The peer's own subscriptions must not be told back to it.
      if (s->client.get() == &c) continue;
      // Counts subscriptions per key: two on foo give foo a count of 2 but a single "LS+ foo"
      // line, while two in queue bar give "LS+ foo bar 2".
      smap[keyOf(*s)]++;
      lf->tsub.insert(s);
    }
    for (const auto& i : imports) smap[i]++;
    if (gw) {
      smap["$GR.*.>"]++;
      smap["_GR_.>"]++;
    }
    smap[lds]++;
    if (!siReply.empty()) smap[siReply]++;
    const bool tr = c.trace;
    for (const auto& [key, n] : smap) {
      writeLeafSub(buf, key, n);
      if (tr) c.traceOp("->> %s", "LS+", key.find(' ') != std::string::npos ? fmt::format("{} {}", key, n) : key);
    }
    if (!buf.empty()) c.enqueueProto(buf);
    // Remembered subscriptions are dropped after a while even if their change never arrives, so
    // that they are not kept alive. The timer holds a weak pointer and does not keep the
    // connection alive either.
    if (!lf->tsub.empty())
      lf->tsubt = base::AfterFunc(kLeafTempSubsTTL, [w] {
        auto cc = w.lock();
        if (!cc) return;
        std::lock_guard<base::Mutex> g(cc->mu);
        if (cc->leaf) {
          cc->leaf->tsub.clear();
          cc->leaf->tsubt = {};
        }
      });
  }
}

void Server::UpdateLeafNodes(AccountLink* a, const SubPtr& sub, int32_t delta) {
  // An account of another type becomes null in the cast, and the callee ignores that.
  updateLeafNodes(dynamic_cast<Account*>(a), sub, delta);
}

// Applies a change in interest to the account's leaf links, leaving out the link it came from. The
// connections are collected under the account's lock and served after its release, each under its
// own lock.
void Server::updateLeafNodes(Account* acc, const SubPtr& sub, int32_t delta) {
  if (!acc || !sub || delta == 0) return;
  std::vector<ClientPtr> conns;
  conns.reserve(32);
  {
    std::shared_lock<base::RWMutex> g(acc->mu);
    for (Client* l : acc->lleafs)
      if (l != sub->client.get())
        if (auto p = l->weak_from_this().lock()) conns.push_back(std::move(p));
  }
  if (conns.empty()) return;
  const std::string key = keyOf(*sub);
  // The kind and role of the subscription's own connection.
  Client* owner = sub->client.get();
  // True for clients, the system connection and leaves for which this server is the hub. Interest
  // from routes, gateways or a hub of this server stays false and is not sent on to a hub.
  bool ownerForwards = false;
  if (owner) {
    if (owner->kind == CLIENT || owner->kind == SYSTEM) {
      ownerForwards = true;
    } else if (owner->kind == LEAF) {
      std::lock_guard<base::Mutex> g(owner->mu);
      ownerForwards = owner->leaf && !owner->leaf->isSpoke;
    }
  }
  for (auto& c : conns) {
    std::lock_guard<base::Mutex> g(c->mu);
    Leaf* lf = leafOf(*c);
    if (!lf || !lf->smap) continue;
    // A spoke tells its hub only of interest of its own side.
    if (lf->isSpoke && !ownerForwards) continue;
    if (delta > 0 && lf->tsub.erase(sub) > 0) {
      if (lf->tsub.empty()) {
        if (lf->tsubt) lf->tsubt.Stop();
        lf->tsubt = {};
      }
      continue;  // already counted in the initial interest
    }
    auto& smap = *lf->smap;
    auto it = smap.find(key);
    int64_t n = it == smap.end() ? 0 : it->second;
    int64_t next = n + delta;
    // A plain subject is announced on the first subscription and withdrawn after the last: 0 to 1
    // sends LS+, 1 to 2 and back sends nothing, 1 to 0 sends LS-. For a queue every change is
    // sent, because the peer needs the weight: 2 to 3 sends "LS+ foo bar 3".
    bool send = sub->hasQueue || n == 0 || next <= 0;
    if (next <= 0) {
      if (it != smap.end()) smap.erase(it);
    } else {
      // The sum is made in 64 bits and then capped, so neither the stored count nor the weight on
      // the wire exceeds kMaxQueueWeight.
      int32_t v = static_cast<int32_t>(std::min<int64_t>(next, kMaxQueueWeight));
      if (it == smap.end())
        smap.emplace(key, v);
      else
        it->second = v;
    }
    if (!send) continue;
    std::string line;
    line.reserve(64);
    int32_t cnt = next <= 0 ? 0 : static_cast<int32_t>(std::min<int64_t>(next, kMaxQueueWeight));
    writeLeafSub(line, key, cnt);
    if (c->trace)
      c->traceOp("->> %s", cnt > 0 ? "LS+" : "LS-", sub->hasQueue && cnt > 0 ? fmt::format("{} {}", key, cnt) : key);
    c->enqueueProto(line);
  }
}

void Server::updateInterestForAccountOnGateway(const std::string& account, const SubPtr& sub, int32_t delta) {
  auto acc = lookupAccount(account);
  if (!acc) {
    Debugf("No or bad account for %s, failed to update interest from gateway", base::Quote(account));
    return;
  }
  updateLeafNodes(acc->get(), sub, delta);
}

// Offers a gateway reply to the links where this server is the spoke, matching the subject against
// their entries in gwLeafSubs. The count test spares servers without such links the match.
void Server::sendGWReplyToLeafs(Client& c, AccountLink* acc, std::string_view msg, std::string_view subject) {
  if (!gwLeafSubs || gwLeafSubs->Count() == 0) return;
  auto r = gwLeafSubs->Match(subject);
  if (!r->empty()) (void)c.processMsgResults(acc, r, msg, subject, c.pa.reply, 0);
}

// ---------------------------------------------------------------- monitoring accessors

std::vector<ClientPtr> Server::leafConns() {
  // Returns a copy, so callers can walk the connections without holding the server's lock.
  std::lock_guard<base::Mutex> g(mu);
  std::vector<ClientPtr> out;
  out.reserve(leafs.size());
  for (auto& [id, c] : leafs) out.push_back(c);
  return out;
}

std::optional<net::Addr> Server::LeafNodeAddr() {
  std::lock_guard<base::Mutex> g(mu);
  if (!leafNodeListener) return std::nullopt;
  return leafNodeListener->Address();
}

std::vector<std::string> Server::LeafNodeURLs() {
  std::lock_guard<base::Mutex> g(mu);
  return leafNodeInfo.LeafNodeURLs;
}

std::vector<std::shared_ptr<LeafNodeCfg>> Server::LeafRemotes() {
  std::lock_guard<base::Mutex> g(mu);
  return leafRemotes;
}

// ---------------------------------------------------------------- protocol handlers

namespace {

// Connects the protocol parser of a leaf connection to the server: LS+ and LS- change interest,
// LMSG delivers messages, and CONNECT, INFO and errors go to the handshake and loop handling. It
// holds just the server pointer; the state belongs to the connection passed in.
class LeafLinks : public LinkHandlers {
 public:
  explicit LeafLinks(Server* s) : s_(s) {}

  base::Error processRemoteSub(Client* c, std::string_view arg) override;
  base::Error processRemoteUnsub(Client* c, std::string_view arg) override;
  base::Error processRoutedMsgArgs(Client* c, std::string_view arg) override;
  void processInboundRoutedMsg(Client* c, std::string_view msg) override;
  base::Error processLinkConnect(Client* c, std::string_view arg) override {
    return s_->processLeafNodeConnect(*c, arg);
  }
  base::Error processLinkInfo(Client* c, std::string_view arg) override { return s_->processLeafnodeInfo(*c, arg); }
  void processLinkErr(Client* c, std::string_view text) override {
    // Matches the wording handleLeafNodeLoop sends from the other end, so the two texts must stay
    // in step. Nothing is sent back, as the peer already knows.
    if (text.find("Loop detected") != std::string_view::npos) handleLeafNodeLoop(*c, false);
  }

 private:
  // The penalty wait of a dialling side's next connect (the configured one
  // replaces the given one when set); the account name and the delay.
  std::pair<std::string, Duration> setLeafConnectDelayIfSoliciting(Client& c, Duration d) {
    std::lock_guard<base::Mutex> g(c.mu);
    std::string name = c.acc ? c.acc->AccountName() : std::string();
    // Only a dialling side stores the delay; an accepting side merely gets the value for its
    // message.
    if (c.leaf && c.leaf->remote) {
      Duration cd = s_->getOpts()->LeafNode.connDelay;
      if (cd > Duration::zero()) d = cd;
      c.leaf->remote->setConnectDelay(d);
    }
    return {name, d};
  }
  // The delay is stored before the connection is closed, because closing leads to leafNodeClosed
  // and a new dial that reads it. c.mu is taken inside, so callers have to release it first.
  void handleLeafNodeLoop(Client& c, bool sendErr) {
    auto [name, d] = setLeafConnectDelayIfSoliciting(c, kLeafConnectDelayAfterLoop);
    std::string text = fmt::format("Loop detected for leafnode account={}. Delaying attempt to reconnect for {}",
                                   base::Quote(name), base::DurationString(d));
    if (sendErr) c.sendErr(text);
    c.Errorf(text);
    c.closeConnection(ProtocolViolation);
  }
  // Treated like a loop: redialling at once would meet the same permissions again, so a dialling
  // side waits before its next connect. Call it without c.mu held.
  void leafPermViolation(Client& c, bool pub, std::string_view subject) {
    (void)setLeafConnectDelayIfSoliciting(c, kLeafConnectDelayAfterLoop);
    c.sendErr(fmt::format("Permissions Violation for {} to {}", pub ? "Publish" : "Subscription",
                          base::Quote(subject)));
    c.Errorf(fmt::format("{} Violation on {} - Check other side configuration", pub ? "Publish" : "Subscription",
                         base::Quote(subject)));
    c.closeConnection(ProtocolViolation);
  }
  bool isSpoke(Client& c) {
    std::lock_guard<base::Mutex> g(c.mu);
    return c.leaf && c.leaf->isSpoke;
  }

  Server* s_;
};

// Handles LS+: checks loop, permission and limit, stores the subscription under its key, and
// passes the interest on to the other links. Refusals that close the link or send an error still
// return no parse error.
base::Error LeafLinks::processRemoteSub(Client* c, std::string_view arg) {
  c->in.subs++;
  auto a = parseLeafSubArgs(arg);
  if (!a) return a.error();
  std::shared_ptr<Account> acc;
  SubPtr sub;
  bool spoke;
  {
    std::unique_lock<base::Mutex> g(c->mu);
    if (c->isClosed() || !c->leaf) return {};
    acc = std::dynamic_pointer_cast<Account>(c->acc);
    if (!acc || !acc->sl) return {};
    spoke = c->leaf->isSpoke;
    // If the account's own detection subject arrives from a peer, it has travelled round a circle
    // of leaf links. Another server's detection subject is stored and forwarded like ordinary
    // interest, which is how it can find its way back to its owner.
    if (startsWith(a->subject, kLDSPrefix)) {
      bool loop;
      {
        std::shared_lock<base::RWMutex> ag(acc->mu);
        loop = a->subject == acc->lds;
      }
      if (loop) {
        g.unlock();
        handleLeafNodeLoop(*c, true);
        return {};
      }
    }
    // Detection subjects and gateway reply subjects are sent by the servers themselves, so the
    // link's subscribe permissions are not applied to them.
    bool exempt = startsWith(a->subject, kLDSPrefix) || startsWith(a->subject, "$GR.") ||
                  startsWith(a->subject, "_GR_.");
    if (!exempt && !c->canSubscribe(a->subject)) {
      g.unlock();
      leafPermViolation(*c, false, a->subject);
      return {};
    }
    if (c->msubs != -1 && static_cast<int64_t>(c->subs.size()) >= c->msubs) {
      g.unlock();
      c->maxSubsExceeded();
      return {};
    }
    if (auto it = c->subs.find(a->key); it != c->subs.end()) {
      // A held key changes only its weight: it was counted once already.
      if (a->isQueue) {
        it->second->qw.store(a->weight, std::memory_order_relaxed);
        acc->sl->UpdateRemoteQSub(it->second);
      }
      return {};
    }
    sub = std::make_shared<Subscription>();
    sub->client = c->shared_from_this();
    sub->subject.assign(a->subject);
    sub->hasQueue = a->isQueue;
    sub->queue.assign(a->queue);
    // The key doubles as the subscription id, so an LS- can find the entry by its argument alone.
    sub->sid.assign(a->key);
    sub->qw.store(a->isQueue ? a->weight : 1, std::memory_order_relaxed);
    c->subs.emplace(sub->sid, sub);
    // The entry is already in c->subs at this point and has to be removed again if the account's
    // list refuses the subject.
    if (auto ierr = acc->sl->Insert(sub)) {
      c->subs.erase(sub->sid);
      g.unlock();
      c->Errorf("Could not insert subscription: " + ierr.Text());
      c->sendErr("Invalid Subscription");
      return {};
    }
  }
  if (auto err = acc->AddShadowSubscriptions(c, sub)) c->Errorf(err.Text());
  // What a hub asks for is not spread to routes and gateways; only leaves that connect to this
  // server as their hub are represented there. processRemoteUnsub must make the same distinction,
  // or the counts would drift apart.
  if (!spoke) {
    s_->updateRouteSubscriptionMap(acc.get(), sub, 1);
    if (s_->GatewaysEnabled()) s_->GatewayUpdateSubInterest(acc->Name, sub, 1);
  }
  s_->updateLeafNodes(acc.get(), sub, 1);
  return {};
}

base::Error LeafLinks::processRemoteUnsub(Client* c, std::string_view arg) {
  c->in.subs++;
  std::shared_ptr<Account> acc;
  SubPtr sub;
  bool spoke;
  {
    std::lock_guard<base::Mutex> g(c->mu);
    if (c->isClosed() || !c->leaf) return {};
    acc = std::dynamic_pointer_cast<Account>(c->acc);
    spoke = c->leaf->isSpoke;
    // The whole argument is the key, as LS- carries no weight. A key that is not held is ignored.
    if (auto it = c->subs.find(arg); it != c->subs.end()) sub = it->second;
  }
  if (!sub || !acc) return {};
  c->unsubscribe(acc, sub, true, true);
  if (!spoke) {
    s_->updateRouteSubscriptionMap(acc.get(), sub, -1);
    if (s_->GatewaysEnabled()) s_->GatewayUpdateSubInterest(acc->Name, sub, -1);
  }
  s_->updateLeafNodes(acc.get(), sub, -1);
  return {};
}

base::Error LeafLinks::processRoutedMsgArgs(Client* c, std::string_view arg) {
  if (auto err = parseLeafMsgArgs(arg, c->pa)) return err;
  // A MaxPayload of zero or less switches this limit off.
  int32_t max = s_->getOpts()->MaxPayload;
  if (max > 0 && c->pa.size > max) {
    // Copied out because clearing pa wipes the size that the violation report needs.
    int64_t sz = c->pa.size;
    c->pa.clear();
    c->maxPayloadViolation(sz, max);
    return ErrMaxPayload;
  }
  return {};
}

void LeafLinks::processInboundRoutedMsg(Client* c, std::string_view msg) {
  c->in.msgs++;
  // msg still ends in its CR LF, and these two bytes are not counted as payload.
  c->in.bytes += static_cast<int32_t>(msg.size() - 2);
  // With neither an allow nor a deny list for publishing there is nothing to check, and the full
  // test is skipped for each message.
  if (c->perms && (c->perms->pub.allow || c->perms->pub.deny) && !c->pubAllowedFullCheck(c->pa.subject, true)) {
    leafPermViolation(*c, true, c->pa.subject);
    return;
  }
  AccountPtr a;
  {
    std::lock_guard<base::Mutex> g(c->mu);
    a = c->acc;
  }
  if (!a) return;
  if (Account* ia = a->AsAccount(); ia && ia->hasSvcImports.load(std::memory_order_relaxed))
    c->checkForImportServices(*ia, msg);
  Sublist* sl = a->AccountSublist();
  if (!sl) return;
  auto& in = c->in;
  uint64_t gen = sl->GenID();
  ResultPtr r;
  // Match results are kept per connection and hold only for one generation of the account's list.
  // Once a subscription change has moved GenID, the whole cache is dropped and filled anew.
  if (in.hasResults && in.genid == gen) {
    if (auto it = in.results.find(c->pa.subject); it != in.results.end()) r = it->second;
  } else {
    in.results.clear();
    in.hasResults = true;
    in.genid = gen;
  }
  if (!r) {
    r = sl->Match(c->pa.subject);
    in.results.emplace(std::string(c->pa.subject), r);
    // Removes up to kLeafCachePrune entries in the map's own order, not by age, so that the cache
    // does not have to be trimmed again for every new subject.
    if (in.results.size() > kLeafCacheMax) {
      size_t n = 0;
      for (auto it = in.results.begin(); it != in.results.end() && n < kLeafCachePrune; ++n) it = in.results.erase(it);
    }
  }
  const bool gw = s_->GatewaysEnabled();
  std::vector<std::string> queues;
  if (!r->empty()) {
    // The flag is set only if queue subscribers matched here and the gateways have queue interest
    // too. The names returned then go on to SendMsgToGateways.
    int fl = (!r->qsubs.empty() && gw && s_->GatewayTotalQSubs() > 0) ? 1 : 0;
    queues = c->processMsgResults(a.get(), r, msg, c->pa.subject, c->pa.reply, fl);
  }
  // Other clusters skip the queue groups served here.
  if (gw) s_->SendMsgToGateways(c, a.get(), msg, c->pa.subject, c->pa.reply, queues);
}

}  // namespace

std::shared_ptr<LinkHandlers> newLeafLinks(Server* s) { return std::make_shared<LeafLinks>(s); }

}  // namespace torvan::broker::server::vuzivo::server
