#include "pkg/timebucket/timebucket.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace torvan::pkg::timebucket {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// 2026-03-14 09:05:00 UTC.
const Time t0 = Time{} + seconds(1773479100);

TimeBucketItem item(int64_t inM, int64_t outM = 0, int64_t inV = 0, int64_t outV = 0) {
  return TimeBucketItem{}.SetInMessages(inM).SetOutMessages(outM).SetInVolume(inV).SetOutVolume(outV);
}

std::vector<Time> stamps(const std::vector<TimeBucketItem>& v) {
  std::vector<Time> out;
  for (const auto& i : v) out.push_back(i.Timestamp);
  return out;
}

class TimeBucketTest : public ::testing::Test {
 protected:
  // Labels and stamps must not follow the process's zone.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz) old_ = tz;
    had_ = tz != nullptr;
    setenv("TZ", "Asia/Kolkata", 1);
    tzset();
  }
  void TearDown() override {
    if (had_) setenv("TZ", old_.c_str(), 1); else unsetenv("TZ");
    tzset();
  }
  std::string old_;
  bool had_ = false;
};

TEST_F(TimeBucketTest, ResolutionTableAndUTCLabels) {
  const auto& t = resolutionsBucket();
  ASSERT_EQ(t.size(), 8u);
  const std::vector<std::pair<std::string, Duration>> want = {
      {"1h", minutes(2)},   {"2h", minutes(4)},  {"6h", minutes(12)},         {"12h", minutes(24)},
      {"1d", minutes(48)},  {"7d", minutes(336)}, {"14d", minutes(672)}, {"30d", hours(24)}};
  const std::vector<std::string> labels = {"09:05", "09:05", "09:05", "09:05", "09:00", "03-14  09:00", "03-14", "03-14"};
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(t[i].Name, want[i].first);
    EXPECT_EQ(t[i].Resolution, want[i].second);
    EXPECT_EQ(t[i].Format(t0), labels[i]) << t[i].Name;
    EXPECT_EQ(resolutionIndex(t[i].Name), static_cast<int>(i));
  }
  EXPECT_EQ(resolutionIndex("2d"), -1);
}

TEST_F(TimeBucketTest, ItemSettersAndText) {
  TimeBucketItem i = item(3, 4, 5, 6);
  i.SetInMessages(0).SetOutMessages(-1).SetInVolume(0).SetOutVolume(-7);
  EXPECT_EQ(i, item(3, 4, 5, 6));
  EXPECT_FALSE(i.IsEmpty());
  i.SetTs(t0);
  i.Add(item(1, 1, 1, 1));
  EXPECT_EQ(i.Ts(), t0);
  EXPECT_EQ(i.String(),
            "TimeBucketItem{Timestamp: 2026-03-14 09:05:00 +0000 UTC, InMessages: 4, OutMessages: 5, InVolume: 6, "
            "OutVolume: 7}");
  i.Reset();
  EXPECT_TRUE(i.IsEmpty());
  EXPECT_EQ(i.Ts(), t0);
}

// The grid of the 2-minute stream: rows of (offset of the Add, expected
// bucket stamps as offsets from t0 after it).
TEST_F(TimeBucketTest, GridAndGaps) {
  TimeBuckets b = NewTimeBuckets();
  struct Step {
    Duration at;
    std::vector<int> stampsMin;
  };
  const std::vector<Step> steps = {
      {minutes(0), {0}},
      {minutes(1), {0}},                    // same bucket
      {minutes(2), {0, 2}},                 // next bucket
      {minutes(10), {0, 2, 4, 6, 8, 10}},   // three empty gap buckets
      {minutes(11) + seconds(59), {0, 2, 4, 6, 8, 10}},
  };
  for (const auto& s : steps) {
    b.Add(t0 + s.at, item(1));
    std::vector<Time> want;
    for (int m : s.stampsMin) want.push_back(t0 + minutes(m));
    EXPECT_EQ(stamps(b.series.All(0)), want);
  }
  const auto all = b.series.All(0);
  const std::vector<int64_t> counts = {2, 1, 0, 0, 0, 2};
  for (size_t i = 0; i < counts.size(); ++i) EXPECT_EQ(all[i].InMessages, counts[i]) << i;
  EXPECT_EQ(b.series.Total().InMessages, 5);
  // The 30-day stream kept everything in its first bucket.
  ASSERT_EQ(b.series.All(7).size(), 1u);
  EXPECT_EQ(b.series.All(7)[0].InMessages, 5);
}

