// The pattern service: the one object through which every messaging
// operation of the client API servers and of the management API passes.
//
//   auto a = Start(ctx, cfg);                 // shared clients, probe, chains
//   (*a)->SendEvents(ctx, event);             // shutdown test, routing, access, chain
//   auto key = (*a)->SubscribeEvents(ctx, sub, queue);
//   ...                                        // the caller reads its queue
//   (*a)->DeleteClient(*key);                  // exactly once, when the stream ends
//   (*a)->Close();                             // then wait on Stopped
//
// Every send and subscription first refuses work during shutdown ("Error
// 409: server is in shutdown mode"), sends route strings (a channel holding
// ";" or ":") through the routing fan-out, checks access, and then runs the
// pattern's decorator chain down to a shared internal client (sends) or to a
// client of the subscriber's own (subscriptions, kept in the registry).
//
// Safe for concurrent use by many tasks. Sends wait only for their broker
// (commands and queries up to their Timeout); Close waits at most about 11 s.
// The queue operations, the monitor middleware and its decorators join with
// the issues that bring the queue engine and the live monitor.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "pkg/authorization/access_control.h"
#include "pkg/cache/cache.h"
#include "pkg/client/client.h"
#include "pkg/client/queue_client.h"
#include "pkg/client/queue_directory.h"
#include "pkg/client/queue_pool.h"
#include "pkg/client/shared.h"
#include "pkg/cmap/cmap.h"
#include "pkg/logging/logger.h"
#include "pkg/monitor/middleware.h"
#include "services/array/access.h"
#include "services/array/decorators.h"
#include "services/array/downstream.h"
#include "services/array/receivers.h"
#include "services/array/senders.h"
#include "services/array/storage_probe.h"
#include "services/array/upstream.h"
#include "services/authentication/authentication.h"
#include "services/authorization/authorization.h"
#include "services/routing/routing.h"

namespace torvan::services::array {

using pkg::client::RivuClientPtr;

inline const base::Error ErrNoRouter = base::Error::New("routing service is not available");

// Validates every copy of a routed message as its own kind's client would,
// so that a route holding one bad destination sends none of its copies.
base::Error ValidateCopies(const routing::RouteMessages& rm);
// The context of routed copies sent after the call: the caller's identity
// without the caller's end.
base::Context CopiesContext(const base::Context& ctx);

// Settings of one start beyond the configuration (tests shorten the pauses
// and replace the disk, the log and the services).
struct StartOptions {
  std::optional<pkg::logging::Logger> logger;  // default: the factory's "array"
  DiskUsageFunc disk;                          // default: pkg::storage::GetDiskUsage
  base::Duration connectPause = std::chrono::seconds(1);  // between store-client attempts
  ExporterPtr exporter;                        // default: the process exporter
  // By default the process-wide access-control and routing services; when
  // false, the two below (either may be null).
  bool processServices = true;
  std::shared_ptr<authorization::Service> authorization;
  std::shared_ptr<routing::Service> router;
  // Maker of the shared store client (default: pkg::client::NewRivuStoreClient).
  std::function<base::Result<RivuClientPtr>(pkg::client::OptionsPtr)> newStoreClient;
  // Delivery wait of subscriber clients (0: the client's 2 s).
  base::Duration clientDeadline{0};
  // Idle time after which pooled queue clients go (0: 60 s).
  base::Duration poolKillAfter{0};
  // Told whether the shared internal connections all work, each time that
  // changes (the service set makes it part of the broker's readiness).
  std::function<void(bool up)> onConnections;
  // How often the shared connections are looked at (0: 100 ms).
  base::Duration healEvery{0};
  // Which queues exist and who reads them, shared with the statistics
  // (default: one that counts readers and takes every queue as existing).
  pkg::client::QueueDirectoryPtr queues;
};

// Numbered pool names wrap: "<prefix>_<counter mod 200>".
inline constexpr uint64_t kPoolNames = 200;
std::string PoolName(std::string_view prefix, uint64_t counter);

class Array;
using ArrayPtr = std::shared_ptr<Array>;

// Starts the service: the shared core client "shared-client" (its error is
// returned at once), the shared store client "shared-stored-client-_at_<Host>"
// (up to 21 attempts a pause apart, then "Error 402: server persistence
// server is not ready"), the query cache, the storage probe and the chains.
base::Result<ArrayPtr> Start(const base::Context& ctx, std::shared_ptr<config::Config> cfg,
                             StartOptions opts = {});

class Array : public std::enable_shared_from_this<Array> {
  struct Tag {};

