#pragma once
// A Quarnfile token and the lexer that produces them.

#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"
#include "platform/errors/result.h"

namespace quarnfile {

struct Token {
  std::string File;
  // Import chain: one entry per import that copied this token (outermost last).
  std::vector<std::string> imports;
  int Line = 0;
  std::string Text;
  // What opened the token: '"', '`', '<' (heredoc) or 0 for a bare token.
  char32_t wasQuoted = 0;
  std::string heredocMarker;
  std::string snippetName;

  bool Quoted() const { return wasQuoted > 0; }
  // Lines the token spans after its first.
  int NumLineBreaks() const;
  // Value semantics already give a separate import chain.
  Token Clone() const { return *this; }
  // An unquoted "{" or "}".
  bool IsOpenBrace() const { return wasQuoted == 0 && Text == "{"; }
  bool IsCloseBrace() const { return wasQuoted == 0 && Text == "}"; }
};

// The end-of-input error ("EOF"), given for an input of zero bytes.
const Error& ErrEOF();

// Splits input into tokens; every token's File is file_name.
Result<std::vector<Token>> Tokenize(std::string_view input, std::string_view file_name);

// Whether b starts on a different line from the one on which a ends.
bool isNextOnNewLine(const Token& a, const Token& b);

// Unicode white space as the lexer and the formatter see it.
bool IsSpaceRune(char32_t c);

// Decodes one UTF-8 code point at pos, advancing pos; invalid bytes read as U+FFFD.
char32_t DecodeRune(std::string_view s, std::size_t& pos);
void AppendRune(std::string& out, char32_t c);

}  // namespace quarnfile
