/*
 * Pins the wire format of the protobuf records by comparing them with hand-written byte strings,
 * in both directions. Small helpers build and print those strings. The encoding table runs each
 * case through fill, Marshal, Size, Unmarshal and Equal, while the error table feeds broken input
 * to Unmarshal and compares the exact error text. Tables hold std::function values so that cases
 * for different record types can share one array. The remaining tests cover merging, presence,
 * unknown bytes, partial results after a failure and the record operations Merge, Reset and
 * DiscardUnknown.
 */
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "protobuf/torvan_go.h"

namespace torvan::protobuf {
namespace {

// Takes ints so that bytes such as 0xFF can be listed without a cast; a braced list of char would
// reject them as narrowing where char is signed. Appending byte by byte also keeps zero bytes,
// which a string built from a plain literal would end at.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}
// Joins the parts by their lengths, so zero bytes inside a part survive.
std::string Cat(std::initializer_list<std::string> parts) {
  std::string s;
  for (auto& p : parts) s += p;
  return s;
}
// The parentheses matter: with braces, std::string would take n and the byte as a list of two
// characters instead of a count and a fill.
std::string Repeat(int b, int n) { return std::string(n, static_cast<char>(b)); }
// A varint carries seven bits per byte, low bits first, with the top bit set while more follow. -1
// is 64 one bits: nine 0xFF bytes carry 63 of them and the final 0x01 carries bit 63.
const std::string kMinusOne = Repeat(0xFF, 9) + B({0x01});  // ten-byte varint of -1

// The loop variable is unsigned char so that a byte above 0x7F prints as two digits and not as a
// negative number. Each byte is followed by a space: 0x30, 0x01 gives "30 01 ".
std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02X} ", c);
  return out;
}

// Decodes into a default record. It uses EXPECT because ASSERT can only be used in functions
// returning void; after a failed decode the test is marked failed, but the caller still gets the
// partly filled record.
template <class T>
T Decoded(std::string_view in) {
  T m;
  base::Error err = m.Unmarshal(in);
  EXPECT_FALSE(err) << err.Text();
  return m;
}

// One row of the encoding table. The record type is hidden inside encode, and want holds the
// complete expected encoding, so an empty want means that nothing may be written.
struct EncodeCase {
  const char* name;
  std::function<std::string()> encode;  // encodes, and checks Size and the round trip
  std::string want;
};

// Wraps a typed fill function in an untyped one. The work happens when the result is called, not
// when the table is built, and the lambda holds its own copy of fill.
template <class T>
std::function<std::string()> Enc(std::function<void(T&)> fill) {
  return [fill] {
    T m;
    fill(m);
    std::string out = m.Marshal();
    // Size must predict the encoded length exactly, since callers of MarshalTo use it to size
    // their buffer.
    EXPECT_EQ(m.Size(), out.size());
    T back;
    EXPECT_FALSE(back.Unmarshal(out));
    // The round trip catches a field that is written but not read back, or the reverse; both
    // records are printed on a mismatch.
    EXPECT_TRUE(back.Equal(m)) << back.String() << " vs " << m.String();
    return out;
  };
}

