#include "platform/http/h2_server.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/errors/errorf.h"
#include "platform/task/pool.h"
#include "platform/tls/tls.h"

namespace http {
namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

const Error& ErrStreamClosed() {
  static const Error e = errors::New("http2: stream closed");
  return e;
}
const Error& ErrBodyClosed() {
  static const Error e = errors::New("http: invalid Read on closed Body");
  return e;
}

class ReplayConn final : public net::Conn {
 public:
  ReplayConn(std::shared_ptr<net::Conn> inner, std::string prefix)
      : inner_(std::move(inner)), prefix_(std::move(prefix)) {}
  Result<size_t> Read(char* buf, size_t len) override {
    if (pos_ < prefix_.size()) {
      size_t n = std::min(len, prefix_.size() - pos_);
      std::memcpy(buf, prefix_.data() + pos_, n);
      pos_ += n;
      if (pos_ == prefix_.size()) {
        std::string().swap(prefix_);
        pos_ = 0;
      }
      return n;
    }
    return inner_->Read(buf, len);
  }
  Result<size_t> Write(const char* buf, size_t len) override { return inner_->Write(buf, len); }
  Result<size_t> WriteV(const std::string_view* bufs, size_t count) override {
    return inner_->WriteV(bufs, count);
  }
  Error Close() override { return inner_->Close(); }
  Error CloseWrite() override { return inner_->CloseWrite(); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetDeadline(net::Deadline t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(net::Deadline t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return inner_->SetWriteDeadline(t); }
  int PollFd() const override { return inner_->PollFd(); }
  bool HasBuffered() const override { return pos_ < prefix_.size() || inner_->HasBuffered(); }
  Error WaitReadable() override {
    if (pos_ < prefix_.size()) return {};
    return inner_->WaitReadable();
  }

 private:
  std::shared_ptr<net::Conn> inner_;
  std::string prefix_;
  size_t pos_ = 0;
};

bool IsConnectionSpecific(std::string_view k) {
  return k == "Connection" || k == "Keep-Alive" || k == "Proxy-Connection" ||
         k == "Transfer-Encoding" || k == "Upgrade";
}

void Lower(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

class Session;

struct Stream {
  int32_t id = 0;
  Request req;
  int64_t header_bytes = 0;
  bool started = false;  // handler launched
  std::string cookie;    // cookie crumbs joined with "; "
  context::CancelFunc cancel;

  // Request body (guarded by the session mutex).
  std::condition_variable cv;
  std::string in;
  size_t in_pos = 0;
  bool in_eof = false;
  bool body_closed = false;
  Header in_trailer;

  // Response.
  Header resp_header;
  Header sent_header;  // resp_header as it was when the header was written
  int status = 0;
  bool wrote_header = false;
  bool submitted = false;
  bool deferred = false;
  bool handler_done = false;
  std::string out;
  size_t out_pos = 0;
  std::vector<std::string> declared_trailers;
  Header trailers;

  bool closed = false;
  uint32_t close_code = 0;
};

struct SessionRegistry;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server& srv, const H2Options& opt, std::shared_ptr<net::Conn> conn,
          std::shared_ptr<const tls::ConnectionState> tls_state)
      : srv_(srv), opt_(opt), conn_(std::move(conn)), tls_(std::move(tls_state)) {}
  ~Session() {
    if (session_) nghttp2_session_del(session_);
  }

  Error Init();
  // Stream 1 from an "Upgrade: h2c" request (whose settings are settings_payload).
  Error InitUpgrade(const Request& r, std::string_view settings_payload);
  void Run();
  void GoAway();
  void CloseConn() { conn_->Close(); }

  // Called from handler threads.
  Result<size_t> BodyRead(Stream& s, char* buf, size_t len);
  void BodyClose(Stream& s);
  Result<size_t> Write(Stream& s, std::string_view data);
  void WriteHeader(Stream& s, int code);
  Error Flush(Stream& s);
  void Finish(Stream& s, bool reset, uint32_t code);

 private:
  friend struct Callbacks;
  void Kick();
  void StartHandler(const std::shared_ptr<Stream>& st);
  void Submit(Stream& s, bool final_submit);  // mu_ held
  void Resume(Stream& s) {                    // mu_ held
    if (s.deferred && !s.closed) {
      s.deferred = false;
      nghttp2_session_resume_data(session_, s.id);
    }
  }
  std::shared_ptr<Stream> Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }
  void Log(std::string_view msg) {
    if (srv_.error_log) srv_.error_log(msg);
  }

