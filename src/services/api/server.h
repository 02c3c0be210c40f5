// The management API: the node's HTTP face on Api.Port (8080, all
// interfaces). Health and readiness for probes, the configuration with its
// secrets blanked, billing, metrics and statistics, the two live-monitor
// WebSocket routes, the dashboard routes (answered "api service not ready"
// until the dashboard service has started) and the dashboard files.
//
//   auto api = api::CreateApiServer(ctx, broker, cfg);   // bound and serving
//   api->SetAccess(authentication, authorization);        // once they exist
//   api->Close();                                          // monitors first
//
// Every method is safe for concurrent use by many tasks.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "config/config.h"
#include "pkg/logging/logger.h"

namespace torvan::pkg::web {
struct Context;
class Server;
}  // namespace torvan::pkg::web

namespace torvan::services::broker {
class Service;
}
namespace torvan::services::authentication {
class Service;
}
namespace torvan::services::authorization {
class Service;
}
namespace torvan::services::array {
class Array;
}
namespace torvan::services::cluster_comm_internal {
class Service;
}

namespace torvan::services::api {

namespace base = torvan::base;

class Dashboard;

inline constexpr std::string_view kNotReady = "api service not ready";

// The envelope of every statistics and dashboard answer:
// {"error", "error_string", "data"}, tab-indented, with a newline.
class Response {
 public:
  bool Error = false;
  std::string ErrorString;
  std::string Data;  // the encoded record; empty is null

  explicit Response(pkg::web::Context& c) : c_(&c) {}
  Response& SetError(const base::Error& err);
  Response& SetErrorWithText(std::string text);
  // The record to answer; encoded by Send.
  Response& SetResponseBody(nlohmann::ordered_json value);
  Response& SetHttpCode(int code);
  // Stores the envelope in the request under "result" and writes it. A
  // record that cannot be encoded answers "error" true with the encoder's
  // text and null data, still with the status set.
  base::Error Send();
  base::Error SendData(std::string json);
  // Decodes the data member of an envelope's text into `data`.
  static base::Error Unmarshal(std::string_view envelope, std::string* data);
  int httpCode() const { return httpCode_; }

 private:
  pkg::web::Context* c_;
  int httpCode_ = 200;
  std::shared_ptr<const nlohmann::ordered_json> data_;
};

// The configuration as GET /config shows it: every key under its field name,
// text only for the keys known to hold none of a secret (URL passwords
// masked), every other text value "".
std::string SafeConfigJson(const config::Config& c);

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The services the privileged routes check tokens and rights with; called
  // once they exist. Until then, with authentication enabled, those routes
  // refuse every request.
  void SetAccess(std::shared_ptr<authentication::Service> authn,
                 std::shared_ptr<authorization::Service> authz);
  // Starts the dashboard service (its database, snapshot loop and handlers)
  // under `ctx` and opens the dashboard routes; its error leaves them
  // answering "api service not ready".
  base::Error InitApiService(const base::Context& ctx, std::shared_ptr<array::Array> a,
                             std::shared_ptr<cluster_comm_internal::Service> cc);
  // Opens the dashboard routes (the dashboard service has started).
  void SetReady();
  bool Ready() const;
  // Whether the client API servers (gRPC and REST, each when enabled)
  // accept connections: set once they listen, cleared before they close.
  // GET /ready answers 200 only while it is set and the broker is ready.
  void SetClientPortsOpen(bool open);
  // The dashboard service (tests and benchmarks).
  std::shared_ptr<Dashboard> DashboardService() const;

  int Port() const;
  // Ends the server's context, the open monitor connections and feeds, then
  // waits at most 10 s for requests in progress, then stops the dashboard
  // service and closes its database. Later calls return at once.
  void Close();

  class Impl;

 private:
  friend base::Result<std::shared_ptr<Server>> CreateApiServer(const base::Context&,
                                                               std::shared_ptr<broker::Service>,
                                                               std::shared_ptr<config::Config>);
  Server() = default;
  std::shared_ptr<Impl> impl_;
  std::unique_ptr<pkg::web::Server> web_;
  std::atomic<bool> closed_{false};
};

// Builds the server and binds its port before it returns: a port in use is
// the error. Without `cfg`, the process configuration.
base::Result<std::shared_ptr<Server>> CreateApiServer(const base::Context& ctx,
                                                      std::shared_ptr<broker::Service> broker,
                                                      std::shared_ptr<config::Config> cfg = nullptr);

}  // namespace torvan::services::api
