/*
 * Reads and decodes operator JWTs, checks the options that depend on them and settles which
 * operator keys the server trusts. validateTrustedOperators turns the operators' issuers and
 * signing keys into TrustedKeys in the options; processTrustedKeys later takes the server's key
 * list from there or from the keys stamped in at build time, but not from both. isTrustedIssuer
 * then tests issuers against that list under the server's mutex.
 */
#include "broker/server/vuzivo/server/operator.h"

#include <fmt/format.h>

#include <cctype>

#include "base/file.h"
#include "base/text.h"
#include "broker/pkg/nkeys/nkeys.h"
#include "broker/server/vuzivo/server/jwt.h"
#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/opts_hooks.h"
#include "broker/server/vuzivo/server/resolver.h"
#include "broker/server/vuzivo/server/server.h"

#ifndef TORVAN_STAMPED_TRUSTED_KEYS
// The guard lets a build supply its own key text by defining the macro.
#define TORVAN_STAMPED_TRUSTED_KEYS ""
#endif

namespace torvan::broker::server::vuzivo::server {

namespace nkeys = pkg::nkeys;
using base::Error;

void wipeSlice(std::string& buf) {
  for (auto& ch : buf) {
    // Volatile stores: the wipe must not be dropped as a dead store.
    *static_cast<volatile char*>(&ch) = 'x';
  }
}

base::Result<std::shared_ptr<OperatorClaims>> ReadOperatorJWT(const std::string& text) {
  std::string contents;
  // The text is tried as a file path first. If that fails, text beginning with eyJ, as an encoded
  // JWT does, is taken as the token itself; anything else returns the read error.
  if (auto r = base::ReadFile(text)) {
    contents = std::move(*r);
  } else {
    if (!text.starts_with("eyJ")) return base::Unexpected(r.error());
    contents = text;
  }
  // The destructor overwrites contents on each way out, parse failures included. It must be
  // declared after contents, so that it runs while the string still exists.
  struct Wipe {
    std::string& b;
    ~Wipe() { wipeSlice(b); }
  } wipe{contents};
  auto tok = nkeys::ParseDecoratedJWT(contents);
  if (!tok) return base::Unexpected(tok.error());
  // A file holding only the token usually ends with a newline.
  std::string token(base::TrimSpace(*tok));
  wipeSlice(*tok);
  auto claims = DecodeOperatorClaims(token);
  wipeSlice(token);
  if (!claims) return base::Unexpected(claims.error());
  return *claims;
}

// Call this once per Options: it fills TrustedKeys, so a second call would report a conflict with
// the keys added by the first.
Error validateTrustedOperators(Options& o) {
  if (o.TrustedOperators.empty()) return {};
  if (o.AllowNewAccounts) return Error::New("operators do not allow dynamic creation of new accounts");
  if (!o.AccountResolver) return Error::New("operators require an account resolver to be configured");
  if (!o.Accounts.empty()) return Error::New("operators do not allow Accounts to be configured directly");
  if (!o.Users.empty() || !o.Nkeys.empty()) return Error::New("operators do not allow users to be configured directly");
  if (!o.TrustedKeys.empty()) return Error::New("conflicting options for 'TrustedKeys' and 'TrustedOperators'");
  o.TrustedKeys.reserve(4);
  for (const auto& op : o.TrustedOperators) {
    if (!op) continue;
    // An operator with two signing keys adds three entries: its issuer, then both keys.
    o.TrustedKeys.push_back(op->Issuer);
    for (const auto& k : op->SigningKeys) o.TrustedKeys.push_back(k);
  }
  for (const auto& k : o.TrustedKeys)
    if (!nkeys::IsValidPublicOperatorKey(k))
      return Error::New(
          fmt::format("trusted Keys {} are required to be a valid public operator nkey", base::Quote(k)));
  return {};
}

// Splits on white space and accepts all or nothing: one bad key, or text without any key, gives no
// result.
std::optional<std::vector<std::string>> checkTrustedKeyString(std::string_view keys) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < keys.size()) {
    while (i < keys.size() && std::isspace(static_cast<unsigned char>(keys[i]))) i++;
    size_t j = i;
    while (j < keys.size() && !std::isspace(static_cast<unsigned char>(keys[j]))) j++;
    if (j > i) {
      std::string_view f = keys.substr(i, j - i);
      if (!nkeys::IsValidPublicOperatorKey(f)) return std::nullopt;
      out.emplace_back(f);
    }
    i = j;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

void addOperatorConfigHooks(ConfigHooks& h) {
  h.ReadOperatorJWT = [](const std::string& text) { return ReadOperatorJWT(text); };
  h.OperatorAccountServerURL = [](const OperatorClaims& c) { return c.AccountServerURL; };
  h.NewMemAccResolver = []() -> std::shared_ptr<AccountResolver> { return std::make_shared<MemAccResolver>(); };
  h.NewURLAccResolver = [](const std::string& url) -> std::shared_ptr<AccountResolver> {
    return std::make_shared<URLAccResolver>(url);
  };
  // Decodes just to learn whether the token is valid; the claims are dropped.
  h.DecodeAccountJWT = [](const std::string& jwt) -> Error {
    auto c = DecodeAccountClaims(jwt);
    return c ? Error() : c.error();
  };
}

std::string_view stampedTrustedKeys() { return TORVAN_STAMPED_TRUSTED_KEYS; }

bool Server::initStampedTrustedKeys() {
  auto o = getOpts();
  if (!o->TrustedKeys.empty()) return false;  // configured and stamped keys exclude each other
  auto keys = checkTrustedKeyString(stampedTrustedKeys());
  if (!keys) return false;
  trustedKeys = std::move(*keys);
  return true;
}

bool Server::processTrustedKeys() {
  auto o = getOpts();
  // Stamped keys that are invalid, or that meet configured ones, make this fail. The copy below is
  // therefore reached when nothing is stamped.
  if (!stampedTrustedKeys().empty() && !initStampedTrustedKeys()) return false;
  if (!o->TrustedKeys.empty()) {
    for (const auto& k : o->TrustedKeys)
      if (!nkeys::IsValidPublicOperatorKey(k)) return false;
    trustedKeys = o->TrustedKeys;
  }
  return true;
}

bool Server::isTrustedIssuer(const std::string& issuer) {
  std::lock_guard<base::Mutex> g(mu);
  // Outside operator mode an unsigned account is accepted.
  if (trustedKeys.empty() && issuer.empty()) return true;
  // Once a key is set, the issuer must equal one exactly.
  for (const auto& k : trustedKeys)
    if (k == issuer) return true;
  return false;
}

}  // namespace torvan::broker::server::vuzivo::server
