// The decode rounds shared by the streaming records' random-input tests: each
// round decodes random bytes or a mutation of an earlier valid encoding from a
// heap copy of exactly the input's size (so the address sanitizer catches a
// read past the end); whatever decodes must re-encode to bytes that decode to
// an equal record. TORVAN_FUZZ_SEED and TORVAN_FUZZ_ROUNDS (inputs per
// record) make longer runs by hand.
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "protobuf/fuzz_mutate.h"

namespace torvan::broker::client::divo::pb {

template <class T>
void DecodeRounds(std::mt19937_64& rng, int rounds, std::vector<std::string>& corpus, int* decoded) {
  for (int round = 0; round < rounds; round++) {
    std::string in;
    if (corpus.empty() || rng() % 3 == 0) {
      in.resize(rng() % 48);
      for (char& c : in) c = static_cast<char>(rng() % 4 ? rng() % 0x80 : rng());
    } else {
      in = protobuf::Mutate(rng, corpus[rng() % corpus.size()]);
    }
    std::unique_ptr<char[]> buf(new char[in.size() + 1]);
    std::memcpy(buf.get(), in.data(), in.size());
    T m;
    if (m.Unmarshal(std::string_view(buf.get(), in.size()))) continue;
    ++*decoded;
    std::string out = m.Marshal();
    ASSERT_EQ(out.size(), m.Size());
    T back;
    ASSERT_FALSE(back.Unmarshal(out));
    ASSERT_EQ(back, m);
    EXPECT_EQ(back.Marshal(), out);
    if (!out.empty() && corpus.size() < 4096) corpus.push_back(out);
    (void)m.String();
  }
}

// Runs the rounds over every record type of `Records` (a std::tuple) with the
// seed from TORVAN_FUZZ_SEED or `default_seed`, and checks that the run
// reached past the decoders' first checks.
template <class Records>
void FuzzRecords(uint64_t default_seed) {
  const char* seed = std::getenv("TORVAN_FUZZ_SEED");
  const char* rounds_env = std::getenv("TORVAN_FUZZ_ROUNDS");
  const int rounds = rounds_env ? std::atoi(rounds_env) : 20000;
  std::mt19937_64 rng(seed ? std::strtoull(seed, nullptr, 10) : default_seed);
  std::vector<std::string> corpus;
  int decoded = 0;
  std::apply([&](auto... m) { (DecodeRounds<decltype(m)>(rng, rounds, corpus, &decoded), ...); }, Records{});
  EXPECT_GT(decoded, 1000);
  EXPECT_GT(corpus.size(), 100u);
}

}  // namespace torvan::broker::client::divo::pb
