/*
 * Builds the message server and runs its life cycle from creation to shutdown. NewServer validates
 * the options and fills the server, Start brings up the configured listeners and then serves
 * clients on the calling thread, and Shutdown closes everything and waits for it to end. Two
 * things tie these together: `mu` guards the listeners and connection maps, and the task group
 * (`grMu_`, `grRunning_`, `grWG_`) counts running tasks so that Shutdown can wait for them.
 * Listener loops also report their end on `done`. The rest renders the INFO and port records as
 * JSON and keeps closed connections as packed blocks in a ring.
 */
#include "base/sync.h"
#include "broker/server/vuzivo/server/server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

#include "base/path.h"
#include "base/timer.h"
#include "broker/pkg/pipe/pipe.h"
#include "broker/server/vuzivo/logger/log.h"
#include "broker/server/vuzivo/server/auth.h"
#include "broker/server/vuzivo/server/gateway.h"
#include "broker/server/vuzivo/server/leafnode.h"
#include "broker/server/vuzivo/server/monitor.h"
#include "broker/pkg/nkeys/nkeys.h"
#include "broker/server/vuzivo/server/operator.h"
#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/jwt.h"
#include "broker/server/vuzivo/server/resolver.h"
#include "broker/server/vuzivo/server/routes.h"

namespace torvan::broker::server::vuzivo::server {

namespace nkeys = ::torvan::broker::pkg::nkeys;

namespace {

// The pause after a temporary accept failure starts here and doubles up to kAcceptMaxSleep: 10,
// 20, 40 and so on to 640 ms, then 1000 ms. One successful accept puts it back to 10 ms.
constexpr Duration kAcceptMinSleep = std::chrono::milliseconds(10);
constexpr Duration kAcceptMaxSleep = std::chrono::seconds(1);
constexpr Duration kReadyPoll = std::chrono::milliseconds(25);

std::string runtimeVersion() { return std::string("g++ ") + __VERSION__; }

}  // namespace

// Gives an absolute path whatever the input: "mon/" gets a leading slash first and comes out as
// "/mon", and an empty path is the root.
std::string normalizeBasePath(const std::string& p) {
  if (p.empty()) return "/";
  // Repeated "/" collapsed, "." and ".." resolved, no trailing "/".
  return base::CleanPath(p[0] == '/' ? p : "/" + p);
}

// ---- records ----

std::string Info::ToJSON() const {
  // The ordered type keeps the keys in the order they are added. Optional fields are left out
  // while empty, zero or false, so a reader has to take a missing key as that default.
  nlohmann::ordered_json j;
  j["server_id"] = ID;
  j["server_name"] = Name;
  j["version"] = Version;
  j["proto"] = Proto;
  if (!GitCommit.empty()) j["git_commit"] = GitCommit;
  j["runtime"] = RuntimeVersion;
  j["host"] = Host;
  j["port"] = Port;
  if (AuthRequired) j["auth_required"] = true;
  if (TLSRequired) j["tls_required"] = true;
  if (TLSVerify) j["tls_verify"] = true;
  j["max_payload"] = MaxPayload;
  if (!IP.empty()) j["ip"] = IP;
  if (CID != 0) j["client_id"] = CID;
  if (!ClientIP.empty()) j["client_ip"] = ClientIP;
  if (!Nonce.empty()) j["nonce"] = Nonce;
  if (!Cluster.empty()) j["cluster"] = Cluster;
  if (!ClientConnectURLs.empty()) j["connect_urls"] = ClientConnectURLs;
  // A list that is absent and one that is present but empty both leave no key, so a permission set
  // with neither list becomes an empty object.
  auto perm = [](const SubjectPermissionList& sp) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    if (sp.Allow && !sp.Allow->empty()) o["allow"] = *sp.Allow;
    if (sp.Deny && !sp.Deny->empty()) o["deny"] = *sp.Deny;
    return o;
  };
  if (Import) j["import"] = perm(*Import);
  if (Export) j["export"] = perm(*Export);
  if (!Gateway.empty()) j["gateway"] = Gateway;
  if (!GatewayURLs.empty()) j["gateway_urls"] = GatewayURLs;
  if (!GatewayURL.empty()) j["gateway_url"] = GatewayURL;
  if (GatewayCmd != 0) j["gateway_cmd"] = GatewayCmd;
  if (!GatewayCmdPayload.empty()) {
    // Bytes travel as standard base64.
    static const char* kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Each three input bytes form a 24-bit number that is cut into four 6-bit indexes; bytes
    // missing at the end count as zero and print as "=". The two bytes "Ma" give 0x4D6100, hence
    // the indexes 19, 22, 4 and the text "TWE=".
    std::string out;
    const auto& in = GatewayCmdPayload;
    for (size_t i = 0; i < in.size(); i += 3) {
      uint32_t v = static_cast<uint8_t>(in[i]) << 16;
      if (i + 1 < in.size()) v |= static_cast<uint8_t>(in[i + 1]) << 8;
      if (i + 2 < in.size()) v |= static_cast<uint8_t>(in[i + 2]);
      out += kB64[(v >> 18) & 63];
      out += kB64[(v >> 12) & 63];
      out += i + 1 < in.size() ? kB64[(v >> 6) & 63] : '=';
      out += i + 2 < in.size() ? kB64[v & 63] : '=';
    }
    j["gateway_cmd_payload"] = out;
  }
  if (GatewayNRP) j["gateway_nrp"] = true;
  if (!LeafNodeURLs.empty()) j["leafnode_urls"] = LeafNodeURLs;
  // An indent of -1 keeps the JSON on one line. The replace handler swaps invalid UTF-8 for the
  // replacement character; the default handler would throw on such a name.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string Ports::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!Rivu.empty()) j["rivu"] = Rivu;
  if (!Monitoring.empty()) j["monitoring"] = Monitoring;
  if (!Cluster.empty()) j["cluster"] = Cluster;
  if (!Profile.empty()) j["profile"] = Profile;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// The packed form of a closed connection: a 4-byte length (of what
// follows), then the fields in a fixed order, unsigned numbers as LEB128
// varints, signed ones zigzagged first, texts and lists as a varint count
// followed by their bytes or items.
class ClosedPacker {
 public:
  // Seven bits go out per byte, lowest first, with the top bit set while more follow. 300 becomes
  // 0xAC 0x02: the low seven bits 0x2C with the flag, then 2. Zero still takes one byte.
  void u(uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  // Zigzag keeps small negative numbers short: 0, -1, 1, -2 become 0, 1, 2, 3. Without it -1 would
  // take the full ten varint bytes. The right shift spreads the sign, giving all ones for a
  // negative number.
  void i(int64_t v) { u((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63)); }
  // Stores the clock's own tick count with no unit conversion; the reader rebuilds the time from
  // the same WallTime duration.
  void t(WallTime w) { i(w.time_since_epoch().count()); }
  void s(std::string_view v) {
    u(v.size());
    out_.append(v);
  }
  void subs(const std::vector<SubDetail>& v) {
    u(v.size());
    for (const auto& d : v) {
      s(d.Subject);
      s(d.Queue);
      s(d.Sid);
      i(d.Msgs);
      i(d.Max);
      u(d.Cid);
    }
  }
  // The length goes in the machine's own byte order, which is enough because the block is read
  // back within the same process. It has to come first, as the block's pointer carries no size.
  ClosedRingBuffer::Packed done() const {
    const uint32_t n = static_cast<uint32_t>(out_.size());
    auto p = std::make_shared<char[]>(sizeof n + n);
    std::memcpy(p.get(), &n, sizeof n);
    std::memcpy(p.get() + sizeof n, out_.data(), n);
    return p;
  }

 private:
  std::string out_;
};

// Reads what ClosedPacker wrote; the block is this process's own, so a
// read past its end cannot happen unless the two disagree, and then the
// reader stops at the end and leaves the rest zero.
class ClosedUnpacker {
 public:
  explicit ClosedUnpacker(const char* p) {
    uint32_t n;
    std::memcpy(&n, p, sizeof n);
    p_ = p + sizeof n;
    end_ = p_ + n;
  }
  // The shift limit ends the loop after ten bytes, the longest form of a 64-bit value, so a run of
  // continuation bytes cannot shift out of range. At the end of the block it returns the bits read
  // so far.
  uint64_t u() {
    uint64_t v = 0;
    for (int shift = 0; p_ < end_ && shift < 64; shift += 7) {
      const auto b = static_cast<uint8_t>(*p_++);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) break;
    }
    return v;
  }
  // Undoes the zigzag: the low bit selects a mask of all zeros or all ones. 3 gives 1 xor all
  // ones, which is -2.
  int64_t i() {
    const uint64_t z = u();
    return static_cast<int64_t>((z >> 1) ^ (~(z & 1) + 1));
  }
  WallTime t() { return WallTime(WallTime::duration(i())); }
  std::string s() {
    // The length is cut to the bytes that remain, so the copy and the advance of `p_` stay within
    // the block.
    const size_t n = std::min<uint64_t>(u(), static_cast<size_t>(end_ - p_));
    std::string v(p_, n);
    p_ += n;
    return v;
  }
  std::vector<SubDetail> subs() {
    // Every item takes at least six bytes, so a count above the bytes left is impossible in a
    // matching block. The cut bounds the allocation before any item is read.
    std::vector<SubDetail> v(std::min<uint64_t>(u(), static_cast<size_t>(end_ - p_)));
    for (auto& d : v) {
      d.Subject = s();
      d.Queue = s();
      d.Sid = s();
      d.Msgs = i();
      d.Max = i();
      d.Cid = u();
    }
    return v;
  }

