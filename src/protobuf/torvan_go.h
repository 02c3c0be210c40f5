// The records of the wire schema torvan_go.proto (package "torvan"), written by
// tools/gen_records.py from tools/schema.py: do not edit by hand.
//
// Every record is plain data with the operations of TORVAN_RECORD_OPS
// (wire.h): Size, Marshal, MarshalTo, Unmarshal (merging), Reset, Merge,
// DiscardUnknown, the text forms String and LiteralString, Equal, and the JSON
// form. One getter per field, Get<Field>(); a nested record's getter returns
// nullptr when the record is absent.
//
// In memory: string -> std::string; bytes -> Bytes; nested record ->
// std::optional<T>; repeated -> List<T> (records by value); map -> Map<K, V>
// with std::optional<T> for record values; enums -> enum class : int32_t,
// which keeps numbers outside its list.
//
// The serialized FileDescriptorProto of torvan_go.proto (uncompressed, built by
// protoc at build time, --include_imports) lives in the library target
// protobuf_descriptor, declared in protobuf/descriptor.h:
//   std::string_view torvan::protobuf::TorvanGoDescriptor();
//   extern const unsigned char torvan::protobuf::kTorvanGoDescriptorData[];
//   extern const size_t torvan::protobuf::kTorvanGoDescriptorSize;
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "protobuf/wire.h"

namespace torvan::protobuf {


enum class StreamRequestType : int32_t {
  StreamRequestTypeUnknown = 0,
  ReceiveMessage = 1,
  AckMessage = 2,
  RejectMessage = 3,
  ModifyVisibility = 4,
  ResendMessage = 5,
  SendModifiedMessage = 6,
};
extern const EnumInfo kStreamRequestTypeInfo;
inline std::string String(StreamRequestType v) { return EnumString(kStreamRequestTypeInfo, static_cast<int32_t>(v)); }

enum class QueuesDownstreamRequestType : int32_t {
  PollRequestTypeUnknown = 0,
  Get = 1,
  AckAll = 2,
  AckRange = 3,
  NAckAll = 4,
  NAckRange = 5,
  ReQueueAll = 6,
  ReQueueRange = 7,
  ActiveOffsets = 8,
  TransactionStatus = 9,
  CloseByClient = 10,
  CloseByServer = 11,
};
extern const EnumInfo kQueuesDownstreamRequestTypeInfo;
inline std::string String(QueuesDownstreamRequestType v) { return EnumString(kQueuesDownstreamRequestTypeInfo, static_cast<int32_t>(v)); }

enum class TopicsUpstreamRequestType : int32_t {
  TopicsUpstreamRequestUnknown = 0,
  FireAndForget = 1,
  SendAsync = 2,
  SendSync = 3,
};
extern const EnumInfo kTopicsUpstreamRequestTypeInfo;
inline std::string String(TopicsUpstreamRequestType v) { return EnumString(kTopicsUpstreamRequestTypeInfo, static_cast<int32_t>(v)); }

enum class TopicsSubscriptionStrategyType : int32_t {
  SubscriptionStrategyTypeUndefined = 0,
  Range = 1,
  RoundRobin = 2,
  Sticky = 3,
};
extern const EnumInfo kTopicsSubscriptionStrategyTypeInfo;
inline std::string String(TopicsSubscriptionStrategyType v) { return EnumString(kTopicsSubscriptionStrategyTypeInfo, static_cast<int32_t>(v)); }

enum class TopicsSubscriptionOffsetType : int32_t {
  SubscriptionOffsetTypeUndefined = 0,
  StartNewOnly = 1,
  StartFromFirst = 2,
  StartFromLast = 3,
  StartAtSequence = 4,
  StartAtTime = 5,
  StartAtTimeDelta = 6,
};
extern const EnumInfo kTopicsSubscriptionOffsetTypeInfo;
inline std::string String(TopicsSubscriptionOffsetType v) { return EnumString(kTopicsSubscriptionOffsetTypeInfo, static_cast<int32_t>(v)); }

enum class TopicsSubscriptionRequestType : int32_t {
  SubscriptionRequestTypeUndefined = 0,
  SubscriptionRequestTypeJoin = 1,
  SubscriptionRequestTypeLeave = 2,
};
extern const EnumInfo kTopicsSubscriptionRequestTypeInfo;
inline std::string String(TopicsSubscriptionRequestType v) { return EnumString(kTopicsSubscriptionRequestTypeInfo, static_cast<int32_t>(v)); }

enum class TopicsSubscriptionEventType : int32_t {
  SubscriptionEventTypeUndefined = 0,
  SubscriptionEventTypeSubscribe = 1,
  SubscriptionEventTypeReSync = 2,
  SubscriptionEventTypeReSyncComplete = 3,
  SubscriptionEventTypeHeartbeat = 4,
  SubscriptionEventTypeLeave = 5,
  SubscriptionEventTypeGroupState = 6,
};
extern const EnumInfo kTopicsSubscriptionEventTypeInfo;
inline std::string String(TopicsSubscriptionEventType v) { return EnumString(kTopicsSubscriptionEventTypeInfo, static_cast<int32_t>(v)); }

enum class TopicsDownstreamRequestType : int32_t {
  DownstreamRequestTypeUndefined = 0,
  DownstreamRequestTypeSubscriptionRequest = 1,
  DownstreamRequestTypeSubscriptionEvent = 2,
};
extern const EnumInfo kTopicsDownstreamRequestTypeInfo;
inline std::string String(TopicsDownstreamRequestType v) { return EnumString(kTopicsDownstreamRequestTypeInfo, static_cast<int32_t>(v)); }

enum class Subscribe_SubscribeType : int32_t {
  SubscribeTypeUndefined = 0,
  Events = 1,
  EventsStore = 2,
  Commands = 3,
  Queries = 4,
};
extern const EnumInfo kSubscribe_SubscribeTypeInfo;
inline std::string String(Subscribe_SubscribeType v) { return EnumString(kSubscribe_SubscribeTypeInfo, static_cast<int32_t>(v)); }

enum class Subscribe_EventsStoreType : int32_t {
  EventsStoreTypeUndefined = 0,
  StartNewOnly = 1,
  StartFromFirst = 2,
  StartFromLast = 3,
  StartAtSequence = 4,
  StartAtTime = 5,
  StartAtTimeDelta = 6,
};
extern const EnumInfo kSubscribe_EventsStoreTypeInfo;
inline std::string String(Subscribe_EventsStoreType v) { return EnumString(kSubscribe_EventsStoreTypeInfo, static_cast<int32_t>(v)); }

enum class Request_RequestType : int32_t {
  RequestTypeUnknown = 0,
  Command = 1,
  Query = 2,
};
extern const EnumInfo kRequest_RequestTypeInfo;
inline std::string String(Request_RequestType v) { return EnumString(kRequest_RequestTypeInfo, static_cast<int32_t>(v)); }

struct PingResult {
  std::string Host;
  std::string Version;
  int64_t ServerStartTime = 0;
  int64_t ServerUpTimeSeconds = 0;
  ::torvan::protobuf::Bytes XXX_unrecognized;
  int32_t XXX_sizecache = 0;

