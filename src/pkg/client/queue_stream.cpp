// The single-message queue stream: one queue message at a time, held for the
// client under a visibility timer until it is settled.
//
// Three tasks take part. The stream's own task runs the main loop, which
// alone changes the stream's state: it waits for the first of a request, a
// delivered message, the wait timer, the visibility timer or the end of the
// stream's context. The subscription handler runs on the streaming client's
// delivery task: it claims the busy flag and hands the message over through
// an unbuffered channel (a delivery that finds the flag set is dropped
// unacknowledged, so the streaming server delivers it again). The responder
// forwards the loop's responses, in order, to the caller's response queue.
//
// Ending: the responder is drained first, so the final response is in the
// caller's queue before the done signal; then done, the subscription close,
// the context's cancel, and `mu` is let go.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/chan.h"
#include "base/context.h"
#include "base/go.h"
#include "base/timer.h"
#include "broker/pkg/nuid/nuid.h"
#include "pkg/client/queue_client.h"
#include "pkg/entities/errors.h"

namespace torvan::pkg::client {

namespace {

namespace ent = torvan::pkg::entities;
using Request = pb::StreamQueueMessagesRequest;
using Response = pb::StreamQueueMessagesResponse;
using Type = pb::StreamRequestType;

// Both timers start armed this far out, so an idle stream still ends.
constexpr base::Duration kIdleTimer = std::chrono::hours(24);
// How long a delivered, unsettled message stays with this member before the
// streaming server delivers it again.
constexpr base::Duration kStreamAckWait = std::chrono::seconds(43200);
// How often a receive on a queue not made yet looks for it.
constexpr base::Duration kLookAgain = std::chrono::milliseconds(50);

// Puts one item into a queue this task alone fills: at once when there is
// room (also after ctx ended), else waiting for room until ctx ends.
template <class T>
bool PutOwn(SubQueue<T>& q, T item, const base::Context& ctx) {
  if (q.Len() < q.Capacity()) return q.Offer(std::move(item), base::Context(), base::kNoDeadline) == OfferStatus::kOk;
  return q.Offer(std::move(item), ctx, base::kNoDeadline) == OfferStatus::kOk;
}

// What the subscription handler shares with the loop; it may outlive the
// stream (a delivery already under way when the subscription closes).
struct HandOver {
  std::atomic<bool> busy{false};
  base::Chan<divo::MsgPtr> ch = base::MakeChan<divo::MsgPtr>(0);
  base::Context ctx;  // ends the handler's wait
};

// A response on its way to the responder, with the queue label of the
// moment it was made.
struct Outgoing {
  Response r;
  std::string queue;
};

class QueueStream {
 public:
  QueueStream(QueueClient* c, const base::Context& parent, SubQueuePtr<Request> requests,
              SubQueuePtr<Response> responses, SubQueuePtr<bool> done, QueueStreamMiddlewareFunc hook)
      : c_(c),
        hook_(hook ? std::move(hook) : c->StreamMiddleware()),
        log_(c->Logger()),
        requests_(requests->Chan()),
        responses_(std::move(responses)),
        done_(std::move(done)) {
    std::tie(ctx_, cancel_) = base::WithCancel(parent);
    hand_ = std::make_shared<HandOver>();
    std::tie(hand_->ctx, handCancel_) = base::WithCancel(ctx_);
    visibility_ = std::chrono::seconds(c->PolicyConfig().DefaultVisibilitySeconds);
  }

  void Run() {
    startResponder();
    loop();
    finish();
  }

 private:
  enum class Step { kContinue, kEnd };

  // ---- responses ----

  void startResponder() {
    bool started = base::Go([out = responses_, in = respCh_, ctx = ctx_, fin = responderDone_, log = log_] {
      for (;;) {
        auto r = in.Recv(ctx);
        if (!r.ok()) break;
        Outgoing o = std::move(*r.value);
        // What the log needs, read before the record moves on.
        const bool delivery = o.r.Message.has_value();
        std::string clientID, messageID, metadata, queue;
        uint64_t seq = 0;
        int64_t ts = 0;
        if (delivery) {
          const auto& m = *o.r.Message;
          queue = m.Channel, clientID = m.ClientID, messageID = m.MessageID, metadata = m.Metadata;
          if (m.Attributes) seq = m.Attributes->Sequence, ts = m.Attributes->Timestamp;
        }
        std::string requestID = o.r.RequestID, error = o.r.Error;
        const int type = static_cast<int>(o.r.StreamRequestTypeData);
        const bool isError = o.r.IsError;
        if (!PutOwn(*out, std::move(o.r), ctx)) break;
        if (delivery) {
          log.Debugw("send queue message to receiver", "queue", queue, "client_id", clientID, "message_id", messageID,
                     "metadata", metadata, "message_sequence", seq, "message_timestamp", ts);
        } else {
          log.Debugw("send response to stream queue request", "queue", o.queue, "request_id", requestID, "type", type,
                     "is_error", isError, "error", error);
        }
      }
      fin.Close();
    });
    if (!started) responderDone_.Close();
  }

