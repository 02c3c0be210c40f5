// A bounded random-input decode run over all 39 records: random bytes and
// mutations of valid encodings. Nothing may crash or read past its input (run
// it in a TORVAN_ASAN build to check the latter); what decodes must re-encode
// to bytes that decode to an equal record. TORVAN_FUZZ_SEED and
// TORVAN_FUZZ_ROUNDS (inputs per record) make longer runs by hand.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "protobuf/codec_table.h"
#include "protobuf/fuzz_mutate.h"

namespace torvan::protobuf {
namespace {

TEST(Fuzz, RandomInputsNeverCrashAndRoundTrip) {
  const char* seed = std::getenv("TORVAN_FUZZ_SEED");
  const char* rounds_env = std::getenv("TORVAN_FUZZ_ROUNDS");
  const int rounds = rounds_env ? std::atoi(rounds_env) : 5000;
  std::mt19937_64 rng(seed ? std::strtoull(seed, nullptr, 10) : 4242);
  std::vector<std::string> corpus;
  for (const MessageInfo* mi : AllMessages()) {
    for (int round = 0; round < rounds; round++) {
      std::string in;
      if (corpus.empty() || rng() % 3 == 0) {
        in.resize(rng() % 64);
        for (char& c : in) c = static_cast<char>(rng());
      } else {
        in = Mutate(rng, corpus[rng() % corpus.size()]);
      }
      // Decode from a heap copy of exactly the input's size, so that a read
      // past the end is caught by the address sanitizer.
      std::unique_ptr<char[]> buf(new char[in.size()]);
      std::memcpy(buf.get(), in.data(), in.size());
      void* rec = mi->ops->create();
      base::Error err = codec::Decode(*mi, rec, buf.get(), in.size());
      if (!err) {
        std::string out = codec::Marshal(*mi, rec);
        ASSERT_EQ(out.size(), codec::Size(*mi, rec)) << mi->name;
        void* back = mi->ops->create();
        ASSERT_FALSE(codec::Decode(*mi, back, out.data(), out.size())) << mi->name;
        EXPECT_TRUE(text::Equal(*mi, rec, back)) << mi->name;
        EXPECT_EQ(codec::Marshal(*mi, back).size(), out.size()) << mi->name;
        mi->ops->destroy(back);
        if (!out.empty() && corpus.size() < 4096) corpus.push_back(out);
        // The text forms render whatever decoded.
        EXPECT_FALSE(text::Compact(*mi, rec).empty());
        EXPECT_FALSE(text::Literal(*mi, rec).empty());
      }
      mi->ops->destroy(rec);
    }
  }
  EXPECT_GT(corpus.size(), 100u);
}

}  // namespace
}  // namespace torvan::protobuf
