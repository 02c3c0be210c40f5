/*
 * Pins the wire format of the protocol records to exact bytes, and the decoder's behaviour on
 * merged, unknown and malformed input. Expected encodings are spaced hex text: Hex and Unhex
 * convert between that and raw bytes, Decoded parses and expects success, and Both checks
 * encoding, size and decoding against one string. The tests go from round trips through merging
 * into records that already hold data and exact error texts to enum names and the padding of small
 * snapshots. They share no state, so their order does not matter.
 */
#include "broker/server/divo/spb/protocol.h"

#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "protobuf/varint.h"

namespace torvan::broker::server::divo::spb {
namespace {

std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x} ", c);
  if (!out.empty()) out.pop_back();
  return out;
}
std::string Unhex(std::string_view h) {
  std::string out;
  // A byte takes two digits and a space, hence the step of 3. The condition amounts to i <
  // h.size(): empty text gives an empty string, and "10 07" (5 characters) is read at 0 and 3.
  for (size_t i = 0; i + 1 < h.size() + 1; i += 3) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

template <class T>
T Decoded(std::string_view in) {
  // A failed decode is reported but does not stop the test, so the caller then sees whatever was
  // filled in before the error.
  T m;
  base::Error err = m.Unmarshal(in);
  EXPECT_FALSE(err) << err.Text();
  return m;
}

// The record encodes to `hex`, Size agrees, and `hex` decodes to the record.
template <class T>
void Both(const T& m, std::string_view hex) {
  SCOPED_TRACE(std::string(hex));
  EXPECT_EQ(Hex(m.Marshal()), hex);
  // n bytes print as 3n - 1 characters, so "10 07" gives (5 + 1) / 3 = 2. Empty text is handled
  // apart.
  EXPECT_EQ(m.Size(), hex.empty() ? 0 : (hex.size() + 1) / 3);
  EXPECT_EQ(Decoded<T>(hex.empty() ? "" : Unhex(hex)), m);
}

TEST(Codec, ByteVectorsBothWays) {
  // A key byte is the field number times 8 plus the wire type: 0x30 is field 6 as a varint.
  // Varints carry 7 bits per byte, lowest first, so 80 08 is 0 + 8 * 128 = 1024. Fields left at
  // their defaults produce no bytes.
  Both(SubState{.ID = 5, .ClientID = "me", .MaxInFlight = 1024, .IsDurable = true}, "08 05 12 02 6d 65 30 80 08 50 01");
  Both(SubStateUpdate{.ID = 3, .Seqno = 300}, "08 03 10 ac 02");
  Both(SubStateUpdate{.Seqno = 7}, "10 07");
  Both(SubStateDelete{.ID = 1}, "08 01");
  Both(ClientDelete{.ID = "c"}, "0a 01 63");
  Both(ClientInfo{.ID = "c", .Protocol = 1, .PingInterval = 5, .PingMaxOut = 88}, "0a 01 63 20 01 28 05 30 58");
  // A negative number is sign-extended to 64 bits before encoding, so -1 takes the full ten varint
  // bytes.
  Both(ClientInfo{.PingInterval = -1}, "28 ff ff ff ff ff ff ff ff ff 01");
  Both(ServerInfo{.ClusterID = "x", .NodeID = "n"}, "0a 01 78 4a 01 6e");
  Both(RaftOperation{.OpType = RaftOperation_Type::DeleteChannel, .Channel = "a", .ChannelID = 2},
       "08 08 4a 01 61 50 02");
  // An optional sub-record that is present but empty still writes its key and a zero length, which
  // keeps it distinct from an absent one. OpType is Publish here, the default, and so is not
  // written.
  Both(RaftOperation{.PublishBatch = Batch{}, .ChannelID = 1}, "12 00 50 01");
  // Repeated numbers are packed behind one key: the length 3 counts bytes (01, ac 02), not the two
  // elements.
  Both(SubSentAndAck{.Channel = "c", .Sent = {1, 300}}, "0a 01 63 1a 03 01 ac 02");
  Both(SubscriptionSnapshot{.State = SubState{.ID = 2}, .AcksPending = {4, 5}}, "0a 02 08 02 12 02 04 05");
  Both(CtrlMsg{.MsgType = CtrlMsg_Type::FTHeartbeat, .ServerID = "s"}, "08 03 12 01 73");
  Both(AddClient{.Refresh = true}, "10 01");
  Both(RaftJoinResponse{.Error = "no"}, "0a 02 6e 6f");
  Both(RaftJoinResponse{}, "");
  // Nested protocol messages and repeated records, each element behind its own key.
  Both(RaftOperation{.PublishBatch = Batch{.Messages = {pb::MsgProto{.Sequence = 1}, pb::MsgProto{},
                                                         pb::MsgProto{.Subject = "s"}}}},
       "12 0b 0a 02 08 01 0a 00 0a 03 12 01 73");
  Both(RaftOperation{.OpType = RaftOperation_Type::Connect,
                     .ClientConnect = AddClient{.Request = pb::ConnectRequest{.ClientID = "c", .Protocol = 1}}},
       "08 06 3a 07 0a 05 0a 01 63 18 01");
  Both(RaftSnapshot{.Clients = {ClientInfo{.ID = "a"}, ClientInfo{}},
                    .Channels = {ChannelSnapshot{.Channel = "c", .Subscriptions = {SubscriptionSnapshot{}},
                                                 .NextSubID = 3}}},
       "0a 03 0a 01 61 0a 00 12 07 0a 01 63 22 00 28 03");
  // A sub-record longer than 127 bytes takes a two-byte length.
  RaftOperation big{.Unsub = pb::UnsubscribeRequest{.Inbox = std::string(200, 'i')}};
  // The inbox is 200 bytes, length c8 01; with its key and length the sub-record is 203 bytes,
  // length cb 01. Six bytes of hex text are 6 * 3 - 1 = 17 characters.
  EXPECT_EQ(Hex(big.Marshal()).substr(0, 17), "22 cb 01 1a c8 01");
  EXPECT_EQ(Decoded<RaftOperation>(big.Marshal()), big);
}

TEST(Codec, MergeAndDropping) {
  // When a scalar field occurs twice, the last value wins.
  EXPECT_EQ(Decoded<SubStateDelete>(Unhex("08 05 08 07")).ID, 7u);
  // a0 06 is 32 + 6 * 128 = 800, which is field 100 as a varint. The record does not define it, so
  // the value 05 is skipped and does not come back on encoding.
  SubStateDelete d = Decoded<SubStateDelete>(Unhex("08 01 a0 06 05"));
  EXPECT_EQ(d.ID, 1u);
  EXPECT_EQ(Hex(d.Marshal()), "08 01");
  // Unmarshal merges into the record without clearing it, so LastSent survives; a caller reusing a
  // record must Reset it first.
  SubState s{.LastSent = 9};
  ASSERT_FALSE(s.Unmarshal(Unhex("08 05")));
  EXPECT_EQ(s, (SubState{.ID = 5, .LastSent = 9}));
  ClientInfo c = Decoded<ClientInfo>(Unhex("1a 00"));
  EXPECT_TRUE(c.ConnID.empty());
  EXPECT_EQ(c.Marshal(), "");
  // Field 6 is not defined in a RaftOperation: skipped, and gone on re-encoding.
  RaftOperation op = Decoded<RaftOperation>(Unhex("30 01 50 04"));
  EXPECT_EQ(Hex(op.Marshal()), "50 04");
  // A present, empty sub-record decodes present.
  RaftOperation pub = Decoded<RaftOperation>(Unhex("12 00 50 01"));
  EXPECT_EQ(pub.OpType, RaftOperation_Type::Publish);
  ASSERT_TRUE(pub.PublishBatch.has_value());
  EXPECT_TRUE(pub.PublishBatch->Messages.empty());
  // Two occurrences of a sub-record merge into one.
  AddSubscription as = Decoded<AddSubscription>(Unhex("0a 03 0a 01 63 0a 02 28 07"));
  // The first occurrence carries only ClientID, the second only MaxInFlight; both must be there
  // afterwards.
  ASSERT_TRUE(as.Request.has_value());
  EXPECT_EQ(as.Request->ClientID, "c");
  EXPECT_EQ(as.Request->MaxInFlight, 7);
  // Packed lists: single values and runs append in order; a run's last varint
  // may cross the run's end and decoding goes on after it.
  EXPECT_EQ(Decoded<SubSentAndAck>(Unhex("18 01 18 ac 02")).Sent, (std::vector<uint64_t>{1, 300}));
  EXPECT_EQ(Decoded<SubSentAndAck>(Unhex("1a 01 02 18 03 1a 02 04 05")).Sent, (std::vector<uint64_t>{2, 3, 4, 5}));
  // The run claims one byte, ac, but that varint continues into 02 and gives 300. Decoding resumes
  // after the 02, at key 22, so Ack is still read.
  SubSentAndAck crossing = Decoded<SubSentAndAck>(Unhex("1a 01 ac 02 22 01 07"));
  EXPECT_EQ(crossing.Sent, std::vector<uint64_t>{300});
  EXPECT_EQ(crossing.Ack, std::vector<uint64_t>{7});
  // Lists keep appending onto what the record holds.
  SubscriptionSnapshot snap{.AcksPending = {1}};
  ASSERT_FALSE(snap.Unmarshal(Unhex("12 01 02")));
  EXPECT_EQ(snap.AcksPending, (std::vector<uint64_t>{1, 2}));
  snap.Reset();
  EXPECT_EQ(snap, SubscriptionSnapshot{});
}

TEST(Codec, DecodeErrors) {
  const std::string eof = "unexpected EOF", ovf = "proto: integer overflow",
                    neg = "proto: negative length found during unmarshaling";
  struct Case {
    std::string in;
    std::string want;
  };
  // Keys from a1 01 to a7 01 are field 20, unknown here, with wire types 1 to 7, and exercise
  // skipping. The length of nine 80s and 01 sets bit 63, hence negative. Ten bytes that all ask
  // for a continuation are an overflow even where the input ends. In the IsDurable row the valid
  // fields before the bad one must pass first.
  const Case sub_state[] = {
      {"00", "proto: SubState: illegal tag 0 (wire type 0)"},
      {"0c", "proto: SubState: wiretype end group for non-group"},
      {"0a 01 61", "proto: wrong wireType = 2 for field ID"},
      {"10 01", "proto: wrong wireType = 0 for field ClientID"},
      {"50 01 48 00 58 00 52 00", "proto: wrong wireType = 2 for field IsDurable"},
      {"12 05 61", eof},
      {"12 80 80 80 80 80 80 80 80 80 01", neg},
      {"ff ff ff ff ff ff ff ff ff ff 01", ovf},
      {"ff ff ff ff ff ff ff ff ff ff", ovf},
      {"a6 01", "proto: illegal wireType 6"},
      {"a7 01", "proto: illegal wireType 7"},
      {"a1 01 01 02 03", eof},
      {"a3 01 08 01", eof},  // a group that never ends
      {"a3 01 a4 01 08 01", ""},
      {"08", eof},
      {"08 80", eof},
  };
  for (const Case& c : sub_state) {
    SubState s;
    EXPECT_EQ(s.Unmarshal(Unhex(c.in)).Text(), c.want) << c.in;
  }
  // Record and member names are each record's own.
  EXPECT_EQ(RaftOperation{}.Unmarshal(Unhex("00")).Text(), "proto: RaftOperation: illegal tag 0 (wire type 0)");
  EXPECT_EQ(RaftOperation{}.Unmarshal(Unhex("10 01")).Text(), "proto: wrong wireType = 0 for field PublishBatch");
  // 04 is field 0 with wire type 4, so this also fixes the order of the checks: end group is
  // reported ahead of the illegal tag.
  EXPECT_EQ(ServerInfo{}.Unmarshal(Unhex("04")).Text(), "proto: ServerInfo: wiretype end group for non-group");
  EXPECT_EQ(SubStateUpdate{}.Unmarshal(Unhex("12 00")).Text(), "proto: wrong wireType = 2 for field Seqno");
  EXPECT_EQ(SubSentAndAck{}.Unmarshal(Unhex("1d 00 00 00 00")).Text(), "proto: wrong wireType = 5 for field Sent");
  // A packed run whose last varint reaches past the input.
  EXPECT_EQ(SubSentAndAck{}.Unmarshal(Unhex("1a 01 ac")).Text(), eof);
  // A nested protocol message's failure comes back unchanged and stops the outer decoding.
  RaftOperation op;
  // The inner message is the two bytes 00 00, whose tag is illegal. The trailing 50 09 would set
  // ChannelID to 9, so the 0 checked below shows that decoding stopped.
  base::Error err = op.Unmarshal(Unhex("12 04 0a 02 00 00 50 09"));
  EXPECT_EQ(err.Text(), "proto: MsgProto: illegal tag 0 (wire type 0)");
  EXPECT_EQ(op.ChannelID, 0u);
  EXPECT_EQ(SubscriptionSnapshot{}.Unmarshal(Unhex("0a 02 0a 01")).Text(), "proto: wrong wireType = 2 for field ID");
  // The fixed errors are the shared values.
  EXPECT_TRUE(SubState{}.Unmarshal(Unhex("12 80 80 80 80 80 80 80 80 80 01")).Is(protobuf::ErrNegativeLength));
  EXPECT_TRUE(SubState{}.Unmarshal(Unhex("ff ff ff ff ff ff ff ff ff ff")).Is(protobuf::ErrIntegerOverflow));
}

TEST(Records, EnumTextAndSnapshotPadding) {
  // A value without a name prints as its number, negative ones included.
  EXPECT_EQ(String(static_cast<RaftOperation_Type>(5)), "5");
  EXPECT_EQ(String(RaftOperation_Type::DeleteChannel), "DeleteChannel");
  EXPECT_EQ(String(RaftOperation_Type::Publish), "Publish");
  EXPECT_EQ(String(static_cast<RaftOperation_Type>(-3)), "-3");
  EXPECT_EQ(String(CtrlMsg_Type::Partitioning), "Partitioning");
  EXPECT_EQ(String(static_cast<CtrlMsg_Type>(5)), "5");

  RaftSnapshot small{.Clients = {ClientInfo{.ID = "c"}}};
  std::string padded = small.MarshalPadded();
  EXPECT_GE(padded.size(), RaftSnapshot::kMinEncodedSize);
  RaftSnapshot back = Decoded<RaftSnapshot>(padded);
  EXPECT_EQ(back.Clients, small.Clients);
  // The client record is 3 bytes, 5 with its key and length, so 1800 - 5 = 1795 zero bytes are
  // added. The padding field's own key and length come on top.
  EXPECT_EQ(back.Padding, std::string(1800 - 5, '\0'));
  RaftSnapshot large{.Channels = {ChannelSnapshot{.Channel = std::string(2000, 'x')}}};
  // A snapshot that is already long enough is encoded without padding.
  EXPECT_EQ(large.MarshalPadded().size(), large.Size());
  EXPECT_TRUE(large.Padding.empty());
}

}  // namespace
}  // namespace torvan::broker::server::divo::spb
