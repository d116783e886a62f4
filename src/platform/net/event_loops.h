#pragma once
// The event-loop runtime: per-core event loops, each an epoll set with its own
// thread. A waiter is parked in one loop (assigned at its first Park) until its
// descriptor is readable or its deadline passes. Parking allocates nothing: the
// waiter carries its own links, and re-parking re-arms the descriptor's
// one-shot registration in place.
//
// A waiter parked with Wake::kInline (or armed with Arm) runs its wake-up on
// the loop thread itself (read, serve, re-arm, without a thread switch). While
// it runs, the loop thread has a task::BlockingHook installed: if the wake-up
// is about to block, another thread takes the loop over (including the rest of
// the current batch of events) and this one goes on as an ordinary thread,
// returning to the pool when the wake-up ends.

#include <atomic>
#include <cstdint>

#include "platform/net/conn.h"

namespace net {

class EventLoops {
 public:
  struct Loop;

  class Waiter {
   public:
    virtual ~Waiter();
    // Readable (input or hang-up arrived) or false when the deadline passed.
    // Rarely a wake-up is spurious; the owner's read then waits with its own
    // deadline. Runs on a pooled thread, or on the loop thread (Wake::kInline).
    virtual void OnIdleWake(bool readable) = 0;
    // The peer hung up while the owner is out serving (connections kept
    // registered with Arm only). Runs on the loop thread under the loop's
    // lock: it must only note or schedule, never block or call back here.
    virtual void OnPeerHangup() {}

   private:
    friend class EventLoops;
    friend struct Loop;
    // Assigned at the first Park or Arm and kept; read unlocked to find the
    // loop whose lock guards the rest.
    std::atomic<Loop*> loop_{nullptr};
    int fd_ = -1;
    int registered_fd_ = -1;  // descriptor registered in loop_'s epoll set (armed or spent)
    int64_t bucket_ = 0;      // deadline bucket, 0 when none
    Waiter* prev_ = nullptr;
    Waiter* next_ = nullptr;
    bool parked_ = false;
    bool inline_ = false;
    bool edge_ = false;     // registered with Arm: stays registered while out
    bool pending_ = false;  // an edge arrived while it was out
    // Counted in a loop's connections (from the first Park or Arm until Forget).
    std::atomic<Loop*> counted_{nullptr};  // the loop whose count holds this waiter
  };

  // Takes connections from a listening socket on the loops themselves.
  class Acceptor {
   public:
    virtual ~Acceptor() = default;
    // The listening descriptor is readable: accept what is pending without
    // waiting. Runs on a loop thread, inline (as a Wake::kInline wake-up).
    // False stops this loop watching (after an accept error: the pending
    // connection would keep the descriptor readable and the loop spinning).
    virtual bool OnAcceptable() = 0;

   private:
    friend class EventLoops;
    friend struct Loop;
    std::atomic<int> running_{0};
  };

  enum class Wake { kPooled, kInline };

  static EventLoops& Default();

  // Watches fd for w until it is readable or deadline passes (Deadline{}: no
  // limit). The owner keeps w alive until it is woken or cancelled. False when
  // fd cannot be watched (the owner keeps the connection).
  bool Park(Waiter* w, int fd, Deadline deadline, Wake wake = Wake::kPooled);

  // Takes w back; true when OnIdleWake will not run (the owner has the
  // connection again), false when it already runs or ran.
  bool Cancel(Waiter* w);

  // For connections served inline: the descriptor stays registered
  // (edge-triggered) from the first Arm until Forget, so re-arming after each
  // request costs no system call. kPending: input arrived while w was out (w
  // is not parked; the owner looks for input, see InputWaiting, and arms
  // again if there is none). Input already in the socket when w was out is
  // not announced again: the owner must have read it up to EAGAIN (a short
  // read) or check InputWaiting first. An end of input (or error) that came
  // with the last wake-up may sit behind a short read: the next Arm reports
  // it as kPending. Wakes run inline.
  enum class ArmResult { kParked, kPending, kFailed };
  ArmResult Arm(Waiter* w, int fd, Deadline deadline);

  // Arm, again while an edge that came while w was out left nothing to read:
  // kParked, kPending only when input is waiting (the owner reads it), or kFailed.
  ArmResult ArmUntilParked(Waiter* w, int fd, Deadline deadline);

  // Whether a socket has input (or end of input) to read now, without reading it.
  static bool InputWaiting(int fd);

  // Every active loop watches the listening descriptor fd for a (exclusively:
  // a new connection wakes one idle loop, not all). A waiter first parked or
  // armed joins the loop that holds the fewest waiters (the calling loop when
  // it is one of those): the loop that accepts a burst of connections keeps
  // no more of them than the others, which would idle meanwhile. False when
  // fd cannot be watched (the caller accepts by itself).
  bool Listen(Acceptor* a, int fd);
  // Stops watching; when it returns no loop runs a->OnAcceptable any more.
  // The descriptor must still be open. Not from within OnAcceptable.
  void Unlisten(Acceptor* a);

