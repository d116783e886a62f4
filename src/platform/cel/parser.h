#pragma once
// The CEL parser: source text to an expression tree, with macros expanded as they are
// met. Nesting is limited so that deep input cannot exhaust the stack of the parser,
// the checker or the evaluator.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cel/ast.h"
#include "platform/errors/result.h"

namespace cel {

inline constexpr int kMaxNesting = 40;    // nested parentheses, calls, lists, maps
inline constexpr int kMaxTreeDepth = 100;  // height of the tree after macro expansion

// What a macro expander may build and how it reports an error.
class MacroHelper {
 public:
  explicit MacroHelper(int64_t& next_id, int32_t offset) : next_id_(next_id), offset_(offset) {}
  ExprPtr Ident(std::string name);
  ExprPtr Call(std::string fn, std::vector<ExprPtr> args);
  ExprPtr List(std::vector<ExprPtr> elems);
  ExprPtr Map(std::vector<std::pair<ExprPtr, ExprPtr>> entries);
  ExprPtr Const(Constant c);
  ExprPtr Comprehension(std::string iter_var, ExprPtr range, std::string accu_var, ExprPtr init, ExprPtr cond,
                        ExprPtr step, ExprPtr result);
  ExprPtr Select(ExprPtr operand, std::string field, bool test_only);
  // Records the error (at the given argument, or at the macro call when null) and
  // gives nullptr for the expander to return.
  ExprPtr Fail(std::string message, const Expr* at = nullptr);

  bool failed() const { return failed_; }
  const std::string& message() const { return message_; }
  int32_t error_offset() const { return error_offset_; }

 private:
  ExprPtr New(Expr::Kind k);
  int64_t& next_id_;
  int32_t offset_;
  bool failed_ = false;
  std::string message_;
  int32_t error_offset_ = 0;
};

// Gives the replacement of a macro call; nullptr without an error keeps the call.
using MacroExpander = std::function<ExprPtr(MacroHelper&, const ExprPtr& target, std::vector<ExprPtr>& args)>;

struct Macro {
  std::string name;
  int argc = 0;           // -1: any number of arguments
  bool receiver = false;  // called as target.name(...)
  MacroExpander expand;
};

// has, all, exists, exists_one, map (2 and 3 arguments), filter.
const std::vector<Macro>& StandardMacros();

struct ParseOptions {
  const std::vector<Macro>* macros = nullptr;  // nullptr: the standard ones
};

// The tree of src; errors are "<input>:line:column: message" lines.
Result<ExprPtr> Parse(std::string_view src, const ParseOptions& opts = {});

}  // namespace cel
