// The embedded message server: identity, options, listeners, registries of
// connections and accounts, the task group, the INFO template and the logging
// facade. NewServer builds it without opening a listener; Start runs the start
// sequence and the client accept loop; Shutdown stops everything and waits.
#pragma once

#include "base/sync.h"
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/printf.h>
#include <openssl/types.h>

#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/go.h"
#include "base/net/conn.h"
#include "base/text.h"
#include "broker/server/vuzivo/logger/interface.h"
#include "broker/server/vuzivo/server/accounts.h"
#include "broker/server/vuzivo/server/client.h"
#include "broker/server/vuzivo/server/events.h"
#include "broker/server/vuzivo/server/opts_tls.h"
#include "broker/server/vuzivo/server/opts_url.h"

namespace torvan::broker::pkg::pipe {
class Pipe;
}

namespace torvan::broker::server::vuzivo::server {

namespace net = torvan::base::net;
using base::Duration;
using base::Error;
using base::Result;
using base::TimePoint;
using base::WallTime;

struct Options;
struct TLSConfig;
struct RemoteLeafOpts;
class LeafNodeCfg;
struct User;
struct NkeyUser;
struct UserClaims;
struct AccountClaims;
class Server;
class MonitorServer;
class AccountFetches;
class SignalHandler;
class SrvGateway;
struct HTTPRequest;
struct HTTPResponse;
struct Connz;
struct ConnzOptions;
struct Varz;
struct Routez;
struct RoutezOptions;
struct Subsz;
struct SubszOptions;
struct Gatewayz;
struct GatewayzOptions;
struct Leafz;
struct LeafzOptions;

// The logging interface of the message server (six operations, one per level).
using Logger = logger::Interface;

inline constexpr const char* kVersion = "2.1.9";
inline constexpr int kProto = 1;
inline constexpr const char* kGlobalAccountName = "$G";

// Allow and deny lists of subjects; absent and empty lists differ.
struct SubjectPermissionList {
  std::optional<std::vector<std::string>> Allow;
  std::optional<std::vector<std::string>> Deny;
};

// The INFO record of the client protocol.
struct Info {
  std::string ID;
  std::string Name;
  std::string Version;
  int Proto = 0;
  std::string GitCommit;
  std::string RuntimeVersion;
  std::string Host;
  int Port = 0;
  bool AuthRequired = false;
  bool TLSRequired = false;
  bool TLSVerify = false;
  int32_t MaxPayload = 0;
  std::string IP;
  uint64_t CID = 0;
  std::string ClientIP;
  std::string Nonce;
  std::string Cluster;
  std::vector<std::string> ClientConnectURLs;
  std::shared_ptr<SubjectPermissionList> Import;
  std::shared_ptr<SubjectPermissionList> Export;
  std::string Gateway;
  std::vector<std::string> GatewayURLs;
  std::string GatewayURL;
  uint8_t GatewayCmd = 0;
  std::string GatewayCmdPayload;  // raw bytes; written as base64
  bool GatewayNRP = false;
  std::vector<std::string> LeafNodeURLs;

  // One JSON object, keys in protocol order, empty optional keys left out.
  std::string ToJSON() const;
};

// One subscription in monitoring output.
struct SubDetail {
  std::string Subject;
  std::string Queue;
  std::string Sid;
  int64_t Msgs = 0;
  int64_t Max = 0;
  uint64_t Cid = 0;
  bool operator==(const SubDetail&) const = default;
};

// The monitoring record of one connection (filled by the connection code).
struct ConnInfo {
  uint64_t Cid = 0;
  std::string IP;
  int Port = 0;
  WallTime Start{};
  WallTime LastActivity{};
  std::optional<WallTime> Stop;
  std::string Reason;
  std::string RTT;
  std::string Uptime;
  std::string Idle;
  int64_t Pending = 0;
  int64_t InMsgs = 0;
  int64_t OutMsgs = 0;
  int64_t InBytes = 0;
  int64_t OutBytes = 0;
  uint32_t NumSubs = 0;
  std::string Name;
  std::string Lang;
  std::string Version;
  std::string TLSVersion;
  std::string TLSCipher;
  std::string AuthorizedUser;
  std::string Account;
  std::vector<std::string> Subs;
  std::vector<SubDetail> SubsDetail;
  bool operator==(const ConnInfo&) const = default;
};

// One closed connection kept for monitoring.
struct ClosedClient {
  ConnInfo info;
  std::vector<SubDetail> subs;
  std::string user;
  std::string acc;  // empty for the global account
  bool operator==(const ClosedClient&) const = default;
};

// The last closed connections, oldest replaced first. A ring of zero slots
// (or fewer) keeps nothing.
//
// Each slot holds its record packed into one block: numbers as varints,
// texts with their lengths. The ring fills up to its size with every
// connection that ever closed (ten thousand by default), and a record held
// as a ClosedClient took about 630 bytes for its empty texts and fields
// alone, plus a block per text and per subscription; packed it takes what
// its texts and figures need. A reader unpacks, outside the server's lock.
// Not safe for concurrent use: the server's lock guards it.
class ClosedRingBuffer {
 public:
  using Packed = std::shared_ptr<const char[]>;

