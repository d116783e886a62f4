#pragma once
// The handler contract of the HTTP app: every handler module is a MiddlewareHandler that
// may pass the request on to the next Handler of its chain. Handlers that fail return an
// Error carrying a HandlerError detail (made with HTTPError), whose status the server
// answers with, or runs its error routes for.

#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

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

// A function usable as a Handler.
template <typename F>
class HandlerFunc final : public Handler {
 public:
  explicit HandlerFunc(F fn) : fn_(std::move(fn)) {}
  Error ServeHTTP(http::ResponseWriter& w, http::Request& r) override { return fn_(w, r); }

 private:
  F fn_;
};
template <typename F>
HandlerFunc(F) -> HandlerFunc<F>;

template <typename F>
std::shared_ptr<Handler> MakeHandlerFunc(F fn) {
  return std::make_shared<HandlerFunc<F>>(std::move(fn));
}

// Takes the next link and gives the link that runs one step before it.
using Middleware = std::function<std::shared_ptr<Handler>(std::shared_ptr<Handler> next)>;

// The detail of a request-time failure: the status it calls for (0: none set), a short
// random ID for correlating logs with error pages, and where it was raised.
struct HandlerError final : errors::Detail {
  Error Err;
  int StatusCode = 0;
  std::string ID;
  std::string Trace;

  // "{id=ID} TRACE: HTTP STATUS: ERR", parts left out when empty, trimmed.
  std::string Text() const;
};

// The one way to build handler errors. When err (or anything it wraps) already carries
// a HandlerError, that one is returned with its gaps filled (ID, trace, status), and the
// text of the errors around it is dropped; otherwise a new one wraps err.
Error HTTPError(int status, Error err = {},
                std::source_location where = std::source_location::current());

// The HandlerError that err itself carries (not one it wraps); nullptr when none.
const HandlerError* AsHandlerErrorDirect(const Error& err);
// The first HandlerError in err's tree; nullptr when none.
const HandlerError* FindHandlerError(const Error& err);
// The status an error calls for: the first HandlerError's status in its tree, else 500
// (a HandlerError with status 0 also gives 500).
int StatusOf(const Error& err);

// A HandlerError built directly, with no ID and no trace (the road's own refusals).
Error BareHandlerError(int status, Error err = {});

// 9 characters from "abcdefghijkmnpqrstuvwxyz23456789"; empty when n <= 0.
std::string RandString(int n);

// Ends every server's main chain: marks the request unhandled, writes nothing.
Handler& UnhandledHandler();
// Ends every error-route chain: writes the status of the error being handled (of the
// HandlerError it carries, wrapped or not; 500 without one), no body.
Handler& ErrorStatusHandler();

}  // namespace quarnhttp
