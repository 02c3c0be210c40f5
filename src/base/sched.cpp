// The task scheduler: stackful coroutines on a fixed set of worker threads.
//
// Each worker has a local run queue and a "next" slot (the task it woke last,
// run next for locality); tasks started or woken from threads that are not
// workers go to a global queue. A worker with nothing to run takes half of
// another worker's queue, spins a little, then sleeps on its own futex word.
//
// A task woken from a worker (or started there with GoNext) does not wake a
// sleeping worker at once: the worker that woke it runs it as soon as the
// current task switches out, which at a moderate load is sooner than a
// sleeper could start, and waking one for every such task made the workers
// sleep and wake in a storm (two futex calls per hand-over, most of them
// for a worker that then found nothing to do). A sleeper is woken once
// tasks have waited on a worker's queue for kWakeDelayNs, counted from the
// start of the current task's run (a task that has run for long, such as a
// reader that always finds more input, hands its wakes over at once, so
// the two run side by side). The waking worker looks whenever it readies a
// task or returns to its loop; the monitor looks every kBacklogTick while a
// backlog waits, for a worker preempted or held by a task that readies
// nothing more. Tasks started with Go, and everything readied from other
// threads, wake a worker at once as before.
// A monitor thread starts a spare worker when every worker is held up by a
// call that blocks while work waits (code that should have used Blocking), so
// such a call slows the process down but never stalls it.
//
// Stacks come from a pooled arena of large mappings. The lowest page of a
// stack is a guard page while the mapping budget (vm.max_map_count) allows;
// stacks beyond that carry a canary that every switch checks.
#include <linux/futex.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/context/detail/fcontext.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <random>
#include <vector>

#include "base/cpus.h"
#include "base/go.h"
#include "base/lock_internal.h"
#include "base/runtime_internal.h"
#include "base/sched.h"
#include "base/tasks.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define TORVAN_TSAN_FIBERS 1
#endif
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define TORVAN_ASAN_FIBERS 1
#endif

namespace fctx = boost::context::detail;

