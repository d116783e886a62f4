#pragma once
// The parsed expression tree. Macros rewrite calls into comprehensions or other calls
// while parsing; the checker annotates each node with its type.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/cel/types.h"

namespace cel {

struct Expr;
using ExprPtr = std::shared_ptr<Expr>;

struct Constant {
  enum class Kind { Null, Bool, Int, Uint, Double, String, Bytes };
  Kind kind = Kind::Null;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string s;  // string (UTF-8) and bytes
};

struct Expr {
  Expr() = default;
  Expr(const Expr&) = default;
  Expr(Expr&&) = default;
  Expr& operator=(const Expr&) = default;
  Expr& operator=(Expr&&) = default;
  // Tears the subtree down with a work list: a refused input can hold a
  // left-leaning chain thousands of levels deep, which a recursive teardown
  // would need a stack in proportion to.
  ~Expr();

  enum class Kind { Const, Ident, Select, Call, List, Map, Struct, Comprehension };
  Kind kind = Kind::Const;
  int64_t id = 0;
  int32_t offset = 0;  // byte offset in the source

  Constant constant;                 // Const
  std::string name;                  // Ident name, Select field, Call function, Struct type
  ExprPtr target;                    // Select operand, Call receiver (may be null)
  bool test_only = false;            // Select under has()
  std::vector<ExprPtr> args;         // Call arguments, List elements
  struct Entry {
    ExprPtr key;                     // Map key (Struct: null, field in field_name)
    std::string field_name;
    ExprPtr value;
    int64_t id = 0;
    int32_t offset = 0;
  };
  std::vector<Entry> entries;        // Map, Struct

  // Comprehension
  std::string iter_var, accu_var;
  ExprPtr iter_range, accu_init, loop_cond, loop_step, result;

  TypePtr type;             // set by the checker
  std::string overload_id;  // set by the checker when exactly one overload applies
};

// The name of the accumulator variable that macros use; not a valid identifier.
inline constexpr const char* kAccuVar = "@result";

}  // namespace cel
