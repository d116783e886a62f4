/*
 * Runs many HTTP requests at once over one connection, with nghttp2 doing the HTTP/2 framing. A
 * caller takes a slot with Reserve, and RoundTrip turns it into a stream, queues the frames and
 * waits for the response header. One task reads the socket and feeds nghttp2, whose callbacks fill
 * the Stream objects and wake their waiters; Flush carries queued frames the other way. Body bytes
 * pass through per-stream buffers: PumpBody fills the outgoing one, and the response body drains
 * the incoming one. The session and stream state share one mutex, which must be free when Flush or
 * the pool callback is called.
 */
#include "platform/http/h2_client.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/errors/errorf.h"
#include "platform/http/response.h"
#include "platform/http/token.h"
#include "platform/task/fiber.h"
#include "platform/task/pool.h"
#include "platform/task/timer.h"

namespace http::client_internal {
namespace {

// Also given to nghttp2 in Start, so that its own count of allowed streams and the one in Reserve
// begin from the same number.
constexpr uint32_t kAssumedMaxStreams = 100;  // until the peer's SETTINGS arrive
// A threshold, not a hard cap: the pump adds a whole chunk of up to 16 KiB once the queue is below
// it, so at most 65535 + 16384 = 81919 unsent bytes are held.
constexpr size_t kBodyBuffer = 64 << 10;       // request bytes queued per stream

// Built on first use, so it does not depend on the order in which static objects of different
// source files are initialized.
const Error& ErrConnClosed() {
  static const Error e = errors::New("http2: client connection lost");
  return e;
}
const Error& ErrGoAway() {
  static const Error e = errors::New("http2: server sent GOAWAY and closed the connection");
  return e;
}
const Error& ErrBodyClosed() {
  static const Error e = errors::New("http: read on closed response body");
  return e;
}

// A 1xx response. The reading task queues it on the stream, and RoundTrip hands it to the trace
// hooks on its own thread, with the lock released.
struct Informational {
  int code;
  Header header;
};

struct Stream;
void TakeTrailers(Stream& s);

// State of one exchange, guarded by the connection's mu_. The streams_ map holds it while nghttp2
// may still use it; RoundTrip, the body pump, the cancel callback and the response body hold their
// own references, so it outlives its removal from the map.
struct Stream {
  int32_t id = -1;
  // The response being built; once handed to the caller only a weak link
  // stays (for the trailers): the response's body holds this stream.
  std::shared_ptr<Response> resp;
  std::weak_ptr<Response> handed;
  // Incoming.
  int status = 0;
  Header fields;          // the header block being read
  Header trailers_in;     // handed to the response at the end of its body
  // Size of the current header block only: OnBeginHeaders sets it back to zero, so a 1xx response,
  // the final header and the trailers each get the full limit.
  size_t field_bytes = 0;
  bool headers_done = false;
  bool end_stream = false;
  bool closed = false;
  // Has a meaning only once closed is set.
  uint32_t error_code = 0;
  bool refused = false;    // not processed by the server: may go again
  bool sent = false;       // its HEADERS frame went out
  bool canceled = false;   // we reset it
  Error err;               // ends the exchange with this error
  std::vector<Informational> informational;
  // Received bytes; those from data_pos on are still unread. The flow-control window bounds the
  // buffer, because window is given back only as the reader consumes.
  std::string data;
  size_t data_pos = 0;
  bool body_closed = false;
  // Outgoing body.
  std::string out;
  // Bytes of out before this offset are already copied into frames. The string is cleared only
  // when it is used up, which avoids shifting the rest after each frame.
  size_t out_pos = 0;
  bool body_eof = false;
  bool body_started = false;  // the pump read from the request body
  // nghttp2 found no body bytes and has stopped asking for them; PumpBody must resume the stream
  // after adding some or reaching the end.
  bool deferred = false;
  Header trailers_out;
  bool finished = false;  // the exchange released its slot
  // RoundTrip and PumpBody can wait on this at the same time for different conditions, so it is
  // signalled with notify_all; notify_one could wake the wrong one.
  std::condition_variable cv;
  int64_t max_header = 1 << 20;
};

// mu held, on the reader's thread.
void TakeTrailers(Stream& s) {
  // RoundTrip moves resp out when it delivers the response, so from then on the weak link is the
  // way to it.
  std::shared_ptr<Response> keep = s.resp ? s.resp : s.handed.lock();
  if (!keep) {
    s.trailers_in.Clear();  // nobody holds the response any more
    return;
  }
  Response& r = *keep;
  for (size_t i = 0; i < s.trailers_in.Size(); i++) {
    const Header::Field& f = s.trailers_in.At(i);
    // An announced trailer may have an empty marker under its name. It goes before the first real
    // value; a second value for the same key finds no marker and is added beside the first.
    if (r.trailer.IsEmptyMarker(f.key)) r.trailer.Del(f.key);
    r.trailer.Add(f.key, f.value);
  }
  s.trailers_in.Clear();
}

// Must be owned by a shared_ptr: the read loop, the pump, the waits and the timers all take
// references through shared_from_this or weak_from_this.
class H2ClientConn final : public H2Conn, public std::enable_shared_from_this<H2ClientConn> {
 public:
  H2ClientConn(std::shared_ptr<net::Conn> conn, std::shared_ptr<const tls::ConnectionState> tls,
               const H2Settings& settings, ConnEvent on_event)
      : conn_(std::move(conn)), tls_(std::move(tls)), settings_(settings), on_event_(std::move(on_event)) {}

  // The read loop and the tasks hold a reference while they run, so nobody is inside the session
  // when it is deleted.
  ~H2ClientConn() override {
    if (session_) nghttp2_session_del(session_);
  }

  Error Start();

