// Random patterns and subjects: wherever the automaton of a pattern exists,
// it accepts exactly the subjects that RE2 matches whole, and a wildcard
// subscription it judges covered has no sampled subject that RE2 refuses.
#include "pkg/authorization/policy/cover.h"

#include <re2/re2.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace torvan::pkg::authorization::policy {
namespace {

std::string Pick(std::mt19937& r, std::string_view from, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; i++) s += from[r() % from.size()];
  return s;
}

// Patterns built from pieces that matter here: literals, the separator,
// classes, groups, alternation and repeats.
std::string RandomPattern(std::mt19937& r, int depth = 0) {
  static const char* kAtoms[] = {"a", "b", "\\.", ".", "[^.]", "[ab]", "[^a]", "\\w", "\\d", "\\S", "x", "[a-c.]"};
  static const char* kReps[] = {"", "", "*", "+", "?", "{1,2}", "{2}", "*?"};
  std::string p;
  if (r() % 4 == 0) p += '^';
  int n = 1 + static_cast<int>(r() % 5);
  for (int i = 0; i < n; i++) {
    if (depth < 2 && r() % 5 == 0) p += "(" + RandomPattern(r, depth + 1) + ")";
    else p += kAtoms[r() % std::size(kAtoms)];
    p += kReps[r() % std::size(kReps)];
  }
  if (depth < 2 && r() % 5 == 0) p += "|" + RandomPattern(r, depth + 1);
  if (r() % 4 == 0) p += '$';
  return p;
}

std::string RandomSubject(std::mt19937& r) {
  int tokens = 1 + static_cast<int>(r() % 3);
  std::string s;
  for (int i = 0; i < tokens; i++) {
    if (i) s += '.';
    s += Pick(r, "abx1_", 1 + r() % 3);
  }
  return s;
}

TEST(CoverFuzz, AgreesWithRe2) {
  std::mt19937 r(12345);
  int modelled = 0;
  for (int round = 0; round < 2000; round++) {
    std::string p = RandomPattern(r);
    RE2 re(p, RE2::Quiet);
    if (!re.ok()) continue;
    auto a = ChannelAutomaton::Compile(p);
    if (!a) continue;
    modelled++;
    const ChannelAutomaton* rules[] = {a.get()};
    for (int i = 0; i < 20; i++) {
      std::string s = RandomSubject(r);
      ASSERT_EQ(Covers(rules, s), RE2::FullMatch(s, re)) << "pattern " << p << " subject " << s;
    }
    // A covered wildcard subscription: every sampled subject it matches is
    // matched by the pattern.
    std::string sub = RandomSubject(r);
    size_t dot = sub.find('.');
    std::string wild = dot == std::string::npos ? (r() % 2 ? "*" : ">") : sub.substr(0, dot) + (r() % 2 ? ".*" : ".>");
    if (!Covers(rules, wild)) continue;
    for (int i = 0; i < 50; i++) {
      std::string tail = RandomSubject(r);
      std::string s;
      if (wild == "*" || wild == ">") s = wild == "*" ? tail.substr(0, tail.find('.')) : tail;
      else s = wild.substr(0, wild.size() - 1) + (wild.back() == '*' ? tail.substr(0, tail.find('.')) : tail);
      ASSERT_TRUE(RE2::FullMatch(s, re)) << "pattern " << p << " covers " << wild << " but not " << s;
    }
  }
  EXPECT_GT(modelled, 600);
}

// Any text at all compiles to an automaton or to nothing, and judging with
// it ends.
TEST(CoverFuzz, ArbitraryPatternsNeverBreakTheParser) {
  std::mt19937 r(777);
  for (int round = 0; round < 5000; round++) {
    std::string p = Pick(r, "()[]{}^$|*+?.\\-,:0123abP<>x\xc3\xa9 ", r() % 24);
    auto a = ChannelAutomaton::Compile(p);
    if (!a) continue;
    const ChannelAutomaton* rules[] = {a.get()};
    (void)Covers(rules, "a.>");
    (void)Covers(rules, "*.b");
  }
}

}  // namespace
}  // namespace torvan::pkg::authorization::policy
