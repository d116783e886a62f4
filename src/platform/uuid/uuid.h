#pragma once
// UUIDs (RFC 9562): random version-4 generation and the usual text forms.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/result.h"
#include "platform/text/format.h"

namespace uuid {

class UUID {
 public:
  UUID() = default;  // the nil UUID
  explicit UUID(const std::array<uint8_t, 16>& b) : bytes_(b) {}

  const std::array<uint8_t, 16>& Bytes() const { return bytes_; }
  int Version() const { return bytes_[6] >> 4; }
  bool IsNil() const;

  // Canonical text: 36 lower-case characters in groups of 8-4-4-4-12.
  std::string String() const;
  void AppendTo(std::string& out) const;
  // "urn:uuid:" and the canonical text.
  std::string URN() const;

  auto operator<=>(const UUID&) const = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

// A random (version 4, variant RFC 4122) UUID from the system's CSPRNG.
Result<UUID> NewRandom();

// Accepts the 36-character form, the same prefixed by "urn:uuid:" (any case), the same in
// braces, and 32 hexadecimal digits. Errors: "invalid UUID length: %d",
// "invalid urn prefix: %q", "invalid prefix: braces", "invalid UUID format".
Result<UUID> Parse(std::string_view s);

}  // namespace uuid
