// The gRPC queue methods over the pattern service on both brokers in
// process: a message sent is pulled once, ack-all of an empty queue takes
// nothing, and the single-message stream hands out the next message and
// ends by itself after its queue side is done.
#include <cstdio>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "../engine/brokers.h"
#include "connectors/array_service.h"
#include "connectors/grpc/server.h"
#include "connectors/rest/server.h"
#include "connectors/testing.h"
#include "protobuf/grpc/client.h"
#include "services/array/array.h"

namespace torvan::connectors {
namespace {

namespace t = connectors::testing;
namespace pb = torvan::protobuf;
namespace pg = torvan::protobuf::grpc;

struct Env {
  tests::engine::Brokers brokers;
  services::array::ArrayPtr a;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<rest::Server> rest;
  std::shared_ptr<pg::TorvanClient> client;
  Env() {
    if (!brokers.ok) return;
    services::array::StartOptions o;
    o.processServices = false;
    auto r = services::array::Start(base::Context::Background(), brokers.cfg, o);
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    if (!r) return;
    a = *r;
    auto cfg = *brokers.cfg;
    cfg.Connectors.Grpc.Port = "0";
    Services s{brokers.cfg, std::make_shared<t::FakeBroker>(true), nullptr, nullptr, std::make_shared<ArrayService>(a)};
    auto g = grpc::NewServer(s, cfg);
    EXPECT_TRUE(g) << (g ? "" : g.error().Text());
    if (!g) return;
    server = std::move(*g);
    cfg.Connectors.Rest.Port = "0";
    auto h = rest::NewServer(s, &cfg);
    EXPECT_TRUE(h) << (h ? "" : h.error().Text());
    if (h) rest = std::move(*h);
    client = pg::NewTorvanClient(::grpc::CreateChannel("127.0.0.1:" + std::to_string(server->BoundPort()),
                                                       ::grpc::InsecureChannelCredentials()));
  }
  ~Env() {
    if (server) server->Close();
    if (rest) rest->Close();
    if (a) a->Close();
  }
};

pb::QueueMessage Message(const std::string& channel, const std::string& body) {
  pb::QueueMessage m;
  m.ClientID = "api-test";
  m.Channel = channel;
  m.Body = body;
  return m;
}

TEST(ApiGrpcQueues, SendPullAckAllAndSingleMessageStream) {
  Env e;
  ASSERT_TRUE(e.client) << e.brokers.err;
  {
    ::grpc::ClientContext c;
    auto r = e.client->SendQueueMessage(&c, Message("api.q1", "hello"));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_FALSE(r->IsError) << r->Error;
  }
  {
    ::grpc::ClientContext c;
    pb::ReceiveQueueMessagesRequest req;
    req.ClientID = "api-test";
    req.Channel = "api.q1";
    req.MaxNumberOfMessages = 5;
    req.WaitTimeSeconds = 1;
    auto r = e.client->ReceiveQueueMessages(&c, req);
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->Messages.size(), 1u) << r->Error;
    EXPECT_EQ(std::string(r->Messages[0].Body), "hello");
  }
  {
    ::grpc::ClientContext c;
    pb::AckAllQueueMessagesRequest req;
    req.ClientID = "api-test";
    req.Channel = "api.q1";
    req.WaitTimeSeconds = 1;
    auto r = e.client->AckAllQueueMessages(&c, req);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->AffectedMessages, 0u);
  }
  {
    ::grpc::ClientContext c;
    ASSERT_TRUE(e.client->SendQueueMessage(&c, Message("api.q2", "streamed")));
  }
  ::grpc::ClientContext sc;
  auto st = e.client->StreamQueueMessage(&sc);
  ASSERT_TRUE(st);
  pb::StreamQueueMessagesRequest get;
  get.RequestID = "g1";
  get.ClientID = "api-test";
  get.Channel = "api.q2";
  get.StreamRequestTypeData = pb::StreamRequestType::ReceiveMessage;
  get.VisibilitySeconds = 10;
  get.WaitTimeSeconds = 2;
  ASSERT_FALSE((*st)->Send(get));
  auto got = (*st)->Recv();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_FALSE(got->IsError) << got->Error;
  ASSERT_TRUE(got->Message);
  EXPECT_EQ(std::string(got->Message->Body), "streamed");
  pb::StreamQueueMessagesRequest ack;
  ack.RequestID = "a1";
  ack.ClientID = "api-test";
  ack.Channel = "api.q2";
  ack.StreamRequestTypeData = pb::StreamRequestType::AckMessage;
  ack.RefSequence = got->Message->Attributes ? got->Message->Attributes->Sequence : 0;
  ASSERT_FALSE((*st)->Send(ack));
  // The acknowledgement settles the message: the queue side is done and the
  // call ends by itself, after whatever answer it still had.
  for (;;) {
    auto r = (*st)->Recv();
    if (!r) {
      EXPECT_TRUE(r.error().Is(base::ErrEOF)) << r.error().Text();
      break;
    }
  }
}

// The envelope of a JSON POST made with curl.
nlohmann::json Post(int port, const std::string& path, const std::string& body) {
  std::string cmd = "curl -s -m 20 -X POST -H 'Content-Type: application/json' -d '" + body + "' http://127.0.0.1:" +
                    std::to_string(port) + path;
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return nlohmann::json::parse(out, nullptr, false);
}

TEST(ApiGrpcQueues, RestSendAndReceive) {
  if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  Env e;
  ASSERT_TRUE(e.rest) << e.brokers.err;
  int port = e.rest->BoundPort();
  auto sent = Post(port, "/queue/send", R"({"ClientID":"rest","Channel":"api.rest","BodyString":"via rest"})");
  ASSERT_TRUE(sent.is_object()) << sent;
  EXPECT_EQ(sent["is_error"], false) << sent;
  auto got = Post(port, "/queue/receive",
                  R"({"ClientID":"rest","Channel":"api.rest","MaxNumberOfMessages":2,"WaitTimeSeconds":1})");
  ASSERT_TRUE(got.is_object()) << got;
  ASSERT_EQ(got["is_error"], false) << got;
  ASSERT_EQ(got["data"]["Messages"].size(), 1u) << got;
  EXPECT_EQ(got["data"]["Messages"][0]["Channel"], "api.rest") << got;
}

}  // namespace
}  // namespace torvan::connectors
