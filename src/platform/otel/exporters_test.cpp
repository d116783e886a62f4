/*
 * Checks how exporter settings and exporters are chosen from environment variables, how the
 * periodic metric reader exports on a flush and at shut-down, and what JSON line a span becomes.
 * The environment tests walk tables of cases: an Env object installs the variables of one case,
 * the FromEnv function reads them, and the old values return before the next case starts. The
 * reader test runs the real worker thread against a recording exporter, so everything recorded is
 * read under the recorder's mutex.
 */
#include "platform/otel/exporters.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "platform/otel/metric_reader.h"

namespace otel {
namespace {

// Sets (or, with null, unsets) environment variables for one scope.
class Env {
 public:
  Env(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto [name, value] : vars) {
      const char* old = std::getenv(name);
      // The old value is copied into a string before the change, because the pointer getenv
      // returned may no longer hold it once the variable is set again. An empty optional records
      // that the variable was unset, which differs from being set to an empty text.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        setenv(name, value, 1);
      } else {
        unsetenv(name);
      }
    }
  }
  ~Env() {
    for (auto& [name, old] : saved_) {
      if (old) {
        setenv(name, old->c_str(), 1);
      } else {
        unsetenv(name);
      }
    }
  }

 private:
  // The names are kept as bare pointers and used again in the destructor, so they must outlive the
  // object; the string literals passed here do.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// The table covers the HTTP settings for traces; the checks after it cover the metrics signal and
// the gRPC variant. In the headers case the two lists merge by key: a=1 gives way to the signal's
// a=2, b stays with %20 decoded to a space, and c is added.
TEST(OTLPHTTPConfig, FromEnv) {
  struct Case {
    const char* name;
    const char* endpoint;         // OTEL_EXPORTER_OTLP_ENDPOINT
    const char* traces_endpoint;  // OTEL_EXPORTER_OTLP_TRACES_ENDPOINT
    const char* headers;
    const char* traces_headers;
    const char* timeout;
    const char* compression;
    std::string want_endpoint;  // empty: an error
    std::vector<std::pair<std::string, std::string>> want_headers = {};
    int64_t want_timeout = 10000;
    bool want_gzip = false;
  } cases[] = {
      {"defaults", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "http://localhost:4318/v1/traces"},
      {"general endpoint gets the signal path", "http://collector:4318/", nullptr, nullptr, nullptr, nullptr, nullptr,
       "http://collector:4318/v1/traces"},
      {"the signal's endpoint is used as it is", "http://a:1", "https://b:2/x", nullptr, nullptr, nullptr, nullptr,
       "https://b:2/x"},
      {"headers, the signal's own win", nullptr, nullptr, "a=1, b=x%20y", "a=2,c=3", nullptr, nullptr,
       "http://localhost:4318/v1/traces", {{"a", "2"}, {"b", "x y"}, {"c", "3"}}},
      {"timeout and gzip", nullptr, nullptr, nullptr, nullptr, "2500", "gzip", "http://localhost:4318/v1/traces", {},
       2500, true},
      {"bad timeout", nullptr, nullptr, nullptr, nullptr, "soon", nullptr, ""},
      {"bad compression", nullptr, nullptr, nullptr, nullptr, nullptr, "brotli", ""},
      {"not a URL", "collector:4318", nullptr, nullptr, nullptr, nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    // Every variable that could affect the result is listed, also those no case sets. The traces
    // time-out and compression are unset because the signal's own variable wins, so a value left
    // in the environment of the test run would hide the general one under test.
    Env env({{"OTEL_EXPORTER_OTLP_ENDPOINT", c.endpoint},
             {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", c.traces_endpoint},
             {"OTEL_EXPORTER_OTLP_HEADERS", c.headers},
             {"OTEL_EXPORTER_OTLP_TRACES_HEADERS", c.traces_headers},
             {"OTEL_EXPORTER_OTLP_TIMEOUT", c.timeout},
             {"OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", nullptr},
             {"OTEL_EXPORTER_OTLP_COMPRESSION", c.compression},
             {"OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", nullptr}});
    Result<OTLPHTTPConfig> cfg = OTLPHTTPConfigFromEnv("traces");
    if (c.want_endpoint.empty()) {
      EXPECT_FALSE(cfg.ok()) << c.name;
      continue;
    }
    ASSERT_TRUE(cfg.ok()) << c.name << ": " << cfg.error().Message();
    EXPECT_EQ(cfg->endpoint, c.want_endpoint) << c.name;
    EXPECT_EQ(cfg->headers, c.want_headers) << c.name;
    EXPECT_EQ(cfg->timeout_ms, c.want_timeout) << c.name;
    EXPECT_EQ(cfg->gzip, c.want_gzip) << c.name;
  }
  // This object and the two Env objects further down live together until the test ends. They are
  // destroyed in reverse order, so each puts back what it found and the first restores the values
  // from before the test.
  Env env({{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:4318"}, {"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", nullptr}});
  Result<OTLPHTTPConfig> m = OTLPHTTPConfigFromEnv("metrics");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->endpoint, "http://c:4318/v1/metrics");
  // Over gRPC the endpoint is used as it is, a bare host:port included.
  Result<OTLPHTTPConfig> g = OTLPGRPCConfigFromEnv("metrics");
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->endpoint, "http://c:4318");
  // The same form without a scheme is an error over HTTP, as the last table case shows, but a
  // valid gRPC endpoint.
  Env bare({{"OTEL_EXPORTER_OTLP_ENDPOINT", nullptr}, {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "collector:4317"}});
  Result<OTLPHTTPConfig> t = OTLPGRPCConfigFromEnv("traces");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->endpoint, "collector:4317");
  // Only the traces endpoint needs unsetting, since the general one is still unset by the object
  // before; with neither, the gRPC default applies.
  Env none({{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", nullptr}});
  EXPECT_EQ(OTLPGRPCConfigFromEnv("traces")->endpoint, "http://localhost:4317");
}

TEST(MetricExporter, FromEnv) {
  struct Case {
    const char* exporter;
    const char* protocol;
    std::string want_err;
  } cases[] = {
      {nullptr, nullptr, ""},
      {"otlp", "http/protobuf", ""},
      {"console", nullptr, ""},
      {"none", nullptr, ""},
      {"prometheus", nullptr, "unknown metrics exporter \"prometheus\""},
      {"otlp", "grpc", ""},
      {"otlp", "thrift", "invalid OTLP protocol"},
  };
  for (const Case& c : cases) {
    Env env({{"OTEL_METRICS_EXPORTER", c.exporter},
             {"OTEL_EXPORTER_OTLP_METRICS_PROTOCOL", c.protocol},
             {"OTEL_EXPORTER_OTLP_PROTOCOL", nullptr}});
    auto got = MetricExporterFromEnv();
    // For a valid choice only success is checked, not which exporter came back. For a bad one the
    // message must contain the expected words, so text around them may change freely.
    if (c.want_err.empty()) {
      EXPECT_TRUE(got.ok()) << (c.exporter ? c.exporter : "(unset)");
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().Message().find(c.want_err), std::string::npos) << got.error().Message();
    }
  }
}

// Export runs on the reader's worker thread while the test reads the fields from its own, hence
// the mutex around both.
class RecordingMetricExporter final : public MetricExporter {
 public:
  Error Export(const Resource&, const Scope&, const std::vector<metrics::MetricFamily>& families, int64_t start,
               int64_t now) override {
    std::lock_guard lock(mu);
    ++calls;
    last = families;
    EXPECT_LE(start, now);
    return {};
  }
  std::mutex mu;
  int calls = 0;
  std::vector<metrics::MetricFamily> last;
};

TEST(PeriodicMetricReader, FlushAndShutdownExportTheRegistry) {
  metrics::Registry reg;
  auto counter = metrics::NewCounter({.name = "things_total", .help = "Things."});
  reg.MustRegister(counter);
  auto exp = std::make_shared<RecordingMetricExporter>();
  // The interval is 3600 * 1000 ms, one hour, so no periodic export falls into the test and the
  // calls counted come from the flush and the shut-down alone.
  PeriodicMetricReader reader(exp, Resource::Default(), Scope{"t", "1"}, [&] { return reg.Gather().first; },
                              3600 * 1000);
  counter->Inc();
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that the flush
  // succeeded.
  ASSERT_FALSE(reader.ForceFlush(5000));
  {
    // The lock must be released before Shutdown below: the last export takes the same mutex on the
    // worker thread, and Shutdown waits for that thread.
    std::lock_guard lock(exp->mu);
    EXPECT_EQ(exp->calls, 1);
    ASSERT_EQ(exp->last.size(), 1u);
    EXPECT_EQ(exp->last[0].name, "things_total");
    EXPECT_EQ(exp->last[0].metrics[0].value, 1);
  }
  counter->Inc();
  ASSERT_FALSE(reader.Shutdown(5000));
  // This lock may stay held during the ForceFlush below, which returns before reaching the
  // exporter once the reader is stopping.
  std::lock_guard lock(exp->mu);
  EXPECT_EQ(exp->calls, 2) << "shut-down exports a last time";
  EXPECT_EQ(exp->last[0].metrics[0].value, 2);
  EXPECT_FALSE(reader.ForceFlush(100)) << "after shut-down, nothing is waited for";
}

TEST(ConsoleSpanExporter, OneJSONLinePerSpan) {
  SpanData s;
  s.name = "GET \"/\"";
  // Setting only the last byte of each identifier shows the byte order in the text: the digits end
  // in 1 and 2, with the leading zeros kept.
  s.context.trace_id.b[15] = 1;
  s.context.span_id.b[7] = 2;
  s.kind = SpanKind::kServer;
  s.attributes = {{"http.response.status_code", int64_t{200}}, {"ok", true}};
  std::string line = SpanJSON(Resource{{{"service.name", std::string("svc")}}}, Scope{"quarn/tracing", "1"}, s);
  EXPECT_EQ(line,
            R"({"name":"GET \"/\"","trace_id":"00000000000000000000000000000001","span_id":"0000000000000002",)"
            R"("kind":"server","start_time_unix_nano":0,"end_time_unix_nano":0,)"
            R"("attributes":{"http.response.status_code":200,"ok":true},"status":{"code":"unset"},)"
            R"("scope":{"name":"quarn/tracing","version":"1"},"resource":{"service.name":"svc"}})");
}

}  // namespace
}  // namespace otel