 private:
  const char* p_;
  const char* end_;
};

}  // namespace

// The blocks carry no tags or version: the order of these calls is the format. A field added,
// removed or moved here needs the same change at the same place in Unpack, or every later field is
// read wrongly.
ClosedRingBuffer::Packed ClosedRingBuffer::Pack(const ClosedClient& cc) {
  const ConnInfo& ci = cc.info;
  ClosedPacker w;
  w.u(ci.Cid);
  w.s(ci.IP);
  w.i(ci.Port);
  w.t(ci.Start);
  w.t(ci.LastActivity);
  // A presence flag goes before the optional stop time, so that Unpack knows whether a time
  // follows it.
  w.u(ci.Stop ? 1 : 0);
  if (ci.Stop) w.t(*ci.Stop);
  w.s(ci.Reason);
  w.s(ci.RTT);
  w.s(ci.Uptime);
  w.s(ci.Idle);
  w.i(ci.Pending);
  w.i(ci.InMsgs);
  w.i(ci.OutMsgs);
  w.i(ci.InBytes);
  w.i(ci.OutBytes);
  w.u(ci.NumSubs);
  for (const std::string* v : {&ci.Name, &ci.Lang, &ci.Version, &ci.TLSVersion, &ci.TLSCipher, &ci.AuthorizedUser,
                               &ci.Account})
    w.s(*v);
  w.u(ci.Subs.size());
  for (const auto& v : ci.Subs) w.s(v);
  w.subs(ci.SubsDetail);
  w.subs(cc.subs);
  w.s(cc.user);
  w.s(cc.acc);
  return w.done();
}

