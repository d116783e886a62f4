#include "platform/net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/errors/errorf.h"
#include "platform/net/event_loops.h"
#include "platform/net/sockaddr.h"
#include "platform/task/blocking.h"
#include "platform/task/fiber.h"
#include "platform/task/timer.h"
#include "platform/timeutil/coarse_clock.h"

namespace net {

namespace internal {

// One eventfd per thread that blocks, made at its first wait and closed when
// the thread ends. A waker is only signalled through the wait node its thread
// lists in an FdState while it waits, under that FdState's lock, and the node
// is unlisted before the wait returns: an ended thread's waker is never
// signalled.
struct Waker {
  int efd = -1;

  void Signal() {
    uint64_t one = 1;
    ssize_t r = ::write(efd, &one, sizeof one);
    (void)r;
  }
  void Drain() {
    uint64_t v;
    ssize_t r = ::read(efd, &v, sizeof v);
    (void)r;
  }
};

namespace {

struct WakerHolder {
  Waker w;
  // Destroyed: a wait from a later thread-exit destructor goes without an
  // eventfd rather than leave one open.
  bool ended = false;
  Waker* Get() {
    // Also when the last try found the process out of descriptors.
    if (w.efd < 0 && !ended) w.efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return &w;
  }
  ~WakerHolder() {
    ended = true;
    if (w.efd >= 0) ::close(w.efd);
    w.efd = -1;
  }
};

thread_local WakerHolder t_waker;

constexpr int64_t kNoWakerPollNs = 10'000'000;

int64_t ToNs(Deadline t) {
  if (t == Deadline{}) return 0;
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return ns == 0 ? 1 : ns;
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

FdState::~FdState() { Release(); }

void FdState::Release() {
  // Exactly once, whoever gets here first (Close with no call inside, or the
  // last call leaving after Close).
  if (fd_ >= 0 && !released_.exchange(true, std::memory_order_acq_rel)) {
    // While the number is still this socket's.
    EventLoops::FiberForget(fd_, &fiber_poll_, sole_.load(std::memory_order_acquire));
    ::close(fd_);
  }
}

bool FdState::Enter() {
  uint64_t prev = state_.fetch_add(1, std::memory_order_acq_rel);
  if (prev & kClosedBit) {
    Leave();
    return false;
  }
  return true;
}

void FdState::Leave() {
  uint64_t now = state_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  // Last call out after Close: only now may the number be reused.
  if (now == kClosedBit) Release();
}

bool FdState::Close() {
  uint64_t prev = state_.fetch_or(kClosedBit, std::memory_order_acq_rel);
  if (prev & kClosedBit) return false;
  WakeAll();
  // No call inside: close now. A later Enter sees the bit and never touches the descriptor.
  if (prev == 0) Release();
  return true;
}

void FdState::Lock() {
  while (lock_.exchange(true, std::memory_order_acquire)) {
    while (lock_.load(std::memory_order_relaxed)) {
    }
  }
}

void FdState::Signal(bool readers, bool writers) {
  Lock();
  for (WaitNode* n = waiters_; n; n = n->next) {
    if (!(n->reading ? readers : writers)) continue;
    if (n->fiber) {
      n->signalled.store(true);
      task::WakeFiber(n->fiber, task::FiberWake::kSignal);
    } else {
      n->waker->Signal();
    }
  }
  Unlock();
}

void FdState::WakeAll() { Signal(true, true); }

// A waiter counts itself before it reads the deadline, and these store the
// deadline before they read the count (both sequentially consistent): either
// the waiter sees the new deadline or it is signalled. The deadline it holds
// already changes nothing for a waiter: most calls (clearing a deadline that
// is none) end there, without the store's fence.
void FdState::SetReadDeadline(Deadline t) {
  const int64_t ns = ToNs(t);
  if (read_deadline_.load(std::memory_order_relaxed) == ns) return;
  read_deadline_.store(ns);
  if (n_waiters_.load() != 0) Signal(true, false);
}

void FdState::SetWriteDeadline(Deadline t) {
  const int64_t ns = ToNs(t);
  if (write_deadline_.load(std::memory_order_relaxed) == ns) return;
  write_deadline_.store(ns);
  if (n_waiters_.load() != 0) Signal(false, true);
}

void FdState::Enlist(WaitNode& node) {
  Lock();
  node.next = waiters_;
  if (waiters_) waiters_->prev = &node;
  waiters_ = &node;
  n_waiters_.fetch_add(1);
  Unlock();
}

void FdState::Unlist(WaitNode& node) {
  Lock();
  if (node.prev) {
    node.prev->next = node.next;
  } else {
    waiters_ = node.next;
  }
  if (node.next) node.next->prev = node.prev;
  n_waiters_.fetch_sub(1);
  Unlock();
}

Error FdState::WaitOnFiber(short events, const std::atomic<bool>* cancel, bool* unavailable) {
  bool reading = (events & POLLIN) != 0;
  std::atomic<int64_t>& deadline = reading ? read_deadline_ : write_deadline_;
  WaitNode node{nullptr, reading, nullptr, nullptr};
  node.fiber = task::CurrentFiber();
  Enlist(node);
  Error result;
  for (;;) {
    node.signalled.store(false);
    if (state_.load() & kClosedBit) {
      result = ErrClosed();
      break;
    }
    if (cancel && cancel->load()) {
      result = context::Canceled();
      break;
    }
    int64_t dl = deadline.load();
    if (dl != 0 && dl - NowNs() <= 0) {
      result = ErrDeadlineExceeded();
      break;
    }
    auto r = EventLoops::ParkFiberOn(fd_, events, dl, &fiber_poll_, &node.signalled);
    if (r == EventLoops::FiberWait::kReady) break;
    if (r == EventLoops::FiberWait::kUnavailable) {
      *unavailable = true;
      break;
    }
    // Woken or timed out: look at the state and the deadline again.
  }
  Unlist(node);
  return result;
}

Error FdState::Wait(short events, const std::atomic<bool>* cancel) {
  if (events != 0 && task::FiberCanYield()) {
    std::atomic<bool>& parked = (events & POLLIN) ? fiber_reading_ : fiber_writing_;
    if (!parked.exchange(true, std::memory_order_acquire)) {
      bool unavailable = false;
      Error e = WaitOnFiber(events, cancel, &unavailable);
      parked.store(false, std::memory_order_release);
      if (!unavailable) return e;
    }
  }
  task::BeforeBlocking();
  bool reading = (events & POLLIN) != 0;
  std::atomic<int64_t>& deadline = reading ? read_deadline_ : write_deadline_;
  Waker* w = t_waker.Get();
  WaitNode node{w, reading, nullptr, nullptr};
  Enlist(node);
  // Checked after registering so that a concurrent Close/SetDeadline either is
  // seen here or signals us.
  Error result;
  for (;;) {
    if (state_.load() & kClosedBit) {
      result = ErrClosed();
      break;
    }
    if (cancel && cancel->load()) {
      result = context::Canceled();
      break;
    }
    int64_t dl = deadline.load();
    // Without a wake-up descriptor (the process ran out of them) Close and
    // deadline changes cannot signal this thread: look again every 10 ms.
    int64_t left = w->efd < 0 ? kNoWakerPollNs : -1;
    if (dl != 0) {
      int64_t until = dl - NowNs();
      if (until <= 0) {
        result = ErrDeadlineExceeded();
        break;
      }
      if (left < 0 || until < left) left = until;
    }
    timespec ts{};
    timespec* tsp = nullptr;
    if (left >= 0) {
      ts.tv_sec = left / 1000000000;
      ts.tv_nsec = left % 1000000000;
      tsp = &ts;
    }
    pollfd fds[2] = {{fd_, events, 0}, {w->efd, POLLIN, 0}};
    int n = ::ppoll(fds, 2, tsp, nullptr);
    if (n < 0 && errno != EINTR) {
      result = Errorf("poll: %s", std::strerror(errno));
      break;
    }
    if (n > 0 && (fds[1].revents & POLLIN)) w->Drain();
    if (n > 0 && fds[0].revents != 0) break;  // ready (or error/hangup: the call reports it)
    // Woken, timed out or interrupted: re-check closed and the deadline.
  }
  Unlist(node);
  return result;
}

}  // namespace internal

namespace {

Error SysErr(const char* op, int err) { return Errorf("%s: %s", op, std::strerror(err)); }

// The process never cancels its threads: the bare system calls spare the C
// library's cancellation bookkeeping (two atomic updates) on every read and
// write of a connection. Results and errno as recv(2) and send(2) give them.
ssize_t RecvOn(int fd, void* buf, size_t len, int flags) {
  return syscall(SYS_recvfrom, fd, buf, len, flags, nullptr, nullptr);
}
ssize_t SendOn(int fd, const void* buf, size_t len, int flags) {
  return syscall(SYS_sendto, fd, buf, len, flags, nullptr, 0);
}

// After a send that failed (errno set): empty to send again (interrupted, or
// the socket is writable again), else the error that ends the write.
Error AfterFailedSend(internal::FdState& st) {
  if (errno == EINTR) return {};
  if (errno == EAGAIN) return st.Wait(POLLOUT);
  return SysErr("write", errno);
}

const char* NetworkOf(const sockaddr_storage& ss) { return ss.ss_family == AF_UNIX ? "unix" : "tcp"; }

Addr LocalOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return Addr{NetworkOf(ss), FormatSockaddr(ss, len)};
}

void MakeNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

Error ApplyKeepAlive(int fd, timeutil::Duration idle, timeutil::Duration interval, int count) {
  if (idle.ns < 0) {
    int off = 0;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &off, sizeof off);
    return {};
  }
  if (idle.IsZero()) idle = timeutil::Second * 15;
  if (interval.IsZero()) interval = idle;
  int on = 1;
  int idle_s = static_cast<int>(std::max<int64_t>(1, (idle.ns + 999999999) / 1000000000));
  int intvl_s = static_cast<int>(std::max<int64_t>(1, (interval.ns + 999999999) / 1000000000));
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return SysErr("setsockopt", errno);
  if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s) != 0) return SysErr("setsockopt", errno);
  if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl_s, sizeof intvl_s) != 0) return SysErr("setsockopt", errno);
  if (count > 0 && setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0) {
    return SysErr("setsockopt", errno);
  }
  return {};
}

