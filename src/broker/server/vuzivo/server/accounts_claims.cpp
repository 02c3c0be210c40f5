// Signed account claims applied to accounts: exports, imports, limits,
// signing keys, revocations and expiry; the nkey user of a user JWT.
//
// Lock order: an update takes the account's own lock for short periods and
// never holds it while it takes another account's lock or looks accounts up.
#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "broker/server/vuzivo/server/accounts.h"
#include "broker/server/vuzivo/server/auth.h"
#include "broker/server/vuzivo/server/jwt.h"
#include "broker/server/vuzivo/server/resolver.h"
#include "broker/server/vuzivo/server/server.h"
#include "broker/server/vuzivo/server/sublist.h"
#include "pkg/http/http.h"

namespace torvan::broker::server::vuzivo::server {

namespace {

// The connections bound to the account; mu held. A connection already
// going away is skipped.
std::vector<ClientPtr> gatherClients(const Account& a) {
  std::vector<ClientPtr> out;
  if (!a.clients) return out;
  out.reserve(a.clients->size());
  for (Client* c : *a.clients)
    if (auto p = c->weak_from_this().lock()) out.push_back(std::move(p));
  return out;
}

// Takes mu itself, so the caller must not hold it. The strong references returned let callers act
// on the connections after the lock is gone.
std::vector<ClientPtr> lockedClients(const Account& a) {
  std::shared_lock<base::RWMutex> g(a.mu);
  return gatherClients(a);
}

// The match is exact and case-sensitive, so an empty or unknown string such as "stream" falls
// through to Singleton.
ServiceRespType respTypeOf(const std::string& s) {
  if (s == "Stream") return ServiceRespType::Stream;
  if (s == "Chunked") return ServiceRespType::Chunked;
  return ServiceRespType::Singleton;
}

// Identity of a stream import when old and new claims are compared. For exporter "A", from
// "orders.>" and prefix "eu" it is "A orders.> eu". The activation is not part of it, so a changed
// token alone gives the same key.
std::string streamImportKey(const StreamImport& si) {
  return (si.acc ? si.acc->Name : std::string()) + " " + si.from + " " + si.prefix;
}

// "scheme:..." with a scheme of a letter, then letters, digits, "+", "-" or ".".
bool hasURLScheme(std::string_view t) {
  size_t colon = t.find(':');
  // The colon test comes first: it rules out the empty string before t[0] is read. "https:..."
  // passes with the colon at 5, while ":x" and text without a colon do not.
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(t[0]))) return false;
  for (char ch : t.substr(0, colon))
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '-' && ch != '.') return false;
  return true;
}

}  // namespace

// Blocks the caller for the length of the HTTP request, so it is to be called with no account lock
// held. The background context brings no cancellation; the two-second timeout is what bounds the
// wait.
std::string fetchActivation(const std::string& url) {
  torvan::pkg::http::GetOptions o;
  o.timeout = std::chrono::seconds(2);
  o.max_body = kMaxActivationBody;
  // Any failure (transport, a status outside 2xx, an over-long body) leaves
  // the token empty, which no activation decodes from.
  auto body = torvan::pkg::http::GetString(base::Context::Background(), url, o);
  return body ? std::move(*body) : std::string();
}

// Resolves an activation given by URL into a claim that carries the token itself. TokenURL wins
// over a URL written in Token. With nothing to fetch, the same pointer comes back.
std::shared_ptr<const ImportClaim> withFetchedActivation(std::shared_ptr<const ImportClaim> claim) {
  if (!claim) return claim;
  std::string url = !claim->TokenURL.empty() ? claim->TokenURL : hasURLScheme(claim->Token) ? claim->Token : "";
  if (url.empty()) return claim;
  // The claim is const and may be shared with an installed import, so the fetched token goes into
  // a copy. The copy keeps the URL in TokenURL: Token no longer holds it, and a later call needs
  // it to fetch a renewed activation.
  auto c = std::make_shared<ImportClaim>(*claim);
  c->TokenURL = url;
  c->Token = fetchActivation(url);
  return c;
}

bool Account::checkUserRevoked(const std::string& pub, int64_t issuedAt) const {
  std::shared_lock<base::RWMutex> g(mu);
  // A null map means the claims revoke nobody; updateAccountClaimsWithRefresh resets it when the
  // revocation list is empty.
  return usersRevoked && IsRevoked(*usersRevoked, pub, issuedAt);
}

