// Service reply subjects and response maps. A request that crosses into an
// exporting account through a service import travels under a fresh reply
// subject of that account ("_R_." + 6 characters + "." + 6 characters); a
// response import in the exporter maps it back to the requester's own reply.
// Singleton imports expire with their first response or in a pruning pass;
// streamed and chunked ones live while the requester listens on its reply.
#include <openssl/rand.h>

#include <algorithm>
#include <mutex>

#include "base/go.h"
#include "base/sync.h"
#include "broker/server/vuzivo/server/accounts.h"
#include "broker/server/vuzivo/server/server.h"

namespace torvan::broker::server::vuzivo::server {

namespace {

constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

uint64_t cryptoDraw() {
  uint64_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
    // The cryptographic source failed: fall back to the system's device.
    std::random_device rd;
    v = (uint64_t(rd()) << 32) ^ rd();
  }
  return v;
}

int64_t unixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(base::WallClock::now().time_since_epoch()).count();
}

}  // namespace

// Six base-62 digits of a non-negative 63-bit number, least significant first.
void appendReplyToken(std::string& out, uint64_t n) {
  n &= 0x7fffffffffffffffULL;
  for (int i = 0; i < 6; ++i) {
    out += kDigits[n % 62];
    n /= 62;
  }
}

std::string Account::createRespWildcard() {
  std::string prefix, wildcard;
  Server* s;
  {
    std::unique_lock<base::RWMutex> g(mu);
    if (!prand) prand = std::make_unique<std::mt19937_64>(cryptoDraw());
    if (!siReply.empty()) return siReply;
    // The prefix comes from the cryptographic source: a predictable one would
    // let another client of the exporter answer in the service's place.
    prefix = "_R_.";
    appendReplyToken(prefix, cryptoDraw());
    prefix += '.';
    siReply = prefix;
    wildcard = prefix + ">";
    s = srv;
  }
  if (!s) return prefix;
  // The wildcard draws responses published on other servers to this one;
  // it is not in the account's own index.
  auto c = std::make_shared<Client>(s, nullptr, SYSTEM);
  {
    std::lock_guard<base::Mutex> g(c->mu);
    c->initClient();
    c->mpay = -1;
    c->msubs = -1;
  }
  auto sub = std::make_shared<Subscription>();
  sub->client = c;
  sub->subject = wildcard;
  sub->sid = wildcard;
  {
    std::lock_guard<base::Mutex> g(c->mu);
    c->subs.emplace(sub->sid, sub);
  }
  s->updateRouteSubscriptionMap(this, sub, 1);
  if (s->GatewaysEnabled()) {
    s->GatewayUpdateSubInterest(Name, sub, 1);
    std::unique_lock<base::RWMutex> g(mu);
    siReplyClient = c;
  }
  s->UpdateLeafNodes(this, sub, 1);
  return prefix;
}

ClientPtr Account::replyClient() {
  std::shared_lock<base::RWMutex> g(mu);
  return siReplyClient;
}

std::string Account::newServiceReply(bool tracking) {
  std::string prefix;
  Server* s;
  {
    std::shared_lock<base::RWMutex> g(mu);
    prefix = siReply;
    s = srv;
  }
  if (prefix.empty()) prefix = createRespWildcard();
  std::string shash;
  if (tracking && s) shash = s->sysHash();
  std::string reply;
  reply.reserve(prefix.size() + 6 + (shash.empty() ? 0 : shash.size() + 3));
  reply += prefix;
  uint64_t n;
  {
    std::unique_lock<base::RWMutex> g(mu);
    if (!prand) prand = std::make_unique<std::mt19937_64>(cryptoDraw());
    n = (*prand)();
  }
  appendReplyToken(reply, n);
  if (!shash.empty()) {
    reply += '.';
    reply += shash;
    reply += ".T";
  }
  return reply;
}

std::shared_ptr<ServiceImport> Account::addRespServiceImport(const std::shared_ptr<Account>& requester,
                                                             const std::string& reply, const std::string& to,
                                                             ServiceRespType rt, LatencyPtr lat) {
  auto si = std::make_shared<ServiceImport>();
  si->acc = requester;
  si->from = reply;
  si->to = to;
  si->rt = rt;
  si->internal = true;
  bool startPass = false;
  {
    std::unique_lock<base::RWMutex> g(mu);
    if (rt == ServiceRespType::Singleton) {
      si->ae = true;
      si->ts = unixNanos();
      si->mts = base::Now();
      if (lat) {
        si->latency = std::move(lat);
        si->tracking = true;
      }
    }
    auto& slot = imports.services[reply];
    if (slot && slot->ae) nae--;  // replaced
    slot = si;
    setHasSvcImports();
    if (si->ae) {
      nae++;
      if (nae > maxnae && !pruning) {
        pruning = true;
        startPass = true;
      }
    }
  }
  if (startPass) base::Go([self = self()] { self->pruneAutoExpireResponseMaps(); });
  return si;
}

