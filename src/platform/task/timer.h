#pragma once
// Process-wide timers: run a function once at a point on the monotonic clock.
// Functions run on the timer thread and must be short (hand longer work to Go).

#include <chrono>
#include <cstdint>
#include <functional>

namespace task {

using Clock = std::chrono::steady_clock;
using TimerId = uint64_t;

TimerId AfterAt(Clock::time_point when, std::function<void()> fn);

// Cancels a timer; true when it had not fired yet (fn will not run).
bool StopTimer(TimerId id);

}  // namespace task