// To read the expected bytes: a key is the field number shifted left by three, plus the wire type.
// 0x30 is field 6 as a varint, 0x3A is field 7 with a length. Map entries are nested records with
// the key as field 1 and the value as field 2, so an empty tag is 0x3A, length 4, then 0x0A 0x00
// and 0x12 0x00.
TEST(Codec, EncodesTheDocumentedBytes) {
  const EncodeCase cases[] = {
      {"event store only", Enc<Event>([](Event& e) { e.Store = true; }), B({0x30, 0x01})},
      {"empty record", Enc<Empty>([](Empty&) {}), ""},
      {"request timeout -1", Enc<Request>([](Request& r) { r.Timeout = -1; }), B({0x40}) + kMinusOne},
      {"tag with empty key and value", Enc<Event>([](Event& e) { e.Tags[""] = ""; }),
       B({0x3A, 0x04, 0x0A, 0x00, 0x12, 0x00})},
      {"fields by number, not by setting order",
       Enc<Event>([](Event& e) {
         // Fields 5, 3 and 2 are set in that order, yet the output runs 0x12, 0x1A, 0x2A. The body
         // is one zero byte, so it is written with length 1 and not treated as empty.
         e.Body = B({0x00});
         e.Channel = "a";
         e.ClientID = "c";
       }),
       B({0x12, 0x01, 0x63, 0x1A, 0x01, 0x61, 0x2A, 0x01, 0x00})},
      {"subscribe",
       Enc<Subscribe>([](Subscribe& s) {
         s.SubscribeTypeData = Subscribe_SubscribeType::EventsStore;
         s.EventsStoreTypeData = Subscribe_EventsStoreType::StartAtSequence;
         // 100 is below 128 and fits in one varint byte, 0x64.
         s.EventsStoreTypeValue = 100;
       }),
       B({0x08, 0x02, 0x28, 0x04, 0x30, 0x64})},
      {"timeout 1000", Enc<Request>([](Request& r) { r.Timeout = 1000; }), B({0x40, 0xE8, 0x07})},
      {"executed", Enc<Response>([](Response& r) { r.Executed = true; }), B({0x40, 0x01})},
      {"cache hit and executed",
       Enc<Response>([](Response& r) { r.Executed = r.CacheHit = true; }), B({0x30, 0x01, 0x40, 0x01})},
      {"queue message with empty attributes",
       Enc<QueueMessage>([](QueueMessage& m) {
         m.Channel = "q";
         m.ClientID = "c";
         // An optional record that is present but empty is written as its key and length 0 (0x3A
         // 0x00); without the emplace the field would be left out.
         m.Attributes.emplace();
       }),
       B({0x12, 0x01, 0x63, 0x1A, 0x01, 0x71, 0x3A, 0x00})},
      {"partition -1", Enc<QueueMessage>([](QueueMessage& m) { m.Partition = -1; }), B({0x50}) + kMinusOne},
      {"batch response, nothing set", Enc<QueueMessagesBatchResponse>([](auto&) {}), ""},
      {"batch response, one empty result",
       Enc<QueueMessagesBatchResponse>([](auto& r) { r.Results.emplace_back(); }), B({0x12, 0x00})},
      {"affected messages 300",
       Enc<AckAllQueueMessagesResponse>([](auto& r) { r.AffectedMessages = 300; }), B({0x10, 0xAC, 0x02})},
      {"stream request type 1",
       Enc<StreamQueueMessagesRequest>([](auto& r) { r.StreamRequestTypeData = StreamRequestType::ReceiveMessage; }),
       B({0x18, 0x01})},
      {"visibility -1", Enc<StreamQueueMessagesRequest>([](auto& r) { r.VisibilitySeconds = -1; }),
       B({0x28}) + kMinusOne},
      {"ref sequence 2^63", Enc<StreamQueueMessagesRequest>([](auto& r) { r.RefSequence = 1ull << 63; }),
       B({0x38}) + Repeat(0x80, 9) + B({0x01})},
      {"empty modified message", Enc<StreamQueueMessagesRequest>([](auto& r) { r.ModifiedMessage.emplace(); }),
       B({0x42, 0x00})},
      {"packed sequence range",
       Enc<QueuesDownstreamRequest>([](auto& r) { r.SequenceRange = {1, 300}; }),
       B({0x4A, 0x03, 0x01, 0xAC, 0x02})},
      {"packed negative", Enc<QueuesDownstreamRequest>([](auto& r) { r.SequenceRange = {-1}; }),
       B({0x4A, 0x0A}) + kMinusOne},
      {"request metadata", Enc<QueuesDownstreamRequest>([](auto& r) { r.Metadata["k"] = ""; }),
       B({0x62, 0x05, 0x0A, 0x01, 0x6B, 0x12, 0x00})},
      {"response metadata", Enc<QueuesDownstreamResponse>([](auto& r) { r.Metadata["k"] = ""; }),
       B({0x4A, 0x05, 0x0A, 0x01, 0x6B, 0x12, 0x00})},
      {"queues info",
       Enc<QueuesInfo>([](auto& q) {
         q.TotalQueue = 1;
         // The nested record's length comes before its bytes: the name "q" encodes to 0x0A 0x01
         // 0x71, three bytes, hence 0x2A 0x03 in front.
         q.Queues.emplace_back().Name = "q";
       }),
       B({0x08, 0x01, 0x2A, 0x03, 0x0A, 0x01, 0x71})},
      {"empty info", Enc<QueuesInfoResponse>([](auto& r) { r.Info.emplace(); }), B({0x12, 0x00})},
      {"fields 15 and 16",
       Enc<TopicsDownstreamResponse>([](auto& r) {
         // Field 15 is the last whose key fits in one byte: 15 * 8 = 120 is 0x78. Field 16 with
         // wire type 2 gives 130, which needs two bytes, 0x82 0x01.
         r.IsError = true;
         r.Error = "no";
       }),
       B({0x78, 0x01, 0x82, 0x01, 0x02, 0x6E, 0x6F})},
      {"int32 key -1 with empty value",
       Enc<SendTopicResults>([](auto& r) { r.TopicResults[-1].emplace(); }),
       Cat({B({0x0A, 0x0D, 0x08}), kMinusOne, B({0x12, 0x00})})},
      {"int32 key 0 without value", Enc<SendTopicResults>([](auto& r) { r.TopicResults[0]; }),
       B({0x0A, 0x02, 0x08, 0x00})},
      {"empty topic without value", Enc<TopicsUpstreamResponse>([](auto& r) { r.TopicResults[""]; }),
       B({0x1A, 0x02, 0x0A, 0x00})},
      {"topics with an empty name", Enc<TopicsSubscriptionRequest>([](auto& r) { r.Topics = {"a", ""}; }),
       B({0x12, 0x01, 0x61, 0x12, 0x00})},
      {"unsigned fields",
       Enc<TopicRecord>([](auto& r) {
         r.Partition = 3;
         // 300 is 2 * 128 + 44: the low seven bits, 44, go first with the continuation bit as
         // 0xAC, then 0x02.
         r.Timestamp = 300;
       }),
       B({0x18, 0x03, 0x20, 0xAC, 0x02})},
      {"enum -1",
       Enc<TopicsSubscriptionRequest>([](auto& r) {
         // A negative enum is sign-extended to 64 bits before it is written, so it takes ten bytes
         // like a negative integer.
         r.SubscriptionOffsetType = static_cast<TopicsSubscriptionOffsetType>(-1);
       }),
       B({0x40}) + kMinusOne},
  };
  // Comparing hex text makes a mismatch readable, as the encodings contain unprintable bytes.
  for (const auto& c : cases) EXPECT_EQ(Hex(c.encode()), Hex(c.want)) << c.name;
}

