// A streaming server process that handles its signals itself: INT and TERM
// end it after a complete shutdown, USR1 reopens its log file, HUP reloads
// the configuration of its own message server only.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "procs.h"

namespace {

namespace base = torvan::base;
using divotest::waitOut;
using torvan::testing::Proc;
using namespace std::chrono_literals;

// Sends signals to real server processes and judges the effect by their log files and exit
// statuses. Each server gets a log file under the fixture's root and runs either its own message
// server or uses the fixture's host. A test waits for READY and for the ready line in the log
// before it signals, so that the handlers and the log are in place. A missing file reads as empty
// text, which lets logHas poll a path that does not exist yet.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class Signals : public divotest::HostFixture {
 protected:
  // A server with its own message server (own) or on the host's.
  Proc& startSignals(bool own, const std::string& log) {
    auto dir = root / ("s-" + log);
    std::filesystem::create_directories(dir);
    std::vector<std::string> args = {"--dir", dir.string(), "--http", "-1", "--id", "sig", "--signals",
                                     "--log", (root / log).string()};
    if (own) {
      args.push_back("--own");
      // The host already holds the fixture's port, so an own server listens on the first of the
      // spare ones.
      servers.push_back(std::make_unique<Proc>(
          root, [&] {
            auto a = args;
            a.insert(a.end(), {"--port", std::to_string(http[0])});
            return a;
          }(),
          std::map<std::string, std::string>{}, std::vector<int>{}, divotest::binary()));
      return *servers.back();
    }
    return startServer(args);
  }
  bool logHas(const std::string& log, const std::string& text) {
    auto dl = base::DeadlineIn(15s);
    // The path is opened afresh on each round, so the search follows the name to a new file after
    // a reopening.
    while (readFile(root / log).find(text) == std::string::npos) {
      if (base::Now() > dl) return false;
      base::SleepFor(20ms);
    }
    return true;
  }
};

TEST_F(Signals, TermAndIntEndTheProcessAfterShutdown) {
  for (int sig : {SIGTERM, SIGINT}) {
    std::string log = fmt::format("{}.log", sig);
    Proc& p = startSignals(true, log);
    ASSERT_TRUE(waitOut(p, "READY")) << p.err();
    ASSERT_TRUE(logHas(log, "Streaming Server is ready"));
    p.Signal(sig);
    // 143 is 128 plus 15, the number of SIGTERM; an interrupt ends with 0.
    EXPECT_EQ(p.Wait(), sig == SIGTERM ? 143 : 0);
    std::string text = readFile(root / log);
    EXPECT_NE(text.find("Shutting down."), std::string::npos) << text;
    // The next round starts its server on the same port, so this one is removed first.
    servers.clear();
  }
}

TEST_F(Signals, Usr1ReopensTheLogFileAndHupReloadsOnlyAnOwnServer) {
  Proc& own = startSignals(true, "own.log");
  ASSERT_TRUE(waitOut(own, "READY")) << own.err();
  ASSERT_TRUE(logHas("own.log", "Streaming Server is ready"));
  // A rename does not disturb an open file: the server keeps writing to own.log.1 until USR1 makes
  // it open own.log again.
  std::filesystem::rename(root / "own.log", root / "own.log.1");
  own.Signal(SIGUSR1);
  ASSERT_TRUE(logHas("own.log", "File log re-opened"));
  EXPECT_NE(readFile(root / "own.log.1").find("Streaming Server is ready"), std::string::npos);
  own.Signal(SIGHUP);
  EXPECT_TRUE(logHas("own.log", "Reload: "));

  Proc& other = startSignals(false, "other.log");
  ASSERT_TRUE(waitOut(other, "READY")) << other.err();
  ASSERT_TRUE(logHas("other.log", "Streaming Server is ready"));
  other.Signal(SIGHUP);
  EXPECT_TRUE(logHas("other.log", "Reload supported only for embedded RIVU Server's configuration"));
  // Still serving after both.
  own.Pump(200ms);
  other.Signal(SIGTERM);
  own.Signal(SIGTERM);
  EXPECT_EQ(other.Wait(), 143);
  EXPECT_EQ(own.Wait(), 143);
}

}  // namespace
