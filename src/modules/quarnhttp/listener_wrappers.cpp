#include "modules/quarnhttp/listener_wrappers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "platform/errors/errorf.h"
#include "platform/http/h1_request_parser.h"
#include "platform/net/replay_conn.h"
#include "platform/net/wrapper.h"

namespace quarnhttp {

namespace {

// ---- http_redirect ----

constexpr int64_t kDefaultRedirectHeaderBytes = 1 << 20;
constexpr size_t kPeekBufferSize = 4096;
constexpr std::chrono::seconds kPlainRequestTimeout{10};

const Error& ErrRedirected() {
  static const Error e = errors::New("redirected HTTP request on HTTPS port");
  return e;
}
const Error& ErrReadRequest() {
  static const Error e = errors::New("couldn't read HTTP request");
  return e;
}
const Error& ErrWriteRedirect() {
  static const Error e = errors::New("couldn't write HTTP->HTTPS redirect");
  return e;
}

// Requests of these methods start with these 5 bytes; anything else is taken as TLS.
bool LooksLikeHTTP(std::string_view head) {
  static constexpr std::string_view kStarts[] = {"GET /", "HEAD ", "OPTIO", "POST ", "PUT /"};
  return std::find(std::begin(kStarts), std::end(kStarts), head.substr(0, 5)) != std::end(kStarts);
}

// A connection whose first bytes are examined: TLS goes on with them replayed, plain
// HTTP is answered with a redirect and fails. Peeking does not wait on an event loop:
// ReadAvailable gathers what is there and parks for the rest.
class HTTPRedirectConn final : public net::ConnWrapper {
 public:
  HTTPRedirectConn(std::shared_ptr<net::Conn> inner, int64_t limit) : ConnWrapper(std::move(inner)), limit_(limit) {}

  Result<size_t> Read(char* buf, size_t len) override {
    if (!Decided()) {
      Result<bool> ready = Examine(true);
      if (!ready.ok()) return ready.error();
    }
    return replay_->Read(buf, len);
  }
  Result<size_t> ReadAvailable(char* buf, size_t len) override {
    if (!Decided()) {
      Result<bool> ready = Examine(false);
      if (!ready.ok()) return ready.error();
      if (!*ready) return size_t{0};
    }
    return replay_->ReadAvailable(buf, len);
  }
  // Bytes gathered while undecided cannot be read yet: they do not count as buffered.
  bool HasBuffered() const override { return Decided() ? replay_->HasBuffered() : inner_->HasBuffered(); }
  Error WaitReadable() override { return Decided() ? replay_->WaitReadable() : inner_->WaitReadable(); }
  bool Drained() const override { return Decided() ? replay_->Drained() : inner_->Drained(); }
  void LocalAddrString(std::string& out) const override { inner_->LocalAddrString(out); }
  void RemoteAddrString(std::string& out) const override { inner_->RemoteAddrString(out); }

 private:
  // The poller may ask from another thread: replay_ is set before decided_.
  bool Decided() const { return decided_.load(std::memory_order_acquire); }

  // Gathers the first 5 bytes (waiting for them when wait is set) and decides. False:
  // not there yet. An error: the read fails with it.
  Result<bool> Examine(bool wait) {
    if (failed_) return failed_;
    char tmp[kPeekBufferSize];
    while (head_.size() < 5) {
      size_t room = kPeekBufferSize - head_.size();
      Result<size_t> n = wait ? inner_->Read(tmp, room) : inner_->ReadAvailable(tmp, room);
      if (!n.ok()) return n.error();
      if (*n == 0) return false;
      head_.append(tmp, *n);
    }
    if (!LooksLikeHTTP(head_)) {
      replay_ = net::NewReplayConn(inner_, std::move(head_));
      decided_.store(true, std::memory_order_release);
      return true;
    }
    failed_ = Redirect();
    return failed_;
  }