  // Queues a response copying the current request's identifier and type.
  void respond(Response r) {
    r.RequestID = cur_.RequestID;
    r.StreamRequestTypeData = cur_.StreamRequestTypeData;
    respCh_.Send(Outgoing{std::move(r), queueLabel_}, ctx_);
  }
  void respondOK() { respond(Response{}); }
  void respondError(const base::Error& err) { respondError(err.Text()); }
  void respondError(std::string text) {
    Response r;
    r.IsError = true;
    r.Error = std::move(text);
    respond(std::move(r));
  }

  // ---- the loop ----

  void loop() {
    for (;;) {
      base::Chan<Request>::RecvCase req(requests_);
      base::Chan<divo::MsgPtr>::RecvCase msg(hand_->ch);
      base::Chan<base::TimePoint>::RecvCase wait(waitTimer_.C());
      base::Chan<base::TimePoint>::RecvCase vis(visTimer_.C());
      base::Chan<base::TimePoint>::RecvCase poll(pollTimer_.C());
      int i = base::Select({&req, &msg, &wait, &vis, &poll}, {.ctx = &ctx_});
      Step s = Step::kContinue;
      switch (i) {
        case 0:
          if (!req.ok) {
            // The caller's reading side has ended; responses and timers go on.
            requests_ = base::Chan<Request>();
            break;
          }
          s = onRequest(std::move(*req.value));
          break;
        case 1:
          if (msg.ok) onDelivery(*msg.value);
          break;
        case 2:
          s = onWaitTimer();
          break;
        case 3:
          s = onVisibilityTimer();
          break;
        case 4:
          s = onPollTimer();
          break;
        default:
          onContextEnd();
          s = Step::kEnd;
          break;
      }
      if (s == Step::kEnd) return;
    }
  }

  // A. A request arrives.
  Step onRequest(Request r) {
    cur_ = std::move(r);
    if (cur_.RequestID.empty()) cur_.RequestID = broker::pkg::nuid::Next();
    log_.Debugw("stream queue request received:", "queue", queueLabel_, "channel", cur_.Channel, "client_id",
                cur_.ClientID, "request_id", cur_.RequestID, "type", static_cast<int>(cur_.StreamRequestTypeData),
                "message_sequence", cur_.RefSequence, "visibility_seconds", cur_.VisibilitySeconds, "wait_seconds",
                cur_.WaitTimeSeconds, "resend_queue", cur_.Channel);
    if (hook_) {
      if (base::Error err = hook_(c_, cur_)) {
        log_.Errorw("middleware request error", "queue", queueLabel_, "request", cur_.String(), "error", err);
        respondError(err);
        return Step::kEnd;
      }
    }
    if (base::Error err = c_->checkAndEnforceStreamQueueMessageRequest(cur_)) {
      log_.Errorw("invalid request error", "queue", queueLabel_, "request", cur_.String(), "error", err);
      respondError(err);
      return Step::kContinue;
    }
    switch (cur_.StreamRequestTypeData) {
      case Type::ReceiveMessage:
        return receive();
      case Type::AckMessage:
        return ack();
      case Type::RejectMessage:
        return reject();
      case Type::ModifyVisibility:
        visTimer_.Stop();
        visTimer_.Reset(std::chrono::seconds(cur_.VisibilitySeconds));
        respondOK();
        return Step::kContinue;
      case Type::ResendMessage:
        return resend();
      case Type::SendModifiedMessage:
        return sendModified();
      default:
        respondError(ent::ErrInvalidStreamRequestType);
        return Step::kContinue;
    }
  }

