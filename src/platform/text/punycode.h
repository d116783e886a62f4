#pragma once
// RFC 3492 Punycode, and IDNA ToASCII without mapping or validity checks: each
// label holding non-ASCII characters becomes "xn--" and its Punycode; ASCII
// labels stay as they are, letter case included.

#include <string>
#include <string_view>

#include "platform/errors/result.h"

namespace text {

// Punycode of one label given as UTF-8 (without the ACE prefix).
Result<std::string> PunycodeEncode(std::string_view label);
// Name (UTF-8, labels separated by ".") to its ASCII form.
Result<std::string> ToASCIIUnmapped(std::string_view name);

}  // namespace text