  // Takes a slot before the request is built, so that concurrent callers cannot overshoot the
  // peer's limit: with a limit of 100, 2 reserved and 98 active streams make it fail. Each success
  // must be followed by one RoundTrip, which gives the reservation back on its way.
  bool Reserve() override {
    std::lock_guard<std::mutex> lk(mu_);
    if (dead_ || goaway_) return false;
    uint32_t limit = MaxStreamsLocked();
    if (static_cast<uint32_t>(reserved_ + active_) >= limit) return false;
    reserved_++;
    // Makes an idle timer that is already running stale, so it will not close the connection under
    // this request.
    idle_gen_++;
    return true;
  }
  int Streams() const override {
    std::lock_guard<std::mutex> lk(mu_);
    return reserved_ + active_;
  }
  bool IsH2() const override { return true; }
  // A connection that got GOAWAY counts as dead here although its running streams may still
  // finish: it takes no new ones.
  bool Dead() const override {
    std::lock_guard<std::mutex> lk(mu_);
    return dead_ || goaway_;
  }
  // Marks the connection dead first, so that Reserve refuses it before the socket goes away.
  // Streams are not touched here; Fail wakes their waiters when the read loop ends on its read
  // error.
  void Close() override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      dead_ = true;
    }
    (void)conn_->Close();
  }

  Result<std::shared_ptr<Response>> RoundTrip(Request& req, const RequestOptions& opt, bool* retryable) override;

  Result<size_t> ReadBody(const std::shared_ptr<Stream>& s, const context::Context& ctx, char* buf, size_t len);
  void CloseBody(const std::shared_ptr<Stream>& s);
  // Gives the stream's slot back, once, however many paths lead here.
  void FinishStream(const std::shared_ptr<Stream>& s, context::Context::CallbackId cancel_id,
                    const context::Context& ctx);

 private:
  // A peer that announces no limit shows up as the largest uint32_t, which the cap turns into
  // 1000; an announced 128 stays 128. Needs mu_, since it reads the session.
  uint32_t MaxStreamsLocked() const {
    uint32_t v = got_settings_ ? nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS)
                               : kAssumedMaxStreams;
    return std::min<uint32_t>(v, 1000);
  }
  void ReadLoop();
  Error Flush();
  void Fail(Error e);
  void PumpBody(std::shared_ptr<Stream> s, std::shared_ptr<Body> body, Request* req, context::Context ctx);
  void ResetStream(const std::shared_ptr<Stream>& s, uint32_t code);
  // Call without mu_ held: the callback belongs to the pool, and if it came back into Reserve,
  // Streams or Dead it would lock mu_ a second time.
  void Notify(bool reusable) {
    if (on_event_) on_event_(this, reusable);
  }

  // nghttp2 calls these from inside its receive and send functions, which run under mu_. They may
  // change stream state and submit frames, but must not lock mu_, call Flush or call Notify; pool
  // events are left in the pending fields instead.
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* ud);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* ud);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* ud);
  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* ud);
  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* ud);
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* f, void* ud);
  static ssize_t ReadRequestBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                                 nghttp2_data_source* src, void* ud);

  // The pointer is borrowed from the map: use it only while mu_ is held, and not after the entry
  // is erased.
  Stream* StreamOf(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  std::shared_ptr<net::Conn> conn_;
  std::shared_ptr<const tls::ConnectionState> tls_;
  H2Settings settings_;
  ConnEvent on_event_;
  mutable std::mutex mu_;  // the session and all stream state
  // Taken before mu_ when both are needed, as in Flush. Held across the socket write, while mu_ is
  // not.
  std::mutex wmu_;         // one writer on the connection at a time
  std::string pending_;    // bytes on their way out (wmu_)
  std::atomic<bool> want_flush_{false};
  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, std::shared_ptr<Stream>> streams_;
  // Slots promised by Reserve whose RoundTrip has not yet submitted a stream.
  int reserved_ = 0;
  // Streams submitted and not yet through FinishStream. It can exceed the size of streams_,
  // because a response whose body is still being read keeps its slot after nghttp2 has closed the
  // stream.
  int active_ = 0;
  bool dead_ = false;
  bool goaway_ = false;
  bool got_settings_ = false;
  std::condition_variable settings_cv_;  // got_settings_ set, or the connection ended
  bool ping_outstanding_ = false;
  // Changes with each reservation and each finished stream; an idle timer compares it with the
  // value it was started with.
  uint64_t idle_gen_ = 0;
  Error dead_err_;
  // Pool events gathered under mu_, delivered after it is released.
  int pending_slots_ = 0;
  bool pending_gone_ = false;
};

int H2ClientConn::OnBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* ud) {
  auto* c = static_cast<H2ClientConn*>(ud);
  if (f->hd.type != NGHTTP2_HEADERS) return 0;
  if (Stream* s = c->StreamOf(f->hd.stream_id)) {
    s->fields.Clear();
    s->field_bytes = 0;
    // Cleared for each block, so a final header that follows a 1xx one must bring its own :status
    // and cannot inherit the old code.
    s->status = 0;
  }
  return 0;
}

