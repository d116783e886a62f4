/*
 * Drives Intercept through its JSON configuration and ServeHTTP, with a small function standing in
 * for the rest of the route and a recorder as the client. The table covers which response is held
 * and what replaces it. Separate tests cover an error from the inner handler, the end of the
 * routes' chain and a failure while provisioning. Each test unmarshals first and provisions next,
 * since ServeHTTP relies on the compiled routes.
 */
#include <gtest/gtest.h>

#include <string>

#include "modules/quarnhttp/intercept/intercept.h"
#include "modules/quarnhttp/placeholders.h"
#include "modules/quarnhttp/test_support.h"
#include "platform/json/json.h"

namespace intercept {
namespace {

using quarnhttp::testing::StatefulRequest;
using quarnhttp::testing::TestContext;

// One exchange: what the inner handler writes, and what the client must receive once the
// configuration has been applied to it.
struct Case {
  const char* name;
  const char* config;
  int inner_status;   // 0: the inner handler writes no status
  const char* inner_body;
  int want_status;    // as the client sees it (0: none written)
  const char* want_body;
};

TEST(InterceptTest, Responses) {
  // The first two rows share a configuration that matches 404: a 200 passes through untouched,
  // while a 404 is held and sent as 503 with its own body. A single digit in status_code stands
  // for a class, so 4 matches 404. In the last row the body comes without a status, counts as 200,
  // matches, and leaves as 202.
  const Case cases[] = {
      {"a response no handler applies to streams unchanged",
       R"({"handle_response":[{"match":{"status_code":[404]},"status_code":503}]})", 200, "orig", 200, "orig"},
      {"replace the status, keep the held header and body",
       R"({"handle_response":[{"match":{"status_code":[404]},"status_code":503}]})", 404, "orig", 503, "orig"},
      {"a status that is no number gives 500",
       R"({"handle_response":[{"status_code":"{http.request.header.X-Nope}x"}]})", 404, "orig", 500, "orig"},
      {"routes replace the response and read the placeholders",
       R"({"handle_response":[{"match":{"status_code":[4]},"routes":[{"handle":[{"handler":"static_response",
          "body":"custom {http.intercept.status_code} {http.intercept.header.X-A}"}]}]}]})",
       404, "orig", 200, "custom 404 1,2"},
      {"routes that write nothing send the held response",
       R"({"handle_response":[{"routes":[{"handle":[{"handler":"vars","x":1}]}]}]})", 404, "orig", 404, "orig"},
      {"routes that write only a status send it with the held body",
       R"({"handle_response":[{"routes":[{"handle":[{"handler":"static_response","status_code":418}]}]}]})", 404,
       "orig", 418, "orig"},
      {"status and routes: the routes win",
       R"({"handle_response":[{"status_code":503,"routes":[{"handle":[{"handler":"static_response","body":"r"}]}]}]})",
       404, "orig", 200, "r"},
      {"an inner handler that writes nothing: held, nothing written", R"({"handle_response":[{"status_code":""}]})",
       0, "", 0, ""},
      {"a body without a status: held under 200",
       R"({"handle_response":[{"match":{"status_code":[200]},"status_code":202}]})", 0, "b", 202, "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestContext tc;
    Intercept ic;
    ASSERT_FALSE(json::Unmarshal(c.config, ic)) << c.config;
    ASSERT_FALSE(ic.Provision(tc.ctx));
    StatefulRequest sr;
    // Lets the {http.request...} placeholder in the configuration resolve; the missing X-Nope
    // header leaves just "x", which is no number and so gives 500.
    sr.state->add_placeholders = &quarnhttp::AddHTTPPlaceholders;
    testsupport::ResponseRecorder rec;
    sr.state->writer = &rec;
    auto next = quarnhttp::MakeHandlerFunc([&](http::ResponseWriter& w, http::Request&) -> Error {
      // Two values under one name, so that the header placeholder has to join them as "1,2".
      w.Header().Add("X-A", "1");
      w.Header().Add("X-A", "2");
      // Status 0 skips WriteHeader and an empty body skips Write, so the row with both leaves the
      // response wholly unwritten.
      if (c.inner_status) w.WriteHeader(c.inner_status);
      if (*c.inner_body) (void)w.Write(c.inner_body);
      return {};
    });
    ASSERT_FALSE(ic.ServeHTTP(rec, sr.req, *next));
    EXPECT_EQ(rec.code, c.want_status);
    EXPECT_EQ(rec.body, c.want_body);
  }
}

// The only entry has no matcher, so the 404 and its body are held. The error then makes ServeHTTP
// return before anything is sent, and the client side still shows code 0 and an empty body.
TEST(InterceptTest, InnerErrorIsReturnedAndNothingWritten) {
  TestContext tc;
  Intercept ic;
  ASSERT_FALSE(json::Unmarshal(R"({"handle_response":[{"status_code":503}]})", ic));
  ASSERT_FALSE(ic.Provision(tc.ctx));
  StatefulRequest sr;
  testsupport::ResponseRecorder rec;
  auto next = quarnhttp::MakeHandlerFunc([&](http::ResponseWriter& w, http::Request&) -> Error {
    w.WriteHeader(404);
    (void)w.Write("x");
    return quarnhttp::HTTPError(502, errors::New("upstream"));
  });
  Error err = ic.ServeHTTP(rec, sr.req, *next);
  ASSERT_TRUE(err);
  EXPECT_EQ(quarnhttp::StatusOf(err), 502);
  EXPECT_EQ(rec.code, 0);
  EXPECT_EQ(rec.body, "");
}

// The vars handler writes nothing and hands on to its next handler, which must be the terminal
// one: a second call to the inner handler would make calls 2. As the routes wrote nothing, the
// held 404 is sent.
TEST(InterceptTest, RoutesDoNotContinuePastIntercept) {
  TestContext tc;
  Intercept ic;
  ASSERT_FALSE(json::Unmarshal(R"({"handle_response":[{"routes":[{"handle":[{"handler":"vars","x":1}]}]}]})", ic));
  ASSERT_FALSE(ic.Provision(tc.ctx));
  StatefulRequest sr;
  testsupport::ResponseRecorder rec;
  int calls = 0;
  auto next = quarnhttp::MakeHandlerFunc([&](http::ResponseWriter& w, http::Request&) -> Error {
    calls++;
    w.WriteHeader(404);
    return {};
  });
  ASSERT_FALSE(ic.ServeHTTP(rec, sr.req, *next));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(rec.code, 404);
}

// The first entry has no routes and is passed over, yet still counts: the unknown handler sits in
// the second entry, and the message gives its zero-based index, 1.
TEST(InterceptTest, ProvisionError) {
  TestContext tc;
  Intercept ic;
  ASSERT_FALSE(json::Unmarshal(R"({"handle_response":[{"status_code":1},{"routes":[{"handle":[{"handler":"nope"}]}]}]})",
                               ic));
  Error err = ic.Provision(tc.ctx);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("provisioning response handler 1: ")) << err.Message();
}

}  // namespace
}  // namespace intercept
