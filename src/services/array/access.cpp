#include "services/array/access.h"

#include <array>
#include <vector>

namespace torvan::services::array {

namespace {

// Compared by address; no other package can name it.
const char kInProcessKey = 0;

constexpr std::string_view kMonitorChannel = "torvan_monitor";
constexpr std::string_view kReportsPrefix = "torvan_reports.";
constexpr std::string_view kClusterPrefix = "torvan.cluster.internal.";

std::vector<std::string_view> Tokens(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// Whether `pattern` can match a subject made of `prefix` followed by at least
// `more` further tokens (exactly the prefix when `more` is 0).
bool CanMatch(const std::vector<std::string_view>& pattern, std::initializer_list<std::string_view> prefix,
              size_t more) {
  size_t i = 0;
  for (std::string_view want : prefix) {
    if (i == pattern.size()) return false;
    if (pattern[i] == ">") return true;
    if (pattern[i] != "*" && pattern[i] != want) return false;
    i++;
  }
  size_t rest = pattern.size() - i;
  if (more == 0) return rest == 0;
  // Further literal or "*" tokens match something under the prefix when
  // there are enough of them; a final ">" stands for one or more.
  return rest >= more || (rest > 0 && pattern.back() == ">");
}

bool IsAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

base::Context WithInProcessMarker(const base::Context& ctx) { return base::WithValue(ctx, &kInProcessKey, true); }

bool HasInProcessMarker(const base::Context& ctx) { return ctx.Value(&kInProcessKey) != nullptr; }

bool IsReservedChannel(std::string_view channel) {
  return channel == kMonitorChannel || channel.starts_with(kReportsPrefix) || channel.starts_with(kClusterPrefix);
}

bool PatternMayMatchReserved(std::string_view pattern) {
  auto t = Tokens(pattern);
  return CanMatch(t, {kMonitorChannel}, 0) || CanMatch(t, {"torvan_reports"}, 2) ||
         CanMatch(t, {"torvan", "cluster", "internal"}, 1);
}

bool IsReplySubject(std::string_view s) {
  constexpr std::string_view kPrefix = "_INBOX.";
  constexpr size_t kIdLen = 22, kTokenLen = 8;
  if (s.size() != kPrefix.size() + kIdLen + 1 + kTokenLen || !s.starts_with(kPrefix)) return false;
  s.remove_prefix(kPrefix.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (i == kIdLen) {
      if (s[i] != '.') return false;
    } else if (!IsAlnum(s[i])) {
      return false;
    }
  }
  return true;
}

bool IsRoutable(std::string_view channel) { return channel.find_first_of(";:") != std::string_view::npos; }

}  // namespace torvan::services::array
