// The four readers of a queue: pull, peek, ack-all and watch.
//
// Peek, ack-all and watch open one streaming subscription for their run and
// close it before they return; the pulls of a client share one member of the
// queue's group, kept from one pull to the next (see "the pulls' member").
// A subscription's handler runs on the streaming client's delivery task and
// hands messages to the calling task through a channel.
// The handler's state is shared, since a delivery may still be running when
// the subscription closes.
#include <algorithm>
#include <atomic>
#include <unordered_map>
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

// The most messages the pulls' member takes in ahead of a pull.
constexpr int32_t kPullAhead = 128;

}  // namespace

void QueueClient::logExpired(const pb::QueueMessage& msg) {
  logger_.Infow("queue message expired", "queue", msg.Channel, "message_id", msg.MessageID, "metadata", msg.Metadata,
                "message_sequence", msg.Attributes->Sequence, "message_timestamp", msg.Attributes->Timestamp);
}

QueueClient::ReadStep QueueClient::readStep(const divo::MsgPtr& m, pb::ReceiveQueueMessagesResponse& resp) {
  auto msg = unmarshalToQueueMessage(m->Data, m->Timestamp, m->Sequence);
  if (!msg) {
    resp.IsError = true;
    resp.Error = ent::ErrUnmarshalUnknownType.Text();
    return ReadStep::kStop;
  }
  msg->Attributes->ReceiveCount++;
  const PolicyOutcome po = processMessagePolicy(*msg);
  if (po == PolicyOutcome::kSettled) return ReadStep::kAck;
  if (po == PolicyOutcome::kFailed) return ReadStep::kLeave;  // its dead-letter copy was not stored
  if (isExpired(*msg)) {
    resp.MessagesExpired++;
    logExpired(*msg);
    return ReadStep::kAck;
  }
  resp.MessagesReceived++;
  resp.Messages.push_back(std::move(*msg));
  return ReadStep::kTake;
}

// ---- pull holds ----

// A pull's turn on its client; the next pull goes once it is dropped.
struct PullTurn {
  explicit PullTurn(base::Chan<base::Unit> c) : ch(std::move(c)) {}
  ~PullTurn() { (void)ch.TryRecv(); }
  base::Chan<base::Unit> ch;
};

struct PullHoldState {
  QueueClientPtr client;  // keeps the connections while the messages are held
  QueueClient::PullMemberPtr member;
  bool spoil = false;  // the pull left a message unacknowledged with the member
  std::vector<divo::MsgPtr> taken;
  std::string queue;
  std::shared_ptr<void> reading;  // counts the pull as a reader until it settled

  base::Mutex mu;
  enum { kHeld, kSettling, kSettled } phase = kHeld;
  std::vector<std::function<void()>> after;

  // Claims the settle for the caller; only the first claim succeeds. The
  // claim is taken at once, before any work is handed to a task, so that a
  // hold dropped right after Settle(true) cannot give back what its answer
  // already carried.
  bool Claim() {
    std::lock_guard l(mu);
    if (phase != kHeld) return false;
    phase = kSettling;
    return true;
  }

  // Requires: Claim() succeeded.
  void Finish(bool commit) {
    if (commit) {
      for (auto& m : taken) (void)QueueClient::AckQueueMessage(m);
    } else {
      // Giving back: the messages wait in the member's buffer for the next
      // pull of this client, unacknowledged; once the member leaves they are
      // the group's again. Room is there, as the window counts them.
      for (auto& m : taken)
        if (member->deliveries.TrySend(m) != base::ChanStatus::kOk) spoil = true;
    }
    client->releasePullMember(member, spoil);
    reading.reset();
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard l(mu);
      phase = kSettled;
      fns.swap(after);
    }
    for (auto& fn : fns) fn();
  }

  void Run(bool commit) {
    if (Claim()) Finish(commit);
  }

  // Claims now and finishes in a task (here when no task can start).
  static void RunInTask(const std::shared_ptr<PullHoldState>& st, bool commit) {
    if (!st->Claim()) return;
    if (!base::Go([st, commit] { st->Finish(commit); })) st->Finish(commit);
  }
};

