// The service methods that reach the pattern service: thin adapters from
// the wire records to its operations, with the statuses clients get. Engine
// calls run in tasks of their own; streams are driven by their completions and
// by the subscription queues' ready callbacks, so no thread waits on an idle
// stream.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/server_context.h>

#include "base/go.h"
#include "connectors/grpc/server.h"
#include "pkg/client/not_confirmed.h"
#include "pkg/client_id.h"
#include "pkg/entities/errors.h"
#include "services/metrics/exporter.h"

namespace torvan::connectors::grpc {

namespace entities = torvan::pkg::entities;
namespace metrics = torvan::services::metrics;

namespace {

const base::Error ErrNoEngine = pg::StatusError(pg::Code::kUnimplemented, "the pattern service is not available");

base::Error Internal(const base::Error& err) { return pg::StatusError(pg::Code::kInternal, err.Text()); }

// What a subscription stream does besides writing its records: one object
// per stream (it lives as long as the stream, so it holds a single copy of
// what the three need).
template <class T>
class PumpHooks {
 public:
  virtual ~PumpHooks() = default;
  // Once, in a task, when the stream ends: removes the subscription.
  virtual void Cleanup() const = 0;
  // The first failed write.
  virtual void WriteFailed(const base::Error& err) const = 0;
  // The records of a run written, in order; sizes[i] is the length of the
  // encoding of recs[i].
  virtual void Written(std::span<const T> recs, std::span<const size_t> sizes) const = 0;
};

// Writes the records of a subscription queue to its stream: woken by the
// queue's ready callback and by the last finished write. What is queued when
// it looks goes to the stream as one run (up to kRun records or kRunBytes),
// which grpc sends in one write to the socket; the next run starts once the
// last record of this one is written. A run's allocations do not grow with
// its records (the run that holds them, its list for the stream): their
// completions need none of their own and are reported once per run.
template <class T>
class Pump : public std::enable_shared_from_this<Pump<T>> {
 public:
  using Queue = pkg::client::SubQueue<T>;
  static constexpr size_t kRun = 32;
  static constexpr size_t kRunBytes = 256 * 1024;

  Pump(std::shared_ptr<pg::CallbackStream> s, std::shared_ptr<Queue> q, std::unique_ptr<const PumpHooks<T>> hooks)
      : s_(std::move(s)), q_(std::move(q)), hooks_(std::move(hooks)) {}

  void Kick() {
    if (busy_.exchange(true)) {
      again_.store(true);
      return;
    }
    Next();
  }

  // Once: the queue closes, the subscription is removed in a task, and the
  // call ends (when it has not already).
  void End(base::Error status = {}) {
    if (ended_.exchange(true)) return;
    q_->Close();
    auto self = this->shared_from_this();
    base::Go([self, status] {
      self->hooks_->Cleanup();
      self->s_->Finish(status);
    });
  }

 private:
  // One run in flight. Every record's completion runs exactly once (written,
  // failed, or refused when the call ended), on the queue's thread or on the
  // task that ended the call, possibly at the same time: the last of them
  // frees the run.
  struct Run {
    std::shared_ptr<Pump> self;
    std::vector<T> recs;
    std::array<size_t, kRun> sizes;  // of recs[i]'s encoding
    std::atomic<size_t> left{0};
    std::atomic<size_t> failed_at{SIZE_MAX};  // the first record that failed
  };

  void Next() {
    for (;;) {
      again_.store(false);
      if (ended_.load()) return;
      auto item = q_->TryPop();
      if (item) {
        auto* run = new Run;
        run->self = this->shared_from_this();
        const size_t room = std::min(kRun, 1 + q_->Len());
        run->recs.reserve(room);
        size_t bytes = 0;
        for (;;) {
          run->recs.push_back(std::move(*item));
          item.reset();
          const size_t n = pg::Message::Borrow(&run->recs.back()).Size();
          run->sizes[run->recs.size() - 1] = n;
          bytes += n;
          if (run->recs.size() >= kRun || bytes >= kRunBytes) break;
          item = q_->TryPop();
          if (!item) break;
        }
        const size_t n = run->recs.size();
        run->left.store(n);
        std::vector<pg::CallbackStream::Record> out;
        out.reserve(n);
        // Two words: the completion needs no allocation of its own.
        for (size_t i = 0; i < n; ++i)
          out.emplace_back(pg::Message::Borrow(&run->recs[i]), [run, i](base::Error err) { Done(run, i, err); });
        s_->WriteAll(std::move(out));
        return;  // busy until the run is written
      }
      if (q_->Done()) return End();  // the subscription ended (its error is not passed on)
      busy_.store(false);
      // An item that landed after TryPop and before busy_ cleared.
      if (!again_.load() && q_->Len() == 0 && !q_->Done()) return;
      if (busy_.exchange(true)) return;
    }
  }