// Mirrors Pack call by call. Each call builds a new object, so a caller may change the result
// without touching the ring's block; a null block gives null.
std::shared_ptr<ClosedClient> ClosedRingBuffer::Unpack(const Packed& p) {
  if (!p) return nullptr;
  auto cc = std::make_shared<ClosedClient>();
  ConnInfo& ci = cc->info;
  ClosedUnpacker r(p.get());
  ci.Cid = r.u();
  ci.IP = r.s();
  ci.Port = static_cast<int>(r.i());
  ci.Start = r.t();
  ci.LastActivity = r.t();
  if (r.u()) ci.Stop = r.t();
  ci.Reason = r.s();
  ci.RTT = r.s();
  ci.Uptime = r.s();
  ci.Idle = r.s();
  ci.Pending = r.i();
  ci.InMsgs = r.i();
  ci.OutMsgs = r.i();
  ci.InBytes = r.i();
  ci.OutBytes = r.i();
  ci.NumSubs = static_cast<uint32_t>(r.u());
  for (std::string* v : {&ci.Name, &ci.Lang, &ci.Version, &ci.TLSVersion, &ci.TLSCipher, &ci.AuthorizedUser,
                         &ci.Account})
    *v = r.s();
  ci.Subs.resize(r.u());
  for (auto& v : ci.Subs) v = r.s();
  ci.SubsDetail = r.subs();
  cc->subs = r.subs();
  cc->user = r.s();
  cc->acc = r.s();
  return cc;
}

// `total_` counts every record ever added, and its remainder picks the slot. With three slots the
// fifth record finds `total_` at 4 and replaces slot 1. Blocks are shared pointers, so a replaced
// one lives on for whoever got it from records().
void ClosedRingBuffer::append(Packed p) {
  if (conns_.empty()) return;  // a ring without slots keeps nothing
  conns_[total_ % conns_.size()] = std::move(p);
  total_++;
}

// Returns the kept records oldest first. With three slots and five records appended, head is 2,
// and slots 2, 0, 1 hold the third, fourth and fifth. When the ring is not yet full, or head is 0,
// the slots already stand in order.
std::vector<ClosedRingBuffer::Packed> ClosedRingBuffer::records() const {
  size_t cap = conns_.size();
  if (cap == 0) return {};
  size_t n = std::min<uint64_t>(total_, cap);
  std::vector<Packed> out;
  out.reserve(n);
  size_t head = total_ % cap;
  if (total_ > cap && head != 0) {
    for (size_t i = head; i < cap; i++) out.push_back(conns_[i]);
    for (size_t i = 0; i < head; i++) out.push_back(conns_[i]);
  } else {
    for (size_t i = 0; i < n; i++) out.push_back(conns_[i]);
  }
  return out;
}

// Works on the copied block pointers alone, so the costly decoding can run after the caller has
// released whatever lock guarded the ring.
std::vector<std::shared_ptr<ClosedClient>> ClosedRingBuffer::UnpackAll(const std::vector<Packed>& records) {
  std::vector<std::shared_ptr<ClosedClient>> out;
  out.reserve(records.size());
  for (const auto& p : records) out.push_back(Unpack(p));
  return out;
}

std::vector<std::shared_ptr<ClosedClient>> ClosedRingBuffer::closedClients() const { return UnpackAll(records()); }

// Writes straight to standard error and leaves with status 1 through _Exit, so no destructors or
// atexit handlers run and buffered output is not flushed.
void PrintAndDie(std::string_view msg) {
  std::string m(msg);
  m += '\n';
  (void)!::write(2, m.data(), m.size());
  std::_Exit(1);
}

// ---- creation ----

Server::~Server() {
  // Accounts that import from each other hold each other: let them go.
  for (auto& a : accounts.Values()) a->releaseLinks();
}

