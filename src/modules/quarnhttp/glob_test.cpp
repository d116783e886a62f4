/*
 * Runs a single table of patterns and names through Glob and compares the three-way result, so a
 * malformed pattern is told apart from a plain mismatch.
 */
#include "modules/quarnhttp/glob.h"

#include <gtest/gtest.h>

namespace quarnhttp {
namespace {

TEST(Glob, Table) {
  using R = GlobResult;
  // Backslashes are doubled by C++: "/[\\]]" is the pattern /[\]], a class holding just "]". The
  // name "/\xc3\xa9" is a slash and one two-byte UTF-8 character.
  const struct {
    const char* pattern;
    const char* name;
    R want;
  } cases[] = {
      {"/a/*/c", "/a/b/c", R::kMatch},
      {"/a/*/c", "/a/b/x/c", R::kNoMatch},  // "*" stops at "/"
      {"/a/*", "/a/", R::kMatch},
      {"*", "/a", R::kNoMatch},
      {"/?", "/x", R::kMatch},
      {"/?", "/", R::kNoMatch},
      {"/?", "/\xc3\xa9", R::kMatch},  // one character, not one byte
      {"/[ab]c", "/bc", R::kMatch},
      {"/[ab]c", "/dc", R::kNoMatch},
      {"/[^ab]c", "/dc", R::kMatch},
      {"/[^ab]c", "/ac", R::kNoMatch},
      {"/[a-c]", "/b", R::kMatch},
      {"/[a-c]", "/d", R::kNoMatch},
      {"/[\\]]", "/]", R::kMatch},
      {"/\\*", "/*", R::kMatch},
      {"/\\*", "/x", R::kNoMatch},
      {"/a*b*c", "/axxbyyc", R::kMatch},
      {"/a*b*c", "/axxbyy", R::kNoMatch},
      {"/*.php", "/index.php", R::kMatch},
      {"/*x", "/abxbx", R::kMatch},
      {"/[", "/a", R::kBadPattern},
      {"/[]", "/a", R::kBadPattern},
      {"/[a-", "/a", R::kBadPattern},
      {"/a\\", "/a", R::kBadPattern},
      {"/[x", "/", R::kBadPattern},  // malformed even where nothing is left to match
  };
  // EXPECT lets the remaining rows run after a failure.
  for (const auto& c : cases) EXPECT_EQ(Glob(c.pattern, c.name), c.want) << c.pattern << " " << c.name;
}

}  // namespace
}  // namespace quarnhttp
