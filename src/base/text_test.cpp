/*
 * Checks the text helpers for durations, RFC 3339 times, quoting, case and trimming, JSON nesting
 * depth and URL redaction. Tests walk tables that pair an input with the exact result, so a
 * changed digit, escape or error wording fails. Durations and times also go through format and
 * parse together, which ties the two directions to each other. The tests share no variables, but
 * the local zone test changes the process-wide TZ setting and must remove it before it ends.
 */
#include "base/text.h"
#include "base/url.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace torvan::base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Once a larger unit appears, the smaller ones stay even at zero, so two hours read "2h0m0s".
// Below a second a single unit carries the fraction: 1500ns becomes 1.5 of the next unit.
// INT64_MIN has a row because its magnitude, one more than INT64_MAX, does not fit in a signed
// 64-bit count, so a plain negation would overflow.
TEST(Text, DurationStringTable) {
  struct {
    Duration d;
    const char* want;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {microseconds(1), "1\xc2\xb5s"},
      {nanoseconds(1500), "1.5\xc2\xb5s"},
      {milliseconds(250), "250ms"},
      {microseconds(1500), "1.5ms"},
      {milliseconds(1500), "1.5s"},
      {seconds(1), "1s"},
      {minutes(1), "1m0s"},
      {seconds(90), "1m30s"},
      {hours(2), "2h0m0s"},
      {hours(1) + minutes(2) + milliseconds(3500), "1h2m3.5s"},
      {-milliseconds(1500), "-1.5s"},
      {nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  // Prints the raw count on failure, since the text form is the very thing under test.
  for (auto& c : cases) EXPECT_EQ(DurationString(c.d), c.want) << c.d.count();
}

TEST(Text, ParseDurationTable) {
  // The fraction may lack digits on one side of the dot (".5s", "1.s"), a plus sign is accepted,
  // and "0" is the one number here that needs no unit. The microsecond has two spellings. A sign
  // covers the whole value: "-1.5h" is minus 90 minutes.
  struct {
    const char* in;
    Duration want;
  } good[] = {
      {"0", Duration(0)},        {"300ms", milliseconds(300)},
      {"-1.5h", -minutes(90)},   {"2h45m", hours(2) + minutes(45)},
      {"1.5s", milliseconds(1500)}, {"+5s", seconds(5)},
      {"10us", microseconds(10)}, {"10\xc2\xb5s", microseconds(10)},
      {"1ns", nanoseconds(1)},   {".5s", milliseconds(500)},
      {"1.s", seconds(1)},       {"1h1m1s1ms", hours(1) + minutes(1) + seconds(1) + milliseconds(1)},
  };
  for (auto& c : good) {
    auto r = ParseDuration(c.in);
    // Must be an ASSERT: the next line dereferences the result, which holds no value after a
    // failed parse.
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  // A lone dot or sign has no digits and is invalid, while digits without a unit get their own
  // message. 9999999999h is about 3.6e22ns, far above the int64 limit of about 9.2e18, so overflow
  // has to be reported and not wrapped.
  struct {
    const char* in;
    const char* err;
  } bad[] = {
      {"", "time: invalid duration \"\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {".s", "time: invalid duration \".s\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {"9999999999h", "time: invalid duration \"9999999999h\""},
  };
  for (auto& c : bad) {
    auto r = ParseDuration(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    // The full message is compared, including the quoted input, so rewording an error means
    // updating this table.
    EXPECT_EQ(r.error().Text(), c.err);
  }
  // Round trip through the text form.
  for (Duration d : {Duration(milliseconds(1500)), Duration(hours(3) + nanoseconds(7)), Duration(-microseconds(42))})
    EXPECT_EQ(*ParseDuration(DurationString(d)), d);
}

TEST(Text, RFC3339FormatAndParse) {
  // 2009-11-10T23:00:00.123456789Z
  WallTime t = WallTime(std::chrono::duration_cast<WallClock::duration>(seconds(1257894000) + nanoseconds(123456789)));
  EXPECT_EQ(FormatRFC3339Millis(t, true), "2009-11-10T23:00:00.123Z");
  EXPECT_EQ(FormatRFC3339Nano(t, true), "2009-11-10T23:00:00.123456789Z");
  WallTime whole = WallTime(std::chrono::duration_cast<WallClock::duration>(seconds(1257894000)));
  // The nano form drops trailing zeros, and the dot too when nothing is left; the millis form
  // keeps three digits even for a whole second.
  EXPECT_EQ(FormatRFC3339Nano(whole, true), "2009-11-10T23:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(whole + milliseconds(500), true), "2009-11-10T23:00:00.5Z");
  EXPECT_EQ(FormatRFC3339Millis(whole, true), "2009-11-10T23:00:00.000Z");
  // Before the epoch.
  EXPECT_EQ(FormatRFC3339Nano(WallTime(std::chrono::duration_cast<WallClock::duration>(-nanoseconds(1))), true),
            "1969-12-31T23:59:59.999999999Z");

  // The offset is subtracted to reach UTC: 00:30 on the 11th at +01:30 is 23:00 on the 10th, and
  // 20:00:00.5 at -03:00 is 23:00:00.5. The year 2000 is a leap year because it divides by 400.
  struct {
    const char* in;
    WallTime want;
  } good[] = {
      {"2009-11-10T23:00:00Z", whole},
      {"2009-11-10T23:00:00.123456789Z", t},
      {"2009-11-11T00:30:00+01:30", whole},
      {"2009-11-10T20:00:00.5-03:00", whole + milliseconds(500)},
      {"2000-02-29T00:00:00Z", WallTime(seconds(951782400))},
  };
  for (auto& c : good) {
    auto r = ParseRFC3339(c.in);
    ASSERT_TRUE(r.has_value()) << c.in;
    EXPECT_EQ(*r, c.want) << c.in;
  }
  // Each input breaks one rule: no time, no zone, month 13, hour 24, 29 February in a common year,
  // a dot without digits, trailing text, or an offset without its colon.
  for (const char* in : {"", "2009-11-10", "2009-11-10T23:00:00", "2009-13-10T23:00:00Z",
                         "2009-11-10T24:00:00Z", "2001-02-29T00:00:00Z", "2009-11-10T23:00:00.Z",
                         "2009-11-10T23:00:00Zjunk", "2009-11-10T23:00:00+0100"}) {
    EXPECT_FALSE(ParseRFC3339(in).has_value()) << in;
  }
}

TEST(Text, RFC3339LocalZone) {
  // POSIX offsets count what is added to local time to get UTC, hence the minus for a zone ahead
  // of it. 23:00 UTC plus 5:30 gives 04:30 on the next day.
  setenv("TZ", "IST-5:30", 1);  // POSIX form: +05:30, no tz database needed
  // Makes the C library read TZ again; changing the variable alone need not affect later
  // conversions.
  tzset();
  WallTime whole = WallTime(seconds(1257894000));
  EXPECT_EQ(FormatRFC3339Millis(whole), "2009-11-11T04:30:00.000+05:30");
  EXPECT_EQ(FormatRFC3339Nano(whole), "2009-11-11T04:30:00+05:30");
  EXPECT_EQ(*ParseRFC3339(FormatRFC3339Nano(whole + nanoseconds(10))), whole + nanoseconds(10));
  setenv("TZ", "UTC0", 1);
  tzset();
  // At zero offset the two local forms differ: millis writes "+00:00", nano writes "Z".
  EXPECT_EQ(FormatRFC3339Millis(whole), "2009-11-10T23:00:00.000+00:00");
  EXPECT_EQ(FormatRFC3339Nano(whole), "2009-11-10T23:00:00Z");
  // Removes the override and reloads the zone, so tests that run later in this process do not
  // inherit it.
  unsetenv("TZ");
  tzset();
}

TEST(Text, QuoteTable) {
  struct {
    // A std::string and not a char pointer, because one case holds a NUL byte and needs its
    // explicit length of 3.
    std::string in;
    const char* want;
  } cases[] = {
      {"", "\"\""},
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t\a\b\f\v", "\"\\n\\r\\t\\a\\b\\f\\v\""},
      {std::string("\x00\x01\x7f", 3), "\"\\x00\\x01\\x7f\""},
      {"h\xc3\xa9llo \xe2\x98\xba", "\"h\xc3\xa9llo \xe2\x98\xba\""},
      {"\xff\xfe", "\"\\xff\\xfe\""},
      {"\xc3", "\"\\xc3\""},
      {"\xef\xbb\xbf", "\"\\ufeff\""},
      // No-break space and an unassigned code point are escaped; an emoji is not.
      {"\xc2\xa0\xcd\xb8\xf0\x9f\x98\x80", "\"\\u00a0\\u0378\xf0\x9f\x98\x80\""},
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},
  };
  for (auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

TEST(Text, CaseAndTrim) {
  // Only ASCII letters change: the two bytes of the accented capital come back as they were.
  EXPECT_EQ(ToLower("AbC-1\xc3\x89"), "abc-1\xc3\x89");
  EXPECT_EQ(ToUpper("AbC-1"), "ABC-1");
  // Inner spaces stay; only the ends are trimmed.
  EXPECT_EQ(TrimSpace(" \t\r\n x y \n"), "x y");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_TRUE(EqualFold("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualFold("abc", "abd"));
  EXPECT_FALSE(EqualFold("abc", "ab"));
}

// Depth is the largest number of brackets open at once, with arrays and objects counted alike: an
// array holding an object holding an array needs 3. The input need not be valid JSON, as the
// unclosed braces show. The last two rows pin the limit, where 256 levels pass and 257 fail.
TEST(Text, JSONDepthWithinCountsNestingOutsideStrings) {
  struct {
    std::string text;
    size_t max;
    bool want;
  } cases[] = {
      {"", 0, true},
      {"5", 0, true},
      {"[]", 0, false},
      {"[]", 1, true},
      {"[{\"a\":[1]}]", 2, false},
      {"[{\"a\":[1]}]", 3, true},
      {"[[],[],[]]", 2, true},  // siblings do not add up
      {"\"[[[[\"", 0, true},    // brackets in a string
      {"[\"\\\"[[\"]", 1, true},  // an escaped quote does not end the string
      {"[\"\\\\\",[[]]]", 2, false},  // an escaped backslash does
      {"]]]][", 1, true},  // stray closers never go below zero
      {std::string(256, '[') + std::string(256, ']'), kMaxJSONDepth, true},
      {std::string(257, '{'), kMaxJSONDepth, false},
  };
  // Cuts the text to 40 characters so the rows with hundreds of brackets keep a readable failure
  // message.
  for (auto& c : cases) EXPECT_EQ(JSONDepthWithin(c.text, c.max), c.want) << c.text.substr(0, 40) << " max " << c.max;
}

// The mask has one fixed length, so it does not show how long the value was, and an empty value is
// masked too. Parameter names match as a whole and in any case: "KEY" is masked, "keys" is not.
// Text after "#" and input that is no URL come back unchanged.
TEST(Text, RedactURLMasksUserPartAndQuerySecrets) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://u:p@h:1/x?y", "https://u:xxxxx@h:1/x?y"},
      {"rivu://s3cr3t-token@h:4222", "rivu://xxxxx@h:4222"},  // a user alone may be a token
      {"https://a@b:c@h/", "https://a@b:xxxxx@h/"},           // the last "@" ends the user part
      {"https://h/p?token=abc&x=1", "https://h/p?token=xxxxx&x=1"},
      {"https://h/?Access_Token=a&KEY=b&secret=c&password=d&jwt=e&keys=f",
       "https://h/?Access_Token=xxxxx&KEY=xxxxx&secret=xxxxx&password=xxxxx&jwt=xxxxx&keys=f"},
      {"https://h/?a=1&token=t#token=frag", "https://h/?a=1&token=xxxxx#token=frag"},
      {"https://u:p@h?token=", "https://u:xxxxx@h?token=xxxxx"},
      {"https://h/p@q?token", "https://h/p@q?token"},  // "@" in the path, a name with no value
      {"https://h", "https://h"},
      {"not a url ?token=x", "not a url ?token=x"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactURL(in), want) << in;
}

}  // namespace
}  // namespace torvan::base