TEST_F(TimeBucketTest, FirstAddAndTrimKeepBeginTime) {
  TimeBuckets b = NewTimeBuckets();
  b.Add(t0, item(2, 3, 4, 5));
  for (size_t i = 0; i < 8; ++i) {
    ASSERT_EQ(b.series.All(static_cast<int>(i)).size(), 1u);
    EXPECT_EQ(b.series.All(static_cast<int>(i))[0].Timestamp, t0);
  }
  EXPECT_EQ(b.series.Total(), item(2, 3, 4, 5));
  for (int k = 1; k <= 40; ++k) b.Add(t0 + k * minutes(2), item(1));
  auto s0 = b.series.All(0);
  ASSERT_EQ(s0.size(), 30u);
  EXPECT_EQ(s0.front().Timestamp, t0 + minutes(2 * 11));
  EXPECT_EQ(s0.back().Timestamp, t0 + minutes(80));
  EXPECT_EQ(b.series.DataStreams[0].BeginTime, t0);
}

// A long pause jumps to the last 30 slots: identical to appending one by one.
TEST_F(TimeBucketTest, LongPauseMatchesOneByOne) {
  TimeBuckets jump = NewTimeBuckets(), step = NewTimeBuckets();
  jump.Add(t0, item(1));
  step.Add(t0, item(1));
  Time later = t0 + hours(24 * 30) + minutes(7);
  for (Time t = t0 + minutes(2); t < later; t += minutes(2)) step.Add(t, TimeBucketItem{});
  step.Add(later, item(9));
  jump.Add(later, item(9));
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(jump.series.All(i), step.series.All(i)) << i;
    EXPECT_EQ(jump.series.DataStreams[i].BeginTime, step.series.DataStreams[i].BeginTime);
    EXPECT_EQ(jump.series.DataStreams[i].EndTime, step.series.DataStreams[i].EndTime);
  }
  EXPECT_EQ(jump.series.All(0).size(), 30u);
}

TEST_F(TimeBucketTest, GetFillsTo29) {
  TimeBuckets b = NewTimeBuckets();
  Time now = t0 + seconds(30);
  b.Add(t0, item(1));
  auto got = b.GetAt("1h", now);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Resolution, "1h");
  ASSERT_EQ(got->Items.size(), 29u);
  for (int k = 0; k < 28; ++k) {
    EXPECT_EQ(got->Items[k].Timestamp, now - (28 - k) * minutes(2)) << k;
    EXPECT_TRUE(got->Items[k].IsEmpty());
  }
  EXPECT_EQ(got->Items[28].Timestamp, t0);
  EXPECT_EQ(got->Items[28].InMessages, 1);
  EXPECT_EQ(got->TimeFormatFunc(got->Items[28].Timestamp), "09:05");
  // The window is strict at both ends.
  EXPECT_EQ(b.GetAt("1h", t0)->Items.size(), 29u);
  EXPECT_TRUE(b.GetAt("1h", t0)->Items.back().IsEmpty());
  EXPECT_FALSE(b.GetAt("2d", now));
  EXPECT_EQ(b.AllAt(now).size(), 8u);
  // A full window adds no fillers.
  for (int k = 1; k < 40; ++k) b.Add(t0 + k * minutes(2), item(1));
  EXPECT_EQ(b.GetAt("1h", t0 + minutes(79))->Items.size(), 30u);  // stamps 20..78 min, no filler
}

TEST_F(TimeBucketTest, MapDeleteAndMissingKeys) {
  TimeBucketsMap m;
  m.Add("queues/orders", t0, item(1));
  m.Add("events/orders", t0, item(1));
  EXPECT_FALSE(m.Get("queues/none", "1h"));
  EXPECT_FALSE(m.All("queues/none"));
  m.Delete("queues", "orders");
  EXPECT_FALSE(m.Channels.contains("queues/orders"));
  EXPECT_TRUE(m.Channels.contains("events/orders"));
  EXPECT_EQ(m.AllMap().size(), 1u);
}

TEST_F(TimeBucketTest, RestoreContinuesTheGrid) {
  TimeBuckets b = NewTimeBuckets();
  b.Add(t0 + seconds(17), item(1));
  b.Add(t0 + minutes(5), item(2));
  b.Backup();
  TimeBuckets r;
  r.BackupData = b.BackupData;
  r.BackupData[99] = StoredStream{};  // ignored
  r.Restore();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(r.series.All(i), b.series.All(i));
    EXPECT_EQ(r.series.DataStreams[i].BeginTime, b.series.DataStreams[i].BeginTime);
  }
  EXPECT_TRUE(r.series.Total().IsEmpty());
  // The persisted form is dropped once restored and made again by Backup.
  EXPECT_TRUE(r.BackupData.empty());
  r.Backup();
  ASSERT_EQ(r.BackupData.size(), 8u);
  EXPECT_EQ(r.BackupData.at(0).ExportedItems, b.BackupData.at(0).ExportedItems);
  r.Add(t0 + minutes(9), item(4));
  b.Add(t0 + minutes(9), item(4));
  EXPECT_EQ(r.series.All(0), b.series.All(0));
  EXPECT_EQ(r.series.All(0).back().Timestamp, t0 + seconds(17) + minutes(8));
}

