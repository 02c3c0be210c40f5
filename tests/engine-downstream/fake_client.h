// A queue client in memory for the downstream handler: named queues of
// messages with sequences, a gate that holds pulls, and a record of every
// message sent back.
#pragma once

#include <algorithm>
#include <atomic>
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

  base::Result<pkg::client::HeldEach> ReceiveQueueMessagesHeldEach(
      const base::Context& ctx, const pb::ReceiveQueueMessagesRequest& req) override {
    pkg::client::HeldEach out;
    pb::ReceiveQueueMessagesResponse& r = out.response;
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
    for (auto& m : r.Messages) out.holds.push_back(std::make_shared<Hold>(this, req.Channel, m));
    pullStarted.TrySend(base::Unit{});
    if (gate_) gate_.Recv(ctx);  // ends early with the context
    std::lock_guard l(mu_);
    r.MessagesReceived = static_cast<int32_t>(r.Messages.size());
    if (!pullError_.empty()) {
      r.IsError = true;
      r.Error = std::exchange(pullError_, {});
    }
    return out;
  }

  std::vector<bool> ProcessBackToQueue(std::string_view channel, std::vector<pb::QueueMessage> msgs) override {
    SentBack b{std::string(channel), {}};
    for (auto& m : msgs) b.seqs.push_back(m.Attributes->Sequence);
    bool fail;
    {
      std::lock_guard l(mu_);
      backs_.push_back(b);
      fail = failSends_;
    }
    backed.Send(std::move(b));
    return std::vector<bool>(msgs.size(), !fail);
  }
  // Re-sends report failure from now on.
  void FailSends() {
    std::lock_guard l(mu_);
    failSends_ = true;
  }

  // The sequences acknowledged in the queue, and those given back to it in
  // place, as their holds were settled.
  std::vector<uint64_t> Committed() const {
    std::lock_guard l(mu_);
    return committed_;
  }
  std::vector<uint64_t> GivenBack() const {
    std::lock_guard l(mu_);
    return givenBack_;
  }
  // How many messages are held, unsettled.
  int Held() const { return held_.load(); }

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
  bool failSends_ = false;
  std::vector<uint64_t> committed_, givenBack_;
  std::atomic<int> held_{0};

  // Commit records the sequence; a give back (or a drop) records it and
  // puts the message back in its place in its queue.
  class Hold final : public pkg::client::MessageHold {
   public:
    Hold(FakeClient* c, std::string channel, pb::QueueMessage m) : c_(c), channel_(std::move(channel)), m_(std::move(m)) {
      c_->held_++;
    }
    ~Hold() override { GiveBack(); }
    // The held count falls only once the settlement is recorded: a test
    // that waits for it to reach zero then reads every record.
    void Commit() override {
      if (done_.exchange(true)) return;
      std::lock_guard l(c_->mu_);
      c_->committed_.push_back(m_.Attributes->Sequence);
      c_->held_--;
    }
    void GiveBack() override {
      if (done_.exchange(true)) return;
      std::lock_guard l(c_->mu_);
      c_->givenBack_.push_back(m_.Attributes->Sequence);
      auto& q = c_->queues_[channel_];
      auto at = std::find_if(q.begin(), q.end(), [&](const pb::QueueMessage& o) {
        return o.Attributes->Sequence > m_.Attributes->Sequence;
      });
      q.insert(at, m_);
      c_->held_--;
    }

   private:
    FakeClient* c_;
    std::string channel_;
    pb::QueueMessage m_;
    std::atomic<bool> done_{false};
  };
};

}  // namespace torvan::tests::downstream
