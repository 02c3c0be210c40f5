// The OIDC token provider: ID tokens of an OpenID Connect issuer, verified
// against the issuer's published key set, its name, the client identifier
// and the expiry.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync.h"
#include "config/config.h"
#include "pkg/authentication/jws.h"
#include "pkg/authentication/provider.h"

namespace torvan::pkg::authentication::oidc {

// Read-only after Init apart from its key set, which a token naming an
// unknown "kid" (or an unnamed key that no known key verifies) refreshes:
// at most once per KeySetRefreshSeconds of the settings, counted from the
// end of the previous fetch, so tokens made up by anyone cannot make the
// server hammer its issuer; concurrent refreshes share one fetch. Verify is
// safe for concurrent use by many tasks.
//
// "nbf" and "iat" later than the clock by more than kClockLeeway are
// refused, as "exp" in the past is.
class OIDC final : public Provider {
 public:
  static constexpr int64_t kClockLeeway = 60;  // seconds
  OIDC();
  ~OIDC() override;

  // Fetches the issuer's discovery document and its key set (each through
  // the HTTP reader: 60 s, 64 MiB, a status other than 2xx is an error).
  // Requires: called once, before any Verify. `ctx` ends the fetches.
  base::Error Init(const base::Context& ctx, std::shared_ptr<const config::AuthenticationOidcConfig> cfg);
  std::string Type() const override { return "oidc server"; }
  // "verify jwt token error, <why>" when the signature, the issuer, the
  // audience or the expiry fails (each as the settings' skip flags allow);
  // "error parsing standart claims, <why>" when the claims do not decode.
  // May wait for a key-set refresh, which `ctx` ends.
  base::Result<StandardClaims> Verify(const base::Context& ctx, std::string_view token) const override;

  // The clock in Unix seconds, for the claims and the refresh interval
  // (tests set it; the wall clock by default). Requires: set before Init.
  void SetClock(std::function<int64_t()> now) { now_ = std::move(now); }
  // Number of key-set fetches so far (Init's included).
  uint64_t KeySetFetches() const;

  struct Key {
    std::string kid;  // empty when the key names none
    std::string alg;  // empty when the key names none
    Family family;
    PKey pkey;
  };

 private:
  using KeySet = std::vector<Key>;
  base::Error Fetch(const base::Context& ctx) const;
  int64_t Now() const;
  base::Error VerifyToken(const base::Context& ctx, const CompactToken& t) const;
  std::shared_ptr<const KeySet> Keys(uint64_t* generation) const;
  // Fetches the key set again unless another fetch has ended since
  // `generation` was read; waits for a fetch already running.
  void Refresh(const base::Context& ctx, uint64_t generation) const;

  std::shared_ptr<const config::AuthenticationOidcConfig> cfg_;
  std::string jwks_uri_;
  std::vector<std::string> algs_;  // signing algorithms accepted
  std::function<int64_t()> now_;

  mutable base::Mutex mu_;  // guards the fields below
  mutable base::CondVar fetched_;
  mutable std::shared_ptr<const KeySet> keys_;
  mutable uint64_t generation_ = 0;  // key sets stored so far
  mutable bool fetching_ = false;
  mutable uint64_t fetches_ = 0;
  mutable int64_t lastFetch_ = 0;  // end of the latest fetch, Unix seconds
};

}  // namespace torvan::pkg::authentication::oidc
