/*
 * Opens the sockets behind a NetworkAddress and lets several holders in the process share one
 * socket by reference count. Listen forms the key "network/address", and the pool either opens the
 * socket for that key or hands out the one already open. The holder gets its own wrapper, whose
 * Close wakes its own pending wait and gives back one reference; the real socket closes when the
 * last reference goes. Raw IP networks bypass the pool and own their socket outright. Stream and
 * packet sockets use separate wrapper types, since waiting readers and accepters must be woken in
 * different ways.
 */
#include "quarn/listeners.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <vector>

#include "platform/errors/errorf.h"
#include "platform/logger/field.h"
#include "platform/net/sockaddr.h"
#include "platform/net/socket.h"
#include "platform/net/wrapper.h"
#include "platform/task/blocking.h"
#include "quarn/logging.h"
#include "quarn/usage_pool.h"

namespace quarn {
namespace {

// Allocated once and never freed, so a wrapper destroyed during static destruction at process exit
// can still give its reference back. Stream and packet sockets share this pool; the network name
// at the start of the key keeps them apart.
UsagePool& ListenerPool() {
  static UsagePool* pool = new UsagePool();
  return *pool;
}

// Held across whole unix Listen calls: probe, stale-file removal, listen and chmod are
// one step. Taken before the pool's lock.
std::mutex& UnixSocketsMu() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

// Descriptors handed to us by the parent process: entered once, named after the key of
// their first use, kept for the life of the process.
std::mutex& SocketFilesMu() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}
// Callers hold SocketFilesMu while they use the map.
std::map<uint64_t, std::string>& SocketFiles() {
  static auto* files = new std::map<uint64_t, std::string>();
  return *files;
}

// One shared value, wrapped with %w by the probe, so that callers can tell this cause from other
// errors.
const Error& ErrUnixSocketInUse() {
  static const Error e = errors::New("unix socket is already in use by another process");
  return e;
}

// Picks the datagram branch in ListenReusable. "unix" and "fd" are stream networks, and the "ip"
// networks have left Listen before this is asked.
bool IsPacketNetwork(std::string_view n) {
  return n == "udp" || n == "udp4" || n == "udp6" || n == "unixgram" || n == "fdgram";
}

// ---- stream sockets ----

// The pooled socket. Only one wrapper at a time waits in the socket's Accept (the
// leader); the others wait here. So a wrapper's Close wakes exactly its own Accept: a
// follower through the condition variable, the leader through a past deadline that only
// it sees and that is cleared before anyone accepts again.
class SharedListener final : public Destructor {
 public:
  SharedListener(std::shared_ptr<net::Listener> sock, std::string key)
      : sock_(std::move(sock)), key_(std::move(key)) {}

  Error Destruct() override { return sock_->Close(); }

  const std::shared_ptr<net::Listener>& sock() const { return sock_; }
  const std::string& key() const { return key_; }

  // Accept for wrapper w; closed is w's flag.
  Result<std::shared_ptr<net::Conn>> Accept(const void* w, const std::atomic<bool>& closed) {
    {
      // Close sets the flag first and takes this mutex afterwards in Wake. A caller that still
      // reads false here is therefore either waiting or already the leader when Wake runs, so the
      // wake-up can't be lost.
      std::unique_lock lock(mu_);
      while (true) {
        if (closed.load()) return std::shared_ptr<net::Conn>();  // caller gives the fake-close error
        if (leader_ == nullptr) break;
        task::BeforeBlocking();
        cv_.wait(lock);
      }
      // The wrapper's address serves as an identity to compare and is not dereferenced.
      leader_ = w;
    }
    // Called without the mutex, so that Wake can reach the socket while this call blocks.
    auto r = sock_->Accept();
    {
      std::lock_guard lock(mu_);
      leader_ = nullptr;
      // Wake may also come after the accept has already returned a connection. The deadline is
      // cleared in that case too, or the next leader would time out at once.
      if (wake_pending_) {
        sock_->SetDeadline(net::Deadline{});
        wake_pending_ = false;
      }
    }
    // Wakes all followers, not one: a single wake-up could go to a wrapper that has just been
    // closed, which leaves without taking the lead and would strand the rest.
    cv_.notify_all();
    return r;
  }

