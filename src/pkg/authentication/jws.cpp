/*
 * Turns a compact token into verified claims in separate steps: splitting and decoding, choosing
 * an algorithm, checking the signature, then reading the claims. The steps share no state and do
 * not call one another in sequence, so the caller must run the signature check before it relies on
 * the payload or on what the claims decoder returns. Public keys come from PEM text or from a JSON
 * Web Key, and both routes end in the same reference-counted OpenSSL handle. Failures travel as
 * error values, and a default-constructed error means success.
 */
#include "pkg/authentication/jws.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace torvan::pkg::authentication {

namespace {

// This table is the whole allow-list: a name that is not here, such as "none", finds no algorithm.
// The last number selects the digest and, for ECDSA, the curve size as well.
constexpr std::array<Algorithm, 9> kAlgorithms{{
    {"HS256", Family::kHMAC, 256},
    {"HS384", Family::kHMAC, 384},
    {"HS512", Family::kHMAC, 512},
    {"RS256", Family::kRSA, 256},
    {"RS384", Family::kRSA, 384},
    {"RS512", Family::kRSA, 512},
    {"ES256", Family::kECDSA, 256},
    {"ES384", Family::kECDSA, 384},
    {"ES512", Family::kECDSA, 512},
}};

// The digest of a size, fetched once for the process (a fetch per call would
// cost a provider lookup on every verification).
const EVP_MD* Digest(int bits) {
  // Function-local statics are initialised once even under concurrent first calls. A failed fetch
  // stays null for the life of the process, which is why VerifySignature tests the result before
  // using it.
  static const EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  static const EVP_MD* const sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
  static const EVP_MD* const sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  switch (bits) {
    case 256: return sha256;
    case 384: return sha384;
    default: return sha512;
  }
}

// The curve size in bits that ES256, ES384 and ES512 require (P-256, P-384, P-521).
int CurveBits(int hash_bits) { return hash_bits == 512 ? 521 : hash_bits; }

// Takes over the one reference the caller holds, so the raw pointer must not be freed separately
// afterwards. The last copy of the PKey releases it.
PKey Own(EVP_PKEY* k) { return PKey(k, EVP_PKEY_free); }

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Maps a character of the URL-safe alphabet to its 6-bit value: 'A' gives 0, 'a' gives 26, '0'
// gives 52. The -1 for anything else also covers '=', '+', '/' and white space.
int8_t SegmentValue(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<int8_t>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<int8_t>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<int8_t>(c - '0' + 52);
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Hashes the input and checks the signature over it in one call. No padding mode is set, so an RSA
// key uses OpenSSL's default, PKCS#1 v1.5, which is what the RS algorithms need. ECDSA signatures
// must already be DER here.
bool VerifyDigest(const EVP_MD* md, EVP_PKEY* pkey, std::string_view input, const unsigned char* sig, size_t n) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, pkey) != 1) return false;
  // OpenSSL returns 0 for a mismatch and may return a negative value for other errors, so only an
  // exact 1 counts as verified.
  return EVP_DigestVerify(ctx.get(), sig, n, reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
}

// Shared by all three families: a signature of the wrong length and one that does not match give
// the same error.
const base::Error ErrSignatureInvalid = base::Error::New("signature is invalid");

}  // namespace

// The pointer refers to the static table, so it stays valid for the whole process and the caller
// must not free it.
const Algorithm* FindAlgorithm(std::string_view name) {
  for (const auto& a : kAlgorithms)
    if (a.name == name) return &a;
  return nullptr;
}

