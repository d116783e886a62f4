#pragma once
// Hand-off before blocking. A thread that runs an event loop (many connections
// served inline, one at a time) must not block inside one of them: the others
// would stall. Such a thread installs a hook; every platform primitive that is
// about to block calls BeforeBlocking(), which runs the hook once so that
// another thread takes the loop over, and this thread may then block freely.
//
// The same holds for work that does not wait but takes long: reading a file,
// hashing a password, compressing a large body, writing a large log entry.
// Code that may run on a loop calls BeforeLongWork() before such work; on any
// other thread it costs one thread-local read.

#include <mutex>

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

// Called before CPU or file work long enough to stall a loop (see above).
inline void BeforeLongWork() { BeforeBlocking(); }

// Whether the calling thread runs a loop (has a hook installed): work that is
// cheap only sometimes can decide whether to hand off.
inline bool OnLoop() { return CurrentBlockingHook() != nullptr; }

// Work a loop defers to the end of its current pass (batched writes, for one):
// fn runs once, on this thread, before the loop waits for events again, or right
// after the loop is handed off when this thread is about to block. Only loop
// threads may defer (OnLoop()).
void DeferToPassEnd(void (*fn)());
// Runs and forgets what the calling thread deferred; loops call it between passes.
void RunPassEnd();

// Locks mu, handing the loop off first when the lock is held by another
// thread (waiting for it is a wait like any other).
void LockHandingOff(std::mutex& mu);

}  // namespace task
