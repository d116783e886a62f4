#pragma once
// Stream connections and listeners with blocking calls over non-blocking sockets.
// Every blocking call ends at the first of: progress, its deadline, Close (from any
// thread). TLS and other layers wrap a Conn through net::ConnWrapper (wrapper.h),
// which forwards what they do not change.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/context/context.h"
#include "platform/errors/error.h"
#include "platform/errors/result.h"
#include "platform/timeutil/duration.h"

namespace net {

class SocketConn;

using Clock = std::chrono::steady_clock;
// A point on the monotonic clock; the zero value (Deadline{}) means "no deadline".
using Deadline = Clock::time_point;

// "EOF": the peer ended its side of the stream in order.
const Error& ErrEOF();
// "use of closed network connection": the call was made on, or woken by, a Close.
const Error& ErrClosed();
// "i/o timeout": the deadline passed. The connection stays usable once the
// deadline is moved.
const Error& ErrDeadlineExceeded();

// "sendfile is not supported by this connection": nothing was sent; read the
// file and Write instead.
const Error& ErrSendFileUnsupported();

// "splice is not supported between these connections": nothing was moved;
// read and Write instead.
const Error& ErrSpliceUnsupported();

// "accepting on the event loops is not supported by this listener".
const Error& ErrLoopAcceptUnsupported();

// Whether err is (or wraps) ErrDeadlineExceeded.
bool IsTimeout(const Error& err);

// A socket address: network ("tcp", "tcp4", "tcp6", "udp", "unix", "unixgram",
// "unixpacket", "fd") and its text ("127.0.0.1:80", "[::1]:443", "/run/x.sock",
// "@" for an unnamed unix peer).
struct Addr {
  std::string network;
  std::string address;

  const std::string& Network() const { return network; }
  const std::string& String() const { return address; }
  bool operator==(const Addr&) const = default;
};

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads up to len bytes; gives at least one byte, or an error: ErrEOF at the
  // orderly end, ErrDeadlineExceeded, ErrClosed, or the system error.
  virtual Result<size_t> Read(char* buf, size_t len) = 0;

  // Writes all len bytes unless an error stops it; gives the count written (len
  // on success). A write stopped by its deadline may have written part.
  virtual Result<size_t> Write(const char* buf, size_t len) = 0;

  // Writes the pieces in order as one stream (writev where the layer allows).
  virtual Result<size_t> WriteV(const std::string_view* bufs, size_t count);

  // WriteV for the last bytes this side sends before Close: a layer with an
  // end-of-stream message of its own (TLS close_notify) sends it in the same write.
  virtual Result<size_t> WriteFinal(const std::string_view* bufs, size_t count) { return WriteV(bufs, count); }

  // Sends len bytes of the open file fd from offset (the file's own offset is
  // left alone) within the write deadline; gives the count sent, len unless an
  // error stops it. Layers that must see the bytes (TLS) or have no socket of
  // their own give ErrSendFileUnsupported; len 0 sends nothing and asks just that.
  virtual Result<size_t> SendFile(int fd, int64_t offset, size_t len);
  // SendFile without waiting: sends what the socket takes now, up to len (0 when
  // it takes nothing). ErrSendFileUnsupported as SendFile gives it.
  virtual Result<size_t> SendFileNoWait(int fd, int64_t offset, size_t len);

  // Closes the connection; every blocked Read/Write wakes with ErrClosed.
  // Safe from any thread; later calls give ErrClosed.
  virtual Error Close() = 0;

  // Shuts the write side (TCP FIN, TLS close_notify then FIN); reads go on.
  virtual Error CloseWrite() = 0;

  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;
  // The addresses' strings into out, reusing its storage (once per request).
  virtual void LocalAddrString(std::string& out) const { out = LocalAddr().String(); }
  virtual void RemoteAddrString(std::string& out) const { out = RemoteAddr().String(); }

  // Deadlines apply to calls in progress as well as later ones; settable from
  // any thread. Deadline{} clears.
  virtual Error SetDeadline(Deadline t) = 0;
  virtual Error SetReadDeadline(Deadline t) = 0;
  virtual Error SetWriteDeadline(Deadline t) = 0;

  // For the event loops: the descriptor whose readability means this connection
  // may have input (-1 when there is none), and whether bytes are already
  // buffered above it (then the connection is readable without the socket).
  virtual int PollFd() const { return -1; }
  virtual bool HasBuffered() const { return false; }

  // Waits until a Read would not block, within the read deadline; spares a
  // failing read when input is known not to be there yet. Layers that cannot
  // tell return at once (the Read then waits).
  virtual Error WaitReadable() { return {}; }

