/*
 * Walks a flat token list with a cursor and tells arguments, lines and nested blocks apart by
 * brace tokens and line breaks. The cursor starts at -1, before the first token, so a move has to
 * come before a read; reads without a current token give empty values. Arguments are read first,
 * because NextArg stops short of an opening brace and NextBlock carries on from there. Only
 * NextBlock counts nesting, so stepping back with Prev does not undo its changes. Errors are
 * wrapped with the position of the current token.
 */
#include "quarnconfig/quarnfile/dispenser.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace quarnfile {

namespace {

// Puts only the inner separators in; callers supply the outer brackets and quotes, so an empty
// chain prints as [''].
std::string joinChain(const std::vector<std::string>& chain) {
  std::string out;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (i > 0) out += "','";
    out += chain[i];
  }
  return out;
}

bool parseInt(std::string_view s, std::int64_t& out) {
  if (s.empty()) return false;
  bool neg = false;
  // The sign is taken off by hand because from_chars accepts no '+', and no '-' for an unsigned
  // type.
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  if (neg) {
    // The negative range reaches one further than the positive, so a magnitude of 2^63 is allowed
    // here. Negating in unsigned arithmetic avoids signed overflow for that value.
    if (v > static_cast<std::uint64_t>(INT64_MAX) + 1) return false;
    out = static_cast<std::int64_t>(0 - v);
  } else {
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(v);
  }
  return true;
}

bool parseFloat(std::string_view s, double& out) {
  if (s.empty()) return false;
  std::string_view body = s;
  bool neg = false;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return false;
  auto iequals = [](std::string_view a, const char* b) {
    return a.size() == std::strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
  };
  if (iequals(body, "inf") || iequals(body, "infinity")) {
    out = neg ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  if (iequals(body, "nan")) {
    out = std::nan("");
    return true;
  }
  // Digits, a point, an exponent; hexadecimal mantissas need a 'p' exponent.
  const bool hex = body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  // Filters characters before strtod, which would otherwise skip leading white space.
  for (char c : body) {
    const bool ok = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-' ||
                    (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == 'x' || c == 'X' ||
                             c == 'p' || c == 'P'));
    if (!ok) return false;
  }
  // strtod would read "0x10" as 16; without an exponent it is refused here and stays text in
  // ScalarVal.
  if (hex && body.find_first_of("pP") == std::string_view::npos) return false;
  // strtod needs a terminated string, which a string_view does not promise.
  std::string copy(s);
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return false;
  // Only overflow is refused: "1e400" fails, while a value too small to represent is kept as
  // strtod rounds it.
  if (errno == ERANGE && std::isinf(v)) return false;
  out = v;
  return true;
}

}  // namespace

bool Dispenser::Next() {
  // The cast keeps the arithmetic signed: an empty list gives -1, so a cursor of -1 does not
  // advance.
  if (cursor_ < static_cast<int>(tokens_.size()) - 1) {
    ++cursor_;
    return true;
  }
  return false;
}

// Stepping from the first token to -1 does move the cursor, but returns false because no token is
// current there.
bool Dispenser::Prev() {
  if (cursor_ > -1) {
    --cursor_;
    return cursor_ > -1;
  }
  return false;
}

bool Dispenser::nextOnSameLine() {
  if (cursor_ < 0) {
    ++cursor_;
    return true;
  }
  if (cursor_ >= static_cast<int>(tokens_.size()) - 1) return false;
  if (!quarnfile::isNextOnNewLine(tokens_[cursor_], tokens_[cursor_ + 1])) {
    ++cursor_;
    return true;
  }
  return false;
}

bool Dispenser::NextLine() {
  if (cursor_ < 0) {
    ++cursor_;
    return true;
  }
  if (cursor_ >= static_cast<int>(tokens_.size()) - 1) return false;
  if (quarnfile::isNextOnNewLine(tokens_[cursor_], tokens_[cursor_ + 1])) {
    ++cursor_;
    return true;
  }
  return false;
}