  Step receive() {
    queueLabel_ = QueueSubject(cur_.Channel);
    if (sub_ || awaiting_) {
      log_.Errorw("waiting for stream queue message subscription is active already ", "queue", queueLabel_);
      respondError(ent::ErrSubscriptionIsActive);
      return Step::kContinue;
    }
    // A queue nobody sent to yet: the receive waits as on an empty queue,
    // looking for the queue now and then, and subscribes once a send made
    // it (a subscription now would make the queue itself).
    const bool exists = c_->QueueExists(cur_.Channel);
    if (exists && !subscribe(cur_.Channel)) return Step::kContinue;
    if (!exists) {
      awaiting_ = cur_.Channel;
      pollTimer_.Reset(kLookAgain);
    }
    reading_ = c_->MarkReading(cur_.Channel);
    // A delivery holds the message for the visibility time this receive
    // asked for, whatever requests come between.
    visibility_ = std::chrono::seconds(cur_.VisibilitySeconds);
    waitTimer_.Stop();
    waitTimer_.Reset(std::chrono::seconds(cur_.WaitTimeSeconds));
    return Step::kContinue;
  }

  // F. The look-up timer of a receive that waits for its queue to be made.
  Step onPollTimer() {
    if (!awaiting_) return Step::kContinue;
    if (!c_->QueueExists(*awaiting_)) {
      pollTimer_.Reset(kLookAgain);
      return Step::kContinue;
    }
    const std::string queue = std::move(*awaiting_);
    awaiting_.reset();
    if (!subscribe(queue)) {  // answered; the receive no longer waits
      waitTimer_.Stop();
      waitTimer_.Reset(kIdleTimer);
      reading_.reset();
    }
    return Step::kContinue;
  }

  // Joins the queue's group; on failure answers the error.
  bool subscribe(const std::string& queue) {
    auto sub = c_->SubscribeQueueGroup(queue, 1, kStreamAckWait, [h = hand_](const divo::MsgPtr& m) {
      bool idle = false;
      if (!h->busy.compare_exchange_strong(idle, true)) return;  // one message at a time
      if (h->ch.Send(m, h->ctx) != base::ChanStatus::kOk) h->busy.store(false);
    });
    if (!sub) {
      log_.Errorw("stream queue message subscribe error", "queue", queueLabel_, "error", sub.error());
      respondError(ent::ErrCannotSubscribeToQueue);
      return false;
    }
    sub_ = *sub;
    return true;
  }

  // True when `seq` names the active message; logs and answers 125 if not.
  bool sameSequence(std::string_view line) {
    if (cur_.RefSequence == active_->Sequence) return true;
    log_.Errorw(line, "queue", queueLabel_, "request_seq", cur_.RefSequence, "current_seq", active_->Sequence);
    respondError(ent::ErrInvalidAckSeq);
    return false;
  }

  Step ack() {
    if (!active_) {
      log_.Errorw("ack queue message error", "queue", queueLabel_, "message_seq", cur_.RefSequence, "error",
                  ent::ErrNoActiveMessageToAck);
      respondError(ent::ErrNoActiveMessageToAck);
      return Step::kContinue;
    }
    if (!sameSequence("ack - invalid message seq request")) return Step::kContinue;
    if (base::Error err = QueueClient::AckQueueMessage(active_)) {
      log_.Errorw("ack queue message error", "queue", queueLabel_, "message_seq", cur_.RefSequence, "error", err);
      respondError(ent::ErrCannotAckCurrentMessage);
      return Step::kContinue;
    }
    respondOK();
    return Step::kEnd;
  }

  // An active message whose payload did not decode can only be acknowledged:
  // there is nothing to copy back or send on, and left unacknowledged it is
  // delivered again.
  bool undecoded(std::string_view op) {
    if (decoded_) return false;
    log_.Errorw(fmt::format("{} - active message could not be decoded", op), "queue", queueLabel_, "seq",
                active_->Sequence);
    respondError(ent::ErrUnmarshalUnknownType);
    return true;
  }

  Step reject() {
    if (!active_) {
      log_.Errorw("reject - no active message to reject error", "queue", queueLabel_, "error",
                  ent::ErrNoActiveMessageToReject);
      respondError(ent::ErrNoActiveMessageToReject);
      return Step::kContinue;
    }
    if (!sameSequence("reject - invalid message seq request")) return Step::kContinue;
    if (undecoded("reject")) return Step::kContinue;
    // The copy is taken from a scratch record: a failed return raises no
    // count in the message the stream keeps.
    pb::QueueMessage m = *decoded_;
    if (base::Error err = c_->sendCopyQueueMessage(m, active_)) {
      log_.Errorw("reject - sending back to the queue message failed", "queue", queueLabel_, "error", err);
      respondError(ent::ErrSendToQueue);
      return Step::kContinue;
    }
    respondOK();
    if (base::Error err = QueueClient::AckQueueMessage(active_)) {
      log_.Errorw("reject - ack queue message error", "queue", queueLabel_, "message_seq", active_->Sequence, "error",
                  err);
      respondError(ent::ErrCannotAckCurrentMessage);
    }
    return Step::kEnd;
  }

