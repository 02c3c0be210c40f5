// The management API's own in-process client of the messaging engine: every
// dashboard action that moves messages and every dashboard feed that
// subscribes goes through it, into the pattern service exactly as a client
// API server would go.
//
//   auto c = NewInternalClient();
//   if (auto err = c->Init(ctx, array, broker)) ...;   // follows the broker's readiness
//   auto sent = c->SendQueueMessage(ctx, req);          // req parsed by its ParseRequest
//   c->SubscribeToEvents(ctx, "orders", "", feed, errs); // records flow to feed until ctx ends
//
// Every record carries the client identifier "torvan-web-client", and every
// call but the events-store subscription carries the in-process marker on
// its context, so the pattern service skips its access rules for it. The
// identifier alone grants nothing: the marker lives only inside the process.
// The marker does not open the reserved internal channels (the monitor, the
// reports and the cluster channels): an action or feed naming one, or a
// subscription pattern that may match one, is refused with the access error.
//
// Each operation first reads the traffic flag (the broker accepts traffic)
// and refuses with its own text while it is clear.
//
// Safe for concurrent use by many tasks. Subscriptions return once they
// stand; their records then flow from a task of their own until the context
// ends, and every wait of that task (for the engine, for the feed) ends with
// the context, so a feed that goes away leaves no task or engine client
// behind. StreamQueueMessages runs in its caller's task until the context
// ends.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "pkg/api/actions/actions.h"
#include "pkg/logging/logger.h"
#include "protobuf/torvan_go.h"

#include "services/array/downstream.h"

namespace torvan::services::array {
class Array;
}
namespace torvan::services::broker {
class Service;
}

namespace torvan::services::api::actions {

namespace base = torvan::base;
namespace pb = torvan::protobuf;
namespace rec = torvan::pkg::api::actions;

inline constexpr std::string_view kClientID = "torvan-web-client";
// The name of the readiness hook on the broker supervisor, which no other
// component uses.
inline constexpr std::string_view kStateHookName = "torvan-web-client";

inline constexpr int32_t kReceiveWaitSeconds = 1;
inline constexpr int32_t kPurgeWaitSeconds = 2;
inline constexpr int32_t kStreamPollWaitMs = 3'600'000;
inline constexpr base::Duration kStreamSettleWait = std::chrono::milliseconds(200);

inline const base::Error ErrArrayNotInitialized = base::Error::New("array service is not initialized");
inline const base::Error ErrBrokerNotInitialized = base::Error::New("broker service is not initialized");

// A record's body into wire bytes: a text as its bytes, an array or object
// as compact JSON text with sorted keys and numbers written back from 64-bit
// floating-point values, binary bytes unchanged; anything else fails with
// "unsupported data type: %s".
base::Result<std::string> detectAndConvertToBytesArray(const rec::Json& body);
// Wire bytes into a record's body: one JSON object (null gives null), else
// an array whose elements are all objects, else the bytes as text (so also
// text nested deeper than rec::kMaxDepth).
rec::Json detectAndConvertToAny(std::string_view bytes);
// A wire tag map as the records' "tags" text: the map's JSON text, or empty.
std::string TagsText(const pb::Map<std::string, std::string>& tags);
// One received queue message as the dashboard shows it.
rec::ReceiveQueueMessageResponse ConvertQueueMessage(const pb::QueueMessage& m);
// The start position of an events-store subscription from the dashboard's
// type ("1" to "6") and value texts.
base::Error ParseStartPosition(std::string_view type, std::string_view value, pb::Subscribe& into);

// Hands one request of a queue stream to its downstream handler under a
// fresh id and waits, until `wait` or the end of ctx, for the answer that
// names it. Answers to earlier requests (a late answer to a settle that was
// already taken as done) are dropped, so that they are never read as this
// request's. kOk with `got` filled, kTimeout when `wait` passed, kCanceled
// when ctx ended or a queue closed.
pkg::client::OfferStatus ExchangeDownstream(const base::Context& ctx, array::DownstreamRequestQueue& requests,
                                            array::DownstreamResponseQueue& responses, pb::QueuesDownstreamRequest req,
                                            base::Deadline wait, pb::QueuesDownstreamResponse& got);

class InternalClient;
using InternalClientPtr = std::shared_ptr<InternalClient>;

// A client with its logger "torvan-web-client" and the traffic flag clear.
InternalClientPtr NewInternalClient();

class InternalClient : public std::enable_shared_from_this<InternalClient> {
  struct Tag {};

