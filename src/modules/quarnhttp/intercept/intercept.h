#pragma once
// The handler "http.handlers.intercept": lets the rest of the route write a response,
// and when one of its response handlers applies to the status and header written,
// holds that response back and replaces it, by running the response handler's routes or
// by sending the held response under another status. Other responses stream through.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "modules/quarnhttp/handler.h"
#include "modules/quarnhttp/response_handler.h"
#include "modules/quarnhttp/responsewriter.h"
#include "modules/quarnhttp/routes.h"
#include "platform/logger/logger.h"
#include "quarn/context.h"
#include "quarn/modules.h"
#include "quarnconfig/quarnfile/dispenser.h"

namespace httpquarnfile {
class Helper;
}

namespace intercept {

class Intercept final : public quarn::Module, public quarn::Provisioner, public quarnhttp::MiddlewareHandler {
 public:
  std::vector<quarnhttp::ResponseHandler> HandleResponse;

  QUARN_JSON_FIELDS(Intercept, QUARN_FIELD(HandleResponse, "handle_response", json::OmitEmpty))

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*intercept.Intercept"; }

  // Provisions (and compiles) the routes of every response handler.
  Error Provision(quarn::Context ctx) override;
  Error ServeHTTP(http::ResponseWriter& w, http::Request& r, quarnhttp::Handler& next) override;

  //   intercept [<matcher>] {
  //       # intercept original responses
  //       @name {
  //           status <code...>
  //           header <field> [<value>]
  //       }
  //       replace_status [<matcher>] <status_code>
  //       handle_response [<matcher>] {
  //           <directives...>
  //       }
  //   }
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d);
  // Builds the routes of the handle_response blocks with the whole adapter context,
  // then puts the response handlers with a matcher before those without.
  Error FinalizeUnmarshalQuarnfile(const httpquarnfile::Helper& h);

 private:
  logger::Logger logger_;
  // One compiled route list per response handler (empty for those without routes).
  std::vector<std::shared_ptr<quarnhttp::CompiledRoutes>> compiled_;
  // Only while a Quarnfile is read.
  std::map<std::string, quarnhttp::ResponseMatcher> response_matchers_;
  std::vector<quarnfile::Dispenser> handle_response_segments_;
};

void RegisterModules();

}  // namespace intercept