int H2ClientConn::OnHeader(nghttp2_session* session, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                           const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
  auto* c = static_cast<H2ClientConn*>(ud);
  if (f->hd.type != NGHTTP2_HEADERS) return 0;
  Stream* s = c->StreamOf(f->hd.stream_id);
  if (!s) return 0;
  std::string_view k(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  // HTTP/2 counts 32 bytes of overhead per field, so ":status: 200" weighs 7 + 3 + 32 = 42. This
  // also bounds a block made of very many tiny fields.
  s->field_bytes += namelen + valuelen + 32;
  if (static_cast<int64_t>(s->field_bytes) > s->max_header) {
    s->err = Errorf("net/http: server response headers exceeded %d bytes; aborted", s->max_header);
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, f->hd.stream_id, NGHTTP2_CANCEL);
    // Ends this stream only; the connection and its other streams go on. The error stored above is
    // what RoundTrip reports.
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  if (k == ":status") {
    int code = 0;
    std::from_chars(v.data(), v.data() + v.size(), code);
    s->status = code;
    return 0;
  }
  // Other pseudo-header fields are not passed on as ordinary ones.
  if (!k.empty() && k[0] == ':') return 0;
  s->fields.Add(k, v);
  return 0;
}

int H2ClientConn::OnFrameRecv(nghttp2_session* session, const nghttp2_frame* f, void* ud) {
  auto* c = static_cast<H2ClientConn*>(ud);
  switch (f->hd.type) {
    case NGHTTP2_HEADERS: {
      Stream* s = c->StreamOf(f->hd.stream_id);
      if (!s) return 0;
      if (!s->headers_done) {
        // An informational response leaves headers_done unset, so the next block is again taken as
        // a response header and not as trailers.
        if (s->status >= 100 && s->status < 200) {
          s->informational.push_back(Informational{s->status, std::move(s->fields)});
          // Puts the moved-from header back into a known empty state before the next block fills
          // it.
          s->fields = Header();
        } else if (s->status == 0) {
          s->err = errors::New("http2: response header without :status");
          nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, f->hd.stream_id, NGHTTP2_PROTOCOL_ERROR);
        } else {
          Response& r = *s->resp;
          r.status_code = s->status;
          std::string_view text = StatusText(s->status);
          r.status = std::to_string(s->status);
          if (!text.empty()) {
            r.status.push_back(' ');
            r.status.append(text);
          }
          r.header = std::move(s->fields);
          s->fields = Header();
          // Done before the waiter is woken, so the caller sees the announced trailer names
          // together with the header.
          AnnounceTrailers(r);
          s->headers_done = true;
        }
      } else {
        // Trailers: kept until the reader reaches the end of the body, so that
        // the response is only written on the reader's thread.
        for (size_t i = 0; i < s->fields.Size(); i++) {
          const Header::Field& fld = s->fields.At(i);
          s->trailers_in.Add(fld.key, fld.value);
        }
        s->fields.Clear();
      }
      if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) s->end_stream = true;
      s->cv.notify_all();
      return 0;
    }
    case NGHTTP2_DATA: {
      if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) {
        if (Stream* s = c->StreamOf(f->hd.stream_id)) {
          s->end_stream = true;
          s->cv.notify_all();
        }
      }
      return 0;
    }
    case NGHTTP2_SETTINGS:
      if (!(f->hd.flags & NGHTTP2_FLAG_ACK)) {
        c->got_settings_ = true;
        // The new limit may allow more streams, so the pool is told that slots may be free.
        c->pending_slots_++;
        c->settings_cv_.notify_all();
      }
      return 0;
    case NGHTTP2_GOAWAY: {
      c->goaway_ = true;
      c->pending_gone_ = true;
      int32_t last = f->goaway.last_stream_id;
      // Streams above the last id were not processed by the server. With last = 5 and streams 3, 5
      // and 7 open, only 7 is marked; 3 and 5 run to their end.
      for (auto& [id, s] : c->streams_) {
        if (id > last) {
          s->refused = true;
          s->cv.notify_all();
        }
      }
      return 0;
    }
    case NGHTTP2_PING:
      if (f->hd.flags & NGHTTP2_FLAG_ACK) c->ping_outstanding_ = false;
      return 0;
    default:
      return 0;
  }
}

int H2ClientConn::OnDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len,
                              void* ud) {
  auto* c = static_cast<H2ClientConn*>(ud);
  Stream* s = c->StreamOf(id);
  if (!s || s->body_closed) {
    // Nobody reads it: give the window back at once.
    nghttp2_session_consume(session, id, len);
    return 0;
  }
  // All earlier bytes were read: start again at the front, so the buffer does not grow by data
  // already delivered.
  if (s->data_pos > 0 && s->data_pos == s->data.size()) {
    s->data.clear();
    s->data_pos = 0;
  }
  s->data.append(reinterpret_cast<const char*>(data), len);
  s->cv.notify_all();
  return 0;
}

int H2ClientConn::OnFrameSend(nghttp2_session*, const nghttp2_frame* f, void* ud) {
  auto* c = static_cast<H2ClientConn*>(ud);
  if (f->hd.type == NGHTTP2_HEADERS) {
    if (Stream* s = c->StreamOf(f->hd.stream_id)) s->sent = true;
  }
  return 0;
}

int H2ClientConn::OnStreamClose(nghttp2_session* session, int32_t id, uint32_t code, void* ud) {
  auto* c = static_cast<H2ClientConn*>(ud);
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) return 0;
  // Keeps the stream alive past the erase, which may drop the last other reference.
  std::shared_ptr<Stream> s = it->second;
  c->streams_.erase(it);
  s->closed = true;
  s->error_code = code;
  if (code == NGHTTP2_REFUSED_STREAM) s->refused = true;
  // Unread bytes no longer count against the connection window.
  size_t unread = s->data.size() - s->data_pos;
  if (unread > 0 && s->body_closed) nghttp2_session_consume_connection(session, unread);
  s->cv.notify_all();
  return 0;
}

