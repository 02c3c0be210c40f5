// Runs mgmt_api.js and edge.js against real torvan processes; skipped when node,
// python3, promtool or the npm packages are missing. The page check in a
// headless chromium runs where chromium and playwright-core are installed.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../node/run_script.h"

namespace {

namespace fs = std::filesystem;

// Why the scripts cannot run here, or "".
std::string NodeMissing() {
  return torvan::tests::NodeMissing(TORVAN_MGMT_DIR "/../node", {"@grpc/grpc-js", "@grpc/proto-loader", "jose", "ws"},
                                    true);
}

// Runs `script` of this folder in a fresh work directory (removed when the
// test passed), expects exit status 0 and every line of `want` in its output.
std::string RunAgainstTorvan(const std::string& script, const std::vector<std::string>& want, fs::path* dir) {
  *dir = fs::temp_directory_path() / ("torvan-" + script + "-" + std::to_string(::getpid()));
  fs::remove_all(*dir);
  fs::create_directories(*dir);
  std::string cmd = "timeout 170 node '" TORVAN_MGMT_DIR "/" + script + "' '" TORVAN_BIN "' '" TORVAN_PROTO_FILE "' '" +
                    dir->string() + "'";
  std::string out;
  int status = torvan::tests::RunScript(cmd, &out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  for (const auto& line : want) EXPECT_NE(out.find(line), std::string::npos) << "missing '" << line << "' in:\n" << out;
  return out;
}

TEST(ManagementApi, RealProcesses) {
  if (auto why = NodeMissing(); !why.empty()) GTEST_SKIP() << why;
  if (std::system("command -v promtool >/dev/null && command -v ss >/dev/null") != 0)
    GTEST_SKIP() << "promtool or ss is not installed";
  fs::path dir;
  std::string out = RunAgainstTorvan("mgmt_api.js",
                                     {"ok /v1/stats/channels counts the grpc-js events",
                                      "ok monitor: a foreign origin is refused",
                                      "ok second process: /v1/stats/channels shows its own traffic",
                                      "ok API port held by python http.server: exit 1 with 406",
                                      "ok rights: reader cannot watch events of chan-b"},
                                     &dir);
  if (std::filesystem::exists("/usr/bin/chromium") &&
      std::filesystem::exists(TORVAN_MGMT_DIR "/../node/node_modules/playwright-core"))
    EXPECT_NE(out.find("ok dashboard page: health, readiness and the dashboard service, no console error"),
              std::string::npos)
        << out;
  if (!HasFailure()) fs::remove_all(dir);
}

// The management API's answers to hostile input and callers (edge.js).
TEST(ManagementApi, Edge) {
  if (auto why = NodeMissing(); !why.empty()) GTEST_SKIP() << why;
  fs::path dir;
  RunAgainstTorvan("edge.js",
                   {"ok nesting: 100000 levels (objects) refused in every action body",
                    "ok rights: the queue and its four messages are intact after the refused deletes",
                    "ok auth on: every other route needs the token",
                    "ok rebinding: Host and Origin pairs of POST /api/request",
                    "ok the log masks the user part and the query secrets of a URL",
                    "ok idle: a feed whose client answers the pings stays open"},
                   &dir);
  if (!HasFailure()) fs::remove_all(dir);
}

}  // namespace
