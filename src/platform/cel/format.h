#pragma once
// Text forms shared by the conversions: doubles as the shortest %g text, UTF-8 checks.

#include <cstddef>
#include <string>
#include <string_view>

namespace cel {

// The shortest text that reads back as d, in %g style ("1.5", "1e+20", "NaN", "+Inf").
std::string FormatDouble(double d);
bool ValidUTF8(std::string_view s);
// Number of code points of valid UTF-8 text.
size_t CodePoints(std::string_view s);

}  // namespace cel
