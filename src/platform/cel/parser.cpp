/*
 * Turns source text into an expression tree by recursive descent with one token of lookahead, one
 * method per precedence level, each calling the next tighter one. Named calls end in MakeCall,
 * where a macro may replace them at once, so the finished tree holds comprehensions in place of
 * calls such as all() or map(). The parser and the macro helper draw node ids from one shared
 * counter. The first error is kept and stops the parse: methods test ok() after a sub-parse and
 * unwind. Run consumes the tokens, so it works once per Parser, and it checks the height of the
 * tree last.
 */
#include "platform/cel/parser.h"

#include <set>
#include <utility>

#include "platform/cel/lexer.h"

namespace cel {

// ---- macro helper ----

ExprPtr MacroHelper::New(Expr::Kind k) {
  auto e = std::make_shared<Expr>();
  e->kind = k;
  // The counter starts at 0 and is raised before use, so the first id is 1 and no node has id 0.
  e->id = ++next_id_;
  // Built nodes have no text of their own, so they take the offset of the macro call; for
  // xs.all(...) that is the offset of the dot.
  e->offset = offset_;
  return e;
}

ExprPtr MacroHelper::Ident(std::string name) {
  auto e = New(Expr::Kind::Ident);
  e->name = std::move(name);
  return e;
}

ExprPtr MacroHelper::Call(std::string fn, std::vector<ExprPtr> args) {
  auto e = New(Expr::Kind::Call);
  e->name = std::move(fn);
  e->args = std::move(args);
  return e;
}

ExprPtr MacroHelper::List(std::vector<ExprPtr> elems) {
  auto e = New(Expr::Kind::List);
  e->args = std::move(elems);
  return e;
}

ExprPtr MacroHelper::Map(std::vector<std::pair<ExprPtr, ExprPtr>> entries) {
  auto e = New(Expr::Kind::Map);
  for (auto& [k, v] : entries) {
    Expr::Entry en;
    en.key = std::move(k);
    en.value = std::move(v);
    // Entries draw from the same counter, after the map itself: with the counter at 7, a map of
    // two entries gets id 8 and its entries 9 and 10.
    en.id = ++next_id_;
    en.offset = offset_;
    e->entries.push_back(std::move(en));
  }
  return e;
}

ExprPtr MacroHelper::Const(Constant c) {
  auto e = New(Expr::Kind::Const);
  e->constant = std::move(c);
  return e;
}

// With test_only set, the node asks whether the field is present instead of reading it; the
// planner makes a Has node of it.
ExprPtr MacroHelper::Select(ExprPtr operand, std::string field, bool test_only) {
  auto e = New(Expr::Kind::Select);
  e->target = std::move(operand);
  e->name = std::move(field);
  e->test_only = test_only;
  return e;
}

// The parts run in this order: range, then init into accu_var; for each item cond is tested and
// step gives the new accu_var; result is computed once at the end. A list yields its elements, a
// map its keys.
ExprPtr MacroHelper::Comprehension(std::string iter_var, ExprPtr range, std::string accu_var, ExprPtr init,
                                   ExprPtr cond, ExprPtr step, ExprPtr result) {
  auto e = New(Expr::Kind::Comprehension);
  e->iter_var = std::move(iter_var);
  e->iter_range = std::move(range);
  e->accu_var = std::move(accu_var);
  e->accu_init = std::move(init);
  e->loop_cond = std::move(cond);
  e->loop_step = std::move(step);
  e->result = std::move(result);
  return e;
}

ExprPtr MacroHelper::Fail(std::string message, const Expr* at) {
  // A second failure in the same expansion must not overwrite the first message. MakeCall looks at
  // failed(), because a null result alone means that the call is kept.
  if (!failed_) {
    failed_ = true;
    message_ = std::move(message);
    error_offset_ = at ? at->offset : offset_;
  }
  return nullptr;
}

// ---- standard macros ----

namespace {

Constant BoolConst(bool b) {
  Constant c;
  c.kind = Constant::Kind::Bool;
  c.b = b;
  return c;
}

Constant IntConst(int64_t i) {
  Constant c;
  c.kind = Constant::Kind::Int;
  c.i = i;
  return c;
}

// The name of the iteration variable, or nullptr after reporting the error.
const std::string* IterVar(MacroHelper& h, const ExprPtr& arg) {
  if (arg->kind != Expr::Kind::Ident) {
    h.Fail("argument must be a simple name", arg.get());
    return nullptr;
  }
  // Points into the argument node, so it is valid only while the argument vector keeps that node
  // alive.
  return &arg->name;
}

// Builds a fold over the range with a single accumulator. For [1, 2].all(x, x > 1) it starts as
// true, becomes true && false = false at item 1, and the loop condition then stops the loop before
// item 2. MakeCall has matched two arguments, so both indexes exist.
ExprPtr Quantifier(MacroHelper& h, const ExprPtr& target, std::vector<ExprPtr>& args, int which) {
  const std::string* v = IterVar(h, args[0]);
  if (!v) return nullptr;
  // Makes a new node for each use, so that every occurrence of the accumulator has its own id.
  auto accu = [&] { return h.Ident(kAccuVar); };
  switch (which) {
    case 0:  // all
      // The condition stops the loop only on a real false. An error in the accumulator counts as
      // true there, so the loop goes on and a later false can still win over the error.
      return h.Comprehension(*v, target, kAccuVar, h.Const(BoolConst(true)),
                             h.Call("@not_strictly_false", {accu()}), h.Call("_&&_", {accu(), args[1]}), accu());
    case 1:  // exists
      // The mirror image of all: the accumulator is negated in the condition, so the loop ends
      // once it is true, and an error again lets it go on.
      return h.Comprehension(*v, target, kAccuVar, h.Const(BoolConst(false)),
                             h.Call("@not_strictly_false", {h.Call("!_", {accu()})}),
                             h.Call("_||_", {accu(), args[1]}), accu());
    default:  // exists_one
      // Counts the matches and never stops early, since a second match must still be seen: [1, 2,
      // 2].exists_one(x, x == 2) counts 0, 1, 2, and 2 == 1 is false. An error in the predicate
      // turns the count into an error that later items cannot clear.
      return h.Comprehension(*v, target, kAccuVar, h.Const(IntConst(0)), h.Const(BoolConst(true)),
                             h.Call("_?_:_", {args[1], h.Call("_+_", {accu(), h.Const(IntConst(1))}), accu()}),
                             h.Call("_==_", {accu(), h.Const(IntConst(1))}));
  }
}

// Appends a one-element list per item: [1, 2].map(x, x * 10) goes from [] to [10] to [10, 20].
ExprPtr MapMacro(MacroHelper& h, const ExprPtr& target, std::vector<ExprPtr>& args) {
  const std::string* v = IterVar(h, args[0]);
  if (!v) return nullptr;
  // With three arguments the middle one is a filter, and the transform moves to the last place.
  ExprPtr fn = args.size() == 3 ? args[2] : args[1];
  ExprPtr step = h.Call("_+_", {h.Ident(kAccuVar), h.List({fn})});
  // An item that fails the filter hands the accumulator on unchanged, and its transform is not
  // evaluated.
  if (args.size() == 3) step = h.Call("_?_:_", {args[1], step, h.Ident(kAccuVar)});
  return h.Comprehension(*v, target, kAccuVar, h.List({}), h.Const(BoolConst(true)), step, h.Ident(kAccuVar));
}

// The same fold as map with a filter, but the item itself is appended: [1, 5].filter(x, x > 3)
// stays [] at 1 and becomes [5] at 5. Over a map the result is a list of keys.
ExprPtr FilterMacro(MacroHelper& h, const ExprPtr& target, std::vector<ExprPtr>& args) {
  const std::string* v = IterVar(h, args[0]);
  if (!v) return nullptr;
  ExprPtr step = h.Call("_?_:_", {args[1], h.Call("_+_", {h.Ident(kAccuVar), h.List({h.Ident(*v)})}),
                                  h.Ident(kAccuVar)});
  return h.Comprehension(*v, target, kAccuVar, h.List({}), h.Const(BoolConst(true)), step, h.Ident(kAccuVar));
}

}  // namespace

// Built on the first call and kept for the life of the process, so a Parser may hold a reference
// to it. The argument counts in the table are what make the unchecked args[i] in the expanders
// valid, and map needs two rows because MakeCall matches a count exactly.
const std::vector<Macro>& StandardMacros() {
  static const std::vector<Macro> macros = {
      {"has", 1, false,
       [](MacroHelper& h, const ExprPtr&, std::vector<ExprPtr>& args) -> ExprPtr {
         // The argument must be a field selection, of which only the outermost step becomes a
         // test: has(a.b.c) reads a.b and tests c. A nested has() has already become a test-only
         // selection by now and is refused.
         if (args[0]->kind != Expr::Kind::Select || args[0]->test_only) {
           return h.Fail("invalid argument to has() macro", args[0].get());
         }
         return h.Select(args[0]->target, args[0]->name, true);
       }},
      {"all", 2, true, [](MacroHelper& h, const ExprPtr& t, std::vector<ExprPtr>& a) { return Quantifier(h, t, a, 0); }},
      {"exists", 2, true,
       [](MacroHelper& h, const ExprPtr& t, std::vector<ExprPtr>& a) { return Quantifier(h, t, a, 1); }},
      {"exists_one", 2, true,
       [](MacroHelper& h, const ExprPtr& t, std::vector<ExprPtr>& a) { return Quantifier(h, t, a, 2); }},
      {"map", 2, true, MapMacro},
      {"map", 3, true, MapMacro},
      {"filter", 2, true, FilterMacro},
  };
  return macros;
}

// ---- parser ----

namespace {

// Words that cannot start an expression. The operator "in" is listed too, but Relation takes it
// before Primary could see it. Names after a dot are not looked up here, so a.package is a valid
// selection.
const std::set<std::string_view>& Reserved() {
  static const std::set<std::string_view> words = {"as", "in", "break",  "const",   "continue", "else",
                                                   "for",    "function", "if",    "import",   "let",
                                                   "loop",   "package", "namespace", "return", "var",
                                                   "void",   "while"};
  return words;
}

// Holds a view of the source and a reference to the macros, so both must outlive it. A parse
// method expects tok_ on the first token of its construct and leaves it on the first token after.
// After an error the returned tree may be null or partial, so ok() comes before any use of it.
class Parser {
 public:
  Parser(std::string_view src, const std::vector<Macro>& macros) : src_(src), lex_(src), macros_(macros) {
    Advance();
  }