  Server& srv_;
  const H2Options& opt_;
  std::shared_ptr<net::Conn> conn_;
  std::shared_ptr<const tls::ConnectionState> tls_;
  std::string remote_;
  context::Context conn_ctx_;

  std::mutex mu_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, std::shared_ptr<Stream>> streams_;
  bool dead_ = false;

  std::atomic<int> want_{0};
  std::string wbuf_;
};

// The ResponseWriter of one stream.
class H2Writer final : public ResponseWriter, public Flusher {
 public:
  H2Writer(Session& s, Stream& st) : s_(s), st_(st) {}
  ::http::Header& Header() override { return st_.resp_header; }
  Result<size_t> Write(std::string_view data) override { return s_.Write(st_, data); }
  void WriteHeader(int status) override { s_.WriteHeader(st_, status); }
  Error FlushError() override { return s_.Flush(st_); }

 private:
  Session& s_;
  Stream& st_;
};

// The body lives in its stream's request, so it refers to the stream and the session weakly:
// strong references would form a cycle that keeps both alive after the stream ends.
class H2Body final : public Body {
 public:
  H2Body(const std::shared_ptr<Session>& s, const std::shared_ptr<Stream>& st) : s_(s), st_(st) {}
  Result<size_t> Read(char* buf, size_t len) override {
    auto s = s_.lock();
    auto st = st_.lock();
    if (!s || !st) return Errorf("http: invalid Read on closed Body");
    return s->BodyRead(*st, buf, len);
  }
  Error Close() override {
    auto s = s_.lock();
    auto st = st_.lock();
    if (s && st) s->BodyClose(*st);
    return {};
  }

