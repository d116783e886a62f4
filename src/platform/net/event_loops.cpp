#include "platform/net/event_loops.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/sysinfo/cpu.h"
#include "platform/task/blocking.h"
#include "platform/task/fiber.h"
#include "platform/task/pool.h"
#include "platform/task/spin_lock.h"

namespace net {

namespace {
// Deadlines are kept in buckets of this many milliseconds; an idle time-out
// fires up to one bucket late.
constexpr int64_t kBucketMs = 100;
constexpr int kMaxLoops = 256;
constexpr int kBatch = 64;
// Event keys: a descriptor number, or an acceptor's address with this bit set
// (user-space addresses never have it).
constexpr uint64_t kAcceptorKey = uint64_t{1} << 63;
// The key of the loop's fiber epoll set inside its main one.
constexpr uint64_t kFibersKey = kAcceptorKey;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

int DefaultLoops() { return std::min(sysinfo::NumCPU(), kMaxLoops); }
}  // namespace

struct EventLoops::Loop {
  using W = EventLoops::Waiter;

  // Runs a wake-up inline; installed on the loop thread around it.
  struct Hook final : task::BlockingHook {
    Loop* loop = nullptr;
    void HandOff() override { loop->HandOff(); }
  };

  int epfd = -1;
  int wakefd = -1;
  // Descriptors parked fibers wait on, one-shot, keyed by the fiber. A set of
  // its own: a socket may be registered in the main set by its connection
  // while a fiber waits on it.
  // Made on the first park: a loop that never parks a fiber holds no extra descriptor.
  std::atomic<int> fepfd{-1};
  std::once_flag fepfd_once;
  // Guards the waiter tables: taken on every park and wake-up, almost always by
  // the loop's own thread, never around a wait.
  task::SpinLock mu;
  std::vector<W*> by_fd;          // waiter of each descriptor: parked, or armed and out
  std::map<int64_t, W*> buckets;  // deadline bucket -> list of waiters
  struct Watch {
    EventLoops::Acceptor* acceptor;
    int fd;
  };
  std::vector<Watch> acceptors;

  std::vector<Watch>::iterator FindWatch(EventLoops::Acceptor* a) {
    return std::find_if(acceptors.begin(), acceptors.end(), [a](const Watch& w) { return w.acceptor == a; });
  }

  // Stops watching a's descriptor in this loop (lock held); false when it was not.
  bool Unwatch(EventLoops::Acceptor* a) {
    auto it = FindWatch(a);
    if (it == acceptors.end()) return false;
    epoll_ctl(epfd, EPOLL_CTL_DEL, it->fd, nullptr);
    acceptors.erase(it);
    return true;
  }
  int64_t parked = 0;
  // When the sleeping loop wakes at the latest (ms); a Park from another
  // thread with an earlier deadline wakes it.
  int64_t sleep_until = 0;
  Hook hook;
  // The batch being worked through. It belongs to the loop, not to a thread:
  // a thread taking the loop over goes on where the previous one stopped.
  epoll_event events[kBatch];
  int n_events = 0;
  int next_event = 0;
  epoll_event fiber_events[kBatch];
  int n_fiber_events = 0;
  int next_fiber_event = 0;

  static thread_local Loop* t_owner;

  Loop() {
    hook.loop = this;
    epfd = epoll_create1(EPOLL_CLOEXEC);
    wakefd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = static_cast<uint64_t>(wakefd);
    epoll_ctl(epfd, EPOLL_CTL_ADD, wakefd, &ev);
  }

  // The fiber set, made on first use; -1 when it cannot be.
  int FiberSet() {
    std::call_once(fepfd_once, [this] {
      int fd = epoll_create1(EPOLL_CLOEXEC);
      if (fd < 0) return;
      epoll_event fev{};
      fev.events = EPOLLIN;
      fev.data.u64 = kFibersKey;
      if (epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &fev) != 0) {
        ::close(fd);
        return;
      }
      fepfd.store(fd, std::memory_order_release);
    });
    return fepfd.load(std::memory_order_acquire);
  }

