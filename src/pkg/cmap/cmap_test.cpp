/*
 * Checks a string-keyed concurrent map through its public calls: the key hash, single-key reads
 * and writes, callbacks run against an entry, iteration over a channel, and JSON output. Each test
 * builds its own map with New, so the tests share no entries. The last one puts writers and
 * readers on one map at the same time and compares the totals once all of them have finished.
 */
#include "pkg/cmap/cmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>

#include "base/go.h"
#include "base/timer.h"

namespace torvan::pkg::cmap {
namespace {

TEST(ConcurrentMap, Fnv32MatchesKnownValues) {
  EXPECT_EQ(Fnv32(""), 2166136261u);
  EXPECT_EQ(Fnv32("a"), 0xe40c292cu);
  EXPECT_EQ(Fnv32("foobar"), 0xbf9cf968u);
  auto m = ConcurrentMap<int>::New();
  // Addresses are compared, so this asks for the very same shard object on both calls; a key that
  // moved between shards could be set and then not found.
  EXPECT_EQ(&m.GetShard("foobar"), &m.GetShard("foobar"));
  EXPECT_NE(&m.GetShard("a"), &m.GetShard("b"));
}

TEST(ConcurrentMap, AbsentAndPresentKeys) {
  auto m = ConcurrentMap<std::string>::New();
  EXPECT_EQ(m.Count(), 0u);
  EXPECT_TRUE(m.IsEmpty());
  EXPECT_TRUE(m.Keys().empty());
  EXPECT_FALSE(m.Get("x"));
  EXPECT_FALSE(m.Pop("x"));
  EXPECT_FALSE(m.Has("x"));

  m.Set("x", "1");
  EXPECT_FALSE(m.SetIfAbsent("x", "2"));
  EXPECT_EQ(*m.Get("x"), "1");
  EXPECT_TRUE(m.SetIfAbsent("y", "3"));
  EXPECT_EQ(m.Count(), 2u);

  auto copy = m;  // copies share the shards
  copy.Set("z", "4");
  EXPECT_TRUE(m.Has("z"));

  auto p = m.Pop("x");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "1");
  EXPECT_FALSE(m.Has("x"));
  m.Remove("y");
  m.Remove("never");
  EXPECT_EQ(m.Keys(), std::vector<std::string>{"z"});

  m.MSet(std::map<std::string, std::string>{{"a", "A"}, {"b", "B"}});
  EXPECT_EQ(m.Count(), 3u);
  m.Clear();
  EXPECT_TRUE(m.IsEmpty());
}

TEST(ConcurrentMap, Callbacks) {
  auto m = ConcurrentMap<int>::New();
  // Upsert on an absent key sees false and the empty value.
  bool seen_exists = true;
  int seen_old = -1;
  // The two branches use different arithmetic so that the result shows which one ran: absent gives
  // 3 * 10 = 30, then present gives 30 + 2 = 32.
  auto add = [&](bool exists, const int& old, const int& v) {
    seen_exists = exists;
    seen_old = old;
    return exists ? old + v : v * 10;
  };
  EXPECT_EQ(m.Upsert("n", 3, add), 30);
  EXPECT_FALSE(seen_exists);
  EXPECT_EQ(seen_old, 0);
  EXPECT_EQ(m.Upsert("n", 2, add), 32);
  EXPECT_TRUE(seen_exists);
  EXPECT_EQ(*m.Get("n"), 32);

  // RemoveCb answering true for an absent key removes nothing and returns true.
  size_t before = m.Count();
  EXPECT_TRUE(m.RemoveCb("absent", [](const std::string&, const int& v, bool exists) {
    EXPECT_FALSE(exists);
    EXPECT_EQ(v, 0);
    return true;
  }));
  EXPECT_EQ(m.Count(), before);
  EXPECT_FALSE(m.RemoveCb("n", [](const std::string& k, const int& v, bool exists) {
    EXPECT_EQ(k, "n");
    EXPECT_EQ(v, 32);
    return !exists;
  }));
  EXPECT_TRUE(m.Has("n"));
  EXPECT_TRUE(m.RemoveCb("n", [](const std::string&, const int&, bool exists) { return exists; }));
  EXPECT_FALSE(m.Has("n"));

  for (int i = 0; i < 50; i++) m.Set("k" + std::to_string(i), i);
  int sum = 0;
  m.IterCb([&](const std::string&, const int& v) { sum += v; });
  // Only k0 to k49 remain, as "n" was removed above, so one visit to each gives 1225.
  EXPECT_EQ(sum, 49 * 50 / 2);
}

TEST(ConcurrentMap, IterBufferedReadAfterAPause) {
  auto m = ConcurrentMap<int>::New();
  for (int i = 0; i < 1000; i++) m.Set("key" + std::to_string(i), i);
  auto ch = m.IterBuffered();
  base::SleepFor(std::chrono::milliseconds(50));
  m.Set("late", -1);  // written after the pass: not seen
  std::set<std::string> keys;
  int64_t sum = 0;
  while (auto t = ch.Recv()) {
    keys.insert(t->Key);
    sum += t->Val;
  }
  // A leaked "late" entry would show in both checks: 1001 keys, and a sum of 499499 instead of
  // 499500.
  EXPECT_EQ(keys.size(), 1000u);
  EXPECT_EQ(sum, 999 * 1000 / 2);
  EXPECT_EQ(m.Items().size(), 1001u);

  size_t n = 0;
  auto it = m.Iter();
  while (it.Recv()) n++;
  EXPECT_EQ(n, 1001u);
}

TEST(ConcurrentMap, MarshalJSONSortedAndEscaped) {
  auto m = ConcurrentMap<std::string>::New();
  m.Set("b<&>", "x > y & z");
  m.Set("a", "line\u2028sep");
  m.Set("c", "bad \xff byte");
  auto j = m.MarshalJSON();
  ASSERT_TRUE(j) << j.error().Text();
  // Keys come out as a, b, c although b was set first. The bad byte becomes U+FFFD, whose three
  // UTF-8 bytes sit in an ordinary literal because a raw one would keep \xEF as text.
  EXPECT_EQ(*j,
            R"({"a":"line\u2028sep","b\u003c\u0026\u003e":"x \u003e y \u0026 z","c":"bad )"
            "\xEF\xBF\xBD"
            R"( byte"})");
  EXPECT_EQ(*ConcurrentMap<int>::New().MarshalJSON(), "{}");
}

