#include "platform/task/fiber.h"

#include <cxxabi.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/task/blocking.h"
#include "platform/task/pool.h"
#include "platform/task/timer.h"

// AddressSanitizer would need every switch announced with its stack bounds:
// those builds run wake-ups without fibers. ThreadSanitizer is told of each
// switch (its fiber contexts), so that the fiber code is checked too.
#if defined(__SANITIZE_ADDRESS__)
#define QUARN_NO_FIBERS 1
#endif
#if defined(__SANITIZE_THREAD__)
#define QUARN_TSAN_FIBERS 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUARN_NO_FIBERS 1
#endif
#if __has_feature(thread_sanitizer)
#define QUARN_TSAN_FIBERS 1
#endif
#endif
#ifdef QUARN_TSAN_FIBERS
#include <sanitizer/tsan_interface.h>
#endif
#if !defined(__x86_64__)
#define QUARN_NO_FIBERS 1
#endif

#ifndef QUARN_NO_FIBERS
// Saves the callee-saved registers and the floating-point control words on the
// current stack, stores the stack pointer in *from and continues on to.
extern "C" void quarn_fiber_switch(void** from, void* to);
// First frame of a fiber: calls r13(r12) and never returns.
extern "C" void quarn_fiber_start();
asm(R"(
.text
.globl quarn_fiber_switch
.type quarn_fiber_switch,@function
quarn_fiber_switch:
  .cfi_startproc
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $8, %rsp
  stmxcsr (%rsp)
  fnstcw 4(%rsp)
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  ldmxcsr (%rsp)
  fldcw 4(%rsp)
  addq $8, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .cfi_endproc
.size quarn_fiber_switch,.-quarn_fiber_switch
.globl quarn_fiber_start
.type quarn_fiber_start,@function
quarn_fiber_start:
  .cfi_startproc
  .cfi_undefined rip
  movq %r12, %rdi
  callq *%r13
  ud2
  .cfi_endproc
.size quarn_fiber_start,.-quarn_fiber_start
)");
#endif

namespace task {

namespace {
#ifdef QUARN_TSAN_FIBERS
constexpr size_t kStackBytes = 1024 << 10;  // instrumented frames are larger
#else
constexpr size_t kStackBytes = 256 << 10;
#endif
// Finished fibers a thread keeps for itself before the shared pool takes
// them: a loop whose requests wait on upstreams has a few hundred parked at a
// time (an HTTP/2 connection brings ten or more at once), and past this the
// ends and starts of its streams would go through the pool's lock and reuse
// stacks last touched on other cores.
constexpr int kKeepPerThread = 128;
constexpr size_t kKeepWarm = 256;  // spare stacks kept with their pages
// Spare stacks beyond the warm ones give their pages back once none of them
// was needed for this long: a steady load that keeps many requests parked
// reuses its stacks warm, and only what a burst left behind goes.
constexpr std::chrono::seconds kTrimAfter{1};
constexpr int64_t kBucketMs = 2;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// libstdc++'s per-thread exception state (the exceptions being handled and
// the count in flight). A fiber that parks inside a catch block must not see
// another fiber's exceptions on top of its own: each context keeps its own copy.
struct EhGlobals {
  void* caught = nullptr;
  unsigned int uncaught = 0;
};
}  // namespace

struct Host;

struct Fiber {
  void* sp = nullptr;
  char* stack = nullptr;  // lowest address, the guard page included
  Host* host = nullptr;
  // Whoever resumed it last (a fiber that started it, or null: the thread's
  // scheduler) gets control back when it parks or ends.
  Fiber* back = nullptr;
  void (*fn)(void*) = nullptr;
  void* arg = nullptr;
  void* data = nullptr;
  EhGlobals eh;
  int yield_ok = 0;
  int no_yield = 0;
  // Parked: nonzero (the park's number) until a waker takes it.
  std::atomic<uint64_t> parked{0};
  uint64_t seq = 0;
  FiberWake why = FiberWake::kNone;
  bool done = false;
  void* tsan = nullptr;  // ThreadSanitizer's context for it (sanitized builds)
  // Deadline links (host thread only).
  int64_t bucket = 0;
  Fiber* tprev = nullptr;
  Fiber* tnext = nullptr;
};

struct Host {
  void* sched_sp = nullptr;
  void* sched_tsan = nullptr;  // the thread's own context (sanitized builds)
  EhGlobals sched_eh;
  Fiber* current = nullptr;
  int live = 0;
  std::vector<Fiber*> spare;  // finished fibers kept for reuse
  std::map<int64_t, Fiber*> buckets;  // deadline bucket (ms) -> fibers
  // Woken from other threads.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Fiber*> ready;
  // Whether ready may hold fibers: set with each addition (under mu), so that
  // the scheduler's look at every pass of its loop takes no lock when nothing
  // was woken from elsewhere. Whoever adds one wakes the host after.
  std::atomic<bool> posted{false};
  std::vector<Fiber*> taking;  // ready fibers being resumed (host thread only)
  void (*waker)(void*) = nullptr;
  void* waker_arg = nullptr;

