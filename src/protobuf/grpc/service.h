// The gRPC service "torvan.torvan": its server interface TorvanServer, the
// stream records handed to the streaming operations, the interceptor hooks,
// the service description and its registration with the gRPC engine.
//
//   MyServer impl;                                  // implements TorvanServer
//   auto svc = NewTorvanService(&impl, {.unary = chain});
//   grpc::ServerBuilder b; ...; grpc::Server* server = svc->BuildAndStart(b);
//   ... svc->Shutdown(deadline);
//
// Every call arrives on a completion queue of the service, served by one
// thread of its own ("torvan-grpc-cq"), which never waits for an operation.
// A unary call's operation (with its interceptors) runs as a task (base::Go)
// that completes the call when it returns (or later, with the answer it
// took: UnaryCall::answer_later); it may wait on channels, locks and timers
// like any task. So do the streaming operations of TorvanServer;
// the callback streams of TorvanStreams never hold a task while they wait. Unary operations get the call
// and the decoded request; the request belongs to the operation for the
// duration of the call. An error they return ends the call with CodeOf(err)
// and the error's text.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "protobuf/grpc/callback.h"
#include "protobuf/grpc/message.h"
#include "protobuf/torvan_go.h"

namespace grpc {
class Server;
class ServerBuilder;
class ServerContext;
class ServerContextBase;
}  // namespace grpc

namespace torvan::protobuf::grpc {

namespace pb = ::torvan::protobuf;

inline constexpr std::string_view kServiceName = "torvan.torvan";
inline constexpr std::string_view kSchemaFile = "torvan_go.proto";
// The text of the code 14 that Shutdown answers the calls still open with.
inline constexpr std::string_view kShuttingDown = "grpc server is shutting down";

// The answer of a unary call given after its operation returned
// (UnaryCall::answer_later): called once, from any task or thread; it must
// not wait.
using UnaryAnswer = std::function<void(base::Result<Message>)>;

// One unary call as its interceptors and its operation see it; valid until
// the operation returns. An interceptor may replace `ctx` (with a value
// derived from it) for the ones inside it.
struct UnaryCall {
  ::grpc::ServerContextBase* server = nullptr;  // client metadata, peer, deadline
  // Ends when the call is cancelled, the client goes away, the call's
  // deadline passes or the server stops.
  base::Context ctx;
  // Set by an operation that must know whether its answer went out: called
  // once, in the call's task, right after the answer was handed to grpc,
  // with true when the operation answered (no error) and the call was still
  // live at that moment.
  std::function<void(bool sent)> after_send;
  // Set where the call may be answered after its operation returns (empty
  // otherwise): an operation whose outcome comes in a callback takes the
  // answer with it and returns, so that no task waits for the outcome. Once
  // taken, the taker calls the answer exactly once, and what the operation
  // returns (or throws) is dropped; after_send is not called. The call is
  // held until it is answered, as if its operation were still running.
  std::function<UnaryAnswer()> answer_later;
};

// The engine's server stream of one call: one message sent or received at a
// time (a send and a receive may run at once, two sends may not).
class ServerStream {
 public:
  virtual ~ServerStream() = default;
  // The call's server context: client metadata, peer, deadline, cancellation.
  virtual ::grpc::ServerContext* Context() = 0;
  // Adds headers to send with the first message (or SendHeader).
  virtual base::Error SetHeader(const Metadata& md) = 0;
  // Adds headers and sends them now; fails when they were already sent.
  virtual base::Error SendHeader(const Metadata& md) = 0;
  // Adds trailers, sent with the call's status.
  virtual void SetTrailer(const Metadata& md) = 0;
  virtual base::Error SendMsg(const Message& m) = 0;
  // Decodes the next request into m; ErrEOF once the client has half-closed.
  virtual base::Error RecvMsg(const Message& m) = 0;
};

// The stream record of one streaming method: sends Out, receives In (void
// for the server-streaming methods, whose single request the handler reads).
template <class Out, class In>
class StreamServer final : public ServerStream {
 public:
  explicit StreamServer(ServerStream& s) : s_(s) {}

