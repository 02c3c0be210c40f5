// Gateways: the links between whole clusters of message servers.
//
// Every server of a cluster with gateways enabled listens on a gateway port,
// dials one server of every other cluster it knows (one outbound connection
// per remote gateway) and accepts inbound connections from the servers of
// other clusters. Messages travel only over outbound connections; the
// receiving side tells the sender over the inbound connection what it does not
// want (A-, RS-), or, per account once that list grows past a threshold,
// exactly what it wants (RS+ in interest-only mode). Replies to requests that
// crossed a gateway carry a prefix naming the requester's cluster and server,
// so the answer goes straight back.
//
// Concurrency: `SrvGateway` is safe for use by many tasks. Its registry lock
// `mu` guards the registries, remote entries map, URL set and INFO; `pasiMu`
// guards the local interest tally; `rsubsMu` the recent subscriptions;
// `gwrmMu` the set of clients holding reply mappings.
//
// Lock order: the server's mutex before a connection's mutex; `pasiMu` before
// the registry lock `mu`; `mu` before a connection's mutex and before a remote
// entry's lock; a connection's mutex before a remote entry's lock and before an
// outbound interest entry's lock. `rsubsMu` and `gwrmMu` are taken last and
// alone (never while taking another lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/sync.h"
#include "broker/server/vuzivo/server/client.h"
#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/opts_url.h"
#include "broker/server/vuzivo/server/server.h"
#include "broker/server/vuzivo/server/sublist.h"

namespace torvan::broker::server::vuzivo::server {

class Account;

// The interest mode of one account on one gateway link.
enum GatewayInterestMode : uint8_t { Optimistic = 0, Transitioning = 1, InterestOnly = 2 };
// "Optimistic", "Transitioning", "Interest-Only", "Unknown".
const char* GatewayInterestModeString(uint8_t m);

// Subjects without interest an account may collect on one link before the
// receiving side switches it to interest-only mode.
inline constexpr int kGatewayMaxRUnsubBeforeSwitch = 1000;
// How long a new subscription counts as recent, and a mapped reply lives.
inline constexpr base::Duration kGatewayRecentSubExpiration = std::chrono::milliseconds(250);

// Values of "gateway_cmd" in a gateway INFO.
enum GatewayCmd : uint8_t { gatewayCmdGossip = 1, gatewayCmdAllSubsStart = 2, gatewayCmdAllSubsComplete = 3 };

// Four lower-case hex characters of the SHA-256 digest (the old reply prefix).
std::string getOldHash(std::string_view text);

// The first problem of the gateway options: "gateway has no name", and so on.
base::Error validateGatewayOptions(const Options& o);

// One known remote gateway, configured or learned by gossip. `opts` (with the
// name) and `hash`/`oldHash` never change; the rest is guarded by `mu`.
class gatewayCfg {
 public:
  mutable base::RWMutex mu;
  std::shared_ptr<RemoteGatewayOpts> opts;
  std::string hash, oldHash;
  std::map<std::string, URL> urls;  // host:port -> URL
  std::string tlsName;
  bool implicit = false;
  bool varzUpdateURLs = false;

  const std::string& name() const { return opts->Name; }
  bool isImplicit() const;
  // The URLs in random order.
  std::vector<URL> getURLs() const;
  std::vector<std::string> getURLsAsStrings() const;
  // Configured URLs plus the list (learned ones missing from it go).
  void updateURLs(const std::vector<std::string>& list);
  // Requires: mu held for writing, or the entry not yet shared.
  void addURLs(const std::vector<std::string>& list);
  void saveTLSHostname(const URL& u);  // same requirement as addURLs
  ClientContextCache tlsCtx;  // the dialling context of opts->TLSConfig
};

// Sending side: what the remote cluster wants of one account.
struct OutSideInterest {
  mutable base::RWMutex mu;
  uint8_t mode = Optimistic;
  // Subjects the remote reported as unwanted; absent once not optimistic.
  std::optional<std::unordered_set<std::string>> ni;
  SublistPtr sl;   // the remote's subscriptions (queues always, plain once not optimistic)
  int qsubs = 0;   // queue subscriptions in sl
};

// Receiving side: what this server told the remote about one account.
struct InSideInterest {
  std::optional<std::unordered_set<std::string>> ni;  // subjects sent as RS-
  uint8_t mode = Optimistic;
};

// The gateway state of one gateway connection (`gw` of the connection).
// `name`, `outbound` and `cfg` are set at creation and never change; `outsim`
// has its own lock; everything else is guarded by the connection's mutex,
// except `pacache`, which only the connection's read task touches.
struct Gateway {
  std::string name;
  bool outbound = false;
  std::shared_ptr<gatewayCfg> cfg;
  std::optional<URL> connectURL;
  bool connected = false;
  bool useOldPrefix = false;

