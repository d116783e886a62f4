/*
 * Builds the errors handlers return and provides the two handlers that end a chain. HTTPError and
 * BareHandlerError fill in a HandlerError, and MakeHandlerError packs its text, the detail and the
 * cause into one Error, so it can still be found after further wrapping. ErrorStatusHandler reads
 * that detail back and answers with its status. The only shared state that changes is the atomic
 * counter in RandString.
 */
#include "modules/quarnhttp/handler.h"

#include <atomic>
#include <cstdint>

#include "modules/quarnhttp/request_state.h"
#include "platform/text/format.h"

namespace quarnhttp {

namespace {

// The last element of a path: trailing slashes dropped, "." for empty, "/" for only slashes.
std::string_view BaseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // A lone slash must return here, or the cut after the last slash would leave nothing.
  if (p == "/") return p;
  if (size_t slash = p.rfind('/'); slash != std::string_view::npos) p = p.substr(slash + 1);
  return p;
}

// Where HTTPError was called: "function (file.cpp:line)".
std::string TraceOf(const std::source_location& where) {
  std::string_view fn = where.function_name();
  std::string_view file = where.file_name();
  if (fn.empty() && file.empty()) return {};
  // Keep only the qualified name: drop the return type and the parameter list.
  if (size_t paren = fn.find('('); paren != std::string_view::npos) fn = fn.substr(0, paren);
  // The parameter list has to be gone already, or the last space could be one inside it. "Error
  // ns::F(int a)" first becomes "Error ns::F" and then "ns::F".
  if (size_t sp = fn.rfind(' '); sp != std::string_view::npos) fn = fn.substr(sp + 1);
  file = BaseName(file);
  if (fn.empty()) fn = ".";
  return text::Sprintf("%s (%s:%d)", fn, file, static_cast<int64_t>(where.line()));
}

// The text and the cause are taken before he is moved into the detail. Listing the cause as
// wrapped is what lets errors::Is reach it through the new error.
Error MakeHandlerError(HandlerError he) {
  std::string msg = he.Text();
  std::vector<Error> wrapped;
  if (he.Err) wrapped.push_back(he.Err);
  return errors::WithDetail(std::move(msg), std::move(he), std::move(wrapped));
}

}  // namespace

std::string HandlerError::Text() const {
  std::string s;
  if (!ID.empty()) {
    s += "{id=";
    s += ID;
    s += "}";
  }
  if (!Trace.empty()) {
    s += ' ';
    s += Trace;
  }
  if (StatusCode != 0) s += text::Sprintf(": HTTP %d", static_cast<int64_t>(StatusCode));
  if (Err) {
    s += ": ";
    s += Err.Message();
  }
  // Trimming removes the space before a trace that has no ID in front, and trailing whitespace
  // from the cause. The colon stays, so an error with only a cause x reads ": x".
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// The alphabet has 32 characters, so each one uses exactly 5 bits and none is favoured. One 64-bit
// value gives 12 characters; its last 4 bits are dropped and a new value is drawn, so n = 13 takes
// two.
std::string RandString(int n) {
  static constexpr char kAlphabet[] = "abcdefghijkmnpqrstuvwxyz23456789";
  if (n <= 0) return {};
  // splitmix64 over a shared counter: fast, uniform, safe from any thread.
  static std::atomic<uint64_t> counter{0x9e3779b97f4a7c15ULL ^
                                       static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&counter))};
  std::string out(static_cast<size_t>(n), ' ');
  uint64_t x = 0;
  int bits = 0;
  for (int i = 0; i < n; i++) {
    if (bits < 5) {
      // fetch_add returns the old value, so the step is added again to get the new one. Each draw
      // gets its own counter value across threads, and relaxed order is enough because no other
      // data depends on it.
      uint64_t z = counter.fetch_add(0x9e3779b97f4a7c15ULL, std::memory_order_relaxed) + 0x9e3779b97f4a7c15ULL;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      x = z ^ (z >> 31);
      bits = 64;
    }
    out[static_cast<size_t>(i)] = kAlphabet[x & 31];
    x >>= 5;
    bits -= 5;
  }
  return out;
}

const HandlerError* AsHandlerErrorDirect(const Error& err) {
  // The cast gives nullptr both for an error without a detail and for a detail of another type.
  return dynamic_cast<const HandlerError*>(err.GetDetail());
}

const HandlerError* FindHandlerError(const Error& err) { return errors::As<HandlerError>(err); }

int StatusOf(const Error& err) {
  const HandlerError* he = FindHandlerError(err);
  if (he == nullptr || he->StatusCode == 0) return 500;
  return he->StatusCode;
}

Error HTTPError(int status, Error err, std::source_location where) {
  if (const HandlerError* found = FindHandlerError(err)) {
    // Works on a copy, so the error passed in stays unchanged. The status argument only fills a
    // gap: HTTPError(404, e) with a 403 inside e stays 403.
    HandlerError he = *found;
    if (he.ID.empty()) he.ID = RandString(9);
    // The default argument for where is evaluated at the call, so the trace names the caller of
    // HTTPError.
    if (he.Trace.empty()) he.Trace = TraceOf(where);
    if (he.StatusCode == 0) he.StatusCode = status;
    // The error is built anew so that its message shows the filled fields.
    return MakeHandlerError(std::move(he));
  }
  HandlerError he;
  he.Err = std::move(err);
  he.StatusCode = status;
  he.ID = RandString(9);
  he.Trace = TraceOf(where);
  return MakeHandlerError(std::move(he));
}

// Unlike HTTPError, this does not search err for an existing HandlerError, so the new detail
// carries the given status even around another one.
Error BareHandlerError(int status, Error err) {
  HandlerError he;
  he.Err = std::move(err);
  he.StatusCode = status;
  return MakeHandlerError(std::move(he));
}

namespace {

class UnhandledHandlerImpl final : public Handler {
 public:
  // Returns success, so the "unhandled" variable is the only sign that no handler answered.
  Error ServeHTTP(http::ResponseWriter&, http::Request& r) override {
    SetVar(r, "unhandled", true);
    return {};
  }
};

class ErrorStatusHandlerImpl final : public Handler {
 public:
  Error ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    // Stays 500 when no error is being handled or when the error carries no HandlerError; a
    // HandlerError with status 0 is brought back to 500 by the range check.
    int status = 500;
    // A HandlerError wrapped by another error still gives its status.
    if (const Error* e = HandlerChainError(r)) {
      if (const HandlerError* he = FindHandlerError(*e)) status = he->StatusCode;
    }
    // A status that cannot go on a status line is a fault of the handler, not the client's.
    if (status < 100 || status > 999) status = 500;
    w.WriteHeader(status);
    return {};
  }
};

}  // namespace

Handler& UnhandledHandler() {
  // One object serves all chains. It has no fields, so concurrent requests can share it, and the
  // reference stays valid while the program runs.
  static UnhandledHandlerImpl h;
  return h;
}

Handler& ErrorStatusHandler() {
  static ErrorStatusHandlerImpl h;
  return h;
}

}  // namespace quarnhttp
