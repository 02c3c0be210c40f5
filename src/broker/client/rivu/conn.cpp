// Connection creation, the first connect, the transport, the handshake,
// INFO processing and the connected-server accessors.
#include "broker/client/rivu/conn.h"

#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <random>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "base/tls/tls.h"
#include "base/text.h"
#include "broker/pkg/nkeys/nkeys.h"

namespace torvan::broker::client::rivu {

namespace nkeys = pkg::nkeys;

// ---------------------------------------------------------------- errors

base::Error NewProtoErr(std::string_view description) {
  std::string text = "rivu: " + std::string(description);
  static const base::Error* known[] = {
      &ErrAuthorization, &ErrAuthExpired, &ErrAuthRevoked, &ErrAccountAuthExpired, &ErrStaleConnection,
      &ErrMaxConnectionsExceeded, &ErrNoServers, &ErrTimeout, &ErrConnectionClosed, &ErrMaxPayload,
  };
  // The comparison uses a lowered copy. On a match the result keeps the server's own spelling and
  // carries the known error as its cause, so callers can still recognise it.
  std::string lower = base::ToLower(text);
  for (const base::Error* k : known)
    if (k->Text() == lower) return base::Error::WithCause(std::move(text), *k);
  return base::Error::New(std::move(text));
}

// ------------------------------------------------------- callback queue

void AsyncCallbacks::append(std::unique_ptr<Entry> e) {
  // The raw pointer is taken before the entry moves into the chain. Entries own their successors
  // from head on, and tail merely points at the last one; it is null when the queue is empty.
  // Requires mu held.
  Entry* raw = e.get();
  if (tail) {
    tail->next = std::move(e);
  } else {
    head = std::move(e);
  }
  tail = raw;
}

void AsyncCallbacks::kick() {
  // At most one dispatch task exists at a time, which is what keeps callbacks in order and one
  // after another. Nothing runs before start or after the end marker was taken.
  if (!started_ || running_ || ended_ || !head) return;
  auto o = owner_.lock();
  if (!o) return;
  running_ = true;
  // The task holds the owner, which keeps this queue alive while it runs. If no task can be
  // started the entries stay queued, and the next kick tries again.
  if (!base::GoNext([this, o = std::move(o)] { dispatch(); })) running_ = false;
}

void AsyncCallbacks::push(std::function<void()> f) {
  if (!f) return;  // a missing callback is never queued
  auto e = std::make_unique<Entry>();
  e->f = std::move(f);
  std::lock_guard l(mu);
  if (ended_) return;  // never runs; its captures go outside the lock (e)
  append(std::move(e));
  kick();
}

void AsyncCallbacks::close() {
  std::lock_guard l(mu);
  if (ended_) return;
  // An entry without a function is the end marker; push refuses empty functions, so the two cannot
  // be confused. Callbacks queued before it still run.
  append(std::make_unique<Entry>());
  kick();
}

void AsyncCallbacks::start(std::shared_ptr<void> owner) {
  std::lock_guard l(mu);
  // Callbacks may be pushed before this call; they wait in the queue and the kick below sets them
  // going.
  owner_ = owner;
  started_ = true;
  kick();
}

void AsyncCallbacks::dispatch() {
  for (;;) {
    std::unique_ptr<Entry> e, rest;
    {
      std::lock_guard l(mu);
      // The empty test and the clearing of running_ share one lock hold, so a push that comes just
      // after sees no running task and starts a new one. No entry is left stranded.
      if (!head) {
        running_ = false;
        return;
      }
      e = std::move(head);
      head = std::move(e->next);
      if (!head) tail = nullptr;
      if (!e->f) {
        ended_ = true;
        running_ = false;
        // The entries behind the marker are unlinked one at a time below; dropping the head alone
        // would destroy them through nested destructors, as deep as the queue is long.
        rest = std::move(head);
        tail = nullptr;
      }
    }
    if (!e->f) {
      // What was queued after the end never runs; it goes outside the lock.
      while (rest) rest = std::move(rest->next);
      return;
    }
    // Runs without the lock, so a callback may itself push or close.
    e->f();
  }
}

// ------------------------------------------------------------- creation

Conn::Conn(Tag) {}

Conn::~Conn() = default;

void FillDefaults(Options& o) {
  // Zero stands for "not set". A negative value is kept, and createConn answers a negative Timeout
  // with ErrBadTimeout. Timeout is filled in before the dialer, which copies it.
  if (o.MaxPingsOut == 0) o.MaxPingsOut = kDefaultMaxPingsOut;
  if (o.SubChanLen == 0) o.SubChanLen = kDefaultMaxChanLen;
  if (o.ReconnectBufSize == 0) o.ReconnectBufSize = kDefaultReconnectBufSize;
  if (o.Timeout == base::Duration::zero()) o.Timeout = kDefaultTimeout;
  if (!o.Dialer) {
    o.Dialer = std::make_shared<Dialer>();
    o.Dialer->Timeout = o.Timeout;
  }
}

namespace {

// Tests the same fields that FillDefaults fills, so the two must change together. A complete
// record is then shared by connections without a copy.
bool lacksDefaults(const Options& o) {
  return o.MaxPingsOut == 0 || o.SubChanLen == 0 || o.ReconnectBufSize == 0 ||
         o.Timeout == base::Duration::zero() || !o.Dialer;
}

template <class F>
void setIfAny(F& to, F&& from) {
  if (from) to = std::move(from);
}

}  // namespace

base::Result<std::shared_ptr<Conn>> Connect(const Options& opts) {
  auto o = std::make_shared<Options>(opts);
  FillDefaults(*o);
  return Connect(std::move(o), ConnHandlers{});
}

// The options record is shared and read-only, so a connection that must change it first takes a
// copy of its own. The reference is good until Opts is replaced again.
Options& Conn::ownOpts() {
  auto o = std::make_shared<Options>(*Opts);
  Options& mine = *o;
  Opts = std::move(o);
  return mine;
}

base::Result<std::shared_ptr<Conn>> Connect(std::shared_ptr<const Options> opts, ConnHandlers h) {
  auto nc = std::make_shared<Conn>(Conn::Tag{});
  if (lacksDefaults(*opts)) {
    auto own = std::make_shared<Options>(*opts);
    FillDefaults(*own);
    opts = std::move(own);
  }
  nc->Opts = std::move(opts);
  const Options& o = *nc->Opts;
  // Contradictory credentials are refused before any server is dialled.
  if (o.UserJWT && !o.Nkey.empty()) return base::Unexpected(ErrNkeyAndUser);
  if (!o.Nkey.empty() && !o.SignatureCB) return base::Unexpected(ErrNkeyButNoSigCB);
  ConnHandlers& cbs = nc->cbs;
  // The handlers from the options come first, then those passed in h replace them one by one; an
  // empty one in h leaves the option's handler in force.
  cbs = {o.ClosedCB, o.DisconnectedCB, o.DisconnectedErrCB, o.ReconnectedCB, o.DiscoveredServersCB, o.AsyncErrorCB};
  setIfAny(cbs.ClosedCB, std::move(h.ClosedCB));
  setIfAny(cbs.DisconnectedCB, std::move(h.DisconnectedCB));
  setIfAny(cbs.DisconnectedErrCB, std::move(h.DisconnectedErrCB));
  setIfAny(cbs.ReconnectedCB, std::move(h.ReconnectedCB));
  setIfAny(cbs.DiscoveredServersCB, std::move(h.DiscoveredServersCB));
  setIfAny(cbs.AsyncErrorCB, std::move(h.AsyncErrorCB));
  bool connected = false;
  {
    std::unique_lock l(nc->mu);
    if (auto e = nc->setupServerPool()) return base::Unexpected(e);
    if (!cbs.AsyncErrorCB) {
      cbs.AsyncErrorCB = [](Conn* c, Subscription* s, base::Error e) { defaultErrHandler(c, s, e); };
    }
    // setupServerPool may have replaced the record.
    const Options& cur = *nc->Opts;
    nc->bw = std::make_unique<Writer>(cur.ReconnectBufSize);
    nc->br = std::make_unique<Reader>();
    auto r = nc->connect();
    if (!r) return base::Unexpected(r.error());
    connected = *r;
    if (connected && cur.ConnectedCB) {
      // The callback is queued, not called, because mu is held here. It runs once the queue is
      // started below, after the lock is released.
      auto cb = cur.ConnectedCB;
      Conn* raw = nc.get();
      nc->push([cb, raw] { cb(raw); });
    }
  }
  // Also reached when the first connect failed but goes on in the background, so that handlers
  // work during the retries.
  nc->ach.start(nc);
  return nc;
}

void Conn::setup() {
  // Clears what a failed attempt on another server may have left behind; the pongs have a lock of
  // their own.
  subs.clear();
  {
    std::lock_guard p(pongMu);
    pongs.clear();
    pongsLive = true;
  }
  flushQueued = false;
}

base::Result<bool> Conn::connect() {
  // While this is set, processInfo does not announce discovered servers or lame duck mode. It is
  // cleared below when a server accepts, not when the retries move to the background.
  initc = true;
  base::Error last;
  // The size is read anew on each pass, because an INFO handled during the handshake may add
  // servers to the pool; these are then tried as well.
  for (size_t i = 0; i < srvPool.size(); i++) {
    current = srvPool[i];
    if (auto e = createConn()) {
      // A refused dial is forgotten: a pool that only refuses reports
      // "no servers available".
      last = e.Text().find("connection refused") != std::string::npos ? base::Error() : e;
      continue;
    }
    setup();
    if (auto e = processConnectInit()) {
      last = e;
      // The lock is given up around close and taken again before the next server, since the
      // caller's guard expects to hold it on return.
      mu.unlock();
      close(Status::DISCONNECTED, false, {});
      mu.lock();
      continue;
    }
    current->reconnects = 0;
    current->lastErr = {};
    last = {};
    break;
  }
  // No error is left but no connection either: the pool was empty, or the last failure was a
  // refused dial.
  if (!last && status != Status::CONNECTED) last = ErrNoServers;
  if (!last) {
    initc = false;
    return true;
  }
  // The writer collects output as pending data and the retries get a task of their own. The result
  // false is no error: the caller receives a usable connection that is not yet connected, and
  // ConnectedCB is not queued by Connect.
  if (Opts->RetryOnFailedConnect) {
    setup();
    status = Status::RECONNECTING;
    bw->switchToPending();
    auto self = shared_from_this();
    base::Go([self] { self->doReconnect(ErrNoServers); });
    return false;
  }
  current.reset();
  return base::Unexpected(last);
}

namespace {

// Host names resolved to "addr:port" texts (brackets for IPv6).
std::vector<std::string> resolve(const std::string& host, const std::string& port) {
  std::vector<std::string> out;
  addrinfo hints{};
  // Asking for stream sockets gives one entry per address instead of one for each socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = base::Blocking([&] { return getaddrinfo(host.c_str(), nullptr, &hints, &res); });
  // A failed lookup gives an empty list, and createConn then dials the host text as it stands.
  if (rc != 0 || !res) return out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, buf, sizeof buf);
    } else if (a->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    // The address "::1" with port 4222 becomes "[::1]:4222". Repeated addresses are dropped, so
    // the dial time is not shared out to duplicates.
    std::string hp = net::JoinHostPort(buf, port);
    if (std::find(out.begin(), out.end(), hp) == out.end()) out.push_back(hp);
  }
  freeaddrinfo(res);
  return out;
}

