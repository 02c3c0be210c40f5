// Channels and Select.
//
// Chan<T> is a shared handle to a channel, copied freely (all copies are the
// same channel). A default-constructed Chan is the nil channel: operations on it
// block for ever (Select skips it). Make one with MakeChan<T>(capacity); capacity
// 0 is an unbuffered (rendezvous) channel.
//
//   auto ch = MakeChan<int>(8);
//   ch.Send(1);                         // waits for room; false when closed
//   std::optional<int> v = ch.Recv();   // nullopt once closed and drained
//   auto r = ch.Recv(ctx);              // ends on the context too
//   ch.Close();
//
// Select waits for the first ready case among several receive and send cases,
// with an optional default, deadline and context:
//
//   Chan<int>::RecvCase a(ch1);
//   Chan<Msg>::SendCase b(ch2, msg);
//   switch (Select({&a, &b}, {.ctx = &ctx, .deadline = dl})) {
//     case 0: use(a.value); break;      // a.ok false: ch1 closed
//     case 1: break;                    // b.ok false: ch2 closed
//     case kSelectTimeout: ...; case kSelectCanceled: ...;
//   }
//
// When several cases are ready the choice starts at a random case, so no ready
// case starves. Sending on a closed channel does not crash: it fails (ok false).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/lock_internal.h"
#include "base/sched.h"

namespace torvan::base {

class Context;
struct Unit {};

inline constexpr int kSelectDefault = -1;
inline constexpr int kSelectTimeout = -2;
inline constexpr int kSelectCanceled = -3;

enum class ChanStatus { kOk, kClosed, kTimeout, kCanceled, kWouldBlock };

namespace detail {

struct Waiter {
  static constexpr int kFree = -1;
  static constexpr int kGaveUp = -100;
  std::atomic<int> selected{kFree};
  // The waiting task (or thread); set before the waiter is published.
  Parker* parker = nullptr;
  // Set by Complete, after which the waiter may return (and be freed) at once.
  std::atomic<bool> done{false};

  bool TryClaim(int idx) {
    int expected = kFree;
    return selected.compare_exchange_strong(expected, idx, std::memory_order_acq_rel);
  }
  void Complete() {
    Parker* p = parker;
    done.store(true, std::memory_order_release);
    Unpark(p);
  }
  bool Done() const { return done.load(std::memory_order_acquire); }
};

// The channel lock: held only for a few instructions at a time.
using ChanMutex = FutexLock;

struct ChanCore {
  ChanMutex mu;
};

uint32_t FastRand();

}  // namespace detail

// One case of a Select. Implemented by Chan<T>::RecvCase and Chan<T>::SendCase.
class SelectCase {
 public:
  virtual ~SelectCase() = default;
  // The channel's lock, or nullptr for a nil channel (the case never fires).
  virtual detail::ChanCore* core() = 0;
  // With the lock held: perform the operation if it can proceed now.
  virtual bool TryLocked() = 0;
  // With the lock held: park on the channel's wait queue / leave it.
  virtual void EnqueueLocked(detail::Waiter* w, int idx) = 0;
  virtual void DequeueLocked() = 0;
};

struct SelectOptions {
  bool has_default = false;       // return kSelectDefault when nothing is ready
  Deadline deadline = kNoDeadline;  // return kSelectTimeout when it passes
  const Context* ctx = nullptr;   // return kSelectCanceled when it is done
};

// Waits for the first case that can proceed, performs it and returns its index
// (or kSelectDefault / kSelectTimeout / kSelectCanceled).
int Select(std::initializer_list<SelectCase*> cases, const SelectOptions& opts = {});
int Select(std::span<SelectCase* const> cases, const SelectOptions& opts = {});

namespace detail {

// The buffer of a channel: a ring of values that holds no storage until the
// first value, grows as values queue up and, once it drains, lets a grown
// ring go again (a small one stays for the next values). A channel of an
// idle connection that once passed a few values through keeps a few slots
// only, and a busy one allocates once per doubling of a burst, not per value.
template <typename T>
class ChanRing {
 public:
  // `max`: the most values the channel buffers.
  explicit ChanRing(size_t max) : max_(max) {}
  ChanRing(const ChanRing&) = delete;
  ChanRing& operator=(const ChanRing&) = delete;
  ~ChanRing() {
    while (n_ > 0) pop_front();
    Release();
  }

  size_t size() const { return n_; }
  T& front() { return a_[head_]; }
  void pop_front() {
    a_[head_].~T();
    head_ = head_ + 1 == cap_ ? 0 : head_ + 1;
    if (--n_ > 0) return;
    head_ = 0;
    if (cap_ > Keep()) Release();
  }
  // Gives back the storage of an empty ring.
  void Trim() {
    if (n_ == 0) Release();
  }
  void push_back(T&& v) {
    if (n_ == cap_) Grow();
    size_t i = head_ + n_;
    if (i >= cap_) i -= cap_;
    ::new (static_cast<void*>(a_ + i)) T(std::move(v));
    ++n_;
  }

