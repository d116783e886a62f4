#pragma once
// The handler "http.handlers.invoke": runs a named route of the serving server.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "modules/quarnhttp/handler.h"
#include "modules/quarnhttp/routes.h"
#include "quarn/context.h"
#include "quarn/modules.h"

namespace quarnhttp {

class Server;

class Invoke final : public quarn::Module, public quarn::Provisioner, public MiddlewareHandler {
 public:
  std::string Name;
  QUARN_JSON_FIELDS(Invoke, QUARN_FIELD(Name, "name", json::OmitEmpty))

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*quarnhttp.Invoke"; }

  // Notes the server this handler belongs to; its named route is compiled on the
  // first request, once all named routes are provisioned.
  Error Provision(quarn::Context ctx) override;
  Error ServeHTTP(http::ResponseWriter& w, http::Request& r, Handler& next) override;

 private:
  struct Compiled {
    std::once_flag once;
    std::optional<CompiledRoutes> route;  // empty when the server has no such route
  };
  Server* server_ = nullptr;
  std::shared_ptr<Compiled> compiled_ = std::make_shared<Compiled>();
};

}  // namespace quarnhttp
