/*
 * Makes request matchers callable from CEL expressions. A macro checks the argument shapes on the
 * parsed tree and rewrites the user's call to a function taking the request and one data value.
 * When the program is planned, a decorator replaces a call with constant data by a matcher built
 * once; other calls reach the runtime function, which builds a matcher on each evaluation. Both
 * paths go through BuildCELMatcher and AskCELMatcher, so a matcher answers alike on either. A
 * mutex-guarded table maps module IDs to functions that yield such libraries.
 */
#include "modules/quarnhttp/cel_matchers.h"

#include <mutex>
#include <typeinfo>

#include "platform/errors/errorf.h"
#include "quarn/modules.h"

namespace quarnhttp {

using cel::Expr;
using cel::ExprPtr;
using cel::Type;
using cel::TypePtr;
using cel::Value;

MatcherCELLibrary NewMatcherCELLibrary(std::vector<std::function<Error(cel::Env&)>> env_options,
                                       std::vector<cel::Decorator> program_options) {
  return {std::move(env_options), std::move(program_options), {}};
}

// a is taken by value, so a caller that no longer needs its library can move it in and spare
// copying the three lists.
MatcherCELLibrary CombineCELLibraries(MatcherCELLibrary a, const MatcherCELLibrary& b) {
  a.env_options.insert(a.env_options.end(), b.env_options.begin(), b.env_options.end());
  a.program_options.insert(a.program_options.end(), b.program_options.begin(), b.program_options.end());
  a.natives.insert(a.natives.end(), b.natives.begin(), b.natives.end());
  return a;
}

// ---- the request value ----

Value CELHTTPRequest::Equal(const Value& other) const {
  // An error operand is handed back as it is, so the original failure is reported rather than a
  // comparison error about it.
  if (other.IsError()) return other;
  if (other.kind() == Value::Kind::Object) {
    // Identity is by address: two wrappers around one http::Request are equal, while two requests
    // with the same contents are not.
    if (http::Request* o = RequestOf(other)) return Value::Bool(o == &r_);
  }
  return Value::Err(cel::DebugString(other) + " is not comparable type");
}

http::Request* RequestOf(const Value& v) {
  if (v.kind() != Value::Kind::Object) return nullptr;
  // The class is final: a type test is a compare, where a cast would search the hierarchy.
  const cel::Object& o = v.AsObject();
  if (typeid(o) != typeid(CELHTTPRequest)) return nullptr;
  // The exact type was compared above, which makes the static cast valid. The pointer is borrowed
  // from the wrapper's reference, so it must not outlive the request.
  return &static_cast<const CELHTTPRequest&>(o).request();
}

// The address of the static is the key, not its value, so it cannot collide with a key made from
// another object.
const void* MatcherNameKey() {
  static const char key = 0;
  return &key;
}

std::string MatcherNameFromContext(const quarn::Context& ctx) {
  const std::any* v = ctx.Value(MatcherNameKey());
  if (!v) return {};
  // The pointer form of any_cast gives null on a type mismatch instead of throwing, so a value
  // that is not a std::string reads as no name.
  if (auto* s = std::any_cast<std::string>(v)) return *s;
  return {};
}

// ---- tree tests ----

bool IsCELStringLiteral(const Expr& e) {
  return e.kind == Expr::Kind::Const && e.constant.kind == cel::Constant::Kind::String;
}

// A call with a target, such as x.ph('a'), does not count. The arguments are not looked at here.
bool IsCELPlaceholderCall(const Expr& e) { return e.kind == Expr::Kind::Call && !e.target && e.name == "ph"; }

// Recurses through IsCELStringExpr, so chains pass at any depth: 'a' + ph('b') + 'c' is a concat
// whose left operand is itself a concat. One operand of another kind, as in 'a' + 1, fails the
// whole chain.
bool IsCELConcatCall(const Expr& e) {
  if (e.kind != Expr::Kind::Call || e.target || e.name != "_+_") return false;
  for (const auto& a : e.args) {
    if (!IsCELStringExpr(*a)) return false;
  }
  return true;
}

bool IsCELStringExpr(const Expr& e) { return IsCELStringLiteral(e) || IsCELPlaceholderCall(e) || IsCELConcatCall(e); }

// An empty list passes, since there is no element to fail the test.
bool IsCELStringListLiteral(const Expr& e) {
  if (e.kind != Expr::Kind::List) return false;
  for (const auto& a : e.args) {
    if (!IsCELStringExpr(*a)) return false;
  }
  return true;
}

// ---- macro expanders ----

cel::MacroExpander CELMatcherStringListMacroExpander(std::string fn) {
  // fn is captured by value because the expander runs long after this function has returned.
  return [fn](cel::MacroHelper& h, const ExprPtr&, std::vector<ExprPtr>& args) -> ExprPtr {
    if (args.empty()) return h.Fail("matcher requires at least one argument");
    for (const auto& a : args) {
      if (!IsCELStringExpr(*a)) return h.Fail("matcher arguments must be string constants", a.get());
    }
    // The arguments are gathered into one list, so m('/a', '/b') becomes fn(req, ['/a', '/b']) and
    // the factory gets a single data value however many strings were written.
    return h.Call(fn, {h.Ident("req"), h.List(args)});
  };
}

cel::MacroExpander CELMatcherStringMacroExpander(std::string fn) {
  return [fn](cel::MacroHelper& h, const ExprPtr&, std::vector<ExprPtr>& args) -> ExprPtr {
    if (args.size() != 1) return h.Fail("matcher requires one argument");
    if (!IsCELStringExpr(*args[0])) return h.Fail("matcher argument must be a string literal", args[0].get());
    return h.Call(fn, {h.Ident("req"), args[0]});
  };
}

cel::MacroExpander CELMatcherJSONMacroExpander(std::string fn) {
  return [fn](cel::MacroHelper& h, const ExprPtr&, std::vector<ExprPtr>& args) -> ExprPtr {
    if (args.size() != 1) return h.Fail("matcher requires a map literal argument");
    const Expr& arg = *args[0];
    // Tested before the map check only so that the message can name the type: Foo{...} fails with
    // "not a Foo".
    if (arg.kind == Expr::Kind::Struct) {
      return h.Fail("matcher input must be a map literal, not a " + arg.name, &arg);
    }
    if (arg.kind != Expr::Kind::Map) return h.Fail("matcher requires a map literal argument", &arg);
    for (const auto& en : arg.entries) {
      if (!IsCELStringExpr(*en.key)) return h.Fail("matcher map keys must be string literals", en.key.get());
      // Values are one level deep: {'a': 'x', 'b': ['y', 'z']} passes, while a number or a nested
      // map fails with the error placed at that value.
      if (!IsCELStringExpr(*en.value) && !IsCELStringListLiteral(*en.value)) {
        return h.Fail("matcher map values must be string or list literals", en.value.get());
      }
    }
    return h.Call(fn, {h.Ident("req"), args[0]});
  };
}

// ---- building and running matchers ----

Result<CELBuiltMatcher> BuildCELMatcher(const CELMatcherFactoryAny& factory, const Value& data) {
  CELBuiltMatcher b;
  // An empty factory matches neither branch and leaves both pointers null. Callers must rule that
  // out before they ask the matcher.
  if (auto* f = std::get_if<CELMatcherWithErrorFactory>(&factory)) {
    auto m = (*f)(data);
    if (!m) return m.error();
    b.with_error = *m;
  } else if (auto* f = std::get_if<CELMatcherFactory>(&factory)) {
    auto m = (*f)(data);
    if (!m) return m.error();
    b.plain = *m;
  }
  return b;
}

// One of the two pointers must be set, because without with_error the plain matcher is
// dereferenced unchecked. The callers here turn away an empty factory first.
Value AskCELMatcher(const CELBuiltMatcher& b, http::Request& r) {
  if (b.with_error) {
    auto res = b.with_error->MatchWithError(r);
    // A failed match becomes an error value, not false, so the expression can tell "did not match"
    // from "could not decide".
    if (!res) return Value::Err(res.error());
    return Value::Bool(*res);
  }
  return Value::Bool(b.plain->Match(r));
}

cel::Decorator CELMatcherDecorator(std::string fn, CELMatcherFactoryAny factory) {
  return [fn, factory](cel::PlanCall& call) -> Error {
    // The overload ID decides when there is one; the function name counts only when the ID is
    // empty. That is how a call to file, whose overload ID is file_request_map, is still
    // recognised. Other calls are left untouched by returning no error.
    if (call.overload_id() != fn && !(call.overload_id().empty() && call.function() == fn)) return {};
    if (!call.ArgIsVariable(0, "req")) return errors::New("missing 'req' argument");
    const Value* data = call.ArgConstant(1);
    if (!data) return {};  // built per evaluation by the runtime binding
    if (std::holds_alternative<std::monostate>(factory)) {
      return errors::New("invalid matcher factory, must be CELMatcherFactory or CELMatcherWithErrorFactory: <nil>");
    }
    // Building at this point reports bad constant data as a planning error, before a request is
    // evaluated.
    auto built = BuildCELMatcher(factory, *data);
    if (!built) return built.error();
    // The replacement closure must be copyable to be stored as a function, so its copies share one
    // matcher through the pointer.
    auto matcher = std::make_shared<const CELBuiltMatcher>(std::move(*built));
    // The request is read from the variables: no argument to evaluate and pass.
    call.ReplaceWithActivation(fn + "_opt", [matcher](const cel::Activation& act) {
      const Value* req = act.Find("req");
      if (!req) return Value::Err("undeclared reference to 'req' (in container '')");
      // An error bound to req is passed on unchanged; RequestOf would turn it into a null and lose
      // its message.
      if (req->IsError()) return *req;
      http::Request* r = RequestOf(*req);
      if (!r) return Value::Err("matcher function called without the request");
      return AskCELMatcher(*matcher, *r);
    });
    return {};
  };
}

// Expects two arguments, the request and then the data, as the overload declarations below
// guarantee. The index accesses are not checked.
cel::FunctionImpl CELMatcherRuntimeFunction(std::string fn, CELMatcherFactoryAny factory) {
  return [fn, factory](std::span<const Value> args) {
    if (std::holds_alternative<std::monostate>(factory)) {
      return Value::Err("CELMatcherRuntimeFunction invalid matcher factory: <nil>");
    }
    // The matcher lives for this one evaluation, so data that changes between requests is read
    // afresh each time, at the cost of running the factory again.
    auto built = BuildCELMatcher(factory, args[1]);
    if (!built) return Value::Err(built.error());
    http::Request* r = RequestOf(args[0]);
    if (!r) return Value::Err("no such overload: " + fn);
    return AskCELMatcher(*built, *r);
  };
}

Result<MatcherCELLibrary> CELMatcherImpl(std::string macro_name, std::string fn, std::vector<TypePtr> types,
                                         CELMatcherFactoryAny factory) {
  const TypePtr request_type = Type::Object(kCELRequestType);
  const std::string list_name = "list(string)";
  // Produced by cel::TypeName itself, so that the comparison below uses the same spelling as the
  // name of the type passed in.
  const std::string map_name = cel::TypeName(*Type::Map(Type::String(), Type::Dyn()));
  cel::Macro macro;
  macro.name = macro_name;
  auto all_strings = [&] {
    for (const auto& t : types) {
      if (t->kind != Type::Kind::String) return false;
    }
    return true;
  };
  auto names = [&] {
    std::string s;
    for (size_t i = 0; i < types.size(); i++) s += (i ? ", " : "") + cel::TypeName(*types[i]);
    return s;
  };
  TypePtr data;
  switch (types.size()) {
    case 1: {
      const std::string name = cel::TypeName(*types[0]);
      if (name == list_name) {
        // -1 leaves the argument count open; the list expander rejects an empty call itself.
        macro.argc = -1;
        macro.expand = CELMatcherStringListMacroExpander(fn);
      } else if (name == "string") {
        macro.argc = 1;
        macro.expand = CELMatcherStringMacroExpander(fn);
      } else if (name == map_name) {
        macro.argc = 1;
        macro.expand = CELMatcherJSONMacroExpander(fn);
      } else {
        return errors::New("unsupported matcher data type: " + name);
      }
      data = types[0];
      break;
    }
    case 2:
    case 3:
      if (!all_strings()) return errors::New("unsupported matcher data type: " + names());
      // Here the count is fixed by the macro: with two string types only a two-argument call is
      // expanded. The strings still travel as one list, so the factory must expect a list(string)
      // and not separate values.
      macro.argc = static_cast<int>(types.size());
      macro.expand = CELMatcherStringListMacroExpander(fn);
      data = Type::List(Type::String());
      break;
    // Reached with no types at all or with more than three.
    default:
      return errors::New("unsupported matcher data types: " + std::to_string(types.size()));
  }
  cel::FunctionDecl decl;
  decl.name = fn;
  cel::OverloadDecl o;
  // The ID must equal fn, since the decorator finds its calls by it.
  o.id = fn;
  o.params = {request_type, data};
  o.result = Type::Bool();
  o.impl = CELMatcherRuntimeFunction(fn, factory);
  decl.overloads.push_back(std::move(o));
  MatcherCELLibrary lib;
  // Macro and declaration are copied into the closures, which run when an environment is built,
  // after these locals are gone.
  lib.env_options.push_back([macro](cel::Env& env) -> Error {
    env.AddMacro(macro);
    return {};
  });
  lib.env_options.push_back([decl](cel::Env& env) { return env.AddFunction(decl); });
  lib.program_options.push_back(CELMatcherDecorator(fn, factory));
  lib.natives.emplace_back(fn, factory);
  return lib;
}

// ---- the file matcher's macro ----

namespace {

// Every accepted form ends as file(req, map), so the factory handles one shape: file('a', 'b')
// becomes {'try_files': ['a', 'b']}, and a map literal goes through unchanged once its entries are
// checked.
ExprPtr FileMacro(cel::MacroHelper& h, const ExprPtr&, std::vector<ExprPtr>& args) {
  auto str = [&](std::string s) {
    cel::Constant c;
    c.kind = cel::Constant::Kind::String;
    c.s = std::move(s);
    return h.Const(std::move(c));
  };
  auto call = [&](ExprPtr data) { return h.Call("file", {h.Ident("req"), data}); };
  if (args.empty()) return call(h.Map({}));
  if (args.size() == 1 && args[0]->kind == Expr::Kind::Map) {
    for (const auto& en : args[0]->entries) {
      // Stricter than the values: a placeholder or concatenation is refused as a key, because the
      // key's text is read from the constant and compared right below.
      if (!IsCELStringLiteral(*en.key)) return h.Fail("matcher map keys must be string literals", en.key.get());
      const std::string& key = en.key->constant.s;
      if (key == "root" || key == "try_policy") {
        if (!IsCELStringExpr(*en.value)) return h.Fail("matcher map values must be string literals", en.value.get());
      } else if (key == "try_files" || key == "split_path") {
        if (!IsCELStringListLiteral(*en.value)) {
          return h.Fail("matcher map values must be lists of string literals", en.value.get());
        }
      } else {
        return h.Fail("unsupported file matcher key: " + key, en.key.get());
      }
    }
    return call(args[0]);
  }
  // A lone map was handled above, so a map found here stands beside other arguments and fails like
  // any non-string. The count only selects the message.
  for (const auto& a : args) {
    if (!IsCELStringExpr(*a)) {
      if (args.size() == 1) return h.Fail("matcher requires either a map or string literal argument", a.get());
      return h.Fail("matcher only supports repeated string literal arguments", a.get());
    }
  }
  return call(h.Map({{str("try_files"), h.List(args)}}));
}

}  // namespace

Result<MatcherCELLibrary> FileMatcherCELLibrary(CELMatcherFactoryAny factory) {
  const std::string fn = "file_request_map";
  MatcherCELLibrary lib;
  lib.env_options.push_back([](cel::Env& env) -> Error {
    env.AddMacro({"file", -1, false, FileMacro});
    return {};
  });
  // Both names share one overload ID, so a single decorator and a single natives entry serve file
  // and file_request_map alike.
  for (const char* name : {"file", "file_request_map"}) {
    cel::FunctionDecl decl;
    decl.name = name;
    decl.overloads.push_back({fn, {Type::Object(kCELRequestType), Type::Map(Type::String(), Type::Dyn())},
                              Type::Bool(), false, CELMatcherRuntimeFunction(fn, factory)});
    lib.env_options.push_back([decl](cel::Env& env) { return env.AddFunction(decl); });
  }
  lib.program_options.push_back(CELMatcherDecorator(fn, factory));
  lib.natives.emplace_back(fn, factory);
  return lib;
}

// ---- conversions ----

Result<std::vector<std::string>> CELValueToStrList(const Value& v) {
  if (v.kind() != Value::Kind::List) {
    return errors::New("unsupported value type in matcher input: " + std::string(cel::KindTypeName(v)));
  }
  std::vector<std::string> out;
  out.reserve(v.AsList().size());
  for (const Value& e : v.AsList()) {
    if (e.kind() != Value::Kind::String) {
      return errors::New("unsupported element type in matcher input list: " + std::string(cel::KindTypeName(e)));
    }
    out.push_back(e.AsString());
  }
  return out;
}

// A single string becomes a list of one, so {'A': 'x', 'B': ['y', 'z']} gives A: [x] and B: [y,
// z]. An empty list keeps its key with no values.
Result<std::map<std::string, std::vector<std::string>>> CELValueToMapStrList(const Value& v) {
  if (v.kind() != Value::Kind::Map) {
    return errors::New("unsupported value type in matcher input: " + std::string(cel::KindTypeName(v)));
  }
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [k, e] : v.AsMap()) {
    if (k.kind() != Value::Kind::String) {
      return errors::New("unsupported map key type in header match: " + std::string(cel::KindTypeName(k)));
    }
    if (e.kind() == Value::Kind::String) {
      out[k.AsString()] = {e.AsString()};
    } else if (e.kind() == Value::Kind::List) {
      std::vector<std::string> list;
      for (const Value& x : e.AsList()) {
        if (x.kind() != Value::Kind::String) return errors::New("unsupported value type in matcher input: list");
        list.push_back(x.AsString());
      }
      out[k.AsString()] = std::move(list);
    } else {
      return errors::New("unsupported value type in matcher input: " + std::string(cel::KindTypeName(e)));
    }
  }
  return out;
}

