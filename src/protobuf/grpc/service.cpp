#include "protobuf/grpc/service.h"

#include <array>
#include <chrono>
#include <exception>
#include <string>
#include <tuple>
#include <utility>

#include <grpcpp/impl/codegen/server_callback_handlers.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/method_handler.h>
#include <grpcpp/support/sync_stream.h>

#include "base/go.h"
#include "protobuf/grpc/callback_handler.h"
#include "protobuf/grpc/serialization.h"

namespace torvan::protobuf::grpc {

namespace {

// Status codes ride on the error's cause chain: one fixed error value per
// code, so the text of a StatusError stays exactly its message.
const std::array<base::Error, 17>& CodeMarks() {
  static const std::array<base::Error, 17> marks = [] {
    std::array<base::Error, 17> a;
    for (int i = 0; i < 17; ++i) a[i] = base::Error::New("rpc status code " + std::to_string(i));
    return a;
  }();
  return marks;
}

// One unary method: decode, then the interceptor or the implementation.
template <class Req, class Resp, base::Result<Resp> (TorvanServer::*Op)(UnaryCall*, Req*)>
base::Result<Message> Unary(TorvanServer* srv, UnaryCall* call, const DecodeFunc& dec,
                            const UnaryServerInterceptor& icpt, std::string_view full_method) {
  Req req;
  if (auto err = dec(Message::Borrow(&req))) return base::Unexpected(err);
  auto run = [srv](UnaryCall* c, const Message& m) -> base::Result<Message> {
    Req* r = m.As<Req>();
    if (!r)
      return base::Unexpected(StatusError(
          Code::kInternal, "grpc: request of type " + std::string(m.FullName()) + " given to a " +
                               std::string(Req::kFullName) + " handler"));
    auto res = (srv->*Op)(c, r);
    if (!res) return base::Unexpected(res.error());
    return Message::Own(std::move(*res));
  };
  base::Result<Message> out;
  if (!icpt) {
    out = run(call, Message::Borrow(&req));
  } else {
    out = icpt(call, Message::Borrow(&req), UnaryServerInfo{srv, full_method}, run);
  }
  if (out && !out->Is<Resp>())
    return base::Unexpected(StatusError(
        Code::kInternal, "grpc: response of type " + std::string(out->FullName()) +
                             " where " + std::string(Resp::kFullName) + " is due"));
  return out;
}

// The single request of a server-streaming method is read before the
// operation runs; a failed read ends the call and the operation never runs.
template <class Resp,
          base::Error (TorvanServer::*Op)(pb::Subscribe*, StreamServer<Resp, void>&)>
base::Error ServerStreaming(TorvanServer* srv, ServerStream& s) {
  pb::Subscribe req;
  if (auto err = s.RecvMsg(Message::Borrow(&req))) return err;
  StreamServer<Resp, void> st(s);
  return (srv->*Op)(&req, st);
}

template <class Resp, class Req, base::Error (TorvanServer::*Op)(StreamServer<Resp, Req>&)>
base::Error Bidi(TorvanServer* srv, ServerStream& s) {
  StreamServer<Resp, Req> st(s);
  return (srv->*Op)(st);
}

#define TORVAN_PATH(m) "/torvan.torvan/" #m
#define TORVAN_UNARY(m, Req, Resp)                                                     \
  UnaryMethodDesc {                                                                    \
    #m, TORVAN_PATH(m),                                                                \
        [](TorvanServer* srv, UnaryCall* call, const DecodeFunc& dec,                  \
           const UnaryServerInterceptor& icpt) {                                       \
          return Unary<pb::Req, pb::Resp, &TorvanServer::m>(srv, call, dec, icpt,       \
                                                            TORVAN_PATH(m));            \
        }                                                                              \
  }

const UnaryMethodDesc kUnaryMethods[] = {
    TORVAN_UNARY(SendEvent, Event, Result),
    TORVAN_UNARY(SendRequest, Request, Response),
    TORVAN_UNARY(SendResponse, Response, Empty),
    TORVAN_UNARY(SendQueueMessage, QueueMessage, SendQueueMessageResult),
    TORVAN_UNARY(SendQueueMessagesBatch, QueueMessagesBatchRequest, QueueMessagesBatchResponse),
    TORVAN_UNARY(ReceiveQueueMessages, ReceiveQueueMessagesRequest, ReceiveQueueMessagesResponse),
    TORVAN_UNARY(AckAllQueueMessages, AckAllQueueMessagesRequest, AckAllQueueMessagesResponse),
    TORVAN_UNARY(Ping, Empty, PingResult),
    TORVAN_UNARY(QueuesInfo, QueuesInfoRequest, QueuesInfoResponse),
};

const StreamDesc kStreams[] = {
    {"SendEventsStream", TORVAN_PATH(SendEventsStream),
     &Bidi<pb::Result, pb::Event, &TorvanServer::SendEventsStream>, true, true},
    {"SubscribeToEvents", TORVAN_PATH(SubscribeToEvents),
     &ServerStreaming<pb::EventReceive, &TorvanServer::SubscribeToEvents>, true, false},
    {"SubscribeToRequests", TORVAN_PATH(SubscribeToRequests),
     &ServerStreaming<pb::Request, &TorvanServer::SubscribeToRequests>, true, false},
    {"StreamQueueMessage", TORVAN_PATH(StreamQueueMessage),
     &Bidi<pb::StreamQueueMessagesResponse, pb::StreamQueueMessagesRequest,
           &TorvanServer::StreamQueueMessage>,
     true, true},
    {"QueuesDownstream", TORVAN_PATH(QueuesDownstream),
     &Bidi<pb::QueuesDownstreamResponse, pb::QueuesDownstreamRequest,
           &TorvanServer::QueuesDownstream>,
     true, true},
    {"QueuesUpstream", TORVAN_PATH(QueuesUpstream),
     &Bidi<pb::QueuesUpstreamResponse, pb::QueuesUpstreamRequest, &TorvanServer::QueuesUpstream>,
     true, true},
};

#undef TORVAN_UNARY
#undef TORVAN_PATH

const std::string_view kMethodNames[] = {
    "SendEvent",          "SendEventsStream",     "SubscribeToEvents",
    "SubscribeToRequests", "SendRequest",         "SendResponse",
    "SendQueueMessage",   "SendQueueMessagesBatch", "ReceiveQueueMessages",
    "StreamQueueMessage", "AckAllQueueMessages",  "Ping",
    "QueuesDownstream",   "QueuesUpstream",       "QueuesInfo",
};

using EngineStream = ::grpc::ServerReaderWriter<::grpc::ByteBuffer, ::grpc::ByteBuffer>;

// The engine's stream of one call, speaking our codec.
class EngineServerStream final : public ServerStream {
 public:
  EngineServerStream(::grpc::ServerContext* ctx, EngineStream* s) : ctx_(ctx), s_(s) {}

