// The record of defaults and its JSON form.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "config/memory_pipe.h"

namespace torvan::config {

namespace {

// Binds the variables of every key of one section (keys whose path starts
// with `prefix`).
void bindSection(std::string_view prefix) {
  for (const KeyDef& k : AllKeys()) {
    std::string_view p = k.path;
    // The trailing dot in each prefix keeps the match to whole path segments, so "Api." can't pick
    // up a section whose name merely begins with "Api". Keys with no variable set in their
    // definition are skipped.
    if (k.env && p.starts_with(prefix)) bindEnv({p});
  }
}

ApiConfig defaultApiConfig() {
  bindSection("Api.");
  return {};
}
LogConfig defaultLogConfig() {
  bindSection("Log.");
  return {};
}
ClusterConfig defaultClusterConfig() {
  bindSection("Cluster.");
  return {};
}
// Unlike the other sections, this one computes values at run time, so each call makes its own
// pipe, token and port probe.
BrokerConfig defaultBrokerConfig() {
  bindSection("Broker.");
  BrokerConfig b;
  b.MemoryPipeName = NewMemoryPipeName();
  // The pipe is built from the name stored one line earlier, so those two assignments must stay in
  // this order.
  b.MemoryPipe = NewMemoryPipe(b.MemoryPipeName);
  b.ClientToken = NewClientToken();
  auto port = getFreePort();
  // A failed probe doesn't stop the defaults from being built: the error text is dropped and -1
  // marks that no port was found.
  b.Port = port ? *port : -1;
  return b;
}
StoreConfig defaultStoreConfig() {
  bindSection("Store.");
  return {};
}
QueueConfig defaultQueueConfig() {
  bindSection("Queue.");
  return {};
}
GrpcConfig defaultGRPCConfig() {
  bindSection("Connectors.Grpc.");
  return {};
}
RestConfig defaultRESTConfig() {
  bindSection("Connectors.Rest.");
  return {};
}
// The braces fill the members by position, so the gRPC record has to come first. They also
// evaluate left to right, binding the gRPC variables before the REST ones.
ConnectorsConfig defaultConnectorsConfig() { return {defaultGRPCConfig(), defaultRESTConfig()}; }
NotificationConfig defaultNotificationConfig() {
  bindSection("Notification.");
  return {};
}
AuthorizationConfig defaultAuthorizationConfig() {
  bindSection("Authorization.");
  return {};
}
AuthenticationConfig defaultAuthenticationConfig() {
  bindSection("Authentication.");
  return {};
}
std::shared_ptr<ResourceConfig> defaultResourceConfig() { return std::make_shared<ResourceConfig>(); }
SecurityConfig defaultSecurityConfig() {
  bindSection("Security.");
  SecurityConfig s;
  // Three separate records are allocated, so changing one later can't alter the others. Being
  // non-null, they also pass the absent-record checks in ToJson.
  s.Cert = defaultResourceConfig();
  s.Key = defaultResourceConfig();
  s.Ca = defaultResourceConfig();
  return s;
}
RoutingConfig defaultRoutingConfig() {
  bindSection("Routing.");
  return {};
}

}  // namespace

// Building the record has a side effect: each section helper binds its environment variables
// before returning its values. A new section needs its own bindSection call, or its variables stay
// unbound here.
Config GetDefaultConfig() {
  Config c;
  c.Api = defaultApiConfig();
  c.Log = defaultLogConfig();
  c.Cluster = defaultClusterConfig();
  c.Broker = defaultBrokerConfig();
  c.Store = defaultStoreConfig();
  c.Queue = defaultQueueConfig();
  c.Connectors = defaultConnectorsConfig();
  c.Notification = defaultNotificationConfig();
  c.Authorization = defaultAuthorizationConfig();
  c.Authentication = defaultAuthenticationConfig();
  c.Security = defaultSecurityConfig();
  c.Routing = defaultRoutingConfig();
  return c;
}

// Finds a port by letting the kernel pick one and reading the choice back. The socket is closed
// before returning, so the caller receives a number, not a held port.
Result<int> getFreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Unexpected(base::Errorf("listen tcp 0.0.0.0:0: {}", std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 asks the kernel to choose, and getsockname then overwrites this field with the actual
  // port.
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved before close, which may overwrite errno and so change the reported reason.
    int err = errno;
    ::close(fd);
    return base::Unexpected(base::Errorf("listen tcp 0.0.0.0:0: {}", std::strerror(err)));
  }
  ::close(fd);
  // The port is stored in network byte order: bytes 0x1F 0x90 mean 8080, but read unconverted on a
  // little-endian host they would give 36895.
  return static_cast<int>(ntohs(addr.sin_port));
}

std::string ToJson(const Config& c, bool with_secrets) {
  return ToJson(
      c, [](std::string_view, const std::string& v) { return v; }, with_secrets, false);
}

// Turns the flat key list into nested objects, with members in the order in which AllKeys first
// reaches them. The filter sees strings and list elements together with their full path; booleans
// and integers bypass it.
std::string ToJson(const Config& c, const TextFilter& show, bool with_secrets, bool pretty) {
  using oj = nlohmann::ordered_json;
  // JSON key of a path segment: the field name, except inside Authentication.
  auto name = [](std::string_view path, std::string_view seg) -> std::string {
    // Only segments below the top one are renamed: "Authentication.JwtConfig.Key" is written under
    // "Authentication", "jwtConfig", "key".
    if (!path.starts_with("Authentication.") || seg == "Authentication") return std::string(seg);
    std::string s(seg);
    if (seg == "FilePath") return "filePath";
    if (seg == "SignatureType") return "signatureType";
    if (seg == "JwtConfig") return "jwtConfig";
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
  };
  oj root = oj::object();
  Config& mut = const_cast<Config&>(c);  // field accessors only read here
  for (const KeyDef& k : AllKeys()) {
    std::string_view path = k.path;
    // The route credentials are never written, not even with the secrets.
    if (path == "Cluster.Username" || path == "Cluster.Password") continue;
    // Skipping happens before any object is created, so without secrets the output has no
    // Security.Key entry at all, rather than an empty one.
    if (!with_secrets && (path == "Authentication.JwtConfig.Key" || path == "Authentication.Config" ||
                          path.starts_with("Security.Key.")))
      continue;
    // Absent nested records stay absent.
    if ((path.starts_with("Connectors.Rest.Cors.") && !c.Connectors.Rest.Cors) ||
        (path.starts_with("Authentication.JwtConfig.") && !c.Authentication.JwtConfig) ||
        (path.starts_with("Security.Cert.") && !c.Security.Cert) ||
        (path.starts_with("Security.Key.") && !c.Security.Key) || (path.starts_with("Security.Ca.") && !c.Security.Ca))
      continue;
    // Each key starts again from the root. An ordered_json object keeps its members in a vector,
    // so a pointer kept from an earlier key could dangle once a sibling is added.
    oj* cur = &root;
    std::string_view rest = path;
    // For "Broker.MonitoringPort" the first pass finds the dot at 6 and steps into "Broker"; the
    // second finds none, writes the value and leaves the loop.
    while (true) {
      size_t dot = rest.find('.');
      std::string key = name(path, rest.substr(0, dot));
      if (dot == std::string_view::npos) {
        void* f = k.field(mut);
        // The accessor returns an untyped pointer, so the key's declared type must match the
        // field's real type exactly for these casts to be valid.
        switch (k.type) {
          case KeyType::kBool: (*cur)[key] = *static_cast<bool*>(f); break;
          case KeyType::kInt64: (*cur)[key] = *static_cast<int64_t*>(f); break;
          case KeyType::kInt32: (*cur)[key] = *static_cast<int32_t*>(f); break;
          case KeyType::kString: (*cur)[key] = show(path, *static_cast<std::string*>(f)); break;
          case KeyType::kList: {
            oj list = oj::array();
            for (const auto& v : *static_cast<std::vector<std::string>*>(f)) list.push_back(show(path, v));
            (*cur)[key] = std::move(list);
            break;
          }
        }
        // The pipe appears as an empty object, placed directly after the monitoring port. It
        // depends on that key being visited.
        if (path == "Broker.MonitoringPort") (*cur)["MemoryPipe"] = oj::object();
        break;
      }
      // Indexing creates a missing member as null, which becomes an object when indexed in turn;
      // an existing one is reused, so sibling keys share a parent.
      cur = &(*cur)[key];
      rest.remove_prefix(dot + 1);
    }
  }
  // Invalid UTF-8 in a value is replaced with U+FFFD instead of making dump throw.
  if (pretty) return root.dump(1, '\t', false, nlohmann::json::error_handler_t::replace);
  return root.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string ServerState::ToJson() const {
  nlohmann::ordered_json j = {{"host", Host},
                              {"version", Version},
                              {"server_start_time", ServerStartTime},
                              {"server_up_time_seconds", ServerUpTimeSeconds}};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace torvan::config
