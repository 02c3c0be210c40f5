// The management API server: middleware, error handler and the route table
// on the web layer.
#include "services/api/server.h"

#include <unistd.h>
#include <zlib.h>

#include <exception>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "config/limits.h"
#include "connectors/grpc/middleware/recovery/recovery.h"
#include "pkg/authorization/access_control.h"
#include "pkg/entities/errors.h"
#include "pkg/prometheus/registry.h"
#include "pkg/web/web.h"
#include "protobuf/torvan_go.h"
#include "services/api/assets.h"
#include "services/api/dashboard.h"
#include "services/api/monitor_route.h"
#include "services/array/access.h"
#include "services/authentication/authentication.h"
#include "services/authorization/authorization.h"
#include "services/broker/broker.h"
#include "services/metrics/exporter.h"

namespace torvan::services::api {

namespace web = torvan::pkg::web;
namespace pb = torvan::protobuf;
namespace authz = torvan::pkg::authorization;
using ojson = nlohmann::ordered_json;

namespace {

// Seconds an ordinary exchange may take to arrive, and its answer to leave.
constexpr auto kTimeout = std::chrono::seconds(180);
// How long Close waits for requests in progress.
constexpr auto kCloseWait = std::chrono::seconds(10);
constexpr std::string_view kCorsMethods = "GET,HEAD,PUT,PATCH,POST,DELETE";

// A failure of a route's own checks (origin, token, rights), answered in the
// envelope.
struct Refusal {
  base::Error err;
};

// gzip (level 5) of a whole answer.
std::optional<std::string> Gzip(std::string_view in) {
  // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer instead of
  // its own. On any failure the result is empty and Compress leaves the plain body.
  z_stream z{};
  if (deflateInit2(&z, 5, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  std::string out;
  // deflateBound is an upper limit for the compressed size, so one deflate call with Z_FINISH can
  // take the whole input without a loop.
  out.resize(deflateBound(&z, in.size()) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int r = deflate(&z, Z_FINISH);
  size_t n = out.size() - z.avail_out;
  deflateEnd(&z);
  // Anything but Z_STREAM_END means that the stream is incomplete and must not be sent.
  if (r != Z_STREAM_END) return std::nullopt;
  out.resize(n);
  return out;
}

// The host and port of an Origin ("https://node:8080" -> "node:8080").
std::string OriginHost(std::string_view origin) {
  // An origin without a scheme, such as the "null" browsers send for opaque origins, yields an
  // empty host.
  size_t s = origin.find("://");
  if (s == std::string_view::npos) return {};
  std::string_view rest = origin.substr(s + 3);
  return std::string(rest.substr(0, rest.find('/')));
}

// The name in a Host header or an origin's host, without its port, brackets
// or final dot ("[::1]:8080" -> "::1", "Node.:80" -> "Node").
std::string_view HostName(std::string_view host) {
  // For "[::1]:8080" the bracket closes at index 4 and the three characters before it are the
  // name. Without a closing bracket the name is empty, which HostAllowed refuses.
  if (host.starts_with('[')) {
    size_t end = host.find(']');
    return end == std::string_view::npos ? std::string_view() : host.substr(1, end - 1);
  }
  // Only a single colon separates a port. Two or more mean an IPv6 address without brackets, which
  // is kept whole: "::1" stays "::1".
  size_t colon = host.find(':');
  if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos)
    host = host.substr(0, colon);
  if (host.ends_with('.')) host.remove_suffix(1);
  return host;
}

bool IsLoopback(std::string_view name) {
  if (base::EqualFold(name, "localhost") || name == "::1") return true;
  // 127.0.0.0/8 in dotted form.
  if (!name.starts_with("127.")) return false;
  int parts = 0;
  for (size_t at = 0; at <= name.size(); ++parts) {
    size_t dot = std::min(name.find('.', at), name.size());
    std::string_view p = name.substr(at, dot - at);
    if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string_view::npos) return false;
    int v = 0;
    for (char d : p) v = v * 10 + (d - '0');
    if (v > 255) return false;
    at = dot + 1;
  }
  return parts == 4;
}

}  // namespace

// The web layer's handler and the state behind Server. A request passes Before and then Handle,
// which dispatches it by the route table; Finish logs the outcome and turns a returned error into
// a reply, while Recovered answers exceptions. The configuration pointer, broker and routes are
// set before the web server starts and are read without a lock; the access services may change
// later and are read under mu.
class Server::Impl : public web::Handler, public std::enable_shared_from_this<Server::Impl> {
 public:
  using RouteFn = base::Error (Impl::*)(web::Context&);
  // Method and path are compared exactly. The table in CreateApiServer fills these fields by
  // position, so their order matters.
  struct Route {
    std::string_view method;
    std::string_view path;
    RouteFn fn;
    bool gated = false;
    // Answered without a token also when authentication is on.
    bool open = false;
  };

