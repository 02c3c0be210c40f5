// Bounded random-mutation run over the lexer and the parser: every input must
// end with a value tree or an error, never a crash or a hang. Run it under
// AddressSanitizer (-DTORVAN_ASAN=ON) for memory errors.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "broker/server/vuzivo/conf/lex.h"
#include "broker/server/vuzivo/conf/parse.h"

namespace torvan::broker::server::vuzivo::conf {
namespace {

const std::vector<std::string> kSeeds = {
    "port: 4222\nhost = \"0.0.0.0\"\n",
    "cluster {\n  listen: \":6222\"\n  routes: [\n    rivu://a:6222 # first\n    'rivu://b:6222'\n  ]\n}\n",
    "authorization { users: [ {user: a, password: $2a$11$abc}, {nkey: UABC} ] timeout: 0.5 }",
    "a: 1k\nb: 2MB\nc: -5g\nd: 1.5\ne: 2019-01-02T03:04:05Z\nf: 1.2.3.4:80\ng: 10s\n",
    "x: 1\nm { y: $x, z: [1, [2, {q: $x}]] }\n// comment\n",
    "block: (\nline one\n  line two)\n)\n",
    "s: \"esc \\t \\n \\x41 \\\\ \\\"\"\nt: 'raw \\t'\nu: on\nv: NO\n",
    "{ a: 1; b: 2, c: 3 }\n",
    "include 'nothere.conf'\nm { include \"x.conf\" }\n",
};

const std::vector<std::string> kTokens = {"{", "}", "[", "]", "\"", "'", "(", "\n)\n", "\\", "\\x", "\\x4", "$",
                                          "$x", "$2a$", "include ", "\n", ":", "=", "#", "//", "/", "-", ".",
                                          "1k", "1kb", "2019-", "T", "Z", ",", ";", " ", "\t", "\r", std::string(1, '\0'),
                                          "\xc3\xa9", "\xff", "\xe2\x80\xa8", "9999999999999999999999", "true"};

std::string mutate(std::string s, std::mt19937& rng) {
  std::uniform_int_distribution<int> op(0, 4);
  int steps = 1 + static_cast<int>(rng() % 8);
  for (int i = 0; i < steps; i++) {
    size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (op(rng)) {
      case 0:  // insert a token
        s.insert(at, kTokens[rng() % kTokens.size()]);
        break;
      case 1:  // delete a run
        if (!s.empty() && at < s.size()) s.erase(at, 1 + rng() % 8);
        break;
      case 2:  // flip a byte
        if (!s.empty() && at < s.size()) s[at] = static_cast<char>(rng());
        break;
      case 3:  // splice another seed in
        s.insert(at, kSeeds[rng() % kSeeds.size()].substr(0, rng() % 40));
        break;
      case 4:  // duplicate a slice (nesting)
        if (!s.empty() && at < s.size()) s.insert(at, s.substr(at, 1 + rng() % 32));
        break;
    }
    if (s.size() > 4096) s.resize(4096);
  }
  return s;
}

TEST(Fuzz, LexerAndParserEndOnEveryInput) {
  std::mt19937 rng(20261215);
  std::vector<std::string> corpus = kSeeds;
  size_t errors = 0;
  for (int i = 0; i < 40000; i++) {
    std::string in = mutate(corpus[rng() % corpus.size()], rng);
    lexer lx(in);
    int n = 0;
    for (; n < 100000; n++) {
      item it = lx.nextItem();
      if (it.typ == itemType::EOF_ || it.typ == itemType::Error) break;
    }
    ASSERT_LT(n, 100000) << "lexer did not end";
    auto plain = Parse(in);
    auto checked = ParseWithChecks(in, "fuzz.conf");
    ASSERT_EQ(plain.has_value(), checked.has_value()) << in;
    if (!plain) errors++;
    else if (corpus.size() < 200) corpus.push_back(in);
  }
  // Most mutations break the text; some must survive.
  EXPECT_GT(errors, 0u);
  EXPECT_GT(corpus.size(), kSeeds.size());
}

}  // namespace
}  // namespace torvan::broker::server::vuzivo::conf
