/*
 * Turns each operation of the client interface into one call on a shared channel. Unary operations
 * block in the engine and come back as a record or an error; streaming ones open an engine stream
 * of raw byte buffers, and a wrapper encodes and decodes records at its edge. The caller's context
 * is held by plain pointer throughout, by the stream's destructor too. A failed send says only
 * that the call is over, so a caller learns why by receiving until an error comes back.
 */
#include "protobuf/grpc/client.h"

#include <optional>
#include <string>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/sync_stream.h>

#include "protobuf/grpc/serialization.h"

namespace torvan::protobuf::grpc {

namespace {

using RpcMethod = ::grpc::internal::RpcMethod;
using EngineStream = ::grpc::ClientReaderWriter<::grpc::ByteBuffer, ::grpc::ByteBuffer>;

// A string_ref only points at bytes held by the call's context and need not end in a zero, so each
// key and value is copied by its length. The copies outlive the context, and a repeated key keeps
// all its values.
Metadata ToMetadata(const std::multimap<::grpc::string_ref, ::grpc::string_ref>& in) {
  Metadata out;
  for (const auto& [k, v] : in) out.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  return out;
}

// One client stream over the engine's bidirectional stream. The server-streaming
// methods use it too: their single request is written and the sending side
// closed at once.
template <class Out, class In>
class EngineClientStream final : public BidiClientStream<Out, In> {
 public:
  // Takes over the engine stream but only borrows the context.
  EngineClientStream(::grpc::ClientContext* ctx, std::unique_ptr<EngineStream> s)
      : ctx_(ctx), s_(std::move(s)) {}
  // A stream dropped before its end is cancelled first: the engine's Finish blocks until the call
  // has a status, which a server still streaming might not give for a long time. That status is
  // discarded. When finished_ is set the engine stream has been finished already and must not be
  // finished again.
  ~EngineClientStream() override {
    if (!finished_) {
      ctx_->TryCancel();
      s_->Finish();
    }
  }

  // Borrowing is enough because SendMsg encodes the record before it returns; the caller may
  // change or drop it afterwards.
  base::Error Send(const Out& m) override { return SendMsg(Message::Borrow(&m)); }
  base::Result<In> Recv() override {
    In m;
    if (auto err = RecvMsg(Message::Borrow(&m))) return base::Unexpected(err);
    return m;
  }
  // Leaves finished_ alone: the receiving side stays open, and Recv goes on delivering until the
  // server ends the call.
  base::Error CloseSend() override {
    if (!s_->WritesDone()) return base::ErrEOF;
    return {};
  }
  base::Result<Metadata> Header() override {
    // Finishing the call has already collected the headers into the context, so there is nothing
    // to wait for.
    if (finished_) return ToMetadata(ctx_->GetServerInitialMetadata());
    s_->WaitForInitialMetadata();
    return ToMetadata(ctx_->GetServerInitialMetadata());
  }
  // The engine fills the trailers in when the call is finished, which RecvMsg does before it first
  // returns an error.
  Metadata Trailer() override { return ToMetadata(ctx_->GetServerTrailingMetadata()); }
  ::grpc::ClientContext* Context() override { return ctx_; }

  base::Error SendMsg(const Message& m) override {
    if (finished_) return base::ErrEOF;
    // A failed write means the call has ended; its status comes from Recv.
    if (!s_->Write(EncodeBuffer(m))) return base::ErrEOF;
    return {};
  }
  // Ends in one of three ways: a decoded record, a record that does not decode, or no further
  // record, where Finish fetches the status. The last two are final, and every later call returns
  // the same end_ without touching the engine.
  base::Error RecvMsg(const Message& m) override {
    if (finished_) return end_;
    ::grpc::ByteBuffer bb;
    if (s_->Read(&bb)) {
      if (auto err = DecodeBuffer(bb, m)) {
        // Cancelling comes before Finish so that Finish need not wait for a server that is still
        // sending.
        ctx_->TryCancel();
        Finish();
        // Set after Finish, which has just stored the status of the call; in the other order the
        // decoding error would be overwritten and the caller would not see it.
        end_ = StatusError(Code::kInternal, err.Text());
        return end_;
      }
      return {};
    }
    Finish();
    return end_;
  }

 private:
  // The engine accepts one Finish per stream, so the flag makes repeats harmless. An OK status
  // becomes ErrEOF, which is how a reader tells a normal end from a failure.
  void Finish() {
    if (finished_) return;
    finished_ = true;
    ::grpc::Status st = s_->Finish();
    end_ = st.ok() ? base::ErrEOF : FromStatus(st);
  }

