#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/go.h"
#include "base/lock_internal.h"
#include "base/net/conn.h"
#include "base/sync.h"
#include "base/timer.h"

namespace torvan::base {
namespace {

// The workers a test can hold, once any spare worker an earlier test started
// has retired (a spare ends after a second with nothing to do). Counting a
// spare that retires meanwhile leaves one of the holding tasks queued behind
// the others for good.
int RegularWorkers() {
  Go([] {});
  for (int i = 0; i < 1000 && PoolThreads() > static_cast<size_t>(WorkerThreads()); i++) usleep(5000);
  return static_cast<int>(PoolThreads());
}

// Lets the holding tasks end however a test leaves (a failed ASSERT returns
// early), so none runs on with the test's locals gone.
struct Release {
  std::atomic<bool>& flag;
  WaitGroup& wg;
  ~Release() {
    flag = true;
    (void)wg.WaitUntil(DeadlineIn(30s));
  }
};

// A task holds a mutex across a channel wait while others contend for it:
// the contenders park, the workers keep running other tasks (here the one
// that sends), and everyone finishes.
TEST(Sched, MutexHeldAcrossChannelWait) {
  Mutex mu;
  int counter = 0;
  auto release = MakeChan<Unit>(0);
  auto holding = MakeChan<Unit>(1);
  WaitGroup wg;
  wg.Add(1);
  Go([&] {
    std::lock_guard l(mu);
    holding.Send(Unit{});
    release.Recv();  // parks while holding the lock
    counter++;
    wg.Done();
  });
  holding.Recv();
  const size_t workers = PoolThreads();
  const int kContenders = 4 * WorkerThreads() + 8;
  wg.Add(kContenders);
  for (int i = 0; i < kContenders; i++) {
    Go([&] {
      std::lock_guard l(mu);
      counter++;
      wg.Done();
    });
  }
  // Every worker could be taken by a contender if they blocked their threads;
  // the sender below must still run.
  std::atomic<bool> sent{false};
  Go([&] {
    SleepFor(20ms);
    release.Send(Unit{});
    sent = true;
  });
  ASSERT_TRUE(wg.WaitUntil(DeadlineIn(20s)));
  EXPECT_TRUE(sent.load());
  if (!ThreadTaskMode()) {
    EXPECT_EQ(PoolThreads(), workers);  // no spare worker was needed
  }
  std::lock_guard l(mu);
  EXPECT_EQ(counter, kContenders + 1);
}

TEST(Sched, MutexRWMutexCondVarUnderContention) {
  Mutex mu;
  CondVar cv;
  RWMutex rw;
  long long shared_value = 0;
  int turn = 0;
  constexpr int kTasks = 16, kRounds = 500;
  WaitGroup wg;
  wg.Add(kTasks);
  for (int t = 0; t < kTasks; t++) {
    Go([&, t] {
      for (int r = 0; r < kRounds; r++) {
        if (r % 10 == 0) {
          std::lock_guard w(rw);
          shared_value++;
        } else {
          std::shared_lock rd(rw);
          (void)shared_value;
        }
        std::unique_lock l(mu);
        cv.Wait(l, [&] { return turn % kTasks == t; });  // strict round robin
        turn++;
        cv.Broadcast();
      }
      wg.Done();
    });
  }
  ASSERT_TRUE(wg.WaitUntil(DeadlineIn(30s)));
  EXPECT_EQ(turn, kTasks * kRounds);
  EXPECT_EQ(shared_value, kTasks * kRounds / 10);
  // A timed wait ends at its deadline and holds the lock again.
  std::unique_lock l(mu);
  EXPECT_FALSE(cv.WaitUntil(l, DeadlineIn(10ms), [] { return false; }));
  EXPECT_TRUE(l.owns_lock());
}

TEST(Sched, BlockingRunsOffTheWorkersAndPassesResults) {
  // More blocking calls than workers, all blocked at once: a plain task still
  // runs, and no spare worker was needed for it.
  Go([] {});
  const size_t workers = PoolThreads();
  const int n = 2 * WorkerThreads() + 2;
  std::atomic<bool> open{false};
  std::atomic<int> inside{0};
  WaitGroup wg;
  wg.Add(n);
  Release release{open, wg};
  for (int i = 0; i < n; i++)
    Go([&] {
      Blocking([&] {
        inside++;
        while (!open.load()) usleep(1000);
      });
      wg.Done();
    });
  for (int i = 0; i < 2000 && inside.load() < n; i++) SleepFor(5ms);
  ASSERT_EQ(inside.load(), n);
  auto quick = MakeChan<int>(1);
  Go([&] { quick.Send(Blocking([] { return 42; })); });
  EXPECT_EQ(quick.RecvUntil(DeadlineIn(10s)).value, 42);
  if (!ThreadTaskMode()) {
    EXPECT_EQ(PoolThreads(), workers);
  }
  open = true;
  ASSERT_TRUE(wg.WaitUntil(DeadlineIn(20s)));

  auto out = MakeChan<std::string>(1);
  Go([&] {
    std::string s = Blocking([] { return std::string("moved"); });
    bool thrown = false;
    try {
      Blocking([]() -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      thrown = std::string(e.what()) == "boom";
    }
    out.Send(thrown ? s : "no exception");
  });
  EXPECT_EQ(out.RecvUntil(DeadlineIn(10s)).value, "moved");
  EXPECT_EQ(Blocking([] { return 7; }), 7);  // outside a task: inline
}

// Every worker held by a call that sleeps in the kernel (code that should
// have used Blocking): a spare worker runs the other tasks meanwhile.
TEST(Sched, SpareWorkerRunsTasksWhileWorkersSleepInTheKernel) {
  if (ThreadTaskMode()) GTEST_SKIP() << "each task has a thread of its own";
  const int n = RegularWorkers();
  std::atomic<bool> open{false};
  std::atomic<int> inside{0};
  WaitGroup wg;
  wg.Add(n);
  Release release{open, wg};
  for (int i = 0; i < n; i++)
    Go([&] {
      inside++;
      while (!open.load()) usleep(1000);  // never parks: holds its worker
      wg.Done();
    });
  for (int i = 0; i < 2000 && inside.load() < n; i++) usleep(5000);
  ASSERT_EQ(inside.load(), n);
  auto ran = MakeChan<bool>(1);
  Go([&] { ran.Send(!open.load()); });
  auto got = ran.RecvUntil(DeadlineIn(20s));
  open = true;
  EXPECT_TRUE(got.value) << "no task ran while the workers were held";
  ASSERT_TRUE(wg.WaitUntil(DeadlineIn(20s)));
}

// Every worker computes without parking (so nobody waits in epoll and no
// worker runs dry): a socket read by a thread that is not a worker still
// completes, while they compute.
TEST(Sched, SocketsServedWhileEveryWorkerComputes) {
  if (ThreadTaskMode()) GTEST_SKIP() << "each task has a thread of its own";
  auto ln = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln);
  auto client = net::DialTCP((*ln)->Address().address, DeadlineIn(5s));
  ASSERT_TRUE(client);
  auto server = (*ln)->Accept();
  ASSERT_TRUE(server);
  const int n = RegularWorkers();
  std::atomic<bool> stop{false};
  std::atomic<int> inside{0};
  WaitGroup wg;
  wg.Add(n);
  Release release{stop, wg};
  for (int i = 0; i < n; i++)
    Go([&] {
      inside++;
      auto until = Now() + 20s;
      while (!stop.load() && Now() < until) detail::CpuRelax();
      wg.Done();
    });
  for (int i = 0; i < 2000 && inside.load() < n; i++) usleep(5000);
  ASSERT_EQ(inside.load(), n);
  // The bytes arrive once the read below waits for them (a plain thread:
  // no worker is free to run a task).
  std::thread writer([&] {
    usleep(100000);
    (void)(*client)->Write("ping");
  });
  char buf[8];
  (*server)->SetReadDeadline(DeadlineIn(10s));
  auto r = (*server)->Read(std::span<char>(buf, sizeof buf));
  writer.join();
  const bool computing = inside.load() == n && !stop.load();
  stop = true;
  ASSERT_TRUE(wg.WaitUntil(DeadlineIn(30s)));
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string_view(buf, r.n), "ping");
  EXPECT_TRUE(computing);
}

// From a task, GoNext starts a task that runs before those already queued on
// the worker, as a woken task would; Go queues behind them. The other
// workers compute meanwhile, so one worker runs all of them in its order.
TEST(Sched, GoNextRunsAheadOfQueuedTasks) {
  if (ThreadTaskMode()) GTEST_SKIP() << "each task has a thread of its own";
  const int n = RegularWorkers();
  std::atomic<bool> stop{false};
  std::atomic<int> inside{0};
  WaitGroup wg;
  wg.Add(n - 1);
  Release release{stop, wg};
  for (int i = 0; i < n - 1; i++)
    Go([&] {
      inside++;
      while (!stop.load()) {
      }  // never parks, and is no blocking call either: no spare worker starts
      wg.Done();
    });
  for (int i = 0; i < 4000 && inside.load() < n - 1; i++) usleep(5000);
  auto order = MakeChan<int>(2);
  auto seen = MakeChan<std::pair<int, int>>(1);
  Go([&] {
    Go([&] { order.Send(1); });
    GoNext([&] { order.Send(2); });
    int first = order.RecvUntil(DeadlineIn(20s)).value.value_or(0);
    int second = order.RecvUntil(DeadlineIn(20s)).value.value_or(0);
    seen.Send({first, second});
  });
  auto got = seen.RecvUntil(DeadlineIn(30s));
  const bool held = inside.load() == n - 1;
  stop = true;
  ASSERT_TRUE(wg.WaitUntil(DeadlineIn(30s)));
  ASSERT_TRUE(held) << "the other workers were not all held";
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got.value, std::make_pair(2, 1)) << "the GoNext task ran first";
}

