// torvan: the message-broker server.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/chan.h"
#include "base/go.h"
#include "config/config.h"
#include "pkg/cpuquota/cpuquota.h"
#include "server/server.h"

namespace {

using namespace torvan;

int g_signal_pipe[2] = {-1, -1};

void OnSignal(int signo) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  (void)!::write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

// The signal channel (capacity 1): SIGTERM, SIGINT and SIGQUIT no longer end
// the process by themselves; a dedicated task takes them off a self-pipe and
// offers each to the channel, dropping it while one is already pending.
base::Chan<int> NotifySignals() {
  auto ch = base::MakeChan<int>(1);
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return ch;
  ::fcntl(g_signal_pipe[1], F_SETFL, O_NONBLOCK);
  for (int s : {SIGTERM, SIGINT, SIGQUIT}) {
    struct sigaction sa{};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(s, &sa, nullptr);
  }
  base::Go([ch] {
    while (true) {
      unsigned char b = 0;
      ssize_t n = ::read(g_signal_pipe[0], &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      (void)ch.TrySend(static_cast<int>(b));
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

[[noreturn]] void Exit(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);  // tasks still running end with the process
}

}  // namespace

int main(int argc, char** argv) {
  // Start-up steps: flags (and `clean`), Kubernetes, the worker-thread count.
  if (int rc = config::InitProcess(argc, argv)) Exit(rc);
  pkg::cpuquota::StartHook();
  SetWorkerThreadCount();
  // The management API's built-in dashboard files are handed over here.
  if (base::Error e = run()) {
    std::string line = e.Text() + "\n";
    (void)!::write(2, line.data(), line.size());
    Exit(1);
  }
  Exit(0);
}