  static void Done(Run* run, size_t i, const base::Error& err) {
    // On the completion-queue thread, which must not wait for room in the metrics queue.
    metrics::NoWaitReports no_wait;
    Pump* self = run->self.get();
    if (err) {
      size_t at = run->failed_at.load();
      while (i < at && !run->failed_at.compare_exchange_weak(at, i)) {
      }
      // The records after a failed one fail with it: the first tells.
      if (!self->failed_.exchange(true)) {
        self->hooks_->WriteFailed(err);
        self->End(self->write_status_ ? err : base::Error());
      }
    }
    if (run->left.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    std::unique_ptr<Run> owned(run);
    const size_t written = std::min(run->failed_at.load(), run->recs.size());
    if (written > 0)
      self->hooks_->Written(std::span<const T>(run->recs).first(written),
                            std::span<const size_t>(run->sizes.data(), written));
    if (written == run->recs.size()) self->Next();
  }

 public:
  bool write_status_ = false;  // a failed write ends the call with its error

 private:
  std::shared_ptr<pg::CallbackStream> s_;
  std::shared_ptr<Queue> q_;
  std::unique_ptr<const PumpHooks<T>> hooks_;
  std::atomic<bool> busy_{false}, again_{false}, ended_{false}, failed_{false};
};

}  // namespace

namespace {

// A stored event answered from the store's acknowledgement (the answer
// taken from the call once the event is handed over): which of the two
// sides finishes first. An outcome known before the hand-over returns is
// the operation's result, as without it.
struct LaterStore {
  enum : int { kRunning, kAnsweredInPlace, kReturned };
  std::atomic<int> state{kRunning};
  base::Result<pb::Result> r;
  pg::UnaryAnswer answer;  // set before kReturned

