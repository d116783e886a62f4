#pragma once
// The handler "http.handlers.request_body": limits the size of a request body (413 for a
// declared length over the limit at once, otherwise at the first read past it) and can
// replace the body with a configured text.

#include <cstdint>
#include <string>

#include "modules/quarnhttp/handler.h"
#include "quarn/modules.h"
#include "quarnconfig/quarnfile/dispenser.h"

namespace requestbody {

class RequestBody final : public quarn::Module, public quarnhttp::MiddlewareHandler {
 public:
  int64_t MaxSize = 0;  // bytes; 0: no limit
  std::string Set;      // placeholders allowed; empty: body unchanged
  QUARN_JSON_FIELDS(RequestBody, QUARN_FIELD(MaxSize, "max_size", json::OmitEmpty),
                    QUARN_FIELD(Set, "set", json::OmitEmpty))

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*requestbody.RequestBody"; }

  Error ServeHTTP(http::ResponseWriter& w, http::Request& r, quarnhttp::Handler& next) override;

  //   request_body [<matcher>] {
  //       max_size <size>
  //       set <text>
  //   }
  // Arguments after the matcher are refused (they would leave the block unread).
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d);
};

void RegisterModules();

}  // namespace requestbody
