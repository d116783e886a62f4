#pragma once
// Site addresses: the keys of a Quarnfile server block ("example.com",
// "https://example.com:8443/api", ":80") parsed, normalised and printed.

#include <string>
#include <string_view>

#include "platform/errors/result.h"

namespace httpquarnfile {

struct Address {
  std::string Original;
  std::string Scheme;
  std::string Host;
  std::string Port;
  std::string Path;

  // For messages and log fields: the scheme and the host, the port only when it is not
  // the scheme's default, then the path.
  std::string String() const;
  // Lower-cased scheme and host (placeholders kept), canonical IPv6 text.
  Address Normalize() const;
  bool operator==(const Address&) const = default;
};

Result<Address> ParseAddress(std::string_view key);

// Lower-cases text except inside placeholders ("{...}"); a backslash escapes a brace.
std::string lowerExceptPlaceholders(std::string_view s);

}  // namespace httpquarnfile
