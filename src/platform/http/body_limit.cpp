#include "platform/http/body_limit.h"

#include <algorithm>

namespace http {

Error NewMaxBytesError(int64_t limit) {
  MaxBytesError d;
  d.limit = limit;
  return errors::WithDetail("http: request body too large", d);
}

Result<size_t> MaxBytesBody::Read(char* buf, size_t len) {
  if (err_) return err_;
  if (len == 0) return size_t{0};
  // One byte more than is left tells "at the limit" from "over it".
  size_t want = static_cast<uint64_t>(left_) < len ? static_cast<size_t>(left_) + 1 : len;
  Result<size_t> n = body_->Read(buf, want);
  if (!n.ok()) {
    err_ = n.error();
    return err_;
  }
  if (static_cast<int64_t>(*n) <= left_) {
    left_ -= static_cast<int64_t>(*n);
    return n;
  }
  size_t fits = static_cast<size_t>(left_);
  left_ = 0;
  err_ = NewMaxBytesError(limit_);
  if (w_ != nullptr) {
    if (auto* notifier = FindWriterFeature<BodyLimitNotifier>(*w_)) notifier->RequestBodyTooLarge();
  }
  if (fits > 0) return fits;  // the error comes with the next read
  return err_;
}

std::shared_ptr<Body> MaxBytesReader(ResponseWriter* w, std::shared_ptr<Body> body, int64_t limit) {
  return std::make_shared<MaxBytesBody>(w, std::move(body), limit);
}

}  // namespace http