  ~Host();
};

namespace {

size_t PageSize() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

// Finished fibers no thread keeps for itself, the most recently used last.
struct SparePool {
  std::mutex mu;
  std::vector<Fiber*> list;
  // list[0, untouched) have not been taken since the last trim, and
  // list[0, cold) have no pages of their own any more.
  size_t untouched = 0;
  size_t cold = 0;
  bool trim_armed = false;
};
SparePool& Spare() {
  static SparePool* p = new SparePool();  // lives until exit
  return *p;
}

void TrimSpare();

// p.mu held.
void ArmTrimLocked(SparePool& p) {
  if (p.trim_armed || p.list.size() - p.cold <= kKeepWarm) return;
  p.trim_armed = true;
  AfterAt(Clock::now() + kTrimAfter, &TrimSpare);
}

// Gives back the pages of the spare stacks that stayed unused since the last
// trim, keeping the kKeepWarm most recently used ones.
void TrimSpare() {
  SparePool& p = Spare();
  std::lock_guard lock(p.mu);
  p.trim_armed = false;
  size_t n = p.list.size();
  size_t end = std::min(p.untouched, n > kKeepWarm ? n - kKeepWarm : 0);
  const size_t page = PageSize();
  // Under the lock: a stack taken meanwhile must not lose its pages in use.
  for (size_t i = p.cold; i < end; i++) madvise(p.list[i]->stack + page, kStackBytes, MADV_DONTNEED);
  p.cold = std::max(p.cold, end);
  p.untouched = n;
  ArmTrimLocked(p);
}

// p.mu held.
Fiber* TakeSpareLocked(SparePool& p) {
  if (p.list.empty()) return nullptr;
  Fiber* f = p.list.back();
  p.list.pop_back();
  p.untouched = std::min(p.untouched, p.list.size());
  p.cold = std::min(p.cold, p.list.size());
  return f;
}

Host& Me() {
  thread_local Host h;
  return h;
}

// The runtime's per-thread exception state stays where it is for the thread's
// life: asked for once, as each ask is a call through the dynamic TLS resolver.
EhGlobals& Eh() {
  thread_local EhGlobals* t_eh = reinterpret_cast<EhGlobals*>(abi::__cxa_get_globals());
  return *t_eh;
}

#ifndef QUARN_NO_FIBERS
void SwitchTo(void** save_sp, EhGlobals* save_eh, void* to_sp, const EhGlobals& to_eh, void* to_tsan) {
  EhGlobals& g = Eh();
  *save_eh = g;
  g = to_eh;
#ifdef QUARN_TSAN_FIBERS
  __tsan_switch_to_fiber(to_tsan, 0);
#else
  (void)to_tsan;
#endif
  quarn_fiber_switch(save_sp, to_sp);
}
#endif

Fiber* NewFiber() {
  Host& h = Me();
  if (!h.spare.empty()) {
    Fiber* f = h.spare.back();
    h.spare.pop_back();
    return f;
  }
  {
    SparePool& p = Spare();
    std::lock_guard lock(p.mu);
    if (Fiber* f = TakeSpareLocked(p)) return f;
  }
  const size_t page = PageSize();
  void* mem = mmap(nullptr, kStackBytes + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
  if (mem == MAP_FAILED) return nullptr;
  mprotect(mem, page, PROT_NONE);  // overflow faults instead of writing below
  Fiber* f = new Fiber();            // never freed: loops may hold a stale pointer to it
  f->stack = static_cast<char*>(mem);
  return f;
}

void Recycle(Fiber* f) {
  Host& h = Me();
  f->done = false;
  f->fn = nullptr;
  f->arg = nullptr;
  f->data = nullptr;
  f->host = nullptr;
  f->eh = EhGlobals{};
  f->yield_ok = f->no_yield = 0;
  if (static_cast<int>(h.spare.size()) < kKeepPerThread) {
    h.spare.push_back(f);
    return;
  }
  SparePool& p = Spare();
  std::lock_guard lock(p.mu);
  p.list.push_back(f);
  // After a burst of parked requests the stacks it needed go back to the
  // system (the mappings stay, for the fibers to be reused).
  ArmTrimLocked(p);
}

void Entry(void* p) {
  auto* f = static_cast<Fiber*>(p);
  try {
    f->fn(f->arg);
  } catch (const std::exception& e) {
    // Wake-ups catch their own errors; this boundary only keeps the process up.
    (void)e;
  } catch (...) {
  }
  f->done = true;
#ifndef QUARN_NO_FIBERS
  Host* h = f->host;
  if (f->back) {
    SwitchTo(&f->sp, &f->eh, f->back->sp, f->back->eh, f->back->tsan);
  } else {
    SwitchTo(&f->sp, &f->eh, h->sched_sp, h->sched_eh, h->sched_tsan);
  }
#endif
  std::terminate();  // a finished fiber is never resumed
}

void Link(Host& h, Fiber* f, int64_t deadline_ns) {
  int64_t ms = (deadline_ns + 999999) / 1000000;
  f->bucket = std::max<int64_t>(1, (ms + kBucketMs - 1) / kBucketMs * kBucketMs);
  Fiber*& head = h.buckets[f->bucket];
  f->tprev = nullptr;
  f->tnext = head;
  if (head) head->tprev = f;
  head = f;
}

void Unlink(Host& h, Fiber* f) {
  if (f->bucket == 0) return;
  if (f->tprev) {
    f->tprev->tnext = f->tnext;
  } else {
    auto it = h.buckets.find(f->bucket);
    if (it != h.buckets.end()) {
      it->second = f->tnext;
      if (!f->tnext) h.buckets.erase(it);
    }
  }
  if (f->tnext) f->tnext->tprev = f->tprev;
  f->tprev = f->tnext = nullptr;
  f->bucket = 0;
}

// Takes f's park for a waker; false when it was not parked (or another came first).
bool Take(Fiber* f, FiberWake why) {
  uint64_t s = f->parked.load(std::memory_order_acquire);
  while (s != 0) {
    if (f->parked.compare_exchange_weak(s, 0, std::memory_order_acq_rel)) {
      f->why = why;
      return true;
    }
  }
  return false;
}

void Post(Fiber* f) {
  Host* h = f->host;
  std::lock_guard lock(h->mu);
  h->ready.push_back(f);
  h->posted.store(true, std::memory_order_release);
  // Under the lock: the host may end (its thread leave) once it has served f.
  if (h->waker) {
    h->waker(h->waker_arg);
  } else {
    h->cv.notify_one();
  }
}

}  // namespace

Host::~Host() {
  SparePool& p = Spare();
  std::lock_guard lock(p.mu);
  for (Fiber* f : spare) p.list.push_back(f);
  ArmTrimLocked(p);
}

bool FibersEnabled() {
#ifdef QUARN_NO_FIBERS
  return false;
#else
  return true;
#endif
}

namespace {
#ifndef QUARN_NO_FIBERS
// Readies f (a fresh or spare fiber of this thread) to run fn(arg) and runs it
// until it parks or ends.
void Start(Host& h, Fiber* f, void (*fn)(void*), void* arg) {
  f->host = &h;
  f->fn = fn;
  f->arg = arg;
#ifdef QUARN_TSAN_FIBERS
  // A fresh context for each run: a finished one still holds the frames of
  // its last run (the fiber's first frame never returns).
  if (f->tsan) __tsan_destroy_fiber(f->tsan);
  f->tsan = __tsan_create_fiber(0);
#endif
  // Started from a fiber: it parks with the same loop as its starter.
  if (h.current) f->data = h.current->data;
  // A fresh frame at the top of the stack: quarn_fiber_switch pops the control
  // words and six registers, then returns into quarn_fiber_start.
  auto* top = reinterpret_cast<uint64_t*>(f->stack + PageSize() + kStackBytes);
  uint64_t* sp = top - 10;  // 16-byte aligned after the return below
  uint32_t mxcsr = 0x1F80;
  uint16_t fcw = 0x037F;
  std::memcpy(reinterpret_cast<char*>(sp), &mxcsr, 4);
  std::memcpy(reinterpret_cast<char*>(sp) + 4, &fcw, 2);
  sp[1] = 0;                                                  // r15
  sp[2] = 0;                                                  // r14
  sp[3] = reinterpret_cast<uint64_t>(&Entry);                 // r13
  sp[4] = reinterpret_cast<uint64_t>(f);                      // r12
  sp[5] = 0;                                                  // rbx
  sp[6] = 0;                                                  // rbp
  sp[7] = reinterpret_cast<uint64_t>(&quarn_fiber_start);     // return address
  sp[8] = 0;
  f->sp = sp;
  h.live++;
  ResumeFiber(f);
}

void RunTask(void* p) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(p));
  FiberYieldScope may_park;
  (*fn)();
}
#endif
}  // namespace

