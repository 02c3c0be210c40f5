#include "server/server.h"

#include "base/cpus.h"
#include "config/config.h"
#include "connectors/array_service.h"
#include "connectors/connectors.h"
#include "connectors/grpc/library_log.h"
#include "services/api/server.h"

namespace torvan::server {

int UsableCPUs() { return base::UsableCPUs(); }

base::Error Server::Run(const base::Chan<int>& signals) {
  // 1. The process context.
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
  // 2. Configuration, loaded once from "./" and validated before anything logs.
  auto loaded = config::GetAppConfig({"./"});
  if (!loaded) return loaded.error();
  std::shared_ptr<config::Config> cfg = *loaded;
  if (base::Error e = cfg->Validate()) return e;
  // 3. The version every service reads.
  cfg->SetVersion(version_);
  // 4. The logger factory and the "daemon" logger.
  base::Context logCtx;
  std::tie(logCtx, cancelLog_) = base::WithCancel(base::Context::Background());
  factory_ = pkg::logging::LoggerFactory::Create(logCtx, cfg->Host, cfg->Log);
  if (!factory_) return base::Error::New("cannot open standard error for logging");
  logger_ = factory_->NewLogger("daemon");
  // Standard error holds JSON records only, the gRPC library's lines included.
  connectors::grpc::RouteLibraryLog(factory_->NewLogger("grpc"));
  // 5, 6. Mode and version lines.
  logger_.Infof(config::IsKubernetes() ? "torvan server running in kubernetes mode"
                                       : "torvan server running in non kubernetes mode");
  logger_.Infof("starting Torvan version: %s, cores: %d", version_, UsableCPUs());
  // 7. The service set.
  auto set = services::Start(ctx_, cfg, {.signals = signals});
  if (!set) return set.error();
  services_ = *set;
  // 8. The client connectors (gRPC, then REST/WebSocket); a failure ends the run.
  connectors::Services api{.AppConfig = cfg, .Authentication = services_->Authentication};
  if (services_->Broker) api.Broker = std::make_shared<connectors::SupervisorBroker>(services_->Broker);
  if (services_->Array) api.Array = std::make_shared<connectors::ArrayService>(services_->Array);
  auto started = connectors::StartConnectors(api, cfg);
  if (!started) return started.error();
  connectors_ = std::move(*started);
  // 9. Their ports accept connections now: the readiness endpoint may say so.
  if (services_->Api) services_->Api->SetClientPortsOpen(true);
  return {};
}

void Server::Close() {
  logger_.Warnf("torvan server shutdown started");
  // 1. A raft leader hands leadership over first, while its connectors
  //    still run: the other nodes serve again before this one's stop ends.
  if (services_ && services_->Broker) services_->Broker->HandOverLeadership();
  // 2. The gRPC and REST/WebSocket servers stop accepting; the readiness
  // endpoint stops answering ready first.
  if (services_ && services_->Api) services_->Api->SetClientPortsOpen(false);
  if (connectors_) connectors_->Close();
  // 3. The service set: management API, pattern service, broker supervisor.
  if (services_) services_->Close();
  // 4. Tasks that watch only the process context end (logger sink included).
  if (cancel_) cancel_();
  // 5. The set's stopped signal.
  if (services_) services_->Stopped.Recv();
  logger_.Warnf("torvan server shutdown completed");
  // The sink writes what is queued and closes its files before the exit.
  if (cancelLog_ && factory_) {
    cancelLog_();
    base::Chan<base::Unit>::RecvCase ended(factory_->Sink().Ended());
    base::Select({&ended}, {.deadline = base::DeadlineIn(std::chrono::seconds(5))});
  }
}

}  // namespace torvan::server
