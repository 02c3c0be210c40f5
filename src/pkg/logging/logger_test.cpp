/*
 * Checks the logging package through its public calls. Most tests build a Capture, log through
 * loggers made by its factory, and read the temporary file back as raw text or parsed JSON. The
 * LogSink test instead attaches a sink in memory and drives the queue with concurrent writers. A
 * sink ends once its context is cancelled, so tests cancel first and then wait on Ended() with a
 * deadline, before they look at what the sink left behind.
 */
#include "base/sync.h"
#include "pkg/logging/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "base/go.h"
#include "base/timer.h"

namespace torvan::pkg::logging {
namespace {

namespace fs = std::filesystem;

// A factory writing to a temporary file instead of standard error.
class Capture {
 public:
  explicit Capture(int64_t level = 2, config::LogConfig cfg = {}) {
    // The process id keeps parallel runs apart and the counter keeps captures within one run
    // apart, such as logger-812-0 and logger-812-1.
    path_ = fs::temp_directory_path() / ("logger-" + std::to_string(::getpid()) + "-" + std::to_string(n_++));
    fd_ = ::open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    // The level argument wins over whatever level the passed config holds.
    cfg.Level = level;
    factory_ = std::make_unique<LoggerFactory>(ctx_, "node-1", cfg, fd_);
  }
  // Cancelling comes first because the sink ends only after it. The factory is still alive during
  // this body, since members are destroyed afterwards. The wait is bounded, so a sink that never
  // ends delays teardown by five seconds at most.
  ~Capture() {
    cancel_();
    base::Chan<base::Unit>::RecvCase c(factory_->Sink().Ended());
    base::Select({&c}, {.deadline = base::DeadlineIn(std::chrono::seconds(5))});
    ::close(fd_);
    fs::remove(path_);
  }
  LoggerFactory& f() { return *factory_; }
  // The destructor cancels again, so the cancel function must accept a second call.
  void End() { cancel_(); }
  // Needs no flush: OutputQueue writes a regular file directly, so a record is in the file when
  // the log call returns.
  std::vector<std::string> Lines() const {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

 private:
  static inline int n_ = 0;
  fs::path path_;
  int fd_ = -1;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::unique_ptr<LoggerFactory> factory_;
};

TEST(Logger, RecordLayout) {
  Capture c;
  Logger log = c.f().NewLogger("daemon");
  // The Infow call must stay on the very next line. Anything inserted between the two, even a
  // comment, makes the expected src line number wrong.
  int line = __LINE__ + 1;
  log.Infow("client \"x\"\n\tjoined", "port", 4222, "ok", true, "ratio", 0.5, "name", std::string("a\\b"));
  log.Infof("starting %s, cores: %d", "v2.9.5", 8);
  c.f().NewEchoLogger("http").Print(1, "a");
  auto lines = c.Lines();
  ASSERT_EQ(lines.size(), 3u);
  // Matched as raw text, because parsing would hide the key order and the exact escapes.
  static const std::regex shape(
      R"re(^\{"lvl":"INFO","time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4})","src":"logging/logger_test\.cpp:)re" +
      std::to_string(line) +
      R"re(","msg":"client \\"x\\"\\n\\tjoined","host":"node-1","port":4222,"ok":true,"ratio":0\.5,"name":"a\\\\b"\}$)re");
  EXPECT_TRUE(std::regex_match(lines[0], shape)) << lines[0];
  auto second = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(second["msg"], "starting v2.9.5, cores: 8");
  auto echo = nlohmann::json::parse(lines[2]);
  EXPECT_FALSE(echo.contains("src"));
  EXPECT_EQ(echo["msg"], "[1 a]");
  EXPECT_EQ(echo["host"], "node-1");
}

