// The server's one configuration record: sections, keys, defaults, the
// environment binding of every key, loading and validation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace torvan::broker::pkg::pipe {
class Pipe;
}

namespace torvan::config {

using base::Error;
using base::Result;

struct ApiConfig {
  bool Enable = true;
  int64_t Port = 8080;
  // The port of the "/metrics" listener on all interfaces; it runs whether
  // or not the management API is enabled.
  int64_t MetricsPort = 36742;
  Error Validate() const;
};

struct LogConfig {
  int64_t Level = 2;
  bool FileEnable = false;
  std::string FilePath;
  Error Validate() const;
};

struct ClusterConfig {
  bool Enable = false;
  std::string Name = "torvan";
  int64_t Port = 5228;
  std::string Routes;
  bool IsSeed = false;
  // The route credentials every node of the cluster presents and requires;
  // required in cluster mode. They reach no JSON form of the record and no
  // log line.
  std::string Username;
  std::string Password;
  Error Validate() const;
};

struct BrokerConfig {
  int64_t Port = -1;
  int64_t MaxPayload = 1048576000;
  int64_t WriteDeadline = 2000;
  int64_t MaxConn = 0;
  int64_t MonitoringPort = 49000;
  std::shared_ptr<broker::pkg::pipe::Pipe> MemoryPipe;
  std::string MemoryPipeName;  // the pipe's name (a fresh unique identifier)
  // The message server's client authorization, made with the pipe. Every
  // internal client presents it; no key, variable or file sets it, and it
  // never appears in a JSON form, a log line or a file.
  std::string ClientToken;
  int64_t WriteBufferSize = 2;
  int64_t ReadBufferSize = 2;
  int64_t DiskSyncSeconds = 60;
  int64_t SliceMaxMessages = 0;
  int64_t SliceMaxBytes = 64;
  int64_t SliceMaxAgeSeconds = 0;
  int64_t ParallelRecovery = 2;
  Error Validate() const;
};

struct StoreConfig {
  bool CleanStore = false;
  std::string StorePath = "./store";
  int64_t MaxQueues = 0;
  int64_t MaxSubscribers = 0;
  int64_t MaxMessages = 0;
  int64_t MaxQueueSize = 0;
  int64_t MaxRetention = 1440;
  int64_t MaxPurgeInactive = 1440;
  // Rewrites an absolute StorePath below the working directory, then checks.
  Error Validate();
};

struct QueueConfig {
  int32_t MaxNumberOfMessages = 1024;
  int32_t MaxWaitTimeoutSeconds = 3600;
  int32_t MaxExpirationSeconds = 43200;
  int32_t MaxDelaySeconds = 43200;
  int32_t MaxReceiveCount = 1024;
  int32_t MaxVisibilitySeconds = 43200;
  int32_t DefaultVisibilitySeconds = 60;
  int32_t DefaultWaitTimeoutSeconds = 1;
  int32_t MaxInflight = 2048;
  int32_t PubAckWaitSeconds = 60;
  Error Validate() const;
};

struct GrpcConfig {
  bool Enable = true;
  std::string Port = "50000";
  int64_t SubBuffSize = 100;
  int64_t BodyLimit = 1048576000;
  Error Validate() const;
};

struct RestCorsConfig {
  std::vector<std::string> AllowOrigins{"*"};
  std::vector<std::string> AllowMethods{"GET", "POST"};
  std::vector<std::string> AllowHeaders;
  bool AllowCredentials = false;
  std::vector<std::string> ExposeHeaders;
  int64_t MaxAge = 0;
  Error Validate() const;
};

struct RestConfig {
  bool Enable = true;
  std::string Port = "9090";
  int64_t ReadTimeout = 60;
  int64_t WriteTimeout = 60;
  int64_t SubBuffSize = 100;
  std::string BodyLimit;
  // Seconds a WebSocket connection may stay silent: a ping goes out after
  // half of it, and the connection closes when nothing (not even the pong)
  // arrives within it. 0: never.
  int64_t IdleTimeout = 60;
  std::shared_ptr<RestCorsConfig> Cors = std::make_shared<RestCorsConfig>();
  Error Validate() const;
};

struct ConnectorsConfig {
  GrpcConfig Grpc;
  RestConfig Rest;
  Error Validate() const;
};

struct NotificationConfig {
  bool Enable = false;
  std::string ReportChannelPrefix = "notifications";
  bool Log = false;
  Error Validate() const;
};

struct AuthorizationConfig {
  bool Enable = false;
  std::string PolicyData;
  std::string FilePath;
  std::string Url;
  int64_t AutoReload = 0;
  Error Validate() const;
};

struct JWTAuthenticationConfig {
  std::string Key;
  std::string FilePath;
  std::string SignatureType;
  Error Validate() const;
};

struct AuthenticationOidcConfig {
  std::string Issuer;
  std::string ClientID;
  bool SkipClientIDCheck = false;
  bool SkipExpiryCheck = false;
  bool SkipIssuerCheck = false;
  bool InsecureSkipSignatureCheck = false;
  // "keySetRefreshSeconds": the least time between two fetches of the
  // issuer's key set, however many tokens name a key the set lacks.
  int64_t KeySetRefreshSeconds = 30;
  // Plain or base64 JSON object; keys matched without regard to case.
  Error FromString(std::string_view text);
  Error Validate() const;
};

struct AuthenticationConfig {
  bool Enable = false;
  std::shared_ptr<JWTAuthenticationConfig> JwtConfig = std::make_shared<JWTAuthenticationConfig>();
  std::string Type;
  std::string Config;
  // The parsed OIDC settings, kept once parsed; nullptr when none.
  Result<std::shared_ptr<AuthenticationOidcConfig>> GetOidcConfig();
  Error Validate();

