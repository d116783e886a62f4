// The planner turns a (checked) tree into evaluation nodes: names of comprehension
// variables become slots, overloads are bound, constant parts are computed once and
// decorators may replace calls. Evaluation walks the nodes; it allocates only for the
// values it builds (new strings, lists, maps).

#include <algorithm>
#include <map>
#include <memory>
#include <new>

#include "platform/cel/env.h"

namespace cel {

// What args holds depends on op: Select and Has have the operand; Cond the condition and both
// branches; Map keys and values in turn; Comprehension the range, initial value, condition, step
// and result, in that order. Nodes are changed only during planning; evaluation reads them as
// const.
struct Node {
  enum class Op { Const, Var, Local, Select, Has, Call, And, Or, Cond, NotStrictlyFalse, List, Map, Comprehension,
                  Fail };
  Op op = Op::Const;
  Value value;       // Const, Fail
  std::string name;  // Var, Select, Has, Call
  int slot = 0;      // Local; Comprehension: iteration variable
  // Comprehension: the accumulator, one slot below the iteration variable.
  int accu_slot = 0;
  // Called as target.f(...); the target is then args[0].
  bool member = false;
  bool dispatch_arity_ok = false;  // Call through the function's dispatcher: a declared arity
  std::vector<std::unique_ptr<Node>> args;
  // Not owned: the declaration is kept alive by the list that the planner hands to the Program.
  const FunctionDecl* fn = nullptr;
  std::string overload_id;
  // When set, CallFunction uses it before looking at fn.
  FunctionImpl impl;
  std::function<Value(const Activation&)> activation_impl;  // Call with no arguments, reading variables
};

const std::string& PlanCall::function() const { return n_.name; }
const std::string& PlanCall::overload_id() const { return n_.overload_id; }
size_t PlanCall::arg_count() const { return n_.args.size(); }
// Any index may be asked for. The name is compared without its leading dot, and a comprehension
// variable is a Local node, so it does not match even when it has the same name.
bool PlanCall::ArgIsVariable(size_t i, std::string_view name) const {
  return i < n_.args.size() && n_.args[i]->op == Node::Op::Var && n_.args[i]->name == name;
}
// Arguments are planned before decorators run, so one that was folded counts as constant too. The
// pointer leads into the node and is invalid once a replacement drops that argument.
const Value* PlanCall::ArgConstant(size_t i) const {
  if (i >= n_.args.size() || n_.args[i]->op != Node::Op::Const) return nullptr;
  return &n_.args[i]->value;
}
// Arguments beyond keep_args are removed and never evaluated, so their errors vanish with them.
// activation_impl must be cleared because Eval tries it first.
void PlanCall::Replace(std::string overload_id, size_t keep_args, FunctionImpl impl) {
  n_.overload_id = std::move(overload_id);
  if (n_.args.size() > keep_args) n_.args.resize(keep_args);
  n_.impl = std::move(impl);
  n_.activation_impl = nullptr;
  n_.fn = nullptr;
}
// Eval hands the activation straight to impl and passes by CallFunction, so no argument is
// evaluated or checked for errors.
void PlanCall::ReplaceWithActivation(std::string overload_id, std::function<Value(const Activation&)> impl) {
  n_.overload_id = std::move(overload_id);
  n_.args.clear();
  n_.impl = nullptr;
  n_.activation_impl = std::move(impl);
  n_.fn = nullptr;
}

// Defined where Node is complete, which destroying the tree requires.
Program::~Program() = default;

namespace {

// The count is kept per evaluation, not per loop: 1000 outer items with 1000 inner ones each come
// to 1,001,000 steps and exceed it.
constexpr int64_t kMaxIterations = 1'000'000;

Value ConstValue(const Constant& c) {
  switch (c.kind) {
    case Constant::Kind::Null: return Value();
    case Constant::Kind::Bool: return Value::Bool(c.b);
    case Constant::Kind::Int: return Value::Int(c.i);
    case Constant::Kind::Uint: return Value::Uint(c.u);
    case Constant::Kind::Double: return Value::Double(c.d);
    case Constant::Kind::String: return Value::String(c.s);
    case Constant::Kind::Bytes: return Value::Bytes(c.s);
  }
  return Value();
}

// Compares the outermost kind only: a parameter of type list(int) accepts any list, as elements
// are not looked at. An object must also have the declared type name.
bool KindMatches(const Type& t, const Value& v) {
  using K = Type::Kind;
  switch (t.kind) {
    case K::Dyn: case K::Param: return true;
    case K::Null: return v.kind() == Value::Kind::Null;
    case K::Bool: return v.kind() == Value::Kind::Bool;
    case K::Int: return v.kind() == Value::Kind::Int;
    case K::Uint: return v.kind() == Value::Kind::Uint;
    case K::Double: return v.kind() == Value::Kind::Double;
    case K::String: return v.kind() == Value::Kind::String;
    case K::Bytes: return v.kind() == Value::Kind::Bytes;
    case K::List: return v.kind() == Value::Kind::List;
    case K::Map: return v.kind() == Value::Kind::Map;
    case K::TypeType: return v.kind() == Value::Kind::Type;
    case K::Timestamp: return v.kind() == Value::Kind::Timestamp;
    case K::Duration: return v.kind() == Value::Kind::Duration;
    case K::Object: return v.kind() == Value::Kind::Object && v.AsObject().TypeName() == t.name;
    case K::Error: return false;
  }
  return false;
}

// State of one evaluation. slots is borrowed from the caller and is null where no comprehension
// can run; iterations adds up over all loops, nested or in sequence.
struct Frame {
  const Activation& act;
  Value* slots;
  int64_t iterations = 0;
};

Value Eval(const Node& n, Frame& f);

// Returns the leftmost error argument first, so implementations called from here never receive an
// error. After that a bound implementation wins, then the dispatcher, then the first declared
// overload whose call style, count and kinds fit.
Value CallFunction(const Node& n, std::span<const Value> args) {
  for (const Value& a : args) {
    if (a.IsError()) return a;
  }
  if (n.impl) return n.impl(args);
  if (!n.fn) return Value::Err("no such overload: " + n.name);
  if (n.fn->dispatch) {
    // The dispatcher trusts the arity of a declared overload (unchecked calls may differ).
    if (!n.dispatch_arity_ok) return Value::Err("no such overload: " + n.name);
    return n.fn->dispatch(args);
  }
  for (const OverloadDecl& o : n.fn->overloads) {
    if (o.member != n.member || !o.impl) continue;
    if (!n.fn->variadic && o.params.size() != args.size()) continue;
    bool ok = true;
    // A variadic function may get more arguments than it declares; the extra ones are not compared
    // with anything.
    for (size_t i = 0; ok && i < args.size() && i < o.params.size(); i++) ok = KindMatches(*o.params[i], args[i]);
    if (ok) return o.impl(args);
  }
  return Value::Err("no such overload: " + n.name);
}

// Arguments are built in place: most calls take one to four, and a default-made
// value per unused slot costs as much as the call itself.
class ArgBuffer {
 public:
  // count picks the storage for the whole life of the buffer: up to 4 values inline, otherwise the
  // heap. Push must not be called more than count times, because the inline path has no bounds
  // check.
  explicit ArgBuffer(size_t count) : count_(count) {
    if (count_ > kInline) heap_.reserve(count_);
  }
  ~ArgBuffer() {
    // Only the first built_ places hold a Value; the rest is raw memory, for instance when
    // evaluating an argument threw. The vector cleans up after itself.
    if (count_ <= kInline) std::destroy_n(Inline(), built_);
  }
  // A bytewise copy of the storage would end in two buffers destroying the same values.
  ArgBuffer(const ArgBuffer&) = delete;
  ArgBuffer& operator=(const ArgBuffer&) = delete;
  void Push(Value&& v) {
    if (count_ <= kInline) {
      new (Inline() + built_) Value(std::move(v));
    } else {
      heap_.push_back(std::move(v));
    }
    // Raised after construction, so a constructor that throws leaves nothing to destroy at this
    // place.
    built_++;
  }
  std::span<const Value> Args() const {
    return count_ <= kInline ? std::span<const Value>(Inline(), built_) : std::span<const Value>(heap_);
  }

