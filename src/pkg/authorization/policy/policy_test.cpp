#include "pkg/authorization/policy/policy.h"

#include <gtest/gtest.h>

namespace torvan::pkg::authorization::policy {
namespace {

using V = std::vector<std::string>;

TEST(Enforcer, MatchesResourceExactlyAndPatternsWhole) {
  Enforcer e;
  ASSERT_TRUE(e.AddPolicy({"events", "^app.*", "^orders$", ".*"}).value());
  ASSERT_TRUE(e.AddPolicy({"queues", "reader", "q", "read"}).value());
  ASSERT_TRUE(e.AddPolicy({"queues", "writer", "q", "write"}).value());
  ASSERT_TRUE(e.AddPolicy({"commands", ".*", ".*", "deny"}).value());
  ASSERT_TRUE(e.AddPolicy({"queries", "carol", "carol|alice\\.carol", "write"}).value());
  struct Case {
    V req;
    bool allowed;
  };
  const std::vector<Case> cases{
      {{"events", "app-1", "orders", "write"}, true},
      {{"events", "app-1", "orders", "read"}, true},
      {{"events", "my-app", "orders", "write"}, false},
      {{"events", "app-1", "orders-2", "write"}, false},
      {{"events_store", "app-1", "orders", "write"}, false},  // resources compare whole
      {{"event", "app-1", "orders", "write"}, false},
      {{"queues", "reader", "q", "read"}, true},
      {{"queues", "the-reader-1", "q", "read"}, false},  // no anchors written, yet whole
      {{"queues", "reader", "myq", "read"}, false},
      {{"queues", "reader", "q", "write"}, false},
      {{"queues", "writer", "q", "write"}, true},
      {{"queues", "writer", "q", "read"}, false},
      {{"commands", "anyone", "c", "write"}, false},  // deny matches no action
      {{"commands", "anyone", "c", "read"}, false},
      {{"queries", "carol", "carol", "write"}, true},
      {{"queries", "carol", "alice.carol", "write"}, true},  // an alternation is whole in each branch
      {{"queries", "xcarolx", "carol", "write"}, false},
      {{"queries", "carol", "xcarolx", "write"}, false},
      {{"queries", "carol", "alice.carolx", "write"}, false},
      {{"", "app", "orders", "write"}, false},
  };
  // Line by line, then through the combined automaton of client patterns.
  for (bool compiled : {false, true}) {
    if (compiled) e.Compile();
    for (const Case& c : cases) {
      auto r = e.Enforce(c.req);
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, c.allowed) << compiled << ": " << c.req[0] << "," << c.req[1] << "," << c.req[2] << "," << c.req[3];
    }
  }
}

TEST(Enforcer, WildcardSubscriptionsNeedEverySubjectAllowed) {
  struct Case {
    std::vector<std::string> channels;  // the channel patterns of read rules for "dave"
    std::string subscription;
    bool allowed;
  };
  const std::vector<Case> cases{
      // One level: "*" is one token, ">" any number of them.
      {{"^dave\\.[^.]+$"}, "dave.*", true},
      {{"^dave\\.[^.]+$"}, "dave.>", false},
      {{"^dave\\.[^.]+$"}, "*.x", false},
      {{"^dave\\.[^.]+$"}, "dave.*.*", false},
      {{"^dave\\.[a-z]+$"}, "dave.*", false},  // a token may hold more than letters
      // Many levels.
      {{"^dave\\..*$"}, "dave.>", true},
      {{"^dave\\..+"}, "dave.*.b.>", true},
      {{"dave\\.(?:[^.]+\\.)*[^.]+"}, "dave.>", true},
      {{".*"}, ">", true},
      {{"^dave\\..*$"}, "dav.>", false},
      {{"^dave\\..*$"}, ">", false},
      // Together two rules cover what neither covers alone.
      {{"^dave\\.a.*$", "^dave\\.[^a].*$"}, "dave.>", true},
      {{"^dave\\.a.*$", "^dave\\.[^ab].*$"}, "dave.>", false},
      // Counted and optional parts.
      {{"^dave\\.[^.]{1,3}$"}, "dave.*", false},
      {{"^dave(\\.[^.]+){1,2}$"}, "dave.*.*", true},
      {{"^dave(\\.[^.]+){1,2}$"}, "dave.>", false},
      {{"^dave\\.x?[^.]*$"}, "dave.*", true},
      // Constructs the automaton does not model cover nothing.
      {{"(?i)^dave\\..*$"}, "dave.*", false},
      {{"^dave\\b.*$"}, "dave.*", false},
      {{"^dave\\.\\pL.*$"}, "dave.*", false},
      // Literal subjects still match as before; a partial "*" is a literal.
      {{"^dave\\.[^.]+$"}, "dave.a*", true},
      {{"^dave\\.[^.]+$"}, "dave.\xc3\xa9", true},
  };
  for (const Case& c : cases) {
    Enforcer e;
    for (const auto& ch : c.channels) ASSERT_TRUE(e.AddPolicy({"events", "dave", ch, "read"}).value());
    // A line for another client or another action never helps.
    ASSERT_TRUE(e.AddPolicy({"events", "eve", ".*", ".*"}).value());
    ASSERT_TRUE(e.AddPolicy({"events", "dave", ".*", "write"}).value());
    e.Compile();
    auto r = e.Enforce(V{"events", "dave", c.subscription, "read"});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, c.allowed) << c.subscription << " against " << c.channels[0];
  }
}

TEST(Enforcer, WrittenAnchored) {
  for (auto [p, want] : std::vector<std::pair<std::string, bool>>{
           {"^a$", true}, {".*", true}, {"^a.*", true}, {".*a$", true}, {"a", false}, {"^a", false},
           {"a$", false}, {"^a\\$", false}, {"^a\\.*", false}, {"^a\\\\$", true}})
    EXPECT_EQ(WrittenAnchored(p), want) << p;
}

TEST(Enforcer, DuplicatesSizesAndPatternErrors) {
  Enforcer e;
  ASSERT_TRUE(e.AddPolicy({"events", "a", "b", ".*"}).value());
  EXPECT_FALSE(e.AddPolicy({"events", "a", "b", ".*"}).value()) << "the same line again";
  EXPECT_TRUE(e.AddPolicy({"events", "a", "b", "read"}).value());
  EXPECT_FALSE(e.AddPolicy({"events", "(", "b", ".*"}));
  EXPECT_EQ(e.Size(), 2u);

  auto three = e.Enforce(V{"events", "a", "b"});
  ASSERT_FALSE(three);
  EXPECT_NE(three.error().Text().find("invalid request size: expected 4, got 3"), std::string::npos);

  // A line of five fields (a pattern holding ",") spoils every check.
  ASSERT_TRUE(e.AddPolicy({"events", "a", "b", "c", ".*"}).value());
  auto any = e.Enforce(V{"events", "a", "b", "write"});
  ASSERT_FALSE(any);
  EXPECT_NE(any.error().Text().find("invalid policy size: expected 4, got 5"), std::string::npos);
}

}  // namespace
}  // namespace torvan::pkg::authorization::policy
