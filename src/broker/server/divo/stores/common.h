// The generic bases the concrete stores derive from. They supply the default
// behaviour of every operation a concrete store does not override:
//
//   class            inherited by
//   genericStore     memory root store: all but CreateChannel; file root
//                    store: GetChannelLimits, Name, SetLimits (its
//                    DeleteChannel calls deleteChannel, its Close close); SQL
//                    root store: GetChannelLimits, Name, SetLimits, close
//   genericMsgStore  FirstAndLastSequence, FirstSequence, LastSequence, State
//                    (and Flush for the memory store)
//   genericSubStore  memory sub store: Close, CreateSub, DeleteSub, Flush,
//                    UpdateSub; clustered sub store: Close, DeleteSub, Flush
//
// The concrete stores set the fields of genericMsgStore and genericSubStore
// themselves when they create a channel (or with their init helpers).
//
// Locking: every object has its own reader/writer lock `mu`. Queries take it
// shared, changes exclusively. Methods named in lower case are the unlocked
// bodies: Requires: the caller holds `mu` as stated for each.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include "base/sync.h"
#include "broker/server/divo/logger/logger.h"
#include "broker/server/divo/stores/store.h"
#include "broker/server/divo/util/sublist.h"

namespace torvan::broker::server::divo::stores {

using logger::Logger;
using logger::LoggerPtr;

// The wall clock in nanoseconds since the Unix epoch (message time stamps).
int64_t nowNanos();

class commonStore {
 protected:
  mutable base::RWMutex mu;
  bool closed = false;  // set once by Close
  LoggerPtr log;
};

class genericStore : public Store, protected commonStore {
 public:
  Result<ClientPtr> AddClient(const spb::ClientInfo& info) override;
  Error Close() override;
  Error DeleteChannel(const std::string& channel) override;
  Error DeleteClient(const std::string& clientID) override { return {}; }
  std::optional<ChannelLimits> GetChannelLimits(const std::string& channel) override;
  Result<bool> GetExclusiveLock() override { return base::Unexpected(NotSupportedError); }
  Error Init(const spb::ServerInfo& info) override { return {}; }
  std::string Name() override { return name; }
  Result<RecoveredStatePtr> Recover() override { return RecoveredStatePtr(); }
  Error SetLimits(const StoreLimits& limits) override;

 protected:
  // Applies setLimits to `limits` (the defaults when null), then keeps the
  // logger and starts an empty channel map. On failure the store is not used.
  Error init(std::string name, LoggerPtr log, const StoreLimits* limits);
  // Deep-copies the limits, builds the copy, indexes its per-channel entries
  // in a fresh trie and keeps the copy without them. Requires: mu held
  // exclusively (or the store not yet shared).
  Error setLimits(const StoreLimits& limits);
  // The limits that apply to the name: the most specific matching entry,
  // else the global limits. Requires: mu held.
  ChannelLimits getChannelLimits(const std::string& channel) const;
  // Closes the channel's message store, then its subscription store, and
  // forgets the channel; a failure keeps it registered and is returned (the
  // message store's first). Requires: mu held exclusively.
  Error deleteChannel(const std::string& channel);
  // Closes every channel's subscription, then message store, and returns the
  // first failure. Requires: mu held exclusively.
  Error close();

  StoreLimits limits;  // MaxChannels and the global limits; no entries
  std::shared_ptr<util::Sublist<ChannelLimitsPtr>> sublist;  // built per-channel entries
  std::string name;
  std::unordered_map<std::string, ChannelPtr> channels;
};

class genericMsgStore : public MsgStore, protected commonStore {
 public:
  Error Close() override { return {}; }
  Error Empty() override { return {}; }
  Result<FirstAndLast> FirstAndLastSequence() override;
  Result<MsgPtr> FirstMsg() override { return MsgPtr(); }
  Result<uint64_t> FirstSequence() override;
  Error Flush() override { return {}; }
  Result<uint64_t> GetSequenceFromTimestamp(int64_t timestamp) override { return uint64_t{0}; }
  Result<MsgPtr> LastMsg() override { return MsgPtr(); }
  Result<uint64_t> LastSequence() override;
  Result<MsgPtr> Lookup(uint64_t seq) override { return MsgPtr(); }
  Result<MsgStoreState> State() override;
  Result<uint64_t> Store(MsgPtr m) override { return uint64_t{0}; }

 protected:
  // Sets the channel name, limits and logger.
  void init(std::string subject, LoggerPtr log, const MsgStoreLimits& limits);
  // Nanoseconds until a message stamped `timestamp` reaches MaxAge; 0 when
  // it already has.
  int64_t msgExpireIn(int64_t timestamp) const;

  MsgStoreLimits limits;
  std::string subject;
  uint64_t first = 0;  // 0 while nothing was ever stored
  uint64_t last = 0;
  int64_t totalCount = 0;
  uint64_t totalBytes = 0;
  bool hitLimit = false;  // the limits warning was logged
};

// V is the per-subscription value a concrete store keeps (empty by default).
template <typename V = std::monostate>
class genericSubStore : public SubStore, protected commonStore {
 public:
  Error AckSeqPending(uint64_t subid, uint64_t seqno) override { return {}; }
  Error AddSeqPending(uint64_t subid, uint64_t seqno) override { return {}; }
  Error Close() override { return {}; }
  Error CreateSub(spb::SubState& sub) override {
    std::unique_lock g(mu);
    return createSub(sub);
  }
  Error DeleteSub(uint64_t subid) override {
    std::unique_lock g(mu);
    subs.erase(subid);
    return {};
  }
  Error Flush() override { return {}; }
  Error UpdateSub(const spb::SubState& sub) override { return {}; }

 protected:
  void init(LoggerPtr l, const SubStoreLimits& lim) {
    log = std::move(l);
    limits = lim;
  }
  // Checks the limit, then gives the subscription the next ID and records it
  // with an empty value. Requires: mu held exclusively.
  Error createSub(spb::SubState& sub) {
    if (limits.MaxSubscriptions > 0 && static_cast<int64_t>(subs.size()) >= limits.MaxSubscriptions)
      return TooManySubscriptionsError;
    sub.ID = ++maxSubID;
    subs.insert_or_assign(sub.ID, V{});
    return {};
  }

  SubStoreLimits limits;
  std::unordered_map<uint64_t, V> subs;
  uint64_t maxSubID = 0;  // highest ID handed out; IDs are never reused
};

}  // namespace torvan::broker::server::divo::stores
