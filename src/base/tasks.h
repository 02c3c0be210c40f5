// The record of live tasks, for diagnostics. Go records each task under the
// place of its call (file, line, function) until the task ends; a parked task
// also says what it waits on (a channel, a lock, network I/O, ...). The record
// costs one list insert at the start of a task and one removal at its end.
//
// Safe for concurrent use from any thread or task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace torvan::base {

struct TaskInfo {
  uint64_t id = 0;
  std::string site;   // "file:line function" of the Go call
  std::string state;  // "running on worker N", "runnable", "waiting on a channel", ...
};

// The live tasks, oldest first within no particular order across shards.
std::vector<TaskInfo> Tasks();

// Turns the record on or off for the tasks started from now on (it is on by
// default; off serves only to measure its cost).
void SetTaskRecording(bool on);

// A text dump of the process: each thread's native backtrace (taken on a
// signal to that thread, symbols resolved afterwards; a thread that does not
// answer within a short time is listed without one), then every task.
// Writes at most `size` bytes into buf and returns how many it wrote: a
// result equal to `size` means the dump may have been cut, so ask again with
// a bigger buffer. Runs its waits through Blocking; one dump at a time.
size_t AllStacks(char* buf, size_t size);

}  // namespace torvan::base