TEST(Logger, PrintfForms) {
  base::Error e = base::Error::New("boom");
  struct Case {
    std::string got, want;
  } cases[] = {
      {detail::Sprintf("%v %s %d%%", 1, e, 5), "1 boom 5%"},
      {detail::Sprintf("%s", base::Error()), "<nil>"},
      {detail::Sprintf("[%5s|%-5s|%05d|%.2f|%x|%q]", "ab", "cd", 42, 3.14159, 255, "q"), "[   ab|cd   |00042|3.14|ff|\"q\"]"},
      {detail::Sprintf("{braces} %s", std::string("kept")), "{braces} kept"},
      {detail::Sprintf("%d items", std::string_view("7")), "7 items"},
  };
  for (auto& c : cases) EXPECT_EQ(c.got, c.want);
  // One argument too few, a string for a hex verb, and a lone percent sign: each reports its error
  // inside the returned text instead of throwing.
  for (std::string bad : {detail::Sprintf("%d %d", 1), detail::Sprintf("%x", "text"), detail::Sprintf("%")})
    EXPECT_NE(bad.find(" (format error: "), std::string::npos) << bad;
}

TEST(Logger, Escaping) {
  std::string out;
  // The two bytes of a valid UTF-8 character pass unchanged. The stray 0xff gives one replacement,
  // and the cut-off sequence 0xe2 0x82 gives one per byte, hence three.
  detail::AppendEscaped(out, std::string("a\x01/\xc3\xa9\xff\xe2\x82", 8));
  EXPECT_EQ(out, "a\\u0001/\xc3\xa9\\ufffd\\ufffd\\ufffd");
}

// Debugf and Tracef share one level text, as do Infof and Noticef. Levels 0 and 7 act like 1,
// while 5 silences even DPANIC.
TEST(Logger, LevelThresholds) {
  struct Case {
    int64_t level;
    std::vector<std::string> want;  // lvl texts written, in order
  } cases[] = {
      {0, {"DEBUG", "DEBUG", "INFO", "INFO", "WARN", "ERROR", "DPANIC"}},
      {1, {"DEBUG", "DEBUG", "INFO", "INFO", "WARN", "ERROR", "DPANIC"}},
      {2, {"INFO", "INFO", "WARN", "ERROR", "DPANIC"}},
      {3, {"WARN", "ERROR", "DPANIC"}},
      {4, {"ERROR", "DPANIC"}},
      {5, {}},
      {7, {"DEBUG", "DEBUG", "INFO", "INFO", "WARN", "ERROR", "DPANIC"}},
  };
  for (const auto& cs : cases) {
    Capture c(cs.level);
    Logger log = c.f().NewLogger("x");
    log.Debugf("d");
    log.Tracef("t");
    log.Infof("i");
    log.Noticef("n");
    log.Warnf("w");
    log.Errorf("e");
    log.Fatalf("embedded fatal %d", 1);  // one level above error, the process goes on
    std::vector<std::string> got;
    for (auto& l : c.Lines()) got.push_back(nlohmann::json::parse(l)["lvl"]);
    EXPECT_EQ(got, cs.want) << "level " << cs.level;
  }
}

// Level 5 drops the record, but the exception must still reach the caller.
TEST(Logger, PanicRaisesEvenWhenFiltered) {
  Capture c(5);
  Logger log = c.f().NewLogger("x");
  EXPECT_THROW(log.Panicf("boom %d", 1), LogPanic);
  EXPECT_TRUE(c.Lines().empty());
}

TEST(Logger, FieldsJoinAndEcho) {
  Capture c;
  Logger log = c.f().NewLogger("x").NewWith("svc", "api");
  // A space goes only between neighbours that are both non-strings: "a" and 1 join as a1, while 1
  // and 2 stay apart.
  log.Info("a", 1, 2, "b");
  log.Warnw("m", "k", "v");
  EchoLogger e = c.f().NewEchoLogger("y");
  e.SetPrefix("p");
  // The level is stored and read back, yet both prints below still come out.
  e.SetLevel(3);
  e.Printj({{"b", "2"}, {"a", "1"}});
  e.Printf("%s=%d", "n", 5);
  auto lines = c.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["msg"], "a1 2b");
  EXPECT_EQ(nlohmann::json::parse(lines[0])["svc"], "api");
  // Fields from NewWith stand after host and before the call's own fields.
  EXPECT_NE(lines[1].find(R"("host":"node-1","svc":"api","k":"v"})"), std::string::npos) << lines[1];
  EXPECT_EQ(nlohmann::json::parse(lines[2])["msg"], "map[a:1 b:2]");
  EXPECT_EQ(nlohmann::json::parse(lines[3])["msg"], "n=5");
  EXPECT_EQ(e.Prefix(), "p");
  EXPECT_EQ(e.Level(), 3);
}

