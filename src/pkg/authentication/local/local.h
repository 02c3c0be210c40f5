// The local token provider: tokens signed with a configured HMAC secret, or
// verified with a configured RSA or ECDSA public key.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/authentication/jws.h"
#include "pkg/authentication/provider.h"

namespace torvan::pkg::authentication::local {

// The provider's settings: the signing method's name and the key (the HMAC
// secret itself, or a PEM public key).
struct Options {
  std::string Method;  // JSON key "method"
  std::string Key;     // JSON key "key"

  // "invalid jwt signature method" unless Method names one of the nine
  // methods; then "jwt public key cannot be empty" for an empty Key.
  base::Error Validate() const;
};

// Reads the settings as JSON (keys without regard to case), else as YAML;
// text that is neither leaves both fields empty.
Options NewOptions(std::string_view text);

// Read-only after Init; Verify is safe for concurrent use by many tasks.
class Local final : public Provider {
 public:
  // Requires: called once, before any Verify.
  base::Error Init(std::string_view settings);
  std::string Type() const override { return "local JWT authentication"; }
  // Checks the method named by the token against the configured one
  // ("unexpected signing method: <alg>"), the signature, then the time
  // claims that are present: now <= exp, now >= iat, now >= nbf (Unix
  // seconds). Never waits.
  base::Result<StandardClaims> Verify(const base::Context& ctx, std::string_view token) const override;

  // The clock in Unix seconds (tests set it; the wall clock by default).
  void SetClock(std::function<int64_t()> now) { now_ = std::move(now); }

 private:
  VerifyKey key_;
  const Algorithm* sign_type_ = nullptr;
  std::function<int64_t()> now_;
};

// Unix seconds of the wall clock.
int64_t UnixNow();

}  // namespace torvan::pkg::authentication::local
