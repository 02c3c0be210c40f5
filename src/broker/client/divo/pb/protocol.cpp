// Field tables of the streaming protocol's records; the codec is proto3.h.
#include "broker/client/divo/pb/protocol.h"

#include <cstring>
#include <utility>

#include "broker/client/divo/pb/proto3.h"

namespace torvan::broker::client::divo::pb {

using proto3::Field;

std::string String(StartPosition v) {
  // Indexed by the enum's value, so the order must follow the enumerators from 0 to 4: value 3
  // picks SequenceStart. A value outside the table, such as 9, comes out as its decimal number.
  static constexpr std::array<std::string_view, 5> kNames = {"NewOnly", "LastReceived", "TimeDeltaStart",
                                                               "SequenceStart", "First"};
  // The cast goes to a signed type, so a negative value prints as "-1" and not as a large number.
  return proto3::EnumText(kNames, static_cast<int32_t>(v));
}

// Works in two passes: the first adds up the exact size, the second fills a buffer of that size.
// The keys are spelled out here and do not come from Schema<PubMsg>, so a change to the number or
// type of one of these five fields in that table has to be made here too. With clientID "c", guid
// "g" and the rest empty, the result is 0A 01 63 12 01 67.
std::string MarshalPubMsg(std::string_view clientID, std::string_view guid, std::string_view subject,
                          std::string_view data, std::string_view connID) {
  // Length-delimited fields in field order; proto3 leaves out empty ones.
  const std::pair<char, std::string_view> fields[] = {
      {'\x0a', clientID}, {'\x12', guid}, {'\x1a', subject}, {'\x2a', data}, {'\x32', connID}};
  // The 1 counts the key byte. A key is number << 3 | 2, which fits one byte up to field 15; field
  // 6 gives 0x32. The sum must equal what the second loop writes, because that loop moves a bare
  // pointer with no bounds check.
  size_t size = 0;
  for (const auto& [key, v] : fields)
    if (!v.empty()) size += 1 + proto3::VarintSize(v.size()) + v.size();
  std::string out;
  out.resize(size);
  char* p = out.data();
  for (const auto& [key, v] : fields) {
    // Must be the same test as in the size pass. If the two differed, the writes would overrun the
    // buffer or leave zero bytes at its end.
    if (v.empty()) continue;
    *p++ = key;
    // Writes the length as a varint, low seven bits first, the high bit set while more bytes
    // follow. For 300 it writes AC, then 300 >> 7 = 2 is below 0x80 and ends the loop with 02.
    for (uint64_t n = v.size(); ; n >>= 7) {
      if (n < 0x80) {
        *p++ = static_cast<char>(n);
        break;
      }
      *p++ = static_cast<char>(n | 0x80);
    }
    std::memcpy(p, v.data(), v.size());
    p += v.size();
  }
  return out;
}

}  // namespace torvan::broker::client::divo::pb