  Result<ExprPtr> Run() {
    ExprPtr e = Expression();
    // Expression stops at the first token it cannot use, so leftover input shows up here: "1 2"
    // fails at the 2.
    if (ok() && tok_.kind != Token::Kind::End) Error(tok_.offset, "Syntax error: extraneous input '" + Text() + "'");
    if (!ok()) return errors::New(error_);
    // Height needs its own check because operator chains and macros add levels that nesting_ does
    // not count: a sum of 101 ones has a nesting of 1 but a height of 101.
    if (Depth(e) > kMaxTreeDepth) {
      return errors::New("<input>:1:1: expression nesting exceeds the limit of " + std::to_string(kMaxTreeDepth));
    }
    return e;
  }

 private:
  bool ok() const { return error_.empty(); }

  void Error(int32_t offset, const std::string& msg) {
    // The prefix keeps error_ non-empty even when msg is empty, and non-empty is what ok() tests.
    if (error_.empty()) error_ = "<input>:" + Position(src_, offset) + ": " + msg;
  }

  std::string Text() const {
    if (tok_.kind == Token::Kind::End) return "<EOF>";
    return std::string(tok_.text);
  }

  void Advance() {
    tok_ = lex_.Next();
    // The lexer's message is recorded as soon as the token is read, so it wins over any syntax
    // error the caller would report for the same token.
    if (tok_.kind == Token::Kind::Error) Error(tok_.offset, tok_.value);
  }