bool isIPText(const std::string& h) {
  unsigned char b[16];
  return inet_pton(AF_INET, h.c_str(), b) == 1 || inet_pton(AF_INET6, h.c_str(), b) == 1;
}

}  // namespace

base::Error Conn::createConn() {
  if (Opts->Timeout < base::Duration::zero()) return ErrBadTimeout;
  if (currentServer().first < 0) return ErrNoServers;
  // An in-process connection needs neither name lookup nor dial, and skips the URL scheme's TLS
  // and WebSocket steps.
  if (Opts->InProcessServer) {
    auto c = Opts->InProcessServer->InProcessConn();
    if (!c) return base::Error::WithCause("failed to get in-process connection: " + c.error().Text(), c.error());
    bindToNewConn(*c);
    return {};
  }
  const URL& u = current->url;
  std::vector<std::string> hosts;
  if (isIPText(u.hostname)) {
    hosts.push_back(u.host);
  } else {
    hosts = resolve(u.hostname, u.port);
    if (hosts.empty()) hosts.push_back(u.host);
  }
  if (hosts.size() > 1 && !Opts->NoRandomize) {
    // One generator per thread needs no lock and is seeded once. The shuffle merely spreads
    // clients over the addresses of a name.
    static thread_local std::mt19937_64 r(static_cast<uint64_t>(base::Now().time_since_epoch().count()));
    std::shuffle(hosts.begin(), hosts.end(), r);
  }
  // The dial shares the connection's time limit: a peer that never accepts
  // must not hold the lock for ever.
  base::Duration per = Opts->Dialer && Opts->Dialer->Timeout > base::Duration::zero()
                           ? Opts->Dialer->Timeout / static_cast<int64_t>(hosts.size())
                           : Opts->Timeout;
  base::Result<net::ConnPtr> c = base::Unexpected(ErrNoServers);
  for (const auto& hp : hosts) {
    // With a dialer timeout of 2 s and four addresses each gets 500 ms. A custom dialer, or a
    // dialer without a positive timeout, gets the whole Timeout for each address.
    base::Deadline dl = base::DeadlineIn(Opts->CustomDialer ? Opts->Timeout : per);
    c = Opts->CustomDialer ? Opts->CustomDialer->Dial("tcp", hp, dl) : net::DialTCP(hp, dl);
    if (c) break;
  }
  if (!c) return c.error();
  net::ConnPtr t = *c;
  if (u.scheme == "wss") {
    // The upgrade request itself travels inside TLS.
    t->SetDeadline(base::DeadlineIn(Opts->Timeout));
    auto tt = tlsClient(t);
    t->SetDeadline(base::kNoDeadline);
    if (!tt) {
      t->Close();
      return tt.error();
    }
    t = *tt;
  }
  // Comes after the TLS step, so that for wss the upgrade runs over the wrapped transport. Reader
  // and writer are bound below, once all layers are in place.
  if (u.scheme == "ws" || u.scheme == "wss") {
    auto w = wsInitHandshake(t);
    if (!w) {
      t->Close();
      return w.error();
    }
    t = *w;
  }
  bindToNewConn(t);
  return {};
}

