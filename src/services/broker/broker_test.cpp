#include "services/broker/broker.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/chan.h"
#include "base/sync.h"
#include "base/timer.h"
#include "services/broker/testing.h"

namespace torvan::services::broker {
namespace {

using namespace std::chrono_literals;

// A streaming server whose raft role the test hands out one probe at a time:
// Next(role) answers the probe waiting in RaftState and returns once the
// probe has handled that answer and asks again.
class ScriptedStreaming : public StreamingControl {
 public:
  int64_t RaftState() override {
    entered_.Send(base::Unit{});
    auto r = roles_.Recv();
    return r ? *r : -2;  // closed: a value the probe skips
  }
  base::Error DeleteChannel(const std::string& name) override {
    std::lock_guard l(mu_);
    deleted_.push_back(name);
    return fail_delete_ ? base::Error::New("channel busy") : base::Error{};
  }
  bool HasChannel(const std::string& name) override {
    std::lock_guard l(mu_);
    return std::find(existing_.begin(), existing_.end(), name) != existing_.end();
  }

  // Waits for the probe to ask for the role.
  bool WaitAsked() {
    return entered_.RecvUntil(base::DeadlineIn(10s)).ok();
  }
  bool Next(int64_t role) { return Answer(role) && WaitAsked(); }
  // Answers the waiting probe without waiting for the next question.
  bool Answer(int64_t role) { return roles_.Send(role); }
  // Lets a probe blocked in RaftState go.
  void Close() {
    roles_.Close();
    entered_.Close();
  }

  void SetExisting(std::vector<std::string> v) {
    std::lock_guard l(mu_);
    existing_ = std::move(v);
  }
  void FailDelete() {
    std::lock_guard l(mu_);
    fail_delete_ = true;
  }
  std::vector<std::string> Deleted() {
    std::lock_guard l(mu_);
    return deleted_;
  }

 private:
  base::Chan<int64_t> roles_ = base::MakeChan<int64_t>(0);
  base::Chan<base::Unit> entered_ = base::MakeChan<base::Unit>(0);
  base::Mutex mu_;
  std::vector<std::string> existing_;
  std::vector<std::string> deleted_;
  bool fail_delete_ = false;
};

// The flags the callbacks received, in order.
class Recorder {
 public:
  HealthNotifier::Callback Callback() {
    return [this](bool ready) {
      std::lock_guard l(mu_);
      got_.push_back(ready);
    };
  }
  std::vector<bool> Got() {
    std::lock_guard l(mu_);
    return got_;
  }
  // Waits until `n` flags have arrived (the probe hands them out on its
  // next pass, after the role answer).
  std::vector<bool> WaitFor(size_t n) {
    for (auto until = base::Now() + 10s; base::Now() < until; base::SleepFor(2ms))
      if (Got().size() >= n) break;
    return Got();
  }

