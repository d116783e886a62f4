#include "modules/quarnhttp/path_normalize.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
  // Every path of up to 7 bytes made of "/", "." and "a" (a "/" first): dot
  // segments and runs of slashes at each place, first, last and between.
  std::vector<std::string> all{"/"};
  for (size_t start = 0; start < all.size(); start++) {
    if (all[start].size() >= 7) continue;
    for (char c : {'/', '.', 'a'}) all.push_back(all[start] + c);
  }
  for (const std::string& p : all) {
    for (bool merge : {true, false}) {
      EXPECT_EQ(IsCleanPath(p, merge), CleanPath(p, merge) == p) << p << " merge=" << merge;
    }
  }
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
    // The test alone decides the same, and a path it takes is its own normalized form.
    EXPECT_EQ(PlainPath(c.in), c.plain) << c.in;
    if (!took) continue;
    EXPECT_EQ(NormalizedPath(c.in, true), c.in) << c.in;
    EXPECT_EQ(NormalizedPath(c.in, false), c.in) << c.in;
    std::string general;
    LowerNormalizedPath(c.in, general);
    EXPECT_EQ(plain, general) << c.in;
    EXPECT_TRUE(IsCleanPath(general, true)) << c.in;
    EXPECT_TRUE(IsCleanPath(general, false)) << c.in;
  }
}

// The word-at-a-time pass against a byte-by-byte statement of the same rule, on every
// path of a few bytes over an alphabet of the bytes that matter (word and tail
// boundaries included), and on longer mixed paths.
TEST(PathNormalize, PlainPathAgreesWithItsRule) {
  auto rule = [](std::string_view in, std::string& out) {
    if (in.empty() || in[0] != '/') return false;
    out.clear();
    for (size_t i = 0; i < in.size(); i++) {
      const auto c = static_cast<unsigned char>(in[i]);
      if (c >= 0x80 || c == '\\') return false;
      if (c == '/' && i > 0 && (in[i - 1] == '/' || in[i - 1] == '.' || in[i - 1] == ' ')) return false;
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
    }
    return in.back() != '.' && in.back() != ' ';
  };
  const std::string alphabet = std::string("/. \\AZaz@[`{-") + '\x7f' + '\x80' + '\xc3';
  std::vector<std::string> paths;
  for (size_t len = 1; len <= 4; len++) {
    std::vector<size_t> digit(len, 0);
    for (;;) {
      std::string tail;
      for (size_t d : digit) tail += alphabet[d];
      for (size_t pad : {0, 3, 4, 5, 11, 12, 13}) paths.push_back("/" + std::string(pad, 'x') + tail);
      size_t k = 0;
      while (k < len && ++digit[k] == alphabet.size()) digit[k++] = 0;
      if (k == len) break;
    }
  }
  for (const char* p : {"/Some/Longer/Path/With/Capitals/AND/Words.html", "/abcdefg/", "/abcdefg./x",
                        "/abcdefg /x", "/abcdef//x", "/ABCDEFGHIJKLMNOPQRSTUVWXYZ/@[`{", "/p-999/x"}) {
    paths.push_back(p);
  }
  for (const std::string& p : paths) {
    std::string want, got = "junk";
    const bool want_plain = rule(p, want);
    ASSERT_EQ(LowerPlainPath(p, got), want_plain) << p;
    ASSERT_EQ(PlainPath(p), want_plain) << p;
    std::string into(p.size(), '#');  // the form that writes into a buffer of its own
    ASSERT_EQ(LowerPlainPath(p, into.data()), want_plain) << p;
    if (want_plain) {
      ASSERT_EQ(got, want) << p;
      ASSERT_EQ(into, want) << p;
    }
  }
}

}  // namespace
}  // namespace quarnhttp
