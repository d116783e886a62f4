#include "platform/task/blocking.h"

namespace task {

namespace {
thread_local BlockingHook* t_hook = nullptr;
}

void SetBlockingHook(BlockingHook* hook) { t_hook = hook; }

BlockingHook* CurrentBlockingHook() { return t_hook; }

void BeforeBlocking() {
  BlockingHook* h = t_hook;
  if (!h) return;
  t_hook = nullptr;
  h->HandOff();
}

void LockHandingOff(std::mutex& mu) {
  if (mu.try_lock()) return;
  BeforeBlocking();
  mu.lock();
}

}  // namespace task
