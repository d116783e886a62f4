#pragma once
// Duration: a signed count of nanoseconds, parsed and printed as Go's time package does
// ("1h2m3.5s", "1.5µs", "0s").

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/result.h"

namespace timeutil {

struct Duration {
  int64_t ns = 0;

  constexpr Duration() = default;
  constexpr explicit Duration(int64_t nanoseconds) : ns(nanoseconds) {}
  template <typename Rep, typename Period>
  constexpr Duration(std::chrono::duration<Rep, Period> d)  // NOLINT: implicit from chrono
      : ns(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  constexpr std::chrono::nanoseconds Chrono() const { return std::chrono::nanoseconds(ns); }
  constexpr double Seconds() const { return static_cast<double>(ns) / 1e9; }
  constexpr int64_t Milliseconds() const { return ns / 1000000; }
  constexpr bool IsZero() const { return ns == 0; }

  // Go's Duration.String: "72h3m0.5s", "1.5ms", "0s".
  std::string String() const;

  constexpr auto operator<=>(const Duration&) const = default;
  constexpr Duration operator+(Duration o) const { return Duration(ns + o.ns); }
  constexpr Duration operator-(Duration o) const { return Duration(ns - o.ns); }
  constexpr Duration operator*(int64_t k) const { return Duration(ns * k); }
  constexpr Duration operator/(int64_t k) const { return Duration(ns / k); }
  constexpr Duration operator-() const { return Duration(-ns); }
};

inline constexpr Duration Nanosecond{1};
inline constexpr Duration Microsecond{1000};
inline constexpr Duration Millisecond{1000000};
inline constexpr Duration Second{1000000000};
inline constexpr Duration Minute{60 * 1000000000LL};
inline constexpr Duration Hour{3600 * 1000000000LL};

// Go's time.ParseDuration: "[-+]" then terms of a decimal number and a unit
// (ns, us, µs, μs, ms, s, m, h); "0" alone is zero. Errors:
// `time: invalid duration "x"`, `time: missing unit in duration "x"`,
// `time: unknown unit "u" in duration "x"`.
Result<Duration> ParseDuration(std::string_view s);

}  // namespace timeutil
