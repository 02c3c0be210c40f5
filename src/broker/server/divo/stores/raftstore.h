// The store of a clustered streaming server. The raft log carries clients and
// subscriptions from node to node, so RaftStore keeps only what the wrapped
// store holds of messages and the server record: it stores no client, gives
// every channel an in-memory RaftSubStore in place of the wrapped store's
// subscription store (which is closed at once), and drops the clients and
// subscriptions the wrapped store recovers.
//
// Concurrency: safe for concurrent use by many tasks. The wrapper's lock
// serialises CreateChannel and Recover; the operations passed on rely on the
// wrapped store's own locking.
#pragma once

#include <memory>
#include <string>

#include "base/sync.h"
#include "broker/server/divo/stores/common.h"
#include "broker/server/divo/stores/store.h"

namespace torvan::broker::server::divo::stores {

// Subscription IDs only, for the limit and the numbering. A given ID is kept
// so that every node numbers a replicated subscription as its leader did.
class RaftSubStore final : public genericSubStore<> {
 public:
  RaftSubStore(LoggerPtr log, const SubStoreLimits& lim, uint64_t maxID) {
    init(std::move(log), lim);
    maxSubID = maxID;
  }
  // An ID already registered changes nothing (even at the limit); else the
  // limit applies; ID 0 gets the next free number.
  Error CreateSub(spb::SubState& sub) override;
};

class RaftStore final : public Store {
 public:
  RaftStore(StorePtr inner, LoggerPtr log) : inner(std::move(inner)), log(std::move(log)) {}
  Result<ClientPtr> AddClient(const spb::ClientInfo& info) override { return std::make_shared<Client>(info); }
  Error Close() override { return inner->Close(); }
  Result<ChannelPtr> CreateChannel(const std::string& channel) override;
  Error DeleteChannel(const std::string& channel) override { return inner->DeleteChannel(channel); }
  Error DeleteClient(const std::string& clientID) override { return {}; }
  std::optional<ChannelLimits> GetChannelLimits(const std::string& channel) override {
    return inner->GetChannelLimits(channel);
  }
  Result<bool> GetExclusiveLock() override { return inner->GetExclusiveLock(); }
  Error Init(const spb::ServerInfo& info) override { return inner->Init(info); }
  std::string Name() override { return "RAFT_" + inner->Name(); }
  Result<RecoveredStatePtr> Recover() override;
  Error SetLimits(const StoreLimits& limits) override { return inner->SetLimits(limits); }

  const StorePtr& Inner() const { return inner; }

 private:
  // Requires: mu held.
  std::shared_ptr<RaftSubStore> replaceSubStore(const std::string& channel, const std::shared_ptr<SubStore>& old,
                                                uint64_t maxID);

  base::Mutex mu;
  StorePtr inner;
  LoggerPtr log;
};

}  // namespace torvan::broker::server::divo::stores
