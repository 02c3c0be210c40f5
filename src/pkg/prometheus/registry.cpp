/*
 * Keeps labelled series of numbers and turns them into exposition text. A change through MetricVec
 * builds a key from the label values in label-name order, finds or makes the record in a map, and
 * updates an atomic number in it; a SeriesHandle repeats such changes without key or lock. mu_
 * guards the map and generation_, not the numbers, which may move while a reader holds the lock.
 * Records are reference counted, so a handle stays usable after its series is removed. The
 * Registry refuses clashing names and copies its collector list before reading, so its lock is not
 * held while collectors work.
 */
#include "pkg/prometheus/registry.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "base/text.h"
#include "pkg/prometheus/expfmt.h"

namespace torvan::pkg::prometheus {

// A value outside the enum's list falls through the switch and counts as untyped.
std::string_view TypeName(MetricType t) {
  switch (t) {
    case MetricType::kCounter: return "COUNTER";
    case MetricType::kGauge: return "GAUGE";
    case MetricType::kSummary: return "SUMMARY";
    case MetricType::kUntyped: return "UNTYPED";
    case MetricType::kHistogram: return "HISTOGRAM";
    case MetricType::kGaugeHistogram: return "GAUGE_HISTOGRAM";
  }
  return "UNTYPED";
}

// The lower-case words that AppendText puts after the metric name on a "# TYPE" line.
std::string_view TypeWord(MetricType t) {
  switch (t) {
    case MetricType::kCounter: return "counter";
    case MetricType::kGauge: return "gauge";
    case MetricType::kSummary: return "summary";
    case MetricType::kUntyped: return "untyped";
    case MetricType::kHistogram: return "histogram";
    case MetricType::kGaugeHistogram: return "gaugehistogram";
  }
  return "untyped";
}

// Empty parts leave no stray underscore: "torvan", "", "up" gives "torvan_up". An empty name gives
// an empty result whatever the other parts are, and Register refuses an empty name.
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  if (name.empty()) return "";
  std::string out;
  for (std::string_view part : {ns, subsystem, name}) {
    if (part.empty()) continue;
    if (!out.empty()) out += '_';
    out += part;
  }
  return out;
}

namespace {

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // ASCII bytes skip the decoder, which keeps the usual label value cheap to check.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i++;
      continue;
    }
    uint32_t r;
    size_t n = base::DecodeRune(s, i, &r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

constexpr char kKeySep = '\xff';  // never in valid UTF-8

}  // namespace

// A run of bad bytes becomes one replacement character, and the next good character ends the run:
// "\xff\xfe-\xff" gives a replacement, "-", and another replacement.
std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_bad = false;
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    size_t n = static_cast<unsigned char>(s[i]) < 0x80 ? 1 : base::DecodeRune(s, i, &r);
    if (n == 0) {
      if (!in_bad) out += "\xEF\xBF\xBD";
      in_bad = true;
      // Steps over a single byte, so a good character right after a broken start is still found:
      // "\xc3(" keeps its "(".
      i++;
      continue;
    }
    in_bad = false;
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