TEST(Codec, DecodesNegativeAndTruncatedNumbers) {
  EXPECT_EQ(Decoded<Request>(B({0x40}) + kMinusOne).Timeout, -1);
  EXPECT_EQ(Decoded<QueuesDownstreamRequest>(B({0x4A, 0x0A}) + kMinusOne).SequenceRange, (List<int64_t>{-1}));
  // Nine 0x80 bytes contribute only zero bits and move the position to bit 63, which the last byte
  // sets.
  EXPECT_EQ(Decoded<StreamQueueMessagesRequest>(B({0x38}) + Repeat(0x80, 9) + B({0x01})).RefSequence, 1ull << 63);
  // A ten-byte varint keeps only bit 0 of its last byte.
  EXPECT_EQ(Decoded<PingResult>(B({0x18}) + Repeat(0xFF, 9) + B({0x7F})).ServerStartTime, -1);
  // int32 fields and map keys keep the low 32 bits.
  EXPECT_EQ(Decoded<Request>(B({0x40, 0x85, 0x80, 0x80, 0x80, 0x10})).Timeout, 5);
  // The key varint is 5 + 16 * 2^28, that is 2^32 + 5; dropping the high half leaves 5.
  auto st = Decoded<SendTopicResults>(B({0x0A, 0x06, 0x08, 0x85, 0x80, 0x80, 0x80, 0x10}));
  ASSERT_EQ(st.TopicResults.size(), 1u);
  EXPECT_TRUE(st.TopicResults.contains(5));
  // Enum numbers outside the list survive.
  auto r = Decoded<Request>(B({0x10, 0x07}));
  // 7 must be kept as a number and written back unchanged, so that a value from a newer schema
  // passes through.
  EXPECT_EQ(static_cast<int>(r.RequestTypeData), 7);
  EXPECT_EQ(r.Marshal(), B({0x10, 0x07}));
}

