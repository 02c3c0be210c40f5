// torvan: the message-broker server.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/sync.h"
#include "base/chan.h"
#include "base/go.h"
#include "base/startup_record.h"
#include "config/config.h"
#include "pkg/cpuquota/cpuquota.h"
#include "pkg/logging/logger.h"
#include "protobuf/grpc/service.h"
#include "server/server.h"

namespace {

using namespace torvan;

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGQUIT);
  return set;
}

// The signal channel (capacity 1). SIGTERM, SIGINT and SIGQUIT are blocked in
// every thread (main blocks them before any task starts, and tasks inherit
// the mask), so none ends the process by itself; a dedicated task takes them
// with sigwait and offers each to the channel, dropping it while one is
// already pending.
base::Chan<int> NotifySignals() {
  auto ch = base::MakeChan<int>(1);
  base::Go([ch] {
    sigset_t set = TerminationSignals();
    while (true) {
      int sig = 0;
      // sigwait blocks its thread: it runs on the blocking pool.
      if (base::Blocking([&] { return ::sigwait(&set, &sig); }) != 0) continue;
      (void)ch.TrySend(sig);
    }
  });
  return ch;
}

// The worker-thread count: the number of usable CPUs unless the environment
// setting fixes it.
void SetWorkerThreadCount() {
  const char* v = std::getenv(pkg::cpuquota::kThreadsEnv);
  if (v && *v) {
    int n = 0;
    std::string_view s = v;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec == std::errc() && p == s.data() + s.size() && n > 0) base::SetWorkerThreads(n);
    return;
  }
  base::SetWorkerThreads(server::UsableCPUs());
}

base::Error run() {
  base::Chan<int> signals = NotifySignals();
  server::Server s(server::kVersion);
  if (base::Error e = s.Run(signals)) return e;
  (void)signals.Recv();
  s.Close();
  return {};
}

// Log records still queued for standard error go out before anything else
// is written there, within a bound: a reader of standard error that never
// reads must not hold the exit.
void FlushLog() {
  if (auto* f = pkg::logging::LoggerFactory::Get())
    (void)f->Flush(base::DeadlineIn(pkg::logging::LoggerFactory::kCloseFlush));
}

[[noreturn]] void Exit(int code) {
  FlushLog();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);  // tasks still running end with the process
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a pipe or socket whose reader went away (standard error read
  // by a process that ended, a peer gone mid-answer) fails with EPIPE where
  // it is made, instead of ending the process.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t term = TerminationSignals();
  ::pthread_sigmask(SIG_BLOCK, &term, nullptr);
  // Start-up steps: flags (and `clean`), Kubernetes, the worker-thread count.
  if (int rc = config::InitProcess(argc, argv)) Exit(rc);
  pkg::cpuquota::StartHook();
  SetWorkerThreadCount();
  protobuf::grpc::InitGrpcForProcess();
  // The management API's built-in dashboard files are handed over here.
  if (base::Error e = run()) {
    // The start failed, perhaps before the logger existed: one record of its
    // JSON form either way.
    std::string line = base::StartupRecord("ERROR", e.Text());
    // It is the last line: tasks still stopping log nothing after it.
    if (auto* f = pkg::logging::LoggerFactory::Get()) f->Seal();
    FlushLog();
    (void)!::write(2, line.data(), line.size());
    Exit(1);
  }
  Exit(0);
}
