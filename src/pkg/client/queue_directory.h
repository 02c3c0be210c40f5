// What one node's engine knows about its queues beyond the messages: whether
// a queue's channel exists in the streaming server, and how many clients
// read each queue now.
//
//   auto dir = std::make_shared<QueueDirectory>([&](std::string_view q) { return server.HasChannel(...); });
//   auto mark = dir->Reading("jobs");   // the pull, peek or stream runs
//   dir->Readers("jobs");               // 1
//   mark.reset();                       // 0
//
// A subscription to a channel creates it, so a reader asks Exists first and
// only subscribes to a queue that some send has made; a queue nobody ever
// sent to reads as an empty queue and stays unknown everywhere.
//
// The lookup is asked on every read (an in-process map look-up, no round
// trip): a cache of known names would go stale when the streaming server
// removes an inactive channel on its own, and the next read would make the
// channel again.
//
// Safe for concurrent use by many tasks. A reader mark may outlive the
// directory's other owners; its end still counts down.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/sync.h"

namespace torvan::pkg::client {

class QueueDirectory : public std::enable_shared_from_this<QueueDirectory> {
 public:
  // Whether the queue (its name without the channel prefix) has a channel.
  // Called from the readers' tasks; it must not block.
  using Lookup = std::function<bool(std::string_view queue)>;

  // Without a lookup every queue counts as existing.
  explicit QueueDirectory(Lookup exists = nullptr) : exists_(std::move(exists)) {}

  bool Exists(std::string_view queue) const { return !exists_ || exists_(queue); }

  // Counts one reader of `queue` until the returned mark is released.
  std::shared_ptr<void> Reading(std::string_view queue) {
    {
      std::lock_guard l(mu_);
      auto it = readers_.find(queue);
      if (it == readers_.end()) it = readers_.emplace(std::string(queue), 0).first;
      it->second++;
    }
    struct Mark {
      Mark(std::shared_ptr<QueueDirectory> d, std::string q) : dir(std::move(d)), queue(std::move(q)) {}
      Mark(const Mark&) = delete;
      Mark& operator=(const Mark&) = delete;
      ~Mark() { dir->leave(queue); }
      const std::shared_ptr<QueueDirectory> dir;
      const std::string queue;
    };
    return std::make_shared<Mark>(shared_from_this(), std::string(queue));
  }

  // The readers of `queue` now.
  int Readers(std::string_view queue) const {
    std::lock_guard l(mu_);
    auto it = readers_.find(queue);
    return it == readers_.end() ? 0 : it->second;
  }

 private:
  void leave(const std::string& queue) {
    std::lock_guard l(mu_);
    auto it = readers_.find(queue);
    if (it == readers_.end()) return;
    if (--it->second <= 0) readers_.erase(it);  // no entry stays for a queue nobody reads
  }

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  const Lookup exists_;
  mutable base::Mutex mu_;
  std::unordered_map<std::string, int, Hash, std::equal_to<>> readers_;
};

using QueueDirectoryPtr = std::shared_ptr<QueueDirectory>;

}  // namespace torvan::pkg::client