void Conn::bindToNewConn(net::ConnPtr c) {
  // Called again after a TLS upgrade: connection, writer and reader must change together, or one
  // side would go on with the bare transport.
  conn = std::move(c);
  bw->bind(conn, Opts->FlusherTimeout);
  br->bind(conn);
}

base::Error Conn::processConnectInit() {
  net::ConnPtr c = conn;
  c->SetDeadline(base::DeadlineIn(Opts->Timeout));
  // Lifts the deadline on every way out. It goes through nc->conn and not through c, because a TLS
  // upgrade may have replaced the connection in between.
  struct Clear {
    Conn* nc;
    ~Clear() {
      if (nc->conn) nc->conn->SetDeadline(base::kNoDeadline);
    }
  } clear{this};
  status = Status::CONNECTING;
  // The server speaks first: its INFO decides about TLS and brings the nonce that CONNECT signs,
  // so the CONNECT cannot be built earlier.
  if (auto e = processExpectedInfo()) return e;
  if (auto e = sendConnect()) return e;
  pout.store(0);
  if (Opts->PingInterval > base::Duration::zero()) {
    // A reconnect re-arms the existing timer. Its callback holds the connection weakly, so a
    // pending timer does not keep it alive.
    if (ptmr) {
      ptmr.Reset(Opts->PingInterval);
    } else {
      std::weak_ptr<Conn> w = weak_from_this();
      ptmr = base::AfterFunc(Opts->PingInterval, [w] {
        if (auto nc = w.lock()) nc->processPingTimer();
      });
    }
  }
  // Counted before the task starts, so that a waiter cannot miss it; the reader gives the count
  // back when it ends. It starts after the handshake because sendConnect reads the answer from the
  // same reader.
  wg.Add(1);
  auto self = shared_from_this();
  base::Go([self] { self->readLoop(); });
  if (ws) wsHandshakeDone();
  return {};
}