 private:
  std::shared_ptr<AuthenticationOidcConfig> oidc_;
};

struct ResourceConfig {
  std::string Filename;
  std::string Data;
  Result<std::string> Get() const;
  bool Empty() const { return Data.empty() && Filename.empty(); }
  Result<std::string> GetWithoutWithSpace() const;
};

enum SecurityModeType : int { kSecurityModeNone = 0, kSecurityModeTLS = 1, kSecurityModeMTLS = 2 };

struct SecurityConfig {
  std::shared_ptr<ResourceConfig> Cert = std::make_shared<ResourceConfig>();
  std::shared_ptr<ResourceConfig> Key = std::make_shared<ResourceConfig>();
  std::shared_ptr<ResourceConfig> Ca = std::make_shared<ResourceConfig>();
  SecurityModeType Mode() const;
  Error Validate() const;
};

struct RoutingConfig {
  bool Enable = false;
  std::string Data;
  std::string FilePath;
  std::string Url;
  int64_t AutoReload = 0;
  Error Validate() const;
};

struct ServerState {
  std::string Host;
  std::string Version;
  int64_t ServerStartTime = 0;
  int64_t ServerUpTimeSeconds = 0;
  std::string ToJson() const;
};

struct Config {
  std::string Host;
  std::string ConfigData;
  ApiConfig Api;
  LogConfig Log;
  ClusterConfig Cluster;
  BrokerConfig Broker;
  StoreConfig Store;
  QueueConfig Queue;
  ConnectorsConfig Connectors;
  NotificationConfig Notification;
  AuthorizationConfig Authorization;
  AuthenticationConfig Authentication;
  SecurityConfig Security;
  RoutingConfig Routing;

  void SetVersion(std::string v) { version_ = std::move(v); }
  const std::string& GetVersion() const { return version_; }
  int64_t StartTime() const { return start_time_; }
  void SetStartTime(int64_t t) { start_time_ = t; }
  // Always 1: the broker mode.
  int ServerMode() const { return 1; }
  // Checks the sections in their fixed order; the first error wins.
  Error Validate();

