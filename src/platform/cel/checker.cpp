// The type checker: infers the type of every node, resolves overloads, and reports
// undeclared names and calls that no overload accepts.

#include <map>

#include "platform/cel/env.h"
#include "platform/cel/lexer.h"

namespace cel {

namespace {

using Bindings = std::map<std::string, TypePtr>;

// Error counts as dyn here, so a subexpression that has already failed is accepted by its parents
// and does not raise a second error.
bool IsDynLike(const TypePtr& t) { return t->kind == Type::Kind::Dyn || t->kind == Type::Kind::Error; }

// Tests one argument against one declared parameter and records in b what the type parameters
// stand for. For (list(A), A), the arguments (list(int), int) bind A to int and then match int
// with int; (list(int), string) fails at the second argument. Bindings made before a failure stay
// in b, so a caller must start each overload with an empty map.
bool Assignable(const TypePtr& param, const TypePtr& arg, Bindings& b) {
  // The free element type of an empty list or map literal takes what it meets.
  if (arg->kind == Type::Kind::Param && param->kind != Type::Kind::Param) {
    // Every empty list literal carries the same name "@e", so two of them in one call share a
    // binding: once "@e" is int, a parameter that asks for list(string) is refused.
    auto it = b.find(arg->name);
    if (it == b.end()) {
      b[arg->name] = param;
      return true;
    }
    return Assignable(param, it->second, b);
  }
  // The first argument that meets a parameter fixes it, and later ones are compared with that
  // binding. A dyn argument passes but leaves the binding alone, so A stays int after an int and
  // then a dyn.
  if (param->kind == Type::Kind::Param) {
    auto it = b.find(param->name);
    if (it == b.end()) {
      b[param->name] = arg;
      return true;
    }
    if (IsDynLike(it->second)) return true;
    if (IsDynLike(arg)) return true;
    // The earlier binding acts as the declared side, so argument order matters: A bound to
    // timestamp accepts a later null, while A bound to null refuses a later timestamp.
    if (Assignable(it->second, arg, b)) return true;
    // Widen to dyn when the first binding was less specific (an empty list's dyn elements).
    return false;
  }
  if (IsDynLike(param) || IsDynLike(arg)) return true;
  // Apart from null, different kinds do not convert: an int argument does not fit a uint or double
  // parameter.
  if (param->kind != arg->kind) {
    // null is assignable to the types that proto wrappers would make nullable.
    return arg->kind == Type::Kind::Null &&
           (param->kind == Type::Kind::Object || param->kind == Type::Kind::Timestamp ||
            param->kind == Type::Kind::Duration);
  }
  // The kinds are equal from here on, so just the types with parts or names need a closer look.
  // Parts share the bindings: map(A, A) given map(string, int) binds A to string and then fails on
  // int.
  switch (param->kind) {
    case Type::Kind::List: return Assignable(param->params[0], arg->params[0], b);
    case Type::Kind::Map:
      return Assignable(param->params[0], arg->params[0], b) && Assignable(param->params[1], arg->params[1], b);
    case Type::Kind::TypeType: return true;  // type values compare across types
    case Type::Kind::Object: return param->name == arg->name;
    default: return true;
  }
}

// Builds the concrete result of an overload: list(A) with A bound to int gives list(int), and an
// unbound parameter gives dyn. A bound type is returned as it is, so a free parameter nested
// inside it stays free.
TypePtr Substitute(const TypePtr& t, const Bindings& b) {
  switch (t->kind) {
    case Type::Kind::Param: {
      auto it = b.find(t->name);
      if (it == b.end()) return Type::Dyn();
      // A parameter bound to another one (an empty literal's element type) follows it.
      for (int hops = 0; it->second->kind == Type::Kind::Param && hops < 4; hops++) {
        auto next = b.find(it->second->name);
        // A parameter can be bound to itself. Two empty lists passed to (list(A), list(A)) bind A
        // to "@e" and then "@e" to "@e"; next == it catches that loop and the answer is dyn.
        if (next == b.end() || next == it) return Type::Dyn();
        it = next;
      }
      return it->second->kind == Type::Kind::Param ? Type::Dyn() : it->second;
    }
    case Type::Kind::List: return Type::List(Substitute(t->params[0], b));
    case Type::Kind::Map: return Type::Map(Substitute(t->params[0], b), Substitute(t->params[1], b));
    case Type::Kind::TypeType: return t->params.empty() ? t : Type::TypeOf(Substitute(t->params[0], b));
    default: return t;
  }
}

// The common type of list elements or map keys/values: one type, or dyn.
TypePtr Join(const TypePtr& a, const TypePtr& b) {
  // A null a means that nothing has been joined yet, so the first type is taken unchanged. After a
  // mismatch the result is dyn and stays dyn: int, uint, int gives dyn.
  if (!a) return b;
  if (SameType(*a, *b)) return a;
  return Type::Dyn();
}

// Returns null for a name that is not a built-in type; callers use that as a plain "no". The
// transparent std::less<> lets a string_view be looked up without building a string.
TypePtr TypeOfTypeName(std::string_view name) {
  static const std::map<std::string, TypePtr, std::less<>> kTypes = {
      {"int", Type::Int()},       {"uint", Type::Uint()},     {"double", Type::Double()},
      {"bool", Type::Bool()},     {"string", Type::String()}, {"bytes", Type::Bytes()},
      {"null_type", Type::Null()}, {"list", Type::List(Type::Dyn())},
      {"map", Type::Map(Type::Dyn(), Type::Dyn())}, {"type", Type::TypeOf(nullptr)},
      {"dyn", Type::Dyn()},
      {"google.protobuf.Timestamp", Type::Timestamp()}, {"google.protobuf.Duration", Type::Duration()}};
  auto it = kTypes.find(name);
  return it == kTypes.end() ? nullptr : it->second;
}

// Walks one expression tree and annotates it in place: node types, the overload ids of unambiguous
// calls, and dotted names folded into identifiers. It keeps the first error and the stack of
// comprehension variables, so an instance serves a single expression.
class Checker {
 public:
  Checker(const Env& env, std::string_view src) : env_(env), src_(src) {}