 private:
  static constexpr size_t kInline = 4;
  Value* Inline() { return std::launder(reinterpret_cast<Value*>(storage_)); }
  const Value* Inline() const { return std::launder(reinterpret_cast<const Value*>(storage_)); }
  size_t count_;
  size_t built_ = 0;
  alignas(Value) unsigned char storage_[kInline * sizeof(Value)];
  std::vector<Value> heap_;
};

Value EvalCall(const Node& n, Frame& f) {
  ArgBuffer argv(n.args.size());
  // All arguments are evaluated, even after one gave an error; CallFunction then picks the
  // leftmost error.
  for (const auto& a : n.args) argv.Push(Eval(*a, f));
  return CallFunction(n, argv.Args());
}

// && and || over a chain of operands, folded left to right as the nested pairs would
// be: the first operand that decides wins, even over an error in another; otherwise
// the first error; both operands bool leaves the left one.
Value Logic(const Node& n, Frame& f, bool is_and) {
  Value acc = Eval(*n.args[0], f);
  // Only false decides an && and only true decides an ||, which in both cases is a bool different
  // from is_and.
  if (acc.kind() == Value::Kind::Bool && acc.AsBool() != is_and) return acc;
  for (size_t i = 1; i < n.args.size(); i++) {
    Value r = Eval(*n.args[i], f);
    if (r.kind() == Value::Kind::Bool && r.AsBool() != is_and) return r;
    if (acc.kind() == Value::Kind::Bool && r.kind() == Value::Kind::Bool) continue;
    // The first error stays, but the loop goes on because a later operand may still decide.
    if (acc.IsError()) continue;
    if (r.IsError()) {
      acc = std::move(r);
      continue;
    }
    // At least one side is not a bool and neither is an error: 1 && true ends here, while 1 &&
    // false has already returned false above.
    acc = Value::NoSuchOverload(is_and ? "_&&_" : "_||_");
  }
  return acc;
}

Value EvalComprehension(const Node& n, Frame& f) {
  Value range = Eval(*n.args[0], f);
  if (range.IsError()) return range;
  if (range.kind() != Value::Kind::List && range.kind() != Value::Kind::Map) {
    return Value::Err("expression of type '" + std::string(KindTypeName(range)) +
                      "' cannot be the range of a comprehension");
  }
  f.slots[n.accu_slot] = Eval(*n.args[1], f);
  // Handles one item and returns false to end the loop; whatever the accumulator slot holds at
  // that point is the outcome.
  auto step = [&](const Value& item) -> bool {
    if (++f.iterations > kMaxIterations) {
      f.slots[n.accu_slot] = Value::Err("comprehension exceeds the limit of " + std::to_string(kMaxIterations) +
                                        " iterations");
      return false;
    }
    f.slots[n.slot] = item;
    Value c = Eval(*n.args[2], f);
    // Only a real false ends the loop normally. An error in the condition ends it too and takes
    // the accumulator's place, while any other kind of value lets it go on.
    if (c.kind() == Value::Kind::Bool && !c.AsBool()) return false;
    if (c.IsError()) {
      f.slots[n.accu_slot] = c;
      return false;
    }
    // An error from the step is stored like any value and does not end the loop by itself; the
    // next condition decides. The all and exists macros rely on this.
    f.slots[n.accu_slot] = Eval(*n.args[3], f);
    return true;
  };
  if (range.kind() == Value::Kind::List) {
    for (const Value& v : range.AsList()) {
      if (!step(v)) break;
    }
  } else {
    for (const auto& kv : range.AsMap()) {
      if (!step(kv.first)) break;
    }
  }
  // Returned without evaluating the result expression, which could absorb the error. The counter
  // is not reset, so the next step of an enclosing loop fails as well.
  if (f.iterations > kMaxIterations) return f.slots[n.accu_slot];
  Value out = Eval(*n.args[4], f);
  // Drops the last item and the accumulator, which would otherwise live on in the slots until the
  // evaluation ends or they are reused.
  f.slots[n.slot] = Value();
  f.slots[n.accu_slot] = Value();
  return out;
}

[[gnu::noinline]] Value Undeclared(const Node& n) {
  return Value::Err("undeclared reference to '" + n.name + "' (in container '')");
}

// The rarer node kinds live apart from Eval, whose frame every node pays for.
[[gnu::noinline]] Value EvalSelect(const Node& n, Frame& f) {
  Value v = Eval(*n.args[0], f);
  if (v.IsError()) return v;
  // Has differs only in its answer: true or false where Select gives the value or a missing-key
  // error. An error in the operand itself is returned for both.
  const bool has = n.op == Node::Op::Has;
  if (v.kind() == Value::Kind::Map) {
    for (const auto& [k, e] : v.AsMap()) {
      if (k.kind() == Value::Kind::String && k.AsString() == n.name) return has ? Value::Bool(true) : e;
    }
    return has ? Value::Bool(false) : Value::Err("no such key: " + n.name);
  }
  if (v.kind() == Value::Kind::Object) {
    return has ? Value::Bool(v.AsObject().HasField(n.name)) : v.AsObject().Field(n.name);
  }
  return Value::Err("type '" + std::string(KindTypeName(v)) + "' does not support field selection");
}

[[gnu::noinline]] Value EvalList(const Node& n, Frame& f) {
  ValueList out;
  out.reserve(n.args.size());
  // Unlike a call, a list stops at its first error and leaves later elements unevaluated.
  for (const auto& a : n.args) {
    Value v = Eval(*a, f);
    if (v.IsError()) return v;
    out.push_back(std::move(v));
  }
  return Value::List(std::move(out));
}

[[gnu::noinline]] Value EvalMap(const Node& n, Frame& f) {
  ValueMap out;
  out.reserve(n.args.size() / 2);
  for (size_t i = 0; i + 1 < n.args.size(); i += 2) {
    Value k = Eval(*n.args[i], f);
    if (k.IsError()) return k;
    Value v = Eval(*n.args[i + 1], f);
    if (v.IsError()) return v;
    // The value has been evaluated by now, so its error comes before a complaint about the key. A
    // double is no valid key: {1.5: 2} fails here.
    switch (k.kind()) {
      case Value::Kind::Int: case Value::Kind::Uint: case Value::Kind::Bool: case Value::Kind::String: break;
      default: return Value::Err("unsupported key type: " + std::string(KindTypeName(k)));
    }
    // A repeated key is an error; the later entry does not replace the earlier one.
    if (MapFind(out, k)) return Value::Err("Failed with repeated key");
    out.emplace_back(std::move(k), std::move(v));
  }
  return Value::Map(std::move(out));
}

// Errors travel upwards as ordinary values. The recursion goes as deep as the node tree, which the
// parser's height limit bounds for parsed input.
Value Eval(const Node& n, Frame& f) {
  switch (n.op) {
    case Node::Op::Const:
    case Node::Op::Fail: return n.value;
    case Node::Op::Var: {
      const Value* v = f.act.Find(n.name);
      // A missing variable becomes an error value during evaluation, so a branch that is not taken
      // can name one without harm.
      if (!v) return Undeclared(n);
      return *v;
    }
    case Node::Op::Local: return f.slots[n.slot];
    case Node::Op::Select:
    case Node::Op::Has: return EvalSelect(n, f);
    case Node::Op::Call: return n.activation_impl ? n.activation_impl(f.act) : EvalCall(n, f);
    case Node::Op::And: return Logic(n, f, true);
    case Node::Op::Or: return Logic(n, f, false);
    case Node::Op::Cond: {
      Value c = Eval(*n.args[0], f);
      if (c.IsError()) return c;
      if (c.kind() != Value::Kind::Bool) return Value::NoSuchOverload("_?_:_");
      // Only the chosen branch is evaluated, so an error in the other one never appears.
      return Eval(*n.args[c.AsBool() ? 1 : 2], f);
    }
    case Node::Op::NotStrictlyFalse: {
      Value v = Eval(*n.args[0], f);
      // Errors and values that are not bool become true; false stays false.
      return v.kind() == Value::Kind::Bool ? v : Value::Bool(true);
    }
    case Node::Op::List: return EvalList(n, f);
    case Node::Op::Map: return EvalMap(n, f);
    case Node::Op::Comprehension: return EvalComprehension(n, f);
  }
  return Value::Err("internal error: unknown node");
}

}  // namespace

// Works once: Plan comes first, then slots() and TakeFunctions(), which moves the list out. Visit
// returns a node even after a decorator failed, so the recursion needs no checks; Plan then drops
// the tree and returns the first error.
class Planner {
 public:
  Planner(const Env& env, bool optimize) : env_(env), optimize_(optimize) {}