  // Outbound only. A null entry is the no-interest marker of the account.
  mutable base::RWMutex outsimMu;
  std::unordered_map<std::string, std::shared_ptr<OutSideInterest>> outsim;
  // Inbound only. A null entry marks an account for which A- was sent.
  std::unordered_map<std::string, std::shared_ptr<InSideInterest>> insim;

  struct CacheEntry {
    std::shared_ptr<Account> acc;
    ResultPtr r;
    uint64_t genid = 0;
  };
  StringMap<CacheEntry> pacache;  // "account subject" -> account and matches
};

// What monitoring shows of one account on one gateway connection.
struct GatewayAccountInterest {
  std::string account;
  uint8_t mode = Optimistic;
  bool noInterest = false;  // the whole account is refused (A-)
  size_t noInterestSubjects = 0;
  uint32_t subs = 0;  // outbound: the remote's subscriptions known here
  int qsubs = 0;      // outbound: of which queue subscriptions
};

// One key of the local interest tally.
struct sitally {
  int32_t n = 0;
  bool q = false;
};

// The gateway state of a server, built whether or not gateways are enabled.
class SrvGateway : public std::enable_shared_from_this<SrvGateway> {
 public:
  explicit SrvGateway(Server* s) : s_(s) {}

  // ---- read without the registry lock
  std::atomic<int64_t> totalQSubs{0};
  bool enabled = false;      // never changes after newGateway
  std::string hash;          // this server's hash (of its identifier)
  std::string replyPfx;      // "_GR_." cluster hash "." server hash "."
  std::string oldReplyPfx;   // "$GR." old cluster hash "."
  std::string oldHash;
  base::Duration recSubExp = kGatewayRecentSubExpiration;

  // ---- under mu (except `name`, which never changes after newGateway)
  mutable base::RWMutex mu;
  std::string name;
  std::map<std::string, ClientPtr> out;
  std::vector<ClientPtr> outo;  // `out` by ascending round-trip time
  std::map<uint64_t, ClientPtr> in;
  std::map<std::string, std::shared_ptr<gatewayCfg>> remotes;
  std::set<std::string> URLs;
  std::string URL;
  Info info;
  std::string infoJSON;
  bool runknown = false;
  HostResolver resolver;

  // ---- accessors (each takes the read lock); what monitoring reads
  std::string getName() const;
  bool rejectUnknown() const;
  std::shared_ptr<gatewayCfg> getRemoteGateway(const std::string& name) const;
  int numOutboundGateways() const;
  std::string getGatewayURL() const;
  std::string getClusterHash() const { return replyPfx.substr(5, 6); }
  ClientPtr getOutboundGatewayConnection(const std::string& name) const;
  void getOutboundGatewayConnections(std::vector<ClientPtr>& out) const;
  void getInboundGatewayConnections(std::vector<ClientPtr>& out) const;
  void getAllGatewayConnections(std::map<uint64_t, ClientPtr>& out) const;
  // The remote entries by name (a copy).
  std::map<std::string, std::shared_ptr<gatewayCfg>> getRemotes() const;
  // The gateway INFO record (a copy; host and port are what peers are told).
  Info getInfo() const;
  // Per account, the interest state of a gateway connection.
  std::vector<GatewayAccountInterest> accountsInterest(Client& c) const;

  // ---- start and connections
  void startGateways();
  void gatewayAcceptLoop(base::Chan<base::Unit> ready);
  base::Error setGatewayInfoHostPort(const Options& o);  // mu held for writing
  void generateInfoJSON();                                // mu held for writing
  void solicitGateways();
  void solicitGateway(std::shared_ptr<gatewayCfg> cfg, bool firstConnect);
  void reconnectGateway(std::shared_ptr<gatewayCfg> cfg);
  void createGateway(std::shared_ptr<gatewayCfg> cfg, std::optional<server::URL> url, net::ConnPtr conn);
  void sendGatewayConnect(Client& c);  // c.mu held
  base::Error processGatewayConnect(Client& c, std::string_view arg);
  void processGatewayInfo(Client& c, const Info& info);
  bool isGatewayAuthorized(Client& c);

