// Tasks. Every concurrent activity starts with Go(fn): it runs on an elastic
// pool of threads (idle threads are reused, a new one starts when all are busy,
// idle ones exit after a while). A long-running loop simply keeps its thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "base/clock.h"

namespace torvan::base {

void Go(std::function<void()> fn);

// Number of pool threads alive / idle (for tests and monitoring).
size_t PoolThreads();
size_t PoolIdleThreads();

// Process-wide worker-thread count setting (the task pool's notion of how many
// CPUs work may use). Defaults to the number of CPUs.
void SetWorkerThreads(int n);
int WorkerThreads();

class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard<std::mutex> l(mu_);
    count_ += n;
    if (count_ <= 0) {
      count_ = 0;
      cv_.notify_all();
    }
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return count_ == 0; });
  }
  // False when the deadline passed first.
  bool WaitUntil(Deadline d) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_until(l, d, [&] { return count_ == 0; });
  }
  int64_t Count() const {
    std::lock_guard<std::mutex> l(mu_);
    return count_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
};

}  // namespace torvan::base
