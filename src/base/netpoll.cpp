// The network poller: one edge-triggered epoll set for every socket, and the
// runtime's service thread, which runs the timer heap.
//
// Until the task scheduler starts (and always in the thread mode) the service
// thread also polls the sockets, its epoll wait bounded by the next timer.
// Once the scheduler runs, the workers poll instead: a worker with nothing to
// run takes a look without waiting, and one idle worker at a time waits in
// epoll rather than on its futex, so a socket that becomes ready wakes a
// worker that runs its task at once, not a service thread that must then wake
// a worker. The scheduler breaks that wait (an eventfd in the set) when it
// has work for the worker; the service thread then waits for its timers on a
// futex of its own.
//
// The hand-over completes when the service thread sees it, and the workers
// poll only from then on: its wake is an eventfd in the same set, and a
// worker that polled first took that event out of the kernel's ready list
// before the woken service thread could, so the service thread slept on
// (until its next timer, up to a second) while the workers passed the wake
// around among themselves, over a thousand wakes a second.
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <linux/futex.h>
#include <sys/syscall.h>

#include "base/lock_internal.h"
#include "base/net/poll.h"
#include "base/runtime_internal.h"
#include "base/sched.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
// The descriptor's address travels to the service thread through the kernel.
#define TORVAN_HANDOFF_RELEASE(p) __tsan_release(p)
#define TORVAN_HANDOFF_ACQUIRE(p) __tsan_acquire(p)
#else
#define TORVAN_HANDOFF_RELEASE(p) (void)(p)
#define TORVAN_HANDOFF_ACQUIRE(p) (void)(p)
#endif

namespace torvan::base::detail {

namespace {

struct PollWaiter {
  Parker* p;
  std::atomic<bool> woken{false};
  PollWaiter* next = nullptr;
};

struct Side {
  bool ready = false;  // an edge arrived that no waiter consumed yet
  PollWaiter* waiters = nullptr;
};

}  // namespace

struct PollDesc {
  int fd = -1;
  FutexLock mu;
  bool evicted = false;
  Side r, w;
  PollDesc* next_free = nullptr;
  Side& Of(PollMode m) { return m == PollMode::kRead ? r : w; }
};

namespace {

class Poller {
 public:
  static Poller& Get() {
    static Poller* p = new Poller();
    return *p;
  }

  void Start() {
    std::call_once(once_, [this] {
      ep_ = epoll_create1(EPOLL_CLOEXEC);
      wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      if (ep_ < 0 || wake_ < 0) {
        std::fputs("fatal: cannot create the network poller\n", stderr);
        std::abort();
      }
      brk_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      if (brk_ < 0) {
        std::fputs("fatal: cannot create the network poller\n", stderr);
        std::abort();
      }
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLET;
      ev.data.ptr = nullptr;
      epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev);
      ev.data.ptr = &brk_;
      epoll_ctl(ep_, EPOLL_CTL_ADD, brk_, &ev);
      pthread_attr_t attr;
      pthread_attr_init(&attr);
      pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
      pthread_t th;
      if (pthread_create(&th, &attr, &Poller::Main, this) != 0) {
        std::fputs("fatal: cannot start the runtime service thread\n", stderr);
        std::abort();
      }
      pthread_attr_destroy(&attr);
    });
  }

