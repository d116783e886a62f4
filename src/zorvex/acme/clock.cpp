/*
 * Supplies the real time source, whose sleeps also end with the context.
 */
#include "zorvex/acme/clock.h"

namespace zorvex::acme {
namespace {

class System final : public Clock {
 public:
  timeutil::Time Now() override { return timeutil::Time::Now(); }
  Error Sleep(const context::Context& ctx, timeutil::Duration d) override { return context::Sleep(ctx, d); }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  // Built once, on the first call, even when several threads make it together.
  static const std::shared_ptr<Clock> c = std::make_shared<System>();
  return c;
}

}  // namespace zorvex::acme
