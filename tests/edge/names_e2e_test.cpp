// Runs names_e2e.js against a real torvan process; skipped when node or the
// npm packages are missing.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

TEST(EdgeEndToEnd, NamesSizesAndSlowSubscribers) {
  const fs::path mods = TORVAN_EDGE_DIR "/../node/node_modules";
  for (const char* pkg : {"@grpc/grpc-js", "@grpc/proto-loader", "ws"})
    if (!fs::exists(mods / pkg)) GTEST_SKIP() << "npm package " << pkg << " is not installed";
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";

  fs::path dir = fs::temp_directory_path() / ("torvan-edge-e2e-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string cmd = "timeout 170 node '" TORVAN_EDGE_DIR "/names_e2e.js' '" TORVAN_BIN "' '" TORVAN_PROTO_FILE
                    "' '" + dir.string() + "' 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = ::pclose(p);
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
