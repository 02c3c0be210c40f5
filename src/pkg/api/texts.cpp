#include "pkg/api/texts.h"

#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "pkg/api/snapshot.h"

namespace torvan::pkg::api {

// The texts are made on the stack and copied out once: a dashboard view
// holds a few dozen of them for each channel.
std::string CountText(int64_t v) {
  // Through the unsigned magnitude, so the smallest value has one too.
  uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  char digits[20];
  const size_t n = static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, mag).ptr - digits);
  char out[32];  // a sign, 20 digits and 6 separators at most
  size_t k = 0;
  if (v < 0) out[k++] = '-';
  size_t lead = n % 3;
  if (lead == 0) lead = 3;
  std::memcpy(out + k, digits, lead);
  k += lead;
  for (size_t i = lead; i < n; i += 3) {
    out[k++] = ',';
    std::memcpy(out + k, digits + i, 3);
    k += 3;
  }
  return std::string(out, k);
}

std::string SizeText(int64_t bytes) {
  if (bytes < 10) {
    char out[24];
    char* end = std::to_chars(out, out + 20, bytes).ptr;
    *end++ = ' ';
    *end++ = 'B';
    return std::string(out, end);
  }
  static const char* const units[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB", "RB", "QB"};
  int64_t q = bytes, r = 0;
  int n = 0;
  while (q >= 1000 && n < 10) {
    r = q % 1000;
    q /= 1000;
    ++n;
  }
  double shown = static_cast<double>(q) + static_cast<double>(r) / 1000;
  // fmt rounds the exact binary value, an exact half to the even digit.
  if (shown < 10) return fmt::format("{:.1f} {}", shown, units[n]);
  return fmt::format("{:.0f} {}", shown, units[n]);
}

std::string AgeText(int64_t t) { return AgeTextAt(t, NowMs()); }

std::string AgeTextAt(int64_t t, int64_t now) {
  const char* label = "ago";
  // Unsigned: a difference of far-apart times must not overflow.
  uint64_t d;
  if (t > now) {
    label = "from now";
    d = static_cast<uint64_t>(t) - static_cast<uint64_t>(now);
  } else {
    d = static_cast<uint64_t>(now) - static_cast<uint64_t>(t);
  }
  constexpr uint64_t s = 1000, m = 60 * s, h = 60 * m, day = 24 * h, week = 7 * day, month = 30 * day,
                     year = 360 * day;
  struct Row {
    uint64_t below;
    const char* fixed;  // the text, or nullptr for "%d <unit>s"
    const char* unit;
    uint64_t div;
  };
  static const Row rows[] = {
      {2 * s, "1 second", nullptr, 0},
      {m, nullptr, "seconds", s},
      {2 * m, "1 minute", nullptr, 0},
      {h, nullptr, "minutes", m},
      {2 * h, "1 hour", nullptr, 0},
      {day, nullptr, "hours", h},
      {2 * day, "1 day", nullptr, 0},
      {7 * day, nullptr, "days", day},
      {14 * day, "1 week", nullptr, 0},
      {30 * day, nullptr, "weeks", week},
      {60 * day, "1 month", nullptr, 0},
      {360 * day, nullptr, "months", month},
      {540 * day, "1 year", nullptr, 0},
      {720 * day, "2 years", nullptr, 0},
      {13320 * day, nullptr, "years", year},
  };
  if (d < s) return "now";
  char out[48];  // 20 digits, the longest unit and label, two blanks
  char* at = out;
  auto put = [&at](std::string_view w) {
    std::memcpy(at, w.data(), w.size());
    at += w.size();
  };
  for (const Row& r : rows) {
    if (d >= r.below) continue;
    if (r.fixed) {
      put(r.fixed);
    } else {
      at = std::to_chars(at, out + 20, d / r.div).ptr;
      put(" ");
      put(r.unit);
    }
    put(" ");
    put(label);
    return std::string(out, at);
  }
  put("a long while ");
  put(label);
  return std::string(out, at);
}

std::string DurationText(int64_t secs) {
  if (secs <= 0) return "0s";
  int64_t hh = secs / 3600, mm = secs / 60 % 60, ss = secs % 60;
  if (hh > 0) return fmt::format("{}h{}m{}s", hh, mm, ss);
  if (mm > 0) return fmt::format("{}m{}s", mm, ss);
  return fmt::format("{}s", ss);
}

}  // namespace torvan::pkg::api
