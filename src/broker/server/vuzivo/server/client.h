// One connection of the message server, of any kind (client, route, gateway,
// system, leaf node): identity, limits, account binding, permissions,
// subscriptions, the outbound queue, read-loop caches, the protocol parser's
// state, ping and timer state and the close path.
//
// The connection reaches its server through ServerHooks and its account
// through AccountLink; the server and its accounts implement them.
#pragma once

#include "base/sync.h"
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/go.h"
#include "base/net/conn.h"
#include "base/timer.h"
#include "broker/server/vuzivo/server/opts_auth.h"
#include "broker/server/vuzivo/server/sublist.h"

namespace torvan::broker::pkg::pipe {
class PipeConn;
}

namespace torvan::broker::server::vuzivo::server {

class Client;
using ClientPtr = std::shared_ptr<Client>;
struct Route;  // route state of a route connection (routes.h)
struct Gateway;  // gateway state of a gateway connection (gateway.h)
struct Leaf;   // leaf-node state of a leaf connection (leafnode.h)

enum ClientKind : int { CLIENT = 0, ROUTER = 1, GATEWAY = 2, SYSTEM = 3, LEAF = 4 };

// Close reasons.
enum ClosedState : int {
  ClientClosed = 1,
  AuthenticationTimeout,
  AuthenticationFailure,
  TLSHandshakeFailure,
  SlowConsumerPendingBytes,
  SlowConsumerWriteDeadline,
  WriteError,
  ReadError,
  ParseError,
  StaleConnection,
  ProtocolViolation,
  BadClientProtocolVersion,
  IncorrectPort,
  MaxAccountConnectionsExceeded,
  MaxConnectionsExceeded,
  MaxPayloadExceeded,
  MaxControlLineExceeded,
  MaxSubscriptionsExceeded,
  DuplicateRoute,
  RouteRemoved,
  ServerShutdown,
  AuthenticationExpired,
  WrongGateway,
  MissingAccount,
  CredentialsRevoked,
};
const char* ClosedStateString(int reason);

enum class LogLevel { kTrace, kDebug, kNotice, kWarn, kError, kFatal };

// Errors of the connection code.
inline const base::Error ErrAuthentication = base::Error::New("authentication error");
inline const base::Error ErrMaxPayload = base::Error::New("maximum payload exceeded");
inline const base::Error ErrMaxControlLine = base::Error::New("maximum control line exceeded");
inline const base::Error ErrTooManyAccountConnections =
    base::Error::New("maximum account active connections exceeded");
inline const base::Error ErrBadAccount = base::Error::New("bad account");
inline const base::Error ErrAccountExists = base::Error::New("account exists");
inline const base::Error ErrMissingAccount = base::Error::New("account missing");
inline const base::Error ErrBadClientProtocol = base::Error::New("invalid client protocol");

// The CONNECT record.
struct ClientOpts {
  bool Echo = true;
  bool Verbose = true;
  bool Pedantic = true;
  bool TLSRequired = false;
  std::string Nkey, JWT, Sig, Authorization, Username, Password;
  std::string Name, Lang, Version;
  int Protocol = 0;
  std::string Account;
  bool AccountNew = false;
  // As announced; kept apart, since few connections announce them.
  std::shared_ptr<const SubjectPermission> Import, Export;
};

// What a connection reads of the server's options. The server fills it from
// its option record; values are copied into the connection where noted.
struct ClientOptions {
  int32_t MaxControlLine = 4096;
  int32_t MaxPayload = 1024 * 1024;
  int32_t MaxSubs = 0;
  base::Duration PingInterval = std::chrono::minutes(2);
  int MaxPingsOut = 2;
  base::Duration WriteDeadline = std::chrono::seconds(10);
  int64_t MaxPending = 64 * 1024 * 1024;
  int MaxTracedMsgLen = 0;
  bool DisableShortFirstPing = false;
};

// Server-wide counters shared by all connections.
struct MsgCounters {
  std::atomic<int64_t> inMsgs{0}, outMsgs{0}, inBytes{0}, outBytes{0}, slowConsumers{0};
};

// What a connection needs of the account it is bound to.
class Account;
struct RemoteLatency;

class AccountLink {
 public:
  virtual ~AccountLink() = default;
  // The server's own account record; null for stand-ins.
  virtual Account* AsAccount() { return nullptr; }
  virtual const std::string& AccountName() const = 0;
  // The account's subject index; null while the account is not set up.
  virtual Sublist* AccountSublist() = 0;
  // Add/remove a connection; each returns the number held before.
  virtual int AddClient(Client* c) = 0;
  virtual int RemoveClient(Client* c) = 0;
  virtual bool MaxTotalConnectionsReached() = 0;
  virtual bool MaxTotalLeafNodesReached() { return false; }
  // Account limits; -1 means none.
  virtual int32_t MaxPayloadLimit() { return -1; }
  virtual int32_t MaxSubsLimit() { return -1; }
  // Stream-import shadows of a new subscription (accounts code).
  virtual base::Error AddShadowSubscriptions(Client*, const SubPtr&) { return {}; }
  // A subscription on `subject` ended (response-map bookkeeping).
  virtual void CheckForRespEntry(std::string_view) {}
  // Take back the shadow subscriptions of an ended subscription.
  virtual void RemoveShadows(Client*, std::vector<SubPtr>&) {}
};
using AccountPtr = std::shared_ptr<AccountLink>;

// What a connection needs of its server. Link hooks default to nothing so the
// route, gateway and leaf-node code can fill them in later.
class ServerHooks {
 public:
  virtual ~ServerHooks() = default;
  virtual ClientOptions GetClientOptions() = 0;
  virtual uint64_t NextClientID() = 0;
  virtual MsgCounters& Stats() = 0;

