// The queue side of the client SDK: the SDK's QueueMessage (the wire record
// plus its transport, trace and the stream that delivered it), the pull and
// ack-all requests, their results, queue statistics, and StreamQueueMessage,
// which receives one message at a time over a transaction stream.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protobuf/torvan_go.h"
#include "sdk/sdk.h"

namespace torvan::sdk {

namespace pb = ::torvan::protobuf;

namespace detail {
struct QueueStream;
}

struct SendQueueMessageResult {
  std::string MessageID;
  int64_t SentAt = 0, ExpirationAt = 0, DelayedTo = 0;
  bool IsError = false;
  std::string Error;
};

// A queue message: the wire record's fields and operations are its own.
class QueueMessage : public pb::QueueMessage {
 public:
  QueueMessage() = default;
  explicit QueueMessage(std::shared_ptr<Transport> t) : transport_(std::move(t)) {}
  QueueMessage(pb::QueueMessage wire, std::shared_ptr<Transport> t)
      : pb::QueueMessage(std::move(wire)), transport_(std::move(t)) {}

  QueueMessage& SetId(std::string v);
  QueueMessage& SetClientId(std::string v);
  QueueMessage& SetChannel(std::string v);
  QueueMessage& SetMetadata(std::string v);
  QueueMessage& SetBody(std::string v);
  QueueMessage& SetTags(const sdk::Tags& t);
  QueueMessage& AddTag(std::string key, std::string value);
  QueueMessage& SetPolicyExpirationSeconds(int64_t seconds);
  QueueMessage& SetPolicyDelaySeconds(int64_t seconds);
  QueueMessage& SetPolicyMaxReceiveCount(int64_t count);
  QueueMessage& SetPolicyMaxReceiveQueue(std::string channel);
  Trace& AddTrace(std::string name);

  Result<SendQueueMessageResult> Send(const Context& ctx) const;
  // For a message delivered by a StreamQueueMessage only.
  Error Ack() const;
  Error Reject() const;
  Error ExtendVisibility(int32_t seconds) const;
  Error Resend(const std::string& channel) const;

  const std::shared_ptr<Transport>& transport() const { return transport_; }
  const std::shared_ptr<Trace>& trace() const { return trace_; }

 private:
  friend class StreamQueueMessage;
  std::shared_ptr<Transport> transport_;
  std::shared_ptr<Trace> trace_;
  std::shared_ptr<detail::QueueStream> stream_;
};

class ReceiveQueueMessagesRequest : public Bound {
 public:
  using Bound::Bound;
  std::string RequestID, ClientID, Channel;
  int32_t MaxNumberOfMessages = 0;
  int32_t WaitTimeSeconds = 0;
  bool IsPeak = false;

  ReceiveQueueMessagesRequest& SetId(std::string v);
  ReceiveQueueMessagesRequest& SetClientId(std::string v);
  ReceiveQueueMessagesRequest& SetChannel(std::string v);
  ReceiveQueueMessagesRequest& SetMaxNumberOfMessages(int64_t n);
  ReceiveQueueMessagesRequest& SetWaitTimeSeconds(int64_t s);
  ReceiveQueueMessagesRequest& SetIsPeak(bool v);
  Trace& AddTrace(std::string name) { return NewTrace(std::move(name)); }
  Result<ReceiveQueueMessagesResponse> Send(const Context& ctx) const;
  ReceiveQueueMessagesRequest& Complete(const Options& o);
  Error Validate() const;
};

struct ReceiveQueueMessagesResponse {
  std::string RequestID;
  std::vector<QueueMessage> Messages;
  int32_t MessagesReceived = 0, MessagesExpired = 0;
  bool IsPeak = false, IsError = false;
  std::string Error;
};

class AckAllQueueMessagesRequest : public Bound {
 public:
  using Bound::Bound;
  std::string RequestID, ClientID, Channel;
  int32_t WaitTimeSeconds = 0;

  AckAllQueueMessagesRequest& SetId(std::string v);
  AckAllQueueMessagesRequest& SetClientId(std::string v);
  AckAllQueueMessagesRequest& SetChannel(std::string v);
  AckAllQueueMessagesRequest& SetWaitTimeSeconds(int64_t s);
  Trace& AddTrace(std::string name) { return NewTrace(std::move(name)); }
  Result<AckAllQueueMessagesResponse> Send(const Context& ctx) const;
  AckAllQueueMessagesRequest& Complete(const Options& o);
  Error Validate() const;
};

struct AckAllQueueMessagesResponse {
  std::string RequestID;
  uint64_t AffectedMessages = 0;
  bool IsError = false;
  std::string Error;
};

struct QueueInfo {
  std::string Name;
  int64_t Messages = 0, Bytes = 0, FirstSequence = 0, LastSequence = 0, Sent = 0;
  int Subscribers = 0;
  int64_t Waiting = 0, Delivered = 0;
};
struct QueuesInfo {
  int TotalQueues = 0;
  int64_t Sent = 0, Waiting = 0, Delivered = 0;
  std::vector<QueueInfo> Queues;
};
// JSON form with the keys "total_queues", "sent", ... "queues".
std::string MarshalJSON(const QueuesInfo& q);

// One consumer of a queue over transaction streams: Next opens a stream and
// waits for one message, which stays active until the server or Close ends
// the stream; Ack, Reject, ExtendVisibility and Resend of that message (and
// ResendWithNewMessage here) answer on the same stream.
class StreamQueueMessage {
 public:
  explicit StreamQueueMessage(std::shared_ptr<Transport> t = nullptr);
  ~StreamQueueMessage();
  StreamQueueMessage(const StreamQueueMessage&) = delete;
  StreamQueueMessage& operator=(const StreamQueueMessage&) = delete;

  std::string RequestID, ClientID, Channel;

  StreamQueueMessage& SetId(std::string v);
  StreamQueueMessage& SetClientId(std::string v);
  StreamQueueMessage& SetChannel(std::string v);
  Trace& AddTrace(std::string name);

  // No message and no error when ctx ends first.
  Result<std::optional<QueueMessage>> Next(const Context& ctx, int32_t visibility_seconds,
                                           int32_t wait_seconds);
  Error ResendWithNewMessage(const QueueMessage& msg);
  void Close();
  // Lets the watcher of a finished stream end before its 1-second wait.
  Chan<Unit> releaseCh() const;

 private:
  std::shared_ptr<detail::QueueStream> s_;
};

}  // namespace torvan::sdk
