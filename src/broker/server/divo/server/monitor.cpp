// Monitoring pages of the streaming server.
#include "broker/server/divo/server/monitor.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "broker/server/divo/server/server.h"
#include "broker/server/vuzivo/server/monitor.h"
#include "broker/server/vuzivo/server/server.h"

namespace torvan::broker::server::divo::server {

using json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------
// Helpers.

namespace {

// An integer in the whole text, or 0 (also when out of range).
int64_t atoiOrZero(const std::string& s) {
  int64_t v = 0;
  const char* b = s.data();
  const char* e = b + s.size();
  if (b != e && *b == '+') b++;  // a leading plus sign is accepted
  auto r = std::from_chars(b, e, v);
  // from_chars stops at the first character it cannot use without reporting an error, so "12x" is
  // caught by comparing r.ptr with the end.
  if (r.ec != std::errc{} || r.ptr != e || b == e) return 0;
  return v;
}

}  // namespace

// Offset comes out at 0 or more and a missing, malformed or non-positive limit becomes the
// default; pageBounds relies on this when it casts both to unsigned.
OffsetLimit getOffsetAndLimit(std::string_view query) {
  OffsetLimit ol;
  ol.offset = atoiOrZero(nsrv::QueryValue(query, "offset"));
  if (ol.offset < 0) ol.offset = 0;
  ol.limit = atoiOrZero(nsrv::QueryValue(query, "limit"));
  if (ol.limit <= 0) ol.limit = kDefaultMonitorListLimit;
  return ol;
}

// Turns offset and limit into a half-open range within total: 10 entries with offset 8 and limit 5
// give 8 to 10. An offset past the end gives an empty range at total.
std::pair<size_t, size_t> pageBounds(size_t total, const OffsetLimit& ol) {
  uint64_t off = static_cast<uint64_t>(ol.offset);
  size_t begin = off >= total ? total : static_cast<size_t>(off);
  uint64_t lim = static_cast<uint64_t>(ol.limit);
  // Compared with what is left instead of adding first, so a huge limit cannot overflow the sum.
  size_t end = lim >= total - begin ? total : begin + static_cast<size_t>(lim);
  return {begin, end};
}

// Counts the entries of /proc/self/fd and reads the soft limit. Without /proc both stay 0, which
// HandleServerz takes as unknown and leaves off the page.
base::Result<FDInfo> processFDs() {
  FDInfo fi;
  if (::access("/proc/self", F_OK) != 0) return fi;  // no process information here
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return base::Unexpected(Error::New(fmt::format("Error getting file descriptors len: {}", std::strerror(errno))));
  int dfd = ::dirfd(d);
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    // Opening the directory uses a descriptor that shows up in its own listing; counting it would
    // report one too many.
    if (atoiOrZero(e->d_name) == dfd) continue;  // the directory being read
    fi.open++;
  }
  ::closedir(d);
  struct rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0)
    return base::Unexpected(Error::New(fmt::format("Error getting process limits: {}", std::strerror(errno))));
  // The unlimited marker is mapped to the largest int64_t, as a plain cast of it would not give a
  // usable limit.
  fi.max = rl.rlim_cur == RLIM_INFINITY ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(rl.rlim_cur);
  return fi;
}

