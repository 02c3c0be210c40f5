// The service set: the one place that knows in which order the server's
// services start, which failures end the start, and in which order they stop.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "pkg/logging/logger.h"

namespace torvan::services {

namespace routing {
class Service;
}
namespace authentication {
class Service;
}
namespace authorization {
class Service;
}
namespace array {
class Array;
}
namespace broker {
class Service;
struct ServiceOptions;
}  // namespace broker
namespace cluster_comm_internal {
class Service;
}
namespace api {
class Server;
}

namespace base = torvan::base;

inline const base::Error ErrBrokerNotReady =
    base::Error::New("broker service is not ready, waiting for healthy cluster (at least two healthy nodes)");

// The error that ends the start when a service fails: "service: <name>,
// error: <text>: Error 406: error on loading service" (Is the catalogue entry).
base::Error ServiceError(std::string_view service, const base::Error& err);

struct SystemServices {
  base::Chan<base::Unit> Stopped;  // one slot, filled once by Close
  std::shared_ptr<config::Config> AppConfig;
  std::shared_ptr<routing::Service> Routing;  // none when it failed to start
  // Each only when enabled; after a creation error, the service without its
  // provider (it refuses every token) or controller (it refuses every check).
  std::shared_ptr<authentication::Service> Authentication;
  std::shared_ptr<authorization::Service> Authorization;
  // The pattern service; none until the brokers carry traffic.
  std::shared_ptr<array::Array> Array;
  // The broker supervisor: both embedded brokers and their readiness.
  std::shared_ptr<broker::Service> Broker;
  // The cluster communication client, made with empty handler tables at
  // the start and connected once the broker is ready.
  std::shared_ptr<cluster_comm_internal::Service> ClusterComm;
  // The management API server on Api.Port.
  std::shared_ptr<api::Server> Api;

  // Stops the set: management API, pattern service, broker supervisor.
  void Close();

  pkg::logging::Logger logger;
  base::Context ctx;
  base::CancelFunc cancelFunc;
};

struct StartOptions {
  // A termination signal on this channel ends the readiness wait.
  base::Chan<int> signals;
  // The broker supervisor's options (probe, limits, streaming start); null:
  // the defaults.
  const broker::ServiceOptions* broker = nullptr;
};

// Builds and starts the set with the process context and the loaded,
// validated configuration.
base::Result<std::shared_ptr<SystemServices>> Start(const base::Context& ctx, std::shared_ptr<config::Config> cfg,
                                                    const StartOptions& opts = {});

// The readiness wait: checks `is_ready` once a second (a fresh one-second
// timer each time), logs a warning after every ten misses, and ends with
// ErrBrokerNotReady when `ctx` ends or a signal arrives on `signals`.
base::Error WaitForBrokerReadiness(const base::Context& ctx, const base::Chan<int>& signals,
                                   const std::function<bool()>& is_ready, const pkg::logging::Logger& log,
                                   base::Duration tick = std::chrono::seconds(1));

}  // namespace torvan::services
