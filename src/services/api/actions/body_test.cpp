// Body, tag and start-position conversions of the web client, and the
// answer matching of its queue stream.
#include <gtest/gtest.h>

#include "base/go.h"
#include "services/api/actions/client.h"

namespace torvan::services::api::actions {
namespace {

using rec::Json;

// Covers the direction from a JSON value to the bytes of a message: strings and binary unchanged,
// structures as compact JSON with sorted keys, bare scalars refused.
TEST(WebClientBodies, Outgoing) {
  struct Case {
    Json body;
    std::string want, err;
  };
  // The leading zero byte shows that binary bodies are not cut off at a NUL; the expected string
  // needs its explicit length of 3 for the same reason.
  std::vector<std::uint8_t> raw = {0, 1, 2};
  const Case cases[] = {
      {"plain text", "plain text", ""},
      {Json::parse(R"({"b":1,"a":{"d":[1.5,2.0,true,null],"c":"x"}})"), R"({"a":{"c":"x","d":[1.5,2,true,null]},"b":1})",
       ""},
      {Json::parse("[1e21, 1e-7, 0.000001, 123456789012345678901, -0.5]"),
       "[1e+21,1e-7,0.000001,123456789012345680000,-0.5]", ""},
      {Json::object(), "{}", ""},
      {Json::binary(raw), std::string("\0\1\2", 3), ""},
      {42, "", "unsupported data type: float64"},
      {true, "", "unsupported data type: bool"},
  };
  for (const auto& c : cases) {
    auto r = detectAndConvertToBytesArray(c.body);
    // An empty `err` marks a case that must succeed. The `ASSERT` checks come before `*r` and
    // `r.error()`, since reading the wrong side of the result would not be valid.
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.body.dump() << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.body.dump();
    } else {
      ASSERT_FALSE(r) << c.body.dump();
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

TEST(WebClientBodies, Incoming) {
  struct Case {
    std::string bytes;
    Json want;
  };
  // A `want` given as a plain literal is a JSON string, so "42" expects the text and would not
  // equal the number 42. "[1,2,3]" likewise stays text, while an array of objects must come back
  // as a structure.
  const Case cases[] = {
      {R"({"a":1,"b":[2.5]})", Json::parse(R"({"a":1,"b":[2.5]})")},
      {"null", nullptr},
      {R"([{"a":1},{"b":2}])", Json::parse(R"([{"a":1},{"b":2}])")},
      {"[1,2,3]", "[1,2,3]"},
      {"[{\"a\":1},2]", "[{\"a\":1},2]"},
      {"42", "42"},
      {"\"quoted\"", "\"quoted\""},
      {"plain text", "plain text"},
      {"", ""},
      {"\xff\xfe", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // kept writable as JSON
  };
  for (const auto& c : cases) EXPECT_EQ(detectAndConvertToAny(c.bytes), c.want) << c.bytes;
  // An integral number inside an object reads back as an integer.
  EXPECT_EQ(detectAndConvertToAny(R"({"n":5.0})").dump(), R"({"n":5})");

  pb::Map<std::string, std::string> tags;
  EXPECT_EQ(TagsText(tags), "");
  // The keys go in as "b" then "a", and the expected text has them sorted.
  tags["b"] = "2";
  tags["a"] = "1";
  EXPECT_EQ(TagsText(tags), R"({"a":"1","b":"2"})");
}

TEST(WebClientBodies, StartPositions) {
  using T = pb::Subscribe_EventsStoreType;
  struct Case {
    std::string type, value;
    T want;
    int64_t wantValue;
    std::string err;
  };
  // The failing rows cover each way out: text that is no number, a number beyond 64 bits, an empty
  // value, an unknown digit, and types that are not one character long. "ignored" in the first row
  // shows that type 1 does not look at its value.
  const Case cases[] = {
      {"1", "ignored", T::StartNewOnly, 0, ""},
      {"2", "", T::StartFromFirst, 0, ""},
      {"3", "", T::StartFromLast, 0, ""},
      {"4", "17", T::StartAtSequence, 17, ""},
      {"4", "abc", T::EventsStoreTypeUndefined, 0, "error parsing sequence value, error: parsing \"abc\": invalid syntax"},
      {"4", "99999999999999999999", T::EventsStoreTypeUndefined, 0,
       "error parsing sequence value, error: parsing \"99999999999999999999\": value out of range"},
      {"5", "2024-01-02T03:04:05Z", T::StartAtTime, 1704164645'000000000, ""},
      {"6", "30", T::StartAtTimeDelta, 30, ""},
      {"6", "", T::EventsStoreTypeUndefined, 0, "error parsing duration value, error: parsing \"\": invalid syntax"},
      {"7", "", T::EventsStoreTypeUndefined, 0, "invalid subscription type, valid values are 1,2,3,4,5,6"},
      {"12", "", T::EventsStoreTypeUndefined, 0, "invalid subscription type, valid values are 1,2,3,4,5,6"},
      {"", "", T::EventsStoreTypeUndefined, 0, "invalid subscription type, valid values are 1,2,3,4,5,6"},
  };
  for (const auto& c : cases) {
    pb::Subscribe s;
    base::Error err = ParseStartPosition(c.type, c.value, s);
    EXPECT_EQ(err.Text(), c.err) << c.type << " " << c.value;
    // After an expected failure the position is not compared, so `want` and `wantValue` in the
    // failing rows are mere fillers.
    if (err) continue;
    EXPECT_EQ(s.EventsStoreTypeData, c.want) << c.type;
    EXPECT_EQ(s.EventsStoreTypeValue, c.wantValue) << c.type;
  }
  pb::Subscribe s;
  base::Error err = ParseStartPosition("5", "yesterday", s);
  // `rfind` with position 0 matches only at the start of the text, so just the prefix is pinned
  // and the time parser's own wording may change.
  EXPECT_EQ(err.Text().rfind("error parsing time value, error: ", 0), 0u) << err.Text();
}

// The stream's settle waits only for the answer naming its own request: an
// answer left over from an earlier request is dropped, and a wait that
// passes is a timeout, not a failure.
TEST(WebClientStream, ExchangeMatchesAnswersByRequest) {
  auto ctx = base::Context::Background();
  auto requests = std::make_shared<array::DownstreamRequestQueue>(1);
  auto responses = std::make_shared<array::DownstreamResponseQueue>(4);
  pb::QueuesDownstreamResponse stale;
  // The leftover answer is queued first and differs in each field checked below: if it were
  // accepted, `got` would carry an error and no transaction id.
  stale.RefRequestId = "an-earlier-request";
  stale.IsError = true;
  stale.Error = "late";
  ASSERT_EQ(responses->Offer(stale, ctx, base::kNoDeadline), pkg::client::OfferStatus::kOk);
  // A responder that answers the request it takes.
  auto done = base::MakeChan<base::Unit>(1);
  // The responder runs concurrently because `ExchangeDownstream` blocks until an answer arrives.
  // It captures the shared pointers by value, which keeps both queues alive for as long as it
  // runs.
  base::Go([requests, responses, ctx, done] {
    auto r = requests->Pop(ctx);
    if (r) {
      pb::QueuesDownstreamResponse a;
      // The test passes an empty request, so the id to answer with is read from the request that
      // was popped.
      a.RefRequestId = r->RequestID;
      a.TransactionId = "tx";
      (void)responses->Offer(a, ctx, base::kNoDeadline);
    }
    (void)done.TrySend(base::Unit{});
  });
  pb::QueuesDownstreamResponse got;
  EXPECT_EQ(ExchangeDownstream(ctx, *requests, *responses, {}, base::DeadlineIn(std::chrono::seconds(10)), got),
            pkg::client::OfferStatus::kOk);
  // Waits for the responder to finish, with a limit so that a stuck one fails the test instead of
  // hanging it.
  EXPECT_TRUE(done.RecvUntil(base::DeadlineIn(std::chrono::seconds(10))).ok());
  EXPECT_EQ(got.TransactionId, "tx");
  EXPECT_FALSE(got.IsError);
  // Nobody answers this one: the wait ends as a timeout.
  array::DownstreamRequestQueue more(1);
  // The earlier exchange has used up both answers, so `responses` is empty and only the 50 ms
  // deadline can end this wait.
  EXPECT_EQ(ExchangeDownstream(ctx, more, *responses, {}, base::DeadlineIn(std::chrono::milliseconds(50)), got),
            pkg::client::OfferStatus::kTimeout);
  // The end of the context ends it as cancelled.
  auto [cctx, cancel] = base::WithCancel(ctx);
  cancel();
  array::DownstreamRequestQueue last(1);
  // With no deadline, the context cancelled above is what ends the call; a wait that ignored it
  // would hang here.
  EXPECT_EQ(ExchangeDownstream(cctx, last, *responses, {}, base::kNoDeadline, got), pkg::client::OfferStatus::kCanceled);
}

}  // namespace
}  // namespace torvan::services::api::actions
