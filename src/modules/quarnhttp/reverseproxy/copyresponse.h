#pragma once
// copy_response and copy_response_headers: inside the handle_response routes of a
// reverse proxy, write the proxied response (optionally with another status) or add
// some of its header fields to the client's response.

#include <set>
#include <string>
#include <vector>

#include "modules/quarnhttp/handler.h"
#include "modules/quarnhttp/weak_string.h"
#include "quarn/context.h"
#include "quarn/modules.h"
#include "quarnconfig/quarnfile/dispenser.h"

namespace reverseproxy {

class CopyResponseHandler final : public quarn::Module, public quarn::Provisioner, public quarnhttp::MiddlewareHandler {
 public:
  quarnhttp::WeakString StatusCode;
  QUARN_JSON_FIELDS(CopyResponseHandler, QUARN_FIELD(StatusCode, "status_code", json::OmitEmpty))
  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*reverseproxy.CopyResponseHandler"; }
  Error Provision(quarn::Context) override { return {}; }
  Error ServeHTTP(http::ResponseWriter& w, http::Request& r, quarnhttp::Handler& next) override;
  //   copy_response [<matcher>] [<status>] {
  //       status <status>
  //   }
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d);
};

class CopyResponseHeadersHandler final : public quarn::Module,
                                         public quarn::Provisioner,
                                         public quarn::Validator,
                                         public quarnhttp::MiddlewareHandler {
 public:
  std::vector<std::string> Include;
  std::vector<std::string> Exclude;
  QUARN_JSON_FIELDS(CopyResponseHeadersHandler, QUARN_FIELD(Include, "include", json::OmitEmpty),
                    QUARN_FIELD(Exclude, "exclude", json::OmitEmpty))
  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*reverseproxy.CopyResponseHeadersHandler"; }
  Error Provision(quarn::Context) override;
  Error Validate() override;
  Error ServeHTTP(http::ResponseWriter& w, http::Request& r, quarnhttp::Handler& next) override;
  //   copy_response_headers [<matcher>] {
  //       include <fields...>
  //       exclude <fields...>
  //   }
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d);

 private:
  std::set<std::string> includeMap_, excludeMap_;
};

void RegisterCopyResponse();

}  // namespace reverseproxy
