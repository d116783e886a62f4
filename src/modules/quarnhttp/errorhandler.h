#pragma once
// The handler "http.handlers.error": fails the request with a chosen status and message,
// which sends it to the error routes.

#include <memory>
#include <string>

#include "modules/quarnhttp/handler.h"
#include "modules/quarnhttp/weak_string.h"
#include "quarn/context.h"
#include "quarn/modules.h"
#include "quarnconfig/quarnfile/dispenser.h"

namespace quarnhttp {

class StaticError final : public quarn::Module, public quarn::Provisioner, public MiddlewareHandler {
 public:
  // Known placeholders are expanded; unknown ones stay as written.
  std::string ErrorMessage;
  // Default 500; placeholders are expanded, unknown ones become empty.
  WeakString StatusCode;

  QUARN_JSON_FIELDS(StaticError, QUARN_FIELD(ErrorMessage, "error", json::OmitEmpty),
                    QUARN_FIELD(StatusCode, "status_code", json::OmitEmpty))

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*quarnhttp.StaticError"; }

  // Parses a status without placeholders once.
  Error Provision(quarn::Context ctx) override;
  Error ServeHTTP(http::ResponseWriter& w, http::Request& r, Handler& next) override;

  //   error [<matcher>] <status>|<message> [<status>] {
  //       message <text>
  //   }
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d);

 private:
  bool prepared_ = false;
  int status_ = 500;   // the fixed status, when prepared and it parsed
  Error status_err_;   // why the fixed status is unusable
};

}  // namespace quarnhttp
