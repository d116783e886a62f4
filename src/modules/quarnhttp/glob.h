#pragma once
// Shell-style matching of a whole name: "*" is any run of characters other than "/",
// "?" one character other than "/", "[...]" a class ("^" negates, "-" gives ranges) and
// "\" takes the next character literally. Works on bytes, without allocating.

#include <string_view>

namespace quarnhttp {

enum class GlobResult { kMatch, kNoMatch, kBadPattern };

GlobResult Glob(std::string_view pattern, std::string_view name);
inline bool GlobMatch(std::string_view pattern, std::string_view name) {
  return Glob(pattern, name) == GlobResult::kMatch;
}

}  // namespace quarnhttp