void RunOnFiber(void (*fn)(void*), void* arg) {
#ifndef QUARN_NO_FIBERS
  Host& h = Me();
  Fiber* f = NewFiber();
  if (f == nullptr) {
    fn(arg);  // out of memory for stacks: run in place
    return;
  }
  Start(h, f, fn, arg);
#else
  fn(arg);
#endif
}

bool GoOnFiber(std::function<void()> fn) {
#ifndef QUARN_NO_FIBERS
  if (!FiberCanYield()) return false;
  Host& h = Me();
  Fiber* f = NewFiber();
  if (f == nullptr) return false;
  Start(h, f, &RunTask, new std::function<void()>(std::move(fn)));
  return true;
#else
  (void)fn;
  return false;
#endif
}

void ResumeFiber(Fiber* f) {
#ifndef QUARN_NO_FIBERS
  Host& h = Me();
  Fiber* prev = h.current;
  f->back = prev;
  h.current = f;
  if (prev) {
    SwitchTo(&prev->sp, &prev->eh, f->sp, f->eh, f->tsan);
  } else {
#ifdef QUARN_TSAN_FIBERS
    h.sched_tsan = __tsan_get_current_fiber();
#endif
    SwitchTo(&h.sched_sp, &h.sched_eh, f->sp, f->eh, f->tsan);
  }
  h.current = prev;
  if (f->done) {
    h.live--;
    Recycle(f);
  }
#else
  (void)f;
#endif
}

