#pragma once
// The HTTP/2 side of the client transport (nghttp2): one session per
// connection shared by concurrent requests. A reading thread drives the
// session; requests submit under the session lock and wait for their stream.

#include <memory>

#include "platform/http/transport.h"
#include "platform/net/conn.h"

namespace http::client_internal {

struct H2Settings {
  int32_t stream_window = 4 << 20;   // receive window per stream
  int32_t conn_window = 16 << 20;    // receive window of the connection
  timeutil::Duration idle_timeout;   // close after this long without streams; 0: never
  timeutil::Duration read_idle_timeout;  // ping after this long without frames; 0: never
  timeutil::Duration ping_timeout;       // no answer to that ping: the connection is dead
};

class H2Conn : public PooledConn {
 public:
  // Takes a stream slot for a RoundTrip to come; false when the peer's limit
  // is reached or the connection goes away. RoundTrip uses the slot.
  virtual bool Reserve() = 0;
  // Streams reserved or open.
  virtual int Streams() const = 0;
};

// Starts HTTP/2 on conn (preface and settings written here); on_event is
// called with reusable = true when a stream slot frees, false once the
// connection ends or takes no more streams.
Result<std::shared_ptr<H2Conn>> NewH2Conn(std::shared_ptr<net::Conn> conn,
                                          std::shared_ptr<const tls::ConnectionState> tls,
                                          const H2Settings& settings, ConnEvent on_event);

}  // namespace http::client_internal
