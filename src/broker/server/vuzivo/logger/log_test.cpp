/*
 * Checks the loggers by the exact bytes they emit. Standard error is captured by swapping
 * descriptor 2, other lines go to a lambda sink, file loggers write into temporary directories,
 * and system log records are read back from sockets the test binds itself. Cases that end the
 * process run as death tests, where a child process exits and its status and standard error are
 * compared. Receivers are bound before the logger is created, so its datagrams have somewhere to
 * queue.
 */
#include "broker/server/vuzivo/logger/log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

namespace lg = torvan::broker::server::vuzivo::logger;
namespace fs = std::filesystem;

namespace {

// Passes ordinary arguments on as a printf argument view. The view only refers to them, which is
// enough because they live until Noticef returns.
template <typename... A>
void notice(lg::Interface& l, fmt::string_view f, const A&... a) {
  l.Noticef(f, fmt::make_printf_args(a...));
}

// Runs fn with standard error redirected to a file; gives what was written.
template <typename F>
std::string captureStderr(F fn) {
  char tmpl[] = "/tmp/logtestXXXXXX";
  int fd = mkstemp(tmpl);
  // The real standard error is kept in a second descriptor before dup2 replaces it, and put back
  // after fn. The loggers write straight to descriptor 2, so no stream has to be flushed in
  // between.
  int saved = dup(2);
  dup2(fd, 2);
  fn();
  dup2(saved, 2);
  close(saved);
  // Opening by name gives a reader that starts at offset 0, whereas fd stands at the end of what
  // was written. The file may therefore be unlinked only after this.
  std::ifstream in(tmpl, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  close(fd);
  unlink(tmpl);
  return ss.str();
}

// Binary mode leaves line ends as they are, which matters for the notices ending in "\r\n".
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct TempDir {
  fs::path p;
  TempDir() {
    char t[] = "/tmp/logdirXXXXXX";
    p = mkdtemp(t);
  }
  // Takes the rotated backups along too, whose names are not known in advance.
  ~TempDir() { fs::remove_all(p); }
};

}  // namespace

TEST(StdLogger, PlainLineIsByteExact) {
  // The third call ends its text with a newline, and the expected output shows that none is added
  // to it.
  auto out = captureStderr([] {
    auto l = lg::NewStdLogger(false, false, false, false, false);
    notice(*l, "%d", 5);
    l->Warnf("w", fmt::make_printf_args());
    l->Errorf("e\n", fmt::make_printf_args());
  });
  EXPECT_EQ(out, "[INF] 5\n[WRN] w\n[ERR] e\n");
}

TEST(StdLogger, DebugAndTraceOnlyWhenEnabled) {
  // The logger with both levels off runs first, so a line that slipped through would appear ahead
  // of the two expected ones.
  auto out = captureStderr([] {
    auto off = lg::NewStdLogger(false, false, false, false, false);
    off->Debugf("d", fmt::make_printf_args());
    off->Tracef("t", fmt::make_printf_args());
    auto on = lg::NewStdLogger(false, true, true, false, false);
    on->Debugf("d", fmt::make_printf_args());
    on->Tracef("t", fmt::make_printf_args());
  });
  EXPECT_EQ(out, "[DBG] d\n[TRC] t\n");
}

TEST(StdLogger, ColoredLabels) {
  std::string line;
  // The sink assigns rather than appends, so line holds the last write only. It is declared before
  // the logger and so outlives the sink that refers to it.
  auto l = lg::NewLoggerWithWriter([&](std::string_view p) { line = p; }, false, false, false, true, false);
  // The escape codes wrap only the three letters; the brackets stay uncolored.
  EXPECT_EQ(l->infoLabel, "[\x1b[32mINF\x1b[0m] ");
  EXPECT_EQ(l->warnLabel, "[\x1b[0;93mWRN\x1b[0m] ");
  EXPECT_EQ(l->errorLabel, "[\x1b[31mERR\x1b[0m] ");
  EXPECT_EQ(l->fatalLabel, "[\x1b[31mFTL\x1b[0m] ");
  EXPECT_EQ(l->debugLabel, "[\x1b[36mDBG\x1b[0m] ");
  EXPECT_EQ(l->traceLabel, "[\x1b[33mTRC\x1b[0m] ");
  notice(*l, "hi");
  EXPECT_EQ(line, "[\x1b[32mINF\x1b[0m] hi\n");
}

TEST(StdLogger, PidPrefixComesBeforeTime) {
  std::string line;
  auto l = lg::NewLoggerWithWriter([&](std::string_view p) { line = p; }, true, false, false, false, true);
  notice(*l, "x");
  // The pid is fixed text in the pattern, while the time is checked by its shape alone, with six
  // digits after the dot.
  std::regex re("^\\[" + std::to_string(getpid()) +
                "\\] \\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{6} \\[INF\\] x\n$");
  EXPECT_TRUE(std::regex_match(line, re)) << line;
}

TEST(StdLogger, BadFormatDoesNotThrow) {
  std::string line;
  auto l = lg::NewLoggerWithWriter([&](std::string_view p) { line = p; }, false, false, false, false, false);
  // Two placeholders with one argument make the formatter throw; Format catches that and returns
  // the format text, so not even the first %d is replaced.
  notice(*l, "%d %d", 1);
  EXPECT_EQ(line, "[INF] %d %d\n");
}

TEST(StdLogger, SizeLimitOnlyForFileLogger) {
  auto l = lg::NewStdLogger(false, false, false, false, false);
  auto err = l->SetSizeLimit(100);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "can set log size limit only for file logger");
  // An Error tests true when it holds a failure. Closing a logger without a file does nothing and
  // succeeds.
  EXPECT_FALSE(l->Close());
}

