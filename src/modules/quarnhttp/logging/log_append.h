#pragma once
// The handler "http.handlers.log_append": adds one field to the request's access log
// entry, a placeholder's value, a request variable or a literal text, taken before or
// after the rest of the route; "{http.response.body}" (and its base64 form) log the
// response body, of which at most kMaxLoggedBodyBytes are kept while the response
// streams to the client unchanged.

#include <cstdint>
#include <string>

#include "modules/quarnhttp/handler.h"
#include "quarn/modules.h"
#include "quarnconfig/quarnfile/dispenser.h"

// In namespace quarnhttp: a top-level "logging" is the log-module package.
namespace quarnhttp::logging {

// The most response-body bytes a log field keeps.
inline constexpr int64_t kMaxLoggedBodyBytes = 1 << 20;

class LogAppend final : public quarn::Module, public quarnhttp::MiddlewareHandler {
 public:
  std::string Key;
  std::string Value;
  bool Early = false;

  QUARN_JSON_FIELDS(LogAppend, QUARN_FIELD(Key, "key", json::OmitEmpty), QUARN_FIELD(Value, "value", json::OmitEmpty),
                    QUARN_FIELD(Early, "early", json::OmitEmpty))

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*logging.LogAppend"; }

  Error ServeHTTP(http::ResponseWriter& w, http::Request& r, quarnhttp::Handler& next) override;

  //   log_append [<matcher>] [<]<key> <value>
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d);

 private:
  void addLogField(http::Request& r, const std::string* body) const;
};

void RegisterModules();

}  // namespace quarnhttp::logging
