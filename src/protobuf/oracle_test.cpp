// Cross-checks the records' codec against independent encoders of the same
// schema: protoc --encode/--decode, and the protoc-generated classes.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "protobuf/codec_table.h"
#include "protobuf/descriptor.h"
#include "protobuf/protoc_oracle.h"
#include "torvan_go.pb.h"

namespace torvan::protobuf {
namespace {

namespace gp = google::protobuf;

// ---- protoc as an oracle ---------------------------------------------------------

// protoc on the public schema, with `mode` "encode" or "decode" of record `type`.
class Protoc {
 public:
  // Builds the option that ProtocOracle puts after its two dashes, for example
  // encode=torvan.Event. Returns false when protoc fails.
  bool Run(const std::string& mode, const std::string& type, const std::string& in, std::string* out) const {
    return oracle_.Run(mode + "=torvan." + type, in, out);
  }

 private:
  ProtocOracle oracle_{TORVAN_PROTOC, {TORVAN_PROTO_DIR}, "torvan_go.proto"};
};

// One record described twice, as protobuf text for protoc and as code for our codec. The two
// functions hide the record's C++ type, so cases of different types fit in one array.
struct OracleCase {
  const char* type;
  std::string text;  // protobuf text format of the record
  std::function<std::string()> ours;  // our encoding of the same record
  std::function<base::Error(const std::string&, std::string*)> redecode;  // decodes and re-encodes
};

// Builds a case for record type T. The text and fill must describe the same record, since every
// comparison rests on that. Fill runs on a fresh record each time, so it must set the same values
// on each call.
template <class T>
OracleCase Case(std::string text, std::function<void(T&)> fill) {
  return {T::kName.data(), std::move(text),
          [fill] {
            T m;
            fill(m);
            return m.Marshal();
          },
          [fill](const std::string& in, std::string* out) {
            T m;
            // On a decode error the output string is left untouched and the caller's ASSERT_FALSE
            // reports the failure.
            if (base::Error err = m.Unmarshal(in)) return err;
            T want;
            fill(want);
            // An EXPECT is needed because the fatal ASSERT macros only work in functions that
            // return void, and this lambda returns an error.
            EXPECT_TRUE(m.Equal(want)) << m.String() << "\nwant " << want.String();
            *out = m.Marshal();
            // A default-constructed error tests false and so means success.
            return base::Error();
          }};
}

TEST(Oracle, AgreesWithProtocEncodeAndDecode) {
  Protoc protoc;
  const OracleCase cases[] = {
      Case<Event>(R"(EventID: "e" ClientID: "c" Channel: "ch" Body: "\000\377" Store: true Tags { key: "a" value: "1" })",
                  [](Event& e) {
                    e.EventID = "e";
                    e.ClientID = "c";
                    e.Channel = "ch";
                    // The length of 2 keeps the NUL byte, matching \000\377 in the text form.
                    e.Body = std::string("\0\xFF", 2);
                    e.Store = true;
                    e.Tags = {{"a", "1"}};
                  }),
      Case<Request>(R"(RequestTypeData: Query Timeout: -1 CacheTTL: 2147483647 Span: "s")",
                    [](Request& r) {
                      r.RequestTypeData = Request_RequestType::Query;
                      // Protobuf sign-extends a negative int32 to 64 bits, so -1 takes ten varint
                      // bytes rather than five.
                      r.Timeout = -1;
                      r.CacheTTL = 2147483647;
                      r.Span = "s";
                    }),
      Case<Subscribe>(R"(SubscribeTypeData: EventsStore EventsStoreTypeData: StartAtTimeDelta EventsStoreTypeValue: -9)",
                      [](Subscribe& s) {
                        s.SubscribeTypeData = Subscribe_SubscribeType::EventsStore;
                        s.EventsStoreTypeData = Subscribe_EventsStoreType::StartAtTimeDelta;
                        s.EventsStoreTypeValue = -9;
                      }),
      Case<QueueMessage>(R"(Channel: "q" Attributes { } Policy { MaxReceiveCount: 3 MaxReceiveQueue: "dlq" } Partition: -1)",
                         [](QueueMessage& m) {
                           m.Channel = "q";
                           // Present but empty: the field goes on the wire with length zero, which
                           // is different from leaving it out.
                           m.Attributes.emplace();
                           m.Policy.emplace().MaxReceiveCount = 3;
                           m.Policy->MaxReceiveQueue = "dlq";
                           m.Partition = -1;
                         }),
      Case<QueuesDownstreamRequest>(R"(RequestTypeData: ReQueueRange SequenceRange: [1, -1, 300] Metadata { key: "k" value: "" })",
                                    [](QueuesDownstreamRequest& r) {
                                      r.RequestTypeData = QueuesDownstreamRequestType::ReQueueRange;
                                      // 300 no longer fits in the seven payload bits of one varint
                                      // byte, so the list mixes values of different encoded
                                      // lengths.
                                      r.SequenceRange = {1, -1, 300};
                                      r.Metadata = {{"k", ""}};
                                    }),
      Case<StreamQueueMessagesRequest>(R"(RefSequence: 9223372036854775808 ModifiedMessage { })",
                                       [](StreamQueueMessagesRequest& r) {
                                         // 2^63 is one more than the largest int64, so any signed
                                         // step in the codec would show up here.
                                         r.RefSequence = 1ull << 63;
                                         r.ModifiedMessage.emplace();
                                       }),
      Case<QueuesInfo>(R"(TotalQueue: 2 Sent: 5 Queues { Name: "a" } Queues { })",
                       [](QueuesInfo& q) {
                         q.TotalQueue = 2;
                         q.Sent = 5;
                         q.Queues.emplace_back().Name = "a";
                         // A repeated field keeps its empty elements; dropping this one would
                         // change the list length from 2 to 1.
                         q.Queues.emplace_back();
                       }),
      Case<SendTopicResults>(R"(TopicResults { key: -1 value { PartitionResults { IsError: true } } })",
                             [](SendTopicResults& s) {
                               s.TopicResults[-1].emplace().PartitionResults.emplace_back().IsError = true;
                             }),
      Case<TopicsUpstreamResponse>(R"(TopicResults { key: "t" value { } } IsError: true)",
                                   [](TopicsUpstreamResponse& r) {
                                     r.TopicResults["t"].emplace();
                                     r.IsError = true;
                                   }),
      Case<TopicsSubscriptionRequest>(R"(Topics: "a" Topics: "" SubscriptionOffsetType: StartAtTime)",
                                      [](TopicsSubscriptionRequest& r) {
                                        // The empty second topic must be written, although an
                                        // empty string in a singular proto3 field is left out.
                                        r.Topics = {"a", ""};
                                        r.SubscriptionOffsetType = TopicsSubscriptionOffsetType::StartAtTime;
                                      }),
      Case<TopicsSubscriptionEvent>(R"(ReSyncAt: -2 IsError: true Error: "bad")",
                                    [](TopicsSubscriptionEvent& e) {
                                      e.ReSyncAt = -2;
                                      e.IsError = true;
                                      e.Error = "bad";
                                    }),
      Case<TopicRecord>(R"(Headers { Key: "h" Value: "v" } Partition: 4294967295 Timestamp: 18446744073709551615)",
                        [](TopicRecord& r) {
                          auto& h = r.Headers.emplace_back();
                          h.Key = "h";
                          h.Value = "v";
                          // The largest uint32 and, below, the largest uint64 check that neither
                          // value is cut short or sign-extended.
                          r.Partition = 4294967295u;
                          r.Timestamp = 18446744073709551615ull;
                        }),
      Case<Empty>("", [](Empty&) {}),
  };
  // Each case goes both ways: protoc's bytes through our decoder, then our bytes through protoc's
  // decoder.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    std::string theirs, text_of_ours, text_of_theirs, again;
    ASSERT_TRUE(protoc.Run("encode", c.type, c.text, &theirs));
    // protoc's bytes decode to the record we build; we encode it the same way.
    ASSERT_FALSE(c.redecode(theirs, &again));
    // Both sides come from our encoder, one from the decoded record and one from the record built
    // in code. Our bytes are not compared with protoc's directly; that agreement is checked
    // through the decoded text below.
    EXPECT_EQ(again, c.ours());
    // protoc reads our bytes as the same record.
    ASSERT_TRUE(protoc.Run("decode", c.type, c.ours(), &text_of_ours));
    ASSERT_TRUE(protoc.Run("decode", c.type, theirs, &text_of_theirs));
    EXPECT_EQ(text_of_ours, text_of_theirs);
  }
}

TEST(Oracle, UnknownFieldsSurviveAsProtocSeesThem) {
  Protoc protoc;
  // Field 8 of an event, a group 9 and a fixed32 field 10: none are in the schema.
  std::string in = std::string("\x1A\x01\x63\x40\x05\x4B\x08\x01\x4C\x55\x01\x02\x03\x04", 14);
  Event e;
  // Unknown fields are not an error. The record has to carry them along, because the Marshal call
  // below is expected to write them out again.
  ASSERT_FALSE(e.Unmarshal(in));
  std::string a, b;
  ASSERT_TRUE(protoc.Run("decode", "Event", in, &a));
  ASSERT_TRUE(protoc.Run("decode", "Event", e.Marshal(), &b));
  // Comparing what protoc prints, rather than raw bytes, checks that the unknown fields keep their
  // numbers, wire types and values.
  EXPECT_EQ(a, b);
  // Guards against both texts being equal merely because the unknown fields are absent from both.
  // The tag 0x40 is field 8 with wire type 0, and the byte after it is the value 5.
  EXPECT_NE(a.find("8: 5"), std::string::npos) << a;
}

// ---- the generated classes as an oracle for random records of all 39 types --------

class Filler {
 public:
  // A fixed seed gives the same series of random numbers on every run, so a failing record turns
  // up again when the same build is rerun.
  explicit Filler(uint64_t seed) : rng_(seed) {}

