/*
 * Turns dashboard requests into wire messages for the pattern service and turns its answers back
 * into dashboard records. A typical action reads the readiness flag, refuses reserved channels,
 * converts the body, calls the service under the in-process marker, then checks both the call's
 * own error and the one carried in the answer. A subscription registers a queue with the engine
 * and leaves a detached task to move records from it to the feed and undo the registration at the
 * end. The queue stream stays in its caller's loop instead and holds at most one unsettled
 * message. Init comes first: it stores the service and sets the flag that starts clear.
 */
#include "services/api/actions/client.h"

#include <chrono>

#include <fmt/format.h>

#include "base/go.h"
#include "broker/pkg/nuid/nuid.h"
#include "pkg/client_id.h"
#include "pkg/entities/errors.h"
#include "services/array/access.h"
#include "services/array/array.h"
#include "services/broker/broker.h"
#include "services/metrics/exporter.h"

namespace torvan::services::api::actions {

namespace entities = torvan::pkg::entities;
using rec::Json;

namespace {

// Wall-clock time since the epoch, which can jump when the system clock is adjusted; use it to
// stamp records, not to measure intervals.
int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
// Applies the same conversion as is applied to engine timestamps, so stamps made here and stamps
// taken from the engine reach the dashboard in one unit.
int64_t NowMillis() { return rec::FloorMillis(NowNanos()); }

// The argument completes the sentence: "send message" gives "can't send message, broker is not
// ready to accept traffic".
base::Error Refusal(std::string_view what) {
  return base::Error::New(fmt::format("can't {}, broker is not ready to accept traffic", what));
}

// The in-process marker lets the web client past the access rules, but not
// onto the server's own internal channels.
base::Error CheckChannel(std::string_view channel) {
  if (array::IsReservedChannel(channel)) return entities::ErrAccessDenied;
  // An empty error tests as false, which the callers' "if (base::Error err = ...)" form relies on
  // to mean that the check passed.
  return {};
}
// Used for subscriptions, where the name may be a pattern. Testing the name alone is not enough
// there, because a pattern that is not itself reserved can still match a reserved channel.
base::Error CheckPattern(std::string_view pattern) {
  if (array::IsReservedChannel(pattern) || array::PatternMayMatchReserved(pattern)) return entities::ErrAccessDenied;
  return {};
}

pb::Map<std::string, std::string> WireTags(const rec::TagMap& tags) {
  pb::Map<std::string, std::string> m;
  for (const auto& [k, v] : tags) m[k] = v;
  return m;
}

// An absent body and an explicit JSON null take the same path, so the converter's verdict on null
// applies to both; absence is not turned into empty bytes here.
base::Result<std::string> BodyBytes(const std::optional<Json>& body) {
  return detectAndConvertToBytesArray(body ? *body : Json(nullptr));
}

}  // namespace

// The client must be owned by a shared pointer, because Init takes a weak reference to it. The
// private Tag keeps other code from constructing one directly, while make_shared can still reach
// the public constructor. Without a logger factory the Logger member stays default-constructed.
InternalClientPtr NewInternalClient() {
  auto c = std::make_shared<InternalClient>(InternalClient::Tag{});
  if (auto* f = pkg::logging::LoggerFactory::Get()) c->Logger = f->NewLogger("torvan-web-client");
  return c;
}

InternalClient::InternalClient(Tag) {}

base::Error InternalClient::Init(const base::Context& ctx, std::shared_ptr<array::Array> a,
                                 std::shared_ptr<broker::Service> broker) {
  (void)ctx;
  // If either service is missing, Init returns before the flag is touched, so the guarded
  // operations go on refusing.
  if (!a) return ErrArrayNotInitialized;
  arrayService_ = std::move(a);
  if (!broker) return ErrBrokerNotInitialized;
  // Seeds the flag with the present state, so a broker that is already ready is used without
  // waiting for its next state change.
  isAcceptTraffic_.store(broker->IsReady());
  // The hook is held by the broker and may outlive this client. A weak reference neither keeps the
  // client alive nor leaves a dangling pointer: once the client is gone, the hook does nothing.
  std::weak_ptr<InternalClient> weak = weak_from_this();
  broker->RegisterToNotifyState(std::string(kStateHookName), [weak](bool ready) {
    if (auto self = weak.lock()) self->updateBrokerState(ready);
  });
  return {};
}

// ---- actions ----

base::Result<rec::SendQueueMessageResponse> InternalClient::SendQueueMessage(const base::Context& ctx,
                                                                            const rec::SendQueueMessageRequest& req) {
  // Every check and the body conversion return before the engine is called, so a request refused
  // here queues nothing.
  if (!IsAcceptTraffic()) return base::Unexpected(Refusal("send message"));
  if (base::Error err = CheckChannel(req.Channel)) return base::Unexpected(err);
  // The policy names a second destination for the message, so it gets the same check as the
  // channel itself. An empty name means that no such queue was asked for.
  if (!req.MaxReceiveQueue.empty())
    if (base::Error err = CheckChannel(req.MaxReceiveQueue)) return base::Unexpected(err);
  auto body = BodyBytes(req.Body);
  if (!body) return base::Unexpected(body.error());
  pb::QueueMessage m;
  m.MessageID = req.MessageId;
  m.ClientID = clientID_;
  m.Channel = req.Channel;
  m.Metadata = req.Metadata;
  m.Body = std::move(*body);
  m.Tags = WireTags(req.TagsKeyValue());
  pb::QueueMessagePolicy p;
  // Validation refused values beyond 32 bits.
  p.ExpirationSeconds = static_cast<int32_t>(req.ExpirationAt);
  p.DelaySeconds = static_cast<int32_t>(req.DelayedTo);
  p.MaxReceiveCount = static_cast<int32_t>(req.MaxReceiveCount);
  p.MaxReceiveQueue = req.MaxReceiveQueue;
  m.Policy = std::move(p);
  auto r = arrayService_->SendQueueMessage(array::WithInProcessMarker(ctx), m);
  if (!r) return base::Unexpected(r.error());
  // Two levels of failure exist: an empty result means the call itself failed, while IsError means
  // the engine answered and turned the message down. Only the second gets the channel name added
  // to its text.
  if (r->IsError)
    return base::Unexpected(
        base::Error::New(fmt::format("error sending queue message on channel: {} , error: {}", req.Channel, r->Error)));
  rec::SendQueueMessageResponse out;
  // These times go to the setters as the engine reports them, without the FloorMillis step that
  // command and query answers get.
  out.SetMessageId(r->MessageID).SetSentAt(r->SentAt).SetExpiresAt(r->ExpirationAt).SetDelayedTo(r->DelayedTo);
  return out;
}

base::Result<std::vector<rec::ReceiveQueueMessageResponse>> InternalClient::ReceiveQueueMessages(
    const base::Context& ctx, const rec::ReceiveQueueMessagesRequest& req) {
  if (!IsAcceptTraffic()) return base::Unexpected(Refusal("receive messages"));
  if (base::Error err = CheckChannel(req.Channel)) return base::Unexpected(err);
  pb::ReceiveQueueMessagesRequest r;
  r.ClientID = clientID_;
  r.Channel = req.Channel;
  r.MaxNumberOfMessages = static_cast<int32_t>(req.Count);  // validation keeps it within 32 bits
  // Limits how long the engine may hold the request when the queue has nothing to give.
  r.WaitTimeSeconds = kReceiveWaitSeconds;
  // The wire record spells the peek flag IsPeak.
  r.IsPeak = req.IsPeek;
  auto resp = arrayService_->ReceiveQueueMessages(array::WithInProcessMarker(ctx), r);
  if (!resp) return base::Unexpected(resp.error());
  if (resp->IsError)
    return base::Unexpected(base::Error::New(fmt::format("error receiving queue messages, error: {}", resp->Error)));
  // Reported after both error checks, so failed receives are not counted.
  metrics::ReportReceiveQueueMessages(&r, &*resp);
  std::vector<rec::ReceiveQueueMessageResponse> out;
  out.reserve(resp->Messages.size());
  // Keeps the engine's order. No messages gives an empty vector, which is a success and not an
  // error.
  for (const auto& m : resp->Messages) out.push_back(ConvertQueueMessage(m));
  return out;
}

base::Result<rec::PurgeQueueChannelResponse> InternalClient::PurgeQueueChannel(
    const base::Context& ctx, const rec::PurgeQueueChannelRequest& req) {
  if (!IsAcceptTraffic()) return base::Unexpected(Refusal("purge queue channel"));
  if (base::Error err = CheckChannel(req.Channel)) return base::Unexpected(err);
  // A purge is an acknowledge-all request: the messages are settled in one call without being
  // fetched, and the answer's affected count becomes the purge count.
  pb::AckAllQueueMessagesRequest r;
  r.ClientID = clientID_;
  r.Channel = req.Channel;
  r.WaitTimeSeconds = kPurgeWaitSeconds;
  auto resp = arrayService_->AckAllQueueMessages(array::WithInProcessMarker(ctx), r);
  if (!resp) return base::Unexpected(resp.error());
  if (resp->IsError)
    return base::Unexpected(base::Error::New(fmt::format("error purging queue messages, error: {}", resp->Error)));
  rec::PurgeQueueChannelResponse out;
  out.SetCount(resp->AffectedMessages);
  return out;
}

base::Error InternalClient::SendPubSubMessage(const base::Context& ctx, const rec::SendPubSubMessageRequest& req) {
  if (!IsAcceptTraffic()) return Refusal("send message");
  if (base::Error err = CheckChannel(req.Channel)) return err;
  auto body = BodyBytes(req.Body);
  if (!body) return body.error();
  pb::Event e;
  e.EventID = req.MessageId;
  e.ClientID = clientID_;
  e.Channel = req.Channel;
  e.Metadata = req.Metadata;
  e.Body = std::move(*body);
  // Must agree with the call chosen below: Store is false for SendEvents and true for
  // SendEventsStore.
  e.Store = !req.IsEvents;
  e.Tags = WireTags(req.TagsKeyValue());
  auto mctx = array::WithInProcessMarker(ctx);
  // Both calls give the same kind of result, so one pair of checks serves events and stored
  // events.
  auto r = req.IsEvents ? arrayService_->SendEvents(mctx, e) : arrayService_->SendEventsStore(mctx, e);
  if (!r) return r.error();
  // Here a non-empty error text is what marks a refusal; no separate error flag is read.
  if (!r->Error.empty())
    return base::Error::New(fmt::format("error sending pubsub message on channel: {} , error: {}", req.Channel, r->Error));
  return {};
}

base::Result<rec::ReceiveCQRSResponse> InternalClient::SendCQRSMessageRequest(const base::Context& ctx,
                                                                             const rec::SendCQRSMessageRequest& req) {
  if (!IsAcceptTraffic()) return base::Unexpected(Refusal("send message"));
  if (base::Error err = CheckChannel(req.Channel)) return base::Unexpected(err);
  auto body = BodyBytes(req.Body);
  if (!body) return base::Unexpected(body.error());
  pb::Request r;
  r.RequestID = req.RequestId;
  r.RequestTypeData = req.IsCommands ? pb::Request_RequestType::Command : pb::Request_RequestType::Query;
  r.ClientID = clientID_;
  r.Channel = req.Channel;
  r.Metadata = req.Metadata;
  r.Body = std::move(*body);
  // The wire value is 1000 times the request's, so 30 is sent as 30000. The product is formed
  // before the narrowing cast, so it is the product that has to fit in 32 bits.
  r.Timeout = static_cast<int32_t>(req.Timeout * 1000);  // validation keeps it within 32 bits
  r.Tags = WireTags(req.TagsKeyValue());
  auto mctx = array::WithInProcessMarker(ctx);
  rec::ReceiveCQRSResponse out;
  if (req.IsCommands) {
    auto resp = arrayService_->SendCommand(mctx, r);
    if (!resp) return base::Unexpected(resp.error());
    // A command that was not executed is still a successful call: Executed and Error travel to the
    // dashboard as data. Only a failure to get any response becomes an error result. The command
    // branch passes on no body or metadata, unlike the query branch.
    out.SetExecuted(resp->Executed)
        .SetError(resp->Error)
        .SetTimestamp(rec::FloorMillis(resp->Timestamp))
        .SetTags(TagsText(resp->Tags));
    return out;
  }
  auto resp = arrayService_->SendQuery(mctx, r);
  if (!resp) return base::Unexpected(resp.error());
  out.SetExecuted(resp->Executed)
      .SetError(resp->Error)
      .SetTimestamp(rec::FloorMillis(resp->Timestamp))
      .SetTags(TagsText(resp->Tags))
      .SetBody(detectAndConvertToAny(resp->Body))
      .SetMetadata(resp->Metadata);
  metrics::ReportResponseReceived(&*resp, clientID_, req.Channel, pb::Request_RequestType::Query);
  return out;
}

base::Error InternalClient::SendCQRSMessageResponse(const base::Context& ctx, const rec::SendCQRSMessageResponse& req) {
  if (!IsAcceptTraffic()) return Refusal("send response");
  auto body = BodyBytes(req.Body);
  if (!body) return body.error();
  pb::Response r;
  r.ClientID = clientID_;
  r.RequestID = req.RequestId;
  r.ReplyChannel = req.ReplyChannel;  // the engine answers only reply subjects of delivered requests
  r.Metadata = req.Metadata;
  r.Body = std::move(*body);
  // The wire timestamp is in nanoseconds; the requesting side reduces it with FloorMillis when it
  // reads the response.
  r.Timestamp = NowNanos();
  r.Executed = req.Executed;
  r.Error = req.Error;
  r.Tags = WireTags(req.TagsKeyValue());
  return arrayService_->SendResponse(array::WithInProcessMarker(ctx), r);
}

void InternalClient::CreateChannel(const base::Context& ctx, const rec::CreateChannelRequest& req) {
  (void)ctx;
  // Only the metrics exporter is involved, so neither the traffic flag nor the engine is
  // consulted. Without an exporter the call does nothing.
  if (auto e = metrics::GetExporter()) e->createChannel(req.Type, req.Name, clientID_);
}

// ---- subscriptions ----

namespace {

// What one subscription task needs after its subscribe call returned.
struct SubEnd {
  // Shared ownership keeps the pattern service alive until the detached task has removed its
  // client, even if the InternalClient is destroyed first.
  std::shared_ptr<array::Array> a;
  // The handle returned by the subscribe call, needed to remove that same client.
  std::string key;
  // Set only for events-store subscriptions without a group. With group "" the stored position is
  // removed along with the client; with group "g1" it is left in place.
  bool removeDurable = false;
  std::string pattern;  // the metrics pattern name
  std::string channel;
  pkg::logging::Logger log;
  std::string line;
  // Key and value pairs for the end line. Finish handles exactly three or five of them.
  std::vector<std::pair<std::string, std::string>> fields;

