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
// A word that holds each of the n bytes at p (0 < n < 8) at least once and no other
// byte but pad, without a call: for the tests above, which repeats do not change.
inline uint64_t ShortWord(const char* p, size_t n, unsigned char pad) {
  if (n >= 4) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    return lo | (static_cast<uint64_t>(hi) << 32);
  }
  const uint64_t bytes = static_cast<uint64_t>(static_cast<unsigned char>(p[0])) |
                         static_cast<uint64_t>(static_cast<unsigned char>(p[n >> 1])) << 8 |
                         static_cast<uint64_t>(static_cast<unsigned char>(p[n - 1])) << 16;
  return ((kOnes * pad) & ~0xFFFFFFULL) | bytes;
}
// The last eight bytes of p[0..n) (n >= 8), which a scan by whole words from the
// start may have seen some of already.
inline uint64_t LastWord(const char* p, size_t n) {
  uint64_t w;
  std::memcpy(&w, p + n - 8, 8);
  return w;
}
}  // namespace detail

// Whether s holds a or b. Neither may be NUL (the tail is padded with zeros).
inline bool ContainsEither(std::string_view s, unsigned char a, unsigned char b) {
  auto has = [&](uint64_t w) { return detail::WordHasByte(w, a) || detail::WordHasByte(w, b); };
  const size_t n = s.size();
  if (n < 8) return n != 0 && has(detail::ShortWord(s.data(), n, 0));
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (has(w)) return true;
  }
  return i < n && has(detail::LastWord(s.data(), n));
}

// Whether s holds CR, LF or NUL, the bytes that end or split a header line.
inline bool ContainsLineBreakOrNul(std::string_view s) {
  auto bad = [](uint64_t w) {
    return detail::WordHasByte(w, '\r') || detail::WordHasByte(w, '\n') || detail::WordHasByte(w, 0);
  };
  const size_t n = s.size();
  if (n < 8) return n != 0 && bad(detail::ShortWord(s.data(), n, ' '));
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (bad(w)) return true;
  }
  if (i < n && bad(detail::LastWord(s.data(), n))) return true;
  return false;
}

// Whether s holds a control byte other than HT (below 0x20, or DEL): what a
// field value may not hold (RFC 9110 5.5). Bytes from 0x80 up are allowed.
inline bool ContainsControlButTab(std::string_view s) {
  // Some byte below 0x20 (exact for "some"); tabs are told apart byte by byte.
  auto low = [](uint64_t w) { return ((w - detail::kOnes * 0x20) & ~w & detail::kHigh) != 0; };
  auto bad_bytes = [](const char* p, size_t n) {
    for (size_t j = 0; j < n; j++) {
      const auto c = static_cast<unsigned char>(p[j]);
      if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
    }
    return false;
  };
  const size_t n = s.size();
  if (n < 8) {
    if (n == 0) return false;
    const uint64_t w = detail::ShortWord(s.data(), n, ' ');
    return (low(w) || detail::WordHasByte(w, 0x7f)) && bad_bytes(s.data(), n);
  }
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (detail::WordHasByte(w, 0x7f) || (low(w) && bad_bytes(s.data() + i, 8))) return true;
  }
  if (i == n) return false;
  const uint64_t w = detail::LastWord(s.data(), n);
  return (low(w) || detail::WordHasByte(w, 0x7f)) && bad_bytes(s.data() + n - 8, 8);
}

}  // namespace text
