// The four readers of a queue: pull, peek, ack-all and watch.
//
// Each opens one streaming subscription for its run and closes it before it
// returns; the subscription's handler runs on the streaming client's
// delivery task and hands messages to the calling task through a channel.
// The handler's state is shared, since a delivery may still be running when
// the subscription closes.
#include <atomic>
#include <unordered_set>

#include "broker/pkg/nuid/nuid.h"
#include "pkg/client/queue_client.h"
#include "pkg/entities/errors.h"

namespace torvan::pkg::client {

namespace ent = torvan::pkg::entities;
namespace nuid = torvan::broker::pkg::nuid;
using base::Error;
using base::Result;

namespace {

// Between one subscription's handler and its reader.
struct HandOver {
  explicit HandOver(size_t cap) : ch(base::MakeChan<divo::MsgPtr>(cap)) {}
  base::Chan<divo::MsgPtr> ch;
  std::atomic<bool> done{false};  // the reader takes no more
};

base::Duration Seconds(int32_t s) { return std::chrono::seconds(s); }

}  // namespace

void QueueClient::logExpired(const pb::QueueMessage& msg) {
  logger_.Infow("queue message expired", "queue", msg.Channel, "message_id", msg.MessageID, "metadata", msg.Metadata,
                "message_sequence", msg.Attributes->Sequence, "message_timestamp", msg.Attributes->Timestamp);
}

Result<pb::ReceiveQueueMessagesResponse> QueueClient::ReceiveQueueMessages(
    const base::Context& ctx, const pb::ReceiveQueueMessagesRequest& req) {
  return req.IsPeak ? receiveQueueMessagesForPeek(ctx, req) : receiveQueueMessages(ctx, req);
}

// Pull. The messages it takes stay unacknowledged until the pull ends; they
// are acknowledged only when the caller is still there, so a pull whose
// caller went away loses nothing: its messages stay with the queue's group
// and the next reader gets them again.
Result<pb::ReceiveQueueMessagesResponse> QueueClient::receiveQueueMessages(
    const base::Context& ctx, const pb::ReceiveQueueMessagesRequest& in) {
  if (!isUp_.load()) return base::Unexpected(ent::ErrConnectionNotAvailable);
  std::lock_guard l(mu_);
  pb::ReceiveQueueMessagesRequest req = in;
  if (req.RequestID.empty()) req.RequestID = nuid::Next();
  pb::ReceiveQueueMessagesResponse resp;
  resp.RequestID = req.RequestID;
  resp.IsPeak = req.IsPeak;
  if (auto err = checkAndEnforceReceiveQueueMessageRequest(req)) {
    resp.IsError = true;
    resp.Error = err.Text();
    return resp;
  }
  const base::Deadline limit = base::DeadlineIn(Seconds(req.WaitTimeSeconds));
  auto ho = std::make_shared<HandOver>(size_t(req.MaxNumberOfMessages));
  auto sub = subscribeGroup(req.Channel, req.MaxNumberOfMessages, timings_.PullAckWait, true,
                            [ho, ctx, limit](const divo::MsgPtr& m) {
                              if (ho->done.load()) return;  // left unacknowledged: it comes back
                              (void)ho->ch.Send(m, ctx, limit);
                            });
  if (!sub) {
    resp.IsError = true;
    resp.Error = ent::ErrCannotSubscribeToQueue.Text();
    return resp;
  }
  std::vector<divo::MsgPtr> taken;
  std::unordered_set<uint64_t> met;
  for (;;) {
    auto r = ho->ch.Recv(ctx, limit);
    if (!r.ok()) break;  // the caller's context or the time limit ended
    const divo::MsgPtr& m = *r.value;
    if (!met.insert(m->Sequence).second) continue;  // the same message twice in one run
    auto msg = unmarshalToQueueMessage(m->Data, m->Timestamp, m->Sequence);
    if (!msg) {
      resp.IsError = true;
      resp.Error = ent::ErrUnmarshalUnknownType.Text();
      break;
    }
    msg->Attributes->ReceiveCount++;
    const PolicyOutcome po = processMessagePolicy(*msg);
    if (po == PolicyOutcome::kSettled) {
      (void)AckQueueMessage(m);
    } else if (po == PolicyOutcome::kFailed) {
      // Its dead-letter copy was not stored: it stays and comes back.
    } else if (isExpired(*msg)) {
      resp.MessagesExpired++;
      logExpired(*msg);
      (void)AckQueueMessage(m);
    } else {
      resp.MessagesReceived++;
      resp.Messages.push_back(std::move(*msg));
      taken.push_back(m);
      if (resp.MessagesReceived >= req.MaxNumberOfMessages) break;
    }
  }
  ho->done.store(true);
  ho->ch.Close();  // a delivery waiting to hand over gives up at once
  if (ctx.Err()) {
    // The caller is gone: nothing is handed back, and what was taken stays.
    resp.Messages.clear();
    resp.MessagesReceived = 0;
    resp.MessagesExpired = 0;
  } else {
    for (auto& m : taken) (void)AckQueueMessage(m);
  }
  closeReaderSubscription(*sub, req.Channel, "close queue subscription failed with error");
  return resp;
}

// Peek: the messages it shows stay unacknowledged, so the queue's group hands
// them out again; refused and expired ones are removed.
Result<pb::ReceiveQueueMessagesResponse> QueueClient::receiveQueueMessagesForPeek(
    const base::Context& ctx, const pb::ReceiveQueueMessagesRequest& in) {
  std::lock_guard l(mu_);
  if (!isUp_.load()) return base::Unexpected(ent::ErrConnectionNotAvailable);
  pb::ReceiveQueueMessagesRequest req = in;
  if (req.RequestID.empty()) req.RequestID = nuid::Next();
  pb::ReceiveQueueMessagesResponse resp;
  resp.RequestID = req.RequestID;
  resp.IsPeak = true;
  if (auto err = checkAndEnforceReceiveQueueMessageRequest(req)) {
    resp.IsError = true;
    resp.Error = err.Text();
    return resp;
  }
  const base::Deadline limit = base::DeadlineIn(Seconds(req.WaitTimeSeconds));
  auto ho = std::make_shared<HandOver>(0);
  auto sub = subscribeGroup(req.Channel, req.MaxNumberOfMessages, Seconds(req.WaitTimeSeconds) + std::chrono::seconds(1),
                            true, [ho, ctx, limit](const divo::MsgPtr& m) {
                              if (ho->done.load()) return;
                              (void)ho->ch.Send(m, ctx, limit);
                            });
  if (!sub) {
    resp.IsError = true;
    resp.Error = ent::ErrCannotSubscribeToQueue.Text();
    return resp;
  }
  auto ack = [&](const divo::MsgPtr& m) {
    if (auto err = AckQueueMessage(m))
      logger_.Errorw("ack message failed with error", "seq", m->Sequence, "queue", req.Channel, "error", err);
  };
  std::unordered_set<uint64_t> met;
  for (;;) {
    auto r = ho->ch.Recv(ctx, limit);
    if (!r.ok()) {
      if (r.status == base::ChanStatus::kCanceled) {
        resp.MessagesReceived = 0;
        resp.MessagesExpired = 0;
      }
      break;
    }
    const divo::MsgPtr& m = *r.value;
    if (!met.insert(m->Sequence).second) continue;  // the same message twice in one run
    auto msg = unmarshalToQueueMessage(m->Data, m->Timestamp, m->Sequence);
    if (!msg) {
      resp.IsError = true;
      resp.Error = ent::ErrUnmarshalUnknownType.Text();
      break;
    }
    msg->Attributes->ReceiveCount++;
    const PolicyOutcome po = processMessagePolicy(*msg);
    if (po == PolicyOutcome::kSettled) {
      ack(m);
    } else if (po == PolicyOutcome::kFailed) {
      // Stays, and comes back.
    } else if (isExpired(*msg)) {
      resp.MessagesExpired++;
      logExpired(*msg);
      ack(m);
    } else {
      resp.MessagesReceived++;
      resp.Messages.push_back(std::move(*msg));
      if (resp.MessagesReceived >= req.MaxNumberOfMessages) break;
    }
  }
  ho->done.store(true);
  ho->ch.Close();  // a delivery waiting to hand over gives up at once
  closeReaderSubscription(*sub, req.Channel, "close queue subscription failed with error");
  return resp;
}

Result<pb::AckAllQueueMessagesResponse> QueueClient::AckAllQueueMessages(const base::Context& ctx,
                                                                        const pb::AckAllQueueMessagesRequest& in) {
  std::lock_guard l(mu_);
  if (!isUp_.load()) return base::Unexpected(ent::ErrConnectionNotAvailable);
  pb::AckAllQueueMessagesRequest req = in;
  if (req.RequestID.empty()) req.RequestID = nuid::Next();
  pb::AckAllQueueMessagesResponse resp;
  resp.RequestID = req.RequestID;
  if (auto err = checkAndEnforceAckAllRequest(req)) {
    resp.IsError = true;
    resp.Error = err.Text();
    return resp;
  }
  auto [wctx, cancel] = base::WithTimeout(ctx, Seconds(req.WaitTimeSeconds));
  auto affected = std::make_shared<std::atomic<uint64_t>>(0);
  // Automatic acknowledgement: the streaming client acknowledges each
  // message once the handler returns.
  auto sub = subscribeGroup(req.Channel, divo::kDefaultMaxInflight, timings_.AckAllAckWait, false,
                            [affected](const divo::MsgPtr&) { affected->fetch_add(1); });
  if (!sub) {
    cancel();
    resp.IsError = true;
    resp.Error = ent::ErrCannotSubscribeToQueue.Text();
    return resp;
  }
  (void)wctx.Done().Recv();  // always the whole window
  cancel();
  closeReaderSubscription(*sub, req.Channel, "peek queue close subscription failed with error");
  resp.AffectedMessages = affected->load();
  return resp;
}

void QueueClient::MonitorQueueMessages(const base::Context& ctx, std::string_view queue,
                                       SubQueuePtr<pb::QueueMessage> messages, SubQueuePtr<base::Error> errors,
                                       SubQueuePtr<bool> done) {
  std::lock_guard l(mu_);
  if (!isUp_.load()) {
    (void)errors->Offer(ent::ErrConnectionNotAvailable, ctx, base::kNoDeadline);
    return;
  }
  if (auto err = checkChannelNameValidity(queue)) {
    (void)errors->Offer(err, ctx, base::kNoDeadline);
    return;
  }
  auto [wctx, cancel] = base::WithCancel(ctx);
  auto ch = base::MakeChan<divo::MsgPtr>(1);
  const std::string s = QueueSubject(queue);
  // A plain subscription from new messages on: it sees each message as it
  // is stored and takes nothing from the queue's readers.
  auto sub = queueConn_->Subscribe(s, [ch, wctx](const divo::MsgPtr& m) { (void)ch.Send(m, wctx); },
                                   {divo::MaxInflight(divo::kDefaultMaxInflight), divo::AckWait(timings_.WatchAckWait)});
  if (!sub) {
    (void)errors->Offer(ent::ErrCannotSubscribeToQueue, ctx, base::kNoDeadline);
    cancel();
    return;
  }
  for (;;) {
    auto r = ch.Recv(wctx);
    if (!r.ok()) break;
    const divo::MsgPtr& m = *r.value;
    auto msg = unmarshalToQueueMessage(m->Data, m->Timestamp, m->Sequence);
    if (!msg) {
      (void)errors->Offer(msg.error(), ctx, base::kNoDeadline);
      break;
    }
    // Dropped when nobody takes it within a second.
    (void)messages->Offer(std::move(*msg), wctx, base::DeadlineIn(std::chrono::seconds(1)));
  }
  if (auto err = (*sub)->Close()) logger_.Errorw("close queue subscription failed with error", "queue", queue, "error", err);
  (void)done->Offer(true, base::Context::Background(), base::Now());  // only when it can be taken at once
  cancel();
}

}  // namespace torvan::pkg::client
