/*
 * Runs the local provider against tokens minted by the test_tokens helpers and against malformed
 * ones written by hand. The LocalTokens suite generates its RSA and EC key pairs once for all its
 * tests, which skip when NodeMissing gives a reason; the LocalOptions tests need no key pairs. A
 * test that verifies tokens first gives a Local its settings through Init, then compares the
 * claims or the error text from Verify. An error is true when something failed, so ASSERT_FALSE
 * around Init demands success.
 */
#include "pkg/authentication/local/local.h"

#include <gtest/gtest.h>

#include <map>

#include "pkg/authentication/test_tokens.h"

namespace torvan::pkg::authentication::local {
namespace {

namespace t = testing;

// Building the JSON with the library escapes the line breaks of a PEM key, which would be invalid
// inside a JSON string.
std::string Settings(const std::string& method, const std::string& key) {
  return nlohmann::json{{"method", method}, {"key", key}}.dump();
}

class LocalTokens : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning early leaves dir_ null and keys_ empty. That is harmless, as SetUp then skips each
    // test and deleting a null pointer does nothing.
    if (!t::NodeMissing().empty()) return;
    dir_ = new t::TempDir();
    // The first name is the one the tests look up in keys_, the second is the kind handed to
    // GenKey.
    for (auto [name, kind] : std::map<std::string, std::string>{{"rsa", "rsa"}, {"p256", "P-256"}, {"p384", "P-384"}, {"p521", "P-521"}})
      (*keys_)[name] = t::GenKey(*dir_, kind, name);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the tests use dir_ and keys_ without
    // checking them.
    if (auto why = t::NodeMissing(); !why.empty()) GTEST_SKIP() << why;
  }
  static inline t::TempDir* dir_ = nullptr;
  static inline auto* keys_ = new std::map<std::string, t::KeyPair>();
};

TEST_F(LocalTokens, EveryMethodVerifiesTokensOfJose) {
  struct Case {
    std::string alg, key;  // key: a name in keys_, or the HMAC secret
  };
  // Each ES method needs its own curve, and ES512 goes with P-521, not with a 512-bit curve.
  const std::vector<Case> cases = {{"HS256", "s3cret"}, {"HS384", "s3cret"}, {"HS512", "s3cret"},
                                   {"RS256", "rsa"},    {"RS384", "rsa"},    {"RS512", "rsa"},
                                   {"ES256", "p256"},   {"ES384", "p384"},   {"ES512", "p521"}};
  int64_t now = UnixNow();
  nlohmann::json claims = {{"sub", "client-1"}, {"aud", "torvan"}, {"exp", now + 600}, {"iat", now}, {"jti", "j1"}};
  std::vector<t::MintJob> jobs;
  for (const auto& c : cases) {
    t::MintJob j{c.alg, "", "", claims, nlohmann::json::object()};
    // The first letter tells the HMAC methods, which sign with the secret itself, from those that
    // sign with a private key file.
    if (c.alg[0] == 'H') j.secret = c.key;
    else j.key_file = (*keys_)[c.key].private_file;
    jobs.push_back(j);
  }
  auto tokens = t::Mint(jobs);
  // Tokens are matched to cases by index below, so a missing one must stop the test here.
  ASSERT_EQ(tokens.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].alg);
    Local l;
    // For RSA and ECDSA the provider gets the public half of the pair that signed the token.
    std::string key = cases[i].alg[0] == 'H' ? cases[i].key : (*keys_)[cases[i].key].public_pem;
    ASSERT_FALSE(l.Init(Settings(cases[i].alg, key)));
    auto c = l.Verify({}, tokens[i]);
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ(c->Subject, "client-1");
    EXPECT_EQ(c->Audience, std::vector<std::string>{"torvan"});
    EXPECT_EQ(c->ExpiresAt, now + 600);
    EXPECT_EQ(c->Id, "j1");

    // One flipped byte of the signature, and the signature cut short.
    std::string bad = tokens[i];
    // This is the second letter after the last dot, and all its six bits belong to the signature.
    // The final letter may carry unused bits: 32 bytes take 43 letters, the last with two bits to
    // spare, so changing that one might leave the bytes the same.
    char& last = bad[bad.rfind('.') + 2];
    last = last == 'A' ? 'B' : 'A';
    EXPECT_FALSE(l.Verify({}, bad)) << "tampered signature";
    // Dropping four letters removes exactly three bytes (for HS256 43 letters become 39, and 32
    // bytes become 29), so the segment keeps a valid base64url length.
    EXPECT_FALSE(l.Verify({}, tokens[i].substr(0, tokens[i].size() - 4))) << "short signature";
  }
}

