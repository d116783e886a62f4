#pragma once
// The handler "http.handlers.push": HTTP/2 server push. Before the rest of the route
// runs it pushes the configured resources; when the response's status is written it
// pushes the local targets of the response's Link fields (once per request). Pushed
// requests carry "Quarn-Push: 1" and never push again.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/quarnhttp/handler.h"
#include "modules/quarnhttp/headers/headers.h"
#include "platform/logger/logger.h"
#include "quarn/context.h"
#include "quarn/modules.h"

namespace push {

struct Resource {
  std::string Method;  // GET when empty
  std::string Target;  // placeholders

  QUARN_JSON_FIELDS(Resource, QUARN_FIELD(Method, "method", json::OmitEmpty),
                    QUARN_FIELD(Target, "target", json::OmitEmpty))
};

// Header operations on the header fields of every pushed request.
struct HeaderConfig {
  headers::HeaderOps Ops;
  QUARN_JSON_FIELDS(HeaderConfig, QUARN_EMBED(Ops))
};

class Handler final : public quarn::Module, public quarn::Provisioner, public quarnhttp::MiddlewareHandler {
 public:
  std::vector<Resource> Resources;
  std::optional<HeaderConfig> Headers;

  QUARN_JSON_FIELDS(Handler, QUARN_FIELD(Resources, "resources", json::OmitEmpty),
                    QUARN_FIELD(Headers, "headers", json::OmitEmpty))

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*push.Handler"; }

  Error Provision(quarn::Context ctx) override;
  Error ServeHTTP(http::ResponseWriter& w, http::Request& r, quarnhttp::Handler& next) override;

  //   push [<matcher>] [<resource>] {
  //       [GET|HEAD] <resource>
  //       headers {
  //           [+]<field> [<value|regexp> [<replacement>]]
  //           -<field>
  //       }
  //   }
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d);

  // The header fields of pushed requests: the marker, a few fields of the request, then
  // the configured operations.
  http::Header initializePushHeaders(const http::Request& r, const quarn::Replacer& repl) const;

  const logger::Logger& Logger() const { return logger_; }

 private:
  logger::Logger logger_;
};

// One entry of a Link field value.
struct linkResource {
  std::string uri;
  std::map<std::string, std::string> params;
};
std::vector<linkResource> parseLinkHeader(std::string_view value);

// Pushes the local targets of Link values (skipping "nopush" ones and absolute
// addresses); the first failure ends it.
void servePreloadLinks(http::Pusher& pusher, const http::Header& hdr, const std::vector<std::string>& links);

// The request variable that marks a request whose Link targets were pushed.
inline constexpr std::string_view kPushedLink = "http.handlers.push.pushed_link";

void RegisterModules();

}  // namespace push
