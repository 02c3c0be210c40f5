/*
 * Checks how JSON requests turn into action records and how records turn back into JSON, down to
 * the exact error wording. Most requests take two steps: ReadRequest splits the text into an
 * envelope of type and data, then a record's ParseRequest decodes and validates that data. Stream
 * requests skip the envelope and parse raw text directly. The tests are mostly tables of input and
 * expected text, where an empty text means success. The time tests also change the process-wide TZ
 * variable, so they go through WithTZ, which puts it back.
 */
#include "pkg/api/actions/actions.h"

#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace torvan::pkg::api::actions {
namespace {

// Parses an envelope body with the record the envelope's type (or `as`)
// names, and gives the error text ("" for none).
std::string ParseAs(const std::string& as, const std::string& body) {
  // The prefix on a failure here keeps an envelope error apart from a record's own error, so a row
  // that breaks too early cannot match the text expected from ParseRequest.
  auto env = ReadRequest(body);
  if (!env) return "envelope: " + env.error().Text();
  // The record types are passed as values to a generic lambda, so they need no common base, only a
  // ParseRequest that takes the envelope and returns an error with Text(). Each call gets a newly
  // built record, so nothing carries over between rows.
  auto run = [&](auto rec) { return rec.ParseRequest(*env).Text(); };
  base::Error none;
  if (as == "create_channel") return run(CreateChannelRequest{});
  if (as == "delete_channel") return run(DeleteChannelRequest{});
  if (as == "get_charts_array") return run(GetChartsArrayDataRequest{});
  if (as == "purge_queue_channel") return run(PurgeQueueChannelRequest{});
  if (as == "receive_queue_messages") return run(ReceiveQueueMessagesRequest{});
  if (as == "send_queue_message") return run(SendQueueMessageRequest{});
  if (as == "send_pubsub_message") return run(SendPubSubMessageRequest{});
  if (as == "send_cqrs_message_request") return run(SendCQRSMessageRequest{});
  if (as == "send_cqrs_message_response") return run(SendCQRSMessageResponse{});
  // A misspelt name in a table row ends here, and the text matches no expected value, so the row
  // fails instead of passing unnoticed.
  return "unknown record " + as;
}

TEST(ActionRecords, EnvelopesToTexts) {
  // `as` picks the record and `body` carries its own type, so the two can disagree on purpose, as
  // in the first row.
  struct Case {
    std::string as, body, want;
  };
  // The numbers sit on the edges. A count of 2.0 is whole and passes, 1.5 does not, and 1e30 fits
  // no int64. 4294967296 is 2^32, which decodes as int64 but would become 0 if cut to 32 bits, so
  // it must be refused. 2147483648 and -2147483649 lie one step outside int32. A timeout of
  // 2147483 passes and 2147484 fails, because a thousand times the latter is 2147484000, above
  // 2147483647. A missing time_range prints as an empty name, hence the two spaces in that
  // message.
  const Case cases[] = {
      // Type first, then the data map, then decoding, then validation.
      {"delete_channel", R"({"type":"create_channel","data":{}})", "request type create_channel must be delete_channel"},
      {"create_channel", R"({"type":"create_channel","data":null})", "create channel request data not found"},
      {"create_channel", R"({"type":"create_channel"})", "type not set"},
      {"create_channel", R"({"type":"create_channel","data":{"type":"queues"}})", "name not set"},
      {"create_channel", R"({"type":"create_channel","data":{"type":"queues","name":"q","extra":1}})", ""},
      {"delete_channel", R"({"type":"delete_channel","data":null})", "delete channel request data not found"},
      {"delete_channel", R"({"type":"delete_channel","data":{}})", "channel not set"},
      {"get_charts_array", R"({"type":"get_charts_array","data":{"time_range":"3h"}})",
       "either channel or client must be specified"},
      {"get_charts_array", R"({"type":"get_charts_array","data":{"channel":"c","time_range":"3h"}})",
       "time range 3h not found"},
      {"get_charts_array", R"({"type":"get_charts_array","data":{"client":"x"}})", "time range  not found"},
      {"get_charts_array", R"({"type":"get_charts_array","data":{"client":"x","time_range":"30d","time_zone":-120}})",
       ""},
      {"get_charts_array", R"({"type":"get_charts_array","data":null})", "get chart array data request data not found"},
      {"purge_queue_channel", R"({"type":"purge_queue_channel","data":{"channel":7}})",
       "error unmarshalling purge queue request data: cannot unmarshal number into field channel of type string"},
      {"purge_queue_channel", R"({"type":"purge_queue_channel","data":null})",
       "purge queue channel request data not found"},
      {"receive_queue_messages", R"({"type":"receive_queue_messages","data":{"channel":"q","count":0}})",
       "count must be greater than 0"},
      {"receive_queue_messages", R"({"type":"receive_queue_messages","data":{"channel":"q","count":-1}})",
       "count must be greater than 0"},
      {"receive_queue_messages", R"({"type":"receive_queue_messages","data":{"channel":"q","count":1}})", ""},
      {"receive_queue_messages", R"({"type":"receive_queue_messages","data":{"channel":"q","count":2.0}})", ""},
      {"receive_queue_messages", R"({"type":"receive_queue_messages","data":{"channel":"q","count":"5"}})",
       "error unmarshalling receive queue messages request data: cannot unmarshal string into field count of type "
       "int64"},
      {"receive_queue_messages", R"({"type":"receive_queue_messages","data":{"channel":"q","count":1.5}})",
       "error unmarshalling receive queue messages request data: cannot unmarshal number 1.5 into field count of "
       "type int64"},
      {"receive_queue_messages", R"({"type":"receive_queue_messages","data":{"channel":"q","count":1e30}})",
       "error unmarshalling receive queue messages request data: cannot unmarshal number 1e+30 into field count of "
       "type int64"},
      {"receive_queue_messages", R"({"type":"receive_queue_messages","data":{"channel":"q","count":4294967296}})",
       "count is out of range"},
      {"receive_queue_messages", R"({"type":"receive_queue_messages","data":null})",
       "receive queue messages request data not found"},
      // Bodies: only missing or null is absent.
      {"send_queue_message", R"({"type":"send_queue_message","data":{"channel":"q"}})", "body not set"},
      {"send_queue_message", R"({"type":"send_queue_message","data":{"channel":"q","body":null}})", "body not set"},
      {"send_queue_message", R"({"type":"send_queue_message","data":{"channel":"q","body":""}})", ""},
      {"send_queue_message", R"({"type":"send_queue_message","data":{"channel":"q","body":{}}})", ""},
      {"send_queue_message", R"({"type":"send_queue_message","data":{"channel":"q","body":false}})", ""},
      {"send_queue_message", R"({"type":"send_queue_message","data":{"body":"x"}})", "channel not set"},
      {"send_queue_message", R"({"type":"send_queue_message","data":{"channel":"q","body":"x","tags":"a=1,"}})",
       "invalid tag "},
      {"send_queue_message",
       R"({"type":"send_queue_message","data":{"channel":"q","body":"x","expirationAt":2147483648}})",
       "expirationAt is out of range"},
      {"send_queue_message", R"({"type":"send_queue_message","data":{"channel":"q","body":"x","delayedTo":-2147483649}})",
       "delayedTo is out of range"},
      {"send_queue_message",
       R"({"type":"send_queue_message","data":{"channel":"q","body":"x","maxReceiveCount":1e10}})",
       "maxReceiveCount is out of range"},
      {"send_queue_message", R"({"type":"send_queue_message","data":null})", "send queue message request data not found"},
      {"send_pubsub_message", R"({"type":"send_pubsub_message","data":null})",
       "send pubssub message request data not found"},
      {"send_pubsub_message", R"({"type":"send_pubsub_message","data":{"channel":"e","body":"x","isEvents":"yes"}})",
       "error unmarshalling send pubssub message request data: cannot unmarshal string into field isEvents of type "
       "bool"},
      {"send_pubsub_message", R"({"type":"send_pubsub_message","data":{"channel":"e","body":[1,2]}})", ""},
      // The timeout is checked only after channel, body and tags.
      {"send_cqrs_message_request", R"({"type":"send_cqrs_message_request","data":{"timeout":0}})", "channel not set"},
      {"send_cqrs_message_request",
       R"({"type":"send_cqrs_message_request","data":{"channel":"c","body":"b","tags":"x"}})", "invalid tag x"},
      {"send_cqrs_message_request", R"({"type":"send_cqrs_message_request","data":{"channel":"c","body":"b"}})",
       "timeout must be greater than 0"},
      {"send_cqrs_message_request",
       R"({"type":"send_cqrs_message_request","data":{"channel":"c","body":"b","timeout":2147484}})",
       "timeout is out of range"},
      {"send_cqrs_message_request",
       R"({"type":"send_cqrs_message_request","data":{"channel":"c","body":"b","timeout":2147483}})", ""},
      {"send_cqrs_message_request", R"({"type":"send_cqrs_message_request","data":null})",
       "send cqrs message request data not found"},
      {"send_cqrs_message_response", R"({"type":"send_cqrs_message_response","data":{"body":"b"}})",
       "reply channel not set"},
      {"send_cqrs_message_response", R"({"type":"send_cqrs_message_response","data":{"replyChannel":"r"}})",
       "body not set"},
      {"send_cqrs_message_response", R"({"type":"send_cqrs_message_response","data":null})",
       "send cqrs message response data not found"},
      {"send_cqrs_message_response", R"({"type":"send_cqrs_message_response","data":{"replyChannel":5}})",
       "error unmarshalling send cqrs message response data: cannot unmarshal number into field replyChannel of type "
       "string"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed
  // record name and body tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(ParseAs(c.as, c.body), c.want) << c.as << " " << c.body;

  // The envelope itself: "data" must be an object or null, "type" a text.
  EXPECT_FALSE(ReadRequest(R"({"type":"x","data":[1]})"));
  EXPECT_FALSE(ReadRequest(R"({"type":3})"));
  // Valid JSON is not enough: the top level has to be an object.
  EXPECT_FALSE(ReadRequest("[]"));
  EXPECT_FALSE(ReadRequest("not json"));
  // A missing "data" key gives an empty map, while null gives none. That is why create_channel
  // without data reports "type not set" in the table, but with null reports that the data was not
  // found.
  auto env = ReadRequest(R"({"type":"x"})");
  // These two stop the test on failure, since the lines after them dereference the envelope and
  // then its data.
  ASSERT_TRUE(env);
  ASSERT_TRUE(env->Data);
  EXPECT_TRUE(env->Data->empty());
}

TEST(ActionRecords, FieldsAreFilledAndTimeRangeKept) {
  auto env = ReadRequest(
      R"({"type":"send_queue_message","data":{"messageId":"m","channel":"q","clientId":"ignored","metadata":"md",
          "body":{"b":1,"a":[true]},"tags":"k=v","maxReceiveCount":3,"maxReceiveQueue":"dlq","expirationAt":10,
          "delayedTo":20}})");
  ASSERT_TRUE(env);
  SendQueueMessageRequest r;
  // An error converts to true when set, so ASSERT_FALSE here means the parse succeeded.
  ASSERT_FALSE(r.ParseRequest(*env));
  EXPECT_EQ(r.MessageId, "m");
  EXPECT_EQ(r.ClientId, "ignored");
  EXPECT_EQ(r.Metadata, "md");
  ASSERT_TRUE(r.Body);
  // The body stays a JSON value that can be indexed, not a text that would need parsing again.
  EXPECT_EQ((*r.Body)["b"], 1);
  EXPECT_EQ(r.MaxReceiveCount, 3);
  EXPECT_EQ(r.MaxReceiveQueue, "dlq");
  EXPECT_EQ(r.ExpirationAt, 10);
  EXPECT_EQ(r.DelayedTo, 20);
  // Tags arrive as one text and are split into a map by this call.
  EXPECT_EQ(r.TagsKeyValue(), (TagMap{{"k", "v"}}));

  GetChartsArrayDataRequest g;
  // The envelope is a temporary that lives until the end of the full expression, which covers the
  // whole parse.
  ASSERT_FALSE(g.ParseRequest(*ReadRequest(R"({"type":"get_charts_array","data":{"channel":"c","time_range":"7d"}})")));
  // Validation accepts the range but leaves the text as it was sent.
  EXPECT_EQ(g.TimeRange, "7d");
  EXPECT_TRUE(g.IsChannel());
  EXPECT_FALSE(g.IsClient());

  // Omitted-when-empty keys stay out of the JSON text; the others stay in.
  EXPECT_EQ(Json(SendPubSubMessageRequest{.Channel = "c", .Body = Json("x")}).dump(), R"({"body":"x","channel":"c"})");
  // A false `executed` is still written, unlike the empty keys around it, so a reader can tell
  // "not executed" from a missing answer.
  EXPECT_EQ(Json(ReceiveCQRSResponse{}).dump(), R"({"executed":false})");
  // Here even the null body, the empty texts and the zero timestamp are written.
  EXPECT_EQ(Json(SubscribePubSubMessage{}).dump(), R"({"body":null,"messageId":"","metadata":"","timestamp":0})");
  EXPECT_EQ(Json(SendQueueMessageResponse{}).dump(), "{}");
  SendCQRSMessageResponse withErr{.Error = "boom"};
  EXPECT_EQ(withErr.GetError().Text(), "boom");
  // An empty Error text gives an error that tests false, so callers can check GetError() directly.
  EXPECT_FALSE(SendCQRSMessageResponse{}.GetError());
}

TEST(ActionRecords, Tags) {
  struct Case {
    std::string tags;
    TagMap want;
    std::string err;
  };
  // Pieces are cut at commas and each needs exactly one "=". An empty key or value is allowed, and
  // a repeated key keeps its last value. A trailing or doubled comma makes an empty piece, so the
  // message ends right after "invalid tag ".
  const Case cases[] = {
      {"a=1,b=2", {{"a", "1"}, {"b", "2"}}, ""},
      {"a=1,a=2", {{"a", "2"}}, ""},
      {"a=1=2", {}, "invalid tag a=1=2"},
      {"a=1,", {{"a", "1"}}, "invalid tag "},  // pairs before the failure stay
      {"a=1,,b=2", {{"a", "1"}}, "invalid tag "},
      {"=x", {{"", "x"}}, ""},
      {" a = b ", {{" a ", " b "}}, ""},  // nothing is trimmed
      {"k=", {{"k", ""}}, ""},
      {"novalue", {}, "invalid tag novalue"},
  };
  for (const auto& c : cases) {
    // ParseTags writes into the caller's map, so a new one per row keeps earlier pairs out of the
    // comparison.
    TagMap m;
    EXPECT_EQ(ParseTags(c.tags, m).Text(), c.err) << c.tags;
    // The map is compared on failing rows too, because the pairs parsed before the bad piece are
    // part of the result.
    EXPECT_EQ(m, c.want) << c.tags;
  }
}

TEST(ActionRecords, StreamRequests) {
  struct Case {
    std::string raw, want;
  };
  // Required fields depend on requestType: acknowledging needs refSequence, while streaming needs
  // channel, then visibilitySeconds, then waitSeconds, reported in that order. Broken JSON and a
  // wrongly typed field share the same "error unmarshalling request" prefix.
  const Case cases[] = {
      {R"({"requestType":"ack_queue_messages"})", "refSequence not set"},
      {R"({"requestType":"reject_queue_messages","refSequence":4})", ""},
      {R"({"requestType":"peek"})", "invalid request type"},
      {R"({"requestType":"stream_queue_messages"})", "channel not set"},
      {R"({"requestType":"stream_queue_messages","channel":"q"})", "visibilitySeconds not set"},
      {R"({"requestType":"stream_queue_messages","channel":"q","visibilitySeconds":1})", "waitSeconds not set"},
      {R"({"requestType":"stream_queue_messages","channel":"q","visibilitySeconds":1,"waitSeconds":1})", ""},
      {"not json", "error unmarshalling request: invalid JSON text"},
      {R"({"requestType":"ack_queue_messages","refSequence":"1"})",
       "error unmarshalling request: cannot unmarshal string into field refSequence of type int64"},
  };
  for (const auto& c : cases) {
    StreamQueueMessagesRequest r;
    EXPECT_EQ(r.ParseRequest(c.raw).Text(), c.want) << c.raw;
  }
  StreamQueueMessagesResponse resp;
  // SetError fills both `error` and `isError`, as the text below shows, and the setters return the
  // object so that calls can be chained.
  resp.SetRequestType("stream_queue_messages").SetError(base::Error::New("no active stream"));
  auto text = resp.Marshal();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"error":"no active stream","isError":true,"message":null,"requestType":"stream_queue_messages"})");
  resp.SetMessage(ReceiveQueueMessageResponse{}.SetSequence(3));
  // Only the nested sequence is read back, so this check does not depend on the other keys of the
  // message.
  EXPECT_EQ(Json::parse(*resp.Marshal())["message"]["sequence"], 3);
}