base::Error Conn::processExpectedInfo() {
  base::Error e;
  std::string line = br->ReadString('\n', &e);
  if (e) return e;
  std::string_view l = base::TrimSpace(line);
  // Splits at the first blank: `INFO {"port":4222}` gives the operation INFO and the rest as its
  // argument. A line without a blank has no argument, which processInfo accepts without changing
  // anything.
  size_t sp = l.find_first_of(" \t");
  std::string_view op = base::TrimSpace(l.substr(0, sp));
  std::string_view args = sp == std::string_view::npos ? std::string_view() : base::TrimSpace(l.substr(sp));
  if (op != "INFO") return ErrNoInfoReceived;
  if (auto pe = processInfo(args)) return pe;
  if (!Opts->Nkey.empty() && info.Nonce.empty()) return ErrNkeysNotSupported;
  // Over WebSocket the URL scheme has already settled whether TLS is used, so there is no upgrade
  // here.
  if (ws) return {};
  return checkForSecure();
}

base::Error Conn::checkForSecure() {
  // Wanting TLS fails if the server neither requires nor offers it. A server that requires it gets
  // it even if the options did not ask; a mere offer without that wish stays plain.
  if (Opts->Secure && !info.TLSRequired && !info.TLSAvailable) return ErrSecureConnWanted;
  if (Opts->Secure || info.TLSRequired) return makeTLSConn();
  return {};
}

namespace {

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

base::Result<std::unique_ptr<SSL_CTX, CtxFree>> newClientCtx(const TLSConfig& cfg) {
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return base::Unexpected(base::Error::New(base::tls::LastErrorText("tls: cannot create context")));
  SSL_CTX_set_min_proto_version(ctx.get(), cfg.MinVersion ? cfg.MinVersion : TLS1_2_VERSION);
  if (!cfg.InsecureSkipVerify) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // Given root certificates take the place of the system's set; they are not added to it.
    if (cfg.RootCAsPEM.empty()) {
      SSL_CTX_set_default_verify_paths(ctx.get());
    } else {
      X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
      for (const auto& pem : cfg.RootCAsPEM) {
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
          // The store takes a reference of its own, so the local one is released at once.
          X509_STORE_add_cert(store, x);
          X509_free(x);
        }
        BIO_free(bio);
      }
      // The loop above ends with a failed read at the end of the data, which leaves an entry in
      // the error queue; left there, it could show up in the text of a later failure.
      ERR_clear_error();
    }
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  }
  if (!cfg.CertPEM.empty()) {
    BIO* cb = BIO_new_mem_buf(cfg.CertPEM.data(), static_cast<int>(cfg.CertPEM.size()));
    X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(cfg.KeyPEM.data(), static_cast<int>(cfg.KeyPEM.size()));
    EVP_PKEY* pk = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    // The context takes its own references, so certificate and key are freed below on success and
    // on failure. A missing key or one that does not fit the certificate ends the connect.
    bool ok = x && pk && SSL_CTX_use_certificate(ctx.get(), x) == 1 && SSL_CTX_use_PrivateKey(ctx.get(), pk) == 1;
    if (x) X509_free(x);
    if (pk) EVP_PKEY_free(pk);
    if (!ok) return base::Unexpected(base::Error::New(base::tls::LastErrorText("tls: cannot use client certificate")));
  }
  return ctx;
}

}  // namespace

