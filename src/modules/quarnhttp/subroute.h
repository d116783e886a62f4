#pragma once
// The handler "http.handlers.subroute": a nested route list, with error routes of its
// own, in one handler position. Its routes continue into whatever follows it.

#include <memory>
#include <optional>
#include <string>

#include "modules/quarnhttp/error_config.h"
#include "modules/quarnhttp/handler.h"
#include "modules/quarnhttp/routes.h"
#include "quarn/context.h"
#include "quarn/modules.h"

namespace quarnhttp {

class Subroute final : public quarn::Module, public quarn::Provisioner, public MiddlewareHandler {
 public:
  RouteList Routes;
  std::optional<HTTPErrorConfig> Errors;

  QUARN_JSON_FIELDS(Subroute, QUARN_FIELD(Routes, "routes", json::OmitEmpty),
                    QUARN_FIELD(Errors, "errors", json::OmitEmpty))

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*quarnhttp.Subroute"; }

  // Provisions both route lists and compiles them once.
  Error Provision(quarn::Context ctx) override;
  Error ServeHTTP(http::ResponseWriter& w, http::Request& r, Handler& next) override;

 private:
  std::optional<CompiledRoutes> routes_;  // set by Provision
  std::optional<CompiledRoutes> errors_;  // set by Provision when there are error routes
};

}  // namespace quarnhttp
