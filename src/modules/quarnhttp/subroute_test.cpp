/*
 * Runs nested route lists and compares the order in which handlers ran, kept as a trace such as
 * "h:in,h:after,next". For the Chains table, RunRoutes decodes, provisions and compiles an outer
 * list that ends in the tracing link, then serves one request and packs the result into an
 * Outcome. The remaining tests hold a Subroute directly, to check the text of provisioning errors,
 * that the routes are fixed at provisioning, and the JSON form.
 */
#include "modules/quarnhttp/subroute.h"

#include <gtest/gtest.h>

#include "modules/quarnhttp/test_support.h"

namespace quarnhttp {
namespace {

using testing::StatefulRequest;
using testing::TracingNext;
using testing::TestContext;
using testing::TraceOf;

// A w.code of 0 means nobody wrote a status. That alone is not an error: err and unhandled tell a
// failure from a request that ended without an answer.
struct Outcome {
  testsupport::ResponseRecorder w;
  Error err;
  std::string trace;
  bool unhandled = false;
};

Outcome RunRoutes(std::string_view js) {
  // Must come before ProvisionRoutes, which looks up the "test" handler by name. It runs again for
  // each case, so it has to tolerate repeated calls.
  testing::RegisterTestModules();
  TestContext tc;
  RouteList routes;
  Outcome out;
  Error err = json::Unmarshal(js, routes, {.disallow_unknown_fields = true});
  EXPECT_FALSE(err) << err.Message();
  err = ProvisionRoutes(routes, tc.ctx);
  EXPECT_FALSE(err) << err.Message();
  // The end of the chain is bound here, which is why chain->ServeHTTP below takes no next.
  auto chain = CompileRoutes(routes, TracingNext());
  StatefulRequest sr;
  out.err = chain->ServeHTTP(out.w, sr.req);
  // Error routes run on a request made by WithError, yet their "h:e" entries are expected in the
  // trace of sr.req, so both requests must share this state.
  out.trace = TraceOf(sr.req);
  out.unhandled = GetVar(sr.req, "unhandled") != nullptr;
  return out;
}

// When "f" fails with 404, the subroute attaches that error to the request, the static response
// expands its body to "404 failed f" and, having no status configured, answers 404. In the case
// without routes, "after" runs as the subroute's next, so its 403 is caught as well. A terminal
// error route that passes on ends with the handled 429, but behind an outer terminal route a plain
// one leaves code 0 and sets unhandled.
TEST(Subroute, Chains) {
  struct Case {
    std::string name;
    std::string routes;
    std::string want_trace;
    int want_status = 0;
    std::string want_body = {};
    int want_error_status = 0;  // 0: no error
    bool want_unhandled = false;
  } cases[] = {
      {"its routes continue into what follows it",
       R"([{"handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"test","name":"in"}]}]},
                      {"handler":"test","name":"after"}]}])",
       "h:in,h:after,next"},
      {"a subroute without routes passes on", R"([{"handle":[{"handler":"subroute"},{"handler":"test","name":"after"}]}])",
       "h:after,next"},
      {"a terminal route inside ends the request, also with handlers after the subroute",
       R"([{"handle":[{"handler":"subroute","routes":[{"terminal":true,"handle":[{"handler":"test","name":"in"}]}]},
                      {"handler":"test","name":"after"}]},
           {"handle":[{"handler":"test","name":"later"}]}])",
       "h:in", 0, "", 0, true},
      {"a group taken inside is taken outside too",
       R"([{"handle":[{"handler":"subroute","routes":[{"group":"g","handle":[{"handler":"test","name":"in"}]}]}]},
           {"group":"g","handle":[{"handler":"test","name":"outer"}]}])",
       "h:in,next"},
      {"its error routes answer a failure of its routes, with the first error in the placeholders",
       R"([{"handle":[{"handler":"subroute",
             "routes":[{"handle":[{"handler":"test","name":"f","fail":404}]}],
             "errors":{"routes":[{"handle":[{"handler":"static_response",
                                               "body":"{http.error.status_code} {http.error.message}"}]}]}}]}])",
       "h:f", 404, "404 failed f"},
      {"without routes, its error routes catch errors of the handlers after it",
       R"([{"handle":[{"handler":"subroute",
                       "errors":{"routes":[{"handle":[{"handler":"static_response","body":"caught"}]}]}},
                      {"handler":"test","name":"after","fail":403}]}])",
       "h:after", 403, "caught"},
      {"an error of the error routes replaces the first",
       R"([{"handle":[{"handler":"subroute",
             "routes":[{"handle":[{"handler":"test","name":"f","fail":404}]}],
             "errors":{"routes":[{"handle":[{"handler":"test","name":"e","fail":502}]}]}}]}])",
       "h:f,h:e", 0, "", 502},
      {"without error routes the error goes up",
       R"([{"handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"test","name":"f","fail":401}]}]},
                      {"handler":"test","name":"after"}]}])",
       "h:f", 0, "", 401},
      {"a terminal error route ends with the handled status",
       R"([{"handle":[{"handler":"subroute",
             "routes":[{"handle":[{"handler":"test","name":"f","fail":429}]}],
             "errors":{"routes":[{"terminal":true,"handle":[{"handler":"test","name":"e"}]}]}},
                      {"handler":"test","name":"after"}]}])",
       "h:f,h:e", 429},
      {"error routes that pass on behind an outer terminal route leave the request unhandled",
       R"([{"terminal":true,"handle":[{"handler":"subroute",
             "routes":[{"handle":[{"handler":"test","name":"f","fail":429}]}],
             "errors":{"routes":[{"handle":[{"handler":"test","name":"e"}]}]}}]},
           {"handle":[{"handler":"test","name":"later"}]}])",
       "h:f,h:e", 0, "", 0, true},
  };
  for (const auto& c : cases) {
    Outcome o = RunRoutes(c.routes);
    EXPECT_EQ(o.trace, c.want_trace) << c.name;
    EXPECT_EQ(o.w.code, c.want_status) << c.name;
    EXPECT_EQ(o.w.body, c.want_body) << c.name;
    if (c.want_error_status == 0) {
      EXPECT_FALSE(o.err) << c.name << ": " << o.err.Message();
    } else {
      EXPECT_EQ(StatusOf(o.err), c.want_error_status) << c.name << ": " << o.err.Message();
    }
    EXPECT_EQ(o.unhandled, c.want_unhandled) << c.name;
  }
}

