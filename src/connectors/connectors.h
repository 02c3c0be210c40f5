// The connectors manager: starts the client API servers once the engine is
// up (gRPC first, then REST) and closes them first at shutdown.
//
//   auto c = StartConnectors(services, cfg);   // an error ends the start
//   ...
//   (*c)->Close();
#pragma once

#include <memory>

#include "base/error.h"
#include "config/config.h"
#include "connectors/grpc/server.h"
#include "connectors/rest/server.h"
#include "connectors/services.h"
#include "pkg/logging/logger.h"

namespace torvan::connectors {

class Connectors {
 public:
  ~Connectors() { Close(); }
  // Closes the enabled servers, gRPC first. Later calls do nothing.
  void Close();

  std::unique_ptr<grpc::Server> Grpc;  // none when gRPC is disabled
  std::unique_ptr<rest::Server> Rest;  // none when REST is disabled

 private:
  friend base::Result<std::unique_ptr<Connectors>> StartConnectors(const Services&, std::shared_ptr<config::Config>);
  std::shared_ptr<config::Config> appConfig;
  pkg::logging::Logger logger;
  bool closed_ = false;
};

// Starts the gRPC server when Connectors.Grpc.Enable, then the REST server
// when Connectors.Rest.Enable. A failure of the first leaves the second
// unstarted.
base::Result<std::unique_ptr<Connectors>> StartConnectors(const Services& services,
                                                          std::shared_ptr<config::Config> cfg);

}  // namespace torvan::connectors
