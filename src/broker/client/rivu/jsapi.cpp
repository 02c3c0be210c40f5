// The stream API's JSON codec: one field table per record (visit), walked by
// the writer, which builds the text directly, and by the reader, which walks
// a parsed document.
#include "broker/client/rivu/jsapi.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <concepts>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "broker/pkg/nkeys/nkeys.h"

namespace torvan::broker::client::rivu {

using json = nlohmann::json;
namespace nkeys = torvan::broker::pkg::nkeys;

namespace {

// The token is passed with its JSON quotes still on, so the message shows exactly what was read,
// down to a number standing where a name was expected.
base::Error CantUnmarshal(std::string_view raw) { return base::Errorf("rivu: can not unmarshal {}", base::Quote(raw)); }

}  // namespace

// ----------------------------------------------------------------- policies

std::string String(AckPolicy p) {
  // Switches on the number because kPolicyNotSet (99) is not an enumerator, yet an AckPolicy can
  // be made to hold it by a cast.
  switch (static_cast<int>(p)) {
    case 0: return "AckNone";
    case 1: return "AckAll";
    case 2: return "AckExplicit";
    case kPolicyNotSet: return "Not Initialized";
    default: return "Unknown AckPolicy";
  }
}
std::string String(RetentionPolicy p) {
  switch (p) {
    case RetentionPolicy::Limits: return "Limits";
    case RetentionPolicy::Interest: return "Interest";
    case RetentionPolicy::WorkQueue: return "WorkQueue";
  }
  // Reached only by a number cast to the type that matches no enumerator; the switch has no
  // default, so a compiler can warn when a new enumerator is left out.
  return "Unknown Retention Policy";
}
std::string String(DiscardPolicy p) {
  switch (p) {
    case DiscardPolicy::Old: return "DiscardOld";
    case DiscardPolicy::New: return "DiscardNew";
  }
  return "Unknown Discard Policy";
}
std::string String(StorageType p) {
  switch (p) {
    case StorageType::File: return "File";
    case StorageType::Memory: return "Memory";
  }
  return "Unknown Storage Type";
}
std::string String(DeliverPolicy p) { return std::to_string(static_cast<int>(p)); }
std::string String(ReplayPolicy p) { return std::to_string(static_cast<int>(p)); }

// The policy's number is the index into k, so k must follow the enumerators' order and agree with
// the table in the matching UnmarshalJSON. New is 2 and gives k[2], "new" with its quotes.
base::Result<std::string> MarshalJSON(DeliverPolicy p) {
  static constexpr const char* k[] = {"\"all\"", "\"last\"", "\"new\"", "\"by_start_sequence\"", "\"by_start_time\"",
                                      "\"last_per_subject\""};
  int v = static_cast<int>(p);
  // An enum can hold any int, so the range is checked before the number is used as an index.
  if (v < 0 || v > 5) return base::Unexpected(base::Errorf("rivu: unknown deliver policy {}", v));
  return std::string(k[v]);
}
base::Result<std::string> MarshalJSON(AckPolicy p) {
  static constexpr const char* k[] = {"\"none\"", "\"all\"", "\"explicit\""};
  int v = static_cast<int>(p);
  // String(p) puts words in the message: an ack policy left at 99 fails here as "Not Initialized"
  // and makes Marshal fail for the whole record.
  if (v < 0 || v > 2) return base::Unexpected(base::Errorf("rivu: unknown acknowlegement policy {}", String(p)));
  return std::string(k[v]);
}
base::Result<std::string> MarshalJSON(ReplayPolicy p) {
  int v = static_cast<int>(p);
  if (v == 0) return std::string("\"instant\"");
  if (v == 1) return std::string("\"original\"");
  return base::Unexpected(base::Errorf("rivu: unknown replay policy {}", v));
}
base::Result<std::string> MarshalJSON(RetentionPolicy p) {
  static constexpr const char* k[] = {"\"limits\"", "\"interest\"", "\"workqueue\""};
  int v = static_cast<int>(p);
  if (v < 0 || v > 2) return base::Unexpected(base::Errorf("rivu: can not marshal {}", String(p)));
  return std::string(k[v]);
}
base::Result<std::string> MarshalJSON(DiscardPolicy p) {
  int v = static_cast<int>(p);
  if (v == 0) return std::string("\"old\"");
  if (v == 1) return std::string("\"new\"");
  return base::Unexpected(base::Errorf("rivu: can not marshal {}", String(p)));
}
base::Result<std::string> MarshalJSON(StorageType p) {
  int v = static_cast<int>(p);
  if (v == 0) return std::string("\"file\"");
  if (v == 1) return std::string("\"memory\"");
  return base::Unexpected(base::Errorf("rivu: can not marshal {}", String(p)));
}

namespace {

// The index of the matching name becomes the policy's value, so names must be in enumerator order.
// The comparison is exact, quotes included, and p is written only on a match; an empty Error means
// success.
template <class P, size_t N>
base::Error ReadPolicy(std::string_view raw, P& p, const char* const (&names)[N]) {
  for (size_t i = 0; i < N; i++)
    if (raw == names[i]) {
      p = static_cast<P>(i);
      return {};
    }
  return CantUnmarshal(raw);
}

}  // namespace

base::Error UnmarshalJSON(std::string_view raw, DeliverPolicy& p) {
  static constexpr const char* k[] = {"\"all\"", "\"last\"", "\"new\"", "\"by_start_sequence\"", "\"by_start_time\"",
                                      "\"last_per_subject\""};
  // "undefined" is accepted as another spelling of All, though it is never written.
  if (raw == "\"undefined\"") {
    p = DeliverPolicy::All;
    return {};
  }
  DeliverPolicy q = p;
  // An Error tests true when it holds a failure, so the negation means the name was found. The
  // failure itself is dropped: a consumer config with an unfamiliar deliver_policy still reads,
  // while an unfamiliar ack_policy fails it.
  if (!ReadPolicy(raw, q, k)) p = q;  // an unknown one leaves p
  return {};
}
base::Error UnmarshalJSON(std::string_view raw, AckPolicy& p) {
  static constexpr const char* k[] = {"\"none\"", "\"all\"", "\"explicit\""};
  return ReadPolicy(raw, p, k);
}
base::Error UnmarshalJSON(std::string_view raw, ReplayPolicy& p) {
  static constexpr const char* k[] = {"\"instant\"", "\"original\""};
  return ReadPolicy(raw, p, k);
}
base::Error UnmarshalJSON(std::string_view raw, RetentionPolicy& p) {
  static constexpr const char* k[] = {"\"limits\"", "\"interest\"", "\"workqueue\""};
  return ReadPolicy(raw, p, k);
}
// Unlike the other policies, this one is matched without regard to case: "New" is lowered to "new"
// and found at index 1.
base::Error UnmarshalJSON(std::string_view raw, DiscardPolicy& p) {
  static constexpr const char* k[] = {"\"old\"", "\"new\""};
  std::string low(raw);
  // tolower is undefined for negative values other than EOF, so each char goes through unsigned
  // char first.
  for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ReadPolicy(low, p, k);
}
base::Error UnmarshalJSON(std::string_view raw, StorageType& p) {
  static constexpr const char* k[] = {"\"file\"", "\"memory\""};
  return ReadPolicy(raw, p, k);
}

// --------------------------------------------------------------------- time

namespace {

// A moment split into calendar date and time of day, with no zone of its own; the caller adds any
// offset to the seconds beforehand.
struct Civil {
  int64_t y;
  unsigned m, d, hh, mm, ss;
};

Civil CivilFromUnix(int64_t sec) {
  // Rounds down for negative seconds too, so that rem stays within 0..86399. For sec = -1, days is
  // -(86400 / 86400) = -1 and rem is 86399, which is 23:59:59 on 1969-12-31; plain division would
  // give day 0 and a negative time.
  int64_t days = sec >= 0 ? sec / 86400 : -((-sec + 86399) / 86400);
  int64_t rem = sec - days * 86400;
  Civil c;
  base::CivilFromDays(days, &c.y, &c.m, &c.d);
  c.hh = static_cast<unsigned>(rem / 3600);
  c.mm = static_cast<unsigned>(rem / 60 % 60);
  c.ss = static_cast<unsigned>(rem % 60);
  return c;
}

// Digits of a fraction of `width` places, trailing zeros dropped; empty for 0.
std::string Fraction(uint64_t v, int width) {
  if (v == 0) return {};
  // Leading zeros carry the value and must stay: 5000000 at width 9 becomes "005000000", then
  // "005".
  std::string s = fmt::format("{:0{}}", v, width);
  while (!s.empty() && s.back() == '0') s.pop_back();
  return s;
}

// The part shared by RFC3339Nano and String, which differ in the separator and in how they add the
// zone.
std::string DateTime(const Time& t, char sep) {
  // Time keeps sec in UTC, so the offset is added here to get the clock reading of the zone it is
  // shown in.
  Civil c = CivilFromUnix(t.sec + t.offset);
  std::string s = fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", c.y, c.m, c.d, sep, c.hh, c.mm, c.ss);
  if (std::string f = Fraction(static_cast<uint64_t>(t.nsec), 9); !f.empty()) s += "." + f;
  return s;
}

// Reads exactly n digits at pos, with no sign or space allowed. A range past the end of s is
// refused before any character is read. On failure out may hold a partial number, so use it only
// after true.
bool Digits(std::string_view s, size_t pos, size_t n, unsigned& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

}  // namespace

// Brings any nsec, negative or over a second, into the 0..999,999,999 that Equal and Before rely
// on. C++ division truncates toward zero, so the remainder can be negative and one second is then
// borrowed: Unix(0, -1500000000) goes to sec -1, nsec -500000000 and ends as sec -2, nsec
// 500000000.
Time Time::Unix(int64_t sec, int64_t nsec) {
  sec += nsec / 1000000000;
  nsec %= 1000000000;
  if (nsec < 0) {
    nsec += 1000000000;
    sec--;
  }
  return {sec, static_cast<int32_t>(nsec), 0};
}

// Unix does the splitting, so nanoseconds before 1970 come out normalized as well.
Time Time::UnixNano(int64_t ns) { return Unix(0, ns); }

Time Time::FromWall(base::WallTime t) {
  return UnixNano(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

Time Time::Now() { return FromWall(base::WallClock::now()); }

// Changes only the offset, so the result is Equal to the original. The offset is the one in force
// at that instant, daylight saving included, not the one in force now.
Time Time::Local() const {
  time_t s = static_cast<time_t>(sec);
  struct tm tm {};
  Time t = *this;
  // When localtime_r cannot convert the time it returns null, and the time is then shown as UTC.
  t.offset = localtime_r(&s, &tm) ? static_cast<int32_t>(tm.tm_gmtoff) : 0;
  return t;
}

std::string Time::RFC3339Nano() const {
  std::string s = DateTime(*this, 'T');
  if (offset == 0) return s + "Z";
  // The sign is taken off first so that division and remainder work on a positive number: -19800
  // gives 19800, hours 5, minutes 330 % 60 = 30, hence "-05:30".
  int off = offset < 0 ? -offset : offset;
  return s + fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
}

std::string Time::String() const {
  int off = offset < 0 ? -offset : offset;
  std::string zone = fmt::format("{}{:02}{:02}", offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  // Time carries no zone name, so the numeric zone stands in for it: an offset of 7200 ends in
  // "+0200 +0200", an offset of 0 in "+0000 UTC".
  return DateTime(*this, ' ') + " " + zone + " " + (offset == 0 ? std::string("UTC") : zone);
}

// Checks the fixed part by position, then moves p over the optional fraction and the zone, which
// must end the text. The zone is kept as the offset, so a parsed time is written back in the same
// zone.
base::Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return base::Unexpected(base::Errorf("parsing time {} as RFC 3339: bad format", base::Quote(s))); };
  unsigned y, mo, d, h, mi, se;
  // Twenty characters is the shortest valid form, 19 up to the seconds and a "Z". Testing the size
  // first keeps each fixed index in this condition within the text.
  if (s.size() < 20 || !Digits(s, 0, 4, y) || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se))
    return bad();
  // February has 29 here; the leap-year test below takes the extra day away from common years, so
  // 1900-02-29 is refused and 2000-02-29 accepted.
  static constexpr unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month must be tested before it indexes kDays, which the short-circuit order ensures. A
  // leap second written as 60 is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 || mi > 59 ||
      se > 59)
    return bad();
  size_t p = 19;
  int64_t ns = 0;
  if (p < s.size() && s[p] == '.') {
    size_t q = ++p;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') p++;
    size_t n = p - q;
    // A dot needs at least one digit after it, and more than nine are refused rather than rounded,
    // which also keeps ns within its range.
    if (n == 0 || n > 9) return bad();
    for (size_t i = q; i < p; i++) ns = ns * 10 + (s[i] - '0');
    // Scales the digits to nanoseconds: ".25" gives 25 with n = 2, and seven more factors of ten
    // make 250000000.
    for (size_t i = n; i < 9; i++) ns *= 10;
  }
  int32_t off = 0;
  if (p < s.size() && (s[p] == 'Z' || s[p] == 'z')) {
    p++;
  } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    unsigned oh, om;
    // Digits checks its own range, but s[p + 3] is read directly and so needs the size test in
    // front of it.
    if (!Digits(s, p + 1, 2, oh) || p + 3 >= s.size() || s[p + 3] != ':' || !Digits(s, p + 4, 2, om) || oh > 23 ||
        om > 59)
      return bad();
    // The cast to signed comes before the sign is applied, since the product is unsigned and would
    // wrap when multiplied by -1. "-05:30" gives -(5 * 3600 + 30 * 60) = -19800.
    off = static_cast<int32_t>(oh * 3600 + om * 60) * (s[p] == '-' ? -1 : 1);
    p += 6;
  } else {
    return bad();
  }
  if (p != s.size()) return bad();
  // The text gives the zone's clock reading, so the offset is subtracted to reach UTC:
  // 12:00:00+02:00 is stored as 10:00:00 UTC with an offset of 7200. DateTime adds it back.
  int64_t sec = base::DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se - off;
  return Time{sec, static_cast<int32_t>(ns), off};
}

