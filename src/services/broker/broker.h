// The broker supervisor: readiness of the embedded brokers and the queue and
// events-store statistics of the streaming server.
//
//   Service svc(cfg.Broker, log, streaming);
//   svc.StartReadinessProbe(ctx);                    // probes the raft role every second
//   svc.RegisterToNotifyState("rest", [](bool ready) { ... });
//   auto q = svc.GetQueues(ctx);                     // statistics of every queue
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/go.h"
#include "config/config.h"
#include "pkg/logging/logger.h"
#include "services/broker/readiness.h"
#include "services/broker/stats.h"

namespace torvan::services::broker {

// What the supervisor asks of the running streaming server.
class StreamingControl {
 public:
  virtual ~StreamingControl() = default;
  // The raft role (0 follower, 1 candidate, 2 leader, 3 shutdown); -1 when
  // the server is not clustered.
  virtual int64_t RaftState() = 0;
  // Deletes the channel once it is idle; returns at once.
  virtual base::Error DeleteChannel(const std::string& name) = 0;
  virtual bool HasChannel(const std::string& name) = 0;
};

struct ServiceOptions {
  base::Duration probe_interval = std::chrono::seconds(1);
  int64_t equal_probes = 5;  // equal raft roles needed before the role settles
};

class Service {
 public:
  Service(config::BrokerConfig cfg, pkg::logging::Logger log, std::shared_ptr<StreamingControl> streaming,
          ServiceOptions o = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Readiness.
  bool IsHealthy() const { return is_healthy_.load(); }
  bool IsReady() const { return is_ready_.load(); }
  void SetHealthy(bool v) { is_healthy_.store(v); }
  std::string BrokerRole() const { return std::string(state_.State()); }
  base::Duration BrokerReadyInState() const { return state_.InReadyState(); }
  broker::HealthState HealthState() const;
  void RegisterToNotifyState(const std::string& name, HealthNotifier::Callback cb);
  void UnRegisterToNotifyState(const std::string& name);
  // Starts the probe task, which ends with `ctx` (or, when the streaming
  // server is not clustered, after its first probe). One probe per service;
  // the service waits for it when destroyed, so its context must end first.
  void StartReadinessProbe(const base::Context& ctx);
  // Waits until the probe task has ended.
  void WaitProbe();

  // Statistics of every queue / events store, read from the streaming
  // server's channel page on the loopback monitoring port.
  base::Result<Queues> GetQueues(const base::Context& ctx) const;
  base::Result<Queues> GetEventsStores(const base::Context& ctx) const;
  // Deletes the channel of a queue ("queues") or events store
  // ("events_store") when this node is master; other types do nothing.
  void DeleteChannel(std::string_view channel_type, std::string_view name);
  // Deletes a queue's channel when it exists.
  void CleanQueue(std::string_view name);
  // Ready, and leader or standalone.
  bool IsMaster() const;

 private:
  base::Result<Queues> Stats(const base::Context& ctx, std::string_view prefix) const;
  void RunReadyProbe(base::Context ctx);

  config::BrokerConfig cfg_;
  pkg::logging::Logger log_;
  std::shared_ptr<StreamingControl> streaming_;
  ServiceOptions opts_;
  std::atomic<bool> is_healthy_{false};
  std::atomic<bool> is_ready_{false};
  ClusterState state_;
  HealthNotifier notifier_;
  base::WaitGroup probe_wg_;
};

}  // namespace torvan::services::broker
