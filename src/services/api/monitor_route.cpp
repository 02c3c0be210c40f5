// The live-monitor routes: a monitor connection on the web layer's
// WebSocket sessions.
//
// The monitor runs one connection to its end in a task of its own and asks
// for the upgrade when it is ready for it. The route's handler waits for that
// request (or for the monitor's refusal), leaves the session to the web
// layer, which upgrades and hands the connection back to the monitor. No
// task waits on an idle connection other than the monitor's own reader.
#include "services/api/monitor_route.h"

#include "base/chan.h"
#include "base/go.h"
#include "pkg/monitor/monitor.h"
#include "pkg/web/web.h"

namespace torvan::services::api {

namespace mon = torvan::pkg::monitor;
namespace web = torvan::pkg::web;

namespace {

// One WebSocket frame read or written through the web layer's callbacks,
// waited for by the calling task. A closed connection fails pending and
// later calls, so no wait outlives it.
class BridgeSocket final : public mon::WebSocket {
 public:
  explicit BridgeSocket(std::shared_ptr<web::WsConn> conn) : conn_(std::move(conn)) {}
  base::Result<mon::WsMessage> Read() override {
    auto done = base::MakeChan<base::Result<mon::WsMessage>>(1);
    conn_->Read([done](base::Error err, bool text, std::string data) {
      if (err)
        (void)done.TrySend(base::Unexpected(err));
      else
        (void)done.TrySend(mon::WsMessage{text, std::move(data)});
    });
    auto r = done.Recv();
    if (!r) return base::Unexpected(base::Error::New("websocket: connection closed"));
    return std::move(*r);
  }
  base::Error WriteText(std::string_view text) override {
    auto done = base::MakeChan<base::Error>(1);
    conn_->WriteText(std::string(text), [done](base::Error err) { (void)done.TrySend(err); });
    auto r = done.Recv();
    return r ? *r : base::Error::New("websocket: connection closed");
  }
  void Close() override { conn_->Close(web::kCloseNormal); }

 private:
  std::shared_ptr<web::WsConn> conn_;
};

// What the monitor's task tells the route's handler.
struct Decision {
  bool upgrade = false;
  int status = 0;  // a refused handshake: its status and text
  std::string text;
};

class MonitorSession final : public mon::HttpRequest,
                             public web::WsHandler,
                             public std::enable_shared_from_this<MonitorSession> {
 public:
  MonitorSession(const base::Context& server, web::Request req) : req_(std::move(req)) {
    std::tie(ctx_, cancel_) = base::WithCancel(server);
  }
  ~MonitorSession() override { cancel_(); }

  // HttpRequest, called from the monitor's task.
  std::string QueryParam(std::string_view name) const override { return req_.Query(name); }
  const base::Context& RequestContext() const override { return ctx_; }
  base::Result<std::shared_ptr<mon::WebSocket>> Upgrade(const mon::UpgradeOptions&) override {
    if (auto err = web::CheckHandshake(req_)) {
      (void)decision_.TrySend(Decision{false, 400, err.Text()});
      return base::Unexpected(err);
    }
    (void)decision_.TrySend(Decision{true, 0, {}});
    auto r = conn_.Recv(ctx_);
    if (!r.ok()) return base::Unexpected(base::Error::New("websocket: upgrade abandoned"));
    if (!*r.value) return base::Unexpected(r.value->error());
    return std::shared_ptr<mon::WebSocket>(std::make_shared<BridgeSocket>(**r.value));
  }

  // WsHandler, called by the web layer.
  void Run(std::shared_ptr<web::WsConn> conn) override {
    {
      std::lock_guard l(mu_);
      live_ = conn;
      if (stopped_) conn->Close(web::kCloseGoingAway);
    }
    (void)conn_.TrySend(std::move(conn));
  }
  void Abort(base::Error err) override { (void)conn_.TrySend(base::Unexpected(std::move(err))); }
  void Stop() override {
    std::shared_ptr<web::WsConn> c;
    {
      std::lock_guard l(mu_);
      stopped_ = true;
      c = live_;
    }
    cancel_();
    if (c) c->Close(web::kCloseGoingAway);
  }

  // The monitor's task: runs the connection, then closes what is left.
  void Serve(const base::Context& server, mon::MonitorHost host) {
    (void)mon::MonitorHandlerFunc(server, *this, host);
    (void)decision_.TrySend(Decision{});
    std::shared_ptr<web::WsConn> c;
    {
      std::lock_guard l(mu_);
      c = live_;
    }
    // Nothing is written after the monitor's end.
    if (c) c->Close(web::kCloseNormal);
    cancel_();
    if (on_end) on_end();
  }

  base::Chan<Decision> decision_ = base::MakeChan<Decision>(1);

 private:
  web::Request req_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Chan<base::Result<std::shared_ptr<web::WsConn>>> conn_ =
      base::MakeChan<base::Result<std::shared_ptr<web::WsConn>>>(1);
  base::Mutex mu_;
  std::shared_ptr<web::WsConn> live_;  // guarded by mu_
  bool stopped_ = false;               // guarded by mu_
};

}  // namespace

base::Result<MonitorTarget> MonitorTargetOf(const web::Request& req) {
  class Params final : public mon::HttpRequest {
   public:
    explicit Params(const web::Request& r) : r_(r) {}
    std::string QueryParam(std::string_view name) const override { return r_.Query(name); }
    const base::Context& RequestContext() const override { return ctx_; }
    base::Result<std::shared_ptr<mon::WebSocket>> Upgrade(const mon::UpgradeOptions&) override {
      return base::Unexpected(base::Error::New("no upgrade"));
    }

   private:
    const web::Request& r_;
    base::Context ctx_ = base::Context::Background();
  } params(req);
  auto m = mon::paramsToMonitorRequest(params);
  if (!m) return base::Unexpected(m.error());
  return MonitorTarget{m->Kind, m->Channel};
}

base::Error ServeMonitor(web::Context& c, const base::Context& server, std::shared_ptr<config::Config> cfg) {
  c.store["appconf"] = cfg;
  auto session = std::make_shared<MonitorSession>(server, c.req);
  mon::MonitorHost host;
  host.config = std::move(cfg);
  // The route has checked the origin before.
  host.originAllowed = [](std::string_view) { return true; };
  base::Go([session, server, host] { session->Serve(server, host); });
  auto r = session->decision_.Recv(c.ctx);
  if (!r.ok()) {
    // The client went away, or the server closes: the monitor ends with the
    // server's context or finds no connection.
    session->Stop();
    return {};
  }
  const Decision& d = *r.value;
  if (d.upgrade) {
    c.upgrade = session;
    return {};
  }
  // A refusal before the upgrade: a handshake that is none gets its text;
  // a request the monitor refused (an unknown kind) an empty answer.
  c.res.status = d.status ? d.status : 200;
  c.res.body = d.text;
  if (!d.text.empty()) c.res.Set("Content-Type", "text/plain; charset=UTF-8");
  return {};
}

}  // namespace torvan::services::api