// Called by nghttp2 under mu_ while Flush collects frames. It copies from the stream's queue and
// never waits for the body: with nothing queued it defers, and PumpBody resumes the stream. The
// raw pointer in src stays valid because streams_ holds the stream until nghttp2 closes it.
ssize_t H2ClientConn::ReadRequestBody(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length,
                                      uint32_t* flags, nghttp2_data_source* src, void*) {
  auto* s = static_cast<Stream*>(src->ptr);
  size_t avail = s->out.size() - s->out_pos;
  if (avail == 0 && !s->body_eof) {
    s->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  size_t n = std::min(avail, length);
  if (n) std::memcpy(buf, s->out.data() + s->out_pos, n);
  s->out_pos += n;
  if (s->out_pos == s->out.size()) {
    s->out.clear();
    s->out_pos = 0;
  }
  s->cv.notify_all();  // room for the pump
  // End of data is flagged only when the queue is empty as well, so a frame smaller than the rest
  // leaves the flag for a later call. A body whose end comes after its last byte was sent ends
  // with n = 0.
  if (s->out.empty() && s->body_eof) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (!s->trailers_out.empty()) {
      // The strings are all stored before pointers to them are taken below, so no growth of the
      // vector can move them. nghttp2 copies the fields when they are submitted.
      std::vector<std::string> store;
      store.reserve(s->trailers_out.Size() * 2);
      std::vector<nghttp2_nv> nva;
      for (size_t i = 0; i < s->trailers_out.Size(); i++) {
        const Header::Field& f = s->trailers_out.At(i);
        if (f.no_values) continue;
        std::string k = f.key;
        LowerASCIIInPlace(k);
        store.push_back(std::move(k));
        store.push_back(f.value);
      }
      for (size_t i = 0; i + 1 < store.size(); i += 2) {
        nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(store[i].data()),
                                 reinterpret_cast<uint8_t*>(store[i + 1].data()), store[i].size(),
                                 store[i + 1].size(), NGHTTP2_NV_FLAG_NONE});
      }
      // The trailer block must be the one to end the stream, so the DATA frame is told not to. If
      // submitting fails or there are no values, the DATA frame ends the stream itself.
      if (!nva.empty() && nghttp2_submit_trailer(session, id, nva.data(), nva.size()) == 0) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      }
    }
  }
  return static_cast<ssize_t>(n);
}

// Separate from the constructor because shared_from_this works only once a shared_ptr owns the
// object. The reading task starts after the first flush succeeds; on an error no task is left
// behind and the caller gets the error.
Error H2ClientConn::Start() {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, OnFrameSend);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Window is returned by explicit consume calls, not on receipt, so a slow reader holds the
  // server back. Each received body byte must therefore be consumed somewhere, or the connection
  // window runs dry for all streams.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_peer_max_concurrent_streams(opt, kAssumedMaxStreams);
  int rv = nghttp2_session_client_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return Errorf("http2: %s", nghttp2_strerror(rv));
  nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(settings_.stream_window)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 10 << 20},
  };
  {
    std::lock_guard<std::mutex> lk(mu_);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, 3);
    // Stream id 0 means the connection as a whole; the SETTINGS entry above covers only the
    // windows of single streams.
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, settings_.conn_window);
  }
  if (Error e = Flush()) return e;
  auto self = shared_from_this();
  task::Go([self] { self->ReadLoop(); });
  return {};
}

// Moves the frames queued in the session to the socket. Success does not mean that the caller's
// frames are written: another thread may be doing it. Call without mu_ held, because it locks it.
Error H2ClientConn::Flush() {
  // One writer at a time; the others leave their frames to it, so that no
  // thread (the reading one above all) waits behind a write to a slow peer.
  for (;;) {
    // Set before trying the lock. If the writer has just found nothing more to send but still
    // holds the lock, we return and it sees this flag after unlocking, then goes round again; in
    // the other order our frames could be left behind.
    want_flush_.store(true);
    std::unique_lock<std::mutex> wl(wmu_, std::try_to_lock);
    if (!wl.owns_lock()) return {};
    want_flush_.store(false);
    for (;;) {
      pending_.clear();
      {
        std::lock_guard<std::mutex> lk(mu_);
        if (dead_) return dead_err_ ? dead_err_ : ErrConnClosed();
        for (;;) {
          const uint8_t* p = nullptr;
          ssize_t n = nghttp2_session_mem_send(session_, &p);
          if (n < 0) {
            dead_ = true;
            dead_err_ = Errorf("http2: %s", nghttp2_strerror(static_cast<int>(n)));
            break;
          }
          if (n == 0) break;
          // Copied because nghttp2's pointer is good only until the next call, and the write
          // happens without the session lock.
          pending_.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
          // Ends a batch at about 256 KiB, so a large upload releases mu_ between writes and
          // cannot hold memory without limit.
          if (pending_.size() >= (256 << 10)) break;
        }
      }
      if (pending_.empty()) break;
      auto r = conn_->Write(pending_.data(), pending_.size());
      if (!r.ok()) {
        (void)conn_->Close();
        return r.error();
      }
    }
    wl.unlock();
    // Frames queued by a thread that found us writing: send them too.
    if (!want_flush_.load()) return {};
  }
}

// Ends the connection for all its streams. The first error is kept, so a protocol error recorded
// earlier is not replaced by the read error it leads to. Slots are not released here: each woken
// caller still goes through FinishStream.
void H2ClientConn::Fail(Error e) {
  std::vector<std::shared_ptr<Stream>> all;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!dead_err_) dead_err_ = e;
    dead_ = true;
    settings_cv_.notify_all();
    for (auto& [id, s] : streams_) {
      s->closed = true;
      if (!s->err) s->err = e;
      s->cv.notify_all();
    }
    // Waiters have their own references. With dead_ set, Flush no longer asks the session for
    // frames, so the raw stream pointers in it are not used again.
    streams_.clear();
  }
  (void)conn_->Close();
}