  ::grpc::ServerContext* Context() override { return ctx_; }
  base::Error SetHeader(const Metadata& md) override {
    if (header_sent_) return StatusError(Code::kInternal, "grpc: headers were already sent");
    for (const auto& [k, v] : md) ctx_->AddInitialMetadata(k, v);
    return {};
  }
  base::Error SendHeader(const Metadata& md) override {
    if (auto err = SetHeader(md)) return err;
    header_sent_ = true;
    s_->SendInitialMetadata();
    return {};
  }
  void SetTrailer(const Metadata& md) override {
    for (const auto& [k, v] : md) ctx_->AddTrailingMetadata(k, v);
  }
  base::Error SendMsg(const Message& m) override {
    header_sent_ = true;
    if (!s_->Write(EncodeBuffer(m)))
      return ctx_->IsCancelled() ? StatusError(Code::kCanceled, "context canceled")
                                 : base::ErrEOF;
    return {};
  }
  base::Error RecvMsg(const Message& m) override {
    ::grpc::ByteBuffer bb;
    if (!s_->Read(&bb))
      return ctx_->IsCancelled() ? StatusError(Code::kCanceled, "context canceled")
                                 : base::ErrEOF;
    if (auto err = DecodeBuffer(bb, m)) return StatusError(Code::kInternal, err.Text());
    return {};
  }

