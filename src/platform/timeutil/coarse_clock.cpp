/*
 * Reads the kernel's coarse monotonic clock as a steady_clock time, shifted forward by a fixed
 * margin, and falls back to the precise clock on failure.
 */
#include "platform/timeutil/coarse_clock.h"

#include <time.h>

namespace timeutil {

namespace {

std::chrono::nanoseconds CoarseResolution() {
  struct timespec res {};
  if (clock_getres(CLOCK_MONOTONIC_COARSE, &res) != 0) return std::chrono::milliseconds(10);
  return std::chrono::seconds(res.tv_sec) + std::chrono::nanoseconds(res.tv_nsec);
}

}  // namespace

std::chrono::steady_clock::time_point CoarseNow() {
  // The resolution is read once, on the first call; a tick of 4 ms gives a margin of 12 ms.
  static const std::chrono::nanoseconds margin = 3 * CoarseResolution();
  struct timespec ts {};
  // steady_clock is CLOCK_MONOTONIC; the coarse clock counts from the same origin.
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) return std::chrono::steady_clock::now();
  return std::chrono::steady_clock::time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec) +
                                               margin);
}

}  // namespace timeutil
