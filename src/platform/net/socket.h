#pragma once
// Socket-backed Conn and Listener. Descriptors are non-blocking; a blocked call
// waits in ppoll on the socket and on its thread's wake-up eventfd, so Close and
// deadline changes from other threads reach it without an eventfd per socket.

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <cstring>
#include <string>

#include "platform/net/conn.h"
#include "platform/net/event_loops.h"

namespace task {
struct Fiber;
}

namespace net {

class SocketDuplex;

namespace internal {
struct Waker;

// Writes that cannot say MSG_NOSIGNAL (sendfile, splice) to a peer that closed
// fail with EPIPE instead of ending the process (socket_send_file.cpp).
void NoSigpipeDeath();

// Shared machinery of a descriptor with blocking calls: in-flight reference
// count (the descriptor is closed when the last call leaves after Close),
// read/write deadlines and the wakers of blocked callers.
class FdState {
 public:
  explicit FdState(int fd) : fd_(fd) {}
  ~FdState();

  int fd() const { return fd_; }
  bool closed() const { return (state_.load(std::memory_order_acquire) & kClosedBit) != 0; }

  // Enter/leave a call; Enter fails once closed.
  bool Enter();
  void Leave();

  // Marks closed, wakes waiters; the descriptor closes when no call is inside.
  // False when it was already closed.
  bool Close();

  // Waits until fd is ready for events (POLLIN/POLLOUT), the deadline of that
  // direction passes, or Close/SetDeadline wakes it. Empty error: try again.
  // A set *cancel flag ends the wait with ErrCanceled (see WakeAll).
  Error Wait(short events, const std::atomic<bool>* cancel = nullptr);
  // Wakes every blocked caller to look at its state again.
  void WakeAll();

  void SetReadDeadline(Deadline t);
  void SetWriteDeadline(Deadline t);

  // Whether a fiber parked on the descriptor before: until then, the first
  // park's registration reports readiness already there.
  bool FiberPolled() const { return fiber_poll_.load(std::memory_order_acquire) != nullptr; }

  // The descriptor is the only one of its socket (one this process made by
  // accept or connect), so that closing it ends its registrations without a
  // call for each; a duplicate made later clears it.
  void SetSole(bool sole) { sole_.store(sole, std::memory_order_release); }

 private:
  friend class ::net::SocketDuplex;
  static constexpr uint64_t kClosedBit = 1ull << 63;
  void Release();

  const int fd_;
  std::atomic<bool> released_{false};
  std::atomic<bool> sole_{false};
  std::atomic<uint64_t> state_{0};
  std::atomic<int64_t> read_deadline_{0};   // steady-clock ns; 0 = none
  std::atomic<int64_t> write_deadline_{0};
  // Every blocked caller, so that Close wakes all of them (several threads may
  // Accept on one listener). Guarded by a spin lock: held for a few pointer moves.
  struct WaitNode {
    Waker* waker;  // null for a parked fiber
    bool reading;
    WaitNode* prev;
    WaitNode* next;
    task::Fiber* fiber = nullptr;
    std::atomic<bool> signalled{false};
  };
  Error WaitOnFiber(short events, const std::atomic<bool>* cancel, bool* unavailable);
  // Adds node to, and takes it off, the waiters that Signal wakes.
  void Enlist(WaitNode& node);
  void Unlist(WaitNode& node);
  void Lock();
  void Unlock() { lock_.store(false, std::memory_order_release); }
  void Signal(bool readers, bool writers);
  std::atomic<bool> lock_{false};
  WaitNode* waiters_ = nullptr;
  // Blocked callers now: a deadline change with none to wake takes no lock.
  std::atomic<int> n_waiters_{0};
  // One fiber at a time parks for each direction (a reader and a writer may
  // both be parked); another caller meanwhile blocks as threads do.
  std::atomic<bool> fiber_reading_{false};
  std::atomic<bool> fiber_writing_{false};
  // The descriptor's registration for fiber parks, from the first one until
  // the descriptor closes.
  std::atomic<EventLoops::FiberPoll*> fiber_poll_{nullptr};
};
}  // namespace internal

// A connected stream socket (TCP or unix).
class SocketConn final : public Conn {
 public:
  // Takes ownership of fd (made non-blocking here unless the caller says it is).
  SocketConn(int fd, Addr local, Addr remote, bool nonblocking = false);
  ~SocketConn() override;