  // Wakes w's pending Accept, if any, and no other.
  void Wake(const void* w) {
    {
      std::lock_guard lock(mu_);
      // A follower's Close leaves the socket's deadline alone, because the accept in progress
      // belongs to another wrapper.
      if (leader_ == w && !wake_pending_) {
        sock_->SetDeadline(net::Clock::now() - std::chrono::seconds(60));
        wake_pending_ = true;
      }
    }
    cv_.notify_all();
  }

 private:
  std::shared_ptr<net::Listener> sock_;
  std::string key_;
  std::mutex mu_;
  std::condition_variable cv_;
  // leader_ and wake_pending_ are guarded by mu_. wake_pending_ means that the past deadline is
  // set on the socket and must be cleared by the leader.
  const void* leader_ = nullptr;
  bool wake_pending_ = false;
};

// One holder's view of a pooled stream socket. It owns exactly one pool reference from
// construction until the first Close.
class FakeCloseListener final : public net::ListenerWrapper, public ListenerValue {
 public:
  // The base is initialised first and reads shared->sock() while shared still holds its pointer;
  // only then is shared moved into the member.
  FakeCloseListener(std::shared_ptr<SharedListener> shared, ListenConfig config)
      : net::ListenerWrapper(shared->sock()), shared_(std::move(shared)), config_(std::move(config)) {}
  // A wrapper dropped without Close still gives its reference back.
  ~FakeCloseListener() override { Close(); }

  Result<std::shared_ptr<net::Conn>> Accept() override {
    if (closed_.load()) return FakeClosedErr("accept", Addr());
    auto r = shared_->Accept(this, closed_);
    if (r.ok()) {
      if (!*r) return FakeClosedErr("accept", Addr());  // closed before it could wait
      // A connection accepted while Close was running is still handed to the caller and not
      // dropped.
      return WrapConn(std::move(*r));
    }
    // A timeout on a closed wrapper is the wake-up from its own Close. Other errors pass through
    // unchanged, even after a Close.
    if (closed_.load() && net::IsTimeout(r.error())) return FakeClosedErr("accept", Addr());
    return r.error();
  }

  // The shared socket accepts on the loops for this wrapper until it is
  // closed (the socket stays open for the others) or ctx ends.
  Error AcceptOnLoops(const context::Context& ctx, const ConnHandler& on_conn) override {
    auto [until_closed, cancel] = context::WithCancel(ctx);
    uint64_t id;
    {
      // The flag check and the registration happen under one lock. Close sets the flag before it
      // takes that lock, so either this call sees the flag or Close finds the cancel function in
      // the map.
      std::lock_guard lock(mu_);
      if (closed_.load()) return FakeClosedErr("accept", Addr());
      id = next_id_++;
      cancels_.emplace(id, cancel);
    }
    Error e = net::ListenerWrapper::AcceptOnLoops(until_closed, on_conn);
    {
      std::lock_guard lock(mu_);
      // Ids and not the functions themselves identify the entries, so several calls in progress on
      // one wrapper remove just their own.
      cancels_.erase(id);
    }
    // Releases the derived context also when accepting ended through an error and not through
    // Close.
    cancel();
    if (closed_.load()) return FakeClosedErr("accept", Addr());
    return e;
  }

  Error Close() override {
    // Makes Close idempotent, which the destructor relies on. With two holders, closing one
    // wrapper and then destroying it lowers the count from 2 to 1, not to 0.
    if (closed_.exchange(true)) return {};
    std::vector<context::CancelFunc> cancels;
    {
      std::lock_guard lock(mu_);
      // Copied out and called after the lock is released, because the accept calls that are being
      // cancelled take mu_ again to remove their entries.
      for (auto& [id, c] : cancels_) cancels.push_back(c);
    }
    for (auto& c : cancels) c();
    // Must come before the Delete below, which may close the socket if this was the last
    // reference.
    shared_->Wake(this);
    ListenerPool().Delete(shared_->key());
    return {};
  }

