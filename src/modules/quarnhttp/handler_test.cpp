/*
 * Follows handler errors from the layout of their text to the status finally written. Errors are
 * made with HTTPError, with BareHandlerError or by hand, wrapped in several ways, and read back
 * through the lookup functions. The two end handlers are run against a request with state and a
 * response recorder, which shows what they wrote.
 */
#include "modules/quarnhttp/handler.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "modules/quarnhttp/test_support.h"
#include "platform/errors/errorf.h"

namespace quarnhttp {
namespace {

using testing::StatefulRequest;

// A HandlerError made by hand, as another package could have made it.
Error MadeHandlerError(int status, std::string id, std::string trace, Error err) {
  // Leaves empty fields empty, where HTTPError would fill them in, so a test can choose exactly
  // which gaps exist.
  HandlerError he;
  he.Err = err;
  he.StatusCode = status;
  he.ID = std::move(id);
  he.Trace = std::move(trace);
  // The text is taken while he is still whole; the call below moves it away.
  std::string msg = he.Text();
  std::vector<Error> wrapped;
  if (err) wrapped.push_back(err);
  return errors::WithDetail(std::move(msg), std::move(he), std::move(wrapped));
}

// Gives the bare detail, not an Error around it, as Text needs nothing more.
HandlerError HE(Error err, int status = 0, std::string id = "", std::string trace = "") {
  HandlerError he;
  he.Err = std::move(err);
  he.StatusCode = status;
  he.ID = std::move(id);
  he.Trace = std::move(trace);
  return he;
}

// Only whitespace is trimmed, so a missing ID and trace leave the leading colon, as in ": x".
// Status -1 is printed because only 0 counts as unset, and the "y \n" case shows that trimming
// reaches into the text of the cause.
TEST(HandlerError, TextLayout) {
  Error x = errors::New("x");
  struct Case {
    HandlerError he;
    std::string want;
  } cases[] = {
      {HE(x), ": x"},
      {HE({}, 500), ": HTTP 500"},
      {HE(x, 404, "abc", "f (a.cpp:1)"), "{id=abc} f (a.cpp:1): HTTP 404: x"},
      {HE({}, 0, "abc"), "{id=abc}"},
      {HE({}, 0, "", "f (a.cpp:1)"), "f (a.cpp:1)"},
      {HE(x, -1), ": HTTP -1: x"},
      {HE(errors::New("y \n"), 0, "i"), "{id=i}: y"},
      {HE({}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.he.Text(), c.want) << c.want;
}

TEST(HTTPError, NewErrorCarriesStatusIDTraceAndCause) {
  Error cause = errors::New("disk on fire");
  // The HTTPError call must stay on the line right after this one, or the line check further down
  // fails.
  int line = __LINE__ + 1;
  Error e = HTTPError(503, cause);
  const HandlerError* he = AsHandlerErrorDirect(e);
  ASSERT_NE(he, nullptr);
  EXPECT_EQ(he->StatusCode, 503);
  EXPECT_EQ(he->Err, cause);
  EXPECT_TRUE(errors::Is(e, cause)) << "Unwrap must reach the cause";
  EXPECT_EQ(he->ID.size(), 9u);
  // "function (file:line)" naming this test's function and the line of the call.
  std::smatch m;
  // The pattern allows no slash in the file part, so it also checks that the directory was
  // removed. The three groups are the function, the file and the line.
  ASSERT_TRUE(std::regex_match(he->Trace, m, std::regex(R"(^(\S+) \(([^/ ()]+):(\d+)\)$)"))) << he->Trace;
  // GoogleTest compiles the body of a TEST into a member function named TestBody.
  EXPECT_NE(m[1].str().find("TestBody"), std::string::npos) << he->Trace;
  EXPECT_EQ(m[2].str(), "handler_test.cpp");
  EXPECT_EQ(std::stoi(m[3].str()), line);
  // The ID is random and the trace depends on the build, so the expected message is put together
  // from the fields themselves.
  EXPECT_EQ(e.Message(), "{id=" + he->ID + "} " + he->Trace + ": HTTP 503: disk on fire");
}

TEST(HTTPError, WithoutCauseEndsWithTheStatus) {
  Error e = HTTPError(500);
  const HandlerError* he = AsHandlerErrorDirect(e);
  ASSERT_NE(he, nullptr);
  // An empty Error is false; with no cause the message ends at the status.
  EXPECT_FALSE(he->Err);
  EXPECT_TRUE(e.Message().ends_with(": HTTP 500")) << e.Message();
}

// The inner error in each row has base as its cause, and wrap decides how deep it is buried.
// Fields left empty in the inner error must be filled, while the others must survive the outer
// call.
TEST(HTTPError, AWrappedHandlerErrorWins) {
  Error base = errors::New("forbidden thing");
  Error plain = errors::New("other");
  struct Case {
    std::string name;
    Error inner;
    std::function<Error(Error)> wrap;
    int want_status;
    std::string want_id;          // empty: a new one
    std::string want_trace;       // empty: a new one
  } cases[] = {
      {"wrapped once", MadeHandlerError(403, "abc", "", base), [](Error e) { return Errorf("ctx: %w", e); }, 403,
       "abc", ""},
      {"trace kept", MadeHandlerError(403, "abc", "g (b.cpp:2)", base), [](Error e) { return Errorf("ctx: %w", e); },
       403, "abc", "g (b.cpp:2)"},
      {"status filled", MadeHandlerError(0, "", "", base), [](Error e) { return e; }, 404, "", ""},
      {"inside a join", MadeHandlerError(418, "", "h (c.cpp:3)", base),
       [&](Error e) { return errors::Join({plain, e}); }, 418, "", "h (c.cpp:3)"},
      {"deep", MadeHandlerError(401, "zz", "", base),
       [](Error e) { return Errorf("a: %w", Errorf("b: %w", e)); }, 401, "zz", ""},
  };
  for (const auto& c : cases) {
    // The 404 shows up only in the "status filled" row, whose inner status is 0; the other rows
    // keep 403, 418 or 401.
    Error e = HTTPError(404, c.wrap(c.inner));
    const HandlerError* he = AsHandlerErrorDirect(e);
    // The direct lookup must succeed even for deeply wrapped input, because HTTPError returns the
    // HandlerError as the outermost error.
    ASSERT_NE(he, nullptr) << c.name;
    EXPECT_EQ(he->StatusCode, c.want_status) << c.name;
    EXPECT_EQ(he->Err, base) << c.name << ": the inner error's cause";
    if (c.want_id.empty()) {
      EXPECT_EQ(he->ID.size(), 9u) << c.name;
    } else {
      EXPECT_EQ(he->ID, c.want_id) << c.name;
    }
    if (c.want_trace.empty()) {
      // A new trace points at the HTTPError call above, so it must name this file.
      EXPECT_NE(he->Trace.find("handler_test.cpp:"), std::string::npos) << c.name << ": " << he->Trace;
    } else {
      EXPECT_EQ(he->Trace, c.want_trace) << c.name;
    }
    // The text of outer errors is dropped.
    EXPECT_EQ(e.Message().find("ctx:"), std::string::npos) << c.name;
    EXPECT_EQ(e.Message().find("other"), std::string::npos) << c.name;
    // StatusOf sees the error before HTTPError has filled it. The row expecting 404 still has
    // status 0 at that point, and therefore gives 500.
    EXPECT_EQ(StatusOf(c.wrap(c.inner)), c.want_status == 404 ? 500 : c.want_status) << c.name;
  }
}

// Two calls fill the gaps of the same inner error. Each must get its own status and ID, and the
// inner error must still have status 0 afterwards, which would fail if HTTPError changed the
// shared detail in place.
TEST(HTTPError, CopiesAreIndependent) {
  Error inner = MadeHandlerError(0, "", "", errors::New("x"));
  Error a = HTTPError(404, inner);
  Error b = HTTPError(409, inner);
  EXPECT_EQ(AsHandlerErrorDirect(a)->StatusCode, 404);
  EXPECT_EQ(AsHandlerErrorDirect(b)->StatusCode, 409);
  EXPECT_EQ(AsHandlerErrorDirect(inner)->StatusCode, 0);
  EXPECT_NE(AsHandlerErrorDirect(a)->ID, AsHandlerErrorDirect(b)->ID);
}

// A plain error and a HandlerError with status 0 both fall back to 500, while a wrapped 400 is
// still found.
TEST(StatusOf, FirstHandlerErrorOr500) {
  struct Case {
    Error err;
    int want;
  } cases[] = {
      {errors::New("plain"), 500},
      {BareHandlerError(405), 405},
      {BareHandlerError(0), 500},
      {Errorf("wrapped: %w", BareHandlerError(400)), 400},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusOf(c.err), c.want) << c.err.Message();
  // The road's own refusals carry neither ID nor trace.
  Error refusal = BareHandlerError(405, errors::New("m"));
  const HandlerError* he = AsHandlerErrorDirect(refusal);
  ASSERT_NE(he, nullptr);
  EXPECT_TRUE(he->ID.empty());
  EXPECT_TRUE(he->Trace.empty());
}

TEST(RandString, LengthAndAlphabet) {
  // A copy of the alphabet in RandString; the two have to be changed together.
  const std::string alphabet = "abcdefghijkmnpqrstuvwxyz23456789";
  for (int n : {-3, 0}) EXPECT_EQ(RandString(n), "") << n;
  // 12 characters fit in one 64-bit draw, so 13 is the shortest length that needs a second one,
  // and 64 needs six.
  for (int n : {1, 9, 13, 64}) EXPECT_EQ(RandString(n).size(), static_cast<size_t>(n)) << n;
  std::set<char> seen;
  std::set<std::string> ids;
  for (int i = 0; i < 2000; i++) {
    std::string id = RandString(9);
    ASSERT_EQ(id.size(), 9u);
    for (char c : id) {
      ASSERT_NE(alphabet.find(c), std::string::npos) << id;
      seen.insert(c);
    }
    // 2000 IDs make about 2 million pairs against 2^45 possible values, so a repeat by chance is
    // very unlikely.
    ids.insert(id);
  }
  // Every letter of the alphabet is drawn (2000*9 draws miss one with negligible odds),
  // and IDs do not repeat.
  EXPECT_EQ(seen.size(), alphabet.size());
  EXPECT_EQ(ids.size(), 2000u);
}

// The status has to come from the attached error, and values outside 100 to 999, here 0, 42 and
// 1000, must turn into 500.
TEST(ErrorStatusHandler, WritesTheHandledErrorsStatus) {
  struct Case {
    std::string name;
    // nullopt means that no error is attached to the request at all, which is a different path
    // from a plain error without a status.
    std::optional<Error> chain_error;
    int want;
  } cases[] = {
      {"no error being handled", std::nullopt, 500},
      {"plain error", errors::New("x"), 500},
      {"handler error", HTTPError(404, errors::New("x")), 404},
      {"wrapped handler error", Errorf("outer: %w", HTTPError(403, errors::New("x"))), 403},
      {"status 0", MadeHandlerError(0, "", "", errors::New("x")), 500},
      {"status out of range", MadeHandlerError(1000, "", "", {}), 500},
      {"status below 100", MadeHandlerError(42, "", "", {}), 500},
  };
  for (const auto& c : cases) {
    StatefulRequest sr;
    // WithError gives a request that carries the error; without one the request is used as it is.
    http::Request r = c.chain_error ? WithError(sr.req, *c.chain_error) : sr.req;
    testsupport::ResponseRecorder w;
    // The handler itself must succeed: writing the status finishes the error, so nothing is passed
    // further up.
    EXPECT_FALSE(ErrorStatusHandler().ServeHTTP(w, r)) << c.name;
    EXPECT_EQ(w.code, c.want) << c.name;
    EXPECT_EQ(w.body, "") << c.name;
  }
}

TEST(UnhandledHandler, MarksTheRequestAndWritesNothing) {
  StatefulRequest sr;
  testsupport::ResponseRecorder w;
  EXPECT_FALSE(UnhandledHandler().ServeHTTP(w, sr.req));
  // Code 0 shows that no header was written, which leaves the response open for the server.
  EXPECT_EQ(w.code, 0);
  const quarn::AnyValue* v = GetVar(sr.req, "unhandled");
  ASSERT_NE(v, nullptr);
  // The variable must hold a bool; this check comes before the value is read through the same
  // pointer.
  ASSERT_NE(v->As<bool>(), nullptr);
  EXPECT_TRUE(*v->As<bool>());
  // Without state (outside the road) it is harmless.
  http::Request bare;
  EXPECT_FALSE(UnhandledHandler().ServeHTTP(w, bare));
}

}  // namespace
}  // namespace quarnhttp
