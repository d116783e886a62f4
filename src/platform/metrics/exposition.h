#pragma once
// Text exposition of gathered metrics: the Prometheus text format (0.0.4) and the
// OpenMetrics text format (1.0.0).

#include <string>
#include <string_view>
#include <vector>

#include "platform/metrics/metrics.h"

namespace metrics {

inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";
inline constexpr std::string_view kOpenMetricsContentType =
    "application/openmetrics-text; version=1.0.0; charset=utf-8";

enum class Format { kText, kOpenMetrics };

// OpenMetrics when allowed and the Accept header asks for it, else the text format.
Format NegotiateFormat(std::string_view accept, bool allow_openmetrics);
std::string_view ContentType(Format f);

// Appends the families in the given format; OpenMetrics ends with "# EOF".
void WriteText(std::string& out, const std::vector<MetricFamily>& families);
void WriteOpenMetrics(std::string& out, const std::vector<MetricFamily>& families);
void Write(std::string& out, const std::vector<MetricFamily>& families, Format f);

}  // namespace metrics
