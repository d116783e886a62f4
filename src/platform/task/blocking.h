#pragma once
// Hand-off before blocking. A thread that runs an event loop (many connections
// served inline, one at a time) must not block inside one of them: the others
// would stall. Such a thread installs a hook; every platform primitive that is
// about to block calls BeforeBlocking(), which runs the hook once so that
// another thread takes the loop over, and this thread may then block freely.

namespace task {

class BlockingHook {
 public:
  virtual ~BlockingHook() = default;
  // Runs on the thread that is about to block; after it returns the thread is
  // an ordinary thread again.
  virtual void HandOff() = 0;
};

// Installs (or with nullptr removes) the hook of the calling thread.
void SetBlockingHook(BlockingHook* hook);
BlockingHook* CurrentBlockingHook();

// Called by primitives right before a wait that may last: removes the calling
// thread's hook and runs it. Costs one thread-local read when there is none.
void BeforeBlocking();

}  // namespace task
