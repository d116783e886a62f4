#pragma once
// For tests only: a response writer wrapper that adds nothing and exposes
// what it wraps, as handler wrappers do (ResponseController reaches through).

#include <string_view>

#include "platform/http/response.h"

namespace testsupport {

class PassThroughWriter final : public http::ResponseWriter, public http::Unwrapper {
 public:
  explicit PassThroughWriter(http::ResponseWriter& w) : w_(w) {}
  http::Header& Header() override { return w_.Header(); }
  Result<size_t> Write(std::string_view d) override { return w_.Write(d); }
  void WriteHeader(int c) override { w_.WriteHeader(c); }
  http::ResponseWriter* Unwrap() override { return &w_; }

 private:
  http::ResponseWriter& w_;
};

}  // namespace testsupport
