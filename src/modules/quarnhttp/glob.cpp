/*
 * Matches a name against a pattern from left to right with one index into each, keeping only the
 * position of the latest "*". On a mismatch Glob goes back to that star and lets it take one more
 * character, which avoids recursion and extra memory. RuneAt lets "?", classes and stars step over
 * whole characters, while MatchClass both tests a class and finds its end. A malformed part is
 * reported only when matching reaches it.
 */
#include "modules/quarnhttp/glob.h"

#include "platform/text/format.h"

namespace quarnhttp {

namespace {

// The rune at s[i] and its length (an invalid byte counts as one rune of itself).
size_t RuneAt(std::string_view s, size_t i, char32_t& r) {
  size_t n = text::DecodeRune(s, i, r);
  // Zero means no valid rune starts here. Returning 1 keeps the callers' indexes moving; they
  // check that i is in range first.
  if (n == 0) {
    r = static_cast<unsigned char>(s[i]);
    return 1;
  }
  return n;
}

// One class member character (escape allowed); false when malformed.
bool ClassChar(std::string_view p, size_t& i, char32_t& c) {
  // A bare "-" or "]" cannot be a member, which makes "[]" and "[a-" malformed.
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
  if (p[i] == '\\') {
    i++;
    if (i >= p.size()) return false;
  }
  i += RuneAt(p, i, c);
  return true;
}

// The class starting after "[" at p[i]; sets end to the index after "]".
GlobResult MatchClass(std::string_view p, size_t i, char32_t c, size_t& end) {
  bool negated = false;
  if (i < p.size() && p[i] == '^') {
    negated = true;
    i++;
  }
  bool matched = false;
  int nrange = 0;
  for (;;) {
    if (i < p.size() && p[i] == ']' && nrange > 0) {
      i++;
      break;
    }
    char32_t lo, hi;
    if (!ClassChar(p, i, lo)) return GlobResult::kBadPattern;
    // A single character is treated as a range from itself to itself.
    hi = lo;
    if (i < p.size() && p[i] == '-') {
      i++;
      if (!ClassChar(p, i, hi)) return GlobResult::kBadPattern;
    }
    // The loop goes on after a hit, because the end of the class is still needed and the rest may
    // be malformed.
    if (lo <= c && c <= hi) matched = true;
    nrange++;
  }
  end = i;
  return matched != negated ? GlobResult::kMatch : GlobResult::kNoMatch;
}

}  // namespace

GlobResult Glob(std::string_view p, std::string_view n) {
  size_t px = 0, nx = 0;
  size_t star_px = std::string_view::npos, star_nx = 0;
  // Runs while either side has something left, so a trailing "*" is used up and leftover name
  // characters count as a mismatch.
  while (px < p.size() || nx < n.size()) {
    if (px < p.size()) {
      const char pc = p[px];
      if (pc == '*') {
        star_px = px;
        star_nx = nx;
        px++;
        continue;
      }
      if (pc == '?') {
        if (nx < n.size() && n[nx] != '/') {
          char32_t r;
          nx += RuneAt(n, nx, r);
          px++;
          continue;
        }
      } else if (pc == '[') {
        if (nx < n.size() && n[nx] != '/') {
          char32_t r;
          size_t len = RuneAt(n, nx, r);
          size_t end = 0;
          GlobResult res = MatchClass(p, px + 1, r, end);
          if (res == GlobResult::kBadPattern) return res;
          if (res == GlobResult::kMatch) {
            px = end;
            nx += len;
            continue;
          }
        } else {
          size_t end = 0;
          // No character is left to test; the class is parsed only to find out whether it is
          // malformed.
          if (MatchClass(p, px + 1, 0, end) == GlobResult::kBadPattern) return GlobResult::kBadPattern;
        }
      } else if (pc == '\\') {
        if (px + 1 >= p.size()) return GlobResult::kBadPattern;
        if (nx < n.size() && n[nx] == p[px + 1]) {
          px += 2;
          nx++;
          continue;
        }
      } else if (nx < n.size() && n[nx] == pc) {
        px++;
        nx++;
        continue;
      }
    }
    // Mismatch: let the last "*" take one more character (never a "/").
    if (star_px != std::string_view::npos && star_nx < n.size() && n[star_nx] != '/') {
      char32_t r;
      star_nx += RuneAt(n, star_nx, r);
      px = star_px + 1;
      nx = star_nx;
      continue;
    }
    return GlobResult::kNoMatch;
  }
  return GlobResult::kMatch;
}

}  // namespace quarnhttp
