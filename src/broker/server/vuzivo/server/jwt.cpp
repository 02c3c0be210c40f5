/*
 * Turns signed token text into typed claims, reports what is still wrong with them, and signs new
 * tokens. Each Decode function passes its ClaimKind to decodeToken, which splits the token, checks
 * header, key kinds and signature, fills the shared ClaimsData fields and hands back the "rivu"
 * object. The Decode function then reads its own fields from that object with the typed readers,
 * and one field of the wrong type fails the whole decode. Expiry, revocation and keys inside the
 * claims don't affect decoding, so a caller must still run Validate and IsRevoked on the result.
 * No state is kept between calls.
 */
#include "broker/server/vuzivo/server/jwt.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "broker/pkg/nkeys/nkeys.h"
#include "broker/server/vuzivo/server/sublist.h"

namespace torvan::broker::server::vuzivo::server {

namespace nkeys = pkg::nkeys;
using base::Error;
using base::Result;
using Json = nlohmann::json;
using nkeys::PrefixByte;

namespace {

// The kinds of key a claim's issuer and subject must be.
struct ClaimKind {
  // Used only in error messages; the checks compare the two prefixes below.
  std::string_view name;
  PrefixByte issuer;
  PrefixByte subject;
};
constexpr ClaimKind kOperatorKind{"operator", PrefixByte::Operator, PrefixByte::Operator};
constexpr ClaimKind kAccountKind{"account", PrefixByte::Operator, PrefixByte::Account};
constexpr ClaimKind kUserKind{"user", PrefixByte::Account, PrefixByte::User};
constexpr ClaimKind kActivationKind{"activation", PrefixByte::Account, PrefixByte::Account};

// Validity is tested first, so the prefix is read only from a well-formed public key.
bool isKeyOf(std::string_view key, PrefixByte kind) {
  return nkeys::IsValidPublicKey(key) && nkeys::Prefix(key) == kind;
}

// Keeps the general error text in front of the detail, as in "jwt: invalid claims: not base64url".
Error payloadError(std::string_view what) { return Error::New(fmt::format("{}: {}", ErrJWTPayload.Text(), what)); }

// Typed readers: a missing key leaves the value as it is; a key of another
// type is an error, so a claim is never half-read silently.
bool readString(const Json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Out-of-range numbers saturate instead of failing, and fractions are cut towards zero: 1.9 is
// read as 1, and 1e30 as the int64 maximum.
bool readInt(const Json& o, const char* key, int64_t& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (it->is_number_integer()) {
    // The parser stores non-negative integers as unsigned, so values above the int64 maximum turn
    // up here and would become negative in a plain cast.
    if (it->is_number_unsigned()) {
      uint64_t u = it->get<uint64_t>();
      out = u > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max() : int64_t(u);
    } else {
      out = it->get<int64_t>();
    }
    return true;
  }
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (!(d == d)) return false;  // NaN
    // Casting a double outside the int64 range is undefined behaviour. The bound 9.2e18 lies a
    // little under the real maximum of about 9.223e18, so whatever reaches the cast fits.
    if (d >= 9.2e18) out = std::numeric_limits<int64_t>::max();
    else if (d <= -9.2e18) out = std::numeric_limits<int64_t>::min();
    else out = int64_t(d);
    return true;
  }
  return false;
}

bool readBool(const Json& o, const char* key, bool& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// Entries are appended to out, and a non-string entry stops the loop with the earlier ones already
// added. Callers must discard out when this returns false.
bool readStrings(const Json& o, const char* key, std::vector<std::string>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& e : *it) {
    if (!e.is_string()) return false;
    out.push_back(e.get<std::string>());
  }
  return true;
}

bool readTimes(const Json& o, const char* key, std::map<std::string, int64_t>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  for (const auto& [k, v] : it->items()) {
    int64_t t = 0;
    // Wrapping the value in a one-key object lets readInt apply its own rules for range and type.
    // A null value counts as missing there, so its key is recorded with time 0.
    Json one = Json::object({{"t", v}});
    if (!readInt(one, "t", t)) return false;
    out[k] = t;
  }
  return true;
}

// On success out is either null, for a missing or null key, or a pointer into o. It is borrowed: o
// must outlive it and stay unmodified while it is used.
bool readObject(const Json& o, const char* key, const Json*& out) {
  out = nullptr;
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  out = &*it;
  return true;
}

// Saturates rather than wraps: 3000000000 becomes 2147483647, where a plain narrowing would give a
// negative number.
int32_t clamp32(int64_t v) {
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return int32_t(v);
}

ExportType parseType(const std::string& s) {
  if (s == "stream") return ExportType::Stream;
  if (s == "service") return ExportType::Service;
  return ExportType::Unknown;
}

// Only a non-string value is an error. A missing key or an unfamiliar word gives
// ExportType::Unknown, which the caller has to handle.
bool readType(const Json& o, const char* key, ExportType& out) {
  std::string s;
  if (!readString(o, key, s)) return false;
  out = parseType(s);
  return true;
}

// A missing permission object succeeds and leaves both lists as they were, the same result as an
// object with neither key.
bool readPermission(const Json& o, const char* key, JWTPermission& out) {
  const Json* p = nullptr;
  if (!readObject(o, key, p)) return false;
  if (!p) return true;
  return readStrings(*p, "allow", out.Allow) && readStrings(*p, "deny", out.Deny);
}

Result<std::string> decodePart(std::string_view part) {
  auto r = nkeys::Base64Decode(part, true);
  if (!r) return base::Unexpected(r.error());
  return r;
}

Result<Json> parseObject(const std::string& text, const Error& onError) {
  // Nesting is checked before parsing: the parser recurses once per level.
  if (!base::JSONDepthWithin(text)) return base::Unexpected(onError);
  // The false argument turns parser exceptions off, so bad text comes back as a discarded value.
  // Non-object roots are refused too, because find on an array or number finds nothing and every
  // field would look merely absent.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Unexpected(onError);
  return j;
}

// Checks the form, the header, the key kinds and the signature, and reads
// the common fields. Returns the payload object.
Result<Json> decodeToken(std::string_view token, const ClaimKind& kind, ClaimsData& c) {
  if (token.size() > kMaxJWTSize) return base::Unexpected(ErrJWTFormat);
  size_t d1 = token.find('.');
  if (d1 == std::string_view::npos) return base::Unexpected(ErrJWTFormat);
  size_t d2 = token.find('.', d1 + 1);
  // Exactly two dots are allowed. For "aaa.bbb.ccc", d1 is 3 and d2 is 7, so the header is bytes 0
  // to 2, the payload 4 to 6 and the signature starts at 8.
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
    return base::Unexpected(ErrJWTFormat);

  auto hdrText = decodePart(token.substr(0, d1));
  if (!hdrText) return base::Unexpected(ErrJWTHeader);
  auto hdr = parseObject(*hdrText, ErrJWTHeader);
  if (!hdr) return base::Unexpected(hdr.error());
  std::string typ, alg;
  // Both values must match exactly. A missing key leaves its string unset, which fails the
  // comparison as well.
  if (!readString(*hdr, "typ", typ) || !readString(*hdr, "alg", alg) || typ != kJWTType || alg != kJWTAlgorithm)
    return base::Unexpected(ErrJWTHeader);

  auto bodyText = decodePart(token.substr(d1 + 1, d2 - d1 - 1));
  if (!bodyText) return base::Unexpected(payloadError("not base64url"));
  auto body = parseObject(*bodyText, ErrJWTPayload);
  if (!body) return base::Unexpected(body.error());

  if (!readString(*body, "jti", c.ID) || !readString(*body, "name", c.Name) || !readString(*body, "iss", c.Issuer) ||
      !readString(*body, "sub", c.Subject) || !readString(*body, "aud", c.Audience) ||
      !readInt(*body, "iat", c.IssuedAt) ||
      !readInt(*body, "exp", c.Expires) || !readInt(*body, "nbf", c.NotBefore))
    return base::Unexpected(payloadError("a standard field has the wrong type"));
  // The key kinds are settled before the signature, so Verify below is only given an issuer key of
  // the kind this claim needs.
  if (!isKeyOf(c.Issuer, kind.issuer))
    return base::Unexpected(payloadError(fmt::format("issuer is not a valid key for {} claims", kind.name)));
  if (!isKeyOf(c.Subject, kind.subject))
    return base::Unexpected(payloadError(fmt::format("subject is not a valid key for {} claims", kind.name)));

  auto sig = decodePart(token.substr(d2 + 1));
  if (!sig) return base::Unexpected(ErrJWTSignature);
  // Verify yields an error when the check fails, so a true condition means a bad signature. The
  // signed bytes are the encoded text up to the second dot, taken straight from the token;
  // re-encoding the parsed JSON could change them.
  if (nkeys::Verify(c.Issuer, token.substr(0, d2), *sig)) return base::Unexpected(ErrJWTSignature);

  const Json* rivu = nullptr;
  if (!readObject(*body, "rivu", rivu)) return base::Unexpected(payloadError("\"rivu\" is not an object"));
  // Claims without "rivu" are accepted, and the kind's own fields then keep their defaults.
  if (!rivu) return Json::object();
  // Returns a copy, since rivu points into body, which is destroyed on return.
  return *rivu;
}

// Expiry is inclusive and the start is too: at now = 100, "exp" 100 is already expired while "nbf"
// 100 is already valid. Zero or negative times mean no limit. Both issues are time checks, not
// blocking ones.
void validateTimes(const ClaimsData& c, int64_t now, ValidationResults& vr) {
  if (c.Expires > 0 && c.Expires <= now) vr.add("claim is expired", false, true);
  if (c.NotBefore > 0 && c.NotBefore > now) vr.add("claim is not yet valid", false, true);
}

}  // namespace

// Time issues are added with Blocking false, so an expired claim passes here unless
// includeTimeChecks is set.
bool ValidationResults::IsBlocking(bool includeTimeChecks) const {
  for (const auto& i : Issues)
    if (i.Blocking || (includeTimeChecks && i.TimeCheck)) return true;
  return false;
}

std::string ValidationResults::String() const {
  std::string out = "{Issues:[";
  for (size_t i = 0; i < Issues.size(); ++i) {
    if (i) out += " ";
    // Doubled braces are fmt's escape for a literal brace.
    out += fmt::format("{{Description:{} Blocking:{} TimeCheck:{}}}", Issues[i].Description, Issues[i].Blocking,
                       Issues[i].TimeCheck);
  }
  return out + "]}";
}

std::string_view ExportTypeName(ExportType t) {
  switch (t) {
    case ExportType::Stream: return "stream";
    case ExportType::Service: return "service";
    default: return "unknown";
  }
}

// Whole seconds of the wall clock, the unit of "iat", "exp" and "nbf", so the result can be
// compared with them directly.
int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Looks up pub by exact match only. With a revocation at 100, a JWT issued at 100 is revoked and
// one issued at 101 is not. A token without "iat" has issuedAt 0, so any revocation time of 0 or
// more covers it.
bool IsRevoked(const std::map<std::string, int64_t>& revocations, const std::string& pub, int64_t issuedAt) {
  auto it = revocations.find(pub);
  return it != revocations.end() && it->second >= issuedAt;
}

Result<std::shared_ptr<OperatorClaims>> DecodeOperatorClaims(std::string_view token) {
  auto c = std::make_shared<OperatorClaims>();
  auto r = decodeToken(token, kOperatorKind, *c);
  if (!r) return base::Unexpected(r.error());
  if (!readStrings(*r, "signing_keys", c->SigningKeys) || !readString(*r, "account_server_url", c->AccountServerURL))
    return base::Unexpected(payloadError("operator fields have the wrong type"));
  // token is only a view of the caller's buffer, so the claims keep their own copy.
  c->JWT = std::string(token);
  return c;
}

Result<std::shared_ptr<AccountClaims>> DecodeAccountClaims(std::string_view token) {
  auto c = std::make_shared<AccountClaims>();
  auto r = decodeToken(token, kAccountKind, *c);
  if (!r) return base::Unexpected(r.error());
  const Json& a = *r;
  auto bad = [](std::string_view what) { return base::Unexpected(payloadError(what)); };
  if (!readStrings(a, "signing_keys", c->SigningKeys) || !readTimes(a, "revocations", c->Revocations))
    return bad("account fields have the wrong type");
  const Json* lim = nullptr;
  if (!readObject(a, "limits", lim)) return bad("\"limits\" is not an object");
  if (lim) {
    // Starting from -1 keeps an absent limit unlimited: {"subs":10} gives 10, -1, -1, -1.
    int64_t subs = -1, payload = -1, conn = -1, leaf = -1;
    if (!readInt(*lim, "subs", subs) || !readInt(*lim, "payload", payload) || !readInt(*lim, "conn", conn) ||
        !readInt(*lim, "leaf", leaf))
      return bad("limits have the wrong type");
    c->Limits = {clamp32(subs), clamp32(payload), clamp32(conn), clamp32(leaf)};
  }
  if (auto it = a.find("exports"); it != a.end() && !it->is_null()) {
    if (!it->is_array()) return bad("\"exports\" is not a list");
    // One malformed entry rejects the whole account, so a caller never sees a shortened list of
    // exports. Imports below follow the same rule.
    for (const auto& e : *it) {
      if (!e.is_object()) return bad("an export is not an object");
      JWTExport x;
      const Json* lat = nullptr;
      if (!readString(e, "name", x.Name) || !readString(e, "subject", x.Subject) || !readType(e, "type", x.Type) ||
          !readBool(e, "token_req", x.TokenReq) || !readTimes(e, "revocations", x.Revocations) ||
          !readString(e, "response_type", x.ResponseType) || !readObject(e, "service_latency", lat))
        return bad("an export field has the wrong type");
      // Latency is set only when the key is present, so an empty "service_latency" object still
      // differs from none: it gives a Latency with sampling 0.
      if (lat) {
        JWTLatency l;
        if (!readInt(*lat, "sampling", l.Sampling) || !readString(*lat, "results", l.Results))
          return bad("\"service_latency\" has the wrong type");
        x.Latency = l;
      }
      c->Exports.push_back(std::move(x));
    }
  }
  if (auto it = a.find("imports"); it != a.end() && !it->is_null()) {
    if (!it->is_array()) return bad("\"imports\" is not a list");
    for (const auto& e : *it) {
      if (!e.is_object()) return bad("an import is not an object");
      ImportClaim x;
      if (!readString(e, "name", x.Name) || !readString(e, "subject", x.Subject) ||
          !readString(e, "account", x.Account) || !readString(e, "token", x.Token) || !readString(e, "to", x.To) ||
          !readType(e, "type", x.Type))
        return bad("an import field has the wrong type");
      c->Imports.push_back(std::move(x));
    }
  }
  return c;
}

Result<std::shared_ptr<UserClaims>> DecodeUserClaims(std::string_view token) {
  auto c = std::make_shared<UserClaims>();
  auto r = decodeToken(token, kUserKind, *c);
  if (!r) return base::Unexpected(r.error());
  const Json& u = *r;
  const Json* resp = nullptr;
  if (!readPermission(u, "pub", c->Pub) || !readPermission(u, "sub", c->Sub) || !readObject(u, "resp", resp) ||
      !readString(u, "issuer_account", c->IssuerAccount))
    return base::Unexpected(payloadError("user fields have the wrong type"));
  // Resp stays unset without "resp". When only one of "max" and "ttl" is given, the other is 0.
  if (resp) {
    JWTResponsePermission p;
    if (!readInt(*resp, "max", p.MaxMsgs) || !readInt(*resp, "ttl", p.Expires))
      return base::Unexpected(payloadError("\"resp\" has the wrong type"));
    c->Resp = p;
  }
  return c;
}

Result<std::shared_ptr<ActivationClaims>> DecodeActivationClaims(std::string_view token) {
  auto c = std::make_shared<ActivationClaims>();
  auto r = decodeToken(token, kActivationKind, *c);
  if (!r) return base::Unexpected(r.error());
  // This "subject" is the imported subject inside "rivu", separate from the standard "sub", which
  // holds an account key in c->Subject.
  if (!readString(*r, "subject", c->ImportSubject) || !readType(*r, "kind", c->ImportType) ||
      !readString(*r, "issuer_account", c->IssuerAccount))
    return base::Unexpected(payloadError("activation fields have the wrong type"));
  return c;
}

// The Validate overloads collect every issue they find instead of stopping at the first. Apart
// from time checks, the issues they add are blocking.
ValidationResults Validate(const OperatorClaims& c, int64_t now) {
  ValidationResults vr;
  validateTimes(c, now, vr);
  for (const auto& k : c.SigningKeys)
    if (!isKeyOf(k, PrefixByte::Operator))
      vr.add(fmt::format("{} is not a valid operator signing key", base::Quote(k)), true, false);
  return vr;
}

ValidationResults Validate(const AccountClaims& c, int64_t now) {
  ValidationResults vr;
  validateTimes(c, now, vr);
  for (const auto& k : c.SigningKeys)
    if (!isKeyOf(k, PrefixByte::Account))
      vr.add(fmt::format("{} is not a valid account signing key", base::Quote(k)), true, false);
  for (const auto& e : c.Exports)
    if (!IsValidSubject(e.Subject)) vr.add(fmt::format("export subject {} is not valid", base::Quote(e.Subject)), true, false);
  for (const auto& i : c.Imports) {
    if (!isKeyOf(i.Account, PrefixByte::Account))
      vr.add(fmt::format("import account {} is not a valid account key", base::Quote(i.Account)), true, false);
    if (!IsValidSubject(i.Subject))
      vr.add(fmt::format("import subject {} is not valid", base::Quote(i.Subject)), true, false);
  }
  return vr;
}

ValidationResults Validate(const UserClaims& c, int64_t now) {
  ValidationResults vr;
  validateTimes(c, now, vr);
  // The field is optional, so only a value that is present has to be an account key.
  if (!c.IssuerAccount.empty() && !isKeyOf(c.IssuerAccount, PrefixByte::Account))
    vr.add(fmt::format("issuer account {} is not a valid account key", base::Quote(c.IssuerAccount)), true, false);
  return vr;
}

ValidationResults Validate(const ActivationClaims& c, int64_t now) {
  ValidationResults vr;
  validateTimes(c, now, vr);
  if (!IsValidSubject(c.ImportSubject))
    vr.add(fmt::format("activation subject {} is not valid", base::Quote(c.ImportSubject)), true, false);
  // Catches both a missing "kind" and an unfamiliar word, since readType turns either into Unknown
  // without an error.
  if (c.ImportType == ExportType::Unknown) vr.add("activation kind is not stream or service", true, false);
  if (!c.IssuerAccount.empty() && !isKeyOf(c.IssuerAccount, PrefixByte::Account))
    vr.add(fmt::format("issuer account {} is not a valid account key", base::Quote(c.IssuerAccount)), true, false);
  return vr;
}

// The payload is encoded as given, without being parsed or checked. The caller must make "iss" the
// signer's public key, or decoding will fail. Size counts as well: base64 turns 3 bytes into 4, so
// a payload near 786432 bytes already exceeds kMaxJWTSize once encoded.
Result<std::string> SignJWT(std::string_view payloadJSON, const nkeys::KeyPair& signer) {
  std::string hdr = fmt::format(R"({{"typ":"{}","alg":"{}"}})", kJWTType, kJWTAlgorithm);
  std::string signing = nkeys::Base64URLEncode(hdr) + "." + nkeys::Base64URLEncode(payloadJSON);
  // Signs the encoded header, the dot and the encoded payload, the same bytes decodeToken passes
  // to Verify.
  auto sig = signer.Sign(signing);
  if (!sig) return base::Unexpected(sig.error());
  return signing + "." + nkeys::Base64URLEncode(*sig);
}

}  // namespace torvan::broker::server::vuzivo::server
