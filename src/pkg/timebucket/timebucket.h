// Traffic time buckets: for every key (a channel, or a client on a channel)
// a series of fixed-width buckets at eight resolutions at once, each keeping
// its 30 most recent buckets, read back one time frame at a time for charts.
//
// Bucket k of a stream covers [BeginTime + k*Resolution, BeginTime +
// (k+1)*Resolution) and carries the first of those times as its Timestamp.
// Timestamps are points in time without a zone; labels and JSON print them
// in UTC, and a viewer's offset is applied by whoever draws the chart.
//
// Nothing here locks: the owner of a map serialises every call on it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace torvan::pkg::timebucket {

using Time = base::WallTime;
using Duration = base::Duration;

// The number of buckets each stream keeps.
inline constexpr int64_t kBuckets = 30;

struct TimeBucketItem {
  Time Timestamp{};
  int64_t InMessages = 0;
  int64_t OutMessages = 0;
  int64_t InVolume = 0;
  int64_t OutVolume = 0;

  // The counter setters ignore values of 0 and below.
  TimeBucketItem& SetInMessages(int64_t v) { if (v > 0) InMessages = v; return *this; }
  TimeBucketItem& SetOutMessages(int64_t v) { if (v > 0) OutMessages = v; return *this; }
  TimeBucketItem& SetInVolume(int64_t v) { if (v > 0) InVolume = v; return *this; }
  TimeBucketItem& SetOutVolume(int64_t v) { if (v > 0) OutVolume = v; return *this; }
  TimeBucketItem& SetTimestamp(Time t) { Timestamp = t; return *this; }
  void SetTs(Time t) { Timestamp = t; }
  Time Ts() const { return Timestamp; }
  // Counter arithmetic; the timestamp is never changed.
  void Add(const TimeBucketItem& o);
  void CopyFrom(const TimeBucketItem& o);
  void Reset();
  const TimeBucketItem& Value() const { return *this; }
  bool IsEmpty() const { return InMessages == 0 && OutMessages == 0 && InVolume == 0 && OutVolume == 0; }
  std::string String() const;
  bool operator==(const TimeBucketItem&) const = default;
};

TimeBucketItem NewTimeBucketItem();

// Label printer of a time frame.
using FormatFunc = std::string (*)(Time);

// One time frame of one key, as handed to readers (a copy of the buckets).
struct TimeBucket {
  std::string Resolution;  // the time frame's name
  FormatFunc TimeFormatFunc = nullptr;
  std::vector<TimeBucketItem> Items;
};
// {"resolution": ..., "items": [...]}, timestamps in RFC 3339 UTC.
std::string ToJSON(const TimeBucket& b);

struct resolutionRecord {
  std::string Name;       // "1h" ... "30d"
  Duration Resolution;    // the frame divided by 30
  FormatFunc Format;
};
// The eight time frames, "1h" first; fixed for the life of the process.
const std::vector<resolutionRecord>& resolutionsBucket();
// The frame's index, or -1.
int resolutionIndex(std::string_view frame);

// A stream's buckets, oldest first: a vector that holds its first bucket in
// place. A key keeps its eight streams for as long as it lives (a client
// gone for good, for the 31 days of its longest frame), and most hold the
// one bucket of a short life: in place, that bucket takes no allocation of
// its own (a vector's block of one bucket costs its size again, and the
// vector's own three words). Not safe for concurrent use.
class BucketList {
 public:
  using value_type = TimeBucketItem;
  using iterator = TimeBucketItem*;
  using const_iterator = const TimeBucketItem*;

