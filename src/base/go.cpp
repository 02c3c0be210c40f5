#include "base/go.h"

#include "base/cpus.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>

namespace torvan::base {
namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr size_t kStackSize = 4 << 20;
#else
constexpr size_t kStackSize = 512 << 10;
#endif
constexpr auto kIdleExit = std::chrono::seconds(30);

class Pool {
 public:
  static Pool& Get() {
    static Pool* p = new Pool();  // lives for the whole process
    return *p;
  }

  void Submit(std::function<void()> fn) {
    std::unique_lock<std::mutex> l(mu_);
    tasks_.push_back(std::move(fn));
    if (idle_ > tasks_.size() - 1) {
      cv_.notify_one();
      return;
    }
    threads_++;
    l.unlock();
    Spawn();
  }

  size_t Threads() {
    std::lock_guard<std::mutex> l(mu_);
    return threads_;
  }
  size_t Idle() {
    std::lock_guard<std::mutex> l(mu_);
    return idle_;
  }

 private:
  void Spawn() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStackSize);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t th;
    int rc = pthread_create(&th, &attr, &Pool::Main, this);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      std::fprintf(stderr, "fatal: cannot start a task thread (error %d)\n", rc);
      std::abort();
    }
  }

  static void* Main(void* arg) {
    static_cast<Pool*>(arg)->Work();
    return nullptr;
  }

  void Work() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      while (!tasks_.empty()) {
        std::function<void()> fn = std::move(tasks_.front());
        tasks_.pop_front();
        l.unlock();
        fn();
        fn = nullptr;  // release captures outside the lock
        l.lock();
      }
      idle_++;
      bool got = cv_.wait_for(l, kIdleExit, [&] { return !tasks_.empty(); });
      idle_--;
      if (!got) {
        threads_--;
        return;
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  size_t idle_ = 0;
  size_t threads_ = 0;
};

std::atomic<int> g_workers{0};

}  // namespace

void Go(std::function<void()> fn) { Pool::Get().Submit(std::move(fn)); }

size_t PoolThreads() { return Pool::Get().Threads(); }
size_t PoolIdleThreads() { return Pool::Get().Idle(); }

void SetWorkerThreads(int n) { g_workers.store(n > 0 ? n : 0); }
int WorkerThreads() {
  int n = g_workers.load();
  if (n > 0) return n;
  return UsableCPUs();
}

}  // namespace torvan::base
