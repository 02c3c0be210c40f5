// The key table: every configuration key with its type, its place in the
// record and whether an environment variable is bound to it.
#include "base/sync.h"
#include <algorithm>
#include <map>
#include <mutex>
#include <regex>

#include "config/config.h"
#include "config/store.h"

namespace torvan::config {

namespace {

// Creates an optional section the first time a key inside it is asked for. Decode reaches a field
// only when it has a value for that key, so a section for which nothing is set keeps the pointer
// it had, null included.
template <typename T>
T& Ensure(std::shared_ptr<T>& p) {
  if (!p) p = std::make_shared<T>();
  return *p;
}

// `type` is pasted after KeyType:: and must name the C++ type of `expr`: the address goes out as
// void* and Assign casts it back by that tag alone. A wrong tag still compiles and then writes
// through a pointer of the wrong type.
#define K(path, env, type, expr) \
  KeyDef { path, env, KeyType::type, [](Config& c) -> void* { return &(expr); } }

// Built once, on the first call, and shared from then on. The order of the rows counts: Decode
// assigns in this order and stops at the first value it cannot convert. A row marked false makes
// UnknownVariables say that setting the matching variable has no effect.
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

// Written by bindEnv and read by BoundVariables, both under `mu`. Decode looks here and not at the
// table's env flag, so a variable takes effect only once its key has been bound.
struct Bindings {
  base::Mutex mu;
  std::map<std::string, std::string> by_key;  // lower-case key -> variable
};
// Constructed on first use, so a bindEnv call made while other static objects are still being
// initialised finds a ready map.
Bindings& ProcessBindings() {
  static Bindings b;
  return b;
}

}  // namespace

const std::vector<KeyDef>& AllKeys() { return BuildKeys(); }

// Splits words in two passes, because regex matches cannot overlap. In MaxNumberOfMessages the
// first pass gives Max_NumberOf_Messages: the r before Of was already used up by the match on
// Number. The second pass breaks between a lower-case letter or digit and the capital after it,
// giving Max_Number_Of_Messages, which is then lowered.
std::string ToSnakeCase(std::string_view s) {
  static const std::regex first("(.)([A-Z][a-z]+)");
  static const std::regex all("([a-z0-9])([A-Z])");
  std::string out = std::regex_replace(std::string(s), first, "$1_$2");
  out = std::regex_replace(out, all, "$1_$2");
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// The dots can simply be dropped, since ToSnakeCase has already put an underscore after a dot that
// a capitalised word follows: Api.MetricsPort becomes api._metrics_port and then API_METRICS_PORT.
// A path part starting in lower case gets no separator: a.b gives AB.
std::string convertEnvFormat(std::string_view key) {
  std::string snake = ToSnakeCase(key);
  std::string out;
  out.reserve(snake.size());
  for (char ch : snake)
    if (ch != '.') out += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return out;
}

// A key that is already bound keeps its first variable, so LoadConfig can bind Host on each load
// without changing anything after the first. The map's key is lower case because Decode looks
// paths up that way.
void bindEnv(std::initializer_list<std::string_view> keys) {
  auto& b = ProcessBindings();
  std::lock_guard<base::Mutex> l(b.mu);
  for (auto k : keys) b.by_key.emplace(LowerKey(k), convertEnvFormat(k));
}

// Finds the entry of `known` with the fewest single-character edits from `name`, ignoring case,
// and returns it in its own spelling. The result is empty when `known` is empty or even the best
// entry is too far away.
std::string NearestName(std::string_view name, const std::vector<std::string>& known) {
  auto lower = [](std::string_view v) { return LowerKey(v); };
  const std::string n = lower(name);
  std::string best;
  size_t best_d = std::string::npos;
  std::vector<size_t> row;
  for (const auto& k : known) {
    const std::string c = lower(k);
    // Levenshtein distance, one row at a time.
    row.assign(c.size() + 1, 0);
    for (size_t j = 0; j <= c.size(); j++) row[j] = j;
    for (size_t i = 1; i <= n.size(); i++) {
      // `diag` holds the cell up and to the left, which the write to row[j - 1] has already
      // replaced; `up` saves the old row[j] for the next column.
      size_t diag = row[0];
      row[0] = i;
      for (size_t j = 1; j <= c.size(); j++) {
        size_t up = row[j];
        row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (n[i - 1] == c[j - 1] ? 0 : 1)});
        diag = up;
      }
    }
    // Strictly smaller, so the earlier entry wins a tie.
    if (row[c.size()] < best_d) best_d = row[c.size()], best = k;
  }
  // More than a third of the name changed is another name, not a slip.
  if (best_d == std::string::npos || best_d * 3 > std::max<size_t>(n.size(), 3)) return "";
  // API_PROT against API_PORT costs 2 edits, and 2 * 3 = 6 is within its 8 characters, so API_PORT
  // is suggested. Names under three characters may still differ by one edit.
  return best;
}

// Explains variables that look meant for this program but do nothing. `names` holds names without
// values; they are matched exactly and with case, so api_port is passed over.
std::vector<std::string> UnknownVariables(const std::vector<std::string>& names) {
  // CONFIG is no key in the table, but LoadConfig reads it, so it is listed here by hand.
  std::vector<std::string> vars = {"HOST", "CONFIG"};
  std::map<std::string, std::string> unbound;  // variable -> key
  std::vector<std::string> prefixes;
  for (const KeyDef& k : AllKeys()) {
    std::string var = convertEnvFormat(k.path);
    // Skipped before a prefix is taken, so ConfigData adds no CONFIG_ prefix and a foreign
    // CONFIG_PATH is left alone.
    if (!k.env) {
      unbound.emplace(var, k.path);
      continue;
    }
    vars.push_back(var);
    if (auto us = var.find('_'); us != std::string::npos) {
      std::string p = var.substr(0, us + 1);
      if (std::find(prefixes.begin(), prefixes.end(), p) == prefixes.end()) prefixes.push_back(p);
    }
  }
  std::vector<std::string> out;
  for (const auto& name : names) {
    if (std::find(vars.begin(), vars.end(), name) != vars.end()) continue;
    // Asked before the prefix test, so BROKER_PORT gets this exact reason instead of a guess at a
    // similar name.
    if (auto it = unbound.find(name); it != unbound.end()) {
      out.push_back(fmt::format("environment variable {} has no effect: {} is set only by the configuration "
                                "file or CONFIG",
                                name, it->second));
      continue;
    }
    // An environment is full of other programs' variables. A name that does not begin with a
    // section, such as API_ or LOG_, is passed over in silence, as PATH is.
    bool looks = false;
    for (const auto& p : prefixes) looks = looks || name.starts_with(p);
    if (!looks) continue;
    std::string near = NearestName(name, vars);
    out.push_back(near.empty()
                      ? fmt::format("environment variable {} matches no configuration key", name)
                      : fmt::format("environment variable {} matches no configuration key; did you mean {}?", name,
                                    near));
  }
  return out;
}

// Hands out a copy, so the lock is not held while Decode goes through the keys and calls getenv.
std::map<std::string, std::string> BoundVariables() {
  auto& b = ProcessBindings();
  std::lock_guard<base::Mutex> l(b.mu);
  return b.by_key;
}

}  // namespace torvan::config
