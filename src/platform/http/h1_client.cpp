#include "platform/http/h1_client.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <typeinfo>
#include <vector>

#include "platform/errors/errorf.h"
#include "platform/http/body_splice.h"
#include "platform/http/h1_response_parser.h"
#include "platform/http/h2_server.h"
#include "platform/http/token.h"
#include "platform/memory/held_blocks.h"
#include "platform/memory/same_bytes.h"
#include "platform/memory/spare_buffers.h"
#include "platform/task/fiber.h"
#include "platform/task/pool.h"
#include "platform/task/spin_lock.h"
#include "platform/text/format.h"

namespace http::client_internal {
namespace {

constexpr size_t kDefaultBufferSize = 4096;
constexpr size_t kBodyChunk = 32 << 10;
// A streamed request body whose reads fill kBodyChunk (it arrives fast: a large
// upload) goes on in pieces of this size, in a buffer of its own for the
// upload (slow bodies keep the small one).
constexpr size_t kFastBodyChunk = 256 << 10;
// Body reads into the caller's buffer of at least this many bytes skip ours;
// a chunk's data only from kDirectChunk on.
constexpr size_t kDirectRead = 4 << 10;
constexpr size_t kDirectChunk = 16 << 10;
constexpr size_t kBodyReadBuffer = memory::SpareBuffers::kSize;  // once a body is read, unless set explicitly
// Bodies up to this size at hand in full go out with the head, before the
// response is read: the socket buffers take them even from a server that
// answers without reading. Others are sent by an upload of their own (StartUpload)
// while the response is read.
constexpr size_t kInlineBody = 64 << 10;
// A response body's rest (past what came with its head) from this size on may
// go from socket to socket by splice.
constexpr size_t kSpliceMin = 16 << 10;
// A response body of up to this size that came whole with its head is held
// by the response (HeldBody), not read from the connection.
constexpr size_t kHeldBody = 16 << 10;
// How long a finished response waits for its request body's last write before
// the connection is given up rather than reused.
constexpr auto kUploadGrace = std::chrono::milliseconds(50);

const Error& ErrBodyClosed() {
  static const Error e = errors::New("http: read on closed response body");
  return e;
}

// A request body on its way out while the response is read (see kInlineBody).
struct Upload {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<Body> body;
  bool done = false;         // the sending task no longer touches the connection
  bool head_read = false;    // the response head arrived: no header time-out to arm
  bool body_failed = false;  // err came from the request body, not the connection
  Error err;                 // why the body did not go out in full
  task::Fiber* waiter = nullptr;  // a fiber waiting for done (see WaitWithContext)
};

class H1Conn;

// The upload's end of a splice: request body bytes from the client's socket
// straight to the upstream's, never past the declared length. It returns as
// a read does, with what came: the body's reader times each wait.
class UploadSplicer final : public BodySplicer {
 public:
  UploadSplicer(net::Conn& to, int64_t room) : to_(to), room_(room) {}
  net::SpliceResult SpliceBody(net::Conn& src, int64_t len) override {
    net::SpliceResult res;
    if (len < 0 || len > room_) {
      res.err = ErrNotSupported();
      return res;
    }
    res = net::Splice(src, to_, static_cast<size_t>(len), true);
    if (res.n == 0 && errors::Is(res.err, net::ErrSpliceUnsupported())) {
      res.err = ErrNotSupported();
      res.source_failed = false;
    }
    room_ -= static_cast<int64_t>(res.n);
    return res;
  }

 private:
  net::Conn& to_;
  int64_t room_;
};

// A response body that came whole with its head (a small body behind a
// Content-Length, all in the read buffer): its bytes are copied out and the
// exchange ends at once, so that the connection serves others while the
// caller writes the body on. It reads as a connection's body would. Bodies
// that fit are held inline.
class HeldBody final : public Body {
 public:
  explicit HeldBody(std::string_view bytes) : n_(bytes.size()) {
    char* p = inline_;
    if (n_ > sizeof inline_) {
      big_.reset(new char[n_]);
      p = big_.get();
    }
    std::memcpy(p, bytes.data(), n_);
  }
  Result<size_t> Read(char* buf, size_t len) override {
    if (closed_) return ErrBodyClosed();
    if (pos_ == n_) return net::ErrEOF();
    const size_t n = std::min(len, n_ - pos_);
    std::memcpy(buf, (big_ ? big_.get() : inline_) + pos_, n);
    pos_ += n;
    return n;
  }
  Error Close() override {
    closed_ = true;
    return {};
  }

 private:
  size_t n_;
  size_t pos_ = 0;
  bool closed_ = false;
  std::unique_ptr<char[]> big_;
  char inline_[1024];
};

class H1Body final : public Body, public SpliceableBody {
 public:
  H1Body(std::shared_ptr<H1Conn> c, uint64_t exchange) : c_(std::move(c)), exchange_(exchange) {}
  Result<size_t> Read(char* buf, size_t len) override { return ReadBody(buf, len, false); }
  Result<size_t> ReadNoWait(char* buf, size_t len) override { return ReadBody(buf, len, true); }
  Error Close() override;
  bool WouldWait() const override;
  void AwaitInput() override;
  net::SpliceResult SpliceTo(ResponseWriter& w, BodySplicer& sink) override;

 private:
  Result<size_t> ReadBody(char* buf, size_t len, bool nowait);

  std::mutex mu_;  // Read against Close from another thread
  const std::shared_ptr<H1Conn> c_;
  const uint64_t exchange_;
  std::atomic<bool> closed_{false};
  // The exchange finished (set under mu_, with the connection's part of it
  // done): the connection may serve others, and Close has nothing to stop.
  std::atomic<bool> ended_{false};
  Error end_err_;
};

// The body of a 101 Switching Protocols response: the connection itself, both
// ways, with the bytes that came behind the 101 read first. The request's
// context still ends it.
class SwitchedConn final : public Body, public net::Conn {
 public:
  SwitchedConn(const std::shared_ptr<net::Conn>& raw, std::string buffered, context::Context ctx)
      : conn_(NewReplayConn(raw, std::move(buffered))), ctx_(std::move(ctx)) {
    cancel_id_ = ctx_.AfterFunc([raw] { (void)raw->Close(); });
  }
  ~SwitchedConn() override { (void)Close(); }

