// A small metrics registry: counter and gauge vectors whose series are made on
// first use, collectors for the process and runtime figures, and gathering
// into families for the text exposition (expfmt.h).
//
//   auto c = prometheus::NewCounterVec({"torvan", "messages", "count", "help"},
//                                      {"node", "channel"});
//   if (auto e = registry.Register(c)) ...;      // refused: name taken
//   c->Add({"n1", "q1"}, 2);                     // series made at 0, then +2
//   c->DeletePartialMatch({{"channel", "q1"}});  // every series of q1
//   std::string text = prometheus::WriteText(registry.Gather());
//
// Every type here is safe for concurrent use by many tasks. A series change
// takes the vector's lock shared (exclusive only to make a new series), and
// the value itself is an atomic, so changes of one series never wait for
// each other's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "pkg/prometheus/model.h"

namespace torvan::pkg::prometheus {

namespace base = torvan::base;

// Something that yields families when gathered.
class Collector {
 public:
  virtual ~Collector() = default;
  // The family names this collector yields (checked against the registry's).
  virtual std::vector<std::string> Names() const = 0;
  // Appends its families; a family without samples may be left out.
  virtual void Collect(std::vector<MetricFamily>& out) const = 0;
};

struct Opts {
  std::string namespace_;
  std::string subsystem;
  std::string name;
  std::string help;
};

// namespace, subsystem and name joined by "_", empty parts left out.
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name);

// Text with every byte that starts no valid UTF-8 sequence replaced by U+FFFD
// (a run of them by one), so a series never breaks the exposition.
std::string ToValidUTF8(std::string_view s);

// The series of one vector as Collect orders them, copied flat: for each
// series its label values (in label-name order, as Collect lists the
// labels) and its value.
struct SeriesTable {
  std::vector<std::string> label_names;  // in label-name order
  std::string text;                      // all values of all series, back to back
  std::vector<size_t> ends;              // end in `text` of each value, series after series
  std::vector<double> values;            // one per series

  size_t size() const { return values.size(); }
  std::string_view label(size_t series, size_t i) const {
    size_t k = series * label_names.size() + i;
    size_t begin = k == 0 ? 0 : ends[k - 1];
    return std::string_view(text).substr(begin, ends[k] - begin);
  }
};

// What a vector's series were at one read, enough to tell whether a later
// read finds them the same: the generation moves whenever a series is made
// or removed, and while it stands the values keep their order.
struct SeriesState {
  uint64_t generation = 0;
  std::vector<double> values;
  bool operator==(const SeriesState&) const = default;
};

class SeriesHandle;

// A counter or gauge vector: one series per label-value tuple.
class MetricVec : public Collector {
 public:
  MetricVec(MetricType type, Opts opts, std::vector<std::string> label_names);

  const std::string& Name() const { return name_; }
  MetricType Type() const { return type_; }
  const std::vector<std::string>& LabelNames() const { return label_names_; }

  // `values` in the order of the label names. Adds `delta` to the series,
  // making it at 0 first. Fails only when the count of values is wrong.
  // Invalid UTF-8 in a value is cleaned (ToValidUTF8).
  base::Error Add(std::span<const std::string_view> values, double delta);
  base::Error Add(std::initializer_list<std::string_view> values, double delta) {
    return Add(std::span<const std::string_view>(values.begin(), values.size()), delta);
  }
  // The same, filling `held` with the series changed.
  base::Error Add(std::span<const std::string_view> values, double delta, SeriesHandle* held);
  base::Error Add(std::initializer_list<std::string_view> values, double delta, SeriesHandle* held) {
    return Add(std::span<const std::string_view>(values.begin(), values.size()), delta, held);
  }
  // Sets the series to `v`, making it when needed (gauges; a counter refuses).
  base::Error Set(std::span<const std::string_view> values, double v);
  base::Error Set(std::span<const std::string_view> values, double v, SeriesHandle* held);
  base::Error Set(std::initializer_list<std::string_view> values, double v, SeriesHandle* held) {
    return Set(std::span<const std::string_view>(values.begin(), values.size()), v, held);
  }
  base::Error Set(std::initializer_list<std::string_view> values, double v) {
    return Set(std::span<const std::string_view>(values.begin(), values.size()), v);
  }
  // The series' value, or nullopt when it does not exist (tests, figures).
  std::optional<double> Value(std::span<const std::string_view> values) const;
  std::optional<double> Value(std::initializer_list<std::string_view> values) const {
    return Value(std::span<const std::string_view>(values.begin(), values.size()));
  }
  // Removes every series whose labels hold all the given name/value pairs;
  // returns how many were removed. A name that is not a label matches none.
  size_t DeletePartialMatch(std::span<const LabelPair> match);
  size_t DeletePartialMatch(std::initializer_list<LabelPair> match) {
    return DeletePartialMatch(std::span<const LabelPair>(match.begin(), match.size()));
  }
  size_t SeriesCount() const;

  std::vector<std::string> Names() const override { return {name_}; }
  void Collect(std::vector<MetricFamily>& out) const override;
  // The series and values Collect would give, without a family per series;
  // with `state`, also the state of that same read.
  void Table(SeriesTable& out, SeriesState* state = nullptr) const;
  // The series' state now: a few loads per series, nothing sorted.
  void State(SeriesState& out) const;
  // Appends the family in the text format straight from the series, the
  // same text as AppendText of what Collect gives.
  void AppendText(std::string& out) const;

