// Accounts: the message server's unit of isolation. Each account owns its
// subject index and the set of connections bound to it, with connection,
// leaf-node, payload and subscription limits (-1 = unlimited).
#pragma once

#include "base/sync.h"
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/timer.h"
#include "broker/server/vuzivo/server/client.h"

namespace torvan::broker::server::vuzivo::server {

class Server;

// How a service export answers.
enum class ServiceRespType : uint8_t { Singleton = 0, Stream = 1, Chunked = 2 };
std::string ToString(ServiceRespType t);

// Connection counts of an account reported by another server.
struct SConns {
  int32_t conns = 0;
  int32_t leafs = 0;
};

// Connection counts another server reports for one account.
struct AccountNumConns {
  std::string serverID;
  std::string Account;
  int Conns = 0;
  int LeafNodes = 0;
};

// Exports and imports (accounts_imports.cpp). A key of an export map whose
// value is absent is a public export.
class Account;
struct ImportClaim;  // an import of signed account claims (jwt.h)

// Activation tokens given as a URL: a GET that ends after 2 s, http or https
// only, a body of at most this many bytes; any failure gives an empty text.
inline constexpr size_t kMaxActivationBody = 1 << 20;
std::string fetchActivation(const std::string& url);
// The claim with its activation fetched when the token is a URL (fetched
// again when it came from one); any other claim unchanged. Waits for the
// fetch: call it holding no account lock, from a task that may block.
std::shared_ptr<const ImportClaim> withFetchedActivation(std::shared_ptr<const ImportClaim> claim);
struct AccountClaims;
struct ServiceLatency;

// Latency tracking of a service export: the percentage of requests measured
// (1 to 100) and the subject reports are published on.
struct serviceLatency {
  int8_t sampling = 0;
  std::string subject;
};
using LatencyPtr = std::shared_ptr<const serviceLatency>;
using AccountList = std::vector<std::shared_ptr<Account>>;
using ApprovedMap = std::map<std::string, std::shared_ptr<Account>>;

struct exportAuth {
  bool tokenReq = false;
  // Accounts allowed to import, by name; absent when no list was passed.
  // Shared with the shallow copies of the account.
  std::shared_ptr<ApprovedMap> approved;
};
struct StreamExport : exportAuth {};
struct ServiceExport : exportAuth {
  ServiceRespType respType = ServiceRespType::Singleton;
  LatencyPtr latency;
};

struct StreamImport {
  std::shared_ptr<Account> acc;  // the exporting account
  std::string from;
  std::string prefix;  // "" or ending with "."
  std::shared_ptr<const ImportClaim> claim;
  bool invalid = false;
};

struct ServiceImport {
  // The exporting account; for a response import, the requesting account.
  std::shared_ptr<Account> acc;
  std::shared_ptr<const ImportClaim> claim;
  std::string from;
  std::string to;
  int64_t ts = 0;  // creation of a response import, Unix nanoseconds
  base::TimePoint mts{};  // the same moment on the monotonic clock
  ServiceRespType rt = ServiceRespType::Singleton;
  LatencyPtr latency;
  std::shared_ptr<ServiceLatency> m1;  // first half of a measurement; under acc->mu
  bool ae = false;
  bool internal = false;
  bool invalid = false;
  bool tracking = false;
};

// A response-map entry: the exporting account holding a response import and
// the reply subject it is held under.
struct serviceRespEntry {
  std::shared_ptr<Account> acc;
  std::string msub;
};

struct ImportMap {
  std::vector<std::shared_ptr<StreamImport>> streams;
  std::map<std::string, std::shared_ptr<ServiceImport>, std::less<>> services;
};
struct ExportMap {
  std::map<std::string, std::shared_ptr<StreamExport>> streams;
  std::map<std::string, std::shared_ptr<ServiceExport>> services;
};

inline const base::Error ErrStreamImportAuthorization = base::Error::New("stream import not authorized");
inline const base::Error ErrStreamImportBadPrefix =
    base::Error::New("stream import prefix can not contain wildcard tokens");
inline const base::Error ErrStreamImportDuplicate = base::Error::New("stream import already exists");
inline const base::Error ErrServiceImportAuthorization = base::Error::New("service import not authorized");
inline const base::Error ErrBadSampling = base::Error::New("bad sampling percentage, should be 1-100");
inline const base::Error ErrBadPublishSubject = base::Error::New("invalid publish subject");
inline const base::Error ErrNoSysAccount = base::Error::New("system account not setup");
inline const base::Error ErrMissingService = base::Error::New("service missing");
inline const base::Error ErrBadServiceType = base::Error::New("bad service response type");

inline const base::Error ErrAccountExpired = base::Error::New("account expired");

inline constexpr int32_t kDefaultMaxAutoExpire = 100000;
inline constexpr int32_t kDefaultMaxResponseMaps = 100000;
inline constexpr base::Duration kDefaultAutoExpireTTL = std::chrono::minutes(10);

class Account : public AccountLink, public std::enable_shared_from_this<Account> {
 public:
  explicit Account(std::string name) : Name(std::move(name)) {}

