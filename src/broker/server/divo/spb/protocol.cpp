// Field tables of the streaming server's records; the codec is pb/proto3.h.
#include "broker/server/divo/spb/protocol.h"

#include "broker/client/divo/pb/proto3.h"

namespace torvan::broker::server::divo::spb {

// The name is found by position, so kNames must list the names in the order of the enum's numbers:
// 4 gives Partitioning. A new value needs its name at its own index and a larger array size. The
// cast is needed because a scoped enum does not convert to an integer by itself.
std::string String(CtrlMsg_Type v) {
  static constexpr std::array<std::string_view, 5> kNames = {"SubUnsubscribe", "SubClose", "ConnClose",
                                                               "FTHeartbeat", "Partitioning"};
  return pb::proto3::EnumText(kNames, static_cast<int32_t>(v));
}

std::string String(RaftOperation_Type v) {
  // The empty string holds the place of value 5, which the enum lacks. Without it the later names
  // would move down by one, and Connect (6) would print as Disconnect.
  static constexpr std::array<std::string_view, 9> kNames = {
      "Publish", "Subscribe", "RemoveSubscription", "CloseSubscription", "SendAndAck", "", "Connect",
      "Disconnect", "DeleteChannel"};
  return pb::proto3::EnumText(kNames, static_cast<int32_t>(v));
}

// The result may be slightly longer than the minimum, because the Padding field also costs a tag
// byte and a length. With Padding empty at entry and n = 10, Padding gets 1790 zeros and the
// encoding is 10 + 1 + 2 + 1790 = 1803 bytes. A second call on the unchanged record finds it long
// enough and leaves it alone.
std::string RaftSnapshot::MarshalPadded() {
  size_t n = Size();
  // The test also guards the unsigned subtraction, which would wrap to a huge count if n were
  // above the minimum. At exactly 1800 bytes nothing is added.
  if (n < kMinEncodedSize) Padding.assign(kMinEncodedSize - n, '\0');
  return Marshal();
}

}  // namespace torvan::broker::server::divo::spb

