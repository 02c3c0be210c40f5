// Client creation, removal, temporary connections, learned connect URLs and
// the ring of closed connections.
#include "base/sync.h"
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include "base/text.h"
#include "base/tls/tls.h"
#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/routes.h"
#include "broker/server/vuzivo/server/server.h"
#include "broker/server/vuzivo/server/leafnode.h"
#include "broker/server/vuzivo/server/monitor_views.h"

#include "broker/server/vuzivo/server/gateway.h"

namespace torvan::broker::server::vuzivo::server {


// Maps the protocol number held in the TLS connection state to its short text. Values outside the
// four cases are kept visible in hex, so 0x0303 gives "1.2" while 0x0300 gives "Unknown [0x300]".
std::string tlsVersion(uint16_t v) {
  switch (v) {
    case 0x0301:
      return "1.0";
    case 0x0302:
      return "1.1";
    case 0x0303:
      return "1.2";
    case 0x0304:
      return "1.3";
  }
  return fmt::format("Unknown [0x{:x}]", v);
}

// Takes a new connection through INFO, registration, the optional TLS handshake and the start of
// its read loop, blocking the caller during the handshake. Returns nullptr when the connection
// limit or the handshake turns it away. A non-null result may still be a closed client, as after a
// shutdown, so callers must not take it as proof of a live connection.
std::shared_ptr<Client> Server::createClient(net::ConnPtr conn, bool inProcess) {
  auto o = getOpts();
  auto now = base::Now();
  auto c = std::make_shared<Client>(this, conn, CLIENT, now);
  c->inProcess = inProcess;
  (void)c->registerWithAccount(globalAccount());

  Info ci;
  {
    // The snapshot is taken under the server lock and used for the rest of the setup, so the INFO
    // sent and the later AuthRequired and TLSRequired checks agree. The total counts connections
    // that are refused further down as well.
    std::lock_guard<base::Mutex> g(mu);
    ci = copyInfo();
    totalClients++;
  }
  {
    std::unique_lock<base::Mutex> lk(c->mu);
    if (ci.AuthRequired) c->flags |= connectExpected;
    c->nonce = ci.Nonce;
    c->initClient();
    c->Debugf("Client connection created");
    // INFO goes out on the plain transport, before any handshake, because it is what tells the
    // peer whether TLS is required.
    c->enqueueProtoAndFlush(c->generateClientInfoJSON(ci.ToJSON()), true, &lk);
  }

  // Tears down a connection that never got its tasks.
  auto dispose = [&c](int reason) {
    c->closeConnection(reason);
    c->teardownConn();
  };
  {
    // The state check, the limit check and the insertion share one hold of the lock, so two
    // connections arriving together cannot both take the last place. Each refusal unlocks first,
    // since closing work such as removeClient takes this lock itself.
    std::unique_lock<base::Mutex> g(mu);
    if (!running || ldm) {
      // Not served: close the transport at once rather than leave it open.
      g.unlock();
      dispose(ServerShutdown);
      return c;
    }
    // The new client is not in the map yet: with MaxConn at 2 and two clients registered, the
    // third is refused. Zero or a negative value means no limit.
    if (o->MaxConn > 0 && static_cast<int64_t>(clients.size()) >= o->MaxConn) {
      g.unlock();
      c->maxConnExceeded();
      c->teardownConn();
      return nullptr;
    }
    clients[c->cid] = c;
  }

  bool closed;
  {
    // Once in the map the client can be reached by other threads, so it may already have been
    // closed; the handshake is then skipped.
    std::lock_guard<base::Mutex> g(c->mu);
    closed = c->isClosed();
  }
  bool usedTLS = false;
  if (!closed && ci.TLSRequired) {
    c->Debugf("Starting TLS client connection handshake");
    std::shared_ptr<SSL_CTX> ctx;
    {
      // The configuration in force now: a reload may have replaced the
      // certificate since this connection's options were read. Connections
      // already made keep the context they started with.
      auto cfg = getOpts()->TLSConfig;
      std::lock_guard<base::Mutex> g(mu);
      // The context is built once per configuration object and shared by later connections. If
      // building fails, tlsCtx_ stays empty, so the next connection tries again.
      if (cfg && (!tlsCtx_ || tlsCtxCfg_ != cfg)) {
        tlsCtx_.reset();
        tlsCtxCfg_ = cfg;
        if (auto r = cfg->NewServerContext()) tlsCtx_ = *r;
        else Errorf("TLS configuration error: %s", r.error());
      }
      if (cfg) ctx = tlsCtx_;
    }
    std::shared_ptr<base::tls::Conn> tc;
    net::ConnPtr raw;
    {
      std::lock_guard<base::Mutex> g(c->mu);
      // The plain transport is kept in raw because the deadline is set on it, while c->nc is
      // replaced by the TLS wrapper so that later traffic is encrypted.
      raw = c->nc;
      if (ctx && raw) {
        tc = base::tls::Conn::Server(raw, ctx.get());
        c->nc = tc;
        // A write that times out before the handshake completes is a
        // handshake failure, not a slow consumer.
        c->isTLS = true;
      }
    }
    // The read deadline bounds the handshake: a peer that never starts it
    // is closed once the TLS timeout has passed.
    Duration timeout = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(o->TLSTimeout));
    // Stands as the result when there is no context or no transport left, which sends those cases
    // down the same failure path as a failed handshake.
    Error herr = Error::New("tls: no server context");
    if (tc) {
      raw->SetReadDeadline(base::DeadlineIn(timeout));
      herr = tc->Handshake();
    }
    if (herr) {
      if (herr.Timeout()) {
        c->Errorf("TLS handshake timeout");
        c->sendErr("Secure Connection - TLS Required");
      } else {
        c->Errorf("TLS handshake error: " + herr.Text());
      }
      c->closeConnection(TLSHandshakeFailure);
      c->teardownConn();
      return nullptr;
    }
    // Without clearing the deadline, an idle but healthy client would hit the handshake's time
    // limit in its read loop.
    raw->SetReadDeadline(base::kNoDeadline);
    std::lock_guard<base::Mutex> g(c->mu);
    c->flags |= tlsHandshakeDone;
    // Read again because the client may have been closed while the handshake ran without its lock.
    closed = c->isClosed();
    usedTLS = true;
  }
  if (closed) {
    c->teardownConn();
    return c;
  }
  {
    std::lock_guard<base::Mutex> g(c->mu);
    if (ci.AuthRequired)
      c->setAuthTimer(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(o->AuthTimeout)));
    // The short first ping belongs to CONNECT; until then the full interval.
    c->setPingTimer();
  }
  // The task holds its own reference, so the client outlives this call for as long as the read
  // loop runs. If the task is refused, nothing else would tear the client down, hence the explicit
  // dispose.
  if (!startGoRoutine([c] { c->readLoop(); })) {
    dispose(ServerShutdown);
    return c;
  }
  c->startWritingOnDemand();
  if (usedTLS) logTLSHandshakeComplete(*c);
  return c;
}

