// One internal client that many tasks share, replaced when its connection
// is lost.
//
//   auto shared = std::make_shared<SharedClient<RivuClient>>(*first, [o] { return NewRivuClient(o); });
//   shared->Get()->SendEvents(ctx, e);   // the current client
//   shared->Heal();                      // the owner's watcher: replaces a lost one
//   shared->Close();                     // disconnects it; nothing is replaced after
//
// A lost client (C::IsLost) fails every operation with error 302, so the
// callers caught between the loss and the replacement get that error and
// never a success; the next Heal puts a fresh client in its place.
//
// Get is safe from any task; it holds a short lock only to copy the pointer.
// Heal and Close may be called from any task; they take the holder's mutex,
// and Heal waits for the maker (a connection through the in-memory pipe).
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "base/error.h"
#include "base/go.h"
#include "base/sync.h"

namespace torvan::pkg::client {

// C: RivuClient or QueueClient (IsLost, Disconnect).
template <class C>
class SharedClient {
 public:
  using Ptr = std::shared_ptr<C>;
  using Maker = std::function<base::Result<Ptr>()>;
  // Called with the lost client and its replacement, before the lost one is
  // disconnected (the queue client's delayed-message processor moves over).
  using OnReplace = std::function<void(const Ptr& lost, const Ptr& fresh)>;

  enum class State { kUp, kReplaced, kDown };

  SharedClient(Ptr first, Maker make, OnReplace onReplace = {})
      : cur_(std::move(first)), make_(std::move(make)), onReplace_(std::move(onReplace)) {}
  SharedClient(const SharedClient&) = delete;
  SharedClient& operator=(const SharedClient&) = delete;

  // The current client (lost or not); it stays valid for as long as the
  // caller holds it.
  Ptr Get() const {
    std::lock_guard l(curMu_);
    return cur_;
  }
  bool IsLost() const {
    Ptr c = Get();
    return !c || c->IsLost();
  }

  // Replaces the current client when it is lost. kDown: it is lost and no
  // replacement could be made (`err` gets the maker's error); a later Heal
  // tries again.
  State Heal(base::Error* err = nullptr) {
    std::lock_guard l(mu_);
    Ptr old = Get();
    if (closed_ || (old && !old->IsLost())) return State::kUp;
    auto made = make_();
    if (!made) {
      if (err) *err = made.error();
      return State::kDown;
    }
    {
      std::lock_guard cl(curMu_);
      cur_ = *made;
    }
    if (onReplace_) onReplace_(old, *made);
    // Its close may wait a short while for a streaming server that no longer
    // knows it; nobody needs to wait for that.
    if (old) base::Go([old] { (void)old->Disconnect(); });
    return State::kReplaced;
  }

  // Disconnects the current client, after `before` ran on it; Heal
  // replaces nothing afterwards.
  void Close(const std::function<void(const Ptr&)>& before = {}) {
    Ptr c;
    {
      std::lock_guard l(mu_);
      closed_ = true;
      c = Get();
    }
    if (!c) return;
    if (before) before(c);
    (void)c->Disconnect();
  }

 private:
  // Guarded by curMu_, which is only ever held to copy or swap the pointer
  // (a plain lock rather than std::atomic<shared_ptr>, whose lock bit the
  // race detector cannot see).
  mutable base::Mutex curMu_;
  Ptr cur_;
  const Maker make_;
  const OnReplace onReplace_;
  base::Mutex mu_;  // Heal and Close
  bool closed_ = false;
};

template <class C>
using SharedClientPtr = std::shared_ptr<SharedClient<C>>;

}  // namespace torvan::pkg::client
