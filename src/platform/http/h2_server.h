#pragma once
// HTTP/2 serving (nghttp2) on top of the HTTP/1 Server: over TLS when ALPN
// picks "h2", and cleartext (h2c) by prior knowledge or by "Upgrade: h2c".
// A session is driven by one thread at a time and parks on the event loops
// (net::EventLoops) whenever its input is used up, so an idle session costs
// no thread; the loop wakes it inline. A complete request (no body to wait
// for) runs its handler on the driving thread after the read that finished
// it, and the responses of one read go out in one write; when such a handler
// is about to block, another thread takes the driving over. A request whose
// body is still arriving runs on a pooled thread, within bounds per session
// and per process: past them it waits (costing no thread) until a slot frees
// or its body is complete. Request bodies are credited to the peer only as
// handlers read them; a handler writing faster than the peer's window allows
// blocks in Write. Each stream has read and write deadlines (the server's
// read_timeout and write_timeout, changed through ResponseController).

#include <cstdint>
#include <memory>
#include <string>

#include "platform/http/h1_server.h"
#include "platform/net/conn.h"
#include "platform/net/replay_conn.h"

namespace tls {
struct Config;
}

namespace http {

struct H2Options {
  uint32_t max_concurrent_streams = 128;
  // Receive windows we announce (per stream and for the connection).
  int32_t initial_stream_window = 1 << 20;
  int32_t initial_conn_window = 1 << 20;
  uint32_t max_frame_size = 16384;
  // Announces SETTINGS_ENABLE_CONNECT_PROTOCOL (extended CONNECT, ":protocol").
  bool enable_connect_protocol = true;
  // Response bytes a stream buffers before its handler's Write blocks.
  size_t stream_write_buffer = 64 << 10;
  // Handlers that may run while their request body is still arriving (each
  // holds a thread), per session and over all sessions of the process. Past
  // either bound a stream waits for a slot, or runs once its body is complete;
  // one that waits longer than the server's read_timeout is refused
  // (REFUSED_STREAM).
  int max_body_handlers_per_conn = 32;
  int max_body_handlers = 4096;
  // Serve cleartext connections starting with the HTTP/2 preface, and
  // "Upgrade: h2c" requests.
  bool h2c = false;
};

class H2Server {
 public:
  H2Server();
  // Closes the sessions it serves and waits for their driving threads.
  ~H2Server();
  H2Server(const H2Server&) = delete;
  H2Server& operator=(const H2Server&) = delete;

  H2Options options;

  // Hooks HTTP/2 into srv: with tls_config, sets srv.tls_config and
  // srv.after_handshake (ALPN offers exactly tls_config->next_protos, or
  // "h2","http/1.1" when that is empty); with options.h2c, sets
  // srv.prepare_conn (preface detection) and wraps srv.handler for
  // "Upgrade: h2c". Sends GOAWAY on
  // srv.Shutdown; srv.Shutdown(ctx) then waits for the sessions (bounded by
  // ctx) and srv.Close closes them. Call after srv.handler is set and before
  // Serve; this object must outlive srv's serving.
  Error ConfigureServer(Server& srv, std::shared_ptr<const tls::Config> tls_config);

  // Serves conn as HTTP/2, starting on the calling thread; returns once the
  // session ended or parked (its loop drives it from then on).
  void ServeConn(Server& srv, std::shared_ptr<net::Conn> conn,
                 std::shared_ptr<const tls::ConnectionState> tls_state);

  // Sends GOAWAY on every session; each ends once its streams finished.
  void Shutdown();
  // Closes every session's connection now.
  void Close();
  // Waits until no session is left, or gives ctx's error when it ends first.
  Error WaitSessions(const context::Context& ctx);
  // Sessions live now.
  int64_t SessionCount() const;

  struct State;

 private:
  // identity: conn as the server's conn_state hook knows it.
  void Serve(Server& srv, std::shared_ptr<net::Conn> conn, std::shared_ptr<const tls::ConnectionState> tls_state,
             net::Conn* identity);

  std::shared_ptr<State> st_;
};

using net::NewReplayConn;

}  // namespace http
