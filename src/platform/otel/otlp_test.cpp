/*
 * Checks the OTLP encoder by reading its bytes back with a small independent decoder. Decode
 * splits one message into its fields without knowing any schema, and the tests go down level by
 * level by decoding the bytes of a length-delimited field again. One and All pick fields by
 * number, and Attrs turns a key-value list into a map. The expected field numbers are written out
 * in the tests, so a wrong number in the encoder shows up as a missing field.
 */
#include "platform/otel/otlp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "platform/otel/protobuf.h"

namespace otel {
namespace {

// A minimal wire-format reader for checking what the encoder wrote: every field of
// one message, by number, in order.
struct Field {
  uint32_t number = 0;
  int wire = 0;
  uint64_t varint = 0;  // wire 0, 1 and 5 (fixed values as their bits)
  std::string bytes;    // wire 2
};

// Malformed input records a test failure and returns the fields read so far, so the calling test
// goes on to its own checks.
std::vector<Field> Decode(std::string_view in) {
  std::vector<Field> out;
  size_t i = 0;
  auto varint = [&]() {
    uint64_t v = 0;
    // Each byte carries seven bits, lowest group first, and a set top bit means that more follow.
    // The bytes 0xac 0x02 give 44 + (2 << 7) = 300.
    for (int shift = 0; i < in.size(); shift += 7) {
      uint8_t b = static_cast<uint8_t>(in[i++]);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
    ADD_FAILURE() << "truncated varint";
    return v;
  };
  while (i < in.size()) {
    uint64_t tag = varint();
    Field f;
    // A tag holds the field number above three bits of wire type: 0x08 is field 1 with wire type
    // 0.
    f.number = static_cast<uint32_t>(tag >> 3);
    f.wire = static_cast<int>(tag & 7);
    if (f.wire == 0) {
      f.varint = varint();
    } else if (f.wire == 1 || f.wire == 5) {
      size_t n = f.wire == 1 ? 8 : 4;
      if (i + n > in.size()) {
        ADD_FAILURE() << "truncated fixed value";
        return out;
      }
      // Fixed values are little-endian; assembling them by shifts gives the same result on any
      // host.
      for (size_t k = 0; k < n; ++k) f.varint |= static_cast<uint64_t>(static_cast<uint8_t>(in[i + k])) << (8 * k);
      i += n;
    } else if (f.wire == 2) {
      uint64_t len = varint();
      if (i + len > in.size()) {
        ADD_FAILURE() << "length beyond the message";
        return out;
      }
      f.bytes = std::string(in.substr(i, len));
      i += len;
    } else {
      // The remaining wire types are the old group markers and undefined values, which a message
      // built by the encoder should not contain.
      ADD_FAILURE() << "unexpected wire type " << f.wire;
      return out;
    }
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<Field> All(const std::vector<Field>& fs, uint32_t n) {
  std::vector<Field> out;
  for (const Field& f : fs) {
    if (f.number == n) out.push_back(f);
  }
  return out;
}

// For a field expected exactly once. A missing one fails the test but yields an empty Field, so
// nested calls can go on without reading past the end.
Field One(const std::vector<Field>& fs, uint32_t n) {
  auto all = All(fs, n);
  EXPECT_EQ(all.size(), 1u) << "field " << n;
  return all.empty() ? Field{} : all[0];
}

// KeyValue list -> key: AnyValue fields.
std::map<std::string, std::vector<Field>> Attrs(const std::vector<Field>& fs, uint32_t n) {
  std::map<std::string, std::vector<Field>> out;
  for (const Field& kv : All(fs, n)) {
    auto parts = Decode(kv.bytes);
    // Keeps the decoded value message, not the value itself, so that a test can also check which
    // field number, and so which type, was used. A repeated key would overwrite the earlier entry.
    out[One(parts, 1).bytes] = Decode(One(parts, 2).bytes);
  }
  return out;
}

double AsDouble(uint64_t bits) {
  double d;
  // Copies the bits unchanged; a cast would convert the integer's numeric value instead.
  std::memcpy(&d, &bits, 8);
  return d;
}

TEST(ProtobufWriter, Varints) {
  pb::Writer w;
  w.Varint(1, 300);
  w.Int64(2, -1);
  size_t m = w.Begin(3);
  w.String(1, std::string(200, 'x'));  // a body over 127 bytes: two-byte length
  w.End(m);
  auto fs = Decode(w.data());
  ASSERT_EQ(fs.size(), 3u);
  EXPECT_EQ(fs[0].varint, 300u);
  EXPECT_EQ(fs[1].varint, UINT64_MAX) << "negative int64 as ten-byte two's complement";
  EXPECT_EQ(One(Decode(fs[2].bytes), 1).bytes, std::string(200, 'x'));
  // The tag of field 1 is 0x08, and 300 starts with its low seven bits, 0x2c, plus the
  // continuation bit: 0xac.
  EXPECT_EQ(std::string_view(w.data()).substr(0, 2), std::string_view("\x08\xac", 2));
}

TEST(OTLP, TraceRequestFields) {
  SpanData s;
  s.name = "GET /";
  // Every byte is different, so a swapped order or a wrong length would show in the comparison.
  for (int i = 0; i < 16; ++i) s.context.trace_id.b[i] = static_cast<uint8_t>(i + 1);
  for (int i = 0; i < 8; ++i) s.context.span_id.b[i] = static_cast<uint8_t>(0xa0 + i);
  // One non-zero byte is enough to make the parent valid, and with it the parent field and the two
  // parent flag bits are written.
  s.parent_span_id.b[7] = 9;
  s.parent_remote = true;
  s.context.flags = kFlagSampled;
  s.context.trace_state = "k=v";
  s.kind = SpanKind::kServer;
  s.start_unix_nano = 1000;
  s.end_unix_nano = 2500;
  s.attributes = {{"http.request.method", std::string("GET")},
                  {"http.response.status_code", int64_t{404}},
                  {"ratio", 0.5},
                  {"flag", true}};
  s.status = StatusCode::kError;
  s.status_message = "bad";
  Resource res;
  res.attrs = {{"service.name", std::string("svc")}};

  std::string wire = EncodeTraceRequest(res, Scope{"quarn/tracing", "1.2"}, std::span<const SpanData>(&s, 1));
  auto req = Decode(wire);
  // The path down is request field 1 for the resource spans, then field 1 for the resource and
  // field 2 for the scope spans, which hold the scope in field 1 and the span in field 2.
  auto rs = Decode(One(req, 1).bytes);
  auto resource = Decode(One(rs, 1).bytes);
  EXPECT_EQ(One(Attrs(resource, 1)["service.name"], 1).bytes, "svc");
  auto ss = Decode(One(rs, 2).bytes);
  auto scope = Decode(One(ss, 1).bytes);
  EXPECT_EQ(One(scope, 1).bytes, "quarn/tracing");
  EXPECT_EQ(One(scope, 2).bytes, "1.2");
  auto span = Decode(One(ss, 2).bytes);
  EXPECT_EQ(One(span, 1).bytes, std::string(reinterpret_cast<const char*>(s.context.trace_id.b.data()), 16));
  EXPECT_EQ(One(span, 2).bytes, std::string(reinterpret_cast<const char*>(s.context.span_id.b.data()), 8));
  EXPECT_EQ(One(span, 3).bytes, "k=v");
  EXPECT_EQ(One(span, 4).bytes.size(), 8u);
  EXPECT_EQ(One(span, 5).bytes, "GET /");
  EXPECT_EQ(One(span, 6).varint, 2u) << "SPAN_KIND_SERVER";
  EXPECT_EQ(One(span, 7).wire, 1);
  EXPECT_EQ(One(span, 7).varint, 1000u);
  EXPECT_EQ(One(span, 8).varint, 2500u);
  auto attrs = Attrs(span, 9);
  // The field number inside each value shows its type: 1 string, 2 bool, 3 integer, 4 double.
  EXPECT_EQ(One(attrs["http.request.method"], 1).bytes, "GET");
  EXPECT_EQ(One(attrs["http.response.status_code"], 3).varint, 404u);
  EXPECT_EQ(AsDouble(One(attrs["ratio"], 4).varint), 0.5);
  EXPECT_EQ(One(attrs["flag"], 2).varint, 1u);
  auto status = Decode(One(span, 15).bytes);
  EXPECT_EQ(One(status, 2).bytes, "bad");
  EXPECT_EQ(One(status, 3).varint, 2u) << "STATUS_CODE_ERROR";
  EXPECT_EQ(One(span, 16).wire, 5);
  // The sum of 0x001 from the span's own flags, 0x100 for a known parent origin and 0x200 for a
  // remote one.
  EXPECT_EQ(One(span, 16).varint, 0x301u) << "sampled, parent known to be remote";
}

TEST(OTLP, MetricsRequestFields) {
  // One family for each data shape the encoder writes: sum, gauge and histogram.
  std::vector<metrics::MetricFamily> fams(3);
  fams[0].name = "quarn_http_requests_total";
  fams[0].help = "Counter of HTTP(S) requests made.";
  fams[0].type = metrics::MetricType::kCounter;
  metrics::Metric ctr;
  ctr.labels = {{"handler", "static_response"}, {"server", "srv0"}};
  ctr.value = 7;
  fams[0].metrics.push_back(ctr);
  fams[1].name = "quarn_http_requests_in_flight";
  fams[1].type = metrics::MetricType::kGauge;
  metrics::Metric g;
  g.value = 2;
  fams[1].metrics.push_back(g);
  fams[2].name = "quarn_http_request_duration_seconds";
  fams[2].type = metrics::MetricType::kHistogram;
  metrics::Metric h;
  // Four of the five samples lie at or below the bound 1, which leaves one for the bucket above
  // it.
  h.sample_count = 5;
  h.sample_sum = 1.25;
  h.buckets = {{0.1, 2}, {1, 4}};  // cumulative
  fams[2].metrics.push_back(h);

  std::string wire = EncodeMetricsRequest(Resource::Default(), Scope{"quarn/http", "1"}, fams, 100, 200);
  auto rm = Decode(One(Decode(wire), 1).bytes);
  auto sm = Decode(One(rm, 2).bytes);
  // Metrics keep the order of the families, so the indexes below match those of fams.
  auto ms = All(sm, 2);
  ASSERT_EQ(ms.size(), 3u);

  auto counter = Decode(ms[0].bytes);
  EXPECT_EQ(One(counter, 1).bytes, "quarn_http_requests_total");
  EXPECT_EQ(One(counter, 2).bytes, "Counter of HTTP(S) requests made.");
  auto sum = Decode(One(counter, 7).bytes);
  EXPECT_EQ(One(sum, 2).varint, 2u) << "cumulative";
  EXPECT_EQ(One(sum, 3).varint, 1u) << "monotonic";
  auto point = Decode(One(sum, 1).bytes);
  EXPECT_EQ(One(point, 2).varint, 100u);
  EXPECT_EQ(One(point, 3).varint, 200u);
  EXPECT_EQ(AsDouble(One(point, 4).varint), 7);
  auto labels = Attrs(point, 7);
  EXPECT_EQ(One(labels["server"], 1).bytes, "srv0");
  EXPECT_EQ(One(labels["handler"], 1).bytes, "static_response");

  auto gauge = Decode(ms[1].bytes);
  // Read from the inside out: field 5 of the metric is the gauge, its field 1 the point, and field
  // 4 of that the value.
  EXPECT_EQ(AsDouble(One(Decode(One(Decode(One(gauge, 5).bytes), 1).bytes), 4).varint), 2);

  auto hist = Decode(One(Decode(ms[2].bytes), 9).bytes);
  EXPECT_EQ(One(hist, 2).varint, 2u);
  auto hp = Decode(One(hist, 1).bytes);
  EXPECT_EQ(One(hp, 4).varint, 5u);
  EXPECT_EQ(AsDouble(One(hp, 5).varint), 1.25);
  std::string counts = One(hp, 6).bytes;
  ASSERT_EQ(counts.size(), 24u) << "three packed fixed64 counts: two bounds and the overflow";
  uint64_t c[3];
  // Copying the packed bytes straight into integers assumes a little-endian host, as does the copy
  // of the bounds below. The cumulative 2 and 4 of 5 samples must come out as 2, 2 and 1.
  std::memcpy(c, counts.data(), 24);
  EXPECT_EQ(c[0], 2u);
  EXPECT_EQ(c[1], 2u);
  EXPECT_EQ(c[2], 1u);
  std::string bounds = One(hp, 7).bytes;
  ASSERT_EQ(bounds.size(), 16u);
  double b[2];
  std::memcpy(b, bounds.data(), 16);
  // Exact comparison is right here, because the bound's bits are carried over without any
  // arithmetic.
  EXPECT_EQ(b[0], 0.1);
  EXPECT_EQ(b[1], 1);
}

}  // namespace
}  // namespace otel
