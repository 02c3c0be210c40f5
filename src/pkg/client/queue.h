// A bounded queue between a delivery task and one subscriber, owned by the
// subscriber (the caller of a subscribe operation).
//
//   auto q = std::make_shared<SubQueue<pb::EventReceive>>(100);
//   client->SubscribeToEvents(ctx, sub, q);
//   // blocking reader:
//   while (auto r = q->Pop(ctx)) use(*r);           // r.error(): the end
//   // or a reader that owns no thread (a gRPC reactor, a WebSocket writer):
//   q->SetReadyCallback([w] { w->Kick(); });        // then TryPop until empty
//
// Producers wait in Offer for room, at most until their deadline or context
// end; only the delivery task ever waits. The consumer ends the queue with
// Close (later offers fail at once); a producer ends it with Fail(err), e.g.
// when the subscriber's connection is lost: the consumer takes what is queued,
// then gets err. Items queued before the end are never lost to the reader.
//
// The ready callback runs on the offering task, after each item lands and
// once when the queue ends; it must not block and may run while the consumer
// is busy: consumers treat it as "look again" (TryPop until it is empty).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"

namespace torvan::pkg::client {

namespace base = torvan::base;

inline const base::Error ErrQueueClosed = base::Error::New("subscriber queue closed");

enum class OfferStatus {
  kOk,        // the queue took the item
  kTimeout,   // the deadline passed first
  kCanceled,  // the context ended first
  kClosed,    // the queue is closed or failed
};

template <typename T>
class SubQueue {
 public:
  // Requires: capacity ≥ 1.
  explicit SubQueue(size_t capacity) : ch_(base::MakeChan<T>(capacity ? capacity : 1)) {}
  SubQueue(const SubQueue&) = delete;
  SubQueue& operator=(const SubQueue&) = delete;

  size_t Capacity() const { return ch_.Cap(); }
  size_t Len() const { return ch_.Len(); }

  // Producer side. Waits for room until `deadline` (kNoDeadline: none) or
  // the end of `ctx`. An item that finds room goes in at once, without a
  // look at the context: a delivery is then one lock of the queue.
  OfferStatus Offer(T item, const base::Context& ctx, base::Deadline deadline) {
    typename base::Chan<T>::SendCase now(ch_, std::move(item));
    if (base::Select({&now}, {.has_default = true}) != base::kSelectDefault) return Landed(now.ok);
    return Wait(std::move(now.pending()), ctx, deadline);
  }
  // The same with the wait as a duration: the clock is read only when the
  // item has to wait for room.
  OfferStatus Offer(T item, const base::Context& ctx, base::Duration wait) {
    typename base::Chan<T>::SendCase now(ch_, std::move(item));
    if (base::Select({&now}, {.has_default = true}) != base::kSelectDefault) return Landed(now.ok);
    return Wait(std::move(now.pending()), ctx, base::DeadlineIn(wait));
  }
  // Waits for room without a deadline; ends only when the queue closes.
  OfferStatus Put(T item) { return ch_.Send(std::move(item)) ? (Notify(), OfferStatus::kOk) : OfferStatus::kClosed; }

  // Ends the queue with `err` (the first end wins): queued items stay
  // readable, then readers get err.
  void Fail(base::Error err) {
    {
      std::lock_guard<base::Mutex> l(mu_);
      if (!err_) err_ = err ? std::move(err) : ErrQueueClosed;
    }
    if (ch_.Close()) Notify();
  }

  // Consumer side.
  // Ends the queue: later offers fail; queued items stay readable.
  void Close() { Fail(ErrQueueClosed); }
  // The next item; the end error once the queue ended and is drained; the
  // context's error when it ends first.
  base::Result<T> Pop(const base::Context& ctx, base::Deadline deadline = base::kNoDeadline) {
    auto r = ch_.Recv(ctx, deadline);
    if (r.ok()) return std::move(*r.value);
    if (r.status == base::ChanStatus::kCanceled) return base::Unexpected(ctx.Err());
    if (r.status == base::ChanStatus::kTimeout) return base::Unexpected(base::ErrDeadlineExceeded);
    return base::Unexpected(Err());
  }
  // An item when one is queued, without waiting. Finding none, the reader
  // is about to go idle: the queue gives back the slot it kept for the next
  // item (a record of some hundred bytes), which each of many idle
  // subscriptions would otherwise hold after its first delivery.
  std::optional<T> TryPop() {
    auto r = ch_.TryRecv();
    if (r.ok()) return std::move(r.value);
    (void)ch_.TrimmedLen();
    return std::nullopt;
  }
  // True once the queue ended and holds nothing more.
  bool Done() const { return ch_.Closed() && ch_.Len() == 0; }
  // The end error; empty while the queue is open.
  base::Error Err() const {
    std::lock_guard<base::Mutex> l(mu_);
    return err_;
  }
  // The channel under the queue, for a reader that selects over several.
  // Receive only; a closed channel means: read Err().
  const base::Chan<T>& Chan() const { return ch_; }

  // Sets (or clears, with an empty function) the ready callback.
  void SetReadyCallback(std::function<void()> fn) {
    std::lock_guard<base::Mutex> l(mu_);
    ready_ = std::make_shared<std::function<void()>>(std::move(fn));
  }

 private:
  OfferStatus Landed(bool ok) {
    if (!ok) return OfferStatus::kClosed;
    Notify();
    return OfferStatus::kOk;
  }
  OfferStatus Wait(T item, const base::Context& ctx, base::Deadline deadline) {
    switch (ch_.Send(std::move(item), ctx, deadline)) {
      case base::ChanStatus::kOk:
        Notify();
        return OfferStatus::kOk;
      case base::ChanStatus::kTimeout:
        return OfferStatus::kTimeout;
      case base::ChanStatus::kCanceled:
        return OfferStatus::kCanceled;
      default:
        return OfferStatus::kClosed;
    }
  }

  void Notify() {
    std::shared_ptr<std::function<void()>> fn;
    {
      std::lock_guard<base::Mutex> l(mu_);
      fn = ready_;
    }
    if (fn && *fn) (*fn)();
  }

  base::Chan<T> ch_;
  mutable base::Mutex mu_;
  base::Error err_;
  std::shared_ptr<std::function<void()>> ready_;
};

template <typename T>
using SubQueuePtr = std::shared_ptr<SubQueue<T>>;

}  // namespace torvan::pkg::client
