/*
 * Builds observed records, wraps them in pooled transports and compares the display JSON, the
 * plain text and the reference counts with fixed expectations. A record is encoded into its
 * transport with SetPayload, and TransformToDtoString and String later decode that payload again,
 * so the display cases cover the whole round trip. The transports come from the process-wide pool;
 * TransportRef returns them at scope end, while the pool case releases raw pointers by hand to
 * observe each count.
 */
#include "pkg/monitor/transport.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/text.h"
#include "pkg/monitor/jsontext.h"

namespace torvan::pkg::monitor {
namespace {

// Dates in the display records are local time; the tests fix the zone.
class Zone : public ::testing::Environment {
 public:
  // setenv only changes the environment; tzset makes the C library read TZ again, which the
  // expected UTC texts depend on.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};
// Registered during static initialization, before the tests run. GoogleTest takes ownership of the
// Zone and deletes it; the constant exists only to make the call happen.
const auto* const kZone = ::testing::AddGlobalTestEnvironment(new Zone);

// The holder takes over the one reference the constructor returns, so the transport goes back to
// the pool even when a failed assertion leaves the test early.
TransportRef Event(pb::EventReceive e) {
  TransportRef t(NewTransportFromMessageReceived(e));
  t->SetPayload(e);
  return t;
}

// A want that is a quoted JSON string means the body was kept as text: [1,2,3] parses, but its
// elements are not objects. Object keys come out sorted, so b, a becomes a, b. The lone byte FF is
// not valid UTF-8 and is shown as U+FFFD, the bytes EF BF BD.
TEST(DisplayBody, Forms) {
  struct Case {
    std::string body;
    std::string want;  // compact JSON of the displayed body
  } cases[] = {
      {R"({"b":2,"a":{"d":1,"c":[1,2]}})", R"({"a":{"c":[1,2],"d":1},"b":2})"},
      {R"([{"z":1},{"y":true}])", R"([{"z":1},{"y":true}])"},
      {"[1,2,3]", R"("[1,2,3]")"},
      {R"("quoted")", R"("\"quoted\"")"},
      {"plain <text> & more", R"("plain \u003ctext\u003e \u0026 more")"},
      {"", R"("")"},
      {"9007199254740993", R"("9007199254740993")"},
      // Integers pass through a double: beyond 2^53 they lose precision.
      {R"({"n":9007199254740993})", R"({"n":9007199254740992})"},
      {R"({"f":1.5,"e":1e21,"s":0.0000001})", R"({"e":1e+21,"f":1.5,"s":1e-7})"},
      {"{bad json", R"("{bad json")"},
      {"a\xff" "b", "\"a\xEF\xBF\xBD" "b\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsontext::Write(DetectAndConvertToAny(c.body)), c.want) << c.body;
  }
}

// Deeply nested bodies: converting and writing a parsed value recurse per
// level, so a body past the depth bound is shown as its text (100,000 levels
// overflowed the stack before).
TEST(DisplayBody, DeepNestingStaysText) {
  // Puts n arrays inside each other: nested(3) is [[[]]]. The object around them in both bodies
  // adds one more level.
  auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  std::string ok = nested(base::kMaxJSONDepth - 1);  // inside an object: at the bound
  nlohmann::json shown = DetectAndConvertToAny("{\"a\":" + ok + "}");
  ASSERT_TRUE(shown.is_object());
  EXPECT_EQ(jsontext::Write(shown), "{\"a\":" + ok + "}");

  std::string deep = nested(100000);
  pb::EventReceive e;
  e.EventID = "e1";
  e.Body = "{\"a\":" + deep + "}";
  // The temporary holder lives until the end of this statement, so the transport is still
  // referenced while it is transformed.
  auto s = TransformToDtoString(*Event(e));
  ASSERT_TRUE(s) << s.error().Text();
  // A body kept as text sits inside a JSON string, hence the escaped quotes. A failure prints only
  // 80 characters, as the body is over 200,000 long.
  EXPECT_NE(s->find("\"body\": \"{\\\"a\\\":[[[["), std::string::npos) << s->substr(0, 80);
}

TEST(Display, EventReceive) {
  pb::EventReceive e;
  e.EventID = "e1";
  e.Channel = "orders";
  e.Metadata = "m<1>";
  e.Body = R"({"b":1,"a":"x&y"})";
  e.Timestamp = 1700000000123456789;  // 2023-11-14 22:13:20 UTC
  e.Sequence = 7;
  // Set out of order on purpose: the display sorts the tags and shows them as JSON text inside a
  // string, not as a nested object.
  e.Tags = {{"z", "1"}, {"a", "2"}};
  auto t = Event(e);
  EXPECT_EQ(t->Kind, "event_receive");
  EXPECT_EQ(t->Channel, "orders");
  auto s = TransformToDtoString(*t);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(*s, R"({
  "messageId": "e1",
  "metadata": "m\u003c1\u003e",
  "body": {
    "a": "x\u0026y",
    "b": 1
  },
  "timestamp": "2023-11-14 22:13:20",
  "sequence": 7,
  "tags": "{\"a\":\"2\",\"z\":\"1\"}"
})");
}

TEST(Display, EmptiesOmitted) {
  pb::EventReceive e;  // no timestamp, no tags, empty body
  auto t = Event(e);
  EXPECT_EQ(*TransformToDtoString(*t), "{\n  \"messageId\": \"\",\n  \"body\": \"\"\n}");

  pb::Response r;
  r.RequestID = "r1";
  TransportRef rt(NewTransportFromResponse(r));
  rt->SetPayload(r);
  EXPECT_EQ(rt->Channel, "");
  // No body, no timestamp, not executed: only the identifier.
  EXPECT_EQ(*TransformToDtoString(*rt), "{\n  \"requestId\": \"r1\"\n}");

  r.Body = "ok";
  // A response's timestamp is in seconds, an event's in nanoseconds; 1700000000 here gives the
  // same text as 1700000000123456789 does for the event.
  r.Timestamp = 1700000000;
  r.Executed = true;
  r.Error = "e";
  // Replaces the earlier payload, and the display follows it without a new transport.
  rt->SetPayload(r);
  EXPECT_EQ(*TransformToDtoString(*rt),
            "{\n  \"requestId\": \"r1\",\n  \"body\": \"ok\",\n  \"timestamp\": \"2023-11-14 22:13:20\",\n"
            "  \"error\": \"e\",\n  \"executed\": true\n}");
}

TEST(Display, QueueAndRequest) {
  pb::QueueMessage m;
  m.MessageID = "q1";
  m.Channel = "jobs";
  // An empty array has no element that is not an object, so it is displayed as an array and not as
  // text.
  m.Body = "[]";
  m.Tags = {{"b", "2"}, {"a", "1"}};
  pb::QueueMessageAttributes a;
  a.Timestamp = 1700000000000000000;
  a.Sequence = 3;
  a.ReceiveCount = 2;
  a.ReRoutedFromQueue = "old";
  // 60 seconds after Timestamp, so 22:13:20 becomes 22:14:20.
  a.DelayedTo = 1700000060000000000;
  m.Attributes = a;
  TransportRef t(NewTransportFromQueueMessage(m));
  t->SetPayload(m);
  EXPECT_EQ(*TransformToDtoString(*t), R"({
  "messageId": "q1",
  "body": [],
  "timestamp": "2023-11-14 22:13:20",
  "sequence": 3,
  "tags": "{\"a\":\"1\",\"b\":\"2\"}",
  "receivedCount": 2,
  "reRoutedFrom": "old",
  "delayedTo": "2023-11-14 22:14:20"
})");
  // The text form of a queue message is tab-indented.
  EXPECT_NE(t->String().find("\n\t\"MessageID\": \"q1\""), std::string::npos) << t->String();

  for (auto [type, kind] : {std::pair{pb::Request_RequestType::Command, "command"},
                            std::pair{pb::Request_RequestType::Query, "query"}}) {
    pb::Request r;
    r.RequestID = "r";
    r.RequestTypeData = type;
    r.Channel = "c";
    r.Body = std::string(1500, 'x');
    r.Timeout = 1000;
    TransportRef rt(NewTransportFromRequest(r));
    rt->SetPayload(r);
    EXPECT_EQ(rt->Kind, kind);
    EXPECT_FLOAT_EQ(rt->BodySize, 1.5f);
    auto s = *TransformToDtoString(*rt);
    EXPECT_TRUE(s.ends_with("\"timeout\": 1000\n}")) << s;
    // The test gives the request no timestamp, yet one is displayed; its value is not fixed, so
    // only the leading 20 of the year is checked.
    EXPECT_NE(s.find("\"timestamp\": \"20"), std::string::npos) << s;
    EXPECT_EQ(rt->String().front(), '{');
    EXPECT_EQ(rt->String().find('\n'), std::string::npos);
  }
}

TEST(Display, ErrorsAndUnknowns) {
  ResponseError re{"error", "r9", "Error 301: timeout for request message"};
  TransportRef t(NewTransportFromResponseError(re));
  t->SetPayload(re);
  EXPECT_EQ(t->String(), R"({"kind":"error","request_id":"r9","error":"Error 301: timeout for request message"})");
  auto s = *TransformToDtoString(*t);
  // rfind with position 0 can match only at the start, making this a prefix test that stops before
  // the varying time.
  EXPECT_EQ(s.rfind("{\n  \"requestId\": \"r9\",\n  \"error\": \"Error 301: timeout for request message\",\n"
                    "  \"timestamp\": \"", 0),
            0u)
      << s;

  TransportRef bad(GetTransport());
  bad->Kind = "event_receive";
  bad->Payload = "\xff\xff\xff";
  EXPECT_EQ(bad->String(), "error parsing object");
  EXPECT_EQ(*TransformToDtoString(*bad), "null");
  // The payload still does not decode, so the results below show that an unknown kind takes
  // precedence over a bad payload.
  bad->Kind = "nope";
  EXPECT_EQ(bad->String(), "Error 304: invalid transport object");
  EXPECT_EQ(TransformToDtoString(*bad).error().Text(), "unknown transport kind nope");

  struct Other {};
  EXPECT_EQ(Transport::marshal(Other{}).error().Text(), "Error 106: error on marshal of unknown type");
  EXPECT_EQ(bad->Unmarshal(static_cast<Other*>(nullptr)).Text(), "Error 105: error on unmarshal of unknown type");
  // A null target is refused before the type is considered, so a supported type gets error 105
  // too.
  EXPECT_EQ(bad->Unmarshal(static_cast<pb::Event*>(nullptr)).Text(), "Error 105: error on unmarshal of unknown type");

  ResponseError parsed;
  EXPECT_FALSE(parsed.FromJson(R"({"KIND":"error","Request_ID":"x","other":1})"));
  EXPECT_EQ(parsed.RequestID, "x");
  EXPECT_TRUE(parsed.FromJson("not json"));
}

TEST(Pool, SecondReleaseIsRefused) {
  Transport* t = GetTransport();
  t->Kind = "query";
  t->Payload = "abc";
  // EXPECT_FALSE on an Error means success. The free list keeps the object alive, which is why t
  // can still be inspected after its last reference is gone.
  EXPECT_FALSE(t->DecrementReferenceCount());
  // Back in the free list, cleared.
  EXPECT_EQ(t->References(), 0u);
  EXPECT_TRUE(t->Kind.empty() && t->Payload.empty());
  size_t free = TransportPool().FreeCount();
  base::Error err = t->DecrementReferenceCount();
  EXPECT_EQ(err.Text(), "this should not happen =>monitor.Transport");
  // If the object were listed twice, Get could hand it to two holders at once.
  EXPECT_EQ(TransportPool().FreeCount(), free);  // not recycled twice

  EXPECT_EQ(ResetTransport(nullptr).Text(), "Error 104: invalid object casting");
  Transport* u = GetTransport();
  u->SetClient("").SetClient2("c2").SetSubKind("s").SetLatency(1.5);
  EXPECT_EQ(u->ClientID, "unknown");
  // The count is now 2: the first Finish leaves 1 and resets nothing, the second reaches 0 and
  // returns the object.
  u->IncrementReferenceCount();
  EXPECT_FALSE(u->Finish());
  EXPECT_EQ(u->References(), 1u);
  EXPECT_EQ(u->ClientID, "unknown");  // still held: untouched
  EXPECT_FALSE(u->Finish());
}

}  // namespace
}  // namespace torvan::pkg::monitor
