// The management API's link to the other nodes of a cluster: one internal
// connection to the message server and two fixed keys mapped onto internal
// channels, "snapshots" onto the events channel
// "torvan.cluster.internal.events.snapshots" and "requests" onto the queries
// channel "torvan.cluster.internal.requests".
//
//   auto svc = std::make_shared<Service>(cfg);     // empty handler tables
//   svc->Init(ctx);                                // connect and subscribe
//   svc->RegisterEventFunc("snapshots", [](const pb::EventReceive& e) { ... });
//   svc->RegisterRequestFunc("requests", [](const pb::Request& r) -> RequestResult { ... });
//   svc->PublishEvents(ctx, "snapshots", event);
//   auto resp = svc->SendRequest(ctx, "requests", request);
//
// The traffic goes straight to the message server, not through the pattern
// service: no access rule, routing or metric applies to it. The message
// server carries these subjects over its cluster routes and the
// subscriptions have no group, so every node receives every snapshot and
// every request, its own included; the sender keeps the first answer.
//
// Safe for concurrent use by many tasks. Handlers may be registered at any
// time, before or after Init; each event and request reads the tables when
// it arrives. Every handler call runs in a task of its own, so handlers run
// concurrently and a slow one never holds up the others.
#pragma once
#include <atomic>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "config/config.h"
#include "pkg/client/client.h"
#include "pkg/logging/logger.h"
#include "protobuf/torvan_go.h"

namespace torvan::services::cluster_comm_internal {

namespace base = torvan::base;
namespace pb = torvan::protobuf;

inline constexpr std::string_view kSnapshotsKey = "snapshots";
inline constexpr std::string_view kRequestsKey = "requests";
inline constexpr std::string_view kSnapshotsChannel = "torvan.cluster.internal.events.snapshots";
inline constexpr std::string_view kRequestsChannel = "torvan.cluster.internal.requests";
// The name of the internal connection (not the client identifier).
inline constexpr std::string_view kConnectionName = "cluster-snapshots-client";
// Places of each hand-over queue between the connection and its task.
inline constexpr size_t kHandOverPlaces = 10;

// "cluster-comm-internal-client-" and the host-name rule's name of this
// machine, fixed when the process starts; the configured Host never enters
// it. Every subscription, event, request and response carries it.
const std::string& ClientID();
// The key tables, fixed at process start.
const std::map<std::string, std::string, std::less<>>& EventsKeys();
const std::map<std::string, std::string, std::less<>>& RequestsKeys();

// Event handlers of one event share its record and must treat it as
// read-only.
using EventFunc = std::function<void(const pb::EventReceive&)>;
// A request handler's answer: a response, none (nothing is sent), or an
// error (its text travels back alone in the response's Error).
using RequestResult = base::Result<std::optional<pb::Response>>;
using RequestFunc = std::function<RequestResult(const pb::Request&)>;

class Service : public std::enable_shared_from_this<Service> {
 public:
  // The configuration gives the in-memory pipe and the loopback token.
  // Made with std::make_shared (its tasks hold it).
  explicit Service(std::shared_ptr<config::Config> cfg);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The log to use instead of the process factory's "cluster-comm-internal"
  // (tests). Requires: called before Init.
  void SetLogger(pkg::logging::Logger l) {
    logger_ = std::move(l);
    ownLogger_ = true;
  }

  // Connects and subscribes to both channels; the subscriptions and their
  // tasks last until `ctx` ends. Errors of the connection and of the
  // subscriptions are returned unchanged. Requires: called once.
  base::Error Init(const base::Context& ctx);
  // Disconnects the client, so its subscriptions end as our own doing
  // before the brokers stop under them. Safe before Init and more than once.
  void Close();
  base::Error SubscribeToEvents(const base::Context& ctx);
  base::Error SubscribeToRequests(const base::Context& ctx);

  // Appends an event handler under `key` (several per key, in order).
  void RegisterEventFunc(std::string_view key, EventFunc fn);
  // Sets the one request handler of `key`, replacing an earlier one.
  void RegisterRequestFunc(std::string_view key, RequestFunc fn);

  // Publishes `event` on the channel of `key` under the client identifier
  // ("channel %s not found" for a key of no events channel). A publish the
  // connection could not make is an error, not a success.
  base::Error PublishEvents(const base::Context& ctx, std::string_view key, pb::Event event);
  // Tells whether what the message-server connection `cid` publishes on
  // `subject` reaches anyone but that connection.
  using InterestCheck = std::function<bool(uint64_t cid, std::string_view subject)>;
  // Requires: called before Init.
  void SetInterestCheck(InterestCheck check) { interest_ = std::move(check); }
  // Whether an event published under `key` reaches anyone but this node's
  // own subscription; true without an interest check or a connection whose
  // server identifier is known, and for a key of no events channel.
  bool HasOtherListeners(std::string_view key) const;
  // Sends `request` as a query on the channel of `key` and waits for the
  // first answer, at most the request's Timeout in milliseconds (Error 301
  // when none comes, 303 for an undecodable one).
  base::Result<pb::Response> SendRequest(const base::Context& ctx, std::string_view key, pb::Request request);

  // The lock of the handler tables.
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  bool TryLock() { return mu_.try_lock(); }
  void RLock() { mu_.lock_shared(); }
  void RUnlock() { mu_.unlock_shared(); }
  bool TryRLock() { return mu_.try_lock_shared(); }

 private:
  pkg::client::RivuClientPtr client() const;
  void eventTask(base::Context ctx, std::string key, pkg::client::EventQueuePtr q);
  void requestTask(base::Context ctx, std::string key, std::string channel, pkg::client::RequestQueuePtr q);

  std::shared_ptr<config::Config> cfg_;
  base::RWMutex mu_;  // guards the two handler tables
  mutable base::Mutex ncMu_;
  pkg::client::RivuClientPtr nc_;  // guarded by ncMu_; set by Init
  pkg::logging::Logger logger_;
  bool ownLogger_ = false;
  std::map<std::string, std::vector<EventFunc>, std::less<>> eventsFuncMap_;
  std::map<std::string, RequestFunc, std::less<>> requestsFuncMap_;
  InterestCheck interest_;  // set before Init, read-only afterwards
  base::Context initCtx_;  // the context responses are sent under
  std::atomic<bool> closed_{false};  // set by Close: the subscriptions' end is ours
};

}  // namespace torvan::services::cluster_comm_internal
