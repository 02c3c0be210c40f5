#include "pkg/client/client.h"
#include "pkg/client/stream_close.h"
#include "pkg/client/confirm.h"

#include <fmt/format.h>

#include "broker/client/divo/sub.h"
#include "broker/client/rivu/errors.h"
#include "broker/client/rivu/msg.h"
#include "broker/pkg/nuid/nuid.h"
#include "broker/pkg/pipe/pipe.h"
#include "config/config.h"
#include "config/limits.h"
#include "pkg/entities/errors.h"
#include "services/metrics/exporter.h"

namespace torvan::pkg::client {

namespace ent = torvan::pkg::entities;
namespace metrics = torvan::services::metrics;
namespace nuid = torvan::broker::pkg::nuid;
using base::Error;
using base::Result;

namespace {

constexpr int kLabelPort = 4224;
const Error ErrNoQueue = Error::New("subscriber queue is missing");

std::string URLLabel() { return fmt::format("rivu://0.0.0.0:{}", kLabelPort); }

bool IsAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A reply subject of a request made by the messaging client:
// "_INBOX." + 22-character identifier + "." + 8-character token.
bool IsRequestReplySubject(std::string_view s) {
  constexpr std::string_view kPrefix = "_INBOX.";
  constexpr size_t kIDLen = 22, kTokenLen = 8;
  if (s.size() != kPrefix.size() + kIDLen + 1 + kTokenLen || !s.starts_with(kPrefix)) return false;
  s.remove_prefix(kPrefix.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (i == kIDLen) {
      if (s[i] != '.') return false;
    } else if (!IsAlnum(s[i])) {
      return false;
    }
  }
  return true;
}

std::string ClusterID() {
  if (auto cfg = config::GetConfig(); cfg && cfg->Cluster.Enable) return cfg->Cluster.Name;
  return "torvan";
}

}  // namespace

static_assert(config::kSubscriptionPendingBytes == rivu::kDefaultSubPendingBytesLimit,
              "the engine's message limit follows what a subscription holds pending");

int64_t MaxMessageBytes(const std::shared_ptr<rivu::Conn>& nc) {
  return config::MaxMessageBytesFor(nc ? nc->MaxPayload() : 0);
}

Error CheckMessageSize(int64_t size, int64_t max) {
  if (size <= max) return {};
  return Error::New(fmt::format("invalid message size, {} bytes is more than the limit of {} bytes", size, max));
}

OptionsPtr NewClientOptions(std::string clientID) {
  auto o = std::make_shared<Options>();
  o->ClientID = std::move(clientID);
  return o;
}

RivuClient::RivuClient(Tag, OptionsPtr opts, bool store)
    : options_(std::move(opts)),
      writeDeadline_(options_->Deadline != base::Duration::zero() ? options_->Deadline : kDefaultWriteDeadline),
      isStoreClient_(store) {
  if (options_->Logger) {
    logger_ = *options_->Logger;
  } else if (auto* f = logging::LoggerFactory::Get()) {
    logger_ = f->NewLogger("client-" + options_->ClientID);
  }
}

RivuClient::~RivuClient() {
  // A client dropped without Disconnect still ends its connections, so their
  // tasks do not outlive it.
  if (isUp_.exchange(false)) {
    if (storeConn_) (void)CloseStreamingWithin(storeConn_);
    if (baseConn_) baseConn_->Close();
  }
}

Result<RivuClientPtr> getBaseClient(OptionsPtr opts, bool store) {
  if (!opts || opts->ClientID.empty()) return base::Unexpected(ent::ErrInvalidClientID);
  auto c = std::make_shared<RivuClient>(RivuClient::Tag{}, std::move(opts), store);
  if (auto err = c->connectCore()) return base::Unexpected(err);
  if (store) {
    if (auto err = c->connectStore()) {
      c->baseConn_->Close();
      c->baseConn_.reset();
      return base::Unexpected(err);
    }
  }
  c->isUp_.store(true);
  return c;
}

Result<RivuClientPtr> NewRivuClient(OptionsPtr opts) { return getBaseClient(std::move(opts), false); }
Result<RivuClientPtr> NewRivuStoreClient(OptionsPtr opts) { return getBaseClient(std::move(opts), true); }

namespace {

// The settings of a connection to the message server over `pipe`, with no
// handlers: those are each connection's own.
rivu::Options coreOptions(const Options& c) {
  rivu::Options o;
  o.Url = URLLabel();
  if (c.AutoReconnect) {
    o.AllowReconnect = true;
    o.MaxReconnect = -1;
    o.ReconnectWait = std::chrono::milliseconds(100);
    o.ReconnectBufSize = 1000;
  }
  o.Token = c.ClientToken;
  o.CustomDialer = rivu::PipeDialer(c.MemoryPipe);
  // The handshake's wait is the caller's, as a subscription's confirmation
  // is: over the pipe it waits only for the server to get to it.
  o.Timeout = kSubscriptionConfirmLimit;
  if (c.ConnectDeadline)
    o.Timeout = std::max<base::Duration>(*c.ConnectDeadline - base::Now(), std::chrono::milliseconds(1));
  rivu::FillDefaults(o);
  return o;
}

// The settings of the last connection made without a connect deadline, kept
// for the next one with the same pipe, token and reconnect choice: a process
// opens thousands of connections that differ only in their handlers, and
// each copy of the settings is most of a connection's size. Held weakly, so
// the last connection to go frees them (and the pipe they dial).
class SharedCoreOptions {
 public:
  std::shared_ptr<const rivu::Options> For(const Options& c) {
    if (c.ConnectDeadline) return std::make_shared<const rivu::Options>(coreOptions(c));
    std::lock_guard l(mu_);
    if (auto o = opts_.lock();
        o && !pipe_.owner_before(c.MemoryPipe) && !c.MemoryPipe.owner_before(pipe_) && !pipe_.expired() &&
        token_ == c.ClientToken && autoReconnect_ == c.AutoReconnect)
      return o;
    auto o = std::make_shared<const rivu::Options>(coreOptions(c));
    opts_ = o;
    pipe_ = c.MemoryPipe;
    token_ = c.ClientToken;
    autoReconnect_ = c.AutoReconnect;
    return o;
  }

