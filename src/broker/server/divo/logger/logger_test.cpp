/*
 * Exercises the logging adapter through its public calls, reading results either from an in-memory
 * recorder or from real log files. A test installs an underlying logger with a setter, logs
 * through the adapter, then compares what came out, including the "STREAM: " prefix. The debug and
 * trace switches given to the setter are checked separately from those of the underlying logger.
 * The re-open test also attaches a message server, since both must end up writing through the same
 * new logger.
 */
#include "broker/server/divo/logger/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/go.h"
#include "broker/server/vuzivo/logger/log.h"
#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/server.h"

namespace torvan::broker::server::divo::logger {
namespace {

namespace fs = std::filesystem;
namespace vs = vuzivo::server;
namespace vl = vuzivo::logger;
using namespace std::chrono_literals;

// Records every call as "<level> <formatted line>", and the raw format.
class Recorder : public Logger {
 public:
  void Debugf(fmt::string_view f, fmt::printf_args a) override { add("DBG", f, a); }
  void Errorf(fmt::string_view f, fmt::printf_args a) override { add("ERR", f, a); }
  void Fatalf(fmt::string_view f, fmt::printf_args a) override { add("FTL", f, a); }
  void Noticef(fmt::string_view f, fmt::printf_args a) override { add("INF", f, a); }
  void Tracef(fmt::string_view f, fmt::printf_args a) override { add("TRC", f, a); }
  void Warnf(fmt::string_view f, fmt::printf_args a) override { add("WRN", f, a); }

  std::vector<std::string> lines;
  std::vector<std::string> formats;