  // Logging facade.
  virtual void Log(LogLevel lvl, const std::string& line) = 0;
  virtual bool DebugEnabled() { return false; }
  virtual bool TraceEnabled() { return false; }
  virtual bool TraceSysAcc() { return false; }

  // Accounts and authentication.
  virtual AccountPtr GlobalAccount() = 0;
  virtual base::Result<AccountPtr> LookupAccount(const std::string& name) = 0;
  virtual std::pair<AccountPtr, bool> LookupOrRegisterAccount(const std::string& name) = 0;
  virtual bool NewAccountsAllowed() { return false; }
  virtual bool CheckAuthentication(Client* c) = 0;
  virtual void SendAuthErrorEvent(Client*) {}
  virtual void IncActiveAccounts() {}
  virtual void DecActiveAccounts() {}
  // Counts of configured credentials, for the authentication error log line.
  virtual bool HasTrustedKeys() { return false; }
  virtual bool HasNkeyUsers() { return false; }
  virtual bool HasUsers() { return false; }

  // Connections.
  virtual void RemoveClient(Client* c) = 0;
  // The -ERR a route peer sent before it closed (e.g. refused credentials).
  virtual void RouteRefused(std::string_view /*text*/) {}
  virtual void SaveClosedClient(const ClientPtr&, int /*reason*/) {}
  virtual void AddClientProto(int /*delta*/) {}
  // Starts a long-running task counted by the server; false once shutting down.
  virtual bool StartGoRoutine(std::function<void()> fn) = 0;
  // Starts a connection's teardown as a task the server waits for at shutdown,
  // even once shutdown has begun.
  virtual void StartTeardown(std::function<void()> fn) { base::Go(std::move(fn)); }
  // Starts a connection's write task, which runs only while it has output
  // (or a close to carry out), or its read task again once its parked pipe
  // read has input: counted like a teardown, and started to run next, as a
  // woken task would. False when no task could be made.
  virtual bool StartOnDemandTask(std::function<void()> fn) { return base::GoNext(std::move(fn)); }
  // A read parked on its pipe is the server's work from just before it parks
  // until the task its resume starts has ended: a peer's close may wake the
  // park after the server closed its own end, and shutdown waits for that.
  // BeginPark counts it, EndPark takes the count back when the read did not
  // park after all, and StartParkedRead starts the read task, which carries
  // the count to its end (false, with the count released, when no task could
  // be made).
  virtual void BeginPark() {}
  virtual void EndPark() {}
  virtual bool StartParkedRead(std::function<void()> fn) { return base::GoNext(std::move(fn)); }
  // The server's INFO record as JSON (a fresh copy for this connection).
  virtual std::string InfoJSON() = 0;
  // Unix nanoseconds of the last change of the advertised client URLs.
  virtual int64_t LastClientURLsUpdate() { return 0; }

