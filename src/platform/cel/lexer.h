#pragma once
// The CEL lexer: identifiers, literals (with CEL's escapes and raw/bytes prefixes),
// operators; "//" comments and blanks are skipped.

#include <cstdint>
#include <string>
#include <string_view>

namespace cel {

struct Token {
  enum class Kind { End, Ident, QuotedIdent, Int, Uint, Double, String, Bytes, Op, Error };
  Kind kind = Kind::End;
  std::string_view text;  // the source text of the token (operators: the operator)
  int32_t offset = 0;
  std::string value;      // decoded string/bytes literal, or the error message
  uint64_t u = 0;         // magnitude of an int/uint literal
  bool overflow = false;  // int literal above 2^63 (valid only after unary minus)
  double d = 0;
};

class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}
  Token Next();
  int32_t Offset() const { return static_cast<int32_t>(pos_); }

 private:
  Token Number(size_t start);
  Token Quoted(size_t start, bool raw, bool bytes);
  Token Fail(size_t at, std::string msg);

  std::string_view src_;
  size_t pos_ = 0;
};

// "line:column" (1-based; column counts code points) of a byte offset.
std::string Position(std::string_view src, int32_t offset);

}  // namespace cel