namespace torvan::base {
namespace detail {

// ---------------------------------------------------------------------------
// Futex helpers

void FutexWait(std::atomic<int>* addr, int val, const timespec* rel) {
  syscall(SYS_futex, reinterpret_cast<int*>(addr), FUTEX_WAIT_PRIVATE, val, rel, nullptr, 0);
}
void FutexWake(std::atomic<int>* addr, int n) {
  syscall(SYS_futex, reinterpret_cast<int*>(addr), FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0);
}

timespec Rel(Duration d) {
  if (d < Duration::zero()) d = Duration::zero();
  auto ns = d.count();
  return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

struct Task;

// Parker states. A thread's parker uses kIdle and kNotified only.
enum : int { kIdle = 0, kNotified = 1, kParked = 2 };

struct Parker {
  std::atomic<int> state{kIdle};
  Task* task = nullptr;  // null: the parker of a thread
};

// One task in the record (base/tasks.h). Its fields are written by the
// task's starter and read by a dump at any time, so they are atomics under
// a sequence count (odd while the starter writes them); a reader that sees
// the count change while it reads skips the entry.
struct TaskRec {
  std::atomic<uint64_t> gen{0};
  std::atomic<bool> live{false};
  std::atomic<uint64_t> id{0};
  std::atomic<const char*> file{nullptr};
  std::atomic<const char*> func{nullptr};
  std::atomic<uint32_t> line{0};
  std::atomic<const char*> waits{nullptr};  // set while parked
  Task* task = nullptr;                      // null in the thread mode
  pid_t tid = 0;                             // the thread mode: its thread
  TaskRec* prev = nullptr;                   // the thread mode's list
  TaskRec* next = nullptr;

  // Requires: called by the task's starter, before the task can run.
  void Begin(const std::source_location& site, uint64_t n) {
    uint64_t g = gen.load(std::memory_order_relaxed);
    gen.store(g + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    id.store(n, std::memory_order_relaxed);
    file.store(site.file_name(), std::memory_order_relaxed);
    func.store(site.function_name(), std::memory_order_relaxed);
    line.store(site.line(), std::memory_order_relaxed);
    waits.store(nullptr, std::memory_order_relaxed);
    live.store(true, std::memory_order_relaxed);
    gen.store(g + 2, std::memory_order_release);
  }
  // Requires: called once the task has ended.
  void End() { live.store(false, std::memory_order_release); }
};

// The record. In the coroutine mode it is every Task object ever made (they
// are pooled and never freed), so starting and ending a task only writes
// its own fields; the thread mode keeps a list of the records on the task
// threads' stacks.
class TaskRegistry {
 public:
  static TaskRegistry& Get() {
    static TaskRegistry* r = new TaskRegistry();
    return *r;
  }
  uint64_t NextId() { return next_id.fetch_add(1, std::memory_order_relaxed) + 1; }
  void AddTask(Task* t) {
    std::lock_guard<FutexLock> l(mu);
    tasks.push_back(t);
  }
  std::vector<Task*> AllTasks() {
    std::lock_guard<FutexLock> l(mu);
    return tasks;
  }
  void Link(TaskRec* r) {
    std::lock_guard<FutexLock> l(mu);
    r->prev = nullptr;
    r->next = head;
    if (head) head->prev = r;
    head = r;
  }
  void Unlink(TaskRec* r) {
    std::lock_guard<FutexLock> l(mu);
    if (r->prev) r->prev->next = r->next; else head = r->next;
    if (r->next) r->next->prev = r->prev;
  }
  template <class F>
  void ForEachThreadRec(F f) {
    std::lock_guard<FutexLock> l(mu);
    for (TaskRec* r = head; r; r = r->next) f(*r);
  }
  std::atomic<bool> on{true};

 private:
  FutexLock mu;
  std::vector<Task*> tasks;
  TaskRec* head = nullptr;
  std::atomic<uint64_t> next_id{0};
};

namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr size_t kStackSize = 1 << 20;
#else
constexpr size_t kStackSize = 256 << 10;
#endif
constexpr size_t kStacksPerChunk = 64;
constexpr size_t kHotStacks = 1024;  // free stacks kept without giving memory back
// Free stacks that stay resident however long they sit unused: a task that
// ends and the next that starts reuse a warm stack, while the stacks a burst
// of tasks left behind go back once no task took them for a while.
constexpr size_t kIdleStacksKept = 32;
constexpr uint64_t kCanary = 0x5fa1c0de7a5cb0a7ull;
constexpr int kMaxWorkers = 1024;
constexpr int kMaxSpares = 64;
constexpr Duration kMonitorTick = 10ms;
constexpr Duration kBacklogTick = 1ms;
// The monitor's longest sleep while the process is quiet, reached after
// kQuietTicksBeforeBackOff quiet ticks in a row by doubling.
constexpr Duration kQuietTickMax = 100ms;
constexpr int kQuietTicksBeforeBackOff = 10;
// How long tasks readied on a worker may wait behind its current work before
// a sleeping worker is woken to take some. A sleeper takes tens of
// microseconds to wake up (more on a loaded machine), and the message
// server's tasks run for a few each: a shorter delay woke workers for
// backlogs that were gone by the time they arrived.
constexpr int64_t kWakeDelayNs = 100000;
// How long a worker out of work goes on looking for it before it sleeps (at
// most half the workers spin). A spin is CPU spent for nothing unless work
// comes during it, and a sleeper takes tens of microseconds to wake up, so
// each worker spins about as long as its last idle moment lasted, when that
// was short (kIdleSpinMaxNs at most), and only briefly (kIdleSpinMinNs)
// when it was not: a steady stream of work a few microseconds apart finds
// the worker awake, and work that comes a round trip through a client later
// (a command's next call) costs a wake-up, not a spin as long as the round
// trip. Fixed spins of 100-300 us were most of the process's CPU at a
// moderate message rate.
constexpr int64_t kIdleSpinMinNs = 5000;
constexpr int64_t kIdleSpinMaxNs = 50000;
// A worker woken for work handed over from outside the workers (WakeOne,
// WakeAhead) spins at least this long: the work is on its way (a call whose
// request is being read), and sleeping again before it comes would make the
// hand-over pay a second wake-up.
constexpr int64_t kWokenSpinNs = 50000;
// Ticks a worker must run one task before it counts as held up. Sanitizer
// builds run everything many times slower (starting a thread alone takes
// milliseconds there), so ordinary work would look like a blocking call.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kStuckTicks = 20;
#else
constexpr int kStuckTicks = 2;
#endif

size_t PageSize() {
  static const size_t p = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return p;
}

[[noreturn]] void Fatal(const char* what) {
  (void)!write(2, what, std::strlen(what));
  std::abort();
}

// ---------------------------------------------------------------------------
// Stacks

struct Stack {
  char* lo = nullptr;  // lowest address (the guard page, when guarded)
  bool guarded = false;
};

class StackPool {
 public:
  static StackPool& Get() {
    static StackPool* p = new StackPool();
    return *p;
  }

  bool Take(Stack* out) {
    std::lock_guard<FutexLock> l(mu_);
    if (!hot_.empty()) {
      *out = hot_.back();
      hot_.pop_back();
      low_ = std::min(low_, hot_.size());
    } else {
      if (clean_.empty() && !GrowLocked()) return false;
      *out = clean_.back();
      clean_.pop_back();
    }
    if (!out->guarded) std::memcpy(out->lo, &kCanary, sizeof kCanary);
    return true;
  }

  void Give(const Stack& s) {
    std::lock_guard<FutexLock> l(mu_);
    hot_.push_back(s);
  }

  // Gives the memory of free stacks back to the system, the least recently
  // used first: those beyond the hot set, and, when `idle`, those no task
  // took since the last idle round, down to kIdleStacksKept. The hot set is
  // a stack of stacks (the last given back is the first taken), so the
  // `low_` at its bottom were not touched since that round. The monitor calls
  // this now and then, so a task's end never pays for it.
  void Trim(bool idle) {
    std::vector<Stack> cold;
    {
      std::lock_guard<FutexLock> l(mu_);
      size_t excess = hot_.size() > kHotStacks ? hot_.size() - kHotStacks : 0;
      if (idle) {
        size_t unused = low_ > kIdleStacksKept ? low_ - kIdleStacksKept : 0;
        excess = std::max(excess, std::min(unused, hot_.size()));
      }
      if (excess > 0) {
        cold.assign(hot_.begin(), hot_.begin() + static_cast<long>(excess));
        hot_.erase(hot_.begin(), hot_.begin() + static_cast<long>(excess));
      }
      if (idle) low_ = hot_.size();
    }
    if (cold.empty()) return;
    for (const Stack& s : cold) madvise(s.lo, kStackSize, MADV_DONTNEED);
    std::lock_guard<FutexLock> l(mu_);
    clean_.insert(clean_.end(), cold.begin(), cold.end());
  }

  StackCounts Counts() {
    std::lock_guard<FutexLock> l(mu_);
    return {hot_.size(), clean_.size()};
  }

  // True when addr is in the guard page of some pooled stack.
  bool InGuard(const void* addr) {
    auto a = reinterpret_cast<uintptr_t>(addr);
    for (size_t i = 0; i < nchunks_.load(std::memory_order_acquire); i++) {
      auto base = reinterpret_cast<uintptr_t>(chunks_[i]);
      if (a < base || a >= base + kStacksPerChunk * kStackSize) continue;
      return (a - base) % kStackSize < PageSize();
    }
    return false;
  }

 private:
  StackPool() {
    long max_maps = 65530;
    if (FILE* f = std::fopen("/proc/sys/vm/max_map_count", "r")) {
      if (std::fscanf(f, "%ld", &max_maps) != 1) max_maps = 65530;
      std::fclose(f);
    }
    // Each guard page splits a mapping in two; leave room for everything else.
    long budget = (max_maps - 16384) / 2;
    guards_left_ = budget > 0 ? static_cast<size_t>(budget) : 0;
  }

  bool GrowLocked() {
    size_t n = nchunks_.load(std::memory_order_relaxed);
    if (n == kMaxChunks) return false;
    void* m = mmap(nullptr, kStacksPerChunk * kStackSize, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (m == MAP_FAILED) return false;
    char* base = static_cast<char*>(m);
    for (size_t i = kStacksPerChunk; i > 0; i--) {
      Stack s{base + (i - 1) * kStackSize, false};
      if (guards_left_ > 0 && mprotect(s.lo, PageSize(), PROT_NONE) == 0) {
        s.guarded = true;
        guards_left_--;
      }
      clean_.push_back(s);
    }
    chunks_[n] = base;
    nchunks_.store(n + 1, std::memory_order_release);
    return true;
  }

  static constexpr size_t kMaxChunks = 1 << 16;
  FutexLock mu_;
  std::vector<Stack> hot_;    // used before: their memory may be resident
  std::vector<Stack> clean_;  // never used, or given back
  size_t low_ = 0;            // fewest in hot_ since the last idle round
  size_t guards_left_ = 0;
  char* chunks_[kMaxChunks] = {};
  std::atomic<size_t> nchunks_{0};
};

}  // namespace

// ---------------------------------------------------------------------------
// Tasks and workers

struct Task {
  Parker parker;
  int last_worker = -1;  // the worker that ran it last (set by that worker)
  TaskRec rec;
  fctx::fcontext_t fc = nullptr;
  Stack stack;
  std::function<void()> fn;
#ifdef TORVAN_TSAN_FIBERS
  void* fiber = nullptr;
#endif
#ifdef TORVAN_ASAN_FIBERS
  void* fake_stack = nullptr;
#endif
  char* Top() const { return stack.lo + kStackSize; }
};

namespace {

enum Action { kActNone, kActPark, kActYield, kActExit };

struct Worker {
  int id = 0;
  bool spare = false;
  std::atomic<pid_t> tid{0};  // the kernel's id of the worker's thread
  fctx::fcontext_t sched_fc = nullptr;
  std::atomic<Task*> current{nullptr};
  Action action = kActNone;
  FutexLock qmu;
  std::deque<Task*> q;
  Task* runnext = nullptr;
  std::atomic<size_t> qlen{0};  // q plus runnext, for idle checks without the lock
  std::atomic<bool> has_next{false};  // runnext is set (written under qmu)
  // Since when tasks wait on this worker's queue behind the one it runs (the
  // clock's ns), 0: none. Written by the worker only; others read it to see
  // whether the worker needs help.
  std::atomic<int64_t> backlog_ns{0};
  int64_t run_since_ns = 0;  // when the current task was switched in
  std::atomic<int> sem{0};
  std::atomic<bool> direct{false};  // the post on sem came with a task in the next slot
  bool spinning = false;
  // How long this worker spins when it runs out of work (kIdleSpinMinNs ..
  // kIdleSpinMaxNs), from the length of its last idle moment. Worker only.
  int64_t spin_ns = kIdleSpinMinNs;
  // When a waker posted on sem (the clock's ns): where an idle moment that
  // ended in a sleep really ended, without the time the worker took to wake.
  std::atomic<int64_t> posted_ns{0};
  std::atomic<bool> retired{false};
  std::atomic<uint64_t> switches{0};
  uint64_t seen_switches = 0;  // monitor only
  int stuck_ticks = 0;         // monitor only
  uint32_t tick = 0;
  uint32_t rng = 0;
  int next_streak = 0;
#ifdef TORVAN_TSAN_FIBERS
  void* fiber = nullptr;
#endif
#ifdef TORVAN_ASAN_FIBERS
  void* stack_lo = nullptr;
  size_t stack_size = 0;
#endif
};

thread_local Worker* t_worker = nullptr;
thread_local bool t_task_thread = false;  // the thread mode: this thread runs a task
thread_local TaskRec* t_task_rec = nullptr;  // the thread mode: the record of this thread's task

// Never inlined: a task may resume on another worker, and the compiler must not
// keep the address of the old thread's variable across a switch.
__attribute__((noinline)) Worker* CurW() {
  Worker* w = t_worker;
  asm volatile("" ::: "memory");
  return w;
}

// The elastic thread pool: the thread mode's task threads and the blocking
// pool. Idle threads are reused, a new one starts when all are busy, idle
// ones exit after a while.
class ThreadPool {
 public:
  // Threads get `name` (at most 15 characters) when it is not null, so a
  // look at the process tells them from the task workers.
  ThreadPool(size_t stack, const char* name) : stack_(stack), name_(name) {}

  bool Submit(std::function<void()>& fn) {
    std::unique_lock<std::mutex> l(mu_);
    tasks_.push_back(std::move(fn));
    if (idle_ > tasks_.size() - 1) {
      cv_.notify_one();
      return true;
    }
    threads_++;
    l.unlock();
    if (Spawn()) return true;
    l.lock();
    threads_--;
    fn = std::move(tasks_.back());
    tasks_.pop_back();
    if (threads_ > 0) {
      // Another thread will pick the work up later; the call still stands.
      tasks_.push_back(std::move(fn));
      return true;
    }
    return false;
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
  bool Spawn() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack_);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t th;
    int rc = pthread_create(&th, &attr, &ThreadPool::Main, this);
    pthread_attr_destroy(&attr);
    return rc == 0;
  }

  static void* Main(void* arg) {
    auto* pool = static_cast<ThreadPool*>(arg);
    if (pool->name_) pthread_setname_np(pthread_self(), pool->name_);
    pool->Work();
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
      bool got = cv_.wait_for(l, std::chrono::seconds(30), [&] { return !tasks_.empty(); });
      idle_--;
      if (!got) {
        threads_--;
        return;
      }
    }
  }

  const size_t stack_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  size_t idle_ = 0;
  size_t threads_ = 0;
  const char* name_;
};

ThreadPool& TaskThreads() {
  static ThreadPool* p = new ThreadPool(kStackSize * 2, nullptr);
  return *p;
}
ThreadPool& BlockingThreads() {
  static ThreadPool* p = new ThreadPool(8 << 20, "torvan-blocking");
  return *p;
}

// A connection costs a descriptor: the process may use as many as it is
// allowed to, from the start.
struct RaiseOpenFileLimit {
  RaiseOpenFileLimit() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
      rl.rlim_cur = rl.rlim_max;
      setrlimit(RLIMIT_NOFILE, &rl);
    }
  }
} g_raise_open_file_limit;

// glibc gives the top of a thread's arena back (madvise) whenever a free
// leaves more than the trim threshold there. With tasks moving between
// workers, a connection's 64 KiB buffers are allocated and freed in turn on
// several arenas, so the default made the server spend a tenth of its time
// in madvise and page faults (and the TLB shootdowns they cause). The
// threshold goes up here (which also fixes the size from which a block gets
// a mapping of its own at 128 KiB, so large buffers still go back at once);
// memory freed after a burst goes back through the monitor's trim instead.
//
// glibc also gives every thread that allocates while the others' arenas are
// busy an arena of its own, up to eight per core: each worker, blocking
// thread and library thread (grpc starts and ends its own) came to have one,
// and each keeps the free memory of its own high-water mark, cut up into
// chunks too small for a trim to give back. Under a steady load the process
// grew by about half a MiB a minute, as threads came and went and more
// arenas reached their high-water marks. A few arenas shared by all threads
// hold one set of free chunks instead; most small blocks come from the
// thread's own cache without taking an arena's lock.
// Settings given in the environment are left alone.
constexpr int kMallocArenas = 4;
struct TuneAllocator {
  TuneAllocator() {
    if (const char* t = std::getenv("GLIBC_TUNABLES"); t && std::strstr(t, "glibc.malloc.")) return;
    if (!std::getenv("MALLOC_TRIM_THRESHOLD_") && !std::getenv("MALLOC_MMAP_THRESHOLD_"))
      mallopt(M_TRIM_THRESHOLD, 4 << 20);
    if (!std::getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, kMallocArenas);
  }
} g_tune_allocator;

std::atomic<int> g_workers_setting{0};
std::atomic<int64_t> g_live{0};

bool ThreadModeSetting() {
#ifdef TORVAN_THREAD_TASKS
  bool mode = true;
#else
  bool mode = false;
#endif
  if (const char* v = std::getenv("TORVAN_TASKS")) {
    if (std::strcmp(v, "threads") == 0) mode = true;
    if (std::strcmp(v, "coroutines") == 0) mode = false;
  }
  return mode;
}

bool ThreadMode() {
  static const bool mode = ThreadModeSetting();
  return mode;
}

class Scheduler {
 public:
  static Scheduler& Get() {
    static Scheduler* s = new Scheduler();
    return *s;
  }

