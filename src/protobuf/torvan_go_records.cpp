// Field tables of the wire records, written by tools/gen_records.py: do not edit.
#include "protobuf/codec_table.h"

#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace torvan::protobuf {

static constexpr std::string_view kStreamRequestTypeNames[] = {"StreamRequestTypeUnknown", "ReceiveMessage", "AckMessage", "RejectMessage", "ModifyVisibility", "ResendMessage", "SendModifiedMessage"};
static constexpr std::string_view kQueuesDownstreamRequestTypeNames[] = {"PollRequestTypeUnknown", "Get", "AckAll", "AckRange", "NAckAll", "NAckRange", "ReQueueAll", "ReQueueRange", "ActiveOffsets", "TransactionStatus", "CloseByClient", "CloseByServer"};
static constexpr std::string_view kTopicsUpstreamRequestTypeNames[] = {"TopicsUpstreamRequestUnknown", "FireAndForget", "SendAsync", "SendSync"};
static constexpr std::string_view kTopicsSubscriptionStrategyTypeNames[] = {"SubscriptionStrategyTypeUndefined", "Range", "RoundRobin", "Sticky"};
static constexpr std::string_view kTopicsSubscriptionOffsetTypeNames[] = {"SubscriptionOffsetTypeUndefined", "StartNewOnly", "StartFromFirst", "StartFromLast", "StartAtSequence", "StartAtTime", "StartAtTimeDelta"};
static constexpr std::string_view kTopicsSubscriptionRequestTypeNames[] = {"SubscriptionRequestTypeUndefined", "SubscriptionRequestTypeJoin", "SubscriptionRequestTypeLeave"};
static constexpr std::string_view kTopicsSubscriptionEventTypeNames[] = {"SubscriptionEventTypeUndefined", "SubscriptionEventTypeSubscribe", "SubscriptionEventTypeReSync", "SubscriptionEventTypeReSyncComplete", "SubscriptionEventTypeHeartbeat", "SubscriptionEventTypeLeave", "SubscriptionEventTypeGroupState"};
static constexpr std::string_view kTopicsDownstreamRequestTypeNames[] = {"DownstreamRequestTypeUndefined", "DownstreamRequestTypeSubscriptionRequest", "DownstreamRequestTypeSubscriptionEvent"};
static constexpr std::string_view kSubscribe_SubscribeTypeNames[] = {"SubscribeTypeUndefined", "Events", "EventsStore", "Commands", "Queries"};
static constexpr std::string_view kSubscribe_EventsStoreTypeNames[] = {"EventsStoreTypeUndefined", "StartNewOnly", "StartFromFirst", "StartFromLast", "StartAtSequence", "StartAtTime", "StartAtTimeDelta"};
static constexpr std::string_view kRequest_RequestTypeNames[] = {"RequestTypeUnknown", "Command", "Query"};
static constexpr int kStreamRequestTypePath[] = {0};
constinit const EnumInfo kStreamRequestTypeInfo = {"StreamRequestType", "torvan.StreamRequestType", kStreamRequestTypeNames, kStreamRequestTypePath};
static constexpr int kQueuesDownstreamRequestTypePath[] = {1};
constinit const EnumInfo kQueuesDownstreamRequestTypeInfo = {"QueuesDownstreamRequestType", "torvan.QueuesDownstreamRequestType", kQueuesDownstreamRequestTypeNames, kQueuesDownstreamRequestTypePath};
static constexpr int kTopicsUpstreamRequestTypePath[] = {2};
constinit const EnumInfo kTopicsUpstreamRequestTypeInfo = {"TopicsUpstreamRequestType", "torvan.TopicsUpstreamRequestType", kTopicsUpstreamRequestTypeNames, kTopicsUpstreamRequestTypePath};
static constexpr int kTopicsSubscriptionStrategyTypePath[] = {3};
constinit const EnumInfo kTopicsSubscriptionStrategyTypeInfo = {"TopicsSubscriptionStrategyType", "torvan.TopicsSubscriptionStrategyType", kTopicsSubscriptionStrategyTypeNames, kTopicsSubscriptionStrategyTypePath};
static constexpr int kTopicsSubscriptionOffsetTypePath[] = {4};
constinit const EnumInfo kTopicsSubscriptionOffsetTypeInfo = {"TopicsSubscriptionOffsetType", "torvan.TopicsSubscriptionOffsetType", kTopicsSubscriptionOffsetTypeNames, kTopicsSubscriptionOffsetTypePath};
static constexpr int kTopicsSubscriptionRequestTypePath[] = {5};
constinit const EnumInfo kTopicsSubscriptionRequestTypeInfo = {"TopicsSubscriptionRequestType", "torvan.TopicsSubscriptionRequestType", kTopicsSubscriptionRequestTypeNames, kTopicsSubscriptionRequestTypePath};
static constexpr int kTopicsSubscriptionEventTypePath[] = {6};
constinit const EnumInfo kTopicsSubscriptionEventTypeInfo = {"TopicsSubscriptionEventType", "torvan.TopicsSubscriptionEventType", kTopicsSubscriptionEventTypeNames, kTopicsSubscriptionEventTypePath};
static constexpr int kTopicsDownstreamRequestTypePath[] = {7};
constinit const EnumInfo kTopicsDownstreamRequestTypeInfo = {"TopicsDownstreamRequestType", "torvan.TopicsDownstreamRequestType", kTopicsDownstreamRequestTypeNames, kTopicsDownstreamRequestTypePath};
static constexpr int kSubscribe_SubscribeTypePath[] = {5, 0};
constinit const EnumInfo kSubscribe_SubscribeTypeInfo = {"Subscribe_SubscribeType", "torvan.Subscribe_SubscribeType", kSubscribe_SubscribeTypeNames, kSubscribe_SubscribeTypePath};
static constexpr int kSubscribe_EventsStoreTypePath[] = {5, 1};
constinit const EnumInfo kSubscribe_EventsStoreTypeInfo = {"Subscribe_EventsStoreType", "torvan.Subscribe_EventsStoreType", kSubscribe_EventsStoreTypeNames, kSubscribe_EventsStoreTypePath};
static constexpr int kRequest_RequestTypePath[] = {6, 0};
constinit const EnumInfo kRequest_RequestTypeInfo = {"Request_RequestType", "torvan.Request_RequestType", kRequest_RequestTypeNames, kRequest_RequestTypePath};
constinit static const EnumInfo* const kEnumList[] = {&kStreamRequestTypeInfo, &kQueuesDownstreamRequestTypeInfo, &kTopicsUpstreamRequestTypeInfo, &kTopicsSubscriptionStrategyTypeInfo, &kTopicsSubscriptionOffsetTypeInfo, &kTopicsSubscriptionRequestTypeInfo, &kTopicsSubscriptionEventTypeInfo, &kTopicsDownstreamRequestTypeInfo, &kSubscribe_SubscribeTypeInfo, &kSubscribe_EventsStoreTypeInfo, &kRequest_RequestTypeInfo};
std::span<const EnumInfo* const> AllEnums() { return kEnumList; }