  // Fills a record of any type by walking its field table and writing at each field's offset. The
  // pointer must refer to a record of exactly the type mi describes. Nested records recurse with
  // depth + 1, and the depth limit of 3 keeps types that contain each other from growing without
  // end.
  void Fill(const MessageInfo& mi, void* rec, int depth) {
    for (const FieldInfo& f : mi.fields) {
      if (Coin(3)) continue;  // leave about a third at the zero value
      char* fp = static_cast<char*>(rec) + f.offset;
      switch (f.kind) {
        case Kind::kString: FieldAt<std::string>(rec, f) = Text(); break;
        case Kind::kBytes: FieldAt<Bytes>(rec, f) = Raw(); break;
        // Only true is written, since the fields skipped by the coin already cover false.
        case Kind::kBool: FieldAt<bool>(rec, f) = true; break;
        case Kind::kInt32:
        // Enum fields have their own C++ types, so the four bytes are copied in rather than
        // assigned through an int32_t reference. The number is random and may have no name in the
        // enum, a case the codecs must also carry through.
        case Kind::kEnum: {
          int32_t v = static_cast<int32_t>(Number());
          std::memcpy(fp, &v, sizeof v);
          break;
        }
        case Kind::kInt64: FieldAt<int64_t>(rec, f) = static_cast<int64_t>(Number()); break;
        case Kind::kUint32: FieldAt<uint32_t>(rec, f) = static_cast<uint32_t>(Number()); break;
        case Kind::kUint64: FieldAt<uint64_t>(rec, f) = Number(); break;
        case Kind::kMessage:
          // At depth 3 the field stays absent; opt_emplace is not called, so no empty record is
          // left behind.
          if (depth < 3) Fill(*f.sub, f.sub->ops->opt_emplace(fp), depth + 1);
          break;
        case Kind::kRepMessage:
          // The depth test sits in the loop condition, so at the limit the list gets no elements
          // at all.
          for (int i = Small(); depth < 3 && i > 0; i--) Fill(*f.sub, f.sub->ops->list_append(fp), depth + 1);
          break;
        case Kind::kRepString:
          for (int i = Small(); i > 0; i--) FieldAt<List<std::string>>(rec, f).push_back(Text());
          break;
        case Kind::kRepInt64:
          for (int i = Small(); i > 0; i--) FieldAt<List<int64_t>>(rec, f).push_back(static_cast<int64_t>(Number()));
          break;
        case Kind::kMapSS:
          // Keys may repeat, the empty text above all, and then the later value replaces the
          // earlier one. The map can end up smaller than the number drawn.
          for (int i = Small(); i > 0; i--) FieldAt<Map<std::string, std::string>>(rec, f)[Text()] = Text();
          break;
        case Kind::kMapSM:
        case Kind::kMapIM:
          for (int i = Small(); depth < 3 && i > 0; i--) {
            // A text key and a number key are both drawn whichever kind of map this is; the flag
            // tells map_slot that the map has int32 keys.
            void* v = f.sub->ops->map_slot(fp, f.kind == Kind::kMapIM, Text(), static_cast<int32_t>(Number()));
            Fill(*f.sub, v, depth + 1);
          }
          break;
      }
    }
  }

