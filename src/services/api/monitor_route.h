// The live-monitor routes of the management API ("/v1/stats/attach" and
// "/api/monitor").
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"

namespace torvan::pkg::web {
struct Context;
struct Request;
}  // namespace torvan::pkg::web

namespace torvan::services::api {

// What a monitor request watches: kind 1 events, 2 events store, 3
// commands, 4 queries, 5 queues; the monitor's own errors for bad
// parameters.
struct MonitorTarget {
  int kind = 0;
  std::string channel;
};
base::Result<MonitorTarget> MonitorTargetOf(const pkg::web::Request& req);

// Puts the configuration into the request's store under "appconf" and runs
// the monitor with the server's context: the handler returns once the
// monitor asked for the upgrade (left in `c.upgrade`) or refused the request
// (an empty answer with 200; a request that is no WebSocket handshake 400
// with the reason). Never an error.
base::Error ServeMonitor(pkg::web::Context& c, const base::Context& server, std::shared_ptr<config::Config> cfg);

}  // namespace torvan::services::api