// --------------------------------------------------------------- field tables

namespace {

// Bits that can be combined for one field. kOmit matters only to the Writer; kB64 applies to
// strings in both directions.
enum : unsigned { kAlways = 0, kOmit = 1, kB64 = 2 };

// Each visit lists a record's JSON keys in the order they are written, and serves Writer and
// Reader alike. A field missing from its table is neither written nor read. Keys must be lower
// case, because Reader::find skips its case-blind search when the document's keys are all lower
// case.
template <class V> void visit(V& v, APIError& r) {
  v("code", r.Code);
  v("err_code", r.ErrorCode);
  v("description", r.Description, kOmit);
}
template <class V> void visit(V& v, Placement& r) {
  v("cluster", r.Cluster);
  v("tags", r.Tags, kOmit);
}
template <class V> void visit(V& v, ExternalStream& r) {
  v("api", r.APIPrefix);
  v("deliver", r.DeliverPrefix, kOmit);
}
// Domain has no entry, so a value left in it does not reach the server; only External does.
template <class V> void visit(V& v, StreamSource& r) {
  v("name", r.Name);
  v("opt_start_seq", r.OptStartSeq, kOmit);
  v("opt_start_time", r.OptStartTime, kOmit);
  v("filter_subject", r.FilterSubject, kOmit);
  v("external", r.External, kOmit);
}
template <class V> void visit(V& v, RePublish& r) {
  v("src", r.Source, kOmit);
  v("dest", r.Destination);
  v("headers_only", r.HeadersOnly, kOmit);
}
template <class V> void visit(V& v, StreamConfig& r) {
  v("name", r.Name);
  v("description", r.Description, kOmit);
  v("subjects", r.Subjects, kOmit);
  v("retention", r.Retention);
  // The limits without kOmit are sent even at 0, so the server sees an explicit zero instead of a
  // missing key.
  v("max_consumers", r.MaxConsumers);
  v("max_msgs", r.MaxMsgs);
  v("max_bytes", r.MaxBytes);
  v("discard", r.Discard);
  v("discard_new_per_subject", r.DiscardNewPerSubject, kOmit);
  v("max_age", r.MaxAge);
  v("max_msgs_per_subject", r.MaxMsgsPerSubject);
  v("max_msg_size", r.MaxMsgSize, kOmit);
  v("storage", r.Storage);
  v("num_replicas", r.Replicas);
  v("no_ack", r.NoAck, kOmit);
  v("template_owner", r.Template, kOmit);
  v("duplicate_window", r.Duplicates, kOmit);
  v("placement", r.Placement, kOmit);
  v("mirror", r.Mirror, kOmit);
  v("sources", r.Sources, kOmit);
  v("sealed", r.Sealed, kOmit);
  v("deny_delete", r.DenyDelete, kOmit);
  v("deny_purge", r.DenyPurge, kOmit);
  v("allow_rollup_hdrs", r.AllowRollup, kOmit);
  v("republish", r.RePublish, kOmit);
  v("allow_direct", r.AllowDirect);
  v("mirror_direct", r.MirrorDirect);
}
template <class V> void visit(V& v, StreamState& r) {
  v("messages", r.Msgs);
  v("bytes", r.Bytes);
  v("first_seq", r.FirstSeq);
  v("first_ts", r.FirstTime);
  v("last_seq", r.LastSeq);
  v("last_ts", r.LastTime);
  v("consumer_count", r.Consumers);
  // Without kOmit, an empty list here and an empty map under "subjects" are written as null.
  v("deleted", r.Deleted);
  v("num_deleted", r.NumDeleted);
  v("num_subjects", r.NumSubjects);
  v("subjects", r.Subjects);
}
template <class V> void visit(V& v, PeerInfo& r) {
  v("name", r.Name);
  v("current", r.Current);
  v("offline", r.Offline, kOmit);
  v("active", r.Active);
  v("lag", r.Lag, kOmit);
}
template <class V> void visit(V& v, ClusterInfo& r) {
  v("name", r.Name, kOmit);
  v("leader", r.Leader, kOmit);
  v("replicas", r.Replicas, kOmit);
}
template <class V> void visit(V& v, StreamSourceInfo& r) {
  v("name", r.Name);
  v("lag", r.Lag);
  v("active", r.Active);
  v("external", r.External);
  v("error", r.Error);
}
template <class V> void visit(V& v, StreamAlternate& r) {
  v("name", r.Name);
  v("domain", r.Domain, kOmit);
  v("cluster", r.Cluster);
}
template <class V> void visit(V& v, StreamInfo& r) {
  v("config", r.Config);
  v("created", r.Created);
  v("state", r.State);
  v("cluster", r.Cluster, kOmit);
  v("mirror", r.Mirror, kOmit);
  v("sources", r.Sources, kOmit);
  v("alternates", r.Alternates, kOmit);
}
template <class V> void visit(V& v, ConsumerConfig& r) {
  v("durable_name", r.Durable, kOmit);
  v("name", r.Name, kOmit);
  v("description", r.Description, kOmit);
  // Written even for All, whose number is 0: a policy never counts as empty.
  v("deliver_policy", r.DeliverPolicy);
  v("opt_start_seq", r.OptStartSeq, kOmit);
  v("opt_start_time", r.OptStartTime, kOmit);
  v("ack_policy", r.AckPolicy);
  v("ack_wait", r.AckWait, kOmit);
  v("max_deliver", r.MaxDeliver, kOmit);
  v("backoff", r.BackOff, kOmit);
  v("filter_subject", r.FilterSubject, kOmit);
  v("replay_policy", r.ReplayPolicy);
  v("rate_limit_bps", r.RateLimit, kOmit);
  v("sample_freq", r.SampleFrequency, kOmit);
  v("max_waiting", r.MaxWaiting, kOmit);
  v("max_ack_pending", r.MaxAckPending, kOmit);
  v("flow_control", r.FlowControl, kOmit);
  v("idle_heartbeat", r.Heartbeat, kOmit);
  v("headers_only", r.HeadersOnly, kOmit);
  v("max_batch", r.MaxRequestBatch, kOmit);
  v("max_expires", r.MaxRequestExpires, kOmit);
  v("max_bytes", r.MaxRequestMaxBytes, kOmit);
  v("deliver_subject", r.DeliverSubject, kOmit);
  v("deliver_group", r.DeliverGroup, kOmit);
  v("inactive_threshold", r.InactiveThreshold, kOmit);
  v("num_replicas", r.Replicas);
  v("mem_storage", r.MemoryStorage, kOmit);
}
template <class V> void visit(V& v, SequenceInfo& r) {
  v("consumer_seq", r.Consumer);
  v("stream_seq", r.Stream);
  v("last_active", r.Last, kOmit);
}
template <class V> void visit(V& v, SequencePair& r) {
  v("consumer_seq", r.Consumer);
  v("stream_seq", r.Stream);
}
template <class V> void visit(V& v, ConsumerInfo& r) {
  v("stream_name", r.Stream);
  v("name", r.Name);
  v("created", r.Created);
  v("config", r.Config);
  v("delivered", r.Delivered);
  v("ack_floor", r.AckFloor);
  v("num_ack_pending", r.NumAckPending);
  v("num_redelivered", r.NumRedelivered);
  v("num_waiting", r.NumWaiting);
  v("num_pending", r.NumPending);
  v("cluster", r.Cluster, kOmit);
  v("push_bound", r.PushBound, kOmit);
}
template <class V> void visit(V& v, AccountLimits& r) {
  v("max_memory", r.MaxMemory);
  v("max_storage", r.MaxStore);
  v("max_streams", r.MaxStreams);
  v("max_consumers", r.MaxConsumers);
  v("max_ack_pending", r.MaxAckPending);
  v("memory_max_stream_bytes", r.MemoryMaxStreamBytes);
  v("storage_max_stream_bytes", r.StoreMaxStreamBytes);
  v("max_bytes_required", r.MaxBytesRequired);
}
template <class V> void visit(V& v, Tier& r) {
  v("memory", r.Memory);
  v("storage", r.Store);
  v("streams", r.Streams);
  v("consumers", r.Consumers);
  v("limits", r.Limits);
}
template <class V> void visit(V& v, APIStats& r) {
  v("total", r.Total);
  v("errors", r.Errors);
}
template <class V> void visit(V& v, AccountInfo& r) {
  // embed puts the tier's keys directly in the account object, beside "domain" and "api", while
  // "tiers" holds whole Tier objects under their names.
  v.embed(r.Tier);
  v("domain", r.Domain);
  v("api", r.API);
  v("tiers", r.Tiers);
}
template <class V> void visit(V& v, PubAck& r) {
  v("stream", r.Stream);
  v("seq", r.Sequence);
  v("duplicate", r.Duplicate, kOmit);
  v("domain", r.Domain, kOmit);
}
// Embedded at the start of the reply records, so "type" and "error" sit at the top level of a
// reply. Error is set only when the reply carries a non-null "error", which is how a refused
// request can be told from a result.
template <class V> void visit(V& v, apiResponse& r) {
  v("type", r.Type);
  v("error", r.Error, kOmit);
}
template <class V> void visit(V& v, apiPaged& r) {
  v("total", r.Total);
  v("offset", r.Offset);
  v("limit", r.Limit);
}
template <class V> void visit(V& v, apiPagedRequest& r) { v("offset", r.Offset, kOmit); }
template <class V> void visit(V& v, createConsumerRequest& r) {
  v("stream_name", r.Stream);
  // Config is optional but lacks kOmit, so a request without one carries "config":null.
  v("config", r.Config);
}
// With an offset of 0 there is nothing to write, and the request body is just {}.
template <class V> void visit(V& v, consumersRequest& r) { v.embed(r.paged); }
template <class V> void visit(V& v, streamNamesRequest& r) {
  v.embed(r.paged);
  v("subject", r.Subject, kOmit);
}
template <class V> void visit(V& v, streamRequest& r) { v("subject", r.Subject, kOmit); }
template <class V> void visit(V& v, StreamInfoRequest& r) {
  v.embed(r.paged);
  v("deleted_details", r.DeletedDetails, kOmit);
  v("subjects_filter", r.SubjectsFilter, kOmit);
}
template <class V> void visit(V& v, StreamPurgeRequest& r) {
  v("seq", r.Sequence, kOmit);
  v("filter", r.Subject, kOmit);
  v("keep", r.Keep, kOmit);
}
// Fields at 0 or empty are left out, so only the selectors the caller filled in are sent.
template <class V> void visit(V& v, apiMsgGetRequest& r) {
  v("seq", r.Seq, kOmit);
  v("last_by_subj", r.LastFor, kOmit);
  v("next_by_subj", r.NextFor, kOmit);
}
template <class V> void visit(V& v, msgDeleteRequest& r) {
  v("seq", r.Seq);
  v("no_erase", r.NoErase, kOmit);
}
template <class V> void visit(V& v, pubAckResponse& r) {
  v.embed(r.resp);
  // ack is set only if the reply has at least one of PubAck's keys, so a reply with just "error"
  // leaves it empty.
  v.embedOpt(r.ack);
}
template <class V> void visit(V& v, accountInfoResponse& r) {
  v.embed(r.resp);
  // Embedded without an optional, so after an error reply info simply holds its defaults; look at
  // resp.Error first.
  v.embed(r.info);
}
template <class V> void visit(V& v, consumerResponse& r) {
  v.embed(r.resp);
  v.embedOpt(r.info);
}
template <class V> void visit(V& v, successResponse& r) {
  v.embed(r.resp);
  v("success", r.Success, kOmit);
}
template <class V> void visit(V& v, consumerListResponse& r) {
  v.embed(r.resp);
  v.embed(r.paged);
  v("consumers", r.Consumers);
}
template <class V> void visit(V& v, consumerNamesListResponse& r) {
  v.embed(r.resp);
  v.embed(r.paged);
  // Holds plain names under the same key that consumerListResponse uses for full records, so the
  // caller must pick the type that fits the request it sent.
  v("consumers", r.Consumers);
}
template <class V> void visit(V& v, streamCreateResponse& r) {
  v.embed(r.resp);
  v.embedOpt(r.info);
}
template <class V> void visit(V& v, streamInfoResponse& r) {
  v.embed(r.resp);
  v.embed(r.paged);
  v.embedOpt(r.info);
}
template <class V> void visit(V& v, streamListResponse& r) {
  v.embed(r.resp);
  v.embed(r.paged);
  v("streams", r.Streams);
}
template <class V> void visit(V& v, streamNamesResponse& r) {
  v.embed(r.resp);
  v.embed(r.paged);
  v("streams", r.Streams);
}
template <class V> void visit(V& v, streamPurgeResponse& r) {
  v.embed(r.resp);
  v("success", r.Success, kOmit);
  v("purged", r.Purged);
}
template <class V> void visit(V& v, storedMsg& r) {
  v("subject", r.Subject);
  v("seq", r.Sequence);
  // Base64 lets headers and payload hold arbitrary bytes, which a JSON string cannot carry as they
  // are.
  v("hdrs", r.Header, kOmit | kB64);
  v("data", r.Data, kOmit | kB64);
  v("time", r.Time);
}
template <class V> void visit(V& v, apiMsgGetResponse& r) {
  v.embed(r.resp);
  v("message", r.Message, kOmit);
}

// A visitor that does nothing, with the same call forms as Writer and Reader. It exists so that
// Record can ask whether a type has a field table.
struct Probe {
  template <class T> void operator()(std::string_view, T&, unsigned = 0) {}
  template <class T> void embed(T&) {}
  template <class T> void embedOpt(std::optional<T>&) {}
};
// True for a type with a visit overload. The codecs assert it in their last branch, so a field of
// an unsupported type stops the build.
template <class T>
concept Record = requires(Probe& p, T& r) { visit(p, r); };

// Marks the enums that go through MarshalJSON and UnmarshalJSON. A new policy must be added here,
// or it falls through to the record branch and fails the assertion there.
template <class T> struct IsPolicy : std::false_type {};
template <> struct IsPolicy<DeliverPolicy> : std::true_type {};
template <> struct IsPolicy<AckPolicy> : std::true_type {};
template <> struct IsPolicy<ReplayPolicy> : std::true_type {};
template <> struct IsPolicy<RetentionPolicy> : std::true_type {};
template <> struct IsPolicy<DiscardPolicy> : std::true_type {};
template <> struct IsPolicy<StorageType> : std::true_type {};

// ------------------------------------------------------------------ writer

void PutString(std::string& o, std::string_view s) {
  o += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': o += "\\\""; break;
      case '\\': o += "\\\\"; break;
      case '\n': o += "\\n"; break;
      case '\r': o += "\\r"; break;
      case '\t': o += "\\t"; break;
      default:
        if (c < 0x20)
          o += fmt::format("\\u{:04x}", c);
        else
          o += static_cast<char>(c);
    }
  }
  o += '"';
}