extern const MessageInfo kInfo_PingResult;
extern const MessageInfo kInfo_Empty;
extern const MessageInfo kInfo_Result;
extern const MessageInfo kInfo_Event;
extern const MessageInfo kInfo_EventReceive;
extern const MessageInfo kInfo_Subscribe;
extern const MessageInfo kInfo_Request;
extern const MessageInfo kInfo_Response;
extern const MessageInfo kInfo_QueueMessage;
extern const MessageInfo kInfo_QueueMessagesBatchRequest;
extern const MessageInfo kInfo_QueueMessagesBatchResponse;
extern const MessageInfo kInfo_QueueMessageAttributes;
extern const MessageInfo kInfo_QueueMessagePolicy;
extern const MessageInfo kInfo_SendQueueMessageResult;
extern const MessageInfo kInfo_ReceiveQueueMessagesRequest;
extern const MessageInfo kInfo_ReceiveQueueMessagesResponse;
extern const MessageInfo kInfo_AckAllQueueMessagesRequest;
extern const MessageInfo kInfo_AckAllQueueMessagesResponse;
extern const MessageInfo kInfo_StreamQueueMessagesRequest;
extern const MessageInfo kInfo_StreamQueueMessagesResponse;
extern const MessageInfo kInfo_QueuesUpstreamRequest;
extern const MessageInfo kInfo_QueuesUpstreamResponse;
extern const MessageInfo kInfo_QueuesDownstreamRequest;
extern const MessageInfo kInfo_QueuesDownstreamResponse;
extern const MessageInfo kInfo_QueueInfo;
extern const MessageInfo kInfo_QueuesInfo;
extern const MessageInfo kInfo_QueuesInfoRequest;
extern const MessageInfo kInfo_QueuesInfoResponse;
extern const MessageInfo kInfo_TopicsUpstreamRequest;
extern const MessageInfo kInfo_TopicsUpstreamResponse;
extern const MessageInfo kInfo_SendPartitionResults;
extern const MessageInfo kInfo_SendTopicResults;
extern const MessageInfo kInfo_TopicRecordHeader;
extern const MessageInfo kInfo_TopicRecord;
extern const MessageInfo kInfo_TopicPartition;
extern const MessageInfo kInfo_TopicsSubscriptionRequest;
extern const MessageInfo kInfo_TopicsSubscriptionEvent;
extern const MessageInfo kInfo_TopicsDownstreamRequest;
extern const MessageInfo kInfo_TopicsDownstreamResponse;

constinit static const FieldInfo kFields_PingResult[] = {
    {"Host", 1, Kind::kString, 2, 1, {0xa, 0x0}, offsetof(PingResult, Host), nullptr, nullptr},
    {"Version", 2, Kind::kString, 2, 1, {0x12, 0x0}, offsetof(PingResult, Version), nullptr, nullptr},
    {"ServerStartTime", 3, Kind::kInt64, 0, 1, {0x18, 0x0}, offsetof(PingResult, ServerStartTime), nullptr, nullptr},
    {"ServerUpTimeSeconds", 4, Kind::kInt64, 0, 1, {0x20, 0x0}, offsetof(PingResult, ServerUpTimeSeconds), nullptr, nullptr},
};
constinit const MessageInfo kInfo_PingResult = {"PingResult", kFields_PingResult, offsetof(PingResult, XXX_unrecognized), kOps<PingResult>, {-1, 0, 1, 2, 3, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}};
TORVAN_RECORD_IMPL(PingResult)

constinit const MessageInfo kInfo_Empty = {"Empty", {}, offsetof(Empty, XXX_unrecognized), kOps<Empty>, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}};
TORVAN_RECORD_IMPL(Empty)

constinit static const FieldInfo kFields_Result[] = {
    {"EventID", 1, Kind::kString, 2, 1, {0xa, 0x0}, offsetof(Result, EventID), nullptr, nullptr},
    {"Sent", 2, Kind::kBool, 0, 1, {0x10, 0x0}, offsetof(Result, Sent), nullptr, nullptr},
    {"Error", 3, Kind::kString, 2, 1, {0x1a, 0x0}, offsetof(Result, Error), nullptr, nullptr},
};
constinit const MessageInfo kInfo_Result = {"Result", kFields_Result, offsetof(Result, XXX_unrecognized), kOps<Result>, {-1, 0, 1, 2, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}};
TORVAN_RECORD_IMPL(Result)

constinit static const FieldInfo kFields_Event[] = {
    {"EventID", 1, Kind::kString, 2, 1, {0xa, 0x0}, offsetof(Event, EventID), nullptr, nullptr},
    {"ClientID", 2, Kind::kString, 2, 1, {0x12, 0x0}, offsetof(Event, ClientID), nullptr, nullptr},
    {"Channel", 3, Kind::kString, 2, 1, {0x1a, 0x0}, offsetof(Event, Channel), nullptr, nullptr},
    {"Metadata", 4, Kind::kString, 2, 1, {0x22, 0x0}, offsetof(Event, Metadata), nullptr, nullptr},
    {"Body", 5, Kind::kBytes, 2, 1, {0x2a, 0x0}, offsetof(Event, Body), nullptr, nullptr},
    {"Store", 6, Kind::kBool, 0, 1, {0x30, 0x0}, offsetof(Event, Store), nullptr, nullptr},
    {"Tags", 7, Kind::kMapSS, 2, 1, {0x3a, 0x0}, offsetof(Event, Tags), nullptr, nullptr},
};
constinit const MessageInfo kInfo_Event = {"Event", kFields_Event, offsetof(Event, XXX_unrecognized), kOps<Event>, {-1, 0, 1, 2, 3, 4, 5, 6, -1, -1, -1, -1, -1, -1, -1, -1, -1}};
TORVAN_RECORD_IMPL(Event)

constinit static const FieldInfo kFields_EventReceive[] = {
    {"EventID", 1, Kind::kString, 2, 1, {0xa, 0x0}, offsetof(EventReceive, EventID), nullptr, nullptr},
    {"Channel", 2, Kind::kString, 2, 1, {0x12, 0x0}, offsetof(EventReceive, Channel), nullptr, nullptr},
    {"Metadata", 3, Kind::kString, 2, 1, {0x1a, 0x0}, offsetof(EventReceive, Metadata), nullptr, nullptr},
    {"Body", 4, Kind::kBytes, 2, 1, {0x22, 0x0}, offsetof(EventReceive, Body), nullptr, nullptr},
    {"Timestamp", 5, Kind::kInt64, 0, 1, {0x28, 0x0}, offsetof(EventReceive, Timestamp), nullptr, nullptr},
    {"Sequence", 6, Kind::kUint64, 0, 1, {0x30, 0x0}, offsetof(EventReceive, Sequence), nullptr, nullptr},
    {"Tags", 7, Kind::kMapSS, 2, 1, {0x3a, 0x0}, offsetof(EventReceive, Tags), nullptr, nullptr},
};
constinit const MessageInfo kInfo_EventReceive = {"EventReceive", kFields_EventReceive, offsetof(EventReceive, XXX_unrecognized), kOps<EventReceive>, {-1, 0, 1, 2, 3, 4, 5, 6, -1, -1, -1, -1, -1, -1, -1, -1, -1}};
TORVAN_RECORD_IMPL(EventReceive)

constinit static const FieldInfo kFields_Subscribe[] = {
    {"SubscribeTypeData", 1, Kind::kEnum, 0, 1, {0x8, 0x0}, offsetof(Subscribe, SubscribeTypeData), nullptr, &kSubscribe_SubscribeTypeInfo},
    {"ClientID", 2, Kind::kString, 2, 1, {0x12, 0x0}, offsetof(Subscribe, ClientID), nullptr, nullptr},
    {"Channel", 3, Kind::kString, 2, 1, {0x1a, 0x0}, offsetof(Subscribe, Channel), nullptr, nullptr},
    {"Group", 4, Kind::kString, 2, 1, {0x22, 0x0}, offsetof(Subscribe, Group), nullptr, nullptr},
    {"EventsStoreTypeData", 5, Kind::kEnum, 0, 1, {0x28, 0x0}, offsetof(Subscribe, EventsStoreTypeData), nullptr, &kSubscribe_EventsStoreTypeInfo},
    {"EventsStoreTypeValue", 6, Kind::kInt64, 0, 1, {0x30, 0x0}, offsetof(Subscribe, EventsStoreTypeValue), nullptr, nullptr},
};
constinit const MessageInfo kInfo_Subscribe = {"Subscribe", kFields_Subscribe, offsetof(Subscribe, XXX_unrecognized), kOps<Subscribe>, {-1, 0, 1, 2, 3, 4, 5, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}};
TORVAN_RECORD_IMPL(Subscribe)