 public:
  Array(Tag, std::shared_ptr<config::Config> cfg, StartOptions opts);
  ~Array();
  Array(const Array&) = delete;
  Array& operator=(const Array&) = delete;

  // One slot, filled once at the very end of Close.
  base::Chan<base::Unit> Stopped;

  // Refuses new work, disconnects the shared clients, deletes every
  // registered client in parallel tasks and waits up to 10 s for the count
  // to reach zero, then cancels the service's context. Call once.
  void Close();

  // Registry. Each creation is paired by its caller with exactly one
  // DeleteClient of the same key; the count may fall below zero.
  // A core client neither registered nor counted.
  base::Result<RivuClientPtr> NewRawRivuClient(const base::Context& ctx, std::string_view clientID);
  // Registered under `key`; when the key is taken the existing client is
  // returned (no new connection is made) and the count still rises.
  base::Result<RivuClientPtr> NewClient(const base::Context& ctx, std::string_view key, std::string_view clientID);
  // A store client registered under its client identifier.
  base::Result<RivuClientPtr> NewStoreClient(const base::Context& ctx, std::string_view clientID);
  // Disconnects and removes the client under `key` (if any) and lowers the
  // count. With `removeDurable`, a store client first removes its
  // subscription's durable position: the API servers' group-less
  // events-store subscribers use fresh identifiers that never come back, so
  // their durables would otherwise stay in the streaming server for ever.
  base::Error DeleteClient(std::string_view key, bool removeDurable = false);
  std::vector<std::string> GetClientsList() const;
  // The client registered under `key`, if any (it stays the registry's).
  RivuClientPtr GetClient(std::string_view key) const;
  int64_t ClientsCount() const { return clientsCount_.load(); }

  // Sends.
  base::Result<pb::Result> SendEvents(const base::Context& ctx, pb::Event& event);
  base::Result<pb::Result> SendEventsStore(const base::Context& ctx, pb::Event& event);
  // SendEventsStore for a caller that keeps many in flight (a stream): the
  // event is handed over, in the order of the calls, before the call returns
  // and `done` gets the answer once, later on the streaming connection's task
  // (it must not block) or in this one when it is known at once. A routed
  // send is answered before the call returns.
  void SendEventsStoreAsync(const base::Context& ctx, std::shared_ptr<pb::Event> event,
                            pkg::client::RivuClient::StoreAnswer done);
  base::Result<pb::Response> SendQuery(const base::Context& ctx, pb::Request& request);
  base::Result<pb::Response> SendCommand(const base::Context& ctx, pb::Request& request);
  base::Error SendResponse(const base::Context& ctx, pb::Response& response);

  // Subscriptions: each returns the registry key the caller passes to
  // DeleteClient once its stream ends. Records go to the caller's queue; a
  // lost connection ends that queue with its error, so the reader's stream
  // ends instead of hanging. Outside callers never receive the reserved
  // internal channels through a wildcard.
  base::Result<std::string> SubscribeEvents(const base::Context& ctx, const pb::Subscribe& sub, EventQueuePtr q);
  // The key is the subscriber's ClientID.
  base::Result<std::string> SubscribeEventsStore(const base::Context& ctx, const pb::Subscribe& sub,
                                                 EventQueuePtr q);
  base::Result<std::string> SubscribeToQueries(const base::Context& ctx, const pb::Subscribe& sub,
                                               RequestQueuePtr q);
  base::Result<std::string> SubscribeToCommands(const base::Context& ctx, const pb::Subscribe& sub,
                                                RequestQueuePtr q);