namespace torvan::broker::client::divo::pb::proto3 {

namespace spb = ::torvan::broker::server::divo::spb;

// Each Field ties a member to its wire number, its C++ name and its schema name. The numbers
// identify fields in data already stored or sent, so changing or reusing one makes old bytes
// decode into the wrong member. Entries stand in ascending number, the canonical order.
template <>
struct Schema<spb::ServerInfo> {
  static constexpr std::string_view kName = "ServerInfo";
  using Fields = std::tuple<
      Field<&spb::ServerInfo::ClusterID, 1, "ClusterID", "ClusterID">,
      Field<&spb::ServerInfo::Discovery, 2, "Discovery", "Discovery">,
      Field<&spb::ServerInfo::Publish, 3, "Publish", "Publish">,
      Field<&spb::ServerInfo::Subscribe, 4, "Subscribe", "Subscribe">,
      Field<&spb::ServerInfo::Unsubscribe, 5, "Unsubscribe", "Unsubscribe">,
      Field<&spb::ServerInfo::Close, 6, "Close", "Close">,
      Field<&spb::ServerInfo::SubClose, 7, "SubClose", "SubClose">,
      Field<&spb::ServerInfo::AcksSubs, 8, "AcksSubs", "AcksSubs">,
      Field<&spb::ServerInfo::NodeID, 9, "NodeID", "NodeID">>;
};
// ConnID holds raw bytes, yet its entry looks like those of the text fields, as both are
// std::string members.
template <>
struct Schema<spb::ClientInfo> {
  static constexpr std::string_view kName = "ClientInfo";
  using Fields = std::tuple<
      Field<&spb::ClientInfo::ID, 1, "ID", "ID">,
      Field<&spb::ClientInfo::HbInbox, 2, "HbInbox", "HbInbox">,
      Field<&spb::ClientInfo::ConnID, 3, "ConnID", "ConnID">,
      Field<&spb::ClientInfo::Protocol, 4, "Protocol", "Protocol">,
      Field<&spb::ClientInfo::PingInterval, 5, "PingInterval", "PingInterval">,
      Field<&spb::ClientInfo::PingMaxOut, 6, "PingMaxOut", "PingMaxOut">>;
};
// An encoding does not name its record, so the reader must already know the type: here ID is a
// string, while in SubStateDelete field 1 is an integer.
template <>
struct Schema<spb::ClientDelete> {
  static constexpr std::string_view kName = "ClientDelete";
  using Fields = std::tuple<
      Field<&spb::ClientDelete::ID, 1, "ID", "ID">>;
};
// Here the two names differ in case, as in ClientID and clientID; the last must match the schema's
// spelling.
template <>
struct Schema<spb::SubState> {
  static constexpr std::string_view kName = "SubState";
  using Fields = std::tuple<
      Field<&spb::SubState::ID, 1, "ID", "ID">,
      Field<&spb::SubState::ClientID, 2, "ClientID", "clientID">,
      Field<&spb::SubState::QGroup, 3, "QGroup", "qGroup">,
      Field<&spb::SubState::Inbox, 4, "Inbox", "inbox">,
      Field<&spb::SubState::AckInbox, 5, "AckInbox", "ackInbox">,
      Field<&spb::SubState::MaxInFlight, 6, "MaxInFlight", "maxInFlight">,
      Field<&spb::SubState::AckWaitInSecs, 7, "AckWaitInSecs", "ackWaitInSecs">,
      Field<&spb::SubState::DurableName, 8, "DurableName", "durableName">,
      Field<&spb::SubState::LastSent, 9, "LastSent", "lastSent">,
      Field<&spb::SubState::IsDurable, 10, "IsDurable", "isDurable">,
      Field<&spb::SubState::IsClosed, 11, "IsClosed", "isClosed">>;
};
template <>
struct Schema<spb::SubStateUpdate> {
  static constexpr std::string_view kName = "SubStateUpdate";
  using Fields = std::tuple<
      Field<&spb::SubStateUpdate::ID, 1, "ID", "ID">,
      Field<&spb::SubStateUpdate::Seqno, 2, "Seqno", "seqno">>;
};
template <>
struct Schema<spb::SubStateDelete> {
  static constexpr std::string_view kName = "SubStateDelete";
  using Fields = std::tuple<
      Field<&spb::SubStateDelete::ID, 1, "ID", "ID">>;
};
// SubUnsubscribe is zero and so is not written; a message without field 1 decodes as that type.
template <>
struct Schema<spb::CtrlMsg> {
  static constexpr std::string_view kName = "CtrlMsg";
  using Fields = std::tuple<
      Field<&spb::CtrlMsg::MsgType, 1, "MsgType", "MsgType">,
      Field<&spb::CtrlMsg::ServerID, 2, "ServerID", "ServerID">,
      Field<&spb::CtrlMsg::Data, 3, "Data", "Data">,
      Field<&spb::CtrlMsg::RefID, 4, "RefID", "RefID">>;
};
// An empty message in the list is still written, as 0A 00, so the number of messages survives a
// round trip.
template <>
struct Schema<spb::Batch> {
  static constexpr std::string_view kName = "Batch";
  using Fields = std::tuple<
      Field<&spb::Batch::Messages, 1, "Messages", "Messages">>;
};
template <>
struct Schema<spb::AddSubscription> {
  static constexpr std::string_view kName = "AddSubscription";
  using Fields = std::tuple<
      Field<&spb::AddSubscription::Request, 1, "Request", "Request">,
      Field<&spb::AddSubscription::AckInbox, 2, "AckInbox", "AckInbox">,
      Field<&spb::AddSubscription::ID, 3, "ID", "ID">>;
};
template <>
struct Schema<spb::SubSentAndAck> {
  static constexpr std::string_view kName = "SubSentAndAck";
  using Fields = std::tuple<
      Field<&spb::SubSentAndAck::Channel, 1, "Channel", "Channel">,
      Field<&spb::SubSentAndAck::AckInbox, 2, "AckInbox", "AckInbox">,
      Field<&spb::SubSentAndAck::Sent, 3, "Sent", "Sent">,
      Field<&spb::SubSentAndAck::Ack, 4, "Ack", "Ack">>;
};
template <>
struct Schema<spb::AddClient> {
  static constexpr std::string_view kName = "AddClient";
  using Fields = std::tuple<
      Field<&spb::AddClient::Request, 1, "Request", "Request">,
      Field<&spb::AddClient::Refresh, 2, "Refresh", "Refresh">>;
};
// Number 6 is skipped and later fields keep their numbers. Nothing in the table links OpType to a
// payload, so whoever builds the record must set the matching one. Publish is zero, so such an
// entry carries no OpType on the wire.
template <>
struct Schema<spb::RaftOperation> {
  static constexpr std::string_view kName = "RaftOperation";
  using Fields = std::tuple<
      Field<&spb::RaftOperation::OpType, 1, "OpType", "OpType">,
      Field<&spb::RaftOperation::PublishBatch, 2, "PublishBatch", "PublishBatch">,
      Field<&spb::RaftOperation::Sub, 3, "Sub", "Sub">,
      Field<&spb::RaftOperation::Unsub, 4, "Unsub", "Unsub">,
      Field<&spb::RaftOperation::SubSentAck, 5, "SubSentAck", "SubSentAck">,
      Field<&spb::RaftOperation::ClientConnect, 7, "ClientConnect", "ClientConnect">,
      Field<&spb::RaftOperation::ClientDisconnect, 8, "ClientDisconnect", "ClientDisconnect">,
      Field<&spb::RaftOperation::Channel, 9, "Channel", "Channel">,
      Field<&spb::RaftOperation::ChannelID, 10, "ChannelID", "ChannelID">>;
};
template <>
struct Schema<spb::RaftJoinRequest> {
  static constexpr std::string_view kName = "RaftJoinRequest";
  using Fields = std::tuple<
      Field<&spb::RaftJoinRequest::NodeID, 1, "NodeID", "NodeID">,
      Field<&spb::RaftJoinRequest::NodeAddr, 2, "NodeAddr", "NodeAddr">>;
};
// A successful reply has an empty Error and therefore encodes to zero bytes, which is a valid
// message.
template <>
struct Schema<spb::RaftJoinResponse> {
  static constexpr std::string_view kName = "RaftJoinResponse";
  using Fields = std::tuple<
      Field<&spb::RaftJoinResponse::Error, 1, "Error", "Error">>;
};
template <>
struct Schema<spb::SubscriptionSnapshot> {
  static constexpr std::string_view kName = "SubscriptionSnapshot";
  using Fields = std::tuple<
      Field<&spb::SubscriptionSnapshot::State, 1, "State", "State">,
      Field<&spb::SubscriptionSnapshot::AcksPending, 2, "AcksPending", "AcksPending">>;
};
template <>
struct Schema<spb::ChannelSnapshot> {
  static constexpr std::string_view kName = "ChannelSnapshot";
  using Fields = std::tuple<
      Field<&spb::ChannelSnapshot::Channel, 1, "Channel", "Channel">,
      Field<&spb::ChannelSnapshot::First, 2, "First", "First">,
      Field<&spb::ChannelSnapshot::Last, 3, "Last", "Last">,
      Field<&spb::ChannelSnapshot::Subscriptions, 4, "Subscriptions", "Subscriptions">,
      Field<&spb::ChannelSnapshot::NextSubID, 5, "NextSubID", "NextSubID">,
      Field<&spb::ChannelSnapshot::ChannelID, 6, "ChannelID", "ChannelID">>;
};
// Padding is left out only when its length is zero; a string of zero bytes is written in full,
// which is what lets it lengthen a snapshot.
template <>
struct Schema<spb::RaftSnapshot> {
  static constexpr std::string_view kName = "RaftSnapshot";
  using Fields = std::tuple<
      Field<&spb::RaftSnapshot::Clients, 1, "Clients", "Clients">,
      Field<&spb::RaftSnapshot::Channels, 2, "Channels", "Channels">,
      Field<&spb::RaftSnapshot::Padding, 3, "Padding", "Padding">>;
};
}  // namespace torvan::broker::client::divo::pb::proto3

