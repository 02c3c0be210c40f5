#include "pkg/authorization/policy/policy.h"

#include <gtest/gtest.h>

namespace torvan::pkg::authorization::policy {
namespace {

using V = std::vector<std::string>;

TEST(Enforcer, MatchesResourceExactlyAndPatternsAnywhere) {
  Enforcer e;
  ASSERT_TRUE(e.AddPolicy({"events", "^app", "^orders$", ".*"}).value());
  ASSERT_TRUE(e.AddPolicy({"queues", "reader", "q", "read"}).value());
  ASSERT_TRUE(e.AddPolicy({"queues", "writer", "q", "write"}).value());
  ASSERT_TRUE(e.AddPolicy({"commands", ".*", ".*", "deny"}).value());
  struct Case {
    V req;
    bool allowed;
  };
  const std::vector<Case> cases{
           {{"events", "app-1", "orders", "write"}, true},
           {{"events", "app-1", "orders", "read"}, true},
           {{"events", "my-app", "orders", "write"}, false},  // "^" anchors the client
           {{"events", "app-1", "orders-2", "write"}, false},
           {{"events_store", "app-1", "orders", "write"}, false},  // resources compare whole
           {{"event", "app-1", "orders", "write"}, false},
           {{"queues", "the-reader-1", "myq", "read"}, true},  // unanchored: anywhere
           {{"queues", "the-reader-1", "myq", "write"}, false},
           {{"queues", "writer", "q", "write"}, true},
           {{"queues", "writer", "q", "read"}, false},
           {{"commands", "anyone", "c", "write"}, false},  // deny matches no action
           {{"commands", "anyone", "c", "read"}, false},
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
