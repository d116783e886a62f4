#pragma once
// An HTTP/1 connection of Server (internal to the HTTP/1 server): parked in
// the event loops between requests, reads and parses a request
// (h1_request_parser.cpp), runs the handler and frames its response
// (h1_response.cpp), then parks again.

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/http/body_limit.h"
#include "platform/http/body_splice.h"
#include "platform/http/file_sender.h"
#include "platform/http/h1_request_parser.h"
#include "platform/http/h1_server.h"
#include "platform/net/event_loops.h"
#include "platform/task/spin_lock.h"
#include "platform/timeutil/coarse_clock.h"

namespace task {
struct Fiber;
}  // namespace task

namespace http {

namespace h1 {
class Http1Conn;
}  // namespace h1

struct Server::State : std::enable_shared_from_this<Server::State> {
  Server* owner = nullptr;
  mutable std::mutex mu;
  bool shutting = false;
  std::atomic<bool> in_shutdown{false};
  std::atomic<bool> keep_alives{true};
  std::unordered_set<std::shared_ptr<net::Listener>> listeners;
  std::unordered_set<std::shared_ptr<h1::Http1Conn>> conns;
  std::vector<std::function<void()>> on_shutdown;
  std::vector<Server::Participant> participants;

  void Log(std::string_view msg) {
    if (owner->error_log) {
      owner->error_log(msg);
    } else {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(msg.size()), msg.data());
    }
  }
  bool ShuttingDown() const { return in_shutdown.load(std::memory_order_acquire); }

  // Connection tasks (running, queued or parked) that may still touch the
  // Server's fields; its destructor waits for them.
  std::condition_variable tasks_cv;
  int64_t tasks = 0;
  void TaskDone() {
    std::lock_guard lock(mu);
    if (--tasks == 0) tasks_cv.notify_all();
  }
  void WaitTasks() {
    std::unique_lock lock(mu);
    tasks_cv.wait(lock, [&] { return tasks == 0; });
  }
};

