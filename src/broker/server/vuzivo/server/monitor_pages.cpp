// The monitoring pages: the path table, the request counters, the query
// decoders with their 400 answers, and the handlers that serve the views.
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "base/net/conn.h"
#include "base/path.h"
#include "base/tasks.h"
#include "base/text.h"
#include "broker/server/vuzivo/server/monitor.h"
#include "broker/server/vuzivo/server/monitor_views.h"

namespace torvan::broker::server::vuzivo::server {

namespace {

// These paths carry no base path. The handlers use them as counter keys too, so a request for
// /mon/varz is counted under "/varz".
constexpr std::string_view kRootPath = "/";
constexpr std::string_view kVarzPath = "/varz";
constexpr std::string_view kConnzPath = "/connz";
constexpr std::string_view kRoutezPath = "/routez";
constexpr std::string_view kGatewayzPath = "/gatewayz";
constexpr std::string_view kLeafzPath = "/leafz";
constexpr std::string_view kSubszPath = "/subsz";
constexpr std::string_view kSubscriptionszPath = "/subscriptionsz";
constexpr std::string_view kStackszPath = "/stacksz";

// The texts sent here can echo a query value, so the plain type together with nosniff keeps a
// browser from rendering that value as HTML.
void plainError(HTTPResponse& w, int status, std::string_view text) {
  w.status = status;
  w.headers["Content-Type"] = "text/plain; charset=utf-8";
  w.headers["X-Content-Type-Options"] = "nosniff";
  w.body = std::string(text) + "\n";
}

// The root page sits at the base path itself, with no slash added. For other pages the join
// doubles the slash and CleanPath folds it: "/mon" and "/varz" give "/mon//varz", then
// "/mon/varz".
std::string joinBase(const std::string& base, std::string_view p) {
  if (p == kRootPath) return base;
  return base::CleanPath(base + "/" + std::string(p));
}

void badRequest(HTTPResponse& w, std::string_view text) { plainError(w, 400, text); }

}  // namespace

// ---- query decoders: on a bad value each answers 400 itself ----

std::optional<bool> decodeBool(HTTPResponse& w, const HTTPRequest& r, std::string_view param) {
  std::string v = QueryValue(r.query, param);
  // A missing parameter and an empty one look the same here, and both mean false.
  if (v.empty()) return false;
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") return false;
  // The spellings above are the whole list, so "yes" or "tRUE" ends here. An empty optional tells
  // the caller that the answer is already written and that it must return without touching it.
  badRequest(w, fmt::format("Error decoding boolean for '{}': parsing boolean {}: invalid syntax", param,
                            base::Quote(v)));
  return std::nullopt;
}

namespace {

// Shared by decodeInt and decodeUint64. The number has to fill the whole value: for "12x"
// from_chars stops at the x, res.ptr differs from e, and the answer is 400.
template <class T>
std::optional<T> decodeNumber(HTTPResponse& w, const HTTPRequest& r, std::string_view param, const char* kind,
                              const char* what) {
  std::string v = QueryValue(r.query, param);
  if (v.empty()) return T{0};
  const char* b = v.data();
  const char* e = b + v.size();
  // from_chars takes a minus sign for signed types but no plus sign, so the plus is skipped by
  // hand and "+5" decodes as 5. For uint64 both signs are invalid syntax.
  if (std::is_signed_v<T> && *b == '+') b++;
  T out{};
  auto res = std::from_chars(b, e, out, 10);
  if (res.ec == std::errc{} && res.ptr == e && b != e) return out;
  // For uint64, 99999999999999999999 lies above 18446744073709551615 and is reported as out of
  // range; other failures count as bad syntax.
  const char* why = res.ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
  badRequest(w, fmt::format("Error decoding {} for '{}': parsing {} {}: {}", kind, param, what, base::Quote(v), why));
  return std::nullopt;
}

}  // namespace

// Negative numbers pass through, so the views that take an offset or a limit receive them as they
// were sent.
std::optional<int64_t> decodeInt(HTTPResponse& w, const HTTPRequest& r, std::string_view param) {
  return decodeNumber<int64_t>(w, r, param, "int", "int");
}

std::optional<uint64_t> decodeUint64(HTTPResponse& w, const HTTPRequest& r, std::string_view param) {
  return decodeNumber<uint64_t>(w, r, param, "uint64", "uint64");
}

// Matching ignores case, and a missing state means open connections. The error repeats the value
// as the client typed it, not its lower-case form.
std::optional<int> decodeState(HTTPResponse& w, const HTTPRequest& r) {
  std::string v = QueryValue(r.query, "state");
  if (v.empty()) return ConnOpen;
  std::string l = base::ToLower(v);
  if (l == "open") return ConnOpen;
  if (l == "closed") return ConnClosed;
  if (l == "all" || l == "any") return ConnAll;
  badRequest(w, "Error decoding state for " + v);
  return std::nullopt;
}

// (subscriptions, detail); absent on a bad value.
std::optional<std::pair<bool, bool>> decodeSubs(HTTPResponse& w, const HTTPRequest& r) {
  // "detail" is tested first because decodeBool would refuse it. At most one of the two flags is
  // set: subs=detail gives (false, true) and subs=1 gives (true, false).
  if (base::ToLower(QueryValue(r.query, "subs")) == "detail") return std::pair{false, true};
  auto b = decodeBool(w, r, "subs");
  if (!b) return std::nullopt;
  return std::pair{*b, false};
}

// ---- handlers ----

namespace {

// An empty body is the sign that marshalling failed. That is logged, and the request still gets
// its answer through ResponseHandler.
void writeJSON(Server& s, HTTPResponse& w, const HTTPRequest& r, const ojson& j, std::string_view path) {
  std::string body = IndentJSON(j);
  if (body.empty()) s.Errorf("Error marshaling response to %s request: %s", std::string(path), "invalid record");
  ResponseHandler(w, r, body);
}

// The names in braces are placeholders that HandleRoot fills in. The braces of the style rules
// stay untouched because a whole "{name}" is searched for.
constexpr std::string_view kIndexPage = R"(<html lang="en">
  <head>
    <style type="text/css">
      body { font-family: "Century Gothic", CenturyGothic, AppleGothic, sans-serif; font-size: 22; }
      a { margin-left: 32px; }
    </style>
  </head>
  <body>
    <img alt="RIVU">
    <br/>
    <a href={varz}>varz</a><br/>
    <a href={connz}>connz</a><br/>
    <a href={routez}>routez</a><br/>
    <a href={gatewayz}>gatewayz</a><br/>
    <a href={leafz}>leafz</a><br/>
    <a href={subsz}>subsz</a><br/>
    <br/>
    <a href={help}>help</a>
  </body>
</html>
)";

}  // namespace