namespace torvan::broker::server::divo::spb {

// These lines must follow the Schema specializations, since a template may not be specialized
// after it has been used. A new record needs its struct, its Schema and a line here.
TORVAN_PROTO3_DEFINE(ServerInfo)
TORVAN_PROTO3_DEFINE(ClientInfo)
TORVAN_PROTO3_DEFINE(ClientDelete)
TORVAN_PROTO3_DEFINE(SubState)
TORVAN_PROTO3_DEFINE(SubStateUpdate)
TORVAN_PROTO3_DEFINE(SubStateDelete)
TORVAN_PROTO3_DEFINE(CtrlMsg)
TORVAN_PROTO3_DEFINE(Batch)
TORVAN_PROTO3_DEFINE(AddSubscription)
TORVAN_PROTO3_DEFINE(SubSentAndAck)
TORVAN_PROTO3_DEFINE(AddClient)
TORVAN_PROTO3_DEFINE(RaftOperation)
TORVAN_PROTO3_DEFINE(RaftJoinRequest)
TORVAN_PROTO3_DEFINE(RaftJoinResponse)
TORVAN_PROTO3_DEFINE(SubscriptionSnapshot)
TORVAN_PROTO3_DEFINE(ChannelSnapshot)
TORVAN_PROTO3_DEFINE(RaftSnapshot)

}  // namespace torvan::broker::server::divo::spb