  std::shared_ptr<config::Config> cfg;
  std::shared_ptr<broker::Service> broker;
  pkg::logging::Logger logger;  // "api"
  pkg::logging::Logger weblog;  // "server-api"
  base::Context ctx;            // live-monitor connections run under it
  base::CancelFunc cancel;
  // Set once the dashboard has been initialised; until then Dispatch answers gated routes with
  // kNotReady.
  std::atomic<bool> ready{false};
  std::atomic<bool> clientPortsOpen{false};  // SetClientPortsOpen
  // Empty means that Before sets no limit.
  std::optional<int64_t> body_limit;
  std::vector<Route> routes;
  std::shared_ptr<Dashboard> dashboardService;
  std::string osHost;  // the system's host name as it is (no name rule applied)

  base::Mutex mu;
  std::shared_ptr<authentication::Service> authn;  // guarded by mu
  std::shared_ptr<authorization::Service> authzn;  // guarded by mu

  std::string Host() const { return cfg->Host.empty() ? config::GetHostname() : cfg->Host; }

  // Returns false when the reply is already complete and no route may run: after a preflight, a
  // body that is too large or an exception.
  bool Before(web::Context& c) override {
    try {
      c.store["logger"] = logger;
      // CORS: any origin, no credentials.
      const bool preflight = c.req.method == "OPTIONS";
      // Set on every answer, because the CORS header below depends on Origin and a cache must not
      // give one origin's answer to another.
      c.res.Add("Vary", "Origin");
      if (preflight) {
        c.res.Add("Vary", "Access-Control-Request-Method");
        c.res.Add("Vary", "Access-Control-Request-Headers");
        c.res.Set("Access-Control-Allow-Origin", "*");
        c.res.Set("Access-Control-Allow-Methods", std::string(kCorsMethods));
        // The headers the browser asks for are allowed as asked; if it names none, the answer
        // names none.
        std::string h = c.req.Header("Access-Control-Request-Headers");
        if (!h.empty()) c.res.Set("Access-Control-Allow-Headers", h);
        c.res.status = 204;
        // A preflight ends here, before any route or token check: browsers send it without
        // credentials.
        return false;
      }
      // The routes that act on or show messages get no such header, so a browser does not let a
      // page of another origin read their answers.
      if (!c.req.Header("Origin").empty() && !Privileged(c.req)) c.res.Set("Access-Control-Allow-Origin", "*");
      if (logger.Enabled(pkg::logging::Level::kDebug))
        logger.Debugw("start api call", "method", c.req.target, "sender", c.req.peer);
      // Judges the declared length only. A request without one passes here, and a body that turns
      // out too large is reported through BodyTooLarge.
      if (body_limit && c.req.content_length && *c.req.content_length > static_cast<uint64_t>(*body_limit)) {
        Finish(c, web::HTTPError(c, 413));
        return false;
      }
      return true;
    } catch (...) {
      Recovered(c, std::current_exception());
      return false;
    }
  }

  void BodyTooLarge(web::Context& c) override { Finish(c, web::HTTPError(c, 413)); }

  void Handle(web::Context& c) override {
    base::Error err;
    try {
      err = Dispatch(c);
    } catch (...) {
      // Recovered writes the complete reply, so Finish is skipped; its error handler would replace
      // the 500.
      Recovered(c, std::current_exception());
      return;
    }
    Finish(c, err);
  }