// Null options mean a fresh default set, and setBaselineOptions works on the caller's own object,
// which the server then keeps and shares. Any failed check returns an error and drops the
// half-built server. Nothing listens yet when this returns; that is left to Start.
Result<std::shared_ptr<Server>> NewServer(std::shared_ptr<Options> opts) {
  StartProcUsageSampler();
  if (!opts) opts = std::make_shared<Options>();
  setBaselineOptions(*opts);

  auto s = std::shared_ptr<Server>(new Server());
  s->accFetches_ = std::make_shared<AccountFetches>();
  s->tlsRequired_ = opts->TLSConfig != nullptr;
  s->tlsVerify_ = opts->TLSConfig && opts->TLSConfig->ClientAuth == ClientAuthType::RequireAndVerifyClientCert;

  auto kp = nkeys::KeyPair::Create(nkeys::PrefixByte::Server);
  if (!kp) return base::Unexpected(Error::Wrap("unable to create the server identity", kp.error()));
  s->publicKey = kp->PublicKey();
  s->seed = kp->Seed().value_or("");

  s->httpBasePath = normalizeBasePath(opts->HTTPBasePath);

  if (Error e = validateTrustedOperators(*opts)) return base::Unexpected(e);
  if (Error e = validateAuth(*opts)) return base::Unexpected(e);
  if (Error e = validateGatewayOptions(*opts)) return base::Unexpected(e);

  s->info.ID = s->publicKey;
  s->info.Name = opts->ServerName.empty() ? s->publicKey : opts->ServerName;
  s->info.Version = kVersion;
  s->info.Proto = kProto;
  s->info.RuntimeVersion = runtimeVersion();
  s->info.Host = opts->Host;
  s->info.Port = opts->Port;
  s->info.TLSRequired = s->tlsRequired_;
  s->info.TLSVerify = s->tlsVerify_;
  s->info.MaxPayload = opts->MaxPayload;

  s->start = base::WallClock::now();
  s->configTime = s->start;
  s->configFile = opts->ConfigFile;
  s->opts_ = opts;
  s->done = base::MakeChan<bool>(1);
  s->routeLinks = newRouteLinks(s.get());
  s->gateway = newGateway(s.get(), *opts);
  s->gatewayLinks = newGatewayLinks(s.get());
  s->leafLinks = newLeafLinks(s.get());
  s->gwLeafSubs = NewSublistNoCache();

  if (Error e = validateLeafNode(*opts)) return base::Unexpected(e);

  std::unique_lock<base::Mutex> g(s->mu);
  s->leafNodeOpts.resolver = opts->LeafNode.resolver;
  // A dial time-out of zero or below means unset and becomes one second.
  s->leafNodeOpts.dialTimeout =
      opts->LeafNode.dialTimeout > Duration::zero() ? opts->LeafNode.dialTimeout : Duration(std::chrono::seconds(1));
  if (!opts->Gateway.Name.empty() && opts->Gateway.Port != 0) s->info.Cluster = opts->Gateway.Name;
  (void)s->setInfoHostPortAndGenerateJSON();  // the accept loop reports a bad value
  s->closed = std::make_unique<ClosedRingBuffer>(opts->MaxClosedClients);
  s->quitCh = base::MakeChan<base::Unit>(0);
  s->shutdownComplete = base::MakeChan<base::Unit>(0);
  if (!s->processTrustedKeys()) return base::Unexpected(Error::New("Error processing trusted operator keys"));
  if (Error e = s->configureAccounts()) return base::Unexpected(e);

  // Every account the leaf-node options name must be registered.
  const auto& ln = opts->LeafNode;
  // An option that names no account passes; only a name that is given and not registered counts.
  // The check has to come after configureAccounts, which runs just above it.
  auto missing = [&](const std::string& name) { return !name.empty() && !s->accounts.Load(name); };
  if (missing(ln.Account))
    return base::Unexpected(Error::New("cannot find account " + base::Quote(ln.Account) +
                                       " specified in leafnode authorization"));
  for (const auto& u : ln.Users)
    if (u && u->Account && missing(u->Account->Name))
      return base::Unexpected(Error::New("cannot find account " + base::Quote(u->Account->Name) +
                                         " specified in leafnode authorization"));
  for (const auto& r : ln.Remotes)
    if (r && missing(r->LocalAccount))
      return base::Unexpected(
          Error::New("no local account " + base::Quote(r->LocalAccount) + " for remote leafnode"));

  // An HTTP resolver must answer before the server is used.
  if (auto* url = dynamic_cast<URLAccResolver*>(s->accResolver.get())) {
    // The fetch goes over the network, so the mutex is released around it and taken again before
    // the authorization set-up below. Only success or failure counts; the answer itself is not
    // used.
    g.unlock();
    auto probe = url->Fetch("");
    g.lock();
    if (!probe) return base::Unexpected(probe.error());
  }
  s->configureAuthorization();
  s->handleSignals();
  return s;
}

// ---- accessors ----

std::shared_ptr<Options> Server::getOpts() const {
  // The options have their own lock, apart from `mu`, so this may be called with `mu` held. The
  // caller gets a shared pointer and keeps its set of options alive even when setOpts installs
  // another.
  std::shared_lock<base::RWMutex> g(optsMu_);
  return opts_;
}

void Server::setOpts(std::shared_ptr<Options> o) {
  std::unique_lock<base::RWMutex> g(optsMu_);
  opts_ = std::move(o);
}

std::string Server::ClientURL() const {
  auto o = getOpts();
  // Uses the host and port of the options. With a random port the real number is there only after
  // AcceptLoop has bound its listener and written the port back.
  return fmt::format("{}{}:{}", o->TLSConfig ? "tls://" : "rivu://", o->Host, o->Port);
}

bool Server::isRunning() {
  std::lock_guard<base::Mutex> g(mu);
  return running;
}

std::string Server::ID() {
  std::lock_guard<base::Mutex> g(mu);
  return info.ID;
}

WallTime Server::ConfigTime() {
  std::lock_guard<base::Mutex> g(mu);
  return configTime;
}

Error Server::logPid() {
  auto o = getOpts();
  int fd = ::open(o->PidFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
  if (fd < 0) return Error::New("open " + o->PidFile + ": " + std::strerror(errno));
  std::string pid = std::to_string(::getpid());
  ssize_t n = ::write(fd, pid.data(), pid.size());
  // Kept before the close, which may set errno itself.
  int e = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(pid.size())) return Error::New("write " + o->PidFile + ": " + std::strerror(e));
  return {};
}

// Runs `fn` as a counted task. The flag test and the Add happen under one lock, so once Shutdown
// has cleared the flag no task can slip in behind its wait. On false `fn` has not run and the
// caller still owns what it captured; the accept loops then close the connection.
bool Server::startGoRoutine(std::function<void()> fn) {
  std::lock_guard<base::Mutex> g(grMu_);
  if (!grRunning_) return false;
  grWG_.Add(1);
  if (!base::Go([this, fn = std::move(fn)] {
        fn();
        grWG_.Done();
      })) {
    // Out of memory for one more task: that one operation (a connection) is
    // refused, the server goes on.
    grWG_.Done();
    Errorf("Unable to start a task: out of memory");
    return false;
  }
  return true;
}

// Unlike startGoRoutine it does not look at `grRunning_`, because connections are also torn down
// while the server shuts down. The task is still counted, so Shutdown waits for it.
void Server::StartTeardown(std::function<void()> fn) {
  grWG_.Add(1);
  if (!base::Go([this, fn = std::move(fn)] {
        fn();
        grWG_.Done();
      }))
    grWG_.Done();
}