// The one place that reads the socket. It runs until the connection fails, dies or is drained
// after GOAWAY, and then tells the pool that the connection is gone.
void H2ClientConn::ReadLoop() {
  std::vector<char> buf(32 << 10);
  bool pinged = false;
  for (;;) {
    // The deadline is renewed before each read, so it measures silence. With 30 s for idle and 15
    // s for the ping, a silent peer is dropped about 45 s after its last byte.
    if (settings_.read_idle_timeout.ns > 0) {
      (void)conn_->SetReadDeadline(net::Clock::now() +
                                   (pinged ? settings_.ping_timeout : settings_.read_idle_timeout).Chrono());
    }
    auto r = conn_->Read(buf.data(), buf.size());
    if (!r.ok()) {
      if (net::IsTimeout(r.error()) && settings_.read_idle_timeout.ns > 0 && !pinged) {
        // Quiet for a while: check that the peer is still there.
        pinged = true;
        {
          std::lock_guard<std::mutex> lk(mu_);
          ping_outstanding_ = true;
          nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
        }
        if (Flush()) break;
        continue;
      }
      Fail(errors::Is(r.error(), net::ErrEOF()) ? ErrConnClosed() : r.error());
      break;
    }
    // Bytes of any kind prove that the peer is alive, not just the answer to the ping.
    pinged = false;
    int slots = 0;
    bool gone = false;
    {
      std::lock_guard<std::mutex> lk(mu_);
      ssize_t n = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buf.data()), *r);
      if (n < 0) {
        dead_ = true;
        dead_err_ = Errorf("http2: %s", nghttp2_strerror(static_cast<int>(n)));
      }
      // The callbacks inside the receive call could not notify the pool under mu_, so their events
      // are copied out and delivered after the flush.
      slots = pending_slots_;
      gone = pending_gone_;
      pending_slots_ = 0;
      pending_gone_ = false;
    }
    // Receiving queues frames of its own, such as acknowledgements and window updates; without
    // this they would wait for the next request to send them.
    if (Flush()) {
      Fail(ErrConnClosed());
      break;
    }
    if (gone) Notify(false);
    if (slots) Notify(true);
    bool stop = false;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // After GOAWAY, end once the last stream is done.
      stop = dead_ || (goaway_ && streams_.empty() && reserved_ == 0);
    }
    if (stop) {
      Fail(ErrGoAway());
      break;
    }
  }
  Notify(false);
}

// Does nothing for a stream that is closed or was never submitted, so error paths may call it
// without checking. mu_ is released before Flush, which takes it again.
void H2ClientConn::ResetStream(const std::shared_ptr<Stream>& s, uint32_t code) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (s->closed || s->id < 0) return;
    s->canceled = true;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, code);
  }
  (void)Flush();
}

// Runs in its own task, so RoundTrip can receive a response while the upload goes on. The body is
// read without the lock, as it may block. The request's trailers are looked up at the end of the
// body, so req must stay alive until then.
void H2ClientConn::PumpBody(std::shared_ptr<Stream> s, std::shared_ptr<Body> body, Request* req,
                            context::Context ctx) {
  std::string chunk(16 << 10, '\0');
  Error err;
  for (;;) {
    auto r = body->Read(chunk.data(), chunk.size());
    bool eof = false;
    if (!r.ok()) {
      if (errors::Is(r.error(), net::ErrEOF())) {
        eof = true;
      } else {
        err = Errorf("http: reading request body: %w", r.error());
        break;
      }
    }
    {
      std::unique_lock<std::mutex> lk(mu_);
      s->body_started = true;
      if (!eof && *r > 0) {
        // Waits for room in the queue; ReadRequestBody signals it after taking bytes. A closed
        // stream or dead connection also ends the wait, as nobody would drain the queue.
        bool ok = WaitWithContext(
            lk, s->cv, ctx, {}, [&] { return s->closed || dead_ || s->out.size() - s->out_pos < kBodyBuffer; },
            shared_from_this());
        if (!ok || s->closed || dead_) break;
        s->out.append(chunk.data(), *r);
      }
      if (eof) {
        s->body_eof = true;
        // Trailer values are final once the body has ended.
        const Header* late = nullptr;
        if (auto* ts = dynamic_cast<const TrailerSource*>(body.get())) late = ts->BodyTrailer();
        s->trailers_out = late != nullptr ? *late : req->trailer;
      }
      // Comes after the bytes, the end mark and the trailers are set, since the resumed callback
      // reads all three. Only a deferred stream is resumed.
      if (s->deferred && !s->closed) {
        s->deferred = false;
        nghttp2_session_resume_data(session_, s->id);
      }
    }
    if (Flush()) break;
    if (eof) break;
  }
  (void)body->Close();
  if (err) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Stored before the reset, so the waiting caller gets the body's error and not the
      // cancellation it causes.
      if (!s->err) s->err = err;
      s->cv.notify_all();
    }
    ResetStream(s, NGHTTP2_CANCEL);
  }
}