  // The routes that act on or show messages.
  static bool Privileged(const web::Request& r) {
    // Must be kept in step with the route table. A new route that acts on or shows messages and is
    // not named here gets neither the origin nor the Host check, and its answers may be read from
    // any origin.
    return (r.method == "POST" && r.path == "/api/request") || r.path == "/api/monitor" ||
           r.path == "/v1/stats/attach" || r.path == "/api/subscribe/pubsub" || r.path == "/api/subscribe/cqrs" ||
           r.path == "/api/stream_queue_messages" || r.path == "/api/connection";
  }

  // Whether a Host header names this server: its configured host, its host
  // name, a loopback address or a host of the CORS list. A page that made
  // its own name resolve to this server (DNS rebinding) sends its own name.
  bool HostAllowed(std::string_view header) const {
    // Compares names only, without port, brackets or final dot and ignoring case: "Node.:8080"
    // matches a configured "node". An empty name is refused first, so an empty configured host or
    // host name cannot match it.
    std::string_view name = HostName(header);
    if (name.empty()) return false;
    if (IsLoopback(name) || base::EqualFold(name, HostName(cfg->Host)) || base::EqualFold(name, osHost))
      return true;
    if (const auto& cors = cfg->Connectors.Rest.Cors)
      for (const std::string& o : cors->AllowOrigins) {
        if (o.find('*') != std::string::npos) continue;  // names no host
        // Entries of the CORS list may come with or without a scheme; both are brought down to the
        // bare name.
        std::string host = o.find("://") == std::string::npos ? o : OriginHost(o);
        if (base::EqualFold(name, HostName(host))) return true;
      }
    return false;
  }

  // The checks of every route that is not open: for the routes that act on
  // or show messages, the browser origin and, with authentication off, the
  // Host; with authentication on, the token (on success its claims ride on
  // c.ctx). The rights on the channels a route names are checked by the
  // route itself (CheckRights).
  base::Error CheckCaller(web::Context& c) {
    if (Privileged(c.req)) {
      std::string origin = c.req.Header("Origin");
      // Compares host and port together, so the same name on another port is another origin. A
      // request without Origin passes, as clients other than browsers usually send none.
      if (!origin.empty() && !base::EqualFold(OriginHost(origin), c.req.Header("Host")))
        return base::Error::New("origin not allowed");
      if (!cfg->Authentication.Enable && !HostAllowed(c.req.Header("Host")))
        return base::Error::New("host not allowed");
    }
    std::shared_ptr<authentication::Service> an;
    {
      // The pointer is copied under the lock and used outside it: authenticating does not block
      // others, and the service stays alive if SetAccess replaces it meanwhile.
      std::lock_guard l(mu);
      an = authn;
    }
    std::shared_ptr<const authentication::Claims> claims;
    if (cfg->Authentication.Enable) {
      // Authentication is on but no service has been set yet: every token is refused instead of
      // let through.
      if (!an) return base::Error::New("invalid authentication header");
      std::string token;
      std::string h = c.req.Header("Authorization");
      if (!h.empty()) {
        // "Bearer " is 7 characters long. A header of just that length has no token, and a further
        // space means more than one word follows.
        if (!h.starts_with("Bearer ") || h.find(' ', 7) != std::string::npos || h.size() == 7)
          return base::Error::New("invalid authentication header");
        token = h.substr(7);
      } else {
        // A browser's WebSocket cannot set headers: it offers the protocols
        // "bearer" and the token, and is answered "bearer".
        std::string p = c.req.Header("Sec-WebSocket-Protocol");
        // For "bearer, abc" the first part is "bearer" and the token "abc". All that follows the
        // first comma is taken as the token, so a client must offer exactly these two.
        size_t comma = p.find(',');
        std::string_view first = base::TrimSpace(std::string_view(p).substr(0, comma));
        if (comma != std::string::npos && first == "bearer")
          token = std::string(base::TrimSpace(std::string_view(p).substr(comma + 1)));
        if (token.empty()) return base::Error::New("invalid authentication header");
        // Names only the protocol, so the token is not repeated in the answer.
        c.res.Set("Sec-WebSocket-Protocol", "bearer");
      }
      auto r = an->Authenticate(token);
      if (!r) return r.error();
      claims = *r;
      // From here on the claims travel with the request's context; CheckRights and the dashboard's
      // delete record read them from there.
      c.ctx = authentication::WithClaims(c.ctx, claims);
    }
    return {};
  }