void Server::HandleRoot(const HTTPRequest& r, HTTPResponse& w) {
  // Requests for a path other than the base path end here, before the counter is raised.
  if (r.path != httpBasePath) return plainError(w, 404, "404 page not found");
  {
    std::lock_guard<base::Mutex> g(mu);
    httpReqStats[std::string(kRootPath)]++;
  }
  // The page names no outside address: the logo has its text only, and
  // "help" leads back here.
  const std::string& b = httpBasePath;
  std::string page(kIndexPage);
  // Replaces the first match only, and the placeholder must exist in kIndexPage: for a missing one
  // find returns npos and replace throws.
  auto put = [&](std::string_view key, const std::string& v) {
    std::string k = "{" + std::string(key) + "}";
    page.replace(page.find(k), k.size(), v);
  };
  put("varz", joinBase(b, kVarzPath));
  put("connz", joinBase(b, kConnzPath));
  put("routez", joinBase(b, kRoutezPath));
  put("gatewayz", joinBase(b, kGatewayzPath));
  put("leafz", joinBase(b, kLeafzPath));
  put("subsz", joinBase(b, kSubszPath));
  put("help", b);
  w.body = std::move(page);
}

void Server::HandleVarz(const HTTPRequest& r, HTTPResponse& w) {
  double pcpu = 0;
  int64_t rss = 0;
  // Process usage is read before either lock is taken. If it can't be had, the page shows zero for
  // both values.
  if (auto u = ProcUsage()) {
    pcpu = u->pcpu;
    rss = u->rss;
  }
  std::string body;
  {
    // varzMu before mu, held across marshalling: no request refreshes the
    // cached record while another one writes it out.
    std::lock_guard<base::Mutex> vg(varzMu);
    {
      std::lock_guard<base::Mutex> g(mu);
      httpReqStats[std::string(kVarzPath)]++;
      // The record is built once, at the first request, and later requests only refresh its
      // changing fields.
      if (!varz) {
        varz = createVarz(pcpu, rss);
      } else {
        updateVarzRuntimeFields(*varz, false, pcpu, rss);
      }
    }
    // The server lock is already released here, so turning the record into text does not hold up
    // the rest of the server; varzMu alone guards the record.
    body = IndentJSON(ToJSON(*varz));
  }
  if (body.empty()) Errorf("Error marshaling response to /varz request: %s", "invalid record");
  ResponseHandler(w, r, body);
}

