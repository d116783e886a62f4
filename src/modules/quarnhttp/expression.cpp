#include "modules/quarnhttp/expression.h"

#include <re2/re2.h>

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

// ph(req, "name") with the name written out: the name is looked at once, and the
// request's own text fields are read in place, with no copy and no replacer made.
Error BindPlaceholder(cel::PlanCall& call) {
  if (call.function() != "ph" || call.arg_count() != 2 || !call.ArgIsVariable(0, "req")) return {};
  const Value* name = call.ArgConstant(1);
  if (name == nullptr || name->kind() != Value::Kind::String) return {};
  struct Bound {
    std::string key;
    RequestTextPlaceholder text;
  };
  auto bound = std::make_shared<const Bound>(Bound{name->AsString(), RequestTextPlaceholder(name->AsString())});
  call.ReplaceWithActivation("ph_httpRequest_string", [bound](const cel::Activation& act) {
    const Value* req = act.Find("req");
    if (!req) return Value::Err("undeclared reference to 'req' (in container '')");
    if (req->IsError()) return *req;
    http::Request* r = RequestOf(*req);
    if (!r) {
      return Value::Err("invalid request of type '" + std::string(cel::KindTypeName(*req)) +
                        "' to ph(request, placeholderVarName)");
    }
    if (const std::string* text = bound->text.Borrow(*r)) {
      // The value lives no longer than the evaluation, and the request outlives that.
      return Value::String(std::shared_ptr<const std::string>(std::shared_ptr<const std::string>(), text));
    }
    quarn::AnyValue out;
    if (!GetReplacer(*r).Get(bound->key, out)) return Value();
    return ToCEL(out);
  });
  return {};
}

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
  explicit RequestActivation(const Value& req) : req_(req) {}
  const Value* Find(std::string_view name) const override { return name == "req" ? &req_ : nullptr; }

 private:
  const Value& req_;
};

}  // namespace

std::string ExpandPlaceholders(std::string_view expr) {
  static const re2::RE2 kPlaceholder(R"(([^\\]|^){([a-zA-Z][\w.-]+)})");
  static const re2::RE2 kEscaped(R"(\\{([a-zA-Z][\w.-]+)})");
  std::string out(expr);
  re2::RE2::GlobalReplace(&out, kPlaceholder, R"(\1ph(req, "\2"))");
  re2::RE2::GlobalReplace(&out, kEscaped, R"({\1})");
  return out;
}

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
  if (Name.empty()) return json::Marshal(Expr, out);
  return json::Marshal(ExpressionObject{Expr, Name}, out);
}

quarn::ModuleInfo MatchExpression::QuarnModule() const {
  return {"http.matchers.expression", [] { return std::make_shared<MatchExpression>(); }};
}

Error MatchExpression::Provision(quarn::Context ctx) {
  static std::once_flag builtin_libraries;
  std::call_once(builtin_libraries, RegisterBuiltinCELMatcherLibraries);
  expanded_ = ExpandPlaceholders(Expr);
  logger_ = ctx.Logger(*this);

  // The libraries of every matcher, in module-ID order.
  quarn::Context lib_ctx = ctx.WithValue(MatcherNameKey(), std::any(Name));
  MatcherCELLibrary all;
  for (const quarn::ModuleInfo& info : quarn::GetModules("http.matchers")) {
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
  auto program = env.MakeProgram(*ast, true);
  if (!program) return errors::Errorf("compiling CEL program: %s", program.error().Message());
  program_ = *program;
  return {};
}

Result<bool> MatchExpression::MatchWithError(http::Request& r) {
  if (!program_) return errors::New("expression matcher is not provisioned");
  // The request value lives on this stack frame only: no allocation to wrap it.
  CELHTTPRequest obj(r);
  const Value req = Value::Object(std::shared_ptr<const cel::Object>(std::shared_ptr<const cel::Object>(), &obj));
  Value out = program_->Eval(RequestActivation(req));
  if (out.IsError()) {
    Error err = out.AsError().cause ? out.AsError().cause : errors::New(out.AsError().message);
    logger_.Error("evaluating expression", logger::String("error", err.Message()));
    return err;
  }
  if (out.kind() == Value::Kind::Bool) return out.AsBool();
  return false;
}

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
  if (d.NextArg() || d.Next()) {
    return d.Errf("repeated expression matchers are not supported, combine them into one expression with &&");
  }
  return {};
}

}  // namespace quarnhttp