// Collects 6 bits per character and emits a byte whenever 8 are available. For "QUI" the values
// 16, 20 and 8 yield the two bytes "AB". Empty input gives an empty string, not an error.
base::Result<std::string> DecodeSegment(std::string_view s) {
  // A remainder of one character carries only 6 bits, too few for a byte, so no encoder produces
  // such a length.
  if (s.size() % 4 == 1) return base::Unexpected(base::Error::New("illegal base64url data: bad length"));
  std::string out;
  out.reserve(s.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    int8_t v = SegmentValue(static_cast<unsigned char>(s[i]));
    if (v < 0) return base::Unexpected(base::Errorf("illegal base64url data at input byte {}", i));
    // Old bits shift out of the top of the unsigned accumulator harmlessly, since fewer than 8
    // pending bits are ever needed from earlier rounds.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

std::string EncodeSegment(std::string_view bytes) {
  static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Rounds up to the exact unpadded length: 1 byte needs 2 characters, 2 bytes need 3, and 3 bytes
  // need 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlpha[(acc >> bits) & 0x3f]);
    }
  }
  // The 2 or 4 bits left over are padded with zeros on the right to fill a last character. For
  // "AB" the remaining 0010 becomes 001000, which is 8, or 'I'.
  if (bits > 0) out.push_back(kAlpha[(acc << (6 - bits)) & 0x3f]);
  return out;
}

// Checks form only; nothing returned here has been authenticated yet. The payload is decoded and
// its nesting checked, but whether it is valid JSON is left to DecodeStandardClaims. An empty
// signature segment passes this step and is left for VerifySignature to judge.
base::Result<CompactToken> ParseCompact(std::string_view token) {
  size_t d1 = token.find('.');
  // Exactly two dots are required. With no first dot the second search is skipped, because adding
  // 1 to npos would wrap to 0. For "a.b.c" the dots are at 1 and 3.
  size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
    return base::Unexpected(base::Error::New("token contains an invalid number of segments"));
  CompactToken t;
  auto header = DecodeSegment(token.substr(0, d1));
  if (!header) return base::Unexpected(base::Error::Wrap("token is malformed: header", header.error()));
  auto payload = DecodeSegment(token.substr(d1 + 1, d2 - d1 - 1));
  if (!payload) return base::Unexpected(base::Error::Wrap("token is malformed: payload", payload.error()));
  auto sig = DecodeSegment(token.substr(d2 + 1));
  if (!sig) return base::Unexpected(base::Error::Wrap("token is malformed: signature", sig.error()));
  // Copying or writing a parsed value recurses per level: nesting is bounded
  // before either part is parsed (the header before any signature check).
  if (!base::JSONDepthWithin(*header))
    return base::Unexpected(base::Error::New("token is malformed: header: json nesting too deep"));
  if (!base::JSONDepthWithin(*payload))
    return base::Unexpected(base::Error::New("token is malformed: payload: json nesting too deep"));
  // With exceptions turned off, bad JSON yields a discarded value, which is not an object and so
  // fails the next test along with arrays and plain values.
  nlohmann::json h = nlohmann::json::parse(*header, nullptr, false);
  if (!h.is_object()) return base::Unexpected(base::Error::New("token is malformed: header is not a JSON object"));
  // The mere presence of the member is enough to refuse the token, whatever its value.
  if (h.contains("crit"))
    return base::Unexpected(base::Error::New("token is malformed: critical header extensions are not supported"));
  auto alg = h.find("alg");
  // A missing or non-text "alg" is not an error here. It becomes a text such as "<nil>" or "5"
  // that FindAlgorithm does not know, so the caller can still name it in a message.
  if (alg == h.end()) t.alg = "<nil>";
  else if (alg->is_string()) t.alg = alg->get<std::string>();
  else t.alg = alg->dump();
  if (auto kid = h.find("kid"); kid != h.end() && kid->is_string()) t.kid = kid->get<std::string>();
  // The signature covers the encoded text, so the original characters are kept. Re-encoding the
  // parsed JSON could change spacing or member order and break verification.
  t.signing_input = std::string(token.substr(0, d2));
  t.payload = std::move(*payload);
  t.signature = std::move(*sig);
  return t;
}

