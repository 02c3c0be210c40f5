// Runs stop_load.js: SIGTERM to a real torvan under load; skipped when node
// or the npm packages are missing.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "../node/run_script.h"

namespace {

namespace fs = std::filesystem;

// Judges the script twice, by its exit status and by three result lines in its captured output, so
// a run that exits 0 without printing one of them still fails.
TEST(StopUnderLoad, SigtermEndsEveryCallWithinTenSeconds) {
  if (auto why = torvan::tests::NodeMissing(TORVAN_PROCESS_DIR "/../node", {"@grpc/grpc-js", "@grpc/proto-loader", "ws"});
      !why.empty())
    GTEST_SKIP() << why;
  fs::path dir = fs::temp_directory_path() / ("torvan-stop-load-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // A script that hangs is ended after 110 seconds, and timeout's own nonzero status then fails
  // the exit check below.
  std::string cmd = "timeout 110 node '" TORVAN_PROCESS_DIR "/stop_load.js' '" TORVAN_BIN "' '" TORVAN_PROTO_FILE
                    "' '" + dir.string() + "'";
  std::string out;
  int status = torvan::tests::RunScript(cmd, &out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  for (const char* line : {"ok stopped within 10 s", "ok 100 streams ended with code 14",
                           "ok held message back in the queue"})
    EXPECT_NE(out.find(line), std::string::npos) << "missing '" << line << "' in:\n" << out;
  // After a failed expectation the directory stays, with whatever the script left in it.
  if (!HasFailure()) fs::remove_all(dir);
}

}  // namespace
