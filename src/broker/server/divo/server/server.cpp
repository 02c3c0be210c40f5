// Server creation, start, internal connections and shutdown.
#include "broker/server/divo/server/server.h"

#include <cstdlib>

#include <fmt/format.h>

#include "base/text.h"
#include "broker/client/rivu/errors.h"
#include "broker/client/rivu/msg.h"
#include "broker/pkg/nuid/nuid.h"
#include "broker/server/divo/stores/cryptostore.h"
#include "broker/server/divo/stores/filestore.h"
#include "broker/server/divo/stores/memstore.h"
#include "broker/server/divo/stores/raftstore.h"
#include "broker/server/divo/server/cluster.h"
#include "broker/server/divo/stores/sqlstore.h"
#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/server.h"

namespace torvan::broker::server::divo::server {

namespace {

// Keeps empty pieces, so the result has at least one element: "a, b," gives "a", "b" and "", and
// an empty input gives a single empty string.
std::vector<std::string> splitTrim(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t e = s.find(sep, start);
    std::string_view piece = s.substr(start, e == std::string_view::npos ? std::string_view::npos : e - start);
    out.emplace_back(base::TrimSpace(piece));
    if (e == std::string_view::npos) break;
    start = e + 1;
  }
  return out;
}

}  // namespace

// Splits at the bracket or the last colon and does not check the parts: ":4222" gives an empty
// host, and the port may be empty or not a number. "[::1]:4222" finds the bracket at index 4 and
// gives "::1" and "4222", without the brackets.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hp) {
  auto missing = [&] { return base::Unexpected(Error::New(fmt::format("address {}: missing port in address", hp))); };
  if (!hp.empty() && hp.front() == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos)
      return base::Unexpected(Error::New(fmt::format("address {}: missing ']' in address", hp)));
    // The size test comes first, so that the index after the bracket is read only when it exists.
    if (close + 1 >= hp.size() || hp[close + 1] != ':') return missing();
    return std::pair{std::string(hp.substr(1, close - 1)), std::string(hp.substr(close + 2))};
  }
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return missing();
  std::string_view host = hp.substr(0, colon);
  // The split was made at the last colon, so another one in the host means an IPv6 address without
  // brackets. "::1:4222" is refused here, because where its address ends is ambiguous.
  if (host.find(':') != std::string_view::npos)
    return base::Unexpected(Error::New(fmt::format("address {}: too many colons in address", hp)));
  return std::pair{std::string(host), std::string(hp.substr(colon + 1))};
}