constinit static const FieldInfo kFields_Request[] = {
    {"RequestID", 1, Kind::kString, 2, 1, {0xa, 0x0}, offsetof(Request, RequestID), nullptr, nullptr},
    {"RequestTypeData", 2, Kind::kEnum, 0, 1, {0x10, 0x0}, offsetof(Request, RequestTypeData), nullptr, &kRequest_RequestTypeInfo},
    {"ClientID", 3, Kind::kString, 2, 1, {0x1a, 0x0}, offsetof(Request, ClientID), nullptr, nullptr},
    {"Channel", 4, Kind::kString, 2, 1, {0x22, 0x0}, offsetof(Request, Channel), nullptr, nullptr},
    {"Metadata", 5, Kind::kString, 2, 1, {0x2a, 0x0}, offsetof(Request, Metadata), nullptr, nullptr},
    {"Body", 6, Kind::kBytes, 2, 1, {0x32, 0x0}, offsetof(Request, Body), nullptr, nullptr},
    {"ReplyChannel", 7, Kind::kString, 2, 1, {0x3a, 0x0}, offsetof(Request, ReplyChannel), nullptr, nullptr},
    {"Timeout", 8, Kind::kInt32, 0, 1, {0x40, 0x0}, offsetof(Request, Timeout), nullptr, nullptr},
    {"CacheKey", 9, Kind::kString, 2, 1, {0x4a, 0x0}, offsetof(Request, CacheKey), nullptr, nullptr},
    {"CacheTTL", 10, Kind::kInt32, 0, 1, {0x50, 0x0}, offsetof(Request, CacheTTL), nullptr, nullptr},
    {"Span", 11, Kind::kBytes, 2, 1, {0x5a, 0x0}, offsetof(Request, Span), nullptr, nullptr},
    {"Tags", 12, Kind::kMapSS, 2, 1, {0x62, 0x0}, offsetof(Request, Tags), nullptr, nullptr},
};
constinit const MessageInfo kInfo_Request = {"Request", kFields_Request, offsetof(Request, XXX_unrecognized), kOps<Request>, {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, -1, -1, -1, -1}};
TORVAN_RECORD_IMPL(Request)

constinit static const FieldInfo kFields_Response[] = {
    {"ClientID", 1, Kind::kString, 2, 1, {0xa, 0x0}, offsetof(Response, ClientID), nullptr, nullptr},
    {"RequestID", 2, Kind::kString, 2, 1, {0x12, 0x0}, offsetof(Response, RequestID), nullptr, nullptr},
    {"ReplyChannel", 3, Kind::kString, 2, 1, {0x1a, 0x0}, offsetof(Response, ReplyChannel), nullptr, nullptr},
    {"Metadata", 4, Kind::kString, 2, 1, {0x22, 0x0}, offsetof(Response, Metadata), nullptr, nullptr},
    {"Body", 5, Kind::kBytes, 2, 1, {0x2a, 0x0}, offsetof(Response, Body), nullptr, nullptr},
    {"CacheHit", 6, Kind::kBool, 0, 1, {0x30, 0x0}, offsetof(Response, CacheHit), nullptr, nullptr},
    {"Timestamp", 7, Kind::kInt64, 0, 1, {0x38, 0x0}, offsetof(Response, Timestamp), nullptr, nullptr},
    {"Executed", 8, Kind::kBool, 0, 1, {0x40, 0x0}, offsetof(Response, Executed), nullptr, nullptr},
    {"Error", 9, Kind::kString, 2, 1, {0x4a, 0x0}, offsetof(Response, Error), nullptr, nullptr},
    {"Span", 10, Kind::kBytes, 2, 1, {0x52, 0x0}, offsetof(Response, Span), nullptr, nullptr},
    {"Tags", 11, Kind::kMapSS, 2, 1, {0x5a, 0x0}, offsetof(Response, Tags), nullptr, nullptr},
};
constinit const MessageInfo kInfo_Response = {"Response", kFields_Response, offsetof(Response, XXX_unrecognized), kOps<Response>, {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, -1, -1, -1, -1, -1}};
TORVAN_RECORD_IMPL(Response)

constinit static const FieldInfo kFields_QueueMessage[] = {
    {"MessageID", 1, Kind::kString, 2, 1, {0xa, 0x0}, offsetof(QueueMessage, MessageID), nullptr, nullptr},
    {"ClientID", 2, Kind::kString, 2, 1, {0x12, 0x0}, offsetof(QueueMessage, ClientID), nullptr, nullptr},
    {"Channel", 3, Kind::kString, 2, 1, {0x1a, 0x0}, offsetof(QueueMessage, Channel), nullptr, nullptr},
    {"Metadata", 4, Kind::kString, 2, 1, {0x22, 0x0}, offsetof(QueueMessage, Metadata), nullptr, nullptr},
    {"Body", 5, Kind::kBytes, 2, 1, {0x2a, 0x0}, offsetof(QueueMessage, Body), nullptr, nullptr},
    {"Tags", 6, Kind::kMapSS, 2, 1, {0x32, 0x0}, offsetof(QueueMessage, Tags), nullptr, nullptr},
    {"Attributes", 7, Kind::kMessage, 2, 1, {0x3a, 0x0}, offsetof(QueueMessage, Attributes), &kInfo_QueueMessageAttributes, nullptr},
    {"Policy", 8, Kind::kMessage, 2, 1, {0x42, 0x0}, offsetof(QueueMessage, Policy), &kInfo_QueueMessagePolicy, nullptr},
    {"Topic", 9, Kind::kString, 2, 1, {0x4a, 0x0}, offsetof(QueueMessage, Topic), nullptr, nullptr},
    {"Partition", 10, Kind::kInt32, 0, 1, {0x50, 0x0}, offsetof(QueueMessage, Partition), nullptr, nullptr},
    {"PartitionKey", 11, Kind::kString, 2, 1, {0x5a, 0x0}, offsetof(QueueMessage, PartitionKey), nullptr, nullptr},
};
constinit const MessageInfo kInfo_QueueMessage = {"QueueMessage", kFields_QueueMessage, offsetof(QueueMessage, XXX_unrecognized), kOps<QueueMessage>, {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, -1, -1, -1, -1, -1}};
TORVAN_RECORD_IMPL(QueueMessage)

constinit static const FieldInfo kFields_QueueMessagesBatchRequest[] = {
    {"BatchID", 1, Kind::kString, 2, 1, {0xa, 0x0}, offsetof(QueueMessagesBatchRequest, BatchID), nullptr, nullptr},
    {"Messages", 2, Kind::kRepMessage, 2, 1, {0x12, 0x0}, offsetof(QueueMessagesBatchRequest, Messages), &kInfo_QueueMessage, nullptr},
};
constinit const MessageInfo kInfo_QueueMessagesBatchRequest = {"QueueMessagesBatchRequest", kFields_QueueMessagesBatchRequest, offsetof(QueueMessagesBatchRequest, XXX_unrecognized), kOps<QueueMessagesBatchRequest>, {-1, 0, 1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}};
TORVAN_RECORD_IMPL(QueueMessagesBatchRequest)

constinit static const FieldInfo kFields_QueueMessagesBatchResponse[] = {
    {"BatchID", 1, Kind::kString, 2, 1, {0xa, 0x0}, offsetof(QueueMessagesBatchResponse, BatchID), nullptr, nullptr},
    {"Results", 2, Kind::kRepMessage, 2, 1, {0x12, 0x0}, offsetof(QueueMessagesBatchResponse, Results), &kInfo_SendQueueMessageResult, nullptr},
    {"HaveErrors", 3, Kind::kBool, 0, 1, {0x18, 0x0}, offsetof(QueueMessagesBatchResponse, HaveErrors), nullptr, nullptr},
};
constinit const MessageInfo kInfo_QueueMessagesBatchResponse = {"QueueMessagesBatchResponse", kFields_QueueMessagesBatchResponse, offsetof(QueueMessagesBatchResponse, XXX_unrecognized), kOps<QueueMessagesBatchResponse>, {-1, 0, 1, 2, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}};
TORVAN_RECORD_IMPL(QueueMessagesBatchResponse)

