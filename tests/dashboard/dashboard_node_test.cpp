// Runs dashboard.js against a real torvan process; skipped when node or the
// npm packages are missing. The page checks run where chromium and
// playwright-core are installed.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

#include "../node/run_script.h"

namespace {

namespace fs = std::filesystem;

// Runs one part of the script on a process of its own and looks for the
// lines that must be there.
void RunPart(const std::string& part, std::initializer_list<const char*> lines) {
  // GTEST_SKIP returns from this function only, not from the test that called it, so a test should
  // do nothing after RunPart that needs the script to have run.
  if (auto why = torvan::tests::NodeMissing(TORVAN_DASHBOARD_DIR "/../node", {"@grpc/grpc-js", "@grpc/proto-loader", "ws"});
      !why.empty())
    GTEST_SKIP() << why;
  // Part and process id together name the directory: "feeds" in process 4711 gets
  // torvan-dashboard-feeds-4711, so parts run by one test binary never share files.
  fs::path dir = fs::temp_directory_path() / ("torvan-dashboard-" + part + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The part goes to the shell unquoted, so it must be a single plain word. At 110 seconds timeout
  // ends the script and returns 124.
  std::string cmd = "timeout 110 node '" TORVAN_DASHBOARD_DIR "/dashboard.js' '" TORVAN_BIN "' '" TORVAN_PROTO_FILE
                    "' '" + dir.string() + "' " + part;
  std::string out;
  int status = torvan::tests::RunScript(cmd, &out);
  // WIFEXITED comes first because WEXITSTATUS means something only for a process that exited by
  // itself, not one ended by a signal.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  for (const char* line : lines) EXPECT_NE(out.find(line), std::string::npos) << "missing '" << line << "' in:\n" << out;
  // HasFailure looks at the whole running test, so a failure from before this call keeps the
  // directory too.
  if (!::testing::Test::HasFailure()) fs::remove_all(dir);
}

TEST(Dashboard, Feeds) {
  RunPart("feeds", {"ok pubsub feed: closing it drops the subscription", "ok cqrs feed: grpc-js gets the answer",
                    "ok queue stream: the feed ends when its peer leaves"});
}

TEST(Dashboard, RestartKeepsCountersAndCharts) {
  RunPart("restart", {"ok restart: the channel keeps its counters", "ok restart: the charts are kept"});
}

TEST(Dashboard, Pages) {
  // Checked ahead of RunPart, whose own check does not ask for playwright-core. Chromium counts
  // only at this path; one installed elsewhere still skips the test.
  if (!fs::exists("/usr/bin/chromium") || !fs::exists(TORVAN_DASHBOARD_DIR "/../node/node_modules/playwright-core"))
    GTEST_SKIP() << "chromium or playwright-core is not installed";
  RunPart("pages", {"ok pages: more events raise its count without a reload", "ok pages: the pub/sub page shows a body live",
                    "ok pages: the queue page receives", "ok pages: no console error"});
}

TEST(Dashboard, PagesWithAuthentication) {
  if (!fs::exists("/usr/bin/chromium") || !fs::exists(TORVAN_DASHBOARD_DIR "/../node/node_modules/playwright-core"))
    GTEST_SKIP() << "chromium or playwright-core is not installed";
  RunPart("pages-auth", {"ok pages auth: a wrong token is refused", "ok pages auth: purge confirmed removes both",
                         "ok pages auth: the events store from sequence 2", "ok pages auth: the page gets the queries answer",
                         "ok pages auth: a grpc-js subscriber shows as one client, as the statistics count it",
                         "ok pages auth: no other console error"});
}

TEST(Dashboard, ThreeNodes) {
  // Runs a harmless command in a new host name namespace to learn whether this user may make one;
  // only the child process enters it.
  if (std::system("unshare --uts true 2>/dev/null") != 0) GTEST_SKIP() << "no rights for unshare --uts";
  RunPart("cluster", {"ok cluster: x-2 lists three hosts", "ok cluster: x-2 shows the queue used on x-1",
                      "ok cluster: only the leader deletes the stored queue"});
}

TEST(Dashboard, ThreeNodesOneKilled) {
  // Asked again here because each test can be run alone by a filter.
  if (std::system("unshare --uts true 2>/dev/null") != 0) GTEST_SKIP() << "no rights for unshare --uts";
  RunPart("cluster-restart", {"ok cluster: x-0 reads x-1 as disconnected",
                              "ok cluster: x-1 restarted empty takes its base from the cluster"});
}

}  // namespace