  // The rights of the caller whose claims ride on ctx on every record, as
  // the client API checks them.
  base::Error CheckRights(const base::Context& ctx, const std::vector<authz::ControlRecord>& records) {
    // Every record has to pass, and the first refusal ends the check. An empty list passes, so a
    // caller that cannot tell the channel must hand in a record that matches no rule, as
    // ChartRecords does.
    if (!cfg->Authorization.Enable) return {};
    std::shared_ptr<authorization::Service> az;
    {
      std::lock_guard l(mu);
      az = authzn;
    }
    auto claims = authentication::ClaimsFrom(ctx);
    // Taken by value because the client id is overwritten: the rules are to judge the token's
    // subject, not the id the dashboard put in. Without claims the record's own id stays.
    for (authz::ControlRecord rec : records) {
      if (claims) rec.ClientID = claims->StandardClaims.Subject;
      // The internal channels carry monitor registrations, reports and
      // cluster requests: nothing from outside reaches them.
      if (array::IsReservedChannel(rec.Channel)) return pkg::entities::ErrAccessDenied;
      // Authorization is on but its service is not set yet: access is denied.
      if (!az) return pkg::entities::ErrAccessDenied;
      // The caller holds a bare pointer to the claims, which the local shared pointer keeps alive
      // through the loop.
      if (auto err = az->Authorize(rec, authorization::Caller{claims.get(), &array::IsReplySubject})) return err;
    }
    return {};
  }

  // Finds the route by exact path and method and runs its steps in a fixed order: the caller's
  // checks, the readiness gate, the handler, then compression. Refusals of the first two are
  // answered in the envelope and returned as no error, so ErrorHandler does not replace them.
  base::Error Dispatch(web::Context& c) {
    const Route* same_path = nullptr;
    for (const auto& r : routes) {
      if (r.path != c.req.path) continue;
      if (r.method != c.req.method) {
        // The search goes on, since a later entry may have the same path with the right method.
        same_path = &r;
        continue;
      }
      // A refused caller learns nothing of the dashboard's state.
      if (!r.open)
        if (auto err = CheckCaller(c)) return Response(c).SetError(err).Send();
      if (r.gated && !ready.load()) return Response(c).SetErrorWithText(std::string(kNotReady)).Send();
      base::Error err = (this->*r.fn)(c);
      // Compression comes last, when the body is final. The attach route is left out because it
      // becomes a WebSocket, and refusals returned above stay uncompressed.
      if (!c.upgrade && c.req.path.starts_with("/v1/stats/") && c.req.path != "/v1/stats/attach") Compress(c);
      return err;
    }
    if (same_path) return web::HTTPError(c, 405);
    if (c.req.method != "GET") return web::HTTPError(c, 405);
    // A GET that matches no route is looked up among the assets, without CheckCaller.
    return ServeAsset(c, c.req.path);
  }