  // ---- task side

  Task* NewTask(std::function<void()>&& fn) {
    Task* t = nullptr;
    {
      std::lock_guard<FutexLock> l(free_mu_);
      if (!free_tasks_.empty()) {
        t = free_tasks_.back();
        free_tasks_.pop_back();
      }
    }
    if (!t) {
      t = new (std::nothrow) Task();
      if (!t) return nullptr;
      t->parker.task = t;
      t->rec.task = t;
      TaskRegistry::Get().AddTask(t);
#ifdef TORVAN_TSAN_FIBERS
      t->fiber = __tsan_create_fiber(0);
#endif
    }
    if (!StackPool::Get().Take(&t->stack)) {
      std::lock_guard<FutexLock> l(free_mu_);
      free_tasks_.push_back(t);
      return nullptr;
    }
#ifdef TORVAN_ASAN_FIBERS
    // A task that ended left its last frames' red zones poisoned (they never
    // returned); the next task on this stack starts from clean shadow memory.
    {
      size_t skip = t->stack.guarded ? PageSize() : 0;
      ASAN_UNPOISON_MEMORY_REGION(t->stack.lo + skip, kStackSize - skip);
    }
#endif
    t->fn = std::move(fn);
    t->last_worker = -1;
    t->parker.state.store(kIdle, std::memory_order_relaxed);
    t->fc = fctx::make_fcontext(t->Top(), kStackSize - (t->stack.guarded ? PageSize() : 0), &Entry);
    return t;
  }

  void FreeTask(Task* t) {
    t->rec.End();
    StackPool::Get().Give(t->stack);
    t->stack = {};
    std::lock_guard<FutexLock> l(free_mu_);
    free_tasks_.push_back(t);
  }

  static void CheckStack(Task* t) {
    char probe;
    if (&probe < t->stack.lo + (t->stack.guarded ? PageSize() : sizeof kCanary) ||
        (!t->stack.guarded && std::memcmp(t->stack.lo, &kCanary, sizeof kCanary) != 0))
      Fatal("fatal: task stack overflow (a task used more than its stack)\n");
  }

  // Switches from the running task to its worker's loop.
  static void SwitchOut(Action a) {
    Worker* w = CurW();
    Task* t = w->current.load(std::memory_order_relaxed);
    CheckStack(t);
    w->action = a;
#ifdef TORVAN_TSAN_FIBERS
    __tsan_switch_to_fiber(w->fiber, 0);
#endif
#ifdef TORVAN_ASAN_FIBERS
    __sanitizer_start_switch_fiber(a == kActExit ? nullptr : &t->fake_stack, w->stack_lo, w->stack_size);
#endif
    fctx::transfer_t r = fctx::jump_fcontext(w->sched_fc, nullptr);
#ifdef TORVAN_ASAN_FIBERS
    __sanitizer_finish_switch_fiber(t->fake_stack, nullptr, nullptr);
#endif
    CurW()->sched_fc = r.fctx;
  }

  static void Entry(fctx::transfer_t r) {
    Task* t = static_cast<Task*>(r.data);
    CurW()->sched_fc = r.fctx;
#ifdef TORVAN_ASAN_FIBERS
    __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
    RunFn(t->fn);
    t->fn = nullptr;  // captures die inside the task: their destructors may park
    g_live.fetch_sub(1, std::memory_order_relaxed);
    SwitchOut(kActExit);
    Fatal("fatal: a finished task resumed\n");
  }

  static void RunFn(std::function<void()>& fn) noexcept {
    try {
      fn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "fatal: uncaught exception in a task: %s\n", e.what());
      std::abort();
    } catch (...) {
      Fatal("fatal: uncaught exception in a task\n");
    }
  }

  // ---- queues

  // Makes t runnable. From a worker a woken task goes to that worker's next
  // slot (the one there before moves to its queue) and a fresh one (Go) to
  // its queue; from elsewhere to the global queue. Only a fresh task or one
  // from elsewhere wakes a worker at once; see DeferWake for the others.
  void Ready(Task* t, bool fresh) {
    Worker* w = CurW();
    if (w && !w->retired.load(std::memory_order_relaxed)) {
      if (!fresh && ReadyWhereItRan(w, t)) return;
      size_t n;
      {
        std::lock_guard<FutexLock> l(w->qmu);
        if (fresh) {
          w->q.push_back(t);
        } else {
          if (w->runnext) w->q.push_back(w->runnext);
          w->runnext = t;
          w->has_next.store(true, std::memory_order_relaxed);
        }
        n = w->qlen.fetch_add(1, std::memory_order_release) + 1;
      }
      if (fresh) {
        WakeOne();
        return;
      }
      // From the worker's loop (the poller's events) the first task runs
      // right away; from a task every readied one waits for it.
      if (n > (w->current.load(std::memory_order_relaxed) ? 0u : 1u)) DeferWake(w);
      return;
    }
    {
      std::lock_guard<FutexLock> l(gmu_);
      gq_.push_back(t);
      gqlen_.fetch_add(1, std::memory_order_release);
    }
    WakeOne();
  }

  // A task woken by w's current task, which has run for kWakeDelayNs
  // already (so a worker would be woken to help at once), goes back to the
  // worker that ran it last when that worker sleeps on its futex: that
  // worker is woken for it instead of any sleeper, which would take it from
  // w's next slot to a third CPU. A lock handed from a writer to its
  // connection's reader, or a reader woken by a busy peer, resumes where its
  // data is. False when this does not apply. Requires: w is the caller's.
  bool ReadyWhereItRan(Worker* w, Task* t) {
    int last = t->last_worker;
    if (last < 0 || last == w->id || !w->current.load(std::memory_order_relaxed)) return false;
    if (NowNs() - w->run_since_ns < kWakeDelayNs) return false;
    Worker* v = workers_[last];
    if (v->spare || v->retired.load(std::memory_order_relaxed)) return false;
    if (CPUsTaken()) return false;
    {
      std::lock_guard<FutexLock> l(idle_mu_);
      size_t i = 0;
      while (i < idle_.size() && idle_[i] != v) i++;
      if (i == idle_.size()) return false;
      // Off the idle list but not counted as spinning: v runs t at once,
      // and a Go that finds a spinner counted leaves its task to it.
      idle_.erase(idle_.begin() + static_cast<long>(i));
      nidle_.fetch_sub(1, std::memory_order_seq_cst);
      nasleep_.fetch_sub(1, std::memory_order_seq_cst);
    }
    {
      std::lock_guard<FutexLock> l(v->qmu);
      if (v->runnext) v->q.push_back(v->runnext);
      v->runnext = t;
      v->has_next.store(true, std::memory_order_relaxed);
      v->qlen.fetch_add(1, std::memory_order_release);
    }
    v->direct.store(true, std::memory_order_relaxed);
    v->posted_ns.store(NowNs(), std::memory_order_relaxed);
    v->sem.store(1, std::memory_order_release);
    FutexWake(&v->sem, 1);
    return true;
  }

  // Tasks wait on w's queue behind its current work: the backlog's clock
  // starts, and once it has run for kWakeDelayNs a worker is woken to take
  // some (then the clock starts again, so a long backlog wakes one worker
  // per delay, not one per task). Requires: called by w's own thread.
  void DeferWake(Worker* w) {
    int64_t now = NowNs();
    int64_t since = w->backlog_ns.load(std::memory_order_relaxed);
    if (since == 0) {
      // Readied from a task: the backlog waits for that task too, and one
      // that has run for long already (a reader that always finds more
      // input) is likely to run on; its backlog is as old as its run.
      since = w->current.load(std::memory_order_relaxed) ? w->run_since_ns : now;
      if (now - since < kWakeDelayNs) {
        w->backlog_ns.store(since, std::memory_order_relaxed);
        return;
      }
    } else if (now - since < kWakeDelayNs) {
      return;
    }
    w->backlog_ns.store(now, std::memory_order_relaxed);
    WakeOne();
  }

  // At w's loop, before it takes its next task: a backlog behind that task
  // goes on counting (or wakes a helper once old), none ends the clock.
  void CheckBacklog(Worker* w) {
    if (w->qlen.load(std::memory_order_relaxed) > 1) {
      DeferWake(w);
    } else if (w->backlog_ns.load(std::memory_order_relaxed) != 0) {
      w->backlog_ns.store(0, std::memory_order_relaxed);
    }
  }

  // Tasks moved onto w's queue (a batch from the global queue, half of
  // another's queue) wait behind the task w is about to run, which may run on
  // without coming back to w's loop; a worker that looked for work meanwhile
  // went to sleep seeing none. Starting the backlog's clock has the monitor
  // wake a helper for them once they have waited kWakeDelayNs. Requires:
  // called by w's own thread.
  static void StartBacklog(Worker* w) {
    if (w->backlog_ns.load(std::memory_order_relaxed) == 0) w->backlog_ns.store(NowNs(), std::memory_order_relaxed);
  }

