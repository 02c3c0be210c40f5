// The queue methods of the API servers over the pattern service on both
// brokers in process (file store): a message sent is pulled once, ack-all of
// an empty queue takes nothing, the single-message stream hands out the next
// message and ends by itself once it is settled; batches up one upstream and
// transactions settled over one downstream; REST send and receive. The
// WebSocket queue stream is in ws_queues_test.cpp.
#include <cstdio>
#include <map>
#include <set>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "connectors/array_service.h"
#include "connectors/grpc/server.h"
#include "connectors/rest/server.h"
#include "connectors/testing.h"
#include "pkg/entities/errors.h"
#include "protobuf/grpc/client.h"
#include "services/array/testing/array.h"
#include "queues_env.h"

namespace torvan::connectors {
namespace {

namespace t = connectors::testing;
namespace pb = torvan::protobuf;
namespace pg = torvan::protobuf::grpc;
namespace entities = torvan::pkg::entities;
namespace at = services::array::testing;
using namespace api_test;

TEST(ApiGrpcQueues, SendPullAckAllAndSingleMessageStream) {
  Env e;
  ASSERT_TRUE(e.client);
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

// A client context that gives up after 30 s, so a lost answer fails the
// test instead of hanging it.
int64_t Seq(const pb::QueueMessage& m) { return m.Attributes ? static_cast<int64_t>(m.Attributes->Sequence) : -1; }


// Batches up one stream, answered per batch whatever their order; then one
// downstream stream settles a transaction message by message (ack, nack
// back to its queue, a refused and a good re-queue), a request naming no
// transaction is answered with the handler's error, and the client going
// away mid-transaction gives the message still held back to its queue. Each
// message ends up exactly once where its settlement sent it.
TEST(ApiGrpcQueues, UpstreamBatchesThenDownstreamTransactions) {
  Env e;
  ASSERT_TRUE(e.client);
  const std::string q = "api.down", requeued = "api.requeued";
  {
    auto c = Ctx();
    auto up = e.client->QueuesUpstream(c.get());
    ASSERT_TRUE(up);
    pb::QueuesUpstreamRequest good;
    good.RequestID = "u1";
    for (const char* b : {"m1", "m2", "m3", "m4"}) good.Messages.push_back(Message(q, b));
    pb::QueuesUpstreamRequest mixed;
    mixed.RequestID = "u2";
    mixed.Messages.push_back(Message("bad channel", "lost"));
    mixed.Messages.push_back(Message("api.other", "other"));
    pb::QueuesUpstreamRequest empty;
    empty.RequestID = "u3";
    for (const auto* r : {&good, &mixed, &empty}) ASSERT_FALSE((*up)->Send(*r));
    std::map<std::string, pb::QueuesUpstreamResponse> got;
    for (int i = 0; i < 3; i++) {
      auto r = (*up)->Recv();
      ASSERT_TRUE(r) << r.error().Text();
      got[r->RefRequestID] = *r;
    }
    ASSERT_EQ(got.size(), 3u);
    EXPECT_FALSE(got["u1"].IsError) << got["u1"].Error;
    ASSERT_EQ(got["u1"].Results.size(), 4u);
    for (const auto& r : got["u1"].Results) EXPECT_FALSE(r.IsError) << r.Error;
    // A bad message fails alone, inside its own result.
    EXPECT_FALSE(got["u2"].IsError) << got["u2"].Error;
    ASSERT_EQ(got["u2"].Results.size(), 2u);
    EXPECT_TRUE(got["u2"].Results[0].IsError);
    EXPECT_FALSE(got["u2"].Results[1].IsError) << got["u2"].Results[1].Error;
    EXPECT_TRUE(got["u3"].IsError);
    EXPECT_EQ(got["u3"].Error, "no messages to send");
  }

  auto dc = Ctx();
  auto down = e.client->QueuesDownstream(dc.get());
  ASSERT_TRUE(down);
  auto req = [](pb::QueuesDownstreamRequestType t, const std::string& id) {
    pb::QueuesDownstreamRequest r;
    r.RequestID = id;
    r.ClientID = "down";
    r.RequestTypeData = t;
    return r;
  };
  auto get = [&](const std::string& channel, int max, const std::string& id, int waitMs = 5000) {
    auto r = req(pb::QueuesDownstreamRequestType::Get, id);
    r.Channel = channel;
    r.MaxItems = max;
    r.WaitTimeout = waitMs;
    EXPECT_FALSE((*down)->Send(r));
    auto resp = (*down)->Recv();
    EXPECT_TRUE(resp) << resp.error().Text();
    if (!resp) return pb::QueuesDownstreamResponse{};
    EXPECT_EQ(resp->RefRequestId, id);
    EXPECT_FALSE(resp->IsError) << resp->Error;
    return *resp;
  };
  auto t1 = get(q, 4, "g1");
  ASSERT_EQ(t1.Messages.size(), 4u);
  std::vector<std::string> bodies;
  for (const auto& m : t1.Messages) bodies.push_back(Body(m));
  ASSERT_EQ(bodies, (std::vector<std::string>{"m1", "m2", "m3", "m4"}));
  auto settle = [&](pb::QueuesDownstreamRequestType t, const std::string& tx, std::vector<int64_t> seqs,
                    const std::string& target = "") {
    auto r = req(t, "s");
    r.RefTransactionId = tx;
    for (auto s : seqs) r.SequenceRange.push_back(s);
    r.ReQueueChannel = target;
    ASSERT_FALSE((*down)->Send(r));
  };
  settle(pb::QueuesDownstreamRequestType::AckRange, t1.TransactionId, {Seq(t1.Messages[0])});
  settle(pb::QueuesDownstreamRequestType::NAckRange, t1.TransactionId, {Seq(t1.Messages[1])});
  settle(pb::QueuesDownstreamRequestType::ReQueueRange, t1.TransactionId, {Seq(t1.Messages[2])}, "bad.");
  {
    // The refused target is the only settlement answered; m3 stays held.
    auto r = (*down)->Recv();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(r->IsError);
    EXPECT_EQ(r->TransactionId, t1.TransactionId);
    EXPECT_EQ(r->RequestTypeData, pb::QueuesDownstreamRequestType::ReQueueRange);
    EXPECT_EQ(r->Error, entities::ErrInvalidQueueName.Text());
  }
  settle(pb::QueuesDownstreamRequestType::ReQueueRange, t1.TransactionId, {Seq(t1.Messages[2])}, requeued);
  {
    auto r = req(pb::QueuesDownstreamRequestType::AckAll, "x1");
    r.RefTransactionId = "no-such-transaction";
    ASSERT_FALSE((*down)->Send(r));
    auto resp = (*down)->Recv();
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_TRUE(resp->IsError);
    EXPECT_EQ(resp->TransactionId, "no-such-transaction");
    EXPECT_EQ(resp->RefRequestId, "x1");
    EXPECT_EQ(resp->Error, "transaction is completed or transaction id not found");
  }
  // The nacked message is back on its queue, the re-queued one on its target.
  auto t2 = get(q, 1, "g2");
  ASSERT_EQ(t2.Messages.size(), 1u);
  EXPECT_EQ(Body(t2.Messages[0]), "m2");
  settle(pb::QueuesDownstreamRequestType::AckAll, t2.TransactionId, {});
  auto t3 = get(requeued, 1, "g3");
  ASSERT_EQ(t3.Messages.size(), 1u);
  EXPECT_EQ(Body(t3.Messages[0]), "m3");
  settle(pb::QueuesDownstreamRequestType::AckAll, t3.TransactionId, {});
  // Settlements are not answered: a Get that waits out its second on an
  // empty queue (answered empty, without error) lets both acks land first.
  EXPECT_TRUE(get("api.none", 1, "g4", 1000).Messages.empty());

  // The client goes away while t1 still holds m4.
  down->reset();
  EXPECT_EQ(Pull(e, q, 3), (std::vector<std::string>{"m4"}));
  EXPECT_EQ(Pull(e, requeued, 1), (std::vector<std::string>{}));
  EXPECT_EQ(Pull(e, "api.other", 1), (std::vector<std::string>{"other"}));
}

// Asks a single-message stream for the next message of `queue` (visibility
// 600 s) and returns its body ("" on a failure); the stream then holds it.
std::string ReceiveAndHold(pg::Torvan_StreamQueueMessageClient& st, const std::string& queue) {
  pb::StreamQueueMessagesRequest get;
  get.ClientID = "api-test";
  get.Channel = queue;
  get.StreamRequestTypeData = pb::StreamRequestType::ReceiveMessage;
  get.VisibilitySeconds = 600;
  get.WaitTimeSeconds = 5;
  EXPECT_FALSE(st.Send(get));
  auto got = st.Recv();
  EXPECT_TRUE(got && got->Message) << (got ? got->Error : got.error().Text());
  return got && got->Message ? Body(*got->Message) : "";
}

// A client that goes away while its single-message stream holds a message:
// the message is back on its queue at once, long before its visibility time.
TEST(ApiGrpcQueues, SingleMessageStreamCancelledWhileHolding) {
  Env e;
  ASSERT_TRUE(e.client);
  {
    auto c = Ctx();
    ASSERT_TRUE(e.client->SendQueueMessage(c.get(), Message("api.held", "held")));
  }
  {
    auto c = Ctx();
    auto st = e.client->StreamQueueMessage(c.get());
    ASSERT_TRUE(st);
    EXPECT_EQ(ReceiveAndHold(**st, "api.held"), "held");
    c->TryCancel();
  }
  EXPECT_EQ(Pull(e, "api.held", 5), (std::vector<std::string>{"held"}));
}

// One single-message stream holds a message (in flight 1, never settled)
// while pulls of 50 drain 2,000 more from the same queue: every one of the
// 2,000 reaches the pulls, none twice; the held one stays with the stream.
TEST(ApiGrpcQueues, PullsDrainBesideAStreamHoldingAMessage) {
  Env e;
  ASSERT_TRUE(e.client);
  const std::string q = "api.drain";
  {
    auto c = Ctx();
    ASSERT_TRUE(e.client->SendQueueMessage(c.get(), Message(q, "held")));
  }
  auto sc = Ctx();
  auto st = e.client->StreamQueueMessage(sc.get());
  ASSERT_TRUE(st);
  ASSERT_EQ(ReceiveAndHold(**st, q), "held");

  constexpr int kN = 2000;
  for (int b = 0; b < kN / 100; b++) {
    pb::QueueMessagesBatchRequest batch;
    for (int i = 0; i < 100; i++) batch.Messages.push_back(Message(q, "m" + std::to_string(b * 100 + i)));
    auto c = Ctx();
    auto r = e.client->SendQueueMessagesBatch(c.get(), batch);
    ASSERT_TRUE(r && !r->HaveErrors);
  }
  std::set<std::string> seen;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (seen.size() < size_t(kN) && std::chrono::steady_clock::now() < deadline)
    for (const auto& b : Pull(e, q, 1, 50)) EXPECT_TRUE(seen.insert(b).second) << "twice: " << b;
  EXPECT_EQ(seen.size(), size_t(kN));
  EXPECT_FALSE(seen.count("held"));
  sc->TryCancel();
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
  ASSERT_TRUE(e.rest);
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
