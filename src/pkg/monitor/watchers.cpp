// The three watchers: each opens an internal client of its own, subscribes
// to the watched channel like an ordinary subscriber and turns what it sees
// into transports for its connection.
#include <fmt/format.h>

#include "broker/pkg/nuid/nuid.h"
#include "pkg/client/client.h"
#include "pkg/client/queue_client.h"
#include "pkg/logging/logger.h"
#include "pkg/monitor/middleware.h"
#include "pkg/monitor/monitor.h"

namespace torvan::pkg::monitor {

namespace {

// Capacity of the queues that carry messages, requests and reports from a watcher's client to its
// loop.
constexpr size_t kDeliveryQueue = 100;

// Without a logger factory the caller gets a default-constructed logger, so the watchers need no
// check of their own.
logging::Logger NamedLogger(std::string_view name) {
  if (auto* f = logging::LoggerFactory::Get()) return f->NewLogger(name);
  return {};
}

// The generated suffix gives each watcher a client identifier of its own, even when several watch
// the same channel.
client::OptionsPtr WatcherOptions(const config::Config& cfg) {
  auto o = client::NewClientOptions("monitor-client" + broker::pkg::nuid::Next());
  o->SetMemoryPipe(cfg.Broker.MemoryPipe).SetClientToken(cfg.Broker.ClientToken).SetAutoReconnect(true);
  return o;
}

// Puts a failure on the errors queue unless the connection ended first.
void Fail(const base::Context& ctx, const ErrorChan& errors, base::Error err) { (void)errors.Send(std::move(err), ctx); }

// Hands one transport to the connection; false when the connection ended
// first (the transport is then released).
bool HandOver(const base::Context& ctx, const TransportChan& transports, Transport* t) {
  // The reference moves into the TransportRef before the send, so the caller gives up t whatever
  // the result and must not touch it afterwards.
  return transports.Send(TransportRef(t), ctx) == base::ChanStatus::kOk;
}

// Kinds outside 0 to 5 are named like 0: 3 gives "Commands", while -1 and 6 give "none".
const char* KindName(int kind) {
  static const char* const kNames[] = {"none", "Events", "Events Store", "Commands", "Queries", "Queues"};
  return kind >= 0 && kind <= 5 ? kNames[kind] : "none";
}

}  // namespace

// Blocks its task until ctx ends, the delivery queue ends or a transport cannot be handed over.
// Kind 2 watches the event store; any other kind is treated as plain events.
void NewEventsMonitor(const base::Context& ctx, TransportChan transports, MonitorRequest req, ErrorChan errors,
                      std::shared_ptr<config::Config> cfg) {
  const bool store = req.Kind == 2;
  auto opts = WatcherOptions(*cfg);
  auto c = store ? client::NewRivuStoreClient(opts) : client::NewRivuClient(opts);
  // Returning at once is fine only here, where no client exists yet; later failures run on to the
  // cleanup at the end.
  if (!c) return Fail(ctx, errors, base::Error::New(fmt::format("create server client error: {}", c.error().Text())));
  auto client = *c;
  auto log = NamedLogger("event_monitor");
  log.Debugw("monitor for messages started", "channel", req.Channel, "kind", KindName(req.Kind), "client_id",
             opts->ClientID);
  pb::Subscribe sub;
  sub.ClientID = "monitor-request-" + broker::pkg::nuid::Next();
  sub.Channel = req.Channel;
  auto q = std::make_shared<client::EventQueue>(kDeliveryQueue);
  base::Error err;
  if (store) {
    sub.SubscribeTypeData = pb::Subscribe_SubscribeType::EventsStore;
    // Only messages stored from now on are delivered; older ones are not replayed to the monitor.
    sub.EventsStoreTypeData = pb::Subscribe_EventsStoreType::StartNewOnly;
    err = client->SubscribeToEventsStore(ctx, sub, q);
  } else {
    sub.SubscribeTypeData = pb::Subscribe_SubscribeType::Events;
    err = client->SubscribeToEvents(ctx, sub, q);
  }
  if (err) {
    Fail(ctx, errors, base::Error::New(fmt::format("subscribe to messages error: {}", err.Text())));
  } else {
    while (true) {
      // Pop also fails when ctx ends, so the error alone does not tell a lost connection from a
      // normal stop; ctx has to be asked.
      auto e = q->Pop(ctx);
      if (!e) {
        // A lost connection ends the delivery queue: end the connection too.
        if (!ctx.IsDone()) Fail(ctx, errors, e.error());
        break;
      }
      Transport* t = NewTransportFromMessageReceived(*e);
      t->SetPayload(*e);
      if (!HandOver(ctx, transports, t)) break;
    }
  }
  log.Debugw("monitor for messages ended", "channel", req.Channel, "kind", KindName(req.Kind), "client_id",
             opts->ClientID);
  // The watcher's identifier never comes back: its durable position goes.
  if (store && !err) (void)client->UnSubscribe();
  // Comes last because the unsubscribe above still needs the connection.
  client->Disconnect();
}

// Merges two streams into one: the requests themselves, and the responses and errors that arrive
// as events on a separate report channel. Kind 3 watches commands, any other kind queries. It
// blocks until ctx ends, a queue ends or a hand-over fails.
void NewRequestResponseMonitor(const base::Context& ctx, TransportChan transports, MonitorRequest req,
                               ErrorChan errors, std::shared_ptr<config::Config> cfg) {
  auto opts = WatcherOptions(*cfg);
  auto c = client::NewRivuClient(opts);
  if (!c) return Fail(ctx, errors, base::Error::New(fmt::format("create server client error: {}", c.error().Text())));
  auto client = *c;
  auto log = NamedLogger("request_monitor");
  log.Debugw("monitor for requests started", "channel", req.Channel, "client_id", opts->ClientID);
  auto requests = std::make_shared<client::RequestQueue>(kDeliveryQueue);
  auto reports = std::make_shared<client::EventQueue>(kDeliveryQueue);
  // Remembers whether the channel was registered, so that the cleanup unregisters only what this
  // watcher registered.
  bool registered = false;

  pb::Subscribe sub;
  sub.ClientID = "request_response_monitor_client";
  sub.Channel = req.Channel;
  base::Error err;
  if (req.Kind == 3) {
    sub.SubscribeTypeData = pb::Subscribe_SubscribeType::Commands;
    err = client->SubscribeToCommands(ctx, sub, requests);
  } else {
    sub.SubscribeTypeData = pb::Subscribe_SubscribeType::Queries;
    err = client->SubscribeToQueries(ctx, sub, requests);
  }
  if (err) {
    Fail(ctx, errors, base::Error::New(fmt::format("subscribe to request error: {}", err.Text())));
  } else {
    pb::Subscribe rsub;
    rsub.ClientID = "request_response_monitor_client";
    // Reports travel as plain events on a channel derived from the kind and the watched channel,
    // hence the Events subscription for both kinds.
    rsub.Channel = ReportChannel(req.Kind, req.Channel);
    rsub.SubscribeTypeData = pb::Subscribe_SubscribeType::Events;
    err = client->SubscribeToEvents(ctx, rsub, reports);
    if (err) Fail(ctx, errors, base::Error::New(fmt::format("subscribe to response error: {}", err.Text())));
  }
  if (!err) {
    // Done only once both subscriptions stand, so a failed one leaves no registration behind.
    registerChannel(req.Kind, req.Channel, *client);
    registered = true;
    while (true) {
      base::Chan<pb::Request>::RecvCase rq(requests->Chan());
      base::Chan<pb::EventReceive>::RecvCase rp(reports->Chan());
      // The result is the position in the list: 0 for a request, 1 for a report, negative when ctx
      // ended first.
      int which = base::Select({&rq, &rp}, {.ctx = &ctx});
      if (which < 0) break;
      // A case that fires without ok means its queue has ended. Either stream ending stops the
      // whole watch, with that queue's error reported.
      if ((which == 0 && !rq.ok) || (which == 1 && !rp.ok)) {
        Fail(ctx, errors, which == 0 ? requests->Err() : reports->Err());
        break;
      }
      Transport* t = nullptr;
      if (which == 0) {
        t = NewTransportFromRequest(*rq.value);
        t->SetPayload(*rq.value);
      } else {
        const pb::EventReceive& e = *rp.value;
        // Fallback for a report whose body does not decode: the event is passed on as it was
        // received, with the decoding error attached, so the viewer still sees it and the watch
        // continues.
        auto raw = [&](const base::Error& decodeErr) {
          Transport* r = NewTransportFromMessageReceived(e);
          r->SetPayload(e);
          r->SetError(base::Error::New(fmt::format("response json unmarshal error: {}", decodeErr.Text())));
          return r;
        };
        // The metadata names the type encoded in Body: a response is in wire encoding, a response
        // error is JSON.
        if (e.Metadata == "response") {
          pb::Response resp;
          if (base::Error derr = resp.Unmarshal(e.Body)) {
            t = raw(derr);
          } else {
            t = NewTransportFromResponse(resp);
            t->SetPayload(resp);
            // A response carries no channel, so its transport starts with an empty one; the
            // watched channel is filled in, not the report channel.
            t->Channel = req.Channel;
          }
        } else if (e.Metadata == "response_error") {
          ResponseError re;
          if (base::Error derr = re.FromJson(e.Body)) {
            t = raw(derr);
          } else {
            t = NewTransportFromResponseError(re);
            t->SetPayload(re);
            t->Channel = req.Channel;
          }
        } else {
          // Other events are skipped before a transport is taken from the pool, so there is no
          // reference to drop.
          continue;
        }
      }
      if (!HandOver(ctx, transports, t)) break;
    }
  }
  log.Debugw("monitor for requests ended", "channel", req.Channel, "client_id", opts->ClientID);
  // Uses the client, so it must run before Disconnect.
  if (registered) unregisterChannel(req.Channel, *client);
  client->Disconnect();
}

// The client's watch runs in a task of its own and fills the queues, while this loop turns
// messages into transports. The first watch error ends the loop.
void NewQueueMessagesMonitor(const base::Context& ctx, TransportChan transports, MonitorRequest req,
                             ErrorChan errors, std::shared_ptr<config::Config> cfg) {
  auto opts = WatcherOptions(*cfg);
  // All-zero limits: the watch reads no policy.
  auto zero = std::make_shared<config::QueueConfig>();
  *zero = config::QueueConfig{};
  // Each limit is set explicitly, so the result does not depend on the defaults QueueConfig starts
  // with.
  zero->MaxNumberOfMessages = zero->MaxWaitTimeoutSeconds = zero->MaxExpirationSeconds = zero->MaxDelaySeconds = 0;
  zero->MaxReceiveCount = zero->MaxVisibilitySeconds = zero->DefaultVisibilitySeconds = 0;
  zero->DefaultWaitTimeoutSeconds = zero->MaxInflight = zero->PubAckWaitSeconds = 0;
  auto c = client::NewQueueClient(opts, zero);
  if (!c) return Fail(ctx, errors, base::Error::New(fmt::format("create queue client error: {}", c.error().Text())));
  auto client = *c;
  auto log = NamedLogger("request_monitor");
  log.Debugw("monitor for queue messages started", "channel", req.Channel, "client_id", opts->ClientID);
  auto messages = std::make_shared<client::SubQueue<pb::QueueMessage>>(kDeliveryQueue);
  auto done = std::make_shared<client::SubQueue<bool>>(2);  // never read
  auto watchErrors = std::make_shared<client::SubQueue<base::Error>>(2);
  base::WaitGroup watch;
  // Counted before the task starts; otherwise Wait could return before the task had been counted.
  watch.Add();
  // The task refers to this function's locals, such as the queues and req, by reference; only
  // client is captured by value. The function must therefore not return before the task is done.
  base::Go([&, client] {
    client->MonitorQueueMessages(ctx, req.Channel, messages, watchErrors, done);
    watch.Done();
  });
  while (true) {
    base::Chan<pb::QueueMessage>::RecvCase m(messages->Chan());
    base::Chan<base::Error>::RecvCase e(watchErrors->Chan());
    int which = base::Select({&m, &e}, {.ctx = &ctx});
    if (which < 0) break;
    if (which == 1) {
      // An error queue that merely closed carries no value, so the loop then ends without a
      // report.
      if (e.ok) Fail(ctx, errors, *e.value);
      break;
    }
    if (!m.ok) {
      // ErrQueueClosed is the ordinary end of the messages and is not reported, nor is anything
      // after ctx has ended.
      if (!ctx.IsDone() && messages->Err() != client::ErrQueueClosed) Fail(ctx, errors, messages->Err());
      break;
    }
    Transport* t = NewTransportFromQueueMessage(*m.value);
    t->SetPayload(*m.value);
    if (!HandOver(ctx, transports, t)) break;
  }
  log.Debugw("monitor for requests ended", "channel", req.Channel, "client_id", opts->ClientID);
  // The watch ends with ctx or after its error; the client waits for it.
  client->Disconnect();
  // Keeps the locals captured by reference alive until the watch task has finished with them.
  watch.Wait();
}

}  // namespace torvan::pkg::monitor