  // The "/v1/stats" answers, for clients that take gzip.
  static void Compress(web::Context& c) {
    bool gzip = false;
    std::string ae = c.req.Header("Accept-Encoding");
    // Splits the header at commas and drops the parameters after ";": from "br, GZIP;q=0.8" the
    // second token becomes "GZIP", which matches regardless of case.
    for (std::string_view rest = ae; !rest.empty();) {
      size_t comma = rest.find(',');
      std::string_view tok = base::TrimSpace(rest.substr(0, comma));
      tok = base::TrimSpace(tok.substr(0, tok.find(';')));
      if (base::EqualFold(tok, "gzip")) gzip = true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    // Added for clients without gzip too, as a cache has to keep the two forms apart.
    c.res.Add("Vary", "Accept-Encoding");
    if (!gzip) return;
    auto z = Gzip(c.res.body);
    if (!z) return;
    c.res.body = std::move(*z);
    c.res.Set("Content-Encoding", "gzip");
  }

  // The failure's text goes to the log only; the client gets a fixed message. The reply is started
  // anew so that nothing of a half-built one is left.
  void Recovered(web::Context& c, std::exception_ptr p) {
    weblog.Errorw("[PANIC RECOVER] " + connectors::grpc::middleware::recovery::FailureText(p), "method", c.req.target);
    c.res = web::Reply();
    // Dropped so that the web layer does not upgrade a request that has failed.
    c.upgrade.reset();
    c.http_error = 500;
    c.res.status = 500;
    c.res.Set("Content-Type", "text/plain; charset=UTF-8");
    c.res.body = "code=500, message=Internal Server Error";
  }

  // The request logger's end record, then the error handler.
  void Finish(web::Context& c, const base::Error& err) {
    if (logger.Enabled(pkg::logging::Level::kDebug)) {
      // Only answers sent through Response leave a result, so plain ones such as /health get no
      // end record.
      auto it = c.store.find("result");
      if (it != c.store.end()) {
        // Throws if the store holds another type under "result", so the key must be left to
        // Response::Send.
        const auto& r = std::any_cast<const Response&>(it->second);
        if (r.Error)
          logger.Debugw("api call ended with error", "method", c.req.target, "sender", c.req.peer, "error",
                        r.ErrorString);
        else
          logger.Debugw("api call ended successfully", "method", c.req.target, "sender", c.req.peer, "result",
                        r.Data.empty() ? std::string("null") : r.Data);
      }
    }
    if (err) ErrorHandler(c, err);
  }

  // Replaces whatever the route has written. Apart from 413, an error ends either as a redirect to
  // a dashboard page or as a 404 with the error's text.
  void ErrorHandler(web::Context& c, const base::Error& err) {
    std::string_view uri = c.req.target;
    const char* to = nullptr;
    // A body over the limit is answered as what it is, whatever the path.
    if (c.http_error == 413) {
      c.res = web::Reply();
      c.upgrade.reset();
      c.res.status = 413;
      c.res.Set("Content-Type", "text/plain; charset=UTF-8");
      c.res.body = err.Text();
      return;
    }
    // Paths are matched by prefix, so a failed "/queues/abc" leads back to "/queues". The view
    // stays valid below because it points into the request, not into the reply that is reset.
    if (uri.starts_with("/dash")) to = "/dashboard";
    else if (uri.starts_with("/que")) to = "/queues";
    else if (uri.starts_with("/pub")) to = "/pubsub";
    else if (uri.starts_with("/cq")) to = "/cqrs";
    c.res = web::Reply();
    c.upgrade.reset();
    if (to) {
      c.res.status = 301;
      c.res.Set("Location", to);
      return;
    }
    c.res.status = 404;
    c.res.Set("Content-Type", "text/plain; charset=UTF-8");
    c.res.body = err.Text();
  }

  // ---- routes ----

  base::Error health(web::Context& c) {
    // A missing broker counts as not healthy.
    bool ok = broker && broker->IsHealthy();
    c.res.status = ok ? 200 : 500;
    c.res.Set("Content-Type", "text/plain; charset=UTF-8");
    c.res.body = ok ? "healthy" : "not healthy";
    return {};
  }

  base::Error readyz(web::Context& c) {
    broker::HealthState h;
    if (broker) {
      h = broker->HealthState();
    } else {
      h.CurrentLeadershipRole = "unknown";
    }
    // A client that starts on this answer must find the client ports open.
    h.IsReady = h.IsReady && clientPortsOpen.load();
    ojson j = h;
    c.res.status = h.IsReady ? 200 : 500;
    c.res.Set("Content-Type", "application/json; charset=UTF-8");
    // The presence of "pretty" is enough; its value is not read.
    c.res.body = (c.req.HasQuery("pretty") ? j.dump(2) : j.dump()) + "\n";
    return {};
  }

  base::Error billing(web::Context& c) {
    auto e = metrics::GetExporter();
    if (!e) return Response(c).SetErrorWithText("no metrics exporter").Send();
    auto b = e->BillingSummery();
    if (!b) return Response(c).SetError(b.error()).Send();
    // The exporter's host name is replaced by this server's, the same one the channel and client
    // statistics show.
    b->Hostname = Host();
    return Response(c).SetResponseBody(ojson(*b)).Send();
  }

  base::Error configuration(web::Context& c) {
    c.res.status = 200;
    c.res.Set("Content-Type", "application/json; charset=UTF-8");
    // Written as it is, without the envelope. Both /config and /api/config answer with it.
    c.res.body = SafeConfigJson(*cfg) + "\n";
    return {};
  }

  base::Error prometheus(web::Context& c) {
    auto e = metrics::GetExporter();
    // Without an exporter the default registry is served, so the route has an answer in either
    // case.
    auto r = e ? e->PrometheusHandler() : pkg::prometheus::ServeText(pkg::prometheus::DefaultRegistry());
    c.res.status = r.status;
    c.res.Set("Content-Type", r.content_type);
    c.res.body = std::move(r.body);
    return {};
  }

  base::Error queues(web::Context& c) { return stores(c, true); }
  base::Error eventsStores(web::Context& c) { return stores(c, false); }
  base::Error stores(web::Context& c, bool queues) {
    if (!broker) return Response(c).SetErrorWithText("no broker service").Send();
    // A child of the request's context, cancelled as soon as the read has returned, so that
    // nothing tied to it lives longer.
    auto [ctx, done] = base::WithCancel(c.ctx);
    auto q = queues ? broker->GetQueues(ctx) : broker->GetEventsStores(ctx);
    done();
    if (!q) return Response(c).SetError(q.error()).Send();
    ojson j = *q;
    return Response(c).SetResponseBody(std::move(j)).Send();
  }

  base::Error channels(web::Context& c) {
    auto e = metrics::GetExporter();
    ojson j = ojson::object();
    j["Host"] = Host();
    j["LastUpdate"] = base::FormatRFC3339Nano(metrics::LastUpdate());
    if (!e) return Response(c).SetErrorWithText("no metrics exporter").Send();
    auto ch = e->Channels();
    if (!ch) return Response(c).SetError(ch.error()).Send();
    j["Channels"] = ojson::array();
    for (const auto& x : *ch) j["Channels"].push_back(ojson(x));
    j["Summery"] = ojson::array();
    // Computed from the list just read and not from a second reading, so the summary and the
    // channels agree.
    for (const auto& x : e->ChannelSummery(*ch)) j["Summery"].push_back(ojson(x));
    return Response(c).SetResponseBody(std::move(j)).Send();
  }

  base::Error clients(web::Context& c) {
    auto e = metrics::GetExporter();
    ojson j = ojson::object();
    j["Host"] = Host();
    j["LastUpdate"] = base::FormatRFC3339Nano(metrics::LastUpdate());
    if (!e) return Response(c).SetErrorWithText("no metrics exporter").Send();
    auto cl = e->Clients();
    if (!cl) return Response(c).SetError(cl.error()).Send();
    // Summed over the same clients that are listed, so totals and list match; the online count
    // comes from the exporter.
    double messages = 0, errors = 0, volume = 0;
    ojson list = ojson::array();
    for (const auto& x : cl->clients) {
      messages += x.TotalMessages;
      errors += x.TotalErrors;
      volume += x.TotalVolume;
      list.push_back(ojson(x));
    }
    j["TotalClients"] = cl->clients.size();
    j["TotalMessages"] = messages;
    j["TotalVolume"] = volume;
    j["TotalErrors"] = errors;
    j["TotalOnline"] = cl->online;
    j["Clients"] = std::move(list);
    return Response(c).SetResponseBody(std::move(j)).Send();
  }

  base::Error monitor(web::Context& c) {
    // Parameters that cannot be parsed leave the list empty, which passes the rights check.
    // ServeMonitor then has the monitor parse the same parameters and refuse them with its own
    // answer.
    std::vector<authz::ControlRecord> records;
    if (auto t = MonitorTargetOf(c.req)) {
      // Watching a channel reads what travels on it.
      if (t->kind == 5) {
        // Queues are judged as a receive and the other kinds as a subscription, which is why the
        // two branches build different messages.
        pb::ReceiveQueueMessagesRequest r;
        r.Channel = t->channel;
        records.push_back(authz::CreateAccessControlRecord(r));
      } else {
        pb::Subscribe s;
        s.Channel = t->channel;
        s.SubscribeTypeData = t->kind == 1   ? pb::Subscribe_SubscribeType::Events
                              : t->kind == 2 ? pb::Subscribe_SubscribeType::EventsStore
                              : t->kind == 3 ? pb::Subscribe_SubscribeType::Commands
                                             : pb::Subscribe_SubscribeType::Queries;
        records.push_back(authz::CreateAccessControlRecord(s));
      }
    }
    if (auto err = CheckRights(c.ctx, records)) return Response(c).SetError(err).Send();
    // Passes the server's ctx, not c.ctx: the connection goes on after this handler has returned
    // and ends when Close cancels the server's context.
    return ServeMonitor(c, ctx, cfg);
  }

  // The dashboard routes (gated until the dashboard service has started).
  base::Error snapshot(web::Context& c) { return dashboardService->getSnapshot(c); }
  base::Error lastDiff(web::Context& c) { return dashboardService->getLastDiffChannelsSnapshot(c); }
  base::Error clusterSnapshot(web::Context& c) { return dashboardService->getClusterSnapshot(c); }
  base::Error request(web::Context& c) { return dashboardService->handleRequests(c); }
  // These four also get the server's ctx beside the request, so that Close can end what runs under
  // it.
  base::Error pubsub(web::Context& c) { return dashboardService->handlerSubscribeToPubSub(c, ctx); }
  base::Error cqrs(web::Context& c) { return dashboardService->handlerSubscribeToCQRS(c, ctx); }
  base::Error streamQueue(web::Context& c) { return dashboardService->handlerStreamQueueMessages(c, ctx); }
  base::Error connection(web::Context& c) { return dashboardService->handlerConnectionStatus(c, ctx); }
};

// ---- Server ----

base::Result<std::shared_ptr<Server>> CreateApiServer(const base::Context& ctx, std::shared_ptr<broker::Service> broker,
                                                      std::shared_ptr<config::Config> cfg) {
  if (!cfg) cfg = config::GetConfig();
  auto impl = std::make_shared<Server::Impl>();
  impl->cfg = cfg;
  impl->broker = std::move(broker);
  if (auto* f = pkg::logging::LoggerFactory::Get()) {
    impl->logger = f->NewLogger("api");
    impl->weblog = f->NewLogger("server-api");
  }
  // Derived from the caller's context, so either its end or Close ends the live connections.
  std::tie(impl->ctx, impl->cancel) = base::WithCancel(ctx);
  impl->body_limit = config::MaxJSONRequestBytes(*cfg);
  char name[256] = {};
  // One byte less than the buffer is offered, so the zeroed last byte ends even a name that was
  // cut off. If the call fails, osHost stays empty and matches no Host header.
  if (::gethostname(name, sizeof name - 1) == 0) impl->osHost = name;
  impl->dashboardService = std::make_shared<Dashboard>(cfg, impl->broker, impl->logger);
  // The impl owns the dashboard, which keeps the access function. A shared pointer in it would
  // close a cycle and neither would be freed. Once the impl is gone the check refuses with
  // ErrCanceled.
  std::weak_ptr<Server::Impl> weak = impl;
  impl->dashboardService->SetAccessCheck(
      [weak](const base::Context& c, const std::vector<authz::ControlRecord>& records) -> base::Error {
        auto i = weak.lock();
        return i ? i->CheckRights(c, records) : base::ErrCanceled;
      });
  using I = Server::Impl;
  // The two flags are gated and open, in this order; entries without them are ungated and need the
  // caller's checks. The table has to be complete before the web server starts, because Dispatch
  // reads it without a lock.
  impl->routes = {
      {"GET", "/health", &I::health, false, true},
      {"GET", "/ready", &I::readyz, false, true},
      {"GET", "/billing", &I::billing},
      {"GET", "/config", &I::configuration},
      {"GET", "/metrics", &I::prometheus, false, true},
      {"GET", "/v1/stats/queues", &I::queues},
      {"GET", "/v1/stats/events_stores", &I::eventsStores},
      {"GET", "/v1/stats/channels", &I::channels},
      {"GET", "/v1/stats/clients", &I::clients},
      {"GET", "/v1/stats/attach", &I::monitor},
      {"GET", "/api/snapshot", &I::snapshot, true},
      {"GET", "/api/last-diff", &I::lastDiff, true},
      {"GET", "/api/cluster-snapshot", &I::clusterSnapshot, true},
      {"POST", "/api/request", &I::request, true},
      {"GET", "/api/config", &I::configuration},
      {"GET", "/api/monitor", &I::monitor},
      {"GET", "/api/subscribe/pubsub", &I::pubsub, true},
      {"GET", "/api/subscribe/cqrs", &I::cqrs, true},
      {"GET", "/api/stream_queue_messages", &I::streamQueue, true},
      {"GET", "/api/connection", &I::connection, true},
  };
  web::ServerOptions o;
  o.port = static_cast<int>(cfg->Api.Port);
  o.read_timeout = kTimeout;
  o.write_timeout = kTimeout;
  // Silent WebSockets are closed as the client API's REST server closes them.
  o.ws_idle = std::chrono::seconds(cfg->Connectors.Rest.IdleTimeout);
  o.body_limit = impl->body_limit;
  // Requests can arrive from here on, before SetAccess and InitApiService have run. Until then
  // gated routes answer that the server is not ready, and any access control that is enabled
  // refuses.
  auto w = web::Server::Start(o, impl);
  if (!w) {
    impl->cancel();
    return base::Unexpected(w.error());
  }
  std::shared_ptr<Server> s(new Server());
  s->impl_ = std::move(impl);
  s->web_ = std::move(*w);
  s->impl_->logger.Infow("management api listening", "port", s->web_->Port());
  return s;
}

Server::~Server() { Close(); }

// Both are replaced under one lock. A request that has already copied the old service finishes its
// check with it.
void Server::SetAccess(std::shared_ptr<authentication::Service> authn, std::shared_ptr<authorization::Service> authz) {
  std::lock_guard l(impl_->mu);
  impl_->authn = std::move(authn);
  impl_->authzn = std::move(authz);
}

base::Error Server::InitApiService(const base::Context& ctx, std::shared_ptr<array::Array> a,
                                   std::shared_ptr<cluster_comm_internal::Service> cc) {
  // Readiness follows only a successful start; after a failure the gated routes stay closed.
  if (auto err = impl_->dashboardService->Init(ctx, std::move(a), std::move(cc))) return err;
  SetReady();
  return {};
}

std::shared_ptr<Dashboard> Server::DashboardService() const { return impl_->dashboardService; }

void Server::SetReady() { impl_->ready.store(true); }
// Affects only the /ready answer; the gated routes depend on ready alone.
void Server::SetClientPortsOpen(bool open) { impl_->clientPortsOpen.store(open); }
bool Server::Ready() const { return impl_->ready.load(); }

int Server::Port() const { return web_ ? web_->Port() : 0; }

void Server::Close() {
  // Only the first call does the work, so the destructor may follow an explicit Close. A second
  // call made meanwhile returns at once, without waiting for the first.
  if (closed_.exchange(true)) return;
  if (!impl_) return;
  // The monitor connections run under the server's context: they end first,
  // so the wait for requests below never waits on one of them.
  impl_->cancel();
  if (web_) web_->Close(kCloseWait);
  // Closed last, as requests still running during the wait above may use it.
  impl_->dashboardService->Close();
}

}  // namespace torvan::services::api
