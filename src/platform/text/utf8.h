#pragma once
// UTF-8 text: encoding one rune, and Unicode lower-casing by simple (one-to-one) case
// mapping, in which bytes that start no valid sequence become U+FFFD (ASCII text takes
// a fast path).

#include <string>
#include <string_view>

namespace text {

// Appends the UTF-8 encoding of r.
void AppendRune(std::string& out, char32_t r);

// Writes the lower-cased s into out (replacing its contents).
void ToLowerInto(std::string_view s, std::string& out);
std::string ToLower(std::string_view s);

}  // namespace text
