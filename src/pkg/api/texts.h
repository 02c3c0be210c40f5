// The text forms of the dashboard's figures.
#pragma once

#include <cstdint>
#include <string>

namespace torvan::pkg::api {

// Decimal digits grouped by three with ",": 1234567 reads "1,234,567".
std::string CountText(int64_t v);
// A byte count in decimal units: "9 B", "1.5 kB", "10 kB", "1000 kB" for
// 999999 (rounding never moves to the next unit); one decimal below 10.
std::string SizeText(int64_t bytes);
// Age of a Unix-ms time against now: "now", "3 seconds ago", "1 minute from
// now", "a long while ago" (for 0, say). A month is 30 days, a year 360.
std::string AgeText(int64_t t);
std::string AgeTextAt(int64_t t, int64_t nowMs);
// Whole seconds as "0s", "59s", "1m1s", "25h1m1s".
std::string DurationText(int64_t seconds);

}  // namespace torvan::pkg::api
