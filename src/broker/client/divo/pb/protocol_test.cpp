/*
 * Pins down the wire bytes, decode errors and text form of the protocol records. Encoding checks
 * go through Enc, which marshals a record, compares the length with Size, decodes the bytes back
 * and returns them as hex to set against literal bytes. Malformed input goes through
 * RunDecodeTable, which compares exact error texts. The tests share helpers but no state, so they
 * can run in any order. A changed expectation here means a changed wire format or message text,
 * not just a changed implementation.
 */
#include "broker/client/divo/pb/protocol.h"

#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "protobuf/varint.h"

namespace torvan::broker::client::divo::pb {
namespace {

// The loop variable is unsigned so that a byte such as 0xFF prints as FF; a signed char would
// format as a negative number.
std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02X} ", c);
  // Drops the trailing space. The guard matters because pop_back on an empty string is undefined,
  // and empty records do encode to nothing.
  if (!out.empty()) out.pop_back();
  return out;
}
// Takes ints so that zero bytes and values from 0x80 up can be listed directly; a C string literal
// would end at its first zero.
std::string Bin(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}
// A separate small encoder for building input, so the decode tests do not lean on the record
// encoder. 150 becomes 96 01.
std::string Varint(uint64_t v) {
  std::string s;
  while (v >= 0x80) {
    s += static_cast<char>(v | 0x80);
    v >>= 7;
  }
  s += static_cast<char>(v);
  return s;
}

// Decodes into a fresh record, so fields missing from the input keep their defaults. It uses
// EXPECT because ASSERT cannot be used in a function that returns a value; after a failure it
// still returns what was decoded.
template <class T>
T Decoded(std::string_view in) {
  T m;
  base::Error err = m.Unmarshal(in);
  EXPECT_FALSE(err) << err.Text();
  return m;
}

// Encodes m; checks Size and that the bytes decode back to an equal record.
template <class T>
std::string Enc(const T& m) {
  std::string b = m.Marshal();
  EXPECT_EQ(b.size(), m.Size());
  // The round trip also catches a field that is written but not read back, which the hex
  // comparison alone would miss.
  EXPECT_EQ(Decoded<T>(b), m);
  return Hex(b);
}

TEST(Codec, GoldenBytes) {
  // 300 is 2 * 128 + 44, so the varint is 44 | 0x80 = AC, then 02. The key 10 is field 2 with wire
  // type 0.
  EXPECT_EQ(Enc(Ack{.Subject = "a", .Sequence = 300}), "0A 01 61 10 AC 02");
  EXPECT_EQ(Enc(ConnectRequest{.PingInterval = -1}), "28 FF FF FF FF FF FF FF FF FF 01");
  EXPECT_EQ(ConnectRequest{.PingInterval = -1}.Size(), 11u);
  EXPECT_EQ(Enc(MsgProto{.Redelivered = true}), "30 01");
  EXPECT_EQ(Enc(MsgProto{.Timestamp = -1}), "28 FF FF FF FF FF FF FF FF FF 01");
  EXPECT_EQ(Enc(MsgProto{.CRC32 = 1}), "50 01");
  EXPECT_EQ(Enc(ConnectResponse{.PublicKey = "k"}), "A2 06 01 6B");
  EXPECT_EQ(Enc(SubscriptionRequest{.StartPosition = StartPosition::First}), "50 04");
  // An enum is written like an int32, sign-extended to ten bytes. The low seven bits of -2 are 7E,
  // which with the continuation bit gives FE.
  EXPECT_EQ(Enc(SubscriptionRequest{.StartPosition = static_cast<StartPosition>(-2)}),
            "50 FE FF FF FF FF FF FF FF FF 01");
  // All fields, in ascending number whatever the member order.
  EXPECT_EQ(Enc(PubMsg{.ClientID = "c", .Guid = "g", .Subject = "s", .Reply = "r", .Data = std::string("\0", 1),
                       .ConnID = "i", .Sha256 = "h"}),
            "0A 01 63 12 01 67 1A 01 73 22 01 72 2A 01 00 32 01 69 52 01 68");
  EXPECT_EQ(Enc(MsgProto{.Sequence = 1, .Subject = "s", .Reply = "r", .Data = "d", .Timestamp = 2,
                         .Redelivered = true, .RedeliveryCount = 3, .CRC32 = 4}),
            "08 01 12 01 73 1A 01 72 22 01 64 28 02 30 01 38 03 50 04");
  EXPECT_EQ(Enc(SubscriptionResponse{.AckInbox = "a", .Error = "e"}), "12 01 61 1A 01 65");
  EXPECT_EQ(Enc(MsgProto{.Sequence = ~0ull}), "08 FF FF FF FF FF FF FF FF FF 01");
  // Unsigned 32-bit values are not sign-extended: four groups of seven bits leave four bits, hence
  // the last byte 0F and five bytes in all.
  EXPECT_EQ(Enc(MsgProto{.RedeliveryCount = 0xFFFFFFFF}), "38 FF FF FF FF 0F");
  // A 200-byte value takes a two-byte length.
  EXPECT_EQ(Enc(Ping{.ConnID = std::string(200, 'x')}).substr(0, 8), "0A C8 01");
  // Zero records are empty, both ways.
  EXPECT_EQ(Enc(PubMsg{}), "");
  EXPECT_EQ(Enc(ConnectResponse{}), "");
  EXPECT_EQ(Enc(SubscriptionRequest{}), "");
  // The free function takes a pointer and counts a null record as zero bytes.
  EXPECT_EQ(Size(static_cast<const MsgProto*>(nullptr)), 0u);
}

