/*
 * Compiles a CEL expression over the request into a matcher. Provision rewrites {name}
 * placeholders as ph calls, gathers the CEL libraries of the registered matchers, compiles the
 * whole expression into program_ and, where some part can run without the evaluator, splits the
 * top-level && chain into clauses_. MatchWithError runs clauses_ if there are any and program_
 * otherwise. Both routes must give the same result, so a change to how one treats errors, equality
 * or operand order has to be matched in the other. Provision must come before matching, which only
 * reads what it stored in the matcher.
 */
#include "modules/quarnhttp/expression.h"

#include <re2/re2.h>

#include <algorithm>
#include <mutex>

#include "modules/quarnhttp/cel_matchers.h"
#include "modules/quarnhttp/placeholders.h"
#include "modules/quarnhttp/request_state.h"
#include "platform/cel/env.h"
#include "platform/errors/errorf.h"
#include "platform/json/json.h"

namespace quarnhttp {

namespace {

using cel::Value;

// The JSON object form.
struct ExpressionObject {
  std::string expr;
  std::string name;
  QUARN_JSON_FIELDS(ExpressionObject, QUARN_FIELD(expr, "expr"), QUARN_FIELD(name, "name"))
};

// A placeholder value as CEL sees it: typed, not text. Strings are moved, not copied.
Value ToCEL(quarn::AnyValue& v) {
  struct Visitor {
    Value operator()(const std::monostate&) const { return Value(); }
    Value operator()(bool b) const { return Value::Bool(b); }
    Value operator()(int64_t i) const { return Value::Int(i); }
    Value operator()(uint64_t u) const { return Value::Uint(u); }
    Value operator()(quarn::AnyValue::Byte b) const { return Value::Uint(b.b); }
    Value operator()(double d) const { return Value::Double(d); }
    Value operator()(float f) const { return Value::Double(f); }
    Value operator()(std::string& s) const { return Value::String(std::move(s)); }
    Value operator()(const Error& e) const { return Value::Err(e); }
    Value operator()(const timeutil::Duration& d) const { return Value::Duration(d.ns); }
    Value operator()(const timeutil::Time& t) const {
      return Value::Timestamp(t.Unix(), static_cast<int32_t>(t.Nanosecond()));
    }
    Value operator()(const std::vector<uint8_t>& b) const { return Value::Bytes(std::string(b.begin(), b.end())); }
    Value operator()(const std::u32string& s) const { return Value::String(quarn::ToString(quarn::AnyValue(s))); }
    Value operator()(const std::vector<std::string>& l) const {
      cel::ValueList out;
      out.reserve(l.size());
      for (const auto& s : l) out.push_back(Value::String(s));
      return Value::List(std::move(out));
    }
    Value operator()(const std::shared_ptr<const quarn::TextValue>& t) const {
      return t ? Value::String(t->String()) : Value();
    }
  };
  // v is the caller's own copy from the replacer: its string may be taken.
  return std::visit(Visitor{}, const_cast<quarn::AnyValue::Variant&>(v.variant()));
}

// The general form of ph, used for calls that BindPlaceholder leaves alone, such as one with a
// computed name. A wrong argument type gives an error value, while a name the replacer does not
// know gives null, so an expression can test for it.
Value Placeholder(std::span<const Value> args) {
  http::Request* r = RequestOf(args[0]);
  if (!r) {
    return Value::Err("invalid request of type '" + std::string(cel::KindTypeName(args[0])) +
                      "' to ph(request, placeholderVarName)");
  }
  if (args[1].kind() != Value::Kind::String) {
    return Value::Err("invalid placeholder variable name of type '" + std::string(cel::KindTypeName(args[1])) +
                      "' to ph(request, placeholderVarName)");
  }
  quarn::AnyValue out;
  if (!GetReplacer(*r).Get(args[1].AsString(), out)) return Value();
  return ToCEL(out);
}

// A placeholder named by a constant: the request's own text fields are read in place,
// with no copy and no replacer made.
struct BoundPlaceholder {
  std::string key;
  RequestTextPlaceholder text;

