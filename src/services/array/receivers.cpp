/*
 * Wraps each of the four kinds of subscription in a decorator that logs its outcome. A decorator
 * captures the logger and, when Chain applies it, the next receiver; the adapter it returns runs
 * once per subscribe call. That call passes the queue on to the next receiver, waits for its
 * answer, writes one line and returns the error unchanged, so logging never alters the result.
 */
#include "services/array/receivers.h"

namespace torvan::services::array {

// The logger is captured by value at both levels, so the finished receiver doesn't depend on the
// caller's logger object.
Decorator<EventsReceiver> EventsReceiverLogging(pkg::logging::Logger log) {
  return [log](std::shared_ptr<EventsReceiver> next) {
    return MakeEventsReceiverFunc([log, next](const base::Context& ctx, const pb::Subscribe& s, EventQueuePtr q) {
      // The queue is moved on here, so the log lines below may use only the subscription record.
      base::Error err = next->SubscribeToEvents(ctx, s, std::move(q));
      if (err)
        log.Errorw("subscribe to a pub/sub events error", "channel", s.Channel, "group", s.Group, "client_id",
                   s.ClientID, "error", err);
      else
        log.Infow("subscribe to a pub/sub events", "channel", s.Channel, "group", s.Group, "client_id", s.ClientID);
      return err;
    });
  };
}

Decorator<EventsStoreReceiver> EventsStoreReceiverLogging(pkg::logging::Logger log) {
  return [log](std::shared_ptr<EventsStoreReceiver> next) {
    return MakeEventsStoreReceiverFunc(
        [log, next](const base::Context& ctx, const pb::Subscribe& s, EventQueuePtr q) {
          // Only the success line adds the store's start type and its value, which show where the
          // replay was asked to begin.
          base::Error err = next->SubscribeToEventsStore(ctx, s, std::move(q));
          if (err)
            log.Errorw("subscribe to a pub/sub events store error", "channel", s.Channel, "group", s.Group,
                       "client_id", s.ClientID, "error", err);
          else
            log.Infow("subscribe to a pub/sub events store", "channel", s.Channel, "group", s.Group, "client_id",
                      s.ClientID, "type", pb::String(s.EventsStoreTypeData), "type_value", s.EventsStoreTypeValue);
          return err;
        });
  };
}

Decorator<QueryReceiver> QueryReceiverLogging(pkg::logging::Logger log) {
  return [log](std::shared_ptr<QueryReceiver> next) {
    return MakeQueryReceiverFunc([log, next](const base::Context& ctx, const pb::Subscribe& s, RequestQueuePtr q) {
      // Requests arrive on the queue later; the error covers just the act of subscribing.
      base::Error err = next->SubscribeToQueries(ctx, s, std::move(q));
      if (err)
        log.Errorw("subscribe to cqrs query", "channel", s.Channel, "group", s.Group, "client_id", s.ClientID,
                   "error", err);
      else
        log.Infow("subscribe to cqrs query", "channel", s.Channel, "group", s.Group, "client_id", s.ClientID);
      return err;
    });
  };
}

Decorator<CommandReceiver> CommandReceiverLogging(pkg::logging::Logger log) {
  return [log](std::shared_ptr<CommandReceiver> next) {
    return MakeCommandReceiverFunc(
        [log, next](const base::Context& ctx, const pb::Subscribe& s, RequestQueuePtr q) {
          base::Error err = next->SubscribeToCommands(ctx, s, std::move(q));
          // An Error converts to true when it holds a failure.
          if (err)
            log.Errorw("subscribe to cqrs command error", "channel", s.Channel, "group", s.Group, "client_id",
                       s.ClientID, "error", err);
          else
            log.Infow("subscribe to cqrs command", "channel", s.Channel, "group", s.Group, "client_id", s.ClientID);
          return err;
        });
  };
}

}  // namespace torvan::services::array
