/*
 * Expands one message into a copy per destination, and builds the service that does so from the
 * configuration. CreateRouteMessages has the controller parse the route string into destination
 * lists by kind, then one of three process methods walks those lists and appends copies. The
 * message's own kind is filled first, and finding nothing there ends the call with an error.
 * Copies are built field by field, so a field not named here does not travel. The process-wide
 * slot at the end is guarded by its own mutex and plays no part in the routing itself.
 */
#include "services/routing/routing.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/sync.h"

namespace torvan::services::routing {

namespace {

using pkg::routing::kDefaultKind;
using pkg::routing::kEventsKind;
using pkg::routing::kEventsStoreKind;
using pkg::routing::kQueuesKind;

// The incoming tags plus the routed tag (overwriting one of that name).
pb::Map<std::string, std::string> RoutedTags(const pb::Map<std::string, std::string>& in) {
  pb::Map<std::string, std::string> tags(in);
  tags.MarkPresent();
  tags[std::string(kRoutedTag)] = "true";
  return tags;
}

// The channel and the Store flag come from the caller and not from `in`, because the destination's
// kind decides them: a stored event still gives copies with Store clear for its "events:"
// destinations.
pb::Event EventCopy(const pb::Event& in, const std::string& channel, bool store) {
  pb::Event e;
  e.EventID = in.EventID;
  e.ClientID = in.ClientID;
  e.Channel = channel;
  e.Metadata = in.Metadata;
  e.Body = in.Body;
  e.Store = store;
  e.Tags = RoutedTags(in.Tags);
  return e;
}

// The message's identifier becomes the event's. Its Policy and Attributes are not carried over.
pb::Event EventCopy(const pb::QueueMessage& in, const std::string& channel, bool store) {
  pb::Event e;
  e.EventID = in.MessageID;
  e.ClientID = in.ClientID;
  e.Channel = channel;
  e.Metadata = in.Metadata;
  e.Body = in.Body;
  e.Store = store;
  e.Tags = RoutedTags(in.Tags);
  return e;
}

// Policy stays unset, so a queue copy made from an event carries no expiration, delay or receive
// limits.
pb::QueueMessage QueueCopy(const pb::Event& in, const std::string& channel) {
  pb::QueueMessage q;
  q.MessageID = in.EventID;
  q.ClientID = in.ClientID;
  q.Channel = channel;
  q.Metadata = in.Metadata;
  q.Body = in.Body;
  q.Tags = RoutedTags(in.Tags);
  return q;
}

// The shared copy function keeps the incoming Channel, so it must be replaced here or the copy
// would not be addressed to its destination.
pb::QueueMessage QueueCopy(const pb::QueueMessage& in, const std::string& channel) {
  pb::QueueMessage q = copyQueueMessageToQueueMessage(in);
  q.Channel = channel;
  return q;
}

// Returns a reference into `r`, or to one shared empty list when the kind is absent, so the caller
// needs no check and must not outlive `r` with it.
const std::vector<std::string>& List(const pkg::routing::Route& r, std::string_view kind) {
  static const std::vector<std::string> empty;
  auto it = r.RoutesMap.find(kind);
  return it == r.RoutesMap.end() ? empty : it->second;
}

// Appends one copy per destination of `kind`.
template <class Out, class Make>
void AddCopies(std::vector<Out>& out, const pkg::routing::Route& r, std::string_view kind, Make make) {
  // Appends without clearing, so two calls on one list join their results in call order and keep
  // repeats across kinds: "a;events:a" gives "a" twice.
  const auto& dests = List(r, kind);
  out.reserve(out.size() + dests.size());
  for (const auto& d : dests) out.push_back(make(d));
}

}  // namespace

pb::QueueMessage copyQueueMessageToQueueMessage(const pb::QueueMessage& in) {
  pb::QueueMessage q;
  q.MessageID = in.MessageID;
  q.ClientID = in.ClientID;
  q.Channel = in.Channel;
  q.Metadata = in.Metadata;
  q.Body = in.Body;
  q.Tags = RoutedTags(in.Tags);
  if (in.Policy) {
    pb::QueueMessagePolicy p;
    p.ExpirationSeconds = in.Policy->ExpirationSeconds;
    p.DelaySeconds = in.Policy->DelaySeconds;
    p.MaxReceiveCount = in.Policy->MaxReceiveCount;
    p.MaxReceiveQueue = in.Policy->MaxReceiveQueue;
    q.Policy = std::move(p);
  }
  return q;
}

base::Error RouteMessages::processEventsRouting(const pb::Event& in) {
  auto events = [&](const std::string& d) { return EventCopy(in, d, false); };
  AddCopies(Events, Route, kDefaultKind, events);
  AddCopies(Events, Route, kEventsKind, events);
  // Must come after both own-kind calls, since either can supply the destination: "events:e"
  // passes, "events_store:s" fails. It relies on Events being empty on entry.
  if (Events.empty()) return ErrNoEventsDestination;
  AddCopies(EventsStore, Route, kEventsStoreKind, [&](const std::string& d) { return EventCopy(in, d, true); });
  AddCopies(QueueMessages, Route, kQueuesKind, [&](const std::string& d) { return QueueCopy(in, d); });
  return {};
}

// Unprefixed destinations follow the message's kind, here the events store:
// "events:e1;d1;events_store:s" gives EventsStore d1, s and Events e1.
base::Error RouteMessages::processEventsStoreRouting(const pb::Event& in) {
  auto store = [&](const std::string& d) { return EventCopy(in, d, true); };
  AddCopies(EventsStore, Route, kDefaultKind, store);
  AddCopies(EventsStore, Route, kEventsStoreKind, store);
  if (EventsStore.empty()) return ErrNoEventsStoreDestination;
  AddCopies(Events, Route, kEventsKind, [&](const std::string& d) { return EventCopy(in, d, false); });
  AddCopies(QueueMessages, Route, kQueuesKind, [&](const std::string& d) { return QueueCopy(in, d); });
  return {};
}

base::Error RouteMessages::processQueueMessageRouting(const pb::QueueMessage& in) {
  auto queue = [&](const std::string& d) { return QueueCopy(in, d); };
  AddCopies(QueueMessages, Route, kDefaultKind, queue);
  AddCopies(QueueMessages, Route, kQueuesKind, queue);
  if (QueueMessages.empty()) return ErrNoQueueDestination;
  AddCopies(EventsStore, Route, kEventsStoreKind, [&](const std::string& d) { return EventCopy(in, d, true); });
  AddCopies(Events, Route, kEventsKind, [&](const std::string& d) { return EventCopy(in, d, false); });
  return {};
}

base::Result<RouteMessages> Service::CreateRouteMessages(std::string_view route, const pb::Event& msg) const {
  // The lists start empty, as the process methods' checks need.
  RouteMessages rm{router_->GetRoutes(route), {}, {}, {}};
  base::Error e = msg.Store ? rm.processEventsStoreRouting(msg) : rm.processEventsRouting(msg);
  if (e) return base::Unexpected(e);
  return rm;
}

base::Result<RouteMessages> Service::CreateRouteMessages(std::string_view route, const pb::QueueMessage& msg) const {
  RouteMessages rm{router_->GetRoutes(route), {}, {}, {}};
  if (base::Error e = rm.processQueueMessageRouting(msg)) return base::Unexpected(e);
  return rm;
}

base::Result<std::shared_ptr<Service>> CreateRoutingService(const base::Context& ctx, const config::Config& cfg) {
  const config::RoutingConfig& rc = cfg.Routing;
  std::shared_ptr<pkg::routing::Provider> provider;
  // The first source set is the only one tried: malformed Data is an error even when FilePath is
  // valid. With none set the provider stays null and the service is built without a table.
  if (!rc.Data.empty())
    provider = std::make_shared<pkg::routing::MemoryProvider>(rc.Data);
  else if (!rc.FilePath.empty())
    provider = std::make_shared<pkg::routing::FileProvider>(rc.FilePath);
  else if (!rc.Url.empty())
    provider = std::make_shared<pkg::routing::WebServiceProvider>(ctx, rc.Url);
  // Whole seconds; bounded so the conversion to nanoseconds cannot overflow.
  constexpr int64_t kMaxReloadSeconds = int64_t{100} * 365 * 24 * 3600;
  // The cap is 3,153,600,000 seconds, or about 3.15e18 nanoseconds, below the 64-bit limit of
  // about 9.22e18.
  base::Duration interval = std::chrono::seconds(std::min(rc.AutoReload, kMaxReloadSeconds));
  auto controller = pkg::routing::NewRoutingController(ctx, std::move(provider), interval);
  if (!controller) return base::Unexpected(controller.error());
  return std::make_shared<Service>(std::move(*controller));
}

namespace {
base::Mutex slot_mu;
std::shared_ptr<Service> slot;
}  // namespace

void SetProcessService(std::shared_ptr<Service> s) {
  std::lock_guard l(slot_mu);
  slot = std::move(s);
}

// Hands out a shared owner, so the caller's service stays alive even if the slot is replaced right
// afterwards.
std::shared_ptr<Service> ProcessService() {
  std::lock_guard l(slot_mu);
  return slot;
}

}  // namespace torvan::services::routing
