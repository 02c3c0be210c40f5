// Accounts: the message server's unit of isolation. Each account owns its
// subject index and the set of connections bound to it, with connection,
// leaf-node, payload and subscription limits (-1 = unlimited).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"

namespace torvan::broker::server::vuzivo::server {

class Client;
class Sublist;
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

inline constexpr int32_t kDefaultMaxAutoExpire = 100000;
inline constexpr int32_t kDefaultMaxResponseMaps = 100000;
inline constexpr base::Duration kDefaultAutoExpireTTL = std::chrono::minutes(10);

class Account {
 public:
  explicit Account(std::string name) : Name(std::move(name)) {}

  std::string Name;
  std::string Nkey;
  std::string Issuer;

  mutable std::shared_mutex mu;
  std::mutex sqmu;
  std::shared_ptr<Sublist> sl;
  std::map<std::string, SConns> strack;
  int32_t nrclients = 0;
  int32_t sysclients = 0;
  int32_t nleafs = 0;
  int32_t nrleafs = 0;
  // Local connections of every kind; absent after clearEventing.
  std::unique_ptr<std::unordered_map<Client*, std::shared_ptr<Client>>> clients;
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
  bool MaxTotalConnectionsReached() const;
  int32_t MaxActiveConnections() const;
  bool MaxTotalLeafNodesReached() const;
  bool maxTotalLeafNodesReached() const { return MaxTotalLeafNodesReached(); }
  int NumLeafNodes() const;
  int NumRemoteLeafNodes() const;
  int32_t MaxActiveLeafNodes() const;
  int RoutedSubs() const;
  uint32_t TotalSubs() const;
  bool SubscriptionInterest(const std::string& subject) const;
  int expectedRemoteResponses() const;
  bool IsExpired() const;

  // Give the number of connections before the change. kind is the
  // connection's kind (0 client, 1 route, 2 gateway, 3 system, 4 leaf node).
  int addClient(const std::shared_ptr<Client>& c, int kind);
  int removeClient(Client* c, int kind);
  void updateRemoteServer(const AccountNumConns& m);
  void removeRemoteServer(const std::string& sid);
  void clearEventing();
  std::shared_ptr<Account> shallowCopy() const;
};

// A new account with that name and no limits, registered with no server.
std::shared_ptr<Account> NewAccount(std::string name);

}  // namespace torvan::broker::server::vuzivo::server
