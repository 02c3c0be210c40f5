// Hooks between the scheduler, the timer service and the network poller
// (internal to base).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/sched.h"

namespace torvan::base::detail {

// Timers (timer.cpp). RunDueTimers fires every due timer and returns the time
// of the next one (kNoDeadline: none); the service thread calls it.
Deadline RunDueTimers();
// A wake-up of parker p at d; the handle cancels it (a wake already on its
// way is harmless: parkers tolerate stray wakes).
struct WakeTimer;
WakeTimer* WakeAt(Parker* p, Deadline d);
void CancelWake(WakeTimer* t);

// The service thread (netpoll.cpp): polls the sockets and runs the timers.
// WakeService makes it look at the timers again (an earlier one was added).
void StartService();
void WakeService();

// Polling by the scheduler's workers (netpoll.cpp). NetpollByWorkers hands
// the sockets over from the service thread for good. One worker at a time
// may own the blocking wait (NetpollTryOwn, then NetPoll(-1), which ends the
// ownership when the wait ends); NetpollBreak ends that wait. NetPoll(0)
// looks without waiting; it returns the events taken, their waiters woken
// (onto the calling worker's queue when `worker`).
void NetpollByWorkers();
bool NetpollTryOwn();
void NetpollDisown();
bool NetpollOwned();
// The workers may wait in epoll and none does.
bool NetpollUnclaimed();
void NetpollBreak();
bool NetpollAnySockets();
int64_t NetpollLastNs();  // when events were last taken (the clock's ns)
int NetPoll(int timeout_ms, bool worker);

// Scheduler (sched.cpp): makes sure the task runtime is up.
void EnsureScheduler();
// Wakes an idle worker, if one sleeps, to look for work and at the sockets.
void WakeWorker();
// (worker number, kernel thread id) of each running worker; empty in the
// thread mode.
std::vector<std::pair<int, pid_t>> WorkerThreadIds();

// The pool of task stacks: free stacks whose memory may be resident (hot)
// and free stacks that hold none (clean). TrimStacks does what the monitor
// does every second (idle: what it does every kStackIdleEvery); tests call
// it to see its effect without waiting for the monitor.
struct StackCounts {
  size_t hot = 0;
  size_t clean = 0;
};
StackCounts StackPoolCounts();
void TrimStacks(bool idle);

}  // namespace torvan::base::detail
