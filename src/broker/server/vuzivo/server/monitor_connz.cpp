// The connection listing: open connections from the client table and closed
// ones from the ring, filtered, sorted and paged; the per-connection record
// and the texts it shares with the other views.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/net/conn.h"
#include "base/text.h"
#include "base/tls/tls.h"
#include "broker/server/vuzivo/server/monitor.h"
#include "broker/server/vuzivo/server/monitor_views.h"
#include "broker/server/vuzivo/server/opts_tls.h"

namespace torvan::broker::server::vuzivo::server {

// Each unit is a running total, and the remainders are taken when printing: 90061 seconds give m =
// 1501, h = 25, days = 1 and so "1d1h1m1s". A negative duration counts as zero.
std::string myUptime(Duration d) {
  int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 0) s = 0;
  int64_t m = s / 60, h = m / 60, days = h / 24, y = days / 365;
  if (y > 0) return fmt::format("{}y{}d{}h{}m{}s", y, days % 365, h % 24, m % 60, s % 60);
  if (days > 0) return fmt::format("{}d{}h{}m{}s", days, h % 24, m % 60, s % 60);
  if (h > 0) return fmt::format("{}h{}m{}s", h, m % 60, s % 60);
  if (m > 0) return fmt::format("{}m{}s", m, s % 60);
  return fmt::format("{}s", s);
}

// Zero means not measured yet and gives an empty text. Values between a microsecond and a
// millisecond lose their nanoseconds, so 123456ns becomes 123 microseconds; others keep full
// precision.
std::string rttText(Duration rtt) {
  if (rtt.count() == 0) return "";
  if (rtt > std::chrono::microseconds(1) && rtt < std::chrono::milliseconds(1))
    rtt = std::chrono::duration_cast<std::chrono::microseconds>(rtt);
  return base::DurationString(rtt);
}

// The caller must hold the client's lock. Without a measurement it sends a ping and returns an
// empty text, so the value can only show up in a later listing. Clients that gave no Lang are not
// pinged.
std::string getRTT(Client& c) {
  if (c.rtt.count() == 0) {
    if (!c.opts.Lang.empty()) c.sendRTTPingLocked();
    return "";
  }
  return rttText(c.rtt);
}

std::string monitorTime(WallTime t) { return base::FormatRFC3339Nano(t); }

// Stops at the largest int64_t instead of overflowing, which would be undefined for signed values.
// With an offset 10 below the maximum and a limit of 1024, the result is the maximum.
int64_t pageEnd(int64_t offset, int64_t limit) {
  if (limit > 0 && offset > std::numeric_limits<int64_t>::max() - limit) return std::numeric_limits<int64_t>::max();
  return offset + limit;
}

namespace {

// Moves a monotonic time onto the wall clock by its distance from now: an event 5 seconds before
// monoNow becomes wallNow minus 5 seconds.
WallTime wallOf(base::TimePoint t, base::TimePoint monoNow, WallTime wallNow) {
  return wallNow - std::chrono::duration_cast<WallTime::duration>(monoNow - t);
}

}  // namespace

// Call with c.mu held, as Connz does. The monotonic clock is read once, so Uptime, Idle and
// LastActivity all refer to the same moment.
void fillConnInfo(ConnInfo& ci, Client& c, WallTime now) {
  base::TimePoint mono = base::Now();
  ci.Cid = c.cid;
  ci.Start = c.startWall;
  ci.LastActivity = wallOf(c.last, mono, now);
  ci.Uptime = myUptime(mono - c.start);
  ci.Idle = myUptime(mono - c.last);
  ci.RTT = getRTT(c);
  // Relaxed loads are enough because each counter is read for its own value; the four need not
  // match one another exactly.
  ci.OutMsgs = c.outMsgs.load(std::memory_order_relaxed);
  ci.OutBytes = c.outBytes.load(std::memory_order_relaxed);
  ci.InMsgs = c.inMsgs.load(std::memory_order_relaxed);
  ci.InBytes = c.inBytes.load(std::memory_order_relaxed);
  ci.NumSubs = static_cast<uint32_t>(c.subs.size());
  ci.Pending = c.out.pb;
  ci.Name = c.opts.Name;
  ci.Lang = c.opts.Lang;
  ci.Version = c.opts.Version;
  if ((c.flags & tlsHandshakeDone) && c.nc) {
    // A connection of another type gives null here, and the TLS fields then stay empty and are
    // left out of the JSON.
    if (auto* t = dynamic_cast<base::tls::Conn*>(c.nc.get())) {
      auto st = t->State();
      ci.TLSVersion = tlsVersion(st.Version);
      ci.TLSCipher = CipherSuiteName(st.CipherSuite);
    }
  }
  if (c.port != 0) {
    ci.Port = c.port;
    ci.IP = c.host;
  }
}