 private:
  std::weak_ptr<Session> s_;
  std::weak_ptr<Stream> st_;
};

struct Callbacks {
  static Session* S(void* p) { return static_cast<Session*>(p); }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* p) {
    Session* s = S(p);
    if (f->hd.type != NGHTTP2_HEADERS) return 0;
    if (f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto st = std::make_shared<Stream>();
    st->id = f->hd.stream_id;
    st->req.proto = "HTTP/2.0";
    st->req.proto_major = 2;
    st->req.proto_minor = 0;
    st->req.method.clear();
    s->streams_[st->id] = std::move(st);
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* p) {
    Session* s = S(p);
    auto st = s->Find(f->hd.stream_id);
    if (!st) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    st->header_bytes += static_cast<int64_t>(namelen + valuelen + 32);
    int64_t limit = s->srv_.max_header_bytes > 0 ? s->srv_.max_header_bytes : kDefaultMaxHeaderBytes;
    if (st->header_bytes > limit) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (st->started) {  // trailers
      if (!n.empty() && n[0] == ':') return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      st->in_trailer.Add(n, v);
      return 0;
    }
    Request& r = st->req;
    if (!n.empty() && n[0] == ':') {
      if (n == ":method") {
        r.method.assign(v);
      } else if (n == ":path") {
        r.request_uri.assign(v);
      } else if (n == ":scheme") {
        r.url.scheme.assign(v);
      } else if (n == ":authority") {
        r.host.assign(v);
      } else if (n == ":protocol") {
        r.header.Set(":protocol", v);
      }
      return 0;
    }
    if (n == "cookie") {
      if (!st->cookie.empty()) st->cookie += "; ";
      st->cookie.append(v);
      return 0;
    }
    if (n == "host") {
      if (r.host.empty()) r.host.assign(v);
      return 0;
    }
    r.header.Add(n, v);
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* p) {
    Session* s = S(p);
    if (f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) return 0;
    auto st = s->Find(f->hd.stream_id);
    if (!st) return 0;
    bool end = (f->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (f->hd.type == NGHTTP2_HEADERS && !st->started) {
      if (end) st->in_eof = true;
      s->StartHandler(st);
      return 0;
    }
    if (end) {
      st->in_eof = true;
      if (!st->in_trailer.empty()) st->req.trailer = st->in_trailer;
      st->cv.notify_all();
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session* ses, uint8_t, int32_t id, const uint8_t* data, size_t len,
                         void* p) {
    Session* s = S(p);
    auto st = s->Find(id);
    if (!st || st->body_closed) {
      // Nobody reads it: credit the window back at once.
      nghttp2_session_consume(ses, id, len);
      return 0;
    }
    if (st->in_pos == st->in.size()) {
      st->in.clear();
      st->in_pos = 0;
    }
    st->in.append(reinterpret_cast<const char*>(data), len);
    st->cv.notify_all();
    return 0;
  }

  static int OnStreamClose(nghttp2_session* ses, int32_t id, uint32_t code, void* p) {
    Session* s = S(p);
    auto it = s->streams_.find(id);
    if (it == s->streams_.end()) return 0;
    auto st = it->second;
    s->streams_.erase(it);
    st->closed = true;
    st->close_code = code;
    size_t unread = st->in.size() - st->in_pos;
    if (unread > 0) nghttp2_session_consume_connection(ses, unread);
    st->in.clear();
    st->in_pos = 0;
    st->out.clear();
    st->out_pos = 0;
    if (st->cancel) st->cancel();
    st->cv.notify_all();
    return 0;
  }

  static int OnFrameSend(nghttp2_session* ses, const nghttp2_frame* f, void* p) {
    Session* s = S(p);
    if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) &&
        (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      auto st = s->Find(f->hd.stream_id);
      // The response is complete but the request body is not: tell the peer
      // to stop sending it.
      if (st && !st->in_eof) nghttp2_submit_rst_stream(ses, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static ssize_t ReadData(nghttp2_session* ses, int32_t id, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source* src, void*) {
    Stream* st = static_cast<Stream*>(src->ptr);
    size_t avail = st->out.size() - st->out_pos;
    size_t n = std::min(avail, length);
    if (n > 0) {
      std::memcpy(buf, st->out.data() + st->out_pos, n);
      st->out_pos += n;
      if (st->out_pos == st->out.size()) {
        st->out.clear();
        st->out_pos = 0;
      }
      st->cv.notify_all();
    }
    if (st->out_pos == st->out.size() && st->handler_done) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (!st->trailers.empty()) {
        std::vector<std::string> names;
        std::vector<nghttp2_nv> nv;
        names.reserve(st->trailers.Size());
        for (size_t i = 0; i < st->trailers.Size(); i++) {
          names.push_back(st->trailers.At(i).key);
          Lower(names.back());
        }
        for (size_t i = 0; i < st->trailers.Size(); i++) {
          const auto& fld = st->trailers.At(i);
          nv.push_back({reinterpret_cast<uint8_t*>(names[i].data()),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(fld.value.data())), names[i].size(),
                        fld.value.size(), NGHTTP2_NV_FLAG_NONE});
        }
        if (nghttp2_submit_trailer(ses, id, nv.data(), nv.size()) == 0) {
          *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        }
      }
      return static_cast<ssize_t>(n);
    }
    if (n == 0) {
      st->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
  }
};

Error Session::Init() {
  remote_ = conn_->RemoteAddr().String();
  conn_ctx_ = srv_.base_context;
  if (srv_.conn_context) conn_ctx_ = srv_.conn_context(conn_ctx_, *conn_);
  nghttp2_session_callbacks* cb;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, Callbacks::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, Callbacks::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, Callbacks::OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, Callbacks::OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, Callbacks::OnStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cb, Callbacks::OnFrameSend);
  nghttp2_option* opt;
  nghttp2_option_new(&opt);
  // Windows are credited as handlers read (back-pressure), not on arrival.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_max_deflate_dynamic_table_size(opt, 4096);
  int rv = nghttp2_session_server_new2(&session_, cb, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) return Errorf("http2: %s", nghttp2_strerror(rv));
  nghttp2_settings_entry iv[4] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, opt_.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(opt_.initial_stream_window)},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, opt_.max_frame_size},
      {NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL, 1},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, opt_.enable_connect_protocol ? 4 : 3);
  if (opt_.initial_conn_window > 65535) {
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, opt_.initial_conn_window);
  }
  return {};
}

Error Session::InitUpgrade(const Request& r, std::string_view settings_payload) {
  QUARN_RETURN_IF_ERROR(Init());
  int rv = nghttp2_session_upgrade2(session_, reinterpret_cast<const uint8_t*>(settings_payload.data()),
                                    settings_payload.size(), r.method == "HEAD", nullptr);
  if (rv != 0) return Errorf("http2: upgrade: %s", nghttp2_strerror(rv));
  auto st = std::make_shared<Stream>();
  st->id = 1;
  st->req = r.WithContext(context::Context());
  st->req.proto = "HTTP/2.0";
  st->req.proto_major = 2;
  st->req.proto_minor = 0;
  st->req.header.Del("Upgrade");
  st->req.header.Del("Http2-Settings");
  st->req.header.Del("Connection");
  st->req.url.scheme = "http";
  st->in_eof = true;
  streams_[1] = st;
  std::lock_guard lock(mu_);
  StartHandler(st);
  return {};
}