// A task wakes another and then runs on without parking or readying
// anything more, once sleeping in the kernel and once computing: the woken
// task waits in its worker's next slot, which nobody takes while it is
// fresh, and must still be taken by another worker while the waker holds
// its own. A waker held in the kernel gets a spare worker beside it even
// where there is one worker (one CPU); one that computes holds the only
// worker there, as any task that never parks does, so that half needs two.
TEST(Sched, TaskWokenByABusyTaskRunsElsewhere) {
  if (ThreadTaskMode()) GTEST_SKIP() << "each task has a thread of its own";
  for (bool in_kernel : {true, false}) {
    if (!in_kernel && WorkerThreads() < 2)
      GTEST_SKIP() << "one worker (the affinity mask has one CPU): a task that computes holds it, "
                      "and no other worker is there to take the task it woke";
    SCOPED_TRACE(in_kernel ? "waker sleeps in the kernel" : "waker computes");
    for (int round = 0; round < 20; round++) {
      auto wake = MakeChan<Unit>(0);
      std::atomic<bool> ran{false}, waker_done{false};
      WaitGroup wg;
      wg.Add(2);
      Go([&] {
        wake.Recv();
        ran = true;
        wg.Done();
      });
      Go([&] {
        wake.Send(Unit{});  // the receiver is parked by now, or parks soon
        auto until = Now() + 20s;
        while (!ran.load() && Now() < until) {
          if (in_kernel) usleep(200); else detail::CpuRelax();
        }
        waker_done = ran.load();
        wg.Done();
      });
      ASSERT_TRUE(wg.WaitUntil(DeadlineIn(30s)));
      ASSERT_TRUE(waker_done.load()) << "round " << round << ": the woken task waited for its waker";
    }
  }
}