// Takes the count that StartParkedRead expects to exist already. That method gives it back in
// either case: after `fn` has run, or at once when the task cannot start.
bool Server::StartOnDemandTask(std::function<void()> fn) {
  grWG_.Add(1);
  return StartParkedRead(std::move(fn));
}

// The count was taken when the read parked (BeginPark); the task gives it back.
bool Server::StartParkedRead(std::function<void()> fn) {
  if (base::GoNext([this, fn = std::move(fn)] {
        fn();
        grWG_.Done();
      }))
    return true;
  grWG_.Done();
  return false;
}

int Server::NumRoutes() {
  std::lock_guard<base::Mutex> g(mu);
  return static_cast<int>(routes.size());
}
std::string Server::LastRouteError() {
  std::lock_guard<base::Mutex> g(mu);
  return lastRouteError;
}
// Only the latest refusal is kept; each call overwrites the one before.
void Server::RouteRefused(std::string_view text) {
  std::lock_guard<base::Mutex> g(mu);
  lastRouteError = std::string(text);
}
int Server::NumRemotes() {
  std::lock_guard<base::Mutex> g(mu);
  return static_cast<int>(remotes.size());
}
int Server::NumLeafNodes() {
  std::lock_guard<base::Mutex> g(mu);
  return static_cast<int>(leafs.size());
}
int Server::NumClients() {
  std::lock_guard<base::Mutex> g(mu);
  return static_cast<int>(clients.size());
}
uint64_t Server::TotalClients() {
  std::lock_guard<base::Mutex> g(mu);
  return totalClients;
}

std::shared_ptr<Client> Server::GetClient(uint64_t cid) {
  std::lock_guard<base::Mutex> g(mu);
  auto it = clients.find(cid);
  return it == clients.end() ? nullptr : it->second;
}

// Tells whether anyone other than connection `cid` may want the subject. It leans towards true: an
// unknown connection or account, service imports or enabled gateways all count as interest, since
// the account's own list cannot rule it out then. False means that the list matched nothing, or
// only this connection's own subscriptions.
bool Server::HasInterestBesides(uint64_t cid, std::string_view subject) {
  std::shared_ptr<Client> c = GetClient(cid);
  if (!c) return true;
  AccountPtr a = c->Account();
  if (!a) return true;
  if (class Account* ia = a->AsAccount(); ia && ia->hasSvcImports.load(std::memory_order_relaxed)) return true;
  if (GatewaysEnabled()) return true;
  Sublist* sl = a->AccountSublist();
  if (!sl) return true;
  ResultPtr r = sl->Match(subject);
  if (!r) return false;
  const Client* self = c.get();
  for (const auto& s : r->psubs)
    if (s->client.get() != self) return true;
  for (const auto& group : r->qsubs)
    for (const auto& s : group)
      if (s->client.get() != self) return true;
  return false;
}

std::shared_ptr<Client> Server::GetLeafNode(uint64_t cid) {
  std::lock_guard<base::Mutex> g(mu);
  auto it = leafs.find(cid);
  return it == leafs.end() ? nullptr : it->second;
}

// Does not take `mu` itself, so that code already holding it can call this; NumSubscriptions is
// the locking form.
uint32_t Server::numSubscriptions() {
  uint32_t n = 0;
  for (const auto& a : accounts.Values()) n += a->TotalSubs();
  return n;
}

uint32_t Server::NumSubscriptions() {
  std::lock_guard<base::Mutex> g(mu);
  return numSubscriptions();
}

namespace {
// No listener gives no address, which is the case before it is bound and, for those that Shutdown
// clears, afterwards.
std::optional<net::Addr> addrOf(const net::ListenerPtr& l) {
  if (!l) return std::nullopt;
  return l->Address();
}
}  // namespace

std::optional<net::Addr> Server::Addr() {
  std::lock_guard<base::Mutex> g(mu);
  return addrOf(listener);
}
std::optional<net::Addr> Server::MonitorAddr() {
  std::lock_guard<base::Mutex> g(mu);
  return addrOf(http);
}
std::optional<net::Addr> Server::ClusterAddr() {
  std::lock_guard<base::Mutex> g(mu);
  return addrOf(routeListener);
}
std::optional<net::Addr> Server::ProfilerAddr() {
  std::lock_guard<base::Mutex> g(mu);
  return addrOf(profiler);
}

// ---- what a connection uses of its server ----

ClientOptions Server::GetClientOptions() {
  // Copies the values from one snapshot, so that the limits belong together and a later setOpts
  // does not alter a copy already handed out.
  auto o = getOpts();
  ClientOptions co;
  co.MaxControlLine = o->MaxControlLine;
  co.MaxPayload = o->MaxPayload;
  co.MaxSubs = o->MaxSubs;
  co.PingInterval = o->PingInterval;
  co.MaxPingsOut = o->MaxPingsOut;
  co.WriteDeadline = o->WriteDeadline;
  co.MaxPending = o->MaxPending;
  co.MaxTracedMsgLen = static_cast<int>(o->MaxTracedMsgLen);
  co.DisableShortFirstPing = o->DisableShortFirstPing;
  return co;
}

Result<AccountPtr> Server::LookupAccount(const std::string& name) {
  auto r = lookupAccount(name);
  if (!r) return base::Unexpected(r.error());
  return AccountPtr(*r);
}

std::pair<AccountPtr, bool> Server::LookupOrRegisterAccount(const std::string& name) {
  auto [a, created] = lookupOrRegisterAccount(name);
  return {a, created};
}

