// Lexing and parsing of template text into trees.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/template/template.h"
#include "platform/template/tree.h"
#include "platform/text/format.h"
#include "platform/text/unquote.h"

namespace tmpl {

std::string Tree::Location(std::size_t pos) const {
  int line = 1;
  std::size_t line_start = 0;
  const std::string& s = *source;
  for (std::size_t i = 0; i < pos && i < s.size(); ++i) {
    if (s[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return name + ":" + std::to_string(line) + ":" + std::to_string(pos - line_start);
}

// Gives the source text of a node with surrounding whitespace removed. A node whose end does not
// lie past its pos, or lies beyond the source, gives an empty view. The view points into *source
// and is valid only while that string lives.
std::string_view Tree::Snippet(const Node& n) const {
  if (n.end <= n.pos || n.end > source->size()) return {};
  std::string_view s(*source);
  // ParseCommand sets end to the start of the token after the command, so the range can include
  // the spaces before a "|" or delimiter; the loops below strip them.
  s = s.substr(n.pos, n.end - n.pos);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  return s;
}

// A tree is empty when it holds nothing but whitespace text: null, blank text, or a list made only
// of such nodes, an empty list included. Other kinds count as content, even an action that would
// print nothing. AddTree uses this to decide whether a later definition may replace an earlier
// one.
bool IsEmptyTree(const Node* n) {
  if (n == nullptr) return true;
  switch (n->kind) {
    case NodeKind::List:
      return std::all_of(n->children.begin(), n->children.end(), [](const auto& c) { return IsEmptyTree(c.get()); });
    case NodeKind::Text:
      return std::all_of(n->text.begin(), n->text.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
    default: return false;
  }
}

namespace {

// Keywords such as if, range and end have no kind of their own: they arrive as Identifier and
// ParseList picks them out by their text.
enum class Tok { Field, Variable, Dot, Identifier, String, Char, Number, LeftParen, RightParen, Pipe, Declare, Assign,
                 Comma, RightDelim, Bool, Nil };

// One lexical unit of an action. Literals stay raw here, with quotes and escapes, and are
// converted only when a node is built or a template name is read.
struct Token {
  Tok kind;
  // Byte offset of the token in the source; for a trimming " -}}" it is that of the whitespace
  // before the dash.
  std::size_t pos;
  std::string text;                 // raw text
  // A RightParen fills this too, with the chain that touches it: ").a.b" gives [a, b].
  std::vector<std::string> fields;  // Field: names; Variable: [name, fields...]
  // Lets ParseCommand accept "f .x" but reject "f.x".
  bool space_before = false;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Bytes from 0x80 up count as name characters, so a UTF-8 name is taken whole without decoding it.
bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || static_cast<unsigned char>(c) >= 0x80; }

// Recursive-descent parser that lexes on demand with one token of lookahead. ReadText works
// straight from i_, so no token may be pending when it runs; this holds because an action is left
// only after its right delimiter has been consumed.
class Parser {
 public:
  // The text is copied once and the trees share that copy. s_ views *src_, so src_ must stay
  // declared before s_ for the initialization order to work.
  Parser(std::string_view name, std::string_view text, const ParseOptions& opts)
      : name_(name), src_(std::make_shared<const std::string>(text)), s_(*src_), opts_(opts) {}

  // Parses the whole text as one list. ParseList leaves stop empty only at the end of the text;
  // "end" or "else" at this level has nothing open to close and is an error. The result is moved
  // out of the members, so a parser can run only once.
  Result<ParseResult> Run() {
    auto tree = std::make_shared<Tree>();
    tree->name = name_;
    tree->source = src_;
    auto root = std::make_unique<Node>();
    root->kind = NodeKind::List;
    // Top level: definitions allowed, no {{end}}.
    while (true) {
      std::string_view stop;
      if (Error e = ParseList(*root, /*top=*/true, stop)) return e;
      if (stop.empty()) break;
      return Fail(action_pos_, "unexpected {{" + std::string(stop) + "}}");
    }
    tree->root = std::move(root);
    if (err_) return err_;
    result_.trees[name_] = std::move(tree);
    return std::move(result_);
  }

 private:
  // --- errors
  Error Fail(std::size_t pos, const std::string& msg) {
    int line = 1;
    for (std::size_t i = 0; i < pos && i < s_.size(); ++i) line += s_[i] == '\n';
    // Only the first failure is kept, and later calls return it unchanged, so a caller further out
    // can't cover up the original cause.
    if (!err_) err_ = errors::New("template: " + current_name_() + ":" + std::to_string(line) + ": " + msg);
    return err_;
  }
  std::string current_name_() const { return name_; }

  // --- text and delimiters

  // Reads text up to the next action; appends a Text node. Returns false at the end.
  bool ReadText(Node& list) {
    std::size_t at = s_.find(opts_.left, i_);
    std::size_t text_end = at == std::string_view::npos ? s_.size() : at;
    std::string_view text = s_.substr(i_, text_end - i_);
    bool trim_left = false;
    if (at != std::string_view::npos) {
      std::size_t after = at + opts_.left.size();
      // The dash trims only when whitespace follows it: "{{- 3}}" trims the text before it, while
      // "{{-3}}" is the number -3.
      if (after + 1 < s_.size() && s_[after] == '-' && IsSpace(s_[after + 1])) {
        trim_left = true;
      }
    }
    // Set by the previous action's closing " -}}". It is cleared even when this stretch of text is
    // empty, so it affects only the text directly after that action.
    if (trim_right_pending_) {
      while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
      trim_right_pending_ = false;
    }
    if (trim_left) {
      while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
    }
    // Text that was trimmed away completely leaves no node.
    if (!text.empty()) {
      auto n = std::make_unique<Node>();
      n->kind = NodeKind::Text;
      n->pos = i_;
      n->text = std::string(text);
      list.children.push_back(std::move(n));
    }
    if (at == std::string_view::npos) {
      i_ = s_.size();
      return false;
    }
    // Remembered for the Action node's pos and for errors such as "unclosed action", which should
    // point at the opening delimiter.
    action_pos_ = at;
    i_ = at + opts_.left.size();
    if (trim_left) i_ += 2;
    return true;
  }

  // After the left delimiter: skips a comment action; true when one was skipped.
  Result<bool> SkipComment() {
    std::size_t j = i_;
    if (s_.substr(j, 2) != "/*") return false;
    std::size_t close = s_.find("*/", j + 2);
    if (close == std::string_view::npos) return Fail(j, "unclosed comment");
    std::size_t k = close + 2;
    bool trim = false;
    if (s_.substr(k, 2 + opts_.right.size()) == " -" + opts_.right) {
      trim = true;
      k += 2;
    }
    if (s_.substr(k, opts_.right.size()) != opts_.right) return Fail(j, "comment ends before closing delimiter");
    i_ = k + opts_.right.size();
    if (trim) trim_right_pending_ = true;
    return true;
  }

  // --- tokens inside an action

  Result<Token> Next() {
    // A peeked token has already been lexed and i_ stands behind it, so it has to be handed out
    // before any new one.
    if (peeked_) {
      Token t = std::move(*peeked_);
      peeked_.reset();
      return t;
    }
    return Lex();
  }
  Result<const Token*> Peek() {
    // The pointer returned aims into peeked_ and is no longer usable after Next, so callers copy
    // what they need first.
    if (!peeked_) {
      Result<Token> t = Lex();
      if (!t.ok()) return t.error();
      peeked_ = std::move(*t);
    }
    return &*peeked_;
  }

  // Reads the token at i_ and moves i_ past it. Newlines count as whitespace, so an action may
  // span lines, but running out of source before the right delimiter is an error.
  Result<Token> Lex() {
    bool space = false;
    while (i_ < s_.size()) {
      // " -}}" trims the following text.
      if (IsSpace(s_[i_]) && s_.substr(i_ + 1, 1 + opts_.right.size()) == "-" + opts_.right) {
        std::size_t p = i_;
        i_ += 2 + opts_.right.size();
        // Acted on by the next ReadText, which strips the whitespace that follows the action.
        trim_right_pending_ = true;
        return Token{Tok::RightDelim, p, "", {}, true};
      }
      if (!IsSpace(s_[i_])) break;
      space = true;
      ++i_;
    }
    if (i_ >= s_.size()) return Fail(action_pos_, "unclosed action");
    std::size_t p = i_;
    // Tested before the single characters, so the delimiter wins over a token that starts the same
    // way. A dash without whitespace before it is not a trim marker: "{{x-}}" fails on the "-".
    if (s_.substr(i_, opts_.right.size()) == opts_.right) {
      i_ += opts_.right.size();
      return Token{Tok::RightDelim, p, "", {}, space};
    }
    char c = s_[i_];
    Token t{Tok::Nil, p, "", {}, space};
    // Takes ".name" links for as long as they touch, so ".a.b" gives [a, b]. A dot without a name
    // character behind it is left for the next token.
    auto read_fields = [&](std::vector<std::string>& out) {
      while (i_ < s_.size() && s_[i_] == '.' && i_ + 1 < s_.size() && IsAlnum(s_[i_ + 1])) {
        std::size_t b = ++i_;
        while (i_ < s_.size() && IsAlnum(s_[i_])) ++i_;
        out.emplace_back(s_.substr(b, i_ - b));
      }
    };
    if (c == '.') {
      // A dot has three readings: ".name" starts a field chain, ".5" is a number, and otherwise it
      // is the bare dot.
      if (i_ + 1 < s_.size() && IsAlnum(s_[i_ + 1]) && !std::isdigit(static_cast<unsigned char>(s_[i_ + 1]))) {
        t.kind = Tok::Field;
        read_fields(t.fields);
      } else if (i_ + 1 < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_ + 1]))) {
        return LexNumber(t);
      } else {
        ++i_;
        t.kind = Tok::Dot;
      }
    } else if (c == '$') {
      std::size_t b = i_++;
      while (i_ < s_.size() && IsAlnum(s_[i_])) ++i_;
      t.kind = Tok::Variable;
      // The "$" is part of the stored name, so a bare "$" matches the entry that vars_ starts
      // with.
      t.fields.emplace_back(s_.substr(b, i_ - b));
      read_fields(t.fields);
    } else if (c == '"' || c == '`' || c == '\'') {
      std::size_t j = i_ + 1;
      while (j < s_.size() && s_[j] != c) {
        // Steps over the escaped character, so that an escaped quote does not end the literal.
        // Between backquotes, backslashes and newlines are ordinary characters.
        if (c != '`' && s_[j] == '\\') ++j;
        else if (c != '`' && s_[j] == '\n') return Fail(p, "unterminated quoted string");
        ++j;
      }
      if (j >= s_.size()) return Fail(p, c == '`' ? "unterminated raw quoted string" : "unterminated quoted string");
      // The quotes stay in, because text::Unquote is given the whole literal.
      t.text = std::string(s_.substr(i_, j + 1 - i_));
      i_ = j + 1;
      t.kind = c == '\'' ? Tok::Char : Tok::String;
    } else if (std::isdigit(static_cast<unsigned char>(c)) ||
               ((c == '-' || c == '+') && i_ + 1 < s_.size() &&
                (std::isdigit(static_cast<unsigned char>(s_[i_ + 1])) || s_[i_ + 1] == '.'))) {
      return LexNumber(t);
    } else if (IsAlnum(c)) {
      std::size_t b = i_;
      while (i_ < s_.size() && IsAlnum(s_[i_])) ++i_;
      t.text = std::string(s_.substr(b, i_ - b));
      if (t.text == "true" || t.text == "false") t.kind = Tok::Bool;
      else if (t.text == "nil") t.kind = Tok::Nil;
      else t.kind = Tok::Identifier;
    } else if (c == '(') {
      ++i_;
      t.kind = Tok::LeftParen;
    } else if (c == ')') {
      ++i_;
      t.kind = Tok::RightParen;
      // A field chain right after ")" applies to the parenthesized value.
      read_fields(t.fields);
    } else if (c == '|') {
      ++i_;
      t.kind = Tok::Pipe;
    } else if (c == ':' && i_ + 1 < s_.size() && s_[i_ + 1] == '=') {
      i_ += 2;
      t.kind = Tok::Declare;
    } else if (c == '=') {
      ++i_;
      t.kind = Tok::Assign;
    } else if (c == ',') {
      ++i_;
      t.kind = Tok::Comma;
    } else {
      return Fail(p, "unexpected \"" + std::string(1, c) + "\" in command");
    }
    return t;
  }

  // Takes a generous run of characters and leaves the checking to NumberValue, so "12ab" is one
  // bad number and not two tokens. A sign inside the run is accepted only after an exponent
  // letter: "1e-3" is one token, while "1-3" breaks off after the 1.
  Result<Token> LexNumber(Token t) {
    std::size_t b = i_;
    if (s_[i_] == '+' || s_[i_] == '-') ++i_;
    while (i_ < s_.size() && (IsAlnum(s_[i_]) || s_[i_] == '.' ||
                              ((s_[i_] == '+' || s_[i_] == '-') && (s_[i_ - 1] == 'e' || s_[i_ - 1] == 'E' ||
                                                                    s_[i_ - 1] == 'p' || s_[i_ - 1] == 'P')))) {
      ++i_;
    }
    t.kind = Tok::Number;
    t.text = std::string(s_.substr(b, i_ - b));
    return t;
  }

  // Text without a dot or exponent is read as an integer, and text with one by strtod. "1_000"
  // gives 1000, "0x1F" gives 31 and "017" gives 15, since a leading zero means octal; "08" is
  // rejected because 8 is no octal digit; "1e3" gives the double 1000.
  Result<Value> NumberValue(const Token& t) {
    std::string s;
    for (char c : t.text) {
      if (c != '_') s += c;
    }
    bool neg = false;
    std::string_view v = s;
    if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
      neg = v[0] == '-';
      v.remove_prefix(1);
    }
    int base = 10;
    if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) base = 16;
    else if (v.size() > 2 && v[0] == '0' && (v[1] == 'o' || v[1] == 'O')) base = 8;
    else if (v.size() > 2 && v[0] == '0' && (v[1] == 'b' || v[1] == 'B')) base = 2;
    if (base != 10) v.remove_prefix(2);
    else if (v.size() > 1 && v[0] == '0' && v.find_first_of(".eE") == std::string_view::npos) base = 8;
    // In hexadecimal "e" is a digit, so only a dot or "p" marks a floating-point number there.
    if (v.find_first_of(base == 16 ? ".pP" : ".eE") == std::string_view::npos) {
      uint64_t u = 0;
      auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), u, base);
      // The magnitude is parsed unsigned, and its limit is one higher with a minus sign, which
      // lets -9223372036854775808 through. Negating as 0 - u stays in unsigned arithmetic and
      // avoids signed overflow.
      if (ec == std::errc() && ptr == v.data() + v.size() && u <= static_cast<uint64_t>(INT64_MAX) + (neg ? 1 : 0)) {
        return Value(static_cast<int64_t>(neg ? 0 - u : u));
      }
      if (ec != std::errc::result_out_of_range) return Fail(t.pos, "bad number syntax: \"" + t.text + "\"");
    }
    char* endp = nullptr;
    std::string digits(s);
    double d = std::strtod(digits.c_str(), &endp);
    // strtod must have used up the whole text; "1.2.3" stops at the second dot and is rejected.
    if (endp != digits.c_str() + digits.size()) return Fail(t.pos, "bad number syntax: \"" + t.text + "\"");
    return Value(d);
  }

  // --- lists and control structures

  // Parses items into list until a control keyword that ends it ("end", "else"), which
  // is returned in stop (the action consumed up to the keyword), or the end of text.
  Error ParseList(Node& list, bool top, std::string_view& stop) {
    // Callers take an empty stop to mean that the text ran out, so a value from an earlier call
    // must not survive.
    stop = {};
    while (true) {
      if (!ReadText(list)) return {};
      Result<bool> comment = SkipComment();
      if (!comment.ok()) return comment.error();
      if (*comment) continue;
      Result<const Token*> first = Peek();
      if (!first.ok()) return first.error();
      // A copy, because Next empties the slot that first points into.
      const Token t = **first;
      if (t.kind == Tok::Identifier) {
        const std::string kw = t.text;
        if (kw == "end" || kw == "else") {
          // The view refers to a string literal and not to kw, which is gone once this function
          // returns.
          stop = kw == "end" ? "end" : "else";
          (void)Next();
          return {};
        }
        if (kw == "define") {
          // Definitions are accepted only in the outermost list, not inside a control structure or
          // another definition.
          if (!top) return Fail(t.pos, "unexpected <define> in command");
          (void)Next();
          // Adds no node to the list; the parsed body goes into result_ under its own name.
          if (Error e = ParseDefine()) return e;
          continue;
        }
        if (kw == "if" || kw == "range" || kw == "with") {
          (void)Next();
          Result<std::unique_ptr<Node>> n = ParseControl(kw, t.pos);
          if (!n.ok()) return n.error();
          list.children.push_back(std::move(*n));
          continue;
        }
        if (kw == "template" || kw == "block") {
          (void)Next();
          Result<std::unique_ptr<Node>> n = ParseTemplate(kw == "block", t.pos);
          if (!n.ok()) return n.error();
          list.children.push_back(std::move(*n));
          continue;
        }
        if (kw == "break" || kw == "continue") {
          std::size_t p = t.pos;
          (void)Next();
          if (range_depth_ == 0) return Fail(p, "{{" + kw + "}} outside {{range}}");
          Result<Token> close = Next();
          if (!close.ok()) return close.error();
          if (close->kind != Tok::RightDelim) return Fail(p, "unexpected token in {{" + kw + "}}");
          auto n = std::make_unique<Node>();
          n->kind = kw == "break" ? NodeKind::Break : NodeKind::Continue;
          n->pos = p;
          list.children.push_back(std::move(n));
          continue;
        }
      }
      // Whatever is not a keyword is a plain action. Its first token is still in peeked_, where
      // ParsePipeline picks it up.
      auto action = std::make_unique<Node>();
      action->kind = NodeKind::Action;
      action->pos = action_pos_;
      Result<std::unique_ptr<Node>> pipe = ParsePipeline("command", /*allow_decl=*/true, /*range=*/false);
      if (!pipe.ok()) return pipe.error();
      action->pipe = std::move(*pipe);
      // ParsePipeline has consumed the right delimiter, so pos to end spans the action with both
      // delimiters.
      action->end = i_;
      list.children.push_back(std::move(action));
    }
  }

  // Reads the quoted name and the body up to {{end}}, then hands both to AddTree.
  Error ParseDefine() {
    Result<Token> name = Next();
    if (!name.ok()) return name.error();
    if (name->kind != Tok::String) return Fail(name->pos, "name of template in define must be a string");
    Result<std::string> n = text::Unquote(name->text);
    if (!n.ok()) return Fail(name->pos, "bad string syntax: " + name->text);
    Result<Token> close = Next();
    if (!close.ok()) return close.error();
    if (close->kind != Tok::RightDelim) return Fail(close->pos, "unexpected token in define clause");
    auto body = std::make_unique<Node>();
    body->kind = NodeKind::List;
    std::string_view stop;
    std::vector<std::string> saved = std::move(vars_);
    // The body becomes a tree of its own, so it sees only "$" and none of the variables around it.
    // The saved list is put back before the error check, on failure too.
    vars_ = {"$"};
    Error e = Nested([&] { return ParseList(*body, false, stop); });
    vars_ = std::move(saved);
    if (e) return e;
    // ParseList can also stop at {{else}} or the end of the text, and neither may close a
    // definition.
    if (stop != "end") return Fail(i_, stop.empty() ? "unexpected EOF" : "unexpected {{else}} in define");
    if (Error ce = ExpectClose("end")) return ce;
    return AddTree(*n, std::move(body));
  }

  // Stores a tree under its name. The last definition wins, except that an empty one never
  // replaces one with content: after {{define "a"}}x{{end}}, a blank definition of "a" is dropped
  // without an error.
  Error AddTree(const std::string& name, std::unique_ptr<Node> body) {
    auto tree = std::make_shared<Tree>();
    tree->name = name;
    tree->source = src_;
    tree->root = std::move(body);
    auto it = result_.trees.find(name);
    if (it != result_.trees.end() && !IsEmptyTree(it->second->root.get()) && IsEmptyTree(tree->root.get())) return {};
    result_.trees[name] = std::move(tree);
    return {};
  }

  template <typename F>
  Error Nested(F f) {
    // Nested lists, else-if links and parentheses recurse through here, so overly deep input ends
    // in an error instead of using up the call stack. The depth goes down again on failure as
    // well.
    if (++depth_ > MaxParseDepth) {
      --depth_;
      return Fail(i_, "max nesting depth exceeded");
    }
    Error e = f();
    --depth_;
    return e;
  }

  // After the keyword of if, range or with (else-if chains come here too).
  Result<std::unique_ptr<Node>> ParseControl(const std::string& kw, std::size_t pos) {
    auto n = std::make_unique<Node>();
    n->kind = kw == "if" ? NodeKind::If : kw == "range" ? NodeKind::Range : NodeKind::With;
    n->pos = pos;
    // Marks the scope before the header is parsed, so that variables declared there, as in {{if $x
    // := f}}, disappear together with those of the body.
    std::size_t vars_mark = vars_.size();
    Result<std::unique_ptr<Node>> pipe = ParsePipeline(kw, true, kw == "range");
    if (!pipe.ok()) return pipe.error();
    n->pipe = std::move(*pipe);
    // Covers the header only; the body and the {{end}} lie beyond it.
    n->end = i_;
    n->list = std::make_unique<Node>();
    n->list->kind = NodeKind::List;
    std::string_view stop;
    if (kw == "range") ++range_depth_;
    Error e = Nested([&] { return ParseList(*n->list, false, stop); });
    // Lowered before the else list is parsed, so a {{break}} there is accepted only when another
    // range encloses this one.
    if (kw == "range") --range_depth_;
    if (e) return e;
    if (stop.empty()) return Fail(i_, "unexpected EOF");
    if (stop == "else") {
      n->else_list = std::make_unique<Node>();
      n->else_list->kind = NodeKind::List;
      Result<const Token*> next = Peek();
      if (!next.ok()) return next.error();
      // Works only with the same keyword: "else if" inside if, "else with" inside with. Other
      // words after else fail below as an unexpected token.
      if ((kw == "if" || kw == "with") && (*next)->kind == Tok::Identifier && (*next)->text == kw) {
        // "else if" / "else with": a nested construct that shares the {{end}}.
        std::size_t p = (*next)->pos;
        (void)Next();
        std::unique_ptr<Node> inner;
        Error ie = Nested([&]() -> Error {
          Result<std::unique_ptr<Node>> r = ParseControl(kw, p);
          if (!r.ok()) return r.error();
          inner = std::move(*r);
          return {};
        });
        if (ie) return ie;
        // {{if a}}x{{else if b}}y{{end}} becomes an If whose else list holds a second If. That
        // inner construct has already consumed the shared {{end}}, so there is no ExpectClose on
        // this path.
        n->else_list->children.push_back(std::move(inner));
        vars_.resize(vars_mark);
        return n;
      }
      Result<Token> close = Next();
      if (!close.ok()) return close.error();
      if (close->kind != Tok::RightDelim) return Fail(close->pos, "unexpected token in {{else}}");
      if (Error ee = Nested([&] { return ParseList(*n->else_list, false, stop); })) return ee;
      if (stop != "end") return Fail(i_, stop.empty() ? "unexpected EOF" : "expected end; found {{else}}");
    }
    if (Error ce = ExpectClose("end")) return ce;
    vars_.resize(vars_mark);
    return n;
  }

  // ParseList consumes just the closing keyword. This takes the right delimiter after it, which
  // leaves i_ at plain text again.
  Error ExpectClose(const std::string& what) {
    Result<Token> close = Next();
    if (!close.ok()) return close.error();
    if (close->kind != Tok::RightDelim) return Fail(close->pos, "unexpected token in {{" + what + "}}");
    return {};
  }

  // Both forms leave a Template node that refers to the name. A block also parses a body up to its
  // {{end}} and registers it under that name, so it defines a template and uses it in the same
  // place.
  Result<std::unique_ptr<Node>> ParseTemplate(bool block, std::size_t pos) {
    Result<Token> name = Next();
    if (!name.ok()) return name.error();
    if (name->kind != Tok::String) {
      return Fail(name->pos, std::string("unexpected token in ") + (block ? "block" : "template") + " clause");
    }
    Result<std::string> tname = text::Unquote(name->text);
    if (!tname.ok()) return Fail(name->pos, "bad string syntax: " + name->text);
    auto n = std::make_unique<Node>();
    n->kind = NodeKind::Template;
    n->pos = pos;
    n->text = *tname;
    Result<const Token*> next = Peek();
    if (!next.ok()) return next.error();
    // Without an argument n->pipe stays null. Both branches consume the right delimiter.
    if ((*next)->kind != Tok::RightDelim) {
      Result<std::unique_ptr<Node>> pipe = ParsePipeline(block ? "block" : "template", false, false);
      if (!pipe.ok()) return pipe.error();
      n->pipe = std::move(*pipe);
    } else {
      (void)Next();
    }
    n->end = i_;
    if (block) {
      auto body = std::make_unique<Node>();
      body->kind = NodeKind::List;
      std::string_view stop;
      std::size_t vars_mark = vars_.size();
      std::vector<std::string> saved = std::move(vars_);
      // The argument above could still use the surrounding variables; the body is a separate tree
      // and starts with "$" alone.
      vars_ = {"$"};
      Error e = Nested([&] { return ParseList(*body, false, stop); });
      vars_ = std::move(saved);
      vars_.resize(vars_mark);
      if (e) return e;
      if (stop != "end") return Fail(i_, stop.empty() ? "unexpected EOF" : "unexpected {{else}} in block");
      if (Error ce = ExpectClose("end")) return ce;
      if (Error ae = AddTree(*tname, std::move(body))) return ae;
    }
    return n;
  }

  // --- pipelines

  // Reads a pipeline up to the right delimiter (consumed) or, inside parentheses, to ")".
  Result<std::unique_ptr<Node>> ParsePipeline(const std::string& context, bool allow_decl, bool range,
                                              bool in_paren = false) {
    auto pipe = std::make_unique<Node>();
    pipe->kind = NodeKind::Pipe;
    Result<const Token*> first = Peek();
    if (!first.ok()) return first.error();
    pipe->pos = (*first)->pos;
    // A variable without a field chain may open a declaration or assignment, which only the token
    // after it can tell. Next empties peeked_, so the tokens that follow can be lexed directly.
    if (allow_decl && (*first)->kind == Tok::Variable && (*first)->fields.size() == 1) {
      // Look ahead for ":=", "=" or "," after the variable.
      std::size_t save_i = i_;
      bool save_trim = trim_right_pending_;
      Token var = *Next();
      Result<Token> op = Lex();
      if (!op.ok()) return op.error();
      if (op->kind == Tok::Declare || op->kind == Tok::Assign) {
        pipe->decl.push_back(var.fields[0]);
        pipe->is_assign = op->kind == Tok::Assign;
      } else if (op->kind == Tok::Comma && range) {
        // The two-variable form, as in {{range $i, $v := .Items}}. Outside a range header the
        // comma falls through to the rewind below.
        Result<Token> var2 = Lex();
        if (!var2.ok()) return var2.error();
        Result<Token> op2 = Lex();
        if (!op2.ok()) return op2.error();
        if (var2->kind != Tok::Variable || var2->fields.size() != 1 ||
            (op2->kind != Tok::Declare && op2->kind != Tok::Assign)) {
          return Fail(var2->pos, "range can only initialize variables");
        }
        pipe->decl = {var.fields[0], var2->fields[0]};
        pipe->is_assign = op2->kind == Tok::Assign;
      } else {
        // Not a declaration after all: goes back to just behind the variable and makes it the
        // peeked token again. The trim flag is restored too, because lexing " -}}" sets it and the
        // delimiter will be lexed a second time.
        i_ = save_i;
        trim_right_pending_ = save_trim;
        peeked_ = var;
      }
      if (!pipe->decl.empty()) {
        for (const std::string& v : pipe->decl) {
          if (pipe->is_assign) {
            // An assignment needs a variable that is already in scope, whereas a declaration may
            // repeat a name.
            if (std::find(vars_.begin(), vars_.end(), v) == vars_.end()) {
              return Fail(var.pos, "undefined variable \"" + v + "\"");
            }
          }
        }
      }
    }
    while (true) {
      // One command for each stage between "|" signs. A stage with nothing in it, as in "a | | b",
      // fails in ParseCommand.
      Result<std::unique_ptr<Node>> cmd = ParseCommand();
      if (!cmd.ok()) return cmd.error();
      pipe->children.push_back(std::move(*cmd));
      Result<Token> t = Next();
      if (!t.ok()) return t.error();
      if (t->kind == Tok::Pipe) continue;
      if (t->kind == Tok::RightDelim && !in_paren) break;
      if (t->kind == Tok::RightParen && in_paren) {
        peeked_ = std::move(*t);  // the caller reads its field chain
        break;
      }
      // A terminator of the wrong sort ends up here: "{{(1}}" meets the right delimiter inside
      // parentheses, and "{{1)}}" a parenthesis that was never opened.
      return Fail(t->pos, "unexpected " + Describe(*t) + " in " + context);
    }
    if (!pipe->decl.empty() && !pipe->is_assign) {
      // Done only after the commands are parsed, so the right side of "$x := $x" refers to an
      // earlier $x and is an error when there is none.
      for (const std::string& v : pipe->decl) vars_.push_back(v);
    }
    return pipe;
  }

  static std::string Describe(const Token& t) {
    // The kinds spelled out here carry no text from Lex, so the default branch would show them as
    // "<>".
    switch (t.kind) {
      case Tok::RightDelim: return "right delimiter";
      case Tok::RightParen: return "right paren";
      case Tok::Comma: return "\",\"";
      case Tok::Declare: return "\":=\"";
      case Tok::Assign: return "\"=\"";
      default: return "<" + t.text + ">";
    }
  }

  // Collects operands until a right delimiter, "|" or ")", and leaves that token unread for
  // ParsePipeline to judge.
  Result<std::unique_ptr<Node>> ParseCommand() {
    auto cmd = std::make_unique<Node>();
    cmd->kind = NodeKind::Command;
    while (true) {
      Result<const Token*> t = Peek();
      if (!t.ok()) return t.error();
      Tok k = (*t)->kind;
      if (k == Tok::RightDelim || k == Tok::Pipe || k == Tok::RightParen) break;
      if (cmd->children.empty()) cmd->pos = (*t)->pos;
      Result<std::unique_ptr<Node>> op = ParseOperand();
      if (!op.ok()) return op.error();
      cmd->children.push_back(std::move(*op));
      Result<const Token*> after = Peek();
      if (!after.ok()) return after.error();
      Tok ak = (*after)->kind;
      // Operands must be separated by whitespace: print"a" stops here. Field chains don't come
      // this far, since Lex has already joined them to their variable or closing parenthesis.
      if (ak != Tok::RightDelim && ak != Tok::Pipe && ak != Tok::RightParen && !(*after)->space_before) {
        return Fail((*after)->pos, "missing space?");
      }
    }
    if (cmd->children.empty()) {
      Result<const Token*> t = Peek();
      return Fail(t.ok() ? (*t)->pos : i_, "missing value for command");
    }
    cmd->end = i_;
    // The terminator is waiting in peeked_ and i_ is already past it, so the command ends where
    // that token starts.
    if (peeked_) cmd->end = peeked_->pos;
    return cmd;
  }

  // Turns one token, or a whole parenthesized pipeline, into a node. Literals are converted into
  // constants here and names are checked, so a malformed literal or an unknown variable fails
  // while parsing and not during execution.
  Result<std::unique_ptr<Node>> ParseOperand() {
    Result<Token> tr = Next();
    if (!tr.ok()) return tr.error();
    Token t = std::move(*tr);
    auto n = std::make_unique<Node>();
    n->pos = t.pos;
    switch (t.kind) {
      case Tok::Field:
        n->kind = NodeKind::Field;
        n->fields = std::move(t.fields);
        break;
      case Tok::Variable:
        if (std::find(vars_.begin(), vars_.end(), t.fields[0]) == vars_.end()) {
          return Fail(t.pos, "undefined variable \"" + t.fields[0] + "\"");
        }
        n->kind = NodeKind::Variable;
        n->fields = std::move(t.fields);
        break;
      case Tok::Dot: n->kind = NodeKind::Dot; break;
      case Tok::Nil: n->kind = NodeKind::Nil; break;
      case Tok::Bool:
        n->kind = NodeKind::Bool;
        n->constant = Value(t.text == "true");
        break;
      case Tok::Number: {
        n->kind = NodeKind::Number;
        n->text = t.text;
        Result<Value> v = NumberValue(t);
        if (!v.ok()) return v.error();
        n->constant = *v;
        break;
      }
      case Tok::Char: {
        Result<std::string> s = text::Unquote(t.text);
        if (!s.ok()) return Fail(t.pos, "malformed character constant: " + t.text);
        char32_t r = 0;
        std::size_t len = text::DecodeRune(*s, 0, r);
        // The literal must hold exactly one character, which becomes its code point: 'a' gives the
        // number 97, and 'ab' is rejected.
        if (len == 0 || len != s->size()) return Fail(t.pos, "malformed character constant: " + t.text);
        n->kind = NodeKind::Number;
        n->text = t.text;
        n->constant = Value(static_cast<int64_t>(r));
        break;
      }
      case Tok::String: {
        Result<std::string> s = text::Unquote(t.text);
        if (!s.ok()) return Fail(t.pos, "bad string syntax: " + t.text);
        n->kind = NodeKind::String;
        n->constant = Value(*s);
        break;
      }
      case Tok::Identifier: {
        // Without a has_function hook, any name is accepted at this point.
        if (opts_.has_function && !opts_.has_function(t.text)) {
          return Fail(t.pos, "function \"" + t.text + "\" not defined");
        }
        n->kind = NodeKind::Identifier;
        n->text = t.text;
        break;
      }
      case Tok::LeftParen: {
        std::unique_ptr<Node> pipe;
        Error e = Nested([&]() -> Error {
          Result<std::unique_ptr<Node>> p = ParsePipeline("parenthesized pipeline", false, false, true);
          if (!p.ok()) return p.error();
          pipe = std::move(*p);
          return {};
        });
        if (e) return e;
        Result<Token> close = Next();  // the ")" with its field chain
        if (!close.ok()) return close.error();
        // With no chain the inner pipe itself is the operand. "(f).a" instead wraps it in a Chain
        // node with fields [a].
        if (close->fields.empty()) return pipe;
        n->kind = NodeKind::Chain;
        n->pipe = std::move(pipe);
        n->fields = std::move(close->fields);
        break;
      }
      default: return Fail(t.pos, "unexpected " + Describe(t) + " in operand");
    }
    return n;
  }

  std::string name_;
  // Shared with the trees, so that Location and Snippet still have the source after the parser is
  // gone.
  std::shared_ptr<const std::string> src_;
  std::string_view s_;
  // Only a reference, so the options must outlive the parser.
  const ParseOptions& opts_;
  // Offset of the next unread byte; while peeked_ is set, it is already behind that token.
  std::size_t i_ = 0;
  std::size_t action_pos_ = 0;
  bool trim_right_pending_ = false;
  std::optional<Token> peeked_;
  // Names in scope, newest last. A control structure ends its scope by cutting the list back to
  // its earlier size, so a name may occur more than once.
  std::vector<std::string> vars_{"$"};
  int depth_ = 0;
  // Number of range bodies open at this point; {{break}} and {{continue}} need at least one.
  int range_depth_ = 0;
  Error err_;
  ParseResult result_;
};

}  // namespace

// The parser lives only for this call, so opts safely outlasts the reference it holds, and the
// trees returned keep their own share of the source copy.
Result<ParseResult> ParseText(std::string_view name, std::string_view text, const ParseOptions& opts) {
  Parser p(name, text, opts);
  return p.Run();
}

}  // namespace tmpl
