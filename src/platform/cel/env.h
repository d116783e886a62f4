#pragma once
// The CEL environment: declared variables, functions with typed overloads, macros and
// program decorators; it parses, checks and plans expressions into programs.

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cel/ast.h"
#include "platform/cel/parser.h"
#include "platform/cel/types.h"
#include "platform/cel/value.h"
#include "platform/errors/result.h"

namespace cel {

class Program;
class Activation;
struct Node;

// Arguments are never error values: an error argument fails the call before it runs.
using FunctionImpl = std::function<Value(std::span<const Value> args)>;

struct OverloadDecl {
  std::string id;
  std::vector<TypePtr> params;  // the receiver first for member overloads
  TypePtr result;
  bool member = false;
  FunctionImpl impl;  // nullptr: the function's dispatcher
};

struct FunctionDecl {
  std::string name;
  std::vector<OverloadDecl> overloads;
  FunctionImpl dispatch;  // one implementation for every overload, choosing by run-time kinds
  bool variadic = false;  // any number (one or more) of arguments, each checked against params[0]
};

// A call of the program plan, as a decorator sees it while the program is created.
class PlanCall {
 public:
  explicit PlanCall(Node& n) : n_(n) {}
  const std::string& function() const;
  const std::string& overload_id() const;
  size_t arg_count() const;
  // Whether argument i is a plain reference to the variable name.
  bool ArgIsVariable(size_t i, std::string_view name) const;
  // The value of argument i when it is a constant; nullptr otherwise.
  const Value* ArgConstant(size_t i) const;
  // Makes the call run impl on its first keep_args arguments only.
  void Replace(std::string overload_id, size_t keep_args, FunctionImpl impl);
  // Makes the call run impl on the evaluation's variables, with no arguments: for a
  // call whose arguments were all taken at planning but variables it reads itself.
  void ReplaceWithActivation(std::string overload_id, std::function<Value(const Activation&)> impl);

 private:
  Node& n_;
};
using Decorator = std::function<Error(PlanCall&)>;

// A checked (or only parsed) expression.
struct Ast {
  ExprPtr root;
  std::string source;
  bool checked = false;
  TypePtr result_type;  // dyn when not checked
};

class Env {
 public:
  Env();  // the standard functions and macros

  void AddVariable(std::string name, TypePtr type);
  // Adds the overloads to the function of that name (declaring it when new); an
  // overload ID that is already there is an error.
  Error AddFunction(FunctionDecl decl);
  void AddMacro(Macro m);
  void AddDecorator(Decorator d);
  // Object type names that are known (identifiers naming them are type values).
  void AddObjectType(std::string name);

  Result<Ast> Parse(std::string_view src) const;
  Result<Ast> Check(Ast ast) const;
  Result<Ast> Compile(std::string_view src) const { auto a = Parse(src); return a ? Check(std::move(*a)) : a; }
  // The program of an AST; with optimize, constant sub-expressions are computed now.
  Result<std::shared_ptr<const Program>> MakeProgram(const Ast& ast, bool optimize = true) const;

  const FunctionDecl* FindFunction(std::string_view name) const;
  // The same, shared: programs keep the declarations they call alive.
  std::shared_ptr<const FunctionDecl> FindFunctionShared(std::string_view name) const;
  const TypePtr* FindVariable(std::string_view name) const;
  bool IsObjectType(std::string_view name) const;
  const std::vector<Macro>& macros() const { return macros_; }
  const std::vector<Decorator>& decorators() const { return decorators_; }

 private:
  std::map<std::string, TypePtr, std::less<>> variables_;
  // Copied on change, so that a program's declarations never change under it.
  std::map<std::string, std::shared_ptr<const FunctionDecl>, std::less<>> functions_;
  std::vector<std::string> object_types_;
  std::vector<Macro> macros_;
  std::vector<Decorator> decorators_;
};

// Variables of one evaluation.
class Activation {
 public:
  virtual ~Activation() = default;
  virtual const Value* Find(std::string_view name) const = 0;
};

class MapActivation final : public Activation {
 public:
  void Bind(std::string name, Value v) { vars_.emplace_back(std::move(name), std::move(v)); }
  const Value* Find(std::string_view name) const override {
    for (const auto& [n, v] : vars_) {
      if (n == name) return &v;
    }
    return nullptr;
  }

 private:
  std::vector<std::pair<std::string, Value>> vars_;
};

// A planned expression: immutable, evaluated by any number of threads at once.
class Program {
 public:
  ~Program();
  Value Eval(const Activation& act) const;

 private:
  friend class Env;
  friend class Planner;
  std::unique_ptr<Node> root_;
  int slots_ = 0;
  std::vector<std::shared_ptr<const FunctionDecl>> functions_;  // what the nodes point into
};

// Parses a type written as in the declarations ("int", "list(string)", "map(string, dyn)",
// "A" for a type parameter, other names for object types).
TypePtr ParseType(std::string_view text);

// Standard library pieces, split by theme.
void AddStandardFunctions(Env& env);
void AddStringFunctions(Env& env);
void AddTimeFunctions(Env& env);
void AddMathFunctions(Env& env);
void AddListFunctions(Env& env);
void AddStringFormat(Env& env);

}  // namespace cel