TEST_F(LocalTokens, RefusesOtherMethodsKeysAndCurves) {
  int64_t now = UnixNow();
  nlohmann::json claims = {{"sub", "c"}, {"exp", now + 600}};
  // The checks below pick these tokens by index: 0 is HS384, 1 has another secret, 2 is ES384 and
  // 3 is RS256.
  auto tokens = t::Mint({{"HS384", "s3cret", "", claims},
                         {"HS256", "other", "", claims},
                         {"ES384", "", (*keys_)["p384"].private_file, claims},
                         {"RS256", "", (*keys_)["rsa"].private_file, claims}});
  ASSERT_EQ(tokens.size(), 4u);

  Local hs;
  ASSERT_FALSE(hs.Init(Settings("HS256", "s3cret")));
  // The secret is the right one here, so only the method's name can cause the refusal.
  auto r = hs.Verify({}, tokens[0]);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "unexpected signing method: HS384");
  EXPECT_FALSE(hs.Verify({}, tokens[1])) << "another secret";
  EXPECT_EQ(hs.Verify({}, tokens[3]).error().Text(), "unexpected signing method: RS256");

  // ES256 configured with a P-384 key: a P-384 token named ES384 is refused by
  // name, and the key is refused for ES256.
  Local es;
  // Init succeeds with this key, since it hands ParsePublicKeyPEM the key family and not the
  // curve.
  ASSERT_FALSE(es.Init(Settings("ES256", (*keys_)["p384"].public_pem)));
  EXPECT_EQ(es.Verify({}, tokens[2]).error().Text(), "unexpected signing method: ES384");

  Local rs;
  // Both keys are readable PEM of the other family, and the error names the family that the
  // configured method needs.
  EXPECT_EQ(rs.Init(Settings("RS256", (*keys_)["p256"].public_pem)).Text(), "key is not a valid RSA public key");
  EXPECT_EQ(rs.Init(Settings("ES256", (*keys_)["rsa"].public_pem)).Text(), "key is not a valid ECDSA public key");
  EXPECT_FALSE(rs.Init(Settings("RS256", "not a pem")).ok());

  // The PKCS #1 form of the same RSA key ("RSA PUBLIC KEY") serves as well.
  std::string pkcs1 = dir_->file("rsa1.pub");
  // Needs the openssl command on the path; a nonzero status fails the test.
  ASSERT_EQ(std::system(("openssl rsa -pubin -in '" + (*keys_)["rsa"].public_file + "' -RSAPublicKey_out -out '" +
                         pkcs1 + "' 2>/dev/null").c_str()), 0);
  // Without this check the test could pass on a file still in the first format and prove nothing
  // about PKCS #1.
  ASSERT_NE(t::ReadAll(pkcs1).find("BEGIN RSA PUBLIC KEY"), std::string::npos);
  Local rs1;
  ASSERT_FALSE(rs1.Init(Settings("RS256", t::ReadAll(pkcs1))));
  EXPECT_TRUE(rs1.Verify({}, tokens[3]));
}