// The main routes are provisioned first, so the second case gives them a valid empty route to get
// as far as the error routes. Route numbers start at 0: "route 1" is the second one. Only the
// prefix is compared, as the rest comes from the module lookup.
TEST(Subroute, ProvisioningErrors) {
  struct Case {
    std::string config;
    std::string want_prefix;
  } cases[] = {
      {R"({"routes":[{},{"handle":[{"handler":"no_such"}]}]})",
       "setting up subroutes: route 1: loading handler modules: "},
      {R"({"routes":[{}],"errors":{"routes":[{"match":[{"no_such":{}}]}]}})",
       "setting up error subroutes: route 0: loading matcher modules: "},
  };
  for (const auto& c : cases) {
    TestContext tc;
    Subroute s;
    ASSERT_FALSE(json::Unmarshal(c.config, s, {.disallow_unknown_fields = true}));
    Error err = s.Provision(tc.ctx);
    ASSERT_TRUE(err) << c.config;
    EXPECT_TRUE(err.Message().starts_with(c.want_prefix)) << err.Message();
  }
}

TEST(Subroute, CompiledOnceAtProvisioning) {
  testing::RegisterTestModules();
  TestContext tc;
  Subroute s;
  ASSERT_FALSE(json::Unmarshal(R"({"routes":[{"handle":[{"handler":"test","name":"in"}]}]})", s));
  ASSERT_FALSE(s.Provision(tc.ctx));
  // What the requests run was fixed at provisioning; the record is configuration only.
  s.Routes.clear();
  // Had ServeHTTP compiled the cleared list, the trace would be just "next". Two rounds, each with
  // its own next, show that the compiled routes can be reused and take the following link per
  // request.
  for (int i = 0; i < 2; i++) {
    StatefulRequest sr;
    testsupport::ResponseRecorder w;
    auto next = TracingNext();
    ASSERT_FALSE(s.ServeHTTP(w, sr.req, *next));
    EXPECT_EQ(TraceOf(sr.req), "h:in,next");
  }
}

// Nothing is provisioned here, so the handler's configuration has to survive as decoded, and the
// empty error route must come back as {}. The comparison is on exact text, so the order of keys
// counts.
TEST(Subroute, JSONRoundTrip) {
  Subroute s;
  std::string in = R"({"routes":[{"group":"g","handle":[{"handler":"test"}],"terminal":true}],"errors":{"routes":[{}]}})";
  ASSERT_FALSE(json::Unmarshal(in, s, {.disallow_unknown_fields = true}));
  EXPECT_EQ(*json::Marshal(s), in);
}

}  // namespace
}  // namespace quarnhttp
