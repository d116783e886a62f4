/*
 * Decides which spans are recorded, fills them in and passes finished ones to a processor.
 * StartSpan gives a span its IDs, asks the sampler and attaches the processor only on a yes; the
 * setters then change the span's own data until End moves that data to the processor. Shutdown
 * sets an atomic flag that makes later spans unsampled. Samplers and resources can also be built
 * from environment variables, where a bad sampler setting falls back to a default and a bad
 * resource entry is skipped. The error handler is process-wide state behind a mutex.
 */
#include "platform/otel/trace.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/errors/errorf.h"
#include "platform/otel/strings.h"

#ifndef QUARN_VERSION
#define QUARN_VERSION "0.0.0"
#endif

namespace otel {

namespace {

std::string_view Trim(std::string_view s) { return TrimSpace(s); }

class AlwaysOnSampler final : public Sampler {
 public:
  bool ShouldSample(const SpanContext&, const TraceID&) const override { return true; }
  std::string Description() const override { return "AlwaysOnSampler"; }
};

class AlwaysOffSampler final : public Sampler {
 public:
  bool ShouldSample(const SpanContext&, const TraceID&) const override { return false; }
  std::string Description() const override { return "AlwaysOffSampler"; }
};

// Treats bytes 8 to 15 of the trace ID as a big-endian number, drops its lowest bit and samples
// when the rest is below bound_. Neither the parent nor a random draw enters into it, so one ID
// gets the same answer wherever the fraction is the same.
class RatioSampler final : public Sampler {
 public:
  explicit RatioSampler(double f) : fraction_(f) {
    // Compare the trace ID's low 63 bits against the fraction of their range.
    bound_ = f >= 1 ? UINT64_MAX : static_cast<uint64_t>(f * static_cast<double>(uint64_t{1} << 63));
  }
  bool ShouldSample(const SpanContext&, const TraceID& id) const override {
    if (fraction_ >= 1) return true;
    uint64_t x = 0;
    for (int i = 8; i < 16; ++i) x = x << 8 | id.b[i];
    return (x >> 1) < bound_;
  }
  std::string Description() const override {
    char buf[64];
    std::snprintf(buf, sizeof buf, "TraceIDRatioBased{%g}", fraction_);
    return buf;
  }

 private:
  double fraction_;
  // The fraction times 2^63 when below 1: 0.5 gives 2^62, and 0 gives 0, which no value is below.
  uint64_t bound_;
};

class ParentBasedSampler final : public Sampler {
 public:
  explicit ParentBasedSampler(std::shared_ptr<Sampler> root) : root_(std::move(root)) {}
  bool ShouldSample(const SpanContext& parent, const TraceID& id) const override {
    // A valid but unsampled parent also decides here, so root_ can't start recording in the middle
    // of a trace.
    if (parent.Valid()) return parent.Sampled();
    return root_->ShouldSample(parent, id);
  }
  std::string Description() const override { return "ParentBased{root:" + root_->Description() + "}"; }