 private:
  // True about once in n draws.
  bool Coin(int n) { return rng_() % n == 0; }
  int Small() { return static_cast<int>(rng_() % 4); }
  // Mixes ranges that exercise different varint lengths: 0 to 199 crosses the step from one byte
  // to two at 128, and the others reach 32 and 64 bits. Case 1 gives -1 to -5 as two's complement;
  // a draw of 0 becomes -1, stored as 2^64 - 1, and it is still -1 after a cast to int32_t.
  uint64_t Number() {
    switch (rng_() % 4) {
      case 0: return rng_() % 200;
      case 1: return static_cast<uint64_t>(-static_cast<int64_t>(rng_() % 5 + 1));
      case 2: return rng_() & 0xFFFFFFFF;
      default: return rng_();
    }
  }
  std::string Text() {  // valid UTF-8: the generated classes check strings
    // The length is 0 to 5, so empty strings occur too.
    std::string s(rng_() % 6, 'a');
    for (char& c : s) c = static_cast<char>('a' + rng_() % 26);
    return s;
  }
  // Bytes fields need not be valid UTF-8, so any byte value may appear here.
  std::string Raw() {
    std::string s(rng_() % 6, '\0');
    for (char& c : s) c = static_cast<char>(rng_());
    return s;
  }
  std::mt19937_64 rng_;
};

TEST(Oracle, GeneratedClassesReadAndWriteTheSameBytes) {
  const gp::DescriptorPool* pool = gp::DescriptorPool::generated_pool();
  gp::MessageFactory* factory = gp::MessageFactory::generated_factory();
  ASSERT_NE(torvan::Event::descriptor(), nullptr);  // links the generated classes
  Filler filler(20261215);
  for (const MessageInfo* mi : AllMessages()) {
    const gp::Descriptor* d = pool->FindMessageTypeByName("torvan." + std::string(mi->name));
    ASSERT_NE(d, nullptr) << mi->name;
    for (int round = 0; round < 200; round++) {
      // Records are handled as void pointers, so each create needs a matching destroy from the
      // same table, as done at the end of the round.
      void* rec = mi->ops->create();
      filler.Fill(*mi, rec, 0);
      std::string ours = codec::Marshal(*mi, rec);
      // The size is worked out separately from the encoding, and the two must agree to the byte.
      ASSERT_EQ(ours.size(), codec::Size(*mi, rec));
      std::unique_ptr<gp::Message> m(factory->GetPrototype(d)->New());
      ASSERT_TRUE(m->ParseFromString(ours)) << mi->name << " " << text::Compact(*mi, rec);
      // Catches bytes that parse but need not be there. A zero value written out explicitly, for
      // instance, would be dropped by the generated class, and its size would come out smaller
      // than ours.
      ASSERT_EQ(m->ByteSizeLong(), ours.size()) << mi->name;
      std::string theirs = m->SerializeAsString();
      void* back = mi->ops->create();
      // Decodes the generated class's bytes, not our own. Map entries have no fixed order on the
      // wire, so the records are compared afterwards instead of the byte strings.
      ASSERT_FALSE(codec::Decode(*mi, back, theirs.data(), theirs.size())) << mi->name;
      EXPECT_TRUE(text::Equal(*mi, back, rec)) << text::Compact(*mi, back) << "\n" << text::Compact(*mi, rec);
      mi->ops->destroy(back);
      mi->ops->destroy(rec);
    }
  }
}

TEST(Oracle, DescriptorDescribesTheSchema) {
  gp::FileDescriptorProto fd;
  // The embedded descriptor is a serialized FileDescriptorProto, so protobuf itself can parse it.
  ASSERT_TRUE(fd.ParseFromString(std::string(TorvanGoDescriptor())));
  EXPECT_EQ(fd.name(), "torvan_go.proto");
  EXPECT_EQ(fd.package(), "torvan");
  EXPECT_EQ(fd.syntax(), "proto3");
  ASSERT_EQ(fd.message_type_size(), 39);
  ASSERT_EQ(fd.enum_type_size(), 8);
  ASSERT_EQ(fd.service_size(), 1);
  EXPECT_EQ(fd.service(0).name(), "torvan");
  EXPECT_EQ(fd.service(0).method_size(), 15);
  // The top-level enums must come first in AllEnums, in the descriptor's order. Nested ones such
  // as Subscribe.EventsStoreType are not among these eight and are looked up by name below.
  for (int i = 0; i < 8; i++) EXPECT_EQ(fd.enum_type(i).name(), AllEnums()[i]->name);

  // A separate pool is used because the generated pool already holds the torvan types. BuildFile
  // returns null if the descriptor is inconsistent, for example when a field refers to a type that
  // does not exist.
  gp::DescriptorPool pool;
  const gp::FileDescriptor* file = pool.BuildFile(fd);
  ASSERT_NE(file, nullptr);
  for (int i = 0; i < 39; i++) {
    const MessageInfo& mi = *AllMessages()[i];
    const gp::Descriptor* d = file->message_type(i);
    SCOPED_TRACE(mi.name);
    EXPECT_EQ(d->name(), mi.name);  // index path i
    // This has to be fatal: the loop below indexes mi.fields by the descriptor's field count.
    ASSERT_EQ(d->field_count(), static_cast<int>(mi.fields.size()));
    for (int k = 0; k < d->field_count(); k++) {
      EXPECT_EQ(d->field(k)->name(), mi.fields[k].name);
      // Table and descriptor are compared position by position, so the field table must keep the
      // schema's declaration order.
      EXPECT_EQ(d->field(k)->number(), static_cast<int>(mi.fields[k].number));
    }
  }
  EXPECT_NE(pool.FindEnumTypeByName("torvan.Subscribe.EventsStoreType"), nullptr);
  // Protobuf turns a map field into a nested entry message, which the descriptor has to contain as
  // well.
  EXPECT_NE(pool.FindMessageTypeByName("torvan.SendTopicResults.TopicResultsEntry"), nullptr);
}

}  // namespace
}  // namespace torvan::protobuf