  static void WakeThunk(void* self) { static_cast<Loop*>(self)->Wake(); }

  void Link(W* w) {
    W*& head = buckets[w->bucket_];
    w->prev_ = nullptr;
    w->next_ = head;
    if (head) head->prev_ = w;
    head = w;
  }

  void Unlink(W* w) {
    if (w->bucket_ == 0) return;
    if (w->prev_) {
      w->prev_->next_ = w->next_;
    } else {
      auto it = buckets.find(w->bucket_);
      if (it != buckets.end()) {
        it->second = w->next_;
        if (!w->next_) buckets.erase(it);
      }
    }
    if (w->next_) w->next_->prev_ = w->prev_;
    w->prev_ = w->next_ = nullptr;
  }

  // Drops w's registration and descriptor slot (lock held). The epoll entry
  // is left alone when the descriptor number belongs to another waiter now
  // (w's socket was closed and its entry went with it), and when the caller
  // says the socket is closing (del false): the entry goes with it.
  void Drop(W* w, bool del = true) {
    int fd = w->registered_fd_;
    w->registered_fd_ = -1;
    w->edge_ = w->pending_ = false;
    if (del && fd >= 0 && !(static_cast<size_t>(fd) < by_fd.size() && by_fd[fd] != nullptr && by_fd[fd] != w)) {
      epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
    }
    ClearSlot(w);
  }

  void ClearSlot(W* w) {
    if (w->fd_ >= 0 && static_cast<size_t>(w->fd_) < by_fd.size() && by_fd[w->fd_] == w) by_fd[w->fd_] = nullptr;
  }

  // Removes w (lock held); false when it is not parked. A wake-up by readiness
  // (drop false) keeps the registration: re-armed by the next Park, or still
  // armed (edge-triggered) for the next Arm.
  bool Take(W* w, bool drop, bool del = true) {
    if (!w->parked_) return false;
    w->parked_ = false;
    Unlink(w);
    if (drop) {
      Drop(w, del);
    } else if (!w->edge_) {
      ClearSlot(w);
    }
    parked--;
    return true;
  }

  // Gives the descriptor slot to w (lock held). A different waiter still in it
  // had its socket closed under it (the number was free for w's): it loses its
  // registration, and when it was parked it is returned to be woken.
  W* Claim(W* w, int fd) {
    if (static_cast<size_t>(fd) >= by_fd.size()) by_fd.resize(static_cast<size_t>(fd) * 2 + 64, nullptr);
    W* other = by_fd[fd];
    by_fd[fd] = nullptr;
    if (other == nullptr || other == w) return nullptr;
    if (other->registered_fd_ == fd) other->registered_fd_ = -1;
    other->edge_ = other->pending_ = false;
    return Take(other, false) ? other : nullptr;
  }

  void Wake() {
    uint64_t one = 1;
    ssize_t r = ::write(wakefd, &one, sizeof one);
    (void)r;
  }

  void HandOff() {
    // Called on the owner, about to block inside a wake-up: a new thread runs
    // the loop from here on; this one finishes the wake-up, serves the fibers
    // parked on it until they end, and leaves.
    t_owner = nullptr;
    task::SetHostWaker(nullptr, nullptr);
    task::Go([this] { RunThread(); });
  }

  void RunThread() {
    Run();
    if (task::LiveFibers() > 0) task::ServeFibersUntilDone();
  }

  // Runs fn on this thread with the hand-off hook installed; false when the
  // loop was handed off meanwhile (the caller must leave).
  template <typename F>
  bool RunInline(F&& fn) {
    task::SetBlockingHook(&hook);
    fn();
    if (t_owner != this) return false;
    task::SetBlockingHook(nullptr);
    return true;
  }

  struct WakeJob {
    Loop* loop;
    W* w;
    bool readable;
  };
  static void RunWake(void* p) {
    WakeJob job = *static_cast<WakeJob*>(p);  // the caller's copy goes once this parks
    if (task::Fiber* f = task::CurrentFiber()) task::SetFiberData(f, job.loop);
    job.w->OnIdleWake(job.readable);
  }