void Account::addRespMapEntry(const std::shared_ptr<Account>& exporter, const std::string& to,
                              const std::string& reply) {
  bool startPass = false;
  {
    std::unique_lock<base::RWMutex> g(mu);
    if (!respMap) respMap = std::make_unique<std::map<std::string, std::vector<serviceRespEntry>>>();
    (*respMap)[to].push_back(serviceRespEntry{exporter, reply});
    if (static_cast<int64_t>(respMap->size()) > maxnrm && !rmPruning) {
      rmPruning = true;
      startPass = true;
    }
  }
  if (startPass) base::Go([self = self()] { self->pruneNonAutoExpireResponseMaps(); });
}

void Account::checkForRespEntry(std::string_view reply) {
  SublistPtr s;
  {
    std::shared_lock<base::RWMutex> g(mu);
    if (imports.services.empty() || !respMap || respMap->empty()) return;
    if (respMap->find(std::string(reply)) == respMap->end()) return;
    s = sl;
  }
  if (s) {
    auto r = s->Match(reply);
    if (r && !r->empty()) return;  // the requester still listens
  }
  std::vector<serviceRespEntry> entries;
  {
    std::unique_lock<base::RWMutex> g(mu);
    if (!respMap) return;
    auto it = respMap->find(std::string(reply));
    if (it == respMap->end()) return;
    entries = std::move(it->second);
    respMap->erase(it);
  }
  for (auto& e : entries)
    if (e.acc) e.acc->removeServiceImport(e.msub);
}

std::vector<std::shared_ptr<ServiceImport>> Account::autoExpireResponseMaps() const {
  std::vector<std::shared_ptr<ServiceImport>> out;
  {
    std::shared_lock<base::RWMutex> g(mu);
    for (auto& [k, si] : imports.services)
      if (si && si->ae) out.push_back(si);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->mts < b->mts; });
  return out;
}

void Account::pruneAutoExpireResponseMaps() {
  base::Duration ttl;
  {
    std::shared_lock<base::RWMutex> g(mu);
    ttl = maxaettl;
  }
  for (;;) {
    std::vector<std::shared_ptr<ServiceImport>> list;
    {
      std::unique_lock<base::RWMutex> g(mu);
      for (auto& [k, si] : imports.services)
        if (si && si->ae) list.push_back(si);
      // A count above what is held (the imports were replaced behind it)
      // would never fall, and each pass would then drop every pending import
      // but the newest: answers would be lost.
      if (static_cast<int64_t>(list.size()) < nae) nae = static_cast<int32_t>(list.size());
    }
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a->mts < b->mts; });
    auto now = base::Now();
    size_t removed = 0, i = 0;
    for (; i < list.size() && now - list[i]->mts >= ttl; ++i) {
      removeServiceImport(list[i]->from);
      removed++;
    }
    int64_t excess;
    {
      std::shared_lock<base::RWMutex> g(mu);
      excess = int64_t(nae) - maxnae;
    }
    size_t rest = list.size() - i;
    if (excess > 0 && rest > 0) {
      if (excess >= static_cast<int64_t>(rest)) excess = static_cast<int64_t>(rest) - 1;
      for (int64_t k = 0; k < excess; ++k, ++i) {
        removeServiceImport(list[i]->from);
        removed++;
      }
    }
    if (excess <= 0 || rest == 0 || removed == 0) break;
  }
  std::unique_lock<base::RWMutex> g(mu);
  pruning = false;
}

void Account::pruneNonAutoExpireResponseMaps() {
  std::vector<serviceRespEntry> gone;
  {
    std::unique_lock<base::RWMutex> g(mu);
    if (respMap && sl) {
      for (auto it = respMap->begin(); it != respMap->end();) {
        auto r = sl->Match(it->first);
        if (r && !r->empty()) {
          ++it;
          continue;
        }
        for (auto& e : it->second) gone.push_back(std::move(e));
        it = respMap->erase(it);
      }
    }
    rmPruning = false;
  }
  for (auto& e : gone)
    if (e.acc) e.acc->removeServiceImport(e.msub);
}

int32_t Account::MaxAutoExpireResponseMaps() const {
  std::shared_lock<base::RWMutex> g(mu);
  return maxnae;
}
void Account::SetMaxAutoExpireResponseMaps(int max) {
  std::unique_lock<base::RWMutex> g(mu);
  maxnae = static_cast<int32_t>(max);
}
base::Duration Account::AutoExpireTTL() const {
  std::shared_lock<base::RWMutex> g(mu);
  return maxaettl;
}
void Account::SetAutoExpireTTL(base::Duration ttl) {
  std::unique_lock<base::RWMutex> g(mu);
  maxaettl = ttl;
}
int32_t Account::MaxResponseMaps() const {
  std::shared_lock<base::RWMutex> g(mu);
  return maxnrm;
}
void Account::SetMaxResponseMaps(int max) {
  std::unique_lock<base::RWMutex> g(mu);
  maxnrm = static_cast<int32_t>(max);
}

}  // namespace torvan::broker::server::vuzivo::server