  static constexpr std::string_view kName = "PingResult";
  static constexpr std::string_view kFullName = "torvan.PingResult";
  static constexpr int kIndex = 0;  // place in the schema file

  const std::string& GetHost() const { return Host; }
  const std::string& GetVersion() const { return Version; }
  int64_t GetServerStartTime() const { return ServerStartTime; }
  int64_t GetServerUpTimeSeconds() const { return ServerUpTimeSeconds; }

  TORVAN_RECORD_OPS(PingResult)
};

struct Empty {
  ::torvan::protobuf::Bytes XXX_unrecognized;
  int32_t XXX_sizecache = 0;

  static constexpr std::string_view kName = "Empty";
  static constexpr std::string_view kFullName = "torvan.Empty";
  static constexpr int kIndex = 1;  // place in the schema file

  TORVAN_RECORD_OPS(Empty)
};

struct Result {
  std::string EventID;
  bool Sent = false;
  std::string Error;
  ::torvan::protobuf::Bytes XXX_unrecognized;
  int32_t XXX_sizecache = 0;

  static constexpr std::string_view kName = "Result";
  static constexpr std::string_view kFullName = "torvan.Result";
  static constexpr int kIndex = 2;  // place in the schema file

  const std::string& GetEventID() const { return EventID; }
  bool GetSent() const { return Sent; }
  const std::string& GetError() const { return Error; }

  TORVAN_RECORD_OPS(Result)
};

struct Event {
  std::string EventID;
  std::string ClientID;
  std::string Channel;
  std::string Metadata;
  ::torvan::protobuf::Bytes Body;
  bool Store = false;
  ::torvan::protobuf::Map<std::string, std::string> Tags;
  ::torvan::protobuf::Bytes XXX_unrecognized;
  int32_t XXX_sizecache = 0;

  static constexpr std::string_view kName = "Event";
  static constexpr std::string_view kFullName = "torvan.Event";
  static constexpr int kIndex = 3;  // place in the schema file

  const std::string& GetEventID() const { return EventID; }
  const std::string& GetClientID() const { return ClientID; }
  const std::string& GetChannel() const { return Channel; }
  const std::string& GetMetadata() const { return Metadata; }
  const ::torvan::protobuf::Bytes& GetBody() const { return Body; }
  bool GetStore() const { return Store; }
  const ::torvan::protobuf::Map<std::string, std::string>& GetTags() const { return Tags; }

  TORVAN_RECORD_OPS(Event)
};

struct EventReceive {
  std::string EventID;
  std::string Channel;
  std::string Metadata;
  ::torvan::protobuf::Bytes Body;
  int64_t Timestamp = 0;
  uint64_t Sequence = 0;
  ::torvan::protobuf::Map<std::string, std::string> Tags;
  ::torvan::protobuf::Bytes XXX_unrecognized;
  int32_t XXX_sizecache = 0;

  static constexpr std::string_view kName = "EventReceive";
  static constexpr std::string_view kFullName = "torvan.EventReceive";
  static constexpr int kIndex = 4;  // place in the schema file

  const std::string& GetEventID() const { return EventID; }
  const std::string& GetChannel() const { return Channel; }
  const std::string& GetMetadata() const { return Metadata; }
  const ::torvan::protobuf::Bytes& GetBody() const { return Body; }
  int64_t GetTimestamp() const { return Timestamp; }
  uint64_t GetSequence() const { return Sequence; }
  const ::torvan::protobuf::Map<std::string, std::string>& GetTags() const { return Tags; }

  TORVAN_RECORD_OPS(EventReceive)
};

struct Subscribe {
  ::torvan::protobuf::Subscribe_SubscribeType SubscribeTypeData{};
  std::string ClientID;
  std::string Channel;
  std::string Group;
  ::torvan::protobuf::Subscribe_EventsStoreType EventsStoreTypeData{};
  int64_t EventsStoreTypeValue = 0;
  ::torvan::protobuf::Bytes XXX_unrecognized;
  int32_t XXX_sizecache = 0;

  static constexpr std::string_view kName = "Subscribe";
  static constexpr std::string_view kFullName = "torvan.Subscribe";
  static constexpr int kIndex = 5;  // place in the schema file

  ::torvan::protobuf::Subscribe_SubscribeType GetSubscribeTypeData() const { return SubscribeTypeData; }
  const std::string& GetClientID() const { return ClientID; }
  const std::string& GetChannel() const { return Channel; }
  const std::string& GetGroup() const { return Group; }
  ::torvan::protobuf::Subscribe_EventsStoreType GetEventsStoreTypeData() const { return EventsStoreTypeData; }
  int64_t GetEventsStoreTypeValue() const { return EventsStoreTypeValue; }

