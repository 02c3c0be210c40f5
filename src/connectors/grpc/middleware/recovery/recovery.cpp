/*
 * Turns an exception thrown inside a gRPC call into the error that ends it. The options are folded
 * once, when an interceptor is built, into a single recover function that the interceptor calls
 * from its catch block.
 */
#include "connectors/grpc/middleware/recovery/recovery.h"

#include <utility>

namespace torvan::connectors::grpc::middleware::recovery {

Option WithRecoveryHandler(RecoveryHandlerFunc f) {
  return [f = std::move(f)](options& o) { o.recoveryHandlerFunc = f; };
}

std::string FailureText(std::exception_ptr failure) {
  try {
    // Rethrowing gives access to the value inside an exception_ptr, so the catch clauses can pick
    // the text by type; the pointer must not be null.
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const base::Error& e) {
    return e.Text();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "";
  } catch (...) {
    return "unknown failure";
  }
}

RecoveryHandlerFunc RecoverFrom(const std::vector<Option>& opts) {
  options o;
  // Options apply in order, so of two handlers the last one wins; with none, the default below
  // answers.
  for (const auto& f : opts) f(o);
  return [o](std::exception_ptr p) -> base::Error {
    if (o.recoveryHandlerFunc) return o.recoveryHandlerFunc(p);
    return pg::StatusError(pg::Code::kInternal, FailureText(p));
  };
}

UnaryInterceptor UnaryServerInterceptor(const std::vector<Option>& opts) {
  auto recover = RecoverFrom(opts);
  return [recover](pg::UnaryCall* call, const pg::Message& req, const pg::UnaryServerInfo&,
                   const pg::UnaryHandler& next) -> base::Result<pg::Message> {
    try {
      return next(call, req);
    } catch (...) {
      // Covers only what is thrown before next returns; work that runs on afterwards does not pass
      // here.
      return base::Unexpected(recover(std::current_exception()));
    }
  };
}

StreamInterceptor StreamServerInterceptor(const std::vector<Option>& opts) {
  auto recover = RecoverFrom(opts);
  StreamInterceptor s;
  s.start = [recover](::grpc::ServerContextBase* ctx, const pg::CallbackStreamInfo&,
                      const StreamNext& next) -> base::Error {
    try {
      return next(ctx);
    } catch (...) {
      return recover(std::current_exception());
    }
  };
  return s;
}

}  // namespace torvan::connectors::grpc::middleware::recovery
