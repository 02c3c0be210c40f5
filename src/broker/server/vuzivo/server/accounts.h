// Accounts: the message server's unit of isolation. Each account owns its
// subject index and the set of connections bound to it, with connection,
// leaf-node, payload and subscription limits (-1 = unlimited).
#pragma once

#include "base/sync.h"
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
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

// Imports and exports are filled in by the export/import code; an account
// made here has none, so the maps stay empty.
struct StreamImport;
struct ServiceImport;
struct StreamExport;
struct ServiceExport;
struct ImportMap {
  std::vector<std::shared_ptr<StreamImport>> streams;
  std::map<std::string, std::shared_ptr<ServiceImport>> services;
};
struct ExportMap {
  std::map<std::string, std::shared_ptr<StreamExport>> streams;
  std::map<std::string, std::shared_ptr<ServiceExport>> services;
};

inline const base::Error ErrAccountExpired = base::Error::New("account expired");

inline constexpr int32_t kDefaultMaxAutoExpire = 100000;
inline constexpr int32_t kDefaultMaxResponseMaps = 100000;
inline constexpr base::Duration kDefaultAutoExpireTTL = std::chrono::minutes(10);

class Account : public AccountLink {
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
  // Local connections of every kind; absent after clearEventing.
  std::unique_ptr<std::unordered_set<Client*>> clients;
  // Route interest and leaf queue weights; made only when routes or gateways
  // are configured.
  std::unique_ptr<std::map<std::string, int32_t>> rm;
  std::unique_ptr<std::map<std::string, int32_t>> lqws;
  std::vector<Client*> lleafs;
  ImportMap imports;
  ExportMap exports;

  // Limits.
  int32_t mpay = -1;
  int32_t msubs = -1;
  int32_t mconns = -1;
  int32_t mleafs = -1;
  int32_t maxnae = 0;
  int32_t maxnrm = 0;
  base::Duration maxaettl{0};

  bool expired = false;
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
};

// A new account with that name and no limits, registered with no server.
std::shared_ptr<Account> NewAccount(std::string name);

}  // namespace torvan::broker::server::vuzivo::server
