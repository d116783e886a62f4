#pragma once
// Request bodies with a size limit. Reading past the limit fails with an
// error that carries the limit, and tells the connection, which is then not
// reused: the unread rest of the body could be anything.

#include <cstdint>
#include <memory>

#include "platform/errors/error.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace http {

// The detail of "http: request body too large" (errors::As finds it).
struct MaxBytesError final : errors::Detail {
  int64_t limit = 0;
};
Error NewMaxBytesError(int64_t limit);

// Optional writer feature, reached through Unwrapper: the request's body went
// over a limit. HTTP/1 closes the connection after the response.
class BodyLimitNotifier {
 public:
  virtual ~BodyLimitNotifier() = default;
  virtual void RequestBodyTooLarge() = 0;
};

// A body that gives at most limit bytes of body; the read that would go
// further gives what fits, and the next one the MaxBytesError (w, when given,
// is told). Close closes body.
class MaxBytesBody final : public Body {
 public:
  MaxBytesBody(ResponseWriter* w, std::shared_ptr<Body> body, int64_t limit)
      : w_(w), body_(std::move(body)), left_(limit < 0 ? 0 : limit), limit_(limit) {}
  Result<size_t> Read(char* buf, size_t len) override;
  Error Close() override { return body_->Close(); }

 private:
  ResponseWriter* w_;
  std::shared_ptr<Body> body_;
  int64_t left_;
  const int64_t limit_;
  Error err_;  // sticky once the body ended or broke the limit
};

// Go's MaxBytesReader: body limited to limit bytes, reporting to w.
std::shared_ptr<Body> MaxBytesReader(ResponseWriter* w, std::shared_ptr<Body> body, int64_t limit);

}  // namespace http