struct Resolved {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

// The address addr (an in_addr when v4, else an in6_addr) with port.
Resolved ResolvedAt(bool v4, const void* addr, int port) {
  Resolved r;
  if (v4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&r.ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&sin->sin_addr, addr, sizeof sin->sin_addr);
    r.len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&r.ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&sin6->sin6_addr, addr, sizeof sin6->sin6_addr);
    r.len = sizeof(sockaddr_in6);
  }
  return r;
}

bool IsTcp(std::string_view n) { return n == "tcp" || n == "tcp4" || n == "tcp6"; }

// The port of one to five decimal digits up to 65535; -1 for anything else.
int NumericPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return -1;
  int p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return -1;
    p = p * 10 + (c - '0');
  }
  return p <= 65535 ? p : -1;
}

// 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104: a peer that cannot vanish without the
// kernel telling (its end resets or closes the connection).
bool IsLoopback(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in&>(ss).sin_addr.s_addr) >> 24) == 127;
  }
  if (ss.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
  }
  return false;
}

// An address literal with a plain port for a dial on a TCP network, as ResolveTcp
// gives it (with its text as the peer's), from the last one this thread dialed
// when it is the same: a configured upstream is dialed again and again. False for
// anything else (names, odd ports), which ResolveTcp looks up.
bool LiteralTcp(std::string_view network, std::string_view address, Resolved& out, std::string& peer) {
  struct Last {
    std::string network, address, peer;
    Resolved r;
  };
  thread_local Last last;
  if (!last.address.empty() && address == last.address && network == last.network) {
    out = last.r;
    peer = last.peer;
    return true;
  }
  std::string_view host, port;
  if (!SplitHostPortView(address, host, port)) return false;
  const int p = NumericPort(port);
  if (p < 0 || host.empty() || host.size() >= INET6_ADDRSTRLEN) return false;
  char text[INET6_ADDRSTRLEN];
  std::memcpy(text, host.data(), host.size());
  text[host.size()] = '\0';
  in6_addr literal;
  const bool v4 = inet_pton(AF_INET, text, &literal) == 1;
  const bool v6 = !v4 && inet_pton(AF_INET6, text, &literal) == 1;
  if (!(v4 ? network != "tcp6" : v6 && network != "tcp4")) return false;
  last.r = ResolvedAt(v4, &literal, p);
  last.peer = FormatSockaddr(last.r.ss, last.r.len);
  last.network.assign(network);
  last.address.assign(address);
  out = last.r;
  peer = last.peer;
  return true;
}

