// A streaming server process on one file-store directory, stopped once by
// SIGTERM and once by SIGKILL and started again; its monitoring pages read
// with curl and jq.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/net/conn.h"
#include "base/sync.h"
#include "base/timer.h"
#include "broker/client/divo/divo.h"
#include "broker/client/rivu/conn.h"
#include "procs.h"
#include "services/broker/stats.h"

// Runs a real streaming server process on a temporary directory, ends it by the signal under test
// in the middle of a client session, and starts a second process on the same directory and ports.
// ServerProcess owns each child, while one client connection stays in the test process and
// reconnects across the gap. Deliveries gathers what the two durable subscriptions receive, so
// that pending messages can be compared before and after. The first three messages must have been
// delivered before the stop, because delivery is what makes them pending.
extern char** environ;

namespace {

namespace dc = torvan::broker::client::divo;
namespace rivu = torvan::broker::client::rivu;
namespace base = torvan::base;
using namespace std::chrono_literals;

// Polls every 10 ms. The condition runs at least once, even with a zero timeout, and may have side
// effects: the test below passes a publish that is repeated until it succeeds.
template <class F>
bool Eventually(F f, base::Duration t = 15s) {
  auto dl = base::DeadlineIn(t);
  while (!f()) {
    if (base::Now() > dl) return false;
    base::SleepFor(10ms);
  }
  return true;
}

// Returns 0 when no listener can be made, which SetUp turns into a failure.
int freePort() {
  // Port 0 lets the system choose. The listener is closed before the return so that the child can
  // bind the same number.
  auto l = base::net::ListenTCP("127.0.0.1:0");
  if (!l) return 0;
  std::string a = (*l)->Address().String();
  (*l)->Close();
  return std::atoi(a.substr(a.rfind(':') + 1).c_str());
}

using divotest::sh;

// Owns at most one child process; a pid of -1 means none. The destructor kills a child still
// running, so a failed assertion leaves no server behind, and this happens before TearDown removes
// its directory.
class ServerProcess {
 public:
  // Starts the program and waits for its READY line; false on failure.
  bool Start(const std::string& dir, int port, int http, int delayMs) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's standard output becomes the pipe's write end. The parent closes its own copy
    // after the spawn; otherwise a child that exits early would give no end of file and the read
    // loop would wait for the deadline.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::string bin = std::string(std::getenv("TORVAN_BINARY_DIR") ? std::getenv("TORVAN_BINARY_DIR") : ".") +
                      "/tests/divo-server-process/divo_server";
    std::vector<std::string> args = {bin,  "--dir", dir, "--port", std::to_string(port), "--http",
                                     std::to_string(http), "--delay-ms", std::to_string(delayMs)};
    // The pointers refer into the strings of args, which must stay unchanged until the spawn. The
    // list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      // After a failed spawn the value of pid is not defined, so it is reset before Stop or the
      // destructor can use it.
      pid = -1;
      return false;
    }
    std::string line;
    auto dl = base::DeadlineIn(30s);
    // The line may arrive in pieces, so bytes are gathered until a newline. Polling in slices of
    // 100 ms lets the 30 s deadline be checked while the child is silent.
    while (line.find('\n') == std::string::npos && base::Now() < dl) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(fds[0], buf, sizeof(buf));
      if (n <= 0) break;
      line.append(buf, n);
    }
    ::close(fds[0]);
    int mp = 0, hp = 0, pp = 0;
    // The first two numbers must be the ports asked for; the third only has to be present. On a
    // mismatch pid stays set, so the destructor still ends the child.
    return std::sscanf(line.c_str(), "READY %d %d %d", &mp, &hp, &pp) == 3 && mp == port && hp == http;
  }
  // Sends the signal and waits for the exit; the exit status (or the
  // signal number plus 128).
  int Stop(int sig) {
    // This guard matters: kill with -1 would signal every process the user may signal, and with 0
    // the test's own process group.
    if (pid <= 0) return -1;
    ::kill(pid, sig);
    int st = 0;
    ::waitpid(pid, &st, 0);
    // The child is reaped by now, so its number may be given to another process and must not be
    // signalled again.
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  ~ServerProcess() {
    if (pid > 0) Stop(SIGKILL);
  }
  pid_t pid = -1;
};

struct Got {
  uint64_t seq;
  bool redelivered;
  uint32_t count;
};

// Deliveries of one subscription. The handler shares the state: nothing is
// acknowledged, so redeliveries come each second until the server stops at
// the test's end, and one the client already has can reach the handler
// after the test's own scope has ended (the connection closes in TearDown).
class Deliveries {
 public:
  dc::MsgHandler Handler() {
    // The lambda holds its own reference to the state and none to this object, so it stays valid
    // after the Deliveries object is gone.
    return [st = st_](const std::shared_ptr<dc::Msg>& m) {
      std::lock_guard g(st->mu);
      st->got.push_back({m->Sequence, m->Redelivered, m->RedeliveryCount});
    };
  }
  std::vector<Got> Take() {
    std::lock_guard g(st_->mu);
    // Hands over the list and leaves an empty one under a single lock, so each delivery is
    // returned once and later calls of Size and Has see newer ones only.
    return std::exchange(st_->got, {});
  }
  size_t Size() {
    std::lock_guard g(st_->mu);
    return st_->got.size();
  }
  bool Has(uint64_t seq) {
    std::lock_guard g(st_->mu);
    return std::any_of(st_->got.begin(), st_->got.end(), [seq](const Got& g) { return g.seq == seq; });
  }

