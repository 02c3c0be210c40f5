// Fault-tolerance takeover and partitioned starts of the streaming server.
//
// BM_FTTakeover: divo_server processes of one group on one message server and
// one file store; each round starts a new standby, kills the active with
// SIGKILL and times, from the kill, the standby's "Server is active" line and
// the first connect request it answers (p50 and p99 over the rounds). Beside
// it, BM_GetExclusiveLockFree: the file store's lock taken while nobody holds
// it, the part of a takeover that is not waiting for heartbeats to stop.
//
// BM_Start: one streaming server started and shut down in process (message
// server over the in-memory pipe, memory store): plain, partitioned alone,
// and partitioned beside two running partitioned servers that answer its
// channel list.
//
//   bench_divo_server_ft [--benchmark_filter=...]   (TORVAN_BINARY_DIR: the build)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/chan.h"
#include "base/go.h"
#include "base/net/conn.h"
#include "base/timer.h"
#include "broker/client/divo/pb/protocol.h"
#include "broker/client/rivu/conn.h"
#include "broker/client/rivu/msg.h"
#include "broker/pkg/pipe/pipe.h"
#include "broker/server/divo/server/server.h"
#include "broker/server/divo/stores/filestore.h"
#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/server.h"

extern char** environ;

namespace {
namespace base = torvan::base;
namespace rivu = torvan::broker::client::rivu;
namespace pb = torvan::broker::client::divo::pb;
namespace ds = torvan::broker::server::divo::server;
namespace stores = torvan::broker::server::divo::stores;
namespace vsrv = torvan::broker::server::vuzivo::server;
using namespace std::chrono_literals;

int freePort() {
  auto l = base::net::ListenTCP("127.0.0.1:0");
  if (!l) return 0;
  std::string a = (*l)->Address().String();
  (*l)->Close();
  return std::atoi(a.substr(a.rfind(':') + 1).c_str());
}

// A divo_server process; its standard error and output go to one pipe.
class Proc {
 public:
  explicit Proc(std::vector<std::string> args) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    const char* d = std::getenv("TORVAN_BINARY_DIR");
    std::string bin = std::string(d ? d : ".") + "/tests/divo-server-process/divo_server";
    args.insert(args.begin(), bin);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~Proc() {
    Kill();
    if (fd_ >= 0) ::close(fd_);
  }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }
  // Reads until the output holds text; false after the deadline.
  bool WaitFor(const std::string& text, base::Duration within = 30s) {
    auto dl = base::DeadlineIn(within);
    while (out_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(dl - base::Now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 50))) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof(buf));
      if (n <= 0) return false;
      out_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string out_;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void BM_FTTakeover(benchmark::State& state) {
  char tmpl[] = "/tmp/divo-ft-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return state.SkipWithError("mkdtemp");
  std::filesystem::path root = tmpl;
  std::filesystem::create_directories(root / "host");
  int port = freePort();
  Proc host({"--dir", (root / "host").string(), "--port", std::to_string(port), "--http", "-1", "--id", "host"});
  if (!host.WaitFor("READY")) return state.SkipWithError("message server did not start");
  auto ft = [&] {
    return std::make_unique<Proc>(std::vector<std::string>{
        "--dir", (root / "store").string(), "--port", std::to_string(port), "--http", "-1", "--id", "ftb",
        "--rivu-url", fmt::format("rivu://127.0.0.1:{}", port), "--ft", "g"});
  };
  rivu::Options ro = rivu::GetDefaultOptions();
  ro.Servers = {fmt::format("rivu://127.0.0.1:{}", port)};
  auto nc = rivu::Connect(ro);
  if (!nc) return state.SkipWithError("connect");
  auto active = ft();
  if (!active->WaitFor("Streaming Server is ready")) return state.SkipWithError("no active server");
  std::vector<double> toActive, toConnect;
  int round = 0;
  for (auto _ : state) {
    auto standby = ft();
    if (!standby->WaitFor("Starting in standby mode")) return state.SkipWithError("no standby");
    base::SleepFor(1500ms);  // the standby hears heartbeats
    auto t0 = base::Now();
    active->Kill();
    if (!standby->WaitFor("Server is active")) return state.SkipWithError("no takeover");
    toActive.push_back(std::chrono::duration<double, std::milli>(base::Now() - t0).count());
    pb::ConnectRequest req;
    req.ClientID = fmt::format("c{}", round++);
    req.HeartbeatInbox = rivu::NewInbox();
    req.Protocol = 1;
    for (;;) {
      auto r = (*nc)->Request("_DIVO.discover.ftb", req.Marshal(), 100ms);
      if (r) break;
    }
    toConnect.push_back(std::chrono::duration<double, std::milli>(base::Now() - t0).count());
    active = std::move(standby);
  }
  state.counters["active_p50_ms"] = percentile(toActive, 0.5);
  state.counters["active_p99_ms"] = percentile(toActive, 0.99);
  state.counters["connect_p50_ms"] = percentile(toConnect, 0.5);
  state.counters["connect_p99_ms"] = percentile(toConnect, 0.99);
  active.reset();
  (*nc)->Close();
  host.Kill();
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_FTTakeover)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GetExclusiveLockFree(benchmark::State& state) {
  char tmpl[] = "/tmp/divo-lock-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return state.SkipWithError("mkdtemp");
  for (auto _ : state) {
    auto fs = stores::NewFileStore(nullptr, tmpl);
    if (!fs) return state.SkipWithError("store");
    auto locked = (*fs)->GetExclusiveLock();
    if (!locked || !*locked) return state.SkipWithError("lock not taken");
    (void)(*fs)->Close();
  }
  std::filesystem::remove_all(tmpl);
}
BENCHMARK(BM_GetExclusiveLockFree)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One message server over the pipe for the start benchmarks.
struct PipeServer {
  PipeServer() {
    auto o = std::make_shared<vsrv::Options>();
    o->Host = "127.0.0.1";
    o->Port = vsrv::kRandomPort;
    o->NoSigs = true;
    srv = *vsrv::NewServer(o);
    pipe = torvan::broker::pkg::pipe::NewPipe("divo-ft-bench");
    base::Go([this] {
      srv->StartWithPipe(pipe);
      done.Send(base::Unit{});
    });
    srv->ReadyForConnections(5s);
  }
  ~PipeServer() {
    srv->Shutdown();
    done.RecvUntil(base::DeadlineIn(10s));
  }
  ds::Options opts(const std::string& channel) {
    ds::Options o = ds::DefaultOptions();
    o.ID = "startb";
    o.RIVUServerURL = "rivu://127.0.0.1:4222";
    o.RIVUClientOpts = {rivu::SetCustomDialer(rivu::PipeDialer(pipe))};
    if (!channel.empty()) {
      o.Partitioning = true;
      o.StoreLimits.AddPerChannel(channel, std::make_shared<stores::ChannelLimits>());
    }
    return o;
  }
  std::shared_ptr<vsrv::Server> srv;
  std::shared_ptr<torvan::broker::pkg::pipe::Pipe> pipe;
  base::Chan<base::Unit> done = base::MakeChan<base::Unit>(1);
};

// range(0): 0 plain, else the number of partitioned servers, this one included.
void BM_Start(benchmark::State& state) {
  PipeServer ps;
  std::vector<ds::ServerPtr> others;
  for (int i = 1; i < state.range(0); i++) {
    auto o = ps.opts(fmt::format("other{}", i));
    auto s = ds::RunServerWithOpts(&o, nullptr);
    if (!s) return state.SkipWithError(s.error().Text().c_str());
    others.push_back(*s);
  }
  auto o = ps.opts(state.range(0) == 0 ? "" : "mine");
  for (auto _ : state) {
    auto s = ds::RunServerWithOpts(&o, nullptr);
    if (!s) return state.SkipWithError(s.error().Text().c_str());
    state.PauseTiming();
    (*s)->Shutdown();
    state.ResumeTiming();
  }
  for (auto& s : others) s->Shutdown();
}
BENCHMARK(BM_Start)->Arg(0)->Arg(1)->Arg(3)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
