/*
 * Tests the service from configuration to verified claims, with local keys, key files, an OIDC
 * issuer and broken settings. A movable clock makes the cache visible: a token is presented at a
 * time when the provider would refuse it, so success proves a cached answer. The tests that need
 * Node skip themselves when it is missing. The last one checks only how claims are carried on a
 * context.
 */
#include "services/authentication/authentication.h"

#include <gtest/gtest.h>

#include "base/go.h"
#include "pkg/authentication/local/local.h"
#include "pkg/authentication/test_tokens.h"
#include "pkg/entities/errors.h"
#include "pkg/http/http.h"

namespace torvan::services::authentication {
namespace {

namespace t = pkg::authentication::testing;
using pkg::authentication::local::UnixNow;

// Key and file are both set, the file empty by default, so a test picks the key source by leaving
// the other empty.
config::Config Jwt(const std::string& sig, const std::string& key, const std::string& file = "") {
  config::Config c;
  c.Authentication.Enable = true;
  c.Authentication.JwtConfig->SignatureType = sig;
  c.Authentication.JwtConfig->Key = key;
  c.Authentication.JwtConfig->FilePath = file;
  return c;
}

TEST(Authenticate, LowerCaseMethodCacheAndExpiry) {
  auto c = Jwt("hs256", "secret");
  c.Authentication.Type = "oidc";  // the JWT settings win
  c.Authentication.Config = R"({"issuer":"http://127.0.0.1:1","clientID":"x"})";
  auto [svc, err] = CreateAuthenticationService({}, c);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(svc->Kind(), "local");
  const int64_t T = 1'700'000'000;
  int64_t now = T;
  // Captured by reference: assigning to now moves the time for the cache and the provider at once.
  svc->SetClock([&] { return now; });

  std::string tok = t::SignHmac("HS256", "secret", {{"sub", "app"}, {"iat", T}, {"exp", T + 10}});
  auto first = svc->Authenticate(tok);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first.value()->StandardClaims.Subject, "app");
  EXPECT_EQ(first.value()->ClientID, "");

  // Before "iat" the provider would refuse it: only the cache can answer.
  now = T - 5;
  auto hit = svc->Authenticate(tok);
  ASSERT_TRUE(hit) << "served from the cache";
  // The same object, not an equal one: a fresh verification would have allocated new claims.
  EXPECT_EQ(hit->get(), first->get());

  now = T + 10;  // not before the expiry: verified again, still valid at the boundary
  auto again = svc->Authenticate(tok);
  ASSERT_TRUE(again);
  // A new object shows that the provider ran. These claims are not stored, as "exp" equals the
  // current time, so the call at T + 11 goes to the provider too.
  EXPECT_NE(again->get(), first->get());
  now = T + 11;
  auto expired = svc->Authenticate(tok);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().Text(), "Error 421: authentication verification failed, token is expired");
  EXPECT_TRUE(expired.error().Is(pkg::entities::ErrAuthVerificationFailed));

  // Without "exp": verified on every call, never from the cache.
  now = T;
  std::string no_exp = t::SignHmac("HS256", "secret", {{"sub", "app"}, {"iat", T}});
  ASSERT_TRUE(svc->Authenticate(no_exp));
  now = T - 1;
  // One second before "iat" the provider refuses the token. Had the success at T been cached, this
  // call would have passed.
  EXPECT_EQ(svc->Authenticate(no_exp).error().Text(),
            "Error 421: authentication verification failed, token used before issued");

  // Signed with the right secret, yet refused: only the configured method is accepted.
  EXPECT_EQ(svc->Authenticate(t::SignHmac("HS384", "secret", {{"sub", "app"}})).error().Text(),
            "Error 421: authentication verification failed, unexpected signing method: HS384");
  EXPECT_FALSE(svc->Authenticate(""));
}

TEST(Authenticate, KeyFromFileUnchanged) {
  t::TempDir dir;
  // The key is seven bytes with the line break. The token signed with all seven passes and the one
  // signed with the six visible letters fails, so nothing trims the file.
  t::WriteAll(dir.path / "key", "secret\n");
  auto c = Jwt("HS256", "", dir.file("key"));
  auto [svc, err] = CreateAuthenticationService({}, c);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(svc->Authenticate(t::SignHmac("HS256", "secret\n", {{"sub", "a"}})));
  EXPECT_FALSE(svc->Authenticate(t::SignHmac("HS256", "secret", {{"sub", "a"}})));
}

TEST(Authenticate, RsaKeyFileWithJose) {
  if (auto why = t::NodeMissing(); !why.empty()) GTEST_SKIP() << why;
  t::TempDir dir;
  auto k = t::GenKey(dir, "rsa", "rsa");
  // No clock is set in this test, so the expiry has to lie ahead of the real time.
  auto tokens = t::Mint({{"RS256", "", k.private_file, {{"sub", "a"}, {"exp", UnixNow() + 60}}}});
  // Stops here if minting failed, as tokens[0] below would be out of range.
  ASSERT_EQ(tokens.size(), 1u);
  // The service gets only the public half; the private file signed the token.
  auto c = Jwt("RS256", "", k.public_file);
  auto [svc, err] = CreateAuthenticationService({}, c);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(svc->Authenticate(tokens[0]));
}