 private:
  ::grpc::ServerContext* ctx_;
  EngineStream* s_;
  bool header_sent_ = false;
};

// One unary call. Its operation runs as a task, which finishes the call;
// the reactor lives until grpc is done with the call, after Finish.
class UnaryReactor final : public ::grpc::ServerUnaryReactor {
 public:
  explicit UnaryReactor(::grpc::CallbackServerContext* gctx) {
    call_.server = gctx;
    auto d = gctx->deadline();
    if (d >= std::chrono::system_clock::time_point::max() - std::chrono::hours(24 * 365)) {
      std::tie(call_.ctx, cancel_) = base::WithCancel(base::Context::Background());
    } else {
      auto left = std::chrono::duration_cast<base::Duration>(d - std::chrono::system_clock::now());
      std::tie(call_.ctx, cancel_) = base::WithDeadline(base::Context::Background(), base::DeadlineIn(left));
    }
  }

  // The call as the operation sees it; the operation may replace its
  // context with a derived one.
  UnaryCall call() const { return call_; }

  void OnCancel() override { cancel_(); }
  void OnDone() override {
    cancel_();
    delete this;
  }
  // Both reactions only end the call's context (which wakes its waiters and
  // never waits), so grpc runs them where the call ends instead of handing
  // each to its executor thread: one thread wake less per call.
  bool InternalInlineable() override { return true; }

 private:
  UnaryCall call_;
  base::CancelFunc cancel_;
};

using UnaryBB = ::grpc::internal::CallbackUnaryHandler<::grpc::ByteBuffer, ::grpc::ByteBuffer>;

// The description bound to grpc++: unary calls arrive as raw payloads and are
// decoded by the method's handler in the call's task; every streaming method
// is registered as a bidirectional stream, so the handler reads the first
// request itself.
class TorvanService final : public ::grpc::Service {
 public:
  TorvanService(TorvanServer* impl, ServiceOptions opts) : impl_(impl), opts_(std::move(opts)) {
    int index = 0;
    for (const auto& m : kTorvanServiceDesc.methods) {
      AddMethod(new ::grpc::internal::RpcServiceMethod(m.full_method.data(), ::grpc::internal::RpcMethod::NORMAL_RPC,
                                                       nullptr));
      MarkMethodCallback(index++, new UnaryBB([this, desc = &m](::grpc::CallbackServerContext* gctx,
                                                                const ::grpc::ByteBuffer* req,
                                                                ::grpc::ByteBuffer* resp) {
                           return StartUnary(*desc, gctx, req, resp);
                         }));
    }
    for (const auto& s : kTorvanServiceDesc.streams) {
      AddMethod(new ::grpc::internal::RpcServiceMethod(
          s.full_method.data(), ::grpc::internal::RpcMethod::BIDI_STREAMING,
          new ::grpc::internal::BidiStreamingHandler<TorvanService, ::grpc::ByteBuffer,
                                                     ::grpc::ByteBuffer>(
              [desc = &s](TorvanService* svc, ::grpc::ServerContext* ctx, EngineStream* st) {
                return svc->RunStream(*desc, ctx, st);
              },
              this)));
    }
    if (opts_.streams) {
      for (const auto& s : kTorvanServiceDesc.streams)
        MarkMethodCallback(index++, NewCallbackStreamHandler(
                                        s.name, CallbackStreamInfo{s.full_method, s.client_streams, s.server_streams},
                                        opts_.streams, &opts_.callback));
    }
  }

 private:
  // On a grpc thread: hands the call to a task and returns at once.
  ::grpc::ServerUnaryReactor* StartUnary(const UnaryMethodDesc& m, ::grpc::CallbackServerContext* gctx,
                                         const ::grpc::ByteBuffer* req, ::grpc::ByteBuffer* resp) {
    auto* r = new UnaryReactor(gctx);
    if (!base::Go([this, &m, r, req, resp] { RunUnary(m, r, *req, resp); }))
      r->Finish(::grpc::Status(::grpc::StatusCode::RESOURCE_EXHAUSTED, "grpc: no task could start for the call"));
    return r;
  }