  // Refused because the deadline belongs to the shared socket: it would hit the other holders and
  // get mixed up with the one Wake uses.
  Error SetDeadline(net::Deadline) override {
    return errors::New("setting an accept deadline on a shared listener is not supported");
  }

 protected:
  std::shared_ptr<net::Conn> WrapConn(std::shared_ptr<net::Conn> c) override {
    // A zero or negative keep_alive leaves the connection with the settings it got from the
    // socket.
    if (config_.keep_alive > timeutil::Duration{}) {
      // The shared socket may have been opened by a configuration with other settings.
      if (auto* sc = dynamic_cast<net::SocketConn*>(c.get())) {
        // A failure is only logged; the connection stays usable without the new settings.
        if (Error e = sc->SetKeepAlive(config_.keep_alive, config_.keep_alive_interval, config_.keep_alive_count)) {
          Log().Warn("unable to set keepalive for new connection:", logger::String("server", shared_->key()),
                     logger::Err(e));
        }
      }
    }
    return c;
  }

 private:
  std::atomic<bool> closed_{false};
  std::shared_ptr<SharedListener> shared_;
  ListenConfig config_;
  // Guards next_id_ and cancels_.
  std::mutex mu_;
  uint64_t next_id_ = 0;
  std::map<uint64_t, context::CancelFunc> cancels_;  // of AcceptOnLoops calls in progress
};

// ---- packet sockets ----

Result<std::pair<sockaddr_storage, socklen_t>> ResolveUDP(std::string_view network,
                                                          std::string_view address, bool passive) {
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return hp.error();
  addrinfo hints{};
  // Plain "udp" accepts both families. Networks other than "udp4" and "udp6" end up here as
  // unspecified too.
  hints.ai_family = network == "udp4" ? AF_INET : network == "udp6" ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  // The port must be numeric, so a service name is an error. With an empty host, passive gives the
  // wildcard address for binding, while a send without it gives loopback.
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  addrinfo* res = nullptr;
  int rc = getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), hp->port.c_str(), &hints, &res);
  if (rc != 0) return Errorf("lookup %s: %s", hp->host, gai_strerror(rc));
  std::pair<sockaddr_storage, socklen_t> out{};
  // Prefer IPv6 for the wildcard so that one socket takes both families.
  addrinfo* pick = res;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (hp->host.empty() && a->ai_family == AF_INET6 && hints.ai_family == AF_UNSPEC) pick = a;
  }
  // The address is copied because the result list is freed before returning.
  std::memcpy(&out.first, pick->ai_addr, pick->ai_addrlen);
  out.second = static_cast<socklen_t>(pick->ai_addrlen);
  freeaddrinfo(res);
  return out;
}

// Owns one datagram or raw descriptor and closes it on destruction. Reads and writes try the
// system call first and wait only when the kernel has nothing to give or no room.
class DatagramSocket final : public PacketConn {
 public:
  DatagramSocket(int fd, net::Addr local) : st_(fd), local_(std::move(local)) {
    // Non-blocking mode makes the calls return EAGAIN, so that the waiting happens in st_.Wait,
    // where deadlines apply. The existing flags are kept.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  ~DatagramSocket() override { st_.Close(); }

  Result<ReadResult> ReadFrom(char* buf, size_t len) override {
    // Enter fails once the socket is closed. After it succeeds, each way out of the loop must call
    // Leave once.
    if (!st_.Enter()) return net::ErrClosed();
    while (true) {
      sockaddr_storage ss{};
      // recvfrom overwrites the length, so it is set again on each attempt.
      socklen_t sl = sizeof ss;
      ssize_t n = ::recvfrom(st_.fd(), buf, len, MSG_TRUNC, reinterpret_cast<sockaddr*>(&ss), &sl);
      if (n >= 0) {
        st_.Leave();
        ReadResult r;
        // MSG_TRUNC reports the datagram's full length even when the buffer was shorter. A
        // 1500-byte datagram read into 512 bytes gives n = 1500, is reported as 512, and the rest
        // is lost.
        r.n = std::min(static_cast<size_t>(n), len);
        r.from = net::Addr{local_.network, net::FormatSockaddr(ss, sl)};
        return r;
      }
      // Saved at once, as later calls may change errno.
      int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN) {
        if (Error e = st_.Wait(POLLIN)) {
          st_.Leave();
          return e;
        }
        continue;
      }
      st_.Leave();
      return Errorf("read %s %s: %s", local_.network, local_.address, std::strerror(err));
    }
  }