// Uses up the reservation made by Reserve on each path. When it fails, *retryable tells whether
// the request may be sent again on another connection. On success the slot stays taken until the
// response body ends or is closed.
Result<std::shared_ptr<Response>> H2ClientConn::RoundTrip(Request& req, const RequestOptions& opt, bool* retryable) {
  // The session is shared by many requests and locked while it writes.
  task::NoFiberYield no_yield;
  *retryable = false;
  const context::Context& ctx = req.ctx;
  // Without a body no data provider is passed to nghttp2, and the HEADERS frame itself ends the
  // request.
  bool has_body = req.body && dynamic_cast<NoBody*>(req.body.get()) == nullptr && !BodyIsEmpty(req);
  auto unreserve = [&] {
    {
      std::lock_guard<std::mutex> lk(mu_);
      reserved_--;
    }
    Notify(true);
  };
  if (ctx.Done()) {
    unreserve();
    return ContextError(ctx);
  }

  // Header block.
  std::vector<std::string> store;
  store.reserve(16 + req.header.Size() * 2);
  auto add = [&](std::string_view k, std::string_view v) {
    store.emplace_back(k);
    store.emplace_back(v);
  };
  // Extended CONNECT (RFC 8441): ":protocol" names the protocol, and the
  // request has a path like any other.
  std::string_view protocol = req.method == "CONNECT" ? req.header.Get(":protocol") : std::string_view();
  if (!protocol.empty()) {
    std::unique_lock<std::mutex> lk(mu_);
    // Only once the server has said it takes them (its first SETTINGS).
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    WaitWithContext(lk, settings_cv_, ctx, until, [&] { return got_settings_ || dead_; }, shared_from_this());
    if (!got_settings_ || nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL) == 0) {
      bool dead = dead_;
      // unreserve locks mu_ itself, so it must be released first.
      lk.unlock();
      unreserve();
      if (req.body) (void)req.body->Close();
      if (ctx.Done()) return ContextError(ctx);
      return dead ? Errorf("http2: connection closed before its settings")
                  : Errorf("http2: the server does not take extended CONNECT requests");
    }
  }
  add(":method", req.method);
  add(":scheme", req.url.scheme.empty() ? "https" : req.url.scheme);
  add(":authority", req.host.empty() ? req.url.host : req.host);
  if (!protocol.empty()) add(":protocol", protocol);
  // A plain CONNECT names only an authority and has no path.
  if (req.method != "CONNECT" || !protocol.empty()) {
    std::string uri = req.url.RequestURI();
    add(":path", uri.empty() ? "/" : uri);
  }
  bool has_ua = false;
  for (size_t i = 0; i < req.header.Size(); i++) {
    const Header::Field& f = req.header.At(i);
    // A key without values asks for the field to be left out. For User-Agent that also suppresses
    // the default added below.
    if (f.no_values) {
      if (f.key == "User-Agent") has_ua = true;
      continue;
    }
    const std::string& k = f.key;
    if (k.starts_with(":")) continue;  // pseudo-header fields come first, above
    // HTTP/2 forbids connection-level fields. Host is already sent as :authority, and the length
    // is taken from req.content_length further down.
    if (k == "Host" || k == "Connection" || k == "Keep-Alive" || k == "Proxy-Connection" ||
        k == "Transfer-Encoding" || k == "Upgrade" || k == "Content-Length") {
      continue;
    }
    if (k == "Te" && f.value != "trailers") continue;
    if (k == "User-Agent") has_ua = true;
    // Field names must be lower case in HTTP/2.
    std::string lk(k);
    LowerASCIIInPlace(lk);
    add(lk, f.value);
  }
  if (!has_ua) add("user-agent", "Quarn-http-client/2.0");
  if (opt.added_gzip) add("accept-encoding", "gzip");
  // Without a positive length no field is sent; the end of the stream marks the end of the body.
  if (has_body && req.content_length > 0) add("content-length", std::to_string(req.content_length));
  // Announces the trailer names ahead of the body, for instance "Digest, Expires"; the values
  // follow when the body has ended.
  if (has_body && !req.trailer.empty()) {
    std::string t;
    for (const std::string& k : req.trailer.Keys()) {
      if (!t.empty()) t.append(", ");
      t.append(k);
    }
    add("trailer", t);
  }
  // Filled only after store is complete: a growing vector would move its strings and leave these
  // pointers dangling.
  std::vector<nghttp2_nv> nva;
  nva.reserve(store.size() / 2);
  for (size_t i = 0; i + 1 < store.size(); i += 2) {
    nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(store[i].data()),
                             reinterpret_cast<uint8_t*>(store[i + 1].data()), store[i].size(), store[i + 1].size(),
                             NGHTTP2_NV_FLAG_NONE});
  }

  auto s = std::make_shared<Stream>();
  s->resp = std::make_shared<Response>();
  s->resp->request = &req;
  s->resp->proto = "HTTP/2.0";
  s->resp->proto_major = 2;
  s->resp->proto_minor = 0;
  s->resp->tls = tls_;
  s->max_header = opt.max_header_bytes;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // The reservation becomes an active stream under one lock, so another thread cannot see a free
    // slot in between and exceed the limit.
    reserved_--;
    if (dead_ || goaway_) {
      *retryable = true;
      if (!dead_) pending_gone_ = true;
    } else {
      nghttp2_data_provider prd;
      prd.source.ptr = s.get();
      prd.read_callback = ReadRequestBody;
      int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), has_body ? &prd : nullptr,
                                          s.get());
      if (id < 0) {
        *retryable = id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE;
        // The ids of this connection are used up. It takes no new requests from here on, but
        // another connection can serve this one.
        if (*retryable) goaway_ = true;
        s->err = Errorf("http2: %s", nghttp2_strerror(id));
      } else {
        s->id = id;
        // Stored under the same lock as the submit, so the entry is there before any frame of the
        // stream is sent or received.
        streams_[id] = s;
        active_++;
      }
    }
  }
  // No stream was made, so FinishStream is not needed. The pool hears either that a slot is free
  // or that the connection is unusable, and the request body stays open when it is to be sent
  // again.
  if (s->id < 0) {
    Notify(!*retryable);
    if (req.body && !*retryable) (void)req.body->Close();
    return s->err ? s->err : ErrGoAway();
  }
  std::shared_ptr<H2ClientConn> self = shared_from_this();
  // The callback holds the connection and the stream until FinishStream removes it.
  context::Context::CallbackId cancel_id = ctx.AfterFunc([self, s] {
    // Writing the reset may block: not on the cancelling thread.
    task::Go([self, s] { self->ResetStream(s, NGHTTP2_CANCEL); });
  });
  if (Error e = Flush()) {
    {
      // Nothing of the body was read yet: unsent or refused, it may go again.
      std::lock_guard<std::mutex> lk(mu_);
      *retryable = !s->sent || s->refused;
    }
    FinishStream(s, cancel_id, ctx);
    return e;
  }
  if (has_body) {
    std::shared_ptr<Body> body = req.body;
    Request* rp = &req;
    task::Go([self, s, body, rp, ctx] { self->PumpBody(s, body, rp, ctx); });
  } else if (req.body) {
    (void)req.body->Close();
  }
  if (opt.trace && opt.trace->wrote_request && !has_body) opt.trace->wrote_request(Error());

  // Wait for the response header, passing on informational ones.
  auto deadline = opt.response_header_timeout.ns > 0
                      ? std::chrono::steady_clock::now() + opt.response_header_timeout.Chrono()
                      : std::chrono::steady_clock::time_point{};
  bool first = true;
  for (;;) {
    std::unique_lock<std::mutex> lk(mu_);
    bool ok = WaitWithContext(
        lk, s->cv, ctx, deadline,
        [&] { return s->headers_done || s->closed || s->refused || s->err || !s->informational.empty(); },
        self);
    // Handled before the final header, so 1xx responses that arrived together with it are still
    // reported. The lock is released because the hooks are the caller's code; the next turn finds
    // headers_done set and does not wait.
    if (!s->informational.empty()) {
      std::vector<Informational> infos = std::move(s->informational);
      s->informational.clear();
      lk.unlock();
      if (first) {
        first = false;
        if (opt.trace && opt.trace->got_first_response_byte) opt.trace->got_first_response_byte();
      }
      for (Informational& in : infos) {
        if (opt.trace && opt.trace->got_1xx) {
          if (Error e = opt.trace->got_1xx(in.code, in.header)) {
            ResetStream(s, NGHTTP2_CANCEL);
            FinishStream(s, cancel_id, ctx);
            return e;
          }
        }
        if (in.code == 100 && opt.trace && opt.trace->got_100_continue) opt.trace->got_100_continue();
      }
      continue;
    }
    // Checked before the errors: once the header is in, the response is delivered, and a later
    // failure shows up when its body is read.
    if (s->headers_done) break;
    // Refused, or lost with the connection before it went out: it may go again.
    if ((s->refused || (!s->sent && (s->closed || s->err))) && !has_body) {
      lk.unlock();
      *retryable = true;
      FinishStream(s, cancel_id, ctx);
      return ErrGoAway();
    }
    if (s->err) {
      Error e = s->err;
      lk.unlock();
      ResetStream(s, NGHTTP2_CANCEL);
      FinishStream(s, cancel_id, ctx);
      if (ctx.Done()) return ContextError(ctx);
      return e;
    }
    if (s->closed) {
      uint32_t code = s->error_code;
      lk.unlock();
      FinishStream(s, cancel_id, ctx);
      // A cancelled context resets the stream, which can end the wait here too; the context's
      // error then tells the caller more than the stream error.
      if (ctx.Done()) return ContextError(ctx);
      return Errorf("stream error: stream ID %d; %s", s->id, nghttp2_http2_strerror(code));
    }
    lk.unlock();
    if (!ok && ctx.Done()) {
      ResetStream(s, NGHTTP2_CANCEL);
      FinishStream(s, cancel_id, ctx);
      return ContextError(ctx);
    }
    if (!ok) {
      ResetStream(s, NGHTTP2_CANCEL);
      FinishStream(s, cancel_id, ctx);
      return ErrResponseHeaderTimeout();
    }
  }
  if (first && opt.trace && opt.trace->got_first_response_byte) opt.trace->got_first_response_byte();

  std::shared_ptr<Response> resp;
  bool no_body;
  {
    std::lock_guard<std::mutex> lk(mu_);
    resp = std::move(s->resp);
    // Only a weak link: the response owns its body and the body owns the stream, so a strong one
    // would close a circle and free none of them.
    s->handed = resp;
    // The server ended the stream and nothing is unread, so the trailers can be taken and the slot
    // freed without a body object.
    no_body = s->end_stream && s->data.size() == s->data_pos;
    if (no_body) TakeTrailers(*s);
  }
  std::string_view cl = resp->header.Get("Content-Length");
  int64_t n = -1;
  if (!cl.empty()) {
    auto res = std::from_chars(cl.data(), cl.data() + cl.size(), n);
    if (res.ec != std::errc() || n < 0) n = -1;
  }
  // An ended response without data has length 0. HEAD keeps the announced length: "Content-Length:
  // 1234" gives 1234, and a missing field gives -1 for unknown.
  resp->content_length = no_body && req.method != "HEAD" ? 0 : n;
  if (no_body) {
    resp->body = NoBody::Instance();
    FinishStream(s, cancel_id, ctx);
    return resp;
  }

  // Ties the slot to the body's life: the first failing or final Read, Close or the destructor
  // releases it. Several of them may happen, because FinishStream counts only the first.
  class H2Body final : public Body {
   public:
    H2Body(std::shared_ptr<H2ClientConn> c, std::shared_ptr<Stream> s, context::Context ctx,
           context::Context::CallbackId id)
        : c_(std::move(c)), s_(std::move(s)), ctx_(std::move(ctx)), id_(id) {}
    ~H2Body() override { (void)Close(); }
    Result<size_t> Read(char* buf, size_t len) override {
      if (closed_.load()) return ErrBodyClosed();
      {
        std::lock_guard<std::mutex> lk(mu_);
        // The first end is remembered, so later reads repeat the same error or end of file without
        // going to the stream again.
        if (done_) return done_err_ ? done_err_ : net::ErrEOF();
      }
      auto r = c_->ReadBody(s_, ctx_, buf, len);
      if (!r.ok()) {
        {
          std::lock_guard<std::mutex> lk(mu_);
          if (!done_) {
            done_ = true;
            done_err_ = errors::Is(r.error(), net::ErrEOF()) ? Error() : r.error();
          }
        }
        c_->FinishStream(s_, id_, ctx_);
      }
      return r;
    }
    Error Close() override {
      // The exchange lets one caller through. A Read blocked on another thread is woken by the
      // reset in CloseBody, which makes nghttp2 close the stream.
      if (closed_.exchange(true)) return {};
      c_->CloseBody(s_);
      {
        std::lock_guard<std::mutex> lk(mu_);
        done_ = true;
      }
      c_->FinishStream(s_, id_, ctx_);
      return {};
    }

   private:
    std::shared_ptr<H2ClientConn> c_;
    std::shared_ptr<Stream> s_;
    context::Context ctx_;
    context::Context::CallbackId id_;
    std::atomic<bool> closed_{false};
    std::mutex mu_;  // done_ and done_err_: Close may come from another thread
    bool done_ = false;
    Error done_err_;
  };
  resp->body = std::make_shared<H2Body>(self, s, ctx, cancel_id);
  MaybeDecodeGzip(*resp, opt.added_gzip);
  return resp;
}

