/*
 * Checks the process-wide registry that RegisterSchema fills: its order, its counts and lookups by
 * full name. Each test calls RegisterSchema first, since the registry is empty until then; a
 * repeated call returns the first outcome, so the tests can run alone or in any order.
 */
#include "protobuf/grpc/schema.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protobuf/torvan_go.h"

namespace torvan::protobuf::grpc {
namespace {

TEST(SchemaTest, RegistersTypesInSchemaOrderWithMapEntriesAfterTheirRecord) {
  ASSERT_FALSE(RegisterSchema()) << RegisterSchema().Text();
  EXPECT_FALSE(RegisterSchema());  // once; later calls repeat the outcome

  auto types = RegisteredTypes();
  // Stops the test here on a wrong count, before the fixed positions below are read from the span.
  ASSERT_EQ(types.size(), 48u);  // 39 records and 9 map entries
  std::vector<std::string> entries;
  int next_index = 0;
  for (const auto& t : types) {
    if (t.ops) {
      // Map entries take a position but no index: Event has position 3 and index 3, its TagsEntry
      // sits at position 4, and the next record has index 4.
      EXPECT_EQ(t.index, next_index++);
      EXPECT_EQ(t.ops->full_name, t.full_name);
    } else {
      entries.push_back(t.full_name);
    }
  }
  EXPECT_EQ(next_index, 39);
  EXPECT_EQ(types[3].full_name, "torvan.Event");
  EXPECT_EQ(types[4].full_name, "torvan.Event.TagsEntry");
  EXPECT_EQ(entries, (std::vector<std::string>{
                         "torvan.Event.TagsEntry", "torvan.EventReceive.TagsEntry",
                         "torvan.Request.TagsEntry", "torvan.Response.TagsEntry",
                         "torvan.QueueMessage.TagsEntry",
                         "torvan.QueuesDownstreamRequest.MetadataEntry",
                         "torvan.QueuesDownstreamResponse.MetadataEntry",
                         "torvan.TopicsUpstreamResponse.TopicResultsEntry",
                         "torvan.SendTopicResults.TopicResultsEntry"}));

  const RegisteredType* q = FindMessageType("torvan.QueueMessage");
  ASSERT_NE(q, nullptr);
  // Compares addresses, so the registry must point at the shared kMessageOps object itself; an
  // equal copy would fail.
  EXPECT_EQ(q->ops, &kMessageOps<QueueMessage>);
  EXPECT_EQ(FindMessageType("torvan.Nope"), nullptr);
}

TEST(SchemaTest, EnumsUseUnderscoreNamesAndOwnTables) {
  ASSERT_FALSE(RegisterSchema());
  auto enums = RegisteredEnums();
  ASSERT_EQ(enums.size(), 11u);
  EXPECT_EQ(enums[0].full_name, "torvan.StreamRequestType");
  EXPECT_EQ(enums[8].full_name, "torvan.Subscribe_SubscribeType");
  EXPECT_EQ(enums[10].full_name, "torvan.Request_RequestType");

  struct Case {
    std::string_view enum_name, value_name;
    int32_t value;
  };
  // StartNewOnly appears in two enums, so each value is looked up in the table of its own enum.
  for (const Case& c : {Case{"torvan.Subscribe_EventsStoreType", "StartNewOnly", 1},
                        Case{"torvan.TopicsSubscriptionOffsetType", "StartNewOnly", 1},
                        Case{"torvan.QueuesDownstreamRequestType", "CloseByServer", 11},
                        Case{"torvan.Request_RequestType", "Query", 2}}) {
    const RegisteredEnum* e = FindEnum(c.enum_name);
    ASSERT_NE(e, nullptr) << c.enum_name;
    auto it = e->values.find(c.value_name);
    ASSERT_NE(it, e->values.end()) << c.enum_name << " " << c.value_name;
    EXPECT_EQ(it->second, c.value);
  }
  // The loop has already ended the test if this enum was not found, so the pointer is not null
  // here.
  EXPECT_EQ(FindEnum("torvan.QueuesDownstreamRequestType")->values.size(), 12u);
  EXPECT_EQ(FindEnum("torvan.Subscribe.SubscribeType"), nullptr);  // dotted form is not the name
}

}  // namespace
}  // namespace torvan::protobuf::grpc
