#pragma once
// The handler "http.handlers.vars": sets request variables, then passes the request on.
// Its JSON is itself the object of variable names and values.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "modules/quarnhttp/handler.h"
#include "platform/json/value.h"
#include "quarn/context.h"
#include "quarn/modules.h"
#include "quarn/replacer.h"
#include "quarnconfig/quarnfile/dispenser.h"

namespace quarnhttp {

class VarsMiddleware final : public quarn::Module, public quarn::Provisioner, public MiddlewareHandler {
 public:
  std::map<std::string, json::Value> Vars;

  QUARN_JSON_FIELDS(VarsMiddleware)
  Error UnmarshalJSON(std::string_view raw);
  Error MarshalJSON(std::string& out) const;

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "quarnhttp.VarsMiddleware"; }

  // Turns the values into request-variable values once.
  Error Provision(quarn::Context ctx) override;
  Error ServeHTTP(http::ResponseWriter& w, http::Request& r, Handler& next) override;

  //   vars [<matcher>] [<name> <value>] {
  //       <name> <value>
  //       ...
  //   }
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d);

  struct Entry {
    std::string name;
    bool name_ph = false;
    quarn::AnyValue value;  // a string value keeps its placeholders until a request
    bool value_ph = false;
  };

 private:
  std::shared_ptr<const std::vector<Entry>> entries_;  // nullptr until provisioned
};

// A request variable's value for a decoded JSON value: strings, integers, floats and
// booleans as such, null as none, lists and objects as their text form.
quarn::AnyValue VarValueFromJSON(const json::Value& v);

}  // namespace quarnhttp