// Waits for bytes, the end or a failure. Buffered bytes come first, even if the stream has failed
// since: with 10 KiB buffered and a 4 KiB buf, three reads return 4096, 4096 and 2048, and the
// next one reports the end or the error.
Result<size_t> H2ClientConn::ReadBody(const std::shared_ptr<Stream>& s, const context::Context& ctx, char* buf,
                                      size_t len) {
  // An empty read would otherwise look like the end of the body below, where n == 0 means that
  // nothing is left.
  if (len == 0) return size_t{0};
  size_t n = 0;
  {
    std::unique_lock<std::mutex> lk(mu_);
    WaitWithContext(
        lk, s->cv, ctx, {},
        [&] { return s->data.size() > s->data_pos || s->end_stream || s->closed || s->err; },
        shared_from_this());
    n = std::min(len, s->data.size() - s->data_pos);
    if (n == 0) {
      if (s->end_stream && !s->err) {
        // On the caller's thread, just before the end of file is reported, so the trailers are
        // complete when the caller sees it.
        TakeTrailers(*s);
        return net::ErrEOF();
      }
      if (s->err) return s->err;
      if (ctx.Done()) return ContextError(ctx);
      if (s->closed) {
        if (s->error_code == NGHTTP2_NO_ERROR) return net::ErrEOF();
        return Errorf("stream error: stream ID %d; %s", s->id, nghttp2_http2_strerror(s->error_code));
      }
      return ErrConnClosed();
    }
    std::memcpy(buf, s->data.data() + s->data_pos, n);
    s->data_pos += n;
    if (s->data_pos == s->data.size()) {
      s->data.clear();
      s->data_pos = 0;
    }
    // Gives the window back for what was read. nghttp2 no longer knows a closed stream, so only
    // the connection's share can be returned then.
    if (!s->closed) {
      nghttp2_session_consume(session_, s->id, n);
    } else {
      nghttp2_session_consume_connection(session_, n);
    }
  }
  (void)Flush();
  return n;
}