  // The access decision for one record of a call: in-process calls pass;
  // reserved channels are refused ("Error 412: access denied to resource");
  // without an access-control service everything else passes; otherwise the
  // service decides with the call's verified claims.
  template <class M>
  base::Error Authorize(const base::Context& ctx, const M& msg) const {
    return authorizeRecord(ctx, pkg::authorization::CreateAccessControlRecord(msg));
  }

  // ---- queues (queues.cpp) ----
  // A queue client registered under its client identifier (DeleteClient
  // disconnects it; a failed disconnect leaves it registered).
  base::Result<pkg::client::QueueClientPtr> NewQueueClient(const base::Context& ctx, std::string_view clientID);
  // Pooled clients: each take is matched by one release of the same name.
  base::Result<pkg::client::QueueClientPtr> NewQueueClientFromPool(std::string_view name);
  void ReleaseQueueClientToPool(std::string_view name);
  // The client and its pool name ("downstream_client_<n>", n = count mod 200).
  base::Result<std::pair<pkg::client::QueueClientPtr, std::string>> NewQueueDownstreamClientFromPool();
  void ReleaseQueueDownstreamClientFromPool(std::string_view name);
  // The client and its pool name ("upstream_client_<n>", n = count mod 200).
  base::Result<std::pair<pkg::client::QueueClientPtr, std::string>> NewQueueUpstreamClientFromPool();
  void ReleaseQueueUpstreamClientFromPool(std::string_view name);
  // A failed send travels inside the result; the error value is shutdown,
  // access, pool and routing refusals.
  base::Result<pb::SendQueueMessageResult> SendQueueMessage(const base::Context& ctx, pb::QueueMessage& message);
  // A batch holding a route string is sent message by message.
  base::Result<pb::QueueMessagesBatchResponse> SendQueueMessagesBatch(const base::Context& ctx,
                                                                      pb::QueueMessagesBatchRequest& request);
  base::Result<pb::ReceiveQueueMessagesResponse> ReceiveQueueMessages(const base::Context& ctx,
                                                                      const pb::ReceiveQueueMessagesRequest& request);
  // The pull with its messages held until the caller settles them (see
  // pkg::client::PullHold): the API servers commit once the answer was handed
  // to the transport and give back when it was not. The pooled client stays
  // taken until the hold is settled.
  base::Result<pkg::client::HeldPull> ReceiveQueueMessagesHeld(const base::Context& ctx,
                                                               const pb::ReceiveQueueMessagesRequest& request);
  base::Result<pb::AckAllQueueMessagesResponse> AckAllQueueMessages(const base::Context& ctx,
                                                                    const pb::AckAllQueueMessagesRequest& request);
  pkg::client::QueueClientPtr SharedQueueClient() const { return sharedQueueClient_ ? sharedQueueClient_->Get() : nullptr; }
  // The shared clients of the sends (each replaced when its connection is
  // lost, within healEvery).
  RivuClientPtr SharedClient() const { return sharedClient_ ? sharedClient_->Get() : nullptr; }
  RivuClientPtr SharedStoreClient() const { return sharedStoreClient_ ? sharedStoreClient_->Get() : nullptr; }
  // Whether every shared internal connection works.
  bool ConnectionsUp() const { return connectionsUp_.load(); }
  const pkg::client::QueuePoolPtr& QueueClientsPool() const { return queueClientsPool_; }
  const pkg::client::QueuePoolPtr& QueueDownstreamClientsPool() const { return queueDownstreamClientsPool_; }
  // Which queues exist and who reads them now.
  const pkg::client::QueueDirectoryPtr& Queues() const { return opts_.queues; }
  const pkg::client::QueuePoolPtr& QueueUpstreamClientsPool() const { return queueUpstreamClientsPool_; }

