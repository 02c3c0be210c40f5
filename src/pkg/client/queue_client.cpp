/*
 * Connects a client to the streaming server and moves queue messages through it: checking
 * requests, sending, returning messages to their queue and joining the readers' group. A send is
 * stamped and validated by preSendQueueMessage, given its target by sendSubject, then published
 * alone or through an AsyncDispatcher. Messages that come back pass processMessagePolicy first,
 * which may drop them or move them to a dead-letter queue. The streaming connection runs over a
 * messaging connection made through a memory pipe, so it is opened second and, in an orderly
 * shutdown, closed first. isUp_ is set last on opening and cleared first on closing; sends, loss
 * checks and the destructor go by it.
 */
#include "pkg/client/queue_client.h"
#include "pkg/client/queue_directory.h"
#include "pkg/client/stream_close.h"
#include "pkg/client/confirm.h"

#include <fmt/format.h>

#include "broker/client/rivu/options.h"
#include "broker/pkg/nuid/nuid.h"
#include "broker/pkg/pipe/pipe.h"
#include "pkg/entities/errors.h"
#include "services/metrics/exporter.h"

namespace torvan::pkg::client {

namespace ent = torvan::pkg::entities;
namespace nuid = torvan::broker::pkg::nuid;
namespace metrics = torvan::services::metrics;
using base::Error;
using base::Result;

namespace {

constexpr int kLabelPort = 4224;

// Merely a name for the connection options: the custom dialer set in connect supplies the actual
// connection from the memory pipe.
std::string URLLabel() { return fmt::format("rivu://0.0.0.0:{}", kLabelPort); }

std::string ClusterID() {
  if (auto cfg = config::GetConfig(); cfg && cfg->Cluster.Enable) return cfg->Cluster.Name;
  return "torvan";
}

// Wall time since the epoch, because these values are stored in messages and compared later,
// perhaps by another process. Waits use base::Clock instead.
int64_t WallNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(base::WallClock::now().time_since_epoch()).count();
}

// Policies count in seconds, attributes in nanoseconds. The 64-bit type keeps the products below
// from being computed in a narrower one.
constexpr int64_t kSecond = 1'000'000'000;

}  // namespace

// Senders and readers both derive the channel name here; a change to one side alone would leave
// readers on a channel that nobody sends to.
std::string QueueSubject(std::string_view queue) {
  std::string s(kQueuesPrefix);
  s += queue;
  return s;
}

// ---- creation and closing ----

QueueClient::QueueClient(Tag, OptionsPtr opts, QueueConfigPtr cfg)
    : options_(std::move(opts)),
      policyCfg_(cfg ? std::move(cfg) : std::make_shared<const config::QueueConfig>()) {
  // An explicit logger wins over the factory's. With neither, logger_ stays as
  // default-constructed.
  if (options_->Logger) {
    logger_ = *options_->Logger;
  } else if (auto* f = logging::LoggerFactory::Get()) {
    logger_ = f->NewLogger("client-" + options_->ClientID);
  }
}

QueueClient::~QueueClient() {
  // A client dropped without Disconnect still ends its connections, so their
  // tasks do not outlive it; so does one whose Disconnect failed to close the
  // streaming connection and left the messaging one open.
  if (member_) member_->stop();  // its linger task ends; the connection's close ends the member
  // The exchange makes this a no-op after a Disconnect, even one that failed. The messaging
  // connection is tested separately on the next line, since a failed Disconnect leaves it open.
  if (isUp_.exchange(false) && queueConn_) (void)CloseStreamingWithin(queueConn_);
  if (baseConn_ && !baseConn_->IsClosed()) baseConn_->Close();
}

Result<QueueClientPtr> NewQueueClient(OptionsPtr opts, QueueConfigPtr cfg) {
  if (!opts || opts->ClientID.empty()) return base::Unexpected(ent::ErrInvalidClientID);
  // The client must be owned by a shared_ptr before connect runs, because connect calls
  // weak_from_this; this is why connecting is not done in the constructor.
  auto c = std::make_shared<QueueClient>(QueueClient::Tag{}, std::move(opts), std::move(cfg));
  if (auto err = c->connect()) {
    // When the streaming connect fails, the messaging connection below it is already open. It is
    // closed here, while isUp_ is still false and the destructor therefore leaves queueConn_
    // alone.
    if (c->baseConn_) c->baseConn_->Close();
    c->baseConn_.reset();
    return base::Unexpected(err);
  }
  // Set once both connections are in place. Code that finds isUp_ true may use queueConn_ without
  // a further check, as the disconnect callback of connect does.
  c->isUp_.store(true);
  return c;
}

