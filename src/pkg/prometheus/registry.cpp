#include "pkg/prometheus/registry.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "base/text.h"
#include "pkg/prometheus/expfmt.h"

namespace torvan::pkg::prometheus {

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
      i++;
      continue;
    }
    in_bad = false;
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

MetricVec::MetricVec(MetricType type, Opts opts, std::vector<std::string> label_names)
    : type_(type),
      name_(BuildFQName(opts.namespace_, opts.subsystem, opts.name)),
      help_(std::move(opts.help)),
      label_names_(std::move(label_names)) {
  sorted_.resize(label_names_.size());
  for (size_t i = 0; i < sorted_.size(); i++) sorted_[i] = i;
  std::sort(sorted_.begin(), sorted_.end(), [&](size_t a, size_t b) { return label_names_[a] < label_names_[b]; });
}

template <class F>
base::Error MetricVec::apply(std::span<const std::string_view> values, F&& f) {
  if (values.size() != label_names_.size())
    return base::Errorf("{}: expected {} label values, got {}", name_, label_names_.size(), values.size());
  // Not thread_local: a task may wait on the lock and resume on another thread.
  std::string key;
  size_t len = values.size();
  for (auto v : values) len += v.size();
  key.reserve(len);
  bool clean = true;
  for (size_t i = 0; i < values.size(); i++) {
    if (i) key += kKeySep;
    if (!ValidUTF8(values[i])) clean = false;
    key.append(values[i]);
  }
  std::vector<std::string> cleaned;
  if (!clean) {
    // The key of the cleaned values, so a dirty and its clean text share one series.
    key.clear();
    for (size_t i = 0; i < values.size(); i++) {
      if (i) key += kKeySep;
      cleaned.push_back(ToValidUTF8(values[i]));
      key += cleaned.back();
    }
  }
  {
    std::shared_lock r(mu_);
    auto it = series_.find(std::string_view(key));
    if (it != series_.end()) {
      f(it->second->v);
      return {};
    }
  }
  std::unique_lock w(mu_);
  auto it = series_.find(std::string_view(key));
  if (it == series_.end()) {
    it = series_.emplace(std::move(key), std::make_unique<Series>()).first;
    ++generation_;
    Series* s = it->second.get();
    // The key is the values joined by kKeySep, which no (cleaned) value holds.
    std::string_view rest = it->first;
    s->values.reserve(values.size());
    for (size_t i = 0; i < values.size(); i++) {
      const size_t end = std::min(rest.find(kKeySep), rest.size());
      s->values.push_back(rest.substr(0, end));
      rest.remove_prefix(std::min(rest.size(), end + 1));
    }
    for (size_t idx : sorted_) {
      s->sortKey += s->values[idx];
      s->sortKey += '\0';
    }
  }
  f(it->second->v);
  return {};
}

base::Error MetricVec::Add(std::span<const std::string_view> values, double delta) {
  return apply(values, [delta](std::atomic<double>& v) { v.fetch_add(delta, std::memory_order_relaxed); });
}

base::Error MetricVec::Set(std::span<const std::string_view> values, double v) {
  if (type_ == MetricType::kCounter) return base::Errorf("{}: a counter cannot be set", name_);
  return apply(values, [v](std::atomic<double>& a) { a.store(v, std::memory_order_relaxed); });
}

std::optional<double> MetricVec::Value(std::span<const std::string_view> values) const {
  std::string key;
  for (size_t i = 0; i < values.size(); i++) {
    if (i) key += kKeySep;
    key += ToValidUTF8(values[i]);
  }
  std::shared_lock r(mu_);
  auto it = series_.find(std::string_view(key));
  if (it == series_.end()) return std::nullopt;
  return it->second->v.load(std::memory_order_relaxed);
}

