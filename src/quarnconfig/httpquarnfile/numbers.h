#pragma once
// Decimal integers as the Quarnfile readers take them, with the conversion errors their
// messages quote.

#include <cstdint>
#include <string_view>

#include "platform/errors/result.h"

namespace httpquarnfile {

// An optional sign and decimal digits: `strconv.Atoi: parsing "x": invalid syntax` (or
// "value out of range").
Result<int64_t> atoi(std::string_view s);

}  // namespace httpquarnfile
