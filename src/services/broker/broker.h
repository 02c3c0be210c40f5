// The broker supervisor: owns the embedded message server and streaming
// server (their options, start over the in-memory pipe, store checks, the
// start status file, shutdown), their readiness and the queue and
// events-store statistics of the streaming server.
//
//   auto svc = Service::New(cfg);
//   if (auto err = svc->Start(ctx)) ...;            // both servers run, probe started
//   svc->RegisterToNotifyState("rest", [](bool ready) { ... });
//   auto q = svc->GetQueues(ctx);                    // statistics of every queue
//   svc->Close();                                    // Stopped is filled
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/go.h"
#include "base/sync.h"
#include "broker/server/divo/server/options.h"
#include "broker/server/vuzivo/server/opts.h"
#include "config/config.h"
#include "pkg/logging/logger.h"
#include "services/broker/readiness.h"
#include "services/broker/stats.h"
#include "services/broker/status.h"

namespace torvan::broker::server::vuzivo::server {
class Server;
}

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
  // A raft leader hands leadership over before it stops (see Shutdown).
  virtual void HandOverLeadership() {}
  // Stops the server; later calls return at once.
  virtual void Shutdown() {}
};

namespace divo_server = torvan::broker::server::divo::server;
namespace rivu_server = torvan::broker::server::vuzivo::server;

// Runs the streaming server with its options and the second, monitoring-only
// message-server record.
using StreamingStarter = std::function<base::Result<std::shared_ptr<StreamingControl>>(
    const divo_server::Options&, std::shared_ptr<rivu_server::Options>)>;

// The real streaming server (RunServerWithOpts) behind StreamingControl.
base::Result<std::shared_ptr<StreamingControl>> RunStreamingServer(const divo_server::Options& o,
                                                                   std::shared_ptr<rivu_server::Options> monitoring);

struct ServiceOptions {
  base::Duration probe_interval = std::chrono::seconds(1);
  int64_t equal_probes = 5;  // equal raft roles needed before the role settles
  // How long the start waits for the message server to accept connections.
  base::Duration ready_timeout = std::chrono::seconds(90);
  // Runs the streaming server; empty: RunStreamingServer.
  StreamingStarter run_streaming;
  // The factory of the named loggers; null: the process-wide one.
  const pkg::logging::LoggerFactory* loggers = nullptr;
};

class Service {
 public:
  // A supervisor for the configuration; starts nothing.
  static std::shared_ptr<Service> New(std::shared_ptr<const config::Config> cfg, ServiceOptions o = {});
  // A supervisor already attached to a running streaming server (tests of
  // readiness and statistics).
  Service(config::BrokerConfig cfg, pkg::logging::Logger log, std::shared_ptr<StreamingControl> streaming,
          ServiceOptions o = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts both servers over the in-memory pipe and the readiness probe with
  // a child of `ctx`, after the store checks; records the outcome in the
  // status file. Any failure, an unexpected one included, is returned (and
  // saved as LastError). Once per supervisor.
  base::Error Start(const base::Context& ctx);
  // Ends the probe, stops the streaming server, then the message server
  // (which closes the pipe), and fills Stopped.
  void Close();
  // Called first when the process stops: a streaming server that leads its
  // raft group hands leadership over while everything still runs, so the
  // other nodes serve again at once, however long this node's own stop
  // takes. Waits at most about an election time-out.
  void HandOverLeadership();

  base::Chan<base::Unit> Stopped = base::MakeChan<base::Unit>(1);
  // The option records of the start (set by Start).
  rivu_server::OptionsPtr RivuOptions;
  divo_server::Options DivoOptions;
  // The status record the start began with and then saved.
  LoadStatus Status() const;

  // Readiness.
  bool IsHealthy() const { return is_healthy_.load(); }
  // Ready for traffic: the streaming server's role allows it and the
  // messaging engine's shared internal connections work.
  bool IsReady() const { return is_ready_.load() && engine_up_.load(); }
  // Told by the messaging engine whenever its shared internal connections
  // are lost or work again; the registered hooks hear the new readiness.
  void SetEngineConnected(bool up);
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
  // ("events_store") when this node is master, and returns the streaming
  // server's refusal. Other types, other nodes and a channel the streaming
  // server does not hold have nothing to delete: no error.
  base::Error DeleteChannel(std::string_view channel_type, std::string_view name);
  // Deletes a queue's channel when it exists.
  void CleanQueue(std::string_view name);
  // Ready, and leader or standalone.
  bool IsMaster() const;
  // Whether a message the message-server connection `cid` publishes on
  // `subject` reaches anyone but that connection; true while the message
  // server is not running.
  bool HasInterestBesides(uint64_t cid, std::string_view subject) const;
  // Whether the streaming server holds the queue's channel; true while the
  // streaming server is not running (a reader then meets its own error).
  // An in-process look-up: it does not block.
  bool HasQueue(std::string_view name) const;
  // Where the queues' subscriber counts come from (the engine's readers);
  // until set, the online members of each queue's group on the page.
  void SetQueueReaders(ReaderCount readers);

 private:
  base::Result<Queues> Stats(const base::Context& ctx, std::string_view prefix) const;
  void RunReadyProbe(base::Context ctx);
  void notifyReadiness();
  base::Error startAsBroker(const base::Context& ctx, const config::Config& cfg);
  base::Error startAsBrokerSteps(const base::Context& ctx, const config::Config& cfg);
  std::shared_ptr<StreamingControl> Streaming() const;

  std::shared_ptr<const config::Config> app_config_;
  config::BrokerConfig cfg_;
  pkg::logging::Logger log_;
  ServiceOptions opts_;
  mutable base::Mutex mu_;  // guards streaming_, rivu_, status_, readers_
  std::shared_ptr<StreamingControl> streaming_;
  std::shared_ptr<rivu_server::Server> rivu_;
  LoadStatus status_;
  ReaderCount readers_;
  base::CancelFunc cancel_;
  base::WaitGroup rivu_wg_;  // the task running the message server
  std::atomic<bool> is_healthy_{false};
  std::atomic<bool> is_ready_{false};
  std::atomic<bool> engine_up_{true};
  base::Mutex notify_mu_;  // one readiness notification at a time, so the last one holds
  ClusterState state_;
  HealthNotifier notifier_;
  base::WaitGroup probe_wg_;
};

}  // namespace torvan::services::broker