base::Result<net::ConnPtr> Conn::tlsClient(net::ConnPtr raw) {
  // A copy, because the server name filled in below belongs to this server and must not reach the
  // shared options.
  TLSConfig cfg = Opts->TLSConfig ? *Opts->TLSConfig : TLSConfig{};
  // The name configured by the user comes first, then the one kept with the server entry, then the
  // URL's host name.
  if (cfg.ServerName.empty()) cfg.ServerName = !current->tlsName.empty() ? current->tlsName : current->url.hostname;
  auto ctx = newClientCtx(cfg);
  if (!ctx) return base::Unexpected(ctx.error());
  auto t = base::tls::Conn::Client(std::move(raw), ctx->get(), cfg.ServerName);
  if (!t) return base::Unexpected(base::Error::New(base::tls::LastErrorText("tls: cannot create connection")));
  if (auto e = t->Handshake()) return base::Unexpected(e);
  return net::ConnPtr(t);
}

base::Error Conn::makeTLSConn() {
  // The dialer declares that no handshake is wanted here, so the connection is used as it was
  // dialled.
  if (Opts->CustomDialer && Opts->CustomDialer->SkipTLSHandshake()) return {};
  auto t = tlsClient(conn);
  if (!t) return t.error();
  bindToNewConn(*t);
  return {};
}

base::Error Conn::sendConnect() {
  auto proto = connectProto();
  if (!proto) return proto.error();
  // One write: a server that refuses the CONNECT answers and hangs up at
  // once, and a PING written after that would fail the login with a closed
  // connection instead of the server's answer.
  std::string out = std::move(*proto);
  out += "PING\r\n";
  if (auto e = bw->writeDirect({out})) return e;
  base::Error e;
  std::string line = br->ReadString('\n', &e);
  if (e) return e;
  // In verbose mode the server confirms the CONNECT with +OK before it answers the PING, so one
  // more line is read.
  if (Opts->Verbose && line == "+OK\r\n") {
    line = br->ReadString('\n', &e);
    if (e) return e;
  }
  // The server answers in order, so a PONG shows that the CONNECT before it was accepted.
  if (line == "PONG\r\n") {
    status = Status::CONNECTED;
    return {};
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.starts_with("-ERR")) {
    std::string desc = normalizeErr(line);
    base::Error pe = NewProtoErr(desc);
    // The lowered text is used to recognise login failures, while the returned error keeps the
    // server's spelling.
    if (base::Error ae = checkAuthError(base::ToLower(desc))) processAuthError(ae);
    return pe;
  }
  return base::Errorf("rivu: expected '{}', got '{}'", "PONG", line);
}

