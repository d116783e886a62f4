#pragma once
// The HTTP/1.1 side of the client transport: one request at a time on a
// connection; the connection goes back to the pool once the response body
// was read to its end.

#include <memory>

#include "platform/http/transport.h"
#include "platform/net/conn.h"

namespace http::client_internal {

std::shared_ptr<PooledConn> NewH1Conn(std::shared_ptr<net::Conn> conn,
                                      std::shared_ptr<const tls::ConnectionState> tls, int read_buffer_size,
                                      int write_buffer_size, ConnEvent on_event);

}  // namespace http::client_internal