bool Server::NewAccountsAllowed() {
  std::lock_guard<base::Mutex> g(mu);
  // getOpts takes the options lock while `mu` is held, which fixes the order: `mu` first, then the
  // options lock.
  return getOpts()->AllowNewAccounts;
}

bool Server::HasTrustedKeys() {
  std::lock_guard<base::Mutex> g(mu);
  return !trustedKeys.empty();
}
bool Server::HasNkeyUsers() {
  std::lock_guard<base::Mutex> g(mu);
  return nkeys && !nkeys->empty();
}
bool Server::HasUsers() {
  std::lock_guard<base::Mutex> g(mu);
  return users && !users->empty();
}

void Server::AddClientProto(int delta) {
  std::lock_guard<base::Mutex> g(mu);
  cproto += delta;
}

std::string Server::InfoJSON() {
  std::lock_guard<base::Mutex> g(mu);
  return copyInfo().ToJSON();
}

int64_t Server::LastClientURLsUpdate() {
  std::lock_guard<base::Mutex> g(mu);
  return lastCURLsUpdate;
}

// ---- start and accept loops ----

void Server::StartWithPipe(std::shared_ptr<pkg::pipe::Pipe> p) {
  {
    // The pipe must be in place before Start, because AcceptLoop picks it up once, when its
    // listener is ready. The inner scope releases `mu` first, since Start locks it again.
    std::lock_guard<base::Mutex> g(mu);
    pipeListener = std::move(p);
  }
  Start();
}

std::shared_ptr<pkg::pipe::Pipe> Server::MemoryPipe() {
  std::lock_guard<base::Mutex> g(mu);
  return pipeListener;
}

namespace {

// Unix seconds as local time: "2006-01-02 15:04:05 -0700 MST".
std::string localTimeText(int64_t unix) {
  time_t t = static_cast<time_t>(unix);
  struct tm tmv {};
  localtime_r(&t, &tmv);
  char buf[64];
  // strftime returns 0 when the text does not fit, and the result is then an empty string.
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z %Z", &tmv);
  return std::string(buf, n);
}

}  // namespace

// Brings the services up in order and ends in AcceptLoop, so the call blocks for as long as
// clients are served. Callers that need to go on run it in a task of their own and poll
// ReadyForConnections.
void Server::Start() {
  Noticef("Starting rivu-server version %s", kVersion);
  Debugf("Built with %s", runtimeVersion());
  Noticef("Git commit [%s]", "not set");
  checkAuthforWarnings();
  {
    std::lock_guard<base::Mutex> g(mu);
    if (shutdown) return;  // a server is never started again
    running = true;
    // Nested inside `mu`, the same order as in Shutdown; the reverse order in either place could
    // deadlock.
    std::lock_guard<base::Mutex> gg(grMu_);
    grRunning_ = true;
  }
  auto o = getOpts();
  if (!o->TrustedOperators.empty()) {
    Noticef("Trusted Operators");
    for (const auto& op : o->TrustedOperators) {
      if (!op) continue;
      Noticef("  System  : %s", base::Quote(op->Audience));
      Noticef("  Operator: %s", base::Quote(op->Name));
      Noticef("  Issued  : %s", localTimeText(op->IssuedAt));
      Noticef("  Expires : %s", localTimeText(op->Expires));
    }
    if (o->SystemAccount.empty()) Warnf("Trusted Operators should utilize a System Account");
  }
  // Preloaded accounts were stored as they decoded; say which would be
  // refused when looked up (expired, not yet valid, other issues).
  if (!o->TrustedOperators.empty() && !o->resolverPreloads.empty()) checkResolvePreloads();

  if (!o->PidFile.empty()) {
    if (Error e = logPid()) PrintAndDie("Could not write pidfile: " + e.Text() + "\n");
  }
  if (Error e = StartMonitoring()) {
    Fatalf("Can't start monitoring: %s", e);
    return;
  }
  if (!o->SystemAccount.empty()) {
    if (Error e = SetSystemAccount(o->SystemAccount)) {
      Fatalf("Can't set system account: %s", e);
      return;
    }
  }

  gateway->startGWReplyMapExpiration();
  if (o->Gateway.Port != 0) gateway->startGateways();

  // The leaf-node listener comes first, so that the route INFO can carry its
  // URL.
  if (o->LeafNode.Port != 0) {
    // leafNodeAcceptLoop runs in its own task, and the receive below holds Start back until that
    // loop signals on this channel.
    auto ready = base::MakeChan<base::Unit>(0);
    base::Go([this, ready] { leafNodeAcceptLoop(ready); });
    (void)ready.Recv();
  }
  if (!o->LeafNode.Remotes.empty()) solicitLeafNodeRemotes(o->LeafNode.Remotes);

  // Shared by the routing task and AcceptLoop. Routing is started first because AcceptLoop keeps
  // this thread; AcceptLoop signals the channel once the client port is bound and the INFO is
  // made.
  auto clientListenReady = base::MakeChan<base::Unit>(0);
  if (o->Cluster.Port != 0) startGoRoutine([this, clientListenReady] { StartRouting(clientListenReady); });
  if (o->ProfPort != 0) (void)StartProfiler();
  if (!o->PortsFileDir.empty()) logPorts();
  AcceptLoop(clientListenReady);
}

// A random port is asked for as 0, for which the system picks a free one. The number really bound
// is then read back from the listener's address, so `port` in the result can be shown to others.
Result<BoundListener> listenOnPort(const std::string& host, int port) {
  int p = port == kRandomPort ? 0 : port;
  auto l = net::ListenTCP(net::JoinHostPort(host, p));
  if (!l) return base::Unexpected(l.error());
  BoundListener b{*l, p};
  if (auto sp = net::SplitHostPort(b.l->Address().String())) b.port = std::atoi(sp->port.c_str());
  return b;
}