constinit static const FieldInfo kFields_QueueMessageAttributes[] = {
    {"Timestamp", 1, Kind::kInt64, 0, 1, {0x8, 0x0}, offsetof(QueueMessageAttributes, Timestamp), nullptr, nullptr},
    {"Sequence", 2, Kind::kUint64, 0, 1, {0x10, 0x0}, offsetof(QueueMessageAttributes, Sequence), nullptr, nullptr},
    {"MD5OfBody", 3, Kind::kString, 2, 1, {0x1a, 0x0}, offsetof(QueueMessageAttributes, MD5OfBody), nullptr, nullptr},
    {"ReceiveCount", 4, Kind::kInt32, 0, 1, {0x20, 0x0}, offsetof(QueueMessageAttributes, ReceiveCount), nullptr, nullptr},
    {"ReRouted", 5, Kind::kBool, 0, 1, {0x28, 0x0}, offsetof(QueueMessageAttributes, ReRouted), nullptr, nullptr},
    {"ReRoutedFromQueue", 6, Kind::kString, 2, 1, {0x32, 0x0}, offsetof(QueueMessageAttributes, ReRoutedFromQueue), nullptr, nullptr},
    {"ExpirationAt", 7, Kind::kInt64, 0, 1, {0x38, 0x0}, offsetof(QueueMessageAttributes, ExpirationAt), nullptr, nullptr},
    {"DelayedTo", 8, Kind::kInt64, 0, 1, {0x40, 0x0}, offsetof(QueueMessageAttributes, DelayedTo), nullptr, nullptr},
};
constinit const MessageInfo kInfo_QueueMessageAttributes = {"QueueMessageAttributes", kFields_QueueMessageAttributes, offsetof(QueueMessageAttributes, XXX_unrecognized), kOps<QueueMessageAttributes>, {-1, 0, 1, 2, 3, 4, 5, 6, 7, -1, -1, -1, -1, -1, -1, -1, -1}};
TORVAN_RECORD_IMPL(QueueMessageAttributes)

constinit static const FieldInfo kFields_QueueMessagePolicy[] = {
    {"ExpirationSeconds", 1, Kind::kInt32, 0, 1, {0x8, 0x0}, offsetof(QueueMessagePolicy, ExpirationSeconds), nullptr, nullptr},
    {"DelaySeconds", 2, Kind::kInt32, 0, 1, {0x10, 0x0}, offsetof(QueueMessagePolicy, DelaySeconds), nullptr, nullptr},
    {"MaxReceiveCount", 3, Kind::kInt32, 0, 1, {0x18, 0x0}, offsetof(QueueMessagePolicy, MaxReceiveCount), nullptr, nullptr},
    {"MaxReceiveQueue", 4, Kind::kString, 2, 1, {0x22, 0x0}, offsetof(QueueMessagePolicy, MaxReceiveQueue), nullptr, nullptr},
};
constinit const MessageInfo kInfo_QueueMessagePolicy = {"QueueMessagePolicy", kFields_QueueMessagePolicy, offsetof(QueueMessagePolicy, XXX_unrecognized), kOps<QueueMessagePolicy>, {-1, 0, 1, 2, 3, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}};
TORVAN_RECORD_IMPL(QueueMessagePolicy)

constinit static const FieldInfo kFields_SendQueueMessageResult[] = {
    {"MessageID", 1, Kind::kString, 2, 1, {0xa, 0x0}, offsetof(SendQueueMessageResult, MessageID), nullptr, nullptr},
    {"SentAt", 2, Kind::kInt64, 0, 1, {0x10, 0x0}, offsetof(SendQueueMessageResult, SentAt), nullptr, nullptr},
    {"ExpirationAt", 3, Kind::kInt64, 0, 1, {0x18, 0x0}, offsetof(SendQueueMessageResult, ExpirationAt), nullptr, nullptr},
    {"DelayedTo", 4, Kind::kInt64, 0, 1, {0x20, 0x0}, offsetof(SendQueueMessageResult, DelayedTo), nullptr, nullptr},
    {"IsError", 5, Kind::kBool, 0, 1, {0x28, 0x0}, offsetof(SendQueueMessageResult, IsError), nullptr, nullptr},
    {"Error", 6, Kind::kString, 2, 1, {0x32, 0x0}, offsetof(SendQueueMessageResult, Error), nullptr, nullptr},
    {"RefChannel", 7, Kind::kString, 2, 1, {0x3a, 0x0}, offsetof(SendQueueMessageResult, RefChannel), nullptr, nullptr},
    {"RefTopic", 8, Kind::kString, 2, 1, {0x42, 0x0}, offsetof(SendQueueMessageResult, RefTopic), nullptr, nullptr},
    {"RefPartition", 9, Kind::kInt32, 0, 1, {0x48, 0x0}, offsetof(SendQueueMessageResult, RefPartition), nullptr, nullptr},
    {"RefHash", 10, Kind::kString, 2, 1, {0x52, 0x0}, offsetof(SendQueueMessageResult, RefHash), nullptr, nullptr},
};
constinit const MessageInfo kInfo_SendQueueMessageResult = {"SendQueueMessageResult", kFields_SendQueueMessageResult, offsetof(SendQueueMessageResult, XXX_unrecognized), kOps<SendQueueMessageResult>, {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, -1, -1, -1, -1, -1, -1}};
TORVAN_RECORD_IMPL(SendQueueMessageResult)

constinit static const FieldInfo kFields_ReceiveQueueMessagesRequest[] = {
    {"RequestID", 1, Kind::kString, 2, 1, {0xa, 0x0}, offsetof(ReceiveQueueMessagesRequest, RequestID), nullptr, nullptr},
    {"ClientID", 2, Kind::kString, 2, 1, {0x12, 0x0}, offsetof(ReceiveQueueMessagesRequest, ClientID), nullptr, nullptr},
    {"Channel", 3, Kind::kString, 2, 1, {0x1a, 0x0}, offsetof(ReceiveQueueMessagesRequest, Channel), nullptr, nullptr},
    {"MaxNumberOfMessages", 4, Kind::kInt32, 0, 1, {0x20, 0x0}, offsetof(ReceiveQueueMessagesRequest, MaxNumberOfMessages), nullptr, nullptr},
    {"WaitTimeSeconds", 5, Kind::kInt32, 0, 1, {0x28, 0x0}, offsetof(ReceiveQueueMessagesRequest, WaitTimeSeconds), nullptr, nullptr},
    {"IsPeak", 6, Kind::kBool, 0, 1, {0x30, 0x0}, offsetof(ReceiveQueueMessagesRequest, IsPeak), nullptr, nullptr},
};
constinit const MessageInfo kInfo_ReceiveQueueMessagesRequest = {"ReceiveQueueMessagesRequest", kFields_ReceiveQueueMessagesRequest, offsetof(ReceiveQueueMessagesRequest, XXX_unrecognized), kOps<ReceiveQueueMessagesRequest>, {-1, 0, 1, 2, 3, 4, 5, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}};
TORVAN_RECORD_IMPL(ReceiveQueueMessagesRequest)

constinit static const FieldInfo kFields_ReceiveQueueMessagesResponse[] = {
    {"RequestID", 1, Kind::kString, 2, 1, {0xa, 0x0}, offsetof(ReceiveQueueMessagesResponse, RequestID), nullptr, nullptr},
    {"Messages", 2, Kind::kRepMessage, 2, 1, {0x12, 0x0}, offsetof(ReceiveQueueMessagesResponse, Messages), &kInfo_QueueMessage, nullptr},
    {"MessagesReceived", 3, Kind::kInt32, 0, 1, {0x18, 0x0}, offsetof(ReceiveQueueMessagesResponse, MessagesReceived), nullptr, nullptr},
    {"MessagesExpired", 4, Kind::kInt32, 0, 1, {0x20, 0x0}, offsetof(ReceiveQueueMessagesResponse, MessagesExpired), nullptr, nullptr},
    {"IsPeak", 5, Kind::kBool, 0, 1, {0x28, 0x0}, offsetof(ReceiveQueueMessagesResponse, IsPeak), nullptr, nullptr},
    {"IsError", 6, Kind::kBool, 0, 1, {0x30, 0x0}, offsetof(ReceiveQueueMessagesResponse, IsError), nullptr, nullptr},
    {"Error", 7, Kind::kString, 2, 1, {0x3a, 0x0}, offsetof(ReceiveQueueMessagesResponse, Error), nullptr, nullptr},
};
constinit const MessageInfo kInfo_ReceiveQueueMessagesResponse = {"ReceiveQueueMessagesResponse", kFields_ReceiveQueueMessagesResponse, offsetof(ReceiveQueueMessagesResponse, XXX_unrecognized), kOps<ReceiveQueueMessagesResponse>, {-1, 0, 1, 2, 3, 4, 5, 6, -1, -1, -1, -1, -1, -1, -1, -1, -1}};
TORVAN_RECORD_IMPL(ReceiveQueueMessagesResponse)

