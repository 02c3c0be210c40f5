// What the client API servers take from the running process: the
// configuration, the broker supervisor's readiness and queue statistics, the
// authentication service and the logger factory.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "pkg/client/queue.h"
#include "pkg/client/pull_hold.h"
#include "pkg/logging/logger.h"
#include "protobuf/torvan_go.h"
#include "services/authentication/authentication.h"
#include "services/broker/broker.h"
#include "services/broker/stats.h"

namespace torvan::connectors {

namespace base = torvan::base;

// The broker supervisor as the API servers see it.
class BrokerState {
 public:
  virtual ~BrokerState() = default;
  virtual bool IsReady() const = 0;
  // The hook runs under the supervisor's registry lock: it only stores and logs.
  virtual void RegisterToNotifyState(const std::string& name, std::function<void(bool)> cb) = 0;
  virtual void UnRegisterToNotifyState(const std::string& name) = 0;
  virtual base::Result<services::broker::Queues> GetQueues(const base::Context& ctx) const = 0;
};

using EventQueuePtr = std::shared_ptr<pkg::client::SubQueue<protobuf::EventReceive>>;
using RequestQueuePtr = std::shared_ptr<pkg::client::SubQueue<protobuf::Request>>;
template <class T>
using QueuePtr = std::shared_ptr<pkg::client::SubQueue<T>>;

// The engine's side of one transactional downstream stream; Dispose, once,
// after the stream ended, returns what it still holds to its queues.
class DownstreamHandler {
 public:
  virtual ~DownstreamHandler() = default;
  virtual void Dispose() = 0;
};

// The operations of the pattern service that the API handlers call. Each
// refuses its work with the service's own errors (shutdown, access, validation).
class PatternService {
 public:
  virtual ~PatternService() = default;
  virtual base::Result<protobuf::Result> SendEvents(const base::Context& ctx, const protobuf::Event& e) = 0;
  virtual base::Result<protobuf::Result> SendEventsStore(const base::Context& ctx, const protobuf::Event& e) = 0;
  // SendEventsStore for a caller that keeps many in flight: the event is
  // handed over before the call returns, in the order of the calls, and
  // `done` gets the answer once, possibly later on another task (it must not
  // block). This form answers before it returns. The event is taken by
  // value: a caller that is done with its own moves it in, and nothing is
  // copied on the way to the store.
  using StoreAnswer = std::function<void(base::Result<protobuf::Result>)>;
  virtual void SendEventsStoreAsync(const base::Context& ctx, protobuf::Event e, StoreAnswer done) {
    done(SendEventsStore(ctx, e));
  }
  virtual base::Result<protobuf::Response> SendCommand(const base::Context& ctx, const protobuf::Request& r) = 0;
  virtual base::Result<protobuf::Response> SendQuery(const base::Context& ctx, const protobuf::Request& r) = 0;
  virtual base::Error SendResponse(const base::Context& ctx, const protobuf::Response& r) = 0;
  virtual base::Result<protobuf::SendQueueMessageResult> SendQueueMessage(const base::Context& ctx,
                                                                          const protobuf::QueueMessage& m) = 0;
  virtual base::Result<protobuf::QueueMessagesBatchResponse> SendQueueMessagesBatch(
      const base::Context& ctx, const protobuf::QueueMessagesBatchRequest& b) = 0;
  virtual base::Result<protobuf::ReceiveQueueMessagesResponse> ReceiveQueueMessages(
      const base::Context& ctx, const protobuf::ReceiveQueueMessagesRequest& r) = 0;
  // The pull with its messages held until the caller settles the hold: Commit
  // once the answer was handed to the transport, GiveBack (or drop the hold)
  // when it could not be. This form commits at once unless ctx has ended.
  virtual base::Result<pkg::client::HeldPull> ReceiveQueueMessagesHeld(const base::Context& ctx,
                                                                      const protobuf::ReceiveQueueMessagesRequest& r) {
    auto res = ReceiveQueueMessages(ctx, r);
    if (!res) return base::Unexpected(res.error());
    return pkg::client::HeldPull{std::move(*res), nullptr};
  }
  virtual base::Result<protobuf::AckAllQueueMessagesResponse> AckAllQueueMessages(
      const base::Context& ctx, const protobuf::AckAllQueueMessagesRequest& r) = 0;

