#pragma once
// OTLP protobuf messages, written directly in the wire format: the trace export
// request (opentelemetry.proto.collector.trace.v1.ExportTraceServiceRequest) and the
// metrics export request (...collector.metrics.v1.ExportMetricsServiceRequest) built
// from gathered Prometheus-model families.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/metrics/metrics.h"
#include "platform/otel/trace.h"

namespace otel {

std::string EncodeTraceRequest(const Resource& res, const Scope& scope, std::span<const SpanData> spans);

// Counters become monotonic cumulative sums, gauges and untyped series gauges, and
// histograms cumulative explicit-bucket histograms (per-bucket counts with the +Inf
// bucket last). start_unix_nano is when the cumulative series began.
std::string EncodeMetricsRequest(const Resource& res, const Scope& scope,
                                 const std::vector<metrics::MetricFamily>& families, int64_t start_unix_nano,
                                 int64_t now_unix_nano);

}  // namespace otel
