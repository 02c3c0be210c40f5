// GET /queue/info over the broker supervisor's reader of the streaming
// server's channel page (a stand-in page on a free loopback port that answers
// slowly): callers waiting for the page hold no thread, and each gets the
// queues of the page.
#include <filesystem>
#include <span>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/go.h"
#include "base/net/conn.h"
#include "connectors/rest/server.h"
#include "pkg/http/canned_server.h"
#include "pkg/logging/testing.h"
#include "services/broker/broker.h"
#include "threads.h"

namespace torvan::connectors {
namespace {

using ::torvan::testing::Threads;

// The supervisor's reader of the channel page, always ready.
class ReadyBroker final : public BrokerState {
 public:
  explicit ReadyBroker(std::shared_ptr<services::broker::Service> s) : s_(std::move(s)) {}
  bool IsReady() const override { return true; }
  void RegisterToNotifyState(const std::string&, std::function<void(bool)>) override {}
  void UnRegisterToNotifyState(const std::string&) override {}
  base::Result<services::broker::Queues> GetQueues(const base::Context& ctx) const override {
    return s_->GetQueues(ctx);
  }

 private:
  std::shared_ptr<services::broker::Service> s_;
};

// One GET on a connection of its own, from a task; the whole answer.
std::string Get(int port, const std::string& target) {
  auto c = base::net::DialTCP("127.0.0.1:" + std::to_string(port), base::DeadlineIn(std::chrono::seconds(30)));
  if (!c) return "";
  (void)(*c)->SetDeadline(base::DeadlineIn(std::chrono::seconds(30)));
  (void)(*c)->Write("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string all;
  char buf[8192];
  for (;;) {
    auto r = (*c)->Read(std::span<char>(buf, sizeof buf));
    all.append(buf, r.n);
    if (r.err) break;
  }
  (void)(*c)->Close();
  return all;
}

TEST(ApiRestQueueInfo, CallersWaitingForTheChannelPageHoldNoThread) {
  constexpr int kCallers = 100;
  constexpr auto kPageDelay = std::chrono::seconds(2);
  const std::string page =
      R"({"channels":[{"name":"_QUEUES_.q1","msgs":3,"bytes":30,"first_seq":1,"last_seq":3},)"
      R"({"name":"_QUEUES_.q2","msgs":1,"bytes":10,"first_seq":1,"last_seq":1}]})";
  pkg::http::testing::CannedServer monitor({.delay = kPageDelay});
  ASSERT_TRUE(monitor.ok());
  monitor.Answer("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                 std::to_string(page.size()) + "\r\n\r\n" + page);
  pkg::logging::testing::LogCapture logs("rest", 2);
  config::BrokerConfig bc;
  bc.MonitoringPort = std::stoi(monitor.HostPort().substr(monitor.HostPort().rfind(':') + 1));
  auto svc = std::make_shared<services::broker::Service>(bc, logs.Logger(), nullptr);
  config::Config cfg;
  cfg.Connectors.Rest.Port = "0";
  Services s{nullptr, std::make_shared<ReadyBroker>(svc), nullptr, logs.Factory(), nullptr};
  auto server = rest::NewServer(s, &cfg);
  ASSERT_TRUE(server) << server.error().Text();
  const int port = (*server)->BoundPort();

  // One call first: the server's I/O threads and the runtime run by now.
  std::string first = Get(port, "/queue/info");
  ASSERT_NE(first.find("200 OK"), std::string::npos) << first;
  const int baseline = Threads();

  std::atomic<int> good{0};
  base::WaitGroup wg;
  for (int i = 0; i < kCallers; i++) {
    wg.Add();
    base::Go([&] {
      std::string a = Get(port, "/queue/info");
      auto at = a.find("\r\n\r\n");
      auto doc = nlohmann::json::parse(at == std::string::npos ? "" : a.substr(at + 4), nullptr, false);
      if (a.rfind("HTTP/1.1 200", 0) == 0 && !doc.is_discarded() && doc["is_error"] == false &&
          doc["data"]["Info"]["TotalQueue"] == 2)
        good++;
      wg.Done();
    });
  }
  // Every caller waits for the page now: the count is looked at for most of
  // the page's delay.
  int most = 0;
  for (auto until = base::DeadlineIn(kPageDelay - std::chrono::milliseconds(300)); base::Now() < until;) {
    most = std::max(most, Threads());
    base::SleepFor(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(wg.WaitUntil(base::DeadlineIn(std::chrono::seconds(60))));
  EXPECT_EQ(good.load(), kCallers);
  // Room for one thread started by something else in the process meanwhile.
  // In the thread mode every waiting task is a thread of its own, so the
  // count follows the callers there by design.
  if (!base::ThreadTaskMode()) EXPECT_LE(most, baseline + 1) << "threads before the callers: " << baseline;
  (*server)->Close();
}

}  // namespace
}  // namespace torvan::connectors
