// The message server holding many idle connections at once: 10,000 over TCP
// (their client ends held by a helper process, so that neither process needs
// a descriptor for both ends) and 20,000 over the in-memory pipe. The
// server's thread count must not follow the number of connections, a fresh
// client must still be served, and past max_connections new connections are
// refused while the server goes on.
//
// The thread mode runs a task per thread, and the sanitizers multiply the
// cost of every task: both run the same checks on far fewer connections.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <string>
#include <vector>

#include "base/go.h"
#include "broker/pkg/pipe/pipe.h"
#include "broker/server/vuzivo/server/server.h"
#include "peer.h"

extern char** environ;

namespace srv = torvan::broker::server::vuzivo::server;
namespace pp = torvan::broker::pkg::pipe;
using namespace scaletest;

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr int kSanitizerScale = 50;  // its cost per task grows with the tasks seen
#elif defined(__SANITIZE_ADDRESS__)
constexpr int kSanitizerScale = 10;
#else
constexpr int kSanitizerScale = 1;
#endif

struct Scale {
  int tcp, pipe;
};
Scale ChooseScale() {
  if (base::ThreadTaskMode()) return {150, 300};
  return {10000 / kSanitizerScale, 20000 / kSanitizerScale};
}

std::string HelperPath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "runtime_scale_dialer";
  std::string self(buf, static_cast<size_t>(n));
  return self.substr(0, self.rfind('/') + 1) + "runtime_scale_dialer";
}

