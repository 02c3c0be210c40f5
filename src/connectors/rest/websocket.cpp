#include "connectors/rest/websocket.h"

#include <atomic>
#include <charconv>
#include <deque>
#include <optional>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/go.h"
#include "base/sync.h"
#include "base/text.h"
#include "connectors/queue_stream.h"
#include "pkg/client_id.h"
#include "pkg/entities/errors.h"
#include "services/metrics/exporter.h"

namespace torvan::connectors::rest {

namespace metrics = torvan::services::metrics;
namespace entities = torvan::pkg::entities;

namespace {

std::optional<int64_t> ParseInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  // Digits only; a value past the 64-bit range gives the nearest bound.
  __int128 v = 0;
  bool over = false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    if (!over) {
      v = v * 10 + (s[i] - '0');
      if (v > static_cast<__int128>(std::numeric_limits<int64_t>::max()) + 1) over = true;
    }
  }
  if (neg) {
    v = -v;
    if (over || v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
  }
  if (over || v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(v);
}

// The common start of a route: a context that ends with the session.
struct SessionContext {
  base::Context ctx;
  base::CancelFunc cancel;
  explicit SessionContext(const base::Context& parent) { std::tie(ctx, cancel) = base::WithCancel(parent); }
};

// The texts that tell the two subscription routes apart.
struct SubRoute {
  const char* wrap;        // the read failure's text goes after it
  const char* error_line;  // logged when the client's side fails
};
constexpr SubRoute kEventsRoute{"reason ", "error receiving from transport server"};
constexpr SubRoute kRequestsRoute{"reason: ", "error received from transport server"};

// One subscription over a WebSocket. The writer runs when the queue has an
// item (its ready callback), when a write finished, or when the read side
// failed; one write is in flight at a time.
template <class T>
class SubSession final : public WsHandler, public std::enable_shared_from_this<SubSession<T>> {
 public:
  using Queue = pkg::client::SubQueue<T>;

  SubSession(const HandlerEnv& env, SubRoute route, std::string kind, pb::Subscribe sub, std::shared_ptr<Queue> q,
             std::string key, SessionContext sc)
      : env_(env), route_(route), kind_(std::move(kind)), sub_(std::move(sub)), q_(std::move(q)),
        key_(std::move(key)), sc_(std::move(sc)) {}

  void Run(std::shared_ptr<WsConn> conn) override {
    {
      std::lock_guard l(mu_);
      conn_ = conn;
    }
    if constexpr (std::is_same_v<T, pb::Request>) metrics::ReportSubscribe(&sub_);
    std::weak_ptr<SubSession> weak = this->shared_from_this();
    q_->SetReadyCallback([weak] {
      if (auto s = weak.lock()) s->Kick();
    });
    ReadLoop(conn);
    Kick();
  }
  void Abort(base::Error) override { End(kCloseNormal); }
  void Stop() override { End(kCloseGoingAway); }

 private:
  // Frames from the client are read and dropped; the first failure ends the
  // subscription.
  void ReadLoop(const std::shared_ptr<WsConn>& conn) {
    auto self = this->shared_from_this();
    conn->Read([self, conn](base::Error err, bool, std::string) {
      if (!err) return self->ReadLoop(conn);
      {
        std::lock_guard l(self->mu_);
        if (!self->readErr_) self->readErr_ = err;
      }
      self->Kick();
    });
  }

  void Kick() {
    if (busy_.exchange(true)) {
      again_.store(true);
      return;
    }
    Next();
  }

  void Next() {
    for (;;) {
      again_.store(false);
      if (ended_.load()) return;
      base::Error failure;
      std::shared_ptr<WsConn> conn;
      {
        std::lock_guard l(mu_);
        failure = readErr_;
        conn = conn_;
      }
      // The subscription ended on the engine's side: told like a failure,
      // and the close says the server's side failed.
      uint16_t code = kCloseNormal;
      if (!failure && q_->Done()) {
        failure = q_->Err();
        code = kCloseServerError;
      }
      if (!conn) return;  // ending
      if (failure) return Fail(conn, failure, code);
      if (auto item = q_->TryPop()) {
        std::string json = item->MarshalJSON();
        auto self = this->shared_from_this();
        auto rec = std::make_shared<T>(std::move(*item));
        conn->WriteText(std::move(json), [self, rec](base::Error) {
          // A failed write shows up as a read failure soon after. On an I/O
          // thread, which must not wait for room in the metrics queue.
          metrics::NoWaitReports no_wait;
          if constexpr (std::is_same_v<T, pb::EventReceive>)
            metrics::ReportEventReceive(rec.get(), &self->sub_);
          else
            metrics::ReportRequestReceived(rec.get(), self->sub_.ClientID);
          self->Next();
        });
        return;  // busy until the write is done
      }
      busy_.store(false);
      // Something that arrived after the look and before busy_ cleared.
      bool pending;
      {
        std::lock_guard l(mu_);
        pending = static_cast<bool>(readErr_);
      }
      if (!again_.load() && !pending && q_->Len() == 0 && !q_->Done()) return;
      if (busy_.exchange(true)) return;
    }
  }

  // The client's side failed: one envelope frame with the reason, then the end.
  void Fail(const std::shared_ptr<WsConn>& conn, const base::Error& failure, uint16_t code) {
    std::string text = std::string(route_.wrap) + failure.Text() + ": " + entities::ErrConnectionClosedByServer.Text();
    env_.log.Errorw(route_.error_line, "error", text);
    Response env;
    env.IsError = true;
    env.Message = text;
    auto self = this->shared_from_this();
    conn->WriteText(env.Marshal(), [self, code](base::Error err) {
      if (err)
        self->env_.log.Debugw("error on writing to web socket", "error",
                              err.Text() + ": " + entities::ErrWriteWebSocket.Text());
      self->End(code);
    });
  }

  // The end steps, once, on every way out after the subscription started.
  void End(uint16_t code) {
    if (ended_.exchange(true)) return;
    q_->SetReadyCallback({});
    q_->Close();
    std::shared_ptr<WsConn> conn;
    {
      std::lock_guard l(mu_);
      conn = std::move(conn_);
    }
    if (conn) conn->Close(code);
    auto self = this->shared_from_this();
    if (!base::Go([self] { self->Cleanup(); })) Cleanup();
  }

  void Cleanup() {
    metrics::ReportClient(kind_, "receive", sub_.Channel, -1);
    const bool events = std::is_same_v<T, pb::EventReceive>;
    const bool store = sub_.SubscribeTypeData == pb::Subscribe_SubscribeType::EventsStore;
    // A store subscriber without a group has a client id made unique per
    // call: its durable position can never be resumed, so it goes too.
    if (auto err = env_.services.Array->DeleteClient(key_, store && sub_.Group.empty())) {
      if (events)
        env_.log.Debugw(err.Text());
      else
        env_.log.Errorw("error on deleting array client", "error", err.Text());
    }
    if (events) {
      if (store)
        env_.log.Infow("unsubscribe to a pub/sub events store", "channel", sub_.Channel, "group", sub_.Group,
                       "client_id", sub_.ClientID, "type", pb::String(sub_.EventsStoreTypeData), "type_value",
                       sub_.EventsStoreTypeValue);
      else
        env_.log.Infow("unsubscribe to a pub/sub events", "channel", sub_.Channel, "group", sub_.Group, "client_id",
                       sub_.ClientID);
    } else {
      env_.log.Infow(sub_.SubscribeTypeData == pb::Subscribe_SubscribeType::Queries ? "unsubscribe to cqrs query"
                                                                                    : "unsubscribe to cqrs command",
                     "channel", sub_.Channel, "group", sub_.Group, "client_id", sub_.ClientID);
    }
    sc_.cancel();
    if (on_end) on_end();
  }

  HandlerEnv env_;
  SubRoute route_;
  std::string kind_;
  pb::Subscribe sub_;
  std::shared_ptr<Queue> q_;
  std::string key_;
  SessionContext sc_;
  base::Mutex mu_;
  std::shared_ptr<WsConn> conn_;
  base::Error readErr_;
  std::atomic<bool> busy_{false}, again_{false}, ended_{false};
};

base::Error Refuse(Context& c, const base::Error& err) {
  return NewResponse(c).SetError(err).SetHttpCode(400).Send();
}

// Steps shared by both subscription routes once the operation is chosen.
template <class T, class Subscribe>
base::Error StartSubscription(Context& c, const HandlerEnv& env, SubRoute route, std::string kind, pb::Subscribe sub,
                              bool events, Subscribe subscribe) {
  SessionContext sc(c.ctx);
  if (auto err = CheckHandshake(c.req)) {
    sc.cancel();
    return Refuse(c, err);
  }
  auto* a = env.services.Array.get();
  if (!a) {
    sc.cancel();
    return Refuse(c, ErrNoPatternService);
  }
  auto size = env.subBuffSize > 0 ? static_cast<size_t>(env.subBuffSize) : 1;
  auto q = std::make_shared<pkg::client::SubQueue<T>>(size);
  auto key = subscribe(a, sc.ctx, sub, q);
  if (!key) {
    sc.cancel();
    return Refuse(c, key.error());
  }
  metrics::ReportClient(kind, "receive", sub.Channel, +1);
  if (events) metrics::ReportSubscribe(&sub);
  c.upgrade = std::make_shared<SubSession<T>>(env, route, std::move(kind), std::move(sub), std::move(q),
                                             std::move(*key), std::move(sc));
  return {};
}

// "/send/stream": each text frame is an event, answered in the order the
// events arrived. Reads run ahead of the sends: one task at a time hands
// what was read to the engine (an events-store event through the form that
// keeps many in flight, so each is answered once stored without holding up
// the next), and the answers are written in order as the front ones are
// known. Reading pauses while kMaxAhead events (or kMaxAheadBytes) are read
// and not yet answered. A frame that is no event is answered like a failed
// send after the answers before it, then the stream closes, since what
// follows cannot be trusted to line up. When the client's side ends, the
// answers still due are written before the connection closes.
class SendStreamSession final : public WsHandler, public std::enable_shared_from_this<SendStreamSession> {
 public:
  SendStreamSession(const HandlerEnv& env, SessionContext sc) : env_(env), sc_(std::move(sc)) {}

  void Run(std::shared_ptr<WsConn> conn) override {
    {
      std::lock_guard l(mu_);
      conn_ = conn;
    }
    ReadNext();
  }
  void Abort(base::Error) override { End(kCloseNormal); }
  void Stop() override { End(kCloseGoingAway); }

 private:
  static constexpr int kMaxAhead = 256;
  static constexpr size_t kMaxAheadBytes = 1 << 20;

  // An answer due, in the order of the events.
  struct Slot {
    std::optional<std::string> frame;  // guarded by mu_
    size_t size = 0;
    bool last = false;  // the stream closes once it is written
  };

  // Starts the next read when none is pending and there is room ahead.
  void ReadNext() {
    std::shared_ptr<WsConn> conn;
    {
      std::lock_guard l(mu_);
      if (reading_ || stopReading_ || ended_) return;
      if (ahead_ > 0 && (ahead_ >= kMaxAhead || aheadBytes_ >= kMaxAheadBytes)) return;
      conn = conn_;
      if (!conn) return;
      reading_ = true;
    }
    if (sc_.ctx.IsDone()) return End(kCloseGoingAway);
    auto self = shared_from_this();
    conn->Read([self](base::Error err, bool text, std::string data) { self->ReadDone(err, text, std::move(data)); });
  }

  void ReadDone(const base::Error& err, bool text, std::string data) {
    if (err) {
      bool end;
      {
        std::lock_guard l(mu_);
        reading_ = false;
        stopReading_ = true;
        end = ahead_ == 0;
      }
      if (end) End(kCloseNormal);
      return;
    }
    pb::Event ev;
    if (!text || BindEventText(data, ev)) {
      const base::Error& why = text ? entities::ErrMarshalObject : entities::ErrInvalidWebSocketDataType;
      env_.log.Errorw(why.Text());
      pb::Result out;
      out.Sent = false;
      out.Error = why.Text();
      std::shared_ptr<Slot> slot;
      {
        std::lock_guard l(mu_);
        reading_ = false;
        stopReading_ = true;
        slot = DueLocked(0);
        slot->last = true;
      }
      return Fill(slot, std::move(out));
    }
    const size_t size = data.size();
    bool start = false;
    {
      std::lock_guard l(mu_);
      reading_ = false;
      queued_.emplace_back(std::move(ev), DueLocked(size));
      if (!sending_) sending_ = start = true;
    }
    if (start) {
      auto self = shared_from_this();
      if (!base::Go([self] { self->SendQueued(); })) return End(kCloseServerError);
    }
    ReadNext();
  }

  // The sending task: until the queue is empty.
  void SendQueued() {
    auto* a = env_.services.Array.get();
    auto self = shared_from_this();
    for (;;) {
      pb::Event ev;
      std::shared_ptr<Slot> slot;
      {
        std::lock_guard l(mu_);
        if (queued_.empty()) {
          sending_ = false;
          return;
        }
        ev = std::move(queued_.front().first);
        slot = std::move(queued_.front().second);
        queued_.pop_front();
      }
      if (!a) {
        Fill(slot, Answer(base::Unexpected(ErrNoPatternService)));
      } else if (ev.Store) {
        a->SendEventsStoreAsync(sc_.ctx, std::move(ev), [self, slot](base::Result<pb::Result> r) {
          self->Fill(slot, Answer(std::move(r)));
        });
      } else {
        Fill(slot, Answer(a->SendEvents(sc_.ctx, ev)));
      }
    }
  }

  static pb::Result Answer(base::Result<pb::Result> r) {
    if (r) return std::move(*r);
    pb::Result out;
    out.Sent = false;
    out.Error = r.error().Text();
    return out;
  }

  // Requires: mu_ is held.
  std::shared_ptr<Slot> DueLocked(size_t size) {
    auto slot = std::make_shared<Slot>();
    slot->size = size;
    due_.push_back(slot);
    ahead_++;
    aheadBytes_ += size;
    return slot;
  }

  // Records one answer, then writes the answers at the front that are
  // known. One task writes at a time, so the frames are queued in order.
  void Fill(const std::shared_ptr<Slot>& slot, const pb::Result& out) {
    std::string frame = out.MarshalJSON();
    std::shared_ptr<WsConn> conn;
    {
      std::lock_guard l(mu_);
      slot->frame = std::move(frame);
      if (writing_) {
        writeAgain_ = true;
        return;
      }
      writing_ = true;
      conn = conn_;
    }
    auto self = shared_from_this();
    for (;;) {
      std::vector<std::shared_ptr<Slot>> ready;
      {
        std::lock_guard l(mu_);
        while (!due_.empty() && due_.front()->frame) {
          ready.push_back(std::move(due_.front()));
          due_.pop_front();
        }
        if (ready.empty() && !std::exchange(writeAgain_, false)) {
          writing_ = false;
          return;
        }
      }
      for (auto& r : ready) {
        if (!conn) {
          Written(*r);
          continue;
        }
        conn->WriteText(std::move(*r->frame), [self, r](base::Error) { self->Written(*r); });
      }
    }
  }

  // One answer written (or its write failed, which changes nothing for the
  // others): room for another read, or the end after the last one.
  void Written(const Slot& slot) {
    bool end;
    {
      std::lock_guard l(mu_);
      ahead_--;
      aheadBytes_ -= slot.size;
      end = slot.last || (stopReading_ && ahead_ == 0);
    }
    if (end) return End(slot.last ? kClosePolicy : kCloseNormal);
    ReadNext();
  }

  void End(uint16_t code) {
    std::shared_ptr<WsConn> conn;
    {
      std::lock_guard l(mu_);
      if (ended_) return;
      ended_ = true;
      conn = std::move(conn_);
    }
    if (conn) conn->Close(code);
    sc_.cancel();
    if (on_end) on_end();
  }

  HandlerEnv env_;
  SessionContext sc_;
  base::Mutex mu_;
  // Guarded by mu_:
  std::shared_ptr<WsConn> conn_;
  std::deque<std::pair<pb::Event, std::shared_ptr<Slot>>> queued_;  // read, not yet handed to the engine
  std::deque<std::shared_ptr<Slot>> due_;                           // answers due, in the events' order
  int ahead_ = 0;                                                   // read and not yet answered
  size_t aheadBytes_ = 0;
  bool reading_ = false, stopReading_ = false, sending_ = false, writing_ = false, writeAgain_ = false,
       ended_ = false;
};

// "/queue/stream": requests from text frames go to the engine's stream;
// its responses are written as frames. After the engine's done signal the
// responses still coming are written until 1 ms passes without one.
class QueueStreamSession final : public WsHandler, public std::enable_shared_from_this<QueueStreamSession> {
 public:
  QueueStreamSession(const HandlerEnv& env, SessionContext sc) : env_(env), sc_(std::move(sc)) {}

  void Run(std::shared_ptr<WsConn> conn) override {
    auto self = shared_from_this();
    if (!base::Go([self, conn] { self->Serve(conn); })) {
      conn->Close(kCloseServerError);
      End();
    }
  }
  void Abort(base::Error) override { End(); }
  void Stop() override {
    SetCode(kCloseGoingAway);
    sc_.cancel();
  }

 private:
  using Req = pb::StreamQueueMessagesRequest;
  using Resp = pb::StreamQueueMessagesResponse;

  void Serve(const std::shared_ptr<WsConn>& conn) {
    auto qs = QueueStream::Start(env_.services.Array.get(), sc_.ctx, env_.log);
    if (!qs) {
      env_.log.Errorw(qs.error().Text());
      conn->Close(kCloseServerError);
      return End();
    }
    stream_ = *qs;
    ReadNext(conn);
    stream_->Drain(std::chrono::milliseconds(1), [&conn](const Resp& r) {
      auto written = base::MakeChan<base::Error>(1);
      conn->WriteText(r.MarshalJSON(), [written](base::Error err) mutable { written.Send(std::move(err)); });
      auto werr = written.Recv();
      return werr ? *werr : base::Error::New("websocket: connection closed");
    });
    stream_->End();
    conn->Close(code_.load());
    End();
  }

  // The first code other than the normal one is the close's.
  void SetCode(uint16_t code) {
    uint16_t normal = kCloseNormal;
    code_.compare_exchange_strong(normal, code);
  }

  // Reads until a read fails; the stream itself ends only with the engine's
  // side, a failed write or the context.
  void ReadNext(const std::shared_ptr<WsConn>& conn) {
    auto self = shared_from_this();
    conn->Read([self, conn](base::Error err, bool text, std::string data) {
      if (err) return;
      Req r;
      if (!text || r.UnmarshalJSON(data)) {
        // A frame that is no request: an error response, then the stream
        // ends (what it holds goes back to the queue) and closes.
        const base::Error& why = text ? entities::ErrMarshalObject : entities::ErrInvalidWebSocketDataType;
        self->env_.log.Errorw(why.Text());
        Resp out;
        out.IsError = true;
        out.Error = why.Text();
        self->SetCode(kClosePolicy);
        conn->WriteText(out.MarshalJSON(), [self](base::Error) { self->sc_.cancel(); });
        return;
      }
      // Without a task for the offer the stream cannot go on: it ends.
      if (!base::Go([self, conn, r = std::move(r)]() mutable {
            if (self->stream_->Offer(std::move(r))) self->ReadNext(conn);
          })) {
        self->SetCode(kCloseServerError);
        self->sc_.cancel();
      }
    });
  }

  void End() {
    if (ended_.exchange(true)) return;
    sc_.cancel();
    if (on_end) on_end();
  }

  HandlerEnv env_;
  SessionContext sc_;
  std::shared_ptr<QueueStream> stream_;  // set before the first read
  std::atomic<uint16_t> code_{kCloseNormal};
  std::atomic<bool> ended_{false};
};

}  // namespace

pb::Subscribe paramsToSubRequest(const Request& req) {
  pb::Subscribe s;
  s.ClientID = req.Query("client_id");
  s.Channel = req.Query("channel");
  s.Group = req.Query("group");
  std::string type = req.Query("subscribe_type");
  if (type == "events")
    s.SubscribeTypeData = pb::Subscribe_SubscribeType::Events;
  else if (type == "events_store")
    s.SubscribeTypeData = pb::Subscribe_SubscribeType::EventsStore;
  else if (type == "commands")
    s.SubscribeTypeData = pb::Subscribe_SubscribeType::Commands;
  else if (type == "queries")
    s.SubscribeTypeData = pb::Subscribe_SubscribeType::Queries;
  if (auto n = ParseInt64(req.Query("events_store_type_data")); n && *n >= 1 && *n <= 6)
    s.EventsStoreTypeData = static_cast<pb::Subscribe_EventsStoreType>(*n);
  if (auto n = ParseInt64(req.Query("events_store_type_value"))) s.EventsStoreTypeValue = *n;
  return s;
}

base::Error validateClientID(std::string_view id) {
  bool ok = !id.empty();
  for (char ch : id) {
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-'))
      ok = false;
  }
  if (ok) return {};
  return base::Error::New("invalid clientID, must be alphanumeric and can contain '_' or '-'");
}

base::Error handlerSubscribeToEvents(Context& c, const HandlerEnv& env) {
  pb::Subscribe sub = paramsToSubRequest(c.req);
  using Q = EventQueuePtr;
  switch (sub.SubscribeTypeData) {
    case pb::Subscribe_SubscribeType::Events:
      return StartSubscription<pb::EventReceive>(
          c, env, kEventsRoute, "events", std::move(sub), true,
          [](PatternService* a, const base::Context& ctx, const pb::Subscribe& s, Q q) {
            return a->SubscribeEvents(ctx, s, std::move(q));
          });
    case pb::Subscribe_SubscribeType::EventsStore: {
      sub.ClientID = pkg::AddClientIdPrefix(sub.ClientID);
      if (auto err = validateClientID(sub.ClientID)) return Refuse(c, err);
      return StartSubscription<pb::EventReceive>(
          c, env, kEventsRoute, "events_store", std::move(sub), true,
          [](PatternService* a, const base::Context& ctx, const pb::Subscribe& s, Q q) {
            return a->SubscribeEventsStore(ctx, s, std::move(q));
          });
    }
    default:
      return Refuse(c, entities::ErrInvalidSubscribeType);
  }
}

base::Error handlerSubscribeToRequests(Context& c, const HandlerEnv& env) {
  pb::Subscribe sub = paramsToSubRequest(c.req);
  using Q = RequestQueuePtr;
  switch (sub.SubscribeTypeData) {
    case pb::Subscribe_SubscribeType::Commands:
      return StartSubscription<pb::Request>(c, env, kRequestsRoute, "commands", std::move(sub), false,
                                            [](PatternService* a, const base::Context& ctx, const pb::Subscribe& s,
                                               Q q) { return a->SubscribeToCommands(ctx, s, std::move(q)); });
    case pb::Subscribe_SubscribeType::Queries:
      return StartSubscription<pb::Request>(c, env, kRequestsRoute, "queries", std::move(sub), false,
                                            [](PatternService* a, const base::Context& ctx, const pb::Subscribe& s,
                                               Q q) { return a->SubscribeToQueries(ctx, s, std::move(q)); });
    default:
      return Refuse(c, entities::ErrInvalidSubscribeType);
  }
}

base::Error handlerSendMessageStream(Context& c, const HandlerEnv& env) {
  if (auto err = CheckHandshake(c.req)) return Refuse(c, err);
  c.upgrade = std::make_shared<SendStreamSession>(env, SessionContext(c.ctx));
  return {};
}

base::Error handlerStreamQueueMessages(Context& c, const HandlerEnv& env) {
  if (auto err = CheckHandshake(c.req)) return Refuse(c, err);
  c.upgrade = std::make_shared<QueueStreamSession>(env, SessionContext(c.ctx));
  return {};
}

}  // namespace torvan::connectors::rest