  // What a connection uses of its account.
  const std::string& AccountName() const override { return Name; }
  Sublist* AccountSublist() override;
  int AddClient(Client* c) override { return addClient(c); }
  int RemoveClient(Client* c) override { return removeClient(c); }
  bool MaxTotalConnectionsReached() override;
  bool MaxTotalLeafNodesReached() override;
  int32_t MaxPayloadLimit() override;
  int32_t MaxSubsLimit() override;
  Account* AsAccount() override { return this; }
  base::Error AddShadowSubscriptions(Client* c, const SubPtr& sub) override;
  void CheckForRespEntry(std::string_view reply) override { checkForRespEntry(reply); }
  void RemoveShadows(Client* c, std::vector<SubPtr>& shadows) override;

  std::string Name;
  std::string Nkey;
  std::string Issuer;

  mutable base::RWMutex mu;
  base::Mutex sqmu;
  SublistPtr sl;
  std::map<std::string, SConns> strack;
  int32_t nrclients = 0;
  int32_t sysclients = 0;
  int32_t nleafs = 0;
  int32_t nrleafs = 0;
  base::Timer ctmr;  // connection-count heartbeat while system events run; under mu
  // Local connections of every kind; absent after clearEventing.
  std::unique_ptr<std::unordered_set<Client*>> clients;
  // Route interest and leaf queue weights; made only when routes or gateways
  // are configured.
  std::unique_ptr<std::map<std::string, int32_t>> rm;
  std::unique_ptr<std::map<std::string, int32_t>> lqws;
  std::vector<Client*> lleafs;
  // The loop-detection subject every leaf connection of the account
  // announces; made with the first one and never changed (under mu).
  std::string lds;
  ImportMap imports;
  ExportMap exports;
  // Reply subject of a requester to the response imports made for it.
  std::unique_ptr<std::map<std::string, std::vector<serviceRespEntry>>> respMap;
  int32_t nae = 0;  // auto-expiring response imports held
  bool pruning = false;
  bool rmPruning = false;
  std::string siReply;  // "_R_." + 6 characters + "."; empty until first use
  // Holds the reply wildcard subscription announced to other servers. It
  // does not hold the account back, so the two never keep each other alive.
  ClientPtr siReplyClient;
  std::unique_ptr<std::mt19937_64> prand;  // reply tokens; under mu
  // imports.services is not empty; read on every publish without the lock.
  std::atomic<bool> hasSvcImports{false};

  // Limits.
  int32_t mpay = -1;
  int32_t msubs = -1;
  int32_t mconns = -1;
  int32_t mleafs = -1;
  int32_t maxnae = 0;
  int32_t maxnrm = 0;
  base::Duration maxaettl{0};

  // Written under mu; read without it by every lookup of the account, so
  // that lookups from many tasks do not queue on the account's lock.
  std::atomic<bool> expired{false};
  bool incomplete = false;
  std::vector<std::string> signingKeys;
  Server* srv = nullptr;