// Resolves "host:port" for a TCP network. Empty host: the wildcard (listen) or
// loopback (dial).
Result<std::vector<Resolved>> ResolveTcp(std::string_view network, std::string_view address, bool passive) {
  std::string host, port;
  QUARN_RETURN_IF_ERROR(SplitHostPort(address, host, port));
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = network == "tcp4" ? AF_INET : network == "tcp6" ? AF_INET6 : AF_UNSPEC;
  hints.ai_flags = (passive ? AI_PASSIVE : 0) | AI_NUMERICSERV;
  std::vector<Resolved> out;
  if (host.empty() && passive) {
    char* end = nullptr;
    long p = std::strtol(port.c_str(), &end, 10);
    if (port.empty() || *end != '\0' || p < 0 || p > 65535) {
      return Errorf("listen %s %s: invalid port", std::string(network), std::string(address));
    }
    const in_addr any4{htonl(INADDR_ANY)};
    if (network == "tcp4") {
      out.push_back(ResolvedAt(true, &any4, static_cast<int>(p)));
    } else {
      out.push_back(ResolvedAt(false, &in6addr_any, static_cast<int>(p)));
    }
    return out;
  }
  addrinfo* res = nullptr;
  in6_addr literal;
  const bool v4 = inet_pton(AF_INET, host.c_str(), &literal) == 1;
  const bool v6 = !v4 && inet_pton(AF_INET6, host.c_str(), &literal) == 1;
  if (!v4 && !v6) {
    task::BeforeBlocking();  // a name lookup may wait on the network
  } else if (int p = NumericPort(port); p >= 0 && (v4 ? network != "tcp6" : network != "tcp4")) {
    // An address literal with a plain port (every dial of a configured upstream):
    // the one address getaddrinfo would give, without its locks and allocations.
    out.push_back(ResolvedAt(v4, &literal, p));
    return out;
  }
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Errorf("lookup %s: %s", host, gai_strerror(rc));
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    Resolved r;
    std::memcpy(&r.ss, ai->ai_addr, ai->ai_addrlen);
    r.len = ai->ai_addrlen;
    out.push_back(r);
  }
  freeaddrinfo(res);
  if (out.empty()) return Errorf("lookup %s: no such host", host);
  return out;
}

Result<Resolved> ResolveUnix(std::string_view address) {
  Resolved r;
  auto* sun = reinterpret_cast<sockaddr_un*>(&r.ss);
  sun->sun_family = AF_UNIX;
  if (address.size() >= sizeof(sun->sun_path)) return Errorf("unix socket path too long: %s", std::string(address));
  std::memcpy(sun->sun_path, address.data(), address.size());
  bool abstract = !address.empty() && address[0] == '@';
  if (abstract) sun->sun_path[0] = '\0';
  r.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + (abstract ? 0 : 1));
  return r;
}

}  // namespace

// ---- SocketConn ----

namespace {
// One shared copy of each network name ("tcp", "unix", ...); never freed.
const std::string* InternNetwork(const std::string& network) {
  static const std::string kTCP = "tcp", kUnix = "unix", kNone;
  if (network == kTCP) return &kTCP;
  if (network == kUnix) return &kUnix;
  if (network.empty()) return &kNone;
  static std::mutex mu;
  static std::unordered_set<std::string>* others = new std::unordered_set<std::string>();
  std::lock_guard lock(mu);
  return &*others->insert(network).first;
}
}  // namespace

SocketConn::SocketConn(int fd, Addr local, Addr remote, bool nonblocking)
    : st_(fd),
      local_net_(InternNetwork(local.network)),
      remote_net_(InternNetwork(remote.network)),
      local_address_(std::move(local.address)),
      remote_address_(std::move(remote.address)) {
  if (!nonblocking) MakeNonBlocking(fd);
}

void SocketConn::SetLocalPending() { local_pending_.store(true, std::memory_order_release); }

void SocketConn::ResolveLocal() const {
  std::call_once(local_once_, [this] {
    auto& st = const_cast<internal::FdState&>(st_);
    if (st.Enter()) {
      Addr a = LocalOf(st.fd());
      st.Leave();
      local_net_ = InternNetwork(a.network);
      local_address_ = std::move(a.address);
    }
    local_pending_.store(false, std::memory_order_release);
  });
}

void SocketConn::SetAddrs(Addr local, Addr remote) {
  local_net_ = InternNetwork(local.network);
  remote_net_ = InternNetwork(remote.network);
  local_address_ = std::move(local.address);
  remote_address_ = std::move(remote.address);
}

SocketConn::~SocketConn() = default;

Result<size_t> SocketConn::Read(char* buf, size_t len) {
  if (!st_.Enter()) return ErrClosed();
  for (;;) {
    ssize_t n = RecvOn(st_.fd(), buf, len, 0);
    if (n > 0) {
      st_.Leave();
      drained_.store(static_cast<size_t>(n) < len, std::memory_order_relaxed);
      return static_cast<size_t>(n);
    }
    if (n == 0) {
      st_.Leave();
      if (len == 0) return size_t{0};
      drained_.store(false, std::memory_order_relaxed);  // the end stays there to be read again
      return ErrEOF();
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (Error e = st_.Wait(POLLIN)) {
        st_.Leave();
        return e;
      }
      continue;
    }
    int err = errno;
    st_.Leave();
    return SysErr("read", err);
  }
}