// Tries the text as a public key first and as a certificate second, then checks the key type
// against the family. For kHMAC neither type check applies.
base::Result<PKey> ParsePublicKeyPEM(std::string_view pem, Family family) {
  EVP_PKEY* raw = nullptr;
  {
    OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(&raw, "PEM", nullptr, nullptr, EVP_PKEY_PUBLIC_KEY, nullptr,
                                                           nullptr);
    if (dctx) {
      // The decoder advances the pointer and reduces the length it is given, so it works on local
      // copies and the view stays intact for the certificate attempt.
      auto* data = reinterpret_cast<const unsigned char*>(pem.data());
      size_t len = pem.size();
      if (OSSL_DECODER_from_data(dctx, &data, &len) != 1) raw = nullptr;
      OSSL_DECODER_CTX_free(dctx);
    }
  }
  if (!raw) {  // a certificate carries the key too
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (X509* cert = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr) {
      // X509_get_pubkey returns a reference of its own, so the key outlives the certificate freed
      // on the next line.
      raw = X509_get_pubkey(cert);
      X509_free(cert);
    }
  }
  if (!raw) return base::Unexpected(base::Error::New("invalid key: Key must be a PEM encoded public key or certificate"));
  // Ownership is taken before the type checks so that their early returns release the key.
  PKey key = Own(raw);
  int id = EVP_PKEY_get_base_id(raw);
  if (family == Family::kRSA && id != EVP_PKEY_RSA)
    return base::Unexpected(base::Error::New("key is not a valid RSA public key"));
  if (family == Family::kECDSA && id != EVP_PKEY_EC)
    return base::Unexpected(base::Error::New("key is not a valid ECDSA public key"));
  return key;
}

// Gathers the key's numbers in a parameter builder and lets OpenSSL build the key from them.
// Members other than those read here, such as "alg" or "use", have no influence on the result.
base::Result<PKey> PublicKeyFromJwk(const nlohmann::json& jwk) {
  auto text = [&](const char* name) -> base::Result<std::string> {
    auto it = jwk.find(name);
    if (it == jwk.end() || !it->is_string()) return base::Unexpected(base::Errorf("jwk: missing \"{}\"", name));
    return it->get<std::string>();
  };
  // Reports a missing member with the error from text, and treats a value that decodes to nothing
  // as malformed.
  auto bytes = [&](const char* name) -> base::Result<std::string> {
    auto t = text(name);
    if (!t) return t;
    auto b = DecodeSegment(*t);
    if (!b || b->empty()) return base::Unexpected(base::Errorf("jwk: \"{}\" is not base64url", name));
    return b;
  };
  if (!jwk.is_object()) return base::Unexpected(base::Error::New("jwk: not a JSON object"));
  auto kty = text("kty");
  if (!kty) return base::Unexpected(kty.error());
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  // The owner frees the builder on each early return below.
  std::unique_ptr<OSSL_PARAM_BLD, void (*)(OSSL_PARAM_BLD*)> bld_owner(bld, OSSL_PARAM_BLD_free);
  BIGNUM* bn_n = nullptr;
  BIGNUM* bn_e = nullptr;
  // Declared outside the branches because the builder keeps only a pointer to these bytes until
  // OSSL_PARAM_BLD_to_param copies them. The same holds for the two big numbers, which are
  // therefore freed only at the end.
  std::string pub;
  const char* type = nullptr;
  if (*kty == "RSA") {
    auto n = bytes("n");
    auto e = bytes("e");
    if (!n) return base::Unexpected(n.error());
    if (!e) return base::Unexpected(e.error());
    bn_n = BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()), static_cast<int>(n->size()), nullptr);
    bn_e = BN_bin2bn(reinterpret_cast<const unsigned char*>(e->data()), static_cast<int>(e->size()), nullptr);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e);
    type = "RSA";
  } else if (*kty == "EC") {
    auto crv = text("crv");
    if (!crv) return base::Unexpected(crv.error());
    const char* group = *crv == "P-256" ? "prime256v1" : *crv == "P-384" ? "secp384r1" : *crv == "P-521" ? "secp521r1" : nullptr;
    if (!group) return base::Unexpected(base::Errorf("jwk: unsupported curve \"{}\"", *crv));
    // Coordinates are fixed-width: P-521 needs 66 bytes because 521 bits do not fit in 65. A
    // coordinate sent with its leading zero bytes stripped is refused.
    size_t size = *crv == "P-256" ? 32 : *crv == "P-384" ? 48 : 66;
    auto x = bytes("x");
    auto y = bytes("y");
    if (!x) return base::Unexpected(x.error());
    if (!y) return base::Unexpected(y.error());
    if (x->size() != size || y->size() != size)
      return base::Unexpected(base::Error::New("jwk: coordinates do not fit the curve"));
    pub.reserve(1 + 2 * size);
    // The byte 0x04 marks an uncompressed point, followed by X and then Y. For P-256 this makes 1
    // + 32 + 32 = 65 bytes.
    pub.push_back('\x04');
    pub.append(*x);
    pub.append(*y);
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
    type = "EC";
  } else {
    return base::Unexpected(base::Errorf("jwk: unsupported key type \"{}\"", *kty));
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* raw = nullptr;
  bool ok = params && pctx && EVP_PKEY_fromdata_init(pctx) == 1 &&
            EVP_PKEY_fromdata(pctx, &raw, EVP_PKEY_PUBLIC_KEY, params) == 1;
  // These free functions accept null, so one cleanup path serves both key types and failures at
  // any step above.
  EVP_PKEY_CTX_free(pctx);
  OSSL_PARAM_free(params);
  BN_free(bn_n);
  BN_free(bn_e);
  if (!ok || !raw) return base::Unexpected(base::Errorf("jwk: invalid {} public key", type));
  return Own(raw);
}

