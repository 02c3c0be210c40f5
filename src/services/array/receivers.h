// The member interfaces of the four subscriptions and their adapters. A
// subscription hands decoded records to a queue its caller owns; the
// receiver returns once the subscription is made (or refused).
#pragma once

#include "pkg/client/client.h"
#include "pkg/logging/logger.h"
#include "services/array/senders.h"

namespace torvan::services::array {

using EventQueuePtr = pkg::client::EventQueuePtr;
using RequestQueuePtr = pkg::client::RequestQueuePtr;

// Has the same shape as EventsStoreReceiver, yet is a type of its own, so a chain or decorator for
// one can't be given the other by mistake.
class EventsReceiver {
 public:
  virtual ~EventsReceiver() = default;
  // An empty error means the subscription is made; the records then arrive through q. The queue
  // pointer is taken by value so that each layer can move it to the next.
  virtual base::Error SubscribeToEvents(const base::Context& ctx, const pb::Subscribe& sub, EventQueuePtr q) = 0;
};

class EventsStoreReceiver {
 public:
  virtual ~EventsStoreReceiver() = default;
  // The start position for stored events travels inside sub, which is why the signature needs no
  // further argument.
  virtual base::Error SubscribeToEventsStore(const base::Context& ctx, const pb::Subscribe& sub,
                                             EventQueuePtr q) = 0;
};

class QueryReceiver {
 public:
  virtual ~QueryReceiver() = default;
  // Delivers requests, not events, hence the other queue type. Responses have no place in this
  // interface.
  virtual base::Error SubscribeToQueries(const base::Context& ctx, const pb::Subscribe& sub, RequestQueuePtr q) = 0;
};

class CommandReceiver {
 public:
  virtual ~CommandReceiver() = default;
  // Matches the query operation in its arguments and differs only in the interface it belongs to.
  virtual base::Error SubscribeToCommands(const base::Context& ctx, const pb::Subscribe& sub,
                                          RequestQueuePtr q) = 0;
};

// Differs from the adapter macro in senders.h by the queue argument, which is moved through to the
// callable. Fn must not be empty, since calling an empty std::function throws. The maker returns
// the interface type, ready for Chain, and is inline so that several sources can include this
// header.
#define TORVAN_ARRAY_RECEIVER_ADAPTER(Iface, Op, Queue)                                               \
  class Iface##Func final : public Iface {                                                            \
   public:                                                                                            \
    using Fn = std::function<base::Error(const base::Context&, const pb::Subscribe&, Queue)>;         \
    explicit Iface##Func(Fn fn) : fn_(std::move(fn)) {}                                                \
    base::Error Op(const base::Context& ctx, const pb::Subscribe& s, Queue q) override {              \
      return fn_(ctx, s, std::move(q));                                                               \
    }                                                                                                 \
                                                                                                      \
   private:                                                                                           \
    Fn fn_;                                                                                           \
  };                                                                                                  \
  inline std::shared_ptr<Iface> Make##Iface##Func(Iface##Func::Fn fn) {                               \
    return std::make_shared<Iface##Func>(std::move(fn));                                              \
  }

// Expands to the class EventsReceiverFunc and the function MakeEventsReceiverFunc; the next three
// lines follow the same pattern.
TORVAN_ARRAY_RECEIVER_ADAPTER(EventsReceiver, SubscribeToEvents, EventQueuePtr)
TORVAN_ARRAY_RECEIVER_ADAPTER(EventsStoreReceiver, SubscribeToEventsStore, EventQueuePtr)
TORVAN_ARRAY_RECEIVER_ADAPTER(QueryReceiver, SubscribeToQueries, RequestQueuePtr)
TORVAN_ARRAY_RECEIVER_ADAPTER(CommandReceiver, SubscribeToCommands, RequestQueuePtr)

// The logging decorators of the subscriptions: one line when the subscribe
// call returns (not when the subscription later ends).
Decorator<EventsReceiver> EventsReceiverLogging(pkg::logging::Logger log);
// On success this one also logs the start type and value.
Decorator<EventsStoreReceiver> EventsStoreReceiverLogging(pkg::logging::Logger log);
Decorator<QueryReceiver> QueryReceiverLogging(pkg::logging::Logger log);
Decorator<CommandReceiver> CommandReceiverLogging(pkg::logging::Logger log);

}  // namespace torvan::services::array