namespace {
void jsonStr(std::string& out, std::string_view key, std::string_view v) {
  out += '"';
  out += key;
  out += "\":";
  // Bytes that are not valid UTF-8 are replaced; by default dump would throw on them. The key is
  // written without escaping, so it must be plain text. The trailing comma is removed by
  // connectProto.
  out += nlohmann::json(std::string(v)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out += ',';
}
void jsonBool(std::string& out, std::string_view key, bool v) {
  out += '"';
  out += key;
  out += "\":";
  out += v ? "true" : "false";
  out += ',';
}
}  // namespace

base::Result<std::string> Conn::connectProto() {
  std::string user, pass, token, nkey;
  const URL& u = current->url;
  // A user part in the URL replaces all credentials of the options, the nkey included. "name:pw@"
  // gives user and password, "abc@" without a password gives a token.
  if (u.hasUser) {
    if (u.hasPassword) {
      user = u.user;
      pass = u.password;
    } else {
      token = u.user;
    }
  } else {
    user = Opts->User;
    pass = Opts->Password;
    token = Opts->Token;
    nkey = Opts->Nkey;
  }
  std::string jwt, sig;
  // Asked on each connect, so a reconnect picks up renewed credentials.
  if (Opts->UserJWT) {
    auto j = Opts->UserJWT();
    if (!j) return base::Unexpected(j.error());
    jwt = std::move(*j);
    if (!nkey.empty()) return base::Unexpected(ErrNkeyAndUser);
  }
  if (!jwt.empty() || !nkey.empty()) {
    if (!Opts->SignatureCB) return base::Unexpected(jwt.empty() ? ErrNkeyButNoSigCB : ErrUserButNoSigCB);
    // The signature covers the nonce of the INFO just received, so it must be made anew for each
    // connect. The raw signature is overwritten once its text form exists.
    auto s = Opts->SignatureCB(info.Nonce);
    if (!s) return base::Unexpected(base::Error::WithCause("error signing nonce: " + s.error().Text(), s.error()));
    sig = nkeys::Base64URLEncode(*s);
    std::fill(s->begin(), s->end(), 'x');
  }
  if (Opts->TokenHandler) {
    // A token from the URL or the options and a token handler exclude each other.
    if (!token.empty()) return base::Unexpected(ErrTokenAlreadySet);
    token = Opts->TokenHandler();
  }
  if (Opts->NoEcho && info.Proto < 1) return base::Unexpected(ErrNoEchoNotSupported);
  std::string j = "CONNECT {";
  jsonBool(j, "verbose", Opts->Verbose);
  jsonBool(j, "pedantic", Opts->Pedantic);
  if (!jwt.empty()) jsonStr(j, "jwt", jwt);
  if (!nkey.empty()) jsonStr(j, "nkey", nkey);
  if (!sig.empty()) jsonStr(j, "sig", sig);
  if (!user.empty()) jsonStr(j, "user", user);
  if (!pass.empty()) jsonStr(j, "pass", pass);
  if (!token.empty()) jsonStr(j, "auth_token", token);
  jsonBool(j, "tls_required", Opts->Secure);
  jsonStr(j, "name", Opts->Name);
  jsonStr(j, "lang", kLangString);
  jsonStr(j, "version", kVersion);
  j += "\"protocol\":" + std::to_string(kProtocol) + ",";
  jsonBool(j, "echo", !Opts->NoEcho);
  // Headers are switched on exactly when the server offers them, and no-responder answers go with
  // them.
  jsonBool(j, "headers", info.Headers);
  jsonBool(j, "no_responders", info.Headers);
  // Overwrites the comma left by the last field. The text is never empty here, since several
  // fields are written unconditionally.
  j.back() = '}';
  j += "\r\n";
  // The credentials leave only in the CONNECT text.
  std::fill(pass.begin(), pass.end(), 'x');
  std::fill(token.begin(), token.end(), 'x');
  return j;
}

// Turns "-ERR 'Authorization Violation'" into "Authorization Violation"; a line without prefix or
// quotes is merely trimmed.
std::string normalizeErr(std::string_view line) {
  std::string_view s = line;
  if (s.starts_with("-ERR")) s.remove_prefix(4);
  s = base::TrimSpace(s);
  while (!s.empty() && s.front() == '\'') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\'') s.remove_suffix(1);
  return std::string(s);
}

base::Result<ServerInfo> ParseServerInfo(std::string_view text) {
  // Parses without exceptions; malformed text and JSON that is not an object are both refused,
  // with at most 64 characters quoted.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return base::Unexpected(base::Error::New("rivu: invalid INFO json: " + std::string(text.substr(0, 64))));
  ServerInfo i;
  try {
    // A missing or null key keeps the field's default and an unknown key is ignored. A value of
    // the wrong type throws, and the handler below refuses the whole INFO, so a half-filled record
    // is not returned.
    auto str = [&](const char* k, std::string& out) {
      if (auto it = j.find(k); it != j.end() && !it->is_null()) out = it->get<std::string>();
    };
    auto num = [&](const char* k, auto& out) {
      if (auto it = j.find(k); it != j.end() && !it->is_null()) out = it->get<std::decay_t<decltype(out)>>();
    };
    auto flag = [&](const char* k, bool& out) {
      if (auto it = j.find(k); it != j.end() && !it->is_null()) out = it->get<bool>();
    };
    str("server_id", i.ID);
    str("server_name", i.Name);
    num("proto", i.Proto);
    str("version", i.Version);
    str("host", i.Host);
    num("port", i.Port);
    flag("headers", i.Headers);
    flag("auth_required", i.AuthRequired);
    flag("tls_required", i.TLSRequired);
    flag("tls_available", i.TLSAvailable);
    num("max_payload", i.MaxPayload);
    num("client_id", i.CID);
    str("client_ip", i.ClientIP);
    str("nonce", i.Nonce);
    str("cluster", i.Cluster);
    if (auto it = j.find("connect_urls"); it != j.end() && !it->is_null())
      i.ConnectURLs = it->get<std::vector<std::string>>();
    flag("ldm", i.LameDuckMode);
  } catch (const nlohmann::json::exception& e) {
    return base::Unexpected(base::Error::New(std::string("rivu: invalid INFO json: ") + e.what()));
  }
  return i;
}

