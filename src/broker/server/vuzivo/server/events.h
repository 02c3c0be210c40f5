// System events: with a system account the server gives itself an internal
// connection of kind SYSTEM in that account, publishes JSON events on "$SYS."
// subjects through one send loop and answers requests there. Without one
// every entry point returns at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/chan.h"
#include "base/clock.h"
#include "base/go.h"
#include "base/timer.h"
#include "broker/server/vuzivo/server/client.h"

namespace torvan::broker::server::vuzivo::server {

class Account;
using ojson = nlohmann::ordered_json;

inline constexpr const char* kEventsVersion = "2.1.9";
inline constexpr size_t kSendQueueLen = 4096;

// The process-wide heartbeat interval; tests shorten it before a system
// account is installed.
base::Duration EventsHeartbeat();
void SetEventsHeartbeat(base::Duration d);

// The identity block every stamped event carries.
struct ServerInfo {
  std::string Name, Host, ID, Cluster, Version;
  uint64_t Seq = 0;
  base::WallTime Time{};
};
ojson toJSON(const ServerInfo& si);

// A value the send loop encodes; server() is the block it stamps, if any.
struct EventMsg {
  virtual ~EventMsg() = default;
  virtual ServerInfo* server() { return nullptr; }
  virtual ojson toJSON() const = 0;
};

struct DataStats {
  int64_t Msgs = 0, Bytes = 0;
};
ojson toJSON(const DataStats& d);

struct ClientInfo {
  base::WallTime Start{};
  std::string Host;
  uint64_t ID = 0;
  std::string Account, User, Name, Lang, Version, RTT;
  std::optional<base::WallTime> Stop;
};

struct AccountNumConnsMsg : EventMsg {
  ServerInfo Server;
  std::string Account;
  int Conns = 0, LeafNodes = 0, TotalConns = 0;
  ServerInfo* server() override { return &Server; }
  ojson toJSON() const override;
};

struct AccNumConnsReq : EventMsg {
  ServerInfo Server;
  std::string Account;
  ServerInfo* server() override { return &Server; }
  ojson toJSON() const override;
};

struct ConnectEventMsg : EventMsg {
  ServerInfo Server;
  ClientInfo Client;
  ServerInfo* server() override { return &Server; }
  ojson toJSON() const override;
};

struct DisconnectEventMsg : EventMsg {
  ServerInfo Server;
  ClientInfo Client;
  DataStats Sent, Received;
  std::string Reason;
  ServerInfo* server() override { return &Server; }
  ojson toJSON() const override;
};

// One route connection in a statistics record.
struct RouteStat {
  uint64_t ID = 0;
  std::string Name;  // the remote server's name, once the route learned it
  DataStats Sent, Received;
  int Pending = 0;
};

// One outbound gateway connection; Received and NumInbound sum the inbound
// connections from the same gateway.
struct GatewayStat {
  uint64_t ID = 0;
  std::string Name;
  DataStats Sent, Received;
  int NumInbound = 0;
};

// The server's statistics as the heartbeat and the statistics requests
// publish them.
struct ServerStats {
  base::WallTime Start{};
  int64_t Mem = 0;
  int Cores = 0;
  double CPU = 0;
  int Connections = 0;
  uint64_t TotalConnections = 0;
  int ActiveAccounts = 0;
  uint32_t NumSubs = 0;
  DataStats Sent, Received;
  int64_t SlowConsumers = 0;
  std::vector<RouteStat> Routes;
  std::vector<GatewayStat> Gateways;
};

struct ServerStatsMsg : EventMsg {
  ServerInfo Server;
  ServerStats Stats;
  ServerInfo* server() override { return &Server; }
  ojson toJSON() const override;
};
ojson toJSON(const ServerStats& st);

// Already encoded text, published as it stands.
struct RawMsg : EventMsg {
  explicit RawMsg(std::string t) : text(std::move(t)) {}
  std::string text;
  ojson toJSON() const override { return ojson(); }
};

// The payload of a system message: two-space indent, keys in declared
// order, "<", ">" and "&" escaped; empty without a value.
std::string encodeEvent(const EventMsg* m);
// RFC 3339 in UTC with nanoseconds, trailing zeros dropped.
std::string eventTime(base::WallTime t);
// The value under `key`, the exact key preferred, else one matching without
// regard to case; null for none.
const nlohmann::json* findKeyFold(const nlohmann::json& obj, std::string_view key);

// One queued publication.
struct pubMsg {
  std::shared_ptr<Account> acc;  // null: the system account
  std::string sub, rply;
  std::shared_ptr<EventMsg> msg;  // null: an empty payload
  bool stamp = false;             // stamp msg->server()
  bool last = false;
};

using msgHandler = std::function<void(const SubPtr& sub, Client* c, const std::string& subject,
                                      const std::string& reply, std::string_view msg)>;

// What is known of one other server: the highest event sequence accepted
// from it and when.
struct serverUpdate {
  uint64_t seq = 0;
  base::TimePoint ltime{};
};

// The eventing state; held by the server while a system account runs.
struct internal {
  std::shared_ptr<Account> account;
  ClientPtr client;
  std::atomic<uint64_t> seq{1};
  uint64_t sid = 1;
  std::map<std::string, serverUpdate> servers;  // by server ID
  base::Timer sweeper, stmr;
  std::optional<std::map<std::string, msgHandler>> subs;
  std::optional<std::map<std::string, msgHandler>> replies;
  base::Chan<std::shared_ptr<pubMsg>> sendq;  // nil once the shutdown event is queued
  base::Chan<base::Unit> resetCh;
  base::WaitGroup wg;
  base::Duration orphMax{0}, chkOrph{0}, statsz{0};
  std::string shash, inboxPre;
};

// The tokens of a subject, split at every ".".
std::vector<std::string_view> subjectTokens(std::string_view subject);

// The first 6 characters of the unpadded base64url SHA-256 of the server ID.
std::string serverHash(std::string_view id);

}  // namespace torvan::broker::server::vuzivo::server