  // In the call's task. The request and response buffers belong to the call
  // until Finish.
  void RunUnary(const UnaryMethodDesc& m, UnaryReactor* r, const ::grpc::ByteBuffer& req,
                ::grpc::ByteBuffer* resp) {
    DecodeFunc dec = [&req](const Message& into) -> base::Error {
      if (!req.Valid()) return StatusError(Code::kInternal, "grpc: no request payload");
      if (auto err = DecodeBuffer(req, into)) return StatusError(Code::kInternal, err.Text());
      return {};
    };
    ::grpc::Status st;
    UnaryCall call = r->call();
    const base::Context callCtx = call.ctx;  // interceptors may replace (and end) call.ctx
    try {
      auto out = m.handler(impl_, &call, dec, opts_.unary);
      if (!out) {
        st = ToStatus(out.error());
      } else {
        *resp = EncodeBuffer(*out);
      }
    } catch (...) {
      // A task must not end with an exception: the call ends with code 13.
      st = ToStatus(StatusError(Code::kInternal, FailureText(std::current_exception())));
    }
    // The answer is handed over with Finish; it counts as sent when the call
    // was still live then. (grpc's own view once the call is done is no
    // better: a client that ends its stream at once after reading the
    // answer often shows as a cancel there.)
    const bool sent = st.ok() && !callCtx.Err();
    auto after = std::move(call.after_send);
    r->Finish(st);
    if (after) after(sent);
  }

  ::grpc::Status RunStream(const StreamDesc& s, ::grpc::ServerContext* ctx, EngineStream* st) {
    EngineServerStream stream(ctx, st);
    base::Error err;
    if (!opts_.stream) {
      err = s.handler(impl_, stream);
    } else {
      StreamHandler next = [this, &s](ServerStream& ss) { return s.handler(impl_, ss); };
      err = opts_.stream(impl_, stream, StreamServerInfo{s.full_method, s.client_streams,
                                                         s.server_streams},
                         next);
    }
    return ToStatus(err);
  }

  TorvanServer* impl_;
  ServiceOptions opts_;
};

}  // namespace

const ServiceDesc kTorvanServiceDesc = {kServiceName, kUnaryMethods, kStreams, kSchemaFile};

std::span<const std::string_view> MethodNames() { return kMethodNames; }

base::Error StatusError(Code code, std::string message) {
  int c = static_cast<int>(code);
  if (c < 0 || c > 16) c = static_cast<int>(Code::kUnknown);
  return base::Error::WithCause(std::move(message), CodeMarks()[c]);
}

Code CodeOf(const base::Error& err) {
  if (!err) return Code::kOK;
  const auto& marks = CodeMarks();
  for (int i = 1; i < 17; ++i)
    if (err.Is(marks[i])) return static_cast<Code>(i);
  return Code::kUnknown;
}

UnaryServerInterceptor ChainUnaryInterceptors(std::vector<UnaryServerInterceptor> list) {
  std::erase_if(list, [](const auto& f) { return !f; });
  if (list.empty()) return {};
  if (list.size() == 1) return list[0];
  return [list = std::move(list)](UnaryCall* call, const Message& req, const UnaryServerInfo& info,
                                  const UnaryHandler& last) -> base::Result<Message> {
    // next(i) runs interceptor i with next(i + 1) as its continuation.
    std::function<base::Result<Message>(size_t, UnaryCall*, const Message&)> run =
        [&](size_t i, UnaryCall* c, const Message& r) -> base::Result<Message> {
      if (i == list.size()) return last(c, r);
      UnaryHandler next = [&run, i](UnaryCall* c2, const Message& r2) { return run(i + 1, c2, r2); };
      return list[i](c, r, info, next);
    };
    return run(0, call, req);
  };
}

StreamServerInterceptor ChainStreamInterceptors(std::vector<StreamServerInterceptor> list) {
  std::erase_if(list, [](const auto& f) { return !f; });
  if (list.empty()) return {};
  if (list.size() == 1) return list[0];
  return [list = std::move(list)](TorvanServer* srv, ServerStream& stream,
                                  const StreamServerInfo& info,
                                  const StreamHandler& last) -> base::Error {
    std::function<base::Error(size_t, ServerStream&)> run = [&](size_t i,
                                                                ServerStream& s) -> base::Error {
      if (i == list.size()) return last(s);
      StreamHandler next = [&run, i](ServerStream& s2) { return run(i + 1, s2); };
      return list[i](srv, s, info, next);
    };
    return run(0, stream);
  };
}

std::unique_ptr<::grpc::Service> NewTorvanService(TorvanServer* impl, ServiceOptions opts) {
  return std::make_unique<TorvanService>(impl, std::move(opts));
}

}  // namespace torvan::protobuf::grpc