  // An answer that came after the operation returned. Only a refusal
  // before the hand-over is an error, and the engine has logged it.
  static base::Result<pg::Message> Late(base::Result<pb::Result> r) {
    if (!r) return base::Unexpected(Internal(r.error()));
    return pg::Message::Own(std::move(*r));
  }
};

}  // namespace

base::Result<pb::Result> Server::SendEvent(pg::UnaryCall* call, pb::Event* req) {
  auto* a = services_.Array.get();
  if (!a) return base::Unexpected(ErrNoEngine);
  const base::Context& c = call->ctx;
  // A stored event is answered when the store's acknowledgement comes,
  // without a task waiting for it (as on a stream). A call with a deadline
  // keeps the wait, which answers shortly before the deadline when the
  // acknowledgement is late.
  if (req->Store && call->answer_later && !c.GetDeadline()) {
    auto p = std::make_shared<LaterStore>();
    a->SendEventsStoreAsync(c, std::move(*req), [p](base::Result<pb::Result> r) {
      int running = LaterStore::kRunning;
      if (p->state.load(std::memory_order_acquire) == running) {
        p->r = std::move(r);
        if (p->state.compare_exchange_strong(running, LaterStore::kAnsweredInPlace, std::memory_order_acq_rel))
          return;
        r = std::move(p->r);
      }
      p->answer(LaterStore::Late(std::move(r)));
    });
    if (p->state.load(std::memory_order_acquire) == LaterStore::kRunning) {
      p->answer = call->answer_later();
      int running = LaterStore::kRunning;
      if (!p->state.compare_exchange_strong(running, LaterStore::kReturned, std::memory_order_acq_rel)) {
        // Answered between the two looks: the answer taken gives it.
        if (!p->r) logger_.Errorw("error on send event", "error", p->r.error().Text());
        p->answer(LaterStore::Late(std::move(p->r)));
      }
      return pb::Result();  // dropped: the answer is the one taken
    }
    auto r = std::move(p->r);
    if (!r) {
      logger_.Errorw("error on send event", "error", r.error().Text());
      return base::Unexpected(Internal(r.error()));
    }
    return r;
  }
  auto r = req->Store ? a->SendEventsStore(c, *req) : a->SendEvents(c, *req);
  if (!r) {
    logger_.Errorw("error on send event", "error", r.error().Text());
    return base::Unexpected(Internal(r.error()));
  }
  return r;
}

base::Result<pb::Response> Server::SendRequest(pg::UnaryCall* call, pb::Request* req) {
  auto* a = services_.Array.get();
  if (!a) return base::Unexpected(ErrNoEngine);
  if (req->RequestTypeData != pb::Request_RequestType::Command && req->RequestTypeData != pb::Request_RequestType::Query) {
    logger_.Errorw("error on send request", "error", entities::ErrInvalidRequestType.Text());
    return base::Unexpected(Internal(entities::ErrInvalidRequestType));
  }
  const base::Context& c = call->ctx;
  auto r = req->RequestTypeData == pb::Request_RequestType::Command ? a->SendCommand(c, *req) : a->SendQuery(c, *req);
  if (!r) {
    logger_.Debugw("error on response from send request", "error", r.error().Text());
    return base::Unexpected(Internal(r.error()));
  }
  metrics::ReportResponseReceived(&*r, req->ClientID, req->Channel, req->RequestTypeData);
  return r;
}

base::Result<pb::Empty> Server::SendResponse(pg::UnaryCall* call, pb::Response* req) {
  auto* a = services_.Array.get();
  if (!a) return base::Unexpected(ErrNoEngine);
  const base::Context& c = call->ctx;
  auto err = a->SendResponse(c, *req);
  if (err) {
    logger_.Debugw("error on send response", "error", err.Text());
    return base::Unexpected(Internal(err));
  }
  return pb::Empty();
}

base::Result<pb::SendQueueMessageResult> Server::SendQueueMessage(pg::UnaryCall* call, pb::QueueMessage* req) {
  auto* a = services_.Array.get();
  if (!a) return base::Unexpected(ErrNoEngine);
  const base::Context& c = call->ctx;
  auto r = a->SendQueueMessage(c, *req);
  if (!r) {
    logger_.Errorw("error on send queue message", "error", r.error().Text());
    // The store's answer never came: the message may or may not be kept,
    // and the client may try again.
    if (r.error().Is(pkg::client::ErrNotConfirmed))
      return base::Unexpected(pg::StatusError(pg::Code::kUnavailable, r.error().Text()));
  }
  return r;
}

base::Result<pb::QueueMessagesBatchResponse> Server::SendQueueMessagesBatch(pg::UnaryCall* call,
                                                                           pb::QueueMessagesBatchRequest* req) {
  auto* a = services_.Array.get();
  if (!a) return base::Unexpected(ErrNoEngine);
  if (req->Messages.empty()) return base::Unexpected(base::Error::New("empty messages batch"));
  const std::string channel = req->Messages.front().Channel;
  metrics::ReportClient("queues", "send", channel, +1);
  const base::Context& c = call->ctx;
  auto r = a->SendQueueMessagesBatch(c, *req);
  metrics::ReportClient("queues", "send", channel, -1);
  if (!r) logger_.Errorw("error on send batch of queue messages", "error", r.error().Text());
  return r;
}

base::Result<pb::ReceiveQueueMessagesResponse> Server::ReceiveQueueMessages(pg::UnaryCall* call,
                                                                           pb::ReceiveQueueMessagesRequest* req) {
  auto* a = services_.Array.get();
  if (!a) return base::Unexpected(ErrNoEngine);
  metrics::ReportClient("queues", "receive", req->Channel, +1);
  const base::Context& c = call->ctx;
  // The pulled messages stay with the queue until grpc has taken the answer;
  // an answer that does not go out (the client cancelled or left, or it is
  // over the size limit) gives them back.
  auto r = a->ReceiveQueueMessagesHeld(c, *req);
  metrics::ReportClient("queues", "receive", req->Channel, -1);
  if (!r) return base::Unexpected(r.error());
  if (!r->hold) {
    metrics::ReportReceiveQueueMessages(req, &r->response);
    return std::move(r->response);
  }
  const int64_t size = static_cast<int64_t>(r->response.Size());
  if (options_.maxSize > 0 && size > options_.maxSize) {
    r->hold->GiveBack();
    return base::Unexpected(pg::StatusError(
        pg::Code::kResourceExhausted,
        fmt::format("answer of {} bytes is over the limit of {} bytes; its {} messages stay in the queue", size,
                    options_.maxSize, r->hold->Size())));
  }
  // The report needs only the messages' sizes, taken now: the answer itself
  // goes to the transport without a copy.
  call->after_send = [hold = r->hold, report = metrics::ReceivedQueueMessages::Of(*req, r->response)](bool sent) mutable {
    if (sent) metrics::ReportReceiveQueueMessages(std::move(report));
    hold->Settle(sent);
  };
  return std::move(r->response);
}

base::Result<pb::AckAllQueueMessagesResponse> Server::AckAllQueueMessages(pg::UnaryCall* call,
                                                                         pb::AckAllQueueMessagesRequest* req) {
  auto* a = services_.Array.get();
  if (!a) return base::Unexpected(ErrNoEngine);
  metrics::ReportClient("queues", "receive", req->Channel, +1);
  const base::Context& c = call->ctx;
  auto r = a->AckAllQueueMessages(c, *req);
  metrics::ReportClient("queues", "receive", req->Channel, -1);
  return r;
}

// The engine context of a stream: the stream's own, with its claims.
base::Context Server::StreamContext(const std::shared_ptr<pg::CallbackStream>& s) const {
  base::Context c = s->Ctx();
  if (auto claims = claims_->Get(s->ServerContext())) c = services::authentication::WithClaims(c, std::move(claims));
  return c;
}

namespace {

// Events of one stream, in order: reads run ahead of the sends, so the next
// events arrive while the current one goes out. One task at a time sends
// what was read (started when the queue fills from empty), also after the
// call ended, so nothing read is lost; a read starts
// again while fewer than kMaxAhead events (or kMaxAheadBytes) are read and
// not yet done, where done means sent, and its result written when one is
// due: an events-store event is done once the store answered it (Sent only
// when stored) and that was written, so up to kMaxAhead of them wait for
// their answers at once; the results go out in the order of the events.
struct EventLoop : std::enable_shared_from_this<EventLoop> {
  static constexpr int kMaxAhead = 256;
  static constexpr size_t kMaxAheadBytes = 1 << 20;