// Runs `fn` with TZ set to `tz`, then restores it.
void WithTZ(const char* tz, const std::function<void()>& fn) {
  const char* old = std::getenv("TZ");
  // The text is copied before setenv runs, because that call may invalidate the pointer from
  // getenv. Afterwards `old` only tells whether TZ was set at all.
  std::string saved = old ? old : "";
  setenv("TZ", tz, 1);
  // Makes the C library read TZ again; not every local time conversion is required to do so by
  // itself.
  tzset();
  fn();
  // Unset and empty are different states: an unset TZ means the system's default zone, so it must
  // be removed again rather than set to "".
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  // Without this second call the library could keep using the test's zone after the variable is
  // restored.
  tzset();
}

TEST(ActionRecords, TimeSetters) {
  // Nanoseconds since the epoch; the first digit separator marks off the whole seconds.
  const int64_t t = 1704164645'123456789;  // 2024-01-02T03:04:05.123456789Z
  WithTZ("UTC", [&] {
    SendQueueMessageResponse r;
    // The setters format the same instant in two ways: SentAt with a "T" and a zone offset,
    // ExpiresAt as plain local time without one. The fraction of a second is dropped in both.
    r.SetSentAt(t).SetExpiresAt(t).SetDelayedTo(0);
    EXPECT_EQ(r.SentAt, "2024-01-02T03:04:05Z");
    EXPECT_EQ(r.ExpiresAt, "2024-01-02 03:04:05");
    EXPECT_EQ(r.DelayedTo, "");
    // Zero means no delay is set, so the text stays empty and the key is left out of the JSON.
    EXPECT_EQ(Json(r).count("delayedTo"), 0u);
    // SetSentAt has no such rule for zero and formats the epoch itself.
    EXPECT_EQ(SendQueueMessageResponse{}.SetSentAt(0).SentAt, "1970-01-01T00:00:00Z");
  });
  // A zone with a half-hour offset checks the minutes too: 03:04:05 plus 5:30 is 08:34:05.
  WithTZ("Asia/Kolkata", [&] {
    SendQueueMessageResponse r;
    r.SetSentAt(t).SetDelayedTo(t);
    EXPECT_EQ(r.SentAt, "2024-01-02T08:34:05+05:30");
    EXPECT_EQ(r.DelayedTo, "2024-01-02 08:34:05");
  });
  // A negative offset moves the date back: 03:04:05 less five hours is 22:04:05 on the day before.
  // For -1 ns the floored second is -1, which is 23:59:59 UTC and 18:59:59 here.
  WithTZ("America/New_York", [&] {
    EXPECT_EQ(SendQueueMessageResponse{}.SetSentAt(t).SentAt, "2024-01-01T22:04:05-05:00");
    // Before the epoch the second is floored, not truncated.
    EXPECT_EQ(SendQueueMessageResponse{}.SetExpiresAt(-1).ExpiresAt, "1969-12-31 18:59:59");
  });
  // This record keeps its times as numbers, so no zone has to be set.
  ReceiveQueueMessageResponse m;
  // 1999999 divided by 1000000 gives 1, so nanoseconds become whole milliseconds with the rest
  // dropped. An expiration of -1 must come out as -1, where a truncating division would give 0.
  m.SetTimestamp(1'999'999).SetExpirationAt(-1).SetDelayedTo(0);
  EXPECT_EQ(m.Timestamp, 1);
  EXPECT_EQ(m.ExpirationAt, -1);
  EXPECT_EQ(m.DelayedTo, 0);
}

}  // namespace
}  // namespace torvan::pkg::api::actions