  // Reads one request header (what was gathered, then the connection, up to the
  // limit) and answers it with a redirect to https. Always fails the read: nothing
  // reaches the TLS layer.
  Error Redirect() {
    http::Request req;
    http::h1::RequestParser parser(req);
    parser.header_limit(static_cast<std::uint32_t>(std::min<int64_t>(limit_, UINT32_MAX)));
    parser.eager(false);
    std::string data = std::move(head_);
    head_.clear();
    // This connection is done for after the answer: bound the wait for the rest of
    // the request (and the answer) so that a client that stops sending cannot keep
    // a thread.
    (void)inner_->SetDeadline(net::Clock::now() + kPlainRequestTimeout);
    size_t consumed = 0;
    char tmp[kPeekBufferSize];
    while (!parser.header_done) {
      if (consumed < data.size()) {
        http::h1::error_code ec;
        size_t used = parser.put(boost::asio::buffer(data.data() + consumed, data.size() - consumed), ec);
        consumed += used;
        if (parser.header_done) break;
        if (ec && ec != http::h1::bhttp::error::need_more) return ErrReadRequest();
      }
      if (static_cast<int64_t>(data.size()) >= limit_) return ErrReadRequest();
      size_t room = std::min<int64_t>(sizeof tmp, limit_ - static_cast<int64_t>(data.size()));
      Result<size_t> n = inner_->Read(tmp, room);
      if (!n.ok()) return ErrReadRequest();
      data.append(tmp, *n);
    }
    Result<http::URL> url = http::ParseRequestURI(req.request_uri);
    if (!url.ok()) return ErrReadRequest();
    // An absolute target names the host itself.
    std::string_view host = !url->host.empty() ? std::string_view(url->host) : std::string_view(req.host);
    std::string resp = "HTTP/1.0 308 Permanent Redirect\r\nLocation: https://";
    resp.append(host);
    resp.append(url->RequestURI());
    resp.append("\r\nContent-Length: 0\r\n\r\n");
    if (!inner_->Write(resp.data(), resp.size()).ok()) return ErrWriteRedirect();
    return ErrRedirected();
  }

  const int64_t limit_;
  std::string head_;  // read while undecided
  std::shared_ptr<net::Conn> replay_;
  std::atomic<bool> decided_{false};
  Error failed_;  // a plain-HTTP connection: every read fails
};

class HTTPRedirectListener final : public net::ListenerWrapper {
 public:
  HTTPRedirectListener(std::shared_ptr<net::Listener> inner, int64_t max_header_bytes)
      : ListenerWrapper(std::move(inner)),
        limit_(max_header_bytes > 0 ? max_header_bytes : kDefaultRedirectHeaderBytes) {}

 protected:
  std::shared_ptr<net::Conn> WrapConn(std::shared_ptr<net::Conn> c) override {
    return std::make_shared<HTTPRedirectConn>(std::move(c), limit_);
  }

 private:
  int64_t limit_;
};

// ---- HTTP/2 preface ----

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct PrefaceSettings {
  bool h2_expected;
  logger::Logger logger;
};

// Compares the first bytes read with the HTTP/2 preface and ends the connection when
// they show the protocol the server does not serve. Bytes pass unchanged.
class H2PrefaceConn final : public net::ConnWrapper {
 public:
  H2PrefaceConn(std::shared_ptr<net::Conn> inner, std::shared_ptr<const PrefaceSettings> settings)
      : ConnWrapper(std::move(inner)), settings_(std::move(settings)) {}

  Result<size_t> Read(char* buf, size_t len) override { return Check(buf, inner_->Read(buf, len)); }
  Result<size_t> ReadAvailable(char* buf, size_t len) override {
    return Check(buf, inner_->ReadAvailable(buf, len));
  }
  void LocalAddrString(std::string& out) const override { inner_->LocalAddrString(out); }
  void RemoteAddrString(std::string& out) const override { inner_->RemoteAddrString(out); }
  // Once the first bytes have decided the protocol, every byte passes as it
  // is (writes always do), so a splice may go past this layer.
  net::SocketConn* PlainSocket() override { return idx_ == kPreface.size() ? inner_->PlainSocket() : nullptr; }

