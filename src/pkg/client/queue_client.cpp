#include "pkg/client/queue_client.h"

#include "pkg/entities/errors.h"

namespace torvan::pkg::client {

namespace ent = torvan::pkg::entities;
using base::Error;
using base::Result;

std::string QueueSubject(std::string_view queue) {
  std::string s(kQueuesPrefix);
  s += queue;
  return s;
}

QueueClient::QueueClient(Tag, OptionsPtr opts, QueueConfigPtr cfg)
    : options_(std::move(opts)),
      policyCfg_(cfg ? std::move(cfg) : std::make_shared<const config::QueueConfig>()) {}

QueueClient::~QueueClient() = default;

Result<QueueClientPtr> NewQueueClient(OptionsPtr opts, QueueConfigPtr cfg) {
  if (!opts || opts->ClientID.empty()) return base::Unexpected(ent::ErrInvalidClientID);
  return base::Unexpected(ErrNoMemoryPipe);
}

Error QueueClient::Disconnect() { return {}; }

void QueueClient::SetQueueStreamMiddlewareFunc(QueueStreamMiddlewareFunc fn) {
  std::lock_guard l(hookMu_);
  queueStreamMiddlewareFunc_ = std::move(fn);
}

QueueStreamMiddlewareFunc QueueClient::StreamMiddleware() const {
  std::lock_guard l(hookMu_);
  return queueStreamMiddlewareFunc_;
}

pb::SendQueueMessageResult QueueClient::SendQueueMessage(const base::Context&, pb::QueueMessage& msg) {
  pb::SendQueueMessageResult r;
  r.MessageID = msg.MessageID;
  r.IsError = true;
  r.Error = ent::ErrConnectionNotAvailable.Text();
  return r;
}

Result<pb::QueueMessagesBatchResponse> QueueClient::SendQueueMessagesBatch(const base::Context&,
                                                                          pb::QueueMessagesBatchRequest&) {
  return base::Unexpected(ErrNoMessagesToSend);
}

void QueueClient::ProcessBackToQueue(std::string_view, std::vector<pb::QueueMessage>) {}

Result<pb::ReceiveQueueMessagesResponse> QueueClient::ReceiveQueueMessages(
    const base::Context&, const pb::ReceiveQueueMessagesRequest&) {
  return base::Unexpected(ent::ErrConnectionNotAvailable);
}

Result<pb::AckAllQueueMessagesResponse> QueueClient::AckAllQueueMessages(const base::Context&,
                                                                        const pb::AckAllQueueMessagesRequest&) {
  return base::Unexpected(ent::ErrConnectionNotAvailable);
}

void QueueClient::MonitorQueueMessages(const base::Context&, std::string_view, base::Chan<pb::QueueMessage>,
                                       base::Chan<base::Error>, base::Chan<bool>) {}

Result<divo::SubscriptionPtr> QueueClient::SubscribeQueueGroup(std::string_view, int, base::Duration,
                                                              divo::MsgHandler) {
  return base::Unexpected(ent::ErrCannotSubscribeToQueue);
}

Error QueueClient::AckQueueMessage(const divo::MsgPtr& m) { return divo::Ack(m.get()); }

Error QueueClient::checkChannelNameValidity(std::string_view) const { return {}; }
Error QueueClient::checkAndEnforceMessagePolicy(pb::QueueMessagePolicy&) const { return {}; }
Error QueueClient::checkAndEnforceReceiveQueueMessageRequest(pb::ReceiveQueueMessagesRequest&) const { return {}; }
Error QueueClient::checkAndEnforceAckAllRequest(pb::AckAllQueueMessagesRequest&) const { return {}; }
Error QueueClient::checkAndEnforceStreamQueueMessageRequest(pb::StreamQueueMessagesRequest&) const { return {}; }

pb::SendQueueMessageResult QueueClient::preSendQueueMessage(pb::QueueMessage&) { return {}; }
void QueueClient::dispatchSync(const pb::QueueMessage&, pb::SendQueueMessageResult&) {}
PolicyOutcome QueueClient::processMessagePolicy(const pb::QueueMessage&) { return PolicyOutcome::kDeliver; }
Error QueueClient::sendCopyQueueMessage(pb::QueueMessage&, const divo::MsgPtr&) { return {}; }

pb::QueueMessage copyQueueMessage(const pb::QueueMessage& msg) { return msg; }
bool isExpired(const pb::QueueMessage&) { return false; }
Result<pb::QueueMessage> unmarshalToQueueMessage(std::string_view, int64_t, uint64_t) {
  return base::Unexpected(ent::ErrUnmarshalUnknownType);
}

}  // namespace torvan::pkg::client
