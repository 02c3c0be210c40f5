// Runs stop_load.js: SIGTERM to a real torvan under load; skipped when node
// or the npm packages are missing.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

TEST(StopUnderLoad, SigtermEndsEveryCallWithinTenSeconds) {
  const fs::path mods = TORVAN_PROCESS_DIR "/../node/node_modules";
  for (const char* pkg : {"@grpc/grpc-js", "@grpc/proto-loader", "ws"})
    if (!fs::exists(mods / pkg)) GTEST_SKIP() << "npm package " << pkg << " is not installed";
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";

  fs::path dir = fs::temp_directory_path() / ("torvan-stop-load-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string cmd = "timeout 110 node '" TORVAN_PROCESS_DIR "/stop_load.js' '" TORVAN_BIN "' '" TORVAN_PROTO_FILE
                    "' '" + dir.string() + "' 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  for (const char* line : {"ok stopped within 10 s", "ok 100 streams ended with code 14",
                           "ok held message back in the queue"})
    EXPECT_NE(out.find(line), std::string::npos) << "missing '" << line << "' in:\n" << out;
  if (!HasFailure()) fs::remove_all(dir);
}

}  // namespace
