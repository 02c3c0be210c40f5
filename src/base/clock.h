// Monotonic time for waits, deadlines and timers; wall time for timestamps.
#pragma once

#include <chrono>

namespace torvan::base {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = std::chrono::nanoseconds;
// A deadline is a monotonic time point; the zero value means "no deadline".
using Deadline = TimePoint;
inline constexpr Deadline kNoDeadline{};

using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;

inline TimePoint Now() { return Clock::now(); }
inline Deadline DeadlineIn(Duration d) { return Clock::now() + d; }

using namespace std::chrono_literals;

}  // namespace torvan::base