  TORVAN_RECORD_OPS(Subscribe)
};

struct Request {
  std::string RequestID;
  ::torvan::protobuf::Request_RequestType RequestTypeData{};
  std::string ClientID;
  std::string Channel;
  std::string Metadata;
  ::torvan::protobuf::Bytes Body;
  std::string ReplyChannel;
  int32_t Timeout = 0;
  std::string CacheKey;
  int32_t CacheTTL = 0;
  ::torvan::protobuf::Bytes Span;
  ::torvan::protobuf::Map<std::string, std::string> Tags;
  ::torvan::protobuf::Bytes XXX_unrecognized;
  int32_t XXX_sizecache = 0;

  static constexpr std::string_view kName = "Request";
  static constexpr std::string_view kFullName = "torvan.Request";
  static constexpr int kIndex = 6;  // place in the schema file

  const std::string& GetRequestID() const { return RequestID; }
  ::torvan::protobuf::Request_RequestType GetRequestTypeData() const { return RequestTypeData; }
  const std::string& GetClientID() const { return ClientID; }
  const std::string& GetChannel() const { return Channel; }
  const std::string& GetMetadata() const { return Metadata; }
  const ::torvan::protobuf::Bytes& GetBody() const { return Body; }
  const std::string& GetReplyChannel() const { return ReplyChannel; }
  int32_t GetTimeout() const { return Timeout; }
  const std::string& GetCacheKey() const { return CacheKey; }
  int32_t GetCacheTTL() const { return CacheTTL; }
  const ::torvan::protobuf::Bytes& GetSpan() const { return Span; }
  const ::torvan::protobuf::Map<std::string, std::string>& GetTags() const { return Tags; }

  TORVAN_RECORD_OPS(Request)
};

struct Response {
  std::string ClientID;
  std::string RequestID;
  std::string ReplyChannel;
  std::string Metadata;
  ::torvan::protobuf::Bytes Body;
  bool CacheHit = false;
  int64_t Timestamp = 0;
  bool Executed = false;
  std::string Error;
  ::torvan::protobuf::Bytes Span;
  ::torvan::protobuf::Map<std::string, std::string> Tags;
  ::torvan::protobuf::Bytes XXX_unrecognized;
  int32_t XXX_sizecache = 0;

  static constexpr std::string_view kName = "Response";
  static constexpr std::string_view kFullName = "torvan.Response";
  static constexpr int kIndex = 7;  // place in the schema file

  const std::string& GetClientID() const { return ClientID; }
  const std::string& GetRequestID() const { return RequestID; }
  const std::string& GetReplyChannel() const { return ReplyChannel; }
  const std::string& GetMetadata() const { return Metadata; }
  const ::torvan::protobuf::Bytes& GetBody() const { return Body; }
  bool GetCacheHit() const { return CacheHit; }
  int64_t GetTimestamp() const { return Timestamp; }
  bool GetExecuted() const { return Executed; }
  const std::string& GetError() const { return Error; }
  const ::torvan::protobuf::Bytes& GetSpan() const { return Span; }
  const ::torvan::protobuf::Map<std::string, std::string>& GetTags() const { return Tags; }

  TORVAN_RECORD_OPS(Response)
};

struct QueueMessageAttributes {
  int64_t Timestamp = 0;
  uint64_t Sequence = 0;
  std::string MD5OfBody;
  int32_t ReceiveCount = 0;
  bool ReRouted = false;
  std::string ReRoutedFromQueue;
  int64_t ExpirationAt = 0;
  int64_t DelayedTo = 0;
  ::torvan::protobuf::Bytes XXX_unrecognized;
  int32_t XXX_sizecache = 0;

  static constexpr std::string_view kName = "QueueMessageAttributes";
  static constexpr std::string_view kFullName = "torvan.QueueMessageAttributes";
  static constexpr int kIndex = 11;  // place in the schema file

  int64_t GetTimestamp() const { return Timestamp; }
  uint64_t GetSequence() const { return Sequence; }
  const std::string& GetMD5OfBody() const { return MD5OfBody; }
  int32_t GetReceiveCount() const { return ReceiveCount; }
  bool GetReRouted() const { return ReRouted; }
  const std::string& GetReRoutedFromQueue() const { return ReRoutedFromQueue; }
  int64_t GetExpirationAt() const { return ExpirationAt; }
  int64_t GetDelayedTo() const { return DelayedTo; }

  TORVAN_RECORD_OPS(QueueMessageAttributes)
};

struct QueueMessagePolicy {
  int32_t ExpirationSeconds = 0;
  int32_t DelaySeconds = 0;
  int32_t MaxReceiveCount = 0;
  std::string MaxReceiveQueue;
  ::torvan::protobuf::Bytes XXX_unrecognized;
  int32_t XXX_sizecache = 0;

  static constexpr std::string_view kName = "QueueMessagePolicy";
  static constexpr std::string_view kFullName = "torvan.QueueMessagePolicy";
  static constexpr int kIndex = 12;  // place in the schema file

  int32_t GetExpirationSeconds() const { return ExpirationSeconds; }
  int32_t GetDelaySeconds() const { return DelaySeconds; }
  int32_t GetMaxReceiveCount() const { return MaxReceiveCount; }
  const std::string& GetMaxReceiveQueue() const { return MaxReceiveQueue; }

  TORVAN_RECORD_OPS(QueueMessagePolicy)
};

struct QueueMessage {
  std::string MessageID;
  std::string ClientID;
  std::string Channel;
  std::string Metadata;
  ::torvan::protobuf::Bytes Body;
  ::torvan::protobuf::Map<std::string, std::string> Tags;
  std::optional<::torvan::protobuf::QueueMessageAttributes> Attributes;
  std::optional<::torvan::protobuf::QueueMessagePolicy> Policy;
  std::string Topic;
  int32_t Partition = 0;
  std::string PartitionKey;
  ::torvan::protobuf::Bytes XXX_unrecognized;
  int32_t XXX_sizecache = 0;

  static constexpr std::string_view kName = "QueueMessage";
  static constexpr std::string_view kFullName = "torvan.QueueMessage";
  static constexpr int kIndex = 8;  // place in the schema file

