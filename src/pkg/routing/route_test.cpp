/*
 * Tests route parsing, template filling, table matching, entry validation and JSON decoding. Route
 * cases run a string through Route::Parse and then through the fixture table, and compare the
 * lists that received something. Table matching is checked against a plain entry-by-entry
 * computation, so the one-pass matcher and the single-pattern path must agree.
 */
#include "pkg/routing/route.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace torvan::pkg::routing {
namespace {

using Lists = std::map<std::string, std::vector<std::string>>;

// The non-empty lists of a route.
Lists NonEmpty(const Route& r) {
  // Empty lists are left out so that a case names only the kinds it expects to be filled.
  Lists out;
  for (const auto& [k, v] : r.RoutesMap)
    if (!v.empty()) out[k] = v;
  return out;
}

RouteTable Fixture() {
  // The entries overlap on purpose: key "multi" hits both "multi" and "^multi$", which shows table
  // order and duplicate removal at once. The pattern with escaped braces matches the literal key
  // "a{2}.b", whose first part itself holds a placeholder.
  return RouteTable(EntryList{
      {R"(^orders\.)", "events:audit.{2};queues:{1}-{2}"},
      {R"(^tp\.)", "events:{3}"},
      {R"(^a\{2\}\.b$)", "{1}"},
      {"multi", "events:m1"},
      {"^multi$", "events:m2;events:m1"},
      {"^chain$", "route:other;events:c"},
      {"^other$", "events:never-expanded"},
      {"mid", "queues:q-{1}"},
      {R"(^ph\.)", "events:{0}-{01}-{1}-{2}-{12}-{x}"},
      {R"(^dots\.)", "events:{1}|{2}|{3}|{4}"},
  });
}

TEST(Route, ParseAndExpand) {
  const RouteTable table = Fixture();
  struct Case {
    std::string route;
    Lists want;
  } cases[] = {
      {"events:a;events:a;events_store:a", {{"events", {"a"}}, {"events_store", {"a"}}}},
      {"a;b;events:c", {{"", {"a", "b"}}, {"events", {"c"}}}},
      {"a;events:a", {{"", {"a"}}, {"events", {"a"}}}},  // duplicates only within one list
      {"queue:x;Events:x; events:a", {{"", {"queue:x", "Events:x", " events:a"}}}},
      {"events:;;queues:", {}},
      {"", {}},
      {"a;;a;", {{"", {"a"}}}},
      {"route:", {}},
      {"events_store:s;queues:q ;route:k", {{"events_store", {"s"}}, {"queues", {"q "}}, {"routes", {"k"}}}},
      {"route:orders.eu", {{"events", {"audit.eu"}}, {"queues", {"orders-eu"}}, {"routes", {"orders.eu"}}}},
      {"route:tp.x", {{"events", {"{3}"}}, {"routes", {"tp.x"}}}},  // placeholder above the part count stays
      {"route:a{2}.b", {{"", {"ab"}}, {"routes", {"a{2}.b"}}}},     // a part filled again at its number
      {"route:multi", {{"events", {"m1", "m2"}}, {"routes", {"multi"}}}},
      {"route:chain", {{"events", {"c"}}, {"routes", {"chain", "other"}}}},  // one level deep
      {"route:nomatch", {{"routes", {"nomatch"}}}},
      {"route:xmidx", {{"queues", {"q-xmidx"}}, {"routes", {"xmidx"}}}},  // unanchored
      {"route:ph.y", {{"events", {"{0}-{01}-ph-y-{12}-{x}"}}, {"routes", {"ph.y"}}}},
      {"route:dots..z", {{"events", {"dots||z|{4}"}}, {"routes", {"dots..z"}}}},  // empty parts
      {"x;route:orders.eu;events:audit.eu",
       {{"", {"x"}}, {"events", {"audit.eu"}}, {"queues", {"orders-eu"}}, {"routes", {"orders.eu"}}}},
  };
  for (const auto& c : cases) {
    Route r = Route::New();
    r.Parse(c.route);
    // Has to follow r.Parse, which puts the route keys into the list that the table reads.
    table.Parse(r);
    EXPECT_EQ(NonEmpty(r), c.want) << "'" << c.route << "'";
    // NonEmpty hides empty lists, so this checks separately that all five kinds are still present
    // and no other was added.
    EXPECT_EQ(r.RoutesMap.size(), 5u);
  }
}

TEST(Route, ParseDetails) {
  // A route without the kind keys takes nothing; repeated Parse only adds.
  Route bare;
  bare.Parse("a;events:b");
  EXPECT_TRUE(bare.RoutesMap.empty());
  // Indexing creates an empty "events" list. From here on events are accepted, while "a" still has
  // no default list to go to.
  bare.RoutesMap["events"];
  bare.Parse("a;events:b").Parse("events:c;events:b");
  EXPECT_EQ(NonEmpty(bare), (Lists{{"events", {"b", "c"}}}));

  using Seg = std::pair<std::string_view, std::string_view>;
  // The longer prefix must not be cut short at "events".
  EXPECT_EQ(Route::parseSegment("events_store:x"), Seg("events_store", "x"));
  EXPECT_EQ(Route::parseSegment("route:k"), Seg("routes", "k"));
  EXPECT_EQ(Route::parseSegment("events:"), Seg("events", ""));

  Route r = Route::New();
  EXPECT_FALSE(r.HasRoutes());
  EXPECT_EQ(r.Default("events"), "");
  r.Parse("events:e;route:k");
  EXPECT_TRUE(r.HasRoutes());
  EXPECT_EQ(r.Default("events"), "e");
  EXPECT_EQ(r.Default("queues"), "");
  r.Parse("d");
  // A default destination now exists, so it wins over "e" even though the kind asked for has its
  // own.
  EXPECT_EQ(r.Default("events"), "d");

  // Long lists stay free of duplicates and in first-seen order.
  std::string many;
  // The 200 segments hold 50 distinct names, enough to pass the 16 entries at which duplicates are
  // looked up in a set instead of the list.
  for (int i = 0; i < 200; i++) many += "q" + std::to_string(i % 50) + ";";
  Route l = Route::New();
  l.Parse(many);
  // An ASSERT, since the next line indexes element 49.
  ASSERT_EQ(l.RoutesMap[""].size(), 50u);
  EXPECT_EQ(l.RoutesMap[""][49], "q49");
}

TEST(Route, TemplateFilling) {
  EXPECT_EQ(RouteTable::processTemplate("a.b", "no braces"), "no braces");
  EXPECT_EQ(RouteTable::processTemplate("a{2}.b", "{1}"), "ab");
  // The key has one part, so both "{1}" are filled and "{2}" is out of range and stays.
  EXPECT_EQ(RouteTable::processTemplate("k", "{1}{1}.{2}"), "kk.{2}");
  EXPECT_EQ(RouteTable::processTemplate("x.{1}", "{2}"), "{1}");  // lower numbers are not filled again
  // The first brace is followed by another brace and is skipped; "{2" has no closing brace and is
  // left alone.
  EXPECT_EQ(RouteTable::processTemplate("p.q", "{{1}}{2"), "{p}{2");
  // A key whose parts double the text at every step stops at the limit and
  // contributes nothing instead of exhausting memory.
  std::string key = "s";
  // Part 1 is "s{2}{2}", part 2 is "{3}{3}" and so on, so step k leaves 2^k placeholders. At step
  // 14 that is 16384 times "{15}" plus the "s", 65537 bytes, one more than the limit of 65536.
  for (int i = 2; i <= 40; i++) key += "{" + std::to_string(i) + "}{" + std::to_string(i) + "}.";
  key += "z";
  EXPECT_EQ(RouteTable::processTemplate(key, "{1}"), "");
  RouteTable t(EntryList{{"^s", "events:{1}"}});
  // The entry still matches, so it yields one empty string; Route::Parse then finds no destination
  // in it.
  EXPECT_EQ(t.getRoutes(key), std::vector<std::string>{""});
  Route r = Route::New();
  r.Parse("route:" + key);
  t.Parse(r);
  EXPECT_TRUE(r.RoutesMap["events"].empty());

  EXPECT_TRUE(RouteTable::matchRegex("b+", "abbc"));
  EXPECT_FALSE(RouteTable::matchRegex("^b", "abbc"));
  // The pattern does not compile, which counts as no match even against identical text.
  EXPECT_FALSE(RouteTable::matchRegex("(", "("));
}

// The table matches every key in one pass; the result must equal compiling
// and matching each entry's Key on its own, in table order.
TEST(RouteTable, MatchesAsEntryByEntry) {
  // The broken "(" in the middle shifts the set's indexes against the table's: the empty Key is
  // entry 4 but set index 3. Key "ab", for example, must give 1, 2, 5, 6 and 8.
  const EntryList entries = {
      {"b", "1"}, {"^a", "2"}, {"a$", "3"}, {"(", "never"}, {"", "5"}, {"(?i)AB", "6"}, {"^$", "7"}, {"b|c", "8"},
  };
  const RouteTable table(entries);
  for (std::string key : {"", "a", "ab", "ba", "cab", "xyz", "AB.c", "b.a"}) {
    std::vector<std::string> want;
    for (const auto& e : entries)
      if (RouteTable::matchRegex(e.Key, key)) want.push_back(RouteTable::processTemplate(key, e.Routes));
    EXPECT_EQ(table.getRoutes(key), want) << "'" << key << "'";
  }
}

TEST(RouteTableEntry, Validate) {
  struct Case {
    RouteTableEntry e;
    std::string want;  // prefix of the error text; empty: valid
  } cases[] = {
      {{"", "events:a"}, "invalid routing table entry key, cannot be empty"},
      {{"", ""}, "invalid routing table entry key, cannot be empty"},
      {{"(", "events:a"}, "invalid routing table entry key, regular expression error: missing )"},
      {{"(", ""}, "invalid routing table entry key, regular expression error: "},
      {{"a(?=b)", "x"}, "invalid routing table entry key, regular expression error: "},  // no look-around
      {{"^a$", ""}, "invalid routing table entry routes data, cannot be empty"},
      {{"^a$", "anything;at:all"}, ""},
  };
  for (const auto& c : cases) {
    base::Error e = c.e.Validate();
    if (c.want.empty()) {
      EXPECT_FALSE(e) << c.e.Key;
    } else {
      // Compares a prefix because the rest of the message is RE2's own wording.
      EXPECT_EQ(e.Text().substr(0, c.want.size()), c.want) << e.Text();
    }
  }
}

TEST(RouteTable, DecodeJSONForm) {
  struct Case {
    std::string text;
    bool ok;
    EntryList want;
  } cases[] = {
      {"null", true, {}},
      {"[]", true, {}},
      {"[null]", true, {{"", ""}}},
      {R"([{"key":"a","ROUTES":"b","Other":1},{"Key":"c"}])", true, {{"a", "b"}, {"c", ""}}},
      {R"([{"Key":"a","key":"b","Routes":null}])", true, {{"b", ""}}},  // the later member wins
      {"{}", false, {}},
      {R"("text")", false, {}},
      {"[1]", false, {}},
      {R"([{"Key":1}])", false, {}},
      {R"([{"Key":"a"}] x)", false, {}},
      {"[", false, {}},
  };
  for (const auto& c : cases) {
    auto r = DecodeTable(c.text);
    // Stops the test on a mismatch, so a failed result is not read below.
    ASSERT_EQ(static_cast<bool>(r), c.ok) << c.text;
    if (!r) continue;
    ASSERT_EQ(r->size(), c.want.size()) << c.text;
    for (size_t i = 0; i < r->size(); i++) {
      EXPECT_EQ((*r)[i].Key, c.want[i].Key) << c.text;
      EXPECT_EQ((*r)[i].Routes, c.want[i].Routes) << c.text;
    }
  }
  auto j = DecodeTableDocument(nlohmann::json::parse(R"([{"Key":"a","Routes":"b"}])"));
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)[0].Routes, "b");
}

}  // namespace
}  // namespace torvan::pkg::routing