  // A result due, in the order of the events.
  struct Slot {
    std::optional<pb::Result> result;  // guarded by mu
    size_t size = 0;
  };

  std::shared_ptr<pg::CallbackStream> s;
  std::shared_ptr<PatternService> a;
  base::Context ctx;
  pkg::logging::Logger log;

  base::Mutex mu;
  pb::Event next;  // the read in progress fills it
  std::deque<pb::Event> queued;
  std::deque<std::shared_ptr<Slot>> due;  // results due, in the events' order
  bool writingDue = false, dueAgain = false;
  int ahead = 0;  // read and not yet done
  size_t aheadBytes = 0;
  bool reading = false, sending = false, eof = false, ended = false;

  static size_t SizeOf(const pb::Event& ev) { return ev.Body.size() + ev.Metadata.size() + ev.Channel.size(); }

  // Starts the next read when none is pending and there is room ahead.
  void Read() {
    {
      std::lock_guard<base::Mutex> l(mu);
      if (reading || eof || ended) return;
      if (ahead > 0 && (ahead >= kMaxAhead || aheadBytes >= kMaxAheadBytes)) return;
      reading = true;
      next = pb::Event();
    }
    auto self = shared_from_this();
    s->Read(pg::Message::Borrow(&next), [self](base::Error err) { self->ReadDone(std::move(err)); });
  }