// Unmarshal does not reset the record first, so empty input is a successful decode that changes
// nothing, including whether Body is present.
TEST(Codec, EmptyInputLeavesTheRecordUnchanged) {
  Event e;
  e.Channel = "c";
  e.Body = "x";
  Event before = e;
  EXPECT_FALSE(e.Unmarshal(""));
  EXPECT_TRUE(e.Equal(before));
  EXPECT_FALSE(e.Body.IsNil());
}

TEST(Codec, MergesAndReplacesLikeRepeatedOccurrences) {
  // Two Attributes fields merge into one record.
  auto m = Decoded<QueueMessage>(B({0x3A, 0x02, 0x20, 0x03, 0x3A, 0x02, 0x10, 0x09}));
  ASSERT_TRUE(m.Attributes);
  // The first occurrence carries only field 4 and the second only field 2; both values survive
  // because the second does not start from a fresh record.
  EXPECT_EQ(m.Attributes->ReceiveCount, 3);
  EXPECT_EQ(m.Attributes->Sequence, 9u);
  // Unmarshal merges into what the record holds.
  m.Channel = "kept";
  // Only ReceiveCount is in this input, so Sequence and Channel must keep their earlier values.
  ASSERT_FALSE(m.Unmarshal(B({0x3A, 0x02, 0x20, 0x04})));
  EXPECT_EQ(m.Attributes->ReceiveCount, 4);
  EXPECT_EQ(m.Attributes->Sequence, 9u);
  EXPECT_EQ(m.Channel, "kept");

  // Tags: the later entry of a key wins; an entry without value maps to "".
  auto t = Decoded<QueueMessage>(B({0x32, 0x06, 0x0A, 0x01, 0x6B, 0x12, 0x01, 0x31,  //
                                    0x32, 0x06, 0x0A, 0x01, 0x6B, 0x12, 0x01, 0x32,  //
                                    0x32, 0x03, 0x0A, 0x01, 0x6A}));
  EXPECT_EQ(t.Tags, (Map<std::string, std::string>{{"k", "2"}, {"j", ""}}));

  // Map keys: the last key field of an entry counts; the entry 0x1A 0x00
  // stores the empty name with no record; the later of two equal names wins.
  auto st = Decoded<SendTopicResults>(B({0x0A, 0x04, 0x08, 0x01, 0x08, 0x02}));
  EXPECT_TRUE(st.TopicResults.contains(2) && st.TopicResults.size() == 1);
  auto up = Decoded<TopicsUpstreamResponse>(B({0x1A, 0x00}));
  // Checked before the lookup below, because operator[] adds a missing key and would hide an entry
  // that was never stored.
  ASSERT_TRUE(up.TopicResults.contains(""));
  EXPECT_FALSE(up.TopicResults[""]);
  auto up2 = Decoded<TopicsUpstreamResponse>(B({0x1A, 0x05, 0x0A, 0x01, 0x74, 0x12, 0x00,  //
                                               0x1A, 0x03, 0x0A, 0x01, 0x74}));
  ASSERT_TRUE(up2.TopicResults.contains("t"));
  // The first entry had an empty record and the second had none. The later entry replaces the
  // value whole; it is not merged like a repeated Attributes field.
  EXPECT_FALSE(up2.TopicResults["t"]);

  // Packed and unpacked occurrences mix, in arrival order.
  EXPECT_EQ(Decoded<QueuesDownstreamRequest>(B({0x48, 0x05, 0x4A, 0x01, 0x07, 0x48, 0x09})).SequenceRange,
            (List<int64_t>{5, 7, 9}));
  EXPECT_EQ(Decoded<QueuesDownstreamRequest>(B({0x4A, 0x01, 0x01, 0x4A, 0x02, 0x02, 0x03})).SequenceRange,
            (List<int64_t>{1, 2, 3}));
}

