/*
 * Turns the provider's settings into one algorithm and one key, then checks tokens against them.
 * Init reads and validates the settings and fills either the secret or the public key of key_,
 * depending on the algorithm's family. Verify parses the token, compares its algorithm, checks the
 * signature, and only then decodes the claims and compares their times. While sign_type_ is null,
 * Verify refuses each token.
 */
#include "pkg/authentication/local/local.h"

#include <chrono>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "base/text.h"

namespace torvan::pkg::authentication::local {

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

namespace {

bool FromJson(std::string_view text, Options& o) {
  // With exceptions off, broken text gives a discarded value, which is not an object and so
  // returns false as an array does.
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(text, nullptr, false);
  if (!j.is_object()) return false;
  Options r;
  for (const auto& [k, v] : j.items()) {
    // ordered_json keeps the document's order, so of "key" and a later "KEY" the later string
    // wins.
    std::string* field = base::EqualFold(k, "method") ? &r.Method : base::EqualFold(k, "key") ? &r.Key : nullptr;
    if (!field || v.is_null()) continue;
    // A non-string value rejects the whole text as JSON, and NewOptions then tries it as YAML.
    if (!v.is_string()) return false;
    *field = v.get<std::string>();
  }
  o = std::move(r);
  return true;
}

void FromYaml(std::string_view text, Options& o) {
  try {
    YAML::Node n = YAML::Load(std::string(text));
    if (!n.IsMap()) return;
    // Filled aside, so a conversion that throws halfway leaves o as it was. Unlike in JSON, the
    // keys must be in lower case.
    Options r;
    if (n["method"]) r.Method = n["method"].as<std::string>();
    if (n["key"]) r.Key = n["key"].as<std::string>();
    o = std::move(r);
  } catch (const std::exception&) {
  }
}

}  // namespace

Options NewOptions(std::string_view text) {
  Options o;
  if (!FromJson(text, o)) FromYaml(text, o);
  return o;
}

base::Error Options::Validate() const {
  if (!FindAlgorithm(Method)) return base::Error::New("invalid jwt signature method");
  if (Key.empty()) return base::Error::New("jwt public key cannot be empty");
  return {};
}

base::Error Local::Init(std::string_view settings) {
  Options o = NewOptions(settings);
  if (auto e = o.Validate()) return e;
  // Validate has just found this name in the table, so the pointer is not null in the switch.
  sign_type_ = FindAlgorithm(o.Method);
  switch (sign_type_->family) {
    case Family::kHMAC:
      key_.secret = o.Key;
      break;
    case Family::kRSA:
    case Family::kECDSA: {
      // Passing the family makes an EC key configured for RS256 fail here, not at the first token.
      auto k = ParsePublicKeyPEM(o.Key, sign_type_->family);
      if (!k) return k.error();
      key_.pkey = std::move(*k);
      break;
    }
  }
  return {};
}

base::Result<StandardClaims> Local::Verify(const base::Context&, std::string_view token) const {
  if (!sign_type_) return base::Unexpected(base::Error::New("local provider is not initialized"));
  auto t = ParseCompact(token);
  if (!t) return base::Unexpected(t.error());
  // The configured method decides how the signature is checked, never the token: an HS256 token
  // sent to an RS256 provider stops here, before the public key is used.
  if (t->alg != sign_type_->name) return base::Unexpected(base::Errorf("unexpected signing method: {}", t->alg));
  if (auto e = VerifySignature(*sign_type_, key_, t->signing_input, t->signature)) return base::Unexpected(e);
  auto c = DecodeStandardClaims(t->payload);
  if (!c) return base::Unexpected(base::Error::Wrap("token claims are malformed", c.error()));
  int64_t now = now_ ? now_() : UnixNow();
  // Zero stands for an absent claim, so a token without "exp" does not expire here. The limits are
  // inclusive: with "exp" 100 the token passes at 100 and fails at 101.
  if (c->ExpiresAt != 0 && now > c->ExpiresAt) return base::Unexpected(base::Error::New("token is expired"));
  if (c->IssuedAt != 0 && now < c->IssuedAt) return base::Unexpected(base::Error::New("token used before issued"));
  if (c->NotBefore != 0 && now < c->NotBefore) return base::Unexpected(base::Error::New("token is not valid yet"));
  return c;
}

}  // namespace torvan::pkg::authentication::local