  explicit ClosedRingBuffer(int64_t size) : conns_(size > 0 ? static_cast<size_t>(size) : 0) {}
  void append(const ClosedClient& cc) { append(Pack(cc)); }
  void append(Packed p);
  // Oldest first, unpacked.
  std::vector<std::shared_ptr<ClosedClient>> closedClients() const;
  // Oldest first, as kept: the copy a reader takes under the server's lock.
  std::vector<Packed> records() const;
  uint64_t total() const { return total_; }
  size_t capacity() const { return conns_.size(); }

  static Packed Pack(const ClosedClient& cc);
  static std::shared_ptr<ClosedClient> Unpack(const Packed& p);
  // Each of `records` unpacked, in their order.
  static std::vector<std::shared_ptr<ClosedClient>> UnpackAll(const std::vector<Packed>& records);

 private:
  uint64_t total_ = 0;
  std::vector<Packed> conns_;
};

// Ports of all listeners, written to the ports file.
struct Ports {
  std::vector<std::string> Rivu;
  std::vector<std::string> Monitoring;
  std::vector<std::string> Cluster;
  std::vector<std::string> Profile;
  std::string ToJSON() const;
};

// Host and port parsed from "host:port" (default port when missing).
struct HostAndPort {
  std::string host;
  int port = -1;
};
Result<HostAndPort> parseHostPort(std::string_view hostport, int defaultPort);
// One address of the host joined to the port, picked at random among the
// host's addresses; an IP host is given back unchanged without a lookup. An
// empty resolver uses the system's.
Result<std::string> getRandomIP(
    const std::function<Result<std::vector<std::string>>(const std::string& host)>& resolver,
    std::string_view hostport, Server* logTo = nullptr);

// TLS protocol version number as text ("1.2", "Unknown [0x300]").
std::string tlsVersion(uint16_t v);

// Closes a ready signal once: on the first call or, at the latest, when it
// goes out of scope (every failure path of an accept loop's start).
class ReadyCloser {
 public:
  explicit ReadyCloser(base::Chan<base::Unit> ch) : ch_(std::move(ch)) {}
  ~ReadyCloser() { (*this)(); }
  ReadyCloser(const ReadyCloser&) = delete;
  ReadyCloser& operator=(const ReadyCloser&) = delete;
  void operator()() {
    if (done_) return;
    done_ = true;
    ch_.Close();
  }

 private:
  base::Chan<base::Unit> ch_;
  bool done_ = false;
};

// A TCP listener on host and port (-1: any free port) with the port it bound.
struct BoundListener {
  net::ListenerPtr l;
  int port = 0;
};
Result<BoundListener> listenOnPort(const std::string& host, int port);

// Concurrent map of accounts by name (readers never need the server mutex).
class AccountMap {
 public:
  std::shared_ptr<Account> Load(const std::string& name) const;
  // Stores unless present; gives the value now stored and whether it was present.
  std::pair<std::shared_ptr<Account>, bool> LoadOrStore(const std::string& name,
                                                        std::shared_ptr<Account> acc);
  void Store(const std::string& name, std::shared_ptr<Account> acc);
  void Delete(const std::string& name);
  size_t Size() const;
  std::vector<std::shared_ptr<Account>> Values() const;
  void Clear();

 private:
  mutable base::RWMutex mu_;
  std::map<std::string, std::shared_ptr<Account>> m_;
};

class Server : public ServerHooks, public std::enable_shared_from_this<Server> {
 public:
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // ---- creation and accessors ----
  friend Result<std::shared_ptr<Server>> NewServer(std::shared_ptr<Options> opts);

  std::shared_ptr<Options> getOpts() const;
  void setOpts(std::shared_ptr<Options> o);
  std::string ClientURL() const;
  bool isRunning();
  std::string ID();
  WallTime ConfigTime();
  Error logPid();
  // Starts fn as a task of the group; false (fn never runs) once shutdown began.
  bool startGoRoutine(std::function<void()> fn);

  int NumRoutes();
  // The last error a route peer sent before it closed, empty if none.
  std::string LastRouteError();
  void RouteRefused(std::string_view text) override;
  int NumRemotes();
  int NumLeafNodes();
  int NumClients();
  std::shared_ptr<Client> GetClient(uint64_t cid);
  std::shared_ptr<Client> getClient(uint64_t cid) { return GetClient(cid); }
  std::shared_ptr<Client> GetLeafNode(uint64_t cid);
  // Whether a message the connection `cid` publishes on `subject` would reach
  // anyone but that connection: another connection's subscription (a route's
  // or a leaf's included), an enabled gateway, or an account with service
  // imports. An unknown connection, or one without an account, counts as
  // interest.
  bool HasInterestBesides(uint64_t cid, std::string_view subject);
  uint32_t NumSubscriptions();
  uint32_t numSubscriptions();  // caller holds mu
  int64_t NumSlowConsumers() const { return stats.slowConsumers.load(); }
  std::optional<net::Addr> Addr();
  std::optional<net::Addr> MonitorAddr();
  std::optional<net::Addr> ClusterAddr();
  std::optional<net::Addr> ProfilerAddr();
  uint64_t TotalClients();

