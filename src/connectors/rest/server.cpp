/*
 * Runs the REST and WebSocket API: it turns a configuration and a set of services into a listening
 * web server and takes requests through a fixed chain. The web layer calls Before ahead of the
 * body and, when that returns true, Handle, which finds the path in the route table and runs its
 * handler. Answers take two forms: the envelope from NewResponse, and the plain error object
 * ErrorHandler writes when http_error is set. Server and Impl share one readiness flag, written on
 * broker notifications and read per request. Close unregisters the broker callback, which holds a
 * raw pointer to the Server.
 */
#include "connectors/rest/server.h"

#include <chrono>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/go.h"
#include "base/sync.h"
#include "base/text.h"
#include "config/limits.h"
#include "connectors/grpc/middleware/recovery/recovery.h"
#include "connectors/rest/handlers.h"
#include "connectors/rest/websocket.h"
#include "pkg/entities/errors.h"

namespace torvan::connectors::rest {

using RouteFn = base::Error (*)(Context&, const HandlerEnv&);
namespace {

std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// Route checks the origin for the paths named here, so a new streaming route has to be added to
// this list as well as to the route table, or it runs without that check.
bool IsWebSocketRoute(std::string_view path) {
  return path == "/subscribe/events" || path == "/subscribe/requests" || path == "/send/stream" ||
         path == "/queue/stream";
}

}  // namespace

// The REST routes and middleware on the web layer.
class Server::Impl : public pkg::web::Handler {
 public:
  config::RestCorsConfig cors;
  // The same atomic the Server holds, so a change of broker state takes effect on the next
  // request.
  std::shared_ptr<std::atomic<bool>> accept;
  HandlerEnv env;
  // Path to the one method it takes and its handler. NewServer fills it before the web layer
  // starts; after that it is read without a lock.
  std::map<std::string, std::pair<std::string, RouteFn>, std::less<>> routes;

  // The middleware before the body is read: recovery, traffic, CORS, the
  // logging start, authentication and the declared body length. True when
  // the request goes on to its body and its handler.
  bool Before(Context& c) override;
  // The body-limit refusal of a body that grew past the limit while read.
  void BodyTooLarge(Context& c) override { Finish(c, HTTPError(c, 413)); }
  // The route and its handler, under recovery; then the logging end.
  void Handle(Context& c) override;
  std::optional<int64_t> body_limit;