// Many pairs of tasks hand a token back and forth, with short sleeps and
// wakes from plain threads in between, so the workers keep running dry,
// sleeping and being woken (by tasks, by other threads, by timers) in every
// order. A wake lost on any of those paths leaves a pair stuck. With
// `taker`, a plain thread meanwhile takes every CPU and gives them back, in
// bursts of all lengths, so wakes are held back and made later too.
void HandOvers(bool taker) {
  const int kPairs = ThreadTaskMode() ? 16 : 64;
#if defined(__SANITIZE_THREAD__)
  const int kRounds = 100;
#else
  const int kRounds = 1000;
#endif
  std::atomic<int> finished{0};
  WaitGroup wg;
  std::vector<Chan<int>> from_thread;
  for (int p = 0; p < kPairs; p++) from_thread.push_back(MakeChan<int>(0));
  wg.Add(2 * kPairs);
  for (int p = 0; p < kPairs; p++) {
    auto ping = MakeChan<int>(0), pong = MakeChan<int>(p % 2 ? 0 : 1);
    auto outside = from_thread[static_cast<size_t>(p)];
    Go([&, ping, pong, outside, p] {
      int i = 0;
      for (; i < kRounds; i++) {
        if (i % 97 == p % 97) SleepFor(std::chrono::microseconds(50 + p));
        // Now and then the wake comes from a plain thread.
        if (i % 101 == 0 && !outside.RecvUntil(DeadlineIn(20s)).ok()) break;
        if (ping.SendUntil(i, DeadlineIn(20s)) != ChanStatus::kOk) break;
        if (pong.RecvUntil(DeadlineIn(20s)).value != i) break;
      }
      if (i == kRounds) finished++;
      wg.Done();
    });
    Go([&, ping, pong] {
      int i = 0;
      for (; i < kRounds; i++) {
        auto v = ping.RecvUntil(DeadlineIn(20s));
        if (!v.ok()) break;
        if (i % 3 == 0) Yield();
        if (pong.SendUntil(*v.value, DeadlineIn(20s)) != ChanStatus::kOk) break;
      }
      if (i == kRounds) finished++;
      wg.Done();
    });
  }
  std::thread feeder([&] {
    const Deadline until = DeadlineIn(60s);
    for (int i = 0; i <= (kRounds - 1) / 101; i++)
      for (auto& c : from_thread) c.SendUntil(i, until);
  });
  std::atomic<bool> over{false};
  std::thread cpus([&] {
    if (!taker) return;
    for (int i = 0; !over.load(); i++) {
      for (int k = 0; k < WorkerThreads(); k++) TakeCPU();
      if (i % 7 != 0) usleep(static_cast<useconds_t>(i % 500));
      for (int k = 0; k < WorkerThreads(); k++) GiveCPU();
      if (i % 3 == 0) usleep(20);
    }
  });
  bool all = wg.WaitUntil(DeadlineIn(60s));
  over = true;
  feeder.join();
  cpus.join();
  ASSERT_TRUE(all);
  EXPECT_EQ(finished.load(), 2 * kPairs);
}

