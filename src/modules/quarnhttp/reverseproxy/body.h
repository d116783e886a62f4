#pragma once
// Request body wrappers of the proxy: passing the client's trailer on, buffering up
// to a limit from a shared pool, replaying a fully buffered body per attempt, and
// noticing whether an attempt read anything (which decides whether it may be retried).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/http/body_splice.h"
#include "platform/http/request.h"

namespace reverseproxy {

// A response body that knows when its next Read returns without waiting for the
// upstream (the bytes, or the end, are in memory already). Copying the response,
// the proxy leaves what it wrote unflushed then: the next write (or the end of
// the response) sends it, in one write to the client rather than two.
class ReadyBody {
 public:
  virtual ~ReadyBody() = default;
  virtual bool ReadReady() const = 0;
};

// Passes everything through; at the first end of the body copies the client's trailer
// fields, so that the transport sends them after the last chunk.
class requestBodyWithTrailers final : public http::Body, public http::TrailerSource, public http::SpliceSource {
 public:
  requestBodyWithTrailers(std::shared_ptr<http::Body> inner, const http::Request* original)
      : inner_(std::move(inner)), original_(original) {}
  Result<size_t> Read(char* buf, size_t len) override;
  net::SpliceResult SpliceRest(http::BodySplicer& sink) override;
  bool ReadsOnFibers() const override;
  Error Close() override { return inner_->Close(); }
  const http::Header* BodyTrailer() const override;
  // The client's request is about to go: later ends copy nothing.
  void detach();

 private:
  void copyTrailer();

  std::shared_ptr<http::Body> inner_;
  mutable std::mutex mu_;
  const http::Request* original_;
  http::Header trailer_;
  bool copied_ = false;
};

// A byte buffer from the shared pool; back to the pool when released.
std::unique_ptr<std::string> getBuffer();
void putBuffer(std::unique_ptr<std::string> b);

// A buffered body: the buffer, then (when only part was buffered) the rest.
class bodyReadCloser final : public http::Body, public http::TrailerSource {
 public:
  bodyReadCloser(std::unique_ptr<std::string> buf, std::shared_ptr<http::Body> rest)
      : buf_(std::move(buf)), rest_(std::move(rest)) {}
  ~bodyReadCloser() override;
  Result<size_t> Read(char* buf, size_t len) override;
  Error Close() override;
  bool fullyBuffered() const { return rest_ == nullptr && buf_ != nullptr; }
  // Takes the buffer for replay (the body must not be read afterwards).
  std::unique_ptr<std::string> takeBuffer() { return std::move(buf_); }
  void setTrailerSource(std::shared_ptr<http::Body> src) { trailerSrc_ = std::move(src); }
  const http::Header* BodyTrailer() const override;

 private:
  std::unique_ptr<std::string> buf_;
  size_t pos_ = 0;
  std::shared_ptr<http::Body> rest_;
  std::shared_ptr<http::Body> trailerSrc_;
};

// Buffers up to limit bytes (all when negative); gives the body and the count.
std::pair<std::shared_ptr<http::Body>, int64_t> bufferedBody(std::shared_ptr<http::Body> body, int64_t limit);

// A reader over replayed bytes; closing does nothing (the buffer is the handler's).
class replayBody final : public http::Body, public http::TrailerSource {
 public:
  replayBody(const std::string* data, std::shared_ptr<http::Body> trailerSrc)
      : data_(data), trailerSrc_(std::move(trailerSrc)) {}
  Result<size_t> Read(char* buf, size_t len) override;
  const http::Header* BodyTrailer() const override;

 private:
  const std::string* data_;
  size_t pos_ = 0;
  std::shared_ptr<http::Body> trailerSrc_;
};

// Wraps an unbuffered body once per request: Close is passed on only after a read,
// so an attempt that failed before reading leaves the body for the next one; and it
// records whether anything was read (a read body cannot be sent again).
class bodyNopCloserIfNotRead final : public http::Body, public http::TrailerSource, public http::SpliceSource {
 public:
  explicit bodyNopCloserIfNotRead(std::shared_ptr<http::Body> inner) : inner_(std::move(inner)) {}
  Result<size_t> Read(char* buf, size_t len) override;
  net::SpliceResult SpliceRest(http::BodySplicer& sink) override;
  bool ReadsOnFibers() const override;
  Error Close() override;
  bool wasRead() const { return read_.load(); }
  const http::Header* BodyTrailer() const override;

 private:
  std::shared_ptr<http::Body> inner_;
  std::atomic<bool> read_{false};
};

const http::Header* trailerOf(const http::Body* b);

}  // namespace reverseproxy