  ::grpc::ClientContext* ctx_;
  std::unique_ptr<EngineStream> s_;
  // Once true, end_ is final and the engine stream is neither read nor written again.
  bool finished_ = false;
  // Means something only when finished_ is true; until then it holds no error.
  base::Error end_;
};

// Keeps no state per call: the channel and the method descriptions are only read, and whatever
// belongs to a call lives in its context or its stream.
class Stub final : public TorvanClient {
 public:
  explicit Stub(std::shared_ptr<::grpc::ChannelInterface> ch) : ch_(std::move(ch)) {}

  base::Result<pb::AckAllQueueMessagesResponse> AckAllQueueMessages(
      ::grpc::ClientContext* ctx, const pb::AckAllQueueMessagesRequest& req) override {
    return Unary<pb::AckAllQueueMessagesResponse>(kAckAll, ctx, req);
  }
  base::Result<pb::PingResult> Ping(::grpc::ClientContext* ctx, const pb::Empty& req) override {
    return Unary<pb::PingResult>(kPing, ctx, req);
  }
  StreamResult<Torvan_QueuesDownstreamClient> QueuesDownstream(
      ::grpc::ClientContext* ctx) override {
    return Open<pb::QueuesDownstreamRequest, pb::QueuesDownstreamResponse>(kDownstream, ctx);
  }
  base::Result<pb::QueuesInfoResponse> QueuesInfo(::grpc::ClientContext* ctx,
                                                  const pb::QueuesInfoRequest& req) override {
    return Unary<pb::QueuesInfoResponse>(kQueuesInfo, ctx, req);
  }
  StreamResult<Torvan_QueuesUpstreamClient> QueuesUpstream(::grpc::ClientContext* ctx) override {
    return Open<pb::QueuesUpstreamRequest, pb::QueuesUpstreamResponse>(kUpstream, ctx);
  }
  base::Result<pb::ReceiveQueueMessagesResponse> ReceiveQueueMessages(
      ::grpc::ClientContext* ctx, const pb::ReceiveQueueMessagesRequest& req) override {
    return Unary<pb::ReceiveQueueMessagesResponse>(kReceive, ctx, req);
  }
  base::Result<pb::Result> SendEvent(::grpc::ClientContext* ctx, const pb::Event& req) override {
    return Unary<pb::Result>(kSendEvent, ctx, req);
  }
  StreamResult<Torvan_SendEventsStreamClient> SendEventsStream(
      ::grpc::ClientContext* ctx) override {
    return Open<pb::Event, pb::Result>(kEventsStream, ctx);
  }
  base::Result<pb::SendQueueMessageResult> SendQueueMessage(
      ::grpc::ClientContext* ctx, const pb::QueueMessage& req) override {
    return Unary<pb::SendQueueMessageResult>(kSendQueue, ctx, req);
  }
  base::Result<pb::QueueMessagesBatchResponse> SendQueueMessagesBatch(
      ::grpc::ClientContext* ctx, const pb::QueueMessagesBatchRequest& req) override {
    return Unary<pb::QueueMessagesBatchResponse>(kBatch, ctx, req);
  }
  base::Result<pb::Response> SendRequest(::grpc::ClientContext* ctx,
                                         const pb::Request& req) override {
    return Unary<pb::Response>(kSendRequest, ctx, req);
  }
  base::Result<pb::Empty> SendResponse(::grpc::ClientContext* ctx,
                                       const pb::Response& req) override {
    return Unary<pb::Empty>(kSendResponse, ctx, req);
  }
  StreamResult<Torvan_StreamQueueMessageClient> StreamQueueMessage(
      ::grpc::ClientContext* ctx) override {
    return Open<pb::StreamQueueMessagesRequest, pb::StreamQueueMessagesResponse>(kQueueStream,
                                                                                 ctx);
  }
  StreamResult<Torvan_SubscribeToEventsClient> SubscribeToEvents(
      ::grpc::ClientContext* ctx, const pb::Subscribe& req) override {
    return OpenWith<pb::EventReceive>(kSubEvents, ctx, req);
  }
  StreamResult<Torvan_SubscribeToRequestsClient> SubscribeToRequests(
      ::grpc::ClientContext* ctx, const pb::Subscribe& req) override {
    return OpenWith<pb::Request>(kSubRequests, ctx, req);
  }

