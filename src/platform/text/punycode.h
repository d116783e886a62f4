#pragma once
// Punycode (RFC 3492) and host names converted to ASCII label by label in its plain
// form: no mapping, no normalisation, no validation (what a name list written by hand
// needs to compare with the names clients send).

#include <string>
#include <string_view>

#include "platform/errors/result.h"

namespace text {

// The Punycode of a UTF-8 label (without the "xn--" prefix).
Result<std::string> PunycodeEncode(std::string_view utf8);
// The UTF-8 label of a Punycode text (without the "xn--" prefix).
Result<std::string> PunycodeDecode(std::string_view puny);

// Every label with non-ASCII characters becomes "xn--" and its Punycode; a label that
// begins with "xn--" must decode; other labels stay as they are (letter case kept).
Result<std::string> HostToASCII(std::string_view host);

}  // namespace text
