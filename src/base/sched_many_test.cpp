// Many tasks blocked at once, in a program of their own: under the race
// detector every task that ever lived at once makes each later lock and
// atomic operation of the process slower (its vector clocks grow with the
// number of fibers), so this test must not share a process with the others.
#include <dirent.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "base/chan.h"
#include "base/go.h"
#include "base/runtime_internal.h"
#include "base/timer.h"

namespace torvan::base {
namespace {

size_t ProcessThreads() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') n++;
    closedir(d);
  }
  return n;
}

int ManyTasks() {
  // One OS thread per task in the thread mode: keep that to a few hundred.
  if (ThreadTaskMode()) return 256;
#if defined(__SANITIZE_THREAD__)
  return 500;  // the race detector's cost per task grows with the tasks alive
#elif defined(__SANITIZE_ADDRESS__)
  return 10000;
#else
  return 100000;
#endif
}

// Many tasks blocked on channels at once, then all woken and joined; in the
// coroutine mode the thread count stays at the workers plus a few.
TEST(Sched, ManyBlockedTasksWakeAndJoin) {
  const int kManyTasks = ManyTasks();
  const size_t before = ProcessThreads();
  auto gate = MakeChan<Unit>(0);
  auto results = MakeChan<int>(static_cast<size_t>(kManyTasks));
  std::atomic<int> parked{0};
  WaitGroup wg;
  wg.Add(kManyTasks);
  for (int i = 0; i < kManyTasks; i++) {
    ASSERT_TRUE(Go([&, i] {
      parked++;
      gate.Recv();  // blocked until the gate closes
      results.Send(i);
      wg.Done();
    }));
  }
  for (int i = 0; i < 3000 && parked.load() < kManyTasks; i++) SleepFor(10ms);
  ASSERT_EQ(parked.load(), kManyTasks);
  SleepFor(20ms);
  if (!ThreadTaskMode()) {
    EXPECT_LE(ProcessThreads(), before + static_cast<size_t>(WorkerThreads()) + 8);
    EXPECT_GE(LiveTasks(), static_cast<size_t>(kManyTasks));
  }
  gate.Close();
  ASSERT_TRUE(wg.WaitUntil(DeadlineIn(60s)));
  long long sum = 0;
  for (int i = 0; i < kManyTasks; i++) sum += *results.Recv();
  EXPECT_EQ(sum, static_cast<long long>(kManyTasks) * (kManyTasks - 1) / 2);
}

// Resident pages of [p, p + n), whole pages inside it only.
size_t ResidentPages(const char* p, size_t n) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  auto lo = (reinterpret_cast<uintptr_t>(p) + page - 1) / page * page;
  auto hi = (reinterpret_cast<uintptr_t>(p) + n) / page * page;
  if (hi <= lo) return 0;
  std::vector<unsigned char> v((hi - lo) / page);
  if (mincore(reinterpret_cast<void*>(lo), hi - lo, v.data()) != 0) return 0;
  size_t k = 0;
  for (unsigned char c : v) k += c & 1;
  return k;
}

// A burst of tasks that ran deep leaves as many free stacks with their pages
// resident; once no task took them for an idle round they give that memory
// back, but for a few kept warm.
TEST(Sched, IdleStacksGiveTheirMemoryBack) {
  if (ThreadTaskMode()) GTEST_SKIP() << "tasks run on threads of their own";
  constexpr int kTasks = 400;
  constexpr size_t kDepth = 96 << 10;  // stack each task touches
  // What earlier tasks left goes back first.
  detail::TrimStacks(true);
  detail::TrimStacks(true);
  auto gate = MakeChan<Unit>(0);
  std::atomic<int> parked{0};
  std::vector<char*> deepest(kTasks);
  WaitGroup wg;
  wg.Add(kTasks);
  for (int i = 0; i < kTasks; i++) {
    ASSERT_TRUE(Go([&, i] {
      volatile char deep[kDepth];
      std::memset(const_cast<char*>(deep), 1, kDepth);
      deepest[i] = const_cast<char*>(deep);
      parked++;
      gate.Recv();  // all at once: one stack each
      wg.Done();
    }));
  }
  for (int i = 0; i < 3000 && parked.load() < kTasks; i++) SleepFor(10ms);
  ASSERT_EQ(parked.load(), kTasks);
  gate.Close();
  ASSERT_TRUE(wg.WaitUntil(DeadlineIn(60s)));
  SleepFor(50ms);  // the last tasks give their stacks back after Done
  auto resident = [&] {
    size_t k = 0;
    for (char* p : deepest) k += ResidentPages(p, kDepth);
    return k;
  };
  const size_t pages = kDepth / static_cast<size_t>(sysconf(_SC_PAGESIZE)) - 1;
  const size_t held = resident();
  ASSERT_GE(held, kTasks * pages / 2) << "the burst's stacks were not resident";
  ASSERT_GE(detail::StackPoolCounts().hot, static_cast<size_t>(kTasks));

  // The first round marks what is idle from here on, the second gives it back.
  detail::TrimStacks(true);
  detail::TrimStacks(true);
  EXPECT_LE(detail::StackPoolCounts().hot, 32u);
  EXPECT_GE(detail::StackPoolCounts().clean, static_cast<size_t>(kTasks) - 32);
  EXPECT_LE(resident(), 32 * (pages + 1)) << held << " pages resident after the burst";

  // A stack the next task takes is still one of the warm ones.
  const size_t clean = detail::StackPoolCounts().clean;
  WaitGroup one;
  one.Add(1);
  ASSERT_TRUE(Go([&] { one.Done(); }));
  ASSERT_TRUE(one.WaitUntil(DeadlineIn(10s)));
  EXPECT_EQ(detail::StackPoolCounts().clean, clean);
}

}  // namespace
}  // namespace torvan::base
