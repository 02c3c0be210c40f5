#include "services/array/array.h"

#include <cstdlib>

#include <fmt/format.h>

#include "base/go.h"
#include "base/timer.h"
#include "pkg/entities/errors.h"
#include "pkg/storage/storage.h"

namespace torvan::services::array {

namespace entities = torvan::pkg::entities;

namespace {

constexpr int kMaxConnectAttempt = 20;  // attempts are numbered 0 to 20
constexpr base::Duration kCacheLifetime = std::chrono::seconds(60);
constexpr base::Duration kCacheCleanup = std::chrono::seconds(10);

pkg::logging::Logger DefaultLogger() {
  if (auto* f = pkg::logging::LoggerFactory::Get()) return f->NewLogger("array");
  return {};
}

}  // namespace

Array::Array(Tag, std::shared_ptr<config::Config> cfg, StartOptions opts)
    : appConfig_(std::move(cfg)), opts_(std::move(opts)) {
  if (!opts_.queues) opts_.queues = std::make_shared<pkg::client::QueueDirectory>();
}

Array::~Array() {
  if (cancelFunc_) cancelFunc_();
}

base::Result<ArrayPtr> Start(const base::Context& ctx, std::shared_ptr<config::Config> cfg, StartOptions opts) {
  // 1. The process-wide pseudo-random generator.
  std::srand(static_cast<unsigned>(base::WallClock::now().time_since_epoch().count()));
  // 2. The record.
  auto a = std::make_shared<Array>(Array::Tag{}, std::move(cfg), std::move(opts));
  a->Stopped = base::MakeChan<base::Unit>(1);
  a->logger_ = a->opts_.logger ? *a->opts_.logger : DefaultLogger();
  if (!a->opts_.disk) a->opts_.disk = [] { return pkg::storage::GetDiskUsage(); };
  // 3. Access control and routing.
  if (a->opts_.processServices) {
    a->authorizationService_ = authorization::ProcessService();
    a->router_ = routing::ProcessService();
  } else {
    a->authorizationService_ = a->opts_.authorization;
    a->router_ = a->opts_.router;
  }
  // 4. The three queue pools, on the context given to Start.
  a->startQueuePools(ctx);
  // 5. Storage allowed until the first measurement (the record's defaults).
  // 6. The service's own context.
  std::tie(a->context_, a->cancelFunc_) = base::WithCancel(ctx);
  // 7. The query cache.
  a->cache_ = pkg::cache::NewCacheWithJanitor(a->context_, kCacheLifetime, kCacheCleanup);
  // 8. The shared core client. Each shared client is replaced when its
  //    connection is lost (runHealer), with one attempt each time.
  auto coreOpts = a->clientOptions("shared-client", true);
  auto shared = pkg::client::NewRivuClient(coreOpts);
  if (!shared) return base::Unexpected(shared.error());
  a->sharedClient_ = std::make_shared<pkg::client::SharedClient<pkg::client::RivuClient>>(
      *shared, [coreOpts] { return pkg::client::NewRivuClient(coreOpts); });
  // 9. The shared store client, with retries.
  auto store = a->connectSharedStoreClient(ctx);
  if (!store) return base::Unexpected(store.error());
  auto storeOpts = (*store)->GetOptions();
  auto makeStore = a->opts_.newStoreClient;
  a->sharedStoreClient_ = std::make_shared<pkg::client::SharedClient<pkg::client::RivuClient>>(
      *store, [storeOpts, makeStore] {
        return makeStore ? makeStore(storeOpts) : pkg::client::NewRivuStoreClient(storeOpts);
      });
  // 10. The shared queue client, with retries.
  auto queue = a->connectSharedQueueClient(ctx);
  if (!queue) return base::Unexpected(queue.error());
  a->sharedQueueClient_ = a->sharedQueueHolder(*queue);
  // 11. The monitor middleware, on the service's context.
  auto monitor = pkg::monitor::NewMonitorMiddleware(a->context_, a->appConfig_);
  if (!monitor) return base::Unexpected(monitor.error());
  a->monitorMiddleware_ = *monitor;
  // 12. The storage probe. It ends with the service's context, a child of
  //     ctx: after Close nothing reads what it measures.
  auto probe = std::make_shared<StorageProbe>(a->storage_, a->logger_, base::Now());
  base::Go([probe, disk = a->opts_.disk, pctx = a->context_] { RunStorageProbe(pctx, *probe, disk); });
  // 13. The delayed-message processor, on the service's context.
  a->startDelayProcessor();
  // 14. The sender chains.
  a->buildChains();
  base::Go([a] { a->runHealer(); });
  return a;
}

pkg::client::OptionsPtr Array::clientOptions(std::string_view clientID, bool queueSettings) const {
  auto o = pkg::client::NewClientOptions(std::string(clientID));
  o->SetMemoryPipe(appConfig_->Broker.MemoryPipe)
      .SetClientToken(appConfig_->Broker.ClientToken)
      .SetAutoReconnect(true)
      .SetDeadline(opts_.clientDeadline);
  if (queueSettings) {
    o->SetMaxInflight(appConfig_->Queue.MaxInflight).SetPubAckWaitSeconds(appConfig_->Queue.PubAckWaitSeconds);
    o->Queues = opts_.queues;
  }
  return o;
}

base::Result<RivuClientPtr> Array::connectSharedStoreClient(const base::Context& ctx) {
  std::string id = fmt::format("shared-stored-client-_at_{}", appConfig_->Host);
  for (int attempt = 0;; attempt++) {
    logger_.Infof("try to connect to stream server for shared store client, attempt: %d", attempt);
    if (attempt > kMaxConnectAttempt) return base::Unexpected(entities::ErrPersistenceServerNotReady);
    auto c = opts_.newStoreClient ? opts_.newStoreClient(clientOptions(id, true))
                                  : pkg::client::NewRivuStoreClient(clientOptions(id, true));
    if (c) {
      logger_.Infof("connection to stream server for shared store client succeed");
      return c;
    }
    logger_.Infof("connection to stream server for shared store client failed, error: %s", c.error().Text());
    // A start that is being abandoned stops trying.
    if (ctx.Sleep(opts_.connectPause)) return base::Unexpected(entities::ErrPersistenceServerNotReady);
  }
}

void Array::runHealer() {
  const base::Duration every = opts_.healEvery.count() > 0 ? opts_.healEvery : std::chrono::milliseconds(100);
  std::weak_ptr<Array> weak = weak_from_this();
  base::Context ctx = context_;
  bool up = true;
  bool reported = true;  // the start's clients are up
  while (!ctx.Sleep(every)) {
    auto self = weak.lock();
    if (!self || self->isShutdown_.load()) return;
    up = true;
    auto one = [&](const char* name, auto& holder) {
      base::Error err;
      auto st = holder->Heal(&err);
      using S = std::remove_cvref_t<decltype(st)>;
      if (st == S::kReplaced) self->logger_.Warnf("shared %s connection was lost and is replaced", name);
      if (st != S::kDown) return;
      // Logged once per loss, not on every attempt.
      if (reported) self->logger_.Errorf("shared %s connection is lost, replacing it failed: %s", name, err.Text());
      up = false;
    };
    one("client", self->sharedClient_);
    one("store client", self->sharedStoreClient_);
    one("queue client", self->sharedQueueClient_);
    if (up != reported) {
      reported = up;
      self->connectionsUp_.store(up);
      if (self->opts_.onConnections) self->opts_.onConnections(up);
    }
  }
}

void Array::buildChains() {
  auto client = sharedClient_;
  auto store = sharedStoreClient_;
  auto log = logger_;
  auto exp = opts_.exporter;
  eventSender_ = Chain<EventsSender>(
      MakeEventsSenderFunc([client](const base::Context& ctx, pb::Event& e) { return client->Get()->SendEvents(ctx, e); }),
      {EventsSenderMetrics(exp), EventsSenderLogging(log)});
  eventsStoreSender_ = Chain<EventsStoreSender>(
      MakeEventsStoreSenderFunc(
          [store](const base::Context& ctx, pb::Event& e) { return store->Get()->SendEventsStore(ctx, e); }),
      {EventsStoreSenderStorageUtilization(storage_), EventsStoreSenderMetrics(exp), EventsStoreSenderLogging(log)});
  querySender_ = Chain<QuerySender>(
      MakeQuerySenderFunc([client](const base::Context& ctx, pb::Request& r) { return client->Get()->SendQuery(ctx, r); }),
      {QuerySenderMetrics(exp), QuerySenderCache(*cache_), QuerySenderMonitor(monitorMiddleware_),
       QuerySenderLogging(log)});
  commandSender_ = Chain<CommandSender>(
      MakeCommandSenderFunc(
          [client](const base::Context& ctx, pb::Request& r) { return client->Get()->SendCommand(ctx, r); }),
      {CommandSenderMetrics(exp), CommandSenderMonitor(monitorMiddleware_), CommandSenderLogging(log)});
  responseSender_ = Chain<ResponseSender>(
      MakeResponseSenderFunc(
          [client](const base::Context& ctx, pb::Response& r) { return client->Get()->SendResponse(ctx, r); }),
      {ResponseSenderLogging(log)});
}

void Array::Close() {
  // 1.
  logger_.Warnf("array shutdown in progress");
  isShutdown_.store(true);
  // 2. The shared clients.
  if (sharedClient_) sharedClient_->Close();
  if (sharedStoreClient_) sharedStoreClient_->Close();
  // 3.-4. The delayed-message processor and its client, the queue pools.
  closeQueues();
  // 5. Every registered client, in parallel; Close waits only through the count.
  std::vector<std::string> keys = clients_.Keys();
  for (auto& k : queueClients_.Keys()) keys.push_back(std::move(k));
  auto self = shared_from_this();
  auto closing = std::make_shared<std::atomic<size_t>>(keys.size());  // closes not yet ended
  for (size_t i = 0; i < keys.size(); i++) {
    auto close = [self, key = keys[i], i, closing] {
      if (base::Error err = self->DeleteClient(key))
        self->logger_.Errorf("error closing connection: %d error: %s", i, err.Text());
      closing->fetch_sub(1);
    };
    if (!base::Go(close)) closing->fetch_sub(1);
  }
  // 6. At most ten more seconds. A client whose close failed (a streaming
  // server that no longer answers, as on the last node of a cluster) stays
  // counted, and nothing will close it now: once every close has ended
  // there is nothing more to wait for.
  base::SleepFor(std::chrono::seconds(1));
  for (int n = 10; n > 0; n--) {
    int64_t left = clientsCount_.load();
    if (left <= 0) continue;
    if (closing->load() == 0) break;
    logger_.Warnf("closing connections, %d left, waiting for %d more seconds...", left, n);
    base::SleepFor(std::chrono::seconds(1));
  }
  // 7. The monitor middleware.
  if (monitorMiddleware_) {
    logger_.Debugf("monitor middleware shutdown in progress");
    monitorMiddleware_->Shutdown();
    (void)monitorMiddleware_->Stopped.Recv();
    logger_.Debugf("monitor middleware shutdown completed");
  }
  // 8.
  logger_.Warnf("array shutdown is completed");
  if (cancelFunc_) cancelFunc_();
  (void)Stopped.TrySend(base::Unit{});
}

// Registry.

base::Result<RivuClientPtr> Array::NewRawRivuClient(const base::Context&, std::string_view clientID) {
  if (isShutdown_.load()) return base::Unexpected(entities::ErrShutdownMode);
  return pkg::client::NewRivuClient(clientOptions(clientID, false));
}

base::Result<RivuClientPtr> Array::registerClient(std::string_view key,
                                                 const std::function<base::Result<RivuClientPtr>()>& make) {
  // A key already registered is served by its client without a new
  // connection: the streaming server refuses a second connection under a
  // client identifier that is still connected, so for store clients making
  // one first would fail instead of sharing.
  if (auto existing = clients_.Get(key)) {
    clientsCount_.fetch_add(1);
    return *existing;
  }
  auto made = make();
  if (!made) {
    // A creation that raced with another under the same key lost to it.
    if (auto existing = clients_.Get(key)) {
      clientsCount_.fetch_add(1);
      return *existing;
    }
    return made;
  }
  clientsCount_.fetch_add(1);
  while (true) {
    if (clients_.SetIfAbsent(key, *made)) return made;
    // The key was taken meanwhile: the client already registered wins,
    // unless it was deleted in between (then try again).
    if (auto existing = clients_.Get(key)) {
      (*made)->Disconnect();
      return *existing;
    }
  }
}

base::Result<RivuClientPtr> Array::NewClient(const base::Context& ctx, std::string_view key, std::string_view clientID) {
  if (isShutdown_.load()) return base::Unexpected(entities::ErrShutdownMode);
  if (key.empty()) return base::Unexpected(entities::ErrInvalidClientID);
  return registerClient(key, [&] {
    auto o = clientOptions(clientID, false);
    o->SetConnectDeadline(ctx.GetDeadline());
    return pkg::client::NewRivuClient(std::move(o));
  });
}

base::Result<RivuClientPtr> Array::NewStoreClient(const base::Context& ctx, std::string_view clientID) {
  if (isShutdown_.load()) return base::Unexpected(entities::ErrShutdownMode);
  if (clientID.empty()) return base::Unexpected(entities::ErrInvalidClientID);
  return registerClient(clientID, [&] {
    auto o = clientOptions(clientID, false);
    o->SetConnectDeadline(ctx.GetDeadline());
    return pkg::client::NewRivuStoreClient(std::move(o));
  });
}

base::Error Array::DeleteClient(std::string_view key, bool removeDurable) {
  if (auto q = queueClients_.Get(key)) {
    // A queue client whose disconnect fails stays registered, the count kept.
    if (base::Error err = (*q)->Disconnect()) return err;
    queueClients_.Remove(key);
  }
  if (auto c = clients_.Pop(key)) {
    if (removeDurable && (*c)->IsStoreClient()) (void)(*c)->UnSubscribe();
    (*c)->Disconnect();  // never fails
  }
  clientsCount_.fetch_sub(1);
  return {};
}

std::vector<std::string> Array::GetClientsList() const {
  auto keys = clients_.Keys();
  for (auto& k : queueClients_.Keys()) keys.push_back(std::move(k));
  return keys;
}

RivuClientPtr Array::GetClient(std::string_view key) const {
  auto c = clients_.Get(key);
  return c ? *c : nullptr;
}

}  // namespace torvan::services::array