 private:
  // Slots made for the first value, and the most an empty ring keeps:
  // about 128 and 256 bytes of them.
  static constexpr size_t First() { return std::clamp<size_t>(128 / sizeof(T), 1, 4); }
  static constexpr size_t Keep() { return std::max<size_t>(1, 256 / sizeof(T)); }

  void Grow() {
    const size_t cap = std::max<size_t>(n_ + 1, std::min(cap_ == 0 ? First() : cap_ * 2, max_));
    T* a = std::allocator<T>().allocate(cap);
    for (size_t k = 0; k < n_; ++k) {
      size_t i = head_ + k;
      if (i >= cap_) i -= cap_;
      ::new (static_cast<void*>(a + k)) T(std::move(a_[i]));
      a_[i].~T();
    }
    Release();
    a_ = a;
    cap_ = cap;
    head_ = 0;
  }
  void Release() {
    if (a_) std::allocator<T>().deallocate(a_, cap_);
    a_ = nullptr;
    cap_ = 0;
  }

  T* a_ = nullptr;
  size_t max_;
  size_t cap_ = 0, head_ = 0, n_ = 0;
};

}  // namespace detail

template <typename T>
class Chan {
  struct State;

 public:
  // Parked operation of a waiting Select (or plain blocking call).
  struct Sudog {
    detail::Waiter* w = nullptr;
    int idx = 0;
    std::optional<T>* recv_slot = nullptr;  // receiver: where the value goes
    T* send_value = nullptr;                // sender: the value to take
    bool* ok = nullptr;                     // completed with success (false: closed)
    bool queued = false;
    typename std::list<Sudog*>::iterator pos;
  };

  Chan() = default;  // nil channel

  explicit operator bool() const { return s_ != nullptr; }
  friend bool operator==(const Chan& a, const Chan& b) { return a.s_ == b.s_; }

  size_t Cap() const { return s_ ? s_->cap : 0; }
  size_t Len() const {
    if (!s_) return 0;
    std::lock_guard<detail::ChanMutex> l(s_->mu);
    return s_->Buffered();
  }
  // Len for a receiver about to go idle: when nothing is buffered, the
  // buffer first gives back the few slots it keeps for the next values, so a
  // channel that stays empty for long holds no storage.
  size_t TrimmedLen() const {
    if (!s_) return 0;
    std::lock_guard<detail::ChanMutex> l(s_->mu);
    s_->buf.Trim();
    return s_->Buffered();
  }
  bool Closed() const {
    if (!s_) return false;
    std::lock_guard<detail::ChanMutex> l(s_->mu);
    return s_->closed;
  }

  // Closes the channel: waiting receivers get "closed" once the buffer is
  // drained, waiting and later senders fail. Returns false if already closed.
  bool Close() const {
    if (!s_) return false;
    std::vector<Sudog*> wake;
    {
      std::lock_guard<detail::ChanMutex> l(s_->mu);
      if (s_->closed) return false;
      s_->closed = true;
      for (auto* q : {&s_->recvq, &s_->sendq}) {
        while (!q->empty()) {
          Sudog* sg = q->front();
          q->pop_front();
          sg->queued = false;
          if (sg->w->TryClaim(sg->idx)) {
            *sg->ok = false;
            wake.push_back(sg);
          }
        }
      }
    }
    for (Sudog* sg : wake) sg->w->Complete();
    return true;
  }

  class RecvCase final : public SelectCase {
   public:
    explicit RecvCase(const Chan& ch) : s_(ch.s_) {}
    std::optional<T> value;  // the received value; empty when the channel closed
    bool ok = false;         // false: the channel is closed and drained

    detail::ChanCore* core() override { return s_.get(); }
    bool TryLocked() override { return s_->TryRecvLocked(value, ok); }
    void EnqueueLocked(detail::Waiter* w, int idx) override {
      sg_ = Sudog{w, idx, &value, nullptr, &ok, true, {}};
      sg_.pos = s_->recvq.insert(s_->recvq.end(), &sg_);
    }
    void DequeueLocked() override {
      if (sg_.queued) {
        s_->recvq.erase(sg_.pos);
        sg_.queued = false;
      }
    }

   private:
    std::shared_ptr<State> s_;
    Sudog sg_;
  };

  class SendCase final : public SelectCase {
   public:
    SendCase(const Chan& ch, T v) : v_(std::move(v)), s_(ch.s_) {}
    bool ok = false;  // false: the channel is closed (the value was not sent)
    // The value back, when the case did not fire.
    T& pending() { return v_; }

    detail::ChanCore* core() override { return s_.get(); }
    bool TryLocked() override { return s_->TrySendLocked(v_, ok); }
    void EnqueueLocked(detail::Waiter* w, int idx) override {
      sg_ = Sudog{w, idx, nullptr, &v_, &ok, true, {}};
      sg_.pos = s_->sendq.insert(s_->sendq.end(), &sg_);
    }
    void DequeueLocked() override {
      if (sg_.queued) {
        s_->sendq.erase(sg_.pos);
        sg_.queued = false;
      }
    }

   private:
    T v_;
    std::shared_ptr<State> s_;
    Sudog sg_;
  };