  // A backlog clock still runs on some worker and tasks still wait there: a
  // worker whose backlog others took keeps its clock until it next returns
  // to its loop (a reader that never runs dry may not for seconds), and
  // there is nothing left to help with.
  bool AnyBacklog() const {
    int n = nworkers_total_.load(std::memory_order_acquire);
    for (int i = 0; i < n; i++) {
      const Worker* v = workers_[i];
      if (v->backlog_ns.load(std::memory_order_relaxed) != 0 && v->qlen.load(std::memory_order_relaxed) > 0)
        return true;
    }
    return false;
  }

  // True when v's backlog has waited for kWakeDelayNs (now: the clock's ns).
  static bool Aged(const Worker* v, int64_t now) {
    int64_t since = v->backlog_ns.load(std::memory_order_relaxed);
    return since != 0 && now - since >= kWakeDelayNs;
  }

  // ---- CPUs taken by threads outside the workers

  // A thread outside the workers that runs for the process in bursts (the
  // grpc completion queue's) takes a CPU while it is busy. Where the
  // process has few CPUs, the workers then leave it one: while it is
  // busy, no sleeping worker is woken past the CPUs left, and a spinning
  // worker stops spinning once the awake ones use more than those. A wake
  // held back this way is made when the thread gives its CPU back, so what
  // waits then gets a worker at once; the monitor's wakes for work that
  // has waited (a millisecond and more) are never held back. Workers that
  // are running when the thread starts run on: nothing is preempted.
  void TakeCPU() { taken_.fetch_add(1, std::memory_order_seq_cst); }
  void GiveCPU() {
    taken_.fetch_sub(1, std::memory_order_seq_cst);
    if (held_wake_.load(std::memory_order_seq_cst) && held_wake_.exchange(false, std::memory_order_seq_cst) &&
        NeedsHelp())
      WakeOne();
  }

  // The regular workers that may be awake while the CPUs taken are, at
  // least one; nworkers_ when the taken CPUs leave that many.
  int WorkersAllowed(int taken) const {
    return std::clamp(ncpus_ - taken, 1, nworkers_);
  }
  // Regular workers awake now (running, looking or woken): those not asleep
  // on their futex or in epoll.
  int WorkersAwake() const {
    return nworkers_ - nasleep_.load(std::memory_order_seq_cst) - (NetpollOwned() ? 1 : 0);
  }
  // Waking one more worker would go past the CPUs left.
  bool CPUsTaken() const {
    const int taken = taken_.load(std::memory_order_seq_cst);
    return taken > 0 && WorkersAwake() >= WorkersAllowed(taken);
  }
  // The awake workers already use more than the CPUs left.
  bool CPUsOverTaken() const {
    const int taken = taken_.load(std::memory_order_relaxed);
    return taken > 0 && WorkersAwake() > WorkersAllowed(taken);
  }
  // A wake to hold back until the CPUs taken are given back. The mark is
  // set before the second look, so a GiveCPU in between either sees it or
  // is seen (then the wake goes ahead).
  bool HoldWake() {
    if (!CPUsTaken()) return false;
    held_wake_.store(true, std::memory_order_seq_cst);
    return CPUsTaken();
  }