  int NumConnections() const;
  int NumRemoteConnections() const;
  int NumLocalConnections() const;
  int numLocalConnections() const { return NumLocalConnections(); }
  int numLocalAndLeafConnections() const;
  int32_t MaxActiveConnections() const;
  bool maxTotalLeafNodesReached() { return MaxTotalLeafNodesReached(); }
  int NumLeafNodes() const;
  int NumRemoteLeafNodes() const;
  int32_t MaxActiveLeafNodes() const;
  int RoutedSubs() const;
  uint32_t TotalSubs() const;
  bool SubscriptionInterest(const std::string& subject) const;
  int expectedRemoteResponses() const;
  bool IsExpired() const;

  // Give the number of connections before the change.
  int addClient(Client* c);
  int removeClient(Client* c);
  void updateRemoteServer(const AccountNumConns& m);
  void removeRemoteServer(const std::string& sid);
  void clearEventing();
  std::shared_ptr<Account> shallowCopy() const;

  // ---- exports and imports (accounts_imports.cpp). Each takes one account
  // lock at a time: the exporter's is released before the importer's is
  // taken, so two accounts that import from each other cannot deadlock.
  // `accounts` null: a public export; empty: an activation token is needed.
  base::Error AddStreamExport(const std::string& subject, const AccountList* accounts);
  base::Error AddServiceExport(const std::string& subject, const AccountList* accounts) {
    return AddServiceExportWithResponse(subject, ServiceRespType::Singleton, accounts);
  }
  base::Error AddServiceExportWithResponse(const std::string& subject, ServiceRespType rt,
                                           const AccountList* accounts);
  base::Error AddStreamImport(const std::shared_ptr<Account>& exporter, const std::string& from,
                              const std::string& prefix) {
    return AddStreamImportWithClaim(exporter, from, prefix, nullptr);
  }
  base::Error AddStreamImportWithClaim(const std::shared_ptr<Account>& exporter, const std::string& from,
                                       const std::string& prefix, std::shared_ptr<const ImportClaim> claim);
  base::Error AddServiceImport(const std::shared_ptr<Account>& exporter, const std::string& from,
                               const std::string& to) {
    return AddServiceImportWithClaim(exporter, from, to, nullptr);
  }
  base::Error AddServiceImportWithClaim(const std::shared_ptr<Account>& exporter, const std::string& from,
                                        const std::string& to, std::shared_ptr<const ImportClaim> claim);
  base::Result<std::shared_ptr<ServiceImport>> addServiceImport(const std::shared_ptr<Account>& exporter,
                                                                const std::string& from, const std::string& to,
                                                                std::shared_ptr<const ImportClaim> claim);
  void removeServiceImport(const std::string& subject);
  int NumServiceImports() const;
  bool IsExportService(const std::string& subject) const;
  std::shared_ptr<ServiceExport> getWildcardServiceExport(const std::string& subject) const;  // mu held
  bool checkStreamImportAuthorized(const Account& importer, const std::string& subject,
                                   const ImportClaim* claim) const;
  bool checkServiceImportAuthorized(const Account& importer, const std::string& subject,
                                    const ImportClaim* claim) const;
  bool checkStreamExportApproved(const Account& importer, const std::string& subject,
                                 const ImportClaim* claim) const;  // mu held
  bool checkServiceExportApproved(const Account& importer, const std::string& subject,
                                  const ImportClaim* claim) const;  // mu held
  static bool checkAuth(const exportAuth* ea, const Account& importer, const ImportClaim* claim);
  // Equality of the export maps; no lock taken: the caller holds both
  // accounts unchanged meanwhile.
  bool checkStreamExportsEqual(const Account& b) const;
  bool checkServiceExportsEqual(const Account& b) const;

