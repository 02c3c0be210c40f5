// Signed tokens in the compact JWS form (RFC 7515), verified on OpenSSL: the
// one path that both the local provider and the OIDC provider use.
//
//   auto t = ParseCompact(token);          // header, payload, signature
//   const Algorithm* a = FindAlgorithm(t->alg);
//   Error e = VerifySignature(*a, key, t->signing_input, t->signature);
//   auto claims = DecodeStandardClaims(t->payload);
//
// Everything here is stateless or read-only after construction, and safe for
// concurrent use by many tasks; a VerifyKey may be shared by all of them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "pkg/authentication/provider.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace torvan::pkg::authentication {

enum class Family { kHMAC, kRSA, kECDSA };

// One JWS algorithm (RFC 7518) of the nine this system verifies.
struct Algorithm {
  std::string_view name;  // "HS256" ... "ES512"
  Family family;
  int bits;  // SHA-2 digest size: 256, 384 or 512
};

// The algorithm of that exact (upper-case) name, or nullptr.
const Algorithm* FindAlgorithm(std::string_view name);

using PKey = std::shared_ptr<evp_pkey_st>;

// What a signature is checked against: the secret's bytes for HMAC, a public
// key for RSA and ECDSA.
struct VerifyKey {
  std::string secret;
  PKey pkey;
};

// A PEM public key ("PUBLIC KEY", "RSA PUBLIC KEY" or a certificate) of the
// family's kind.
base::Result<PKey> ParsePublicKeyPEM(std::string_view pem, Family family);
// A JSON Web Key (RFC 7517) of kind "RSA" (n, e) or "EC" (crv, x, y).
base::Result<PKey> PublicKeyFromJwk(const nlohmann::json& jwk);

// base64url without padding (RFC 7515 section 2); padding, blanks and other
// alphabets are refused.
base::Result<std::string> DecodeSegment(std::string_view s);
std::string EncodeSegment(std::string_view bytes);

struct CompactToken {
  std::string alg;                  // header "alg" as text ("<nil>" when absent)
  std::optional<std::string> kid;   // header "kid"
  std::string signing_input;        // "<header>.<payload>" as received
  std::string payload;              // decoded payload bytes
  std::string signature;            // decoded signature bytes
};

// Splits and decodes the three segments. The header must be a JSON object;
// a header naming critical extensions ("crit") is refused, none is supported.
base::Result<CompactToken> ParseCompact(std::string_view token);

// Checks the signature of `signing_input` with the algorithm and key. HMAC is
// compared in constant time; ECDSA takes the raw R||S form of RFC 7518, whose
// length must fit the curve, and the key's curve must be the algorithm's.
base::Error VerifySignature(const Algorithm& alg, const VerifyKey& key, std::string_view signing_input,
                            std::string_view signature);

// The registered claims of a JSON payload. Time claims are numbers (a
// fraction is dropped), "aud" a text or a list of texts, the other three
// texts; null reads as absent. Other members are ignored. The error text is
// the reader's own.
base::Result<StandardClaims> DecodeStandardClaims(std::string_view payload);

}  // namespace torvan::pkg::authentication