  // ---- start, accept loops and shutdown ----
  void Start();
  void StartWithPipe(std::shared_ptr<pkg::pipe::Pipe> p);
  std::shared_ptr<pkg::pipe::Pipe> MemoryPipe();
  bool ReadyForConnections(Duration d);
  bool readyForListeners(Duration d);
  Duration acceptError(std::string_view role, const Error& err, Duration delay);
  void setFirstPingTimer(Client& c);
  bool shouldReportConnectErr(bool firstConnect, int attempts);
  void WaitForShutdown();
  void Shutdown();

  // ---- advertised addresses and ports file ----
  Error setInfoHostPortAndGenerateJSON();  // caller holds mu
  Info copyInfo();                         // caller holds mu
  std::vector<std::string> getClientConnectURLs();
  std::pair<bool, std::vector<std::string>> getNonLocalIPsIfHostIsIPAny(const std::string& host,
                                                                        bool all);
  std::optional<Ports> PortsInfo(Duration maxWait);
  std::string portFile(const std::string& dirHint);
  void logPorts();
  void deletePortsFile(const std::string& dirHint);

  // ---- monitoring and profiling listeners ----
  Error StartMonitoring();
  Error StartHTTPMonitoring();
  Error StartHTTPSMonitoring();
  Error StartProfiler();
  // The page router of the monitoring listener (none unless monitoring runs).
  std::shared_ptr<MonitorServer> HTTPHandler();
  std::string httpBasePath;

  // ---- monitoring views and pages (monitor_views.h, monitor_*.cpp) ----
  // Each view builds a new record; absent options take the defaults.
  Result<struct Connz> Connz(const ConnzOptions* opts);
  struct Varz Varz();
  struct Routez Routez(const RoutezOptions* opts);
  Result<struct Subsz> Subsz(const SubszOptions* opts);
  struct Gatewayz Gatewayz(const GatewayzOptions* opts);
  struct Leafz Leafz(const LeafzOptions* opts);
  // Requires: mu held.
  std::shared_ptr<struct Varz> createVarz(double pcpu, int64_t rss);
  void updateVarzConfigReloadableFields(struct Varz* v);
  void updateVarzRuntimeFields(struct Varz& v, bool force, double pcpu, int64_t rss);
  void HandleRoot(const HTTPRequest& r, HTTPResponse& w);
  void HandleVarz(const HTTPRequest& r, HTTPResponse& w);
  void HandleConnz(const HTTPRequest& r, HTTPResponse& w);
  void HandleRoutez(const HTTPRequest& r, HTTPResponse& w);
  void HandleGatewayz(const HTTPRequest& r, HTTPResponse& w);
  void HandleLeafz(const HTTPRequest& r, HTTPResponse& w);
  void HandleSubsz(const HTTPRequest& r, HTTPResponse& w);
  void HandleStacksz(const HTTPRequest& r, HTTPResponse& w);
  // Registers the pages under the base path.
  void registerMonitorPages(MonitorServer& mux);
  // Serialises the "/varz" page; taken before mu and held across marshalling.
  base::Mutex varzMu;
  std::shared_ptr<struct Varz> varz;  // the page's cached record (varzMu and mu)
  bool varzUpdateRouteURLs = false;   // under mu: a reload changed the routes

  // ---- configuration reload (reload.cpp) ----
  // Diffs `cur` (a copy of the record in force) with `next`, installs `next`
  // and applies the changes; nothing is installed on an error.
  Error reloadOptions(Options& cur, std::shared_ptr<Options> next);
  base::Mutex reloadMu;  // one reload at a time; taken before every other lock

  // ---- lame duck and signals ----
  bool isLameDuckMode();
  void lameDuckMode();
  Error Reload();

  // ---- clients ----
  // inProcess: conn was accepted from the in-process pipe.
  std::shared_ptr<Client> createClient(net::ConnPtr conn, bool inProcess = false);
  void removeClient(Client& c);
  bool addToTempClients(uint64_t cid, std::shared_ptr<Client> c);
  void removeFromTempClients(uint64_t cid);
  void updateServerINFOAndSendINFOToClients(const std::vector<std::string>& urls, bool add);
  // Logs the end of a connection's TLS handshake with its version and suite.
  void logTLSHandshakeComplete(Client& c);
  // Records a closed connection in the ring.
  void saveClosedClient(const ClientPtr& c, const net::ConnPtr& nc, int reason);
  std::vector<std::shared_ptr<ClosedClient>> closedClients();  // takes mu