  Result<size_t> Read(char* buf, size_t len) override { return conn_->Read(buf, len); }
  Result<size_t> Write(const char* buf, size_t len) override { return conn_->Write(buf, len); }
  Result<size_t> WriteV(const std::string_view* bufs, size_t count) override { return conn_->WriteV(bufs, count); }
  Result<size_t> WriteFinal(const std::string_view* bufs, size_t count) override {
    return conn_->WriteFinal(bufs, count);
  }
  Error Close() override {
    if (closed_.exchange(true)) return net::ErrClosed();
    if (cancel_id_ != 0) ctx_.StopAfterFunc(cancel_id_);
    return conn_->Close();
  }
  Error CloseWrite() override { return conn_->CloseWrite(); }
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(net::Deadline t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(net::Deadline t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }
  int PollFd() const override { return conn_->PollFd(); }
  bool HasBuffered() const override { return conn_->HasBuffered(); }
  Error WaitReadable() override { return conn_->WaitReadable(); }
  Result<size_t> ReadAvailable(char* buf, size_t len) override { return conn_->ReadAvailable(buf, len); }
  bool Drained() const override { return conn_->Drained(); }
  bool DuplexOnFibers() const override { return conn_->DuplexOnFibers(); }
  // The socket when no bytes behind the 101 wait to be replayed (conn_ is the
  // raw connection then), for a copy that moves bytes between sockets itself.
  net::SocketConn* PlainSocket() override { return conn_->PlainSocket(); }

 private:
  const std::shared_ptr<net::Conn> conn_;
  const context::Context ctx_;
  context::Context::CallbackId cancel_id_ = 0;
  std::atomic<bool> closed_{false};
};

class H1Conn final : public PooledConn, public std::enable_shared_from_this<H1Conn> {
 public:
  H1Conn(std::shared_ptr<net::Conn> conn, std::shared_ptr<const tls::ConnectionState> tls, size_t rbuf,
         bool rbuf_explicit, size_t wbuf, ConnEvent on_event)
      : conn_(std::move(conn)),
        tls_(std::move(tls)),
        on_event_(std::move(on_event)),
        base_cap_(rbuf),
        body_cap_(rbuf_explicit ? rbuf : kBodyReadBuffer),
        wbuf_(wbuf) {}
  ~H1Conn() override {
    (void)DisarmCancel();
    if (!switched_.load()) (void)conn_->Close();
  }

  Result<std::shared_ptr<Response>> RoundTrip(Request& req, const RequestOptions& opt,
                                              bool* retryable) override;
  // A switched connection belongs to its response body: it stays open.
  void Close() override {
    dead_.store(true);
    if (!switched_.load()) (void)conn_->Close();
  }
  bool IsH2() const override { return false; }
  bool Dead() const override { return dead_.load(); }

  // For the body: reads the next bytes; at the end (EOF or error) the
  // exchange is finished and *ended is set. nowait: 0 when the next bytes
  // are not here yet, rather than a wait for them.
  Result<size_t> ReadBody(char* buf, size_t len, bool* ended, bool nowait);
  // For the body's reader: what is buffered cannot make progress, so
  // ReadBody would wait; and that wait with the read buffer handed back to
  // the thread's spares.
  bool BodyWouldWait() const { return starved_ && !conn_->HasBuffered(); }
  void AwaitBodyInput();
  void SettleFraming(bool* ended);
  // Closes the socket when exchange n is still running (from any thread).
  void AbortExchange(uint64_t n) {
    std::lock_guard<task::SpinLock> lk(ex_mu_);
    if (ex_id_ == n && !ex_finished_) {
      dead_.store(true);
      (void)conn_->Close();
    }
  }
  // Ends the exchange without reading the rest.
  void FinishAborted() { Finish(false); }
  // For the body: its rest to w and sink (see SpliceableBody); *ended as for
  // ReadBody.
  net::SpliceResult SpliceBody(ResponseWriter& w, BodySplicer& sink, bool* ended);

 private:
  Error WriteHead(Request& req, const RequestOptions& opt, bool has_body, bool chunked, int64_t cl);
  // streaming: each piece goes out as soon as the body gave it (the server
  // may be answering piece by piece); a body that can splice its rest
  // (SpliceSource) sends it so, up to length, the Content-Length in the head.
  Error WriteBody(Body& body, const Header& trailer, bool chunked, std::string_view probe, bool streaming,
                  int64_t length, bool* body_failed);
  // Sends the request body from a fiber of this loop or a pooled task; the
  // caller goes on to read the response.
  void StartUpload(Request& req, const RequestOptions& opt, bool chunked, int64_t length, std::optional<char> probe);
  // Waits until the upload's task is done (or the deadline, or the context's
  // end); true when it is.
  bool WaitUpload(std::chrono::steady_clock::time_point deadline);
  // The upload's error so far (none without an upload); body_only: only a
  // failure of the request body itself.
  Error UploadError(bool body_only);
  Error Flush();
  Error ReadHead(bool head, int64_t max_header);
  // Reads into the buffer, at most max_read bytes.
  Error Fill(size_t limit, bool nowait = false, size_t max_read = SIZE_MAX);
  // After got body bytes from the buffer, which it emptied: more of the body
  // that is at hand in the socket, read straight into the caller's buffer
  // behind them (never waiting). A read error is kept for the next read.
  size_t ReadMoreDirect(char* buf, size_t len, size_t got, bool* ended);
  Error MapErr(Error e);
  // A failed body read ends the body: the end of input is its end when the framing
  // reads to close, else "unexpected EOF"; the connection is not kept.
  Error EndBodyOnReadError(Error e, bool* ended);
  void Finish(bool reusable);
  // The exchange's hook on its context's end: it closes the socket. It holds
  // no reference to the connection (a std::function with one would be an
  // allocation per exchange); the connection outlives it instead, since
  // DisarmCancel waits out a run already under way. DisarmCancel gives false
  // when the hook ran.
  void ArmCancel();
  bool DisarmCancel();

