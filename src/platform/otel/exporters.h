#pragma once
// Exporters of spans and metrics, and their choice from the standard environment:
// OTLP over HTTP with protobuf bodies, the console (standard output) and none.
// OTLP over gRPC is not part of this build: asking for it is a configuration error.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/result.h"
#include "platform/metrics/metrics.h"
#include "platform/otel/trace.h"

namespace http {
class Client;
}

namespace otel {

struct OTLPHTTPConfig {
  std::string endpoint;  // the full URL posted to
  std::vector<std::pair<std::string, std::string>> headers;
  int64_t timeout_ms = 10000;
  bool gzip = false;
};

// The OTLP/HTTP settings for a signal ("traces" or "metrics") from
// OTEL_EXPORTER_OTLP_[<SIGNAL>_]ENDPOINT, _HEADERS, _TIMEOUT and _COMPRESSION; the
// signal's own variable wins, a general endpoint gets "/v1/<signal>" appended, and
// the default endpoint is http://localhost:4318/v1/<signal>.
Result<OTLPHTTPConfig> OTLPHTTPConfigFromEnv(std::string_view signal);

// Posts one protobuf export request; a status other than 2xx is an error.
class OTLPHTTPClient {
 public:
  explicit OTLPHTTPClient(OTLPHTTPConfig cfg);
  ~OTLPHTTPClient();
  Error Post(std::string body);
  const OTLPHTTPConfig& config() const { return cfg_; }

 private:
  OTLPHTTPConfig cfg_;
  std::unique_ptr<http::Client> client_;
};

class OTLPHTTPSpanExporter final : public SpanExporter {
 public:
  explicit OTLPHTTPSpanExporter(OTLPHTTPConfig cfg) : client_(std::move(cfg)) {}
  Error Export(const Resource& res, const Scope& scope, std::span<const SpanData> spans) override;
  const OTLPHTTPConfig& config() const { return client_.config(); }

 private:
  OTLPHTTPClient client_;
};

// One JSON object per span and line.
class ConsoleSpanExporter final : public SpanExporter {
 public:
  explicit ConsoleSpanExporter(std::FILE* out = stdout) : out_(out) {}
  Error Export(const Resource& res, const Scope& scope, std::span<const SpanData> spans) override;

 private:
  std::FILE* out_;
};

class NoneSpanExporter final : public SpanExporter {
 public:
  Error Export(const Resource&, const Scope&, std::span<const SpanData>) override { return {}; }
};

// The JSON line the console exporter writes for a span.
std::string SpanJSON(const Resource& res, const Scope& scope, const SpanData& s);

// The exporter OTEL_TRACES_EXPORTER names: "otlp" (also when unset), "console" or
// "none". For otlp, OTEL_EXPORTER_OTLP_TRACES_PROTOCOL, else
// OTEL_EXPORTER_OTLP_PROTOCOL, else "http/protobuf".
Result<std::shared_ptr<SpanExporter>> SpanExporterFromEnv();

// ---- metrics ----

class MetricExporter {
 public:
  virtual ~MetricExporter() = default;
  virtual Error Export(const Resource& res, const Scope& scope, const std::vector<metrics::MetricFamily>& families,
                       int64_t start_unix_nano, int64_t now_unix_nano) = 0;
};

class OTLPHTTPMetricExporter final : public MetricExporter {
 public:
  explicit OTLPHTTPMetricExporter(OTLPHTTPConfig cfg) : client_(std::move(cfg)) {}
  Error Export(const Resource& res, const Scope& scope, const std::vector<metrics::MetricFamily>& families,
               int64_t start, int64_t now) override;
  const OTLPHTTPConfig& config() const { return client_.config(); }

 private:
  OTLPHTTPClient client_;
};

// The Prometheus text of each collection, on standard output.
class ConsoleMetricExporter final : public MetricExporter {
 public:
  explicit ConsoleMetricExporter(std::FILE* out = stdout) : out_(out) {}
  Error Export(const Resource& res, const Scope& scope, const std::vector<metrics::MetricFamily>& families,
               int64_t start, int64_t now) override;

 private:
  std::FILE* out_;
};

class NoneMetricExporter final : public MetricExporter {
 public:
  Error Export(const Resource&, const Scope&, const std::vector<metrics::MetricFamily>&, int64_t, int64_t) override {
    return {};
  }
};

// The exporter OTEL_METRICS_EXPORTER names: "otlp" (also when unset), "console" or
// "none"; for otlp the protocol comes from OTEL_EXPORTER_OTLP_METRICS_PROTOCOL, else
// OTEL_EXPORTER_OTLP_PROTOCOL, else "http/protobuf".
Result<std::shared_ptr<MetricExporter>> MetricExporterFromEnv();

}  // namespace otel