  // ---- cluster routes (routes.cpp) ----
  // Waits for the client listener, opens the route listener and dials the
  // configured routes; a counted task of Start.
  void StartRouting(base::Chan<base::Unit> clientListenReady);
  void routeAcceptLoop(base::Chan<base::Unit> ready);
  Error setRouteInfoHostPortAndIP();  // caller holds mu
  void generateRouteInfoJSON();       // caller holds mu
  void solicitRoutes(const std::vector<URL>& urls);
  // Dials until connected, given up, or the server stops.
  void connectToRoute(const URL& u, bool tryForEver, bool firstConnect);
  void reConnectToRoute(const URL& u, int rtype);
  bool routeStillValid(const URL& u);
  // Builds a route connection from a dialled (url set) or accepted socket.
  std::shared_ptr<Client> createRoute(net::ConnPtr conn, std::optional<URL> url);
  Error processRouteConnect(Client& c, std::string_view arg);
  void processRouteInfo(Client& c, Info info);
  // A registered peer's changed permissions; c.mu held.
  void updateRemoteRoutePerms(Client& c, const Info& info);
  void processImplicitRoute(const Info& info);
  bool hasThisRouteConfigured(const Info& info);
  void forwardNewRouteInfoToKnownServers(const Info& info);
  // (registered, more than one route is now registered)
  std::pair<bool, bool> addRoute(const ClientPtr& c, const Info& info);
  void removeRoute(Client& c);
  void removeRemoteSubs(Client& c);
  bool isRouterAuthorized(Client& c);
  // Counts a local subscription change and announces it to every route.
  void updateRouteSubscriptionMap(Account* acc, const SubPtr& sub, int32_t delta);
  void sendSubsToRoute(const ClientPtr& route);
  // Registered route connections (a copy).
  std::vector<ClientPtr> routeConns();
  ClientPtr routeByHash(const std::string& hash);
  void UpdateRouteSubscriptionMap(AccountLink* a, const SubPtr& sub, int32_t delta) override;

  // ---- gateways (gateway.cpp) ----
  // The gateway state; built by NewServer, never null afterwards.
  std::shared_ptr<SrvGateway> gateway;
  std::shared_ptr<LinkHandlers> gatewayLinks;
  std::optional<net::Addr> GatewayAddr();
  int NumOutboundGateways();
  bool GatewaysEnabled() override;
  int64_t GatewayTotalQSubs() override;
  void GatewayUpdateSubInterest(const std::string& account, const SubPtr& sub, int32_t change) override;
  void SendMsgToGateways(Client* c, AccountLink* acc, std::string_view msg, std::string_view subject,
                         std::string_view reply, const std::vector<std::string>& queues) override;
  bool HandleGWReplyMap(Client* c, std::string_view msg) override;
  void TrackGWReply(Client* c, std::string_view reply) override;
  // ---- leaf nodes (leafnode.cpp) ----
  // The leaf-node listener; a task of its own that closes `ready` once it
  // listens or has failed, and reports its end on `done`.
  void leafNodeAcceptLoop(base::Chan<base::Unit> ready);
  Error setLeafNodeInfoHostPortAndIP();        // caller holds mu
  void generateLeafNodeInfoJSON();             // caller holds mu
  bool addLeafNodeURL(const std::string& u);     // caller holds mu; true when changed
  bool removeLeafNodeURL(const std::string& u);  // caller holds mu; true when changed
  void sendAsyncLeafNodeInfo();                // caller holds mu
  void solicitLeafNodeRemotes(const std::vector<std::shared_ptr<RemoteLeafOpts>>& remotes);
  // Dials the remote until connected or the server stops; a counted task.
  void connectToRemoteLeafNode(std::shared_ptr<LeafNodeCfg> remote, bool firstConnect);
  void reConnectToRemoteLeafNode(std::shared_ptr<LeafNodeCfg> remote);
  bool remoteLeafNodeStillValid(const LeafNodeCfg& remote);
  // Builds a leaf connection on a dialled (remote set) or accepted socket.
  std::shared_ptr<Client> createLeafNode(net::ConnPtr conn, std::shared_ptr<LeafNodeCfg> remote);
  Error processLeafNodeConnect(Client& c, std::string_view arg);
  Error processLeafnodeInfo(Client& c, std::string_view arg);
  bool addLeafNodeConnection(const ClientPtr& c);
  void removeLeafNodeConnection(Client& c);
  // Unregisters a closed leaf connection and redials its remote.
  void leafNodeClosed(Client& c);
  void initLeafNodeSmapAndSendSubs(Client& c);
  void updateLeafNodes(Account* acc, const SubPtr& sub, int32_t delta);
  void UpdateLeafNodes(AccountLink* a, const SubPtr& sub, int32_t delta) override;
  // A gateway peer's interest change, told to the account's leaf connections.
  void updateInterestForAccountOnGateway(const std::string& account, const SubPtr& sub, int32_t delta);
  // A mapped gateway reply to the spoke connections that subscribed "_GR_.>".
  void sendGWReplyToLeafs(Client& c, AccountLink* acc, std::string_view msg, std::string_view subject);
  bool isLeafNodeAuthorized(Client& c);
  bool registerLeafWithAccount(Client& c, const std::string& account);
  // What the monitoring pages read: registered leaf connections (a copy),
  // the listener's address, the announced leaf URLs and the remotes.
  std::vector<ClientPtr> leafConns();
  std::optional<net::Addr> LeafNodeAddr();
  std::vector<std::string> LeafNodeURLs();
  std::vector<std::shared_ptr<LeafNodeCfg>> LeafRemotes();