// Binds the client port, publishes it, then gives each accepted connection a task of its own. Once
// the listener is published, a normal end sends one value on `done`, which Shutdown waits for.
void Server::AcceptLoop(base::Chan<base::Unit> clientListenReady) {
  ReadyCloser closeReady(clientListenReady);
  auto o = getOpts();
  auto bl = listenOnPort(o->Host, o->Port);
  if (!bl) {
    Fatalf("Error listening on port: %s, %s", net::JoinHostPort(o->Host, o->Port == kRandomPort ? 0 : o->Port),
           base::Quote(bl.error().Text()));
    return;
  }
  net::ListenerPtr ln = bl->l;
  int bound = bl->port;
  Noticef("Listening for client connections on %s", net::JoinHostPort(o->Host, bound));
  if (o->TLSConfig) Noticef("TLS required for client connections");
  Noticef("Server id is %s", info.ID);
  Noticef("Server is ready");

  std::shared_ptr<pkg::pipe::Pipe> pipe;
  {
    std::unique_lock<base::Mutex> g(mu);
    // Shutdown may have run while the port was being bound and cannot have seen this listener. The
    // loop closes it here and sends nothing on `done`, as Shutdown did not count it.
    if (shutdown) {
      g.unlock();
      ln->Close();
      return;
    }
    listener = ln;
    if (o->Port == 0 || o->Port == kRandomPort) o->Port = bound;
    if (Error e = setInfoHostPortAndGenerateJSON()) {
      std::string adv = o->ClientAdvertise;
      // Cleared before the mutex is released, so that Shutdown does not count a listener whose
      // loop leaves without a value on `done`.
      listener = nullptr;
      g.unlock();
      Fatalf("Error setting server INFO with ClientAdvertise value of %s, err=%s", adv, e);
      ln->Close();
      return;
    }
    clientConnectURLs = getClientConnectURLs();
    pipe = pipeListener;
  }
  // Only now are the bound port, the INFO and the connect URLs in place, so whoever waits on the
  // channel sees final values.
  closeReady();

  if (pipe) {
    startGoRoutine([this, pipe] { runPipeListener(pipe); });
  } else {
    Noticef("No in-memory pipe initiated, client server connection is local TCP");
  }

  Duration delay = kAcceptMinSleep;
  while (isRunning()) {
    auto r = ln->Accept();
    if (!r) {
      // In lame duck mode a failed accept is the sign that the listener was closed on purpose. The
      // loop reports that on `ldmCh` and stays until `quitCh` closes. It sends nothing on `done`,
      // so Shutdown must not find `listener` still set.
      if (isLameDuckMode()) {
        base::Chan<bool> ch;
        {
          std::lock_guard<base::Mutex> g(mu);
          ch = ldmCh;
        }
        ch.Send(true);
        quitCh.Recv();
        return;
      }
      delay = acceptError("Client", r.error(), delay);
      continue;
    }
    delay = kAcceptMinSleep;
    net::ConnPtr conn = *r;
    if (!startGoRoutine([this, conn] { createClient(conn); })) conn->Close();
  }
  done.Send(true);
}

// Serves in-process connections the same way as TCP ones. An accept error ends the loop and is
// logged only when the pipe was not closed on purpose. It sends nothing on `done`: it runs as a
// counted task, and Shutdown waits for it through the task group.
void Server::runPipeListener(std::shared_ptr<pkg::pipe::Pipe> p) {
  Noticef("In-Memory client server connection pipe: %s started", p->Name());
  while (isRunning()) {
    auto r = p->Accept();
    if (!r) {
      if (!p->IsClosed()) Errorf("In-Memory client server connection pipe error: %s", r.error());
      break;
    }
    net::ConnPtr conn = *r;
    // A connection taken after the task group closed is not served: close it.
    if (!startGoRoutine([this, conn] { createClient(conn, true); })) conn->Close();
  }
  (void)p->Close();
  Noticef("In-Memory client server connection pipe: %s ended", p->Name());
}

// Returns the delay for the next failure. A temporary error sleeps for `delay` and then doubles
// it, so 10 ms gives 20 ms and 640 ms is capped at 1 s. Other errors are logged only while the
// server runs, because closing the listener in Shutdown makes Accept fail too.
Duration Server::acceptError(std::string_view role, const Error& err, Duration delay) {
  if (err.Temporary()) {
    Errorf("Temporary %s Accept Error(%s), sleeping %dms", std::string(role), err,
           static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()));
    base::Chan<TimePoint> t = base::After(delay);
    base::Chan<TimePoint>::RecvCase tc(t);
    base::Chan<base::Unit>::RecvCase qc(quitCh);
    // Index 1 is the quit channel: a shutdown cuts the sleep short instead of waiting out the
    // delay.
    if (base::Select({&tc, &qc}, {}) == 1) return delay;
    return std::min<Duration>(delay * 2, kAcceptMaxSleep);
  }
  if (isRunning()) Errorf("%s Accept error: %s", std::string(role), err);
  return delay;
}

// Polls until the client listener is up, along with the cluster and gateway listeners if these are
// configured. The deadline is tested first, so a zero or negative duration gives false without a
// look.
bool Server::ReadyForConnections(Duration d) {
  auto deadline = base::Now() + d;
  auto o = getOpts();
  while (base::Now() < deadline) {
    {
      std::lock_guard<base::Mutex> g(mu);
      bool ok = listener != nullptr;
      if (o->Cluster.Port != 0) ok = ok && routeListener != nullptr;
      if (!o->Gateway.Name.empty()) ok = ok && gatewayListener != nullptr;
      if (ok) return true;
    }
    base::SleepFor(kReadyPoll);
  }
  return false;
}

