/*
 * Turns metrics, either gathered families or exposition text, into string-valued families, then
 * into flat rows, and sums those rows into channel, client and billing figures. Text goes through
 * parse and NewFamily, and toStats picks the rows out; a gathered metric can also become a row
 * directly through newStats. Rows keep their value as text, and each aggregation reads it back as
 * a number, choosing rows by Kind(). The aggregations are pure functions of their input, while
 * BillingController remembers its previous totals under a mutex, so its results depend on earlier
 * calls. The JSON converters at the end write the aggregated records.
 */
#include "services/metrics/stats.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "pkg/prometheus/expfmt.h"

namespace torvan::services::metrics {

namespace prom = torvan::pkg::prometheus;

namespace {

// Label names become unique, sorted keys; if a name is repeated, its last value wins.
std::map<std::string, std::string> labelMap(const prom::Metric& m) {
  std::map<std::string, std::string> out;
  for (const auto& l : m.labels) out[l.name] = l.value;
  return out;
}

// Text that does not parse counts as 0, so an unreadable row adds nothing to a sum.
double toFloat(std::string_view s) {
  double v = 0;
  return prom::ParseFloat(s, &v) ? v : 0;
}

// A double cut towards zero into int64; values outside the range saturate,
// and NaN counts 0.
int64_t cutToInt(double v) {
  if (std::isnan(v)) return 0;
  // The limit is 2^63, one more than the int64 maximum, which has no exact double. The range has
  // to be checked before the cast, because casting an out-of-range double is undefined behaviour.
  // Inside the range 3.9 becomes 3 and -3.9 becomes -3.
  if (v >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

int64_t nowUnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// ---- families ----

std::string getValue(const prom::MetricFamily& f, const prom::Metric& m) {
  // Only the plain types hold a single number. Summaries and histograms yield "0" here, and
  // NewFamily carries their figures in separate fields.
  switch (f.type) {
    case prom::MetricType::kGauge:
    case prom::MetricType::kCounter:
    case prom::MetricType::kUntyped: return prom::FormatFloat(m.value);
    default: return "0";
  }
}

// An absent timestamp gives an empty string, which keeps it distinct from a real timestamp of 0.
std::string makeTimestamp(const prom::Metric& m) { return m.timestamp_ms ? std::to_string(*m.timestamp_ms) : ""; }

std::map<std::string, std::string> makeQuantiles(const prom::Metric& m) {
  std::map<std::string, std::string> out;
  for (const auto& q : m.quantiles) out[prom::FormatFloat(q.quantile)] = prom::FormatFloat(q.value);
  return out;
}

// Counts stay cumulative, as gathered: each bucket includes those below it. The keys are bounds in
// text form, so the map iterates in text order and not by numeric bound.
std::map<std::string, std::string> makeBuckets(const prom::Metric& m) {
  std::map<std::string, std::string> out;
  for (const auto& b : m.buckets) out[prom::FormatFloat(b.upper_bound)] = std::to_string(b.cumulative_count);
  return out;
}

// The family's type decides which variant alternative each sample becomes. Later code relies on
// this: it asks for Metric with get_if and so passes over summaries and histograms.
Family NewFamily(const prom::MetricFamily& f) {
  Family out;
  out.Name = f.name;
  out.Help = f.help;
  out.Type = std::string(prom::TypeName(f.type));
  out.Metrics.reserve(f.metrics.size());
  for (const auto& m : f.metrics) {
    if (f.type == prom::MetricType::kSummary) {
      out.Metrics.push_back(Summary{labelMap(m), makeTimestamp(m), makeQuantiles(m), std::to_string(m.sample_count),
                                    prom::FormatFloat(m.sample_sum)});
    } else if (f.type == prom::MetricType::kHistogram || f.type == prom::MetricType::kGaugeHistogram) {
      out.Metrics.push_back(Histogram{labelMap(m), makeTimestamp(m), makeBuckets(m), std::to_string(m.sample_count),
                                      prom::FormatFloat(m.sample_sum)});
    } else {
      out.Metrics.push_back(Metric{labelMap(m), makeTimestamp(m), getValue(f, m)});
    }
  }
  return out;
}

// On failure *out is left untouched and the parser's error is kept as the cause; a default Error
// means success.
base::Error parseReader(std::string_view text, std::vector<prom::MetricFamily>* out) {
  auto r = prom::ParseText(text);
  if (!r) return base::Error::WithCause("reading text format failed: " + r.error().Text(), r.error());
  *out = std::move(*r);
  return {};
}

std::vector<Family> parse(std::string_view text) {
  std::vector<prom::MetricFamily> fams;
  // A failed parse is printed to stdout and gives an empty list, so the caller cannot tell it from
  // text without families.
  if (base::Error e = parseReader(text, &fams)) {
    std::string line = e.Text() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return {};
  }
  std::vector<Family> out;
  out.reserve(fams.size());
  for (const auto& f : fams) out.push_back(NewFamily(f));
  return out;
}

// ---- rows ----

std::string_view Stats::Kind() const {
  // The kind is found as a substring, and the first match in this order wins. The result views
  // this static table and not Name, so it stays valid after the row is gone. A name that matches
  // nothing gives an empty view.
  static constexpr std::string_view kKinds[] = {"messages_count",   "messages_volume",  "errors_count",
                                                "clients_count",    "messages_pending", "messages_expired",
                                                "messages_delayed", "last_seen",        "messages_responses"};
  for (std::string_view k : kKinds)
    if (Name.find(k) != std::string::npos) return k;
  return {};
}

double Stats::Float64() const { return toFloat(Value); }

int64_t Stats::Int64() const {
  std::string_view s = Value;
  // from_chars does not accept a leading plus, so one is removed. The whole text must then be an
  // integer in range: "+7" gives 7, while "12.5", "7x" and an overflowing number give 0.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return 0;
  return v;
}

Stats newStats(const std::string& family, const Metric& m) {
  Stats s;
  s.Name = family;
  // The search restarts from the beginning after each erase, so repeated prefixes go, as do those
  // formed when the remaining pieces join: "tortorvan_van_x" becomes "torvan_x" and then "x".
  for (size_t p; (p = s.Name.find("torvan_")) != std::string::npos;) s.Name.erase(p, 7);
  auto get = [&](const char* k) {
    auto it = m.Labels.find(k);
    return it == m.Labels.end() ? std::string() : it->second;
  };
  s.Node = get("node");
  s.Type = get("type");
  s.Side = get("side");
  s.Channel = get("channel");
  s.ClientId = get("client_id");
  s.Value = m.Value;
  return s;
}

// Builds the same row straight from a gathered metric, without the label map in between. Labels
// that are not listed here are dropped, and a missing one leaves its field empty.
Stats newStats(const prom::MetricFamily& f, const prom::Metric& m) {
  Stats s;
  s.Name = f.name;
  for (size_t p; (p = s.Name.find("torvan_")) != std::string::npos;) s.Name.erase(p, 7);
  for (const auto& l : m.labels) {
    if (l.name == "node") s.Node = l.value;
    else if (l.name == "type") s.Type = l.value;
    else if (l.name == "side") s.Side = l.value;
    else if (l.name == "channel") s.Channel = l.value;
    else if (l.name == "client_id") s.ClientId = l.value;
  }
  s.Value = getValue(f, m);
  return s;
}

std::vector<Stats> toStats(const std::vector<Family>& families) {
  std::vector<Stats> out;
  for (const auto& f : families) {
    // The test must use the family's name, since newStats strips the prefix from the row's own
    // name.
    if (f.Name.find("torvan") == std::string::npos) continue;
    for (const auto& s : f.Metrics)
      if (const auto* m = std::get_if<Metric>(&s)) out.push_back(newStats(f.Name, *m));
  }
  return out;
}

// ---- aggregations ----

std::vector<ChannelStats> toChannelStats(const std::vector<Stats>& rows) {
  std::vector<ChannelStats> out;
  // Maps type and channel to a position in out. Positions remain correct when the vector grows,
  // whereas pointers to its elements would not.
  std::map<std::pair<std::string, std::string>, size_t> index;
  for (const auto& r : rows) {
    std::string_view k = r.Kind();
    double ChannelStats::*field = nullptr;
    if (k == "messages_count") {
      field = &ChannelStats::TotalMessages;
    } else if (k == "messages_volume") {
      field = &ChannelStats::TotalVolume;
    } else if (k == "errors_count") {
      field = &ChannelStats::TotalErrors;
    } else {
      // Skipping here, before the index is touched, keeps a channel that has only other kinds of
      // rows out of the result.
      continue;
    }
    // out.size() is the position the new element will take, so the push_back has to follow
    // directly. Rows of 3 and 4 messages for one channel share an entry and total 7.
    auto [it, fresh] = index.try_emplace({r.Type, r.Channel}, out.size());
    if (fresh) out.push_back(ChannelStats{r.Type, r.Channel, 0, 0, 0});
    out[it->second].*field += r.Float64();
  }
  // Busiest first; channels with equal totals keep the order in which they were first seen.
  std::stable_sort(out.begin(), out.end(),
                   [](const ChannelStats& a, const ChannelStats& b) { return a.TotalMessages > b.TotalMessages; });
  return out;
}

std::vector<ChannelsSummery> toChannelsSummery(const std::vector<ChannelStats>& channels) {
  std::vector<ChannelsSummery> out;
  std::map<std::string, size_t> index;
  for (const auto& c : channels) {
    auto [it, fresh] = index.try_emplace(c.Kind, out.size());
    if (fresh) out.push_back(ChannelsSummery{c.Kind, 0, 0, 0, 0});
    ChannelsSummery& s = out[it->second];
    // Each input element counts as one channel, so the input should hold a channel once, as
    // toChannelStats delivers it.
    s.TotalChannels++;
    s.TotalMessages += c.TotalMessages;
    s.TotalVolume += c.TotalVolume;
    s.TotalErrors += c.TotalErrors;
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ChannelsSummery& a, const ChannelsSummery& b) { return a.TotalMessages > b.TotalMessages; });
  return out;
}

std::vector<ClientsStats> toClientStats(const std::vector<Stats>& rows) {
  std::vector<ClientsStats> out;
  std::unordered_map<std::string, size_t> index;
  for (const auto& r : rows) {
    // Rows without a client id belong to no client. The others are summed by id alone, across
    // channels and sides.
    if (r.ClientId.empty()) continue;
    std::string_view k = r.Kind();
    double ClientsStats::*field = nullptr;
    if (k == "messages_count") {
      field = &ClientsStats::TotalMessages;
    } else if (k == "messages_volume") {
      field = &ClientsStats::TotalVolume;
    } else if (k == "errors_count") {
      field = &ClientsStats::TotalErrors;
    } else if (k == "messages_pending") {
      field = &ClientsStats::TotalPending;
    } else {
      continue;
    }
    auto [it, fresh] = index.try_emplace(r.ClientId, out.size());
    if (fresh) out.push_back(ClientsStats{r.ClientId, 0, 0, 0, 0});
    out[it->second].*field += r.Float64();
  }
  // This has to wait until the loop is done, because erasing shifts elements and the positions in
  // index no longer fit.
  std::erase_if(out, [](const ClientsStats& c) { return c.Empty(); });
  std::stable_sort(out.begin(), out.end(),
                   [](const ClientsStats& a, const ClientsStats& b) { return a.TotalMessages > b.TotalMessages; });
  return out;
}

// Each row is cut before it is added, so two rows of 1.5 give 2 and not 3.
int64_t getOnlineClients(const std::vector<Stats>& rows) {
  int64_t n = 0;
  for (const auto& r : rows)
    if (r.Kind() == "clients_count") n += cutToInt(r.Float64());
  return n;
}

BillingTotals toBilling(const std::vector<Family>& families) {
  BillingTotals t;
  for (const auto& f : families) {
    if (f.Name.find("torvan") == std::string::npos) continue;
    // The flags are independent: a name containing both words feeds both totals. Messages are cut
    // to whole numbers per sample, while volume keeps its fraction.
    bool count = f.Name.find("messages_count") != std::string::npos;
    bool volume = f.Name.find("messages_volume") != std::string::npos;
    if (!count && !volume) continue;
    for (const auto& s : f.Metrics) {
      const auto* m = std::get_if<Metric>(&s);
      if (!m) continue;
      if (count) t.messages += cutToInt(toFloat(m->Value));
      if (volume) t.volume += toFloat(m->Value);
    }
  }
  return t;
}

// Reports the change since the previous call and then moves the baseline. If the last total was
// 100 messages and it is now 130, the report says 30 and the next one counts from 130. Each call
// therefore uses up its interval. The time in now is in seconds.
Billing BillingController::getBilling(const std::vector<Family>& families, int64_t now) {
  BillingTotals t = toBilling(families);
  std::lock_guard l(mu_);
  Billing b;
  b.Uptime = static_cast<double>(now - lastReportTime_);
  b.Messages = t.messages - lastReport_.Messages;
  b.Volume = t.volume - lastReport_.Volume;
  if (b.Messages > 0) {
    b.LastMessage = now;
    lastMessage_ = now;
  } else {
    // Without an increase, including when a total has dropped, the time of the last report that
    // saw new messages is repeated.
    b.LastMessage = lastMessage_;
  }
  // The baseline may be replaced only after the differences are taken, and under the same lock, so
  // that two callers do not report the same interval.
  lastReport_.Messages = t.messages;
  lastReport_.Volume = t.volume;
  lastReportTime_ = now;
  return b;
}

Billing BillingController::getBilling(const std::vector<Family>& families) {
  return getBilling(families, nowUnixSeconds());
}

// ---- JSON ----

template <class J>
void fillChannelStats(J& j, const ChannelStats& v) {
  j = J{{"kind", v.Kind},
        {"name", v.Name},
        {"total_messages", v.TotalMessages},
        {"total_volume", v.TotalVolume},
        {"total_errors", v.TotalErrors}};
}

template <class J>
void fillChannelsSummery(J& j, const ChannelsSummery& v) {
  j = J{{"kind", v.Kind},
        {"total_channels", v.TotalChannels},
        {"total_messages", v.TotalMessages},
        {"total_volume", v.TotalVolume},
        {"total_errors", v.TotalErrors}};
}

template <class J>
void fillClientsStats(J& j, const ClientsStats& v) {
  j = J{{"name", v.Name},
        {"total_messages", v.TotalMessages},
        {"total_volume", v.TotalVolume},
        {"total_errors", v.TotalErrors},
        {"total_pending", v.TotalPending}};
}

template <class J>
void fillBilling(J& j, const Billing& v) {
  j = J{{"hostname", v.Hostname},
        {"uptime", v.Uptime},
        {"messages", v.Messages},
        {"volume", v.Volume},
        {"last_message", v.LastMessage}};
}

// The library finds these overloads by argument type, and both JSON types need one. The shared
// template keeps their fields identical; ordered_json preserves the order written there, while
// json sorts the keys.
void to_json(nlohmann::json& j, const ChannelStats& v) { fillChannelStats(j, v); }
void to_json(nlohmann::ordered_json& j, const ChannelStats& v) { fillChannelStats(j, v); }
void to_json(nlohmann::json& j, const ChannelsSummery& v) { fillChannelsSummery(j, v); }
void to_json(nlohmann::ordered_json& j, const ChannelsSummery& v) { fillChannelsSummery(j, v); }
void to_json(nlohmann::json& j, const ClientsStats& v) { fillClientsStats(j, v); }
void to_json(nlohmann::ordered_json& j, const ClientsStats& v) { fillClientsStats(j, v); }
void to_json(nlohmann::json& j, const Billing& v) { fillBilling(j, v); }
void to_json(nlohmann::ordered_json& j, const Billing& v) { fillBilling(j, v); }

}  // namespace torvan::services::metrics
