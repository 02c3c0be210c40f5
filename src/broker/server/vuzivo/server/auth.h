// Client authentication: users with passwords (plain or bcrypt), NKey users
// signing the server's nonce, a single token, a single user and password, the
// no-auth user, identity from a TLS client certificate, and a pluggable check.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/net/conn.h"
#include "base/tls/tls.h"
#include "broker/server/vuzivo/server/client.h"
#include "broker/server/vuzivo/server/opts_auth.h"

namespace torvan::broker::server::vuzivo::server {

struct Options;

// The view of a connection given to a pluggable authenticator.
class ClientAuthentication {
 public:
  virtual ~ClientAuthentication() = default;
  virtual const ClientOpts& GetOpts() = 0;
  // None when the connection is not TLS.
  virtual std::optional<base::tls::ConnectionState> GetTLSConnectionState() = 0;
  virtual void RegisterUser(const User& u) = 0;
  virtual std::optional<base::net::Addr> RemoteAddress() = 0;
};

// A pluggable authenticator (CustomClientAuthentication of the options).
class Authentication {
 public:
  virtual ~Authentication() = default;
  virtual bool Check(ClientAuthentication& c) = 0;
};

// True for bcrypt hashes ("$2a$", "$2b$", "$2x$", "$2y$").
bool isBcrypt(std::string_view password);
// Constant-time equality of two secrets (their lengths do not show either).
bool constantTimeEqual(std::string_view a, std::string_view b);
// bcrypt comparison for a hash; otherwise a constant-time comparison.
bool comparePasswords(std::string_view stored, std::string_view given);
// Consistency of the no-auth user with the users.
base::Error validateAuth(const Options& o);
// Fills the response permission's defaults in place.
void validateResponsePermissions(Permissions* p);

struct UserClaims;
// The nkey user of a user JWT bound to its account: permissions from the
// claims, and the signing key that issued it when an issuer account is named.
std::shared_ptr<NkeyUser> buildInternalNkeyUser(const UserClaims& uc, const std::shared_ptr<Account>& acc);
// The TLS state of a connection's transport, none when it is not TLS.
std::optional<base::tls::ConnectionState> tlsStateOf(const base::net::ConnPtr& nc);

// A link's (route's, gateway's) CONNECT against the one configured user: no
// user admits every peer; with `tlsMap` the certificate must name the user;
// else user and password must match.
bool linkUserAuthorized(Client& c, const std::string& user, const std::string& password, bool tlsMap);

// Serialised forms; a user's password is never written.
nlohmann::json ToJSON(const User& u);
nlohmann::json ToJSON(const NkeyUser& u);
nlohmann::json ToJSON(const Permissions& p);

}  // namespace torvan::broker::server::vuzivo::server
