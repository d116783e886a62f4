/*
 * Turns route lists written as JSON into compiled chains, sends a request through each and
 * compares the trace left in that request with the expected one. In a trace "h:1" is the handler
 * named 1, "m:a" a matcher of module test, "l:a" one of module test_legacy and "next" the handler
 * behind the chain, so one string shows both what ran and in which order. The table tests share
 * RunWalkCases, while the tests of copying, error handling and nested chains build theirs by hand.
 * Test modules must be registered before anything is provisioned, and each walk needs a fresh
 * request because the trace stays in it.
 */
#include "modules/quarnhttp/routes.h"

#include <gtest/gtest.h>

#include "modules/quarnhttp/test_support.h"

namespace quarnhttp {
namespace {

using testing::StatefulRequest;
using testing::TracingNext;
using testing::TestContext;
using testing::TraceOf;

// Decodes and provisions routes; fails the test on an error.
RouteList Provisioned(TestContext& tc, std::string_view js) {
  // The expectations here are not fatal: after a failure the routes are still returned, so the
  // caller goes on and may report a wrong trace as well. Look at the first message when a case
  // fails.
  RouteList routes;
  Error err = json::Unmarshal(js, routes, {.disallow_unknown_fields = true});
  EXPECT_FALSE(err) << err.Message();
  err = ProvisionRoutes(routes, tc.ctx);
  EXPECT_FALSE(err) << err.Message();
  return routes;
}

// The cases fill this by position, so the order of the fields matters. A case that expects an
// unhandled request but no error has to pass "" for want_error to reach the last field.
struct WalkCase {
  std::string name;
  std::string routes;
  std::string want_trace;
  std::string want_error = {};  // a part of the error's text; empty: no error
  bool want_unhandled = false;
};

// Tells three ways for a walk to end apart: the chain reaches next, it returns an error, or it
// stops quietly and leaves the variable "unhandled" in the request. The trace alone can't separate
// the last two.
void RunWalkCases(const std::vector<WalkCase>& cases) {
  testing::RegisterTestModules();
  for (const auto& c : cases) {
    TestContext tc;
    RouteList routes = Provisioned(tc, c.routes);
    auto chain = CompileRoutes(routes, TracingNext());
    StatefulRequest sr;
    testsupport::ResponseRecorder w;
    Error err = chain->ServeHTTP(w, sr.req);
    EXPECT_EQ(TraceOf(sr.req), c.want_trace) << c.name;
    if (c.want_error.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else {
      EXPECT_NE(err.Message().find(c.want_error), std::string::npos) << c.name << ": " << err.Message();
    }
    // Only the presence of the variable counts, not its value.
    const quarn::AnyValue* unhandled = GetVar(sr.req, "unhandled");
    EXPECT_EQ(unhandled != nullptr, c.want_unhandled) << c.name;
    // Checked for error cases too: when an older matcher fails, the walk has to take its error out
    // of the variable and return it, or a later matcher's plain false could be read as that same
    // error.
    EXPECT_EQ(GetVar(sr.req, "matchers.error"), nullptr) << c.name << ": the legacy error variable leaked";
  }
}

// The AND case also pins the order inside a set: test runs before test_legacy, which is the key
// order of the std::map a set is loaded from. Its trace holds "l:b" although b fails, since a
// matched and the set had to go on to b.
TEST(RouteWalk, MatchingAndOrder) {
  RunWalkCases({
      {"no routes", "[]", "next"},
      {"no match field matches every request", R"([{"handle":[{"handler":"test","name":"1"}]}])", "h:1,next"},
      {"a list with one empty set matches every request", R"([{"match":[{}],"handle":[{"handler":"test","name":"1"}]}])",
       "h:1,next"},
      {"handlers run in order, then the next route",
       R"([{"handle":[{"handler":"test","name":"1"},{"handler":"test","name":"2"}]},
           {"handle":[{"handler":"test","name":"3"}]}])",
       "h:1,h:2,h:3,next"},
      {"no match passes on", R"([{"match":[{"test":{"name":"a"}}],"handle":[{"handler":"test","name":"1"}]}])",
       "m:a,next"},
      {"any set matches (OR), in order",
       R"([{"match":[{"test":{"name":"a"}},{"test":{"name":"b","result":true}},{"test":{"name":"c","result":true}}],
            "handle":[{"handler":"test","name":"1"}]}])",
       "m:a,m:b,h:1,next"},
      {"all of a set must match (AND)",
       R"([{"match":[{"test":{"name":"a","result":true},"test_legacy":{"name":"b"}}],
            "handle":[{"handler":"test","name":"1"}]}])",
       "m:a,l:b,next"},
      {"a matched route without handlers passes on", R"([{"match":[{"test":{"name":"a","result":true}}]},
           {"handle":[{"handler":"test","name":"2"}]}])",
       "m:a,h:2,next"},
      {"a handler that answers ends the walk", R"([{"handle":[{"handler":"test","name":"1","write":true}]},
           {"handle":[{"handler":"test","name":"2"}]}])",
       "h:1"},
      {"a handler error ends the walk", R"([{"handle":[{"handler":"test","name":"1","fail":404}]},
           {"handle":[{"handler":"test","name":"2"}]}])",
       "h:1", "HTTP 404: failed 1"},
  });
}

