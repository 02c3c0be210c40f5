/*
 * Runs the OIDC provider against a live test issuer and, for broken documents, against a small web
 * server on a temporary directory. The OidcIssuer fixture starts a fresh issuer for each test,
 * mints tokens through its HTTP endpoint and supplies matching settings and claims, which the
 * tests then alter one point at a time. KeySetFetches and an injected clock make the refresh
 * interval observable without waiting. Init returns an error, which is true on failure, while
 * Verify returns a result, which is true on success.
 */
#include "pkg/authentication/oidc/oidc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "pkg/authentication/local/local.h"
#include "pkg/authentication/test_tokens.h"
#include "pkg/http/http.h"
#include "pkg/http/testing.h"

namespace torvan::pkg::authentication::oidc {
namespace {

namespace t = testing;

class OidcIssuer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = t::NodeMissing(); !why.empty()) GTEST_SKIP() << why;
    issuer_ = std::make_unique<t::Issuer>();
    // A fatal failure in SetUp keeps the test body from running against an issuer that is not
    // there.
    ASSERT_NE(issuer_->port, 0) << "the test issuer did not start";
  }
  // The issuer signs whatever claims it is sent, so tests can ask for tokens that are expired or
  // meant for others. A failed request marks the test as failed and gives an empty token.
  std::string Mint(const nlohmann::json& claims, const std::string& kid = "k1") {
    auto tok = http::GetString({}, issuer_->Url() + "/mint?kid=" + kid + "&claims=" + t::Base64Url(claims.dump()));
    EXPECT_TRUE(tok) << tok.error().Text();
    return tok ? *tok : "";
  }
  std::shared_ptr<config::AuthenticationOidcConfig> Settings() {
    auto c = std::make_shared<config::AuthenticationOidcConfig>();
    c->Issuer = issuer_->Url();
    c->ClientID = "torvan-client";
    return c;
  }
  // A set that passes every check for ten minutes; tests start from it and change only what they
  // are about.
  nlohmann::json Claims() {
    return {{"iss", issuer_->Url()}, {"aud", "torvan-client"}, {"sub", "app-1"}, {"exp", local::UnixNow() + 600}};
  }
  std::unique_ptr<t::Issuer> issuer_;
};

TEST_F(OidcIssuer, ChecksIssuerAudienceAndExpiry) {
  OIDC o;
  ASSERT_FALSE(o.Init({}, Settings()));
  // This one fetch is Init's own.
  EXPECT_EQ(o.KeySetFetches(), 1u);

  auto ok = o.Verify({}, Mint(Claims()));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->Subject, "app-1");
  EXPECT_EQ(ok->Audience, std::vector<std::string>{"torvan-client"});

  auto list = Claims();
  list["aud"] = {"other", "torvan-client"};
  auto l = o.Verify({}, Mint(list));
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ(l->Audience, (std::vector<std::string>{"other", "torvan-client"}));

  // The patch is merged into valid claims. Only the start of the error is compared, since some
  // messages end in values that change from run to run.
  struct Case {
    const char* name;
    nlohmann::json patch;
    std::string err_prefix;
  };
  for (const Case& c : std::vector<Case>{
           {"audience", {{"aud", {"other"}}}, "verify jwt token error, oidc: expected audience \"torvan-client\" got \"other\""},
           {"issuer", {{"iss", "https://elsewhere"}}, "verify jwt token error, oidc: id token issued by a different provider"},
           {"expired", {{"exp", local::UnixNow() - 10}}, "verify jwt token error, oidc: token is expired"},
           {"no expiry", {{"exp", nullptr}}, "verify jwt token error, oidc: token is expired"},
           {"bad sub", {{"sub", 5}}, "error parsing standart claims, "},
       }) {
    SCOPED_TRACE(c.name);
    auto claims = Claims();
    // In a merge patch null removes the member, so the "no expiry" case has no "exp" at all, which
    // decodes to 0 and is refused as expired.
    claims.merge_patch(c.patch);
    auto r = o.Verify({}, Mint(claims));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text().substr(0, c.err_prefix.size()), c.err_prefix) << r.error().Text();
  }
  auto bad = Mint(Claims());
  // Changes the low bit of the signature's third letter. The outcome is another base64url letter
  // or a character outside that alphabet, and either must be refused.
  bad[bad.rfind('.') + 3] ^= 1;
  EXPECT_FALSE(o.Verify({}, bad));
  EXPECT_FALSE(o.Verify({}, "not.a.token"));
}

