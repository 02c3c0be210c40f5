// Binding an authenticated user to its account and permissions.
#include "broker/server/vuzivo/server/accounts.h"
#include "broker/server/vuzivo/server/client.h"

namespace torvan::broker::server::vuzivo::server {

// The account is bound before mu is taken. A binding error is reported and ends the call with the
// permissions untouched. A user without permissions clears both sets.
void Client::RegisterUser(const User& u) {
  if (u.Account) {
    AccountPtr a = u.Account;
    if (auto err = registerWithAccount(a)) {
      reportErrRegisterAccount(a, err);
      return;
    }
  }
  std::lock_guard lk(mu);
  if (u.Permissions) {
    setPermissions(u.Permissions.get());
  } else {
    perms.reset();
    mperms.reset();
  }
}

// Works like RegisterUser, but also hands the binding error back and keeps its own copy of the
// user in the client.
base::Error Client::RegisterNkeyUser(const NkeyUser& u) {
  if (u.Account) {
    AccountPtr a = u.Account;
    if (auto err = registerWithAccount(a)) {
      reportErrRegisterAccount(a, err);
      return err;
    }
  }
  std::lock_guard lk(mu);
  user = std::make_shared<NkeyUser>(u);
  if (u.Permissions) {
    setPermissions(u.Permissions.get());
  } else {
    perms.reset();
    mperms.reset();
  }
  return {};
}

}  // namespace torvan::broker::server::vuzivo::server
