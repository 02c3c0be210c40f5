// Runs mgmt_api.js against real torvan processes; skipped when node,
// python3, promtool or the npm packages are missing. The page check in a
// headless chromium runs where chromium and playwright-core are installed.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "../node/run_script.h"

namespace {

namespace fs = std::filesystem;

TEST(ManagementApi, RealProcesses) {
  if (auto why = torvan::tests::NodeMissing(TORVAN_MGMT_DIR "/../node",
                                            {"@grpc/grpc-js", "@grpc/proto-loader", "jose", "ws"}, true);
      !why.empty())
    GTEST_SKIP() << why;
  if (std::system("command -v promtool >/dev/null && command -v ss >/dev/null") != 0)
    GTEST_SKIP() << "promtool or ss is not installed";
  fs::path dir = fs::temp_directory_path() / ("torvan-mgmt-api-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string cmd = "timeout 170 node '" TORVAN_MGMT_DIR "/mgmt_api.js' '" TORVAN_BIN "' '" TORVAN_PROTO_FILE "' '" +
                    dir.string() + "'";
  std::string out;
  int status = torvan::tests::RunScript(cmd, &out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  for (const char* line : {"ok /v1/stats/channels counts the grpc-js events", "ok monitor: a foreign origin is refused",
                           "ok second process: /v1/stats/channels shows its own traffic",
                           "ok API port held by python http.server: exit 1 with 406",
                           "ok rights: reader cannot watch events of chan-b"})
    EXPECT_NE(out.find(line), std::string::npos) << "missing '" << line << "' in:\n" << out;
  if (std::filesystem::exists("/usr/bin/chromium") &&
      std::filesystem::exists(TORVAN_MGMT_DIR "/../node/node_modules/playwright-core"))
    EXPECT_NE(out.find("ok dashboard page: health, readiness and the dashboard service, no console error"),
              std::string::npos)
        << out;
  if (!HasFailure()) fs::remove_all(dir);
}

// Runs edge.js: the management API's answers to hostile input and callers.
TEST(ManagementApi, Edge) {
  if (auto why = torvan::tests::NodeMissing(TORVAN_MGMT_DIR "/../node",
                                            {"@grpc/grpc-js", "@grpc/proto-loader", "jose", "ws"}, true);
      !why.empty())
    GTEST_SKIP() << why;
  fs::path dir = fs::temp_directory_path() / ("torvan-mgmt-edge-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string cmd = "timeout 170 node '" TORVAN_MGMT_DIR "/edge.js' '" TORVAN_BIN "' '" TORVAN_PROTO_FILE "' '" +
                    dir.string() + "'";
  std::string out;
  int status = torvan::tests::RunScript(cmd, &out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  for (const char* line : {"ok nesting: 100000 levels (objects) refused in every action body",
                           "ok rights: the queue and its four messages are intact after the refused deletes",
                           "ok auth on: every other route needs the token",
                           "ok rebinding: Host and Origin pairs of POST /api/request",
                           "ok the log masks the user part and the query secrets of a URL",
                           "ok idle: a feed whose client answers the pings stays open"})
    EXPECT_NE(out.find(line), std::string::npos) << "missing '" << line << "' in:\n" << out;
  if (!HasFailure()) fs::remove_all(dir);
}

}  // namespace
