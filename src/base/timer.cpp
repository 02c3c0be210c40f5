#include "base/timer.h"

#include <mutex>
#include <vector>

#include "base/go.h"
#include "base/lock_internal.h"
#include "base/runtime_internal.h"

namespace torvan::base {
namespace detail {

struct TimerState {
  Chan<TimePoint> c;             // channel timers
  std::function<void()> fn;      // AfterFunc timers
  Parker* wake = nullptr;        // wake-ups of a parked task
  Duration period{0};            // tickers
  // Guarded by the service mutex.
  TimePoint when;
  size_t index = kNotQueued;     // position in the service heap
  static constexpr size_t kNotQueued = static_cast<size_t>(-1);
};

struct WakeTimer {
  std::shared_ptr<TimerState> s;
};

}  // namespace detail

namespace {

using StatePtr = std::shared_ptr<detail::TimerState>;

// The timers: one min-heap of pending timers keyed by their fire time, run by
// the runtime's service thread (which also polls the network). Each timer
// knows its heap position, so Stop and Reset change the heap in place and
// frequent resets (deadlines, timeouts) leave no garbage. Fired functions
// start as tasks and parked tasks wake only after the lock is released, so
// many timers firing together never hold up the others.
class TimerService {
 public:
  static TimerService& Get() {
    static TimerService* s = new TimerService();  // lives for the whole process
    return *s;
  }

  // Schedules (or reschedules) t at `when`; returns whether it was pending.
  bool Schedule(const StatePtr& t, TimePoint when, Duration period = Duration(-1)) {
    detail::StartService();
    bool wake = false, was;
    {
      std::lock_guard<detail::FutexLock> l(mu_);
      was = t->index != detail::TimerState::kNotQueued;
      DiscardFireLocked(*t);
      if (period >= Duration::zero()) t->period = period;
      t->when = when;
      if (was) {
        Fix(t->index);
      } else {
        t->index = heap_.size();
        heap_.push_back(t);
        Up(t->index);
      }
      if (heap_.front() == t && (sleep_until_ == kNoDeadline || when < sleep_until_)) {
        sleep_until_ = when;
        wake = true;
      }
    }
    if (wake) detail::WakeService();
    return was;
  }

  bool Stop(detail::TimerState& t) {
    std::lock_guard<detail::FutexLock> l(mu_);
    bool was = t.index != detail::TimerState::kNotQueued;
    if (was) Remove(t.index);
    DiscardFireLocked(t);
    return was;
  }

  Deadline RunDue() {
    thread_local std::vector<std::function<void()>> fns;
    thread_local std::vector<detail::Parker*> wakes;
    Deadline next = kNoDeadline;
    {
      std::lock_guard<detail::FutexLock> l(mu_);
      TimePoint now = Now();
      while (!heap_.empty() && heap_.front()->when <= now) {
        StatePtr t = heap_.front();
        if (t->period > Duration::zero()) {
          TimePoint n = t->when + t->period;
          if (n <= now) n = now + t->period;
          t->when = n;
          Fix(0);
        } else {
          Remove(0);
        }
        if (t->wake) {
          wakes.push_back(t->wake);
        } else if (t->c) {
          t->c.TrySend(now);  // a tick nobody took is dropped
        } else if (t->fn) {
          fns.push_back(t->fn);
        }
      }
      if (!heap_.empty()) next = heap_.front()->when;
      sleep_until_ = next;
    }
    for (detail::Parker* p : wakes) detail::Unpark(p);
    wakes.clear();
    for (auto& f : fns) {
      if (!Go(f)) f();  // no task to be had: run it here
    }
    fns.clear();
    return next;
  }

 private:
  TimerService() = default;

  static void DiscardFireLocked(detail::TimerState& t) {
    if (t.c) t.c.TryRecv();  // a fire nobody took
  }

