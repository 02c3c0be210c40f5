// The memory store ("MEMORY"): channels, messages and subscriptions in the
// process's memory only; nothing survives a restart. The root store is the
// generic one with its own CreateChannel; each channel has a MemoryMsgStore
// and a MemorySubStore.
//
// MemoryMsgStore keeps the very records it is given, in sequence order, and
// hands them back to readers. Byte totals are the sum of the encoded sizes,
// with no per-message overhead. With an age limit, one timer per channel is
// armed for the exact expiry time of the oldest message (never polling) and
// dropped once the store is empty; Close waits for an expiry under way.
// None of its operations fails.
//
// Sequences: the server stores consecutive sequences. A gap (a sequence more
// than one above the last) is accepted and kept as a gap: lookups of missing
// sequences return nothing, the first sequence always names a stored message
// while there is one, and the limit, expiry and time-search paths step over
// the gap without walking it.
//
// Create message stores only through the root store's CreateChannel (they
// must be owned by a shared_ptr: the expiry timer holds a weak reference).
#pragma once

#include <deque>
#include <memory>
#include <string>

#include "base/go.h"
#include "base/timer.h"
#include "broker/server/divo/stores/common.h"

namespace torvan::broker::server::divo::stores {

class MemoryStore final : public genericStore {
 public:
  // The generic initialisation with the name "MEMORY"; fails when the limits
  // (the defaults when null) do not pass their checks.
  static Result<std::shared_ptr<MemoryStore>> New(LoggerPtr log, const StoreLimits* limits = nullptr);
  // AlreadyExistsError, then TooManyChannelsError.
  Result<ChannelPtr> CreateChannel(const std::string& channel) override;

 private:
  MemoryStore() = default;
};

inline Result<std::shared_ptr<MemoryStore>> NewMemoryStore(LoggerPtr log, const StoreLimits* limits = nullptr) {
  return MemoryStore::New(std::move(log), limits);
}

class MemoryMsgStore final : public genericMsgStore, public std::enable_shared_from_this<MemoryMsgStore> {
 public:
  MemoryMsgStore(std::string subject, LoggerPtr log, const MsgStoreLimits& limits);
  ~MemoryMsgStore() override;

  Result<uint64_t> Store(MsgPtr m) override;
  Result<MsgPtr> Lookup(uint64_t seq) override;
  Result<MsgPtr> FirstMsg() override;
  Result<MsgPtr> LastMsg() override;
  Result<uint64_t> GetSequenceFromTimestamp(int64_t timestamp) override;
  Error Empty() override;
  Error Close() override;

  // For tests: whether an age timer is armed.
  bool hasAgeTimer() const;

 private:
  // Requires: mu held (shared is enough).
  MsgPtr lookup(uint64_t seq) const;
  // Drops the oldest message. Requires: mu held exclusively; a message stored.
  void removeFirstMsg();
  // Arms a new age timer for `in` ns. Requires: mu held exclusively; no timer.
  void armAgeTimer(int64_t in);
  // Stops the age timer, if any. Requires: mu held exclusively.
  void stopAgeTimer();
  // The timer's callback; `gen` tells a stale callback from the current one.
  void expireMsgs(uint64_t gen);

  // One stored message with the fields the searches read, kept beside the
  // pointer so that a binary search touches no message record.
  struct Entry {
    MsgPtr msg;
    uint64_t seq;
    int64_t timestamp;
    uint64_t size;  // encoded size, counted in totalBytes
  };
  // The stored messages, oldest first, strictly increasing sequences
  // (consecutive unless a caller left gaps).
  std::deque<Entry> msgs;
  base::Timer ageTimer;  // armed or due while set
  uint64_t timerGen = 0;  // bumped whenever a timer is armed or stopped
  // 1 while an age timer is armed or its callback is due; Close waits on it.
  base::WaitGroup wg;
};

// The generic subscription store; sent and acknowledged sequences live only
// in the server's memory.
class MemorySubStore final : public genericSubStore<> {
 public:
  MemorySubStore(LoggerPtr log, const SubStoreLimits& limits) { init(std::move(log), limits); }
};

}  // namespace torvan::broker::server::divo::stores
