// Signed claims: operator, account, user and activation JWTs.
//
// A JWT is three base64url parts (no padding) joined by ".": a header, the
// claims and an Ed25519 signature over the exact "header.payload" bytes made
// with the key named by "iss". Only the header {"typ":"JWT","alg":
// "ed25519-nkey"} is accepted; the issuer and subject must be keys of the kind
// the claim needs:
//
//   claim       "iss"      "sub"
//   operator    operator   operator
//   account     operator   account
//   user        account    user
//   activation  account    account (the importer)
//
// Anything else is a decoding error. Decoding checks the form and the
// signature only; Validate reports the remaining issues (times, keys inside
// the claims), each marked blocking or a time check.
//
// Claim keys: "jti", "name", "iss", "sub", "iat", "exp" and "nbf" (Unix
// seconds, 0 = none), and the kind's own fields under "rivu".
//
// All functions are pure and safe for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace torvan::broker::pkg::nkeys {
class KeyPair;
}

namespace torvan::broker::server::vuzivo::server {

inline constexpr std::string_view kJWTType = "JWT";
inline constexpr std::string_view kJWTAlgorithm = "ed25519-nkey";
// A token past this size is refused before it is decoded.
inline constexpr size_t kMaxJWTSize = 1 << 20;

inline const base::Error ErrJWTFormat = base::Error::New("jwt: expected three parts separated by \".\"");
inline const base::Error ErrJWTHeader = base::Error::New("jwt: invalid header");
inline const base::Error ErrJWTPayload = base::Error::New("jwt: invalid claims");
inline const base::Error ErrJWTSignature = base::Error::New("jwt: claim failed signature verification");

// Fields every claim has.
struct ClaimsData {
  std::string ID;       // "jti"
  std::string Name;     // "name"
  std::string Issuer;   // "iss"
  std::string Subject;  // "sub"
  std::string Audience;  // "aud"
  int64_t IssuedAt = 0;   // "iat"
  int64_t Expires = 0;    // "exp", 0: never
  int64_t NotBefore = 0;  // "nbf", 0: at once
};

struct ValidationIssue {
  std::string Description;
  bool Blocking = false;
  bool TimeCheck = false;
};

struct ValidationResults {
  std::vector<ValidationIssue> Issues;

  void add(std::string description, bool blocking, bool timeCheck) {
    Issues.push_back({std::move(description), blocking, timeCheck});
  }
  // True when some issue is blocking, or (with includeTimeChecks) a time check.
  bool IsBlocking(bool includeTimeChecks) const;
  bool IsEmpty() const { return Issues.empty(); }
  // The results with their field names, for logs:
  // {Issues:[{Description:claim is expired Blocking:false TimeCheck:true}]}
  std::string String() const;
};

enum class ExportType : uint8_t { Unknown = 0, Stream = 1, Service = 2 };
std::string_view ExportTypeName(ExportType t);  // "stream", "service", "unknown"

struct JWTPermission {
  std::vector<std::string> Allow;  // "allow"
  std::vector<std::string> Deny;   // "deny"
  bool Empty() const { return Allow.empty() && Deny.empty(); }
};

struct JWTResponsePermission {
  int64_t MaxMsgs = 0;  // "max"
  int64_t Expires = 0;  // "ttl", nanoseconds
};

struct JWTLatency {
  int64_t Sampling = 0;  // "sampling", percent
  std::string Results;   // "results", the subject reports go to
};

struct JWTExport {
  std::string Name;                           // "name"
  std::string Subject;                        // "subject"
  ExportType Type = ExportType::Unknown;      // "type": "stream" or "service"
  bool TokenReq = false;                      // "token_req"
  std::map<std::string, int64_t> Revocations; // "revocations": activation subject -> Unix seconds
  std::string ResponseType;                   // "response_type": "Singleton", "Stream", "Chunked"
  std::optional<JWTLatency> Latency;          // "service_latency"
};

// One import of an account's claims. "token" is an activation JWT or the
// URL it is fetched from.
struct ImportClaim {
  std::string Name;     // "name"
  std::string Subject;  // "subject"
  std::string Account;  // "account", the exporter's public key
  std::string Token;    // "token"
  std::string To;       // "to"
  ExportType Type = ExportType::Unknown;
  // Not part of the claims: where Token was fetched from when the claims
  // gave the activation as a URL (fetched again on every re-check).
  std::string TokenURL;
};

// Account limits; -1 is unlimited. Values past signed 32 bits are clamped.
struct JWTAccountLimits {
  int32_t Subs = -1;     // "subs"
  int32_t Payload = -1;  // "payload"
  int32_t Conn = -1;     // "conn"
  int32_t Leaf = -1;     // "leaf"
};

struct OperatorClaims : ClaimsData {
  std::vector<std::string> SigningKeys;  // "rivu"."signing_keys"
  std::string AccountServerURL;          // "rivu"."account_server_url"
  std::string JWT;                       // the token decoded
};

struct AccountClaims : ClaimsData {
  std::vector<JWTExport> Exports;                // "exports"
  std::vector<ImportClaim> Imports;              // "imports"
  JWTAccountLimits Limits;                       // "limits"
  std::vector<std::string> SigningKeys;          // "signing_keys"
  std::map<std::string, int64_t> Revocations;    // "revocations": user key -> Unix seconds
};

struct UserClaims : ClaimsData {
  JWTPermission Pub;                          // "pub"
  JWTPermission Sub;                          // "sub"
  std::optional<JWTResponsePermission> Resp;  // "resp"
  std::string IssuerAccount;                  // "issuer_account"
};

struct ActivationClaims : ClaimsData {
  std::string ImportSubject;                    // "subject"
  ExportType ImportType = ExportType::Unknown;  // "kind"
  std::string IssuerAccount;                    // "issuer_account"
};

base::Result<std::shared_ptr<OperatorClaims>> DecodeOperatorClaims(std::string_view token);
base::Result<std::shared_ptr<AccountClaims>> DecodeAccountClaims(std::string_view token);
base::Result<std::shared_ptr<UserClaims>> DecodeUserClaims(std::string_view token);
base::Result<std::shared_ptr<ActivationClaims>> DecodeActivationClaims(std::string_view token);

// Issues of decoded claims at Unix time `now` (seconds).
ValidationResults Validate(const OperatorClaims& c, int64_t now);
ValidationResults Validate(const AccountClaims& c, int64_t now);
ValidationResults Validate(const UserClaims& c, int64_t now);
ValidationResults Validate(const ActivationClaims& c, int64_t now);
int64_t NowUnix();

// Whether revocations hold `pub` at or after `issuedAt`: a revocation covers
// every JWT issued at or before its time.
bool IsRevoked(const std::map<std::string, int64_t>& revocations, const std::string& pub, int64_t issuedAt);

// A JWT of the claims text `payloadJSON` signed with `signer` (which needs its
// seed), under the one header this system accepts.
base::Result<std::string> SignJWT(std::string_view payloadJSON, const pkg::nkeys::KeyPair& signer);

}  // namespace torvan::broker::server::vuzivo::server