TEST_F(OidcIssuer, SkipFlagsAreHonoured) {
  auto s = Settings();
  s->SkipClientIDCheck = s->SkipIssuerCheck = s->SkipExpiryCheck = s->InsecureSkipSignatureCheck = true;
  OIDC o;
  ASSERT_FALSE(o.Init({}, s));
  auto claims = Claims();
  // Audience, issuer and expiry would each be refused if its flag were off. The checks of "nbf"
  // and "iat" have no flag.
  claims.merge_patch({{"aud", "x"}, {"iss", "y"}, {"exp", 1}});
  std::string tok = Mint(claims);
  // Another base64url letter: the signature stays well-formed but wrong.
  char& c = tok[tok.rfind('.') + 3];
  c = c == 'A' ? 'B' : 'A';
  auto r = o.Verify({}, tok);
  EXPECT_TRUE(r) << r.error().Text();
}

TEST_F(OidcIssuer, UnknownKeyIdFetchesTheKeySetAtMostOncePerInterval) {
  OIDC o;
  int64_t now = local::UnixNow();
  // The clock is read through a reference, so changing now below moves the provider's time. It is
  // set before Init so that the first fetch is stamped with it too.
  o.SetClock([&now] { return now; });
  auto s = Settings();
  s->KeySetRefreshSeconds = 30;
  ASSERT_FALSE(o.Init({}, s));
  // Minted before the rotation, while the set that Init fetched has no key of this id.
  std::string k2 = Mint(Claims(), "k2");
  // Within the interval of the start's fetch, many unknown key ids fetch
  // nothing.
  for (int i = 0; i < 50; i++) {
    auto before = o.Verify({}, k2);
    ASSERT_FALSE(before);
    EXPECT_NE(before.error().Text().find("no key in the key set has kid \"k2\""), std::string::npos)
        << before.error().Text();
  }
  EXPECT_EQ(o.KeySetFetches(), 1u);

  // Past it, one fetch; then quiet again for the next interval.
  ASSERT_TRUE(http::GetString({}, issuer_->Url() + "/rotate"));
  // Exactly 30 seconds after the first fetch, the interval is over: the limit holds only while
  // fewer than 30 have passed.
  now += 30;
  auto after = o.Verify({}, k2);
  EXPECT_TRUE(after) << after.error().Text();
  EXPECT_EQ(o.KeySetFetches(), 2u);
  // Cycles through the ids k3, k4 and k5. A different unknown id does not get a fetch of its own,
  // because the interval belongs to the provider and not to the id.
  for (int i = 0; i < 50; i++) EXPECT_FALSE(o.Verify({}, Mint(Claims(), "k" + std::to_string(3 + i % 3))));
  EXPECT_EQ(o.KeySetFetches(), 2u);
  // Known keys, with and without a key id, need no fetch.
  EXPECT_TRUE(o.Verify({}, Mint(Claims(), "k1")));
  EXPECT_TRUE(o.Verify({}, Mint(Claims(), "none")));
  // 29 seconds after the second fetch it is still too early; the next step makes it 30.
  now += 29;
  EXPECT_FALSE(o.Verify({}, Mint(Claims(), "k9")));
  EXPECT_EQ(o.KeySetFetches(), 2u);
  now += 1;
  EXPECT_FALSE(o.Verify({}, Mint(Claims(), "k9")));
  // The fetch counts although it brought no key named k9, and so it starts a new interval.
  EXPECT_EQ(o.KeySetFetches(), 3u);
}

