/*
 * Splits a size into its leading number and the unit after it, looks up the unit's multiplier and
 * returns the product in bytes. A bad number is reported before an unknown unit, and the range is
 * checked last.
 */
#include "platform/text/bytesize.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/errors/errorf.h"

namespace text {

Result<uint64_t> ParseBytes(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.' || s[i] == ',')) i++;
  std::string num;
  for (char c : s.substr(0, i)) {
    // Commas are dropped wherever they stand, so "1,000" reads as 1000.
    if (c != ',') num.push_back(c);
  }
  std::string unit;
  for (char c : s.substr(i)) {
    if (c != ' ') unit.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }

  // Whole numbers are exact; fractions go through a double.
  const bool whole = !num.empty() && num.find('.') == std::string::npos;
  long double value = 0;
  // Past this check num has at least one digit, which stold needs to convert anything.
  if (num.empty() || num == "." || std::count(num.begin(), num.end(), '.') > 1) {
    return Errorf("strconv.ParseFloat: parsing %q: invalid syntax", num);
  }
  value = std::stold(num);

  long double mult = 0;
  static constexpr std::string_view kDecimal[] = {"k", "m", "g", "t", "p", "e"};
  if (unit.empty() || unit == "b") mult = 1;
  // A mult of 0 means not found yet; the index gives the power, so "mib" at k = 1 is 1024^2.
  for (size_t k = 0; k < std::size(kDecimal) && mult == 0; k++) {
    std::string u(kDecimal[k]);
    if (unit == u || unit == u + "b") mult = std::pow(1000.0L, static_cast<long double>(k + 1));
    if (unit == u + "i" || unit == u + "ib") mult = std::pow(1024.0L, static_cast<long double>(k + 1));
  }
  if (mult == 0) return Errorf("unhandled size name: %s", unit);
  long double bytes = value * mult;
  // The limit is 2^64, tested before the cast because converting a larger value to uint64_t is
  // undefined.
  if (bytes >= 18446744073709551616.0L) return Errorf("too large: %s", std::string(s));
  if (whole && mult == 1) {
    uint64_t v = 0;
    for (char c : num) v = v * 10 + static_cast<uint64_t>(c - '0');
    return v;
  }
  // The cast drops any fraction: "1.5" gives 1.
  return static_cast<uint64_t>(bytes);
}

}  // namespace text