void Server::logTLSHandshakeComplete(Client& c) {
  std::optional<base::tls::ConnectionState> st;
  {
    // The state is copied under the client lock, which guards nc, and logged after the lock is
    // released.
    std::lock_guard<base::Mutex> g(c.mu);
    if (auto* t = dynamic_cast<base::tls::Conn*>(c.nc.get())) st = t->State();
  }
  c.Debugf("TLS handshake complete");
  if (st) c.Debugf("TLS version " + tlsVersion(st->Version) + ", cipher suite " + CipherSuiteName(st->CipherSuite));
}

// Undoes the server's bookkeeping for a closed connection according to its kind; for a route it
// may also schedule a new attempt to connect.
void Server::removeClient(Client& c) {
  switch (c.kind) {
    case CLIENT: {
      uint64_t cid;
      bool proto;
      {
        // The client lock is released before the server lock is taken.
        // updateServerINFOAndSendINFOToClients nests them the other way round, server first, so
        // holding both here could deadlock.
        std::lock_guard<base::Mutex> g(c.mu);
        cid = c.cid;
        proto = c.opts.Protocol >= 1;
      }
      std::lock_guard<base::Mutex> g(mu);
      auto it = clients.find(cid);
      // The entry must be this very object. A client that was refused before registration is not
      // found, and cproto is then left alone.
      if (it != clients.end() && it->second.get() == &c) {
        clients.erase(it);
        if (proto) cproto--;
      }
      break;
    }
    case ROUTER: {
      removeRemoteSubs(c);
      std::shared_ptr<Route> r;
      bool noReconnect;
      {
        std::lock_guard<base::Mutex> g(c.mu);
        r = c.route;
        noReconnect = (c.flags & reconnectSuppressed) != 0;
      }
      auto o = getOpts();
      // Withdraws the client URLs learned from this route, so that clients are no longer pointed
      // to a server that this one has lost.
      if (r && !isLameDuckMode() && !o->Cluster.NoAdvertise && !r->connectURLs.empty())
        updateServerINFOAndSendINFOToClients(r->connectURLs, false);
      removeRoute(c);
      // Only routes that this server solicited, or that are marked for retry, go on to the
      // reconnect checks.
      if (!r || noReconnect || !(r->didSolicit || r->retry)) break;
      std::optional<URL> url;
      RouteType rtype;
      std::string rid;
      {
        std::lock_guard<base::Mutex> g(c.mu);
        url = r->url;
        rtype = r->routeType;
        rid = r->remoteID;
      }
      {
        std::lock_guard<base::Mutex> g(mu);
        if (!running) break;
        // The remote server is still reachable through another route, so a second connection would
        // be redundant.
        if (!rid.empty() && remotes.count(rid)) {
          Debugf("Not attempting reconnect for solicited route, already connected to %s", base::Quote(rid));
          break;
        }
        if (rid == publicKey) {
          Debugf("Detected route to self, ignoring %s", base::Quote(url ? url->Redacted() : ""));
          break;
        }
      }
      // A route that is not Explicit is tried again only if its retry flag is set.
      if (!url || (rtype != Explicit && !r->retry)) break;
      Debugf("Attempting reconnect for solicited route %s", base::Quote(url->Redacted()));
      // The task may run after this client is gone, so it captures copies of the URL and type
      // rather than references.
      URL u = *url;
      startGoRoutine([this, u, rtype] { reConnectToRoute(u, rtype); });
      break;
    }
    case GATEWAY:
      gateway->removeRemoteGatewayConnection(c);
      break;
    case LEAF:
      leafNodeClosed(c);
      break;
    default:
      break;
  }
}

