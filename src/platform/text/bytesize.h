#pragma once
// Human-readable byte sizes: a decimal number (a fraction allowed), optional blanks, and
// a unit in any case: none or "b" for bytes; k/kb, m/mb, g/gb, t/tb, p/pb, e/eb for
// powers of 1000; ki/kib, mi/mib, ... ei/eib for powers of 1024.

#include <cstdint>
#include <string_view>

#include "platform/errors/result.h"

namespace text {

// The size in bytes. Errors: "strconv.ParseFloat: parsing %q: invalid syntax" for a
// missing or bad number, "unhandled size name: %s" for an unknown unit, "too large: %s"
// past 2^64-1.
Result<uint64_t> ParseBytes(std::string_view s);

}  // namespace text