  base::Error Send(const Out& m) { return s_.SendMsg(Message::Borrow(&m)); }
  template <class R = In>
    requires(!std::is_void_v<R>)
  base::Result<R> Recv() {
    R m;
    if (auto err = s_.RecvMsg(Message::Borrow(&m))) return base::Unexpected(err);
    return m;
  }

  ::grpc::ServerContext* Context() override { return s_.Context(); }
  base::Error SetHeader(const Metadata& md) override { return s_.SetHeader(md); }
  base::Error SendHeader(const Metadata& md) override { return s_.SendHeader(md); }
  void SetTrailer(const Metadata& md) override { s_.SetTrailer(md); }
  base::Error SendMsg(const Message& m) override { return s_.SendMsg(m); }
  base::Error RecvMsg(const Message& m) override { return s_.RecvMsg(m); }

 private:
  ServerStream& s_;
};

using Torvan_SendEventsStreamServer = StreamServer<pb::Result, pb::Event>;
using Torvan_SubscribeToEventsServer = StreamServer<pb::EventReceive, void>;
using Torvan_SubscribeToRequestsServer = StreamServer<pb::Request, void>;
using Torvan_StreamQueueMessageServer =
    StreamServer<pb::StreamQueueMessagesResponse, pb::StreamQueueMessagesRequest>;
using Torvan_QueuesDownstreamServer =
    StreamServer<pb::QueuesDownstreamResponse, pb::QueuesDownstreamRequest>;
using Torvan_QueuesUpstreamServer =
    StreamServer<pb::QueuesUpstreamResponse, pb::QueuesUpstreamRequest>;

// The server interface of the service, one operation per method.
class TorvanServer {
 public:
  virtual ~TorvanServer() = default;
  virtual base::Result<pb::AckAllQueueMessagesResponse> AckAllQueueMessages(
      UnaryCall* call, pb::AckAllQueueMessagesRequest* req) = 0;
  virtual base::Result<pb::PingResult> Ping(UnaryCall* call, pb::Empty* req) = 0;
  virtual base::Error QueuesDownstream(Torvan_QueuesDownstreamServer& stream) = 0;
  virtual base::Result<pb::QueuesInfoResponse> QueuesInfo(UnaryCall* call,
                                                          pb::QueuesInfoRequest* req) = 0;
  virtual base::Error QueuesUpstream(Torvan_QueuesUpstreamServer& stream) = 0;
  virtual base::Result<pb::ReceiveQueueMessagesResponse> ReceiveQueueMessages(
      UnaryCall* call, pb::ReceiveQueueMessagesRequest* req) = 0;
  virtual base::Result<pb::Result> SendEvent(UnaryCall* call, pb::Event* req) = 0;
  virtual base::Error SendEventsStream(Torvan_SendEventsStreamServer& stream) = 0;
  virtual base::Result<pb::SendQueueMessageResult> SendQueueMessage(UnaryCall* call,
                                                                    pb::QueueMessage* req) = 0;
  virtual base::Result<pb::QueueMessagesBatchResponse> SendQueueMessagesBatch(
      UnaryCall* call, pb::QueueMessagesBatchRequest* req) = 0;
  virtual base::Result<pb::Response> SendRequest(UnaryCall* call, pb::Request* req) = 0;
  virtual base::Result<pb::Empty> SendResponse(UnaryCall* call, pb::Response* req) = 0;
  virtual base::Error StreamQueueMessage(Torvan_StreamQueueMessageServer& stream) = 0;
  virtual base::Error SubscribeToEvents(pb::Subscribe* req,
                                        Torvan_SubscribeToEventsServer& stream) = 0;
  virtual base::Error SubscribeToRequests(pb::Subscribe* req,
                                          Torvan_SubscribeToRequestsServer& stream) = 0;
};

// Interceptors. A unary interceptor sees every unary call before the
// implementation: it gets the decoded request and a continuation that runs
// the implementation (or the next interceptor), and returns the response.
struct UnaryServerInfo {
  TorvanServer* server;
  std::string_view full_method;  // "/torvan.torvan/Ping"
};
using UnaryHandler = std::function<base::Result<Message>(UnaryCall* call, const Message& req)>;
using UnaryServerInterceptor = std::function<base::Result<Message>(
    UnaryCall* call, const Message& req, const UnaryServerInfo& info, const UnaryHandler& next)>;

struct StreamServerInfo {
  std::string_view full_method;
  bool client_streams;
  bool server_streams;
};
using StreamHandler = std::function<base::Error(ServerStream& stream)>;
using StreamServerInterceptor =
    std::function<base::Error(TorvanServer* server, ServerStream& stream,
                              const StreamServerInfo& info, const StreamHandler& next)>;

// Runs the interceptors in order, the first one outermost; empty when the list
// is empty.
UnaryServerInterceptor ChainUnaryInterceptors(std::vector<UnaryServerInterceptor> list);
StreamServerInterceptor ChainStreamInterceptors(std::vector<StreamServerInterceptor> list);

// The service description: one constant record.
using DecodeFunc = std::function<base::Error(const Message& into)>;
struct UnaryMethodDesc {
  std::string_view name;
  std::string_view full_method;
  base::Result<Message> (*handler)(TorvanServer* srv, UnaryCall* call, const DecodeFunc& dec,
                                   const UnaryServerInterceptor& icpt);
};
struct StreamDesc {
  std::string_view name;
  std::string_view full_method;
  base::Error (*handler)(TorvanServer* srv, ServerStream& stream);
  bool server_streams;
  bool client_streams;
};
struct ServiceDesc {
  std::string_view service_name;
  std::span<const UnaryMethodDesc> methods;  // the 9 unary methods
  std::span<const StreamDesc> streams;       // the 6 streaming methods
  std::string_view metadata;                 // the schema file
};
extern const ServiceDesc kTorvanServiceDesc;

// The 15 method names in the order of the schema.
std::span<const std::string_view> MethodNames();

struct ServiceOptions {
  UnaryServerInterceptor unary;    // may be empty
  StreamServerInterceptor stream;  // may be empty
  // When set, the six streaming methods are served as callback streams
  // (callback.h) through `streams`, around which `callback` runs; `stream`
  // and the streaming operations of TorvanServer are then unused.
  TorvanStreams* streams = nullptr;
  CallbackStreamHooks callback;
};
// The service bound to the engine.
class TorvanService {
 public:
  virtual ~TorvanService() = default;
  // Adds the service to `b`, builds and starts the server and serves the
  // service's calls; null when the server did not start. The server
  // belongs to the service. Once only.
  virtual ::grpc::Server* BuildAndStart(::grpc::ServerBuilder& b) = 0;
  // Shuts the server down: the listener closes at once; at `deadline` the
  // unary calls not yet answered are answered with code 14 (kShuttingDown)
  // and their operations' contexts end, and every call still open is
  // cancelled right after. Then it waits until every call is gone, ends the
  // queue's thread and destroys the server. An operation that still has not
  // returned a second after that keeps its call, not the stop: the call
  // is left to it and its answer is dropped. So Shutdown returns within
  // about a second and a half after `deadline`, whatever the operations wait
  // for. The destructor does it too, with a deadline a few seconds away.
  virtual void Shutdown(std::chrono::system_clock::time_point deadline) = 0;
};
// `impl` must not be null and must outlive the server and every operation
// it runs: one that the stop left behind may return after the server is gone.
std::unique_ptr<TorvanService> NewTorvanService(TorvanServer* impl, ServiceOptions opts = {});

// Starts grpc for the life of the process, with abseil's lock-order checks
// on grpc's mutexes turned off. grpc's default executor keeps its threads
// (it starts more under load, up to twice the CPUs): the jobs it runs
// include long ones, such as polling a socket whose writes wait for room.
// Call once, first thing in the process, before any other thread uses grpc.
void InitGrpcForProcess();

}  // namespace torvan::protobuf::grpc
