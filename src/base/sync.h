// Locks, condition variables and calls that block outside the runtime.
//
// Mutex and RWMutex meet the standard Lockable and SharedLockable shapes, so
// std::lock_guard, std::unique_lock, std::scoped_lock and std::shared_lock
// work with them:
//
//   base::Mutex mu;
//   { std::lock_guard l(mu); ... }
//   base::RWMutex rw;
//   { std::shared_lock r(rw); ... }          // many readers
//
// Both are safe for concurrent use by many tasks and by threads that are not
// tasks. Neither is recursive: locking a Mutex twice from one task deadlocks.
//
// CondVar pairs with a Mutex held through std::unique_lock<Mutex>; waits may
// wake spuriously, so callers loop on their condition. WaitUntil ends at the
// deadline (kNoDeadline: no deadline).
//
// A task that waits for a lock or a condition parks (its worker runs other
// tasks), so holding a lock across a wait (a channel, a socket) is safe.
//
// Blocking(fn) runs a call that blocks in the kernel or in a library (fsync,
// large file I/O, name resolution, libcurl, SQL clients, LMDB commits) on a
// separate elastic pool of threads while the calling task parks, so it never
// holds up other tasks; it returns fn's result (an exception fn throws comes
// out of Blocking). Outside a task it simply calls fn.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <utility>

#include "base/clock.h"
#include "base/lock_internal.h"
#include "base/sched.h"

namespace torvan::base {

namespace detail {
// One parked waiter of a lock or a condition variable.
struct SyncWaiter {
  Parker* p = nullptr;
  SyncWaiter* next = nullptr;
  SyncWaiter* prev = nullptr;
  std::atomic<bool> woken{false};
  bool queued = false;
};

// A FIFO of waiters, guarded by its owner's FutexLock.
struct WaitList {
  SyncWaiter* head = nullptr;
  SyncWaiter* tail = nullptr;
  bool empty() const { return head == nullptr; }
  void PushBack(SyncWaiter* w) {
    w->next = nullptr;
    w->prev = tail;
    if (tail) tail->next = w; else head = w;
    tail = w;
    w->queued = true;
  }
  void PushFront(SyncWaiter* w) {
    w->prev = nullptr;
    w->next = head;
    if (head) head->prev = w; else tail = w;
    head = w;
    w->queued = true;
  }
  void Remove(SyncWaiter* w) {
    if (w->prev) w->prev->next = w->next; else head = w->next;
    if (w->next) w->next->prev = w->prev; else tail = w->prev;
    w->next = w->prev = nullptr;
    w->queued = false;
  }
  SyncWaiter* PopFront() {
    SyncWaiter* w = head;
    if (w) Remove(w);
    return w;
  }
};

// Marks w woken and wakes its owner; w may be gone once woken is set.
inline void WakeWaiter(SyncWaiter* w) {
  Parker* p = w->p;
  w->woken.store(true, std::memory_order_release);
  Unpark(p);
}
inline void ParkUntilWoken(SyncWaiter& w) {
  while (!w.woken.load(std::memory_order_acquire)) Park("a lock");
}
}  // namespace detail

class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() {
    uint32_t z = 0;
    if (state_.compare_exchange_weak(z, kLocked, std::memory_order_acquire)) return;
    LockSlow();
  }
  bool try_lock() {
    uint32_t s = state_.load(std::memory_order_relaxed);
    return (s & kLocked) == 0 && state_.compare_exchange_strong(s, s | kLocked, std::memory_order_acquire);
  }
  void unlock() {
    uint32_t prev = state_.fetch_sub(kLocked, std::memory_order_release);
    if (prev != kLocked) UnlockSlow();
  }

 private:
  static constexpr uint32_t kLocked = 1;
  static constexpr uint32_t kWaiter = 2;  // counted waiters, in steps of 2
  void LockSlow();
  void UnlockSlow();
  std::atomic<uint32_t> state_{0};
  detail::FutexLock qmu_;
  detail::WaitList waiters_;
};

// Readers share; a writer excludes everyone. A waiting writer holds off new
// readers, so writers do not starve.
class RWMutex {
 public:
  RWMutex() = default;
  RWMutex(const RWMutex&) = delete;
  RWMutex& operator=(const RWMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  detail::FutexLock mu_;
  int readers_ = 0;        // active readers
  bool writer_ = false;    // a writer holds it
  int writers_waiting_ = 0;
  detail::WaitList rq_, wq_;
};

class CondVar {
 public:
  // Requires: l holds its mutex. Releases it while waiting, holds it again on
  // return.
  void Wait(std::unique_lock<Mutex>& l) { WaitUntil(l, kNoDeadline); }
  // False when the deadline passed first.
  bool WaitUntil(std::unique_lock<Mutex>& l, Deadline d);
  template <class Pred>
  void Wait(std::unique_lock<Mutex>& l, Pred pred) {
    while (!pred()) Wait(l);
  }
  // False when the deadline passed before pred held.
  template <class Pred>
  bool WaitUntil(std::unique_lock<Mutex>& l, Deadline d, Pred pred) {
    while (!pred()) {
      if (!WaitUntil(l, d)) return pred();
    }
    return true;
  }
  void Signal();
  void Broadcast();

 private:
  detail::FutexLock mu_;
  detail::WaitList waiters_;
};

template <class F>
std::invoke_result_t<F> Blocking(F&& fn) {
  using R = std::invoke_result_t<F>;
  if (!detail::InTask()) return std::forward<F>(fn)();
  struct Call {
    std::remove_reference_t<F>* fn;
    std::exception_ptr err;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<std::conditional_t<std::is_reference_v<R>, std::reference_wrapper<std::remove_reference_t<R>>, R>>> out{};
    static void Run(void* p) {
      auto* c = static_cast<Call*>(p);
      try {
        if constexpr (std::is_void_v<R>) {
          (*c->fn)();
        } else {
          c->out.emplace((*c->fn)());
        }
      } catch (...) {
        c->err = std::current_exception();
      }
    }
  } call{&fn};
  detail::RunBlocking(&Call::Run, &call);
  if (call.err) std::rethrow_exception(call.err);
  if constexpr (!std::is_void_v<R>) {
    if constexpr (std::is_reference_v<R>) {
      return call.out->get();
    } else {
      return std::move(*call.out);
    }
  }
}

}  // namespace torvan::base