Error QueueClient::connect() {
  if (!options_->MemoryPipe) return ErrNoMemoryPipe;
  rivu::Options o;
  o.Url = URLLabel();
  if (options_->AutoReconnect) {
    o.AllowReconnect = true;
    o.MaxReconnect = -1;
    o.ReconnectWait = std::chrono::milliseconds(100);
  }
  o.Token = options_->ClientToken;
  o.CustomDialer = rivu::PipeDialer(options_->MemoryPipe);
  // An internal connection is never made again: a loss closes it for good,
  // and the streaming connection's close then settles the sends waiting for
  // an answer that cannot come over it.
  std::weak_ptr<QueueClient> weak = weak_from_this();
  // Captures a weak pointer: the client owns the connection, which holds this callback, so a
  // strong one would form a cycle and keep the client alive. The streaming close runs in its own
  // task with its own copy of the pointer, so it blocks neither this callback nor depends on the
  // client living on.
  o.DisconnectedErrCB = [weak](rivu::Conn* nc, Error) {
    nc->Close();
    auto self = weak.lock();
    // queueConn_ is set before isUp.
    if (self && self->isUp_.load() && self->queueConn_) base::Go([sc = self->queueConn_] { (void)sc->Close(); });
  };
  auto r = rivu::Connect(o);
  if (!r) return r.error();
  // Stored before the streaming connect is tried, so that NewQueueClient finds it and can close it
  // if that step fails.
  baseConn_ = *r;
  logger_.Debugw("server connected", "client_id", options_->ClientID);

  const std::string id = options_->ClientID;
  auto log = logger_;
  // The lost flag is shared and the handler captures copies instead of `this`, so a loss reported
  // while the client is being destroyed touches no freed member.
  auto lost = streamLost_;
  auto sc = divo::Connect(ClusterID(), id,
                          {divo::RivuConn(baseConn_), divo::RivuURL(URLLabel()),
                           divo::ConnectWait(std::chrono::seconds(30)),
                           divo::SetConnectionLostHandler(
                               [id, log, lost](divo::Conn*, Error) {
                                 lost->store(true);
                                 log.Errorf("queue client %s connection lost", id);
                               }),
                           divo::Pings(30000, 30000), divo::MaxPubAcksInflight(4096),
                           divo::PubAckWait(std::chrono::seconds(120))});
  if (!sc) return sc.error();
  queueConn_ = *sc;
  return {};
}

// A client that is not up yet, or was disconnected on purpose, is not lost. False therefore does
// not mean usable; preSendQueueMessage tests isUp_ as well.
bool QueueClient::IsLost() const {
  if (!isUp_.load()) return false;
  return streamLost_->load() || (baseConn_ && baseConn_->IsClosed());
}

Error QueueClient::Disconnect() {
  // The first caller does the closing; a later or concurrent call returns at once with no error,
  // whatever the first one's outcome.
  if (!isUp_.exchange(false)) return {};
  {
    // A running pull, peek, ack-all, stream or watch ends first.
    std::lock_guard l(mu_);
  }
  // A pull settling later finds the client down and ends its member itself.
  dropIdlePullMember();
  // Waited for a short while only: a streaming server that is gone answers
  // nothing. On failure the messaging connection stays open (the destructor
  // closes it).
  if (auto err = CloseStreamingWithin(queueConn_)) return err;
  // Comes after the streaming close, which still needs this connection to exchange its messages
  // with the server.
  baseConn_->Close();
  return {};
}

void QueueClient::SetQueueStreamMiddlewareFunc(QueueStreamMiddlewareFunc fn) {
  std::lock_guard l(hookMu_);
  queueStreamMiddlewareFunc_ = std::move(fn);
}

// Returns a copy, so the caller runs the hook without holding hookMu_, and a hook replaced
// meanwhile stays valid for a call in progress.
QueueStreamMiddlewareFunc QueueClient::StreamMiddleware() const {
  std::lock_guard l(hookMu_);
  return queueStreamMiddlewareFunc_;
}

// ---- checks ----

Error QueueClient::checkChannelNameValidity(std::string_view name) const { return ValidateQueueName(name); }

