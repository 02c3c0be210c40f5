// Cross-checks the records' codec against protoc --encode/--decode on the
// test-only schema protocol.proto, which imports the protocol's schema.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "broker/server/divo/spb/protocol.h"

namespace torvan::broker::server::divo::spb {
namespace {

class Protoc {
 public:
  Protoc() {
    char tmpl[] = "/tmp/torvan-spb-protoc-XXXXXX";
    if (char* d = mkdtemp(tmpl)) dir_ = d;
  }
  ~Protoc() {
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  bool Run(const std::string& mode, const std::string& in, std::string* out) {
    std::string inf = dir_ + "/in", outf = dir_ + "/out";
    std::ofstream(inf, std::ios::binary) << in;
    std::string cmd = std::string("'") + TORVAN_PROTOC + "' --" + mode + " --proto_path='" + TORVAN_PB_PROTO_DIR +
                      "' --proto_path='" + TORVAN_SPB_PROTO_DIR + "' spb/protocol.proto < '" + inf + "' > '" +
                      outf + "' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return false;
    std::ifstream f(outf, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    *out = ss.str();
    return true;
  }

 private:
  std::string dir_;
};

struct Case {
  std::string type;
  std::string text;
  std::string ours;
  std::function<std::string(const std::string&)> redecode;
};

template <class T>
Case Make(std::string type, std::string text, T want) {
  std::string ours = want.Marshal();
  return {std::move(type), std::move(text), ours, [want](const std::string& in) {
            T m;
            base::Error err = m.Unmarshal(in);
            EXPECT_FALSE(err) << err.Text();
            EXPECT_EQ(m, want) << m.String() << " want " << want.String();
            return m.Marshal();
          }};
}

TEST(Oracle, AgreesWithProtocEncodeAndDecode) {
  Protoc protoc;
  const Case cases[] = {
      Make("ServerInfo",
           R"(ClusterID: "x" Discovery: "_DIVO.discover.x" Publish: "_DIVO.pub.a" Subscribe: "s" Unsubscribe: "u" Close: "c" SubClose: "sc" AcksSubs: "_DIVO.acks.b" NodeID: "n")",
           ServerInfo{.ClusterID = "x", .Discovery = "_DIVO.discover.x", .Publish = "_DIVO.pub.a", .Subscribe = "s",
                      .Unsubscribe = "u", .Close = "c", .SubClose = "sc", .AcksSubs = "_DIVO.acks.b", .NodeID = "n"}),
      Make("ClientInfo", R"(ID: "c" HbInbox: "_INBOX.h" ConnID: "\000\377" Protocol: 1 PingInterval: -1 PingMaxOut: 3)",
           ClientInfo{.ID = "c", .HbInbox = "_INBOX.h", .ConnID = std::string("\0\xFF", 2), .Protocol = 1,
                      .PingInterval = -1, .PingMaxOut = 3}),
      Make("ClientDelete", R"(ID: "gone")", ClientDelete{.ID = "gone"}),
      Make("SubState",
           R"(ID: 18446744073709551615 clientID: "me" qGroup: "q" inbox: "i" ackInbox: "a" maxInFlight: -2 ackWaitInSecs: 30 durableName: "d" lastSent: 77 isDurable: true isClosed: true)",
           SubState{.ID = ~0ull, .ClientID = "me", .QGroup = "q", .Inbox = "i", .AckInbox = "a", .MaxInFlight = -2,
                    .AckWaitInSecs = 30, .DurableName = "d", .LastSent = 77, .IsDurable = true, .IsClosed = true}),
      Make("SubStateUpdate", R"(ID: 3 seqno: 300)", SubStateUpdate{.ID = 3, .Seqno = 300}),
      Make("SubStateDelete", R"(ID: 1)", SubStateDelete{.ID = 1}),
      Make("CtrlMsg", R"(MsgType: Partitioning ServerID: "s" Data: "foo\nbar" RefID: "r")",
           CtrlMsg{.MsgType = CtrlMsg_Type::Partitioning, .ServerID = "s", .Data = "foo\nbar", .RefID = "r"}),
      Make("RaftOperation",
           R"(PublishBatch { Messages { sequence: 1 subject: "c" data: "x" timestamp: 5 } Messages { } } ChannelID: 7)",
           RaftOperation{.PublishBatch = Batch{.Messages = {pb::MsgProto{.Sequence = 1, .Subject = "c", .Data = "x",
                                                                         .Timestamp = 5},
                                                            pb::MsgProto{}}},
                         .ChannelID = 7}),
      Make("RaftOperation",
           R"(OpType: Subscribe Sub { Request { clientID: "c" subject: "s" startPosition: First } AckInbox: "a" ID: 4 } ChannelID: 1)",
           RaftOperation{.OpType = RaftOperation_Type::Subscribe,
                         .Sub = AddSubscription{.Request = pb::SubscriptionRequest{.ClientID = "c", .Subject = "s",
                                                                                  .StartPosition =
                                                                                      pb::StartPosition::First},
                                                .AckInbox = "a",
                                                .ID = 4},
                         .ChannelID = 1}),
      Make("RaftOperation", R"(OpType: CloseSubscription Unsub { clientID: "c" inbox: "i" })",
           RaftOperation{.OpType = RaftOperation_Type::CloseSubscription,
                         .Unsub = pb::UnsubscribeRequest{.ClientID = "c", .Inbox = "i"}}),
      Make("RaftOperation", R"(OpType: SendAndAck SubSentAck { Channel: "c" AckInbox: "a" Sent: [1, 300] Ack: [18446744073709551615] })",
           RaftOperation{.OpType = RaftOperation_Type::SendAndAck,
                         .SubSentAck = SubSentAndAck{.Channel = "c", .AckInbox = "a", .Sent = {1, 300}, .Ack = {~0ull}}}),
      Make("RaftOperation", R"(OpType: Connect ClientConnect { Request { clientID: "c" pingInterval: -1 } Refresh: true })",
           RaftOperation{.OpType = RaftOperation_Type::Connect,
                         .ClientConnect = AddClient{.Request = pb::ConnectRequest{.ClientID = "c", .PingInterval = -1},
                                                    .Refresh = true}}),
      Make("RaftOperation", R"(OpType: Disconnect ClientDisconnect { })",
           RaftOperation{.OpType = RaftOperation_Type::Disconnect, .ClientDisconnect = pb::CloseRequest{}}),
      Make("RaftOperation", R"(OpType: DeleteChannel Channel: "a" ChannelID: 2)",
           RaftOperation{.OpType = RaftOperation_Type::DeleteChannel, .Channel = "a", .ChannelID = 2}),
      Make("RaftOperation", R"(OpType: 5)", RaftOperation{.OpType = static_cast<RaftOperation_Type>(5)}),
      Make("RaftJoinRequest", R"(NodeID: "n" NodeAddr: "addr")", RaftJoinRequest{.NodeID = "n", .NodeAddr = "addr"}),
      Make("RaftJoinResponse", R"(Error: "no")", RaftJoinResponse{.Error = "no"}),
      Make("RaftSnapshot",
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.text);
    std::string theirs, text_ours, text_theirs;
    ASSERT_TRUE(protoc.Run("encode=spb." + c.type, c.text, &theirs));
    EXPECT_EQ(theirs, c.ours);
    EXPECT_EQ(c.redecode(theirs), c.ours);
    ASSERT_TRUE(protoc.Run("decode=spb." + c.type, c.ours, &text_ours));
    ASSERT_TRUE(protoc.Run("decode=spb." + c.type, theirs, &text_theirs));
    EXPECT_EQ(text_ours, text_theirs);
  }
}

}  // namespace
}  // namespace torvan::broker::server::divo::spb
