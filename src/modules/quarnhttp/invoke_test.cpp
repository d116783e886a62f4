/*
 * Checks Invoke against servers whose named routes are filled in by hand, using handlers and
 * matchers that leave a trace of what ran. Serve sends one request and gathers the error, the
 * trace and the unhandled mark. The tests cover the outcome for each kind of route, the reuse of
 * the compiled route, and first requests arriving from several threads.
 */
#include "modules/quarnhttp/invoke.h"

#include <gtest/gtest.h>

#include <thread>

#include "modules/quarnhttp/server.h"
#include "modules/quarnhttp/test_support.h"

namespace quarnhttp {
namespace {

using testing::StatefulRequest;
using testing::TracingNext;
using testing::TestContext;
using testing::TraceOf;

// A server with named routes, provisioned in tc.
void AddNamedRoute(TestContext& tc, Server& srv, const std::string& name, std::string_view js) {
  Route rt;
  // Unknown fields are refused so that a misspelt key in a test's JSON fails here instead of being
  // ignored.
  ASSERT_FALSE(json::Unmarshal(js, rt, {.disallow_unknown_fields = true}));
  ASSERT_FALSE(rt.Provision(tc.ctx));
  srv.NamedRoutes[name] = std::move(rt);
}

struct Invoked {
  Error err;
  std::string trace;
  bool unhandled = false;
};

// Builds a fresh request each time, so traces do not add up across calls; only inv and the server
// carry state over.
Invoked Serve(Invoke& inv, Server* srv) {
  StatefulRequest sr;
  sr.state->server = srv;
  testsupport::ResponseRecorder w;
  auto next = TracingNext();
  Invoked out;
  out.err = inv.ServeHTTP(w, sr.req, *next);
  out.trace = TraceOf(sr.req);
  out.unhandled = GetVar(sr.req, "unhandled") != nullptr;
  return out;
}

TEST(Invoke, RunsTheServersNamedRoute) {
  testing::RegisterTestModules();
  TestContext tc;
  Server srv;
  AddNamedRoute(tc, srv, "plain", R"({"handle":[{"handler":"test","name":"named"}]})");
  AddNamedRoute(tc, srv, "stop", R"({"terminal":true,"handle":[{"handler":"test","name":"named"}]})");
  AddNamedRoute(tc, srv, "picky", R"({"match":[{"test":{"name":"m"}}],"handle":[{"handler":"test","name":"named"}]})");
  // "plain" passes on to the next handler. "stop" is terminal, so next does not run and the
  // request is marked unhandled. The matcher of "picky" runs but does not match, so its handler is
  // skipped and next still runs.
  struct Case {
    std::string name;
    std::string want_trace;
    bool want_unhandled = false;
    std::string want_error = {};
  } cases[] = {
      {"plain", "h:named,next"},
      {"stop", "h:named", true},
      {"picky", "m:m,next"},
      {"nope", "", false, "invoke: route 'nope' not found"},
  };
  quarn::Context sc = tc.ctx.WithValue(ServerCtxKey(), &srv);
  // Unprovisioned, the handler has no server noted and compiles for each request; the results must
  // be the same either way.
  for (bool provisioned : {true, false}) {
    for (const auto& c : cases) {
      Invoke inv;
      inv.Name = c.name;
      if (provisioned) {
        ASSERT_FALSE(inv.Provision(sc));
      }
      // The second request covers reuse: of the compiled route, or of the remembered failure.
      for (int i = 0; i < 2; i++) {
        Invoked r = Serve(inv, &srv);
        EXPECT_EQ(r.trace, c.want_trace) << c.name;
        EXPECT_EQ(r.unhandled, c.want_unhandled) << c.name;
        if (c.want_error.empty()) {
          EXPECT_FALSE(r.err) << c.name << ": " << r.err.Message();
        } else {
          EXPECT_EQ(r.err.Message(), c.want_error) << c.name;
          EXPECT_EQ(StatusOf(r.err), 500) << c.name;
        }
      }
    }
  }
}

TEST(Invoke, CompiledOnceForItsServer) {
  testing::RegisterTestModules();
  TestContext tc;
  Server srv;
  AddNamedRoute(tc, srv, "r", R"({"handle":[{"handler":"test","name":"first"}]})");
  Invoke inv;
  inv.Name = "r";
  ASSERT_FALSE(inv.Provision(tc.ctx.WithValue(ServerCtxKey(), &srv)));
  EXPECT_EQ(Serve(inv, &srv).trace, "h:first,next");
  // What requests run was fixed by the first one; later edits of the record do not reach it.
  srv.NamedRoutes.clear();
  EXPECT_EQ(Serve(inv, &srv).trace, "h:first,next");

  // Another server than the one it was provisioned for: its own routes.
  Server other;
  // Same route name on another server, so a wrongly shared compiled route would show up as "first"
  // in the trace.
  AddNamedRoute(tc, other, "r", R"({"handle":[{"handler":"test","name":"other"}]})");
  EXPECT_EQ(Serve(inv, &other).trace, "h:other,next");
}

TEST(Invoke, ConcurrentFirstRequestsShareOneCompiledRoute) {
  testing::RegisterTestModules();
  TestContext tc;
  Server srv;
  AddNamedRoute(tc, srv, "r", R"({"handle":[{"handler":"test","name":"named"}]})");
  Invoke inv;
  inv.Name = "r";
  ASSERT_FALSE(inv.Provision(tc.ctx.WithValue(ServerCtxKey(), &srv)));
  // Sized before the threads start: each one writes only its own element, so no lock is needed,
  // and the results are read after the joins.
  std::vector<std::string> traces(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < traces.size(); i++) {
    // The index is captured by value because the loop goes on changing i while the threads run.
    threads.emplace_back([&, i] {
      for (int k = 0; k < 50; k++) traces[i] = Serve(inv, &srv).trace;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& t : traces) EXPECT_EQ(t, "h:named,next");
}

}  // namespace
}  // namespace quarnhttp