  void Wake() {
    // A wake written just after the service thread left epoll is harmless:
    // the timer added before it is seen by the service thread's first look
    // at the timers there.
    if (workers_poll_.load(std::memory_order_seq_cst)) {
      svc_seq_.fetch_add(1, std::memory_order_release);
      syscall(SYS_futex, reinterpret_cast<int*>(&svc_seq_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
      return;
    }
    uint64_t one = 1;
    ssize_t r = write(wake_, &one, sizeof one);
    (void)r;
  }

  // ---- polling by the workers

  void HandOverToWorkers() {
    Start();
    if (handover_.exchange(true, std::memory_order_acq_rel)) return;
    // The service thread may be in its epoll wait: end it, so it waits for
    // its timers alone from now on.
    uint64_t one = 1;
    ssize_t r = write(wake_, &one, sizeof one);
    (void)r;
  }

  // Claims the blocking wait for the calling worker; false when another
  // worker holds it.
  bool TryOwn() {
    if (!workers_poll_.load(std::memory_order_acquire)) return false;
    if (owned_.load(std::memory_order_relaxed)) return false;
    bool f = false;
    return owned_.compare_exchange_strong(f, true, std::memory_order_seq_cst);
  }
  void Disown() { owned_.store(false, std::memory_order_seq_cst); }
  bool Owned() const { return owned_.load(std::memory_order_seq_cst); }
  bool Unclaimed() const {
    return workers_poll_.load(std::memory_order_seq_cst) && !owned_.load(std::memory_order_seq_cst);
  }

  // Ends the owner's wait. At most one break is on its way at a time: the
  // owner, once woken, looks at the run queues after it took the break, so a
  // second waker's work is seen without a second write.
  void Break() {
    if (!owned_.load(std::memory_order_seq_cst)) return;
    if (brk_pending_.exchange(true, std::memory_order_seq_cst)) return;
    uint64_t one = 1;
    ssize_t r = write(brk_, &one, sizeof one);
    (void)r;
  }

  bool AnySockets() const { return nfds_.load(std::memory_order_relaxed) > 0; }
  int64_t LastPollNs() const { return last_poll_ns_.load(std::memory_order_relaxed); }

  // Takes the ready sockets and wakes their waiters. timeout_ms < 0: the
  // caller owns the wait (TryOwn) and waits for an event or a break; the
  // ownership ends as soon as the wait does, before any waiter is woken, so
  // the wakes below may already break a new owner. A waiter woken from a
  // worker goes to that worker's run queue. Returns the events taken.
  int Poll(int timeout_ms, bool worker) {
    if (!workers_poll_.load(std::memory_order_acquire)) return 0;  // the service thread still polls
    epoll_event evs[128];
    int n;
    for (;;) {
      n = epoll_wait(ep_, evs, 128, timeout_ms);
      if (n >= 0 || errno != EINTR) break;
    }
    if (timeout_ms < 0) Disown();
    last_poll_ns_.store(NowNs(), std::memory_order_relaxed);
    if (n <= 0) return 0;
    Dispatch(evs, n, worker);
    return n;
  }

  PollDesc* Open(int fd, Error* err) {
    Start();
    PollDesc* pd = nullptr;
    {
      std::lock_guard<FutexLock> l(free_mu_);
      if (free_) {
        pd = free_;
        free_ = pd->next_free;
      }
    }
    if (!pd) pd = new PollDesc();
    {
      std::lock_guard<FutexLock> l(pd->mu);
      pd->fd = fd;
      pd->evicted = false;
      pd->r = {};
      pd->w = {};
      // A fresh socket may be writable (or readable) already; the first
      // operation tries before it waits, so start "ready".
      pd->r.ready = pd->w.ready = true;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = pd;
    TORVAN_HANDOFF_RELEASE(pd);
    if (epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      int e = errno;
      if (err) *err = Error::New(std::string("epoll_ctl: ") + std::to_string(e), Error::kNetError | Error::kTemporary);
      Recycle(pd);
      return nullptr;
    }
    nfds_.fetch_add(1, std::memory_order_relaxed);
    return pd;
  }

  void Close(PollDesc* pd) {
    epoll_ctl(ep_, EPOLL_CTL_DEL, pd->fd, nullptr);
    nfds_.fetch_sub(1, std::memory_order_relaxed);
    Evict(pd);
    Recycle(pd);
  }

  void Recycle(PollDesc* pd) {
    std::lock_guard<FutexLock> l(free_mu_);
    pd->next_free = free_;
    free_ = pd;
  }

  static void WakeAll(Side& s, PollWaiter** out) {
    while (PollWaiter* w = s.waiters) {
      s.waiters = w->next;
      w->next = *out;
      *out = w;
    }
  }
  static void Release(PollWaiter* list) {
    while (list) {
      PollWaiter* next = list->next;
      Parker* p = list->p;
      list->woken.store(true, std::memory_order_release);
      Unpark(p);
      list = next;
    }
  }

  void Evict(PollDesc* pd) {
    PollWaiter* wake = nullptr;
    {
      std::lock_guard<FutexLock> l(pd->mu);
      pd->evicted = true;
      WakeAll(pd->r, &wake);
      WakeAll(pd->w, &wake);
    }
    Release(wake);
  }

  void Kick(PollDesc* pd, PollMode m) {
    PollWaiter* wake = nullptr;
    {
      std::lock_guard<FutexLock> l(pd->mu);
      WakeAll(pd->Of(m), &wake);
    }
    Release(wake);
  }

  PollResult Wait(PollDesc* pd, PollMode m, Deadline d) {
    PollWaiter me{CurrentParker()};
    {
      std::lock_guard<FutexLock> l(pd->mu);
      if (pd->evicted) return PollResult::kEvicted;
      Side& s = pd->Of(m);
      if (s.ready) {
        s.ready = false;
        return PollResult::kReady;
      }
      if (d != kNoDeadline && d <= Now()) return PollResult::kTimeout;
      me.next = s.waiters;
      s.waiters = &me;
    }
    while (!me.woken.load(std::memory_order_acquire)) {
      if (ParkUntil(d, "network I/O") || me.woken.load(std::memory_order_acquire)) continue;
      // The deadline passed: leave the list, unless a wake took us off it.
      std::unique_lock<FutexLock> l(pd->mu);
      Side& s = pd->Of(m);
      for (PollWaiter** pp = &s.waiters; *pp; pp = &(*pp)->next) {
        if (*pp == &me) {
          *pp = me.next;
          return PollResult::kTimeout;
        }
      }
      l.unlock();
      while (!me.woken.load(std::memory_order_acquire)) Park("network I/O");
    }
    std::lock_guard<FutexLock> l(pd->mu);
    if (pd->evicted) return PollResult::kEvicted;
    pd->Of(m).ready = false;
    return PollResult::kReady;
  }

 private:
  static void* Main(void* arg) {
    static_cast<Poller*>(arg)->Loop();
    return nullptr;
  }

  static int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Now().time_since_epoch()).count();
  }

  // Marks the sides of each event ready and wakes their waiters.
  void Dispatch(const epoll_event* evs, int n, bool worker) {
    for (int i = 0; i < n; i++) {
      void* tag = evs[i].data.ptr;
      uint32_t e = evs[i].events;
      if (!tag) {
        // The service thread's wake (a worker takes only a late one, meant
        // for a service thread that had left epoll already).
        uint64_t v;
        ssize_t r = read(wake_, &v, sizeof v);
        (void)r;
        continue;
      }
      if (tag == &brk_) {
        uint64_t v;
        ssize_t r = read(brk_, &v, sizeof v);
        (void)r;
        brk_pending_.store(false, std::memory_order_seq_cst);
        // Taken by a thread that runs no tasks: pass it on to the owner.
        if (!worker) Break();
        continue;
      }
      auto* pd = static_cast<PollDesc*>(tag);
      TORVAN_HANDOFF_ACQUIRE(pd);
      bool rd = e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR);
      bool wr = e & (EPOLLOUT | EPOLLHUP | EPOLLERR);
      PollWaiter* wake = nullptr;
      {
        std::lock_guard<FutexLock> l(pd->mu);
        if (rd) {
          pd->r.ready = true;
          WakeAll(pd->r, &wake);
        }
        if (wr) {
          pd->w.ready = true;
          WakeAll(pd->w, &wake);
        }
      }
      Release(wake);
    }
  }

