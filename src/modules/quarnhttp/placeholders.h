#pragma once
// The http.* placeholders of a request: the request, its connection and TLS state, its
// variables, the response headers written so far, and the serving server's shutdown.
// The provider reads the live request (what handlers rewrite shows), the "orig_" keys
// the request as received. Nothing is computed ahead: each key is read from the
// request when it is expanded.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/error.h"
#include "quarn/replacer.h"

namespace http {
class Request;
}

namespace quarnhttp {

class RequestState;

// The most http.request.body and http.request.body_base64 read into memory: the same
// bound the admin API puts on a configuration body (100 MiB). A larger body gives the
// RequestBodyLimitError value and stays whole for later handlers.
inline constexpr int64_t kMaxPlaceholderBodyBytes = 100 * 1024 * 1024;

// The value of a body placeholder when the body went over a limit (a handler's, or
// kMaxPlaceholderBodyBytes): "request body: <cause>", status 413; it wraps the cause
// (the body reader's MaxBytesError).
struct RequestBodyLimitError final : errors::Detail {
  Error Err;
  int StatusCode() const { return 413; }
};
Error NewRequestBodyLimitError(Error cause);

// Appends the http.* provider, bound to state (its request and writer), to repl. The
// road installs it as RequestState::add_placeholders, so only a request whose replacer
// is made pays for it.
void AddHTTPPlaceholders(quarn::Replacer& repl, RequestState& state);

// The provider itself: true (and out set) when key is one of its keys.
bool HTTPPlaceholder(RequestState& state, std::string_view key, quarn::AnyValue& out);

// One placeholder name read on every request by code that can use the request's own
// text (the expression matcher): for the names of the request's plain text fields
// (method, host and port, path, query, protocol and their "orig_" forms), Borrow gives
// the field itself when that is what the request's replacer would give, so that
// nothing is copied and no replacer is made; nullptr otherwise (ask the replacer).
class RequestTextPlaceholder {
 public:
  explicit RequestTextPlaceholder(std::string_view key);
  const std::string* Borrow(http::Request& r) const;

 private:
  std::string key_;
  uint64_t hash_ = 0;  // key_'s PlaceholderHash
  int field_ = -1;
};

// A template that is one variable of the request ("{http.vars.<name>}"), read on
// every request (a root, a file system name): Expand writes what the request's
// replacer would expand it to without asking the replacer, when that is known to
// be the variable itself; false otherwise (ask the replacer).
class RequestVarPlaceholder {
 public:
  // Empty when tmpl is not of that form.
  static std::optional<RequestVarPlaceholder> ForTemplate(std::string_view tmpl);
  // out: the variable's text, or empty_subst when that is empty.
  bool Expand(http::Request& r, std::string_view empty_subst, std::string& out) const;
  // The same without a copy where it can: out is the variable's own text when that
  // is a non-empty string (valid while the variable stays), otherwise written in buf.
  bool ExpandView(http::Request& r, std::string_view empty_subst, std::string& buf, std::string_view& out) const;

 private:
  std::string key_;   // http.vars.<name>
  std::string name_;  // <name>
  uint64_t hash_ = 0;  // key_'s PlaceholderHash
};

}  // namespace quarnhttp