constinit static const FieldInfo kFields_AckAllQueueMessagesRequest[] = {
    {"RequestID", 1, Kind::kString, 2, 1, {0xa, 0x0}, offsetof(AckAllQueueMessagesRequest, RequestID), nullptr, nullptr},
    {"ClientID", 2, Kind::kString, 2, 1, {0x12, 0x0}, offsetof(AckAllQueueMessagesRequest, ClientID), nullptr, nullptr},
    {"Channel", 3, Kind::kString, 2, 1, {0x1a, 0x0}, offsetof(AckAllQueueMessagesRequest, Channel), nullptr, nullptr},
    {"WaitTimeSeconds", 4, Kind::kInt32, 0, 1, {0x20, 0x0}, offsetof(AckAllQueueMessagesRequest, WaitTimeSeconds), nullptr, nullptr},
};
constinit const MessageInfo kInfo_AckAllQueueMessagesRequest = {"AckAllQueueMessagesRequest", kFields_AckAllQueueMessagesRequest, offsetof(AckAllQueueMessagesRequest, XXX_unrecognized), kOps<AckAllQueueMessagesRequest>, {-1, 0, 1, 2, 3, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}};
TORVAN_RECORD_IMPL(AckAllQueueMessagesRequest)

constinit static const FieldInfo kFields_AckAllQueueMessagesResponse[] = {
    {"RequestID", 1, Kind::kString, 2, 1, {0xa, 0x0}, offsetof(AckAllQueueMessagesResponse, RequestID), nullptr, nullptr},
    {"AffectedMessages", 2, Kind::kUint64, 0, 1, {0x10, 0x0}, offsetof(AckAllQueueMessagesResponse, AffectedMessages), nullptr, nullptr},
    {"IsError", 3, Kind::kBool, 0, 1, {0x18, 0x0}, offsetof(AckAllQueueMessagesResponse, IsError), nullptr, nullptr},
    {"Error", 4, Kind::kString, 2, 1, {0x22, 0x0}, offsetof(AckAllQueueMessagesResponse, Error), nullptr, nullptr},
};
constinit const MessageInfo kInfo_AckAllQueueMessagesResponse = {"AckAllQueueMessagesResponse", kFields_AckAllQueueMessagesResponse, offsetof(AckAllQueueMessagesResponse, XXX_unrecognized), kOps<AckAllQueueMessagesResponse>, {-1, 0, 1, 2, 3, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}};
TORVAN_RECORD_IMPL(AckAllQueueMessagesResponse)

constinit static const FieldInfo kFields_StreamQueueMessagesRequest[] = {
    {"RequestID", 1, Kind::kString, 2, 1, {0xa, 0x0}, offsetof(StreamQueueMessagesRequest, RequestID), nullptr, nullptr},
    {"ClientID", 2, Kind::kString, 2, 1, {0x12, 0x0}, offsetof(StreamQueueMessagesRequest, ClientID), nullptr, nullptr},
    {"StreamRequestTypeData", 3, Kind::kEnum, 0, 1, {0x18, 0x0}, offsetof(StreamQueueMessagesRequest, StreamRequestTypeData), nullptr, &kStreamRequestTypeInfo},
    {"Channel", 4, Kind::kString, 2, 1, {0x22, 0x0}, offsetof(StreamQueueMessagesRequest, Channel), nullptr, nullptr},
    {"VisibilitySeconds", 5, Kind::kInt32, 0, 1, {0x28, 0x0}, offsetof(StreamQueueMessagesRequest, VisibilitySeconds), nullptr, nullptr},
    {"WaitTimeSeconds", 6, Kind::kInt32, 0, 1, {0x30, 0x0}, offsetof(StreamQueueMessagesRequest, WaitTimeSeconds), nullptr, nullptr},
    {"RefSequence", 7, Kind::kUint64, 0, 1, {0x38, 0x0}, offsetof(StreamQueueMessagesRequest, RefSequence), nullptr, nullptr},
    {"ModifiedMessage", 8, Kind::kMessage, 2, 1, {0x42, 0x0}, offsetof(StreamQueueMessagesRequest, ModifiedMessage), &kInfo_QueueMessage, nullptr},
};
constinit const MessageInfo kInfo_StreamQueueMessagesRequest = {"StreamQueueMessagesRequest", kFields_StreamQueueMessagesRequest, offsetof(StreamQueueMessagesRequest, XXX_unrecognized), kOps<StreamQueueMessagesRequest>, {-1, 0, 1, 2, 3, 4, 5, 6, 7, -1, -1, -1, -1, -1, -1, -1, -1}};
TORVAN_RECORD_IMPL(StreamQueueMessagesRequest)

constinit static const FieldInfo kFields_StreamQueueMessagesResponse[] = {
    {"RequestID", 1, Kind::kString, 2, 1, {0xa, 0x0}, offsetof(StreamQueueMessagesResponse, RequestID), nullptr, nullptr},
    {"StreamRequestTypeData", 2, Kind::kEnum, 0, 1, {0x10, 0x0}, offsetof(StreamQueueMessagesResponse, StreamRequestTypeData), nullptr, &kStreamRequestTypeInfo},
    {"Message", 3, Kind::kMessage, 2, 1, {0x1a, 0x0}, offsetof(StreamQueueMessagesResponse, Message), &kInfo_QueueMessage, nullptr},
    {"IsError", 4, Kind::kBool, 0, 1, {0x20, 0x0}, offsetof(StreamQueueMessagesResponse, IsError), nullptr, nullptr},
    {"Error", 5, Kind::kString, 2, 1, {0x2a, 0x0}, offsetof(StreamQueueMessagesResponse, Error), nullptr, nullptr},
};
constinit const MessageInfo kInfo_StreamQueueMessagesResponse = {"StreamQueueMessagesResponse", kFields_StreamQueueMessagesResponse, offsetof(StreamQueueMessagesResponse, XXX_unrecognized), kOps<StreamQueueMessagesResponse>, {-1, 0, 1, 2, 3, 4, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}};
TORVAN_RECORD_IMPL(StreamQueueMessagesResponse)

constinit static const FieldInfo kFields_QueuesUpstreamRequest[] = {
    {"RequestID", 1, Kind::kString, 2, 1, {0xa, 0x0}, offsetof(QueuesUpstreamRequest, RequestID), nullptr, nullptr},
    {"Messages", 2, Kind::kRepMessage, 2, 1, {0x12, 0x0}, offsetof(QueuesUpstreamRequest, Messages), &kInfo_QueueMessage, nullptr},
};
constinit const MessageInfo kInfo_QueuesUpstreamRequest = {"QueuesUpstreamRequest", kFields_QueuesUpstreamRequest, offsetof(QueuesUpstreamRequest, XXX_unrecognized), kOps<QueuesUpstreamRequest>, {-1, 0, 1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}};
TORVAN_RECORD_IMPL(QueuesUpstreamRequest)

constinit static const FieldInfo kFields_QueuesUpstreamResponse[] = {
    {"RefRequestID", 1, Kind::kString, 2, 1, {0xa, 0x0}, offsetof(QueuesUpstreamResponse, RefRequestID), nullptr, nullptr},
    {"Results", 2, Kind::kRepMessage, 2, 1, {0x12, 0x0}, offsetof(QueuesUpstreamResponse, Results), &kInfo_SendQueueMessageResult, nullptr},
    {"IsError", 3, Kind::kBool, 0, 1, {0x18, 0x0}, offsetof(QueuesUpstreamResponse, IsError), nullptr, nullptr},
    {"Error", 4, Kind::kString, 2, 1, {0x22, 0x0}, offsetof(QueuesUpstreamResponse, Error), nullptr, nullptr},
};
constinit const MessageInfo kInfo_QueuesUpstreamResponse = {"QueuesUpstreamResponse", kFields_QueuesUpstreamResponse, offsetof(QueuesUpstreamResponse, XXX_unrecognized), kOps<QueuesUpstreamResponse>, {-1, 0, 1, 2, 3, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}};
TORVAN_RECORD_IMPL(QueuesUpstreamResponse)

