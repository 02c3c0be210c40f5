/*
 * Replaces the wrapped store's subscription stores with in-memory ones that track IDs alone.
 * CreateChannel and Recover both go through replaceSubStore, which closes the old store and seeds
 * the numbering with the highest ID known so far. CreateSub then counts on from that seed.
 */
#include "broker/server/divo/stores/raftstore.h"

#include <algorithm>

namespace torvan::broker::server::divo::stores {

Error RaftSubStore::CreateSub(spb::SubState& sub) {
  std::unique_lock g(mu);
  if (sub.ID != 0 && subs.contains(sub.ID)) return {};
  if (limits.MaxSubscriptions > 0 && static_cast<int64_t>(subs.size()) >= limits.MaxSubscriptions)
    return TooManySubscriptionsError;
  if (sub.ID == 0)
    sub.ID = ++maxSubID;
  else
    maxSubID = std::max(maxSubID, sub.ID);
  subs.insert_or_assign(sub.ID, std::monostate{});
  return {};
}

std::shared_ptr<RaftSubStore> RaftStore::replaceSubStore(const std::string& channel,
                                                         const std::shared_ptr<SubStore>& old, uint64_t maxID) {
  if (old) (void)old->Close();
  SubStoreLimits lim;
  if (auto cl = inner->GetChannelLimits(channel)) lim = static_cast<const SubStoreLimits&>(*cl);
  return std::make_shared<RaftSubStore>(log, lim, maxID);
}

Result<ChannelPtr> RaftStore::CreateChannel(const std::string& channel) {
  std::lock_guard g(mu);
  auto c = inner->CreateChannel(channel);
  if (!c) return c;
  (*c)->Subs = replaceSubStore(channel, (*c)->Subs, 0);
  return c;
}

Result<RecoveredStatePtr> RaftStore::Recover() {
  std::lock_guard g(mu);
  auto st = inner->Recover();
  if (!st || !*st) return st;
  for (auto& [name, rc] : (*st)->Channels) {
    // Must be computed before the list is cleared below: recovered IDs 3 and 7 give 7, so the next
    // subscription gets 8.
    uint64_t maxID = 0;
    for (const auto& rs : rc->Subscriptions)
      if (rs && rs->Sub) maxID = std::max(maxID, rs->Sub->ID);
    if (rc->Channel) rc->Channel->Subs = replaceSubStore(name, rc->Channel->Subs, maxID);
    rc->Subscriptions.clear();
  }
  (*st)->Clients.clear();
  return st;
}

}  // namespace torvan::broker::server::divo::stores
