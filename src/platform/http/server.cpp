#include "platform/http/server.h"

// Beast's header trips GCC's maybe-uninitialized analysis (a false alarm in
// boost::optional) in sanitizer builds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#pragma GCC diagnostic pop

#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <exception>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "platform/errors/errorf.h"
#include "platform/net/idle_poller.h"
#include "platform/net/socket.h"
#include "platform/task/pool.h"
#include "platform/text/format.h"

namespace http {

namespace bhttp = boost::beast::http;
using boost::system::error_code;
using bsv = boost::beast::string_view;

std::string_view ConnStateName(ConnState s) {
  switch (s) {
    case ConnState::kNew: return "new";
    case ConnState::kActive: return "active";
    case ConnState::kIdle: return "idle";
    case ConnState::kHijacked: return "hijacked";
    case ConnState::kClosed: return "closed";
  }
  return "";
}

namespace {

constexpr size_t kReadBufSize = 4096;
constexpr size_t kBodyBufSize = 4096;       // response bytes held back to compute Content-Length
constexpr size_t kOutFlushSize = 32 * 1024;  // output gathered before a write
constexpr int64_t kMaxPostHandlerRead = 256 * 1024;

net::Deadline After(timeutil::Duration d) {
  if (d.ns <= 0) return net::Deadline{};
  return net::Clock::now() + d.Chrono();
}

// "Thu, 17 Dec 2026 20:30:00 GMT", formatted once per second per thread.
std::string_view DateNow() {
  thread_local time_t last = 0;
  thread_local char buf[40];
  thread_local size_t len = 0;
  time_t now = ::time(nullptr);
  if (now != last) {
    struct tm tm;
    gmtime_r(&now, &tm);
    len = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    last = now;
  }
  return std::string_view(buf, len);
}

// ASCII case folding (header names and tokens are ASCII; locale plays no part).
char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

// Whether a comma-separated header value lists token (case-insensitive).
bool HasToken(std::string_view v, std::string_view token) {
  while (!v.empty()) {
    size_t comma = v.find(',');
    std::string_view part = v.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (EqualFold(part, token)) return true;
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return false;
}

bool ValidHostHeader(std::string_view h) {
  for (unsigned char c : h) {
    if (c <= ' ' || c == 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
        c == '{' || c == '|' || c == '}' || c == '/' || c == '?' || c == '#') {
      return false;
    }
  }
  return true;
}

bool BodyAllowedForStatus(int code) {
  if (code >= 100 && code <= 199) return false;
  return code != 204 && code != 304;
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendHex(std::string& out, size_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  out.append(buf, r.ptr);
}

void AppendStatusLine(std::string& out, int code) {
  out.append("HTTP/1.1 ", 9);
  AppendInt(out, code);
  out.push_back(' ');
  std::string_view text = StatusText(code);
  if (text.empty()) text = "status code";
  out.append(text);
  out.append("\r\n", 2);
}

class Http1Conn;

// Beast's parser with our request as the target. Fields go straight into the
// connection's reused Request; body bytes are copied into the reader's buffer.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(Request& req) : req_(req) {}

  bool header_done = false;
  bool finished = false;
  bool bad_host = false;
  int host_count = 0;
  char* dst = nullptr;  // where body bytes go during a body read
  size_t dst_cap = 0;
  size_t dst_len = 0;

 private:
  void on_request_impl(bhttp::verb, bsv method, bsv target, int version,
                       error_code&) override {
    req_.method.assign(method);
    req_.request_uri.assign(target);
    req_.proto_major = 1;
    req_.proto_minor = version == 10 ? 0 : 1;
    req_.proto = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
  }
  void on_response_impl(int, bsv, int, error_code&) override {}
  void on_field_impl(bhttp::field f, bsv name, bsv value, error_code&) override {
    if (header_done) {
      req_.trailer.Add(name, value);
      return;
    }
    if (f == bhttp::field::host) {
      if (++host_count == 1) {
        req_.host.assign(value);
      }
      return;
    }
    req_.header.Add(name, value);
  }
  void on_header_impl(error_code&) override { header_done = true; }
  void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
  size_t on_body_impl(bsv body, error_code&) override { return Take(std::string_view(body.data(), body.size())); }
  void on_chunk_header_impl(std::uint64_t, bsv, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, bsv body, error_code&) override {
    return Take(std::string_view(body.data(), body.size()));
  }
  void on_finish_impl(error_code&) override { finished = true; }

  size_t Take(std::string_view body) {
    size_t n = std::min(body.size(), dst_cap - dst_len);
    if (n) std::memcpy(dst + dst_len, body.data(), n);
    dst_len += n;
    return n;
  }

  Request& req_;
};

}  // namespace

struct Server::State : std::enable_shared_from_this<Server::State> {
  Server* owner = nullptr;
  mutable std::mutex mu;
  bool shutting = false;
  std::atomic<bool> in_shutdown{false};
  std::atomic<bool> keep_alives{true};
  std::unordered_set<std::shared_ptr<net::Listener>> listeners;
  std::unordered_set<std::shared_ptr<Http1Conn>> conns;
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

namespace {

// Per-request state of an active connection, pooled across connections.
struct ActiveState {
  std::unique_ptr<char[]> buf;
  size_t buf_cap = 0;
  Request req;
  context::Renewable req_ctx;  // the request's context, renewed per request
  std::optional<RequestParser> parser;
  ::http::Header resp_header;
  std::string pending;  // body before the header is committed
  std::string out;      // bytes ready for the socket
  std::vector<std::string> trailers;
};

class ActivePool {
 public:
  ActiveState* Get() {
    ThreadCache& tc = Cache();
    if (tc.n > 0) return tc.items[--tc.n];
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        ActiveState* a = free_.back();
        free_.pop_back();
        return a;
      }
    }
    return new ActiveState();
  }
  void Put(ActiveState* a) {
    a->parser.reset();
    a->req.Reset();
    a->resp_header.Clear();
    a->pending.clear();
    a->out.clear();
    a->trailers.clear();
    // Oversized buffers (a big header, a large write) are not kept.
    if (a->buf_cap > kReadBufSize) {
      a->buf.reset();
      a->buf_cap = 0;
    }
    if (a->out.capacity() > 64 * 1024) std::string().swap(a->out);
    if (a->pending.capacity() > 2 * kBodyBufSize) std::string().swap(a->pending);
    // A loop thread takes and returns one per request: keep a few at hand.
    ThreadCache& tc = Cache();
    if (tc.n < ThreadCache::kSize) {
      tc.items[tc.n++] = a;
      return;
    }
    std::lock_guard lock(mu_);
    if (free_.size() < kMaxFree) {
      free_.push_back(a);
      return;
    }
    delete a;
  }

