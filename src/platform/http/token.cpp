/*
 * Compares and searches HTTP names without regard to ASCII case and without allocating. EqualFold
 * does the matching for both the prefix test and the list search, and the Header overload of
 * HasToken runs the list search on one field value at a time.
 */
#include "platform/http/token.h"

#include <cstdint>
#include <cstring>

#include "platform/http/header.h"

namespace http {

void LowerASCIIInPlace(std::string& s) {
  for (char& c : s) c = LowerASCII(c);
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Eight bytes at a time while they are the same as written (the usual case: names
  // compared with names of the same case); byte by byte where a word differs.
  const size_t n = a.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x == y) continue;
    // Unequal words may still differ only in case, so this cannot return false outright. A 17-byte
    // name takes two words here and leaves one byte to the loop below.
    for (size_t j = i; j < i + 8; j++) {
      if (LowerASCII(a[j]) != LowerASCII(b[j])) return false;
    }
  }
  for (; i < n; i++) {
    if (a[i] != b[i] && LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool HasToken(std::string_view v, std::string_view token) {
  while (!v.empty()) {
    size_t comma = v.find(',');
    std::string_view part = v.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    // Whole elements are compared, so "closed" does not match "close"; the empty elements of
    // ",,close,," are passed over.
    if (EqualFold(part, token)) return true;
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return false;
}

bool HasToken(const Header& h, std::string_view key, std::string_view token) {
  for (size_t i = 0; i < h.Size(); i++) {
    const Header::Field& f = h.At(i);
    // The key is compared exactly, so one in another case finds nothing.
    if (!f.no_values && f.key == key && HasToken(f.value, token)) return true;
  }
  return false;
}

}  // namespace http
