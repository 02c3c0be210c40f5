// Both brokers on a file store in a temporary directory, shared by every
// test of a program (each test uses queues of its own), and small helpers
// around the queue client.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../engine-client/fixture.h"
#include "pkg/client/queue_client.h"

namespace torvan::tests::engine_queue {

namespace base = torvan::base;
namespace client = torvan::pkg::client;
namespace divo = torvan::broker::client::divo;
namespace pb = torvan::protobuf;
using engine_client::Eventually;
using namespace std::chrono_literals;

class QueueEnv : public ::testing::Environment {
 public:
  void SetUp() override { brokers_ = std::make_unique<engine_client::Brokers>(services::array::testing::Store::kFile); }
  void TearDown() override { brokers_.reset(); }
  static engine_client::Brokers& B() { return *instance->brokers_; }
  static QueueEnv* instance;

 private:
  std::unique_ptr<engine_client::Brokers> brokers_;
};
inline QueueEnv* QueueEnv::instance = nullptr;

inline engine_client::Brokers& B() { return QueueEnv::B(); }

// A queue name no other test uses.
inline std::string Fresh(const std::string& base) {
  static std::atomic<int> n{0};
  return base + "-" + std::to_string(n++);
}

inline client::QueueClientPtr NewClient(const std::string& id, client::QueueConfigPtr cfg = nullptr) {
  auto c = client::NewQueueClient(B().Opts(id), std::move(cfg));
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
  return c ? *c : nullptr;
}

inline pb::QueueMessage Msg(const std::string& queue, const std::string& body, const std::string& id = "") {
  pb::QueueMessage m;
  m.MessageID = id;
  m.ClientID = "sender";
  m.Channel = queue;
  m.Body = body.c_str();
  return m;
}

inline void SendN(client::QueueClient& c, const std::string& queue, int n) {
  for (int i = 0; i < n; i++) {
    auto m = Msg(queue, "m" + std::to_string(i));
    auto r = c.SendQueueMessage(base::Context::Background(), m);
    ASSERT_FALSE(r.IsError) << r.Error;
  }
}

inline pb::ReceiveQueueMessagesResponse Receive(client::QueueClient& c, const std::string& queue, int max, int wait,
                                                bool peek = false,
                                                const base::Context& ctx = base::Context::Background()) {
  pb::ReceiveQueueMessagesRequest req;
  req.ClientID = "reader";
  req.Channel = queue;
  req.MaxNumberOfMessages = max;
  req.WaitTimeSeconds = wait;
  req.IsPeak = peek;
  auto r = c.ReceiveQueueMessages(ctx, req);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return r ? *r : pb::ReceiveQueueMessagesResponse{};
}

// Every message stored on a streaming channel up to and including the one
// whose MessageID is `marker`, decoded (a plain subscription from the first
// message, which takes nothing from the queue's group).
inline std::vector<pb::QueueMessage> StoredUntil(client::QueueClient& c, const std::string& subject,
                                                 const std::string& marker) {
  struct Got {
    base::Mutex mu;
    std::vector<pb::QueueMessage> msgs;
  };
  auto got = std::make_shared<Got>();
  auto sub = c.QueueConn()->Subscribe(
      subject,
      [got](const divo::MsgPtr& m) {
        auto q = client::unmarshalToQueueMessage(m->Data, m->Timestamp, m->Sequence);
        std::lock_guard l(got->mu);
        if (q) got->msgs.push_back(*q);
      },
      {divo::DeliverAllAvailable()});
  EXPECT_TRUE(sub.has_value());
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard l(got->mu);
    for (auto& m : got->msgs)
      if (m.MessageID == marker) return true;
    return false;
  }));
  if (sub) (void)(*sub)->Close();
  std::lock_guard l(got->mu);
  std::vector<pb::QueueMessage> out;
  for (auto& m : got->msgs) {
    out.push_back(m);
    if (m.MessageID == marker) break;
  }
  return out;
}

// Sends a marker message on `queue` (through c) and returns what was stored
// on it before the marker.
inline std::vector<pb::QueueMessage> StoredBefore(client::QueueClient& c, const std::string& queue) {
  static std::atomic<int> n{0};
  auto marker = Msg(queue, "marker", "marker-" + std::to_string(n++));
  auto r = c.SendQueueMessage(base::Context::Background(), marker);
  EXPECT_FALSE(r.IsError) << r.Error;
  auto all = StoredUntil(c, client::QueueSubject(queue), marker.MessageID);
  if (!all.empty()) all.pop_back();
  return all;
}

}  // namespace torvan::tests::engine_queue
