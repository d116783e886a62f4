#pragma once
// The handler "http.handlers.map": defines placeholders (its destinations) whose values
// come from one source value through a table of mappings. Nothing is computed until a
// destination is asked for; the handler only adds a provider to the request's replacer.

#include <memory>
#include <string>
#include <vector>

#include "modules/quarnhttp/handler.h"
#include "platform/json/value.h"
#include "quarn/context.h"
#include "quarn/modules.h"
#include "quarn/replacer.h"

namespace re2 {
class RE2;
}

namespace maphandler {

struct Mapping {
  std::string Input;                 // the exact source value of this row
  std::string InputRegexp;           // or an expression searched for in it
  std::vector<json::Value> Outputs;  // one per destination; null: this row decides nothing

  QUARN_JSON_FIELDS(Mapping, QUARN_FIELD(Input, "input", json::OmitEmpty),
                    QUARN_FIELD(InputRegexp, "input_regexp", json::OmitEmpty),
                    QUARN_FIELD(Outputs, "outputs", json::OmitEmpty))

  std::shared_ptr<const re2::RE2> re;  // compiled by provisioning
};

class Handler final : public quarn::Module,
                      public quarn::Provisioner,
                      public quarn::Validator,
                      public quarnhttp::MiddlewareHandler {
 public:
  std::string Source;
  std::vector<std::string> Destinations;  // "{name}" in configuration; the name after provisioning
  std::vector<Mapping> Mappings;
  std::vector<std::string> Defaults;

  QUARN_JSON_FIELDS(Handler, QUARN_FIELD(Source, "source", json::OmitEmpty),
                    QUARN_FIELD(Destinations, "destinations", json::OmitEmpty),
                    QUARN_FIELD(Mappings, "mappings", json::OmitEmpty),
                    QUARN_FIELD(Defaults, "defaults", json::OmitEmpty))

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*maphandler.Handler"; }

  Error Provision(quarn::Context ctx) override;
  Error Validate() override;
  Error ServeHTTP(http::ResponseWriter& w, http::Request& r, quarnhttp::Handler& next) override;

  // The value of a destination for the source expanded by repl; false when key is no
  // destination.
  bool Lookup(std::string_view key, const quarn::Replacer& repl, quarn::AnyValue& out) const;
};

void RegisterModules();

}  // namespace maphandler