// Details win when both flags are set, so at most one of the two lists is filled. It walks c.subs,
// so the client's lock must be held.
void subscriptionLists(Client& c, bool subjects, bool details, std::vector<std::string>& subs,
                       std::vector<SubDetail>& detail) {
  if (details) {
    for (const auto& [sid, s] : c.subs) detail.push_back(SubDetail{s->subject, s->queue, s->sid, s->nm, s->max, c.cid});
  } else if (subjects) {
    for (const auto& [sid, s] : c.subs) subs.push_back(s->subject);
  }
}

// Each name accepted here has a branch in sortConns. A new one must be added in both places, or
// the list would be left unsorted without any error.
bool IsValidSortOpt(std::string_view s) {
  static constexpr std::string_view kOpts[] = {"",        "cid",        "start",     "subs",     "pending",
                                               "msgs_to", "msgs_from",  "bytes_to",  "bytes_from", "last",
                                               "idle",    "uptime",     "stop",      "reason"};
  return std::find(std::begin(kOpts), std::end(kOpts), s) != std::end(kOpts);
}

namespace {

int64_t ns(WallTime t) { return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(); }

// The ordering of one sort key; the sort is not stable.
void sortConns(std::vector<ConnInfo*>& v, const std::string& key, WallTime now) {
  // Counts and times mostly compare with ">" to put the largest first, while cid, uptime and
  // reason ascend. The key "start" orders by Cid, not by the Start field.
  auto by = [&](auto less) { std::sort(v.begin(), v.end(), less); };
  if (key.empty() || key == "cid" || key == "start")
    by([](auto* a, auto* b) { return a->Cid < b->Cid; });
  else if (key == "subs")
    by([](auto* a, auto* b) { return a->NumSubs > b->NumSubs; });
  else if (key == "pending")
    by([](auto* a, auto* b) { return a->Pending > b->Pending; });
  else if (key == "msgs_to")
    by([](auto* a, auto* b) { return a->OutMsgs > b->OutMsgs; });
  else if (key == "msgs_from")
    by([](auto* a, auto* b) { return a->InMsgs > b->InMsgs; });
  else if (key == "bytes_to")
    by([](auto* a, auto* b) { return a->OutBytes > b->OutBytes; });
  else if (key == "bytes_from")
    by([](auto* a, auto* b) { return a->InBytes > b->InBytes; });
  else if (key == "last")
    by([](auto* a, auto* b) { return ns(a->LastActivity) > ns(b->LastActivity); });
  else if (key == "idle")
    by([](auto* a, auto* b) { return ns(a->LastActivity) - ns(a->Start) > ns(b->LastActivity) - ns(b->Start); });
  else if (key == "uptime") {
    int64_t n = ns(now);
    // A closed connection is measured up to its stop and an open one up to now: started at second
    // 10 and stopped at 25, it counts 15 seconds however late the listing is made.
    auto up = [n](const ConnInfo* c) { return (c->Stop && ns(*c->Stop) != 0 ? ns(*c->Stop) : n) - ns(c->Start); };
    by([up](auto* a, auto* b) { return up(a) < up(b); });
  } else if (key == "stop")
    by([](auto* a, auto* b) { return ns(a->Stop.value_or(WallTime{})) > ns(b->Stop.value_or(WallTime{})); });
  else if (key == "reason")
    by([](auto* a, auto* b) { return a->Reason < b->Reason; });
}

}  // namespace

