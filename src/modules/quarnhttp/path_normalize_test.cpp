#include "modules/quarnhttp/path_normalize.h"

#include <gtest/gtest.h>

#include "modules/quarnhttp/paths.h"

namespace quarnhttp {
namespace {

TEST(PathNormalize, WindowsPath) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"/admin.", "/admin"},
      {"/admin. . ", "/admin"},
      {"/admin\\", "/admin/"},
      {"\\a\\b", "/a/b"},
      {"/a./b ./c", "/a/b/c"},
      {"/./a/../b", "/./a/../b"},  // dot segments are left to cleaning
      {"/...", "/"},
      {"/a/b", "/a/b"},
      {"", ""},
      {"/a/.", "/a/."},
      {"/a/..", "/a/.."},
      {"..", ".."},
      {"a.", "a"},
      {"/ /x", "//x"},
      {"/a /", "/a/"},
      {"/a.b/c", "/a.b/c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeWindowsPath(c.in), c.want) << c.in;
    EXPECT_EQ(NeedsWindowsNormalizing(c.in), NormalizeWindowsPath(c.in) != c.in) << c.in;
  }
}

TEST(PathNormalize, WindowsEscapedPath) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"/admin%2e", "/admin"},
      {"/admin%2E%20.", "/admin"},
      {"/admin%2f%2e/x", "/admin%2f/x"},
      {"/a%2Fb.%2Fc", "/a%2Fb%2Fc"},
      {"/./a/..", "/./a/.."},
      {"/a%20b", "/a%20b"},
      {"/x%2", "/x%2"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeWindowsEscapedPath(c.in), c.want) << c.in;
  EXPECT_EQ(TrimWindowsEscapedTrailingDotSpace("a%2e %20."), "a");
  EXPECT_EQ(TrimWindowsEscapedTrailingDotSpace("%2e"), "");
}

TEST(PathNormalize, NormalizedPath) {
  EXPECT_EQ(NormalizedPath("", true), "");
  EXPECT_EQ(NormalizedPath("/a\\..\\b.", true), "/b");
  EXPECT_EQ(NormalizedPath("/a//b", true), "/a/b");
  EXPECT_EQ(NormalizedPath("/a//b", false), "/a//b");
  EXPECT_EQ(NormalizedPath("/a/b/", true), "/a/b/");
}

TEST(PathNormalize, IsCleanPathAgreesWithCleanPath) {
  const char* paths[] = {"/",      "/a",     "/a/",        "/a//b",   "//a",    "/a/./b", "/a/../b", "/.",
                         "/..",    "/a/.",   "/a/..",      "/.a",     "/..a/b", "/a/b//",  "/\xff",
                         "/é/x",   "/a/...", "/a/.../b/."};
  // Request paths begin with "/"; anything else counts as not clean (cleaning decides).
  for (const char* p : paths) {
    for (bool merge : {true, false}) {
      EXPECT_EQ(IsCleanPath(p, merge), CleanPath(p, merge) == p) << p << " merge=" << merge;
    }
  }
  EXPECT_FALSE(IsCleanPath("a/b", true));
  EXPECT_FALSE(IsCleanPath("", true));
}

// The one-pass way must give what the general way gives whenever it takes a path,
// and must leave every path that needs normalising or cleaning to the general way.
TEST(PathNormalize, PlainPathAgreesWithTheGeneralWay) {
  const struct {
    const char* in;
    bool plain;
  } cases[] = {
      {"/", true},           {"/Bench/X", true},      {"/a/b/", true},       {"/a.b/c", true},
      {"/.a/b", true},       {"/a-Z_09~!$", true},    {"", false},           {"a/b", false},
      {"//a", false},        {"/a//b", false},        {"/a/./b", false},     {"/a/../b", false},
      {"/a.", false},        {"/a /b", false},        {"/a/ ", false},       {"/a\\b", false},
      {"/\xc3\x84", false}, {"/a/.", false},         {"/..", false},        {"/a...", false},
  };
  for (const auto& c : cases) {
    std::string plain = "junk";
    const bool took = LowerPlainPath(c.in, plain);
    EXPECT_EQ(took, c.plain) << c.in;
    if (!took) continue;
    std::string general;
    LowerNormalizedPath(c.in, general);
    EXPECT_EQ(plain, general) << c.in;
    EXPECT_TRUE(IsCleanPath(general, true)) << c.in;
    EXPECT_TRUE(IsCleanPath(general, false)) << c.in;
  }
}

}  // namespace
}  // namespace quarnhttp
