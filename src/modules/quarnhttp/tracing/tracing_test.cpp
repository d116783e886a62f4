/*
 * Tests the tracing handler and its shared provider from header propagation to shutdown. Most
 * handler tests first install a provider whose processor keeps finished spans in memory; the
 * handlers provisioned afterwards join it and do not build one from the environment. A request is
 * then served, and the stored spans are compared with the variables, log fields and headers it
 * left behind. The provider is process-wide, so each test has to return its holds, or the next
 * would inherit the old provider and ignore its own settings.
 */
#include "modules/quarnhttp/tracing/tracing.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "modules/quarnhttp/extra_log_fields.h"
#include "modules/quarnhttp/test_support.h"
#include "platform/otel/propagation.h"

namespace tracing {
namespace {

using quarnhttp::testing::ErrorContains;
using quarnhttp::testing::StatefulRequest;
using quarnhttp::testing::TestContext;

// Sample trace and parent span IDs in lowercase hex, 32 and 16 digits long as the traceparent
// field requires. They are compared as text with Hex().
constexpr char kTrace[] = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr char kParentSpan[] = "00f067aa0ba902b7";

// Stores spans in the order in which they end, so a nested span comes before the one around it.
// Flushing has nothing to do, because each span is stored at once.
class Collect final : public otel::SpanProcessor {
 public:
  void OnEnd(otel::SpanData&& s) override { spans.push_back(std::move(s)); }
  Error ForceFlush(int64_t) override { return {}; }
  Error Shutdown(int64_t) override {
    shut = true;
    return {};
  }
  std::vector<otel::SpanData> spans;
  bool shut = false;
};

// Sets an environment variable for one test.
class Env {
 public:
  Env(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value, 1);
  }
  ~Env() {
    // An empty optional means that the variable was not set before, so it is removed again.
    // Setting it to an empty string would leave a different environment behind.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Holds the shared provider with a collecting processor for the test's handlers.
struct CollectingProvider {
  // Counts as one holder, so a test with one provisioned handler sees 2. It must be created before
  // the handlers are provisioned, because the factory runs just when no provider exists. Passing
  // no sampler leaves the choice to the provider's default.
  explicit CollectingProvider(std::shared_ptr<otel::Sampler> sampler = nullptr) {
    auto got = getTracerProvider([&]() -> Result<otel::TracerProviderOptions> {
      otel::TracerProviderOptions o;
      // The member initializer for collect has already run when the constructor body starts, so
      // the processor exists here. Sharing the pointer lets the test read the spans later.
      o.processor = collect;
      o.sampler = sampler;
      o.resource = HandlerResource();
      return o;
    });
    EXPECT_TRUE(got.ok());
    provider = *got;
    EXPECT_EQ(provider->resource().attrs.size(), HandlerResource().attrs.size()) << "no provider was left over";
  }
  // Gives back the hold taken in the constructor. Tests clean up their handlers first, which makes
  // this the last release and closes the provider.
  ~CollectingProvider() { EXPECT_FALSE(cleanupTracerProvider(logger::Logger())); }
  std::shared_ptr<Collect> collect = std::make_shared<Collect>();
  std::shared_ptr<otel::TracerProvider> provider;
};

// A missing variable gives an empty string, so a comparison with an expected ID fails without a
// null check.
std::string VarText(http::Request& r, std::string_view name) {
  const quarn::AnyValue* v = quarnhttp::GetVar(r, name);
  return v ? quarn::ToString(*v) : std::string();
}

std::string LogField(StatefulRequest& sr, std::string_view key) {
  quarnhttp::ExtraLogFields* f = sr.state->LogFieldsIfAny();
  if (f == nullptr) return "<none>";
  for (const logger::Field& field : f->Fields()) {
    if (field.key == key) return std::string(field.str);
  }
  return "<absent>";
}

// Returns null both for a missing attribute and for one of another type. Numbers such as
// server.port are therefore read through std::get<int64_t> in the tests.
const std::string* StrAttr(const otel::SpanData& s, std::string_view key) {
  const otel::AttrValue* v = otel::FindAttr(s.attributes, key);
  return v ? std::get_if<std::string>(v) : nullptr;
}

// Follows one sampled request all the way through: the caller's trace ID is kept, its span becomes
// the parent, and a new span ID replaces it in everything the route sees.
TEST(Tracing, ContinuesIncomingTraceAndExposesIDs) {
  CollectingProvider cp;
  TestContext tc;
  Tracing t;
  t.SpanAttributes = {{"tenant", "{test.tenant}"}, {"unknown", "x{no.such}y"}};
  ASSERT_FALSE(t.Provision(tc.ctx));
  // One hold belongs to the collecting provider and one to the handler.
  EXPECT_EQ(TracerProviderHolders(), 2);

  StatefulRequest sr;
  sr.req.method = "POST";
  sr.req.url.path = "/api/items";
  sr.req.host = "example.com:8443";
  sr.req.remote_addr = "192.0.2.7:51000";
  sr.req.header.Set("User-Agent", "curl/8");
  // The fields are version, trace ID, parent span ID and flags. The final "01" marks the trace as
  // sampled, which is why the span is recorded.
  sr.req.header.Set("traceparent", std::string("00-") + kTrace + "-" + kParentSpan + "-01");
  sr.req.header.Set("tracestate", "vendor=abc");
  sr.req.header.Set("baggage", "user=alice");
  quarnhttp::GetReplacer(sr.req).Set("test.tenant", "acme");

  // Filled in from inside the next handler, to check what the route itself sees. The span context
  // is copied, since the handler restores the request's old context before returning.
  std::string seen_traceparent, seen_baggage;
  std::optional<otel::SpanContext> seen_ctx;
  auto next = quarnhttp::MakeHandlerFunc([&](http::ResponseWriter& w, http::Request& r) -> Error {
    seen_traceparent = std::string(r.header.Get("traceparent"));
    seen_baggage = std::string(r.header.Get("baggage"));
    if (const otel::SpanContext* sc = SpanContextOf(r)) seen_ctx = *sc;
    w.WriteHeader(201);
    (void)w.Write("made");
    return {};
  });
  testsupport::ResponseRecorder w;
  ASSERT_FALSE(t.ServeHTTP(w, sr.req, *next));
  EXPECT_EQ(w.code, 201);
  EXPECT_EQ(SpanContextOf(sr.req), nullptr) << "the request's context is restored afterwards";

  ASSERT_EQ(cp.collect->spans.size(), 1u);
  const otel::SpanData& s = cp.collect->spans[0];
  EXPECT_EQ(s.context.trace_id.Hex(), kTrace);
  // The caller's span is the parent. It counts as remote because it came from a header and not
  // from a handler in this process.
  EXPECT_EQ(s.parent_span_id.Hex(), kParentSpan);
  EXPECT_TRUE(s.parent_remote);
  EXPECT_EQ(s.context.trace_state, "vendor=abc");
  EXPECT_EQ(s.name, "handler");
  EXPECT_EQ(s.kind, otel::SpanKind::kServer);
  const std::string span_id = s.context.span_id.Hex();
  EXPECT_NE(span_id, kParentSpan);

  // Variables, log fields and the header fields the rest of the route sees.
  EXPECT_EQ(VarText(sr.req, "trace_id"), kTrace);
  EXPECT_EQ(VarText(sr.req, "span_id"), span_id);
  EXPECT_EQ(LogField(sr, "traceID"), kTrace);
  EXPECT_EQ(LogField(sr, "spanID"), span_id);
  // The header now names the new span and keeps the trace ID and the sampled flag, so an upstream
  // server would become its child.
  EXPECT_EQ(seen_traceparent, std::string("00-") + kTrace + "-" + span_id + "-01");
  EXPECT_EQ(seen_baggage, "user=alice");
  ASSERT_TRUE(seen_ctx.has_value());
  EXPECT_EQ(seen_ctx->span_id.Hex(), span_id);

  // The HTTP attributes and the configured ones, expanded after the route ran.
  ASSERT_NE(StrAttr(s, "http.request.method"), nullptr);
  EXPECT_EQ(*StrAttr(s, "http.request.method"), "POST");
  EXPECT_EQ(*StrAttr(s, "url.path"), "/api/items");
  EXPECT_EQ(*StrAttr(s, "server.address"), "example.com");
  EXPECT_EQ(std::get<int64_t>(*otel::FindAttr(s.attributes, "server.port")), 8443);
  EXPECT_EQ(*StrAttr(s, "network.peer.address"), "192.0.2.7");
  EXPECT_EQ(*StrAttr(s, "user_agent.original"), "curl/8");
  EXPECT_EQ(std::get<int64_t>(*otel::FindAttr(s.attributes, "http.response.status_code")), 201);
  EXPECT_EQ(*StrAttr(s, "tenant"), "acme");
  EXPECT_EQ(*StrAttr(s, "unknown"), "xy") << "unknown placeholders become empty";
  // A 201 is below 500, so the status stays unset. Success is not marked in any special way.
  EXPECT_EQ(s.status, otel::StatusCode::kUnset);

  ASSERT_FALSE(t.Cleanup());
  EXPECT_EQ(TracerProviderHolders(), 1);
}

// The caller's "00" flag says not sampled, and with no sampler given the span follows it. Nothing
// reaches the processor, yet the IDs must still work for logs and upstream requests.
TEST(Tracing, UnsampledSpansKeepIDsButRecordNothing) {
  CollectingProvider cp;
  TestContext tc;
  Tracing t;
  t.SpanAttributes = {{"k", "v"}};
  ASSERT_FALSE(t.Provision(tc.ctx));
  StatefulRequest sr;
  sr.req.header.Set("traceparent", std::string("00-") + kTrace + "-" + kParentSpan + "-00");
  testsupport::ResponseRecorder w;
  ASSERT_FALSE(t.ServeHTTP(w, sr.req, *quarnhttp::testing::TracingNext()));
  EXPECT_TRUE(cp.collect->spans.empty());
  EXPECT_EQ(VarText(sr.req, "trace_id"), kTrace);
  const std::string span_id = VarText(sr.req, "span_id");
  EXPECT_EQ(span_id.size(), 16u);
  EXPECT_NE(span_id, kParentSpan);
  // The "00" flag is passed on with the new span ID, so the next server learns of the same
  // decision.
  EXPECT_EQ(sr.req.header.Get("traceparent"), std::string("00-") + kTrace + "-" + span_id + "-00");
  ASSERT_FALSE(t.Cleanup());
}

// Covers a span without a usable parent, a name with a placeholder and a route that fails before
// writing a response.
TEST(Tracing, NewTraceNamedSpansAndErrors) {
  CollectingProvider cp(otel::AlwaysOn());
  TestContext tc;
  Tracing t;
  t.SpanName = "op-{test.name}";
  ASSERT_FALSE(t.Provision(tc.ctx));
  StatefulRequest sr;
  sr.req.header.Set("traceparent", "00-00000000000000000000000000000000-00f067aa0ba902b7-01");  // invalid
  // Must be set before ServeHTTP, because the name is expanded when the span starts:
  // "op-{test.name}" becomes "op-world".
  quarnhttp::GetReplacer(sr.req).Set("test.name", "world");
  auto failing = quarnhttp::MakeHandlerFunc([](http::ResponseWriter&, http::Request&) -> Error {
    return quarnhttp::HTTPError(502, errors::New("upstream gone"));
  });
  testsupport::ResponseRecorder w;
  Error err = t.ServeHTTP(w, sr.req, *failing);
  ASSERT_TRUE(err);
  EXPECT_EQ(quarnhttp::StatusOf(err), 502) << "the next handler's error comes back unchanged";
  ASSERT_EQ(cp.collect->spans.size(), 1u);
  const otel::SpanData& s = cp.collect->spans[0];
  EXPECT_EQ(s.name, "op-world");
  EXPECT_FALSE(s.parent_span_id.Valid()) << "an invalid traceparent starts a new trace";
  EXPECT_EQ(VarText(sr.req, "trace_id"), s.context.trace_id.Hex());
  // The failing handler wrote nothing, so the recorder holds 0 and the 502 comes from the error.
  // Being 500 or more, it also marks the span as failed.
  EXPECT_EQ(std::get<int64_t>(*otel::FindAttr(s.attributes, "http.response.status_code")), 502);
  EXPECT_EQ(s.status, otel::StatusCode::kError);
  ASSERT_FALSE(t.Cleanup());
}

TEST(Tracing, NestedHandlersWithoutPropagationUseTheEnclosingSpan) {
  // Has to come before Provision, which reads the propagators from the environment. Without
  // headers to carry it, the parent can reach the inner handler through the request's context
  // alone.
  Env none("OTEL_PROPAGATORS", "none");
  CollectingProvider cp(otel::AlwaysOn());
  TestContext tc;
  Tracing outer, inner;
  inner.SpanName = "inner";
  ASSERT_FALSE(outer.Provision(tc.ctx));
  ASSERT_FALSE(inner.Provision(tc.ctx));
  StatefulRequest sr;
  auto leaf = quarnhttp::testing::TracingNext();
  // Puts the inner handler in the outer one's route, so one request passes through both and yields
  // two spans.
  auto through_inner = quarnhttp::MakeHandlerFunc(
      [&](http::ResponseWriter& w, http::Request& r) -> Error { return inner.ServeHTTP(w, r, *leaf); });
  testsupport::ResponseRecorder w;
  ASSERT_FALSE(outer.ServeHTTP(w, sr.req, *through_inner));
  EXPECT_EQ(sr.req.header.Get("traceparent"), "") << "no propagator writes header fields";
  ASSERT_EQ(cp.collect->spans.size(), 2u);
  // The inner span ends first and is therefore at index 0.
  const otel::SpanData& in = cp.collect->spans[0];
  const otel::SpanData& out = cp.collect->spans[1];
  EXPECT_EQ(in.name, "inner");
  EXPECT_EQ(in.context.trace_id, out.context.trace_id);
  EXPECT_EQ(in.parent_span_id, out.context.span_id);
  // The parent came from the request's context, so it is local. A header would have made it
  // remote.
  EXPECT_FALSE(in.parent_remote);
  ASSERT_FALSE(inner.Cleanup());
  ASSERT_FALSE(outer.Cleanup());
}

TEST(TracerProvider, SharedByHandlersAndShutDownByTheLast) {
  // No collecting provider is used here, so the first handler creates the real one from the
  // environment. With "none" it needs no place to send spans.
  Env exporter("OTEL_TRACES_EXPORTER", "none");
  ASSERT_EQ(TracerProviderHolders(), 0);
  TestContext tc;
  Tracing a, b;
  ASSERT_FALSE(a.Provision(tc.ctx));
  // Holding a pointer of its own lets the test ask whether the provider was shut down after the
  // shared slot is emptied.
  std::shared_ptr<otel::TracerProvider> first = CurrentTracerProvider();
  ASSERT_NE(first, nullptr);
  ASSERT_FALSE(b.Provision(tc.ctx));
  EXPECT_EQ(CurrentTracerProvider(), first);
  EXPECT_EQ(TracerProviderHolders(), 2);

  // A reload: the new configuration's handler is provisioned before the old ones go.
  Tracing c;
  // The count goes to 3 here and back to 1 after the next two clean-ups. Since it does not touch
  // 0, the provider survives.
  ASSERT_FALSE(c.Provision(tc.ctx));
  ASSERT_FALSE(a.Cleanup());
  ASSERT_FALSE(b.Cleanup());
  EXPECT_EQ(CurrentTracerProvider(), first) << "a reload that keeps tracing keeps the provider";
  EXPECT_FALSE(first->IsShutdown());
  ASSERT_FALSE(c.Cleanup());
  EXPECT_EQ(TracerProviderHolders(), 0);
  EXPECT_EQ(CurrentTracerProvider(), nullptr);
  EXPECT_TRUE(first->IsShutdown());

  // The first clean-up cleared the handler's flag, so this one returns before it reaches the
  // shared count.
  ASSERT_FALSE(c.Cleanup()) << "a second clean-up gives back nothing";
  EXPECT_EQ(TracerProviderHolders(), 0);
}

// Each case must begin with no holders, or its Provision would reuse the existing provider and not
// look at the variables. The check at the end of the loop makes sure of that.
TEST(TracerProvider, ExporterChoiceFromTheEnvironment) {
  struct Case {
    const char* exporter;
    const char* protocol;  // OTEL_EXPORTER_OTLP_PROTOCOL
    const char* traces_protocol;
    std::string want_err;  // empty: provisioning succeeds
  } cases[] = {
      {"none", nullptr, nullptr, ""},
      {"console", nullptr, nullptr, ""},
      {"otlp", nullptr, nullptr, ""},
      {nullptr, "http/protobuf", nullptr, ""},
      {"zipkin", nullptr, nullptr, "creating trace exporter error: unknown exporter or metrics producer"},
      {"otlp", "http/json", nullptr,
       "creating trace exporter error: invalid OTLP protocol - should be one of ['grpc', 'http/protobuf']"},
      {"otlp", "http/json", "http/protobuf", ""},  // the traces variable wins
      {"otlp", nullptr, "grpc", ""},
      {"otlp", "grpc", nullptr, ""},
  };
  for (const Case& c : cases) {
    std::string label = std::string(c.exporter ? c.exporter : "(unset)") + " " + (c.protocol ? c.protocol : "") +
                        " " + (c.traces_protocol ? c.traces_protocol : "");
    // Left empty for a null entry, so that variable keeps whatever the process has. Those that are
    // set are restored when the iteration ends, before the next case starts.
    std::optional<Env> e1, e2, e3;
    if (c.exporter) e1.emplace("OTEL_TRACES_EXPORTER", c.exporter);
    if (c.protocol) e2.emplace("OTEL_EXPORTER_OTLP_PROTOCOL", c.protocol);
    if (c.traces_protocol) e3.emplace("OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", c.traces_protocol);
    TestContext tc;
    Tracing t;
    Error err = t.Provision(tc.ctx);
    if (c.want_err.empty()) {
      EXPECT_FALSE(err) << label << ": " << err.Message();
      EXPECT_EQ(TracerProviderHolders(), 1) << label;
    } else {
      EXPECT_TRUE(ErrorContains(err, c.want_err)) << label;
      EXPECT_EQ(TracerProviderHolders(), 0) << label << ": a failed creation counts no holder";
    }
    // Runs after failures too. A handler that failed to provision took no hold, so its clean-up
    // succeeds without changing the count.
    EXPECT_FALSE(t.Cleanup()) << label;
    EXPECT_EQ(TracerProviderHolders(), 0) << label;
  }
}

// The core cleans up a module whose provisioning failed; that must not give back a
// holder it never took, or it would shut down the provider other handlers use.
TEST(TracerProvider, FailedProvisioningDoesNotReleaseAnotherHolder) {
  // Stands in for another handler that is still using the provider. Its single hold must survive
  // everything below.
  CollectingProvider cp;
  ASSERT_EQ(TracerProviderHolders(), 1);
  TestContext tc;
  Tracing ok_one;
  ASSERT_FALSE(ok_one.Provision(tc.ctx));  // shares the existing provider
  // The count goes from 2 back to 1, and the provider stays open.
  ASSERT_FALSE(ok_one.Cleanup());
  ASSERT_EQ(TracerProviderHolders(), 1);
  // A handler that never took the provider gives nothing back.
  Tracing never;
  ASSERT_FALSE(never.Cleanup());
  EXPECT_EQ(TracerProviderHolders(), 1);
  EXPECT_FALSE(cp.provider->IsShutdown());
}

// The fourth input line repeated for key "a" shows the last value winning, and quotes keep "two
// words" as one value. The failing inputs cover a missing name or value, one argument too many and
// an unknown option.
TEST(Tracing, QuarnfileSyntax) {
  struct Case {
    std::string input;
    bool ok;
    std::string span;
    std::map<std::string, std::string> attrs;
  } cases[] = {
      {"tracing", true, "", {}},
      {"tracing {\n span {http.request.method}\n}", true, "{http.request.method}", {}},
      {"tracing {\n span_attributes {\n a 1\n b \"two words\"\n a 3\n }\n}", true, "", {{"a", "3"}, {"b", "two words"}}},
      {"tracing {\n span name\n span_attributes {\n k v\n }\n}", true, "name", {{"k", "v"}}},
      {"tracing arg", false, "", {}},
      {"tracing {\n span\n}", false, "", {}},
      {"tracing {\n span a b\n}", false, "", {}},
      {"tracing {\n span_attributes {\n k\n }\n}", false, "", {}},
      {"tracing {\n span_attributes {\n k v w\n }\n}", false, "", {}},
      {"tracing {\n bogus\n}", false, "", {}},
  };
  for (const Case& c : cases) {
    Tracing t;
    Error err = quarnhttp::testing::UnmarshalQuarnfileText(c.input, t);
    EXPECT_EQ(!err, c.ok) << c.input << ": " << err.Message();
    // Fields are compared just for accepted input. A failed parse may already have stored part of
    // it, and the test expects nothing of those fields.
    if (c.ok) {
      EXPECT_EQ(t.SpanName, c.span) << c.input;
      EXPECT_EQ(t.SpanAttributes, c.attrs) << c.input;
    }
  }
}

TEST(Tracing, JSONWritesSpanEvenWhenEmpty) {
  Tracing t;
  Result<std::string> out = json::Marshal(t);
  ASSERT_TRUE(out.ok());
  // The span field is declared without OmitEmpty and is written as an empty string, while the
  // empty attribute map is left out.
  EXPECT_EQ(*out, R"({"span":""})");
  t.SpanAttributes = {{"k", "v"}};
  out = json::Marshal(t);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, R"({"span":"","span_attributes":{"k":"v"}})");
  Tracing back;
  // Rejecting unknown fields makes this also check that both JSON names are the declared ones. A
  // misspelt name would be an error and not be skipped.
  ASSERT_FALSE(json::Unmarshal(R"({"span":"x","span_attributes":{"a":"b"}})", back, {.disallow_unknown_fields = true}));
  EXPECT_EQ(back.SpanName, "x");
  EXPECT_EQ(back.SpanAttributes.at("a"), "b");
}

}  // namespace
}  // namespace tracing