namespace {

class QueuePullHold final : public PullHold {
 public:
  explicit QueuePullHold(std::shared_ptr<PullHoldState> st) : st_(std::move(st)) {}
  ~QueuePullHold() override { PullHoldState::RunInTask(st_, false); }
  void Commit() override { st_->Run(true); }
  void GiveBack() override { st_->Run(false); }
  void Settle(bool sent) override { PullHoldState::RunInTask(st_, sent); }
  void AfterSettle(std::function<void()> fn) override {
    {
      std::lock_guard l(st_->mu);
      if (st_->phase != PullHoldState::kSettled) {
        st_->after.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }
  size_t Size() const override { return st_->taken.size(); }

 private:
  std::shared_ptr<PullHoldState> st_;
};

}  // namespace

// ---- the pulls' member ----
//
// A pull used to join the queue's group, take its messages and leave, three
// round trips to the streaming server besides the delivery. The member now
// stays from one pull of this client to the next. Pulls take from it one at
// a time (the pull turn), while the earlier ones may still hold what they
// took: a commit acknowledges those messages, a give back puts them back
// into the member's buffer, where the next pull takes them. Once no pull
// uses it the member waits idle for PullMemberLinger and leaves; what the
// server delivered to it meanwhile (at most its window) waits in its buffer
// for the next pull and goes back to the group when it leaves. So that no
// other reader of this client misses what the member holds, each of them
// makes it leave first (subscribeGroup); a message left unacknowledged on
// purpose, a pull that does not fit it and the client going down make it
// leave too. A process that dies with it leaves its messages to the group,
// as the streaming server closes the client.

QueueClient::PullMemberPtr QueueClient::takePullMember(std::string_view queue, int window, base::Duration ackWait) {
  PullMemberPtr old;
  {
    std::lock_guard l(memberMu_);
    if (member_ && member_->queue == queue && member_->window >= window && member_->ackWait >= ackWait) {
      member_->users++;
      return member_;
    }
    if (member_) {
      old = std::exchange(member_, nullptr);
      old->leaving = true;
      if (old->users > 0) old.reset();  // its last pull makes it leave
    }
  }
  closePullMember(old);
  auto m = std::make_shared<PullMember>(std::string(queue), window, ackWait);
  // Once the member left, a delivery is dropped unacknowledged: it is the
  // group's again.
  auto sub = joinGroup(queue, window, ackWait, true,
                       [ch = m->deliveries, ctx = m->ctx](const divo::MsgPtr& msg) { (void)ch.Send(msg, ctx); });
  if (!sub) {
    m->stop();
    return nullptr;
  }
  m->sub = *sub;
  std::lock_guard l(memberMu_);
  m->users = 1;
  // The pulls make members one at a time (the pull turn); a client that went
  // down meanwhile gets no current member any more.
  if (!member_ && isUp_.load())
    member_ = m;
  else
    m->leaving = true;
  return m;
}

void QueueClient::releasePullMember(const PullMemberPtr& m, bool spoil) {
  if (!m) return;
  const bool down = !isUp_.load() || IsLost();
  bool leave = false, startLinger = false;
  {
    std::lock_guard l(memberMu_);
    if (spoil || down) {
      m->leaving = true;
      if (member_ == m) member_.reset();
    }
    if (--m->users > 0) return;
    if (m->leaving) {
      leave = true;
    } else {
      m->idleSince = base::Now();
      startLinger = !std::exchange(m->lingering, true);
    }
  }
  if (leave) {
    closePullMember(m);
    return;
  }
  if (startLinger) lingerPullMember(m);
}

void QueueClient::lingerPullMember(PullMemberPtr m) {
  std::weak_ptr<QueueClient> weak = weak_from_this();
  const base::Duration linger = timings_.PullMemberLinger;
  auto run = [weak, m, linger] {
    base::Deadline due = base::DeadlineIn(linger);
    for (;;) {
      if (m->ctx.SleepUntil(due)) return;  // it left
      auto self = weak.lock();
      if (!self) return;
      bool leave = false;
      {
        std::lock_guard l(self->memberMu_);
        if (m->users > 0) {
          due = base::DeadlineIn(linger);  // in use now
        } else if (m->leaving) {
          return;  // its last user makes it leave
        } else {
          due = m->idleSince + linger;
          if (base::Now() >= due) {
            if (self->member_ == m) self->member_.reset();
            m->leaving = true;
            leave = true;
          }
        }
      }
      if (leave) {
        self->closePullMember(m);
        return;
      }
    }
  };
  if (!base::Go(run)) dropIdlePullMember();  // nothing would end its wait
}

void QueueClient::closePullMember(const PullMemberPtr& m) {
  if (!m) return;
  m->stop();
  if (m->sub) closeReaderSubscription(m->sub, m->queue, "close queue subscription failed with error");
}

void QueueClient::dropIdlePullMember() {
  PullMemberPtr m;
  {
    std::lock_guard l(memberMu_);
    m = std::exchange(member_, nullptr);
    if (!m) return;
    m->leaving = true;
    if (m->users > 0) return;  // its last pull makes it leave
  }
  closePullMember(m);
}

// ---- pull ----

Result<pb::ReceiveQueueMessagesResponse> QueueClient::ReceiveQueueMessages(
    const base::Context& ctx, const pb::ReceiveQueueMessagesRequest& req) {
  if (req.IsPeak) return receiveQueueMessagesForPeek(ctx, req);
  auto r = receiveQueueMessages(ctx, req);
  if (!r) return base::Unexpected(r.error());
  return SettleNow(std::move(*r), bool(ctx.Err()));
}

Result<HeldPull> QueueClient::ReceiveQueueMessagesHeld(const base::Context& ctx,
                                                       const pb::ReceiveQueueMessagesRequest& req) {
  if (req.IsPeak) {
    auto r = receiveQueueMessagesForPeek(ctx, req);
    if (!r) return base::Unexpected(r.error());
    return HeldPull{std::move(*r), nullptr};
  }
  return receiveQueueMessages(ctx, req);
}

// Pull. The messages it takes stay unacknowledged with the pulls' member of
// the queue's group until its caller settles the hold, so a pull whose
// answer never reaches its client loses nothing. The member's in-flight
// window is larger than the pull's MaxNumberOfMessages: every message taken
// stays in flight until the settle, so a smaller window would end the pull
// at the window's size. What the member had in its buffer from before is
// taken first.
Result<HeldPull> QueueClient::receiveQueueMessages(const base::Context& ctx,
                                                   const pb::ReceiveQueueMessagesRequest& in) {
  if (!isUp_.load()) return base::Unexpected(ent::ErrConnectionNotAvailable);
  HeldPull out;
  pb::ReceiveQueueMessagesRequest req = in;
  if (req.RequestID.empty()) req.RequestID = nuid::Next();
  pb::ReceiveQueueMessagesResponse& resp = out.response;
  resp.RequestID = req.RequestID;
  resp.IsPeak = req.IsPeak;
  // In line behind the earlier pulls of this client; a caller that goes away
  // while it waits leaves the line.
  // The turn passes on once this pull has settled, so the next pull joins
  // the group after this pull's member has left it.
  if (pullTurn_.Send(base::Unit{}, ctx) != base::ChanStatus::kOk) return out;
  auto turn = std::make_shared<PullTurn>(pullTurn_);
  std::unique_lock l(mu_);
  if (auto err = checkAndEnforceReceiveQueueMessageRequest(req)) {
    resp.IsError = true;
    resp.Error = err.Text();
    return out;
  }
  if (ctx.Err()) return out;  // gone before anything was taken
  const base::Deadline limit = base::DeadlineIn(Seconds(req.WaitTimeSeconds));
  auto reading = MarkReading(req.Channel);
  // A queue nobody sent to answers as an empty one does, and stays unmade.
  if (!WaitForQueue(ctx, req.Channel, limit)) return out;
  // The acknowledgement wait covers the pull's own wait: the streaming server
  // must not redeliver what the pull still holds.
  // Its window holds this pull's messages and as many again (up to
  // kPullAhead), so the server delivers the next pull's messages while this
  // one's answer is on its way.
  const int window = req.MaxNumberOfMessages + std::min(req.MaxNumberOfMessages, kPullAhead);
  auto member = takePullMember(req.Channel, window, timings_.PullAckWait + Seconds(req.WaitTimeSeconds));
  if (!member) {
    resp.IsError = true;
    resp.Error = ent::ErrCannotSubscribeToQueue.Text();
    return out;
  }
  std::vector<divo::MsgPtr> taken;
  // The sequences this run met, in order: they come in rising order but for
  // resends, so an insert is at the end and no node is allocated per message.
  std::vector<uint64_t> met;
  bool spoil = false;
  for (;;) {
    auto r = member->deliveries.Recv(ctx, limit);
    if (!r.ok()) break;  // the caller's context or the time limit ended
    const divo::MsgPtr& m = *r.value;
    const auto at = std::lower_bound(met.begin(), met.end(), m->Sequence);
    if (at != met.end() && *at == m->Sequence) continue;  // the same message twice in one run
    met.insert(at, m->Sequence);
    // Room for the pull at its first message (a pull that waits in vain takes
    // none), so the answer's list does not move its messages as it grows.
    if (resp.Messages.capacity() == 0) resp.Messages.reserve(size_t(std::min(req.MaxNumberOfMessages, kPullAhead)));
    const ReadStep step = readStep(m, resp);
    // Left unacknowledged, it comes back only once the member has left.
    if (step == ReadStep::kStop || step == ReadStep::kLeave) spoil = true;
    if (step == ReadStep::kStop) break;
    if (step == ReadStep::kAck) (void)AckQueueMessage(m);
    if (step == ReadStep::kTake) {
      taken.push_back(m);
      if (resp.MessagesReceived >= req.MaxNumberOfMessages) break;
    }
  }
  // The next pull takes its turn now; what this one took stays held.
  turn.reset();
  auto st = std::make_shared<PullHoldState>();
  st->client = shared_from_this();
  st->member = std::move(member);
  st->spoil = spoil;
  st->taken = std::move(taken);
  st->queue = req.Channel;
  st->reading = std::move(reading);
  auto hold = std::make_shared<QueuePullHold>(st);
  if (ctx.Err()) {
    // The caller is gone: nothing is handed back, and what was taken returns.
    resp.Messages.clear();
    resp.MessagesReceived = 0;
    resp.MessagesExpired = 0;
    hold->GiveBack();
    return out;
  }
  if (st->taken.empty()) {
    hold->GiveBack();  // nothing held: the member waits for the next pull
    return out;
  }
  out.hold = std::move(hold);
  return out;
}

// ---- pulls holding each message ----

struct MessageHoldState {
  QueueClientPtr client;  // keeps the connections while the message is held
  divo::SubscriptionPtr sub;
  divo::MsgPtr msg;
  std::string queue;
  std::shared_ptr<void> reading;  // shared by the pull's holds: one reader until the last settled

