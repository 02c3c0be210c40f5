/*
 * Implements the queue side of the SDK: builders that fill wire records and pass them to a
 * transport, and a transaction stream that handles one message at a time. StreamQueueMessage::Next
 * opens a fresh stream, asks for a message and makes it the active one. The delivered message
 * shares the QueueStream state, and its Ack, Reject, ExtendVisibility and Resend go back through
 * Step on that same stream. The active message is cleared by a watcher when its stream ends, and
 * only then does Next accept another call. One mutex guards the current stream and the active
 * message, and it is not held while waiting for an answer.
 */
#include "base/sync.h"
#include "sdk/queue.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/go.h"

namespace torvan::sdk {

using pb::StreamRequestType;

namespace detail {

// One opened transaction stream: its hand-over queues and its context.
struct StreamGen {
  // reqCh runs from the caller to the transport; the other three carry answers, errors and the end
  // signal back. One slot lets a sender leave a value without waiting for the receiver.
  Chan<pb::StreamQueueMessagesRequest> reqCh = base::MakeChan<pb::StreamQueueMessagesRequest>(1);
  Chan<pb::StreamQueueMessagesResponse> resCh =
      base::MakeChan<pb::StreamQueueMessagesResponse>(1);
  Chan<Error> errCh = base::MakeChan<Error>(1);
  Chan<Unit> doneCh = base::MakeChan<Unit>(1);
  // Child of the context given to Next, so it ends with the caller's context or through cancel,
  // whichever comes first.
  Context ctx;
  base::CancelFunc cancel;
  // Copied from the builder when the stream opens, so later setter calls don't alter requests on a
  // running stream.
  std::string request_id, client_id, channel;
};

// The state of a StreamQueueMessage, shared with the messages it delivered
// and with the watchers of its streams.
struct QueueStream {
  std::shared_ptr<Transport> transport;
  std::shared_ptr<Trace> trace;
  Chan<Unit> releaseCh = base::MakeChan<Unit>(1);

  // Guards the fields below it, and trace when AddTrace replaces it.
  base::Mutex mu;
  // Stays set after the stream has ended, so a non-null gen doesn't prove that the stream is live.
  std::shared_ptr<StreamGen> gen;           // the current stream
  std::optional<pb::QueueMessage> active;   // the active message
  std::shared_ptr<StreamGen> active_gen;    // the stream that delivered it

  // Puts one request on the current stream and waits for its answer. No error
  // when the stream ends first.
  // `channel` empty-optional: the stream's own channel.
  Error Step(StreamRequestType type, std::optional<std::string> channel, int32_t visibility,
             bool ref_sequence,
             std::optional<pb::QueueMessage> modified, std::string_view no_active) {
    // The lock covers only this snapshot. Holding it during the wait would keep the watcher from
    // clearing the state when the stream ends. The shared pointer keeps the queues alive even if
    // Next replaces gen meanwhile.
    std::shared_ptr<StreamGen> g;
    uint64_t seq = 0;
    {
      std::lock_guard<base::Mutex> l(mu);
      if (!active || !gen) return Error::New(std::string(no_active));
      g = gen;
      // Stays 0 when the caller doesn't ask for the reference or the message came without
      // attributes.
      if (ref_sequence && active->Attributes) seq = active->Attributes->Sequence;
    }
    pb::StreamQueueMessagesRequest req;
    req.RequestID = g->request_id;
    req.ClientID = g->client_id;
    req.StreamRequestTypeData = type;
    // An empty string counts as a given channel and is sent as it is; only an empty optional falls
    // back to the stream's channel.
    req.Channel = channel ? std::move(*channel) : g->channel;
    req.VisibilitySeconds = visibility;
    req.RefSequence = seq;
    req.ModifiedMessage = std::move(modified);
    // Send fails when the stream's context is done. That counts as the end of the stream, so the
    // caller gets no error although the request was not handed over.
    if (g->reqCh.Send(std::move(req), g->ctx) != base::ChanStatus::kOk) return {};
    // The next answer on the stream is taken as this request's answer without comparing
    // identifiers, so steps on one stream have to run one after another.
    auto res = Await(*g);
    return res ? Error() : res.error();
  }

