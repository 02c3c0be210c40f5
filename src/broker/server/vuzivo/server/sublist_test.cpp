/*
 * Checks the subject index through its public calls: matching, rejected input, queue groups,
 * caching, large nodes and the subject rules. The subscriptions are bare objects, mostly without a
 * client, and are compared by pointer. The last test runs readers beside a writer and checks the
 * index against a plain scan with matchLiteral. Tests that repeat a Match after a change also
 * exercise how cached results are extended or evicted.
 */
#include "base/sync.h"
#include "broker/server/vuzivo/server/sublist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "base/go.h"
#include "broker/server/vuzivo/server/client.h"

namespace torvan::broker::server::vuzivo::server {
namespace {

// `q` makes a queue subscription whose queue name is empty, which the name alone could not
// express.
SubPtr newSub(std::string subject, std::string queue = "", bool q = false) {
  auto s = std::make_shared<Subscription>();
  s->subject = std::move(subject);
  s->queue = std::move(queue);
  s->hasQueue = q || !s->queue.empty();
  return s;
}

// Reduces a result to the set of its subscriptions. Order, duplicates and group borders are lost,
// so tests that care about those look at the result itself.
std::set<Subscription*> flat(const ResultPtr& r) {
  std::set<Subscription*> out;
  for (auto& s : r->psubs) out.insert(s.get());
  for (auto& g : r->qsubs)
    for (auto& s : g) out.insert(s.get());
  return out;
}

TEST(SublistTest, WildcardMatchingTable) {
  Sublist sl(true);
  std::map<std::string, SubPtr> subs;
  // The last two contain "*" inside a longer token, so they must behave as literals and match only
  // their own text.
  for (auto subj : {"foo.bar", "foo.*", "foo.>", "*.bar", ">", "foo", "foo.*.bar", "a*", "foo*.bar"}) {
    subs[subj] = newSub(subj);
    ASSERT_FALSE(sl.Insert(subs[subj])) << subj;
  }
  struct Case {
    std::string subject;
    std::set<std::string> want;
  };
  std::vector<Case> cases = {
      {"foo.bar", {"foo.bar", "foo.*", "foo.>", "*.bar", ">"}},
      {"foo", {"foo", ">"}},
      {"foo.bar.baz", {"foo.>", ">"}},
      {"foo..bar", {"foo.*.bar", "foo.>", ">"}},
      {"", {">"}},
      {"a*", {"a*", ">"}},
      {"foo*.bar", {"foo*.bar", "*.bar", ">"}},
      {"x.y", {">"}},
  };
  for (int round = 0; round < 2; ++round) {  // second round answers from the cache
    for (auto& c : cases) {
      std::set<Subscription*> want;
      for (auto& w : c.want) want.insert(subs[w].get());
      EXPECT_EQ(flat(sl.Match(c.subject)), want) << c.subject;
    }
  }
  // Empty subject also matches "*".
  auto star = newSub("*");
  ASSERT_FALSE(sl.Insert(star));
  // The loop above left a result for "" in the cache, so this also shows that the Insert extended
  // it.
  EXPECT_TRUE(flat(sl.Match("")).count(star.get()));
  EXPECT_EQ(sl.Count(), 10u);
}

TEST(SublistTest, InvalidInsertAndRemove) {
  Sublist sl(true);
  for (auto bad : {"foo..bar", "foo.", ".foo", "foo.>.bar", "", "foo bar", "foo\tbar", "foo\r\n"}) {
    EXPECT_TRUE(sl.Insert(newSub(bad)).Is(ErrInvalidSubject)) << bad;
  }
  EXPECT_EQ(sl.Count(), 0u);
  // A rejected Insert must not move the generation either.
  EXPECT_EQ(sl.GenID(), 0u);
  EXPECT_FALSE(sl.Insert(newSub(">")));
  EXPECT_FALSE(sl.Insert(newSub("*")));
  auto s = newSub("a.b");
  ASSERT_FALSE(sl.Insert(s));
  EXPECT_FALSE(sl.Remove(s));
  EXPECT_TRUE(sl.Remove(s).Is(ErrNotFound));
  EXPECT_TRUE(sl.Remove(newSub("never.inserted")).Is(ErrNotFound));
  // ">" and "*" are still there; "a.b" came and went.
  EXPECT_EQ(sl.Count(), 2u);
  // Batch stops at the first failure, keeping earlier removals.
  auto x = newSub("x"), y = newSub("y");
  ASSERT_FALSE(sl.Insert(x));
  std::vector<SubPtr> batch{x, newSub("nope"), y};
  // "x" is removed, "nope" fails and "y" is not reached, so the count goes from 3 back to 2.
  EXPECT_TRUE(sl.RemoveBatch(batch).Is(ErrNotFound));
  EXPECT_EQ(sl.Count(), 2u);
}

TEST(SublistTest, QueueGroupsMergeByNameAndRemoteWeights) {
  Sublist sl(true);
  auto q1a = newSub("foo.x", "q1"), q1b = newSub("foo.*", "q1"), q2 = newSub("foo.x", "q2");
  for (auto& s : {q1a, q1b, q2}) ASSERT_FALSE(sl.Insert(s));
  auto r = sl.Match("foo.x");
  ASSERT_EQ(r->qsubs.size(), 2u);
  // "foo.x" and "foo.*" both carry "q1" and merge although they sit at different nodes.
  for (auto& g : r->qsubs) EXPECT_EQ(g.size(), g.front()->queue == "q1" ? 2u : 1u);
  auto ry = sl.Match("foo.y");
  ASSERT_EQ(ry->qsubs.size(), 1u);
  EXPECT_EQ(ry->qsubs[0].size(), 1u);

  // A remote queue subscription stands once whatever its weight: the weight
  // is read when a member is picked, so a huge one costs nothing here.
  auto route = std::make_shared<Client>(nullptr, nullptr, ROUTER);
  auto rq = newSub("bar", "rq");
  rq->client = route;
  rq->qw = 1 << 20;
  ASSERT_FALSE(sl.Insert(rq));
  EXPECT_EQ(sl.Match("bar")->qsubs.at(0).size(), 1u);
  rq->qw = 0;
  // Evicts the cached result for "bar", so the next Match is computed from the tree.
  sl.UpdateRemoteQSub(rq);
  EXPECT_EQ(sl.Match("bar")->qsubs.at(0).size(), 1u);
  rq->client.reset();
}

TEST(SublistTest, CacheIdentityCopiesAndTrimming) {
  Sublist sl(true);
  auto a = newSub("foo.a");
  ASSERT_FALSE(sl.Insert(a));
  auto r1 = sl.Match("foo.a");
  EXPECT_EQ(sl.Match("foo.a"), r1);  // hit returns the same object
  // Caches an empty result for "foo.b". The Insert below must extend a copy of it, which is why
  // `rb` is still empty afterwards.
  auto rb = sl.Match("foo.b");
  auto w = newSub("foo.*");
  ASSERT_FALSE(sl.Insert(w));
  auto r2 = sl.Match("foo.a");
  EXPECT_NE(r2, r1);
  EXPECT_EQ(r1->psubs.size(), 1u);  // the old result is unchanged
  EXPECT_EQ(r2->psubs.size(), 2u);
  EXPECT_EQ(sl.Match("foo.b")->psubs.size(), 1u);
  EXPECT_TRUE(rb->psubs.empty());
  ASSERT_FALSE(sl.Remove(w));
  // The Remove evicted "foo.a", so this result is built anew without `w`.
  EXPECT_EQ(sl.Match("foo.a")->psubs.size(), 1u);

  Sublist big(true);
  // 1025 distinct subjects are one more than kCacheMax, so the last Match starts the sweep.
  for (int i = 0; i < 1025; ++i) big.Match("s." + std::to_string(i));
  // The sweep runs in its own task, so this polls for up to 2000 rounds of 1 ms.
  for (int i = 0; i < 2000 && big.CacheCount() > 511; ++i) base::SleepFor(std::chrono::milliseconds(1));
  EXPECT_EQ(big.CacheCount(), 511);
  EXPECT_EQ(big.Stats().NumCache, 511u);

  Sublist nc(false);
  EXPECT_FALSE(nc.CacheEnabled());
  EXPECT_EQ(nc.CacheCount(), -22);
  ASSERT_FALSE(nc.Insert(newSub("a")));
  // Without a cache each Match builds its own result. The subscription is needed here, since two
  // empty matches would share the one EmptyResult object.
  EXPECT_NE(nc.Match("a"), nc.Match("a"));
  EXPECT_EQ(nc.Stats().NumCache, 0u);
}

TEST(SublistTest, FlatListAbove256) {
  Sublist sl(true);
  std::vector<SubPtr> v;
  for (int i = 0; i < 300; ++i) {
    v.push_back(newSub("many"));
    ASSERT_FALSE(sl.Insert(v.back()));
    // From the second round on the answer comes from the cached result that Insert keeps
    // extending, while the node builds its flat list at 257. The Remove below evicts that result,
    // so the last checks read the tree.
    ASSERT_EQ(sl.Match("many")->psubs.size(), v.size());
  }
  ASSERT_FALSE(sl.Remove(v[17]));
  EXPECT_EQ(sl.Match("many")->psubs.size(), 299u);
  EXPECT_FALSE(flat(sl.Match("many")).count(v[17].get()));
}

TEST(SublistTest, SubjectRules) {
  EXPECT_FALSE(IsValidSubject(""));
  EXPECT_FALSE(IsValidSubject("a.>.b"));
  EXPECT_TRUE(IsValidSubject("a.*.>"));
  EXPECT_FALSE(IsValidSubject("a b"));
  EXPECT_FALSE(IsValidPublishSubject("a.*"));
  EXPECT_TRUE(IsValidPublishSubject("a*"));
  EXPECT_FALSE(IsValidLiteralSubject("a.*"));
  EXPECT_FALSE(IsValidLiteralSubject(""));
  EXPECT_TRUE(subjectIsSubsetMatch("foo.bar", "foo.*"));
  EXPECT_FALSE(subjectIsSubsetMatch("foo.*", "foo.bar"));
  // "foo.>" also matches "foo.a.b", which "foo.*" does not.
  EXPECT_FALSE(subjectIsSubsetMatch("foo.>", "foo.*"));
  for (auto t : {">", "*.*", "foo.*", "foo.>"}) EXPECT_TRUE(subjectIsSubsetMatch("foo.*", t)) << t;
  EXPECT_TRUE(subjectIsSubsetMatch("foo.>", ">"));
  // The trailing dot makes a second, empty token, and that is enough for ">".
  EXPECT_TRUE(matchLiteral("a.", "a.>"));
  EXPECT_FALSE(matchLiteral("a", "a.>"));
  EXPECT_TRUE(matchLiteral("a..b", "a.*.b"));
}

// Randomised agreement with a brute-force matcher, with concurrent readers
// while writers insert and remove.
TEST(SublistTest, RandomAgainstBruteForceConcurrent) {
  const char* toks[] = {"a", "b", "c", "*", ">"};
  const char* lits[] = {"a", "b", "c"};
  // A fixed seed repeats the same operations on each run; only the timing of the readers varies.
  std::mt19937 rng(12345);
  auto randSubject = [&](bool literal) {
    int n = 1 + rng() % 4;
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i) s += '.';
      if (literal) {
        s += lits[rng() % 3];
      } else {
        const char* t = toks[rng() % 5];
        // ">" is valid only as the last token, so elsewhere "*" takes its place and the Insert
        // below cannot be refused.
        if (*t == '>' && i != n - 1) t = "*";
        s += t;
      }
    }
    return s;
  };
  Sublist sl(true);
  base::Mutex mu;
  std::vector<SubPtr> live;
  std::atomic<bool> stop{false};
  base::WaitGroup wg;
  std::atomic<int> readerErrors{0};
  for (int r = 0; r < 3; ++r) {
    wg.Add();
    base::Go([&, r] {
      std::mt19937 rr(r);
      while (!stop.load()) {
        std::string s;
        int n = 1 + rr() % 4;
        for (int i = 0; i < n; ++i) s += (i ? "." : "") + std::string(lits[rr() % 3]);
        auto res = sl.Match(s);
        // The index changes while readers run, so they cannot tell whether a result is complete.
        // They check what holds at any moment: each plain subscription returned matches the
        // subject.
        for (auto& p : res->psubs)
          if (!matchLiteral(s, p->subject)) readerErrors++;
        // Tasks are not preempted: a loop that never waits must let the
        // others run, or with fewer workers than readers a reader holding
        // the index's read lock may never be resumed.
        base::Yield();
      }
      wg.Done();
    });
  }
  for (int i = 0; i < 3000; ++i) {
    // About two inserts for each removal, so the index grows. This loop is the only writer, which
    // keeps `live` equal to the index content at each comparison.
    if (live.empty() || rng() % 3 != 0) {
      // About a quarter join queue "x" or "y", so groups are merged across many subjects.
      auto s = newSub(randSubject(false), rng() % 4 == 0 ? std::string(1, char('x' + rng() % 2)) : "");
      ASSERT_FALSE(sl.Insert(s));
      live.push_back(s);
    } else {
      size_t k = rng() % live.size();
      ASSERT_FALSE(sl.Remove(live[k]));
      live.erase(live.begin() + k);
    }
    if (i % 10 == 0) {
      auto lit = randSubject(true);
      std::set<Subscription*> want;
      for (auto& s : live)
        if (matchLiteral(lit, s->subject)) want.insert(s.get());
      auto res = sl.Match(lit);
      ASSERT_EQ(flat(res), want) << lit;
      // The set comparison ignores groups, so this checks that each group holds a single queue
      // name.
      for (auto& g : res->qsubs)
        for (auto& s : g) ASSERT_EQ(s->queue, g.front()->queue);
    }
  }
  // Readers loop until they see this, so it has to come before the Wait.
  stop = true;
  wg.Wait();
  EXPECT_EQ(readerErrors.load(), 0);
  EXPECT_EQ(sl.Count(), live.size());
}

}  // namespace
}  // namespace torvan::broker::server::vuzivo::server
