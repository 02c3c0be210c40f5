/*
 * Checks the JSON records, the timestamps and durations, and the error matching of the stream
 * extensions, all without a server. Records go through Marshal and Unmarshal and are mostly
 * compared as exact text, so a changed key order or an extra zero field fails a test. Must unwraps
 * a written record, and Pipe hands text to a shell command. Some tests take jq and date as a
 * second opinion, so both must be installed. The tests share no state and can run in any order.
 */
#include "broker/client/rivu/jsapi.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/text.h"
#include "broker/client/rivu/jserrors.h"

namespace torvan::broker::client::rivu {
namespace {

using namespace std::chrono_literals;

// A failed result is recorded as a test failure with its error text. The empty string then lets
// the caller's comparison run without reading a value that is not there.
std::string Must(base::Result<std::string> r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return r ? *r : "";
}

TEST(JsApiPolicy, TextFormsAndWriting) {
  EXPECT_EQ(String(static_cast<AckPolicy>(kPolicyNotSet)), "Not Initialized");
  EXPECT_EQ(String(static_cast<AckPolicy>(5)), "Unknown AckPolicy");
  EXPECT_EQ(String(AckPolicy::Explicit), "AckExplicit");
  EXPECT_EQ(String(RetentionPolicy::WorkQueue), "WorkQueue");
  EXPECT_EQ(String(static_cast<StorageType>(4)), "Unknown Storage Type");
  // Text forms accept every value, but writing does not: a policy without a JSON name gives an
  // error instead of a made-up word in the request.
  EXPECT_EQ(MarshalJSON(static_cast<AckPolicy>(kPolicyNotSet)).error().Text(),
            "rivu: unknown acknowlegement policy Not Initialized");
  EXPECT_EQ(MarshalJSON(static_cast<ReplayPolicy>(7)).error().Text(), "rivu: unknown replay policy 7");
  EXPECT_EQ(MarshalJSON(static_cast<DeliverPolicy>(9)).error().Text(), "rivu: unknown deliver policy 9");
  EXPECT_EQ(MarshalJSON(static_cast<DiscardPolicy>(3)).error().Text(), "rivu: can not marshal Unknown Discard Policy");
  EXPECT_EQ(Must(MarshalJSON(DeliverPolicy::LastPerSubject)), "\"last_per_subject\"");
  EXPECT_EQ(Must(MarshalJSON(RetentionPolicy::WorkQueue)), "\"workqueue\"");
  // A record holding a policy that cannot be written fails as a whole.
  ConsumerConfig cc;
  cc.ReplayPolicy = static_cast<ReplayPolicy>(7);
  EXPECT_EQ(Marshal(cc).error().Text(), "rivu: unknown replay policy 7");
}

TEST(JsApiPolicy, Reading) {
  AckPolicy a = AckPolicy::None;
  // The reader gets the raw token with its quotes, which is why they show up escaped in the
  // message. Ack policies match by exact case, while the discard policy below is read from "NEW"
  // as well.
  EXPECT_EQ(UnmarshalJSON("\"Explicit\"", a).Text(), "rivu: can not unmarshal \"\\\"Explicit\\\"\"");
  EXPECT_FALSE(UnmarshalJSON("\"explicit\"", a));
  EXPECT_EQ(a, AckPolicy::Explicit);
  DiscardPolicy d = DiscardPolicy::Old;
  EXPECT_FALSE(UnmarshalJSON("\"NEW\"", d));
  EXPECT_EQ(d, DiscardPolicy::New);
  DeliverPolicy p = DeliverPolicy::ByStartSequence;
  // Unknown deliver text is no error and leaves the target alone. Starting from ByStartSequence
  // makes that visible, since "undefined" below does change it, to All.
  EXPECT_FALSE(UnmarshalJSON("\"sometimes\"", p));
  EXPECT_EQ(p, DeliverPolicy::ByStartSequence);
  EXPECT_FALSE(UnmarshalJSON("\"undefined\"", p));
  EXPECT_EQ(p, DeliverPolicy::All);
  StorageType s = StorageType::File;
  EXPECT_TRUE(UnmarshalJSON("1", s));
  // Inside a record: the raw token goes to the policy.
  ConsumerConfig cc;
  cc.DeliverPolicy = DeliverPolicy::ByStartSequence;
  EXPECT_FALSE(Unmarshal(R"({"deliver_policy":"nope","ack_policy":"all"})", cc));
  EXPECT_EQ(cc.DeliverPolicy, DeliverPolicy::ByStartSequence);
  EXPECT_EQ(cc.AckPolicy, AckPolicy::All);
  EXPECT_TRUE(Unmarshal(R"({"ack_policy":"ALL"})", cc));
}

TEST(JsApiRecords, WritingFollowsTheFieldTables) {
  // The three policies and num_replicas are written even for a default record, while its other
  // empty fields are left out.
  EXPECT_EQ(Must(Marshal(ConsumerConfig{})),
            R"({"deliver_policy":"all","ack_policy":"none","replay_policy":"instant","num_replicas":0})");
  EXPECT_EQ(Must(Marshal(msgDeleteRequest{})), R"({"seq":0})");
  EXPECT_EQ(Must(Marshal(msgDeleteRequest{5, true})), R"({"seq":5,"no_erase":true})");
  StreamSource src;
  src.Name = "S";
  src.Domain = "hub";
  // Domain is set but not written: it is local to the client, and AddStream turns it into an
  // external API prefix before sending.
  EXPECT_EQ(Must(Marshal(src)), R"({"name":"S"})");
  createConsumerRequest cr{"ORDERS", std::nullopt};
  EXPECT_EQ(Must(Marshal(cr)), R"({"stream_name":"ORDERS","config":null})");
  EXPECT_EQ(Must(Marshal(StreamPurgeRequest{})), "{}");
  StreamInfoRequest sir;
  sir.paged.Offset = 3;
  sir.SubjectsFilter = "a.>";
  // The nested paged record adds its keys to the same object, so the offset stands at the top
  // level.
  EXPECT_EQ(Must(Marshal(sir)), R"({"offset":3,"subjects_filter":"a.>"})");
  storedMsg m;
  m.Subject = "a\"b";
  m.Data = "hi!";
  // 1500 ns is 0.0000015 s, and trailing zeros are dropped, hence seven fraction digits. Data goes
  // out as base64: the three bytes of hi! become aGkh.
  m.Time = Time::UnixNano(1500);
  EXPECT_EQ(Must(Marshal(m)), R"({"subject":"a\"b","seq":0,"data":"aGkh","time":"1970-01-01T00:00:00.0000015Z"})");
  // Durations are nanoseconds; absent lists and maps are null.
  StreamState st;
  EXPECT_EQ(Must(Marshal(st)),
            R"({"messages":0,"bytes":0,"first_seq":0,"first_ts":"0001-01-01T00:00:00Z","last_seq":0,)"
            R"("last_ts":"0001-01-01T00:00:00Z","consumer_count":0,"deleted":null,"num_deleted":0,)"
            R"("num_subjects":0,"subjects":null})");
  ConsumerConfig wait;
  wait.AckWait = 30s;
  EXPECT_NE(Must(Marshal(wait)).find(R"("ack_wait":30000000000)"), std::string::npos);
}

TEST(JsApiRecords, ReadingMatchesKeysWithoutCase) {
  pubAckResponse r;
  // The sequence is 2^64 - 1, which a double cannot hold exactly, so integers must not be read
  // through floating point. The unknown key is skipped although it holds an array.
  ASSERT_FALSE(Unmarshal(R"({"TYPE":"x","Stream":"S","SEQ":18446744073709551615,"unknown":[1,2]})", r));
  EXPECT_EQ(r.resp.Type, "x");
  ASSERT_TRUE(r.ack.has_value());
  EXPECT_EQ(r.ack->Stream, "S");
  EXPECT_EQ(r.ack->Sequence, std::numeric_limits<uint64_t>::max());
  // No key of the acknowledgement: none.
  pubAckResponse empty;
  ASSERT_FALSE(Unmarshal("{}", empty));
  EXPECT_FALSE(empty.ack.has_value());
  EXPECT_FALSE(empty.resp.Error.has_value());
  // Errors: not JSON, wrong kinds, a negative unsigned.
  EXPECT_TRUE(Unmarshal("{", r));
  EXPECT_TRUE(Unmarshal(R"({"seq":"1"})", r));
  EXPECT_TRUE(Unmarshal(R"({"seq":-1})", r));
  EXPECT_TRUE(Unmarshal(R"({"seq":1.5})", r));
  // Nested records, maps, the error record.
  streamInfoResponse si;
  // One flat object feeds three parts of the reply: type and error go to resp, total to paged,
  // config and state to info.
  ASSERT_FALSE(Unmarshal(R"({"type":"t","total":2,"config":{"name":"S","retention":"interest"},)"
                         R"("state":{"messages":3,"subjects":{"a":1,"b":2}},"error":{"code":404,"err_code":10059,"description":"gone"}})",
                         si));
  ASSERT_TRUE(si.info.has_value());
  EXPECT_EQ(si.info->Config.Retention, RetentionPolicy::Interest);
  EXPECT_EQ(si.info->State.Subjects.at("b"), 2u);
  EXPECT_EQ(si.paged.Total, 2);
  ASSERT_TRUE(si.resp.Error.has_value());
  EXPECT_EQ(si.resp.Error->ErrorCode, 10059);
  EXPECT_EQ(si.resp.Error->Description, "gone");
  // Base64 bytes.
  apiMsgGetResponse g;
  ASSERT_FALSE(Unmarshal(R"({"message":{"subject":"s","seq":9,"data":"aGkh","hdrs":"","time":"2024-05-06T07:08:09.1+02:00"}})", g));
  ASSERT_TRUE(g.Message.has_value());
  EXPECT_EQ(g.Message->Data, "hi!");
  // The offset of the input is kept, so the text comes back with +02:00 and not in UTC.
  EXPECT_EQ(g.Message->Time.RFC3339Nano(), "2024-05-06T07:08:09.1+02:00");
  // One base64 character carries six bits, less than a byte, so it cannot be decoded.
  EXPECT_TRUE(Unmarshal(R"({"message":{"data":"a"}})", g));
  // A reply nested too deep for a task's stack is refused before parsing.
  std::string deep = "{\"type\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // The brackets are balanced, so the text is well-formed JSON and its depth alone leads to the
  // refusal.
  EXPECT_EQ(Unmarshal(deep, r).Text(), "rivu: json nested too deeply");
}

// Runs a shell pipeline with `input` on its standard input; its output.
std::string Pipe(const std::string& input, const std::string& cmd) {
  // mkstemp overwrites the six X characters in place, so the path must be a writable array.
  char path[] = "/tmp/rivu-jsapi-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  FILE* f = fdopen(fd, "w");
  fwrite(input.data(), 1, input.size(), f);
  // Closing flushes the buffered text; the command started below could otherwise read a short or
  // empty file.
  fclose(f);
  std::string full = cmd + " < " + path;
  FILE* p = popen(full.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) pclose(p);
  unlink(path);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// jq reads the written records and sees the keys in the tables' order.
TEST(JsApiRecords, JqSeesGoldenKeys) {
  StreamConfig sc;
  sc.Name = "ORDERS";
  sc.Subjects = {"orders.>"};
  sc.MaxAge = 1h;
  sc.Sources = {StreamSource{.Name = "A", .External = ExternalStream{"$JS.hub.API", ""}}};
  std::string text = Must(Marshal(sc));
  // keys_unsorted keeps the order of the text; plain keys would sort it and hide a change in the
  // table order.
  EXPECT_EQ(Pipe(text, "jq -c keys_unsorted"),
            R"(["name","subjects","retention","max_consumers","max_msgs","max_bytes","discard","max_age",)"
            R"("max_msgs_per_subject","storage","num_replicas","sources","allow_direct","mirror_direct"])");
  // 1h is 3600 * 10^9 ns. The external record shows only api, because its empty second member is
  // left out.
  EXPECT_EQ(Pipe(text, "jq -c '[.max_age, .sources[0].external]'"), R"([3600000000000,{"api":"$JS.hub.API"}])");
  ConsumerInfo ci;
  ci.Stream = "ORDERS";
  ci.Delivered.Last = Time::Unix(1700000000, 5);
  text = Must(Marshal(ci));
  EXPECT_EQ(Pipe(text, "jq -c keys_unsorted"),
            R"(["stream_name","name","created","config","delivered","ack_floor","num_ack_pending",)"
            R"("num_redelivered","num_waiting","num_pending"])");
  EXPECT_EQ(Pipe(text, "jq -r .delivered.last_active"), "2023-11-14T22:13:20.000000005Z");
  AccountInfo ai;
  ai.Tier.Memory = 1;
  EXPECT_EQ(Pipe(Must(Marshal(ai)), "jq -c keys_unsorted"),
            R"(["memory","storage","streams","consumers","limits","domain","api","tiers"])");
}

TEST(JsApiTime, RoundTripsFromYearOneToNanoseconds) {
  // sec counts from 1970 and nsec is added to it, so one nanosecond before 1970 is sec -1 with
  // nsec 999999999.
  struct Case {
    std::string text;
    int64_t sec;
    int32_t nsec;
  } cases[] = {
      {"0001-01-01T00:00:00Z", Time::kZeroUnix, 0},
      {"1970-01-01T00:00:00.000000001Z", 0, 1},
      {"1969-12-31T23:59:59.999999999Z", -1, 999999999},
      {"2262-04-11T23:47:16.854775807Z", 9223372036, 854775807},
      {"9999-12-31T23:59:59.5Z", 253402300799, 500000000},
      {"2024-02-29T12:00:00-05:30", 1709227800, 0},
  };
  for (auto& c : cases) {
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(t->sec, c.sec) << c.text;
    EXPECT_EQ(t->nsec, c.nsec) << c.text;
    // The offset survives too: 12:00 at -05:30 is 17:30 UTC, which gives 1709227800, yet the text
    // comes back as it was.
    EXPECT_EQ(t->RFC3339Nano(), c.text);
  }
  EXPECT_TRUE(Time{}.IsZero());
  // In order: a leap day in a common year, no zone, a space for the T, a dot without digits, ten
  // fraction digits, month 13.
  for (const char* bad : {"2023-02-29T00:00:00Z", "2024-01-01T00:00:00", "2024-01-01 00:00:00Z",
                          "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00.1234567891Z", "2024-13-01T00:00:00Z"})
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  EXPECT_EQ(Time::UnixNano(-1).String(), "1969-12-31 23:59:59.999999999 +0000 UTC");
}

// The system's date tool formats the same instants the same way.
TEST(JsApiTime, MatchesTheDateTool) {
  // The cases cover a single nanosecond, a full nine-digit fraction, a date before 1970 and the
  // leap day of 2000 (951782400).
  for (auto [s, n] : {std::pair<int64_t, int>{0, 1}, {1700000000, 123456789}, {-86400 * 365, 5}, {951782400, 0}}) {
    // date reads "@-S.N" as -(S.N).
    Time t = Time::Unix(s, s < 0 ? -n : n);
    std::string want = t.RFC3339Nano();
    // date prints all nine digits; ours drops trailing zeros.
    std::string cmd = "date -u -d @" + std::to_string(s) + "." + fmt::format("{:09}", n) + " +%FT%T.%NZ";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[128] = {};
    size_t got = fread(buf, 1, sizeof buf - 1, p);
    pclose(p);
    std::string out(buf, got);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // Parsing date's output first removes the difference in trailing zeros, so both the instant
    // and the rewritten text can be compared.
    auto parsed = ParseRFC3339(out);
    ASSERT_TRUE(parsed.has_value()) << out;
    EXPECT_TRUE(parsed->Equal(t)) << out << " vs " << want;
    EXPECT_EQ(parsed->RFC3339Nano(), want);
  }
}

TEST(JsApiTime, DurationText) {
  // From one second up, smaller units are named down to seconds even at zero, as in 22h0m0s. Below
  // a second there is one unit with a fraction: 1500us is 1.5ms.
  struct {
    base::Duration d;
    const char* want;
  } cases[] = {{0ns, "0s"}, {5s, "5s"}, {22h, "22h0m0s"}, {1500ms, "1.5s"}, {1500us, "1.5ms"},
               {999ns, "999ns"}, {61s, "1m1s"}, {-2s, "-2s"}, {2us, "2µs"}};
  for (auto& c : cases) EXPECT_EQ(base::DurationString(c.d), c.want);
}

TEST(JsErrors, MatchByCodeThroughWraps) {
  EXPECT_EQ(ErrStreamNotFound.Text(), "rivu: stream not found");
  EXPECT_EQ(ErrKeyExists.Text(), "rivu: key exists");
  EXPECT_EQ(ErrContextAndTimeout.Text(), "rivu: context and timeout can not both be set");
  base::Error fromServer = NewAPIError({404, 10059, "stream gone away"});
  EXPECT_EQ(fromServer.Text(), "rivu: stream gone away");
  // The server's description differs from the predefined one; the match rests on err_code 10059
  // alone. The next line shows that sharing the code 404 is not enough.
  EXPECT_TRUE(fromServer.Is(ErrStreamNotFound));
  EXPECT_FALSE(NewAPIError({404, 10014, "x"}).Is(ErrStreamNotFound));
  EXPECT_TRUE(NewAPIError({400, 10071, ""}).Is(ErrKeyExists));
  EXPECT_FALSE(ErrInvalidStreamName.Is(ErrStreamNotFound));
  // ErrInvalidStreamName carries no API record, so an err_code of 0 must not count as a match.
  EXPECT_FALSE(NewAPIError({400, 0, ""}).Is(ErrInvalidStreamName));
  // "%w: %s" keeps matching.
  base::Error wrapped = base::Error::WithCause(ErrBadRequest.Text() + ": invalid purge request body", ErrBadRequest);
  EXPECT_TRUE(wrapped.Is(ErrBadRequest));
  EXPECT_TRUE(base::Error::Wrap("outer", fromServer).Is(ErrStreamNotFound));
  ASSERT_TRUE(GetAPIError(wrapped).has_value());
  // The record is found through the cause: 10003 is the err_code of ErrBadRequest itself.
  EXPECT_EQ(GetAPIError(wrapped)->ErrorCode, 10003);
  EXPECT_FALSE(GetAPIError(ErrMsgAlreadyAckd).has_value());
}

}  // namespace
}  // namespace torvan::broker::client::rivu
