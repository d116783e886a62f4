#pragma once
// The span model of the tracing layer: attributes, resources, samplers, spans, span
// processors and the tracer provider that starts spans and hands finished ones to
// its processor.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/errors/error.h"
#include "platform/otel/ids.h"

namespace otel {

using AttrValue = std::variant<std::string, int64_t, double, bool>;

struct Attribute {
  std::string key;
  AttrValue value;
};
using Attributes = std::vector<Attribute>;

// Sets key to v in attrs (replacing an earlier value of key).
void SetAttr(Attributes& attrs, std::string_view key, AttrValue v);
const AttrValue* FindAttr(const Attributes& attrs, std::string_view key);

// The entity that produces telemetry, described by attributes.
struct Resource {
  Attributes attrs;

  // service.name (unknown_service:quarn) and the telemetry.sdk.* attributes.
  static Resource Default();
  // OTEL_RESOURCE_ATTRIBUTES (key=value pairs, percent-decoded) and
  // OTEL_SERVICE_NAME, which wins for service.name. Malformed pairs go to report.
  static Resource FromEnv(const std::function<void(const Error&)>& report);
  // A copy with other's attributes added, other winning on equal keys.
  Resource Merge(const Resource& other) const;
};

// Parses OTEL_RESOURCE_ATTRIBUTES-style text; an error names the first bad pair
// (the good ones are kept).
Error ParseResourceAttributes(std::string_view text, Attributes& out);

struct Scope {
  std::string name;
  std::string version;
};

enum class SpanKind { kUnspecified = 0, kInternal = 1, kServer = 2, kClient = 3, kProducer = 4, kConsumer = 5 };
enum class StatusCode { kUnset = 0, kOk = 1, kError = 2 };

// A finished span as exporters see it.
struct SpanData {
  std::string name;
  SpanContext context;
  SpanID parent_span_id;  // invalid for a root span
  bool parent_remote = false;
  SpanKind kind = SpanKind::kInternal;
  int64_t start_unix_nano = 0;
  int64_t end_unix_nano = 0;
  Attributes attributes;
  uint32_t dropped_attributes = 0;
  StatusCode status = StatusCode::kUnset;
  std::string status_message;
};

class Sampler {
 public:
  virtual ~Sampler() = default;
  // Whether a new span with this parent (invalid: a root) and trace ID records and
  // is exported.
  virtual bool ShouldSample(const SpanContext& parent, const TraceID& trace_id) const = 0;
  virtual std::string Description() const = 0;
};

std::shared_ptr<Sampler> AlwaysOn();
std::shared_ptr<Sampler> AlwaysOff();
// Samples a fraction (clamped to [0, 1]) of traces, decided by the trace ID alone so
// that every service makes the same choice.
std::shared_ptr<Sampler> TraceIDRatio(double fraction);
// Follows a valid parent's sampled flag; roots are decided by root.
std::shared_ptr<Sampler> ParentBased(std::shared_ptr<Sampler> root);
// OTEL_TRACES_SAMPLER / OTEL_TRACES_SAMPLER_ARG; unset gives parentbased_always_on.
// Unknown names and bad ratios go to report and give the default (or ratio 1).
std::shared_ptr<Sampler> SamplerFromEnv(const std::function<void(const Error&)>& report);
std::shared_ptr<Sampler> SamplerFromSpec(std::string_view name, std::string_view arg, bool has_arg,
                                         const std::function<void(const Error&)>& report);

class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  // Called on the request's thread: must not block.
  virtual void OnEnd(SpanData&& span) = 0;
  // Exports what has been handed over so far; waits at most timeout_ms.
  virtual Error ForceFlush(int64_t timeout_ms) = 0;
  // Flushes, stops taking spans and shuts the exporter down.
  virtual Error Shutdown(int64_t timeout_ms) = 0;
};

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Sends one batch; called from one thread at a time.
  virtual Error Export(const Resource& res, const Scope& scope, std::span<const SpanData> spans) = 0;
  virtual Error Shutdown() { return {}; }
};

class TracerProvider;

// One span being recorded (or, when not sampled, only its context). Owned by the code
// that started it; End hands it to the processor once.
class Span {
 public:
  Span() = default;
  Span(Span&&) = default;
  Span& operator=(Span&&) = default;
  ~Span() { End(); }

  const SpanContext& Context() const { return data_.context; }
  bool IsRecording() const { return recording_ && !ended_; }
  void SetAttribute(std::string_view key, AttrValue v);
  void SetStatus(StatusCode code, std::string_view message = {});
  void SetName(std::string name) {
    if (IsRecording()) data_.name = std::move(name);
  }
  void End();
  const SpanData& Data() const { return data_; }

 private:
  friend class TracerProvider;
  SpanData data_;
  std::shared_ptr<SpanProcessor> processor_;
  size_t attribute_limit_ = 128;
  bool recording_ = false;
  bool ended_ = false;
};

struct TracerProviderOptions {
  Resource resource;
  std::shared_ptr<Sampler> sampler;           // null: parentbased_always_on
  std::shared_ptr<SpanProcessor> processor;   // null: spans are dropped
  size_t attribute_count_limit = 128;         // OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT
};

class TracerProvider {
 public:
  explicit TracerProvider(TracerProviderOptions opts);
  ~TracerProvider();

  // A span under parent (invalid: a new trace). Cheap when not sampled.
  Span StartSpan(std::string name, const SpanContext& parent, SpanKind kind);

  const Resource& resource() const { return opts_.resource; }
  const Sampler& sampler() const { return *opts_.sampler; }
  Error ForceFlush(int64_t timeout_ms = 30000);
  // Idempotent; later spans are dropped.
  Error Shutdown(int64_t timeout_ms = 30000);
  bool IsShutdown() const { return shutdown_.load(); }

 private:
  TracerProviderOptions opts_;
  std::atomic<bool> shutdown_{false};
};

// The tracing layer's error handler: failures that have no caller to return to
// (exports, malformed environment values). The default writes to standard error.
void SetErrorHandler(std::function<void(const Error&)> fn);
void ReportError(const Error& err);

// Nanoseconds since the Unix epoch.
int64_t NowUnixNano();

// A positive integer from the environment variable, or def when it is unset;
// a bad value is reported and gives def.
int64_t EnvInt(const char* name, int64_t def);

}  // namespace otel