  Result<size_t> WriteTo(const char* buf, size_t len, const net::Addr& to) override {
    sockaddr_storage ss{};
    socklen_t sl = 0;
    if (local_.network == "unixgram") {
      auto* sun = reinterpret_cast<sockaddr_un*>(&ss);
      sun->sun_family = AF_UNIX;
      // Leaves room for the terminating zero of a path, so an address that fills sun_path exactly
      // is refused.
      if (to.address.size() >= sizeof sun->sun_path) return errors::New("unix socket path too long");
      std::memcpy(sun->sun_path, to.address.data(), to.address.size());
      // A leading "@" means a Linux abstract name, whose first byte is zero.
      if (!to.address.empty() && to.address[0] == '@') sun->sun_path[0] = '\0';
      // The length counts the terminating zero for a path but not for an abstract name, where each
      // counted byte is part of the name. "/run/q" adds 6 + 1 bytes and "@quarn" adds 6.
      sl = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + to.address.size() +
                                  (to.address.starts_with("@") ? 0 : 1));
    } else {
      // Resolved again for each send. This happens before Enter, so an early return has nothing to
      // leave.
      auto r = ResolveUDP(local_.network, to.address, false);
      if (!r.ok()) return r.error();
      ss = r->first;
      sl = r->second;
    }
    if (!st_.Enter()) return net::ErrClosed();
    while (true) {
      ssize_t n = ::sendto(st_.fd(), buf, len, 0, reinterpret_cast<sockaddr*>(&ss), sl);
      if (n >= 0) {
        st_.Leave();
        return static_cast<size_t>(n);
      }
      int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN) {
        if (Error e = st_.Wait(POLLOUT)) {
          st_.Leave();
          return e;
        }
        continue;
      }
      st_.Leave();
      return Errorf("write %s %s: %s", local_.network, to.address, std::strerror(err));
    }
  }

  Error Close() override {
    // Only the first Close gets past this line, so a file that another socket later creates at the
    // same path isn't removed by a second call.
    if (!st_.Close()) return net::ErrClosed();
    if (!unlink_path_.empty()) ::unlink(unlink_path_.c_str());
    return {};
  }
  net::Addr LocalAddr() const override { return local_; }
  Error SetDeadline(net::Deadline t) override {
    st_.SetReadDeadline(t);
    st_.SetWriteDeadline(t);
    return {};
  }
  Error SetReadDeadline(net::Deadline t) override {
    st_.SetReadDeadline(t);
    return {};
  }
  Error SetWriteDeadline(net::Deadline t) override {
    st_.SetWriteDeadline(t);
    return {};
  }
  void set_unlink_path(std::string p) { unlink_path_ = std::move(p); }

 private:
  net::internal::FdState st_;
  net::Addr local_;
  // Set only for unixgram sockets bound to a file; empty means there is nothing to unlink.
  std::string unlink_path_;
};

net::Addr LocalOf(int fd, std::string network) {
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  // Asks the kernel, so a bind to port 0 reports the port that was really assigned.
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl);
  return net::Addr{std::move(network), net::FormatSockaddr(ss, sl)};
}