  // Visit reaches child nodes through Check, not directly, because this is where a node's type is
  // stored. Stored types may still hold free parameters such as "@e".
  TypePtr Check(Expr& e) {
    TypePtr t = Visit(e);
    e.type = t;
    return t;
  }

  const std::string& error() const { return error_; }

 private:
  // Only the first failure is kept, as later ones may just follow from it. Checking goes on with
  // the Error type.
  TypePtr Fail(const Expr& e, const std::string& msg) {
    if (error_.empty()) error_ = "<input>:" + Position(src_, e.offset) + ": " + msg;
    return Type::Error();
  }

  // Searches from the innermost scope outwards, so a nested comprehension shadows an outer
  // variable of the same name. The pointer is valid until scopes_ changes.
  const TypePtr* FindLocal(const std::string& name) const {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      if (it->first == name) return &it->second;
    }
    return nullptr;
  }

  TypePtr Visit(Expr& e) {
    switch (e.kind) {
      case Expr::Kind::Const:
        switch (e.constant.kind) {
          case Constant::Kind::Null: return Type::Null();
          case Constant::Kind::Bool: return Type::Bool();
          case Constant::Kind::Int: return Type::Int();
          case Constant::Kind::Uint: return Type::Uint();
          case Constant::Kind::Double: return Type::Double();
          case Constant::Kind::String: return Type::String();
          case Constant::Kind::Bytes: return Type::Bytes();
        }
        return Type::Dyn();
      case Expr::Kind::Ident: return Ident(e);
      case Expr::Kind::Select: return Select(e);
      case Expr::Kind::Call: return Call(e);
      case Expr::Kind::List: {
        TypePtr elem;
        for (auto& a : e.args) elem = Join(elem, Check(*a));
        // An empty list gets a free element type instead of dyn, so that Assignable can later fit
        // it to what a call expects.
        return Type::List(elem ? elem : Type::Param("@e"));
      }
      case Expr::Kind::Map: {
        TypePtr k, v;
        for (auto& en : e.entries) {
          TypePtr kt = Check(*en.key);
          // Double, null, list and other key types end the check of the whole literal at once; the
          // remaining entries are not visited. Dyn keys pass because their real type is unknown
          // here.
          switch (kt->kind) {
            case Type::Kind::Int: case Type::Kind::Uint: case Type::Kind::Bool: case Type::Kind::String:
            case Type::Kind::Dyn: case Type::Kind::Error: break;
            default: return Fail(*en.key, "unsupported map key type: " + TypeName(*kt));
          }
          k = Join(k, kt);
          v = Join(v, Check(*en.value));
        }
        return Type::Map(k ? k : Type::Param("@k"), v ? v : Type::Param("@v"));
      }
      case Expr::Kind::Struct:
        return Fail(e, "undeclared reference to '" + e.name + "' (in container '')");
      case Expr::Kind::Comprehension: return Comprehension(e);
    }
    return Type::Dyn();
  }