  Result<std::unique_ptr<Node>> Plan(const Expr& e) {
    auto n = Visit(e);
    if (error_) return error_;
    return n;
  }
  int slots() const { return max_slots_; }
  std::vector<std::shared_ptr<const FunctionDecl>> TakeFunctions() { return std::move(functions_); }

 private:
  std::unique_ptr<Node> Make(Node::Op op) {
    auto n = std::make_unique<Node>();
    n->op = op;
    return n;
  }

  // True for a node without arguments, which is how the empty list that map and filter start from
  // becomes a constant. Fail nodes do not count, so their error is left for evaluation.
  static bool AllConst(const Node& n) {
    return std::all_of(n.args.begin(), n.args.end(), [](const auto& a) { return a->op == Node::Op::Const; });
  }

  // Computes a node of constant inputs now, unless that fails.
  void Fold(std::unique_ptr<Node>& n) {
    if (!optimize_ || !AllConst(*n)) return;
    const Activation* none = nullptr;
    struct Empty final : Activation {
      const Value* Find(std::string_view) const override { return nullptr; }
    } empty;
    none = &empty;
    // Null slots are enough, because constant inputs contain no Local node.
    Frame f{*none, nullptr};
    Value v = Eval(*n, f);
    // The node is kept so that the error arises only if evaluation gets there: true ? 1 : 1/0 must
    // still give 1.
    if (v.IsError()) return;
    auto c = Make(Node::Op::Const);
    c->value = std::move(v);
    n = std::move(c);
  }

