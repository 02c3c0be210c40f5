// Stream and service exports and imports of accounts, their authorization,
// the shadow subscriptions that deliver stream imports, and the account
// operations the configuration reader links accounts with.
#include <fmt/format.h>

#include <array>
#include <mutex>

#include "base/sync.h"
#include "base/text.h"
#include "broker/server/vuzivo/server/accounts.h"
#include "broker/server/vuzivo/server/operator.h"
#include "broker/server/vuzivo/server/opts_hooks.h"
#include "broker/server/vuzivo/server/server.h"

namespace torvan::broker::server::vuzivo::server {

// shared_from_this() on a const object gives a pointer to const, so the cast restores the mutable
// type. The result shares ownership with the existing owners, which means the account must already
// be held by a shared_ptr.
std::shared_ptr<Account> Account::self() const {
  return std::const_pointer_cast<Account>(shared_from_this());
}

namespace {

// Fills `e` from an account list: an empty list asks for an activation
// token, a non-empty one names the accounts allowed.
template <typename E>
void applyAccounts(std::shared_ptr<E>& e, const AccountList* accounts) {
  // A null list and an empty list mean different things. Null adds no restriction and may leave
  // the entry itself null, which checkAuth accepts as open to every importer.
  if (!accounts) return;
  if (!e) e = std::make_shared<E>();
  if (accounts->empty()) {
    e->tokenReq = true;
    return;
  }
  // Repeated calls for one subject add to the same map instead of replacing it. Null accounts are
  // skipped, but the map still exists, so a list of nothing but nulls yields an export that
  // approves nobody.
  if (!e->approved) e->approved = std::make_shared<ApprovedMap>();
  for (auto& a : *accounts)
    if (a) (*e->approved)[a->Name] = a;
}

// Splits at dots into views of `s`, so the string must outlive the result. The loop runs one step
// past the end to flush the last token: "a.b" gives "a" and "b", "a." gives "a" and an empty
// token, and an empty string gives one empty token.
std::vector<std::string_view> tokenize(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// A "*" or ">" standing as a whole token.
bool hasWildcardToken(std::string_view s) {
  // The neighbours on both sides must be a dot or the end of the string: "foo.*" matches, "foo*"
  // and "a*.b" do not.
  for (size_t i = 0; i < s.size(); ++i) {
    if ((s[i] == '*' || s[i] == '>') && (i == 0 || s[i - 1] == '.') && (i + 1 == s.size() || s[i + 1] == '.'))
      return true;
  }
  return false;
}

// White space and control characters would break the MSG lines the prefix
// is written into.
bool hasControlOrSpace(std::string_view s) {
  // Read as unsigned char so that bytes of 0x80 and above, as in UTF-8 text, do not turn negative
  // and pass for control characters.
  for (unsigned char ch : s)
    if (ch <= ' ' || ch == 0x7f) return true;
  return false;
}

}  // namespace

base::Error Account::AddStreamExport(const std::string& subject, const AccountList* accounts) {
  std::unique_lock<base::RWMutex> g(mu);
  // operator[] inserts a null entry for a new subject. With a null account list it stays null,
  // which still records the export, as a public one.
  auto& e = exports.streams[subject];
  applyAccounts(e, accounts);
  return {};
}

base::Error Account::AddServiceExportWithResponse(const std::string& subject, ServiceRespType rt,
                                                  const AccountList* accounts) {
  std::unique_lock<base::RWMutex> g(mu);
  auto& e = exports.services[subject];
  // Singleton needs no entry object, because addServiceImport assumes it when it finds none.
  // Passing Singleton for an export that already has another response type leaves that type in
  // place.
  if (rt != ServiceRespType::Singleton) {
    if (!e) e = std::make_shared<ServiceExport>();
    e->respType = rt;
  }
  applyAccounts(e, accounts);
  return {};
}

bool Account::checkAuth(const exportAuth* ea, const Account& importer, const ImportClaim* /*claim*/) {
  if (!ea || (!ea->approved && !ea->tokenReq)) return true;
  // An activation token comes only with a signed import claim, and no
  // claim is checked before operator mode: a token-protected export
  // refuses every import until then.
  if (ea->tokenReq) return false;
  // `approved` is set here: the first test returned for exports with neither restriction, and the
  // token case is gone. The lookup goes by name, so it still holds after releaseLinks has emptied
  // the pointers behind the names.
  return ea->approved->count(importer.Name) > 0;
}

namespace {
// The export stored under exactly the subject decides; else the first, in
// key order, whose subject covers it.
template <typename M>
bool exportApproved(const Account& exporter, const M& exports, const Account& importer, const std::string& subject,
                    const ImportClaim* claim) {
  // A token-required export is opened by the import's activation.
  auto judge = [&](const exportAuth* ea) {
    // Runs with the exporter's lock held shared by the checkStreamImportAuthorized or
    // checkServiceImportAuthorized call above it. Without a claim the token export falls through
    // to checkAuth, which refuses it.
    if (ea && ea->tokenReq && claim) return exporter.checkActivation(importer, *claim, true);
    return Account::checkAuth(ea, importer, claim);
  };
  // A refusal here is final. With "feed.a" limited to one account and "feed.>" public, another
  // account asking for "feed.a" is refused, although the wildcard export would have let it in.
  if (auto it = exports.find(subject); it != exports.end()) return judge(it->second.get());
  auto toks = tokenize(subject);
  for (auto& [k, e] : exports)
    if (isSubsetMatch(toks, k)) return judge(e.get());
  return false;
}
}  // namespace

// Reads the exports without locking, so the caller must hold this account's lock.
bool Account::checkStreamExportApproved(const Account& importer, const std::string& subject,
                                        const ImportClaim* claim) const {
  return exportApproved(*this, exports.streams, importer, subject, claim);
}

bool Account::checkServiceExportApproved(const Account& importer, const std::string& subject,
                                         const ImportClaim* claim) const {
  return exportApproved(*this, exports.services, importer, subject, claim);
}

bool Account::checkStreamImportAuthorized(const Account& importer, const std::string& subject,
                                          const ImportClaim* claim) const {
  std::shared_lock<base::RWMutex> g(mu);
  // Streams may be imported by wildcard, so any valid subject will do here. The service check
  // below insists on a literal one.
  if (exports.streams.empty() || !IsValidSubject(subject)) return false;
  return checkStreamExportApproved(importer, subject, claim);
}

bool Account::checkServiceImportAuthorized(const Account& importer, const std::string& subject,
                                           const ImportClaim* claim) const {
  std::shared_lock<base::RWMutex> g(mu);
  if (exports.services.empty() || !IsValidLiteralSubject(subject)) return false;
  return checkServiceExportApproved(importer, subject, claim);
}

base::Error Account::AddStreamImportWithClaim(const std::shared_ptr<Account>& exporter, const std::string& from,
                                              const std::string& prefixIn, std::shared_ptr<const ImportClaim> claim) {
  if (!exporter) return ErrMissingAccount;
  // The exporter's lock is taken and released inside this check, before our own is taken further
  // down. Holding both would deadlock when an account imports from itself, and could when two
  // accounts import from each other at once.
  if (!exporter->checkStreamImportAuthorized(*this, from, claim.get())) return ErrStreamImportAuthorization;
  std::string prefix = prefixIn;
  if (!prefix.empty()) {
    if (hasWildcardToken(prefix)) return ErrStreamImportBadPrefix;
    if (hasControlOrSpace(prefix)) return ErrInvalidSubject;
    // Prefix and subject are later joined with no separator, so the dot has to be part of the
    // prefix: "pre" is stored as "pre." and with "feed" makes "pre.feed".
    if (prefix.back() != '.') prefix += '.';
  }
  std::unique_lock<base::RWMutex> g(mu);
  // The prefix plays no part in the comparison: importing the same subject from the same exporter
  // under a second prefix is also a duplicate.
  for (auto& si : imports.streams)
    if (si->acc.get() == exporter.get() && si->from == from) return ErrStreamImportDuplicate;
  auto si = std::make_shared<StreamImport>();
  si->acc = exporter;
  si->from = from;
  si->prefix = std::move(prefix);
  si->claim = std::move(claim);
  imports.streams.push_back(std::move(si));
  return {};
}

base::Error Account::AddServiceImportWithClaim(const std::shared_ptr<Account>& exporter, const std::string& from,
                                               const std::string& toIn, std::shared_ptr<const ImportClaim> claim) {
  if (!exporter) return ErrMissingAccount;
  if (!IsValidLiteralSubject(from)) return ErrInvalidSubject;
  // `from` is the subject used in this account and `to` the one in the exporter, the same if left
  // empty. Authorization is asked for `to`, since the exporter knows its services by that name.
  std::string to = toIn.empty() ? from : toIn;
  if (!IsValidLiteralSubject(to)) return ErrInvalidSubject;
  if (!exporter->checkServiceImportAuthorized(*this, to, claim.get())) return ErrServiceImportAuthorization;
  auto r = addServiceImport(exporter, from, to, std::move(claim));
  return r ? base::Error{} : r.error();
}

// Takes no lock: addServiceImport calls it with the exporter's lock held.
std::shared_ptr<ServiceExport> Account::getWildcardServiceExport(const std::string& subject) const {
  auto toks = tokenize(subject);
  // Several wildcard exports may cover the subject: the first in key order.
  for (auto& [k, e] : exports.services)
    if (isSubsetMatch(toks, k)) return e;
  return nullptr;
}

// Does the linking without any authorization check, which AddServiceImportWithClaim makes
// beforehand. The response type and latency settings are taken from the export at this moment, and
// a missing export gives a Singleton without latency tracking.
base::Result<std::shared_ptr<ServiceImport>> Account::addServiceImport(const std::shared_ptr<Account>& exporter,
                                                                       const std::string& from,
                                                                       const std::string& to,
                                                                       std::shared_ptr<const ImportClaim> claim) {
  LatencyPtr lat;
  ServiceRespType rt = ServiceRespType::Singleton;
  {
    // This scope ends before our own lock is taken, so the two are not held together, even when
    // exporter and importer are the same account.
    std::unique_lock<base::RWMutex> g(exporter->mu);
    std::shared_ptr<ServiceExport> se;
    if (auto it = exporter->exports.services.find(to); it != exporter->exports.services.end())
      se = it->second;
    else
      se = exporter->getWildcardServiceExport(to);
    if (se) {
      lat = se->latency;
      rt = se->respType;
    }
  }
  std::unique_lock<base::RWMutex> g(mu);
  // Imports are keyed by the local subject, so one subject can lead to one exporter only. The
  // error names the earlier import so that the conflict can be found in the configuration.
  if (auto it = imports.services.find(from); it != imports.services.end()) {
    const auto& prev = it->second;
    return base::Unexpected(base::Error::New(
        fmt::format("duplicate service import subject {}, previously used in import for account {}, subject {}",
                    base::Quote(from), base::Quote(prev->acc ? prev->acc->Name : std::string()),
                    base::Quote(prev->to))));
  }
  auto si = std::make_shared<ServiceImport>();
  si->acc = exporter;
  si->claim = std::move(claim);
  si->from = from;
  si->to = to;
  si->rt = rt;
  si->latency = std::move(lat);
  imports.services[from] = si;
  // Has to follow each change of the service import map, while the lock is still held, so that the
  // derived flag agrees with the map.
  setHasSvcImports();
  return si;
}

void Account::removeServiceImport(const std::string& subject) {
  std::unique_lock<base::RWMutex> g(mu);
  auto it = imports.services.find(subject);
  if (it == imports.services.end()) return;
  // `nae` counts the imports marked `ae`, so it must drop before the entry holding that mark is
  // erased.
  if (it->second && it->second->ae) nae--;
  imports.services.erase(it);
  setHasSvcImports();
}

int Account::NumServiceImports() const {
  std::shared_lock<base::RWMutex> g(mu);
  return static_cast<int>(imports.services.size());
}

bool Account::IsExportService(const std::string& subject) const {
  std::shared_lock<base::RWMutex> g(mu);
  if (exports.services.count(subject)) return true;
  auto toks = tokenize(subject);
  for (auto& [k, e] : exports.services)
    if (isSubsetMatch(toks, k)) return true;
  return false;
}

namespace {

// Null and empty maps differ on purpose: null places no limit by name, an empty map approves
// nobody. Accounts are compared by pointer, so a new Account object under an old name counts as a
// change. With equal sizes, one direction of lookup is enough.
bool approvedEqual(const std::shared_ptr<ApprovedMap>& a, const std::shared_ptr<ApprovedMap>& b) {
  if (!a || !b) return !a && !b;
  if (a->size() != b->size()) return false;
  for (auto& [name, acc] : *a) {
    auto it = b->find(name);
    if (it == b->end() || it->second != acc) return false;
  }
  return true;
}

bool latencyEqual(const LatencyPtr& a, const LatencyPtr& b) {
  if (!a || !b) return !a && !b;
  return a->sampling == b->sampling && a->subject == b->subject;
}

// Compares the parts common to both export kinds and leaves the rest to `eq`. Two null entries are
// equal, a null and a filled one are not. No lock is taken here or in the two callers below.
template <typename M, typename Eq>
bool exportMapsEqual(const M& a, const M& b, Eq eq) {
  if (a.size() != b.size()) return false;
  for (auto& [k, ea] : a) {
    auto it = b.find(k);
    if (it == b.end()) return false;
    const auto& eb = it->second;
    if (!ea || !eb) {
      if (ea || eb) return false;
      continue;
    }
    if (ea->tokenReq != eb->tokenReq || !approvedEqual(ea->approved, eb->approved) || !eq(*ea, *eb)) return false;
  }
  return true;
}

}  // namespace

// Stream exports have nothing to compare beyond the token flag and the approved accounts, hence
// the constant predicate.
bool Account::checkStreamExportsEqual(const Account& b) const {
  return exportMapsEqual(exports.streams, b.exports.streams, [](const StreamExport&, const StreamExport&) { return true; });
}

bool Account::checkServiceExportsEqual(const Account& b) const {
  return exportMapsEqual(exports.services, b.exports.services, [](const ServiceExport& x, const ServiceExport& y) {
    return x.respType == y.respType && latencyEqual(x.latency, y.latency);
  });
}

// ---------------------------------------------------------------- shadow subscriptions

base::Error Account::AddShadowSubscriptions(Client* c, const SubPtr& sub) {
  if (!c || !sub) return {};
  // `direct` holds imports that cover the whole subscription, `fromList` those a wildcard
  // subscription reaches beyond. With "feed.>" imported under "pre.", the target is "pre.feed.>":
  // a subscription to "pre.feed.a" is direct, one to ">" goes into `fromList`. They are gathered
  // under the lock and acted on after it is released, because addShadowSub locks the exporter.
  std::vector<std::shared_ptr<StreamImport>> direct, fromList;
  {
    std::shared_lock<base::RWMutex> g(mu);
    if (imports.streams.empty()) return {};
    std::vector<std::string_view> toks;
    bool tokenized = false, wild = false;
    for (auto& im : imports.streams) {
      if (im->invalid) continue;
      std::string target = im->prefix + im->from;
      if (sub->subject == target) {
        direct.push_back(im);
        continue;
      }
      // The subscription is split at most once, and not at all when every import is invalid or
      // equals its subject.
      if (!tokenized) {
        toks = tokenize(sub->subject);
        wild = sub->subject.find_first_of("*>") != std::string::npos;
        tokenized = true;
      }
      if (isSubsetMatch(toks, target))
        direct.push_back(im);
      else if (wild && subjectIsSubsetMatch(target, sub->subject))
        fromList.push_back(im);
    }
  }
  if (direct.empty() && fromList.empty()) return {};
  std::vector<SubPtr> shadows;
  shadows.reserve(direct.size() + fromList.size());
  base::Error err;
  // Stops at the first failure. The shadows made until then are still stored on the subscription
  // below, so they can be found and removed later.
  for (size_t i = 0; i < direct.size() + fromList.size() && !err; ++i) {
    // One index runs over both lists: with two direct imports, i = 2 is the first of `fromList`.
    bool useFrom = i >= direct.size();
    const auto& im = useFrom ? fromList[i - direct.size()] : direct[i];
    SubPtr ns;
    err = addShadowSub(c, sub, im, useFrom, ns);
    if (ns) shadows.push_back(std::move(ns));
  }
  {
    // The client's lock guards `shadow`. It is taken after the exporters' sublists have been
    // updated, so it is not held together with their locks here.
    std::lock_guard<base::Mutex> g(c->mu);
    sub->shadow = std::move(shadows);
  }
  return err;
}

base::Error Account::addShadowSub(Client* c, const SubPtr& sub, const std::shared_ptr<StreamImport>& im,
                                  bool useFrom, SubPtr& out) {
  // The shadow carries the client and sid of the original, which ties deliveries from the exporter
  // to the client's own subscription. The import and its prefix go along for mapping subjects
  // back.
  auto ns = std::make_shared<Subscription>();
  ns->client = sub->client;
  ns->queue = sub->queue;
  ns->hasQueue = sub->hasQueue;
  ns->sid = sub->sid;
  ns->max = sub->max;
  ns->im = im;
  ns->imPrefix = im->prefix;
  // The exporter knows its subjects without the prefix. A wider subscription is narrowed to the
  // imported subject; a direct one loses the prefix, so "pre.feed.a" with "pre." becomes "feed.a".
  // The min() keeps substr from throwing on a subject shorter than the prefix.
  if (useFrom)
    ns->subject = im->from;
  else if (!im->prefix.empty())
    ns->subject = sub->subject.substr(std::min(im->prefix.size(), sub->subject.size()));
  else
    ns->subject = sub->subject;
  Account* exp = im->acc.get();
  c->Debugf(fmt::format("Creating import subscription on {} from account {}", base::Quote(ns->subject),
                        base::Quote(exp->Name)));
  SublistPtr esl;
  {
    // The lock covers just the copy of the pointer. The shared reference keeps the sublist alive
    // during the insert, even if the account gets another one meanwhile.
    std::shared_lock<base::RWMutex> g(exp->mu);
    esl = exp->sl;
  }
  // Insert returns an error, so a true value means failure. `out` then stays null, and no interest
  // is announced to routes or leaf nodes.
  if (!esl || esl->Insert(ns)) {
    std::string text = fmt::format("Could not add shadow import subscription for account {}", base::Quote(exp->Name));
    c->Debugf(text);
    return base::Error::New(text);
  }
  // Announces one more subscriber in the exporter's account. RemoveShadows sends the matching -1,
  // so the two must stay in step.
  if (Server* s = exp->srv) {
    s->updateRouteSubscriptionMap(exp, ns, 1);
    s->UpdateLeafNodes(exp, ns, 1);
  }
  out = std::move(ns);
  return {};
}

void Account::RemoveShadows(Client* c, std::vector<SubPtr>& shadows) {
  // A null client is allowed: the shadows still leave their sublists, but there are no debug lines
  // and no route updates.
  const bool routes = c && (c->kind == CLIENT || c->kind == SYSTEM || c->kind == LEAF) && c->srv;
  for (auto& ns : shadows) {
    if (!ns || !ns->im || !ns->im->acc) continue;
    Account* exp = ns->im->acc.get();
    SublistPtr esl;
    {
      std::shared_lock<base::RWMutex> g(exp->mu);
      esl = exp->sl;
    }
    // Set before the removal, so whoever still holds the subscription from an earlier match can
    // see that it is closed.
    ns->closed.store(1);
    Server* s = exp->srv;
    if (!esl || esl->Remove(ns)) {
      if (c)
        c->Debugf(fmt::format("Could not remove shadow import subscription for account {}", base::Quote(exp->Name)));
    } else if (routes && s) {
      s->updateRouteSubscriptionMap(exp, ns, -1);
    }
    if (s) s->UpdateLeafNodes(exp, ns, -1);
  }
}

// ---------------------------------------------------------------- copies and links

void Account::releaseLinks() {
  // Accounts hold each other through shared pointers: an importer owns its exporter through the
  // import, and the exporter owns the importer through its approved map. Unless these links are
  // cut, such a ring would never be freed.
  std::unique_lock<base::RWMutex> g(mu);
  // The approved maps are shared with the accounts of the options: keep the
  // names, which a later server relinks.
  auto unlink = [](const std::shared_ptr<ApprovedMap>& m) {
    if (m)
      for (auto& [name, a] : *m) a.reset();
  };
  for (auto& [k, e] : exports.streams)
    if (e) unlink(e->approved);
  for (auto& [k, e] : exports.services)
    if (e) unlink(e->approved);
  imports.streams.clear();
  imports.services.clear();
  setHasSvcImports();
  respMap.reset();
  siReplyClient.reset();
}

// The operations the configuration reader links configured accounts with.
ConfigHooks AccountConfigHooks() {
  ConfigHooks h;
  h.AddStreamExport = [](Account& a, const std::string& subject, const AccountList* accs) {
    return a.AddStreamExport(subject, accs);
  };
  h.AddServiceExportWithResponse = [](Account& a, const std::string& subject, uint8_t rt, const AccountList* accs) {
    // The hook passes the response type as a plain byte, so the reader's values must match the
    // numbering of ServiceRespType.
    return a.AddServiceExportWithResponse(subject, static_cast<ServiceRespType>(rt), accs);
  };
  h.TrackServiceExportWithSampling = [](Account& a, const std::string& subject, const std::string& results,
                                        int sampling) {
    return a.TrackServiceExportWithSampling(subject, results, sampling);
  };
  h.AddStreamImportWithClaim = [](Account& a, const std::shared_ptr<Account>& exporter, const std::string& subject,
                                  const std::string& prefix) {
    // Configured imports carry no claim, so exports that require a token refuse them.
    return a.AddStreamImportWithClaim(exporter, subject, prefix, nullptr);
  };
  // The reader hands over the local subject first, then the exported one.
  h.AddServiceImportWithClaim = [](Account& a, const std::shared_ptr<Account>& exporter, const std::string& local,
                                   const std::string& subject) {
    return a.AddServiceImportWithClaim(exporter, local, subject, nullptr);
  };
  addOperatorConfigHooks(h);
  return h;
}

}  // namespace torvan::broker::server::vuzivo::server
