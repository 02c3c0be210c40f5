// Runs names_e2e.js against a real torvan process; skipped when node or the
// npm packages are missing.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "../node/run_script.h"

namespace {

namespace fs = std::filesystem;

TEST(EdgeEndToEnd, NamesSizesAndSlowSubscribers) {
  if (auto why = torvan::tests::NodeMissing(TORVAN_EDGE_DIR "/../node", {"@grpc/grpc-js", "@grpc/proto-loader", "ws"});
      !why.empty())
    GTEST_SKIP() << why;
  fs::path dir = fs::temp_directory_path() / ("torvan-edge-e2e-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string cmd = "timeout 170 node '" TORVAN_EDGE_DIR "/names_e2e.js' '" TORVAN_BIN "' '" TORVAN_PROTO_FILE
                    "' '" + dir.string() + "'";
  std::string out;
  int status = torvan::tests::RunScript(cmd, &out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  for (const char* line : {"ok grpc event channel: length error", "ok ws subscribe queries group: length error",
                           "ok queue message received", "ok ws oversized event refused",
                           "ok slow subscriber drop in the JSON log", "ok torvan stops cleanly"})
    EXPECT_NE(out.find(line), std::string::npos) << "missing '" << line << "' in:\n" << out;
  // The metrics check needs the fixed metrics port, which the test's lock
  // keeps for it within one test run; another program may still hold it.
  if (out.find("skip metrics") == std::string::npos)
    EXPECT_NE(out.find("ok slow subscriber drops counted in the metrics"), std::string::npos) << out;
  if (!HasFailure()) fs::remove_all(dir);
}

}  // namespace
