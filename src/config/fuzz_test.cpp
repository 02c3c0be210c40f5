// Bounded random-mutation run over the configuration readers: every text, in
// every format, must end in a decoded record or an error, never a crash, an
// exception or undefined behaviour. Run it under the address and undefined-
// behaviour sanitizers (make asan). TORVAN_FUZZ_SEED and TORVAN_FUZZ_ROUNDS
// make longer runs by hand.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/store.h"

namespace torvan::config {
namespace {

struct Seed {
  const char* format;
  std::string text;
};

const std::vector<Seed> kSeeds = {
    {"yaml", "Host: h\nApi:\n  Port: 8080\n  Enable: true\nLog:\n  Level: 2\n  FilePath: \"/tmp/x\"\n"},
    {"yaml", "Broker:\n  MaxPayload: 1024\n  WriteDeadline: 2000\nCluster: {Enable: false, Routes: \"a:1,b:2\"}\n"},
    {"toml", "Host = \"h\"\n[Api]\nPort = 8080\nEnable = true\n[Log]\nLevel = 2\n"},
    {"json", R"({"Host":"h","Api":{"Port":8080,"Enable":true},"Log":{"Level":2,"FileEnable":false}})"},
    {"properties", "Host=h\nApi.Port=8080\nApi.Enable=true\n# comment\nLog.Level : 2\n"},
    {"env", "HOST=h\nAPI_PORT=8080\nexport API_ENABLE=true\nLOG_LEVEL=\"2\"\n"},
    {"ini", "Host=h\n[Api]\nPort=8080\nEnable=true\n; comment\n[Log]\nLevel=2\n"},
};

const std::vector<std::string> kTokens = {
    "{", "}", "[", "]", "\"", "'", ":", "=", "\n", "  ", "\t", "#", ";", ",", ".", "-", "- ", "&a", "*a", "!!str ",
    "|", ">", "\\", "\\u", "\\x", "9223372036854775808", "-1", "1e999", "0x10", "true", "null", "~", "[Api]",
    "Api.", "Port", "Api:\n  Port: ", "\xff", "\xc3\x28", "\xe2\x80\xa8", std::string(1, '\0'), "\r\n", "export "};

std::string Mutate(std::string s, std::mt19937_64& rng) {
  int steps = 1 + static_cast<int>(rng() % 6);
  for (int i = 0; i < steps; i++) {
    size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 4) {
      case 0: s.insert(at, kTokens[rng() % kTokens.size()]); break;
      case 1:
        if (at < s.size()) s.erase(at, 1 + rng() % 8);
        break;
      case 2:
        if (at < s.size()) s[at] = static_cast<char>(rng());
        break;
      default: {
        const std::string& other = kSeeds[rng() % kSeeds.size()].text;
        s.insert(at, other.substr(rng() % other.size(), rng() % 24));
      }
    }
  }
  return s;
}

TEST(ConfigFuzz, MutatedTextsInEveryFormatNeverCrash) {
  const char* seed = std::getenv("TORVAN_FUZZ_SEED");
  const char* rounds_env = std::getenv("TORVAN_FUZZ_ROUNDS");
  const int rounds = rounds_env ? std::atoi(rounds_env) : 800;
  std::mt19937_64 rng(seed ? std::strtoull(seed, nullptr, 10) : 1101);
  const GetEnvFn noEnv = [](const char*) -> const char* { return nullptr; };
  int decoded = 0;
  for (const Seed& s : kSeeds) {
    for (int i = 0; i < rounds; i++) {
      std::string text = i == 0 ? s.text : Mutate(s.text, rng);
      // A text of one format is also fed to the others now and then.
      const char* format = rng() % 8 == 0 ? kSeeds[rng() % kSeeds.size()].format : s.format;
      Store st;
      Config c = GetDefaultConfig();
      EXPECT_NO_THROW({
        if (!st.ReadText(text, format) && !st.Decode(c, noEnv, false)) {
          decoded++;
          (void)ToJson(c, true);
        }
      }) << format << ": " << text;
    }
  }
  EXPECT_GT(decoded, 0);  // the run reaches the decoder, not only the parsers
}

}  // namespace
}  // namespace torvan::config
