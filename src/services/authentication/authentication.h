// The authentication service of the client API: verifies the token of every
// call with the provider chosen at start (local keys or an OIDC issuer) and
// keeps each verified token until its expiry.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "pkg/authentication/provider.h"
#include "pkg/cmap/cmap.h"

namespace torvan::services::authentication {

namespace base = torvan::base;

// What a verified token says about its holder.
struct Claims {
  std::string ClientID;  // always empty
  pkg::authentication::StandardClaims StandardClaims;
};

// Safe for concurrent use by many tasks: the provider is read-only after
// creation and the cache is a sharded concurrent map.
class Service {
 public:
  // The claims of a valid token, from the cache while now < "exp" (a token
  // without "exp" is verified on every call), or "Error 421: authentication
  // verification failed, " followed by the provider's reason. Without a
  // provider: "no authentication provider was properly initialized". May
  // wait for an OIDC key-set refresh (bounded by the HTTP time limit).
  base::Result<std::shared_ptr<const Claims>> Authenticate(std::string_view token) const;

  bool HasProvider() const { return provider_ != nullptr; }
  // "local" or "oidc" (the provider kind in force after the settings).
  const std::string& Kind() const { return options_.kind; }

  // The clock in Unix seconds for the cache and the provider (tests).
  void SetClock(std::function<int64_t()> now);

 private:
  friend std::pair<std::shared_ptr<Service>, base::Error> CreateAuthenticationService(const base::Context&,
                                                                                      config::Config&);
  struct Options {
    std::string key, filePath, signature, kind, config;
    std::shared_ptr<config::AuthenticationOidcConfig> oidcConfig;
  };
  base::Error setProvider(const base::Context& ctx);
  base::Result<std::string> getKey() const;
  int64_t Now() const;

  Options options_;
  std::shared_ptr<pkg::authentication::Provider> provider_;
  pkg::cmap::ConcurrentMap<std::shared_ptr<const Claims>> cache_;
  std::function<int64_t()> now_;
  mutable std::atomic<uint64_t> stores_{0};  // cache stores, for the sweep
};

// Builds the service from the Authentication section. The service is
// returned in every case; after an error it has no provider and refuses
// every token. Logs a warning for each OIDC skip flag that is set.
std::pair<std::shared_ptr<Service>, base::Error> CreateAuthenticationService(const base::Context& ctx,
                                                                            config::Config& cfg);

// The verified claims of a call, carried on its context by the API servers.
base::Context WithClaims(const base::Context& ctx, std::shared_ptr<const Claims> claims);
// The claims on the context, or nullptr when the call carries none.
std::shared_ptr<const Claims> ClaimsFrom(const base::Context& ctx);

}  // namespace torvan::services::authentication
