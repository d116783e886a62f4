// Protocol switches: an upstream's 101 turns the client side into a raw stream
// (the HTTP/1.1 connection taken over, or the request stream of an HTTP/2
// extended CONNECT), and two copy tasks carry bytes both ways until one side
// ends, the stream timeout passes or the configuration is unloaded. On an
// event loop, between two plain sockets, the request's own fiber copies both
// ways; other streams on a loop have a fiber per direction, parked between
// messages; otherwise (an HTTP/2 stream, no loop) they run on threads.

#include <openssl/rand.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

#include "modules/quarnhttp/idle_timeout.h"
#include "modules/quarnhttp/request_state.h"
#include "modules/quarnhttp/reverseproxy/reverseproxy.h"
#include "modules/quarnhttp/reverseproxy/upgrade.h"
#include "platform/errors/errorf.h"
#include "platform/http/token.h"
#include "platform/net/socket.h"
#include "platform/task/blocking.h"
#include "platform/task/fiber.h"
#include "platform/task/pool.h"
#include "platform/task/timer.h"
#include "platform/text/base64.h"
#include "quarn/fatal.h"

namespace reverseproxy {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kExtendedConnectVar[] = "extended_connect_websocket_body";

const char* const kWebSocketSpellings[][2] = {{"Sec-Websocket-Accept", "Sec-WebSocket-Accept"},
                                              {"Sec-Websocket-Extensions", "Sec-WebSocket-Extensions"},
                                              {"Sec-Websocket-Key", "Sec-WebSocket-Key"},
                                              {"Sec-Websocket-Protocol", "Sec-WebSocket-Protocol"},
                                              {"Sec-Websocket-Version", "Sec-WebSocket-Version"}};

// The client's request stream of an extended CONNECT, kept in a request variable
// until the upstream's answer is known.
class extendedConnectBody final : public quarn::TextValue {
 public:
  explicit extendedConnectBody(std::shared_ptr<http::Body> b) : body(std::move(b)) {}
  std::string String() const override { return "extended CONNECT request stream"; }
  std::shared_ptr<http::Body> body;
};

// Reports of the two copy tasks and the stream timer. Two slots: both tasks can
// report and end even when the waiting side no longer listens. The waiter is
// a thread or a fiber (which parks).
class streamEvents {
 public:
  // A copy task's last act: it touches nothing of the stream's afterwards.
  void Report(Error e) {
    std::lock_guard lk(mu_);
    reports_.push_back(std::move(e));
    ended_++;
    cond_.NotifyAll();
  }
  void TimedOut() {
    std::lock_guard lk(mu_);
    timedOut_ = true;
    cond_.NotifyAll();
  }
  // (report, false) for a copy task's report; ({}, true) when the timer fired.
  std::pair<Error, bool> Next() {
    std::unique_lock lk(mu_);
    while (!timedOut_ && reports_.empty()) cond_.Wait(lk);
    if (timedOut_) return {Error{}, true};
    Error e = std::move(reports_.front());
    reports_.pop_front();
    return {std::move(e), false};
  }
  // Waits until n copy tasks have reported.
  void WaitEnded(int n) {
    std::unique_lock lk(mu_);
    while (ended_ < n) cond_.Wait(lk);
  }