  void ReadDone(base::Error err) {
    if (err) {
      bool finish = false;
      {
        std::lock_guard<base::Mutex> l(mu);
        reading = false;
        if (err.Is(base::ErrEOF)) {
          eof = true;
          finish = ahead == 0 && !ended;
        } else {
          finish = !ended;
        }
        if (finish) ended = true;
      }
      if (err.Is(base::ErrEOF)) {
        if (finish) s->Finish({});
        return;
      }
      log.Errorw("error on receive event from stream", "error", err.Text());
      if (finish) s->Finish(Internal(err));
      return;
    }
    bool start = false;
    {
      std::lock_guard<base::Mutex> l(mu);
      reading = false;
      ahead++;
      aheadBytes += SizeOf(next);
      queued.push_back(std::move(next));
      if (!sending) sending = start = true;
    }
    if (start) {
      auto self = shared_from_this();
      base::Go([self] { self->SendQueued(); });
    }
    Read();
  }

  // The sending task: until the queue is empty. An events-store event is
  // handed over here, in the stream's order, and answered when the store's
  // answer comes, so many wait at once. Results go out in the order of the
  // events.
  void SendQueued() {
    auto self = shared_from_this();
    for (;;) {
      pb::Event ev;
      {
        std::lock_guard<base::Mutex> l(mu);
        if (queued.empty()) {
          sending = false;
          return;
        }
        ev = std::move(queued.front());
        queued.pop_front();
      }
      const size_t size = SizeOf(ev);
      if (ev.Store) {
        // The event goes on to the store as it is; its id answers a failure.
        std::string id = ev.EventID;
        a->SendEventsStoreAsync(ctx, std::move(ev),
                                [self, slot = Due(size), id = std::move(id)](base::Result<pb::Result> r) {
                                  self->Fill(slot, r ? std::move(*r) : Failed(id, r.error()));
                                });
        continue;
      }
      auto r = a->SendEvents(ctx, ev);
      // A plain event that went out gets no answer.
      if (r) {
        Done(size);
        continue;
      }
      Fill(Due(size), Failed(ev.EventID, r.error()));
    }
  }

  static pb::Result Failed(const std::string& eventID, const base::Error& err) {
    pb::Result failed;
    failed.EventID = eventID;
    failed.Sent = false;
    failed.Error = err.Text();
    return failed;
  }

  // A result due.
  std::shared_ptr<Slot> Due(size_t size) {
    auto slot = std::make_shared<Slot>();
    slot->size = size;
    std::lock_guard<base::Mutex> l(mu);
    due.push_back(slot);
    return slot;
  }

  // Records one result, then writes the results at the front that are
  // known. One task writes at a time, so they are queued in order.
  void Fill(const std::shared_ptr<Slot>& slot, pb::Result r) {
    {
      std::lock_guard<base::Mutex> l(mu);
      slot->result = std::move(r);
      if (writingDue) {
        dueAgain = true;
        return;
      }
      writingDue = true;
    }
    for (;;) {
      std::vector<std::shared_ptr<Slot>> ready;
      {
        std::lock_guard<base::Mutex> l(mu);
        while (!due.empty() && due.front()->result) {
          ready.push_back(std::move(due.front()));
          due.pop_front();
        }
        if (ready.empty() && !std::exchange(dueAgain, false)) {
          writingDue = false;
          return;
        }
      }
      for (auto& r : ready) Answer(std::move(*r->result), r->size);
    }
  }

  // Writes one event's result; after the call ended, what was read is still
  // sent, but nothing is answered.
  void Answer(pb::Result out, size_t size) {
    bool ended_now;
    {
      std::lock_guard<base::Mutex> l(mu);
      ended_now = ended;
    }
    if (ended_now) return Done(size);
    auto self = shared_from_this();
    s->Write(pg::Message::Own(std::move(out)), [self, size](base::Error err) {
      if (err) {
        self->log.Errorw("error on send result", "error", err.Text());
        bool finish;
        {
          std::lock_guard<base::Mutex> l(self->mu);
          finish = !self->ended;
          self->ended = true;
        }
        if (finish) self->s->Finish(Internal(err));
        return;
      }
      self->Done(size);
    });
  }

