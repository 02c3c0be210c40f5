// The top-level server: the start sequence on which every service hangs and
// the stop sequence that takes them down in reverse.
#pragma once

#include <memory>
#include <string>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "pkg/logging/logger.h"
#include "services/services.h"

namespace torvan::connectors {
class Connectors;
}

namespace torvan::server {

namespace base = torvan::base;

inline constexpr const char* kVersion = "v2.9.5";

// Logical CPUs usable by the process.
int UsableCPUs();

class Server {
 public:
  explicit Server(std::string version) : version_(std::move(version)) {}

  // Loads and validates the configuration, creates the logger, starts the
  // service set and the connectors. `signals` ends the readiness wait.
  base::Error Run(const base::Chan<int>& signals = {});
  // Stops connectors, services, then the process context.
  void Close();

 private:
  std::string version_;
  pkg::logging::Logger logger_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  // The log sink outlives the process context, so the records of the stop
  // sequence reach the log files; Close ends it after the last record.
  base::CancelFunc cancelLog_;
  pkg::logging::LoggerFactory* factory_ = nullptr;
  std::shared_ptr<services::SystemServices> services_;
  std::shared_ptr<connectors::Connectors> connectors_;  // the gRPC and REST servers
};

}  // namespace torvan::server
