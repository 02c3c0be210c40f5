// The message operations of the pattern service: shutdown refusal, routing
// fan-out, access checks, then the pattern's chain or a subscriber's client.
#include <fmt/format.h>

#include "base/go.h"
#include "broker/pkg/nuid/nuid.h"
#include "pkg/entities/errors.h"
#include "services/array/array.h"

namespace torvan::services::array {

namespace entities = torvan::pkg::entities;

namespace {

// Takes the public send and subscribe calls, refuses them once shutdown has begun, bounds their
// names, checks access and hands them to a sender chain or to a client made for the subscriber. A
// routable event channel takes a detour: the router expands the event into copies, the first is
// sent in the caller's task and gives the result, and the rest go out in background tasks. The
// copies re-enter through the lower-case send methods, so each one meets the shutdown and access
// checks again. Subscriptions create a client, wrap the receive call in a logging chain and return
// the key that DeleteClient accepts.
constexpr std::string_view kEventLine = "error sending routed event to events channel %s: %s";
constexpr std::string_view kEventStoreLine = "error sending routed event_store to events_store channel %s: %s";
constexpr std::string_view kQueueLine = "error sending routed queue message to queue channel %s: %s";

}  // namespace

// Copies sent after the call was answered act as the caller (claims, the
// in-process marker) but do not end with the call: each waits for its
// store's answer as long as its connection allows, and a failure is logged
// as that copy's, not as the caller's going away.
base::Context CopiesContext(const base::Context& ctx) {
  // Starts from an empty context rather than a child of ctx, so neither the caller's cancellation
  // nor its deadline carries over; what the copies need must be added by hand.
  base::Context c;
  if (auto claims = authentication::ClaimsFrom(ctx)) c = authentication::WithClaims(c, std::move(claims));
  // Without the marker, authorizeRecord would put an in-process caller's copies through the
  // reserved-channel and access checks that its first copy skipped.
  if (HasInProcessMarker(ctx)) c = WithInProcessMarker(c);
  return c;
}

// Checks the whole fan-out before anything is sent, so one malformed copy refuses the operation
// with nothing delivered. With two good events and one bad queue message, neither event goes out.
// An empty error means all passed.
base::Error ValidateCopies(const routing::RouteMessages& rm) {
  for (const auto& e : rm.Events)
    if (base::Error err = pkg::client::ValidateEventMessage(e)) return err;
  for (const auto& e : rm.EventsStore)
    if (base::Error err = pkg::client::ValidateEventsStoreMessage(e)) return err;
  for (const auto& m : rm.QueueMessages) {
    // Queue copies get a name-bounds check on top of their validation, since they come from the
    // router and have not passed a public entry point's check.
    if (base::Error err = pkg::client::ValidateQueueMessage(m)) return err;
    if (base::Error err = pkg::client::CheckNameBounds(m)) return err;
  }
  return {};
}

// The order of the tests matters. In-process calls pass before the reserved-channel test, so the
// server can use its own internal channels, and that test comes before the service test, so
// reserved names stay refused when no authorization service is set.
base::Error Array::authorizeRecord(const base::Context& ctx, const pkg::authorization::ControlRecord& rec) const {
  if (HasInProcessMarker(ctx)) return {};
  // The internal channels carry monitor registrations, reports and cluster
  // requests: a client that could send or subscribe there could forge them.
  if (IsReservedChannel(rec.Channel)) return entities::ErrAccessDenied;
  if (!authorizationService_) return {};
  auto claims = authentication::ClaimsFrom(ctx);
  // Caller receives a bare pointer, null when the context has no claims; the local claims variable
  // keeps the object alive until Authorize returns.
  return authorizationService_->Authorize(rec, authorization::Caller{claims.get(), &IsReplySubject});
}

// A message whose policy names a MaxReceiveQueue can end up on a second queue, so the sender needs
// write access there too. For example, a message for "orders" with MaxReceiveQueue "orders-dead"
// is checked once for each name; without the second check the policy would be a way around the
// access rules.
base::Error Array::authorizeQueueMessage(const base::Context& ctx, const pb::QueueMessage& m) const {
  if (base::Error err = Authorize(ctx, m)) return err;
  if (!m.Policy || m.Policy->MaxReceiveQueue.empty()) return {};
  pkg::authorization::ControlRecord dead;
  dead.Resource = std::string(pkg::authorization::kQueues);
  dead.ClientID = m.ClientID;
  dead.Channel = m.Policy->MaxReceiveQueue;
  dead.Write = true;
  return authorizeRecord(ctx, dead);
}

// Events.

base::Result<pb::Result> Array::SendEvents(const base::Context& ctx, pb::Event& event) {
  if (isShutdown_.load()) return base::Unexpected(entities::ErrShutdownMode);
  // Runs before routing, so an overlong name is refused before the router parses the channel.
  if (base::Error err = pkg::client::CheckNameBounds(event, false)) return base::Unexpected(err);
  if (IsRoutable(event.Channel)) return processEventsRoutingMessages(ctx, event, false);
  return sendEvents(ctx, event);
}

// Same path as SendEvents, with the store flag true for the bounds check, the fan-out and the
// direct send.
base::Result<pb::Result> Array::SendEventsStore(const base::Context& ctx, pb::Event& event) {
  if (isShutdown_.load()) return base::Unexpected(entities::ErrShutdownMode);
  if (base::Error err = pkg::client::CheckNameBounds(event, true)) return base::Unexpected(err);
  if (IsRoutable(event.Channel)) return processEventsRoutingMessages(ctx, event, true);
  return sendEventsStore(ctx, event);
}

// Each path ends in one call of done. Refusals and routed events answer before this method
// returns, and a routed event also holds the caller until its first copy is answered; a plain
// event is answered later from the client's callback. The shared pointer keeps the event alive
// until then.
void Array::SendEventsStoreAsync(const base::Context& ctx, std::shared_ptr<pb::Event> event,
                                 pkg::client::RivuClient::StoreAnswer done) {
  if (isShutdown_.load()) return done(base::Unexpected(entities::ErrShutdownMode));
  if (base::Error err = pkg::client::CheckNameBounds(*event, true)) return done(base::Unexpected(err));
  if (IsRoutable(event->Channel)) return done(processEventsRoutingMessages(ctx, *event, true));
  if (base::Error err = Authorize(ctx, *event)) return done(base::Unexpected(err));
  // The events-store chain's steps, with the answer reported when it comes.
  if (base::Error err = EventsStoreStorageRefusal(*storage_)) {
    // A storage refusal is reported to metrics and log like a real answer, then passed on; r is
    // moved last because the report still reads it.
    base::Result<pb::Result> r = base::Unexpected(err);
    ReportEventsStoreAnswer(opts_.exporter, logger_, *event, r);
    return done(std::move(r));
  }
  auto client = sharedStoreClient_->Get();
  // The engine itself rides with the answer, not copies of its exporter and
  // logger (a logger's copy is a string's): one pointer more per event.
  client->SendEventsStoreAsync(*event, [self = shared_from_this(), event,
                                        done = std::move(done)](base::Result<pb::Result> r) {
    {
      // On the streaming client's read loop, which must not wait for room
      // in the metrics queue (a full one drops the report, counted).
      metrics::NoWaitReports no_wait;
      ReportEventsStoreAnswer(self->opts_.exporter, self->logger_, *event, r);
    }
    // Called after the inner block closes, so the no-wait setting covers the report and not
    // whatever done does.
    done(std::move(r));
  });
}

base::Result<pb::Result> Array::sendEvents(const base::Context& ctx, pb::Event& event) {
  // Repeated although the public methods test it, because background copies enter here directly
  // and may run after shutdown has begun.
  if (isShutdown_.load()) return base::Unexpected(entities::ErrShutdownMode);
  if (base::Error err = Authorize(ctx, event)) return base::Unexpected(err);
  return eventSender_->SendEvents(ctx, event);
}

base::Result<pb::Result> Array::sendEventsStore(const base::Context& ctx, pb::Event& event) {
  if (isShutdown_.load()) return base::Unexpected(entities::ErrShutdownMode);
  if (base::Error err = Authorize(ctx, event)) return base::Unexpected(err);
  return eventsStoreSender_->SendEventsStore(ctx, event);
}

base::Result<pb::Result> Array::processEventsRoutingMessages(const base::Context& ctx, pb::Event& event,
                                                             bool store) {
  // A routable channel cannot be sent as it stands, so without a router the call fails instead of
  // falling back to a direct send.
  if (!router_) return base::Unexpected(ErrNoRouter);
  // The routing service picks the list by the Store flag; the operation
  // decides the kind, whatever the caller set.
  pb::Event in = event;
  // Set on the local copy, so the caller's event keeps its own flag.
  in.Store = store;
  auto rm = router_->CreateRouteMessages(in.Channel, in);
  if (!rm) return base::Unexpected(rm.error());
  // Both names are references into rm, split by the kind of the operation. For a store call routed
  // to two events-store channels and one events channel, own holds two and other holds one: the
  // first store copy is sent here, the second later as a store event, and the remaining one later
  // as a plain event.
  std::vector<pb::Event>& own = store ? rm->EventsStore : rm->Events;
  std::vector<pb::Event>& other = store ? rm->Events : rm->EventsStore;
  // Destinations of the other kind or queues do not make up for an empty own list, because the
  // operation's result has to come from a copy of its own kind.
  if (own.empty()) return base::Unexpected(store ? routing::ErrNoEventsStoreDestination : routing::ErrNoEventsDestination);
  if (base::Error err = ValidateCopies(*rm)) return base::Unexpected(err);
  // The first copy in the caller's task: its result is the operation's.
  auto first = store ? sendEventsStore(ctx, own.front()) : sendEvents(ctx, own.front());
  // When the first copy fails the others are not sent, so a caller that sees an error can retry
  // without duplicating background copies of this attempt.
  if (!first) return first;
  if (own.size() > 1) {
    // Moves from the second element on; the front has already been sent and must not go out twice.
    std::vector<pb::Event> rest(std::make_move_iterator(own.begin() + 1), std::make_move_iterator(own.end()));
    sendCopiesLater(ctx, std::move(rest), store, store ? kEventStoreLine : kEventLine);
  }
  if (!other.empty()) sendCopiesLater(ctx, std::move(other), !store, store ? kEventLine : kEventStoreLine);
  if (!rm->QueueMessages.empty()) sendQueueCopiesLater(ctx, std::move(rm->QueueMessages), kQueueLine);
  return first;
}

void Array::sendCopiesLater(const base::Context& ctx, std::vector<pb::Event> copies, bool store,
                            std::string_view failLine) {
  // One task sends the whole list in order, each copy waiting for the one before. The context is
  // built before the task starts, while ctx is still valid, and self keeps the Array alive until
  // the list is done. The lambda is mutable because the send methods take the event by non-const
  // reference.
  base::Go([self = shared_from_this(), ctx = CopiesContext(ctx), copies = std::move(copies), store, failLine]() mutable {
    for (auto& c : copies) {
      auto r = store ? self->sendEventsStore(ctx, c) : self->sendEvents(ctx, c);
      // A failed copy is logged and the loop goes on, so one bad destination does not hold back
      // the rest. The argument order, channel then error text, must match the format lines above.
      if (!r) self->logger_.Errorf(failLine, c.Channel, r.error().Text());
    }
  });
}

// Queries, commands, responses: never routed.

base::Result<pb::Response> Array::SendQuery(const base::Context& ctx, pb::Request& request) {
  if (isShutdown_.load()) return base::Unexpected(entities::ErrShutdownMode);
  if (base::Error err = pkg::client::CheckNameBounds(request)) return base::Unexpected(err);
  // Access is checked on the request's own channel, which is final here since no routing can
  // change it.
  if (base::Error err = Authorize(ctx, request)) return base::Unexpected(err);
  return querySender_->SendQuery(ctx, request);
}

base::Result<pb::Response> Array::SendCommand(const base::Context& ctx, pb::Request& request) {
  if (isShutdown_.load()) return base::Unexpected(entities::ErrShutdownMode);
  if (base::Error err = pkg::client::CheckNameBounds(request)) return base::Unexpected(err);
  if (base::Error err = Authorize(ctx, request)) return base::Unexpected(err);
  return commandSender_->SendCommand(ctx, request);
}

// Returns a bare error, where empty means sent; the steps keep the order of the other sends.
base::Error Array::SendResponse(const base::Context& ctx, pb::Response& response) {
  if (isShutdown_.load()) return entities::ErrShutdownMode;
  if (base::Error err = pkg::client::CheckNameBounds(response)) return err;
  if (base::Error err = Authorize(ctx, response)) return err;
  return responseSender_->SendResponse(ctx, response);
}

// Subscriptions.

namespace {

// A queue in front of the subscriber's own that drops records of reserved
// channels. It relays on the delivery task (the ready callback runs there),
// waiting for room in the subscriber's queue at most the client's delivery
// wait, as the client itself would; the end of the inner queue (a lost
// connection) is passed on after what it held.
template <class T>
struct Relay {
  // Held across the wait in Offer too, so a second ready callback blocks until the current one has
  // drained the queue.
  base::Mutex mu;  // one hand-over at a time, so order and the end are kept
  std::shared_ptr<pkg::client::SubQueue<T>> out;
  base::Context ctx;
  base::Duration wait;
  pkg::logging::Logger log;
  // The warning text for a record dropped on timeout; it differs by subscription kind.
  std::string dropText;
};

// Returns the queue the client fills; its callback forwards into r->out. The callback owns the
// relay state, so that lives as long as the callback does.
template <class T>
std::shared_ptr<pkg::client::SubQueue<T>> MakeRelay(std::shared_ptr<Relay<T>> r) {
  auto in = std::make_shared<pkg::client::SubQueue<T>>(1);
  // The callback is stored in the queue itself, so a shared pointer captured there would form a
  // cycle and the queue would never be freed.
  std::weak_ptr<pkg::client::SubQueue<T>> weak = in;
  in->SetReadyCallback([r, weak] {
    auto in = weak.lock();
    if (!in) return;
    std::lock_guard<base::Mutex> l(r->mu);
    // Drains until TryPop finds nothing, so several records behind one ready signal are all
    // relayed.
    while (auto item = in->TryPop()) {
      if (IsReservedChannel(item->Channel)) continue;
      // Copied before the item is moved into Offer, because the timeout warning still needs the
      // name.
      std::string channel = item->Channel;
      auto st = r->out->Offer(std::move(*item), r->ctx, r->wait);
      // A timeout costs this one record; the loop continues with the next.
      if (st == pkg::client::OfferStatus::kTimeout) r->log.Warnw(r->dropText, "channel", channel);
      // A closed subscriber queue can take nothing more, so the inner queue is closed as well and
      // the remaining records are left unrelayed.
      if (st == pkg::client::OfferStatus::kClosed) {
        in->Close();
        return;
      }
    }
    // Tested after the drain, so the subscriber gets the records that were queued before it sees
    // the end and its error.
    if (in->Done()) r->out->Fail(in->Err());
  });
  return in;
}

}  // namespace

// A wildcard pattern can pass the access check and still match reserved channels, so such a
// subscription has its records checked one by one through a relay. In-process subscribers and
// patterns that cannot match a reserved channel get their queue back unchanged, with no extra hop.
template <class Q>
Q Array::filterReserved(const base::Context& ctx, const pb::Subscribe& sub, Q q, std::string_view dropText) const {
  if (HasInProcessMarker(ctx) || !PatternMayMatchReserved(sub.Channel)) return q;
  using T = typename Q::element_type;
  using Item = std::remove_cvref_t<decltype(*std::declval<T&>().TryPop())>;
  auto r = std::make_shared<Relay<Item>>();
  r->out = std::move(q);
  r->ctx = ctx;
  // A zero or negative configured deadline falls back to the client's default write deadline.
  r->wait = opts_.clientDeadline.count() > 0 ? opts_.clientDeadline : pkg::client::kDefaultWriteDeadline;
  r->log = logger_;
  r->dropText = std::string(dropText);
  return MakeRelay<Item>(std::move(r));
}

base::Result<std::string> Array::SubscribeEvents(const base::Context& ctx, const pb::Subscribe& sub,
                                                 EventQueuePtr q) {
  if (isShutdown_.load()) return base::Unexpected(entities::ErrShutdownMode);
  if (base::Error err = pkg::client::CheckNameBounds(sub, false)) return base::Unexpected(err);
  if (base::Error err = Authorize(ctx, sub)) return base::Unexpected(err);
  // A fresh key for each subscription lets several with the same ClientID have separate clients.
  // It is also the return value, which identifies the client for DeleteClient.
  std::string key = broker::pkg::nuid::Next();
  auto c = NewClient(ctx, key, sub.ClientID);
  if (!c) return base::Unexpected(c.error());
  auto client = *c;
  // The receiver lambda holds its own copy of the client handle; the logging step wraps the call,
  // so the outcome of the subscribe is seen there.
  auto r = Chain<EventsReceiver>(MakeEventsReceiverFunc([client](const base::Context& x, const pb::Subscribe& s,
                                                                 EventQueuePtr eq) {
                                   return client->SubscribeToEvents(x, s, std::move(eq));
                                 }),
                                 {EventsReceiverLogging(logger_)});
  // Must come before the subscribe call, since the client delivers into whatever queue it is given
  // there.
  q = filterReserved(ctx, sub, std::move(q), "events message dropped due to slow consumer");
  if (base::Error err = r->SubscribeToEvents(ctx, sub, std::move(q))) {
    (void)DeleteClient(key);
    return base::Unexpected(err);
  }
  return key;
}

// Here the client is keyed by sub.ClientID and that same ID is returned, unlike the generated keys
// of the other subscriptions.
base::Result<std::string> Array::SubscribeEventsStore(const base::Context& ctx, const pb::Subscribe& sub,
                                                      EventQueuePtr q) {
  if (isShutdown_.load()) return base::Unexpected(entities::ErrShutdownMode);
  if (base::Error err = pkg::client::CheckNameBounds(sub, true)) return base::Unexpected(err);
  if (base::Error err = Authorize(ctx, sub)) return base::Unexpected(err);
  auto c = NewStoreClient(ctx, sub.ClientID);
  // A failed creation returns without DeleteClient, so the cleanup by ClientID below runs just for
  // a client this call obtained.
  if (!c) return base::Unexpected(c.error());
  auto client = *c;
  auto r = Chain<EventsStoreReceiver>(
      MakeEventsStoreReceiverFunc([client](const base::Context& x, const pb::Subscribe& s, EventQueuePtr eq) {
        return client->SubscribeToEventsStore(x, s, std::move(eq));
      }),
      {EventsStoreReceiverLogging(logger_)});
  // Events-store channels take no wildcards, so no filter is needed.
  if (base::Error err = r->SubscribeToEventsStore(ctx, sub, std::move(q))) {
    (void)DeleteClient(sub.ClientID);
    return base::Unexpected(err);
  }
  return sub.ClientID;
}

// Follows SubscribeEvents step for step with a request queue: checks first, then a client under a
// fresh key, the reserved-channel filter and the subscribe.
base::Result<std::string> Array::SubscribeToQueries(const base::Context& ctx, const pb::Subscribe& sub,
                                                    RequestQueuePtr q) {
  if (isShutdown_.load()) return base::Unexpected(entities::ErrShutdownMode);
  if (base::Error err = pkg::client::CheckNameBounds(sub, false)) return base::Unexpected(err);
  if (base::Error err = Authorize(ctx, sub)) return base::Unexpected(err);
  std::string key = broker::pkg::nuid::Next();
  auto c = NewClient(ctx, key, sub.ClientID);
  if (!c) return base::Unexpected(c.error());
  auto client = *c;
  auto r = Chain<QueryReceiver>(MakeQueryReceiverFunc([client](const base::Context& x, const pb::Subscribe& s,
                                                               RequestQueuePtr rq) {
                                  return client->SubscribeToQueries(x, s, std::move(rq));
                                }),
                                {QueryReceiverLogging(logger_)});
  q = filterReserved(ctx, sub, std::move(q), "query request dropped due to slow consumer");
  if (base::Error err = r->SubscribeToQueries(ctx, sub, std::move(q))) {
    (void)DeleteClient(key);
    // The client was created before the subscribe was tried, so it is deleted here; the caller
    // gets an error and no key to do it with.
    return base::Unexpected(err);
  }
  return key;
}

// Differs from SubscribeToQueries in the receiver chain, the client call and the drop text; the
// same key and cleanup rules hold.
base::Result<std::string> Array::SubscribeToCommands(const base::Context& ctx, const pb::Subscribe& sub,
                                                     RequestQueuePtr q) {
  if (isShutdown_.load()) return base::Unexpected(entities::ErrShutdownMode);
  if (base::Error err = pkg::client::CheckNameBounds(sub, false)) return base::Unexpected(err);
  if (base::Error err = Authorize(ctx, sub)) return base::Unexpected(err);
  std::string key = broker::pkg::nuid::Next();
  auto c = NewClient(ctx, key, sub.ClientID);
  if (!c) return base::Unexpected(c.error());
  auto client = *c;
  auto r = Chain<CommandReceiver>(MakeCommandReceiverFunc([client](const base::Context& x, const pb::Subscribe& s,
                                                                   RequestQueuePtr rq) {
                                    return client->SubscribeToCommands(x, s, std::move(rq));
                                  }),
                                  {CommandReceiverLogging(logger_)});
  q = filterReserved(ctx, sub, std::move(q), "command request dropped due to slow consumer");
  if (base::Error err = r->SubscribeToCommands(ctx, sub, std::move(q))) {
    (void)DeleteClient(key);
    return base::Unexpected(err);
  }
  return key;
}

}  // namespace torvan::services::array
