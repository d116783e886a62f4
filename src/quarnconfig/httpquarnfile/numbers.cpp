/*
 * Parses a whole string as a signed 64-bit decimal by reading the magnitude as unsigned and
 * applying the sign last.
 */
#include "quarnconfig/httpquarnfile/numbers.h"

#include <charconv>

#include "platform/errors/errorf.h"

namespace httpquarnfile {

Result<int64_t> atoi(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Checked before the range, so a long digit run with trailing text is a syntax error. A second
  // sign, as in "+-5", fails too, because an unsigned parse takes none.
  if (digits.empty() || ec == std::errc::invalid_argument || p != digits.data() + digits.size()) {
    return Errorf("strconv.Atoi: parsing %q: invalid syntax", s);
  }
  const bool neg = s[0] == '-';
  // The negative side reaches one further: 2^63 is valid only after a minus.
  if (ec == std::errc::result_out_of_range || v > (neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1)) {
    return Errorf("strconv.Atoi: parsing %q: value out of range", s);
  }
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace httpquarnfile
