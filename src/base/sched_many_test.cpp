// Many tasks blocked at once, in a program of their own: under the race
// detector every task that ever lived at once makes each later lock and
// atomic operation of the process slower (its vector clocks grow with the
// number of fibers), so this test must not share a process with the others.
#include <dirent.h>

#include <gtest/gtest.h>

#include <atomic>

#include "base/chan.h"
#include "base/go.h"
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

}  // namespace
}  // namespace torvan::base