  std::unique_ptr<Node> Visit(const Expr& e) {
    switch (e.kind) {
      case Expr::Kind::Const: {
        auto n = Make(Node::Op::Const);
        n->value = ConstValue(e.constant);
        return n;
      }
      case Expr::Kind::Ident: {
        // Searched from the innermost scope outwards. Nested macros all name their accumulator
        // kAccuVar, so the inner one must hide the outer.
        for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
          if (it->first == e.name) {
            auto n = Make(Node::Op::Local);
            n->slot = it->second;
            return n;
          }
        }
        std::string_view name = e.name;
        if (!name.empty() && name[0] == '.') name.remove_prefix(1);
        // A declared variable hides a type of the same name; otherwise int or string stands for
        // the type itself, as a constant.
        if (!env_.FindVariable(name) && IsTypeName(name)) {
          auto n = Make(Node::Op::Const);
          n->value = Value::TypeValue(name);
          return n;
        }
        auto n = Make(Node::Op::Var);
        n->name = std::string(name);
        return n;
      }
      case Expr::Kind::Select: {
        auto n = Make(e.test_only ? Node::Op::Has : Node::Op::Select);
        n->name = e.name;
        n->args.push_back(Visit(*e.target));
        return n;
      }
      case Expr::Kind::Call: return Call(e);
      case Expr::Kind::List: {
        auto n = Make(Node::Op::List);
        for (const auto& a : e.args) n->args.push_back(Visit(*a));
        Fold(n);
        return n;
      }
      case Expr::Kind::Map: {
        auto n = Make(Node::Op::Map);
        for (const auto& en : e.entries) {
          n->args.push_back(Visit(*en.key));
          n->args.push_back(Visit(*en.value));
        }
        Fold(n);
        return n;
      }
      case Expr::Kind::Struct: {
        // The error is raised when the node is evaluated, not while planning, and the field values
        // are not planned at all.
        auto n = Make(Node::Op::Fail);
        n->value = Value::Err("unknown type '" + e.name + "'");
        return n;
      }
      case Expr::Kind::Comprehension: {
        auto n = Make(Node::Op::Comprehension);
        // The range and the initial value are planned before the names are pushed, so they see
        // outer scopes only: in x.map(x, x + 1) the first x is the outer one.
        n->args.push_back(Visit(*e.iter_range));
        n->args.push_back(Visit(*e.accu_init));
        const int accu = Push(e.accu_var);
        const int iter = Push(e.iter_var);
        n->args.push_back(Visit(*e.loop_cond));
        n->args.push_back(Visit(*e.loop_step));
        // Removes the iteration variable, which was pushed last, so the result expression sees the
        // accumulator but not the item.
        scopes_.pop_back();
        n->args.push_back(Visit(*e.result));
        scopes_.pop_back();
        n->slot = iter;
        n->accu_slot = accu;
        return n;
      }
    }
    return Make(Node::Op::Const);
  }

