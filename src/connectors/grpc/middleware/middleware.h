// The interceptors every gRPC call passes, and their composition. Unary calls
// run the chain around the method; callback streams run the `start` parts
// before the reactor's method starts and the `end` parts once the call ended.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "pkg/logging/logger.h"
#include "protobuf/grpc/callback.h"
#include "protobuf/grpc/service.h"
#include "services/authentication/authentication.h"

namespace grpc {
class ServerContextBase;
}

namespace torvan::connectors::grpc::middleware {

namespace base = torvan::base;
namespace pg = torvan::protobuf::grpc;
using Claims = services::authentication::Claims;

using UnaryInterceptor = pg::UnaryServerInterceptor;

// A stream interceptor: `start` lets the call through by returning next()'s
// result, or refuses it with an error; `end` (may be empty) sees the status.
using StreamNext = std::function<base::Error(::grpc::ServerContextBase*)>;
struct StreamInterceptor {
  std::function<base::Error(::grpc::ServerContextBase* ctx, const pg::CallbackStreamInfo& info,
                            const StreamNext& next)>
      start;
  std::function<void(::grpc::ServerContextBase* ctx, const pg::CallbackStreamInfo& info, const base::Error& status)>
      end;
};

// The first interceptor of the list is the outermost.
UnaryInterceptor ChainUnaryServer(std::vector<UnaryInterceptor> list);
// Start parts in list order; end parts innermost first.
pg::CallbackStreamHooks ChainStreamServer(std::vector<StreamInterceptor> list);

UnaryInterceptor UnaryLoggerServerInterceptor(pkg::logging::Logger log);
StreamInterceptor StreamLoggerServerInterceptor(pkg::logging::Logger log);

// The verified claims of the calls in progress, by call.
class CallClaims {
 public:
  void Put(const void* call, std::shared_ptr<const Claims> c);
  std::shared_ptr<const Claims> Get(const void* call) const;
  void Erase(const void* call);
  size_t Size() const;

 private:
  mutable base::Mutex mu_;
  std::unordered_map<const void*, std::shared_ptr<const Claims>> m_;
};

// Token authentication with the metadata value "authorization" (the whole
// value is the token). No service: every call passes. Unary methods whose
// name holds "Ping" pass without a token. A unary call's verified claims go
// onto its context (WithClaims); a stream's go to `claims` for the call's
// duration (may be null).
UnaryInterceptor UnaryAuthServerInterceptor(std::shared_ptr<services::authentication::Service> auth);
StreamInterceptor StreamAuthServerInterceptor(std::shared_ptr<services::authentication::Service> auth,
                                              std::shared_ptr<CallClaims> claims);

// The unary calls in progress, whose contexts CancelAll ends (the server
// stops). Safe for concurrent use.
class LiveCalls {
 public:
  // A context derived from `parent` that CancelAll also ends (at once when
  // CancelAll already ran), and its entry for Remove, which forgets it (the
  // context then ends with `parent`).
  std::pair<base::Context, uint64_t> Add(const base::Context& parent);
  void Remove(uint64_t id);
  void CancelAll();

 private:
  base::Mutex mu_;
  std::unordered_map<uint64_t, base::CancelFunc> calls_;
  uint64_t next_ = 0;
  bool stopped_ = false;
};

// Refuses calls with code 14 while the flag is false; a unary call that
// fails after the flag turned false ends with code 14 too. With `live`, the
// call's context also ends with LiveCalls::CancelAll.
UnaryInterceptor UnaryTrafficServerInterceptor(std::shared_ptr<const std::atomic<bool>> accept,
                                               std::shared_ptr<LiveCalls> live = nullptr);
StreamInterceptor StreamTrafficServerInterceptor(std::shared_ptr<const std::atomic<bool>> accept);

inline constexpr std::string_view kNotReady = "grpc server is not ready to accept requests";

}  // namespace torvan::connectors::grpc::middleware
