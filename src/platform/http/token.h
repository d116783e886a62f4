#pragma once
// HTTP tokens: ASCII case folding (header names, tokens and schemes are ASCII;
// locale plays no part), token characters and comma-separated token lists.

#include <string>
#include <string_view>

namespace http {

class Header;

constexpr char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
// Lowers s in place.
void LowerASCIIInPlace(std::string& s);

// Whether a and b are equal under ASCII case folding.
bool EqualFold(std::string_view a, std::string_view b);
// Whether s starts with prefix under ASCII case folding.
bool HasPrefixFold(std::string_view s, std::string_view prefix);

namespace detail {
constexpr bool TokenCharByRule(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}
// A table: names are checked a byte at a time on every response.
struct TokenTable {
  bool is[256] = {};
  constexpr TokenTable() {
    for (int c = 0; c < 256; c++) is[c] = TokenCharByRule(static_cast<unsigned char>(c));
  }
};
inline constexpr TokenTable kTokenTable{};
}  // namespace detail

// RFC 9110 tchar.
constexpr bool IsTokenChar(unsigned char c) { return detail::kTokenTable.is[c]; }
// A non-empty run of token characters (a method, a field name).
bool IsToken(std::string_view s);

// Whether the comma-separated list v names token (case-insensitive; optional
// white space around elements is ignored).
bool HasToken(std::string_view v, std::string_view token);
// Whether any value of h's key (canonical) lists token.
bool HasToken(const Header& h, std::string_view key, std::string_view token);

}  // namespace http