size_t MetricVec::DeletePartialMatch(std::span<const LabelPair> match) {
  std::vector<std::pair<size_t, std::string>> want;
  for (const auto& m : match) {
    auto it = std::find(label_names_.begin(), label_names_.end(), m.name);
    if (it == label_names_.end()) return 0;
    want.emplace_back(static_cast<size_t>(it - label_names_.begin()), ToValidUTF8(m.value));
  }
  std::unique_lock w(mu_);
  size_t removed = 0;
  for (auto it = series_.begin(); it != series_.end();) {
    bool hit = true;
    for (const auto& [idx, v] : want) {
      if (it->second->values[idx] != v) {
        hit = false;
        break;
      }
    }
    if (hit) {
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

std::vector<const MetricVec::Series*> MetricVec::sortedSeries() const {
  // Ordered by the values in label-name order (the sort key). The first
  // bytes of each key sit in the entry itself, so most comparisons never
  // touch the series.
  struct Entry {
    std::array<unsigned char, 24> pre;
    const Series* s;
  };
  std::vector<Entry> es;
  es.reserve(series_.size());
  for (const auto& [key, s] : series_) {
    Entry e{};
    std::memcpy(e.pre.data(), s->sortKey.data(), std::min(e.pre.size(), s->sortKey.size()));
    e.s = s.get();
    es.push_back(e);
  }
  std::sort(es.begin(), es.end(), [](const Entry& a, const Entry& b) {
    int c = std::memcmp(a.pre.data(), b.pre.data(), a.pre.size());
    if (c != 0) return c < 0;
    return a.s->sortKey < b.s->sortKey;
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
    if (series_.empty()) return;
    auto order = sortedSeries();
    f.metrics.resize(order.size());
    for (size_t i = 0; i < order.size(); i++) {
      Metric& m = f.metrics[i];
      m.labels.reserve(sorted_.size());
      for (size_t idx : sorted_) m.labels.push_back({label_names_[idx], std::string(order[i]->values[idx])});
      m.value = order[i]->v.load(std::memory_order_relaxed);
    }
  }
  out.push_back(std::move(f));
}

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

void MetricVec::Table(SeriesTable& out, SeriesState* state) const {
  out.label_names.clear();
  for (size_t idx : sorted_) out.label_names.push_back(label_names_[idx]);
  out.text.clear();
  out.ends.clear();
  out.values.clear();
  std::shared_lock r(mu_);
  if (state) stateLocked(*state);
  auto order = sortedSeries();
  size_t len = 0;
  for (const Series* s : order) len += s->sortKey.size();
  out.text.reserve(len);
  out.ends.reserve(order.size() * sorted_.size());
  out.values.reserve(order.size());
  for (const Series* s : order) {
    for (size_t idx : sorted_) {
      out.text += s->values[idx];
      out.ends.push_back(out.text.size());
    }
    out.values.push_back(s->v.load(std::memory_order_relaxed));
  }
}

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
    if (!sorted_.empty()) {
      out += '{';
      bool first = true;
      for (size_t idx : sorted_) {
        if (!first) out += ',';
        first = false;
        out += label_names_[idx];
        out += "=\"";
        AppendEscapedLabelValue(out, s->values[idx]);
        out += '"';
      }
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
    cs = collectors_;
  }
  std::vector<MetricFamily> out;
  for (const auto& c : cs) c->Collect(out);
  std::erase_if(out, [](const MetricFamily& f) { return f.metrics.empty(); });
  std::sort(out.begin(), out.end(), [](const MetricFamily& a, const MetricFamily& b) { return a.name < b.name; });
  return out;
}

std::vector<Registry::Gathered> Registry::GatherInPlace() const {
  std::vector<std::shared_ptr<Collector>> cs;
  {
    std::shared_lock r(mu_);
    cs = collectors_;
  }
  std::vector<Gathered> out;
  for (const auto& c : cs) {
    if (const auto* v = dynamic_cast<const MetricVec*>(c.get())) {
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
      std::string n = f.name;
      items.push_back({std::move(n), nullptr, std::move(f)});
    }
  }
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });
  std::string out;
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
