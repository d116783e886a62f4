#include "platform/net/event_loops.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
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
// Event keys: a descriptor number, an acceptor's address with this bit set
// (user-space addresses never have it), or a fiber poll record's key (its
// index and owner number, with the next bit set).
constexpr uint64_t kAcceptorKey = uint64_t{1} << 63;
constexpr uint64_t kFiberPollKey = uint64_t{1} << 62;
constexpr uint32_t kGenMask = (uint32_t{1} << 30) - 1;  // the owner number's bits in a key
// The key of the loop's nested fiber epoll set inside its main one.
constexpr uint64_t kFibersKey = kAcceptorKey;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

int DefaultLoops() { return std::min(sysinfo::NumCPU(), kMaxLoops); }

// A loop's wait, once per pass: the bare system call spares the C library's
// cancellation bookkeeping (two atomic updates), as the sockets' reads and
// writes do; no loop thread is ever cancelled.
int WaitEvents(int epfd, epoll_event* events, int max, int timeout_ms) {
  return static_cast<int>(syscall(SYS_epoll_wait, epfd, events, max, timeout_ms));
}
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
  // Descriptors fibers park on are registered edge-triggered, keyed by their
  // FiberPoll record, in the main set (one epoll_wait per wake-up). An epoll
  // set holds a descriptor once: while a waiter of this loop holds it in the
  // main set (a connection whose handler's fiber reads its body), its fiber
  // registration sits in this nested set instead, which the main set reports
  // as one event. Made on the first such case.
  std::atomic<int> fepfd{-1};
  std::once_flag fepfd_once;
  // Guards the waiter tables: taken on every park and wake-up, almost always by
  // the loop's own thread, never around a wait. Taken before a FiberPoll's lock.
  task::SpinLock mu;
  std::vector<W*> by_fd;          // waiter of each descriptor: parked, or armed and out
  // The fiber registration of each descriptor in this loop's sets (main or
  // nested), current while the record still has that owner number and loop:
  // a socket's close drops neither the entry nor the slot.
  struct FiberSlot {
    FiberPoll* p = nullptr;
    uint32_t gen = 0;
  };
  std::vector<FiberSlot> fiber_by_fd;
  std::map<int64_t, W*> buckets;  // deadline bucket -> list of waiters
  // The bucket parked into last, reached without a look-up: most parks and wake-ups
  // are of it. It stays while empty (head null) until another takes its place or its
  // time comes, so that a connection parking alone in its loop does not make and
  // free a node per request.
  std::map<int64_t, W*>::iterator recent = buckets.end();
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
  // Waiters that joined this loop and have not left it (parked or out being
  // served): what new waiters are spread by.
  std::atomic<int> owned{0};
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

  // The nested fiber set, made on first use; -1 when it cannot be.
  int FiberSet() {
    int made = fepfd.load(std::memory_order_acquire);
    if (made >= 0) return made;  // every park but the loop's first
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
    if (recent == buckets.end() || recent->first != w->bucket_) {
      auto it = buckets.try_emplace(w->bucket_, nullptr).first;
      if (recent != buckets.end() && recent->second == nullptr) buckets.erase(recent);
      recent = it;
    }
    W*& head = recent->second;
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
      auto it = recent != buckets.end() && recent->first == w->bucket_ ? recent : buckets.find(w->bucket_);
      if (it != buckets.end()) {
        it->second = w->next_;
        if (!w->next_ && it != recent) buckets.erase(it);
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
    if (del && fd >= 0 && !(static_cast<size_t>(fd) < by_fd.size() && by_fd[fd] != nullptr && by_fd[fd] != w) &&
        !GiveToFiber(fd)) {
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
        const epoll_event& ev = fiber_events[next_fiber_event++];
        if (!RunFiberEvent(ev.data.u64, ev.events)) return false;
      }
      if (round == 1) break;
      int n = epoll_wait(fepfd.load(std::memory_order_acquire), fiber_events, kBatch, 0);
      n_fiber_events = n < 0 ? 0 : n;
      next_fiber_event = 0;
    }
    return true;
  }

  // Notes an event of a fiber registration for its record, taking the parks it ends
  // (at most one per direction) into taken; returns how many.
  static int DeliverFiberEvent(uint64_t key, uint32_t what, task::Fiber** taken);

  // Delivers one fiber event and resumes the fibers of this thread it woke;
  // false when the loop was handed off.
  bool RunFiberEvent(uint64_t key, uint32_t what) {
    task::Fiber* taken[2];
    int n = DeliverFiberEvent(key, what, taken);
    task::Fiber* mine[2];
    int n_mine = 0;
    for (int i = 0; i < n; i++) {
      if (task::DeliverTakenFiber(taken[i])) mine[n_mine++] = taken[i];
    }
    for (int i = 0; i < n_mine; i++) {
      task::Fiber* f = mine[i];
      if (!RunInline([f] { task::ResumeFiber(f); })) {
        // This thread goes on serving its own fibers only: the other
        // direction's fiber (also its own) waits in its ready queue.
        for (int j = i + 1; j < n_mine; j++) task::QueueTakenFiber(mine[j]);
        return false;
      }
    }
    return true;
  }

  // Whether a waiter holds fd in the main set (lock held).
  bool WaiterHolds(int fd) const {
    return static_cast<size_t>(fd) < by_fd.size() && by_fd[fd] != nullptr && by_fd[fd]->registered_fd_ == fd;
  }

  // fd's fiber registration in this loop while it is current (lock held; the
  // record's lock taken and released), else an empty slot. Whoever acts on it
  // checks again under the record's lock (its socket may be forgotten meanwhile).
  FiberSlot FiberOf(int fd);
  bool Current(const FiberSlot& slot) const;
  // A waiter (or an acceptor) of this loop registers fd (ev; modify: its entry
  // may be in the main set already) where the fiber registration of slot may
  // be: the entry becomes the waiter's, and the fiber registration moves to the
  // nested set. False when epoll refuses (lock held).
  bool EnterWaiter(const FiberSlot& slot, int fd, epoll_event* ev, bool modify);
  // The waiter's entry of fd in the main set goes: a fiber registration
  // waiting in the nested set takes it over. False when there is none (lock held).
  bool GiveToFiber(int fd);
  // Registers p's descriptor fd in this loop for direction d (0 reading, 1
  // writing) unless it is already (p's lock held by lock, which it may let go
  // meanwhile); false when it cannot be.
  bool EnrollFor(FiberPoll* p, int fd, int d, std::unique_lock<task::SpinLock>& lock);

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
        if (key & kFiberPollKey) {
          if (!RunFiberEvent(key, what)) return;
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
          // A short read after this wake-up empties the data, but an end that
          // came with it stays unannounced: the next Arm reports it pending.
          if (w->edge_ && (what & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) w->pending_ = true;
        }
        if (!Dispatch(w, true)) return;
      }
      // The clock is read once a pass, and only when some waiter has a deadline.
      int64_t now = -1;
      for (;;) {
        W* w = nullptr;
        {
          std::lock_guard lock(mu);
          if (!buckets.empty() && now < 0) now = NowMs();
          if (!buckets.empty() && buckets.begin()->first <= now && buckets.begin()->second == nullptr) {
            // The recent bucket, kept empty: its time has come.
            buckets.erase(buckets.begin());
            recent = buckets.end();
          }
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
      int n = WaitEvents(epfd, events, kBatch, timeout);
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

  // The loop a new waiter joins: the one holding the fewest waiters; among
  // equals the caller's own loop (no other thread need touch the connection),
  // else the next in turn. A loop that accepts a burst of connections keeps no
  // more of them than the others.
  Loop* Pick() {
    const int n = active.load(std::memory_order_relaxed);
    Loop* best = Loop::t_owner;
    int best_owned = best != nullptr ? best->owned.load(std::memory_order_relaxed) : INT_MAX;
    const unsigned start = rr.fetch_add(1, std::memory_order_relaxed);
    for (int k = 0; k < n && best_owned > 0; k++) {
      Loop* l = Get(static_cast<int>((start + static_cast<unsigned>(k)) % static_cast<unsigned>(n)));
      const int o = l->owned.load(std::memory_order_relaxed);
      if (o < best_owned) {
        best = l;
        best_owned = o;
      }
    }
    return best;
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

// ---- fiber parks ----

// A descriptor's fiber registration in a loop, and the state of its two
// directions. Records are never freed, since a loop may hold an event naming
// one whose socket is gone: they go back to a free list, and the owner number
// in their events (gen) changes with each release.
struct EventLoops::FiberPoll {
  task::SpinLock mu;
  uint32_t index = 0;
  // The rest is guarded by mu.
  uint32_t gen = 0;
  Loop* loop = nullptr;     // whose epoll set holds the descriptor
  int set = -1;             // which of loop's sets: its main one or its nested one
  uint32_t mask = 0;        // the events registered there (without EPOLLET)
  bool unpollable = false;  // epoll refuses the descriptor (a regular file)
  struct Side {
    task::Fiber* fiber = nullptr;  // parked for this direction (or holding it)
    uint64_t park = 0;             // which of its parks
    bool ready = false;            // an edge came while none was parked
    // Held by fiber for good (HoldFiberSide): every edge is noted here, read
    // without the lock, and wakes whichever park the fiber is in.
    bool held = false;
    SideNotes notes;
    void Reset() {
      fiber = nullptr;
      park = 0;
      ready = held = false;
      notes.edge.store(false, std::memory_order_relaxed);
      notes.ended.store(false, std::memory_order_relaxed);
      notes.lost.store(false, std::memory_order_relaxed);
    }
  };
  Side side[2];  // reading, writing
  FiberPoll* next_free = nullptr;

  uint64_t Key() const { return kFiberPollKey | (static_cast<uint64_t>(gen & kGenMask) << 32) | index; }
};

namespace {
constexpr uint32_t kPollChunk = 1024;
constexpr uint32_t kPollChunks = 16384;

// Every record ever made, in chunks that stay where they are.
struct PollTable {
  std::mutex mu;  // the free list and growth: taken once per socket, not per park
  std::atomic<EventLoops::FiberPoll*> chunks[kPollChunks] = {};
  uint32_t made = 0;
  EventLoops::FiberPoll* free = nullptr;

  EventLoops::FiberPoll* At(uint32_t index) {
    if (index / kPollChunk >= kPollChunks) return nullptr;
    EventLoops::FiberPoll* chunk = chunks[index / kPollChunk].load(std::memory_order_acquire);
    return chunk ? &chunk[index % kPollChunk] : nullptr;
  }

  // A few records each thread gave back, taken again before the shared list: a
  // connection's record comes and goes on its loop's thread, without the lock
  // (shared by every loop) twice per connection.
  struct ThreadSpares {
    static constexpr int kMax = 32;
    EventLoops::FiberPoll* p[kMax];
    int n = 0;
    PollTable* table = nullptr;
    ~ThreadSpares() {
      while (n > 0) table->GiveShared(p[--n]);
    }
  };
  static ThreadSpares& Spares() {
    thread_local ThreadSpares s;
    return s;
  }

  EventLoops::FiberPoll* Take() {
    ThreadSpares& s = Spares();
    if (s.n > 0) return s.p[--s.n];
    return TakeShared();
  }

  void Give(EventLoops::FiberPoll* p) {
    ThreadSpares& s = Spares();
    if (s.n < ThreadSpares::kMax) {
      s.table = this;
      s.p[s.n++] = p;
      return;
    }
    GiveShared(p);
  }

  EventLoops::FiberPoll* TakeShared() {
    std::lock_guard lock(mu);
    if (free) {
      EventLoops::FiberPoll* p = free;
      free = p->next_free;
      p->next_free = nullptr;
      return p;
    }
    if (made == kPollChunk * kPollChunks) return nullptr;
    uint32_t i = made++;
    EventLoops::FiberPoll* chunk = chunks[i / kPollChunk].load(std::memory_order_relaxed);
    if (chunk == nullptr) {
      chunk = new EventLoops::FiberPoll[kPollChunk];  // lives until exit
      for (uint32_t k = 0; k < kPollChunk; k++) chunk[k].index = i / kPollChunk * kPollChunk + k;
      chunks[i / kPollChunk].store(chunk, std::memory_order_release);
    }
    return &chunk[i % kPollChunk];
  }

  void GiveShared(EventLoops::FiberPoll* p) {
    std::lock_guard lock(mu);
    p->next_free = free;
    free = p;
  }
};

PollTable& Polls() {
  static PollTable* t = new PollTable();  // lives until exit: loops may still name its records
  return *t;
}

constexpr uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
constexpr uint32_t kWriteEvents = EPOLLOUT | EPOLLHUP | EPOLLERR;
}  // namespace

int EventLoops::Loop::DeliverFiberEvent(uint64_t key, uint32_t what, task::Fiber** taken) {
  FiberPoll* p = Polls().At(static_cast<uint32_t>(key));
  if (p == nullptr) return 0;
  int n = 0;
  std::lock_guard lock(p->mu);
  if ((p->gen & kGenMask) != (static_cast<uint32_t>(key >> 32) & kGenMask)) return 0;  // its socket is gone
  for (int d = 0; d < 2; d++) {
    if (!(what & (d == 0 ? kReadEvents : kWriteEvents))) continue;
    FiberPoll::Side& s = p->side[d];
    // An end (or error) stays: later parks of this direction return at once,
    // since a short read after this wake-up says nothing of an end behind it.
    const bool ends = (what & (EPOLLHUP | EPOLLERR)) || (d == 0 && (what & EPOLLRDHUP));
    if (s.held) {
      if (ends) s.notes.ended.store(true, std::memory_order_relaxed);
      s.notes.edge.store(true, std::memory_order_release);
      // Against the holder's park: it marks itself parked, then looks at the
      // note; here the note is made, then the park looked at. One of the two
      // sees the other.
      std::atomic_thread_fence(std::memory_order_seq_cst);
      if (s.fiber && task::TakeAnyFiberPark(s.fiber, task::FiberWake::kEvent)) taken[n++] = s.fiber;
      continue;
    }
    // Taken under the record's lock: a park that ended otherwise (deadline,
    // waker) leaves the edge noted for the next park instead of losing it.
    if (s.fiber && task::TakeFiberPark(s.fiber, s.park, task::FiberWake::kEvent)) {
      taken[n++] = s.fiber;
      s.ready = ends;
    } else {
      s.ready = true;
    }
    s.fiber = nullptr;
  }
  return n;
}

bool EventLoops::Loop::Current(const FiberSlot& slot) const {
  return slot.p != nullptr && slot.p->gen == slot.gen && slot.p->loop == this;
}

EventLoops::Loop::FiberSlot EventLoops::Loop::FiberOf(int fd) {
  if (fd < 0 || static_cast<size_t>(fd) >= fiber_by_fd.size()) return {};
  FiberSlot slot = fiber_by_fd[fd];
  if (slot.p == nullptr) return {};
  std::lock_guard plock(slot.p->mu);
  if (Current(slot)) return slot;
  fiber_by_fd[fd] = FiberSlot{};  // the socket was forgotten or moved on
  return {};
}

namespace {
// Adds fd's entry to an epoll set, or changes the one there (modify: most
// likely there is one).
bool PutEntry(int set, int fd, epoll_event* ev, bool modify) {
  int rc = epoll_ctl(set, modify ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, ev);
  if (rc != 0 && errno == (modify ? ENOENT : EEXIST)) rc = epoll_ctl(set, modify ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, ev);
  return rc == 0;
}
}  // namespace

bool EventLoops::Loop::EnterWaiter(const FiberSlot& slot, int fd, epoll_event* ev, bool modify) {
  FiberPoll* p = slot.p;
  if (p == nullptr) return PutEntry(epfd, fd, ev, modify);
  std::lock_guard plock(p->mu);
  if (!Current(slot) || p->set != epfd) return PutEntry(epfd, fd, ev, modify);  // no fiber's entry in the main set
  if (ev->events & EPOLLEXCLUSIVE) {  // an acceptor's: such entries are added, never changed
    if (epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr) != 0 || epoll_ctl(epfd, EPOLL_CTL_ADD, fd, ev) != 0) return false;
  } else if (epoll_ctl(epfd, EPOLL_CTL_MOD, fd, ev) != 0) {
    return false;
  }
  epoll_event fev{};
  fev.events = p->mask | EPOLLET;
  fev.data.u64 = p->Key();
  int nested = FiberSet();
  // Registering reports the state the socket is in now: no edge is lost.
  if (nested >= 0 && PutEntry(nested, fd, &fev, false)) {
    p->set = nested;
    return true;
  }
  // Nowhere to keep it: its parked fibers try again, and their next park
  // registers anew (or finds no set and waits by blocking).
  p->loop = nullptr;
  p->set = -1;
  p->mask = 0;
  for (FiberPoll::Side& side : p->side) {
    side.ready = true;
    if (side.held) {
      side.held = false;
      side.notes.lost.store(true, std::memory_order_relaxed);
      side.notes.edge.store(true, std::memory_order_release);
      std::atomic_thread_fence(std::memory_order_seq_cst);  // as in DeliverFiberEvent
      if (side.fiber && task::TakeAnyFiberPark(side.fiber, task::FiberWake::kEvent)) task::QueueTakenFiber(side.fiber);
    } else if (side.fiber && task::TakeFiberPark(side.fiber, side.park, task::FiberWake::kEvent)) {
      task::QueueTakenFiber(side.fiber);
    }
    side.fiber = nullptr;
  }
  return true;
}

bool EventLoops::Loop::GiveToFiber(int fd) {
  FiberSlot slot = FiberOf(fd);
  FiberPoll* p = slot.p;
  if (p == nullptr) return false;
  std::lock_guard plock(p->mu);
  if (!Current(slot)) return false;
  // Still in the main set: the waiter's entry there went with its socket
  // already, and the number now names this one's.
  if (p->set == epfd) return true;
  epoll_event ev{};
  ev.events = p->mask | EPOLLET;
  ev.data.u64 = p->Key();
  if (epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev) != 0) return false;
  epoll_ctl(p->set, EPOLL_CTL_DEL, fd, nullptr);
  p->set = epfd;
  return true;
}

namespace {
// Registers fd for p in l (p's lock and l's held; rare: a socket's first park,
// its first of the other direction, a move to another loop) with the events it
// has plus more: in l's main set, or in its nested one while a waiter of l
// holds fd in the main set. False when epoll refuses it.
bool Enroll(EventLoops::FiberPoll* p, EventLoops::Loop* l, int fd, uint32_t more) {
  uint32_t mask = (p->loop == l ? p->mask : 0) | more;
  epoll_event ev{};
  ev.events = mask | EPOLLET;
  ev.data.u64 = p->Key();
  bool ok;
  int set = p->set;
  if (p->loop == l) {
    ok = PutEntry(set, fd, &ev, true);
  } else {
    if (p->set >= 0) epoll_ctl(p->set, EPOLL_CTL_DEL, fd, nullptr);
    const bool waiter_holds = l->WaiterHolds(fd);
    set = l->epfd;
    ok = !waiter_holds && epoll_ctl(set, EPOLL_CTL_ADD, fd, &ev) == 0;
    // Held by a waiter (one parked by Park and spent stays in the set too).
    if (waiter_holds || (!ok && errno == EEXIST)) {
      set = l->FiberSet();
      ok = set >= 0 && PutEntry(set, fd, &ev, false);
    }
  }
  if (!ok) {
    if (errno == EPERM) p->unpollable = true;
    p->loop = nullptr;
    p->set = -1;
    p->mask = 0;
    return false;
  }
  if (static_cast<size_t>(fd) >= l->fiber_by_fd.size()) l->fiber_by_fd.resize(static_cast<size_t>(fd) * 2 + 64);
  l->fiber_by_fd[fd] = EventLoops::Loop::FiberSlot{p, p->gen};
  p->loop = l;
  p->set = set;
  p->mask = mask;
  return true;
}
}  // namespace

namespace {
// The calling fiber's record for fd, made on its first park (null when none can be had).
EventLoops::FiberPoll* RecordOf(std::atomic<EventLoops::FiberPoll*>* poll) {
  EventLoops::FiberPoll* p = poll->load(std::memory_order_acquire);
  if (p != nullptr) return p;
  p = Polls().Take();
  if (p == nullptr) return nullptr;
  EventLoops::FiberPoll* first = nullptr;
  if (!poll->compare_exchange_strong(first, p, std::memory_order_acq_rel)) {
    Polls().Give(p);  // the other direction's first park came first
    p = first;
  }
  return p;
}
}  // namespace

bool EventLoops::Loop::EnrollFor(FiberPoll* p, int fd, int d, std::unique_lock<task::SpinLock>& lock) {
  const uint32_t need = d == 0 ? (EPOLLIN | EPOLLRDHUP) : EPOLLOUT;
  // A socket that moved to this loop (a pooled connection) moves its
  // registration along, unless the other direction's fiber waits in the old one.
  for (;;) {
    Loop* to = (p->loop && p->loop != this && p->side[1 - d].fiber) ? p->loop : this;
    if (p->loop == to && (p->mask & need) == need) return true;  // every park but the socket's first few
    // The loop's lock comes first: its waiters decide which set takes fd.
    lock.unlock();
    std::lock_guard loop_lock(to->mu);
    lock.lock();
    if (p->unpollable) return false;
    if (to != ((p->loop && p->loop != this && p->side[1 - d].fiber) ? p->loop : this)) continue;  // changed meanwhile
    // Registering reports the state the socket is in now: an edge for input
    // already there is on its way, and a stale note only costs a retry.
    return (p->loop == to && (p->mask & need) == need) || Enroll(p, to, fd, need);
  }
}

EventLoops::FiberWait EventLoops::ParkFiberOn(int fd, short events, int64_t deadline_ns,
                                              std::atomic<FiberPoll*>* poll, const std::atomic<bool>* signalled) {
  task::Fiber* f = task::CurrentFiber();
  if (f == nullptr || fd < 0 || !task::FiberCanYield()) return FiberWait::kUnavailable;
  Loop* l = Loop::t_owner ? Loop::t_owner : static_cast<Loop*>(task::FiberData(f));
  if (l == nullptr || l->epfd < 0) return FiberWait::kUnavailable;
  FiberPoll* p = RecordOf(poll);
  if (p == nullptr) return FiberWait::kUnavailable;
  const int d = (events & POLLIN) ? 0 : 1;
  std::unique_lock lock(p->mu);
  FiberPoll::Side& s = p->side[d];
  if (p->unpollable || s.fiber != nullptr) return FiberWait::kUnavailable;
  if (!l->EnrollFor(p, fd, d, lock)) return FiberWait::kUnavailable;
  if (s.ready) {
    s.ready = false;
    return FiberWait::kReady;
  }
  uint64_t park = task::FiberParkBegin(f);
  if (signalled && signalled->load()) {
    lock.unlock();
    if (!task::FiberParkAbort(f)) task::FiberPark(f, 0);  // the waker came first: take its wake-up
    return FiberWait::kWoken;
  }
  s.fiber = f;
  s.park = park;
  lock.unlock();
  // The deadline is kept by the fiber's own thread (its loop's timers, or its
  // host's when the loop moved on).
  task::FiberWake why = task::FiberPark(f, deadline_ns);
  if (why == task::FiberWake::kEvent) return FiberWait::kReady;
  lock.lock();
  if (s.fiber == f && s.park == park) s.fiber = nullptr;  // no edge took it
  lock.unlock();
  return why == task::FiberWake::kTimer ? FiberWait::kTimedOut : FiberWait::kWoken;
}

EventLoops::SideNotes* EventLoops::HoldFiberSide(int fd, short events, std::atomic<FiberPoll*>* poll) {
  task::Fiber* f = task::CurrentFiber();
  if (f == nullptr || fd < 0 || !task::FiberCanYield()) return nullptr;
  Loop* l = Loop::t_owner ? Loop::t_owner : static_cast<Loop*>(task::FiberData(f));
  if (l == nullptr || l->epfd < 0) return nullptr;
  FiberPoll* p = RecordOf(poll);
  if (p == nullptr) return nullptr;
  const int d = (events & POLLIN) ? 0 : 1;
  std::unique_lock lock(p->mu);
  FiberPoll::Side& s = p->side[d];
  if (p->unpollable || (s.fiber != nullptr && s.fiber != f)) return nullptr;
  if (!l->EnrollFor(p, fd, d, lock)) return nullptr;
  if (s.fiber != nullptr && s.fiber != f) return nullptr;
  // Registering (or moving) reports the state the socket is in now; an edge
  // noted before, while nobody held the side, counts as one.
  const bool noted = s.ready;
  s.ready = false;
  s.notes.lost.store(false, std::memory_order_relaxed);
  s.fiber = f;
  s.park = 0;
  s.held = true;
  if (noted) s.notes.edge.store(true, std::memory_order_relaxed);
  return &s.notes;
}

void EventLoops::LetGoFiberSide(std::atomic<FiberPoll*>* poll, short events) {
  FiberPoll* p = poll->load(std::memory_order_acquire);
  if (p == nullptr) return;
  FiberPoll::Side& s = p->side[(events & POLLIN) ? 0 : 1];
  std::lock_guard lock(p->mu);
  if (!s.held) return;
  const bool noted = s.notes.edge.load(std::memory_order_relaxed) || s.notes.ended.load(std::memory_order_relaxed);
  s.Reset();
  // What came while held is there for the next park.
  s.ready = noted;
}

const void* EventLoops::CurrentLoop() {
  if (Loop::t_owner) return Loop::t_owner;
  if (task::Fiber* f = task::CurrentFiber()) return task::FiberData(f);
  return nullptr;
}

void EventLoops::FiberForget(int fd, std::atomic<FiberPoll*>* poll, bool sole_close) {
  FiberPoll* p = poll->exchange(nullptr, std::memory_order_acq_rel);
  if (p == nullptr) return;
  {
    std::lock_guard lock(p->mu);
    // Closing drops the registration too, unless the socket lives on in a
    // duplicate. A child process between fork and exec may hold it a moment
    // longer: the edges it still reports carry the old number and are ignored.
    if (p->loop && p->set >= 0 && fd >= 0 && !sole_close) epoll_ctl(p->set, EPOLL_CTL_DEL, fd, nullptr);
    p->gen++;  // events taken for the old owner are ignored from here on
    p->loop = nullptr;
    p->set = -1;
    p->mask = 0;
    p->unpollable = false;
    p->side[0].Reset();
    p->side[1].Reset();
  }
  Polls().Give(p);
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
  // A fiber of this loop that waited on fd may hold its entry in the main set:
  // it makes room.
  if (!l->EnterWaiter(l->FiberOf(fd), fd, &ev, w->registered_fd_ == fd)) {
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
  Count(l, w);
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
  Count(l, w);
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
      // A fiber that accepted from fd on this loop may hold its entry.
      added = l->epfd >= 0 && l->EnterWaiter(l->FiberOf(fd), fd, &ev, false);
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
  Uncount(w);
  std::lock_guard lock(l->mu);
  if (!l->Take(w, true)) l->Drop(w);
}

void EventLoops::ForgetKeepingCount(Waiter* w) {
  Loop* l = w->loop_.load(std::memory_order_acquire);
  if (l == nullptr) return;
  std::lock_guard lock(l->mu);
  if (!l->Take(w, true)) l->Drop(w);
}

void EventLoops::ForgetClosing(Waiter* w) {
  Loop* l = w->loop_.load(std::memory_order_acquire);
  if (l == nullptr) return;
  Uncount(w);
  std::lock_guard lock(l->mu);
  if (!l->Take(w, true, false)) l->Drop(w, false);
}

void EventLoops::Count(Loop* l, Waiter* w) {
  // Every park passes here: the usual case (counted on this loop already) is one load.
  if (w->counted_.load(std::memory_order_relaxed) == l) return;
  Loop* prev = w->counted_.exchange(l, std::memory_order_relaxed);
  if (prev == l) return;
  l->owned.fetch_add(1, std::memory_order_relaxed);
  if (prev != nullptr) prev->owned.fetch_sub(1, std::memory_order_relaxed);  // it moved loops
}

void EventLoops::Uncount(Waiter* w) {
  if (Loop* prev = w->counted_.exchange(nullptr, std::memory_order_relaxed)) {
    prev->owned.fetch_sub(1, std::memory_order_relaxed);
  }
}

EventLoops::Waiter::~Waiter() { Uncount(this); }

int EventLoops::Waiters(int i) const {
  if (i < 0 || i >= kMaxLoops) return 0;
  Loop* l = impl_->loops[i].load(std::memory_order_acquire);
  return l != nullptr ? l->owned.load(std::memory_order_relaxed) : 0;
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