// A group is taken by a route that matches, not by one that is merely tried. In the first case a
// takes g, so "m:b" is missing from the trace; in the second a fails, and b is still evaluated and
// may take it.
TEST(RouteWalk, Groups) {
  RunWalkCases({
      {"only the first matching route of a group runs; the second's matchers are not evaluated",
       R"([{"group":"g","match":[{"test":{"name":"a","result":true}}],"handle":[{"handler":"test","name":"1"}]},
           {"group":"g","match":[{"test":{"name":"b","result":true}}],"handle":[{"handler":"test","name":"2"}]},
           {"handle":[{"handler":"test","name":"3"}]}])",
       "m:a,h:1,h:3,next"},
      {"a group member that does not match leaves the group free",
       R"([{"group":"g","match":[{"test":{"name":"a"}}],"handle":[{"handler":"test","name":"1"}]},
           {"group":"g","match":[{"test":{"name":"b","result":true}}],"handle":[{"handler":"test","name":"2"}]}])",
       "m:a,m:b,h:2,next"},
      {"other groups are independent",
       R"([{"group":"g","handle":[{"handler":"test","name":"1"}]},
           {"group":"h","handle":[{"handler":"test","name":"2"}]},
           {"group":"g","handle":[{"handler":"test","name":"3"}]}])",
       "h:1,h:2,next"},
  });
}

// A terminal route cuts off next as well as the later routes, and the chain returns no error for
// it. The variable "unhandled" is then what tells a caller that nothing answered.
TEST(RouteWalk, TerminalRoutes) {
  RunWalkCases({
      {"nothing after a terminal route runs and the request is unhandled",
       R"([{"terminal":true,"handle":[{"handler":"test","name":"1"}]},{"handle":[{"handler":"test","name":"2"}]}])",
       "h:1", "", true},
      {"a terminal route without handlers", R"([{"terminal":true},{"handle":[{"handler":"test","name":"2"}]}])", "", "",
       true},
      {"a terminal route that does not match is passed",
       R"([{"terminal":true,"match":[{"test":{"name":"a"}}]},{"handle":[{"handler":"test","name":"2"}]}])",
       "m:a,h:2,next"},
  });
}

// An error ends the walk where it occurs but doesn't undo what ran before: in the first case
// handler 0 has run by the time matcher 1 fails. Within one route it also beats a later set that
// would match, so c is never asked after b fails.
TEST(RouteWalk, MatcherErrorsStopTheWalk) {
  RunWalkCases({
      {"an error in the second of five routes",
       R"([{"match":[{"test":{"name":"0","result":true}}],"handle":[{"handler":"test","name":"0"}]},
           {"match":[{"test":{"name":"1","error":"bad matcher"}}],"handle":[{"handler":"test","name":"1"}]},
           {"match":[{"test":{"name":"2","result":true}}],"handle":[{"handler":"test","name":"2"}]},
           {"match":[{"test":{"name":"3","result":true}}],"handle":[{"handler":"test","name":"3"}]},
           {"match":[{"test":{"name":"4","result":true}}],"handle":[{"handler":"test","name":"4"}]}])",
       "m:0,h:0,m:1", "bad matcher"},
      {"an error in a later set of one route",
       R"([{"match":[{"test":{"name":"a"}},{"test":{"name":"b","error":"broken"}},{"test":{"name":"c","result":true}}],
            "handle":[{"handler":"test","name":"1"}]}])",
       "m:a,m:b", "broken"},
      {"the older form reports through matchers.error, which is consumed",
       R"([{"match":[{"test_legacy":{"name":"a","error":"old style"}}],"handle":[{"handler":"test","name":"1"}]},
           {"handle":[{"handler":"test","name":"2"}]}])",
       "l:a", "old style"},
      {"the older form without an error is a plain no-match",
       R"([{"match":[{"test_legacy":{"name":"a"}}],"handle":[{"handler":"test","name":"1"}]},
           {"handle":[{"handler":"test","name":"2"}]}])",
       "l:a,h:2,next"},
  });
}

