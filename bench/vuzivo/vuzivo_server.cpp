// Runs the message server alone until SIGTERM (or SIGINT): the load
// benchmarks and protocol tests drive it over TCP.
//
//   vuzivo_server [-c FILE] [--port N] [--host H] [--debug] [--trace] [--idle-pipes N]
//                 [--events-heartbeat D]
//
// -c reads the server's options from a configuration file (cluster routes
// among them); the flags after it change what it set.
// Without --port the server's own default port is used; --port -1 picks a
// free one (the bound address is logged). --idle-pipes N opens N client
// connections over the server's in-memory pipe once it is ready, holds them
// idle and prints "idle pipes OK THREADS_BEFORE THREADS_AFTER RSS_BEFORE
// RSS_AFTER" (resident memory in KiB) on standard output.
// --events-heartbeat D (a duration such as "300ms") shortens the system
// account's heartbeat, and with it the sweep of silent servers.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/go.h"
#include "base/text.h"
#include "base/timer.h"
#include "broker/pkg/pipe/pipe.h"
#include "broker/server/vuzivo/logger/log.h"
#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/server.h"

namespace srv = torvan::broker::server::vuzivo::server;
namespace lg = torvan::broker::server::vuzivo::logger;
namespace base = torvan::base;
using namespace std::chrono_literals;

namespace {

long ProcStatus(const char* key) {
  long v = -1;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    size_t k = std::strlen(key);
    while (std::fgets(line, sizeof line, f))
      if (std::strncmp(line, key, k) == 0 && line[k] == ':') v = std::atol(line + k + 1);
    std::fclose(f);
  }
  return v;
}

// Reads from c until `want` arrives; false on an error or after 10 s.
bool ReadUntil(const base::net::ConnPtr& c, std::string_view want) {
  std::string got;
  char b[4096];
  auto dl = base::DeadlineIn(10s);
  while (got.find(want) == std::string::npos) {
    c->SetReadDeadline(dl);
    auto r = c->Read(std::span<char>(b, sizeof b));
    if (r.n == 0) return false;
    got.append(b, r.n);
  }
  return true;
}

// Opens n served pipe connections (a few tasks side by side) and keeps them.
std::vector<base::net::ConnPtr> OpenIdlePipes(torvan::broker::pkg::pipe::Pipe& p, int n, int* ok) {
  std::vector<base::net::ConnPtr> conns(static_cast<size_t>(n));
  std::atomic<int> good{0};
  constexpr int kDialers = 16;
  base::WaitGroup wg;
  for (int d = 0; d < kDialers; d++) {
    wg.Add();
    if (!base::Go([&, d] {
          for (int i = d; i < n; i += kDialers) {
            auto c = p.Dial("pipe", "pipe", base::DeadlineIn(10s));
            if (!c) break;
            conns[static_cast<size_t>(i)] = *c;
            if (!ReadUntil(*c, "\r\n")) continue;
            if ((*c)->Write("CONNECT {\"verbose\":false}\r\nPING\r\n").err) continue;
            if (ReadUntil(*c, "PONG\r\n")) good++;
          }
          wg.Done();
        }))
      wg.Done();
  }
  wg.Wait();
  *ok = good.load();
  return conns;
}

}  // namespace

int main(int argc, char** argv) {
  auto opts = std::make_shared<srv::Options>();
  bool debug = false, trace = false;
  int idle_pipes = 0;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "missing value for " << a << "\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "-c" || a == "--config") {
      auto r = srv::ProcessConfigFile(value());
      if (!r) {
        std::cerr << "vuzivo_server: " << r.error().Text() << "\n";
        return 1;
      }
      opts = *r;
      debug = debug || opts->Debug;
      trace = trace || opts->Trace;
    } else if (a == "--port" || a == "-p") {
      opts->Port = std::atoi(value().c_str());
    } else if (a == "--host" || a == "-a") {
      opts->Host = value();
    } else if (a == "--debug" || a == "-D") {
      debug = true;
    } else if (a == "--trace" || a == "-V") {
      trace = true;
    } else if (a == "--idle-pipes") {
      idle_pipes = std::atoi(value().c_str());
    } else if (a == "--events-heartbeat") {
      auto d = base::ParseDuration(value());
      if (!d || d->count() <= 0) {
        std::cerr << "vuzivo_server: bad --events-heartbeat\n";
        return 2;
      }
      srv::SetEventsHeartbeat(*d);
    } else if (a == "--help" || a == "-h") {
      std::cout << "usage: vuzivo_server [-c FILE] [--port N] [--host H] [--debug] [--trace] [--idle-pipes N]"
                   " [--events-heartbeat D]\n";
      return 0;
    } else {
      std::cerr << "unknown argument: " << a << "\n";
      return 2;
    }
  }
  opts->Debug = debug;
  opts->Trace = trace;
  opts->NoSigs = true;  // termination is handled here

  // A write whose reader went away (standard error's, a peer's) fails with
  // EPIPE instead of ending the process.
  ::signal(SIGPIPE, SIG_IGN);
  // Block the termination signals before any task starts so every thread
  // inherits the mask; sigwait below takes them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto s = srv::NewServer(opts);
  if (!s) {
    std::cerr << "vuzivo_server: " << s.error().Text() << "\n";
    return 1;
  }
  auto server = *s;
  server->SetLogger(lg::NewStdLogger(true, debug, trace, false, false), debug, trace);
  auto pipe = torvan::broker::pkg::pipe::NewPipe("vuzivo-server");
  torvan::base::Go([server, pipe] { server->StartWithPipe(pipe); });
  if (!server->ReadyForConnections(std::chrono::seconds(10))) {
    std::cerr << "vuzivo_server: not ready for connections\n";
    server->Shutdown();
    return 1;
  }
  std::vector<base::net::ConnPtr> idle;
  if (idle_pipes > 0) {
    long t0 = ProcStatus("Threads"), m0 = ProcStatus("VmRSS");
    int ok = 0;
    idle = OpenIdlePipes(*pipe, idle_pipes, &ok);
    base::SleepFor(500ms);
    std::printf("idle pipes %d %ld %ld %ld %ld\n", ok, t0, ProcStatus("Threads"), m0, ProcStatus("VmRSS"));
    std::fflush(stdout);
  }
  int sig = 0;
  sigwait(&set, &sig);
  for (auto& c : idle)
    if (c) c->Close();
  server->Shutdown();
  server->WaitForShutdown();
  return 0;
}
