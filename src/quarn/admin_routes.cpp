// The built-in admin.api route module /metrics (/load and /adapt live with the config
// adapters, in quarnconfig).

#include "platform/errors/errorf.h"
#include "platform/metrics/exposition.h"
#include "platform/metrics/metrics.h"
#include "quarn/admin.h"
#include "quarn/context.h"
#include "quarn/lifecycle.h"
#include "quarn/logging.h"

namespace quarn {

namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-local-typedefs"

// Serves the metrics registry's contents as text at the exact path /metrics. Provision must
// succeed before Routes is called, because Routes copies the registry pointer into the handler,
// which uses it without a null check.
class AdminMetrics final : public Module, public AdminRouter, public Provisioner {
 public:
  QUARN_JSON_FIELDS(AdminMetrics)
  ModuleInfo QuarnModule() const override {
    return {"admin.api.metrics", [] { return std::make_shared<AdminMetrics>(); }};
  }
  Error Provision(Context ctx) override {
    registry_ = ctx.GetMetricsRegistry();
    if (!registry_) return errors::New("no metrics registry found");
    holder_ = ctx;  // the registry belongs to the context's shared state
    return {};
  }
  std::vector<AdminRoute> Routes() override {
    // The handler captures these copies instead of this, so it does not depend on the module
    // object outliving it.
    metrics::Registry* reg = registry_;
    Context keep = holder_;
    return {{"/metrics", std::make_shared<AdminHandlerFunc>([reg, keep](http::ResponseWriter& w, http::Request&) {
               // Gathered inside the handler, so each request reports the values of that moment.
               auto [families, err] = reg->Gather();
               (void)err;
               std::string out;
               metrics::Write(out, families, metrics::Format::kText);
               // Set before the body, since headers precede it in an HTTP response.
               w.Header().Set("Content-Type", std::string(metrics::ContentType(metrics::Format::kText)));
               (void)w.Write(out);
               return Error();
             })}};
  }

 private:
  metrics::Registry* registry_ = nullptr;
  Context holder_;
};

#pragma GCC diagnostic pop

}  // namespace

// The instance passed here has no registry; the factory in QuarnModule makes separate ones, which
// obtain theirs in Provision.
void RegisterAdminRouteModules() {
  RegisterModule(AdminMetrics{});
}

}  // namespace quarn