void Server::HandleConnz(const HTTPRequest& r, HTTPResponse& w) {
  ConnzOptions o;
  o.Sort = QueryValue(r.query, "sort");
  auto auth = decodeBool(w, r, "auth");
  // This tests whether a value was decoded, not the value itself: auth=0 goes on, and only a bad
  // value stops the request. The same holds for the checks below.
  if (!auth) return;
  auto subs = decodeSubs(w, r);
  if (!subs) return;
  auto offset = decodeInt(w, r, "offset");
  if (!offset) return;
  auto limit = decodeInt(w, r, "limit");
  if (!limit) return;
  auto cid = decodeUint64(w, r, "cid");
  if (!cid) return;
  auto state = decodeState(w, r);
  if (!state) return;
  o.Username = *auth;
  o.Subscriptions = subs->first;
  o.SubscriptionsDetail = subs->second;
  o.Offset = *offset;
  o.Limit = *limit;
  o.CID = *cid;
  o.State = *state;
  o.User = QueryValue(r.query, "user");
  o.Account = QueryValue(r.query, "acc");
  {
    // Counting comes after decoding, so a request with a malformed parameter is not counted, while
    // one that Connz itself rejects, such as an unknown sort, is.
    std::lock_guard<base::Mutex> g(mu);
    httpReqStats[std::string(kConnzPath)]++;
  }
  auto c = Connz(&o);
  if (!c) return badRequest(w, c.error().Text());
  writeJSON(*this, w, r, ToJSON(*c), kConnzPath);
}

void Server::HandleRoutez(const HTTPRequest& r, HTTPResponse& w) {
  auto subs = decodeSubs(w, r);
  if (!subs) return;
  RoutezOptions o{subs->first, subs->second};
  {
    std::lock_guard<base::Mutex> g(mu);
    httpReqStats[std::string(kRoutezPath)]++;
  }
  writeJSON(*this, w, r, ToJSON(Routez(&o)), kRoutezPath);
}

// Serves both /subsz and /subscriptionsz under the one counter "/subsz", raised before decoding,
// so refused requests count as well. The subs parameter is a plain boolean here and "detail" is
// refused.
void Server::HandleSubsz(const HTTPRequest& r, HTTPResponse& w) {
  {
    std::lock_guard<base::Mutex> g(mu);
    httpReqStats[std::string(kSubszPath)]++;
  }
  auto subs = decodeBool(w, r, "subs");
  if (!subs) return;
  auto offset = decodeInt(w, r, "offset");
  if (!offset) return;
  auto limit = decodeInt(w, r, "limit");
  if (!limit) return;
  SubszOptions o{*offset, *limit, *subs, QueryValue(r.query, "test")};
  auto sz = Subsz(&o);
  if (!sz) return badRequest(w, sz.error().Text());
  // Without a list of subscriptions the page is the statistics alone.
  ojson j = sz->Subs.empty() ? ToJSON(sz->Stats) : ToJSON(*sz);
  writeJSON(*this, w, r, j, kSubscriptionszPath);
}

