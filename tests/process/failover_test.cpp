// Runs failover.js: three torvan nodes in namespaces of their own through
// leader kills, a leader stop and partitions under queue and events-store
// load; skipped without root, ip, nft, unshare, node or the npm packages.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "../node/run_script.h"

namespace {

namespace fs = std::filesystem;

TEST(Failover, ThreeNodesLoseTheirLeaderAndKeepEveryConfirmedMessage) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network and UTS namespaces";
  for (const char* tool : {"ip", "nft", "unshare"})
    if (std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) != 0)
      GTEST_SKIP() << tool << " is not installed";
  if (auto why = torvan::tests::NodeMissing(TORVAN_PROCESS_DIR "/../node", {"@grpc/grpc-js", "@grpc/proto-loader"});
      !why.empty())
    GTEST_SKIP() << why;
  fs::path dir = fs::temp_directory_path() / ("torvan-failover-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string cmd = "timeout 560 node '" TORVAN_PROCESS_DIR "/failover.js' '" TORVAN_BIN "' '" TORVAN_PROTO_FILE
                    "' '" + dir.string() + "'";
  std::string out;
  int status = torvan::tests::RunScript(cmd, &out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  for (const char* line : {"ok no confirmed queue message lost", "ok no confirmed queue message twice",
                           "ok leader stop: leadership handed over", "ok follower cut off: after the heal"})
    EXPECT_NE(out.find(line), std::string::npos) << "missing '" << line << "' in:\n" << out;
  std::printf("%s", out.c_str());
  if (!HasFailure()) fs::remove_all(dir);
}

}  // namespace