  // Reads what is at hand without waiting: 0 when nothing is (an event loop then
  // parks the connection instead of blocking), otherwise as Read. Saves looking
  // for input before reading it.
  virtual Result<size_t> ReadAvailable(char* buf, size_t len);

  // Whether the last read left nothing behind, in the socket or above it: input
  // arriving afterwards is then announced by the poller and need not be looked
  // for. Layers that do not track it say false.
  virtual bool Drained() const { return false; }

  // Whether one fiber may wait in Read while another fiber of the same thread
  // waits in Write: the two directions share no lock held across a wait (a
  // fiber blocked on a lock its parked neighbour holds would stall their
  // thread for good). Layers that cannot say so say false; their two
  // directions are then served by threads.
  virtual bool DuplexOnFibers() const { return false; }

  // The socket itself, when this connection is one whose bytes pass as they
  // are (Splice moves them in the kernel, past every layer above the socket).
  // Wrappers do not forward it: one that reads or writes the bytes would be
  // skipped.
  virtual SocketConn* PlainSocket() { return nullptr; }
};

// What Splice did: the bytes that reached dst, and why it stopped short of
// what was asked (ErrEOF: src ended; empty when it moved all), with the side
// the error came from.
struct SpliceResult {
  size_t n = 0;
  Error err;
  bool source_failed = false;
};

// Moves up to len bytes from src to dst without bringing them to user space
// (socket, pipe, socket). Each side is waited for as its own calls wait: src
// within its read deadline, dst within its write deadline, and a Close of
// either wakes the wait. Both must be plain TCP sockets (PlainSocket);
// otherwise ErrSpliceUnsupported with nothing moved. Bytes taken from src are
// never more than len, so what follows them stays in src. until_idle: like a
// read, it returns once it moved something and src has nothing more at hand.
SpliceResult Splice(Conn& src, Conn& dst, size_t len, bool until_idle = false);

class Listener {
 public:
  virtual ~Listener() = default;

  // Waits for the next connection; ErrClosed once Close has been called
  // (a pending Accept wakes), ErrDeadlineExceeded past SetDeadline.
  virtual Result<std::shared_ptr<Conn>> Accept() = 0;

  // Stops listening; wakes pending Accept calls. Safe from any thread.
  virtual Error Close() = 0;

  virtual ::net::Addr Addr() const = 0;

  // Deadline for Accept calls (Deadline{} clears). Layers that cannot keep one
  // give an error.
  virtual Error SetDeadline(Deadline t);

  // Hands accepting over to the event loops (net::EventLoops): each connection
  // goes to on_conn on the loop thread that accepted it. Blocks until Close
  // (gives ErrClosed), ctx ends (its error) or an accept fails (that error; the
  // caller backs off and may call again). The accept deadline does not apply.
  // Listeners without a socket of their own to watch give
  // ErrLoopAcceptUnsupported at once: use Accept.
  using ConnHandler = std::function<void(std::shared_ptr<Conn>)>;
  virtual Error AcceptOnLoops(const context::Context& ctx, const ConnHandler& on_conn);
};

// Listens on network "tcp", "tcp4", "tcp6" (address "host:port", port 0 picks
// one) or "unix" (a path; a leading "@" names an abstract socket).
Result<std::shared_ptr<Listener>> Listen(std::string_view network, std::string_view address);

// Connects to address over network ("tcp", "tcp4", "tcp6", "unix"); ends early
// when ctx ends.
Result<std::shared_ptr<Conn>> Dial(const context::Context& ctx, std::string_view network,
                                   std::string_view address);

// Dial with options.
struct Dialer {
  timeutil::Duration timeout;     // zero: no limit beyond ctx
  timeutil::Duration keep_alive;  // zero: 15s default; negative: off
  std::string local_address;      // optional "host:port" to bind before connecting
  // TCP_NODELAY on the connection. A client that sends all it will ever send in
  // one small write may leave it off (Nagle's algorithm delays nothing then) and
  // save the call.
  bool no_delay = true;

  Result<std::shared_ptr<Conn>> DialContext(const context::Context& ctx, std::string_view network,
                                            std::string_view address) const;
};

// Listen with options.
struct ListenConfig {
  timeutil::Duration keep_alive;  // idle time before TCP keep-alive probes; zero: 15s; negative: off
  timeutil::Duration keep_alive_interval;  // zero: same as keep_alive
  int keep_alive_count = 0;                // zero: system default
  bool reuse_port = false;
  int backlog = 4096;
  // For unix sockets: permission bits set on the socket file (0 keeps the umask's).
  unsigned unix_mode = 0;

  Result<std::shared_ptr<Listener>> Listen(std::string_view network, std::string_view address) const;
};

}  // namespace net
