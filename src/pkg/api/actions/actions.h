// The records of the dashboard's actions: the action envelope, one request
// record per action type with its parsing and validation, and the response
// and feed records the management API writes back.
//
//   auto env = ReadRequest(body);                 // {"type": ..., "data": {...}}
//   SendQueueMessageRequest r;
//   if (auto err = r.ParseRequest(*env)) ...;     // type, data, decoding, validation
//   use(r.Channel, r.TagsKeyValue());
//
// JSON numbers are taken as 64-bit floating-point values, as the dashboard's
// JavaScript sends them: an integer field takes a number only when it is
// integral and within the field's range, otherwise decoding fails. Unknown
// keys are ignored; absent keys and null leave a field at its zero value. A
// body is absent only when "body" is missing or null.
//
// The records are plain values: one task at a time uses each.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace torvan::pkg::api::actions {

namespace base = torvan::base;
using Json = nlohmann::json;
using TagMap = std::map<std::string, std::string>;

// Action types.
inline constexpr std::string_view kCreateChannel = "create_channel";
inline constexpr std::string_view kDeleteChannel = "delete_channel";
inline constexpr std::string_view kGetChartsArray = "get_charts_array";
inline constexpr std::string_view kSendQueueMessage = "send_queue_message";
inline constexpr std::string_view kPurgeQueueChannel = "purge_queue_channel";
inline constexpr std::string_view kSendPubSubMessage = "send_pubsub_message";
inline constexpr std::string_view kReceiveQueueMessages = "receive_queue_messages";
inline constexpr std::string_view kSendCQRSMessageRequest = "send_cqrs_message_request";
inline constexpr std::string_view kSendCQRSMessageResponse = "send_cqrs_message_response";

// The deepest nesting of arrays and objects an action's JSON may have. The
// records take two levels and a message body what a page sends; copying,
// converting and writing a value recurse once per level, so deeper text is
// refused before it is parsed.
inline constexpr size_t kMaxDepth = 64;

// The action envelope. Data is an object; nullopt stands for "data": null.
struct Request {
  std::string Type;
  std::optional<Json> Data = Json::object();

  Request& SetType(std::string t);
  Request& SetData(std::optional<Json> d);
};

// Reads an envelope from a request body as the action endpoint does: it
// starts with an empty data map, so a body without "data" keeps it while
// "data": null removes it. The body must be a JSON object whose "type" is a
// text and whose "data" is an object or null, nested at most kMaxDepth deep.
base::Result<Request> ReadRequest(std::string_view body);

// Writes the data map as JSON text and reads that text into `out` through
// its decoder: the record receives exactly the keys of the map.
template <class R>
base::Error transformJsonMapToStruct(const Json& data, R& out) {
  std::string text;
  try {
    text = data.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return base::Error::New(e.what());
  }
  return out.Decode(text);
}

// Parses "key=value" pairs joined by "," into `into` (later keys replace
// earlier ones). Nothing is trimmed; a part that is not exactly one key and
// one value fails with "invalid tag %s", keeping the pairs before it.
base::Error ParseTags(std::string_view tags, TagMap& into);

struct CreateChannelRequest {
  std::string Type;
  std::string Name;

  base::Error ParseRequest(const Request& r);
  base::Error Validate();
  base::Error Decode(std::string_view json);
};

struct DeleteChannelRequest {
  std::string Channel;
  std::string Type;

  base::Error ParseRequest(const Request& r);
  base::Error Validate();
  base::Error Decode(std::string_view json);
};

struct GetChartsArrayDataRequest {
  std::string Channel;
  std::string Client;
  std::string TimeRange;
  int64_t TimeZone = 0;

  bool IsChannel() const { return !Channel.empty(); }
  bool IsClient() const { return !Client.empty(); }
  base::Error ParseRequest(const Request& r);
  base::Error Validate();
  base::Error Decode(std::string_view json);
};

struct PurgeQueueChannelRequest {
  std::string Channel;

  base::Error ParseRequest(const Request& r);
  base::Error Validate();
  base::Error Decode(std::string_view json);
};

struct ReceiveQueueMessagesRequest {
  std::string Channel;
  bool IsPeek = false;
  int64_t Count = 0;

  base::Error ParseRequest(const Request& r);
  base::Error Validate();
  base::Error Decode(std::string_view json);
};