// The algorithm's family decides which half of the key is read: HMAC uses only the secret, RSA and
// ECDSA only the public key. A key of the wrong kind gives a different error from a bad signature.
base::Error VerifySignature(const Algorithm& alg, const VerifyKey& key, std::string_view input,
                            std::string_view signature) {
  const EVP_MD* md = Digest(alg.bits);
  if (!md) return base::Error::New("digest is not available");
  auto* sig = reinterpret_cast<const unsigned char*>(signature.data());
  switch (alg.family) {
    case Family::kHMAC: {
      unsigned char mac[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      if (!HMAC(md, key.secret.data(), static_cast<int>(key.secret.size()),
                reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len))
        return ErrSignatureInvalid;
      // The length must be compared first, since CRYPTO_memcmp reads len bytes from both sides and
      // would run past a shorter signature.
      if (signature.size() != len || CRYPTO_memcmp(mac, sig, len) != 0) return ErrSignatureInvalid;
      return {};
    }
    case Family::kRSA: {
      if (!key.pkey || EVP_PKEY_get_base_id(key.pkey.get()) != EVP_PKEY_RSA)
        return base::Error::New("key is of invalid type");
      if (!VerifyDigest(md, key.pkey.get(), input, sig, signature.size())) return ErrSignatureInvalid;
      return {};
    }
    case Family::kECDSA: {
      // Key size is tied to the algorithm, so a 256-bit key offered for ES384 is refused rather
      // than used with a longer digest.
      if (!key.pkey || EVP_PKEY_get_base_id(key.pkey.get()) != EVP_PKEY_EC ||
          EVP_PKEY_get_bits(key.pkey.get()) != CurveBits(alg.bits))
        return base::Error::New("key is of invalid type");
      // Rounds bits up to whole bytes: 256 gives 32 and 521 gives 66, so signatures must be 64 and
      // 132 bytes long.
      size_t half = (static_cast<size_t>(CurveBits(alg.bits)) + 7) / 8;
      if (signature.size() != 2 * half) return ErrSignatureInvalid;
      ECDSA_SIG* es = ECDSA_SIG_new();
      BIGNUM* r = BN_bin2bn(sig, static_cast<int>(half), nullptr);
      BIGNUM* s = BN_bin2bn(sig + half, static_cast<int>(half), nullptr);
      // On success ECDSA_SIG_set0 takes ownership of r and s, and freeing es frees them too. On
      // failure they still belong to this function and are freed one by one.
      if (!es || !r || !s || ECDSA_SIG_set0(es, r, s) != 1) {
        BN_free(r);
        BN_free(s);
        ECDSA_SIG_free(es);
        return ErrSignatureInvalid;
      }
      unsigned char* der = nullptr;
      // OpenSSL verifies ECDSA signatures in DER form, so the raw pair is re-encoded. Passing a
      // null pointer makes the call allocate the buffer, which is released after verification.
      int der_len = i2d_ECDSA_SIG(es, &der);
      ECDSA_SIG_free(es);
      bool ok = der_len > 0 && VerifyDigest(md, key.pkey.get(), input, der, static_cast<size_t>(der_len));
      OPENSSL_free(der);
      return ok ? base::Error() : ErrSignatureInvalid;
    }
  }
  return ErrSignatureInvalid;
}

// Reads types and ranges only; it does not compare times with the clock or check issuer or
// audience. An absent or null claim leaves its field as StandardClaims initialises it.
base::Result<StandardClaims> DecodeStandardClaims(std::string_view payload) {
  nlohmann::json j = nlohmann::json::parse(payload, nullptr, false);
  if (j.is_discarded()) return base::Unexpected(base::Error::New("claims are not valid JSON"));
  if (!j.is_object()) return base::Unexpected(base::Error::New("claims are not a JSON object"));
  StandardClaims c;
  auto text = [&](const char* name, std::string& out) -> base::Error {
    auto it = j.find(name);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return base::Errorf("claim \"{}\" is not a text", name);
    out = it->get<std::string>();
    return {};
  };
  auto time = [&](const char* name, int64_t& out) -> base::Error {
    auto it = j.find(name);
    if (it == j.end() || it->is_null()) return {};
    if (it->is_number_integer()) {
      // The parser stores non-negative integers as unsigned, so a value above the int64 maximum
      // would turn negative in the conversion below.
      if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return base::Errorf("claim \"{}\" is out of range", name);
      out = it->get<int64_t>();
      return {};
    }
    if (it->is_number_float()) {
      double d = it->get<double>();
      // Casting a double outside the int64 range is undefined, so the limit sits a little below
      // 2^63, about 9.223e18. Integers too large for 64 bits are parsed as floating point and are
      // caught here as well. Accepted values lose their fraction toward zero: 1.9 becomes 1.
      if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return base::Errorf("claim \"{}\" is out of range", name);
      out = static_cast<int64_t>(d);
      return {};
    }
    return base::Errorf("claim \"{}\" is not a number", name);
  };
  if (auto it = j.find("aud"); it != j.end() && !it->is_null()) {
    if (it->is_string()) {
      // A single text becomes a list of one, so callers handle one shape only.
      c.Audience.push_back(it->get<std::string>());
    } else if (it->is_array()) {
      for (const auto& a : *it) {
        if (!a.is_string()) return base::Unexpected(base::Error::New("claim \"aud\" is not a text or a list of texts"));
        c.Audience.push_back(a.get<std::string>());
      }
    } else {
      return base::Unexpected(base::Error::New("claim \"aud\" is not a text or a list of texts"));
    }
  }
  // The braced list runs all six readers, left to right, before the loop looks at any result. If
  // both "exp" and "sub" are wrong, the error for "exp" is returned.
  for (auto e : {time("exp", c.ExpiresAt), text("jti", c.Id), time("iat", c.IssuedAt), text("iss", c.Issuer),
                 time("nbf", c.NotBefore), text("sub", c.Subject)})
    if (e) return base::Unexpected(e);
  return c;
}

}  // namespace torvan::pkg::authentication