Result<std::shared_ptr<PacketConn>> ListenPacket(std::string_view network, std::string_view address) {
  std::string net_name(network);
  if (network == "unixgram") {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Errorf("listen unixgram %s: %s", address, std::strerror(errno));
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    // Checked before the copy, which would otherwise run past sun_path.
    if (address.size() >= sizeof sun.sun_path) {
      ::close(fd);
      return Errorf("listen unixgram %s: path too long", address);
    }
    std::memcpy(sun.sun_path, address.data(), address.size());
    bool abstract = address.starts_with("@");
    if (abstract) sun.sun_path[0] = '\0';
    socklen_t sl = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + (abstract ? 0 : 1));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sun), sl) != 0) {
      int err = errno;
      ::close(fd);
      return Errorf("listen unixgram %s: bind: %s", address, std::strerror(err));
    }
    auto s = std::make_shared<DatagramSocket>(fd, net::Addr{"unixgram", std::string(address)});
    // An abstract name has no file to remove.
    if (!abstract) s->set_unlink_path(std::string(address));
    return std::shared_ptr<PacketConn>(s);
  }
  auto r = ResolveUDP(network, address, true);
  if (!r.ok()) return Errorf("listen %s %s: %w", network, address, r.error());
  int fd = ::socket(r->first.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("listen %s %s: %s", network, address, std::strerror(errno));
  if (r->first.ss_family == AF_INET6) {
    // Set explicitly and not left to the system default: 0 lets a socket bound to :: take IPv4 as
    // well, and "udp6" stays IPv6 only.
    int v6only = network == "udp6" ? 1 : 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&r->first), r->second) != 0) {
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    return Errorf("listen %s %s: bind: %s", network, address, std::strerror(err));
  }
  return std::shared_ptr<PacketConn>(std::make_shared<DatagramSocket>(fd, LocalOf(fd, net_name)));
}

Result<std::shared_ptr<PacketConn>> FilePacketConn(int fd, std::string network) {
  // Works on a duplicate, so that closing the socket leaves the inherited descriptor open for a
  // later configuration that names it again.
  int dup = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return Errorf("dup %d: %s", fd, std::strerror(errno));
  return std::shared_ptr<PacketConn>(std::make_shared<DatagramSocket>(dup, LocalOf(dup, std::move(network))));
}

// The pool's entry for a packet socket. It has no leader as SharedListener does, so several
// wrappers may wait in the socket's ReadFrom at the same time.
class SharedPacketConn final : public Destructor {
 public:
  SharedPacketConn(std::shared_ptr<PacketConn> sock, std::string key)
      : sock_(std::move(sock)), key_(std::move(key)) {}
  Error Destruct() override { return sock_->Close(); }
  const std::shared_ptr<PacketConn>& sock() const { return sock_; }
  const std::string& key() const { return key_; }

 private:
  std::shared_ptr<PacketConn> sock_;
  std::string key_;
};

class FakeClosePacketConn final : public PacketConn, public ListenerValue {
 public:
  explicit FakeClosePacketConn(std::shared_ptr<SharedPacketConn> shared) : shared_(std::move(shared)) {}
  ~FakeClosePacketConn() override { Close(); }

  Result<ReadResult> ReadFrom(char* buf, size_t len) override {
    if (closed_.load()) return FakeClosedErr("readfrom", LocalAddr());
    auto r = shared_->sock()->ReadFrom(buf, len);
    // Only a timeout after this wrapper's own Close becomes an empty read. The deadline is then
    // cleared, because it sits on the shared socket and would also end the reads of the other
    // holders.
    if (!r.ok() && closed_.load() && net::IsTimeout(r.error())) {
      // Woken by our own Close: nothing read; the next call gives the fake-close error.
      if (Error e = shared_->sock()->SetReadDeadline(net::Deadline{})) return e;
      return ReadResult{};
    }
    return r;
  }
  Result<size_t> WriteTo(const char* buf, size_t len, const net::Addr& to) override {
    return shared_->sock()->WriteTo(buf, len, to);
  }
  Error Close() override {
    // As with the stream wrapper, one reference is given back at most once, whether by Close or by
    // the destructor.
    if (closed_.exchange(true)) return {};
    // Set before the Delete below, which may close the socket.
    shared_->sock()->SetReadDeadline(net::Clock::now());
    ListenerPool().Delete(shared_->key());
    return {};
  }
  net::Addr LocalAddr() const override { return shared_->sock()->LocalAddr(); }
  // Passed on to the shared socket, so a deadline set through one wrapper also holds for the
  // others on the same key.
  Error SetDeadline(net::Deadline t) override { return shared_->sock()->SetDeadline(t); }
  Error SetReadDeadline(net::Deadline t) override { return shared_->sock()->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return shared_->sock()->SetWriteDeadline(t); }
  PacketConn* Unwrap() override { return shared_->sock()->Unwrap(); }

 private:
  std::atomic<bool> closed_{false};
  std::shared_ptr<SharedPacketConn> shared_;
};

