/*
 * Tracks whether the broker can take traffic and runs operations on its channels. A probe task
 * asks the streaming server for its role, feeds it to a state tracker and announces changes to
 * registered callbacks; IsMaster reads that state and decides whether DeleteChannel may act. Stats
 * takes its figures from the monitoring page on the local host. The server pointers, the load
 * status and the reader counts are shared under mu_, and methods copy them out before calling
 * further, so the lock is not held during slow calls.
 */
#include "services/broker/broker.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/chan.h"
#include "base/sync.h"
#include "base/timer.h"
#include "broker/server/vuzivo/server/server.h"
#include "pkg/http/http.h"

namespace torvan::services::broker {

// Members are initialised in the order of their declaration, so opts_ has to be declared before
// state_, which reads equal_probes from it.
Service::Service(config::BrokerConfig cfg, pkg::logging::Logger log, std::shared_ptr<StreamingControl> streaming,
                 ServiceOptions o)
    : app_config_(std::make_shared<config::Config>()),
      cfg_(std::move(cfg)),
      log_(std::move(log)),
      opts_(std::move(o)),
      streaming_(std::move(streaming)),
      state_(opts_.equal_probes) {}

std::shared_ptr<StreamingControl> Service::Streaming() const {
  std::lock_guard g(mu_);
  return streaming_;
}

LoadStatus Service::Status() const {
  std::lock_guard g(mu_);
  return status_;
}

Service::~Service() {
  if (cancel_) cancel_();
  std::shared_ptr<rivu_server::Server> rivu;
  {
    std::lock_guard g(mu_);
    rivu = rivu_;
  }
  if (rivu) rivu->Shutdown();  // once only; nothing when Close ran
  rivu_wg_.Wait();
  // The probe task uses `this`, so the object must outlive it. The probe ends when its context is
  // cancelled or once it settles on the standalone role.
  probe_wg_.Wait();
}

HealthState Service::HealthState() const { return {IsHealthy(), IsReady(), BrokerRole()}; }

void Service::RegisterToNotifyState(const std::string& name, HealthNotifier::Callback cb) {
  notifier_.Register(name, std::move(cb));
}

void Service::UnRegisterToNotifyState(const std::string& name) { notifier_.UnRegister(name); }

void Service::StartReadinessProbe(const base::Context& ctx) {
  // Counted before the task starts; otherwise a Wait could return before the probe has registered
  // itself.
  probe_wg_.Add(1);
  base::Go([this, ctx] {
    RunReadyProbe(ctx);
    probe_wg_.Done();
  });
}

void Service::WaitProbe() { probe_wg_.Wait(); }

void Service::notifyReadiness() {
  // Reading the state and sending it under one lock keeps two callers from delivering in the wrong
  // order, which could leave the callbacks with an outdated value.
  std::lock_guard l(notify_mu_);
  notifier_.Send(IsReady());
}

void Service::SetEngineConnected(bool up) {
  // exchange returns the previous value, so repeating the same state ends here and only a real
  // change is logged and announced.
  if (engine_up_.exchange(up) == up) return;
  if (up)
    log_.Warnf("broker status changed, status: internal connections restored");
  else
    log_.Warnf("broker status changed, status: not ready to accept traffic, internal connections lost");
  notifyReadiness();
}

// Each pass ends in one of three ways: cancellation stops the probe, a state change is announced,
// or the timer fires and the role is asked again. The role is first asked after one full interval.
void Service::RunReadyProbe(base::Context ctx) {
  for (;;) {
    base::Timer timer = base::NewTimer(opts_.probe_interval);  // armed afresh on every pass
    base::Chan<bool>::RecvCase notified(state_.NotifyCh());
    base::Chan<base::TimePoint>::RecvCase fired(timer.C());
    // A change already waiting is handled before the role is asked again.
    int which = state_.NotifyCh().TryRecv().ok() ? 0 : base::Select({&notified, &fired}, {.ctx = &ctx});
    if (which == base::kSelectCanceled) {
      timer.Stop();
      is_ready_.store(false);
      return;
    }
    // Index 0 is the state change and 1 the timer, in the order given to Select. A change taken by
    // TryRecv is also reported as 0, and either way it has been consumed.
    if (which == 0) {
      timer.Stop();
      bool ready = state_.IsReady();
      if (ready)
        log_.Warnf("broker status changed, status: ready to accept traffic, role: %s", state_.State());
      else
        log_.Warnf("broker status changed, status: not ready to accept traffic");
      notifyReadiness();
      continue;
    }
    auto streaming = Streaming();
    int64_t role = streaming ? base::Blocking([&] { return streaming->RaftState(); }) : -1;
    // -1 stands for the standalone role and is also used when there is no streaming server. The
    // node becomes ready and the probe ends, as this role is not asked for again.
    if (role == -1) {
      is_ready_.store(true);
      state_.SetCurrent(kRoleStandalone);
      notifyReadiness();
      return;
    }
    // Any other negative role leaves the state as it was until the next interval.
    if (role < 0) continue;
    state_.Update(static_cast<int32_t>(std::min<int64_t>(role, INT32_MAX)));  // beyond the table: "unknown"
    // This store comes before the next pass picks up the notice, so is_ready_ is already current
    // when the change is announced.
    is_ready_.store(state_.IsReady());
  }
}

base::Result<Queues> Service::Stats(const base::Context& ctx, std::string_view prefix) const {
  std::string url = fmt::format("http://127.0.0.1:{}/streaming/channelsz?limit=100000&subs=1", cfg_.MonitoringPort);
  pkg::http::GetOptions o;
  o.max_body = 1u << 30;  // 100,000 channels with their subscriptions
  // On the runtime's sockets: a caller waiting for the page (a REST or
  // management request, the dashboard's tick) parks instead of holding a
  // thread for the whole exchange.
  auto body = pkg::http::GetPlain(ctx, url, o);
  if (!body) return base::Unexpected(body.error());
  auto page = DecodeChannels(std::string_view(*body));
  if (!page) return base::Unexpected(page.error());
  ReaderCount readers;
  // Only queues are converted with reader counts; for other prefixes `readers` stays empty. The
  // copy lets SetQueueReaders replace the counts while the conversion runs.
  if (prefix == kQueuesPrefix) {
    std::lock_guard g(mu_);
    readers = readers_;
  }
  return ConvertChannels(*page, prefix, readers);
}

void Service::SetQueueReaders(ReaderCount readers) {
  std::lock_guard g(mu_);
  readers_ = std::move(readers);
}

bool Service::HasQueue(std::string_view name) const {
  auto streaming = Streaming();
  // Without a streaming server the answer is true, so false means that a server was asked and did
  // not have the channel.
  return !streaming || streaming->HasChannel(fmt::format("{}{}", kQueuesPrefix, name));
}

base::Result<Queues> Service::GetQueues(const base::Context& ctx) const { return Stats(ctx, kQueuesPrefix); }

base::Result<Queues> Service::GetEventsStores(const base::Context& ctx) const {
  return Stats(ctx, kEventsStorePrefix);
}

bool Service::IsMaster() const {
  // Readiness comes first: a node that is not ready is not master, whatever role was last
  // recorded.
  if (!IsReady()) return false;
  std::string_view role = state_.State();
  return role == "leader" || role == "standalone";
}

bool Service::HasInterestBesides(uint64_t cid, std::string_view subject) const {
  std::shared_ptr<rivu_server::Server> rivu;
  {
    std::lock_guard g(mu_);
    rivu = rivu_;
  }
  // Without a server, interest is assumed.
  return !rivu || rivu->HasInterestBesides(cid, subject);
}

// An empty error does not prove a deletion: it is also returned for another channel type, on a
// node that is not master and for a channel the streaming server does not have.
base::Error Service::DeleteChannel(std::string_view channel_type, std::string_view name) {
  std::string channel;
  if (channel_type == "queues")
    channel = fmt::format("{}{}", kQueuesPrefix, name);
  else if (channel_type == "events_store")
    channel = fmt::format("{}{}", kEventsStorePrefix, name);
  else
    return {};
  if (!IsMaster()) {
    log_.Infof("broker cannot delete channel %s since he is not the leader", channel);
    return {};
  }
  auto streaming = Streaming();
  // A channel known only from its metrics (made from the dashboard, never
  // used) has no stored messages to delete.
  if (streaming && !streaming->HasChannel(channel)) return {};
  log_.Infof("broker deleting channel %s", channel);
  // A missing streaming server skips the HasChannel test above and becomes an error here.
  base::Error err = streaming ? streaming->DeleteChannel(channel) : base::Error::New("streaming server not running");
  if (err) {
    log_.Errorf("error deleting channel %s: type:%s, %s", std::string(name), std::string(channel_type), err.Text());
    return base::Error::New(fmt::format("error deleting channel {}: {}", name, err.Text()));
  }
  return {};
}

// Removes the queue's whole channel. Unlike DeleteChannel it does not depend on the node's role,
// and a failure appears only in the log.
void Service::CleanQueue(std::string_view name) {
  std::string channel = fmt::format("{}{}", kQueuesPrefix, name);
  auto streaming = Streaming();
  if (!streaming || !streaming->HasChannel(channel)) return;
  log_.Infof("broker cleaning channel %s", channel);
  if (base::Error err = streaming->DeleteChannel(channel))
    log_.Errorf("error cleaning channel %s: , %s", std::string(name), err.Text());
}

}  // namespace torvan::services::broker