std::string redactURL(std::string_view url) {
  size_t at = url.find('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t scheme = url.find("://");
  // Without a scheme ahead of the "@" there is no known start for the part to hide, so none of the
  // text is shown.
  if (scheme == std::string_view::npos || scheme > at) return "invalid url";
  return std::string(url.substr(0, scheme + 3)) + "[REDACTED]" + std::string(url.substr(at));
}

// ---------------------------------------------------------------------------
// Accessors.

divo::server::State DivoServer::State() {
  // start holds mu exclusively until it returns, so this and the other accessors block during a
  // start and must not be called by code running under it.
  std::shared_lock g(mu);
  return state;
}

Error DivoServer::LastError() {
  std::shared_lock g(mu);
  return lastError;
}

std::string DivoServer::ClusterID() {
  std::shared_lock g(mu);
  return info.ClusterID;
}

std::string DivoServer::ClientURL() {
  std::shared_lock g(mu);
  // Set by buildServerURLs only for a single URL without credentials, and held as "host:port"
  // without a scheme. For a list or a URL with "@" it stays empty and the result is the empty
  // string.
  if (!providedServerURL.empty()) return providedServerURL;
  // With RIVUServerURL set, rivuServer serves monitoring only, so its URL must not be given to
  // clients.
  if (opts.RIVUServerURL.empty() && rivuServer) return rivuServer->ClientURL();
  return "";
}

// Takes mu itself, so the caller must not hold it. The lock is released before the error is
// logged.
void DivoServer::setLastError(const Error& err) {
  {
    std::unique_lock g(mu);
    state = divo::server::State::FAILED;
    lastError = err;
  }
  log->Fatalf("%s", err);
}

bool DivoServer::startServerTask(std::function<void()> fn) {
  {
    // The flag is tested and the task counted under one lock. Shutdown sets the flag under the
    // exclusive lock, so a task is either counted before Shutdown reaches wg.Wait or refused. A
    // caller that already holds mu, as start does, must count and launch its task by hand.
    std::shared_lock g(mu);
    if (shutdown) return false;
    wg.Add(1);
  }
  // The captured pointer keeps the server alive until the task has called Done.
  auto self = shared_from_this();
  base::Go([self, fn = std::move(fn)] {
    fn();
    self->wg.Done();
  });
  return true;
}

// Chains two barriers: once the one on nc is reached, nca is flushed and given its own barrier,
// which runs fn. The order means that fn also comes after acknowledgements that reached nca while
// nc was still working through its messages.
void DivoServer::barrier(std::function<void()> fn) {
  ConnPtr acks, gen;
  {
    std::shared_lock g(mu);
    acks = nca;
    gen = nc;
  }
  // Until both connections exist fn is dropped, not deferred, so a caller can't count on it having
  // run.
  if (!gen || !acks) return;
  (void)gen->Barrier([acks, fn = std::move(fn)] {
    (void)acks->Flush();
    (void)acks->Barrier(fn);
  });
}

// ---------------------------------------------------------------------------
// Connections.

Result<std::vector<std::string>> DivoServer::buildServerURLs() {
  const std::string& u = opts.RIVUServerURL;
  // A list, or a URL with credentials, is passed on as written apart from trimming; its form is
  // not checked here, and providedServerURL stays empty.
  if (u.find('@') != std::string::npos || u.find(',') != std::string::npos) return splitTrim(u, ',');
  if (!u.empty()) {
    size_t p = u.find("://");
    // A second "://" means that several URLs were run together without a comma.
    if (p == std::string::npos || u.find("://", p + 3) != std::string::npos)
      return base::Unexpected(Error::New(fmt::format("malformed url: {}", u)));
    std::string rest = u.substr(p + 3);
    auto hp = splitHostPort(rest);
    if (!hp) return base::Unexpected(hp.error());
    std::string host = hp->first;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    providedServerURL = rest;
    return std::vector<std::string>{fmt::format("rivu://{}:{}", host, hp->second)};
  }
  // No URL was configured, so the connections go to the server's own message server, which must
  // have been started by now.
  auto own = ownServerURL();
  if (!own) return base::Unexpected(own.error());
  return std::vector<std::string>{*own};
}

// Builds the options in layers, where a later one overrides an earlier one: library defaults,
// credentials file, the user's client options, then the server's own settings. Any step that fails
// ends the call before a connection is opened.
Result<ConnPtr> DivoServer::createRivuClientConn(std::string_view role) {
  rivu::Options o = rivu::GetDefaultOptions();
  if (!opts.RIVUCredentials.empty()) (void)rivu::UserCredentials(opts.RIVUCredentials)(o);
  for (auto& f : opts.RIVUClientOpts) (void)f(o);
  // This must be tested before the TLS block below, which overwrites ServerName and would hide the
  // conflict. It is an error only when both names are set and differ.
  if (o.TLSConfig && !o.TLSConfig->ServerName.empty() && !opts.TLSServerName.empty() &&
      o.TLSConfig->ServerName != opts.TLSServerName)
    return base::Unexpected(Error::New(
        fmt::format("conflict between TLS configuration's ServerName {} and Streaming's TLSServerName {}",
                    base::Quote(o.TLSConfig->ServerName), base::Quote(opts.TLSServerName))));
  o.Servers = serverURLs;
  // User, password and token are each chosen separately: the message server's option wins when it
  // is not empty, else the streaming option is used.
  o.User = rivuOpts && !rivuOpts->Username.empty() ? rivuOpts->Username : opts.Username;
  o.Password = rivuOpts && !rivuOpts->Password.empty() ? rivuOpts->Password : opts.Password;
  o.Token = rivuOpts && !rivuOpts->Authorization.empty() ? rivuOpts->Authorization : opts.Token;
  if (!opts.NKeySeedFile.empty()) {
    auto nk = rivu::NkeyOptionFromSeed(opts.NKeySeedFile);
    if (!nk) return base::Unexpected(nk.error());
    if (auto err = (*nk)(o)) return base::Unexpected(err);
  }
  // With ID "s1" and role "send" the name is "_NSS-s1-send", which tells the connections apart in
  // the log lines below.
  o.Name = fmt::format("_NSS-{}-{}", opts.ID, role);
  // The callbacks hold the logger weakly and the name by value, so they neither keep the logger
  // alive nor touch the server, and do nothing once the logger is gone.
  std::weak_ptr<logger::DivoLogger> wl = log;
  std::string name = o.Name;
  o.DisconnectedErrCB = [wl, name](rivu::Conn*, Error err) {
    // A disconnection that carries no error is not logged.
    if (auto l = wl.lock(); l && err) l->Errorf("connection %s has been disconnected: %s", base::Quote(name), err);
  };
  o.ReconnectedCB = [wl, name](rivu::Conn* c) {
    if (auto l = wl.lock())
      l->Noticef("connection %s reconnected to RIVU Server at %s", base::Quote(name),
                 base::Quote(redactURL(c->ConnectedUrl())));
  };
  o.ClosedCB = [wl, name](rivu::Conn*) {
    if (auto l = wl.lock()) l->Debugf("connection %s has been closed", base::Quote(name));
  };
  o.AsyncErrorCB = [wl, name](rivu::Conn*, rivu::Subscription* sub, Error err) {
    auto l = wl.lock();
    if (!l) return;
    if (sub)
      l->Errorf("Asynchronous error on connection %s, subject %s: %s", name, sub->Subject, err);
    else
      l->Errorf("Asynchronous error on connection %s: %s", name, err);
  };
  // Only ever turns TLS on: a false value leaves what the user's client options chose.
  if (opts.Secure) o.Secure = true;
  if (!opts.ClientCA.empty())
    if (auto err = rivu::RootCAs({opts.ClientCA})(o)) return base::Unexpected(err);
  if (!opts.ClientCert.empty())
    if (auto err = rivu::ClientCert(opts.ClientCert, opts.ClientKey)(o)) return base::Unexpected(err);
  if (!opts.TLSServerName.empty() || opts.TLSSkipVerify) {
    if (!o.TLSConfig) o.TLSConfig = std::make_shared<rivu::TLSConfig>();
    o.Secure = true;
    if (opts.TLSSkipVerify) o.TLSConfig->InsecureSkipVerify = true;
    if (!opts.TLSServerName.empty()) o.TLSConfig->ServerName = opts.TLSServerName;
  }
  // Set after the user's client options, so these reconnect settings hold for every internal
  // connection whatever those options asked for.
  o.AllowReconnect = true;
  o.ReconnectWait = 250ms;
  o.MaxReconnect = -1;
  o.ReconnectBufSize = -1;
  return rivu::Connect(o);
}

Error DivoServer::createRivuConnections() {
  // Connects without mu and takes it only to store the result, so the accessors are not blocked by
  // a slow connect. The caller must not hold mu.
  auto make = [&](std::string_view role, ConnPtr& field) -> Error {
    auto c = createRivuClientConn(role);
    if (!c) return c.error();
    std::unique_lock g(mu);
    field = *c;
    return {};
  };
  // The first failure ends the sequence. Connections already made stay in their fields, where
  // Shutdown finds and closes them.
  if (auto e = make("send", ncs)) return e;
  if (auto e = make("general", nc)) return e;
  if (auto e = make("acks", nca)) return e;
  if (!opts.FTGroupName.empty())
    if (auto e = make("ft", ftnc)) return e;
  if (isClustered) {
    if (auto e = make("raft", ncr)) return e;
    if (auto e = make("raft_snap", ncsr)) return e;
  }
  return make("hb", ncp);
}

// ---------------------------------------------------------------------------
// Internal subscriptions.

Error DivoServer::subscribeInternal(rivu::SubPtr& field, const std::string& subject, std::string_view name,
                                    bool unlimited, void (DivoServer::*h)(const rivu::MsgPtr&)) {
  // The handler holds the server weakly, because the server owns the subscription through its
  // field and a strong pointer would form a cycle. A message that arrives after the server is gone
  // is dropped.
  std::weak_ptr<DivoServer> ws = weak_from_this();
  auto s = nc->Subscribe(subject, [ws, h](const rivu::MsgPtr& m) {
    if (auto self = ws.lock()) ((*self).*h)(m);
  });
  if (!s) return Error::New(fmt::format("could not subscribe to {} subject: {}", name, s.error().Text()));
  if (unlimited) (void)(*s)->SetPendingLimits(-1, -1);
  // Stored only on success, so after a failed start unsubscribeInternalSubs skips the fields that
  // were never filled.
  field = *s;
  return {};
}

// Stops at the first failure and leaves the earlier subscriptions active; undoing them is the
// caller's task, through unsubscribeInternalSubs. With createPub false, pubSub is left alone.
Error DivoServer::initInternalSubs(bool createPub) {
  if (auto e = subscribeInternal(connectSub, info.Discovery, "discover", true, &DivoServer::connectCB)) return e;
  if (createPub)
    if (auto e = subscribeInternal(pubSub, info.Publish + ".>", "publish", true, &DivoServer::processClientPublish))
      return e;
  // The one subscription here that keeps the client library's own pending limits.
  if (auto e = subscribeInternal(subSub, info.Subscribe, "subscribe request", false,
                                 &DivoServer::processSubscriptionRequest))
    return e;
  if (auto e = subscribeInternal(subUnsubSub, info.Unsubscribe, "subscription unsubscribe", true,
                                 &DivoServer::processUnsubscribeRequest))
    return e;
  if (auto e = subscribeInternal(subCloseSub, info.SubClose, "subscription close request", true,
                                 &DivoServer::processSubCloseRequest))
    return e;
  if (auto e = subscribeInternal(closeSub, info.Close, "close request", true, &DivoServer::processCloseRequest))
    return e;
  if (auto e = subscribeInternal(cliPingSub, info.Discovery + ".pings", "client pings", true,
                                 &DivoServer::processClientPings))
    return e;
  if (isClustered && opts.Clustering.AllowAddRemoveNode) {
    if (auto e = subscribeInternal(addNodeSub, fmt::format("{}.{}.node.add", kRaftPrefix, opts.ID), "add node",
                                   true, &DivoServer::processAddNode))
      return e;
    if (auto e = subscribeInternal(rmNodeSub, fmt::format("{}.{}.node.remove", kRaftPrefix, opts.ID),
                                   "remove node", true, &DivoServer::processRemoveNode))
      return e;
  }
  return {};
}

void DivoServer::unsubscribeInternalSubs() {
  // Also covers snapReqSub, which initInternalSubs does not create. Resetting each field makes a
  // repeated call harmless and lets the subscriptions be created again.
  for (rivu::SubPtr* s : {&connectSub, &closeSub, &subSub, &subCloseSub, &subUnsubSub, &pubSub, &cliPingSub,
                          &snapReqSub, &addNodeSub, &rmNodeSub}) {
    if (*s) {
      (void)(*s)->Unsubscribe();
      s->reset();
    }
  }
}

// ---------------------------------------------------------------------------
// Start.

Error DivoServer::ensureRunningStandAlone() {
  // Connects as a client would, using the cluster ID as client ID, and treats an answer as proof
  // of another server. It must run before this server subscribes to its own discovery subject, or
  // it would answer itself.
  pb::ConnectRequest req;
  req.ClientID = info.ClusterID;
  req.HeartbeatInbox = rivu::NewInbox();
  auto r = nc->Request(info.Discovery, req.Marshal(), 250ms);
  if (!r) {
    // Silence for 250ms, or word that nobody listens, is the good outcome. Any other error leaves
    // the question open and therefore fails the start.
    if (r.error().Is(rivu::ErrTimeout) || r.error().Is(rivu::ErrNoResponders)) {
      if (debug) log->Debugf("Did not detect another server instance");
      return {};
    }
    return Error::New(fmt::format("request error detecting another server instance: {}", r.error().Text()));
  }
  pb::ConnectResponse resp;
  if (auto err = resp.Unmarshal((*r)->Data))
    return Error::New(fmt::format("unmarshall error while detecting another server instance: {}", err.Text()));
  // The probe may have registered a client under the cluster ID on the other server, so it is
  // closed again. The outcome is ignored, since this start fails either way.
  pb::CloseRequest cr;
  cr.ClientID = info.ClusterID;
  (void)nc->Request(resp.CloseRequests, cr.Marshal(), 250ms);
  return Error::New(
      fmt::format("discovered another streaming server with cluster ID {}", base::Quote(info.ClusterID)));
}

Error DivoServer::start(divo::server::State runningState) {
  // Held until return, so nothing called from here may take mu again, and tasks launched below
  // that need it wait until the start is over.
  std::unique_lock g(mu);
  // Shutdown came first, which can happen when a standby becomes active late; this is not an
  // error, and the SHUTDOWN state is kept.
  if (shutdown) return {};
  state = runningState;

  if (opts.Partitioning)
    if (auto err = initPartitions()) return err;

  stores::RecoveredStatePtr recovered;
  std::vector<SubStatePtr> recoveredSubs;
  if (auto err = recoverOnStart(recovered, recoveredSubs)) return err;

  // Members of a cluster and partitioned servers share one cluster ID by design, so an answer to
  // the probe would prove nothing there.
  if (runningState == divo::server::State::STANDALONE && !opts.Partitioning)
    if (auto err = ensureRunningStandAlone()) return err;

  // Clients recovered from an earlier run that are gone must not keep what
  // their subscriptions held: they are closed before anything is served.
  if (recovered) recoveredSubs = closeDeadRecoveredClients(recovered->Clients, std::move(recoveredSubs));

  if (isClustered) {
    ssarepl = std::make_shared<subsSentAndAckReplication>();
    wg.Add(1);
    base::Go([self = shared_from_this()] {
      self->subsSentAndAckReplicator();
      self->wg.Done();
    });
    auto& co = opts.Clustering;
    // With ID "s1" and node "a" the log goes to "s1/a", relative to the working directory.
    if (co.RaftLogPath.empty()) co.RaftLogPath = opts.ID + "/" + co.NodeID;
    log->Noticef("Cluster Node ID : %s", co.NodeID);
    log->Noticef("Cluster Log Path: %s", co.RaftLogPath);
    if (!co.Peers.empty()) {
      log->Noticef("Cluster known peers:");
      bool comma = false;
      for (size_t i = 0; i < co.Peers.size(); ++i) {
        log->Noticef("peer %d: %s", i + 1, base::Quote(co.Peers[i]));
        if (co.Peers[i].find(',') != std::string::npos) comma = true;
      }
      if (comma) log->Warnf("Peer name contains ',' make sure you provided an array of peer names, not a string with commas");
    }
    if (auto err = startRaftNode(recovered != nullptr)) return err;
  }

  // The sub-start task (mu is held here, so not through startServerTask).
  wg.Add(1);
  // Launched before the subscriptions are made, so that the bounded sub-start queue has a reader:
  // queueSubStart waits while the queue is full.
  base::Go([self = shared_from_this()] {
    self->processSubscriptionsStart();
    self->wg.Done();
  });

  if (auto err = initSubscriptions()) return err;
  if (recovered) postRecoveryProcessing(recovered->Clients, recoveredSubs);

  // Waits until the message server has processed the subscriptions, so that the ready line is not
  // logged while requests could still miss them.
  if (auto err = nc->FlushTimeout(10s))
    return Error::New(fmt::format("could not flush the subscriptions, {}", err.Text()));

  log->Noticef("Message store is %s", store->Name());
  if (!opts.FilestoreDir.empty()) log->Noticef("Store location: %s", opts.FilestoreDir);
  // Build works on a copy, which leaves the configured limits as the user gave them.
  auto lim = opts.StoreLimits.Clone();
  (void)lim.Build();
  for (auto& line : lim.Print()) log->Noticef("%s", line);
  if (isClustered) return {};  // ready and redelivering once leader
  log->Noticef("Streaming Server is ready");
  // The redelivery of the recovered subscriptions' pending messages (mu is
  // held here, so not through startServerTask).
  wg.Add(1);
  base::Go([self = shared_from_this(), subs = std::move(recoveredSubs)] {
    self->performRedeliveryOnStartup(subs);
    self->wg.Done();
  });
  return {};
}

Result<ServerPtr> RunServerWithOpts(const Options* sOpts, std::shared_ptr<nsrv::Options> nOpts) {
  allowUnknownConfigFields();
  Options so = sOpts ? sOpts->Clone() : DefaultOptions();
  std::shared_ptr<nsrv::Options> no;
  if (nOpts) {
    // The copy is what the server uses; the caller's object is changed only to report a random
    // port.
    no = nOpts->Clone();
  } else {
    no = std::make_shared<nsrv::Options>();
    no->Host = "127.0.0.1";
    no->Port = 4222;
    no->NoLog = true;
    no->NoSigs = true;
  }
  if (so.Partitioning && so.Clustering.Clustered)
    return base::Unexpected(Error::New("divo: channels partitioning in clustering mode is not supported"));
  // Compared in upper case because StoreType is normalised only further down.
  if (so.Clustering.Clustered && base::ToUpper(so.StoreType) == stores::TypeMemory)
    return base::Unexpected(Error::New("divo: clustering mode not supported with MEMORY store type"));
  if (so.Clustering.Clustered) {
    so.FileStoreOpts.DoSync = so.Clustering.Sync;
    // A node must not list itself as a peer: node "a" with peers a, b, c keeps b and c.
    if (!so.Clustering.NodeID.empty()) std::erase(so.Clustering.Peers, so.Clustering.NodeID);
  }

  // Must be owned by a shared_ptr from the start, since tasks and handlers use shared_from_this
  // and weak_from_this.
  auto s = std::make_shared<DivoServer>();
  s->serverID = pkg::nuid::Next();
  s->opts = std::move(so);
  s->rivuOpts = no;
  s->startTime = base::Now();
  s->trace = s->opts.Trace;
  s->debug = s->opts.Debug;
  s->isClustered = s->opts.Clustering.Clustered;
  s->raftLogging = s->opts.Clustering.RaftLogging;
  if (s->opts.CustomLogger)
    s->log->SetLogger(s->opts.CustomLogger, no->Logtime, s->opts.Debug, s->opts.Trace, "");
  else if (s->opts.EnableLogging)
    s->configureLogger();

  s->log->Noticef("Starting diza-diriruded-azirer[%s] version %s", s->opts.ID, kVersion);
  s->log->Noticef("ServerID: %s", s->serverID);
  s->log->Noticef("Built with g++ %d.%d", __GNUC__, __GNUC_MINOR__);
  s->log->Noticef("Git commit: [%s]", "not set");

  // Used for every failure from here on. Shutdown copes with a partly built server by testing the
  // store, channels, raft member and connections before using them.
  auto fail = [&](const Error& err) -> Result<ServerPtr> {
    s->log->Fatalf("Failed to start: %s", err);
    s->Shutdown();
    return base::Unexpected(err);
  };

  s->opts.StoreType = base::ToUpper(s->opts.StoreType);
  std::shared_ptr<stores::Store> st;
  if (s->opts.StoreType == stores::TypeMemory) {
    auto ms = stores::NewMemoryStore(s->log, &s->opts.StoreLimits);
    if (!ms) return fail(ms.error());
    st = *ms;
  } else if (s->opts.StoreType == stores::TypeFile) {
    auto fs = stores::NewFileStore(s->log, s->opts.FilestoreDir, &s->opts.StoreLimits,
                                   {stores::AllOptions(s->opts.FileStoreOpts)});
    if (!fs) return fail(fs.error());
    st = *fs;
  } else if (s->opts.StoreType == stores::TypeSQL) {
    auto ss = stores::NewSQLStore(s->log, s->opts.SQLStoreOpts.Driver, s->opts.SQLStoreOpts.Source,
                                  &s->opts.StoreLimits, {stores::SQLAllOptions(s->opts.SQLStoreOpts)});
    if (!ss) return fail(ss.error());
    st = *ss;
  } else {
    return fail(Error::New(fmt::format("unsupported store type: {}", s->opts.StoreType)));
  }
  // The raft wrapper goes around the plain store and encryption around both, so the order of these
  // two steps matters: callers reach the encrypting layer first.
  if (s->isClustered) st = std::make_shared<stores::RaftStore>(st, s->log);
  if (s->opts.Encrypt || (s->opts.EncryptionKey && !s->opts.EncryptionKey->empty())) {
    // The wrapper wipes the key bytes it is given once it holds their hash;
    // clustered, the raft log still needs them, so it gets a copy.
    std::string none;
    std::string copy;
    if (s->isClustered && s->opts.EncryptionKey) copy = *s->opts.EncryptionKey;
    // A reference, not a copy: standalone, the bytes wiped are those in opts.EncryptionKey itself,
    // so the key can't be read from there afterwards.
    std::string& key = s->isClustered ? copy : (s->opts.EncryptionKey ? *s->opts.EncryptionKey : none);
    auto cs = stores::NewCryptoStore(st, s->opts.EncryptionCipher, key);
    // The store is not yet in s->store, so the Shutdown inside fail would not close it.
    if (!cs) {
      (void)st->Close();
      return fail(cs.error());
    }
    st = *cs;
  }
  {
    std::unique_lock g(s->mu);
    s->store = st;
    s->startIOLoop();
  }
  // Both registries must get the outermost wrapper, or their writes would bypass encryption and
  // the raft layer.
  s->clients = std::make_unique<clientStore>(st);
  s->channels = std::make_unique<channelStore>(st, s);
  if (s->opts.RIVUServerURL.empty()) {
    if (auto err = s->startRIVUServer()) return fail(err);
    if (nOpts && nOpts->Port == nsrv::kRandomPort) {
      auto u = s->ownServerURL();
      if (!u) return fail(u.error());
      nOpts->Port = std::atoi(u->substr(u->rfind(':') + 1).c_str());
    }
  }
  if (no->HTTPPort != 0 || no->HTTPSPort != 0)
    if (auto err = s->startMonitoring(no)) return fail(err);

  auto urls = s->buildServerURLs();
  if (!urls) return fail(urls.error());
  s->serverURLs = *urls;
  if (auto err = s->createRivuConnections()) return fail(err);
  if (s->opts.TLSSkipVerify)
    s->log->Warnf("TLS certificate chain and hostname will not be verified. DO NOT USE IN PRODUCTION!");
  if (!s->opts.FTGroupName.empty()) {
    // Standby until the store's lock is had; the start as active follows.
    if (auto err = s->ftSetup()) return fail(err);
    s->startServerTask([s] {
      // This runs after RunServerWithOpts may have returned, so a failure can't be its result; it
      // shows in State and LastError instead.
      if (auto err = s->ftStart()) s->setLastError(err);
    });
  } else if (auto err =
                 s->start(s->isClustered ? divo::server::State::CLUSTERED : divo::server::State::STANDALONE)) {
    return fail(err);
  }
  if (s->opts.HandleSignals) s->handleSignals();
  return s;
}

// ---------------------------------------------------------------------------
// Shutdown.

void DivoServer::Shutdown() {
  // Comes before the shutdown flag is set, while the raft member and its connections still work.
  HandOverLeadership();
  log->Noticef("Shutting down.");
  std::shared_ptr<stores::Store> st;
  ConnPtr cs, cr, csr, cg, cft, ca, cp;
  std::shared_ptr<nsrv::Server> ns;
  bool io = false;
  std::map<std::string, ChannelPtr> chans;
  std::shared_ptr<::torvan::broker::server::divo::server::partitions> parts;
  {
    std::unique_lock g(mu);
    // A second caller returns at once and does not wait for the first to finish. The test also
    // ensures that the channels below are closed only once.
    if (shutdown) return;
    shutdownCh.Close();
    shutdown = true;
    state = divo::server::State::SHUTDOWN;
    st = store;
    // Copies are taken so that mu can be released before the waits below; tasks that still need mu
    // would otherwise never end.
    cs = ncs, cr = ncr, csr = ncsr, cg = nc, cft = ftnc, ca = nca, cp = ncp;
    ns = rivuServer;
    (void)subStartQuit.TrySend(base::Unit{});
    (void)ftQuit.TrySend(base::Unit{});
    io = ioRunning;
    if (io) ioChannelQuit.Close();
    if (channels) chans = channels->getAll();
    parts = partitions;
  }
  if (parts) parts->shutdown();
  for (auto& [name, c] : chans)
    for (auto& sub : c->ss->getAllSubs()) {
      // Ack timers are cleared, one subscription lock at a time, so that no armed redelivery is
      // left to fire while the store and connections go away.
      std::unique_lock g(sub->mu);
      sub->clearAckTimer();
    }
  // The IO loop has to end before the store closes, as it may still be writing messages.
  if (io) ioChannelWG.Wait();
  std::shared_ptr<raftNode> rn;
  {
    std::unique_lock g(mu);
    rn = raft;
  }
  // Stopped ahead of the store, because applying replicated entries writes to it.
  if (rn)
    if (auto err = rn->shutdown()) log->Errorf("Failed to stop Raft node: %s", err);
  if (st)
    if (auto err = st->Close()) log->Errorf("Error closing store: %s", err);
  // Closed after the store, and before the own message server they may be connected to.
  // Connections that were never made are null and skipped.
  for (ConnPtr* c : {&cs, &cr, &csr, &cg, &cft, &ca, &cp})
    if (*c) (*c)->Close();
  if (ns) ns->Shutdown();
  // Last, once the quit signals and closed connections let the tasks finish. Shutdown must
  // therefore not be called from a task counted by wg, which would wait for itself.
  wg.Wait();
}

}  // namespace torvan::broker::server::divo::server