// The caller holds mu, shared or exclusive, because signingKeys is replaced during a claims
// update. checkActivation uses this form since its caller already has the lock; hasIssuer is the
// locking one.
bool Account::hasIssuerNoLock(const std::string& key) const {
  if (key == Issuer) return true;
  return std::find(signingKeys.begin(), signingKeys.end(), key) != signingKeys.end();
}

bool Account::hasIssuer(const std::string& key) const {
  std::shared_lock<base::RWMutex> g(mu);
  return hasIssuerNoLock(key);
}

// Caller holds mu exclusively. True means there was no timer to stop; otherwise the result is what
// Stop reported. Replacing etmr with an empty timer makes a second call a no-op.
bool Account::clearExpirationTimer() {
  if (!etmr) return true;
  bool stopped = etmr.Stop();
  etmr = base::Timer();
  return stopped;
}

void Account::checkExpiration(const AccountClaims& claims) {
  std::unique_lock<base::RWMutex> g(mu);
  // The old timer belongs to the previous claims. Left running, it would expire the account at the
  // old time even after a renewal.
  clearExpirationTimer();
  if (claims.Expires == 0) {
    expired = false;
    return;
  }
  int64_t now = NowUnix();
  // Expiry at exactly the current second already counts as expired, so the delay computed below is
  // at least one second. With Expires 1000 and now 940 the timer runs for 60 seconds.
  if (claims.Expires <= now) {
    expired = true;
    return;
  }
  // A weak pointer, so that a pending timer does not keep a dropped account alive.
  std::weak_ptr<Account> w = weak_from_this();
  etmr = base::AfterFunc(std::chrono::seconds(claims.Expires - now), [w] {
    if (auto a = w.lock()) a->expiredTimeout();
  });
  expired = false;
}

void Account::expiredTimeout() {
  {
    // The scope ends before lockedClients takes mu again; holding it across that call would
    // deadlock on the same lock. Setting the flag first means connections are told after the
    // account already reads as expired.
    std::unique_lock<base::RWMutex> g(mu);
    expired = true;
  }
  for (auto& c : lockedClients(*this)) c->accountAuthExpired();
}

// Runs on the exporter and decides whether the token in claim lets importer in. It reads
// signingKeys and actsRevoked, so the caller holds this account's mu, as recheckActivation does.
// With armTimer set, an accepted expiry also schedules activationExpired on the importer.
bool Account::checkActivation(const Account& importer, const ImportClaim& claim, bool armTimer) const {
  if (claim.Token.empty() || claim.Account != Name) return false;
  // A URL is fetched before any account lock is taken (withFetchedActivation);
  // one that reaches here unfetched opens nothing.
  if (hasURLScheme(claim.Token)) return false;
  auto act = DecodeActivationClaims(claim.Token);
  if (!act) return false;
  const ActivationClaims& ac = **act;
  // The activation holds only for this importer, from this exporter's key or
  // (naming this account as issuer account) one of its signing keys, and for
  // an import its kind and subject cover.
  if (ac.Subject != importer.Name) return false;
  // Without an issuer account the token must be signed by this account's own key. With one, that
  // account must be this one, and the signer may be its main key or one of its signing keys.
  if (ac.IssuerAccount.empty()) {
    if (ac.Issuer != Name) return false;
  } else {
    if (ac.IssuerAccount != Name) {
      if (srv)
        srv->Errorf("Invalid issuer account %s in activation claim (subject: %s - type: %s) for account %s",
                    base::Quote(ac.IssuerAccount), base::Quote(ac.ImportSubject),
                    base::Quote(std::string(ExportTypeName(ac.ImportType))), base::Quote(Name));
      return false;
    }
    if (!hasIssuerNoLock(ac.Issuer)) return false;
  }
  // The import must lie within what the activation grants: an activation for "orders.*" covers an
  // import of "orders.eu", but one for "orders.eu" does not cover "orders.*".
  if (ac.ImportType != claim.Type || !subjectIsSubsetMatch(claim.Subject, ac.ImportSubject)) return false;
  int64_t now = NowUnix();
  if (Validate(ac, now).IsBlocking(true)) return false;
  if (ac.Expires > 0) {
    if (ac.Expires <= now) return false;
    if (armTimer) {
      // Both sides are held weakly, so the timer does nothing once either account is gone. No
      // handle to it is kept, so a later claims update cannot stop it; that is why the expiry
      // handlers look the import up again and recheck it before marking anything.
      std::weak_ptr<const Account> imp = importer.weak_from_this();
      std::weak_ptr<const Account> exp = weak_from_this();
      std::string subject = claim.Subject;
      uint8_t kind = static_cast<uint8_t>(claim.Type);
      (void)base::AfterFunc(std::chrono::seconds(ac.Expires - now), [imp, exp, subject, kind] {
        auto i = std::const_pointer_cast<Account>(imp.lock());
        auto e = std::const_pointer_cast<Account>(exp.lock());
        if (i && e) i->activationExpired(e, subject, kind);
      });
    }
  }
  if (actsRevoked) {
    auto it = actsRevoked->find(ac.Subject);
    // Revocation covers activations issued up to and including the stored time: with 500 stored,
    // one issued at 500 is refused and one issued at 501 passes.
    if (it != actsRevoked->end() && it->second >= ac.IssuedAt) return false;
  }
  return true;
}

