// A queue client in memory for the downstream handler: named queues of
// messages with sequences, a gate that holds pulls, and a record of every
// message sent back.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/sync.h"
#include "services/array/downstream.h"

namespace torvan::tests::downstream {

namespace base = torvan::base;
namespace pb = torvan::protobuf;
namespace arr = torvan::services::array;

inline pb::QueueMessage Msg(std::string channel, uint64_t seq, std::string body = "m") {
  pb::QueueMessage m;
  m.MessageID = "id-" + std::to_string(seq);
  m.ClientID = "producer";
  m.Channel = std::move(channel);
  m.Body = std::move(body);
  m.Attributes.emplace();
  m.Attributes->Sequence = seq;
  return m;
}

struct SentBack {
  std::string channel;
  std::vector<uint64_t> seqs;
};

class FakeClient : public arr::DownstreamQueueClient {
 public:
  void Put(const std::string& channel, std::initializer_list<uint64_t> seqs) {
    std::lock_guard l(mu_);
    for (auto s : seqs) queues_[channel].push_back(Msg(channel, s));
  }
  // Pulls wait on the gate until it receives a value (or their context ends).
  void HoldPulls() { gate_ = base::MakeChan<base::Unit>(16); }
  void ReleasePull() { gate_.Send(base::Unit{}); }
  // The next pull reports this error after taking its messages.
  void FailNextPull(std::string err) {
    std::lock_guard l(mu_);
    pullError_ = std::move(err);
  }

  base::Result<pb::ReceiveQueueMessagesResponse> ReceiveQueueMessages(
      const base::Context& ctx, const pb::ReceiveQueueMessagesRequest& req) override {
    pb::ReceiveQueueMessagesResponse r;
    r.RequestID = req.RequestID;
    {
      std::lock_guard l(mu_);
      pulls_.push_back(req);
      auto& q = queues_[req.Channel];
      while (!q.empty() && static_cast<int>(r.Messages.size()) < req.MaxNumberOfMessages) {
        r.Messages.push_back(std::move(q.front()));
        q.pop_front();
      }
    }
    pullStarted.TrySend(base::Unit{});
    if (gate_) gate_.Recv(ctx);  // ends early with the context
    std::lock_guard l(mu_);
    r.MessagesReceived = static_cast<int32_t>(r.Messages.size());
    if (!pullError_.empty()) {
      r.IsError = true;
      r.Error = std::exchange(pullError_, {});
    }
    return r;
  }

  void ProcessBackToQueue(std::string_view channel, std::vector<pb::QueueMessage> msgs) override {
    SentBack b{std::string(channel), {}};
    for (auto& m : msgs) b.seqs.push_back(m.Attributes->Sequence);
    {
      std::lock_guard l(mu_);
      backs_.push_back(b);
    }
    backed.Send(std::move(b));
  }

  std::vector<pb::ReceiveQueueMessagesRequest> Pulls() const {
    std::lock_guard l(mu_);
    return pulls_;
  }
  std::vector<SentBack> Backs() const {
    std::lock_guard l(mu_);
    return backs_;
  }
  size_t Left(const std::string& channel) const {
    std::lock_guard l(mu_);
    auto it = queues_.find(channel);
    return it == queues_.end() ? 0 : it->second.size();
  }

  // One value per pull that has taken its messages.
  base::Chan<base::Unit> pullStarted = base::MakeChan<base::Unit>(64);
  // Every send-back, as it happens.
  base::Chan<SentBack> backed = base::MakeChan<SentBack>(4096);

 private:
  mutable base::Mutex mu_;
  std::map<std::string, std::deque<pb::QueueMessage>> queues_;
  std::vector<pb::ReceiveQueueMessagesRequest> pulls_;
  std::vector<SentBack> backs_;
  std::string pullError_;
  base::Chan<base::Unit> gate_;
};

}  // namespace torvan::tests::downstream
