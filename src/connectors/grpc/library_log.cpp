#include "connectors/grpc/library_log.h"

#include <grpc/support/log.h>

#include <atomic>
#include <memory>

namespace torvan::connectors::grpc {

namespace {

// Replaced loggers are kept, not freed: a library thread may be writing
// through the previous one at the moment of the swap.
std::atomic<pkg::logging::Logger*> current{nullptr};

void Write(gpr_log_func_args* args) {
  pkg::logging::Logger* log = current.load(std::memory_order_acquire);
  if (!log || !args) return;
  const char* msg = args->message ? args->message : "";
  std::string where = fmt::format("{}:{}", args->file ? args->file : "", args->line);
  switch (args->severity) {
    case GPR_LOG_SEVERITY_DEBUG:
      log->Debugw(msg, "grpc_src", where);
      break;
    case GPR_LOG_SEVERITY_INFO:
      log->Infow(msg, "grpc_src", where);
      break;
    default:
      log->Errorw(msg, "grpc_src", where);
      break;
  }
}

}  // namespace

void RouteLibraryLog(pkg::logging::Logger logger) {
  current.store(new pkg::logging::Logger(std::move(logger)), std::memory_order_release);
  gpr_set_log_function(Write);
}

}  // namespace torvan::connectors::grpc
