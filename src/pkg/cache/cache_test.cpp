/*
 * Tests the cache through its public calls: expiry, sharing of stored values, counters, eviction
 * callbacks, saving and loading, and concurrent use. Most tests use a cache without a janitor, so
 * an expired item stays stored until the test removes or replaces it; the others run a janitor
 * under a context they cancel. Expiry is real time, so tests store items for a millisecond or so
 * and then sleep or poll. An empty base::Error is false, so EXPECT_FALSE around a call that
 * returns one means the call succeeded.
 */
#include "pkg/cache/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <sstream>

#include "base/go.h"
#include "base/timer.h"

namespace torvan::pkg::cache {
namespace {

using namespace std::chrono_literals;

// The cleanup interval of 0 starts no janitor, so ItemCount changes only through the test's own
// calls.
Cache Plain(base::Duration def = kNoExpiration) { return NewCacheWithJanitor({}, def, 0s); }

// Reduces a typed counter's result to its error, so it fits in one table with the calls that
// return a plain base::Error. Success gives an empty error.
template <class T>
base::Error Err(const base::Result<T>& r) {
  return r ? base::Error{} : r.error();
}

// Polls `cond` for up to `limit`.
template <class F>
bool Eventually(F cond, base::Duration limit = 5s) {
  auto end = base::DeadlineIn(limit);
  // The condition is tried before the clock is checked, so it runs at least once even when the
  // limit has already passed.
  while (!cond()) {
    if (base::Now() > end) return false;
    base::SleepFor(1ms);
  }
  return true;
}

TEST(Cache, DefaultExpiryAndJanitor) {
  auto [ctx, cancel] = base::WithCancel({});
  Cache c = NewCacheWithJanitor(ctx, 40ms, 20ms);
  // Read before Set, so the span measured below covers the item's whole life.
  auto set_at = base::Now();
  c.Set("k", std::string("v"), kDefaultExpiration);
  c.Set("forever", 1, kNoExpiration);
  ASSERT_TRUE(c.Get("k"));
  EXPECT_EQ(*c.Get<std::string>("k"), "v");
  ASSERT_TRUE(Eventually([&] { return !c.Get("k"); }));
  EXPECT_GE(base::Now() - set_at, 40ms);  // not before the default expiry
  // The janitor removes it: within one interval in practice; bounded loosely
  // here so a loaded machine does not fail the test.
  ASSERT_TRUE(Eventually([&] { return c.ItemCount() == 1; }));
  EXPECT_TRUE(c.Get("forever"));
  cancel();
}

TEST(Cache, ExpiryRules) {
  {  // a default of 0 means "never"; so does a negative duration
    Cache c = Plain(0s);
    // The 0 passed by SetDefault selects the cache's default, which is itself 0 here, so the item
    // never expires.
    c.SetDefault("a", 1);
    // Any negative duration means no expiry, not just the -1 of kNoExpiration.
    c.Set("b", 2, -5s);
    auto e = c.GetWithExpiration("a");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Expiration, base::WallTime{});
  }
  Cache c = Plain(20ms);
  c.Set("neg", 1, kNoExpiration);
  c.Set("short", 2, 1ms);
  c.Set("long", 3, 1h);
  auto e = c.GetWithExpiration("long");
  ASSERT_TRUE(e);
  // The minute of slack covers the time between Set and this check.
  EXPECT_GT(e->Expiration, base::WallClock::now() + 59min);
  base::SleepFor(5ms);
  EXPECT_TRUE(c.Get("neg"));
  EXPECT_FALSE(c.Get("short"));
  EXPECT_FALSE(c.GetWithExpiration("short"));
  // ItemCount counts the expired item that Items leaves out.
  EXPECT_EQ(c.ItemCount(), 3u);
  auto items = c.Items();
  EXPECT_EQ(items.size(), 2u);
  EXPECT_FALSE(items.contains("short"));