// Drops what is unread and stops the rest. With body_closed set, OnDataChunk returns the window of
// data still on its way, so an abandoned body cannot starve the other streams.
void H2ClientConn::CloseBody(const std::shared_ptr<Stream>& s) {
  bool reset = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    s->body_closed = true;
    size_t unread = s->data.size() - s->data_pos;
    if (unread > 0) {
      if (!s->closed) {
        nghttp2_session_consume(session_, s->id, unread);
      } else {
        nghttp2_session_consume_connection(session_, unread);
      }
    }
    s->data.clear();
    s->data_pos = 0;
    // A reset is needed only while the server may still send; otherwise the flush just carries the
    // window updates.
    reset = !s->closed && !s->end_stream;
  }
  if (reset) {
    ResetStream(s, NGHTTP2_CANCEL);
  } else {
    (void)Flush();
  }
}

// Called from the error paths of RoundTrip, from the end of the body and from Close, possibly on
// different threads. The finished flag makes the slot count go down once.
void H2ClientConn::FinishStream(const std::shared_ptr<Stream>& s, context::Context::CallbackId cancel_id,
                                const context::Context& ctx) {
  if (cancel_id != 0) ctx.StopAfterFunc(cancel_id);
  bool idle = false;
  uint64_t gen = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (s->finished) return;
    s->finished = true;
    active_--;
    idle = active_ == 0 && reserved_ == 0;
    // Taken under the lock together with the idle check. If this gives 7, a later Reserve makes it
    // 8 and its finish 9, so the timer started for 7 does nothing and the one for 9 decides.
    gen = ++idle_gen_;
  }
  if (idle && settings_.idle_timeout.ns > 0) {
    // A weak reference, so a waiting timer does not keep an unused connection alive.
    std::weak_ptr<H2ClientConn> weak = weak_from_this();
    task::AfterAt(std::chrono::steady_clock::now() + settings_.idle_timeout.Chrono(), [weak, gen] {
      auto c = weak.lock();
      if (!c) return;
      bool close = false;
      {
        std::lock_guard<std::mutex> lk(c->mu_);
        close = c->idle_gen_ == gen && c->active_ == 0 && c->reserved_ == 0;
        // Set in the same locked section as the check, so Reserve cannot hand out the connection
        // between the decision and the close.
        if (close) c->dead_ = true;
      }
      if (close) (void)c->conn_->Close();
    });
  }
  Notify(true);
}

}  // namespace

Result<std::shared_ptr<H2Conn>> NewH2Conn(std::shared_ptr<net::Conn> conn,
                                          std::shared_ptr<const tls::ConnectionState> tls,
                                          const H2Settings& settings, ConnEvent on_event) {
  auto c = std::make_shared<H2ClientConn>(std::move(conn), std::move(tls), settings, std::move(on_event));
  if (Error e = c->Start()) return e;
  return std::shared_ptr<H2Conn>(c);
}

}  // namespace http::client_internal
