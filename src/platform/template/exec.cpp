// Template sets and their execution.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/template/builtins.h"
#include "platform/template/template.h"
#include "platform/template/tree.h"
#include "platform/text/format.h"

namespace tmpl {

// What a field lookup on a map gives when the key is missing: Default yields Invalid, Zero a
// default Value, and Error ends the execution.
enum class MissingKey { Default, Zero, Error };

// The definitions, functions, delimiters and options behind a Template, which holds them by shared
// pointer. A running State reads this same object, not a snapshot of it.
struct Common {
  std::map<std::string, std::shared_ptr<const Tree>, std::less<>> trees;
  FuncMap funcs;
  // Not owned: the map passed to SharedFuncs has to outlive its use here.
  const FuncMap* shared = nullptr;  // looked up after funcs
  std::string left = "{{";
  std::string right = "}}";
  MissingKey missing = MissingKey::Default;

  // Own functions win over shared ones, and both win over the built-ins, so a caller can replace a
  // built-in by registering its name.
  const Function* FindFunction(std::string_view name) const {
    if (auto it = funcs.find(name); it != funcs.end()) return &it->second;
    if (shared) {
      if (auto it = shared->find(name); it != shared->end()) return &it->second;
    }
    const FuncMap& b = Builtins();
    if (auto it = b.find(name); it != b.end()) return &it->second;
    return nullptr;
  }
};

Template::Template(std::string name) : name_(std::move(name)), common_(std::make_shared<Common>()) {}

// An empty string restores the default delimiter. Only later Parse calls see the change, since
// Parse copies both delimiters into its options.
Template& Template::Delims(std::string left, std::string right) {
  common_->left = left.empty() ? "{{" : std::move(left);
  common_->right = right.empty() ? "}}" : std::move(right);
  return *this;
}

Template& Template::Funcs(const FuncMap& funcs) {
  for (const auto& [k, f] : funcs) common_->funcs.insert_or_assign(k, f);
  return *this;
}

Template& Template::SharedFuncs(const FuncMap& funcs) {
  common_->shared = &funcs;
  return *this;
}

Error Template::Option(std::string_view option) {
  if (option == "missingkey=default" || option == "missingkey=invalid") common_->missing = MissingKey::Default;
  else if (option == "missingkey=zero") common_->missing = MissingKey::Zero;
  else if (option == "missingkey=error") common_->missing = MissingKey::Error;
  else return errors::New("unrecognized option: " + std::string(option));
  return {};
}

// Touches trees only after the whole text has parsed, so a failed Parse leaves the set as it was.
// One text can define several templates, and each is merged by name.
Error Template::Parse(std::string_view text) {
  ParseOptions opts;
  opts.left = common_->left;
  opts.right = common_->right;
  const Common* c = common_.get();
  // Asks the function tables as they are during this call, so a function has to be registered
  // before Parse to be found.
  opts.has_function = [c](std::string_view name) { return c->FindFunction(name) != nullptr; };
  Result<ParseResult> r = ParseText(name_, text, opts);
  if (!r.ok()) return r.error();
  for (auto& [name, tree] : r->trees) {
    auto it = common_->trees.find(name);
    // An empty definition does not replace one with content; in the other cases the new definition
    // wins.
    if (it != common_->trees.end() && !IsEmptyTree(it->second->root.get()) && IsEmptyTree(tree->root.get())) continue;
    common_->trees.insert_or_assign(name, std::move(tree));
  }
  return {};
}

bool Template::Defined(std::string_view name) const { return common_->trees.contains(name); }

namespace {

// Break and Continue are not errors: Walk returns normally and leaves the mark in flow_ until the
// nearest WalkRange resets it.
enum class Flow { Normal, Break, Continue };

// One execution of one tree. Walk handles statements and appends to out_, the Eval methods compute
// values, and a nested template call gets a State of its own with the same set and output but
// fresh variables. Errors are passed up at once, and text written before one stays in out_.
class State {
 public:
  State(const Common& c, std::string& out, const Tree* tree, int depth)
      : c_(c), out_(out), tree_(tree), depth_(depth) {}

  Error Run(const Value& dot) {
    // $ lies at the bottom of the variable stack and keeps the starting data even where with or
    // range changes dot.
    vars_.emplace_back("$", dot);
    return Walk(dot, *tree_->root);
  }

