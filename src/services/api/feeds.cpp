// The dashboard's four WebSocket feeds: the cluster view every 2 s, live
// events and requests of a subscription, and the two-way queue stream.
//
// A feed's route checks what it can before the upgrade and answers a
// refusal in the envelope; then the web layer upgrades and hands the
// connection to the feed, whose loop runs in a task of its own under a
// context that ends with the server. Reads and writes go through the web
// layer's callbacks, so an idle feed parks its tasks and holds no thread.
#include <fmt/format.h>

#include "base/go.h"
#include "base/timer.h"
#include "pkg/web/web.h"
#include "services/api/actions/client.h"
#include "services/api/dashboard.h"
#include "services/api/server.h"

namespace torvan::services::api {

namespace web = torvan::pkg::web;
namespace rec = torvan::pkg::api::actions;
namespace authz = torvan::pkg::authorization;

namespace {

constexpr size_t kFeedQueue = 10;

class Feed : public web::WsHandler, public std::enable_shared_from_this<Feed> {
 public:
  Feed(const base::Context& server, pkg::logging::Logger log) : log_(std::move(log)) {
    std::tie(ctx_, cancel_) = base::WithCancel(server);
  }
  ~Feed() override { cancel_(); }

  void Run(std::shared_ptr<web::WsConn> conn) override {
    {
      std::lock_guard l(mu_);
      conn_ = conn;
      if (stopped_) conn->Close(web::kCloseGoingAway);
    }
    auto self = shared_from_this();
    if (!base::Go([self] {
          self->Loop();
          self->End();
        }))
      End();
  }
  void Abort(base::Error err) override {
    log_.Errorf("error upgrading connection: %s", err.Text());
    End();
  }
  void Stop() override {
    std::shared_ptr<web::WsConn> c;
    {
      std::lock_guard l(mu_);
      stopped_ = true;
      c = conn_;
    }
    cancel_();
    if (c) c->Close(web::kCloseGoingAway);
  }

  const base::Context& ctx() const { return ctx_; }

 protected:
  void Cancel() { cancel_(); }
  virtual void Loop() = 0;

  // Writes one text message and waits until it is written.
  base::Error Send(std::string text) {
    auto done = base::MakeChan<base::Error>(1);
    conn_->WriteText(std::move(text), [done](base::Error err) { (void)done.TrySend(err); });
    auto r = done.Recv(ctx_);
    if (!r.ok()) return base::ErrCanceled;
    return *r.value;
  }

  // Reads messages until the first read error, which goes to `errs`, or the
  // end of the feed; `onMessage` sees each message (false: only watch for
  // the close from now on).
  void StartReader(base::Chan<base::Error> errs, std::function<bool(std::string)> onMessage) {
    auto self = shared_from_this();
    (void)base::Go([self, errs, onMessage] {
      bool watching = true;
      while (true) {
        auto got = base::MakeChan<std::pair<base::Error, std::string>>(1);
        self->conn_->Read([got](base::Error err, bool, std::string data) {
          (void)got.TrySend({std::move(err), std::move(data)});
        });
        auto r = got.Recv(self->ctx_);
        if (!r.ok()) return;
        if (r.value->first) {
          (void)errs.TrySend(r.value->first);
          return;
        }
        if (watching && onMessage) watching = onMessage(std::move(r.value->second));
      }
    });
  }

  // The loop of the subscription and queue-stream feeds: the closing notice
  // on the first error, each record as it comes, the end of the feed.
  template <class T, class Encode>
  void Pump(base::Chan<base::Error> errs, base::Chan<T> records, Encode encode) {
    while (true) {
      typename base::Chan<base::Error>::RecvCase e(errs);
      typename base::Chan<T>::RecvCase m(records);
      base::Chan<base::Unit>::RecvCase done(ctx_.Done());
      int i = base::Select({&e, &m, &done});
      if (i == 0) {
        if (e.value && *e.value) {
          log_.Debugf("connection closed, reason: %s", e.value->Text());
          if (auto err = Send("connection closed, reason: " + e.value->Text()))
            log_.Debugf("error on writing to web socket, error: %s", err.Text());
        }
        return;
      }
      if (i == 1) {
        if (!m.value) return;  // the producer ended
        auto text = encode(*m.value);
        if (text) (void)Send(std::move(*text));
        continue;
      }
      return;
    }
  }

  pkg::logging::Logger log_;

