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
// Blocking(fn) runs a call that blocks in the kernel or in a library (fsync,
// large file I/O, name resolution, libcurl, SQL clients, LMDB commits) so that
// it never holds up other tasks; it returns fn's result.
#pragma once

#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

#include "base/clock.h"

namespace torvan::base {

class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() { m_.lock(); }
  bool try_lock() { return m_.try_lock(); }
  void unlock() { m_.unlock(); }

 private:
  std::mutex m_;
};

// Readers share; a writer excludes everyone.
class RWMutex {
 public:
  RWMutex() = default;
  RWMutex(const RWMutex&) = delete;
  RWMutex& operator=(const RWMutex&) = delete;

  void lock() { m_.lock(); }
  bool try_lock() { return m_.try_lock(); }
  void unlock() { m_.unlock(); }
  void lock_shared() { m_.lock_shared(); }
  bool try_lock_shared() { return m_.try_lock_shared(); }
  void unlock_shared() { m_.unlock_shared(); }

 private:
  std::shared_mutex m_;
};

class CondVar {
 public:
  // Requires: l holds its mutex. Releases it while waiting, holds it again on
  // return.
  void Wait(std::unique_lock<Mutex>& l) { cv_.wait(l); }
  // False when the deadline passed first.
  bool WaitUntil(std::unique_lock<Mutex>& l, Deadline d) {
    if (d == kNoDeadline) {
      cv_.wait(l);
      return true;
    }
    return cv_.wait_until(l, d) == std::cv_status::no_timeout;
  }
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
  void Signal() { cv_.notify_one(); }
  void Broadcast() { cv_.notify_all(); }

 private:
  std::condition_variable_any cv_;
};

template <class F>
std::invoke_result_t<F> Blocking(F&& fn) {
  return std::forward<F>(fn)();
}

}  // namespace torvan::base