 private:
  base::Mutex mu_;
  std::weak_ptr<const rivu::Options> opts_;  // guarded by mu_, as the key below
  std::weak_ptr<broker::pkg::pipe::Pipe> pipe_;
  std::string token_;
  bool autoReconnect_ = false;
};

SharedCoreOptions& sharedCoreOptions() {
  static SharedCoreOptions* s = new SharedCoreOptions();  // for the whole process
  return *s;
}

}  // namespace

Error RivuClient::connectCore() {
  if (!options_->MemoryPipe) return ErrNoMemoryPipe;
  std::weak_ptr<RivuClient> weak = weak_from_this();
  rivu::ConnHandlers h;
  // An internal connection is never made again: a loss closes it for good.
  h.DisconnectedErrCB = [weak](rivu::Conn* nc, Error err) {
    nc->Close();
    if (auto self = weak.lock()) self->connectionLost(err);
  };
  // Without this the messaging client writes its reports as plain text.
  h.AsyncErrorCB = [weak](rivu::Conn*, rivu::Subscription* s, Error err) {
    if (auto self = weak.lock()) self->asyncError(s, err);
  };
  auto r = rivu::Connect(sharedCoreOptions().For(*options_), std::move(h));
  if (!r) return r.error();
  baseConn_ = *r;
  logger_.Debugw("server connected", "client_id", options_->ClientID);
  return {};
}

Error RivuClient::connectStore() {
  std::weak_ptr<RivuClient> weak = weak_from_this();
  const std::string id = options_->ClientID;
  auto log = logger_;
  auto r = divo::Connect(ClusterID(), id,
                         {divo::RivuConn(baseConn_), divo::RivuURL(URLLabel()), divo::ConnectWait(std::chrono::seconds(30)),
                          divo::Pings(30000, 30000), divo::SetConnectionLostHandler([weak, id, log](divo::Conn*, Error err) {
                            log.Errorf("store client %s connection lost", id);
                            if (auto self = weak.lock()) self->connectionLost(err);
                          })});
  if (!r) return r.error();
  storeConn_ = *r;
  return {};
}

void RivuClient::trackQueue(std::weak_ptr<void> q, void (*fail)(void*, const Error&)) {
  std::shared_ptr<void> now;
  {
    std::lock_guard l(subMu_);
    if (lost_) {
      now = q.lock();
    } else {
      // Forget queues whose owners are gone, so a long-lived client does
      // not collect them.
      std::erase_if(tracked_, [](const Tracked& t) { return t.q.expired(); });
      tracked_.push_back({std::move(q), fail});
    }
  }
  if (now) fail(now.get(), ent::ErrConnectionClosedByServer);
}

void RivuClient::connectionLost(Error err) {
  if (!isUp_.load()) return;  // our own Disconnect
  std::vector<Tracked> list;
  {
    std::lock_guard l(subMu_);
    if (lost_) return;
    lost_ = true;
    lostFlag_.store(true);
    lostErr_ = err;
    list.swap(tracked_);
  }
  // Sends waiting for the streaming server's answer over a core connection
  // that is gone would wait out their ack wait: the streaming connection's
  // close settles them now. Set before isUp, so readable here.
  if (storeConn_ && baseConn_->IsClosed()) base::Go([sc = storeConn_] { (void)sc->Close(); });
  if (!list.empty()) logger_.Errorw("subscriber connection lost", "client_id", options_->ClientID, "error", err);
  for (auto& t : list)
    if (auto q = t.q.lock()) t.fail(q.get(), ent::ErrConnectionClosedByServer);
}

bool RivuClient::IsLost() const {
  if (!isUp_.load()) return false;
  return lostFlag_.load() || (baseConn_ && baseConn_->IsClosed());
}

void RivuClient::noteSubscription(std::string_view kind, std::string_view channel) {
  std::lock_guard l(subMu_);
  subKind_ = kind;
  subChannel_ = channel;
}

void RivuClient::asyncError(rivu::Subscription* s, const Error& err) {
  if (!err.Is(rivu::ErrSlowConsumer) || !s) {
    logger_.Errorw("connection error", "client_id", options_->ClientID, "error", err);
    return;
  }
  // Reported once per run of drops: the count is what was dropped since the
  // last report.
  auto total = s->Dropped();
  int64_t delta = 0;
  std::string kind, channel;
  {
    std::lock_guard l(subMu_);
    if (total) {
      delta = *total - droppedReported_;
      droppedReported_ = *total;
    }
    kind = subKind_, channel = subChannel_;
  }
  logger_.Warnw("messages dropped due to slow consumer, pending limit reached", "channel",
                channel.empty() ? s->Subject : channel, "client_id", options_->ClientID, "dropped", delta);
  if (!channel.empty() && delta > 0) metrics::ReportDropped(kind, channel, options_->ClientID, delta);
}

// ---- sends ----

std::optional<Result<pb::Result>> RivuClient::prepareSend(pb::Event& event, bool store, std::string& data) {
  if (!isUp_.load()) return base::Unexpected(ent::ErrConnectionNotAvailable);
  if (store && !storeConn_) return base::Unexpected(ent::ErrConnectionNotAvailable);
  if (auto err = store ? ValidateEventsStoreMessage(event) : ValidateEventMessage(event)) return base::Unexpected(err);
  if (event.EventID.empty()) event.EventID = nuid::Next();
  // A lost connection is replaced by the client's owner; until then a send
  // says so in its result instead of handing the message to a dead one.
  if (IsLost()) {
    pb::Result result;
    result.EventID = event.EventID;
    result.Error = ent::ErrConnectionNotAvailable.Text();
    return result;
  }
  data = event.Marshal();
  if (auto err = CheckMessageSize(static_cast<int64_t>(data.size()), MaxMessageBytes(baseConn_)))
    return base::Unexpected(err);
  return std::nullopt;
}

namespace {

std::string StoreSubject(const pb::Event& event) {
  std::string subject;
  subject.reserve(kEventsStorePrefix.size() + event.Channel.size());
  subject.append(kEventsStorePrefix).append(event.Channel);
  return subject;
}

// Sent means stored: true only with the store's acknowledgement.
pb::Result StoreResult(const std::string& eventID, const Error& err) {
  pb::Result result;
  result.EventID = eventID;
  result.Sent = !err;
  if (err) result.Error = err.Text();
  return result;
}

}  // namespace

Result<pb::Result> RivuClient::sendEvent(const base::Context& ctx, pb::Event& event, bool store) {
  std::string data;
  if (auto done = prepareSend(event, store, data)) return std::move(*done);
  if (!store) {
    std::string subject;
    subject.reserve(kEventsPrefix.size() + event.Channel.size());
    subject.append(kEventsPrefix).append(event.Channel);
    pb::Result result;
    result.EventID = event.EventID;
    result.Sent = true;
    if (auto err = baseConn_->Publish(subject, data)) {
      result.Sent = false;
      result.Error = err.Text();
    }
    return result;
  }
  // The streaming server's acknowledgement is waited for, no longer than
  // the caller stays.
  return StoreResult(event.EventID, PublishConfirmed(ctx, storeConn_, StoreSubject(event), data));
}

void RivuClient::SendEventsStoreAsync(pb::Event& event, StoreAnswer done) {
  std::string data;
  if (auto now = prepareSend(event, true, data)) return done(std::move(*now));
  // One allocation for what the answer needs; the handler holds only the
  // pointer (small enough for std::function to keep in place), and a
  // publish refused at once answers through the same state.
  struct Pending {
    StoreAnswer done;
    std::string id;
  };
  auto p = std::make_shared<Pending>(Pending{std::move(done), event.EventID});
  auto r = storeConn_->PublishAsync(StoreSubject(event), data, [p](const std::string&, Error err) {
    p->done(StoreResult(p->id, NotConfirmedUnlessRefused(err)));
  });
  if (!r) p->done(StoreResult(p->id, r.error()));
}

Result<pb::Result> RivuClient::SendEvents(const base::Context& ctx, pb::Event& event) {
  return sendEvent(ctx, event, false);
}

Result<pb::Result> RivuClient::SendEventsStore(const base::Context& ctx, pb::Event& event) {
  return sendEvent(ctx, event, true);
}

Result<pb::Response> RivuClient::sendRequest(const base::Context& ctx, pb::Request& request, bool command) {
  if (!isUp_.load() || IsLost()) return base::Unexpected(ent::ErrConnectionNotAvailable);
  if (auto err = ValidateRequest(request)) return base::Unexpected(err);
  if (request.RequestID.empty()) request.RequestID = nuid::Next();
  std::string subject(command ? kCommandsPrefix : kQueriesPrefix);
  subject += request.Channel;
  // Timeout counts milliseconds; widened before the multiplication.
  auto [rctx, cancel] =
      base::WithDeadline(ctx, base::DeadlineIn(std::chrono::milliseconds(static_cast<int64_t>(request.Timeout))));
  const std::string data = request.Marshal();
  if (auto err = CheckMessageSize(static_cast<int64_t>(data.size()), MaxMessageBytes(baseConn_))) {
    cancel();
    return base::Unexpected(err);
  }
  auto reply = baseConn_->RequestWithContext(rctx, subject, data);
  cancel();
  if (!reply) return base::Unexpected(ent::ErrRequestTimeout);
  pb::Response resp;
  if (auto err = resp.Unmarshal((*reply)->Data)) return base::Unexpected(ent::ErrInvalidResponseFormat);
  resp.ReplyChannel.clear();
  if (command) {
    resp.Metadata.clear();
    resp.Body.SetNil();
    resp.CacheHit = false;
  }
  return resp;
}

Result<pb::Response> RivuClient::SendCommand(const base::Context& ctx, pb::Request& request) {
  return sendRequest(ctx, request, true);
}

Result<pb::Response> RivuClient::SendQuery(const base::Context& ctx, pb::Request& request) {
  return sendRequest(ctx, request, false);
}

Error RivuClient::SendResponse(const base::Context&, const pb::Response& response) {
  if (!isUp_.load() || IsLost()) return ent::ErrConnectionNotAvailable;
  if (auto err = ValidateResponse(response)) return err;
  // Only a request's reply subject: any other would let a client publish on
  // internal subjects.
  if (!IsRequestReplySubject(response.ReplyChannel)) return ErrInvalidReplyChannel;
  const std::string data = response.Marshal();
  if (auto err = CheckMessageSize(static_cast<int64_t>(data.size()), MaxMessageBytes(baseConn_))) return err;
  // Written at once: the requester is waiting on it.
  return baseConn_->PublishFlush(response.ReplyChannel, data);
}

// ---- subscriptions ----

// A subscription counts from the moment the message server has it: the
// round trip makes every message published after the call returns reach it.
// The wait is the caller's: under load (thousands subscribing at once) a
// fixed short wait failed subscriptions the server was about to confirm. A
// caller without a deadline waits until it goes away or the connection is
// lost.
Error RivuClient::confirmSubscription(const base::Context& ctx) {
  if (ctx.GetDeadline()) return baseConn_->FlushWithContext(ctx);
  auto [c, cancel] = base::WithDeadline(ctx, base::DeadlineIn(kSubscriptionConfirmLimit));
  Error err = baseConn_->FlushWithContext(c);
  cancel();
  return err;
}

Error RivuClient::SubscribeToEvents(const base::Context& ctx, const pb::Subscribe& sub, EventQueuePtr queue) {
  if (!isUp_.load()) return ent::ErrConnectionNotAvailable;
  if (auto err = ValidateSubscriptionToEvents(sub, pb::Subscribe_SubscribeType::Events)) return err;
  if (!queue) return ErrNoQueue;
  auto log = logger_;
  const base::Duration wd = writeDeadline_;
  rivu::MsgHandler h = [log, ctx, queue, wd, client = options_->ClientID](const rivu::MsgPtr& m) {
    auto r = UnmarshalToEventReceive(m->Data);
    if (!r) {
      log.Errorw("error on unmarshal message", "error", r.error());
      return;
    }
    if (queue->Offer(std::move(*r), ctx, wd) == OfferStatus::kTimeout) {
      // The record went with the offer; a drop is rare, so what its report
      // and the log need is decoded again here rather than copied for
      // every delivery.
      auto lost = UnmarshalToEventReceive(m->Data);
      log.Warnw("events message dropped due to slow consumer", "channel", m->Subject, "event_id", lost->EventID,
                "metadata", lost->Metadata);
      metrics::ReportDropped("events", lost->Channel, client, 1);
    }
  };
  noteSubscription("events", sub.Channel);
  std::string subject(kEventsPrefix);
  subject += sub.Channel;
  auto s = sub.Group.empty() ? baseConn_->Subscribe(subject, std::move(h))
                             : baseConn_->QueueSubscribe(subject, sub.Group, std::move(h));
  if (!s) return s.error();
  // With room in the queue the offer does not wait (the reader is its only
  // producer while nothing is pending), so the reader hands the event over
  // itself; a full queue leaves the wait to the delivery task. The handler
  // holds the queue as long as the subscription lives.
  (*s)->DeliverInlineWhen([q = queue.get()] { return q->Len() < q->Capacity(); });
  {
    std::lock_guard l(subMu_);
    rivuSubscriber_ = *s;
  }
  track(queue);
  return confirmSubscription(ctx);
}

Result<rivu::SubPtr> RivuClient::SubscribeToAddHockEvents(const base::Context&, const pb::Subscribe& sub,
                                                          EventQueuePtr queue) {
  if (!isUp_.load()) return base::Unexpected(ent::ErrConnectionNotAvailable);
  if (auto err = ValidateSubscriptionToEvents(sub, pb::Subscribe_SubscribeType::Events)) return base::Unexpected(err);
  if (!queue) return base::Unexpected(ErrNoQueue);
  auto log = logger_;
  rivu::MsgHandler h = [log, queue](const rivu::MsgPtr& m) {
    auto r = UnmarshalToEventReceive(m->Data);
    if (!r) {
      log.Errorw("error on unmarshal message", "error", r.error());
      return;
    }
    queue->Put(std::move(*r));
  };
  std::string subject(kEventsPrefix);
  subject += sub.Channel;
  auto s = sub.Group.empty() ? baseConn_->Subscribe(subject, std::move(h))
                             : baseConn_->QueueSubscribe(subject, sub.Group, std::move(h));
  if (!s) return base::Unexpected(s.error());
  {
    std::lock_guard l(subMu_);
    rivuSubscriber_ = *s;
  }
  track(queue);
  return *s;
}

Error RivuClient::SubscribeToEventsStore(const base::Context& ctx, const pb::Subscribe& sub, EventQueuePtr queue) {
  std::lock_guard l(mu_);
  if (!isUp_.load() || !storeConn_) return ent::ErrConnectionNotAvailable;
  if (auto err = ValidateSubscriptionToEvents(sub, pb::Subscribe_SubscribeType::EventsStore)) return err;
  if (!queue) return ErrNoQueue;
  auto opts = ParseSubscriptionRequest(sub);
  // Manual acknowledgements: a message is acknowledged once the queue took
  // it; one the subscriber did not take comes back after the wait.
  opts.push_back(divo::SetManualAckMode());
  if (options_->StoreAckWait > base::Duration::zero()) opts.push_back(divo::AckWait(options_->StoreAckWait));
  std::weak_ptr<RivuClient> weak = weak_from_this();
  auto log = logger_;
  const base::Duration wd = writeDeadline_;
  const std::string subject = std::string(kEventsStorePrefix) + sub.Channel;
  noteSubscription("events_store", sub.Channel);
  divo::MsgHandler h = [weak, log, ctx, queue, wd, subject, channel = sub.Channel](const divo::MsgPtr& m) {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard dl(self->mu_);
    if (!self->isUp_.load()) return;
    auto r = UnmarshalToEventReceive(m->Data);
    if (!r) {
      // It would never decode: acknowledged so that it does not come back.
      log.Errorw("error on unmarshal message", "error", r.error());
      m->Ack();
      return;
    }
    r->Timestamp = m->Timestamp;
    r->Sequence = m->Sequence;
    std::string id = r->EventID, meta = r->Metadata;
    switch (queue->Offer(std::move(*r), ctx, wd)) {
      case OfferStatus::kOk:
        if (auto err = m->Ack())
          log.Errorw("events store message ack failed", "channel", subject, "event_id", id, "error", err);
        break;
      case OfferStatus::kTimeout:
        log.Warnw("events store message dropped due to slow consumer", "channel", subject, "event_id", id, "metadata",
                  meta);
        metrics::ReportDropped("events_store", channel, self->options_->ClientID, 1);
        break;
      default:
        break;
    }
  };
  auto s = storeConn_->QueueSubscribe(subject, sub.Group, std::move(h), opts);
  if (!s) return s.error();
  storeSubscriber_ = *s;
  track(queue);
  return {};
}

Error RivuClient::subscribeRequests(const base::Context& ctx, const pb::Subscribe& sub, RequestQueuePtr queue,
                                    bool command) {
  if (!isUp_.load()) return ent::ErrConnectionNotAvailable;
  if (auto err = ValidateSubscriptionToRequests(sub)) return err;
  if (!queue) return ErrNoQueue;
  auto log = logger_;
  const base::Duration wd = writeDeadline_;
  rivu::MsgHandler h = [log, ctx, queue, wd, command, client = options_->ClientID](const rivu::MsgPtr& m) {
    pb::Request req;
    if (auto err = req.Unmarshal(m->Data)) {
      log.Errorw(command ? "error on unmarshal commands request" : "error on unmarshal query request", "error", err);
      return;
    }
    req.ReplyChannel = m->Reply;
    std::string sender = req.ClientID, id = req.RequestID, meta = req.Metadata, channel = req.Channel;
    if (queue->Offer(std::move(req), ctx, wd) == OfferStatus::kTimeout) {
      log.Warnw(command ? "command request dropped due to slow consumer" : "query request dropped due to slow consumer",
                "channel", m->Subject, "client_id", sender, "request_id", id, "metadata", meta);
      metrics::ReportDropped(command ? "commands" : "queries", channel, client, 1);
    }
  };
  noteSubscription(command ? "commands" : "queries", sub.Channel);
  std::string subject(command ? kCommandsPrefix : kQueriesPrefix);
  subject += sub.Channel;
  auto s = sub.Group.empty() ? baseConn_->Subscribe(subject, std::move(h))
                             : baseConn_->QueueSubscribe(subject, sub.Group, std::move(h));
  if (!s) return s.error();
  {
    std::lock_guard l(subMu_);
    rivuSubscriber_ = *s;
  }
  track(queue);
  return confirmSubscription(ctx);
}

Error RivuClient::SubscribeToCommands(const base::Context& ctx, const pb::Subscribe& sub, RequestQueuePtr queue) {
  return subscribeRequests(ctx, sub, std::move(queue), true);
}

Error RivuClient::SubscribeToQueries(const base::Context& ctx, const pb::Subscribe& sub, RequestQueuePtr queue) {
  return subscribeRequests(ctx, sub, std::move(queue), false);
}

Error RivuClient::PublishRawMessage(std::string_view subject, std::string_view data) {
  if (!baseConn_) return rivu::ErrConnectionClosed;
  return baseConn_->Publish(subject, data);
}

Error RivuClient::SubscribeToWildcard(const base::Context& ctx, std::string_view pattern, rivu::MsgHandler h) {
  if (!baseConn_) return rivu::ErrConnectionClosed;
  std::string subject(kEventsPrefix);
  subject += pattern;
  auto s = baseConn_->Subscribe(subject, std::move(h));
  if (!s) return s.error();
  {
    std::lock_guard l(subMu_);
    rivuSubscriber_ = *s;
  }
  return confirmSubscription(ctx);
}

Error RivuClient::UnSubscribe() {
  std::lock_guard l(mu_);
  if (isStoreClient_ && storeSubscriber_) {
    storeSubscriber_->Unsubscribe();
    storeSubscriber_.reset();
  }
  rivu::SubPtr s;
  {
    std::lock_guard sl(subMu_);
    s = std::move(rivuSubscriber_);
  }
  if (!s) return rivu::ErrBadSubscription;
  return s->Unsubscribe();
}

Error RivuClient::Disconnect() {
  {
    // Waits for an events-store delivery in progress; once isUp is clear no
    // other one starts. The close below waits for the server without the
    // lock.
    std::lock_guard l(mu_);
    if (!isUp_.exchange(false)) return {};
  }
  // A streaming server that is gone answers nothing: the close is waited for
  // a short while only, and closing the core connection then ends its
  // request.
  if (storeConn_) (void)CloseStreamingWithin(storeConn_);
  baseConn_->Close();
  return {};
}

// ---- dispatcher ----

AsyncDispatcherPtr NewDispatcher(divo::ConnPtr conn) { return std::make_shared<AsyncDispatcher>(std::move(conn)); }

std::map<int64_t, Error> AsyncDispatcher::DispatchAsync(const std::vector<DispatchItem>& items,
                                                        const base::Context& ctx) {
  // Shared with the answer handlers, which run on the streaming client's
  // tasks while this one publishes.
  struct State {
    base::Mutex mu;
    std::map<int64_t, Error> results;
    std::atomic<int64_t> handed{0}, answered{0};
    std::atomic<bool> allHanded{false};
    base::Chan<base::Unit> done = base::MakeChan<base::Unit>(1);
    void MaybeDone() {
      if (allHanded.load() && answered.load() == handed.load()) done.TrySend(base::Unit{});
    }
  };
  auto st = std::make_shared<State>();
  for (const auto& it : items) {
    st->handed.fetch_add(1);
    const int64_t id = it.id;
    auto r = conn_->PublishAsync(it.channel, it.data, [st, id](const std::string&, Error err) {
      std::lock_guard l(st->mu);
      if (st->results.contains(id)) return;
      st->results.emplace(id, NotConfirmedUnlessRefused(err));
      st->answered.fetch_add(1);
      st->MaybeDone();
    });
    if (!r) {
      st->handed.fetch_sub(1);
      std::lock_guard l(st->mu);
      st->results.insert_or_assign(id, r.error());
    }
  }
  {
    std::lock_guard l(st->mu);
    st->allHanded.store(true);
    // Answers that all came before the loop ended complete the dispatch here.
    st->MaybeDone();
  }
  const bool answered = st->done.Recv(ctx).ok();
  std::lock_guard l(st->mu);
  if (!answered) {
    // The caller stopped waiting: what is still unanswered is not confirmed,
    // and answers that come later find their entry taken.
    for (const auto& it : items) st->results.try_emplace(it.id, NotConfirmedByContext(ctx));
  }
  return st->results;
}

}  // namespace torvan::pkg::client
