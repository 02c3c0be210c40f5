// Runs auth_e2e.js against real torvan processes; skipped when node, python3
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

TEST(AuthEndToEnd, TokensRulesAndIssuer) {
  const fs::path mods = TORVAN_AUTH_DIR "/../node/node_modules";
  for (const char* pkg : {"@grpc/grpc-js", "@grpc/proto-loader", "jose"})
    if (!fs::exists(mods / pkg)) GTEST_SKIP() << "npm package " << pkg << " is not installed";
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  if (std::system("python3 --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";

  fs::path dir = fs::temp_directory_path() / ("torvan-auth-e2e-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string cmd = "timeout 170 node '" TORVAN_AUTH_DIR "/auth_e2e.js' '" TORVAN_BIN "' '" TORVAN_PROTO_FILE
                    "' '" + dir.string() + "' 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  for (const char* line : {"ok forged: alice gets the real answer", "ok dead letter: secretq stayed empty",
                           "ok wildcard: dave subscribes dave.> refused", "ok queues info: carol sees hers only",
                           "ok oidc: 300 tokens with unknown key ids refused", "ok scan: no token or key"})
    EXPECT_NE(out.find(line), std::string::npos) << "missing '" << line << "' in:\n" << out;
  if (!HasFailure()) fs::remove_all(dir);
}

}  // namespace