namespace {

// A plain-text error answer; the text may echo query values, so the type is
// never sniffed.
void httpError(nsrv::HTTPResponse& w, int status, std::string_view text) {
  w.status = status;
  w.headers["Content-Type"] = "text/plain; charset=utf-8";
  w.headers["X-Content-Type-Options"] = "nosniff";
  w.body = std::string(text) + "\n";
}

std::string timeText(base::WallTime t) { return base::FormatRFC3339Nano(t); }

// Only the exact value 1 turns the subscription lists on; "true" or an empty value does not.
bool wantSubs(const nsrv::HTTPRequest& r) { return nsrv::QueryValue(r.query, "subs") == "1"; }

// The first and last sequence of a channel; clustered, an empty channel
// reports the first sequence it expects next and one less as the last.
Result<stores::FirstAndLast> channelFirstAndLast(const ChannelPtr& c, bool clustered) {
  auto fl = c->store->Msgs->FirstAndLastSequence();
  if (!fl) {
    if (clustered) return base::Unexpected(fl.error());
    return fl;
  }
  // With 6 in firstSeq the page shows first 6 and last 5. The test for 0 below keeps the unsigned
  // subtraction from wrapping.
  if (clustered && fl->first == 0 && fl->last == 0) {
    stores::FirstAndLast r;
    r.first = c->firstSeq.load();
    r.last = r.first > 0 ? r.first - 1 : 0;
    return r;
  }
  return fl;
}

// Takes sub->mu itself, so the caller must not hold it. An empty ClientID marks a subscription as
// offline, and the saved ID is shown in its place.
json createSubscriptionz(const SubStatePtr& sub) {
  std::shared_lock g(sub->mu);
  json j;
  bool offline = sub->ClientID.empty();
  j["client_id"] = offline ? sub->savedClientID : sub->ClientID;
  j["inbox"] = sub->Inbox;
  j["ack_inbox"] = sub->AckInbox;
  if (!sub->DurableName.empty()) j["durable_name"] = sub->DurableName;
  if (!sub->QGroup.empty()) j["queue_name"] = sub->QGroup;
  j["is_durable"] = sub->IsDurable;
  j["is_offline"] = offline;
  j["max_inflight"] = sub->MaxInFlight;
  j["ack_wait"] = sub->AckWaitInSecs;
  j["last_sent"] = sub->LastSent;
  j["pending_count"] = sub->acksPending.size();
  j["is_stalled"] = sub->stalled;
  return j;
}

// Online subscriptions without group, then offline durables, then each
// group's members followed by its shadow.
json getMonitorChannelSubs(subStore& ss) {
  json list = json::array();
  std::shared_lock g(ss.mu);
  for (auto& s : ss.psubs) list.push_back(createSubscriptionz(s));
  for (auto& [key, s] : ss.durables) {
    bool offline;
    {
      // Held only for this test and released before createSubscriptionz locks the same mutex; one
      // thread must not lock it twice.
      std::shared_lock sg(s->mu);
      offline = s->ClientID.empty();
    }
    if (offline) list.push_back(createSubscriptionz(s));
  }
  for (auto& [name, qs] : ss.qsubs) {
    std::shared_lock qg(qs->mu);
    for (auto& s : qs->subs) list.push_back(createSubscriptionz(s));
    if (qs->shadow) list.push_back(createSubscriptionz(qs->shadow));
  }
  return list;
}

// Follows the selection rules of getMonitorChannelSubs without building records, so both must
// change together. Three ungrouped online subscriptions, one offline durable and a group of two
// with a shadow make 3 + 1 + 3 = 7.
int64_t getMonitorChannelSubsCount(subStore& ss) {
  std::shared_lock g(ss.mu);
  int64_t n = static_cast<int64_t>(ss.psubs.size());
  for (auto& [key, s] : ss.durables) {
    std::shared_lock sg(s->mu);
    if (s->ClientID.empty()) n++;
  }
  for (auto& [name, qs] : ss.qsubs) {
    std::shared_lock qg(qs->mu);
    n += static_cast<int64_t>(qs->subs.size()) + (qs->shadow ? 1 : 0);
  }
  return n;
}

// The client's subscriptions by channel name, in the order of its list.
json getMonitorClientSubs(const ClientPtr& c) {
  json bych = json::object();
  std::map<std::string, json> m;  // channel names in ascending order
  // Reads c->subs without locking, so the caller must hold the client's mu, as monitorClient does.
  for (auto& s : c->subs) {
    std::string subject;
    {
      std::shared_lock sg(s->mu);
      subject = s->subject;
    }
    auto& l = m[subject];
    if (l.is_null()) l = json::array();
    l.push_back(createSubscriptionz(s));
  }
  // The ordered JSON object keeps insertion order, so copying from the sorted map is what puts the
  // channel names in order.
  for (auto& [name, l] : m) bych[name] = std::move(l);
  return bych;
}

// The Clientz record, or nothing for an unknown client.
std::optional<json> monitorClient(clientStore& cs, const std::string& id, bool subs) {
  ClientPtr c = cs.lookup(id);
  if (!c) return std::nullopt;
  // Held until the record is complete, with the subscription locks taken inside it: client first,
  // then subscription. Taking them the other way round elsewhere could deadlock.
  std::shared_lock g(c->mu);
  json j;
  j["id"] = c->info.ID;
  j["hb_inbox"] = c->info.HbInbox;
  j["subs_count"] = c->subs.size();
  if (subs) {
    json bych = getMonitorClientSubs(c);
    // The key is left out when there are no subscriptions, so a reader must not expect it even
    // with subs=1.
    if (!bych.empty()) j["subscriptions"] = std::move(bych);
  }
  return j;
}

// Fills a Channelz; an error carries the text of the page's 500 answer.
Result<json> updateChannelz(const ChannelPtr& c, bool subs, bool clustered) {
  // Message state and sequences come from two separate store calls, so under load a message stored
  // in between can show in one and not in the other.
  auto st = c->store->Msgs->State();
  if (!st) return base::Unexpected(Error::New(fmt::format("unable to get message state: {}", st.error().Text())));
  auto fl = channelFirstAndLast(c, clustered);
  if (!fl)
    return base::Unexpected(
        Error::New(fmt::format("unable to get first and last sequence: {}", fl.error().Text())));
  json j;
  j["name"] = c->name;
  j["msgs"] = st->count;
  j["bytes"] = st->bytes;
  j["first_seq"] = fl->first;
  j["last_seq"] = fl->last;
  if (subs) {
    json list = getMonitorChannelSubs(*c->ss);
    // Taken from the list just built, so the count and the entries on one page agree even while
    // subscriptions come and go.
    j["subs_count"] = list.size();
    if (!list.empty()) j["subscriptions"] = std::move(list);
  } else {
    j["subs_count"] = getMonitorChannelSubsCount(*c->ss);
  }
  return j;
}

// HandleRootz fills the four %s in order with its list of paths; a link added, removed or moved
// here needs the same change there. The dot in front makes each link relative to the page.
constexpr std::string_view kRootPage = R"(<html lang="en">
  <head>
    <meta charset="utf-8">
    <link rel="shortcut icon" href="data:,">
    <style type="text/css">
      body { font-family: "Century Gothic", CenturyGothic, AppleGothic, sans-serif; font-size: 22; }
      a { margin-left: 32px; }
      .logo { font-size: 36px; font-weight: bold; margin: 16px 0 24px 0; }
      .help { font-size: 16px; margin-top: 32px; }
    </style>
  </head>
  <body>
    <div class="logo" role="img" aria-label="RIVU Streaming">RIVU Streaming</div>
    <a href=".%s">server</a><br/>
    <a href=".%s">store</a><br/>
    <a href=".%s">clients</a><br/>
    <a href=".%s">channels</a><br/>
    <br/>
    <a href="#help">help</a>
    <div class="help" id="help">
      <p>clientsz and channelsz take offset and limit (default 1024); subs=1 adds the subscriptions;
      client=ID or channel=NAME answers for one; callback=NAME wraps the JSON in a script call.</p>
    </div>
  </body>
</html>
)";

}  // namespace

