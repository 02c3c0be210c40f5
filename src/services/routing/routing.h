// The routing service: turns one message whose channel is a route string into
// the messages actually sent, one copy per destination, each of its
// destination's kind and tagged "X-TORVAN-ROUTED" = "true".
//
//   auto svc = CreateRoutingService(ctx, cfg);          // from the Routing section
//   auto rm = (*svc)->CreateRouteMessages(event.Channel, event);
//   // rm->Events, rm->EventsStore, rm->QueueMessages: the copies to send
//
// When CreateRouteMessages succeeds, the list of the incoming message's own
// kind is not empty and its first element is the copy for the first
// destination of that kind, default destinations first: the caller sends that
// one in its own task and reports its result.
//
// Safe for concurrent use by many tasks; the copies belong to the caller and
// share no bytes with the incoming message or with each other.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "pkg/routing/controller.h"
#include "pkg/routing/route.h"
#include "protobuf/torvan_go.h"

namespace torvan::services::routing {

namespace base = torvan::base;
namespace pb = torvan::protobuf;

inline constexpr std::string_view kRoutedTag = "X-TORVAN-ROUTED";

inline const base::Error ErrNoEventsDestination =
    base::Error::New("no valid events channel destination was found in routes");
inline const base::Error ErrNoEventsStoreDestination =
    base::Error::New("no valid events_store channel destination was found in routes");
inline const base::Error ErrNoQueueDestination =
    base::Error::New("no valid queue message channel destination was found in routes");

// The result for one routed message.
struct RouteMessages {
  pkg::routing::Route Route;
  std::vector<pb::Event> Events;       // Store clear
  std::vector<pb::Event> EventsStore;  // Store set
  std::vector<pb::QueueMessage> QueueMessages;

  // Fill the lists for an event, an events-store event and a queue message:
  // the message's own kind first (default destinations, then its prefixed
  // ones), failing when that gives none, then the other kinds.
  base::Error processEventsRouting(const pb::Event& in);
  base::Error processEventsStoreRouting(const pb::Event& in);
  base::Error processQueueMessageRouting(const pb::QueueMessage& in);
};

// The queue-message copy of a queue message, still carrying its Channel: the
// identifier, client, metadata, body and tags (plus the routed tag), and a new
// Policy with the four limits when the message has one; no Attributes.
pb::QueueMessage copyQueueMessageToQueueMessage(const pb::QueueMessage& in);

class Service {
 public:
  explicit Service(std::shared_ptr<pkg::routing::Controller> router) : router_(std::move(router)) {}

  // An Event goes by its Store flag to the events or the events-store
  // processing, a QueueMessage to the queue processing.
  base::Result<RouteMessages> CreateRouteMessages(std::string_view route, const pb::Event& msg) const;
  base::Result<RouteMessages> CreateRouteMessages(std::string_view route, const pb::QueueMessage& msg) const;
  // Any other record: the parsed route and empty lists.
  template <class M>
  base::Result<RouteMessages> CreateRouteMessages(std::string_view route, const M&) const {
    return RouteMessages{router_->GetRoutes(route), {}, {}, {}};
  }
  void Close() {}

  const std::shared_ptr<pkg::routing::Controller>& router() const { return router_; }

 private:
  std::shared_ptr<pkg::routing::Controller> router_;
};

// Builds the service from the Routing section: the first non-empty of Data
// (a MemoryProvider), FilePath (a FileProvider) and Url (a WebServiceProvider
// bound to `ctx`), reloading every AutoReload seconds until `ctx` ends;
// Enable is not consulted. A failed first load is returned unchanged and no
// service exists.
base::Result<std::shared_ptr<Service>> CreateRoutingService(const base::Context& ctx, const config::Config& cfg);

// The process-wide slot that the start order fills before the pattern
// service takes it; empty when the service failed to start. Safe for
// concurrent use.
void SetProcessService(std::shared_ptr<Service> s);
std::shared_ptr<Service> ProcessService();

}  // namespace torvan::services::routing