  // Links between servers.
  virtual bool GatewaysEnabled() { return false; }
  virtual int64_t GatewayTotalQSubs() { return 0; }
  virtual void UpdateRouteSubscriptionMap(AccountLink*, const SubPtr&, int32_t) {}
  virtual void GatewayUpdateSubInterest(const std::string&, const SubPtr&, int32_t) {}
  virtual void UpdateLeafNodes(AccountLink*, const SubPtr&, int32_t) {}
  virtual void DeliverInternalMsg(const SubPtr&, Client*, std::string_view /*subject*/,
                                  std::string_view /*reply*/, std::string_view /*msg*/) {}
  // Offers a message of `acc` to the gateways with interest, naming the
  // queue groups already served here.
  virtual void SendMsgToGateways(Client*, AccountLink* /*acc*/, std::string_view /*msg*/,
                                 std::string_view /*subject*/, std::string_view /*reply*/,
                                 const std::vector<std::string>& /*queues*/) {}
  // The system account's internal send (a latency report); dropped without
  // a system account.
  virtual void SendInternalAccountMsg(AccountLink*, const std::string& /*subject*/, const std::string& /*msg*/) {}
  // A publish on a reply this client received through a gateway goes back
  // there; true when the message was sent on that way.
  virtual bool HandleGWReplyMap(Client*, std::string_view /*msg*/) { return false; }
  // Remembers a reply that came through a gateway. Requires: the client's mu held.
  virtual void TrackGWReply(Client*, std::string_view /*reply*/) {}
};

// Flag bits of a connection.
enum ClientFlag : uint16_t {
  connectSeen = 0x1,
  infoSeen = 0x2,
  firstPongDone = 0x4,
  tlsHandshakeDone = 0x8,
  flushInProgress = 0x10,
  reconnectSuppressed = 0x20,
  closeStarted = 0x40,
  writeLoopRunning = 0x80,
  noFlushAtClose = 0x100,
  connectExpected = 0x200,
  writeOnDemand = 0x400,  // the write task starts when output is queued, ends when it is written
};

// The outbound queue.
struct Outbound {
  std::string p;                // chunk being filled
  std::string s;                // spare chunk
  bool hasP = false, hasS = false;
  std::vector<std::string> nb;  // filled chunks waiting to be written
  size_t nbOff = 0;             // bytes of nb.front() already written
  int32_t sz = 0;               // current chunk size
  int32_t sws = 0;              // consecutive short writes
  int64_t pb = 0;               // bytes pending
  int32_t pm = 0;               // messages pending
  int32_t fsp = 0;              // producers owing a flush
  base::Chan<base::Unit> sch;   // flush signal (room for one)
  base::Duration wdl{0};        // write deadline
  int64_t mp = 0;               // most bytes that may be pending
  base::Duration lft{0};        // duration of the last write
  base::Chan<base::Unit> stc;   // stall signal, closed to release producers
  bool hasStc = false;
  int32_t lwb = 0;              // bytes written by the last write
};

struct PubArg {
  std::string_view arg, pacache, account, subject, reply, szb;
  std::vector<std::string_view> queues;
  int64_t size = 0;
  void clear() {
    arg = pacache = account = subject = reply = szb = {};
    queues.clear();
    size = 0;
  }
};

struct ClientPerm {
  SublistPtr allow, deny;
};
struct ClientPermissions {
  ClientPerm sub, pub;
  std::optional<ResponsePermission> resp;
  StringMap<bool> pcache;
};
struct MsgDeny {
  SublistPtr deny;
  StringMap<bool> dcache;
};
struct RespEntry {
  base::TimePoint t;
  int n = 0;
};

struct ReadCache {
  uint64_t genid = 0;
  StringMap<ResultPtr> results;
  bool hasResults = false;
  std::unique_ptr<std::mt19937_64> prand;  // made on first use
  int32_t msgs = 0, bytes = 0, subs = 0;
  int32_t rsz = 0, srs = 0;
  // Deliveries made by this read, added to the server's counters once per
  // read rather than once per message (every reader shares those).
  int64_t outMsgs = 0, outBytes = 0;
};

struct PingInfo {
  base::Timer tmr;
  base::TimePoint last{};
  int out = 0;
};

// Protocol handlers of the links between servers (routes, gateways, leaf
// nodes), filled in by the link code. Connections without them refuse the
// verbs as unknown operations.
class LinkHandlers {
 public:
  virtual ~LinkHandlers() = default;
  virtual base::Error processRemoteSub(Client*, std::string_view arg) = 0;
  virtual base::Error processRemoteUnsub(Client*, std::string_view arg) = 0;
  virtual base::Error processRoutedMsgArgs(Client*, std::string_view arg) = 0;
  virtual void processInboundRoutedMsg(Client*, std::string_view msg) = 0;
  virtual base::Error processAccountSub(Client*, std::string_view) { return {}; }
  virtual void processAccountUnsub(Client*, std::string_view) {}
  virtual base::Error processLinkConnect(Client*, std::string_view) { return {}; }
  virtual base::Error processLinkInfo(Client*, std::string_view) { return {}; }
  virtual void processLinkErr(Client*, std::string_view) {}
  // Gateway connections: inbound and not yet connected refuse everything but CONNECT.
  virtual bool gatewayRefusesOps(Client*) { return false; }
  // A round-trip time was measured (called without the connection's mutex).
  virtual void processLinkPong(Client*) {}
};

// One reply received through a gateway: the full reply, and when the
// mapping expires (Unix nanoseconds).
struct GWReplyMapping {
  std::string ms;
  int64_t exp = 0;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // The record as connection creation fills it; run initClient with mu held
  // afterwards.
  Client(ServerHooks* srv, base::net::ConnPtr nc, int kind, base::TimePoint now = base::Now());
  ~Client();

