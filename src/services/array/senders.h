// The member interfaces through which the pattern service reaches its
// internal clients, one operation each, and their function adapters.
//
// Each pattern reaches its client through a chain: a base member (the client
// itself, bound into an adapter) wrapped by decorators applied in list order,
// so the last decorator of the list is the outermost and sees each call first:
//
//   auto s = Chain<EventsSender>(EventsSenderFunc(bound_client_send),
//                                {EventsSenderMetrics(exporter), EventsSenderLogging(log)});
//   s->SendEvents(ctx, event);   // Logging, then Metrics, then the client
//
// Members keep no per-call state: one chain built at start serves every task
// at once. A send may fill fields of the caller's record (a missing event or
// request identifier), so records are passed by reference.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "protobuf/torvan_go.h"

namespace torvan::services::array {

namespace base = torvan::base;
namespace pb = torvan::protobuf;

class EventsSender {
 public:
  virtual ~EventsSender() = default;
  virtual base::Result<pb::Result> SendEvents(const base::Context& ctx, pb::Event& event) = 0;
};

class EventsStoreSender {
 public:
  virtual ~EventsStoreSender() = default;
  virtual base::Result<pb::Result> SendEventsStore(const base::Context& ctx, pb::Event& event) = 0;
};

class QuerySender {
 public:
  virtual ~QuerySender() = default;
  virtual base::Result<pb::Response> SendQuery(const base::Context& ctx, pb::Request& request) = 0;
};

class CommandSender {
 public:
  virtual ~CommandSender() = default;
  virtual base::Result<pb::Response> SendCommand(const base::Context& ctx, pb::Request& request) = 0;
};

class ResponseSender {
 public:
  virtual ~ResponseSender() = default;
  virtual base::Error SendResponse(const base::Context& ctx, pb::Response& response) = 0;
};

// A failed send travels inside the result; there is no error value.
class QueueSender {
 public:
  virtual ~QueueSender() = default;
  virtual pb::SendQueueMessageResult SendQueueMessage(const base::Context& ctx, pb::QueueMessage& message) = 0;
};

class QueueBatchSender {
 public:
  virtual ~QueueBatchSender() = default;
  virtual base::Result<pb::QueueMessagesBatchResponse> SendQueueMessagesBatch(
      const base::Context& ctx, pb::QueueMessagesBatchRequest& request) = 0;
};

class QueueReceiver {
 public:
  virtual ~QueueReceiver() = default;
  virtual base::Result<pb::ReceiveQueueMessagesResponse> ReceiveQueueMessages(
      const base::Context& ctx, const pb::ReceiveQueueMessagesRequest& request) = 0;
};

// Its operation is AckAll: C++ does not let a member share its class's name.
class AckAllQueueMessages {
 public:
  virtual ~AckAllQueueMessages() = default;
  virtual base::Result<pb::AckAllQueueMessagesResponse> AckAll(
      const base::Context& ctx, const pb::AckAllQueueMessagesRequest& request) = 0;
};

// Function adapters: a callable with the operation's signature that is the
// member; it passes its result back unchanged.
#define TORVAN_ARRAY_FUNC_ADAPTER(Iface, Op, Ret, Arg)                                        \
  class Iface##Func final : public Iface {                                                    \
   public:                                                                                    \
    using Fn = std::function<Ret(const base::Context&, Arg)>;                                 \
    explicit Iface##Func(Fn fn) : fn_(std::move(fn)) {}                                        \
    Ret Op(const base::Context& ctx, Arg a) override { return fn_(ctx, a); }                  \
                                                                                              \
   private:                                                                                   \
    Fn fn_;                                                                                   \
  };                                                                                          \
  inline std::shared_ptr<Iface> Make##Iface##Func(Iface##Func::Fn fn) {                       \
    return std::make_shared<Iface##Func>(std::move(fn));                                      \
  }

TORVAN_ARRAY_FUNC_ADAPTER(EventsSender, SendEvents, base::Result<pb::Result>, pb::Event&)
TORVAN_ARRAY_FUNC_ADAPTER(EventsStoreSender, SendEventsStore, base::Result<pb::Result>, pb::Event&)
TORVAN_ARRAY_FUNC_ADAPTER(QuerySender, SendQuery, base::Result<pb::Response>, pb::Request&)
TORVAN_ARRAY_FUNC_ADAPTER(CommandSender, SendCommand, base::Result<pb::Response>, pb::Request&)
TORVAN_ARRAY_FUNC_ADAPTER(ResponseSender, SendResponse, base::Error, pb::Response&)
TORVAN_ARRAY_FUNC_ADAPTER(QueueSender, SendQueueMessage, pb::SendQueueMessageResult, pb::QueueMessage&)
TORVAN_ARRAY_FUNC_ADAPTER(QueueBatchSender, SendQueueMessagesBatch, base::Result<pb::QueueMessagesBatchResponse>,
                          pb::QueueMessagesBatchRequest&)
TORVAN_ARRAY_FUNC_ADAPTER(QueueReceiver, ReceiveQueueMessages, base::Result<pb::ReceiveQueueMessagesResponse>,
                          const pb::ReceiveQueueMessagesRequest&)
TORVAN_ARRAY_FUNC_ADAPTER(AckAllQueueMessages, AckAll, base::Result<pb::AckAllQueueMessagesResponse>,
                          const pb::AckAllQueueMessagesRequest&)

// A decorator: a function from a member to a new member of the same interface.
template <class I>
using Decorator = std::function<std::shared_ptr<I>(std::shared_ptr<I>)>;

// Applies the decorators in list order, each wrapping the member built so
// far: the last one is the outermost.
template <class I>
std::shared_ptr<I> Chain(std::shared_ptr<I> base, std::initializer_list<Decorator<I>> decorators) {
  for (const auto& d : decorators) base = d(std::move(base));
  return base;
}

}  // namespace torvan::services::array