  Result<size_t> Read(char* buf, size_t len) override;
  Result<size_t> Write(const char* buf, size_t len) override;
  Result<size_t> WriteV(const std::string_view* bufs, size_t count) override;
  Result<size_t> SendFile(int fd, int64_t offset, size_t len) override;  // socket_send_file.cpp
  Result<size_t> SendFileNoWait(int fd, int64_t offset, size_t len) override;
  Error Close() override;
  Error CloseWrite() override;
  Addr LocalAddr() const override {
    EnsureLocal();
    return Addr{*local_net_, local_address_};
  }
  Addr RemoteAddr() const override { return Addr{*remote_net_, remote_address_}; }
  // out is most often the string given last time (a reused request's): left as it is then.
  void LocalAddrString(std::string& out) const override {
    EnsureLocal();
    CopyAddr(out, local_address_);
  }
  void RemoteAddrString(std::string& out) const override { CopyAddr(out, remote_address_); }
  Error SetDeadline(Deadline t) override;
  Error SetReadDeadline(Deadline t) override;
  Error SetWriteDeadline(Deadline t) override;
  int PollFd() const override { return st_.closed() ? -1 : st_.fd(); }
  Error WaitReadable() override;
  Result<size_t> ReadAvailable(char* buf, size_t len) override;
  // A short read empties the socket's queue.
  bool Drained() const override { return drained_.load(std::memory_order_relaxed); }
  // A reader and a writer each park on their own (see FdState::Wait).
  bool DuplexOnFibers() const override { return true; }
  SocketConn* PlainSocket() override { return this; }

  // TCP keep-alive; an error for other sockets.
  Error SetKeepAlive(timeutil::Duration idle, timeutil::Duration interval, int count);

  // For Dial: waits for a non-blocking connect to finish.
  Error WaitConnected();
  void SetAddrs(Addr local, Addr remote);
  // The local address is looked up at its first use (while the socket is open).
  void SetLocalPending();
  // For Dial and Accept: the descriptor is the socket's only one (see
  // internal::FdState::SetSole).
  void SetSole() { st_.SetSole(true); }

  // Duplicates the descriptor (blocking mode unchanged; caller owns it).
  Result<int> Dup() const;

 private:
  friend SpliceResult Splice(Conn& src, Conn& dst, size_t len, bool until_idle);  // socket_splice.cpp
  friend class SocketDuplex;

  Result<size_t> WriteOne(const char* buf, size_t len);
  // SendFile and SendFileNoWait.
  Result<size_t> Send(int fd, int64_t offset, size_t len, bool wait);

  internal::FdState st_;
  // out = a; of the same length (another port of the same host, or the same
  // address), copied in place without comparing first.
  static void CopyAddr(std::string& out, const std::string& a) {
    if (out.size() == a.size()) {
      std::memcpy(out.data(), a.data(), a.size());
    } else {
      out.assign(a);
    }
  }
  void EnsureLocal() const {
    if (local_pending_.load(std::memory_order_acquire)) ResolveLocal();
  }
  void ResolveLocal() const;

  // Network names are interned: every idle connection would repeat them.
  mutable const std::string* local_net_;
  const std::string* remote_net_;
  mutable std::string local_address_;
  std::string remote_address_;
  mutable std::atomic<bool> local_pending_{false};
  mutable std::once_flag local_once_;
  std::atomic<bool> drained_{false};
};

// Two sockets served both ways by one fiber (the copy of a protocol switch):
// while held, both stay open (a Close from elsewhere wakes the fiber and Wait
// reports it; the descriptor closes when this lets go), the fiber parks on
// both at once, and bytes move without waiting. No other fiber parks on them
// meanwhile (other callers wait as threads do). Sides: 0 is a, 1 is b.
class SocketDuplex {
 public:
  SocketDuplex() = default;
  ~SocketDuplex() { Release(); }
  SocketDuplex(const SocketDuplex&) = delete;
  SocketDuplex& operator=(const SocketDuplex&) = delete;

  // False, with nothing held, unless called on a fiber that may yield, with
  // both sockets open and no fiber waiting on either.
  bool Hold(SocketConn& a, SocketConn& b);
  void Release();

