// Tasks. Every concurrent activity starts with Go(fn).
//
// A task is a stackful coroutine run by a fixed set of worker threads (one per
// WorkerThreads()). A task that waits (a channel, a lock, a timer, a socket)
// parks, and its worker runs another task; idle workers take work from busy
// ones. Code in a task must not block its worker in the kernel or in a
// library: such calls go through Blocking(fn) (base/sync.h).
//
// The thread mode (CMake option TORVAN_THREAD_TASKS, or TORVAN_TASKS=threads
// in the environment before the first task starts) runs every task on a
// thread of its own instead, for comparisons and as a diagnostic mode.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>  // kept for code that took std::lock_guard from here
#include <source_location>

#include "base/clock.h"
#include "base/sched.h"

namespace torvan::base {

// Starts fn as a task. False when the task could not start (out of memory,
// no thread could be made): fn is then not run, and the caller fails that one
// operation. The task is recorded under the place of the call until it ends
// (see base/tasks.h).
bool Go(std::function<void()> fn, std::source_location site = std::source_location::current());

// Go for a task that takes over work a woken task would otherwise do (a
// writer or dispatcher started only when there is something to do): called
// from a task, the new task runs next on this worker, ahead of the tasks
// already queued there, as a task woken from here would; elsewhere, and in
// the thread mode, the same as Go.
bool GoNext(std::function<void()> fn, std::source_location site = std::source_location::current());

// Lets other runnable tasks run first (outside a task: yields the thread).
void Yield();

// For a thread outside the workers that will hand a task over shortly (a
// call that has arrived and whose request is being read): a sleeping worker
// is woken now, so that the task does not wait for one to wake up. Inside a
// task, in the thread mode, and where the process may run on one CPU only
// (the woken worker could only take it from the caller), nothing.
void WakeWorkerAhead();

// For a thread outside the workers that works for the process in bursts
// and sleeps between them (the grpc completion queue's): TakeCPU when a
// burst starts, GiveCPU (once for each TakeCPU) before it sleeps. Where the
// process has no CPU to spare for it, the workers leave it one meanwhile:
// no sleeping worker is woken past the CPUs left, and the wakes held back
// are made at GiveCPU (or by the monitor, for work that has waited a
// millisecond or more). Running workers are never stopped for it. Neither
// call waits. Inside a task and in the thread mode, nothing.
void TakeCPU();
void GiveCPU();

// True when tasks run on threads of their own (the thread mode).
bool ThreadTaskMode();

// Threads that run tasks: in the coroutine mode the workers (plus any spare
// worker started while a worker was blocked), in the thread mode the task
// threads alive / idle.
size_t PoolThreads();
size_t PoolIdleThreads();
// Tasks started and not yet finished.
size_t LiveTasks();

// Process-wide worker-thread count setting. Defaults to the CPUs this process
// may run on (its affinity mask) or TORVAN_WORKER_THREADS. Read once, when
// the first task starts.
void SetWorkerThreads(int n);
int WorkerThreads();

// Waits for a collection of tasks to finish. Add before starting a task, Done
// at its end, Wait for the count to reach zero.
class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // Adds n (may be negative). A count that would fall below zero is a misuse:
  // it is reported on standard error and counted (WaitGroupMisuses), the count
  // stays at zero and Add returns false.
  bool Add(int n = 1);
  bool Done() { return Add(-1); }
  void Wait();
  // False when the deadline passed first.
  bool WaitUntil(Deadline d);
  int64_t Count() const { return count_.load(std::memory_order_acquire); }

 private:
  struct Node;
  std::atomic<int64_t> count_{0};
  std::atomic<int> lock_{0};
  Node* waiters_ = nullptr;
};

// Times a WaitGroup counter was driven below zero in this process.
uint64_t WaitGroupMisuses();

}  // namespace torvan::base
