#pragma once
// The request matcher "http.matchers.expression": a CEL expression that must give a
// boolean. "{placeholder}" in the text stands for that placeholder's value (a call of
// ph(req, "name")), and every matcher with a CEL library is callable by its name. The
// expression is rewritten, parsed and type-checked once at provisioning; a request only
// evaluates the ready program.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "modules/quarnhttp/routes.h"
#include "platform/logger/logger.h"
#include "quarn/modules.h"
#include "quarnconfig/quarnfile/adapter.h"
#include "quarnconfig/quarnfile/dispenser.h"

namespace cel {
class Program;
}

namespace quarnhttp {

class MatchExpression final : public quarn::Module, public quarn::Provisioner, public RequestMatcherWithError,
                              public RequestMatcher, public quarnfile::Unmarshaler {
 public:
  std::string Expr;  // the expression as configured
  std::string Name;  // the named matcher it came from: default name of regexp captures

  // A JSON string is the expression itself; an object has "expr" and "name".
  QUARN_JSON_FIELDS(MatchExpression)
  Error UnmarshalJSON(std::string_view raw);
  Error MarshalJSON(std::string& out) const;
  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*quarnhttp.MatchExpression"; }

  Error Provision(quarn::Context ctx) override;
  Result<bool> MatchWithError(http::Request& r) override;
  // Stores an evaluation error in the request variable "matchers.error".
  bool Match(http::Request& r) override;

  // The placeholder names the compiled expression asks for (one per ph call).
  std::vector<std::string> Placeholders() const { return placeholders_; }
  const std::string& ExpandedExpr() const { return expanded_; }

  //   expression <cel expression...>
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d) override;

  // Whether the expression runs as a list of clauses (the operands of its top-level
  // "&&") of which matcher calls with constant data and comparisons of a placeholder
  // with a string run without the evaluator. The result is the one the whole
  // program gives.
  bool RunsClauses() const { return clauses_ != nullptr; }
  // Set before provisioning: evaluate the whole program only (tests compare the two).
  bool evaluator_only = false;

  struct Clause;

 private:
  std::string expanded_;
  std::vector<std::string> placeholders_;
  std::shared_ptr<const cel::Program> program_;
  std::shared_ptr<const std::vector<Clause>> clauses_;  // nullptr: the program runs
  bool clauses_need_req_ = false;  // some clause is a program of its own
  logger::Logger logger_;
};

// The placeholder rewriting: "{name}" becomes ph(req, "name"), "\{name}" the literal
// "{name}".
std::string ExpandPlaceholders(std::string_view expr);

}  // namespace quarnhttp