  // Wakes a worker for new work: none while another spins (it will find the
  // work), else one asleep on its futex, else the one waiting in epoll.
  void WakeOne(bool force = false) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!force && nspinning_.load(std::memory_order_seq_cst) != 0) return;
    if (!force && HoldWake()) return;
    if (nidle_.load(std::memory_order_seq_cst) == 0) {
      NetpollBreak();
      return;
    }
    Worker* w = nullptr;
    {
      std::lock_guard<FutexLock> l(idle_mu_);
      if (idle_.empty()) {
        NetpollBreak();
        return;
      }
      // The most recently idle regular worker first: an idle spare left
      // alone retires.
      size_t pick = idle_.size() - 1;
      for (size_t i = idle_.size(); i > 0; i--)
        if (!idle_[i - 1]->spare) {
          pick = i - 1;
          break;
        }
      w = idle_[pick];
      idle_.erase(idle_.begin() + static_cast<long>(pick));
      nidle_.fetch_sub(1, std::memory_order_seq_cst);
      if (!w->spare) nasleep_.fetch_sub(1, std::memory_order_seq_cst);
      nspinning_.fetch_add(1, std::memory_order_seq_cst);
    }
    w->posted_ns.store(NowNs(), std::memory_order_relaxed);
    w->sem.store(1, std::memory_order_release);
    FutexWake(&w->sem, 1);
  }

  // A thread outside the workers is about to hand over work: a sleeping
  // worker is woken now, unless one is looking already, and spins until it
  // comes (kWokenSpinNs).
  void WakeAhead() {
    // With one CPU the woken worker could only take it from the thread that
    // is about to hand the task over.
    if (!spin_ok_.load(std::memory_order_relaxed)) return;
    if (nspinning_.load(std::memory_order_seq_cst) != 0 || nidle_.load(std::memory_order_seq_cst) == 0) return;
    WakeOne();
  }

  Task* PopLocal(Worker* w) {
    if (w->qlen.load(std::memory_order_acquire) == 0) return nullptr;
    std::lock_guard<FutexLock> l(w->qmu);
    Task* t = nullptr;
    if (w->runnext && (w->next_streak < 32 || w->q.empty())) {
      t = w->runnext;
      w->runnext = nullptr;
      w->has_next.store(false, std::memory_order_relaxed);
      w->next_streak++;
    } else if (!w->q.empty()) {
      t = w->q.front();
      w->q.pop_front();
      w->next_streak = 0;
    }
    if (t) w->qlen.fetch_sub(1, std::memory_order_relaxed);
    return t;
  }

  Task* PopGlobal(Worker* w) {
    if (gqlen_.load(std::memory_order_acquire) == 0) return nullptr;
    Task* first = nullptr;
    std::vector<Task*> batch;
    {
      std::lock_guard<FutexLock> l(gmu_);
      if (gq_.empty()) return nullptr;
      size_t n = gq_.size() / static_cast<size_t>(nworkers_) + 1;
      if (n > 64) n = 64;
      first = gq_.front();
      gq_.pop_front();
      for (size_t i = 1; i < n && !gq_.empty(); i++) {
        batch.push_back(gq_.front());
        gq_.pop_front();
      }
      gqlen_.fetch_sub(1 + batch.size(), std::memory_order_relaxed);
    }
    if (!batch.empty()) {
      {
        std::lock_guard<FutexLock> l(w->qmu);
        for (Task* t : batch) w->q.push_back(t);
        w->qlen.fetch_add(batch.size(), std::memory_order_release);
      }
      StartBacklog(w);
    }
    return first;
  }

  // Takes half of another worker's queue. Its next slot only when take_next
  // and the task there has waited for kWakeDelayNs: otherwise its worker is
  // about to run it, and moving it would only move its data to another CPU.
  Task* Steal(Worker* w, bool take_next) {
    int n = nworkers_total_.load(std::memory_order_acquire);
    if (n <= 1) return nullptr;
    const int64_t now = take_next ? NowNs() : 0;
    w->rng = w->rng * 1664525u + 1013904223u;
    int start = static_cast<int>(w->rng % static_cast<uint32_t>(n));
    for (int k = 0; k < n; k++) {
      Worker* v = workers_[(start + k) % n];
      if (v == w || v->qlen.load(std::memory_order_acquire) == 0) continue;
      Task* got = nullptr;
      std::vector<Task*> more;
      {
        std::lock_guard<FutexLock> l(v->qmu);
        size_t take = (v->q.size() + 1) / 2;
        for (size_t i = 0; i < take; i++) {
          Task* t = v->q.front();
          v->q.pop_front();
          if (!got) got = t; else more.push_back(t);
        }
        if (!got && take_next && v->runnext && Aged(v, now)) {
          got = v->runnext;
          v->runnext = nullptr;
          v->has_next.store(false, std::memory_order_relaxed);
        }
        if (got) v->qlen.fetch_sub(1 + more.size(), std::memory_order_relaxed);
      }
      if (!got) continue;
      if (!more.empty()) {
        {
          std::lock_guard<FutexLock> l(w->qmu);
          for (Task* t : more) w->q.push_back(t);
          w->qlen.fetch_add(more.size(), std::memory_order_release);
        }
        StartBacklog(w);
      }
      return got;
    }
    return nullptr;
  }

  bool AnyWork() {
    if (gqlen_.load(std::memory_order_seq_cst) > 0) return true;
    int n = nworkers_total_.load(std::memory_order_acquire);
    for (int i = 0; i < n; i++)
      if (workers_[i]->qlen.load(std::memory_order_seq_cst) > 0) return true;
    return false;
  }

  // Work another worker could take now: the global queue, a worker's queue,
  // or a next slot that has waited for kWakeDelayNs (a fresh one is its
  // worker's to run). A worker about to sleep looks at this: a task in a next
  // slot never needs it, its own worker is awake.
  bool AnyStealable() {
    if (gqlen_.load(std::memory_order_seq_cst) > 0) return true;
    int n = nworkers_total_.load(std::memory_order_acquire);
    int64_t now = 0;
    for (int i = 0; i < n; i++) {
      Worker* v = workers_[i];
      size_t len = v->qlen.load(std::memory_order_seq_cst);
      if (len == 0) continue;
      if (len > (v->has_next.load(std::memory_order_relaxed) ? 1u : 0u)) return true;
      if (now == 0) now = NowNs();
      if (Aged(v, now)) return true;
    }
    return false;
  }

  // Work that waits for a worker to be woken: the global queue's, or a
  // backlog that has waited for kWakeDelayNs.
  bool NeedsHelp() {
    if (gqlen_.load(std::memory_order_seq_cst) > 0) return true;
    int n = nworkers_total_.load(std::memory_order_acquire);
    int64_t now = NowNs();
    for (int i = 0; i < n; i++) {
      Worker* v = workers_[i];
      if (v->qlen.load(std::memory_order_seq_cst) > 0 && Aged(v, now)) return true;
    }
    return false;
  }

  // The last spinning worker found work: another one takes over the
  // spinning when more work waits for one. Without such work, waking one
  // would only have it spin and sleep again; work that comes later wakes a
  // worker itself (nobody spins then).
  void StopSpinning(Worker* w) {
    if (!w->spinning) return;
    w->spinning = false;
    if (nspinning_.fetch_sub(1, std::memory_order_seq_cst) == 1 && NeedsHelp()) WakeOne();
  }

  static int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Now().time_since_epoch()).count();
  }

  // Takes the ready sockets without waiting, when nobody waits in epoll; the
  // woken tasks come to w's queue.
  static bool PollSockets() {
    return NetpollAnySockets() && !NetpollOwned() && NetPoll(0, true) > 0;
  }

  // The next task for w; nullptr when a spare worker retires.
  Task* FindRunnable(Worker* w) {
    int64_t idle_from = 0;  // when w first found nothing, 0: not yet
    bool woken = false;     // w was woken for work on its way
    bool slept = false;     // w slept on its futex since idle_from
    int64_t posted = 0;     // then: when the post that woke it came
    for (;;) {
      CheckBacklog(w);
      Task* t = nullptr;
      if (++w->tick % 61 == 0) {
        // Neither the sockets nor the global queue starve behind a busy
        // local queue.
        if (NowNs() - NetpollLastNs() > 200000) PollSockets();
        t = PopGlobal(w);
      }
      if (!t) t = PopLocal(w);
      if (!t) t = PopGlobal(w);
      if (!t && PollSockets()) t = PopLocal(w);
      if (!t) {
        if (!w->spinning && 2 * nspinning_.load(std::memory_order_relaxed) < nworkers_) {
          w->spinning = true;
          nspinning_.fetch_add(1, std::memory_order_seq_cst);
        }
        if (w->spinning) {
          const int64_t from = NowNs();
          if (idle_from == 0) idle_from = from;
          // On a single CPU nothing can hand work over while this worker
          // spins (the thread that would is waiting for the CPU): it looks
          // once and sleeps.
          const int64_t spin = !spin_ok_.load(std::memory_order_relaxed) ? 0
                               : woken                                    ? std::max(w->spin_ns, kWokenSpinNs)
                                                                          : w->spin_ns;
          for (int round = 0; !t; round++) {
            t = Steal(w, round >= 3);
            if (!t) t = PopGlobal(w);
            if (t) break;
            if (round >= 3 && (NowNs() - from >= spin || CPUsOverTaken())) break;
            for (int i = 0; i < 5; i++) CpuRelax();
          }
        }
      }
      if (t) {
        StopSpinning(w);
        if (idle_from != 0) LearnSpin(w, (slept ? std::max(posted, idle_from) : NowNs()) - idle_from);
        return t;
      }
      // Sleep. One regular worker at a time waits in epoll: a socket that
      // becomes ready wakes it, and it runs the socket's task itself. Claim
      // the wait first, then look once more, so a Ready that saw nobody
      // spinning either finds the wait owned (and breaks it) or its task is
      // seen here.
      if (!w->spare && NetpollTryOwn()) {
        if (w->spinning) {
          w->spinning = false;
          nspinning_.fetch_sub(1, std::memory_order_seq_cst);
        }
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (AnyStealable()) {
          NetpollDisown();
          continue;
        }
        NetPoll(-1, true);
        continue;
      }
      // Otherwise on the worker's futex. Announce first, then look once
      // more, so a Ready that saw nobody spinning either finds this worker
      // idle or its task is seen; and the poller, once it lets the workers
      // wait in epoll, either finds this worker idle to wake or the wait is
      // seen unclaimed here.
      {
        std::lock_guard<FutexLock> l(idle_mu_);
        idle_.push_back(w);
        nidle_.fetch_add(1, std::memory_order_seq_cst);
        if (!w->spare) nasleep_.fetch_add(1, std::memory_order_seq_cst);
      }
      if (w->spinning) {
        w->spinning = false;
        nspinning_.fetch_sub(1, std::memory_order_seq_cst);
      }
      std::atomic_thread_fence(std::memory_order_seq_cst);
      if (AnyStealable() || (!w->spare && NetpollUnclaimed())) {
        if (!LeaveIdle(w)) {
          // A waker took us off the list; its post is on the way and must
          // not wake a later sleep.
          ConsumePost(w);
          TakeWake(w);
        }
        continue;
      }
      if (w->spare) {
        timespec ts = Rel(1s);
        FutexWait(&w->sem, 0, &ts);
        if (w->sem.exchange(0, std::memory_order_acquire) == 0) {
          if (LeaveIdle(w)) {
            // A second of nothing to do: a spare worker ends.
            if (!AnyStealable()) {
              w->retired.store(true);
              return nullptr;
            }
            continue;
          }
          ConsumePost(w);
        }
      } else {
        ConsumePost(w);
      }
      TakeWake(w);
      woken = w->spinning;
      slept = true;
      posted = w->posted_ns.load(std::memory_order_relaxed);
    }
  }

  // The next spin of w after an idle moment of `idle` ns: a little longer,
  // when a spin that long would have caught the work; else half the last
  // one, so that one long pause among short ones does not put the worker
  // to sleep at every short one after it.
  static void LearnSpin(Worker* w, int64_t idle) {
    w->spin_ns = idle <= kIdleSpinMaxNs ? std::clamp(idle + idle / 4, kIdleSpinMinNs, kIdleSpinMaxNs)
                                        : std::max(kIdleSpinMinNs, w->spin_ns / 2);
  }

  // After a post: WakeOne counted w as spinning, a wake for a task put on
  // w's own queue (ReadyWhereItRan) did not.
  static void TakeWake(Worker* w) { w->spinning = !w->direct.exchange(false, std::memory_order_acquire); }

  static void ConsumePost(Worker* w) {
    while (w->sem.exchange(0, std::memory_order_acquire) == 0) FutexWait(&w->sem, 0, nullptr);
  }

  // Takes w off the idle list; false when a waker already did (and counted w
  // as spinning).
  bool LeaveIdle(Worker* w) {
    std::lock_guard<FutexLock> l(idle_mu_);
    for (size_t i = 0; i < idle_.size(); i++) {
      if (idle_[i] == w) {
        idle_.erase(idle_.begin() + static_cast<long>(i));
        nidle_.fetch_sub(1, std::memory_order_seq_cst);
        if (!w->spare) nasleep_.fetch_sub(1, std::memory_order_seq_cst);
        return true;
      }
    }
    return false;
  }

  void Run(Worker* w, Task* t) {
    for (;;) {
      if (HoldForExit(t)) return;
      w->current.store(t, std::memory_order_relaxed);
      t->last_worker = w->id;
      w->switches.fetch_add(1, std::memory_order_relaxed);
      w->run_since_ns = NowNs();
#ifdef TORVAN_TSAN_FIBERS
      __tsan_switch_to_fiber(t->fiber, 0);
#endif
#ifdef TORVAN_ASAN_FIBERS
      void* fake = nullptr;
      __sanitizer_start_switch_fiber(&fake, t->stack.lo, kStackSize);
#endif
      fctx::transfer_t r = fctx::jump_fcontext(t->fc, t);
#ifdef TORVAN_ASAN_FIBERS
      __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
      t->fc = r.fctx;
      w->current.store(nullptr, std::memory_order_relaxed);
      switch (w->action) {
        case kActPark: {
          int s = kIdle;
          if (t->parker.state.compare_exchange_strong(s, kParked, std::memory_order_acq_rel)) return;
          // Woken before it was parked: run it again at once. An exchange,
          // not a store: it reads the waker's latest write, so what the
          // waker published before waking is seen when the task resumes.
          t->parker.state.exchange(kIdle, std::memory_order_acq_rel);
          continue;
        }
        case kActYield: {
          std::lock_guard<FutexLock> l(gmu_);
          gq_.push_back(t);
          gqlen_.fetch_add(1, std::memory_order_release);
          return;
        }
        case kActExit:
          FreeTask(t);
          return;
        case kActNone:
          return;
      }
    }
  }

  void WorkerMain(Worker* w) {
    t_worker = w;
    // Spare workers stand in for workers held in the kernel; the name tells
    // them from the regular ones.
    if (w->spare) pthread_setname_np(pthread_self(), "torvan-spare");
    w->tid.store(static_cast<pid_t>(syscall(SYS_gettid)), std::memory_order_release);
#ifdef TORVAN_TSAN_FIBERS
    w->fiber = __tsan_get_current_fiber();
#endif
#ifdef TORVAN_ASAN_FIBERS
    pthread_attr_t a;
    if (pthread_getattr_np(pthread_self(), &a) == 0) {
      pthread_attr_getstack(&a, &w->stack_lo, &w->stack_size);
      pthread_attr_destroy(&a);
    }
#endif
    InstallAltStack();
    for (;;) {
      Task* t = FindRunnable(w);
      if (!t) break;
      Run(w, t);
    }
    t_worker = nullptr;
  }

  static void* WorkerThread(void* arg) {
    Get().WorkerMain(static_cast<Worker*>(arg));
    return nullptr;
  }

  bool StartWorker(bool spare) {
    int id = nworkers_total_.load(std::memory_order_relaxed);
    if (id >= kMaxWorkers) return false;
    auto* w = new Worker();
    w->id = id;
    w->spare = spare;
    w->rng = static_cast<uint32_t>(id) * 2654435761u + 1;
    workers_[id] = w;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 1 << 20);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t th;
    int rc = pthread_create(&th, &attr, &WorkerThread, w);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      workers_[id] = nullptr;
      delete w;
      return false;
    }
    nworkers_total_.store(id + 1, std::memory_order_release);
    return true;
  }

  // ---- the monitor

  // Nothing for the monitor to watch: no work queued, no backlog, no task
  // on a worker, and every socket attended by the epoll owner. Exiting is
  // never quiet (the exit hold must end on time).
  bool Quiet() {
    if (Exiting() || AnyWork() || AnyBacklog()) return false;
    int n = nworkers_total_.load(std::memory_order_acquire);
    for (int i = 0; i < n; i++)
      if (!workers_[i]->retired.load() && workers_[i]->current.load(std::memory_order_relaxed)) return false;
    return !NetpollAnySockets() || NetpollOwned();
  }

  void Monitor() {
    TimePoint last = Now();
    TimePoint lastStackTrim = last, lastStackIdle = last, lastHeapTrim = last;
    // A quiet process is looked at less often, up to kQuietTickMax apart:
    // an idle server's monitor would otherwise wake a hundred times a
    // second for nothing. The first tick that is not quiet goes back to
    // kMonitorTick.
    Duration tickLen = kMonitorTick;
    int quietTicks = 0;
    for (uint64_t tick = 1;; tick++) {
      // While a worker's backlog clock runs, look at it every kBacklogTick:
      // a worker preempted, or held by a task that readies nothing more,
      // holds its backlog until someone else is woken for it.
      while (AnyBacklog()) {
        timespec ts = Rel(kBacklogTick);
        nanosleep(&ts, nullptr);
        if ((nidle_.load() > 0 || NetpollOwned()) && NeedsHelp()) WakeOne(true);
        if (Now() - last >= kMonitorTick) break;
      }
      if (Duration left = tickLen - (Now() - last); left > Duration::zero()) {
        timespec ts = Rel(left);
        nanosleep(&ts, nullptr);
      }
      last = Now();
      if (Exiting() && ExitHoldOver()) Thaw();
      if (last - lastStackTrim >= kStackTrimEvery) {
        bool idle = last - lastStackIdle >= kStackIdleEvery;
        StackPool::Get().Trim(idle);
        lastStackTrim = last;
        if (idle) lastStackIdle = last;
      }
      if (last - lastHeapTrim >= kTrimHeapEvery) {
        TrimHeap();
        lastHeapTrim = last;
      }
      if (Quiet()) {
        if (++quietTicks >= kQuietTicksBeforeBackOff) tickLen = std::min(tickLen * 2, kQuietTickMax);
      } else {
        quietTicks = 0;
        tickLen = kMonitorTick;
      }
      int n = nworkers_total_.load(std::memory_order_acquire);
      int running = 0, stuck = 0;
      for (int i = 0; i < n; i++) {
        Worker* w = workers_[i];
        if (w->retired.load()) continue;
        running++;
        uint64_t s = w->switches.load(std::memory_order_relaxed);
        if (w->current.load(std::memory_order_relaxed) && s == w->seen_switches) {
          w->stuck_ticks++;
        } else {
          w->stuck_ticks = 0;
        }
        w->seen_switches = s;
        if (w->stuck_ticks >= kStuckTicks && InKernelWait(w)) stuck++;
      }
      // Sockets nobody looked at for a while: every worker is busy.
      if (NetpollAnySockets() && !NetpollOwned() && NowNs() - NetpollLastNs() > 5000000) NetPoll(0, false);
      if (!AnyWork()) continue;
      if (nidle_.load() > 0 || NetpollOwned()) {
        // Work waits and someone sleeps: a backlog behind a task that runs
        // on without readying anything, and belt and braces.
        if (NeedsHelp()) WakeOne(true);
        continue;
      }
      // Most workers are held by one task for 20 ms or more while work waits.
      int spares = 0;
      for (int i = 0; i < n; i++)
        if (workers_[i]->spare && !workers_[i]->retired.load()) spares++;
      if (stuck > 0 && stuck >= running - running / 4 && nspinning_.load() == 0 && spares < kMaxSpares)
        StartWorker(true);
    }
  }

  // True when w's thread sleeps in the kernel (a blocking call). A thread
  // that computes, or waits for a CPU on a loaded machine, is runnable: a
  // spare worker would not help it, only add to the load.
  static bool InKernelWait(Worker* w) {
    pid_t tid = w->tid.load(std::memory_order_acquire);
    if (tid == 0) return false;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
    FILE* f = std::fopen(path, "r");
    if (!f) return true;  // cannot tell: as before, count it
    char buf[512];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    // "tid (name) S ...": the state follows the last ')'.
    const char* p = std::strrchr(buf, ')');
    if (!p || p[1] != ' ') return true;
    char state = p[2];
    return state == 'S' || state == 'D';
  }

  // Memory freed after a burst goes back to the system: glibc keeps free
  // pages inside its arenas until asked. Every 30 s once more than
  // kTrimHeapFree lies free: the whole pages inside free chunks go back, so
  // what a load left free cannot add up over hours, and a load that uses
  // them again faults them back in at most twice a minute.
  // Reading the heap's figures walks every free chunk of every arena under
  // its lock; for a large heap (ten thousand idle streams) that is a tenth
  // of an idle process's CPU when done every 2 s, so it runs every 30 s.
  static constexpr Duration kTrimHeapEvery = 30s;
  static constexpr size_t kTrimHeapFree = 1u << 20;
  static constexpr Duration kStackTrimEvery = 1s;
  // A free stack no task took for this long gives its memory back (beyond
  // kIdleStacksKept).
  static constexpr Duration kStackIdleEvery = 10s;
  static void TrimHeap() {
    struct mallinfo2 mi = mallinfo2();
    if (mi.fordblks > kTrimHeapFree) malloc_trim(0);
  }

  // ---- process exit
  //
  // When the process exits, its tasks stop where they are, as they would if
  // the process simply ended: a task woken during the exit (its peer's socket
  // closed by a library's teardown, a timer) is not run again, so no task runs
  // on while the program's static objects are destroyed under it. The hold is
  // bounded: should the exiting code itself wait for something (a destructor
  // that joins a task), or the exit take longer than kExitHold, the tasks run
  // again rather than leave the exit hanging. In the thread mode a task's
  // thread is held the same way when it wakes from a wait.

  static constexpr Duration kExitHold = 2s;

  static void OnExit() { Get().FreezeForExit(); }

  void RegisterExit() {
    std::call_once(exit_once_, [this] {
      pid_ = getpid();
      std::atexit(&OnExit);
    });
  }

  void FreezeForExit() {
    if (getpid() != pid_) return;  // a forked child: the workers are not here
    Worker* self = CurW();
    {
      std::lock_guard<FutexLock> l(exit_mu_);
      exit_task_ = self ? self->current.load(std::memory_order_relaxed) : nullptr;
      exit_thread_ = pthread_self();
      exit_until_ = Now() + kExitHold;
      exiting_.store(true, std::memory_order_seq_cst);
    }
    // The tasks running right now go on to their next switch; give them a
    // moment to get there.
    TimePoint until = Now() + 500ms;
    int n = nworkers_total_.load(std::memory_order_acquire);
    for (int i = 0; i < n; i++) {
      Worker* w = workers_[i];
      if (w == self) continue;
      while (w->current.load(std::memory_order_acquire) && Now() < until) {
        timespec ts = Rel(200us);
        nanosleep(&ts, nullptr);
      }
    }
    // The thread mode: the task threads not waiting right now.
    int mine = t_task_thread ? 1 : 0;
    while (running_threads_.load(std::memory_order_acquire) > mine && Now() < until) {
      timespec ts = Rel(200us);
      nanosleep(&ts, nullptr);
    }
  }

  // The thread mode counts its task threads that are not waiting.
  std::atomic<int> running_threads_{0};

  bool Exiting() const { return exiting_.load(std::memory_order_acquire); }

  // True when t must not run because the process is exiting; it is set aside.
  bool HoldForExit(Task* t) {
    if (!Exiting()) return false;
    std::lock_guard<FutexLock> l(exit_mu_);
    if (!exiting_.load(std::memory_order_relaxed) || t == exit_task_) return false;
    held_.push_back(t);
    return true;
  }

  // Called before a wait: when the exiting code itself waits, the tasks it
  // may be waiting for run again.
  void ExitWait(Task* t) {
    if (!Exiting()) return;
    {
      std::lock_guard<FutexLock> l(exit_mu_);
      if (!exiting_.load(std::memory_order_relaxed)) return;
      bool exiting_side = t ? t == exit_task_ : (!exit_task_ && pthread_equal(exit_thread_, pthread_self()));
      if (!exiting_side) return;
    }
    Thaw();
  }

  // Ends the hold (the monitor calls this once kExitHold has passed).
  void Thaw() {
    std::vector<Task*> back;
    {
      std::lock_guard<FutexLock> l(exit_mu_);
      if (!exiting_.load(std::memory_order_relaxed)) return;
      exiting_.store(false, std::memory_order_seq_cst);
      back.swap(held_);
    }
    thaw_.fetch_add(1, std::memory_order_release);
    FutexWake(&thaw_, INT32_MAX);
    if (back.empty()) return;
    {
      std::lock_guard<FutexLock> l(gmu_);
      for (Task* h : back) gq_.push_back(h);
      gqlen_.fetch_add(back.size(), std::memory_order_release);
    }
    for (size_t i = 0; i < back.size() && i < static_cast<size_t>(nworkers_); i++) WakeOne(true);
  }

  bool ExitHoldOver() {
    std::lock_guard<FutexLock> l(exit_mu_);
    return exiting_.load(std::memory_order_relaxed) && Now() >= exit_until_;
  }

  // The thread mode: a task's thread that woke during the exit waits until
  // the hold ends.
  void HoldThread() {
    TimePoint until;
    {
      std::lock_guard<FutexLock> l(exit_mu_);
      if (!exiting_.load(std::memory_order_relaxed) || pthread_equal(exit_thread_, pthread_self())) return;
      until = exit_until_;
    }
    int gen = thaw_.load(std::memory_order_acquire);
    while (Exiting() && thaw_.load(std::memory_order_acquire) == gen) {
      Duration left = until - Now();
      if (left <= Duration::zero()) {
        Thaw();
        return;
      }
      timespec ts = Rel(left);
      FutexWait(&thaw_, gen, &ts);
    }
  }

  // ---- start

  void EnsureStarted() {
    std::call_once(once_, [this] {
      nworkers_ = WorkerThreads();
      if (nworkers_ < 1) nworkers_ = 1;
      ncpus_ = UsableCPUs();
      spin_ok_.store(ncpus_ > 1, std::memory_order_relaxed);
      NetpollByWorkers();
      for (int i = 0; i < nworkers_; i++)
        if (!StartWorker(false)) {
          if (i == 0) Fatal("fatal: cannot start the task workers\n");
          nworkers_ = i;
          break;
        }
      InstallSegvHandler();
      RegisterExit();
      pthread_t th;
      pthread_attr_t attr;
      pthread_attr_init(&attr);
      pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
      pthread_create(
          &th, &attr, [](void*) -> void* {
            Get().Monitor();
            return nullptr;
          },
          nullptr);
      pthread_attr_destroy(&attr);
    });
  }

  size_t Workers() const {
    size_t n = 0;
    int total = nworkers_total_.load(std::memory_order_acquire);
    for (int i = 0; i < total; i++)
      if (!workers_[i]->retired.load()) n++;
    return n;
  }
  size_t Idle() const { return static_cast<size_t>(nidle_.load()); }

  // The worker running t, or -1.
  int RunningOn(const Task* t) const {
    int total = nworkers_total_.load(std::memory_order_acquire);
    for (int i = 0; i < total; i++)
      if (workers_[i]->current.load(std::memory_order_relaxed) == t) return i;
    return -1;
  }
  // (worker number, thread id) of every worker that has not retired.
  std::vector<std::pair<int, pid_t>> WorkerTids() const {
    std::vector<std::pair<int, pid_t>> out;
    int total = nworkers_total_.load(std::memory_order_acquire);
    for (int i = 0; i < total; i++)
      if (!workers_[i]->retired.load()) out.emplace_back(i, workers_[i]->tid.load(std::memory_order_acquire));
    return out;
  }

  // ---- stack overflow reporting (guard pages)

  static void InstallAltStack() {
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    stack_t ss{};
    ss.ss_size = 64 << 10;
    ss.ss_sp = mmap(nullptr, ss.ss_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (ss.ss_sp != MAP_FAILED) sigaltstack(&ss, nullptr);
#endif
  }

  static void OnSegv(int sig, siginfo_t* si, void* uctx) {
    if (StackPool::Get().InGuard(si->si_addr))
      Fatal("fatal: task stack overflow (a task used more than its stack)\n");
    // Anything else: the default action.
    signal(sig, SIG_DFL);
    raise(sig);
  }

  static void InstallSegvHandler() {
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    struct sigaction old{};
    sigaction(SIGSEGV, nullptr, &old);
    if (old.sa_handler != SIG_DFL) return;  // somebody else handles it
    struct sigaction sa{};
    sa.sa_sigaction = &OnSegv;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, nullptr);
#endif
  }

 private:
  Scheduler() = default;

  std::once_flag once_;
  int nworkers_ = 1;
  // The process may run on more than one CPU, so that an idle worker's spin
  // can see work another thread hands over meanwhile. Set once, at the start.
  std::atomic<bool> spin_ok_{true};
  Worker* workers_[kMaxWorkers] = {};
  std::atomic<int> nworkers_total_{0};
  FutexLock gmu_;
  std::deque<Task*> gq_;
  std::atomic<size_t> gqlen_{0};
  FutexLock idle_mu_;
  std::vector<Worker*> idle_;
  std::atomic<int> nidle_{0};
  std::atomic<int> nspinning_{0};
  // Regular workers on the idle list (nidle_ counts the spares too).
  std::atomic<int> nasleep_{0};
  // CPUs taken by threads outside the workers (TakeCPU), the CPUs the
  // process may run on, and a wake held back meanwhile.
  std::atomic<int> taken_{0};
  int ncpus_ = 1;
  std::atomic<bool> held_wake_{false};
  FutexLock free_mu_;
  std::vector<Task*> free_tasks_;
  pid_t pid_ = 0;
  std::once_flag exit_once_;
  std::atomic<bool> exiting_{false};
  std::atomic<int> thaw_{0};
  TimePoint exit_until_{};
  FutexLock exit_mu_;
  Task* exit_task_ = nullptr;
  pthread_t exit_thread_{};
  std::vector<Task*> held_;
};