  // ---- accounts ----
  std::shared_ptr<Account> globalAccount();
  Error configureAccounts();  // caller holds mu
  int32_t NumActiveAccounts() const { return activeAccounts.load(); }
  int numAccounts();
  int NumLoadedAccounts() { return numAccounts(); }
  std::pair<std::shared_ptr<Account>, bool> lookupOrRegisterAccount(const std::string& name);
  Result<std::shared_ptr<Account>> RegisterAccount(const std::string& name);
  std::shared_ptr<Account> registerAccount(std::shared_ptr<Account> acc);
  std::shared_ptr<Account> registerAccountNoLock(std::shared_ptr<Account> acc);
  void setAccountSublist(Account* acc);
  // An unknown account is fetched through the resolver; a fetch waits at
  // most until `fetchBy` (none: kAccountFetchWait from now).
  Result<std::shared_ptr<Account>> lookupAccount(const std::string& name, base::Deadline fetchBy = base::kNoDeadline);
  void incActiveAccounts() { activeAccounts.fetch_add(1); }
  void decActiveAccounts() { activeAccounts.fetch_sub(1); }

  // ---- operator mode: trusted keys (operator.cpp), resolvers
  // (resolver.cpp) and signed account claims (accounts_claims.cpp). None of
  // these may be called with mu held unless it says so.
  bool processTrustedKeys();      // at creation
  bool initStampedTrustedKeys();  // at creation
  bool isTrustedIssuer(const std::string& issuer);
  void SetAccountResolver(std::shared_ptr<server::AccountResolver> r);
  std::shared_ptr<server::AccountResolver> AccountResolver();
  Error configureResolver();  // caller holds mu
  void checkResolvePreloads();
  // Fetches go through accFetches_ (coalesced, failures remembered, rate
  // bounded), except from the in-memory resolver.
  Result<std::string> fetchRawAccountClaims(const std::string& name, base::Deadline by = base::kNoDeadline);
  Result<std::pair<std::shared_ptr<AccountClaims>, std::string>> verifyAccountClaims(const std::string& jwt);
  Result<std::pair<std::shared_ptr<AccountClaims>, std::string>> fetchAccountClaims(
      const std::string& name, base::Deadline by = base::kNoDeadline);
  Result<std::shared_ptr<Account>> fetchAccount(const std::string& name, base::Deadline by = base::kNoDeadline);
  Error updateAccountWithClaimJWT(const std::shared_ptr<Account>& acc, const std::string& jwt);
  Error updateAccount(const std::shared_ptr<Account>& acc);
  void UpdateAccountClaims(const std::shared_ptr<Account>& a, const AccountClaims& ac);
  void updateAccountClaimsWithRefresh(const std::shared_ptr<Account>& a, const AccountClaims& ac, bool refresh);
  // The account of these claims, built and kept among the temporary accounts
  // until it is registered; or, with false, the one another task is building
  // or has registered.
  std::pair<std::shared_ptr<Account>, bool> buildInternalAccount(const AccountClaims& ac);
  // Accounts some account failed to import from.
  base::Mutex incompleteMu;
  std::set<std::string> incompleteAccExporters;  // under incompleteMu
  bool takeIncompleteExporter(const std::string& name);

  // ---- authentication ----
  void configureAuthorization();  // caller holds mu
  void checkAuthforWarnings();
  bool checkAuthentication(Client& c);
  bool isClientAuthorized(Client& c);
  bool processClientOrLeafAuthentication(Client& c);
  // Steps of a user JWT's CONNECT once its claims decoded and validated.
  bool processUserJWT(Client& c, const UserClaims& uc);
  void assignGlobalAccountToOrphanUsers();
  bool nonceRequired();  // caller holds mu
  bool NonceRequired();
  // 15 characters of URL-safe base64 (11 random bytes); caller holds mu.
  std::string generateNonce();

