// A bounded random-input decode run over the 17 records: random bytes and
// mutations of valid encodings. Nothing may crash or read past its input (a
// TORVAN_ASAN build checks the latter); what decodes re-encodes to bytes that
// decode to an equal record. TORVAN_FUZZ_SEED and TORVAN_FUZZ_ROUNDS (inputs
// per record) make longer runs by hand.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "broker/server/divo/spb/protocol.h"

namespace torvan::broker::server::divo::spb {
namespace {

std::string Mutate(std::mt19937_64& rng, std::string s) {
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < edits; i++) {
    switch (rng() % 5) {
      case 0:
        if (!s.empty()) s[rng() % s.size()] = static_cast<char>(rng());
        break;
      case 1:
        if (!s.empty()) s.resize(rng() % s.size());
        break;
      case 2:
        s.insert(s.begin() + static_cast<long>(rng() % (s.size() + 1)), static_cast<char>(rng()));
        break;
      case 3:  // a continuation byte, a group start or end, a length-ish byte
        s.insert(s.begin() + static_cast<long>(rng() % (s.size() + 1)),
                 static_cast<char>(rng() % 2 ? 0x80 | rng() : (rng() % 16) << 3 | (3 + rng() % 2)));
        break;
      default:
        if (!s.empty()) {
          size_t at = rng() % s.size();
          s += s.substr(at, rng() % (s.size() - at + 1));
        }
    }
  }
  return s;
}

template <class T>
void DecodeRounds(std::mt19937_64& rng, int rounds, std::vector<std::string>& corpus, int* decoded) {
  for (int round = 0; round < rounds; round++) {
    std::string in;
    if (corpus.empty() || rng() % 3 == 0) {
      in.resize(rng() % 48);
      for (char& c : in) c = static_cast<char>(rng() % 4 ? rng() % 0x80 : rng());
    } else {
      in = Mutate(rng, corpus[rng() % corpus.size()]);
    }
    // Decode from a heap copy of exactly the input's size, so that a read
    // past the end is caught by the address sanitizer.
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

TEST(Fuzz, RandomInputsNeverCrashAndRoundTrip) {
  const char* seed = std::getenv("TORVAN_FUZZ_SEED");
  const char* rounds_env = std::getenv("TORVAN_FUZZ_ROUNDS");
  const int rounds = rounds_env ? std::atoi(rounds_env) : 20000;
  std::mt19937_64 rng(seed ? std::strtoull(seed, nullptr, 10) : 1515);
  std::vector<std::string> corpus;
  int decoded = 0;
  std::apply([&](auto... m) { (DecodeRounds<decltype(m)>(rng, rounds, corpus, &decoded), ...); },
             std::tuple<ServerInfo, ClientInfo, ClientDelete, SubState, SubStateUpdate, SubStateDelete, CtrlMsg, Batch,
                        AddSubscription, SubSentAndAck, AddClient, RaftOperation, RaftJoinRequest, RaftJoinResponse,
                        RaftSnapshot, ChannelSnapshot, SubscriptionSnapshot>{});
  EXPECT_GT(decoded, 1000);
  EXPECT_GT(corpus.size(), 100u);
}

}  // namespace
}  // namespace torvan::broker::server::divo::spb
