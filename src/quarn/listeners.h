#pragma once
// Shared listeners: every socket lives in one process-wide pool under its
// "network/address" key, and each Listen gives a thin wrapper over it. Stream wrappers
// accept on the event loops too (AcceptOnLoops). Closing a wrapper only ends that
// wrapper (its pending Accept, AcceptOnLoops or ReadFrom ends with the fake-close
// error) and gives back one reference; the socket closes with the last reference, so
// a configuration reload keeps its sockets and their backlogs.
//
// HTTP/3 (ListenQUIC) builds on this: it will pool a QUIC listener under
// "quic" + network + "/" + host:port over the fake-close packet socket that Listen
// gives for the UDP address (PacketConn::Unwrap reaches the socket itself).

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/errors/error.h"
#include "platform/net/conn.h"
#include "quarn/network_address.h"

namespace quarn {

// What Listen gives: a stream listener (also a net::Listener) or a packet socket (also
// a PacketConn). Callers test which kind with dynamic_pointer_cast.
class ListenerValue {
 public:
  virtual ~ListenerValue() = default;
  virtual Error Close() = 0;
};

// A datagram socket with blocking calls that deadlines and Close end.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  struct ReadResult {
    size_t n = 0;
    net::Addr from;
  };
  // Reads one datagram (truncated to len).
  virtual Result<ReadResult> ReadFrom(char* buf, size_t len) = 0;
  virtual Result<size_t> WriteTo(const char* buf, size_t len, const net::Addr& to) = 0;
  virtual Error Close() = 0;
  virtual net::Addr LocalAddr() const = 0;
  virtual Error SetDeadline(net::Deadline t) = 0;
  virtual Error SetReadDeadline(net::Deadline t) = 0;
  virtual Error SetWriteDeadline(net::Deadline t) = 0;
  // The socket below any wrapper (for fast paths); itself when there is none.
  virtual PacketConn* Unwrap() { return this; }
};

// The sentinel behind every fake-close error: "QUIC listener 'closed' 😉".
const Error& ErrFakeClosed();

// A network operation error ("accept tcp 127.0.0.1:80: <cause>"), found with errors::As.
struct OpError : errors::Detail {
  std::string op;
  std::string network;
  std::string address;
};

// The fake-close error of a listener or packet socket: op "accept" or "readfrom".
Error FakeClosedErr(std::string_view op, const net::Addr& addr);

// The number of references to the pooled socket under network "/" address (0: none).
int ListenerUsage(std::string_view network, std::string_view address);

// Helpers for callers of Listen.
std::shared_ptr<net::Listener> AsStreamListener(const std::shared_ptr<ListenerValue>& v);
std::shared_ptr<PacketConn> AsPacketConn(const std::shared_ptr<ListenerValue>& v);

}  // namespace quarn
