// Statistics read back from the exporter's own metrics text: the parsed
// families, one row per sample of the exporter's vectors, and the channel,
// channel-kind and client totals and the usage summary built from the rows.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/sync.h"
#include "pkg/prometheus/model.h"

namespace torvan::services::metrics {

namespace base = torvan::base;

// ---- parsed families (internal; never written out) ----

// A plain sample (counter, gauge, untyped).
struct Metric {
  std::map<std::string, std::string> Labels;
  std::string TimestampMs;  // decimal Unix milliseconds, empty when none
  std::string Value;        // the number as text (FormatFloat)
};

struct Summary {
  std::map<std::string, std::string> Labels;
  std::string TimestampMs;
  std::map<std::string, std::string> Quantiles;  // quantile text -> value text
  std::string Count;
  std::string Sum;
};

struct Histogram {
  std::map<std::string, std::string> Labels;
  std::string TimestampMs;
  std::map<std::string, std::string> Buckets;  // upper bound text -> cumulative count text
  std::string Count;
  std::string Sum;
};

using Sample = std::variant<Metric, Summary, Histogram>;

struct Family {
  std::string Name;
  std::string Help;
  std::string Type;  // "COUNTER", "GAUGE", "SUMMARY", "UNTYPED", "HISTOGRAM", "GAUGE_HISTOGRAM"
  std::vector<Sample> Metrics;
};

Family NewFamily(const pkg::prometheus::MetricFamily& f);
std::string getValue(const pkg::prometheus::MetricFamily& f, const pkg::prometheus::Metric& m);
std::string makeTimestamp(const pkg::prometheus::Metric& m);
std::map<std::string, std::string> makeQuantiles(const pkg::prometheus::Metric& m);
std::map<std::string, std::string> makeBuckets(const pkg::prometheus::Metric& m);

// Parses a metrics text: on failure writes "reading text format failed: <why>"
// as one line on standard output and gives no families; never fails.
std::vector<Family> parse(std::string_view text);
// The parser step of parse: fills `out` or gives the wrapped parse error.
base::Error parseReader(std::string_view text, std::vector<pkg::prometheus::MetricFamily>* out);

// ---- rows ----

struct Stats {
  std::string Name;  // the family name without "torvan_"
  std::string Node;
  std::string Type;
  std::string Side;
  std::string Channel;
  std::string ClientId;
  std::string Value;

  // The first of "messages_count", "messages_volume", "errors_count",
  // "clients_count", "messages_pending", "messages_expired",
  // "messages_delayed", "last_seen", "messages_responses" found in Name, or
  // empty.
  std::string_view Kind() const;
  double Float64() const;  // 0 when Value is not a number
  int64_t Int64() const;   // base-10 integer, 0 when it is not one
};

// One row from a plain sample of a family.
Stats newStats(const std::string& family, const Metric& m);
// The same row straight from a gathered sample of a plain family, as the
// text of that sample would read back.
Stats newStats(const pkg::prometheus::MetricFamily& f, const pkg::prometheus::Metric& m);
// Rows of every plain sample of the families whose name holds "torvan".
std::vector<Stats> toStats(const std::vector<Family>& families);

// ---- aggregations ----

struct ChannelStats {
  std::string Kind;
  std::string Name;
  double TotalMessages = 0;
  double TotalVolume = 0;
  double TotalErrors = 0;
};

struct ChannelsSummery {
  std::string Kind;
  int64_t TotalChannels = 0;
  double TotalMessages = 0;
  double TotalVolume = 0;
  double TotalErrors = 0;
};

struct ClientsStats {
  std::string Name;
  double TotalMessages = 0;
  double TotalVolume = 0;
  double TotalErrors = 0;
  double TotalPending = 0;
  bool Empty() const { return TotalPending + TotalErrors + TotalVolume + TotalMessages == 0; }
};

struct Billing {
  std::string Hostname;
  double Uptime = 0;
  int64_t Messages = 0;
  double Volume = 0;
  int64_t LastMessage = 0;
};

void to_json(nlohmann::json& j, const ChannelStats& v);
void to_json(nlohmann::json& j, const ChannelsSummery& v);
void to_json(nlohmann::json& j, const ClientsStats& v);
void to_json(nlohmann::json& j, const Billing& v);
// The same with the members in the order above.
void to_json(nlohmann::ordered_json& j, const ChannelStats& v);
void to_json(nlohmann::ordered_json& j, const ChannelsSummery& v);
void to_json(nlohmann::ordered_json& j, const ClientsStats& v);
void to_json(nlohmann::ordered_json& j, const Billing& v);

// Ordered by TotalMessages, largest first (ties keep their first-seen order).
std::vector<ChannelStats> toChannelStats(const std::vector<Stats>& rows);
std::vector<ChannelsSummery> toChannelsSummery(const std::vector<ChannelStats>& channels);
std::vector<ClientsStats> toClientStats(const std::vector<Stats>& rows);
int64_t getOnlineClients(const std::vector<Stats>& rows);

// The message and byte totals of the families.
struct BillingTotals {
  int64_t messages = 0;
  double volume = 0;
};
BillingTotals toBilling(const std::vector<Family>& families);

// The usage summary's state: each getBilling reports the change since the
// previous one. Safe for concurrent use; calls are serialised.
class BillingController {
 public:
  explicit BillingController(int64_t created_unix_s) : lastReportTime_(created_unix_s) {}
  Billing getBilling(const std::vector<Family>& families, int64_t now_unix_s);
  Billing getBilling(const std::vector<Family>& families);

 private:
  base::Mutex mu_;
  Billing lastReport_;  // Messages and Volume: the previous totals
  int64_t lastReportTime_;
  int64_t lastMessage_ = 0;
};

}  // namespace torvan::services::metrics
