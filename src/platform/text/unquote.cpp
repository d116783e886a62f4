/*
 * Decodes a quoted literal into the bytes it stands for. Unquote checks that both ends carry the
 * same delimiter, strips them and picks the rules by delimiter: backquotes take the body raw,
 * double quotes any number of characters, single quotes exactly one. The last two share
 * UnquoteChar, which consumes one character or escape and advances the index. Any violation gives
 * the same "invalid syntax" error.
 */
#include "platform/text/unquote.h"

#include "platform/text/format.h"
#include "platform/text/utf8.h"

namespace text {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads one character or escape of a quoted literal at s[i] into out; false on
// bad syntax. quote is the literal's delimiter: only it may be escaped.
bool UnquoteChar(std::string_view s, std::size_t& i, char quote, std::string& out) {
  // The caller must ensure i < s.size(); both loops and single calls in Unquote do so by checking
  // the body first.
  const char c = s[i];
  if (c == quote) return false;
  if (c != '\\') {
    char32_t r;
    const std::size_t n = DecodeRune(s, i, r);
    const std::size_t take = n == 0 ? 1 : n;  // bytes that are no UTF-8 stand for themselves
    out.append(s.substr(i, take));
    i += take;
    return true;
  }
  // A backslash at the very end escapes nothing; this also refuses a literal whose closing quote
  // was escaped.
  if (++i >= s.size()) return false;
  const char e = s[i++];
  switch (e) {
    case 'a': out += '\a'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'v': out += '\v'; return true;
    case '\\': out += '\\'; return true;
    case '\'':
    case '"':
      if (e != quote) return false;
      out += e;
      return true;
    case 'x':
    case 'u':
    case 'U': {
      const std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (s.size() - i < digits) return false;
      char32_t v = 0;
      for (std::size_t k = 0; k < digits; ++k) {
        const int h = HexValue(s[i + k]);
        if (h < 0) return false;
        // Eight hex digits fill exactly 32 bits, so the shift loses nothing and the range check
        // below sees the full value.
        v = (v << 4) | static_cast<char32_t>(h);
      }
      i += digits;
      if (e == 'x') {
        out += static_cast<char>(v);  // a byte, not a code point
        return true;
      }
      if (v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return false;
      text::AppendRune(out, v);
      return true;
    }
    default:
      if (e < '0' || e > '7') return false;
      if (s.size() - i < 2) return false;
      // Octal escapes have exactly three digits, the first already read: \101 gives 1, 8, then 65.
      // \400 would be 256 and is refused because it exceeds a byte.
      int v = e - '0';
      for (std::size_t k = 0; k < 2; ++k) {
        const char d = s[i + k];
        if (d < '0' || d > '7') return false;
        v = v * 8 + (d - '0');
      }
      if (v > 255) return false;
      i += 2;
      out += static_cast<char>(v);
      return true;
  }
}

}  // namespace

Result<std::string> Unquote(std::string_view s) {
  const Error syntax = errors::New("invalid syntax");
  // The length check comes first because front() and back() need a non-empty view, and a lone
  // quote must not serve as both ends.
  if (s.size() < 2 || s.front() != s.back()) return syntax;
  const char quote = s.front();
  const std::string_view body = s.substr(1, s.size() - 2);
  std::string out;
  switch (quote) {
    case '`':
      if (body.find('`') != std::string_view::npos) return syntax;
      for (char c : body) {
        if (c != '\r') out += c;  // raw literals drop carriage returns
      }
      return out;
    case '"':
      // Only a literal line break is refused; the escape \n is still two ordinary characters here.
      if (body.find('\n') != std::string_view::npos) return syntax;
      for (std::size_t i = 0; i < body.size();) {
        if (!UnquoteChar(body, i, '"', out)) return syntax;
      }
      return out;
    case '\'': {
      if (body.empty()) return syntax;
      std::size_t i = 0;
      // The index must reach the end of the body, so 'ab' fails after its first character.
      if (!UnquoteChar(body, i, '\'', out) || i != body.size() || body.front() == '\n') return syntax;
      return out;
    }
    default:
      return syntax;
  }
}

}  // namespace text