 private:
  std::mutex mu_;
  task::FiberCond cond_;
  std::deque<Error> reports_;
  int ended_ = 0;
  bool timedOut_ = false;
};

const Error& errCopyDone() {
  static const Error e = errors::New("hijacked connection copy complete");
  return e;
}

// Copies from one side to the other through its own buffer; writes to each side
// go through that side's lock, which the graceful close frames take too, and
// note the frames written.
void copyStream(net::Conn& from, net::Conn& to, sideWriter& toSide, size_t bufSize, streamEvents& ev) {
  std::unique_ptr<char[]> buf(new char[bufSize]);
  Error err;
  for (;;) {
    // A read that emptied the socket: the next bytes are announced, so wait
    // for them instead of trying a read that finds nothing.
    if (from.Drained()) {
      if (Error we = from.WaitReadable()) {
        if (!errors::Is(we, net::ErrEOF())) err = we;
        break;
      }
    }
    auto r = from.Read(buf.get(), bufSize);
    if (!r.ok()) {
      if (!errors::Is(r.error(), net::ErrEOF())) err = r.error();
      break;
    }
    if (*r == 0) continue;
    // A close frame written from elsewhere holds the lock only for that write.
    std::lock_guard lk(toSide.mu);
    size_t off = 0;
    while (off < *r) {
      auto wr = to.Write(buf.get() + off, *r - off);
      if (!wr.ok()) {
        err = wr.error();
        break;
      }
      if (toSide.track) toSide.frames.Feed(reinterpret_cast<const uint8_t*>(buf.get() + off), *wr);
      off += *wr;
    }
    if (err) break;
  }
  if (err) {
    ev.Report(std::move(err));
    return;
  }
  // A clean end: half-close the other side so the other direction goes on; a side
  // that cannot half-close ends the stream.
  Error ce = to.CloseWrite();
  ev.Report(ce ? errCopyDone() : Error{});
}

// Both directions between two plain sockets on the calling fiber (side 0 the
// client, side 1 the upstream): each wake-up reads what came in and writes it
// on at once, without a task per direction. A side that takes no more keeps
// the rest, and its source is not read until it has taken it. Gives the first
// failure (an end that cannot be passed on as a half-close is errCopyDone),
// none when both directions ended; *timedOut past the deadline.
Error copyDuplex(net::SocketDuplex& dx, sideWriter* const toSide[2], size_t bufSize, net::Deadline deadline,
                 bool* timedOut) {
  using DX = net::SocketDuplex;
  struct Direction {
    std::unique_ptr<char[]> buf;
    size_t start = 0, end = 0;  // held for the other side
    bool eof = false;
    bool done = false;
  } dirs[2];
  for (auto& d : dirs) d.buf.reset(new char[bufSize]);
  // Whether each side may have input, or room: assumed until a call says no.
  bool readable[2] = {true, true};
  bool writable[2] = {true, true};
  // Moves what side `from` has to the other until one of them says no more.
  auto pump = [&](int from) -> Error {
    Direction& d = dirs[from];
    const int to = 1 - from;
    while (!d.done) {
      if (d.start == d.end) {
        if (d.eof) {
          // A clean end: half-close the other side so the other direction goes
          // on; a side that cannot half-close ends the stream.
          d.done = true;
          if (dx.CloseWrite(to)) return errCopyDone();
          break;
        }
        if (!readable[from]) break;
        auto r = dx.Recv(from, d.buf.get(), bufSize);
        if (!r.ok()) {
          if (!errors::Is(r.error(), net::ErrEOF())) return r.error();
          d.eof = true;
          continue;
        }
        // A short read emptied the socket: what comes next is announced.
        if (*r < bufSize) readable[from] = false;
        if (*r == 0) break;
        d.start = 0;
        d.end = *r;
      }
      if (!writable[to]) break;
      // A close frame written from elsewhere holds the lock only for that write.
      sideWriter& w = *toSide[to];
      std::lock_guard lk(w.mu);
      auto r = dx.Send(to, d.buf.get() + d.start, d.end - d.start);
      if (!r.ok()) return r.error();
      if (w.track) w.frames.Feed(reinterpret_cast<const uint8_t*>(d.buf.get() + d.start), *r);
      d.start += *r;
      if (d.start < d.end) writable[to] = false;
    }
    return {};
  };
  unsigned fired = DX::kRead0 | DX::kRead1;
  for (;;) {
    // Input moves on; room on a side lets what the other direction holds go.
    for (int side = 0; side < 2; side++) {
      if (fired & DX::ReadBit(side)) readable[side] = true;
      if (fired & DX::WriteBit(side)) writable[side] = true;
    }
    for (int from = 0; from < 2; from++) {
      if (fired & (DX::ReadBit(from) | DX::WriteBit(1 - from))) {
        if (Error e = pump(from)) return e;
      }
    }
    unsigned want = 0;
    for (int from = 0; from < 2; from++) {
      const Direction& d = dirs[from];
      if (!d.done) want |= d.start < d.end ? DX::WriteBit(1 - from) : DX::ReadBit(from);
    }
    if (want == 0) return {};
    if (Error e = dx.Wait(want, deadline, &fired)) {
      if (!net::IsTimeout(e)) return e;
      *timedOut = true;
      return {};
    }
  }
}

}  // namespace

// ---- the client side of an extended CONNECT stream ----

h2ReadWriteCloser::h2ReadWriteCloser(std::shared_ptr<http::Body> body, http::ResponseWriter& w, net::Addr local,
                                     net::Addr remote)
    : body_(std::move(body)), w_(w), local_(std::move(local)), remote_(std::move(remote)) {}