  // Add over an expired item succeeds; Replace on one fails.
  EXPECT_EQ(c.Add("neg", 9, 0s).Text(), "Item neg already exists");
  c.Set("gone", 1, 1ms);
  base::SleepFor(5ms);
  EXPECT_EQ(c.Replace("gone", 2, 0s).Text(), "Item gone doesn't exist");
  EXPECT_EQ(c.Replace("missing", 2, 0s).Text(), "Item missing doesn't exist");
  // The expired item is still in the map, yet Add treats its key as free and overwrites it.
  EXPECT_FALSE(c.Add("gone", 7, kNoExpiration));
  EXPECT_EQ(*c.Get<int>("gone"), 7);
  EXPECT_FALSE(c.Replace("gone", 8, kNoExpiration));
  EXPECT_EQ(*c.Get<int>("gone"), 8);
  EXPECT_FALSE(c.Get<std::string>("gone"));  // another type
  c.Flush();
  EXPECT_EQ(c.ItemCount(), 0u);
}

TEST(Cache, ValuesAreShared) {
  Cache c = Plain();
  auto p = std::make_shared<std::string>("resp");
  c.SetDefault("k", p);
  auto got = c.Get<std::shared_ptr<std::string>>("k");
  ASSERT_TRUE(got);
  // Compares addresses, since a copied string would have equal text and hide the difference.
  EXPECT_EQ(got->get(), p.get());
}

TEST(Cache, Counters) {
  Cache c = Plain();
  c.Set("i8", int8_t{127}, 10s);
  c.Set("u8", uint8_t{255}, kNoExpiration);
  c.Set("i64", int64_t{std::numeric_limits<int64_t>::max()}, kNoExpiration);
  c.Set("f32", 1.5f, kNoExpiration);
  c.Set("f64", 2.5, kNoExpiration);
  c.Set("text", std::string("x"), kNoExpiration);
  c.Set("u16", uint16_t{0}, kNoExpiration);
  auto exp_before = c.GetWithExpiration("i8")->Expiration;

  // 127 + 1 is computed as unsigned 128, which is -128 when converted back to int8.
  auto r8 = c.IncrementInt8("i8", 1);
  ASSERT_TRUE(r8);
  EXPECT_EQ(*r8, -128);
  EXPECT_EQ(c.GetWithExpiration("i8")->Expiration, exp_before);  // keeps its expiry
  // 255 + 1 = 256 does not fit in eight bits and wraps to 0.
  EXPECT_FALSE(c.Increment("u8", 1));
  EXPECT_EQ(*c.Get<uint8_t>("u8"), 0);
  EXPECT_FALSE(c.Increment("i64", 1));
  EXPECT_EQ(*c.Get<int64_t>("i64"), std::numeric_limits<int64_t>::min());
  // 0 - 1 wraps to 65535, the largest uint16.
  EXPECT_FALSE(c.Decrement("u16", 1));
  EXPECT_EQ(*c.Get<uint16_t>("u16"), 65535);
  // The integer 2 is converted to the stored float type: 1.5 + 2 = 3.5, which binary floating
  // point holds exactly.
  EXPECT_FALSE(c.Increment("f32", 2));
  EXPECT_EQ(*c.Get<float>("f32"), 3.5f);
  EXPECT_FALSE(c.DecrementFloat("f64", 0.5));
  EXPECT_EQ(*c.Get<double>("f64"), 2.0);
  EXPECT_FALSE(c.IncrementFloat("f32", 0.25));
  EXPECT_EQ(*c.Get<float>("f32"), 3.75f);
  EXPECT_EQ(*c.DecrementUint16("u16", 65535), 0);
  EXPECT_EQ(*c.IncrementAs<double>("f64", 1.0), 3.0);

  // The calls run while the array is initialised, before the loop compares anything. Each is
  // expected to fail, so none changes a stored value. Typed counters need the exact stored type:
  // an int8 is not widened to int. The word "an" is fixed in their message, hence "an uint" and
  // "an float32".
  struct Case {
    const char* name;
    base::Error err;
    const char* want;
  } cases[] = {
      {"Increment missing", c.Increment("none", 1), "Item none not found"},
      {"Decrement missing", c.Decrement("none", 1), "Item not found"},
      {"IncrementFloat missing", c.IncrementFloat("none", 1), "Item none not found"},
      {"DecrementFloat missing", c.DecrementFloat("none", 1), "Item none not found"},
      {"Increment text", c.Increment("text", 1), "The value for text is not an integer"},
      {"Decrement text", c.Decrement("text", 1), "The value for text is not an integer"},
      {"IncrementFloat int", c.IncrementFloat("u8", 1), "The value for u8 does not have type float32 or float64"},
      {"IncrementInt8 on uint8", Err(c.IncrementInt8("u8", 1)), "The value for u8 is not an int8"},
      {"DecrementInt8 missing", Err(c.DecrementInt8("none", 1)), "Item none not found"},
      {"IncrementInt on int8", Err(c.IncrementInt("i8", 1)), "The value for i8 is not an int"},
      {"IncrementUint on uint8", Err(c.IncrementUint("u8", 1)), "The value for u8 is not an uint"},
      {"IncrementUintptr on text", Err(c.IncrementUintptr("text", 1)),
       "The value for text is not an uintptr"},
      {"DecrementFloat32 on f64", Err(c.DecrementFloat32("f64", 1)), "The value for f64 is not an float32"},
      {"IncrementUint64 on i64", Err(c.IncrementUint64("i64", 1)), "The value for i64 is not an uint64"},
  };
  for (const auto& k : cases) EXPECT_EQ(k.err.Text(), k.want) << k.name;

  c.Set("old", 1, 1ms);
  base::SleepFor(5ms);
  EXPECT_EQ(c.Increment("old", 1).Text(), "Item old not found");  // expired counts as missing
}

TEST(Cache, EvictionCallbackRunsOutsideTheLock) {
  Cache c = Plain();
  std::vector<std::string> evicted;
  // Records key=value/ItemCount. ItemCount takes the cache's lock itself, so the callback can only
  // finish if that lock is no longer held exclusively.
  c.OnEvicted([&](const std::string& k, const std::any& v) {
    evicted.push_back(k + "=" + std::to_string(std::any_cast<int>(v)) + "/" + std::to_string(c.ItemCount()));
  });
  c.Set("a", 1, kNoExpiration);
  c.Set("b", 2, 1ms);
  c.Set("c", 3, 1ms);
  c.Delete("a");
  c.Delete("never");
  // The count of 2 is b and c, which stay stored even if already expired. Deleting the absent key
  // "never" adds no entry.
  EXPECT_EQ(evicted, std::vector<std::string>{"a=1/2"});
  base::SleepFor(5ms);
  c.DeleteExpired();
  ASSERT_EQ(evicted.size(), 3u);
  // The map is unordered, so b and c may be evicted in either order; the entry for a is known to
  // be first and is left in place.
  std::sort(evicted.begin() + 1, evicted.end());
  // A count of 0 in both entries shows that all expired items are removed before the first
  // callback runs.
  EXPECT_EQ(evicted[1], "b=2/0");
  EXPECT_EQ(evicted[2], "c=3/0");
  c.Set("d", 4, kNoExpiration);
  c.Flush();
  EXPECT_EQ(evicted.size(), 3u);
}

TEST(Cache, JanitorStopsWithItsContext) {
  auto [ctx, cancel] = base::WithCancel({});
  Cache c = NewCacheWithJanitor(ctx, kNoExpiration, 5ms);
  c.Set("x", 1, 1ms);
  ASSERT_TRUE(Eventually([&] { return c.ItemCount() == 0; }));  // running
  cancel();
  base::SleepFor(30ms);  // let a tick in flight finish
  c.Set("y", 1, 1ms);
  base::SleepFor(50ms);  // ten intervals
  // y has expired but is still counted, so nothing cleaned it up after the cancel.
  EXPECT_EQ(c.ItemCount(), 1u);
  EXPECT_FALSE(c.Get("y"));
}

TEST(Cache, SaveAndLoad) {
  Cache c = Plain();
  // The explicit length is needed because the first byte is zero; without it the string would end
  // up empty.
  const std::string bin("\x00\xff\xfe", 3);
  c.Set("i8", int8_t{-7}, kNoExpiration);
  // This and the int64 minimum below need all 64 bits. A loader that read numbers as doubles,
  // exact only up to 2^53, could not be relied on to keep such values.
  c.Set("u64", std::numeric_limits<uint64_t>::max(), kNoExpiration);
  c.Set("i64", std::numeric_limits<int64_t>::min(), kNoExpiration);
  c.Set("ll", 5LL, kNoExpiration);
  c.Set("f32", 0.1f, kNoExpiration);
  // JSON has no number for NaN or infinity, so these two check that such values still survive the
  // round trip.
  c.Set("nan", std::nan(""), kNoExpiration);
  c.Set("inf", -std::numeric_limits<float>::infinity(), kNoExpiration);
  c.Set("s", std::string("héllo <x>"), 1h);
  c.Set("bin", bin, kNoExpiration);
  c.Set("b", true, kNoExpiration);
  c.Set(bin, 1, kNoExpiration);  // a key that is not UTF-8
  c.Set("expired", 3, 1ms);
  base::SleepFor(3ms);
  std::stringstream buf;
  ASSERT_FALSE(c.Save(buf));

  Cache d = Plain();
  d.Set("s", std::string("kept"), kNoExpiration);  // unexpired: not overwritten
  d.Set("expired", 99, 1ms);                       // expired: replaced by the saved item
  base::SleepFor(3ms);
  ASSERT_FALSE(d.Load(buf)) << buf.str();
  EXPECT_EQ(*d.Get<int8_t>("i8"), -7);
  EXPECT_EQ(*d.Get<uint64_t>("u64"), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(*d.Get<int64_t>("i64"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(*d.Get<long long>("ll"), 5);
  EXPECT_EQ(*d.Get<float>("f32"), 0.1f);
  // NaN never equals itself, so EXPECT_EQ could not be used.
  EXPECT_TRUE(std::isnan(*d.Get<double>("nan")));
  EXPECT_EQ(*d.Get<float>("inf"), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(*d.Get<std::string>("s"), "kept");
  EXPECT_EQ(*d.Get<std::string>("bin"), bin);
  EXPECT_EQ(*d.Get<bool>("b"), true);
  EXPECT_EQ(*d.Get<int>(bin), 1);
  // Both hold 12 items: d already had s and expired, and loading added the other ten keys.
  EXPECT_EQ(d.ItemCount(), c.ItemCount());
  EXPECT_FALSE(d.Get("expired"));  // loaded with its passed expiry time
  EXPECT_EQ(d.Items().size(), c.Items().size());

  // A file round trip.
  auto path = (std::filesystem::temp_directory_path() / ("cache_test_" + std::to_string(::getpid()))).string();
  // The process id in the file name keeps test processes running at the same time from sharing a
  // file.
  ASSERT_FALSE(c.SaveFile(path));
  Cache f = Plain();
  ASSERT_FALSE(f.LoadFile(path));
  EXPECT_EQ(*f.Get<std::string>("s"), "héllo <x>");
  std::filesystem::remove(path);
  // The file was just removed, so loading must return an error.
  EXPECT_TRUE(f.LoadFile(path));

  struct Unknown {};
  Cache u = Plain();
  u.Set("odd", Unknown{}, kNoExpiration);
  std::stringstream ignored;
  EXPECT_EQ(u.Save(ignored).Text(), "cannot save item odd: unsupported value type");
}

TEST(Cache, DamagedFileLeavesTheCacheUnchanged) {
  Cache c = Plain();
  c.Set("a", 1, kNoExpiration);
  c.Set("b", std::string("x"), kNoExpiration);
  std::stringstream good;
  ASSERT_FALSE(c.Save(good));
  const std::string text = good.str();
  // The entry of type "mystery" follows a valid item z. The later count of 1 shows that z was not
  // stored either, so a bad item rejects the whole document. In the int8 case, 300 is above the
  // type's maximum of 127.
  const char* damaged[] = {
      "",
      "not json",
      "[]",
      R"({"version":2,"items":[]})",
      R"({"version":1})",
      R"({"version":1,"items":[{"key":"n","type":"int8","value":300,"expiration":0}]})",
      R"({"version":1,"items":[{"key":"n","type":"float64","value":"x","expiration":0}]})",
      R"({"version":1,"items":[{"key":"z","type":"int32","value":1,"expiration":0},{"key":"n","type":"mystery","value":1,"expiration":0}]})",
      R"({"version":1,"items":[{"key":"n","type":"bytes","value":"zz","expiration":0}]})",
      R"({"version":1,"items":[{"type":"bool","value":true,"expiration":0}]})",
  };
  std::vector<std::string> cases(std::begin(damaged), std::end(damaged));
  cases.push_back(text.substr(0, text.size() / 2));  // truncated
  for (const auto& t : cases) {
    Cache d = Plain();
    d.Set("keep", 5, kNoExpiration);
    std::stringstream in(t);
    base::Error e = d.Load(in);
    EXPECT_TRUE(e) << t;
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(e.Text().rfind("cache file: ", 0), 0u) << e.Text();
    EXPECT_EQ(d.ItemCount(), 1u) << t;
    EXPECT_EQ(*d.Get<int>("keep"), 5);
  }
}

// Readers, writers, counters and the janitor at once; run under ThreadSanitizer.
TEST(Cache, ConcurrentUse) {
  auto [ctx, cancel] = base::WithCancel({});
  // These short times make items expire and be evicted while the tasks are still working.
  Cache c = NewCacheWithJanitor(ctx, 2ms, 1ms);
  c.Set("n", int64_t{0}, kNoExpiration);
  std::atomic<int> evicted{0};
  // Atomic because the callback runs in the janitor's task while this one reads the count.
  c.OnEvicted([&](const std::string&, const std::any&) { evicted++; });
  base::WaitGroup wg;
  constexpr int kTasks = 4, kRounds = 500;
  for (int t = 0; t < kTasks; t++) {
    // Counted before the task starts, so the wait below cannot see zero too early.
    wg.Add(1);
    // t is captured by copy because the loop goes on changing it while the task runs.
    base::Go([&, t] {
      for (int i = 0; i < kRounds; i++) {
        // Each task cycles through its own 20 keys, 80 in all, so keys are rewritten while the
        // janitor removes them.
        std::string k = std::to_string(t) + "/" + std::to_string(i % 20);
        c.SetDefault(k, i);
        (void)c.Get(k);
        (void)c.Add(k, i, 1ms);
        EXPECT_FALSE(c.Increment("n", 1));
        if (i % 50 == 0) {
          (void)c.Items();
          std::stringstream s;
          (void)c.Save(s);
        }
      }
      wg.Done();
    });
  }
  ASSERT_TRUE(wg.WaitUntil(base::DeadlineIn(30s)));
  // 4 * 500 = 2000; a lost update between tasks would leave a smaller number.
  EXPECT_EQ(*c.Get<int64_t>("n"), kTasks * kRounds);
  // Only n, which never expires, remains once the janitor has removed the rest.
  ASSERT_TRUE(Eventually([&] { return c.ItemCount() == 1; }));
  EXPECT_GT(evicted.load(), 0);
  cancel();
}

}  // namespace
}  // namespace torvan::pkg::cache
