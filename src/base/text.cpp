/*
 * Converts durations, wall-clock times and strings to and from text, and scans raw text byte by
 * byte. Durations are built backwards from the end of a small buffer, while RFC 3339 times pass
 * through a day count, so the calendar arithmetic sits in one pair of inverse functions. The
 * parsers return errors through Result and use Quote to show the rejected input. Quote and
 * StartupRecord both rely on DecodeRune to tell valid UTF-8 from stray bytes, but one escapes a
 * stray byte and the other replaces it. The code keeps no mutable state of its own between calls;
 * local times take their offset from localtime_r.
 */
#include "base/text.h"
#include "base/startup_record.h"

#include <time.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>

#include <fmt/format.h>

namespace torvan::base {
namespace {

// Writes the fraction of v / 10^prec into the tail of buf (ending at w),
// dropping trailing zeros, and the decimal point if nothing is left. Returns
// the new write position and v / 10^prec.
size_t FmtFrac(char* buf, size_t w, uint64_t v, int prec, uint64_t* rest) {
  // Digits come out lowest first, and print stays false until the first nonzero one. With v =
  // 1500000 and prec = 6, five zeros are skipped, then '5' and '.' are written and rest becomes 1.
  // If all prec digits are zero, nothing is written, not even the point.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *rest = v;
  return w;
}

// Writes v in decimal so that it ends just before w, and returns the new start. Zero needs its own
// branch because the loop would write no digit for it.
size_t FmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

constexpr int64_t kNano = 1, kMicro = 1000, kMilli = 1000000, kSecond = 1000000000;
constexpr int64_t kMinute = 60 * kSecond, kHour = 60 * kMinute;

}  // namespace

std::string DurationString(Duration d) {
  // The longest result comes from the lowest int64 count: -2562047h47m16.854775808s, 25
  // characters, so the backward writes stay inside the buffer.
  char buf[32];
  size_t w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating in unsigned arithmetic also works for the lowest int64, whose magnitude 2^63 does not
  // fit in a signed value.
  uint64_t u = neg ? ~static_cast<uint64_t>(n) + 1 : static_cast<uint64_t>(n);
  if (u < static_cast<uint64_t>(kSecond)) {
    // Below one second: a smaller unit and a fraction ("1.5ms", "250ns").
    int prec = 0;
    if (u == 0) return "0s";
    buf[--w] = 's';
    if (u < static_cast<uint64_t>(kMicro)) {
      buf[--w] = 'n';
    } else if (u < static_cast<uint64_t>(kMilli)) {
      prec = 3;
      // "µ" in UTF-8.
      buf[--w] = '\xb5';
      // The buffer fills backwards, so the second byte of the UTF-8 pair goes in before the first.
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    // FmtFrac leaves the whole part in u for FmtInt: 1500000 with prec 6 leaves 1 and yields
    // "1.5ms".
    w = FmtFrac(buf, w, u, prec, &u);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FmtFrac(buf, w, u, 9, &u);
    w = FmtInt(buf, w, u % 60);  // whole seconds
    u /= 60;
    // Larger units appear only when nonzero, but once one does, the smaller ones are written even
    // at zero: 3600 seconds gives "1h0m0s".
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<Duration> ParseDuration(std::string_view s) {
  const std::string orig(s);
  auto invalid = [&] { return Unexpected(Error::New("time: invalid duration " + Quote(orig))); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero needs no unit. The sign is already gone, so "-0" and "+0" pass too, while "00"
  // fails later for its missing unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  // The limit is 2^63, one more than the largest positive count, because a negative duration may
  // have that magnitude. The positive case is narrowed after the loop.
  constexpr uint64_t kMax = static_cast<uint64_t>(1) << 63;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Tested before the multiplication, so v * 10 plus a digit cannot wrap unnoticed. Later
      // digits may still wrap v, but the flag stays set and the input is rejected.
      if (v > (kMax - 1) / 10) overflow = true;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) overflow = true;
      i++;
    }
    if (overflow) return invalid();
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction.
    uint64_t f = 0;
    // The fraction is kept as an integer f over a power of ten: ".5" gives f = 5 and scale = 10,
    // and ".05" gives f = 5 and scale = 100.
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      i = 0;
      bool fover = false;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (!fover) {
          if (f > (std::numeric_limits<uint64_t>::max() - 9) / 10) {
            fover = true;  // further digits do not matter
          } else {
            f = f * 10 + static_cast<uint64_t>(s[i] - '0');
            scale *= 10;
          }
        }
        i++;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    // One digit on either side of the point is enough, so "1.s" and ".5s" pass and ".s" does not.
    if (!pre && !post) return invalid();
    // Unit.
    i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) i++;
    if (i == 0) return Unexpected(Error::New("time: missing unit in duration " + Quote(orig)));
    // The unit runs up to the next digit or point, so "2h45m" yields "h" on the first turn of the
    // loop and "m" on the second.
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit;
    // Microseconds have three spellings: plain "us", the micro sign (c2 b5), which DurationString
    // writes, and the Greek letter mu (ce bc).
    if (u == "ns") unit = kNano;
    else if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") unit = kMicro;
    else if (u == "ms") unit = kMilli;
    else if (u == "s") unit = kSecond;
    else if (u == "m") unit = kMinute;
    else if (u == "h") unit = kHour;
    else return Unexpected(Error::New("time: unknown unit " + Quote(u) + " in duration " + Quote(orig)));
    // Dividing the limit avoids overflow in the product. For hours the quotient is 2562047, so
    // "2562048h" is rejected here.
    if (v > kMax / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h" this adds 5 * (3600000000000 / 10) = 1800000000000 ns to the whole hour. The
      // cast drops any part below one nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid();
    }
    total += v;
    if (total > kMax) return invalid();
  }
  // Unsigned negation turns a total of exactly 2^63 into the lowest int64, which a signed negation
  // could not produce.
  if (neg) return Duration(static_cast<int64_t>(~total + 1));
  if (total > kMax - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

// Counts years from March, so the leap day falls at the end of the year and month lengths follow
// one formula. 1970-01-01 becomes year 1969 with day-of-year 306: era 4, yoe 369, doe 135080, and
// 4 * 146097 + 135080 - 719468 = 0. The arguments are not checked; ParseRFC3339 does that first.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Rounds down for negative years too: y = -1 gives era -1 and yoe 399, so yoe stays within 0 to
  // 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // (153 * k + 2) / 5 is the number of days before the k-th month after March: 31 for April (k =
  // 1), 306 for January (k = 10).
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, with the same March-based years. Day 0 gives era 4, yoe 369, doy
// 306 and mp 10, which maps back to 1 January; the last line then adds one to the year for January
// and February.
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. On the era's last day, 146096, the final term
  // matters: 145999 / 365 is 399, whereas 146000 / 365 would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}


namespace {

// Offset of the local zone from UTC at unix second `secs`, in seconds.
long LocalOffset(int64_t secs) {
  time_t t = static_cast<time_t>(secs);
  struct tm tm;
  // The offset is looked up per instant, since daylight saving can change it. If the conversion
  // fails, the time is rendered with offset zero.
  if (!localtime_r(&t, &tm)) return 0;
  return tm.tm_gmtoff;
}

// Plain division rounds toward zero, which would put times before 1970 on the wrong day.
// FloorDiv(-1, 86400) is -1, leaving second 86399 of the day before.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}

enum class Frac { kMillis, kNano };

std::string FormatRFC3339(WallTime t, bool utc, Frac frac, bool z_for_zero_offset) {
  const int64_t ns_total = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = FloorDiv(ns_total, kSecond);
  // Never negative, thanks to the floor: one nanosecond before 1970 gives secs = -1 and nanos =
  // 999999999.
  int64_t nanos = ns_total - secs * kSecond;
  long off = utc ? 0 : LocalOffset(secs);
  // Shifting by the offset first lets the plain calendar arithmetic below produce local fields.
  int64_t local = secs + off;
  int64_t days = FloorDiv(local, 86400);
  int64_t sod = local - days * 86400;
  int64_t y;
  unsigned mo, d;
  CivilFromDays(days, &y, &mo, &d);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", y, mo, d, sod / 3600,
                                (sod / 60) % 60, sod % 60);
  // Milliseconds are cut, not rounded, and take three digits even when zero. The nanosecond form
  // leaves out a zero fraction entirely and writes 500000000 as ".5".
  if (frac == Frac::kMillis) {
    out += fmt::format(".{:03d}", nanos / kMilli);
  } else if (nanos != 0) {
    std::string f = fmt::format("{:09d}", nanos);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  // A local zone at offset zero prints "Z" in the nanosecond form but "+00:00" in the millisecond
  // form.
  if (utc || (off == 0 && z_for_zero_offset)) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is printed apart from the magnitude, so -19800 becomes "-05:30".
    long a = off < 0 ? -off : off;
    out += fmt::format("{}{:02d}:{:02d}", sign, a / 3600, (a / 60) % 60);
  }
  return out;
}

}  // namespace

std::string FormatRFC3339Millis(WallTime t, bool utc) {
  return FormatRFC3339(t, utc, Frac::kMillis, false);
}

std::string FormatRFC3339Nano(WallTime t, bool utc) { return FormatRFC3339(t, utc, Frac::kNano, true); }

Result<WallTime> ParseRFC3339(std::string_view s) {
  auto bad = [&] {
    return Unexpected(Error::New("parsing time " + Quote(s) + " as RFC 3339: invalid value"));
  };
  size_t pos = 0;
  // Reads exactly width digits at pos. On failure pos stays where it was and out is not written.
  auto num = [&](size_t width, int64_t* out) {
    if (pos + width > s.size()) return false;
    int64_t v = 0;
    for (size_t i = 0; i < width; i++) {
      char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos += width;
    *out = v;
    return true;
  };
  auto lit = [&](char c) {
    if (pos < s.size() && s[pos] == c) {
      pos++;
      return true;
    }
    return false;
  };
  int64_t y, mo, d, h, mi, se;
  // Short-circuit evaluation matters: each step reads at the position the previous one left, and
  // the first mismatch ends the parse.
  if (!num(4, &y) || !lit('-') || !num(2, &mo) || !lit('-') || !num(2, &d)) return bad();
  if (!(lit('T') || lit('t'))) return bad();
  if (!num(2, &h) || !lit(':') || !num(2, &mi) || !lit(':') || !num(2, &se)) return bad();
  int64_t nanos = 0;
  if (lit('.')) {
    size_t start = pos;
    int64_t scale = kSecond;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // The first digit is worth 100000000 ns, so ".5" gives 500000000. Digits after the ninth are
      // consumed but add nothing.
      if (scale > 1) {
        scale /= 10;
        nanos += (s[pos] - '0') * scale;
      }
      pos++;
    }
    if (pos == start) return bad();
  }
  int64_t off = 0;
  if (lit('Z') || lit('z')) {
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos] == '-' ? -1 : 1;
    pos++;
    int64_t oh, om;
    if (!num(2, &oh) || !lit(':') || !num(2, &om) || oh > 23 || om > 59) return bad();
    // The sign covers hours and minutes together: "-05:30" gives -19800. It is subtracted below,
    // so 10:00 at that offset is 15:30 UTC.
    off = sign * (oh * 3600 + om * 60);
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it indexes kDays. February allows 29 here and the leap test below
  // settles it; a seconds value of 60 is rejected.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || h > 23 || mi > 59 || se > 59) return bad();
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return bad();
  int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  int64_t secs = days * 86400 + h * 3600 + mi * 60 + se - off;
  return WallTime(std::chrono::duration_cast<WallClock::duration>(std::chrono::seconds(secs) +
                                                                   std::chrono::nanoseconds(nanos)));
}

size_t DecodeRune(std::string_view s, size_t i, uint32_t* r) {
  auto c0 = static_cast<unsigned char>(s[i]);
  if (c0 < 0x80) {
    *r = c0;
    return 1;
  }
  size_t n;
  // The lead byte fixes the width, its own payload bits and min, the smallest value that needs
  // this width. Each later byte adds six bits: e2 82 ac builds 0x2, 0x82, then 0x20ac.
  uint32_t v, min;
  if ((c0 & 0xe0) == 0xc0) {
    n = 2, v = c0 & 0x1f, min = 0x80;
  } else if ((c0 & 0xf0) == 0xe0) {
    n = 3, v = c0 & 0x0f, min = 0x800;
  } else if ((c0 & 0xf8) == 0xf0) {
    n = 4, v = c0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xc0) != 0x80) return 0;
    v = (v << 6) | (c & 0x3f);
  }
  // Catches sequences of the right shape with a forbidden value. The bytes c0 80 decode to 0,
  // below the two-byte minimum 0x80, so they count as overlong. r is written only after this
  // check.
  if (v < min || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return 0;
  *r = v;
  return n;
}

namespace {

struct PrintRange {
  uint32_t lo, hi;
};
// IsPrint searches by bisection, so the ranges must be in ascending order and must not overlap;
// both bounds are inclusive.
constexpr PrintRange kPrintable[] = {
#include "base/unicode_print.inc"
};

}  // namespace

bool IsPrint(uint32_t r) {
  // Finds the first range that starts after r. The one before it is then the only range that can
  // contain r, and if there is none, r lies below the whole table.
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                             [](uint32_t v, const PrintRange& p) { return v < p.lo; });
  if (it == std::begin(kPrintable)) return false;
  --it;
  return r <= it->hi;
}

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      uint32_t r;
      size_t n = DecodeRune(s, i, &r);
      // Escapes a single byte and resumes at the next, so one stray byte does not swallow valid
      // text after it.
      if (n == 0) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
        i++;
        continue;
      }
      if (!IsPrint(r)) {
        if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", r);
        } else {
          out += fmt::format("\\U{:08x}", r);
        }
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    i++;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // The remaining control bytes have no short escape: byte 01 becomes \x01.
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Changes ASCII letters only. Bytes of multi-byte UTF-8 characters lie outside A to Z and pass
// through unchanged.
std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The result points into the caller's text, so that storage must outlive it. Text made only of
// spaces gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // ASCII folding keeps the length, so different sizes can never match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Counts open brackets without matching their kinds, so malformed text can still pass; the result
// speaks only of depth. "[[1]]" with max 1 fails at the second bracket. An unterminated string
// runs to the end of the text.
bool JSONDepthWithin(std::string_view text, size_t max) {
  size_t depth = 0;
  for (size_t i = 0; i < text.size(); i++) {
    switch (text[i]) {
      case '"':
        // Skip the string: to its closing quote, over escaped characters.
        for (i++; i < text.size() && text[i] != '"'; i++)
          if (text[i] == '\\') i++;
        break;
      case '[':
      case '{':
        if (++depth > max) return false;
        break;
      case ']':
      case '}':
        // A stray closing bracket leaves the depth at zero, because decrementing an unsigned zero
        // would wrap around.
        if (depth > 0) depth--;
        break;
      default: break;
    }
  }
  return true;
}

