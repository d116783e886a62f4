#pragma once
// ResponseWriter and the optional features beneath it (flush, hijack, deadlines,
// full duplex, push), reached through any number of wrapping writers by
// ResponseController via Unwrap.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/result.h"
#include "platform/http/header.h"
#include "platform/http/request.h"
#include "platform/net/conn.h"

namespace http {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The header to send; changes after WriteHeader have no effect (except
  // trailers declared in "Trailer" or keyed with TrailerPrefix).
  virtual ::http::Header& Header() = 0;
  // Writes body bytes, sending the header first (status 200) if needed.
  virtual Result<size_t> Write(std::string_view data) = 0;
  // Sends the status line and header. 1xx codes (other than 101) are sent at
  // once and may be followed by more; later final codes are ignored.
  virtual void WriteHeader(int status) = 0;
};

// Header keys starting with this declare trailers after the header was sent.
inline constexpr std::string_view kTrailerPrefix = "Trailer:";

// Optional features; a wrapper that has none of its own exposes the writer it
// wraps with Unwrapper so that ResponseController can reach them.
class Flusher {
 public:
  virtual ~Flusher() = default;
  virtual Error FlushError() = 0;
  void Flush() { (void)FlushError(); }
};

// What Hijack hands over: the connection and the bytes already read from it
// but not yet consumed.
struct Hijacked {
  std::shared_ptr<net::Conn> conn;
  std::string buffered;
};

class Hijacker {
 public:
  virtual ~Hijacker() = default;
  virtual Result<Hijacked> Hijack() = 0;
};

class Unwrapper {
 public:
  virtual ~Unwrapper() = default;
  virtual ResponseWriter* Unwrap() = 0;
};

class ReadDeadlineSetter {
 public:
  virtual ~ReadDeadlineSetter() = default;
  virtual Error SetReadDeadline(net::Deadline t) = 0;
};

class WriteDeadlineSetter {
 public:
  virtual ~WriteDeadlineSetter() = default;
  virtual Error SetWriteDeadline(net::Deadline t) = 0;
  // Whether a deadline set once the handler has returned still bounds what
  // goes out after it (what the handler left buffered). An HTTP/2 stream's
  // does not: its session sends the rest under the connection's deadline.
  virtual bool DeadlineBoundsFinalFlush() const { return true; }
};

class FullDuplexEnabler {
 public:
  virtual ~FullDuplexEnabler() = default;
  virtual Error EnableFullDuplex() = 0;
};

// A server push (HTTP/2): the method of the promised request ("GET" when
// empty, or "HEAD") and its header fields.
struct PushOptions {
  std::string method;
  ::http::Header header;
};

class Pusher {
 public:
  virtual ~Pusher() = default;
  // Promises target ("/path" on the request's scheme and authority, or an
  // absolute URL) and serves it as a request of its own. ErrNotSupported when
  // the client disabled push.
  virtual Error Push(std::string_view target, const PushOptions* opts) = 0;
};

// "feature not supported"
const Error& ErrNotSupported();
// "http: connection has been hijacked"
const Error& ErrHijacked();
// "http: request method or response status code does not allow body"
const Error& ErrBodyNotAllowed();
// "http: Server closed"
const Error& ErrServerClosed();

// The first writer in w's Unwrap chain (w itself first) that offers the
// feature T; nullptr when none does.
template <typename T>
T* FindWriterFeature(ResponseWriter& w) {
  ResponseWriter* cur = &w;
  // Bounded so that a wrapper unwrapping to itself cannot loop forever.
  for (int depth = 0; cur != nullptr && depth < 1000; depth++) {
    if (auto* t = dynamic_cast<T*>(cur)) return t;
    auto* u = dynamic_cast<Unwrapper*>(cur);
    if (u == nullptr) return nullptr;
    cur = u->Unwrap();
  }
  return nullptr;
}

class ResponseController {
 public:
  explicit ResponseController(ResponseWriter& w) : w_(&w) {}
  Error Flush();
  Result<Hijacked> Hijack();
  Error SetReadDeadline(net::Deadline t);
  Error SetWriteDeadline(net::Deadline t);
  Error EnableFullDuplex();
  Error Push(std::string_view target, const PushOptions* opts = nullptr);

 private:
  template <typename T>
  T* Find() const {
    return FindWriterFeature<T>(*w_);
  }
  ResponseWriter* w_;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

class HandlerFunc final : public Handler {
 public:
  explicit HandlerFunc(std::function<void(ResponseWriter&, Request&)> fn) : fn_(std::move(fn)) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override { fn_(w, r); }

 private:
  std::function<void(ResponseWriter&, Request&)> fn_;
};

// Thrown by a handler to end the request with no response at all: the
// connection is closed (the stream reset on HTTP/2) and no fault is reported.
struct AbortHandler {};
[[noreturn]] inline void Abort() { throw AbortHandler{}; }

// "OK", "Not Found", ...; "" for unknown codes.
std::string_view StatusText(int code);

// Go's content sniffing: a media type for the first bytes of a body.
std::string_view DetectContentType(std::string_view data);

// Writes "code text\n" as text/plain (Go's http.Error).
void WriteError(ResponseWriter& w, std::string_view message, int code);

}  // namespace http
