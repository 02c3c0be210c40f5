// The runtime's own short lock: guards a few instructions at a time (a
// channel's queues, a wait list). A contended lock spins briefly before it
// sleeps on the futex of its word; it never parks a task, so it may be taken
// inside the scheduler itself.
#pragma once

#include <atomic>

namespace torvan::base::detail {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

class FutexLock {
 public:
  void lock() {
    int c = 0;
    if (state_.compare_exchange_strong(c, 1, std::memory_order_acquire)) return;
    for (int i = 0; i < 128; i++) {
      CpuRelax();
      c = 0;
      if (state_.load(std::memory_order_relaxed) == 0 &&
          state_.compare_exchange_weak(c, 1, std::memory_order_acquire))
        return;
    }
    // 2: locked, and someone may be sleeping on it.
    c = state_.exchange(2, std::memory_order_acquire);
    while (c != 0) {
      state_.wait(2, std::memory_order_relaxed);
      c = state_.exchange(2, std::memory_order_acquire);
    }
  }
  bool try_lock() {
    int c = 0;
    return state_.compare_exchange_strong(c, 1, std::memory_order_acquire);
  }
  void unlock() {
    if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
  }
  static void Relax() { CpuRelax(); }

 private:
  std::atomic<int> state_{0};
};

}  // namespace torvan::base::detail