void Session::StartHandler(const std::shared_ptr<Stream>& st) {
  st->started = true;
  Request& r = st->req;
  if (!st->cookie.empty()) {
    r.header.Set("Cookie", st->cookie);
    st->cookie.clear();
  }
  if (r.host.empty()) r.host.assign(r.header.Get("Host"));
  r.remote_addr = remote_;
  r.tls = tls_;
  if (r.url.path.empty() && r.url.host.empty()) {
    if (r.method == "CONNECT" && r.request_uri.empty()) {
      r.url.host = r.host;
    } else {
      auto u = ParseRequestURI(r.request_uri);
      if (!u.ok()) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_PROTOCOL_ERROR);
        return;
      }
      std::string scheme = std::move(r.url.scheme);
      r.url = std::move(*u);
      if (r.url.scheme.empty()) r.url.scheme = std::move(scheme);
    }
  }
  std::string_view cl = r.header.Get("Content-Length");
  if (st->in_eof) {
    r.content_length = 0;
    r.body = NoBody::Instance();
  } else {
    r.content_length = -1;
    if (!cl.empty()) {
      int64_t v = 0;
      bool ok = true;
      for (char c : cl) {
        if (c < '0' || c > '9' || v > (INT64_MAX - 9) / 10) {
          ok = false;
          break;
        }
        v = v * 10 + (c - '0');
      }
      if (ok) r.content_length = v;
    }
    r.body = std::make_shared<H2Body>(shared_from_this(), st);
  }
  auto [ctx, cancel] = context::WithCancel(conn_ctx_);
  r.ctx = ctx;
  st->cancel = cancel;
  auto self = shared_from_this();
  task::Go([self, st] {
    H2Writer w(*self, *st);
    bool reset = false;
    uint32_t code = NGHTTP2_NO_ERROR;
    try {
      self->srv_.handler->ServeHTTP(w, st->req);
    } catch (const AbortHandler&) {
      reset = true;
      code = NGHTTP2_CANCEL;
    } catch (const std::exception& e) {
      self->Log(std::string("http2: panic serving ") + self->remote_ + ": " + e.what());
      reset = true;
      code = NGHTTP2_INTERNAL_ERROR;
    } catch (...) {
      self->Log("http2: panic serving " + self->remote_);
      reset = true;
      code = NGHTTP2_INTERNAL_ERROR;
    }
    self->Finish(*st, reset, code);
  });
}