bool Dispenser::NextArg() {
  if (!nextOnSameLine()) return false;
  if (currentIs(true)) {
    // Steps back off the brace so that NextBlock can find it next on the line.
    --cursor_;
    return false;
  }
  return true;
}

// The first call opens the block and lands on its first token; later calls advance one token each
// until nesting is back at initial_nesting. For "dir { sub { x } }" with each brace ending its
// line, the loop sees "sub", "{", "x", "}" at nesting 1, 2, 2, 1 and then stops on the outer "}".
bool Dispenser::NextBlock(int initial_nesting) {
  if (nesting_ > initial_nesting) {
    if (!Next()) return false;
    if (currentIs(false)) {
      // This test also moves: a brace changes the nesting only when it ends its line, otherwise
      // the cursor goes on to the token after it.
      if (!nextOnSameLine()) --nesting_;
    }
    if (currentIs(true)) {
      if (!nextOnSameLine()) ++nesting_;
    }
    return nesting_ > initial_nesting;
  }
  if (!nextOnSameLine()) return false;
  if (!currentIs(true)) {
    --cursor_;
    return false;
  }
  Next();
  // An empty block returns false like a missing one, but leaves the cursor on its "}" and the
  // nesting untouched.
  if (currentIs(false)) return false;
  ++nesting_;
  return true;
}

std::string Dispenser::Val() const {
  const Token* t = current();
  return t ? t->Text : std::string();
}

std::string Dispenser::ValRaw() const {
  const Token* t = current();
  if (!t) return {};
  // Quotes and backticks are put back around the text; a heredoc comes out as its bare content.
  if (t->wasQuoted == U'"' || t->wasQuoted == U'`') {
    const char q = static_cast<char>(t->wasQuoted);
    return q + t->Text + q;
  }
  return t->Text;
}