// Works in stages to keep locks short: it picks clients and closed records under the server's mu,
// releases it, then fills the records under one client lock at a time, and finally sorts and cuts
// out the page. Null options mean open connections by cid, at most 1024.
Result<struct Connz> Server::Connz(const ConnzOptions* opts) {
  std::string sortOpt = "cid";
  bool auth = false, subs = false, subsDet = false;
  int64_t offset = 0, limit = 1024;
  uint64_t cid = 0;
  int state = ConnOpen;
  std::string user, acc;
  if (opts) {
    if (!opts->Sort.empty()) {
      if (!IsValidSortOpt(opts->Sort)) return base::Unexpected(Error::New("invalid sorting option: " + opts->Sort));
      sortOpt = opts->Sort;
    }
    auth = opts->Username;
    subs = opts->Subscriptions;
    subsDet = opts->SubscriptionsDetail;
    state = opts->State;
    // Open connections have no stop time or reason to sort by, so both keys are refused unless
    // only closed ones are asked for.
    if (sortOpt == "stop" && state != ConnClosed)
      return base::Unexpected(Error::New("sort by stop only valid on closed connections"));
    if (sortOpt == "reason" && state != ConnClosed)
      return base::Unexpected(Error::New("sort by reason only valid on closed connections"));
    offset = std::max<int64_t>(opts->Offset, 0);
    cid = opts->CID;
    user = opts->User;
    acc = opts->Account;
    // A lookup by id needs one entry at most; otherwise a limit below 1 falls back to 1024.
    limit = cid != 0 ? 1 : opts->Limit < 1 ? 1024 : opts->Limit;
  }

  // Inside Server the plain name Connz finds this method, so "struct" is needed to name the type.
  struct Connz c;
  c.Now = base::WallClock::now();
  c.Offset = offset;
  c.Limit = limit;

  std::vector<ClientPtr> open;
  std::vector<std::shared_ptr<ClosedClient>> closedList;
  std::vector<ClosedRingBuffer::Packed> closedRecords;  // unpacked after the lock
  {
    std::lock_guard<base::Mutex> g(mu);
    c.ID = info.ID;
    // The ring holds no more than its capacity: with a total of 12 and a capacity of 10, 10 are
    // counted. Total comes before the user and account filters, so it can exceed the number of
    // matches.
    size_t nclosed = closed ? std::min<uint64_t>(closed->total(), closed->capacity()) : 0;
    if (state == ConnOpen) c.Total = static_cast<int64_t>(clients.size());
    else if (state == ConnClosed) c.Total = static_cast<int64_t>(nclosed);
    else c.Total = static_cast<int64_t>(clients.size() + nclosed);
    if ((state == ConnClosed || state == ConnAll) && closed) closedRecords = closed->records();
    if (cid != 0) {
      if (state == ConnOpen) {
        if (auto it = clients.find(cid); it != clients.end()) open.push_back(it->second);
      }
    } else if (state == ConnOpen || state == ConnAll) {
      open.reserve(clients.size());
      for (auto& [id, cl] : clients) {
        if (!acc.empty()) {
          // When an account is asked for, a client that has none is left out.
          if (!cl->acc || cl->acc->AccountName() != acc) continue;
        }
        if (!user.empty() && cl->opts.Username != user) continue;
        open.push_back(cl);
      }
    }
  }
  closedList.reserve(closedRecords.size());
  for (const auto& p : closedRecords) {
    auto cc = ClosedRingBuffer::Unpack(p);
    if (!cc || (cid != 0 && cc->info.Cid != cid)) continue;
    closedList.push_back(std::move(cc));
    if (cid != 0) break;
  }
  // The ID, time and totals are already set, so an empty result still carries them.
  if (open.empty() && closedList.empty()) return c;

  std::vector<ConnInfo> all;
  all.reserve(open.size() + closedList.size());
  for (auto& cl : open) {
    // The shared pointers in open keep a client alive even if it has left the table since mu was
    // released.
    std::lock_guard<base::Mutex> g(cl->mu);
    ConnInfo& ci = all.emplace_back();
    fillConnInfo(ci, *cl, c.Now);
    subscriptionLists(*cl, subs, subsDet, ci.Subs, ci.SubsDetail);
    if (auth) {
      ci.AuthorizedUser = cl->opts.Username;
      if (cl->acc && cl->acc->AccountName() != kGlobalAccountName) ci.Account = cl->acc->AccountName();
    }
  }
  for (auto& cc : closedList) {
    if (!cc) continue;
    // Closed records are filtered only here, after unpacking; open clients were already filtered
    // while they were collected.
    if (!acc.empty() && cc->acc != acc) continue;
    if (!user.empty() && cc->user != user) continue;
    // Only info is moved out, so the subs, user and acc of cc can still be read below.
    ConnInfo& ci = all.emplace_back(std::move(cc->info));
    if (!cc->subs.empty()) {
      if (subsDet) {
        ci.SubsDetail = cc->subs;
      } else if (subs) {
        for (const auto& d : cc->subs) ci.Subs.push_back(d.Subject);
      }
    }
    if (auth) {
      ci.AuthorizedUser = cc->user;
      if (!cc->acc.empty() && cc->acc != kGlobalAccountName) ci.Account = cc->acc;
    }
  }

  std::vector<ConnInfo*> order;
  order.reserve(all.size());
  // Pointers are taken once all is complete, since a reallocation while it grows would leave them
  // dangling. Sorting then swaps pointers instead of whole records.
  for (auto& ci : all) order.push_back(&ci);
  sortConns(order, sortOpt, c.Now);

  int64_t n = static_cast<int64_t>(order.size());
  // Both ends are capped at n: with 5 entries, offset 3 and limit 1024 give 3 to 5, so two
  // records. An offset of 9 gives 5 to 5, an empty page, and to - from never goes negative.
  int64_t from = std::min(offset, n);
  int64_t to = std::min(pageEnd(offset, limit), n);
  c.Conns.reserve(static_cast<size_t>(to - from));
  for (int64_t i = from; i < to; i++) c.Conns.push_back(std::move(*order[static_cast<size_t>(i)]));
  c.NumConns = to - from;
  return c;
}

