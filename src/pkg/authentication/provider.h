// The token providers' common shape: a provider verifies a token text and
// answers its registered claims.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace torvan::pkg::authentication {

namespace base = torvan::base;

// The registered claims of a token (RFC 7519). A missing time claim is 0, a
// missing text claim empty. "aud" may be one text or a list of texts; both
// decode into Audience (one text gives a list of one).
struct StandardClaims {
  std::vector<std::string> Audience;  // "aud"
  int64_t ExpiresAt = 0;              // "exp", Unix seconds
  std::string Id;                     // "jti"
  int64_t IssuedAt = 0;               // "iat", Unix seconds
  std::string Issuer;                 // "iss"
  int64_t NotBefore = 0;              // "nbf", Unix seconds
  std::string Subject;                // "sub"

  friend bool operator==(const StandardClaims&, const StandardClaims&) = default;
};

// A token verifier. Implementations are read-only after their Init and safe
// for concurrent use by many tasks.
class Provider {
 public:
  virtual ~Provider() = default;
  // "local JWT authentication" or "oidc server".
  virtual std::string Type() const = 0;
  // The token's registered claims, or why it is refused. May wait on the
  // network (an OIDC key-set refresh); `ctx` ends that wait.
  virtual base::Result<StandardClaims> Verify(const base::Context& ctx, std::string_view token) const = 0;
};

}  // namespace torvan::pkg::authentication