  // Waits for the answer to a request on stream g: the response, or the
  // stream's error; an empty optional when the stream ended.
  static Result<std::optional<pb::StreamQueueMessagesResponse>> Await(StreamGen& g) {
    Chan<Error>::RecvCase err(g.errCh);
    Chan<pb::StreamQueueMessagesResponse>::RecvCase res(g.resCh);
    // The result is the position in the list: 0 for an error, 1 for a response. The code below
    // relies on that order.
    int r = base::Select({&err, &res}, {.ctx = &g.ctx});
    if (r == base::kSelectCanceled) {
      // The stream's end cancels g.ctx right after its last answer, and a
      // select that finds both ready takes either: an answer already here
      // is the request's outcome, not lost with the stream.
      if (auto v = g.resCh.TryRecv(); v.value) {
        res.value = std::move(v.value);
        r = 1;
      } else if (auto e = g.errCh.TryRecv(); e.value) {
        err.value = std::move(e.value);
        r = 0;
      }
    }
    // A case can be chosen without a value when its channel is closed; both checks then fail and
    // the stream counts as ended.
    if (r == 0 && err.value) return base::Unexpected(*err.value);
    if (r == 1 && res.value) {
      // A response can itself report a failure, which is returned the same way as an error from
      // the transport.
      if (res.value->IsError) return base::Unexpected(Error::New(res.value->Error));
      return std::move(res.value);
    }
    return std::optional<pb::StreamQueueMessagesResponse>();
  }
};

}  // namespace detail

// QueueMessage

QueueMessage& QueueMessage::SetId(std::string v) {
  MessageID = std::move(v);
  return *this;
}
QueueMessage& QueueMessage::SetClientId(std::string v) {
  ClientID = std::move(v);
  return *this;
}
QueueMessage& QueueMessage::SetChannel(std::string v) {
  Channel = std::move(v);
  return *this;
}
QueueMessage& QueueMessage::SetMetadata(std::string v) {
  Metadata = std::move(v);
  return *this;
}
QueueMessage& QueueMessage::SetBody(std::string v) {
  Body = std::move(v);
  return *this;
}
QueueMessage& QueueMessage::SetTags(const sdk::Tags& t) {
  Tags.clear();
  // Marks the tags as present even when t is empty, since the loop alone would then leave no trace
  // of the call.
  Tags.MarkPresent();
  for (const auto& [k, v] : t) Tags.emplace(k, v);
  return *this;
}
QueueMessage& QueueMessage::AddTag(std::string key, std::string value) {
  Tags.MarkPresent();
  // Adding a key that already exists replaces its value.
  Tags[std::move(key)] = std::move(value);
  return *this;
}
QueueMessage& QueueMessage::SetPolicyExpirationSeconds(int64_t s) {
  // The policy is created by the first policy setter, so a message that uses none of them goes out
  // without one. The policy setters that take a number narrow it to 32 bits, so values must not
  // exceed 2147483647.
  if (!Policy) Policy.emplace();
  Policy->ExpirationSeconds = static_cast<int32_t>(s);
  return *this;
}
QueueMessage& QueueMessage::SetPolicyDelaySeconds(int64_t s) {
  if (!Policy) Policy.emplace();
  Policy->DelaySeconds = static_cast<int32_t>(s);
  return *this;
}
QueueMessage& QueueMessage::SetPolicyMaxReceiveCount(int64_t n) {
  if (!Policy) Policy.emplace();
  Policy->MaxReceiveCount = static_cast<int32_t>(n);
  return *this;
}
QueueMessage& QueueMessage::SetPolicyMaxReceiveQueue(std::string channel) {
  if (!Policy) Policy.emplace();
  Policy->MaxReceiveQueue = std::move(channel);
  return *this;
}
Trace& QueueMessage::AddTrace(std::string name) {
  // The returned reference points into the object held by trace_, which a second call replaces.
  trace_ = std::make_shared<Trace>(std::move(name));
  return *trace_;
}

Result<SendQueueMessageResult> QueueMessage::Send(const Context& ctx) const {
  if (!transport_) return base::Unexpected(ErrNoTransportLayer);
  return transport_->SendQueueMessage(ctx, *this);
}

namespace {
const Error& NonStream() {
  static const Error e = Error::New("non-stream mode queue message ");
  return e;
}
}  // namespace

Error QueueMessage::Ack() const {
  // A message that didn't come from Next has no stream, so there is nothing to settle it on.
  if (!stream_) return Error::New(NonStream().Text());
  // The request is built from the active message in the shared state, not from this object's own
  // fields. If that message has sequence 12, RefSequence is 12.
  return stream_->Step(StreamRequestType::AckMessage, std::nullopt, 0, true, std::nullopt,
                       "no active message to ack, call Next first");
}
Error QueueMessage::Reject() const {
  if (!stream_) return Error::New(NonStream().Text());
  return stream_->Step(StreamRequestType::RejectMessage, std::nullopt, 0, true, std::nullopt,
                       "no active message to reject, call Next first");
}
Error QueueMessage::ExtendVisibility(int32_t seconds) const {
  if (!stream_) return Error::New(NonStream().Text());
  // Sends no reference sequence: the stream's single active message is the one meant.
  return stream_->Step(StreamRequestType::ModifyVisibility, std::nullopt, seconds, false, std::nullopt,
                       "no active message to extend visibility, call Next first");
}
Error QueueMessage::Resend(const std::string& channel) const {
  if (!stream_) return Error::New(NonStream().Text());
  // The channel given here is the target and replaces the stream's own channel in the request.
  return stream_->Step(StreamRequestType::ResendMessage, channel, 0, false, std::nullopt,
                       "no active message to resend, call Next first");
}

// ReceiveQueueMessagesRequest and AckAllQueueMessagesRequest

ReceiveQueueMessagesRequest& ReceiveQueueMessagesRequest::SetId(std::string v) {
  RequestID = std::move(v);
  return *this;
}
ReceiveQueueMessagesRequest& ReceiveQueueMessagesRequest::SetClientId(std::string v) {
  ClientID = std::move(v);
  return *this;
}
ReceiveQueueMessagesRequest& ReceiveQueueMessagesRequest::SetChannel(std::string v) {
  Channel = std::move(v);
  return *this;
}
ReceiveQueueMessagesRequest& ReceiveQueueMessagesRequest::SetMaxNumberOfMessages(int64_t n) {
  MaxNumberOfMessages = static_cast<int32_t>(n);
  return *this;
}
ReceiveQueueMessagesRequest& ReceiveQueueMessagesRequest::SetWaitTimeSeconds(int64_t s) {
  WaitTimeSeconds = static_cast<int32_t>(s);
  return *this;
}
ReceiveQueueMessagesRequest& ReceiveQueueMessagesRequest::SetIsPeak(bool v) {
  IsPeak = v;
  return *this;
}
Result<ReceiveQueueMessagesResponse> ReceiveQueueMessagesRequest::Send(const Context& ctx) const {
  if (!transport_) return base::Unexpected(ErrNoTransportLayer);
  return transport_->ReceiveQueueMessages(ctx, *this);
}
ReceiveQueueMessagesRequest& ReceiveQueueMessagesRequest::Complete(const Options& o) {
  // Fills only an empty identifier. It has to run before Validate, which rejects a request that
  // still has none.
  if (ClientID.empty()) ClientID = o.clientId();
  return *this;
}
// Returns the first failed check. Zero is rejected for both numbers, so a caller has to set a
// positive wait time and message count.
Error ReceiveQueueMessagesRequest::Validate() const {
  if (Channel.empty()) return Error::New("request must have a channel");
  if (ClientID.empty()) return Error::New("request must have a clientId");
  if (WaitTimeSeconds <= 0) return Error::New("request must have a wait time seconds >0");
  if (MaxNumberOfMessages <= 0)
    return Error::New("request must have a max number of messages >0");
  return {};
}

AckAllQueueMessagesRequest& AckAllQueueMessagesRequest::SetId(std::string v) {
  RequestID = std::move(v);
  return *this;
}
AckAllQueueMessagesRequest& AckAllQueueMessagesRequest::SetClientId(std::string v) {
  ClientID = std::move(v);
  return *this;
}
AckAllQueueMessagesRequest& AckAllQueueMessagesRequest::SetChannel(std::string v) {
  Channel = std::move(v);
  return *this;
}
AckAllQueueMessagesRequest& AckAllQueueMessagesRequest::SetWaitTimeSeconds(int64_t s) {
  WaitTimeSeconds = static_cast<int32_t>(s);
  return *this;
}
Result<AckAllQueueMessagesResponse> AckAllQueueMessagesRequest::Send(const Context& ctx) const {
  if (!transport_) return base::Unexpected(ErrNoTransportLayer);
  return transport_->AckAllQueueMessages(ctx, *this);
}
AckAllQueueMessagesRequest& AckAllQueueMessagesRequest::Complete(const Options& o) {
  if (ClientID.empty()) ClientID = o.clientId();
  return *this;
}
Error AckAllQueueMessagesRequest::Validate() const {
  if (Channel.empty()) return Error::New("ack all must have a channel");
  if (ClientID.empty()) return Error::New("ack all must have a clientId");
  if (WaitTimeSeconds <= 0)
    return Error::New("queues subscription must have a wait time seconds >0");
  return {};
}

// An empty list is written as null and not as []. The library's dump throws if a queue name isn't
// valid UTF-8.
std::string MarshalJSON(const QueuesInfo& q) {
  nlohmann::json queues = nlohmann::json::array();
  for (const auto& i : q.Queues)
    queues.push_back({{"name", i.Name},
                      {"messages", i.Messages},
                      {"bytes", i.Bytes},
                      {"first_sequence", i.FirstSequence},
                      {"last_sequence", i.LastSequence},
                      {"sent", i.Sent},
                      {"subscribers", i.Subscribers},
                      {"waiting", i.Waiting},
                      {"delivered", i.Delivered}});
  nlohmann::json j = {{"total_queues", q.TotalQueues},
                      {"sent", q.Sent},
                      {"waiting", q.Waiting},
                      {"delivered", q.Delivered},
                      {"queues", q.Queues.empty() ? nlohmann::json(nullptr) : queues}};
  return j.dump();
}

// StreamQueueMessage

StreamQueueMessage::StreamQueueMessage(std::shared_ptr<Transport> t)
    : s_(std::make_shared<detail::QueueStream>()) {
  s_->transport = std::move(t);
}

// Delivered messages keep the shared state alive beyond this object, but their stream is cancelled
// here, so they have to be settled before it goes away.
StreamQueueMessage::~StreamQueueMessage() { Close(); }

StreamQueueMessage& StreamQueueMessage::SetId(std::string v) {
  RequestID = std::move(v);
  return *this;
}
StreamQueueMessage& StreamQueueMessage::SetClientId(std::string v) {
  ClientID = std::move(v);
  return *this;
}
StreamQueueMessage& StreamQueueMessage::SetChannel(std::string v) {
  Channel = std::move(v);
  return *this;
}
Trace& StreamQueueMessage::AddTrace(std::string name) {
  std::lock_guard<base::Mutex> l(s_->mu);
  s_->trace = std::make_shared<Trace>(std::move(name));
  return *s_->trace;
}
Chan<Unit> StreamQueueMessage::releaseCh() const { return s_->releaseCh; }

Result<std::optional<QueueMessage>> StreamQueueMessage::Next(const Context& ctx,
                                                             int32_t visibility_seconds,
                                                             int32_t wait_seconds) {
  if (!s_->transport) return base::Unexpected(ErrNoTransportLayer);
  auto g = std::make_shared<detail::StreamGen>();
  {
    std::lock_guard<base::Mutex> l(s_->mu);
    // A successful Ack doesn't clear the active message itself; the watcher does so once the
    // stream has ended. Until then a further Next is refused.
    if (s_->active) return base::Unexpected(Error::New("active queue message wait for ack/reject"));
    std::tie(g->ctx, g->cancel) = base::WithCancel(ctx);
    g->request_id = RequestID;
    g->client_id = ClientID;
    g->channel = Channel;
    // An earlier stream is idle here (no active message): end it rather than
    // leave it open beside the new one.
    if (s_->gen) s_->gen->cancel();
    s_->gen = g;
  }
  // Captures the transport and the stream by shared pointer, so both outlive this object if the
  // call is still running when it is destroyed.
  base::Go([t = s_->transport, g] {
    t->StreamQueueMessage(g->ctx, g->reqCh, g->resCh, g->errCh, g->doneCh);
  });
  // The watcher returns the record to idle when this stream ends.
  base::Go([s = s_, g] {
    Chan<Unit>::RecvCase done(g->doneCh);
    // Wakes on the transport's end signal or on cancellation. Which one it was doesn't matter, as
    // both lead to the same cleanup.
    base::Select({&done}, {.ctx = &g->ctx});
    {
      // Cancelled under the lock, so Next sees either an ended stream or a
      // message this watcher will not clear.
      std::lock_guard<base::Mutex> l(s->mu);
      g->cancel();
      // Guards against a late watcher: if stream A was replaced by B and B has already delivered,
      // active_gen is B, and A's watcher must leave B's message alone.
      if (s->active_gen == g) {
        s->active.reset();
        s->active_gen.reset();
      }
    }
    // Waits up to one second for a release token, after the lock is dropped, so this pause doesn't
    // hold up Next.
    s->releaseCh.RecvUntil(base::DeadlineIn(std::chrono::seconds(1)));
  });

  pb::StreamQueueMessagesRequest req;
  req.RequestID = g->request_id;
  req.ClientID = g->client_id;
  req.StreamRequestTypeData = StreamRequestType::ReceiveMessage;
  req.Channel = g->channel;
  req.VisibilitySeconds = visibility_seconds;
  req.WaitTimeSeconds = wait_seconds;
  // The stream ended before it took the request, which is reported as an empty optional and not as
  // an error.
  if (g->reqCh.Send(std::move(req), g->ctx) != base::ChanStatus::kOk)
    return std::optional<QueueMessage>();
  auto res = detail::QueueStream::Await(*g);
  // Three outcomes are kept apart from here: an error, a stream that ended without an answer, and
  // an answer that carries no message, which is an error too.
  if (!res) return base::Unexpected(res.error());
  if (!*res) return std::optional<QueueMessage>();
  if (!(*res)->Message) return base::Unexpected(Error::New("no new queue message available"));

  QueueMessage msg(std::move(*(*res)->Message), nullptr);
  // Gives the message its link to this stream's state, without which Ack and the other steps would
  // refuse to run.
  msg.stream_ = s_;
  {
    std::lock_guard<base::Mutex> l(s_->mu);
    // The stream may have ended meanwhile; the message then stays inactive.
    if (!g->ctx.IsDone()) {
      // The cast keeps only the wire record, so the stored copy has no stream_ pointing back at
      // the state that holds it.
      s_->active = static_cast<const pb::QueueMessage&>(msg);
      s_->active_gen = g;
    }
  }
  return std::optional<QueueMessage>(std::move(msg));
}

// Sends a copy of m in place of the active message. Only the listed fields are taken over, so the
// stream link of m stays behind.
Error StreamQueueMessage::ResendWithNewMessage(const QueueMessage& m) {
  pb::QueueMessage mod;
  mod.MessageID = m.MessageID;
  mod.ClientID = m.ClientID;
  mod.Channel = m.Channel;
  mod.Metadata = m.Metadata;
  mod.Body = m.Body;
  mod.Tags = m.Tags;
  // Starts with fresh attributes, so those m received on delivery, such as its sequence, are not
  // sent back.
  mod.Attributes.emplace();
  // Created even when m has no policy, so the modified message always carries one.
  mod.Policy.emplace();
  if (m.Policy) {
    mod.Policy->ExpirationSeconds = m.Policy->ExpirationSeconds;
    mod.Policy->DelaySeconds = m.Policy->DelaySeconds;
    mod.Policy->MaxReceiveCount = m.Policy->MaxReceiveCount;
    mod.Policy->MaxReceiveQueue = m.Policy->MaxReceiveQueue;
  }
  // Passes an empty string, not an empty optional, so the request's own channel stays empty and
  // the target stands in the modified message.
  return s_->Step(StreamRequestType::SendModifiedMessage, std::string(), 0, false, std::move(mod),
                  "no active message to resend, call Next first");
}

void StreamQueueMessage::Close() {
  std::shared_ptr<detail::StreamGen> g;
  {
    std::lock_guard<base::Mutex> l(s_->mu);
    g = s_->gen;
  }
  // Does nothing if Next was never called. The active message isn't touched here; the stream's
  // watcher wakes on the cancellation and clears it.
  if (g) g->cancel();
}

}  // namespace torvan::sdk