namespace torvan::broker::client::divo::pb::proto3 {

// An entry ties a member to its field number and two names: the first appears in wire type errors
// ("for field Sequence"), the second in the text form (guid:"g"). Entries stand in ascending
// number, the order the encoded fields take.
template <>
struct Schema<PubMsg> {
  // Names the record in decode errors, as in "proto: Ack: illegal tag 0 (wire type 0)".
  static constexpr std::string_view kName = "PubMsg";
  using Fields = std::tuple<
      Field<&PubMsg::ClientID, 1, "ClientID", "clientID">,
      Field<&PubMsg::Guid, 2, "Guid", "guid">,
      Field<&PubMsg::Subject, 3, "Subject", "subject">,
      Field<&PubMsg::Reply, 4, "Reply", "reply">,
      Field<&PubMsg::Data, 5, "Data", "data">,
      Field<&PubMsg::ConnID, 6, "ConnID", "connID">,
      Field<&PubMsg::Sha256, 10, "Sha256", "sha256">>;
};
template <>
struct Schema<PubAck> {
  static constexpr std::string_view kName = "PubAck";
  using Fields = std::tuple<
      Field<&PubAck::Guid, 1, "Guid", "guid">,
      Field<&PubAck::Error, 2, "Error", "error">>;
};
// Timestamp is a plain varint, not zigzag, so a negative value takes ten bytes. CRC32 has the same
// spelling in both names, so the text form prints it in capitals.
template <>
struct Schema<MsgProto> {
  static constexpr std::string_view kName = "MsgProto";
  using Fields = std::tuple<
      Field<&MsgProto::Sequence, 1, "Sequence", "sequence">,
      Field<&MsgProto::Subject, 2, "Subject", "subject">,
      Field<&MsgProto::Reply, 3, "Reply", "reply">,
      Field<&MsgProto::Data, 4, "Data", "data">,
      Field<&MsgProto::Timestamp, 5, "Timestamp", "timestamp">,
      Field<&MsgProto::Redelivered, 6, "Redelivered", "redelivered">,
      Field<&MsgProto::RedeliveryCount, 7, "RedeliveryCount", "redeliveryCount">,
      Field<&MsgProto::CRC32, 10, "CRC32", "CRC32">>;
};
template <>
struct Schema<Ack> {
  static constexpr std::string_view kName = "Ack";
  using Fields = std::tuple<
      Field<&Ack::Subject, 1, "Subject", "subject">,
      Field<&Ack::Sequence, 2, "Sequence", "sequence">>;
};
// The int32 fields are sign-extended to 64 bits when written: a PingInterval of -1 is the key 28
// and ten value bytes.
template <>
struct Schema<ConnectRequest> {
  static constexpr std::string_view kName = "ConnectRequest";
  using Fields = std::tuple<
      Field<&ConnectRequest::ClientID, 1, "ClientID", "clientID">,
      Field<&ConnectRequest::HeartbeatInbox, 2, "HeartbeatInbox", "heartbeatInbox">,
      Field<&ConnectRequest::Protocol, 3, "Protocol", "protocol">,
      Field<&ConnectRequest::ConnID, 4, "ConnID", "connID">,
      Field<&ConnectRequest::PingInterval, 5, "PingInterval", "pingInterval">,
      Field<&ConnectRequest::PingMaxOut, 6, "PingMaxOut", "pingMaxOut">>;
};
// PublicKey's number needs a two-byte key: 100 << 3 | 2 = 802, written as A2 06. The other fields
// here have one-byte keys.
template <>
struct Schema<ConnectResponse> {
  static constexpr std::string_view kName = "ConnectResponse";
  using Fields = std::tuple<
      Field<&ConnectResponse::PubPrefix, 1, "PubPrefix", "pubPrefix">,
      Field<&ConnectResponse::SubRequests, 2, "SubRequests", "subRequests">,
      Field<&ConnectResponse::UnsubRequests, 3, "UnsubRequests", "unsubRequests">,
      Field<&ConnectResponse::CloseRequests, 4, "CloseRequests", "closeRequests">,
      Field<&ConnectResponse::Error, 5, "Error", "error">,
      Field<&ConnectResponse::SubCloseRequests, 6, "SubCloseRequests", "subCloseRequests">,
      Field<&ConnectResponse::PingRequests, 7, "PingRequests", "pingRequests">,
      Field<&ConnectResponse::PingInterval, 8, "PingInterval", "pingInterval">,
      Field<&ConnectResponse::PingMaxOut, 9, "PingMaxOut", "pingMaxOut">,
      Field<&ConnectResponse::Protocol, 10, "Protocol", "protocol">,
      Field<&ConnectResponse::PublicKey, 100, "PublicKey", "publicKey">>;
};
template <>
struct Schema<Ping> {
  static constexpr std::string_view kName = "Ping";
  using Fields = std::tuple<
      Field<&Ping::ConnID, 1, "ConnID", "connID">>;
};
template <>
struct Schema<PingResponse> {
  static constexpr std::string_view kName = "PingResponse";
  using Fields = std::tuple<
      Field<&PingResponse::Error, 1, "Error", "error">>;
};
// Numbers 8 and 9 are not declared; on decoding they are skipped like other unknown fields.
template <>
struct Schema<SubscriptionRequest> {
  static constexpr std::string_view kName = "SubscriptionRequest";
  using Fields = std::tuple<
      Field<&SubscriptionRequest::ClientID, 1, "ClientID", "clientID">,
      Field<&SubscriptionRequest::Subject, 2, "Subject", "subject">,
      Field<&SubscriptionRequest::QGroup, 3, "QGroup", "qGroup">,
      Field<&SubscriptionRequest::Inbox, 4, "Inbox", "inbox">,
      Field<&SubscriptionRequest::MaxInFlight, 5, "MaxInFlight", "maxInFlight">,
      Field<&SubscriptionRequest::AckWaitInSecs, 6, "AckWaitInSecs", "ackWaitInSecs">,
      Field<&SubscriptionRequest::DurableName, 7, "DurableName", "durableName">,
      Field<&SubscriptionRequest::StartPosition, 10, "StartPosition", "startPosition">,
      Field<&SubscriptionRequest::StartSequence, 11, "StartSequence", "startSequence">,
      Field<&SubscriptionRequest::StartTimeDelta, 12, "StartTimeDelta", "startTimeDelta">>;
};
// Numbering starts at 2, so an incoming field 1 is dropped and does not land in AckInbox.
template <>
struct Schema<SubscriptionResponse> {
  static constexpr std::string_view kName = "SubscriptionResponse";
  using Fields = std::tuple<
      Field<&SubscriptionResponse::AckInbox, 2, "AckInbox", "ackInbox">,
      Field<&SubscriptionResponse::Error, 3, "Error", "error">>;
};
template <>
struct Schema<UnsubscribeRequest> {
  static constexpr std::string_view kName = "UnsubscribeRequest";
  using Fields = std::tuple<
      Field<&UnsubscribeRequest::ClientID, 1, "ClientID", "clientID">,
      Field<&UnsubscribeRequest::Subject, 2, "Subject", "subject">,
      Field<&UnsubscribeRequest::Inbox, 3, "Inbox", "inbox">,
      Field<&UnsubscribeRequest::DurableName, 4, "DurableName", "durableName">>;
};
template <>
struct Schema<CloseRequest> {
  static constexpr std::string_view kName = "CloseRequest";
  using Fields = std::tuple<
      Field<&CloseRequest::ClientID, 1, "ClientID", "clientID">>;
};
// CloseRequest, CloseResponse, Ping and PingResponse have the same layout, one string as field 1.
// The bytes do not tell which record they hold; the receiver must know the type beforehand.
template <>
struct Schema<CloseResponse> {
  static constexpr std::string_view kName = "CloseResponse";
  using Fields = std::tuple<
      Field<&CloseResponse::Error, 1, "Error", "error">>;
};
}  // namespace torvan::broker::client::divo::pb::proto3

namespace torvan::broker::client::divo::pb {

// Placed after the Schema specializations, since C++ requires a specialization to be declared
// before the first use that would instantiate it.
TORVAN_PROTO3_DEFINE(PubMsg)
TORVAN_PROTO3_DEFINE(PubAck)
TORVAN_PROTO3_DEFINE(MsgProto)
TORVAN_PROTO3_DEFINE(Ack)
TORVAN_PROTO3_DEFINE(ConnectRequest)
TORVAN_PROTO3_DEFINE(ConnectResponse)
TORVAN_PROTO3_DEFINE(Ping)
TORVAN_PROTO3_DEFINE(PingResponse)
TORVAN_PROTO3_DEFINE(SubscriptionRequest)
TORVAN_PROTO3_DEFINE(SubscriptionResponse)
TORVAN_PROTO3_DEFINE(UnsubscribeRequest)
TORVAN_PROTO3_DEFINE(CloseRequest)
TORVAN_PROTO3_DEFINE(CloseResponse)

}  // namespace torvan::broker::client::divo::pb