TEST_F(LocalTokens, TimeClaimsAtTheirBoundaries) {
  const int64_t T = 1'700'000'000;
  // Each of the first three tokens has a single time claim, so an error can only come from that
  // claim; the fourth has none.
  auto tokens = t::Mint({{"HS256", "k", "", {{"exp", T}}},
                         {"HS256", "k", "", {{"iat", T}}},
                         {"HS256", "k", "", {{"nbf", T}}},
                         {"HS256", "k", "", {{"sub", "no times"}}}});
  ASSERT_EQ(tokens.size(), 4u);
  Local l;
  ASSERT_FALSE(l.Init(Settings("HS256", "k")));
  struct Case {
    int token;
    int64_t now;
    std::string err;  // empty: passes
  };
  // Each limit is tried on both sides. The claim's own second T passes in all three cases, and the
  // token without time claims passes at both 0 and the largest clock value.
  for (const Case& c : std::vector<Case>{{0, T - 1, ""},
                                         {0, T, ""},
                                         {0, T + 1, "token is expired"},
                                         {1, T - 1, "token used before issued"},
                                         {1, T, ""},
                                         {2, T - 1, "token is not valid yet"},
                                         {2, T, ""},
                                         {3, 0, ""},
                                         {3, INT64_MAX, ""}}) {
    SCOPED_TRACE(::testing::Message() << "token " << c.token << " at " << c.now);
    // The lambda refers to the loop's current case, so the clock is set anew on each pass before
    // Verify runs.
    l.SetClock([&] { return c.now; });
    auto r = l.Verify({}, tokens[c.token]);
    if (c.err.empty()) EXPECT_TRUE(r) << r.error().Text();
    else EXPECT_EQ(r ? "" : r.error().Text(), c.err);
  }
}

}  // namespace

TEST(LocalOptions, JsonThenYamlThenValidate) {
  EXPECT_EQ(NewOptions(R"({"METHOD":"HS256","Key":"k"})").Method, "HS256");
  // The YAML block form keeps line breaks, the final one included, so a PEM key can be written
  // this way.
  auto y = NewOptions("method: RS256\nkey: |\n  line\n");
  EXPECT_EQ(y.Method, "RS256");
  EXPECT_EQ(y.Key, "line\n");
  auto none = NewOptions("{not json: [");
  EXPECT_EQ(none.Method, "");
  EXPECT_EQ(none.Validate().Text(), "invalid jwt signature method");
  EXPECT_EQ(NewOptions(R"({"method":"hs256","key":"k"})").Validate().Text(), "invalid jwt signature method")
      << "the table is keyed by the upper-case name";
  EXPECT_EQ(NewOptions(R"({"method":"HS256"})").Validate().Text(), "jwt public key cannot be empty");
  // Validate asks only that the key is not empty. That "k" is no PEM key comes out in Init, when
  // the key is parsed.
  EXPECT_FALSE(NewOptions(R"({"method":"ES512","key":"k"})").Validate());
}

TEST(LocalOptions, MalformedTokens) {
  Local l;
  ASSERT_FALSE(l.Init(Settings("HS256", "k")));
  // Among these are tokens with one, two and four parts where three are needed, and a payload that
  // carries padding.
  for (std::string tok : {"", "abc", "a.b", "a.b.c.d", "eyJhbGciOiJIUzI1NiJ9.e30=.AAAA", "e30.e30.AAAA",
                          "WyJ4Il0.e30.AAAA"}) {
    SCOPED_TRACE(tok);
    EXPECT_FALSE(l.Verify({}, tok));
  }
  // A header without "alg" still parses. The missing name reads as "<nil>", which matches no
  // configured method.
  EXPECT_EQ(l.Verify({}, "e30.e30.AAAA").error().Text(), "unexpected signing method: <nil>");
  // Init was not called, so the null sign_type_ makes Verify return an error before it looks at
  // the token.
  Local none;
  EXPECT_FALSE(none.Verify({}, "a.b.c"));
}

}  // namespace torvan::pkg::authentication::local
