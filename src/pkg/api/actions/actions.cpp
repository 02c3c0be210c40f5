/*
 * Turns the JSON text of action requests into typed records, checks them, and renders records and
 * answers back to JSON. ReadRequest reads the envelope, a type name with an optional data object;
 * a record's ParseRequest then hands it to Parse, which matches the type, decodes the data and
 * runs the record's Validate. Validate also writes: it fills the parsed tag map of the send
 * records and stores the time range found in the table, so it has to run before those are used.
 * Queue stream requests carry their type among their own fields and skip the envelope. Answers are
 * filled through chained setters, some of which convert nanosecond times, and are written by the
 * to_json functions.
 */
#include "pkg/api/actions/actions.h"

#include <cmath>
#include <cstdint>
#include <ctime>

#include <fmt/format.h>

#include "base/text.h"

namespace torvan::pkg::api::actions {

namespace {

// Names a value's JSON kind for error texts. The three number types of the library share one name,
// since the sender wrote just a number; null falls to the default and reads "value".
const char* KindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

base::Error TooDeep() { return base::Errorf("json nested too deeply: more than {} levels", kMaxDepth); }

// Reads the fields of one decoded record; the first failure is kept and
// later reads do nothing.
class Fields {
 public:
  // Keeps a reference, not a copy: the decoded object must outlive the reader, as the local in
  // DecodeWith does.
  explicit Fields(const Json& o) : o_(o) {}