Result<size_t> SocketConn::ReadAvailable(char* buf, size_t len) {
  if (len == 0) return size_t{0};
  if (!st_.Enter()) return ErrClosed();
  ssize_t n;
  do {
    n = RecvOn(st_.fd(), buf, len, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  int err = errno;
  st_.Leave();
  if (n > 0) {
    drained_.store(static_cast<size_t>(n) < len, std::memory_order_relaxed);
    return static_cast<size_t>(n);
  }
  if (n == 0) return ErrEOF();
  if (err == EAGAIN || err == EWOULDBLOCK) {
    drained_.store(true, std::memory_order_relaxed);
    return size_t{0};
  }
  return SysErr("read", err);
}

Error SocketConn::WaitReadable() {
  if (!st_.Enter()) return ErrClosed();
  // A parked fiber hears of input that arrives after it parks (or after the
  // last read that emptied the socket): when the last read filled its buffer,
  // more may be waiting already. A socket no fiber parked on yet (a fresh
  // upstream connection) is registered by the park, which reports input that
  // is there: no look first.
  if (!drained_.load(std::memory_order_relaxed) && task::FiberCanYield() && st_.FiberPolled() &&
      EventLoops::InputWaiting(st_.fd())) {
    st_.Leave();
    return {};
  }
  Error e = st_.Wait(POLLIN);
  st_.Leave();
  return e;
}

Result<size_t> SocketConn::Write(const char* buf, size_t len) { return WriteOne(buf, len); }

// One piece (a relayed chunk, most often): no vector to build or walk.
Result<size_t> SocketConn::WriteOne(const char* buf, size_t len) {
  if (!st_.Enter()) return ErrClosed();
  size_t total = 0;
  Error err;
  while (total < len && !err) {
    ssize_t n = SendOn(st_.fd(), buf + total, len - total, MSG_NOSIGNAL);
    if (n >= 0) {
      total += static_cast<size_t>(n);
    } else {
      err = AfterFailedSend(st_);
    }
  }
  st_.Leave();
  if (err) return err;
  return total;
}

Result<size_t> SocketConn::WriteV(const std::string_view* bufs, size_t count) {
  if (count == 1) return WriteOne(bufs[0].data(), bufs[0].size());
  if (!st_.Enter()) return ErrClosed();
  constexpr size_t kMaxIov = 64;
  iovec iov[kMaxIov];
  size_t total = 0;
  size_t idx = 0, off = 0;  // position in bufs
  for (;;) {
    while (idx < count && off >= bufs[idx].size()) {
      idx++;
      off = 0;
    }
    if (idx >= count) break;
    size_t n_iov = 0;
    for (size_t i = idx; i < count && n_iov < kMaxIov; i++) {
      size_t start = i == idx ? off : 0;
      if (bufs[i].size() <= start) continue;
      iov[n_iov].iov_base = const_cast<char*>(bufs[i].data() + start);
      iov[n_iov].iov_len = bufs[i].size() - start;
      n_iov++;
    }
    ssize_t n;
    if (n_iov == 1) {
      // One piece (a whole small response): send spares the kernel the
      // message header and vector import of sendmsg.
      n = SendOn(st_.fd(), iov[0].iov_base, iov[0].iov_len, MSG_NOSIGNAL);
    } else {
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = n_iov;
      n = ::sendmsg(st_.fd(), &msg, MSG_NOSIGNAL);
    }
    if (n >= 0) {
      total += static_cast<size_t>(n);
      size_t left = static_cast<size_t>(n);
      while (left > 0 && idx < count) {
        size_t avail = bufs[idx].size() - off;
        if (left < avail) {
          off += left;
          left = 0;
        } else {
          left -= avail;
          idx++;
          off = 0;
        }
      }
      continue;
    }
    if (Error e = AfterFailedSend(st_)) {
      st_.Leave();
      return e;
    }
  }
  st_.Leave();
  return total;
}

Error SocketConn::Close() {
  if (!st_.Close()) return ErrClosed();
  return {};
}

Error SocketConn::CloseWrite() {
  if (!st_.Enter()) return ErrClosed();
  int rc = ::shutdown(st_.fd(), SHUT_WR);
  int err = errno;
  st_.Leave();
  return rc == 0 ? Error() : SysErr("shutdown", err);
}

Error SocketConn::SetDeadline(Deadline t) {
  if (st_.closed()) return ErrClosed();
  st_.SetReadDeadline(t);
  st_.SetWriteDeadline(t);
  return {};
}

Error SocketConn::SetReadDeadline(Deadline t) {
  if (st_.closed()) return ErrClosed();
  st_.SetReadDeadline(t);
  return {};
}

Error SocketConn::SetWriteDeadline(Deadline t) {
  if (st_.closed()) return ErrClosed();
  st_.SetWriteDeadline(t);
  return {};
}

Error SocketConn::SetKeepAlive(timeutil::Duration idle, timeutil::Duration interval, int count) {
  if (!st_.Enter()) return ErrClosed();
  Error e = ApplyKeepAlive(st_.fd(), idle, interval, count);
  st_.Leave();
  return e;
}

Error SocketConn::WaitConnected() {
  if (!st_.Enter()) return ErrClosed();
  Error e = st_.Wait(POLLOUT);
  if (!e) {
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(st_.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) e = SysErr("connect", err);
  }
  st_.Leave();
  return e;
}

Result<int> SocketConn::Dup() const {
  auto& st = const_cast<internal::FdState&>(st_);
  if (!st.Enter()) return ErrClosed();
  st.SetSole(false);
  int fd = fcntl(st.fd(), F_DUPFD_CLOEXEC, 0);
  int err = errno;
  st.Leave();
  if (fd < 0) return SysErr("dup", err);
  return fd;
}

// ---- SocketListener ----

// Accepts on the loops for every AcceptOnLoops call in progress, through one
// registration of the socket however many callers come and go: a caller that
// left with a registration of its own could take with it the wake-up of a
// connection still pending, which the loops would not hear of again until the
// next one arrived. Each connection goes to the newest caller not leaving
// (after a reload, the new server takes new connections at once). Takes a
// bounded batch per wake-up (the socket stays readable for the rest); an
// accept error ends every caller's call.
class SocketListener::LoopAcceptor final : public EventLoops::Acceptor {
 public:
  static constexpr int kMaxPerWake = 32;

  struct Caller {
    const ConnHandler* on_conn;
    std::atomic<bool>* stop;  // set on an accept error, which ends the call
    bool leaving = false;
    int busy = 0;  // handing connections over now
  };

  explicit LoopAcceptor(SocketListener& l) : l_(l) {}

  bool OnAcceptable() override {
    for (int i = 0; i < kMaxPerWake; i++) {
      {
        std::lock_guard lock(mu_);
        if (err_) return false;
      }
      Result<std::shared_ptr<Conn>> c = l_.AcceptImpl(nullptr, false);
      if (!c.ok()) {
        // After Close the waiting callers see the close itself.
        if (errors::Is(c.error(), ErrClosed())) return false;
        {
          std::lock_guard lock(mu_);
          if (!err_) err_ = c.error();
          for (Caller& x : callers_) x.stop->store(true);
        }
        l_.st_.WakeAll();
        return false;
      }
      if (!*c) return true;  // none pending
      Caller* to = nullptr;
      {
        // Never empty while the socket is watched: the last caller leaves
        // only after the loops have let go.
        std::lock_guard lock(mu_);
        for (auto it = callers_.rbegin(); it != callers_.rend() && !to; ++it) {
          if (!it->leaving) to = &*it;
        }
        if (!to) to = &callers_.back();
        to->busy++;
      }
      (*to->on_conn)(std::move(*c));
      std::lock_guard lock(mu_);
      to->busy--;
    }
    return true;
  }

  // With the listener's loop_mu_ held.
  Caller* Join(const ConnHandler* on_conn, std::atomic<bool>* stop) {
    std::lock_guard lock(mu_);
    if (err_) stop->store(true);
    callers_.push_back(Caller{on_conn, stop});
    return &callers_.back();
  }
  bool Alone() {
    std::lock_guard lock(mu_);
    return callers_.size() == 1;
  }
  // Takes c out once no connection is being handed to it.
  void Leave(Caller* c) {
    std::unique_lock lock(mu_);
    c->leaving = true;
    if (c->busy != 0) task::BeforeBlocking();
    while (c->busy != 0) {
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      lock.lock();
    }
    callers_.remove_if([c](const Caller& x) { return &x == c; });
  }
  Error Failure() {
    std::lock_guard lock(mu_);
    return err_;
  }
  void ClearFailure() {
    std::lock_guard lock(mu_);
    err_ = Error();
  }

 private:
  SocketListener& l_;
  std::mutex mu_;
  std::list<Caller> callers_;  // oldest first
  Error err_;
};

bool SocketDuplex::Hold(SocketConn& a, SocketConn& b) {
  task::Fiber* f = task::CurrentFiber();
  if (f == nullptr || !task::FiberCanYield() || &a == &b || held_ != 0) return false;
  internal::FdState* st[2] = {&a.st_, &b.st_};
  for (int i = 0; i < 2; i++) {
    internal::FdState& s = *st[i];
    if (!s.Enter()) break;
    if (s.fiber_reading_.exchange(true, std::memory_order_acquire)) {
      s.Leave();
      break;
    }
    if (s.fiber_writing_.exchange(true, std::memory_order_acquire)) {
      s.fiber_reading_.store(false, std::memory_order_release);
      s.Leave();
      break;
    }
    st_[i] = &s;
    // Enlisted as a reader: a Close (which wakes every waiter) wakes the fiber.
    node_[i].waker = nullptr;
    node_[i].reading = true;
    node_[i].fiber = f;
    s.Enlist(node_[i]);
    held_ = i + 1;
  }
  if (held_ == 2) return true;
  Release();
  return false;
}

// What the deadline's timer reaches: the duplex while it is held (mu guards
// it against Release), and the latest arming that rang.
struct SocketDuplex::Alarm {
  std::mutex mu;
  SocketDuplex* dx = nullptr;
  std::atomic<uint64_t> rung{0};
};

bool SocketDuplex::Arm(int64_t dl) {
  if (alarm_at_ != 0 && alarm_at_ - dl <= 0) return true;  // the armed timer comes first
  if (dl - internal::NowNs() <= 0) return false;
  if (!alarm_) {
    alarm_ = std::make_shared<Alarm>();
    alarm_->dx = this;
  } else if (alarm_at_ != 0) {
    (void)task::StopTimer(alarm_id_);  // one that rings anyway is an older arming's: ignored
  }
  const uint64_t gen = ++alarm_gen_;
  alarm_at_ = dl;
  alarm_id_ = task::AfterAt(task::Clock::time_point(std::chrono::nanoseconds(dl)), [a = alarm_, gen] {
    std::lock_guard lock(a->mu);
    if (a->rung.load(std::memory_order_relaxed) < gen) a->rung.store(gen, std::memory_order_seq_cst);
    SocketDuplex* dx = a->dx;
    if (dx == nullptr) return;
    // As a Close does: the park that the signal comes before ends at once.
    dx->node_[0].signalled.store(true);
    task::WakeFiber(dx->node_[0].fiber, task::FiberWake::kSignal);
  });
  return true;
}

void SocketDuplex::Disarm() {
  if (!alarm_) return;
  {
    std::lock_guard lock(alarm_->mu);
    alarm_->dx = nullptr;
  }
  if (alarm_at_ != 0) (void)task::StopTimer(alarm_id_);
  alarm_.reset();
  alarm_at_ = 0;
}

void SocketDuplex::Release() {
  Disarm();
  for (int i = 0; i < 4; i++) {
    if (held_dirs_ & (1u << i)) EventLoops::LetGoFiberSide(&st_[i / 2]->fiber_poll_, Events(i));
    notes_[i] = nullptr;
  }
  held_dirs_ = lost_ = 0;
  for (int i = held_ - 1; i >= 0; i--) {
    internal::FdState& s = *st_[i];
    s.Unlist(node_[i]);
    s.fiber_writing_.store(false, std::memory_order_release);
    s.fiber_reading_.store(false, std::memory_order_release);
    st_[i] = nullptr;
    s.Leave();  // closes the descriptor when it was closed meanwhile
  }
  held_ = 0;
}

Result<size_t> SocketDuplex::Recv(int side, char* buf, size_t len) {
  for (;;) {
    ssize_t n = RecvOn(st_[side]->fd(), buf, len, 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return len == 0 ? Result<size_t>(size_t{0}) : Result<size_t>(ErrEOF());
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    return SysErr("read", errno);
  }
}

Result<size_t> SocketDuplex::Send(int side, const char* buf, size_t len) {
  size_t total = 0;
  while (total < len) {
    ssize_t n = SendOn(st_[side]->fd(), buf + total, len - total, MSG_NOSIGNAL);
    if (n >= 0) {
      total += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    return SysErr("write", errno);
  }
  return total;
}

Error SocketDuplex::CloseWrite(int side) {
  if (::shutdown(st_[side]->fd(), SHUT_WR) != 0) return SysErr("shutdown", errno);
  return {};
}

unsigned SocketDuplex::Noted(unsigned want) {
  unsigned got = 0;
  for (unsigned todo = want; todo != 0; todo &= todo - 1) {
    const int i = __builtin_ctz(todo);
    EventLoops::SideNotes& n = *notes_[i];
    // Sequentially consistent: after the park's beginning, against the
    // loop's note-then-look (EventLoops::HoldFiberSide).
    const bool edge = n.edge.load(std::memory_order_seq_cst) && n.edge.exchange(false, std::memory_order_acquire);
    if (edge || n.ended.load(std::memory_order_relaxed)) got |= 1u << i;
    if (n.lost.load(std::memory_order_relaxed)) {
      got |= 1u << i;
      lost_ |= 1u << i;
    }
  }
  return got;
}

Error SocketDuplex::Wait(unsigned want, Deadline deadline, unsigned* fired) {
  *fired = 0;
  task::Fiber* f = node_[0].fiber;  // the fiber that holds the pair
  // Each direction is held from its first wait on: later waits register nothing.
  if (((want & ~held_dirs_) | lost_) != 0) {
    held_dirs_ &= ~lost_;
    lost_ = 0;
    for (unsigned todo = want & ~held_dirs_; todo != 0; todo &= todo - 1) {
      const int i = __builtin_ctz(todo);
      notes_[i] = EventLoops::HoldFiberSide(st_[i / 2]->fd(), Events(i), &st_[i / 2]->fiber_poll_);
      if (notes_[i] == nullptr) return errors::New("socket pair cannot be waited for on this fiber");
      held_dirs_ |= 1u << i;
    }
  }
  const int64_t dl = internal::ToNs(deadline);
  if (dl != 0 && !Arm(dl)) return ErrDeadlineExceeded();
  for (;;) {
    // A signal seen is cleared before the state is looked at: a Close (or the
    // timer) after the look signals again. Most waits find none and store
    // nothing (a store here costs a full fence).
    for (internal::FdState::WaitNode& n : node_) {
      if (n.signalled.load(std::memory_order_relaxed)) n.signalled.store(false);
    }
    if (st_[0]->closed() || st_[1]->closed()) return ErrClosed();
    if (dl != 0 && alarm_->rung.load(std::memory_order_seq_cst) >= alarm_gen_) {
      // The timer rang: for this deadline, or for an earlier one.
      alarm_at_ = 0;
      if (!Arm(dl)) return ErrDeadlineExceeded();
    }
    // From the park's beginning an edge wakes it: one that comes after the
    // look below ends the park at once.
    task::FiberParkBegin(f);
    unsigned got = Noted(want);
    if (got != 0 || node_[0].signalled.load() || node_[1].signalled.load()) {
      if (!task::FiberParkAbort(f)) task::FiberPark(f, 0);  // a waker came first: take its wake-up
    } else {
      (void)task::FiberPark(f, 0);
      got = Noted(want);
    }
    if (got != 0) {
      *fired = got;
      return {};
    }
    // Woken, timed out, or an edge of what is not wanted now: look again.
  }
}

SocketListener::SocketListener(int fd, ::net::Addr addr, std::string unlink_path)
    : st_(fd), addr_(std::move(addr)), unlink_path_(std::move(unlink_path)), is_unix_(addr_.network != "tcp") {
  MakeNonBlocking(fd);
  if (!is_unix_) {
    // Accepted sockets inherit these from the listening one: set once here
    // instead of on every connection.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    (void)ApplyKeepAlive(fd, ka_idle_, ka_interval_, ka_count_);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      if (ss.ss_family == AF_INET) {
        fixed_local_ = reinterpret_cast<const sockaddr_in&>(ss).sin_addr.s_addr != htonl(INADDR_ANY);
      } else if (ss.ss_family == AF_INET6) {
        fixed_local_ = !IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr);
      }
    }
  }
}

void SocketListener::SetKeepAlive(timeutil::Duration idle, timeutil::Duration interval, int count) {
  ka_idle_ = idle;
  ka_interval_ = interval;
  ka_count_ = count;
  if (is_unix_ || !st_.Enter()) return;
  (void)ApplyKeepAlive(st_.fd(), idle, interval, count);
  st_.Leave();
}

SocketListener::~SocketListener() { Close(); }

Result<std::shared_ptr<Conn>> SocketListener::Accept() { return AcceptImpl(nullptr); }

Result<std::shared_ptr<Conn>> SocketListener::AcceptImpl(const std::atomic<bool>* cancel, bool wait) {
  if (!st_.Enter()) return ErrClosed();
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(st_.fd(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      st_.Leave();
      if (ss.ss_family == AF_UNIX) {
        // The peer of a unix socket is usually unnamed: "@".
        return std::shared_ptr<Conn>(
            std::make_shared<SocketConn>(fd, addr_, ::net::Addr{"unix", "@"}, /*nonblocking=*/true));
      }
      // TCP_NODELAY and keep-alive come from the listening socket.
      auto conn = std::make_shared<SocketConn>(fd, fixed_local_ ? addr_ : LocalOf(fd),
                                               ::net::Addr{"tcp", FormatSockaddr(ss, len)}, /*nonblocking=*/true);
      conn->SetSole();
      return std::shared_ptr<Conn>(std::move(conn));
    }
    int err = errno;
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err == EAGAIN) {
      if (!wait) {
        st_.Leave();
        return std::shared_ptr<Conn>();
      }
      if (Error e = st_.Wait(POLLIN, cancel)) {
        st_.Leave();
        return e;
      }
      continue;
    }
    st_.Leave();
    if (err == EMFILE || err == ENFILE) {
      // Out of descriptors: let the caller back off instead of spinning.
      return SysErr("accept", err);
    }
    return SysErr("accept", err);
  }
}

