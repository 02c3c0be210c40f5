// A real torvan: a queue's subscriber and delivered counts follow its clients,
// and a receive on a queue nobody sent to leaves no queue behind.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/timer.h"
#include "proc.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using torvan::testing::FreePorts;
using torvan::testing::Proc;
using torvan::testing::Shell;

class QueueCounts : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("torvan-queue-counts-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "config.yaml") << "Api:\n  Port: " << api_ << "\n  MetricsPort: " << metrics_
                                        << "\nBroker:\n  MonitoringPort: " << mon_
                                        << "\nConnectors:\n  Grpc:\n    Port: \"" << grpc_ << "\"\n  Rest:\n    Port: \""
                                        << rest_ << "\"\n";
    Start();
  }
  void TearDown() override {
    Stop();
    fs::remove_all(dir_);
  }

  void Start() {
    // Errors only: the test reads standard error only while it waits.
    proc_ = std::make_unique<Proc>(dir_, std::vector<std::string>{}, std::map<std::string, std::string>{{"LOG_LEVEL", "4"}});
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Shell("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(rest_) + "/ping") != "200") {
      ASSERT_LT(Clock::now(), deadline) << proc_->err();
      proc_->Pump(std::chrono::milliseconds(50));
    }
  }
  void Stop() {
    if (!proc_) return;
    proc_->Signal(SIGTERM);
    EXPECT_EQ(proc_->Wait(std::chrono::seconds(30)), 0);
    proc_.reset();
  }

  std::string Rest(const std::string& path, const json& body, int maxSeconds = 20) {
    std::ofstream(dir_ / "body.json") << body.dump();
    return Shell("curl -s --max-time " + std::to_string(maxSeconds) + " -X POST http://127.0.0.1:" +
                 std::to_string(rest_) + path + " -H 'Content-Type: application/json' --data @" +
                 (dir_ / "body.json").string());
  }
  void Send(const std::string& queue, int n, int delaySeconds = 0) {
    for (int i = 0; i < n; i++) {
      json m = {{"ClientID", "counts"}, {"Channel", queue}, {"BodyString", "m" + std::to_string(i)}};
      if (delaySeconds) m["Policy"] = {{"DelaySeconds", delaySeconds}};
      json r = json::parse(Rest("/queue/send", m));
      ASSERT_FALSE(r["data"].value("IsError", false)) << r.dump();
    }
  }
  // The answer's record, without what differs from call to call.
  json Receive(const std::string& queue, int max, int waitSeconds, bool peek, int maxSeconds = 20) {
    json r = json::parse(Rest("/queue/receive",
                              {{"ClientID", "counts"}, {"Channel", queue}, {"MaxNumberOfMessages", max},
                               {"WaitTimeSeconds", waitSeconds}, {"IsPeak", peek}},
                              maxSeconds));
    EXPECT_FALSE(r["is_error"].get<bool>()) << r.dump();
    json d = r["data"];
    d.erase("RequestID");
    return d;
  }
  // The queue's entry in /v1/stats/queues; null when it is not listed.
  json Stats(const std::string& queue) {
    json all = json::parse(Shell("curl -s http://127.0.0.1:" + std::to_string(api_) + "/v1/stats/queues"));
    for (auto& q : all["data"]["queues"])
      if (q["name"] == queue) return q;
    return nullptr;
  }
  bool HasChannel(const std::string& channel) {
    json page = json::parse(Shell("curl -s 'http://127.0.0.1:" + std::to_string(mon_) +
                                  "/streaming/channelsz?limit=100000&subs=1'"));
    for (auto& c : page.value("channels", json::array()))
      if (c["name"] == channel) return true;
    return false;
  }
  // Waits (at most 10 s) until the queue's `key` reads `want`.
  bool StatBecomes(const std::string& queue, const std::string& key, int64_t want) {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      json q = Stats(queue);
      if (!q.is_null() && q[key].get<int64_t>() == want) return true;
      if (Clock::now() > deadline) {
        ADD_FAILURE() << queue << " " << key << " never " << want << ": " << q.dump();
        return false;
      }
      proc_->Pump(std::chrono::milliseconds(50));
    }
  }

  fs::path dir_;
  const std::vector<int> ports_ = FreePorts(5);
  const int rest_ = ports_[0], grpc_ = ports_[1], mon_ = ports_[2], api_ = ports_[3], metrics_ = ports_[4];
  std::unique_ptr<Proc> proc_;
};

