/*
 * Turns gathered metric families into text appended to the caller's string. Write picks one of two
 * writers by format; both put HELP and TYPE lines before a family's samples and build a sample
 * from AppendSeries, a space, a number and a newline. They differ in how they print numbers and
 * name counters. Nothing here keeps state between calls.
 */
#include "platform/metrics/exposition.h"

#include <charconv>
#include <cmath>

#include "platform/text/format.h"

namespace metrics {

namespace {

// NaN compares unequal to everything, so it falls through to isnan; negative zero equals 0 and is
// written as plain 0.
void AppendFloat(std::string& out, double f) {
  if (f == 1) {
    out += '1';
  } else if (f == 0) {
    out += '0';
  } else if (f == -1) {
    out += "-1";
  } else if (std::isnan(f)) {
    out += "NaN";
  } else if (std::isinf(f)) {
    out += f > 0 ? "+Inf" : "-Inf";
  } else {
    out += text::FormatFloat(f, 'g', -1);
  }
}

// OpenMetrics floats always show they are floats ("1.0").
void AppendOMFloat(std::string& out, double f) {
  // NaN and infinities must leave before the suffix step, which would turn NaN into NaN.0.
  if (std::isnan(f) || std::isinf(f)) {
    AppendFloat(out, f);
    return;
  }
  std::size_t start = out.size();
  out += text::FormatFloat(f, 'g', -1);
  // The search begins at start, since out may already hold earlier text with points in it. A value
  // formatted as 5 becomes 5.0, while 0.25 stays as it is.
  if (out.find_first_of(".e", start) == std::string::npos) out += ".0";
}

void AppendUint(std::string& out, uint64_t v) {
  // The largest uint64_t has 20 digits, so 24 bytes suffice and to_chars needs no error check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Backslash and newline are escaped in both modes, as a raw newline would end the line early;
// quote adds the double quote, which would otherwise end a label value.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '"':
        if (quote) {
          out += "\\\"";
        } else {
          out += c;
        }
        break;
      default: out += c;
    }
  }
}

std::string_view TypeName(MetricType t, bool om) {
  switch (t) {
    case MetricType::kCounter: return "counter";
    case MetricType::kGauge: return "gauge";
    case MetricType::kHistogram: return "histogram";
    case MetricType::kUntyped: return om ? "unknown" : "untyped";
  }
  return "untyped";
}

// name{labels[,extra="value"]}
template <typename ExtraFn>
void AppendSeries(std::string& out, std::string_view name, std::string_view suffix, const Metric& m,
                  std::string_view extra_name, ExtraFn extra_value) {
  out += name;
  out += suffix;
  // Without labels or an extra pair the braces are left out: "up 1", not "up{} 1".
  if (m.labels.empty() && extra_name.empty()) return;
  out += '{';
  bool first = true;
  for (const LabelPair& l : m.labels) {
    if (!first) out += ',';
    first = false;
    out += l.name;
    out += "=\"";
    AppendEscaped(out, l.value, true);
    out += '"';
  }
  // extra_value writes to out without escaping, so it must yield text free of quotes and newlines,
  // as bucket bounds do.
  if (!extra_name.empty()) {
    if (!first) out += ',';
    out += extra_name;
    out += "=\"";
    extra_value(out);
    out += '"';
  }
  out += '}';
}

void NoExtra(std::string&) {}

}  // namespace

Format NegotiateFormat(std::string_view accept, bool allow_openmetrics) {
  if (allow_openmetrics && accept.find("application/openmetrics-text") != std::string_view::npos) {
    return Format::kOpenMetrics;
  }
  return Format::kText;
}

std::string_view ContentType(Format f) { return f == Format::kOpenMetrics ? kOpenMetricsContentType : kTextContentType; }