Error SocketListener::AcceptOnLoops(const context::Context& ctx, const ConnHandler& on_conn) {
  if (ctx.Done()) return ctx.Err();
  // The descriptor stays open while this call is inside (until the loops
  // have let go of it), even when Close comes meanwhile.
  if (!st_.Enter()) return ErrClosed();
  auto& poller = EventLoops::Default();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  LoopAcceptor::Caller* me;
  {
    std::lock_guard join(loop_mu_);
    if (!loop_acceptor_) loop_acceptor_ = std::make_unique<LoopAcceptor>(*this);
    if (!loop_watched_) loop_acceptor_->ClearFailure();
    me = loop_acceptor_->Join(&on_conn, stop.get());
    if (!loop_watched_) {
      loop_watched_ = poller.Listen(loop_acceptor_.get(), st_.fd());
      if (!loop_watched_) {
        loop_acceptor_->Leave(me);
        st_.Leave();
        return ErrLoopAcceptUnsupported();
      }
    }
  }
  auto id = ctx.AfterFunc([this, stop] {
    stop->store(true);
    st_.WakeAll();
  });
  Error result;
  for (;;) {
    // Waits for no event of the socket: only Close, the context or an
    // accept error (which sets stop as well) wake it.
    Error e = st_.Wait(0, stop.get());
    if (errors::Is(e, ErrClosed())) {
      result = e;
      break;
    }
    if (Error f = loop_acceptor_->Failure()) {
      result = f;
      break;
    }
    if (stop->load()) {
      result = ctx.Done() ? ctx.Err() : ErrClosed();
      break;
    }
  }
  ctx.StopAfterFunc(id);
  {
    std::lock_guard join(loop_mu_);
    if (loop_acceptor_->Alone()) {
      poller.Unlisten(loop_acceptor_.get());
      loop_watched_ = false;
    }
    loop_acceptor_->Leave(me);
  }
  st_.Leave();
  return result;
}