  static bool IsTypeName(std::string_view name) {
    static const std::string_view kNames[] = {"int", "uint", "double", "bool", "string", "bytes", "list", "map",
                                              "null_type", "type", "google.protobuf.Timestamp",
                                              "google.protobuf.Duration"};
    return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
  }

  // The slot is the current scope depth, so slots are reused once a scope closes: two
  // comprehensions side by side need 2, and one inside the step of another needs 4. max_slots_
  // keeps the highest need.
  int Push(const std::string& name) {
    const int slot = static_cast<int>(scopes_.size());
    scopes_.emplace_back(name, slot);
    max_slots_ = std::max(max_slots_, slot + 1);
    return slot;
  }

  std::unique_ptr<Node> Call(const Expr& e) {
    // These four have rules of their own: they may skip operands or accept an error as input,
    // which a plain call through CallFunction cannot do.
    Node::Op op = Node::Op::Call;
    if (e.name == "_&&_") op = Node::Op::And;
    else if (e.name == "_||_") op = Node::Op::Or;
    else if (e.name == "_?_:_") op = Node::Op::Cond;
    else if (e.name == "@not_strictly_false") op = Node::Op::NotStrictlyFalse;
    auto n = Make(op);
    n->name = e.name;
    n->member = e.target != nullptr;
    if (e.target) n->args.push_back(Visit(*e.target));
    for (const auto& a : e.args) n->args.push_back(Visit(*a));
    if (op == Node::Op::And || op == Node::Op::Or) {
      // A left-leaning chain (a && b && c) becomes one node of all its operands.
      if (n->args.size() == 2 && n->args[0]->op == op) {
        // For a && b && c the left node already holds a and b, and c is appended to it. Only the
        // left side is merged, so a && (b && c) keeps its inner node.
        std::unique_ptr<Node> left = std::move(n->args[0]);
        left->args.push_back(std::move(n->args[1]));
        return left;
      }
      return n;
    }
    if (op != Node::Op::Call) return n;
    auto decl = env_.FindFunctionShared(e.name);
    // Taken before decl is moved away below. functions_ holds each declaration once, however many
    // calls use it.
    n->fn = decl.get();
    if (decl && std::find(functions_.begin(), functions_.end(), decl) == functions_.end()) {
      functions_.push_back(std::move(decl));
    }
    if (!n->fn) {
      auto fail = Make(Node::Op::Fail);
      fail->value = Value::Err("undeclared reference to '" + e.name + "' (in container '')");
      return fail;
    }
    n->overload_id = e.overload_id;
    // An empty id leaves the choice of overload to CallFunction, by the kinds of the actual
    // arguments.
    if (!e.overload_id.empty()) {
      for (const OverloadDecl& o : n->fn->overloads) {
        if (o.id == e.overload_id && o.impl) n->impl = o.impl;
      }
    }
    // Read now because a decorator may clear fn.
    const bool standard = n->fn->dispatch != nullptr;
    PlanCall call(*n);
    // Decorators run in order on the same node, so each sees the replacements made by those before
    // it.
    for (const Decorator& d : env_.decorators()) {
      if (Error err = d(call)) {
        if (!error_) error_ = err;
        return n;
      }
    }
    if (n->fn && n->fn->dispatch) {
      const Node& c = *n;
      // The receiver is in args, so a member overload must count it as a parameter: s.f(x) needs
      // one with two. This must be set before Fold, which evaluates the call and would otherwise
      // get a missing-overload error from CallFunction.
      n->dispatch_arity_ok = c.fn->variadic ||
                             std::any_of(c.fn->overloads.begin(), c.fn->overloads.end(), [&](const OverloadDecl& o) {
                               return o.member == c.member && o.params.size() == c.args.size();
                             });
    }
    // A call with a bound or replaced implementation stays a call and runs on every evaluation,
    // even if its arguments are constant.
    if (standard && !n->impl && !n->activation_impl) Fold(n);
    return n;
  }

