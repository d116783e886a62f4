#pragma once
// Background certificate work: a process-wide job queue with bounded workers that
// drops a named job while one of that name is queued or running; a per-key renewal
// back-off; and the retry loop that repeats one obtain or renewal for up to 30 days.
// All three share one table of waits and read time from an injectable clock.

#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/context/context.h"
#include "platform/logger/logger.h"
#include "zorvex/acme/clock.h"

namespace vantle {

using Clock = zorvex::acme::Clock;

inline constexpr std::array<timeutil::Duration, 25> retryIntervals = {
    timeutil::Minute,      timeutil::Minute * 2,  timeutil::Minute * 2,  timeutil::Minute * 5,
    timeutil::Minute * 10, timeutil::Minute * 10, timeutil::Minute * 10, timeutil::Minute * 20,
    timeutil::Minute * 20, timeutil::Minute * 20, timeutil::Minute * 20, timeutil::Minute * 30,
    timeutil::Minute * 30, timeutil::Minute * 30, timeutil::Minute * 30, timeutil::Minute * 30,
    timeutil::Minute * 30, timeutil::Hour,        timeutil::Hour,        timeutil::Hour,
    timeutil::Hour * 2,    timeutil::Hour * 2,    timeutil::Hour * 3,    timeutil::Hour * 3,
    timeutil::Hour * 6,
};
inline constexpr timeutil::Duration maxRetryDuration = timeutil::Hour * 24 * 30;

// An operation returns it (wrapping the cause) to stop retries at once.
struct NoRetryDetail : errors::Detail {};
Error ErrNoRetry(Error err);
bool IsNoRetry(const Error& err);

class JobManager {
 public:
  explicit JobManager(int max_concurrent) : maxConcurrentJobs_(max_concurrent) {}
  void Submit(const logger::Logger& l, const std::string& name, std::function<Error()> job);
  // Waits until no job is queued or running (tests and shutdown).
  void Wait();
  // As Wait, for at most timeout; false when a job is still queued or running then.
  [[nodiscard]] bool Wait(timeutil::Duration timeout);

 private:
  struct NamedJob {
    std::string name;
    std::function<Error()> job;
    logger::Logger logger;
  };
  void worker();

  std::mutex mu_;
  std::condition_variable idle_;
  int maxConcurrentJobs_;
  int activeWorkers_ = 0;
  std::deque<NamedJob> queue_;
  std::set<std::string> names_;
};
// The process-wide queue (1000 workers).
JobManager& jobs();

class RenewalBackoff {
 public:
  bool readyForAsOf(const std::string& key, const timeutil::Time& t);
  // True when it gave up on the key (30 days since its first failure).
  bool recordFailure(const std::string& key, const timeutil::Time& t);
  void clear(const std::string& key);

 private:
  struct State {
    timeutil::Time nextAttempt;
    int intervalIdx = -1;
    timeutil::Time firstAttempt;
  };
  std::mutex mu_;
  std::map<std::string, State> states_;
};
RenewalBackoff& renewalBackoff();

// The attempt number the retry loop placed in ctx (attempts made before this one).
const int* AttemptCount(const context::Context& ctx);

// Runs op at once, then after the waits of retryIntervals, until it succeeds, returns
// a cancellation or no-retry error, or 30 days have passed.
Error doWithRetry(const context::Context& ctx, const logger::Logger& l, Clock& clock,
                  const std::function<Error(const context::Context&)>& op);

}  // namespace vantle