 private:
  Error At(const Node& n, const std::string& msg, Error cause = {}) {
    std::string where = tree_->Location(n.pos);
    std::string snippet(tree_->Snippet(n));
    std::string full = "template: " + where + ": executing \"" + tree_->name + "\" at <" + snippet + ">: " + msg;
    if (cause) return Error::Make(std::move(full), {std::move(cause)});
    return errors::New(std::move(full));
  }

  Error Walk(const Value& dot, const Node& n) {
    switch (n.kind) {
      case NodeKind::List:
        for (const auto& c : n.children) {
          if (Error e = Walk(dot, *c)) return e;
          // Skips the rest of this list; enclosing lists do the same until the range is reached.
          if (flow_ != Flow::Normal) return {};
        }
        return {};
      case NodeKind::Text: out_ += n.text; return {};
      case NodeKind::Action: {
        Result<Value> v = EvalPipeline(dot, *n.pipe, true);
        if (!v.ok()) return v.error();
        // An action that declares or assigns a variable prints nothing.
        if (n.pipe->decl.empty()) Print(*v);
        return {};
      }
      case NodeKind::If:
      case NodeKind::With: {
        // Taken before the pipeline runs, so that a variable declared in it is visible in both
        // branches and gone afterwards.
        std::size_t mark = vars_.size();
        Result<Value> v = EvalPipeline(dot, *n.pipe, true);
        if (!v.ok()) return v.error();
        Error e;
        if (v->Truth()) {
          // with moves dot to the tested value in this branch only; the else branch keeps the
          // outer dot.
          e = Walk(n.kind == NodeKind::With ? *v : dot, *n.list);
        } else if (n.else_list) {
          e = Walk(dot, *n.else_list);
        }
        vars_.resize(mark);
        return e;
      }
      case NodeKind::Range: return WalkRange(dot, n);
      case NodeKind::Template: return WalkTemplate(dot, n);
      case NodeKind::Break: flow_ = Flow::Break; return {};
      case NodeKind::Continue: flow_ = Flow::Continue; return {};
      default: return At(n, "unknown node");
    }
  }

  // Runs the body once per element with dot set to that element. An int n counts from 0 to n - 1,
  // with key and element the same number, so range 3 gives 0, 1, 2. Nil and Invalid count as empty
  // and lead to the else list.
  Error WalkRange(const Value& dot, const Node& n) {
    std::size_t mark = vars_.size();
    // set_vars is false because the loop variables take single elements, set by the lambda below,
    // and not the whole collection.
    Result<Value> vr = EvalPipeline(dot, *n.pipe, false);
    if (!vr.ok()) return vr.error();
    Value v = *vr;
    if (v.kind() == Kind::Object && v.AsObject()) v = v.AsObject()->Underlying();
    const std::vector<std::string>& decl = n.pipe->decl;
    bool any = false;
    auto one = [&](const Value& key, const Value& elem) -> Error {
      any = true;
      if (decl.size() == 1) SetVar(decl[0], elem, n.pipe->is_assign);
      if (decl.size() == 2) {
        SetVar(decl[0], key, n.pipe->is_assign);
        SetVar(decl[1], elem, n.pipe->is_assign);
      }
      Error e = Walk(elem, *n.list);
      // Drops what the body declared. Each pass pushes its declared loop variables anew, and
      // lookup starts from the back, so the body sees the latest: with two of them, the second
      // pass grows the stack to mark + 4 and this cuts it back to mark + 2. Assigned variables
      // live further down, so no room is kept for them.
      vars_.resize(mark + (n.pipe->is_assign ? 0 : decl.size()));
      return e;
    };
    Error e;
    switch (v.kind()) {
      case Kind::List: {
        List items = v.AsList();  // a copy: the body may change the list
        for (std::size_t i = 0; i < items.size(); ++i) {
          if ((e = one(Value(static_cast<int64_t>(i)), items[i]))) break;
          if (flow_ == Flow::Break) break;
          flow_ = Flow::Normal;
        }
        break;
      }
      case Kind::Map: {
        Map items = v.AsMap();
        for (const auto& [k, elem] : items) {
          if ((e = one(Value(k), elem))) break;
          if (flow_ == Flow::Break) break;
          flow_ = Flow::Normal;
        }
        break;
      }
      case Kind::Int: {
        for (int64_t i = 0; i < v.AsInt(); ++i) {
          if ((e = one(Value(i), Value(i)))) break;
          if (flow_ == Flow::Break) break;
          flow_ = Flow::Normal;
        }
        break;
      }
      case Kind::Nil:
      case Kind::Invalid: break;
      default: e = At(n, "range can't iterate over " + v.String());
    }
    // A break or continue ends with its own loop and must not reach an outer range. The reset
    // comes before the else list, whose own break does belong to the outer range.
    flow_ = Flow::Normal;
    vars_.resize(mark);
    if (e) return e;
    if (!any && n.else_list) return Walk(dot, *n.else_list);
    return {};
  }

