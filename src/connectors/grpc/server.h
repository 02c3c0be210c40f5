// The gRPC server of the client API: service "torvan.torvan" on
// Connectors.Grpc.Port with size limits, plain/TLS/mutual TLS transport,
// server reflection, and the chain every call passes (recovery, logging,
// token authentication, readiness gate). Every call arrives on the
// service's completion queue: a unary call's work is a task that completes
// the call, a stream is driven by its completions, so no thread waits for a
// call and none is started per call.
//
//   auto s = NewServer(services, cfg);   // listening; readiness follows the broker
//   ...
//   (*s)->Close();
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "connectors/grpc/middleware/middleware.h"
#include "connectors/services.h"
#include "pkg/logging/logger.h"
#include "protobuf/grpc/callback.h"
#include "protobuf/grpc/service.h"

namespace grpc {
class Server;
class ServerContextBase;
class ServerContext;
}  // namespace grpc

namespace torvan::connectors::grpc {

namespace base = torvan::base;
namespace pg = torvan::protobuf::grpc;
namespace pb = torvan::protobuf;

struct options {
  std::string port;
  config::SecurityConfig security;
  int64_t maxSize = 0;
  int64_t bufSize = 0;
};

class Server final : public pg::TorvanServer, public pg::TorvanStreams {
 public:
  ~Server() override;

  // Stops the server: the listener closes, and calls in progress end with
  // code 14 (UNAVAILABLE) within a few seconds: unary calls see their
  // context end, open streams are finished. A unary call whose work does
  // not return within 2 s is answered with code 14 all the same; Close
  // returns within about 4 s whatever the engine waits for.
  void Close();
  // The broker-state hook: stores the readiness and logs it.
  void UpdateBrokerStatus(bool ready);
  bool AcceptTraffic() const { return acceptTraffic_->load(); }
  // The port the listener is bound to (the configured one, or the one picked
  // for port "0").
  int BoundPort() const { return bound_port_; }

  // "^[a-zA-Z0-9_-]+$", else "invalid clientID, must be alphanumeric and can
  // contain '_' or '-'".
  static base::Error validateClientID(std::string_view id);

  // The verified claims of a call in progress (nullptr without a token).
  std::shared_ptr<const services::authentication::Claims> CallClaims(const void* call) const {
    return claims_->Get(call);
  }

  // The same for a stream: its own context, ended with the call.
  base::Context StreamContext(const std::shared_ptr<pg::CallbackStream>& s) const;

  // Unary methods.
  base::Result<pb::AckAllQueueMessagesResponse> AckAllQueueMessages(pg::UnaryCall* call,
                                                                   pb::AckAllQueueMessagesRequest* req) override;
  base::Result<pb::PingResult> Ping(pg::UnaryCall* call, pb::Empty* req) override;
  base::Result<pb::QueuesInfoResponse> QueuesInfo(pg::UnaryCall* call, pb::QueuesInfoRequest* req) override;
  base::Result<pb::ReceiveQueueMessagesResponse> ReceiveQueueMessages(pg::UnaryCall* call,
                                                                     pb::ReceiveQueueMessagesRequest* req) override;
  base::Result<pb::Result> SendEvent(pg::UnaryCall* call, pb::Event* req) override;
  base::Result<pb::SendQueueMessageResult> SendQueueMessage(pg::UnaryCall* call,
                                                           pb::QueueMessage* req) override;
  base::Result<pb::QueueMessagesBatchResponse> SendQueueMessagesBatch(pg::UnaryCall* call,
                                                                     pb::QueueMessagesBatchRequest* req) override;
  base::Result<pb::Response> SendRequest(pg::UnaryCall* call, pb::Request* req) override;
  base::Result<pb::Empty> SendResponse(pg::UnaryCall* call, pb::Response* req) override;

  // Streaming methods (callback streams).
  void SendEventsStream(std::shared_ptr<pg::CallbackStream> s) override;
  void SubscribeToEvents(pb::Subscribe req, std::shared_ptr<pg::CallbackStream> s) override;
  void SubscribeToRequests(pb::Subscribe req, std::shared_ptr<pg::CallbackStream> s) override;
  void StreamQueueMessage(std::shared_ptr<pg::CallbackStream> s) override;
  void QueuesDownstream(std::shared_ptr<pg::CallbackStream> s) override;
  void QueuesUpstream(std::shared_ptr<pg::CallbackStream> s) override;

  // The sync forms of the streaming methods are never served (the callback
  // forms above are registered); they refuse.
  base::Error QueuesDownstream(pg::Torvan_QueuesDownstreamServer& stream) override;
  base::Error QueuesUpstream(pg::Torvan_QueuesUpstreamServer& stream) override;
  base::Error SendEventsStream(pg::Torvan_SendEventsStreamServer& stream) override;
  base::Error StreamQueueMessage(pg::Torvan_StreamQueueMessageServer& stream) override;
  base::Error SubscribeToEvents(pb::Subscribe* req, pg::Torvan_SubscribeToEventsServer& stream) override;
  base::Error SubscribeToRequests(pb::Subscribe* req, pg::Torvan_SubscribeToRequestsServer& stream) override;

 private:
  friend base::Result<std::unique_ptr<Server>> NewServer(const Services& services, const config::Config& cfg);
  Server() = default;

  // Ends the calls in progress at Close: unary calls see their contexts end
  // (calls_), open streams are finished with code 14 (live_).
  class LiveStreams;
  void StopCalls();

  options options_;
  Services services_;
  std::shared_ptr<middleware::LiveCalls> calls_ = std::make_shared<middleware::LiveCalls>();
  std::shared_ptr<LiveStreams> live_;
  pkg::logging::Logger logger_;
  std::unique_ptr<pg::TorvanService> service_;
  ::grpc::Server* grpcServer_ = nullptr;  // the service's
  std::shared_ptr<std::atomic<bool>> acceptTraffic_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<middleware::CallClaims> claims_ = std::make_shared<middleware::CallClaims>();
  int bound_port_ = 0;
  bool hooked_ = false;
  std::atomic<bool> closed_{false};
};

// Builds, registers and starts the server and binds its readiness to the
// broker supervisor. TLS material errors end with "<reason>: Error 201: error
// on loading TLS keys".
base::Result<std::unique_ptr<Server>> NewServer(const Services& services, const config::Config& cfg);

// The recovery handler of the server: writes "crashed" on standard output and
// returns " value: <failure>: Error 200: server crushed and recovered".
base::Error recoveryFunc(std::exception_ptr failure);

}  // namespace torvan::connectors::grpc