  bool Dispatch(W* w, bool readable) {
    if (!w->inline_) {
      task::Go([w, readable] { w->OnIdleWake(readable); });
      return true;
    }
    if (task::FibersEnabled()) {
      WakeJob job{this, w, readable};
      return RunInline([&job] { task::RunOnFiber(&RunWake, &job); });
    }
    return RunInline([w, readable] { w->OnIdleWake(readable); });
  }

  // Resumes this thread's fibers that are due; false when the loop was handed off.
  bool RunReadyFibers() {
    while (task::Fiber* f = task::TakeReadyFiber()) {
      if (!RunInline([f] { task::ResumeFiber(f); })) return false;
    }
    return true;
  }

  // Wakes the fibers whose descriptors are ready; false when handed off.
  bool RunFiberEvents() {
    for (int round = 0; round < 2; round++) {
      while (next_fiber_event < n_fiber_events) {
        auto* f = static_cast<task::Fiber*>(fiber_events[next_fiber_event++].data.ptr);
        if (task::ClaimFiber(f, task::FiberWake::kEvent)) {
          if (!RunInline([f] { task::ResumeFiber(f); })) return false;
        }
      }
      if (round == 1) break;
      int n = epoll_wait(fepfd.load(std::memory_order_acquire), fiber_events, kBatch, 0);
      n_fiber_events = n < 0 ? 0 : n;
      next_fiber_event = 0;
    }
    return true;
  }

  // False when the loop was handed off meanwhile.
  bool Accept(EventLoops::Acceptor* a) {
    {
      std::lock_guard lock(mu);
      if (FindWatch(a) == acceptors.end()) return true;  // unlistened
      a->running_.fetch_add(1, std::memory_order_relaxed);
    }
    bool keep = true;
    bool owner = RunInline([a, &keep] { keep = a->OnAcceptable(); });
    if (!keep) {
      // Its descriptor is still open: Unlisten, which closes nothing before
      // it returns, waits for running_ below.
      std::lock_guard lock(mu);
      Unwatch(a);
    }
    a->running_.fetch_sub(1, std::memory_order_release);
    return owner;
  }

  void Run() {
    t_owner = this;
    task::SetHostWaker(&WakeThunk, this);
    // A thread taking the loop over goes on with the fiber events taken before.
    if (next_fiber_event < n_fiber_events && !RunFiberEvents()) return;
    for (;;) {
      while (next_event < n_events) {
        const uint32_t what = events[next_event].events;
        const uint64_t key = events[next_event++].data.u64;
        if (key == kFibersKey) {
          if (!RunFiberEvents()) return;
          continue;
        }
        if (key & kAcceptorKey) {
          if (!Accept(reinterpret_cast<EventLoops::Acceptor*>(key & ~kAcceptorKey))) return;
          continue;
        }
        int fd = static_cast<int>(key);
        if (fd == wakefd) {
          uint64_t v;
          ssize_t r = ::read(wakefd, &v, sizeof v);
          (void)r;
          continue;
        }
        W* w = nullptr;
        {
          std::lock_guard lock(mu);
          if (fd >= 0 && static_cast<size_t>(fd) < by_fd.size()) w = by_fd[fd];
          if (w == nullptr) continue;  // cancelled meanwhile
          if (!w->parked_) {
            // Out being served: it looks for this input before it arms again.
            if (w->edge_) {
              w->pending_ = true;
              if (what & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) w->OnPeerHangup();
            }
            continue;
          }
          Take(w, false);
        }
        if (!Dispatch(w, true)) return;
      }
      int64_t now = NowMs();
      for (;;) {
        W* w = nullptr;
        {
          std::lock_guard lock(mu);
          if (!buckets.empty() && buckets.begin()->first <= now) {
            w = buckets.begin()->second;
            Take(w, true);  // unlinks; the bucket disappears with its last waiter
          }
        }
        if (w == nullptr) break;
        if (!Dispatch(w, false)) return;
      }
      if (!RunReadyFibers()) return;
      int timeout = 1000;
      {
        std::lock_guard lock(mu);
        int64_t t = NowMs();
        if (!buckets.empty()) {
          timeout = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(buckets.begin()->first - t, 1000)));
        }
        int64_t fiber_ms = task::NextFiberWakeMs();
        if (fiber_ms >= 0 && fiber_ms < timeout) timeout = static_cast<int>(fiber_ms);
        sleep_until = t + timeout;
      }
      task::RunPassEnd();  // writes batched during the pass leave before the loop waits
      int n = epoll_wait(epfd, events, kBatch, timeout);
      n_events = n < 0 ? 0 : n;
      next_event = 0;
    }
  }
};

