#pragma once
// HTTP client: Transport (HTTP/1.1 and HTTP/2 over pooled connections) and
// Client (a time-out over any RoundTripper). All calls block; the request's
// context ends any of them early with its error.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/result.h"
#include "platform/http/header.h"
#include "platform/http/request.h"
#include "platform/net/conn.h"
#include "platform/timeutil/duration.h"

namespace tls {
struct Config;
struct ConnectionState;
}  // namespace tls

namespace http {

struct Response {
  int status_code = 0;
  std::string status;          // "200 OK"
  std::string proto;           // "HTTP/1.1" or "HTTP/2.0"
  int proto_major = 1, proto_minor = 1;
  Header header;
  // Never null. Reading it to its end fills trailer; Close releases the
  // connection (back to the pool when the body was read to its end).
  // After 101 Switching Protocols (to a request with "Upgrade") the body is
  // also a net::Conn (std::dynamic_pointer_cast): the connection itself, out
  // of the pool, for both directions and half-closing; bytes that came with
  // the 101 are read first. The request's context still ends it.
  std::shared_ptr<Body> body;
  int64_t content_length = -1;  // -1: unknown
  Header trailer;
  std::vector<std::string> transfer_encoding;
  bool uncompressed = false;  // the transport removed a gzip encoding it had asked for
  std::shared_ptr<const tls::ConnectionState> tls;
  // The request this answers (its URL and method).
  Request* request = nullptr;
};

// An empty response from the thread's spares, with the storage it had (the
// header's fields and strings): the next response of a server mostly carries the
// same bytes again. Its last reference gives it back to the spares of the thread
// it ends on.
std::shared_ptr<Response> NewRecycledResponse();

// Hooks into one request's progress, carried by the request (Request::trace) or
// its context. wrote_request
// may run on another thread than the others (bodies sent alongside the response).
struct ClientTrace {
  // Called for each 1xx response (not 101) before the final one; an error
  // aborts the request.
  std::function<Error(int code, const Header&)> got_1xx;
  // Called with whether a pooled connection was reused, once one was chosen.
  std::function<void(bool reused)> got_conn;
  // Called once the first response byte arrived.
  std::function<void()> got_first_response_byte;
  // Called once "100 Continue" arrived (before the body is sent).
  std::function<void()> got_100_continue;
  // Called when the request (header and body) was fully written; err is set
  // when writing failed.
  std::function<void(const Error& err)> wrote_request;
};

context::Context WithClientTrace(const context::Context& ctx, std::shared_ptr<ClientTrace> trace);
// The context key WithClientTrace files the trace under, as a std::shared_ptr<const
// ClientTrace> (for a context::ValueSlot that keeps one trace from use to use).
const void* ClientTraceCtxKey();
// The trace carried by ctx, or null.
const ClientTrace* ContextClientTrace(const context::Context& ctx);
// The context a round trip dials with: ctx carrying the request's dial_arg, which
// DialArgOf gives back (null when there is none).
context::Context WithDialArg(const context::Context& ctx, const void* arg);
const void* DialArgOf(const context::Context& ctx);

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // Sends req and gives its response. The request body is closed in any case,
  // maybe more than once and from another thread while a Read of it waits
  // (that is how a body that waits for input is stopped). A body that is not
  // at hand in full may still be sent while the response is read: its
  // trailer values are those set when RoundTrip was called.
  virtual Result<std::shared_ptr<Response>> RoundTrip(Request& req) = 0;
};

// "net/http: timeout awaiting response headers"
const Error& ErrResponseHeaderTimeout();
// "http: server closed idle connection"
const Error& ErrServerClosedIdle();

class Transport final : public RoundTripper {  // safe for concurrent use
 public:
  Transport();
  ~Transport() override;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Configuration; set before first use.
  // Dialling; the default dials TCP with dial_timeout.
  std::function<Result<std::shared_ptr<net::Conn>>(const context::Context&, std::string_view network,
                                                   std::string_view addr)>
      dial;
  // For https:// URLs when set: dials and completes the TLS handshake itself
  // (tls_config and tls_handshake_timeout are then its business). A tls::Conn
  // result reports the protocol agreed by ALPN ("h2" gives HTTP/2).
  std::function<Result<std::shared_ptr<net::Conn>>(const context::Context&, std::string_view network,
                                                   std::string_view addr)>
      dial_tls;
  timeutil::Duration dial_timeout, tls_handshake_timeout, response_header_timeout,
      expect_continue_timeout, idle_conn_timeout;
  // TLS settings for https:// (null: defaults, the server name from the URL).
  std::shared_ptr<tls::Config> tls_config;
  int max_idle_conns = 100;          // over all hosts; 0: no limit
  int max_idle_conns_per_host = 2;   // 0: 2
  int max_conns_per_host = 0;        // 0: no limit
  bool disable_keep_alives = false, disable_compression = false;
  // Offer "h2" by ALPN over TLS. Without it "h2" is offered only when none of
  // tls_config, dial and dial_tls is set (custom TLS or dialling keeps HTTP/1.1).
  bool force_attempt_http2 = false;
  bool h2c = false;                  // cleartext HTTP/2 by prior knowledge for http:// URLs
  int64_t max_response_header_bytes = 0;  // 0: 1 MiB
  // 0: 4 KiB (a response body is read through 32 KiB unless read_buffer_size is set).
  int read_buffer_size = 0, write_buffer_size = 0;
  // HTTP/2 receive windows we announce (0: defaults).
  int32_t h2_initial_stream_window = 0, h2_initial_conn_window = 0;
  // Ping an idle HTTP/2 connection after this long without frames (0: never);
  // close it when no answer comes within h2_ping_timeout (0: 15s).
  timeutil::Duration h2_read_idle_timeout, h2_ping_timeout;

  Result<std::shared_ptr<Response>> RoundTrip(Request& req) override;
  // Closes pooled connections that carry no request now.
  void CloseIdleConnections();

  // Connections open now (idle and busy, both protocols), for tests and metrics.
  int64_t OpenConnCount() const;
  int64_t IdleConnCount() const;

 private:
  struct State;  // the pool, shared with its connections' callbacks and timers
  std::shared_ptr<State> st_;
};

class Client {
 public:
  std::shared_ptr<RoundTripper> transport;  // null: a process-wide default Transport
  timeutil::Duration timeout;               // whole exchange including the body read; 0: none
  // Consulted only when set: called with the redirect's request and the ones
  // before it; an error stops following. Without it redirects are not followed.
  std::function<Error(Request& next, const std::vector<Request*>& via)> check_redirect;

  Result<std::shared_ptr<Response>> Do(Request& req);
};

// The process-wide Transport used by a Client without one.
std::shared_ptr<Transport> DefaultTransport();

// A client request for url ("http://host/path?q"); body may be null (no body).
// Its content_length is taken from known body types (StringBody), else -1
// when a body is given.
Result<Request> NewRequest(const context::Context& ctx, std::string_view method, std::string_view url,
                           std::shared_ptr<Body> body = nullptr);

// Whether req has no body bytes to send (none, NoBody, or a StringBody read
// to its end with no length announced), so that it can be sent again.
bool BodyIsEmpty(const Request& req);

// A body reading from a string (its length is known to NewRequest).
class StringBody final : public Body {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t len) override;
  size_t Remaining() const { return data_.size() - pos_; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

}  // namespace http
