// Runs tests/node/interop.js against a test implementation of TorvanServer
// served by the gRPC binding with server reflection on.
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/server_builder.h>

#include "protobuf/grpc/schema.h"
#include "protobuf/grpc/service.h"

namespace torvan::protobuf::grpc {
namespace {

using base::Error;
using base::Result;

class InteropServer final : public TorvanServer {
 public:
  Result<pb::PingResult> Ping(UnaryCall*, pb::Empty*) override {
    pb::PingResult r;
    r.Host = "interop-host";
    r.Version = "v-test";
    r.ServerStartTime = 1700000000;
    return r;
  }
  Result<pb::Result> SendEvent(UnaryCall*, pb::Event* e) override {
    if (e->Channel == "fail") return base::Unexpected(StatusError(Code::kInternal, "Error 999: refused"));
    pb::Result r;
    r.EventID = e->EventID;
    r.Sent = true;
    // Echo what arrived so the client can check the body and the tags.
    auto tag = e->Tags.find("k");
    r.Error = e->Channel + "|" + std::to_string(e->Body.size()) + "|" +
              (tag == e->Tags.end() ? "" : tag->second);
    if (e->Body != std::string("\x00\x01\x02\xff", 4)) r.Error += "|bad body";
    return r;
  }
  Error SubscribeToEvents(pb::Subscribe* sub, Torvan_SubscribeToEventsServer& s) override {
    for (uint64_t i = 1; i <= 3; ++i) {
      pb::EventReceive ev;
      ev.EventID = "r" + std::to_string(i);
      ev.Channel = sub->Channel;
      ev.Sequence = i;
      ev.Body = "payload";
      if (auto err = s.Send(ev)) return err;
    }
    return {};
  }

  Error Unimplemented() { return StatusError(Code::kUnimplemented, "not in this test"); }
  Result<pb::AckAllQueueMessagesResponse> AckAllQueueMessages(UnaryCall*, pb::AckAllQueueMessagesRequest*) override { return base::Unexpected(Unimplemented()); }
  Error QueuesDownstream(Torvan_QueuesDownstreamServer&) override { return Unimplemented(); }
  Result<pb::QueuesInfoResponse> QueuesInfo(UnaryCall*, pb::QueuesInfoRequest*) override { return base::Unexpected(Unimplemented()); }
  Error QueuesUpstream(Torvan_QueuesUpstreamServer&) override { return Unimplemented(); }
  Result<pb::ReceiveQueueMessagesResponse> ReceiveQueueMessages(UnaryCall*, pb::ReceiveQueueMessagesRequest*) override { return base::Unexpected(Unimplemented()); }
  Error SendEventsStream(Torvan_SendEventsStreamServer&) override { return Unimplemented(); }
  Result<pb::SendQueueMessageResult> SendQueueMessage(UnaryCall*, pb::QueueMessage*) override { return base::Unexpected(Unimplemented()); }
  Result<pb::QueueMessagesBatchResponse> SendQueueMessagesBatch(UnaryCall*, pb::QueueMessagesBatchRequest*) override { return base::Unexpected(Unimplemented()); }
  Result<pb::Response> SendRequest(UnaryCall*, pb::Request*) override { return base::Unexpected(Unimplemented()); }
  Result<pb::Empty> SendResponse(UnaryCall*, pb::Response*) override { return base::Unexpected(Unimplemented()); }
  Error StreamQueueMessage(Torvan_StreamQueueMessageServer&) override { return Unimplemented(); }
  Error SubscribeToRequests(pb::Subscribe*, Torvan_SubscribeToRequestsServer&) override { return Unimplemented(); }
};

TEST(NodeInteropTest, GenericClientAndReflectionClient) {
  const std::filesystem::path dir = TORVAN_NODE_DIR;
  for (const char* pkg : {"@grpc/grpc-js", "@grpc/proto-loader", "grpc-js-reflection-client"})
    if (!std::filesystem::exists(dir / "node_modules" / pkg))
      GTEST_SKIP() << "npm package " << pkg << " is not installed (scripts/install-deps.sh)";
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";

  ASSERT_FALSE(EnableServerReflection());
  InteropServer impl;
  auto svc = NewTorvanService(&impl);
  ::grpc::ServerBuilder b;
  int port = 0;
  b.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
    auto server = svc->BuildAndStart(b);
  ASSERT_TRUE(server);
  ASSERT_GT(port, 0);

  std::string cmd = "cd '" + dir.string() + "' && timeout 60 node interop.js 127.0.0.1:" +
                    std::to_string(port) + " '" TORVAN_PROTO_FILE "' 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = pclose(p);
  svc->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  for (const char* line : {"ok ping", "ok send event\n", "ok send event error", "ok subscribe to events",
                           "ok reflection services", "ok reflection methods",
                           "ok reflection file service", "ok reflection file types"})
    EXPECT_NE(out.find(line), std::string::npos) << "missing '" << line << "' in:\n" << out;
}

}  // namespace
}  // namespace torvan::protobuf::grpc