  // The service thread once the workers poll: timers only.
  void TimerLoop() {
    workers_poll_.store(true, std::memory_order_seq_cst);
    // The workers that went to sleep meanwhile found no wait to own: one of
    // them takes it now.
    WakeWorker();
    for (;;) {
      int seq = svc_seq_.load(std::memory_order_acquire);
      Deadline next = RunDueTimers();
      timespec ts, *tsp = nullptr;
      if (next != kNoDeadline) {
        auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(next - Now()).count();
        if (left <= 0) continue;
        ts.tv_sec = static_cast<time_t>(left / 1000000000);
        ts.tv_nsec = static_cast<long>(left % 1000000000);
        tsp = &ts;
      }
      syscall(SYS_futex, reinterpret_cast<int*>(&svc_seq_), FUTEX_WAIT_PRIVATE, seq, tsp, nullptr, 0);
    }
  }

  void Loop() {
    std::vector<epoll_event> evs(512);
    for (;;) {
      if (handover_.load(std::memory_order_acquire)) {
        TimerLoop();
        return;
      }
      Deadline next = RunDueTimers();
      timespec ts, *tsp = nullptr;
      if (next != kNoDeadline) {
        auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(next - Now()).count();
        if (left < 0) left = 0;
        ts.tv_sec = static_cast<time_t>(left / 1000000000);
        ts.tv_nsec = static_cast<long>(left % 1000000000);
        tsp = &ts;
      }
      int n = epoll_pwait2(ep_, evs.data(), static_cast<int>(evs.size()), tsp, nullptr);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == ENOSYS) {  // an old kernel: millisecond waits
          int ms = tsp ? static_cast<int>((ts.tv_sec * 1000) + (ts.tv_nsec + 999999) / 1000000) : -1;
          n = epoll_wait(ep_, evs.data(), static_cast<int>(evs.size()), ms);
          if (n < 0) continue;
        } else {
          continue;
        }
      }
      if (n > 0) last_poll_ns_.store(NowNs(), std::memory_order_relaxed);
      Dispatch(evs.data(), n, false);
      if (n == static_cast<int>(evs.size())) evs.resize(evs.size() * 2 > 65536 ? 65536 : evs.size() * 2);
    }
  }

  std::once_flag once_;
  int ep_ = -1, wake_ = -1;
  int brk_ = -1;                            // ends the owning worker's wait
  std::atomic<bool> handover_{false};       // the workers are to poll
  std::atomic<bool> workers_poll_{false};   // they do: the service thread left epoll for good
  std::atomic<bool> owned_{false};          // a worker waits in epoll
  std::atomic<bool> brk_pending_{false};    // a break written, not yet taken
  std::atomic<int> svc_seq_{0};             // the timer-only service thread's futex
  std::atomic<int> nfds_{0};                // registered sockets
  std::atomic<int64_t> last_poll_ns_{0};
  FutexLock free_mu_;
  PollDesc* free_ = nullptr;
};

}  // namespace