  // ---- single-message queue stream (stream_queue.cpp) ----
  // Runs the stream on a client of the downstream pool in a task of its own
  // and returns the pool name, which the caller gives back with
  // ReleaseQueueDownstreamClientFromPool once its stream has ended. Every
  // request of the stream is authorized with ctx.
  base::Result<std::string> StreamQueueMessage(const base::Context& ctx,
                                               pkg::client::SubQueuePtr<pb::StreamQueueMessagesRequest> requests,
                                               pkg::client::SubQueuePtr<pb::StreamQueueMessagesResponse> responses,
                                               pkg::client::SubQueuePtr<bool> done);
  // The access check of one stream request: a read of its Channel; a resend
  // is a write of its target Channel instead; a modified send is also a write
  // of the modified message (its Channel, its ClientID).
  base::Error queueStreamMessageMiddleware(const base::Context& ctx, const pb::StreamQueueMessagesRequest& req) const;

  // ---- transactional downstream and upstream queue streams (downstream.cpp, upstream.cpp) ----
  // Serves one downstream stream on a client of the downstream pool; the
  // handler's loop runs until ctx ends. The caller owns both queues and calls
  // Dispose of the handler once its stream has ended, which returns every
  // held message and gives the client back. Fails with "error creating new
  // queue downstream client: %s" when no client can be had (shutdown too).
  base::Result<QueueStreamTransactionsHandlerPtr> NewQueuesDownstream(const base::Context& ctx,
                                                                      DownstreamRequestQueuePtr requests,
                                                                      DownstreamResponseQueuePtr responses);
  // The access check of one downstream request with the stream's context: a
  // Get reads its Channel; a re-queue writes its ReQueueChannel.
  base::Error queuesDownstreamRequestsMiddleware(const base::Context& ctx,
                                                 const pb::QueuesDownstreamRequest& req) const;
  // Serves one upstream stream: every request is one SendQueueMessagesBatch,
  // at most ten at once, answered in completion order. "Error 409: server is
  // in shutdown mode" once shutdown has begun; nothing is started then.
  base::Error QueuesUpstream(const base::Context& ctx, UpstreamRequestQueuePtr requests,
                             UpstreamResponseQueuePtr responses, UpstreamDoneQueuePtr done);
  base::Result<ArrayQueuesUpstreamHandlerPtr> queuesUpstream(const base::Context& ctx, UpstreamRequestQueuePtr requests,
                                                             UpstreamResponseQueuePtr responses,
                                                             UpstreamDoneQueuePtr done);

  // The live monitor's middleware (the query and command chains report to it).
  pkg::monitor::MiddlewarePtr Monitor() const { return monitorMiddleware_; }

  double StorageUtilization() const { return storage_->storageUtilization.load(); }
  bool AllowStorageUsage() const { return storage_->allowStorageUsage.load(); }
  bool IsShutdown() const { return isShutdown_.load(); }
  const base::Context& context() const { return context_; }

 private:
  friend base::Result<ArrayPtr> Start(const base::Context&, std::shared_ptr<config::Config>, StartOptions);

  pkg::client::OptionsPtr clientOptions(std::string_view clientID, bool queueSettings) const;
  base::Result<RivuClientPtr> connectSharedStoreClient(const base::Context& ctx);
  base::Result<RivuClientPtr> registerClient(std::string_view key,
                                             const std::function<base::Result<RivuClientPtr>()>& make);
  void buildChains();
  // Replaces lost shared clients every healEvery until the service's
  // context ends, and reports changes of ConnectionsUp.
  void runHealer();
  base::Error authorizeRecord(const base::Context& ctx, const pkg::authorization::ControlRecord& rec) const;
  // A queue message is a write on its queue and, when its policy names a
  // dead-letter queue, on that queue as well (under the same sender, at the
  // time of the send), since the message can end up there.
  base::Error authorizeQueueMessage(const base::Context& ctx, const pb::QueueMessage& m) const;