TEST_F(TimeBucketTest, DamagedRestoredTimesStartAfresh) {
  TimeBuckets b;
  StoredStream s;
  s.Resolution = minutes(2);
  s.BeginTime = Time{} + Duration(INT64_MIN + 1);
  s.EndTime = Time{} + Duration(INT64_MAX - 1);
  s.ExportedItems = {TimeBucketItem{}.SetTimestamp(s.BeginTime)};
  b.BackupData[0] = s;
  StoredStream zero;  // a width of 0 is not restored
  zero.ExportedItems = {TimeBucketItem{}};
  b.BackupData[1] = zero;
  b.Restore();
  EXPECT_EQ(b.series.DataStreams[1].Resolution, minutes(4));
  b.Add(t0, item(1));
  ASSERT_EQ(b.series.All(0).size(), 1u);
  EXPECT_EQ(b.series.All(0)[0].Timestamp, t0);
  EXPECT_EQ(b.series.DataStreams[0].BeginTime, t0);
}

TEST_F(TimeBucketTest, RangeCountsFromFirstKeptBucket) {
  TimeBuckets b = NewTimeBuckets();
  for (int k = 0; k < 5; ++k) b.Add(t0 + k * minutes(2), item(k + 1));
  auto r = b.series.Range(0, t0 + minutes(2), t0 + minutes(5));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].InMessages, 2);
  EXPECT_EQ(r[1].InMessages, 3);
  EXPECT_TRUE(b.series.Range(9, t0, t0).empty());
}

TEST_F(TimeBucketTest, JSON) {
  TimeBucket tb{"1h", nullptr, {item(1, 2, 3, 4).SetTimestamp(t0 + std::chrono::milliseconds(250))}};
  EXPECT_EQ(ToJSON(tb),
            R"({"resolution":"1h","items":[{"timestamp":"2026-03-14T09:05:00.25Z","inMessages":1,"outMessages":2,)"
            R"("inVolume":3,"outVolume":4}]})");
}

}  // namespace
}  // namespace torvan::pkg::timebucket