base::Error Conn::processInfo(std::string_view text) {
  if (text.empty()) return {};
  auto ni = ParseServerInfo(text);
  if (!ni) return ni.error();
  // Replaced as a whole and only after the text decoded, so a bad INFO leaves the former one
  // untouched.
  info = std::move(*ni);
  if (!info.ConnectURLs.empty()) {
    if (addURLsFromInfo(info.ConnectURLs)) {
      if (!Opts->NoRandomize) shufflePool(1);
      // Callbacks go through the queue because mu is held here, and its task keeps the connection
      // alive for the captured pointer.
      if (!initc && cbs.DiscoveredServersCB) {
        auto cb = cbs.DiscoveredServersCB;
        push([cb, this] { cb(this); });
      }
    }
  }
  if (!initc && info.LameDuckMode && Opts->LameDuckModeHandler) {
    auto cb = Opts->LameDuckModeHandler;
    push([cb, this] { cb(this); });
  }
  return {};
}

void Conn::processAsyncInfo(std::string_view text) {
  std::lock_guard l(mu);
  // A later INFO that does not decode leaves the previous one in force.
  (void)processInfo(text);
  // The limit may change while connected, so the running parser is told. Before the reader starts
  // and after it ends there is no parser.
  if (ps) ps->setMaxPayload(info.MaxPayload);
}

// ------------------------------------------------------------ read loop

void Conn::readLoop() {
  {
    std::lock_guard l(mu);
    if (!ps) ps = std::make_unique<Parser>(this);
    ps->setMaxPayload(info.MaxPayload);
    // The connection was dropped before this task got to run. The count taken in
    // processConnectInit is given back here, as readOn will not be reached.
    if (!conn) {
      ps.reset();
      wg.Done();
      return;
    }
  }
  readOn();
}

void Conn::readOn() {
  for (;;) {
    if (br->parks()) {
      // Before the park, as the read buffer: a parked reader keeps no scratch.
      ps->Trim();
      // A parked reader gives up its task and comes back through readOn in a new one when woken.
      // Returning here leaves the count in wg untouched, since the reader goes on; if parking is
      // refused, the loop reads in place.
      if (br->park([self = shared_from_this()] {
            if (base::GoNext([self] { self->readOn(); })) return;
            // Out of memory for the task: the transport ends, and the reader
            // with it, so a reconnect does not wait for it.
            self->br->closeTransport();
            self->wg.Done();
          }))
        return;
    }
    base::Error e;
    std::string_view chunk = br->Read(&e);
    // The chunks queued behind it go in the same turn, without a look at
    // parking between each.
    while (!chunk.empty()) {
      // A parse failure ends the reader just as a read error does, and takes the place of an error
      // that came with the chunk.
      if (base::Error pe = ps->parse(chunk)) {
        e = pe;
        break;
      }
      chunk = br->ReadQueued();
    }
    if (e) {
      processOpErr(e);
      break;
    }
  }
  {
    std::lock_guard l(mu);
    // The parser goes before the count is given back, so a reader started after the wait builds
    // its own. The lock is needed because processAsyncInfo looks at ps.
    ps.reset();
  }
  wg.Done();
}

void Conn::processPing() {
  // The reader never waits for mu: a publisher may hold it while its write
  // waits for the server, and the server may be waiting for this reader to
  // take what it sends. The PONG then goes from a task of its own.
  std::unique_lock l(mu, std::try_to_lock);
  if (!l.owns_lock()) {
    if (base::Go([self = shared_from_this()] { self->sendProto("PONG\r\n"); })) return;
    l.lock();  // no task to be had: in place
  }
  (void)bw->appendString("PONG\r\n");
  kickFlusher();
}

void Conn::sendProto(std::string_view proto) {
  std::lock_guard l(mu);
  (void)bw->appendString(proto);
  kickFlusher();
}

// ----------------------------------------------------------- accessors

std::string Conn::ConnectedUrl() {
  std::shared_lock l(mu);
  // While reconnecting, and in any state other than CONNECTED, the answer is empty, although
  // `current` may still name a server.
  if (!conn || status != Status::CONNECTED || !current) return {};
  return current->url.String();
}

std::string Conn::ConnectedUrlRedacted() {
  std::shared_lock l(mu);
  if (!conn || status != Status::CONNECTED || !current) return {};
  return current->url.Redacted();
}

std::string Conn::ConnectedAddr() {
  std::shared_lock l(mu);
  if (!conn || status != Status::CONNECTED) return {};
  return conn->RemoteAddr().String();
}

std::string Conn::ConnectedServerId() {
  std::shared_lock l(mu);
  return conn && status == Status::CONNECTED ? info.ID : std::string();
}

std::string Conn::ConnectedServerName() {
  std::shared_lock l(mu);
  return conn && status == Status::CONNECTED ? info.Name : std::string();
}

std::string Conn::ConnectedServerVersion() {
  std::shared_lock l(mu);
  return conn && status == Status::CONNECTED ? info.Version : std::string();
}

std::string Conn::ConnectedClusterName() {
  std::shared_lock l(mu);
  return conn && status == Status::CONNECTED ? info.Cluster : std::string();
}