// The two encoders place their output differently in a buffer that is too large: MarshalTo fills
// it from the front, MarshalToSizedBuffer ends at its last byte. The '#' filler shows that bytes
// outside the encoding stay untouched.
TEST(Codec, EncodersAgreeAndSizedBufferEndsAtItsEnd) {
  MsgProto m{.Sequence = 77, .Subject = "chan", .Data = std::string(300, 'd'), .Timestamp = -5, .CRC32 = 9};
  std::string want = m.Marshal();
  std::string to(want.size() + 4, '#');
  EXPECT_EQ(m.MarshalTo(to), want.size());
  EXPECT_EQ(to.substr(0, want.size()), want);
  EXPECT_EQ(to.substr(want.size()), "####");
  std::string sized(want.size() + 7, '#');
  EXPECT_EQ(m.MarshalToSizedBuffer(sized), want.size());
  EXPECT_EQ(sized.substr(0, 7), "#######");
  EXPECT_EQ(sized.substr(7), want);
}

// The publish path's encoder writes what the record's encoder writes, empty
// fields left out and lengths of one and two varint bytes alike.
TEST(Codec, PubMsgFromViewsMatchesTheRecord) {
  // The sizes sit on either side of varint steps: 127 takes one length byte, 128 takes two, 70000
  // takes three. Reply and Sha256 stay unset because MarshalPubMsg has no parameters for them.
  const std::vector<PubMsg> cases = {
      {.ClientID = "c", .Guid = "g", .Subject = "foo", .Data = std::string("\0\xFF", 2), .ConnID = "id"},
      {.ClientID = "client", .Guid = "guid", .Subject = "_EVENTS_STORE_.x", .Data = "", .ConnID = "conn"},
      {.Guid = "g", .Subject = "s", .Data = std::string(127, 'a')},
      {.ClientID = "c", .Guid = "g", .Subject = "s", .Data = std::string(128, 'b'), .ConnID = "x"},
      {.ClientID = "c", .Guid = "g", .Subject = std::string(200, 's'), .Data = std::string(70000, 'd')},
      {},
  };
  for (const auto& m : cases)
    EXPECT_EQ(Hex(MarshalPubMsg(m.ClientID, m.Guid, m.Subject, m.Data, m.ConnID)), Hex(m.Marshal()))
        << m.Subject.size() << "/" << m.Data.size();
}

struct DecodeCase {
  const char* what;
  std::string in;
  std::string want;  // error text, "" for success
};