 public:
  explicit InternalClient(Tag);
  friend InternalClientPtr NewInternalClient();

  // Stores the pattern service, takes the traffic flag from the broker's
  // readiness and registers the hook that keeps it following the broker.
  base::Error Init(const base::Context& ctx, std::shared_ptr<array::Array> a,
                   std::shared_ptr<broker::Service> broker);
  // The readiness hook.
  void updateBrokerState(bool ready) { isAcceptTraffic_.store(ready); }
  bool IsAcceptTraffic() const { return isAcceptTraffic_.load(); }
  // The log to use instead of the factory's (tests).
  void SetLogger(pkg::logging::Logger l) { Logger = std::move(l); }

  base::Result<rec::SendQueueMessageResponse> SendQueueMessage(const base::Context& ctx,
                                                               const rec::SendQueueMessageRequest& req);
  base::Result<std::vector<rec::ReceiveQueueMessageResponse>> ReceiveQueueMessages(
      const base::Context& ctx, const rec::ReceiveQueueMessagesRequest& req);
  base::Result<rec::PurgeQueueChannelResponse> PurgeQueueChannel(const base::Context& ctx,
                                                                 const rec::PurgeQueueChannelRequest& req);
  base::Error SendPubSubMessage(const base::Context& ctx, const rec::SendPubSubMessageRequest& req);
  base::Result<rec::ReceiveCQRSResponse> SendCQRSMessageRequest(const base::Context& ctx,
                                                                const rec::SendCQRSMessageRequest& req);
  base::Error SendCQRSMessageResponse(const base::Context& ctx, const rec::SendCQRSMessageResponse& req);

  // The error channel is the feed's own: nothing here writes to it.
  base::Error SubscribeToEvents(const base::Context& ctx, const std::string& channel, const std::string& group,
                                base::Chan<rec::SubscribePubSubMessage> feed, base::Chan<base::Error> errs);
  base::Error SubscribeToEventsStore(const base::Context& ctx, const std::string& channel, const std::string& group,
                                     std::string_view startType, std::string_view startValue,
                                     base::Chan<rec::SubscribePubSubMessage> feed, base::Chan<base::Error> errs);
  base::Error SubscribeToCommands(const base::Context& ctx, const std::string& channel, const std::string& group,
                                  base::Chan<rec::SubscribeCQRSRequestMessage> feed, base::Chan<base::Error> errs);
  base::Error SubscribeToQueries(const base::Context& ctx, const std::string& channel, const std::string& group,
                                 base::Chan<rec::SubscribeCQRSRequestMessage> feed, base::Chan<base::Error> errs);

  // One dashboard queue stream: one message at a time, acknowledged or
  // rejected by the dashboard. Returns when ctx ends or `in` closes; the
  // message still shown then goes back to its queue.
  void StreamQueueMessages(const base::Context& ctx, base::Chan<rec::StreamQueueMessagesRequest> in,
                           base::Chan<rec::StreamQueueMessagesResponse> out);

  // Records the channel as seen now, so that the dashboard lists it.
  void CreateChannel(const base::Context& ctx, const rec::CreateChannelRequest& req);

  pkg::logging::Logger Logger;

 private:
  base::Error subscribeCQRS(const base::Context& ctx, const std::string& channel, const std::string& group,
                            base::Chan<rec::SubscribeCQRSRequestMessage> feed, bool commands);

  std::shared_ptr<array::Array> arrayService_;
  std::atomic<bool> isAcceptTraffic_{false};
  const std::string clientID_{kClientID};
};

}  // namespace torvan::services::api::actions