 private:
  void End() {
    std::shared_ptr<web::WsConn> c;
    {
      std::lock_guard l(mu_);
      c = conn_;
    }
    if (c) c->Close(web::kCloseNormal);
    cancel_();
    if (!ended_.exchange(true) && on_end) on_end();
  }

  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Mutex mu_;
  std::shared_ptr<web::WsConn> conn_;  // set by Run (guarded by mu_ while Stop may race it)
  bool stopped_ = false;
  std::atomic<bool> ended_{false};
};

class ViewFeed final : public Feed {
 public:
  ViewFeed(const base::Context& server, pkg::logging::Logger log, std::shared_ptr<Dashboard> d, base::Duration every)
      : Feed(server, std::move(log)), d_(std::move(d)), every_(every) {}

 private:
  // The client sends nothing, but its frames are read all the same: a pong
  // is what keeps a live client's connection from counting as idle, and a
  // close or the idle time-out ends the feed before the next send would.
  void Loop() override {
    auto errs = base::MakeChan<base::Error>(1);
    StartReader(errs, nullptr);
    base::Ticker t(every_);
    while (true) {
      base::Chan<base::TimePoint>::RecvCase tick(t.C());
      base::Chan<base::Error>::RecvCase e(errs);
      base::Chan<base::Unit>::RecvCase done(ctx().Done());
      if (base::Select({&tick, &e, &done}) != 0) break;
      std::string json = d_->ClusterViewJSON();
      if (json == "null") continue;
      if (Send(json + "\n")) break;
    }
    t.Stop();
  }
  std::shared_ptr<Dashboard> d_;
  base::Duration every_;
};

template <class T>
class SubscriptionFeed final : public Feed {
 public:
  SubscriptionFeed(const base::Context& server, pkg::logging::Logger log, const char* encodeError)
      : Feed(server, std::move(log)), encodeError_(encodeError) {}
  base::Chan<T> records = base::MakeChan<T>(kFeedQueue);
  base::Chan<base::Error> errs = base::MakeChan<base::Error>(kFeedQueue);

 private:
  void Loop() override {
    StartReader(errs, nullptr);
    Pump(errs, records, [this](const T& v) -> std::optional<std::string> {
      try {
        rec::Json j;
        to_json(j, v);
        return j.dump();
      } catch (const std::exception& e) {
        log_.Errorf(encodeError_, e.what());
        return std::nullopt;
      }
    });
  }
  const char* encodeError_;
};

class QueueStreamFeed final : public Feed {
 public:
  QueueStreamFeed(const base::Context& server, pkg::logging::Logger log,
                  std::shared_ptr<actions::InternalClient> client, AccessCheck check, base::Context claims)
      : Feed(server, std::move(log)), client_(std::move(client)), check_(std::move(check)),
        claims_(std::move(claims)) {}