template <class T>
void RunDecodeTable(const std::vector<DecodeCase>& cases) {
  for (const auto& c : cases) {
    // A new record for each case, because Unmarshal merges into what is already there.
    T m;
    base::Error err = m.Unmarshal(c.in);
    EXPECT_EQ(err.Text(), c.want) << c.what << " [" << Hex(c.in) << "]";
  }
}

TEST(Codec, DecodeErrors) {
  // Ten bytes that all ask for another. A 64-bit varint ends by its tenth byte, so this is an
  // overflow even when the input stops there, not an unexpected end.
  const std::string ten_ff(10, '\xFF');
  const std::string eof = "unexpected EOF", ovf = "proto: integer overflow",
                    neg = "proto: negative length found during unmarshaling";
  // Keys are number << 3 | wire type: 0x0A and 0x10 are Ack's own fields, 0x18 to 0x1F the
  // undeclared field 3. Nine 80 bytes and 01 set bit 63, which reads as a negative length. A
  // length of 2^63 - 1 is positive, but adding the current position overflows, so it gives the
  // same error. Field numbers are cut to 32 bits: 0x100000001 becomes field 1, and 0x80000000
  // becomes -2147483648.
  RunDecodeTable<Ack>({
      {"empty input", "", ""},
      {"EOF in a key", Bin({0x80}), eof},
      {"EOF in a key after a field", Bin({0x10, 0x01, 0x8A}), eof},
      {"EOF in a varint value", Bin({0x10, 0x80}), eof},
      {"EOF before a varint value", Bin({0x10}), eof},
      {"EOF in a length", Bin({0x0A, 0x81}), eof},
      {"EOF in a content", Bin({0x0A, 0x05, 0x61}), eof},
      {"ten-byte key", ten_ff, ovf},
      {"ten-byte key and an eleventh", ten_ff + "\x01", ovf},
      {"eleven-byte value", "\x10" + ten_ff + "\x01", ovf},
      {"eleven-byte length", "\x0A" + ten_ff + "\x01", ovf},
      {"ten-byte value is fine", "\x10" + std::string(9, '\xFF') + "\x01", ""},
      {"negative length", "\x0A" + std::string(9, '\x80') + "\x01", neg},
      {"end past the int64 range", "\x0A" + Varint(0x7FFFFFFFFFFFFFFF), neg},
      {"end group", Bin({0x04}), "proto: Ack: wiretype end group for non-group"},
      {"end group of a declared field", Bin({0x0C}), "proto: Ack: wiretype end group for non-group"},
      {"tag 0", Bin({0x00}), "proto: Ack: illegal tag 0 (wire type 0)"},
      {"tag 0, wire type 2", Bin({0x02, 0x00}), "proto: Ack: illegal tag 0 (wire type 2)"},
      {"negative field number", Varint(0x80000000ull << 3), "proto: Ack: illegal tag -2147483648 (wire type 0)"},
      {"field number's high bits drop", Varint((0x100000001ull << 3) | 2) + "\x01x", ""},
      {"wrong wire type of a varint field", Bin({0x12, 0x00}), "proto: wrong wireType = 2 for field Sequence"},
      {"wrong wire type of a string field", Bin({0x08, 0x01}), "proto: wrong wireType = 0 for field Subject"},
      {"fixed32 on a declared field", Bin({0x15, 1, 2, 3, 4}), "proto: wrong wireType = 5 for field Sequence"},
      {"undeclared wire type 6", Bin({0x1E}), "proto: illegal wireType 6"},
      {"undeclared wire type 7", Bin({0x1F}), "proto: illegal wireType 7"},
      {"short undeclared fixed64", Bin({0x19, 1, 2, 3}), eof},
      {"short undeclared fixed32", Bin({0x1D, 1}), eof},
      {"undeclared length past the end", Bin({0x1A, 0x05, 'a', 'b'}), eof},
      {"undeclared negative length", "\x1A" + std::string(9, '\x80') + "\x01", neg},
      {"undeclared value EOF", Bin({0x18, 0x80}), eof},
      {"unterminated group", Bin({0x1B, 0x08, 0x01}), eof},
      {"group holding a short fixed64", Bin({0x1B, 0x09, 1, 2, 0x1C}), eof},
      {"group holding wire type 7", Bin({0x1B, 0x0F, 0x1C}), "proto: illegal wireType 7"},
  });
  // 0x52 is field 10 with wire type 2, while CRC32 is a varint field.
  RunDecodeTable<MsgProto>({
      {"wrong wire type names CRC32", Bin({0x52, 0x00}), "proto: wrong wireType = 2 for field CRC32"},
      {"illegal tag names the record", Bin({0x00}), "proto: MsgProto: illegal tag 0 (wire type 0)"},
  });
  RunDecodeTable<ConnectRequest>({
      {"wrong wire type names ClientID", Bin({0x08, 0x00}), "proto: wrong wireType = 0 for field ClientID"},
      {"end group names the record", Bin({0x04}), "proto: ConnectRequest: wiretype end group for non-group"},
  });
  // The two fixed errors and the end of input are the shared values.
  Ack a;
  // Checks the error's identity as well as its text, so callers can test for it with Is.
  EXPECT_TRUE(a.Unmarshal(ten_ff).Is(protobuf::ErrIntegerOverflow));
  EXPECT_TRUE(a.Unmarshal("\x0A" + std::string(9, '\x80') + "\x01").Is(protobuf::ErrNegativeLength));
  EXPECT_TRUE(a.Unmarshal(Bin({0x0A, 0x05})).Is(base::ErrUnexpectedEOF));
}

