// The supervisor's start over the in-memory pipe, its store checks and its
// shutdown.
#include <exception>
#include <filesystem>

#include "broker/server/divo/server/server.h"
#include "broker/server/vuzivo/server/server.h"
#include "pkg/entities/errors.h"
#include "services/broker/broker.h"
#include "services/broker/options.h"
#include "services/broker/server_logger.h"

namespace torvan::services::broker {

namespace fs = std::filesystem;

namespace {

// The running streaming server as the supervisor sees it.
class DivoControl final : public StreamingControl {
 public:
  explicit DivoControl(divo_server::ServerPtr s) : s_(std::move(s)) {}
  int64_t RaftState() override { return s_->RaftState(); }
  base::Error DeleteChannel(const std::string& name) override { return s_->DeleteChannel(name); }
  bool HasChannel(const std::string& name) override { return s_->HasChannel(name); }
  void HandOverLeadership() override { s_->HandOverLeadership(); }
  void Shutdown() override { s_->Shutdown(); }

 private:
  divo_server::ServerPtr s_;
};

}  // namespace

base::Result<std::shared_ptr<StreamingControl>> RunStreamingServer(const divo_server::Options& o,
                                                                   std::shared_ptr<rivu_server::Options> monitoring) {
  auto s = divo_server::RunServerWithOpts(&o, std::move(monitoring));
  if (!s) return base::Unexpected(s.error());
  return std::make_shared<DivoControl>(*s);
}

std::shared_ptr<Service> Service::New(std::shared_ptr<const config::Config> cfg, ServiceOptions o) {
  const pkg::logging::LoggerFactory* f = o.loggers ? o.loggers : pkg::logging::LoggerFactory::Get();
  pkg::logging::Logger log = f ? f->NewLogger("transport-server") : pkg::logging::Logger{};
  auto s = std::make_shared<Service>(cfg->Broker, std::move(log), nullptr, std::move(o));
  s->app_config_ = std::move(cfg);
  return s;
}

base::Error Service::Start(const base::Context& ctx) {
  auto [child, cancel] = base::WithCancel(ctx);
  cancel_ = cancel;
  const config::Config& cfg = *app_config_;
  const std::string path = joinStoreLocationFile(cfg);

  auto loaded = base::Blocking([&] { return LoadStatus::NewFromFile(path); });
  if (!loaded) log_.Errorf("error loading last_status file: %s", loaded.error().Text());
  {
    std::lock_guard g(mu_);
    status_ = loaded ? *loaded : LoadStatus{};
  }
  log_.Infof("server mode set to broker");

  base::Error err = startAsBroker(child, cfg);

  LoadStatus saved;
  {
    std::lock_guard g(mu_);
    saved = status_.UpdateLastError(err ? err.Text() : std::string());
  }
  if (base::Error e = base::Blocking([&] { return saved.Save(path); }))
    log_.Errorf("error saving last_status file: %s", e.Text());
  return err;
}

base::Error Service::startAsBroker(const base::Context& ctx, const config::Config& cfg) {
  std::string what;
  try {
    return startAsBrokerSteps(ctx, cfg);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown failure";
  }
  // An unexpected failure ends the start like any other error: the servers
  // that did not start stay absent and the probe does not run.
  log_.Fatalf("recovering from panic, %v", what);
  return base::Errorf("recovering from panic, {}", what);
}

namespace {
base::Error WithRouteState(const base::Error& err, const config::Config& cfg, rivu_server::Server& rivu) {
  // A node that finds no group to join says whether it had any route: the
  // join goes over the routes, and a refused one (wrong credentials) never
  // comes up.
  if (!cfg.Cluster.Enable || err.Text().find("failed to join Raft group") == std::string::npos ||
      rivu.NumRoutes() > 0)
    return err;
  std::string last = rivu.LastRouteError();
  return base::Error::WithCause(
      err.Text() + "; no route to another node is up (" +
          (last.empty() ? std::string("check Cluster.Routes and that the other nodes listen on their Cluster.Port")
                        : "the last route error: " + last + ", check Cluster.Username and Cluster.Password") +
          ")",
      err);
}
}  // namespace

base::Error Service::startAsBrokerSteps(const base::Context& ctx, const config::Config& cfg) {
  auto removeStore = [&] {
    std::error_code ec;
    base::Blocking([&] { fs::remove_all(cfg.Store.StorePath, ec); });
    return ec;
  };
  // Names that become parts of subjects, checked before anything starts.
  if (base::Error e = CheckClusterNames(cfg)) return e;
  // Without a token the loopback port would take any client.
  if (cfg.Broker.ClientToken.empty())
    return base::Error::New("no client token for the message server (the random generator failed)");

  if (cfg.Store.CleanStore) (void)removeStore();
  if (cfg.Cluster.Enable) {
    log_.Infof("torvan server cluster enabled, cluster name: %s", cfg.Cluster.Name);
    bool valid = base::Blocking([&] { return checkStorePathIsValid(cfg.Cluster.Name, cfg.Store.StorePath, cfg.Host); });
    if (!valid) {
      log_.Warnf("store dir is corrupted, initializing store dir");
      (void)removeStore();
    }
  } else {
    log_.Infof("torvan server is standalone, cluster is disabled");
  }

  const pkg::logging::LoggerFactory* f = opts_.loggers ? opts_.loggers : pkg::logging::LoggerFactory::Get();
  std::shared_ptr<ServerLogger> store_log = f ? NewServerLogger(f->NewLogger("broker-store-server")) : nullptr;
  BrokerOptions b = getBrokerOptions(cfg, store_log);
  RivuOptions = b.Rivu;
  DivoOptions = std::move(b.Divo);

  if (LoadStatus last = Status(); last.HasRecoveryErrors()) {
    log_.Infof("last attempt to load ended with error, removing the store to recover, error: %s", last.LastError);
    if (std::error_code ec = removeStore())
      return base::Errorf("error removing store {}: {}", cfg.Store.StorePath, ec.message());
  }

  auto srv = rivu_server::NewServer(RivuOptions);
  if (!srv) return srv.error();
  std::shared_ptr<rivu_server::Server> rivu = *srv;
  {
    std::lock_guard g(mu_);
    rivu_ = rivu;  // from here on Close shuts it down, whatever happens next
  }
  rivu->SetLoggerV2(NewServerLogger(log_), cfg.Log.Level == 1, false, false);
  rivu_wg_.Add(1);
  base::Go([this, rivu, pipe = cfg.Broker.MemoryPipe] {
    rivu->StartWithPipe(pipe);  // runs the accept loop until shutdown
    rivu_wg_.Done();
  });
  if (!rivu->ReadyForConnections(opts_.ready_timeout)) return pkg::entities::ErrServerIsNotReady;

  auto monitoring = std::make_shared<rivu_server::Options>();
  monitoring->Port = static_cast<int>(cfg.Broker.Port);
  monitoring->NoSigs = true;
  monitoring->HTTPPort = static_cast<int>(cfg.Broker.MonitoringPort);
  // The file store refuses a second opening in a row with truncation on
  // unless its marker is gone; truncation is on for every start here, so the
  // marker of the previous start is removed (the store is otherwise left as
  // it is).
  if (DivoOptions.FileStoreOpts.TruncateUnexpectedEOF) {
    std::error_code ec;
    std::string marker = JoinPath({DivoOptions.FilestoreDir, ".truncate.lck"});
    base::Blocking([&] { fs::remove(marker, ec); });
    if (ec) return base::Errorf("error removing {}: {}", marker, ec.message());
  }
  const StreamingStarter& run = opts_.run_streaming ? opts_.run_streaming : StreamingStarter(RunStreamingServer);
  auto divo = run(DivoOptions, monitoring);
  if (!divo) return WithRouteState(divo.error(), cfg, *rivu);
  {
    std::lock_guard g(mu_);
    streaming_ = *divo;
  }
  is_healthy_.store(true);
  StartReadinessProbe(ctx);
  return {};
}

void Service::HandOverLeadership() {
  if (auto d = Streaming()) d->HandOverLeadership();
}

void Service::Close() {
  if (cancel_) cancel_();
  if (auto d = Streaming()) d->Shutdown();
  std::shared_ptr<rivu_server::Server> rivu;
  {
    std::lock_guard g(mu_);
    rivu = rivu_;
  }
  if (rivu) rivu->Shutdown();
  rivu_wg_.Wait();
  WaitProbe();
  log_.Warnf("transport server shutdown process completed");
  (void)Stopped.TrySend(base::Unit{});
}

}  // namespace torvan::services::broker
