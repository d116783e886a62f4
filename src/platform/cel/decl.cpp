/*
 * Turns signatures such as "int, list(A) -> bool" into overloads of one function: the text after
 * the arrow is the result, the text before it is split into parameters, and ParseType reads the
 * pieces.
 */
#include "platform/cel/decl.h"

namespace cel {

void Declare(Env& env, const std::string& name, std::initializer_list<Sig> sigs, FunctionImpl dispatch,
             bool variadic) {
  FunctionDecl fn;
  fn.name = name;
  fn.dispatch = std::move(dispatch);
  fn.variadic = variadic;
  for (const Sig& s : sigs) {
    std::string_view text = s.signature;
    const size_t arrow = text.find("->");
    std::string_view params = text.substr(0, arrow);
    OverloadDecl o;
    o.id = s.id;
    o.member = s.member;
    o.result = ParseType(text.substr(arrow + 2));
    int depth = 0;
    size_t start = 0;
    // Runs one step past the end to close the last parameter. In "map(A, B), A" the depth hides
    // the inner comma, so two parameters result.
    for (size_t i = 0; i <= params.size(); i++) {
      if (i < params.size() && params[i] == '(') depth++;
      if (i < params.size() && params[i] == ')') depth--;
      if (i == params.size() || (params[i] == ',' && depth == 0)) {
        std::string_view p = params.substr(start, i - start);
        if (p.find_first_not_of(' ') != std::string_view::npos) o.params.push_back(ParseType(p));
        start = i + 1;
      }
    }
    fn.overloads.push_back(std::move(o));
  }
  (void)env.AddFunction(std::move(fn));
}

}  // namespace cel
