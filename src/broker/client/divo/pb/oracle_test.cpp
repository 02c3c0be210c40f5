// Cross-checks the records' codec against independent implementations of the
// same schema (protocol.proto): protoc --encode/--decode/--decode_raw, and
// the classes protoc generates, on random records of every type.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <tuple>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "broker/client/divo/pb/oracle_cases.h"
#include "broker/client/divo/pb/protocol.h"
#include "protocol.pb.h"

namespace torvan::broker::client::divo::pb {
namespace {

namespace gp = google::protobuf;

// Both tests that run protoc get their oracle here, so they read the same schema file.
protobuf::ProtocOracle NewProtoc() { return {TORVAN_PROTOC, {TORVAN_PROTO_DIR}, "protocol.proto"}; }

// Each text and the record beside it are written by hand and must state the same values, since a
// mismatch fails just as a codec error would. Ack with subject "a" and sequence 300 must encode as
// 0A 01 61 10 AC 02 on both sides.
TEST(Oracle, AgreesWithProtocEncodeAndDecode) {
  const protobuf::ProtocOracle protoc = NewProtoc();
  // Values sit at the edges of the encoding: ~0ull and -1 take ten varint bytes and 0xFFFFFFFF
  // takes five. Data has an explicit length because its first byte is NUL, which would otherwise
  // end the literal. The empty error string is not written, so CloseResponse encodes to no bytes.
  const OracleCase cases[] = {
      MakeOracleCase("Ack", R"(subject: "a" sequence: 300)", Ack{.Subject = "a", .Sequence = 300}),
      MakeOracleCase("PubMsg", R"(clientID: "c" guid: "g" subject: "foo" data: "\000\377" connID: "id" sha256: "h")",
           PubMsg{.ClientID = "c", .Guid = "g", .Subject = "foo", .Data = std::string("\0\xFF", 2), .ConnID = "id",
                  .Sha256 = "h"}),
      MakeOracleCase("PubAck", R"(guid: "g" error: "divo: invalid publish request")",
           PubAck{.Guid = "g", .Error = "divo: invalid publish request"}),
      MakeOracleCase("MsgProto",
           R"(sequence: 18446744073709551615 subject: "s" reply: "r" data: "x" timestamp: -1 redelivered: true redeliveryCount: 4294967295 CRC32: 7)",
           MsgProto{.Sequence = ~0ull, .Subject = "s", .Reply = "r", .Data = "x", .Timestamp = -1,
                    .Redelivered = true, .RedeliveryCount = 0xFFFFFFFF, .CRC32 = 7}),
      MakeOracleCase("ConnectRequest", R"(clientID: "me" heartbeatInbox: "_INBOX.hb" protocol: 1 connID: "c" pingInterval: -1 pingMaxOut: 2147483647)",
           ConnectRequest{.ClientID = "me", .HeartbeatInbox = "_INBOX.hb", .Protocol = 1, .ConnID = "c",
                          .PingInterval = -1, .PingMaxOut = 2147483647}),
      MakeOracleCase("ConnectResponse",
           R"(pubPrefix: "p" subRequests: "s" unsubRequests: "u" closeRequests: "c" error: "e" subCloseRequests: "sc" pingRequests: "pr" pingInterval: 5 pingMaxOut: -3 protocol: 1 publicKey: "k")",
           ConnectResponse{.PubPrefix = "p", .SubRequests = "s", .UnsubRequests = "u", .CloseRequests = "c",
                           .Error = "e", .SubCloseRequests = "sc", .PingRequests = "pr", .PingInterval = 5,
                           .PingMaxOut = -3, .Protocol = 1, .PublicKey = "k"}),
      MakeOracleCase("Ping", R"(connID: "\001")", Ping{.ConnID = "\x01"}),
      MakeOracleCase("PingResponse", R"(error: "client has been replaced or is no longer registered")",
           PingResponse{.Error = "client has been replaced or is no longer registered"}),
      MakeOracleCase("SubscriptionRequest",
           R"(clientID: "c" subject: "s" qGroup: "q" inbox: "i" maxInFlight: 1024 ackWaitInSecs: 30 durableName: "d" startPosition: SequenceStart startSequence: 9 startTimeDelta: -60000000000)",
           SubscriptionRequest{.ClientID = "c", .Subject = "s", .QGroup = "q", .Inbox = "i", .MaxInFlight = 1024,
                               .AckWaitInSecs = 30, .DurableName = "d",
                               .StartPosition = StartPosition::SequenceStart, .StartSequence = 9,
                               .StartTimeDelta = -60000000000}),
      MakeOracleCase("SubscriptionRequest", R"(startPosition: 9)",
           SubscriptionRequest{.StartPosition = static_cast<StartPosition>(9)}),
      MakeOracleCase("SubscriptionResponse", R"(ackInbox: "a" error: "e")", SubscriptionResponse{.AckInbox = "a", .Error = "e"}),
      MakeOracleCase("UnsubscribeRequest", R"(clientID: "c" subject: "s" inbox: "i" durableName: "d")",
           UnsubscribeRequest{.ClientID = "c", .Subject = "s", .Inbox = "i", .DurableName = "d"}),
      MakeOracleCase("CloseRequest", R"(clientID: "c")", CloseRequest{.ClientID = "c"}),
      MakeOracleCase("CloseResponse", R"(error: "")", CloseResponse{}),
  };
  // The package name is joined to each case's type, giving protoc commands such as encode=pb.Ack.
  CheckOracleCases(protoc, "pb", cases);
}

TEST(Oracle, UnknownFieldsAreDroppedAsDecodeRawShows) {
  const protobuf::ProtocOracle protoc = NewProtoc();
  // A MsgProto with sequence 5, then undeclared fields 8 (varint), 9 (group
  // holding field 1), 11 (fixed32) and 12 (bytes), then subject "s".
  const std::string in("\x08\x05\x40\x07\x4B\x08\x01\x4C\x5D\x01\x02\x03\x04\x62\x01\x7A\x12\x01\x73", 19);
  // decode_raw works without field names, so this first proves that the undeclared fields really
  // are in the input. Otherwise their absence at the end would show nothing.
  std::string raw_in;
  ASSERT_TRUE(protoc.Run("decode_raw", in, &raw_in));
  EXPECT_NE(raw_in.find("8: 7"), std::string::npos) << raw_in;
  EXPECT_NE(raw_in.find("9 {"), std::string::npos) << raw_in;

  // Subject comes after the undeclared fields, so it is read correctly only if each skip ends on
  // the right byte. The group must be skipped whole, from key 4B to 4C, because the decoder
  // returns an error for an end-group key it meets at the top level.
  MsgProto ours;
  ASSERT_FALSE(ours.Unmarshal(in));
  ::pb::MsgProto theirs;
  ASSERT_TRUE(theirs.ParseFromString(in));
  // The generated class keeps unknown fields and would write them back, so they are discarded
  // before the bytes are compared.
  theirs.DiscardUnknownFields();
  EXPECT_EQ(ours.Marshal(), theirs.SerializeAsString());
  std::string raw_ours;
  ASSERT_TRUE(protoc.Run("decode_raw", ours.Marshal(), &raw_ours));
  EXPECT_EQ(raw_ours, "1: 5\n2: \"s\"\n");
}

// ---- random records of all 13 types against the generated classes --------------------

class Filler {
 public:
  // Equal seeds give equal records. One generator serves all draws, so a new field or a reordered
  // type changes every record filled after it.
  explicit Filler(uint64_t seed) : rng_(seed) {}
  // Walks the schema's own field list, so a field added to the schema is filled without a change
  // here. The setters used are those for singular fields.
  void Fill(gp::Message& m) {
    const gp::Descriptor* d = m.GetDescriptor();
    const gp::Reflection* r = m.GetReflection();
    for (int i = 0; i < d->field_count(); i++) {
      const gp::FieldDescriptor* f = d->field(i);
      // A field that is filled may still draw zero or an empty string, which proto3 also leaves
      // out of the encoding.
      if (rng_() % 3 == 0) continue;  // about a third stays unset
      switch (f->cpp_type()) {
        case gp::FieldDescriptor::CPPTYPE_STRING:
          // string and bytes fields share one C++ type, so the declared type decides whether
          // arbitrary bytes are allowed.
          r->SetString(&m, f, f->type() == gp::FieldDescriptor::TYPE_BYTES ? Raw() : Text());
          break;
        case gp::FieldDescriptor::CPPTYPE_INT32: r->SetInt32(&m, f, static_cast<int32_t>(Number())); break;
        case gp::FieldDescriptor::CPPTYPE_INT64: r->SetInt64(&m, f, static_cast<int64_t>(Number())); break;
        case gp::FieldDescriptor::CPPTYPE_UINT32: r->SetUInt32(&m, f, static_cast<uint32_t>(Number())); break;
        case gp::FieldDescriptor::CPPTYPE_UINT64: r->SetUInt64(&m, f, Number()); break;
        case gp::FieldDescriptor::CPPTYPE_BOOL: r->SetBool(&m, f, rng_() % 2 == 0); break;
        // The number need not be a declared enumerator: proto3 enums are open, and the codec also
        // keeps any 32-bit value.
        case gp::FieldDescriptor::CPPTYPE_ENUM: r->SetEnumValue(&m, f, static_cast<int>(Number())); break;
        default: FAIL() << "unexpected field kind in " << d->name();
      }
    }
  }