Error SocketListener::Close() {
  if (!st_.Close()) return ErrClosed();
  if (!unlink_path_.empty()) ::unlink(unlink_path_.c_str());
  return {};
}

Error SocketListener::SetDeadline(Deadline t) {
  if (st_.closed()) return ErrClosed();
  st_.SetReadDeadline(t);
  return {};
}

Result<int> SocketListener::Dup() const {
  auto& st = const_cast<internal::FdState&>(st_);
  if (!st.Enter()) return ErrClosed();
  st.SetSole(false);
  int fd = fcntl(st.fd(), F_DUPFD_CLOEXEC, 0);
  int err = errno;
  st.Leave();
  if (fd < 0) return SysErr("dup", err);
  return fd;
}

// ---- Listen / Dial ----

Result<std::shared_ptr<Listener>> ListenConfig::Listen(std::string_view network, std::string_view address) const {
  if (IsTcp(network)) {
    auto addrs = ResolveTcp(network, address, true);
    if (!addrs.ok()) return Errorf("listen %s %s: %w", std::string(network), std::string(address), addrs.error());
    int last_err = 0;
    for (const Resolved& r : *addrs) {
      int fd = ::socket(r.ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        last_err = errno;
        continue;
      }
      int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (reuse_port) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
      if (r.ss.ss_family == AF_INET6) {
        int v6only = network == "tcp6" ? 1 : 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
      }
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&r.ss), r.len) != 0 || ::listen(fd, backlog) != 0) {
        last_err = errno;
        ::close(fd);
        continue;
      }
      auto l = std::make_shared<SocketListener>(fd, LocalOf(fd));
      l->SetKeepAlive(keep_alive, keep_alive_interval, keep_alive_count);
      return std::shared_ptr<Listener>(l);
    }
    return Errorf("listen %s %s: %s", std::string(network), std::string(address), std::strerror(last_err));
  }
  if (network == "unix") {
    auto r = ResolveUnix(address);
    if (!r.ok()) return r.error();
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return SysErr("socket", errno);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&r->ss), r->len) != 0) {
      int err = errno;
      ::close(fd);
      return Errorf("listen unix %s: bind: %s", std::string(address), std::strerror(err));
    }
    bool abstract = !address.empty() && address[0] == '@';
    std::string path = abstract ? std::string() : std::string(address);
    if (!path.empty() && unix_mode != 0 && ::chmod(path.c_str(), unix_mode) != 0) {
      int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return Errorf("listen unix %s: chmod: %s", path, std::strerror(err));
    }
    if (::listen(fd, backlog) != 0) {
      int err = errno;
      ::close(fd);
      if (!path.empty()) ::unlink(path.c_str());
      return Errorf("listen unix %s: %s", std::string(address), std::strerror(err));
    }
    return std::shared_ptr<Listener>(
        std::make_shared<SocketListener>(fd, ::net::Addr{"unix", std::string(address)}, path));
  }
  return Errorf("listen %s: unknown network %s", std::string(address), std::string(network));
}

