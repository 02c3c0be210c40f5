#include "base/sync.h"
#include "broker/pkg/nuid/nuid.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string_view>
#include <unordered_set>

#include "base/go.h"

namespace torvan::broker::pkg::nuid {
namespace {

int64_t SeqValue(std::string_view id) {
  int64_t v = 0;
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
  EXPECT_EQ(n.Next().substr(12), "000000000z");
  n.set_state(29, 33);
  EXPECT_EQ(n.Next().substr(12), "0000000010");
  n.set_state(kMaxSeq - 1 - 33, 33);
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

}  // namespace
}  // namespace torvan::broker::pkg::nuid
