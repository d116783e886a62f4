/*
 * Encodes spans and metric families as OTLP export requests, field by field, without generated
 * message classes. A nested message is opened with Begin and closed with End, which takes the mark
 * Begin returned, so messages close innermost first. Both encoders put everything under one
 * resource and one scope, let the helpers append to the same writer and take the bytes at the end.
 * The numbers passed are protobuf field numbers of the message open at that point, so one number
 * means different things at different depths.
 */
#include "platform/otel/otlp.h"

#include "platform/otel/protobuf.h"

namespace otel {

namespace {

// common.v1.AnyValue
void WriteAnyValue(pb::Writer& w, uint32_t field, const AttrValue& v) {
  // The field number written inside tells the reader the type of the value. A value of none of the
  // four types leaves an empty message.
  size_t m = w.Begin(field);
  if (const auto* s = std::get_if<std::string>(&v)) {
    w.String(1, *s);
  } else if (const auto* b = std::get_if<bool>(&v)) {
    w.Bool(2, *b);
  } else if (const auto* i = std::get_if<int64_t>(&v)) {
    w.Int64(3, *i);
  } else if (const auto* d = std::get_if<double>(&v)) {
    w.Double(4, *d);
  }
  w.End(m);
}

// repeated common.v1.KeyValue
void WriteAttributes(pb::Writer& w, uint32_t field, const Attributes& attrs) {
  for (const Attribute& a : attrs) {
    size_t m = w.Begin(field);
    w.String(1, a.key);
    WriteAnyValue(w, 2, a.value);
    w.End(m);
  }
}

// Label values are plain strings, so the value message is written directly: field 2 opens it and
// its field 1 holds the text, the same shape WriteAnyValue gives a string.
void WriteStringAttributes(pb::Writer& w, uint32_t field, const std::vector<metrics::LabelPair>& labels) {
  for (const metrics::LabelPair& l : labels) {
    size_t m = w.Begin(field);
    w.String(1, l.name);
    size_t v = w.Begin(2);
    w.String(1, l.value);
    w.End(v);
    w.End(m);
  }
}

void WriteResource(pb::Writer& w, uint32_t field, const Resource& res) {
  size_t m = w.Begin(field);
  WriteAttributes(w, 1, res.attrs);
  w.End(m);
}

void WriteScope(pb::Writer& w, uint32_t field, const Scope& scope) {
  size_t m = w.Begin(field);
  // In proto3 an absent string reads as empty, so leaving it out loses nothing.
  if (!scope.name.empty()) w.String(1, scope.name);
  if (!scope.version.empty()) w.String(2, scope.version);
  w.End(m);
}

// trace.v1.Span
void WriteSpan(pb::Writer& w, const SpanData& s) {
  // Field 2 is the span list of ScopeSpans, so the caller must have that message open.
  size_t m = w.Begin(2);
  // Identifiers travel as raw bytes, 16 and 8 long, not as hex text.
  w.Bytes(1, std::string_view(reinterpret_cast<const char*>(s.context.trace_id.b.data()), 16));
  w.Bytes(2, std::string_view(reinterpret_cast<const char*>(s.context.span_id.b.data()), 8));
  if (!s.context.trace_state.empty()) w.String(3, s.context.trace_state);
  // A root span has no valid parent; the missing field is what marks it as root.
  if (s.parent_span_id.Valid()) {
    w.Bytes(4, std::string_view(reinterpret_cast<const char*>(s.parent_span_id.b.data()), 8));
  }
  w.String(5, s.name);
  // The enum value is sent unchanged, so the enumerators of SpanKind must keep OTLP's numbers; the
  // same holds for StatusCode below.
  if (s.kind != SpanKind::kUnspecified) w.Varint(6, static_cast<uint64_t>(s.kind));
  w.Fixed64(7, static_cast<uint64_t>(s.start_unix_nano));
  w.Fixed64(8, static_cast<uint64_t>(s.end_unix_nano));
  WriteAttributes(w, 9, s.attributes);
  if (s.dropped_attributes != 0) w.Varint(10, s.dropped_attributes);
  if (s.status != StatusCode::kUnset || !s.status_message.empty()) {
    size_t st = w.Begin(15);
    if (!s.status_message.empty()) w.String(2, s.status_message);
    if (s.status != StatusCode::kUnset) w.Varint(3, static_cast<uint64_t>(s.status));
    w.End(st);
  }
  // flags: the W3C trace flags, and whether the parent is known to be remote.
  uint32_t flags = s.context.flags;
  // 0x100 says that the remote bit is meaningful and 0x200 is that bit. A sampled span gets 0x301
  // with a remote parent, 0x101 with a local one and 0x001 with none.
  if (s.parent_span_id.Valid()) flags |= 0x100 | (s.parent_remote ? 0x200 : 0);
  w.Fixed32(16, flags);
  w.End(m);
}

void WriteNumberPoint(pb::Writer& w, uint32_t field, const metrics::Metric& mt, int64_t start, int64_t now) {
  size_t m = w.Begin(field);
  w.Fixed64(2, static_cast<uint64_t>(start));
  w.Fixed64(3, static_cast<uint64_t>(now));
  w.Double(4, mt.value);
  WriteStringAttributes(w, 7, mt.labels);
  w.End(m);
}

void WriteHistogramPoint(pb::Writer& w, const metrics::Metric& mt, int64_t start, int64_t now) {
  size_t m = w.Begin(1);
  w.Fixed64(2, static_cast<uint64_t>(start));
  w.Fixed64(3, static_cast<uint64_t>(now));
  w.Fixed64(4, mt.sample_count);
  w.Double(5, mt.sample_sum);
  // The registry's buckets are cumulative; OTLP counts each bucket on its own,
  // with one more bucket for what lies above the last bound.
  size_t counts = w.Begin(6);
  // With cumulative counts 2 and 4 and 5 samples in all, the counts written are 2, 4 - 2 = 2 and 5
  // - 4 = 1. The buckets must come in ascending order of bound, or the differences mean nothing.
  uint64_t prev = 0;
  for (const metrics::Bucket& b : mt.buckets) {
    w.RawFixed64(b.cumulative_count - prev);
    prev = b.cumulative_count;
  }
  // The subtraction is unsigned: a sample count below the last bucket's would wrap to a huge
  // number, so 0 is written instead.
  w.RawFixed64(mt.sample_count >= prev ? mt.sample_count - prev : 0);
  w.End(counts);
  // The bounds are one fewer than the counts, as the last count has no upper bound.
  if (!mt.buckets.empty()) {
    size_t bounds = w.Begin(7);
    for (const metrics::Bucket& b : mt.buckets) w.RawDouble(b.upper_bound);
    w.End(bounds);
  }
  WriteStringAttributes(w, 9, mt.labels);
  w.End(m);
}

// OTLP's aggregation temporality for values that add up since the start time, as opposed to
// changes since the last export.
constexpr uint64_t kCumulative = 2;

}  // namespace

std::string EncodeTraceRequest(const Resource& res, const Scope& scope, std::span<const SpanData> spans) {
  pb::Writer w;
  size_t rs = w.Begin(1);  // ResourceSpans
  WriteResource(w, 1, res);
  size_t ss = w.Begin(2);  // ScopeSpans
  WriteScope(w, 1, scope);
  for (const SpanData& s : spans) WriteSpan(w, s);
  w.End(ss);
  w.End(rs);
  return w.Take();
}

std::string EncodeMetricsRequest(const Resource& res, const Scope& scope,
                                 const std::vector<metrics::MetricFamily>& families, int64_t start, int64_t now) {
  pb::Writer w;
  size_t rm = w.Begin(1);  // ResourceMetrics
  WriteResource(w, 1, res);
  size_t sm = w.Begin(2);  // ScopeMetrics
  WriteScope(w, 1, scope);
  for (const metrics::MetricFamily& f : families) {
    // A family without series has no points to send, so not even its name is written.
    if (f.metrics.empty()) continue;
    size_t m = w.Begin(2);  // Metric
    w.String(1, f.name);
    if (!f.help.empty()) w.String(2, f.help);
    // The type picks which data field the metric carries: 7 for a sum, 9 for a histogram, 5 for a
    // gauge.
    switch (f.type) {
      case metrics::MetricType::kCounter: {
        size_t sum = w.Begin(7);
        for (const metrics::Metric& mt : f.metrics) WriteNumberPoint(w, 1, mt, start, now);
        w.Varint(2, kCumulative);
        // Marks the sum as monotonic, so a receiver can take a drop in the value as a restart of
        // the counter.
        w.Bool(3, true);
        w.End(sum);
        break;
      }
      case metrics::MetricType::kHistogram: {
        size_t h = w.Begin(9);
        for (const metrics::Metric& mt : f.metrics) WriteHistogramPoint(w, mt, start, now);
        w.Varint(2, kCumulative);
        w.End(h);
        break;
      }
      case metrics::MetricType::kGauge:
      case metrics::MetricType::kUntyped: {
        size_t g = w.Begin(5);
        for (const metrics::Metric& mt : f.metrics) WriteNumberPoint(w, 1, mt, start, now);
        w.End(g);
        break;
      }
    }
    w.End(m);
  }
  w.End(sm);
  w.End(rm);
  return w.Take();
}

}  // namespace otel