// ---- JSON ----

ojson ToJSON(const SubDetail& d) {
  ojson j;
  j["subject"] = d.Subject;
  if (!d.Queue.empty()) j["qgroup"] = d.Queue;
  j["sid"] = d.Sid;
  j["msgs"] = d.Msgs;
  if (d.Max != 0) j["max"] = d.Max;
  j["cid"] = d.Cid;
  return j;
}

ojson ToJSON(const ConnInfo& c) {
  ojson j;
  j["cid"] = c.Cid;
  j["ip"] = c.IP;
  j["port"] = c.Port;
  j["start"] = monitorTime(c.Start);
  j["last_activity"] = monitorTime(c.LastActivity);
  if (c.Stop) j["stop"] = monitorTime(*c.Stop);
  if (!c.Reason.empty()) j["reason"] = c.Reason;
  if (!c.RTT.empty()) j["rtt"] = c.RTT;
  j["uptime"] = c.Uptime;
  j["idle"] = c.Idle;
  j["pending_bytes"] = c.Pending;
  j["in_msgs"] = c.InMsgs;
  j["out_msgs"] = c.OutMsgs;
  j["in_bytes"] = c.InBytes;
  j["out_bytes"] = c.OutBytes;
  j["subscriptions"] = c.NumSubs;
  if (!c.Name.empty()) j["name"] = c.Name;
  if (!c.Lang.empty()) j["lang"] = c.Lang;
  if (!c.Version.empty()) j["version"] = c.Version;
  if (!c.TLSVersion.empty()) j["tls_version"] = c.TLSVersion;
  if (!c.TLSCipher.empty()) j["tls_cipher_suite"] = c.TLSCipher;
  if (!c.AuthorizedUser.empty()) j["authorized_user"] = c.AuthorizedUser;
  if (!c.Account.empty()) j["account"] = c.Account;
  if (!c.Subs.empty()) j["subscriptions_list"] = c.Subs;
  if (!c.SubsDetail.empty()) j["subscriptions_list_detail"] = ToJSON(c.SubsDetail);
  return j;
}

ojson ToJSON(const std::vector<SubDetail>& list) {
  // Starting from an explicit array makes an empty list print as [] instead of null.
  ojson a = ojson::array();
  for (const auto& d : list) a.push_back(ToJSON(d));
  return a;
}

ojson ToJSON(const struct Connz& c) {
  ojson j;
  j["server_id"] = c.ID;
  j["now"] = monitorTime(c.Now);
  j["num_connections"] = c.NumConns;
  j["total"] = c.Total;
  j["offset"] = c.Offset;
  j["limit"] = c.Limit;
  ojson a = ojson::array();
  for (const auto& ci : c.Conns) a.push_back(ToJSON(ci));
  j["connections"] = std::move(a);
  return j;
}

std::string IndentJSON(const ojson& j) {
  try {
    // The replace handler swaps invalid UTF-8 for the replacement character, where the default
    // would throw. This matters as names and subjects may hold arbitrary bytes. Any exception that
    // remains gives an empty text.
    return j.dump(2, ' ', false, ojson::error_handler_t::replace);
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace torvan::broker::server::vuzivo::server
