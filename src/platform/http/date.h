#pragma once
// HTTP dates: IMF-fixdate out; IMF-fixdate, RFC 850 and asctime in, as
// recipients must accept all three.

#include <string>
#include <string_view>

#include "platform/errors/result.h"
#include "platform/timeutil/time.h"

namespace http {

// "Sun, 06 Nov 1994 08:49:37 GMT" for t, whatever its location.
std::string FormatHTTPDate(const timeutil::Time& t);

// Whether t stands for "no date": the zero time or the Unix epoch (what
// files without a known modification time report).
bool IsUnsetDate(const timeutil::Time& t);

// Parses any of the three HTTP date forms; the result is in UTC.
Result<timeutil::Time> ParseHTTPDate(std::string_view value);

}  // namespace http
