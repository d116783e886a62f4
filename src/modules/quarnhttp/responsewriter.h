#pragma once
// Response writer wrappers: the pass-through ResponseWriterWrapper that other writers
// build on, the ResponseRecorder that streams a response while counting it (or holds it
// back for its creator to release), and ResponseMatcher, which tests a status and a
// response header.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/quarnhttp/header_criteria.h"

#include "platform/errors/result.h"
#include "platform/http/body_splice.h"
#include "platform/http/file_sender.h"
#include "platform/http/header.h"
#include "platform/http/response.h"
#include "platform/json/json.h"

namespace quarnfile {
class Dispenser;
}

namespace quarnhttp {

// "method not implemented"
const Error& ErrMethodUnsupported();

// Passes everything to the writer it wraps and exposes it through Unwrap, so that
// ResponseController reaches flushing, hijacking, deadlines and full duplex beneath any
// chain of wrappers. Writers that change one thing derive from it and override that.
//
// File bodies (FileSender) go straight to the wrapped writer, zero-copy when the writer
// below can send files. A derived writer that changes, holds back or counts body bytes
// in Write must override SendFile too (returning http::ErrNotSupported() makes the
// sender copy the file through Write).
class ResponseWriterWrapper : public http::ResponseWriter,
                              public http::Unwrapper,
                              public http::FileSender,
                              public http::Pusher {
 public:
  explicit ResponseWriterWrapper(http::ResponseWriter& w) : w_(&w) {}
  // Wrapping a wrapper wraps it. (A copy would skip it: the copy constructor is the
  // better match for any writer derived from this class, so it is replaced.)
  explicit ResponseWriterWrapper(ResponseWriterWrapper& w) : w_(&w) {}
  ResponseWriterWrapper(const ResponseWriterWrapper&) = delete;
  ResponseWriterWrapper& operator=(const ResponseWriterWrapper&) = delete;

  http::Header& Header() override { return w_->Header(); }
  Result<size_t> Write(std::string_view data) override { return w_->Write(data); }
  void WriteHeader(int status) override { w_->WriteHeader(status); }
  http::ResponseWriter* Unwrap() override { return w_; }
  // Through the wrapped writer's FileSender, else read and written in chunks.
  Result<int64_t> SendFile(int fd, int64_t offset, int64_t len) override;
  // Through the first writer below that can push; ErrMethodUnsupported without one.
  Error Push(std::string_view target, const http::PushOptions* opts) override;

  http::ResponseWriter& Wrapped() const { return *w_; }

 protected:
  http::ResponseWriter* w_;
};

// Decides, when a status is written, whether the response is held back (true) or
// streamed (false). It sees the real response header as earlier handlers left it.
using ShouldBufferFunc = std::function<bool(int status, http::Header& header)>;

// A writer that records the status and body size of a response while passing it on, or,
// when its ShouldBufferFunc says so, holds back the final status and the body (never the
// header fields, which are the real writer's) until WriteResponse. 1xx statuses always
// pass at once. A recorder serves one request; it is not locked.
//
// Without a ShouldBufferFunc it streams from the start and allocates nothing: the
// access log puts one on every logged request (on the stack).
class ResponseRecorder final : public ResponseWriterWrapper,
                               public http::Flusher,
                               public http::Hijacker,
                               public http::BodySplicer {
 public:
  // buf receives a held-back body (an internal buffer is used when it is null).
  ResponseRecorder(http::ResponseWriter& w, std::string* buf, ShouldBufferFunc should_buffer);
  // Streams from the start. Made and dropped inline: the access log and the route
  // metrics put one on every request they observe.
  explicit ResponseRecorder(http::ResponseWriter& w) : ResponseWriterWrapper(w), buf_(&own_buf_), stream_(true) {}
  ~ResponseRecorder() override = default;

  void WriteHeader(int status) override;
  Result<size_t> Write(std::string_view data) override;
  // Streaming: the file goes to the writer below (zero-copy where it can); held back:
  // ErrNotSupported, so the sender copies it through Write into the buffer.
  Result<int64_t> SendFile(int fd, int64_t offset, int64_t len) override;
  // Streaming: through the writer below when it splices, counted; held back:
  // ErrNotSupported (the bytes come to Write).
  net::SpliceResult SpliceBody(net::Conn& src, int64_t len) override;
  // Flushes the writer below when streaming; nothing when holding back.
  Error FlushError() override;
  // Takes the connection over through the writer below; the connection given back
  // keeps counting into Size (writes) and the read counter (reads). Bytes the server
  // had read ahead are counted once, here.
  Result<http::Hijacked> Hijack() override;

  // The last status written (0 until then).
  int Status() const { return status_; }
  // Body bytes accepted (held or passed on), plus bytes written to a hijacked connection.
  int64_t Size() const { return hijack_ ? size_ + HijackedBytesWritten() : size_; }
  // The buffer held-back bodies go to.
  std::string* Buffer() const { return buf_; }
  // True when the response is held back.
  bool Buffered() const { return !stream_; }
  // Releases a held-back response: the status (200 when none was written) and the
  // buffer. Nothing to do when streaming.
  Error WriteResponse();

  // Calls hook(arg, status) for each status written through it (1xx ones too, and the
  // 200 of a first body write), before passing it on: an observer that holds nothing
  // back and costs no function object.
  using StatusHook = void (*)(void* arg, int status);
  void OnStatus(StatusHook hook, void* arg) {
    hook_ = hook;
    hook_arg_ = arg;
  }

  // The request road's count of bytes read from the client: the bytes the server had
  // read ahead of a hijack are added to it at the hijack.
  void SetReadSize(int64_t* read_size) { read_size_ = read_size; }
  // Bytes read from the hijacked connection since (the road adds them to its count;
  // they live in a block the connection shares, as it may outlive this recorder).
  int64_t HijackedBytesRead() const;

  struct HijackCounts;

 private:
  int64_t HijackedBytesWritten() const;

  int status_ = 0;
  std::string* buf_;
  ShouldBufferFunc should_buffer_;
  StatusHook hook_ = nullptr;
  void* hook_arg_ = nullptr;
  int64_t size_ = 0;
  bool wrote_header_ = false;
  bool stream_;
  int64_t* read_size_ = nullptr;
  std::string own_buf_;
  // Shared with the hijacked connection, which may outlive this recorder.
  std::shared_ptr<HijackCounts> hijack_;
};

inline ResponseRecorder NewResponseRecorder(http::ResponseWriter& w) { return ResponseRecorder(w); }
inline ResponseRecorder NewResponseRecorder(http::ResponseWriter& w, std::string* buf,
                                            ShouldBufferFunc should_buffer = nullptr) {
  return ResponseRecorder(w, buf, std::move(should_buffer));
}

// The body splice of w, the writer below one that passes body bytes to it
// unchanged: ErrNotSupported when w has none.
net::SpliceResult SpliceBelow(http::ResponseWriter& w, net::Conn& src, int64_t len);

// Matches a response by status and header.
struct ResponseMatcher {
  // Statuses that match; an entry below 100 is a class (4 matches 400-499). Absent:
  // every status; empty: none.
  std::optional<std::vector<int>> StatusCode;
  HeaderCriteria Headers;

  QUARN_JSON_FIELDS(ResponseMatcher, QUARN_FIELD(StatusCode, "status_code", json::OmitEmpty),
                    QUARN_FIELD(Headers, "headers", json::OmitEmpty))

  bool Match(int status, const http::Header& header) const;
};

// Reads one named response matcher ("@name" then status and header lines, on the
// same line or in a block) into matchers:
//
//   @name [status <code|Nxx>...] [header [!]<field> [<value>]] {
//       status <code|Nxx>...
//       header [!]<field> [<value>]
//   }
Error ParseNamedResponseMatcher(quarnfile::Dispenser& d, std::map<std::string, ResponseMatcher>& matchers);

}  // namespace quarnhttp
