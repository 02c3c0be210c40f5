/*
 * Pins the JSON that records write and read. Written output is compared as a whole string, so
 * member order, left-out zero values and number formatting all count. Reading is checked field by
 * field, by a write and read round trip, and by the exact error text for input that does not fit.
 * UnmarshalJSON returns an error object that tests false on success, hence ASSERT_FALSE on the
 * good inputs.
 */
#include <string>

#include <gtest/gtest.h>

#include "protobuf/torvan_go.h"

namespace torvan::protobuf {
namespace {

TEST(Json, WritesNamesAndLeavesOutZeroValues) {
  Event e;
  e.Channel = "c";
  // The explicit length keeps the leading NUL, which would otherwise end the string at once. The
  // four bytes 00 FF 68 69 come out as the base64 text AP9oaQ==.
  e.Body = std::string("\x00\xFFhi", 4);
  e.Tags = {{"b", "2"}, {"a", "1"}};
  // Members in declaration order, map keys sorted.
  EXPECT_EQ(e.MarshalJSON(), R"({"Channel":"c","Body":"AP9oaQ==","Tags":{"a":"1","b":"2"}})");
  e.EventID = "id";
  e.ClientID = "cl";
  e.Metadata = "m";
  e.Store = true;
  EXPECT_EQ(e.MarshalJSON(),
            R"({"EventID":"id","ClientID":"cl","Channel":"c","Metadata":"m","Body":"AP9oaQ==","Store":true,"Tags":{"a":"1","b":"2"}})");
  EXPECT_EQ(Event{}.MarshalJSON(), "{}");

  QueuesInfoResponse r;
  // Presence decides here, not content: an emplaced record with nothing set is still written, as
  // {}.
  r.Info.emplace();
  EXPECT_EQ(r.MarshalJSON(), R"({"Info":{}})");
  r.RefRequestID = "x";
  EXPECT_EQ(r.MarshalJSON(), R"({"RefRequestID":"x","Info":{}})");

  Request q;
  q.RequestTypeData = Request_RequestType::Query;
  q.Timeout = -1;
  // Unknown wire bytes have no JSON form, so they must not show up in the output.
  q.XXX_unrecognized = "\x08\x01";
  EXPECT_EQ(q.MarshalJSON(), R"({"RequestTypeData":2,"Timeout":-1})");

  QueuesDownstreamRequest d;
  // The magnitude is 2^53 + 1, which a double cannot hold, so a detour through floating point
  // would change the last digit.
  d.SequenceRange = {1, -9007199254740993};
  // Unlike an empty record, an empty map is left out even when it is marked present.
  d.Metadata.MarkPresent();
  EXPECT_EQ(d.MarshalJSON(), R"({"SequenceRange":[1,-9007199254740993]})");

  SendTopicResults st;
  // Indexing alone creates the key without a record, which is written as null; key 2 gets an empty
  // record and is written as {}.
  st.TopicResults[-1];
  st.TopicResults[2].emplace();
  EXPECT_EQ(st.MarshalJSON(), R"({"TopicResults":{"-1":null,"2":{}}})");

  AckAllQueueMessagesResponse a;
  a.AffectedMessages = 18446744073709551615ull;
  EXPECT_EQ(a.MarshalJSON(), R"({"AffectedMessages":18446744073709551615})");
}

TEST(Json, ReadsWithoutRegardToCaseAndIgnoresUnknownKeys) {
  StreamQueueMessagesRequest r;
  ASSERT_FALSE(r.UnmarshalJSON(R"({"clientid":"c","StreamRequestTypeData":1,"Channel":"q","Other":[1,2]})"));
  EXPECT_EQ(r.ClientID, "c");
  EXPECT_EQ(r.StreamRequestTypeData, StreamRequestType::ReceiveMessage);
  EXPECT_EQ(r.Channel, "q");
  StreamQueueMessagesResponse ok;
  ok.RequestID = "id";
  EXPECT_EQ(ok.MarshalJSON(), R"({"RequestID":"id"})");

  QueueMessage m;
  ASSERT_FALSE(m.UnmarshalJSON(
      R"({"Body":"aGk=","Tags":{"k":"v"},"Attributes":{},"Policy":{"DelaySeconds":5},"Partition":-3})"));
  EXPECT_EQ(m.Body, "hi");
  EXPECT_EQ(m.Tags.at("k"), "v");
  ASSERT_TRUE(m.Attributes && m.Policy);
  EXPECT_EQ(m.Policy->DelaySeconds, 5);
  EXPECT_EQ(m.Partition, -3);

  // Round trip through JSON of a record with every kind of field.
  TopicsUpstreamResponse up;
  up.RefRequestID = "r";
  up.TopicResults["t"].emplace().TopicResults[7].emplace().PartitionResults.emplace_back().SentAt = 5;
  // A key without a record must come back as such, not vanish or turn into an empty record.
  up.TopicResults["u"];
  TopicsUpstreamResponse back;
  ASSERT_FALSE(back.UnmarshalJSON(up.MarshalJSON()));
  EXPECT_TRUE(back.Equal(up)) << back.String();
}

TEST(Json, BadInputGivesAnError) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Base64 errors carry an offset: "***" fails on its first byte, while "aGk" lacks padding and
  // fails at 3, its length. For a map the message names the value type.
  const Case cases[] = {
      {R"({"Store":"yes"})", "json: cannot unmarshal string into field Event.Store of type bool"},
      {R"({"Body":"***"})", "illegal base64 data at input byte 0"},
      {R"({"Body":"aGk"})", "illegal base64 data at input byte 3"},
      {R"({"Channel":5})", "json: cannot unmarshal number into field Event.Channel of type string"},
      {R"({"Tags":{"a":1}})", "json: cannot unmarshal number into field Event.Tags of type string"},
      {R"([1])", "json: cannot unmarshal array into value of type Event"},
      {R"({"Channel":)", "json: invalid input for Event"},
  };
  for (const auto& c : cases) {
    Event e;
    EXPECT_EQ(e.UnmarshalJSON(c.in).Text(), c.want) << c.in;
  }
  Request r;
  EXPECT_EQ(r.UnmarshalJSON(R"({"Timeout":4294967296})").Text(),
            "json: cannot unmarshal number into field Request.Timeout of type int32");
  EXPECT_EQ(r.UnmarshalJSON(R"({"Timeout":1.5})").Text(),
            "json: cannot unmarshal number into field Request.Timeout of type int32");
  SendTopicResults st;
  // The map has int32 keys, so "x" cannot become one. Only the presence of an error is checked,
  // not its text.
  EXPECT_TRUE(st.UnmarshalJSON(R"({"TopicResults":{"x":{}}})"));
}

}  // namespace
}  // namespace torvan::protobuf