namespace torvan::pkg::timebucket {
namespace {

// A client that has gone: once a stream's newest bucket lies 31 widths or
// more back, its buckets are freed, stream by stream as each frame passes,
// and neither a chart nor the client's return can tell (beside a map that
// kept them all).
TEST_F(TimeBucketTest, DepartedKeyFreesEachStreamPastItsFrame) {
  TimeBucketsMap dropped, kept;
  for (auto* m : {&dropped, &kept}) {
    m->Add("events/c/gone", t0, item(5, 0, 50));
    m->Add("events/c/gone", t0 + minutes(1), item(1));
    m->Add("events/c/here", t0, item(2));
  }
  auto sameCharts = [&](Time now) {
    for (const auto& key : {"events/c/gone", "events/c/here"})
      for (const auto& r : resolutionsBucket()) {
        auto a = dropped.Channels.at(key).GetAt(r.Name, now), b = kept.Channels.at(key).GetAt(r.Name, now);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->Items, b->Items) << key << " " << r.Name;
      }
  };
  auto held = [&](const char* key) {
    std::vector<size_t> n;
    for (const auto& s : dropped.Channels.at(key).series.DataStreams) n.push_back(s.NumBuckets());
    return n;
  };
  // 60 minutes after its last traffic is 30 widths of the "1h" frame: a
  // read still shows that bucket, so nothing is freed yet.
  EXPECT_EQ(dropped.DropIdle(t0 + minutes(1) + minutes(60)), 0u);
  // The other key keeps going; the gone one passes the "1h" and "2h" frames.
  Time now = t0 + minutes(130);
  dropped.Add("events/c/here", now, item(1));
  kept.Add("events/c/here", now, item(1));
  EXPECT_EQ(dropped.DropIdle(now), 2u);
  EXPECT_EQ(held("events/c/gone"), (std::vector<size_t>{0, 0, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(held("events/c/here"), (std::vector<size_t>{30, 30, 11, 6, 3, 1, 1, 1}));
  sameCharts(now);
  // Past the "30d" frame nothing of it is held; the grid stays.
  now = t0 + hours(24 * 31) + hours(2);
  // The gone key's six others, and the other key's all but "30d" (its last
  // traffic 31 days less ten minutes ago).
  EXPECT_EQ(dropped.DropIdle(now), 13u);
  EXPECT_EQ(held("events/c/gone"), std::vector<size_t>(8, 0));
  EXPECT_EQ(dropped.DropIdle(now), 0u);
  sameCharts(now);
  // It comes back: the same buckets, on the same grid, as if nothing was
  // freed; also after a save and a restart, and in a copy made while freed.
  TimeBucketsMap restarted = dropped;
  restarted.Backup();
  restarted.Restore();
  TimeBucketsMap copied = dropped;
  for (auto* m : {&dropped, &kept, &restarted, &copied}) {
    m->Add("events/c/gone", now, item(3));
    m->Add("events/c/gone", now + minutes(3), item(4));
  }
  sameCharts(now + minutes(5));
  for (size_t i = 0; i < 8; ++i) {
    const auto& b = kept.Channels.at("events/c/gone").series.DataStreams[i];
    for (const auto* m : {&dropped, &restarted, &copied}) {
      const auto& a = m->Channels.at("events/c/gone").series.DataStreams[i];
      EXPECT_EQ(a.buckets, b.buckets) << i;
      EXPECT_EQ(a.BeginTime, b.BeginTime) << i;
    }
  }
  // The clock set back after a drop: a new grid from there, and no fault.
  TimeBucketsMap back;
  back.Add("k", t0, item(1));
  ASSERT_EQ(back.DropIdle(t0 + hours(3)), 2u);
  back.Add("k", t0 - hours(1), item(2));
  const auto& s0 = back.Channels.at("k").series.DataStreams[0];
  ASSERT_EQ(s0.NumBuckets(), 1u);
  EXPECT_EQ(s0.buckets[0].Timestamp, t0 - hours(1));
  EXPECT_EQ(s0.buckets[0].InMessages, 2);
}

}  // namespace
// The bucket list holds its first bucket in place and the rest in room of
// its own: copies, moves, growth, trims and the return to no room keep the
// buckets and their order.
TEST(BucketList, KeepsItsBucketsThroughCopiesMovesAndTrims) {
  auto list = [](int n) {
    BucketList l;
    for (int i = 0; i < n; ++i) l.push_back(item(i + 1).SetTimestamp(t0 + minutes(i)));
    return l;
  };
  auto ins = [](const BucketList& l) {
    std::vector<int64_t> out;
    for (const auto& it : l) out.push_back(it.InMessages);
    return out;
  };
  for (int n : {0, 1, 2, 3, 31, 60}) {
    BucketList a = list(n);
    ASSERT_EQ(a.size(), static_cast<size_t>(n));
    std::vector<int64_t> want;
    for (int i = 0; i < n; ++i) want.push_back(i + 1);
    EXPECT_EQ(ins(a), want) << n;
    BucketList copy = a;
    EXPECT_EQ(copy, a) << n;
    BucketList moved = std::move(copy);
    EXPECT_EQ(moved, a) << n;
    EXPECT_TRUE(copy.empty());
    copy = moved;  // assigned over the room a move left
    EXPECT_EQ(copy, a) << n;
    BucketList small = list(1);
    small = std::move(moved);  // in place, then room taken over
    EXPECT_EQ(small, a) << n;
    moved = list(2);
    EXPECT_EQ(ins(moved), (std::vector<int64_t>{1, 2}));
    // The oldest dropped first, as Add trims to 30.
    if (n > 30) {
      a.eraseFront(a.size() - 30);
      EXPECT_EQ(ins(a).front(), n - 29);
      EXPECT_EQ(a.size(), 30u);
    }
    a.push_back(a.empty() ? item(7) : a.back());  // one of its own, while it grows
    EXPECT_EQ(a.back().InMessages, n == 0 ? 7 : n);
    a.clearAndFree();
    EXPECT_TRUE(a.empty());
    a.push_back(item(9));
    EXPECT_EQ(ins(a), (std::vector<int64_t>{9}));
  }
  // One bucket in place takes no room beside the list, and a stream holds
  // nothing beside its list, width and times.
  static_assert(sizeof(BucketList) <= sizeof(TimeBucketItem) + 8);
  static_assert(sizeof(DataStream) == sizeof(BucketList) + sizeof(Duration) + 2 * sizeof(Time));
}

}  // namespace torvan::pkg::timebucket
