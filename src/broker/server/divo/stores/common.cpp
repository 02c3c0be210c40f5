/*
 * Implements the shared parts of the stores: a root store that keeps limits and a channel map, and
 * a message store that answers queries from its counters. Limits pass through setLimits, which
 * builds a trie of the per-channel entries; getChannelLimits later matches names against it. The
 * public methods take the object's lock and the lower-case ones run under it, so a derived class
 * already holding the lock must call the latter.
 */
#include "broker/server/divo/stores/common.h"

#include <chrono>

namespace torvan::broker::server::divo::stores {

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- genericStore ----

Error genericStore::init(std::string n, LoggerPtr l, const StoreLimits* lim) {
  // Limits come first because they can be rejected; name, logger and channels are then left as
  // they were.
  if (Error err = setLimits(lim ? *lim : DefaultStoreLimits())) return err;
  name = std::move(n);
  log = std::move(l);
  channels.clear();
  return {};
}

Error genericStore::setLimits(const StoreLimits& lim) {
  // Build works on a copy, and the members are replaced only once it has succeeded, so rejected
  // limits leave the current ones in force.
  StoreLimits copy = lim.Clone();
  if (Error err = copy.Build()) return err;
  auto sl = std::make_shared<util::Sublist<ChannelLimitsPtr>>();
  // Build accepted every name, so insertion cannot fail.
  for (const auto& [channel, cl] : copy.PerChannel) (void)sl->Insert(channel, cl);
  copy.PerChannel.clear();
  limits = std::move(copy);
  sublist = std::move(sl);
  return {};
}

Error genericStore::SetLimits(const StoreLimits& lim) {
  std::unique_lock g(mu);
  return setLimits(lim);
}

ChannelLimits genericStore::getChannelLimits(const std::string& channel) const {
  if (sublist) {
    auto r = sublist->Match(channel);
    if (!r->empty()) return *r->back();
  }
  return limits.Global();
}

std::optional<ChannelLimits> genericStore::GetChannelLimits(const std::string& channel) {
  // The trie's Match may fill its cache: it has its own lock, taken after
  // this one.
  std::shared_lock g(mu);
  // A name that is not a registered channel gets no limits, even if an entry or the global limits
  // would match it.
  if (!channels.contains(channel)) return std::nullopt;
  return getChannelLimits(channel);
}

Result<ClientPtr> genericStore::AddClient(const spb::ClientInfo& info) { return std::make_shared<Client>(info); }

Error genericStore::deleteChannel(const std::string& channel) {
  auto it = channels.find(channel);
  if (it == channels.end()) return NotFoundError;
  const ChannelPtr& c = it->second;
  // Both stores are closed before either error is looked at, so a failing message store does not
  // leave the subscription store open.
  Error merr = c->Msgs ? c->Msgs->Close() : Error();
  Error serr = c->Subs ? c->Subs->Close() : Error();
  if (merr) return merr;
  if (serr) return serr;
  channels.erase(it);
  return {};
}

Error genericStore::DeleteChannel(const std::string& channel) {
  std::unique_lock g(mu);
  return deleteChannel(channel);
}

Error genericStore::close() {
  Error first;
  for (auto& [n, c] : channels) {
    // A failure does not end the loop; the remaining stores still get closed and only the first
    // error is kept.
    if (c->Subs) {
      Error err = c->Subs->Close();
      if (err && !first) first = err;
    }
    if (c->Msgs) {
      Error err = c->Msgs->Close();
      if (err && !first) first = err;
    }
  }
  return first;
}

Error genericStore::Close() {
  std::unique_lock g(mu);
  // A repeated Close does nothing and reports success, even when the first one returned an error.
  if (closed) return {};
  closed = true;
  return close();
}

// ---- genericMsgStore ----

void genericMsgStore::init(std::string s, LoggerPtr l, const MsgStoreLimits& lim) {
  subject = std::move(s);
  log = std::move(l);
  limits = lim;
}

int64_t genericMsgStore::msgExpireIn(int64_t timestamp) const {
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // With a stamp of 100, a MaxAge of 50 and the clock at 130 this gives 20; at 160 it would be -10
  // and becomes 0.
  const int64_t in = timestamp + limits.MaxAge.count() - now;
  return in < 0 ? 0 : in;
}

Result<FirstAndLast> genericMsgStore::FirstAndLastSequence() {
  std::shared_lock g(mu);
  // Both ends are read under one lock, so they belong to the same moment; separate calls to
  // FirstSequence and LastSequence do not promise that.
  return FirstAndLast{first, last};
}

Result<uint64_t> genericMsgStore::FirstSequence() {
  std::shared_lock g(mu);
  return first;
}

Result<uint64_t> genericMsgStore::LastSequence() {
  std::shared_lock g(mu);
  return last;
}

Result<MsgStoreState> genericMsgStore::State() {
  std::shared_lock g(mu);
  return MsgStoreState{totalCount, totalBytes};
}

}  // namespace torvan::broker::server::divo::stores