  bool IsOp(std::string_view op) const { return tok_.kind == Token::Kind::Op && tok_.text == op; }

  // True means that op was there and has been consumed. Reading the token after it may still have
  // set an error, so true does not imply ok().
  bool Expect(std::string_view op) {
    if (!IsOp(op)) {
      Error(tok_.offset, "Syntax error: mismatched input '" + Text() + "' expecting '" + std::string(op) + "'");
      return false;
    }
    Advance();
    return true;
  }

  ExprPtr New(Expr::Kind k, int32_t offset) {
    auto e = std::make_shared<Expr>();
    e->kind = k;
    e->id = ++next_id_;
    e->offset = offset;
    return e;
  }

  ExprPtr Call(std::string fn, std::vector<ExprPtr> args, int32_t offset) {
    auto e = New(Expr::Kind::Call, offset);
    e->name = std::move(fn);
    e->args = std::move(args);
    return e;
  }

  // Iterative, so that a long left-leaning chain cannot overflow the stack here.
  static int Depth(const ExprPtr& root) {
    // Each entry is a node with its depth, the root being 1. A null root gives 0, and a node
    // reachable by two paths is measured on both.
    std::vector<std::pair<const Expr*, int>> stack{{root.get(), 1}};
    int max = 0;
    while (!stack.empty()) {
      const Expr* e = stack.back().first;
      const int d = stack.back().second;
      stack.pop_back();
      if (!e) continue;
      if (d > max) max = d;
      // One node beyond the limit settles the matter, so the rest of the tree is not walked.
      if (d > kMaxTreeDepth) return d;
      auto push = [&](const ExprPtr& c) {
        if (c) stack.emplace_back(c.get(), d + 1);
      };
      push(e->target);
      for (const auto& a : e->args) push(a);
      for (const auto& en : e->entries) {
        push(en.key);
        push(en.value);
      }
      push(e->iter_range);
      push(e->accu_init);
      push(e->loop_cond);
      push(e->loop_step);
      push(e->result);
    }
    return max;
  }

