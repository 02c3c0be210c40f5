// The metric-family model shared by the registry (what it gathers), the text
// exposition (what it writes) and the text parser (what it reads back).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvan::pkg::prometheus {

enum class MetricType { kCounter, kGauge, kSummary, kUntyped, kHistogram, kGaugeHistogram };

// "COUNTER", "GAUGE", "SUMMARY", "UNTYPED", "HISTOGRAM", "GAUGE_HISTOGRAM".
std::string_view TypeName(MetricType t);
// The lower-case word of a TYPE line ("counter", ...).
std::string_view TypeWord(MetricType t);

struct LabelPair {
  std::string name;
  std::string value;
  friend bool operator==(const LabelPair&, const LabelPair&) = default;
};

struct Quantile {
  double quantile = 0;
  double value = 0;
};

struct Bucket {
  double upper_bound = 0;
  uint64_t cumulative_count = 0;
};

// One sample of a family. Plain families (counter, gauge, untyped) use
// `value`; summaries use quantiles, count and sum; histograms buckets, count
// and sum.
struct Metric {
  std::vector<LabelPair> labels;  // sorted by name when gathered
  double value = 0;
  std::vector<Quantile> quantiles;
  std::vector<Bucket> buckets;
  uint64_t sample_count = 0;
  double sample_sum = 0;
  std::optional<int64_t> timestamp_ms;
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::kUntyped;
  std::vector<Metric> metrics;
};

}  // namespace torvan::pkg::prometheus
