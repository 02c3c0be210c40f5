// The key table: every configuration key with its type, its place in the
// record and whether an environment variable is bound to it.
#include "base/sync.h"
#include <map>
#include <mutex>
#include <regex>

#include "config/config.h"
#include "config/store.h"

namespace torvan::config {

namespace {

template <typename T>
T& Ensure(std::shared_ptr<T>& p) {
  if (!p) p = std::make_shared<T>();
  return *p;
}

#define K(path, env, type, expr) \
  KeyDef { path, env, KeyType::type, [](Config& c) -> void* { return &(expr); } }

const std::vector<KeyDef>& BuildKeys() {
  static const std::vector<KeyDef> keys = {
      K("Host", true, kString, c.Host),
      K("ConfigData", false, kString, c.ConfigData),
      K("Api.Enable", true, kBool, c.Api.Enable),
      K("Api.Port", true, kInt64, c.Api.Port),
      K("Api.MetricsPort", true, kInt64, c.Api.MetricsPort),
      K("Log.Level", true, kInt64, c.Log.Level),
      K("Log.FileEnable", true, kBool, c.Log.FileEnable),
      K("Log.FilePath", true, kString, c.Log.FilePath),
      K("Cluster.Enable", true, kBool, c.Cluster.Enable),
      K("Cluster.Name", true, kString, c.Cluster.Name),
      K("Cluster.Port", true, kInt64, c.Cluster.Port),
      K("Cluster.Routes", true, kString, c.Cluster.Routes),
      K("Cluster.IsSeed", true, kBool, c.Cluster.IsSeed),
      K("Cluster.Username", true, kString, c.Cluster.Username),
      K("Cluster.Password", true, kString, c.Cluster.Password),
      K("Broker.Port", false, kInt64, c.Broker.Port),
      K("Broker.MaxPayload", true, kInt64, c.Broker.MaxPayload),
      K("Broker.WriteDeadline", true, kInt64, c.Broker.WriteDeadline),
      K("Broker.MaxConn", true, kInt64, c.Broker.MaxConn),
      K("Broker.MonitoringPort", false, kInt64, c.Broker.MonitoringPort),
      K("Broker.WriteBufferSize", true, kInt64, c.Broker.WriteBufferSize),
      K("Broker.ReadBufferSize", true, kInt64, c.Broker.ReadBufferSize),
      K("Broker.DiskSyncSeconds", true, kInt64, c.Broker.DiskSyncSeconds),
      K("Broker.SliceMaxMessages", true, kInt64, c.Broker.SliceMaxMessages),
      K("Broker.SliceMaxBytes", true, kInt64, c.Broker.SliceMaxBytes),
      K("Broker.SliceMaxAgeSeconds", true, kInt64, c.Broker.SliceMaxAgeSeconds),
      K("Broker.ParallelRecovery", true, kInt64, c.Broker.ParallelRecovery),
      K("Store.CleanStore", true, kBool, c.Store.CleanStore),
      K("Store.StorePath", true, kString, c.Store.StorePath),
      K("Store.MaxQueues", true, kInt64, c.Store.MaxQueues),
      K("Store.MaxSubscribers", true, kInt64, c.Store.MaxSubscribers),
      K("Store.MaxMessages", true, kInt64, c.Store.MaxMessages),
      K("Store.MaxQueueSize", true, kInt64, c.Store.MaxQueueSize),
      K("Store.MaxRetention", true, kInt64, c.Store.MaxRetention),
      K("Store.MaxPurgeInactive", true, kInt64, c.Store.MaxPurgeInactive),
      K("Queue.MaxNumberOfMessages", true, kInt32, c.Queue.MaxNumberOfMessages),
      K("Queue.MaxWaitTimeoutSeconds", true, kInt32, c.Queue.MaxWaitTimeoutSeconds),
      K("Queue.MaxExpirationSeconds", true, kInt32, c.Queue.MaxExpirationSeconds),
      K("Queue.MaxDelaySeconds", true, kInt32, c.Queue.MaxDelaySeconds),
      K("Queue.MaxReceiveCount", true, kInt32, c.Queue.MaxReceiveCount),
      K("Queue.MaxVisibilitySeconds", true, kInt32, c.Queue.MaxVisibilitySeconds),
      K("Queue.DefaultVisibilitySeconds", true, kInt32, c.Queue.DefaultVisibilitySeconds),
      K("Queue.DefaultWaitTimeoutSeconds", true, kInt32, c.Queue.DefaultWaitTimeoutSeconds),
      K("Queue.MaxInflight", true, kInt32, c.Queue.MaxInflight),
      K("Queue.PubAckWaitSeconds", true, kInt32, c.Queue.PubAckWaitSeconds),
      K("Connectors.Grpc.Enable", true, kBool, c.Connectors.Grpc.Enable),
      K("Connectors.Grpc.Port", true, kString, c.Connectors.Grpc.Port),
      K("Connectors.Grpc.SubBuffSize", true, kInt64, c.Connectors.Grpc.SubBuffSize),
      K("Connectors.Grpc.BodyLimit", true, kInt64, c.Connectors.Grpc.BodyLimit),
      K("Connectors.Rest.Enable", true, kBool, c.Connectors.Rest.Enable),
      K("Connectors.Rest.Port", true, kString, c.Connectors.Rest.Port),
      K("Connectors.Rest.ReadTimeout", true, kInt64, c.Connectors.Rest.ReadTimeout),
      K("Connectors.Rest.WriteTimeout", true, kInt64, c.Connectors.Rest.WriteTimeout),
      K("Connectors.Rest.SubBuffSize", true, kInt64, c.Connectors.Rest.SubBuffSize),
      K("Connectors.Rest.BodyLimit", true, kString, c.Connectors.Rest.BodyLimit),
      K("Connectors.Rest.IdleTimeout", true, kInt64, c.Connectors.Rest.IdleTimeout),
      K("Connectors.Rest.Cors.AllowOrigins", true, kList, Ensure(c.Connectors.Rest.Cors).AllowOrigins),
      K("Connectors.Rest.Cors.AllowMethods", true, kList, Ensure(c.Connectors.Rest.Cors).AllowMethods),
      K("Connectors.Rest.Cors.AllowHeaders", true, kList, Ensure(c.Connectors.Rest.Cors).AllowHeaders),
      K("Connectors.Rest.Cors.AllowCredentials", true, kBool, Ensure(c.Connectors.Rest.Cors).AllowCredentials),
      K("Connectors.Rest.Cors.ExposeHeaders", true, kList, Ensure(c.Connectors.Rest.Cors).ExposeHeaders),
      K("Connectors.Rest.Cors.MaxAge", true, kInt64, Ensure(c.Connectors.Rest.Cors).MaxAge),
      K("Notification.Enable", true, kBool, c.Notification.Enable),
      K("Notification.ReportChannelPrefix", true, kString, c.Notification.ReportChannelPrefix),
      K("Notification.Log", true, kBool, c.Notification.Log),
      K("Authorization.Enable", true, kBool, c.Authorization.Enable),
      K("Authorization.PolicyData", true, kString, c.Authorization.PolicyData),
      K("Authorization.FilePath", true, kString, c.Authorization.FilePath),
      K("Authorization.Url", true, kString, c.Authorization.Url),
      K("Authorization.AutoReload", true, kInt64, c.Authorization.AutoReload),
      K("Authentication.Enable", true, kBool, c.Authentication.Enable),
      K("Authentication.JwtConfig.Key", true, kString, Ensure(c.Authentication.JwtConfig).Key),
      K("Authentication.JwtConfig.FilePath", true, kString, Ensure(c.Authentication.JwtConfig).FilePath),
      K("Authentication.JwtConfig.SignatureType", true, kString, Ensure(c.Authentication.JwtConfig).SignatureType),
      K("Authentication.Type", true, kString, c.Authentication.Type),
      K("Authentication.Config", true, kString, c.Authentication.Config),
      K("Security.Cert.Filename", true, kString, Ensure(c.Security.Cert).Filename),
      K("Security.Cert.Data", true, kString, Ensure(c.Security.Cert).Data),
      K("Security.Key.Filename", true, kString, Ensure(c.Security.Key).Filename),
      K("Security.Key.Data", true, kString, Ensure(c.Security.Key).Data),
      K("Security.Ca.Filename", true, kString, Ensure(c.Security.Ca).Filename),
      K("Security.Ca.Data", true, kString, Ensure(c.Security.Ca).Data),
      K("Routing.Enable", true, kBool, c.Routing.Enable),
      K("Routing.Data", true, kString, c.Routing.Data),
      K("Routing.FilePath", true, kString, c.Routing.FilePath),
      K("Routing.Url", true, kString, c.Routing.Url),
      K("Routing.AutoReload", true, kInt64, c.Routing.AutoReload),
  };
  return keys;
}
#undef K

struct Bindings {
  base::Mutex mu;
  std::map<std::string, std::string> by_key;  // lower-case key -> variable
};
Bindings& ProcessBindings() {
  static Bindings b;
  return b;
}

}  // namespace

const std::vector<KeyDef>& AllKeys() { return BuildKeys(); }

std::string ToSnakeCase(std::string_view s) {
  static const std::regex first("(.)([A-Z][a-z]+)");
  static const std::regex all("([a-z0-9])([A-Z])");
  std::string out = std::regex_replace(std::string(s), first, "$1_$2");
  out = std::regex_replace(out, all, "$1_$2");
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

std::string convertEnvFormat(std::string_view key) {
  std::string snake = ToSnakeCase(key);
  std::string out;
  out.reserve(snake.size());
  for (char ch : snake)
    if (ch != '.') out += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return out;
}

void bindEnv(std::initializer_list<std::string_view> keys) {
  auto& b = ProcessBindings();
  std::lock_guard<base::Mutex> l(b.mu);
  for (auto k : keys) b.by_key.emplace(LowerKey(k), convertEnvFormat(k));
}

std::map<std::string, std::string> BoundVariables() {
  auto& b = ProcessBindings();
  std::lock_guard<base::Mutex> l(b.mu);
  return b.by_key;
}

}  // namespace torvan::config
