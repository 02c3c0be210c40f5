// Failure recovery for gRPC calls: an exception escaping a method (or an
// inner interceptor, or a stream's completion callback) ends that call with
// an error instead of the process.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "connectors/grpc/middleware/middleware.h"

namespace torvan::connectors::grpc::middleware::recovery {

// Takes the failure, returns the error the call ends with.
using RecoveryHandlerFunc = std::function<base::Error(std::exception_ptr failure)>;

struct options {
  RecoveryHandlerFunc recoveryHandlerFunc;
};
using Option = std::function<void(options&)>;

Option WithRecoveryHandler(RecoveryHandlerFunc f);

UnaryInterceptor UnaryServerInterceptor(const std::vector<Option>& opts = {});
StreamInterceptor StreamServerInterceptor(const std::vector<Option>& opts = {});
// The error for a failure under these options: the handler's, else code 13
// with the failure's text. Callback streams use it for their callbacks.
RecoveryHandlerFunc RecoverFrom(const std::vector<Option>& opts = {});

// The failure's default text: what() of an exception, the text of a thrown
// string or Error, else "unknown failure".
std::string FailureText(std::exception_ptr failure);

}  // namespace torvan::connectors::grpc::middleware::recovery
