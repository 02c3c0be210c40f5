/*
 * Checks the trie with fixed cases, against a second implementation and under concurrent use. The
 * random test sends the same inserts, removals and lookups to a Sublist and a Model and compares
 * the results as it goes, so the Model also has to copy what caching does to the order of values.
 * The last test runs readers beside a writer and waits for them before its locals go away.
 */
#include "broker/server/divo/util/sublist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/go.h"

namespace torvan::broker::server::divo::util {
namespace {

using Values = std::vector<int>;

Values match(Sublist<int>& sl, std::string_view s) { return *sl.Match(s); }

TEST(Sublist, InsertRejectsBadSubjects) {
  Sublist<int> sl;
  for (const char* bad : {"foo..bar", ".foo", "foo.", "foo.>.bar", ""}) {
    EXPECT_EQ(sl.Insert(bad, 1), InvalidSubjectError) << bad;
  }
  EXPECT_FALSE(sl.Insert(">", 1));
  EXPECT_FALSE(sl.Insert("foo.>", 2));
  EXPECT_EQ(sl.Count(), 2u);
  EXPECT_EQ(sl.Remove("foo..bar", 1), InvalidSubjectError);
  EXPECT_EQ(sl.Remove("foo.>.bar", 1), InvalidSubjectError);
}

TEST(Sublist, MatchOrderPutsMostSpecificLast) {
  Sublist<int> sl;
  // >, *.bar, foo.>, foo.*, foo.bar inserted in a scrambled order.
  ASSERT_FALSE(sl.Insert("foo.bar", 5));
  ASSERT_FALSE(sl.Insert("foo.*", 4));
  ASSERT_FALSE(sl.Insert("*.bar", 2));
  ASSERT_FALSE(sl.Insert(">", 1));
  ASSERT_FALSE(sl.Insert("foo.>", 3));
  // Walk for foo.bar: the root's > gives 1, the * branch finds bar and gives 2, then below foo
  // come > with 3, * with 4 and the literal bar with 5.
  EXPECT_EQ(match(sl, "foo.bar"), (Values{1, 2, 3, 4, 5}));
  // A query token is literal: foo.* matches >, foo.> and foo.*, not foo.bar.
  EXPECT_EQ(match(sl, "foo.*"), (Values{1, 3, 4}));
  // foo.> does not take part: the walk ends after foo without looking at the level below it, and
  // the foo node itself holds no values.
  EXPECT_EQ(match(sl, "foo"), (Values{1}));
  EXPECT_EQ(match(sl, "foo.bar.baz"), (Values{1, 3}));
  EXPECT_EQ(match(sl, "x.bar"), (Values{1, 2}));
}

TEST(Sublist, FullWildcardNeedsOneMoreToken) {
  Sublist<int> sl;
  ASSERT_FALSE(sl.Insert("foo.>", 7));
  EXPECT_TRUE(match(sl, "foo").empty());
  EXPECT_EQ(match(sl, "foo.bar.baz"), (Values{7}));
}

TEST(Sublist, InsertAppendsToCachedLists) {
  Sublist<int> sl;
  ASSERT_FALSE(sl.Insert("foo.bar", 1));
  // This lookup puts foo.bar in the cache, so the next Insert extends a list instead of leaving
  // the order to a later walk.
  auto before = sl.Match("foo.bar");
  EXPECT_EQ(*before, (Values{1}));
  ASSERT_FALSE(sl.Insert("foo.*", 2));
  EXPECT_EQ(match(sl, "foo.bar"), (Values{1, 2}));  // appended, not re-ordered
  EXPECT_EQ(*before, (Values{1}));                  // a list already returned never changes
  Sublist<int> fresh;
  ASSERT_FALSE(fresh.Insert("foo.bar", 1));
  ASSERT_FALSE(fresh.Insert("foo.*", 2));
  EXPECT_EQ(match(fresh, "foo.bar"), (Values{2, 1}));
}

TEST(Sublist, RemoveErrorsPruningAndCache) {
  Sublist<int> sl;
  ASSERT_FALSE(sl.Insert("foo.bar", 1));
  ASSERT_FALSE(sl.Insert("a.b.c.d", 2));
  EXPECT_EQ(sl.NumLevels(), 4);
  EXPECT_EQ(sl.Remove("foo.bar", 9), NoMatchError);
  EXPECT_EQ(sl.Remove("foo.baz", 1), NoMatchError);
  EXPECT_EQ(sl.Remove("foo", 1), NoMatchError);  // node without elements
  EXPECT_EQ(sl.Remove("nope.x.y", 1), NoMatchError);
  EXPECT_EQ(match(sl, "a.b.c.d"), (Values{2}));
  EXPECT_EQ(sl.CacheCount(), 1u);
  ASSERT_FALSE(sl.Remove("a.b.c.d", 2));
  EXPECT_EQ(sl.CacheCount(), 0u);  // the removed subject's result is dropped
  // Pruning runs from the deepest node upwards, because c can go only once d is gone; foo.bar
  // remains and gives depth 2.
  EXPECT_EQ(sl.NumLevels(), 2);    // a, b, c, d pruned
  ASSERT_FALSE(sl.Remove("foo.bar", 1));
  EXPECT_EQ(sl.NumLevels(), 0);
  EXPECT_EQ(sl.Count(), 0u);
  EXPECT_TRUE(sl.Subjects().empty());
}

TEST(Sublist, RemoveSwapsLastIntoPlaceAndKeepsDuplicates) {
  Sublist<int> sl;
  for (int v : {1, 2, 3, 2}) ASSERT_FALSE(sl.Insert("x", v));
  ASSERT_FALSE(sl.Remove("x", 2));
  EXPECT_EQ(match(sl, "x"), (Values{1, 2, 3}));  // last (2) moved into the freed place
  ASSERT_FALSE(sl.Remove("x", 1));
  EXPECT_EQ(match(sl, "x"), (Values{3, 2}));
  // A long, mostly empty list still holds the right values after shrinking.
  for (int v = 10; v < 40; v++) ASSERT_FALSE(sl.Insert("y", v));
  for (int v = 10; v < 36; v++) ASSERT_FALSE(sl.Remove("y", v));
  Values y = match(sl, "y");
  // Each removal fills the gap with the last value, so the survivors end up as 39, 38, 37, 36.
  std::sort(y.begin(), y.end());
  EXPECT_EQ(y, (Values{36, 37, 38, 39}));
}

TEST(Sublist, CacheIsBounded) {
  Sublist<int> sl;
  ASSERT_FALSE(sl.Insert(">", 1));
  // The 1025 names are distinct, so each lookup misses and adds an entry; the last takes the size
  // to 1025, and whichever entry the hash map has first is erased.
  for (int i = 0; i < 1025; i++) EXPECT_EQ(match(sl, "s." + std::to_string(i)), (Values{1}));
  EXPECT_EQ(sl.CacheCount(), 1024u);
}

TEST(Sublist, SubjectsOrderAndLevels) {
  Sublist<int> sl;
  ASSERT_FALSE(sl.Insert("foo.bar", 1));
  ASSERT_FALSE(sl.Insert("foo.*", 2));
  EXPECT_EQ(sl.Subjects(), (std::vector<std::string>{"foo.*", "foo.bar"}));
  ASSERT_FALSE(sl.Insert(">", 3));
  ASSERT_FALSE(sl.Insert("foo.>", 4));
  ASSERT_FALSE(sl.Insert("*", 5));
  EXPECT_EQ(sl.Subjects(), (std::vector<std::string>{">", "*", "foo.>", "foo.*", "foo.bar"}));
  EXPECT_EQ(sl.NumLevels(), 2);
}

TEST(IsChannelNameValid, Table) {
  struct Case {
    const char* name;
    bool withWildcards;
    bool withoutWildcards;
  };
  const Case cases[] = {
      {"foo", true, true},        {"foo.bar", true, true},   {"foo bar", true, true},
      {"foo.*", true, false},     {"foo.>", true, false},    {">", true, false},
      {"*.bar", true, false},     {"*", true, false},        {"*.*.>", true, false},
      {"foo*", false, false},     {"*foo", false, false},    {"foo.>.bar", false, false},
      {"foo.>bar", false, false}, {"foo.*bar", false, false}, {"a/b", false, false},
      {"foo..bar", false, false}, {".foo", false, false},    {"foo.", false, false},
      {"", false, false},         {">.", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsChannelNameValid(c.name, true), c.withWildcards) << c.name;
    EXPECT_EQ(IsChannelNameValid(c.name, false), c.withoutWildcards) << c.name;
  }
}

// A model of the trie: per subject the values in the trie's own element
// order, plus a model of the result cache. A fresh match sorts the matching
// subjects by their token classes (">" before "*" before a literal), which is
// the trie's match order.
class Model {
 public:
  // Appends to cached lists as the trie does. Dropping them instead would let the next Match sort
  // the new value into place, where the trie may have it last.
  void Insert(const std::string& s, int v) {
    subs_[s].push_back(v);
    for (auto& [cached, list] : cache_)
      if (detail::MatchLiteral(cached, s)) list.push_back(v);
  }
  bool Remove(const std::string& s, int v) {
    auto it = subs_.find(s);
    if (it == subs_.end()) return false;
    auto& els = it->second;
    auto pos = std::find(els.begin(), els.end(), v);
    if (pos == els.end()) return false;
    *pos = els.back();
    els.pop_back();
    if (els.empty()) subs_.erase(it);
    for (auto c = cache_.begin(); c != cache_.end();) {
      if (detail::MatchLiteral(c->first, s))
        c = cache_.erase(c);
      else
        ++c;
    }
    return true;
  }
  Values Match(const std::string& subject) {
    auto it = cache_.find(subject);
    if (it != cache_.end()) return it->second;
    std::vector<std::string_view> toks;
    detail::Tokenize(subject, toks);
    std::vector<std::pair<std::vector<int>, const Values*>> hits;
    for (const auto& [pat, vals] : subs_) {
      std::vector<std::string_view> pt;
      detail::Tokenize(pat, pt);
      // One class per token: 0 for >, 1 for *, 2 for an equal literal. Against foo.bar, the
      // pattern *.bar has the key {1, 2} and foo.> has {2, 0}.
      std::vector<int> key;
      bool ok = true;
      size_t i = 0;
      for (; i < pt.size(); i++) {
        if (pt[i] == ">") {
          ok = i < toks.size();
          key.push_back(0);
          // Steps past pt.size() so that the length test after the loop does not reject a pattern
          // ending in >, which may be shorter than the subject.
          i = pt.size() + 1;
          break;
        }
        if (i >= toks.size()) {
          ok = false;
          break;
        }
        if (pt[i] == "*") {
          key.push_back(1);
        } else if (pt[i] == toks[i]) {
          key.push_back(2);
        } else {
          ok = false;
          break;
        }
      }
      // The whole pattern was read without meeting >, so both sides need the same number of
      // tokens; foo must not match foo.bar.
      if (ok && i == pt.size() && pt.size() != toks.size()) ok = false;
      if (ok) hits.emplace_back(key, &vals);
    }
    // Keys compare from left to right, which gives the trie's order: {0}, {1, 2}, {2, 0}, {2, 1},
    // {2, 2} for >, *.bar, foo.>, foo.*, foo.bar. Two different patterns that match one subject
    // have different keys, so there are no ties.
    std::sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Values out;
    for (const auto& h : hits) out.insert(out.end(), h.second->begin(), h.second->end());
    cache_[subject] = out;
    return out;
  }