// Checks the policy against the configured limits and edits it in place. A MaxReceiveCount of 0
// means the configured maximum: with a limit of 10, a 0 becomes 10, 10 stays and 11 is refused.
// The configuration needs no null test because the constructor puts in a default one.
Error QueueClient::checkAndEnforceMessagePolicy(pb::QueueMessagePolicy& p) const {
  const auto& cfg = *policyCfg_;
  if (p.ExpirationSeconds < 0 || p.ExpirationSeconds > cfg.MaxExpirationSeconds) return ent::ErrInvalidExpiration;
  if (p.MaxReceiveCount < 0 || p.MaxReceiveCount > cfg.MaxReceiveCount) return ent::ErrInvalidMaxReceiveCount;
  if (p.MaxReceiveCount == 0) p.MaxReceiveCount = cfg.MaxReceiveCount;
  if (p.DelaySeconds < 0 || p.DelaySeconds > cfg.MaxDelaySeconds) return ent::ErrInvalidDelay;
  if (!p.MaxReceiveQueue.empty()) return checkChannelNameValidity(p.MaxReceiveQueue);
  return {};
}

// The two zeros differ: a WaitTimeSeconds of 0 is replaced by the configured default, while a
// MaxNumberOfMessages of 0 is refused. The request is changed in place, so the pull must use the
// checked object.
Error QueueClient::checkAndEnforceReceiveQueueMessageRequest(pb::ReceiveQueueMessagesRequest& r) const {
  const auto& cfg = *policyCfg_;
  if (auto err = ValidateReceiveQueueMessageRequest(r)) return err;
  if (r.MaxNumberOfMessages < 1 || r.MaxNumberOfMessages > cfg.MaxNumberOfMessages) return ent::ErrInvalidMaxMessages;
  if (r.WaitTimeSeconds < 0 || r.WaitTimeSeconds > cfg.MaxWaitTimeoutSeconds) return ent::ErrInvalidWaitTimeout;
  if (r.WaitTimeSeconds == 0) r.WaitTimeSeconds = cfg.DefaultWaitTimeoutSeconds;
  return {};
}

Error QueueClient::checkAndEnforceAckAllRequest(pb::AckAllQueueMessagesRequest& r) const {
  const auto& cfg = *policyCfg_;
  if (r.ClientID.empty()) return ent::ErrInvalidClientID;
  if (auto err = checkChannelNameValidity(r.Channel)) return err;
  if (r.WaitTimeSeconds < 0 || r.WaitTimeSeconds > cfg.MaxWaitTimeoutSeconds) return ent::ErrInvalidWaitTimeout;
  if (r.WaitTimeSeconds == 0) r.WaitTimeSeconds = cfg.DefaultWaitTimeoutSeconds;
  return {};
}

Error QueueClient::checkAndEnforceStreamQueueMessageRequest(pb::StreamQueueMessagesRequest& r) const {
  using T = pb::StreamRequestType;
  const auto& cfg = *policyCfg_;
  // Filled in before the first check that can fail, so a refused request has an ID to be answered
  // with too.
  if (r.RequestID.empty()) r.RequestID = nuid::Next();
  if (r.ClientID.empty()) return ent::ErrInvalidClientID;
  // Checks the range and, when asked, turns 0 into the configured default. A modified message
  // passes false, so its 0 stays 0.
  auto visibility = [&](bool fillDefault) -> Error {
    if (r.VisibilitySeconds < 0 || r.VisibilitySeconds > cfg.MaxVisibilitySeconds) return ent::ErrInvalidVisibility;
    if (fillDefault && r.VisibilitySeconds == 0) r.VisibilitySeconds = cfg.DefaultVisibilitySeconds;
    return {};
  };
  switch (r.StreamRequestTypeData) {
    case T::ReceiveMessage:
      if (auto err = checkChannelNameValidity(r.Channel)) return err;
      if (auto err = visibility(true)) return err;
      if (r.WaitTimeSeconds < 0 || r.WaitTimeSeconds > cfg.MaxWaitTimeoutSeconds) return ent::ErrInvalidWaitTimeout;
      if (r.WaitTimeSeconds == 0) r.WaitTimeSeconds = cfg.DefaultWaitTimeoutSeconds;
      return {};
    case T::AckMessage:
    case T::RejectMessage:
      // An acknowledgement or rejection has to name the message it refers to by sequence; 0 counts
      // as none given.
      if (r.RefSequence == 0) return ent::ErrInvalidAckSeq;
      return {};
    case T::ModifyVisibility:
      return visibility(true);
    case T::ResendMessage:
      return checkChannelNameValidity(r.Channel);
    case T::SendModifiedMessage: {
      if (!r.ModifiedMessage) return ent::ErrInvalidQueueMessage;
      auto& m = *r.ModifiedMessage;
      // Both parts are created when absent because the policy check below dereferences Policy.
      if (!m.Attributes) m.Attributes.emplace();
      if (!m.Policy) m.Policy.emplace();
      if (auto err = ValidateQueueMessage(m)) return err;
      if (auto err = checkAndEnforceMessagePolicy(*m.Policy)) return err;
      return visibility(false);
    }
    default:
      return ent::ErrInvalidStreamRequestType;
  }
}

