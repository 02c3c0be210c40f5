#include "base/sync.h"

#include <vector>
#include <unistd.h>

#include "base/cpus.h"

namespace torvan::base {

namespace {
constexpr int kLockSpins = 64;
// The CPUs this process may run on (its affinity mask), not the machine's:
// pinned to one, a spin only waits for a holder that cannot run meanwhile.
bool Multicore() {
  static const bool multi = UsableCPUs() > 1;
  return multi;
}
}  // namespace

// Mutex. The state word holds the lock bit and the number of waiters (in the
// slow path). An unlock with waiters wakes the first of them, which then
// competes for the lock again (and goes back to the front of the queue when
// it loses), so a running task may take a free lock at once.
void Mutex::LockSlow() {
  if (Multicore()) {
    for (int i = 0; i < kLockSpins; i++) {
      uint32_t s = state_.load(std::memory_order_relaxed);
      if ((s & kLocked) == 0 && state_.compare_exchange_weak(s, s | kLocked, std::memory_order_acquire)) return;
      detail::CpuRelax();
    }
  }
  detail::SyncWaiter w;
  w.p = detail::CurrentParker();
  bool front = false;
  for (;;) {
    {
      std::lock_guard<detail::FutexLock> l(qmu_);
      state_.fetch_add(kWaiter, std::memory_order_relaxed);
      uint32_t s = state_.load(std::memory_order_relaxed);
      bool got = false;
      while ((s & kLocked) == 0) {
        if (state_.compare_exchange_weak(s, (s | kLocked) - kWaiter, std::memory_order_acquire)) {
          got = true;
          break;
        }
      }
      if (got) return;
      w.woken.store(false, std::memory_order_relaxed);
      if (front) waiters_.PushFront(&w); else waiters_.PushBack(&w);
    }
    detail::ParkUntilWoken(w);
    front = true;
  }
}

void Mutex::UnlockSlow() {
  detail::SyncWaiter* w = nullptr;
  {
    std::lock_guard<detail::FutexLock> l(qmu_);
    w = waiters_.PopFront();
    if (w) state_.fetch_sub(kWaiter, std::memory_order_relaxed);
  }
  if (w) detail::WakeWaiter(w);
}

// RWMutex.
void RWMutex::lock() {
  detail::SyncWaiter w;
  {
    std::lock_guard<detail::FutexLock> l(mu_);
    if (!writer_ && readers_ == 0) {
      writer_ = true;
      return;
    }
    w.p = detail::CurrentParker();
    writers_waiting_++;
    wq_.PushBack(&w);
  }
  // Whoever wakes us handed the lock over.
  detail::ParkUntilWoken(w);
}

bool RWMutex::try_lock() {
  std::lock_guard<detail::FutexLock> l(mu_);
  if (writer_ || readers_ > 0) return false;
  writer_ = true;
  return true;
}

void RWMutex::unlock() {
  detail::SyncWaiter* wake_writer = nullptr;
  std::vector<detail::SyncWaiter*> readers;
  {
    std::lock_guard<detail::FutexLock> l(mu_);
    if (!rq_.empty()) {
      // Readers that waited for this writer go first, then the next writer.
      writer_ = false;
      while (detail::SyncWaiter* r = rq_.PopFront()) {
        readers_++;
        readers.push_back(r);
      }
    } else if (detail::SyncWaiter* w = wq_.PopFront()) {
      writers_waiting_--;
      wake_writer = w;  // writer_ stays set: handed over
    } else {
      writer_ = false;
    }
  }
  for (detail::SyncWaiter* r : readers) detail::WakeWaiter(r);
  if (wake_writer) detail::WakeWaiter(wake_writer);
}

void RWMutex::lock_shared() {
  detail::SyncWaiter w;
  {
    std::lock_guard<detail::FutexLock> l(mu_);
    if (!writer_ && writers_waiting_ == 0) {
      readers_++;
      return;
    }
    w.p = detail::CurrentParker();
    rq_.PushBack(&w);
  }
  detail::ParkUntilWoken(w);
}

bool RWMutex::try_lock_shared() {
  std::lock_guard<detail::FutexLock> l(mu_);
  if (writer_ || writers_waiting_ > 0) return false;
  readers_++;
  return true;
}

void RWMutex::unlock_shared() {
  detail::SyncWaiter* wake = nullptr;
  {
    std::lock_guard<detail::FutexLock> l(mu_);
    if (--readers_ == 0) {
      if ((wake = wq_.PopFront())) {
        writers_waiting_--;
        writer_ = true;
      }
    }
  }
  if (wake) detail::WakeWaiter(wake);
}

// CondVar.
bool CondVar::WaitUntil(std::unique_lock<Mutex>& l, Deadline d) {
  detail::SyncWaiter w;
  w.p = detail::CurrentParker();
  {
    std::lock_guard<detail::FutexLock> g(mu_);
    waiters_.PushBack(&w);
  }
  l.unlock();
  bool signaled = true;
  while (!w.woken.load(std::memory_order_acquire)) {
    if (detail::ParkUntil(d, "a condition") || w.woken.load(std::memory_order_acquire)) continue;
    std::unique_lock<detail::FutexLock> g(mu_);
    if (w.queued) {
      waiters_.Remove(&w);
      signaled = false;
      break;
    }
    g.unlock();
    detail::ParkUntilWoken(w);  // a signal took us off the list: it is on its way
  }
  l.lock();
  return signaled;
}

void CondVar::Signal() {
  detail::SyncWaiter* w;
  {
    std::lock_guard<detail::FutexLock> g(mu_);
    w = waiters_.PopFront();
  }
  if (w) detail::WakeWaiter(w);
}

void CondVar::Broadcast() {
  // Off the list under the lock (a timed-out waiter looks at `queued`), woken
  // outside it; a woken waiter may be gone at once, so nothing of it is
  // touched after its wake.
  std::vector<detail::SyncWaiter*> all;
  {
    std::lock_guard<detail::FutexLock> g(mu_);
    while (detail::SyncWaiter* w = waiters_.PopFront()) all.push_back(w);
  }
  for (detail::SyncWaiter* w : all) detail::WakeWaiter(w);
}

}  // namespace torvan::base