 private:
  struct State {
    base::Mutex mu;
    std::vector<Got> got;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

class DivoProcess : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/divo-process-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    port = freePort();
    http = freePort();
    ASSERT_TRUE(port && http);
  }
  void TearDown() override {
    // The streaming connection runs over the other one and is closed first. Either may be null
    // when a test stopped early.
    if (sc) sc->Close();
    if (nc) nc->Close();
    std::filesystem::remove_all(dir);
  }
  // The single quotes keep the shell from acting on the ?, & and ( characters in the queries.
  std::string url(const std::string& path) { return "'http://127.0.0.1:" + std::to_string(http) + path + "'"; }
  // The filter is placed between single quotes and so must not contain one. With -c the answer is
  // one line, ready for an exact comparison.
  std::string jq(const std::string& path, const std::string& filter) {
    return sh("curl -s " + url(path) + " | jq -c '" + filter + "'");
  }

  std::string dir;
  int port = 0, http = 0;
  std::shared_ptr<rivu::Conn> nc;
  dc::ConnPtr sc;
};

TEST_P(DivoProcess, ClientsDurablesAndPendingSurviveARestart) {
  const int sig = GetParam();
  ServerProcess p1;
  ASSERT_TRUE(p1.Start(dir, port, http, 0));

  rivu::Options ro = rivu::GetDefaultOptions();
  ro.Servers = {"rivu://127.0.0.1:" + std::to_string(port)};
  // The same connection has to outlast the time between the two processes, so it retries quickly
  // and without giving up.
  ro.ReconnectWait = 50ms;
  ro.MaxReconnect = -1;
  auto c = rivu::Connect(ro);
  ASSERT_TRUE(c) << c.error().Text();
  nc = *c;
  auto s = dc::Connect("proc", "c1", {dc::RivuConn(nc)});
  ASSERT_TRUE(s) << s.error().Text();
  sc = *s;
  Deliveries dur, member;
  ASSERT_TRUE(sc->Subscribe("foo", dur.Handler(),
                            {dc::DurableName("dur"), dc::DeliverAllAvailable(), dc::SetManualAckMode(),
                             dc::AckWait(1s)}));
  ASSERT_TRUE(sc->QueueSubscribe("foo", "q", member.Handler(),
                                 {dc::DurableName("dq"), dc::DeliverAllAvailable(), dc::SetManualAckMode(),
                                  dc::AckWait(1s)}));
  // Published after the subscriptions: the IO loop delivers them and flushes
  // the pending records with the batch, so they survive a SIGKILL too.
  for (int i = 0; i < 3; i++) ASSERT_FALSE(sc->Publish("foo", "m"));
  // All six deliveries must have arrived, or a message could come from the second process as new
  // instead of redelivered.
  ASSERT_TRUE(Eventually([&] { return dur.Size() == 3 && member.Size() == 3; }));

  if (sig == SIGTERM) {
    // The monitoring pages of the running process.
    EXPECT_EQ(jq("/streaming/serverz", "keys_unsorted"),
              R"(["cluster_id","server_id","version","compiler","state","now","start_time","uptime","clients",)"
              R"("subscriptions","channels","total_msgs","total_bytes","in_msgs","in_bytes","out_msgs",)"
              R"("out_bytes","open_fds","max_fds"])");
    EXPECT_EQ(jq("/streaming/storez", "keys_unsorted"),
              R"(["cluster_id","server_id","now","type","limits","total_msgs","total_bytes"])");
    EXPECT_EQ(jq("/streaming/clientsz?subs=1", ".clients[0] | keys_unsorted"),
              R"(["id","hb_inbox","subs_count","subscriptions"])");
    EXPECT_EQ(jq("/streaming/channelsz", "keys_unsorted"),
              R"(["cluster_id","server_id","now","offset","limit","count","total","names"])");
    EXPECT_EQ(jq("/streaming/channelsz?subs=1", "[has(\"names\"), has(\"channels\")]"), "[false,true]");
    EXPECT_EQ(jq("/streaming/channelsz?offset=-4&limit=x", "[.offset,.limit,.count]"), "[0,1024,1]");
    EXPECT_EQ(jq("/streaming/channelsz?offset=9", "[.count, has(\"names\")]"), "[0,false]");
    // Read with grep because jq may hold numbers as doubles: this one is above 2^53 and could be
    // printed as 100000000000000000.
    EXPECT_EQ(sh("curl -s " + url("/streaming/channelsz?limit=99999999999999999") + " | grep -o '\"limit\": [0-9]*'"),
              "\"limit\": 99999999999999999");
    EXPECT_EQ(jq("/streaming/channelsz?channel=foo&subs=1", "[.subscriptions[] | .queue_name // \"-\"]"),
              R"(["-","dq:q"])");
    EXPECT_EQ(sh("curl -s -o /dev/null -w '%{http_code} %{content_type}' " + url("/streaming/clientsz?client=zz")),
              "404 text/plain; charset=utf-8");
    EXPECT_EQ(sh("curl -s " + url("/streaming/channelsz?channel=zz")), "Channel zz not found");
    EXPECT_NE(sh("curl -s -D - -o /dev/null " + url("/streaming/clientsz?client=zz")).find(
                  "X-Content-Type-Options: nosniff"),
              std::string::npos);
    EXPECT_EQ(sh("curl -s -o /dev/null -w '%{http_code}' " + url("/streaming/isFTActive")), "204");
    EXPECT_EQ(sh("curl -s -o /dev/null -w '%{content_type}' " + url("/streaming/serverz?callback=cb")),
              "application/javascript");
    EXPECT_EQ(sh("curl -s " + url("/streaming/serverz?callback=cb")).substr(0, 3), "cb(");
    EXPECT_EQ(sh("curl -s -o /dev/null -w '%{content_type}' " + url("/streaming/serverz?callback=a(b")),
              "application/json");
    std::string pid = std::to_string(p1.pid);
    int open = std::atoi(jq("/streaming/serverz", ".open_fds").c_str());
    int listed = std::atoi(sh("ls /proc/" + pid + "/fd | wc -l").c_str());
    // The two counts are taken at different moments and connections come and go between them,
    // hence the tolerance of 2.
    EXPECT_NEAR(open, listed, 2);
    EXPECT_EQ(jq("/streaming/serverz", ".max_fds"),
              sh("prlimit --pid " + pid + " --nofile --output SOFT --noheadings | tr -d ' '"));
    // The broker supervisor's query.
    auto page = torvan::services::broker::DecodeChannels(
        sh("curl -s " + url("/streaming/channelsz?limit=100000&subs=1")));
    ASSERT_TRUE(page) << page.error().Text();
    ASSERT_EQ(page->channels.size(), 1u);
    EXPECT_EQ(page->channels[0].msgs, 3);
    ASSERT_EQ(page->channels[0].subscriptions.size(), 2u);
    EXPECT_EQ(page->channels[0].subscriptions[0].pending_count, 3);
  }

  EXPECT_EQ(p1.Stop(sig), sig == SIGTERM ? 0 : 128 + SIGKILL);
  // Drops everything the first process sent, so that the checks below judge the second one alone.
  dur.Take();
  member.Take();

  ServerProcess p2;
  ASSERT_TRUE(p2.Start(dir, port, http, 1000));
  // The test makes no second connect call: c1 is listed because the new process restored it from
  // the directory.
  EXPECT_EQ(jq("/streaming/clientsz", "[.clients[].id]"), R"(["c1"])");
  ASSERT_TRUE(Eventually([&] { return !sc->Publish("foo", "new"); }));  // sequence 4
  ASSERT_TRUE(Eventually([&] { return dur.Has(4) && member.Has(4); }));
  for (Deliveries* d : {&dur, &member}) {
    auto got = d->Take();
    std::string seen;
    // An entry such as "2r/1" in the trace means sequence 2, redelivered, with a count of 1.
    for (auto& g : got) seen += fmt::format("{}{}/{} ", g.seq, g.redelivered ? "r" : "", g.count);
    SCOPED_TRACE(seen);
    ASSERT_GE(got.size(), 4u);
    for (size_t i = 0; i < 3; i++) {
      EXPECT_EQ(got[i].seq, i + 1);
      EXPECT_TRUE(got[i].redelivered);
      EXPECT_EQ(got[i].count, 1u);
    }
    // Nothing is acknowledged, so on a slow machine the ack wait may run out
    // again before the new message is published: only redeliveries of the
    // first three may come between them and the new message.
    size_t i = 3;
    for (; i < got.size() && got[i].seq != 4; i++) {
      EXPECT_LE(got[i].seq, 3u);
      EXPECT_TRUE(got[i].redelivered);
    }
    // The loop may have run off the end without finding sequence 4, so the index is checked before
    // it is used.
    ASSERT_LT(i, got.size());
    EXPECT_FALSE(got[i].redelivered);
  }
  EXPECT_EQ(p2.Stop(SIGTERM), 0);
}

INSTANTIATE_TEST_SUITE_P(Stops, DivoProcess, ::testing::Values(SIGTERM, SIGKILL),
                         [](const auto& info) { return info.param == SIGTERM ? "SIGTERM" : "SIGKILL"; });

}  // namespace