TEST_F(QueueCounts, SubscribersAreTheReadersNowAndDeliveredWhatTheyTook) {
  Send("counts.q", 3);
  json q = Stats("counts.q");
  ASSERT_FALSE(q.is_null());
  EXPECT_EQ(q["subscribers"], 0) << q.dump();
  EXPECT_EQ(q["waiting"], 3);
  EXPECT_EQ(q["delivered"], 0);

  // Neither a peek nor a pull whose caller went away delivers anything, and
  // neither stays a subscriber.
  EXPECT_EQ(Receive("counts.q", 5, 1, true)["MessagesReceived"], 3);
  (void)Shell("curl -s -o /dev/null --max-time 1 -X POST http://127.0.0.1:" + std::to_string(rest_) +
              "/queue/receive -H 'Content-Type: application/json' -d "
              "'{\"ClientID\":\"counts\",\"Channel\":\"counts.q\",\"MaxNumberOfMessages\":5,\"WaitTimeSeconds\":3}'");
  EXPECT_TRUE(StatBecomes("counts.q", "subscribers", 0));
  q = Stats("counts.q");
  EXPECT_EQ(q["delivered"], 0) << q.dump();
  EXPECT_EQ(q["waiting"], 3) << q.dump();

  EXPECT_EQ(Receive("counts.q", 1, 1, false)["MessagesReceived"], 1);
  EXPECT_TRUE(StatBecomes("counts.q", "delivered", 1));
  EXPECT_EQ(Stats("counts.q")["waiting"], 2);

  // A pull that waits for more than there is: one subscriber while it runs.
  const fs::path out = dir_ / "pull.json";
  (void)Shell("(curl -s --max-time 20 -X POST http://127.0.0.1:" + std::to_string(rest_) +
              "/queue/receive -H 'Content-Type: application/json' -d "
              "'{\"ClientID\":\"counts\",\"Channel\":\"counts.q\",\"MaxNumberOfMessages\":5,\"WaitTimeSeconds\":3}' > " +
              out.string() + " 2>&1 &)");
  EXPECT_TRUE(StatBecomes("counts.q", "subscribers", 1));
  EXPECT_TRUE(StatBecomes("counts.q", "subscribers", 0));
  EXPECT_TRUE(StatBecomes("counts.q", "delivered", 3));
  q = Stats("counts.q");
  EXPECT_EQ(q["waiting"], 0) << q.dump();
  EXPECT_EQ(q["sent"], 3) << q.dump();
  std::ifstream in(out);
  json pulled = json::parse(in);
  EXPECT_EQ(pulled["data"]["MessagesReceived"], 2) << pulled.dump();
}

TEST_F(QueueCounts, ReceiveOnAQueueNobodySentToCreatesNothing) {
  // The answers of an existing queue that is empty now.
  Send("empty.q", 1);
  EXPECT_EQ(Receive("empty.q", 1, 1, false)["MessagesReceived"], 1);
  const json emptyPull = Receive("empty.q", 3, 1, false);
  const json emptyPeek = Receive("empty.q", 3, 1, true);
  EXPECT_FALSE(emptyPull.contains("Messages")) << emptyPull.dump();

  EXPECT_EQ(Receive("ghost.q", 3, 1, false), emptyPull);
  EXPECT_EQ(Receive("ghost.q", 3, 1, true), emptyPeek);
  json ackAll = json::parse(Rest("/queue/ack_all", {{"ClientID", "counts"}, {"Channel", "ghost.q"}, {"WaitTimeSeconds", 1}}));
  EXPECT_FALSE(ackAll["data"].value("IsError", false)) << ackAll.dump();
  EXPECT_EQ(ackAll["data"].value("AffectedMessages", 0), 0);
  EXPECT_TRUE(Stats("ghost.q").is_null());
  EXPECT_FALSE(HasChannel("_QUEUES_.ghost.q"));

  // A send still makes the queue, and the next pull takes it.
  Send("ghost.q", 1);
  EXPECT_TRUE(HasChannel("_QUEUES_.ghost.q"));
  EXPECT_EQ(Receive("ghost.q", 3, 1, false)["MessagesReceived"], 1);

  // A pull that waits on a queue whose only message is delayed takes it
  // once the delay has passed and the message reached its queue.
  Send("later.q", 1, 1);
  EXPECT_FALSE(HasChannel("_QUEUES_.later.q"));
  EXPECT_EQ(Receive("later.q", 1, 10, false)["MessagesReceived"], 1);

  // A queue made by earlier sends is read after a restart.
  Send("kept.q", 2);
  Stop();
  Start();
  EXPECT_EQ(Receive("kept.q", 5, 1, false)["MessagesReceived"], 2);
  EXPECT_EQ(Receive("gone.q", 1, 1, true), emptyPeek);
  EXPECT_FALSE(HasChannel("_QUEUES_.gone.q"));
}

}  // namespace