thread_local EventLoops::Loop* EventLoops::Loop::t_owner = nullptr;

namespace {
void WakeStale(EventLoops::Waiter* stale) {
  task::Go([stale] { stale->OnIdleWake(false); });
}
}  // namespace

struct EventLoops::Impl {
  std::mutex start_mu;
  std::atomic<Loop*> loops[kMaxLoops] = {};
  std::atomic<int> active{DefaultLoops()};
  std::atomic<unsigned> rr{0};

  Loop* Get(int i) {
    Loop* l = loops[i].load(std::memory_order_acquire);
    if (l) return l;
    std::lock_guard lock(start_mu);
    l = loops[i].load(std::memory_order_relaxed);
    if (l) return l;
    l = new Loop();  // lives until exit, like its thread
    task::GoDedicated([l] { l->RunThread(); }, "quarn-loop");
    loops[i].store(l, std::memory_order_release);
    return l;
  }

  Loop* Pick() {
    // Connections accepted (or created) on a loop stay there.
    if (Loop::t_owner) return Loop::t_owner;
    int n = active.load(std::memory_order_relaxed);
    return Get(static_cast<int>(rr.fetch_add(1, std::memory_order_relaxed) % static_cast<unsigned>(n)));
  }
};

EventLoops::EventLoops() : impl_(new Impl()) {}

EventLoops& EventLoops::Default() {
  static EventLoops* p = new EventLoops();  // lives until exit
  return *p;
}

void EventLoops::SetLoops(int n) {
  if (n <= 0) n = DefaultLoops();
  impl_->active.store(std::min(n, kMaxLoops), std::memory_order_relaxed);
}

bool EventLoops::OnLoopThread() { return Loop::t_owner != nullptr; }

EventLoops::FiberWait EventLoops::ParkFiberOn(int fd, short events, int64_t deadline_ns, int* registered,
                                              const std::atomic<bool>* signalled) {
  task::Fiber* f = task::CurrentFiber();
  if (f == nullptr || fd < 0 || !task::FiberCanYield()) return FiberWait::kUnavailable;
  Loop* l = Loop::t_owner ? Loop::t_owner : static_cast<Loop*>(task::FiberData(f));
  int set = l ? l->FiberSet() : -1;
  if (set < 0) return FiberWait::kUnavailable;
  task::FiberParkBegin(f);
  if (signalled && signalled->load()) {
    if (task::FiberParkAbort(f)) return FiberWait::kWoken;
    task::FiberPark(f, 0);  // the waker came first: take its wake-up
    return FiberWait::kWoken;
  }
  epoll_event ev{};
  ev.events = EPOLLONESHOT | ((events & POLLIN) ? (EPOLLIN | EPOLLRDHUP) : 0u) | ((events & POLLOUT) ? EPOLLOUT : 0u);
  ev.data.ptr = f;
  int rc;
  if (*registered == set) {
    rc = epoll_ctl(set, EPOLL_CTL_MOD, fd, &ev);
    if (rc != 0 && errno == ENOENT) rc = epoll_ctl(set, EPOLL_CTL_ADD, fd, &ev);
  } else {
    if (*registered >= 0) epoll_ctl(*registered, EPOLL_CTL_DEL, fd, nullptr);
    rc = epoll_ctl(set, EPOLL_CTL_ADD, fd, &ev);
    if (rc != 0 && errno == EEXIST) rc = epoll_ctl(set, EPOLL_CTL_MOD, fd, &ev);
  }
  if (rc != 0) {
    *registered = -1;
    if (task::FiberParkAbort(f)) return FiberWait::kUnavailable;
    task::FiberPark(f, 0);
    return FiberWait::kWoken;
  }
  *registered = set;
  // The deadline is kept by the fiber's own thread (its loop's timers, or its
  // host's when the loop moved on).
  task::FiberWake why = task::FiberPark(f, deadline_ns);
  if (why == task::FiberWake::kEvent) return FiberWait::kReady;
  // The one-shot registration may still be armed: drop it so that it cannot
  // wake this fiber in a later park.
  epoll_ctl(set, EPOLL_CTL_DEL, fd, nullptr);
  *registered = -1;
  return why == task::FiberWake::kTimer ? FiberWait::kTimedOut : FiberWait::kWoken;
}