void StartService() { Poller::Get().Start(); }
void NetpollByWorkers() { Poller::Get().HandOverToWorkers(); }
bool NetpollTryOwn() { return Poller::Get().TryOwn(); }
void NetpollDisown() { Poller::Get().Disown(); }
bool NetpollOwned() { return Poller::Get().Owned(); }
bool NetpollUnclaimed() { return Poller::Get().Unclaimed(); }
void NetpollBreak() { Poller::Get().Break(); }
bool NetpollAnySockets() { return Poller::Get().AnySockets(); }
int64_t NetpollLastNs() { return Poller::Get().LastPollNs(); }
int NetPoll(int timeout_ms, bool worker) { return Poller::Get().Poll(timeout_ms, worker); }
void WakeService() { Poller::Get().Wake(); }

PollDesc* PollOpen(int fd, Error* err) { return Poller::Get().Open(fd, err); }
PollResult PollWait(PollDesc* pd, PollMode mode, Deadline d) { return Poller::Get().Wait(pd, mode, d); }
void PollKick(PollDesc* pd, PollMode mode) { Poller::Get().Kick(pd, mode); }
void PollEvict(PollDesc* pd) { Poller::Get().Evict(pd); }
void PollClose(PollDesc* pd) { Poller::Get().Close(pd); }

}  // namespace torvan::base::detail