  // ---- system events: off until a system account is configured ----
  // (events.cpp) Each returns at once while no system account runs.
  void accountDisconnectEvent(Client& c, WallTime now, const std::string& reason);
  void accountConnectEvent(Client& c);
  void sendAuthErrorEvent(Client& c);
  void SendAuthErrorEvent(Client* c) override {
    if (c) sendAuthErrorEvent(*c);
  }
  void shutdownEventing();
  Error SetSystemAccount(const std::string& name);
  std::shared_ptr<Account> SystemAccount();
  Error setSystemAccount(std::shared_ptr<Account> acc);
  bool eventsEnabled();  // caller holds mu
  bool eventsRunning();  // takes mu
  // Caller holds mu; it is released while the queue is full.
  void sendInternalMsg(const std::string& subject, const std::string& reply, std::shared_ptr<EventMsg> msg,
                       bool stamp);
  void sendInternalMsgLocked(const std::string& subject, const std::string& reply, std::shared_ptr<EventMsg> msg,
                             bool stamp);
  Result<SubPtr> systemSubscribe(const std::string& subject, bool internalOnly, msgHandler cb);
  void DeliverInternalMsg(const SubPtr& sub, Client* c, std::string_view subject, std::string_view reply,
                          std::string_view msg) override;
  std::string newRespInbox();  // caller holds mu
  ClientPtr SystemClientForLog();  // takes mu; the system client, if any
  size_t SystemSendQueueLen();     // takes mu; publications waiting for the send loop
  void internalSendLoop();
  void sendShutdownEvent();
  void initEventTracking();
  void addSystemAccountExports(const std::shared_ptr<Account>& acc);
  void enableAccountTracking(Account* acc);  // caller holds mu
  void accConnsUpdate(Account* acc);
  void sendAccConnsUpdate(Account* acc, const std::string& subject);  // caller holds mu
  void connsRequest(const std::string& subject, const std::string& reply, std::string_view msg);
  void remoteConnsUpdate(const std::string& subject, const std::string& reply, std::string_view msg);
  void accountClaimUpdate(const std::string& subject, const std::string& reply, std::string_view msg);
  void inboxReply(const SubPtr& sub, Client* c, const std::string& subject, const std::string& reply,
                  std::string_view msg);
  // (events_requests.cpp) Requests on "$SYS." subjects.
  // A page request: the payload decoded by `decode` (400 on an error), then
  // the page's record (500 when it fails), answered on `reply`.
  void zReq(const std::string& reply, std::string_view payload, const std::function<Error(std::string_view)>& decode,
            const std::function<Result<ojson>()>& page);
  // One of "VARZ", "SUBSZ", "CONNZ", "ROUTEZ", "GATEWAYZ", "LEAFZ".
  void pageRequest(std::string_view page, const std::string& reply, std::string_view payload);
  // Subscriptions of a match result that count; with a queue name only the
  // members of that queue group.
  static int32_t totalSubs(const ResultPtr& r, const std::optional<std::string>& queue);
  // Subscriptions in the account's index that count for a literal subject or
  // that a wildcard subject covers.
  static int32_t countSubs(Account& acc, const std::string& subject, const std::optional<std::string>& queue);
  void nsubsRequest(const std::string& reply, std::string_view msg);
  void debugSubscribers(Client* c, const std::string& reply, std::string_view msg);
  // Leaf-node connect events and the gateways' interest-only switch.
  void sendLeafNodeConnect(Account* acc);                    // takes mu
  void sendLeafNodeConnectMsg(const std::string& accName);   // caller holds mu
  void ensureGWsInterestOnlyForLeafNodes();                  // caller holds mu
  void leafNodeConnected(const std::string& subject, const std::string& reply, std::string_view msg);
  void statszReq(const std::string& reply);  // takes mu; the statistics record on `reply`
  // Makes the send loop read the system account and the server's identity
  // again; waits until it takes the signal or eventing ends. Takes mu.
  void resetEventing();

  // ---- statistics and remote servers (events_stats.cpp) ----
  // Runs f under mu while events are enabled.
  std::function<void()> wrapChk(std::function<void()> f);
  void startStatszTimer();             // caller holds mu
  void startRemoteServerSweepTimer();  // caller holds mu
  void heartbeatStatsz();              // caller holds mu
  // The statistics record, its server block still to be stamped; caller
  // holds mu.
  std::shared_ptr<ServerStatsMsg> gatherStatsz();
  // Gathers and queues the record on `subject`; caller holds mu, which is
  // released while the queue is full.
  void sendStatsz(const std::string& subject);
  void updateServerUsage(ServerStats& st);
  std::optional<RouteStat> routeStat(const ClientPtr& r);
  void checkRemoteServers();                                  // caller holds mu
  void updateRemoteServer(const std::string& id, uint64_t seq);  // caller holds mu
  void remoteServerShutdown(const std::string& subject);     // takes mu
  // Other servers heard from; -1 when not running or without events.
  int TrackedRemoteServers();

  // ---- the system account's internal send (latency.cpp) ----
  // What the system-account code hands over once a system account runs: the
  // server hash of tracked replies and the queue of internal publications.
  struct InternalSender {
    std::string shash;
    std::function<Error(Account* acc, const std::string& subject, const std::string& msg)> send;
  };
  void setInternalSender(std::shared_ptr<InternalSender> s);  // takes mu
  bool EventsEnabled();                                      // takes mu
  // The same without the lock, for the publish path.
  bool eventsOn() const { return eventsOn_.load(std::memory_order_relaxed); }
  std::string sysHash();                                     // takes mu; empty without one
  // "system account not setup" until a system account runs.
  Error sendInternalAccountMsg(Account* acc, const std::string& subject, const std::string& msg);
  // Handler of this server's "$SYS.LATENCY.M2." subject: the remote half of
  // a measurement.
  void remoteLatencyUpdate(std::string_view subject, std::string_view reply, std::string_view msg);

