// Both embedded brokers on a file store in a temporary directory, queue
// clients over the configuration's pipe, and a driver for one
// single-message stream.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "base/chan.h"
#include "base/context.h"
#include "base/go.h"
#include "base/timer.h"
#include "config/config.h"
#include "pkg/client/queue_client.h"
#include "services/array/testing/brokers.h"

namespace torvan::tests::queue_stream {

namespace base = torvan::base;
namespace client = torvan::pkg::client;
namespace pb = torvan::protobuf;
using namespace std::chrono_literals;

class Brokers : public services::array::testing::Brokers {
 public:
  Brokers()
      : services::array::testing::Brokers({.store = services::array::testing::Store::kFile, .name = "queue-stream"}) {
    if (ok) queueCfg = std::make_shared<const config::QueueConfig>(cfg->Queue);
  }

  client::QueueClientPtr Client(const std::string& id) {
    auto c = client::NewQueueClient(ClientOptions(id), queueCfg);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
    return c ? *c : nullptr;
  }

  client::QueueConfigPtr queueCfg;
};

// One stream on `c`, run in a task, with the queues an API method gives it.
class Stream {
 public:
  explicit Stream(client::QueueClientPtr c, client::QueueStreamMiddlewareFunc hook = nullptr) : c_(std::move(c)) {
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    base::Go([this, hook] {
      c_->StreamQueueMessage(ctx_, requests, responses, done, hook);
      ended_.Close();
    });
  }
  ~Stream() {
    cancel_();
    ended_.RecvUntil(base::DeadlineIn(20s));
  }

  void Send(pb::StreamQueueMessagesRequest r) {
    if (r.ClientID.empty()) r.ClientID = "stream-client";
    requests->Offer(std::move(r), base::Context(), base::DeadlineIn(5s));
  }
  // The next response, or none within `wait`.
  std::optional<pb::StreamQueueMessagesResponse> Next(base::Duration wait = 5s) {
    auto r = responses->Pop(base::Context(), base::DeadlineIn(wait));
    if (!r) return std::nullopt;
    return std::move(*r);
  }
  // True once the stream signalled done within `wait`.
  bool Done(base::Duration wait = 5s) { return done->Pop(base::Context(), base::DeadlineIn(wait)).has_value(); }
  // Ends the stream's context (the client went away) and waits for its end.
  bool Cancel() {
    cancel_();
    return ended_.RecvUntil(base::DeadlineIn(20s)).status == base::ChanStatus::kClosed;
  }

  client::SubQueuePtr<pb::StreamQueueMessagesRequest> requests =
      std::make_shared<client::SubQueue<pb::StreamQueueMessagesRequest>>(1);
  client::SubQueuePtr<pb::StreamQueueMessagesResponse> responses =
      std::make_shared<client::SubQueue<pb::StreamQueueMessagesResponse>>(1);
  client::SubQueuePtr<bool> done = std::make_shared<client::SubQueue<bool>>(1);

 private:
  client::QueueClientPtr c_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Chan<base::Unit> ended_ = base::MakeChan<base::Unit>(0);
};

inline pb::StreamQueueMessagesRequest Receive(std::string queue, int visibility = 0, int wait = 0) {
  pb::StreamQueueMessagesRequest r;
  r.RequestID = "receive-" + queue;
  r.StreamRequestTypeData = pb::StreamRequestType::ReceiveMessage;
  r.Channel = std::move(queue);
  r.VisibilitySeconds = visibility;
  r.WaitTimeSeconds = wait;
  return r;
}

inline pb::StreamQueueMessagesRequest Settle(pb::StreamRequestType t, uint64_t seq = 0) {
  pb::StreamQueueMessagesRequest r;
  r.StreamRequestTypeData = t;
  r.RefSequence = seq;
  return r;
}

inline pb::QueueMessage Message(std::string queue, std::string body, pb::QueueMessagePolicy policy = {}) {
  pb::QueueMessage m;
  m.ClientID = "producer";
  m.Channel = std::move(queue);
  m.Body = pb::Bytes(body);
  m.Policy = policy;
  return m;
}

}  // namespace torvan::tests::queue_stream
