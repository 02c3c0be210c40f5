// Runs the built torvan binary: exit statuses, signals, JSON log lines.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/timer.h"
#include "../node/run_script.h"
#include "proc.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using torvan::testing::Binary;
using torvan::testing::FreePorts;
using torvan::testing::Proc;
using torvan::testing::Shell;

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    dir_ = fs::temp_directory_path() / ("torvan-proc-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::create_directories(dir_);
    WriteConfig();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // config.yaml with free ports for the listeners a start opens, so that no
  // run needs a default port to be free, and `extra` (sections other than
  // these).
  void WriteConfig(const std::string& extra = "") {
    std::ofstream(dir_ / "config.yaml") << "Api:\n  Port: " << api_ << "\n  MetricsPort: " << metrics_
                                        << "\nBroker:\n  MonitoringPort: " << mon_
                                        << "\nConnectors:\n  Grpc:\n    Port: \""
                                        << grpc_ << "\"\n  Rest:\n    Port: \"" << rest_ << "\"\n"
                                        << extra;
  }
  fs::path dir_;
  // Held together while chosen, so the five differ.
  const std::vector<int> ports_ = FreePorts(5);
  const int rest_ = ports_[0], grpc_ = ports_[1], mon_ = ports_[2], api_ = ports_[3], metrics_ = ports_[4];
};

// A line logged once the start is complete (after the broker's readiness).
constexpr const char* kStarted = "routing service loaded";


// Polls `cond` every 50 ms for up to 20 s.
template <typename F>
bool WaitUntil(F cond) {
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!cond()) {
    if (Clock::now() > deadline) return false;
    torvan::base::SleepFor(std::chrono::milliseconds(50));
  }
  return true;
}

// Until the REST server on `port` answers /ping, reading what the process
// writes meanwhile, so that a start that never gets there shows why.
bool RestReady(Proc& p, int port) {
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Shell("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(port) + "/ping") != "200") {
    if (Clock::now() > deadline) return false;
    p.Pump(std::chrono::milliseconds(50));
  }
  return true;
}

// Every line of standard error (or a log file) as a record; throws on a line
// that is not one.
std::vector<nlohmann::json> AllRecords(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}
// The records of the process's logger (those before it have no "host").
std::vector<nlohmann::json> JsonRecords(const std::string& text) {
  std::vector<nlohmann::json> out;
  for (auto& r : AllRecords(text))
    if (r.contains("host")) out.push_back(std::move(r));
  return out;
}

TEST_F(ProcessTest, SignalsStopCleanlyWithExitZero) {
  for (int sig : {SIGTERM, SIGINT, SIGQUIT}) {
    Proc p(dir_, {}, {});
    ASSERT_TRUE(p.WaitFor(kStarted)) << p.err();
    p.Signal(sig);
    EXPECT_EQ(p.Wait(), 0) << "signal " << sig << "\n" << p.err();
    std::vector<nlohmann::json> recs;
    ASSERT_NO_THROW(recs = JsonRecords(p.err())) << p.err();
    std::vector<std::string> msgs;
    for (auto& r : recs) {
      EXPECT_TRUE(r.contains("lvl") && r.contains("time") && r.contains("src") && r.contains("host"));
      msgs.push_back(r["msg"]);
    }
    ASSERT_GE(msgs.size(), 6u);
    EXPECT_EQ(msgs[0], "torvan server running in non kubernetes mode");
    EXPECT_TRUE(msgs[1].starts_with("starting Torvan version: v2.9.5, cores: "));
    // The services of the start order log their lines before the stop.
    auto stop = std::find(msgs.begin() + 2, msgs.end(), "torvan server shutdown started");
    ASSERT_NE(stop, msgs.end());
    EXPECT_NE(std::find(msgs.begin() + 2, stop, "routing service loaded"), stop);
    EXPECT_EQ(msgs.back(), "torvan server shutdown completed");
    // Every line is a JSON record, those written before the logger existed
    // too, as jq reads them.
    std::vector<nlohmann::json> all;
    ASSERT_NO_THROW(all = AllRecords(p.err())) << p.err();
    auto diag = std::find_if(all.begin(), all.end(), [](const nlohmann::json& r) {
      return r.value("msg", "") == "error on load config file: no config data from environment variable";
    });
    ASSERT_NE(diag, all.end()) << p.err();
    // The directory's config.yaml is found after it: not an error.
    EXPECT_EQ((*diag)["lvl"], "INFO");
    EXPECT_TRUE(diag->contains("time") && !diag->contains("host"));
    fs::path err = dir_ / "stderr.txt";
    std::ofstream(err) << p.err();
    EXPECT_EQ(Shell("jq -e . " + err.string() + " >/dev/null && echo read"), "read\n");
  }
}

// Standard error's reader gone: the stop's log lines fail where they are
// written, and the stop still completes with exit status zero.
TEST_F(ProcessTest, StopsCleanlyAfterStandardErrorsReaderWentAway) {
  Proc p(dir_, {}, {});
  ASSERT_TRUE(p.WaitFor(kStarted)) << p.err();
  p.CloseErr();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << "128 + " << SIGPIPE << ": ended by SIGPIPE";
}

TEST_F(ProcessTest, StartErrorsAndExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string want;  // in standard error
  } cases[] = {
      {{}, {{"API_PORT", "0"}}, 1, "configuration validation error: bad API config: port 0 is invalid"},
      {{}, {{"BROKER_MAX_PAYLOAD", "3000000000"}}, 1, "MaxPayload can not be more than 2147483647"},
      {{}, {{"API_PORT", "abc"}}, 1, "Api.Port"},
      {{"-config", "missing.yaml"}, {}, 1, "missing.yaml"},
      {{}, {{"CONFIG", "\x01 = = ["}}, 1, "invalid environment config format"},
      {{"-nosuchflag"}, {}, 2, "Usage of torvan:"},
  };
  for (auto& c : cases) {
    Proc p(dir_, c.args, c.env);
    EXPECT_EQ(p.Wait(), c.status) << c.want << "\n" << p.err();
    EXPECT_NE(p.err().find(c.want), std::string::npos) << p.err();
    EXPECT_EQ(p.err().find("\"host\":"), std::string::npos) << "no logger record before the error";
  }
}