  // ---- identity and set-up
  void initClient();  // mu held
  const std::string& String() const { return ncs; }
  std::string GetName();
  const ClientOpts& GetOpts() const { return opts; }
  std::optional<base::net::Addr> RemoteAddress();
  AccountPtr Account();
  std::string getAuthUser() const;
  base::Duration getRTTValue();
  base::Error registerWithAccount(const AccountPtr& acc);
  void reportErrRegisterAccount(const AccountPtr& acc, const base::Error& err);
  void applyAccountLimits();  // mu held
  void RegisterUser(const User& u);
  base::Error RegisterNkeyUser(const NkeyUser& u);
  void setPermissions(const Permissions* perms);  // mu held
  void loadMsgDenyFilter();                       // mu held

  // ---- logging and tracing
  void Error(const base::Error& err);
  void Errorf(const std::string& text) { logf(LogLevel::kError, text); }
  void Warnf(const std::string& text) { logf(LogLevel::kWarn, text); }
  void Noticef(const std::string& text) { logf(LogLevel::kNotice, text); }
  void Debugf(const std::string& text);
  void Tracef(const std::string& text);
  void traceOp(const char* fmt, std::string_view op, std::string_view arg);
  void traceMsg(std::string_view msg);

  // ---- protocol parser
  base::Error parse(std::string_view buf);
  base::Error clonePubArg();

  // ---- CONNECT and admission
  base::Error processConnect(std::string_view arg);
  void sendErrAndErr(const std::string& text);
  void sendErrAndDebug(const std::string& text);
  void authTimeout();
  void authExpired();
  void accountAuthExpired();
  void authViolation();
  void maxAccountConnExceeded();
  void maxConnExceeded();
  void maxSubsExceeded();
  void maxPayloadViolation(int64_t sz, int32_t max);

  // ---- PUB, SUB, UNSUB
  base::Error processPub(std::string_view arg);
  std::pair<SubPtr, base::Error> processSub(std::string_view arg, bool noForward);
  base::Error processUnsub(std::string_view arg);
  bool canSubscribe(std::string_view subject);  // mu held
  bool canQueueSubscribe(std::string_view subject, std::string_view queue);  // mu held
  void unsubscribe(const AccountPtr& acc, const SubPtr& sub, bool force, bool remove);
  bool checkDenySub(std::string_view subject);  // mu held