const void* EventLoops::CurrentLoop() {
  if (Loop::t_owner) return Loop::t_owner;
  if (task::Fiber* f = task::CurrentFiber()) return task::FiberData(f);
  return nullptr;
}

void EventLoops::FiberForget(int fd, int* registered) {
  if (*registered >= 0 && fd >= 0) epoll_ctl(*registered, EPOLL_CTL_DEL, fd, nullptr);
  *registered = -1;
}

namespace {
int64_t BucketOf(Deadline deadline) {
  if (deadline == Deadline{}) return 0;
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.time_since_epoch()).count();
  return std::max<int64_t>(1, (ms + kBucketMs - 1) / kBucketMs * kBucketMs);
}
}  // namespace

// Registers (or re-arms) w's descriptor in its loop (lock held); false on failure.
bool EventLoops::Register(Loop* l, Waiter* w, int fd, bool edge) {
  if (w->registered_fd_ == fd && edge && w->edge_) return true;  // still armed
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | (edge ? EPOLLET : EPOLLONESHOT);
  ev.data.u64 = static_cast<uint64_t>(fd);
  int rc;
  if (w->registered_fd_ == fd) {
    rc = epoll_ctl(l->epfd, EPOLL_CTL_MOD, fd, &ev);
    if (rc != 0 && errno == ENOENT) rc = epoll_ctl(l->epfd, EPOLL_CTL_ADD, fd, &ev);
  } else {
    rc = epoll_ctl(l->epfd, EPOLL_CTL_ADD, fd, &ev);
    if (rc != 0 && errno == EEXIST) rc = epoll_ctl(l->epfd, EPOLL_CTL_MOD, fd, &ev);
  }
  if (rc != 0) {
    w->registered_fd_ = -1;
    w->edge_ = w->pending_ = false;
    return false;
  }
  w->registered_fd_ = fd;
  if (edge && !w->edge_) w->pending_ = false;  // a new edge registration reports input already there
  w->edge_ = edge;
  return true;
}

// Marks w parked until its bucket (lock held); true when the loop must be woken.
bool EventLoops::Enlist(Loop* l, Waiter* w, int fd, Deadline deadline) {
  w->fd_ = fd;
  w->bucket_ = BucketOf(deadline);
  w->parked_ = true;
  l->by_fd[fd] = w;
  l->parked++;
  if (w->bucket_ == 0) return false;
  // The loop may be sleeping past this deadline (not when it is the caller).
  bool wake = Loop::t_owner != l && w->bucket_ < l->sleep_until;
  l->Link(w);
  return wake;
}

bool EventLoops::Park(Waiter* w, int fd, Deadline deadline, Wake wake) {
  if (fd < 0) return false;
  Loop* l = w->loop_.load(std::memory_order_acquire);
  if (l == nullptr) l = impl_->Pick();
  if (l->epfd < 0) return false;
  std::unique_lock lock(l->mu);
  if (w->parked_) return false;
  w->loop_.store(l, std::memory_order_release);
  Waiter* stale = l->Claim(w, fd);
  bool ok = Register(l, w, fd, false);
  bool wake_loop = false;
  if (ok) {
    w->inline_ = wake == Wake::kInline;
    wake_loop = Enlist(l, w, fd, deadline);
  }
  lock.unlock();
  if (wake_loop) l->Wake();
  if (stale) WakeStale(stale);
  return ok;
}