  // What side has now: a count, 0 when nothing is there, ErrEOF at its end.
  Result<size_t> Recv(int side, char* buf, size_t len);
  // What side takes now of len bytes (0 when it takes nothing).
  Result<size_t> Send(int side, const char* buf, size_t len);
  Error CloseWrite(int side);

  // Wait bits: reading and writing of each side.
  static constexpr unsigned kRead0 = 1, kWrite0 = 2, kRead1 = 4, kWrite1 = 8;
  static constexpr unsigned ReadBit(int side) { return side == 0 ? kRead0 : kRead1; }
  static constexpr unsigned WriteBit(int side) { return side == 0 ? kWrite0 : kWrite1; }
  // Parks until something of want is ready (*fired: which; a ready may be
  // stale, and input there when it was last looked for is not announced
  // again), ErrClosed when either socket was closed, ErrDeadlineExceeded past
  // deadline (Deadline{}: none). A deadline no earlier than the last wait's
  // costs no timer and no clock read: the one armed before is looked at when
  // it rings.
  Error Wait(unsigned want, Deadline deadline, unsigned* fired);

 private:
  struct Alarm;
  // Arms the deadline's timer unless one rings by dl already; false when dl
  // has passed.
  bool Arm(int64_t dl);
  void Disarm();

  // Bits of want (kRead0 ... kWrite1, in that order) whose edges have come.
  unsigned Noted(unsigned want);
  short Events(int i) const { return (i & 1) ? POLLOUT : POLLIN; }

  internal::FdState* st_[2] = {nullptr, nullptr};
  internal::FdState::WaitNode node_[2] = {};
  // The notes of each direction this fiber holds in its loop (by wait bit).
  EventLoops::SideNotes* notes_[4] = {};
  unsigned held_dirs_ = 0;
  unsigned lost_ = 0;
  int held_ = 0;
  // The deadline's timer (on the timer thread), kept from one wait to the
  // next: alarm_at_ when the armed one rings (ns, 0: none), alarm_gen_ which
  // arming it is.
  std::shared_ptr<Alarm> alarm_;
  int64_t alarm_at_ = 0;
  uint64_t alarm_gen_ = 0;
  uint64_t alarm_id_ = 0;
};

// A listening stream socket.
class SocketListener final : public Listener {
 public:
  SocketListener(int fd, ::net::Addr addr, std::string unlink_path = {});
  ~SocketListener() override;

  Result<std::shared_ptr<Conn>> Accept() override;
  Error Close() override;
  ::net::Addr Addr() const override { return addr_; }
  Error SetDeadline(Deadline t) override;
  Error AcceptOnLoops(const context::Context& ctx, const ConnHandler& on_conn) override;

  // Keep-alive of accepted TCP connections (negative duration: off; zero: 15s).
  void SetKeepAlive(timeutil::Duration idle, timeutil::Duration interval, int count);
  int Fd() const { return st_.fd(); }
  Result<int> Dup() const;

 private:
  // With wait false, gives a null connection when none is pending.
  Result<std::shared_ptr<Conn>> AcceptImpl(const std::atomic<bool>* cancel, bool wait = true);
  class LoopAcceptor;

  internal::FdState st_;
  ::net::Addr addr_;
  std::string unlink_path_;
  bool is_unix_;
  // Bound to one address (not a wildcard): accepted connections share it as
  // their local address, with no getsockname each.
  bool fixed_local_ = false;
  // Accepting on the loops, shared by the AcceptOnLoops calls in progress;
  // joining and leaving are serialized by loop_mu_.
  std::mutex loop_mu_;
  std::unique_ptr<LoopAcceptor> loop_acceptor_;
  bool loop_watched_ = false;
  timeutil::Duration ka_idle_;
  timeutil::Duration ka_interval_;
  int ka_count_ = 0;
};

// Wraps an inherited or passed listening descriptor ("fd/N" style addresses);
// the descriptor is duplicated, the original stays with the caller.
Result<std::shared_ptr<Listener>> FileListener(int fd);

// "host:port" split as Go's net.SplitHostPort does ("[::1]:80" -> "::1", "80").
Error SplitHostPort(std::string_view hostport, std::string& host, std::string& port);
// The same on views into hostport, without building an error: false when it does not split.
bool SplitHostPortView(std::string_view hostport, std::string_view& host, std::string_view& port);
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace net
