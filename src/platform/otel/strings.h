#pragma once
// Small text helpers of the tracing layer: the environment's lists and the header
// formats of the propagators.

#include <string>
#include <string_view>
#include <vector>

namespace otel {

// Without leading and trailing spaces and tabs.
std::string_view TrimSpace(std::string_view s);
// The value of a hex digit, -1 for another character.
int HexDigit(char c);
// ASCII case mapping.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Decodes %XX escapes; false (out unspecified) when one is malformed.
bool PercentDecode(std::string_view in, std::string& out);
// The parts of s between the separators (an empty s gives one empty part).
std::vector<std::string_view> SplitOn(std::string_view s, char sep);

}  // namespace otel