Result<std::shared_ptr<Listener>> Listen(std::string_view network, std::string_view address) {
  return ListenConfig{}.Listen(network, address);
}

namespace {

Result<std::shared_ptr<Conn>> ConnectOne(const context::Context& ctx, const Resolved& r, Deadline deadline,
                                         const Dialer& d, bool tcp, std::string* peer = nullptr) {
  int fd = ::socket(r.ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return SysErr("socket", errno);
  if (tcp && !d.local_address.empty()) {
    auto local = ResolveTcp("tcp", d.local_address, true);
    if (!local.ok()) {
      ::close(fd);
      return local.error();
    }
    const Resolved& l = local->front();
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&l.ss), l.len) != 0) {
      int err = errno;
      ::close(fd);
      return SysErr("bind", err);
    }
  }
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&r.ss), r.len);
  int err = rc == 0 ? 0 : errno;
  // Made non-blocking by socket() already.
  auto conn = std::make_shared<SocketConn>(fd, ::net::Addr{}, ::net::Addr{}, true);
  conn->SetSole();
  if (err == EINPROGRESS) {
    // Towards loopback the handshake is mostly over by the time connect returns: a
    // look at the socket spares the wait's registration and the trip through the loop.
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) == 1 && p.revents == POLLOUT) err = 0;
  }
  if (err == EINPROGRESS || err == EAGAIN) {
    conn->SetWriteDeadline(deadline);
    auto cb = ctx.AfterFunc([conn] { conn->Close(); });
    Error e = conn->WaitConnected();
    ctx.StopAfterFunc(cb);
    if (ctx.Done()) {
      conn->Close();
      return ctx.Err();
    }
    if (e) {
      conn->Close();
      return e;
    }
    conn->SetWriteDeadline(Deadline{});
    err = 0;
  }
  if (err != 0) {
    conn->Close();
    return SysErr("connect", err);
  }
  // The peer is the address connected to; the local address is looked up when
  // first asked for (most connections never are).
  if (tcp) {
    if (d.no_delay) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    // Probes cannot tell anything about a loopback peer; a new socket has them off.
    if (d.keep_alive.ns >= 0 && !IsLoopback(r.ss)) ApplyKeepAlive(fd, d.keep_alive, {}, 0);
    conn->SetAddrs(::net::Addr{}, ::net::Addr{NetworkOf(r.ss), peer ? std::move(*peer) : FormatSockaddr(r.ss, r.len)});
  } else {
    conn->SetAddrs(::net::Addr{}, ::net::Addr{"unix", FormatSockaddr(r.ss, r.len)});
  }
  conn->SetLocalPending();
  return std::shared_ptr<Conn>(conn);
}

}  // namespace