Fiber* CurrentFiber() { return Me().current; }

void SetFiberData(Fiber* f, void* data) { f->data = data; }
void* FiberData(Fiber* f) { return f->data; }

bool FiberCanYield() {
  Fiber* f = Me().current;
  return f != nullptr && f->yield_ok > 0 && f->no_yield == 0;
}

FiberYieldScope::FiberYieldScope() : f_(Me().current) {
  if (f_) f_->yield_ok++;
}
FiberYieldScope::~FiberYieldScope() {
  if (f_) f_->yield_ok--;
}
NoFiberYield::NoFiberYield() : f_(Me().current) {
  if (f_) f_->no_yield++;
}
NoFiberYield::~NoFiberYield() {
  if (f_) f_->no_yield--;
}

uint64_t FiberParkBegin(Fiber* f) {
  uint64_t park = ++f->seq;
  f->parked.store(park, std::memory_order_seq_cst);
  return park;
}

bool FiberParkAbort(Fiber* f) {
  uint64_t s = f->seq;
  return f->parked.compare_exchange_strong(s, 0, std::memory_order_acq_rel);
}

FiberWake FiberPark(Fiber* f, int64_t deadline_ns) {
#ifndef QUARN_NO_FIBERS
  Host& h = *f->host;
  if (deadline_ns != 0) Link(h, f, deadline_ns);
  Fiber* back = f->back;
  f->back = nullptr;  // resumed later by the scheduler unless a fiber resumes it
  if (back) {
    SwitchTo(&f->sp, &f->eh, back->sp, back->eh, back->tsan);
  } else {
    SwitchTo(&f->sp, &f->eh, h.sched_sp, h.sched_eh, h.sched_tsan);
  }
  Unlink(h, f);
  return f->why;
#else
  (void)f;
  (void)deadline_ns;
  return FiberWake::kNone;
#endif
}

