#pragma once
// Text-map propagators: read a trace context (and baggage) from HTTP header fields
// and write one into them. W3C Trace Context and W3C Baggage, B3 (single and
// multiple fields), Jaeger, AWS X-Ray and OpenTracing, combined in a configured order.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"
#include "platform/http/header.h"
#include "platform/otel/ids.h"

namespace otel {

// What propagators carry between services.
struct Propagated {
  SpanContext span;     // invalid when none was found
  std::string baggage;  // the W3C baggage list as text; empty when none
};

class Propagator {
 public:
  virtual ~Propagator() = default;
  // Fills what this format finds in h; a malformed value leaves out fills nothing.
  virtual void Extract(const http::Header& h, Propagated& out) const = 0;
  // Writes what this format carries into h (replacing its fields).
  virtual void Inject(const Propagated& in, http::Header& h) const = 0;
};

// "traceparent" / "tracestate".
std::unique_ptr<Propagator> NewTraceContext();
// "baggage".
std::unique_ptr<Propagator> NewBaggage();
// "b3" single field (multi = false) or the X-B3-* fields.
std::unique_ptr<Propagator> NewB3(bool multi);
// "uber-trace-id".
std::unique_ptr<Propagator> NewJaeger();
// "X-Amzn-Trace-Id".
std::unique_ptr<Propagator> NewXRay();
// "ot-tracer-traceid" / "ot-tracer-spanid" / "ot-tracer-sampled".
std::unique_ptr<Propagator> NewOTTrace();

// Several propagators in order: extraction lets a later one's finding replace an
// earlier one's; injection writes every format.
class CompositePropagator final : public Propagator {
 public:
  explicit CompositePropagator(std::vector<std::unique_ptr<Propagator>> ps) : ps_(std::move(ps)) {}
  void Extract(const http::Header& h, Propagated& out) const override;
  void Inject(const Propagated& in, http::Header& h) const override;
  bool Empty() const { return ps_.empty(); }

 private:
  std::vector<std::unique_ptr<Propagator>> ps_;
};

// The propagators a comma-separated list names (OTEL_PROPAGATORS): tracecontext,
// baggage, b3, b3multi, jaeger, xray, ottrace in the order given. "none" anywhere
// turns propagation off; unknown names go to report and are left out; an unset or
// empty list, or one naming nothing known, gives tracecontext and baggage.
std::shared_ptr<CompositePropagator> PropagatorsFromList(std::string_view list, bool set,
                                                         const std::function<void(const Error&)>& report);
// The same for the environment variable OTEL_PROPAGATORS.
std::shared_ptr<CompositePropagator> PropagatorsFromEnv(const std::function<void(const Error&)>& report);

// The W3C traceparent text of sc ("00-<trace>-<span>-<flags>").
std::string FormatTraceparent(const SpanContext& sc);
// Parses a traceparent field value; false when it is malformed or names an all-zero ID.
bool ParseTraceparent(std::string_view v, SpanContext& out);
// A tracestate list made valid: empty members dropped, and the whole list dropped
// (empty result) when a member is malformed or there are more than 32.
std::string NormalizeTracestate(std::string_view v);
// A baggage list made valid the same way (at most 180 members and 8192 bytes).
std::string NormalizeBaggage(std::string_view v);

}  // namespace otel
