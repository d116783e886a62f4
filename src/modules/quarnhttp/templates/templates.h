#pragma once
// The handler "http.handlers.templates": lets the rest of the route produce a response
// and, when its media type is listed, executes the buffered body as a template with a
// TemplateContext for the request as the dot, then sends the rendered page.

#include <memory>
#include <string>
#include <vector>

#include "modules/quarnhttp/handler.h"
#include "modules/quarnhttp/templates/tplcontext.h"
#include "quarn/context.h"
#include "quarn/modules.h"
#include "quarnconfig/quarnfile/dispenser.h"

namespace templates {

// A template extension module (namespace http.handlers.templates.functions).
class CustomFunctions {
 public:
  virtual ~CustomFunctions() = default;
  virtual tmpl::FuncMap CustomTemplateFunctions() = 0;
};

// Largest body rendered; a bigger listed response is answered 500 (and logged) rather
// than held in memory without bound.
inline constexpr std::size_t MaxRenderedBody = 32 << 20;

class Templates final : public quarn::Module, public quarn::Provisioner, public quarn::Validator,
                        public quarnhttp::MiddlewareHandler {
 public:
  std::string FileRoot;
  std::vector<std::string> MIMETypes;
  std::vector<std::string> Delimiters;
  quarn::ModuleMap ExtensionsRaw;

  QUARN_JSON_FIELDS(Templates, QUARN_FIELD(FileRoot, "file_root", json::OmitEmpty),
                    QUARN_FIELD(MIMETypes, "mime_types", json::OmitEmpty),
                    QUARN_FIELD(Delimiters, "delimiters", json::OmitEmpty),
                    QUARN_MODULE_FIELD(ExtensionsRaw, "match", "namespace=http.handlers.templates.functions"))

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*templates.Templates"; }

  Error Provision(quarn::Context ctx) override;
  Error Validate() override;
  Error ServeHTTP(http::ResponseWriter& w, http::Request& r, quarnhttp::Handler& next) override;

  //   templates [<matcher>] {
  //       mime <types...>
  //       between <open_delim> <close_delim>
  //       root <path>
  //       extensions {
  //           <name> ...
  //       }
  //   }
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d);

  // Renders the recorded body in place.
  Error executeTemplate(std::string& body, http::Header& header, http::Request& r);

 private:
  std::vector<tmpl::FuncMap> customFuncs_;
  HandlerConfig config_;
};

// Registers the module and the templates directive.
void RegisterModules();

}  // namespace templates
