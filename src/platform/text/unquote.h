#pragma once
// Unquote: the inverse of Quote for the three quoted literal forms of Go source
// text: "double quoted" with backslash escapes, `back quoted` (raw), and one
// 'c'haracter in single quotes.

#include <string>
#include <string_view>

#include "platform/errors/result.h"

namespace text {

// The literal's value; "invalid syntax" when s is not one whole quoted literal.
Result<std::string> Unquote(std::string_view s);

}  // namespace text