// Writers, readers and iterators at once; run under ThreadSanitizer.
TEST(ConcurrentMap, ConcurrentUse) {
  auto m = ConcurrentMap<int>::New();
  constexpr int kWriters = 4, kPerWriter = 2000;
  base::WaitGroup wg;
  std::atomic<bool> stop{false};
  for (int w = 0; w < kWriters; w++) {
    wg.Add(1);
    base::Go([&, w] {
      for (int i = 0; i < kPerWriter; i++) {
        std::string k = std::to_string(w) + ":" + std::to_string(i);
        m.Set(k, i);
        // All writers share this one key, so the read and write inside Upsert must act as a single
        // step; a lost update would keep the total below 8000 and the polling loop below would
        // never end.
        m.Upsert("counter", 1, [](bool e, const int& old, const int& v) { return e ? old + v : v; });
        if (i % 3 == 0) m.Remove(k);
      }
      wg.Done();
    });
  }
  std::atomic<int> reader_rounds{0};
  for (int r = 0; r < 2; r++) {
    wg.Add(1);
    base::Go([&, r] {
      while (!stop.load()) {
        (void)m.Get("counter");
        (void)m.Count();
        size_t n = 0;
        auto ch = r == 0 ? m.IterBuffered() : m.Iter();
        while (ch.Recv()) n++;
        (void)m.Keys();
        (void)m.MarshalJSON();
        reader_rounds++;
      }
      wg.Done();
    });
  }
  // The writers may all be done before a reader ends its first round (one
  // round reads the whole map): the readers stop once they have read too.
  while (m.Get("counter").value_or(0) < kWriters * kPerWriter || reader_rounds.load() < 2)
    base::SleepFor(std::chrono::milliseconds(1));
  // Readers leave their loop only on this flag, so it has to be set before the wait.
  stop = true;
  ASSERT_TRUE(wg.WaitUntil(base::DeadlineIn(std::chrono::seconds(30))));
  EXPECT_EQ(*m.Get("counter"), kWriters * kPerWriter);
  // Each writer removes i = 0, 3, ..., 1998, which is (2000 + 2) / 3 = 667 keys, and keeps 1333;
  // four writers and the counter leave 5333.
  EXPECT_EQ(m.Count(), 1u + kWriters * (kPerWriter - (kPerWriter + 2) / 3));
}

}  // namespace
}  // namespace torvan::pkg::cmap