 private:
  Result<size_t> Check(const char* buf, Result<size_t> n) {
    if (idx_ == kPreface.size() || !n.ok()) return n;
    for (size_t i = 0; i < *n && idx_ < kPreface.size(); i++) {
      if (buf[i] == kPreface[idx_]) {
        idx_++;
        if (idx_ == kPreface.size() && !settings_->h2_expected) {
          settings_->logger.Debug("h2/h2c connection detected, but h2/h2c is not enabled");
          return End();
        }
      } else if (settings_->h2_expected) {
        settings_->logger.Debug("h1 connection detected, but h1 is not enabled");
        return End();
      } else {
        idx_ = kPreface.size();  // HTTP/1
      }
    }
    return n;
  }
  Result<size_t> End() {
    (void)inner_->Close();
    return net::ErrEOF();
  }

  std::shared_ptr<const PrefaceSettings> settings_;
  size_t idx_ = 0;
};

class HTTP2Listener final : public net::ListenerWrapper {
 public:
  HTTP2Listener(std::shared_ptr<net::Listener> inner, HTTP2ListenerOptions opts)
      : ListenerWrapper(std::move(inner)),
        use_tls_(opts.use_tls),
        use_h1_(opts.use_h1),
        use_h2_(opts.use_h2),
        tls_above_(opts.tls_above),
        settings_(std::make_shared<PrefaceSettings>(PrefaceSettings{opts.use_h2, std::move(opts.logger)})) {}

 protected:
  std::shared_ptr<net::Conn> WrapConn(std::shared_ptr<net::Conn> c) override {
    // The HTTP server negotiates the protocol of TLS connections itself (ALPN).
    if (dynamic_cast<tls::Conn*>(c.get()) != nullptr) return c;
    if (use_tls_ && tls_above_) return c;
    bool has_tls = FindTLSConn(*c) != nullptr;
    if (use_tls_ && !has_tls) {
      settings_->logger.Warn("tls is enabled, but listener wrapper returns a connection that doesn't implement connectionStater");
    } else if (!use_tls_ && has_tls) {
      settings_->logger.Warn("tls is disabled, but listener wrapper returns a connection that implements connectionStater");
    }
    if (use_h1_ && use_h2_) return c;
    return std::make_shared<H2PrefaceConn>(std::move(c), settings_);
  }

 private:
  bool use_tls_, use_h1_, use_h2_, tls_above_;
  std::shared_ptr<const PrefaceSettings> settings_;
};

}  // namespace

quarn::ModuleInfo TLSPlaceholderWrapper::QuarnModule() const {
  return {"quarn.listeners.tls", [] { return std::make_shared<TLSPlaceholderWrapper>(); }};
}

quarn::ModuleInfo HTTPRedirectListenerWrapper::QuarnModule() const {
  return {"quarn.listeners.http_redirect", [] { return std::make_shared<HTTPRedirectListenerWrapper>(); }};
}

std::shared_ptr<net::Listener> HTTPRedirectListenerWrapper::WrapListener(std::shared_ptr<net::Listener> l) {
  return std::make_shared<HTTPRedirectListener>(std::move(l), MaxHeaderBytes);
}

std::shared_ptr<net::Listener> NewHTTP2Listener(std::shared_ptr<net::Listener> inner, HTTP2ListenerOptions opts) {
  return std::make_shared<HTTP2Listener>(std::move(inner), std::move(opts));
}

tls::Conn* FindTLSConn(net::Conn& c) {
  net::Conn* cur = &c;
  // Bounded so that a wrapper chain that loops cannot hang the caller.
  for (int depth = 0; cur != nullptr && depth < 1000; depth++) {
    if (auto* t = dynamic_cast<tls::Conn*>(cur)) return t;
    auto* w = dynamic_cast<net::ConnWrapper*>(cur);
    if (w == nullptr) return nullptr;
    cur = w->Inner().get();
  }
  return nullptr;
}

}  // namespace quarnhttp