// ---- sends ----

std::string QueueClient::sendSubject(const pb::QueueMessage& msg) {
  // A delayed message goes to the one delay channel instead of its queue. Its Channel field is
  // left alone, so the stored record still names the queue it is meant for.
  if (msg.Attributes && msg.Attributes->DelayedTo > 0) return std::string(kQueueDelayChannel);
  return QueueSubject(msg.Channel);
}

// Prepares msg in place and returns a result that is either an error or ready to be completed.
// Callers may dispatch msg only when IsError is false; Attributes and Policy are then set, which
// dispatchSync relies on.
pb::SendQueueMessageResult QueueClient::preSendQueueMessage(pb::QueueMessage& msg) {
  if (msg.MessageID.empty()) msg.MessageID = nuid::Next();
  // Read once for both times, so the lifetime after the delay is exact. With a delay of 10 s and
  // an expiration of 60 s, DelayedTo is now + 10 s and ExpirationAt is now + 70 s.
  const int64_t now = WallNanos();
  msg.Attributes.emplace();  // whatever the sender put there is discarded
  if (!msg.Policy) msg.Policy.emplace();
  auto& a = *msg.Attributes;
  const auto& p = *msg.Policy;
  // The expiration counts from the end of the delay.
  if (p.ExpirationSeconds > 0)
    a.ExpirationAt = now + (int64_t(p.ExpirationSeconds) + int64_t(p.DelaySeconds)) * kSecond;
  if (p.DelaySeconds > 0) a.DelayedTo = now + int64_t(p.DelaySeconds) * kSecond;

  pb::SendQueueMessageResult r;
  // Set ahead of the checks, so a refused message can still be matched by its ID, including one
  // generated above.
  r.MessageID = msg.MessageID;
  if (!isUp_.load() || IsLost()) {
    r.IsError = true;
    r.Error = ent::ErrConnectionNotAvailable.Text();
    return r;
  }
  Error err = ValidateQueueMessage(msg);
  if (!err) err = checkAndEnforceMessagePolicy(*msg.Policy);
  if (!err) {
    // What the stored record holds besides a few fixed fields, which the
    // internal envelope of the limit leaves room for.
    size_t n = msg.Body.size() + msg.Metadata.size() + msg.Channel.size() + msg.ClientID.size() + msg.MessageID.size() +
               msg.Policy->MaxReceiveQueue.size();
    // Keys count as well as values: a tag "a" with the value "xyz" adds 4 bytes.
    for (const auto& [k, v] : msg.Tags) n += k.size() + v.size();
    err = CheckMessageSize(static_cast<int64_t>(n), MaxMessageBytes(baseConn_));
  }
  if (err) {
    r.IsError = true;
    r.Error = err.Text();
  }
  return r;
}

// Completes r after a send. `unconfirmed` may be null and is written only for ErrNotConfirmed,
// which lets a caller tell a message that may be stored after all from other failures, since r
// itself carries just the text.
void QueueClient::dispatchSync(const base::Context& ctx, const pb::QueueMessage& msg, pb::SendQueueMessageResult& r,
                               base::Error* unconfirmed) {
  if (auto err = PublishConfirmed(ctx, queueConn_, sendSubject(msg), msg.Marshal())) {
    r.IsError = true;
    r.Error = err.Text();
    if (unconfirmed && err.Is(ErrNotConfirmed)) *unconfirmed = err;
    return;
  }
  // Taken once the server has confirmed the message, so it is this node's time after the send, not
  // the timestamp stored with the message.
  r.SentAt = WallNanos();
  r.ExpirationAt = msg.Attributes->ExpirationAt;
  r.DelayedTo = msg.Attributes->DelayedTo;
}