  Step resend() {
    if (!active_) {
      log_.Errorw("resend - ack and resend error", "queue", queueLabel_, "error", ent::ErrNoActiveMessageToSend);
      respondError(ent::ErrNoActiveMessageToSend);
      return Step::kContinue;
    }
    if (undecoded("resend")) return Step::kContinue;
    pb::QueueMessage m = copyQueueMessage(*decoded_);
    if (!m.Attributes) m.Attributes.emplace();
    m.Attributes->ReceiveCount = 0;
    m.Channel = cur_.Channel;
    auto res = c_->SendQueueMessage(ctx_, m);
    if (res.IsError) {
      log_.Errorw("resend - send to new a queue failed", "queue", queueLabel_, "error", res.Error);
      respondError(ent::ErrSendToQueue);
      return Step::kContinue;
    }
    return settleAfterSend("resend - ack before resend seq error", false);
  }

  Step sendModified() {
    if (!active_) {
      log_.Debugw("send modified - ack and resend error", "queue", queueLabel_, "error", ent::ErrNoActiveMessageToAck);
      respondError(ent::ErrNoActiveMessageToAck);
      return Step::kContinue;
    }
    if (undecoded("send modified")) return Step::kContinue;
    if (!cur_.ModifiedMessage) {  // the request check refuses this; kept safe all the same
      respondError(ent::ErrInvalidQueueMessage);
      return Step::kContinue;
    }
    pb::QueueMessage m = *cur_.ModifiedMessage;
    m.Attributes.emplace();
    auto res = c_->SendQueueMessage(ctx_, m);
    if (res.IsError) {
      log_.Errorw("send modified - send to new queue failed", "queue", queueLabel_, "error", res.Error);
      respondError(ent::ErrSendToQueue);
      return Step::kContinue;
    }
    return settleAfterSend("send modified - ack error", true);
  }

  // After a successful resend or modified send: answer, then acknowledge the
  // active message; a failed acknowledgement keeps the stream open.
  Step settleAfterSend(std::string_view failLine, bool debugLevel) {
    respondOK();
    if (base::Error err = QueueClient::AckQueueMessage(active_)) {
      if (debugLevel) {
        log_.Debugw(failLine, "queue", queueLabel_, "seq", active_->Sequence, "error", err);
      } else {
        log_.Errorw(failLine, "queue", queueLabel_, "seq", active_->Sequence, "error", err);
      }
      respondError(ent::ErrCannotAckCurrentMessage);
      return Step::kContinue;
    }
    return Step::kEnd;
  }

  // B. A delivered message is handed over. The wait timer runs on until a
  // message is handed over (or refused as undecodable): a message that is
  // dropped here leaves the receive waiting out the rest of its time.
  void onDelivery(const divo::MsgPtr& m) {
    active_ = m;
    decoded_.reset();
    hand_->busy.store(true);
    auto handOver = [&] {
      waitTimer_.Stop();
      visTimer_.Stop();
      visTimer_.Reset(visibility_);
    };
    auto dec = unmarshalToQueueMessage(m->Data, m->Timestamp, m->Sequence);
    if (!dec) {
      handOver();
      log_.Errorw("error unmarshal receive current queue message", "queue", queueLabel_, "error", dec.error());
      respondError(ent::ErrUnmarshalUnknownType);
      hand_->busy.store(false);
      return;
    }
    decoded_ = std::move(*dec);
    if (!decoded_->Attributes) decoded_->Attributes.emplace();
    decoded_->Attributes->ReceiveCount++;
    PolicyOutcome policy = c_->processMessagePolicy(*decoded_);
    if (policy != PolicyOutcome::kDeliver || isExpired(*decoded_)) {
      // Over its limit (dead-lettered or dropped) or expired: it leaves the
      // queue, unless its dead-letter copy was not stored. The flag goes
      // first: the acknowledgement lets the streaming server deliver the
      // next message at once, and a delivery that found the flag still set
      // would be dropped for the whole acknowledgement wait.
      active_.reset();
      decoded_.reset();
      hand_->busy.store(false);
      if (policy != PolicyOutcome::kFailed) {
        if (base::Error err = QueueClient::AckQueueMessage(m))
          log_.Errorw("ack seq failed with error", "queue", queueLabel_, "seq", m->Sequence, "error", err);
      }
      return;
    }
    handOver();
    Response r;
    r.Message = *decoded_;
    respond(std::move(r));
  }

