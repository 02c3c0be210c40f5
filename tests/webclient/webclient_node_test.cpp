// The web client and Node's @grpc/grpc-js on one pattern service over both
// brokers in process: what one side sends the other receives, and access
// rules hold for the gRPC client whatever identifier it gives. Skipped when
// node or the packages are missing.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/go.h"
#include "base/timer.h"
#include "connectors/array_service.h"
#include "connectors/grpc/server.h"
#include "connectors/testing.h"
#include "pkg/entities/errors.h"
#include "services/api/actions/client.h"
#include "services/array/testing/array.h"
#include "services/authorization/authorization.h"
#include "services/broker/broker.h"

namespace torvan::services::api::actions {
namespace {

namespace at = services::array::testing;
namespace ct = connectors::testing;
using rec::Json;

bool NodeMissing(std::string* why) {
  const std::filesystem::path mods = TORVAN_WEBCLIENT_DIR "/../node/node_modules";
  for (const char* p : {"@grpc/grpc-js", "@grpc/proto-loader"})
    if (!std::filesystem::exists(mods / p)) {
      *why = std::string("npm package ") + p + " is not installed";
      return true;
    }
  if (std::system("node --version >/dev/null 2>&1") != 0) {
    *why = "node is not installed";
    return true;
  }
  return false;
}

// One run of the peer script; lines are read as they come.
class Peer {
 public:
  Peer(int port, const std::vector<std::string>& args) {
    std::string cmd = "timeout 60 node '" TORVAN_WEBCLIENT_DIR "/peer.js' 127.0.0.1:" + std::to_string(port) +
                      " '" TORVAN_PROTO_FILE "'";
    for (const auto& a : args) cmd += " '" + a + "'";
    p_ = popen((cmd + " 2>&1").c_str(), "r");
  }
  ~Peer() {
    if (p_) pclose(p_);
  }
  // The next line without its end, or "" at the end of the output.
  std::string Line() {
    char buf[4096];
    if (!p_ || !fgets(buf, sizeof buf, p_)) return "";
    std::string l(buf);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    return l;
  }

 private:
  FILE* p_ = nullptr;
};

std::string RunPeer(int port, const std::vector<std::string>& args) { return Peer(port, args).Line(); }

struct Env {
  at::ArrayOnBrokers f;
  std::unique_ptr<connectors::grpc::Server> server;
  InternalClientPtr web = NewInternalClient();
  std::shared_ptr<broker::Service> broker;
  int port = 0;

  explicit Env(array::StartOptions o = {}) : f(std::move(o), {.store = at::Store::kFile, .name = "webclient-node"}) {
    if (!f.a) return;
    auto cfg = *f.brokers.cfg;
    cfg.Connectors.Grpc.Port = "0";
    connectors::Services s{f.brokers.cfg, std::make_shared<ct::FakeBroker>(true), nullptr, nullptr,
                           std::make_shared<connectors::ArrayService>(f.a)};
    auto g = connectors::grpc::NewServer(s, cfg);
    EXPECT_TRUE(g) << (g ? "" : g.error().Text());
    if (!g) return;
    server = std::move(*g);
    port = server->BoundPort();
    broker = broker::Service::New(f.brokers.cfg);
    EXPECT_FALSE(web->Init(f.ctx, f.a, broker));
    web->updateBrokerState(true);
  }
  ~Env() {
    if (server) server->Close();
  }