 private:
  int64_t start_time_ = 0;
  std::string version_;
};

// ---- defaults (defaults.cpp) ----

// A new record of defaults: binds every key's variable, creates a new
// in-memory pipe and picks a free port for the message server.
Config GetDefaultConfig();
// A TCP port that was free when asked for, or -1 and the error.
Result<int> getFreePort();

// The JSON form of the record. With `with_secrets` false the TLS key, the JWT
// key and the OIDC settings are left out.
std::string ToJson(const Config& c, bool with_secrets);
// The same with every text value (and list entry) written as `show` returns
// it, given the key's path ("Security.Key.Data") and the value; tab-indented
// when `pretty`.
using TextFilter = std::function<std::string(std::string_view path, const std::string& value)>;
std::string ToJson(const Config& c, const TextFilter& show, bool with_secrets, bool pretty);

// ---- keys and environment binding (keys.cpp) ----

// One configuration key: its dotted path, whether it has an environment
// variable, and where its value lives in a record.
enum class KeyType { kBool, kInt64, kInt32, kString, kList };
struct KeyDef {
  const char* path;
  bool env;
  KeyType type;
  void* (*field)(Config&);
};
// Every key in record order.
const std::vector<KeyDef>& AllKeys();

std::string ToSnakeCase(std::string_view s);
// The environment variable of a key: Connectors.Grpc.SubBuffSize ->
// CONNECTORS_GRPC_SUB_BUFF_SIZE.
std::string convertEnvFormat(std::string_view key);
// Registers each key's variable with the process-wide store.
void bindEnv(std::initializer_list<std::string_view> keys);

// The known name nearest to `name` by edit distance, ignoring case; empty
// when none is close enough to be a likely misspelling.
std::string NearestName(std::string_view name, const std::vector<std::string>& known);
// One warning for each variable that begins like a configuration variable
// (a section's prefix such as "CONNECTORS_") but is none, naming the nearest
// variable; and for each variable named after a key that only the file or
// CONFIG sets.
std::vector<std::string> UnknownVariables(const std::vector<std::string>& names);

// ---- loading (loader.cpp) ----

// The level of a loader's diagnostic line.
enum class DiagLevel { kInfo, kWarn, kError };
using DiagFn = std::function<void(DiagLevel, std::string_view)>;

// Where the loader reads its inputs; the process uses the defaults.
struct LoadOptions {
  std::vector<std::string> dirs;   // searched for config.<ext>
  std::string config_flag;         // the `config` flag
  // Environment lookup (nullopt: unset). Default: the process environment.
  std::function<const char*(const char*)> getenv;
  // Names of the environment's variables, checked for ones that look like
  // configuration variables but match none. Default: the process
  // environment's when `getenv` is the default, else none.
  std::vector<std::string> env_names;
  // Diagnostic line writer (before the structured logger exists). Default:
  // one JSON record per line on stderr.
  DiagFn diag;
  // Host name source for GetHostname (tests). Default: the system's.
  std::function<std::string()> hostname;
};

// Loads a record: defaults, then the named file / CONFIG / config.* found in
// the directories, then environment variables. A named file or CONFIG that
// cannot be used, a config file that cannot be parsed and a value that cannot
// be decoded are errors naming the file or key.
Result<std::shared_ptr<Config>> LoadConfig(const LoadOptions& opts);

// The process-wide record, loaded on the first call (with `dirs` and the
// `config` flag); later calls return the same outcome.
Result<std::shared_ptr<Config>> GetAppConfig(const std::vector<std::string>& dirs = {});
// The loaded record, or a fresh record of defaults that is not kept.
std::shared_ptr<Config> GetConfig();
ServerState GetServerState();

std::string GetHostname();
std::string HostnameRule(std::string name);  // the rule GetHostname applies
std::string Host();
std::string ClusterName();
std::string NodeType();

// Plain or base64 text (a text holding a blank is plain).
std::string decodeBase64(std::string_view text, const DiagFn& diag = {});
Result<std::string> Base64Decode(std::string_view text);

// The format of a configuration text: "yaml", "toml" or empty.
std::string getConfigFormat(std::string_view content);

// ---- process start-up (flags.cpp) ----

// Flags of the command line and the start-up facts noted with them.
struct StartupState {
  std::string config_flag;
  bool clean = false;
  bool is_kubernetes = false;
  int64_t process_start_unix_ms = 0;
};
// Parses the command line. Returns the exit status to end with (2) when the
// parser rejects it; writes usage on stderr and the message on stdout.
int ParseCommandLine(int argc, char** argv, StartupState& out);
// Called once at start: notes the start time and Kubernetes, parses flags and
// carries out `clean`. Returns a non-zero exit status when the process must end.
int InitProcess(int argc, char** argv);
const StartupState& Startup();
bool IsKubernetes();
int64_t ProcessStartTimeMs();
// Kubernetes: KUBERNETES_SERVICE_HOST set or the service-account mount present.
bool checkIsKubernetes(const std::function<const char*(const char*)>& getenv,
                       const std::string& sa_dir = "/var/run/secrets/kubernetes.io/serviceaccount");

// ---- validation helpers (validate.cpp) ----
Error NewConfigurationError(std::string_view msg);
Error validatePort(int64_t port);
bool validateParameters(std::initializer_list<std::string_view> params);
Error validateFileName(const std::string& path);
Error validateURL(std::string_view url);
// A URL's text with the password of its user information replaced.
std::string RedactURL(std::string_view url);

}  // namespace torvan::config