  // Drops w's registration (a parked w is taken back). Required before an
  // armed waiter is destroyed, and when its descriptor leaves for other code.
  void Forget(Waiter* w);
  // Forget, except that w still counts among its loop's waiters until it is
  // destroyed (or forgotten): for a connection whose socket leaves for code
  // that goes on serving it on that loop (a protocol switch's copies, as
  // fibers), so that new waiters are still spread by what each loop serves.
  void ForgetKeepingCount(Waiter* w);
  // Forget for a waiter whose socket is closed or being closed (perhaps by
  // another thread): the epoll set is left alone, since the closing removes
  // the socket from it and the number may already belong to another socket.
  void ForgetClosing(Waiter* w);

  // Connections parked now (for metrics and tests).
  int64_t Parked() const;

  // Loops that new waiters are spread over (0: one per core). Loops start on
  // first use and stay; waiters keep the loop they were first parked in.
  // Waiters held by loop i now (parked or served, until Forget), for tests.
  int Waiters(int i) const;
  void SetLoops(int n);

  // True while the calling thread runs a loop's inline wake-up (it has not
  // handed the loop off).
  static bool OnLoopThread();

  // Inline wake-ups run on fibers (task/fiber.h). From a fiber that may yield,
  // parks it until fd is ready for events (POLLIN or POLLOUT), the
  // steady-clock deadline (ns, 0: none) passes, or a waker wakes it (for one
  // that may come before the park starts, *signalled is set first).
  //
  // The descriptor is registered once, edge-triggered, in the loop's epoll set
  // (a nested one while a waiter of that loop holds it, see Park and Arm) and
  // stays there until FiberForget: a park costs no system call, and a wake-up
  // one epoll_wait. An edge that comes while no fiber waits for its direction
  // is noted and taken by the next park of that direction, which then returns
  // kReady at once. So the caller parks only after the descriptor said EAGAIN
  // (or a short read or write emptied it) since its last kReady; a kReady may
  // be stale (the caller tries again and parks again on EAGAIN). Reading and
  // writing may each have one parked fiber at the same time. *poll is the descriptor's
  // record (null at first), kept by its owner. kUnavailable: the caller waits
  // by blocking instead.
  struct FiberPoll;
  enum class FiberWait { kUnavailable, kReady, kWoken, kTimedOut };
  static FiberWait ParkFiberOn(int fd, short events, int64_t deadline_ns, std::atomic<FiberPoll*>* poll,
                               const std::atomic<bool>* signalled);
  // A fiber that serves a descriptor's direction for a long time holds it:
  // registered once (kept until LetGoFiberSide), every edge is noted in the
  // side's notes and wakes whichever park the fiber is in (FiberParkBegin and
  // FiberPark of task/fiber.h), so a park costs no registration. No other
  // fiber parks on that direction meanwhile. The holder reads the notes
  // itself: edge, an edge since it last took it; ended, an end (or error)
  // came, which stays; lost, the registration went (hold again). It begins
  // its park before it looks at them, with a sequentially consistent load,
  // so that an edge noted meanwhile ends the park. Null when the side cannot
  // be held (the caller waits otherwise).
  struct SideNotes {
    std::atomic<bool> edge{false};
    std::atomic<bool> ended{false};
    std::atomic<bool> lost{false};
  };
  static SideNotes* HoldFiberSide(int fd, short events, std::atomic<FiberPoll*>* poll);
  static void LetGoFiberSide(std::atomic<FiberPoll*>* poll, short events);
  // Drops the registration and gives the record back, while fd is still open
  // (before it is closed) and no fiber is parked on it. Events the loops took
  // already for it are then ignored: the record is never freed, and its
  // number changes with each new owner. sole_close: fd is about to be closed
  // and no duplicate of it was made, so the close drops the registration
  // itself (one system call fewer per connection).
  static void FiberForget(int fd, std::atomic<FiberPoll*>* poll, bool sole_close = false);
  // The loop the calling code runs for (its thread's, or its fiber's), or
  // null: pooled sockets go back to the loop they are registered with.
  static const void* CurrentLoop();

 private:
  EventLoops();
  static bool Register(Loop* l, Waiter* w, int fd, bool edge);
  static bool Enlist(Loop* l, Waiter* w, int fd, Deadline deadline);
  // w joins l's count of waiters (leaving the count of a loop it was in before);
  // Uncount takes it out again.
  static void Count(Loop* l, Waiter* w);
  static void Uncount(Waiter* w);
  struct Impl;
  Impl* impl_;
};

}  // namespace net