// Presence is separate from content: a record or bytes field that arrived with length 0 must not
// decode to the same state as one that never arrived.
TEST(Codec, PresentButEmptyValuesSurvive) {
  auto r = Decoded<QueuesInfoResponse>(B({0x12, 0x00}));
  ASSERT_TRUE(r.Info);
  EXPECT_EQ(r.Marshal(), B({0x12, 0x00}));

  auto m = Decoded<QueueMessage>(B({0x3A, 0x00, 0x42, 0x00}));
  ASSERT_TRUE(m.Attributes && m.Policy);
  EXPECT_EQ(m.Marshal(), B({0x3A, 0x00, 0x42, 0x00}));

  auto st = Decoded<SendTopicResults>(Cat({B({0x0A, 0x0D, 0x08}), kMinusOne, B({0x12, 0x00})}));
  ASSERT_TRUE(st.TopicResults.contains(-1));
  EXPECT_TRUE(st.TopicResults[-1].has_value());

  // A bytes field that arrives empty is present; one never sent is absent.
  auto e = Decoded<Event>(B({0x2A, 0x00}));
  EXPECT_FALSE(e.Body.IsNil());
  EXPECT_TRUE(Decoded<Event>("").Body.IsNil());
}

TEST(Codec, UnknownFieldsAndGroupsRoundTrip) {
  struct Case {
    const char* name;
    std::string unknown;
  };
  // The group cases show that skipping follows nesting depth and not field numbers: 0x4B opens
  // field 9, and 0x5C, the end key of field 11, still closes it. The last case has field number
  // 2^30, above the protobuf limit of 2^29 - 1, and is kept as well.
  const Case cases[] = {
      {"varint field 15", B({0x78, 0x01})},
      {"length-delimited field 9", B({0x4A, 0x02, 0x61, 0x62})},
      {"fixed 64 and fixed 32", Cat({B({0x41}), Repeat(0x11, 8), B({0x45}), Repeat(0x22, 4)})},
      {"group with nested group", B({0x4B, 0x08, 0x01, 0x53, 0x10, 0x02, 0x54, 0x4C})},
      {"group closed by another field's end key", B({0x4B, 0x08, 0x01, 0x5C})},
      {"field number above the protobuf maximum", B({0x80, 0x80, 0x80, 0x80, 0x20, 0x01})},
  };
  for (const auto& c : cases) {
    // The unknown bytes stand between two known fields, so the test also proves that decoding
    // resumes at the right place after them.
    std::string in = B({0x1A, 0x01, 0x63}) + c.unknown + B({0x3A, 0x04, 0x0A, 0x00, 0x12, 0x00});
    Event e;
    ASSERT_FALSE(e.Unmarshal(in)) << c.name;
    EXPECT_EQ(e.Channel, "c") << c.name;
    // Unknown fields are kept byte for byte, keys included, so they can be written back without
    // being understood.
    EXPECT_EQ(Hex(e.XXX_unrecognized), Hex(c.unknown)) << c.name;
    // Re-encoded after all known fields.
    EXPECT_EQ(Hex(e.Marshal()), Hex(B({0x1A, 0x01, 0x63, 0x3A, 0x04, 0x0A, 0x00, 0x12, 0x00}) + c.unknown))
        << c.name;
  }
  // Empty keeps everything as unknown bytes.
  std::string any = B({0x0A, 0x01, 0x61, 0x10, 0x05});
  auto em = Decoded<Empty>(any);
  EXPECT_EQ(em.XXX_unrecognized, any);
  EXPECT_EQ(em.Marshal(), any);
  // Size has to count the unknown bytes too, or a buffer sized by it would be too short.
  EXPECT_EQ(em.Size(), any.size());
  // A gap in the numbering is an unknown field too.
  auto dr = Decoded<QueuesDownstreamRequest>(B({0x58, 0x01, 0x62, 0x05, 0x0A, 0x01, 0x6B, 0x12, 0x00}));
  EXPECT_EQ(dr.XXX_unrecognized, B({0x58, 0x01}));
  // Field 11 arrived before field 12 but is written after it, since unknown bytes follow the known
  // fields whatever their number.
  EXPECT_EQ(dr.Marshal(), B({0x62, 0x05, 0x0A, 0x01, 0x6B, 0x12, 0x00, 0x58, 0x01}));
  auto te = Decoded<TopicsSubscriptionEvent>(B({0x50, 0x01, 0x82, 0x01, 0x01, 0x78}));
  EXPECT_EQ(te.Marshal(), B({0x82, 0x01, 0x01, 0x78, 0x50, 0x01}));
}