// Checking grRunning_ and inserting under one lock means no entry can slip in after the flag is
// cleared under that lock. On false nothing was stored, and the caller must deal with the
// connection itself.
bool Server::addToTempClients(uint64_t cid, std::shared_ptr<Client> c) {
  std::lock_guard<base::Mutex> g(grMu_);
  if (!grRunning_) return false;
  grTmpClients_[cid] = std::move(c);
  return true;
}

void Server::removeFromTempClients(uint64_t cid) {
  std::lock_guard<base::Mutex> g(grMu_);
  grTmpClients_.erase(cid);
}

// Adds or withdraws learned URLs and announces the new list only if the set changed. With "a"
// already known, adding "a" and "b" sends one update, while adding "a" alone sends none.
void Server::updateServerINFOAndSendINFOToClients(const std::vector<std::string>& urls, bool add) {
  std::lock_guard<base::Mutex> g(mu);
  bool changed = false;
  for (const auto& u : urls) {
    if (add)
      changed |= clientConnectURLsMap.insert(u).second;
    else
      changed |= clientConnectURLsMap.erase(u) > 0;
  }
  if (!changed) return;
  // The list is rebuilt from the configured URLs followed by the learned ones, which is how
  // withdrawn entries drop out.
  info.ClientConnectURLs = clientConnectURLs;
  for (const auto& u : clientConnectURLsMap) info.ClientConnectURLs.push_back(u);
  lastCURLsUpdate = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        base::WallClock::now().time_since_epoch())
                        .count();
  // Asynchronous INFO to the clients that accept it.
  if (cproto == 0 || shutdown) return;
  for (auto& [id, c] : clients) {
    std::unique_lock<base::Mutex> cg(c->mu);
    // Clients that have not completed their first pong, or speak protocol 0, are passed over.
    if (c->opts.Protocol >= 1 && (c->flags & firstPongDone)) {
      Info ci = copyInfo();
      c->enqueueProtoAndFlush(c->generateClientInfoJSON(ci.ToJSON()), true, &cg);
    }
  }
}

