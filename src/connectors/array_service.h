// The pattern service of the process behind PatternService. The queue
// operations answer ErrNoPatternService until the queue engine joins it.
#pragma once

#include <memory>
#include <utility>

#include "connectors/services.h"
#include "services/array/array.h"

namespace torvan::connectors {

class ArrayService final : public PatternService {
 public:
  explicit ArrayService(std::shared_ptr<services::array::Array> a) : a_(std::move(a)) {}

  base::Result<protobuf::Result> SendEvents(const base::Context& ctx, const protobuf::Event& e) override {
    auto copy = e;
    return a_->SendEvents(ctx, copy);
  }
  base::Result<protobuf::Result> SendEventsStore(const base::Context& ctx, const protobuf::Event& e) override {
    auto copy = e;
    return a_->SendEventsStore(ctx, copy);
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
  base::Result<protobuf::SendQueueMessageResult> SendQueueMessage(const base::Context&,
                                                                  const protobuf::QueueMessage&) override {
    return base::Unexpected(ErrNoPatternService);
  }
  base::Result<protobuf::QueueMessagesBatchResponse> SendQueueMessagesBatch(
      const base::Context&, const protobuf::QueueMessagesBatchRequest&) override {
    return base::Unexpected(ErrNoPatternService);
  }
  base::Result<protobuf::ReceiveQueueMessagesResponse> ReceiveQueueMessages(
      const base::Context&, const protobuf::ReceiveQueueMessagesRequest&) override {
    return base::Unexpected(ErrNoPatternService);
  }
  base::Result<protobuf::AckAllQueueMessagesResponse> AckAllQueueMessages(
      const base::Context&, const protobuf::AckAllQueueMessagesRequest&) override {
    return base::Unexpected(ErrNoPatternService);
  }
  base::Result<std::string> SubscribeEvents(const base::Context& ctx, const protobuf::Subscribe& sub,
                                            EventQueuePtr q) override {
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
    return a_->DeleteClient(key, removeDurable);
  }

 private:
  std::shared_ptr<services::array::Array> a_;
};

}  // namespace torvan::connectors