 private:
  // Blocks the calling thread until the response arrives or the call fails, for instance at the
  // context's deadline. On any status but OK the response record is dropped and only the error is
  // returned.
  template <class Resp, class Req>
  base::Result<Resp> Unary(const RpcMethod& m, ::grpc::ClientContext* ctx, const Req& req) {
    Resp resp;
    ::grpc::Status st = ::grpc::internal::BlockingUnaryCall(ch_.get(), m, ctx, req, &resp);
    if (!st.ok()) return base::Unexpected(FromStatus(st));
    return resp;
  }

  // Create hands back a raw pointer that the caller owns, hence the immediate unique_ptr. This
  // never returns an error itself: if the server cannot be reached, the stream is still returned
  // and its first Recv reports the status.
  template <class Out, class In>
  StreamResult<BidiClientStream<Out, In>> Open(const RpcMethod& m, ::grpc::ClientContext* ctx) {
    std::unique_ptr<EngineStream> s(
        ::grpc::internal::ClientReaderWriterFactory<::grpc::ByteBuffer, ::grpc::ByteBuffer>::Create(
            ch_.get(), m, ctx));
    return std::make_unique<EngineClientStream<Out, In>>(ctx, std::move(s));
  }

  // The request is encoded before this returns, so it need not outlive the call.
  template <class In>
  StreamResult<ClientStream<In>> OpenWith(const RpcMethod& m, ::grpc::ClientContext* ctx,
                                          const pb::Subscribe& req) {
    auto s = Open<pb::Subscribe, In>(m, ctx);
    // Dereferenced unchecked because Open always yields a stream.
    auto& st = **s;
    // A failed send or close shows as the call's status on the first Recv.
    if (auto err = st.Send(req); !err) st.CloseSend();
    // Narrows the two-way stream to its receiving interface; the virtual destructor still runs the
    // full cleanup.
    return std::unique_ptr<ClientStream<In>>(std::move(*s));
  }

  std::shared_ptr<::grpc::ChannelInterface> ch_;
  // RpcMethod keeps the pointer to the path rather than a copy, which suits string literals. The
  // kind must fit the helper used above: NORMAL_RPC goes through Unary, BIDI_STREAMING through
  // Open and SERVER_STREAMING through OpenWith.
  const RpcMethod kSendEvent{"/torvan.torvan/SendEvent", RpcMethod::NORMAL_RPC};
  const RpcMethod kEventsStream{"/torvan.torvan/SendEventsStream", RpcMethod::BIDI_STREAMING};
  const RpcMethod kSubEvents{"/torvan.torvan/SubscribeToEvents", RpcMethod::SERVER_STREAMING};
  const RpcMethod kSubRequests{"/torvan.torvan/SubscribeToRequests", RpcMethod::SERVER_STREAMING};
  const RpcMethod kSendRequest{"/torvan.torvan/SendRequest", RpcMethod::NORMAL_RPC};
  const RpcMethod kSendResponse{"/torvan.torvan/SendResponse", RpcMethod::NORMAL_RPC};
  const RpcMethod kSendQueue{"/torvan.torvan/SendQueueMessage", RpcMethod::NORMAL_RPC};
  const RpcMethod kBatch{"/torvan.torvan/SendQueueMessagesBatch", RpcMethod::NORMAL_RPC};
  const RpcMethod kReceive{"/torvan.torvan/ReceiveQueueMessages", RpcMethod::NORMAL_RPC};
  const RpcMethod kQueueStream{"/torvan.torvan/StreamQueueMessage", RpcMethod::BIDI_STREAMING};
  const RpcMethod kAckAll{"/torvan.torvan/AckAllQueueMessages", RpcMethod::NORMAL_RPC};
  const RpcMethod kPing{"/torvan.torvan/Ping", RpcMethod::NORMAL_RPC};
  const RpcMethod kDownstream{"/torvan.torvan/QueuesDownstream", RpcMethod::BIDI_STREAMING};
  const RpcMethod kUpstream{"/torvan.torvan/QueuesUpstream", RpcMethod::BIDI_STREAMING};
  const RpcMethod kQueuesInfo{"/torvan.torvan/QueuesInfo", RpcMethod::NORMAL_RPC};
};

}  // namespace

// Makes no call, so an unreachable server shows only in the first operation.
std::shared_ptr<TorvanClient> NewTorvanClient(std::shared_ptr<::grpc::ChannelInterface> channel) {
  return std::make_shared<Stub>(std::move(channel));
}

}  // namespace torvan::protobuf::grpc