// A value of the wrong type whose bytes are not UTF-8 is a load error naming
// the key, whichever reader took it.
TEST_F(ProcessTest, NonUtf8ValuesOfTheWrongTypeNameTheKey) {
  struct Case {
    std::string file, text, key;
  } cases[] = {
      {"config.yaml", "Log:\n  FilePath: [ \"\xff\" ]\n", "Log.FilePath"},
      {"config.yaml", "Log:\n  FilePath: {a: \"\xfe\xff\"}\n", "Log.FilePath"},
      {"config.yaml", "Api:\n  Port: \"\xff\"\n", "Api.Port"},
      {"config.properties", "Api.Enable=\xff\n", "Api.Enable"},
      {"config.ini", "[Api]\nPort=\xc3\x28\n", "Api.Port"},
      {"config.yaml", "Cluster:\n  Name: [1, \"\xff\"]\n", "Cluster.Name"},
  };
  for (auto& c : cases) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / c.file) << c.text;
    Proc p(dir_, {}, {});
    EXPECT_EQ(p.Wait(), 1) << c.file << ": " << c.text << "\n" << p.err();
    EXPECT_NE(p.err().find(c.key), std::string::npos) << p.err();
  }
}

// Under an affinity mask of two CPUs the start lines and the default worker
// count say 2, whatever the machine has.
TEST_F(ProcessTest, CPUCountFollowsTheAffinityMask) {
  cpu_set_t own;
  ASSERT_EQ(sched_getaffinity(0, sizeof(own), &own), 0);
  std::vector<int> two;
  for (int c = 0; c < CPU_SETSIZE && two.size() < 2; c++)
    if (CPU_ISSET(c, &own)) two.push_back(c);
  if (two.size() < 2) GTEST_SKIP() << "needs two CPUs";
  Proc p(dir_, {}, {}, two);
  ASSERT_TRUE(p.WaitFor(kStarted)) << p.err();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.err();
  EXPECT_NE(p.err().find("starting Torvan version: v2.9.5, cores: 2\""), std::string::npos) << p.err();
  // With a container CPU quota the line names the quota's count instead.
  if (p.err().find("CPU quota undefined") != std::string::npos) {
    EXPECT_NE(p.err().find("cpuquota: worker-thread count stays at 2: CPU quota undefined"), std::string::npos)
        << p.err();
  }
}

// Every record that standard error shows, the stop sequence's included,
// reaches the log file before the process exits.
TEST_F(ProcessTest, LogFileHoldsTheStopSequence) {
  fs::path logs = dir_ / "logs";
  Proc p(dir_, {}, {{"LOG_FILE_ENABLE", "true"}, {"LOG_FILE_PATH", logs.string()}});
  ASSERT_TRUE(p.WaitFor(kStarted)) << p.err();
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(), 0) << p.err();
  std::vector<std::string> shown, filed;
  for (auto& r : JsonRecords(p.err())) shown.push_back(r["msg"]);
  for (auto& e : fs::recursive_directory_iterator(logs)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path());
    std::stringstream ss;
    ss << in.rdbuf();
    for (auto& r : JsonRecords(ss.str())) filed.push_back(r["msg"]);
  }
  ASSERT_GE(shown.size(), 6u);
  EXPECT_EQ(filed, shown);
}

TEST_F(ProcessTest, CleanRemovesStoreAndConfigFileApplies) {
  fs::create_directories(dir_ / "store" / "sub");
  std::ofstream(dir_ / "store" / "sub" / "data") << "x";
  // A link inside the store: removed, never followed.
  fs::create_directories(dir_ / "outside");
  std::ofstream(dir_ / "outside" / "keep") << "x";
  fs::create_directory_symlink(dir_ / "outside", dir_ / "store" / "sub" / "link");
  fs::create_directories(dir_ / "other");
  WriteConfig("Log:\n  Level: 3\nStore:\n  StorePath: ./other\n");
  Proc p(dir_, {"-clean"}, {{"TORVAN_WORKER_THREADS", "3"}});
  ASSERT_TRUE(p.WaitFor("local config file was loaded")) << p.err();
  // Level 3 writes no line once the start is done: the pattern service's
  // streaming clients (connected after the broker's readiness) tell.
  ASSERT_TRUE(WaitUntil([&] {
    auto j = nlohmann::json::parse(Shell("curl -s 'http://127.0.0.1:" + std::to_string(mon_) + "/streaming/clientsz'"), nullptr, false);
    return j.is_object() && j.value("total", 0) > 0;
  })) << (p.Pump(std::chrono::seconds(1)), p.err());  // what the process wrote since, a failed start among it
  // Level 3: the info lines are not written; the warn lines of the stop are.
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.err();
  EXPECT_FALSE(fs::exists(dir_ / "store"));
  EXPECT_TRUE(fs::exists(dir_ / "outside" / "keep"));
  EXPECT_TRUE(fs::exists(dir_ / "other"));
  EXPECT_EQ(p.err().find("starting Torvan version"), std::string::npos);
  EXPECT_NE(p.err().find("torvan server shutdown completed"), std::string::npos);
  EXPECT_NE(p.err().find("TORVAN_WORKER_THREADS=\\\"3\\\""), std::string::npos) << p.err();
}