// Each case breaks a different step: finding the key, reading its file, the method, the key's
// format, the provider type and the OIDC settings. All must end alike, with a service that exists
// but refuses tokens.
TEST(Authenticate, CreationErrorsLeaveNoProvider) {
  const std::string kRefused = "no authentication provider was properly initialized";
  struct Case {
    const char* name;
    config::Config cfg;
    std::string err;
  };
  config::Config other;
  other.Authentication.Type = "ldap";
  config::Config bad_oidc;
  bad_oidc.Authentication.Type = "oidc";
  // An unclosed brace, so parsing the settings fails before any provider is chosen.
  bad_oidc.Authentication.Config = "{";
  std::vector<Case> cases;
  cases.push_back({"no key", Jwt("HS256", ""), "Error 424: authentication configuration error, no verify key provided"});
  // The two spaces before "open" are expected: getKey puts one between the error text and the file
  // error, and the error text brings its own.
  cases.push_back({"missing file", Jwt("HS256", "", "/nonexistent/key"),
                   "Error 423: authentication configuration error, error loading key file,  open /nonexistent/key"});
  cases.push_back({"bad method", Jwt("XS256", "k"),
                   "error local authentication provider initialization, invalid jwt signature method"});
  cases.push_back({"bad pem", Jwt("RS256", "k"), "error local authentication provider initialization, invalid key"});
  cases.push_back({"kind", other, "invalid authentication provider type"});
  cases.push_back({"oidc settings", bad_oidc, "parse oidc authentication config error: "});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [svc, err] = CreateAuthenticationService({}, c.cfg);
    ASSERT_NE(svc, nullptr);
    ASSERT_TRUE(err);
    // Compares only the beginning, since the rest of the message may come from the system or the
    // JSON parser.
    EXPECT_EQ(err.Text().substr(0, c.err.size()), c.err) << err.Text();
    EXPECT_FALSE(svc->HasProvider());
    // The reason must be the missing provider, not a failed verification, even for the cases whose
    // key is "k".
    EXPECT_EQ(svc->Authenticate(t::SignHmac("HS256", "k", {})).error().Text(), kRefused);
  }
}

TEST(Authenticate, OidcIssuer) {
  if (auto why = t::NodeMissing(); !why.empty()) GTEST_SKIP() << why;
  t::Issuer issuer;
  ASSERT_NE(issuer.port, 0);
  config::Config c;
  c.Authentication.Enable = true;
  c.Authentication.Type = "oidc";
  c.Authentication.Config = nlohmann::json{{"issuer", issuer.Url()}, {"clientID", "torvan"}}.dump();
  auto [svc, err] = CreateAuthenticationService({}, c);
  ASSERT_FALSE(err) << err.Text();
  // The token names two audiences; it is enough that the configured client ID is one of them.
  nlohmann::json claims = {{"iss", issuer.Url()}, {"aud", {"torvan", "other"}}, {"sub", "app"}, {"exp", UnixNow() + 60}};
  // The issuer signs whatever claims the request carries, so the token matches the key set that
  // the service reads from it.
  auto tok = pkg::http::GetString({}, issuer.Url() + "/mint?claims=" + t::Base64Url(claims.dump()));
  ASSERT_TRUE(tok);
  auto r = svc->Authenticate(*tok);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r.value()->StandardClaims.Subject, "app");

  // The issuer down at start: no provider, every call refused.
  config::Config down;
  // Enable stays unset here: creation does not look at it, so the provider is still tried.
  down.Authentication.Type = "oidc";
  down.Authentication.Config = nlohmann::json{{"issuer", "http://127.0.0.1:1"}, {"clientID", "torvan"}}.dump();
  auto [d, derr] = CreateAuthenticationService({}, down);
  ASSERT_TRUE(derr);
  // The failure shows at creation, not at the first token, because Init already needs the issuer.
  EXPECT_EQ(derr.Text().rfind("error oidc authentication provider initialization, ", 0), 0u) << derr.Text();
  // The same token passed above, so the refusal comes from the missing provider alone.
  EXPECT_FALSE(d->Authenticate(*tok));
}

TEST(Claims, TravelOnTheContext) {
  EXPECT_EQ(ClaimsFrom({}), nullptr);
  auto c = std::make_shared<const Claims>(Claims{"", {.Subject = "s"}});
  auto ctx = WithClaims({}, c);
  auto [child, cancel] = base::WithCancel(ctx);
  // A derived context still finds the claims, and as the same object: the context carries the
  // pointer, not a copy of the claims.
  EXPECT_EQ(ClaimsFrom(child), c);
  cancel();
}

}  // namespace
}  // namespace torvan::services::authentication
