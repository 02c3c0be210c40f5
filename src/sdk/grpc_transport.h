// The gRPC transport of the SDK: every builder's request goes through the
// client stub of the service "torvan.torvan". Missing client identifiers are
// filled from the options; a call context's deadline and cancellation reach
// the call; the options' auth token travels as the "authorization" metadata.
#pragma once

#include <memory>

#include "sdk/sdk.h"

namespace torvan::sdk {

Result<std::shared_ptr<Transport>> NewGRPCTransport(const Options& opts);

}  // namespace torvan::sdk