  Error WalkTemplate(const Value& dot, const Node& n) {
    auto it = c_.trees.find(n.text);
    if (it == c_.trees.end()) return At(n, "template: no such template \"" + n.text + "\"");
    // The outermost State has depth 0, so a limit of 3 would allow depths 0, 1 and 2. Templates
    // that call themselves without end stop here with an error.
    if (depth_ + 1 >= MaxExecDepth) {
      return At(n, "exceeded maximum template depth (" + std::to_string(MaxExecDepth) + ")");
    }
    // Without a pipeline the called template gets a default Value as dot, not the caller's dot.
    Value next_dot;
    if (n.pipe) {
      Result<Value> v = EvalPipeline(dot, *n.pipe, true);
      if (!v.ok()) return v.error();
      next_dot = *v;
    }
    std::shared_ptr<const Tree> tree = it->second;  // stays alive if a definition replaces it
    State sub(c_, out_, tree.get(), depth_ + 1);
    return sub.Run(next_dot);
  }

  void Print(const Value& v) {
    if (v.kind() == Kind::Nil || v.kind() == Kind::Invalid) {
      out_ += "<no value>";
      return;
    }
    if (v.kind() == Kind::String) {
      out_ += v.AsString();
      return;
    }
    v.Format(out_, text::Spec{});
  }

  void SetVar(const std::string& name, const Value& v, bool assign) {
    if (assign) {
      // Searches from the innermost variable outwards, so an assignment in a nested block changes
      // the outer variable and survives the block. A name that is not found is declared instead.
      for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
        if (it->first == name) {
          it->second = v;
          return;
        }
      }
    }
    vars_.emplace_back(name, v);
  }

  // Runs the commands from left to right, handing each result to the next as its last argument.
  // final is an optional so that a nil result still counts as an argument, while the first command
  // gets none.
  Result<Value> EvalPipeline(const Value& dot, const Node& pipe, bool set_vars) {
    std::optional<Value> final;
    for (const auto& cmd : pipe.children) {
      Result<Value> v = EvalCommand(dot, *cmd, final);
      if (!v.ok()) return v.error();
      final = *std::move(v);
    }
    Value result = final ? *final : Value();
    // Sets the first variable only; a pair of variables is handled by WalkRange.
    if (set_vars && !pipe.decl.empty()) SetVar(pipe.decl[0], result, pipe.is_assign);
    return result;
  }

  Result<Value> EvalCommand(const Value& dot, const Node& cmd, const std::optional<Value>& final) {
    // A command must have at least one child: the first decides what is evaluated, the rest are
    // its arguments.
    const Node& first = *cmd.children[0];
    std::span<const std::unique_ptr<Node>> args(cmd.children.data() + 1, cmd.children.size() - 1);
    switch (first.kind) {
      case NodeKind::Field: return EvalFieldChain(dot, dot, cmd, first.fields, 0, args, final);
      case NodeKind::Variable: {
        Result<Value> v = Variable(first);
        if (!v.ok()) return v.error();
        // fields[0] is the variable's own name, so a size of 1 means a bare variable, and the
        // field chain below starts at 1.
        if (first.fields.size() == 1) {
          if (!args.empty() || final) return At(cmd, "can't give argument to non-function " + first.fields[0]);
          return v;
        }
        return EvalFieldChain(dot, *v, cmd, first.fields, 1, args, final);
      }
      case NodeKind::Chain: {
        Result<Value> v = EvalPipeline(dot, *first.pipe, false);
        if (!v.ok()) return v.error();
        return EvalFieldChain(dot, *v, cmd, first.fields, 0, args, final);
      }
      case NodeKind::Identifier: return EvalFunction(dot, first.text, cmd, args, final);
      default:
        if (!args.empty() || final) {
          return At(cmd, "can't give argument to non-function " + std::string(tree_->Snippet(first)));
        }
        return EvalArg(dot, first);
    }
  }

