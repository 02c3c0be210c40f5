// The system account: its internal connection, the send loop that publishes
// every system message, internal subscriptions and their handlers, and the
// account and connection events.
#include "broker/server/vuzivo/server/events.h"

#include <openssl/sha.h>

#include <random>
#include <set>

#include "base/text.h"
#include "broker/server/vuzivo/server/accounts.h"
#include "broker/server/vuzivo/server/gateway.h"
#include "broker/server/vuzivo/server/latency.h"
#include "broker/server/vuzivo/server/server.h"

namespace torvan::broker::server::vuzivo::server {

using json = nlohmann::json;

namespace {

// Kept as a plain nanosecond count so that the interval can be read and replaced atomically,
// without a lock.
std::atomic<int64_t> heartbeatNs{std::chrono::nanoseconds(std::chrono::seconds(30)).count()};

const base::Error ErrNoSystemAccount = base::Error::New("system account not setup");
const base::Error ErrNoHandler = base::Error::New("undefined message handler");

// Base64 with the URL alphabet and no padding. The low bits of acc that are not yet written number
// bits; older ones shift out at the top. The single byte 0xFF writes index 63, leaves two bits,
// and these are filled with zeros to index 48, giving "_w".
std::string b64url(const unsigned char* p, size_t n) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; i++) {
    acc = (acc << 8) | p[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(tbl[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(tbl[(acc << (6 - bits)) & 63]);
  return out;
}

// Optional texts are left out when empty, while id and acc are present even then. The stop time
// appears only when the record has one, so a connect event carries none.
ojson clientInfoJSON(const ClientInfo& ci) {
  ojson j;
  j["start"] = eventTime(ci.Start);
  if (!ci.Host.empty()) j["host"] = ci.Host;
  j["id"] = ci.ID;
  j["acc"] = ci.Account;
  if (!ci.User.empty()) j["user"] = ci.User;
  if (!ci.Name.empty()) j["name"] = ci.Name;
  if (!ci.Lang.empty()) j["lang"] = ci.Lang;
  if (!ci.Version.empty()) j["ver"] = ci.Version;
  if (!ci.RTT.empty()) j["rtt"] = ci.RTT;
  if (ci.Stop) j["stop"] = eventTime(*ci.Stop);
  return j;
}

// A missing key, a null and a value of another type all come back as empty text, so callers cannot
// tell them apart.
std::string textField(const json& j, std::string_view key) {
  const json* v = findKeyFold(j, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Only whole JSON numbers count: 3 gives 3, while 3.0, "3" and a missing key give 0.
int intField(const json& j, std::string_view key) {
  const json* v = findKeyFold(j, key);
  return v && v->is_number_integer() ? v->get<int>() : 0;
}

// The record of a connection as events show it; the caller holds c.mu.
ClientInfo clientInfoLocked(Client& c) {
  ClientInfo ci;
  ci.Start = c.startWall;
  ci.Host = c.host;
  ci.ID = c.cid;
  ci.Account = c.acc ? c.acc->AccountName() : std::string("N/A");
  // A connection without a user and a user with an empty Nkey both end up as N/A, so the user
  // field is filled in either case.
  ci.User = c.user ? c.user->Nkey : std::string("N/A");
  if (ci.User.empty()) ci.User = "N/A";
  ci.Name = c.opts.Name;
  ci.Lang = c.opts.Lang;
  ci.Version = c.opts.Version;
  return ci;
}

}  // namespace

base::Duration EventsHeartbeat() { return std::chrono::nanoseconds(heartbeatNs.load()); }
// setSystemAccount reads the value once for its own intervals, while sendAccConnsUpdate reads it
// again whenever it arms an account's timer.
void SetEventsHeartbeat(base::Duration d) {
  heartbeatNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// ---------------------------------------------------------------- JSON

std::string eventTime(base::WallTime t) { return formatRFC3339Nano(t, true); }

ojson toJSON(const DataStats& d) {
  ojson j;
  j["msgs"] = d.Msgs;
  j["bytes"] = d.Bytes;
  return j;
}

ojson toJSON(const ServerInfo& si) {
  ojson j;
  j["name"] = si.Name;
  j["host"] = si.Host;
  j["id"] = si.ID;
  if (!si.Cluster.empty()) j["cluster"] = si.Cluster;
  j["ver"] = si.Version;
  j["seq"] = si.Seq;
  j["time"] = eventTime(si.Time);
  return j;
}

ojson AccountNumConnsMsg::toJSON() const {
  ojson j;
  j["server"] = server::toJSON(Server);
  j["acc"] = Account;
  j["conns"] = Conns;
  j["leafnodes"] = LeafNodes;
  j["total_conns"] = TotalConns;
  return j;
}

ojson AccNumConnsReq::toJSON() const {
  ojson j;
  j["server"] = server::toJSON(Server);
  j["acc"] = Account;
  return j;
}

ojson ConnectEventMsg::toJSON() const {
  ojson j;
  j["server"] = server::toJSON(Server);
  j["client"] = clientInfoJSON(Client);
  return j;
}

ojson DisconnectEventMsg::toJSON() const {
  ojson j;
  j["server"] = server::toJSON(Server);
  j["client"] = clientInfoJSON(Client);
  j["sent"] = server::toJSON(Sent);
  j["received"] = server::toJSON(Received);
  j["reason"] = Reason;
  return j;
}

// Turns a queued message into its payload. A null message gives an empty payload, which the send
// loop still publishes.
std::string encodeEvent(const EventMsg* m) {
  if (!m) return {};
  // Raw text is taken as already encoded and skips both the dump and the escaping below.
  if (auto* r = dynamic_cast<const RawMsg*>(m)) return r->text;
  std::string text;
  try {
    // The strict handler throws on text that is not valid UTF-8, and the catch below turns that
    // into an empty payload.
    text = m->toJSON().dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception&) {
    return {};  // a value that cannot be encoded goes out empty
  }
  // The three characters appear only inside strings in encoded JSON.
  std::string out;
  // Reserves the unescaped length only. Each replaced character adds five bytes, so a<b grows from
  // 3 to 8.
  out.reserve(text.size());
  for (char ch : text) {
    if (ch == '<') out += "\\u003c";
    else if (ch == '>') out += "\\u003e";
    else if (ch == '&') out += "\\u0026";
    else out.push_back(ch);
  }
  return out;
}

// An exact key wins over one that differs in case, and a null value counts as missing. An exact
// key holding null ends the search without trying the other spellings. The pointer returned points
// into obj and is good only while obj lives unchanged.
const json* findKeyFold(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return it->is_null() ? nullptr : &*it;
  auto fold = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
        return false;
    return true;
  };
  for (auto i = obj.begin(); i != obj.end(); ++i)
    if (fold(i.key(), key)) return i->is_null() ? nullptr : &*i;
  return nullptr;
}

// The views point into the caller's text, which must outlive them. Empty tokens are kept: "a..b"
// gives three tokens, the middle one empty, and an empty subject gives one empty token, so the
// result has at least one entry.
std::vector<std::string_view> subjectTokens(std::string_view subject) {
  std::vector<std::string_view> toks;
  for (size_t p = 0;;) {
    size_t q = subject.find('.', p);
    toks.push_back(subject.substr(p, q == std::string_view::npos ? std::string_view::npos : q - p));
    if (q == std::string_view::npos) break;
    p = q + 1;
  }
  return toks;
}

// Six characters of the encoded digest carry its first 36 bits. newRespInbox relies on this fixed
// length when it cuts the inbox prefix.
std::string serverHash(std::string_view id) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(id.data()), id.size(), d);
  return b64url(d, sizeof d).substr(0, 6);
}

// ---------------------------------------------------------------- installation

Error Server::SetSystemAccount(const std::string& name) {
  // An account that is already loaded is installed directly. Otherwise its claims are fetched, and
  // the account is built from them and registered first.
  if (auto acc = accounts.Load(name)) return setSystemAccount(acc);
  auto fc = fetchAccountClaims(name);
  if (!fc) return fc.error();
  auto [acc, built] = buildInternalAccount(*fc->first);
  // Built or registered meanwhile by another task: that account stands.
  if (!built) return {};
  {
    // The claim is stored before registerAccount, so whoever finds the account there also finds
    // its JWT.
    std::unique_lock<base::RWMutex> g(acc->mu);
    acc->claimJWT = fc->second;
  }
  if (registerAccount(acc)) return {};
  return setSystemAccount(acc);
}

// Null before an account is installed and again once shutdownEventing has dropped the state.
std::shared_ptr<Account> Server::SystemAccount() {
  std::lock_guard<base::Mutex> g(mu);
  return sys ? sys->account : nullptr;
}

// Reads sys without locking, so the caller holds mu. eventsRunning is the form for callers that do
// not.
bool Server::eventsEnabled() { return sys && sys->client && sys->account; }

bool Server::eventsRunning() {
  std::lock_guard<base::Mutex> g(mu);
  return running && eventsEnabled();
}

// The order matters: the shared state is built under mu, then the send loop starts, and only then
// come the subscriptions, the timers and the tracking requests. Those requests can fill the queue,
// and without a running loop nothing would drain it.
Error Server::setSystemAccount(std::shared_ptr<Account> acc) {
  if (!acc) return ErrMissingAccount;
  if (acc->IsExpired()) return Error::New("account expired");
  std::string issuer;
  {
    std::shared_lock<base::RWMutex> g(acc->mu);
    issuer = acc->Issuer;
  }
  if (!isTrustedIssuer(issuer)) return Error::New("account validation failed");
  ClientPtr c;
  std::shared_ptr<internal> st;
  {
    std::lock_guard<base::Mutex> g(mu);
    // Tested in the same locked section that sets sys below, so of two concurrent calls one
    // installs its account and the other gets this error.
    if (sys) return ErrAccountExists;
    st = std::make_shared<internal>();
    st->account = acc;
    // Empty maps mark the state as live. sendShutdownEvent resets both, and the delivery methods
    // take a missing map as a sign to drop the message.
    st->subs.emplace();
    st->replies.emplace();
    st->sendq = base::MakeChan<std::shared_ptr<pubMsg>>(kSendQueueLen);
    // No buffer: resetEventing hands its signal over only when the send loop is there to take it.
    st->resetCh = base::MakeChan<base::Unit>(0);
    auto hb = EventsHeartbeat();
    st->statsz = hb;
    // With the default heartbeat of 30 seconds this checks every 90 seconds and allows a server
    // 150 seconds of silence.
    st->chkOrph = 3 * hb;
    st->orphMax = 5 * hb;
    st->shash = serverHash(info.ID);
    // A client of kind SYSTEM with no connection behind it. The send loop publishes through it and
    // systemSubscribe registers its subscriptions on it.
    c = std::make_shared<Client>(this, nullptr, SYSTEM);
    {
      std::lock_guard<base::Mutex> cg(c->mu);
      c->opts = ClientOpts{};
      c->opts.Echo = c->opts.Verbose = c->opts.Pedantic = false;
      c->mpay = -1;
      c->msubs = -1;
      c->startWall = base::WallClock::now();
      c->last = base::Now();
      c->initClient();
      c->echo = false;
    }
    st->client = c;
    sys = st;
    // Counted before the loop's task is started, so a shutdown in between cannot pass its Wait too
    // early.
    st->wg.Add(1);
    // Latency reports and tracked replies reach the queue through this.
    auto send = std::make_shared<InternalSender>();
    send->shash = st->shash;
    // A weak pointer, so that a sender still held somewhere does not keep the server alive. Once
    // the server is gone, a send returns an error.
    std::weak_ptr<Server> ws = weak_from_this();
    send->send = [ws](Account* a, const std::string& subject, const std::string& msg) -> Error {
      auto s = ws.lock();
      if (!s) return ErrNoSystemAccount;
      base::Chan<std::shared_ptr<pubMsg>> q;
      {
        // The queue is copied under mu but the send happens after the lock is released. A full
        // queue makes the send wait, and the loop that drains it needs mu on each pass.
        std::lock_guard<base::Mutex> g(s->mu);
        if (!s->sys || !s->sys->sendq) return ErrNoSystemAccount;
        q = s->sys->sendq;
      }
      auto pm = std::make_shared<pubMsg>();
      // The queued message shares ownership of the account, so it stays alive until the loop has
      // published. A null account leaves the choice to the loop, which uses the system account.
      if (a) pm->acc = a->shared_from_this();
      pm->sub = subject;
      pm->msg = std::make_shared<RawMsg>(msg);
      (void)q.Send(std::move(pm));
      return {};
    };
    // Must be on before the calls below: systemSubscribe and addSystemAccountExports give up at
    // once while events are off.
    eventsOn_.store(true, std::memory_order_relaxed);
    sysSend_ = std::move(send);
  }
  (void)c->registerWithAccount(acc);
  addSystemAccountExports(acc);
  base::Go([this] { internalSendLoop(); });
  initEventTracking();
  wrapChk([this] { startRemoteServerSweepTimer(); })();
  wrapChk([this] { startStatszTimer(); })();
  {
    // enableAccountTracking expects mu to be held, and sendInternalMsg beneath it may let go of
    // the lock for a while when the queue is full.
    std::lock_guard<base::Mutex> g(mu);
    for (auto& a : accounts.Values()) enableAccountTracking(a.get());
  }
  return {};
}

// ---------------------------------------------------------------- the send loop

void Server::internalSendLoop() {
  // This reference keeps the state alive for the whole loop, even if sys is dropped in the
  // meantime.
  std::shared_ptr<internal> st;
  {
    std::lock_guard<base::Mutex> g(mu);
    st = sys;
  }
  if (!st) return;
  // Signals the wait group on each way out of the loop. shutdownEventing waits for it.
  struct Done {
    base::WaitGroup& wg;
    ~Done() { wg.Done(); }
  } done{st->wg};

  ClientPtr c;
  base::Chan<base::Unit> resetCh;
  std::shared_ptr<Account> sysAcc;
  base::Chan<std::shared_ptr<pubMsg>> q;
  std::string id, host, name, cluster;
  // Copies under mu what the loop needs for each message. It runs once at the start and again on
  // each reset, so changed server names reach the events only after a reset. False ends the loop:
  // the state is gone, or no queue was ever taken.
  auto setup = [&]() -> bool {
    std::lock_guard<base::Mutex> g(mu);
    if (!sys || !sys->sendq) {
      // Shutting down: what is queued up to the shutdown event still goes out.
      if (!sys || !q) return false;
    } else {
      q = sys->sendq;
    }
    c = sys->client;
    resetCh = sys->resetCh;
    sysAcc = sys->account;
    id = info.ID;
    host = info.Host;
    name = info.Name;
    // Without an enabled gateway the cluster stays empty, and toJSON then leaves the field out.
    cluster = gateway && gateway->enabled ? gateway->getName() : std::string();
    return true;
  };
  if (!setup()) return;

  // Set one second back so that the first warning is not held up. After that there is at most one
  // a second.
  auto lastWarn = base::Now() - std::chrono::seconds(1);
  Account* lastAcc = nullptr;
  while (eventsRunning()) {
    if (q.Len() > kSendQueueLen * 3 / 4 && base::Now() - lastWarn >= std::chrono::seconds(1)) {
      Warnf("Internal system send queue > 75%%");
      lastWarn = base::Now();
    }
    std::shared_ptr<pubMsg> pm;
    {
      base::Chan<std::shared_ptr<pubMsg>>::RecvCase qc(q);
      base::Chan<base::Unit>::RecvCase rc(resetCh);
      base::Chan<base::Unit>::RecvCase xc(quitCh);
      // The result is the position in the list: 0 for a message, 1 for a reset, 2 for the server
      // quitting.
      int i = base::Select({&qc, &rc, &xc}, {});
      if (i == 1) {
        if (!setup()) return;
        continue;
      }
      if (i == 2) return;
      if (!qc.ok || !qc.value) continue;
      pm = std::move(*qc.value);
    }
    // Stamped here and not when queued, so sequence numbers follow the order of publishing.
    // fetch_add returns the old value, hence the added 1: a counter at 0 gives this message 1.
    // Messages without a server record go out unstamped.
    if (pm->stamp && pm->msg) {
      if (ServerInfo* si = pm->msg->server()) {
        si->Name = name;
        si->Host = host;
        si->Cluster = cluster;
        si->ID = id;
        si->Seq = st->seq.fetch_add(1) + 1;
        si->Version = kEventsVersion;
        si->Time = base::WallClock::now();
      }
    }
    // Encoding has to follow the stamping, since the server record is part of the payload.
    std::string payload = encodeEvent(pm->msg.get());
    // The size is taken before the line ending is appended. A payload of 5 bytes is announced as
    // 5, while 7 bytes are passed to processInboundClientMsg.
    const size_t n = payload.size();
    std::string szb = std::to_string(n);
    bool trace;
    {
      std::lock_guard<base::Mutex> g(c->mu);
      auto a = pm->acc ? pm->acc : sysAcc;
      // Only a change of account clears the cache, so a run of messages for one account keeps
      // using it. lastAcc starts as null, which makes the first message clear it too.
      if (a.get() != lastAcc) {
        // The match cache holds results of one account's index.
        c->in.results.clear();
        c->in.hasResults = false;
        lastAcc = a.get();
      }
      // One client serves all accounts: its account is switched for each message so that the
      // subject is matched in the account the message belongs to.
      c->acc = a;
      c->pa.clear();
      c->pa.subject = pm->sub;
      c->pa.reply = pm->rply;
      c->pa.size = static_cast<int64_t>(n);
      c->pa.szb = szb;
      trace = c->trace;
    }
    payload += "\r\n";
    if (trace) {
      c->traceOp("<<- %s", "PUB", fmt::format("{} {} {}", pm->sub, pm->rply, n));
      c->traceMsg(payload);
    }
    // Called with c->mu released. The lock is taken again afterwards only to clear the publish
    // arguments, so none are left over for the next message.
    c->processInboundClientMsg(payload);
    {
      std::lock_guard<base::Mutex> g(c->mu);
      c->pa.clear();
    }
    // The shutdown event ends the loop after a flush that is given one second, where other
    // messages give zero. What was queued behind it is not published.
    if (pm->last) {
      c->flushClients(std::chrono::seconds(1));
      return;
    }
    c->flushClients(base::Duration(0));
  }
}

// The caller holds mu and holds it again on return, but it may be released in between when the
// queue is full. Do not carry iterators or earlier checks of guarded state across this call. After
// shutdown has taken the queue away, the message is dropped silently.
void Server::sendInternalMsg(const std::string& subject, const std::string& reply, std::shared_ptr<EventMsg> msg,
                             bool stamp) {
  if (!sys || !sys->sendq) return;
  // A copy of the channel, because sys may be gone by the time a waiting send goes on.
  auto q = sys->sendq;
  auto pm = std::make_shared<pubMsg>();
  pm->sub = subject;
  pm->rply = reply;
  pm->msg = std::move(msg);
  pm->stamp = stamp;
  // Passes a copy of the pointer, so pm is still there for the waiting send below.
  if (q.TrySend(pm) == base::ChanStatus::kOk) return;
  // The send loop takes mu on each pass. Waiting for room with the lock held would stop the very
  // loop that makes room.
  mu.unlock();
  (void)q.Send(std::move(pm));
  mu.lock();
}

// For callers that do not hold mu, such as the connection events.
void Server::sendInternalMsgLocked(const std::string& subject, const std::string& reply,
                                   std::shared_ptr<EventMsg> msg, bool stamp) {
  std::lock_guard<base::Mutex> g(mu);
  sendInternalMsg(subject, reply, std::move(msg), stamp);
}

// ---------------------------------------------------------------- internal subscriptions

Result<SubPtr> Server::systemSubscribe(const std::string& subject, bool internalOnly, msgHandler cb) {
  if (!eventsOn()) return base::Unexpected(ErrNoSystemAccount);
  if (!cb) return base::Unexpected(ErrNoHandler);
  ClientPtr c;
  std::string sid;
  {
    std::lock_guard<base::Mutex> g(mu);
    if (!sys || !sys->subs) return base::Unexpected(ErrNoSystemAccount);
    // The handler is stored under its id before the subscription is processed, so a message that
    // arrives at once already finds it.
    sid = std::to_string(sys->sid++);
    (*sys->subs)[sid] = std::move(cb);
    c = sys->client;
  }
  // The same argument text a SUB line carries: subject "foo" with id 7 becomes "foo 7".
  std::string arg = subject + " " + sid;
  bool trace;
  {
    std::lock_guard<base::Mutex> g(c->mu);
    trace = c->trace;
  }
  if (trace) c->traceOp("<<- %s", "SUB", arg);
  auto [sub, err] = c->processSub(arg, internalOnly);
  if (err) return base::Unexpected(err);
  return sub;
}

// Finds the handler by subscription id and runs it with mu released, since handlers such as
// statszReq lock mu themselves.
void Server::DeliverInternalMsg(const SubPtr& sub, Client* c, std::string_view subject, std::string_view reply,
                                std::string_view msg) {
  if (!sub) return;
  msgHandler h;
  {
    std::lock_guard<base::Mutex> g(mu);
    // Ids are unique only within one client. Without the client check, another client's
    // subscription "1" would reach the first system handler.
    if (!eventsEnabled() || !sys->subs || sub->client != sys->client) return;
    auto it = sys->subs->find(sub->sid);
    if (it == sys->subs->end()) return;
    // Copied, so the handler stays valid if shutdown clears the map while it runs.
    h = it->second;
  }
  if (h) h(sub, c, std::string(subject), std::string(reply), msg);
}

// Second step for replies: one wildcard subscription takes them all, and the full subject picks
// the waiting handler here. A reply that no one is registered for is dropped.
void Server::inboxReply(const SubPtr& sub, Client* c, const std::string& subject, const std::string& reply,
                        std::string_view msg) {
  msgHandler h;
  {
    std::lock_guard<base::Mutex> g(mu);
    if (!eventsEnabled() || !sys->replies) return;
    auto it = sys->replies->find(subject);
    if (it == sys->replies->end()) return;
    h = it->second;
  }
  if (h) h(sub, c, subject, reply, msg);
}

// Builds a reply subject that the inbox subscription matches. It reads sys without locking, so the
// caller holds mu.
std::string Server::newRespInbox() {
  static const char* digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  static base::Mutex rmu;
  static std::mt19937_64 rng{std::random_device{}()};
  uint64_t r;
  {
    std::lock_guard<base::Mutex> g(rmu);
    // The generator is shared by all threads, hence its own lock. The mask clears the top bit and
    // leaves 63 random bits.
    r = rng() & 0x7fffffffffffffffULL;
  }
  // "$SYS._INBOX." has 12 characters, the server hash 6 and the dot after it 1. Cutting at 19
  // therefore removes just the final wildcard.
  std::string out = sys ? sys->inboxPre.substr(0, 19) : std::string();
  for (int i = 0; i < 8; i++) {
    // The lowest digit comes first. A value of 64 gives "2", then "1", then six zeros: "21000000".
    out.push_back(digits[r % 62]);
    r /= 62;
  }
  return out;
}

// Makes the send loop run its setup again and waits until it takes the signal. mu is released
// before the wait because that setup locks it.
void Server::resetEventing() {
  base::Chan<base::Unit> reset;
  {
    std::lock_guard<base::Mutex> g(mu);
    if (!sys) return;
    reset = sys->resetCh;
  }
  base::Chan<base::Unit>::SendCase sc(reset, base::Unit{});
  // Without this case the call would wait for ever if the loop had already left because the server
  // is quitting.
  base::Chan<base::Unit>::RecvCase qc(quitCh);
  (void)base::Select({&sc, &qc}, {});
}

// ---------------------------------------------------------------- shutdown

void Server::sendShutdownEvent() {
  base::Chan<std::shared_ptr<pubMsg>> q;
  auto pm = std::make_shared<pubMsg>();
  {
    std::lock_guard<base::Mutex> g(mu);
    if (!sys || !sys->sendq) return;
    pm->sub = "$SYS.SERVER." + info.ID + ".SHUTDOWN";
    q = sys->sendq;
    // Cleared in the same locked section that takes the queue, so later calls of sendInternalMsg
    // find none and return. Dropping the maps stops the delivery of system messages to handlers.
    sys->sendq = {};
    sys->subs.reset();
    sys->replies.reset();
  }
  // Tells the loop to end after this message. It is sent with mu released, since the queue may be
  // full.
  pm->last = true;
  (void)q.Send(std::move(pm));
}

// Tears the system account down in a fixed order: timers, shutdown event, end of the loop,
// channels, account timers and last the shared state.
void Server::shutdownEventing() {
  // Has to be called while running is still set. Otherwise this returns at once, and the loop,
  // which makes the same check, would leave without publishing the shutdown event.
  if (!eventsRunning()) return;
  std::shared_ptr<internal> st;
  {
    std::lock_guard<base::Mutex> g(mu);
    st = sys;
    if (!st) return;
    for (base::Timer* t : {&st->sweeper, &st->stmr}) {
      if (*t) t->Stop();
      *t = {};
    }
  }
  base::Chan<std::shared_ptr<pubMsg>> q;
  {
    // Fetched before sendShutdownEvent clears the field, so that the queue can still be closed
    // below.
    std::lock_guard<base::Mutex> g(mu);
    q = st->sendq;
  }
  sendShutdownEvent();
  // Waits without holding mu, which the loop needs to reach the last message.
  st->wg.Wait();
  // A sender that took the queue before the shutdown event and waits for
  // room would wait for ever once the loop is gone.
  q.Close();
  st->resetCh.Close();
  std::lock_guard<base::Mutex> g(mu);
  for (auto& a : accounts.Values()) {
    {
      // The account lock guards ctmr, and is released again before clearEventing is called.
      std::unique_lock<base::RWMutex> ag(a->mu);
      if (a->ctmr) {
        a->ctmr.Stop();
        a->ctmr = {};
      }
    }
    a->clearEventing();
  }
  sys.reset();
  eventsOn_.store(false, std::memory_order_relaxed);
  sysSend_.reset();
}

// ---------------------------------------------------------------- event tracking

void Server::initEventTracking() {
  std::string id, shash;
  {
    std::lock_guard<base::Mutex> g(mu);
    if (!eventsEnabled()) return;
    id = info.ID;
    shash = sys->shash;
  }
  using H = std::function<void(Client*, const std::string&, const std::string&, std::string_view)>;
  // Wraps systemSubscribe for handlers that do not need the subscription itself. A failure is
  // logged and the remaining subscriptions are still set up.
  auto sub = [this](const std::string& subject, H h, const char* what = "tracking", bool internalOnly = false) {
    auto cb = [h = std::move(h)](const SubPtr&, Client* c, const std::string& subj, const std::string& rep,
                                 std::string_view m) { h(c, subj, rep, m); };
    if (auto r = systemSubscribe(subject, internalOnly, std::move(cb)); !r)
      Errorf("Error setting up internal %s: %s", what, r.error());
  };
  // The subscriptions take the ids "1" to "24" in this order.
  const std::string inbox = "$SYS._INBOX." + shash + ".*";
  if (auto r = systemSubscribe(inbox, false,
                               [this](const SubPtr& s, Client* c, const std::string& subj, const std::string& rep,
                                      std::string_view m) { inboxReply(s, c, subj, rep, m); });
      !r)
    Errorf("Error setting up internal tracking: %s", r.error());
  {
    std::lock_guard<base::Mutex> g(mu);
    // Stored with its wildcard at the end, which newRespInbox cuts off.
    if (sys) sys->inboxPre = inbox;
  }
  auto conns = [this](Client*, const std::string& subj, const std::string& rep, std::string_view m) {
    remoteConnsUpdate(subj, rep, m);
  };
  sub("$SYS.SERVER.ACCOUNT.*.CONNS", conns);
  // The reply subject that enableAccountTracking names, so the answers to its requests go through
  // the same handler as the regular updates.
  sub("$SYS._INBOX_." + id, conns);
  sub("$SYS.REQ.ACCOUNT.*.CONNS",
      [this](Client*, const std::string& subj, const std::string& rep, std::string_view m) {
        connsRequest(subj, rep, m);
      });
  sub("$SYS.REQ.ACCOUNT.NSUBS",
      [this](Client*, const std::string&, const std::string& rep, std::string_view m) { nsubsRequest(rep, m); });
  sub("$SYS.SERVER.*.SHUTDOWN",
      [this](Client*, const std::string& subj, const std::string&, std::string_view) { remoteServerShutdown(subj); });
  sub("$SYS.ACCOUNT.*.CLAIMS.UPDATE",
      [this](Client*, const std::string& subj, const std::string& rep, std::string_view m) {
        accountClaimUpdate(subj, rep, m);
      });
  // One handler for two subjects: the first names this server by id, the second is the same on
  // each server, so a ping reaches them all.
  auto statsz = [this](Client*, const std::string&, const std::string& rep, std::string_view) { statszReq(rep); };
  sub("$SYS.REQ.SERVER." + id + ".STATSZ", statsz);
  sub("$SYS.REQ.SERVER.PING", statsz);
  for (const char* page : {"VARZ", "SUBSZ", "CONNZ", "ROUTEZ", "GATEWAYZ", "LEAFZ"}) {
    // The page name is copied into the handler, which outlives this loop. Each page again gets a
    // subject with the id and a shared one.
    auto h = [this, p = std::string(page)](Client*, const std::string&, const std::string& rep, std::string_view m) {
      pageRequest(p, rep, m);
    };
    sub("$SYS.REQ.SERVER." + id + "." + page, h);
    sub(std::string("$SYS.REQ.SERVER.PING.") + page, h);
  }
  sub("$SYS.ACCOUNT.*.LEAFNODE.CONNECT",
      [this](Client*, const std::string& subj, const std::string& rep, std::string_view m) {
        leafNodeConnected(subj, rep, m);
      });
  sub("$SYS.LATENCY.M2." + shash,
      [this](Client*, const std::string& subj, const std::string& rep, std::string_view m) {
        remoteLatencyUpdate(subj, rep, m);
      },
      "latency tracking");
  // Kept on this server: each server counts for its own clients.
  sub("$SYS.DEBUG.SUBSCRIBERS",
      [this](Client* c, const std::string&, const std::string& rep, std::string_view m) {
        debugSubscribers(c, rep, m);
      },
      "debug service for subscribers", true);
}

// An error is only logged, so the installation of the account goes on without the export.
void Server::addSystemAccountExports(const std::shared_ptr<Account>& acc) {
  if (!eventsOn() || !acc) return;
  if (auto err = acc->AddServiceExportWithResponse("$SYS.DEBUG.SUBSCRIBERS", ServiceRespType::Singleton, nullptr))
    Errorf("Error adding system service export for %s: %s", base::Quote("$SYS.DEBUG.SUBSCRIBERS"), err);
}

// Asks the other servers for their connection counts of this account. They answer through
// connsRequest, and remoteConnsUpdate takes the answers in. The caller holds mu.
void Server::enableAccountTracking(Account* acc) {
  if (!acc || !eventsEnabled()) return;
  auto m = std::make_shared<AccNumConnsReq>();
  m->Account = acc->Name;
  sendInternalMsg("$SYS.REQ.ACCOUNT." + acc->Name + ".CONNS", "$SYS._INBOX_." + info.ID, std::move(m), true);
}

// Reports this server's connections and keeps the account's heartbeat going. The caller holds mu
// but not acc->mu, which is taken here twice and left free in between, because queueing may wait.
void Server::sendAccConnsUpdate(Account* acc, const std::string& subject) {
  if (!acc || !eventsEnabled()) return;
  auto m = std::make_shared<AccountNumConnsMsg>();
  int local;
  {
    std::shared_lock<base::RWMutex> g(acc->mu);
    m->Account = acc->Name;
    int total = acc->clients ? static_cast<int>(acc->clients->size()) : 0;
    // With 10 clients, of which 1 is a system client and 2 are leaf nodes, local is 7. The message
    // then reports 7 connections, 2 leaf nodes and 9 in total.
    local = total - acc->sysclients - acc->nleafs;
    m->Conns = local;
    m->LeafNodes = acc->nleafs;
    m->TotalConns = local + acc->nleafs;
  }
  sendInternalMsg(subject, "", std::move(m), true);
  std::unique_lock<base::RWMutex> g(acc->mu);
  // Once no local clients are left, the zero just queued is the last update and the heartbeat
  // stops.
  if (local == 0) {
    if (acc->ctmr) {
      acc->ctmr.Stop();
      acc->ctmr = {};
    }
  } else if (acc->ctmr) {
    // Counts the interval from this update, so one caused by a change also puts off the next
    // periodic one.
    acc->ctmr.Reset(EventsHeartbeat());
  } else {
    // Weak pointers, so a pending timer keeps neither the server nor the account alive. When it
    // fires, accConnsUpdate comes back here and arms it again, which makes the update periodic.
    std::weak_ptr<Server> ws = weak_from_this();
    std::weak_ptr<Account> wa = acc->weak_from_this();
    acc->ctmr = base::AfterFunc(EventsHeartbeat(), [ws, wa] {
      auto s = ws.lock();
      auto a = wa.lock();
      if (s && a) s->accConnsUpdate(a.get());
    });
  }
}

// Entry for the timer, which runs without mu.
void Server::accConnsUpdate(Account* acc) {
  std::lock_guard<base::Mutex> g(mu);
  if (!acc || !eventsEnabled()) return;
  sendAccConnsUpdate(acc, "$SYS.SERVER.ACCOUNT." + acc->Name + ".CONNS");
}

void Server::connsRequest(const std::string&, const std::string& reply, std::string_view msg) {
  if (!eventsRunning()) return;
  // With exceptions turned off, bad input comes back as a discarded value, which is tested next.
  auto j = json::parse(msg, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    ClientPtr c = SystemClientForLog();
    if (c) c->Errorf("Error unmarshalling account connections request message: invalid JSON");
    return;
  }
  auto acc = accounts.Load(textField(j, "acc"));
  // A server with nothing to report stays silent instead of answering with zero.
  if (!acc || acc->NumLocalConnections() == 0) return;
  std::lock_guard<base::Mutex> g(mu);
  sendAccConnsUpdate(acc.get(), reply);
}

// Takes in another server's counts for an account. Accounts that are not loaded here are ignored.
void Server::remoteConnsUpdate(const std::string&, const std::string&, std::string_view msg) {
  if (!eventsRunning()) return;
  auto j = json::parse(msg, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    ClientPtr c = SystemClientForLog();
    if (c) c->Errorf("Error unmarshalling account connection event message: invalid JSON");
    return;
  }
  auto acc = accounts.Load(textField(j, "acc"));
  if (!acc) return;
  AccountNumConns m;
  m.Account = acc->Name;
  uint64_t seq = 0;
  if (const json* srvj = findKeyFold(j, "server")) {
    m.serverID = textField(*srvj, "id");
    // A missing or negative sequence number leaves seq at 0.
    if (const json* v = findKeyFold(*srvj, "seq"); v && v->is_number_unsigned()) seq = v->get<uint64_t>();
  }
  m.Conns = intField(j, "conns");
  m.LeafNodes = intField(j, "leafnodes");
  std::lock_guard<base::Mutex> g(mu);
  // Tested again because mu was free since the check at the top, and a shutdown may have come in
  // between.
  if (!running || !eventsEnabled()) return;
  // The server receives its own updates through its subscription. Taking them in would count local
  // connections a second time as remote ones.
  if (m.serverID == info.ID) {
    sys->client->Debugf("Processing our own account connection event message: ignored");
    return;
  }
  acc->updateRemoteServer(m);
  updateRemoteServer(m.serverID, seq);
}

// Anyone in the system account, or behind a route, can publish here: the
// update goes through the claim checks, so a JWT that is not signed by a
// trusted operator, or that names another account, changes nothing.
void Server::accountClaimUpdate(const std::string& subject, const std::string&, std::string_view msg) {
  if (!eventsOn()) return;
  auto toks = subjectTokens(subject);
  // "$SYS.ACCOUNT.A.CLAIMS.UPDATE" splits into five tokens with the account name at index 2. The
  // check keeps that access within the list.
  if (toks.size() < 5) {
    Debugf("Received account claims update on bad subject %s", base::Quote(subject));
    return;
  }
  auto acc = accounts.Load(std::string(toks[2]));
  if (!acc) return;
  (void)updateAccountWithClaimJWT(acc, std::string(msg));
}

// ---------------------------------------------------------------- leaf nodes and gateways

void Server::sendLeafNodeConnect(Account* acc) {
  std::string name;
  {
    std::lock_guard<base::Mutex> g(mu);
    if (!acc || !eventsEnabled() || !gateway || !gateway->enabled) return;
    // Copied under mu, because the switch to interest mode below runs after the lock is released.
    name = acc->Name;
    sendLeafNodeConnectMsg(name);
  }
  gateway->switchAccountToInterestMode(name);
}

// The caller holds mu and, since sendInternalMsg may release it, must not be iterating over
// guarded state.
void Server::sendLeafNodeConnectMsg(const std::string& accName) {
  auto m = std::make_shared<AccNumConnsReq>();
  m->Account = accName;
  sendInternalMsg("$SYS.ACCOUNT." + accName + ".LEAFNODE.CONNECT", "", std::move(m), true);
}

// The receiving side of sendLeafNodeConnectMsg: each server with a gateway switches the named
// account as well.
void Server::leafNodeConnected(const std::string&, const std::string&, std::string_view msg) {
  auto j = json::parse(msg, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    if (ClientPtr c = SystemClientForLog())
      c->Errorf("Error unmarshalling account connections request message: invalid JSON");
    return;
  }
  std::string name = textField(j, "acc");
  {
    std::lock_guard<base::Mutex> g(mu);
    if (name.empty() || !eventsEnabled() || !gateway || !gateway->enabled) return;
  }
  // The lookup can fail or yield a null account, and both are tested. It runs with mu released.
  if (auto acc = lookupAccount(name); acc && *acc) gateway->switchAccountToInterestMode(name);
}

// The caller holds mu. The set merges accounts, so three leaf nodes in accounts A, A and B send
// two messages.
void Server::ensureGWsInterestOnlyForLeafNodes() {
  if (!gateway || !gateway->enabled || leafs.empty()) return;
  std::set<std::string> names;
  for (const auto& [id, c] : leafs) {
    std::lock_guard<base::Mutex> g(c->mu);
    if (c->acc) names.insert(c->acc->AccountName());
  }
  // Queueing may release mu: the names are collected first.
  for (const auto& n : names) sendLeafNodeConnectMsg(n);
}

// ---------------------------------------------------------------- system requests

void Server::statszReq(const std::string& reply) {
  std::lock_guard<base::Mutex> g(mu);
  // Without a reply subject there is nowhere to send the answer.
  if (!eventsEnabled() || reply.empty()) return;
  sendStatsz(reply);
}

// ---------------------------------------------------------------- connection events

void Server::accountConnectEvent(Client& c) {
  std::shared_ptr<Account> gacc;
  {
    std::lock_guard<base::Mutex> g(mu);
    if (!eventsEnabled()) return;
    // Copied under mu and compared below under c.mu, so the two locks are not held together.
    // Connections in this account raise no event.
    gacc = this->gacc;
  }
  auto m = std::make_shared<ConnectEventMsg>();
  std::string accName;
  {
    std::lock_guard<base::Mutex> g(c.mu);
    if (!c.acc || c.acc.get() == static_cast<AccountLink*>(gacc.get())) return;
    m->Client = clientInfoLocked(c);
    accName = c.acc->AccountName();
  }
  sendInternalMsgLocked("$SYS.ACCOUNT." + accName + ".CONNECT", "", std::move(m), true);
}

// Same filter as for the connect event. The record is filled under c.mu and queued after that lock
// is released, because queueing takes mu and may wait.
void Server::accountDisconnectEvent(Client& c, WallTime now, const std::string& reason) {
  std::shared_ptr<Account> gacc;
  {
    std::lock_guard<base::Mutex> g(mu);
    if (!eventsEnabled()) return;
    gacc = this->gacc;
  }
  auto m = std::make_shared<DisconnectEventMsg>();
  std::string accName;
  {
    std::lock_guard<base::Mutex> g(c.mu);
    if (!c.acc || c.acc.get() == static_cast<AccountLink*>(gacc.get())) return;
    m->Client = clientInfoLocked(c);
    m->Client.Stop = now;
    // A round trip that was not measured stays empty and is left out of the JSON.
    if (c.rtt.count() > 0) m->Client.RTT = base::DurationString(c.rtt);
    // Told from the client's side: the server's inbound counters become Sent and its outbound ones
    // Received.
    m->Sent = {c.inMsgs.load(), c.inBytes.load()};
    m->Received = {c.outMsgs.load(), c.outBytes.load()};
    m->Reason = reason;
    accName = c.acc->AccountName();
  }
  sendInternalMsgLocked("$SYS.ACCOUNT." + accName + ".DISCONNECT", "", std::move(m), true);
}

// Published under the server's id and not under an account, since a client that failed to
// authenticate may have none. Its record then shows N/A, and no account is filtered out.
void Server::sendAuthErrorEvent(Client& c) {
  std::string id;
  {
    std::lock_guard<base::Mutex> g(mu);
    if (!eventsEnabled()) return;
    id = info.ID;
  }
  auto now = base::WallClock::now();
  auto m = std::make_shared<DisconnectEventMsg>();
  {
    std::lock_guard<base::Mutex> g(c.mu);
    m->Client = clientInfoLocked(c);
    m->Client.Stop = now;
    if (c.rtt.count() > 0) m->Client.RTT = base::DurationString(c.rtt);
    m->Sent = {c.inMsgs.load(), c.inBytes.load()};
    m->Received = {c.outMsgs.load(), c.outBytes.load()};
    m->Reason = ClosedStateString(AuthenticationFailure);
  }
  sendInternalMsgLocked("$SYS.SERVER." + id + ".CLIENT.AUTH.ERR", "", std::move(m), true);
}

// Locks mu, so the handlers call it before taking the lock. The shared pointer stays usable after
// the lock is released.
ClientPtr Server::SystemClientForLog() {
  std::lock_guard<base::Mutex> g(mu);
  return sys ? sys->client : nullptr;
}

// Gives 0 before installation, and again once the shutdown event has taken the queue away, even if
// messages are still waiting in it.
size_t Server::SystemSendQueueLen() {
  std::lock_guard<base::Mutex> g(mu);
  return sys && sys->sendq ? sys->sendq.Len() : 0;
}

}  // namespace torvan::broker::server::vuzivo::server