  // Subscriptions: records go to the caller's queue, whose failure ends the
  // subscription; the key returned goes to DeleteClient once, at the end.
  virtual base::Result<std::string> SubscribeEvents(const base::Context& ctx, const protobuf::Subscribe& sub,
                                                    EventQueuePtr q) = 0;
  virtual base::Result<std::string> SubscribeEventsStore(const base::Context& ctx, const protobuf::Subscribe& sub,
                                                         EventQueuePtr q) = 0;
  virtual base::Result<std::string> SubscribeToCommands(const base::Context& ctx, const protobuf::Subscribe& sub,
                                                        RequestQueuePtr q) = 0;
  virtual base::Result<std::string> SubscribeToQueries(const base::Context& ctx, const protobuf::Subscribe& sub,
                                                       RequestQueuePtr q) = 0;
  // With removeDurable, a store subscriber's durable position goes too.
  virtual base::Error DeleteClient(const std::string& key, bool removeDurable) = 0;

  // Queue streams. The caller owns the queues; the engine reads requests,
  // answers on responses and posts on done when its side has finished.
  // StreamQueueMessage returns the pooled client's name, given back once
  // with ReleaseQueueDownstreamClientFromPool.
  virtual base::Result<std::string> StreamQueueMessage(const base::Context&,
                                                       QueuePtr<protobuf::StreamQueueMessagesRequest>,
                                                       QueuePtr<protobuf::StreamQueueMessagesResponse>,
                                                       QueuePtr<bool>) {
    return base::Unexpected(ErrNoQueueStreams());
  }
  virtual void ReleaseQueueDownstreamClientFromPool(const std::string&) {}
  virtual base::Error QueuesUpstream(const base::Context&, QueuePtr<protobuf::QueuesUpstreamRequest>,
                                     QueuePtr<protobuf::QueuesUpstreamResponse>, QueuePtr<bool>) {
    return ErrNoQueueStreams();
  }
  virtual base::Result<std::shared_ptr<DownstreamHandler>> NewQueuesDownstream(
      const base::Context&, QueuePtr<protobuf::QueuesDownstreamRequest>, QueuePtr<protobuf::QueuesDownstreamResponse>) {
    return base::Unexpected(ErrNoQueueStreams());
  }

 private:
  static base::Error ErrNoQueueStreams() { return base::Error::New("the pattern service is not available"); }
};

// What an operation answers while no pattern service is running.
inline const base::Error ErrNoPatternService = base::Error::New("the pattern service is not available");

struct Services {
  std::shared_ptr<config::Config> AppConfig;
  std::shared_ptr<BrokerState> Broker;  // none: every call is refused as not ready
  std::shared_ptr<services::authentication::Service> Authentication;  // none: no tokens asked
  const pkg::logging::LoggerFactory* Logs = nullptr;  // none: the process-wide factory
  std::shared_ptr<PatternService> Array;  // none: the operations are refused

  pkg::logging::Logger NewLogger(std::string_view name) const {
    if (Logs) return Logs->NewLogger(name);
    if (auto* f = pkg::logging::LoggerFactory::Get()) return f->NewLogger(name);
    return {};
  }
};

// The supervisor behind BrokerState.
class SupervisorBroker final : public BrokerState {
 public:
  explicit SupervisorBroker(std::shared_ptr<services::broker::Service> s) : s_(std::move(s)) {}
  bool IsReady() const override { return s_->IsReady(); }
  void RegisterToNotifyState(const std::string& name, std::function<void(bool)> cb) override {
    s_->RegisterToNotifyState(name, std::move(cb));
  }
  void UnRegisterToNotifyState(const std::string& name) override { s_->UnRegisterToNotifyState(name); }
  base::Result<services::broker::Queues> GetQueues(const base::Context& ctx) const override {
    return s_->GetQueues(ctx);
  }

 private:
  std::shared_ptr<services::broker::Service> s_;
};

}  // namespace torvan::connectors
