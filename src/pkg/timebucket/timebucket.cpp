/*
 * Counts messages and volumes per key in time slots, at several slot widths at once.
 * TimeBucketsMap::Add finds or creates the key's TimeBuckets, whose TimeSeries passes the item to
 * one DataStream per width; each stream keeps at most 30 buckets. Reading goes through GetAt,
 * which picks a stream by frame name and pads the result with empty items. The rows of
 * resolutionsBucket and the DataStreams share their indexes. Backup copies the streams into
 * BackupData for saving, and Restore rebuilds them from it.
 */
#include "pkg/timebucket/timebucket.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include <fmt/format.h>

#include "base/text.h"

namespace torvan::pkg::timebucket {

namespace {

std::tm utc(Time t) {
  // Floor, not truncation, so a time half a second before the epoch falls in second -1 and prints
  // as 23:59:59.
  auto s = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::time_t secs = static_cast<std::time_t>(s);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return tm;
}

std::string hourMinute(Time t) {
  std::tm tm = utc(t);
  return fmt::format("{:02}:{:02}", tm.tm_hour, tm.tm_min);
}
// The minutes are dropped, so neighbouring slots may share a label: 00:00 and 00:48 both print as
// "00:00".
std::string hour(Time t) { return fmt::format("{:02}:00", utc(t).tm_hour); }
std::string monthDayHour(Time t) {
  std::tm tm = utc(t);
  return fmt::format("{:02}-{:02}  {:02}:00", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour);
}
std::string monthDay(Time t) {
  std::tm tm = utc(t);
  return fmt::format("{:02}-{:02}", tm.tm_mon + 1, tm.tm_mday);
}

using std::chrono::hours;
using std::chrono::minutes;

}  // namespace

namespace {
// Held at the int64 bounds: restored counters may come from a damaged file.
int64_t satAdd(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  // A sum overflows only when both operands have the same sign, so the sign of b tells which bound
  // was passed.
  return b > 0 ? INT64_MAX : INT64_MIN;
}
}  // namespace

// Timestamp is left alone: a bucket keeps the start of its slot whatever items are added to it.
void TimeBucketItem::Add(const TimeBucketItem& o) {
  InMessages = satAdd(InMessages, o.InMessages);
  OutMessages = satAdd(OutMessages, o.OutMessages);
  InVolume = satAdd(InVolume, o.InVolume);
  OutVolume = satAdd(OutVolume, o.OutVolume);
}

void TimeBucketItem::CopyFrom(const TimeBucketItem& o) {
  InMessages = o.InMessages;
  OutMessages = o.OutMessages;
  InVolume = o.InVolume;
  OutVolume = o.OutVolume;
}

void TimeBucketItem::Reset() { InMessages = OutMessages = InVolume = OutVolume = 0; }

std::string TimeBucketItem::String() const {
  std::tm tm = utc(Timestamp);
  auto ns = (Timestamp.time_since_epoch() - std::chrono::floor<std::chrono::seconds>(Timestamp).time_since_epoch())
                .count();
  std::string frac;
  if (ns != 0) {
    // Trailing zeros go, so half a second prints as ".5". The loop ends before the point because a
    // nonzero ns has a nonzero digit.
    frac = fmt::format(".{:09}", ns);
    while (frac.back() == '0') frac.pop_back();
  }
  std::string ts = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{} +0000 UTC", tm.tm_year + 1900, tm.tm_mon + 1,
                               tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return fmt::format("TimeBucketItem{{Timestamp: {}, InMessages: {}, OutMessages: {}, InVolume: {}, OutVolume: {}}}",
                     ts, InMessages, OutMessages, InVolume, OutVolume);
}

TimeBucketItem NewTimeBucketItem() { return TimeBucketItem{}; }

std::string ToJSON(const TimeBucket& b) {
  std::string out = fmt::format("{{\"resolution\":{},\"items\":[", base::Quote(b.Resolution));
  bool first = true;
  for (const auto& it : b.Items) {
    if (!first) out += ',';
    first = false;
    fmt::format_to(std::back_inserter(out),
                   "{{\"timestamp\":\"{}\",\"inMessages\":{},\"outMessages\":{},\"inVolume\":{},\"outVolume\":{}}}",
                   base::FormatRFC3339Nano(it.Timestamp, true), it.InMessages, it.OutMessages, it.InVolume,
                   it.OutVolume);
  }
  out += "]}";
  return out;
}

// Thirty widths make up the named window: for "7d", 30 times 5 h 36 min is 168 h. The row order
// also fixes the stream indexes that Backup stores, so moving a row would attach saved streams to
// the wrong window.
const std::vector<resolutionRecord>& resolutionsBucket() {
  static const std::vector<resolutionRecord> table = {
      {"1h", minutes(2), hourMinute},
      {"2h", minutes(4), hourMinute},
      {"6h", minutes(12), hourMinute},
      {"12h", minutes(24), hourMinute},
      {"1d", minutes(48), hour},
      {"7d", hours(5) + minutes(36), monthDayHour},
      {"14d", hours(11) + minutes(12), monthDay},
      {"30d", hours(24), monthDay},
  };
  return table;
}

int resolutionIndex(std::string_view frame) {
  const auto& t = resolutionsBucket();
  for (size_t i = 0; i < t.size(); ++i)
    if (t[i].Name == frame) return static_cast<int>(i);
  return -1;
}

void BucketList::push_back(const TimeBucketItem& item) {
  const TimeBucketItem it = item;  // may be one of ours, moved below
  if (cap_ == 0) cap_ = 1;  // the mark goes
  if (size_ == cap_) {
    const uint32_t cap = cap_ * 2;
    auto* room = static_cast<TimeBucketItem*>(::operator new(sizeof(TimeBucketItem) * cap));
    // Copied before freeRoom releases the old storage. freeRoom also sets cap_ back to 1, so heap_
    // and cap_ are assigned after it; it leaves size_ alone.
    std::uninitialized_copy(begin(), end(), room);
    freeRoom();
    heap_ = room;
    cap_ = cap;
  }
  data()[size_++] = it;
}

void BucketList::eraseFront(size_t n) {
  // Also keeps size_ - n below from wrapping around.
  if (n >= size_) {
    size_ = 0;
    return;
  }
  // The two ranges overlap, hence memmove; it relies on items being copyable byte by byte.
  // Capacity is kept, so the next push_back need not allocate.
  std::memmove(static_cast<void*>(data()), data() + n, sizeof(TimeBucketItem) * (size_ - n));
  size_ -= static_cast<uint32_t>(n);
}

bool BucketList::operator==(const BucketList& o) const { return std::equal(begin(), end(), o.begin(), o.end()); }

void BucketList::freeRoom() {
  // A cap_ above 1 means that heap_ holds the items; otherwise they are in one_.
  if (cap_ > 1) ::operator delete(heap_);
  cap_ = 1;
  new (&one_) TimeBucketItem{};
}

// Overwrites heap_ without freeing it, so this list must own no heap room when called. The source
// ends up empty and inline, and a cap_ of 0 moves over with the rest.
void BucketList::take(BucketList& o) noexcept {
  size_ = o.size_;
  cap_ = o.cap_;
  if (o.cap_ <= 1) {
    one_ = o.one_;
    o.cap_ = 1;
  } else {
    heap_ = o.heap_;
    o.cap_ = 1;
    new (&o.one_) TimeBucketItem{};
  }
  o.size_ = 0;
}

void DataStream::reset() {
  BeginTime = Time{};
  EndTime = Time{};
  buckets.clear();
  setIdleDropped(false);
}

bool DataStream::Idle(Time now) const {
  if (buckets.empty() || Resolution <= Duration::zero()) return false;
  // now - EndTime >= 31 widths, counted in the clock's ticks; times so far
  // apart that their distance overflows are idle when now is the later.
  const int64_t width = std::chrono::duration_cast<Time::duration>(Resolution).count();
  int64_t dist;
  if (__builtin_sub_overflow(now.time_since_epoch().count(), EndTime.time_since_epoch().count(), &dist))
    return now > EndTime;
  // Above 30 means at least 31 full widths, 62 minutes for 2-minute slots. By then the buckets are
  // outside GetAt's window and Add would clear them anyway, so dropping them loses nothing.
  return width > 0 && dist > 0 && dist / width > kBuckets;
}

// BeginTime and EndTime survive, which lets a later Add continue on the same grid.
bool DataStream::DropIdle(Time now) {
  if (!Idle(now)) return false;
  setIdleDropped(true);  // frees the buckets
  return true;
}

// Moves the stream forward to the slot of t and adds the item to the newest bucket. Resolution
// must be above zero, since slots are found by dividing by it.
void DataStream::Add(const TimeBucketItem& item, Time t) {
  // A stream restored from a damaged file may hold times so far apart that
  // their distance does not fit a duration: it starts afresh.
  int64_t dist;
  int64_t begin = BeginTime.time_since_epoch().count();
  if ((!buckets.empty() || idleDropped()) && (__builtin_sub_overflow(t.time_since_epoch().count(), begin, &dist) ||
                           __builtin_sub_overflow(EndTime.time_since_epoch().count(), begin, &dist)))
    reset();
  if (buckets.empty() && idleDropped() && t < EndTime) reset();  // the clock went back: a new grid
  if (buckets.empty() && !idleDropped()) {
    BeginTime = EndTime = t;
    buckets.push_back(TimeBucketItem{}.SetTimestamp(BeginTime));
  }
  setIdleDropped(false);
  // Integer divisions of durations, truncating toward zero.
  int64_t a = (EndTime - BeginTime) / Resolution;
  // With 2-minute slots, BeginTime 10:00, EndTime 10:03 and t 10:07, a is 1 and b is 3: buckets
  // for 10:04 and 10:06 are appended and the item goes into the latter.
  int64_t b = (t - BeginTime) / Resolution;
  if (b > a) {
    // Appending one bucket per skipped interval and trimming to 30 keeps only
    // the last 30 slots, so after a long pause those are made directly.
    int64_t first = a + 1;
    if (b - a > kBuckets) {
      buckets.clear();
      // Leaves exactly 30 slots to make, b - 29 to b, however long the pause was.
      first = b - kBuckets + 1;
    }
    for (int64_t k = first; k <= b; ++k) buckets.push_back(TimeBucketItem{}.SetTimestamp(BeginTime + k * Resolution));
  }
  // Dropped buckets and the clock back within the newest slot: that slot anew.
  if (buckets.empty()) buckets.push_back(TimeBucketItem{}.SetTimestamp(BeginTime + b * Resolution));
  // An item older than the newest slot is counted here too; earlier buckets are not reopened.
  buckets.back().Add(item);
  if (static_cast<int64_t>(buckets.size()) > kBuckets) buckets.eraseFront(buckets.size() - kBuckets);
  if (t < BeginTime) BeginTime = t;
  if (t > EndTime) EndTime = t;
}

void TimeSeries::initialize(const std::vector<Duration>& resolutions) {
  DataStreams.clear();
  for (Duration r : resolutions) {
    DataStream s;
    s.Resolution = r;
    DataStreams.push_back(std::move(s));
  }
  reset();
}

void TimeSeries::reset() {
  DataSeriesTotal.Reset();
  for (auto& s : DataStreams) s.reset();
}

void TimeSeries::Add(const TimeBucketItem& item, Time t) {
  for (auto& s : DataStreams) s.Add(item, t);
  DataSeriesTotal.Add(item);
}

std::vector<TimeBucketItem> TimeSeries::All(int index) const {
  if (index < 0 || index >= static_cast<int>(DataStreams.size())) return {};
  const auto& b = DataStreams[index].buckets;
  return {b.begin(), b.end()};
}

// Finds buckets by position, which works because neighbours are one width apart. With 2-minute
// slots from 10:00, the range 10:03 to 10:06 gives indexes 1 to 3, so the slot containing `from`
// is included.
std::vector<TimeBucketItem> TimeSeries::Range(int index, Time from, Time to) const {
  if (index < 0 || index >= static_cast<int>(DataStreams.size())) return {};
  const DataStream& s = DataStreams[index];
  if (s.buckets.empty() || s.Resolution <= Duration::zero()) return {};
  Time origin = s.buckets.front().Timestamp;
  int64_t lo = (from - origin) / s.Resolution;
  int64_t hi = (to - origin) / s.Resolution;
  std::vector<TimeBucketItem> out;
  for (int64_t i = std::max<int64_t>(lo, 0); i <= hi && i < static_cast<int64_t>(s.buckets.size()); ++i)
    out.push_back(s.buckets[static_cast<size_t>(i)]);
  return out;
}

namespace {
std::vector<Duration> tableResolutions() {
  std::vector<Duration> r;
  for (const auto& e : resolutionsBucket()) r.push_back(e.Resolution);
  return r;
}
}  // namespace

TimeBuckets NewTimeBuckets() {
  TimeBuckets b;
  b.series.initialize(tableResolutions());
  return b;
}

void TimeBuckets::Add(Time t, TimeBucketItem item) {
  item.Timestamp = t;
  series.Add(item, t);
}

std::optional<TimeBucket> TimeBuckets::GetAt(std::string_view frame, Time now) const {
  int idx = resolutionIndex(frame);
  if (idx < 0) return std::nullopt;
  const resolutionRecord& rec = resolutionsBucket()[idx];
  // Both ends are exclusive: an item stamped exactly 30 widths ago, or exactly now, is left out.
  Time start = now - kBuckets * rec.Resolution;
  TimeBucket out;
  out.Resolution = rec.Name;
  out.TimeFormatFunc = rec.Format;
  if (idx < static_cast<int>(series.DataStreams.size())) {
    for (const auto& it : series.DataStreams[idx].buckets)
      if (it.Timestamp > start && it.Timestamp < now) out.Items.push_back(it);
  }
  int64_t kept = static_cast<int64_t>(out.Items.size());
  if (kept < kBuckets) {
    // Fillers for k = kept .. 28, the largest k (the oldest) first.
    std::vector<TimeBucketItem> items;
    items.reserve(kBuckets - 1);
    // With 2 items kept, k runs from 28 down to 2 and makes 27 fillers, 29 items in all. With none
    // kept, the last filler is stamped now. Fillers are spaced back from now, not aligned to the
    // stream's grid.
    for (int64_t k = kBuckets - 2; k >= kept; --k) items.push_back(TimeBucketItem{}.SetTimestamp(now - k * rec.Resolution));
    items.insert(items.end(), out.Items.begin(), out.Items.end());
    out.Items = std::move(items);
  }
  return out;
}

std::map<std::string, TimeBucket> TimeBuckets::AllAt(Time now) const {
  std::map<std::string, TimeBucket> out;
  // The dereference holds because the names come from the same table that GetAt searches.
  for (const auto& rec : resolutionsBucket()) out.emplace(rec.Name, *GetAt(rec.Name, now));
  return out;
}

void TimeBuckets::Backup() {
  // Cleared first because emplace does not replace an existing index; old copies would otherwise
  // remain.
  BackupData.clear();
  for (size_t i = 0; i < series.DataStreams.size(); ++i) {
    const DataStream& live = series.DataStreams[i];
    StoredStream s;  // the buckets go as exported items only
    s.Resolution = live.Resolution;
    s.BeginTime = live.BeginTime;
    s.EndTime = live.EndTime;
    s.ExportedItems.assign(live.buckets.begin(), live.buckets.end());
    BackupData.emplace(static_cast<int>(i), std::move(s));
  }
}

void TimeBuckets::Restore() {
  series = TimeSeries{};
  // Gives every stream its table width first, so an index that is absent from BackupData or
  // skipped below is left as an empty, working stream.
  series.initialize(tableResolutions());
  for (auto& [idx, stored] : BackupData) {
    if (idx < 0 || idx >= static_cast<int>(series.DataStreams.size())) continue;
    // A damaged file must not leave a stream that divides by its width.
    if (stored.Resolution <= Duration::zero()) continue;
    DataStream s;
    s.Resolution = stored.Resolution;
    s.BeginTime = stored.BeginTime;
    s.EndTime = stored.EndTime;
    s.buckets.assign(stored.ExportedItems.begin(), stored.ExportedItems.end());
    // Times without a bucket are only saved for a stream whose buckets were
    // freed: it goes on with its grid as it would have before the restart.
    s.setIdleDropped(s.buckets.empty() && (s.BeginTime != Time{} || s.EndTime != Time{}));
    series.DataStreams[idx] = std::move(s);
  }
  // Restored, the persisted form would only double what the live one holds;
  // Backup makes it afresh for the next save.
  BackupData.clear();
}

void TimeBucketsMap::Add(const std::string& key, Time t, TimeBucketItem item) {
  auto it = Channels.find(key);
  // Looked up first so that a full set of streams is built only for a new key.
  if (it == Channels.end()) it = Channels.emplace(key, NewTimeBuckets()).first;
  it->second.Add(t, item);
}

std::optional<TimeBucket> TimeBucketsMap::Get(const std::string& key, std::string_view frame) const {
  auto it = Channels.find(key);
  if (it == Channels.end()) return std::nullopt;
  return it->second.Get(frame);
}

std::optional<std::map<std::string, TimeBucket>> TimeBucketsMap::All(const std::string& key) const {
  auto it = Channels.find(key);
  if (it == Channels.end()) return std::nullopt;
  return it->second.All();
}

std::map<std::string, std::map<std::string, TimeBucket>> TimeBucketsMap::AllMap() const {
  std::map<std::string, std::map<std::string, TimeBucket>> out;
  // One time for all channels, so their windows and fillers line up.
  auto now = base::WallClock::now();
  for (const auto& [k, b] : Channels) out.emplace(k, b.AllAt(now));
  return out;
}

void TimeBucketsMap::Delete(std::string_view kind, std::string_view name) {
  // Finds a channel only if it was added under a key of the form "kind/name".
  Channels.erase(fmt::format("{}/{}", kind, name));
}

size_t TimeBucketsMap::DropIdle(Time now) {
  size_t n = 0;
  // Counts streams, not channels, so one idle channel can add several. A stream already dropped
  // has no buckets and is not counted again; the channel itself stays in the map.
  for (auto& [_, b] : Channels)
    for (auto& s : b.series.DataStreams) n += s.DropIdle(now) ? 1 : 0;
  return n;
}

// Has to run before each save, because Restore leaves BackupData empty.
void TimeBucketsMap::Backup() {
  for (auto& [_, b] : Channels) b.Backup();
}

void TimeBucketsMap::Restore() {
  for (auto& [_, b] : Channels) b.Restore();
}

}  // namespace torvan::pkg::timebucket