  const std::string& GetMessageID() const { return MessageID; }
  const std::string& GetClientID() const { return ClientID; }
  const std::string& GetChannel() const { return Channel; }
  const std::string& GetMetadata() const { return Metadata; }
  const ::torvan::protobuf::Bytes& GetBody() const { return Body; }
  const ::torvan::protobuf::Map<std::string, std::string>& GetTags() const { return Tags; }
  const ::torvan::protobuf::QueueMessageAttributes* GetAttributes() const { return Attributes ? &*Attributes : nullptr; }
  const ::torvan::protobuf::QueueMessagePolicy* GetPolicy() const { return Policy ? &*Policy : nullptr; }
  const std::string& GetTopic() const { return Topic; }
  int32_t GetPartition() const { return Partition; }
  const std::string& GetPartitionKey() const { return PartitionKey; }

  TORVAN_RECORD_OPS(QueueMessage)
};

struct QueueMessagesBatchRequest {
  std::string BatchID;
  ::torvan::protobuf::List<::torvan::protobuf::QueueMessage> Messages;
  ::torvan::protobuf::Bytes XXX_unrecognized;
  int32_t XXX_sizecache = 0;

  static constexpr std::string_view kName = "QueueMessagesBatchRequest";
  static constexpr std::string_view kFullName = "torvan.QueueMessagesBatchRequest";
  static constexpr int kIndex = 9;  // place in the schema file

  const std::string& GetBatchID() const { return BatchID; }
  const ::torvan::protobuf::List<::torvan::protobuf::QueueMessage>& GetMessages() const { return Messages; }

  TORVAN_RECORD_OPS(QueueMessagesBatchRequest)
};

struct SendQueueMessageResult {
  std::string MessageID;
  int64_t SentAt = 0;
  int64_t ExpirationAt = 0;
  int64_t DelayedTo = 0;
  bool IsError = false;
  std::string Error;
  std::string RefChannel;
  std::string RefTopic;
  int32_t RefPartition = 0;
  std::string RefHash;
  ::torvan::protobuf::Bytes XXX_unrecognized;
  int32_t XXX_sizecache = 0;

  static constexpr std::string_view kName = "SendQueueMessageResult";
  static constexpr std::string_view kFullName = "torvan.SendQueueMessageResult";
  static constexpr int kIndex = 13;  // place in the schema file

  const std::string& GetMessageID() const { return MessageID; }
  int64_t GetSentAt() const { return SentAt; }
  int64_t GetExpirationAt() const { return ExpirationAt; }
  int64_t GetDelayedTo() const { return DelayedTo; }
  bool GetIsError() const { return IsError; }
  const std::string& GetError() const { return Error; }
  const std::string& GetRefChannel() const { return RefChannel; }
  const std::string& GetRefTopic() const { return RefTopic; }
  int32_t GetRefPartition() const { return RefPartition; }
  const std::string& GetRefHash() const { return RefHash; }

  TORVAN_RECORD_OPS(SendQueueMessageResult)
};

struct QueueMessagesBatchResponse {
  std::string BatchID;
  ::torvan::protobuf::List<::torvan::protobuf::SendQueueMessageResult> Results;
  bool HaveErrors = false;
  ::torvan::protobuf::Bytes XXX_unrecognized;
  int32_t XXX_sizecache = 0;

  static constexpr std::string_view kName = "QueueMessagesBatchResponse";
  static constexpr std::string_view kFullName = "torvan.QueueMessagesBatchResponse";
  static constexpr int kIndex = 10;  // place in the schema file

  const std::string& GetBatchID() const { return BatchID; }
  const ::torvan::protobuf::List<::torvan::protobuf::SendQueueMessageResult>& GetResults() const { return Results; }
  bool GetHaveErrors() const { return HaveErrors; }

  TORVAN_RECORD_OPS(QueueMessagesBatchResponse)
};

struct ReceiveQueueMessagesRequest {
  std::string RequestID;
  std::string ClientID;
  std::string Channel;
  int32_t MaxNumberOfMessages = 0;
  int32_t WaitTimeSeconds = 0;
  bool IsPeak = false;
  ::torvan::protobuf::Bytes XXX_unrecognized;
  int32_t XXX_sizecache = 0;

  static constexpr std::string_view kName = "ReceiveQueueMessagesRequest";
  static constexpr std::string_view kFullName = "torvan.ReceiveQueueMessagesRequest";
  static constexpr int kIndex = 14;  // place in the schema file

  const std::string& GetRequestID() const { return RequestID; }
  const std::string& GetClientID() const { return ClientID; }
  const std::string& GetChannel() const { return Channel; }
  int32_t GetMaxNumberOfMessages() const { return MaxNumberOfMessages; }
  int32_t GetWaitTimeSeconds() const { return WaitTimeSeconds; }
  bool GetIsPeak() const { return IsPeak; }

  TORVAN_RECORD_OPS(ReceiveQueueMessagesRequest)
};

struct ReceiveQueueMessagesResponse {
  std::string RequestID;
  ::torvan::protobuf::List<::torvan::protobuf::QueueMessage> Messages;
  int32_t MessagesReceived = 0;
  int32_t MessagesExpired = 0;
  bool IsPeak = false;
  bool IsError = false;
  std::string Error;
  ::torvan::protobuf::Bytes XXX_unrecognized;
  int32_t XXX_sizecache = 0;

  static constexpr std::string_view kName = "ReceiveQueueMessagesResponse";
  static constexpr std::string_view kFullName = "torvan.ReceiveQueueMessagesResponse";
  static constexpr int kIndex = 15;  // place in the schema file

  const std::string& GetRequestID() const { return RequestID; }
  const ::torvan::protobuf::List<::torvan::protobuf::QueueMessage>& GetMessages() const { return Messages; }
  int32_t GetMessagesReceived() const { return MessagesReceived; }
  int32_t GetMessagesExpired() const { return MessagesExpired; }
  bool GetIsPeak() const { return IsPeak; }
  bool GetIsError() const { return IsError; }
  const std::string& GetError() const { return Error; }