TEST(StdLoggerDeathTest, FatalExitsWithStatusOne) {
  // The block runs in a child process, so the exit inside Fatalf does not end the test run. The
  // pattern is matched against the child's standard error, which shows that the line went out
  // before the exit.
  EXPECT_EXIT(
      {
        auto l = lg::NewStdLogger(false, false, false, false, false);
        l->Fatalf("bye %s", fmt::make_printf_args(std::string("now")));
      },
      testing::ExitedWithCode(1), "\\[FTL\\] bye now");
}

TEST(FileLogger, RotatesAtOnceWhenExistingFileIsOverLimit) {
  TempDir d;
  auto path = d.p / "srv.log";
  { std::ofstream(path) << std::string(500, 'a'); }
  auto l = lg::NewFileLogger(path.string(), false, false, false, false);
  // No log call is needed for this rotation: 500 bytes already exceed 400, so setting the limit
  // writes a notice and that write rotates the file.
  ASSERT_FALSE(l->SetSizeLimit(400));
  std::vector<fs::path> backups;
  for (auto& e : fs::directory_iterator(d.p))
    if (e.path() != path) backups.push_back(e.path());
  // Exactly one backup must exist before the checks below index it.
  ASSERT_EQ(backups.size(), 1u);
  std::regex nameRe(R"(srv\.log\.\d{4}\.\d{2}\.\d{2}\.\d{2}\.\d{2}\.\d{2}\.\d{9})");
  EXPECT_TRUE(std::regex_match(backups[0].filename().string(), nameRe)) << backups[0];
  std::string old = readFile(backups[0]);
  // The notice that set off the rotation is the last line of the old file, bringing it to 526
  // bytes.
  EXPECT_EQ(old, std::string(500, 'a') + "[INF] Rotating logfile...\n");
  // The new file starts with the rotation notice, which is written directly to the file and ends
  // in "\r\n".
  EXPECT_EQ(readFile(path), "[INF] Rotated log, backup saved as \"" + backups[0].string() + "\"\r\n");
  ASSERT_FALSE(l->Close());
  EXPECT_FALSE(l->Close());  // second close is a no-op
}

TEST(FileLogger, RotatesOnlyWhenPastTheLimit) {
  TempDir d;
  auto path = d.p / "f.log";
  { std::ofstream(path) << std::string(990, 'b'); }
  auto l = lg::NewFileLogger(path.string(), false, false, false, false);
  // The 990 bytes already in the file count toward the limit, so just 10 more fit.
  ASSERT_FALSE(l->SetSizeLimit(1000));
  // "[INF] " + 3 + "\n" = 10 bytes: exactly 1000, no rotation.
  notice(*l, "abc");
  // A single directory entry means that no backup was made.
  EXPECT_EQ(std::distance(fs::directory_iterator(d.p), fs::directory_iterator()), 1);
  notice(*l, "x");  // 1008 > 1000: rotates
  EXPECT_EQ(std::distance(fs::directory_iterator(d.p), fs::directory_iterator()), 2);
  // Only the start is compared, since the backup name that follows contains the time.
  EXPECT_EQ(readFile(path).rfind("[INF] Rotated log, backup saved as ", 0), 0u);
}

