/*
 * Holds the variables, functions, macros and object types that expressions may use, and parses
 * source text against them. The constructor loads the standard set and the Add methods extend it.
 * Parse expands macros, turns dotted calls into plain function calls where such a function exists,
 * and returns an unchecked tree typed dyn. Because both steps look at the current declarations,
 * these must be in place before Parse runs. The Find methods serve the later stages and return
 * null for an undeclared name.
 */
#include "platform/cel/env.h"

#include <algorithm>

namespace cel {

namespace {

// "a.b.c" for a chain of selections on an identifier; empty otherwise.
std::string DottedName(const Expr& e) {
  if (e.kind == Expr::Kind::Ident) return e.name;
  if (e.kind == Expr::Kind::Select && !e.test_only && e.target) {
    // An empty base passes up through all levels, so a chain that starts at a call or a literal
    // has no dotted name.
    std::string base = DottedName(*e.target);
    if (!base.empty()) return base + "." + e.name;
  }
  return {};
}

std::string RootName(const Expr& e) {
  const Expr* p = &e;
  while (p->kind == Expr::Kind::Select && p->target) p = p->target.get();
  return p->kind == Expr::Kind::Ident ? p->name : std::string();
}

// Calls like math.greatest(...) are parsed as a method of "math"; they name a function.
void ResolveQualifiedCalls(const Env& env, Expr& e) {
  if (e.kind == Expr::Kind::Call && e.target) {
    std::string base = DottedName(*e.target);
    // A declared variable at the root wins: if "math" is a variable, math.greatest(...) stays a
    // method call on it.
    if (!base.empty() && !env.FindVariable(RootName(*e.target)) && env.FindFunction(base + "." + e.name)) {
      e.name = base + "." + e.name;
      e.target = nullptr;
    }
  }
  // Comes after the rewrite, which clears the target, so a name that was folded into the function
  // is not visited again.
  if (e.target) ResolveQualifiedCalls(env, *e.target);
  for (auto& a : e.args) ResolveQualifiedCalls(env, *a);
  for (auto& en : e.entries) {
    if (en.key) ResolveQualifiedCalls(env, *en.key);
    if (en.value) ResolveQualifiedCalls(env, *en.value);
  }
  // Macros are already expanded at this point, so calls written inside them sit in these
  // comprehension fields and would be missed without this loop.
  for (ExprPtr* p : {&e.iter_range, &e.accu_init, &e.loop_cond, &e.loop_step, &e.result}) {
    if (*p) ResolveQualifiedCalls(env, **p);
  }
}

// cel.bind(name, init, expr): expr with name bound to init.
Macro BindMacro() {
  return {"bind", 3, true, [](MacroHelper& h, const ExprPtr& target, std::vector<ExprPtr>& args) -> ExprPtr {
            // Returns null without h.Fail, so a bind() method on another receiver is not reported
            // as an error.
            if (target->kind != Expr::Kind::Ident || target->name != "cel") return nullptr;
            if (args[0]->kind != Expr::Kind::Ident) return h.Fail("cel.bind() variable names must be simple identifiers", args[0].get());
            Constant f;
            f.kind = Constant::Kind::Bool;
            // The loop runs over an empty list, so it never turns and the accumulator keeps init.
            // For cel.bind(x, 2, x + x), x starts at 2, no step runs, and the result x + x is 4.
            return h.Comprehension("#unused", h.List({}), args[0]->name, args[1], h.Const(f), h.Ident(args[0]->name),
                                   args[2]);
          }};
}

}  // namespace

Env::Env() {
  macros_ = StandardMacros();
  macros_.push_back(BindMacro());
  AddStandardFunctions(*this);
  AddStringFunctions(*this);
  AddTimeFunctions(*this);
  AddMathFunctions(*this);
  AddListFunctions(*this);
  AddStringFormat(*this);
}

void Env::AddVariable(std::string name, TypePtr type) { variables_[std::move(name)] = std::move(type); }

// Adds a function or merges more overloads into an existing one. On a merge the existing variadic
// flag stays, and a given dispatch replaces the old one, so it must serve the earlier overloads
// too.
Error Env::AddFunction(FunctionDecl decl) {
  auto it = functions_.find(decl.name);
  if (it == functions_.end()) {
    // The key is copied first because decl is moved from in the same call.
    std::string name = decl.name;
    functions_.emplace(std::move(name), std::make_shared<const FunctionDecl>(std::move(decl)));
    return {};
  }
  // Works on a copy: holders of the old shared pointer keep an unchanged declaration, and a
  // duplicate id returns before anything is stored.
  auto merged = std::make_shared<FunctionDecl>(*it->second);
  for (auto& o : decl.overloads) {
    for (const auto& existing : merged->overloads) {
      if (existing.id == o.id) return errors::New("overload already declared: " + o.id);
    }
    merged->overloads.push_back(std::move(o));
  }
  if (decl.dispatch) merged->dispatch = std::move(decl.dispatch);
  it->second = std::move(merged);
  return {};
}

void Env::AddMacro(Macro m) { macros_.push_back(std::move(m)); }
void Env::AddDecorator(Decorator d) { decorators_.push_back(std::move(d)); }
void Env::AddObjectType(std::string name) { object_types_.push_back(std::move(name)); }

// The raw pointer can dangle once a later AddFunction merges into this name; FindFunctionShared
// keeps the declaration alive.
const FunctionDecl* Env::FindFunction(std::string_view name) const {
  auto it = functions_.find(name);
  return it == functions_.end() ? nullptr : it->second.get();
}

std::shared_ptr<const FunctionDecl> Env::FindFunctionShared(std::string_view name) const {
  auto it = functions_.find(name);
  return it == functions_.end() ? nullptr : it->second;
}

const TypePtr* Env::FindVariable(std::string_view name) const {
  auto it = variables_.find(name);
  return it == variables_.end() ? nullptr : &it->second;
}

bool Env::IsObjectType(std::string_view name) const {
  return std::find(object_types_.begin(), object_types_.end(), name) != object_types_.end();
}

Result<Ast> Env::Parse(std::string_view src) const {
  ParseOptions opts;
  opts.macros = &macros_;
  auto root = cel::Parse(src, opts);
  if (!root) return root.error();
  ResolveQualifiedCalls(*this, **root);
  Ast ast;
  ast.root = std::move(*root);
  // Copied because src is just a view, and the checker needs the text for error positions.
  ast.source = std::string(src);
  ast.result_type = Type::Dyn();
  return ast;
}

TypePtr ParseType(std::string_view text) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
  };
  text = trim(text);
  const size_t open = text.find('(');
  if (open != std::string_view::npos && text.back() == ')') {
    std::string_view head = text.substr(0, open);
    std::string_view inner = text.substr(open + 1, text.size() - open - 2);
    // Split at the top-level comma.
    int depth = 0;
    // For "map(string, list(A))" the inner text is "string, list(A)" and the comma is at 6; the
    // halves are parsed again, and trimming drops the space.
    size_t comma = std::string_view::npos;
    for (size_t i = 0; i < inner.size(); i++) {
      if (inner[i] == '(') depth++;
      else if (inner[i] == ')') depth--;
      else if (inner[i] == ',' && depth == 0) comma = i;
    }
    if (head == "list") return Type::List(ParseType(inner));
    if (head == "type") return Type::TypeOf(ParseType(inner));
    if (head == "map" && comma != std::string_view::npos) {
      return Type::Map(ParseType(inner.substr(0, comma)), ParseType(inner.substr(comma + 1)));
    }
  }
  if (text == "dyn") return Type::Dyn();
  if (text == "null") return Type::Null();
  if (text == "bool") return Type::Bool();
  if (text == "int") return Type::Int();
  if (text == "uint") return Type::Uint();
  if (text == "double") return Type::Double();
  if (text == "string") return Type::String();
  if (text == "bytes") return Type::Bytes();
  if (text == "timestamp") return Type::Timestamp();
  if (text == "duration") return Type::Duration();
  if (text == "type") return Type::TypeOf(nullptr);
  // A single capital letter is a type parameter, so it cannot name an object type. Other unknown
  // text is not refused but becomes an object type of that name.
  if (text.size() == 1 && text[0] >= 'A' && text[0] <= 'Z') return Type::Param(std::string(text));
  return Type::Object(std::string(text));
}

}  // namespace cel
