/*
 * Builds the enabled API servers into one manager and shuts them down once; a failed start returns
 * an error naming the server instead of a manager.
 */
#include "connectors/connectors.h"

#include <utility>

namespace torvan::connectors {

base::Result<std::unique_ptr<Connectors>> StartConnectors(const Services& services,
                                                          std::shared_ptr<config::Config> cfg) {
  std::unique_ptr<Connectors> c(new Connectors());
  c->logger = services.NewLogger("connectors-manager");
  c->appConfig = cfg;
  Services s = services;
  // Services without an AppConfig get cfg; the change stays in the local copy.
  if (!s.AppConfig) s.AppConfig = cfg;
  if (cfg->Connectors.Grpc.Enable) {
    auto g = grpc::NewServer(s, *cfg);
    if (!g) {
      c->logger.Errorw("error loading grpc server", "error", g.error().Text());
      // The destructor's Close still runs on this return; the flag makes it stop at once, so a
      // failed start logs no shutdown line.
      c->closed_ = true;
      // The process's last line names the service whose start failed.
      return base::Unexpected(base::Error::Wrap("grpc server", g.error()));
    }
    c->Grpc = std::move(*g);
  }
  if (cfg->Connectors.Rest.Enable) {
    auto r = rest::NewServer(s, cfg.get());
    if (!r) {
      c->logger.Errorw("error loading rest server", "error", r.error().Text());
      c->closed_ = true;
      return base::Unexpected(base::Error::Wrap("rest server", r.error()));
    }
    c->Rest = std::move(*r);
  }
  return c;
}

void Connectors::Close() {
  if (closed_) return;
  closed_ = true;
  if (Grpc) Grpc->Close();
  if (Rest) Rest->Close();
  logger.Warnw("connectors shutdown completed");
}

}  // namespace torvan::connectors
