/*
 * Pins down the readable forms of the wire records: the compact text of String, the literal text
 * of LiteralString, the rules of Equal, and the names and tables of the enums. Each test fills
 * records by plain field assignment, or by Unmarshal where the bytes matter, then compares either
 * the whole text or one fragment of it. The tests share no state, so they can run in any order.
 * Whole-text checks also fix field order and punctuation, so a schema change to those records must
 * be repeated here.
 */
#include <string>

#include <gtest/gtest.h>

#include "protobuf/torvan_go.h"

namespace torvan::protobuf {
namespace {

TEST(CompactText, RendersEveryFieldInOrder) {
  Event e;
  e.EventID = "e1";
  e.Channel = "c";
  e.Body = "hi";
  e.Store = true;
  // Inserted b first but expected a first: map entries print sorted by key, not in insertion
  // order.
  e.Tags = {{"b", "2"}, {"a", "1"}};
  EXPECT_EQ(e.String(),
            "&Event{EventID:e1,ClientID:,Channel:c,Metadata:,Body:[104 105],Store:true,"
            "Tags:map[string]string{a: 1,b: 2,},XXX_unrecognized:[],}");

  // A default record still prints each field in the compact form, with absent nested records as
  // nil.
  QueueMessage m;
  EXPECT_EQ(m.String(),
            "&QueueMessage{MessageID:,ClientID:,Channel:,Metadata:,Body:[],Tags:map[string]string{},"
            "Attributes:nil,Policy:nil,Topic:,Partition:0,PartitionKey:,XXX_unrecognized:[],}");
  // The record type is spelled out because a bare nullptr gives the compiler nothing to deduce it
  // from.
  EXPECT_EQ(String<QueueMessage>(nullptr), "nil");

  Subscribe s;
  EXPECT_NE(s.String().find("SubscribeTypeData:SubscribeTypeUndefined,"), std::string::npos);
  s.SubscribeTypeData = Subscribe_SubscribeType::Commands;
  // 99 has no name in the enum, but the int32_t base type can hold it, so the text falls back to
  // the number.
  s.EventsStoreTypeData = static_cast<Subscribe_EventsStoreType>(99);
  EXPECT_NE(s.String().find("SubscribeTypeData:Commands,"), std::string::npos);
  EXPECT_NE(s.String().find("EventsStoreTypeData:99,"), std::string::npos);

  Empty em;
  // 0x78 is 15 * 8 + 0, a tag for field 15 as a varint, and 0x01 is its value. Empty declares no
  // fields, so both bytes are kept as unknown and print in decimal as 120 and 1.
  ASSERT_FALSE(em.Unmarshal(std::string("\x78\x01", 2)));
  EXPECT_EQ(em.String(), "&Empty{XXX_unrecognized:[120 1],}");
}

TEST(CompactText, ListsMapsAndNesting) {
  SendTopicResults st;
  // Indexing alone creates the key with an absent value, which prints as nil; the emplace calls
  // below make a present one.
  st.TopicResults[10];
  st.TopicResults[-1].emplace();
  st.TopicResults[2].emplace().PartitionResults.emplace_back().MessageID = "m";
  // Integer keys sort as numbers: -1, 2, 10. Sorted as text, 10 would come before 2.
  EXPECT_EQ(st.String(),
            "&SendTopicResults{TopicResults:map[int32]*SendPartitionResults{"
            "-1: &SendPartitionResults{PartitionResults:[],XXX_unrecognized:[],},"
            "2: &SendPartitionResults{PartitionResults:[&SendQueueMessageResult{MessageID:m,SentAt:0,"
            "ExpirationAt:0,DelayedTo:0,IsError:false,Error:,RefChannel:,RefTopic:,RefPartition:0,"
            "RefHash:,XXX_unrecognized:[],}],XXX_unrecognized:[],},10: nil,},XXX_unrecognized:[],}");

  QueuesDownstreamRequest r;
  r.SequenceRange = {3, -1};
  // Keys sort by byte value, so B (0x42) comes before a (0x61).
  r.Metadata = {{"b", "x"}, {"B", "y"}, {"a", "z"}};
  std::string t = r.String();
  EXPECT_NE(t.find("SequenceRange:[3 -1],"), std::string::npos) << t;
  EXPECT_NE(t.find("Metadata:map[string]string{B: y,a: z,b: x,},"), std::string::npos) << t;

  TopicsSubscriptionRequest ts;
  // List items are separated by a space and not quoted, so the comma inside the second item
  // appears as it is.
  ts.Topics = {"a", "b,c"};
  ts.TopicPartitions.resize(2);
  t = ts.String();
  EXPECT_NE(t.find("Topics:[a b,c],"), std::string::npos) << t;
  EXPECT_NE(t.find("TopicPartitions:[&TopicPartition{Topic:,Partition:0,XXX_unrecognized:[],} "
                   "&TopicPartition{Topic:,Partition:0,XXX_unrecognized:[],}],"),
            std::string::npos)
      << t;
}

TEST(LiteralText, WorkedExample) {
  QueueMessage m;
  m.MessageID = "abc";
  m.Body = "hi";
  m.Tags = {{"b", "2"}, {"a", "1"}};
  m.Attributes.emplace();
  // Unsigned fields print in hex, so 255 becomes 0xff, while the signed ReceiveCount stays
  // decimal.
  m.Attributes->Sequence = 255;
  m.Attributes->ReceiveCount = 1;
  // Policy was never set, so the literal form leaves it out, where the compact form would print
  // nil. Unknown bytes are likewise left out when absent.
  EXPECT_EQ(m.LiteralString(),
            "&torvan.QueueMessage{MessageID: \"abc\",\n"
            "ClientID: \"\",\n"
            "Channel: \"\",\n"
            "Metadata: \"\",\n"
            "Body: []byte{0x68, 0x69},\n"
            "Tags: map[string]string{\"a\": \"1\",\"b\": \"2\",},\n"
            "Attributes: &torvan.QueueMessageAttributes{Timestamp: 0,\n"
            "Sequence: 0xff,\n"
            "MD5OfBody: \"\",\n"
            "ReceiveCount: 1,\n"
            "ReRouted: false,\n"
            "ReRoutedFromQueue: \"\",\n"
            "ExpirationAt: 0,\n"
            "DelayedTo: 0,\n"
            "},\n"
            "Topic: \"\",\n"
            "Partition: 0,\n"
            "PartitionKey: \"\",\n"
            "}");
  EXPECT_EQ(LiteralString<QueueMessage>(nullptr), "nil");
  EXPECT_EQ(Empty{}.LiteralString(), "&torvan.Empty{}");
}

TEST(LiteralText, PresenceAndLiterals) {
  QueuesUpstreamRequest up;
  up.RequestID = "abc";
  EXPECT_EQ(up.LiteralString(), "&torvan.QueuesUpstreamRequest{RequestID: \"abc\",\n}");
  // Makes the list present while it stays empty; before this call the Messages line was missing
  // from the text.
  up.Messages.MarkPresent();
  up.XXX_unrecognized = std::string("\x08\x01", 2);
  EXPECT_EQ(up.LiteralString(),
            "&torvan.QueuesUpstreamRequest{RequestID: \"abc\",\n"
            "Messages: []*torvan.QueueMessage{},\n"
            "XXX_unrecognized:[]byte{0x8, 0x1},\n}");
  Empty em;
  // Assigning an empty string is enough to make the bytes present, so the field is printed with no
  // elements.
  em.XXX_unrecognized = "";
  EXPECT_EQ(em.LiteralString(), "&torvan.Empty{XXX_unrecognized:[]byte{},\n}");

  SendTopicResults st;
  st.TopicResults[10];
  st.TopicResults[-1].emplace();
  EXPECT_EQ(st.LiteralString(),
            "&torvan.SendTopicResults{TopicResults: map[int32]*SendPartitionResults{"
            "-1: &torvan.SendPartitionResults{},10: nil,},\n}");

  // Absent and empty byte strings and lists read differently.
  Event e;
  EXPECT_NE(e.LiteralString().find("Body: []byte(nil),\n"), std::string::npos);
  // 0x2A is 5 * 8 + 2, field 5 with a length prefix, and the length is 0, so Body becomes present
  // but empty. The explicit size 2 is needed because the second byte is NUL and would end a C
  // string.
  ASSERT_FALSE(e.Unmarshal(std::string("\x2A\x00", 2)));
  EXPECT_NE(e.LiteralString().find("Body: []byte{},\n"), std::string::npos);
  EXPECT_EQ(e.LiteralString().find("Tags:"), std::string::npos);  // absent map left out

  QueuesDownstreamRequest dr;
  // Lists of numbers or strings print a typed nil when absent, unlike lists of records, which are
  // left out.
  EXPECT_NE(dr.LiteralString().find("SequenceRange: []int64(nil),\n"), std::string::npos);
  dr.SequenceRange = {1, -2};
  EXPECT_NE(dr.LiteralString().find("SequenceRange: []int64{1, -2},\n"), std::string::npos);
  TopicsSubscriptionRequest ts;
  EXPECT_NE(ts.LiteralString().find("Topics: []string(nil),\n"), std::string::npos);

  // Unsigned in hex, enums as numbers, signed with a minus sign.
  AckAllQueueMessagesResponse ack;
  EXPECT_NE(ack.LiteralString().find("AffectedMessages: 0x0,\n"), std::string::npos);
  Request rq;
  rq.RequestTypeData = Request_RequestType::Query;
  rq.Timeout = -5;
  EXPECT_NE(rq.LiteralString().find("RequestTypeData: 2,\n"), std::string::npos);
  EXPECT_NE(rq.LiteralString().find("Timeout: -5,\n"), std::string::npos);
}

TEST(LiteralText, QuotesTexts) {
  QueuesInfoRequest r;
  r.RequestID = "\"\n\t\x01\xFF\xC2\xA0\xC3\xA9\\\x7F\xE2\x80\x8B\xF0\x9F\x98\x80\xED\xA0\x80";
  std::string t = r.LiteralString();
  // The newline inside the value is escaped, so the first comma followed by a real newline ends
  // the RequestID field.
  EXPECT_EQ(t.substr(0, t.find(",\n")),
            "&torvan.QueuesInfoRequest{RequestID: \"\\\"\\n\\t\\x01\\xff\\u00a0\xC3\xA9\\\\\\x7f\\u200b"
            "\xF0\x9F\x98\x80\\xed\\xa0\\x80\"");
}

TEST(Equal, FollowsTheFieldRules) {
  QueueMessage a;
  a.Channel = "c";
  a.Tags = {{"a", "1"}, {"b", "2"}};
  QueueMessage b = a;
  EXPECT_TRUE(a.Equal(b));
  EXPECT_TRUE(a.Equal(&b));
  EXPECT_TRUE(a.Equal(a));
  EXPECT_FALSE(a.Equal(nullptr));
  EXPECT_FALSE(a.Equal(static_cast<const QueueMessage*>(nullptr)));
  EXPECT_FALSE(a.Equal(Event{}));
  // The free function accepts null on both sides: two nulls are equal, a null and a record are
  // not.
  EXPECT_TRUE(Equal<QueueMessage>(nullptr, nullptr));
  EXPECT_FALSE(Equal<QueueMessage>(nullptr, &a));

  // Absent and empty byte strings, lists, maps and unknown bytes are equal.
  QueueMessage x, y;
  y.Body = "";
  y.Tags.MarkPresent();
  y.XXX_unrecognized = "";
  EXPECT_TRUE(x.Equal(y));
  // An absent nested record is not an empty one.
  y.Policy.emplace();
  EXPECT_FALSE(x.Equal(y));
  // Unknown bytes count, the size cache does not.
  x.XXX_sizecache = 9;
  // A fresh record is needed because y now holds a Policy and would differ for that reason.
  QueueMessage z;
  EXPECT_TRUE(x.Equal(z));
  z.XXX_unrecognized = "\x08";
  EXPECT_FALSE(x.Equal(z));

  // Order matters in lists, not in maps; keys and bytes compare exactly.
  QueuesDownstreamRequest l1, l2;
  l1.SequenceRange = {1, 2};
  l2.SequenceRange = {2, 1};
  EXPECT_FALSE(l1.Equal(l2));
  Event m1, m2;
  m1.Tags = {{"a", "1"}};
  m2.Tags = {{"b", "1"}};
  EXPECT_FALSE(m1.Equal(m2));
  // All of m1's entries are also in m2, so only the extra key in m2 makes the difference.
  m2.Tags = {{"a", "1"}, {"b", "1"}};
  EXPECT_FALSE(m1.Equal(m2));
  m1.Channel = "abc";
  // Copying first makes the tags equal again, leaving letter case as the only difference.
  m2 = m1;
  m2.Channel = "ABC";
  EXPECT_FALSE(m1.Equal(m2));

  // Maps of records compare values by content, absent values only with absent.
  SendTopicResults s1, s2;
  s1.TopicResults[1];
  s2.TopicResults[1].emplace();
  EXPECT_FALSE(s1.Equal(s2));
  s1.TopicResults[1].emplace().PartitionResults.emplace_back();
  // The arrow is valid because the value under key 1 was created by emplace above.
  s2.TopicResults[1]->PartitionResults.emplace_back();
  EXPECT_TRUE(s1.Equal(s2));
  // Same size, a key missing from the other map: a difference.
  s1.TopicResults.clear();
  s2.TopicResults.clear();
  // Both values are absent, so a lookup that treated a missing key like an absent value would
  // wrongly call the maps equal.
  s1.TopicResults[1];
  s2.TopicResults[2];
  EXPECT_FALSE(s1.Equal(s2));

  // Enum numbers without a name compare as numbers.
  Request r1, r2;
  r1.RequestTypeData = r2.RequestTypeData = static_cast<Request_RequestType>(42);
  EXPECT_TRUE(r1.Equal(r2));
}

TEST(EnumNames, NamesAndNumbers) {
  EXPECT_EQ(String(StreamRequestType::StreamRequestTypeUnknown), "StreamRequestTypeUnknown");
  EXPECT_EQ(String(QueuesDownstreamRequestType::PollRequestTypeUnknown), "PollRequestTypeUnknown");
  EXPECT_EQ(String(QueuesDownstreamRequestType::CloseByServer), "CloseByServer");
  // 12 is the first number past CloseByServer, which is 11.
  EXPECT_EQ(String(static_cast<QueuesDownstreamRequestType>(12)), "12");
  EXPECT_EQ(String(static_cast<Subscribe_SubscribeType>(9)), "9");
  EXPECT_EQ(String(static_cast<Request_RequestType>(-1)), "-1");
  // Eight top-level enums come first, then the three nested in records. The assertion stops the
  // test before the indexing below if the table is short.
  ASSERT_EQ(AllEnums().size(), 11u);
  EXPECT_EQ(AllEnums()[9]->full_name, "torvan.Subscribe_EventsStoreType");
  // For a nested enum the path is the record's place in the schema, 5 for Subscribe, then the
  // enum's place inside it, 1. A top-level enum has just its own place, as checked next.
  EXPECT_EQ(std::vector<int>(AllEnums()[9]->path.begin(), AllEnums()[9]->path.end()), (std::vector<int>{5, 1}));
  EXPECT_EQ(std::vector<int>(AllEnums()[7]->path.begin(), AllEnums()[7]->path.end()), (std::vector<int>{7}));
  // Matches the kIndex values of the records, which run from 0 to 38.
  EXPECT_EQ(AllMessages().size(), 39u);
}

}  // namespace
}  // namespace torvan::protobuf

namespace torvan::protobuf {
namespace {

TEST(CompactText, FormatsAsAGeneralValue) {
  Subscribe s;
  s.SubscribeTypeData = Subscribe_SubscribeType::Queries;
  // Formatting through fmt must give the same text as String, for records and for enums with or
  // without a name.
  EXPECT_EQ(fmt::format("{}", s), s.String());
  EXPECT_EQ(fmt::format("{}", Request_RequestType::Query), "Query");
  EXPECT_EQ(fmt::format("{}", static_cast<StreamRequestType>(40)), "40");
}

}  // namespace
}  // namespace torvan::protobuf
