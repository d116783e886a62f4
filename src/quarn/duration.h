#pragma once
// Duration of configuration members: nanoseconds that JSON gives as a number or as
// duration text, days ("1.5d") included.

#include <string>
#include <string_view>

#include "platform/errors/result.h"
#include "platform/timeutil/duration.h"

namespace quarn {

struct Duration : timeutil::Duration {
  using timeutil::Duration::Duration;
  constexpr Duration() = default;
  constexpr Duration(timeutil::Duration d) : timeutil::Duration(d) {}  // NOLINT: implicit by design

  // A JSON number of nanoseconds, null (zero), or a string for ParseDuration.
  Error UnmarshalJSON(std::string_view raw);
  // Written as the number of nanoseconds.
  Error MarshalJSON(std::string& out) const;
};

// Duration text with day terms: each number directly followed by "d" counts days
// ("1.5d" is 36h, "2d12h" is 60h); texts over 1024 bytes are refused.
Result<Duration> ParseDuration(std::string_view s);

}  // namespace quarn