// ---------------------------------------------------------------------------
// Thread parkers

struct FreeParkers {
  FutexLock mu;
  std::vector<Parker*> list;
};
FreeParkers& Parkers() {
  static FreeParkers* f = new FreeParkers();
  return *f;
}

struct ThreadParkerHolder {
  Parker* p = nullptr;
  ~ThreadParkerHolder() {
    if (!p) return;
    std::lock_guard<FutexLock> l(Parkers().mu);
    Parkers().list.push_back(p);
  }
};

Parker* ThreadParker() {
  thread_local ThreadParkerHolder h;
  if (!h.p) {
    std::lock_guard<FutexLock> l(Parkers().mu);
    if (!Parkers().list.empty()) {
      h.p = Parkers().list.back();
      Parkers().list.pop_back();
    } else {
      h.p = new Parker();
    }
  }
  return h.p;
}

// Waits on a thread's parker; false when the deadline passed.
bool ThreadParkOnce(Parker* p, Deadline d) {
  for (;;) {
    if (p->state.exchange(kIdle, std::memory_order_acquire) == kNotified) return true;
    if (d == kNoDeadline) {
      FutexWait(&p->state, kIdle, nullptr);
    } else {
      Duration left = d - Now();
      if (left <= Duration::zero()) return p->state.exchange(kIdle, std::memory_order_acquire) == kNotified;
      timespec ts = Rel(left);
      FutexWait(&p->state, kIdle, &ts);
    }
  }
}

