// Text helpers used across the system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace torvan::base {

// Duration text in the common short form: "1.5s", "1m0s", "250ms", "2h0m0s",
// "1µs", "0s".
std::string DurationString(Duration d);
// Parses "300ms", "-1.5h", "2h45m", units ns us µs ms s m h.
Result<Duration> ParseDuration(std::string_view s);

// RFC 3339 in the local zone: "2006-01-02T15:04:05.000-07:00" (milliseconds)
// and with nanoseconds ("2006-01-02T15:04:05.999999999Z07:00", trailing zeros
// removed). UTC variants use "Z".
std::string FormatRFC3339Millis(WallTime t, bool utc = false);
std::string FormatRFC3339Nano(WallTime t, bool utc = false);
Result<WallTime> ParseRFC3339(std::string_view s);

// Days since 1970-01-01 of a proleptic Gregorian date (any year), and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d);

// Double-quoted, escaped text as %q would print it.
std::string Quote(std::string_view s);

std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
std::string_view TrimSpace(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);

// The deepest nesting of arrays and objects that JSON from outside may have.
// Copying, comparing, converting and writing a parsed JSON value recurse once
// per level, so a deeper document could overflow a task's stack; 256 levels
// take a few tens of KiB there.
inline constexpr size_t kMaxJSONDepth = 256;

// Whether the arrays and objects in JSON text nest at most `max` levels deep
// (brackets inside strings do not count). One pass over the bytes, no
// parsing: call it before parsing text from outside.
bool JSONDepthWithin(std::string_view text, size_t max = kMaxJSONDepth);

// Decodes one UTF-8 sequence at s[i] (i < s.size()); returns its width and
// sets *r, or returns 0 when the byte at s[i] starts no valid sequence
// (truncated and overlong forms and surrogates included).
size_t DecodeRune(std::string_view s, size_t i, uint32_t* r);
// Whether a code point is printable: a letter, mark, number, punctuation or
// symbol, or the ASCII space.
bool IsPrint(uint32_t r);

}  // namespace torvan::base
