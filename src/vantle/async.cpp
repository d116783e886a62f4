/*
 * Runs background jobs on a bounded set of workers and decides when failed work may be tried
 * again. Submit queues a job and starts a worker if the limit allows; each worker drains the queue
 * and leaves when it is empty, which is what Wait looks for. RenewalBackoff only records failures
 * and answers whether a key is due, while doWithRetry blocks its caller through the waits. Queue
 * and back-off state are each guarded by their own mutex.
 */
#include "vantle/async.h"

#include <chrono>
#include <condition_variable>

#include "platform/errors/errorf.h"
#include "platform/task/pool.h"

namespace vantle {
namespace {

// Only the address matters: it is the context key under which the attempt counter is stored.
const char kRetryStateKey = 0;

}  // namespace

Error ErrNoRetry(Error err) {
  return errors::WithDetail<NoRetryDetail>(err.Message(), NoRetryDetail{}, {err});
}

bool IsNoRetry(const Error& err) { return errors::As<NoRetryDetail>(err) != nullptr; }

void JobManager::Submit(const logger::Logger& l, const std::string& name, std::function<Error()> job) {
  std::lock_guard lock(mu_);
  if (!name.empty()) {
    // The duplicate is dropped silently; the caller gets no sign that its job will not run.
    if (names_.count(name)) return;
    names_.insert(name);
  }
  queue_.push_back(NamedJob{name, std::move(job), l});
  if (activeWorkers_ < maxConcurrentJobs_) {
    // Counted here, under the lock, and not in the new thread: otherwise several Submits could
    // pass the limit before the first worker had started.
    activeWorkers_++;
    task::Go([this] { worker(); });
  }
}

void JobManager::worker() {
  for (;;) {
    NamedJob next;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) {
        // The empty check and the decrement share one lock. If they were split, Submit could still
        // count this worker and leave a new job with nobody to run it.
        activeWorkers_--;
        if (activeWorkers_ == 0) idle_.notify_all();
        return;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    // A job that throws is reported and the worker goes on: were it the last one,
    // leaving would strand the queued jobs (and every Wait) until the next Submit.
    try {
      if (Error err = next.job()) next.logger.Error("job failed", logger::Err(err));
    } catch (const std::exception& e) {
      logger::StdLogPrintf("panic: certificate worker: %s\n%s", e.what(), logger::TakeStacktrace(0));
    } catch (...) {
      logger::StdLogPrintf("panic: certificate worker: unknown exception\n%s", logger::TakeStacktrace(0));
    }
    std::lock_guard lock(mu_);
    // The name is held until the job has ended, so a job that submits its own name again from
    // inside is dropped.
    if (!next.name.empty()) names_.erase(next.name);
  }
}

void JobManager::Wait() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return activeWorkers_ == 0 && queue_.empty(); });
}

bool JobManager::Wait(timeutil::Duration timeout) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, std::chrono::nanoseconds(timeout.ns),
                        [this] { return activeWorkers_ == 0 && queue_.empty(); });
}

JobManager& jobs() {
  // Never deleted, so workers still running at process exit do not touch a destroyed queue.
  static JobManager* m = new JobManager(1000);
  return *m;
}

bool RenewalBackoff::readyForAsOf(const std::string& key, const timeutil::Time& t) {
  std::lock_guard lock(mu_);
  auto it = states_.find(key);
  // An unknown key is ready, and so is one whose nextAttempt is exactly t.
  return it == states_.end() || !t.Before(it->second.nextAttempt);
}

bool RenewalBackoff::recordFailure(const std::string& key, const timeutil::Time& t) {
  std::lock_guard lock(mu_);
  auto [it, fresh] = states_.try_emplace(key);
  if (fresh) it->second.firstAttempt = t;
  if (t.Sub(it->second.firstAttempt) >= maxRetryDuration) {
    // Forgetting the key makes it ready again, and its next failure starts a new 30-day period.
    states_.erase(it);
    return true;
  }
  // The index starts at -1, so the first failure waits 1 minute, the second 2, and from the 25th
  // on it stays at the last entry, 6 hours.
  if (it->second.intervalIdx < static_cast<int>(retryIntervals.size()) - 1) it->second.intervalIdx++;
  it->second.nextAttempt = t.Add(retryIntervals[it->second.intervalIdx]);
  return false;
}

void RenewalBackoff::clear(const std::string& key) {
  std::lock_guard lock(mu_);
  states_.erase(key);
}

RenewalBackoff& renewalBackoff() {
  static RenewalBackoff* b = new RenewalBackoff();
  return *b;
}

const int* AttemptCount(const context::Context& ctx) {
  const auto* p = ctx.ValueAs<std::shared_ptr<int>>(&kRetryStateKey);
  // Null outside the retry loop. The pointer leads to the live counter, which the loop raises
  // after each attempt, so read it during the attempt.
  return p ? p->get() : nullptr;
}

Error doWithRetry(const context::Context& ctx, const logger::Logger& l, Clock& clock,
                  const std::function<Error(const context::Context&)>& op) {
  auto attempts = std::make_shared<int>(0);
  const context::Context op_ctx = context::WithValue(ctx, &kRetryStateKey, attempts);
  const timeutil::Time start = clock.Now();
  int idx = -1;
  Error last;
  for (;;) {
    if (clock.Now().Sub(start) >= maxRetryDuration) return last;
    // An index of -1 marks the first attempt, which has no wait and so needs its own check for an
    // ended context.
    if (idx >= 0) {
      if (Error err = clock.Sleep(ctx, retryIntervals[idx])) {
        // The caller sees why its context ended: a passed deadline is not a cancellation.
        return ctx.Err() ? ctx.Err() : err;
      }
    } else if (ctx.Done()) {
      return ctx.Err();
    }
    last = op(op_ctx);
    ++*attempts;
    if (!last) return {};
    if (errors::Is(last, context::Canceled()) || IsNoRetry(last)) {
      return last;
    }
    const timeutil::Duration elapsed = clock.Now().Sub(start);
    // Checked after op, and a wait is not cut short by the limit: one begun at 29 days 23 hours
    // lasts its full 6 hours, and one more attempt follows before giving up.
    if (elapsed >= maxRetryDuration) {
      l.Error("final attempt; giving up", logger::Err(last), logger::Int("attempt", *attempts),
              logger::Duration("elapsed", elapsed), logger::Duration("max_duration", maxRetryDuration));
      return last;
    }
    if (idx < static_cast<int>(retryIntervals.size()) - 1) idx++;
    l.Error("will retry", logger::Err(last), logger::Int("attempt", *attempts),
            logger::Duration("retrying_in", retryIntervals[idx]), logger::Duration("elapsed", elapsed),
            logger::Duration("max_duration", maxRetryDuration));
  }
}

}  // namespace vantle
