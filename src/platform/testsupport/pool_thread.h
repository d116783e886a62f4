#pragma once
// For tests only: running code on a pooled thread, whose small stack is the
// one that loop and pool threads have.

#include <functional>

#include "platform/task/pool.h"

namespace testsupport {

// Runs fn on a pooled thread and waits for it.
inline void OnPoolThread(const std::function<void()>& fn) {
  task::WaitGroup wg;
  wg.Add(1);
  task::Go([&] {
    fn();
    wg.Done();
  });
  wg.Wait();
}

}  // namespace testsupport