TEST(FileLogger, NoLimitAppendsAndOpensWith0660) {
  TempDir d;
  auto path = d.p / "plain.log";
  auto l = lg::NewFileLogger(path.string(), false, false, false, true);
  notice(*l, "one");
  notice(*l, "two");
  // The prefix stands on every line, not just at the top of the file.
  EXPECT_EQ(readFile(path), lg::pidPrefix() + "[INF] one\n" + lg::pidPrefix() + "[INF] two\n");
  auto perms = fs::status(path).permissions();
  // Mode 0660 gives others no rights and a umask can only remove more, so this holds under any
  // umask.
  EXPECT_EQ(perms & fs::perms::others_all, fs::perms::none);
  l->Close();
  // The closed file returns an error for this write, and the logger's sink discards it.
  notice(*l, "lost");  // after close lines are dropped, not crashing
  EXPECT_EQ(readFile(path).find("lost"), std::string::npos);
}

TEST(FileLoggerDeathTest, UnopenableFileExits) {
  // Opening creates a missing file but not missing directories, so this path fails for certain.
  EXPECT_EXIT(lg::NewFileLogger("/nonexistent-dir/x/y.log", false, false, false, false),
              testing::ExitedWithCode(1), "error opening file: ");
}

TEST(SysLog, NetworkAndAddress) {
  struct Case {
    std::string url, network, addr;
  } cases[] = {
      {"udp://127.0.0.1:514", "udp", "127.0.0.1:514"},
      {"tcp://host.example:601", "tcp", "host.example:601"},
      {"unix:///var/run/log.sock", "unix", "/var/run/log.sock"},
  };
  for (auto& c : cases) {
    auto r = lg::getNetworkAndAddr(c.url);
    // Stops before r is dereferenced when a URL is rejected.
    ASSERT_TRUE(r) << c.url;
    EXPECT_EQ(r->network, c.network);
    EXPECT_EQ(r->addr, c.addr);
  }
  auto bad = lg::getNetworkAndAddr("http://x:1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "error invalid network type: \"http\"");
}

TEST(SysLogDeathTest, InvalidNetworkExits) {
  EXPECT_EXIT(lg::NewRemoteSysLogger("ftp://127.0.0.1:1", false, false), testing::ExitedWithCode(1),
              "error invalid network type: \"ftp\"");
}

// syslog(3) drops messages silently when no daemon listens: the local
// logger looks for the daemon's socket first and stops the process when
// there is none.
TEST(SysLogDeathTest, LocalLoggerNeedsADaemon) {
  bool daemon = false;
  for (const char* path : {"/dev/log", "/var/run/syslog", "/var/run/log"}) {
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Copying at most one byte less than the array leaves the last zero of sa in place as the
    // terminator.
    std::strncpy(sa.sun_path, path, sizeof(sa.sun_path) - 1);
    // Connecting a datagram socket to a Unix path succeeds only if a matching socket is bound
    // there. The |= still evaluates connect for each path, and one success is enough.
    daemon |= connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    close(fd);
  }
  // A test does not write into the machine's own system log.
  if (daemon) GTEST_SKIP() << "a system log daemon listens here";
  EXPECT_EXIT(lg::NewSysLogger(false, false), testing::ExitedWithCode(1),
              "error connecting to syslog: \"Unix syslog delivery error\"");
}

TEST(SysLog, TagIsLastPathElement) {
  // The C library keeps this as a global pointer. It points into the local strings a and b in
  // between, so it has to be restored before they are destroyed.
  char* saved = program_invocation_name;  // the process's own name, restored below
  std::string a = "/usr/local/bin/broker";
  program_invocation_name = a.data();
  EXPECT_EQ(lg::GetSysLoggerTag(), "broker");
  std::string b = "plain";
  program_invocation_name = b.data();
  EXPECT_EQ(lg::GetSysLoggerTag(), "plain");
  program_invocation_name = saved;
}