Result<size_t> h2ReadWriteCloser::Read(char* buf, size_t len) {
  if (closed_.load()) return net::ErrClosed();
  return body_->Read(buf, len);
}

Result<size_t> h2ReadWriteCloser::Write(const char* buf, size_t len) {
  writing_.store(true);
  struct Clear {
    std::atomic<bool>& f;
    ~Clear() { f.store(false); }
  } clear{writing_};
  if (closed_.load()) return net::ErrClosed();
  auto r = w_.Write(std::string_view(buf, len));
  if (!r.ok()) return r.error();
  if (Error e = http::ResponseController(w_).Flush()) return e;
  return *r;
}

Error h2ReadWriteCloser::Close() {
  if (closed_.exchange(true)) return {};
  Error e = body_->Close();
  // A write blocked on the peer's window would hold the stream open: cut it. A
  // write already done (a close frame) is left to go out before the stream ends.
  if (writing_.load()) (void)http::ResponseController(w_).SetWriteDeadline(net::Clock::now());
  return e;
}

Error h2ReadWriteCloser::CloseWrite() { return errors::New("half-close not supported on an HTTP/2 stream"); }

Error h2ReadWriteCloser::SetDeadline(net::Deadline t) {
  Error r = SetReadDeadline(t);
  Error w = SetWriteDeadline(t);
  return r ? r : w;
}

Error h2ReadWriteCloser::SetReadDeadline(net::Deadline t) { return http::ResponseController(w_).SetReadDeadline(t); }

Error h2ReadWriteCloser::SetWriteDeadline(net::Deadline t) {
  return http::ResponseController(w_).SetWriteDeadline(t);
}

// ---- the request side ----

bool isExtendedConnectWebsocket(const http::Request& r) {
  return (r.proto_major == 2 || r.proto_major == 3) && r.method == "CONNECT" &&
         r.header.Get(":protocol") == "websocket";
}

std::string newWebSocketKey() {
  unsigned char key[16];
  if (RAND_bytes(key, sizeof key) != 1) quarn::Fatal("drawing a WebSocket key failed");
  return text::Base64StdEncode(std::string_view(reinterpret_cast<const char*>(key), sizeof key));
}

void toUpgradeRequest(http::Request& r) {
  r.header.Del(":protocol");
  // The stream is the client connection from now on: the server's idle deadlines
  // for reading a request body do not apply to it, as they do not to a connection
  // taken over.
  std::shared_ptr<http::Body> stream = r.body;
  if (auto* idle = dynamic_cast<quarnhttp::IdleTimeoutReader*>(stream.get())) stream = idle->Inner();
  quarnhttp::SetVar(r, kExtendedConnectVar, std::shared_ptr<const quarn::TextValue>(
                                                std::make_shared<extendedConnectBody>(std::move(stream))));
  r.body = http::NoBody::Instance();
  r.content_length = 0;
  r.header.Del("Content-Length");
  r.method = "GET";
  r.header.Set("Upgrade", "websocket");
  r.header.Set("Connection", "Upgrade");
  r.header.Set("Sec-WebSocket-Key", newWebSocketKey());
}

void applyWebSocketSpellings(http::Header& h) {
  for (const auto& sp : kWebSocketSpellings) {
    if (!h.Has(sp[0])) continue;
    auto vals = h.Values(sp[0]);
    h.Del(sp[0]);
    for (const auto& v : vals) h.AddCanonical(sp[1], v);
  }
}

bool validUpgradeProtocol(std::string_view p) {
  for (char c : p) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7E) return false;
  }
  return true;
}

// ---- the upgrade itself ----