constinit static const FieldInfo kFields_QueuesDownstreamRequest[] = {
    {"RequestID", 1, Kind::kString, 2, 1, {0xa, 0x0}, offsetof(QueuesDownstreamRequest, RequestID), nullptr, nullptr},
    {"ClientID", 2, Kind::kString, 2, 1, {0x12, 0x0}, offsetof(QueuesDownstreamRequest, ClientID), nullptr, nullptr},
    {"RequestTypeData", 3, Kind::kEnum, 0, 1, {0x18, 0x0}, offsetof(QueuesDownstreamRequest, RequestTypeData), nullptr, &kQueuesDownstreamRequestTypeInfo},
    {"Channel", 4, Kind::kString, 2, 1, {0x22, 0x0}, offsetof(QueuesDownstreamRequest, Channel), nullptr, nullptr},
    {"MaxItems", 5, Kind::kInt32, 0, 1, {0x28, 0x0}, offsetof(QueuesDownstreamRequest, MaxItems), nullptr, nullptr},
    {"WaitTimeout", 6, Kind::kInt32, 0, 1, {0x30, 0x0}, offsetof(QueuesDownstreamRequest, WaitTimeout), nullptr, nullptr},
    {"AutoAck", 7, Kind::kBool, 0, 1, {0x38, 0x0}, offsetof(QueuesDownstreamRequest, AutoAck), nullptr, nullptr},
    {"ReQueueChannel", 8, Kind::kString, 2, 1, {0x42, 0x0}, offsetof(QueuesDownstreamRequest, ReQueueChannel), nullptr, nullptr},
    {"SequenceRange", 9, Kind::kRepInt64, 2, 1, {0x4a, 0x0}, offsetof(QueuesDownstreamRequest, SequenceRange), nullptr, nullptr},
    {"RefTransactionId", 10, Kind::kString, 2, 1, {0x52, 0x0}, offsetof(QueuesDownstreamRequest, RefTransactionId), nullptr, nullptr},
    {"Metadata", 12, Kind::kMapSS, 2, 1, {0x62, 0x0}, offsetof(QueuesDownstreamRequest, Metadata), nullptr, nullptr},
};
constinit const MessageInfo kInfo_QueuesDownstreamRequest = {"QueuesDownstreamRequest", kFields_QueuesDownstreamRequest, offsetof(QueuesDownstreamRequest, XXX_unrecognized), kOps<QueuesDownstreamRequest>, {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, -1, 10, -1, -1, -1, -1}};
TORVAN_RECORD_IMPL(QueuesDownstreamRequest)

constinit static const FieldInfo kFields_QueuesDownstreamResponse[] = {
    {"TransactionId", 1, Kind::kString, 2, 1, {0xa, 0x0}, offsetof(QueuesDownstreamResponse, TransactionId), nullptr, nullptr},
    {"RefRequestId", 2, Kind::kString, 2, 1, {0x12, 0x0}, offsetof(QueuesDownstreamResponse, RefRequestId), nullptr, nullptr},
    {"RequestTypeData", 3, Kind::kEnum, 0, 1, {0x18, 0x0}, offsetof(QueuesDownstreamResponse, RequestTypeData), nullptr, &kQueuesDownstreamRequestTypeInfo},
    {"Messages", 4, Kind::kRepMessage, 2, 1, {0x22, 0x0}, offsetof(QueuesDownstreamResponse, Messages), &kInfo_QueueMessage, nullptr},
    {"ActiveOffsets", 5, Kind::kRepInt64, 2, 1, {0x2a, 0x0}, offsetof(QueuesDownstreamResponse, ActiveOffsets), nullptr, nullptr},
    {"IsError", 6, Kind::kBool, 0, 1, {0x30, 0x0}, offsetof(QueuesDownstreamResponse, IsError), nullptr, nullptr},
    {"Error", 7, Kind::kString, 2, 1, {0x3a, 0x0}, offsetof(QueuesDownstreamResponse, Error), nullptr, nullptr},
    {"TransactionComplete", 8, Kind::kBool, 0, 1, {0x40, 0x0}, offsetof(QueuesDownstreamResponse, TransactionComplete), nullptr, nullptr},
    {"Metadata", 9, Kind::kMapSS, 2, 1, {0x4a, 0x0}, offsetof(QueuesDownstreamResponse, Metadata), nullptr, nullptr},
};
constinit const MessageInfo kInfo_QueuesDownstreamResponse = {"QueuesDownstreamResponse", kFields_QueuesDownstreamResponse, offsetof(QueuesDownstreamResponse, XXX_unrecognized), kOps<QueuesDownstreamResponse>, {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, -1, -1, -1, -1, -1, -1, -1}};
TORVAN_RECORD_IMPL(QueuesDownstreamResponse)

constinit static const FieldInfo kFields_QueueInfo[] = {
    {"Name", 1, Kind::kString, 2, 1, {0xa, 0x0}, offsetof(QueueInfo, Name), nullptr, nullptr},
    {"Messages", 2, Kind::kInt64, 0, 1, {0x10, 0x0}, offsetof(QueueInfo, Messages), nullptr, nullptr},
    {"Bytes", 3, Kind::kInt64, 0, 1, {0x18, 0x0}, offsetof(QueueInfo, Bytes), nullptr, nullptr},
    {"FirstSequence", 4, Kind::kInt64, 0, 1, {0x20, 0x0}, offsetof(QueueInfo, FirstSequence), nullptr, nullptr},
    {"LastSequence", 5, Kind::kInt64, 0, 1, {0x28, 0x0}, offsetof(QueueInfo, LastSequence), nullptr, nullptr},
    {"Sent", 6, Kind::kInt64, 0, 1, {0x30, 0x0}, offsetof(QueueInfo, Sent), nullptr, nullptr},
    {"Delivered", 7, Kind::kInt64, 0, 1, {0x38, 0x0}, offsetof(QueueInfo, Delivered), nullptr, nullptr},
    {"Waiting", 8, Kind::kInt64, 0, 1, {0x40, 0x0}, offsetof(QueueInfo, Waiting), nullptr, nullptr},
    {"Subscribers", 9, Kind::kInt64, 0, 1, {0x48, 0x0}, offsetof(QueueInfo, Subscribers), nullptr, nullptr},
};
constinit const MessageInfo kInfo_QueueInfo = {"QueueInfo", kFields_QueueInfo, offsetof(QueueInfo, XXX_unrecognized), kOps<QueueInfo>, {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, -1, -1, -1, -1, -1, -1, -1}};
TORVAN_RECORD_IMPL(QueueInfo)

constinit static const FieldInfo kFields_QueuesInfo[] = {
    {"TotalQueue", 1, Kind::kInt32, 0, 1, {0x8, 0x0}, offsetof(QueuesInfo, TotalQueue), nullptr, nullptr},
    {"Sent", 2, Kind::kInt64, 0, 1, {0x10, 0x0}, offsetof(QueuesInfo, Sent), nullptr, nullptr},
    {"Delivered", 3, Kind::kInt64, 0, 1, {0x18, 0x0}, offsetof(QueuesInfo, Delivered), nullptr, nullptr},
    {"Waiting", 4, Kind::kInt64, 0, 1, {0x20, 0x0}, offsetof(QueuesInfo, Waiting), nullptr, nullptr},
    {"Queues", 5, Kind::kRepMessage, 2, 1, {0x2a, 0x0}, offsetof(QueuesInfo, Queues), &kInfo_QueueInfo, nullptr},
};
constinit const MessageInfo kInfo_QueuesInfo = {"QueuesInfo", kFields_QueuesInfo, offsetof(QueuesInfo, XXX_unrecognized), kOps<QueuesInfo>, {-1, 0, 1, 2, 3, 4, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}};
TORVAN_RECORD_IMPL(QueuesInfo)

constinit static const FieldInfo kFields_QueuesInfoRequest[] = {
    {"RequestID", 1, Kind::kString, 2, 1, {0xa, 0x0}, offsetof(QueuesInfoRequest, RequestID), nullptr, nullptr},
    {"QueueName", 2, Kind::kString, 2, 1, {0x12, 0x0}, offsetof(QueuesInfoRequest, QueueName), nullptr, nullptr},
};
constinit const MessageInfo kInfo_QueuesInfoRequest = {"QueuesInfoRequest", kFields_QueuesInfoRequest, offsetof(QueuesInfoRequest, XXX_unrecognized), kOps<QueuesInfoRequest>, {-1, 0, 1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}};
TORVAN_RECORD_IMPL(QueuesInfoRequest)

