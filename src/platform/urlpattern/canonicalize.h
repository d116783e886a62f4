#pragma once
// Canonical forms of the pieces of each URL component, as the URL parser would write
// them: the encoding callbacks of pattern compilation and of URL-pattern input.

#include <string>
#include <string_view>

#include "platform/errors/result.h"

namespace urlpattern {

Result<std::string> CanonicalizeProtocol(std::string_view value);
Result<std::string> CanonicalizeUsername(std::string_view value);
Result<std::string> CanonicalizePassword(std::string_view value);
Result<std::string> CanonicalizeHostname(std::string_view value);
Result<std::string> CanonicalizeIPv6Hostname(std::string_view value);
// Without a protocol no default port is dropped.
Result<std::string> CanonicalizePort(std::string_view value);
Result<std::string> CanonicalizePortFor(std::string_view value, std::string_view protocol);
Result<std::string> CanonicalizePathname(std::string_view value);
Result<std::string> CanonicalizeOpaquePathname(std::string_view value);
Result<std::string> CanonicalizeSearch(std::string_view value);
Result<std::string> CanonicalizeHash(std::string_view value);

}  // namespace urlpattern