// What one raw TCP client reads from 127.0.0.1:port after CONNECT and PING
// (empty when nothing listens).
std::string RawClient(int port, const std::string& connect_json) {
  std::ofstream("raw_client.py") << R"(import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
s.sendall(b"CONNECT " + sys.argv[2].encode() + b"\r\nPING\r\n")
got = b""
try:
    while b"PONG" not in got and b"-ERR" not in got:
        b = s.recv(4096)
        if not b:
            break
        got += b
except OSError:
    pass
sys.stdout.write(got.decode(errors="replace"))
)";
  return Shell("python3 raw_client.py " + std::to_string(port) + " '" + connect_json + "' 2>/dev/null");
}

// The message server's client port, from its "Listening for client connections on" line.
int ClientPort(const std::string& err) {
  const std::string key = "Listening for client connections on 127.0.0.1:";
  size_t at = err.find(key);
  return at == std::string::npos ? 0 : std::atoi(err.c_str() + at + key.size());
}

// Runs of 43 URL-safe base64 characters: the shape of the loopback token.
std::vector<std::string> TokenShapes(const std::string& text) {
  std::vector<std::string> out;
  auto in = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; };
  for (size_t i = 0; i < text.size();) {
    if (!in(text[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && in(text[j])) ++j;
    if (j - i == 43) out.push_back(text.substr(i, 43));
    i = j;
  }
  return out;
}

// The checks of `make run`: both servers up, the client port on the loopback
// interface only and refusing clients without the token, the status file,
// the stop order, nothing listening afterwards.
TEST_F(ProcessTest, BrokersRunAndStopInOrder) {
  Proc p(dir_, {}, {});
  ASSERT_TRUE(p.WaitFor(kStarted)) << p.err();
  int port = ClientPort(p.err());
  ASSERT_GT(port, 0) << p.err();
  std::string ss = Shell("ss -Hltn");
  EXPECT_NE(ss.find("127.0.0.1:" + std::to_string(port) + " "), std::string::npos) << ss;
  EXPECT_EQ(ss.find("0.0.0.0:" + std::to_string(port) + " "), std::string::npos) << ss;
  EXPECT_EQ(ss.find("*:" + std::to_string(port) + " "), std::string::npos) << ss;
  const std::string mon = std::to_string(mon_);
  EXPECT_TRUE(ss.find("0.0.0.0:" + mon + " ") != std::string::npos || ss.find("*:" + mon + " ") != std::string::npos)
      << ss;
  EXPECT_EQ(Shell("curl -s localhost:" + mon + "/streaming/serverz | jq -r .state"), "STANDALONE\n");
  // The message server's pages answer beside the streaming ones.
  EXPECT_EQ(Shell("curl -s localhost:" + mon + "/varz | jq -r '.server_id | length'"), "56\n");
  EXPECT_NE(RawClient(port, "{\"verbose\":false}").find("-ERR 'Authorization Violation'"), std::string::npos);
  EXPECT_NE(RawClient(port, "{\"verbose\":false,\"auth_token\":\"guess\"}").find("Authorization Violation"),
            std::string::npos);

  std::string host = JsonRecords(p.err()).at(0).value("host", "");
  fs::path status = dir_ / "store" / host / "last_status.json";
  std::ifstream in(status);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "{\"LastError\":\"\"}");
  EXPECT_EQ(fs::status(status).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(), 0) << p.err();
  std::vector<std::string> msgs;
  for (auto& r : JsonRecords(p.err())) msgs.push_back(r["msg"]);
  auto at = msgs.begin();
  for (std::string want : {"STREAM: Shutting down.", "Initiating Shutdown...", "Server Exiting..",
                           "transport server shutdown process completed"}) {
    at = std::find(at, msgs.end(), want);
    EXPECT_NE(at, msgs.end()) << want << " (in this order)";
  }
  ss = Shell("ss -Hltn");
  EXPECT_EQ(ss.find(":" + std::to_string(port) + " "), std::string::npos) << ss;
  EXPECT_EQ(ss.find(":" + mon + " "), std::string::npos) << ss;
}

// A TCP connection to the port on the loopback interface (reads time out
// after 5 s), or -1 when it does not open.
int DialLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  ::close(fd);
  return -1;
}

