// The streaming server's own records (package "spb"): what its stores keep
// (ServerInfo, ClientInfo, ClientDelete, SubState, SubStateUpdate,
// SubStateDelete) and what servers exchange (CtrlMsg and the clustering
// records). proto3 encoding, with the codec, merge rules and error texts of
// the streaming protocol's records (broker/client/divo/pb/record.h):
// canonical order, zero fields left out, a present sub-record written even
// when empty, fields a record does not define dropped for good.
//
// Each record owns all its strings, sub-records and lists; nothing refers into
// a buffer it was decoded from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "broker/client/divo/pb/protocol.h"
#include "broker/client/divo/pb/record.h"

namespace torvan::broker::server::divo::spb {

namespace pb = ::torvan::broker::client::divo::pb;
using pb::Size;
using pb::String;

// ---- stored records -------------------------------------------------------------

// The server's identity and request subjects; one per store.
struct ServerInfo {
  std::string ClusterID;    // 1
  std::string Discovery;    // 2
  std::string Publish;      // 3: prefix of the publish subjects
  std::string Subscribe;    // 4
  std::string Unsubscribe;  // 5
  std::string Close;        // 6
  std::string SubClose;     // 7
  std::string AcksSubs;     // 8: acknowledgement subject prefix
  std::string NodeID;       // 9: empty unless clustered
  TORVAN_PROTO3_RECORD(ServerInfo);
};

// One registered client, filled from its ConnectRequest.
struct ClientInfo {
  std::string ID;            // 1
  std::string HbInbox;       // 2
  std::string ConnID;        // 3 (bytes)
  int32_t Protocol = 0;      // 4
  int32_t PingInterval = 0;  // 5
  int32_t PingMaxOut = 0;    // 6
  TORVAN_PROTO3_RECORD(ClientInfo);
};

// A removed client.
struct ClientDelete {
  std::string ID;  // 1
  TORVAN_PROTO3_RECORD(ClientDelete);
};

// One subscription's lasting state.
struct SubState {
  uint64_t ID = 0;            // 1
  std::string ClientID;       // 2
  std::string QGroup;         // 3
  std::string Inbox;          // 4
  std::string AckInbox;       // 5
  int32_t MaxInFlight = 0;    // 6
  int32_t AckWaitInSecs = 0;  // 7
  std::string DurableName;    // 8
  uint64_t LastSent = 0;      // 9
  bool IsDurable = false;     // 10
  bool IsClosed = false;      // 11
  TORVAN_PROTO3_RECORD(SubState);
};

// A subscription's acknowledged or sent sequence.
struct SubStateUpdate {
  uint64_t ID = 0;     // 1
  uint64_t Seqno = 0;  // 2
  TORVAN_PROTO3_RECORD(SubStateUpdate);
};

// A removed subscription.
struct SubStateDelete {
  uint64_t ID = 0;  // 1
  TORVAN_PROTO3_RECORD(SubStateDelete);
};

// ---- control and clustering records ------------------------------------------------

enum class CtrlMsg_Type : int32_t {
  SubUnsubscribe = 0,
  SubClose = 1,
  ConnClose = 2,
  FTHeartbeat = 3,   // Data: the sender's activation time
  Partitioning = 4,  // Data: a channel-list chunk (request) or the first conflict (reply)
};
// The value's name, or its number in decimal when it has none.
std::string String(CtrlMsg_Type v);

// A control message between streaming servers.
struct CtrlMsg {
  CtrlMsg_Type MsgType = CtrlMsg_Type::SubUnsubscribe;  // 1
  std::string ServerID;                                 // 2
  std::string Data;                                     // 3 (bytes)
  std::string RefID;                                    // 4
  TORVAN_PROTO3_RECORD(CtrlMsg);
};

// There is no value 5.
enum class RaftOperation_Type : int32_t {
  Publish = 0,
  Subscribe = 1,
  RemoveSubscription = 2,
  CloseSubscription = 3,
  SendAndAck = 4,
  Connect = 6,
  Disconnect = 7,
  DeleteChannel = 8,
};
std::string String(RaftOperation_Type v);

// The messages published to one channel that one log entry carries.
struct Batch {
  std::vector<pb::MsgProto> Messages;  // 1
  TORVAN_PROTO3_RECORD(Batch);
};

// A subscription created on the leader.
struct AddSubscription {
  std::optional<pb::SubscriptionRequest> Request;  // 1
  std::string AckInbox;                            // 2
  uint64_t ID = 0;                                 // 3
  TORVAN_PROTO3_RECORD(AddSubscription);
};

// Deliveries and acknowledgements of one subscription since the last report.
struct SubSentAndAck {
  std::string Channel;        // 1
  std::string AckInbox;       // 2
  std::vector<uint64_t> Sent;  // 3 (packed)
  std::vector<uint64_t> Ack;   // 4 (packed)
  TORVAN_PROTO3_RECORD(SubSentAndAck);
};

// A client connect to replay on every server.
struct AddClient {
  std::optional<pb::ConnectRequest> Request;  // 1
  bool Refresh = false;                       // 2
  TORVAN_PROTO3_RECORD(AddClient);
};

// The data of one entry of the replicated log. There is no field 6.
struct RaftOperation {
  RaftOperation_Type OpType = RaftOperation_Type::Publish;  // 1
  std::optional<spb::Batch> PublishBatch;                   // 2
  std::optional<AddSubscription> Sub;                       // 3
  std::optional<pb::UnsubscribeRequest> Unsub;              // 4
  std::optional<SubSentAndAck> SubSentAck;                  // 5
  std::optional<AddClient> ClientConnect;                   // 7
  std::optional<pb::CloseRequest> ClientDisconnect;         // 8
  std::string Channel;                                      // 9
  uint64_t ChannelID = 0;                                   // 10
  TORVAN_PROTO3_RECORD(RaftOperation);
};

// A server's request to join the cluster.
struct RaftJoinRequest {
  std::string NodeID;    // 1
  std::string NodeAddr;  // 2
  TORVAN_PROTO3_RECORD(RaftJoinRequest);
};

struct RaftJoinResponse {
  std::string Error;  // 1: empty when the server was added
  TORVAN_PROTO3_RECORD(RaftJoinResponse);
};

// One subscription in a snapshot.
struct SubscriptionSnapshot {
  std::optional<SubState> State;     // 1
  std::vector<uint64_t> AcksPending;  // 2 (packed)
  TORVAN_PROTO3_RECORD(SubscriptionSnapshot);
};

// One channel in a snapshot.
struct ChannelSnapshot {
  std::string Channel;                              // 1
  uint64_t First = 0;                               // 2
  uint64_t Last = 0;                                // 3
  std::vector<SubscriptionSnapshot> Subscriptions;  // 4
  uint64_t NextSubID = 0;                           // 5
  uint64_t ChannelID = 0;                           // 6
  TORVAN_PROTO3_RECORD(ChannelSnapshot);
};

// The content of one snapshot of the replicated state.
struct RaftSnapshot {
  std::vector<ClientInfo> Clients;        // 1
  std::vector<ChannelSnapshot> Channels;  // 2
  std::string Padding;                    // 3 (bytes): zeros, ignored by readers
  TORVAN_PROTO3_RECORD(RaftSnapshot);

  // A stored snapshot is never shorter than this.
  static constexpr size_t kMinEncodedSize = 1800;
  // The encoding for storage: when it is shorter than kMinEncodedSize bytes,
  // Padding is set to that many zeros less the length and the record encoded
  // again. Changes Padding.
  std::string MarshalPadded();
};

}  // namespace torvan::broker::server::divo::spb
