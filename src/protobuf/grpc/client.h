// The client side of the service "torvan.torvan": the TorvanClient interface,
// its client streams, and a stub over a grpc++ channel.
//
// The call context of every operation is a grpc::ClientContext (deadline,
// metadata, cancellation); it must outlive the call and any stream it opened,
// and serves one call only. A call that ends with a status other than OK
// returns StatusError(code, message).
#pragma once

#include <memory>

#include "base/error.h"
#include "protobuf/grpc/message.h"
#include "protobuf/torvan_go.h"

namespace grpc {
class ClientContext;
class ChannelInterface;
}  // namespace grpc

namespace torvan::protobuf::grpc {

namespace pb = ::torvan::protobuf;

// A stream that receives In. Recv returns ErrEOF once the server ended the
// call with status OK, else the call's status as an error.
template <class In>
class ClientStream {
 public:
  virtual ~ClientStream() = default;
  virtual base::Result<In> Recv() = 0;
  // Waits for the server's headers.
  virtual base::Result<Metadata> Header() = 0;
  // The server's trailers; complete once Recv has returned an error.
  virtual Metadata Trailer() = 0;
  virtual ::grpc::ClientContext* Context() = 0;
  // Generic forms of Send and Recv.
  virtual base::Error SendMsg(const Message& m) = 0;
  virtual base::Error RecvMsg(const Message& m) = 0;
};

// A stream that also sends Out. CloseSend half-closes the sending side.
template <class Out, class In>
class BidiClientStream : public ClientStream<In> {
 public:
  virtual base::Error Send(const Out& m) = 0;
  virtual base::Error CloseSend() = 0;
};

using Torvan_SendEventsStreamClient = BidiClientStream<pb::Event, pb::Result>;
using Torvan_SubscribeToEventsClient = ClientStream<pb::EventReceive>;
using Torvan_SubscribeToRequestsClient = ClientStream<pb::Request>;
using Torvan_StreamQueueMessageClient =
    BidiClientStream<pb::StreamQueueMessagesRequest, pb::StreamQueueMessagesResponse>;
using Torvan_QueuesDownstreamClient =
    BidiClientStream<pb::QueuesDownstreamRequest, pb::QueuesDownstreamResponse>;
using Torvan_QueuesUpstreamClient =
    BidiClientStream<pb::QueuesUpstreamRequest, pb::QueuesUpstreamResponse>;

template <class T>
using StreamResult = base::Result<std::unique_ptr<T>>;

class TorvanClient {
 public:
  virtual ~TorvanClient() = default;
  virtual base::Result<pb::AckAllQueueMessagesResponse> AckAllQueueMessages(
      ::grpc::ClientContext* ctx, const pb::AckAllQueueMessagesRequest& req) = 0;
  virtual base::Result<pb::PingResult> Ping(::grpc::ClientContext* ctx, const pb::Empty& req) = 0;
  virtual StreamResult<Torvan_QueuesDownstreamClient> QueuesDownstream(
      ::grpc::ClientContext* ctx) = 0;
  virtual base::Result<pb::QueuesInfoResponse> QueuesInfo(::grpc::ClientContext* ctx,
                                                          const pb::QueuesInfoRequest& req) = 0;
  virtual StreamResult<Torvan_QueuesUpstreamClient> QueuesUpstream(::grpc::ClientContext* ctx) = 0;
  virtual base::Result<pb::ReceiveQueueMessagesResponse> ReceiveQueueMessages(
      ::grpc::ClientContext* ctx, const pb::ReceiveQueueMessagesRequest& req) = 0;
  virtual base::Result<pb::Result> SendEvent(::grpc::ClientContext* ctx, const pb::Event& req) = 0;
  virtual StreamResult<Torvan_SendEventsStreamClient> SendEventsStream(
      ::grpc::ClientContext* ctx) = 0;
  virtual base::Result<pb::SendQueueMessageResult> SendQueueMessage(
      ::grpc::ClientContext* ctx, const pb::QueueMessage& req) = 0;
  virtual base::Result<pb::QueueMessagesBatchResponse> SendQueueMessagesBatch(
      ::grpc::ClientContext* ctx, const pb::QueueMessagesBatchRequest& req) = 0;
  virtual base::Result<pb::Response> SendRequest(::grpc::ClientContext* ctx,
                                                 const pb::Request& req) = 0;
  virtual base::Result<pb::Empty> SendResponse(::grpc::ClientContext* ctx,
                                               const pb::Response& req) = 0;
  virtual StreamResult<Torvan_StreamQueueMessageClient> StreamQueueMessage(
      ::grpc::ClientContext* ctx) = 0;
  virtual StreamResult<Torvan_SubscribeToEventsClient> SubscribeToEvents(
      ::grpc::ClientContext* ctx, const pb::Subscribe& req) = 0;
  virtual StreamResult<Torvan_SubscribeToRequestsClient> SubscribeToRequests(
      ::grpc::ClientContext* ctx, const pb::Subscribe& req) = 0;
};

// A stub over a grpc++ channel (grpc::CreateChannel).
std::shared_ptr<TorvanClient> NewTorvanClient(std::shared_ptr<::grpc::ChannelInterface> channel);

}  // namespace torvan::protobuf::grpc
