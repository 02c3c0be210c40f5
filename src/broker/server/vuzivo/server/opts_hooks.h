// Account and operator operations the configuration readers hand their records
// to. The accounts and JWT code installs them (SetConfigHooks); a reader that
// needs an operation nobody installed records an error for the key instead of
// ignoring it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "broker/server/vuzivo/server/opts_auth.h"

namespace torvan::broker::server::vuzivo::server {

using AccountList = std::vector<std::shared_ptr<Account>>;

struct ConfigHooks {
  // Second pass of the accounts block. `accounts` null: public export.
  std::function<base::Error(Account& acc, const std::string& subject, const AccountList* accounts)> AddStreamExport;
  std::function<base::Error(Account& acc, const std::string& subject, uint8_t respType, const AccountList* accounts)>
      AddServiceExportWithResponse;
  std::function<base::Error(Account& acc, const std::string& subject, const std::string& latencySubject,
                            int sampling)>
      TrackServiceExportWithSampling;
  std::function<base::Error(Account& importer, const std::shared_ptr<Account>& exporter, const std::string& subject,
                            const std::string& prefix)>
      AddStreamImportWithClaim;
  std::function<base::Error(Account& importer, const std::shared_ptr<Account>& exporter, const std::string& to,
                            const std::string& subject)>
      AddServiceImportWithClaim;

  // Operator JWT from a file path or inline text, and its account-server URL.
  std::function<base::Result<std::shared_ptr<OperatorClaims>>(const std::string& text)> ReadOperatorJWT;
  std::function<std::string(const OperatorClaims& claims)> OperatorAccountServerURL;
  // Account resolvers: in memory, and over HTTP with the given base URL
  // (ending with "/").
  std::function<std::shared_ptr<AccountResolver>()> NewMemAccResolver;
  std::function<std::shared_ptr<AccountResolver>(const std::string& url)> NewURLAccResolver;
  // Empty error when the text decodes as an account JWT.
  std::function<base::Error(const std::string& jwt)> DecodeAccountJWT;
};

// The account operations of the accounts code; installed until replaced.
ConfigHooks AccountConfigHooks();

// Installs the hooks (call before any configuration file is processed).
void SetConfigHooks(ConfigHooks hooks);
const ConfigHooks& GetConfigHooks();

}  // namespace torvan::broker::server::vuzivo::server