 private:
  void Loop() override {
    auto errs = base::MakeChan<base::Error>(kFeedQueue);
    auto in = base::MakeChan<rec::StreamQueueMessagesRequest>(1);
    auto out = base::MakeChan<rec::StreamQueueMessagesResponse>(1);
    auto self = std::static_pointer_cast<QueueStreamFeed>(shared_from_this());
    base::WaitGroup stream;
    stream.Add();
    if (!base::Go([self, in, out, &stream] {
          self->client_->StreamQueueMessages(self->ctx(), in, out);
          stream.Done();
        }))
      stream.Done();
    StartReader(errs, [self, in, out](std::string text) {
      rec::StreamQueueMessagesRequest r;
      if (auto err = r.ParseRequest(text)) {
        // What follows is not read; the feed ends when the peer leaves.
        self->log_.Errorf("error parsing request: %s", err.Text());
        return false;
      }
      if (self->check_) {
        pb::ReceiveQueueMessagesRequest m;
        m.Channel = r.Channel;
        m.ClientID = std::string(actions::kClientID);
        if (auto err = self->check_(self->claims_, {authz::CreateAccessControlRecord(m)})) {
          rec::StreamQueueMessagesResponse res;
          res.SetRequestType(r.RequestType).SetError(err);
          (void)out.Send(std::move(res), self->ctx());
          return true;
        }
      }
      (void)in.Send(std::move(r), self->ctx());
      return true;
    });
    Pump(errs, out, [this](const rec::StreamQueueMessagesResponse& r) -> std::optional<std::string> {
      auto j = r.Marshal();
      if (!j) {
        log_.Errorf("error converting response to json: %s", j.error().Text());
        return std::nullopt;
      }
      return *j + "\n";
    });
    // The stream gives back the message it shows before the feed ends.
    Cancel();
    stream.Wait();
  }
  std::shared_ptr<actions::InternalClient> client_;
  AccessCheck check_;
  base::Context claims_;
};

// Answers a request that is no WebSocket handshake before the upgrade.
bool Refused(web::Context& c, const pkg::logging::Logger& log) {
  base::Error err = web::CheckHandshake(c.req);
  if (!err) return false;
  log.Errorf("error upgrading connection: %s", err.Text());
  (void)Response(c).SetError(err).SetHttpCode(400).Send();
  return true;
}

}  // namespace

base::Error Dashboard::handlerConnectionStatus(web::Context& c, const base::Context& server) {
  if (Refused(c, logger_)) return {};
  c.upgrade = std::make_shared<ViewFeed>(server, logger_, shared_from_this(), opts_.feedEvery);
  return {};
}

namespace {

// One subscription kind of a feed route.
struct Kind {
  const char* type;
  pb::Subscribe_SubscribeType wire;
  const char* subscribeError;
};

// The two subscription routes: the kind by "subscribe_type", the channel,
// the rights, then the subscription under the feed's context. A refusal is
// answered in the envelope without an upgrade.
template <class T, class Subscribe>
base::Error ServeSubscription(web::Context& c, const base::Context& server, const pkg::logging::Logger& log,
                              std::initializer_list<Kind> kinds, const char* encodeError,
                              const std::function<base::Error(const base::Context&, const pb::Subscribe&)>& check,
                              Subscribe subscribe) {
  const std::string type = c.req.Query("subscribe_type");
  pb::Subscribe s;
  s.Channel = c.req.Query("channel");
  s.Group = c.req.Query("group");
  s.ClientID = std::string(actions::kClientID);
  const Kind* kind = nullptr;
  for (const Kind& k : kinds)
    if (type == k.type) kind = &k;
  auto feed = std::make_shared<SubscriptionFeed<T>>(server, log, encodeError);
  base::Error err;
  if (!kind) {
    log.Errorf("unknown subscribe type: %s", type);
    err = base::Error::New("unknown subscribe type: " + type);
  } else if (s.Channel.empty()) {
    log.Errorf("subscribe type %s requires channel", type);
    err = base::Error::New("channel is empty");
  } else {
    s.SubscribeTypeData = kind->wire;
    if (!(err = check(c.ctx, s)))
      if ((err = subscribe(*kind, s, *feed))) log.Errorf(kind->subscribeError, err.Text());
  }
  if (err) {
    feed->Stop();
    return Response(c).SetError(err).Send();
  }
  if (Refused(c, log)) {
    feed->Stop();
    return {};
  }
  c.upgrade = feed;
  return {};
}

}  // namespace

base::Error Dashboard::handlerSubscribeToPubSub(web::Context& c, const base::Context& server) {
  using Msg = rec::SubscribePubSubMessage;
  const std::string startType = c.req.Query("events_store_type_data");
  const std::string startValue = c.req.Query("events_store_type_value");
  return ServeSubscription<Msg>(
      c, server, logger_,
      {{"events", pb::Subscribe_SubscribeType::Events, "error subscribing to events: %s"},
       {"events_store", pb::Subscribe_SubscribeType::EventsStore, "error subscribing to events store: %s"}},
      "error converting event to plain json: %s",
      [this](const base::Context& ctx, const pb::Subscribe& s) {
        return check(ctx, {authz::CreateAccessControlRecord(s)});
      },
      [&](const Kind& k, const pb::Subscribe& s, SubscriptionFeed<Msg>& f) {
        if (k.wire == pb::Subscribe_SubscribeType::Events)
          return actionClient_->SubscribeToEvents(f.ctx(), s.Channel, s.Group, f.records, f.errs);
        return actionClient_->SubscribeToEventsStore(f.ctx(), s.Channel, s.Group, startType, startValue, f.records,
                                                     f.errs);
      });
}

base::Error Dashboard::handlerSubscribeToCQRS(web::Context& c, const base::Context& server) {
  using Msg = rec::SubscribeCQRSRequestMessage;
  return ServeSubscription<Msg>(
      c, server, logger_,
      {{"queries", pb::Subscribe_SubscribeType::Queries, "error subscribing to queris: %s"},
       {"commands", pb::Subscribe_SubscribeType::Commands, "error subscribing to commands: %s"}},
      "error converting request to plain json: %s",
      [this](const base::Context& ctx, const pb::Subscribe& s) {
        return check(ctx, {authz::CreateAccessControlRecord(s)});
      },
      [&](const Kind& k, const pb::Subscribe& s, SubscriptionFeed<Msg>& f) {
        if (k.wire == pb::Subscribe_SubscribeType::Queries)
          return actionClient_->SubscribeToQueries(f.ctx(), s.Channel, s.Group, f.records, f.errs);
        return actionClient_->SubscribeToCommands(f.ctx(), s.Channel, s.Group, f.records, f.errs);
      });
}

base::Error Dashboard::handlerStreamQueueMessages(web::Context& c, const base::Context& server) {
  if (Refused(c, logger_)) return {};
  c.upgrade = std::make_shared<QueueStreamFeed>(server, logger_, actionClient_, access_, c.ctx);
  return {};
}

}  // namespace torvan::services::api