 private:
  base::Mutex mu_;
  std::vector<bool> got_;
};

ServiceOptions Fast() { return {.probe_interval = 5ms, .equal_probes = 5}; }

TEST(ClusterState, SettlesOnTheFifthEqualProbe) {
  ClusterState s(5);
  EXPECT_FALSE(s.IsReady());
  EXPECT_EQ(s.State(), "follower");  // current starts at 0
  for (int i = 1; i <= 4; ++i) {
    s.Update(kRoleFollower);
    EXPECT_FALSE(s.IsReady()) << "probe " << i;
  }
  s.Update(kRoleFollower);
  EXPECT_TRUE(s.IsReady());
  s.Update(-5);  // ignored
  EXPECT_TRUE(s.IsReady());
  base::SleepFor(2ms);
  EXPECT_GT(s.InReadyState(), 0ns);

  s.Update(kRoleLeader);
  EXPECT_FALSE(s.IsReady());
  EXPECT_EQ(s.InReadyState(), 0ns);
  for (int i = 0; i < 4; ++i) s.Update(kRoleLeader);
  EXPECT_TRUE(s.IsReady());
  EXPECT_EQ(s.State(), "leader");

  for (int i = 0; i < 10; ++i) s.Update(kRoleShutdown);
  EXPECT_FALSE(s.IsReady());  // settled, but not a ready role
  s.Update(42);
  EXPECT_EQ(s.State(), "unknown");
}

TEST(ClusterState, NotifiesChangesAndSettlingWithoutBlocking) {
  ClusterState s(2);
  auto ch = s.NotifyCh();
  s.Update(kRoleLeader);     // change
  s.Update(kRoleLeader);     // settles
  s.Update(kRoleCandidate);  // change: absorbed by the waiting value
  ASSERT_EQ(ch.TryRecv().status, base::ChanStatus::kOk);
  EXPECT_NE(ch.TryRecv().status, base::ChanStatus::kOk);
}

TEST(BrokerReadiness, StandaloneIsReadyAtTheFirstProbeForGood) {
  testing::LogCapture logs;
  auto streaming = std::make_shared<ScriptedStreaming>();
  Service svc({}, logs.Logger(), streaming, Fast());
  svc.SetHealthy(true);
  Recorder first, second, rest;
  svc.RegisterToNotifyState("grpc", first.Callback());
  svc.RegisterToNotifyState("grpc", second.Callback());  // replaces the first
  svc.RegisterToNotifyState("rest", rest.Callback());
  EXPECT_EQ(svc.BrokerRole(), "follower");
  EXPECT_FALSE(svc.IsReady());

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  svc.StartReadinessProbe(ctx);
  ASSERT_TRUE(streaming->WaitAsked());
  ASSERT_TRUE(streaming->Answer(-1));  // the probe ends and asks no more
  svc.WaitProbe();

  EXPECT_TRUE(svc.IsReady());
  EXPECT_EQ(svc.BrokerRole(), "standalone");
  EXPECT_EQ(svc.BrokerReadyInState(), 0ns);
  EXPECT_EQ(nlohmann::ordered_json(svc.HealthState()).dump(),
            R"({"is_healthy":true,"is_ready":true,"current_leadership_role":"standalone"})");
  EXPECT_TRUE(first.Got().empty());
  EXPECT_EQ(second.Got(), std::vector<bool>{true});
  EXPECT_EQ(rest.Got(), std::vector<bool>{true});
  EXPECT_TRUE(logs.Grep("broker status changed").empty());
  EXPECT_TRUE(svc.IsMaster());

  cancel();  // stays ready after the context ends
  EXPECT_TRUE(svc.IsReady());
  streaming->Close();

  // The engine's shared connections: while one is lost the broker is not
  // ready, and the hooks hear both changes (a repeat is no change).
  svc.SetEngineConnected(false);
  svc.SetEngineConnected(false);
  EXPECT_FALSE(svc.IsReady());
  EXPECT_FALSE(svc.IsMaster());
  svc.SetEngineConnected(true);
  EXPECT_TRUE(svc.IsReady());
  EXPECT_EQ(rest.Got(), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(logs.Grep("broker status changed").size(), 2u);
}

TEST(BrokerReadiness, LeaderToFollowerScripted) {
  testing::LogCapture logs;
  auto streaming = std::make_shared<ScriptedStreaming>();
  Service svc({}, logs.Logger(), streaming, Fast());
  Recorder cb;
  svc.RegisterToNotifyState("grpc", cb.Callback());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  svc.StartReadinessProbe(ctx);
  ASSERT_TRUE(streaming->WaitAsked());

  ASSERT_TRUE(streaming->Next(-7));  // skipped
  EXPECT_FALSE(svc.IsReady());
  for (int i = 1; i <= 4; ++i) {
    ASSERT_TRUE(streaming->Next(kRoleLeader));
    EXPECT_FALSE(svc.IsReady()) << "leader probe " << i;
  }
  EXPECT_EQ(cb.WaitFor(1), std::vector<bool>{false});  // the change
  ASSERT_TRUE(streaming->Next(kRoleLeader));
  EXPECT_TRUE(svc.IsReady());
  EXPECT_EQ(svc.BrokerRole(), "leader");
  EXPECT_TRUE(svc.IsMaster());
  EXPECT_EQ(cb.WaitFor(2), (std::vector<bool>{false, true}));

  ASSERT_TRUE(streaming->Next(kRoleFollower));
  EXPECT_FALSE(svc.IsReady());  // at once
  EXPECT_FALSE(svc.IsMaster());
  EXPECT_EQ(svc.BrokerReadyInState(), 0ns);
  EXPECT_EQ(cb.WaitFor(3), (std::vector<bool>{false, true, false}));
  for (int i = 2; i <= 4; ++i) {
    ASSERT_TRUE(streaming->Next(kRoleFollower));
    EXPECT_FALSE(svc.IsReady()) << "follower probe " << i;
  }
  ASSERT_TRUE(streaming->Next(kRoleFollower));
  EXPECT_TRUE(svc.IsReady());
  EXPECT_EQ(svc.BrokerRole(), "follower");
  EXPECT_FALSE(svc.IsMaster());
  EXPECT_EQ(cb.WaitFor(4), (std::vector<bool>{false, true, false, true}));

  auto ready = logs.Grep("broker status changed, status: ready to accept traffic, role: ");
  ASSERT_EQ(ready.size(), 2u);
  EXPECT_NE(ready[0].find("role: leader"), std::string::npos);
  EXPECT_NE(ready[1].find("role: follower"), std::string::npos);
  EXPECT_EQ(logs.Grep("broker status changed, status: not ready to accept traffic").size(), 2u);
  for (auto& l : ready) EXPECT_NE(l.find("\"WARN\""), std::string::npos) << l;

  // Cluster mode: the end of the context ends readiness.
  cancel();
  streaming->Close();
  svc.WaitProbe();
  EXPECT_FALSE(svc.IsReady());
}

TEST(BrokerReadiness, CandidateIsNeverReady) {
  testing::LogCapture logs;
  auto streaming = std::make_shared<ScriptedStreaming>();
  Service svc({}, logs.Logger(), streaming, Fast());
  Recorder cb;
  svc.RegisterToNotifyState("rest", cb.Callback());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  svc.StartReadinessProbe(ctx);
  ASSERT_TRUE(streaming->WaitAsked());
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(streaming->Next(kRoleCandidate));
    EXPECT_FALSE(svc.IsReady());
  }
  EXPECT_EQ(svc.BrokerRole(), "candidate");
  EXPECT_EQ(cb.WaitFor(2), (std::vector<bool>{false, false}));  // change and settling
  EXPECT_TRUE(logs.Grep("status: ready to accept").empty());

  svc.UnRegisterToNotifyState("rest");
  svc.UnRegisterToNotifyState("never-registered");
  cancel();
  streaming->Close();
  svc.WaitProbe();
}

// A service settled on `role` through the scripted probe.
void Settle(Service& svc, ScriptedStreaming& streaming, int64_t role) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(streaming.Next(role));
  ASSERT_TRUE(svc.IsReady());
}

TEST(BrokerChannels, DeleteOnlyOnTheMaster) {
  testing::LogCapture logs;
  auto streaming = std::make_shared<ScriptedStreaming>();
  streaming->SetExisting({"_QUEUES_.q1", "_EVENTS_STORE_.e1", "_QUEUES_.q2"});
  Service svc({}, logs.Logger(), streaming, Fast());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  svc.StartReadinessProbe(ctx);
  ASSERT_TRUE(streaming->WaitAsked());

  EXPECT_FALSE(svc.DeleteChannel("queues", "q1"));  // not ready yet: nothing to answer
  Settle(svc, *streaming, kRoleFollower);
  svc.DeleteChannel("events_store", "e1");
  EXPECT_TRUE(streaming->Deleted().empty());
  EXPECT_EQ(logs.Grep("broker cannot delete channel _QUEUES_.q1 since he is not the leader").size(), 1u);
  EXPECT_EQ(logs.Grep("broker cannot delete channel _EVENTS_STORE_.e1 since he is not the leader").size(), 1u);

  ASSERT_TRUE(streaming->Next(kRoleLeader));
  Settle(svc, *streaming, kRoleLeader);
  size_t lines = logs.Lines().size();
  EXPECT_FALSE(svc.DeleteChannel("events", "x"));  // not a stored type: nothing, not even a line
  EXPECT_EQ(logs.Lines().size(), lines);
  EXPECT_FALSE(svc.DeleteChannel("queues", "q1"));
  EXPECT_FALSE(svc.DeleteChannel("events_store", "e1"));
  // A queue known only from its metrics has nothing stored to delete.
  EXPECT_FALSE(svc.DeleteChannel("queues", "never-stored"));
  EXPECT_EQ(streaming->Deleted(), (std::vector<std::string>{"_QUEUES_.q1", "_EVENTS_STORE_.e1"}));
  EXPECT_EQ(logs.Grep("broker deleting channel _QUEUES_.q1").size(), 1u);
  streaming->FailDelete();
  EXPECT_EQ(svc.DeleteChannel("queues", "q2").Text(), "error deleting channel q2: channel busy");
  EXPECT_EQ(logs.Grep("error deleting channel q2: type:queues, channel busy").size(), 1u);

  cancel();
  streaming->Close();
  svc.WaitProbe();
}

TEST(BrokerChannels, CleanQueueOnlyWhenTheChannelExists) {
  testing::LogCapture logs;
  auto streaming = std::make_shared<ScriptedStreaming>();
  streaming->SetExisting({"_QUEUES_.old", "_QUEUES_.busy"});
  Service svc({}, logs.Logger(), streaming, Fast());
  svc.CleanQueue("missing");
  svc.CleanQueue("OLD");  // exact names only
  svc.CleanQueue("old");
  EXPECT_EQ(streaming->Deleted(), std::vector<std::string>{"_QUEUES_.old"});
  EXPECT_EQ(logs.Grep("broker cleaning channel _QUEUES_.old").size(), 1u);
  streaming->FailDelete();
  svc.CleanQueue("busy");
  EXPECT_EQ(logs.Grep("error cleaning channel busy: , channel busy").size(), 1u);
}

}  // namespace
}  // namespace torvan::services::broker
