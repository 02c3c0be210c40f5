// Users, NKey users and permissions as the option record carries them. The
// accounts and authentication code uses these records as they are; the account
// itself, the account resolver, the pluggable authenticator and the operator
// claims are defined there and only referred to here.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"

namespace torvan::broker::server::vuzivo::server {

class Account;             // tenant account (accounts code)
class AccountResolver;     // source of account JWTs (accounts code)
class Authentication;      // pluggable connection check (authentication code)
struct OperatorClaims;     // decoded operator JWT (authentication code)

using SubjectList = std::vector<std::string>;

// Allowed and denied subjects. An absent list (nullopt) and an empty list
// differ: a present empty publish Allow list allows nothing.
struct SubjectPermission {
  std::optional<SubjectList> Allow;  // JSON "allow", omitted when empty
  std::optional<SubjectList> Deny;   // JSON "deny", omitted when empty

  std::shared_ptr<SubjectPermission> Clone() const { return std::make_shared<SubjectPermission>(*this); }
  friend bool operator==(const SubjectPermission&, const SubjectPermission&) = default;
};

// Replies a subscriber may publish per received request, and for how long.
struct ResponsePermission {
  int64_t MaxMsgs = 0;
  base::Duration Expires{0};

  friend bool operator==(const ResponsePermission&, const ResponsePermission&) = default;
};

inline constexpr int64_t kDefaultAllowResponseMaxMsgs = 1;
inline constexpr base::Duration kDefaultAllowResponseExpiration = std::chrono::minutes(2);

struct Permissions {
  std::shared_ptr<SubjectPermission> Publish;    // absent: everything allowed
  std::shared_ptr<SubjectPermission> Subscribe;  // entries may be "subject queue"
  std::shared_ptr<ResponsePermission> Response;

  // Deep copy: new publish/subscribe records with new lists, new response record.
  std::shared_ptr<Permissions> Clone() const;
};

// Subjects a route may send to this server (Import) and that this server
// sends to routes (Export).
struct RoutePermissions {
  std::shared_ptr<SubjectPermission> Import;
  std::shared_ptr<SubjectPermission> Export;
};

struct User {
  std::string Username;
  std::string Password;
  std::shared_ptr<server::Permissions> Permissions;
  std::shared_ptr<server::Account> Account;  // shared with the registry

  // New user with the same name, password and account, and copied permissions.
  std::shared_ptr<User> Clone() const;
};

struct NkeyUser {
  std::string Nkey;
  std::shared_ptr<server::Permissions> Permissions;
  std::shared_ptr<server::Account> Account;
  std::string SigningKey;

  std::shared_ptr<NkeyUser> Clone() const;
};

inline std::shared_ptr<Permissions> Permissions::Clone() const {
  auto p = std::make_shared<Permissions>();
  if (Publish) p->Publish = Publish->Clone();
  if (Subscribe) p->Subscribe = Subscribe->Clone();
  if (Response) p->Response = std::make_shared<ResponsePermission>(*Response);
  return p;
}

inline std::shared_ptr<User> User::Clone() const {
  auto u = std::make_shared<User>(*this);
  if (Permissions) u->Permissions = Permissions->Clone();
  return u;
}

inline std::shared_ptr<NkeyUser> NkeyUser::Clone() const {
  auto u = std::make_shared<NkeyUser>(*this);
  if (Permissions) u->Permissions = Permissions->Clone();
  return u;
}

}  // namespace torvan::broker::server::vuzivo::server
