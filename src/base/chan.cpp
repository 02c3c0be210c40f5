#include "base/chan.h"

#include <random>
#include <thread>

#include "base/context.h"
#include "base/cpus.h"

namespace torvan::base {

namespace detail {
uint32_t FastRand() {
  thread_local uint32_t x = [] {
    std::random_device rd;
    uint32_t v = rd();
    return v ? v : 0x9e3779b9u;
  }();
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}
}  // namespace detail

namespace {

constexpr size_t kInline = 8;
constexpr int kSpins = 200;

inline void CpuRelax() { detail::ChanMutex::Relax(); }

// The CPUs this process may run on (its affinity mask), not the machine's:
// pinned to one, the partner cannot run while this side spins.
bool SpinAllowed() {
  static const bool multi = UsableCPUs() > 1;
  return multi;
}

// Locks the distinct channel locks of the cases in address order.
class MultiLock {
 public:
  explicit MultiLock(std::span<SelectCase* const> cases) {
    for (SelectCase* c : cases)
      if (detail::ChanCore* k = c->core()) add(k);
    std::sort(cores_, cores_ + n_);
    n_ = std::unique(cores_, cores_ + n_) - cores_;
  }
  void lock() {
    for (size_t i = 0; i < n_; i++) cores_[i]->mu.lock();
  }
  void unlock() {
    for (size_t i = n_; i > 0; i--) cores_[i - 1]->mu.unlock();
  }
  ~MultiLock() {
    if (heap_) delete[] cores_;
  }

 private:
  void add(detail::ChanCore* k) {
    if (n_ == cap_) {
      auto* bigger = new detail::ChanCore*[cap_ * 2];
      std::copy(cores_, cores_ + n_, bigger);
      if (heap_) delete[] cores_;
      cores_ = bigger;
      cap_ *= 2;
      heap_ = true;
    }
    cores_[n_++] = k;
  }
  detail::ChanCore* inline_[kInline];
  detail::ChanCore** cores_ = inline_;
  size_t n_ = 0, cap_ = kInline;
  bool heap_ = false;
};

int SelectImpl(std::span<SelectCase* const> cases, const SelectOptions& opts) {
  const size_t n = cases.size();
  MultiLock locks(cases);
  locks.lock();
  // Pass 1: anything ready now? Start at a random case for fairness.
  const size_t start = n > 1 ? detail::FastRand() % n : 0;
  for (size_t k = 0; k < n; k++) {
    size_t i = (start + k) % n;
    if (cases[i]->core() && cases[i]->TryLocked()) {
      locks.unlock();
      return static_cast<int>(i);
    }
  }
  if (opts.has_default) {
    locks.unlock();
    return kSelectDefault;
  }
  if (opts.deadline != kNoDeadline && opts.deadline <= Now()) {
    locks.unlock();
    return kSelectTimeout;
  }
  // Pass 2: park on every channel and wait for a claim, the deadline or the end.
  detail::Waiter w;
  w.parker = detail::CurrentParker();
  for (size_t i = 0; i < n; i++)
    if (cases[i]->core()) cases[i]->EnqueueLocked(&w, static_cast<int>(i));
  locks.unlock();
  // The partner is often running on another CPU and about to complete us:
  // a short spin saves both sides the park and the wake-up. Not when other
  // tasks wait to run on this worker: the partner is often one of them (a
  // task this one just woke, or the reader its write started), and none can
  // run before this task parks.
  if (SpinAllowed() && !detail::WorkerHasReady()) {
    for (int i = 0; i < kSpins && !w.Done(); i++) CpuRelax();
  }
  while (!w.Done()) {
    if (detail::ParkUntil(opts.deadline, n == 1 ? "a channel" : "a select") || w.Done()) continue;
    if (w.TryClaim(detail::Waiter::kGaveUp)) {
      locks.lock();
      for (SelectCase* c : cases)
        if (c->core()) c->DequeueLocked();
      locks.unlock();
      return kSelectTimeout;
    }
    // Claimed by another side just now: it completes promptly.
    while (!w.Done()) detail::Park(n == 1 ? "a channel" : "a select");
  }
  locks.lock();
  for (SelectCase* c : cases)
    if (c->core()) c->DequeueLocked();
  locks.unlock();
  return w.selected.load(std::memory_order_acquire);
}

}  // namespace

int Select(std::span<SelectCase* const> cases, const SelectOptions& opts) {
  Chan<Unit> done;
  if (opts.ctx) done = opts.ctx->Done();
  if (!done) return SelectImpl(cases, opts);
  Chan<Unit>::RecvCase dc(done);
  SelectCase* inline_cases[kInline + 1];
  std::vector<SelectCase*> heap;
  SelectCase** all = inline_cases;
  if (cases.size() + 1 > kInline + 1) {
    heap.resize(cases.size() + 1);
    all = heap.data();
  }
  std::copy(cases.begin(), cases.end(), all);
  all[cases.size()] = &dc;
  int r = SelectImpl(std::span<SelectCase* const>(all, cases.size() + 1), opts);
  return r == static_cast<int>(cases.size()) ? kSelectCanceled : r;
}

int Select(std::initializer_list<SelectCase*> cases, const SelectOptions& opts) {
  return Select(std::span<SelectCase* const>(cases.begin(), cases.size()), opts);
}

}  // namespace torvan::base