  // Counts a level until the scope ends, early returns included. Only Expression compares the
  // count with the limit, so a list costs two levels, its own guard and the Expression inside:
  // [[1]] reaches 5, while ((1)) reaches 3.
  struct NestGuard {
    Parser& p;
    explicit NestGuard(Parser& parser) : p(parser) { p.nesting_++; }
    ~NestGuard() { p.nesting_--; }
  };

  // The else branch recurses, so a ? b : c ? d : e groups as a ? b : (c ? d : e), and each further
  // link holds one more nesting level. The middle part is only an Or, so a conditional there needs
  // parentheses.
  ExprPtr Expression() {
    NestGuard g(*this);
    if (nesting_ > kMaxNesting) {
      Error(tok_.offset, "expression nesting exceeds the limit of " + std::to_string(kMaxNesting));
      return nullptr;
    }
    ExprPtr cond = Or();
    if (!ok() || !IsOp("?")) return cond;
    const int32_t off = tok_.offset;
    Advance();
    ExprPtr a = Or();
    if (!ok() || !Expect(":")) return nullptr;
    ExprPtr b = Expression();
    if (!ok()) return nullptr;
    return Call("_?_:_", {cond, a, b}, off);
  }

  // Groups to the left: a || b || c becomes (a || b) || c, the shape that the planner flattens
  // into one node.
  ExprPtr Or() {
    ExprPtr left = And();
    while (ok() && IsOp("||")) {
      const int32_t off = tok_.offset;
      Advance();
      ExprPtr right = And();
      if (!ok()) return nullptr;
      left = Call("_||_", {left, right}, off);
    }
    return left;
  }

  ExprPtr And() {
    ExprPtr left = Relation();
    while (ok() && IsOp("&&")) {
      const int32_t off = tok_.offset;
      Advance();
      ExprPtr right = Relation();
      if (!ok()) return nullptr;
      left = Call("_&&_", {left, right}, off);
    }
    return left;
  }

  // Relations share one level and group to the left, so a < b == c is (a < b) == c. The lexer
  // gives "in" as an identifier, which is why it is compared by text and not with IsOp.
  ExprPtr Relation() {
    ExprPtr left = Addition();
    for (;;) {
      if (!ok()) return nullptr;
      std::string fn;
      if (IsOp("<")) fn = "_<_";
      else if (IsOp("<=")) fn = "_<=_";
      else if (IsOp(">")) fn = "_>_";
      else if (IsOp(">=")) fn = "_>=_";
      else if (IsOp("==")) fn = "_==_";
      else if (IsOp("!=")) fn = "_!=_";
      else if (tok_.kind == Token::Kind::Ident && tok_.text == "in") fn = "@in";
      else return left;
      const int32_t off = tok_.offset;
      Advance();
      ExprPtr right = Addition();
      if (!ok()) return nullptr;
      left = Call(fn, {left, right}, off);
    }
  }

