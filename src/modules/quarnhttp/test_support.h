#pragma once
// For tests only: small matcher and handler modules that record what ran, and a request
// carrying the HTTP app's per-request state, so that chains can be driven without a
// server.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "modules/quarnhttp/handler.h"
#include "modules/quarnhttp/request_state.h"
#include "modules/quarnhttp/routes.h"
#include "platform/errors/errorf.h"
#include "platform/testsupport/response_recorder.h"
#include "quarn/context.h"
#include "quarn/modules.h"
#include "quarnconfig/quarnfile/dispenser.h"

namespace quarnhttp::testing {

// Appends piece to the request variable "trace" (a text), so tests see what ran in order.
inline void Trace(http::Request& r, std::string_view piece) {
  std::string t;
  if (const quarn::AnyValue* v = GetVar(r, "trace")) t = quarn::ToString(*v);
  if (!t.empty()) t += ',';
  t += piece;
  SetVar(r, "trace", t);
}

inline std::string TraceOf(http::Request& r) {
  const quarn::AnyValue* v = GetVar(r, "trace");
  return v ? quarn::ToString(*v) : std::string();
}

// A next link that records "next".
inline std::shared_ptr<Handler> TracingNext() {
  return MakeHandlerFunc([](http::ResponseWriter&, http::Request& r) -> Error {
    Trace(r, "next");
    return {};
  });
}

// UnmarshalQuarnfile of out with the tokens of input (a file named "Quarnfile").
template <class T>
Error UnmarshalQuarnfileText(std::string_view input, T& out) {
  auto tokens = quarnfile::Tokenize(input, "Quarnfile");
  if (!tokens.ok()) return tokens.error();
  quarnfile::Dispenser d(*tokens);
  return out.UnmarshalQuarnfile(d);
}

// Whether err is an error whose text holds want.
inline ::testing::AssertionResult ErrorContains(const Error& err, std::string_view want) {
  if (!err) return ::testing::AssertionFailure() << "no error, want one with \"" << want << "\"";
  if (err.Message().find(want) == std::string::npos) {
    return ::testing::AssertionFailure() << "error \"" << err.Message() << "\" does not hold \"" << want << "\"";
  }
  return ::testing::AssertionSuccess();
}

// http.matchers.test: matches as configured, or fails with error; records its name.
class TestMatcher final : public quarn::Module, public RequestMatcherWithError, public RequestMatcher {
 public:
  std::string name;
  bool result = false;
  std::string error;
  QUARN_JSON_FIELDS(TestMatcher, QUARN_FIELD(name, "name", json::OmitEmpty),
                    QUARN_FIELD(result, "result", json::OmitEmpty), QUARN_FIELD(error, "error", json::OmitEmpty))
  quarn::ModuleInfo QuarnModule() const override {
    return {"http.matchers.test", [] { return std::make_shared<TestMatcher>(); }};
  }
  std::string TypeName() const override { return "*quarnhttp.TestMatcher"; }
  Result<bool> MatchWithError(http::Request& r) override {
    Trace(r, "m:" + name);
    if (!error.empty()) return errors::New(error);
    return result;
  }
  bool Match(http::Request& r) override {
    auto res = MatchWithError(r);
    return res.ok() && *res;
  }
};

// http.matchers.test_legacy: only the older interface; an error goes to "matchers.error".
class TestLegacyMatcher final : public quarn::Module, public RequestMatcher {
 public:
  std::string name;
  bool result = false;
  std::string error;
  QUARN_JSON_FIELDS(TestLegacyMatcher, QUARN_FIELD(name, "name", json::OmitEmpty),
                    QUARN_FIELD(result, "result", json::OmitEmpty), QUARN_FIELD(error, "error", json::OmitEmpty))
  quarn::ModuleInfo QuarnModule() const override {
    return {"http.matchers.test_legacy", [] { return std::make_shared<TestLegacyMatcher>(); }};
  }
  std::string TypeName() const override { return "*quarnhttp.TestLegacyMatcher"; }
  bool Match(http::Request& r) override {
    Trace(r, "l:" + name);
    if (!error.empty()) {
      SetVar(r, "matchers.error", errors::New(error));
      return false;
    }
    return result;
  }
};

// http.matchers.test_nothing: a module that is no matcher at all.
class TestNotAMatcher final : public quarn::Module {
 public:
  QUARN_JSON_FIELDS(TestNotAMatcher)
  quarn::ModuleInfo QuarnModule() const override {
    return {"http.matchers.test_nothing", [] { return std::make_shared<TestNotAMatcher>(); }};
  }
  std::string TypeName() const override { return "*quarnhttp.TestNotAMatcher"; }
};

// http.handlers.test: records its name, then fails with a HandlerError (fail > 0), or
// writes status and body (write), or passes the request on (the default).
class TestHandler final : public quarn::Module, public MiddlewareHandler {
 public:
  std::string name;
  int fail = 0;
  bool write = false;
  int status = 0;
  std::string body;
  QUARN_JSON_FIELDS(TestHandler, QUARN_FIELD(name, "name", json::OmitEmpty),
                    QUARN_FIELD(fail, "fail", json::OmitEmpty), QUARN_FIELD(write, "write", json::OmitEmpty),
                    QUARN_FIELD(status, "status", json::OmitEmpty), QUARN_FIELD(body, "body", json::OmitEmpty))
  quarn::ModuleInfo QuarnModule() const override {
    return {"http.handlers.test", [] { return std::make_shared<TestHandler>(); }};
  }
  std::string TypeName() const override { return "*quarnhttp.TestHandler"; }
  Error ServeHTTP(http::ResponseWriter& w, http::Request& r, Handler& next) override {
    Trace(r, "h:" + name);
    if (fail > 0) return HTTPError(fail, errors::New("failed " + name));
    if (write) {
      if (status != 0) w.WriteHeader(status);
      if (!body.empty()) (void)w.Write(body);
      return {};
    }
    return next.ServeHTTP(w, r);
  }
};

inline void RegisterTestModules() {
  static std::once_flag once;
  std::call_once(once, [] {
    quarn::RegisterModule<TestMatcher>();
    quarn::RegisterModule<TestLegacyMatcher>();
    quarn::RegisterModule<TestNotAMatcher>();
    quarn::RegisterModule<TestHandler>();
  });
}

// A request with its own per-request state attached (as the road would attach it).
struct StatefulRequest {
  StatefulRequest() {
    state = RequestState::Acquire();
    state->request = &req;
    req.url.path = "/";
    AttachState(req, *state);
  }
  RequestState::Handle state;
  http::Request req;
};

// A provisioning context for one test; cancelled (and cleaned up) at its end.
struct TestContext {
  TestContext() {
    auto [c, cancel_fn] = quarn::NewContext(quarn::Context(context::Background(), &cfg));
    ctx = c;
    cancel = cancel_fn;
  }
  ~TestContext() { cancel(); }
  quarn::Config cfg;
  quarn::Context ctx;
  std::function<void()> cancel;
};

}  // namespace quarnhttp::testing