 private:
  std::shared_ptr<Sampler> root_;
};

struct ErrorHandlerSlot {
  std::mutex mu;
  std::function<void(const Error&)> fn;
};

// Allocated once and never deleted, so errors can still be reported while other static objects are
// being destroyed at exit.
ErrorHandlerSlot& Handler() {
  static auto* h = new ErrorHandlerSlot();
  return *h;
}

}  // namespace

void SetAttr(Attributes& attrs, std::string_view key, AttrValue v) {
  for (Attribute& a : attrs) {
    if (a.key == key) {
      a.value = std::move(v);
      return;
    }
  }
  attrs.push_back({std::string(key), std::move(v)});
}

const AttrValue* FindAttr(const Attributes& attrs, std::string_view key) {
  for (const Attribute& a : attrs) {
    if (a.key == key) return &a.value;
  }
  return nullptr;
}

Resource Resource::Default() {
  Resource r;
  r.attrs.push_back({"service.name", std::string("unknown_service:quarn")});
  r.attrs.push_back({"telemetry.sdk.language", std::string("cpp")});
  r.attrs.push_back({"telemetry.sdk.name", std::string("quarn")});
  r.attrs.push_back({"telemetry.sdk.version", std::string(QUARN_VERSION)});
  return r;
}

Error ParseResourceAttributes(std::string_view text, Attributes& out) {
  Error first;
  std::string key, value;
  // Entries are split before decoding, so %2C in a value doesn't end it, and trimmed before
  // decoding, so %20 at an edge survives. Only the first equals sign separates: a=b=c gives the
  // value b=c.
  while (true) {
    size_t comma = text.find(',');
    std::string_view pair = Trim(text.substr(0, comma));
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos || Trim(pair.substr(0, eq)).empty() ||
          !PercentDecode(Trim(pair.substr(0, eq)), key) || !PercentDecode(Trim(pair.substr(eq + 1)), value)) {
        if (!first) first = errors::Errorf("invalid resource attribute: %q", pair);
      } else {
        SetAttr(out, key, value);
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return first;
}

Resource Resource::FromEnv(const std::function<void(const Error&)>& report) {
  Resource r;
  if (const char* v = std::getenv("OTEL_RESOURCE_ATTRIBUTES")) {
    if (Error e = ParseResourceAttributes(v, r.attrs); e && report) report(e);
  }
  // Applied after the attribute list so that it replaces a service.name from there; an empty
  // variable counts as unset.
  if (const char* v = std::getenv("OTEL_SERVICE_NAME"); v != nullptr && *v != '\0') {
    SetAttr(r.attrs, "service.name", std::string(v));
  }
  return r;
}

Resource Resource::Merge(const Resource& other) const {
  Resource out = *this;
  for (const Attribute& a : other.attrs) SetAttr(out.attrs, a.key, a.value);
  return out;
}

std::shared_ptr<Sampler> AlwaysOn() { return std::make_shared<AlwaysOnSampler>(); }
std::shared_ptr<Sampler> AlwaysOff() { return std::make_shared<AlwaysOffSampler>(); }
// Clamping comes before construction because converting NaN or a negative double to an unsigned
// integer can be undefined.
std::shared_ptr<Sampler> TraceIDRatio(double fraction) {
  if (!(fraction > 0)) fraction = 0;  // NaN too
  if (fraction > 1) fraction = 1;
  return std::make_shared<RatioSampler>(fraction);
}
std::shared_ptr<Sampler> ParentBased(std::shared_ptr<Sampler> root) {
  return std::make_shared<ParentBasedSampler>(std::move(root));
}

std::shared_ptr<Sampler> SamplerFromSpec(std::string_view name, std::string_view arg, bool has_arg,
                                         const std::function<void(const Error&)>& report) {
  auto ratio = [&]() -> double {
    if (!has_arg) return 1;
    std::string s(Trim(arg));
    char* end = nullptr;
    double f = std::strtod(s.c_str(), &end);
    // The empty check is needed because strtod then stops at the start, which is also the end. The
    // range test is negated so that NaN fails it. A value of 2 is reported and gives 1.
    if (s.empty() || end != s.c_str() + s.size() || !(f >= 0 && f <= 1)) {
      if (report) report(errors::Errorf("invalid sampler argument %q: want a ratio from 0 to 1", s));
      return 1;
    }
    return f;
  };
  name = Trim(name);
  if (name.empty() || name == "parentbased_always_on") return ParentBased(AlwaysOn());
  if (name == "always_on") return AlwaysOn();
  if (name == "always_off") return AlwaysOff();
  if (name == "traceidratio") return TraceIDRatio(ratio());
  if (name == "parentbased_always_off") return ParentBased(AlwaysOff());
  if (name == "parentbased_traceidratio") return ParentBased(TraceIDRatio(ratio()));
  if (report) report(errors::Errorf("unknown sampler: %q", name));
  return ParentBased(AlwaysOn());
}

std::shared_ptr<Sampler> SamplerFromEnv(const std::function<void(const Error&)>& report) {
  const char* name = std::getenv("OTEL_TRACES_SAMPLER");
  const char* arg = std::getenv("OTEL_TRACES_SAMPLER_ARG");
  return SamplerFromSpec(name ? name : "", arg ? arg : "", arg != nullptr, report);
}

void Span::SetAttribute(std::string_view key, AttrValue v) {
  if (!IsRecording()) return;
  for (Attribute& a : data_.attributes) {
    if (a.key == key) {
      a.value = std::move(v);
      return;
    }
  }
  // Checked only after the search for the key, so a full span can still replace a value it holds.
  // The counter counts refused calls, not distinct keys: setting one new key twice adds 2.
  if (data_.attributes.size() >= attribute_limit_) {
    ++data_.dropped_attributes;
    return;
  }
  data_.attributes.push_back({std::string(key), std::move(v)});
}

void Span::SetStatus(StatusCode code, std::string_view message) {
  if (!IsRecording()) return;
  // Ok is final; Unset never replaces a status.
  if (data_.status == StatusCode::kOk || code == StatusCode::kUnset) return;
  data_.status = code;
  data_.status_message = code == StatusCode::kError ? std::string(message) : std::string();
}

void Span::End() {
  if (ended_) return;
  ended_ = true;
  // A moved-from span has lost its processor_, so its destructor hands nothing over even though
  // recording_ was copied.
  if (!recording_ || !processor_) return;
  data_.end_unix_nano = NowUnixNano();
  processor_->OnEnd(std::move(data_));
  processor_.reset();
}

TracerProvider::TracerProvider(TracerProviderOptions opts) : opts_(std::move(opts)) {
  if (!opts_.sampler) opts_.sampler = ParentBased(AlwaysOn());
}

TracerProvider::~TracerProvider() { (void)Shutdown(); }

Span TracerProvider::StartSpan(std::string name, const SpanContext& parent, SpanKind kind) {
  Span s;
  SpanData& d = s.data_;
  if (parent.Valid()) {
    d.context.trace_id = parent.trace_id;
    d.context.trace_state = parent.trace_state;
    d.parent_span_id = parent.span_id;
    d.parent_remote = parent.remote;
  } else {
    d.context.trace_id = NewTraceID();
  }
  d.context.span_id = NewSpanID();
  // The IDs are set whatever the decision, so an unsampled span can still pass its trace on. After
  // shutdown the sampler isn't asked.
  const bool sampled = !shutdown_.load(std::memory_order_relaxed) && opts_.sampler->ShouldSample(parent, d.context.trace_id);
  d.context.flags = sampled ? kFlagSampled : 0;
  // Without a processor the sampled flag still reaches children through the context, but nothing
  // is recorded.
  if (sampled && opts_.processor) {
    s.recording_ = true;
    s.processor_ = opts_.processor;
    s.attribute_limit_ = opts_.attribute_count_limit;
    d.name = std::move(name);
    d.kind = kind;
    d.start_unix_nano = NowUnixNano();
  }
  return s;
}

Error TracerProvider::ForceFlush(int64_t timeout_ms) {
  if (!opts_.processor || shutdown_.load()) return {};
  return opts_.processor->ForceFlush(timeout_ms);
}

Error TracerProvider::Shutdown(int64_t timeout_ms) {
  // The exchange lets just the first caller through, so an explicit call followed by the
  // destructor shuts the processor down once.
  if (shutdown_.exchange(true)) return {};
  if (!opts_.processor) return {};
  return opts_.processor->Shutdown(timeout_ms);
}

void SetErrorHandler(std::function<void(const Error&)> fn) {
  std::lock_guard lock(Handler().mu);
  Handler().fn = std::move(fn);
}

void ReportError(const Error& err) {
  std::function<void(const Error&)> fn;
  {
    std::lock_guard lock(Handler().mu);
    // Copied so that the handler runs without the lock: one that calls SetErrorHandler or
    // ReportError would otherwise deadlock on the non-recursive mutex.
    fn = Handler().fn;
  }
  if (fn) {
    fn(err);
  } else {
    std::fprintf(stderr, "opentelemetry: %s\n", err.Message().c_str());
  }
}

int64_t NowUnixNano() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t EnvInt(const char* name, int64_t def) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return def;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  // Parsing must reach the terminator, so "10s" is rejected instead of being read as 10.
  if (*end != '\0' || n < 0) {
    ReportError(errors::Errorf("invalid value of %s: %q", name, v));
    return def;
  }
  return n;
}

}  // namespace otel