namespace h1 {

constexpr size_t kReadBufSize = 4096;
constexpr size_t kBodyBufSize = 4096;       // response bytes held back to compute Content-Length
constexpr size_t kOutFlushSize = 32 * 1024;  // output gathered before a write
constexpr int64_t kMaxPostHandlerRead = 256 * 1024;
constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// A time-out's deadline, from the coarse clock: a request sets a few of these.
inline net::Deadline After(timeutil::Duration d) {
  if (d.ns <= 0) return net::Deadline{};
  return timeutil::CoarseNow() + d.Chrono();
}

class Http1Body;

// Per-request state of an active connection, pooled across connections.
struct ActiveState {
  std::unique_ptr<char[]> buf;
  size_t buf_cap = 0;
  Request req;
  context::Renewable req_ctx;  // the request's context, renewed per request
  // Beast's parser, made for a request the plain pass does not take (the
  // usual one leaves it empty: no body to read then).
  std::optional<RequestParser> parser;
  FieldFacts facts;  // of a header the plain pass took
  ::http::Header resp_header;
  std::string pending;  // body before the header is committed
  std::string out;      // bytes ready for the socket
  std::vector<std::string> trailers;
  // Full duplex: the body's reader (its 100 Continue) and the response's
  // writer take turns on the socket; no lock is held while either writes.
  struct WriteTurn {
    std::mutex mu;
    std::condition_variable cv;
    bool writing = false;
    bool final_written = false;  // the final response header went out
  } turn;
  Error err;  // why the last read failed
  std::shared_ptr<Http1Body> body;
  net::Deadline header_deadline{};
  net::Deadline read_deadline{};
  // The response in progress.
  int status = 0;
  int64_t declared_length = -1;
  int64_t written = 0;
};

class Http1Conn final : public std::enable_shared_from_this<Http1Conn>,
                        public ResponseWriter,
                        public Flusher,
                        public Hijacker,
                        public ReadDeadlineSetter,
                        public WriteDeadlineSetter,
                        public FullDuplexEnabler,
                        public FileSender,
                        public BodySplicer,
                        public BodyLimitNotifier,
                        public net::EventLoops::Waiter {
 public:
  Http1Conn(std::shared_ptr<Server::State> st, std::shared_ptr<net::Conn> c)
      : st_(std::move(st)), srv_(*st_->owner), conn_(std::move(c)) {}
  ~Http1Conn();

  // A connection without prepare_conn: set up on the accepting thread, then
  // parked in a loop until its first request arrives.
  void Start();
  // With prepare_conn: runs it on a pooled thread, then serves or parks.
  void Prepare();
  // With tls_config: the handshake, stepped on the loop, then after_handshake.
  void StartTLS();
  bool FirstRequestSoon();

  // Server side: closes an idle connection (Shutdown). True when it did.
  // With spare_young, a connection that has not sent its first request yet is
  // left alone for a few seconds: its client has just connected and is about
  // to send it (during an endpoint replacement, for example).
  bool CloseIfIdle(bool spare_young = false);
  // Closes it whatever it does; one parked mid-header or mid-handshake is
  // taken back from its loop and ended here.
  void ForceClose();
  // Shutdown leaves a connection this young waiting for its first request.
  bool Young() const {
    timeutil::Duration grace = srv_.new_conn_grace.ns > 0 ? srv_.new_conn_grace : timeutil::Second * 5;
    return net::Clock::now() - born_ < grace.Chrono();
  }

  // The connection as accepted (what conn_state sees).
  net::Conn& accepted() { return wrapped_ ? *wrapped_->accepted : *conn_; }

  // ResponseWriter
  ::http::Header& Header() override { return a_->resp_header; }
  Result<size_t> Write(std::string_view data) override;
  void WriteHeader(int code) override;
  // Features
  Error FlushError() override;
  Result<Hijacked> Hijack() override;
  Error SetReadDeadline(net::Deadline t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }
  // Lets one thread read the request body while another writes the response
  // (call before either starts). Without it, reads and writes belong to one
  // thread at a time.
  Error EnableFullDuplex() override;
  // h1_send_file.cpp
  Result<int64_t> SendFile(int fd, int64_t offset, int64_t len) override;
  Result<int64_t> SendFileNoWait(int fd, int64_t offset, int64_t len) override;
  // Sends what SendFile held back in the socket (its cork); h1_send_file.cpp.
  void Uncork();
  // Body bytes of known length (or up to the end of a response the connection's
  // close ends) from a plain socket; h1_send_file.cpp.
  net::SpliceResult SpliceBody(net::Conn& src, int64_t len) override;
  // What SendFile and SendFileNoWait share: the checks, then the header (the
  // body's first bytes for sniffing) out under the cork. len and offset are
  // moved past those bytes; ErrNotSupported when the file is the caller's to copy.
  Error StartFileBody(int fd, int64_t& offset, int64_t& len, bool no_wait);
  // The header just committed, straight to the socket with more to follow (the
  // file's bytes): true when all of it went, else WriteOut sends the rest.
  bool SendHeadBeforeFile();
  // The unread rest of the body could be anything: the connection ends after
  // the response. Atomic: the body may be read on another thread than the writer's.
  void RequestBodyTooLarge() override { body_too_large_.store(true, std::memory_order_relaxed); }

  void OnIdleWake(bool readable) override;
  void OnPeerHangup() override;
  void CancelIfPeerGone();

  // Request body reads.
  Result<size_t> ReadBody(char* buf, size_t len);
  // The rest of a body of declared length to sink by splice (see
  // SpliceSource), when nothing of it is buffered.
  net::SpliceResult SpliceRequestBody(BodySplicer& sink);
  // Ends a body read in progress on another thread; the connection closes
  // after the response since the body was left unfinished.
  void InterruptBodyRead();
  // Whether this runs on a fiber other than the running handler's.
  bool OnOtherFiber() const;
  // Whether the body's reads may wait on a fiber beside the handler's, which
  // writes the response (see SpliceSource::ReadsOnFibers): such a reader
  // leaves the output alone (Fill), so a 100 Continue still owed, which it
  // would write, keeps it off fibers.
  bool BodyReadsOnFibers() const {
    return conn_->DuplexOnFibers() && (!expect_continue_ || sent_continue_.load(std::memory_order_relaxed));
  }

 private:
  // kParkHeader: part of a request header came; parked until the rest does.
  // kHandedOver: another protocol took the connection.
  enum class Next { kContinue, kPark, kParkHeader, kDone, kHandedOver };
  // kHandOver: the HTTP/2 preface came (h2_prior_knowledge takes the connection).
  enum class HeaderRead { kReady, kWait, kDone, kHandOver };

  // after_loop_handshake: the loop ran the handshake, so the connection
  // knows what its last read left.
  void Setup(bool after_loop_handshake);
  void ContinueHandshake();
  // prepare_conn or after_handshake gave the connection away (or closed it).
  void HandedOver(bool closed);
  // Runs prepare_conn or after_handshake on conn_ (replaced by what the hook
  // leaves); false when the hook gave the connection away.
  bool RunConnHook(const std::function<bool(std::shared_ptr<net::Conn>&, ConnInfo&)>& hook);
  // Serves the first request if it is at hand, else parks until it comes.
  // look_briefly: on a pooled thread, wait a moment for it (cheaper than
  // parking for a request the client sends right after its handshake); on a
  // loop only what is already buffered counts.
  void ServeFirst(bool look_briefly);
  // Serves requests while input is at hand, then parks (or ends).
  void Serve();
  // Hands the connection to its loop until input arrives or dl passes; false
  // when input is waiting already (the caller serves it).
  bool ParkUntil(net::Deadline dl);

  void SetState(ConnState s);
  Next ServeOne();
  Next AfterRequest();
  void Finish();
  void CloseConn();
  void CloseAfterError();
  // Reads more input into a_->buf; false on error (a_->err set). Without wait,
  // only what is at hand: false with a_->err empty when nothing is.
  bool Fill(bool wait = true);
  Result<size_t> ReadBodyDirect(char* buf, size_t len);
  // Counts n body bytes that left the socket past the parser.
  bool SkipBody(size_t n);
  void CompactBuf();
  void Reply(std::string_view status_and_text);
  void CommitHeader(bool final_write);
  // The whole declared Content-Length has been written.
  bool BodyComplete() const { return a_->declared_length >= 0 && a_->written == a_->declared_length; }
  Error WriteOut(std::string_view extra1 = {}, std::string_view extra2 = {}, std::string_view extra3 = {});
  // The 100 Continue owed before the body's first read.
  Error SendContinue();
  // Full duplex: waits for (then holds) the socket's write turn.
  void TakeWriteTurn();
  void GiveWriteTurn(bool final_written);
  // The rest of the output, as the last this side sends (the connection closes next).
  Error WriteLast();
  void ResetResponse();
  // Prepares the parser for the next request.
  void StartRequest();
  // Reads and checks the request's header into a_->req: kWait when the rest
  // of it has not arrived (the connection parks instead of holding a thread),
  // kDone when the connection is done (closed, or an error reply sent).
  HeaderRead ReadHeader();
  // The checks before the handler, on the header just read.
  HeaderRead CheckRequest();
  RequestParser& StartParser();
  size_t HeaderLimit() const;
  bool ValidateRequest(std::string_view& error_reply);
  bool WellFormedVersion() const;
  bool DiscardBody(int64_t limit);
  net::Deadline FirstDeadline() const;

  std::shared_ptr<Server::State> st_;
  Server& srv_;
  std::shared_ptr<net::Conn> conn_;
  context::Context conn_ctx_;

  // Input (the buffer lives in a_ and is empty while the connection is parked).
  size_t rpos_ = 0;
  size_t rend_ = 0;

  // Request and response state: taken from a pool while the connection is
  // active, given back when it parks, so idle connections stay small.
  ActiveState* a_ = nullptr;
  // The running request's cancel, for a peer that hangs up meanwhile;
  // guarded by req_mu_.
  context::Renewable* req_ctx_ = nullptr;
  task::SpinLock req_mu_;
  const net::Clock::time_point born_ = net::Clock::now();
  std::shared_ptr<Http1Conn> self_;  // keeps a parked connection alive
  net::Deadline idle_deadline_{};
  // Once something wraps or replaces the connection (TLS, prepare_conn); a
  // separate block, as most connections have neither.
  struct Wrapped {
    std::shared_ptr<net::Conn> accepted;  // the connection as accepted (conn_ is it until then)
    std::shared_ptr<const tls::ConnectionState> tls_state;
    net::Deadline handshake_deadline{};
  };
  std::unique_ptr<Wrapped> wrapped_;
  // The fiber the request's handler runs on (null: none), whose output a body
  // read from another fiber of the thread must not write out.
  task::Fiber* handler_fiber_ = nullptr;

  // Single bytes from here on, packed together.
  std::atomic<ConnState> state_{ConnState::kNew};
  bool expect_continue_ = false;
  // Touched by the body's reader and the response's writer in full duplex.
  std::atomic<bool> sent_continue_{false};
  std::atomic<bool> body_error_{false};  // the connection closes after the response
  std::atomic<bool> duplex_{false};
  std::atomic<bool> unread_input_{false};  // a pipelined request is already buffered
  std::atomic<bool> body_too_large_{false};

  // The response in progress.
  bool wrote_header_ = false;
  bool committed_ = false;
  bool chunked_ = false;
  bool close_after_ = false;
  bool head_ = false;
  bool body_allowed_ = true;
  bool hijacked_ = false;
  bool handler_done_ = false;
  bool corked_ = false;  // TCP_CORK set for the file body in progress

  // A request whose header is incomplete waits parked with its deadlines.
  bool header_parked_ = false;
  bool sniff_preface_ = false;  // the first bytes may still be the HTTP/2 preface
  bool registered_closed_ = false;
  bool handshaking_ = false;  // parked between the client's flights
  bool drained_ = true;       // no input left in the socket after the last read
  int sendfile_fd_ = -1;      // the file SendFile last found it can send in this response
  // The final commit left the body in pending, to go out after out (one vectored
  // write rather than a copy into out): AfterRequest sends or gathers it.
  bool body_held_ = false;
};

// One per request with a body; detached when the handler returns so that a
// body kept beyond the request cannot read the next request's bytes.
class Http1Body final : public Body, public SpliceSource {
 public:
  explicit Http1Body(Http1Conn* c) : c_(c), owner_(c) {}
  Result<size_t> Read(char* buf, size_t len) override {
    std::lock_guard lock(mu_);
    if (!c_ || closed_.load(std::memory_order_acquire)) return errors::New("http: invalid Read on closed Body");
    reading_.store(true, std::memory_order_release);
    Result<size_t> n = c_->ReadBody(buf, len);
    reading_.store(false, std::memory_order_release);
    return n;
  }
  // A read like Read's: Close and Detach end it the same way.
  net::SpliceResult SpliceRest(BodySplicer& sink) override {
    std::lock_guard lock(mu_);
    net::SpliceResult res;
    if (!c_ || closed_.load(std::memory_order_acquire)) {
      res.err = errors::New("http: invalid Read on closed Body");
      res.source_failed = true;
      return res;
    }
    reading_.store(true, std::memory_order_release);
    res = c_->SpliceRequestBody(sink);
    reading_.store(false, std::memory_order_release);
    return res;
  }
  bool ReadsOnFibers() const override {
    std::lock_guard lock(mu_);
    return c_ != nullptr && c_->BodyReadsOnFibers();
  }
  // From any thread (a proxy stops sending a body its upstream no longer
  // wants): a read waiting for the client ends, and later reads fail.
  Error Close() override {
    closed_.store(true, std::memory_order_release);
    Interrupt(false);
    return {};
  }
  // The handler returned: a read still waiting on another thread ends now
  // instead of holding the connection until the client sends more.
  void Detach() {
    Interrupt(true);
    LockBesideReader();
    c_ = nullptr;
    mu_.unlock();
  }

 private:
  // Takes mu_. A read that holds it may be parked on another fiber of this
  // thread (a proxy's upload): the loop lets it run to its (interrupted) end
  // rather than this thread blocking on the lock for good.
  void LockBesideReader();
  void Interrupt(bool detach) {
    std::lock_guard lock(owner_mu_);
    if (owner_ && reading_.load(std::memory_order_acquire)) owner_->InterruptBodyRead();
    if (detach) owner_ = nullptr;
  }

  mutable std::mutex mu_;  // held by a read while it runs
  Http1Conn* c_;
  std::atomic<bool> reading_{false};
  std::atomic<bool> closed_{false};
  std::mutex owner_mu_;  // guards owner_, which wakes a read without mu_
  Http1Conn* owner_;
};

}  // namespace h1
}  // namespace http