  std::shared_ptr<net::Conn> conn_;
  std::shared_ptr<const tls::ConnectionState> tls_;
  ConnEvent on_event_;
  size_t base_cap_;
  size_t body_cap_;
  size_t wbuf_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t rpos_ = 0;
  size_t rend_ = 0;
  std::string out_;    // written by the upload's task while it runs
  std::string chunk_;  // request body bytes on their way out
  H1ResponseParser parser_;
  std::shared_ptr<Response> resp_;
  std::shared_ptr<Upload> upload_;  // the exchange's body, when sent alongside the response
  Error settle_err_;                // a body error found past the bytes last delivered
  Error read_err_;                  // a socket error met after bytes were delivered
  bool starved_ = false;            // the parser needs input to go on (after SettleFraming)
  context::Context ctx_;
  context::Context::CallbackId cancel_id_ = 0;
  std::atomic<bool> dead_{false};
  std::atomic<bool> canceled_{false};
  std::atomic<bool> cancel_ran_{false};  // the hook is done with this connection
  std::atomic<bool> switched_{false};  // handed over by a 101 response
  // The running exchange, for AbortExchange: held for a few stores (or the
  // socket's close), never across a wait.
  task::SpinLock ex_mu_;
  uint64_t ex_id_ = 0;
  bool ex_finished_ = true;
  bool keep_alive_ = true;
  bool used_ = false;
  bool read_any_ = false;
  std::atomic<bool> wrote_any_{false};
};

Result<size_t> H1Body::ReadBody(char* buf, size_t len, bool nowait) {
  if (closed_.load()) return ErrBodyClosed();
  // The read after the last (the end came with the data): end_err_ was set
  // before ended_, and stays.
  if (ended_.load(std::memory_order_acquire)) return end_err_ ? end_err_ : net::ErrEOF();
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_.load()) return ErrBodyClosed();
  if (ended_.load(std::memory_order_relaxed)) return end_err_ ? end_err_ : net::ErrEOF();
  bool ended = false;
  auto r = c_->ReadBody(buf, len, &ended, nowait);
  if (ended) {
    if (!r.ok()) end_err_ = r.error();
    ended_.store(true, std::memory_order_release);
  }
  return r;
}

net::SpliceResult H1Body::SpliceTo(ResponseWriter& w, BodySplicer& sink) {
  net::SpliceResult res;
  res.err = ErrNotSupported();
  if (closed_.load() || ended_.load(std::memory_order_acquire)) return res;
  // Held as a read holds it: a Close from another thread closes the socket
  // (which ends the splice's waits), then waits here.
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_.load() || ended_.load(std::memory_order_relaxed)) return res;
  bool ended = false;
  res = c_->SpliceBody(w, sink, &ended);
  if (ended) {
    if (!errors::Is(res.err, net::ErrEOF())) end_err_ = res.err;
    ended_.store(true, std::memory_order_release);
  }
  return res;
}

// The reader's own questions take no lock: Close (from any thread) only ends
// the exchange, and what they look at is the reader's.
bool H1Body::WouldWait() const {
  if (!task::FiberCanYield()) return false;
  return !ended_.load(std::memory_order_acquire) && !closed_.load() && c_->BodyWouldWait();
}

void H1Body::AwaitInput() {
  if (ended_.load(std::memory_order_acquire) || closed_.load()) return;
  // Close from another thread wakes the wait by closing the socket.
  c_->AwaitBodyInput();
}

Error H1Body::Close() {
  if (closed_.exchange(true)) return {};
  // Read to its end: the connection has gone on already.
  if (ended_.load(std::memory_order_acquire)) return {};
  // Wakes a Read in progress on another thread; it then leaves the lock.
  c_->AbortExchange(exchange_);
  std::lock_guard<std::mutex> lk(mu_);
  if (!ended_.load(std::memory_order_relaxed)) {
    ended_.store(true, std::memory_order_relaxed);
    c_->FinishAborted();
  }
  return {};
}

Error H1Conn::EndBodyOnReadError(Error e, bool* ended) {
  *ended = true;
  if (errors::Is(e, net::ErrEOF()) && parser_.NeedEOF()) {
    (void)parser_.PutEOF();
    Finish(false);
    return net::ErrEOF();
  }
  if (errors::Is(e, net::ErrEOF())) e = errors::New("unexpected EOF");
  e = MapErr(std::move(e));
  Finish(false);
  return e;
}

Error H1Conn::MapErr(Error e) {
  if (canceled_.load() || ctx_.Done()) return ContextError(ctx_);
  // A request body that failed closed the connection: its error says why.
  if (Error ue = UploadError(true)) return ue;
  return e;
}

Error H1Conn::UploadError(bool body_only) {
  if (!upload_) return {};
  std::lock_guard<std::mutex> lk(upload_->mu);
  if (body_only && !upload_->body_failed) return {};
  return upload_->err;
}

bool H1Conn::WaitUpload(std::chrono::steady_clock::time_point deadline) {
  if (!upload_) return true;
  Upload& up = *upload_;
  std::unique_lock<std::mutex> lk(up.mu);
  return WaitWithContext(lk, up.cv, ctx_, deadline, [&up] { return up.done; }, upload_, &up.waiter);
}

void H1Conn::ArmCancel() {
  cancel_ran_.store(false, std::memory_order_relaxed);
  cancel_id_ = ctx_.AfterFunc([this] {
    canceled_.store(true);
    (void)conn_->Close();
    cancel_ran_.store(true, std::memory_order_release);
  });
}

bool H1Conn::DisarmCancel() {
  if (cancel_id_ == 0) return true;
  const auto id = cancel_id_;
  cancel_id_ = 0;
  if (ctx_.StopAfterFunc(id)) return true;
  // The context's end took the hook: it is short (a flag and a close).
  while (!cancel_ran_.load(std::memory_order_acquire)) std::this_thread::yield();
  return false;
}

void H1Conn::Finish(bool reusable) {
  if (!DisarmCancel()) reusable = false;
  {
    std::lock_guard<task::SpinLock> lk(ex_mu_);
    ex_finished_ = true;
  }
  // Reused only once its request went out in full; a server that answered
  // before reading it all usually reads the rest at once.
  if (upload_ && reusable &&
      (!WaitUpload(std::chrono::steady_clock::now() + kUploadGrace) || UploadError(false))) {
    reusable = false;
  }
  if (canceled_.load() || dead_.load()) reusable = false;
  resp_.reset();
  ctx_ = context::Context();
  std::shared_ptr<Upload> up = std::move(upload_);
  if (reusable) {
    (void)conn_->SetDeadline(net::Deadline{});
  } else {
    dead_.store(true);
    (void)conn_->Close();
  }
  if (up) {
    bool running;
    {
      std::lock_guard<std::mutex> lk(up->mu);
      running = !up->done;
    }
    // Stops a body that waits for input nobody will send now.
    if (running) (void)up->body->Close();
  }
  on_event_(this, reusable);
}

Error H1Conn::Flush() {
  if (out_.empty()) return {};
  auto r = conn_->Write(out_.data(), out_.size());
  if (r.ok() && *r > 0) wrote_any_.store(true, std::memory_order_relaxed);
  out_.clear();
  if (!r.ok()) return r.error();
  return {};
}

Error H1Conn::WriteHead(Request& req, const RequestOptions& opt, bool has_body, bool chunked, int64_t cl) {
  out_.clear();
  out_.append(req.method);
  out_.push_back(' ');
  const size_t uri_at = out_.size();
  req.url.AppendRequestURI(out_);
  if (out_.size() == uri_at) out_.push_back('/');
  out_.append(" HTTP/1.1\r\nHost: ");
  out_.append(req.host.empty() ? req.url.host : req.host);
  out_.append("\r\n");
  if (!req.header.HasCanonical("User-Agent")) out_.append("User-Agent: Quarn-http-client/1.1\r\n");
  if (chunked) {
    out_.append("Transfer-Encoding: chunked\r\n");
  } else if (has_body) {
    text::Appendf(out_, "Content-Length: %d\r\n", cl);
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    out_.append("Content-Length: 0\r\n");
  }
  if (chunked && !req.trailer.empty()) {
    out_.append("Trailer: ");
    bool first = true;
    for (const std::string& k : req.trailer.Keys()) {
      if (!first) out_.append(", ");
      first = false;
      out_.append(k);
    }
    out_.append("\r\n");
  }
  if ((!opt.keep_alive || req.close) && !HasToken(req.header, "Connection", "close")) {
    out_.append("Connection: close\r\n");
  }
  if (opt.added_gzip) out_.append("Accept-Encoding: gzip\r\n");
  bool extended = false;
  for (size_t i = 0; i < req.header.Size(); i++) extended |= std::string_view(req.header.At(i).key) == ":protocol";
  if (!extended) {
    // The transport refused keys that are no tokens and values with line breaks: the
    // fields go out as they are, all but those the head writes itself.
    req.header.WriteTo(out_, [](std::string_view k) {
      return memory::SameText(k, "Host") || memory::SameText(k, "Content-Length") ||
             memory::SameText(k, "Transfer-Encoding") || memory::SameText(k, "Trailer");
    });
    out_.append("\r\n");
    return {};
  }
  for (size_t i = 0; i < req.header.Size(); i++) {
    const Header::Field& f = req.header.At(i);
    if (f.no_values) continue;
    const std::string_view k = f.key;
    if (k == "Host" || k == "Content-Length" || k == "Transfer-Encoding" || k == "Trailer") continue;
    if (k == ":protocol") return errors::New("net/http: extended CONNECT requires HTTP/2");
    out_.append(f.key);
    out_.append(": ");
    out_.append(f.value);  // the transport refused line breaks before
    out_.append("\r\n");
  }
  out_.append("\r\n");
  return {};
}

Error H1Conn::WriteBody(Body& body, const Header& trailer, bool chunked, std::string_view probe,
                        bool streaming, int64_t length, bool* body_failed) {
  *body_failed = false;
  // Raw bytes from socket to socket carry no framing of ours: only a body of
  // declared length, to a plain socket.
  SpliceSource* splice =
      streaming && !chunked && length > 0 && conn_->PlainSocket() != nullptr ? AsSpliceSource(body) : nullptr;
  int64_t sent = static_cast<int64_t>(probe.size());
  int refused = 0;
  if (chunk_.empty()) chunk_.resize(std::max<size_t>(kBodyChunk, wbuf_));
  char* chunk = chunk_.data();
  size_t chunk_size = chunk_.size();
  std::unique_ptr<char[]> fast;  // the larger pieces' buffer, once the body proved fast
  auto emit = [&](std::string_view data) -> Error {
    if (streaming && !chunked && out_.empty()) {
      // Each piece goes out as it came: straight from the read buffer.
      auto r = conn_->Write(data.data(), data.size());
      if (r.ok() && *r > 0) wrote_any_.store(true, std::memory_order_relaxed);
      if (!r.ok()) return r.error();
      return {};
    }
    if (chunked) text::Appendf(out_, "%x\r\n", data.size());
    out_.append(data);
    if (chunked) out_.append("\r\n");
    if (streaming || out_.size() >= wbuf_) return Flush();
    return {};
  };
  // The head goes first when streaming: the body may wait for input long.
  if (streaming) QUARN_RETURN_IF_ERROR(Flush());
  if (!probe.empty()) QUARN_RETURN_IF_ERROR(emit(probe));
  for (;;) {
    if (splice != nullptr) {
      UploadSplicer sink(*conn_, length - sent);
      net::SpliceResult s = splice->SpliceRest(sink);
      sent += static_cast<int64_t>(s.n);
      if (s.n > 0) wrote_any_.store(true, std::memory_order_relaxed);
      if (s.n > 0 || !errors::Is(s.err, ErrNotSupported())) {
        if (s.source_failed && errors::Is(s.err, net::ErrEOF())) break;
        if (s.source_failed) {
          *body_failed = true;
          return Errorf("http: reading request body: %w", s.err);
        }
        if (s.err) return s.err;
        continue;
      }
      // Bytes read with the head wait in a buffer (a read takes them), or
      // something lasting stands in the way: then the body is copied.
      if (++refused == 2) splice = nullptr;
    }
    auto r = body.Read(chunk, chunk_size);
    if (!r.ok()) {
      if (errors::Is(r.error(), net::ErrEOF())) break;
      *body_failed = true;
      return Errorf("http: reading request body: %w", r.error());
    }
    sent += static_cast<int64_t>(*r);
    if (*r > 0) QUARN_RETURN_IF_ERROR(emit(std::string_view(chunk, *r)));
    if (streaming && !fast && *r == chunk_size && chunk_size < kFastBodyChunk) {
      fast.reset(new char[kFastBodyChunk]);
      chunk = fast.get();
      chunk_size = kFastBodyChunk;
    }
  }
  if (chunked) {
    out_.append("0\r\n");
    const Header* late = nullptr;
    if (auto* ts = dynamic_cast<const TrailerSource*>(&body)) late = ts->BodyTrailer();
    const Header& sent = late != nullptr ? *late : trailer;
    for (size_t i = 0; i < sent.Size(); i++) {
      const Header::Field& f = sent.At(i);
      if (f.no_values) continue;
      out_.append(f.key);
      out_.append(": ");
      out_.append(f.value);
      out_.append("\r\n");
    }
    out_.append("\r\n");
  }
  return Flush();
}

void H1Conn::StartUpload(Request& req, const RequestOptions& opt, bool chunked, int64_t length,
                         std::optional<char> probe) {
  auto up = std::make_shared<Upload>();
  up->body = req.body;
  upload_ = up;
  // Trailer values as they are now: the request may be gone when the body ends.
  Header trailer;
  if (chunked) trailer = req.trailer;
  auto run = [self = shared_from_this(), up, trailer = std::move(trailer), chunked, length, probe, ctx = ctx_,
              trace = opt.trace, trace_owner = req.trace, header_timeout = opt.response_header_timeout] {
    bool body_failed = false;
    std::string_view pv = probe ? std::string_view(&*probe, 1) : std::string_view();
    Error e = self->WriteBody(*up->body, trailer, chunked, pv, true, length, &body_failed);
    if (body_failed) {
      {
        std::lock_guard<std::mutex> lk(up->mu);
        up->body_failed = true;
        up->err = e;
      }
      // The server waits for the rest of a body that will not come.
      self->dead_.store(true);
      (void)self->conn_->Close();
    }
    (void)up->body->Close();
    if (trace && trace->wrote_request) trace->wrote_request(e);
    (void)ctx;          // keeps a context's trace alive
    (void)trace_owner;  // and the request's
    std::lock_guard<std::mutex> lk(up->mu);
    up->done = true;
    up->err = e;
    // The time-out for the response head runs from the end of the request.
    if (!e && header_timeout.ns > 0 && !up->head_read) {
      (void)self->conn_->SetReadDeadline(net::Clock::now() + header_timeout.Chrono());
    }
    up->cv.notify_all();
    if (up->waiter != nullptr) task::WakeFiber(up->waiter, task::FiberWake::kSignal);
  };
  // On the request's loop, as a fiber beside the one reading the response,
  // when both connections let their two directions wait on fibers: each wait
  // parks in the loop that owns both sockets, with no thread to wake per
  // arrival. Otherwise (or without a stack for it) on a pooled thread.
  const bool on_fiber = task::FiberCanYield() && conn_->DuplexOnFibers() && ReadsOnFibers(*req.body);
  if (!on_fiber || !task::GoOnFiber(run)) task::Go(std::move(run));
}

Error H1Conn::Fill(size_t limit, bool nowait, size_t max_read) {
  if (!buf_) {
    cap_ = base_cap_;
    buf_.reset(new char[cap_]);
  }
  if (rpos_ > 0) {
    if (rend_ > rpos_) std::memmove(buf_.get(), buf_.get() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
  }
  if (rend_ == cap_) {
    if (cap_ >= limit) return errors::New("http: buffer full");
    size_t ncap = std::min(limit, cap_ * 2);
    std::unique_ptr<char[]> nb(new char[ncap]);
    std::memcpy(nb.get(), buf_.get(), rend_);
    buf_ = std::move(nb);
    cap_ = ncap;
  }
  const size_t room = std::min(cap_ - rend_, max_read);
  auto r = nowait ? conn_->ReadAvailable(buf_.get() + rend_, room) : conn_->Read(buf_.get() + rend_, room);
  if (!r.ok()) return r.error();
  rend_ += *r;
  if (*r > 0) read_any_ = true;
  return {};
}

Error H1Conn::ReadHead(bool head, int64_t max_header) {
  resp_->header.Clear();
  size_t limit = static_cast<size_t>(max_header) + 4096;
  parser_.Reset(resp_.get(), head, limit);
  for (;;) {
    if (rpos_ < rend_) {
      size_t n = 0;
      auto st = parser_.ParseHead(std::string_view(buf_.get() + rpos_, rend_ - rpos_), &n);
      rpos_ += n;
      if (st == H1ResponseParser::Step::kDone) return {};
      if (st == H1ResponseParser::Step::kError) {
        if (parser_.HeaderLimitExceeded()) {
          return Errorf("net/http: server response headers exceeded %d bytes; aborted", max_header);
        }
        return Errorf("net/http: malformed HTTP response: %s", parser_.Error());
      }
    }
    // A head's read is of a head's size also in a buffer grown for bodies:
    // a large body behind it is read straight into the reader's buffer
    // rather than through this one.
    if (Error e = Fill(limit, false, base_cap_)) {
      if (e.Message() == "http: buffer full") {
        return Errorf("net/http: server response headers exceeded %d bytes; aborted", max_header);
      }
      return e;
    }
  }
}

Result<std::shared_ptr<Response>> H1Conn::RoundTrip(Request& req, const RequestOptions& opt, bool* retryable) {
  struct InRoundTrip {
    PooledConn& c;
    explicit InRoundTrip(PooledConn& pc) : c(pc) { c.in_round_trip.store(true, std::memory_order_relaxed); }
    ~InRoundTrip() { c.in_round_trip.store(false, std::memory_order_relaxed); }
  } in_round_trip(*this);
  *retryable = false;
  ctx_ = req.ctx;
  if (ctx_.Done()) {
    on_event_(this, !dead_.load());
    return ContextError(ctx_);
  }
  bool reused = used_;
  used_ = true;
  {
    std::lock_guard<task::SpinLock> lk(ex_mu_);
    ex_id_++;
    ex_finished_ = false;
  }
  read_any_ = false;
  wrote_any_.store(false, std::memory_order_relaxed);
  // The hook that sets it is registered below, under the context's lock.
  canceled_.store(false, std::memory_order_relaxed);
  resp_ = NewRecycledResponse();
  resp_->request = &req;
  resp_->tls = tls_;
  ArmCancel();
  bool body_empty = BodyIsEmpty(req);
  auto fail = [&](Error e) -> Error {
    e = MapErr(std::move(e));
    bool ctx_done = ctx_.Done();
    if (reused && !read_any_ && !ctx_done && body_empty &&
        (!wrote_any_.load(std::memory_order_relaxed) || IdempotentMethod(req.method) ||
         req.header.Has("Idempotency-Key"))) {
      *retryable = true;
    }
    Finish(false);
    return e;
  };

  // Framing of the body.
  bool has_body = req.body && !NoBody::Is(req.body.get());
  int64_t cl = req.content_length;
  std::optional<char> probe;
  if (has_body && cl == 0) {
    // Zero with a body means unknown: a first byte tells whether there is one.
    char c = 0;
    auto r = req.body->Read(&c, 1);
    if (!r.ok()) {
      if (!errors::Is(r.error(), net::ErrEOF())) return fail(Errorf("http: reading request body: %w", r.error()));
      has_body = false;
    } else if (*r == 0) {
      has_body = false;
    } else {
      probe = c;
      cl = -1;
    }
  }
  if (has_body && !req.trailer.empty()) cl = -1;
  bool chunked = has_body && cl < 0;
  keep_alive_ = opt.keep_alive && !req.close;

  (void)WriteHead(req, opt, has_body, chunked, cl);
  bool expect = has_body && opt.expect_continue_timeout.ns > 0 && HasToken(req.header, "Expect", "100-continue");
  bool head = req.method == "HEAD";
  auto* whole = has_body ? dynamic_cast<StringBody*>(req.body.get()) : nullptr;
  bool inline_body = !has_body || (!probe && whole != nullptr && whole->Remaining() <= kInlineBody);
  bool have_final = false;
  size_t informational_bytes = 0;
  auto after = [](timeutil::Duration d) {
    return d.ns > 0 ? net::Clock::now() + d.Chrono() : net::Deadline{};
  };
  auto close_req_body = [&] {
    if (req.body) (void)req.body->Close();
  };
  auto wrote = [&](const Error& e) {
    if (opt.trace && opt.trace->wrote_request) opt.trace->wrote_request(e);
  };

  // A server may answer (413, 401...) and stop reading before the body is
  // all sent: that answer is worth more than the write error.
  auto early_response = [&]() -> bool {
    if (canceled_.load() || ctx_.Done()) return false;
    (void)conn_->SetReadDeadline(net::Clock::now() + std::chrono::milliseconds(50));
    for (;;) {
      if (ReadHead(head, opt.max_header_bytes)) return false;
      int code = resp_->status_code;
      if (code >= 200 || code == 101) break;
    }
    (void)conn_->SetReadDeadline(net::Deadline{});
    keep_alive_ = false;
    return true;
  };

  if (expect) {
    if (Error e = Flush()) {
      close_req_body();
      return fail(e);
    }
    net::Deadline dl = after(opt.expect_continue_timeout);
    (void)conn_->SetReadDeadline(dl);
    for (;;) {
      Error e = ReadHead(head, opt.max_header_bytes);
      if (e) {
        if (net::IsTimeout(e) && !ctx_.Done()) break;  // send the body anyway
        close_req_body();
        return fail(e);
      }
      int code = resp_->status_code;
      if (code >= 100 && code < 200 && code != 101) {
        informational_bytes += 64;
        if (opt.trace && opt.trace->got_1xx) {
          if (Error te = opt.trace->got_1xx(code, resp_->header)) {
            close_req_body();
            return fail(te);
          }
        }
        if (code == 100) {
          if (opt.trace && opt.trace->got_100_continue) opt.trace->got_100_continue();
          break;
        }
        continue;
      }
      // A final answer before the body: the body is not sent, and the
      // connection cannot carry another request.
      have_final = true;
      keep_alive_ = false;
      break;
    }
    (void)conn_->SetReadDeadline(net::Deadline{});
  }
  if (have_final) {
    close_req_body();
  } else if (inline_body) {
    bool body_failed = false;
    Error e = has_body ? WriteBody(*req.body, req.trailer, chunked, {}, false, cl, &body_failed) : Flush();
    close_req_body();
    wrote(e);
    if (e) {
      if (!has_body || body_failed || !early_response()) return fail(e);
      have_final = true;
    }
  } else {
    StartUpload(req, opt, chunked, cl, probe);
  }

  if (!have_final) {
    if (!upload_) (void)conn_->SetReadDeadline(after(opt.response_header_timeout));
    if (rpos_ == rend_ && task::FiberCanYield() && !conn_->HasBuffered() && conn_->Drained()) {
      // The answer cannot have come yet: park until it starts rather than
      // try a read first (an error shows in the read below). After a read
      // that filled its room (the last of a body read straight to its end)
      // the read below looks, in place of a look ahead of it.
      (void)conn_->WaitReadable();
    }
    bool first = true;
    for (;;) {
      Error e = ReadHead(head, opt.max_header_bytes);
      if (e) {
        if (net::IsTimeout(e) && !ctx_.Done()) {
          Finish(false);
          return ErrResponseHeaderTimeout();
        }
        if (errors::Is(e, net::ErrEOF()) && !read_any_ && reused) e = ErrServerClosedIdle();
        else if (errors::Is(e, net::ErrEOF())) e = errors::New("unexpected EOF");
        return fail(e);
      }
      if (first) {
        first = false;
        if (opt.trace && opt.trace->got_first_response_byte) opt.trace->got_first_response_byte();
      }
      int code = resp_->status_code;
      if (code >= 100 && code < 200 && code != 101) {
        informational_bytes += 64 + resp_->header.Size() * 32;
        if (informational_bytes > static_cast<size_t>(opt.max_header_bytes)) {
          return fail(errors::New("net/http: too many 1xx informational responses"));
        }
        if (opt.trace && opt.trace->got_1xx) {
          if (Error te = opt.trace->got_1xx(code, resp_->header)) return fail(te);
        }
        if (code == 100 && opt.trace && opt.trace->got_100_continue) opt.trace->got_100_continue();
        continue;
      }
      break;
    }
    if (upload_) {
      std::lock_guard<std::mutex> lk(upload_->mu);
      upload_->head_read = true;
    }
    (void)conn_->SetReadDeadline(net::Deadline{});
  }

  H1ResponseParser& p = parser_;
  Response& r = *resp_;
  if (r.status_code == 101) {
    // The connection now speaks what the request asked to switch to.
    if (!req.header.Has("Upgrade")) {
      return fail(errors::New("net/http: 101 Switching Protocols to a request without Upgrade"));
    }
    // The server took the whole body before switching (its last bytes may
    // still be on their way to being marked sent).
    if (!WaitUpload(std::chrono::steady_clock::now() + kUploadGrace)) {
      return fail(errors::New("net/http: 101 Switching Protocols before the request body was sent"));
    }
    if (Error ue = UploadError(false)) return fail(ue);
    if (!DisarmCancel()) return fail(ContextError(ctx_));
    {
      std::lock_guard<task::SpinLock> lk(ex_mu_);
      ex_finished_ = true;
    }
    switched_.store(true);
    dead_.store(true);
    std::string behind(buf_.get() + rpos_, rend_ - rpos_);
    rpos_ = rend_ = 0;
    std::shared_ptr<Response> out = std::move(resp_);
    out->body = std::make_shared<SwitchedConn>(conn_, std::move(behind), ctx_);
    out->content_length = -1;
    upload_.reset();
    ctx_ = context::Context();
    on_event_(this, false);  // out of the pool
    return out;
  }
  if (!p.KeepAlive()) keep_alive_ = false;
  if (p.Chunked()) {
    r.transfer_encoding = {"chunked"};
    r.header.Del("Transfer-Encoding");
    r.content_length = -1;
  } else if (auto n = p.ContentLength()) {
    r.content_length = static_cast<int64_t>(*n);
  } else if (p.Done() && !head) {
    r.content_length = 0;
  } else {
    r.content_length = -1;
  }
  if (head) {
    // The header describes the body a GET would have had.
    std::string_view v = r.header.Get("Content-Length");
    int64_t n = -1;
    if (!v.empty()) {
      auto res = std::from_chars(v.data(), v.data() + v.size(), n);
      if (res.ec != std::errc()) n = -1;
    }
    r.content_length = n;
  }
  AnnounceTrailers(r);

  std::shared_ptr<Response> out = resp_;
  if (p.Done()) {
    out->body = NoBody::Instance();
    Finish(keep_alive_);
  } else if (std::optional<uint64_t> n = p.ContentLength();
             n && !p.Chunked() && !upload_ && *n <= kHeldBody && *n <= rend_ - rpos_) {
    // The whole body is here already: the exchange ends now.
    const size_t len = static_cast<size_t>(*n);
    out->body = std::allocate_shared<HeldBody>(memory::HeldAlloc<HeldBody>(), std::string_view(buf_.get() + rpos_, len));
    rpos_ += len;
    p.TookDirect(len);
    Finish(keep_alive_);
    MaybeDecodeGzip(*out, opt.added_gzip);
  } else {
    out->body = std::make_shared<H1Body>(shared_from_this(), ex_id_);
    MaybeDecodeGzip(*out, opt.added_gzip);
  }
  return out;
}

void H1Conn::AwaitBodyInput() {
  if (!BodyWouldWait()) return;
  // What waits in the buffer is a piece of framing (a chunk's CRLF): kept
  // aside while the buffer is lent out.
  constexpr size_t kTail = 64;
  size_t left = rend_ - rpos_;
  bool lend = left <= kTail && buf_ && cap_ == kBodyReadBuffer && body_cap_ == kBodyReadBuffer;
  char tail[kTail];
  if (lend) {
    if (left) std::memcpy(tail, buf_.get() + rpos_, left);
    memory::SpareBuffers::Give(std::move(buf_));
  }
  (void)conn_->WaitReadable();
  if (lend) {
    buf_ = memory::SpareBuffers::Take();
    if (left) std::memcpy(buf_.get(), tail, left);
    rpos_ = 0;
    rend_ = left;
  }
}

// With the caller's bytes delivered, parses what framing follows them in the
// buffer (a chunk's CRLF, the last chunk, the trailer) without taking body
// bytes: so that an exchange ends as soon as its end is here, and an empty
// buffer means the next read waits for the peer (see BodyWouldWait). An error
// found here is the next ReadBody's.
void H1Conn::SettleFraming(bool* ended) {
  starved_ = false;
  if (rpos_ == rend_) {
    starved_ = true;
    return;
  }
  size_t n = 0, got = 0;
  auto st = parser_.ParseBody(std::string_view(buf_.get() + rpos_, rend_ - rpos_), nullptr, 0, &n, &got);
  rpos_ += n;
  if (st == H1ResponseParser::Step::kError) {
    settle_err_ = Errorf("http: invalid response body: %s", parser_.Error());
    return;
  }
  if (st == H1ResponseParser::Step::kDone) {
    *ended = true;
    Finish(keep_alive_);
    return;
  }
  starved_ = !parser_.Blocked();
}

size_t H1Conn::ReadMoreDirect(char* buf, size_t len, size_t got, bool* ended) {
  if (*ended || settle_err_ || rpos_ != rend_ || got >= len) return got;
  const size_t room = parser_.DirectRoom(len - got);
  // The rest of a body of declared length is worth a read of its own
  // however short (nothing of another message can follow it); other
  // pieces only when large, a chunk's data when larger still.
  const bool rest = room > 0 && !parser_.InChunk() && !parser_.NeedEOF() && parser_.DirectRoom(SIZE_MAX) == room;
  if (!rest && (room < kDirectRead || (parser_.InChunk() && room < kDirectChunk))) return got;
  auto r = conn_->ReadAvailable(buf + got, room);
  if (!r.ok()) {
    read_err_ = r.error();
    starved_ = false;  // the next read reports it
    return got;
  }
  if (*r == 0) return got;
  read_any_ = true;
  parser_.TookDirect(*r);
  if (parser_.Done()) {
    *ended = true;
    Finish(keep_alive_);
  }
  return got + *r;
}

net::SpliceResult H1Conn::SpliceBody(ResponseWriter& w, BodySplicer& sink, bool* ended) {
  net::SpliceResult res;
  res.err = ErrNotSupported();
  // Only raw bytes of a declared length or up to the connection's end, with
  // nothing held in a layer above the socket (TLS keeps its own).
  const size_t room = parser_.DirectRoom(SIZE_MAX);
  if (settle_err_ || read_err_ || room == 0 || parser_.Chunked() || conn_->HasBuffered() ||
      conn_->PlainSocket() == nullptr) {
    return res;
  }
  const bool until_eof = parser_.NeedEOF();
  const size_t buffered = until_eof ? rend_ - rpos_ : std::min(room, rend_ - rpos_);
  // A short rest costs no fewer calls moved so: left to Read.
  if (!until_eof && room - buffered < kSpliceMin) return res;
  starved_ = false;
  // What came with the head goes through Write first (more of the body follows).
  if (buffered > 0) {
    const std::string_view head(buf_.get() + rpos_, buffered);
    rpos_ += buffered;
    parser_.TookDirect(buffered);
    Result<size_t> wr = w.Write(head);
    if (!wr.ok()) {
      res.err = wr.error();
      return res;
    }
  }
  res = sink.SpliceBody(*conn_, until_eof ? -1 : static_cast<int64_t>(parser_.DirectRoom(SIZE_MAX)));
  if (errors::Is(res.err, ErrNotSupported())) return res;
  if (res.n > 0) read_any_ = true;
  parser_.TookDirect(res.n);
  if (res.source_failed) {
    res.err = EndBodyOnReadError(std::move(res.err), ended);
  } else if (!res.err && parser_.Done()) {
    *ended = true;
    Finish(keep_alive_);
    res.err = net::ErrEOF();
    res.source_failed = true;
  }
  return res;
}

Result<size_t> H1Conn::ReadBody(char* buf, size_t len, bool* ended, bool nowait) {
  if (len == 0) return size_t{0};
  if (settle_err_) {
    starved_ = false;
    *ended = true;
    Finish(false);
    Error e = std::move(settle_err_);
    settle_err_ = {};
    return e;
  }
  if (read_err_) return EndBodyOnReadError(std::move(read_err_), ended);
  // Known to be empty since the last read: nothing to look for.
  if (nowait && starved_ && !conn_->HasBuffered() && conn_->Drained()) return size_t{0};
  starved_ = false;
  if (cap_ < body_cap_) {
    // Bodies read in larger gulps than headers need: fewer system calls.
    std::unique_ptr<char[]> nb(body_cap_ == kBodyReadBuffer ? memory::SpareBuffers::Take()
                                                            : std::unique_ptr<char[]>(new char[body_cap_]));
    if (rend_ > rpos_) std::memcpy(nb.get(), buf_.get() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
    buf_ = std::move(nb);
    cap_ = body_cap_;
  }
  size_t limit = cap_;
  // Nothing buffered and a large piece of body next: read it from the socket
  // straight into the caller's buffer, not through ours (one copy less). A
  // chunk's data only when large: its framing would cost a read of its own.
  if (rpos_ == rend_) {
    const size_t room = parser_.DirectRoom(len);
    if (room >= kDirectRead && (!parser_.InChunk() || room >= kDirectChunk)) {
      auto r = nowait ? conn_->ReadAvailable(buf, room) : conn_->Read(buf, room);
      if (r.ok() && *r > 0) {
        read_any_ = true;
        parser_.TookDirect(*r);
        if (parser_.Done()) {
          *ended = true;
          Finish(keep_alive_);
        } else {
          starved_ = true;  // the buffer is empty: the next read waits for the peer
        }
        return *r;
      }
      if (!r.ok()) return EndBodyOnReadError(r.error(), ended);
      if (nowait) {
        starved_ = true;
        return size_t{0};
      }
    }
  }
  for (;;) {
    if (rpos_ < rend_) {
      size_t n = 0, got = 0;
      auto st = parser_.ParseBody(std::string_view(buf_.get() + rpos_, rend_ - rpos_), buf, len, &n, &got);
      rpos_ += n;
      if (st == H1ResponseParser::Step::kError) {
        *ended = true;
        Finish(false);
        return Errorf("http: invalid response body: %s", parser_.Error());
      }
      if (st == H1ResponseParser::Step::kDone) {
        // The connection is released now; the caller sees the end on its next Read.
        *ended = true;
        Finish(keep_alive_);
        if (got > 0) return got;
        return net::ErrEOF();
      }
      if (got > 0) {
        SettleFraming(ended);
        return ReadMoreDirect(buf, len, got, ended);
      }
    }
    const size_t before = rend_ - rpos_;
    if (Error e = Fill(limit, nowait)) return EndBodyOnReadError(std::move(e), ended);
    if (nowait && rend_ == before) {
      starved_ = true;
      return size_t{0};
    }
  }
}

}  // namespace

std::shared_ptr<PooledConn> NewH1Conn(std::shared_ptr<net::Conn> conn,
                                      std::shared_ptr<const tls::ConnectionState> tls, int read_buffer_size,
                                      int write_buffer_size, ConnEvent on_event) {
  size_t rb = read_buffer_size > 0 ? static_cast<size_t>(read_buffer_size) : kDefaultBufferSize;
  size_t wb = write_buffer_size > 0 ? static_cast<size_t>(write_buffer_size) : kDefaultBufferSize;
  return std::make_shared<H1Conn>(std::move(conn), std::move(tls), rb, read_buffer_size > 0, wb,
                                  std::move(on_event));
}

}  // namespace http::client_internal