bool Accepts(int port) {
  int fd = DialLoopback(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// The status of a GET; 0 without an answer.
int HttpStatus(int port, const std::string& path) {
  int fd = DialLoopback(port);
  if (fd < 0) return 0;
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string head;
  char buf[512];
  for (ssize_t n; head.size() < 12 && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) head.append(buf, size_t(n));
  ::close(fd);
  return head.size() >= 12 ? std::atoi(head.c_str() + 9) : 0;
}

// /ready says 200 only once the gRPC and REST ports accept connections: a
// client that starts on the first 200 is never refused. The start line of
// the gRPC server names its port.
TEST_F(ProcessTest, ReadyOnlyOnceTheClientPortsAccept) {
  Proc p(dir_, {}, {});
  auto deadline = Clock::now() + std::chrono::seconds(20);
  int status = 0;
  while ((status = HttpStatus(api_, "/ready")) != 200 && Clock::now() < deadline) p.Pump(std::chrono::milliseconds(1));
  ASSERT_EQ(status, 200) << p.err();
  EXPECT_TRUE(Accepts(grpc_)) << "the gRPC port refused a connection after /ready said 200";
  EXPECT_TRUE(Accepts(rest_)) << "the REST port refused a connection after /ready said 200";

  ASSERT_TRUE(p.WaitFor(kStarted)) << p.err();
  auto recs = JsonRecords(p.err());
  auto started = std::find_if(recs.begin(), recs.end(), [](const nlohmann::json& r) {
    return r.value("msg", "") == "started insecure grpc server at port ";
  });
  ASSERT_NE(started, recs.end()) << p.err();
  EXPECT_EQ((*started)["lvl"], "WARN");
  EXPECT_EQ(started->value("port", ""), std::to_string(grpc_)) << started->dump();

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.err();
}

// Resident memory of a process in KiB.
long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// A 1.5 GB body, unauthenticated, streamed by a small client: refused while
// it arrives (its declared length is past the limit), before memory fills.
TEST_F(ProcessTest, HugeRestBodyIsRefusedBeforeItIsRead) {
  Proc p(dir_, {}, {});
  ASSERT_TRUE(p.WaitFor(kStarted)) << p.err();
  ASSERT_TRUE(RestReady(p, rest_)) << p.err();
  long before = RssKiB(p.pid());
  std::ofstream(dir_ / "huge.py") << R"(import socket, sys, threading
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20)
n = 1500 * 1000 * 1000
s.sendall(b"POST /send/event HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % n)
got = []
def read():
    try:
        while True:
            b = s.recv(65536)
            if not b:
                break
            got.append(b)
    except OSError:
        pass
reader = threading.Thread(target=read)
reader.start()
chunk = b"0" * (1 << 20)
sent = 0
try:
    while sent < n and not got:
        s.sendall(chunk)
        sent += len(chunk)
except OSError:
    pass
reader.join()
sys.stdout.write(b"".join(got).split(b"\r\n", 1)[0].decode(errors="replace") + " after %d MB" % (sent // 1000000))
)";
  std::string answer = Shell("python3 " + (dir_ / "huge.py").string() + " " + std::to_string(rest_));
  long after = RssKiB(p.pid());
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer;
  EXPECT_LT(after - before, 64 * 1024) << "RSS " << before << " KiB -> " << after << " KiB; " << answer;
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

// A port on all interfaces held by a listener of the test itself, as another
// program would hold it, until Close or the end of the scope.
struct HeldPort {
  int fd = -1, port = 0;
  HeldPort() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t n = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
      port = ntohs(a.sin_port);
  }
  ~HeldPort() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// A metrics port held by another program does not stop the start, but an
// ERROR record names the port and what it means.
TEST_F(ProcessTest, MetricsPortHeldElsewhereIsLogged) {
  HeldPort hold;
  ASSERT_GT(hold.port, 0);
  const int held = hold.port;
  std::ofstream(dir_ / "config.yaml") << "Api:\n  Port: " << api_ << "\n  MetricsPort: " << held
                                      << "\nBroker:\n  MonitoringPort: " << mon_ << "\nConnectors:\n  Grpc:\n    Port: \""
                                      << grpc_ << "\"\n  Rest:\n    Port: \"" << rest_ << "\"\n";
  Proc p(dir_, {}, {});
  ASSERT_TRUE(p.WaitFor(kStarted)) << p.err();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.err();
  hold.Close();
  std::vector<nlohmann::json> bind;
  for (auto& r : JsonRecords(p.err()))
    if (r.value("msg", "").starts_with("metrics listener cannot bind port " + std::to_string(held) + ": ")) bind.push_back(r);
  ASSERT_EQ(bind.size(), 1u) << p.err();
  EXPECT_EQ(bind[0]["lvl"], "ERROR");
  EXPECT_NE(bind[0].value("msg", "").find("address already in use"), std::string::npos) << bind[0];
}

// A second start on the store of a first, with a configuration file, logs
// no ERROR record (those of a first start, a store and tables not there yet,
// stay); every line of both is JSON; a key and a variable that match none
// get one warning each, naming the nearest real one.
TEST_F(ProcessTest, SecondStartLogsNoErrorAndMistakesAreWarned) {
  WriteConfig("Brokr:\n  MaxConn: 5\n");
  for (int round = 0; round < 2; round++) {
    Proc p(dir_, {}, {{"CONNECTORS_GRPC_PROT", "1"}});
    ASSERT_TRUE(p.WaitFor(kStarted)) << p.err();
    ASSERT_TRUE(RestReady(p, rest_)) << p.err();
    // The dashboard keeps its tables on its 5-second tick: the first run
    // lasts a few ticks, so that a start after it finds them.
    if (round == 0) torvan::base::SleepFor(std::chrono::seconds(16));
    p.Signal(SIGTERM);
    ASSERT_EQ(p.Wait(), 0) << p.err();
    std::vector<nlohmann::json> all;
    ASSERT_NO_THROW(all = AllRecords(p.err())) << p.err();
    int key = 0, var = 0;
    for (const auto& r : all) {
      std::string msg = r.value("msg", "");
      if (round == 1) EXPECT_NE(r.value("lvl", ""), "ERROR") << r;
      if (r.value("lvl", "") != "WARN") continue;
      key += msg.find("brokr") != std::string::npos && msg.find("Broker") != std::string::npos;
      var += msg.find("CONNECTORS_GRPC_PROT") != std::string::npos && msg.find("CONNECTORS_GRPC_PORT") != std::string::npos;
    }
    EXPECT_EQ(key, 1) << p.err();
    EXPECT_EQ(var, 1) << p.err();
  }
}

// A client port held by another program ends the start with status 1; every
// line is JSON, the gRPC library's own included, no "started" line of that
// server comes first, and the last line names the server and the port.
TEST_F(ProcessTest, ClientPortHeldElsewhereIsNamedInTheLastLine) {
  for (std::string service : {"grpc", "rest"}) {
    HeldPort hold;
    ASSERT_GT(hold.port, 0);
    const std::string held = std::to_string(hold.port);
    fs::remove_all(dir_ / "store");
    std::ofstream(dir_ / "config.yaml") << "Api:\n  Port: " << api_ << "\n  MetricsPort: " << metrics_
                                        << "\nBroker:\n  MonitoringPort: " << mon_ << "\nConnectors:\n  Grpc:\n    Port: \""
                                        << (service == "grpc" ? held : std::to_string(grpc_)) << "\"\n  Rest:\n    Port: \""
                                        << (service == "rest" ? held : std::to_string(rest_)) << "\"\n";
    Proc p(dir_, {}, {});
    int status = p.Wait();
    hold.Close();
    EXPECT_EQ(status, 1) << p.err();
    std::vector<nlohmann::json> all;
    ASSERT_NO_THROW(all = AllRecords(p.err())) << p.err();
    ASSERT_FALSE(all.empty());
    std::string last = all.back().value("msg", "");
    EXPECT_TRUE(last.starts_with(service + " server: ")) << last;
    EXPECT_NE(last.find(held), std::string::npos) << last;
    for (const auto& r : all) {
      std::string msg = r.value("msg", "");
      EXPECT_FALSE(msg.starts_with("started") && msg.find(service) != std::string::npos) << r;
    }
  }
}

// A streaming start that fails (its monitoring port is taken) ends the
// process with status 1, the 406 text, and the text saved for the next start.
TEST_F(ProcessTest, BrokerStartFailureExitsOneWith406) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  std::ofstream(dir_ / "config.yaml") << "Api:\n  Port: " << api_ << "\n  MetricsPort: " << metrics_
                                      << "\nBroker:\n  MonitoringPort: " << ntohs(a.sin_port) << "\n";
  Proc p(dir_, {}, {});
  int status = p.Wait();
  ::close(fd);
  EXPECT_EQ(status, 1) << p.err();
  const std::string tail = ": Error 406: error on loading service";
  auto all = AllRecords(p.err());
  ASSERT_FALSE(all.empty()) << p.err();
  std::string line = all.back().value("msg", "");
  ASSERT_TRUE(line.starts_with("service: broker service, error: ")) << p.err();
  EXPECT_EQ(all.back().value("lvl", ""), "ERROR");
  ASSERT_TRUE(line.ends_with(tail)) << line;
  std::string cause = line.substr(32, line.size() - 32 - tail.size());
  EXPECT_NE(cause.find("address already in use"), std::string::npos) << cause;
  std::string host = JsonRecords(p.err()).at(0).value("host", "");
  std::ifstream in(dir_ / "store" / host / "last_status.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(nlohmann::json::parse(text, nullptr, false), nlohmann::json({{"LastError", cause}})) << text;
}

// The loopback token is in no log line at the debug levels and in no file
// under the store.
TEST_F(ProcessTest, ClientTokenIsNeverShown) {
  for (std::string level : {"0", "1"}) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    WriteConfig();
    Proc p(dir_, {}, {{"LOG_LEVEL", level}});
    ASSERT_TRUE(p.WaitFor(kStarted)) << p.err();
    p.Signal(SIGTERM);
    ASSERT_EQ(p.Wait(), 0) << p.err();
    EXPECT_EQ(TokenShapes(p.err()), std::vector<std::string>{}) << "level " << level;
    EXPECT_EQ(TokenShapes(p.out()), std::vector<std::string>{}) << "level " << level;
    for (auto& e : fs::recursive_directory_iterator(dir_ / "store")) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(TokenShapes(text), std::vector<std::string>{}) << e.path();
    }
  }
}

// Crash and restart: a process running the broker supervisor publishes with
// acknowledgements over the pipe and is killed with SIGKILL at a random
// moment, round after round; every restart succeeds and finds every
// acknowledged message stored, in order.
TEST_F(ProcessTest, KilledBrokerRestartsWithEveryAcknowledgedMessage) {
  const char* bdir = std::getenv("TORVAN_BINARY_DIR");
  std::string child = std::string(bdir ? bdir : ".") + "/tests/process/broker_crash_child";
  std::string store = (dir_ / "store").string();
  std::srand(static_cast<unsigned>(::getpid()));
  long next = 1;
  std::vector<long> acked;
  for (int round = 0; round < 5; ++round) {
    {
      Proc pub(dir_, {"publish", store, std::to_string(next)}, {}, {}, child);
      // Killed at a random moment: in odd rounds at any point of the start,
      // in even ones while publishing.
      if (round % 2 == 0) {
        ASSERT_TRUE(pub.WaitFor("READY")) << pub.err();
      }
      torvan::base::SleepFor(std::chrono::milliseconds(std::rand() % (round % 2 ? 2500 : 800)));
      pub.Signal(SIGKILL);
      pub.Wait();
      std::istringstream in(pub.out());
      for (std::string line; std::getline(in, line);) {
        if (line.rfind("ACK ", 0) == 0) acked.push_back(std::atol(line.c_str() + 4));
        EXPECT_EQ(line.rfind("START-ERROR", 0), std::string::npos) << "round " << round << ": " << line;
      }
    }
    Proc ver(dir_, {"verify", store}, {}, {}, child);
    ASSERT_EQ(ver.Wait(std::chrono::seconds(30)), 0) << "round " << round << "\n" << ver.out() << ver.err();
    std::vector<long> stored;
    std::istringstream in(ver.out());
    for (std::string line; std::getline(in, line);)
      if (line.rfind("MSG m-", 0) == 0) stored.push_back(std::atol(line.c_str() + 6));
    ASSERT_TRUE(std::is_sorted(stored.begin(), stored.end()) &&
                std::adjacent_find(stored.begin(), stored.end()) == stored.end())
        << "round " << round << ": stored out of order or twice";
    for (long a : acked)
      ASSERT_TRUE(std::binary_search(stored.begin(), stored.end(), a)) << "round " << round << ": m-" << a << " lost";
    next = (stored.empty() ? 0 : stored.back()) + 1;
  }
  EXPECT_FALSE(acked.empty()) << "nothing was published";
}


// The JSON answer of a POST whose body is in a file (bodies of megabytes
// do not fit a command line).
nlohmann::json PostFile(int port, const std::string& path, const fs::path& body) {
  return nlohmann::json::parse(Shell("curl -s -m 30 -X POST -H 'Content-Type: application/json' --data-binary @'" +
                                     body.string() + "' http://127.0.0.1:" + std::to_string(port) + path),
                               nullptr, false);
}

// Whether a REST answer reports a failure, and its error text.
bool Failed(const nlohmann::json& r) {
  if (!r.is_object()) return true;
  if (r.value("is_error", false)) return true;
  return r.contains("data") && r["data"].is_object() && r["data"].value("IsError", false);
}
std::string ErrorText(const nlohmann::json& r) {
  if (!r.is_object()) return "not an object";
  if (r.contains("data") && r["data"].is_object() && r["data"].contains("Error")) return r["data"].value("Error", "");
  return r.value("message", "");
}

// A store on a 16 MiB tmpfs of its own (a mount namespace held by a sleeping
// process, so that nothing is left behind and the store outlives a restart of
// torvan): a send that meets a full disk fails with the store's error, and so
// do later ones until there is space again; an events-store send is answered
// Sent:false with that error, never Sent:true for what was not stored; reads
// are served and the process lives; the storage guard refuses sends once the
// disk is over 95 % full; and after kill -9 a restart finds every
// acknowledged message, queue and events store.
TEST_F(ProcessTest, FullDiskFailsSendsAndLosesNothingAcknowledged) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  if (Shell("curl --version >/dev/null 2>&1 && echo ok") != "ok\n") GTEST_SKIP() << "curl is not installed";
  torvan::testing::TmpfsNamespace tmpfs(dir_, "store", "16m");
  if (!tmpfs.ok()) GTEST_SKIP() << "cannot mount a tmpfs in a mount namespace here: " << tmpfs.why();
  auto inNs = [&](const std::string& cmd) { return tmpfs.Sh(cmd); };
  ASSERT_NE(inNs("grep ' " + (dir_ / "store").string() + " tmpfs' /proc/mounts"), "");

  const int rest = rest_;
  auto start = [&] { return tmpfs.Start(Binary()); };
  auto body = [&](const std::string& name, const std::string& text) {
    fs::path f = dir_ / (name + ".json");
    std::ofstream(f) << R"({"ClientID":"disk","Channel":"disk","BodyString":")" << text << R"("})";
    return f;
  };
  const std::string big(7 << 20, 'b');  // more than the space left once the filler is in
  fs::path bigFile = body("big", big);
  auto send = [&](const fs::path& f) { return PostFile(rest, "/queue/send", f); };
  // Events-store sends: the answer's Sent and Error; those answered Sent:true
  // are counted.
  int storedEvents = 0;
  auto sendEvent = [&](const std::string& text) {
    fs::path f = dir_ / "event.json";
    std::ofstream(f) << R"({"ClientID":"disk","Channel":"disk-events","Store":true,"BodyString":")" << text << R"("})";
    auto r = PostFile(rest, "/send/event", f);
    const bool sent = r.is_object() && r.contains("data") && r["data"].is_object() && r["data"].value("Sent", false);
    if (sent) storedEvents++;
    return std::make_pair(sent, r.is_object() && r.contains("data") && r["data"].is_object()
                                    ? r["data"].value("Error", "")
                                    : r.dump().substr(0, 300));
  };
  auto storedInChannel = [&] {
    auto j = nlohmann::json::parse(Shell("curl -s 'http://127.0.0.1:" + std::to_string(mon_) +
                                         "/streaming/channelsz?channel=_EVENTS_STORE_.disk-events'"),
                                   nullptr, false);
    return j.is_object() ? j.value("msgs", -1) : -1;
  };
  std::vector<std::string> acked;  // bodies, in order
  auto sendSmall = [&](int i) {
    auto r = send(body("small", "m-" + std::to_string(i)));
    if (!Failed(r)) acked.push_back("m-" + std::to_string(i));
    return r;
  };

  // The REST server starts after the services: ready once it answers.
  auto p = start();
  ASSERT_TRUE(p->WaitFor(kStarted) && RestReady(*p, rest)) << p->err();
  for (int i = 0; i < 5; ++i) {
    auto r = sendSmall(i);
    ASSERT_FALSE(Failed(r)) << r << "\n" << p->err();
    ASSERT_TRUE(sendEvent("e-" + std::to_string(i)).first);
  }
  inNs("dd if=/dev/zero of=store/filler bs=1M count=10 2>/dev/null");

  // Full: the big send fails with the store's error, twice; so does a big
  // events-store send, answered Sent:false.
  for (int k = 0; k < 2; ++k) {
    auto r = send(bigFile);
    EXPECT_TRUE(Failed(r)) << r.dump().substr(0, 500);
    EXPECT_NE(ErrorText(r).find("No space left on device"), std::string::npos) << r.dump().substr(0, 500);
    auto [sent, error] = sendEvent(big);
    EXPECT_FALSE(sent);
    EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
  }
  EXPECT_EQ(storedInChannel(), storedEvents);
  // Reads are served and the process lives.
  fs::path peek = dir_ / "peek.json";
  std::ofstream(peek) << R"({"ClientID":"disk","Channel":"disk","MaxNumberOfMessages":100,"WaitTimeSeconds":1,"IsPeak":true})";
  auto seen = PostFile(rest, "/queue/receive", peek);
  ASSERT_TRUE(seen.is_object()) << seen;
  EXPECT_EQ(seen["data"]["Messages"].size(), 5u) << seen;
  EXPECT_EQ(::kill(p->pid(), 0), 0);

  // Space again: the same send succeeds.
  inNs("rm -f store/filler");
  auto r = send(bigFile);
  ASSERT_FALSE(Failed(r)) << r.dump().substr(0, 500);
  acked.push_back("big");
  ASSERT_FALSE(Failed(sendSmall(5)));
  {
    auto [sent, error] = sendEvent("after");
    EXPECT_TRUE(sent) << error;
  }

  // Over 95 %: the storage guard refuses sends before the store sees them.
  inNs("dd if=/dev/zero of=store/filler bs=1M 2>/dev/null");
  std::string refusal;
  ASSERT_TRUE(WaitUntil([&] {
    auto g = send(body("small", "filling"));
    if (!Failed(g)) acked.push_back("filling");  // the guard's probe has not seen it yet
    refusal = ErrorText(g);
    return refusal.find("storage has reached to") != std::string::npos;
  })) << refusal;
  EXPECT_NE(refusal.find("utilization and is not allowed to send more messages"), std::string::npos) << refusal;
  inNs("rm -f store/filler");
  ASSERT_TRUE(WaitUntil([&] { return !Failed(sendSmall(6)); }));

  // kill -9, restart: everything acknowledged is there, in order.
  p->Signal(SIGKILL);
  p->Wait();
  p = start();
  ASSERT_TRUE(p->WaitFor(kStarted) && RestReady(*p, rest)) << p->err();
  fs::path take = dir_ / "take.json";
  std::ofstream(take) << R"({"ClientID":"disk","Channel":"disk","MaxNumberOfMessages":100,"WaitTimeSeconds":2})";
  auto got = PostFile(rest, "/queue/receive", take);
  ASSERT_TRUE(got.is_object()) << got.dump().substr(0, 500);
  std::vector<std::string> bodies;
  for (auto& m : got["data"]["Messages"]) {
    std::string b64 = m.value("Body", "");
    bodies.push_back(b64.size() > 1000 ? "big" : Shell("printf %s '" + b64 + "' | base64 -d"));
  }
  EXPECT_EQ(bodies, acked);
  EXPECT_EQ(storedInChannel(), storedEvents);
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->err().substr(p->err().size() > 3000 ? p->err().size() - 3000 : 0);
}

// The lines of a helper's output that start with prefix, without it.
std::vector<std::string> Lines(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(prefix.size()));
  return out;
}

