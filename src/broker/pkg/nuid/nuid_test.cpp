/*
 * Checks the identifier generators and the random text against the alphabet and the constants of
 * the header. One helper turns the ten sequence characters back into a number, so tests can
 * compare an identifier with the generator's state; another checks length and alphabet. Edge cases
 * are reached by placing sequence and step just before the next identifier is taken, since Next
 * adds the step first.
 */
#include "base/sync.h"
#include "broker/pkg/nuid/nuid.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_set>

#include "base/go.h"

namespace torvan::broker::pkg::nuid {
namespace {

int64_t SeqValue(std::string_view id) {
  int64_t v = 0;
  // Base 62, most significant digit first: "0000000010" gives 1 * 62 + 0 = 62.
  for (char c : id.substr(kPreLen)) v = v * kBase + static_cast<int64_t>(std::string_view(kDigits).find(c));
  return v;
}

void ExpectWellFormed(const std::string& id) {
  ASSERT_EQ(id.size(), 22u) << id;
  EXPECT_EQ(id.find_first_not_of(kDigits), std::string::npos) << id;
}

TEST(Nuid, FormatPrefixAndStep) {
  NUID n = NUID::New();
  EXPECT_GE(n.inc(), 33);
  EXPECT_LE(n.inc(), 332);
  std::string a = n.Next(), b = n.Next();
  ExpectWellFormed(a);
  ExpectWellFormed(b);
  EXPECT_EQ(a.substr(0, 12), b.substr(0, 12));
  EXPECT_EQ(SeqValue(b) - SeqValue(a), n.inc());
  EXPECT_EQ(SeqValue(b), n.seq());
  ExpectWellFormed(Next());
}

TEST(Nuid, SequenceDigits) {
  NUID n = NUID::New();
  n.set_state(28, 33);
  // 28 + 33 = 61, the last digit of the alphabet; one more carries into the next place.
  EXPECT_EQ(n.Next().substr(12), "000000000z");
  n.set_state(29, 33);
  EXPECT_EQ(n.Next().substr(12), "0000000010");
  n.set_state(kMaxSeq - 1 - 33, 33);
  // Lands on kMaxSeq - 1, the largest value that keeps its prefix.
  EXPECT_EQ(n.Next().substr(12), "zzzzzzzzzz");
}

TEST(Nuid, RollOverDrawsNewPrefix) {
  NUID n = NUID::New();
  std::string before = n.Next();
  n.set_state(kMaxSeq - 1, 33);
  std::string after = n.Next();
  ExpectWellFormed(after);
  EXPECT_NE(before.substr(0, 12), after.substr(0, 12));
  EXPECT_GE(n.seq(), 0);
  EXPECT_LT(n.seq(), kMaxSeq);
  // After a roll-over the new start is used as drawn, without adding the step.
  EXPECT_EQ(SeqValue(after), n.seq());
  EXPECT_GE(n.inc(), 33);
  EXPECT_LE(n.inc(), 332);
}

TEST(Nuid, GeneratorsDifferAndGlobalIsUniqueAcrossThreads) {
  EXPECT_NE(NUID::New().Next().substr(0, 12), NUID::New().Next().substr(0, 12));

  constexpr int kThreads = 8, kEach = 5000;
  base::Mutex mu;
  std::unordered_set<std::string> seen;
  base::WaitGroup wg;
  for (int t = 0; t < kThreads; t++) {
    wg.Add();
    base::Go([&] {
      std::vector<std::string> mine;
      mine.reserve(kEach);
      // Collected without mu, so the tasks contend on the generator's own lock.
      for (int i = 0; i < kEach; i++) mine.push_back(Next());
      {
        std::lock_guard<base::Mutex> l(mu);
        seen.insert(mine.begin(), mine.end());
      }
      wg.Done();
    });
  }
  ASSERT_TRUE(wg.WaitUntil(base::DeadlineIn(std::chrono::seconds(30))));
  EXPECT_EQ(seen.size(), size_t(kThreads) * kEach);
}

// Random texts use the whole alphabet about evenly (no character is favoured
// by the byte-to-character mapping) and never repeat.
TEST(Nuid, RandomTextIsUniformOverTheAlphabet) {
  std::map<char, int> counts;
  std::set<std::string> seen;
  constexpr int kDraws = 20000, kLen = 8;
  for (int i = 0; i < kDraws; i++) {
    std::string t = RandomText(kLen);
    ASSERT_EQ(t.size(), size_t(kLen));
    for (char c : t) {
      ASSERT_NE(std::string_view(kDigits).find(c), std::string_view::npos) << t;
      // Taking every byte modulo 62 would give the first eight characters five byte values each
      // and the others four: about 3125 hits against 2500, beyond the upper bound below.
      counts[c]++;
    }
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), size_t(kDraws));
  // A character never drawn has no entry, so the loop below would miss it.
  ASSERT_EQ(counts.size(), size_t(kBase));
  // Each character expects 2580 hits (sd about 50): a mapping that favoured
  // some by a quarter would fall far outside.
  for (auto [c, n] : counts) EXPECT_TRUE(n > 2200 && n < 3000) << c << ": " << n;
  EXPECT_EQ(RandomText(0), "");
  // More than the 64-byte buffer in RandomText, so it takes several rounds.
  EXPECT_EQ(RandomText(100).size(), 100u);
}

}  // namespace
}  // namespace torvan::broker::pkg::nuid