// ---------------------------------------------------------------------------
// Sending.

namespace {

void sendResponse(DivoServer& s, const nsrv::HTTPRequest& r, nsrv::HTTPResponse& w, const json& j) {
  std::string body;
  try {
    // Text that is not valid UTF-8 is replaced rather than failing the page.
    body = j.dump(2, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception& e) {
    // A failed encoding is logged and the response goes out with an empty body, so the exception
    // does not leave the handler.
    s.log->Errorf("Error marshaling response to %s request: %s", base::Quote(r.target), e.what());
    body.clear();
  }
  nsrv::ResponseHandler(w, r, body);
}

}  // namespace

// ---------------------------------------------------------------------------
// Start.

Error DivoServer::startMonitoring(const std::shared_ptr<nsrv::Options>& o) {
  // Finds the HTTP handler to add the pages to: with a server URL set, that of an object created
  // here, otherwise that of the message server already held in rivuServer. Having neither is an
  // error.
  std::shared_ptr<nsrv::MonitorServer> mux;
  if (!opts.RIVUServerURL.empty()) {
    // A message-server object that only serves monitoring: it never
    // accepts client connections.
    auto ns = nsrv::NewServer(o);
    if (!ns) return ns.error();
    {
      // Stored before StartMonitoring, so the object stays reachable through rivuServer even if
      // that call fails. The lock is released first and does not cover the start.
      std::unique_lock g(mu);
      rivuServer = *ns;
    }
    if (auto err = (*ns)->StartMonitoring()) return err;
    mux = (*ns)->HTTPHandler();
  } else {
    std::shared_lock g(mu);
    if (rivuServer) mux = rivuServer->HTTPHandler();
  }
  if (!mux) return Error::New("unable to start monitoring server");
  // The handlers are kept by the message server, which this server holds in turn; a shared pointer
  // in them could keep both alive forever. Each request locks the weak one for its duration and
  // answers 404 once the server is gone.
  std::weak_ptr<DivoServer> ws = weak_from_this();
  auto add = [&](std::string_view path, void (DivoServer::*h)(const nsrv::HTTPRequest&, nsrv::HTTPResponse&)) {
    mux->Handle(std::string(path), [ws, h](const nsrv::HTTPRequest& r, nsrv::HTTPResponse& w) {
      auto self = ws.lock();
      if (!self) return httpError(w, 404, "404 page not found");
      ((*self).*h)(r, w);
    });
  };
  add(kRootPath, &DivoServer::HandleRootz);
  add(kServerPath, &DivoServer::HandleServerz);
  add(kStorePath, &DivoServer::HandleStorez);
  add(kClientsPath, &DivoServer::HandleClientsz);
  add(kChannelsPath, &DivoServer::HandleChannelsz);
  add(kIsFTActivePath, &DivoServer::HandleIsFTActivez);
  return {};
}

// ---------------------------------------------------------------------------
// Pages.

void DivoServer::HandleRootz(const nsrv::HTTPRequest&, nsrv::HTTPResponse& w) {
  w.headers["Content-Type"] = "text/html; charset=utf-8";
  std::string page(kRootPage);
  for (std::string_view p : {kServerPath, kStorePath, kClientsPath, kChannelsPath}) {
    // Each search starts from the top and finds the first placeholder still left, since the
    // earlier ones have been replaced. There must be as many placeholders as paths, as a failed
    // find is not handled.
    size_t at = page.find("%s");
    page.replace(at, 2, p);
  }
  w.body = std::move(page);
}

void DivoServer::HandleServerz(const nsrv::HTTPRequest& r, nsrv::HTTPResponse& w) {
  int numChannels = channels->count();
  auto totals = channels->msgsState("");
  if (!totals)
    return httpError(w, 500, fmt::format("Error getting information about channels state: {}", totals.error().Text()));
  // Counted as the channel pages count: offline durables and queue shadows
  // included.
  int64_t numSubscriptions = 0;
  // The walk over the channels and the descriptor count run before mu is taken below, so the
  // server lock is not held while they work.
  for (auto& [name, c] : channels->getAll()) numSubscriptions += getMonitorChannelSubsCount(*c->ss);
  base::WallTime now = base::WallClock::now();
  auto fds = processFDs();
  if (!fds) return httpError(w, 500, fds.error().Text());

  json j;
  {
    std::shared_lock g(mu);
    // Uptime is a difference of base::Now() readings, and start_time is worked back from it: with
    // now at 12:00 and two hours up, the page shows 10:00. A later change of the wall clock
    // therefore shifts start_time but not uptime.
    base::Duration up = base::Now() - startTime;
    j["cluster_id"] = info.ClusterID;
    j["server_id"] = serverID;
    j["version"] = kVersion;
    j["compiler"] = fmt::format("g++ {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
    j["state"] = String(state);
    // The node is tested before use, so a clustered server without one leaves the role out.
    if (isClustered && raft && raft->node) {
      static constexpr const char* kRoles[] = {"Follower", "Candidate", "Leader", "Shutdown"};
      int r = static_cast<int>(raft->node->State());
      // A state outside the table reads as Unknown instead of indexing past its end.
      j["role"] = r >= 0 && r < 4 ? kRoles[r] : "Unknown";
    }
    if (isClustered && !info.NodeID.empty()) j["node_id"] = info.NodeID;
    j["now"] = timeText(now);
    j["start_time"] = timeText(now - std::chrono::duration_cast<base::WallClock::duration>(up));
    j["uptime"] = myUptime(up);
    j["clients"] = clients->count();
    j["subscriptions"] = numSubscriptions;
    j["channels"] = numChannels;
    j["total_msgs"] = totals->count;
    j["total_bytes"] = totals->bytes;
    j["in_msgs"] = stats.inMsgs.load();
    j["in_bytes"] = stats.inBytes.load();
    j["out_msgs"] = stats.outMsgs.load();
    j["out_bytes"] = stats.outBytes.load();
    if (fds->open != 0) j["open_fds"] = fds->open;
    if (fds->max != 0) j["max_fds"] = fds->max;
  }
  sendResponse(*this, r, w, j);
}

void DivoServer::HandleStorez(const nsrv::HTTPRequest& r, nsrv::HTTPResponse& w) {
  auto totals = channels->msgsState("");
  if (!totals)
    return httpError(w, 500, fmt::format("Error getting information about channels state: {}", totals.error().Text()));
  json j;
  {
    std::shared_lock g(mu);
    j["cluster_id"] = info.ClusterID;
    j["server_id"] = serverID;
    j["now"] = timeText(base::WallClock::now());
    j["type"] = store->Name();
    // The limits come as JSON text and are parsed again, so they appear as a nested object and not
    // as one quoted string.
    j["limits"] = json::parse(opts.StoreLimits.ToJSON());
  }
  j["total_msgs"] = totals->count;
  j["total_bytes"] = totals->bytes;
  sendResponse(*this, r, w, j);
}

void DivoServer::HandleClientsz(const nsrv::HTTPRequest& r, nsrv::HTTPResponse& w) {
  bool subs = wantSubs(r);
  // A non-empty client parameter asks for one record, without the paging fields; an empty one is
  // treated as absent and gives the list.
  if (std::string id = nsrv::QueryValue(r.query, "client"); !id.empty()) {
    auto cz = monitorClient(*clients, id, subs);
    if (!cz) return httpError(w, 404, fmt::format("Client {} not found", id));
    return sendResponse(*this, r, w, *cz);
  }
  OffsetLimit ol = getOffsetAndLimit(r.query);
  // Paging works on this snapshot, so clients registered later are not on the page.
  std::map<std::string, ClientPtr> all = clients->getClients();  // sorted by ID in byte order
  auto [begin, end] = pageBounds(all.size(), ol);
  json list = json::array();
  auto it = all.begin();
  std::advance(it, begin);
  for (size_t i = begin; i < end; i++, ++it)
    if (auto cz = monitorClient(*clients, it->first, subs)) list.push_back(std::move(*cz));
  json j;
  {
    std::shared_lock g(mu);
    j["cluster_id"] = info.ClusterID;
    j["server_id"] = serverID;
  }
  j["now"] = timeText(base::WallClock::now());
  j["offset"] = ol.offset;
  j["limit"] = ol.limit;
  j["count"] = list.size();
  j["total"] = all.size();
  j["clients"] = std::move(list);
  sendResponse(*this, r, w, j);
}

void DivoServer::HandleChannelsz(const nsrv::HTTPRequest& r, nsrv::HTTPResponse& w) {
  bool subs = wantSubs(r);
  std::string name = nsrv::QueryValue(r.query, "channel");
  // One channel is answered with its bare record, and subs=1 still adds its subscriptions; offset
  // and limit are ignored.
  if (!name.empty()) {
    ChannelPtr c = channels->get(name);
    if (!c) return httpError(w, 404, fmt::format("Channel {} not found", name));
    auto cz = updateChannelz(c, subs, isClustered);
    if (!cz)
      return httpError(w, 500,
                       fmt::format("Error getting information about channel {}: {}", base::Quote(name),
                                   cz.error().Text()));
    return sendResponse(*this, r, w, *cz);
  }
  OffsetLimit ol = getOffsetAndLimit(r.query);
  std::map<std::string, ChannelPtr> all = channels->getAll();  // sorted by name in byte order
  auto [begin, end] = pageBounds(all.size(), ol);
  json j;
  {
    std::shared_lock g(mu);
    j["cluster_id"] = info.ClusterID;
    j["server_id"] = serverID;
  }
  j["now"] = timeText(base::WallClock::now());
  j["offset"] = ol.offset;
  j["limit"] = ol.limit;
  // Fixed by the page bounds before the list is built, which holds because each channel in the
  // range adds one entry or ends the request with an error.
  j["count"] = end - begin;
  j["total"] = all.size();
  // An empty page is sent at once and has neither a names nor a channels key.
  if (begin == end) return sendResponse(*this, r, w, j);
  auto it = all.begin();
  std::advance(it, begin);
  json list = json::array();
  for (size_t i = begin; i < end; i++, ++it) {
    if (!subs) {
      list.push_back(it->first);
      continue;
    }
    auto cz = updateChannelz(it->second, true, isClustered);
    // One channel that cannot be read turns the whole page into a 500; the entries gathered so far
    // are discarded.
    if (!cz)
      return httpError(w, 500,
                       fmt::format("Error getting information about channel {}: {}", base::Quote(it->first),
                                   cz.error().Text()));
    list.push_back(std::move(*cz));
  }
  // The key tells the two forms apart: names holds plain strings, channels holds full records.
  j[subs ? "channels" : "names"] = std::move(list);
  sendResponse(*this, r, w, j);
}

void DivoServer::HandleIsFTActivez(const nsrv::HTTPRequest&, nsrv::HTTPResponse& w) {
  divo::server::State st;
  {
    std::shared_lock g(mu);
    st = state;
  }
  // The status alone carries the answer: 200 for the active server of a group, 204 for standby and
  // for any other state, which includes a server running without fault tolerance.
  w.status = st == divo::server::State::FT_ACTIVE ? 200 : 204;
  w.body.clear();
}

}  // namespace torvan::broker::server::divo::server