void Handler::handleUpgradeResponse(const logger::Logger& log, task::WaitGroup& wg, http::ResponseWriter& w,
                                    http::Request& req, http::Response& res) {
  std::string requested = upgradeType(req.header);
  std::string offered = upgradeType(res.header);
  std::shared_ptr<net::Conn> client;
  // Until streaming starts, a stop closes what was obtained.
  bool streaming = false;
  struct EarlyCleanup {
    bool& streaming;
    http::Response& res;
    std::shared_ptr<net::Conn>& client;
    ~EarlyCleanup() {
      if (streaming) return;
      if (res.body) (void)res.body->Close();
      if (client) (void)client->Close();
    }
  } early{streaming, res, client};

  if (!validUpgradeProtocol(offered)) {
    log.Debug("backend tried to switch to invalid protocol", logger::String("backend_upgrade", offered));
    return;
  }
  if (!http::EqualFold(requested, offered)) {
    log.Debug("backend tried to switch to unexpected protocol via Upgrade header",
              logger::String("backend_upgrade", offered), logger::String("requested_upgrade", requested));
    return;
  }
  auto up = std::dynamic_pointer_cast<net::Conn>(res.body);
  if (!up) {
    log.Error("internal error: 101 switching protocols response with non-writable body");
    return;
  }

  copyHeader(w.Header(), res.header);
  applyWebSocketSpellings(w.Header());

  std::string buffered;
  std::shared_ptr<http::Body> h2Body;
  if (const quarn::AnyValue* v = quarnhttp::GetVar(req, kExtendedConnectVar)) {
    if (const auto* tv = v->As<std::shared_ptr<const quarn::TextValue>>()) {
      if (auto* ecb = dynamic_cast<const extendedConnectBody*>(tv->get())) h2Body = ecb->body;
    }
  }
  if (h2Body) {
    req.body = h2Body;
    w.Header().Del("Upgrade");
    w.Header().Del("Connection");
    w.Header().Del("Sec-WebSocket-Accept");
    w.WriteHeader(200);
    log.Debug("upgrading connection", logger::Int("http_version", 2));
    http::ResponseController rc(w);
    if (Error e = rc.Flush()) {
      logger_.Error("failed to flush http2 websocket response", logger::Err(e));
      return;
    }
    // From here the stream is the client connection, as a connection taken over
    // is: bytes go to the protocol's own writer, past the wrappers of the road
    // (their idle deadlines, recorders, encoders), and only stream_timeout bounds
    // its life.
    http::ResponseWriter* stream = &w;
    for (int depth = 0; depth < 1000; depth++) {
      auto* u = dynamic_cast<http::Unwrapper*>(stream);
      http::ResponseWriter* next = u ? u->Unwrap() : nullptr;
      if (!next) break;
      stream = next;
    }
    http::ResponseController src(*stream);
    (void)src.SetReadDeadline(net::Deadline{});
    (void)src.SetWriteDeadline(net::Deadline{});
    client = std::make_shared<h2ReadWriteCloser>(h2Body, *stream, net::Addr{"tcp", req.local_addr},
                                                 net::Addr{"tcp", req.remote_addr});
  } else {
    w.WriteHeader(res.status_code);
    log.Debug("upgrading connection", logger::Int("http_version", req.proto_major));
    auto* hj = http::FindWriterFeature<http::Hijacker>(w);
    if (!hj) {
      logger_.Error("can't switch protocols using non-Hijacker ResponseWriter",
                    logger::String("type", "http.ResponseWriter"));
      return;
    }
    auto hijacked = hj->Hijack();
    if (!hijacked.ok()) {
      logger_.Error("hijack failed on protocol switch", logger::Err(hijacked.error()));
      return;
    }
    client = hijacked->conn;
    buffered = std::move(hijacked->buffered);
  }

  // The backend closer: the request's end closes the upstream connection.
  auto closerId = req.ctx.AfterFunc([up] { (void)up->Close(); });
  struct BackendCloser {
    const context::Context& ctx;
    context::Context::CallbackId id;
    std::shared_ptr<net::Conn> up;
    ~BackendCloser() {
      if (id) ctx.StopAfterFunc(id);
      (void)up->Close();
    }
  } backendCloser{req.ctx, closerId, up};

  streaming = true;
  const auto started = Clock::now();

  // Bytes the client sent after its request, before the switch.
  if (!buffered.empty()) {
    size_t off = 0;
    while (off < buffered.size()) {
      auto wr = up->Write(buffered.data() + off, buffered.size() - off);
      if (!wr.ok()) {
        log.Debug("backConn write failed", logger::Err(wr.error()));
        (void)client->Close();
        return;
      }
      off += *wr;
    }
  }

  // Writes towards each side go through one lock, and for a WebSocket the frames
  // written are followed, so that a close frame sent on unload goes between two
  // frames a copy task writes, never inside one.
  const bool websocket = isWebsocket(req);
  auto clientW = std::make_shared<sideWriter>();
  auto upW = std::make_shared<sideWriter>();
  clientW->track = upW->track = websocket;
  std::function<void()> unregisterClient, unregisterUp;
  if (connections_) {
    ConnRegistry::GracefulClose closeClient, closeUp;
    if (websocket) {
      closeClient = [c = client.get(), clientW](net::Deadline dl) {
        return writeCloseBetweenFrames(*c, *clientW, false, dl);
      };
      closeUp = [u = up.get(), upW](net::Deadline dl) { return writeCloseBetweenFrames(*u, *upW, true, dl); };
    }
    unregisterClient = connections_->Register(client, std::move(closeClient));
    unregisterUp = connections_->Register(up, std::move(closeUp));
  }

  size_t bufSize = StreamBufferSize > 0 ? static_cast<size_t>(StreamBufferSize) : 32 * 1024;
  const net::Deadline streamEnd =
      StreamTimeout.ns > 0 ? started + std::chrono::nanoseconds(StreamTimeout.ns) : net::Deadline{};

  // Two plain sockets on an event loop: this fiber copies both ways itself,
  // woken by either side (the stream timeout is its wait's deadline).
  net::SocketDuplex duplex;
  net::SocketConn* clientSock = client->PlainSocket();
  net::SocketConn* upSock = up->PlainSocket();
  if (clientSock && upSock && duplex.Hold(*clientSock, *upSock)) {
    bool timedOut = false;
    sideWriter* const toSide[2] = {clientW.get(), upW.get()};
    Error err = copyDuplex(duplex, toSide, bufSize, streamEnd, &timedOut);
    duplex.Release();
    if (timedOut) {
      log.Debug("stream timed out", logger::Time("timeout", std::chrono::system_clock::now()));
    } else if (err) {
      log.Debug("streaming error", logger::Err(err));
    }
    if (unregisterUp) unregisterUp();
    if (unregisterClient) unregisterClient();
    (void)client->Close();
    log.Debug("connection closed", logger::Duration("duration", timeutil::Duration(Clock::now() - started)));
    return;  // backendCloser closes the upstream connection
  }

  auto events = std::make_shared<streamEvents>();
  bool hasTimer = StreamTimeout.ns > 0;
  task::TimerId streamTimer = 0;
  if (hasTimer) {
    streamTimer = task::AfterAt(streamEnd, [events] { events->TimedOut(); });
  }

  // On an event loop, with both sides fit for it, each copy is a fiber of this
  // thread: it parks between messages and the loop wakes it, no thread per
  // direction. Otherwise (or when no stack can be had) a copy runs on a thread.
  const bool fibers = task::FiberCanYield() && client->DuplexOnFibers() && up->DuplexOnFibers();
  int onFibers = 0;
  auto toUp = [client, up, upW, bufSize, events] { copyStream(*client, *up, *upW, bufSize, *events); };
  auto toClient = [client, up, clientW, bufSize, events] { copyStream(*up, *client, *clientW, bufSize, *events); };
  if (fibers && task::GoOnFiber(toUp)) {
    onFibers++;
  } else {
    wg.Add(1);
    task::Go([toUp, &wg] {
      toUp();
      wg.Done();
    });
  }
  if (fibers && task::GoOnFiber(toClient)) {
    onFibers++;
  } else {
    wg.Add(1);
    task::Go([toClient, &wg] {
      toClient();
      wg.Done();
    });
  }
  // With both copies on threads this request waits as a thread does (its
  // fiber, if any, blocks and hands the loop off); a copy on this thread's
  // fibers needs the thread: the request parks instead.
  std::optional<task::NoFiberYield> blockAsThread;
  if (onFibers == 0) blockAsThread.emplace();

  for (int i = 0; i < 2; i++) {
    auto [err, timedOut] = events->Next();
    if (timedOut) {
      log.Debug("stream timed out", logger::Time("timeout", std::chrono::system_clock::now()));
      break;
    }
    if (err) {
      log.Debug("streaming error", logger::Err(err));
      break;
    }
  }

  if (hasTimer) task::StopTimer(streamTimer);
  if (unregisterUp) unregisterUp();
  if (unregisterClient) unregisterClient();
  (void)client->Close();
  log.Debug("connection closed", logger::Duration("duration", timeutil::Duration(Clock::now() - started)));
  if (onFibers > 0) {
    // The copies on fibers end (both sides closed wakes them) before the
    // request does, as wg has the ones on threads end before it returns.
    (void)up->Close();
    events->WaitEnded(2);
  }
  // backendCloser closes the upstream connection on return.
}

}  // namespace reverseproxy