  // ---- service replies and response maps (accounts_replies.cpp)
  std::string newServiceReply(bool tracking);
  std::string createRespWildcard();
  ClientPtr replyClient();
  std::shared_ptr<ServiceImport> addRespServiceImport(const std::shared_ptr<Account>& requester,
                                                      const std::string& reply, const std::string& to,
                                                      ServiceRespType rt, LatencyPtr lat);
  void addRespMapEntry(const std::shared_ptr<Account>& exporter, const std::string& to, const std::string& reply);
  void checkForRespEntry(std::string_view reply);
  std::vector<std::shared_ptr<ServiceImport>> autoExpireResponseMaps() const;
  void pruneAutoExpireResponseMaps();
  void pruneNonAutoExpireResponseMaps();
  int32_t MaxAutoExpireResponseMaps() const;
  void SetMaxAutoExpireResponseMaps(int max);
  base::Duration AutoExpireTTL() const;
  void SetAutoExpireTTL(base::Duration ttl);
  int32_t MaxResponseMaps() const;
  void SetMaxResponseMaps(int max);

  // ---- service latency (latency.cpp)
  base::Error TrackServiceExport(const std::string& service, const std::string& results) {
    return TrackServiceExportWithSampling(service, results, 100);
  }
  base::Error TrackServiceExportWithSampling(const std::string& service, const std::string& results, int sampling);
  void UnTrackServiceExport(const std::string& service);
  bool IsExportServiceTracking(std::string_view subject) const;
  // True when the report was sent; false while it waits for the remote half.
  bool sendTrackingLatency(const std::shared_ptr<ServiceImport>& si, Client* requestor, Client* responder);

  // ---- operator mode (accounts_claims.cpp) ----
  std::string claimJWT;  // the claims last applied; under mu
  base::Timer etmr;      // expiry of the claims; under mu
  base::TimePoint updated{};  // last resolver fetch of an update; under mu
  // User and activation keys revoked, to Unix seconds; absent when none.
  std::unique_ptr<std::map<std::string, int64_t>> usersRevoked;
  std::unique_ptr<std::map<std::string, int64_t>> actsRevoked;

  // Whether the user's JWT issued at `issuedAt` is revoked (read lock).
  bool checkUserRevoked(const std::string& pub, int64_t issuedAt) const;
  // The key is the account's issuer or one of its signing keys.
  bool hasIssuer(const std::string& key) const;
  bool hasIssuerNoLock(const std::string& key) const;  // mu held
  // Re-arms the expiry timer for the claims' expiry (takes the write lock).
  void checkExpiration(const AccountClaims& claims);
  void expiredTimeout();
  bool clearExpirationTimer();  // mu held (write)
  // On the exporter, mu held: whether the import's activation opens this
  // account's token-required export to the importer. With `armTimer` the
  // importer re-checks the import when the activation expires.
  bool checkActivation(const Account& importer, const ImportClaim& claim, bool armTimer) const;
  // On the importer: an activation of an import from `exporter` expired.
  void activationExpired(const std::shared_ptr<Account>& exporter, const std::string& subject, uint8_t kind);
  void streamActivationExpired(const std::shared_ptr<Account>& exporter, const std::string& subject);
  void serviceActivationExpired(const std::string& subject);
  // The activation alone, under the exporter's read lock, no timer armed.
  bool recheckActivation(const Account& importer, const ImportClaim& claim) const;

  // Breaks the references between accounts (their imports, exports and
  // response maps) when the server that holds them goes away.
  void releaseLinks();

 private:
  std::shared_ptr<Account> self() const;
  base::Error addShadowSub(Client* c, const SubPtr& sub, const std::shared_ptr<StreamImport>& im, bool useFrom,
                           SubPtr& out);
  void setHasSvcImports() { hasSvcImports.store(!imports.services.empty(), std::memory_order_relaxed); }  // mu held
};

// Appends six base-62 digits of a non-negative 63-bit number, least
// significant first (a token of a service reply subject).
void appendReplyToken(std::string& out, uint64_t n);

// A new account with that name and no limits, registered with no server.
std::shared_ptr<Account> NewAccount(std::string name);

}  // namespace torvan::broker::server::vuzivo::server