// Returns pointers to the server's own fields, not copies, so they must be read with `mu` held, as
// readyForListeners does. It reads no listener itself and takes no lock.
std::vector<net::ListenerPtr*> Server::serviceListeners() {
  auto o = getOpts();
  std::vector<net::ListenerPtr*> ls{&listener};
  if (o->Cluster.Port != 0) ls.push_back(&routeListener);
  if (o->HTTPPort != 0 || o->HTTPSPort != 0) ls.push_back(&http);
  if (o->ProfPort != 0) ls.push_back(&profiler);
  return ls;
}

bool Server::readyForListeners(Duration d) {
  auto deadline = base::Now() + d;
  while (base::Now() < deadline) {
    {
      std::lock_guard<base::Mutex> g(mu);
      bool ok = true;
      for (auto* l : serviceListeners()) ok = ok && *l != nullptr;
      if (ok) return true;
    }
    // Waits on a timer and the quit channel together, so that a shutdown ends the polling at once
    // with false.
    base::Chan<TimePoint> t = base::After(kReadyPoll);
    base::Chan<TimePoint>::RecvCase tc(t);
    base::Chan<base::Unit>::RecvCase qc(quitCh);
    if (base::Select({&tc, &qc}, {}) == 1) return false;
  }
  return false;
}

void Server::setFirstPingTimer(Client& c) {
  std::lock_guard<base::Mutex> g(c.mu);
  c.setFirstPingTimer();
}

// Thins out repeated dial errors: the first attempt is reported, then every multiple of the
// configured number. With 100 these are attempts 1, 100, 200. A setting of 0 reports the first
// only, and the test above zero also keeps the remainder from dividing by zero.
bool Server::shouldReportConnectErr(bool firstConnect, int attempts) {
  auto o = getOpts();
  if (attempts == 1) return true;
  if (firstConnect) return o->ConnectErrorReports > 0 && attempts % o->ConnectErrorReports == 0;
  return o->ReconnectErrorReports > 0 && attempts % o->ReconnectErrorReports == 0;
}

// The channel is closed, not sent to, so any number of waiters are released, and a call made after
// the shutdown returns at once.
void Server::WaitForShutdown() { (void)shutdownComplete.Recv(); }

// Stops intake, closes every connection and waits for the tasks. A second call returns early
// without waiting for the first to finish; use WaitForShutdown for that. It must not be called
// from a task counted in `grWG_`, as it would wait for itself.
void Server::Shutdown() {
  shutdownEventing();
  // Logins waiting for an account fetch give up, so that their tasks end.
  accFetches_->Close();
  // Keyed by connection id, so a connection found in more than one of the lists below is closed
  // once.
  std::map<uint64_t, std::shared_ptr<Client>> conns;
  int expected = 0;
  std::shared_ptr<MonitorServer> mon;
  {
    std::lock_guard<base::Mutex> g(mu);
    if (shutdown) return;
    Noticef("Initiating Shutdown...");
    shutdown = true;
    running = false;
    {
      // Clearing the flag under `grMu_` makes every later startGoRoutine fail. The half-open
      // connections, not yet in a map of their own, are collected in the same step.
      std::lock_guard<base::Mutex> gg(grMu_);
      grRunning_ = false;
      for (auto& [id, c] : grTmpClients_) conns[id] = c;
    }
    for (auto& [id, c] : clients) conns[id] = c;
    for (auto& [id, c] : routes) conns[id] = c;
    for (auto& [id, c] : leafs) conns[id] = c;
    gateway->getAllGatewayConnections(conns);

    if (listener) {
      listener->Close();
      listener = nullptr;
      expected++;
    }
    if (pipeListener) {
      pipeListener->SetShutdown();
      (void)pipeListener->Close();
      pipeListener = nullptr;
    }
    // Each listener closed here adds one to `expected`, so its loop must send exactly one value on
    // `done` when it ends. A loop that sends none leaves Shutdown waiting for ever.
    for (auto* l : {&leafNodeListener, &routeListener, &gatewayListener, &http}) {
      if (*l) {
        (*l)->Close();
        *l = nullptr;
        expected++;
      }
    }
    if (profiler) {
      profiler->Close();
      expected++;
    }
  }
  // Wakes whatever waits on the channel: the sleep after an accept error, the poll in
  // readyForListeners and an accept loop held in lame duck mode.
  quitCh.Close();

  // Runs on the collected copy with `mu` released, so that closing a connection is free to take
  // the server's mutex. Reconnecting is switched off before the close, while the connection can
  // still take note of it.
  for (auto& [id, c] : conns) {
    c->setNoReconnect();
    c->closeConnection(ServerShutdown);
  }
  // First the listener loops, then all counted tasks. The tasks use this server through a plain
  // pointer, so it must not go away before the wait returns.
  for (int i = 0; i < expected; i++) (void)done.Recv();
  grWG_.Wait();

  auto o = getOpts();
  if (!o->PortsFileDir.empty()) deletePortsFile(o->PortsFileDir);
  Noticef("Server Exiting..");
  // The log is closed after the tasks have ended and the last line is written, since until then
  // any of them may still log.
  if (auto l = currentLogger()) {
    if (auto* fl = dynamic_cast<logger::Logger*>(l.get())) (void)fl->Close();
  }
  shutdownComplete.Close();
}

}  // namespace torvan::broker::server::vuzivo::server
