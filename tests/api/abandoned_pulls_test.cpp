// Pulls whose callers go away, over the gRPC and REST servers on the
// pattern service and both brokers in process, with real peers: Node's gRPC
// client (cancelled, or killed with SIGKILL) and curl.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/go.h"
#include "queues_env.h"
#include "threads.h"

namespace torvan::connectors {
namespace {

using ::torvan::testing::ThreadNames;
using ::torvan::testing::ThreadsApartFromGrpcPools;

using namespace api_test;

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return "popen failed";
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

bool HaveNode() {
  const std::filesystem::path mods = TORVAN_API_DIR "/../node/node_modules";
  return std::filesystem::exists(mods / "@grpc/grpc-js") && std::filesystem::exists(mods / "@grpc/proto-loader") &&
         std::system("node --version >/dev/null 2>&1") == 0;
}

// timeout: a time limit (seconds) on the run, 0 for none (a run killed by
// the caller must be node itself).
std::string NodePull(int port, const std::string& args, int timeout = 60) {
  return (timeout > 0 ? "timeout " + std::to_string(timeout) + " " : std::string()) + "node '" TORVAN_API_DIR
         "/grpc_pull.js' 127.0.0.1:" + std::to_string(port) + " '" TORVAN_PROTO_FILE "' " + args;
}

std::string CurlReceive(int port, const std::string& queue, int max, int wait, int curlSeconds) {
  return "curl -s -m " + std::to_string(curlSeconds) +
         " -X POST -H 'Content-Type: application/json' -d '{\"ClientID\":\"rest\",\"Channel\":\"" + queue +
         "\",\"MaxNumberOfMessages\":" + std::to_string(max) + ",\"WaitTimeSeconds\":" + std::to_string(wait) +
         "}' http://127.0.0.1:" + std::to_string(port) + "/queue/receive";
}

struct Case {
  const char* name;
  std::function<void(config::Config&)> tweak;
  int before;       // messages waiting before the abandoned pulls
  size_t bodySize;  // of each message
  bool node;        // needs Node's gRPC client
  bool liveRest;    // the live pull goes over REST (its answer is over the gRPC limit)
  // Runs the abandoned pulls on queue q and returns once their callers left.
  std::function<void(Env&, const std::string& q)> abandon;
};

std::function<void(Env&, const std::string&)> GrpcCancel(int pulls, int cancelMs) {
  return [pulls, cancelMs](Env& e, const std::string& q) {
    auto out = Shell(NodePull(e.server->BoundPort(), "cancel " + q + " " + std::to_string(pulls) + " 100 5 " +
                                                         std::to_string(cancelMs)));
    EXPECT_NE(out.find("cancelled " + std::to_string(pulls)), std::string::npos) << out;
  };
}

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"grpc cancel at 20 ms", {}, 3, 8, true, false, GrpcCancel(1, 20)},
      {"grpc cancel at 1 s", {}, 3, 8, true, false, GrpcCancel(1, 1000)},
      {"grpc client process killed", {}, 3, 8, true, false,
       [](Env& e, const std::string& q) {
         Shell(NodePull(e.server->BoundPort(), "hang " + q + " 100 5", 0) +
               " & pid=$!; sleep 1; kill -9 $pid; wait $pid");
       }},
      {"grpc answer over BodyLimit", [](config::Config& c) { c.Connectors.Grpc.BodyLimit = 64 * 1024; }, 5,
       20 * 1024, true, true,
       [](Env& e, const std::string& q) {
         auto out = Shell(NodePull(e.server->BoundPort(), "pull " + q + " 5 2"));
         EXPECT_NE(out.find("error 8 "), std::string::npos) << out;
         EXPECT_NE(out.find("5 messages stay in the queue"), std::string::npos) << out;
       }},
      {"grpc 300 orphans", {}, 20, 8, true, false, GrpcCancel(300, 1000)},
      {"rest curl -m 1", {}, 3, 8, false, false,
       [](Env& e, const std::string& q) { Shell(CurlReceive(e.rest->BoundPort(), q, 10, 3, 1)); }},
      {"rest wait beyond WriteTimeout", [](config::Config& c) { c.Connectors.Rest.WriteTimeout = 1; }, 3, 8, false,
       false,
       [](Env& e, const std::string& q) {
         auto out = Shell(CurlReceive(e.rest->BoundPort(), q, 10, 3, 10) + "; echo \" exit=$?\"");
         EXPECT_NE(out.find("exit=52"), std::string::npos) << out;  // empty reply
       }},
      {"rest 300 orphans", {}, 20, 8, false, false,
       [](Env& e, const std::string& q) {
         Shell("for i in $(seq 300); do " + CurlReceive(e.rest->BoundPort(), q, 100, 5, 1) +
               " >/dev/null 2>&1 & done; wait");
       }},
  };
  return cases;
}