  void Swap(size_t a, size_t b) {
    std::swap(heap_[a], heap_[b]);
    heap_[a]->index = a;
    heap_[b]->index = b;
  }
  void Up(size_t i) {
    while (i > 0) {
      size_t p = (i - 1) / 2;
      if (heap_[p]->when <= heap_[i]->when) break;
      Swap(i, p);
      i = p;
    }
  }
  void Down(size_t i) {
    for (;;) {
      size_t l = 2 * i + 1, m = i;
      if (l < heap_.size() && heap_[l]->when < heap_[m]->when) m = l;
      if (l + 1 < heap_.size() && heap_[l + 1]->when < heap_[m]->when) m = l + 1;
      if (m == i) return;
      Swap(i, m);
      i = m;
    }
  }
  void Fix(size_t i) {
    Up(i);
    Down(i);
  }
  void Remove(size_t i) {
    size_t last = heap_.size() - 1;
    if (i != last) Swap(i, last);
    heap_.back()->index = detail::TimerState::kNotQueued;
    heap_.pop_back();
    if (i < heap_.size()) Fix(i);
  }

  detail::FutexLock mu_;
  std::vector<StatePtr> heap_;
  // When the service thread looks at the timers next (kNoDeadline: only
  // when woken).
  Deadline sleep_until_ = kNoDeadline;
};

}  // namespace

namespace detail {

Deadline RunDueTimers() { return TimerService::Get().RunDue(); }

WakeTimer* WakeAt(Parker* p, Deadline d) {
  auto* w = new WakeTimer{std::make_shared<TimerState>()};
  w->s->wake = p;
  TimerService::Get().Schedule(w->s, d);
  return w;
}

void CancelWake(WakeTimer* w) {
  if (!w) return;
  TimerService::Get().Stop(*w->s);
  delete w;
}

}  // namespace detail

namespace {

std::shared_ptr<detail::TimerState> NewChanState() {
  auto s = std::make_shared<detail::TimerState>();
  s->c = MakeChan<TimePoint>(1);
  return s;
}

}  // namespace

Chan<TimePoint> Timer::C() const { return s_ ? s_->c : Chan<TimePoint>(); }

bool Timer::Stop() const { return s_ ? TimerService::Get().Stop(*s_) : false; }

bool Timer::Reset(Duration d) const { return ResetAt(Now() + d); }

bool Timer::ResetAt(TimePoint when) const {
  return s_ ? TimerService::Get().Schedule(s_, when) : false;
}

Timer NewTimerAt(TimePoint when) {
  Timer t(NewChanState());
  TimerService::Get().Schedule(t.s_, when);
  return t;
}

Timer NewTimer(Duration d) { return NewTimerAt(Now() + d); }

Timer NewStoppedTimer() { return Timer(NewChanState()); }

Timer AfterFuncAt(TimePoint when, std::function<void()> fn) {
  auto s = std::make_shared<detail::TimerState>();
  s->fn = std::move(fn);
  Timer t(s);
  TimerService::Get().Schedule(s, when);
  return t;
}

Timer AfterFunc(Duration d, std::function<void()> fn) { return AfterFuncAt(Now() + d, std::move(fn)); }

Ticker::Ticker(Duration period) {
  auto s = NewChanState();
  s->period = period > Duration::zero() ? period : Duration(1);
  t_ = Timer(s);
  TimerService::Get().Schedule(s, Now() + s->period);
}

void Ticker::Reset(Duration period) {
  if (!t_) {
    *this = Ticker(period);
    return;
  }
  Duration p = period > Duration::zero() ? period : Duration(1);
  TimerService::Get().Schedule(t_.s_, Now() + p, p);
}

Chan<TimePoint> After(Duration d) { return NewTimer(d).C(); }

// Through the parker on every thread: a task of the thread mode, which
// runs on a thread of its own, then shows in the task record as sleeping
// and is held like any waiting task while the process exits.
void SleepFor(Duration d) {
  if (d <= Duration::zero()) return;
  Deadline until = Now() + d;
  while (Now() < until) detail::ParkUntil(until, "a sleep");
}

}  // namespace torvan::base
