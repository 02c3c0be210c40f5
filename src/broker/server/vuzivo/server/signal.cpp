// Signals (interrupt, user-1, user-2, hang-up) and lame-duck mode.
#include "base/sync.h"
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>

#include "base/go.h"
#include "base/text.h"
#include "base/timer.h"
#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/server.h"

namespace torvan::broker::server::vuzivo::server {

// One server's subscription to the process's signals.
class SignalHandler {
 public:
  // Holds one undelivered signal. The hub posts with TrySend, so a server that is slow to take a
  // signal does not stall forwarding to the others.
  base::Chan<int> ch = base::MakeChan<int>(1);
};

namespace {

// The process-wide part: signal handlers write the signal number into a
// pipe; one task forwards each to every subscribed server.
struct SignalHub {
  base::Mutex mu;
  // Weak, so a subscription does not outlive its server's task; run() erases expired entries when
  // it forwards the next signal.
  std::vector<std::weak_ptr<SignalHandler>> subs;
  int fds[2] = {-1, -1};
  bool started = false;

  static SignalHub& get() {
    static SignalHub* h = new SignalHub();  // lives for the process
    return *h;
  }
  // Runs in signal context, so it does no more than write one byte to the pipe. errno is restored
  // because the interrupted code may be about to read it.
  static void onSignal(int sig) {
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    (void)!::write(get().fds[1], &b, 1);
    errno = saved;
  }
  void subscribe(const std::shared_ptr<SignalHandler>& h) {
    std::lock_guard<base::Mutex> g(mu);
    subs.push_back(h);
    if (started) return;
    // Non-blocking on both ends: a full pipe cannot block the signal handler, and the read loop in
    // run() ends once the pipe is drained. On failure `started` stays false, so the next
    // subscriber tries again.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    started = true;
    struct sigaction sa {};
    sa.sa_handler = &SignalHub::onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    // Installed only after the pipe exists, since onSignal writes to fds[1].
    for (int s : {SIGINT, SIGUSR1, SIGUSR2, SIGHUP}) ::sigaction(s, &sa, nullptr);
    base::Go([this] { run(); });
  }
  void run() {
    for (;;) {
      pollfd p{fds[0], POLLIN, 0};
      // poll is not restarted by SA_RESTART, so EINTR is expected here and must not end the task.
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
      unsigned char b;
      while (::read(fds[0], &b, 1) == 1) {
        std::lock_guard<base::Mutex> g(mu);
        for (auto it = subs.begin(); it != subs.end();) {
          if (auto h = it->lock()) {
            (void)h->ch.TrySend(static_cast<int>(b));
            ++it;
          } else {
            it = subs.erase(it);
          }
        }
      }
    }
  }
};

}  // namespace

void Server::handleSignals() {
  auto o = getOpts();
  if (o->NoSigs) return;
  auto h = std::make_shared<SignalHandler>();
  signals_ = h;
  SignalHub::get().subscribe(h);
  std::weak_ptr<Server> weak = weak_from_this();
  auto quit = quitCh;
  // The task keeps the handler and quit channel but only a weak server reference, so waiting for a
  // signal does not keep the server alive.
  base::Go([weak, h, quit] {
    for (;;) {
      base::Chan<int>::RecvCase sc(h->ch);
      base::Chan<base::Unit>::RecvCase qc(quit);
      if (base::Select({&sc, &qc}, {}) != 0 || !sc.ok) return;
      auto s = weak.lock();
      if (!s) return;
      int sig = *sc.value;
      s->Debugf("Trapped %s signal", base::Quote(::strsignal(sig)));
      switch (sig) {
        case SIGINT:
          s->Shutdown();
          // _Exit skips the usual stdio flush, so buffered output is written out first.
          std::fflush(nullptr);
          std::_Exit(0);
        case SIGUSR1:
          s->ReOpenLogFile();
          break;
        case SIGUSR2:
          // Runs in its own task because lame-duck mode can wait for many seconds, and an
          // interrupt must still be handled meanwhile.
          base::Go([s] { s->lameDuckMode(); });
          break;
        case SIGHUP:
          if (Error e = s->Reload()) s->Errorf("Failed to reload server configuration: %s", e);
          break;
        default:
          break;
      }
    }
  });
}

bool Server::isLameDuckMode() {
  std::lock_guard<base::Mutex> g(mu);
  return ldm;
}

void Server::lameDuckMode() {
  base::Chan<bool> ch;
  {
    std::lock_guard<base::Mutex> g(mu);
    if (shutdown || ldm || !listener) return;
    Noticef("Entering lame duck mode, stop accepting new clients");
    ldm = true;
    ldmCh = base::MakeChan<bool>(1);
    ch = ldmCh;
    listener->Close();
    listener = nullptr;
  }
  (void)ch.Recv();

  std::vector<std::shared_ptr<Client>> list;
  Duration pause;
  int64_t batch = 1;
  {
    std::unique_lock<base::Mutex> g(mu);
    if (shutdown || clients.empty()) {
      g.unlock();
      Shutdown();
      return;
    }
    Duration d = getOpts()->LameDuckDuration - std::chrono::seconds(10);
    // A LameDuckDuration of 5 s gives -5 s, raised to 1 s; with 3 clients the pause is then about
    // 333 ms.
    if (d <= Duration::zero()) d = std::chrono::seconds(1);
    int64_t n = static_cast<int64_t>(clients.size());
    pause = d / n;
    if (pause.count() == 0) {
      pause = Duration(1);
      // More clients than clock ticks in the spread: pause one tick per batch instead of per
      // client.
      batch = n / d.count();
      if (batch < 1) batch = 1;
    }
    if (pause > std::chrono::seconds(1)) pause = std::chrono::seconds(1);
    // Shared references let the closing loop run without mu while the client map changes.
    for (auto& [id, c] : clients) list.push_back(c);
  }

  // True when the full time passed, false when quitCh ended the wait, which means shutdown is
  // already under way.
  auto waitOrQuit = [this](Duration d) {
    base::Timer t = base::NewTimer(d);
    base::Chan<TimePoint>::RecvCase tc(t.C());
    base::Chan<base::Unit>::RecvCase qc(quitCh);
    int r = base::Select({&tc, &qc}, {});
    if (r == 1) t.Stop();
    return r == 0;
  };
  if (!waitOrQuit(std::chrono::seconds(10))) return;
  Noticef("Closing existing clients");
  std::mt19937_64 rng(std::random_device{}());
  for (size_t i = 0; i < list.size(); i++) {
    list[i]->closeConnection(ServerShutdown);
    if (i == list.size() - 1) break;
    if (batch == 1 || static_cast<int64_t>(i) % batch == 0) {
      std::uniform_int_distribution<int64_t> dist(0, std::max<int64_t>(pause.count() - 1, 0));
      Duration p(dist(rng));
      // Keeps the random pause between half and the whole of `pause`, so closes are spread
      // unevenly but not bunched.
      if (p < pause / 2) p = pause / 2;
      if (!waitOrQuit(p)) return;
    }
  }
  Shutdown();
}

}  // namespace torvan::broker::server::vuzivo::server
