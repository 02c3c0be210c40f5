// Queue clients shared under names, so that the queue operations of many
// requests and streams share a bounded set of streaming connections.
//
//   auto pool = NewQueuePool(ctx, {.KillAfter = 60s, .MaxUsage = 10}, cfg);
//   auto c = pool->GetClient("orders-sender");   // connects on the first take
//   (*c)->SendQueueMessage(ctx, msg);
//   pool->ReleaseClient("orders-sender");        // exactly once per take
//   pool->Close();                               // at shutdown
//
// The pool counts the users of each client. A client is idle when nobody
// holds it and its last release lies more than KillAfter back; a watcher task
// wakes every KillAfter and disconnects idle clients, so a client released at
// t goes between one and two KillAfter periods later. Close refuses later
// takes and disconnects only what is idle at that moment: clients in use, or
// released within the last KillAfter, stay (their users still release them;
// the watcher ends with the pool's context).
//
// A take and the watcher's removal of the same name exclude each other
// through the name's shard lock, so a client a caller has just taken is never
// disconnected under it. Two racing first takes of a name each connect; the
// client stored first wins and the other is disconnected at once.
//
// Safe for concurrent use by many tasks. The pool is generic over its client
// (anything with `base::Error Disconnect()`) and a maker of new clients, so
// its behaviour can be exercised without brokers; QueuePool is the pool of
// queue clients.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/go.h"
#include "config/config.h"
#include "pkg/client/queue_client.h"
#include "pkg/cmap/cmap.h"

namespace torvan::pkg::client {

class QueueDirectory;

inline const base::Error ErrPoolShuttingDown = base::Error::New("pool is shutting down, cannot create new clients");
inline const base::Error ErrPoolBadChannelName = base::Error::New("bad channel name, cannot be empty");

struct QueuePoolOptions {
  base::Duration KillAfter = std::chrono::seconds(60);
  uint32_t MaxUsage = 0;  // carried along; the pool does not consult it
  // Handed to every client the pool makes (Options::Queues).
  std::shared_ptr<QueueDirectory> Queues;
};

// One pooled client and its users.
template <class C>
class BasicQueuePoolClient {
 public:
  BasicQueuePoolClient(std::string channel, std::shared_ptr<C> client)
      : Channel(std::move(channel)), Client(std::move(client)) {}

  const std::string Channel;
  const std::shared_ptr<C> Client;

  // Adds a user and hands out the client.
  std::shared_ptr<C> GetClient() {
    usedCounter_.fetch_add(1, std::memory_order_acq_rel);
    return Client;
  }
  // Notes the release time, then drops one user (never below zero, so a
  // stray release cannot make a held client look idle to later takes).
  void ReleaseClient() {
    lastConnect_.store(base::Now().time_since_epoch().count(), std::memory_order_release);
    uint32_t n = usedCounter_.load(std::memory_order_acquire);
    while (n > 0 && !usedCounter_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) {
    }
  }
  // Held by someone, or released no longer than `d` ago.
  bool InUsed(base::Duration d) const {
    if (usedCounter_.load(std::memory_order_acquire) != 0) return true;
    return base::Now() - LastConnect() <= d;
  }
  uint32_t UsedCounter() const { return usedCounter_.load(std::memory_order_acquire); }
  // Takes over the users of an entry it replaces: they give their client
  // back by the same name, so their releases land here.
  void InheritUsers(const BasicQueuePoolClient& old) {
    usedCounter_.fetch_add(old.UsedCounter(), std::memory_order_acq_rel);
  }
  // The last release; the zero time until the first.
  base::TimePoint LastConnect() const {
    return base::TimePoint(base::Duration(lastConnect_.load(std::memory_order_acquire)));
  }

 private:
  std::atomic<int64_t> lastConnect_{0};
  std::atomic<uint32_t> usedCounter_{0};
};

template <class C>
class BasicQueuePool : public std::enable_shared_from_this<BasicQueuePool<C>> {
 public:
  using ClientPtr = std::shared_ptr<C>;
  using Entry = std::shared_ptr<BasicQueuePoolClient<C>>;
  // Makes a connected client for a name; its error is returned by GetClient
  // unchanged and nothing is stored.
  using Maker = std::function<base::Result<ClientPtr>(const std::string& name)>;

  // Use NewBasicQueuePool: the watcher needs the pool's shared handle.
  BasicQueuePool(QueuePoolOptions opts, Maker maker) : opts_(opts), maker_(std::move(maker)) {}
  BasicQueuePool(const BasicQueuePool&) = delete;
  BasicQueuePool& operator=(const BasicQueuePool&) = delete;