  ExprPtr Addition() {
    ExprPtr left = Multiplication();
    while (ok() && (IsOp("+") || IsOp("-"))) {
      // The name must be chosen before Advance, which overwrites tok_.
      std::string fn = IsOp("+") ? "_+_" : "_-_";
      const int32_t off = tok_.offset;
      Advance();
      ExprPtr right = Multiplication();
      if (!ok()) return nullptr;
      left = Call(fn, {left, right}, off);
    }
    return left;
  }

  ExprPtr Multiplication() {
    ExprPtr left = Unary();
    while (ok() && (IsOp("*") || IsOp("/") || IsOp("%"))) {
      std::string fn = IsOp("*") ? "_*_" : (IsOp("/") ? "_/_" : "_%_");
      const int32_t off = tok_.offset;
      Advance();
      ExprPtr right = Unary();
      if (!ok()) return nullptr;
      left = Call(fn, {left, right}, off);
    }
    return left;
  }

  // Counts a run of one repeated sign in a loop, then wraps the operand that many times, so a long
  // run takes no recursion. The operand comes from Member, which takes no sign, so a mixed run
  // such as !-x is a syntax error.
  ExprPtr Unary() {
    if (IsOp("!") || IsOp("-")) {
      const std::string op(tok_.text);
      const int32_t off = tok_.offset;
      int count = 0;
      while (IsOp(op)) {
        count++;
        Advance();
      }
      // Each sign becomes a level of the tree, so a run above the height limit is refused before
      // its nodes are built.
      if (count > kMaxTreeDepth) {
        Error(off, "expression nesting exceeds the limit of " + std::to_string(kMaxTreeDepth));
        return nullptr;
      }
      ExprPtr operand;
      // A minus directly before a number literal makes a negative literal (so that the
      // smallest int can be written).
      if (op == "-" && (tok_.kind == Token::Kind::Int || tok_.kind == Token::Kind::Double)) {
        auto lit = New(Expr::Kind::Const, off);
        if (tok_.kind == Token::Kind::Int) {
          lit->constant.kind = Constant::Kind::Int;
          lit->constant.i = static_cast<int64_t>(0 - tok_.u);
        } else {
          lit->constant.kind = Constant::Kind::Double;
          lit->constant.d = -tok_.d;
        }
        Advance();
        // One minus now belongs to the literal: --5 leaves a count of 1 and gives the negation of
        // -5. Suffixes bind to the signed literal as well, whereas in -x.f() the minus applies
        // last, to the result of the call.
        count--;
        operand = MemberSuffix(lit);
      } else {
        operand = Member();
      }
      if (!ok()) return nullptr;
      const std::string fn = op == "!" ? "!_" : "-_";
      for (int i = 0; i < count; i++) operand = Call(fn, {operand}, off);
      return operand;
    }
    return Member();
  }

  ExprPtr Member() {
    ExprPtr e = Primary();
    if (!ok()) return nullptr;
    return MemberSuffix(e);
  }

  // Each turn wraps what has been built so far, so a.b[0].c becomes ((a.b)[0]).c. The loop keeps
  // long chains off the stack, and Run limits their height afterwards.
  ExprPtr MemberSuffix(ExprPtr e) {
    for (;;) {
      if (!ok()) return nullptr;
      if (IsOp(".")) {
        const int32_t off = tok_.offset;
        Advance();
        // A quoted name can only be a field: a parenthesis after it does not make a call.
        if (tok_.kind == Token::Kind::QuotedIdent) {
          auto sel = New(Expr::Kind::Select, off);
          sel->target = e;
          sel->name = std::string(tok_.text);
          Advance();
          e = sel;
          continue;
        }
        if (tok_.kind != Token::Kind::Ident) {
          Error(tok_.offset, "Syntax error: mismatched input '" + Text() + "' expecting IDENTIFIER");
          return nullptr;
        }
        std::string name(tok_.text);
        Advance();
        if (IsOp("(")) {
          Advance();
          std::vector<ExprPtr> args = ExprList(")");
          if (!ok() || !Expect(")")) return nullptr;
          e = MakeCall(std::move(name), e, std::move(args), off);
          // MakeCall gives null only after a macro reported an error, which is recorded by then.
          if (!e) return nullptr;
        } else {
          auto sel = New(Expr::Kind::Select, off);
          sel->target = e;
          sel->name = std::move(name);
          e = sel;
        }
      } else if (IsOp("[")) {
        const int32_t off = tok_.offset;
        Advance();
        ExprPtr idx = Expression();
        if (!ok() || !Expect("]")) return nullptr;
        e = Call("_[_]", {e, idx}, off);
      } else {
        return e;
      }
    }
  }

