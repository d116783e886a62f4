#include "platform/task/blocking.h"

namespace task {

namespace {
thread_local BlockingHook* t_hook = nullptr;
// Few distinct kinds of deferred work exist (one per batching writer type).
constexpr int kMaxDeferred = 8;
thread_local void (*t_deferred[kMaxDeferred])() = {};
thread_local int t_n_deferred = 0;
}  // namespace

void SetBlockingHook(BlockingHook* hook) { t_hook = hook; }

BlockingHook* CurrentBlockingHook() { return t_hook; }

void BeforeBlocking() {
  BlockingHook* h = t_hook;
  if (!h) return;
  t_hook = nullptr;
  h->HandOff();
  // No longer a loop: nothing may wait for a pass end that this thread will not see.
  RunPassEnd();
}

void DeferToPassEnd(void (*fn)()) {
  for (int i = 0; i < t_n_deferred; ++i) {
    if (t_deferred[i] == fn) return;
  }
  if (t_n_deferred == kMaxDeferred) {
    fn();  // unreachable with the writers there are; never drop the work
    return;
  }
  t_deferred[t_n_deferred++] = fn;
}

void RunPassEnd() {
  // fn may defer again (it runs on a loop thread between passes): take the list first.
  while (t_n_deferred > 0) {
    void (*fn)() = t_deferred[--t_n_deferred];
    fn();
  }
}

void LockHandingOff(std::mutex& mu) {
  if (mu.try_lock()) return;
  BeforeBlocking();
  mu.lock();
}

}  // namespace task
