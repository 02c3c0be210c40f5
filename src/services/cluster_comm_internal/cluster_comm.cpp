/*
 * Carries events and requests between cluster nodes over one client connection. Init makes the
 * connection and starts one task per channel; each task pops from its queue, looks up the handlers
 * for its key and starts them in further tasks. Sending goes the other way: a key is turned into a
 * channel, the client identifier is stamped on and the current connection is used. Two locks split
 * the shared state, mu_ for the handler tables and ncMu_ for the connection pointer, and neither
 * is held while a handler runs or a message is sent.
 */
#include "services/cluster_comm_internal/cluster_comm.h"

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/go.h"
#include "pkg/entities/errors.h"

namespace torvan::services::cluster_comm_internal {

namespace entities = torvan::pkg::entities;

const std::string& ClientID() {
  static const std::string id = "cluster-comm-internal-client-" + config::GetHostname();
  return id;
}

// The transparent comparator std::less<> lets find take a string_view without building a string.
const std::map<std::string, std::string, std::less<>>& EventsKeys() {
  static const std::map<std::string, std::string, std::less<>> m = {
      {std::string(kSnapshotsKey), std::string(kSnapshotsChannel)}};
  return m;
}

const std::map<std::string, std::string, std::less<>>& RequestsKeys() {
  static const std::map<std::string, std::string, std::less<>> m = {
      {std::string(kRequestsKey), std::string(kRequestsChannel)}};
  return m;
}

namespace {
// Fixed when the process starts, before any configuration is loaded.
[[maybe_unused]] const std::string& kFixedAtStart = ClientID();

base::Error NotFound(std::string_view key) { return base::Error::New(fmt::format("channel {} not found", key)); }
}  // namespace

Service::Service(std::shared_ptr<config::Config> cfg) : cfg_(std::move(cfg)) {}

// Returns a copy of the pointer taken under the lock, so a caller keeps its client alive even if
// Close clears nc_ meanwhile.
pkg::client::RivuClientPtr Service::client() const {
  std::lock_guard<base::Mutex> l(ncMu_);
  return nc_;
}

base::Error Service::Init(const base::Context& ctx) {
  if (!ownLogger_)
    if (auto* f = pkg::logging::LoggerFactory::Get()) logger_ = f->NewLogger("cluster-comm-internal");
  // Stored before any request task starts, because those tasks read it without a lock when they
  // answer.
  initCtx_ = ctx;
  auto o = pkg::client::NewClientOptions(std::string(kConnectionName));
  o->SetAutoReconnect(true);
  // With no configuration the options carry no pipe, and making the client then fails with an
  // error that Init returns.
  if (cfg_) o->SetMemoryPipe(cfg_->Broker.MemoryPipe).SetClientToken(cfg_->Broker.ClientToken);
  auto nc = pkg::client::NewRivuClient(o);
  if (!nc) return nc.error();
  {
    std::lock_guard<base::Mutex> l(ncMu_);
    // Must be set before the two subscribe calls, which fetch the connection through client().
    nc_ = *nc;
  }
  if (base::Error err = SubscribeToEvents(ctx)) return err;
  return SubscribeToRequests(ctx);
}

void Service::Close() {
  // Set before disconnecting, so that a task whose Pop fails because of it sees the flag and logs
  // no error.
  closed_.store(true);
  pkg::client::RivuClientPtr nc;
  {
    std::lock_guard<base::Mutex> l(ncMu_);
    // The pointer is taken out under the lock and disconnected outside it. A second call finds
    // null and does nothing more.
    nc = std::move(nc_);
    nc_ = nullptr;
  }
  if (nc) (void)nc->Disconnect();
}

base::Error Service::SubscribeToEvents(const base::Context& ctx) {
  auto nc = client();
  if (!nc) return entities::ErrConnectionNotAvailable;
  for (const auto& [key, channel] : EventsKeys()) {
    pb::Subscribe sub;
    sub.SubscribeTypeData = pb::Subscribe_SubscribeType::Events;
    sub.ClientID = ClientID();
    sub.Channel = channel;
    auto q = std::make_shared<pkg::client::EventQueue>(kHandOverPlaces);
    // The task starts only after the subscription succeeds, so a failed one leaves no task waiting
    // on its queue.
    if (base::Error err = nc->SubscribeToEvents(ctx, sub, q)) return err;
    logger_.Infof("subscribed to events channel %s", channel);
    // The captured self keeps the service alive until the task ends, even when the owner has
    // dropped its pointer.
    base::Go([self = shared_from_this(), ctx, key = key, q] { self->eventTask(ctx, key, q); });
  }
  return {};
}

base::Error Service::SubscribeToRequests(const base::Context& ctx) {
  auto nc = client();
  if (!nc) return entities::ErrConnectionNotAvailable;
  for (const auto& [key, channel] : RequestsKeys()) {
    pb::Subscribe sub;
    sub.SubscribeTypeData = pb::Subscribe_SubscribeType::Queries;
    sub.ClientID = ClientID();
    sub.Channel = channel;
    auto q = std::make_shared<pkg::client::RequestQueue>(kHandOverPlaces);
    if (base::Error err = nc->SubscribeToQueries(ctx, sub, q)) return err;
    logger_.Infof("subscribed to queries channel %s", channel);
    base::Go([self = shared_from_this(), ctx, key = key, channel = channel, q] {
      self->requestTask(ctx, key, channel, q);
    });
  }
  return {};
}

// Runs until Pop fails. The end is logged only when neither the context nor Close explains it.
void Service::eventTask(base::Context ctx, std::string key, pkg::client::EventQueuePtr q) {
  while (true) {
    auto ev = q->Pop(ctx);
    if (!ev) {
      if (!ctx.Err() && !closed_.load()) logger_.Errorf("events subscription of %s ended: %s", key, ev.error().Text());
      return;
    }
    // The handlers share ownership of the record, so it lives until the last of them returns.
    auto shared = std::make_shared<const pb::EventReceive>(std::move(*ev));
    std::shared_lock<base::RWMutex> l(mu_);
    auto it = eventsFuncMap_.find(key);
    if (it == eventsFuncMap_.end()) continue;
    // Each task copies its function, so a handler runs without mu_ and may itself register
    // handlers.
    for (const auto& fn : it->second)
      base::Go([fn, shared] { fn(*shared); });
  }
}

void Service::requestTask(base::Context ctx, std::string key, std::string channel, pkg::client::RequestQueuePtr q) {
  while (true) {
    auto req = q->Pop(ctx);
    if (!req) {
      if (!ctx.Err() && !closed_.load()) logger_.Errorf("queries subscription of %s ended: %s", key, req.error().Text());
      return;
    }
    // Copied out under the lock; replacing the handler later does not affect a request already
    // taken.
    RequestFunc fn;
    {
      std::shared_lock<base::RWMutex> l(mu_);
      if (auto it = requestsFuncMap_.find(key); it != requestsFuncMap_.end()) fn = it->second;
    }
    // A request that comes before the handler (another node asking while
    // this one starts) is dropped alone: ending the task here would leave
    // this node deaf to cluster requests for the rest of its life.
    if (!fn) {
      logger_.Warnf("no function registered for channel %s", channel);
      continue;
    }
    base::Go([self = shared_from_this(), fn = std::move(fn), req = std::move(*req), channel] {
      RequestResult r = fn(req);
      std::optional<pb::Response> resp;
      // A handler error becomes a fresh response holding just the error text, so the asking node
      // gets an answer instead of waiting for its timeout.
      if (!r) {
        resp.emplace();
        resp->Error = r.error().Text();
      } else {
        resp = std::move(*r);
      }
      if (!resp) return;
      // These three fields are set after the handler returns and overwrite whatever it put there.
      resp->RequestID = req.RequestID;
      resp->ClientID = ClientID();
      resp->ReplyChannel = req.ReplyChannel;
      // Fetched when the answer is ready, not when the request came; after Close it is null and
      // the answer ends as a logged error.
      auto nc = self->client();
      base::Error err = nc ? nc->SendResponse(self->initCtx_, *resp) : entities::ErrConnectionNotAvailable;
      if (err)
        self->logger_.Errorf("error sending response to request from channel %s, error: %s", channel, err.Text());
    });
  }
}

void Service::RegisterEventFunc(std::string_view key, EventFunc fn) {
  std::unique_lock<base::RWMutex> l(mu_);
  auto it = eventsFuncMap_.find(key);
  // An unknown key is accepted too, but its handlers are not called, as no task looks it up.
  if (it == eventsFuncMap_.end()) it = eventsFuncMap_.emplace(std::string(key), std::vector<EventFunc>{}).first;
  it->second.push_back(std::move(fn));
}

void Service::RegisterRequestFunc(std::string_view key, RequestFunc fn) {
  std::unique_lock<base::RWMutex> l(mu_);
  requestsFuncMap_[std::string(key)] = std::move(fn);
}

base::Error Service::PublishEvents(const base::Context& ctx, std::string_view key, pb::Event event) {
  auto it = EventsKeys().find(key);
  if (it == EventsKeys().end()) return NotFound(key);
  // The event is this call's own copy, so the caller's ClientID and Channel are replaced here
  // without changing the caller's object.
  event.ClientID = ClientID();
  event.Channel = it->second;
  auto nc = client();
  if (!nc) return entities::ErrConnectionNotAvailable;
  auto r = nc->SendEvents(ctx, event);
  if (!r) return r.error();
  // The connection reports a failed publish inside the result; passing it
  // on keeps a lost snapshot from counting as sent.
  if (!r->Error.empty()) return base::Error::New(r->Error);
  // Catches a result that carries no error text and yet was not marked as sent.
  if (!r->Sent) return base::Error::New("event not sent");
  return {};
}

// Each unknown on the way answers true, so a caller that skips publishing on false does so only on
// a definite answer from the check.
bool Service::HasOtherListeners(std::string_view key) const {
  if (!interest_) return true;
  auto it = EventsKeys().find(key);
  if (it == EventsKeys().end()) return true;
  auto nc = client();
  if (!nc || !nc->BaseConn()) return true;
  auto cid = nc->BaseConn()->GetClientID();
  if (!cid) return true;
  std::string subject;
  subject.reserve(pkg::client::kEventsPrefix.size() + it->second.size());
  // The server knows events under a prefixed subject, such as
  // "_EVENTS_.torvan.cluster.internal.events.snapshots", so the bare channel name would not match.
  subject.append(pkg::client::kEventsPrefix).append(it->second);
  return interest_(*cid, subject);
}

base::Result<pb::Response> Service::SendRequest(const base::Context& ctx, std::string_view key, pb::Request request) {
  auto it = RequestsKeys().find(key);
  // The key is checked before the connection, so a wrong key gives the same error before and after
  // Init.
  if (it == RequestsKeys().end()) return base::Unexpected(NotFound(key));
  request.ClientID = ClientID();
  request.Channel = it->second;
  auto nc = client();
  if (!nc) return base::Unexpected(entities::ErrConnectionNotAvailable);
  return nc->SendQuery(ctx, request);
}

}  // namespace torvan::services::cluster_comm_internal