  // ---- what a connection uses of its server ----
  ClientOptions GetClientOptions() override;
  uint64_t NextClientID() override { return gcid.fetch_add(1) + 1; }
  MsgCounters& Stats() override { return stats; }
  void Log(LogLevel lvl, const std::string& line) override;
  bool DebugEnabled() override { return logging.debug.load() != 0; }
  bool TraceEnabled() override { return logging.trace.load() != 0; }
  bool TraceSysAcc() override { return logging.traceSysAcc.load() != 0; }
  AccountPtr GlobalAccount() override { return globalAccount(); }
  Result<AccountPtr> LookupAccount(const std::string& name) override;
  std::pair<AccountPtr, bool> LookupOrRegisterAccount(const std::string& name) override;
  bool NewAccountsAllowed() override;
  bool CheckAuthentication(Client* c) override { return c && checkAuthentication(*c); }
  void IncActiveAccounts() override { incActiveAccounts(); }
  void DecActiveAccounts() override { decActiveAccounts(); }
  bool HasTrustedKeys() override;
  bool HasNkeyUsers() override;
  bool HasUsers() override;
  void RemoveClient(Client* c) override {
    if (c) removeClient(*c);
  }
  void SaveClosedClient(const ClientPtr& c, int reason) override;
  void AddClientProto(int delta) override;
  bool StartGoRoutine(std::function<void()> fn) override { return startGoRoutine(std::move(fn)); }
  void StartTeardown(std::function<void()> fn) override;
  bool StartOnDemandTask(std::function<void()> fn) override;
  void BeginPark() override { grWG_.Add(1); }
  void EndPark() override { grWG_.Done(); }
  bool StartParkedRead(std::function<void()> fn) override;
  std::string InfoJSON() override;
  int64_t LastClientURLsUpdate() override;
  void SendInternalAccountMsg(AccountLink* a, const std::string& subject, const std::string& msg) override {
    (void)sendInternalAccountMsg(a ? a->AsAccount() : nullptr, subject, msg);
  }

  // ---- logging facade ----
  template <typename... A>
  void Noticef(fmt::string_view f, const A&... a) { logCall(&Logger::Noticef, f, logArg(a)...); }
  template <typename... A>
  void Warnf(fmt::string_view f, const A&... a) { logCall(&Logger::Warnf, f, logArg(a)...); }
  template <typename... A>
  void Errorf(fmt::string_view f, const A&... a) { logCall(&Logger::Errorf, f, logArg(a)...); }
  template <typename... A>
  void Fatalf(fmt::string_view f, const A&... a) { logCall(&Logger::Fatalf, f, logArg(a)...); }
  template <typename... A>
  void Debugf(fmt::string_view f, const A&... a) {
    if (logging.debug.load(std::memory_order_relaxed) == 0) return;
    logCall(&Logger::Debugf, f, logArg(a)...);
  }
  template <typename... A>
  void Tracef(fmt::string_view f, const A&... a) {
    if (logging.trace.load(std::memory_order_relaxed) == 0) return;
    logCall(&Logger::Tracef, f, logArg(a)...);
  }
  // "%s - %s" (scope, error), "%s: %s" (context, error), "%s - %s: %s".
  void Errors(std::string_view scope, const Error& e);
  void Errorc(std::string_view ctx, const Error& e);
  void Errorsc(std::string_view scope, std::string_view ctx, const Error& e);

  void ConfigureLogger();
  void SetLogger(std::shared_ptr<Logger> l, bool debug, bool trace);
  void SetLoggerV2(std::shared_ptr<Logger> l, bool debug, bool trace, bool sysTrace);
  void ReOpenLogFile();
  std::shared_ptr<Logger> currentLogger();
  void executeLogCall(void (Logger::*op)(fmt::string_view, fmt::printf_args), fmt::string_view f,
                      fmt::printf_args args);

