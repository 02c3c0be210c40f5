/*
 * Counts monitor registrations per channel and publishes the responses and errors of registered
 * channels as events on their report channels. registerChannel and unregisterChannel send a
 * MiddlewareMessage on kMonitorChannel; the task started by NewMonitorMiddleware pops these events
 * in run, and apply changes the map under the exclusive lock. checkAndSend looks channels up under
 * the shared lock in the caller's task. Shutdown ends the task before it disconnects the client
 * that both paths use.
 */
#include "pkg/monitor/middleware.h"

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "broker/pkg/nuid/nuid.h"
#include "pkg/monitor/jsontext.h"
#include "pkg/monitor/transport.h"

namespace torvan::pkg::monitor {

namespace {

constexpr size_t kRegistrationQueue = 10;

// Without a logger factory the caller gets a default-constructed logger.
logging::Logger NamedLogger(std::string_view name) {
  if (auto* f = logging::LoggerFactory::Get()) return f->NewLogger(name);
  return {};
}

}  // namespace

// registerChannel announces this name and checkAndSend computes it again, so both must build it
// here. Kind 4 and "orders" give "torvan_reports.4.orders".
std::string ReportChannel(int kind, std::string_view channel) {
  return fmt::format("{}.{}.{}", kReportsPrefix, kind, channel);
}

// ---- MiddlewareMessage ----

std::string MiddlewareMessage::Json() const {
  nlohmann::ordered_json j = {
      {"kind", Kind}, {"monitored_channel", MonitoredChannel}, {"publish_channel", PublishChannel}};
  return jsontext::Write(j);
}

void MiddlewareMessage::FromJson(std::string_view text) {
  // The parser rejects invalid UTF-8, so bad bytes are replaced first and do not cost the whole
  // message.
  auto j = nlohmann::json::parse(jsontext::ValidUTF8(text), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return;
  auto fold = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
        return false;
    return true;
  };
  // Names match without regard to case. Members are visited in sorted order, so if both "KIND" and
  // "kind" are present, the lowercase one is applied last and wins.
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it->is_string()) continue;
    if (fold(it.key(), "kind")) Kind = it->get<std::string>();
    else if (fold(it.key(), "monitored_channel")) MonitoredChannel = it->get<std::string>();
    else if (fold(it.key(), "publish_channel")) PublishChannel = it->get<std::string>();
  }
}

pb::Event MiddlewareMessage::ToMessage(std::string_view channel) const {
  pb::Event e;
  e.ClientID = "internal-client-id";
  e.Channel = std::string(channel);
  // apply decodes only bodies carrying exactly this metadata, so the two texts must stay equal.
  e.Metadata = "middleware_message";
  e.Body = Json();
  return e;
}

void registerChannel(int kind, std::string_view channel, client::RivuClient& c) {
  MiddlewareMessage m{"register", std::string(channel), ReportChannel(kind, channel)};
  pb::Event e = m.ToMessage(kMonitorChannel);
  (void)c.SendEvents(base::Context::Background(), e);
}

void unregisterChannel(std::string_view channel, client::RivuClient& c) {
  // The report channel is left empty because apply reads only the kind and the monitored channel.
  MiddlewareMessage m{"de-register", std::string(channel), ""};
  pb::Event e = m.ToMessage(kMonitorChannel);
  (void)c.SendEvents(base::Context::Background(), e);
}

// ---- Middleware ----

base::Result<MiddlewarePtr> NewMonitorMiddleware(const base::Context& ctx, std::shared_ptr<config::Config> cfg) {
  auto m = std::make_shared<Middleware>(Middleware::Tag{});
  m->logger_ = NamedLogger("monitor_middleware");
  // A child context: run ends when either the caller's context or Shutdown ends it.
  std::tie(m->context_, m->cancelFunc_) = base::WithCancel(ctx);
  // The generated suffix keeps client IDs distinct when several middlewares are created.
  auto o = client::NewClientOptions("monitor-middleware-client" + broker::pkg::nuid::Next());
  o->SetMemoryPipe(cfg->Broker.MemoryPipe).SetClientToken(cfg->Broker.ClientToken);
  auto c = client::NewRivuClient(o);
  if (!c) {
    m->cancelFunc_();
    return base::Unexpected(c.error());
  }
  m->rivuClient_ = *c;
  pb::Subscribe sub;
  sub.SubscribeTypeData = pb::Subscribe_SubscribeType::Events;
  sub.ClientID = "middleware_monitor_client";
  sub.Channel = std::string(kMonitorChannel);
  auto q = std::make_shared<client::EventQueue>(kRegistrationQueue);
  if (base::Error err = m->rivuClient_->SubscribeToEvents(m->context_, sub, q)) {
    // The client already exists here, so this failure path has to disconnect it as well as cancel.
    m->cancelFunc_();
    m->rivuClient_->Disconnect();
    return base::Unexpected(err);
  }
  // Added before the task starts; otherwise Shutdown could pass its wait while the task was still
  // about to run.
  m->wg_.Add();
  // The task holds the record until it ends; Shutdown waits for that.
  base::Go([m, q] {
    m->run(q);
    m->wg_.Done();
  });
  return m;
}

