/*
 * Checks sampling decisions, span recording, resource parsing and ID generation. The span tests
 * run a TracerProvider against an in-memory processor that keeps what End hands over, so they can
 * inspect finished spans or see that none came. The sampler decision table uses trace IDs built
 * with chosen low bytes, which land on a known side of the ratio bound.
 */
#include "platform/otel/trace.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/otel/propagation.h"

namespace otel {
namespace {

// Writes low big-endian into bytes 8 to 15, the half the ratio sampler reads. The 1 in byte 0
// keeps the ID from being all zero, which trace contexts treat as invalid, when low is 0.
TraceID IDWithLow(uint64_t low) {
  TraceID id;
  id.b[0] = 1;
  for (int i = 0; i < 8; ++i) id.b[15 - i] = static_cast<uint8_t>(low >> (8 * i));
  return id;
}

TEST(Sampler, Decisions) {
  SpanContext none;
  SpanContext sampled_parent, unsampled_parent;
  sampled_parent.trace_id = unsampled_parent.trace_id = IDWithLow(5);
  // A parent needs a non-zero span ID as well to be valid; otherwise the parent-based samplers
  // would treat these two as roots.
  sampled_parent.span_id.b[0] = unsampled_parent.span_id.b[0] = 1;
  sampled_parent.flags = kFlagSampled;
  // For 0.5 the bound is 2^62: the first ID gives 0, below it, and the second gives 2^63 - 1,
  // above it.
  const TraceID low = IDWithLow(0), high = IDWithLow(UINT64_MAX);
  struct Case {
    const char* name;
    std::shared_ptr<Sampler> s;
    bool root_low, root_high, under_sampled, under_unsampled;
  } cases[] = {
      {"always_on", AlwaysOn(), true, true, true, true},
      {"always_off", AlwaysOff(), false, false, false, false},
      {"ratio 0.5 (the trace ID decides, whatever the parent)", TraceIDRatio(0.5), true, false, true, true},
      {"ratio 0", TraceIDRatio(0), false, false, false, false},
      {"ratio 1", TraceIDRatio(1), true, true, true, true},
      {"parentbased_always_on", ParentBased(AlwaysOn()), true, true, true, false},
      {"parentbased_always_off", ParentBased(AlwaysOff()), false, false, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.s->ShouldSample(none, low), c.root_low) << c.name;
    EXPECT_EQ(c.s->ShouldSample(none, high), c.root_high) << c.name;
    // The parent's low bytes hold 5, which shifts to 2 and stays below the 0.5 bound, so the ratio
    // row expects true because of the ID and not because of the parent's flag.
    EXPECT_EQ(c.s->ShouldSample(sampled_parent, sampled_parent.trace_id), c.under_sampled) << c.name;
    EXPECT_EQ(c.s->ShouldSample(unsampled_parent, IDWithLow(0)), c.under_unsampled) << c.name;
  }
  // The ratio sampler keeps about the fraction asked for.
  auto tenth = TraceIDRatio(0.1);
  int kept = 0;
  for (int i = 0; i < 20000; ++i) kept += tenth->ShouldSample(none, NewTraceID()) ? 1 : 0;
  // The expected count is 2000 with a standard deviation of about 42, so these bounds leave ample
  // room for random IDs while still catching a wrong scale.
  EXPECT_GT(kept, 1500);
  EXPECT_LT(kept, 2500);
}

TEST(Sampler, FromSpec) {
  std::vector<Error> reported;
  auto report = [&](const Error& e) { reported.push_back(e); };
  EXPECT_EQ(SamplerFromSpec("", "", false, report)->Description(), "ParentBased{root:AlwaysOnSampler}");
  EXPECT_EQ(SamplerFromSpec("always_off", "", false, report)->Description(), "AlwaysOffSampler");
  EXPECT_EQ(SamplerFromSpec("traceidratio", "0.25", true, report)->Description(), "TraceIDRatioBased{0.25}");
  EXPECT_EQ(SamplerFromSpec("parentbased_traceidratio", "0.5", true, report)->Description(),
            "ParentBased{root:TraceIDRatioBased{0.5}}");
  EXPECT_TRUE(reported.empty());
  // Out of range falls back to 1 with a report, before TraceIDRatio could clamp it; this, the
  // unparsable x and the unknown name make up the three reports counted below.
  EXPECT_EQ(SamplerFromSpec("traceidratio", "2", true, report)->Description(), "TraceIDRatioBased{1}");
  EXPECT_EQ(SamplerFromSpec("traceidratio", "x", true, report)->Description(), "TraceIDRatioBased{1}");
  EXPECT_EQ(SamplerFromSpec("nonsense", "", false, report)->Description(), "ParentBased{root:AlwaysOnSampler}");
  EXPECT_EQ(reported.size(), 3u);
}

class Collect final : public SpanProcessor {
 public:
  void OnEnd(SpanData&& s) override { spans.push_back(std::move(s)); }
  Error ForceFlush(int64_t) override { return {}; }
  Error Shutdown(int64_t) override { return {}; }
  std::vector<SpanData> spans;
};

TEST(Span, AttributesLimitsAndEnd) {
  auto proc = std::make_shared<Collect>();
  TracerProviderOptions opts;
  opts.sampler = AlwaysOn();
  opts.processor = proc;
  // The keys a, b and c fill the three slots, so d is refused and dropped_attributes becomes 1;
  // late comes after End and isn't counted.
  opts.attribute_count_limit = 3;
  TracerProvider tp(opts);
  {
    Span s = tp.StartSpan("op", SpanContext{}, SpanKind::kServer);
    ASSERT_TRUE(s.IsRecording());
    EXPECT_TRUE(s.Context().Sampled());
    s.SetAttribute("a", std::string("1"));
    s.SetAttribute("b", int64_t{2});
    s.SetAttribute("a", std::string("replaced"));  // same key: no new slot
    s.SetAttribute("c", true);
    s.SetAttribute("d", 1.5);  // over the limit: dropped and counted
    s.SetStatus(StatusCode::kError, "boom");
    s.End();
    s.End();  // once only
    s.SetAttribute("late", std::string("x"));
  }
  // The block has closed by now, so the destructor's End has run too and must not have added a
  // second span.
  ASSERT_EQ(proc->spans.size(), 1u);
  const SpanData& d = proc->spans[0];
  EXPECT_EQ(d.name, "op");
  EXPECT_EQ(d.kind, SpanKind::kServer);
  ASSERT_EQ(d.attributes.size(), 3u);
  EXPECT_EQ(std::get<std::string>(*FindAttr(d.attributes, "a")), "replaced");
  EXPECT_EQ(FindAttr(d.attributes, "d"), nullptr);
  EXPECT_EQ(FindAttr(d.attributes, "late"), nullptr);
  EXPECT_EQ(d.dropped_attributes, 1u);
  EXPECT_EQ(d.status, StatusCode::kError);
  EXPECT_EQ(d.status_message, "boom");
  EXPECT_LE(d.start_unix_nano, d.end_unix_nano);
  EXPECT_FALSE(d.parent_span_id.Valid());
}

TEST(Span, ParentsAndUnsampledSpans) {
  auto proc = std::make_shared<Collect>();
  TracerProviderOptions opts;
  opts.processor = proc;  // the default sampler follows the parent
  TracerProvider tp(opts);
  SpanContext parent;
  // The last field, 00, is the flags byte, which makes this a valid parent that isn't sampled.
  ASSERT_TRUE(ParseTraceparent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00", parent));
  parent.remote = true;
  parent.trace_state = "a=1";
  Span s = tp.StartSpan("child", parent, SpanKind::kServer);
  EXPECT_FALSE(s.IsRecording()) << "an unsampled parent gives an unsampled child";
  EXPECT_TRUE(s.Context().Valid()) << "whose context is still valid";
  EXPECT_EQ(s.Context().trace_id, parent.trace_id);
  EXPECT_NE(s.Context().span_id, parent.span_id);
  EXPECT_EQ(s.Context().trace_state, "a=1");
  s.SetAttribute("x", std::string("y"));
  s.End();
  EXPECT_TRUE(proc->spans.empty());

  parent.flags = kFlagSampled;
  Span t = tp.StartSpan("child", parent, SpanKind::kServer);
  ASSERT_TRUE(t.IsRecording());
  t.End();
  ASSERT_EQ(proc->spans.size(), 1u);
  EXPECT_EQ(proc->spans[0].parent_span_id, parent.span_id);
  EXPECT_TRUE(proc->spans[0].parent_remote);

  // Error converts to true when it holds a failure, so this asserts success. Afterwards StartSpan
  // skips the default sampler, which would have sampled this root.
  ASSERT_FALSE(tp.Shutdown());
  Span after = tp.StartSpan("late", SpanContext{}, SpanKind::kServer);
  EXPECT_FALSE(after.IsRecording()) << "no spans are recorded after shut-down";
}

TEST(Resource, ParseAndMerge) {
  Attributes attrs;
  // Of the five entries, broken has no equals sign and =x has an empty key, leaving three. The k
  // entry is split before decoding, so %3D ends up in the value.
  Error e = ParseResourceAttributes("service.name=shop, deployment.environment=prod%20eu,broken,=x, k=a%3Db", attrs);
  EXPECT_TRUE(e) << "the bad pairs are reported";
  ASSERT_EQ(attrs.size(), 3u);
  EXPECT_EQ(std::get<std::string>(*FindAttr(attrs, "deployment.environment")), "prod eu");
  EXPECT_EQ(std::get<std::string>(*FindAttr(attrs, "k")), "a=b");

  Resource base = Resource::Default();
  EXPECT_EQ(std::get<std::string>(*FindAttr(base.attrs, "service.name")), "unknown_service:quarn");
  Resource merged = base.Merge(Resource{attrs});
  EXPECT_EQ(std::get<std::string>(*FindAttr(merged.attrs, "service.name")), "shop") << "the later resource wins";
  EXPECT_NE(FindAttr(merged.attrs, "telemetry.sdk.name"), nullptr);
}

TEST(Resource, FromEnv) {
  setenv("OTEL_RESOURCE_ATTRIBUTES", "service.name=fromattrs,team=web", 1);
  setenv("OTEL_SERVICE_NAME", "fromname", 1);
  Resource r = Resource::FromEnv(nullptr);
  // Cleared before the checks so that later tests in this process don't inherit the values.
  unsetenv("OTEL_RESOURCE_ATTRIBUTES");
  unsetenv("OTEL_SERVICE_NAME");
  EXPECT_EQ(std::get<std::string>(*FindAttr(r.attrs, "service.name")), "fromname");
  EXPECT_EQ(std::get<std::string>(*FindAttr(r.attrs, "team")), "web");
}

TEST(IDs, RandomAndHex) {
  TraceID a = NewTraceID(), b = NewTraceID();
  EXPECT_TRUE(a.Valid());
  EXPECT_NE(a, b);
  EXPECT_EQ(a.Hex().size(), 32u);
  EXPECT_EQ(NewSpanID().Hex().size(), 16u);
  TraceID parsed;
  ASSERT_TRUE(ParseHexBytes(a.Hex(), parsed.b.data(), 16));
  EXPECT_EQ(parsed, a);
  // The text has the right length for one byte, so its characters are what must make it fail.
  EXPECT_FALSE(ParseHexBytes("zz", parsed.b.data(), 1));
}

}  // namespace
}  // namespace otel
