#pragma once
// Exporters of spans and metrics, and their choice from the standard environment:
// OTLP over HTTP with protobuf bodies or over gRPC, the console (standard output) and
// none.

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

// Sends one encoded export request.
class OTLPSender {
 public:
  virtual ~OTLPSender() = default;
  virtual Error Send(std::string body) = 0;
};

// Posts one protobuf export request; a status other than 2xx is an error.
class OTLPHTTPClient final : public OTLPSender {
 public:
  explicit OTLPHTTPClient(OTLPHTTPConfig cfg);
  ~OTLPHTTPClient() override;
  Error Send(std::string body) override;
  const OTLPHTTPConfig& config() const { return cfg_; }

 private:
  OTLPHTTPConfig cfg_;
  std::unique_ptr<http::Client> client_;
};

// The unary Export call of the OTLP gRPC services over one channel ("http://" or a
// bare host:port without TLS, "https://" with the system's roots); the settings are
// those of OTLPHTTPConfig, with the endpoint used as it is (default localhost:4317).
class OTLPGRPCClient final : public OTLPSender {
 public:
  // method: the service's full method name.
  OTLPGRPCClient(OTLPHTTPConfig cfg, std::string method);
  ~OTLPGRPCClient() override;
  Error Send(std::string body) override;

 private:
  struct State;
  OTLPHTTPConfig cfg_;
  std::string method_;
  std::unique_ptr<State> st_;
};

// The OTLP settings for the gRPC protocol: the endpoint is used as it is.
Result<OTLPHTTPConfig> OTLPGRPCConfigFromEnv(std::string_view signal);

class OTLPSpanExporter final : public SpanExporter {
 public:
  explicit OTLPSpanExporter(std::unique_ptr<OTLPSender> sender) : sender_(std::move(sender)) {}
  Error Export(const Resource& res, const Scope& scope, std::span<const SpanData> spans) override;

 private:
  std::unique_ptr<OTLPSender> sender_;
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

class OTLPMetricExporter final : public MetricExporter {
 public:
  explicit OTLPMetricExporter(std::unique_ptr<OTLPSender> sender) : sender_(std::move(sender)) {}
  Error Export(const Resource& res, const Scope& scope, const std::vector<metrics::MetricFamily>& families,
               int64_t start, int64_t now) override;

 private:
  std::unique_ptr<OTLPSender> sender_;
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