// Timer callback on the importer, called with no lock held. Only the stream path needs the
// exporter passed in, to find the import; the service path takes it from the import it finds.
void Account::activationExpired(const std::shared_ptr<Account>& exporter, const std::string& subject, uint8_t kind) {
  if (kind == static_cast<uint8_t>(ExportType::Stream)) streamActivationExpired(exporter, subject);
  else if (kind == static_cast<uint8_t>(ExportType::Service)) serviceActivationExpired(subject);
}

// Works in three phases: find the import under a shared lock, recheck it with no lock held, then
// mark it under the exclusive lock. The recheck may wait on HTTP and takes the exporter's lock,
// neither of which may happen while this account's mu is held.
void Account::streamActivationExpired(const std::shared_ptr<Account>& exporter, const std::string& subject) {
  std::shared_ptr<StreamImport> si;
  {
    std::shared_lock<base::RWMutex> g(mu);
    if (expired) return;
    for (auto& s : imports.streams)
      if (s->acc == exporter && s->from == subject) si = s;
    // The import may have been replaced or marked since the timer was armed; then there is nothing
    // left to do.
    if (!si || si->invalid) return;
  }
  // Renewed (a URL is fetched again, outside every lock).
  if (si->claim && exporter->recheckActivation(*this, *withFetchedActivation(si->claim))) return;
  std::vector<ClientPtr> cs;
  {
    // Marking and collecting connections share one critical section; the connections are called
    // after it ends, so that they do not run under mu.
    std::unique_lock<base::RWMutex> g(mu);
    si->invalid = true;
    cs = gatherClients(*this);
  }
  for (auto& c : cs) c->processSubsOnConfigReload({Name});
}

// Same phases as for streams, but no subscriptions are rebuilt here: the invalid flag is the whole
// effect.
void Account::serviceActivationExpired(const std::string& subject) {
  std::shared_ptr<ServiceImport> si;
  {
    std::shared_lock<base::RWMutex> g(mu);
    if (expired) return;
    for (auto& [k, s] : imports.services)
      if (s && !s->internal && s->to == subject) si = s;
    // An import without an exporter account has nobody to recheck against and is left as it is.
    if (!si || si->invalid || !si->acc) return;
  }
  if (si->claim && si->acc->recheckActivation(*this, *withFetchedActivation(si->claim))) return;
  std::unique_lock<base::RWMutex> g(mu);
  si->invalid = true;
}

// Called on the exporter with no account lock held. It takes the exporter's mu for checkActivation
// and passes armTimer as false, so rechecking does not schedule further expiry timers.
bool Account::recheckActivation(const Account& importer, const ImportClaim& claim) const {
  std::shared_lock<base::RWMutex> g(mu);
  return checkActivation(importer, claim, false);
}

// The refresh flag lets accounts that failed to import from this one retry. Those retries pass
// false, which keeps them from starting further rounds.
void Server::UpdateAccountClaims(const std::shared_ptr<Account>& a, const AccountClaims& ac) {
  updateAccountClaimsWithRefresh(a, ac, true);
}