// Decides what kOmit leaves out: "", false, 0, a zero duration, an unset optional and an empty
// list or map. Policies, plain Time values and records fall to the last branch and are never
// empty, so kOmit would have no effect on them.
template <class T> bool Empty(const T& v) {
  if constexpr (std::same_as<T, std::string>) return v.empty();
  else if constexpr (std::same_as<T, bool>) return !v;
  else if constexpr (std::same_as<T, base::Duration>) return v.count() == 0;
  else if constexpr (std::is_arithmetic_v<T>) return v == 0;
  else if constexpr (requires { v.has_value(); }) return !v.has_value();
  else if constexpr (requires { v.empty(); }) return v.empty();
  else return false;
}

// Appends one object's members to a string it shares with the Writers of nested objects. first
// belongs to a single pair of braces, so each nested record gets a Writer of its own.
struct Writer {
  std::string& o;
  base::Error err;
  bool first = true;

  void key(std::string_view k) {
    if (!first) o += ',';
    first = false;
    PutString(o, k);
    o += ':';
  }
  template <class T> void operator()(std::string_view k, T& v, unsigned f = kAlways) {
    // After the first failure the remaining fields are skipped; the text is incomplete by then,
    // and Marshal discards it.
    if (err || ((f & kOmit) && Empty(v))) return;
    key(k);
    value(v, f);
  }
  // Runs the table on this same Writer, adding no braces and carrying first along, so the commas
  // between embedded and own fields come out right.
  template <class T> void embed(T& r) { visit(*this, r); }
  template <class T> void embedOpt(std::optional<T>& r) {
    // An empty optional adds no key at all, unlike an optional field, which may be written as
    // null.
    if (r) visit(*this, *r);
  }

