#include "modules/quarnhttp/path_normalize.h"

#include <cstdint>
#include <cstring>

#include "modules/quarnhttp/paths.h"
#include "platform/text/format.h"
#include "platform/text/utf8.h"

namespace quarnhttp {

namespace {

bool IsDotSegment(std::string_view seg) { return seg == "." || seg == ".."; }

bool IsDotOrBlank(char c) { return c == '.' || c == ' '; }

}  // namespace

bool NeedsWindowsNormalizing(std::string_view path) {
  if (path.find('\\') != std::string_view::npos) return true;
  // A segment that ends in a dot or a space, but for "." and "..".
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start && IsDotOrBlank(path[end - 1]) && !IsDotSegment(path.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

std::string NormalizeWindowsPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  size_t start = 0;
  for (;;) {
    size_t end = path.find_first_of("/\\", start);
    std::string_view seg = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!IsDotSegment(seg)) {
      while (!seg.empty() && IsDotOrBlank(seg.back())) seg.remove_suffix(1);
    }
    out.append(seg);
    if (end == std::string_view::npos) break;
    out += '/';
    start = end + 1;
  }
  return out;
}

std::string_view TrimWindowsEscapedTrailingDotSpace(std::string_view seg) {
  for (;;) {
    if (!seg.empty() && IsDotOrBlank(seg.back())) {
      seg.remove_suffix(1);
      continue;
    }
    if (seg.size() >= 3) {
      std::string_view last = seg.substr(seg.size() - 3);
      if (last == "%2e" || last == "%2E" || last == "%20") {
        seg.remove_suffix(3);
        continue;
      }
    }
    return seg;
  }
}

std::string NormalizeWindowsEscapedPath(std::string_view escaped) {
  std::string out;
  out.reserve(escaped.size());
  auto flush = [&](std::string_view seg) {
    out.append(IsDotSegment(seg) ? seg : TrimWindowsEscapedTrailingDotSpace(seg));
  };
  size_t start = 0;
  for (size_t i = 0; i < escaped.size();) {
    size_t sep = 0;
    if (escaped[i] == '/') {
      sep = 1;
    } else if (escaped[i] == '%' && i + 2 < escaped.size() && escaped[i + 1] == '2' &&
               (escaped[i + 2] == 'f' || escaped[i + 2] == 'F')) {
      sep = 3;
    }
    if (sep == 0) {
      i++;
      continue;
    }
    flush(escaped.substr(start, i - start));
    out.append(escaped.substr(i, sep));
    i += sep;
    start = i;
  }
  flush(escaped.substr(start));
  return out;
}

std::string NormalizedPath(std::string_view path, bool collapse_slashes) {
  if (path.empty()) return {};
  return CleanPath(NormalizeWindowsPath(path), collapse_slashes);
}

void LowerNormalizedPath(std::string_view decoded, std::string& out) {
  text::ToLowerInto(decoded, out);
  if (NeedsWindowsNormalizing(out)) out = NormalizeWindowsPath(out);
}

namespace {

constexpr uint64_t kHighBits = 0x8080808080808080ULL;
constexpr uint64_t kLowBits = 0x7f7f7f7f7f7f7f7fULL;
constexpr uint64_t kOnes = 0x0101010101010101ULL;

// For eight ASCII bytes: the high bit of each byte that equals c.
inline uint64_t BytesEqual(uint64_t w, unsigned char c) {
  const uint64_t t = w ^ (kOnes * c);  // zero where equal; no high bits
  return ~(t + kLowBits) & kHighBits;
}

// Eight ASCII bytes with the capitals lowered.
inline uint64_t LowerASCIIWord(uint64_t w) {
  const uint64_t from_a = w + kOnes * (0x80 - 'A');     // high bit set from 'A' up
  const uint64_t past_z = w + kOnes * (0x80 - 'Z' - 1);  // high bit set past 'Z'
  return w | ((from_a & ~past_z & kHighBits) >> 2);
}

}  // namespace

namespace {

// The one pass behind LowerPlainPath and PlainPath; writes the lowered bytes to out
// when it is given.
template <bool kLower>
bool ScanPlainPath(std::string_view decoded, char* out) {
  if (decoded.empty() || decoded.front() != '/') return false;
  const size_t n = decoded.size();
  const char* src = decoded.data();
  // Eight bytes at a time: no byte of 0x80 or more, no backslash, and no slash right
  // after a slash, a dot or a space (the previous word's last byte included).
  uint64_t carry = 0;  // high bit of byte 0: the previous word ended in '/', '.' or ' '
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, src + i, 8);
    if ((w & kHighBits) != 0 || BytesEqual(w, '\\') != 0) return false;
    const uint64_t slashes = BytesEqual(w, '/');
    const uint64_t enders = slashes | BytesEqual(w, '.') | BytesEqual(w, ' ');
    if ((slashes & ((enders << 8) | carry)) != 0) return false;
    carry = enders >> 56;
    if constexpr (kLower) {
      w = LowerASCIIWord(w);
      std::memcpy(out + i, &w, 8);
    }
  }
  unsigned char prev = i > 0 ? static_cast<unsigned char>(src[i - 1]) : 0;
  for (; i < n; i++) {
    const auto c = static_cast<unsigned char>(src[i]);
    if (c >= 0x80 || c == '\\') return false;
    if (c == '/') {
      // "//", or the end of a segment in "." or " " (dot segments included).
      if (prev == '/' || prev == '.' || prev == ' ') return false;
    }
    if constexpr (kLower) out[i] = static_cast<char>(static_cast<unsigned char>(c - 'A') < 26 ? c + ('a' - 'A') : c);
    prev = c;
  }
  return prev != '.' && prev != ' ';
}

}  // namespace

bool LowerPlainPath(std::string_view decoded, std::string& out) {
  if (decoded.empty() || decoded.front() != '/') return false;
  // Written in place: the buffer a caller reuses usually holds a path of this length.
  if (out.size() != decoded.size()) out.resize(decoded.size());
  return ScanPlainPath<true>(decoded, out.data());
}

bool LowerPlainPath(std::string_view decoded, char* out) { return ScanPlainPath<true>(decoded, out); }

bool PlainPath(std::string_view decoded) { return ScanPlainPath<false>(decoded, nullptr); }

bool IsCleanPath(std::string_view path, bool collapse_slashes) {
  if (path.empty() || path.front() != '/') return false;
  bool ascii = true;
  // One pass: each segment (after a slash, up to the next one or the end) is
  // looked at as its end is met; it must not be "." or "..".
  const size_t n = path.size();
  size_t seg = 1;  // where the segment being read starts
  for (size_t i = 1; i <= n; i++) {
    if (i < n) {
      const char c = path[i];
      if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
      if (c != '/') continue;
      if (collapse_slashes && path[i - 1] == '/') return false;
    }
    if (IsDotSegment(path.substr(seg, i - seg))) return false;
    seg = i + 1;
  }
  if (!collapse_slashes && !ascii) {
    // Cleaning that keeps runs of slashes replaces invalid UTF-8.
    for (size_t i = 0; i < path.size();) {
      char32_t r;
      size_t n = text::DecodeRune(path, i, r);
      if (n == 0) return false;
      i += n;
    }
  }
  return true;
}

}  // namespace quarnhttp
