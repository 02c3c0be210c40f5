// The pattern service of the process behind PatternService.
#pragma once

#include <memory>
#include <utility>

#include "connectors/services.h"
#include "services/array/array.h"

namespace torvan::connectors {

// Forwards the operations of PatternService to one shared Array and keeps no other state. Records
// to send arrive as const and are copied where the engine is handed one of its own; requests that
// describe a pull or a subscription go through as they are. Queues and callbacks are moved on.
// Results and errors come back unchanged, except that a new downstream handler is wrapped in the
// interface's type. The string a subscription returns is the key that later removes it through
// DeleteClient.
class ArrayService final : public PatternService {
 public:
  // The pointer must not be null: the methods call through it without a check.
  explicit ArrayService(std::shared_ptr<services::array::Array> a) : a_(std::move(a)) {}

  base::Result<protobuf::Result> SendEvents(const base::Context& ctx, const protobuf::Event& e) override {
    // The engine works on this copy, so whatever it writes into the event never reaches the
    // caller. The other methods that copy their record keep the same rule.
    auto copy = e;
    return a_->SendEvents(ctx, copy);
  }
  base::Result<protobuf::Result> SendEventsStore(const base::Context& ctx, const protobuf::Event& e) override {
    auto copy = e;
    return a_->SendEventsStore(ctx, copy);
  }
  void SendEventsStoreAsync(const base::Context& ctx, protobuf::Event e, StoreAnswer done) override {
    // The event already belongs to this call, so it is moved, not copied, into shared ownership.
    // It can then outlive this call, which may return before done gets the store's answer.
    a_->SendEventsStoreAsync(ctx, std::make_shared<protobuf::Event>(std::move(e)), std::move(done));
  }
  base::Result<protobuf::Response> SendCommand(const base::Context& ctx, const protobuf::Request& r) override {
    auto copy = r;
    return a_->SendCommand(ctx, copy);
  }
  base::Result<protobuf::Response> SendQuery(const base::Context& ctx, const protobuf::Request& r) override {
    auto copy = r;
    return a_->SendQuery(ctx, copy);
  }
  base::Error SendResponse(const base::Context& ctx, const protobuf::Response& r) override {
    auto copy = r;
    return a_->SendResponse(ctx, copy);
  }
  base::Result<protobuf::SendQueueMessageResult> SendQueueMessage(const base::Context& ctx,
                                                                  const protobuf::QueueMessage& m) override {
    auto copy = m;
    return a_->SendQueueMessage(ctx, copy);
  }
  base::Result<protobuf::QueueMessagesBatchResponse> SendQueueMessagesBatch(
      const base::Context& ctx, const protobuf::QueueMessagesBatchRequest& b) override {
    auto copy = b;
    return a_->SendQueueMessagesBatch(ctx, copy);
  }
  base::Result<protobuf::ReceiveQueueMessagesResponse> ReceiveQueueMessages(
      const base::Context& ctx, const protobuf::ReceiveQueueMessagesRequest& r) override {
    return a_->ReceiveQueueMessages(ctx, r);
  }
  base::Result<pkg::client::HeldPull> ReceiveQueueMessagesHeld(const base::Context& ctx,
                                                              const protobuf::ReceiveQueueMessagesRequest& r) override {
    // A successful result carries the response and possibly a hold. With a hold, the caller must
    // settle it once the answer has gone out or failed, or give the messages back; without one
    // there is nothing to settle.
    return a_->ReceiveQueueMessagesHeld(ctx, r);
  }
  base::Result<protobuf::AckAllQueueMessagesResponse> AckAllQueueMessages(
      const base::Context& ctx, const protobuf::AckAllQueueMessagesRequest& r) override {
    return a_->AckAllQueueMessages(ctx, r);
  }
  base::Result<std::string> StreamQueueMessage(const base::Context& ctx,
                                               QueuePtr<protobuf::StreamQueueMessagesRequest> reqs,
                                               QueuePtr<protobuf::StreamQueueMessagesResponse> resps,
                                               QueuePtr<bool> done) override {
    return a_->StreamQueueMessage(ctx, std::move(reqs), std::move(resps), std::move(done));
  }
  void ReleaseQueueDownstreamClientFromPool(const std::string& name) override {
    a_->ReleaseQueueDownstreamClientFromPool(name);
  }
  base::Error QueuesUpstream(const base::Context& ctx, QueuePtr<protobuf::QueuesUpstreamRequest> reqs,
                             QueuePtr<protobuf::QueuesUpstreamResponse> resps, QueuePtr<bool> done) override {
    return a_->QueuesUpstream(ctx, std::move(reqs), std::move(resps), std::move(done));
  }
  base::Result<std::shared_ptr<DownstreamHandler>> NewQueuesDownstream(
      const base::Context& ctx, QueuePtr<protobuf::QueuesDownstreamRequest> reqs,
      QueuePtr<protobuf::QueuesDownstreamResponse> resps) override {
    auto h = a_->NewQueuesDownstream(ctx, std::move(reqs), std::move(resps));
    if (!h) return base::Unexpected(h.error());
    return std::shared_ptr<DownstreamHandler>(std::make_shared<Downstream>(std::move(*h)));
  }
  base::Result<std::string> SubscribeEvents(const base::Context& ctx, const protobuf::Subscribe& sub,
                                            EventQueuePtr q) override {
    // Only this call's reference to the queue moves on; a caller that kept its own, as the gRPC
    // streams do, goes on reading from it.
    return a_->SubscribeEvents(ctx, sub, std::move(q));
  }
  base::Result<std::string> SubscribeEventsStore(const base::Context& ctx, const protobuf::Subscribe& sub,
                                                 EventQueuePtr q) override {
    return a_->SubscribeEventsStore(ctx, sub, std::move(q));
  }
  base::Result<std::string> SubscribeToCommands(const base::Context& ctx, const protobuf::Subscribe& sub,
                                                RequestQueuePtr q) override {
    return a_->SubscribeToCommands(ctx, sub, std::move(q));
  }
  base::Result<std::string> SubscribeToQueries(const base::Context& ctx, const protobuf::Subscribe& sub,
                                               RequestQueuePtr q) override {
    return a_->SubscribeToQueries(ctx, sub, std::move(q));
  }
  base::Error DeleteClient(const std::string& key, bool removeDurable) override {
    // The gRPC streams pass removeDurable as true only for an events-store subscription without a
    // group: an empty group gives true, group "g1" gives false, and events, commands and queries
    // give false.
    return a_->DeleteClient(key, removeDurable);
  }

 private:
  // Adapts the engine's handler to DownstreamHandler. Destroying the wrapper just releases h_; it
  // passes Dispose on only when its holder calls it.
  struct Downstream final : DownstreamHandler {
    explicit Downstream(services::array::QueueStreamTransactionsHandlerPtr h) : h_(std::move(h)) {}
    void Dispose() override { h_->Dispose(); }
    services::array::QueueStreamTransactionsHandlerPtr h_;
  };
  std::shared_ptr<services::array::Array> a_;
};

}  // namespace torvan::connectors