TEST_F(OidcIssuer, TokensDatedAheadOfTheClockAreRefused) {
  OIDC o;
  ASSERT_FALSE(o.Init({}, Settings()));
  // The provider uses the real clock here, so the offsets are chosen to leave room for a slow run:
  // an hour ahead stays far beyond the 60 seconds of leeway.
  int64_t now = local::UnixNow();
  struct Case {
    const char* claim;
    int64_t at;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{"nbf", now + 3600, false},
                                         {"iat", now + 3600, false},
                                         {"nbf", now + 5, true},  // within the leeway
                                         {"iat", now - 5, true},
                                         {"nbf", now - 3600, true}}) {
    auto claims = Claims();
    claims[c.claim] = c.at;
    auto r = o.Verify({}, Mint(claims));
    EXPECT_EQ(r.has_value(), c.ok) << c.claim << " " << c.at - now << ": " << (r ? "" : r.error().Text());
    // Both refusals share this start, the rest depending on whether "nbf" or "iat" was ahead.
    if (!c.ok && !r) {
      EXPECT_TRUE(r.error().Text().starts_with("verify jwt token error, oidc: token ")) << r.error().Text();
    }
  }
}

TEST_F(OidcIssuer, DiscoveryFailures) {
  OIDC wrong;
  auto s = Settings();
  s->Issuer += "/";  // names the issuer differently than its document
  // The document is still found, as Init drops the slash from the address, but the issuer names
  // are compared exactly.
  EXPECT_NE(wrong.Init({}, s).Text().find("issuer did not match"), std::string::npos);

  OIDC none;
  EXPECT_EQ(none.Init({}, nullptr).Text(), "no oidc config provided");

  // Taken while the issuer is running, because Settings asks issuer_ for its address.
  auto d = Settings();
  issuer_.reset();  // the issuer is down
  OIDC down;
  // The address is valid but nothing answers, so Init has to return the fetch error.
  EXPECT_TRUE(down.Init({}, d));
  EXPECT_FALSE(down.Verify({}, "a.b.c"));
}

// Discovery and key-set documents whose fields have the wrong types give an
// error or are skipped, never an exception out of Init.
TEST(OidcDiscovery, FieldsOfTheWrongTypeAreRefused) {
  // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/oidc-doc-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::filesystem::path dir = tmpl;
  std::filesystem::create_directories(dir / ".well-known");
  http::testing::PythonServer web(dir.string());
  if (!web.ok()) GTEST_SKIP() << "no python3";
  std::string issuer = "http://127.0.0.1:" + std::to_string(web.port());
  // The temporary stream closes at the end of the statement, so the file is complete before Init
  // asks for it.
  std::ofstream(dir / "keys.json") << R"({"keys": [{"use": 5, "kty": 1, "kid": [], "alg": {}}]})";
  std::string good = R"({"issuer": ")" + issuer + R"(", "jwks_uri": ")" + issuer + R"(/keys.json"})";
  struct Case {
    std::string doc, error;  // error empty: Init succeeds
  } cases[] = {
      {R"({"issuer": {"url": "x"}, "jwks_uri": "x"})", "issuer did not match"},
      {R"({"issuer": ")" + issuer + R"(", "jwks_uri": 7})", "names no jwks_uri"},
      {good, ""},  // the key with a non-text "use" is skipped
  };
  for (const auto& c : cases) {
    // Each case overwrites the discovery document, and a new provider then reads it through the
    // same server.
    std::ofstream(dir / ".well-known" / "openid-configuration") << c.doc;
    auto cfg = std::make_shared<config::AuthenticationOidcConfig>();
    cfg->Issuer = issuer;
    cfg->ClientID = "torvan-client";
    OIDC o;
    base::Error err = o.Init({}, cfg);
    // In the passing case the only key is skipped and the stored set is empty. Init accepts that,
    // since it asks only for an object with a "keys" array.
    if (c.error.empty())
      EXPECT_FALSE(err) << c.doc << " -> " << err.Text();
    else
      EXPECT_NE(err.Text().find(c.error), std::string::npos) << c.doc << " -> " << err.Text();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace torvan::pkg::authentication::oidc