  // Picks the JSON form by type, and the order of the tests matters: a string also has push_back
  // and bool is an integral type, so both must be caught before the general branches. Flags are
  // not passed on to list elements or map values.
  template <class T> void value(T& v, unsigned f = kAlways) {
    if constexpr (std::same_as<T, std::string>) {
      if (f & kB64) PutString(o, nkeys::Base64StdEncode(v));
      else PutString(o, v);
    } else if constexpr (std::same_as<T, bool>) {
      o += v ? "true" : "false";
    } else if constexpr (std::same_as<T, base::Duration>) {
      o += std::to_string(v.count());
    } else if constexpr (std::is_integral_v<T>) {
      o += std::to_string(v);
    } else if constexpr (std::same_as<T, Time>) {
      o += '"';
      o += v.RFC3339Nano();
      o += '"';
    } else if constexpr (IsPolicy<T>::value) {
      auto r = MarshalJSON(v);
      if (!r) err = r.error();
      else o += *r;
    } else if constexpr (requires { v.has_value(); }) {
      if (v) value(*v);
      else o += "null";
    } else if constexpr (requires { v.push_back(v.front()); }) {
      if (v.empty()) {
        // An empty list becomes null, not []; Reader::value turns null back into an empty list.
        o += "null";
        return;
      }
      o += '[';
      for (size_t i = 0; i < v.size(); i++) {
        if (i) o += ',';
        value(v[i]);
      }
      o += ']';
    } else if constexpr (requires { v.begin()->second; }) {
      if (v.empty()) {
        o += "null";
        return;
      }
      o += '{';
      bool firstKey = true;
      for (auto& [k, x] : v) {
        if (!firstKey) o += ',';
        firstKey = false;
        PutString(o, k);
        o += ':';
        value(x);
      }
      o += '}';
    } else {
      static_assert(Record<T>);
      Writer w{o};
      o += '{';
      visit(w, v);
      o += '}';
      // Copied only when set, so that a good record later in a list does not erase the error of an
      // earlier one.
      if (w.err) err = w.err;
    }
  }
};

