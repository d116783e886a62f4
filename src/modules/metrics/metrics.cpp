/*
 * Answers scrapes of a metrics registry, for an HTTP route and for the administration endpoint.
 * Both modules take the registry from their context in Provision and build an ExpositionHandler on
 * it, which has to happen before Routes or ServeHTTP is used. Serve gathers and encodes into
 * memory first, so the status and length are settled before anything is sent.
 */
#include "modules/metrics/metrics.h"

#include "platform/errors/errorf.h"
#include "platform/metrics/exposition.h"

namespace metrics {

namespace {

// The existing collector when an equal one is registered already, so that both modules
// serving one registry share the scrape metrics.
template <class T>
std::shared_ptr<T> RegisterOrExisting(Registry* reg, std::shared_ptr<T> c) {
  Error err = reg->Register(c);
  if (!err) return c;
  if (const auto* are = errors::As<AlreadyRegisteredError>(err)) {
    // The cast gives null when the registered collector has another C++ type; the caller then gets
    // its own, unregistered one.
    if (auto existing = std::dynamic_pointer_cast<T>(are->existing)) return existing;
  }
  return c;  // counts still work, they are just not exposed
}

}  // namespace

std::shared_ptr<ExpositionHandler> createMetricsHandler(const logAdapter* log, bool enable_openmetrics,
                                                        Registry* registry) {
  auto h = std::make_shared<ExpositionHandler>();
  h->registry_ = registry;
  // Copied because Metrics::Provision passes the address of a local adapter, which is gone when
  // scrapes arrive.
  if (log) h->log_ = std::make_shared<logAdapter>(*log);
  h->openmetrics_ = enable_openmetrics;
  h->in_flight_ = RegisterOrExisting(registry, NewGauge({.name = "promhttp_metric_handler_requests_in_flight",
                                                         .help = "Current number of scrapes being served."}));
  h->requests_ = RegisterOrExisting(registry, NewCounterVec({.name = "promhttp_metric_handler_requests_total",
                                                             .help = "Total number of scrapes by HTTP status code."},
                                                            {"code"}));
  return h;
}

void ExpositionHandler::Serve(http::ResponseWriter& w, http::Request& r) const {
  // Raised before Gather, so a scrape sees itself in flight: a lone scrape reports 1.
  in_flight_->Inc();
  auto [families, err] = registry_->Gather();
  int code = 200;
  std::string body;
  // On an error the gathered families are dropped and the whole answer becomes a plain-text 500.
  if (err) {
    if (log_) log_->Println(text::Sprintf("error gathering metrics: %v", err));
    code = 500;
    body = "An error has occurred while serving metrics:\n\n" + err.Message();
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("X-Content-Type-Options", "nosniff");
  } else {
    Format f = NegotiateFormat(r.header.Get("Accept"), openmetrics_);
    Write(body, families, f);
    w.Header().Set("Content-Type", std::string(ContentType(f)));
  }
  // Headers have to be set before WriteHeader. A HEAD request gets the length of the body it does
  // not receive.
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(code);
  if (r.method != "HEAD") {
    // The status is already out, so a failed write can only be logged.
    if (auto n = w.Write(body); !n.ok() && log_) {
      log_->Println(text::Sprintf("error while sending encoded metrics: %v", n.error()));
    }
  }
  in_flight_->Dec();
  // Counted after the body was built, so a scrape reports only earlier ones: the first shows none,
  // the second 1. A failed write still counts under the status sent.
  requests_->WithLabelValues({code == 200 ? std::string_view("200") : std::string_view("500")})->Inc();
}

// ---- admin.api.metrics ----

quarn::ModuleInfo AdminMetrics::QuarnModule() const {
  return {"admin.api.metrics", [] { return std::make_shared<AdminMetrics>(); }};
}

Error AdminMetrics::Provision(quarn::Context ctx) {
  registry_ = ctx.GetMetricsRegistry();
  if (!registry_) return errors::New("no metrics registry found");
  holder_ = ctx;
  handler_ = createMetricsHandler(nullptr, false, registry_);
  return {};
}

std::vector<quarn::AdminRoute> AdminMetrics::Routes() {
  // The route captures copies, so it does not depend on this module object. The context copy keeps
  // the registry alive, to which the handler holds only a raw pointer.
  auto h = handler_;
  quarn::Context keep = holder_;
  return {{"/metrics", std::make_shared<quarn::AdminHandlerFunc>([h, keep](http::ResponseWriter& w, http::Request& r) {
             h->Serve(w, r);
             return Error();
           })}};
}

// ---- http.handlers.metrics ----

quarn::ModuleInfo Metrics::QuarnModule() const {
  return {"http.handlers.metrics", [] { return std::make_shared<Metrics>(); }};
}

Error Metrics::Provision(quarn::Context ctx) {
  logAdapter log(ctx.Logger(*this));
  Registry* reg = ctx.GetMetricsRegistry();
  if (!reg) return errors::New("no metrics registry found");
  holder_ = ctx;
  // The option is read once here; changing it after provisioning has no effect.
  handler_ = createMetricsHandler(&log, !DisableOpenMetrics, reg);
  return {};
}

// The next handler is never called, so this one ends the chain.
Error Metrics::ServeHTTP(http::ResponseWriter& w, http::Request& r, quarnhttp::Handler&) {
  handler_->Serve(w, r);
  return {};
}

Error Metrics::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  d.Next();  // the directive name
  // The directive takes no arguments on its own line, only a block.
  if (d.NextArg()) return d.ArgErr();
  while (d.NextBlock(0)) {
    std::string word = d.Val();
    if (word == "disable_openmetrics") {
      DisableOpenMetrics = true;
    } else {
      return d.Errf("unrecognized subdirective %q", word);
    }
  }
  return {};
}

void RegisterModules() {
  quarn::RegisterModule<Metrics>();
  quarn::RegisterModule<AdminMetrics>();
}

}  // namespace metrics
