#pragma once
// Base64 (RFC 4648 §4 standard with padding, §5 URL-safe without padding) and
// base32 (§6 standard alphabet). Decoders are strict: a character outside the
// alphabet, misplaced padding or non-zero trailing bits is an error.

#include <string>
#include <string_view>

#include "platform/errors/result.h"

namespace text {

std::string Base64StdEncode(std::string_view data);
Result<std::string> Base64StdDecode(std::string_view s);

// Unpadded standard base64, as encoded password hashes use it.
std::string Base64RawStdEncode(std::string_view data);
Result<std::string> Base64RawStdDecode(std::string_view s);

// Unpadded base64url, as JOSE and ACME use it.
std::string Base64RawURLEncode(std::string_view data);
Result<std::string> Base64RawURLDecode(std::string_view s);

// Base32 with the standard alphabet (A-Z, 2-7); padded with "=" when pad is set.
std::string Base32StdEncode(std::string_view data, bool pad = true);

}  // namespace text