void FiberSleep(int64_t ns) {
  Fiber* f = Me().current;
  if (f == nullptr) return;
  FiberParkBegin(f);
  FiberPark(f, NowNs() + ns);
}

void FiberYieldNow() {
  Fiber* f = Me().current;
  if (f == nullptr) return;
  FiberParkBegin(f);
  // Due at once: the scheduler takes it after what is ready already.
  if (Take(f, FiberWake::kSignal)) {
    std::lock_guard lock(f->host->mu);
    f->host->ready.insert(f->host->ready.begin(), f);
    f->host->posted.store(true, std::memory_order_release);
  }
  FiberPark(f, 0);
}

void WakeFiber(Fiber* f, FiberWake why) {
  if (Take(f, why)) Post(f);
}

bool TakeFiberPark(Fiber* f, uint64_t park, FiberWake why) {
  if (park == 0) return false;
  uint64_t s = park;
  if (!f->parked.compare_exchange_strong(s, 0, std::memory_order_acq_rel)) return false;
  f->why = why;
  return true;
}

bool TakeAnyFiberPark(Fiber* f, FiberWake why) { return Take(f, why); }

bool DeliverTakenFiber(Fiber* f) {
  if (f->host == &Me()) return true;
  Post(f);
  return false;
}

void QueueTakenFiber(Fiber* f) { Post(f); }

void FiberCond::Wait(std::unique_lock<std::mutex>& lk) {
  if (FiberCanYield()) {
    Fiber* f = Me().current;
    Parked node{f, parked_};
    parked_ = &node;
    FiberParkBegin(f);
    lk.unlock();
    FiberPark(f, 0);
    lk.lock();
    // Still listed when something else woke it.
    for (Parked** p = &parked_; *p != nullptr; p = &(*p)->next) {
      if (*p == &node) {
        *p = node.next;
        break;
      }
    }
    return;
  }
  BeforeBlocking();
  cv_.wait(lk);
}

void FiberCond::NotifyAll() {
  Parked* n = parked_;
  parked_ = nullptr;
  while (n != nullptr) {
    Parked* next = n->next;  // n lives on its fiber's stack until the fiber has the mutex again
    WakeFiber(n->fiber, FiberWake::kSignal);
    n = next;
  }
  cv_.notify_all();
}

void SetHostWaker(void (*wake)(void*), void* arg) {
  Host& h = Me();
  std::lock_guard lock(h.mu);
  h.waker = wake;
  h.waker_arg = arg;
}

Fiber* TakeReadyFiber() {
  Host& h = Me();
  if (h.taking.empty() && h.posted.load(std::memory_order_acquire)) {
    std::lock_guard lock(h.mu);
    h.taking.swap(h.ready);
    h.posted.store(false, std::memory_order_relaxed);
  }
  if (!h.taking.empty()) {
    Fiber* f = h.taking.back();
    h.taking.pop_back();
    return f;
  }
  if (h.buckets.empty()) return nullptr;
  int64_t now_ms = NowNs() / 1000000;
  auto it = h.buckets.begin();
  if (it->first > now_ms) return nullptr;
  Fiber* f = it->second;
  Unlink(h, f);
  // Its park may have been taken by another waker already (then it is in ready).
  if (Take(f, FiberWake::kTimer)) return f;
  return TakeReadyFiber();
}

int64_t NextFiberWakeMs() {
  Host& h = Me();
  if (!h.taking.empty() || h.posted.load(std::memory_order_acquire)) return 0;
  if (h.buckets.empty()) return -1;
  int64_t left = h.buckets.begin()->first - NowNs() / 1000000;
  return left < 0 ? 0 : left;
}

int LiveFibers() { return Me().live; }

void ServeFibersUntilDone() {
  Host& h = Me();
  SetHostWaker(nullptr, nullptr);
  while (h.live > 0) {
    if (Fiber* f = TakeReadyFiber()) {
      ResumeFiber(f);
      continue;
    }
    std::unique_lock lock(h.mu);
    if (!h.ready.empty()) continue;
    if (h.buckets.empty()) {
      h.cv.wait(lock);
    } else {
      h.cv.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::milliseconds(h.buckets.begin()->first)));
    }
  }
}

}  // namespace task