// The second value is true just for the call that did the build. If two calls race for one name,
// the first stores its account and gets true; the second drops its own and returns the first's
// with false, possibly while claims are still being applied to it.
std::pair<std::shared_ptr<Account>, bool> Server::buildInternalAccount(const AccountClaims& ac) {
  auto acc = NewAccount(ac.Subject);
  acc->Issuer = ac.Issuer;
  setAccountSublist(acc.get());
  // Imports that name this account while its claims are applied find it here,
  // and so does every lookup meanwhile: a build already under way is the one
  // that gets registered, so a second one would hand out an account nobody
  // keeps. Under the server's lock, as registration is: a build never starts
  // once the account is registered, so whatever a lookup finds here is what
  // gets registered.
  {
    std::lock_guard<base::Mutex> g(mu);
    if (auto registered = accounts.Load(acc->Name)) return {registered, false};
    auto [inFlight, building] = tmpAccounts.LoadOrStore(acc->Name, acc);
    if (building) return {inFlight, false};
  }
  // Runs after the server's lock is released, because applying imports looks up other accounts,
  // and building one of those needs the same lock.
  UpdateAccountClaims(acc, ac);
  return {acc, true};
}

// Replaces the account's exports and imports instead of merging, then compares with the saved old
// ones to see who must be told. The account's lock is taken anew for each step, so the caller must
// not hold it, and values needed across steps are copied out.
void Server::updateAccountClaimsWithRefresh(const std::shared_ptr<Account>& a, const AccountClaims& ac,
                                            bool refresh) {
  if (!a) return;
  Debugf("Updating account claims: %s", a->Name);
  a->checkExpiration(ac);

  // 2. Snapshot and reset.
  std::string name;
  ExportMap oldExports;
  std::vector<std::shared_ptr<StreamImport>> oldStreams;
  bool signersChanged = false;
  {
    // The old state is moved out and the new keys go in under one lock. Exports and streams are
    // kept for the comparisons in steps 5 to 7; services are simply dropped.
    std::unique_lock<base::RWMutex> g(a->mu);
    name = a->Name;
    oldExports = std::move(a->exports);
    a->exports = ExportMap{};
    oldStreams = std::move(a->imports.streams);
    a->imports.streams.clear();
    a->imports.services.clear();
    // Cleared together with the services map, so that it does not announce imports that are gone.
    a->hasSvcImports.store(false, std::memory_order_relaxed);
    a->actsRevoked.reset();
    std::vector<std::string> keys = ac.SigningKeys;
    // Sorting makes the comparison independent of the order in the claims: stored [A, B] against
    // new [B, A] is no change.
    std::sort(keys.begin(), keys.end());
    signersChanged = keys != a->signingKeys;
    a->signingKeys = std::move(keys);
  }

  // 3. Exports. A token-required export approves nobody until an activation.
  const AccountList noneApproved;
  // A failing export is logged and the loop goes on, so one bad entry does not cost the account
  // its other exports.
  for (const auto& e : ac.Exports) {
    const AccountList* approved = e.TokenReq ? &noneApproved : nullptr;
    if (e.Type == ExportType::Stream) {
      Debugf("Adding stream export %s for %s", base::Quote(e.Subject), name);
      if (base::Error err = a->AddStreamExport(e.Subject, approved))
        Debugf("Error adding stream export to account [%s]: %s", name, err.Text());
    } else if (e.Type == ExportType::Service) {
      Debugf("Adding service export %s for %s", base::Quote(e.Subject), name);
      if (base::Error err = a->AddServiceExportWithResponse(e.Subject, respTypeOf(e.ResponseType), approved)) {
        Debugf("Error adding service export to account [%s]: %s", name, err.Text());
      } else if (e.Latency) {
        // Clamped before narrowing to int, since a huge value could otherwise wrap into a
        // plausible rate: 4294967346 would become 50 in 32 bits, but here it becomes 101.
        int sampling = static_cast<int>(std::clamp<int64_t>(e.Latency->Sampling, -1, 101));
        if (base::Error err = a->TrackServiceExportWithSampling(e.Subject, e.Latency->Results, sampling))
          Debugf("Error adding latency tracking for service export to account [%s]: %s", name, err.Text());
      }
    }
    if (!e.Revocations.empty()) {
      std::unique_lock<base::RWMutex> g(a->mu);
      // Created on the first revocation, so a null map means there are none and checkActivation
      // skips the lookup.
      if (!a->actsRevoked) a->actsRevoked = std::make_unique<std::map<std::string, int64_t>>();
      for (const auto& [k, t] : e.Revocations) (*a->actsRevoked)[k] = t;
    }
  }

  // 4. Imports.
  std::set<std::string> incompleteFrom;
  for (const auto& im : ac.Imports) {
    if (im.Type != ExportType::Stream && im.Type != ExportType::Service) continue;
    auto exp = lookupAccount(im.Account);
    // A lookup can fail with an error or succeed with a null account. Both leave the import out
    // and record the exporter, so that step 12 of that exporter's next update can retry.
    if (!exp || !*exp) {
      Errorf("Can't locate account [%s] for import of [%s] %s (err=%s)", im.Account, im.Subject,
             ExportTypeName(im.Type), exp ? std::string("none") : exp.error().Text());
      incompleteFrom.insert(im.Account);
      continue;
    }
    // An activation given as a URL is fetched here, holding no lock.
    auto claim = withFetchedActivation(std::make_shared<const ImportClaim>(im));
    if (im.Type == ExportType::Stream) {
      Debugf("Adding stream import %s:%s for %s:%s", (*exp)->Name, base::Quote(im.Subject), name,
             base::Quote(im.To));
      if (base::Error err = a->AddStreamImportWithClaim(*exp, im.Subject, im.To, claim)) {
        Debugf("Error adding stream import to account [%s]: %s", name, err.Text());
        incompleteFrom.insert(im.Account);
      }
    } else {
      Debugf("Adding service import %s:%s for %s:%s", (*exp)->Name, base::Quote(im.Subject), name,
             base::Quote(im.To));
      // The import is reached locally under "to" (the subject when empty).
      const std::string& local = im.To.empty() ? im.Subject : im.To;
      // The local subject comes before the exporter's. With Subject "billing.q" and To "pay.q",
      // requests made here on "pay.q" reach the exporter as "billing.q".
      if (base::Error err = a->AddServiceImportWithClaim(*exp, local, im.Subject, claim)) {
        Debugf("Error adding service import to account [%s]: %s", name, err.Text());
        // A refused import counts as incomplete too, since a change at the exporter may allow it
        // later.
        incompleteFrom.insert(im.Account);
      }
    }
  }

  // 5. Changed stream imports rebuild the shadow subscriptions.
  bool streamsEqual;
  ExportMap newExports;
  {
    std::shared_lock<base::RWMutex> g(a->mu);
    // Differing counts settle the matter at once. Otherwise the new keys are looked up in the set
    // of old ones, so reordering the imports does not trigger a rebuild.
    streamsEqual = a->imports.streams.size() == oldStreams.size();
    if (streamsEqual) {
      std::set<std::string> old;
      for (const auto& si : oldStreams) old.insert(streamImportKey(*si));
      for (const auto& si : a->imports.streams)
        if (!old.count(streamImportKey(*si))) streamsEqual = false;
    }
  }
  if (!streamsEqual)
    for (auto& c : lockedClients(*a)) c->processSubsOnConfigReload({name});

  // 6 and 7. Other accounts importing from this one are re-checked.
  auto old = std::make_shared<Account>(name);
  old->exports = std::move(oldExports);
  bool streamExportsChanged, serviceExportsChanged;
  {
    std::shared_lock<base::RWMutex> g(a->mu);
    streamExportsChanged = !a->checkStreamExportsEqual(*old);
    serviceExportsChanged = !a->checkServiceExportsEqual(*old);
  }
  // A changed set of signing keys matters even with equal exports: activations signed by a removed
  // key stop holding, and those by an added key may start to.
  if (streamExportsChanged || serviceExportsChanged || signersChanged) {
    std::set<std::string> noted;
    std::vector<ClientPtr> toCheck;
    for (auto& other : accounts.Values()) {
      // The name is compared as well as the pointer, because the registered account of this name
      // may be a different object from the one being updated.
      if (other == a || other->Name == name) continue;
      // Snapshot the imports from this account under the other's lock, judge
      // them against the exporter without it, then mark them.
      std::vector<std::shared_ptr<StreamImport>> sis;
      std::vector<std::shared_ptr<ServiceImport>> svs;
      {
        std::shared_lock<base::RWMutex> g(other->mu);
        if (streamExportsChanged || signersChanged)
          for (auto& si : other->imports.streams)
            if (si->acc == a) sis.push_back(si);
        if (serviceExportsChanged || signersChanged)
          for (auto& [k, si] : other->imports.services)
            if (si && si->acc == a) svs.push_back(si);
      }
      if (sis.empty() && svs.empty()) continue;
      // Verdicts are kept by position: sOK[i] belongs to sis[i] and vOK[i] to svs[i], so neither
      // list may be reordered before the marking.
      std::vector<bool> sOK, vOK;
      for (auto& si : sis)
        sOK.push_back(a->checkStreamImportAuthorized(*other, si->from, withFetchedActivation(si->claim).get()));
      for (auto& si : svs)
        vOK.push_back(a->checkServiceImportAuthorized(*other, si->to, withFetchedActivation(si->claim).get()));
      // Marking works in both directions: an import refused earlier becomes valid again if the new
      // claims allow it.
      std::unique_lock<base::RWMutex> g(other->mu);
      for (size_t i = 0; i < sis.size(); ++i) sis[i]->invalid = !sOK[i];
      for (size_t i = 0; i < svs.size(); ++i) svs[i]->invalid = !vOK[i];
      if (!sis.empty()) {
        noted.insert(other->Name);
        auto cs = gatherClients(*other);
        toCheck.insert(toCheck.end(), cs.begin(), cs.end());
      }
    }
    // Runs after every importer has been marked, so that no connection rebuilds its subscriptions
    // against stale flags, and with no account lock held.
    for (auto& c : toCheck) c->processSubsOnConfigReload(noted);
  }

  // 8. Limits, revocations and completeness.
  {
    // The limits must be in place before the connection loop, which reads mconns back and has each
    // kept client apply the account's limits.
    std::unique_lock<base::RWMutex> g(a->mu);
    a->msubs = ac.Limits.Subs;
    a->mpay = ac.Limits.Payload;
    a->mconns = ac.Limits.Conn;
    a->mleafs = ac.Limits.Leaf;
    if (!ac.Revocations.empty())
      a->usersRevoked = std::make_unique<std::map<std::string, int64_t>>(ac.Revocations);
    else
      a->usersRevoked.reset();
    a->incomplete = !incompleteFrom.empty();
  }
  if (!incompleteFrom.empty()) {
    // incompleteFrom holds exporter names, not this account's. The set is shared across the server
    // and has its own lock, taken here after the account's has been released.
    std::lock_guard<base::Mutex> g(incompleteMu);
    incompleteAccExporters.insert(incompleteFrom.begin(), incompleteFrom.end());
  }

  // 9 and 10. Connections over the limit (the oldest), revoked users.
  auto clients = lockedClients(*a);
  // Newest first, so that those past the limit are the oldest. With a limit of 2 and start times
  // 10, 20 and 30 the order is 30, 20, 10, and the one started at 10 goes.
  if (a->MaxTotalConnectionsReached())
    std::sort(clients.begin(), clients.end(),
              [](const ClientPtr& x, const ClientPtr& y) { return x->startWall > y->startWall; });
  int32_t mconns;
  {
    std::shared_lock<base::RWMutex> g(a->mu);
    mconns = a->mconns;
  }
  std::vector<ClientPtr> kept;
  for (size_t i = 0; i < clients.size(); ++i) {
    auto& c = clients[i];
    // A limit of -1 means unlimited, while 0 closes every connection. The index is cast to a
    // signed type so that the comparison with mconns stays signed.
    if (mconns != -1 && static_cast<int64_t>(i) >= mconns) {
      c->maxAccountConnExceeded();
      continue;
    }
    std::string jwt;
    {
      // The client's lock covers applying the limits and copying the JWT; decoding and closing
      // happen after it is released.
      std::lock_guard lk(c->mu);
      c->applyAccountLimits();
      jwt = c->opts.JWT;
    }
    kept.push_back(c);
    // Connections without a user JWT have no subject or issue time to test, so they skip the
    // revocation check.
    if (ac.Revocations.empty() || jwt.empty()) continue;
    auto uc = DecodeUserClaims(jwt);
    if (!uc) {
      c->Debugf("User JWT not valid: " + uc.error().Text());
      c->authViolation();
      continue;
    }
    // Tests against the claims passed in, the same list step 8 stored, so the account's lock is
    // not needed here.
    if (IsRevoked(ac.Revocations, (*uc)->Subject, (*uc)->IssuedAt)) {
      c->sendErrAndDebug("User Authentication Revoked");
      c->closeConnection(CredentialsRevoked);
    }
  }

  // 11. Users issued by a signing key the account no longer has.
  if (signersChanged) {
    for (auto& c : kept) {
      std::string sk;
      {
        // The key is copied out so that hasIssuer can take the account's lock without the client's
        // being held. It is empty for users who are not tied to a signing key, and they stay
        // connected.
        std::lock_guard lk(c->mu);
        if (c->user) sk = c->user->SigningKey;
      }
      if (!sk.empty() && !a->hasIssuer(sk)) c->closeConnection(AuthenticationFailure);
    }
  }

  // 12. Accounts that could not import from this one try again.
  if (refresh && takeIncompleteExporter(name)) {
    for (auto& other : accounts.Values()) {
      std::string oname, ojwt;
      bool inc;
      {
        std::shared_lock<base::RWMutex> g(other->mu);
        oname = other->Name;
        ojwt = other->claimJWT;
        inc = other->incomplete;
      }
      if (!inc || oname == name) continue;
      // The stored JWT is verified again before use, and its subject must still name the account
      // it is applied to.
      if (auto v = verifyAccountClaims(ojwt); v && v->first->Subject == oname)
        updateAccountClaimsWithRefresh(other, *v->first, false);
      if (takeIncompleteExporter(name)) Errorf("Account %s has issues importing account %s", oname, name);
    }
  }
}