  template <class R>
  R Parse(std::string_view type, const Json& data) {
    R r;
    rec::Request env;
    env.SetType(std::string(type)).SetData(data);
    base::Error err = r.ParseRequest(env);
    EXPECT_FALSE(err) << err.Text();
    return r;
  }
};

#define REQUIRE_ENV(e)                          \
  ASSERT_TRUE((e).f.a) << (e).f.err.Text();     \
  ASSERT_TRUE((e).server)

TEST(WebClientNode, QueuesBothWays) {
  std::string why;
  if (NodeMissing(&why)) GTEST_SKIP() << why;
  Env e;
  REQUIRE_ENV(e);
  // Web client sends, gRPC receives.
  auto sent = e.web->SendQueueMessage(
      e.f.ctx, e.Parse<rec::SendQueueMessageRequest>(rec::kSendQueueMessage, {{"channel", "wn.q1"}, {"body", "hello"}}));
  ASSERT_TRUE(sent) << sent.error().Text();
  std::string got = RunPeer(e.port, {"receive", "wn.q1"});
  EXPECT_EQ(got.rfind("got 1 hello torvan-web-client ", 0), 0u) << got;

  // gRPC sends, web client peeks then receives, with millisecond times.
  ASSERT_EQ(RunPeer(e.port, {"send", "wn.q2", R"({"k":[1,2]})"}).rfind("sent ", 0), 0u);
  auto peek = e.web->ReceiveQueueMessages(
      e.f.ctx, e.Parse<rec::ReceiveQueueMessagesRequest>(rec::kReceiveQueueMessages,
                                                         {{"channel", "wn.q2"}, {"count", 5}, {"isPeek", true}}));
  ASSERT_TRUE(peek) << peek.error().Text();
  ASSERT_EQ(peek->size(), 1u);
  auto recv = e.web->ReceiveQueueMessages(
      e.f.ctx, e.Parse<rec::ReceiveQueueMessagesRequest>(rec::kReceiveQueueMessages, {{"channel", "wn.q2"}, {"count", 5}}));
  ASSERT_TRUE(recv) << recv.error().Text();
  ASSERT_EQ(recv->size(), 1u);
  EXPECT_EQ((*recv)[0].Body, Json::parse(R"({"k":[1,2]})"));
  EXPECT_EQ((*recv)[0].ClientId, "node-peer");
  int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE((*recv)[0].Timestamp, nowMs);
  EXPECT_GT((*recv)[0].Timestamp, nowMs - 60'000);
  EXPECT_EQ(RunPeer(e.port, {"receive", "wn.q2"}), "got 0 - - 0");

  // The purge count.
  for (const char* b : {"a", "b"}) ASSERT_EQ(RunPeer(e.port, {"send", "wn.q3", b}).rfind("sent ", 0), 0u);
  auto purged = e.web->PurgeQueueChannel(
      e.f.ctx, e.Parse<rec::PurgeQueueChannelRequest>(rec::kPurgeQueueChannel, {{"channel", "wn.q3"}}));
  ASSERT_TRUE(purged) << purged.error().Text();
  EXPECT_EQ(purged->Count, 2u);
}

TEST(WebClientNode, EventsCommandsAndQueries) {
  std::string why;
  if (NodeMissing(&why)) GTEST_SKIP() << why;
  Env e;
  REQUIRE_ENV(e);
  // Events and events store reach gRPC subscribers.
  for (bool store : {false, true}) {
    SCOPED_TRACE(store ? "events store" : "events");
    std::string channel = store ? "wn.store" : "wn.events";
    Peer sub(e.port, {store ? "store" : "events", channel, "1"});
    ASSERT_EQ(sub.Line(), "ready");
    auto req = e.Parse<rec::SendPubSubMessageRequest>(
        rec::kSendPubSubMessage, {{"channel", channel}, {"body", "to-grpc"}, {"isEvents", !store}});
    ASSERT_FALSE(e.web->SendPubSubMessage(e.f.ctx, req));
    // An event reaches only subscribers that stand when it is sent, and the
    // peer's stream may still be on its way: send again until it sees one.
    auto seen = std::make_shared<std::atomic<bool>>(false);
    auto done = base::MakeChan<base::Unit>(1);
    if (!store)
      base::Go([web = e.web, ctx = e.f.ctx, req, seen, done] {
        for (int i = 0; i < 100 && !seen->load(); i++) {
          base::SleepFor(std::chrono::milliseconds(200));
          if (!seen->load()) (void)web->SendPubSubMessage(ctx, req);
        }
        (void)done.TrySend(base::Unit{});
      });
    EXPECT_EQ(sub.Line(), "event to-grpc");
    seen->store(true);
    if (!store) EXPECT_TRUE(done.RecvUntil(base::DeadlineIn(std::chrono::seconds(5))).ok());
  }

  // A gRPC command reaches the web client's subscription and gets its answer.
  {
    auto [sctx, stop] = base::WithCancel(e.f.ctx);
    auto feed = base::MakeChan<rec::SubscribeCQRSRequestMessage>(1);
    ASSERT_FALSE(e.web->SubscribeToCommands(sctx, "wn.cmd", "", feed, {}));
    Peer cmd(e.port, {"command", "wn.cmd"});
    auto shown = feed.RecvUntil(base::DeadlineIn(std::chrono::seconds(20)));
    ASSERT_TRUE(shown.ok());
    EXPECT_EQ(shown.value->Body, "asked");
    ASSERT_FALSE(e.web->SendCQRSMessageResponse(
        e.f.ctx, e.Parse<rec::SendCQRSMessageResponse>(
                     rec::kSendCQRSMessageResponse, {{"requestId", shown.value->RequestId},
                                                     {"replyChannel", shown.value->ReplyChannel},
                                                     {"body", "ok"},
                                                     {"executed", true}})));
    EXPECT_EQ(cmd.Line(), "response executed=true error=");
    stop();
  }
  // A gRPC query reaches the web client's query subscription.
  {
    auto [sctx, stop] = base::WithCancel(e.f.ctx);
    auto feed = base::MakeChan<rec::SubscribeCQRSRequestMessage>(1);
    ASSERT_FALSE(e.web->SubscribeToQueries(sctx, "wn.qry", "", feed, {}));
    Peer q(e.port, {"query", "wn.qry"});
    auto shown = feed.RecvUntil(base::DeadlineIn(std::chrono::seconds(20)));
    ASSERT_TRUE(shown.ok());
    EXPECT_FALSE(shown.value->IsCommand);
    ASSERT_FALSE(e.web->SendCQRSMessageResponse(
        e.f.ctx, e.Parse<rec::SendCQRSMessageResponse>(
                     rec::kSendCQRSMessageResponse,
                     {{"requestId", shown.value->RequestId}, {"replyChannel", shown.value->ReplyChannel},
                      {"body", "answer"}, {"executed", true}})));
    EXPECT_EQ(q.Line(), "response body=answer");
    stop();
  }
  // The web client's query is answered by a gRPC responder, which sees the
  // timeout in milliseconds.
  {
    Peer responder(e.port, {"respond", "wn.ask"});
    ASSERT_EQ(responder.Line(), "ready");
    auto req = e.Parse<rec::SendCQRSMessageRequest>(rec::kSendCQRSMessageRequest,
                                                    {{"channel", "wn.ask"}, {"body", "q"}, {"timeout", 5}});
    // Asked again while the responder's subscription is still on its way.
    auto r = e.web->SendCQRSMessageRequest(e.f.ctx, req);
    for (int i = 0; i < 3 && !r && r.error().Is(pkg::entities::ErrRequestTimeout); i++)
      r = e.web->SendCQRSMessageRequest(e.f.ctx, req);
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_TRUE(r->Body);
    EXPECT_EQ(*r->Body, "timeout=5000");
    EXPECT_EQ(responder.Line(), "answered");
  }
}

// Under rules that allow nobody the web client still sends and receives,
// while a gRPC client that calls itself "torvan-web-client" is refused.
TEST(WebClientNode, DenyAllRulesAndTheBorrowedIdentifier) {
  std::string why;
  if (NodeMissing(&why)) GTEST_SKIP() << why;
  config::Config c;
  c.Authorization.PolicyData = R"([{"Queues":true,"ClientID":"^nobody$","Channel":"^none$","Read":true}])";
  auto [authz, err] = services::authorization::CreateAuthorizationService(base::Context::Background(), c);
  ASSERT_FALSE(err) << err.Text();
  array::StartOptions o;
  o.authorization = authz;
  Env e(o);
  REQUIRE_ENV(e);
  auto sent = e.web->SendQueueMessage(
      e.f.ctx, e.Parse<rec::SendQueueMessageRequest>(rec::kSendQueueMessage, {{"channel", "wn.locked"}, {"body", "x"}}));
  ASSERT_TRUE(sent) << sent.error().Text();
  auto recv = e.web->ReceiveQueueMessages(
      e.f.ctx,
      e.Parse<rec::ReceiveQueueMessagesRequest>(rec::kReceiveQueueMessages, {{"channel", "wn.locked"}, {"count", 1}}));
  ASSERT_TRUE(recv) << recv.error().Text();
  EXPECT_EQ(recv->size(), 1u);
  std::string refused = RunPeer(e.port, {"send-as-web", "wn.locked"});
  EXPECT_NE(refused.find("Error 412: access denied to resource"), std::string::npos) << refused;
  // The marker does not open the cluster's request channel either.
  auto forged = e.web->SendPubSubMessage(
      e.f.ctx, e.Parse<rec::SendPubSubMessageRequest>(
                   rec::kSendPubSubMessage,
                   {{"channel", "torvan.cluster.internal.requests"}, {"body", "forged"}, {"isEvents", true}}));
  EXPECT_EQ(forged.Text(), pkg::entities::ErrAccessDenied.Text());
}

}  // namespace
}  // namespace torvan::services::api::actions
