// The pattern service on both brokers in process (file store) behind a gRPC
// and a REST server, with a gRPC client, and small helpers of the queue API
// tests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "connectors/array_service.h"
#include "connectors/grpc/server.h"
#include "connectors/rest/server.h"
#include "connectors/testing.h"
#include "protobuf/grpc/client.h"
#include "services/array/testing/array.h"

namespace torvan::connectors::api_test {

namespace t = connectors::testing;
namespace pb = torvan::protobuf;
namespace pg = torvan::protobuf::grpc;
namespace at = services::array::testing;

// The pattern service on both brokers (file store), behind a gRPC and a REST
// server, and a gRPC client; a failed start is reported as a failure.
struct Env {
  at::ArrayOnBrokers f{{}, {.store = at::Store::kFile, .name = "api-queues"}};
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<rest::Server> rest;
  std::shared_ptr<pg::TorvanClient> client;
  // tweak: changes to the API servers' configuration.
  explicit Env(const std::function<void(config::Config&)>& tweak = {}) {
    if (!f.a) {
      ADD_FAILURE() << f.err.Text();
      return;
    }
    auto cfg = *f.brokers.cfg;
    if (tweak) tweak(cfg);
    cfg.Connectors.Grpc.Port = "0";
    Services s{f.brokers.cfg, std::make_shared<t::FakeBroker>(true), nullptr, nullptr,
               std::make_shared<ArrayService>(f.a)};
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
  }
};

inline pb::QueueMessage Message(const std::string& channel, const std::string& body) {
  pb::QueueMessage m;
  m.ClientID = "api-test";
  m.Channel = channel;
  m.Body = body;
  return m;
}

inline std::unique_ptr<::grpc::ClientContext> Ctx() {
  auto c = std::make_unique<::grpc::ClientContext>();
  c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  return c;
}

inline std::string Body(const pb::QueueMessage& m) { return std::string(m.Body); }

// The bodies a pull of up to `max` from `channel` finds within `wait` seconds.
inline std::vector<std::string> Pull(Env& e, const std::string& channel, int wait, int max = 10) {
  auto c = Ctx();
  pb::ReceiveQueueMessagesRequest req;
  req.ClientID = "api-test";
  req.Channel = channel;
  req.MaxNumberOfMessages = max;
  req.WaitTimeSeconds = wait;
  auto r = e.client->ReceiveQueueMessages(c.get(), req);
  EXPECT_TRUE(r) << r.error().Text();
  std::vector<std::string> out;
  if (r)
    for (const auto& m : r->Messages) out.push_back(Body(m));
  return out;
}

}  // namespace torvan::connectors::api_test