// ---- the table of libraries ----

namespace {
// A local static is constructed on first use, so registration also works from another file's
// static initialisers, whatever order they run in.
std::mutex& TableMu() {
  static std::mutex mu;
  return mu;
}
// std::less<> lets the lookup take a string_view without building a std::string.
std::map<std::string, CELLibraryFunc, std::less<>>& Table() {
  static std::map<std::string, CELLibraryFunc, std::less<>> t;
  return t;
}
}  // namespace

// Registering an ID again replaces its function.
void RegisterCELMatcherLibrary(std::string module_id, CELLibraryFunc fn) {
  std::lock_guard lock(TableMu());
  Table()[std::move(module_id)] = std::move(fn);
}

// The pointer is used after the lock is released. It stays valid because map nodes do not move on
// insertion and no entry is erased, but registering the same ID again assigns to the very function
// it points at.
const CELLibraryFunc* FindCELMatcherLibrary(std::string_view module_id) {
  std::lock_guard lock(TableMu());
  auto it = Table().find(module_id);
  return it == Table().end() ? nullptr : &it->second;
}

// Steps run in a fixed order: decode, provision, validate. The first failure drops the new module
// and returns the error.
Result<quarn::ModulePtr> BuildMatcherModule(const quarn::Context& ctx, std::string_view module_id,
                                            std::string_view json, bool provision) {
  auto info = quarn::GetModule(module_id);
  if (!info) return info.error();
  quarn::ModulePtr m = info->New();
  if (Error err = quarn::StrictUnmarshalJSON(json, *m)) {
    return errors::Errorf("decoding module config: %s: %v", std::string(module_id), err);
  }
  // Provisioner and Validator are optional; a module without one skips that step. With provision
  // false, Validate still runs, on a module that has only been decoded.
  if (auto* p = dynamic_cast<quarn::Provisioner*>(m.get()); p && provision) {
    if (Error err = p->Provision(ctx)) return err;
  }
  if (auto* v = dynamic_cast<quarn::Validator*>(m.get())) {
    if (Error err = v->Validate()) return err;
  }
  return m;
}

}  // namespace quarnhttp