 private:
  base::Error Route(Context& c);
  void Finish(Context& c, const base::Error& err);
  void ErrorHandler(Context& c, const base::Error& err);
  void Recovered(Context& c, std::exception_ptr p);
};

// Starts from an empty reply, so headers and body of the failed attempt are gone, and clears
// http_error, so a later Finish cannot replace this 500 envelope with a plain error object.
void Server::Impl::Recovered(Context& c, std::exception_ptr p) {
  env.log.Infow("[PANIC RECOVER] " + grpc::middleware::recovery::FailureText(p));
  c.res = Reply();
  c.http_error = 0;
  NewResponse(c).SetError(pkg::entities::ErrServerCrashed).SetHttpCode(500).Send();
}

bool Server::Impl::Before(Context& c) {
  try {
    // Traffic.
    if (!accept->load()) {
      NewResponse(c).SetErrorWithText("rest server is not ready to accept requests").SetHttpCode(503).Send();
      return false;
    }
    // CORS.
    c.res.Add("Vary", "Origin");
    const bool preflight = c.req.method == "OPTIONS";
    std::string origin = c.req.Header("Origin");
    bool wildcard = false;
    // A refused or missing origin does not end an ordinary request: it goes on without CORS
    // headers, and the browser keeps the answer from the page. A preflight ends here with a bare
    // 204.
    if (origin.empty() || !OriginAllowed(cors.AllowOrigins, origin, &wildcard)) {
      if (preflight) {
        c.res.status = 204;
        return false;
      }
    } else {
      std::string allow = wildcard ? "*" : origin;
      if (!preflight) {
        c.res.Set("Access-Control-Allow-Origin", allow);
        if (cors.AllowCredentials) c.res.Set("Access-Control-Allow-Credentials", "true");
        if (!cors.ExposeHeaders.empty()) c.res.Set("Access-Control-Expose-Headers", Join(cors.ExposeHeaders, ","));
      } else {
        c.res.Add("Vary", "Access-Control-Request-Method");
        c.res.Add("Vary", "Access-Control-Request-Headers");
        c.res.Set("Access-Control-Allow-Origin", allow);
        if (cors.AllowCredentials) c.res.Set("Access-Control-Allow-Credentials", "true");
        c.res.Set("Access-Control-Allow-Methods", Join(cors.AllowMethods, ","));
        // With no configured list, the headers the browser asked for are echoed back as allowed.
        std::string h = cors.AllowHeaders.empty() ? c.req.Header("Access-Control-Request-Headers")
                                                  : Join(cors.AllowHeaders, ",");
        if (!h.empty()) c.res.Set("Access-Control-Allow-Headers", h);
        if (cors.MaxAge > 0) c.res.Set("Access-Control-Max-Age", std::to_string(cors.MaxAge));
        c.res.status = 204;
        return false;
      }
    }
    // Logging (the end record is written by Finish).
    env.log.Debugw("start rest call", "method", c.req.path, "sender", c.req.peer);
    // Authentication.
    if (const auto& auth = env.services.Authentication) {
      std::string h = c.req.Header("Authorization");
      std::vector<std::string_view> parts;
      std::string_view rest = h;
      // Splits at every blank and keeps empty parts: "Bearer  x" with two blanks gives "Bearer",
      // "" and "x", three parts, and is refused below. The parts are views into h, which has to
      // outlive them.
      for (;;) {
        size_t sp = rest.find(' ');
        parts.push_back(rest.substr(0, sp));
        if (sp == std::string_view::npos) break;
        rest.remove_prefix(sp + 1);
      }
      if (parts.size() != 2 || parts[0] != "Bearer" || !c.req.HasHeader("Authorization")) {
        NewResponse(c).SetErrorWithText("invalid authentication header").SetHttpCode(401).Send();
        Finish(c, {});
        return false;
      }
      auto claims = auth->Authenticate(parts[1]);
      if (!claims) {
        NewResponse(c).SetError(claims.error()).SetHttpCode(401).Send();
        Finish(c, {});
        return false;
      }
      // The handler receives the claims through the request's context.
      c.ctx = services::authentication::WithClaims(c.ctx, *claims);
    }
    // Body limit on the declared length.
    if (body_limit && c.req.content_length && *c.req.content_length > static_cast<uint64_t>(*body_limit)) {
      Finish(c, HTTPError(c, 413));
      return false;
    }
    return true;
  } catch (...) {
    Recovered(c, std::current_exception());
    return false;
  }
}

base::Error Server::Impl::Route(Context& c) {
  // "/" is not in the route table, so another method on it falls through to 404 rather than 405.
  if (c.req.method == "GET" && c.req.path == "/") {
    c.res.status = 200;
    c.res.Set("Content-Type", "text/plain; charset=UTF-8");
    c.res.body = "hi";
    return {};
  }
  auto it = routes.find(c.req.path);
  if (it == routes.end()) return HTTPError(c, 404);
  if (it->second.first != c.req.method) return HTTPError(c, 405);
  if (IsWebSocketRoute(c.req.path)) {
    // Browsers send Origin: a page of an origin outside the allowed list
    // may not drive the streams.
    std::string origin = c.req.Header("Origin");
    // A client that sends no Origin passes, so programs other than browsers can open the streams.
    if (!origin.empty() && !OriginAllowed(cors.AllowOrigins, origin))
      return NewResponse(c).SetErrorWithText("websocket origin not allowed").SetHttpCode(403).Send();
  }
  return it->second.second(c, env);
}

void Server::Impl::Handle(Context& c) {
  base::Error err;
  try {
    err = Route(c);
  } catch (...) {
    // The exception leaves err empty, so Finish below logs but does not touch the 500 already
    // written.
    Recovered(c, std::current_exception());
  }
  Finish(c, err);
}

void Server::Impl::Finish(Context& c, const base::Error& err) {
  if (err) {
    env.log.Debugw("rpc rest ends with error", "method", c.req.path, "sender", c.req.peer, "error", err.Text());
    ErrorHandler(c, err);
  } else {
    env.log.Debugw("rpc rest ended successfully", "method", c.req.path, "sender", c.req.peer);
  }
}

void Server::Impl::ErrorHandler(Context& c, const base::Error& err) {
  // Zero means the handler has already written its own envelope; the error was passed up for the
  // log alone.
  if (c.http_error == 0) return;
  int code = c.http_error;
  std::string text = err.Text();
  // The marker is ten characters long. In "code=404, message=Not Found" it is found at 8, so the
  // message starts at 18: "Not Found". Without the marker the standard text of the status is used.
  auto at = text.find(", message=");
  std::string message = at == std::string::npos ? StatusText(code) : text.substr(at + 10);
  // The ordered type keeps error_code before message; the plain json type would sort keys by name,
  // and clients comparing bytes depend on the order.
  nlohmann::ordered_json j = {{"error_code", code}, {"message", message}};
  c.res.status = code;
  c.res.Set("Content-Type", "application/json; charset=UTF-8");
  c.res.body = j.dump() + "\n";
  env.log.Errorw(text, "method", c.req.path, "sender", c.req.peer);
}

// ---- Server ----
base::Result<std::unique_ptr<Server>> NewServer(const Services& services, const config::Config* cfg_in) {
  // A configuration passed by the caller is copied, while the services' own or the process-wide
  // one is shared.
  std::shared_ptr<config::Config> cfg;
  if (cfg_in)
    cfg = std::make_shared<config::Config>(*cfg_in);
  else if (services.AppConfig)
    cfg = services.AppConfig;
  else
    cfg = config::GetConfig();
  std::unique_ptr<Server> s(new Server());
  s->services_ = services;
  s->appConfig_ = cfg;
  s->logger_ = services.NewLogger("rest");
  // Has to come before the stop reply is built below, because NewResponse puts this value into its
  // headers.
  SetPoweredBy(cfg->GetVersion());

  auto impl = std::make_shared<Server::Impl>();
  const auto& rc = cfg->Connectors.Rest;
  impl->accept = s->acceptTraffic_;
  impl->env = HandlerEnv{services, s->logger_, rc.SubBuffSize};
  impl->cors = rc.Cors ? *rc.Cors : config::RestCorsConfig();
  pkg::web::ServerOptions wo;
  wo.port = std::atoi(rc.Port.c_str());
  wo.read_timeout = std::chrono::seconds(rc.ReadTimeout);
  wo.write_timeout = std::chrono::seconds(rc.WriteTimeout);
  wo.ws_idle = std::chrono::seconds(rc.IdleTimeout);
  if (!rc.BodyLimit.empty()) {
    auto n = ParseBodyLimit(rc.BodyLimit);
    if (!n) return base::Unexpected(n.error());
    impl->body_limit = *n;
  } else {
    // Without a setting, a body no broker message could carry is refused
    // while it arrives, before it fills memory.
    impl->body_limit = config::MaxJSONRequestBytes(*cfg);
  }
  wo.body_limit = impl->body_limit;
  {
    // A request whose work does not end with the stop is answered this way.
    Context stop;
    (void)NewResponse(stop).SetErrorWithText(std::string(kShuttingDown)).SetHttpCode(503).Send();
    // The envelope is finished here, headers included, so that nothing has to be composed while
    // the server is stopping.
    wo.stop_reply = std::move(stop.res);
  }
  impl->routes = {
      {"/subscribe/events", {"GET", &handlerSubscribeToEvents}},
      {"/subscribe/requests", {"GET", &handlerSubscribeToRequests}},
      {"/send/stream", {"GET", &handlerSendMessageStream}},
      {"/send/request", {"POST", &handlerSendRequest}},
      {"/send/event", {"POST", &handlerSendMessage}},
      {"/queue/send", {"POST", &handlerSendQueueMessage}},
      {"/queue/send_batch", {"POST", &handlerSendBatchQueueMessages}},
      {"/queue/receive", {"POST", &handlerReceiveQueueMessages}},
      {"/queue/stream", {"GET", &handlerStreamQueueMessages}},
      {"/queue/info", {"GET", &handlerQueueInfo}},
      {"/ping", {"GET", &handlerPing}},
      {"/queue/ack_all", {"POST", &handlerAckAllQueueMessages}},
      {"/send/response", {"POST", &handlerSendResponse}},
  };

  // Without a broker the flag keeps its initial false, and requests get 503 until someone calls
  // UpdateBrokerStatus(true).
  if (services.Broker) {
    s->acceptTraffic_->store(services.Broker->IsReady());
    s->UpdateBrokerStatus(s->acceptTraffic_->load());
    Server* self = s.get();
    services.Broker->RegisterToNotifyState("rest", [self](bool ready) { self->UpdateBrokerStatus(ready); });
    // From here on a failing return matters: destroying s runs Close, which sees this flag and
    // removes the callback before its raw pointer dangles.
    s->hooked_ = true;
  }

  // Run.
  const auto& sec = cfg->Security;
  auto mode = sec.Mode();
    if (mode != config::kSecurityModeNone) {
    auto cert = sec.Cert->Get();
    if (!cert)
      return base::Unexpected(base::Error::New("secured rest server not started, invalid cert data : " + cert.error().Text()));
    auto key = sec.Key->Get();
    if (!key)
      return base::Unexpected(base::Error::New("secured rest server not started,invalid key data: " + key.error().Text()));
    std::optional<std::string> ca;
    // The CA is read for mutual TLS alone; in the other secured mode it stays empty.
    if (mode == config::kSecurityModeMTLS) {
      auto r = sec.Ca->Get();
      if (!r) return base::Unexpected(base::Error::New("invalid ca data: " + r.error().Text()));
      ca = *r;
    }
    wo.tls = pkg::web::TlsSettings{*cert, *key, ca};
    if (auto err = pkg::web::CheckTls(*wo.tls)) {
      // As a failing serving task: logged, and no listener.
      s->logger_.Errorw(err.Text());
      // A pair that can be read but fails the check does not make NewServer return an error; the
      // web layer is started with listening off and without the rejected settings.
      wo.listen = false;
      wo.tls.reset();
    }
  }

  s->impl_ = impl;
  auto web = pkg::web::Server::Start(wo, impl);
  if (!web) {
    // web_ is still empty here, so this just drops the broker registration; the destructor's
    // second Close returns at once.
    s->Close();
    return base::Unexpected(web.error());
  }
  s->web_ = std::move(*web);
  // Said once the listener is bound: a port held elsewhere ends the start
  // with no "started" line before the error.
  if (mode != config::kSecurityModeNone)
    s->logger_.Warnw("started secured rest server", "port", rc.Port);
  else
    s->logger_.Infow("started insecure rest server", "port", rc.Port);
  return s;
}

Server::~Server() { Close(); }

int Server::BoundPort() const { return web_ ? web_->Port() : 0; }

void Server::UpdateBrokerStatus(bool ready) {
  acceptTraffic_->store(ready);
  if (ready)
    logger_.Warnw("rest interface is accepting traffic");
  else
    logger_.Warnw("rest interface is not accepting traffic, waiting for broker");
}

void Server::Close() {
  // The first caller does the work. A second one returns immediately, even if the first is still
  // waiting for requests.
  if (closed_.exchange(true)) return;
  // Refusing new requests comes first, so none are admitted while the running ones are waited for.
  acceptTraffic_->store(false);
  if (hooked_ && services_.Broker) services_.Broker->UnRegisterToNotifyState("rest");
  // Requests in progress finish: their contexts end first, so waits in the
  // engine return at once; the limit is for a handler that does not look,
  // whose client then gets 503 "rest server is shutting down".
  if (web_) web_->Close(kStopGrace);
}

}  // namespace torvan::connectors::rest