TEST(Sched, HandOversNeverLoseAWake) { HandOvers(false); }
TEST(Sched, HandOversNeverLoseAWakeWhileCPUsAreTaken) { HandOvers(true); }

// With every CPU taken for good and the one worker left computing, work
// started meanwhile is not stranded behind the held-back wakes: a worker is
// woken for it once it has waited.
TEST(Sched, WorkRunsWhileEveryCPUIsTaken) {
  if (ThreadTaskMode()) GTEST_SKIP() << "each task has a thread of its own";
  if (RegularWorkers() < 2) GTEST_SKIP() << "one worker: the computing task holds it";
  for (int k = 0; k < WorkerThreads(); k++) TakeCPU();
  usleep(20000);  // every worker has stopped spinning and sleeps
  std::atomic<bool> ran{false}, hog_saw{false};
  WaitGroup wg;
  wg.Add(2);
  auto computing = MakeChan<Unit>(1);
  Go([&] {
    computing.Send(Unit{});
    const auto until = Now() + 20s;
    while (!ran.load() && Now() < until) detail::CpuRelax();
    hog_saw = ran.load();
    wg.Done();
  });
  (void)computing.RecvUntil(DeadlineIn(20s));
  Go([&] {
    ran = true;
    wg.Done();
  });
  const bool all = wg.WaitUntil(DeadlineIn(30s));
  for (int k = 0; k < WorkerThreads(); k++) GiveCPU();
  ASSERT_TRUE(all);
  EXPECT_TRUE(hog_saw.load()) << "the task started while the CPUs were taken waited for the computing one";
}

TEST(Sched, WaitGroupReportsExtraDone) {
  WaitGroup wg;
  uint64_t before = WaitGroupMisuses();
  EXPECT_TRUE(wg.Add(1));
  EXPECT_TRUE(wg.Done());
  EXPECT_FALSE(wg.Done());  // one too many
  EXPECT_EQ(wg.Count(), 0);
  EXPECT_EQ(WaitGroupMisuses(), before + 1);
  EXPECT_TRUE(wg.WaitUntil(DeadlineIn(1ms)));
}

TEST(Sched, SleepsAndTimedWaitsInTasks) {
  constexpr int kTasks = 200;
  auto done = MakeChan<Duration>(kTasks);
  for (int i = 0; i < kTasks; i++)
    Go([&] {
      TimePoint t0 = Now();
      SleepFor(20ms);
      auto never = MakeChan<int>(0);
      never.RecvUntil(DeadlineIn(10ms));
      done.Send(Now() - t0);
    });
  for (int i = 0; i < kTasks; i++) {
    auto r = done.RecvUntil(DeadlineIn(20s));
    ASSERT_TRUE(r.ok());
    EXPECT_GE(*r.value, 30ms);
  }
}

// Parent and child contexts dropped without cancel are freed.
TEST(Sched, DroppedContextsAreFreed) {
  std::weak_ptr<int> probe;
  {
    auto [parent, pcancel] = WithCancel(Context::Background());
    auto token = std::make_shared<int>(1);
    probe = token;
    static const int key = 0;
    Context v = WithValue(parent, &key, token);
    auto [child, ccancel] = WithTimeout(v, 1h);
    (void)child;
  }
  EXPECT_TRUE(probe.expired());
}

TEST(Sched, OpenFileLimitRaisedToHard) {
  Go([] {});
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  EXPECT_EQ(rl.rlim_cur, rl.rlim_max);
}

}  // namespace
}  // namespace torvan::base