struct SendQueueMessageRequest {
  std::string MessageId;
  std::string Channel;
  std::string ClientId;  // read, never used: the web client sends its own id
  std::string Metadata;
  std::optional<Json> Body;
  std::string Tags;
  int64_t MaxReceiveCount = 0;
  std::string MaxReceiveQueue;
  int64_t ExpirationAt = 0;  // seconds after sending
  int64_t DelayedTo = 0;     // seconds before delivery
  TagMap tagsKeyValue;

  const TagMap& TagsKeyValue() const { return tagsKeyValue; }
  base::Error ParseRequest(const Request& r);
  base::Error Validate();
  base::Error Decode(std::string_view json);
};

struct SendPubSubMessageRequest {
  std::string MessageId;
  std::string Channel;
  std::string ClientId;  // read, never used
  std::string Metadata;
  std::optional<Json> Body;
  std::string Tags;
  bool IsEvents = false;  // false: an events-store event
  TagMap tagsKeyValue;

  const TagMap& TagsKeyValue() const { return tagsKeyValue; }
  base::Error ParseRequest(const Request& r);
  base::Error Validate();
  base::Error Decode(std::string_view json);
};

struct SendCQRSMessageRequest {
  std::string RequestId;
  std::string Channel;
  std::string Metadata;
  std::optional<Json> Body;
  std::string Tags;
  bool IsCommands = false;  // false: a query
  int64_t Timeout = 0;      // seconds
  TagMap tagsKeyValue;

  const TagMap& TagsKeyValue() const { return tagsKeyValue; }
  base::Error ParseRequest(const Request& r);
  base::Error Validate();
  base::Error Decode(std::string_view json);
};

struct SendCQRSMessageResponse {
  std::string RequestId;
  std::string ReplyChannel;
  std::string Metadata;
  std::optional<Json> Body;
  std::string Tags;
  bool Executed = false;
  std::string Error;
  TagMap tagsKeyValue;

  const TagMap& TagsKeyValue() const { return tagsKeyValue; }
  // An error with the text of Error, or none when it is empty.
  base::Error GetError() const;
  base::Error ParseRequest(const Request& r);
  base::Error Validate();
  base::Error Decode(std::string_view json);
};

// Responses.

// Times are given as Unix nanoseconds and written in the server's local
// time zone.
struct SendQueueMessageResponse {
  std::string MessageId;
  std::string SentAt;     // RFC 3339 to the second, with the zone offset
  std::string ExpiresAt;  // "YYYY-MM-DD HH:MM:SS", empty for 0
  std::string DelayedTo;  // as ExpiresAt

  SendQueueMessageResponse& SetMessageId(std::string id);
  SendQueueMessageResponse& SetSentAt(int64_t unixNanos);
  SendQueueMessageResponse& SetExpiresAt(int64_t unixNanos);
  SendQueueMessageResponse& SetDelayedTo(int64_t unixNanos);
};

struct ReceiveQueueMessageResponse {
  std::string MessageId;
  std::string ClientId;
  std::string Metadata;
  Json Body;
  int64_t Timestamp = 0;  // Unix ms
  int64_t Sequence = 0;
  std::string Tags;  // JSON object text, or empty
  int64_t ReceivedCount = 0;
  std::string ReRoutedFrom;
  int64_t ExpirationAt = 0;  // Unix ms
  int64_t DelayedTo = 0;     // Unix ms

  ReceiveQueueMessageResponse& SetMessageId(std::string v);
  ReceiveQueueMessageResponse& SetClientId(std::string v);
  ReceiveQueueMessageResponse& SetMetadata(std::string v);
  ReceiveQueueMessageResponse& SetBody(Json v);
  ReceiveQueueMessageResponse& SetTags(std::string v);
  ReceiveQueueMessageResponse& SetSequence(int64_t v);
  ReceiveQueueMessageResponse& SetReceivedCount(int64_t v);
  ReceiveQueueMessageResponse& SetReRoutedFrom(std::string v);
  // Unix nanoseconds, stored as Unix milliseconds rounded towards minus
  // infinity.
  ReceiveQueueMessageResponse& SetTimestamp(int64_t unixNanos);
  ReceiveQueueMessageResponse& SetExpirationAt(int64_t unixNanos);
  ReceiveQueueMessageResponse& SetDelayedTo(int64_t unixNanos);
};

struct ReceiveCQRSResponse {
  std::string Metadata;
  std::optional<Json> Body;
  std::string Tags;
  int64_t Timestamp = 0;
  bool Executed = false;
  std::string Error;

  ReceiveCQRSResponse& SetMetadata(std::string v);
  ReceiveCQRSResponse& SetBody(std::optional<Json> v);
  ReceiveCQRSResponse& SetTags(std::string v);
  ReceiveCQRSResponse& SetTimestamp(int64_t v);
  ReceiveCQRSResponse& SetExecuted(bool v);
  ReceiveCQRSResponse& SetError(std::string v);
};

