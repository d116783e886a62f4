/*
 * Keeps one process-wide logger behind a mutex; callers get a copy and log with it after the lock
 * is released.
 */
#include "vantle/log.h"

#include <memory>
#include <mutex>

#include "platform/logger/encoder.h"
#include "platform/logger/writer.h"

namespace vantle {
namespace {

struct State {
  std::mutex mu;
  logger::Logger logger{logger::NewIOCore(logger::NewJSONEncoder(logger::ProductionEncoderConfig()),
                                          logger::Stderr(), logger::Level::kInfo)};
};

State& state() {
  // Only the pointer is static, so no destructor runs at exit and the mutex and logger stay
  // usable.
  static State* s = new State();  // lock refreshers may log during static destruction
  return *s;
}

}  // namespace

logger::Logger DefaultLogger() {
  std::lock_guard lock(state().mu);
  return state().logger;
}

void SetDefaultLogger(logger::Logger l) {
  std::lock_guard lock(state().mu);
  state().logger = std::move(l);
}

}  // namespace vantle