 private:
  struct ThreadCache {
    static constexpr int kSize = 8;
    ActiveState* items[kSize];
    int n = 0;
    ~ThreadCache() {
      for (int i = 0; i < n; i++) delete items[i];
    }
  };
  static ThreadCache& Cache() {
    thread_local ThreadCache tc;
    return tc;
  }
  static constexpr size_t kMaxFree = 256;
  std::mutex mu_;
  std::vector<ActiveState*> free_;
};

ActivePool& Actives() {
  static ActivePool* p = new ActivePool();  // lives until exit
  return *p;
}

class Http1Conn final : public std::enable_shared_from_this<Http1Conn>,
                        public ResponseWriter,
                        public Flusher,
                        public Hijacker,
                        public ReadDeadlineSetter,
                        public WriteDeadlineSetter,
                        public FullDuplexEnabler,
                        public net::IdlePoller::Waiter {
 public:
  Http1Conn(std::shared_ptr<Server::State> st, std::shared_ptr<net::Conn> c)
      : st_(std::move(st)), srv_(*st_->owner), conn_(std::move(c)) {}
  ~Http1Conn() {
    // Closed by now, or handed over (Hijack and HandedOver forgot it first).
    net::IdlePoller::Default().ForgetClosing(this);
    if (a_) Actives().Put(a_);
  }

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
  void ForceClose() { conn_->Close(); }
  // Shutdown leaves a connection this young waiting for its first request.
  bool Young() const {
    timeutil::Duration grace = srv_.new_conn_grace.ns > 0 ? srv_.new_conn_grace : timeutil::Second * 5;
    return net::Clock::now() - born_ < grace.Chrono();
  }

  net::Conn& conn() { return *conn_; }

  // ResponseWriter
  ::http::Header& Header() override { return a_->resp_header; }
  Result<size_t> Write(std::string_view data) override;
  void WriteHeader(int code) override;
  // Features
  Error FlushError() override;
  Result<Hijacked> Hijack() override;
  Error SetReadDeadline(net::Deadline t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }
  Error EnableFullDuplex() override { return {}; }

  void OnIdleWake(bool readable) override;
  void OnPeerHangup() override;
  void CancelIfPeerGone();

  // Request body reads.
  Result<size_t> ReadBody(char* buf, size_t len);

 private:
  enum class Next { kContinue, kPark, kDone };

  void Setup();
  void ContinueHandshake();
  // prepare_conn or after_handshake gave the connection away.
  void HandedOver();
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
  // Reads more input into a_->buf; false on error (err_ set).
  bool Fill();
  void CompactBuf();
  void Reply(std::string_view status_and_text);
  void CommitHeader(bool final_write);
  Error WriteOut(std::string_view extra1 = {}, std::string_view extra2 = {}, std::string_view extra3 = {});
  // The rest of the output, as the last this side sends (the connection closes next).
  Error WriteLast();
  void ResetResponse();
  bool ValidateRequest(std::string_view& error_reply);
  bool WellFormedVersion() const;
  bool DiscardBody(int64_t limit);
  net::Deadline FirstDeadline() const;

  std::shared_ptr<Server::State> st_;
  Server& srv_;
  std::shared_ptr<net::Conn> conn_;
  ConnInfo info_;
  context::Context conn_ctx_;
  std::string remote_;

  // Input (the buffer lives in a_ and is empty while the connection is parked).
  size_t rpos_ = 0;
  size_t rend_ = 0;
  Error err_;

  // Request and response state: taken from a pool while the connection is
  // active, given back when it parks, so idle connections stay small.
  ActiveState* a_ = nullptr;
  std::shared_ptr<class Http1Body> body_;
  bool expect_continue_ = false;
  bool sent_continue_ = false;
  bool body_error_ = false;

  // The response in progress.
  int status_ = 0;
  bool wrote_header_ = false;
  bool committed_ = false;
  bool chunked_ = false;
  bool close_after_ = false;
  bool head_ = false;
  bool body_allowed_ = true;
  bool hijacked_ = false;
  bool handler_done_ = false;
  // The running request's cancel, for a peer that hangs up meanwhile.
  std::mutex req_mu_;
  context::Renewable* req_ctx_ = nullptr;
  const net::Clock::time_point born_ = net::Clock::now();
  std::atomic<bool> unread_input_{false};  // a pipelined request is already buffered
  int64_t declared_length_ = -1;
  int64_t written_ = 0;

  std::atomic<ConnState> state_{ConnState::kNew};
  std::shared_ptr<Http1Conn> self_;  // keeps a parked connection alive
  net::Deadline idle_deadline_{};
  bool registered_closed_ = false;
  std::shared_ptr<tls::Conn> tls_;  // with tls_config
  bool handshaking_ = false;        // parked between the client's flights
  net::Deadline handshake_deadline_{};
  bool drained_ = true;  // no input left in the socket after the last read
};

// One per request with a body; detached when the handler returns so that a
// body kept beyond the request cannot read the next request's bytes.
class Http1Body final : public Body {
 public:
  explicit Http1Body(Http1Conn* c) : c_(c) {}
  Result<size_t> Read(char* buf, size_t len) override {
    std::lock_guard lock(mu_);
    if (!c_) return errors::New("http: invalid Read on closed Body");
    return c_->ReadBody(buf, len);
  }
  void Detach() {
    std::lock_guard lock(mu_);
    c_ = nullptr;
  }