  // Blocking send; false when the channel is (or becomes) closed.
  bool Send(T v) const {
    SendCase c(*this, std::move(v));
    Select({&c});
    return c.ok;
  }
  ChanStatus TrySend(T v) const {
    SendCase c(*this, std::move(v));
    int r = Select({&c}, {.has_default = true});
    if (r == kSelectDefault) return ChanStatus::kWouldBlock;
    return c.ok ? ChanStatus::kOk : ChanStatus::kClosed;
  }
  ChanStatus SendUntil(T v, Deadline d) const {
    SendCase c(*this, std::move(v));
    int r = Select({&c}, {.deadline = d});
    if (r == kSelectTimeout) return ChanStatus::kTimeout;
    return c.ok ? ChanStatus::kOk : ChanStatus::kClosed;
  }
  ChanStatus Send(T v, const Context& ctx, Deadline d = kNoDeadline) const {
    SendCase c(*this, std::move(v));
    int r = Select({&c}, {.deadline = d, .ctx = &ctx});
    if (r == kSelectTimeout) return ChanStatus::kTimeout;
    if (r == kSelectCanceled) return ChanStatus::kCanceled;
    return c.ok ? ChanStatus::kOk : ChanStatus::kClosed;
  }

  // Blocking receive; nullopt when the channel is closed and drained.
  std::optional<T> Recv() const {
    RecvCase c(*this);
    Select({&c});
    return std::move(c.value);
  }

  struct RecvResult {
    std::optional<T> value;
    ChanStatus status = ChanStatus::kOk;
    bool ok() const { return status == ChanStatus::kOk; }
  };
  RecvResult TryRecv() const {
    RecvCase c(*this);
    int r = Select({&c}, {.has_default = true});
    if (r == kSelectDefault) return {std::nullopt, ChanStatus::kWouldBlock};
    return {std::move(c.value), c.ok ? ChanStatus::kOk : ChanStatus::kClosed};
  }
  RecvResult RecvUntil(Deadline d) const {
    RecvCase c(*this);
    int r = Select({&c}, {.deadline = d});
    if (r == kSelectTimeout) return {std::nullopt, ChanStatus::kTimeout};
    return {std::move(c.value), c.ok ? ChanStatus::kOk : ChanStatus::kClosed};
  }
  RecvResult Recv(const Context& ctx, Deadline d = kNoDeadline) const {
    RecvCase c(*this);
    int r = Select({&c}, {.deadline = d, .ctx = &ctx});
    if (r == kSelectTimeout) return {std::nullopt, ChanStatus::kTimeout};
    if (r == kSelectCanceled) return {std::nullopt, ChanStatus::kCanceled};
    return {std::move(c.value), c.ok ? ChanStatus::kOk : ChanStatus::kClosed};
  }

 private:
  template <typename U>
  friend Chan<U> MakeChan(size_t cap);

  struct State : detail::ChanCore {
    explicit State(size_t c) : cap(c), buf(c) {}
    size_t cap;
    bool closed = false;
    // Holds no storage until a value is buffered: most channels of a large
    // process (a few per idle connection) never buffer anything.
    detail::ChanRing<T> buf;
    std::list<Sudog*> recvq, sendq;

    size_t Buffered() const { return buf.size(); }

    // Pops waiting sudogs until one can be claimed; nullptr if none.
    static Sudog* ClaimFront(std::list<Sudog*>& q) {
      while (!q.empty()) {
        Sudog* sg = q.front();
        q.pop_front();
        sg->queued = false;
        if (sg->w->TryClaim(sg->idx)) return sg;
      }
      return nullptr;
    }

    bool TryRecvLocked(std::optional<T>& out, bool& ok) {
      if (Buffered() > 0) {
        out.emplace(std::move(buf.front()));
        buf.pop_front();
        ok = true;
        if (Sudog* sg = ClaimFront(sendq)) {  // room freed: admit one waiting sender
          buf.push_back(std::move(*sg->send_value));
          *sg->ok = true;
          sg->w->Complete();
        }
        return true;
      }
      if (Sudog* sg = ClaimFront(sendq)) {  // unbuffered hand-over
        out.emplace(std::move(*sg->send_value));
        ok = true;
        *sg->ok = true;
        sg->w->Complete();
        return true;
      }
      if (closed) {
        out.reset();
        ok = false;
        return true;
      }
      return false;
    }

    bool TrySendLocked(T& v, bool& ok) {
      if (closed) {
        ok = false;
        return true;
      }
      if (Sudog* sg = ClaimFront(recvq)) {
        sg->recv_slot->emplace(std::move(v));
        *sg->ok = true;
        sg->w->Complete();
        ok = true;
        return true;
      }
      if (Buffered() < cap) {
        buf.push_back(std::move(v));
        ok = true;
        return true;
      }
      return false;
    }
  };

  std::shared_ptr<State> s_;
};

template <typename T>
Chan<T> MakeChan(size_t cap = 0) {
  Chan<T> c;
  c.s_ = std::make_shared<typename Chan<T>::State>(cap);
  return c;
}

}  // namespace torvan::base
