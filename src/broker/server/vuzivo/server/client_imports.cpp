// The publishing side of service imports: a request published on a subject
// its account imports is forwarded into the exporting account under a new
// reply subject, and a response published on such a reply is carried back to
// the requester. Also the responder's half of latency measurements for
// requests that came from other servers.
#include <fmt/format.h>

#include <mutex>

#include "base/sync.h"
#include "broker/server/vuzivo/server/accounts.h"
#include "broker/server/vuzivo/server/client.h"
#include "broker/server/vuzivo/server/latency.h"
#include "broker/server/vuzivo/server/server.h"

namespace torvan::broker::server::vuzivo::server {

void Client::checkForImportServices(class Account& a, std::string_view msg) {
  if (!a.hasSvcImports.load(std::memory_order_relaxed)) return;
  std::shared_ptr<ServiceImport> si;
  LatencyPtr lat;  // changes when tracking is switched on or off
  {
    std::shared_lock<base::RWMutex> g(a.mu);
    auto it = a.imports.services.find(pa.subject);
    if (it == a.imports.services.end() || !it->second || it->second->invalid) return;
    si = it->second;
    lat = si->latency;
  }
  if (!si->acc) return;
  class Account& b = *si->acc;
  SublistPtr bsl;
  {
    std::shared_lock<base::RWMutex> g(b.mu);
    bsl = b.sl;
  }
  if (!bsl) return;

  std::string nrr;
  if (!pa.reply.empty()) {
    // Without system events no report can be sent, and a measurement whose
    // responder sits on another server would hold its response import until
    // a pruning pass: such requests are not sampled.
    bool tracking = lat && a.srv && a.srv->eventsOn() && shouldSample(lat.get());
    nrr = b.newServiceReply(tracking);
    b.addRespServiceImport(a.shared_from_this(), nrr, std::string(pa.reply), si->rt, tracking ? lat : nullptr);
    if (si->rt != ServiceRespType::Singleton) {
      a.addRespMapEntry(si->acc, std::string(pa.reply), nrr);
    } else if (lat && getRTTValue().count() == 0) {
      // The requester's round trip goes into the latency report.
      sendRTTPing();
    }
  }
  ResultPtr r = bsl->Match(si->to);
  if (r->empty() && si->internal) si->acc->checkForRespEntry(si->to);

  // Members of queue groups are chosen for messages from other servers too.
  int fl = (kind == ROUTER || kind == GATEWAY || kind == LEAF) ? 2 : 0;
  if (srv && srv->GatewaysEnabled()) {
    auto queues = processMsgResults(&b, r, msg, si->to, nrr, fl | 1);
    srv->SendMsgToGateways(this, &b, msg, si->to, nrr, queues);
  } else if (!r->empty()) {
    processMsgResults(&b, r, msg, si->to, nrr, fl);
  }

  bool removeNow = si->ae;
  if (si->tracking) {
    SubPtr first;
    if (!r->psubs.empty())
      first = r->psubs.front();
    else if (!r->qsubs.empty() && !r->qsubs.front().empty())
      first = r->qsubs.front().front();
    if (first) removeNow = a.sendTrackingLatency(si, first->client.get(), this);
  }
  if (removeNow) a.removeServiceImport(si->from);
}

void Client::trackRemoteReply(std::string_view reply, std::string_view reqID) {
  class Account* a = acc ? acc->AsAccount() : nullptr;
  if (!a) return;
  if (!rrTracking) {
    rrTracking = std::make_unique<StringMap<std::shared_ptr<RemoteLatency>>>();
    rrMax = a->MaxAutoExpireResponseMaps();
    hasRRTracking.store(true, std::memory_order_relaxed);
  }
  auto rl = std::make_shared<RemoteLatency>();
  rl->Account = a->Name;
  rl->ReqId = std::string(reqID);
  rl->M2.RequestStart = base::WallClock::now();
  rl->start = base::Now();
  (*rrTracking)[std::string(reply)] = std::move(rl);
  if (static_cast<int64_t>(rrTracking->size()) >= rrMax) pruneRemoteTracking();
}

void Client::pruneRemoteTracking() {
  if (!rrTracking) return;
  class Account* a = acc ? acc->AsAccount() : nullptr;
  base::Duration ttl = a ? a->AutoExpireTTL() : kDefaultAutoExpireTTL;
  auto now = base::Now();
  for (auto it = rrTracking->begin(); it != rrTracking->end();)
    it = now - it->second->start > ttl ? rrTracking->erase(it) : std::next(it);
}

void Client::sendRemoteLatency(std::string_view reply) {
  std::shared_ptr<RemoteLatency> rl;
  base::Duration rttv;
  std::string name;
  {
    std::lock_guard lk(mu);
    if (!rrTracking) return;
    auto it = rrTracking->find(reply);
    if (it == rrTracking->end()) return;
    rl = std::move(it->second);
    rrTracking->erase(it);
    rttv = rtt;
    name = opts.Name;
  }
  auto elapsed = base::Now() - rl->start;
  rl->M2.AppName = name;
  rl->M2.SvcLatency = elapsed - rttv;
  rl->M2.RIVU.Responder = rttv;
  rl->M2.TotalLatency = elapsed;
  rl->M2.clamp();
  srv->SendInternalAccountMsg(nullptr, remoteLatencySubjectForResponse(reply), rl->ToJSON());
}

}  // namespace torvan::broker::server::vuzivo::server
