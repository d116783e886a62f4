#pragma once
// The handler "http.handlers.static_response": answers from configuration alone (status,
// header fields, body, all with placeholders), or drops the connection.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "modules/quarnhttp/handler.h"
#include "modules/quarnhttp/weak_string.h"
#include "quarn/context.h"
#include "quarn/modules.h"
#include "quarnconfig/quarnfile/dispenser.h"

namespace quarnhttp {

class StaticResponse final : public quarn::Module, public quarn::Provisioner, public MiddlewareHandler {
 public:
  // Default 200, or the status of the handler error being handled.
  WeakString StatusCode;
  std::map<std::string, std::vector<std::string>> Headers;
  std::string Body;
  bool Close = false;
  bool Abort = false;

  QUARN_JSON_FIELDS(StaticResponse, QUARN_FIELD(StatusCode, "status_code", json::OmitEmpty),
                    QUARN_FIELD(Headers, "headers", json::OmitEmpty), QUARN_FIELD(Body, "body", json::OmitEmpty),
                    QUARN_FIELD(Close, "close", json::OmitEmpty), QUARN_FIELD(Abort, "abort", json::OmitEmpty))

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*quarnhttp.StaticResponse"; }

  // Parses the header fields, the status and the body's media type once, so that a
  // response without placeholders costs no parsing per request.
  Error Provision(quarn::Context ctx) override;
  Error ServeHTTP(http::ResponseWriter& w, http::Request& r, Handler& next) override;

  //   respond [<matcher>] <status>|<body> [<status>] {
  //       body <text>
  //       close
  //   }
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d);

  struct Prepared;

 private:
  std::shared_ptr<const Prepared> prepared_;  // nullptr until provisioned
};

// "application/json" for a body that is a JSON object or array of more than two
// characters (white space around it allowed), else "text/plain; charset=utf-8".
std::string_view BodyContentType(std::string_view body);

}  // namespace quarnhttp