void Server::HandleGatewayz(const HTTPRequest& r, HTTPResponse& w) {
  {
    std::lock_guard<base::Mutex> g(mu);
    httpReqStats[std::string(kGatewayzPath)]++;
  }
  auto accs = decodeBool(w, r, "accs");
  if (!accs) return;
  GatewayzOptions o;
  o.Name = QueryValue(r.query, "gw_name");
  o.AccountName = QueryValue(r.query, "acc_name");
  // Naming an account implies the account listing, so acc_name=$G works without accs=1.
  o.Accounts = *accs || !o.AccountName.empty();
  writeJSON(*this, w, r, ToJSON(Gatewayz(&o)), kGatewayzPath);
}

void Server::HandleLeafz(const HTTPRequest& r, HTTPResponse& w) {
  {
    std::lock_guard<base::Mutex> g(mu);
    httpReqStats[std::string(kLeafzPath)]++;
  }
  auto subs = decodeBool(w, r, "subs");
  if (!subs) return;
  LeafzOptions o{true};
  // A null options pointer asks for the links without their subscriptions.
  writeJSON(*this, w, r, ToJSON(Leafz(*subs ? &o : nullptr)), kLeafzPath);
}

bool isLoopbackPeer(const std::string& addr) {
  auto hp = net::SplitHostPort(addr);
  if (!hp) return false;
  const std::string& h = hp->host;
  if (h == "::1") return true;
  if (h.rfind("::ffff:", 0) == 0) return h.compare(7, 4, "127.") == 0;
  return h.rfind("127.", 0) == 0;
}

void Server::HandleStacksz(const HTTPRequest& r, HTTPResponse& w) {
  // The dump covers the whole process and the listener is on every
  // interface: only a peer on this machine's loopback may have it.
  if (!isLoopbackPeer(r.remoteAddr)) return plainError(w, 403, "403 forbidden");
  // No lock: the page answers even while another part of the server is
  // stuck holding one. The buffer doubles from 10,000 bytes until the
  // whole dump fits.
  std::string buf(10000, '\0');
  for (;;) {
    size_t n = base::AllStacks(buf.data(), buf.size());
    // A result that fills the buffer exactly may have been cut off, so only a shorter one is
    // accepted. A dump of 25,000 bytes passes on the third try, at 40,000.
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.assign(buf.size() * 2, '\0');
  }
  ResponseHandler(w, r, buf);
}

void Server::registerMonitorPages(MonitorServer& mux) {
  const std::string base = httpBasePath;
  // The handlers hold a weak reference so that the router does not keep the server alive. This
  // needs a server already owned by a shared_ptr. Once it is gone, a late request gets 404.
  std::weak_ptr<Server> weak = weak_from_this();
  auto add = [&](std::string_view path, void (Server::*h)(const HTTPRequest&, HTTPResponse&)) {
    mux.Handle(joinBase(base, path), [weak, h](const HTTPRequest& r, HTTPResponse& w) {
      // The strong reference lasts until the handler returns, so the server can't be destroyed in
      // the middle of a request.
      auto self = weak.lock();
      if (!self) return plainError(w, 404, "404 page not found");
      ((*self).*h)(r, w);
    });
  };
  add(kRootPath, &Server::HandleRoot);
  add(kVarzPath, &Server::HandleVarz);
  add(kConnzPath, &Server::HandleConnz);
  add(kRoutezPath, &Server::HandleRoutez);
  add(kGatewayzPath, &Server::HandleGatewayz);
  add(kLeafzPath, &Server::HandleLeafz);
  add(kSubszPath, &Server::HandleSubsz);
  add(kSubscriptionszPath, &Server::HandleSubsz);
  add(kStackszPath, &Server::HandleStacksz);
}

}  // namespace torvan::broker::server::vuzivo::server
