// Live monitor connections: an operator watches the traffic of one channel
// over a WebSocket.
//
//   HTTP GET ?channel=orders&kind=events&max_size=0, upgraded to a WebSocket
//   operator: "start"  -> "<host> Broker connected."; display frames follow
//   operator: "stop"   -> "Broker disconnected."; frames are dropped again
//
// The host (the management API, or a test listener) supplies the HTTP side
// through HttpRequest and decides which browser origins may connect.
// MonitorHandlerFunc runs one connection to its end on the caller's task plus
// three tasks of its own: the watcher, the WebSocket writer and its reader.
// Every hand-over between them also watches the connection's end, so none
// stays blocked once a partner is gone, and a transport not handed over is
// released.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "pkg/monitor/transport.h"

namespace torvan::pkg::monitor {

// The parameters of one connection.
struct MonitorRequest {
  int Kind = 0;  // 1 events, 2 events store, 3 commands, 4 queries, 5 queues
  std::string Channel;
  int64_t MaxBodySize = 0;  // validated and logged; bodies are shown whole
};

// One message read from a WebSocket.
struct WsMessage {
  bool text = true;  // false: a binary message
  std::string data;
};

// A server-side WebSocket: one reader task and one writer task at a time.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // The next message; an error once the connection failed or closed.
  virtual base::Result<WsMessage> Read() = 0;
  virtual base::Error WriteText(std::string_view text) = 0;
  // Ends the connection; a blocked Read returns at once. Idempotent.
  virtual void Close() = 0;
};

// How the connection wants the upgrade done.
struct UpgradeOptions {
  size_t readBufferSize = 10240;
  size_t writeBufferSize = 10240;
  // Whether a browser page of this Origin may connect; consulted only when
  // the request carries an Origin header. A refused origin fails the upgrade
  // (status 403). Unset: only an Origin whose host is the request's Host.
  std::function<bool(std::string_view origin)> originAllowed;
};

// The HTTP request of one connection, as its host provides it.
class HttpRequest {
 public:
  virtual ~HttpRequest() = default;
  // The first value of a query parameter; empty when absent.
  virtual std::string QueryParam(std::string_view name) const = 0;
  // Ends when the HTTP request ends (its connection goes away).
  virtual const base::Context& RequestContext() const = 0;
  // Upgrades to a WebSocket; on failure the refusal was already answered.
  virtual base::Result<std::shared_ptr<WebSocket>> Upgrade(const UpgradeOptions& o) = 0;
};

// What the host decides for its connections.
struct MonitorHost {
  // The host name the greeting is made from, by the rule of getHostname;
  // empty: the operating system's.
  std::string hostName;
  // Browser origins allowed to connect (see UpgradeOptions).
  std::function<bool(std::string_view origin)> originAllowed;
  // The configuration whose pipe the watchers' clients dial; unset: the
  // process configuration.
  std::shared_ptr<config::Config> config;
};

// Runs one connection to its end; none, or the error that ended it. Errors
// 102, 306 and 305 come before any upgrade.
base::Error MonitorHandlerFunc(const base::Context& ctx, HttpRequest& req, const MonitorHost& host = {});

base::Result<MonitorRequest> paramsToMonitorRequest(const HttpRequest& req);

// The operating system's host name, "torvan-" in front when it begins with
// a digit; computed once.
const std::string& getHostname();
// The rule applied to a host name.
std::string MonitorHostName(std::string name);

// The watchers. Each runs until ctx ends, writing transports and failures
// (which end the connection) to the two channels.
using TransportChan = base::Chan<TransportRef>;
using ErrorChan = base::Chan<base::Error>;
void NewEventsMonitor(const base::Context& ctx, TransportChan transports, MonitorRequest req, ErrorChan errors,
                      std::shared_ptr<config::Config> cfg);
void NewRequestResponseMonitor(const base::Context& ctx, TransportChan transports, MonitorRequest req,
                               ErrorChan errors, std::shared_ptr<config::Config> cfg);
void NewQueueMessagesMonitor(const base::Context& ctx, TransportChan transports, MonitorRequest req,
                             ErrorChan errors, std::shared_ptr<config::Config> cfg);

}  // namespace torvan::pkg::monitor
