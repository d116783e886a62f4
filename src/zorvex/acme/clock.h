#pragma once
// The time source of the ACME client: the directory cache's age, polling,
// Retry-After and renewal windows all read it, so tests can drive time
// without waiting.

#include <memory>

#include "platform/context/context.h"
#include "platform/errors/error.h"
#include "platform/timeutil/duration.h"
#include "platform/timeutil/time.h"

namespace zorvex::acme {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual timeutil::Time Now() = 0;
  // Waits d unless ctx ends first; gives ctx's error when it did.
  virtual Error Sleep(const context::Context& ctx, timeutil::Duration d) = 0;
};

// The wall clock and real sleeps.
std::shared_ptr<Clock> SystemClock();

}  // namespace zorvex::acme