  // ---- inbound messages and delivery
  void processInboundMsg(std::string_view msg);
  void processInboundClientMsg(std::string_view msg);
  bool pubAllowedFullCheck(std::string_view subject, bool checkReply);
  std::vector<std::string> processMsgResults(AccountLink* acc, const ResultPtr& r,
                                             std::string_view msg, std::string_view subject,
                                             std::string_view reply, int flags);
  bool deliverMsg(const SubPtr& sub, std::string_view subject, std::string_view reply,
                  std::string_view header, std::string_view msg, bool gwrply);
  void stalledWait(Client* producer, std::unique_lock<base::Mutex>& lk);  // lk holds mu
  // Service imports (client_imports.cpp): forwards a request published in
  // `acc` to the exporting account under a new reply, or carries a response
  // back to its requester.
  void checkForImportServices(class Account& acc, std::string_view msg);
  // Records a tracked request under the reply this connection was given;
  // `reqID` is the reply as it arrived (mapped for gateways). mu held.
  void trackRemoteReply(std::string_view reply, std::string_view reqID);
  void pruneRemoteTracking();                     // mu held
  // Sends the remote half of a tracked request answered on `reply`, the
  // reply this connection was given.
  void sendRemoteLatency(std::string_view reply);
  void pubPermissionViolation(std::string_view subject);
  void replySubjectViolation(std::string_view reply);
  void subPermissionViolation(const Subscription& sub);

  // ---- read and write paths
  void readLoop();
  // The read loop proper. On an in-memory pipe it parks when nothing is
  // queued: the task ends, and the next write or close starts readOn again
  // as a new task, so an idle connection holds no read task.
  void readOn(const base::net::ConnPtr& conn, pkg::pipe::PipeConn* pipe);
  // The write task. A connection either keeps one for its life (routes), or
  // gets one whenever output waits and none runs (startWritingOnDemand).
  void writeLoop();
  // From now on the write task runs only while there is output or a close to
  // carry out; an idle connection then holds no task for writing.
  void startWritingOnDemand();
  bool startWriteTask();  // mu held; sets writeLoopRunning
  base::TimePoint flushClients(base::Duration budget);
  bool queueOutbound(std::string_view data);          // mu held
  // mu held; an immediate flush needs the caller's lock object.
  void enqueueProtoAndFlush(std::string_view proto, bool doFlush,
                            std::unique_lock<base::Mutex>* lk = nullptr);
  void enqueueProto(std::string_view proto) { enqueueProtoAndFlush(proto, false); }
  bool flushOutbound(std::unique_lock<base::Mutex>& lk);  // lk holds mu
  bool handleWriteTimeout(int64_t written, int64_t attempted, size_t chunks);  // mu held
  // mu held; `lk` is needed only when a flush may run (it is released meanwhile).
  void flushAndClose(std::unique_lock<base::Mutex>* lk, bool minimalFlush);
  void flushSignal();  // mu held; signals the write task, or starts it on demand
  void addOutStats();  // adds this read's deliveries to the server counters

  // ---- pings, timers, replies
  void processPing();
  void processPong();
  void sendPong();                // mu held
  void sendPing();                // mu held
  bool sendRTTPingLocked();       // mu held
  bool sendRTTPing();
  void processPingTimer();
  void setPingTimer();            // mu held
  void setFirstPingTimer();       // mu held
  void clearPingTimer();          // mu held
  bool clearAuthTimer();          // mu held
  void setAuthTimer(base::Duration d);  // mu held
  void setExpirationTimer(base::Duration d);
  std::string generateClientInfoJSON(std::string infoJSON);  // mu held
  void sendErr(std::string_view text);
  void sendOK();
  base::Error processInfo(std::string_view arg);
  void processErr(std::string_view text);

  // ---- close
  void closeConnection(int reason);
  bool markConnAsClosed(std::unique_lock<base::Mutex>* lk, int reason, bool skipFlush);  // mu held
  void teardownConn();
  void setNoReconnect();
  // Re-checks the subscriptions after a permission change; `accounts` names the
  // accounts whose stream imports changed.
  void processSubsOnConfigReload(const std::set<std::string>& accounts);
  bool isClosed() const { return (flags & closeStarted) || nc == nullptr; }  // mu held
  int closeReason() const { return closeReason_.load(); }