  TORVAN_RECORD_OPS(ReceiveQueueMessagesResponse)
};

struct AckAllQueueMessagesRequest {
  std::string RequestID;
  std::string ClientID;
  std::string Channel;
  int32_t WaitTimeSeconds = 0;
  ::torvan::protobuf::Bytes XXX_unrecognized;
  int32_t XXX_sizecache = 0;

  static constexpr std::string_view kName = "AckAllQueueMessagesRequest";
  static constexpr std::string_view kFullName = "torvan.AckAllQueueMessagesRequest";
  static constexpr int kIndex = 16;  // place in the schema file

  const std::string& GetRequestID() const { return RequestID; }
  const std::string& GetClientID() const { return ClientID; }
  const std::string& GetChannel() const { return Channel; }
  int32_t GetWaitTimeSeconds() const { return WaitTimeSeconds; }

  TORVAN_RECORD_OPS(AckAllQueueMessagesRequest)
};

struct AckAllQueueMessagesResponse {
  std::string RequestID;
  uint64_t AffectedMessages = 0;
  bool IsError = false;
  std::string Error;
  ::torvan::protobuf::Bytes XXX_unrecognized;
  int32_t XXX_sizecache = 0;

  static constexpr std::string_view kName = "AckAllQueueMessagesResponse";
  static constexpr std::string_view kFullName = "torvan.AckAllQueueMessagesResponse";
  static constexpr int kIndex = 17;  // place in the schema file

  const std::string& GetRequestID() const { return RequestID; }
  uint64_t GetAffectedMessages() const { return AffectedMessages; }
  bool GetIsError() const { return IsError; }
  const std::string& GetError() const { return Error; }

  TORVAN_RECORD_OPS(AckAllQueueMessagesResponse)
};

struct StreamQueueMessagesRequest {
  std::string RequestID;
  std::string ClientID;
  ::torvan::protobuf::StreamRequestType StreamRequestTypeData{};
  std::string Channel;
  int32_t VisibilitySeconds = 0;
  int32_t WaitTimeSeconds = 0;
  uint64_t RefSequence = 0;
  std::optional<::torvan::protobuf::QueueMessage> ModifiedMessage;
  ::torvan::protobuf::Bytes XXX_unrecognized;
  int32_t XXX_sizecache = 0;

  static constexpr std::string_view kName = "StreamQueueMessagesRequest";
  static constexpr std::string_view kFullName = "torvan.StreamQueueMessagesRequest";
  static constexpr int kIndex = 18;  // place in the schema file

  const std::string& GetRequestID() const { return RequestID; }
  const std::string& GetClientID() const { return ClientID; }
  ::torvan::protobuf::StreamRequestType GetStreamRequestTypeData() const { return StreamRequestTypeData; }
  const std::string& GetChannel() const { return Channel; }
  int32_t GetVisibilitySeconds() const { return VisibilitySeconds; }
  int32_t GetWaitTimeSeconds() const { return WaitTimeSeconds; }
  uint64_t GetRefSequence() const { return RefSequence; }
  const ::torvan::protobuf::QueueMessage* GetModifiedMessage() const { return ModifiedMessage ? &*ModifiedMessage : nullptr; }

  TORVAN_RECORD_OPS(StreamQueueMessagesRequest)
};

struct StreamQueueMessagesResponse {
  std::string RequestID;
  ::torvan::protobuf::StreamRequestType StreamRequestTypeData{};
  std::optional<::torvan::protobuf::QueueMessage> Message;
  bool IsError = false;
  std::string Error;
  ::torvan::protobuf::Bytes XXX_unrecognized;
  int32_t XXX_sizecache = 0;

  static constexpr std::string_view kName = "StreamQueueMessagesResponse";
  static constexpr std::string_view kFullName = "torvan.StreamQueueMessagesResponse";
  static constexpr int kIndex = 19;  // place in the schema file

  const std::string& GetRequestID() const { return RequestID; }
  ::torvan::protobuf::StreamRequestType GetStreamRequestTypeData() const { return StreamRequestTypeData; }
  const ::torvan::protobuf::QueueMessage* GetMessage() const { return Message ? &*Message : nullptr; }
  bool GetIsError() const { return IsError; }
  const std::string& GetError() const { return Error; }

  TORVAN_RECORD_OPS(StreamQueueMessagesResponse)
};

struct QueuesUpstreamRequest {
  std::string RequestID;
  ::torvan::protobuf::List<::torvan::protobuf::QueueMessage> Messages;
  ::torvan::protobuf::Bytes XXX_unrecognized;
  int32_t XXX_sizecache = 0;

  static constexpr std::string_view kName = "QueuesUpstreamRequest";
  static constexpr std::string_view kFullName = "torvan.QueuesUpstreamRequest";
  static constexpr int kIndex = 20;  // place in the schema file

  const std::string& GetRequestID() const { return RequestID; }
  const ::torvan::protobuf::List<::torvan::protobuf::QueueMessage>& GetMessages() const { return Messages; }

  TORVAN_RECORD_OPS(QueuesUpstreamRequest)
};

struct QueuesUpstreamResponse {
  std::string RefRequestID;
  ::torvan::protobuf::List<::torvan::protobuf::SendQueueMessageResult> Results;
  bool IsError = false;
  std::string Error;
  ::torvan::protobuf::Bytes XXX_unrecognized;
  int32_t XXX_sizecache = 0;

  static constexpr std::string_view kName = "QueuesUpstreamResponse";
  static constexpr std::string_view kFullName = "torvan.QueuesUpstreamResponse";
  static constexpr int kIndex = 21;  // place in the schema file

  const std::string& GetRefRequestID() const { return RefRequestID; }
  const ::torvan::protobuf::List<::torvan::protobuf::SendQueueMessageResult>& GetResults() const { return Results; }
  bool GetIsError() const { return IsError; }
  const std::string& GetError() const { return Error; }