  // Leaves the closing token for the caller to consume. It accepts an empty list and f(a,); after
  // an error it returns what it has, so callers test ok() first.
  std::vector<ExprPtr> ExprList(std::string_view close) {
    std::vector<ExprPtr> out;
    if (IsOp(close)) return out;
    for (;;) {
      ExprPtr e = Expression();
      if (!ok()) return out;
      out.push_back(e);
      if (!IsOp(",")) return out;
      Advance();
      if (IsOp(close)) return out;  // trailing comma
    }
  }

  // The first macro that agrees in name, call style and argument count may replace the call. With
  // the standard set, t.has(x) stays a plain call because has takes no receiver, and so does
  // .has(x), whose name keeps its dot.
  ExprPtr MakeCall(std::string fn, ExprPtr target, std::vector<ExprPtr> args, int32_t off) {
    for (const Macro& m : macros_) {
      if (m.name != fn || m.receiver != (target != nullptr)) continue;
      if (m.argc >= 0 && static_cast<size_t>(m.argc) != args.size()) continue;
      MacroHelper h(next_id_, off);
      ExprPtr out = m.expand(h, target, args);
      if (h.failed()) {
        Error(h.error_offset(), h.message());
        return nullptr;
      }
      if (out) return out;
      // The expander declined, so the call is kept as written and no further macro is tried. Ids
      // that it drew are not given back.
      break;
    }
    auto e = New(Expr::Kind::Call, off);
    e->name = std::move(fn);
    e->target = std::move(target);
    e->args = std::move(args);
    return e;
  }

  ExprPtr Primary() {
    const int32_t off = tok_.offset;
    switch (tok_.kind) {
      case Token::Kind::Int:
      case Token::Kind::Uint:
      case Token::Kind::Double:
      case Token::Kind::String:
      case Token::Kind::Bytes: {
        auto e = New(Expr::Kind::Const, off);
        Constant& c = e->constant;
        if (tok_.kind == Token::Kind::Int) {
          if (tok_.overflow) {
            Error(off, "invalid int literal");
            return nullptr;
          }
          c.kind = Constant::Kind::Int;
          c.i = static_cast<int64_t>(tok_.u);
        } else if (tok_.kind == Token::Kind::Uint) {
          c.kind = Constant::Kind::Uint;
          c.u = tok_.u;
        } else if (tok_.kind == Token::Kind::Double) {
          c.kind = Constant::Kind::Double;
          c.d = tok_.d;
        } else {
          c.kind = tok_.kind == Token::Kind::String ? Constant::Kind::String : Constant::Kind::Bytes;
          c.s = std::move(tok_.value);
        }
        Advance();
        return e;
      }
      case Token::Kind::Ident:
        return IdentOrCall(false);
      case Token::Kind::Op:
        break;
      default:
        // End comes here, and so does an Error token, whose own message has been recorded already
        // and stays.
        Error(off, "Syntax error: mismatched input '" + Text() + "' expecting an expression");
        return nullptr;
    }
    if (IsOp(".")) {
      Advance();
      if (tok_.kind != Token::Kind::Ident) {
        Error(tok_.offset, "Syntax error: mismatched input '" + Text() + "' expecting IDENTIFIER");
        return nullptr;
      }
      return IdentOrCall(true);
    }
    if (IsOp("(")) {
      Advance();
      ExprPtr e = Expression();
      if (!ok() || !Expect(")")) return nullptr;
      // Parentheses leave no node; they show only in the shape of the tree.
      return e;
    }
    if (IsOp("[")) {
      NestGuard g(*this);
      Advance();
      auto e = New(Expr::Kind::List, off);
      e->args = ExprList("]");
      if (!ok() || !Expect("]")) return nullptr;
      return e;
    }
    if (IsOp("{")) {
      NestGuard g(*this);
      Advance();
      auto e = New(Expr::Kind::Map, off);
      while (ok() && !IsOp("}")) {
        Expr::Entry en;
        en.offset = tok_.offset;
        en.key = Expression();
        if (!ok()) return nullptr;
        // Ids follow the reading order: the nodes of the key, the entry, then the nodes of the
        // value.
        en.id = ++next_id_;
        en.offset = tok_.offset;
        if (!Expect(":")) return nullptr;
        en.value = Expression();
        if (!ok()) return nullptr;
        e->entries.push_back(std::move(en));
        // A comma just before the brace is accepted, because the loop condition then sees the
        // brace and ends.
        if (!IsOp(",")) break;
        Advance();
      }
      if (!ok() || !Expect("}")) return nullptr;
      return e;
    }
    Error(off, "Syntax error: mismatched input '" + Text() + "' expecting an expression");
    return nullptr;
  }