// crash_readers.js and what it needs: Node, its gRPC packages and the
// proto file; `missing` says why it cannot run here.
struct CrashReaders {
  std::string node, script, proto, missing;
  CrashReaders() {
    const char* src = std::getenv("TORVAN_SOURCE_DIR");
    if (!src) {
      missing = "TORVAN_SOURCE_DIR is not set";
      return;
    }
    const fs::path root = src;
    missing = torvan::tests::NodeMissing(root / "tests/node", {"@grpc/grpc-js", "@grpc/proto-loader"});
    node = Shell("command -v node");
    if (!node.empty()) node.pop_back();
    script = (root / "tests/process/crash_readers.js").string();
    proto = (root / "src/protobuf/torvan_go.proto").string();
  }
};

// Readers caught by kill -9 in each state a reader can be in (a stream
// waiting, a stream holding a message, a pull waiting, a downstream
// transaction holding messages, an events-store durable reading), round
// after round on one store: after each restart 2,000 new messages are
// drained by fresh readers within 10 s, every acknowledged message arrives,
// and no online group member holds more than its in-flight limit.
TEST_F(ProcessTest, KilledWhileReadersHoldMessagesLosesAndParksNothing) {
  CrashReaders cr;
  if (!cr.missing.empty()) GTEST_SKIP() << cr.missing;
  const std::string &node = cr.node, &script = cr.script, &proto = cr.proto;
  const int rounds = std::getenv("TORVAN_CRASH_ROUNDS") ? std::atoi(std::getenv("TORVAN_CRASH_ROUNDS")) : 1;

  const int rest = rest_, grpc = grpc_, mon = mon_;  // in the fixture's config.yaml
  const std::string addr = "127.0.0.1:" + std::to_string(grpc);
  auto start = [&] {
    auto p = std::make_unique<Proc>(dir_, std::vector<std::string>{}, std::map<std::string, std::string>{});
    EXPECT_TRUE(p->WaitFor(kStarted) && RestReady(*p, rest)) << p->err();
    return p;
  };
  int duplicates = 0;
  for (std::string kind : {"stream-waiting", "stream-holding", "pull-waiting", "downstream-holding", "es-durable"}) {
    const bool es = kind == "es-durable";
    const std::string queue = "crash." + kind;
    std::map<std::string, int> seen;          // body -> times received
    std::vector<std::string> acked;           // confirmed sends
    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE(kind + " round " + std::to_string(round));
      const std::string tag = "r" + std::to_string(round);
      auto p = start();
      {
        Proc holder(dir_, {script, addr, proto, "hold", kind, queue, tag}, {}, {}, node);
        ASSERT_TRUE(holder.WaitFor("READY", std::chrono::seconds(20))) << holder.out() << holder.err();
        p->Signal(SIGKILL);
        p->Wait();
        holder.Signal(SIGKILL);
        holder.Wait();
        for (auto& b : Lines(holder.out(), "ACK ")) acked.push_back(b);
        for (auto& b : Lines(holder.out(), "EVT ")) seen[b]++;
      }
      p = start();
      Proc drain(dir_, {script, addr, proto, es ? "es-drain" : "drain", queue, es ? "200" : "2000", tag + "-new"}, {},
                 {}, node);
      ASSERT_EQ(drain.Wait(std::chrono::seconds(60)), 0) << drain.out().substr(0, 2000) << drain.err();
      std::set<std::string> fresh;  // distinct: a message delivered twice is counted as a duplicate below
      for (auto& b : Lines(drain.out(), es ? "EVT " : "GOT ")) {
        if (b.rfind(tag + "-new-", 0) == 0) fresh.insert(b);
        seen[b]++;
      }
      for (auto& b : Lines(drain.out(), "ACK ")) acked.push_back(b);
      auto drained = Lines(drain.out(), "DRAINED ");
      ASSERT_EQ(drained.size(), 1u) << drain.out().substr(0, 2000);
      EXPECT_EQ(fresh.size(), es ? 200u : 2000u) << "drained in " << drained[0] << " ms";
      EXPECT_LT(std::atoi(drained[0].c_str()), 10000);
      // No online member holds more than it may have in flight.
      auto cz = nlohmann::json::parse(
          Shell("curl -s 'http://127.0.0.1:" + std::to_string(mon) + "/streaming/channelsz?limit=100000&subs=1'"),
          nullptr, false);
      ASSERT_TRUE(cz.is_object()) << cz;
      for (auto& c : cz.value("channels", nlohmann::json::array())) {
        for (auto& sub : c.value("subscriptions", nlohmann::json::array())) {
          if (sub.value("is_offline", false)) continue;
          EXPECT_LE(sub.value("pending_count", 0), sub.value("max_inflight", 0)) << c.value("name", "") << " " << sub;
        }
      }
      p->Signal(SIGTERM);
      EXPECT_EQ(p->Wait(std::chrono::seconds(30)), 0);
    }
    for (auto& b : acked)
      if (seen[b] == 0) ADD_FAILURE() << kind << ": acknowledged " << b << " never arrived";
    int dups = 0;
    for (auto& [b, n] : seen) dups += std::max(0, n - 1);
    duplicates += dups;
    std::printf("crash readers: %s: %d rounds, %zu confirmed sends, %d delivered twice\n", kind.c_str(), rounds,
                acked.size(), dups);
  }
  std::printf("crash readers: %d duplicate deliveries in all\n", duplicates);
}