pb::SendQueueMessageResult QueueClient::SendQueueMessage(const base::Context& ctx, pb::QueueMessage& msg,
                                                         base::Error* unconfirmed) {
  auto r = preSendQueueMessage(msg);
  if (!r.IsError) dispatchSync(ctx, msg, r, unconfirmed);
  return r;
}

Result<pb::QueueMessagesBatchResponse> QueueClient::SendQueueMessagesBatch(const base::Context& ctx,
                                                                          pb::QueueMessagesBatchRequest& req) {
  pb::QueueMessagesBatchResponse resp;
  resp.BatchID = req.BatchID;
  if (req.Messages.empty()) return base::Unexpected(ErrNoMessagesToSend);
  std::vector<DispatchItem> items;
  items.reserve(req.Messages.size());
  // Results gets one entry per message, refused or not, so its indexes match those of Messages.
  // Each dispatched item carries its index as id: if the second of three messages is refused, ids
  // 0 and 2 are sent.
  for (size_t i = 0; i < req.Messages.size(); i++) {
    auto& m = req.Messages[i];
    resp.Results.push_back(preSendQueueMessage(m));
    if (resp.Results.back().IsError) {
      resp.HaveErrors = true;
      continue;
    }
    items.push_back({int64_t(i), sendSubject(m), m.Marshal()});
  }
  if (!items.empty()) {
    auto outcomes = AsyncDispatcher(queueConn_).DispatchAsync(items, ctx);
    // Outcomes are placed by id and not by position, because items lacks the refused messages.
    for (auto& [id, err] : outcomes) {
      auto& r = resp.Results[size_t(id)];
      if (err) {
        r.IsError = true;
        r.Error = err.Text();
        resp.HaveErrors = true;
        continue;
      }
      const auto& a = *req.Messages[size_t(id)].Attributes;
      r.SentAt = WallNanos();
      r.ExpirationAt = a.ExpirationAt;
      r.DelayedTo = a.DelayedTo;
    }
  }
  // Failures of single messages are reported through HaveErrors and the results; the call itself
  // fails only for an empty batch.
  return resp;
}

// ---- message policy and returning messages ----

PolicyOutcome QueueClient::processMessagePolicy(const pb::QueueMessage& msg) {
  // The limit is the highest count still delivered: with a MaxReceiveCount of 3, count 3 is
  // delivered and count 4 is not. A limit below 1, or no policy, means no limit.
  const int32_t maxCount = msg.Policy ? msg.Policy->MaxReceiveCount : 0;
  const int32_t count = msg.Attributes ? msg.Attributes->ReceiveCount : 0;
  if (maxCount < 1 || maxCount >= count) return PolicyOutcome::kDeliver;
  // Policy is present here, since without one the limit was 0 and the method has returned.
  // kSettled covers both a dropped and a dead-lettered message: the caller must not send it again.
  const std::string& dlq = msg.Policy->MaxReceiveQueue;
  if (dlq.empty()) return PolicyOutcome::kSettled;  // dropped

  // Works on a copy, so that after a failed publish the caller still has the message with its own
  // channel and policy to put back.
  pb::QueueMessage dead = copyQueueMessage(msg);
  dead.Channel = dlq;
  // A fresh policy takes off the old limit and dead-letter queue, which would otherwise apply
  // again to readers of the dead-letter queue.
  dead.Policy.emplace();
  // Receive count, timestamp and sequence are left out on purpose of the fields carried over: they
  // belong to the message's life in its former queue.
  pb::QueueMessageAttributes a;
  if (msg.Attributes) {
    a.MD5OfBody = msg.Attributes->MD5OfBody;
    a.ExpirationAt = msg.Attributes->ExpirationAt;
    a.DelayedTo = msg.Attributes->DelayedTo;
  }
  a.ReRouted = true;
  a.ReRoutedFromQueue = msg.Channel;
  dead.Attributes = std::move(a);
  // Always the dead-letter queue itself, also when a delay is set.
  if (auto err = queueConn_->Publish(QueueSubject(dlq), dead.Marshal())) {
    logger_.Errorw("process send message policy failed with error", "error", err, "message_id", msg.MessageID);
    return PolicyOutcome::kFailed;
  }
  pb::SendQueueMessageResult empty;
  metrics::ReportSendQueueMessage(&dead, &empty);
  return PolicyOutcome::kSettled;
}

