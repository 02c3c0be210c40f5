/*
 * Keeps the per-account connection counts and the server's registry of accounts. Each account adds
 * its local client set to the totals other servers report, and the limit checks compare that sum
 * with the configured maximum. Registration fills in an account's index, defaults and server
 * pointer before publishing it in the registry. Configuration registers copies of the accounts in
 * the options, then points their imports and exports at the registered ones. The server's mu
 * serializes registration, while each account's own mu guards its counters and maps.
 */
#include "base/sync.h"
#include "broker/server/vuzivo/server/accounts.h"

#include <algorithm>

#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/server.h"

namespace torvan::broker::server::vuzivo::server {

std::string ToString(ServiceRespType t) {
  switch (t) {
    case ServiceRespType::Singleton:
      return "Singleton";
    case ServiceRespType::Stream:
      return "Stream";
    case ServiceRespType::Chunked:
      return "Chunked";
  }
  // Reached only by a value outside the enumeration, such as one cast from an integer.
  return "Unknown ServiceResType";
}

std::shared_ptr<Account> NewAccount(std::string name) { return std::make_shared<Account>(std::move(name)); }

// The lock covers only the read of the pointer. The caller gets no ownership, so the account must
// keep its index for as long as the result is used.
Sublist* Account::AccountSublist() {
  std::shared_lock<base::RWMutex> g(mu);
  return sl.get();
}

int32_t Account::MaxPayloadLimit() {
  std::shared_lock<base::RWMutex> g(mu);
  return mpay;
}

int32_t Account::MaxSubsLimit() {
  std::shared_lock<base::RWMutex> g(mu);
  return msubs;
}

// Local connections of every kind plus the clients reported by other servers. An absent client set
// counts as zero here and in the methods below.
int Account::NumConnections() const {
  std::shared_lock<base::RWMutex> g(mu);
  return static_cast<int>(clients ? clients->size() : 0) + nrclients;
}

int Account::NumRemoteConnections() const {
  std::shared_lock<base::RWMutex> g(mu);
  return nrclients + nrleafs;
}

// The client set also holds system and leaf connections, so both are subtracted: 10 entries with 1
// system and 2 leaf connections give 7.
int Account::NumLocalConnections() const {
  std::shared_lock<base::RWMutex> g(mu);
  return static_cast<int>(clients ? clients->size() : 0) - sysclients - nleafs;
}

// Leaf connections stay in this count; the same 10 entries give 9.
int Account::numLocalAndLeafConnections() const {
  std::shared_lock<base::RWMutex> g(mu);
  return static_cast<int>(clients ? clients->size() : 0) - sysclients;
}

bool Account::MaxTotalConnectionsReached() {
  std::shared_lock<base::RWMutex> g(mu);
  if (mconns == -1) return false;
  // True as soon as the limit is met, so it is asked before another connection is admitted. With a
  // limit of 10, 8 local entries, 1 of them system, and 3 remote clients make 10 and return true.
  return static_cast<int>(clients ? clients->size() : 0) - sysclients + nrclients >= mconns;
}

int32_t Account::MaxActiveConnections() const {
  std::shared_lock<base::RWMutex> g(mu);
  return mconns;
}

bool Account::MaxTotalLeafNodesReached() {
  std::shared_lock<base::RWMutex> g(mu);
  if (mleafs == -1) return false;
  // Local and remote leaf nodes share one limit, and system connections play no part in it.
  return nleafs + nrleafs >= mleafs;
}

int Account::NumLeafNodes() const {
  std::shared_lock<base::RWMutex> g(mu);
  return nleafs + nrleafs;
}

int Account::NumRemoteLeafNodes() const {
  std::shared_lock<base::RWMutex> g(mu);
  return nrleafs;
}

int32_t Account::MaxActiveLeafNodes() const {
  std::shared_lock<base::RWMutex> g(mu);
  return mleafs;
}

int Account::RoutedSubs() const {
  std::shared_lock<base::RWMutex> g(mu);
  // The route map exists only when a cluster or gateway port is configured; without it there is no
  // routed interest to count.
  return rm ? static_cast<int>(rm->size()) : 0;
}

uint32_t Account::TotalSubs() const {
  std::shared_lock<base::RWMutex> g(mu);
  return sl ? sl->Count() : 0;
}

// The index pointer is copied under the lock and matched after its release. A long match then does
// not hold up writers of the account, and the copy keeps the index alive if the account drops it
// meanwhile.
bool Account::SubscriptionInterest(const std::string& subject) const {
  SublistPtr s;
  {
    std::shared_lock<base::RWMutex> g(mu);
    s = sl;
  }
  if (!s) return false;
  auto r = s->Match(subject);
  return r && (!r->psubs.empty() || !r->qsubs.empty());
}

// Counts the servers whose last report was not all zeros. A server that reported zero keeps its
// entry in strack but is not counted.
int Account::expectedRemoteResponses() const {
  std::shared_lock<base::RWMutex> g(mu);
  int n = 0;
  for (const auto& [id, sc] : strack)
    if (sc.conns > 0 || sc.leafs > 0) n++;
  return n;
}

// Reads the atomic flag without taking mu, so it may be called whether or not the caller holds
// that lock.
bool Account::IsExpired() const { return expired.load(std::memory_order_acquire); }

// Returns the size of the set before the insertion. Adding a client twice changes neither the set
// nor the counters, which keeps them in step with removeClient.
int Account::addClient(Client* c) {
  int n;
  bool added = false;
  {
    std::unique_lock<base::RWMutex> g(mu);
    n = clients ? static_cast<int>(clients->size()) : 0;
    if (clients) added = clients->insert(c).second;
    if (added) {
      if (c->kind == SYSTEM) {
        sysclients++;
      } else if (c->kind == LEAF) {
        nleafs++;
        lleafs.push_back(c);
      }
    }
  }
  // Other servers hear of the change while system events run.
  if (added && srv && srv->eventsOn()) srv->accConnsUpdate(this);
  return n;
}

// Mirrors addClient: the result is the size before the removal, and a client that is not in the
// set leaves the counters alone.
int Account::removeClient(Client* c) {
  int n;
  bool removed = false;
  {
    std::unique_lock<base::RWMutex> g(mu);
    n = clients ? static_cast<int>(clients->size()) : 0;
    if (clients) removed = clients->erase(c) > 0;
    if (removed) {
      if (c->kind == SYSTEM) {
        sysclients--;
      } else if (c->kind == LEAF) {
        nleafs--;
        // The leaf is overwritten by the last entry and the tail is popped, which avoids shifting
        // the vector but does not keep its order.
        auto it = std::find(lleafs.begin(), lleafs.end(), c);
        if (it != lleafs.end()) {
          *it = lleafs.back();
          lleafs.pop_back();
        }
      }
    }
  }
  if (removed && srv && srv->eventsOn() && Name != kGlobalAccountName) srv->accConnsUpdate(this);
  return n;
}

// A report carries totals, not changes, so only the difference from that server's previous report
// is added. Going from 4 to 6 clients adds 2, and repeating the report adds 0. The first lookup
// creates a zero entry, so a new server adds its full count.
void Account::updateRemoteServer(const AccountNumConns& m) {
  std::unique_lock<base::RWMutex> g(mu);
  SConns prev = strack[m.serverID];
  SConns now{static_cast<int32_t>(m.Conns), static_cast<int32_t>(m.LeafNodes)};
  strack[m.serverID] = now;
  nrclients += now.conns - prev.conns;
  nrleafs += now.leafs - prev.leafs;
}

// Takes back exactly what the server last contributed; an unknown server id changes nothing.
void Account::removeRemoteServer(const std::string& sid) {
  std::unique_lock<base::RWMutex> g(mu);
  auto it = strack.find(sid);
  if (it == strack.end()) return;
  nrclients -= it->second.conns;
  nrleafs -= it->second.leafs;
  strack.erase(it);
}

void Account::clearEventing() {
  std::unique_lock<base::RWMutex> g(mu);
  nrclients = 0;
  // With the set gone, addClient and removeClient change nothing and return 0.
  clients.reset();
  strack.clear();
}

// Copies the identity, imports and exports. The subject index and the client set are not carried
// over; registration makes new ones for the copy.
std::shared_ptr<Account> Account::shallowCopy() const {
  auto na = NewAccount(Name);
  std::shared_lock<base::RWMutex> g(mu);
  na->Nkey = Nkey;
  na->Issuer = Issuer;
  // Each import and export is a copy of its own; the approved maps and the
  // latency settings stay shared, and configureAccounts relinks the approved
  // maps in place.
  for (auto& si : imports.streams) na->imports.streams.push_back(std::make_shared<StreamImport>(*si));
  for (auto& [k, si] : imports.services) na->imports.services[k] = si ? std::make_shared<ServiceImport>(*si) : nullptr;
  // A null value marks a public export, so the key has to be copied even when there is nothing
  // behind it.
  for (auto& [k, e] : exports.streams) na->exports.streams[k] = e ? std::make_shared<StreamExport>(*e) : nullptr;
  for (auto& [k, e] : exports.services) na->exports.services[k] = e ? std::make_shared<ServiceExport>(*e) : nullptr;
  // Publishers read this flag in place of the map, so it must be set by hand after the imports are
  // filled. Relaxed order is enough while no other thread can see the copy.
  na->hasSvcImports.store(!na->imports.services.empty(), std::memory_order_relaxed);
  return na;
}

// ---- the registry on the server ----

std::shared_ptr<Account> AccountMap::Load(const std::string& name) const {
  std::shared_lock<base::RWMutex> g(mu_);
  auto it = m_.find(name);
  return it == m_.end() ? nullptr : it->second;
}

// The second value is true when the name was already present; the stored account is then returned
// and the one passed in is not stored.
std::pair<std::shared_ptr<Account>, bool> AccountMap::LoadOrStore(const std::string& name,
                                                                  std::shared_ptr<Account> acc) {
  std::unique_lock<base::RWMutex> g(mu_);
  auto [it, inserted] = m_.emplace(name, std::move(acc));
  return {it->second, !inserted};
}

void AccountMap::Store(const std::string& name, std::shared_ptr<Account> acc) {
  std::unique_lock<base::RWMutex> g(mu_);
  m_[name] = std::move(acc);
}

void AccountMap::Delete(const std::string& name) {
  std::unique_lock<base::RWMutex> g(mu_);
  m_.erase(name);
}

size_t AccountMap::Size() const {
  std::shared_lock<base::RWMutex> g(mu_);
  return m_.size();
}

// Returns a snapshot that shares ownership, so callers can lock accounts or call Load while
// iterating without holding the registry lock.
std::vector<std::shared_ptr<Account>> AccountMap::Values() const {
  std::shared_lock<base::RWMutex> g(mu_);
  std::vector<std::shared_ptr<Account>> out;
  out.reserve(m_.size());
  for (auto& [k, v] : m_) out.push_back(v);
  return out;
}

void AccountMap::Clear() {
  std::unique_lock<base::RWMutex> g(mu_);
  m_.clear();
}

std::shared_ptr<Account> Server::globalAccount() {
  std::lock_guard<base::Mutex> g(mu);
  return gacc;
}

int Server::numAccounts() {
  std::lock_guard<base::Mutex> g(mu);
  return static_cast<int>(accounts.Size());
}

void Server::setAccountSublist(Account* acc) {
  if (!acc) return;
  std::unique_lock<base::RWMutex> g(acc->mu);
  // An existing index is kept, since replacing it would lose the subscriptions it holds.
  if (acc->sl) return;
  acc->sl = NewSublist(!getOpts()->NoSublistCache);
}

// Call with the server's mu held. Returns null when the account was registered, or the account
// already holding the name, in which case the one passed in is left untouched.
std::shared_ptr<Account> Server::registerAccountNoLock(std::shared_ptr<Account> acc) {
  if (auto existing = accounts.Load(acc->Name)) {
    tmpAccounts.Delete(acc->Name);
    return existing;
  }
  // Takes the account's lock itself, so it has to run before the block below acquires that lock.
  setAccountSublist(acc.get());
  {
    std::unique_lock<base::RWMutex> g(acc->mu);
    // Zero means unset for these three limits, so only values nobody has chosen get the default.
    if (acc->maxnae == 0) acc->maxnae = kDefaultMaxAutoExpire;
    if (acc->maxaettl.count() == 0) acc->maxaettl = kDefaultAutoExpireTTL;
    if (acc->maxnrm == 0) acc->maxnrm = kDefaultMaxResponseMaps;
    if (!acc->clients) acc->clients = std::make_unique<std::unordered_set<Client*>>();
    auto o = getOpts();
    if (!acc->rm && o && (o->Cluster.Port != 0 || o->Gateway.Port != 0)) {
      acc->rm = std::make_unique<std::map<std::string, int32_t>>();
      acc->lqws = std::make_unique<std::map<std::string, int32_t>>();
    }
    acc->srv = this;
  }
  // Stored only after the fields above are set, so a lookup never finds a half-prepared account.
  // The temporary entry goes last, which keeps the name in at least one of the maps.
  accounts.Store(acc->Name, acc);
  tmpAccounts.Delete(acc->Name);
  // Other servers are asked for their counts of the new account.
  enableAccountTracking(acc.get());
  return nullptr;
}

std::shared_ptr<Account> Server::registerAccount(std::shared_ptr<Account> acc) {
  std::lock_guard<base::Mutex> g(mu);
  return registerAccountNoLock(std::move(acc));
}

// Lookup and registration happen under one hold of mu, so two callers with the same new name get
// the same account. The second value is true only for the caller that created it.
std::pair<std::shared_ptr<Account>, bool> Server::lookupOrRegisterAccount(const std::string& name) {
  std::lock_guard<base::Mutex> g(mu);
  if (auto a = accounts.Load(name)) return {a, false};
  auto acc = NewAccount(name);
  registerAccountNoLock(acc);
  return {acc, true};
}

// Unlike lookupOrRegisterAccount, an existing name is an error here.
Result<std::shared_ptr<Account>> Server::RegisterAccount(const std::string& name) {
  std::lock_guard<base::Mutex> g(mu);
  if (accounts.Load(name)) return base::Unexpected(ErrAccountExists);
  auto acc = NewAccount(name);
  registerAccountNoLock(acc);
  return acc;
}

// Searches the registered accounts first, then the temporary ones, and asks the resolver only for
// a name found in neither.
Result<std::shared_ptr<Account>> Server::lookupAccount(const std::string& name, base::Deadline fetchBy) {
  auto acc = accounts.Load(name);
  if (!acc) acc = tmpAccounts.Load(name);
  if (acc) {
    if (acc->IsExpired()) {
      Debugf("Requested account [%s] has expired", name);
      // Without a resolver an expired account stays refused. With one, the account is updated
      // first and returned if the update gives no error.
      if (!AccountResolver() || updateAccount(acc)) return base::Unexpected(ErrAccountExpired);
    }
    return acc;
  }
  if (AccountResolver()) return fetchAccount(name, fetchBy);
  return base::Unexpected(ErrMissingAccount);
}

// Call with the server's mu held. It is released and taken again around the system account steps,
// so server state read before them may have changed afterwards.
Error Server::configureAccounts() {
  if (!gacc) {
    gacc = NewAccount(kGlobalAccountName);
    registerAccountNoLock(gacc);
  }
  auto o = getOpts();
  for (const auto& a : o->Accounts) {
    if (!a) continue;
    // The server works on a copy, which keeps connections and subscriptions out of the account
    // that belongs to the options.
    auto c = a->shallowCopy();
    {
      std::unique_lock<base::RWMutex> g(a->mu);
      a->sl.reset();
      a->clients.reset();
    }
    registerAccountNoLock(c);
  }
  // Exports and imports name the accounts of the options: point them at the
  // registered copies. An approved account that is not registered stays as a
  // key without an account.
  for (auto& acc : accounts.Values()) {
    // The registry lock is taken inside the account lock here. AccountMap takes no account lock,
    // so the reverse order does not arise there.
    std::unique_lock<base::RWMutex> g(acc->mu);
    auto relinkApproved = [&](const std::shared_ptr<ApprovedMap>& m) {
      if (!m) return;
      for (auto& [name, a] : *m) a = accounts.Load(name);
    };
    for (auto& [k, e] : acc->exports.streams)
      if (e) relinkApproved(e->approved);
    for (auto& [k, e] : acc->exports.services)
      if (e) relinkApproved(e->approved);
    // An import whose exporter is not registered keeps its old pointer, whereas an approved entry
    // becomes null.
    for (auto& si : acc->imports.streams)
      if (si->acc)
        if (auto r = accounts.Load(si->acc->Name)) si->acc = r;
    for (auto& [k, si] : acc->imports.services)
      if (si && si->acc)
        if (auto r = accounts.Load(si->acc->Name)) si->acc = r;
  }
  if (Error e = configureResolver()) return e;
  if (!o->SystemAccount.empty()) {
    // The lookup may fetch through the resolver, so the server lock is not held across it. It is
    // taken again before the error return because the caller expects to still hold it.
    mu.unlock();
    auto r = lookupAccount(o->SystemAccount);
    mu.lock();
    if (!r) return Error::New("error resolving system account: " + r.error().Text());
    // A reload made the system account anew: events go on in the new one.
    if (sys && sys->account != *r) {
      sys->account = *r;
      // The exports are added without the server lock as well, after sys already points at the new
      // account.
      mu.unlock();
      addSystemAccountExports(*r);
      mu.lock();
    }
  }
  return {};
}

}  // namespace torvan::broker::server::vuzivo::server