  const Env& env_;
  bool optimize_;
  Error error_;
  // Names in scope with their slots, innermost last.
  std::vector<std::pair<std::string, int>> scopes_;
  int max_slots_ = 0;
  std::vector<std::shared_ptr<const FunctionDecl>> functions_;
};

// Plan must run before slots and functions are taken, since it fills both. Moving the functions
// into the program keeps the raw fn pointers in its nodes valid for as long as it exists.
Result<std::shared_ptr<const Program>> Env::MakeProgram(const Ast& ast, bool optimize) const {
  Planner p(*this, optimize);
  auto root = p.Plan(*ast.root);
  if (!root) return root.error();
  auto prog = std::shared_ptr<Program>(new Program());
  prog->root_ = std::move(*root);
  prog->slots_ = p.slots();
  prog->functions_ = p.TakeFunctions();
  return std::shared_ptr<const Program>(std::move(prog));
}

// Each call has its own slots and iteration count, and the nodes are only read, so evaluations of
// one program do not affect each other through it.
Value Program::Eval(const Activation& act) const {
  if (slots_ == 0) {
    Frame f{act, nullptr};
    return cel::Eval(*root_, f);
  }
  // Each open comprehension takes two slots, so 16 covers eight nested ones without a heap
  // allocation for the slots.
  constexpr int kInline = 16;
  if (slots_ <= kInline) {
    Value slots[kInline];
    Frame f{act, slots};
    return cel::Eval(*root_, f);
  }
  std::vector<Value> slots(static_cast<size_t>(slots_));
  Frame f{act, slots.data()};
  return cel::Eval(*root_, f);
}

}  // namespace cel