void WriteText(std::string& out, const std::vector<MetricFamily>& families) {
  for (const MetricFamily& f : families) {
    // A family without samples gets no HELP or TYPE lines either.
    if (f.metrics.empty()) continue;
    out += "# HELP ";
    out += f.name;
    out += ' ';
    AppendEscaped(out, f.help, false);
    out += "\n# TYPE ";
    out += f.name;
    out += ' ';
    out += TypeName(f.type, false);
    out += '\n';
    for (const Metric& m : f.metrics) {
      if (f.type != MetricType::kHistogram) {
        AppendSeries(out, f.name, "", m, "", NoExtra);
        out += ' ';
        AppendFloat(out, m.value);
        out += '\n';
        continue;
      }
      for (const Bucket& b : m.buckets) {
        AppendSeries(out, f.name, "_bucket", m, "le", [&](std::string& o) { AppendFloat(o, b.upper_bound); });
        out += ' ';
        AppendFloat(out, static_cast<double>(b.cumulative_count));
        out += '\n';
      }
      // The +Inf bucket takes its count from the sample count, so this line and _count agree.
      AppendSeries(out, f.name, "_bucket", m, "le", [](std::string& o) { o += "+Inf"; });
      out += ' ';
      AppendFloat(out, static_cast<double>(m.sample_count));
      out += '\n';
      AppendSeries(out, f.name, "_sum", m, "", NoExtra);
      out += ' ';
      AppendFloat(out, m.sample_sum);
      out += '\n';
      AppendSeries(out, f.name, "_count", m, "", NoExtra);
      out += ' ';
      AppendFloat(out, static_cast<double>(m.sample_count));
      out += '\n';
    }
  }
}

void WriteOpenMetrics(std::string& out, const std::vector<MetricFamily>& families) {
  for (const MetricFamily& f : families) {
    if (f.metrics.empty()) continue;
    // Counter families are named without their "_total" suffix; samples carry it.
    std::string_view name = f.name;
    // A family requests_total is announced as requests and its sample becomes requests_total again
    // below; a counter named requests yields the same sample name.
    if (f.type == MetricType::kCounter && name.ends_with("_total")) name.remove_suffix(6);
    out += "# HELP ";
    out += name;
    out += ' ';
    AppendEscaped(out, f.help, true);
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += TypeName(f.type, true);
    out += '\n';
    for (const Metric& m : f.metrics) {
      switch (f.type) {
        case MetricType::kCounter:
          AppendSeries(out, name, "_total", m, "", NoExtra);
          out += ' ';
          AppendOMFloat(out, m.value);
          out += '\n';
          break;
        case MetricType::kHistogram:
          for (const Bucket& b : m.buckets) {
            AppendSeries(out, name, "_bucket", m, "le", [&](std::string& o) { AppendOMFloat(o, b.upper_bound); });
            out += ' ';
            // Counts go through AppendUint, so they stay exact integers without the .0 that
            // AppendOMFloat would add.
            AppendUint(out, b.cumulative_count);
            out += '\n';
          }
          AppendSeries(out, name, "_bucket", m, "le", [](std::string& o) { o += "+Inf"; });
          out += ' ';
          AppendUint(out, m.sample_count);
          out += '\n';
          AppendSeries(out, name, "_sum", m, "", NoExtra);
          out += ' ';
          AppendOMFloat(out, m.sample_sum);
          out += '\n';
          AppendSeries(out, name, "_count", m, "", NoExtra);
          out += ' ';
          AppendUint(out, m.sample_count);
          out += '\n';
          break;
        default:
          AppendSeries(out, name, "", m, "", NoExtra);
          out += ' ';
          AppendOMFloat(out, m.value);
          out += '\n';
      }
    }
  }
  out += "# EOF\n";
}

void Write(std::string& out, const std::vector<MetricFamily>& families, Format f) {
  if (f == Format::kOpenMetrics) {
    WriteOpenMetrics(out, families);
  } else {
    WriteText(out, families);
  }
}

}  // namespace metrics