EventLoops::ArmResult EventLoops::Arm(Waiter* w, int fd, Deadline deadline) {
  if (fd < 0) return ArmResult::kFailed;
  Loop* l = w->loop_.load(std::memory_order_acquire);
  if (l == nullptr) l = impl_->Pick();
  if (l->epfd < 0) return ArmResult::kFailed;
  std::unique_lock lock(l->mu);
  if (w->parked_) return ArmResult::kFailed;
  w->loop_.store(l, std::memory_order_release);
  Waiter* stale = nullptr;
  if (l->by_fd.size() <= static_cast<size_t>(fd) || l->by_fd[fd] != w) stale = l->Claim(w, fd);
  ArmResult result = ArmResult::kFailed;
  bool wake_loop = false;
  if (Register(l, w, fd, true)) {
    if (w->pending_) {
      w->pending_ = false;
      l->by_fd[fd] = w;  // stays registered, out
      result = ArmResult::kPending;
    } else {
      w->inline_ = true;
      wake_loop = Enlist(l, w, fd, deadline);
      result = ArmResult::kParked;
    }
  }
  lock.unlock();
  if (wake_loop) l->Wake();
  if (stale) WakeStale(stale);
  return result;
}

bool EventLoops::Listen(Acceptor* a, int fd) {
  if (fd < 0) return false;
  int n = impl_->active.load(std::memory_order_relaxed);
  for (int i = 0; i < n; i++) {
    Loop* l = impl_->Get(i);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.u64 = kAcceptorKey | reinterpret_cast<uintptr_t>(a);
    bool added;
    {
      std::lock_guard lock(l->mu);
      added = l->epfd >= 0 && epoll_ctl(l->epfd, EPOLL_CTL_ADD, fd, &ev) == 0;
      if (added) l->acceptors.push_back({a, fd});
    }
    if (!added) {
      Unlisten(a);
      return false;
    }
  }
  return true;
}

void EventLoops::Unlisten(Acceptor* a) {
  for (auto& slot : impl_->loops) {
    Loop* l = slot.load(std::memory_order_acquire);
    if (l == nullptr) continue;
    std::lock_guard lock(l->mu);
    l->Unwatch(a);
  }
  // A loop may be inside a->OnAcceptable (it took a before it was removed):
  // accepting never waits, so this ends soon.
  if (a->running_.load(std::memory_order_acquire) == 0) return;
  task::BeforeBlocking();
  while (a->running_.load(std::memory_order_acquire) != 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
}

bool EventLoops::InputWaiting(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n >= 0) return true;  // input, or its end
  return errno != EAGAIN && errno != EWOULDBLOCK;  // an error: let the read report it
}

EventLoops::ArmResult EventLoops::ArmUntilParked(Waiter* w, int fd, Deadline deadline) {
  for (;;) {
    ArmResult r = Arm(w, fd, deadline);
    if (r != ArmResult::kPending || InputWaiting(fd)) return r;
  }
}

bool EventLoops::Cancel(Waiter* w) {
  Loop* l = w->loop_.load(std::memory_order_acquire);
  if (l == nullptr) return false;
  std::lock_guard lock(l->mu);
  return l->Take(w, true);
}

void EventLoops::Forget(Waiter* w) {
  Loop* l = w->loop_.load(std::memory_order_acquire);
  if (l == nullptr) return;
  std::lock_guard lock(l->mu);
  if (!l->Take(w, true)) l->Drop(w);
}

void EventLoops::ForgetClosing(Waiter* w) {
  Loop* l = w->loop_.load(std::memory_order_acquire);
  if (l == nullptr) return;
  std::lock_guard lock(l->mu);
  if (!l->Take(w, true, false)) l->Drop(w, false);
}

int64_t EventLoops::Parked() const {
  int64_t total = 0;
  for (auto& slot : impl_->loops) {
    Loop* l = slot.load(std::memory_order_acquire);
    if (l == nullptr) continue;
    std::lock_guard lock(l->mu);
    total += l->parked;
  }
  return total;
}

}  // namespace net
