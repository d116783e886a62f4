#pragma once
// HTTP/1.x server over any net::Listener (TLS wraps the listener or prepares
// each connection through prepare_conn). Connections live in the per-core
// event loops of net::EventLoops: a loop thread reads, parses, runs the
// handler and writes the response inline, then re-arms the connection. A
// handler that blocks (slow body, upstream, a wait) hands its loop to another
// thread first and finishes as an ordinary thread. Idle connections cost no
// thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/context/context.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/net/conn.h"
#include "platform/timeutil/duration.h"
#include "platform/tls/tls.h"

namespace http {

enum class ConnState { kNew, kActive, kIdle, kHijacked, kClosed };
std::string_view ConnStateName(ConnState s);  // "new", "active", "idle", "hijacked", "closed"

// Per-connection facts set up before the first request (by prepare_conn).
struct ConnInfo {
  std::shared_ptr<const tls::ConnectionState> tls;
  // The connection as accepted: conn_state sees it in every state, whatever
  // wraps it later (TLS, a replaying connection). A prepare_conn or
  // after_handshake hook that takes the connection over (returns false and
  // serves it as another protocol) reports its later states through the
  // server's conn_state with *accepted, kClosed last.
  std::shared_ptr<net::Conn> accepted;
  // Set by such a hook when it returns false having closed the connection
  // instead: the server then reports kClosed.
  bool closed = false;
};

inline constexpr int64_t kDefaultMaxHeaderBytes = 1 << 20;

class Server {
 public:
  Server();
  // Closes everything and waits for the connection tasks to end.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Configuration; set before Serve.
  std::shared_ptr<Handler> handler;
  timeutil::Duration read_timeout;         // whole request, header and body
  timeutil::Duration read_header_timeout;  // zero: read_timeout
  timeutil::Duration write_timeout;        // from the end of the request header
  timeutil::Duration idle_timeout;         // between requests; zero: read_timeout
  // How long Shutdown leaves a connection that has not sent its first request
  // (its client connected just before); zero: 5s.
  timeutil::Duration new_conn_grace;
  int64_t max_header_bytes = 0;            // zero: kDefaultMaxHeaderBytes
  context::Context base_context;
  // Called on each state change of a connection (on the thread serving it,
  // often an event loop: keep it short, or block only through the platform),
  // always with the accepted connection: kNew first, then kActive and kIdle,
  // and kClosed or kHijacked last.
  std::function<void(net::Conn&, ConnState)> conn_state;
  // Derives the context of a connection's requests.
  std::function<context::Context(const context::Context&, net::Conn&)> conn_context;
  // Runs first on the connection's thread (TLS handshake, protocol choice).
  // Returning false ends HTTP/1 serving of this connection: it was closed or
  // handed over (for example to an HTTP/2 session that the hook ran).
  std::function<bool(std::shared_ptr<net::Conn>& conn, ConnInfo& info)> prepare_conn;
  // TLS run by the server itself (instead of a prepare_conn hook): each new
  // connection's handshake runs on the event loops, parked between the
  // client's flights, so that no thread waits for them. after_handshake then
  // runs with the TLS connection (info.tls set); like prepare_conn, false ends
  // HTTP/1 serving of the connection (closed or handed over). Both must be
  // set before Serve; tls_config must be built.
  tls::ConfigPtr tls_config;
  std::function<bool(std::shared_ptr<net::Conn>& conn, ConnInfo& info)> after_handshake;
  // Cleartext connections whose first bytes are the HTTP/2 preface (h2c by
  // prior knowledge) go here, replaying what was read, instead of being
  // served as HTTP/1. The loops wait for those bytes: no thread does.
  // accepted: the connection as conn_state knows it (see ConnInfo).
  std::function<void(std::shared_ptr<net::Conn> conn, std::shared_ptr<net::Conn> accepted)> h2_prior_knowledge;
  // Receives the server's own error messages ("http: panic serving ...").
  std::function<void(std::string_view)> error_log;

  // Accepts connections until Shutdown or Close; gives ErrServerClosed then.
  Error Serve(std::shared_ptr<net::Listener> listener);
  // Serves one already accepted connection (returns at once; served by an
  // event loop, after prepare_conn on a pooled thread).
  void ServeConn(std::shared_ptr<net::Conn> conn);

  // Stops accepting, closes idle connections, waits for active ones to finish
  // their request or ctx to end (then gives ctx's error).
  Error Shutdown(const context::Context& ctx);
  // Closes listeners and every connection now.
  Error Close();
  void SetKeepAlivesEnabled(bool on);
  void RegisterOnShutdown(std::function<void()> fn);
  // Connections served outside this server's HTTP/1 loop (HTTP/2 sessions that
  // prepare_conn handed over) join its end: Shutdown calls shutdown(ctx) after
  // its own connections are done and gives its error; Close calls close().
  struct Participant {
    std::function<Error(const context::Context&)> shutdown;
    std::function<void()> close;
  };
  void AddParticipant(Participant p);

  // Connections tracked now (for tests and metrics).
  int64_t ConnCount() const;

  // Waits until every connection task has ended, handlers of taken-over
  // connections included (what the destructor waits for).
  void WaitTasks();
  // Work served apart from this server's connections that still uses its
  // fields (an HTTP/2 session, until its last handler has returned) counts
  // as a connection task from BeginTask to EndTask. BeginTask is called while
  // a task of the server runs (the hook handing the connection over).
  void BeginTask();
  void EndTask();

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace http
