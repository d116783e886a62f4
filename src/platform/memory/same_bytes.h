#pragma once
// Comparing a few bytes (header names, route keys, path prefixes) without a call: a
// call to memcmp costs more than a few overlapping loads.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace memory {

// Whether a and b hold the same n bytes.
inline bool SameBytes(const char* a, const char* b, size_t n) {
  auto load64 = [](const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  };
  auto load32 = [](const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  };
  if (n > 32) return std::memcmp(a, b, n) == 0;
  if (n >= 16) {
    return ((load64(a) ^ load64(b)) | (load64(a + 8) ^ load64(b + 8)) | (load64(a + n - 16) ^ load64(b + n - 16)) |
            (load64(a + n - 8) ^ load64(b + n - 8))) == 0;
  }
  if (n >= 8) return ((load64(a) ^ load64(b)) | (load64(a + n - 8) ^ load64(b + n - 8))) == 0;
  if (n >= 4) return ((load32(a) ^ load32(b)) | (load32(a + n - 4) ^ load32(b + n - 4))) == 0;
  if (n == 0) return true;
  return a[0] == b[0] && a[n >> 1] == b[n >> 1] && a[n - 1] == b[n - 1];
}

// Whether a and b are the same text: SameBytes once the sizes agree (a == b
// calls memcmp whenever they do).
inline bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && SameBytes(a.data(), b.data(), a.size());
}

}  // namespace memory