  const char* typeString() const;

  // ---- the record (fields as the connection code and the server use them)
  std::atomic<int64_t> inMsgs{0}, outMsgs{0}, inBytes{0}, outBytes{0}, slowConsumers{0};
  std::atomic<int32_t> cgwrt{0};
  // Payload and control-line limits: a configuration reload stores new ones
  // while the read task checks them.
  std::atomic<int32_t> mpay{-1};
  int32_t msubs = -1;
  std::atomic<int32_t> mcl{4096};
  mutable base::Mutex mu;
  const int kind;
  uint64_t cid = 0;
  ClientOpts opts;
  base::TimePoint start;
  base::WallTime startWall;
  std::string nonce;
  base::net::ConnPtr nc;
  std::string ncs;
  Outbound out;
  ServerHooks* const srv;
  AccountPtr acc;
  std::shared_ptr<NkeyUser> user;
  std::string host;
  uint16_t port = 0;
  StringMap<SubPtr> subs;
  std::unique_ptr<ClientPermissions> perms;
  std::unique_ptr<StringMap<RespEntry>> replies;
  std::unique_ptr<MsgDeny> mperms;
  // Replies of tracked requests from other servers awaiting this client's
  // answer; under mu, with hasRRTracking set once the table exists.
  std::unique_ptr<StringMap<std::shared_ptr<RemoteLatency>>> rrTracking;
  int32_t rrMax = 0;
  std::atomic<bool> hasRRTracking{false};
  std::vector<std::string> darray;
  ReadCache in;
  std::unordered_map<Client*, ClientPtr> pcd;  // connections owing a flush, kept alive
  struct RouteTarget {
    SubPtr sub;
    std::string qs;
  };
  std::vector<RouteTarget> rts;
  base::Timer atmr;
  PingInfo ping;
  std::string msgb;  // scratch for delivery headers
  base::TimePoint last;
  base::Duration rtt{0};
  base::TimePoint rttStart{};
  uint16_t flags = 0;
  bool trace = false;
  bool echo = true;
  ClientOptions sopts;  // options read at creation
  LinkHandlers* links = nullptr;
  bool isTLS = false;  // nc is a TLS connection
  // nc is an end of the in-process pipe: it cannot go stale unnoticed (a
  // close of either end ends both), so it gets no ping timer, and an idle
  // internal connection holds no timer that fires.
  bool inProcess = false;
  std::shared_ptr<Route> route;  // route connections only; under mu
  std::shared_ptr<Gateway> gw;   // gateway connections only; set at creation
  // Replies received through gateways, made with the first; under mu.
  std::unique_ptr<StringMap<GWReplyMapping>> gwrm;
  std::shared_ptr<Leaf> leaf;    // leaf connections only; under mu

  // parser state
  int state = 0;
  size_t as = 0;
  int drop = 0;
  PubArg pa;
  std::string argBuf;
  bool argBufUsed = false;
  std::string msgBuf;
  bool msgBufUsed = false;

 private:
  void logf(LogLevel lvl, const std::string& text);
  base::Error parseError(std::string_view buf, size_t i);
  std::string_view argAt(std::string_view buf, size_t i);
  int64_t payloadLimit() const;
  void addSubToRouteTargets(const SubPtr& sub);
  void markClosedNoFlush(int reason);  // mu held
  void pruneReplyPerms();              // mu held
  std::atomic<int> closeReason_{0};
  std::string ncsPlain_;   // log name as written in log lines
  bool torndown_ = false;
  bool accAdded_ = false;  // this connection is in acc's client set (under mu)
  bool authSet_ = false;  // atmr armed as an authentication timer
};

// Helpers shared by the connection code.
std::string splitSubjectQueueErrorText(std::string_view entry);
base::Result<std::pair<std::string, std::optional<std::string>>> splitSubjectQueue(
    std::string_view sq);
std::string removeSecretsFromTrace(std::string_view arg);
std::string protoSnippet(size_t start, std::string_view buf);
// Decimal digits to a size; -1 for an empty or non-digit token, or one beyond
// the 64-bit range (more than 19 digits or overflow).
int64_t parseSize(std::string_view d);

}  // namespace torvan::broker::server::vuzivo::server
