#pragma once
// Copying a few bytes (header names and values, log keys) without a call: a call to
// memcpy costs more than copying them with a few overlapping loads and stores.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace memory {

// Long copies: kept out of line, where the short sources of the inlined copies are
// not in view.
[[gnu::noinline]] inline void CopyLong(char* d, const char* s, size_t n) { std::memcpy(d, s, n); }

// Copies n bytes from s to d (which do not overlap).
[[gnu::always_inline]] inline void CopyBytes(char* d, const char* s, size_t n) {
  if (n >= 8) {
    if (n > 16) {
      if (n > 32) {
        CopyLong(d, s, n);
        return;
      }
      char a[16], b[16];
      std::memcpy(a, s, 16);
      std::memcpy(b, s + n - 16, 16);
      std::memcpy(d, a, 16);
      std::memcpy(d + n - 16, b, 16);
      return;
    }
    uint64_t a, b;
    std::memcpy(&a, s, 8);
    std::memcpy(&b, s + n - 8, 8);
    std::memcpy(d, &a, 8);
    std::memcpy(d + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, s, 4);
    std::memcpy(&b, s + n - 4, 4);
    std::memcpy(d, &a, 4);
    std::memcpy(d + n - 4, &b, 4);
  } else if (n > 0) {
    d[0] = s[0];
    d[n >> 1] = s[n >> 1];
    d[n - 1] = s[n - 1];
  }
}

}  // namespace memory
