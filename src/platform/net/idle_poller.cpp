/*
 * Waits on many idle descriptors in one epoll loop and hands waiters to pool tasks on input or
 * time-out. Park files a waiter under its descriptor and, given a deadline, in a sorted bucket
 * list; the loop sleeps no longer than the first bucket allows. Readiness, expiry and Cancel all
 * go through Take under one mutex, so a parked waiter leaves by exactly one of them.
 */
#include "platform/net/idle_poller.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <vector>

#include "platform/task/pool.h"

namespace net {

namespace {
// Deadlines are kept in buckets of this many milliseconds; an idle time-out
// fires up to one bucket late.
constexpr int64_t kBucketMs = 100;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}
}  // namespace

struct IdlePoller::Impl {
  using W = IdlePoller::Waiter;
  int epfd = -1;
  int wakefd = -1;
  mutable std::mutex mu;
  std::vector<W*> by_fd;            // parked waiter of each descriptor
  std::map<int64_t, W*> buckets;    // deadline bucket -> list of waiters
  int64_t parked = 0;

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
      // No predecessor means w heads its list, so the map entry must move on. Erasing an emptied
      // bucket guarantees the loop that the first entry holds a waiter.
      auto it = buckets.find(w->bucket_);
      if (it != buckets.end()) {
        it->second = w->next_;
        if (!w->next_) buckets.erase(it);
      }
    }
    if (w->next_) w->next_->prev_ = w->prev_;
    w->prev_ = w->next_ = nullptr;
  }

  // Removes w (lock held); false when it is not parked.
  bool Take(W* w) {
    // parked_ settles the race: the first caller to get the lock wins, later ones get false.
    if (!w->parked_) return false;
    w->parked_ = false;
    Unlink(w);
    if (w->fd_ >= 0 && static_cast<size_t>(w->fd_) < by_fd.size() && by_fd[w->fd_] == w) by_fd[w->fd_] = nullptr;
    // A fired one-shot descriptor is disabled but still registered; without this removal, parking
    // it again would fail with EEXIST.
    epoll_ctl(epfd, EPOLL_CTL_DEL, w->fd_, nullptr);
    parked--;
    return true;
  }

  static void Dispatch(W* w, bool readable) {
    task::Go([w, readable] { w->OnIdleWake(readable); });
  }

  void Loop() {
    epoll_event events[256];
    std::vector<W*> expired;
    for (;;) {
      int timeout = 1000;
      {
        std::lock_guard lock(mu);
        if (!buckets.empty()) {
          int64_t wait = buckets.begin()->first - NowMs();
          // With the first bucket at 1300 and now at 1250 this sleeps 50 ms; an overdue bucket
          // gives 0.
          timeout = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(wait, 1000)));
        }
      }
      int n = epoll_wait(epfd, events, 256, timeout);
      std::unique_lock lock(mu);
      for (int i = 0; i < n; i++) {
        int fd = events[i].data.fd;
        if (fd == wakefd) {
          uint64_t v;
          // Draining resets the eventfd counter; otherwise epoll would report it ready again at
          // once.
          ssize_t r = ::read(wakefd, &v, sizeof v);
          (void)r;
          continue;
        }
        if (fd < 0 || static_cast<size_t>(fd) >= by_fd.size()) continue;
        W* w = by_fd[fd];
        if (w == nullptr || !Take(w)) continue;  // cancelled meanwhile
        Dispatch(w, true);
      }
      int64_t now = NowMs();
      while (!buckets.empty() && buckets.begin()->first <= now) {
        W* w = buckets.begin()->second;
        Take(w);  // unlinks; the bucket disappears with its last waiter
        expired.push_back(w);
      }
      lock.unlock();
      for (W* w : expired) Dispatch(w, false);
      expired.clear();
    }
  }
};

IdlePoller::IdlePoller() : impl_(new Impl()) {
  impl_->epfd = epoll_create1(EPOLL_CLOEXEC);
  impl_->wakefd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = impl_->wakefd;
  epoll_ctl(impl_->epfd, EPOLL_CTL_ADD, impl_->wakefd, &ev);
  task::GoDedicated([impl = impl_] { impl->Loop(); }, "quarn-idle-poller");
}

IdlePoller& IdlePoller::Default() {
  static IdlePoller* p = new IdlePoller();  // lives until exit
  return *p;
}

bool IdlePoller::Park(Waiter* w, int fd, Deadline deadline) {
  if (fd < 0 || impl_->epfd < 0) return false;
  std::unique_lock lock(impl_->mu);
  if (w->parked_) return false;
  if (static_cast<size_t>(fd) >= impl_->by_fd.size()) impl_->by_fd.resize(static_cast<size_t>(fd) * 2 + 64, nullptr);
  w->fd_ = fd;
  w->bucket_ = 0;
  if (deadline != Deadline{}) {
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.time_since_epoch()).count();
    // Rounds up: 1234 becomes (1234 + 99) / 100 * 100 = 1300. The floor of 1 keeps a real deadline
    // from becoming 0, which means none.
    w->bucket_ = std::max<int64_t>(1, (ms + kBucketMs - 1) / kBucketMs * kBucketMs);
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.fd = fd;
  // The lock is held until by_fd is set, so the loop cannot look up an early event too soon. On
  // failure, such as a descriptor already in the set, w stays unparked.
  if (epoll_ctl(impl_->epfd, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  w->parked_ = true;
  impl_->by_fd[fd] = w;
  impl_->parked++;
  bool earliest = false;
  if (w->bucket_ != 0) {
    // Compared before Link, which would put w's own bucket in the map.
    earliest = impl_->buckets.empty() || w->bucket_ < impl_->buckets.begin()->first;
    impl_->Link(w);
  }
  lock.unlock();
  if (earliest) {
    // The poller may be sleeping past this deadline.
    uint64_t one = 1;
    ssize_t r = ::write(impl_->wakefd, &one, sizeof one);
    (void)r;
  }
  return true;
}

bool IdlePoller::Cancel(Waiter* w) {
  std::lock_guard lock(impl_->mu);
  return impl_->Take(w);
}

int64_t IdlePoller::Parked() const {
  std::lock_guard lock(impl_->mu);
  return impl_->parked;
}

}  // namespace net
