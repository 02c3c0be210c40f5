// Cross-checks the records' codec against protoc --encode/--decode on the
// test-only schema protocol.proto, which imports the protocol's schema.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "broker/client/divo/pb/oracle_cases.h"
#include "broker/server/divo/spb/protocol.h"

namespace torvan::broker::server::divo::spb {
namespace {

using client::divo::pb::CheckOracleCases;
using client::divo::pb::MakeOracleCase;
using client::divo::pb::OracleCase;

// Each case pairs a message in protobuf text form with the C++ record that must mean the same, so
// protoc's schema and the hand-written field tables are held against each other. Batch,
// AddSubscription, SubSentAndAck, AddClient, ChannelSnapshot and SubscriptionSnapshot have no case
// of their own: they are covered only as sub-records of the RaftOperation and RaftSnapshot cases.
// A field added to a record needs a value on both sides of its case, since a field left at zero on
// both sides is not written and proves nothing.
TEST(Oracle, AgreesWithProtocEncodeAndDecode) {
  // The tool's path and both schema directories are macros supplied by the build. Two directories
  // are needed because the schema named last imports the protocol's schema, and protoc looks up
  // imports, like the file itself, relative to the directories it is given.
  const protobuf::ProtocOracle protoc(TORVAN_PROTOC, {TORVAN_PB_PROTO_DIR, TORVAN_SPB_PROTO_DIR}, "spb/protocol.proto");
  // The text uses the schema's spelling (clientID), the record its member's (ClientID). ConnID is
  // built with an explicit length of 2, because its first byte is zero and a plain literal would
  // end there. ~0ull is 18446744073709551615, the largest uint64. Empty sub-records test presence:
  // OpType Disconnect with an empty ClientDisconnect is 08 07 42 00, and losing the last two bytes
  // would lose the sub-record. OpType 5 has no name, so the text gives the number and the record
  // needs a cast; it must survive as 08 05.
  const OracleCase cases[] = {
      MakeOracleCase("ServerInfo",
           R"(ClusterID: "x" Discovery: "_DIVO.discover.x" Publish: "_DIVO.pub.a" Subscribe: "s" Unsubscribe: "u" Close: "c" SubClose: "sc" AcksSubs: "_DIVO.acks.b" NodeID: "n")",
           ServerInfo{.ClusterID = "x", .Discovery = "_DIVO.discover.x", .Publish = "_DIVO.pub.a", .Subscribe = "s",
                      .Unsubscribe = "u", .Close = "c", .SubClose = "sc", .AcksSubs = "_DIVO.acks.b", .NodeID = "n"}),
      MakeOracleCase("ClientInfo", R"(ID: "c" HbInbox: "_INBOX.h" ConnID: "\000\377" Protocol: 1 PingInterval: -1 PingMaxOut: 3)",
           ClientInfo{.ID = "c", .HbInbox = "_INBOX.h", .ConnID = std::string("\0\xFF", 2), .Protocol = 1,
                      .PingInterval = -1, .PingMaxOut = 3}),
      MakeOracleCase("ClientDelete", R"(ID: "gone")", ClientDelete{.ID = "gone"}),
      MakeOracleCase("SubState",
           R"(ID: 18446744073709551615 clientID: "me" qGroup: "q" inbox: "i" ackInbox: "a" maxInFlight: -2 ackWaitInSecs: 30 durableName: "d" lastSent: 77 isDurable: true isClosed: true)",
           SubState{.ID = ~0ull, .ClientID = "me", .QGroup = "q", .Inbox = "i", .AckInbox = "a", .MaxInFlight = -2,
                    .AckWaitInSecs = 30, .DurableName = "d", .LastSent = 77, .IsDurable = true, .IsClosed = true}),
      MakeOracleCase("SubStateUpdate", R"(ID: 3 seqno: 300)", SubStateUpdate{.ID = 3, .Seqno = 300}),
      MakeOracleCase("SubStateDelete", R"(ID: 1)", SubStateDelete{.ID = 1}),
      MakeOracleCase("CtrlMsg", R"(MsgType: Partitioning ServerID: "s" Data: "foo\nbar" RefID: "r")",
           CtrlMsg{.MsgType = CtrlMsg_Type::Partitioning, .ServerID = "s", .Data = "foo\nbar", .RefID = "r"}),
      MakeOracleCase("RaftOperation",
           R"(PublishBatch { Messages { sequence: 1 subject: "c" data: "x" timestamp: 5 } Messages { } } ChannelID: 7)",
           RaftOperation{.PublishBatch = Batch{.Messages = {pb::MsgProto{.Sequence = 1, .Subject = "c", .Data = "x",
                                                                         .Timestamp = 5},
                                                            pb::MsgProto{}}},
                         .ChannelID = 7}),
      MakeOracleCase("RaftOperation",
           R"(OpType: Subscribe Sub { Request { clientID: "c" subject: "s" startPosition: First } AckInbox: "a" ID: 4 } ChannelID: 1)",
           RaftOperation{.OpType = RaftOperation_Type::Subscribe,
                         .Sub = AddSubscription{.Request = pb::SubscriptionRequest{.ClientID = "c", .Subject = "s",
                                                                                  .StartPosition =
                                                                                      pb::StartPosition::First},
                                                .AckInbox = "a",
                                                .ID = 4},
                         .ChannelID = 1}),
      MakeOracleCase("RaftOperation", R"(OpType: CloseSubscription Unsub { clientID: "c" inbox: "i" })",
           RaftOperation{.OpType = RaftOperation_Type::CloseSubscription,
                         .Unsub = pb::UnsubscribeRequest{.ClientID = "c", .Inbox = "i"}}),
      MakeOracleCase("RaftOperation", R"(OpType: SendAndAck SubSentAck { Channel: "c" AckInbox: "a" Sent: [1, 300] Ack: [18446744073709551615] })",
           RaftOperation{.OpType = RaftOperation_Type::SendAndAck,
                         .SubSentAck = SubSentAndAck{.Channel = "c", .AckInbox = "a", .Sent = {1, 300}, .Ack = {~0ull}}}),
      MakeOracleCase("RaftOperation", R"(OpType: Connect ClientConnect { Request { clientID: "c" pingInterval: -1 } Refresh: true })",
           RaftOperation{.OpType = RaftOperation_Type::Connect,
                         .ClientConnect = AddClient{.Request = pb::ConnectRequest{.ClientID = "c", .PingInterval = -1},
                                                    .Refresh = true}}),
      MakeOracleCase("RaftOperation", R"(OpType: Disconnect ClientDisconnect { })",
           RaftOperation{.OpType = RaftOperation_Type::Disconnect, .ClientDisconnect = pb::CloseRequest{}}),
      MakeOracleCase("RaftOperation", R"(OpType: DeleteChannel Channel: "a" ChannelID: 2)",
           RaftOperation{.OpType = RaftOperation_Type::DeleteChannel, .Channel = "a", .ChannelID = 2}),
      MakeOracleCase("RaftOperation", R"(OpType: 5)", RaftOperation{.OpType = static_cast<RaftOperation_Type>(5)}),
      MakeOracleCase("RaftJoinRequest", R"(NodeID: "n" NodeAddr: "addr")", RaftJoinRequest{.NodeID = "n", .NodeAddr = "addr"}),
      MakeOracleCase("RaftJoinResponse", R"(Error: "no")", RaftJoinResponse{.Error = "no"}),
      MakeOracleCase("RaftSnapshot",
           R"(Clients { ID: "a" } Clients { } Channels { Channel: "c" First: 1 Last: 9 Subscriptions { State { ID: 2 lastSent: 9 } AcksPending: [4, 5] } Subscriptions { } NextSubID: 3 ChannelID: 8 } Padding: "\000\000")",
           RaftSnapshot{.Clients = {ClientInfo{.ID = "a"}, ClientInfo{}},
                        .Channels = {ChannelSnapshot{
                            .Channel = "c",
                            .First = 1,
                            .Last = 9,
                            .Subscriptions = {SubscriptionSnapshot{.State = SubState{.ID = 2, .LastSent = 9},
                                                                   .AcksPending = {4, 5}},
                                              SubscriptionSnapshot{}},
                            .NextSubID = 3,
                            .ChannelID = 8}},
                        .Padding = std::string(2, '\0')}),
  };
  // The message names in the table are bare, so the schema's package is given here once for all
  // cases. The array's length is deduced from its entries, so a new case needs only another
  // MakeOracleCase line above. RaftOperation may appear repeatedly because each entry fills a
  // different payload.
  CheckOracleCases(protoc, "spb", cases);
}

}  // namespace
}  // namespace torvan::broker::server::divo::spb