base::Result<base::tls::ConnectionState> Conn::TLSConnectionState() {
  std::shared_lock l(mu);
  // A draining connection still has its transport, so its TLS state can be read too.
  if (status != Status::CONNECTED && status != Status::DRAINING_SUBS && status != Status::DRAINING_PUBS)
    return base::Unexpected(ErrDisconnected);
  auto t = std::dynamic_pointer_cast<base::tls::Conn>(conn);
  if (!t) return base::Unexpected(ErrConnectionNotTLS);
  return t->State();
}

base::Result<VersionParts> versionComponents(std::string_view version) {
  // Text after the numbers is ignored: "v2.10.4-beta" gives 2, 10, 4. The pattern needs just the
  // first number, but the loop below wants all three, so "2.10" fails there with the parsing error
  // and not with ErrInvalidSemver.
  static const RE2 re(R"(\Av?([0-9]+)\.?([0-9]+)?\.?([0-9]+)?)");
  re2::StringPiece g[4];
  if (!re.Match(re2::StringPiece(version.data(), version.size()), 0, version.size(), RE2::ANCHOR_START, g, 4))
    return base::Unexpected(ErrInvalidSemver);
  int out[3];
  for (int k = 0; k < 3; k++) {
    std::string_view s(g[k + 1].data(), g[k + 1].size());
    int v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Also refuses a number too large for int, which from_chars reports as out of range.
    if (s.empty() || ec != std::errc() || p != s.data() + s.size())
      return base::Unexpected(base::Errorf("strconv.Atoi: parsing {}: invalid syntax", base::Quote(s)));
    out[k] = v;
  }
  return VersionParts{out[0], out[1], out[2]};
}

bool Conn::serverMinVersion(int major, int minor, int patch) {
  std::string v;
  {
    std::shared_lock l(mu);
    v = info.Version;
  }
  auto p = versionComponents(v);
  // The two failures count differently: text without a leading number is taken as 0.0.0, while an
  // incomplete or oversized version becomes -1.-1.-1 and is below any requirement from 0.0.0 up.
  VersionParts vp = p ? *p : VersionParts{-1, -1, -1};
  if (!p && p.error() == ErrInvalidSemver) vp = {0, 0, 0};
  // The first part that differs decides: 2.10.0 satisfies 2.9.5 because 10 is above 9, whatever
  // the patch numbers.
  if (vp.major != major) return vp.major > major;
  if (vp.minor != minor) return vp.minor > minor;
  return vp.patch >= patch;
}

// ------------------------------------------------------ handler setters

void Conn::SetDisconnectHandler(ConnHandler h) {
  // Handlers live in cbs, apart from the shared options record, so changing one affects this
  // connection alone and copies no options.
  std::lock_guard l(mu);
  cbs.DisconnectedCB = std::move(h);
}
void Conn::SetDisconnectErrHandler(ConnErrHandler h) {
  std::lock_guard l(mu);
  cbs.DisconnectedErrCB = std::move(h);
}
ConnErrHandler Conn::DisconnectErrHandler() {
  std::lock_guard l(mu);
  return cbs.DisconnectedErrCB;
}
void Conn::SetReconnectHandler(ConnHandler h) {
  std::lock_guard l(mu);
  cbs.ReconnectedCB = std::move(h);
}
ConnHandler Conn::ReconnectHandler() {
  std::lock_guard l(mu);
  return cbs.ReconnectedCB;
}
void Conn::SetDiscoveredServersHandler(ConnHandler h) {
  std::lock_guard l(mu);
  cbs.DiscoveredServersCB = std::move(h);
}
ConnHandler Conn::DiscoveredServersHandler() {
  std::lock_guard l(mu);
  return cbs.DiscoveredServersCB;
}
void Conn::SetClosedHandler(ConnHandler h) {
  std::lock_guard l(mu);
  cbs.ClosedCB = std::move(h);
}
ConnHandler Conn::ClosedHandler() {
  std::lock_guard l(mu);
  return cbs.ClosedCB;
}
void Conn::SetErrorHandler(ErrHandler h) {
  std::lock_guard l(mu);
  // Replaces the default handler that Connect installs when none was given, too.
  cbs.AsyncErrorCB = std::move(h);
}
ErrHandler Conn::ErrorHandler() {
  std::lock_guard l(mu);
  return cbs.AsyncErrorCB;
}
Options Conn::GetOpts() {
  std::shared_lock l(mu);
  // The record still holds the handlers given at the start, so the copy is overlaid with the ones
  // now in force.
  Options o = *Opts;
  o.ClosedCB = cbs.ClosedCB;
  o.DisconnectedCB = cbs.DisconnectedCB;
  o.DisconnectedErrCB = cbs.DisconnectedErrCB;
  o.ReconnectedCB = cbs.ReconnectedCB;
  o.DiscoveredServersCB = cbs.DiscoveredServersCB;
  o.AsyncErrorCB = cbs.AsyncErrorCB;
  return o;
}

}  // namespace torvan::broker::client::rivu