  base::Result<pb::Result> sendEvents(const base::Context& ctx, pb::Event& event);
  base::Result<pb::Result> sendEventsStore(const base::Context& ctx, pb::Event& event);
  base::Result<pb::Result> processEventsRoutingMessages(const base::Context& ctx, pb::Event& event, bool store);
  // Sends routed copies one after another in a task nobody waits for.
  void sendCopiesLater(const base::Context& ctx, std::vector<pb::Event> copies, bool store,
                       std::string_view failLine);

  // Queues (queues.cpp).
  void startQueuePools(const base::Context& ctx);
  pkg::client::QueueConfigPtr queueConfig() const;
  base::Result<pkg::client::QueueClientPtr> connectSharedQueueClient(const base::Context& ctx);
  // The holder of the shared queue client: a replacement takes over the
  // delayed-message processor.
  pkg::client::SharedClientPtr<pkg::client::QueueClient> sharedQueueHolder(pkg::client::QueueClientPtr first);
  void startDelayProcessor();
  void closeQueues();
  base::Result<pb::SendQueueMessageResult> sendQueueMessage(const base::Context& ctx, pb::QueueMessage& message);
  base::Result<pb::QueueMessagesBatchResponse> sendQueueMessagesBatch(const base::Context& ctx,
                                                                      pb::QueueMessagesBatchRequest& request);
  base::Result<pb::QueueMessagesBatchResponse> sendQueueMessagesBatchWithRouting(
      const base::Context& ctx, pb::QueueMessagesBatchRequest& request);
  base::Result<pb::SendQueueMessageResult> processQueueMessageRoutingMessages(const base::Context& ctx,
                                                                              pb::QueueMessage& message);
  void sendQueueCopiesLater(const base::Context& ctx, std::vector<pb::QueueMessage> copies,
                            std::string_view failLine);

  template <class Q>
  Q filterReserved(const base::Context& ctx, const pb::Subscribe& sub, Q q, std::string_view dropText) const;

  // The pieces, in the order of the service's record.
  std::shared_ptr<EventsSender> eventSender_;
  std::shared_ptr<EventsStoreSender> eventsStoreSender_;
  std::shared_ptr<QuerySender> querySender_;
  std::shared_ptr<CommandSender> commandSender_;
  std::shared_ptr<ResponseSender> responseSender_;
  base::Context context_;
  base::CancelFunc cancelFunc_;
  std::shared_ptr<config::Config> appConfig_;
  pkg::cmap::ConcurrentMap<RivuClientPtr> clients_;
  pkg::logging::Logger logger_;
  pkg::client::SharedClientPtr<pkg::client::RivuClient> sharedClient_;
  pkg::client::SharedClientPtr<pkg::client::RivuClient> sharedStoreClient_;
  std::atomic<bool> connectionsUp_{true};
  std::optional<pkg::cache::Cache> cache_;
  pkg::monitor::MiddlewarePtr monitorMiddleware_;
  std::atomic<bool> isShutdown_{false};
  std::atomic<int64_t> clientsCount_{0};
  std::shared_ptr<authorization::Service> authorizationService_;
  std::shared_ptr<routing::Service> router_;
  std::shared_ptr<StorageState> storage_ = std::make_shared<StorageState>();
  StartOptions opts_;
  // Queues.
  pkg::client::SharedClientPtr<pkg::client::QueueClient> sharedQueueClient_;
  pkg::cmap::ConcurrentMap<pkg::client::QueueClientPtr> queueClients_;  // registry entries that are queue clients
  pkg::client::QueuePoolPtr queueClientsPool_;
  pkg::client::QueuePoolPtr queueDownstreamClientsPool_;
  std::atomic<uint64_t> queueDownstreamCounter_{0};
  pkg::client::QueuePoolPtr queueUpstreamClientsPool_;
  std::atomic<uint64_t> queueUpstreamCounter_{0};
};

}  // namespace torvan::services::array