TEST(SysLog, RemoteUdpReceiverGetsRfc3164Lines) {
  int rx = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at 0, so the system picks a free one, and getsockname then tells which it
  // was.
  ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  socklen_t len = sizeof(sa);
  getsockname(rx, reinterpret_cast<sockaddr*>(&sa), &len);
  auto url = "udp://127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  auto l = lg::NewRemoteSysLogger(url, false, false);
  auto recv = [&]() -> std::string {
    pollfd p{rx, POLLIN, 0};
    // Waits at most five seconds, so a lost datagram gives an empty string and a failed comparison
    // instead of a hang.
    if (poll(&p, 1, 5000) != 1) return "";
    char buf[2048];
    ssize_t n = ::recv(rx, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  };
  notice(*l, "hello %d", 7);
  std::string tag = lg::GetSysLoggerTag();
  // The number in angle brackets is facility * 8 + severity, so facility 0 with severity 5 gives
  // <5>. A one-digit day is padded with a space. The tag comes from the name of the test program,
  // so characters special to regular expressions are escaped.
  std::regex re("^<5>[A-Z][a-z]{2} [ 0-9]\\d \\d{2}:\\d{2}:\\d{2} \\S+ " + std::regex_replace(tag, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                "\\[" + std::to_string(getpid()) + "\\]: hello 7\n$");
  std::string got = recv();
  EXPECT_TRUE(std::regex_match(got, re)) << got;

  // Warnings go out with the same severity as notices. Fatalf sends <2> and returns, unlike the
  // line logger, whose Fatalf ends the process.
  struct Case {
    std::function<void()> call;
    std::string pri;
  } cases[] = {
      {[&] { l->Warnf("w", fmt::make_printf_args()); }, "<5>"},
      {[&] { l->Errorf("e", fmt::make_printf_args()); }, "<3>"},
      {[&] { l->Fatalf("f", fmt::make_printf_args()); }, "<2>"},  // and the process goes on
  };
  for (auto& c : cases) {
    c.call();
    EXPECT_EQ(recv().substr(0, 3), c.pri);
  }
  // Silence is shown without waiting: a record sent here would be queued ahead of the next one and
  // be received in its place.
  l->Debugf("not sent", fmt::make_printf_args());
  l->Tracef("not sent", fmt::make_printf_args());
  auto dbg = lg::NewRemoteSysLogger(url, true, true);
  dbg->Debugf("d", fmt::make_printf_args());
  EXPECT_EQ(recv().substr(0, 3), "<7>");  // the disabled ones never arrived
  dbg->Tracef("t", fmt::make_printf_args());
  // Trace records use the notice severity, not the debug one.
  EXPECT_EQ(recv().substr(0, 3), "<5>");
  close(rx);
}

TEST(SysLog, RemoteUnixSocketGetsLinesWithoutHostName) {
  TempDir d;
  auto path = (d.p / "log.sock").string();
  int rx = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The copy brings no terminator; the zeroed struct supplies it, provided the path is shorter
  // than sun_path. Here it is 26 characters.
  std::memcpy(sa.sun_path, path.data(), path.size());
  ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  // The path is absolute, so joining it to the scheme gives the form with three slashes.
  auto l = lg::NewRemoteSysLogger("unix://" + path, false, false);
  l->Errorf("disk %s", fmt::make_printf_args(std::string("full")));
  pollfd p{rx, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  char buf[1024];
  ssize_t n = recv(rx, buf, sizeof(buf), 0);
  ASSERT_GT(n, 0);
  std::string got(buf, static_cast<size_t>(n));
  // Just one word without spaces may stand between the time and the pid, so a host name before the
  // tag would break the match.
  std::regex re("^<3>[A-Z][a-z]{2} [ 0-9]\\d \\d{2}:\\d{2}:\\d{2} [^ ]+\\[" + std::to_string(getpid()) +
                "\\]: disk full\n$");
  EXPECT_TRUE(std::regex_match(got, re)) << got;
  close(rx);
}