  // ---- state (guarded by mu unless noted) ----
  std::atomic<uint64_t> gcid{0};
  MsgCounters stats;
  base::Mutex mu;
  std::string lastRouteError;  // guarded by mu
  std::string seed;       // identity seed (NKey text of the server kind)
  std::string publicKey;  // identity public key (the server ID)
  Info info;
  std::string configFile;
  bool running = false;
  bool shutdown = false;
  net::ListenerPtr listener;
  std::shared_ptr<Account> gacc;
  AccountMap accounts;
  AccountMap tmpAccounts;
  std::atomic<int32_t> activeAccounts{0};
  std::map<uint64_t, std::shared_ptr<Client>> clients;
  std::map<uint64_t, std::shared_ptr<Client>> routes;
  std::map<std::string, std::shared_ptr<Client>> remotes;
  std::map<uint64_t, std::shared_ptr<Client>> leafs;
  // Configured users (absent when none), by name / public key.
  std::optional<std::map<std::string, std::shared_ptr<User>>> users;
  std::optional<std::map<std::string, std::shared_ptr<NkeyUser>>> nkeys;
  std::vector<std::string> trustedKeys;
  std::shared_ptr<server::AccountResolver> accResolver;  // under mu
  std::shared_ptr<AccountFetches> accFetches_;            // set at creation
  uint64_t totalClients = 0;
  std::unique_ptr<ClosedRingBuffer> closed;
  base::Chan<bool> done;  // one value per stopped listener
  WallTime start{};
  WallTime configTime{};
  std::map<std::string, uint64_t> httpReqStats;
  net::ListenerPtr http;
  net::ListenerPtr profiler;
  net::ListenerPtr routeListener;
  net::ListenerPtr gatewayListener;
  net::ListenerPtr leafNodeListener;
  base::Chan<base::Unit> quitCh;
  base::Chan<base::Unit> shutdownComplete;
  std::shared_ptr<pkg::pipe::Pipe> pipeListener;
  int64_t cproto = 0;
  std::vector<std::string> clientConnectURLs;
  std::set<std::string> clientConnectURLsMap;
  int64_t lastCURLsUpdate = 0;
  bool ldm = false;
  base::Chan<bool> ldmCh;
  Info routeInfo;
  std::string routeInfoJSON;
  std::shared_ptr<LinkHandlers> routeLinks;
  ClientContextCache routeTLSCtx_;  // dialling context of Cluster.TLSConfig
  // Leaf nodes: the INFO template of the listener and its line, the
  // handlers, the remotes being dialled, the gateway reply index that spoke
  // connections join, and the dial settings in force.
  Info leafNodeInfo;
  std::string leafNodeInfoJSON;
  std::shared_ptr<LinkHandlers> leafLinks;
  std::vector<std::shared_ptr<LeafNodeCfg>> leafRemotes;
  SublistPtr gwLeafSubs;
  struct {
    std::function<Result<std::vector<std::string>>(const std::string&)> resolver;
    Duration dialTimeout{0};
  } leafNodeOpts;

  struct Logging {
    base::RWMutex mu;
    std::shared_ptr<Logger> logger;
    std::atomic<int32_t> debug{0};
    std::atomic<int32_t> trace{0};
    std::atomic<int32_t> traceSysAcc{0};
  } logging;

 private:
  Server() = default;
  void AcceptLoop(base::Chan<base::Unit> clientListenReady);
  void runPipeListener(std::shared_ptr<pkg::pipe::Pipe> p);
  std::vector<net::ListenerPtr*> serviceListeners();
  Error startMonitoring(bool secure);
  void handleSignals();
  void closeAcceptedAfterStop(const net::ConnPtr& conn);

  static std::string logArg(const Error& e) { return e ? e.Text() : std::string("<nil>"); }
  static std::string logArg(const Duration& d) { return base::DurationString(d); }
  static std::string logArg(std::string_view s) { return std::string(s); }
  static const std::string& logArg(const std::string& s) { return s; }
  static const char* logArg(const char* s) { return s; }
  template <typename T>
    requires std::is_arithmetic_v<T>
  static T logArg(T v) { return v; }
  template <typename... A>
  void logCall(void (Logger::*op)(fmt::string_view, fmt::printf_args), fmt::string_view f,
               const A&... a) {
    executeLogCall(op, f, fmt::make_printf_args(a...));
  }

  mutable base::RWMutex optsMu_;
  std::shared_ptr<Options> opts_;
  std::mt19937_64 prand_;
  base::Mutex grMu_;
  std::map<uint64_t, std::shared_ptr<Client>> grTmpClients_;
  bool grRunning_ = false;
  base::Mutex hashMu_;  // guards routesByHash_ (read without mu)
  std::map<std::string, std::shared_ptr<Client>> routesByHash_;
  std::set<std::string> warnedOpenPorts_;  // under mu
  base::WaitGroup grWG_;
  std::shared_ptr<MonitorServer> monitoringServer_;
  std::shared_ptr<MonitorServer> profilingServer_;
  std::shared_ptr<SignalHandler> signals_;
  std::shared_ptr<InternalSender> sysSend_;  // under mu
  std::shared_ptr<internal> sys;  // the eventing state; under mu, absent without a system account
  std::atomic<bool> eventsOn_{false};
  // Client listener TLS, made on first use from the configuration in force
  // and made again when a reload installs another one; under mu.
  std::shared_ptr<SSL_CTX> tlsCtx_;
  std::shared_ptr<TLSConfig> tlsCtxCfg_;  // what tlsCtx_ was made from
  bool tlsRequired_ = false;
  bool tlsVerify_ = false;
};

// Builds a server from the options (defaults applied in place); opens nothing.
Result<std::shared_ptr<Server>> NewServer(std::shared_ptr<Options> opts);

// The monitoring base path: "/" when empty, a leading "/" added, cleaned.
std::string normalizeBasePath(const std::string& p);

// Writes the message and a line end to standard error and exits with status 1.
[[noreturn]] void PrintAndDie(std::string_view msg);

}  // namespace torvan::broker::server::vuzivo::server