 private:
  // One series in one allocation: its value, then its key, the label values
  // in label-name order each ended by a byte no (cleaned) value holds. The
  // key is kept once: the map's key is a view of it, and the labels are read
  // from it in the order the exposition lists them. At thousands of series
  // (a few per client id ever seen) a record of one allocation instead of
  // five is most of what a series costs.
  //
  // The record is shared by the vector's map and the handles that hold it:
  // `refs` counts them, and its top bit (kGone) is set when the map lets go,
  // which tells the handles the series has left the vector.
  struct Series {
    static constexpr uint32_t kGone = 1u << 31;
    std::atomic<double> v{0};
    uint32_t size = 0;  // of the key that follows
    std::atomic<uint32_t> refs{1};
    std::string_view key() const { return {reinterpret_cast<const char*>(this + 1), size}; }
    // The map's release: marks the series gone and drops the map's count.
    struct Free {
      void operator()(Series* s) const;
    };
    // A handle's release.
    static void Unref(Series* s);
  };
  friend class SeriesHandle;
  using SeriesPtr = std::unique_ptr<Series, Series::Free>;
  static SeriesPtr makeSeries(std::string_view key);
  // Requires: mu_ held (shared). The series in exposition order.
  std::vector<const Series*> sortedSeries() const;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Eq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  };

  // Runs f on the series of `values`, made at 0 when missing.
  template <class F>
  base::Error apply(std::span<const std::string_view> values, SeriesHandle* held, F&& f);
  // Requires: mu_ held. Makes `held` hold s.
  static void hold(Series* s, SeriesHandle* held);

  MetricType type_;
  std::string name_;
  std::string help_;
  std::vector<std::string> label_names_;
  std::vector<size_t> sorted_;  // label indexes in label-name order
  std::vector<size_t> rank_;    // of each label index, its place in sorted_

  // Requires: mu_ held (shared).
  void stateLocked(SeriesState& out) const;

  mutable base::RWMutex mu_;
  std::unordered_map<std::string_view, SeriesPtr, Hash, Eq> series_;
  uint64_t generation_ = 0;  // guarded by mu_: moved with every series made or removed
};

// One series of a vector, held by whoever changes it often, so that a change
// costs no lookup of its labels. A change through the vector with a handle
// (MetricVec::Add/Set) fills it; from then on the handle changes that very
// series, for every reader (Collect, State, the text), for as long as the
// series stays in its vector. Once the series is removed (DeletePartialMatch,
// or the vector's end) the handle is stale: Live() is false, and the holder
// changes the series through the vector again, which makes it anew as any
// change after a removal does. A change racing the removal counts as made
// just before it.
//
// A handle keeps the series' record alive, not its place in the vector. Its
// changes are safe from many tasks at once (the value is an atomic); filling
// and reading the handle itself is one holder's at a time.
class SeriesHandle {
 public:
  SeriesHandle() = default;
  SeriesHandle(const SeriesHandle& o);
  SeriesHandle(SeriesHandle&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
  SeriesHandle& operator=(SeriesHandle o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~SeriesHandle();

  // Held, and the series is still in its vector.
  bool Live() const;
  void Add(double delta) const;
  void Set(double v) const;
  void Reset() { *this = SeriesHandle(); }

 private:
  friend class MetricVec;
  explicit SeriesHandle(MetricVec::Series* s) : s_(s) {}
  MetricVec::Series* s_ = nullptr;
};

using CounterVec = MetricVec;
using GaugeVec = MetricVec;
std::shared_ptr<MetricVec> NewCounterVec(Opts opts, std::vector<std::string> label_names);
std::shared_ptr<MetricVec> NewGaugeVec(Opts opts, std::vector<std::string> label_names);

class Registry {
 public:
  // Refuses a collector that yields a family name already registered.
  base::Error Register(std::shared_ptr<Collector> c);
  // Every registered collector's families with at least one sample, ordered
  // by name; samples ordered by their label values.
  std::vector<MetricFamily> Gather() const;
  // What Gather gives, with the vectors' families left to be read in place
  // (`vec` set, `family` holding only its name and type): every item
  // in name order; a vector without series may be among them.
  struct Gathered {
    std::shared_ptr<const Collector> owner;  // keeps `vec` alive
    const MetricVec* vec = nullptr;
    MetricFamily family;
  };
  std::vector<Gathered> GatherInPlace() const;
  // The registered collectors, in registration order (nothing gathered).
  std::vector<std::shared_ptr<const Collector>> Collectors() const;
  // The text exposition of Gather(), written without building the families
  // of the vectors first.
  std::string WriteText() const;

 private:
  mutable base::RWMutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;
  std::vector<std::string> names_;
};

// The process-wide registry, with the process and runtime collectors in it.
Registry& DefaultRegistry();

// The process figures read from /proc on every gather:
// process_cpu_seconds_total, process_open_fds, process_max_fds,
// process_virtual_memory_bytes, process_virtual_memory_max_bytes,
// process_resident_memory_bytes, process_start_time_seconds. A figure whose
// source cannot be read is left out of that gather.
std::shared_ptr<Collector> NewProcessCollector(std::string proc_dir = "/proc/self");

// The runtime figures: OS threads, live tasks, memory obtained from the
// system and allocated memory, under these names.
inline constexpr std::string_view kRuntimeThreads = "runtime_os_threads";
inline constexpr std::string_view kRuntimeTasks = "runtime_tasks";
inline constexpr std::string_view kRuntimeMemorySystem = "runtime_memory_system_bytes";
inline constexpr std::string_view kRuntimeMemoryAllocated = "runtime_memory_allocated_bytes";
std::shared_ptr<Collector> NewRuntimeCollector();
// Where the task figure comes from. Until one is set it is the process's
// thread count from /proc (each running task holds a thread today).
void SetTaskCountSource(std::function<int64_t()> fn);

// The HTTP answer of the text exposition handler.
struct Reply {
  int status = 200;
  std::string content_type;
  std::string body;
};
inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";
// The standard handler: the registry's families in the text format.
Reply ServeText(const Registry& r);

}  // namespace torvan::pkg::prometheus