  // Removes the engine's client once, lowers the client gauge and logs the
  // end line.
  void Finish() const {
    // A failed removal is only logged, and the gauge is lowered regardless, so it stays balanced
    // with the +1 made when the subscription was set up.
    if (base::Error err = a->DeleteClient(key, removeDurable))
      log.Debugw("error removing subscription client", "error", err.Text());
    metrics::ReportClient(pattern, "receive", channel, -1);
    // The logger takes its pairs as separate arguments, so each length is spelled out. Events,
    // commands and queries pass three pairs; the default case reads five, as the events store
    // passes. A list of another length needs its own case, or the indexing runs past the end.
    switch (fields.size()) {
      case 3:
        log.Infow(line, fields[0].first, fields[0].second, fields[1].first, fields[1].second, fields[2].first,
                  fields[2].second);
        break;
      default:
        log.Infow(line, fields[0].first, fields[0].second, fields[1].first, fields[1].second, fields[2].first,
                  fields[2].second, fields[3].first, fields[3].second, fields[4].first, fields[4].second);
    }
  }
};

// The task of an events or events-store subscription: hands each event to
// the feed as the dashboard shows it, until the context ends or the feed
// or the engine's queue goes away; then ends the subscription.
void PubSubTask(const base::Context& ctx, pkg::client::EventQueue& q, const base::Chan<rec::SubscribePubSubMessage>& feed,
                const pb::Subscribe& sub, const SubEnd& end, bool store) {
  while (true) {
    // Waits under the task's context, so the end of the context breaks the loop and leads to the
    // cleanup below.
    auto ev = q.Pop(ctx);
    if (!ev) break;
    metrics::ReportEventReceive(&*ev, &sub);
    rec::SubscribePubSubMessage m;
    // A stored event may be a replay, so it shows the engine's timestamp; a plain event is stamped
    // with the time it was taken from the queue.
    m.SetTags(TagsText(ev->Tags))
        .SetBody(detectAndConvertToAny(ev->Body))
        .SetMetadata(ev->Metadata)
        .SetTimestamp(store ? rec::FloorMillis(ev->Timestamp) : NowMillis())
        .SetMessageId(ev->EventID);
    // The events store has sequences; plain events have none.
    if (store) m.SetSequence(static_cast<int64_t>(ev->Sequence));
    // The wait for the feed also ends with the context. The event already popped is not put back
    // when the send fails.
    if (feed.Send(std::move(m), ctx) != base::ChanStatus::kOk) break;
  }
  // Closed before the client is removed, so that the engine is not left offering to a queue whose
  // reader has gone.
  q.Close();
  end.Finish();
}

}  // namespace

base::Error InternalClient::SubscribeToEvents(const base::Context& ctx, const std::string& channel,
                                              const std::string& group, base::Chan<rec::SubscribePubSubMessage> feed,
                                              base::Chan<base::Error> errs) {
  (void)errs;
  if (!IsAcceptTraffic()) return Refusal("subscribe to events");
  if (base::Error err = CheckPattern(channel)) return err;
  // Shared between the engine, which fills it, and the task, which drains it; it must outlive this
  // method.
  auto q = std::make_shared<pkg::client::EventQueue>(1);
  pb::Subscribe sub;
  sub.SubscribeTypeData = pb::Subscribe_SubscribeType::Events;
  sub.ClientID = clientID_;
  sub.Channel = channel;
  sub.Group = group;
  auto mctx = array::WithInProcessMarker(ctx);
  auto key = arrayService_->SubscribeEvents(mctx, sub, q);
  if (!key) return key.error();
  // Raised only once the engine has accepted the subscription; the matching -1 is in Finish. An
  // early return between the two would leave the gauge too high.
  metrics::ReportClient("events", "receive", channel, 1);
  metrics::ReportSubscribe(&sub);
  SubEnd end{arrayService_, *key, false, "events", channel, Logger, "unsubscribe to a pub/sub events",
             {{"channel", channel}, {"group", group}, {"client_id", clientID_}}};
  // Everything is captured by value and nothing refers to this client, because the task runs on
  // after the method returns and may outlast the client.
  base::Go([ctx = mctx, q, feed, sub, end = std::move(end)] { PubSubTask(ctx, *q, feed, sub, end, false); });
  return {};
}

base::Error InternalClient::SubscribeToEventsStore(const base::Context& ctx, const std::string& channel,
                                                   const std::string& group, std::string_view startType,
                                                   std::string_view startValue,
                                                   base::Chan<rec::SubscribePubSubMessage> feed,
                                                   base::Chan<base::Error> errs) {
  (void)errs;
  if (!IsAcceptTraffic()) return Refusal("subscribe to events");
  pb::Subscribe sub;
  // Parsed before the channel check, so a bad start position is reported first even when the
  // channel would be refused too. The remaining fields are then added to the same record.
  if (base::Error err = ParseStartPosition(startType, startValue, sub)) return err;
  if (base::Error err = CheckPattern(channel)) return err;
  auto q = std::make_shared<pkg::client::EventQueue>(1);
  sub.SubscribeTypeData = pb::Subscribe_SubscribeType::EventsStore;
  // Not the plain shared identifier: log lines about this subscription must use sub.ClientID to
  // name the client the engine knows.
  sub.ClientID = pkg::AddClientIdPrefix(clientID_);
  sub.Channel = channel;
  sub.Group = group;
  // Not marked: the events-store subscription is checked like any client's.
  auto key = arrayService_->SubscribeEventsStore(ctx, sub, q);
  if (!key) return key.error();
  metrics::ReportClient("events_store", "receive", channel, 1);
  metrics::ReportSubscribe(&sub);
  // Each subscription has an identifier of its own that never comes back,
  // so a group-less one takes its durable position with it.
  SubEnd end{arrayService_,
             *key,
             group.empty(),
             "events_store",
             channel,
             Logger,
             "unsubscribe to a pub/sub events store",
             {{"channel", channel},
              {"group", group},
              {"client_id", sub.ClientID},
              {"type", pb::String(sub.EventsStoreTypeData)},
              {"type_value", std::string(startValue)}}};
  base::Go([ctx, q, feed, sub, end = std::move(end)] { PubSubTask(ctx, *q, feed, sub, end, true); });
  return {};
}

base::Error InternalClient::SubscribeToCommands(const base::Context& ctx, const std::string& channel,
                                                const std::string& group,
                                                base::Chan<rec::SubscribeCQRSRequestMessage> feed,
                                                base::Chan<base::Error> errs) {
  (void)errs;
  if (!IsAcceptTraffic()) return Refusal("subscribe to commands");
  return subscribeCQRS(ctx, channel, group, std::move(feed), true);
}

base::Error InternalClient::SubscribeToQueries(const base::Context& ctx, const std::string& channel,
                                               const std::string& group,
                                               base::Chan<rec::SubscribeCQRSRequestMessage> feed,
                                               base::Chan<base::Error> errs) {
  (void)errs;
  if (!IsAcceptTraffic()) return Refusal("subscribe to queries");
  return subscribeCQRS(ctx, channel, group, std::move(feed), false);
}

// Shared by commands and queries, which differ in subscribe type, service call and labels. It does
// not read the traffic flag itself, so callers must do so first.
base::Error InternalClient::subscribeCQRS(const base::Context& ctx, const std::string& channel,
                                          const std::string& group,
                                          base::Chan<rec::SubscribeCQRSRequestMessage> feed, bool commands) {
  if (base::Error err = CheckPattern(channel)) return err;
  auto q = std::make_shared<pkg::client::RequestQueue>(1);
  pb::Subscribe sub;
  sub.SubscribeTypeData = commands ? pb::Subscribe_SubscribeType::Commands : pb::Subscribe_SubscribeType::Queries;
  sub.ClientID = clientID_;
  sub.Channel = channel;
  sub.Group = group;
  auto mctx = array::WithInProcessMarker(ctx);
  auto key = commands ? arrayService_->SubscribeToCommands(mctx, sub, q) : arrayService_->SubscribeToQueries(mctx, sub, q);
  if (!key) return key.error();
  const char* pattern = commands ? "commands" : "queries";
  metrics::ReportClient(pattern, "receive", channel, 1);
  metrics::ReportSubscribe(&sub);
  SubEnd end{arrayService_, *key, false, pattern, channel, Logger,
             commands ? "unsubscribe to cqrs command" : "unsubscribe to cqrs query",
             {{"channel", channel}, {"group", group}, {"client_id", clientID_}}};
  // The identifier is copied in so that the task never touches this client.
  base::Go([ctx = mctx, q, feed, commands, clientID = clientID_, end = std::move(end)] {
    while (true) {
      auto r = q->Pop(ctx);
      if (!r) break;
      metrics::ReportRequestReceived(&*r, clientID);
      rec::SubscribeCQRSRequestMessage m;
      // The request id and reply channel go out to the dashboard because it must hand both back
      // through SendCQRSMessageResponse for the answer to find its requester.
      m.SetRequestId(r->RequestID)
          .SetMetadata(r->Metadata)
          .SetBody(detectAndConvertToAny(r->Body))
          .SetTimestamp(NowMillis())
          .SetReplyChannel(r->ReplyChannel)
          .SetTags(TagsText(r->Tags))
          .SetIsCommand(commands);
      if (feed.Send(std::move(m), ctx) != base::ChanStatus::kOk) break;
    }
    q->Close();
    end.Finish();
  });
  return {};
}

// ---- the queue stream ----

pkg::client::OfferStatus ExchangeDownstream(const base::Context& ctx, array::DownstreamRequestQueue& requests,
                                            array::DownstreamResponseQueue& responses, pb::QueuesDownstreamRequest req,
                                            base::Deadline wait, pb::QueuesDownstreamResponse& got) {
  // Replaces any id the caller set, so an answer can be matched to this one exchange.
  req.RequestID = ::torvan::broker::pkg::nuid::Next();
  // Copied before the request is moved away below.
  std::string id = req.RequestID;
  // Handing over the request is bounded by the context alone; `wait` applies only to the answer.
  if (requests.Offer(std::move(req), ctx, base::kNoDeadline) != pkg::client::OfferStatus::kOk)
    return pkg::client::OfferStatus::kCanceled;
  while (true) {
    // The same deadline is used on each pass, so dropping stale answers does not extend the total
    // wait.
    auto r = responses.Pop(ctx, wait);
    if (!r) {
      // The context is tested first because its own end must count as cancellation even if it
      // shows up as a passed deadline. The stream reads a timeout on a settle as success, so
      // mixing up the two would report a message as settled when the stream was merely ending.
      if (!ctx.Err() && r.error().Is(base::ErrDeadlineExceeded)) return pkg::client::OfferStatus::kTimeout;
      return pkg::client::OfferStatus::kCanceled;
    }
    // For example, a settle with id A times out after 200 ms and its refusal arrives during the
    // next poll, id B. A is not B, so the refusal is skipped and the poll goes on waiting.
    if (r->RefRequestId != id) continue;
    got = std::move(*r);
    return pkg::client::OfferStatus::kOk;
  }
}

void InternalClient::StreamQueueMessages(const base::Context& ctx, base::Chan<rec::StreamQueueMessagesRequest> in,
                                         base::Chan<rec::StreamQueueMessagesResponse> out) {
  // False means the feed is gone or the context ended; the loop stores this in `running` and
  // stops.
  auto reply = [&](rec::StreamQueueMessagesResponse r) { return out.Send(std::move(r), ctx) == base::ChanStatus::kOk; };
  if (!IsAcceptTraffic()) {
    rec::StreamQueueMessagesResponse r;
    r.SetRequestType(std::string(rec::kStreamQueueMessages)).SetError(Refusal("stream messages"));
    (void)reply(std::move(r));
    return;
  }
  auto requests = std::make_shared<array::DownstreamRequestQueue>(1);
  auto responses = std::make_shared<array::DownstreamResponseQueue>(1);
  auto mctx = array::WithInProcessMarker(ctx);
  auto handler = arrayService_->NewQueuesDownstream(mctx, requests, responses);
  if (!handler) {
    rec::StreamQueueMessagesResponse r;
    r.SetError(handler.error());
    (void)reply(std::move(r));
    return;
  }
  // Kept for the start and stop log lines only; it stays empty if no poll ever passes the channel
  // check.
  std::optional<rec::StreamQueueMessagesRequest> firstPoll;
  // The whole answer to the last successful poll, set while its message awaits settlement. The
  // transaction id is needed for that, and Messages is never empty while this is set.
  std::optional<pb::QueuesDownstreamResponse> active;

  auto exchange = [&](pb::QueuesDownstreamRequest req, base::Deadline wait, pb::QueuesDownstreamResponse& got) {
    return ExchangeDownstream(ctx, *requests, *responses, std::move(req), wait, got);
  };

  bool running = true;
  while (running) {
    auto next = in.Recv(ctx);
    if (!next.ok()) break;
    const rec::StreamQueueMessagesRequest& r = *next.value;
    rec::StreamQueueMessagesResponse resp;
    resp.SetRequestType(r.RequestType);
    if (r.RequestType == rec::kStreamQueueMessages) {
      // Refused rather than replaced: overwriting the active answer would lose the transaction id
      // needed to settle the message on show.
      if (active) {
        resp.SetError(base::Error::New("error polling queue messages, previous request is not finished yet"));
        running = reply(std::move(resp));
        continue;
      }
      if (base::Error err = CheckChannel(r.Channel)) {
        resp.SetError(err);
        running = reply(std::move(resp));
        continue;
      }
      if (!firstPoll) {
        firstPoll = r;
        Logger.Infow("stream queue messages started", "channel", r.Channel, "client_id", clientID_);
      }
      pb::QueuesDownstreamRequest get;
      get.ClientID = clientID_;
      get.RequestTypeData = pb::QueuesDownstreamRequestType::Get;
      get.Channel = r.Channel;
      // One message per transaction, so a settle needs only a single sequence number.
      get.MaxItems = 1;
      // 3,600,000 ms is one hour. While the exchange waits, the loop does not read `in`, so
      // further dashboard requests are held until it returns.
      get.WaitTimeout = kStreamPollWaitMs;
      // Leaves the message unsettled until the dashboard acknowledges or rejects it.
      get.AutoAck = false;
      pb::QueuesDownstreamResponse got;
      // Without a deadline the exchange cannot time out, so any status but kOk means the stream is
      // ending, and no reply is attempted.
      if (exchange(std::move(get), base::kNoDeadline, got) != pkg::client::OfferStatus::kOk) break;
      if (got.IsError) {
        resp.SetError(base::Error::New(got.Error));
        running = reply(std::move(resp));
        continue;
      }
      // Nothing is sent to the dashboard for an empty answer, and `active` stays clear, so another
      // poll is accepted. This also guards the index below.
      if (got.Messages.empty()) continue;
      resp.SetMessage(ConvertQueueMessage(got.Messages[0]));
      metrics::ReportReceiveStreamQueueMessage(&got.Messages[0], clientID_);
      // Moved only after the conversion and the metrics call, which both read the message out of
      // `got`.
      active = std::move(got);
      running = reply(std::move(resp));
      continue;
    }
    if (r.RequestType == rec::kAckQueueMessages || r.RequestType == rec::kRejectQueueMessages) {
      if (!active) {
        resp.SetError(base::Error::New("no active stream"));
        running = reply(std::move(resp));
        continue;
      }
      // Refers into `active`, so it must not be used after the reset below.
      const pb::QueueMessage& shown = active->Messages[0];
      pb::QueuesDownstreamRequest settle;
      settle.ClientID = clientID_;
      settle.RequestTypeData = r.RequestType == rec::kAckQueueMessages ? pb::QueuesDownstreamRequestType::AckRange
                                                                        : pb::QueuesDownstreamRequestType::NAckRange;
      settle.Channel = shown.Channel;
      // The sequence picks out the message inside the transaction; a message without attributes
      // sends 0.
      settle.SequenceRange.push_back(shown.Attributes ? static_cast<int64_t>(shown.Attributes->Sequence) : 0);
      settle.RefTransactionId = active->TransactionId;
      pb::QueuesDownstreamResponse got;
      auto st = exchange(std::move(settle), base::DeadlineIn(kStreamSettleWait), got);
      // Ends the stream with `active` still set, leaving the message to the disposal after the
      // loop.
      if (st == pkg::client::OfferStatus::kCanceled) break;
      // A settle that succeeds is not answered: silence within the wait is
      // success.
      if (st == pkg::client::OfferStatus::kOk && got.IsError) {
        // The message stays active after a refused settle, so the dashboard can settle again;
        // polls are refused until one succeeds.
        resp.SetError(base::Error::New(got.Error));
      } else {
        active.reset();
      }
      // A settle always gets a reply at this point: with an error it failed, without one the
      // message is done and the next poll is open.
      running = reply(std::move(resp));
      continue;
    }
    // Any other type is ignored without a reply.
  }
  // Disposal returns the message still shown to its queue.
  base::Go([h = *handler] { h->Dispose(); });
  // Names the channel of the first accepted poll, even if later polls used other channels.
  if (firstPoll) Logger.Infow("stream queue messages stopped", "channel", firstPoll->Channel, "client_id", clientID_);
}

}  // namespace torvan::services::api::actions
