#pragma once
// http.matchers.vars and http.matchers.vars_regexp: request variables, or the value of
// one placeholder (a key written "{name}"), against literal values or a regular
// expression.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "modules/quarnhttp/regexp_matchers.h"
#include "modules/quarnhttp/routes.h"
#include "quarn/context.h"
#include "quarn/modules.h"
#include "quarnconfig/quarnfile/adapter.h"

namespace quarnhttp {

class VarsMatcher final : public quarn::Module,
                          public RequestMatcherWithError,
                          public RequestMatcher,
                          public quarnfile::Unmarshaler {
 public:
  std::map<std::string, std::vector<std::string>> Vars;  // the JSON value is the object itself

  QUARN_JSON_FIELDS(VarsMatcher)
  Error UnmarshalJSON(std::string_view raw);
  Error MarshalJSON(std::string& out) const;

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*quarnhttp.VarsMatcher"; }

  Result<bool> MatchWithError(http::Request& r) override;
  bool Match(http::Request& r) override;

  //   vars <key> <values...>
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d) override;
};

class MatchVarsRE final : public quarn::Module,
                          public quarn::Provisioner,
                          public quarn::Validator,
                          public RequestMatcherWithError,
                          public RequestMatcher,
                          public quarnfile::Unmarshaler {
 public:
  std::map<std::string, MatchRegexp> Vars;  // the JSON value is the object itself

  QUARN_JSON_FIELDS(MatchVarsRE)
  Error UnmarshalJSON(std::string_view raw);
  Error MarshalJSON(std::string& out) const;

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*quarnhttp.MatchVarsRE"; }

  Error Provision(quarn::Context ctx) override;
  Error Validate() override;
  Result<bool> MatchWithError(http::Request& r) override;
  bool Match(http::Request& r) override;

  //   vars_regexp [<name>] <key> <regexp>
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d) override;
};

// The text a vars key stands for in r: one placeholder's value, or a variable's; the
// error when that value is the request-body limit error.
Result<std::string> VarsKeyText(http::Request& r, std::string_view key);

}  // namespace quarnhttp
