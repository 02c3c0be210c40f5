#include "services/services.h"

#include "base/timer.h"
#include "pkg/entities/errors.h"
#include "services/metrics/exporter.h"
#include "services/authentication/authentication.h"
#include "services/api/server.h"
#include "services/array/array.h"
#include "services/authorization/authorization.h"
#include "services/broker/broker.h"
#include "services/cluster_comm_internal/cluster_comm.h"
#include "services/routing/routing.h"

namespace torvan::services {

base::Error ServiceError(std::string_view service, const base::Error& err) {
  return base::Error::Wrap(fmt::format("service: {}, error: {}", service, err.Text()),
                           pkg::entities::ErrOnLoadingService);
}

base::Error WaitForBrokerReadiness(const base::Context& ctx, const base::Chan<int>& signals,
                                   const std::function<bool()>& is_ready, const pkg::logging::Logger& log,
                                   base::Duration tick) {
  int misses = 0;
  while (true) {
    base::Timer t = base::NewTimer(tick);
    base::Chan<base::TimePoint>::RecvCase fired(t.C());
    base::Chan<int>::RecvCase sig(signals);
    base::Chan<base::Unit>::RecvCase done(ctx.Done());
    int r = base::Select({&fired, &sig, &done});
    if (r != 0) {
      t.Stop();
      return ErrBrokerNotReady;
    }
    if (is_ready()) return {};
    if (++misses == 10) {
      log.Warnf("%s", ErrBrokerNotReady.Text());
      misses = 0;
    }
  }
}

base::Result<std::shared_ptr<SystemServices>> Start(const base::Context& ctx, std::shared_ptr<config::Config> cfg,
                                                    const StartOptions& opts) {
  // 1. The record, its stopped signal, its own child context and the
  //    cluster communication client with empty handler tables.
  auto s = std::make_shared<SystemServices>();
  s->Stopped = base::MakeChan<base::Unit>(1);
  s->AppConfig = std::move(cfg);
  s->ClusterComm = std::make_shared<cluster_comm_internal::Service>(s->AppConfig);
  std::tie(s->ctx, s->cancelFunc) = base::WithCancel(ctx);
  // 2. The process-wide logger factory (created by the server run).
  if (auto* f = pkg::logging::LoggerFactory::Get()) s->logger = f->NewLogger("services");

  // 3. Metrics exporter with the child context: its report workers and its
  //    listener start at once; a listener that cannot bind is not an error,
  //    but it is told.
  auto exporter = metrics::InitExporter(s->ctx, static_cast<int>(s->AppConfig->Api.MetricsPort));
  if (exporter && exporter->ListenerError())
    s->logger.Errorw(fmt::format("metrics listener cannot bind port {}: {}; this process serves no \"/metrics\" "
                                 "there, and whatever holds the port answers in its place",
                                 exporter->Port(), exporter->ListenerError().Text()));
  // 4. Broker supervisor from the configuration.
  s->Broker = broker::Service::New(s->AppConfig, opts.broker ? *opts.broker : broker::ServiceOptions{});
  // The snapshot exchange skips its encoding when no other node listens.
  s->ClusterComm->SetInterestCheck([b = std::weak_ptr<broker::Service>(s->Broker)](uint64_t cid, std::string_view subject) {
    auto broker = b.lock();
    return !broker || broker->HasInterestBesides(cid, subject);
  });
  // 5. Management API server: it listens before it returns, so health and
  //    readiness answer while the brokers start; a port it cannot bind ends
  //    the start.
  {
    auto a = api::CreateApiServer(s->ctx, s->Broker, s->AppConfig);
    if (!a) return base::Unexpected(ServiceError("api service", a.error()));
    s->Api = *a;
  }
  // 6. Broker supervisor start with the child context.
  if (base::Error err = s->Broker->Start(s->ctx)) return base::Unexpected(ServiceError("broker service", err));
  // 7. Readiness wait on the supervisor's ready flag; a cancelled process
  //    context or a termination signal ends the start.
  if (base::Error err =
          WaitForBrokerReadiness(ctx, opts.signals, [b = s->Broker] { return b->IsReady(); }, s->logger))
    return base::Unexpected(err);
  // 8. Cluster communication client with the service context.
  if (base::Error err = s->ClusterComm->Init(s->ctx))
    return base::Unexpected(ServiceError("cluster comm service", err));
  // 9. Authentication when enabled, with the process context; a failure is
  //    logged, the service (then without a provider) is kept, and the start
  //    goes on.
  if (s->AppConfig->Authentication.Enable) {
    auto [svc, err] = authentication::CreateAuthenticationService(ctx, *s->AppConfig);
    if (err) s->logger.Errorf("error on authentication service: %s", err.Text());
    s->Authentication = std::move(svc);
    s->logger.Infof("authentication service loaded using %s", s->AppConfig->Authentication.Type);
  }
  // 10. Access control when enabled, with the process context (its reload
  //     task ends with it); a failure is logged, the service (then without a
  //     controller) goes into the set and its process-wide slot, and the start
  //     goes on.
  if (s->AppConfig->Authorization.Enable) {
    auto [svc, err] = authorization::CreateAuthorizationService(ctx, *s->AppConfig);
    if (err) s->logger.Errorf("error on authorization service: %s", err.Text());
    s->Authorization = std::move(svc);
    authorization::SetProcessService(s->Authorization);
    s->logger.Infof("authorization service loaded");
    // Without tokens nothing vouches for the client id a request carries, so
    // the rules hold only against clients that state their own id honestly.
    if (!s->AppConfig->Authentication.Enable)
      s->logger.Warnf("access control is on but authentication is off: client ids are taken as given by the clients");
  }
  // The management API's privileged routes check tokens and rights with the
  // same services as the client API.
  s->Api->SetAccess(s->Authentication, s->Authorization);
  // 11. Routing, whatever Enable says, with the process context; a failure is
  //     logged and leaves the slot empty, and the start goes on.
  {
    auto r = routing::CreateRoutingService(ctx, *s->AppConfig);
    if (!r) s->logger.Errorf("error on routing service: %s", r.error().Text());
    s->Routing = r ? *r : nullptr;
    routing::SetProcessService(s->Routing);
    s->logger.Infof("routing service loaded");
  }
  // 12. Pattern service with the process context.
  {
    array::StartOptions ao;
    // A pattern that cannot work makes the broker not ready (503 and 14 at
    // the API servers) until its connection is replaced.
    std::weak_ptr<broker::Service> weakBroker = s->Broker;
    ao.onConnections = [weakBroker](bool up) {
      if (auto b = weakBroker.lock()) b->SetEngineConnected(up);
    };
    // The engine reads only queues the streaming server holds, and the
    // statistics count its readers as each queue's subscribers.
    ao.queues = std::make_shared<pkg::client::QueueDirectory>([weakBroker](std::string_view queue) {
      auto b = weakBroker.lock();
      return !b || b->HasQueue(queue);
    });
    s->Broker->SetQueueReaders([dir = std::weak_ptr<pkg::client::QueueDirectory>(ao.queues)](std::string_view queue) {
      auto d = dir.lock();
      return d ? d->Readers(queue) : 0;
    });
    auto a = array::Start(ctx, s->AppConfig, std::move(ao));
    if (!a) return base::Unexpected(ServiceError("array service", a.error()));
    s->Array = *a;
  }
  // 13. The dashboard service with the process context; its failure leaves
  //     the dashboard routes gated and the start goes on.
  if (base::Error err = s->Api->InitApiService(ctx, s->Array, s->ClusterComm))
    s->logger.Errorf("error on loading api service: %s", err.Text());
  return s;
}

void SystemServices::Close() {
  logger.Warnf("shutting down broker services");
  // 2. Management API Close: its monitor connections first, then at most
  //    10 s for requests in progress.
  if (Api) Api->Close();
  // 3. Pattern service Close, then wait for its stopped signal.
  if (Array) {
    Array->Close();
    (void)Array->Stopped.Recv();
  }
  // The cluster communication client goes before the brokers, so its
  // subscriptions end as its own doing instead of as a lost connection.
  if (ClusterComm) ClusterComm->Close();
  // 4. Broker supervisor Close, then wait for its stopped signal.
  if (Broker) {
    Broker->Close();
    (void)Broker->Stopped.Recv();
  }
  (void)Stopped.TrySend(base::Unit{});
  if (cancelFunc) cancelFunc();
  logger.Warnf("broker services stopped");
}

}  // namespace torvan::services
