#pragma once
// Scans for one of two bytes eight at a time, for the short strings every
// request carries (header names and values) where a byte-by-byte loop costs
// several instructions per byte.

#include <cstdint>
#include <cstring>
#include <string_view>

namespace text {

namespace detail {
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHigh = 0x8080808080808080ULL;
// Whether some byte of w equals b (exact for "some", whichever byte it is).
constexpr bool WordHasByte(uint64_t w, unsigned char b) {
  const uint64_t x = w ^ (kOnes * b);
  return ((x - kOnes) & ~x & kHigh) != 0;
}
}  // namespace detail

// Whether s holds a or b. Neither may be NUL (the tail is padded with zeros).
inline bool ContainsEither(std::string_view s, unsigned char a, unsigned char b) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (detail::WordHasByte(w, a) || detail::WordHasByte(w, b)) return true;
  }
  if (i < s.size()) {
    uint64_t w = 0;
    std::memcpy(&w, s.data() + i, s.size() - i);
    if (detail::WordHasByte(w, a) || detail::WordHasByte(w, b)) return true;
  }
  return false;
}

// Whether s holds CR, LF or NUL, the bytes that end or split a header line.
inline bool ContainsLineBreakOrNul(std::string_view s) {
  auto bad = [](uint64_t w) {
    return detail::WordHasByte(w, '\r') || detail::WordHasByte(w, '\n') || detail::WordHasByte(w, 0);
  };
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (bad(w)) return true;
  }
  if (i < s.size()) {
    uint64_t w = detail::kOnes * ' ';  // the tail padded with spaces
    std::memcpy(&w, s.data() + i, s.size() - i);
    if (bad(w)) return true;
  }
  return false;
}

}  // namespace text