  // On a wrong kind the target keeps its earlier value and the failure goes to err, so callers
  // must look at err before trusting the record.
  void Text(const char* key, std::string& out) {
    const Json* v = find(key);
    if (!v) return;
    if (!v->is_string()) return fail(*v, key, "string");
    out = v->get<std::string>();
  }
  void Bool(const char* key, bool& out) {
    const Json* v = find(key);
    if (!v) return;
    if (!v->is_boolean()) return fail(*v, key, "bool");
    out = v->get<bool>();
  }
  // Numbers are doubles: an integral value within int64's range passes.
  void Int(const char* key, int64_t& out) {
    const Json* v = find(key);
    if (!v) return;
    if (!v->is_number()) return fail(*v, key, "int64");
    // Going through double means integers beyond 2^53 may be rounded: 9007199254740993 is read as
    // 9007199254740992.
    double d = v->get<double>();
    // The bounds are -2^63, which is allowed, and 2^63, which is not: int64's maximum has no exact
    // double, so the upper test has to be >= against the next power of two. Outside this range the
    // cast below would be undefined behaviour. 3.0 passes as 3, while 3.5 differs from its floor
    // and is refused.
    if (!std::isfinite(d) || d != std::floor(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
      if (!err) err = base::Error::New(fmt::format("cannot unmarshal number {} into field {} of type int64", v->dump(), key));
      return;
    }
    out = static_cast<int64_t>(d);
  }
  // Takes a value of whatever kind. Since find hides null, a field sent as null leaves the
  // optional as it was, the same as a field that was not sent.
  void Any(const char* key, std::optional<Json>& out) {
    const Json* v = find(key);
    if (!v) return;
    out = *v;
  }

  base::Error err;

 private:
  // The value under key; null and absent keys leave the field alone.
  const Json* find(const char* key) {
    // This is what makes reads after a failure do nothing: each reader returns when it gets no
    // value. With two bad fields, the one read first in the fill function is the one reported.
    if (err) return nullptr;
    auto it = o_.find(key);
    if (it == o_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void fail(const Json& v, const char* key, const char* type) {
    if (!err) err = base::Error::New(fmt::format("cannot unmarshal {} into field {} of type {}", KindName(v), key, type));
  }

  const Json& o_;
};

// Parses `text` as one JSON value that must be an object (null decodes to
// nothing, as for a record read from JSON).
base::Result<Json> ParseObject(std::string_view text) {
  // Runs on the raw text, before the parser builds a tree from it, so too deep an input is refused
  // without being parsed.
  if (!base::JSONDepthWithin(text, kMaxDepth)) return base::Unexpected(TooDeep());
  // With exceptions switched off, malformed text comes back as a discarded value, which has to be
  // tested before the other kinds.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return base::Unexpected(base::Error::New("invalid JSON text"));
  if (j.is_null()) return Json::object();
  if (!j.is_object()) return base::Unexpected(base::Error::New(fmt::format("cannot unmarshal {} into a record", KindName(j))));
  return j;
}

// Shared body of the Decode methods: parses the text, lets fill copy fields into r, and returns
// the first failure. Fields copied before that failure stay in r, and keys that are absent leave
// r's values untouched, so a record that is reused keeps old values.
template <class R, class F>
base::Error DecodeWith(std::string_view text, R& r, F fill) {
  auto j = ParseObject(text);
  if (!j) return j.error();
  Fields f(*j);
  fill(f, r);
  return f.err;
}

// The per-request constants of Parse: type is what the envelope must carry, notFound is the answer
// when it has no data, and decoding is a runtime fmt format whose {} takes the text of the decode
// error.
struct Names {
  std::string_view type;
  const char* notFound;
  const char* decoding;  // "%s" replaced by the reader's text
};

// Common path of the ParseRequest methods that take an envelope. The order decides which error the
// sender sees: wrong type, then missing data, then a decode error wrapped in the record's own
// text, then the Validate error as it stands.
template <class R>
base::Error Parse(const Request& env, R& r, const Names& n) {
  if (env.Type != n.type) return base::Error::New(fmt::format("request type {} must be {}", env.Type, n.type));
  if (!env.Data) return base::Error::New(n.notFound);
  if (base::Error err = transformJsonMapToStruct(*env.Data, r))
    return base::Error::New(fmt::format(fmt::runtime(n.decoding), err.Text()));
  return r.Validate();
}

// Covers both an unset optional and a stored JSON null. Other empty-looking values, such as "", 0,
// false or {}, count as a body.
bool BodyAbsent(const std::optional<Json>& b) { return !b || b->is_null(); }

base::Error Fail(const char* text) { return base::Error::New(text); }

// The body and tags rules that every send and response request shares: a
// body must be present, and tags, when given, must parse.
base::Error CheckBodyAndTags(const std::optional<Json>& body, std::string_view tags, TagMap& into) {
  // Checked ahead of the tags, so a request that fails both rules reports the missing body.
  if (BodyAbsent(body)) return Fail("body not set");
  // The empty string has to be skipped here, because ParseTags would refuse it as a part without
  // '='.
  if (!tags.empty())
    if (base::Error err = ParseTags(tags, into)) return err;
  return {};
}

// The wire fields these values go into hold 32 bits: a value that would wrap
// there is refused instead of turning into another number.
bool Fits32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }
base::Error OutOfRange(const char* key) { return base::Error::New(fmt::format("{} is out of range", key)); }

// Division rounded down rather than toward zero as C++ does it. For -1500000 / 1000000 the
// quotient is -1 with a remainder; the signs differ, so the result becomes -2. The divisor must
// not be zero.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}

bool LocalTime(int64_t unixNanos, std::tm& out) {
  // Rounding down keeps times before 1970 in the second they belong to: -1 ns is second -1, not
  // second 0.
  std::time_t t = static_cast<std::time_t>(FloorDiv(unixNanos, 1'000'000'000));
  return localtime_r(&t, &out) != nullptr;
}

// Expects the raw tm ranges: years counted from 1900 and months from 0, so tm_year 124 with tm_mon
// 0 prints as 2024-01.
std::string DateTime(const std::tm& t, char sep) {
  return fmt::format("{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, sep,
                     t.tm_hour, t.tm_min, t.tm_sec);
}

// Formats in the process's local time zone and drops the fraction of a second. Zero gets no
// special case here, unlike in LocalDateTime: it prints as the 1970 epoch. A time that cannot be
// broken down gives an empty string.
std::string LocalRFC3339(int64_t unixNanos) {
  std::tm t{};
  if (!LocalTime(unixNanos, t)) return {};
  std::string s = DateTime(t, 'T');
  long off = t.tm_gmtoff;
  if (off == 0) return s + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off before splitting, or both the hour and minute parts could come out
  // negative. An offset of -12600 seconds gives '-', 12600 / 3600 = 3 and 1800 / 60 = 30, hence
  // "-03:30".
  off = off < 0 ? -off : off;
  return s + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
}

std::string LocalDateTime(int64_t unixNanos) {
  // Zero stands for "no such time". The empty string it yields makes PutIf leave the key out of a
  // send answer.
  if (unixNanos == 0) return {};
  std::tm t{};
  if (!LocalTime(unixNanos, t)) return {};
  return DateTime(t, ' ');
}

// Leaves the key out when the value is empty, so a reader cannot tell an empty text from one that
// was not set.
void PutIf(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
// The number form of the same rule: zero is left out, negative values are written.
void PutIf(Json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}
// Gives an unset body as JSON null, so the "body" key is present in the send records either way.
Json BodyJson(const std::optional<Json>& b) { return b ? *b : Json(nullptr); }

}  // namespace

// Nanoseconds to milliseconds, rounded down: 1999999 gives 1 and -1 gives -1.
int64_t FloorMillis(int64_t unixNanos) { return FloorDiv(unixNanos, 1'000'000); }

Request& Request::SetType(std::string t) {
  Type = std::move(t);
  return *this;
}
Request& Request::SetData(std::optional<Json> d) {
  Data = std::move(d);
  return *this;
}

// Reads the envelope without judging the type: a missing or null type stays empty and is refused
// later, when Parse compares it. Unlike ParseObject, a bare null text is an error here.
base::Result<Request> ReadRequest(std::string_view body) {
  if (!base::JSONDepthWithin(body, kMaxDepth)) return base::Unexpected(TooDeep());
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded()) return base::Unexpected(base::Error::New("invalid JSON text"));
  if (!j.is_object()) return base::Unexpected(base::Error::New(fmt::format("cannot unmarshal {} into a request", KindName(j))));
  Request r;
  if (auto it = j.find("type"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return base::Unexpected(base::Error::New("cannot unmarshal " + std::string(KindName(*it)) + " into field type of type string"));
    r.Type = it->get<std::string>();
  }
  // Absent and null data both leave Data unset, which Parse later answers with the request's own
  // "not found" text. An empty object counts as data and gets as far as the record's Validate.
  if (auto it = j.find("data"); it != j.end()) {
    if (it->is_null()) {
      r.Data.reset();
    } else if (!it->is_object()) {
      return base::Unexpected(base::Error::New("cannot unmarshal " + std::string(KindName(*it)) + " into field data of type map"));
    } else {
      r.Data = *it;
    }
  }
  return r;
}

// Splits "a=1,b=2" into a=1 and b=2. Nothing is trimmed, so "a=1, b=2" yields the key " b"; empty
// keys and values are accepted, and a repeated key keeps its last value. Pairs are added to what
// the map already holds, and those read before a bad part remain there when an error is returned.
base::Error ParseTags(std::string_view tags, TagMap& into) {
  size_t start = 0;
  while (true) {
    size_t comma = tags.find(',', start);
    std::string_view part = tags.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    size_t eq = part.find('=');
    // A part needs exactly one '=': "a" and "a=b=c" are both refused. A trailing comma, as in
    // "a=1,", leaves an empty last part and fails here too.
    if (eq == std::string_view::npos || part.find('=', eq + 1) != std::string_view::npos)
      return base::Error::New(fmt::format("invalid tag {}", part));
    into[std::string(part.substr(0, eq))] = std::string(part.substr(eq + 1));
    if (comma == std::string_view::npos) return {};
    start = comma + 1;
  }
}

// The accepted time ranges, each mapped to the value that Validate stores in its place. The table
// is built on the first call and not changed afterwards, so the reference stays valid while the
// process runs.
const std::map<std::string, std::string>& TimeRanges() {
  static const std::map<std::string, std::string> m = {{"1h", "1h"}, {"2h", "2h"},   {"6h", "6h"},   {"12h", "12h"},
                                                       {"1d", "1d"}, {"7d", "7d"}, {"14d", "14d"}, {"30d", "30d"}};
  return m;
}

// ---- CreateChannelRequest ----

base::Error CreateChannelRequest::Decode(std::string_view json) {
  // Decode checks kinds and leaves presence to Validate: a name that is not sent stays empty and
  // is refused there, while a name sent as a number fails here.
  return DecodeWith(json, *this, [](Fields& f, CreateChannelRequest& r) {
    f.Text("type", r.Type);
    f.Text("name", r.Name);
  });
}
base::Error CreateChannelRequest::Validate() {
  // Any non-empty type passes; whether it names a known kind of channel is not decided here.
  if (Type.empty()) return Fail("type not set");
  if (Name.empty()) return Fail("name not set");
  return {};
}
base::Error CreateChannelRequest::ParseRequest(const Request& r) {
  return Parse(r, *this,
               {kCreateChannel, "create channel request data not found", "error unmarshalling create channel request data: {}"});
}

// ---- DeleteChannelRequest ----

base::Error DeleteChannelRequest::Decode(std::string_view json) {
  return DecodeWith(json, *this, [](Fields& f, DeleteChannelRequest& r) {
    f.Text("channel", r.Channel);
    f.Text("type", r.Type);
  });
}
// The type is decoded but not demanded, so code that uses it must cope with an empty one.
base::Error DeleteChannelRequest::Validate() {
  if (Channel.empty()) return Fail("channel not set");
  return {};
}
base::Error DeleteChannelRequest::ParseRequest(const Request& r) {
  return Parse(r, *this,
               {kDeleteChannel, "delete channel request data not found", "error unmarshalling delete channel request data: {}"});
}

// ---- GetChartsArrayDataRequest ----

base::Error GetChartsArrayDataRequest::Decode(std::string_view json) {
  return DecodeWith(json, *this, [](Fields& f, GetChartsArrayDataRequest& r) {
    f.Text("channel", r.Channel);
    f.Text("client", r.Client);
    f.Text("time_range", r.TimeRange);
    f.Int("time_zone", r.TimeZone);
  });
}
base::Error GetChartsArrayDataRequest::Validate() {
  // One of the two is enough, and both may be given.
  if (Channel.empty() && Client.empty()) return Fail("either channel or client must be specified");
  // The lookup is by exact text, so "1d" is accepted while "24h" and an empty range are refused.
  auto it = TimeRanges().find(TimeRange);
  if (it == TimeRanges().end()) return base::Error::New(fmt::format("time range {} not found", TimeRange));
  // Keys and values are equal in the present table. If a value is changed to differ, it must
  // itself be a key, or a second Validate of the same record would refuse it.
  TimeRange = it->second;
  return {};
}
base::Error GetChartsArrayDataRequest::ParseRequest(const Request& r) {
  return Parse(r, *this,
               {kGetChartsArray, "get chart array data request data not found",
                "error unmarshalling get chart array data request data: {}"});
}

// ---- PurgeQueueChannelRequest ----

base::Error PurgeQueueChannelRequest::Decode(std::string_view json) {
  return DecodeWith(json, *this, [](Fields& f, PurgeQueueChannelRequest& r) { f.Text("channel", r.Channel); });
}
base::Error PurgeQueueChannelRequest::Validate() {
  if (Channel.empty()) return Fail("channel not set");
  return {};
}
base::Error PurgeQueueChannelRequest::ParseRequest(const Request& r) {
  return Parse(r, *this,
               {kPurgeQueueChannel, "purge queue channel request data not found",
                "error unmarshalling purge queue request data: {}"});
}

// ---- ReceiveQueueMessagesRequest ----

base::Error ReceiveQueueMessagesRequest::Decode(std::string_view json) {
  return DecodeWith(json, *this, [](Fields& f, ReceiveQueueMessagesRequest& r) {
    f.Text("channel", r.Channel);
    f.Bool("isPeek", r.IsPeek);
    f.Int("count", r.Count);
  });
}
base::Error ReceiveQueueMessagesRequest::Validate() {
  if (Channel.empty()) return Fail("channel not set");
  if (Count <= 0) return Fail("count must be greater than 0");
  // Reached with a positive count, so in effect it is the upper bound: 2147483647 passes and
  // 2147483648 is refused.
  if (!Fits32(Count)) return OutOfRange("count");
  return {};
}
base::Error ReceiveQueueMessagesRequest::ParseRequest(const Request& r) {
  return Parse(r, *this,
               {kReceiveQueueMessages, "receive queue messages request data not found",
                "error unmarshalling receive queue messages request data: {}"});
}

// ---- SendQueueMessageRequest ----

base::Error SendQueueMessageRequest::Decode(std::string_view json) {
  return DecodeWith(json, *this, [](Fields& f, SendQueueMessageRequest& r) {
    f.Text("messageId", r.MessageId);
    f.Text("channel", r.Channel);
    f.Text("clientId", r.ClientId);
    f.Text("metadata", r.Metadata);
    // The body may be any JSON kind and is copied as a tree, not as text.
    f.Any("body", r.Body);
    f.Text("tags", r.Tags);
    f.Int("maxReceiveCount", r.MaxReceiveCount);
    f.Text("maxReceiveQueue", r.MaxReceiveQueue);
    f.Int("expirationAt", r.ExpirationAt);
    f.Int("delayedTo", r.DelayedTo);
  });
}
// Besides checking, this fills tagsKeyValue from Tags; until it has run, the map does not reflect
// the tags that were sent. The three numbers are held to 32 bits but not to a sign, so zero and
// negative values pass.
base::Error SendQueueMessageRequest::Validate() {
  if (Channel.empty()) return Fail("channel not set");
  if (base::Error err = CheckBodyAndTags(Body, Tags, tagsKeyValue)) return err;
  if (!Fits32(MaxReceiveCount)) return OutOfRange("maxReceiveCount");
  if (!Fits32(ExpirationAt)) return OutOfRange("expirationAt");
  if (!Fits32(DelayedTo)) return OutOfRange("delayedTo");
  return {};
}
base::Error SendQueueMessageRequest::ParseRequest(const Request& r) {
  return Parse(r, *this,
               {kSendQueueMessage, "send queue message request data not found",
                "error unmarshalling send queue message request data: {}"});
}

// ---- SendPubSubMessageRequest ----

base::Error SendPubSubMessageRequest::Decode(std::string_view json) {
  return DecodeWith(json, *this, [](Fields& f, SendPubSubMessageRequest& r) {
    f.Text("messageId", r.MessageId);
    f.Text("channel", r.Channel);
    f.Text("clientId", r.ClientId);
    f.Text("metadata", r.Metadata);
    f.Any("body", r.Body);
    f.Text("tags", r.Tags);
    f.Bool("isEvents", r.IsEvents);
  });
}
// Channel and body are required; message id, client id and metadata may stay empty, and no error
// tells the sender so.
base::Error SendPubSubMessageRequest::Validate() {
  if (Channel.empty()) return Fail("channel not set");
  if (base::Error err = CheckBodyAndTags(Body, Tags, tagsKeyValue)) return err;
  return {};
}
base::Error SendPubSubMessageRequest::ParseRequest(const Request& r) {
  return Parse(r, *this,
               {kSendPubSubMessage, "send pubssub message request data not found",
                "error unmarshalling send pubssub message request data: {}"});
}

// ---- SendCQRSMessageRequest ----

base::Error SendCQRSMessageRequest::Decode(std::string_view json) {
  return DecodeWith(json, *this, [](Fields& f, SendCQRSMessageRequest& r) {
    f.Text("requestId", r.RequestId);
    f.Text("channel", r.Channel);
    f.Text("metadata", r.Metadata);
    f.Any("body", r.Body);
    f.Text("tags", r.Tags);
    f.Bool("isCommands", r.IsCommands);
    f.Int("timeout", r.Timeout);
  });
}
base::Error SendCQRSMessageRequest::Validate() {
  if (Channel.empty()) return Fail("channel not set");
  if (base::Error err = CheckBodyAndTags(Body, Tags, tagsKeyValue)) return err;
  if (Timeout <= 0) return Fail("timeout must be greater than 0");
  // The limit leaves room for a multiplication by 1000 within 32 bits. INT32_MAX / 1000 is
  // 2147483, and 2147483 * 1000 = 2147483000 still fits, whereas 2147484 * 1000 would exceed
  // 2147483647.
  if (Timeout > INT32_MAX / 1000) return OutOfRange("timeout");
  return {};
}
base::Error SendCQRSMessageRequest::ParseRequest(const Request& r) {
  return Parse(r, *this,
               {kSendCQRSMessageRequest, "send cqrs message request data not found",
                "error unmarshalling send cqrs message request data: {}"});
}

// ---- SendCQRSMessageResponse ----

base::Error SendCQRSMessageResponse::Decode(std::string_view json) {
  return DecodeWith(json, *this, [](Fields& f, SendCQRSMessageResponse& r) {
    f.Text("requestId", r.RequestId);
    f.Text("replyChannel", r.ReplyChannel);
    f.Text("metadata", r.Metadata);
    f.Any("body", r.Body);
    f.Text("tags", r.Tags);
    f.Bool("executed", r.Executed);
    f.Text("error", r.Error);
  });
}
// The body rule holds for failed executions too: a response that carries an error text and no body
// is refused.
base::Error SendCQRSMessageResponse::Validate() {
  if (ReplyChannel.empty()) return Fail("reply channel not set");
  if (base::Error err = CheckBodyAndTags(Body, Tags, tagsKeyValue)) return err;
  return {};
}
base::Error SendCQRSMessageResponse::ParseRequest(const Request& r) {
  return Parse(r, *this,
               {kSendCQRSMessageResponse, "send cqrs message response data not found",
                "error unmarshalling send cqrs message response data: {}"});
}
// The error the responder reported, not a fault of parsing or validation. An empty text means
// there was none, whatever Executed says.
base::Error SendCQRSMessageResponse::GetError() const {
  if (Error.empty()) return {};
  return base::Error::New(Error);
}

// ---- responses ----

SendQueueMessageResponse& SendQueueMessageResponse::SetMessageId(std::string id) {
  MessageId = std::move(id);
  return *this;
}
// Uses the form with a zone offset, whereas the two setters below write local date and time
// without one. Zero is rendered as the epoch here, but as an empty text in the other two.
SendQueueMessageResponse& SendQueueMessageResponse::SetSentAt(int64_t unixNanos) {
  SentAt = LocalRFC3339(unixNanos);
  return *this;
}
SendQueueMessageResponse& SendQueueMessageResponse::SetExpiresAt(int64_t unixNanos) {
  ExpiresAt = LocalDateTime(unixNanos);
  return *this;
}
SendQueueMessageResponse& SendQueueMessageResponse::SetDelayedTo(int64_t unixNanos) {
  DelayedTo = LocalDateTime(unixNanos);
  return *this;
}

// Defines Rec::SetName, which stores its argument unchanged and returns the record for chaining.
// Name serves as both the member and the method suffix, so the two must match. Fields that need a
// conversion are written out by hand instead.
#define TORVAN_SETTER(Rec, Name, Type)   \
  Rec& Rec::Set##Name(Type v) {          \
    Name = std::move(v);                 \
    return *this;                        \
  }

TORVAN_SETTER(ReceiveQueueMessageResponse, MessageId, std::string)
TORVAN_SETTER(ReceiveQueueMessageResponse, ClientId, std::string)
TORVAN_SETTER(ReceiveQueueMessageResponse, Metadata, std::string)
TORVAN_SETTER(ReceiveQueueMessageResponse, Body, Json)
TORVAN_SETTER(ReceiveQueueMessageResponse, Tags, std::string)
TORVAN_SETTER(ReceiveQueueMessageResponse, Sequence, int64_t)
TORVAN_SETTER(ReceiveQueueMessageResponse, ReceivedCount, int64_t)
TORVAN_SETTER(ReceiveQueueMessageResponse, ReRoutedFrom, std::string)
ReceiveQueueMessageResponse& ReceiveQueueMessageResponse::SetTimestamp(int64_t unixNanos) {
  // This record holds milliseconds while the setter takes nanoseconds, so passing milliseconds
  // would shrink the value a million times. Zero stays zero, here and in the two setters that
  // follow.
  Timestamp = FloorMillis(unixNanos);
  return *this;
}
ReceiveQueueMessageResponse& ReceiveQueueMessageResponse::SetExpirationAt(int64_t unixNanos) {
  ExpirationAt = FloorMillis(unixNanos);
  return *this;
}
ReceiveQueueMessageResponse& ReceiveQueueMessageResponse::SetDelayedTo(int64_t unixNanos) {
  DelayedTo = FloorMillis(unixNanos);
  return *this;
}

// The Timestamp setters generated from here on store the number as given, unlike SetTimestamp
// above: the caller has to convert it beforehand.
TORVAN_SETTER(ReceiveCQRSResponse, Metadata, std::string)
TORVAN_SETTER(ReceiveCQRSResponse, Body, std::optional<Json>)
TORVAN_SETTER(ReceiveCQRSResponse, Tags, std::string)
TORVAN_SETTER(ReceiveCQRSResponse, Timestamp, int64_t)
TORVAN_SETTER(ReceiveCQRSResponse, Executed, bool)
TORVAN_SETTER(ReceiveCQRSResponse, Error, std::string)
TORVAN_SETTER(PurgeQueueChannelResponse, Count, uint64_t)

TORVAN_SETTER(SubscribePubSubMessage, MessageId, std::string)
TORVAN_SETTER(SubscribePubSubMessage, Metadata, std::string)
TORVAN_SETTER(SubscribePubSubMessage, Body, Json)
TORVAN_SETTER(SubscribePubSubMessage, Timestamp, int64_t)
TORVAN_SETTER(SubscribePubSubMessage, Tags, std::string)
TORVAN_SETTER(SubscribePubSubMessage, Sequence, int64_t)

TORVAN_SETTER(SubscribeCQRSRequestMessage, RequestId, std::string)
TORVAN_SETTER(SubscribeCQRSRequestMessage, Metadata, std::string)
TORVAN_SETTER(SubscribeCQRSRequestMessage, Body, Json)
TORVAN_SETTER(SubscribeCQRSRequestMessage, Timestamp, int64_t)
TORVAN_SETTER(SubscribeCQRSRequestMessage, ReplyChannel, std::string)
TORVAN_SETTER(SubscribeCQRSRequestMessage, Tags, std::string)
TORVAN_SETTER(SubscribeCQRSRequestMessage, IsCommand, bool)

#undef TORVAN_SETTER

// ---- the queue stream ----

base::Error StreamQueueMessagesRequest::ParseRequest(std::string_view raw) {
  // There is no envelope to match: the raw text is the record itself, with the request type as an
  // ordinary field. Decode errors get a prefix, Validate errors are returned as they are.
  base::Error err = DecodeWith(raw, *this, [](Fields& f, StreamQueueMessagesRequest& r) {
    f.Text("requestType", r.RequestType);
    f.Text("channel", r.Channel);
    f.Int("visibilitySeconds", r.VisibilitySeconds);
    f.Int("waitSeconds", r.WaitSeconds);
    f.Int("refSequence", r.RefSequence);
  });
  if (err) return base::Error::New(fmt::format("error unmarshalling request: {}", err.Text()));
  return Validate();
}
// Which fields matter depends on the request type. Opening a read needs a channel and positive
// visibility and wait times; ack and reject need just a positive refSequence, and a channel sent
// with them is not looked at.
base::Error StreamQueueMessagesRequest::Validate() {
  if (RequestType == kStreamQueueMessages) {
    if (Channel.empty()) return Fail("channel not set");
    if (VisibilitySeconds <= 0) return Fail("visibilitySeconds not set");
    if (WaitSeconds <= 0) return Fail("waitSeconds not set");
    return {};
  }
  if (RequestType == kAckQueueMessages || RequestType == kRejectQueueMessages) {
    if (RefSequence <= 0) return Fail("refSequence not set");
    return {};
  }
  return Fail("invalid request type");
}

// Passing an empty optional clears the message, which is then written as null.
StreamQueueMessagesResponse& StreamQueueMessagesResponse::SetMessage(std::optional<ReceiveQueueMessageResponse> m) {
  Message = std::move(m);
  return *this;
}
StreamQueueMessagesResponse& StreamQueueMessagesResponse::SetRequestType(StreamQueueMessagesRequestType t) {
  RequestType = std::move(t);
  return *this;
}
// Sets the flag even when the error's text is empty, so call it only for a real failure. No setter
// here turns the flag off again.
StreamQueueMessagesResponse& StreamQueueMessagesResponse::SetError(const base::Error& err) {
  Error = err.Text();
  IsError = true;
  return *this;
}
base::Result<std::string> StreamQueueMessagesResponse::Marshal() const {
  try {
    // Uses the to_json below and writes compact text. With the replace handler, bytes that are not
    // valid UTF-8 become the replacement character; the default handler would throw and the whole
    // answer would be lost.
    return Json(*this).dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return base::Unexpected(base::Error::New(e.what()));
  }
}

// ---- JSON forms ----

void to_json(Json& j, const Request& v) {
  // Both keys are written even when unset. Data goes out as null, which ReadRequest turns back
  // into unset data, so the envelope survives a round trip.
  j = Json::object();
  j["type"] = v.Type;
  j["data"] = v.Data ? *v.Data : Json(nullptr);
}
// A brace list made of pairs that start with a string becomes a JSON object; an item of another
// shape would turn the whole list into an array.
void to_json(Json& j, const CreateChannelRequest& v) { j = Json{{"type", v.Type}, {"name", v.Name}}; }
void to_json(Json& j, const DeleteChannelRequest& v) { j = Json{{"channel", v.Channel}, {"type", v.Type}}; }
void to_json(Json& j, const GetChartsArrayDataRequest& v) {
  j = Json{{"channel", v.Channel}, {"client", v.Client}, {"time_range", v.TimeRange}, {"time_zone", v.TimeZone}};
}
void to_json(Json& j, const PurgeQueueChannelRequest& v) { j = Json{{"channel", v.Channel}}; }
void to_json(Json& j, const ReceiveQueueMessagesRequest& v) {
  j = Json{{"channel", v.Channel}, {"isPeek", v.IsPeek}, {"count", v.Count}};
}
// Channel and body are written in any case, the rest only when not empty or zero. Tags go out as
// the text that was sent; the parsed map is not written.
void to_json(Json& j, const SendQueueMessageRequest& v) {
  j = Json{{"channel", v.Channel}, {"body", BodyJson(v.Body)}};
  PutIf(j, "messageId", v.MessageId);
  PutIf(j, "clientId", v.ClientId);
  PutIf(j, "metadata", v.Metadata);
  PutIf(j, "tags", v.Tags);
  PutIf(j, "maxReceiveCount", v.MaxReceiveCount);
  PutIf(j, "maxReceiveQueue", v.MaxReceiveQueue);
  PutIf(j, "expirationAt", v.ExpirationAt);
  PutIf(j, "delayedTo", v.DelayedTo);
}
void to_json(Json& j, const SendPubSubMessageRequest& v) {
  j = Json{{"channel", v.Channel}, {"body", BodyJson(v.Body)}};
  PutIf(j, "messageId", v.MessageId);
  PutIf(j, "clientId", v.ClientId);
  PutIf(j, "metadata", v.Metadata);
  PutIf(j, "tags", v.Tags);
  // Written only when true, so a reader must take a missing key as false.
  if (v.IsEvents) j["isEvents"] = true;
}
void to_json(Json& j, const SendCQRSMessageRequest& v) {
  j = Json{{"requestId", v.RequestId}, {"channel", v.Channel},       {"body", BodyJson(v.Body)},
           {"isCommands", v.IsCommands}, {"timeout", v.Timeout}};
  PutIf(j, "metadata", v.Metadata);
  PutIf(j, "tags", v.Tags);
}
void to_json(Json& j, const SendCQRSMessageResponse& v) {
  j = Json{{"requestId", v.RequestId}, {"replyChannel", v.ReplyChannel}, {"body", BodyJson(v.Body)},
           {"executed", v.Executed}};
  PutIf(j, "metadata", v.Metadata);
  PutIf(j, "tags", v.Tags);
  PutIf(j, "error", v.Error);
}
void to_json(Json& j, const SendQueueMessageResponse& v) {
  // Starts from an object because a default Json is null: with all four fields empty the answer is
  // {}.
  j = Json::object();
  PutIf(j, "messageId", v.MessageId);
  PutIf(j, "sentAt", v.SentAt);
  PutIf(j, "expiresAt", v.ExpiresAt);
  PutIf(j, "delayedTo", v.DelayedTo);
}
// All keys are written, with empty texts and zeros included, so readers can rely on their
// presence. The three times are milliseconds if they came through the setters.
void to_json(Json& j, const ReceiveQueueMessageResponse& v) {
  j = Json{{"messageId", v.MessageId},         {"clientId", v.ClientId},       {"metadata", v.Metadata},
           {"body", v.Body},                   {"timestamp", v.Timestamp},     {"sequence", v.Sequence},
           {"tags", v.Tags},                   {"receivedCount", v.ReceivedCount}, {"reRoutedFrom", v.ReRoutedFrom},
           {"expirationAt", v.ExpirationAt},   {"delayedTo", v.DelayedTo}};
}
void to_json(Json& j, const ReceiveCQRSResponse& v) {
  j = Json{{"executed", v.Executed}};
  PutIf(j, "metadata", v.Metadata);
  // An unset body drops the key, while a body that holds JSON null is written as null.
  if (v.Body) j["body"] = *v.Body;
  PutIf(j, "tags", v.Tags);
  PutIf(j, "timestamp", v.Timestamp);
  PutIf(j, "error", v.Error);
}
void to_json(Json& j, const PurgeQueueChannelResponse& v) { j = Json{{"count", v.Count}}; }
void to_json(Json& j, const SubscribePubSubMessage& v) {
  j = Json{{"messageId", v.MessageId}, {"metadata", v.Metadata}, {"body", v.Body}, {"timestamp", v.Timestamp}};
  // Tags and sequence are left out when empty or zero; the other four keys are present in each
  // message.
  PutIf(j, "tags", v.Tags);
  PutIf(j, "sequence", v.Sequence);
}
void to_json(Json& j, const SubscribeCQRSRequestMessage& v) {
  j = Json{{"requestId", v.RequestId},       {"metadata", v.Metadata}, {"body", v.Body},
           {"timestamp", v.Timestamp},       {"replyChannel", v.ReplyChannel}, {"tags", v.Tags},
           {"isCommand", v.IsCommand}};
}
void to_json(Json& j, const StreamQueueMessagesRequest& v) {
  j = Json{{"requestType", v.RequestType},
           {"channel", v.Channel},
           {"visibilitySeconds", v.VisibilitySeconds},
           {"waitSeconds", v.WaitSeconds},
           {"refSequence", v.RefSequence}};
}
// All four keys are present in each answer: message is null when there is none, and isError, not
// an empty error text, tells whether the request failed.
void to_json(Json& j, const StreamQueueMessagesResponse& v) {
  j = Json{{"requestType", v.RequestType},
           {"message", v.Message ? Json(*v.Message) : Json(nullptr)},
           {"error", v.Error},
           {"isError", v.IsError}};
}

}  // namespace torvan::pkg::api::actions
