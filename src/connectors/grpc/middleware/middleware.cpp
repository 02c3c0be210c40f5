/*
 * Builds the interceptors that log, authenticate and gate gRPC calls, and joins lists of them into
 * one chain. A unary interceptor wraps the rest of the call: what it changes on the call before
 * next is seen further in, and afterwards it holds what next returned. A stream interceptor has no
 * such frame around the whole call, so claims that must last from its start part to its end part
 * sit outside, in CallClaims, keyed by the context pointer.
 */
#include "connectors/grpc/middleware/middleware.h"

#include <mutex>
#include <string>
#include <utility>

#include <grpcpp/server_context.h>

namespace torvan::connectors::grpc::middleware {

UnaryInterceptor ChainUnaryServer(std::vector<UnaryInterceptor> list) {
  return pg::ChainUnaryInterceptors(std::move(list));
}

pg::CallbackStreamHooks ChainStreamServer(std::vector<StreamInterceptor> list) {
  pg::CallbackStreamHooks h;
  auto shared = std::make_shared<const std::vector<StreamInterceptor>>(std::move(list));
  h.start = [shared](::grpc::ServerContextBase* ctx, const pg::CallbackStreamInfo& info) -> base::Error {
    const auto& l = *shared;
    // Runs the start part at index i with a next that runs index i + 1. With [A, B], run(0) calls
    // A, A's next calls B, and B's next reaches i == 2, which lets the call through with an empty
    // error. The lambdas refer to this frame, so a start part must call next before it returns,
    // not keep it for later.
    std::function<base::Error(size_t, ::grpc::ServerContextBase*)> run =
        [&](size_t i, ::grpc::ServerContextBase* c) -> base::Error {
      if (i == l.size()) return {};
      if (!l[i].start) return run(i + 1, c);
      StreamNext next = [&run, i](::grpc::ServerContextBase* c2) { return run(i + 1, c2); };
      return l[i].start(c, info, next);
    };
    return run(0, ctx);
  };
  h.end = [shared](::grpc::ServerContextBase* ctx, const pg::CallbackStreamInfo& info, const base::Error& status) {
    for (auto it = shared->rbegin(); it != shared->rend(); ++it)
      if (it->end) it->end(ctx, info, status);
  };
  return h;
}

namespace {

void LogUnaryEnd(const pkg::logging::Logger& log, std::string_view method, const base::Result<pg::Message>& out) {
  if (!out)
    log.Debugw("rpc call ends with error", "call", method, "error", out.error().Text());
  else
    log.Debugw("rpc call ended successfully", "call", method);
}

}  // namespace

UnaryInterceptor UnaryLoggerServerInterceptor(pkg::logging::Logger log) {
  return [log](pg::UnaryCall* call, const pg::Message& req, const pg::UnaryServerInfo& info,
               const pg::UnaryHandler& next) -> base::Result<pg::Message> {
    if (!log.Enabled(pkg::logging::Level::kDebug)) return next(call, req);
    const std::string_view method = info.full_method;
    log.Debugw("start rpc call", "call", method);
    // An operation that takes its answer for later returns before the call
    // ends: its end is logged when the answer is given.
    bool later = false;
    auto take = std::move(call->answer_later);
    // The wrapper refers to locals of this frame, so it may be called only while next runs.
    if (take)
      call->answer_later = [&later, &take, &log, method]() -> pg::UnaryAnswer {
        later = true;
        // The answer can be given after this interceptor has returned, so it owns copies of the
        // logger and the method name instead of references and a view.
        return [answer = take(), log, method = std::string(method)](base::Result<pg::Message> out) {
          LogUnaryEnd(log, method, out);
          answer(std::move(out));
        };
      };
    auto out = next(call, req);
    // Puts the caller's own function back, as the wrapper's references die with this frame.
    call->answer_later = std::move(take);
    // When later is set, out is not the call's outcome, so nothing is logged from it.
    if (!later) LogUnaryEnd(log, method, out);
    return out;
  };
}

StreamInterceptor StreamLoggerServerInterceptor(pkg::logging::Logger log) {
  StreamInterceptor s;
  s.start = [log](::grpc::ServerContextBase* ctx, const pg::CallbackStreamInfo& info, const StreamNext& next) {
    log.Debugw("start rpc call", "call", std::string(info.full_method));
    return next(ctx);
  };
  s.end = [log](::grpc::ServerContextBase*, const pg::CallbackStreamInfo& info, const base::Error& status) {
    if (status)
      log.Debugw("rpc call ends with error", "call", std::string(info.full_method), "error", status.Text());
    else
      log.Debugw("rpc call ended successfully", "call", std::string(info.full_method));
  };
  return s;
}

void CallClaims::Put(const void* call, std::shared_ptr<const Claims> c) {
  std::lock_guard l(mu_);
  m_[call] = std::move(c);
}
std::shared_ptr<const Claims> CallClaims::Get(const void* call) const {
  std::lock_guard l(mu_);
  auto it = m_.find(call);
  // The shared pointer is copied under the lock, so the claims a caller got stay valid after
  // Erase. A call without an entry gives null.
  return it == m_.end() ? nullptr : it->second;
}
void CallClaims::Erase(const void* call) {
  std::lock_guard l(mu_);
  m_.erase(call);
}
size_t CallClaims::Size() const {
  std::lock_guard l(mu_);
  return m_.size();
}

namespace {

// The token check shared by both kinds of calls: the claims, or the status.
base::Result<std::shared_ptr<const Claims>> Verify(const services::authentication::Service& auth,
                                                   const ::grpc::ServerContextBase& ctx) {
  const auto& md = ctx.client_metadata();
  // grpc++ always hands a metadata map; a call that carries no entry at all
  // counts as one without metadata.
  if (md.empty())
    return base::Unexpected(pg::StatusError(pg::Code::kInvalidArgument, "Retrieving metadata is failed"));
  auto it = md.find("authorization");
  if (it == md.end())
    return base::Unexpected(pg::StatusError(pg::Code::kUnauthenticated, "Authorization token is not supplied"));
  auto claims = auth.Authenticate(std::string_view(it->second.data(), it->second.size()));
  if (!claims) return base::Unexpected(pg::StatusError(pg::Code::kUnauthenticated, claims.error().Text()));
  return *claims;
}

}  // namespace

UnaryInterceptor UnaryAuthServerInterceptor(std::shared_ptr<services::authentication::Service> auth) {
  return [auth](pg::UnaryCall* call, const pg::Message& req, const pg::UnaryServerInfo& info,
                        const pg::UnaryHandler& next) -> base::Result<pg::Message> {
    if (!auth || info.full_method.find("Ping") != std::string_view::npos) return next(call, req);
    auto c = Verify(*auth, *call->server);
    if (!c) return base::Unexpected(c.error());
    // The claims ride on the call's context, for the inner interceptors and
    // the operation.
    call->ctx = services::authentication::WithClaims(call->ctx, *c);
    return next(call, req);
  };
}

StreamInterceptor StreamAuthServerInterceptor(std::shared_ptr<services::authentication::Service> auth,
                                              std::shared_ptr<CallClaims> claims) {
  StreamInterceptor s;
  if (!auth) return s;
  s.start = [auth, claims](::grpc::ServerContextBase* ctx, const pg::CallbackStreamInfo&,
                           const StreamNext& next) -> base::Error {
    auto c = Verify(*auth, *ctx);
    if (!c) return c.error();
    // Stored before next, so the inner start parts can already find the claims by this context
    // pointer.
    if (claims) claims->Put(ctx, *c);
    base::Error err = next(ctx);
    // A refusal further in drops the entry here, without relying on the end part. An entry must
    // not outlive its call: a later context could have the same address and would be matched with
    // the old claims.
    if (err && claims) claims->Erase(ctx);
    return err;
  };
  s.end = [claims](::grpc::ServerContextBase* ctx, const pg::CallbackStreamInfo&, const base::Error&) {
    if (claims) claims->Erase(ctx);
  };
  return s;
}

std::pair<base::Context, uint64_t> LiveCalls::Add(const base::Context& parent) {
  auto [ctx, cancel] = base::WithCancel(parent);
  std::lock_guard l(mu_);
  // Once stopped, the context is cancelled before it is handed out and nothing is stored. The id 0
  // marks that case: stored ids start at 1, because next_ is incremented before use, and Remove
  // ignores 0.
  if (stopped_) {
    cancel();
    return {ctx, 0};
  }
  uint64_t id = ++next_;
  calls_.emplace(id, std::move(cancel));
  return {ctx, id};
}

void LiveCalls::Remove(uint64_t id) {
  if (id == 0) return;
  // Not cancelled here: what the call leaves to be done once its answer is
  // out (a pull settling its messages) still runs under the context, which
  // ends with the call's own.
  std::lock_guard l(mu_);
  calls_.erase(id);
}

void LiveCalls::CancelAll() {
  std::unordered_map<uint64_t, base::CancelFunc> calls;
  {
    // Setting the flag and taking the map in one locked step leaves no gap: a concurrent Add is
    // either in the swapped map or sees stopped_. The cancels run after the lock is released, so
    // one that leads to Remove does not wait on mu_; its id is simply no longer there.
    std::lock_guard l(mu_);
    stopped_ = true;
    calls.swap(calls_);
  }
  for (auto& [id, cancel] : calls) cancel();
}

UnaryInterceptor UnaryTrafficServerInterceptor(std::shared_ptr<const std::atomic<bool>> accept,
                                               std::shared_ptr<LiveCalls> live) {
  return [accept, live](pg::UnaryCall* call, const pg::Message& req, const pg::UnaryServerInfo&,
                        const pg::UnaryHandler& next) -> base::Result<pg::Message> {
    // The flag must not be null, while live may be. It is read again after next because it can
    // turn false while the method runs: an error with code 13 then leaves as code 14 with its
    // text, whereas a success is returned unchanged.
    if (!accept->load()) return base::Unexpected(pg::StatusError(pg::Code::kUnavailable, std::string(kNotReady)));
    uint64_t id = 0;
    if (live) std::tie(call->ctx, id) = live->Add(call->ctx);
    auto r = next(call, req);
    if (live) live->Remove(id);
    // A call that failed once traffic stopped (the server stops, the broker
    // went away) was ended by that: the client should try elsewhere or later.
    if (!r && !accept->load()) return base::Unexpected(pg::StatusError(pg::Code::kUnavailable, r.error().Text()));
    return r;
  };
}

StreamInterceptor StreamTrafficServerInterceptor(std::shared_ptr<const std::atomic<bool>> accept) {
  StreamInterceptor s;
  // Only the start is gated: a stream already let through is not ended by this interceptor when
  // the flag turns false.
  s.start = [accept](::grpc::ServerContextBase* ctx, const pg::CallbackStreamInfo&, const StreamNext& next) {
    if (!accept->load()) return pg::StatusError(pg::Code::kUnavailable, std::string(kNotReady));
    return next(ctx);
  };
  return s;
}

}  // namespace torvan::connectors::grpc::middleware