  TORVAN_RECORD_OPS(QueuesUpstreamResponse)
};

struct QueuesDownstreamRequest {
  std::string RequestID;
  std::string ClientID;
  ::torvan::protobuf::QueuesDownstreamRequestType RequestTypeData{};
  std::string Channel;
  int32_t MaxItems = 0;
  int32_t WaitTimeout = 0;
  bool AutoAck = false;
  std::string ReQueueChannel;
  ::torvan::protobuf::List<int64_t> SequenceRange;
  std::string RefTransactionId;
  ::torvan::protobuf::Map<std::string, std::string> Metadata;
  ::torvan::protobuf::Bytes XXX_unrecognized;
  int32_t XXX_sizecache = 0;

  static constexpr std::string_view kName = "QueuesDownstreamRequest";
  static constexpr std::string_view kFullName = "torvan.QueuesDownstreamRequest";
  static constexpr int kIndex = 22;  // place in the schema file

  const std::string& GetRequestID() const { return RequestID; }
  const std::string& GetClientID() const { return ClientID; }
  ::torvan::protobuf::QueuesDownstreamRequestType GetRequestTypeData() const { return RequestTypeData; }
  const std::string& GetChannel() const { return Channel; }
  int32_t GetMaxItems() const { return MaxItems; }
  int32_t GetWaitTimeout() const { return WaitTimeout; }
  bool GetAutoAck() const { return AutoAck; }
  const std::string& GetReQueueChannel() const { return ReQueueChannel; }
  const ::torvan::protobuf::List<int64_t>& GetSequenceRange() const { return SequenceRange; }
  const std::string& GetRefTransactionId() const { return RefTransactionId; }
  const ::torvan::protobuf::Map<std::string, std::string>& GetMetadata() const { return Metadata; }

  TORVAN_RECORD_OPS(QueuesDownstreamRequest)
};

struct QueuesDownstreamResponse {
  std::string TransactionId;
  std::string RefRequestId;
  ::torvan::protobuf::QueuesDownstreamRequestType RequestTypeData{};
  ::torvan::protobuf::List<::torvan::protobuf::QueueMessage> Messages;
  ::torvan::protobuf::List<int64_t> ActiveOffsets;
  bool IsError = false;
  std::string Error;
  bool TransactionComplete = false;
  ::torvan::protobuf::Map<std::string, std::string> Metadata;
  ::torvan::protobuf::Bytes XXX_unrecognized;
  int32_t XXX_sizecache = 0;

  static constexpr std::string_view kName = "QueuesDownstreamResponse";
  static constexpr std::string_view kFullName = "torvan.QueuesDownstreamResponse";
  static constexpr int kIndex = 23;  // place in the schema file

  const std::string& GetTransactionId() const { return TransactionId; }
  const std::string& GetRefRequestId() const { return RefRequestId; }
  ::torvan::protobuf::QueuesDownstreamRequestType GetRequestTypeData() const { return RequestTypeData; }
  const ::torvan::protobuf::List<::torvan::protobuf::QueueMessage>& GetMessages() const { return Messages; }
  const ::torvan::protobuf::List<int64_t>& GetActiveOffsets() const { return ActiveOffsets; }
  bool GetIsError() const { return IsError; }
  const std::string& GetError() const { return Error; }
  bool GetTransactionComplete() const { return TransactionComplete; }
  const ::torvan::protobuf::Map<std::string, std::string>& GetMetadata() const { return Metadata; }

  TORVAN_RECORD_OPS(QueuesDownstreamResponse)
};

struct QueueInfo {
  std::string Name;
  int64_t Messages = 0;
  int64_t Bytes = 0;
  int64_t FirstSequence = 0;
  int64_t LastSequence = 0;
  int64_t Sent = 0;
  int64_t Delivered = 0;
  int64_t Waiting = 0;
  int64_t Subscribers = 0;
  ::torvan::protobuf::Bytes XXX_unrecognized;
  int32_t XXX_sizecache = 0;

  static constexpr std::string_view kName = "QueueInfo";
  static constexpr std::string_view kFullName = "torvan.QueueInfo";
  static constexpr int kIndex = 24;  // place in the schema file

  const std::string& GetName() const { return Name; }
  int64_t GetMessages() const { return Messages; }
  int64_t GetBytes() const { return Bytes; }
  int64_t GetFirstSequence() const { return FirstSequence; }
  int64_t GetLastSequence() const { return LastSequence; }
  int64_t GetSent() const { return Sent; }
  int64_t GetDelivered() const { return Delivered; }
  int64_t GetWaiting() const { return Waiting; }
  int64_t GetSubscribers() const { return Subscribers; }

  TORVAN_RECORD_OPS(QueueInfo)
};

struct QueuesInfo {
  int32_t TotalQueue = 0;
  int64_t Sent = 0;
  int64_t Delivered = 0;
  int64_t Waiting = 0;
  ::torvan::protobuf::List<::torvan::protobuf::QueueInfo> Queues;
  ::torvan::protobuf::Bytes XXX_unrecognized;
  int32_t XXX_sizecache = 0;

  static constexpr std::string_view kName = "QueuesInfo";
  static constexpr std::string_view kFullName = "torvan.QueuesInfo";
  static constexpr int kIndex = 25;  // place in the schema file

  int32_t GetTotalQueue() const { return TotalQueue; }
  int64_t GetSent() const { return Sent; }
  int64_t GetDelivered() const { return Delivered; }
  int64_t GetWaiting() const { return Waiting; }
  const ::torvan::protobuf::List<::torvan::protobuf::QueueInfo>& GetQueues() const { return Queues; }

  TORVAN_RECORD_OPS(QueuesInfo)
};

struct QueuesInfoRequest {
  std::string RequestID;
  std::string QueueName;
  ::torvan::protobuf::Bytes XXX_unrecognized;
  int32_t XXX_sizecache = 0;

  static constexpr std::string_view kName = "QueuesInfoRequest";
  static constexpr std::string_view kFullName = "torvan.QueuesInfoRequest";
  static constexpr int kIndex = 26;  // place in the schema file