// Delayed queue messages across kill -9, with the reader paused (it stopped
// pulling, so released messages wait in the queue) and polling (it goes on
// until the kill): after the restart every confirmed send arrives, and none
// that a pull took (and so acknowledged) before the kill comes again.
TEST_F(ProcessTest, KilledWithDelayedMessagesDeliversEachOnce) {
  CrashReaders cr;
  if (!cr.missing.empty()) GTEST_SKIP() << cr.missing;
  const int rest = rest_;  // in the fixture's config.yaml
  const std::string addr = "127.0.0.1:" + std::to_string(grpc_);
  for (std::string how : {"paused", "polling"}) {
    SCOPED_TRACE(how);
    const std::string queue = "delayed." + how;
    std::map<std::string, int> seen;
    std::vector<std::string> acked;
    {
      Proc p(dir_, {}, {});
      ASSERT_TRUE(p.WaitFor(kStarted) && RestReady(p, rest)) << p.err();
      Proc reader(dir_, {cr.script, addr, cr.proto, "delayed", queue, "400", "d", how}, {}, {}, cr.node);
      ASSERT_TRUE(reader.WaitFor("READY", std::chrono::seconds(30))) << reader.out() << reader.err();
      // Some released since, and some still waiting for their time.
      torvan::base::SleepFor(std::chrono::milliseconds(how == "paused" ? 1500 : 700));
      p.Signal(SIGKILL);
      p.Wait();
      reader.Signal(SIGKILL);
      reader.Wait();
      for (auto& b : Lines(reader.out(), "ACK ")) acked.push_back(b);
      for (auto& b : Lines(reader.out(), "GOT ")) seen[b]++;
    }
    const size_t before = seen.size();
    Proc p(dir_, {}, {});
    ASSERT_TRUE(p.WaitFor(kStarted) && RestReady(p, rest)) << p.err();
    Proc collect(dir_, {cr.script, addr, cr.proto, "collect", queue, "6000"}, {}, {}, cr.node);
    ASSERT_EQ(collect.Wait(std::chrono::seconds(60)), 0) << collect.out().substr(0, 2000) << collect.err();
    for (auto& b : Lines(collect.out(), "GOT ")) seen[b]++;
    int lost = 0, twice = 0;
    for (auto& b : acked) lost += seen[b] == 0;
    for (auto& [b, n] : seen) twice += n > 1;
    EXPECT_GT(before, 0u);
    EXPECT_GT(acked.size(), 0u);
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(twice, 0);
    std::printf("delayed, reader %s: %zu confirmed, %zu read before the kill, %d lost, %d delivered twice\n",
                how.c_str(), acked.size(), before, lost, twice);
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(std::chrono::seconds(30)), 0);
  }
}