  Result<Value> Variable(const Node& n) {
    // From the back, so an inner declaration hides an outer one of the same name.
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->first == n.fields[0]) return it->second;
    }
    return At(n, "undefined variable: " + n.fields[0]);
  }

  Result<std::vector<Value>> EvalArgs(const Value& dot, std::span<const std::unique_ptr<Node>> args,
                                      const std::optional<Value>& final) {
    std::vector<Value> out;
    out.reserve(args.size() + 1);
    for (const auto& a : args) {
      Result<Value> v = EvalArg(dot, *a);
      if (!v.ok()) return v.error();
      out.push_back(*std::move(v));
    }
    // The piped value goes last: 5 | printf "%d" is called as printf "%d" 5.
    if (final) out.push_back(*final);
    return out;
  }

  Result<Value> EvalArg(const Value& dot, const Node& n) {
    switch (n.kind) {
      case NodeKind::Dot: return dot;
      case NodeKind::Nil: return Value();
      case NodeKind::Bool:
      case NodeKind::Number:
      case NodeKind::String: return n.constant;
      case NodeKind::Field: return EvalFieldChain(dot, dot, n, n.fields, 0, {}, std::nullopt);
      case NodeKind::Variable: {
        Result<Value> v = Variable(n);
        if (!v.ok() || n.fields.size() == 1) return v;
        return EvalFieldChain(dot, *v, n, n.fields, 1, {}, std::nullopt);
      }
      case NodeKind::Chain: {
        Result<Value> v = EvalPipeline(dot, *n.pipe, false);
        if (!v.ok()) return v.error();
        return EvalFieldChain(dot, *v, n, n.fields, 0, {}, std::nullopt);
      }
      case NodeKind::Pipe: {
        // Variables declared inside a parenthesised pipeline end with it.
        std::size_t mark = vars_.size();
        Result<Value> v = EvalPipeline(dot, n, true);
        vars_.resize(mark);
        return v;
      }
      case NodeKind::Identifier: return EvalFunction(dot, n.text, n, {}, std::nullopt);
      default: return At(n, "can't handle argument");
    }
  }

  // Follows the fields one by one, each looked up in the result of the one before. Only the last
  // can take arguments: in .A.B 1, A is read with none and B gets the 1.
  Result<Value> EvalFieldChain(const Value& dot, Value receiver, const Node& at, const std::vector<std::string>& fields,
                               std::size_t from, std::span<const std::unique_ptr<Node>> args,
                               const std::optional<Value>& final) {
    for (std::size_t i = from; i < fields.size(); ++i) {
      bool last = i + 1 == fields.size();
      Result<Value> v = EvalField(dot, receiver, at, fields[i], last ? args : std::span<const std::unique_ptr<Node>>{},
                                  last ? final : std::nullopt);
      if (!v.ok()) return v.error();
      receiver = *std::move(v);
    }
    return receiver;
  }

  Result<Value> EvalField(const Value& dot, const Value& receiver, const Node& at, const std::string& name,
                          std::span<const std::unique_ptr<Node>> args, const std::optional<Value>& final) {
    bool has_args = !args.empty() || final.has_value();
    switch (receiver.kind()) {
      case Kind::Object: {
        Result<std::vector<Value>> av = EvalArgs(dot, args, final);
        if (!av.ok()) return av.error();
        // There are two levels of failure: an empty optional means no such member, while an error
        // inside it means the member was found but failed.
        std::optional<Result<Value>> r = receiver.AsObject()->Member(name, *av);
        if (!r) return At(at, "can't evaluate field " + name + " in type " + receiver.TypeName());
        if (!r->ok()) return At(at, "error calling " + name + ": " + r->error().Message(), r->error());
        return *std::move(*r);
      }
      case Kind::Map: {
        if (has_args) return At(at, name + " is not a method but has arguments");
        const Map& m = receiver.AsMap();
        if (auto it = m.find(name); it != m.end()) return it->second;
        switch (c_.missing) {
          // Invalid prints as <no value>, but a further field on it fails: if the map has no a,
          // .a.b ends in the nil pointer error below.
          case MissingKey::Default: return Value::Invalid();
          case MissingKey::Zero: return Value();
          case MissingKey::Error: return At(at, "map has no entry for key \"" + name + "\"");
        }
        return Value();
      }
      case Kind::Nil:
      case Kind::Invalid: return At(at, "nil pointer evaluating interface {}." + name);
      default: return At(at, "can't evaluate field " + name + " in type " + receiver.TypeName());
    }
  }

  Result<Value> EvalFunction(const Value& dot, const std::string& name, const Node& at,
                             std::span<const std::unique_ptr<Node>> args, const std::optional<Value>& final) {
    const Function* fn = c_.FindFunction(name);
    if (fn == nullptr) return At(at, "\"" + name + "\" is not a defined function");
    // Compared by address, not by name, so a registered function that replaces and or or has its
    // arguments all evaluated before the call, like other functions.
    if (fn == &Builtins().at("and") || fn == &Builtins().at("or")) {
      return EvalAndOr(dot, fn == &Builtins().at("and"), at, args, final);
    }
    Result<std::vector<Value>> av = EvalArgs(dot, args, final);
    if (!av.ok()) return av.error();
    return CallFunction(name, *fn, *av, at);
  }

  Result<Value> CallFunction(const std::string& name, const Function& fn, const std::vector<Value>& args,
                             const Node& at) {
    int n = static_cast<int>(args.size());
    // Checked before the call because function bodies may read their required arguments without
    // testing the count.
    if (n < fn.min_args || (fn.max_args >= 0 && n > fn.max_args)) {
      // Limits of 2 and 2 give "2", 1 and -1 give "at least 1", and 1 and 3 give "1 to 3".
      std::string want = fn.max_args == fn.min_args ? std::to_string(fn.min_args)
                         : fn.max_args < 0          ? "at least " + std::to_string(fn.min_args)
                                                    : std::to_string(fn.min_args) + " to " + std::to_string(fn.max_args);
      return At(at, "wrong number of args for " + name + ": want " + want + " got " + std::to_string(n));
    }
    Result<Value> r = fn.fn(args);
    if (!r.ok()) return At(at, "error calling " + name + ": " + r.error().Message(), r.error());
    return r;
  }

  // and/or stop at the first argument that decides the result.
  Result<Value> EvalAndOr(const Value& dot, bool is_and, const Node& at, std::span<const std::unique_ptr<Node>> args,
                          const std::optional<Value>& final) {
    // A piped value counts as the last argument, though it has been evaluated already.
    std::size_t total = args.size() + (final ? 1 : 0);
    if (total == 0) return At(at, std::string("wrong number of args for ") + (is_and ? "and" : "or") + ": want at least 1 got 0");
    Value v;
    for (std::size_t i = 0; i < total; ++i) {
      if (i < args.size()) {
        Result<Value> r = EvalArg(dot, *args[i]);
        if (!r.ok()) return r.error();
        v = *std::move(r);
      } else {
        v = *final;
      }
      // and stops at the first false value, or at the first true one. Later arguments are not
      // evaluated, so their errors do not arise; if none decides, the last value is the result.
      if (v.Truth() != is_and) return v;
    }
    return v;
  }

  // The set, the output and the tree are borrowed and have to outlive the State.
  const Common& c_;
  std::string& out_;
  const Tree* tree_;
  int depth_;
  // A stack with the innermost variable last; a block ends by shrinking it to the size noted on
  // entry.
  std::vector<std::pair<std::string, Value>> vars_;
  Flow flow_ = Flow::Normal;
};

}  // namespace

Error Template::Execute(std::string& out, const Value& data) const { return ExecuteTemplate(out, name_, data); }

Error Template::ExecuteTemplate(std::string& out, std::string_view name, const Value& data) const {
  auto it = common_->trees.find(name);
  if (it == common_->trees.end()) {
    // A Template's own name has no tree until a Parse defines it, hence the separate message.
    if (name == name_) return errors::New("template: " + std::string(name) + ": \"" + std::string(name) + "\" is an incomplete or empty template");
    return errors::New("template: no template \"" + std::string(name) + "\" associated with template \"" + name_ + "\"");
  }
  // Holding a reference keeps the tree alive even if a Parse during the run replaces its
  // definition.
  std::shared_ptr<const Tree> tree = it->second;
  State s(*common_, out, tree.get(), 0);
  return s.Run(data);
}

}  // namespace tmpl
