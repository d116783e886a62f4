#include "platform/http/h1_conn.h"

#include <sys/ioctl.h>

#include <exception>

#include "platform/errors/errorf.h"
#include "platform/http/h2_server.h"
#include "platform/task/fiber.h"
#include "platform/task/pool.h"
#include "platform/text/format.h"

namespace http::h1 {

namespace {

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
    // What the request holds of others goes now; its strings are cleared (and
    // kept) by the next StartRequest.
    a->req.body.reset();
    a->req.tls.reset();
    a->req.ctx = context::Context();
    a->resp_header.Clear();
    a->pending.clear();
    a->out.clear();
    a->trailers.clear();
    a->err = Error();
    a->body.reset();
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

}  // namespace

Http1Conn::~Http1Conn() {
  // Closed by now, or handed over (Hijack and HandedOver forgot it first).
  net::EventLoops::Default().ForgetClosing(this);
  if (a_) Actives().Put(a_);
}

void Http1Conn::SetState(ConnState s) {
  state_.store(s, std::memory_order_release);
  if (srv_.conn_state) srv_.conn_state(accepted(), s);
}

bool Http1Conn::OnOtherFiber() const {
  const task::Fiber* f = task::CurrentFiber();
  return f != nullptr && handler_fiber_ != nullptr && f != handler_fiber_;
}

void Http1Body::LockBesideReader() {
  if (mu_.try_lock()) return;
  // The handler has returned: this fiber holds nothing a neighbour could
  // need while it lets the loop run.
  task::FiberYieldScope may_yield;
  while (!mu_.try_lock()) {
    if (!task::FiberCanYield()) {
      mu_.lock();
      return;
    }
    task::FiberYieldNow();
  }
}

bool Http1Conn::Fill(bool wait) {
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
      a_->err = errors::New("http: buffer full");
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
  if (!duplex_.load(std::memory_order_relaxed) && !a_->out.empty() && !OnOtherFiber()) {
    // Never wait for input while holding output the peer may be waiting for
    // (in full duplex the output is the writer's, who flushes it; so it is
    // for a body read on a fiber beside the handler's, which may be parked in
    // a write of that output).
    if (Error e = WriteOut()) {
      a_->err = e;
      return false;
    }
  }
  size_t want = a_->buf_cap - rend_;
  Result<size_t> n = wait ? conn_->Read(a_->buf.get() + rend_, want) : conn_->ReadAvailable(a_->buf.get() + rend_, want);
  if (!n.ok()) {
    a_->err = n.error();
    return false;
  }
  rend_ += *n;
  drained_ = conn_->Drained();
  return *n > 0;
}

void Http1Conn::CompactBuf() {
  if (rpos_ == 0) return;
  std::memmove(a_->buf.get(), a_->buf.get() + rpos_, rend_ - rpos_);
  rend_ -= rpos_;
  rpos_ = 0;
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
  net::EventLoops::Default().ForgetClosing(this);
  conn_->Close();
  {
    std::lock_guard lock(st_->mu);
    if (registered_closed_) return;
    registered_closed_ = true;
    st_->conns.erase(shared_from_this());
  }
  SetState(ConnState::kClosed);
}

void Http1Conn::ForceClose() {
  if (net::EventLoops::Default().Cancel(this)) {
    auto self = std::move(self_);
    CloseConn();
    st_->TaskDone();
    return;
  }
  conn_->Close();
}

bool Http1Conn::CloseIfIdle(bool spare_young) {
  // Claim the idle (or never used) connection; its own thread claims it back
  // with the same exchange when a request arrives, so an active request is
  // never cut.
  ConnState expected = state_.load(std::memory_order_acquire);
  if (expected == ConnState::kClosed) {
    // Claimed by an earlier call while its thread was about to park: that
    // thread parked it after all, so finish it here.
    if (!net::EventLoops::Default().Cancel(this)) return false;
    auto self = std::move(self_);
    CloseConn();
    st_->TaskDone();
    return true;
  }
  if (expected != ConnState::kIdle && expected != ConnState::kNew) return false;
  if (spare_young && expected == ConnState::kNew && Young()) return false;
  if (!state_.compare_exchange_strong(expected, ConnState::kClosed)) return false;
  if (net::EventLoops::Default().Cancel(this)) {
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

void Http1Conn::Setup(bool after_loop_handshake) {
  // Not yet in the loop (its first registration reports input already there),
  // or the loop ran the handshake and the connection knows what its last read left.
  drained_ = !after_loop_handshake || conn_->Drained();
  sniff_preface_ = srv_.h2_prior_knowledge && !(wrapped_ && wrapped_->tls_state);
  conn_ctx_ = srv_.base_context;
  if (srv_.conn_context) conn_ctx_ = srv_.conn_context(conn_ctx_, *conn_);
}

net::Deadline Http1Conn::FirstDeadline() const {
  return After(srv_.read_header_timeout.ns > 0 ? srv_.read_header_timeout : srv_.read_timeout);
}

void Http1Conn::Start() {
  Setup(false);
  if (!ParkUntil(FirstDeadline())) {
    // Input is waiting: the loop still wakes it (its registration reported
    // the input), so park it unconditionally.
    drained_ = true;
    (void)ParkUntil(FirstDeadline());
  }
}

void Http1Conn::HandedOver(bool closed) {
  // Closed or taken over by another protocol (after_handshake has taken the
  // socket out of the loop before).
  {
    std::lock_guard lock(st_->mu);
    registered_closed_ = true;
    st_->conns.erase(shared_from_this());
  }
  if (closed) SetState(ConnState::kClosed);
  st_->TaskDone();
}

bool Http1Conn::RunConnHook(const std::function<bool(std::shared_ptr<net::Conn>&, ConnInfo&)>& hook) {
  ConnInfo info;
  info.tls = wrapped_->tls_state;
  info.accepted = wrapped_->accepted;
  std::shared_ptr<net::Conn> c = conn_;
  if (!hook(c, info)) {
    HandedOver(info.closed);
    return false;
  }
  conn_ = std::move(c);
  wrapped_->tls_state = std::move(info.tls);
  return true;
}

void Http1Conn::StartTLS() {
  wrapped_ = std::make_unique<Wrapped>();
  wrapped_->accepted = conn_;
  conn_ = tls::Server(conn_, srv_.tls_config);
  wrapped_->handshake_deadline = FirstDeadline();
  ContinueHandshake();
}

void Http1Conn::ContinueHandshake() {
  // conn_ is the TLS connection StartTLS made until after_handshake runs.
  tls::Conn& t = static_cast<tls::Conn&>(*conn_);
  handshaking_ = true;
  while (t.HandshakeStep() == tls::Conn::HandshakeProgress::kWantRead) {
    if (ParkUntil(wrapped_->handshake_deadline)) return;  // parked (or ended)
  }
  handshaking_ = false;
  if (t.Handshake()) {
    CloseConn();
    st_->TaskDone();
    return;
  }
  wrapped_->tls_state = std::make_shared<const tls::ConnectionState>(t.GetConnectionState());
  if (srv_.after_handshake) {
    // The hook may hand the socket to another thread, which may close it at
    // once: leave the loop before (serving on re-registers it).
    net::EventLoops::Default().Forget(this);
    if (!RunConnHook(srv_.after_handshake)) return;
  }
  Setup(true);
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
  wrapped_ = std::make_unique<Wrapped>();
  wrapped_->accepted = conn_;
  if (!RunConnHook(srv_.prepare_conn)) return;
  Setup(false);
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
    if (next == Next::kDone || next == Next::kHandedOver) {
      Actives().Put(a_);
      a_ = nullptr;
      if (next == Next::kDone) st_->TaskDone();  // HandedOver did
      return;
    }
    if (conn_->HasBuffered()) continue;  // input already above the socket
    if (next == Next::kParkHeader) {
      if (ParkUntil(a_->header_deadline)) return;
      continue;
    }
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
  auto& poller = net::EventLoops::Default();
  // The loop announces input that arrives from now on; input left behind by
  // the last read must be looked for here.
  if (!drained_ && net::EventLoops::InputWaiting(fd)) return false;
  if (a_ && rpos_ == rend_ && !header_parked_) {
    Actives().Put(a_);  // idle connections hold no request state
    a_ = nullptr;
    rpos_ = rend_ = 0;
  }
  idle_deadline_ = dl;
  self_ = shared_from_this();
  if (net::EventLoops::ArmResult r = poller.ArmUntilParked(this, fd, dl); r != net::EventLoops::ArmResult::kParked) {
    self_.reset();
    if (r == net::EventLoops::ArmResult::kPending) {
      // Input came while the connection was out: the next read must take it,
      // since the loop will not announce it again.
      drained_ = false;
      return false;
    }
    CloseConn();
    st_->TaskDone();
    return true;
  }
  // The caller holds a reference until it returns, so this object is alive
  // here even if the loop woke it meanwhile.
  if (st_->ShuttingDown()) CloseIfIdle(true);
  return true;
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
  // A request parked mid-header stays active: nobody else claims it.
  bool mine = header_parked_ ? cur == ConnState::kActive
                             : (cur == ConnState::kIdle || first_request) &&
                                   state_.compare_exchange_strong(cur, ConnState::kActive);
  // While shutting down only a young connection's first request, or one
  // whose header is arriving, is still served (then the connection closes).
  if (!readable || !mine || (st_->ShuttingDown() && !(first_request && Young()) && !header_parked_)) {
    CloseConn();
    st_->TaskDone();
    return;
  }
  // A wake-up can be spurious: the first read still ends at the idle deadline
  // (or the header deadline of a first request). Input is there to be read.
  drained_ = false;
  (void)conn_->SetReadDeadline(idle_deadline_);
  Serve();
}

Http1Conn::Next Http1Conn::ServeOne() {
  if (!header_parked_) {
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
    if (srv_.conn_state) srv_.conn_state(accepted(), ConnState::kActive);
    a_->header_deadline = After(srv_.read_header_timeout.ns > 0 ? srv_.read_header_timeout : srv_.read_timeout);
    a_->read_deadline = After(srv_.read_timeout);
    (void)conn_->SetReadDeadline(a_->header_deadline);
    ResetResponse();
    StartRequest();
  }
  header_parked_ = false;
  switch (ReadHeader()) {
    case HeaderRead::kDone:
      return Next::kDone;
    case HeaderRead::kWait:
      header_parked_ = true;
      return Next::kParkHeader;
    case HeaderRead::kHandOver: {
      std::shared_ptr<net::Conn> c = NewReplayConn(conn_, std::string(a_->buf.get() + rpos_, rend_ - rpos_));
      rpos_ = rend_ = 0;
      // The new owner may close the socket at once: leave the loop first.
      net::EventLoops::Default().Forget(this);
      HandedOver(false);
      srv_.h2_prior_knowledge(std::move(c), conn_);
      return Next::kHandedOver;
    }
    case HeaderRead::kReady:
      break;
  }
  if (st_->ShuttingDown() || !st_->keep_alives.load(std::memory_order_relaxed)) a_->req.close = true;
  close_after_ = a_->req.close;
  head_ = a_->req.method == "HEAD";
  // Asked per request: idle connections keep no copy.
  conn_->RemoteAddrString(a_->req.remote_addr);
  conn_->LocalAddrString(a_->req.local_addr);
  a_->req.tls = wrapped_ ? wrapped_->tls_state : nullptr;
  (void)conn_->SetReadDeadline(a_->read_deadline);
  (void)conn_->SetWriteDeadline(After(srv_.write_timeout));

  if (!a_->parser || a_->parser->is_done()) {
    // One empty body per thread: loop threads would all bump one shared count.
    thread_local const std::shared_ptr<Body> t_no_body = std::make_shared<NoBody>();
    a_->req.body = t_no_body;
  } else {
    a_->body = std::make_shared<Http1Body>(this);
    a_->req.body = a_->body;
    handler_fiber_ = task::CurrentFiber();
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
    st_->Log(text::Sprintf("http: panic serving %s: %s", conn_->RemoteAddr().String(), e.what()));
    aborted = true;
  } catch (...) {
    st_->Log(text::Sprintf("http: panic serving %s: unknown exception", conn_->RemoteAddr().String()));
    aborted = true;
  }
  Uncork();
  {
    std::lock_guard lock(req_mu_);
    req_ctx_ = nullptr;
  }
  a_->req_ctx.Cancel();
  a_->req.ctx = context::Context();
  if (a_->body) {
    a_->body->Detach();  // waits for a read in progress on another thread
    a_->body.reset();
  }
  handler_fiber_ = nullptr;
  duplex_.store(false, std::memory_order_relaxed);  // this thread owns everything again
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

Http1Conn::Next Http1Conn::AfterRequest() {
  if (close_after_ || (a_->parser && !a_->parser->is_done())) {
    (void)WriteLast();
    CloseConn();
    return Next::kDone;
  }
  a_->parser.reset();
  const std::string_view held = body_held_ ? std::string_view(a_->pending) : std::string_view();
  if (a_->out.size() + held.size() >= kOutFlushSize || rpos_ == rend_) {
    Error e = WriteOut(held);
    if (body_held_) {
      a_->pending.clear();
      body_held_ = false;
    }
    if (e) {
      CloseConn();
      return Next::kDone;
    }
  } else if (body_held_) {
    // A pipelined request follows: its response gathers behind this one.
    a_->out.append(held);
    a_->pending.clear();
    body_held_ = false;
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

Result<Hijacked> Http1Conn::Hijack() {
  if (hijacked_) return ErrHijacked();
  if (handler_done_) return errors::New("http: Hijack called after ServeHTTP finished");
  if (wrote_header_ && !committed_) CommitHeader(false);
  if (Error e = WriteOut()) return e;
  Uncork();
  hijacked_ = true;
  Hijacked h;
  h.conn = conn_;
  if (rpos_ < rend_) h.buffered.assign(a_->buf.get() + rpos_, rend_ - rpos_);
  rpos_ = rend_ = 0;
  (void)conn_->SetDeadline(net::Deadline{});
  // The socket stays open elsewhere; still counted in its loop while this
  // request runs on, as what it switched to (an upgraded stream's copies)
  // most often goes on there.
  net::EventLoops::Default().ForgetKeepingCount(this);
  {
    std::lock_guard lock(st_->mu);
    registered_closed_ = true;
    st_->conns.erase(shared_from_this());
  }
  SetState(ConnState::kHijacked);
  return h;
}

}  // namespace http::h1