constinit static const FieldInfo kFields_QueuesInfoResponse[] = {
    {"RefRequestID", 1, Kind::kString, 2, 1, {0xa, 0x0}, offsetof(QueuesInfoResponse, RefRequestID), nullptr, nullptr},
    {"Info", 2, Kind::kMessage, 2, 1, {0x12, 0x0}, offsetof(QueuesInfoResponse, Info), &kInfo_QueuesInfo, nullptr},
};
constinit const MessageInfo kInfo_QueuesInfoResponse = {"QueuesInfoResponse", kFields_QueuesInfoResponse, offsetof(QueuesInfoResponse, XXX_unrecognized), kOps<QueuesInfoResponse>, {-1, 0, 1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}};
TORVAN_RECORD_IMPL(QueuesInfoResponse)

constinit static const FieldInfo kFields_TopicsUpstreamRequest[] = {
    {"RequestID", 1, Kind::kString, 2, 1, {0xa, 0x0}, offsetof(TopicsUpstreamRequest, RequestID), nullptr, nullptr},
    {"RequestTypeData", 2, Kind::kEnum, 0, 1, {0x10, 0x0}, offsetof(TopicsUpstreamRequest, RequestTypeData), nullptr, &kTopicsUpstreamRequestTypeInfo},
    {"ClientID", 3, Kind::kString, 2, 1, {0x1a, 0x0}, offsetof(TopicsUpstreamRequest, ClientID), nullptr, nullptr},
    {"Messages", 4, Kind::kRepMessage, 2, 1, {0x22, 0x0}, offsetof(TopicsUpstreamRequest, Messages), &kInfo_QueueMessage, nullptr},
};
constinit const MessageInfo kInfo_TopicsUpstreamRequest = {"TopicsUpstreamRequest", kFields_TopicsUpstreamRequest, offsetof(TopicsUpstreamRequest, XXX_unrecognized), kOps<TopicsUpstreamRequest>, {-1, 0, 1, 2, 3, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}};
TORVAN_RECORD_IMPL(TopicsUpstreamRequest)

constinit static const FieldInfo kFields_TopicsUpstreamResponse[] = {
    {"RefRequestID", 1, Kind::kString, 2, 1, {0xa, 0x0}, offsetof(TopicsUpstreamResponse, RefRequestID), nullptr, nullptr},
    {"RequestTypeData", 2, Kind::kEnum, 0, 1, {0x10, 0x0}, offsetof(TopicsUpstreamResponse, RequestTypeData), nullptr, &kTopicsUpstreamRequestTypeInfo},
    {"TopicResults", 3, Kind::kMapSM, 2, 1, {0x1a, 0x0}, offsetof(TopicsUpstreamResponse, TopicResults), &kInfo_SendTopicResults, nullptr},
    {"IsError", 4, Kind::kBool, 0, 1, {0x20, 0x0}, offsetof(TopicsUpstreamResponse, IsError), nullptr, nullptr},
    {"Error", 5, Kind::kString, 2, 1, {0x2a, 0x0}, offsetof(TopicsUpstreamResponse, Error), nullptr, nullptr},
};
constinit const MessageInfo kInfo_TopicsUpstreamResponse = {"TopicsUpstreamResponse", kFields_TopicsUpstreamResponse, offsetof(TopicsUpstreamResponse, XXX_unrecognized), kOps<TopicsUpstreamResponse>, {-1, 0, 1, 2, 3, 4, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}};
TORVAN_RECORD_IMPL(TopicsUpstreamResponse)

constinit static const FieldInfo kFields_SendPartitionResults[] = {
    {"PartitionResults", 1, Kind::kRepMessage, 2, 1, {0xa, 0x0}, offsetof(SendPartitionResults, PartitionResults), &kInfo_SendQueueMessageResult, nullptr},
};
constinit const MessageInfo kInfo_SendPartitionResults = {"SendPartitionResults", kFields_SendPartitionResults, offsetof(SendPartitionResults, XXX_unrecognized), kOps<SendPartitionResults>, {-1, 0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}};
TORVAN_RECORD_IMPL(SendPartitionResults)

constinit static const FieldInfo kFields_SendTopicResults[] = {
    {"TopicResults", 1, Kind::kMapIM, 2, 1, {0xa, 0x0}, offsetof(SendTopicResults, TopicResults), &kInfo_SendPartitionResults, nullptr},
};
constinit const MessageInfo kInfo_SendTopicResults = {"SendTopicResults", kFields_SendTopicResults, offsetof(SendTopicResults, XXX_unrecognized), kOps<SendTopicResults>, {-1, 0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}};
TORVAN_RECORD_IMPL(SendTopicResults)

constinit static const FieldInfo kFields_TopicRecordHeader[] = {
    {"Key", 1, Kind::kString, 2, 1, {0xa, 0x0}, offsetof(TopicRecordHeader, Key), nullptr, nullptr},
    {"Value", 2, Kind::kBytes, 2, 1, {0x12, 0x0}, offsetof(TopicRecordHeader, Value), nullptr, nullptr},
};
constinit const MessageInfo kInfo_TopicRecordHeader = {"TopicRecordHeader", kFields_TopicRecordHeader, offsetof(TopicRecordHeader, XXX_unrecognized), kOps<TopicRecordHeader>, {-1, 0, 1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}};
TORVAN_RECORD_IMPL(TopicRecordHeader)

constinit static const FieldInfo kFields_TopicRecord[] = {
    {"Headers", 1, Kind::kRepMessage, 2, 1, {0xa, 0x0}, offsetof(TopicRecord, Headers), &kInfo_TopicRecordHeader, nullptr},
    {"Topic", 2, Kind::kString, 2, 1, {0x12, 0x0}, offsetof(TopicRecord, Topic), nullptr, nullptr},
    {"Partition", 3, Kind::kUint32, 0, 1, {0x18, 0x0}, offsetof(TopicRecord, Partition), nullptr, nullptr},
    {"Timestamp", 4, Kind::kUint64, 0, 1, {0x20, 0x0}, offsetof(TopicRecord, Timestamp), nullptr, nullptr},
    {"Key", 5, Kind::kBytes, 2, 1, {0x2a, 0x0}, offsetof(TopicRecord, Key), nullptr, nullptr},
    {"Value", 6, Kind::kBytes, 2, 1, {0x32, 0x0}, offsetof(TopicRecord, Value), nullptr, nullptr},
};
constinit const MessageInfo kInfo_TopicRecord = {"TopicRecord", kFields_TopicRecord, offsetof(TopicRecord, XXX_unrecognized), kOps<TopicRecord>, {-1, 0, 1, 2, 3, 4, 5, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}};
TORVAN_RECORD_IMPL(TopicRecord)

constinit static const FieldInfo kFields_TopicPartition[] = {
    {"Topic", 1, Kind::kString, 2, 1, {0xa, 0x0}, offsetof(TopicPartition, Topic), nullptr, nullptr},
    {"Partition", 2, Kind::kUint32, 0, 1, {0x10, 0x0}, offsetof(TopicPartition, Partition), nullptr, nullptr},
};
constinit const MessageInfo kInfo_TopicPartition = {"TopicPartition", kFields_TopicPartition, offsetof(TopicPartition, XXX_unrecognized), kOps<TopicPartition>, {-1, 0, 1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}};
TORVAN_RECORD_IMPL(TopicPartition)