bool ThreadPark(Parker* p, Deadline d) {
  Scheduler& s = Scheduler::Get();
  s.ExitWait(nullptr);
  if (!t_task_thread) return ThreadParkOnce(p, d);
  s.running_threads_.fetch_sub(1, std::memory_order_acq_rel);
  bool woken = ThreadParkOnce(p, d);
  if (s.Exiting()) s.HoldThread();
  s.running_threads_.fetch_add(1, std::memory_order_acq_rel);
  return woken;
}

}  // namespace

// ---------------------------------------------------------------------------
// The parking API

Parker* CurrentParker() {
  Worker* w = CurW();
  if (w) {
    if (Task* t = w->current.load(std::memory_order_relaxed)) return &t->parker;
  }
  return ThreadParker();
}

bool InTask() {
  Worker* w = CurW();
  return w && w->current.load(std::memory_order_relaxed);
}

bool WorkerHasReady() {
  Worker* w = CurW();
  return w && w->current.load(std::memory_order_relaxed) && w->qlen.load(std::memory_order_relaxed) > 0;
}

namespace {
constexpr const char* kNoReason = "an event";

// The thread mode: the reason is kept on the thread's task record.
bool ThreadParkWhy(Deadline d, const char* why) {
  TaskRec* r = t_task_rec;
  if (r) r->waits.store(why ? why : kNoReason, std::memory_order_relaxed);
  bool woken = ThreadPark(ThreadParker(), d);
  if (r) r->waits.store(nullptr, std::memory_order_relaxed);
  return woken;
}
}  // namespace

void Park(const char* why) {
  Worker* w = CurW();
  Task* t = w ? w->current.load(std::memory_order_relaxed) : nullptr;
  if (!t) {
    ThreadParkWhy(kNoDeadline, why);
    return;
  }
  int s = kNotified;
  if (t->parker.state.compare_exchange_strong(s, kIdle, std::memory_order_acq_rel)) return;
  Scheduler::Get().ExitWait(t);
  t->rec.waits.store(why ? why : kNoReason, std::memory_order_relaxed);
  Scheduler::SwitchOut(kActPark);
  t->rec.waits.store(nullptr, std::memory_order_relaxed);
}

bool ParkUntil(Deadline d, const char* why) {
  if (d == kNoDeadline) {
    Park(why);
    return true;
  }
  Worker* w = CurW();
  Task* t = w ? w->current.load(std::memory_order_relaxed) : nullptr;
  if (!t) return ThreadParkWhy(d, why);
  int s = kNotified;
  if (t->parker.state.compare_exchange_strong(s, kIdle, std::memory_order_acq_rel)) return true;
  if (Now() >= d) return false;
  Scheduler::Get().ExitWait(t);
  t->rec.waits.store(why ? why : kNoReason, std::memory_order_relaxed);
  WakeTimer* wt = WakeAt(&t->parker, d);
  Scheduler::SwitchOut(kActPark);
  t->rec.waits.store(nullptr, std::memory_order_relaxed);
  CancelWake(wt);
  return Now() < d;
}

std::vector<std::pair<int, pid_t>> WorkerThreadIds() {
  if (ThreadMode()) return {};
  return Scheduler::Get().WorkerTids();
}

void Unpark(Parker* p) {
  if (!p->task) {
    if (p->state.exchange(kNotified, std::memory_order_release) != kNotified) FutexWake(&p->state, 1);
    return;
  }
  for (;;) {
    int s = p->state.load(std::memory_order_acquire);
    if (s == kNotified) {
      // Already notified, perhaps by an earlier, late waker. Rewrite it all
      // the same: a plain load would let what this waker stored before
      // (a completed wait) stay unseen by the task that consumes the
      // notification, and the task would park again with nobody left to
      // wake it.
      if (p->state.compare_exchange_weak(s, kNotified, std::memory_order_acq_rel)) return;
      continue;
    }
    if (s == kIdle) {
      if (p->state.compare_exchange_weak(s, kNotified, std::memory_order_acq_rel)) return;
      continue;
    }
    if (p->state.compare_exchange_weak(s, kIdle, std::memory_order_acq_rel)) {
      Scheduler::Get().Ready(p->task, false);
      return;
    }
  }
}