 private:
  std::map<std::string, Values> subs_;
  std::map<std::string, Values> cache_;
};

TEST(Sublist, AgreesWithModelOverRandomOperations) {
  const std::vector<std::string> toks = {"a", "b", "c", "*", ">"};
  const std::vector<std::string> lits = {"a", "b", "c", "d"};
  for (uint32_t seed = 1; seed <= 20; seed++) {
    std::mt19937 rng(seed);
    auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
    auto pattern = [&] {
      std::string s;
      int n = 1 + static_cast<int>(rng() % 3);
      for (int i = 0; i < n; i++) {
        std::string t = pick(toks);
        // Insert rejects a token after >, so > survives only in the last place.
        if (t == ">" && i != n - 1) t = "*";
        if (i) s += '.';
        s += t;
      }
      return s;
    };
    // One to four tokens from four letters make at most 4 + 16 + 64 + 256 = 340 subjects. That
    // stays under kMaxCache, so the trie never evicts a list that the model's unbounded cache
    // still holds.
    auto literal = [&] {
      std::string s;
      int n = 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < n; i++) {
        if (i) s += '.';
        s += pick(lits);
      }
      return s;
    };
    Sublist<int> sl;
    Model model;
    // What both sides hold at the moment, one entry per inserted copy; removals are drawn from it
    // and therefore must succeed.
    std::vector<std::pair<std::string, int>> stored;
    for (int op = 0; op < 600; op++) {
      uint32_t r = rng() % 10;
      if (r < 4) {
        std::string p = pattern();
        int v = static_cast<int>(rng() % 8);
        ASSERT_FALSE(sl.Insert(p, v)) << p;
        model.Insert(p, v);
        stored.emplace_back(p, v);
      } else if (r < 6 && !stored.empty()) {
        size_t k = rng() % stored.size();
        auto [p, v] = stored[k];
        stored.erase(stored.begin() + static_cast<long>(k));
        ASSERT_FALSE(sl.Remove(p, v)) << p;
        ASSERT_TRUE(model.Remove(p, v));
      } else {
        std::string s = literal();
        ASSERT_EQ(match(sl, s), model.Match(s)) << "seed " << seed << " op " << op << " subject " << s;
      }
      ASSERT_EQ(sl.Count(), stored.size());
    }
  }
}

TEST(Sublist, ConcurrentReadersAndWriter) {
  Sublist<int> sl;
  ASSERT_FALSE(sl.Insert("base.>", -1));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  base::WaitGroup wg;
  const int kReaders = 4;
  wg.Add(kReaders);
  for (int r = 0; r < kReaders; r++) {
    // r is captured by value because the loop changes it; the references stay valid only because
    // the test waits for the tasks before it returns.
    base::Go([&, r] {
      int i = 0;
      while (!stop.load()) {
        auto res = sl.Match("base." + std::to_string((i++ + r) % 50));
        // base.> comes before the literal entry in a walk, and inserts append to a cached list, so
        // -1 must be in front whatever the writer has done.
        if (res->empty() || res->front() != -1) bad++;
        (void)sl.Count();
        (void)sl.Subjects();
      }
      wg.Done();
    });
  }
  for (int round = 0; round < 200; round++) {
    std::string s = "base." + std::to_string(round % 50);
    // EXPECT rather than ASSERT matters here: a failed ASSERT would return from the test while the
    // readers still use its locals.
    EXPECT_FALSE(sl.Insert(s, round));
    if (round % 3 == 0) {
      EXPECT_FALSE(sl.Remove(s, round));
    }
  }
  stop = true;
  wg.Wait();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace torvan::broker::server::divo::util