  Value Get(http::Request& r) const {
    if (const std::string* t = text.Borrow(r)) {
      // The value lives no longer than the evaluation, and the request outlives that.
      return Value::String(std::shared_ptr<const std::string>(std::shared_ptr<const std::string>(), t));
    }
    return Replaced(r);
  }
  // The value through the request's replacer (null when it has none).
  Value Replaced(http::Request& r) const {
    quarn::AnyValue out;
    if (!GetReplacer(r).Get(key, out)) return Value();
    return ToCEL(out);
  }
};

// ph(req, "name") with the name written out: the name is looked at once.
Error BindPlaceholder(cel::PlanCall& call) {
  if (call.function() != "ph" || call.arg_count() != 2 || !call.ArgIsVariable(0, "req")) return {};
  const Value* name = call.ArgConstant(1);
  if (name == nullptr || name->kind() != Value::Kind::String) return {};
  auto bound = std::make_shared<const BoundPlaceholder>(
      BoundPlaceholder{name->AsString(), RequestTextPlaceholder(name->AsString())});
  call.ReplaceWithActivation("ph_httpRequest_string", [bound](const cel::Activation& act) {
    const Value* req = act.Find("req");
    if (!req) return Value::Err("undeclared reference to 'req' (in container '')");
    // An error in the variable is passed on as it stands, so that its own message is kept rather
    // than one about a wrong type.
    if (req->IsError()) return *req;
    http::Request* r = RequestOf(*req);
    if (!r) {
      return Value::Err("invalid request of type '" + std::string(cel::KindTypeName(*req)) +
                        "' to ph(request, placeholderVarName)");
    }
    return bound->Get(*r);
  });
  return {};
}

// Lists the names in the order the calls are met, a call before its operands, and keeps
// duplicates. A call whose name is not a string literal adds an empty string, so the list still
// shows that some placeholder is read even though its name is unknown here.
void CollectPlaceholders(const cel::Expr& e, std::vector<std::string>& out) {
  if (e.kind == cel::Expr::Kind::Call && !e.target && e.name == "ph") {
    out.push_back(e.args.size() == 2 && IsCELStringLiteral(*e.args[1]) ? e.args[1]->constant.s : std::string());
  }
  if (e.target) CollectPlaceholders(*e.target, out);
  for (const auto& a : e.args) CollectPlaceholders(*a, out);
  for (const auto& en : e.entries) {
    if (en.key) CollectPlaceholders(*en.key, out);
    if (en.value) CollectPlaceholders(*en.value, out);
  }
  for (const cel::ExprPtr* p : {&e.iter_range, &e.accu_init, &e.loop_cond, &e.loop_step, &e.result}) {
    if (*p) CollectPlaceholders(**p, out);
  }
}

// The evaluation's only variable: req.
class RequestActivation final : public cel::Activation {
 public:
  // Keeps a reference, not a copy: the value passed in must outlive the activation.
  explicit RequestActivation(const Value& req) : req_(req) {}
  const Value* Find(std::string_view name) const override { return name == "req" ? &req_ : nullptr; }