// Judges the policy as if the message were received once more, but publishes the copy with the old
// count. With a limit of 3, a message at count 2 is tested as 3 and sent again with 2; one at
// count 3 is tested as 4 and settled. The caller's msg keeps the raised count.
Error QueueClient::sendCopyQueueMessage(pb::QueueMessage& msg, const divo::MsgPtr& raw) {
  pb::QueueMessage copy = copyQueueMessage(msg);  // keeps the count the receiver saw
  if (!msg.Attributes) msg.Attributes.emplace();
  msg.Attributes->ReceiveCount++;
  switch (processMessagePolicy(msg)) {
    case PolicyOutcome::kSettled:
      // The message was dropped or has its dead-letter copy stored, so the original delivery can
      // go. In the other cases raw is not acknowledged here.
      return AckQueueMessage(raw);
    case PolicyOutcome::kFailed:
      return ent::ErrSendToQueue;
    case PolicyOutcome::kDeliver:
      break;
  }
  return queueConn_->Publish(sendSubject(copy), copy.Marshal());
}

// stored[i] is true when message i was dropped, dead-lettered or published again, and false when
// its publish failed, in which case no new copy is known to exist. One failure does not stop the
// rest. The receive count is tested as it stands, without the increment of sendCopyQueueMessage.
std::vector<bool> QueueClient::ProcessBackToQueue(std::string_view channel, std::vector<pb::QueueMessage> msgs) {
  std::vector<bool> stored(msgs.size(), false);
  if (msgs.empty()) return stored;
  int64_t attempts = 0, bytes = 0;
  std::string lastClient;
  for (size_t i = 0; i < msgs.size(); i++) {
    auto& m = msgs[i];
    // Must precede the policy, which records Channel as the queue a dead letter came from, and
    // sendSubject, which builds the target from it.
    m.Channel = std::string(channel);
    // A message whose dead-letter copy was not stored goes back to its queue
    // instead: its next delivery tries again.
    if (processMessagePolicy(m) == PolicyOutcome::kSettled) {
      stored[i] = true;
      continue;
    }
    const std::string subject = sendSubject(m);
    const std::string data = m.Marshal();
    // Counted before the publish, so the metrics include attempts that fail but not messages
    // settled by the policy.
    attempts++;
    bytes += int64_t(data.size());
    lastClient = m.ClientID;
    if (auto err = queueConn_->Publish(subject, data))
      logger_.Errorw("process back to queue failed with error", "error", err, "channel", subject, "message_id",
                     m.MessageID);
    else
      stored[i] = true;
  }
  // One report covers the whole call, under the client ID of the last message tried.
  if (attempts > 0) metrics::ReportReQueueMessages(attempts, bytes, channel, lastClient);
  return stored;
}

// ---- stored form ----

pb::QueueMessage copyQueueMessage(const pb::QueueMessage& msg) {
  // Copies field by field, so a field added to the message type is lost on re-queued and
  // dead-lettered messages until it is added here. Attributes or Policy absent in the source stay
  // absent.
  pb::QueueMessage c;
  c.MessageID = msg.MessageID;
  c.ClientID = msg.ClientID;
  c.Channel = msg.Channel;
  c.Metadata = msg.Metadata;
  c.Body = msg.Body;
  c.Tags = msg.Tags;
  if (msg.Attributes) {
    const auto& a = *msg.Attributes;
    auto& b = c.Attributes.emplace();
    b.Timestamp = a.Timestamp;
    b.Sequence = a.Sequence;
    b.MD5OfBody = a.MD5OfBody;
    b.ReceiveCount = a.ReceiveCount;
    b.ReRouted = a.ReRouted;
    b.ReRoutedFromQueue = a.ReRoutedFromQueue;
    b.ExpirationAt = a.ExpirationAt;
    b.DelayedTo = a.DelayedTo;
  }
  if (msg.Policy) {
    const auto& p = *msg.Policy;
    auto& q = c.Policy.emplace();
    q.ExpirationSeconds = p.ExpirationSeconds;
    q.DelaySeconds = p.DelaySeconds;
    q.MaxReceiveCount = p.MaxReceiveCount;
    q.MaxReceiveQueue = p.MaxReceiveQueue;
  }
  return c;
}

