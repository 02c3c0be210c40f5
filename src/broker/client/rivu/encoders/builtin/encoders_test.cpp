/*
 * Pins down what the default, JSON and typed encoders accept, refuse and produce, along with the
 * encoder registry and the bucket, key and version patterns. Encode yields a result that is true
 * on success, while Decode yields an error that is true on failure, so EXPECT_FALSE around a
 * Decode means it worked. Two local types probe the limits: one that can be serialised and one
 * that cannot. Many decode checks preload the target, so a decoder that reports success without
 * writing, or writes before failing, is caught.
 */
#include "broker/client/rivu/encoders/builtin/encoders.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace torvan::broker::client::rivu::encoders::builtin {
namespace {

// Carries both a msgpack and a JSON definition, so the same value can go through the typed and the
// JSON encoder; the defaulted equality compares both fields after a round trip.
struct Point {
  int x = 0;
  std::string name;
  MSGPACK_DEFINE(x, name);
  NLOHMANN_DEFINE_TYPE_INTRUSIVE(Point, x, name)
  bool operator==(const Point&) const = default;
};
// Has no serialisation definition: the default encoder falls back to its type name, while the JSON
// and typed encoders must return an error.
struct Opaque {
  int v = 0;
};

TEST(Encoders, RegistryHoldsBuiltinsAndReplaces) {
  ASSERT_NE(LookupEncoder("json"), nullptr);
  ASSERT_NE(LookupEncoder("typed"), nullptr);
  ASSERT_NE(LookupEncoder("default"), nullptr);
  EXPECT_EQ(LookupEncoder("nope"), nullptr);
  // The registry is shared by the whole process, so the original encoder is kept and put back;
  // otherwise later lookups of "json" would get the default encoder.
  auto old = LookupEncoder("json");
  auto mine = std::make_shared<DefaultEncoder>();
  RegisterEncoder("json", mine);
  EXPECT_EQ(LookupEncoder("json"), mine);
  RegisterEncoder("json", old);
  EXPECT_EQ(LookupEncoder("json"), old);
}

TEST(Encoders, DefaultEncode) {
  DefaultEncoder e;
  Bytes raw{0, 1, 255};
  struct Case {
    Value v;
    std::string want;
  };
  std::string text = "hello";
  bool t = true, f = false;
  int64_t n = -42;
  double d = 1.5;
  Opaque o;
  // The raw bytes case gives its length of 3 explicitly, because a plain literal starting with \0
  // would compare as an empty string.
  std::vector<Case> cases = {
      {Value(text), "hello"},        {Value(t), "true"},  {Value(f), "false"},
      {Value(), ""},                 {Value(raw), std::string("\0\1\xff", 3)},
      {Value(n), "-42"},             {Value(d), "1.5"},
      {Value(o), "{torvan::broker::client::rivu::encoders::builtin::(anonymous namespace)::Opaque}"},
  };
  for (auto& c : cases) {
    auto r = e.Encode("s", c.v);
    ASSERT_TRUE(r) << c.want;
    EXPECT_EQ(*r, c.want);
  }
}

TEST(Encoders, DefaultDecode) {
  DefaultEncoder e;
  bool b = false;
  EXPECT_FALSE(e.Decode("s", "True", &b));
  EXPECT_TRUE(b);
  for (auto s : {"1", "t", "T", "TRUE", "true"}) {
    // Reset to the opposite value on each pass, so a result left by the previous spelling cannot
    // satisfy the check.
    b = false;
    EXPECT_FALSE(e.Decode("s", s, &b)) << s;
    EXPECT_TRUE(b) << s;
  }
  for (auto s : {"0", "f", "F", "FALSE", "false", "False"}) {
    b = true;
    EXPECT_FALSE(e.Decode("s", s, &b)) << s;
    EXPECT_FALSE(b) << s;
  }
  b = true;
  auto err = e.Decode("s", "yes", &b);
  EXPECT_EQ(err.Text(), "ParseBool: parsing \"yes\": invalid syntax");
  EXPECT_TRUE(b);  // unchanged

  int32_t i32 = 7;
  EXPECT_FALSE(e.Decode("s", "4294967297", &i32));  // 2^32 + 1 narrowed
  EXPECT_EQ(i32, 1);
  int64_t i64 = 7;
  // The lowest 64-bit value has no positive counterpart, so a parser that reads the digits first
  // and negates afterwards would overflow here.
  EXPECT_FALSE(e.Decode("s", "-9223372036854775808", &i64));
  EXPECT_EQ(i64, INT64_MIN);
  i64 = 7;
  EXPECT_EQ(e.Decode("s", "9223372036854775808", &i64).Text(),
            "ParseInt: parsing \"9223372036854775808\": value out of range");
  EXPECT_TRUE(e.Decode("s", "12x", &i64));
  EXPECT_TRUE(e.Decode("s", "", &i64));
  EXPECT_TRUE(e.Decode("s", "-", &i64));
  // Still 7 after the four failures above: a failed parse leaves the target untouched.
  EXPECT_EQ(i64, 7);
  EXPECT_FALSE(e.Decode("s", "+12", &i64));
  EXPECT_EQ(i64, 12);

  float f = 0;
  double d = 0;
  EXPECT_FALSE(e.Decode("s", "2.5", &f));
  EXPECT_FLOAT_EQ(f, 2.5f);
  EXPECT_FALSE(e.Decode("s", "-1e300", &d));
  EXPECT_DOUBLE_EQ(d, -1e300);
  EXPECT_TRUE(e.Decode("s", "1e400", &d));  // out of range
  EXPECT_DOUBLE_EQ(d, -1e300);

  std::string s;
  Bytes raw;
  std::string_view view;
  std::string payload = "abc";
  EXPECT_FALSE(e.Decode("s", payload, &s));
  EXPECT_FALSE(e.Decode("s", payload, &raw));
  EXPECT_FALSE(e.Decode("s", payload, &view));
  EXPECT_EQ(s, "abc");
  EXPECT_EQ(raw, (Bytes{'a', 'b', 'c'}));
  // The view points into payload itself, so it is valid just as long as that string lives and
  // stays unchanged.
  EXPECT_EQ(view.data(), payload.data());  // not copied

  Point p;
  EXPECT_EQ(e.Decode("s", "x", &p).Text(),
            "rivu: Default Encoder can't decode to type "
            "torvan::broker::client::rivu::encoders::builtin::(anonymous namespace)::Point");
  EXPECT_TRUE(e.Decode("s", "x", Target()));
}

TEST(Encoders, JsonTextAndRecords) {
  JsonEncoder e;
  std::string s;
  // A string target loses one surrounding pair of quotes, but escapes are not decoded: a backslash
  // followed by n stays two characters. A lone quote is not a pair and is kept.
  struct Case {
    std::string payload, want;
  } cases[] = {{"\"abc\"", "abc"}, {"abc", "abc"}, {"\"a\\nb\"", "a\\nb"}, {"\"", "\""}, {"", ""}};
  for (auto& c : cases) {
    EXPECT_FALSE(e.Decode("s", c.payload, &s)) << c.payload;
    EXPECT_EQ(s, c.want) << c.payload;
  }
  Point p{3, "q"};
  auto r = e.Encode("s", p);
  ASSERT_TRUE(r);
  // Keys come out sorted by name, not in the order the fields are declared.
  EXPECT_EQ(*r, R"({"name":"q","x":3})");
  Point back;
  EXPECT_FALSE(e.Decode("s", *r, &back));
  EXPECT_EQ(back, p);
  EXPECT_TRUE(e.Decode("s", "{bad", &back));
  EXPECT_TRUE(e.Decode("s", R"({"x":"notint","name":"q"})", &back));
  Opaque o;
  EXPECT_FALSE(e.Encode("s", o));
  EXPECT_TRUE(e.Decode("s", "{}", &o));
  // An empty Value is "null" here, empty text in the default encoder and an error in the typed
  // one.
  EXPECT_EQ(*e.Encode("s", Value()), "null");
  std::map<std::string, int> m{{"a", 1}};
  EXPECT_EQ(*e.Encode("s", m), R"({"a":1})");
  std::string bad = "\xff";
  EXPECT_FALSE(e.Encode("s", bad));  // invalid UTF-8 is an error, not a crash
}

TEST(Encoders, TypedRoundTripsAndRefusesOtherTypes) {
  TypedEncoder e;
  Point p{-5, "name"};
  auto r = e.Encode("s", p);
  ASSERT_TRUE(r);
  Point back;
  ASSERT_FALSE(e.Decode("s", *r, &back));
  EXPECT_EQ(back, p);

  std::vector<int64_t> v{1, 2, 3}, vb;
  auto rv = e.Encode("s", v);
  ASSERT_TRUE(rv);
  ASSERT_FALSE(e.Decode("s", *rv, &vb));
  EXPECT_EQ(vb, v);

  std::string text;
  // The payload records the type it was made from, with vector<int64_t> spelled []int, so a
  // mismatch is refused by name.
  EXPECT_EQ(e.Decode("s", *rv, &text).Text(), "rivu: typed encoder: payload holds []int, target is string");
  EXPECT_TRUE(e.Decode("s", "\xc1", &back));        // not msgpack
  EXPECT_TRUE(e.Decode("s", r->substr(0, 3), &back));  // cut short
  EXPECT_TRUE(e.Decode("s", "", &back));
  Opaque o;
  EXPECT_FALSE(e.Encode("s", o));
  EXPECT_FALSE(e.Encode("s", Value()));
}

TEST(Encoders, Patterns) {
  EXPECT_TRUE(RE2::FullMatch("my_Bucket-01", ValidBucketRe()));
  // PartialMatch is used for the refusals on purpose: without anchors in the pattern itself, "my"
  // inside "my.bucket" would match.
  EXPECT_FALSE(RE2::PartialMatch("my.bucket", ValidBucketRe()));
  EXPECT_FALSE(RE2::PartialMatch("", ValidBucketRe()));
  EXPECT_TRUE(RE2::PartialMatch("a/b=c.d-e_f", ValidKeyRe()));
  EXPECT_FALSE(RE2::PartialMatch("a b", ValidKeyRe()));
  struct Case {
    std::string in, maj, min, patch;
  } cases[] = {{"2.10.3", "2", "10", "3"}, {"v2.10.3", "2", "10", "3"}, {"2.6", "2", "6", ""},
               {"7", "7", "", ""}};
  // Missing parts come back as empty strings rather than failing the match: "7" gives "7", "" and
  // "".
  for (auto& c : cases) {
    std::string a, b, d;
    EXPECT_TRUE(RE2::PartialMatch(c.in, SemVerRe(), &a, &b, &d)) << c.in;
    EXPECT_EQ(a, c.maj);
    EXPECT_EQ(b, c.min);
    EXPECT_EQ(d, c.patch);
  }
  EXPECT_FALSE(RE2::PartialMatch("x1.2", SemVerRe()));
}

}  // namespace
}  // namespace torvan::broker::client::rivu::encoders::builtin