void Server::SaveClosedClient(const ClientPtr& c, int reason) {
  if (!c) return;
  net::ConnPtr nc;
  {
    std::lock_guard<base::Mutex> g(c->mu);
    nc = c->nc;
  }
  saveClosedClient(c, nc, reason);
}

// Records a closed connection for monitoring. The TLS details are read from the nc argument, not
// from c->nc.
void Server::saveClosedClient(const ClientPtr& c, const net::ConnPtr& nc, int reason) {
  auto now = base::WallClock::now();
  std::string reasonText = ClosedStateString(reason);
  accountDisconnectEvent(*c, now, reasonText);

  ClosedClient record;
  ClosedClient* cc = &record;
  {
    std::lock_guard<base::Mutex> g(c->mu);
    auto& ci = cc->info;
    ci.Cid = c->cid;
    ci.Start = c->startWall;
    auto sinceStart = base::Now() - c->start;
    auto sinceLast = base::Now() - c->last;
    // Elapsed time comes from base::Now() and is subtracted from the wall clock: a client last
    // active 5 seconds ago gets a LastActivity of now minus 5 seconds.
    ci.LastActivity = now - std::chrono::duration_cast<base::WallClock::duration>(sinceLast);
    ci.Uptime = myUptime(sinceStart);
    ci.Idle = myUptime(sinceLast);
    ci.RTT = rttText(c->rtt);
    ci.InMsgs = c->inMsgs.load();
    ci.OutMsgs = c->outMsgs.load();
    ci.InBytes = c->inBytes.load();
    ci.OutBytes = c->outBytes.load();
    ci.NumSubs = static_cast<uint32_t>(c->subs.size());
    ci.Pending = c->out.pb;
    ci.Name = c->opts.Name;
    ci.Lang = c->opts.Lang;
    ci.Version = c->opts.Version;
    if (c->port != 0) {
      ci.IP = c->host;
      ci.Port = c->port;
    }
    // A connection that failed its handshake has no negotiated version or cipher to report, so
    // both fields stay at their defaults.
    if (auto* t = dynamic_cast<base::tls::Conn*>(nc.get()); t && (c->flags & tlsHandshakeDone)) {
      auto st = t->State();
      ci.TLSVersion = tlsVersion(st.Version);
      ci.TLSCipher = CipherSuiteName(st.CipherSuite);
    }
    ci.Stop = now;
    ci.Reason = reasonText;
    for (const auto& [sid, sub] : c->subs)
      cc->subs.push_back(SubDetail{sub->subject, sub->queue, sub->sid, sub->nm, sub->max, c->cid});
    cc->user = c->opts.Username;
    // The global account is left out, so an empty account field in a record means the global
    // account or none.
    if (c->acc && c->acc->AccountName() != kGlobalAccountName) cc->acc = c->acc->AccountName();
  }
  auto packed = ClosedRingBuffer::Pack(record);  // outside the server's lock
  std::lock_guard<base::Mutex> g(mu);
  if (closed) closed->append(std::move(packed));
}

// Copies the packed records under the lock and unpacks them afterwards, so a large ring does not
// hold up the server while it is decoded. Without a ring the result is built from an empty list.
std::vector<std::shared_ptr<ClosedClient>> Server::closedClients() {
  std::vector<ClosedRingBuffer::Packed> records;
  {
    std::lock_guard<base::Mutex> g(mu);
    if (closed) records = closed->records();
  }
  return ClosedRingBuffer::UnpackAll(records);  // outside the lock
}

}  // namespace torvan::broker::server::vuzivo::server
