// Operator mode: the trusted operator keys. The server trusts an account only
// when one of these keys signed its claims; the list is fixed when the server
// is created (from the options, or from the keys stamped into the program at
// build time) and only read afterwards.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace torvan::broker::server::vuzivo::server {

struct OperatorClaims;
struct Options;

// Operator claims from the file `text` names or, when it cannot be read and
// the text begins with "eyJ", from the text itself. A file may hold decorated
// blocks (the JWT, then a seed): the JWT is the first block. The bytes read
// are overwritten on every way out, so no copy of a seed stays in memory.
base::Result<std::shared_ptr<OperatorClaims>> ReadOperatorJWT(const std::string& text);

// Overwrites every byte with 'x'.
void wipeSlice(std::string& buf);

// Checks the operator options against each other and appends every
// operator's key and signing keys to TrustedKeys. Call before the server is
// made; the first failing rule gives the error.
base::Error validateTrustedOperators(Options& o);

// The keys of a white-space separated text, or none when it holds no key or a
// key that is not an operator public key.
std::optional<std::vector<std::string>> checkTrustedKeyString(std::string_view keys);

struct ConfigHooks;
// Installs the configuration readers' operator and resolver operations.
void addOperatorConfigHooks(ConfigHooks& h);

// Operator public keys stamped into the program at build time (empty: none).
std::string_view stampedTrustedKeys();

}  // namespace torvan::broker::server::vuzivo::server
