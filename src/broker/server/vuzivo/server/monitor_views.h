// The message server's monitoring views: option records, the records each
// view returns and their JSON. The views themselves are methods of Server
// (monitor_connz.cpp, monitor_views.cpp); the HTTP pages that serve them are in
// monitor_pages.cpp.
//
// JSON: two-space indent, keys in the order of the record's fields, points in
// time as RFC 3339 text with up to nine fraction digits, durations in integer
// nanoseconds and time-outs in floating-point seconds.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "broker/server/vuzivo/server/monitor.h"
#include "broker/server/vuzivo/server/opts_auth.h"
#include "broker/server/vuzivo/server/server.h"
#include "broker/server/vuzivo/server/sublist.h"

namespace torvan::broker::server::vuzivo::server {

using ojson = nlohmann::ordered_json;

// Which connections a listing selects.
enum ConnState : int { ConnOpen = 0, ConnClosed = 1, ConnAll = 2 };

// Sort orders of the connection listing ("" means "cid").
bool IsValidSortOpt(std::string_view s);

struct ConnzOptions {
  std::string Sort;
  bool Username = false;
  bool Subscriptions = false;
  bool SubscriptionsDetail = false;  // wins over Subscriptions
  int64_t Offset = 0;
  int64_t Limit = 0;
  uint64_t CID = 0;
  int State = ConnOpen;
  std::string User;
  std::string Account;
};

struct Connz {
  std::string ID;
  WallTime Now{};
  int64_t NumConns = 0;
  int64_t Total = 0;
  int64_t Offset = 0;
  int64_t Limit = 0;
  std::vector<ConnInfo> Conns;
};

struct RoutezOptions {
  bool Subscriptions = false;
  bool SubscriptionsDetail = false;
};

struct RouteInfo {
  uint64_t Rid = 0;
  std::string RemoteID;
  bool DidSolicit = false;
  bool IsConfigured = false;
  std::string IP;
  int Port = 0;
  std::shared_ptr<SubjectPermission> Import, Export;
  int Pending = 0;
  std::string RTT;
  int64_t InMsgs = 0, OutMsgs = 0, InBytes = 0, OutBytes = 0;
  uint32_t NumSubs = 0;
  std::vector<std::string> Subs;
  std::vector<SubDetail> SubsDetail;
};

struct Routez {
  std::string ID;
  WallTime Now{};
  std::shared_ptr<SubjectPermission> Import, Export;
  int NumRoutes = 0;
  std::vector<RouteInfo> Routes;
};

struct SubszOptions {
  int64_t Offset = 0;
  int64_t Limit = 0;
  bool Subscriptions = false;
  std::string Test;
};

struct Subsz {
  std::string ID;
  WallTime Now{};
  SublistStats Stats;
  int64_t Total = 0;
  int64_t Offset = 0;
  int64_t Limit = 0;
  std::vector<SubDetail> Subs;
};

struct GatewayzOptions {
  std::string Name;
  bool Accounts = false;
  std::string AccountName;
};

struct AccountGatewayz {
  std::string Name;
  std::string InterestMode;
  int NoInterestCount = 0;
  int InterestOnlyThreshold = 0;
  int TotalSubscriptions = 0;
  int TotalQueueSubscriptions = 0;
};

struct RemoteGatewayz {
  bool IsConfigured = false;
  std::optional<ConnInfo> Connection;
  std::vector<AccountGatewayz> Accounts;
};

struct Gatewayz {
  std::string ID;
  WallTime Now{};
  std::string Name;
  std::string Host;
  int Port = 0;
  // Absent: a named gateway without an outbound connection (written as null).
  std::optional<std::map<std::string, RemoteGatewayz>> OutboundGateways =
      std::map<std::string, RemoteGatewayz>{};
  std::map<std::string, std::vector<RemoteGatewayz>> InboundGateways;
};

struct LeafzOptions {
  bool Subscriptions = false;
};

struct LeafInfo {
  std::string Account;
  std::string IP;
  int Port = 0;
  std::string RTT;
  int64_t InMsgs = 0, OutMsgs = 0, InBytes = 0, OutBytes = 0;
  uint32_t NumSubs = 0;
  std::vector<std::string> Subs;
};

struct Leafz {
  std::string ID;
  WallTime Now{};
  int NumLeafs = 0;
  std::vector<LeafInfo> Leafs;  // written as null when empty
};

struct ClusterOptsVarz {
  std::string Host;
  int Port = 0;
  double AuthTimeout = 0;
  std::vector<std::string> URLs;
};

struct RemoteGatewayOptsVarz {
  std::string Name;
  double TLSTimeout = 0;
  std::vector<std::string> URLs;
};

struct GatewayOptsVarz {
  std::string Name, Host;
  int Port = 0;
  double AuthTimeout = 0, TLSTimeout = 0;
  std::string Advertise;
  int ConnectRetries = 0;
  std::vector<RemoteGatewayOptsVarz> Gateways;
  bool RejectUnknown = false;
};

struct RemoteLeafOptsVarz {
  std::string LocalAccount;
  double TLSTimeout = 0;
  std::vector<std::string> URLs;
};

struct LeafNodeOptsVarz {
  std::string Host;
  int Port = 0;
  double AuthTimeout = 0, TLSTimeout = 0;
  std::vector<RemoteLeafOptsVarz> Remotes;
};

// The server's settings and counters. The comment on each group says when
// the cached record of the HTTP page refreshes it: at build (C), after each
// reload (R) or on every request (Q).
struct Varz {
  // C
  std::string ID, Name, Version;
  int Proto = 0;
  std::string GitCommit, Runtime, Host;
  int Port = 0;
  // R
  bool AuthRequired = false, TLSRequired = false, TLSVerify = false;
  // C
  std::string IP;
  // Q
  std::vector<std::string> ClientConnectURLs;
  // R
  int MaxConn = 0;
  // C
  int MaxSubs = 0;
  // R
  Duration PingInterval{0};
  int MaxPingsOut = 0;
  // C
  std::string HTTPHost;
  int HTTPPort = 0;
  std::string HTTPBasePath;
  int HTTPSPort = 0;
  // R
  double AuthTimeout = 0;
  int32_t MaxControlLine = 0, MaxPayload = 0;
  int64_t MaxPending = 0;
  // C (cluster "urls" also after a reload that changed the routes)
  ClusterOptsVarz Cluster;
  GatewayOptsVarz Gateway;
  LeafNodeOptsVarz LeafNode;
  // R
  double TLSTimeout = 0;
  Duration WriteDeadline{0};
  // C
  WallTime Start{};
  // Q
  WallTime Now{};
  std::string Uptime;
  int64_t Mem = 0;
  // C
  int Cores = 0;
  int WorkerThreads = 0;
  // Q
  double CPU = 0;
  int Connections = 0;
  uint64_t TotalConnections = 0;
  int Routes = 0, Remotes = 0, Leafs = 0;
  int64_t InMsgs = 0, OutMsgs = 0, InBytes = 0, OutBytes = 0, SlowConsumers = 0;
  uint32_t Subscriptions = 0;
  std::map<std::string, uint64_t> HTTPReqStats;
  // R
  WallTime ConfigLoadTime{};
};

// JSON forms (as objects; dump with two-space indent for the pages).
ojson ToJSON(const ConnInfo& c);
ojson ToJSON(const SubDetail& d);
ojson ToJSON(const Connz& c);
ojson ToJSON(const Routez& r);
ojson ToJSON(const Subsz& s);
ojson ToJSON(const SublistStats& s);
ojson ToJSON(const Gatewayz& g);
ojson ToJSON(const Leafz& l);
ojson ToJSON(const Varz& v);
// Indented text of a record; empty on a failure (text that is not UTF-8 is
// replaced rather than failing).
std::string IndentJSON(const ojson& j);

// Point-in-time text of the pages.
std::string monitorTime(WallTime t);

// The round-trip-time text of a connection; c.mu held. With no measurement
// yet it is empty, and a client that named its library gets a PING so that a
// later request shows a value.
std::string getRTT(Client& c);
// The compact duration text of a measured round trip (exposed for tests).
std::string rttText(Duration rtt);

// Fills the connection's record at `now`; c.mu held.
void fillConnInfo(ConnInfo& ci, Client& c, WallTime now);
// The connection's subscriptions: details when asked (they win), else the
// subjects when asked; c.mu held.
void subscriptionLists(Client& c, bool subjects, bool details, std::vector<std::string>& subs,
                       std::vector<SubDetail>& detail);
ojson ToJSON(const std::vector<SubDetail>& list);

// Query decoders of the pages: on a bad value each answers 400 with its
// message and gives nothing.
std::optional<bool> decodeBool(HTTPResponse& w, const HTTPRequest& r, std::string_view param);
std::optional<int64_t> decodeInt(HTTPResponse& w, const HTTPRequest& r, std::string_view param);
std::optional<uint64_t> decodeUint64(HTTPResponse& w, const HTTPRequest& r, std::string_view param);
std::optional<int> decodeState(HTTPResponse& w, const HTTPRequest& r);
// (subscriptions, details): "detail" in any case asks for the details.
std::optional<std::pair<bool, bool>> decodeSubs(HTTPResponse& w, const HTTPRequest& r);

// Offset + limit, saturating instead of overflowing.
int64_t pageEnd(int64_t offset, int64_t limit);

}  // namespace torvan::broker::server::vuzivo::server
