// The gRPC library's own log lines, written through the process logger.
#pragma once

#include "pkg/logging/logger.h"

namespace torvan::connectors::grpc {

// From this call on, every line the gRPC library logs (it writes plain text
// to standard error by default) is a record of `logger`, at the library's
// level, with the library's source place in "grpc_src". The last logger set
// stays in use until the process ends. Safe to call from any thread.
void RouteLibraryLog(pkg::logging::Logger logger);

}  // namespace torvan::connectors::grpc