 private:
  // Expands the arguments at once, because printf_args is a view of values that live only for the
  // duration of the caller's statement. The format is copied by pointer and size, as a string_view
  // need not end in a NUL.
  void add(const char* lvl, fmt::string_view f, fmt::printf_args a) {
    lines.push_back(std::string(lvl) + " " + vl::Format(f, a));
    formats.emplace_back(f.data(), f.size());
  }
};

// A file that can't be opened gives an empty string, just like an empty file, so a missing log
// shows up as a failed search in the caller.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(DivoLogger, DropsEverythingWithoutALogger) {
  DivoLogger l;
  l.Noticef("x %s", "y");
  l.Errorf("x");
  l.Fatalf("x");  // no underlying logger: nothing happens
  l.ReopenLogFile();
  EXPECT_FALSE(l.GetLogger());
  EXPECT_FALSE(l.Close());
}

TEST(DivoLogger, PrefixGatesAndArguments) {
  DivoLogger l;
  auto rec = std::make_shared<Recorder>();
  l.SetLogger(rec, false, false, false, "");
  l.Debugf("dbg");
  l.Tracef("trc");
  EXPECT_TRUE(rec->lines.empty());
  // The arguments go through %s although they are not plain strings: the quoted name keeps its
  // quotes, 1500ms prints as 1.5s and the error prints its text.
  l.Noticef("Channel %s: %d msgs, took %s, %s", base::Quote("foo"), 3, base::Duration(1500ms),
            base::Error::New("boom"));
  l.Warnf("w");
  l.Errorf("e");
  l.Fatalf("f");
  // With both switches on, the same recorder now receives the two levels that were dropped above.
  // Its earlier lines stay, so the comparison below covers both phases in order.
  l.SetLogger(rec, false, true, true, "");
  l.Debugf("dbg %d", 1);
  l.Tracef("trc");
  // Through the interface, as the stores call it.
  Logger* asIface = &l;
  logger::Warnf(asIface, "via %s", "interface");
  EXPECT_EQ(rec->lines, (std::vector<std::string>{
                            "INF STREAM: Channel \"foo\": 3 msgs, took 1.5s, boom", "WRN STREAM: w",
                            "ERR STREAM: e", "FTL STREAM: f", "DBG STREAM: dbg 1", "TRC STREAM: trc",
                            "WRN STREAM: via interface"}));
  // Index 4 is the fifth recorded call, the "dbg %d" one. Its argument is still unexpanded here,
  // while lines[4] ends in "dbg 1".
  EXPECT_EQ(rec->formats[4], "STREAM: dbg %d");  // the format itself carries the prefix
  EXPECT_EQ(l.GetLogger(), rec);
}

TEST(DivoLogger, DebugGateIsTheAdaptersOwn) {
  // The underlying logger writes debug lines, but the adapter's switch is off.
  std::string out;
  auto under = vl::NewLoggerWithWriter([&](std::string_view p) { out += p; }, false, true, true, false, false);
  DivoLogger l;
  l.SetLogger(under, false, false, false, "");
  l.Debugf("hidden");
  l.Tracef("hidden");
  EXPECT_EQ(out, "");
  // Installing the same logger again with the third argument true is enough to open the debug
  // gate; the writer's own settings haven't changed.
  l.SetLogger(under, false, true, false, "");
  l.Debugf("shown");
  EXPECT_EQ(out, "[DBG] STREAM: shown\n");
}

TEST(DivoLogger, ReopenOfANonFileLoggerIsIgnored) {
  DivoLogger l;
  auto rec = std::make_shared<Recorder>();
  l.SetLogger(rec, false, false, false, "");
  l.ReopenLogFile();
  // The notice about the ignored request travels through the very logger that stays installed, so
  // the recorder sees it, prefix included.
  EXPECT_EQ(rec->lines, (std::vector<std::string>{"INF STREAM: File log re-open ignored, not a file logger"}));
  EXPECT_EQ(l.GetLogger(), rec);
  auto stderrLogger = vl::NewStdLogger(false, false, false, false, false);
  l.SetLogger(stderrLogger, false, false, false, "");
  EXPECT_FALSE(l.Close());
}

TEST(DivoLogger, ReopenMovesAdapterAndMessageServerToTheNewFile) {
  // mkdtemp overwrites the six X characters in place, so the template has to be a writable array
  // rather than a string literal.
  char tmpl[] = "/tmp/divo-logXXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  const std::string file = (dir / "divo.log").string();

  auto nopts = std::make_shared<vs::Options>();
  nopts->NoSigs = true;
  nopts->LogFile = file;
  // Keeps timestamps out of the lines written after the re-open, so a level label directly follows
  // the process id.
  nopts->Logtime = false;
  auto ns = vs::NewServer(nopts);
  ASSERT_TRUE(ns);

  DivoLogger l;
  l.SetLoggerWithOpts(vl::NewFileLogger(file, false, true, true, true), *nopts, false, false);
  // The server is attached before the re-open so that the switch to the new file reaches it too;
  // the pointer comparison near the end depends on this.
  l.SetRIVUServer(*ns);
  l.Noticef("before");
  (*ns)->Noticef("server before");

  // Renaming doesn't disturb an open file: the logger would go on writing to the renamed one. Only
  // the re-open creates a new file under the original name, which is what separates "before" from
  // "after".
  fs::rename(file, file + ".old");
  l.ReopenLogFile();
  l.Noticef("after");
  (*ns)->Noticef("server after");

  const std::string old = readFile(file + ".old");
  const std::string now = readFile(file);
  EXPECT_NE(old.find("[INF] STREAM: before"), std::string::npos) << old;
  EXPECT_NE(old.find("[INF] server before"), std::string::npos) << old;
  EXPECT_EQ(old.find("after"), std::string::npos) << old;
  EXPECT_NE(now.find("[INF] STREAM: File log re-opened"), std::string::npos) << now;
  EXPECT_NE(now.find("[INF] STREAM: after"), std::string::npos) << now;
  EXPECT_NE(now.find("[INF] server after"), std::string::npos) << now;
  // The re-opened logger must keep the process id setting of the first one, which is seen here as
  // the bracketed pid in the new file.
  EXPECT_NE(now.find("[" + std::to_string(::getpid()) + "] "), std::string::npos) << now;
  EXPECT_EQ(l.GetLogger(), (*ns)->currentLogger());
  EXPECT_FALSE(l.Close());
  fs::remove_all(dir);
}

TEST(DivoLogger, ConcurrentCallsAndSetters) {
  DivoLogger l;
  auto rec = std::make_shared<Recorder>();  // not locked itself: the adapter serialises
  l.SetLogger(rec, false, true, true, "");
  base::WaitGroup wg;
  const int kTasks = 4, kLines = 200;
  // The count is raised before the tasks start, so Wait can't return while some of them have yet
  // to run.
  wg.Add(kTasks);
  for (int t = 0; t < kTasks; t++) {
    base::Go([&, t] {
      for (int i = 0; i < kLines; i++) {
        l.Noticef("t%d %d", t, i);
        l.Debugf("d");
        // Swaps the logger at i = 0, 50, 100 and 150 in each task. It is the same recorder with
        // the same switches, so no line may get lost during a swap.
        if (i % 50 == 0) l.SetLogger(rec, false, true, true, "");
        (void)l.GetLogger();
      }
      wg.Done();
    });
  }
  wg.Wait();
  // Read without a lock, which is fine once Wait has returned. 4 tasks × 200 rounds × 2 lines
  // gives 1600; a smaller number would mean that calls trampled on each other.
  EXPECT_EQ(rec->lines.size(), static_cast<size_t>(kTasks * kLines * 2));
}

}  // namespace
}  // namespace torvan::broker::server::divo::logger
