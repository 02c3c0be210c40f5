/*
 * Verifies tokens with one provider and caches the resulting claims until they expire. Creation
 * copies the settings, picks and initializes the provider, and leaves none in place on an error,
 * which makes every later call fail. A lookup tries the cache first, then the provider, and stores
 * only claims that expire in the future. The cache and the provider read the same clock when one
 * is set. Verified claims travel on a call's context under a private key.
 */
#include "services/authentication/authentication.h"

#include <atomic>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/sync.h"
#include "base/text.h"
#include "pkg/authentication/local/local.h"
#include "pkg/authentication/oidc/oidc.h"
#include "pkg/entities/errors.h"
#include "pkg/logging/logger.h"

namespace torvan::services::authentication {

namespace entities = pkg::entities;

namespace {

// Its address is the context key, so the value does not matter and no other package can collide
// with it.
const char kClaimsKey = 0;

// Entries leave the cache when a lookup finds them expired, and, so that
// tokens never presented again do not pile up, in a sweep of the whole map
// after every kSweepEvery stores.
constexpr uint64_t kSweepEvery = 4096;

pkg::logging::Logger Log() {
  if (auto* f = pkg::logging::LoggerFactory::Get()) return f->NewLogger("authentication");
  return {};
}

}  // namespace

base::Context WithClaims(const base::Context& ctx, std::shared_ptr<const Claims> claims) {
  return base::WithValue(ctx, &kClaimsKey, std::move(claims));
}

std::shared_ptr<const Claims> ClaimsFrom(const base::Context& ctx) {
  const std::any* v = ctx.Value(&kClaimsKey);
  if (!v) return nullptr;
  // The cast must name exactly the type stored by WithClaims, const included; another type yields
  // null, not an exception.
  auto* c = std::any_cast<std::shared_ptr<const Claims>>(v);
  return c ? *c : nullptr;
}

int64_t Service::Now() const { return now_ ? now_() : pkg::authentication::local::UnixNow(); }

void Service::SetClock(std::function<int64_t()> now) {
  // A plain field without a lock: set the clock before other tasks use the service. Without a
  // provider both casts below give null and only the cache clock changes.
  now_ = now;
  if (auto* l = dynamic_cast<pkg::authentication::local::Local*>(provider_.get())) l->SetClock(now);
  if (auto* o = dynamic_cast<pkg::authentication::oidc::OIDC*>(provider_.get())) o->SetClock(now);
}

base::Result<std::string> Service::getKey() const {
  // A key given inline wins over a key file; with neither there is nothing to verify with.
  if (!options_.key.empty()) return options_.key;
  if (options_.filePath.empty()) return base::Unexpected(entities::ErrNoVerifyKey);
  auto data = base::Blocking([&] { return base::ReadFile(options_.filePath); });
  if (!data)
    return base::Unexpected(
        base::Error::WithCause(entities::ErrLoadingKeyFile.Text() + " " + data.error().Text(), entities::ErrLoadingKeyFile));
  return data;  // unchanged, a final line break included
}

base::Error Service::setProvider(const base::Context& ctx) {
  // A signature method overrides the configured provider type. "hs256" with key "secret" becomes
  // kind "local" and the settings {"key":"secret","method":"HS256"}.
  if (!options_.signature.empty()) {
    options_.signature = base::ToUpper(options_.signature);
    auto key = getKey();
    if (!key) return key.error();
    options_.kind = "local";
    options_.config = nlohmann::json{{"method", options_.signature}, {"key", *key}}.dump();
  }
  if (options_.kind == "oidc") {
    if (auto& o = options_.oidcConfig) {
      auto log = Log();
      for (auto [set, name] : {std::pair{o->InsecureSkipSignatureCheck, "insecureSkipSignatureCheck"},
                               std::pair{o->SkipIssuerCheck, "skipIssuerCheck"},
                               std::pair{o->SkipClientIDCheck, "skipClientIDCheck"},
                               std::pair{o->SkipExpiryCheck, "skipExpiryCheck"}})
        if (set) log.Warnf("oidc authentication: %s is set, tokens are accepted without that check", name);
    }
    auto p = std::make_shared<pkg::authentication::oidc::OIDC>();
    if (auto e = p->Init(ctx, options_.oidcConfig))
      return base::Error::WithCause("error oidc authentication provider initialization, " + e.Text(), e);
    // Assigned only after Init succeeded, so a half-initialized provider is never used.
    provider_ = std::move(p);
    return {};
  }
  if (options_.kind == "local") {
    auto p = std::make_shared<pkg::authentication::local::Local>();
    if (auto e = p->Init(options_.config))
      return base::Error::WithCause("error local authentication provider initialization, " + e.Text(), e);
    provider_ = std::move(p);
    return {};
  }
  // Reached by every other type, an empty one included.
  return base::Error::New("invalid authentication provider type");
}

std::pair<std::shared_ptr<Service>, base::Error> CreateAuthenticationService(const base::Context& ctx,
                                                                            config::Config& cfg) {
  auto s = std::make_shared<Service>();
  s->options_.kind = cfg.Authentication.Type;
  s->options_.config = cfg.Authentication.Config;
  auto oidc = cfg.Authentication.GetOidcConfig();
  // Bad OIDC settings end the creation here, before the JWT settings are read.
  if (!oidc) return {s, oidc.error()};
  s->options_.oidcConfig = *oidc;
  if (const auto& jwt = cfg.Authentication.JwtConfig) {
    s->options_.key = jwt->Key;
    s->options_.filePath = jwt->FilePath;
    s->options_.signature = jwt->SignatureType;
  }
  if (auto e = s->setProvider(ctx)) {
    s->provider_.reset();
    return {s, e};
  }
  return {s, {}};
}

base::Result<std::shared_ptr<const Claims>> Service::Authenticate(std::string_view token) const {
  static const base::Error kNoProvider = base::Error::New("no authentication provider was properly initialized");
  if (!provider_) return base::Unexpected(kNoProvider);
  // Read once, so that the cache check, the store decision and the sweep agree on the time.
  int64_t now = Now();
  if (auto hit = cache_.Get(token)) {
    // With "exp" 100, second 99 is still served from the cache; at 100 the entry goes and the
    // provider decides.
    if (now < (*hit)->StandardClaims.ExpiresAt) return *hit;
    cache_.Remove(token);
  }
  auto c = provider_->Verify(base::Context::Background(), token);
  // The shared error is kept as the cause, so callers can test for it with Is whatever reason the
  // text adds.
  if (!c)
    return base::Unexpected(base::Error::WithCause(entities::ErrAuthVerificationFailed.Text() + c.error().Text(),
                                                   entities::ErrAuthVerificationFailed));
  auto claims = std::make_shared<const Claims>(Claims{"", std::move(*c)});
  // A token without "exp" would never be served from the cache: not stored.
  if (claims->StandardClaims.ExpiresAt > now) {
    cache_.Set(token, claims);
    // fetch_add returns the count before this store, so 4095, 8191 and so on trigger the sweep.
    // Each count is seen by one task, which sweeps within its own call.
    if (stores_.fetch_add(1, std::memory_order_relaxed) % kSweepEvery == kSweepEvery - 1) {
      for (const auto& k : cache_.Keys())
        cache_.RemoveCb(k, [now](const std::string&, const std::shared_ptr<const Claims>& v, bool exists) {
          // Tests the value present at removal, not the one seen when the keys were listed, so a
          // token stored again with a later expiry stays.
          return exists && v && now >= v->StandardClaims.ExpiresAt;
        });
    }
  }
  return claims;
}

}  // namespace torvan::services::authentication