  TypePtr Ident(Expr& e) {
    // Locals are searched before the leading dot is removed, so ".x" passes by a loop variable x
    // and reaches the declared variable x. After that, variables win over type names.
    if (const TypePtr* t = FindLocal(e.name)) return *t;
    std::string_view name = e.name;
    if (!name.empty() && name[0] == '.') name.remove_prefix(1);
    if (const TypePtr* t = env_.FindVariable(name)) return *t;
    if (TypePtr t = TypeOfTypeName(name)) return Type::TypeOf(t);
    if (env_.IsObjectType(name)) return Type::TypeOf(Type::Object(std::string(name)));
    return Fail(e, "undeclared reference to '" + e.name + "' (in container '')");
  }

  // A selection chain that names a declared variable ("a.b.c") becomes that identifier.
  bool ResolveQualified(Expr& e) {
    std::string name;
    const Expr* p = &e;
    std::vector<std::string> parts;
    while (p->kind == Expr::Kind::Select && !p->test_only) {
      parts.push_back(p->name);
      p = p->target.get();
    }
    // A comprehension variable at the root wins over a declared dotted name, so the chain stays a
    // field selection. The parts were gathered from the outside in, hence the reverse loop: for
    // a.b.c they are c, b.
    if (p->kind != Expr::Kind::Ident || FindLocal(p->name)) return false;
    name = p->name;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) name += "." + *it;
    if (!env_.FindVariable(name) && !TypeOfTypeName(name) && !env_.IsObjectType(name)) return false;
    e.kind = Expr::Kind::Ident;
    e.name = name;
    e.target = nullptr;
    return true;
  }

  TypePtr Select(Expr& e) {
    // Tried on the outermost selection first, so the longest declared name wins: with both "a" and
    // "a.b" declared, a.b.c becomes field c of the variable "a.b".
    if (!e.test_only && ResolveQualified(e)) return Ident(e);
    TypePtr t = Check(*e.target);
    if (e.test_only) {
      if (t->kind != Type::Kind::Map && t->kind != Type::Kind::Object && !IsDynLike(t)) {
        return Fail(e, "type '" + TypeName(*t) + "' does not support field selection");
      }
      return Type::Bool();
    }
    switch (t->kind) {
      case Type::Kind::Map:
        if (t->params[0]->kind != Type::Kind::String && !IsDynLike(t->params[0])) {
          return Fail(e, "type '" + TypeName(*t) + "' does not support field selection");
        }
        return t->params[1];
      case Type::Kind::Dyn:
      case Type::Kind::Error:
      // Object types are known by name alone, so the field name is not checked and its type is
      // dyn.
      case Type::Kind::Object: return Type::Dyn();
      default: return Fail(e, "type '" + TypeName(*t) + "' does not support field selection");
    }
  }