struct PurgeQueueChannelResponse {
  uint64_t Count = 0;
  PurgeQueueChannelResponse& SetCount(uint64_t v);
};

// Feeds.

struct SubscribePubSubMessage {
  std::string MessageId;
  std::string Metadata;
  Json Body;
  int64_t Timestamp = 0;  // Unix ms
  std::string Tags;
  int64_t Sequence = 0;

  SubscribePubSubMessage& SetMessageId(std::string v);
  SubscribePubSubMessage& SetMetadata(std::string v);
  SubscribePubSubMessage& SetBody(Json v);
  SubscribePubSubMessage& SetTimestamp(int64_t unixMillis);
  SubscribePubSubMessage& SetTags(std::string v);
  SubscribePubSubMessage& SetSequence(int64_t v);
};

struct SubscribeCQRSRequestMessage {
  std::string RequestId;
  std::string Metadata;
  Json Body;
  int64_t Timestamp = 0;
  std::string ReplyChannel;
  std::string Tags;
  bool IsCommand = false;

  SubscribeCQRSRequestMessage& SetRequestId(std::string v);
  SubscribeCQRSRequestMessage& SetMetadata(std::string v);
  SubscribeCQRSRequestMessage& SetBody(Json v);
  SubscribeCQRSRequestMessage& SetTimestamp(int64_t v);
  SubscribeCQRSRequestMessage& SetReplyChannel(std::string v);
  SubscribeCQRSRequestMessage& SetTags(std::string v);
  SubscribeCQRSRequestMessage& SetIsCommand(bool v);
};

using StreamQueueMessagesRequestType = std::string;
inline constexpr std::string_view kStreamQueueMessages = "stream_queue_messages";
inline constexpr std::string_view kAckQueueMessages = "ack_queue_messages";
inline constexpr std::string_view kRejectQueueMessages = "reject_queue_messages";

struct StreamQueueMessagesRequest {
  StreamQueueMessagesRequestType RequestType;
  std::string Channel;
  int64_t VisibilitySeconds = 0;
  int64_t WaitSeconds = 0;
  int64_t RefSequence = 0;

  // The whole WebSocket message is the record (no envelope).
  base::Error ParseRequest(std::string_view raw);
  base::Error Validate();
};

struct StreamQueueMessagesResponse {
  StreamQueueMessagesRequestType RequestType;
  std::optional<ReceiveQueueMessageResponse> Message;
  std::string Error;
  bool IsError = false;

  StreamQueueMessagesResponse& SetMessage(std::optional<ReceiveQueueMessageResponse> m);
  StreamQueueMessagesResponse& SetRequestType(StreamQueueMessagesRequestType t);
  StreamQueueMessagesResponse& SetError(const base::Error& err);
  base::Result<std::string> Marshal() const;
};

// The accepted time ranges of chart requests, each mapping to itself.
const std::map<std::string, std::string>& TimeRanges();

// JSON forms (keys as the dashboard reads them; empty fields left out
// where the record says so).
void to_json(Json& j, const Request& v);
void to_json(Json& j, const CreateChannelRequest& v);
void to_json(Json& j, const DeleteChannelRequest& v);
void to_json(Json& j, const GetChartsArrayDataRequest& v);
void to_json(Json& j, const PurgeQueueChannelRequest& v);
void to_json(Json& j, const ReceiveQueueMessagesRequest& v);
void to_json(Json& j, const SendQueueMessageRequest& v);
void to_json(Json& j, const SendPubSubMessageRequest& v);
void to_json(Json& j, const SendCQRSMessageRequest& v);
void to_json(Json& j, const SendCQRSMessageResponse& v);
void to_json(Json& j, const SendQueueMessageResponse& v);
void to_json(Json& j, const ReceiveQueueMessageResponse& v);
void to_json(Json& j, const ReceiveCQRSResponse& v);
void to_json(Json& j, const PurgeQueueChannelResponse& v);
void to_json(Json& j, const SubscribePubSubMessage& v);
void to_json(Json& j, const SubscribeCQRSRequestMessage& v);
void to_json(Json& j, const StreamQueueMessagesRequest& v);
void to_json(Json& j, const StreamQueueMessagesResponse& v);

// Unix nanoseconds to Unix milliseconds, rounded towards minus infinity.
int64_t FloorMillis(int64_t unixNanos);

}  // namespace torvan::pkg::api::actions