void RunBlocking(void (*fn)(void*), void* arg) {
  if (!InTask()) {
    fn(arg);
    return;
  }
  struct Job {
    void (*fn)(void*);
    void* arg;
    Parker* p;
    std::atomic<bool> done{false};
  } job{fn, arg, CurrentParker()};
  std::function<void()> call = [&job] {
    job.fn(job.arg);
    Parker* p = job.p;
    job.done.store(true, std::memory_order_release);
    Unpark(p);
  };
  if (!BlockingThreads().Submit(call)) {
    fn(arg);  // no thread to be had: run it here rather than fail
    return;
  }
  while (!job.done.load(std::memory_order_acquire)) Park("a blocking call");
}

bool GoBlocking(std::function<void()>& fn) { return BlockingThreads().Submit(fn); }

void EnsureScheduler() {
  if (!ThreadMode()) Scheduler::Get().EnsureStarted();
}

void WakeWorker() {
  if (!ThreadMode()) Scheduler::Get().WakeOne(true);
}

StackCounts StackPoolCounts() { return StackPool::Get().Counts(); }
void TrimStacks(bool idle) { StackPool::Get().Trim(idle); }

}  // namespace detail

// ---------------------------------------------------------------------------
// Public API

namespace {

bool Start(std::function<void()> fn, bool next, std::source_location site) {
  if (!fn) return true;
  if (detail::ThreadMode()) {
    detail::StartService();
    detail::g_live.fetch_add(1, std::memory_order_relaxed);
    detail::Scheduler::Get().RegisterExit();
    std::function<void()> wrapped = [f = std::move(fn), site]() mutable {
      auto& running = detail::Scheduler::Get().running_threads_;
      running.fetch_add(1, std::memory_order_acq_rel);
      detail::t_task_thread = true;
      detail::TaskRec rec;
      auto& reg = detail::TaskRegistry::Get();
      bool recorded = reg.on.load(std::memory_order_relaxed);
      if (recorded) {
        rec.tid = static_cast<pid_t>(syscall(SYS_gettid));
        rec.Begin(site, reg.NextId());
        reg.Link(&rec);
      }
      detail::t_task_rec = &rec;
      f();
      f = nullptr;
      detail::t_task_rec = nullptr;
      if (recorded) {
        reg.Unlink(&rec);
        rec.End();
      }
      detail::t_task_thread = false;
      running.fetch_sub(1, std::memory_order_acq_rel);
      detail::g_live.fetch_sub(1, std::memory_order_relaxed);
    };
    if (detail::TaskThreads().Submit(wrapped)) return true;
    detail::g_live.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  auto& s = detail::Scheduler::Get();
  s.EnsureStarted();
  detail::StartService();
  detail::Task* t = s.NewTask(std::move(fn));
  if (!t) return false;
  if (auto& reg = detail::TaskRegistry::Get(); reg.on.load(std::memory_order_relaxed)) t->rec.Begin(site, reg.NextId());
  detail::g_live.fetch_add(1, std::memory_order_relaxed);
  s.Ready(t, !next);
  return true;
}

}  // namespace

bool Go(std::function<void()> fn, std::source_location site) { return Start(std::move(fn), false, site); }
bool GoNext(std::function<void()> fn, std::source_location site) { return Start(std::move(fn), true, site); }

// ---------------------------------------------------------------------------
// The task record

void SetTaskRecording(bool on) { detail::TaskRegistry::Get().on.store(on); }

std::vector<TaskInfo> Tasks() {
  std::vector<TaskInfo> out;
  auto& reg = detail::TaskRegistry::Get();
  // One consistent reading of a record, or false (not recorded, or it
  // changed meanwhile).
  auto read = [](const detail::TaskRec& r, TaskInfo* ti, const char** why) {
    uint64_t g1 = r.gen.load(std::memory_order_acquire);
    if (g1 % 2 != 0 || !r.live.load(std::memory_order_relaxed)) return false;
    ti->id = r.id.load(std::memory_order_relaxed);
    const char* file = r.file.load(std::memory_order_relaxed);
    const char* func = r.func.load(std::memory_order_relaxed);
    uint32_t line = r.line.load(std::memory_order_relaxed);
    *why = r.waits.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (r.gen.load(std::memory_order_relaxed) != g1) return false;
    std::string f = file ? file : "";
    // Shown from the source tree down.
    if (auto p = f.rfind("/src/"); p != std::string::npos) f = f.substr(p + 1);
    ti->site = f + ":" + std::to_string(line) + " " + (func ? func : "");
    return true;
  };
  if (detail::ThreadMode()) {
    reg.ForEachThreadRec([&](detail::TaskRec& r) {
      TaskInfo ti;
      const char* why = nullptr;
      if (!read(r, &ti, &why)) return;
      ti.state = why ? std::string("waiting on ") + why : "running on thread " + std::to_string(r.tid);
      out.push_back(std::move(ti));
    });
    return out;
  }
  for (detail::Task* t : reg.AllTasks()) {
    TaskInfo ti;
    const char* why = nullptr;
    if (!read(t->rec, &ti, &why)) continue;
    int w = detail::Scheduler::Get().RunningOn(t);
    if (w >= 0)
      ti.state = "running on worker " + std::to_string(w);
    else if (t->parker.state.load(std::memory_order_relaxed) == detail::kParked)
      ti.state = std::string("waiting on ") + (why ? why : detail::kNoReason);
    else
      ti.state = "runnable";
    out.push_back(std::move(ti));
  }
  return out;
}

void WakeWorkerAhead() {
  // Not on a worker: a task always runs on one.
  if (!detail::ThreadMode() && !detail::CurW()) detail::Scheduler::Get().WakeAhead();
}

void TakeCPU() {
  if (detail::ThreadMode() || detail::CurW()) return;
  auto& s = detail::Scheduler::Get();
  s.EnsureStarted();
  s.TakeCPU();
}

void GiveCPU() {
  if (detail::ThreadMode() || detail::CurW()) return;
  detail::Scheduler::Get().GiveCPU();
}

void Yield() {
  if (detail::InTask()) {
    detail::Scheduler::SwitchOut(detail::kActYield);
  } else {
    sched_yield();
  }
}

bool ThreadTaskMode() { return detail::ThreadMode(); }

size_t PoolThreads() {
  if (detail::ThreadMode()) return detail::TaskThreads().Threads();
  return detail::Scheduler::Get().Workers();
}
size_t PoolIdleThreads() {
  if (detail::ThreadMode()) return detail::TaskThreads().Idle();
  return detail::Scheduler::Get().Idle();
}
size_t LiveTasks() {
  int64_t n = detail::g_live.load(std::memory_order_relaxed);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

void SetWorkerThreads(int n) { detail::g_workers_setting.store(n > 0 ? n : 0); }

int WorkerThreads() {
  int n = detail::g_workers_setting.load();
  if (n > 0) return n;
  if (const char* v = std::getenv("TORVAN_WORKER_THREADS")) {
    int e = std::atoi(v);
    if (e > 0) return e;
  }
  return UsableCPUs();
}

// ---------------------------------------------------------------------------
// WaitGroup

namespace {
std::atomic<uint64_t> g_wg_misuses{0};
}

struct WaitGroup::Node {
  detail::Parker* p;
  std::atomic<bool> done{false};
  Node* next = nullptr;
};

namespace {
struct WgLock {
  std::atomic<int>& w;
  explicit WgLock(std::atomic<int>& w) : w(w) {
    for (int i = 0;; i++) {
      int z = 0;
      if (w.compare_exchange_weak(z, 1, std::memory_order_acquire)) return;
      if (i > 64) sched_yield(); else detail::CpuRelax();
    }
  }
  ~WgLock() { w.store(0, std::memory_order_release); }
};
}  // namespace

bool WaitGroup::Add(int n) {
  Node* wake = nullptr;
  bool ok = true;
  {
    WgLock l(lock_);
    int64_t c = count_.load(std::memory_order_relaxed) + n;
    if (c < 0) {
      ok = false;
      c = 0;
    }
    count_.store(c, std::memory_order_release);
    if (c == 0) {
      wake = waiters_;
      waiters_ = nullptr;
    }
  }
  if (!ok) {
    g_wg_misuses.fetch_add(1, std::memory_order_relaxed);
    std::fputs("base::WaitGroup: counter below zero (Done called more often than Add)\n", stderr);
  }
  while (wake) {
    Node* next = wake->next;
    detail::Parker* p = wake->p;
    wake->done.store(true, std::memory_order_release);
    detail::Unpark(p);
    wake = next;
  }
  return ok;
}

void WaitGroup::Wait() { WaitUntil(kNoDeadline); }

bool WaitGroup::WaitUntil(Deadline d) {
  // Always through the lock: the Done that brought the count to zero may not
  // have left Add yet, and the caller may free the group once Wait returns.
  Node n{detail::CurrentParker()};
  {
    WgLock l(lock_);
    if (count_.load(std::memory_order_relaxed) == 0) return true;
    n.next = waiters_;
    waiters_ = &n;
  }
  while (!n.done.load(std::memory_order_acquire)) {
    if (!detail::ParkUntil(d, "a wait group") && !n.done.load(std::memory_order_acquire)) {
      WgLock l(lock_);
      for (Node** pp = &waiters_; *pp; pp = &(*pp)->next)
        if (*pp == &n) {
          *pp = n.next;
          return false;
        }
      break;  // taken off the list by Add: its wake is on the way
    }
  }
  while (!n.done.load(std::memory_order_acquire)) detail::Park("a wait group");
  return true;
}

uint64_t WaitGroupMisuses() { return g_wg_misuses.load(); }

}  // namespace torvan::base
