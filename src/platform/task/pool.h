#pragma once
// The process task pool: Go(fn) runs fn on a pooled thread. Idle threads are reused;
// the pool grows on demand up to a high safety cap; threads have small stacks.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

namespace task {

using Task = std::function<void()>;

// Runs fn on a pooled thread. Exceptions escaping fn are caught and reported
// through the panic handler instead of ending the process.
void Go(Task fn);

// Starts a dedicated thread for a long-lived loop (same exception boundary).
void GoDedicated(Task fn, std::string_view name = {});

// Receives what a task threw (what() text); the default writes to standard error.
// Logging installs its own at start-up.
void SetPanicHandler(void (*handler)(std::string_view what));

// Number of pool threads alive now (for metrics and tests).
int64_t PoolThreads();

// Waits for a group of tasks (Go's sync.WaitGroup).
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
};

}  // namespace task