void Session::Submit(Stream& s, bool final_submit) {
  s.submitted = true;
  if (s.status == 0) s.status = 200;
  Header& h = s.sent_header;
  // Trailers declared in "Trailer".
  for (size_t i = 0; i < h.Size(); i++) {
    if (h.At(i).key != "Trailer") continue;
    std::string_view v = h.At(i).value;
    while (!v.empty()) {
      size_t c = v.find(',');
      std::string_view part = v.substr(0, c);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      if (!part.empty()) s.declared_trailers.push_back(CanonicalHeaderKey(part));
      if (c == std::string_view::npos) break;
      v.remove_prefix(c + 1);
    }
  }
  bool body_allowed = s.status >= 200 && s.status != 204 && s.status != 304 && s.req.method != "HEAD";
  if (final_submit && s.declared_trailers.empty() && !h.Has("Content-Length") && body_allowed) {
    h.Set("Content-Length", std::to_string(s.out.size() - s.out_pos));
  }
  if (body_allowed && !h.Has("Content-Type") && !h.IsEmptyMarker("Content-Type") && s.out.size() > s.out_pos) {
    h.Set("Content-Type", DetectContentType(std::string_view(s.out).substr(s.out_pos, 512)));
  }
  char status[8];
  int sl = std::snprintf(status, sizeof status, "%d", s.status);
  std::vector<std::string> names;
  names.reserve(h.Size());
  std::vector<nghttp2_nv> nv;
  nv.reserve(h.Size() + 1);
  nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(":status")), reinterpret_cast<uint8_t*>(status), 7,
                static_cast<size_t>(sl), NGHTTP2_NV_FLAG_NONE});
  for (size_t i = 0; i < h.Size(); i++) {
    names.emplace_back();
    if (h.IsMarker(i)) continue;
    const auto& f = h.At(i);
    if (IsConnectionSpecific(f.key) || f.key.starts_with(kTrailerPrefix)) continue;
    names.back() = f.key;
    Lower(names.back());
    nv.push_back({reinterpret_cast<uint8_t*>(names.back().data()),
                  reinterpret_cast<uint8_t*>(const_cast<char*>(f.value.data())), names.back().size(),
                  f.value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  bool no_body = final_submit && s.out.size() == s.out_pos && s.declared_trailers.empty() &&
                 [&] {
                   for (size_t i = 0; i < h.Size(); i++)
                     if (h.At(i).key.starts_with(kTrailerPrefix)) return false;
                   return true;
                 }();
  if (!body_allowed) {
    s.out.clear();
    s.out_pos = 0;
  }
  if (no_body || (!body_allowed && final_submit && s.declared_trailers.empty())) {
    nghttp2_submit_response(session_, s.id, nv.data(), nv.size(), nullptr);
    return;
  }
  nghttp2_data_provider dp;
  dp.source.ptr = &s;
  dp.read_callback = Callbacks::ReadData;
  nghttp2_submit_response(session_, s.id, nv.data(), nv.size(), &dp);
}

void Session::WriteHeader(Stream& s, int code) {
  std::unique_lock lock(mu_);
  if (s.wrote_header || s.closed) return;
  if (code < 100 || code > 999) return;
  if (code >= 100 && code < 200 && code != 101) {
    // Informational: sent at once, the final one follows.
    char status[8];
    int sl = std::snprintf(status, sizeof status, "%d", code);
    std::vector<std::string> names;
    std::vector<nghttp2_nv> nv;
    nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(":status")), reinterpret_cast<uint8_t*>(status), 7,
                  static_cast<size_t>(sl), NGHTTP2_NV_FLAG_NONE});
    const Header& h = s.resp_header;
    names.reserve(h.Size());
    for (size_t i = 0; i < h.Size(); i++) {
      names.emplace_back();
      if (h.IsMarker(i) || IsConnectionSpecific(h.At(i).key)) continue;
      names.back() = h.At(i).key;
      Lower(names.back());
      nv.push_back({reinterpret_cast<uint8_t*>(names.back().data()),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(h.At(i).value.data())), names.back().size(),
                    h.At(i).value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, s.id, nullptr, nv.data(), nv.size(), nullptr);
    lock.unlock();
    Kick();
    return;
  }
  s.wrote_header = true;
  s.status = code;
  s.sent_header = s.resp_header;
}

Result<size_t> Session::Write(Stream& s, std::string_view data) {
  std::unique_lock lock(mu_);
  if (!s.wrote_header) {
    s.wrote_header = true;
    if (s.status == 0) s.status = 200;
    s.sent_header = s.resp_header;
  }
  if (s.closed) return ErrStreamClosed();
  if (s.status < 200 || s.status == 204 || s.status == 304) return ErrBodyNotAllowed();
  size_t written = 0;
  while (written < data.size()) {
    if (s.closed) return ErrStreamClosed();
    size_t buffered = s.out.size() - s.out_pos;
    if (buffered >= opt_.stream_write_buffer) {
      // Full: send what we have and wait for the window to drain it.
      if (!s.submitted) Submit(s, false);
      Resume(s);
      lock.unlock();
      Kick();
      lock.lock();
      s.cv.wait(lock, [&] { return s.closed || dead_ || s.out.size() - s.out_pos < opt_.stream_write_buffer; });
      if (dead_ && !s.closed) return net::ErrClosed();
      continue;
    }
    size_t n = std::min(data.size() - written, opt_.stream_write_buffer - buffered);
    s.out.append(data.data() + written, n);
    written += n;
  }
  // Small writes stay buffered until the handler returns or flushes, so a
  // short response goes out as one HEADERS+DATA with Content-Length.
  if (s.submitted && s.out.size() - s.out_pos >= 4096) {
    Resume(s);
    lock.unlock();
    Kick();
  } else if (!s.submitted && s.out.size() - s.out_pos >= 4096) {
    Submit(s, false);
    lock.unlock();
    Kick();
  }
  return written;
}

Error Session::Flush(Stream& s) {
  {
    std::lock_guard lock(mu_);
    if (s.closed) return ErrStreamClosed();
    if (!s.wrote_header) {
      s.wrote_header = true;
      if (s.status == 0) s.status = 200;
      s.sent_header = s.resp_header;
    }
    if (!s.submitted) Submit(s, false);
    Resume(s);
  }
  Kick();
  return {};
}

