#pragma once
// Fibers for event loops. A wake-up that a loop runs inline runs on a fiber (a
// small stack of its own). Inside a yield scope, a wait on a socket does not
// block the loop thread or hand the loop to another one: the fiber parks, the
// loop serves other connections, and the fiber resumes on the same thread when
// its socket is ready (a proxied request waiting for its upstream costs no
// thread switch). A fiber never moves to another thread.
//
// Fibers belong to the thread ("host") that started them. When the loop is
// handed off (a fiber blocks in a wait that cannot park), the old thread keeps
// its parked fibers and serves them until the last one ends.
//
// Parking is opt-in (FiberYieldScope): code reached from a yield scope must not
// hold a lock or thread-local scratch across a socket wait that another request
// on the same thread could need meanwhile. NoFiberYield marks code that does.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace task {

struct Fiber;

// False in builds where stacks cannot be switched safely (AddressSanitizer).
bool FibersEnabled();

// Runs fn(arg) on a fresh fiber of the calling thread; returns when it has
// finished or parked. Called from a fiber, the new one parks with the same
// loop, and the caller goes on when it parks.
void RunOnFiber(void (*fn)(void*), void* arg);

// Starts fn on a fresh fiber of the calling fiber's thread and runs it until
// it parks or ends; then the caller goes on. The new fiber parks with the same
// loop as the caller and may yield (fn runs in a yield scope). False, with fn
// not run, when the caller is not on a fiber that may yield or no stack can be
// had: the caller runs fn elsewhere (a pooled thread).
bool GoOnFiber(std::function<void()> fn);

// The fiber the calling code runs on, or null.
Fiber* CurrentFiber();

// A word the code that started a fiber keeps with it (a loop, for one).
void SetFiberData(Fiber* f, void* data);
void* FiberData(Fiber* f);

// Whether a wait here may park the fiber (inside a yield scope, outside any
// NoFiberYield).
bool FiberCanYield();

class FiberYieldScope {
 public:
  FiberYieldScope();
  ~FiberYieldScope();
  FiberYieldScope(const FiberYieldScope&) = delete;
  FiberYieldScope& operator=(const FiberYieldScope&) = delete;

 private:
  Fiber* f_;
};

class NoFiberYield {
 public:
  NoFiberYield();
  ~NoFiberYield();
  NoFiberYield(const NoFiberYield&) = delete;
  NoFiberYield& operator=(const NoFiberYield&) = delete;

 private:
  Fiber* f_;
};

enum class FiberWake { kNone, kEvent, kTimer, kSignal };

// A park, from the parking fiber: Begin marks it waiting (from then on any
// waker may wake it); then either Park (arms the deadline, ns on the steady
// clock or 0, and yields until woken) or Abort (when arming the event source
// failed). Abort is false when a waker came first: the fiber must Park anyway
// to take that wake-up, which Park then returns at once. Begin returns the
// park's number, for a waker that must wake this park and no later one.
uint64_t FiberParkBegin(Fiber* f);
FiberWake FiberPark(Fiber* f, int64_t deadline_ns);
bool FiberParkAbort(Fiber* f);

// Sleeps the current fiber (which must be able to yield) for ns nanoseconds,
// or until woken with kSignal.
void FiberSleep(int64_t ns);

// Lets the loop serve what is waiting, then goes on (the current fiber must be
// able to yield).
void FiberYieldNow();

// Wakes f if it is parked. From any thread.
void WakeFiber(Fiber* f, FiberWake why);

// For an event source that keeps (f, park number): takes that park only (false
// when it ended meanwhile, or another waker took it). Cheap enough to call
// under the source's own lock; then DeliverTakenFiber, outside it.
bool TakeFiberPark(Fiber* f, uint64_t park, FiberWake why);
// TakeFiberPark for whichever park f is in now (a source that f serves for
// good, and re-parks on, rather than once).
bool TakeAnyFiberPark(Fiber* f, FiberWake why);
// After TakeFiberPark: true when f belongs to the calling thread, which must
// resume it; otherwise its thread is woken to.
bool DeliverTakenFiber(Fiber* f);
// Hands a taken fiber to its thread's scheduler (TakeReadyFiber) instead.
void QueueTakenFiber(Fiber* f);

// Resumes a claimed or ready fiber; returns when it finishes or parks again.
void ResumeFiber(Fiber* f);

// A condition variable for fibers and threads alike, used with the caller's
// mutex: a waiter on a fiber that may yield parks (its loop goes on serving
// others, the mutex released meanwhile); any other waiter blocks, handing its
// loop off first.
class FiberCond {
 public:
  // lk holds the mutex; it is released while waiting and held again on
  // return, after a NotifyAll or spuriously: the caller loops on its condition.
  void Wait(std::unique_lock<std::mutex>& lk);
  // Wakes every waiter; the caller holds the mutex.
  void NotifyAll();

 private:
  struct Parked {
    Fiber* fiber;
    Parked* next;
  };
  std::condition_variable cv_;
  Parked* parked_ = nullptr;  // fibers waiting (their nodes are on their stacks)
};

// ---- for the thread that runs fibers (a loop's scheduler) ----

// The calling thread's fibers are woken by wake(arg) (a loop's wake-up)
// instead of a condition variable; nullptr goes back to the latter.
void SetHostWaker(void (*wake)(void*), void* arg);

// A fiber of this thread that is due (woken from elsewhere, or its deadline
// passed), or null.
Fiber* TakeReadyFiber();

// Milliseconds until this thread's next fiber deadline (-1: none, 0: something
// is ready now).
int64_t NextFiberWakeMs();

// Fibers of this thread not finished yet.
int LiveFibers();

// Serves this thread's fibers until the last one has finished (after a loop
// moved to another thread).
void ServeFibersUntilDone();

}  // namespace task