class ApiAbandonedPulls : public ::testing::TestWithParam<size_t> {};

// Pulls whose callers go away. In each case messages wait in a queue, the
// abandoned pulls take them, more are sent after the callers left; then a
// live pull gets every one of them within its wait, none twice, and the
// process's threads are back where they were within 5 s (give or take the
// two that grpc and the runtime may add whatever the load, and grpc's
// executor, which stays within its cap).
TEST_P(ApiAbandonedPulls, NothingIsLostAndALivePullIsServed) {
  if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  const Case& tc = Cases()[GetParam()];
  if (tc.node && !HaveNode()) GTEST_SKIP() << "node or its gRPC packages are missing";
  Env e(tc.tweak);
  ASSERT_TRUE(e.client && e.rest);
  const std::string q = "api.abandoned." + std::to_string(GetParam());
  std::set<std::string> sent;
  auto send = [&](int count) {
    for (int i = 0; i < count; i++) {
      std::string body = "m" + std::to_string(sent.size());
      body.resize(std::max(body.size(), tc.bodySize), '.');
      auto c = Ctx();
      auto r = e.client->SendQueueMessage(c.get(), Message(q, body));
      ASSERT_TRUE(r && !r->IsError);
      sent.insert(body);
    }
  };
  send(tc.before);
  const int baseline = ThreadsApartFromGrpcPools();
  const std::string names = ThreadNames();
  tc.abandon(e, q);
  send(5);  // after the callers left
  // The live pull asks for one more than there is, so it waits its whole
  // 3 s; everything must have reached it by then.
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::string> bodies;
  if (tc.liveRest) {
    auto out = Shell(CurlReceive(e.rest->BoundPort(), q, int(sent.size()) + 1, 3, 10));
    auto j = nlohmann::ordered_json::parse(out, nullptr, false);
    ASSERT_TRUE(j.is_object() && j["data"].is_object()) << out.substr(0, 300);
    pb::ReceiveQueueMessagesResponse r;
    ASSERT_FALSE(r.FromJSON(j["data"]));
    for (const auto& m : r.Messages) bodies.push_back(Body(m));
  } else {
    bodies = Pull(e, q, 3, int(sent.size()) + 1);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4500));
  std::set<std::string> got;
  for (const auto& b : bodies) EXPECT_TRUE(got.insert(b).second) << "twice: " << b.substr(0, 10);
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
  // The live pull's answer was written, so its messages are gone. Under
  // load a message given back by an early-cancelled pull has been seen once
  // more after that (a duplicate, never a loss): counted, not failed.
  // One at a time, so that a batch delivered again never makes an answer
  // over the case's size limit.
  std::vector<std::string> left;
  for (size_t i = 0; i <= sent.size(); i++) {
    auto one = Pull(e, q, 1, 1);
    if (one.empty()) break;
    left.insert(left.end(), one.begin(), one.end());
  }
  for (const auto& b : left) {
    EXPECT_TRUE(sent.count(b)) << "never sent: " << b.substr(0, 10);
    std::cout << "delivered again: " << b.substr(0, 10) << "\n";
  }
  // In the thread mode every waiting task is a thread of its own and the
  // pool keeps idle ones a while, so the count says nothing there.
  if (base::ThreadTaskMode()) return;
  bool back = false;
  for (int i = 0; i < 50 && !back; i++) {
    // Room for two: grpc adds a timer thread of its own when it needs one,
    // and the runtime may keep one spare worker; what matters is that
    // nothing grows with the number of pulls.
    back = ThreadsApartFromGrpcPools() <= baseline + 2;
    if (!back) base::SleepFor(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(back) << "threads " << ThreadsApartFromGrpcPools() << " (" << ThreadNames() << "), baseline " << baseline << " ("
                    << names << ")";
  int executor = 0, timers = 0;
  ThreadsApartFromGrpcPools(&executor, &timers);
  // grpc sizes its pools by the machine's CPUs, not the process's mask.
  const int cpus = static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_LE(executor, 2 * cpus) << ThreadNames();
  EXPECT_LE(timers, cpus) << ThreadNames();
}

INSTANTIATE_TEST_SUITE_P(Cases, ApiAbandonedPulls, ::testing::Range<size_t>(0, Cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& i) {
                           std::string n;
                           for (char c : std::string(Cases()[i.param].name))
                             n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return n;
                         });

}  // namespace
}  // namespace torvan::connectors
