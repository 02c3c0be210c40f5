// The REST server under many callers that wait at once (Node, rest_waiters.js:
// WebSocket event subscribers, commands to a responder that never answers,
// long queue pulls) over the pattern service on both brokers in process: a
// waiting request or an open subscription holds no thread, so the process's
// thread count stays where it was before the requests came. Skipped when node
// or npm `ws` is missing.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/go.h"
#include "connectors/array_service.h"
#include "connectors/rest/server.h"
#include "connectors/testing.h"
#include "services/array/testing/array.h"
#include "threads.h"

namespace torvan::connectors {
namespace {

using ::torvan::testing::ThreadNames;
using ::torvan::testing::Threads;

namespace at = services::array::testing;

TEST(ApiRestWaiters, WaitingCallersHoldNoThread) {
  if (!std::filesystem::exists(TORVAN_API_DIR "/../node/node_modules/ws")) GTEST_SKIP() << "npm ws is not installed";
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  at::ArrayOnBrokers f({}, {.store = at::Store::kFile, .name = "api-rest-waiters"});
  ASSERT_TRUE(f.a) << f.err.Text();
  auto cfg = *f.brokers.cfg;
  cfg.Connectors.Rest.Port = "0";
  Services s{f.brokers.cfg, std::make_shared<testing::FakeBroker>(true), nullptr, nullptr,
             std::make_shared<ArrayService>(f.a)};
  auto server = rest::NewServer(s, &cfg);
  ASSERT_TRUE(server) << server.error().Text();

  constexpr int kEach = 200, kWaitSeconds = 4;
  std::string cmd = "timeout 90 node '" TORVAN_API_DIR "/rest_waiters.js' " + std::to_string((*server)->BoundPort()) +
                    " " + std::to_string(kEach) + " " + std::to_string(kWaitSeconds) + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  int most = 0;
  int baseline = 0;
  std::string at_most, before;
  char line[4096];
  while (std::fgets(line, sizeof line, p)) {
    out += line;
    if (std::string(line) == "ready\n") {
      // The subscribers are served and the queues made (the HTTP server's
      // I/O threads run by now): what the process runs on now is the
      // baseline.
      baseline = Threads();
      before = ThreadNames();
      continue;
    }
    if (std::string(line) != "waiting\n") continue;
    // Every subscriber, command and pull waits now: the count is looked at
    // for two of their four seconds.
    for (int i = 0; i < 40; ++i) {
      if (int n = Threads(); n > most) {
        most = n;
        at_most = ThreadNames();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  int status = pclose(p);
  std::printf("threads: %d before the waiting requests, at most %d while they waited\n", baseline, most);
  (*server)->Close();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  for (std::string l : {"subscribers confirmed", "queues filled", "commands timed out", "commands waited",
                        "pulls took their message", "pulls waited", "subscribers got the last event"})
    EXPECT_NE(out.find("ok " + std::to_string(kEach) + " " + l), std::string::npos)
        << "missing '" << l << "' in:\n"
        << out;
  ASSERT_GT(baseline, 0) << "never saw the callers ready:\n" << out;
  ASSERT_GT(most, 0) << "never saw the callers waiting:\n" << out;
  // In the thread mode every waiting task is a thread of its own.
  if (base::ThreadTaskMode()) return;
  // Room for one thread started by something else in the process meanwhile.
  EXPECT_LE(most, baseline + 1) << "threads before: " << baseline << " (" << before << "), while waiting: " << most
                                << " (" << at_most << ")";
}

}  // namespace
}  // namespace torvan::connectors
