/*
 * Keeps pending functions ordered by deadline and runs them on one dedicated thread. Adding and
 * stopping edit two maps under mu_, which must change together: timers_ is sorted by deadline and
 * then id, and by_id_ supplies the deadline needed to build that key. Loop sleeps until the first
 * deadline, removes the entry from both maps, then calls it with mu_ released, so the function may
 * itself add or stop timers.
 */
#include "platform/task/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/task/pool.h"

namespace task {

namespace {

class TimerThread {
 public:
  TimerThread() {
    GoDedicated([this] { Loop(); }, "quarn-timers");
  }

  TimerId Add(Clock::time_point when, std::function<void()> fn) {
    std::unique_lock lock(mu_);
    TimerId id = ++next_id_;
    auto it = timers_.emplace(std::make_pair(when, id), std::move(fn)).first;
    by_id_.emplace(id, when);
    bool earliest = it == timers_.begin();
    lock.unlock();
    // A later deadline needs no wake-up: the thread already sleeps until an earlier one and looks
    // again then.
    if (earliest) cv_.notify_one();
    return id;
  }

  bool Stop(TimerId id) {
    std::lock_guard lock(mu_);
    auto it = by_id_.find(id);
    // Also the answer while the function is running, as Loop removes the id first; Stop does not
    // wait for it to finish.
    if (it == by_id_.end()) return false;
    timers_.erase(std::make_pair(it->second, id));
    by_id_.erase(it);
    return true;
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (timers_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = timers_.begin();
      auto now = Clock::now();
      if (first->first.first > now) {
        // Copy: StopTimer may erase the node while we wait.
        const Clock::time_point when = first->first.first;
        cv_.wait_until(lock, when);
        continue;
      }
      auto fn = std::move(first->second);
      by_id_.erase(first->first.second);
      timers_.erase(first);
      lock.unlock();
      try {
        fn();
      } catch (...) {
        // A timer function must not end the timer thread; they are internal and do not throw.
      }
      fn = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<Clock::time_point, TimerId>, std::function<void()>> timers_;
  std::map<TimerId, Clock::time_point> by_id_;
  TimerId next_id_ = 0;
};

TimerThread& Timers() {
  static TimerThread* t = new TimerThread();  // lives until exit
  return *t;
}

}  // namespace

TimerId AfterAt(Clock::time_point when, std::function<void()> fn) { return Timers().Add(when, std::move(fn)); }

bool StopTimer(TimerId id) { return Timers().Stop(id); }

}  // namespace task