  // The client pooled under `name`, connecting one when there is none. Each
  // success is matched by exactly one ReleaseClient(name).
  base::Result<ClientPtr> GetClient(std::string_view name) {
    if (!isUp_.load(std::memory_order_acquire)) return base::Unexpected(ErrPoolShuttingDown);
    if (name.empty()) return base::Unexpected(ErrPoolBadChannelName);
    if (auto c = takeExisting(name)) return c;
    auto made = maker_(std::string(name));
    if (!made) return base::Unexpected(made.error());
    auto fresh = std::make_shared<BasicQueuePoolClient<C>>(std::string(name), *made);
    // Under the name's shard lock: keep a working client stored meanwhile,
    // else ours; either way the taken one counts this user before the lock
    // is let go. Ours replaces a client whose connection was lost.
    Entry replaced;
    Entry kept = poolMap_.Upsert(name, fresh, [&replaced](bool exists, const Entry& inMap, const Entry& added) {
      Entry e = added;
      if (exists && inMap && !inMap->Client->IsLost()) {
        e = inMap;
      } else if (exists && inMap) {
        replaced = inMap;
        added->InheritUsers(*inMap);
      }
      e->GetClient();
      return e;
    });
    if (kept != fresh) (void)fresh->Client->Disconnect();
    // Its users fail on it and give it back by name; nothing works on it
    // any more, so it goes now.
    if (replaced) (void)replaced->Client->Disconnect();
    return kept->Client;
  }

  // Gives one use of `name` back; a name that is not pooled is ignored.
  void ReleaseClient(std::string_view name) {
    auto& s = poolMap_.GetShard(name);
    std::shared_lock l(s.mu);
    auto it = s.items.find(name);
    if (it != s.items.end() && it->second) it->second->ReleaseClient();
  }

  // Names in the pool (not users).
  size_t ClientsCount() const { return poolMap_.Count(); }

  // Refuses later takes, then disconnects the clients idle at this moment.
  void Close() {
    isUp_.store(false, std::memory_order_release);
    Sweep();
  }

  // One watcher pass: removes and disconnects every idle client, testing
  // idleness once more under the name's shard lock. Returns how many went.
  size_t Sweep() {
    std::vector<Entry> candidates;
    auto ch = poolMap_.IterBuffered();
    while (auto t = ch.Recv()) candidates.push_back(std::move(t->Val));
    size_t removed = 0;
    for (const Entry& e : candidates) {
      if (!e || e->InUsed(opts_.KillAfter)) continue;
      bool gone = poolMap_.RemoveCb(e->Channel, [&](const std::string&, const Entry& v, bool exists) {
        return exists && v == e && !v->InUsed(opts_.KillAfter);
      });
      if (!gone) continue;
      (void)e->Client->Disconnect();
      removed++;
    }
    return removed;
  }

  // The pooled record of a name (tests and diagnostics).
  Entry Lookup(std::string_view name) const { return poolMap_.Get(name).value_or(nullptr); }
  bool IsUp() const { return isUp_.load(std::memory_order_acquire); }
  const QueuePoolOptions& Options() const { return opts_; }

  // Starts the watcher on ctx; it holds the pool weakly and ends with ctx.
  void StartWatcher(const base::Context& ctx) {
    std::weak_ptr<BasicQueuePool> weak = this->shared_from_this();
    base::Duration every = opts_.KillAfter;
    base::Go([weak, ctx, every] {
      while (!ctx.Sleep(every)) {
        auto p = weak.lock();
        if (!p) return;
        p->Sweep();
      }
    });
  }

 private:
  ClientPtr takeExisting(std::string_view name) {
    auto& s = poolMap_.GetShard(name);
    std::shared_lock l(s.mu);
    auto it = s.items.find(name);
    // A client whose connection was lost is replaced by the caller.
    if (it == s.items.end() || !it->second || it->second->Client->IsLost()) return nullptr;
    return it->second->GetClient();
  }

  const QueuePoolOptions opts_;
  const Maker maker_;
  cmap::ConcurrentMap<Entry> poolMap_;
  std::atomic<bool> isUp_{true};
};

template <class C>
std::shared_ptr<BasicQueuePool<C>> NewBasicQueuePool(const base::Context& ctx, QueuePoolOptions opts,
                                                     typename BasicQueuePool<C>::Maker maker) {
  auto p = std::make_shared<BasicQueuePool<C>>(opts, std::move(maker));
  p->StartWatcher(ctx);
  return p;
}

using QueuePoolClient = BasicQueuePoolClient<QueueClient>;
using QueuePool = BasicQueuePool<QueueClient>;
using QueuePoolPtr = std::shared_ptr<QueuePool>;

// The options of a new pooled client: identifier "<Host>-queue-pool_client-
// <unique id>", the broker's pipe and token, and MaxInflight and
// PubAckWaitSeconds of the Queue section.
OptionsPtr NewQueuePoolClientOptions(const config::Config& cfg);

// A pool of queue clients made from the configuration (read for Host, the
// Broker pipe and token, and the Queue section); its watcher runs on ctx.
QueuePoolPtr NewQueuePool(const base::Context& ctx, QueuePoolOptions opts, std::shared_ptr<const config::Config> cfg);

}  // namespace torvan::pkg::client
