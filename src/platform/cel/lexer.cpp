/*
 * Cuts CEL source into tokens, one per call, by looking at the character at the current position
 * and handing numbers and quoted literals to their own routines. The position is the state they
 * share: each routine starts from it and, on success, leaves it just past the token. Token text is
 * a view into the source, so the source must outlive the tokens, while decoded literals and error
 * messages are owned strings. A failure moves the position to the end, so an error token is
 * followed only by end tokens.
 */
#include "platform/cel/lexer.h"

#include "platform/cel/format.h"
#include "platform/text/utf8.h"

#include <cerrno>
#include <cstdlib>
#include <string>

namespace cel {

namespace {

bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a character that IsHex accepted; anything that is not a digit or a to f is taken as A to
// F.
int HexVal(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

}  // namespace

// For the source a, newline, b, offset 2 gives 2:1. An offset past the end gives the position of
// the end.
std::string Position(std::string_view src, int32_t offset) {
  int line = 1, col = 1;
  for (int32_t i = 0; i < offset && i < static_cast<int32_t>(src.size()); i++) {
    const unsigned char c = static_cast<unsigned char>(src[i]);
    if (c == '\n') {
      line++;
      col = 1;
    } else if ((c & 0xC0) != 0x80) {
      col++;
    }
  }
  return std::to_string(line) + ":" + std::to_string(col);
}

Token Lexer::Fail(size_t at, std::string msg) {
  Token t;
  t.kind = Token::Kind::Error;
  t.offset = static_cast<int32_t>(at);
  t.value = std::move(msg);
  pos_ = src_.size();
  return t;
}

Token Lexer::Next() {
  // Blanks and comments.
  for (;;) {
    while (pos_ < src_.size() && (src_[pos_] == ' ' || src_[pos_] == '\t' || src_[pos_] == '\n' ||
                                  src_[pos_] == '\r' || src_[pos_] == '\f')) {
      pos_++;
    }
    if (pos_ + 1 < src_.size() && src_[pos_] == '/' && src_[pos_ + 1] == '/') {
      while (pos_ < src_.size() && src_[pos_] != '\n') pos_++;
      continue;
    }
    break;
  }
  Token t;
  t.offset = static_cast<int32_t>(pos_);
  // The default kind is End, so once the source is used up each further call returns End again.
  if (pos_ >= src_.size()) return t;
  const size_t start = pos_;
  const char c = src_[pos_];

  if (IsIdentStart(c)) {
    // String prefixes: r, b, rb, br (any case) directly before a quote.
    size_t p = pos_;
    // Each prefix letter counts once, and p moves instead of pos_, so a word like bar, where no
    // quote follows the b, is still read from its first letter as an identifier.
    bool raw = false, bytes = false;
    for (int k = 0; k < 2 && p < src_.size(); k++) {
      const char x = src_[p];
      if ((x == 'r' || x == 'R') && !raw) {
        raw = true;
        p++;
      } else if ((x == 'b' || x == 'B') && !bytes) {
        bytes = true;
        p++;
      } else {
        break;
      }
    }
    if ((raw || bytes) && p < src_.size() && (src_[p] == '"' || src_[p] == '\'')) {
      pos_ = p;
      return Quoted(start, raw, bytes);
    }
    while (pos_ < src_.size() && (IsIdentStart(src_[pos_]) || IsDigit(src_[pos_]))) pos_++;
    t.kind = Token::Kind::Ident;
    t.text = src_.substr(start, pos_ - start);
    return t;
  }
  if (IsDigit(c) || (c == '.' && pos_ + 1 < src_.size() && IsDigit(src_[pos_ + 1]))) return Number(start);
  if (c == '"' || c == '\'') return Quoted(start, false, false);
  if (c == '`') {
    // A quoted field name: `content-type`.
    const size_t end = src_.find('`', pos_ + 1);
    // The text leaves out the backquotes, and an empty name is refused.
    if (end == std::string_view::npos || end == pos_ + 1) return Fail(start, "Syntax error: invalid quoted field name");
    t.kind = Token::Kind::QuotedIdent;
    t.text = src_.substr(pos_ + 1, end - pos_ - 1);
    pos_ = end + 1;
    return t;
  }

  static constexpr std::string_view kTwo[] = {"<=", ">=", "==", "!=", "&&", "||"};
  // Two-character operators are tried first, otherwise <= would come out as < and a stray = that
  // no rule accepts.
  for (std::string_view op : kTwo) {
    if (src_.substr(pos_, 2) == op) {
      pos_ += 2;
      t.kind = Token::Kind::Op;
      t.text = src_.substr(start, 2);
      return t;
    }
  }
  if (std::string_view("()[]{}.,:?!-+*/%<>").find(c) != std::string_view::npos) {
    pos_++;
    t.kind = Token::Kind::Op;
    t.text = src_.substr(start, 1);
    return t;
  }
  return Fail(start, std::string("Syntax error: token recognition error at: '") + c + "'");
}

Token Lexer::Number(size_t start) {
  Token t;
  t.offset = static_cast<int32_t>(start);
  if (src_[pos_] == '0' && pos_ + 1 < src_.size() && (src_[pos_ + 1] == 'x' || src_[pos_ + 1] == 'X')) {
    pos_ += 2;
    const size_t digits = pos_;
    while (pos_ < src_.size() && IsHex(src_[pos_])) pos_++;
    if (pos_ == digits) return Fail(start, "Syntax error: invalid hex literal");
    uint64_t v = 0;
    bool over = false;
    for (size_t i = digits; i < pos_; i++) {
      // Tested before the shift: if one of the top four bits is set, the next digit would push it
      // out.
      if (v > (UINT64_MAX >> 4)) over = true;
      v = (v << 4) | static_cast<uint64_t>(HexVal(src_[i]));
    }
    t.u = v;
    if (pos_ < src_.size() && (src_[pos_] == 'u' || src_[pos_] == 'U')) {
      pos_++;
      if (over) return Fail(start, "invalid uint literal");
      t.kind = Token::Kind::Uint;
    } else {
      if (over || v > static_cast<uint64_t>(INT64_MAX) + 1) return Fail(start, "invalid int literal");
      // Only the magnitude 2^63 gets here with the flag set, since it becomes INT64_MIN once
      // negated; the minus sign is a separate token, so the lexer cannot decide.
      t.overflow = v > static_cast<uint64_t>(INT64_MAX);
      t.kind = Token::Kind::Int;
    }
    t.text = src_.substr(start, pos_ - start);
    return t;
  }
  while (pos_ < src_.size() && IsDigit(src_[pos_])) pos_++;
  bool is_double = false;
  // The point needs a digit after it, so in 1.size() the number ends before the point.
  if (pos_ + 1 < src_.size() && src_[pos_] == '.' && IsDigit(src_[pos_ + 1])) {
    is_double = true;
    pos_++;
    while (pos_ < src_.size() && IsDigit(src_[pos_])) pos_++;
  }
  if (pos_ < src_.size() && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
    size_t p = pos_ + 1;
    if (p < src_.size() && (src_[p] == '+' || src_[p] == '-')) p++;
    // Without a digit after it the e is left in place: 2em gives the int 2 and then the identifier
    // em.
    if (p < src_.size() && IsDigit(src_[p])) {
      is_double = true;
      pos_ = p;
      while (pos_ < src_.size() && IsDigit(src_[pos_])) pos_++;
    }
  }
  t.text = src_.substr(start, pos_ - start);
  if (is_double) {
    std::string s(t.text);
    t.d = std::strtod(s.c_str(), nullptr);
    t.kind = Token::Kind::Double;
    return t;
  }
  uint64_t v = 0;
  bool over = false;
  for (char ch : t.text) {
    const uint64_t d = static_cast<uint64_t>(ch - '0');
    // Exact test that v * 10 + d fits, made before the multiplication can wrap.
    if (v > (UINT64_MAX - d) / 10) over = true;
    v = v * 10 + d;
  }
  t.u = v;
  if (pos_ < src_.size() && (src_[pos_] == 'u' || src_[pos_] == 'U')) {
    pos_++;
    t.text = src_.substr(start, pos_ - start);
    if (over) return Fail(start, "invalid uint literal");
    t.kind = Token::Kind::Uint;
    return t;
  }
  if (over || v > static_cast<uint64_t>(INT64_MAX) + 1) return Fail(start, "invalid int literal");
  t.overflow = v > static_cast<uint64_t>(INT64_MAX);
  t.kind = Token::Kind::Int;
  return t;
}

// On entry pos_ is at the opening quote, while start may lie before it, at the prefix, so that
// offsets and text cover the whole literal.
Token Lexer::Quoted(size_t start, bool raw, bool bytes) {
  Token t;
  t.offset = static_cast<int32_t>(start);
  const char q = src_[pos_];
  // Near the end substr returns fewer than three characters, so the comparison fails without
  // reading too far.
  const bool triple = src_.substr(pos_, 3) == std::string(3, q);
  pos_ += triple ? 3 : 1;
  std::string out;
  for (;;) {
    if (pos_ >= src_.size()) return Fail(start, "Syntax error: unterminated string literal");
    const char c = src_[pos_];
    if (triple ? src_.substr(pos_, 3) == std::string(3, q) : c == q) {
      pos_ += triple ? 3 : 1;
      break;
    }
    if (!triple && (c == '\n' || c == '\r')) return Fail(start, "Syntax error: newline in string literal");
    // In a raw literal the backslash is an ordinary character and cannot hide a quote, so r"\" is
    // complete.
    if (c != '\\' || raw) {
      out += c;
      pos_++;
      continue;
    }
    // Escape sequences.
    if (pos_ + 1 >= src_.size()) return Fail(start, "Syntax error: unterminated string literal");
    const char e = src_[pos_ + 1];
    pos_ += 2;
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': case '\'': case '"': case '`': case '?': out += e; break;
      case 'x': case 'X': case 'u': case 'U': {
        const int n = (e == 'x' || e == 'X') ? 2 : (e == 'u' ? 4 : 8);
        if (bytes && (e == 'u' || e == 'U')) return Fail(start, "Syntax error: \\u escape in bytes literal");
        if (pos_ + n > src_.size()) return Fail(start, "Syntax error: invalid escape sequence");
        uint32_t v = 0;
        for (int i = 0; i < n; i++) {
          if (!IsHex(src_[pos_ + i])) return Fail(start, "Syntax error: invalid escape sequence");
          v = (v << 4) | static_cast<uint32_t>(HexVal(src_[pos_ + i]));
        }
        pos_ += n;
        // \xff is the single byte FF in a bytes literal, but code point U+00FF, two bytes in
        // UTF-8, in a string.
        if (bytes) {
          out += static_cast<char>(v);
        } else {
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return Fail(start, "Syntax error: invalid code point");
          text::AppendRune(out, v);
        }
        break;
      }
      case '0': case '1': case '2': case '3': {
        if (pos_ + 2 > src_.size() || src_[pos_] < '0' || src_[pos_] > '7' || src_[pos_ + 1] < '0' ||
            src_[pos_ + 1] > '7') {
          return Fail(start, "Syntax error: invalid octal escape");
        }
        // The first digit is at most 3, so the largest value is \377 = 3*64 + 7*8 + 7 = 255, which
        // fits one byte.
        const uint32_t v = static_cast<uint32_t>((e - '0') * 64 + (src_[pos_] - '0') * 8 + (src_[pos_ + 1] - '0'));
        pos_ += 2;
        if (bytes) {
          out += static_cast<char>(v);
        } else {
          text::AppendRune(out, v);
        }
        break;
      }
      default:
        return Fail(start, std::string("Syntax error: invalid escape sequence \\") + e);
    }
  }
  // Characters copied straight from the source have not been examined until now; bytes literals
  // may hold any sequence.
  if (!bytes && !ValidUTF8(out)) return Fail(start, "Syntax error: invalid UTF-8 in string literal");
  t.kind = bytes ? Token::Kind::Bytes : Token::Kind::String;
  t.text = src_.substr(start, pos_ - start);
  t.value = std::move(out);
  return t;
}

}  // namespace cel
