#pragma once
// Cheap clock readings for the request path, where a precise reading costs a
// TSC read (tens of nanoseconds, more under a hypervisor) several times a request.

#include <chrono>

namespace timeutil {

// The monotonic clock as of the kernel's last timekeeping update, moved up by
// three ticks: that update trails the true time by one to two ticks, so the
// reading is normally not before the true time and at most a few milliseconds
// after it. For deadlines and time-outs, which may fire that much late;
// durations take std::chrono::steady_clock::now().
std::chrono::steady_clock::time_point CoarseNow();

}  // namespace timeutil
