// Task runtime load program: runs each measurement in the coroutine mode and
// in the thread mode (itself again, with TORVAN_TASKS set) and prints both
// side by side.
//
//   bench_runtime            both modes, one table
//   bench_runtime --one      the current mode only (used by the table)
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/go.h"
#include "base/sync.h"
#include "base/tasks.h"
#include "base/timer.h"

using namespace torvan::base;

namespace {

double Secs(TimePoint a, TimePoint b) { return std::chrono::duration<double>(b - a).count(); }

// Resident size of this process in KiB, or 0 when the status file can't be opened.
long RssKiB() {
  long kb = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::strncmp(line, "VmRSS:", 6) == 0) kb = std::atol(line + 6);
    std::fclose(f);
  }
  return kb;
}

// RunMode in the parent process splits this line at its first '=', so a name must not contain one.
void Report(const char* name, double v) { std::printf("%s=%.3f\n", name, v); }

double SpawnJoinMs(int n) {
  WaitGroup wg;
  // The whole count is added before the first Go, so Wait can't return while tasks are still being
  // spawned.
  wg.Add(n);
  TimePoint t0 = Now();
  for (int i = 0; i < n; i++) Go([&] { wg.Done(); });
  wg.Wait();
  return Secs(t0, Now()) * 1000;
}

void SpawnJoin(int n) { Report("spawn_join_100k_ms", SpawnJoinMs(n)); }

// The task record's cost on a spawn: the same spawns with the record on and
// off, in turns, the best of each.
void SpawnRecorded(int n) {
  double on = 1e18, off = 1e18;
  for (int round = 0; round < 5; round++) {
    // Recording goes off first and on second, so it is left on for the measurements that follow.
    SetTaskRecording(false);
    off = std::min(off, SpawnJoinMs(n));
    SetTaskRecording(true);
    on = std::min(on, SpawnJoinMs(n));
  }
  Report("spawn_100k_recorded_ms", on);
  Report("spawn_100k_unrecorded_ms", off);
  // Milliseconds to nanoseconds per task: 12 ms more over 100,000 tasks is 120 ns. Noise can make
  // it negative.
  Report("spawn_record_ns_per_task", (on - off) * 1e6 / n);
}

void IdleMemory(int n) {
  auto gate = MakeChan<Unit>(0);
  std::atomic<int> up{0};
  WaitGroup wg;
  wg.Add(n);
  long before = RssKiB();
  for (int i = 0; i < n; i++)
    Go([&] {
      up++;
      gate.Recv();
      wg.Done();
    });
  while (up.load() < n) SleepFor(5ms);
  // A task counts itself in up before it blocks, so the last ones may still be on their way into
  // Recv; the pause lets them park before memory is read.
  SleepFor(50ms);
  long after = RssKiB();
  Report("rss_per_idle_task_kib", static_cast<double>(after - before) / n);
  // Nothing is sent on gate: closing it is what releases the tasks, and Wait keeps the locals they
  // refer to alive until then.
  gate.Close();
  wg.Wait();
}

void PingPong(int rounds) {
  auto a = MakeChan<int>(0), b = MakeChan<int>(0);
  auto done = MakeChan<Unit>(1);
  Go([&] {
    for (int i = 0; i < rounds; i++) b.Send(*a.Recv());
  });
  TimePoint t0;
  Go([&] {
    for (int i = 0; i < rounds; i++) {
      a.Send(i);
      b.Recv();
    }
    done.Send(Unit{});
  });
  t0 = Now();
  done.Recv();
  Report("pingpong_rtt_us", Secs(t0, Now()) * 1e6 / rounds);
}

// The sender waits on back after each message, so one case at most is ready per Select. i = 0 goes
// to b and Select gives 1; i = 1 goes to a and gives 0.
void SelectTwo(int rounds) {
  auto a = MakeChan<int>(0), b = MakeChan<int>(0), back = MakeChan<int>(0);
  auto done = MakeChan<Unit>(1);
  Go([&] {
    for (int i = 0; i < rounds; i++) {
      Chan<int>::RecvCase ra(a), rb(b);
      int r = Select({&ra, &rb});
      back.Send(r);
    }
  });
  TimePoint t0 = Now();
  Go([&] {
    for (int i = 0; i < rounds; i++) {
      (i & 1 ? a : b).Send(i);
      back.Recv();
    }
    done.Send(Unit{});
  });
  done.Recv();
  Report("select2_rtt_us", Secs(t0, Now()) * 1e6 / rounds);
}

void ContendedMutex(int tasks, int each) {
  Mutex mu;
  long counter = 0;
  WaitGroup wg;
  wg.Add(tasks);
  TimePoint t0 = Now();
  for (int t = 0; t < tasks; t++)
    Go([&] {
      for (int i = 0; i < each; i++) {
        std::lock_guard l(mu);
        counter++;
      }
      wg.Done();
    });
  wg.Wait();
  // Wall time over all increments together: 8 tasks of 100,000 in 40 ms give 50 ns.
  Report("mutex_contended_ns_per_op", Secs(t0, Now()) * 1e9 / (static_cast<double>(tasks) * each));
}

int RunOne() {
  SpawnJoin(100000);
  SpawnRecorded(100000);
  IdleMemory(ThreadTaskMode() ? 5000 : 20000);
  PingPong(100000);
  SelectTwo(100000);
  ContendedMutex(8, 100000);
  return 0;
}

std::map<std::string, std::string> RunMode(const char* self, const char* mode) {
  std::map<std::string, std::string> out;
  // With --one the child measures and prints instead of starting children of its own.
  std::string cmd = std::string("TORVAN_TASKS=") + mode + " '" + self + "' --one";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char line[256];
  while (std::fgets(line, sizeof line, p)) {
    std::string l(line);
    auto eq = l.find('=');
    if (eq == std::string::npos) continue;
    // Cuts the newline off: in "a=1.5\n" eq is 1 and the last other character is at 4, so 3
    // characters are taken, "1.5".
    out[l.substr(0, eq)] = l.substr(eq + 1, l.find_last_not_of("\n") - eq);
  }
  pclose(p);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--one") == 0) return RunOne();
  auto co = RunMode(argv[0], "coroutines");
  auto th = RunMode(argv[0], "threads");
  std::printf("%-28s %14s %14s\n", "measure", "coroutines", "threads");
  // The rows are the coroutine run's, sorted by name; a measure the thread run lacks shows "-".
  for (auto& [k, v] : co) std::printf("%-28s %14s %14s\n", k.c_str(), v.c_str(), th.count(k) ? th[k].c_str() : "-");
  return 0;
}
