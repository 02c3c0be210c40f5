/*
 * Verifies ID tokens with the keys that an OpenID Connect issuer publishes. Init reads the
 * discovery document, takes the key-set address and the accepted algorithms from it, and loads the
 * first key set through Fetch. Verify has VerifyToken check the signature, then checks issuer,
 * audience and times itself. If no key fits, VerifyToken calls Refresh and tries once more. mu_
 * guards the key set and the fetch bookkeeping but is not held during HTTP reads, and verifiers
 * work on a shared snapshot of the set.
 */
#include "pkg/authentication/oidc/oidc.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "pkg/authentication/local/local.h"
#include "pkg/http/http.h"

namespace torvan::pkg::authentication::oidc {

namespace {

base::Result<nlohmann::json> FetchJson(const base::Context& ctx, const std::string& url) {
  nlohmann::json j;
  base::Error e = base::Blocking([&] { return http::Get(ctx, url, j); });
  if (e) return base::Unexpected(e);
  return j;
}

// Dumping as JSON adds the quotes and escapes line breaks, so a value from a token stays on one
// line of the message. The text must be valid UTF-8, or dump throws.
std::string Quoted(std::string_view s) { return nlohmann::json(std::string(s)).dump(); }

std::string AudienceText(const std::vector<std::string>& aud) {
  // One audience prints as "a", several as ["a","b"] and none as [].
  if (aud.size() == 1) return Quoted(aud[0]);
  return nlohmann::json(aud).dump();
}

// The text of an object's field; a field of another type counts as missing
// (the document comes from outside, and value() would throw on it).
std::string TextField(const nlohmann::json& obj, const char* key) {
  // find gives end() on a value that is not an object, so such a value also yields the empty
  // string.
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

OIDC::OIDC() = default;
OIDC::~OIDC() = default;

int64_t OIDC::Now() const { return now_ ? now_() : local::UnixNow(); }

uint64_t OIDC::KeySetFetches() const {
  std::lock_guard l(mu_);
  return fetches_;
}

base::Error OIDC::Init(const base::Context& ctx, std::shared_ptr<const config::AuthenticationOidcConfig> cfg) {
  if (!cfg) return base::Error::New("no oidc config provided");
  cfg_ = std::move(cfg);
  std::string issuer = cfg_->Issuer;
  while (!issuer.empty() && issuer.back() == '/') issuer.pop_back();
  auto doc = FetchJson(ctx, issuer + "/.well-known/openid-configuration");
  if (!doc) return base::Error::Wrap("oidc: unable to fetch the discovery document", doc.error());
  if (!doc->is_object()) return base::Error::New("oidc: the discovery document is not a JSON object");
  std::string got = TextField(*doc, "issuer");
  if (got != cfg_->Issuer)
    return base::Errorf("oidc: issuer did not match the issuer returned by provider, expected {} got {}",
                        Quoted(cfg_->Issuer), Quoted(got));
  jwks_uri_ = TextField(*doc, "jwks_uri");
  if (jwks_uri_.empty()) return base::Error::New("oidc: the discovery document names no jwks_uri");
  // Unknown names are dropped, and so are the HMAC methods, whose key is a shared secret that a
  // published key set cannot supply.
  if (auto it = doc->find("id_token_signing_alg_values_supported"); it != doc->end() && it->is_array())
    for (const auto& a : *it)
      if (a.is_string() && FindAlgorithm(a.get<std::string>()) &&
          FindAlgorithm(a.get<std::string>())->family != Family::kHMAC)
        algs_.push_back(a.get<std::string>());
  if (algs_.empty()) algs_.push_back("RS256");
  return Fetch(ctx);
}

base::Error OIDC::Fetch(const base::Context& ctx) const {
  auto doc = FetchJson(ctx, jwks_uri_);
  {
    // Failed fetches are counted and timed too, so an issuer that is down is also asked at most
    // once per interval.
    std::lock_guard l(mu_);
    ++fetches_;
    lastFetch_ = Now();
  }
  if (!doc) return base::Error::Wrap("oidc: unable to fetch the key set", doc.error());
  // The new set is built aside and swapped in whole. An error before the swap keeps the old keys,
  // and a verifier still holding the old set keeps it alive.
  auto set = std::make_shared<KeySet>();
  if (auto it = doc->find("keys"); doc->is_object() && it != doc->end() && it->is_array()) {
    for (const auto& k : *it) {
      // A key without "use" is accepted. A "use" that is not text reads as empty, differs from
      // "sig" and is skipped.
      if (!k.is_object() || (k.contains("use") && TextField(k, "use") != "sig")) continue;
      auto pkey = PublicKeyFromJwk(k);
      if (!pkey) continue;  // a kind of key this verifier does not use
      std::string kty = TextField(k, "kty");
      set->push_back(Key{TextField(k, "kid"), TextField(k, "alg"), kty == "RSA" ? Family::kRSA : Family::kECDSA,
                         std::move(*pkey)});
    }
  } else {
    return base::Error::New("oidc: the key set is not a JSON object with \"keys\"");
  }
  std::lock_guard l(mu_);
  keys_ = std::move(set);
  // Moves only when a set is stored, which is how Refresh tells that the caller's snapshot is out
  // of date.
  ++generation_;
  return {};
}

std::shared_ptr<const OIDC::KeySet> OIDC::Keys(uint64_t* generation) const {
  // Set and number are read under one lock so that they belong together. Read apart, a new number
  // could be paired with old keys, and Refresh would then miss that a newer set exists.
  std::lock_guard l(mu_);
  *generation = generation_;
  return keys_;
}

void OIDC::Refresh(const base::Context& ctx, uint64_t generation) const {
  {
    std::unique_lock l(mu_);
    // A newer set was stored after the caller took its snapshot, so the caller can retry with that
    // one at once.
    if (generation_ != generation) return;
    // A clock set back does not hold refreshes off until it catches up.
    int64_t since = Now() - lastFetch_;
    // With an interval of 30 and a fetch that ended at 100, a call at 129 returns and one at 130
    // fetches. A setting of zero or less counts as one second.
    if (!fetching_ && fetches_ > 0 && since >= 0 && since < std::max<int64_t>(cfg_->KeySetRefreshSeconds, 1)) return;
    if (fetching_) {
      // The running fetch is bounded by the HTTP reader's time limit.
      fetched_.Wait(l, [&] { return !fetching_; });
      return;
    }
    // Set before the lock is released, so that later callers wait for this fetch and do not start
    // their own.
    fetching_ = true;
  }
  (void)Fetch(ctx);  // a failed fetch keeps the keys in force
  // Runs after a failed fetch as well; otherwise waiting callers would stay blocked and no later
  // refresh could start. Fetch locks mu_ itself, so it has to be called with the lock released.
  std::lock_guard l(mu_);
  fetching_ = false;
  fetched_.Broadcast();
}

base::Error OIDC::VerifyToken(const base::Context& ctx, const CompactToken& t) const {
  // algs_ holds only names found in the table, or RS256, so passing this check also means that
  // FindAlgorithm below returns an entry.
  if (std::find(algs_.begin(), algs_.end(), t.alg) == algs_.end()) {
    std::string want;
    for (const auto& a : algs_) want += (want.empty() ? "" : ", ") + a;
    return base::Errorf("oidc: id token signed with unsupported algorithm, expected [{}] got {}", want, Quoted(t.alg));
  }
  const Algorithm* alg = FindAlgorithm(t.alg);
  auto attempt = [&](const KeySet& keys, bool* known_kid) {
    *known_kid = false;
    for (const Key& k : keys) {
      // A token without a key id is tried against each key of the set.
      if (t.kid && k.kid != *t.kid) continue;
      *known_kid = true;
      // A key that names an algorithm serves only that one: a key marked RS256 does not verify an
      // RS512 token, though both are RSA.
      if (k.family != alg->family || (!k.alg.empty() && k.alg != t.alg)) continue;
      // The returned error is true on failure, so the negation means the signature holds.
      if (!VerifySignature(*alg, VerifyKey{"", k.pkey}, t.signing_input, t.signature)) return true;
    }
    return false;
  };
  uint64_t gen = 0;
  auto keys = Keys(&gen);
  bool known = false;
  if (keys && attempt(*keys, &known)) return {};
  // An unknown key id, or no key of the set verifies: the issuer may have
  // rotated its keys since the set was fetched.
  Refresh(ctx, gen);
  keys = Keys(&gen);
  // Tried even if Refresh fetched nothing, because another caller may have stored a new set in the
  // meantime.
  if (keys && attempt(*keys, &known)) return {};
  if (t.kid && !known) return base::Errorf("failed to verify signature: no key in the key set has kid {}", Quoted(*t.kid));
  return base::Error::New("failed to verify signature: signature is invalid");
}

base::Result<StandardClaims> OIDC::Verify(const base::Context& ctx, std::string_view token) const {
  if (!cfg_) return base::Unexpected(base::Error::New("oidc provider is not initialized"));
  auto fail = [](const base::Error& e) {
    return base::Unexpected(base::Error::WithCause(fmt::format("verify jwt token error, {}", e.Text()), e));
  };
  auto t = ParseCompact(token);
  if (!t) return fail(base::Error::Wrap("oidc: malformed jwt", t.error()));
  if (!cfg_->InsecureSkipSignatureCheck)
    if (auto e = VerifyToken(ctx, *t)) return fail(e);
  // The verifier reads only the claims it checks; the full set is decoded
  // after it.
  nlohmann::json all = nlohmann::json::parse(t->payload, nullptr, false);
  if (!all.is_object()) return fail(base::Error::New("oidc: failed to unmarshal claims: not a JSON object"));
  // Only the claims checked here are decoded at this point. A wrong type elsewhere, such as a
  // number in "sub", surfaces in the full decode at the end, with that step's own error text.
  nlohmann::json checked = nlohmann::json::object();
  for (const char* k : {"iss", "aud", "exp", "nbf", "iat"})
    if (auto it = all.find(k); it != all.end()) checked[k] = *it;
  auto c = DecodeStandardClaims(checked.dump());
  if (!c) return fail(base::Error::Wrap("oidc: failed to unmarshal claims", c.error()));
  if (!cfg_->SkipIssuerCheck && c->Issuer != cfg_->Issuer)
    return fail(base::Errorf("oidc: id token issued by a different provider, expected {} got {}", Quoted(cfg_->Issuer),
                             Quoted(c->Issuer)));
  if (!cfg_->SkipClientIDCheck &&
      std::find(c->Audience.begin(), c->Audience.end(), cfg_->ClientID) == c->Audience.end())
    return fail(base::Errorf("oidc: expected audience {} got {}", Quoted(cfg_->ClientID), AudienceText(c->Audience)));
  int64_t now = Now();
  // A missing "exp" decodes to 0 and so counts as expired, unlike in the local provider, where
  // such a token passes.
  if (!cfg_->SkipExpiryCheck && now > c->ExpiresAt)
    return fail(base::Errorf("oidc: token is expired (Token Expiry: {})", c->ExpiresAt));
  // A token dated ahead of the clock (beyond the skew allowed between the
  // issuer and this server) is not valid yet, whatever the expiry check.
  if (c->NotBefore != 0 && c->NotBefore > now + kClockLeeway)
    return fail(base::Errorf("oidc: token is not valid yet (Token Not Before: {})", c->NotBefore));
  if (c->IssuedAt != 0 && c->IssuedAt > now + kClockLeeway)
    return fail(base::Errorf("oidc: token used before issued (Token Issued At: {})", c->IssuedAt));
  auto claims = DecodeStandardClaims(t->payload);
  if (!claims)
    return base::Unexpected(
        base::Error::WithCause(fmt::format("error parsing standart claims, {}", claims.error().Text()), claims.error()));
  return claims;
}

}  // namespace torvan::pkg::authentication::oidc
