/*
 * Pins down the accepted and refused header texts of each propagation format, mostly through
 * tables of cases run in a loop. The traceparent, tracestate and baggage functions are tested
 * directly first. The propagators are then driven through real header objects, by injecting and
 * reading back and by extracting fixed texts. The last test builds composites from lists and tells
 * from the extracted trace ID which format won.
 */
#include "platform/otel/propagation.h"

#include <gtest/gtest.h>

namespace otel {
namespace {

// The low half, a3ce929d0e0e4736, turns up again in the tests of 64-bit trace IDs.
constexpr char kTrace[] = "4bf92f3577b34da6a3ce929d0e0e4736";
// The leading "00" matters: the short Jaeger case leaves these two digits out and relies on
// padding to restore them.
constexpr char kSpan[] = "00f067aa0ba902b7";

// Cases that must fail differ from a good value in one respect where possible, so that a failure
// points at a single rule.
TEST(Traceparent, ParseTable) {
  struct Case {
    std::string name, value;
    bool ok;
    // Defaults to false so that the failing cases can leave it out; it is read only when ok is
    // true.
    bool sampled = false;
  } cases[] = {
      {"sampled", std::string("00-") + kTrace + "-" + kSpan + "-01", true, true},
      {"not sampled", std::string("00-") + kTrace + "-" + kSpan + "-00", true, false},
      {"unknown flags are dropped, sampled kept", std::string("00-") + kTrace + "-" + kSpan + "-ff", true, true},
      {"later version with more fields", std::string("cc-") + kTrace + "-" + kSpan + "-01-what-the-future", true, true},
      {"later version, exact length", std::string("01-") + kTrace + "-" + kSpan + "-00", true, false},
      {"version ff is invalid", std::string("ff-") + kTrace + "-" + kSpan + "-01", false},
      {"version 00 with extra text", std::string("00-") + kTrace + "-" + kSpan + "-01-extra", false},
      {"later version, extra without dash", std::string("01-") + kTrace + "-" + kSpan + "-01x", false},
      {"uppercase hex", std::string("00-") + "4BF92F3577B34DA6A3CE929D0E0E4736" + "-" + kSpan + "-01", false},
      {"uppercase version", std::string("0A-") + kTrace + "-" + kSpan + "-01", false},
      {"all-zero trace ID", std::string("00-") + std::string(32, '0') + "-" + kSpan + "-01", false},
      {"all-zero span ID", std::string("00-") + kTrace + "-" + std::string(16, '0') + "-01", false},
      {"short trace ID", std::string("00-") + std::string(kTrace).substr(1) + "-" + kSpan + "-01", false},
      {"non-hex flags", std::string("00-") + kTrace + "-" + kSpan + "-0g", false},
      {"wrong separators", std::string("00_") + kTrace + "_" + kSpan + "_01", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    // A fresh context for each case, since the failure branch checks that nothing was written to
    // it.
    SpanContext sc;
    EXPECT_EQ(ParseTraceparent(c.value, sc), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(sc.trace_id.Hex(), kTrace) << c.name;
      EXPECT_EQ(sc.span_id.Hex(), kSpan) << c.name;
      EXPECT_EQ(sc.Sampled(), c.sampled) << c.name;
    } else {
      EXPECT_FALSE(sc.Valid()) << c.name << ": a failed parse leaves the output alone";
    }
  }
}

// The fields are filled in directly rather than by ParseTraceparent, so the formatter is compared
// with literal text before the two functions are checked against each other.
TEST(Traceparent, FormatRoundTrip) {
  SpanContext sc;
  ASSERT_TRUE(ParseHexBytes(kTrace, sc.trace_id.b.data(), 16));
  ASSERT_TRUE(ParseHexBytes(kSpan, sc.span_id.b.data(), 8));
  sc.flags = kFlagSampled;
  EXPECT_EQ(FormatTraceparent(sc), std::string("00-") + kTrace + "-" + kSpan + "-01");
  sc.flags = 0;
  std::string text = FormatTraceparent(sc);
  EXPECT_EQ(text, std::string("00-") + kTrace + "-" + kSpan + "-00");
  SpanContext back;
  ASSERT_TRUE(ParseTraceparent(text, back));
  EXPECT_EQ(back.trace_id, sc.trace_id);
  EXPECT_EQ(back.span_id, sc.span_id);
}

// An empty want means the whole list was dropped, not just the offending member.
TEST(Tracestate, Normalize) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"congo=t61rcWkgMzE", "congo=t61rcWkgMzE"},
      {"rojo=00f067aa0ba902b7, congo=t61rcWkgMzE", "rojo=00f067aa0ba902b7,congo=t61rcWkgMzE"},
      {" , a=1,, b=2 ,", "a=1,b=2"},
      {"tenant@vendor=x", "tenant@vendor=x"},
      {"Upper=1", ""},             // keys are lowercase
      {"a=1,a=2", ""},             // duplicate key
      {"a=", ""},                  // empty value
      {"a=b=c", ""},               // '=' in value
      {"novalue", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeTracestate(c.in), c.want) << c.in;
  std::string many;
  // Builds k0=v to k32=v, which is 33 members. The keys are distinct and well formed, so only the
  // count can empty the result.
  for (int i = 0; i < 33; ++i) many += (i ? ",k" : "k") + std::to_string(i) + "=v";
  EXPECT_EQ(NormalizeTracestate(many), "") << "more than 32 members";
}

TEST(Baggage, Normalize) {
  // The space after the comma goes, while the ";prop=1" property stays attached to its member.
  EXPECT_EQ(NormalizeBaggage("userId=alice, serverNode=DF%2028;prop=1"), "userId=alice,serverNode=DF%2028;prop=1");
  // The space is inside the key, where trimming doesn't reach it, so the token check has to refuse
  // it.
  EXPECT_EQ(NormalizeBaggage("bad key=1"), "");
  EXPECT_EQ(NormalizeBaggage("k=va\"lue"), "");
  EXPECT_EQ(NormalizeBaggage("noequals"), "");
  // Key and value are valid on their own, but 9000 + 2 bytes exceed the 8192 limit.
  EXPECT_EQ(NormalizeBaggage(std::string(9000, 'a') + "=b"), "");
}

// Every format writes what it reads: inject a context, extract it back.
TEST(Propagators, RoundTripEveryFormat) {
  SpanContext sc;
  ASSERT_TRUE(ParseHexBytes(kTrace, sc.trace_id.b.data(), 16));
  ASSERT_TRUE(ParseHexBytes(kSpan, sc.span_id.b.data(), 8));
  // Makes the tracecontext case write a tracestate field as well. The other formats have no place
  // for it, so it isn't compared afterwards.
  sc.trace_state = "rojo=1";
  struct Case {
    const char* name;
    std::unique_ptr<Propagator> p;
    const char* field;
    // False where the format carries just the low 64 bits of the trace ID.
    bool full_trace_id;
  };
  Case cases[] = {{"tracecontext", NewTraceContext(), "traceparent", true},
                  {"b3", NewB3(false), "b3", true},
                  {"b3multi", NewB3(true), "X-B3-TraceId", true},
                  {"jaeger", NewJaeger(), "uber-trace-id", true},
                  {"xray", NewXRay(), "X-Amzn-Trace-Id", true},
                  {"ottrace", NewOTTrace(), "ot-tracer-traceid", false}};
  for (Case& c : cases) {
    // Both values are needed: a format that always wrote or always read "sampled" would pass with
    // one of them.
    for (uint8_t flags : {uint8_t{0}, kFlagSampled}) {
      sc.flags = flags;
      // A new header each round keeps fields of the previous round from being read back.
      http::Header h;
      c.p->Inject(Propagated{sc, ""}, h);
      EXPECT_FALSE(h.Get(c.field).empty()) << c.name;
      Propagated back;
      c.p->Extract(h, back);
      ASSERT_TRUE(back.span.Valid()) << c.name;
      // Set on extraction only; the context that was injected never had it.
      EXPECT_TRUE(back.span.remote) << c.name;
      EXPECT_EQ(back.span.span_id, sc.span_id) << c.name;
      EXPECT_EQ(back.span.Sampled(), flags != 0) << c.name;
      if (c.full_trace_id) {
        EXPECT_EQ(back.span.trace_id, sc.trace_id) << c.name;
      } else {
        // Skips the first 16 of the 32 digits. The upper half is lost on the wire and comes back
        // as zeros, so comparing whole IDs would fail.
        EXPECT_EQ(back.span.trace_id.Hex().substr(16), sc.trace_id.Hex().substr(16)) << c.name;
      }
    }
  }
}

// Feeds texts that the injectors here don't write, such as short IDs, an encoded separator or a
// missing part. Only the trace ID is compared.
TEST(Propagators, ExtractKnownValues) {
  struct Case {
    const char* name;
    std::unique_ptr<Propagator> p;
    const char* field;
    std::string value;
    std::string want_trace;  // empty: nothing extracted
  };
  Case cases[] = {
      {"b3 single with 64-bit trace", NewB3(false), "b3", "a3ce929d0e0e4736-00f067aa0ba902b7-1",
       "0000000000000000a3ce929d0e0e4736"},
      {"b3 deny only", NewB3(false), "b3", "0", ""},
      {"b3 bad sampling", NewB3(false), "b3", std::string(kTrace) + "-" + kSpan + "-x", ""},
      {"jaeger short ids", NewJaeger(), "uber-trace-id", "a3ce929d0e0e4736:f067aa0ba902b7:0:1",
       "0000000000000000a3ce929d0e0e4736"},
      {"jaeger url-encoded", NewJaeger(), "uber-trace-id", std::string(kTrace) + "%3A" + kSpan + "%3A0%3A1", kTrace},
      {"jaeger three parts", NewJaeger(), "uber-trace-id", std::string(kTrace) + ":" + kSpan + ":1", ""},
      {"xray", NewXRay(), "X-Amzn-Trace-Id", "Root=1-4bf92f35-77b34da6a3ce929d0e0e4736;Parent=00f067aa0ba902b7;Sampled=1",
       kTrace},
      {"xray without parent", NewXRay(), "X-Amzn-Trace-Id", "Root=1-4bf92f35-77b34da6a3ce929d0e0e4736;Sampled=1", ""},
  };
  // By reference, because a case owns its propagator through a unique_ptr and can't be copied.
  for (Case& c : cases) {
    http::Header h;
    h.Set(c.field, c.value);
    Propagated out;
    c.p->Extract(h, out);
    if (c.want_trace.empty()) {
      // out starts without a span, so an invalid one here means the propagator stored nothing.
      EXPECT_FALSE(out.span.Valid()) << c.name;
    } else {
      ASSERT_TRUE(out.span.Valid()) << c.name;
      EXPECT_EQ(out.span.trace_id.Hex(), c.want_trace) << c.name;
    }
  }
}

TEST(Propagators, TraceContextCarriesTracestateAndReplacesFields) {
  auto p = NewTraceContext();
  http::Header h;
  h.Set("traceparent", std::string("00-") + kTrace + "-" + kSpan + "-01");
  // Add keeps both lines where Set would leave one; the extractor has to join them in order into
  // "a=1,b=2".
  h.Add("tracestate", "a=1");
  h.Add("tracestate", "b=2");
  Propagated in;
  p->Extract(h, in);
  ASSERT_TRUE(in.span.Valid());
  EXPECT_EQ(in.span.trace_state, "a=1,b=2");

  // A malformed tracestate is dropped, the traceparent still counts.
  http::Header bad;
  bad.Set("traceparent", std::string("00-") + kTrace + "-" + kSpan + "-01");
  // Fails on the uppercase first letter of the key, which empties the list without affecting the
  // traceparent.
  bad.Set("tracestate", "BAD KEY=1");
  Propagated in2;
  p->Extract(bad, in2);
  ASSERT_TRUE(in2.span.Valid());
  EXPECT_EQ(in2.span.trace_state, "");
  // Injects into the header that still holds the bad tracestate, so the check below proves that
  // the field is removed and not merely left unwritten.
  p->Inject(in2, bad);
  EXPECT_EQ(bad.Get("tracestate"), "") << "the invalid tracestate does not travel on";
  // One value shows that injection replaced the traceparent already present instead of adding a
  // second.
  EXPECT_EQ(bad.Values("traceparent").size(), 1u);
}

// One header carries traceparent, baggage and b3 at once, so what comes out depends only on the
// list.
TEST(Propagators, FromList) {
  std::vector<Error> reported;
  auto report = [&](const Error& e) { reported.push_back(e); };
  http::Header h;
  h.Set("traceparent", std::string("00-") + kTrace + "-" + kSpan + "-01");
  h.Set("baggage", "k=v");
  // A trace ID different from kTrace, which is how the cases tell whether b3 or tracecontext
  // supplied the span.
  h.Set("b3", std::string("a3ce929d0e0e4736a3ce929d0e0e4736-") + kSpan + "-1");

  struct Case {
    std::string list;
    bool set;
    std::string want_trace;  // empty: nothing extracted
    bool want_baggage;
    size_t want_reports;
  } cases[] = {
      {"", false, kTrace, true, 0},                                            // unset: tracecontext, baggage
      {"tracecontext", true, kTrace, false, 0},
      {"tracecontext,b3", true, "a3ce929d0e0e4736a3ce929d0e0e4736", false, 0},  // the later one wins
      {"b3, tracecontext", true, kTrace, false, 0},
      {"baggage", true, "", true, 0},
      {"none", true, "", false, 0},
      {"tracecontext,none", true, "", false, 0},
      {"bogus", true, kTrace, true, 1},  // nothing known: the defaults
      {"bogus,b3", true, "a3ce929d0e0e4736a3ce929d0e0e4736", false, 1},
  };
  for (const Case& c : cases) {
    // The vector is shared through the lambda's capture, so reports from the case before have to
    // be cleared before counting.
    reported.clear();
    auto ps = PropagatorsFromList(c.list, c.set, report);
    Propagated out;
    ps->Extract(h, out);
    // An invalid span is mapped to an empty string to match the table's notation for nothing
    // extracted.
    EXPECT_EQ(out.span.Valid() ? out.span.trace_id.Hex() : "", c.want_trace) << c.list;
    EXPECT_EQ(!out.baggage.empty(), c.want_baggage) << c.list;
    EXPECT_EQ(reported.size(), c.want_reports) << c.list;
  }
}

}  // namespace
}  // namespace otel