  // leading_dot says that the caller consumed a dot, which is kept in the name. As ".x" differs
  // from "x", the planner does not match it to a comprehension variable x and, after dropping the
  // dot, looks for the variable outside.
  ExprPtr IdentOrCall(bool leading_dot) {
    const int32_t off = tok_.offset;
    std::string name(tok_.text);
    if (Reserved().count(name)) {
      Error(off, "Syntax error: reserved identifier: " + name);
      return nullptr;
    }
    Advance();
    // After a dot these words are ordinary names, so .true is an identifier and not a constant.
    if (!leading_dot) {
      if (name == "true" || name == "false") {
        auto e = New(Expr::Kind::Const, off);
        e->constant.kind = Constant::Kind::Bool;
        e->constant.b = name == "true";
        return e;
      }
      if (name == "null") {
        auto e = New(Expr::Kind::Const, off);
        e->constant.kind = Constant::Kind::Null;
        return e;
      }
    }
    if (leading_dot) name = "." + name;
    if (IsOp("(")) {
      NestGuard g(*this);
      Advance();
      std::vector<ExprPtr> args = ExprList(")");
      if (!ok() || !Expect(")")) return nullptr;
      return MakeCall(std::move(name), nullptr, std::move(args), off);
    }
    // A message construction: qualified name followed by braces.
    if (IsOp("{")) return Struct(std::move(name), off);
    auto e = New(Expr::Kind::Ident, off);
    e->name = std::move(name);
    return e;
  }

  // Starts on the opening brace. Entries carry field_name and leave key null, unlike those of a
  // map, so tree walks must expect a null key. Field names are not checked against the reserved
  // words.
  ExprPtr Struct(std::string name, int32_t off) {
    NestGuard g(*this);
    Advance();
    auto e = New(Expr::Kind::Struct, off);
    e->name = std::move(name);
    while (ok() && !IsOp("}")) {
      Expr::Entry en;
      en.offset = tok_.offset;
      if (tok_.kind != Token::Kind::Ident) {
        Error(tok_.offset, "Syntax error: mismatched input '" + Text() + "' expecting IDENTIFIER");
        return nullptr;
      }
      en.field_name = std::string(tok_.text);
      en.id = ++next_id_;
      Advance();
      if (!Expect(":")) return nullptr;
      en.value = Expression();
      if (!ok()) return nullptr;
      e->entries.push_back(std::move(en));
      if (!IsOp(",")) break;
      Advance();
    }
    if (!ok() || !Expect("}")) return nullptr;
    return e;
  }

  std::string_view src_;
  Lexer lex_;
  const std::vector<Macro>& macros_;
  Token tok_;
  std::string error_;
  // The last id handed out; MacroHelper raises it through a reference.
  int64_t next_id_ = 0;
  int nesting_ = 0;
};

}  // namespace

// Given macros replace the standard ones instead of adding to them, so an empty vector turns
// expansion off.
Result<ExprPtr> Parse(std::string_view src, const ParseOptions& opts) {
  Parser p(src, opts.macros ? *opts.macros : StandardMacros());
  return p.Run();
}

}  // namespace cel