Scalar Dispenser::ScalarVal() const {
  const Token* t = current();
  if (!t) return std::monostate{};
  // Quoting forces text, so "42" in quotes is not a number.
  if (t->wasQuoted != 0) return t->Text;
  const std::string& s = t->Text;
  std::int64_t i;
  // The order decides the type: "1" is an integer, not a boolean, and 99999999999999999999 is too
  // large for int64 and becomes the double 1e20.
  if (parseInt(s, i)) return i;
  double f;
  if (parseFloat(s, f)) return f;
  if (s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return s;
}

int Dispenser::Line() const {
  const Token* t = current();
  return t ? t->Line : 0;
}

std::string Dispenser::File() const {
  const Token* t = current();
  return t ? t->File : std::string();
}

Token Dispenser::GetToken() const {
  const Token* t = current();
  return t ? *t : Token{};
}

// On a shortage, targets already filled keep their values and the rest are not touched.
bool Dispenser::Args(std::initializer_list<std::string*> targets) {
  for (std::string* target : targets) {
    if (!NextArg()) return false;
    *target = Val();
  }
  return true;
}

bool Dispenser::AllArgs(std::initializer_list<std::string*> targets) {
  if (!Args(targets)) return false;
  if (NextArg()) {
    // Returns to the last argument that was stored.
    Prev();
    return false;
  }
  return true;
}

int Dispenser::CountRemainingArgs() {
  int count = 0;
  while (NextArg()) ++count;
  // Undoes the walk; NextArg never changes nesting, so moving the cursor back is enough.
  for (int i = 0; i < count; ++i) {
    if (cursor_ < 0) break;
    Prev();
  }
  return count;
}

std::vector<std::string> Dispenser::RemainingArgs() {
  std::vector<std::string> args;
  while (NextArg()) args.push_back(Val());
  return args;
}

std::vector<std::string> Dispenser::RemainingArgsRaw() {
  std::vector<std::string> args;
  while (NextArg()) args.push_back(ValRaw());
  return args;
}

std::vector<Token> Dispenser::RemainingArgsAsTokens() {
  std::vector<Token> args;
  while (NextArg()) args.push_back(GetToken());
  return args;
}

// Collects the current token, its arguments and its block with both outer braces, and leaves the
// cursor on the last token. With an empty block the loop never runs, so the braces are passed over
// but not collected.
std::vector<Token> Dispenser::NextSegment() {
  std::vector<Token> seg{GetToken()};
  while (NextArg()) seg.push_back(GetToken());
  const int level = nesting_;
  bool opened = false;
  while (NextBlock(level)) {
    if (!opened) {
      // NextBlock has already skipped the opening brace, so step back to collect it and then
      // return.
      Prev();
      seg.push_back(GetToken());
      Next();
      opened = true;
    }
    seg.push_back(GetToken());
  }
  // The loop ended on the closing brace, which NextBlock does not report.
  if (opened) seg.push_back(GetToken());
  return seg;
}

// The new dispenser starts at -1 with nesting 0 and an empty context.
Dispenser Dispenser::NewFromNextSegment() { return Dispenser(NextSegment()); }

const std::any* Dispenser::GetContext(const std::string& key) const {
  auto it = context_.find(key);
  return it == context_.end() ? nullptr : &it->second;
}

std::string Dispenser::GetContextString(const std::string& key) const {
  const std::any* v = GetContext(key);
  if (!v) return {};
  if (const auto* s = std::any_cast<std::string>(v)) return *s;
  return {};
}

const std::vector<Token>& Dispenser::Delete() {
  if (hasCurrent()) {
    tokens_.erase(tokens_.begin() + cursor_);
    // Moving back one makes the following Next land on the token after the deleted one.
    --cursor_;
  }
  return tokens_;
}

const std::vector<Token>& Dispenser::DeleteN(int n) {
  // Removes n tokens ending at the cursor, or nothing if fewer precede it. With n = 3 and the
  // cursor at 2, tokens 0 to 2 go and the cursor becomes -1.
  if (n > 0 && cursor_ >= n - 1 && hasCurrent()) {
    tokens_.erase(tokens_.begin() + (cursor_ - (n - 1)), tokens_.begin() + cursor_ + 1);
    cursor_ -= n;
  }
  return tokens_;
}

Error Dispenser::WrapErr(const Error& err) const {
  const Token t = GetToken();
  if (!t.imports.empty()) {
    // %w keeps err in the chain, so errors::Is still finds it.
    return Errorf("%w, at %s:%d import chain ['%s']", err, t.File, t.Line, joinChain(t.imports));
  }
  return Errorf("%w, at %s:%d", err, t.File, t.Line);
}

Error Dispenser::ArgErr() const {
  if (currentIs(true)) return WrapErr(errors::New("unexpected token '{', expecting argument"));
  return Errf("wrong argument count or unexpected line ending after '%s'", Val());
}

Error Dispenser::SyntaxErr(std::string_view expected) const {
  const Token t = GetToken();
  return Errorf("syntax error: unexpected token '%s', expecting '%s', at %s:%d import chain: ['%s']", Val(),
                expected, t.File, t.Line, joinChain(t.imports));
}

bool Dispenser::isNewLine() const {
  // The first token, and the position before it, count as starting a line.
  if (cursor_ < 1) return true;
  if (cursor_ > static_cast<int>(tokens_.size()) - 1) return false;
  return quarnfile::isNextOnNewLine(tokens_[cursor_ - 1], tokens_[cursor_]);
}

bool Dispenser::isNextOnNewLine() const {
  if (cursor_ < 0) return false;
  // The last token counts as ending its line.
  if (cursor_ >= static_cast<int>(tokens_.size()) - 1) return true;
  return quarnfile::isNextOnNewLine(tokens_[cursor_], tokens_[cursor_ + 1]);
}

}  // namespace quarnfile