// Records the lines it receives.
class MemorySinker : public Sinker {
 public:
  WriteResult Write(std::string_view l) override {
    std::lock_guard<base::Mutex> g(mu);
    lines.emplace_back(l);
    return {l.size(), {}};
  }
  base::Error Close() override {
    closed = true;
    return {};
  }
  base::Mutex mu;
  std::vector<std::string> lines;
  // Atomic because the test reads it without taking mu.
  std::atomic<bool> closed{false};
};

TEST(LogSink, OrderCloseAndDropAfterEnd) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto mem = std::make_shared<MemorySinker>();
  LogSink sink(ctx);
  sink.AddSink(mem);
  // Concurrent writers; each writer's lines arrive in its order.
  base::WaitGroup wg;
  for (int w = 0; w < 4; w++) {
    wg.Add();
    base::Go([&, w] {
      for (int i = 0; i < 500; i++) sink.Write(std::to_string(w) + ":" + std::to_string(i));
      wg.Done();
    });
  }
  ASSERT_TRUE(wg.WaitUntil(base::DeadlineIn(std::chrono::seconds(10))));
  // Polls for up to two seconds. The lambda releases the lock before each sleep, so the sink can
  // keep appending.
  for (int i = 0; i < 200 && [&] { std::lock_guard<base::Mutex> g(mem->mu); return mem->lines.size() < 2000; }(); i++)
    base::SleepFor(std::chrono::milliseconds(10));
  {
    std::lock_guard<base::Mutex> g(mem->mu);
    ASSERT_EQ(mem->lines.size(), 2000u);
    std::vector<int> next(4, 0);
    for (auto& l : mem->lines) {
      // One digit names the writer, so this parsing holds for at most ten writers. "3:17" gives
      // writer 3 and sequence text "17".
      int w = l[0] - '0';
      EXPECT_EQ(l.substr(2), std::to_string(next[w]++));
    }
  }
  cancel();
  base::Chan<base::Unit>::RecvCase ended(sink.Ended());
  // Select returns the index of the ready case, so 0 means the sink ended before the deadline.
  ASSERT_EQ(base::Select({&ended}, {.deadline = base::DeadlineIn(std::chrono::seconds(5))}), 0);
  EXPECT_TRUE(mem->closed);
  // After the end, more lines than the queue holds: none blocks, all are counted.
  uint64_t before = sink.Dropped();
  for (size_t i = 0; i < LogSink::kQueueCapacity + 10; i++) sink.Write("late");
  EXPECT_EQ(sink.Dropped() - before, LogSink::kQueueCapacity + 10);
}

TEST(LoggerFactory, FileSinkAndProcessWideInstance) {
  fs::path dir = fs::temp_directory_path() / ("logdir-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  config::LogConfig cfg;
  cfg.FileEnable = true;
  cfg.FilePath = dir.string();
  {
    Capture c(2, cfg);
    c.f().NewLogger("x").Infof("to the file");
    // The file sink works apart from the logging call, so the file may appear later.
    for (int i = 0; i < 200 && !fs::exists(dir / ".log"); i++) base::SleepFor(std::chrono::milliseconds(10));
    c.End();
    base::Chan<base::Unit>::RecvCase ended(c.f().Sink().Ended());
    base::Select({&ended}, {.deadline = base::DeadlineIn(std::chrono::seconds(5))});
  }
  std::ifstream in(dir / ".log");
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(nlohmann::json::parse(line)["msg"], "to the file");
  fs::remove_all(dir);

  auto* a = LoggerFactory::Create(base::Context::Background(), "first", {});
  // The second call returns the existing instance and its host name is ignored. An earlier Create
  // elsewhere in the same process would break the "first" check below.
  auto* b = LoggerFactory::Create(base::Context::Background(), "second", {});
  EXPECT_EQ(a, b);
  EXPECT_EQ(b->host(), "first");
  EXPECT_EQ(LoggerFactory::Get(), a);
}

}  // namespace
}  // namespace torvan::pkg::logging
