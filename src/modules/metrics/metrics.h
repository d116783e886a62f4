#pragma once
// Modules that expose a configuration's metrics registry over HTTP: the `metrics` HTTP
// handler and the administration route "/metrics".

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "modules/quarnhttp/handler.h"
#include "platform/logger/logger.h"
#include "platform/metrics/metrics.h"
#include "quarn/admin.h"
#include "quarn/context.h"
#include "quarn/modules.h"
#include "quarnconfig/quarnfile/adapter.h"

namespace metrics {

// Reports exposition errors as ERROR entries of a module's log.
class logAdapter {
 public:
  explicit logAdapter(logger::Logger l) : logger_(std::move(l)) {}
  void Println(const std::string& text) const { logger_.Error(text); }

 private:
  logger::Logger logger_;
};

// Serves a registry in the Prometheus text format, or in OpenMetrics when allowed and
// asked for, and counts its own scrapes into the same registry.
class ExpositionHandler {
 public:
  void Serve(http::ResponseWriter& w, http::Request& r) const;

 private:
  friend std::shared_ptr<ExpositionHandler> createMetricsHandler(const logAdapter* log, bool enable_openmetrics,
                                                                 Registry* registry);
  Registry* registry_ = nullptr;
  std::shared_ptr<const logAdapter> log_;
  bool openmetrics_ = false;
  std::shared_ptr<GaugeMetric> in_flight_;
  std::shared_ptr<CounterVec> requests_;
};

std::shared_ptr<ExpositionHandler> createMetricsHandler(const logAdapter* log, bool enable_openmetrics,
                                                        Registry* registry);

// admin.api.metrics
class AdminMetrics final : public quarn::Module, public quarn::Provisioner, public quarn::AdminRouter {
 public:
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-local-typedefs"
  QUARN_JSON_FIELDS(AdminMetrics)
#pragma GCC diagnostic pop
  quarn::ModuleInfo QuarnModule() const override;
  Error Provision(quarn::Context ctx) override;
  std::vector<quarn::AdminRoute> Routes() override;

 private:
  Registry* registry_ = nullptr;
  quarn::Context holder_;  // owns the registry
  std::shared_ptr<ExpositionHandler> handler_;
};

// http.handlers.metrics
class Metrics final : public quarn::Module,
                      public quarn::Provisioner,
                      public quarnhttp::MiddlewareHandler,
                      public quarnfile::Unmarshaler {
 public:
  bool DisableOpenMetrics = false;

  QUARN_JSON_FIELDS(Metrics, QUARN_FIELD(DisableOpenMetrics, "disable_openmetrics", json::OmitEmpty))

  quarn::ModuleInfo QuarnModule() const override;
  Error Provision(quarn::Context ctx) override;
  Error ServeHTTP(http::ResponseWriter& w, http::Request& r, quarnhttp::Handler& next) override;
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d) override;

 private:
  quarn::Context holder_;
  std::shared_ptr<ExpositionHandler> handler_;
};

// Registers http.handlers.metrics and admin.api.metrics.
void RegisterModules();

}  // namespace metrics
