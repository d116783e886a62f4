#pragma once
// Base64 (RFC 4648 §4 standard with padding, §5 URL-safe without padding) and
// base32 (§6 standard alphabet). Decoders are strict: a character outside the
// alphabet, misplaced padding or non-zero trailing bits is an error.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/result.h"

namespace text {

std::string Base64StdEncode(std::string_view data);
Result<std::string> Base64StdDecode(std::string_view s);
// The same into out (cap bytes, for a buffer on the stack): the decoded length, or
// nullopt for bad input or a decoding longer than cap.
std::optional<size_t> Base64StdDecodeTo(std::string_view s, char* out, size_t cap);

// Unpadded standard base64, as encoded password hashes use it.
std::string Base64RawStdEncode(std::string_view data);
Result<std::string> Base64RawStdDecode(std::string_view s);

// Unpadded base64url, as JOSE and ACME use it.
std::string Base64RawURLEncode(std::string_view data);
Result<std::string> Base64RawURLDecode(std::string_view s);

// Base32 with the standard alphabet (A-Z, 2-7); padded with "=" when pad is set.
std::string Base32StdEncode(std::string_view data, bool pad = true);

}  // namespace text