// ------------------------------------------------------------------ reader

base::Error TypeErr(std::string_view key, const json& j) {
  // type_name() gives the JSON kind, such as "string" or "number", so the message names the
  // mismatch without the value.
  return base::Errorf("json: cannot unmarshal {} into field \"{}\"", j.type_name(), key);
}

// Fills a record from one JSON object by walking the same table. It holds a reference, so the
// parsed document must outlive it. matched counts the table's keys that were found, which embedOpt
// needs.
struct Reader {
  const json& obj;
  base::Error err;
  int matched = 0;

  // Exact key first, else the first key equal without regard to case. The
  // table's keys are lower case, so when the document's keys are too (the
  // usual case) a missing exact key is missing: no scan per omitted field.
  const json* find(std::string_view k) {
    auto it = obj.find(k);
    if (it != obj.end()) return &*it;
    if (folded < 0) {
      folded = 0;
      // The break below leaves only the inner loop; testing folded here ends the outer one too.
      // The answer is kept, so the keys are examined at most once per Reader.
      for (auto i = obj.begin(); i != obj.end() && !folded; ++i)
        for (char c : i.key())
          if ((c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80) {
            folded = 1;
            break;
          }
    }
    if (!folded) return nullptr;
    // The default nlohmann object keeps its keys sorted, so "first" means in byte order, not
    // document order: with both "Name" and "NAME" present, a search for "name" finds "NAME".
    for (auto i = obj.begin(); i != obj.end(); ++i)
      if (base::EqualFold(i.key(), k)) return &*i;
    return nullptr;
  }
  int folded = -1;  // the document has keys other than lower-case ASCII: unknown, no, yes
  template <class T> void operator()(std::string_view k, T& v, unsigned f = kAlways) {
    if (err) return;
    const json* j = find(k);
    // A missing key leaves the field as it was, so start from a fresh record unless older values
    // are meant to stay.
    if (!j) return;
    // Counted before the value is read, so a key holding null counts as well: {"stream":null}
    // still sets ack in a pubAckResponse, with an empty Stream.
    matched++;
    err = value(k, *j, v, f);
  }
  template <class T> void embed(T& r) {
    // A second Reader on the same object, since embedded fields share its level. Its count is
    // added to this one, and an earlier error is kept over a later one.
    Reader sub{obj};
    visit(sub, r);
    matched += sub.matched;
    if (!err) err = sub.err;
  }
  template <class T> void embedOpt(std::optional<T>& r) {
    // Reads into a temporary, because whether the part exists is known only after the lookups.
    // {"stream":"S","seq":7} matches two PubAck keys and sets r; with no match r is left
    // untouched.
    T tmp{};
    Reader sub{obj};
    visit(sub, tmp);
    if (!err) err = sub.err;
    if (sub.matched) {
      matched += sub.matched;
      r = std::move(tmp);
    }
  }

  template <class T> static base::Error value(std::string_view k, const json& j, T& v, unsigned f = kAlways) {
    // null empties optionals, strings, lists and maps, and leaves numbers, booleans, durations,
    // times, policies and records as they were. It is never a type error, whatever the field.
    if (j.is_null()) {
      if constexpr (requires { v.reset(); }) v.reset();
      else if constexpr (requires { v.clear(); }) v.clear();
      return {};
    }
    if constexpr (std::same_as<T, std::string>) {
      if (!j.is_string()) return TypeErr(k, j);
      if (f & kB64) {
        auto d = nkeys::Base64Decode(j.get_ref<const std::string&>(), false);
        // Names the field only; the undecodable text is not repeated in the error.
        if (!d) return base::Errorf("illegal base64 data in field \"{}\"", k);
        v = std::move(*d);
      } else {
        v = j.get<std::string>();
      }
    } else if constexpr (std::same_as<T, bool>) {
      if (!j.is_boolean()) return TypeErr(k, j);
      v = j.get<bool>();
    } else if constexpr (std::same_as<T, base::Duration>) {
      // Goes through the integer branch, so fractions, strings and values beyond int64_t are
      // refused.
      int64_t n = 0;
      if (auto e = value(k, j, n)) return e;
      v = base::Duration(n);
    } else if constexpr (std::is_integral_v<T>) {
      // The parser stores non-negative integers as unsigned and negative ones as signed, hence two
      // branches. The range is checked before the cast narrows the value: 70000 for the uint16_t
      // "err_code" is an error, not 4464.
      if (j.is_number_unsigned()) {
        auto u = j.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return TypeErr(k, j);
        v = static_cast<T>(u);
      } else if (j.is_number_integer()) {
        auto n = j.get<int64_t>();
        // For unsigned fields the minimum is 0, so any negative number is refused here.
        if (n < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            (n > 0 && static_cast<uint64_t>(n) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
          return TypeErr(k, j);
        v = static_cast<T>(n);
      } else {
        // Floating-point numbers end up here too, so 1.0 or 1e3 does not fit an integer field.
        return TypeErr(k, j);
      }
    } else if constexpr (std::same_as<T, Time>) {
      if (!j.is_string()) return TypeErr(k, j);
      auto t = ParseRFC3339(j.get_ref<const std::string&>());
      if (!t) return t.error();
      v = *t;
    } else if constexpr (IsPolicy<T>::value) {
      // dump() turns the value back into its JSON text, quotes included, which is the form the
      // policy tables hold. A number such as 1 becomes the text 1 and matches no name.
      return UnmarshalJSON(j.dump(), v);
    } else if constexpr (requires { v.has_value(); }) {
      // Read into a fresh value first, so a failure leaves the optional as it was.
      typename T::value_type x{};
      if (auto e = value(k, j, x)) return e;
      v = std::move(x);
    } else if constexpr (requires { v.push_back(v.front()); }) {
      if (!j.is_array()) return TypeErr(k, j);
      // The list is replaced, not extended. If an element fails, v keeps those read before it; a
      // null element becomes a default one.
      v.clear();
      v.reserve(j.size());
      for (auto& e : j) {
        typename T::value_type x{};
        if (auto er = value(k, e, x)) return er;
        v.push_back(std::move(x));
      }
    } else if constexpr (requires { v.begin()->second; }) {
      if (!j.is_object()) return TypeErr(k, j);
      v.clear();
      for (auto it = j.begin(); it != j.end(); ++it) {
        typename T::mapped_type x{};
        // The error names the field that holds the map, not the entry that failed. Map keys are
        // data and are kept exactly as written, with no case matching.
        if (auto er = value(k, *it, x)) return er;
        v.emplace(it.key(), std::move(x));
      }
    } else {
      static_assert(Record<T>);
      if (!j.is_object()) return TypeErr(k, j);
      // A nested object gets its own Reader, and so its own key check and count. v is filled in
      // place, so members read before a failure stay changed.
      Reader sub{j};
      visit(sub, v);
      return sub.err;
    }
    return {};
  }
};

}  // namespace

template <class T>
base::Result<std::string> Marshal(const T& v) {
  std::string out;
  out.reserve(256);
  Writer w{out};
  w.value(const_cast<T&>(v));  // the writer only reads
  // The half-built text is dropped on failure; the caller gets either a whole document or an
  // error.
  if (w.err) return base::Unexpected(w.err);
  return out;
}

template <class T>
base::Error Unmarshal(std::string_view text, T& v) {
  // A reply nested deeper than a task's stack allows is refused unparsed.
  if (!base::JSONDepthWithin(text)) return base::Error::New("rivu: json nested too deeply");
  // The false argument turns exceptions off; a syntax error yields a discarded value, tested on
  // the next line.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return base::Errorf("invalid character in JSON text ({} bytes)", text.size());
  // Reader looks keys up by name and needs an object. A bare null is refused here as well,
  // although null is accepted for any field inside a record.
  if (!j.is_object()) return TypeErr("", j);
  Reader r{j};
  visit(r, v);
  // On failure v may already hold the fields read before the bad one, so do not use it after an
  // error.
  return r.err;
}

// Accepts any JSON value, a bare number or string included, whereas Unmarshal wants an object at
// the top. Nothing is built from the text.
bool IsValidJSON(std::string_view text) { return json::accept(text); }

// Marshal and Unmarshal are defined in this source file, so other files can link only against the
// instantiations listed below. A record passed to either one directly needs a line here; one used
// only inside others, such as Placement, does not.
#define RIVU_JS_CODEC(T)                                      \
  template base::Result<std::string> Marshal<T>(const T&); \
  template base::Error Unmarshal<T>(std::string_view, T&);
RIVU_JS_CODEC(APIError)
RIVU_JS_CODEC(StreamSource)
RIVU_JS_CODEC(StreamConfig)
RIVU_JS_CODEC(StreamState)
RIVU_JS_CODEC(StreamInfo)
RIVU_JS_CODEC(ConsumerConfig)
RIVU_JS_CODEC(ConsumerInfo)
RIVU_JS_CODEC(AccountInfo)
RIVU_JS_CODEC(PubAck)
RIVU_JS_CODEC(apiResponse)
RIVU_JS_CODEC(createConsumerRequest)
RIVU_JS_CODEC(consumersRequest)
RIVU_JS_CODEC(streamNamesRequest)
RIVU_JS_CODEC(streamRequest)
RIVU_JS_CODEC(StreamInfoRequest)
RIVU_JS_CODEC(StreamPurgeRequest)
RIVU_JS_CODEC(apiMsgGetRequest)
RIVU_JS_CODEC(msgDeleteRequest)
RIVU_JS_CODEC(pubAckResponse)
RIVU_JS_CODEC(accountInfoResponse)
RIVU_JS_CODEC(consumerResponse)
RIVU_JS_CODEC(successResponse)
RIVU_JS_CODEC(consumerListResponse)
RIVU_JS_CODEC(consumerNamesListResponse)
RIVU_JS_CODEC(streamCreateResponse)
RIVU_JS_CODEC(streamInfoResponse)
RIVU_JS_CODEC(streamListResponse)
RIVU_JS_CODEC(streamNamesResponse)
RIVU_JS_CODEC(streamPurgeResponse)
RIVU_JS_CODEC(storedMsg)
RIVU_JS_CODEC(apiMsgGetResponse)
#undef RIVU_JS_CODEC

}  // namespace torvan::broker::client::rivu