// The same terminal ending behaves differently when the request carries an error. Instead of
// marking the request unhandled, the chain writes the error's status: 404 from an HTTPError, 500
// for an error without a status.
TEST(RouteWalk, TerminalRouteInErrorHandlingWritesTheErrorsStatus) {
  testing::RegisterTestModules();
  struct Case {
    std::string name;
    Error handled;
    int want;
  } cases[] = {
      {"handler error", HTTPError(404, errors::New("x")), 404},
      {"plain error", errors::New("x"), 500},
  };
  for (const auto& c : cases) {
    TestContext tc;
    RouteList routes = Provisioned(tc, R"([{"terminal":true,"handle":[{"handler":"test","name":"1"}]},
                                          {"handle":[{"handler":"test","name":"2"}]}])");
    auto chain = CompileRoutes(routes, TracingNext());
    StatefulRequest sr;
    // The chain runs on the request that WithError returns, so the trace and the variables are
    // read from r below.
    http::Request r = WithError(sr.req, c.handled);
    testsupport::ResponseRecorder w;
    EXPECT_FALSE(chain->ServeHTTP(w, r)) << c.name;
    EXPECT_EQ(TraceOf(r), "h:1") << c.name;
    EXPECT_EQ(w.code, c.want) << c.name;
    EXPECT_EQ(GetVar(r, "unhandled"), nullptr) << c.name;
  }
}

// The groups already taken belong to the request and not to a chain. The inner chain takes g first
// and passes on to the outer one, whose route of group g is then skipped, leaving "h:inner,next".
TEST(RouteWalk, OneGroupSetPerRequestAcrossChains) {
  testing::RegisterTestModules();
  TestContext tc;
  RouteList inner = Provisioned(tc, R"([{"group":"g","handle":[{"handler":"test","name":"inner"}]}])");
  RouteList outer = Provisioned(tc, R"([{"group":"g","handle":[{"handler":"test","name":"outer"}]}])");
  auto outer_chain = CompileRoutes(outer, TracingNext());
  auto inner_chain = CompileRoutes(inner, outer_chain);
  StatefulRequest sr;
  testsupport::ResponseRecorder w;
  EXPECT_FALSE(inner_chain->ServeHTTP(w, sr.req));
  EXPECT_EQ(TraceOf(sr.req), "h:inner,next");
}

TEST(RouteCompile, TheChainKeepsItsOwnCopy) {
  testing::RegisterTestModules();
  TestContext tc;
  RouteList routes = Provisioned(tc, R"([{"handle":[{"handler":"test","name":"1"}]}])");
  auto chain = CompileRoutes(routes, TracingNext());
  // Both edits would show if the chain still looked at this list: a terminal route would keep
  // "next" out of the trace, and the second route would add another "h:1".
  routes[0].Terminal = true;
  routes.push_back(routes[0]);
  StatefulRequest sr;
  testsupport::ResponseRecorder w;
  EXPECT_FALSE(chain->ServeHTTP(w, sr.req));
  EXPECT_EQ(TraceOf(sr.req), "h:1,next");

  // One route compiled alone, as invoke does.
  StatefulRequest sr2;
  // The route compiled here is the edited one, so its Terminal flag is now set and the walk ends
  // before next.
  auto one = routes[0].Compile(TracingNext());
  EXPECT_FALSE(one->ServeHTTP(w, sr2.req));
  EXPECT_EQ(TraceOf(sr2.req), "h:1");
  EXPECT_NE(GetVar(sr2.req, "unhandled"), nullptr);
}

