#pragma once
// Internals shared by the client transport and its protocol connections:
// what a pooled connection offers the pool, and what both protocols use
// (request options, transparent gzip, blocking waits tied to a context).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/context/context.h"
#include "platform/http/client.h"

namespace task {
struct Fiber;
}

namespace http::client_internal {

// Per-request settings a connection needs, resolved by the transport.
struct RequestOptions {
  bool added_gzip = false;  // we asked for gzip, so we decode it
  bool keep_alive = true;   // false: ask the server to close after this request
  timeutil::Duration response_header_timeout;
  timeutil::Duration expect_continue_timeout;
  int64_t max_header_bytes = 1 << 20;
  const ClientTrace* trace = nullptr;
};

// One connection in the pool. The transport holds it between requests; the
// protocol code reports through the callbacks below when it can take more.
class PooledConn {
 public:
  virtual ~PooledConn() = default;
  // Sends req. On failure *retryable tells whether the server cannot have
  // acted on the request, so that it may go again on another connection.
  virtual Result<std::shared_ptr<Response>> RoundTrip(Request& req, const RequestOptions& opt,
                                                      bool* retryable) = 0;
  virtual void Close() = 0;
  virtual bool IsH2() const = 0;
  // Whether the connection is broken or going away (no new requests).
  virtual bool Dead() const = 0;

  // The transport's record of this connection while it counts it (set and
  // read under the transport's lock): found without a look-up when the
  // connection reports.
  void* pool_entry = nullptr;
  // Set by the connection while it runs the round trip the transport gave it:
  // a report it makes meanwhile comes from within the transport's own call.
  // Atomic: a connection given back within one call can start the next on
  // another thread before the first call's scope has reset the flag (the
  // flag then reads false for a while, which only takes the slower way).
  std::atomic<bool> in_round_trip{false};
};

// Called by a connection when it may take a new request again (an HTTP/1
// response finished with the connection reusable: reusable = true), or when
// it closed or stopped taking requests. Runs without connection locks held.
using ConnEvent = std::function<void(PooledConn* conn, bool reusable)>;

// Waits on cv (lk held) until pred holds, ctx ends or the deadline passes
// (time_point{} = none); gives pred's final value. Calls task::BeforeBlocking()
// before blocking. owner keeps lk's mutex and cv alive for a late wake-up.
// fiber: where a waiting fiber leaves itself (guarded by lk's mutex), so that
// whoever makes pred true wakes it (task::WakeFiber with kSignal) rather than
// it finding out at its next look.
bool WaitWithContext(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                     const context::Context& ctx, std::chrono::steady_clock::time_point deadline,
                     const std::function<bool()>& pred, std::shared_ptr<void> owner,
                     task::Fiber** fiber = nullptr);

// Whether the response must be decoded: we asked for gzip and it came so.
// Adjusts the header and length when it does.
void MaybeDecodeGzip(Response& resp, bool added_gzip);

// Error of a request whose context ended: its cause.
Error ContextError(const context::Context& ctx);

// Whether a request with this method may go again after a failure.
bool IdempotentMethod(std::string_view method);

// Moves the names the response's "Trailer" header announces into r.trailer
// (values arrive with the end of the body) and drops that header.
void AnnounceTrailers(Response& r);

}  // namespace http::client_internal
