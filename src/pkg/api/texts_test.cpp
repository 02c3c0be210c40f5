/*
 * Checks the text functions for counts, sizes, ages and durations against tables of inputs and
 * exact expected strings. Sizes are also compared with Python's formatting, by running a generated
 * script through the shell, so python3 must be on the path. Ages go through AgeTextAt with a fixed
 * now, which keeps the clock out of the results.
 */
#include "pkg/api/texts.h"

#include "pkg/api/test_helpers.h"

#include <cstdio>

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace torvan::pkg::api {
namespace {

TEST(Texts, Count) {
  // 100000 has a digit count divisible by three, so its first group must be a full one with no
  // comma before it.
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0"},          {999, "999"},          {1000, "1,000"},  {1234567, "1,234,567"},
      {-1234, "-1,234"}, {-5, "-5"},            {100000, "100,000"},
      {INT64_MIN, "-9,223,372,036,854,775,808"}, {INT64_MAX, "9,223,372,036,854,775,807"}};
  for (auto& [v, want] : cases) EXPECT_EQ(CountText(v), want) << v;
}

TEST(Texts, Size) {
  // Values below 10, negatives included, skip the scaling: INT64_MIN stays in plain bytes.
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {9, "9 B"},          {10, "10 B"},         {999, "999 B"},       {1000, "1.0 kB"},   {1250, "1.2 kB"},
      {1536, "1.5 kB"},    {10000, "10 kB"},     {999999, "1000 kB"},  {1234567, "1.2 MB"}, {1048576, "1.0 MB"},
      {-5, "-5 B"},        {0, "0 B"},           {2000000, "2.0 MB"},  {8000000000, "8.0 GB"},
      {100000000000, "100 GB"}, {INT64_MIN, "-9223372036854775808 B"}, {INT64_MAX, "9.2 EB"}};
  for (auto& [v, want] : cases) EXPECT_EQ(SizeText(v), want) << v;
}

// The one- and no-decimal forms round like C's and Python's %-formatting:
// the exact binary value, an exact half to even.
TEST(Texts, SizeMatchesPython) {
  std::vector<int64_t> values;
  for (int64_t v : {1050, 1150, 1250, 1350, 1450, 1950, 9950, 9949, 9999, 10500, 11500, 12500, 999500, 999499,
                    1005000, 2500000, 9950000, 10500000, 123456789, 999999999})
    values.push_back(v);
  std::string script = "import sys\nfor v in [";
  for (int64_t v : values) script += fmt::format("{},", v);
  // The script repeats the division loop of SizeText, so only the final rounding is checked
  // independently.
  script +=
      "]:\n  q, r, n = v, 0, 0\n  while q >= 1000 and n < 10:\n    r = q % 1000; q //= 1000; n += 1\n"
      "  x = q + r / 1000\n  u = ['B','kB','MB','GB','TB','PB','EB'][n]\n"
      "  print(('%.1f' % x if x < 10 else '%.0f' % x) + ' ' + u)\n";
  std::string path = ::testing::TempDir() + "size_text.py";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_TRUE(f);
  std::fputs(script.c_str(), f);
  // Closing flushes the script to disk before python3 reads it.
  std::fclose(f);
  std::string out = testing::RunCommand("python3 " + path);
  std::remove(path.c_str());
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(out.substr(at, nl - at));
  // Must stop the test on a mismatch, since the loop below indexes lines by the positions of
  // values. Without python3 the output is empty and it fails here.
  ASSERT_EQ(lines.size(), values.size()) << out;
  for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(SizeText(values[i]), lines[i]) << values[i];
}

TEST(Texts, Age) {
  // 36500 days after the epoch, past the 13320-day limit of the years row, so time 0 reads "a long
  // while ago".
  const int64_t now = 100LL * 365 * 24 * 3600 * 1000;
  const int64_t s = 1000, m = 60 * s, h = 60 * m, d = 24 * h;
  // Units are cut, not rounded: 20 days / 7 gives 2 weeks, 3600 days / 360 gives 10 years.
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {now, "now"},
      {now - 999, "now"},
      {now - s, "1 second ago"},
      {now - 59999, "59 seconds ago"},
      {now - 60 * s, "1 minute ago"},
      {now - 90 * s, "1 minute ago"},
      {now - 2 * m, "2 minutes ago"},
      {now - h, "1 hour ago"},
      {now - 5 * h, "5 hours ago"},
      {now - d, "1 day ago"},
      {now - 6 * d, "6 days ago"},
      {now - 7 * d, "1 week ago"},
      {now - 20 * d, "2 weeks ago"},
      {now - 45 * d, "1 month ago"},
      {now - 100 * d, "3 months ago"},
      {now - 400 * d, "1 year ago"},
      {now - 600 * d, "2 years ago"},
      {now - 3600 * d, "10 years ago"},
      {0, "a long while ago"},
      {now + 3 * s, "3 seconds from now"},
      {now + 90 * s, "1 minute from now"},
      {INT64_MAX, "a long while from now"},
      {INT64_MIN, "a long while ago"},
  };
  for (auto& [t, want] : cases) EXPECT_EQ(AgeTextAt(t, now), want) << t;
}

TEST(Texts, Duration) {
  // Hours never carry into days: 90061 = 25 * 3600 + 61.
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0s"}, {59, "59s"}, {61, "1m1s"}, {3600, "1h0m0s"}, {90061, "25h1m1s"}, {3725, "1h2m5s"}};
  for (auto& [v, want] : cases) EXPECT_EQ(DurationText(v), want) << v;
}

}  // namespace
}  // namespace torvan::pkg::api
