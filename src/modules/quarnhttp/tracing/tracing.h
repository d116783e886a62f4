#pragma once
// The handler "http.handlers.tracing": wraps the rest of its route in an OpenTelemetry
// server span. It continues a trace whose context arrives in the request's header
// fields, names the span (placeholders allowed), writes the span's context into the
// request's header fields for requests made upstream, stores the trace and span IDs
// as the request variables "trace_id" and "span_id" and the access-log fields
// "traceID" and "spanID", and sets configured attributes on the span.
//
// Spans go through one tracer provider shared by every tracing handler of the
// process: created by the first one provisioned (exporter, sampler and resource from
// the OTEL_* environment), kept while any handler holds it, flushed and shut down
// when the last one is cleaned up.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "modules/quarnhttp/handler.h"
#include "platform/errors/result.h"
#include "platform/json/json.h"
#include "platform/logger/logger.h"
#include "platform/otel/trace.h"
#include "quarn/context.h"
#include "quarn/modules.h"
#include "quarnconfig/quarnfile/adapter.h"
#include "quarnconfig/quarnfile/dispenser.h"

namespace tracing {

class Tracing final : public quarn::Module,
                      public quarn::Provisioner,
                      public quarn::CleanerUpper,
                      public quarnhttp::MiddlewareHandler,
                      public quarnfile::Unmarshaler {
 public:
  std::string SpanName;  // empty: "handler"
  std::map<std::string, std::string> SpanAttributes;

  QUARN_JSON_FIELDS(Tracing, QUARN_FIELD(SpanName, "span"),
                    QUARN_FIELD(SpanAttributes, "span_attributes", json::OmitEmpty))

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*tracing.Tracing"; }

  // Takes the shared provider (creating it from the environment when there is none)
  // and the propagators OTEL_PROPAGATORS names.
  Error Provision(quarn::Context ctx) override;
  // Gives the shared provider back; the last holder flushes and shuts it down.
  Error Cleanup() override;
  Error ServeHTTP(http::ResponseWriter& w, http::Request& r, quarnhttp::Handler& next) override;

  //   tracing [<matcher>] {
  //       span <name>
  //       span_attributes {
  //           <key> <value>
  //       }
  //   }
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d) override;

  struct Wrapper;

 private:
  std::shared_ptr<const Wrapper> otel_;
  logger::Logger logger_;
  bool holds_provider_ = false;  // only a handler that took the provider gives it back
};

// ---- the shared tracer provider ----

// Builds the options of a new provider; called only when none exists.
using ProviderFactory = std::function<Result<otel::TracerProviderOptions>()>;
// The shared provider, created with make when there is none; counts one holder.
Result<std::shared_ptr<otel::TracerProvider>> getTracerProvider(const ProviderFactory& make);
// Gives up one holder; the last one flushes and shuts the provider down.
Error cleanupTracerProvider(const logger::Logger& log);
// For tests: the holder count and the provider (null when none).
int TracerProviderHolders();
std::shared_ptr<otel::TracerProvider> CurrentTracerProvider();

// The options the environment gives: exporter (OTEL_TRACES_EXPORTER and the OTLP
// settings), batching limits, sampler and the resource (the default one with the
// webengine attributes, merged with OTEL_RESOURCE_ATTRIBUTES / OTEL_SERVICE_NAME).
Result<otel::TracerProviderOptions> ProviderOptionsFromEnv();
// The resource the handler describes itself with: the default resource plus
// webengine.name "Quarn" and webengine.version.
otel::Resource HandlerResource();

// The context key under which a request carries the current server span's context.
const void* SpanContextKey();
// The span context a request carries (nullptr when none).
const otel::SpanContext* SpanContextOf(const http::Request& r);

void RegisterModules();

}  // namespace tracing