TEST(Codec, UndeclaredFieldsAndGroupsAreSkippedAndDropped) {
  // Ack: subject "a"; undeclared fields 3 (varint), 4 (fixed64), 5 (length), 6
  // (fixed32), a group 7 holding a varint, a string and a nested group 8; then
  // the sequence 9.
  std::string in = Bin({0x0A, 0x01, 'a', 0x18, 0x96, 0x01, 0x21, 1, 2, 3, 4, 5, 6, 7, 8, 0x2A, 0x02, 'x', 'y',
                        0x35, 1, 2, 3, 4, 0x3B, 0x08, 0x01, 0x12, 0x01, 'z', 0x43, 0x08, 0x02, 0x44, 0x3C,
                        0x10, 0x09});
  // The group holds keys 08 and 12, numbers that Ack itself declares. They belong to the group, so
  // they must neither set Subject or Sequence nor raise a wrong wire type error.
  Ack m = Decoded<Ack>(in);
  EXPECT_EQ(m, (Ack{.Subject = "a", .Sequence = 9}));
  // Undeclared fields are not kept, so decoding and encoding again loses them.
  EXPECT_EQ(Hex(m.Marshal()), "0A 01 61 10 09");
  // Field 1 of SubscriptionResponse is not declared.
  EXPECT_EQ(Decoded<SubscriptionResponse>(Bin({0x0A, 0x01, 'x', 0x12, 0x01, 'a'})),
            SubscriptionResponse{.AckInbox = "a"});
}

