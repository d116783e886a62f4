/*
 * Exercises the static response handler from JSON or directive text through to the recorded
 * response. Many of the tests go through Serve, which decodes a config, may provision it, serves
 * one request and returns the recorder, the error, the trace of the next link and the close flag.
 * The tables for good and bad statuses run both with and without provisioning, so data prepared
 * ahead and data prepared during the request must give the same answer. Tests that need a preset
 * header, a thrown abort or the parsed fields use a handler directly.
 */
#include "modules/quarnhttp/staticresp.h"

#include <gtest/gtest.h>

#include "modules/quarnhttp/test_support.h"

namespace quarnhttp {
namespace {

using testing::StatefulRequest;
using testing::TracingNext;

// An empty trace means the next link did not run, and a w.code of 0 means no status line was
// written.
struct Served {
  testsupport::ResponseRecorder w;
  Error err;
  std::string trace;
  bool close = false;
};

// Decodes the handler, provisions it (or not: routes built in code use it as it is),
// and serves one request whose replacer knows test.name=world and test.code=404.
Served Serve(std::string_view js, bool provision, std::optional<Error> handled = std::nullopt) {
  StaticResponse h;
  // Unknown fields are refused so that a misspelled key in a case fails here instead of quietly
  // testing the defaults.
  Error err = json::Unmarshal(js, h, {.disallow_unknown_fields = true});
  EXPECT_FALSE(err) << js << ": " << err.Message();
  if (provision) {
    // The test context ends with this block, before the request is served. That works because
    // StaticResponse::Provision ignores its context and keeps only what it derived from its own
    // fields.
    testing::TestContext tc;
    EXPECT_FALSE(h.Provision(tc.ctx));
  }
  StatefulRequest sr;
  // These are set before WithError derives its request, and they must still be visible there: one
  // error-route case resolves {test.code} while an error is being handled.
  GetReplacer(sr.req).Set("test.name", "world");
  GetReplacer(sr.req).Set("test.code", "404");
  GetReplacer(sr.req).Set("test.word", "nope");
  // r is a request object of its own, so the close flag that ServeHTTP sets lands on r and not on
  // sr.req. That is why the results below are read from r.
  http::Request r = handled ? WithError(sr.req, *handled) : sr.req;
  Served out;
  auto next = TracingNext();
  out.err = h.ServeHTTP(out.w, r, *next);
  out.trace = testing::TraceOf(r);
  out.close = r.close;
  return out;
}

// In the case with placeholders in name and value, "x-{test.name}" expands to "x-world" and is
// then made canonical as "X-World". Its first value becomes "a world"; the second keeps its
// unknown placeholder and is added behind it, so Get compares only the first.
TEST(StaticResponse, StatusHeadersAndBody) {
  struct Case {
    std::string name;
    std::string config;
    int want_status;
    std::string want_body;
    std::vector<std::pair<std::string, std::string>> want_headers;  // "" value: absent
  } cases[] = {
      {"empty config", "{}", 200, "", {{"Content-Type", ""}}},
      {"status as number", R"({"status_code":404})", 404, "", {}},
      {"status as text", R"({"status_code":"201","body":"made"})", 201, "made", {}},
      {"status from a placeholder", R"({"status_code":"{test.code}"})", 404, "", {}},
      {"known placeholders in the body, unknown ones stay",
       R"({"body":"hello {test.name} {nobody.knows}"})", 200, "hello world {nobody.knows}",
       {{"Content-Type", "text/plain; charset=utf-8"}}},
      {"a header with placeholders in name and value",
       R"({"headers":{"x-{test.name}":["a {test.name}","{nobody.knows}"],"Cache-Control":["no-store"]}})", 200, "",
       {{"X-World", "a world"}, {"Cache-Control", "no-store"}}},
      {"header names are canonical", R"({"headers":{"x-custom-thing":["1"]}})", 200, "", {{"X-Custom-Thing", "1"}}},
      {"a JSON object body with space around it", R"({"body":"  {\"a\": 1}\n"})", 200, "  {\"a\": 1}\n",
       {{"Content-Type", "application/json"}}},
      {"a JSON array body", R"({"body":"[1,2]"})", 200, "[1,2]", {{"Content-Type", "application/json"}}},
      {"braces that are no JSON", R"({"body":"{a}"})", 200, "{a}", {{"Content-Type", "text/plain; charset=utf-8"}}},
      {"two braces are text", R"({"body":"{}"})", 200, "{}", {{"Content-Type", "text/plain; charset=utf-8"}}},
      {"a JSON body made by placeholders", R"({"body":"{\"n\":\"{test.name}\"}"})", 200, "{\"n\":\"world\"}",
       {{"Content-Type", "application/json"}}},
      {"a configured Content-Type is kept",
       R"({"body":"{\"a\":1}","headers":{"Content-Type":["text/x-mine"]}})", 200, "{\"a\":1}",
       {{"Content-Type", "text/x-mine"}}},
      {"a configured content-type in lower case is kept", R"({"body":"[1,2]","headers":{"content-type":["a/b"]}})",
       200, "[1,2]", {{"Content-Type", "a/b"}}},
      {"a Content-Type configured with no values stays unsent", R"({"body":"text","headers":{"Content-Type":[]}})",
       200, "text", {{"Content-Type", ""}}},
  };
  for (bool provision : {true, false}) {
    for (const auto& c : cases) {
      std::string label = c.name + (provision ? " (provisioned)" : " (not provisioned)");
      Served s = Serve(c.config, provision);
      EXPECT_FALSE(s.err) << label << ": " << s.err.Message();
      EXPECT_EQ(s.w.code, c.want_status) << label;
      EXPECT_EQ(s.w.body, c.want_body) << label;
      for (const auto& [k, v] : c.want_headers) {
        // Get returns "" both for a field that is absent and for one recorded without values, so
        // this table cannot tell them apart. NoBodyAndNoContentTypeSendsNoContentType does that
        // with Has and IsEmptyMarker.
        EXPECT_EQ(s.w.sent.Get(k), v) << label << ": " << k;
      }
      // Only status 103 makes the handler call next, and no case here uses it.
      EXPECT_EQ(s.trace, "") << label << ": the next link must not run";
    }
  }
}

// With neither a body nor a configured type, ServeHTTP calls SetEmpty, which leaves the key
// present but without a value to send.
TEST(StaticResponse, NoBodyAndNoContentTypeSendsNoContentType) {
  Served s = Serve("{}", true);
  EXPECT_TRUE(s.w.sent.Has("Content-Type"));
  EXPECT_TRUE(s.w.sent.IsEmptyMarker("Content-Type"));
}

TEST(StaticResponse, MultipleValuesReplaceEarlierOnes) {
  StaticResponse h;
  ASSERT_FALSE(json::Unmarshal(R"({"headers":{"Vary":["a","b"],"Empty":[]}})", h));
  StatefulRequest sr;
  testsupport::ResponseRecorder w;
  // The first configured value is stored with SetCanonical, which drops "old", and the second with
  // AddCanonical, which keeps the first. Using Add for both would leave "old" in front of "a" and
  // "b".
  w.header.Set("Vary", "old");
  auto next = TracingNext();
  ASSERT_FALSE(h.ServeHTTP(w, sr.req, *next));
  EXPECT_EQ(w.sent.Values("Vary"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(w.sent.IsEmptyMarker("Empty"));
}

// Provisioning succeeds even with a bad fixed status: Prepared keeps the error and ServeHTTP
// returns it as a 500 for the request. A status with placeholders is parsed per request after
// ReplaceAll, which turns unknown ones into "", hence "invalid syntax". "{test.code}0" expands to
// "4040", which parses but is above 999.
TEST(StaticResponse, BadStatusesAreA500HandlerError) {
  struct Case {
    std::string name;
    std::string config;
    std::string want_in_error;
  } cases[] = {
      {"not a number", R"({"status_code":"abc"})", "invalid syntax"},
      {"placeholder to a non-number", R"({"status_code":"{test.word}"})", "invalid syntax"},
      {"unknown placeholder becomes empty", R"({"status_code":"{nobody.knows}"})", "invalid syntax"},
      {"above 999", R"({"status_code":1000})", "outside 100-999"},
      {"below 100", R"({"status_code":42})", "outside 100-999"},
      {"zero", R"({"status_code":"0"})", "outside 100-999"},
      {"negative", R"({"status_code":-200})", "outside 100-999"},
      {"placeholder out of range", R"({"status_code":"{test.code}0"})", "outside 100-999"},
  };
  for (bool provision : {true, false}) {
    for (const auto& c : cases) {
      Served s = Serve(c.config, provision);
      const HandlerError* he = FindHandlerError(s.err);
      // Has to be an ASSERT, since he is dereferenced on the next line.
      ASSERT_NE(he, nullptr) << c.name;
      EXPECT_EQ(he->StatusCode, 500) << c.name;
      EXPECT_NE(s.err.Message().find(c.want_in_error), std::string::npos) << c.name << ": " << s.err.Message();
      // Header fields may already be set on the writer by now, but the status is checked before
      // WriteHeader, so an error route can still choose the status line.
      EXPECT_EQ(s.w.code, 0) << c.name << ": no status line may be written";
    }
  }
}

// FindHandlerError looks through wrapping, so the 403 inside "w: ..." is found. A handled status
// of 0 is not positive and leaves 200 in place, while 1234 is taken over and then fails the range
// check. A fixed 418 skips that lookup altogether. With "{test.code}", the status is first 403 and
// is then overwritten by the parsed 404.
TEST(StaticResponse, InErrorRoutesTheHandledStatusIsTheDefault) {
  struct Case {
    std::string name;
    std::string config;
    Error handled;
    int want;
    bool want_error = false;
  } cases[] = {
      {"handled status", "{}", HTTPError(404, errors::New("x")), 404},
      {"wrapped handled status", "{}", Errorf("w: %w", HTTPError(403, errors::New("x"))), 403},
      {"handled status 0", "{}", BareHandlerError(0), 200},
      {"plain error", "{}", errors::New("x"), 200},
      {"configured status wins", R"({"status_code":418})", HTTPError(404, errors::New("x")), 418},
      {"handled status out of range", "{}", BareHandlerError(1234), 0, true},
      {"configured status wins over one out of range", R"({"status_code":418})", BareHandlerError(1234), 418},
      {"configured status from a placeholder wins", R"({"status_code":"{test.code}"})", HTTPError(403, errors::New("x")),
       404},
  };
  for (const auto& c : cases) {
    Served s = Serve(c.config, true, c.handled);
    EXPECT_EQ(s.w.code, c.want) << c.name;
    EXPECT_EQ(static_cast<bool>(s.err), c.want_error) << c.name << ": " << s.err.Message();
  }
}

// After writing 103 the handler returns through next, before the line that writes the body, so
// "not sent" never reaches the recorder. The code stays 103 because the tracing link writes no
// status of its own.
TEST(StaticResponse, EarlyHintsContinueTheChain) {
  Served s = Serve(R"({"status_code":103,"body":"not sent","headers":{"Link":["</a.css>; rel=preload"]}})", true);
  EXPECT_FALSE(s.err);
  EXPECT_EQ(s.w.code, 103);
  EXPECT_EQ(s.w.body, "");
  EXPECT_EQ(s.trace, "next");
  EXPECT_EQ(s.w.sent.Get("Link"), "</a.css>; rel=preload");
}

TEST(StaticResponse, CloseAsksForTheConnectionToEnd) {
  Served s = Serve(R"({"close":true,"body":"bye"})", true);
  EXPECT_TRUE(s.close);
  EXPECT_EQ(s.w.sent.Get("Connection"), "close");
  // The second request shows that without "close" neither the request flag nor the Connection
  // field is touched.
  Served k = Serve(R"({"body":"stay"})", true);
  EXPECT_FALSE(k.close);
  EXPECT_FALSE(k.w.sent.Has("Connection"));
}

TEST(StaticResponse, AbortRaisesTheAbortSignal) {
  StaticResponse h;
  ASSERT_FALSE(json::Unmarshal(R"({"abort":true,"body":"never"})", h));
  StatefulRequest sr;
  testsupport::ResponseRecorder w;
  auto next = TracingNext();
  // Abort is tested first in ServeHTTP and leaves by an exception, so no header, status or body is
  // produced and no Error comes back.
  EXPECT_THROW((void)h.ServeHTTP(w, sr.req, *next), http::AbortHandler);
  EXPECT_EQ(w.code, 0);
}

TEST(StaticResponse, JSONRoundTrip) {
  StaticResponse h;
  // The keys stand in the order of QUARN_JSON_FIELDS because the output is compared as exact text.
  // The status must also come back as the number 404, not as a quoted string, although it is held
  // in a WeakString.
  std::string in = R"({"status_code":404,"headers":{"X-A":["1","2"]},"body":"b","close":true,"abort":true})";
  ASSERT_FALSE(json::Unmarshal(in, h, {.disallow_unknown_fields = true}));
  auto out = json::Marshal(h);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, in);
  EXPECT_EQ(*json::Marshal(StaticResponse{}), "{}");
}

// A lone argument counts as a status only with three characters and a value above 0: "404" does,
// while "4040", "42" and "000" become the body. In "respond x" with a body block, Body already
// holds "x", so the subdirective is refused.
TEST(StaticResponse, Quarnfile) {
  struct Case {
    std::string input;
    std::string want_status;
    std::string want_body;
    bool want_close = false;
    std::string want_error = {};
  } cases[] = {
      {"respond 404", "404", ""},
      {"respond 4040", "", "4040"},
      {"respond 000", "", "000"},
      {"respond 42", "", "42"},
      {"respond \"Hello\" 201", "201", "Hello"},
      {"respond 200 {\n  body \"hi there\"\n  close\n}", "200", "hi there", true},
      {"respond", "", "", false, "wrong argument count"},
      {"respond a b c", "", "", false, "wrong argument count"},
      {"respond x {\n body y\n}", "", "", false, "body already specified"},
      {"respond 200 {\n body\n}", "", "", false, "wrong argument count"},
      {"respond 200 {\n body a b\n}", "", "", false, "wrong argument count"},
      {"respond 200 {\n close\n close\n}", "", "", false, "close already specified"},
      {"respond 200 {\n bogus\n}", "", "", false, "unrecognized subdirective 'bogus'"},
  };
  for (const auto& c : cases) {
    StaticResponse h;
    Error err = testing::UnmarshalQuarnfileText(c.input, h);
    if (!c.want_error.empty()) {
      EXPECT_TRUE(testing::ErrorContains(err, c.want_error)) << c.input;
      EXPECT_NE(err.Message().find("Quarnfile:"), std::string::npos) << c.input << ": located by the dispenser";
      // The fields are not compared after a failure, because parsing may have filled some of them
      // before it stopped.
      continue;
    }
    ASSERT_FALSE(err) << c.input << ": " << err.Message();
    EXPECT_EQ(h.StatusCode.String(), c.want_status) << c.input;
    EXPECT_EQ(h.Body, c.want_body) << c.input;
    EXPECT_EQ(h.Close, c.want_close) << c.input;
  }
}

}  // namespace
}  // namespace quarnhttp
