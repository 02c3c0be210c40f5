/*
 * Measures how long requests through service imports take and publishes the result as JSON on the
 * results subject of the export. Turning tracking on puts one shared setting on the export and on
 * the matching imports, and sendTrackingLatency later reads it from the import. If a local client
 * answered, the report goes out at once. Otherwise the local half and the half handled by
 * remoteLatencyUpdate meet in the import's m1 field: the first to arrive is stored there, the
 * second merges and sends. Both sides touch m1 under the mutex of the exporting account, and
 * account locks are released before anything is sent.
 */
#include "broker/server/vuzivo/server/latency.h"

#include <fmt/format.h>

#include <ctime>
#include <mutex>
#include <random>

#include <nlohmann/json.hpp>

#include "base/sync.h"
#include "base/text.h"
#include "broker/server/vuzivo/server/accounts.h"
#include "broker/server/vuzivo/server/server.h"

namespace torvan::broker::server::vuzivo::server {

using json = nlohmann::ordered_json;

// ---------------------------------------------------------------- reports

std::string formatRFC3339Nano(base::WallTime t, bool utc) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 leave a negative remainder. Borrowing one
  // second repairs it: -1 ns gives second -1 and fraction 999999999, which prints as
  // 23:59:59.999999999 of the day before.
  if (frac < 0) {
    frac += 1000000000;
    secs--;
  }
  struct tm tmv{};
  if (utc)
    gmtime_r(&secs, &tmv);
  else
    localtime_r(&secs, &tmv);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tmv.tm_year + 1900, tmv.tm_mon + 1,
                                tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
  if (frac != 0) {
    // Padding to nine digits keeps the leading zeros that give the fraction its scale: 5000000 ns
    // becomes "005000000" and, trimmed, "005". The outer test on zero avoids a bare dot.
    std::string f = fmt::format("{:09d}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  // Seconds east of UTC, as filled in by gmtime_r or localtime_r. A local zone at offset 0 is
  // therefore written as "Z" too.
  long off = tmv.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is split off first so that the division works on a positive number: -12600 becomes
    // "-03:30".
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

namespace {

// Parses what formatRFC3339Nano writes (and any offset form of RFC 3339).
base::Result<base::WallTime> parseRFC3339(const std::string& s) {
  int Y, M, D, h, m, sec;
  int n = 0;
  // The %n conversion is not counted in the result, hence six and not seven. It leaves in n the
  // offset just after the seconds, 19 for a four-digit year, where the fraction or the zone
  // begins.
  if (sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &Y, &M, &D, &h, &m, &sec, &n) != 6)
    return base::Unexpected(base::Error::New("bad time " + base::Quote(s)));
  size_t i = static_cast<size_t>(n);
  int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    int digits = 0;
    // Scales the fraction to nanoseconds. Digits after the ninth are consumed but dropped, and the
    // next loop pads shorter ones: ".25" gives 25 after two digits and then 250000000.
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
      if (digits++ < 9) frac = frac * 10 + (s[i] - '0');
    for (; digits < 9; ++digits) frac *= 10;
  }
  long off = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh = 0, om = 0;
    if (sscanf(s.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2)
      return base::Unexpected(base::Error::New("bad time " + base::Quote(s)));
    // The index still points at the sign here. "+02:30" gives 9000 seconds and "-02:30" gives
    // -9000.
    off = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
  } else if (i >= s.size() || (s[i] != 'Z' && s[i] != 'z')) {
    // A time without a zone is refused, since its instant would be ambiguous.
    return base::Unexpected(base::Error::New("bad time " + base::Quote(s)));
  }
  struct tm tmv{};
  tmv.tm_year = Y - 1900;
  tmv.tm_mon = M - 1;
  tmv.tm_mday = D;
  tmv.tm_hour = h;
  tmv.tm_min = m;
  tmv.tm_sec = sec;
  // timegm reads the fields as UTC, so the offset has to be subtracted: 12:00 at +02:00 is 10:00
  // UTC.
  time_t t = timegm(&tmv) - off;
  return base::WallTime(std::chrono::duration_cast<base::WallClock::duration>(std::chrono::seconds(t) +
                                                                             std::chrono::nanoseconds(frac)));
}

// The ordered JSON type keeps insertion order, so the order of these assignments is the order of
// keys in the report.
json latencyJSON(const ServiceLatency& l) {
  json j;
  if (!l.AppName.empty()) j["app"] = l.AppName;
  j["start"] = formatRFC3339Nano(l.RequestStart);
  j["svc"] = l.SvcLatency.count();
  j["rivu"] = json{{"req", l.RIVU.Requestor.count()}, {"resp", l.RIVU.Responder.count()}, {"sys", l.RIVU.System.count()}};
  j["total"] = l.TotalLatency.count();
  return j;
}

// Lenient by field: a key that is missing or has the wrong type keeps its default. A "start"
// string that does not parse fails the whole record, as does a value that is not an object.
base::Result<ServiceLatency> latencyFrom(const json& j) {
  if (!j.is_object()) return base::Unexpected(base::Error::New("latency record is not an object"));
  ServiceLatency l;
  if (auto it = j.find("app"); it != j.end() && it->is_string()) l.AppName = it->get<std::string>();
  if (auto it = j.find("start"); it != j.end() && it->is_string()) {
    auto t = parseRFC3339(it->get<std::string>());
    if (!t) return base::Unexpected(t.error());
    l.RequestStart = *t;
  }
  // Accepts integers alone; a fraction, a string or an absent key counts as 0 nanoseconds.
  auto dur = [](const json& o, const char* k) {
    auto it = o.find(k);
    return base::Duration(it != o.end() && it->is_number_integer() ? it->get<int64_t>() : 0);
  };
  l.SvcLatency = dur(j, "svc");
  l.TotalLatency = dur(j, "total");
  if (auto it = j.find("rivu"); it != j.end() && it->is_object()) {
    l.RIVU.Requestor = dur(*it, "req");
    l.RIVU.Responder = dur(*it, "resp");
    l.RIVU.System = dur(*it, "sys");
  }
  return l;
}

}  // namespace

std::string ServiceLatency::ToJSON() const { return latencyJSON(*this).dump(); }

// With exceptions turned off the parser returns a discarded value for bad text, which becomes an
// error result here.
base::Result<ServiceLatency> ServiceLatency::FromJSON(const std::string& s) {
  auto j = json::parse(s, nullptr, false);
  if (j.is_discarded()) return base::Unexpected(base::Error::New("invalid JSON"));
  return latencyFrom(j);
}

// Subtracting separately measured round trips can go below zero, for example when the responder's
// round trip is longer than the measured service time. TotalLatency is left as it was computed.
void ServiceLatency::clamp() {
  if (SvcLatency < base::Duration(0)) SvcLatency = base::Duration(0);
  if (RIVU.System < base::Duration(0)) RIVU.System = base::Duration(0);
}

// The local half's total is right; the remote half's service and responder
// times are right. The rest is time between and inside the servers.
void ServiceLatency::merge(const ServiceLatency& r) {
  AppName = r.AppName;
  // Has to run before SvcLatency is overwritten, because it needs the local value. With 10 ms
  // measured locally, 6 ms of remote service and 1 ms to the responder, 3 ms remain for the
  // system. Start, requestor time and total stay those of the local half.
  RIVU.System = SvcLatency - (r.SvcLatency + r.RIVU.Responder);
  SvcLatency = r.SvcLatency;
  RIVU.Responder = r.RIVU.Responder;
  clamp();
}

// The monotonic start is left out, as it means nothing to another process.
std::string RemoteLatency::ToJSON() const {
  json j;
  j["account"] = Account;
  j["req_id"] = ReqId;
  j["m2"] = latencyJSON(M2);
  return j.dump();
}

// A missing "m2" leaves a zero measurement, but one that is present and is not an object fails the
// record.
base::Result<RemoteLatency> RemoteLatency::FromJSON(const std::string& s) {
  auto j = json::parse(s, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Unexpected(base::Error::New("invalid JSON"));
  RemoteLatency r;
  if (auto it = j.find("account"); it != j.end() && it->is_string()) r.Account = it->get<std::string>();
  if (auto it = j.find("req_id"); it != j.end() && it->is_string()) r.ReqId = it->get<std::string>();
  if (auto it = j.find("m2"); it != j.end()) {
    auto m = latencyFrom(*it);
    if (!m) return base::Unexpected(m.error());
    r.M2 = *m;
  }
  return r;
}

// ---------------------------------------------------------------- sampling and subjects

namespace {
// Guards the generator below, whose state changes with each draw and which has no locking of its
// own.
base::Mutex sampleMu;
std::mt19937_64& sampleRand() {
  static std::mt19937_64 r(std::random_device{}());
  return r;
}
}  // namespace

int sampleDraw() {
  std::lock_guard<base::Mutex> g(sampleMu);
  return static_cast<int>(sampleRand()() % 100);
}

// Draws run from 0 to 99, so a sampling of 25 accepts 0 to 24, which is 25 values out of 100.
bool sampleDrawMeasures(int draw, int sampling) { return draw < sampling; }

// The two ends are decided without a draw, which spares them the generator's lock.
bool shouldSample(const serviceLatency* l) {
  if (!l || l->sampling <= 0) return false;
  if (l->sampling >= 100) return true;
  return sampleDrawMeasures(sampleDraw(), l->sampling);
}

bool isTrackedReply(std::string_view reply) { return reply.size() > 4 && reply.ends_with(".T"); }

// For "_R_.abc.T" the ".T" is cut off and the last remaining token gives "$SYS.LATENCY.M2.abc". If
// no dot is left, the whole head is the token.
std::string remoteLatencySubjectForResponse(std::string_view reply) {
  if (!isTrackedReply(reply)) return {};
  std::string_view head = reply.substr(0, reply.size() - 2);  // without ".T"
  size_t dot = head.rfind('.');
  std::string_view tok = dot == std::string_view::npos ? head : head.substr(dot + 1);
  return "$SYS.LATENCY.M2." + std::string(tok);
}

// ---------------------------------------------------------------- tracking settings

base::Error Account::TrackServiceExportWithSampling(const std::string& service, const std::string& results,
                                                    int sampling) {
  // This range check also guarantees that the narrowing to int8_t further down keeps the value.
  if (sampling < 1 || sampling > 100) return ErrBadSampling;
  if (!IsValidPublishSubject(results) || IsExportService(results)) return ErrBadPublishSubject;
  Server* s;
  {
    // The server pointer is copied and the lock released before EventsEnabled takes the server's
    // mutex, so the two locks are not nested. An account without a server may still be configured;
    // it then has no imports to update.
    std::shared_lock<base::RWMutex> g(mu);
    s = srv;
  }
  if (s && !s->EventsEnabled()) return ErrNoSysAccount;
  // One object is shared by the export and its matching imports. Changing the settings installs a
  // new object and leaves measurements that hold the old one undisturbed.
  auto lat = std::make_shared<serviceLatency>(serviceLatency{static_cast<int8_t>(sampling), results});
  {
    std::unique_lock<base::RWMutex> g(mu);
    auto it = exports.services.find(service);
    if (it == exports.services.end()) return ErrMissingService;
    // An entry may exist with a null value, which stands for an export without settings, so one is
    // created to carry the latency. For existing settings, tracking needs the Singleton response
    // type.
    if (!it->second) {
      it->second = std::make_shared<ServiceExport>();
    } else if (it->second->respType != ServiceRespType::Singleton) {
      return ErrBadServiceType;
    }
    it->second->latency = lat;
  }
  if (!s) return {};
  // Runs after the account's own lock is released, because the loop locks accounts one by one and
  // may come to this one. An import matches when it points at this account by name and its target
  // falls under the exported subject, such as "svc.a" under "svc.*".
  for (auto& a : s->accounts.Values()) {
    std::unique_lock<base::RWMutex> g(a->mu);
    for (auto& [k, si] : a->imports.services)
      if (si && si->acc && si->acc->Name == Name && subjectIsSubsetMatch(si->to, service)) si->latency = lat;
  }
  return {};
}

void Account::UnTrackServiceExport(const std::string& service) {
  Server* s;
  {
    std::shared_lock<base::RWMutex> g(mu);
    s = srv;
  }
  if (s && !s->EventsEnabled()) return;
  {
    std::unique_lock<base::RWMutex> g(mu);
    auto it = exports.services.find(service);
    // An export that is not tracked ends the call here, so the walk over the importing accounts is
    // skipped.
    if (it == exports.services.end() || !it->second || !it->second->latency) return;
    it->second->latency.reset();
  }
  if (!s) return;
  for (auto& a : s->accounts.Values()) {
    std::unique_lock<base::RWMutex> g(a->mu);
    for (auto& [k, si] : a->imports.services) {
      if (si && si->acc && si->acc->Name == Name && subjectIsSubsetMatch(si->to, service)) {
        si->latency.reset();
        // A half still waiting for its partner is dropped together with the setting that named its
        // results subject.
        si->m1.reset();
      }
    }
  }
}

// Tries the exact subject first, then wider exports that cover it. An exact entry without latency
// does not settle the answer, since a tracked "svc.>" also covers "svc.a"; an exact entry with a
// null value answers false at once.
bool Account::IsExportServiceTracking(std::string_view subject) const {
  std::shared_lock<base::RWMutex> g(mu);
  if (auto it = exports.services.find(std::string(subject)); it != exports.services.end()) {
    if (!it->second) return false;
    if (it->second->latency) return true;
  }
  for (auto& [k, e] : exports.services)
    if (e && e->latency && subjectIsSubsetMatch(subject, k)) return true;
  return false;
}

// ---------------------------------------------------------------- measuring

bool Account::sendTrackingLatency(const std::shared_ptr<ServiceImport>& si, Client* requestor, Client* responder) {
  // The result tells the caller whether this measurement is finished. True means nothing was to be
  // measured or the report was handled here; false means the local half was stored and waits for
  // the remote one.
  if (!si) return true;
  LatencyPtr lat;
  Server* s;
  {
    std::shared_lock<base::RWMutex> g(mu);
    // Holding the shared pointer keeps the results subject alive even if tracking is turned off
    // during the measurement.
    lat = si->latency;
    s = srv;
  }
  if (!lat) return true;
  auto now = base::Now();
  base::Duration serviceRTT = now - si->mts;
  base::Duration reqRTT = requestor ? requestor->getRTTValue() : base::Duration(0);
  base::Duration respRTT{0};
  std::string appName;
  // A null responder, or one that is not a client connection, means that the answer came from
  // elsewhere. The responder's round trip then stays 0 until the merge supplies it.
  const bool local = responder && responder->kind == CLIENT;
  if (local) {
    respRTT = responder->getRTTValue();
    appName = responder->GetName();
  }
  ServiceLatency sl;
  sl.AppName = appName;
  // The import's wall-clock stamp is moved back by the requestor's round trip, to approximate when
  // the request set out.
  sl.RequestStart = base::WallTime(std::chrono::duration_cast<base::WallClock::duration>(
                        std::chrono::nanoseconds(si->ts))) -
                    std::chrono::duration_cast<base::WallClock::duration>(reqRTT);
  // With 12 ms elapsed, 2 ms to the responder and 3 ms to the requestor, the service gets 10 ms
  // and the total is 15 ms. The responder's share is already inside the 12 ms, so it is not added
  // again.
  sl.SvcLatency = serviceRTT - respRTT;
  sl.RIVU.Requestor = reqRTT;
  sl.RIVU.Responder = respRTT;
  sl.TotalLatency = reqRTT + serviceRTT;
  if (respRTT > base::Duration(0)) {
    // The time spent in this method since the first clock reading, added to the total as well.
    sl.RIVU.System = base::Now() - now;
    sl.TotalLatency += sl.RIVU.System;
  }
  sl.clamp();
  const std::string& subject = lat->subject;
  if (local) {
    if (s) (void)s->sendInternalAccountMsg(this, subject, sl.ToJSON());
    return true;
  }
  // The response came from another server: the remote half may be here
  // already, or comes later and merges then.
  std::shared_ptr<ServiceLatency> m1;
  {
    // Testing and storing m1 under one lock lets exactly one of two racing halves find the slot
    // empty. remoteLatencyUpdate takes the same mutex for the same slot.
    std::unique_lock<base::RWMutex> g(si->acc->mu);
    if (si->m1) {
      m1 = si->m1;
    } else {
      si->m1 = std::make_shared<ServiceLatency>(sl);
    }
  }
  if (!m1) return false;
  // Here the stored half is the remote one, so it is merged into the local values just computed.
  sl.merge(*m1);
  if (s) (void)s->sendInternalAccountMsg(this, subject, sl.ToJSON());
  return true;
}

void Server::remoteLatencyUpdate(std::string_view /*subject*/, std::string_view /*reply*/, std::string_view msg) {
  if (!EventsEnabled()) return;
  auto rl = RemoteLatency::FromJSON(std::string(msg));
  if (!rl) {
    Errorf("Error unmarshalling remot elatency measurement: %s", rl.error().Text());
    return;
  }
  auto acc = lookupAccount(rl->Account);
  if (!acc) {
    Warnf("Could not lookup account %s for latency measurement", base::Quote(rl->Account));
    return;
  }
  // Reduces a routed reply to the key used in the import map by dropping a fixed-length prefix, so
  // "$GR.1234.foo" becomes "foo". The size tests make sure that at least one byte remains.
  std::string reqID = rl->ReqId;
  if (reqID.starts_with("$GR.") && reqID.size() >= 10)
    reqID = reqID.substr(9);
  else if (reqID.starts_with("_GR_.") && reqID.size() >= 20)
    reqID = reqID.substr(19);
  std::shared_ptr<ServiceImport> si;
  std::string subject;
  {
    std::shared_lock<base::RWMutex> g((*acc)->mu);
    auto it = (*acc)->imports.services.find(reqID);
    if (it == (*acc)->imports.services.end() || !it->second) return;
    si = it->second;
    // Copied while the lock is held, because the import is removed before the report is sent.
    // Without a setting the subject stays empty; the halves still merge, but nothing is published.
    if (si->latency) subject = si->latency->subject;
  }
  if (!si->acc) return;
  std::shared_ptr<ServiceLatency> m1;
  {
    std::unique_lock<base::RWMutex> g(si->acc->mu);
    if (si->m1)
      m1 = si->m1;
    else
      si->m1 = std::make_shared<ServiceLatency>(rl->M2);
  }
  // The local half merges when the response arrives.
  if (!m1) return;
  // The roles are the reverse of sendTrackingLatency: the stored half is the local one and the
  // message holds the remote one. Merging works on a copy, so the shared object keeps its values.
  ServiceLatency merged = *m1;
  merged.merge(rl->M2);
  (*acc)->removeServiceImport(si->from);
  if (!subject.empty()) (void)sendInternalAccountMsg(acc->get(), subject, merged.ToJSON());
}

// ---------------------------------------------------------------- the internal send

bool Server::EventsEnabled() {
  std::lock_guard<base::Mutex> g(mu);
  return sysSend_ != nullptr;
}

std::string Server::sysHash() {
  std::lock_guard<base::Mutex> g(mu);
  return sysSend_ ? sysSend_->shash : std::string();
}

void Server::setInternalSender(std::shared_ptr<InternalSender> s) {
  std::lock_guard<base::Mutex> g(mu);
  // The flag has to be set before the move below, which leaves s null. A null sender turns events
  // off.
  eventsOn_.store(s != nullptr, std::memory_order_relaxed);
  sysSend_ = std::move(s);
}

Error Server::sendInternalAccountMsg(Account* acc, const std::string& subject, const std::string& msg) {
  std::shared_ptr<InternalSender> s;
  {
    std::lock_guard<base::Mutex> g(mu);
    // Copying the pointer lets the callback run without the server's mutex, and keeps the sender
    // alive if setInternalSender replaces it meanwhile.
    s = sysSend_;
  }
  // A sender without a callback is refused as well, although EventsEnabled reports true for it.
  if (!s || !s->send) return ErrNoSysAccount;
  return s->send(acc, subject, msg);
}

}  // namespace torvan::broker::server::vuzivo::server
