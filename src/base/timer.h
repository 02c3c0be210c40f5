// Timers, tickers and delayed functions, served by the runtime's timer heap.
//
//   Timer t = NewTimer(2s);      t.C() receives the fire time once
//   t.Stop();  t.Reset(1s);      as usual; a fire nobody took is discarded,
//                                so a stopped or reset timer comes back clean
//   Timer f = AfterFunc(1s, fn); runs fn as a task (Go) when it fires
//   Ticker k = NewTicker(100ms); k.C() receives each tick (dropped if not taken)
#pragma once

#include <functional>
#include <memory>

#include "base/chan.h"
#include "base/clock.h"

namespace torvan::base {

namespace detail {
struct TimerState;
}

class Timer {
 public:
  Timer() = default;  // no timer
  explicit operator bool() const { return s_ != nullptr; }
  // The channel of a channel timer (nil for AfterFunc timers).
  Chan<TimePoint> C() const;
  // Stops the timer; true when it was pending (had not fired). Any fire
  // waiting in C is discarded.
  bool Stop() const;
  // Restarts the timer for `d` from now; true when it was pending.
  bool Reset(Duration d) const;
  bool ResetAt(TimePoint when) const;

 private:
  friend Timer NewTimer(Duration);
  friend Timer NewTimerAt(TimePoint);
  friend Timer NewStoppedTimer();
  friend Timer AfterFunc(Duration, std::function<void()>);
  friend Timer AfterFuncAt(TimePoint, std::function<void()>);
  friend class Ticker;
  explicit Timer(std::shared_ptr<detail::TimerState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::TimerState> s_;
};

Timer NewTimer(Duration d);
Timer NewTimerAt(TimePoint when);
// A channel timer that is not running until Reset.
Timer NewStoppedTimer();
Timer AfterFunc(Duration d, std::function<void()> fn);
Timer AfterFuncAt(TimePoint when, std::function<void()> fn);

class Ticker {
 public:
  Ticker() = default;
  explicit Ticker(Duration period);
  Chan<TimePoint> C() const { return t_.C(); }
  void Stop() const { t_.Stop(); }
  void Reset(Duration period);

 private:
  Timer t_;
};
inline Ticker NewTicker(Duration period) { return Ticker(period); }

// A channel that receives once after d.
Chan<TimePoint> After(Duration d);

void SleepFor(Duration d);

}  // namespace torvan::base
