#pragma once
// The handler contract of the HTTP app: every handler module is a MiddlewareHandler that
// may pass the request on to the next Handler of its chain.

#include "platform/errors/error.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace quarnhttp {

class Handler {
 public:
  virtual ~Handler() = default;
  virtual Error ServeHTTP(http::ResponseWriter& w, http::Request& r) = 0;
};

class MiddlewareHandler {
 public:
  virtual ~MiddlewareHandler() = default;
  virtual Error ServeHTTP(http::ResponseWriter& w, http::Request& r, Handler& next) = 0;
};

}  // namespace quarnhttp