// Compares pointers: an empty list must add no link of its own in front of next.
TEST(RouteCompile, AnEmptyListIsTheNextHandlerItself) {
  auto next = TracingNext();
  EXPECT_EQ(CompileRoutes({}, next), next);
}

// Route numbers in the messages count from 0. Matchers are loaded before handlers, and the matcher
// failures come with different texts for a module that is unknown and for one that loads but is no
// matcher.
TEST(RouteProvision, ErrorsNameTheRoute) {
  testing::RegisterTestModules();
  struct Case {
    std::string name;
    std::string routes;
    std::string want_prefix;
  } cases[] = {
      {"unknown handler in the second route",
       R"([{"handle":[{"handler":"test"}]},{"handle":[{"handler":"no_such_handler"}]}])",
       "route 1: loading handler modules: "},
      {"unknown matcher in the first route", R"([{"match":[{"no_such_matcher":{}}]}])",
       "route 0: loading matcher modules: "},
      {"a module that is no matcher", R"([{"handle":[{"handler":"test"}]},{},{"match":[{"test_nothing":{}}]}])",
       "route 2: decoded module is not a RequestMatcher or RequestMatcherWithError: &*quarnhttp.TestNotAMatcher"},
      {"a bad handler configuration", R"([{"handle":[{"handler":"test","bogus":1}]}])",
       "route 0: loading handler modules: "},
  };
  for (const auto& c : cases) {
    TestContext tc;
    RouteList routes;
    // Decoding has to succeed even for the bad configurations, because a route keeps its handlers
    // and matchers as raw JSON until it is provisioned. The error under test therefore comes from
    // ProvisionRoutes.
    ASSERT_FALSE(json::Unmarshal(c.routes, routes)) << c.name;
    Error err = ProvisionRoutes(routes, tc.ctx);
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(err.Message().starts_with(c.want_prefix)) << c.name << ": " << err.Message();
  }
}

TEST(RouteProvision, MatchersAreLoadedOnce) {
  testing::RegisterTestModules();
  TestContext tc;
  RouteList routes;
  ASSERT_FALSE(json::Unmarshal(R"([{"match":[{"test":{"name":"a"}}],"handle":[{"handler":"test"}]}])", routes));
  ASSERT_FALSE(ProvisionRoutes(routes, tc.ctx));
  // A second run must not append to what the first one built. The raw matchers are gone after
  // loading, and the handler count has to stay at one too.
  ASSERT_FALSE(ProvisionRoutes(routes, tc.ctx));
  EXPECT_EQ(routes[0].matcher_sets.sets.size(), 1u);
  EXPECT_EQ(routes[0].handlers.size(), 1u);
  EXPECT_EQ(routes[0].handler_name, "test");
  EXPECT_TRUE(routes[0].MatcherSetsRaw.empty());
}

// Setting Group or Terminal alone is enough to make a route non-empty. The handler "a" needs no
// registered module, as this route is decoded but never provisioned, and String prints its raw
// JSON.
TEST(Route, EmptyAndString) {
  Route r;
  EXPECT_TRUE(r.Empty());
  r.Group = "g";
  EXPECT_FALSE(r.Empty());
  Route t;
  t.Terminal = true;
  EXPECT_FALSE(t.Empty());
  Route h;
  ASSERT_FALSE(json::Unmarshal(R"({"group":"x","handle":[{"handler":"a"}],"terminal":true})", h));
  EXPECT_EQ(h.String(), R"({Group:"x" MatcherSetsRaw:[] HandlersRaw:[ {"handler":"a"}] Terminal:true})");
}

// AnyMatch can return just a bool, so the error of the first set goes into the request variable
// and the result is false, although the second set would match. The empty list at the end matches
// even with that variable still set.
TEST(MatcherSets, OlderFormStoresTheFirstError) {
  testing::RegisterTestModules();
  TestContext tc;
  RouteList routes = Provisioned(tc, R"([{"match":[{"test":{"name":"a","error":"e1"}},{"test":{"name":"b","result":true}}]}])");
  StatefulRequest sr;
  EXPECT_FALSE(routes[0].matcher_sets.AnyMatch(sr.req));
  const quarn::AnyValue* v = GetVar(sr.req, "matchers.error");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(quarn::ToString(*v), "e1");
  MatcherSets none;
  EXPECT_TRUE(none.AnyMatch(sr.req));
}

}  // namespace
}  // namespace quarnhttp
