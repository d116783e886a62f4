#pragma once
// The process-wide idle-connection poller: an idle keep-alive connection is
// parked here (one epoll set, one thread) instead of holding a thread. When its
// socket becomes readable, or its idle deadline passes, the waiter is woken on a
// pooled thread. Parking allocates nothing: the waiter carries its own links.

#include <cstdint>

#include "platform/net/conn.h"

namespace net {

class IdlePoller {
 public:
  class Waiter {
   public:
    virtual ~Waiter() = default;
    // On a pooled thread: readable (input or hang-up arrived) or false when the
    // deadline passed. Rarely a wake-up is spurious; the owner's read then waits
    // with its own deadline.
    virtual void OnIdleWake(bool readable) = 0;

   private:
    friend class IdlePoller;
    int fd_ = -1;
    int64_t bucket_ = 0;  // deadline bucket, 0 when none
    Waiter* prev_ = nullptr;
    Waiter* next_ = nullptr;
    bool parked_ = false;
  };

  static IdlePoller& Default();

  // Watches fd for w until it is readable or deadline passes (Deadline{}: no
  // limit). The owner keeps w alive until it is woken or cancelled. False when
  // fd cannot be watched (the owner keeps the connection).
  bool Park(Waiter* w, int fd, Deadline deadline);

  // Takes w back; true when OnIdleWake will not run (the owner has the
  // connection again), false when it already runs or ran.
  bool Cancel(Waiter* w);

  // Connections parked now (for metrics and tests).
  int64_t Parked() const;

 private:
  IdlePoller();
  struct Impl;
  Impl* impl_;
};

}  // namespace net