// An ExpirationAt of 0 means no expiration. The comparison is strict: a message is still good at
// the very nanosecond it names.
bool isExpired(const pb::QueueMessage& msg) {
  const int64_t at = msg.Attributes ? msg.Attributes->ExpirationAt : 0;
  return at > 0 && at < WallNanos();
}

// The timestamp and sequence passed in replace those in the stored bytes, which were written
// before this delivery's sequence was known.
Result<pb::QueueMessage> unmarshalToQueueMessage(std::string_view data, int64_t timestamp, uint64_t sequence) {
  pb::QueueMessage m;
  if (auto err = m.Unmarshal(data)) return base::Unexpected(err);
  if (!m.Attributes) m.Attributes.emplace();
  m.Attributes->Timestamp = timestamp;
  m.Attributes->Sequence = sequence;
  return m;
}

// ---- shared durable group ----

Result<divo::SubscriptionPtr> QueueClient::subscribeGroup(std::string_view queue, int maxInflight,
                                                         base::Duration ackWait, bool manualAcks,
                                                         divo::MsgHandler handler) {
  // An idle pull member may still hold messages that were given back. It leaves first, so the
  // group's readers, the new one included, can get them. joinGroup alone skips this step.
  dropIdlePullMember();
  return joinGroup(queue, maxInflight, ackWait, manualAcks, std::move(handler));
}

Result<divo::SubscriptionPtr> QueueClient::joinGroup(std::string_view queue, int maxInflight, base::Duration ackWait,
                                                    bool manualAcks, divo::MsgHandler handler) {
  // One string serves as channel, group and durable name, so all who join a queue through here
  // share its messages instead of each getting a copy.
  const std::string s = QueueSubject(queue);
  std::vector<divo::SubscriptionOption> opts{divo::DeliverAllAvailable(), divo::DurableName(s),
                                             divo::MaxInflight(maxInflight), divo::AckWait(ackWait)};
  if (manualAcks) opts.push_back(divo::SetManualAckMode());
  return queueConn_->QueueSubscribe(s, s, std::move(handler), opts);
}

// Acknowledgement is manual: the handler's side has to call AckQueueMessage, or the message is
// delivered again after ackWait.
Result<divo::SubscriptionPtr> QueueClient::SubscribeQueueGroup(std::string_view queue, int maxInflight,
                                                              base::Duration ackWait, divo::MsgHandler handler) {
  return subscribeGroup(queue, maxInflight, ackWait, true, std::move(handler));
}

// Without a queue directory each name counts as existing, and WaitForQueue then returns true at
// once.
bool QueueClient::QueueExists(std::string_view queue) const {
  return !options_->Queues || options_->Queues->Exists(queue);
}

bool QueueClient::WaitForQueue(const base::Context& ctx, std::string_view queue, base::Deadline until) const {
  // A send on this node or another one makes the channel while the reader
  // waits; the reader then takes what came, as on a queue that was empty.
  constexpr base::Duration kLookAgain = std::chrono::milliseconds(50);
  for (;;) {
    // Looked up before the context and deadline are tested, so a wait whose time is already over
    // still finds an existing queue. The sleep's result can be ignored because the next round
    // tests both; with 20 ms left it sleeps 20 ms, not 50.
    if (QueueExists(queue)) return true;
    if (ctx.Err() || base::Clock::now() >= until) return false;
    (void)ctx.SleepUntil(std::min(until, base::DeadlineIn(kLookAgain)));
  }
}

std::shared_ptr<void> QueueClient::MarkReading(std::string_view queue) const {
  return options_->Queues ? options_->Queues->Reading(queue) : nullptr;
}

Error QueueClient::AckQueueMessage(const divo::MsgPtr& m) { return divo::Ack(m.get()); }

void QueueClient::closeReaderSubscription(const divo::SubscriptionPtr& sub, std::string_view queue,
                                          std::string_view failText) {
  // Acknowledgements travel without an answer; they must reach the server
  // before the close, or the server would hand those messages out again.
  if (baseConn_) (void)baseConn_->FlushTimeout(std::chrono::seconds(5));
  // Reached even when the flush failed or ran out of time. A close error is logged with the
  // caller's text and not returned.
  if (auto err = sub->Close()) logger_.Errorw(failText, "queue", queue, "error", err);
}

}  // namespace torvan::pkg::client
