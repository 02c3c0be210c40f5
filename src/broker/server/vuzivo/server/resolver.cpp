#include "broker/server/vuzivo/server/resolver.h"

#include <mutex>

#include "base/text.h"
#include "broker/server/vuzivo/server/jwt.h"
#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/server.h"

namespace torvan::broker::server::vuzivo::server {

using base::Error;

base::Result<std::string> MemAccResolver::Fetch(const std::string& name) {
  std::lock_guard<base::Mutex> g(mu_);
  auto it = sm_.find(name);
  if (it == sm_.end()) return base::Unexpected(ErrMissingAccount);
  return it->second;
}

Error MemAccResolver::Store(const std::string& name, const std::string& jwt) {
  std::lock_guard<base::Mutex> g(mu_);
  sm_[name] = jwt;
  return {};
}

void Server::SetAccountResolver(std::shared_ptr<server::AccountResolver> r) {
  std::lock_guard<base::Mutex> g(mu);
  accResolver = std::move(r);
}

std::shared_ptr<server::AccountResolver> Server::AccountResolver() {
  std::lock_guard<base::Mutex> g(mu);
  return accResolver;
}

Error Server::configureResolver() {
  auto o = getOpts();
  accResolver = o->AccountResolver;
  if (!accResolver) return {};
  if (!o->resolverPreloads.empty()) {
    auto* mem = dynamic_cast<MemAccResolver*>(accResolver.get());
    if (!mem) return Error::New("resolver preloads only available for resolver type MEM");
    for (const auto& [name, jwt] : o->resolverPreloads) {
      if (auto c = DecodeAccountClaims(jwt); !c)
        return Error::New(fmt::format("preload account error for {}: {}", base::Quote(name), c.error().Text()));
      (void)mem->Store(name, jwt);
    }
  }
  return {};
}

void Server::checkResolvePreloads() {
  auto o = getOpts();
  int64_t now = NowUnix();
  for (const auto& [name, jwt] : o->resolverPreloads) {
    auto c = DecodeAccountClaims(jwt);
    if (!c) {
      Errorf("Preloaded account [%s] not valid", name);
      continue;
    }
    auto vr = Validate(**c, now);
    if (vr.IsBlocking(true)) {
      Warnf("Account [%s] has validation issues:", name);
      for (const auto& i : vr.Issues) Warnf("  - %s", i.Description);
    }
  }
}

Result<std::string> Server::fetchRawAccountClaims(const std::string& name) {
  auto r = AccountResolver();
  if (!r) return base::Unexpected(ErrMissingAccountResolver);
  auto start = base::Now();
  auto jwt = r->Fetch(name);
  auto took = base::Now() - start;
  if (took > std::chrono::seconds(1)) Warnf("Account [%s] fetch took %s", name, base::DurationString(took));
  else Debugf("Account [%s] fetch took %s", name, base::DurationString(took));
  if (!jwt) {
    Warnf("Account fetch failed: %s", jwt.error().Text());
    return base::Unexpected(jwt.error());
  }
  return jwt;
}

Result<std::pair<std::shared_ptr<AccountClaims>, std::string>> Server::verifyAccountClaims(const std::string& jwt) {
  auto c = DecodeAccountClaims(jwt);
  if (!c) return base::Unexpected(c.error());
  if (!isTrustedIssuer((*c)->Issuer)) return base::Unexpected(ErrAccountValidation);
  if (Validate(**c, NowUnix()).IsBlocking(true)) return base::Unexpected(ErrAccountValidation);
  return std::pair{*c, jwt};
}

Result<std::pair<std::shared_ptr<AccountClaims>, std::string>> Server::fetchAccountClaims(const std::string& name) {
  auto raw = fetchRawAccountClaims(name);
  if (!raw) return base::Unexpected(raw.error());
  auto v = verifyAccountClaims(*raw);
  if (!v) return base::Unexpected(v.error());
  // Claims of another account under this name would let one account's key
  // stand for another.
  if (v->first->Subject != name) return base::Unexpected(ErrAccountValidation);
  return v;
}

Result<std::shared_ptr<Account>> Server::fetchAccount(const std::string& name) {
  auto fc = fetchAccountClaims(name);
  if (!fc) return base::Unexpected(fc.error());
  auto acc = buildInternalAccount(*fc->first);
  {
    std::unique_lock<base::RWMutex> g(acc->mu);
    acc->claimJWT = fc->second;
  }
  auto other = registerAccount(acc);
  if (!other) return acc;
  // Another task registered this account first: bring it up to these claims.
  if (Error e = updateAccountWithClaimJWT(other, fc->second); e && e != ErrAccountResolverSameClaims)
    return base::Unexpected(e);
  return other;
}

Error Server::updateAccountWithClaimJWT(const std::shared_ptr<Account>& acc, const std::string& jwt) {
  if (!acc) return ErrMissingAccount;
  {
    std::shared_lock<base::RWMutex> g(acc->mu);
    if (!acc->claimJWT.empty() && acc->claimJWT == jwt && !acc->incomplete) {
      g.unlock();
      Debugf("Requested account update for [%s], same claims detected", acc->Name);
      return ErrAccountResolverSameClaims;
    }
  }
  auto v = verifyAccountClaims(jwt);
  if (!v) return v.error();
  if (v->first->Subject != acc->Name) return ErrAccountValidation;
  {
    std::unique_lock<base::RWMutex> g(acc->mu);
    acc->claimJWT = jwt;
  }
  updateAccountClaimsWithRefresh(acc, *v->first, true);
  return {};
}

Error Server::updateAccount(const std::shared_ptr<Account>& acc) {
  {
    // An expired account is looked up by every connection that names it:
    // fetch at most once a second.
    std::unique_lock<base::RWMutex> g(acc->mu);
    auto now = base::Now();
    if (acc->updated != base::TimePoint{} && now - acc->updated < std::chrono::seconds(1)) {
      g.unlock();
      Debugf("Requested account update for [%s] ignored, too soon", acc->Name);
      return ErrAccountResolverUpdateTooSoon;
    }
    acc->updated = now;
  }
  auto raw = fetchRawAccountClaims(acc->Name);
  if (!raw) return raw.error();
  return updateAccountWithClaimJWT(acc, *raw);
}

}  // namespace torvan::broker::server::vuzivo::server