// An unshared packet socket ("ip" networks), closed by its own Close.
class PlainPacketConn final : public PacketConn, public ListenerValue {
 public:
  explicit PlainPacketConn(std::shared_ptr<PacketConn> s) : s_(std::move(s)) {}
  Result<ReadResult> ReadFrom(char* buf, size_t len) override { return s_->ReadFrom(buf, len); }
  Result<size_t> WriteTo(const char* buf, size_t len, const net::Addr& to) override {
    return s_->WriteTo(buf, len, to);
  }
  Error Close() override { return s_->Close(); }
  net::Addr LocalAddr() const override { return s_->LocalAddr(); }
  Error SetDeadline(net::Deadline t) override { return s_->SetDeadline(t); }
  Error SetReadDeadline(net::Deadline t) override { return s_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return s_->SetWriteDeadline(t); }
  PacketConn* Unwrap() override { return s_->Unwrap(); }

 private:
  std::shared_ptr<PacketConn> s_;
};

// Raw IP sockets: "ip4:1" (protocol number after a colon).
Result<std::shared_ptr<PacketConn>> ListenIP(std::string_view network, std::string_view host) {
  // "ip4:1" splits into the base "ip4" and protocol 1. A network without a colon is an error.
  size_t colon = network.find(':');
  if (colon == std::string_view::npos) return Errorf("listen %s: unknown network %s", host, network);
  std::string_view base = network.substr(0, colon);
  int proto = std::atoi(std::string(network.substr(colon + 1)).c_str());
  // Any base other than "ip6" is treated as IPv4, so "ip:1" opens an IPv4 socket.
  int family = base == "ip6" ? AF_INET6 : AF_INET;
  int fd = ::socket(family, SOCK_RAW | SOCK_CLOEXEC, proto);
  if (fd < 0) return Errorf("listen %s %s: %s", network, host, std::strerror(errno));
  // Zeroed, so an empty host binds to the wildcard address of the family.
  sockaddr_storage ss{};
  socklen_t sl;
  if (family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    if (!host.empty()) inet_pton(AF_INET, std::string(host).c_str(), &sin->sin_addr);
    sl = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    if (!host.empty()) inet_pton(AF_INET6, std::string(host).c_str(), &sin6->sin6_addr);
    sl = sizeof(sockaddr_in6);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), sl) != 0) {
    int err = errno;
    ::close(fd);
    return Errorf("listen %s %s: %s", network, host, std::strerror(err));
  }
  return std::shared_ptr<PacketConn>(std::make_shared<DatagramSocket>(fd, LocalOf(fd, std::string(network))));
}

// ---- listenReusable and the unix-socket probe ----

