// The streaming protocol's records, carried as proto3 payloads of
// message-server messages (schema "protocol.proto", package "pb").
//
// Each record holds exactly its fields as public members: no store for
// fields it does not define, no cached size. Strings and bytes are byte
// strings of any content. An empty string, a zero and false are "not set" and
// are not written. Field numbers, wire types and value forms are frozen:
// stored streaming messages are MsgProto encodings. Operations: record.h.
#pragma once

#include <cstdint>
#include <string>

#include "broker/client/divo/pb/record.h"

namespace torvan::broker::client::divo::pb {

// Where a subscription's delivery starts. Any 32-bit value decodes; the
// server refuses values outside 0..4.
enum class StartPosition : int32_t {
  NewOnly = 0,         // the first message published after the subscription
  LastReceived = 1,    // the last message stored
  TimeDeltaStart = 2,  // the first message not older than StartTimeDelta
  SequenceStart = 3,   // the message of sequence StartSequence
  First = 4,           // the oldest message stored
};
// The value's name, or its number in decimal when it has none.
std::string String(StartPosition v);

// A publication, sent by a client to the publish subject.
struct PubMsg {
  std::string ClientID;  // 1
  std::string Guid;      // 2: fresh per message, returned in the PubAck
  std::string Subject;   // 3: the channel
  std::string Reply;     // 4
  std::string Data;      // 5 (bytes)
  std::string ConnID;    // 6 (bytes)
  std::string Sha256;    // 10 (bytes): carried only
  TORVAN_PROTO3_RECORD(PubMsg);
};

// The encoding of a PubMsg with these fields (Reply and Sha256 empty), the
// same bytes as PubMsg::Marshal, written straight from the caller's views:
// a publish copies its payload once, into the one buffer it sends.
std::string MarshalPubMsg(std::string_view clientID, std::string_view guid, std::string_view subject,
                          std::string_view data, std::string_view connID);

// The server's acknowledgement of one publication.
struct PubAck {
  std::string Guid;   // 1
  std::string Error;  // 2: empty when stored
  TORVAN_PROTO3_RECORD(PubAck);
};

// A message of a channel as stored, replicated and delivered.
struct MsgProto {
  uint64_t Sequence = 0;         // 1
  std::string Subject;           // 2
  std::string Reply;             // 3
  std::string Data;              // 4 (bytes)
  int64_t Timestamp = 0;         // 5: nanoseconds since the Unix epoch
  bool Redelivered = false;      // 6
  uint32_t RedeliveryCount = 0;  // 7
  uint32_t CRC32 = 0;            // 10: carried only
  TORVAN_PROTO3_RECORD(MsgProto);
};

// A subscriber's acknowledgement of one delivered message.
struct Ack {
  std::string Subject;   // 1
  uint64_t Sequence = 0;  // 2
  TORVAN_PROTO3_RECORD(Ack);
};

// A client's request to attach, sent to the discovery subject.
struct ConnectRequest {
  std::string ClientID;      // 1
  std::string HeartbeatInbox;  // 2
  int32_t Protocol = 0;      // 3
  std::string ConnID;        // 4 (bytes)
  int32_t PingInterval = 0;  // 5: seconds
  int32_t PingMaxOut = 0;    // 6
  TORVAN_PROTO3_RECORD(ConnectRequest);
};

// The server's answer to a ConnectRequest.
struct ConnectResponse {
  std::string PubPrefix;         // 1
  std::string SubRequests;       // 2
  std::string UnsubRequests;     // 3
  std::string CloseRequests;     // 4
  std::string Error;             // 5
  std::string SubCloseRequests;  // 6: empty when subscription close is not offered
  std::string PingRequests;      // 7
  int32_t PingInterval = 0;      // 8: seconds
  int32_t PingMaxOut = 0;        // 9
  int32_t Protocol = 0;          // 10
  std::string PublicKey;         // 100: carried only
  TORVAN_PROTO3_RECORD(ConnectResponse);
};

// A client's keep-alive request.
struct Ping {
  std::string ConnID;  // 1 (bytes)
  TORVAN_PROTO3_RECORD(Ping);
};

// The server's answer to a Ping: empty while it knows the connection.
struct PingResponse {
  std::string Error;  // 1
  TORVAN_PROTO3_RECORD(PingResponse);
};

// A request to create a subscription.
struct SubscriptionRequest {
  std::string ClientID;      // 1
  std::string Subject;       // 2
  std::string QGroup;        // 3
  std::string Inbox;         // 4: the delivery inbox
  int32_t MaxInFlight = 0;   // 5
  int32_t AckWaitInSecs = 0;  // 6
  std::string DurableName;   // 7
  pb::StartPosition StartPosition = pb::StartPosition::NewOnly;  // 10
  uint64_t StartSequence = 0;  // 11
  int64_t StartTimeDelta = 0;  // 12: nanoseconds
  TORVAN_PROTO3_RECORD(SubscriptionRequest);
};

// The server's answer to a SubscriptionRequest or an UnsubscribeRequest.
// Field 1 is not defined.
struct SubscriptionResponse {
  std::string AckInbox;  // 2
  std::string Error;     // 3
  TORVAN_PROTO3_RECORD(SubscriptionResponse);
};

// A request to unsubscribe or to close a subscription.
struct UnsubscribeRequest {
  std::string ClientID;     // 1
  std::string Subject;      // 2
  std::string Inbox;        // 3: the ack inbox, or the delivery inbox
  std::string DurableName;  // 4
  TORVAN_PROTO3_RECORD(UnsubscribeRequest);
};

// A request to detach a client.
struct CloseRequest {
  std::string ClientID;  // 1
  TORVAN_PROTO3_RECORD(CloseRequest);
};

// The server's answer to a CloseRequest.
struct CloseResponse {
  std::string Error;  // 1
  TORVAN_PROTO3_RECORD(CloseResponse);
};

}  // namespace torvan::broker::client::divo::pb
