// The logger's output descriptor (standard error) without waits: a record
// goes straight to the descriptor when nothing is queued and the descriptor
// takes it at once; otherwise it is queued in memory and one writer task
// writes the queue out. A slow reader of standard error (a full pipe) then
// holds that writer, never the task or thread that logs.
//
//   auto out = std::make_shared<OutputQueue>(2);
//   out->Write(record);                               // never waits
//   out->Flush(base::DeadlineIn(std::chrono::seconds(2)));
//
// The queue holds at most kQueueBytes. A record that finds it full is
// dropped and counted, and so is every later one until the writer has taken
// the queue; right after the records it took, the writer writes one record
// "dropped N log lines" (made by the notice function), so the gap shows where
// it happened.
//
// Safe for concurrent use by many tasks and by threads that are not tasks.
// The writer is a task started when the first record is queued and ending
// when the queue is empty; its writes go through base::Blocking, so while
// the descriptor does not take bytes one blocking-pool thread waits in the
// kernel, and no worker. The writer holds the queue alive (it is made with
// std::make_shared), so dropping the last reference never waits for it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/sync.h"

namespace torvan::pkg::logging {

namespace base = torvan::base;

class OutputQueue : public std::enable_shared_from_this<OutputQueue> {
 public:
  // The notice for n dropped records: one whole record, newline included.
  using NoticeFn = std::function<std::string(uint64_t n)>;

  // `fd` stays the caller's; it is not closed.
  explicit OutputQueue(int fd, NoticeFn notice = {});
  ~OutputQueue();
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  // Writes or queues one record. `must` records (the last one of a process
  // that ends) are queued even past the bound.
  void Write(std::string_view rec, bool must = false);
  // Waits until every record queued so far is written (or failed), or until
  // the deadline: false then.
  bool Flush(base::Deadline d);
  // Takes no record from now on, not even one that must go out: what was
  // queued before still goes out (Flush waits for it). For a process that
  // ends with a line of its own written after that, which must stay the
  // last one although its tasks still log.
  void Seal();

  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // Records that could not go straight to the descriptor.
  uint64_t Queued() const { return queued_.load(std::memory_order_relaxed); }

  static constexpr size_t kQueueBytes = 4u << 20;

 private:
  // Writes as much of p as the descriptor takes without waiting; the count.
  size_t TryWrite(std::string_view p);
  void Drain();

  const int fd_;
  int nb_fd_ = -1;  // a non-blocking description of the same file, when one was opened
  enum class Direct { kWrite, kSend, kReopened, kNone } direct_ = Direct::kNone;
  NoticeFn notice_;

  base::Mutex mu_;
  base::CondVar idle_;
  std::string q_;         // whole records, in order
  bool writing_ = false;  // the writer task runs
  bool sealed_ = false;   // Seal was called
  uint64_t pending_ = 0;  // dropped since the writer last took the queue
  std::atomic<uint64_t> dropped_{0}, queued_{0};
};

}  // namespace torvan::pkg::logging
