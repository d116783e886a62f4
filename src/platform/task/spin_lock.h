#pragma once
// SpinLock: a one-byte lock for state that two threads seldom touch at once,
// kept inside the object it guards. Taking it uncontended is one atomic
// exchange on a cache line the owner already holds; a shared mutex (or a
// striped one) costs a line that bounces between the threads using it.

#include <atomic>
#include <thread>

namespace task {

class SpinLock {
 public:
  void lock() noexcept {
    for (int spins = 0; flag_.exchange(true, std::memory_order_acquire);) {
      while (flag_.load(std::memory_order_relaxed)) {
        if (++spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
          __builtin_ia32_pause();
#endif
        } else {
          std::this_thread::yield();  // the holder may have been preempted
        }
      }
    }
  }
  void unlock() noexcept { flag_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> flag_{false};
};

}  // namespace task