// Erase and test in one step under the lock, so of two concurrent updates of the same exporter
// just one gets true and runs the retries.
bool Server::takeIncompleteExporter(const std::string& name) {
  std::lock_guard<base::Mutex> g(incompleteMu);
  return incompleteAccExporters.erase(name) > 0;
}

// Turns verified-form user claims into the server's user record. Permissions stays null when the
// claims set no publish, subscribe or response rules.
std::shared_ptr<NkeyUser> buildInternalNkeyUser(const UserClaims& uc, const std::shared_ptr<Account>& acc) {
  auto nu = std::make_shared<NkeyUser>();
  nu->Nkey = uc.Subject;
  nu->Account = acc;
  // With an issuer account named, the issuer is one of that account's signing keys. Keeping it
  // lets step 11 of a claims update disconnect the user once that key is withdrawn.
  if (!uc.IssuerAccount.empty()) nu->SigningKey = uc.Issuer;
  std::shared_ptr<Permissions> p;
  auto perm = [](const JWTPermission& jp) {
    auto sp = std::make_shared<SubjectPermission>();
    // An empty list stays absent: a present empty allow list allows nothing.
    if (!jp.Allow.empty()) sp->Allow = jp.Allow;
    if (!jp.Deny.empty()) sp->Deny = jp.Deny;
    return sp;
  };
  if (!uc.Pub.Empty()) {
    p = std::make_shared<Permissions>();
    p->Publish = perm(uc.Pub);
  }
  if (!uc.Sub.Empty()) {
    if (!p) p = std::make_shared<Permissions>();
    p->Subscribe = perm(uc.Sub);
  }
  if (uc.Resp) {
    if (!p) p = std::make_shared<Permissions>();
    p->Response = std::make_shared<ResponsePermission>();
    p->Response->MaxMsgs = uc.Resp->MaxMsgs;
    // The claim's number is a count of nanoseconds: 1000000000 becomes one second.
    p->Response->Expires = std::chrono::nanoseconds(uc.Resp->Expires);
    // Called once both response fields are filled in, since it works on the finished permissions
    // object.
    validateResponsePermissions(p.get());
  }
  nu->Permissions = std::move(p);
  return nu;
}

}  // namespace torvan::broker::server::vuzivo::server
