// Node's `ws` client (ws_queue.js) on the WebSocket queue stream over the
// pattern service on both brokers in process (file store): receive, ack,
// reject, a refused sequence, a reader that goes away holding a message (it
// comes back to the next one), and the wait running out. Skipped when node
// or npm `ws` is missing.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "connectors/array_service.h"
#include "connectors/rest/server.h"
#include "connectors/testing.h"
#include "services/array/testing/array.h"

namespace torvan::connectors {
namespace {

namespace at = services::array::testing;

TEST(ApiWsQueues, QueueStreamWithNodeWs) {
  if (!std::filesystem::exists(TORVAN_API_DIR "/../node/node_modules/ws")) GTEST_SKIP() << "npm ws is not installed";
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  at::ArrayOnBrokers f({}, {.store = at::Store::kFile, .name = "api-ws-queues"});
  ASSERT_TRUE(f.a) << f.err.Text();
  auto cfg = *f.brokers.cfg;
  cfg.Connectors.Rest.Port = "0";
  Services s{f.brokers.cfg, std::make_shared<testing::FakeBroker>(true), nullptr, nullptr,
             std::make_shared<ArrayService>(f.a)};
  auto server = rest::NewServer(s, &cfg);
  ASSERT_TRUE(server) << server.error().Text();

  std::string cmd =
      "timeout 90 node '" TORVAN_API_DIR "/ws_queue.js' " + std::to_string((*server)->BoundPort()) + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = pclose(p);
  (*server)->Close();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  for (const char* line : {"ok ack answered, then the server closed", "ok reject answered, then the server closed",
                           "ok message not settled came back to the next reader", "ok wrong sequence refused",
                           "ok d acknowledged", "ok queue empty at the end"})
    EXPECT_NE(out.find(line), std::string::npos) << "missing '" << line << "' in:\n" << out;
  std::printf("%s", out.c_str());
}

}  // namespace
}  // namespace torvan::connectors
