#include "base/timer.h"

#include <condition_variable>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "base/go.h"

namespace torvan::base {
namespace detail {

struct TimerState {
  Chan<TimePoint> c;             // channel timers
  std::function<void()> fn;      // AfterFunc timers
  Duration period{0};            // tickers
  // Guarded by the service mutex.
  bool active = false;
  uint64_t gen = 0;
};

}  // namespace detail

namespace {

struct Entry {
  TimePoint when;
  uint64_t gen;
  std::shared_ptr<detail::TimerState> t;
  bool operator>(const Entry& o) const { return when > o.when; }
};

class TimerService {
 public:
  static TimerService& Get() {
    static TimerService* s = new TimerService();  // lives for the whole process
    return *s;
  }

  // Schedules (or reschedules) t at `when`; returns whether it was pending.
  bool Schedule(const std::shared_ptr<detail::TimerState>& t, TimePoint when,
                Duration period = Duration(-1)) {
    std::lock_guard<std::mutex> l(mu_);
    bool was = StopLocked(*t);
    if (period >= Duration::zero()) t->period = period;
    t->active = true;
    heap_.push(Entry{when, t->gen, t});
    if (heap_.top().t == t) cv_.notify_one();
    return was;
  }

  bool Stop(detail::TimerState& t) {
    std::lock_guard<std::mutex> l(mu_);
    return StopLocked(t);
  }

 private:
  TimerService() {
    std::thread([this] { Run(); }).detach();
  }

  bool StopLocked(detail::TimerState& t) {
    bool was = t.active;
    t.active = false;
    t.gen++;
    if (t.c) t.c.TryRecv();  // discard a fire nobody took
    return was;
  }

  void Run() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (heap_.empty()) {
        cv_.wait(l);
        continue;
      }
      TimePoint now = Now();
      const Entry& top = heap_.top();
      if (top.gen != top.t->gen || !top.t->active) {
        heap_.pop();
        continue;
      }
      if (top.when > now) {
        cv_.wait_until(l, top.when);
        continue;
      }
      Entry e = top;
      heap_.pop();
      detail::TimerState& t = *e.t;
      if (t.period > Duration::zero()) {
        TimePoint next = e.when + t.period;
        if (next <= now) next = now + t.period;
        heap_.push(Entry{next, t.gen, e.t});
      } else {
        t.active = false;
      }
      if (t.c) {
        t.c.TrySend(now);
      } else if (t.fn) {
        Go(t.fn);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap_;
};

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

void SleepFor(Duration d) {
  if (d > Duration::zero()) std::this_thread::sleep_for(d);
}

}  // namespace torvan::base
