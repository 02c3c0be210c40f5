// The message server's option record, its nested records and the operations
// on them. A zero value always means "not set"; setBaselineOptions applies the
// defaults in place. Field names and their declared order are part of the
// record's contract: the field table of opts_fields.h walks them for the
// monitoring pages and the configuration reload.
//
// The user, NKey user and permission records live in opts_auth.h and are
// shared with the accounts and authentication code; TLS records in opts_tls.h.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "broker/server/vuzivo/server/opts_auth.h"
#include "broker/server/vuzivo/server/opts_tls.h"
#include "broker/server/vuzivo/server/opts_url.h"

namespace torvan::broker::server::vuzivo::server {

// Host-name lookup: the addresses of a host. Empty: the system resolver.
using HostResolver = std::function<base::Result<std::vector<std::string>>(const std::string& host)>;

inline constexpr int kDefaultPort = 4222;
inline constexpr int kRandomPort = -1;
inline constexpr const char* kDefaultHost = "0.0.0.0";
inline constexpr int kDefaultMaxConnections = 64 * 1024;
inline constexpr base::Duration kDefaultPingInterval = std::chrono::minutes(2);
inline constexpr int kDefaultPingMaxOut = 2;
inline constexpr double kDefaultTLSTimeout = 0.5;
inline constexpr double kDefaultAuthTimeout = 1.0;
inline constexpr int32_t kDefaultMaxControlLine = 4096;
inline constexpr int32_t kDefaultMaxPayload = 1024 * 1024;
inline constexpr int64_t kDefaultMaxPending = 64 * 1024 * 1024;
inline constexpr base::Duration kDefaultWriteDeadline = std::chrono::seconds(2);
inline constexpr int kDefaultMaxClosedClients = 10000;
inline constexpr base::Duration kDefaultLameDuckDuration = std::chrono::minutes(2);
inline constexpr int kDefaultLeafNodePort = 7422;
inline constexpr base::Duration kDefaultLeafNodeReconnect = std::chrono::seconds(1);
inline constexpr int kDefaultConnectErrorReports = 3600;
inline constexpr int kDefaultReconnectErrorReports = 1;

// The route listener.
struct ClusterOpts {
  std::string Host;                               // "addr", omitempty
  int Port = 0;                                   // "cluster_port", omitempty
  std::string Username;
  std::string Password;
  double AuthTimeout = 0;                         // "auth_timeout", omitempty
  std::shared_ptr<RoutePermissions> Permissions;
  double TLSTimeout = 0;
  std::shared_ptr<server::TLSConfig> TLSConfig;
  bool TLSMap = false;
  std::string ListenStr;
  std::string Advertise;
  bool NoAdvertise = false;
  int ConnectRetries = 0;
};

// One remote gateway.
struct RemoteGatewayOpts {
  std::string Name;                      // "name"
  std::shared_ptr<server::TLSConfig> TLSConfig;
  double TLSTimeout = 0;                 // "tls_timeout", omitempty
  std::vector<URL> URLs;                 // "urls", omitempty