// The helper process holding the TCP client ends.
class Dialer {
 public:
  bool Start(int port, int count) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string path = HelperPath(), p = std::to_string(port), n = std::to_string(count);
    char* args[] = {path.data(), const_cast<char*>("127.0.0.1"), p.data(), n.data(), nullptr};
    int rc = posix_spawn(&pid_, path.c_str(), &fa, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    return rc == 0;
  }
  // Waits for "ready OK FAILED"; false on a timeout or an early exit.
  bool Ready(int* ok, int* failed, int timeout_ms) {
    std::string got;
    while (got.find('\n') == std::string::npos) {
      pollfd pf{from_, POLLIN, 0};
      if (poll(&pf, 1, timeout_ms) <= 0) return false;
      char b[128];
      ssize_t r = read(from_, b, sizeof b);
      if (r <= 0) return false;
      got.append(b, static_cast<size_t>(r));
    }
    return std::sscanf(got.c_str(), "ready %d %d", ok, failed) == 2;
  }
  // Closes its input: it closes every connection and exits.
  int Stop() {
    if (to_ >= 0) close(to_);
    to_ = -1;
    int st = -1;
    if (pid_ > 0) {
      for (int i = 0; i < 200 && waitpid(pid_, &st, WNOHANG) == 0; i++) base::SleepFor(50ms);
      if (waitpid(pid_, &st, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
      }
      pid_ = 0;
    }
    if (from_ >= 0) close(from_);
    from_ = -1;
    return st;
  }
  ~Dialer() { Stop(); }

 private:
  pid_t pid_ = 0;
  int to_ = -1, from_ = -1;
};

bool WaitForClients(srv::Server& s, int n) {
  for (int i = 0; i < 1000; i++) {
    if (s.NumClients() == n) return true;
    base::SleepFor(10ms);
  }
  return s.NumClients() == n;
}

void ExpectRefused(Peer& p, const char* what) {
  EXPECT_EQ(p.Line().rfind("INFO ", 0), 0u) << what;
  EXPECT_EQ(p.Line(), "-ERR 'maximum connections exceeded'") << what;
  EXPECT_TRUE(p.Eof()) << what;
}

TEST(ConnectionScale, ManyIdleConnectionsKeepThreadsAndRefusePastTheLimit) {
  const Scale sc = ChooseScale();
  auto opts = LoopbackOptions();
  // Room for every idle connection and one fresh client.
  opts->MaxConn = sc.tcp + sc.pipe + 1;
  auto made = srv::NewServer(opts);
  ASSERT_TRUE(made) << made.error().Text();
  auto s = *made;
  auto pipe = pp::NewPipe("scale");
  base::WaitGroup running;
  running.Add();
  base::Go([&] {
    s->StartWithPipe(pipe);
    running.Done();
  });
  // Whatever ends the test, the server stops before what it uses goes.
  struct Stop {
    std::shared_ptr<srv::Server> s;
    base::WaitGroup& running;
    ~Stop() {
      s->Shutdown();
      EXPECT_TRUE(running.WaitUntil(base::DeadlineIn(20s)));
    }
  } stop{s, running};
  ASSERT_TRUE(s->ReadyForConnections(10s));
  auto hp = net::SplitHostPort(s->Addr()->String());
  const int port = std::atoi(hp->port.c_str());
  {
    // Warm up: a served connection of each kind, so that the threads counted
    // below include whatever the first connection starts.
    Peer t(*net::DialTCP(s->Addr()->String(), base::DeadlineIn(5s)));
    ASSERT_TRUE(t.Handshake());
    Peer q(*pipe->Dial("pipe", "pipe", base::DeadlineIn(5s)));
    ASSERT_TRUE(q.Handshake());
  }
  ASSERT_TRUE(WaitForClients(*s, 0));
  const long threads_before = ProcStatus("Threads");
  const long rss_before = ProcStatus("VmRSS");

  Dialer dialer;
  ASSERT_TRUE(dialer.Start(port, sc.tcp));

  // The pipe connections are made by a few tasks side by side.
  std::vector<std::unique_ptr<Peer>> pipes(static_cast<size_t>(sc.pipe));
  std::atomic<int> pipe_ok{0};
  {
    constexpr int kDialers = 16;
    base::WaitGroup dialed;
    for (int d = 0; d < kDialers; d++) {
      dialed.Add();
      bool started = base::Go([&, d] {
        for (int i = d; i < sc.pipe; i += kDialers) {
          auto c = pipe->Dial("pipe", "pipe", base::DeadlineIn(10s));
          if (!c) break;
          pipes[static_cast<size_t>(i)] = std::make_unique<Peer>(*c);
          if (pipes[static_cast<size_t>(i)]->Handshake()) pipe_ok++;
        }
        dialed.Done();
      });
      if (!started) dialed.Done();
    }
    dialed.Wait();
  }
  EXPECT_EQ(pipe_ok.load(), sc.pipe);

  int tcp_ok = 0, tcp_failed = 0;
  ASSERT_TRUE(dialer.Ready(&tcp_ok, &tcp_failed, 50000)) << "the dialer did not finish";
  EXPECT_EQ(tcp_ok, sc.tcp);
  EXPECT_EQ(tcp_failed, 0);
  ASSERT_TRUE(WaitForClients(*s, sc.tcp + sc.pipe)) << s->NumClients();

  // A loaded machine may make the runtime add spare workers (at most 64)
  // while the connections are made; they end after a second without work.
  long threads_held = ProcStatus("Threads");
  for (int i = 0; i < 50 && !base::ThreadTaskMode() && threads_held > threads_before + 8; i++) {
    base::SleepFor(100ms);
    threads_held = ProcStatus("Threads");
  }
  const long rss_held = ProcStatus("VmRSS");
  std::printf("%d TCP + %d pipe connections: threads %ld -> %ld, resident %ld -> %ld KiB (%.1f KiB each)\n",
              sc.tcp, sc.pipe, threads_before, threads_held, rss_before, rss_held,
              static_cast<double>(rss_held - rss_before) / (sc.tcp + sc.pipe));
  if (!base::ThreadTaskMode()) {
    // Spare workers and the pool for blocking calls are bounded; a
    // connection adds none.
    EXPECT_LT(threads_held - threads_before, 80);
  }

  // A fresh client is served at once: INFO, then PONG for its PING.
  auto fresh_conn = net::DialTCP(s->Addr()->String(), base::DeadlineIn(5s));
  ASSERT_TRUE(fresh_conn);
  auto fresh = std::make_unique<Peer>(*fresh_conn);
  ASSERT_TRUE(fresh->Handshake());

  // The server is full now: one more over each transport is refused.
  {
    Peer over_tcp(*net::DialTCP(s->Addr()->String(), base::DeadlineIn(5s)));
    ExpectRefused(over_tcp, "tcp");
    Peer over_pipe(*pipe->Dial("pipe", "pipe", base::DeadlineIn(5s)));
    ExpectRefused(over_pipe, "pipe");
  }
  // The refused connections are recorded as they are torn down.
  int refused = 0;
  for (int i = 0; i < 500 && refused < 2; i++) {
    refused = 0;
    for (auto& cc : s->closedClients()) refused += cc->info.Reason == "Maximum Connections Exceeded";
    if (refused < 2) base::SleepFor(10ms);
  }
  EXPECT_EQ(refused, 2);

  // The server lives: room made by one close is given to the next client,
  // which exchanges messages with a held connection.
  fresh.reset();
  ASSERT_TRUE(WaitForClients(*s, sc.tcp + sc.pipe));
  Peer next(*net::DialTCP(s->Addr()->String(), base::DeadlineIn(5s)));
  ASSERT_TRUE(next.Handshake());
  ASSERT_TRUE(pipes[static_cast<size_t>(sc.pipe / 2)]);
  Peer& held = *pipes[static_cast<size_t>(sc.pipe / 2)];
  ASSERT_TRUE(held.Send("SUB scale.check 1\r\nPING\r\n"));
  ASSERT_EQ(held.Line(), "PONG");
  ASSERT_TRUE(next.Send("PUB scale.check 2\r\nhi\r\nPING\r\n"));
  EXPECT_EQ(next.Line(), "PONG");
  EXPECT_EQ(held.Line(), "MSG scale.check 1 2");
  EXPECT_EQ(held.Line(), "hi");

  int st = dialer.Stop();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  pipes.clear();
  EXPECT_TRUE(WaitForClients(*s, 1)) << s->NumClients();
}

}  // namespace