TEST(Codec, DecodeMergesAndNarrows) {
  Ack a{.Subject = "keep", .Sequence = 5};
  // 0x10 is Sequence, given twice as 1 and then 7.
  ASSERT_FALSE(a.Unmarshal(Bin({0x10, 0x01, 0x10, 0x07})));
  EXPECT_EQ(a, (Ack{.Subject = "keep", .Sequence = 7}));  // absent kept, last occurrence wins
  // Empty input is valid and clears nothing; a caller that reuses a record must call Reset first.
  ASSERT_FALSE(a.Unmarshal(""));
  EXPECT_EQ(a.Subject, "keep");

  // Values wider than the member keep their low 32 bits: 2^32 + 1 becomes 1.
  EXPECT_EQ(Decoded<ConnectRequest>("\x18" + Varint((1ull << 32) + 1)).Protocol, 1);
  EXPECT_EQ(Decoded<ConnectRequest>("\x28" + Varint(~0ull)).PingInterval, -1);
  EXPECT_EQ(Decoded<SubscriptionRequest>(Bin({0x50, 0x09})).StartPosition, static_cast<StartPosition>(9));
  EXPECT_EQ(Decoded<MsgProto>("\x38" + Varint((1ull << 32) + 5)).RedeliveryCount, 5u);
  EXPECT_EQ(Decoded<MsgProto>("\x28" + Varint(~0ull)).Timestamp, -1);
  // A nonzero varint means true; testing the lowest bit alone would turn 2 into false.
  EXPECT_TRUE(Decoded<MsgProto>(Bin({0x30, 0x02})).Redelivered);

  MsgProto m{.Data = "old", .Redelivered = true};
  // A zero or empty value that is present overwrites the old one, unlike an absent field. The
  // encoder leaves such values out, so this input has to be built by hand.
  ASSERT_FALSE(m.Unmarshal(Bin({0x22, 0x00, 0x30, 0x00})));
  EXPECT_EQ(m.Data, "");  // present with length 0: empty
  EXPECT_FALSE(m.Redelivered);

  // Strings are copied out: the input can go away.
  std::string buf = Bin({0x0A, 0x02, 'h', 'i'});
  Ack c = Decoded<Ack>(buf);
  // Overwrites the buffer in place at the same length, so a Subject that still pointed into it
  // would now read as zero bytes.
  buf.assign(buf.size(), '\0');
  EXPECT_EQ(c.Subject, "hi");

  m.Reset();
  EXPECT_EQ(m, MsgProto{});
}

// Unset fields are left out and a field that is printed ends with a space, the last one too, so
// the expected texts keep their trailing space.
TEST(Text, CompactForm) {
  EXPECT_EQ(PubAck{.Guid = "g"}.String(), "guid:\"g\" ");
  EXPECT_EQ(PubAck{}.String(), "");
  EXPECT_EQ(String(static_cast<const PubAck*>(nullptr)), "<nil>");
  PubAck present{.Guid = "x"};
  EXPECT_EQ(String(&present), "guid:\"x\" ");
  // Newline, tab, return, quote and backslash get short escapes; other unprintable bytes become
  // three octal digits, so 0x7F prints as \177 and 0xFF as \377.
  EXPECT_EQ(Ack{.Subject = "a\nb\"c\x01\\\t\r\x7F\xFF"}.String(), R"(subject:"a\nb\"c\001\\\t\r\177\377" )");
  SubscriptionRequest seq{.StartPosition = StartPosition::SequenceStart, .StartSequence = 4};
  EXPECT_EQ(seq.String(), "startPosition:SequenceStart startSequence:4 ");
  SubscriptionRequest neg{.MaxInFlight = -1};
  EXPECT_EQ(neg.String(), "maxInFlight:-1 ");
  // An enum value without a name still prints, as its number.
  SubscriptionRequest nine{.StartPosition = static_cast<StartPosition>(9)};
  EXPECT_EQ(nine.String(), "startPosition:9 ");
  MsgProto all{.Sequence = 1, .Subject = "s", .Data = "\xFF", .Timestamp = -1, .Redelivered = true,
               .RedeliveryCount = 2, .CRC32 = 3};
  EXPECT_EQ(all.String(),
            R"(sequence:1 subject:"s" data:"\377" timestamp:-1 redelivered:true redeliveryCount:2 CRC32:3 )");
  ConnectResponse cr{.Protocol = 1, .PublicKey = "k"};
  EXPECT_EQ(cr.String(), "protocol:1 publicKey:\"k\" ");
  EXPECT_EQ(String(StartPosition::First), "First");
  EXPECT_EQ(String(StartPosition::NewOnly), "NewOnly");
  EXPECT_EQ(String(static_cast<StartPosition>(9)), "9");
  EXPECT_EQ(String(static_cast<StartPosition>(-1)), "-1");
  // Records can be passed to fmt directly and print as their String() text.
  EXPECT_EQ(fmt::format("Received invalid client publish message {}", PubMsg{.Subject = "foo"}),
            "Received invalid client publish message subject:\"foo\" ");
}

}  // namespace
}  // namespace torvan::broker::client::divo::pb
