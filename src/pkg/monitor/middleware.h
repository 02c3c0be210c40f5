// The monitor middleware: republishes the responses and errors of monitored
// command and query channels on their report channels, where the live
// monitor's watchers read them.
//
//   auto m = NewMonitorMiddleware(ctx, cfg);          // subscribes "torvan_monitor"
//   m->CheckAndSendQuery(ctx, request, &response, {}); // from the query chain
//   m->Shutdown();                                     // then Stopped holds a value
//
// Watchers announce a watched channel with registerChannel and withdraw it
// with unregisterChannel; the middleware counts these messages per channel.
// A channel counts as monitored while it has an entry, whatever its count (a
// withdrawal that came first leaves -1). Registrations and reports are
// ordinary events on reserved channels that only the engine's own clients
// (the middleware's and the watchers') may use.
//
// Reports run in the caller's task under the read lock: for a channel nobody
// monitors a report costs one map lookup.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/go.h"
#include "base/sync.h"
#include "config/config.h"
#include "pkg/client/client.h"
#include "pkg/logging/logger.h"
#include "protobuf/torvan_go.h"

namespace torvan::pkg::monitor {

namespace base = torvan::base;
namespace pb = torvan::protobuf;

inline constexpr std::string_view kMonitorChannel = "torvan_monitor";
inline constexpr std::string_view kReportsPrefix = "torvan_reports";

// "torvan_reports.<kind>.<channel>".
std::string ReportChannel(int kind, std::string_view channel);

// A registration message; JSON {"kind","monitored_channel","publish_channel"}.
struct MiddlewareMessage {
  std::string Kind;  // "register" or "de-register"
  std::string MonitoredChannel;
  std::string PublishChannel;  // the report channel in a registration

  std::string Json() const;
  // Fills what decodes; a text that is no JSON leaves the record as it is.
  void FromJson(std::string_view text);
  // The registration event on `channel`.
  pb::Event ToMessage(std::string_view channel) const;
};

// Publishes a registration of `channel` under `kind` (3 or 4), or its
// withdrawal, through the given client; the outcome is not reported.
void registerChannel(int kind, std::string_view channel, client::RivuClient& c);
void unregisterChannel(std::string_view channel, client::RivuClient& c);

class Middleware;
using MiddlewarePtr = std::shared_ptr<Middleware>;

// Creates the middleware's client "monitor-middleware-client<id>" on the
// configuration's pipe and subscribes to the registrations; either failure
// is returned (and leaves nothing running).
base::Result<MiddlewarePtr> NewMonitorMiddleware(const base::Context& ctx, std::shared_ptr<config::Config> cfg);

class Middleware {
  struct Tag {};

 public:
  explicit Middleware(Tag) {}
  ~Middleware();
  Middleware(const Middleware&) = delete;
  Middleware& operator=(const Middleware&) = delete;

  // One slot, filled once at the end of Shutdown.
  base::Chan<base::Unit> Stopped = base::MakeChan<base::Unit>(1);

  // With `err` set the report is a ResponseError, otherwise the encoded
  // response (null: nothing to report). Failures are logged only.
  void CheckAndSendCommand(const base::Context& ctx, const pb::Request& request, const pb::Response* response,
                           const base::Error& err);
  void CheckAndSendQuery(const base::Context& ctx, const pb::Request& request, const pb::Response* response,
                         const base::Error& err);

  // Stops counting, waits for the registration task and disconnects the
  // client. Later reports fail and are logged.
  void Shutdown();

  // The registration count of a channel; none when it is not monitored.
  std::optional<int64_t> Registrations(std::string_view channel) const;

 private:
  friend base::Result<MiddlewarePtr> NewMonitorMiddleware(const base::Context&, std::shared_ptr<config::Config>);

  void checkAndSend(int kind, const base::Context& ctx, const pb::Request& request, const pb::Response* response,
                    const base::Error& err);
  void run(client::EventQueuePtr q);
  void apply(const pb::EventReceive& e);

  base::Context context_;
  base::CancelFunc cancelFunc_;
  mutable base::RWMutex mu_;
  std::map<std::string, int64_t, std::less<>> channelRegistrationMap_;  // guarded by mu_
  client::RivuClientPtr rivuClient_;
  logging::Logger logger_;
  base::WaitGroup wg_;
  std::atomic<bool> shutdown_{false};
};

}  // namespace torvan::pkg::monitor