// While a single-message stream holds one message of a queue, pulls on the
// same queue drain 2,000 new ones: none is parked on the stream's member,
// whose in-flight limit is one.
TEST_F(ProcessTest, StreamHoldingAMessageLeavesEveryOtherToThePulls) {
  CrashReaders cr;
  if (!cr.missing.empty()) GTEST_SKIP() << cr.missing;
  const int rest = rest_, grpc = grpc_;  // in the fixture's config.yaml
  Proc p(dir_, {}, {});
  ASSERT_TRUE(p.WaitFor(kStarted) && RestReady(p, rest)) << p.err();
  Proc live(dir_,
            {cr.script, "127.0.0.1:" + std::to_string(grpc), cr.proto, "live", "live.q", "2000", "new"}, {}, {},
            cr.node);
  ASSERT_EQ(live.Wait(std::chrono::seconds(60)), 0) << live.out().substr(0, 2000) << live.err();
  std::set<std::string> fresh;
  int got = 0;
  std::istringstream in(live.out());
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("GOT new-", 0) != 0) continue;
    fresh.insert(l);
    got++;
  }
  EXPECT_NE(live.out().find("HELD"), std::string::npos);
  EXPECT_EQ(fresh.size(), 2000u) << live.out().substr(live.out().size() > 500 ? live.out().size() - 500 : 0);
  std::printf("stream holding one message, pulls draining 2000: %zu distinct, %d delivered twice\n", fresh.size(),
              got - static_cast<int>(fresh.size()));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

}  // namespace