std::string StartupRecord(std::string_view level, std::string_view msg) {
  auto now = std::chrono::system_clock::now();
  auto ms_total = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  time_t sec = static_cast<time_t>(ms_total / 1000);
  int ms = static_cast<int>(ms_total % 1000);
  std::tm tm{};
  localtime_r(&sec, &tm);
  char stamp[40];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  std::string zone = "Z";
  // Unlike FormatRFC3339, this zone has no colon: an offset of -19800 seconds gives "-0530".
  if (off != 0) zone = fmt::format("{}{:02}{:02}", off < 0 ? '-' : '+', std::abs(off) / 3600, (std::abs(off) % 3600) / 60);
  std::string out = "{\"lvl\":\"";
  out.append(level);
  out += fmt::format("\",\"time\":\"{}.{:03}{}\",\"msg\":\"", std::string_view(stamp, n), ms, zone);
  for (size_t i = 0; i < msg.size();) {
    unsigned char c = static_cast<unsigned char>(msg[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else if (c >= 0x80) {
      uint32_t r;
      size_t w = DecodeRune(msg, i, &r);
      if (w == 0) {
        // Writes U+FFFD, the replacement character, once per invalid byte, so broken input cannot
        // put invalid UTF-8 into the message.
        out += "\xef\xbf\xbd";
        ++i;
      } else {
        out.append(msg.substr(i, w));
        i += w;
      }
      // Skips the shared increment below, since i has already moved past the whole sequence.
      continue;
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  // The newline ends the record. Line breaks inside msg were escaped above, so a message cannot
  // split it.
  out += "\"}\n";
  return out;
}

}  // namespace torvan::base