 private:
  const Value& req_;
};

bool IsIdent(const cel::Expr& e, std::string_view name) {
  return e.kind == cel::Expr::Kind::Ident && e.name == name;
}

// ph(req, "name"): the name; nullptr for anything else.
const std::string* PlaceholderCallName(const cel::Expr& e) {
  if (e.kind != cel::Expr::Kind::Call || e.target || e.name != "ph" || e.args.size() != 2) return nullptr;
  if (!IsIdent(*e.args[0], "req") || !IsCELStringLiteral(*e.args[1])) return nullptr;
  return &e.args[1]->constant.s;
}

// Whether the tree reads no variable (so that it has one value for every request).
bool ReadsNoVariable(const cel::Expr& root) {
  std::vector<const cel::Expr*> todo{&root};
  while (!todo.empty()) {
    const cel::Expr& e = *todo.back();
    todo.pop_back();
    if (e.kind == cel::Expr::Kind::Ident || e.kind == cel::Expr::Kind::Comprehension) return false;
    if (e.target) todo.push_back(e.target.get());
    for (const auto& a : e.args) todo.push_back(a.get());
    for (const auto& en : e.entries) {
      if (en.key) todo.push_back(en.key.get());
      if (en.value) todo.push_back(en.value.get());
    }
  }
  return true;
}

// The operands of the top-level "&&" chain, left to right.
std::vector<cel::ExprPtr> Conjuncts(const cel::ExprPtr& root) {
  std::vector<cel::ExprPtr> out;
  std::vector<cel::ExprPtr> todo{root};
  while (!todo.empty()) {
    cel::ExprPtr e = std::move(todo.back());
    todo.pop_back();
    if (e->kind == cel::Expr::Kind::Call && !e->target && e->name == "_&&_" && e->args.size() == 2) {
      todo.push_back(e->args[1]);
      todo.push_back(e->args[0]);
      continue;
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

// One operand of the top-level && chain. The kind decides which of the other fields are set: a
// built matcher, a placeholder with the string it is compared to, or a program for whatever the
// evaluator must handle.
struct MatchExpression::Clause {
  enum class Kind { kMatcher, kPlaceholderEquals, kProgram } kind = Kind::kProgram;
  CELBuiltMatcher matcher;                                    // kMatcher
  std::shared_ptr<const BoundPlaceholder> placeholder;        // kPlaceholderEquals
  Value literal;                                              //   the string compared with
  bool placeholder_left = true;                               //   the operands' order
  std::shared_ptr<const cel::Program> program;                // kProgram

  // Only a kProgram clause reads act; the other kinds work from r alone. MatchWithError relies on
  // this when it leaves the request unwrapped, so a new kind that needs act must also be counted
  // in clauses_need_req_.
  Value Run(http::Request& r, const cel::Activation& act) const {
    switch (kind) {
      case Kind::kMatcher:
        return AskCELMatcher(matcher, r);
      case Kind::kPlaceholderEquals: {
        // A request field read in place is a string: equal when its bytes are.
        if (const std::string* t = placeholder->text.Borrow(r)) return Value::Bool(*t == literal.AsString());
        // What the planned call does: an error operand is the result, else CEL equality.
        Value v = placeholder->Replaced(r);
        if (v.IsError()) return v;
        return placeholder_left ? cel::Equal(v, literal) : cel::Equal(literal, v);
      }
      case Kind::kProgram:
        break;
    }
    return program->Eval(act);
  }
};

namespace {

// The clauses of a checked expression, or an empty list when none would run without the
// evaluator (or a part cannot be planned apart).
std::vector<MatchExpression::Clause> PlanClauses(const cel::Env& env, const cel::Ast& ast,
                                                 const MatcherCELLibrary& lib) {
  using Clause = MatchExpression::Clause;
  std::vector<Clause> out;
  bool any_native = false;
  for (const cel::ExprPtr& e : Conjuncts(ast.root)) {
    Clause c;
    if (e->kind == cel::Expr::Kind::Call && !e->target && e->args.size() == 2 && IsIdent(*e->args[0], "req") &&
        ReadsNoVariable(*e->args[1])) {
      // A matcher call whose decorator would build the matcher once: build it here.
      const CELMatcherFactoryAny* factory = nullptr;
      for (const auto& [fn, f] : lib.natives) {
        // The checked overload identifies the function; the bare name is compared only when the
        // call has no overload recorded.
        if (e->overload_id == fn || (e->overload_id.empty() && e->name == fn)) {
          factory = &f;
          break;
        }
      }
      if (factory != nullptr && !std::holds_alternative<std::monostate>(*factory)) {
        cel::Ast data_ast;
        data_ast.root = e->args[1];
        data_ast.checked = ast.checked;
        auto data_prog = env.MakeProgram(data_ast, true);
        if (!data_prog) return {};
        struct None final : cel::Activation {
          const Value* Find(std::string_view) const override { return nullptr; }
        };
        // The argument reads no variable, so it can be evaluated now, against an activation that
        // finds nothing. If it yields an error, the clause stays a kProgram and the evaluator
        // reports that error for each request.
        const Value data = (*data_prog)->Eval(None());
        if (!data.IsError()) {
          auto built = BuildCELMatcher(*factory, data);
          // A matcher that cannot be built gives up the whole split, not just this clause, and the
          // expression then runs through program_.
          if (!built) return {};
          c.kind = Clause::Kind::kMatcher;
          c.matcher = std::move(*built);
        }
      }
    } else if (e->kind == cel::Expr::Kind::Call && !e->target && e->name == "_==_" && e->args.size() == 2) {
      // Tries the placeholder on either side. For "GET" == ph(req, "http.request.method") the
      // match comes at side 1, so placeholder_left is false and the literal stays the left
      // operand. Two placeholders compared with each other have no literal and remain a kProgram.
      for (int side = 0; side < 2; side++) {
        const std::string* name = PlaceholderCallName(*e->args[side]);
        const cel::Expr& other = *e->args[1 - side];
        if (name == nullptr || !IsCELStringLiteral(other)) continue;
        c.kind = Clause::Kind::kPlaceholderEquals;
        c.placeholder = std::make_shared<const BoundPlaceholder>(BoundPlaceholder{*name, RequestTextPlaceholder(*name)});
        c.literal = Value::String(other.constant.s);
        c.placeholder_left = side == 0;
        break;
      }
    }
    if (c.kind == Clause::Kind::kProgram) {
      cel::Ast part;
      part.root = e;
      part.checked = ast.checked;
      part.result_type = e->type;
      auto prog = env.MakeProgram(part, true);
      if (!prog) return {};
      c.program = *prog;
    } else {
      any_native = true;
    }
    out.push_back(std::move(c));
  }
  // If each clause would go through the evaluator anyway, splitting gains nothing over running
  // program_ once.
  if (!any_native) out.clear();
  return out;
}

// The clauses folded as the evaluator folds "&&": the first false wins, even over an
// error in another clause; otherwise the first error; a clause that is neither a bool
// nor an error (a dyn value) makes the result a no-such-overload error.
Value RunClauses(const std::vector<MatchExpression::Clause>& clauses, http::Request& r, const cel::Activation& act) {
  // Needs at least one clause; PlanClauses signals "no split" with an empty list, which Provision
  // does not store. A single clause is returned as it is.
  Value acc = clauses[0].Run(r, act);
  if (acc.kind() == Value::Kind::Bool && !acc.AsBool()) return acc;
  // An error does not end the loop, since a later false still overrides it: for error, true, false
  // the result is false, and for true, error, true it is the error. A first clause that yields a
  // string stays in acc until the next one: an error replaces it, and true turns it into the
  // overload error.
  for (size_t i = 1; i < clauses.size(); i++) {
    Value v = clauses[i].Run(r, act);
    if (v.kind() == Value::Kind::Bool && !v.AsBool()) return v;
    if (acc.kind() == Value::Kind::Bool && v.kind() == Value::Kind::Bool) continue;
    if (acc.IsError()) continue;
    if (v.IsError()) {
      acc = std::move(v);
      continue;
    }
    acc = Value::NoSuchOverload("_&&_");
  }
  return acc;
}

}  // namespace

// Turns {http.request.method} == "GET" into ph(req, "http.request.method") == "GET". A name is a
// letter followed by at least one letter, digit, underscore, dot or hyphen, so {a} and a map
// literal such as {"a": 1} are left alone. The first group keeps the character before the brace,
// which the match has consumed.
std::string ExpandPlaceholders(std::string_view expr) {
  static const re2::RE2 kPlaceholder(R"(([^\\]|^){([a-zA-Z][\w.-]+)})");
  static const re2::RE2 kEscaped(R"(\\{([a-zA-Z][\w.-]+)})");
  std::string out(expr);
  re2::RE2::GlobalReplace(&out, kPlaceholder, R"(\1ph(req, "\2"))");
  // Has to come second: \{foo} becomes {foo} here, and the replacement above would otherwise
  // expand it.
  re2::RE2::GlobalReplace(&out, kEscaped, R"({\1})");
  return out;
}

// The first character after JSON whitespace tells the two forms apart: a quote means a bare
// expression string, which leaves Name untouched, and anything else is read as the object, which
// sets both fields.
Error MatchExpression::UnmarshalJSON(std::string_view raw) {
  size_t i = 0;
  while (i < raw.size() && (raw[i] == ' ' || raw[i] == '\t' || raw[i] == '\n' || raw[i] == '\r')) i++;
  if (i < raw.size() && raw[i] == '"') return json::Unmarshal(raw, Expr);
  ExpressionObject obj;
  Error err = json::Unmarshal(raw, obj);
  Expr = std::move(obj.expr);
  Name = std::move(obj.name);
  return err;
}

Error MatchExpression::MarshalJSON(std::string& out) const {
  // Without a name the short string form is written; UnmarshalJSON reads either form back.
  if (Name.empty()) return json::Marshal(Expr, out);
  return json::Marshal(ExpressionObject{Expr, Name}, out);
}

quarn::ModuleInfo MatchExpression::QuarnModule() const {
  return {"http.matchers.expression", [] { return std::make_shared<MatchExpression>(); }};
}

Error MatchExpression::Provision(quarn::Context ctx) {
  static std::once_flag builtin_libraries;
  // The registration is shared by the whole process, so it happens once however many matchers are
  // provisioned, and before the FindCELMatcherLibrary lookups below.
  std::call_once(builtin_libraries, RegisterBuiltinCELMatcherLibraries);
  expanded_ = ExpandPlaceholders(Expr);
  logger_ = ctx.Logger(*this);

  // The libraries of every matcher, in module-ID order.
  quarn::Context lib_ctx = ctx.WithValue(MatcherNameKey(), std::any(Name));
  MatcherCELLibrary all;
  for (const quarn::ModuleInfo& info : quarn::GetModules("http.matchers")) {
    // A throwaway instance, made only to ask for its library. One that implements
    // CELLibraryProducer is preferred over a registered function, and a matcher with neither adds
    // nothing to the expression language.
    quarn::ModulePtr m = info.New ? info.New() : nullptr;
    if (!m) continue;
    Result<MatcherCELLibrary> lib = MatcherCELLibrary{};
    if (auto* producer = dynamic_cast<CELLibraryProducer*>(m.get())) {
      lib = producer->CELLibrary(lib_ctx);
    } else if (const CELLibraryFunc* fn = FindCELMatcherLibrary(info.ID.String())) {
      lib = (*fn)(lib_ctx);
    } else {
      continue;
    }
    if (!lib) return errors::Errorf("error initializing CEL library for %s: %v", m->TypeName(), lib.error());
    all = CombineCELLibraries(std::move(all), *lib);
  }

  cel::Env env;
  env.AddObjectType(kCELRequestType);
  env.AddObjectType("pkix.Name");
  cel::FunctionDecl ph;
  ph.name = "ph";
  // ph is declared as dyn because a placeholder's type is known only at run time. An expression
  // that is just a placeholder therefore fails the bool check below, while comparing it with
  // something gives a bool.
  ph.overloads.push_back(
      {"ph_httpRequest_string", {cel::Type::Object(kCELRequestType), cel::Type::String()}, cel::Type::Dyn(), false,
       Placeholder});
  if (Error err = env.AddFunction(std::move(ph))) return errors::Errorf("setting up CEL environment: %v", err);
  env.AddVariable("req", cel::Type::Object(kCELRequestType));
  for (const auto& opt : all.env_options) {
    if (Error err = opt(env)) return errors::Errorf("setting up CEL environment: %v", err);
  }
  env.AddDecorator(BindPlaceholder);
  for (const auto& d : all.program_options) env.AddDecorator(d);

  auto ast = env.Compile(expanded_);
  if (!ast) return errors::Errorf("compiling CEL program: %s", ast.error().Message());
  if (ast->result_type->kind != cel::Type::Kind::Bool) {
    return errors::Errorf("CEL request matcher expects return type of bool, not %s", cel::TypeName(*ast->result_type));
  }
  placeholders_.clear();
  CollectPlaceholders(*ast->root, placeholders_);
  // The whole program is made even if clauses are used later: it is the fallback when no split is
  // possible, and MatchWithError takes its presence as the sign that Provision succeeded.
  auto program = env.MakeProgram(*ast, true);
  if (!program) return errors::Errorf("compiling CEL program: %s", program.error().Message());
  program_ = *program;
  clauses_ = nullptr;
  clauses_need_req_ = false;
  if (!evaluator_only) {
    std::vector<Clause> clauses = PlanClauses(env, *ast, all);
    if (!clauses.empty()) {
      // The request has to be wrapped as a CEL value only if some clause still goes through the
      // evaluator.
      clauses_need_req_ = std::any_of(clauses.begin(), clauses.end(),
                                      [](const Clause& c) { return c.kind == Clause::Kind::kProgram; });
      clauses_ = std::make_shared<const std::vector<Clause>>(std::move(clauses));
    }
  }
  return {};
}

Result<bool> MatchExpression::MatchWithError(http::Request& r) {
  if (!program_) return errors::New("expression matcher is not provisioned");
  // The request value lives on this stack frame only: no allocation to wrap it.
  CELHTTPRequest obj(r);
  Value req;
  if (!clauses_ || clauses_need_req_) {
    // Points at obj without owning it, so neither req nor anything that refers to it may outlive
    // this call. When no clause needs it, req stays null and is not read.
    req = Value::Object(std::shared_ptr<const cel::Object>(std::shared_ptr<const cel::Object>(), &obj));
  }
  const RequestActivation act(req);
  Value out = clauses_ ? RunClauses(*clauses_, r, act) : program_->Eval(act);
  if (out.IsError()) {
    // Prefers the underlying error, so callers can still inspect it; the bare message is used only
    // when there is no cause.
    Error err = out.AsError().cause ? out.AsError().cause : errors::New(out.AsError().message);
    logger_.Error("evaluating expression", logger::String("error", err.Message()));
    return err;
  }
  if (out.kind() == Value::Kind::Bool) return out.AsBool();
  return false;
}

// An evaluation error counts as no match, and is left in the request variable "matchers.error" for
// later code to find.
bool MatchExpression::Match(http::Request& r) {
  auto res = MatchWithError(r);
  if (!res) {
    SetVar(r, "matchers.error", quarn::AnyValue(res.error()));
    return false;
  }
  return *res;
}

Error MatchExpression::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  d.Next();  // the matcher's name
  // Several arguments are pieces of one unquoted expression and are joined with single spaces, so
  // the tokens a, == and b give "a == b". A single argument is the whole expression, and in that
  // case the matcher's name is taken from the dispenser as well.
  if (d.CountRemainingArgs() > 1) {
    std::vector<std::string> raw = d.RemainingArgsRaw();
    std::string joined;
    for (size_t i = 0; i < raw.size(); i++) {
      if (i) joined += ' ';
      joined += raw[i];
    }
    Expr = std::move(joined);
  } else {
    if (!d.NextArg()) return d.ArgErr();
    Expr = d.Val();
    Name = d.GetContextString("matcher_name");
  }
  // Consumes whatever follows, on this line or the next, so a second expression in the same
  // matcher is an error instead of being dropped silently.
  if (d.NextArg() || d.Next()) {
    return d.Errf("repeated expression matchers are not supported, combine them into one expression with &&");
  }
  return {};
}

}  // namespace quarnhttp
