#pragma once
// Format: the canonical layout of a Quarnfile. Never fails; changes only white space
// and the placement of braces, never what the lexer reads as a token.

#include <string>
#include <string_view>

namespace quarnfile {

std::string Format(std::string_view input);

}  // namespace quarnfile