  // Copy with new URL list; TLS settings (and TLSTimeout) only when present.
  std::shared_ptr<RemoteGatewayOpts> clone() const;
};

// The gateway listener and the remote gateways.
struct GatewayOpts {
  std::string Name;                      // "name"
  std::string Host;                      // "addr", omitempty
  int Port = 0;                          // "port", omitempty
  std::string Username;
  std::string Password;
  double AuthTimeout = 0;                // "auth_timeout", omitempty
  std::shared_ptr<server::TLSConfig> TLSConfig;
  double TLSTimeout = 0;                 // "tls_timeout", omitempty
  bool TLSMap = false;
  std::string Advertise;                 // "advertise", omitempty
  int ConnectRetries = 0;                // "connect_retries", omitempty
  std::vector<std::shared_ptr<RemoteGatewayOpts>> Gateways;  // "gateways", omitempty
  bool RejectUnknown = false;            // "reject_unknown", omitempty
  HostResolver resolver;
  int sendQSubsBufSize = 0;
};

// One leaf node this server connects to.
struct RemoteLeafOpts {
  std::string LocalAccount;              // "local_account", omitempty
  std::vector<URL> URLs;                 // "urls", omitempty
  std::string Credentials;
  bool TLS = false;
  std::shared_ptr<server::TLSConfig> TLSConfig;
  double TLSTimeout = 0;                 // "tls_timeout", omitempty
  bool Hub = false;                      // "hub", omitempty
  std::vector<std::string> DenyImports;
  std::vector<std::string> DenyExports;
};

// The leaf-node listener and the remote leaf nodes.
struct LeafNodeOpts {
  std::string Host;                      // "addr", omitempty
  int Port = 0;                          // "port", omitempty
  std::string Username;
  std::string Password;
  std::string Account;
  std::vector<std::shared_ptr<User>> Users;
  double AuthTimeout = 0;                // "auth_timeout", omitempty
  std::shared_ptr<server::TLSConfig> TLSConfig;
  double TLSTimeout = 0;                 // "tls_timeout", omitempty
  bool TLSMap = false;
  std::string Advertise;
  bool NoAdvertise = false;
  base::Duration ReconnectInterval{0};
  std::vector<std::shared_ptr<RemoteLeafOpts>> Remotes;  // "remotes", omitempty
  HostResolver resolver;
  base::Duration dialTimeout{0};
  base::Duration connDelay{0};
};

// The message server's options.
struct Options {
  std::string ConfigFile;
  std::string ServerName;                // "server_name"
  std::string Host;                      // "addr"
  int Port = 0;                          // "port"
  std::string ClientAdvertise;
  bool Trace = false;
  bool Debug = false;
  bool TraceVerbose = false;
  bool NoLog = false;
  bool NoSigs = false;
  bool NoSublistCache = false;
  bool DisableShortFirstPing = false;
  bool Logtime = false;
  int MaxConn = 0;                       // "max_connections"
  int MaxSubs = 0;                       // "max_subscriptions", omitempty
  std::vector<std::shared_ptr<NkeyUser>> Nkeys;
  std::vector<std::shared_ptr<User>> Users;
  std::vector<std::shared_ptr<server::Account>> Accounts;
  std::string NoAuthUser;
  std::string SystemAccount;
  bool AllowNewAccounts = false;
  std::string Username;
  std::string Password;
  std::string Authorization;
  base::Duration PingInterval{0};        // "ping_interval"
  int MaxPingsOut = 0;                   // "ping_max"
  std::string HTTPHost;                  // "http_host"
  int HTTPPort = 0;                      // "http_port"
  std::string HTTPBasePath;              // "http_base_path"
  int HTTPSPort = 0;                     // "https_port"
  double AuthTimeout = 0;                // "auth_timeout"
  int32_t MaxControlLine = 0;            // "max_control_line"
  int32_t MaxPayload = 0;                // "max_payload"
  int64_t MaxPending = 0;                // "max_pending"
  ClusterOpts Cluster;                   // "cluster", omitempty
  GatewayOpts Gateway;                   // "gateway", omitempty
  LeafNodeOpts LeafNode;                 // "leaf", omitempty
  int ProfPort = 0;
  std::string PidFile;
  std::string PortsFileDir;
  std::string LogFile;
  int64_t LogSizeLimit = 0;
  bool Syslog = false;
  std::string RemoteSyslog;
  std::vector<URL> Routes;
  std::string RoutesStr;
  double TLSTimeout = 0;                 // "tls_timeout"
  bool TLS = false;
  bool TLSVerify = false;
  bool TLSMap = false;
  std::string TLSCert;
  std::string TLSKey;
  std::string TLSCaCert;
  std::shared_ptr<server::TLSConfig> TLSConfig;
  base::Duration WriteDeadline{0};
  int MaxClosedClients = 0;
  base::Duration LameDuckDuration{0};
  int64_t MaxTracedMsgLen = 0;
  std::vector<std::string> TrustedKeys;
  std::vector<std::shared_ptr<OperatorClaims>> TrustedOperators;
  std::shared_ptr<server::AccountResolver> AccountResolver;
  std::shared_ptr<server::TLSConfig> AccountResolverTLSConfig;
  std::map<std::string, std::string> resolverPreloads;
  std::shared_ptr<Authentication> CustomClientAuthentication;
  std::shared_ptr<Authentication> CustomRouterAuthentication;
  bool CheckConfig = false;
  int ConnectErrorReports = 0;           // "ConnectErrorReports"
  int ReconnectErrorReports = 0;         // "ReconnectErrorReports"
  std::map<std::string, bool> inConfig;
  std::map<std::string, bool> inCmdLine;
  base::Duration gatewaysSolicitDelay{0};
  int routeProto = 0;

  // Copy that owns its users, NKey users, routes, client/cluster/gateway TLS
  // configurations and remote gateways; everything else is shared.
  std::shared_ptr<Options> Clone() const;

  // Reads a configuration file into this record (see ProcessConfigFile).
  base::Error ProcessConfigFile(const std::string& configFile);
};

using OptionsPtr = std::shared_ptr<Options>;

// Clone of a possibly null record (null gives null).
OptionsPtr Clone(const Options* o);

// The file record with the command-line values over it. A null argument
// returns the other one itself.
OptionsPtr MergeOptions(const OptionsPtr& fileOpts, const OptionsPtr& flagOpts);

// Comma-separated route URLs, trimmed, in order. Pieces that do not parse as a
// URL are dropped (each with a warning through the warning callback when one is
// set); never returns an unusable entry. An empty text gives an empty list.
std::optional<std::vector<URL>> RoutesFromStr(std::string_view routesStr);

// Receives the warnings of RoutesFromStr; the server logging code installs it.
void SetOptionsWarningLogger(std::function<void(const std::string&)> fn);

// Applies the defaults in place.
void setBaselineOptions(Options& opts);

// A record with every default applied (setBaselineOptions of a zero record).
OptionsPtr DefaultOptions();

// Reads and processes a configuration file into a new record. A file with
// warnings only is good; otherwise the error is a processConfigErr listing every
// problem (see opts_errors.h).
base::Result<OptionsPtr> ProcessConfigFile(const std::string& configFile);

// "$VAR" and "${VAR}" replaced by the environment; a leading "~" becomes the
// home directory.
base::Result<std::string> expandPath(std::string_view p);

// $HOME, or "failed to get home dir, require $HOME".
base::Result<std::string> homeDir();

}  // namespace torvan::broker::server::vuzivo::server