 private:
  // Mixes ranges so that short and long varints both occur; uniform 64-bit draws would nearly all
  // take nine or ten bytes. The caller's cast then cuts the value to the field's width.
  uint64_t Number() {
    switch (rng_() % 4) {
      case 0: return rng_() % 200;
      // Gives -1 to -5 as a 64-bit pattern. For instance, -3 stays -3 in an int32 field and takes
      // ten bytes, but becomes 4294967293 in a uint32 field and takes five.
      case 1: return static_cast<uint64_t>(-static_cast<int64_t>(rng_() % 5 + 1));
      case 2: return rng_() & 0xFFFFFFFF;
      default: return rng_();
    }
  }
  std::string Text() {  // valid UTF-8: the generated classes check strings
    std::string s(rng_() % 8, 'a');
    // Covers 0x20 to 0x7E, printable ASCII only.
    for (char& c : s) c = static_cast<char>(' ' + rng_() % 95);
    // Lengths from 128 up need a second length byte; the longest string here is 7 + 329 = 336
    // bytes.
    if (rng_() % 5 == 0) s += std::string(130 + rng_() % 200, 'L');  // a two-byte length
    return s;
  }
  std::string Raw() {
    std::string s(rng_() % 12, '\0');
    for (char& c : s) c = static_cast<char>(rng_());
    return s;
  }
  std::mt19937_64 rng_;
};

// An empty value that carries two types through std::apply, where decltype recovers them.
template <class Ours, class Theirs>
struct Pair {
  using O = Ours;
  using T = Theirs;
};

using AllPairs = std::tuple<Pair<PubMsg, ::pb::PubMsg>, Pair<PubAck, ::pb::PubAck>, Pair<MsgProto, ::pb::MsgProto>,
                            Pair<Ack, ::pb::Ack>, Pair<ConnectRequest, ::pb::ConnectRequest>,
                            Pair<ConnectResponse, ::pb::ConnectResponse>, Pair<Ping, ::pb::Ping>,
                            Pair<PingResponse, ::pb::PingResponse>,
                            Pair<SubscriptionRequest, ::pb::SubscriptionRequest>,
                            Pair<SubscriptionResponse, ::pb::SubscriptionResponse>,
                            Pair<UnsubscribeRequest, ::pb::UnsubscribeRequest>,
                            Pair<CloseRequest, ::pb::CloseRequest>, Pair<CloseResponse, ::pb::CloseResponse>>;

// Libprotobuf's encoding is the reference. Comparing bytes works because both sides write fields
// in ascending number.
template <class P>
void CheckRandom(Filler& filler) {
  using O = typename P::O;
  using T = typename P::T;
  for (int i = 0; i < 200; i++) {
    T theirs;
    filler.Fill(theirs);
    std::string want = theirs.SerializeAsString();
    SCOPED_TRACE(theirs.GetTypeName() + " " + theirs.ShortDebugString());
    // A fresh record for each pass: decoding leaves members absent from the input unchanged, so a
    // reused one would keep old values.
    O ours;
    base::Error err = ours.Unmarshal(want);
    ASSERT_FALSE(err) << err.Text();
    // The three encoders give libprotobuf's bytes, and Size their length.
    ASSERT_EQ(ours.Size(), want.size());
    EXPECT_EQ(ours.Marshal(), want);
    // MarshalTo fills from the front and needs room for at least Size() bytes.
    std::string to(want.size(), '\0');
    EXPECT_EQ(ours.MarshalTo(to), want.size());
    EXPECT_EQ(to, want);
    // MarshalToSizedBuffer writes backwards from the buffer's end. With three spare bytes, a
    // 5-byte record must land at offsets 3 to 7 and leave the leading ### untouched.
    std::string sized(want.size() + 3, '#');
    EXPECT_EQ(ours.MarshalToSizedBuffer(sized), want.size());
    EXPECT_EQ(sized, "###" + want);
    // libprotobuf reads our bytes as the same record, with nothing unknown.
    T back;
    ASSERT_TRUE(back.ParseFromString(ours.Marshal()));
    EXPECT_TRUE(gp::util::MessageDifferencer::Equals(back, theirs));
    // A wrong field number or wire type in our bytes could surface here as an unknown field.
    EXPECT_EQ(back.GetReflection()->GetUnknownFields(back).field_count(), 0);
  }
}

TEST(Oracle, RandomRecordsMatchGeneratedClassesByteForByte) {
  Filler filler(20261215);
  // Checks the pairs in tuple order with one filler, 200 records each. A fatal failure ends only
  // that pair's loop, and the next pair still runs.
  std::apply([&](auto... p) { (CheckRandom<decltype(p)>(filler), ...); }, AllPairs{});
}

}  // namespace
}  // namespace torvan::broker::client::divo::pb