  base::Mutex mu;
  bool claimed = false;

  bool Claim() {
    std::lock_guard l(mu);
    return !std::exchange(claimed, true);
  }
  // Requires: Claim() succeeded.
  void Finish(bool commit) {
    if (commit && msg) (void)QueueClient::AckQueueMessage(msg);
    client->closeReaderSubscription(sub, queue, "close queue subscription failed with error");
    reading.reset();
  }
};

namespace {

class QueueMessageHold final : public MessageHold {
 public:
  explicit QueueMessageHold(std::shared_ptr<MessageHoldState> st) : st_(std::move(st)) {}
  ~QueueMessageHold() override {
    if (!st_->Claim()) return;
    if (!base::Go([st = st_] { st->Finish(false); })) st_->Finish(false);
  }
  void Commit() override {
    if (st_->Claim()) st_->Finish(true);
  }
  void GiveBack() override {
    if (st_->Claim()) st_->Finish(false);
  }

 private:
  std::shared_ptr<MessageHoldState> st_;
};

// How many members of one such pull wait for a message at once.
constexpr size_t kHeldEachParallel = 16;

struct EachDelivery {
  size_t member;
  divo::MsgPtr m;
};

}  // namespace

// Each member joins with an in-flight limit of one and hands over only its
// first message, so a member that holds a message is offered nothing more
// however long it is held. At most MaxNumberOfMessages members hold or wait
// at any time, up to kHeldEachParallel of them waiting, so no member gets a
// message the pull cannot take; the waiting ones leave when the pull ends,
// and what reached them on the way goes back to the group.
Result<HeldEach> QueueClient::ReceiveQueueMessagesHeldEach(const base::Context& ctx,
                                                           const pb::ReceiveQueueMessagesRequest& in) {
  if (!isUp_.load()) return base::Unexpected(ent::ErrConnectionNotAvailable);
  HeldEach out;
  pb::ReceiveQueueMessagesRequest req = in;
  req.IsPeak = false;
  if (req.RequestID.empty()) req.RequestID = nuid::Next();
  pb::ReceiveQueueMessagesResponse& resp = out.response;
  resp.RequestID = req.RequestID;
  std::unique_lock l(mu_);  // the client's Disconnect waits for the taking, not for the holding
  if (auto err = checkAndEnforceReceiveQueueMessageRequest(req)) {
    resp.IsError = true;
    resp.Error = err.Text();
    return out;
  }
  if (ctx.Err()) return out;
  const size_t max = size_t(req.MaxNumberOfMessages);
  const base::Deadline limit = base::DeadlineIn(Seconds(req.WaitTimeSeconds));
  auto reading = MarkReading(req.Channel);
  if (!WaitForQueue(ctx, req.Channel, limit)) return out;  // a queue nobody sent to: empty, and stays unmade
  auto ch = base::MakeChan<EachDelivery>(kHeldEachParallel);
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::unordered_map<size_t, divo::SubscriptionPtr> waiting;
  size_t nextMember = 0;
  bool subscribeFailed = false;
  auto fillUp = [&] {
    while (!subscribeFailed && out.holds.size() + waiting.size() < max && waiting.size() < kHeldEachParallel) {
      const size_t id = nextMember++;
      auto once = std::make_shared<std::atomic<bool>>(false);
      auto sub = subscribeGroup(req.Channel, 1, timings_.HeldEachAckWait, true,
                                [ch, ctx, limit, done, once, id](const divo::MsgPtr& m) {
                                  // Anything else stays unacknowledged and comes back.
                                  if (done->load() || once->exchange(true)) return;
                                  (void)ch.Send(EachDelivery{id, m}, ctx, limit);
                                });
      if (!sub) {
        subscribeFailed = true;
        break;
      }
      waiting.emplace(id, *sub);
    }
  };
  auto holdOf = [&](const divo::SubscriptionPtr& sub, const divo::MsgPtr& m) {
    auto st = std::make_shared<MessageHoldState>();
    st->client = shared_from_this();
    st->sub = sub;
    st->msg = m;
    st->queue = req.Channel;
    st->reading = reading;
    return std::make_shared<QueueMessageHold>(std::move(st));
  };
  fillUp();
  if (waiting.empty()) {
    resp.IsError = true;
    resp.Error = ent::ErrCannotSubscribeToQueue.Text();
    return out;
  }
  while (out.holds.size() < max && !waiting.empty()) {
    auto r = ch.Recv(ctx, limit);
    if (!r.ok()) break;  // the caller's context or the time limit ended
    auto it = waiting.find(r.value->member);
    if (it == waiting.end()) continue;
    auto hold = holdOf(it->second, r.value->m);
    waiting.erase(it);
    const divo::MsgPtr& m = r.value->m;
    const ReadStep step = readStep(m, resp);
    if (step == ReadStep::kTake) {
      out.holds.push_back(std::move(hold));
    } else if (step == ReadStep::kAck) {
      hold->Commit();
    } else {
      hold->GiveBack();
      if (step == ReadStep::kStop) break;
    }
    fillUp();
  }
  done->store(true);
  ch.Close();  // a delivery waiting to hand over gives up at once
  for (auto& [id, sub] : waiting) closeReaderSubscription(sub, req.Channel, "close queue subscription failed with error");
  if (ctx.Err()) {
    // The caller is gone: nothing is handed back, and what was taken returns.
    for (auto& h : out.holds) h->GiveBack();
    out.holds.clear();
    resp.Messages.clear();
    resp.MessagesReceived = 0;
    resp.MessagesExpired = 0;
    return out;
  }
  // In queue order: the members took their messages side by side.
  std::vector<size_t> order(resp.Messages.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return resp.Messages[a].Attributes->Sequence < resp.Messages[b].Attributes->Sequence;
  });
  auto msgs = std::move(resp.Messages);
  auto holds = std::move(out.holds);
  resp.Messages.clear();
  out.holds.clear();
  for (size_t i : order) {
    resp.Messages.push_back(std::move(msgs[i]));
    out.holds.push_back(std::move(holds[i]));
  }
  return out;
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
  auto reading = MarkReading(req.Channel);
  if (!WaitForQueue(ctx, req.Channel, limit)) return resp;  // a queue nobody sent to: empty, and stays unmade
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
    const ReadStep step = readStep(m, resp);
    if (step == ReadStep::kStop) break;
    if (step == ReadStep::kAck) ack(m);
    if (step == ReadStep::kTake && resp.MessagesReceived >= req.MaxNumberOfMessages) break;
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
  const base::Deadline limit = base::DeadlineIn(Seconds(req.WaitTimeSeconds));
  auto [wctx, cancel] = base::WithDeadline(ctx, limit);
  auto reading = MarkReading(req.Channel);
  if (!WaitForQueue(wctx, req.Channel, limit)) {
    cancel();
    return resp;  // a queue nobody sent to: nothing removed, and it stays unmade
  }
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
