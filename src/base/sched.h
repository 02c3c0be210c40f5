// The task scheduler's parking layer, used by every waiting primitive of the
// runtime (channels, locks, timers, the network poller).
//
// A parker belongs to one task, or to one thread that is not running a task
// (main, a library's own thread). Park() waits until some other side calls
// Unpark() on it; a task parks by switching to its worker, which then runs
// other tasks, a thread blocks on a futex. Each parker holds at most one
// pending wake: an Unpark before the Park makes that Park return at once.
// Wakes may be spurious (a stale Unpark from an earlier wait), so callers park
// in a loop on their own condition:
//
//   w.parker = detail::CurrentParker();
//   publish(&w);                         // a waker will set w.done, then Unpark
//   while (!w.done.load(std::memory_order_acquire)) detail::Park();
//
// Parkers are never freed (their memory is reused by later tasks and threads),
// so a waker may call Unpark on a parker whose owner has moved on.
#pragma once

#include <functional>

#include "base/clock.h"

namespace torvan::base::detail {

struct Parker;

Parker* CurrentParker();
// `why` names what the task waits on while parked ("a channel", "a lock"),
// for the task dump; a static text, or null for no reason given.
void Park(const char* why = nullptr);
// Parks until woken or until `d` passes (kNoDeadline: no limit). Returns false
// when it returned because the deadline passed.
bool ParkUntil(Deadline d, const char* why = nullptr);
void Unpark(Parker* p);

// True on a worker thread inside a task (the code may park its task).
bool InTask();
// True inside a task whose worker has other tasks ready to run after it
// (its next slot or its queue). A wait that would spin for a partner then
// parks at once: the partner may be one of them, and cannot run until this
// task lets go of the worker.
bool WorkerHasReady();

// Runs fn(arg) on the blocking pool while the calling task parks; inline when
// the caller is not a task.
void RunBlocking(void (*fn)(void*), void* arg);
// Starts fn on the blocking pool without waiting for it; false when no thread
// could take it (fn is left as it was).
bool GoBlocking(std::function<void()>& fn);

}  // namespace torvan::base::detail