Result<size_t> Session::BodyRead(Stream& s, char* buf, size_t len) {
  if (len == 0) return size_t{0};
  std::unique_lock lock(mu_);
  s.cv.wait(lock, [&] { return s.in_pos < s.in.size() || s.in_eof || s.closed || s.body_closed || dead_; });
  if (s.body_closed) return ErrBodyClosed();
  if (s.in_pos < s.in.size()) {
    size_t n = std::min(len, s.in.size() - s.in_pos);
    std::memcpy(buf, s.in.data() + s.in_pos, n);
    s.in_pos += n;
    if (s.in_pos == s.in.size()) {
      s.in.clear();
      s.in_pos = 0;
    }
    if (!s.closed) nghttp2_session_consume(session_, s.id, n);
    lock.unlock();
    Kick();
    return n;
  }
  if (s.in_eof) {
    if (!s.in_trailer.empty() && s.req.trailer.empty()) s.req.trailer = s.in_trailer;
    return net::ErrEOF();
  }
  if (s.closed) return Errorf("http2: stream reset (code %d)", static_cast<int>(s.close_code));
  return net::ErrClosed();
}

void Session::BodyClose(Stream& s) {
  {
    std::lock_guard lock(mu_);
    if (s.body_closed) return;
    s.body_closed = true;
    size_t unread = s.in.size() - s.in_pos;
    if (unread > 0 && !s.closed) nghttp2_session_consume(session_, s.id, unread);
    s.in.clear();
    s.in_pos = 0;
    s.cv.notify_all();
  }
  Kick();
}

void Session::Finish(Stream& s, bool reset, uint32_t code) {
  {
    std::lock_guard lock(mu_);
    s.handler_done = true;
    if (!s.closed && !dead_) {
      if (reset) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, code);
      } else {
        // Trailers: the declared keys and those set with the "Trailer:" prefix.
        Header& h = s.resp_header;
        if (!s.submitted) {
          if (!s.wrote_header) {
            s.wrote_header = true;
            s.status = s.status ? s.status : 200;
            s.sent_header = s.resp_header;
          }
          Submit(s, true);
        }
        for (const auto& k : s.declared_trailers) {
          for (size_t i = 0; i < h.Size(); i++)
            if (h.At(i).key == k && !h.IsMarker(i)) s.trailers.Add(k, h.At(i).value);
        }
        for (size_t i = 0; i < h.Size(); i++) {
          const auto& f = h.At(i);
          if (f.key.starts_with(kTrailerPrefix) && !h.IsMarker(i)) {
            s.trailers.Add(std::string_view(f.key).substr(kTrailerPrefix.size()), f.value);
          }
        }
        Resume(s);
      }
    }
    if (s.cancel) s.cancel();
  }
  Kick();
}

void Session::Kick() {
  if (want_.fetch_add(1, std::memory_order_acq_rel) != 0) return;
  int seen = 1;
  for (;;) {
    for (;;) {
      bool done = false;
      {
        std::lock_guard lock(mu_);
        if (dead_) {
          wbuf_.clear();
          break;
        }
        while (wbuf_.size() < (64 << 10)) {
          const uint8_t* data;
          ssize_t n = nghttp2_session_mem_send(session_, &data);
          if (n < 0) {
            dead_ = true;
            break;
          }
          if (n == 0) break;
          wbuf_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
        }
        if (wbuf_.empty()) {
          done = true;
          if (!dead_ && !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
            dead_ = true;
          }
        }
      }
      if (done) break;
      auto w = conn_->Write(wbuf_.data(), wbuf_.size());
      wbuf_.clear();
      if (!w.ok()) {
        std::lock_guard lock(mu_);
        dead_ = true;
        break;
      }
    }
    bool dead;
    {
      std::lock_guard lock(mu_);
      dead = dead_;
    }
    if (dead) {
      conn_->Close();
      std::lock_guard lock(mu_);
      for (auto& [id, st] : streams_) st->cv.notify_all();
    }
    int left = want_.fetch_sub(seen, std::memory_order_acq_rel) - seen;
    if (left == 0) return;
    seen = left;
  }
}

void Session::GoAway() {
  {
    std::lock_guard lock(mu_);
    if (dead_) return;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
  }
  Kick();
}