// The task owns a reference to this object, so the destructor cannot run while run is active.
// Ending the task takes Shutdown or the end of the parent context.
Middleware::~Middleware() {
  if (cancelFunc_) cancelFunc_();
}

void Middleware::run(client::EventQueuePtr q) {
  while (true) {
    auto e = q->Pop(context_);
    if (!e) return;  // the end of the context, or a lost connection
    apply(*e);
  }
}

void Middleware::apply(const pb::EventReceive& e) {
  MiddlewareMessage msg;
  // Any other metadata leaves Kind empty, so neither branch below matches and the event is
  // ignored.
  if (e.Metadata == "middleware_message") msg.FromJson(e.Body);
  if (msg.Kind == "register") {
    std::unique_lock l(mu_);
    channelRegistrationMap_[msg.MonitoredChannel]++;
  } else if (msg.Kind == "de-register") {
    std::unique_lock l(mu_);
    // A withdrawal without an entry starts from 0 and stores -1. A later registration raises that
    // to 0 and the entry stays, since only a decrement reaching 0 erases it.
    auto it = channelRegistrationMap_.try_emplace(msg.MonitoredChannel, 0).first;
    if (--it->second == 0) channelRegistrationMap_.erase(it);
  }
}

std::optional<int64_t> Middleware::Registrations(std::string_view channel) const {
  std::shared_lock l(mu_);
  auto it = channelRegistrationMap_.find(channel);
  if (it == channelRegistrationMap_.end()) return std::nullopt;
  return it->second;
}

void Middleware::CheckAndSendCommand(const base::Context& ctx, const pb::Request& request,
                                     const pb::Response* response, const base::Error& err) {
  // The number becomes part of the report channel, so it must equal the kind the watcher
  // registered with: 3 for commands, 4 for queries.
  checkAndSend(3, ctx, request, response, err);
}

void Middleware::CheckAndSendQuery(const base::Context& ctx, const pb::Request& request,
                                   const pb::Response* response, const base::Error& err) {
  checkAndSend(4, ctx, request, response, err);
}

void Middleware::checkAndSend(int kind, const base::Context& ctx, const pb::Request& request,
                              const pb::Response* response, const base::Error& err) {
  // Held through the send: other reports proceed in parallel, while apply waits to change the map.
  std::shared_lock l(mu_);
  if (channelRegistrationMap_.find(request.Channel) == channelRegistrationMap_.end()) return;
  std::string channel = ReportChannel(kind, request.Channel);
  pb::Event report;
  // An error takes precedence, even if a response was passed too.
  if (err) {
    report = ResponseError{"error", request.RequestID, err.Text()}.ToMessage(channel);
  } else if (response) {
    report.ClientID = "monitor-client-id";
    report.Channel = channel;
    report.Metadata = "response";
    report.Body = response->Marshal();
  } else {
    return;
  }
  auto r = rivuClient_->SendEvents(ctx, report);
  // A send can fail in two ways: the call itself returns an error, or it succeeds with a result
  // whose Sent is false.
  std::string failure = !r ? r.error().Text() : (!r->Sent ? r->Error : std::string());
  if (!failure.empty()) logger_.Errorw("error on publish monitor middleware", "error", failure);
}

void Middleware::Shutdown() {
  // Only the first caller does the work; later calls return at once, without waiting for it to
  // finish.
  if (shutdown_.exchange(true)) return;
  cancelFunc_();
  // run must have left the queue before the client behind it is disconnected.
  wg_.Wait();
  rivuClient_->Disconnect();
  (void)Stopped.TrySend(base::Unit{});
}

}  // namespace torvan::pkg::monitor
