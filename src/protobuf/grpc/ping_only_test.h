// A TorvanServer for tests where only Ping matters: every other method
// answers code 12.
#pragma once

#include "protobuf/grpc/service.h"

namespace torvan::protobuf::grpc::testutil {

// Only Ping answers; the streaming operations of the sync interface are never
// reached once callback streams are registered.
class PingOnly final : public TorvanServer {
 public:
  // Builds the one refusal used by the other methods: kUnimplemented, which is 12, with the text
  // "no". Unary methods wrap it in Unexpected because they return a Result; streaming methods
  // return it as it is.
  base::Error No() { return StatusError(Code::kUnimplemented, "no"); }
  // Reads neither argument, so null pointers would do. Only Host is set, and the other fields keep
  // their defaults; a successful result is therefore enough to show that the server answered.
  base::Result<pb::PingResult> Ping(UnaryCall*, pb::Empty*) override {
    pb::PingResult r;
    r.Host = "h";
    return r;
  }
  base::Result<pb::AckAllQueueMessagesResponse> AckAllQueueMessages(UnaryCall*, pb::AckAllQueueMessagesRequest*) override { return base::Unexpected(No()); }
  // Returns at once without reading from or writing to the stream, so a client would get the error
  // and no records.
  base::Error QueuesDownstream(Torvan_QueuesDownstreamServer&) override { return No(); }
  base::Result<pb::QueuesInfoResponse> QueuesInfo(UnaryCall*, pb::QueuesInfoRequest*) override { return base::Unexpected(No()); }
  base::Error QueuesUpstream(Torvan_QueuesUpstreamServer&) override { return No(); }
  base::Result<pb::ReceiveQueueMessagesResponse> ReceiveQueueMessages(UnaryCall*, pb::ReceiveQueueMessagesRequest*) override { return base::Unexpected(No()); }
  base::Result<pb::Result> SendEvent(UnaryCall*, pb::Event*) override { return base::Unexpected(No()); }
  base::Error SendEventsStream(Torvan_SendEventsStreamServer&) override { return No(); }
  base::Result<pb::SendQueueMessageResult> SendQueueMessage(UnaryCall*, pb::QueueMessage*) override { return base::Unexpected(No()); }
  base::Result<pb::QueueMessagesBatchResponse> SendQueueMessagesBatch(UnaryCall*, pb::QueueMessagesBatchRequest*) override { return base::Unexpected(No()); }
  base::Result<pb::Response> SendRequest(UnaryCall*, pb::Request*) override { return base::Unexpected(No()); }
  base::Result<pb::Empty> SendResponse(UnaryCall*, pb::Response*) override { return base::Unexpected(No()); }
  base::Error StreamQueueMessage(Torvan_StreamQueueMessageServer&) override { return No(); }
  // The subscription is ignored: whatever channel it names, the answer is the same error.
  base::Error SubscribeToEvents(pb::Subscribe*, Torvan_SubscribeToEventsServer&) override { return No(); }
  base::Error SubscribeToRequests(pb::Subscribe*, Torvan_SubscribeToRequestsServer&) override { return No(); }
};

}  // namespace torvan::protobuf::grpc::testutil