void Session::Run() {
  Kick();  // our SETTINGS
  std::vector<char> buf(16 << 10);
  timeutil::Duration idle = srv_.idle_timeout.ns > 0 ? srv_.idle_timeout : srv_.read_timeout;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (dead_) break;
      bool idle_now = streams_.empty();
      if (idle.ns > 0) {
        (void)conn_->SetReadDeadline(idle_now ? net::Clock::now() + idle.Chrono() : net::Deadline{});
      }
    }
    auto n = conn_->Read(buf.data(), buf.size());
    if (!n.ok()) {
      if (net::IsTimeout(n.error())) {
        std::unique_lock lock(mu_);
        if (streams_.empty() && !dead_) {
          nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
          lock.unlock();
          Kick();
          break;
        }
        continue;
      }
      break;
    }
    ssize_t rv;
    {
      std::lock_guard lock(mu_);
      if (dead_) break;
      rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buf.data()), *n);
      if (rv < 0) {
        // A broken preface or a fatal framing error: answer with GOAWAY when
        // the library has not already queued one.
        nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
      }
    }
    Kick();
    if (rv < 0) break;
  }
  {
    std::lock_guard lock(mu_);
    dead_ = true;
    for (auto& [id, st] : streams_) {
      st->closed = true;
      st->close_code = NGHTTP2_CANCEL;
      if (st->cancel) st->cancel();
      st->cv.notify_all();
    }
    streams_.clear();
  }
  conn_->Close();
}