  // C. The wait timer fires.
  Step onWaitTimer() {
    visTimer_.Stop();
    log_.Debugw("wait timeout - timer for request expired", "queue", queueLabel_, "request_id", cur_.RequestID);
    respondError(ent::ErrNoNewMessageQueue);
    return Step::kEnd;
  }

  // D. The visibility timer fires.
  Step onVisibilityTimer() {
    log_.Debugw("visibility timer for expired", "queue", queueLabel_, "request_id", cur_.RequestID);
    respondError(ent::ErrVisibilityExpired);
    if (active_) {
      returnActive([&](const base::Error& err) {
        log_.Errorw("visibility - send message back to the queue failed", "queue", queueLabel_, "error", err);
      }, "visibility - ack seq error");
    }
    return Step::kEnd;
  }

  // E. The stream's context ends.
  void onContextEnd() {
    log_.Debugw("context cancelled", "queue", queueLabel_);
    if (!active_) return;
    log_.Debugw("context canceled, redeliver active msg", "queue", queueLabel_);
    returnActive([&](const base::Error& err) {
      log_.Error("sending back to queue message failed", "queue", queueLabel_, "error", err);
    }, "ack seq failed with error");
  }

  // Stores the active message's copy in its queue, and only then
  // acknowledges the delivered one; a failed copy leaves it unacknowledged,
  // to be delivered again. An undecoded message is left as it is.
  template <class F>
  void returnActive(F copyFailed, std::string_view ackFailLine) {
    if (!decoded_) return;
    pb::QueueMessage m = *decoded_;
    if (base::Error err = c_->sendCopyQueueMessage(m, active_)) {
      copyFailed(err);
      respondError(ent::ErrSendToQueue);
      return;
    }
    if (base::Error err = QueueClient::AckQueueMessage(active_)) {
      log_.Errorw(ackFailLine, "queue", queueLabel_, "seq", active_->Sequence, "error", err);
      respondError(ent::ErrCannotAckCurrentMessage);
    }
  }

  // ---- ending ----

  void finish() {
    handCancel_();  // a delivery waiting to be taken gives up
    respCh_.Close();
    responderDone_.Recv(base::Context());  // forwards what was queued, unless the context ended
    log_.Debugw("stream queue message completed", "queue", queueLabel_);
    PutOwn(*done_, true, ctx_);
    if (sub_) {
      if (base::Error err = sub_->Close())
        log_.Errorw("stream queue message completed with error", "queue", queueLabel_, "err", err);
    } else {
      log_.Debugw("stream queue message completed without active subscription", "queue", queueLabel_);
    }
    pollTimer_.Stop();
    reading_.reset();
    cancel_();
  }

  QueueClient* const c_;
  // Taken once: a pooled client may serve several callers' streams in turn,
  // and each stream's requests are checked against its own caller.
  const QueueStreamMiddlewareFunc hook_;
  logging::Logger log_;
  base::Chan<Request> requests_;  // nil once the caller's side ended
  const SubQueuePtr<Response> responses_;
  const SubQueuePtr<bool> done_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::CancelFunc handCancel_;
  std::shared_ptr<HandOver> hand_;
  base::Chan<Outgoing> respCh_ = base::MakeChan<Outgoing>(1);
  base::Chan<base::Unit> responderDone_ = base::MakeChan<base::Unit>(0);
  base::Timer waitTimer_ = base::NewTimer(kIdleTimer);
  base::Timer visTimer_ = base::NewTimer(kIdleTimer);
  base::Timer pollTimer_ = base::NewStoppedTimer();

  // State, changed by the loop alone.
  Request cur_;  // the most recent request, whatever its fate
  std::string queueLabel_ = "undefined";
  divo::SubscriptionPtr sub_;
  std::optional<std::string> awaiting_;  // a receive's queue, not made yet
  std::shared_ptr<void> reading_;       // counts the stream as the queue's reader from its receive on
  divo::MsgPtr active_;                     // the delivered, unsettled message
  std::optional<pb::QueueMessage> decoded_;  // its content; none when it did not decode
  base::Duration visibility_;
};

}  // namespace

void QueueClient::StreamQueueMessage(const base::Context& ctx, SubQueuePtr<pb::StreamQueueMessagesRequest> requests,
                                     SubQueuePtr<pb::StreamQueueMessagesResponse> responses, SubQueuePtr<bool> done,
                                     QueueStreamMiddlewareFunc hook) {
  std::lock_guard<base::Mutex> l(mu_);
  QueueStream(this, ctx, std::move(requests), std::move(responses), std::move(done), std::move(hook)).Run();
}

}  // namespace torvan::pkg::client