  const std::string& GetRequestID() const { return RequestID; }
  const std::string& GetQueueName() const { return QueueName; }

  TORVAN_RECORD_OPS(QueuesInfoRequest)
};

struct QueuesInfoResponse {
  std::string RefRequestID;
  std::optional<::torvan::protobuf::QueuesInfo> Info;
  ::torvan::protobuf::Bytes XXX_unrecognized;
  int32_t XXX_sizecache = 0;

  static constexpr std::string_view kName = "QueuesInfoResponse";
  static constexpr std::string_view kFullName = "torvan.QueuesInfoResponse";
  static constexpr int kIndex = 27;  // place in the schema file

  const std::string& GetRefRequestID() const { return RefRequestID; }
  const ::torvan::protobuf::QueuesInfo* GetInfo() const { return Info ? &*Info : nullptr; }

  TORVAN_RECORD_OPS(QueuesInfoResponse)
};

struct TopicsUpstreamRequest {
  std::string RequestID;
  ::torvan::protobuf::TopicsUpstreamRequestType RequestTypeData{};
  std::string ClientID;
  ::torvan::protobuf::List<::torvan::protobuf::QueueMessage> Messages;
  ::torvan::protobuf::Bytes XXX_unrecognized;
  int32_t XXX_sizecache = 0;

  static constexpr std::string_view kName = "TopicsUpstreamRequest";
  static constexpr std::string_view kFullName = "torvan.TopicsUpstreamRequest";
  static constexpr int kIndex = 28;  // place in the schema file

  const std::string& GetRequestID() const { return RequestID; }
  ::torvan::protobuf::TopicsUpstreamRequestType GetRequestTypeData() const { return RequestTypeData; }
  const std::string& GetClientID() const { return ClientID; }
  const ::torvan::protobuf::List<::torvan::protobuf::QueueMessage>& GetMessages() const { return Messages; }

  TORVAN_RECORD_OPS(TopicsUpstreamRequest)
};

struct SendPartitionResults {
  ::torvan::protobuf::List<::torvan::protobuf::SendQueueMessageResult> PartitionResults;
  ::torvan::protobuf::Bytes XXX_unrecognized;
  int32_t XXX_sizecache = 0;

  static constexpr std::string_view kName = "SendPartitionResults";
  static constexpr std::string_view kFullName = "torvan.SendPartitionResults";
  static constexpr int kIndex = 30;  // place in the schema file

  const ::torvan::protobuf::List<::torvan::protobuf::SendQueueMessageResult>& GetPartitionResults() const { return PartitionResults; }

  TORVAN_RECORD_OPS(SendPartitionResults)
};

struct SendTopicResults {
  ::torvan::protobuf::Map<int32_t, std::optional<::torvan::protobuf::SendPartitionResults>> TopicResults;
  ::torvan::protobuf::Bytes XXX_unrecognized;
  int32_t XXX_sizecache = 0;

  static constexpr std::string_view kName = "SendTopicResults";
  static constexpr std::string_view kFullName = "torvan.SendTopicResults";
  static constexpr int kIndex = 31;  // place in the schema file

  const ::torvan::protobuf::Map<int32_t, std::optional<::torvan::protobuf::SendPartitionResults>>& GetTopicResults() const { return TopicResults; }

  TORVAN_RECORD_OPS(SendTopicResults)
};

struct TopicsUpstreamResponse {
  std::string RefRequestID;
  ::torvan::protobuf::TopicsUpstreamRequestType RequestTypeData{};
  ::torvan::protobuf::Map<std::string, std::optional<::torvan::protobuf::SendTopicResults>> TopicResults;
  bool IsError = false;
  std::string Error;
  ::torvan::protobuf::Bytes XXX_unrecognized;
  int32_t XXX_sizecache = 0;

  static constexpr std::string_view kName = "TopicsUpstreamResponse";
  static constexpr std::string_view kFullName = "torvan.TopicsUpstreamResponse";
  static constexpr int kIndex = 29;  // place in the schema file

  const std::string& GetRefRequestID() const { return RefRequestID; }
  ::torvan::protobuf::TopicsUpstreamRequestType GetRequestTypeData() const { return RequestTypeData; }
  const ::torvan::protobuf::Map<std::string, std::optional<::torvan::protobuf::SendTopicResults>>& GetTopicResults() const { return TopicResults; }
  bool GetIsError() const { return IsError; }
  const std::string& GetError() const { return Error; }

  TORVAN_RECORD_OPS(TopicsUpstreamResponse)
};

struct TopicRecordHeader {
  std::string Key;
  ::torvan::protobuf::Bytes Value;
  ::torvan::protobuf::Bytes XXX_unrecognized;
  int32_t XXX_sizecache = 0;

  static constexpr std::string_view kName = "TopicRecordHeader";
  static constexpr std::string_view kFullName = "torvan.TopicRecordHeader";
  static constexpr int kIndex = 32;  // place in the schema file

  const std::string& GetKey() const { return Key; }
  const ::torvan::protobuf::Bytes& GetValue() const { return Value; }

  TORVAN_RECORD_OPS(TopicRecordHeader)
};

struct TopicRecord {
  ::torvan::protobuf::List<::torvan::protobuf::TopicRecordHeader> Headers;
  std::string Topic;
  uint32_t Partition = 0;
  uint64_t Timestamp = 0;
  ::torvan::protobuf::Bytes Key;
  ::torvan::protobuf::Bytes Value;
  ::torvan::protobuf::Bytes XXX_unrecognized;
  int32_t XXX_sizecache = 0;

  static constexpr std::string_view kName = "TopicRecord";
  static constexpr std::string_view kFullName = "torvan.TopicRecord";
  static constexpr int kIndex = 33;  // place in the schema file

  const ::torvan::protobuf::List<::torvan::protobuf::TopicRecordHeader>& GetHeaders() const { return Headers; }
  const std::string& GetTopic() const { return Topic; }
  uint32_t GetPartition() const { return Partition; }
  uint64_t GetTimestamp() const { return Timestamp; }
  const ::torvan::protobuf::Bytes& GetKey() const { return Key; }
  const ::torvan::protobuf::Bytes& GetValue() const { return Value; }

