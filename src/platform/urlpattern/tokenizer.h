#pragma once
// The tokenizer of URL pattern strings. Positions are byte offsets into the UTF-8
// input, always on code point boundaries.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/result.h"

namespace urlpattern {

enum class TokenType : uint8_t {
  kOpen,           // {
  kClose,          // }
  kRegexp,         // (...)
  kName,           // :name
  kChar,
  kEscapedChar,    // \x
  kOtherModifier,  // ? or +
  kAsterisk,       // *
  kEnd,
  kInvalidChar,
};

struct Token {
  TokenType type;
  size_t index;  // where the token starts in the input
  std::string_view value;
};

enum class TokenizePolicy : uint8_t { kStrict, kLenient };

// The tokens of input (views into it), ending with one kEnd token. A strict tokenizer
// fails where a lenient one emits kInvalidChar.
Result<std::vector<Token>> Tokenize(std::string_view input, TokenizePolicy policy);

// Whether cp may start (first) or continue a group name.
bool IsValidNameCodePoint(uint32_t cp, bool first);
// The Unicode properties ID_Start and ID_Continue (identifier_tables.cpp).
bool IsUnicodeIDStart(uint32_t cp);
bool IsUnicodeIDContinue(uint32_t cp);

// The code point at s[i] and the offset after it (invalid bytes are one U+FFFD each).
uint32_t DecodeCodePoint(std::string_view s, size_t i, size_t* next);

}  // namespace urlpattern