  // One event done: the stream ends after the last one once the client has
  // closed its side; otherwise there is room for another read.
  void Done(size_t size) {
    bool finish = false;
    {
      std::lock_guard<base::Mutex> l(mu);
      ahead--;
      aheadBytes -= size;
      if (eof && ahead == 0 && !ended) finish = ended = true;
    }
    if (finish) return s->Finish({});
    Read();
  }
};

}  // namespace

void Server::SendEventsStream(std::shared_ptr<pg::CallbackStream> s) {
  if (!services_.Array) return s->Finish(ErrNoEngine);
  auto loop = std::make_shared<EventLoop>();
  loop->s = s;
  loop->a = services_.Array;
  loop->ctx = StreamContext(s);
  loop->log = logger_;
  loop->Read();
}

namespace {

// The end of an events or events-store subscription stream.
class EventsHooks final : public PumpHooks<pb::EventReceive> {
 public:
  EventsHooks(std::shared_ptr<PatternService> a, std::string key, pb::Subscribe req, pkg::logging::Logger log,
              bool store)
      : a_(std::move(a)),
        key_(std::move(key)),
        req_(std::move(req)),
        log_(std::move(log)),
        store_(store),
        series_(std::make_shared<metrics::DeliverySeries>(req_)) {}

  void Cleanup() const override {
    metrics::ReportClient(Kind(), "receive", req_.Channel, -1);
    if (auto err = a_->DeleteClient(key_, store_ && req_.Group.empty()))
      log_.Errorw("error on disconnecting array client", "error", err.Text());
    if (store_)
      log_.Infow("unsubscribe to a pub/sub events store", "channel", req_.Channel, "group", req_.Group, "client_id",
                 req_.ClientID, "type", pb::String(req_.EventsStoreTypeData), "type_value", req_.EventsStoreTypeValue);
    else
      log_.Infow("unsubscribe to a pub/sub events", "channel", req_.Channel, "group", req_.Group, "client_id",
                 req_.ClientID);
  }
  void WriteFailed(const base::Error& err) const override {
    log_.Errorw("error on sending events on stream", "error", err.Text());
  }
  void Written(std::span<const pb::EventReceive> recs, std::span<const size_t> sizes) const override {
    metrics::ReportEventsReceive(recs, sizes, series_);
  }

  const char* Kind() const { return store_ ? "events_store" : "events"; }

 private:
  std::shared_ptr<PatternService> a_;
  std::string key_;
  pb::Subscribe req_;
  pkg::logging::Logger log_;
  bool store_;
  // The series the deliveries count, held so a delivery's report looks none up.
  std::shared_ptr<metrics::DeliverySeries> series_;
};

// The end of a commands or queries subscription stream.
class RequestsHooks final : public PumpHooks<pb::Request> {
 public:
  RequestsHooks(std::shared_ptr<PatternService> a, std::string key, pb::Subscribe req, pkg::logging::Logger log,
                bool queries)
      : a_(std::move(a)), key_(std::move(key)), req_(std::move(req)), log_(std::move(log)), queries_(queries) {}

  void Cleanup() const override {
    metrics::ReportClient(Kind(), "receive", req_.Channel, -1);
    if (auto err = a_->DeleteClient(key_, false)) log_.Debugw("error on subscribe to requests", "error", err.Text());
    log_.Infow(queries_ ? "unsubscribe to cqrs query" : "unsubscribe to cqrs command", "channel", req_.Channel,
               "group", req_.Group, "client_id", req_.ClientID);
  }
  void WriteFailed(const base::Error& err) const override {
    log_.Debugw("error on sending message to wire", "error", err.Text());
  }
  void Written(std::span<const pb::Request> recs, std::span<const size_t>) const override {
    for (const auto& r : recs) metrics::ReportRequestReceived(&r, req_.ClientID);
  }

  const char* Kind() const { return queries_ ? "queries" : "commands"; }