  TORVAN_RECORD_OPS(TopicRecord)
};

struct TopicPartition {
  std::string Topic;
  uint32_t Partition = 0;
  ::torvan::protobuf::Bytes XXX_unrecognized;
  int32_t XXX_sizecache = 0;

  static constexpr std::string_view kName = "TopicPartition";
  static constexpr std::string_view kFullName = "torvan.TopicPartition";
  static constexpr int kIndex = 34;  // place in the schema file

  const std::string& GetTopic() const { return Topic; }
  uint32_t GetPartition() const { return Partition; }

  TORVAN_RECORD_OPS(TopicPartition)
};

struct TopicsSubscriptionRequest {
  ::torvan::protobuf::TopicsSubscriptionRequestType SubscriptionRequestType{};
  ::torvan::protobuf::List<std::string> Topics;
  ::torvan::protobuf::List<::torvan::protobuf::TopicPartition> TopicPartitions;
  std::string GroupID;
  std::string MemberID;
  bool IsStatic = false;
  ::torvan::protobuf::TopicsSubscriptionStrategyType SubscriptionStrategyType{};
  ::torvan::protobuf::TopicsSubscriptionOffsetType SubscriptionOffsetType{};
  ::torvan::protobuf::Bytes XXX_unrecognized;
  int32_t XXX_sizecache = 0;

  static constexpr std::string_view kName = "TopicsSubscriptionRequest";
  static constexpr std::string_view kFullName = "torvan.TopicsSubscriptionRequest";
  static constexpr int kIndex = 35;  // place in the schema file

  ::torvan::protobuf::TopicsSubscriptionRequestType GetSubscriptionRequestType() const { return SubscriptionRequestType; }
  const ::torvan::protobuf::List<std::string>& GetTopics() const { return Topics; }
  const ::torvan::protobuf::List<::torvan::protobuf::TopicPartition>& GetTopicPartitions() const { return TopicPartitions; }
  const std::string& GetGroupID() const { return GroupID; }
  const std::string& GetMemberID() const { return MemberID; }
  bool GetIsStatic() const { return IsStatic; }
  ::torvan::protobuf::TopicsSubscriptionStrategyType GetSubscriptionStrategyType() const { return SubscriptionStrategyType; }
  ::torvan::protobuf::TopicsSubscriptionOffsetType GetSubscriptionOffsetType() const { return SubscriptionOffsetType; }

  TORVAN_RECORD_OPS(TopicsSubscriptionRequest)
};

struct TopicsSubscriptionEvent {
  std::string SubscriptionID;
  ::torvan::protobuf::TopicsSubscriptionEventType SubscriptionEventType{};
  std::string GroupID;
  std::string MemberID;
  ::torvan::protobuf::List<::torvan::protobuf::TopicPartition> Assigned;
  int64_t ReSyncAt = 0;
  bool IsError = false;
  std::string Error;
  ::torvan::protobuf::Bytes XXX_unrecognized;
  int32_t XXX_sizecache = 0;

  static constexpr std::string_view kName = "TopicsSubscriptionEvent";
  static constexpr std::string_view kFullName = "torvan.TopicsSubscriptionEvent";
  static constexpr int kIndex = 36;  // place in the schema file

  const std::string& GetSubscriptionID() const { return SubscriptionID; }
  ::torvan::protobuf::TopicsSubscriptionEventType GetSubscriptionEventType() const { return SubscriptionEventType; }
  const std::string& GetGroupID() const { return GroupID; }
  const std::string& GetMemberID() const { return MemberID; }
  const ::torvan::protobuf::List<::torvan::protobuf::TopicPartition>& GetAssigned() const { return Assigned; }
  int64_t GetReSyncAt() const { return ReSyncAt; }
  bool GetIsError() const { return IsError; }
  const std::string& GetError() const { return Error; }

  TORVAN_RECORD_OPS(TopicsSubscriptionEvent)
};

struct TopicsDownstreamRequest {
  std::string RequestID;
  ::torvan::protobuf::TopicsDownstreamRequestType DownstreamRequestType{};
  ::torvan::protobuf::Bytes Data;
  ::torvan::protobuf::Bytes XXX_unrecognized;
  int32_t XXX_sizecache = 0;

  static constexpr std::string_view kName = "TopicsDownstreamRequest";
  static constexpr std::string_view kFullName = "torvan.TopicsDownstreamRequest";
  static constexpr int kIndex = 37;  // place in the schema file

  const std::string& GetRequestID() const { return RequestID; }
  ::torvan::protobuf::TopicsDownstreamRequestType GetDownstreamRequestType() const { return DownstreamRequestType; }
  const ::torvan::protobuf::Bytes& GetData() const { return Data; }

  TORVAN_RECORD_OPS(TopicsDownstreamRequest)
};

struct TopicsDownstreamResponse {
  std::string TransactionID;
  std::string RefRequestID;
  ::torvan::protobuf::Bytes Data;
  bool IsError = false;
  std::string Error;
  ::torvan::protobuf::Bytes XXX_unrecognized;
  int32_t XXX_sizecache = 0;

  static constexpr std::string_view kName = "TopicsDownstreamResponse";
  static constexpr std::string_view kFullName = "torvan.TopicsDownstreamResponse";
  static constexpr int kIndex = 38;  // place in the schema file

  const std::string& GetTransactionID() const { return TransactionID; }
  const std::string& GetRefRequestID() const { return RefRequestID; }
  const ::torvan::protobuf::Bytes& GetData() const { return Data; }
  bool GetIsError() const { return IsError; }
  const std::string& GetError() const { return Error; }

  TORVAN_RECORD_OPS(TopicsDownstreamResponse)
};

// The 39 records in schema order.
std::span<const MessageInfo* const> AllMessages();

}  // namespace torvan::protobuf