Result<uint64_t> ParseFd(std::string_view s) {
  // The prefix selects the base: "0x1f" is 31, "0o17" and "017" are 15, and "0b101" is 5. A lone
  // "0" stays decimal. "0x" without digits falls to the octal case and fails on the "x".
  int base = 10;
  std::string_view digits = s;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    digits = s.substr(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8;
    digits = s.substr(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2;
    digits = s.substr(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    digits = s.substr(1);
  }
  auto syntax = [&] {
    return errors::New(text::Sprintf("strconv.ParseUint: parsing %s: invalid syntax", text::Quote(s)));
  };
  if (digits.empty()) return syntax();
  uint64_t v = 0;
  for (char c : digits) {
    // Underscores may separate digits, so "1_000" is 1000.
    if (c == '_') continue;
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return syntax();
    // Catches digits that are valid only in a larger base, such as the 8 in "08".
    if (d >= base) return syntax();
    // Tests before multiplying, so v can't wrap around. In base 10 with v = 1844674407370955161,
    // the digit 5 gives exactly UINT64_MAX and is accepted, while 6 is refused.
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      return errors::New(text::Sprintf("strconv.ParseUint: parsing %s: value out of range", text::Quote(s)));
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  return v;
}

Result<int> SocketFile(std::string_view address, const std::string& key) {
  auto n = ParseFd(address);
  if (!n.ok()) return Errorf("invalid file descriptor: %v", n.error());
  std::lock_guard lock(SocketFilesMu());
  // A descriptor must fit an int: 2147483647 passes and 2147483648 is refused.
  if (*n == UINT64_MAX || *n > static_cast<uint64_t>(INT32_MAX)) {
    return Errorf("invalid socket file descriptor: %d", *n);
  }
  // Leaves an existing entry as it is, so the name from the first use stays.
  SocketFiles().try_emplace(*n, key);
  return static_cast<int>(*n);
}

Result<std::shared_ptr<ListenerValue>> ListenReusable(const std::string& key, const std::string& network,
                                                      const std::string& address, const ListenConfig& config) {
  bool fd_net = network == "fd" || network == "fdgram";
  int fd = -1;
  // The number is checked before the pool is asked, so a bad one can't become a pool entry.
  if (fd_net) {
    auto f = SocketFile(address, key);
    if (!f.ok()) return f.error();
    fd = *f;
  }
  if (IsPacketNetwork(network)) {
    // The factory opens the socket only when the key has no entry. If it fails, its error is
    // returned and no wrapper is made.
    PoolLoad l = ListenerPool().LoadOrNew(key, [&]() -> Result<PoolValue> {
      auto s = fd_net ? FilePacketConn(fd, network) : ListenPacket(network, address);
      if (!s.ok()) return s.error();
      return PoolValue(std::make_shared<SharedPacketConn>(*s, key));
    });
    if (l.err) return l.err;
    // The cast fits because the network, and with it the socket type, is part of the key.
    return std::shared_ptr<ListenerValue>(std::make_shared<FakeClosePacketConn>(l.value.As<SharedPacketConn>()));
  }
  PoolLoad l = ListenerPool().LoadOrNew(key, [&]() -> Result<PoolValue> {
    // config shapes the socket only for the caller that opens it. Later callers share that socket,
    // and their keep-alive settings are applied by their own wrapper to each connection.
    auto s = fd_net ? net::FileListener(fd) : config.Listen(network, address);
    if (!s.ok()) return s.error();
    return PoolValue(std::make_shared<SharedListener>(*s, key));
  });
  if (l.err) return l.err;
  return std::shared_ptr<ListenerValue>(std::make_shared<FakeCloseListener>(l.value.As<SharedListener>(), config));
}

// A socket file nobody listens on is left over from an earlier process: remove it. One
// that still answers belongs to a live process.
Error ProbeStaleUnixSocket(const std::string& key, const std::string& path) {
  // An entry in the pool means this process listens there itself. Probing would then succeed and
  // be mistaken for another process.
  if (ListenerPool().References(key).second) return {};
  // Non-blocking, so that a live listener with a full queue can't hold up the probe; the resulting
  // error counts as in use.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("cannot reuse socket %v: %w", path, ErrUnixSocketInUse());
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  if (path.size() >= sizeof sun.sun_path) {
    ::close(fd);
    return Errorf("cannot reuse socket %v: %w", path, ErrUnixSocketInUse());
  }
  std::memcpy(sun.sun_path, path.data(), path.size());
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun);
  int err = rc == 0 ? 0 : errno;
  ::close(fd);
  // The file exists but nobody listens on it. If something else removes it first, unlink gives
  // ENOENT, which is as good as success.
  if (rc != 0 && err == ECONNREFUSED) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Errorf("remove %s: %s", path, std::strerror(errno));
    }
    return {};
  }
  if (rc != 0 && err == ENOENT) return {};  // no file: nothing to clean
  // Reached when the connect succeeded or failed in another way, such as missing permission. In
  // doubt the file is left alone.
  return Errorf("cannot reuse socket %v: %w", path, ErrUnixSocketInUse());
}

}  // namespace

const Error& ErrFakeClosed() {
  static const Error e = errors::New("QUIC listener 'closed' \xF0\x9F\x98\x89");
  return e;
}

Error FakeClosedErr(std::string_view op, const net::Addr& addr) {
  OpError d;
  d.op = std::string(op);
  d.network = addr.network;
  d.address = addr.address;
  std::string msg = d.op;
  if (!d.network.empty()) msg += " " + d.network;
  if (!d.address.empty()) msg += " " + d.address;
  msg += ": " + ErrFakeClosed().Message();
  // Also a closed listener for callers that know nothing of sharing.
  return errors::WithDetail(std::move(msg), std::move(d), {ErrFakeClosed(), net::ErrClosed()});
}