namespace {

// The value at place `r` (in label-name order) of a series key.
std::string_view KeyField(std::string_view key, size_t r) {
  for (; r > 0; r--) key.remove_prefix(key.find(kKeySep) + 1);
  return key.substr(0, key.find(kKeySep));
}

// Calls f(place, value) for the values of a series key, in label-name order.
template <class F>
void ForEachField(std::string_view key, F&& f) {
  // Works because each value, the last one included, ends with a separator; an empty final value
  // is therefore still reported. A vector without labels has an empty key and gets no calls.
  for (size_t r = 0; !key.empty(); r++) {
    const size_t end = key.find(kKeySep);
    f(r, key.substr(0, end));
    key.remove_prefix(end + 1);
  }
}

// Exposition order of two series keys: byte order with each value's end
// below every byte, so a value sorts before any longer one it begins.
unsigned char SortByte(char c) { return c == kKeySep ? 0 : static_cast<unsigned char>(c); }
bool KeyLess(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; i++) {
    // With values "a" and "ab" the second byte decides: the separator counts as 0 and is below
    // "b", so "a" comes first. Compared raw, the separator is 0xff and the order would be
    // reversed.
    const unsigned char x = SortByte(a[i]), y = SortByte(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

}  // namespace

void MetricVec::Series::Free::operator()(Series* s) const {
  // Sets kGone and takes the map's count off in one step: a handle that
  // finds the bit clear still changes a series of the vector.
  const uint32_t before = s->refs.fetch_add(kGone - 1, std::memory_order_acq_rel);
  // The count before this step was 1, so no handle is left and the record is freed here. Otherwise
  // the last handle frees it in Unref.
  if ((before & ~kGone) != 1) return;
  // The record was built with placement new in a block larger than its type, so the destructor and
  // the release of memory are separate steps.
  s->~Series();
  ::operator delete(s);
}

// Drops a handle's reference. Acquire and release ordering makes the other holders' earlier writes
// visible to whoever frees the record.
void MetricVec::Series::Unref(Series* s) {
  const uint32_t before = s->refs.fetch_sub(1, std::memory_order_acq_rel);
  if ((before & ~kGone) != 1) return;
  s->~Series();
  ::operator delete(s);
}

SeriesHandle::SeriesHandle(const SeriesHandle& o) : s_(o.s_) {
  // Relaxed is enough: the handle being copied already keeps the record alive.
  if (s_) s_->refs.fetch_add(1, std::memory_order_relaxed);
}

SeriesHandle::~SeriesHandle() {
  if (s_) MetricVec::Series::Unref(s_);
}

// A snapshot only, as the series may be removed right after the load. A change made then goes to
// the detached record and does no harm.
bool SeriesHandle::Live() const {
  return s_ && (s_->refs.load(std::memory_order_acquire) & MetricVec::Series::kGone) == 0;
}

void SeriesHandle::Add(double delta) const {
  // Atomic addition keeps concurrent additions from overwriting each other. No lock is needed
  // because the handle's own reference keeps the record in memory.
  if (s_) s_->v.fetch_add(delta, std::memory_order_relaxed);
}

void SeriesHandle::Set(double v) const {
  if (s_) s_->v.store(v, std::memory_order_relaxed);
}

// Record and key share one allocation, with the key bytes right behind the struct, so the key
// lives exactly as long as the series.
MetricVec::SeriesPtr MetricVec::makeSeries(std::string_view key) {
  void* room = ::operator new(sizeof(Series) + key.size());
  Series* s = new (room) Series;
  s->size = static_cast<uint32_t>(key.size());
  std::memcpy(reinterpret_cast<char*>(s + 1), key.data(), key.size());
  return SeriesPtr(s);
}

MetricVec::MetricVec(MetricType type, Opts opts, std::vector<std::string> label_names)
    : type_(type),
      name_(BuildFQName(opts.namespace_, opts.subsystem, opts.name)),
      help_(std::move(opts.help)),
      label_names_(std::move(label_names)) {
  // sorted_ leads from a place in name order to the declared index, and rank_ leads back. Labels
  // node, client_id, type, side, channel give sorted_ = 4, 1, 0, 3, 2 and rank_ = 2, 1, 4, 3, 0.
  sorted_.resize(label_names_.size());
  for (size_t i = 0; i < sorted_.size(); i++) sorted_[i] = i;
  std::sort(sorted_.begin(), sorted_.end(), [&](size_t a, size_t b) { return label_names_[a] < label_names_[b]; });
  rank_.resize(sorted_.size());
  for (size_t r = 0; r < sorted_.size(); r++) rank_[sorted_[r]] = r;
}

// Finds or makes the series for these values, runs f on its number and, if asked, fills the
// caller's handle. An existing series needs just the shared lock; the exclusive one is taken only
// when the series was not found.
template <class F>
base::Error MetricVec::apply(std::span<const std::string_view> values, SeriesHandle* held, F&& f) {
  if (values.size() != label_names_.size())
    return base::Errorf("{}: expected {} label values, got {}", name_, label_names_.size(), values.size());
  // Not thread_local: a task may wait on the lock and resume on another thread.
  // The key: the values in label-name order, each ended by kKeySep, which
  // no (cleaned) value holds.
  std::string key;
  // One byte per value for its separator, plus the values themselves, so a clean key is built in a
  // single allocation.
  size_t len = values.size();
  for (auto v : values) len += v.size();
  key.reserve(len);
  bool clean = true;
  for (size_t idx : sorted_) {
    if (!ValidUTF8(values[idx])) clean = false;
    key.append(values[idx]);
    key += kKeySep;
  }
  if (!clean) {
    // The key of the cleaned values, so a dirty and its clean text share one series.
    key.clear();
    for (size_t idx : sorted_) {
      key += ToValidUTF8(values[idx]);
      key += kKeySep;
    }
  }
  {
    // Shared is enough since f changes only an atomic. Removal needs the exclusive lock, so the
    // record cannot vanish between the lookup and the change.
    std::shared_lock r(mu_);
    auto it = series_.find(std::string_view(key));
    if (it != series_.end()) {
      f(it->second->v);
      if (held) hold(it->second.get(), held);
      return {};
    }
  }
  std::unique_lock w(mu_);
  // Looks again because another task may have made the same series after the shared lock was let
  // go. Without this, generation_ would rise although nothing was inserted.
  auto it = series_.find(std::string_view(key));
  if (it == series_.end()) {
    SeriesPtr s = makeSeries(key);
    // The map's key must view the record's own bytes, since the local string dies on return. The
    // view is taken before the pointer is moved away.
    const std::string_view k = s->key();
    it = series_.emplace(k, std::move(s)).first;
    ++generation_;
  }
  // Still under the exclusive lock, so no deletion can come between making the series and its
  // first change.
  f(it->second->v);
  if (held) hold(it->second.get(), held);
  return {};
}

base::Error MetricVec::Add(std::span<const std::string_view> values, double delta) {
  return Add(values, delta, nullptr);
}

base::Error MetricVec::Add(std::span<const std::string_view> values, double delta, SeriesHandle* held) {
  return apply(values, held, [delta](std::atomic<double>& v) { v.fetch_add(delta, std::memory_order_relaxed); });
}

base::Error MetricVec::Set(std::span<const std::string_view> values, double v) { return Set(values, v, nullptr); }

base::Error MetricVec::Set(std::span<const std::string_view> values, double v, SeriesHandle* held) {
  // Refused before the key is built, so no series is made and the caller's handle stays as it was.
  if (type_ == MetricType::kCounter) return base::Errorf("{}: a counter cannot be set", name_);
  return apply(values, held, [v](std::atomic<double>& a) { a.store(v, std::memory_order_relaxed); });
}

// Points the caller's handle at s. A handle already there is left alone, which spares the counter
// on repeated calls.
void MetricVec::hold(Series* s, SeriesHandle* held) {
  // Requires: mu_ held, so the map's count is still on the record.
  if (held->s_ == s) return;
  // This reference belongs to the new handle and is counted before the handle exists.
  s->refs.fetch_add(1, std::memory_order_relaxed);
  *held = SeriesHandle(s);
}

// Reads without making anything: a wrong number of values and an unknown series both give no
// value. Values are cleaned as in apply, so a dirty spelling finds the same series.
std::optional<double> MetricVec::Value(std::span<const std::string_view> values) const {
  if (values.size() != label_names_.size()) return std::nullopt;
  std::string key;
  for (size_t idx : sorted_) {
    key += ToValidUTF8(values[idx]);
    key += kKeySep;
  }
  std::shared_lock r(mu_);
  auto it = series_.find(std::string_view(key));
  if (it == series_.end()) return std::nullopt;
  return it->second->v.load(std::memory_order_relaxed);
}

// Removes the series that match all the given pairs and returns how many went. An empty match
// removes every series; an unknown label name removes none and returns before the lock is taken.
size_t MetricVec::DeletePartialMatch(std::span<const LabelPair> match) {
  std::vector<std::pair<size_t, std::string>> want;  // (place in the key, value)
  for (const auto& m : match) {
    auto it = std::find(label_names_.begin(), label_names_.end(), m.name);
    if (it == label_names_.end()) return 0;
    // Translates the label to its place in the key once, ahead of the scan over all series.
    want.emplace_back(rank_[static_cast<size_t>(it - label_names_.begin())], ToValidUTF8(m.value));
  }
  std::unique_lock w(mu_);
  size_t removed = 0;
  for (auto it = series_.begin(); it != series_.end();) {
    bool hit = true;
    for (const auto& [r, v] : want) {
      if (KeyField(it->first, r) != v) {
        hit = false;
        break;
      }
    }
    if (hit) {
      // erase returns the next position, so the iterator moves on by itself only when nothing was
      // removed.
      it = series_.erase(it);
      removed++;
      ++generation_;
    } else {
      ++it;
    }
  }
  return removed;
}

size_t MetricVec::SeriesCount() const {
  std::shared_lock r(mu_);
  return series_.size();
}

// Requires mu_ to be held, and the returned pointers are good only while it stays held.
std::vector<const MetricVec::Series*> MetricVec::sortedSeries() const {
  // Ordered by the values in label-name order (KeyLess). The first bytes of
  // each key, in sort form, sit in the entry itself, so most comparisons
  // never touch the series.
  struct Entry {
    std::array<unsigned char, 24> pre;
    const Series* s;
  };
  std::vector<Entry> es;
  es.reserve(series_.size());
  for (const auto& [key, s] : series_) {
    // The unused bytes start as 0, the same value a separator sorts as, so a short key can tie
    // with a longer one but not pass it wrongly.
    Entry e{};
    const size_t n = std::min(e.pre.size(), key.size());
    for (size_t i = 0; i < n; i++) e.pre[i] = SortByte(key[i]);
    e.s = s.get();
    es.push_back(e);
  }
  std::sort(es.begin(), es.end(), [](const Entry& a, const Entry& b) {
    // memcmp compares unsigned bytes, which agrees with KeyLess; when all 24 are equal, the full
    // keys decide.
    int c = std::memcmp(a.pre.data(), b.pre.data(), a.pre.size());
    if (c != 0) return c < 0;
    return KeyLess(a.s->key(), b.s->key());
  });
  std::vector<const Series*> order;
  order.reserve(es.size());
  for (const auto& e : es) order.push_back(e.s);
  return order;
}

void MetricVec::Collect(std::vector<MetricFamily>& out) const {
  MetricFamily f;
  f.name = name_;
  f.help = help_;
  f.type = type_;
  {
    std::shared_lock r(mu_);
    // A vector without series adds no family at all, not an empty one.
    if (series_.empty()) return;
    auto order = sortedSeries();
    f.metrics.resize(order.size());
    for (size_t i = 0; i < order.size(); i++) {
      Metric& m = f.metrics[i];
      m.labels.reserve(sorted_.size());
      ForEachField(order[i]->key(), [&](size_t r, std::string_view v) {
        // Values arrive in name order, so sorted_ gives the matching name. The text is copied
        // because the family is used after the lock is released.
        m.labels.push_back({label_names_[sorted_[r]], std::string(v)});
      });
      m.value = order[i]->v.load(std::memory_order_relaxed);
    }
  }
  out.push_back(std::move(f));
}

// Requires mu_ to be held. Values are in the map's own order, which is cheaper than sorting and
// enough for comparison: while the generation is unchanged, the map has not changed either.
void MetricVec::stateLocked(SeriesState& out) const {
  out.generation = generation_;
  out.values.clear();
  out.values.reserve(series_.size());
  for (const auto& [_, s] : series_) out.values.push_back(s->v.load(std::memory_order_relaxed));
}

void MetricVec::State(SeriesState& out) const {
  std::shared_lock r(mu_);
  stateLocked(out);
}

// Lays all label values end to end in one string, with the end offset of each. A row of "a", "",
// "t" adds "at" and, as the first row, the offsets 1, 1, 2.
void MetricVec::Table(SeriesTable& out, SeriesState* state) const {
  out.label_names.clear();
  for (size_t idx : sorted_) out.label_names.push_back(label_names_[idx]);
  out.text.clear();
  out.ends.clear();
  out.values.clear();
  std::shared_lock r(mu_);
  // Taken under the same lock as the table, so both cover the same series. A number may still move
  // between the two reads.
  if (state) stateLocked(*state);
  auto order = sortedSeries();
  size_t len = 0;
  // Counts the separators too, so the reservation is a little larger than the text needs.
  for (const Series* s : order) len += s->size;
  out.text.reserve(len);
  out.ends.reserve(order.size() * sorted_.size());
  out.values.reserve(order.size());
  for (const Series* s : order) {
    ForEachField(s->key(), [&](size_t, std::string_view v) {
      out.text += v;
      out.ends.push_back(out.text.size());
    });
    out.values.push_back(s->v.load(std::memory_order_relaxed));
  }
}

// Writes the lines straight from the records under the shared lock, without building a
// MetricFamily. The result has to match what Collect and the family writer give.
void MetricVec::AppendText(std::string& out) const {
  std::shared_lock r(mu_);
  if (series_.empty()) return;
  if (!help_.empty()) {
    out += "# HELP ";
    out += name_;
    out += ' ';
    out += EscapeHelp(help_);
    out += '\n';
  }
  out += "# TYPE ";
  out += name_;
  out += ' ';
  out += TypeWord(type_);
  out += '\n';
  for (const Series* s : sortedSeries()) {
    out += name_;
    // Without labels the braces are left out and the value follows the name directly.
    if (!sorted_.empty()) {
      out += '{';
      ForEachField(s->key(), [&](size_t r, std::string_view v) {
        if (r) out += ',';
        out += label_names_[sorted_[r]];
        out += "=\"";
        AppendEscapedLabelValue(out, v);
        out += '"';
      });
      out += '}';
    }
    out += ' ';
    AppendFloat(out, s->v.load(std::memory_order_relaxed));
    out += '\n';
  }
}

std::shared_ptr<MetricVec> NewCounterVec(Opts opts, std::vector<std::string> label_names) {
  return std::make_shared<MetricVec>(MetricType::kCounter, std::move(opts), std::move(label_names));
}

std::shared_ptr<MetricVec> NewGaugeVec(Opts opts, std::vector<std::string> label_names) {
  return std::make_shared<MetricVec>(MetricType::kGauge, std::move(opts), std::move(label_names));
}

// Checks all names before storing any, so a refused collector leaves the registry unchanged.
base::Error Registry::Register(std::shared_ptr<Collector> c) {
  if (!c) return base::Error::New("cannot register an absent collector");
  auto names = c->Names();
  std::unique_lock w(mu_);
  for (const auto& n : names) {
    if (n.empty()) return base::Error::New("a collector yields a family without a name");
    if (std::find(names_.begin(), names_.end(), n) != names_.end())
      return base::Errorf("duplicate metrics collector registration attempted: {} is already registered", n);
  }
  names_.insert(names_.end(), names.begin(), names.end());
  collectors_.push_back(std::move(c));
  return {};
}

std::vector<MetricFamily> Registry::Gather() const {
  std::vector<std::shared_ptr<Collector>> cs;
  {
    std::shared_lock r(mu_);
    // Copying the shared pointers keeps the collectors alive after the lock is released, so slow
    // collection does not hold up Register.
    cs = collectors_;
  }
  std::vector<MetricFamily> out;
  for (const auto& c : cs) c->Collect(out);
  std::erase_if(out, [](const MetricFamily& f) { return f.metrics.empty(); });
  std::sort(out.begin(), out.end(), [](const MetricFamily& a, const MetricFamily& b) { return a.name < b.name; });
  return out;
}

// Like Gather, but a vector is handed out by pointer with just its name and type filled in, and
// its series are not copied. Such an entry appears even if the vector is empty, while empty
// families of other collectors are dropped.
std::vector<Registry::Gathered> Registry::GatherInPlace() const {
  std::vector<std::shared_ptr<Collector>> cs;
  {
    std::shared_lock r(mu_);
    cs = collectors_;
  }
  std::vector<Gathered> out;
  for (const auto& c : cs) {
    if (const auto* v = dynamic_cast<const MetricVec*>(c.get())) {
      // The shared pointer stored beside v keeps the vector alive for as long as the entry exists.
      Gathered g{c, v, {}};
      g.family.name = v->Name();
      g.family.type = v->Type();
      out.push_back(std::move(g));
      continue;
    }
    std::vector<MetricFamily> fs;
    c->Collect(fs);
    for (auto& f : fs)
      if (!f.metrics.empty()) out.push_back({c, nullptr, std::move(f)});
  }
  std::sort(out.begin(), out.end(),
            [](const Gathered& a, const Gathered& b) { return a.family.name < b.family.name; });
  return out;
}

std::vector<std::shared_ptr<const Collector>> Registry::Collectors() const {
  std::shared_lock r(mu_);
  return {collectors_.begin(), collectors_.end()};
}

std::string Registry::WriteText() const {
  std::vector<std::shared_ptr<Collector>> cs;
  {
    std::shared_lock r(mu_);
    cs = collectors_;
  }
  struct Item {
    std::string name;
    // Null for a family that was collected by value. Otherwise it is kept alive by the copied
    // collector list.
    const MetricVec* vec = nullptr;
    MetricFamily family;
  };
  std::vector<Item> items;
  size_t series = 0;
  for (const auto& c : cs) {
    if (const auto* v = dynamic_cast<const MetricVec*>(c.get())) {
      items.push_back({v->Name(), v, {}});
      series += v->SeriesCount();
      continue;
    }
    std::vector<MetricFamily> fs;
    c->Collect(fs);
    for (auto& f : fs) {
      // The name is copied out first because the family is moved away on the next line.
      std::string n = f.name;
      items.push_back({std::move(n), nullptr, std::move(f)});
    }
  }
  // Sorting by name gives the same family order as Gather.
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });
  std::string out;
  // Just an estimate to avoid repeated growth; the string still grows if the text turns out
  // longer.
  out.reserve(series * 160 + items.size() * 128);
  for (const auto& it : items) {
    if (it.vec) {
      it.vec->AppendText(out);
    } else {
      prometheus::AppendText(out, it.family);
    }
  }
  return out;
}

Registry& DefaultRegistry() {
  // A function-local static is initialised once even when several threads make the first call, so
  // the two collectors are registered a single time.
  static Registry* r = [] {
    auto* reg = new Registry();  // lives for the whole process
    (void)reg->Register(NewProcessCollector());
    (void)reg->Register(NewRuntimeCollector());
    return reg;
  }();
  return *r;
}

Reply ServeText(const Registry& r) {
  Reply rep;
  rep.content_type = std::string(kTextContentType);
  rep.body = r.WriteText();
  return rep;
}

}  // namespace torvan::pkg::prometheus
