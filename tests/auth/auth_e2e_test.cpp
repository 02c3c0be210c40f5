// Runs auth_e2e.js against real torvan processes; skipped when node, python3
// or the npm packages are missing.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "../node/run_script.h"

namespace {

namespace fs = std::filesystem;

// Passing takes both a zero exit status and the listed "ok" lines, so a script that ends well but
// never reached one of these checks still fails.
TEST(AuthEndToEnd, TokensRulesAndIssuer) {
  if (auto why = torvan::tests::NodeMissing(TORVAN_AUTH_DIR "/../node", {"@grpc/grpc-js", "@grpc/proto-loader", "jose"},
                                            true);
      !why.empty())
    GTEST_SKIP() << why;
  // The process id keeps runs at the same time apart; a directory left under a reused id is
  // cleared before the script gets it.
  fs::path dir = fs::temp_directory_path() / ("torvan-auth-e2e-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // A script still running after 170 seconds is ended by timeout, which then exits with 124 and
  // fails the status check.
  std::string cmd = "timeout 170 node '" TORVAN_AUTH_DIR "/auth_e2e.js' '" TORVAN_BIN "' '" TORVAN_PROTO_FILE
                    "' '" + dir.string() + "'";
  std::string out;
  int status = torvan::tests::RunScript(cmd, &out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  for (const char* line : {"ok forged: alice gets the real answer", "ok dead letter: secretq stayed empty",
                           "ok wildcard: dave subscribes dave.> refused", "ok queues info: carol sees hers only",
                           "ok oidc: 300 tokens with unknown key ids refused", "ok scan: no token or key"})
    EXPECT_NE(out.find(line), std::string::npos) << "missing '" << line << "' in:\n" << out;
  // After a failed check the directory stays on disk for a look at what the run left.
  if (!HasFailure()) fs::remove_all(dir);
}

}  // namespace