int ListenerUsage(std::string_view network, std::string_view address) {
  // Must be built the same way as the key in Listen. For a unix socket the address is therefore
  // the path without its permission bits.
  std::string key = std::string(network) + "/" + std::string(address);
  return ListenerPool().References(key).first;
}

std::shared_ptr<net::Listener> AsStreamListener(const std::shared_ptr<ListenerValue>& v) {
  // Null when the value is a packet socket; AsPacketConn is the counterpart for those.
  return std::dynamic_pointer_cast<net::Listener>(v);
}

std::shared_ptr<PacketConn> AsPacketConn(const std::shared_ptr<ListenerValue>& v) {
  return std::dynamic_pointer_cast<PacketConn>(v);
}

Result<std::shared_ptr<ListenerValue>> NetworkAddress::Listen(const context::Context&, uint64_t offset,
                                                              const ListenConfig& config) const {
  // Declared at function scope, so that the lock lasts through the chmod at the end and not just
  // through the next statement.
  std::unique_lock<std::mutex> unix_lock;
  if (IsUnixNetwork()) unix_lock = std::unique_lock(UnixSocketsMu());

  std::string address;
  uint32_t unix_mode = 0;
  if (IsUnixNetwork()) {
    // The host may carry permission bits after the path. Only the path enters the key, so the same
    // socket asked for with another mode is still shared.
    auto split = internal::SplitUnixSocketPermissionsBits(Host);
    if (!split.ok()) return split.error();
    address = split->path;
    unix_mode = split->mode;
  } else if (IsFdNetwork()) {
    address = Host;
  } else {
    // offset selects one port of the range. Unix and descriptor addresses have no port and ignore
    // it.
    address = JoinHostPort(offset);
  }

  // Leaves before a key is built, so two calls for the same raw address open two sockets.
  if (Network.starts_with("ip")) {
    auto s = ListenIP(Network, Host);
    if (!s.ok()) return s.error();
    return std::shared_ptr<ListenerValue>(std::make_shared<PlainPacketConn>(*s));
  }

  std::string key = Network + "/" + address;
  // Abstract names have no file, so they need neither the probe nor the chmod.
  bool has_file = IsUnixNetwork() && !address.starts_with("@");
  if (has_file) QUARN_RETURN_IF_ERROR(ProbeStaleUnixSocket(key, address));

  auto value = ListenReusable(key, Network, address, config);
  if (!value.ok()) return value.error();
  if (!*value) return Errorf("unsupported network type: %s", Network);

  // Also runs when the socket was already in the pool, so the file takes the mode of the latest
  // successful call. The mask keeps the permission bits and the set-id and sticky bits.
  if (has_file && ::chmod(address.c_str(), unix_mode & 07777) != 0) {
    // Saved before Close, which may change errno. Close gives back the reference just taken, so a
    // socket opened by this call doesn't stay behind.
    int err = errno;
    (*value)->Close();
    return Errorf("unable to set permissions (%s) on %s: chmod %s: %s", FileModeString(unix_mode), address,
                  address, std::strerror(err));
  }
  return value;
}

Result<std::vector<std::shared_ptr<ListenerValue>>> NetworkAddress::ListenAll(const context::Context& ctx,
                                                                             const ListenConfig& config) const {
  std::vector<std::shared_ptr<ListenerValue>> out;
  auto rollback = [&](Error e) -> Result<std::vector<std::shared_ptr<ListenerValue>>> {
    // Give back every reference this call took.
    for (auto& v : out) v->Close();
    return e;
  };
  // All or nothing: if the third of three ports fails, the first two are closed again and only the
  // error is returned.
  for (uint64_t offset = 0; offset < PortRangeSize(); ++offset) {
    // Checked before each port, so a cancelled context also undoes the ports already opened.
    if (ctx.Done()) return rollback(ctx.Err());
    auto v = Listen(ctx, offset, config);
    if (!v.ok()) return rollback(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace quarn