  BucketList() {}
  BucketList(std::initializer_list<TimeBucketItem> items) { assign(items.begin(), items.end()); }
  BucketList(const BucketList& o) { *this = o; }
  BucketList(BucketList&& o) noexcept { take(o); }
  BucketList& operator=(const BucketList& o) {
    if (this != &o) {
      assign(o.begin(), o.end());
      if (o.marked()) setMarked(true);
    }
    return *this;
  }
  BucketList& operator=(BucketList&& o) noexcept {
    if (this != &o) {
      freeRoom();
      take(o);
    }
    return *this;
  }
  ~BucketList() { freeRoom(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  TimeBucketItem* begin() { return data(); }
  TimeBucketItem* end() { return data() + size_; }
  const TimeBucketItem* begin() const { return data(); }
  const TimeBucketItem* end() const { return data() + size_; }
  TimeBucketItem& operator[](size_t i) { return data()[i]; }
  const TimeBucketItem& operator[](size_t i) const { return data()[i]; }
  TimeBucketItem& front() { return data()[0]; }
  const TimeBucketItem& front() const { return data()[0]; }
  TimeBucketItem& back() { return data()[size_ - 1]; }
  const TimeBucketItem& back() const { return data()[size_ - 1]; }

  void push_back(const TimeBucketItem& it);
  // Keeps the room.
  void clear() { size_ = 0; }
  // Empty, and back to the room in place.
  void clearAndFree() {
    freeRoom();
    size_ = 0;
  }
  // Drops the first n buckets.
  void eraseFront(size_t n);
  template <class It>
  void assign(It first, It last) {
    clear();
    for (; first != last; ++first) push_back(*first);
  }
  bool operator==(const BucketList& o) const;
  // One mark for the owner, held without room of its own: setting it
  // empties the list and frees its room; the next push_back clears it, and
  // copies and moves carry it.
  bool marked() const { return cap_ == 0; }
  void setMarked(bool m) {
    if (m) {
      freeRoom();
      size_ = 0;
      cap_ = 0;
    } else if (cap_ == 0) {
      cap_ = 1;
    }
  }

 private:
  TimeBucketItem* data() { return cap_ <= 1 ? &one_ : heap_; }
  const TimeBucketItem* data() const { return cap_ <= 1 ? &one_ : heap_; }
  void freeRoom();
  // Requires: no room of this list's own (freed, or never taken).
  void take(BucketList& o) noexcept;

  union {
    TimeBucketItem one_{};  // cap_ 1 (0: the same, marked)
    TimeBucketItem* heap_;  // cap_ above 1
  };
  uint32_t size_ = 0;
  uint32_t cap_ = 1;
};

// The buckets of one resolution of one key. Eight of these live for every
// key that ever had traffic (a client gone for good keeps them with its grid
// and no bucket), so the stream holds nothing its live form does not use:
// the persisted form is a StoredStream.
struct DataStream {
  // Oldest first, at most 30 after Add. Not a deque: an empty one holds a
  // 512-byte block, and there are eight streams for each of thousands of
  // keys.
  BucketList buckets;
  Duration Resolution{};
  Time BeginTime{};  // grid anchor
  Time EndTime{};    // latest time added
  // The buckets were freed by DropIdle: the next Add goes on with the grid
  // (as it would have over the buckets it finds too old to keep) instead of
  // starting a new one. Not persisted: Restore sets it for a stream saved
  // with its times and no bucket. Held as the bucket list's mark: a flag of
  // its own would take a word more in each of the eight streams of a key.
  bool idleDropped() const { return buckets.marked(); }
  void setIdleDropped(bool v) { buckets.setMarked(v); }

  size_t NumBuckets() const { return buckets.size(); }
  void reset();
  // Adds the item's counters at t (see the header comment for the grid).
  void Add(const TimeBucketItem& item, Time t);
  // True when the newest bucket lies 31 widths or more before `now`: no read
  // from `now` on shows any of the buckets, and an Add from `now` on
  // replaces them all (it skips more than 30 slots).
  bool Idle(Time now) const;
  // Frees the buckets when Idle; returns whether it did. Reads and later
  // Adds see what they would have seen with the buckets kept.
  bool DropIdle(Time now);
};

// One stream's persisted form: its width, its times and its buckets as the
// exported items.
struct StoredStream {
  Duration Resolution{};
  Time BeginTime{};
  Time EndTime{};
  std::vector<TimeBucketItem> ExportedItems;
};

struct TimeSeries {
  std::vector<DataStream> DataStreams;  // one per resolution, in table order
  TimeBucketItem DataSeriesTotal;       // everything added since made or restored

  void initialize(const std::vector<Duration>& resolutions);
  void reset();
  void Add(const TimeBucketItem& item, Time t);
  const TimeBucketItem& Total() const { return DataSeriesTotal; }
  // The stream's buckets, oldest first; empty for an unknown index.
  std::vector<TimeBucketItem> All(int index) const;
  // The buckets whose positions, counted in whole resolutions from the first
  // kept bucket, lie between those of `from` and `to`, both included.
  std::vector<TimeBucketItem> Range(int index, Time from, Time to) const;
};

struct TimeBuckets {
  TimeSeries series;
  std::map<int, StoredStream> BackupData;  // the persisted form, filled by Backup

  void Add(Time t, TimeBucketItem item);
  // One time frame: the buckets strictly inside (now - 30 resolutions, now),
  // and with fewer than 30 of them, empty fillers in front up to 29 items.
  // nullopt for a name that is not a time frame.
  std::optional<TimeBucket> Get(std::string_view frame) const { return GetAt(frame, base::WallClock::now()); }
  std::optional<TimeBucket> GetAt(std::string_view frame, Time now) const;
  std::map<std::string, TimeBucket> All() const { return AllAt(base::WallClock::now()); }
  std::map<std::string, TimeBucket> AllAt(Time now) const;
  void Backup();
  // Rebuilds the live series from BackupData; the total restarts at zero.
  void Restore();
};

TimeBuckets NewTimeBuckets();

struct TimeBucketsMap {
  std::map<std::string, TimeBuckets> Channels;

  void Add(const std::string& key, Time t, TimeBucketItem item);
  std::optional<TimeBucket> Get(const std::string& key, std::string_view frame) const;
  std::optional<std::map<std::string, TimeBucket>> All(const std::string& key) const;
  std::map<std::string, std::map<std::string, TimeBucket>> AllMap() const;
  // Removes the key "<kind>/<name>".
  void Delete(std::string_view kind, std::string_view name);
  // Frees the buckets of every stream that is Idle at `now` (a client gone
  // for good keeps, per key, its grid and no bucket once its longest frame
  // has passed); returns the number of streams freed. Charts and later Adds
  // are the same as with the buckets kept.
  size_t DropIdle(Time now);
  void Backup();
  void Restore();
};

}  // namespace torvan::pkg::timebucket