  // ---- registries
  void registerInboundGatewayConnection(uint64_t cid, const ClientPtr& c);
  bool registerOutboundGatewayConnection(const std::string& name, const ClientPtr& c);
  void orderOutboundConnections();
  // A closed gateway connection leaves the registries (and is redialled when
  // it was outbound).
  void removeRemoteGatewayConnection(Client& c);

  // ---- gossip and URLs
  void processImplicitGateway(const Info& info);
  void gossipGatewaysToInboundGateway(const std::string& gwName, const ClientPtr& c);
  void forwardNewGatewayToLocalCluster(const Info& info);
  void processGatewayInfoFromRoute(const Info& info, const std::string& routeSrvID);
  void sendGatewayConfigsToRoute(const ClientPtr& route);
  bool addGatewayURL(const std::string& url);
  bool removeGatewayURL(const std::string& url);
  void sendAsyncGatewayInfo();

  // ---- interest
  base::Error processGatewayAccountSub(Client& c, std::string_view account);
  void processGatewayAccountUnsub(Client& c, std::string_view account);
  base::Error processGatewayRSub(Client& c, std::string_view arg);
  base::Error processGatewayRUnsub(Client& c, std::string_view arg);
  // (plain interest, queue matches or null)
  std::pair<bool, ResultPtr> gatewayInterest(Client& c, const std::string& account, std::string_view subject);
  void gatewayUpdateSubInterest(const std::string& account, const SubPtr& sub, int32_t change);
  void sendSubsToGateway(const ClientPtr& c, const std::string* account);
  void switchAccountToInterestMode(const std::string& account);
  void gatewayHandleAccountNoInterest(Client& c, const std::string& account);
  void gatewayHandleSubjectNoInterest(Client& c, Account* acc, const std::string& account,
                                      std::string_view subject);
  void sendAccountUnsubToGateway(Client& c, const std::string& account);  // c.mu not held
  void gatewayAllSubsReceiveStart(Client& c, const Info& info);
  void gatewayAllSubsReceiveComplete(Client& c, const Info& info);
  // Requires: c.mu held.
  void gatewaySwitchAccountToSendAllSubs(Client& c, InSideInterest& e, const std::string& account);

  // ---- messages and replies
  void sendMsgToGateways(Client& c, AccountLink* acc, std::string_view msg, std::string_view subject,
                         std::string_view reply, std::vector<std::string>& queues);
  bool shouldMapReplyForGatewaySend(Client& c, AccountLink* acc, std::string_view reply);
  void processInboundGatewayMsg(Client& c, std::string_view msg);
  bool handleGatewayReply(Client& c, std::string_view msg);
  void trackGWReply(Client& c, std::string_view reply);  // c.mu held
  bool handleGWReplyMap(Client& c, std::string_view msg);
  void startGWReplyMapExpiration();

 private:
  void maybeSendSubOrUnsubToGateways(const std::string& account, const SubPtr& sub, bool added);
  void sendQueueSubOrUnsubToGateways(const std::string& account, const SubPtr& sub, bool added);
  void expireGWReplies();
  // Account and matches for the message's account and subject.
  std::pair<std::shared_ptr<Account>, ResultPtr> lookupMatch(Client& c, std::string_view account,
                                                             std::string_view subject);

  Server* s_;
  base::Mutex pasiMu_;
  std::map<std::string, std::map<std::string, sitally>> pasi_;
  base::Mutex rsubsMu_;
  std::unordered_map<Client*, SublistPtr> rsubs_;
  // Reply-map expiry: clients holding mappings, the wake flag and channel.
  base::Mutex gwrmMu_;
  std::unordered_map<Client*, ClientPtr> gwrmM_;
  std::atomic<int32_t> gwrmW_{0};
  base::Chan<base::Duration> gwrmCh_;
  std::set<std::string> warned_;  // under mu
};

// Builds the gateway state of a server from its options; never fails.
std::shared_ptr<SrvGateway> newGateway(Server* s, const Options& o);

// The protocol handlers of gateway connections.
std::shared_ptr<LinkHandlers> newGatewayLinks(Server* s);

}  // namespace torvan::broker::server::vuzivo::server