Result<std::shared_ptr<Conn>> Dialer::DialContext(const context::Context& ctx, std::string_view network,
                                                  std::string_view address) const {
  if (ctx.Done()) return ctx.Err();
  Deadline deadline{};
  // A time-out may end a few milliseconds late: the cheap clock serves.
  if (timeout.ns > 0) deadline = timeutil::CoarseNow() + timeout.Chrono();
  if (auto d = ctx.GetDeadline(); d && (deadline == Deadline{} || *d < deadline)) deadline = *d;
  std::vector<Resolved> targets;
  bool tcp = IsTcp(network);
  if (tcp) {
    Resolved literal;
    std::string peer;
    if (LiteralTcp(network, address, literal, peer)) {
      auto c = ConnectOne(ctx, literal, deadline, *this, true, &peer);
      if (c.ok()) return c;
      return Errorf("dial %s %s: %w", std::string(network), std::string(address), c.error());
    }
    auto r = ResolveTcp(network, address, false);
    if (!r.ok()) return Errorf("dial %s %s: %w", std::string(network), std::string(address), r.error());
    targets = std::move(*r);
  } else if (network == "unix") {
    auto r = ResolveUnix(address);
    if (!r.ok()) return r.error();
    targets.push_back(*r);
  } else {
    return Errorf("dial %s: unknown network %s", std::string(address), std::string(network));
  }
  Error last;
  for (const Resolved& r : targets) {
    auto c = ConnectOne(ctx, r, deadline, *this, tcp);
    if (c.ok()) return c;
    last = c.error();
    if (ctx.Done()) break;
  }
  return Errorf("dial %s %s: %w", std::string(network), std::string(address), last);
}

Result<std::shared_ptr<Conn>> Dial(const context::Context& ctx, std::string_view network, std::string_view address) {
  return Dialer{}.DialContext(ctx, network, address);
}

Result<std::shared_ptr<Listener>> FileListener(int fd) {
  int dup = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return SysErr("dup", errno);
  int type = 0, acc = 0;
  socklen_t len = sizeof type;
  if (getsockopt(dup, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) {
    ::close(dup);
    return errors::New("file listener: not a stream socket");
  }
  len = sizeof acc;
  if (getsockopt(dup, SOL_SOCKET, SO_ACCEPTCONN, &acc, &len) != 0 || !acc) {
    ::close(dup);
    return errors::New("file listener: socket is not listening");
  }
  return std::shared_ptr<Listener>(std::make_shared<SocketListener>(dup, LocalOf(dup)));
}

namespace {

// Why hp does not split as host and port; nullptr when it does.
const char* SplitHostPortFailure(std::string_view hp, std::string_view& host, std::string_view& port) {
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return "missing ']' in address";
    if (end + 1 >= hp.size() || hp[end + 1] != ':') return "missing port in address";
    host = hp.substr(1, end - 1);
    port = hp.substr(end + 2);
    return nullptr;
  }
  // The first colon, then whether another follows: each request's peer address comes
  // here (more than once), and what follows the colon is a short port, looked at
  // without a second search call.
  size_t colon = hp.find(':');
  if (colon == std::string_view::npos) return "missing port in address";
  for (size_t i = colon + 1; i < hp.size(); ++i) {
    if (hp[i] == ':') return "too many colons in address";
  }
  host = hp.substr(0, colon);
  port = hp.substr(colon + 1);
  return nullptr;
}

}  // namespace

bool SplitHostPortView(std::string_view hp, std::string_view& host, std::string_view& port) {
  return SplitHostPortFailure(hp, host, port) == nullptr;
}

Error SplitHostPort(std::string_view hp, std::string& host, std::string& port) {
  std::string_view h, p;
  if (const char* why = SplitHostPortFailure(hp, h, p)) {
    return Errorf("address %s: %s", std::string(hp), why);
  }
  host = std::string(h);
  port = std::string(p);
  return {};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

}  // namespace net
