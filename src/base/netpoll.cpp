// The runtime's service thread: one edge-triggered epoll set for every socket,
// and the timer heap, whose next deadline bounds each epoll wait.
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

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
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLET;
      ev.data.ptr = nullptr;
      epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev);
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
    uint64_t one = 1;
    ssize_t r = write(wake_, &one, sizeof one);
    (void)r;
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
    return pd;
  }

  void Close(PollDesc* pd) {
    epoll_ctl(ep_, EPOLL_CTL_DEL, pd->fd, nullptr);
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
      if (ParkUntil(d) || me.woken.load(std::memory_order_acquire)) continue;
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
      while (!me.woken.load(std::memory_order_acquire)) Park();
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

  void Loop() {
    std::vector<epoll_event> evs(512);
    for (;;) {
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
      for (int i = 0; i < n; i++) {
        auto* pd = static_cast<PollDesc*>(evs[i].data.ptr);
        uint32_t e = evs[i].events;
        if (!pd) {
          uint64_t v;
          ssize_t r = read(wake_, &v, sizeof v);
          (void)r;
          continue;
        }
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
      if (n == static_cast<int>(evs.size())) evs.resize(evs.size() * 2 > 65536 ? 65536 : evs.size() * 2);
    }
  }

  std::once_flag once_;
  int ep_ = -1, wake_ = -1;
  FutexLock free_mu_;
  PollDesc* free_ = nullptr;
};

}  // namespace

void StartService() { Poller::Get().Start(); }
void WakeService() { Poller::Get().Wake(); }

PollDesc* PollOpen(int fd, Error* err) { return Poller::Get().Open(fd, err); }
PollResult PollWait(PollDesc* pd, PollMode mode, Deadline d) { return Poller::Get().Wait(pd, mode, d); }
void PollKick(PollDesc* pd, PollMode mode) { Poller::Get().Kick(pd, mode); }
void PollEvict(PollDesc* pd) { Poller::Get().Evict(pd); }
void PollClose(PollDesc* pd) { Poller::Get().Close(pd); }

}  // namespace torvan::base::detail
