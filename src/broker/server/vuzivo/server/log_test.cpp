// The server's logging facade.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "broker/server/vuzivo/logger/log.h"
#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/server.h"
#include "server_test_util.h"

namespace srv = torvan::broker::server::vuzivo::server;
namespace lg = torvan::broker::server::vuzivo::logger;
namespace fs = std::filesystem;

namespace {

// Builds a server without starting it; f, when given, edits the options before NewServer reads
// them. The result is dereferenced unchecked, so the options must be valid.
std::shared_ptr<srv::Server> mk(std::function<void(srv::Options&)> f = {}) {
  auto o = std::make_shared<srv::Options>();
  o->NoSigs = true;
  if (f) f(*o);
  return *srv::NewServer(o);
}

// A logger whose close fails.
class BadCloser : public srvtest::Logs, public lg::Closer {
 public:
  // SetLoggerV2 finds this through its cast to Closer, while the Logs base makes the object usable
  // as a logger.
  torvan::base::Error Close() override { return torvan::base::Error::New("disk gone"); }
};

// A fresh directory per test, removed with its contents when the test leaves scope, even after a
// failed expectation.
struct TempDir {
  fs::path p;
  TempDir() {
    // An array rather than a pointer to a literal, because mkdtemp overwrites the X characters in
    // place.
    char t[] = "/tmp/facadeXXXXXX";
    p = mkdtemp(t);
  }
  ~TempDir() { fs::remove_all(p); }
};

// A file that cannot be opened reads as an empty string, so a search for expected text then fails
// the test.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST(Facade, NoLoggerDropsEverything) {
  auto s = mk();
  s->Noticef("x");
  s->Errorf("x %d", 1);
  s->Fatalf("x");  // does not end the process
  s->Errors("cid:1", torvan::base::Error::New("e"));
  // Takes the no-logger branch, whose own notice is dropped as well.
  s->ReOpenLogFile();
  EXPECT_FALSE(s->currentLogger());
}

TEST(Facade, LevelsFlagsAndErrorForms) {
  auto s = mk();
  auto logs = std::make_shared<srvtest::Logs>();
  // With both server flags off, debug and trace lines stop before the logger, which would have
  // recorded them.
  s->SetLogger(logs, false, false);
  s->Debugf("dbg");
  s->Tracef("trc");
  EXPECT_TRUE(logs->lines().empty());
  s->SetLogger(logs, true, true);
  s->Debugf("dbg %d", 1);
  s->Tracef("trc");
  auto boom = torvan::base::Error::New("boom");
  s->Errors("cid:5", boom);
  s->Errorc("parsing", boom);
  s->Errorsc("cid:5", "parsing", boom);
  s->Noticef("took %s", torvan::base::Duration(std::chrono::milliseconds(1500)));
  // The whole list is compared, so it also proves the order and that nothing from the first round
  // got in.
  EXPECT_EQ(logs->lines(), (std::vector<std::string>{"[DBG] dbg 1", "[TRC] trc", "[ERR] cid:5 - boom",
                                                     "[ERR] parsing: boom", "[ERR] cid:5 - parsing: boom",
                                                     "[INF] took 1.5s"}));
  // The flag is on but the logger's own debug switch is off: nothing written.
  std::string out;
  auto quiet = lg::NewLoggerWithWriter([&](std::string_view p) { out += p; }, false, false, false, false, false);
  s->SetLogger(quiet, true, false);
  s->Debugf("hidden");
  EXPECT_EQ(out, "");
}

TEST(Facade, ReplacingALoggerThatFailsToClose) {
  auto s = mk();
  s->SetLogger(std::make_shared<BadCloser>(), false, false);
  auto next = std::make_shared<srvtest::Logs>();
  // The swap closes the BadCloser. Its error is logged after the new logger is in place, so next
  // receives it even though it was not yet installed when the close failed.
  s->SetLoggerV2(next, false, false, false);
  EXPECT_EQ(next->lines(), (std::vector<std::string>{"[ERR] Error closing logger: disk gone"}));
}

TEST(Facade, ConfigureAndReopen) {
  TempDir d;
  auto file = (d.p / "srv.log").string();
  auto s = mk([&](srv::Options& o) {
    o.LogFile = file;
    o.Syslog = true;  // the file wins
    o.TraceVerbose = true;
  });
  s->ConfigureLogger();
  EXPECT_TRUE(dynamic_cast<lg::Logger*>(s->currentLogger().get()));
  // ConfigureLogger hands TraceVerbose to SetLoggerV2, which stores it as 1.
  EXPECT_EQ(s->logging.traceSysAcc.load(), 1);
  s->Noticef("first");
  // An outside tool moves the file away; re-opening starts a new one.
  fs::rename(file, file + ".old");
  s->ReOpenLogFile();
  // Re-opening installs the logger through the three-argument SetLogger, which clears this flag
  // although TraceVerbose is still set in the options.
  EXPECT_EQ(s->logging.traceSysAcc.load(), 0);
  // "first" was written before the rename and moved with the file; the re-open notice is logged
  // after the swap, so it appears in the new one.
  EXPECT_NE(readFile(file + ".old").find("[INF] first"), std::string::npos);
  EXPECT_NE(readFile(file).find("[INF] File log re-opened"), std::string::npos);

  // NoLog is tested before LogFile, so naming a file as well still installs no logger.
  auto nolog = mk([&](srv::Options& o) {
    o.NoLog = true;
    o.LogFile = file;
  });
  nolog->ConfigureLogger();
  EXPECT_FALSE(nolog->currentLogger());

  auto notFile = mk();
  auto logs = std::make_shared<srvtest::Logs>();
  notFile->SetLogger(logs, false, false);
  // A logger is present but LogFile is empty, so this reaches the second guard, and its notice can
  // be seen in logs.
  notFile->ReOpenLogFile();
  EXPECT_TRUE(logs->has("File log re-open ignored, not a file logger"));
}

TEST(Facade, StandardErrorToAFileGetsPlainLabels) {
  TempDir d;
  auto path = d.p / "stderr.txt";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Keeps a second descriptor for the real standard error so it can be put back for the tests that
  // follow.
  int saved = ::dup(2);
  ::dup2(fd, 2);
  auto s = mk();
  // Must run while descriptor 2 points at the file, because the color choice is made here, once,
  // from what fstat reports. No file or syslog option is set, so the standard error branch is
  // taken.
  s->ConfigureLogger();
  s->Noticef("hello");
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fd);
  std::string out = readFile(path);
  EXPECT_NE(out.find("] [INF] hello\n"), std::string::npos) << out;  // pid prefix, plain label
  // 0x1b is the escape byte that starts a terminal color sequence; none may reach a regular file.
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

TEST(Facade, ShutdownClosesTheFileLogger) {
  TempDir d;
  auto file = (d.p / "x.log").string();
  auto s = mk([&](srv::Options& o) { o.LogFile = file; });
  s->ConfigureLogger();
  // Shutdown's own closing message must still reach the file, so the logger has to be closed after
  // it is written; the later notice must leave no trace there.
  s->Shutdown();
  s->Noticef("after");
  std::string body = readFile(file);
  EXPECT_NE(body.find("Server Exiting.."), std::string::npos);
  EXPECT_EQ(body.find("after"), std::string::npos);
}