 private:
  std::shared_ptr<PatternService> a_;
  std::string key_;
  pb::Subscribe req_;
  pkg::logging::Logger log_;
  bool queries_;
};

}  // namespace

// A subscription lives on the stream's own context: it ends when the
// stream's queue closes, before the subscription is removed, and its
// deliveries then fail at once; the context itself ends with the call.
void Server::SubscribeToEvents(pb::Subscribe req, std::shared_ptr<pg::CallbackStream> s) {
  if (!services_.Array) return s->Finish(ErrNoEngine);
  auto base_ctx = StreamContext(s);
  base::Go([this, req = std::move(req), s, ctx = std::move(base_ctx)]() mutable {
    bool store = false;
    if (req.SubscribeTypeData == pb::Subscribe_SubscribeType::Events) {
    } else if (req.SubscribeTypeData == pb::Subscribe_SubscribeType::EventsStore) {
      store = true;
      req.ClientID = pkg::AddClientIdPrefix(req.ClientID);
      if (auto err = validateClientID(req.ClientID))
        return s->Finish(pg::StatusError(pg::Code::kInvalidArgument, err.Text()));
    } else {
      logger_.Errorw("error on subscribe to events", "error", entities::ErrInvalidSubscribeType.Text());
      return s->Finish(Internal(entities::ErrInvalidSubscribeType));
    }
    auto q = std::make_shared<pkg::client::SubQueue<pb::EventReceive>>(
        static_cast<size_t>(options_.bufSize > 0 ? options_.bufSize : 1));
    auto a = services_.Array;
    auto key = store ? a->SubscribeEventsStore(ctx, req, q) : a->SubscribeEvents(ctx, req, q);
    if (!key) {
      logger_.Errorw("error on subscribe to events", "error", key.error().Text());
      return s->Finish(Internal(key.error()));
    }
    metrics::ReportClient(store ? "events_store" : "events", "receive", req.Channel, +1);
    metrics::ReportSubscribe(&req);
    auto pump = std::make_shared<Pump<pb::EventReceive>>(
        s, q, std::make_unique<const EventsHooks>(std::move(a), std::move(*key), std::move(req), logger_, store));
    s->OnDone([pump] { pump->End(); });
    std::weak_ptr<Pump<pb::EventReceive>> weak = pump;
    q->SetReadyCallback([weak] {
      if (auto p = weak.lock()) p->Kick();
    });
    pump->Kick();
  });
}

void Server::SubscribeToRequests(pb::Subscribe req, std::shared_ptr<pg::CallbackStream> s) {
  if (!services_.Array) return s->Finish(ErrNoEngine);
  auto base_ctx = StreamContext(s);
  base::Go([this, req = std::move(req), s, ctx = std::move(base_ctx)]() mutable {
    const bool queries = req.SubscribeTypeData == pb::Subscribe_SubscribeType::Queries;
    if (!queries && req.SubscribeTypeData != pb::Subscribe_SubscribeType::Commands) {
      logger_.Debugw("error on subscribe to request", "error", entities::ErrInvalidSubscribeType.Text());
      return s->Finish(Internal(entities::ErrInvalidSubscribeType));
    }
    auto q = std::make_shared<pkg::client::SubQueue<pb::Request>>(
        static_cast<size_t>(options_.bufSize > 0 ? options_.bufSize : 1));
    auto a = services_.Array;
    auto key = queries ? a->SubscribeToQueries(ctx, req, q) : a->SubscribeToCommands(ctx, req, q);
    if (!key) {
      logger_.Debugw("error on sending events on stream", "error", key.error().Text());
      return s->Finish(Internal(key.error()));
    }
    metrics::ReportClient(queries ? "queries" : "commands", "receive", req.Channel, +1);
    metrics::ReportSubscribe(&req);
    auto pump = std::make_shared<Pump<pb::Request>>(
        s, q, std::make_unique<const RequestsHooks>(std::move(a), std::move(*key), std::move(req), logger_, queries));
    pump->write_status_ = true;
    s->OnDone([pump] { pump->End(); });
    std::weak_ptr<Pump<pb::Request>> weak = pump;
    q->SetReadyCallback([weak] {
      if (auto p = weak.lock()) p->Kick();
    });
    pump->Kick();
  });
}

}  // namespace torvan::connectors::grpc