 private:
  std::mutex mu_;
  Http1Conn* c_;
};

void Http1Conn::SetState(ConnState s) {
  state_.store(s, std::memory_order_release);
  if (srv_.conn_state) srv_.conn_state(*conn_, s);
}

bool Http1Conn::Fill() {
  if (rpos_ == rend_) {
    rpos_ = rend_ = 0;
  }
  if (!a_->buf) {
    a_->buf_cap = kReadBufSize;
    a_->buf.reset(new char[a_->buf_cap]);
  }
  if (rend_ == a_->buf_cap) CompactBuf();
  if (rend_ == a_->buf_cap) {
    // Growing is allowed only while a header is incomplete (bounded by the header limit).
    size_t limit = static_cast<size_t>(srv_.max_header_bytes > 0 ? srv_.max_header_bytes : kDefaultMaxHeaderBytes) + 4096;
    if (a_->buf_cap >= limit) {
      err_ = errors::New("http: buffer full");
      return false;
    }
    size_t cap = std::min(a_->buf_cap * 2, limit);
    std::unique_ptr<char[]> nb(new char[cap]);
    std::memcpy(nb.get(), a_->buf.get() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
    a_->buf = std::move(nb);
    a_->buf_cap = cap;
  }
  if (!a_->out.empty()) {
    // Never wait for input while holding output the peer may be waiting for.
    if (Error e = WriteOut()) {
      err_ = e;
      return false;
    }
  }
  size_t want = a_->buf_cap - rend_;
  Result<size_t> n = conn_->Read(a_->buf.get() + rend_, want);
  if (!n.ok()) {
    err_ = n.error();
    return false;
  }
  rend_ += *n;
  drained_ = conn_->Drained();
  return true;
}

void Http1Conn::CompactBuf() {
  if (rpos_ == 0) return;
  std::memmove(a_->buf.get(), a_->buf.get() + rpos_, rend_ - rpos_);
  rend_ -= rpos_;
  rpos_ = 0;
}

Error Http1Conn::WriteOut(std::string_view e1, std::string_view e2, std::string_view e3) {
  std::string_view parts[4] = {a_->out, e1, e2, e3};
  size_t total = a_->out.size() + e1.size() + e2.size() + e3.size();
  if (total == 0) return {};
  Result<size_t> n = conn_->WriteV(parts, 4);
  a_->out.clear();
  if (!n.ok()) return n.error();
  return {};
}

Error Http1Conn::WriteLast() {
  if (a_->out.empty()) return {};
  std::string_view out(a_->out);
  Result<size_t> n = conn_->WriteFinal(&out, 1);
  a_->out.clear();
  if (!n.ok()) return n.error();
  return {};
}

void Http1Conn::Reply(std::string_view status_and_text) {
  // Error replies to bad input: status, plain text, then the connection closes.
  a_->out.append("HTTP/1.1 ");
  a_->out.append(status_and_text.substr(0, status_and_text.find(':')));
  a_->out.append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
  a_->out.append(status_and_text);
  (void)WriteOut();
}

void Http1Conn::CloseAfterError() {
  // Shut our side, then let the peer's remaining bytes drain briefly so the
  // kernel sends our reply instead of a reset.
  (void)conn_->CloseWrite();
  (void)conn_->SetReadDeadline(After(timeutil::Millisecond * 500));
  char scratch[4096];
  int64_t budget = 256 * 1024;
  while (budget > 0) {
    Result<size_t> n = conn_->Read(scratch, sizeof scratch);
    if (!n.ok()) break;
    budget -= static_cast<int64_t>(*n);
  }
  CloseConn();
}

void Http1Conn::CloseConn() {
  net::IdlePoller::Default().ForgetClosing(this);
  conn_->Close();
  {
    std::lock_guard lock(st_->mu);
    if (registered_closed_) return;
    registered_closed_ = true;
    st_->conns.erase(shared_from_this());
  }
  SetState(ConnState::kClosed);
}

bool Http1Conn::CloseIfIdle(bool spare_young) {
  // Claim the idle (or never used) connection; its own thread claims it back
  // with the same exchange when a request arrives, so an active request is
  // never cut.
  ConnState expected = state_.load(std::memory_order_acquire);
  if (expected == ConnState::kClosed) {
    // Claimed by an earlier call while its thread was about to park: that
    // thread parked it after all, so finish it here.
    if (!net::IdlePoller::Default().Cancel(this)) return false;
    auto self = std::move(self_);
    CloseConn();
    st_->TaskDone();
    return true;
  }
  if (expected != ConnState::kIdle && expected != ConnState::kNew) return false;
  if (spare_young && expected == ConnState::kNew && Young()) return false;
  if (!state_.compare_exchange_strong(expected, ConnState::kClosed)) return false;
  if (net::IdlePoller::Default().Cancel(this)) {
    // Parked and taken back: nobody else runs this connection now.
    auto self = std::move(self_);
    CloseConn();
    st_->TaskDone();
    return true;
  }
  // Still on its thread (about to park) or waking up from its loop: Close
  // wakes its read and the thread ends it.
  conn_->Close();
  return true;
}

void Http1Conn::Setup() {
  // Not yet in the loop (its first registration reports input already there),
  // or the loop ran the handshake and the connection knows what its last read left.
  drained_ = !tls_ || conn_->Drained();
  remote_ = conn_->RemoteAddr().String();
  conn_ctx_ = srv_.base_context;
  if (srv_.conn_context) conn_ctx_ = srv_.conn_context(conn_ctx_, *conn_);
}

net::Deadline Http1Conn::FirstDeadline() const {
  return After(srv_.read_header_timeout.ns > 0 ? srv_.read_header_timeout : srv_.read_timeout);
}

void Http1Conn::Start() {
  Setup();
  if (!ParkUntil(FirstDeadline())) {
    // Input is waiting: the loop still wakes it (its registration reported
    // the input), so park it unconditionally.
    drained_ = true;
    (void)ParkUntil(FirstDeadline());
  }
}

void Http1Conn::HandedOver() {
  // Closed or taken over by another protocol: a socket that lives on must not
  // stay in the loop that ran its handshake.
  net::IdlePoller::Default().Forget(this);
  {
    std::lock_guard lock(st_->mu);
    registered_closed_ = true;
    st_->conns.erase(shared_from_this());
  }
  st_->TaskDone();
}

void Http1Conn::StartTLS() {
  tls_ = tls::Server(conn_, srv_.tls_config);
  conn_ = tls_;
  handshake_deadline_ = FirstDeadline();
  ContinueHandshake();
}

void Http1Conn::ContinueHandshake() {
  handshaking_ = true;
  while (tls_->HandshakeStep() == tls::Conn::HandshakeProgress::kWantRead) {
    if (ParkUntil(handshake_deadline_)) return;  // parked (or ended)
  }
  handshaking_ = false;
  if (tls_->Handshake()) {
    CloseConn();
    st_->TaskDone();
    return;
  }
  info_.tls = std::make_shared<const tls::ConnectionState>(tls_->GetConnectionState());
  std::shared_ptr<net::Conn> c = conn_;
  if (srv_.after_handshake && !srv_.after_handshake(c, info_)) {
    HandedOver();
    return;
  }
  conn_ = std::move(c);
  Setup();
  ServeFirst(/*look_briefly=*/false);
}

void Http1Conn::ServeFirst(bool look_briefly) {
  net::Deadline dl = FirstDeadline();
  bool at_hand = look_briefly ? FirstRequestSoon() : conn_->HasBuffered();
  if (!at_hand && ParkUntil(dl)) return;
  // The first request came with the handshake: serve it now.
  (void)conn_->SetReadDeadline(dl);
  Serve();
}

void Http1Conn::Prepare() {
  std::shared_ptr<net::Conn> c = conn_;
  if (!srv_.prepare_conn(c, info_)) {
    HandedOver();
    return;
  }
  conn_ = std::move(c);
  Setup();
  ServeFirst(/*look_briefly=*/true);
}

bool Http1Conn::FirstRequestSoon() {
  // The client sends its first request right after the handshake: a short look
  // on this thread is cheaper than parking and waking up for it.
  (void)conn_->SetReadDeadline(net::Clock::now() + std::chrono::milliseconds(1));
  return !conn_->WaitReadable();
}

void Http1Conn::Serve() {
  for (;;) {
    if (!a_) a_ = Actives().Get();
    Next next = ServeOne();
    if (next == Next::kContinue) continue;
    if (next == Next::kDone) {
      Actives().Put(a_);
      a_ = nullptr;
      st_->TaskDone();
      return;
    }
    if (conn_->HasBuffered()) continue;  // input already above the socket
    timeutil::Duration idle = srv_.idle_timeout.ns > 0 ? srv_.idle_timeout : srv_.read_timeout;
    if (ParkUntil(After(idle))) return;
  }
}

bool Http1Conn::ParkUntil(net::Deadline dl) {
  int fd = conn_->PollFd();
  if (fd < 0) {
    CloseConn();
    st_->TaskDone();
    return true;
  }
  auto& poller = net::IdlePoller::Default();
  // The loop announces input that arrives from now on; input left behind by
  // the last read must be looked for here.
  if (!drained_ && net::IdlePoller::InputWaiting(fd)) return false;
  if (a_ && rpos_ == rend_) {
    Actives().Put(a_);  // idle connections hold no request state
    a_ = nullptr;
    rpos_ = rend_ = 0;
  }
  idle_deadline_ = dl;
  self_ = shared_from_this();
  for (;;) {
    net::IdlePoller::ArmResult r = poller.Arm(this, fd, dl);
    if (r == net::IdlePoller::ArmResult::kParked) break;
    if (r == net::IdlePoller::ArmResult::kPending && !net::IdlePoller::InputWaiting(fd)) continue;
    self_.reset();
    if (r == net::IdlePoller::ArmResult::kPending) return false;
    CloseConn();
    st_->TaskDone();
    return true;
  }
  // The caller holds a reference until it returns, so this object is alive
  // here even if the loop woke it meanwhile.
  if (st_->ShuttingDown()) CloseIfIdle(true);
  return true;
}

bool Http1Conn::WellFormedVersion() const {
  // "HTTP/d.d" at the end of the request line: a version we do not speak (505),
  // as opposed to a request line that is broken (400).
  std::string_view line(a_->buf.get() + rpos_, rend_ - rpos_);
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  size_t sp = line.rfind(' ');
  // method SP target SP version: exactly two spaces.
  if (sp == std::string_view::npos || std::count(line.begin(), line.end(), ' ') != 2) return false;
  std::string_view v = line.substr(sp + 1);
  return v.size() == 8 && v.substr(0, 5) == "HTTP/" && std::isdigit(static_cast<unsigned char>(v[5])) && v[6] == '.' &&
         std::isdigit(static_cast<unsigned char>(v[7]));
}

void Http1Conn::OnPeerHangup() {
  // Under the loop's lock: only schedule, holding no strong reference here (the
  // last one dropped on this thread would destroy the connection, whose
  // destructor takes that lock). One already being destroyed has expired.
  task::Go([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->CancelIfPeerGone();
  });
}

void Http1Conn::CancelIfPeerGone() {
  // Input still unread (a pipelined request, or a TLS alert) means the peer
  // may still want answers: only a bare hang-up ends the request.
  if (unread_input_.load(std::memory_order_relaxed)) return;
  int fd = conn_->PollFd();
  int unread = 0;
  if (fd >= 0 && ::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0) return;
  std::lock_guard lock(req_mu_);
  if (req_ctx_) req_ctx_->Cancel();
}

void Http1Conn::OnIdleWake(bool readable) {
  auto self = std::move(self_);
  if (handshaking_) {
    // The client's next flight (or the handshake's deadline).
    if (!readable || state_.load(std::memory_order_acquire) == ConnState::kClosed) {
      CloseConn();
      st_->TaskDone();
      return;
    }
    ContinueHandshake();
    return;
  }
  // Claim the connection back from the idle (or never used) state; Shutdown
  // claims it with the same exchange.
  ConnState cur = state_.load(std::memory_order_acquire);
  const bool first_request = cur == ConnState::kNew;
  bool mine = (cur == ConnState::kIdle || first_request) && state_.compare_exchange_strong(cur, ConnState::kActive);
  // While shutting down only a young connection's first request is still
  // served (then the connection closes).
  if (!readable || !mine || (st_->ShuttingDown() && !(first_request && Young()))) {
    CloseConn();
    st_->TaskDone();
    return;
  }
  // A wake-up can be spurious: the first read still ends at the idle deadline
  // (or the header deadline of a first request).
  (void)conn_->SetReadDeadline(idle_deadline_);
  Serve();
}

bool Http1Conn::ValidateRequest(std::string_view& reply) {
  RequestParser& p = *a_->parser;
  if (p.host_count > 1) {
    reply = "400 Bad Request: too many Host headers";
    return false;
  }
  if (a_->req.proto_minor == 1 && p.host_count == 0 && a_->req.method != "CONNECT") {
    reply = "400 Bad Request: missing required Host header";
    return false;
  }
  if (!ValidHostHeader(a_->req.host)) {
    reply = "400 Bad Request: malformed Host header";
    return false;
  }
  std::string_view te = a_->req.header.GetCanonical("Transfer-Encoding");
  if (!te.empty() || a_->req.header.Has("Transfer-Encoding")) {
    // Only a lone "chunked" is understood; anything else could frame the body
    // differently from a proxy in front of us.
    if (a_->req.header.Values("Transfer-Encoding").size() != 1 || !EqualFold(te, "chunked")) {
      reply = "501 Not Implemented: unsupported transfer encoding";
      return false;
    }
    if (a_->req.proto_minor == 0) {
      reply = "400 Bad Request: Transfer-Encoding in an HTTP/1.0 request";
      return false;
    }
    a_->req.transfer_encoding.assign(1, "chunked");
    a_->req.header.Del("Transfer-Encoding");
    a_->req.content_length = -1;
  } else if (auto cl = p.content_length()) {
    a_->req.content_length = static_cast<int64_t>(*cl);
  } else {
    a_->req.content_length = 0;
  }
  // URL.
  std::string_view target = a_->req.request_uri;
  Result<URL> u = (a_->req.method == "CONNECT" && !target.empty() && target[0] != '/')
                      ? ParseURL("http://" + std::string(target))
                      : ParseRequestURI(target);
  if (!u.ok()) {
    reply = "400 Bad Request: malformed request target";
    return false;
  }
  a_->req.url = std::move(*u);
  if (a_->req.method == "CONNECT" && target[0] != '/') a_->req.url.scheme.clear();
  if (!a_->req.url.host.empty()) a_->req.host = a_->req.url.host;
  // Expect.
  std::string_view expect = a_->req.header.GetCanonical("Expect");
  if (!expect.empty()) {
    if (a_->req.ProtoAtLeast(1, 1) && EqualFold(expect, "100-continue")) {
      expect_continue_ = a_->req.content_length != 0;
    } else {
      reply = "417 Expectation Failed";
      return false;
    }
  }
  // Connection.
  std::string_view connection = a_->req.header.GetCanonical("Connection");
  if (a_->req.proto_minor == 0) {
    a_->req.close = !HasToken(connection, "keep-alive");
  } else {
    a_->req.close = HasToken(connection, "close");
  }
  return true;
}

Http1Conn::Next Http1Conn::ServeOne() {
  // Wait for the start of a request.
  if (rpos_ == rend_) {
    if (!Fill()) {
      // Idle read ended: peer closed, time-out, or our Close.
      CloseConn();
      return Next::kDone;
    }
  }
  // Claim the connection for this request; Shutdown may have claimed it as
  // idle (or never used) first.
  ConnState cur = state_.load(std::memory_order_acquire);
  if (cur == ConnState::kClosed ||
      (cur != ConnState::kActive && !state_.compare_exchange_strong(cur, ConnState::kActive))) {
    CloseConn();
    return Next::kDone;
  }
  if (srv_.conn_state) srv_.conn_state(*conn_, ConnState::kActive);
  net::Deadline header_dl = After(srv_.read_header_timeout.ns > 0 ? srv_.read_header_timeout : srv_.read_timeout);
  net::Deadline read_dl = After(srv_.read_timeout);
  (void)conn_->SetReadDeadline(header_dl);

  a_->req.Reset();
  ResetResponse();
  a_->parser.emplace(a_->req);
  RequestParser& p = *a_->parser;
  size_t max_header = static_cast<size_t>(srv_.max_header_bytes > 0 ? srv_.max_header_bytes : kDefaultMaxHeaderBytes);
  p.header_limit(static_cast<std::uint32_t>(std::min<size_t>(max_header + 4096, UINT32_MAX)));
  p.body_limit(boost::none);
  p.eager(false);

  // Header.
  for (;;) {
    error_code ec;
    // Leading blank lines between pipelined requests are tolerated (RFC 9112 2.2).
    while (!p.got_some() && rpos_ < rend_ && (a_->buf[rpos_] == '\r' || a_->buf[rpos_] == '\n')) rpos_++;
    size_t n = rpos_ < rend_ ? p.put(boost::asio::const_buffer(a_->buf.get() + rpos_, rend_ - rpos_), ec) : 0;
    if (rpos_ == rend_) ec = bhttp::error::need_more;
    rpos_ += n;
    if (!ec && p.is_header_done()) break;
    if (ec == bhttp::error::need_more) {
      if (!Fill()) {
        if (errors::Is(err_, net::ErrEOF()) || errors::Is(err_, net::ErrClosed()) || net::IsTimeout(err_)) {
          // Slow or vanished client: nothing useful to answer.
          CloseConn();
        } else if (err_.Message() == "http: buffer full") {
          Reply("431 Request Header Fields Too Large");
          CloseAfterError();
        } else {
          CloseConn();
        }
        return Next::kDone;
      }
      continue;
    }
    if (ec == bhttp::error::header_limit) {
      Reply("431 Request Header Fields Too Large");
    } else if (ec == bhttp::error::bad_version && WellFormedVersion()) {
      Reply("505 HTTP Version Not Supported: unsupported protocol version");
    } else if (ec == bhttp::error::bad_version) {
      Reply("400 Bad Request: malformed HTTP version");
    } else if (ec == bhttp::error::bad_content_length || ec == bhttp::error::multiple_content_length ||
               ec == bhttp::error::bad_transfer_encoding) {
      Reply("400 Bad Request: conflicting or invalid message length");
    } else {
      Reply("400 Bad Request");
    }
    CloseAfterError();
    return Next::kDone;
  }
  std::string_view bad;
  if (!ValidateRequest(bad)) {
    Reply(bad);
    CloseAfterError();
    return Next::kDone;
  }
  if (st_->ShuttingDown() || !st_->keep_alives.load(std::memory_order_relaxed)) a_->req.close = true;
  close_after_ = a_->req.close;
  head_ = a_->req.method == "HEAD";
  a_->req.remote_addr = remote_;
  a_->req.tls = info_.tls;
  (void)conn_->SetReadDeadline(read_dl);
  (void)conn_->SetWriteDeadline(After(srv_.write_timeout));

  if (p.is_done()) {
    // One empty body per thread: loop threads would all bump one shared count.
    thread_local const std::shared_ptr<Body> t_no_body = std::make_shared<NoBody>();
    a_->req.body = t_no_body;
  } else {
    body_ = std::make_shared<Http1Body>(this);
    a_->req.body = body_;
  }
  a_->req.ctx = a_->req_ctx.Renew(conn_ctx_);
  unread_input_.store(rpos_ < rend_, std::memory_order_relaxed);
  {
    std::lock_guard lock(req_mu_);
    req_ctx_ = &a_->req_ctx;
  }

  bool aborted = false;
  try {
    if (srv_.handler) {
      srv_.handler->ServeHTTP(*this, a_->req);
    } else {
      WriteError(*this, "404 page not found", 404);
    }
  } catch (const AbortHandler&) {
    aborted = true;
  } catch (const std::exception& e) {
    st_->Log(text::Sprintf("http: panic serving %s: %s", remote_, e.what()));
    aborted = true;
  } catch (...) {
    st_->Log(text::Sprintf("http: panic serving %s: unknown exception", remote_));
    aborted = true;
  }
  {
    std::lock_guard lock(req_mu_);
    req_ctx_ = nullptr;
  }
  a_->req_ctx.Cancel();
  a_->req.ctx = context::Context();
  if (body_) {
    body_->Detach();
    body_.reset();
  }
  a_->req.body.reset();
  handler_done_ = true;
  if (hijacked_) return Next::kDone;
  if (aborted) {
    (void)WriteOut();
    CloseConn();
    return Next::kDone;
  }
  Finish();
  return AfterRequest();
}

bool Http1Conn::DiscardBody(int64_t limit) {
  if (!a_->parser || a_->parser->is_done()) return true;
  if (body_error_) return false;
  char scratch[8192];
  while (limit > 0) {
    Result<size_t> n = ReadBody(scratch, sizeof scratch);
    if (!n.ok()) return errors::Is(n.error(), net::ErrEOF());
    limit -= static_cast<int64_t>(*n);
  }
  return a_->parser->is_done();
}

void Http1Conn::Finish() {
  if (!wrote_header_) WriteHeader(200);
  if (!committed_) {
    // The body is not fully read: drain a little so the connection can be
    // reused; a client still waiting for 100 Continue sent nothing, so close.
    if (a_->parser && !a_->parser->is_done()) {
      if (expect_continue_ && !sent_continue_) {
        close_after_ = true;
      } else if (!DiscardBody(kMaxPostHandlerRead)) {
        close_after_ = true;
      }
    }
    CommitHeader(true);
  } else if (a_->parser && !a_->parser->is_done() && !close_after_) {
    if ((expect_continue_ && !sent_continue_) || !DiscardBody(kMaxPostHandlerRead)) close_after_ = true;
  }
  if (chunked_) {
    a_->out.append("0\r\n", 3);
    ::http::Header trailer;
    for (const std::string& k : a_->trailers) {
      for (const std::string& v : a_->resp_header.Values(k)) trailer.Add(k, v);
    }
    for (size_t i = 0; i < a_->resp_header.Size(); i++) {
      const auto& f = a_->resp_header.At(i);
      if (f.key.size() > kTrailerPrefix.size() && EqualFold(f.key.substr(0, kTrailerPrefix.size()), kTrailerPrefix)) {
        trailer.Add(f.key.substr(kTrailerPrefix.size()), f.value);
      }
    }
    trailer.WriteTo(a_->out);
    a_->out.append("\r\n", 2);
  }
}

Http1Conn::Next Http1Conn::AfterRequest() {
  if (close_after_ || (a_->parser && !a_->parser->is_done())) {
    (void)WriteLast();
    CloseConn();
    return Next::kDone;
  }
  a_->parser.reset();
  if (a_->out.size() >= kOutFlushSize || rpos_ == rend_) {
    if (Error e = WriteOut()) {
      CloseConn();
      return Next::kDone;
    }
  }
  (void)conn_->SetWriteDeadline(net::Deadline{});
  if (st_->ShuttingDown()) {
    (void)WriteLast();
    CloseConn();
    return Next::kDone;
  }
  if (rpos_ < rend_) return Next::kContinue;  // pipelined request already here
  SetState(ConnState::kIdle);
  return Next::kPark;
}

void Http1Conn::ResetResponse() {
  a_->resp_header.Clear();
  status_ = 0;
  wrote_header_ = committed_ = chunked_ = close_after_ = head_ = hijacked_ = handler_done_ = false;
  body_allowed_ = true;
  expect_continue_ = sent_continue_ = body_error_ = false;
  declared_length_ = -1;
  written_ = 0;
  a_->pending.clear();
  a_->trailers.clear();
}

Result<size_t> Http1Conn::ReadBody(char* buf, size_t len) {
  if (hijacked_ && handler_done_) return ErrHijacked();
  if (!a_->parser || a_->parser->is_done()) return net::ErrEOF();
  if (body_error_) return errors::New("http: invalid request body");
  if (len == 0) return size_t{0};
  if (expect_continue_ && !sent_continue_) {
    sent_continue_ = true;
    if (!committed_) {
      a_->out.append("HTTP/1.1 100 Continue\r\n\r\n");
      if (Error e = WriteOut()) return e;
    }
  }
  RequestParser& p = *a_->parser;
  p.dst = buf;
  p.dst_cap = len;
  p.dst_len = 0;
  for (;;) {
    if (rpos_ < rend_) {
      error_code ec;
      size_t n = p.put(boost::asio::const_buffer(a_->buf.get() + rpos_, rend_ - rpos_), ec);
      rpos_ += n;
      if (ec && ec != bhttp::error::need_more) {
        body_error_ = true;
        close_after_ = true;
        return Errorf("http: invalid request body: %s", ec.message());
      }
      if (p.dst_len > 0) return p.dst_len;
      if (p.is_done()) return net::ErrEOF();
      if (!ec && n > 0) continue;  // framing consumed; maybe more in the buffer
    }
    if (!Fill()) {
      Error e = err_;
      err_ = Error();
      if (errors::Is(e, net::ErrEOF())) {
        body_error_ = true;
        close_after_ = true;
        return errors::New("unexpected EOF");
      }
      return e;
    }
  }
}

void Http1Conn::WriteHeader(int code) {
  if (hijacked_ || wrote_header_) return;
  if (code < 100 || code > 999) {
    st_->Log(text::Sprintf("http: invalid WriteHeader code %d", code));
    return;
  }
  if (code >= 100 && code <= 199 && code != 101) {
    // Informational responses go out at once with the header as it is now.
    AppendStatusLine(a_->out, code);
    a_->resp_header.WriteTo(a_->out);
    a_->out.append("\r\n", 2);
    if (code == 100) sent_continue_ = true;
    (void)WriteOut();
    return;
  }
  wrote_header_ = true;
  status_ = code;
  body_allowed_ = BodyAllowedForStatus(code);
  std::string_view cl = a_->resp_header.GetCanonical("Content-Length");
  if (!cl.empty()) {
    int64_t v = 0;
    auto r = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    if (r.ec == std::errc() && r.ptr == cl.data() + cl.size() && v >= 0) {
      declared_length_ = v;
    } else {
      st_->Log(text::Sprintf("http: invalid Content-Length of %q", std::string(cl)));
      a_->resp_header.Del("Content-Length");
    }
  }
}

void Http1Conn::CommitHeader(bool final_write) {
  committed_ = true;
  ::http::Header& h = a_->resp_header;
  // Declared trailers.
  for (const std::string& v : h.Values("Trailer")) {
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view k = rest.substr(0, comma);
      while (!k.empty() && k.front() == ' ') k.remove_prefix(1);
      while (!k.empty() && k.back() == ' ') k.remove_suffix(1);
      if (!k.empty()) a_->trailers.push_back(CanonicalHeaderKey(k));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  bool has_trailer_prefix = false;
  for (size_t i = 0; i < h.Size() && !has_trailer_prefix; i++) {
    has_trailer_prefix = h.At(i).key.size() > kTrailerPrefix.size() &&
                         EqualFold(std::string_view(h.At(i).key).substr(0, kTrailerPrefix.size()), kTrailerPrefix);
  }
  bool want_trailers = !a_->trailers.empty() || has_trailer_prefix;

  std::string_view te = h.GetCanonical("Transfer-Encoding");
  if (body_allowed_ && final_write && declared_length_ < 0 && !want_trailers && te.empty() &&
      !h.IsEmptyMarker("Content-Length") && !(head_ && a_->pending.empty())) {
    // Whole body known: send its length.
    declared_length_ = static_cast<int64_t>(a_->pending.size());
    char num[24];
    auto r = std::to_chars(num, num + sizeof num, declared_length_);
    h.Set("Content-Length", std::string_view(num, static_cast<size_t>(r.ptr - num)));
  }
  if (body_allowed_ && !h.Has("Content-Type") && !a_->pending.empty() && te.empty()) {
    h.AddCanonical("Content-Type", DetectContentType(a_->pending));
  }
  if (!h.Has("Date")) h.AddCanonical("Date", DateNow());
  if (!body_allowed_) {
    h.Del("Transfer-Encoding");
    if (status_ == 204) h.Del("Content-Length");
  } else if (declared_length_ < 0 && !head_) {
    if (a_->req.ProtoAtLeast(1, 1) && te.empty()) {
      chunked_ = true;
      h.Set("Transfer-Encoding", "chunked");
    } else if (te.empty() || !EqualFold(te, "chunked")) {
      close_after_ = true;  // the body ends with the connection
    } else {
      chunked_ = true;
    }
  }
  if (HasToken(h.GetCanonical("Connection"), "close")) close_after_ = true;
  if (st_->ShuttingDown()) close_after_ = true;
  if (close_after_) {
    if (!HasToken(h.GetCanonical("Connection"), "close")) h.Set("Connection", "close");
  } else if (a_->req.proto_minor == 0) {
    h.Set("Connection", "keep-alive");
  }
  AppendStatusLine(a_->out, status_);
  // Trailer-prefixed keys are not header fields.
  if (has_trailer_prefix) {
    ::http::Header copy;
    for (size_t i = 0; i < h.Size(); i++) {
      const auto& f = h.At(i);
      if (f.key.size() > kTrailerPrefix.size() && EqualFold(std::string_view(f.key).substr(0, kTrailerPrefix.size()), kTrailerPrefix)) continue;
      if (f.no_values) {
        copy.SetEmpty(f.key);
      } else {
        copy.AddCanonical(f.key, f.value);
      }
    }
    copy.WriteTo(a_->out);
  } else {
    h.WriteTo(a_->out);
  }
  a_->out.append("\r\n", 2);
  if (!a_->pending.empty() && body_allowed_ && !head_) {
    if (chunked_) {
      AppendHex(a_->out, a_->pending.size());
      a_->out.append("\r\n", 2);
      a_->out.append(a_->pending);
      a_->out.append("\r\n", 2);
    } else {
      a_->out.append(a_->pending);
    }
  }
  a_->pending.clear();
}

Result<size_t> Http1Conn::Write(std::string_view data) {
  if (hijacked_) return ErrHijacked();
  if (handler_done_) return errors::New("http: response already finished");
  if (!wrote_header_) WriteHeader(200);
  if (!body_allowed_) return ErrBodyNotAllowed();
  if (data.empty()) return size_t{0};
  const size_t total = data.size();
  written_ += static_cast<int64_t>(data.size());
  if (declared_length_ >= 0 && written_ > declared_length_) {
    written_ -= static_cast<int64_t>(data.size());
    return errors::New("http: wrote more than the declared Content-Length");
  }
  if (!committed_) {
    if (a_->pending.size() + data.size() <= kBodyBufSize) {
      a_->pending.append(data);
      return total;
    }
    if (a_->pending.empty() && !a_->resp_header.Has("Content-Type")) {
      a_->pending.append(data.substr(0, 512));  // for sniffing only
      CommitHeader(false);
      // CommitHeader sent those sniffing bytes as body already.
      data.remove_prefix(std::min<size_t>(512, data.size()));
    } else {
      CommitHeader(false);
    }
  }
  if (head_ || data.empty()) return total;
  if (chunked_) {
    char hdr[24];
    auto r = std::to_chars(hdr, hdr + sizeof hdr - 2, data.size(), 16);
    *r.ptr++ = '\r';
    *r.ptr++ = '\n';
    std::string_view chunk_head(hdr, static_cast<size_t>(r.ptr - hdr));
    if (a_->out.size() + data.size() < kOutFlushSize) {
      a_->out.append(chunk_head);
      a_->out.append(data);
      a_->out.append("\r\n", 2);
    } else if (Error e = WriteOut(chunk_head, data, "\r\n")) {
      return e;
    }
  } else if (a_->out.size() + data.size() < kOutFlushSize) {
    a_->out.append(data);
  } else if (Error e = WriteOut(data)) {
    return e;
  }
  return total;
}

Error Http1Conn::FlushError() {
  if (hijacked_) return ErrHijacked();
  if (!wrote_header_) WriteHeader(200);
  if (!committed_) CommitHeader(false);
  return WriteOut();
}

Result<Hijacked> Http1Conn::Hijack() {
  if (hijacked_) return ErrHijacked();
  if (handler_done_) return errors::New("http: Hijack called after ServeHTTP finished");
  if (wrote_header_ && !committed_) CommitHeader(false);
  if (Error e = WriteOut()) return e;
  hijacked_ = true;
  Hijacked h;
  h.conn = conn_;
  if (rpos_ < rend_) h.buffered.assign(a_->buf.get() + rpos_, rend_ - rpos_);
  rpos_ = rend_ = 0;
  (void)conn_->SetDeadline(net::Deadline{});
  net::IdlePoller::Default().Forget(this);  // the socket stays open elsewhere
  {
    std::lock_guard lock(st_->mu);
    registered_closed_ = true;
    st_->conns.erase(shared_from_this());
  }
  SetState(ConnState::kHijacked);
  return h;
}

}  // namespace

// ---- Server ----

Server::Server() : st_(std::make_shared<State>()) { st_->owner = this; }

Server::~Server() {
  Close();
  // Connection tasks read this object's fields; they end soon after Close
  // (a handler that never returns keeps us here).
  st_->WaitTasks();
}

Error Server::Serve(std::shared_ptr<net::Listener> listener) {
  {
    std::lock_guard lock(st_->mu);
    if (st_->shutting) return ErrServerClosed();
    st_->listeners.insert(listener);
  }
  auto forget = [&] {
    std::lock_guard lock(st_->mu);
    st_->listeners.erase(listener);
  };
  // Backs off after an accept error (out of descriptors) instead of spinning.
  int backoff_ms = 0;
  auto back_off = [&](const Error& err) {
    backoff_ms = backoff_ms == 0 ? 5 : std::min(backoff_ms * 2, 1000);
    st_->Log(text::Sprintf("http: Accept error: %v; retrying in %dms", err, backoff_ms));
    (void)context::Sleep(context::Background(), timeutil::Millisecond * backoff_ms);
  };
  // The event loops accept for themselves where the listener lets them: a new
  // connection wakes one idle loop, which serves it from then on.
  const net::Listener::ConnHandler on_conn = [this](std::shared_ptr<net::Conn> c) { ServeConn(std::move(c)); };
  for (;;) {
    Error err = listener->AcceptOnLoops(context::Background(), on_conn);
    if (errors::Is(err, net::ErrLoopAcceptUnsupported())) break;
    if (st_->ShuttingDown()) {
      forget();
      return ErrServerClosed();
    }
    if (errors::Is(err, net::ErrClosed())) {
      forget();
      return err;
    }
    back_off(err);
  }
  for (;;) {
    Result<std::shared_ptr<net::Conn>> c = listener->Accept();
    if (!c.ok()) {
      if (st_->ShuttingDown()) {
        forget();
        return ErrServerClosed();
      }
      if (errors::Is(c.error(), net::ErrClosed())) {
        forget();
        return c.error();
      }
      back_off(c.error());
      continue;
    }
    backoff_ms = 0;
    ServeConn(std::move(*c));
  }
}

void Server::ServeConn(std::shared_ptr<net::Conn> conn) {
  auto hc = std::make_shared<Http1Conn>(st_, std::move(conn));
  {
    std::lock_guard lock(st_->mu);
    if (st_->shutting) {
      hc->ForceClose();
      return;
    }
    st_->conns.insert(hc);
    st_->tasks++;
  }
  if (conn_state) conn_state(hc->conn(), ConnState::kNew);
  if (tls_config) {
    // Off the loops (an accepting thread of its own) the handshake still
    // starts on a pooled thread: a certificate callback may block.
    if (net::IdlePoller::OnLoopThread()) {
      hc->StartTLS();
    } else {
      task::Go([hc] { hc->StartTLS(); });
    }
  } else if (prepare_conn) {
    task::Go([hc] { hc->Prepare(); });
  } else {
    hc->Start();
  }
}

Error Server::Shutdown(const context::Context& ctx) {
  std::vector<std::shared_ptr<net::Listener>> listeners;
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(st_->mu);
    st_->shutting = true;
    st_->in_shutdown.store(true, std::memory_order_release);
    listeners.assign(st_->listeners.begin(), st_->listeners.end());
    hooks = st_->on_shutdown;
  }
  for (auto& fn : hooks) task::Go(fn);
  Error err;
  for (auto& l : listeners) {
    if (Error e = l->Close(); e && !errors::Is(e, net::ErrClosed()) && !err) err = e;
  }
  // Poll with a growing interval, as idle connections close and active ones finish.
  int64_t interval_ms = 1;
  for (;;) {
    std::vector<std::shared_ptr<Http1Conn>> conns;
    {
      std::lock_guard lock(st_->mu);
      conns.assign(st_->conns.begin(), st_->conns.end());
    }
    for (auto& c : conns) c->CloseIfIdle(true);
    bool done;
    {
      std::lock_guard lock(st_->mu);
      done = st_->conns.empty();
    }
    if (done) {
      std::vector<Participant> parts;
      {
        std::lock_guard lock(st_->mu);
        parts = st_->participants;
      }
      for (auto& p : parts) {
        if (!p.shutdown) continue;
        if (Error e = p.shutdown(ctx); e && !err) err = e;
      }
      return err;
    }
    if (ctx.WaitFor(timeutil::Millisecond * interval_ms)) return ctx.Err();
    interval_ms = std::min<int64_t>(interval_ms * 2, 500);
  }
}

Error Server::Close() {
  std::vector<std::shared_ptr<net::Listener>> listeners;
  std::vector<std::shared_ptr<Http1Conn>> conns;
  std::vector<Participant> parts;
  {
    std::lock_guard lock(st_->mu);
    st_->shutting = true;
    st_->in_shutdown.store(true, std::memory_order_release);
    listeners.assign(st_->listeners.begin(), st_->listeners.end());
    conns.assign(st_->conns.begin(), st_->conns.end());
    parts = st_->participants;
  }
  Error err;
  for (auto& l : listeners) {
    if (Error e = l->Close(); e && !errors::Is(e, net::ErrClosed()) && !err) err = e;
  }
  for (auto& c : conns) {
    if (!c->CloseIfIdle()) c->ForceClose();
  }
  for (auto& p : parts) {
    if (p.close) p.close();
  }
  return err;
}

void Server::SetKeepAlivesEnabled(bool on) { st_->keep_alives.store(on); }

void Server::AddParticipant(Participant p) {
  std::lock_guard lock(st_->mu);
  st_->participants.push_back(std::move(p));
}

void Server::RegisterOnShutdown(std::function<void()> fn) {
  std::lock_guard lock(st_->mu);
  st_->on_shutdown.push_back(std::move(fn));
}

int64_t Server::ConnCount() const {
  std::lock_guard lock(st_->mu);
  return static_cast<int64_t>(st_->conns.size());
}

}  // namespace http