std::string Base64URLDecode(std::string_view in, bool& ok) {
  ok = true;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-' || c == '+') v = 62;
    else if (c == '_' || c == '/') v = 63;
    else if (c == '=') break;
    else {
      ok = false;
      return {};
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

bool HasToken(const Header& h, std::string_view key, std::string_view token) {
  for (size_t i = 0; i < h.Size(); i++) {
    if (h.At(i).key != key) continue;
    std::string_view v = h.At(i).value;
    while (!v.empty()) {
      size_t c = v.find(',');
      std::string_view part = v.substr(0, c);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
      if (part.size() == token.size() &&
          std::equal(part.begin(), part.end(), token.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return true;
      if (c == std::string_view::npos) break;
      v.remove_prefix(c + 1);
    }
  }
  return false;
}

}  // namespace

std::shared_ptr<net::Conn> NewReplayConn(std::shared_ptr<net::Conn> inner, std::string prefix) {
  if (prefix.empty()) return inner;
  return std::make_shared<ReplayConn>(std::move(inner), std::move(prefix));
}

struct H2Server::State {
  std::mutex mu;
  std::unordered_set<std::shared_ptr<Session>> sessions;
  task::WaitGroup wg;
  bool shutting_down = false;
};

H2Server::H2Server() : st_(std::make_shared<State>()) {}

H2Server::~H2Server() {
  Close();
  st_->wg.Wait();
}

int64_t H2Server::SessionCount() const {
  std::lock_guard lock(st_->mu);
  return static_cast<int64_t>(st_->sessions.size());
}

void H2Server::Shutdown() {
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lock(st_->mu);
    st_->shutting_down = true;
    all.assign(st_->sessions.begin(), st_->sessions.end());
  }
  for (auto& s : all) s->GoAway();
}

void H2Server::Close() {
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lock(st_->mu);
    st_->shutting_down = true;
    all.assign(st_->sessions.begin(), st_->sessions.end());
  }
  for (auto& s : all) s->CloseConn();
}

namespace {
void RunSession(H2Server::State& st, const std::shared_ptr<Session>& s) {
  bool shutting;
  {
    std::lock_guard lock(st.mu);
    st.sessions.insert(s);
    shutting = st.shutting_down;
    st.wg.Add(1);
  }
  if (shutting) s->GoAway();
  s->Run();
  {
    std::lock_guard lock(st.mu);
    st.sessions.erase(s);
  }
  st.wg.Done();
}
}  // namespace

void H2Server::ServeConn(Server& srv, std::shared_ptr<net::Conn> conn,
                         std::shared_ptr<const tls::ConnectionState> tls_state) {
  auto s = std::make_shared<Session>(srv, options, conn, std::move(tls_state));
  if (Error e = s->Init()) {
    if (srv.error_log) srv.error_log(e.Message());
    conn->Close();
    return;
  }
  RunSession(*st_, s);
}

namespace {
// Answers "Upgrade: h2c" requests by switching the connection to HTTP/2
// with the request as stream 1; everything else goes to the inner handler.
class UpgradeHandler final : public Handler {
 public:
  UpgradeHandler(std::shared_ptr<Handler> inner, Server& srv, H2Server& h2,
                 std::shared_ptr<H2Server::State> st)
      : inner_(std::move(inner)), srv_(srv), h2_(h2), st_(std::move(st)) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override {
    if (r.tls == nullptr && r.proto_major == 1 && r.content_length == 0 &&
        HasToken(r.header, "Upgrade", "h2c") && HasToken(r.header, "Connection", "upgrade") &&
        r.header.Values("Http2-Settings").size() == 1) {
      bool ok;
      std::string settings = Base64URLDecode(r.header.Get("Http2-Settings"), ok);
      if (ok) {
        auto hj = ResponseController(w).Hijack();
        if (!hj.ok()) {
          inner_->ServeHTTP(w, r);
          return;
        }
        static constexpr std::string_view k101 =
            "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";
        auto conn = NewReplayConn(hj->conn, std::move(hj->buffered));
        if (!conn->Write(k101.data(), k101.size()).ok()) {
          conn->Close();
          return;
        }
        (void)conn->SetDeadline(net::Deadline{});
        auto s = std::make_shared<Session>(srv_, h2_.options, conn, nullptr);
        if (Error e = s->InitUpgrade(r, settings)) {
          if (srv_.error_log) srv_.error_log(e.Message());
          conn->Close();
          return;
        }
        RunSession(*st_, s);
        return;
      }
    }
    inner_->ServeHTTP(w, r);
  }

 private:
  std::shared_ptr<Handler> inner_;
  Server& srv_;
  H2Server& h2_;
  std::shared_ptr<H2Server::State> st_;
};
}  // namespace

Error H2Server::ConfigureServer(Server& srv, std::shared_ptr<const tls::Config> tls_config) {
  if (!srv.handler) return errors::New("http2: server has no handler");
  if (tls_config) {
    auto cfg = std::make_shared<tls::Config>(*tls_config);
    if (std::find(cfg->next_protos.begin(), cfg->next_protos.end(), "h2") == cfg->next_protos.end()) {
      cfg->next_protos.insert(cfg->next_protos.begin(), "h2");
    }
    if (std::find(cfg->next_protos.begin(), cfg->next_protos.end(), "http/1.1") == cfg->next_protos.end()) {
      cfg->next_protos.push_back("http/1.1");
    }
    QUARN_RETURN_IF_ERROR(cfg->Build());
    tls::ConfigPtr c = cfg;
    srv.prepare_conn = [this, &srv, c](std::shared_ptr<net::Conn>& conn, ConnInfo& info) {
      auto tc = tls::Server(conn, c);
      timeutil::Duration hto = srv.read_header_timeout.ns > 0 ? srv.read_header_timeout : srv.read_timeout;
      if (hto.ns > 0) (void)tc->SetDeadline(net::Clock::now() + hto.Chrono());
      if (Error e = tc->Handshake()) {
        tc->Close();
        return false;
      }
      (void)tc->SetDeadline(net::Deadline{});
      auto state = std::make_shared<const tls::ConnectionState>(tc->GetConnectionState());
      info.tls = state;
      if (state->negotiated_protocol == "h2") {
        ServeConn(srv, tc, state);
        return false;
      }
      conn = tc;
      return true;
    };
  } else if (options.h2c) {
    srv.prepare_conn = [this, &srv](std::shared_ptr<net::Conn>& conn, ConnInfo&) {
      // Peek at the first bytes: the HTTP/2 preface, or an HTTP/1 request
      // that must see them again.
      std::string got;
      char buf[64];
      timeutil::Duration hto = srv.read_header_timeout.ns > 0 ? srv.read_header_timeout : srv.read_timeout;
      if (hto.ns > 0) (void)conn->SetReadDeadline(net::Clock::now() + hto.Chrono());
      while (got.size() < kPreface.size()) {
        auto n = conn->Read(buf, std::min(sizeof buf, kPreface.size() - got.size()));
        if (!n.ok()) {
          conn->Close();
          return false;
        }
        got.append(buf, *n);
        if (kPreface.substr(0, got.size()) != got) {
          conn = NewReplayConn(conn, std::move(got));
          return true;
        }
      }
      (void)conn->SetReadDeadline(net::Deadline{});
      ServeConn(srv, NewReplayConn(conn, std::move(got)), nullptr);
      return false;
    };
  }
  if (options.h2c) srv.handler = std::make_shared<UpgradeHandler>(srv.handler, srv, *this, st_);
  srv.RegisterOnShutdown([this] { Shutdown(); });
  return {};
}

}  // namespace http