constinit static const FieldInfo kFields_TopicsSubscriptionRequest[] = {
    {"SubscriptionRequestType", 1, Kind::kEnum, 0, 1, {0x8, 0x0}, offsetof(TopicsSubscriptionRequest, SubscriptionRequestType), nullptr, &kTopicsSubscriptionRequestTypeInfo},
    {"Topics", 2, Kind::kRepString, 2, 1, {0x12, 0x0}, offsetof(TopicsSubscriptionRequest, Topics), nullptr, nullptr},
    {"TopicPartitions", 3, Kind::kRepMessage, 2, 1, {0x1a, 0x0}, offsetof(TopicsSubscriptionRequest, TopicPartitions), &kInfo_TopicPartition, nullptr},
    {"GroupID", 4, Kind::kString, 2, 1, {0x22, 0x0}, offsetof(TopicsSubscriptionRequest, GroupID), nullptr, nullptr},
    {"MemberID", 5, Kind::kString, 2, 1, {0x2a, 0x0}, offsetof(TopicsSubscriptionRequest, MemberID), nullptr, nullptr},
    {"IsStatic", 6, Kind::kBool, 0, 1, {0x30, 0x0}, offsetof(TopicsSubscriptionRequest, IsStatic), nullptr, nullptr},
    {"SubscriptionStrategyType", 7, Kind::kEnum, 0, 1, {0x38, 0x0}, offsetof(TopicsSubscriptionRequest, SubscriptionStrategyType), nullptr, &kTopicsSubscriptionStrategyTypeInfo},
    {"SubscriptionOffsetType", 8, Kind::kEnum, 0, 1, {0x40, 0x0}, offsetof(TopicsSubscriptionRequest, SubscriptionOffsetType), nullptr, &kTopicsSubscriptionOffsetTypeInfo},
};
constinit const MessageInfo kInfo_TopicsSubscriptionRequest = {"TopicsSubscriptionRequest", kFields_TopicsSubscriptionRequest, offsetof(TopicsSubscriptionRequest, XXX_unrecognized), kOps<TopicsSubscriptionRequest>, {-1, 0, 1, 2, 3, 4, 5, 6, 7, -1, -1, -1, -1, -1, -1, -1, -1}};
TORVAN_RECORD_IMPL(TopicsSubscriptionRequest)

constinit static const FieldInfo kFields_TopicsSubscriptionEvent[] = {
    {"SubscriptionID", 1, Kind::kString, 2, 1, {0xa, 0x0}, offsetof(TopicsSubscriptionEvent, SubscriptionID), nullptr, nullptr},
    {"SubscriptionEventType", 2, Kind::kEnum, 0, 1, {0x10, 0x0}, offsetof(TopicsSubscriptionEvent, SubscriptionEventType), nullptr, &kTopicsSubscriptionEventTypeInfo},
    {"GroupID", 3, Kind::kString, 2, 1, {0x1a, 0x0}, offsetof(TopicsSubscriptionEvent, GroupID), nullptr, nullptr},
    {"MemberID", 4, Kind::kString, 2, 1, {0x22, 0x0}, offsetof(TopicsSubscriptionEvent, MemberID), nullptr, nullptr},
    {"Assigned", 5, Kind::kRepMessage, 2, 1, {0x2a, 0x0}, offsetof(TopicsSubscriptionEvent, Assigned), &kInfo_TopicPartition, nullptr},
    {"ReSyncAt", 6, Kind::kInt64, 0, 1, {0x30, 0x0}, offsetof(TopicsSubscriptionEvent, ReSyncAt), nullptr, nullptr},
    {"IsError", 15, Kind::kBool, 0, 1, {0x78, 0x0}, offsetof(TopicsSubscriptionEvent, IsError), nullptr, nullptr},
    {"Error", 16, Kind::kString, 2, 2, {0x82, 0x1}, offsetof(TopicsSubscriptionEvent, Error), nullptr, nullptr},
};
constinit const MessageInfo kInfo_TopicsSubscriptionEvent = {"TopicsSubscriptionEvent", kFields_TopicsSubscriptionEvent, offsetof(TopicsSubscriptionEvent, XXX_unrecognized), kOps<TopicsSubscriptionEvent>, {-1, 0, 1, 2, 3, 4, 5, -1, -1, -1, -1, -1, -1, -1, -1, 6, 7}};
TORVAN_RECORD_IMPL(TopicsSubscriptionEvent)

constinit static const FieldInfo kFields_TopicsDownstreamRequest[] = {
    {"RequestID", 1, Kind::kString, 2, 1, {0xa, 0x0}, offsetof(TopicsDownstreamRequest, RequestID), nullptr, nullptr},
    {"DownstreamRequestType", 2, Kind::kEnum, 0, 1, {0x10, 0x0}, offsetof(TopicsDownstreamRequest, DownstreamRequestType), nullptr, &kTopicsDownstreamRequestTypeInfo},
    {"Data", 3, Kind::kBytes, 2, 1, {0x1a, 0x0}, offsetof(TopicsDownstreamRequest, Data), nullptr, nullptr},
};
constinit const MessageInfo kInfo_TopicsDownstreamRequest = {"TopicsDownstreamRequest", kFields_TopicsDownstreamRequest, offsetof(TopicsDownstreamRequest, XXX_unrecognized), kOps<TopicsDownstreamRequest>, {-1, 0, 1, 2, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}};
TORVAN_RECORD_IMPL(TopicsDownstreamRequest)

constinit static const FieldInfo kFields_TopicsDownstreamResponse[] = {
    {"TransactionID", 1, Kind::kString, 2, 1, {0xa, 0x0}, offsetof(TopicsDownstreamResponse, TransactionID), nullptr, nullptr},
    {"RefRequestID", 2, Kind::kString, 2, 1, {0x12, 0x0}, offsetof(TopicsDownstreamResponse, RefRequestID), nullptr, nullptr},
    {"Data", 3, Kind::kBytes, 2, 1, {0x1a, 0x0}, offsetof(TopicsDownstreamResponse, Data), nullptr, nullptr},
    {"IsError", 15, Kind::kBool, 0, 1, {0x78, 0x0}, offsetof(TopicsDownstreamResponse, IsError), nullptr, nullptr},
    {"Error", 16, Kind::kString, 2, 2, {0x82, 0x1}, offsetof(TopicsDownstreamResponse, Error), nullptr, nullptr},
};
constinit const MessageInfo kInfo_TopicsDownstreamResponse = {"TopicsDownstreamResponse", kFields_TopicsDownstreamResponse, offsetof(TopicsDownstreamResponse, XXX_unrecognized), kOps<TopicsDownstreamResponse>, {-1, 0, 1, 2, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 3, 4}};
TORVAN_RECORD_IMPL(TopicsDownstreamResponse)

constinit static const MessageInfo* const kMessageList[] = {
    &kInfo_PingResult,
    &kInfo_Empty,
    &kInfo_Result,
    &kInfo_Event,
    &kInfo_EventReceive,
    &kInfo_Subscribe,
    &kInfo_Request,
    &kInfo_Response,
    &kInfo_QueueMessage,
    &kInfo_QueueMessagesBatchRequest,
    &kInfo_QueueMessagesBatchResponse,
    &kInfo_QueueMessageAttributes,
    &kInfo_QueueMessagePolicy,
    &kInfo_SendQueueMessageResult,
    &kInfo_ReceiveQueueMessagesRequest,
    &kInfo_ReceiveQueueMessagesResponse,
    &kInfo_AckAllQueueMessagesRequest,
    &kInfo_AckAllQueueMessagesResponse,
    &kInfo_StreamQueueMessagesRequest,
    &kInfo_StreamQueueMessagesResponse,
    &kInfo_QueuesUpstreamRequest,
    &kInfo_QueuesUpstreamResponse,
    &kInfo_QueuesDownstreamRequest,
    &kInfo_QueuesDownstreamResponse,
    &kInfo_QueueInfo,
    &kInfo_QueuesInfo,
    &kInfo_QueuesInfoRequest,
    &kInfo_QueuesInfoResponse,
    &kInfo_TopicsUpstreamRequest,
    &kInfo_TopicsUpstreamResponse,
    &kInfo_SendPartitionResults,
    &kInfo_SendTopicResults,
    &kInfo_TopicRecordHeader,
    &kInfo_TopicRecord,
    &kInfo_TopicPartition,
    &kInfo_TopicsSubscriptionRequest,
    &kInfo_TopicsSubscriptionEvent,
    &kInfo_TopicsDownstreamRequest,
    &kInfo_TopicsDownstreamResponse,
};
std::span<const MessageInfo* const> AllMessages() { return kMessageList; }

}  // namespace torvan::protobuf