// About a million group starts are followed by as many ends. A decoder that called itself once per
// level would run out of stack, so skipping must track the depth without recursion.
TEST(Codec, DeeplyNestedUnknownGroupsDoNotExhaustTheStack) {
  const int depth = 1 << 20;
  std::string group = std::string(depth, static_cast<char>(0x4B)) + std::string(depth, static_cast<char>(0x4C));
  auto e = Decoded<Event>(group);
  EXPECT_EQ(e.XXX_unrecognized.size(), group.size());
  // Unclosed: runs out of input.
  Event bad;
  EXPECT_EQ(bad.Unmarshal(std::string(depth, static_cast<char>(0x4B))).Text(), "unexpected EOF");
}

// One row of the error table: decode hides the record type, and want is the complete error text.
struct ErrorCase {
  const char* name;
  std::function<base::Error(std::string_view)> decode;
  std::string in;
  std::string want;
};
// The record is dropped after decoding because only the error is of interest here.
template <class T>
std::function<base::Error(std::string_view)> Dec() {
  return [](std::string_view in) {
    T m;
    return m.Unmarshal(in);
  };
}

// The texts also fix the order of the checks. 0x04 is field 0 with wire type 4 and must report the
// end group, not the illegal tag. The key 0x80 0x80 0x80 0x80 0x40 is 2^34, whose field number
// 2^31 becomes -2147483648 in 32 bits.
TEST(Codec, DecoderErrorTexts) {
  // The "overflowing end" case reaches the same error another way: its length 2^63 - 2 is
  // positive, but adding it to the read position, 10, overflows.
  const std::string kLongNegative = B({0x0A}) + kMinusOne;  // length -1 in ten bytes
  const ErrorCase cases[] = {
      {"key 0", Dec<Event>(), B({0x00}), "proto: Event: illegal tag 0 (wire type 0)"},
      {"key 0 with wire type 2", Dec<PingResult>(), B({0x02}), "proto: PingResult: illegal tag 0 (wire type 2)"},
      {"negative field number", Dec<Event>(), B({0x80, 0x80, 0x80, 0x80, 0x40}),
       "proto: Event: illegal tag -2147483648 (wire type 0)"},
      {"end group before illegal tag", Dec<Event>(), B({0x04}), "proto: Event: wiretype end group for non-group"},
      {"end group of a known field", Dec<QueueInfo>(), B({0x0C}),
       "proto: QueueInfo: wiretype end group for non-group"},
      {"string as varint", Dec<Event>(), B({0x08, 0x01}), "proto: wrong wireType = 0 for field EventID"},
      {"bool as bytes", Dec<TopicsDownstreamResponse>(), B({0x7A, 0x01, 0x82, 0x01, 0x02, 0x6E, 0x6F}),
       "proto: wrong wireType = 2 for field IsError"},
      {"packed field as group", Dec<QueuesDownstreamRequest>(), B({0x4B}),
       "proto: wrong wireType = 3 for field SequenceRange"},
      {"map as varint", Dec<SendTopicResults>(), B({0x08, 0x01}),
       "proto: wrong wireType = 0 for field TopicResults"},
      {"int64 as fixed64", Dec<TopicsSubscriptionEvent>(), B({0x31}), "proto: wrong wireType = 1 for field ReSyncAt"},
      {"eleven-byte varint", Dec<Event>(), B({0x30}) + Repeat(0xFF, 10) + B({0x01}), "proto: integer overflow"},
      {"ten continuation bytes", Dec<Event>(), B({0x30}) + Repeat(0x80, 10), "proto: integer overflow"},
      {"truncated varint", Dec<Event>(), B({0x30, 0x80}), "unexpected EOF"},
      {"truncated key", Dec<Event>(), B({0x82}), "unexpected EOF"},
      {"string past the end", Dec<Event>(), B({0x0A, 0x05, 0x61}), "unexpected EOF"},
      {"negative length", Dec<Event>(), kLongNegative, "proto: negative length found during unmarshaling"},
      {"overflowing end", Dec<Event>(), B({0x0A, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x61}),
       "proto: negative length found during unmarshaling"},
      {"unknown past the end", Dec<Event>(), B({0x7A, 0x05, 0x61}), "unexpected EOF"},
      {"unknown fixed64 past the end", Dec<Event>(), B({0x79, 0x01}), "unexpected EOF"},
      {"unknown negative length", Dec<Event>(), B({0x7A}) + kMinusOne,
       "proto: negative length found during unmarshaling"},
      {"unknown wire type 6", Dec<Event>(), B({0x7E}), "proto: illegal wireType 6"},
      {"wire type 7 inside a group", Dec<Event>(), B({0x4B, 0x0F}), "proto: illegal wireType 7"},
      {"unclosed group", Dec<Event>(), B({0x4B, 0x08, 0x01}), "unexpected EOF"},
      {"nested error unchanged", Dec<QueueMessage>(), B({0x3A, 0x01, 0x04}),
       "proto: QueueMessageAttributes: wiretype end group for non-group"},
      {"deeply nested error", Dec<TopicsUpstreamResponse>(), B({0x1A, 0x07, 0x12, 0x05, 0x0A, 0x03, 0x12, 0x01, 0x00}),
       "proto: SendPartitionResults: illegal tag 0 (wire type 0)"},
      // Inside a map entry and a packed run the bound is the entry or the run.
      {"map key past its entry", Dec<Event>(), B({0x3A, 0x02, 0x0A, 0x05, 0x61, 0x61, 0x61, 0x61, 0x61}),
       "unexpected EOF"},
      {"map value past its entry", Dec<QueuesDownstreamResponse>(), B({0x4A, 0x03, 0x12, 0x02, 0x61, 0x61}),
       "unexpected EOF"},
      {"record value past its entry", Dec<SendTopicResults>(), B({0x0A, 0x02, 0x12, 0x02, 0x0A, 0x00}),
       "unexpected EOF"},
      {"int key varint past its entry", Dec<SendTopicResults>(), B({0x0A, 0x02, 0x08, 0x80, 0x01}),
       "unexpected EOF"},
      {"skipped entry field past its entry", Dec<Event>(), B({0x3A, 0x02, 0x1A, 0x03, 0x61, 0x61, 0x61}),
       "unexpected EOF"},
      {"entry field wire type 6", Dec<Event>(), B({0x3A, 0x01, 0x1E}), "proto: illegal wireType 6"},
      {"entry past the end", Dec<Event>(), B({0x3A, 0x04, 0x0A, 0x00}), "unexpected EOF"},
      {"packed varint past its run", Dec<QueuesDownstreamRequest>(), B({0x4A, 0x01, 0x80, 0x01}),
       "unexpected EOF"},
      {"packed run past the end", Dec<QueuesDownstreamResponse>(), B({0x2A, 0x03, 0x01}), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    base::Error err = c.decode(c.in);
    // For a nested failure the text names the inner record whose bytes were wrong, with nothing
    // added by the outer ones.
    EXPECT_EQ(err.Text(), c.want) << c.name;
  }
  // The fixed errors are the shared values.
  Event e;
  // Is compares with the shared error value, which callers can test for without matching text.
  EXPECT_TRUE(e.Unmarshal(kLongNegative).Is(ErrNegativeLength));
  // Ten continuation bytes with no end report overflow although the input also stops there; the
  // limit is reached before the end of input matters.
  EXPECT_TRUE(e.Unmarshal(B({0x30}) + Repeat(0xFF, 10)).Is(ErrIntegerOverflow));
  EXPECT_TRUE(e.Unmarshal(B({0x30})).Is(base::ErrUnexpectedEOF));
}

TEST(Codec, FailedDecodingKeepsWhatCameBefore) {
  QueueMessagesBatchRequest r;
  // The nested message has four bytes: Channel "q" in three, then 0x04, a stray end group that
  // fails the decode.
  base::Error err = r.Unmarshal(B({0x0A, 0x01, 0x62, 0x12, 0x04, 0x1A, 0x01, 0x71, 0x04}));
  EXPECT_EQ(err.Text(), "proto: QueueMessage: wiretype end group for non-group");
  EXPECT_EQ(r.BatchID, "b");
  ASSERT_EQ(r.Messages.size(), 1u);  // the failed element stays with what it got
  EXPECT_EQ(r.Messages[0].Channel, "q");

  TopicsUpstreamResponse up;  // a failed map entry is not stored
  // The entry for "t" is complete. In the entry for "u" the value claims one byte, but the entry
  // ends right after that length.
  EXPECT_TRUE(up.Unmarshal(B({0x1A, 0x05, 0x0A, 0x01, 0x74, 0x12, 0x00, 0x1A, 0x05, 0x0A, 0x01, 0x75, 0x12, 0x01})));
  EXPECT_TRUE(up.TopicResults.contains("t"));
  EXPECT_FALSE(up.TopicResults.contains("u"));
}

TEST(Codec, MarshalToChecksTheBuffer) {
  Event e;
  e.Channel = "chan";
  // Four spare bytes show that MarshalTo accepts a larger buffer and returns the count actually
  // written: 6 here, for key, length and "chan".
  std::string buf(e.Size() + 4, '\0');
  auto n = e.MarshalTo(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(buf.substr(0, *n), e.Marshal());
  // One byte too few must give a failed result and not a cut encoding.
  std::string small(e.Size() - 1, '\0');
  EXPECT_FALSE(e.MarshalTo(small));
}

TEST(Codec, MergeResetAndDiscardUnknown) {
  QueueMessage a, b;
  a.Channel = "a";
  a.Tags["x"] = "1";
  a.Attributes.emplace().ReceiveCount = 2;
  b.Channel = "b";
  b.Tags["y"] = "2";
  b.Attributes.emplace().Sequence = 7;
  b.XXX_unrecognized = B({0x78, 0x01});
  // Set scalars from b replace those in a, maps are united and nested records merge field by
  // field. The zero ReceiveCount in b does not overwrite the 2 in a.
  a.Merge(b);
  EXPECT_EQ(a.Channel, "b");
  EXPECT_EQ(a.Tags.size(), 2u);
  EXPECT_EQ(a.Attributes->ReceiveCount, 2);
  EXPECT_EQ(a.Attributes->Sequence, 7u);
  EXPECT_EQ(a.XXX_unrecognized, B({0x78, 0x01}));

  QueueMessagesBatchRequest batch;
  batch.XXX_unrecognized = "x";
  // The copied message still carries the unknown bytes merged from b, so the checks below show
  // that DiscardUnknown also reaches nested records.
  batch.Messages.push_back(a);
  batch.DiscardUnknown();
  EXPECT_TRUE(batch.XXX_unrecognized.IsNil());
  EXPECT_TRUE(batch.Messages[0].XXX_unrecognized.empty());

  // Set by hand to a nonzero value so that the check after Reset can fail if the cached size is
  // left behind.
  a.XXX_sizecache = 5;
  a.Reset();
  EXPECT_TRUE(a.Equal(QueueMessage{}));
  EXPECT_EQ(a.XXX_sizecache, 0);
  EXPECT_FALSE(a.Attributes);
}

}  // namespace
}  // namespace torvan::protobuf
