/*
 * Scrapes the metrics modules with in-memory requests and checks the format, the scrape counters
 * and the configuration errors. Recorder stands in for the connection and NextMustNotRun for the
 * rest of the handler chain. The tests make their own contexts, and thus their own registries,
 * because the expected counter values depend on starting from zero.
 */
#include "modules/metrics/metrics.h"

#include <gtest/gtest.h>

#include "platform/metrics/exposition.h"
#include "quarnconfig/quarnfile/dispenser.h"
#include "quarnconfig/quarnfile/parse.h"

namespace metrics {
namespace {

// Keeps the first status only, as a real response does: a later WriteHeader is ignored, and a
// Write before any status implies 200.
class Recorder final : public http::ResponseWriter {
 public:
  http::Header& Header() override { return header; }
  Result<size_t> Write(std::string_view d) override {
    if (code == 0) code = 200;
    body.append(d);
    return d.size();
  }
  void WriteHeader(int c) override {
    if (code == 0) code = c;
  }
  http::Header header;
  std::string body;
  int code = 0;
};

class NextMustNotRun final : public quarnhttp::Handler {
 public:
  Error ServeHTTP(http::ResponseWriter&, http::Request&) override {
    ran = true;
    return {};
  }
  bool ran = false;
};

// OpenMetrics 1.0.0 carries no q value, which means 1, so it outranks version 0.0.1 at 0.75 and
// plain text at 0.5.
const char* kOpenMetricsAccept =
    "application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
    "text/plain;version=0.0.4;q=0.5,*/*;q=0.1";

TEST(MetricsHandler, NegotiatesFormatAndNeverCallsNext) {
  struct Case {
    bool disable_openmetrics;
    std::string accept;
    bool want_openmetrics;
  };
  // OpenMetrics needs both sides: the client has to ask for it and the option must not disable it.
  // An empty accept sends no header at all and gets the text format.
  const std::vector<Case> cases = {
      {false, kOpenMetricsAccept, true},
      {false, "", false},
      {false, "text/plain", false},
      {true, kOpenMetricsAccept, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accept + (c.disable_openmetrics ? " (disabled)" : ""));
    // A new context per case; with a shared registry, the total of 1 expected in the second round
    // would already be higher.
    auto [ctx, cancel] = quarn::NewContext(quarn::Context());
    ASSERT_NE(ctx.GetMetricsRegistry(), nullptr);
    auto counter = NewCounter({.name = "test_things_total", .help = "Things."});
    ctx.GetMetricsRegistry()->MustRegister(counter);
    counter->Inc();
    auto mod = ctx.LoadModuleByID("http.handlers.metrics",
                                  json::Raw(c.disable_openmetrics ? R"({"disable_openmetrics":true})" : "{}"));
    ASSERT_TRUE(mod.ok()) << mod.error().Message();
    auto* h = dynamic_cast<quarnhttp::MiddlewareHandler*>(mod->get());
    ASSERT_NE(h, nullptr);
    // Two rounds, because a scrape is added to the total only after its own body has been built,
    // so the first can be seen only by the second.
    for (int round = 0; round < 2; ++round) {
      Recorder w;
      http::Request r;
      if (!c.accept.empty()) r.header.Set("Accept", c.accept);
      NextMustNotRun next;
      EXPECT_FALSE(h->ServeHTTP(w, r, next));
      EXPECT_FALSE(next.ran);
      EXPECT_EQ(w.code, 200);
      EXPECT_NE(w.body.find("test_things_total 1"), std::string::npos) << w.body;
      // The gauge is raised before gathering, so the scrape reports itself.
      EXPECT_NE(w.body.find("promhttp_metric_handler_requests_in_flight 1"), std::string::npos) << w.body;
      if (round == 1) {
        // The first scrape was counted.
        EXPECT_NE(w.body.find("promhttp_metric_handler_requests_total{code=\"200\"} 1"), std::string::npos)
            << w.body;
      }
      if (c.want_openmetrics) {
        EXPECT_EQ(w.header.Get("Content-Type"), kOpenMetricsContentType);
        // The end marker belongs to OpenMetrics only, so it also tells the two formats apart in
        // the body.
        EXPECT_TRUE(w.body.ends_with("# EOF\n")) << w.body;
      } else {
        EXPECT_EQ(w.header.Get("Content-Type"), kTextContentType);
        EXPECT_EQ(w.body.find("# EOF"), std::string::npos);
      }
    }
    cancel();
  }
}

TEST(MetricsHandler, AdminRouteNeverOffersOpenMetricsAndSharesScrapeMetrics) {
  auto [ctx, cancel] = quarn::NewContext(quarn::Context());
  // The modules are provisioned directly on one context, which gives both the same registry.
  Metrics http_handler;
  ASSERT_FALSE(http_handler.Provision(ctx));
  AdminMetrics admin;
  ASSERT_FALSE(admin.Provision(ctx));  // registering the same scrape metrics again is no error
  auto routes = admin.Routes();
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].Pattern, "/metrics");
  Recorder w;
  http::Request r;
  r.header.Set("Accept", kOpenMetricsAccept);
  EXPECT_FALSE(routes[0].Handler->ServeHTTP(w, r));
  // The request prefers OpenMetrics, yet text comes back because the admin handler is built with
  // that format turned off.
  EXPECT_EQ(w.header.Get("Content-Type"), kTextContentType);
  NextMustNotRun next;
  Recorder w2;
  http::Request r2;
  // This request sends no Accept header and goes through the other module.
  ASSERT_FALSE(http_handler.ServeHTTP(w2, r2, next));
  // One shared counter saw the admin scrape.
  EXPECT_NE(w2.body.find("promhttp_metric_handler_requests_total{code=\"200\"} 1"), std::string::npos) << w2.body;
  cancel();
}

TEST(MetricsHandler, ProvisionWithoutRegistryFails) {
  Metrics m;
  // An empty context has no registry, and both modules stop there before building a handler.
  EXPECT_EQ(m.Provision(quarn::Context()).Message(), "no metrics registry found");
  AdminMetrics a;
  EXPECT_EQ(a.Provision(quarn::Context()).Message(), "no metrics registry found");
}

TEST(MetricsHandler, UnmarshalQuarnfile) {
  struct Case {
    std::string input;
    std::string err;  // substring; "" = success
    bool disabled;
  };
  // The disabled column is compared only in the rows that expect success.
  const std::vector<Case> cases = {
      {"metrics", "", false},
      {"metrics {\n\tdisable_openmetrics\n}", "", true},
      {"metrics foo bar", "wrong argument count", false},
      {"metrics {\n\tbogus\n}", "unrecognized subdirective \"bogus\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto toks = quarnfile::allTokens("Quarnfile", c.input);
    ASSERT_TRUE(toks.ok());
    quarnfile::Dispenser d(*toks);
    Metrics m;
    Error err = m.UnmarshalQuarnfile(d);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(m.DisableOpenMetrics, c.disabled);
      auto js = json::Marshal(m);
      ASSERT_TRUE(js.ok());
      // A false option is left out of the JSON, so the bare directive gives "{}".
      EXPECT_EQ(*js, c.disabled ? R"({"disable_openmetrics":true})" : "{}");
    } else {
      EXPECT_NE(err.Message().find(c.err), std::string::npos) << err.Message();
    }
  }
}

}  // namespace
}  // namespace metrics