  TypePtr Call(Expr& e) {
    std::vector<TypePtr> args;
    // The receiver becomes argument 0, so the parameter list of a member overload must include the
    // receiver's type.
    if (e.target) args.push_back(Check(*e.target));
    for (auto& a : e.args) args.push_back(Check(*a));
    for (const auto& a : args) {
      if (a->kind == Type::Kind::Error) return a;
    }
    const FunctionDecl* fn = env_.FindFunction(e.name);
    if (!fn) return Fail(e, "undeclared reference to '" + e.name + "' (in container '')");
    TypePtr result;
    std::string overload;
    int matches = 0;
    for (const OverloadDecl& o : fn->overloads) {
      if (o.member != (e.target != nullptr)) continue;
      // Fresh bindings per overload, since a rejected one may leave some behind.
      Bindings b;
      bool ok = true;
      if (fn->variadic) {
        ok = !args.empty();
        for (size_t i = 0; ok && i < args.size(); i++) {
          // The last parameter repeats for extra arguments: with (int, string), four arguments are
          // checked as int, string, string, string. A variadic overload must therefore declare at
          // least one parameter.
          ok = Assignable(o.params[std::min(i, o.params.size() - 1)], args[i], b);
        }
      } else {
        if (o.params.size() != args.size()) continue;
        for (size_t i = 0; ok && i < args.size(); i++) ok = Assignable(o.params[i], args[i], b);
      }
      if (!ok) continue;
      TypePtr r = Substitute(o.result, b);
      // All overloads are tried, because a dyn argument can fit several. If their results agree,
      // that type is kept, such as bool; if they differ, the call is dyn.
      result = matches == 0 ? r : Join(result, r);
      overload = o.id;
      matches++;
    }
    if (matches == 0) {
      std::string list;
      for (size_t i = 0; i < args.size(); i++) {
        if (i) list += ", ";
        list += TypeName(*args[i]);
      }
      return Fail(e, "found no matching overload for '" + e.name + "' applied to '(" + list + ")'");
    }
    // With several matches the id stays unset, as the types alone do not settle which overload
    // applies.
    if (matches == 1) e.overload_id = overload;
    return result;
  }

  TypePtr Comprehension(Expr& e) {
    TypePtr range = Check(*e.iter_range);
    TypePtr iter;
    switch (range->kind) {
      case Type::Kind::List: iter = range->params[0]; break;
      // Iterating over a map yields its keys, not its values.
      case Type::Kind::Map: iter = range->params[0]; break;
      case Type::Kind::Dyn:
      case Type::Kind::Error: iter = Type::Dyn(); break;
      default:
        return Fail(*e.iter_range, "expression of type '" + TypeName(*range) +
                                        "' cannot be the range of a comprehension (must be list, map, or dynamic)");
    }
    TypePtr accu = Check(*e.accu_init);
    // The range and the initial value were checked before this, so they cannot see the loop's
    // variables. The accumulator goes below the iteration variable: a single pop then removes the
    // latter and leaves the accumulator on top for the result.
    scopes_.emplace_back(e.accu_var, accu);
    scopes_.emplace_back(e.iter_var, iter);
    TypePtr cond = Check(*e.loop_cond);
    TypePtr step = Check(*e.loop_step);
    scopes_.pop_back();
    if (cond->kind != Type::Kind::Bool && !IsDynLike(cond)) return Fail(*e.loop_cond, "loop condition must be bool");
    // The accumulator takes the step's type when the initial value said less (an empty list).
    scopes_.back().second = Join(accu, step)->kind == Type::Kind::Dyn && accu->kind == step->kind ? step : accu;
    // Example for the line above: an initial [] is list("@e") and the step list(int). Their join
    // is dyn but both are lists, so the result sees list(int). With int and int, the initial type
    // stays.
    TypePtr result = Check(*e.result);
    scopes_.pop_back();
    return result;
  }

  const Env& env_;
  std::string_view src_;
  std::string error_;
  std::vector<std::pair<std::string, TypePtr>> scopes_;
};

}  // namespace

Result<Ast> Env::Check(Ast ast) const {
  // The checker holds a view of ast.source for error positions, so ast must not be moved while c
  // is in use.
  Checker c(*this, ast.source);
  TypePtr t = c.Check(*ast.root);
  if (!c.error().empty()) return errors::New(c.error());
  ast.checked = true;
  ast.result_type = Substitute(t, Bindings{});  // free parameters are dyn
  return ast;
}

}  // namespace cel
