/*
 * Table-driven checks of the path functions: each test walks an array of inputs with their wanted
 * results and streams the input into the failure message, so a failing row names itself. The
 * checks are EXPECT, not ASSERT, so the rows after a failure still run. The join rows drive both
 * forms of the join against one wanted value, which keeps the two in step.
 */
#include "modules/quarnhttp/paths.h"

#include <gtest/gtest.h>

namespace quarnhttp {
namespace {

// The rows with ".." show the request resolved as if it began at "/" before the root goes in
// front: "/a/../../etc" becomes "/etc", hence "/srv/etc". The root is cleaned as well, so
// "./www/../site" counts as "site".
TEST(SanitizedPathJoin, NeverLeavesTheRoot) {
  struct Case {
    std::string root, req, want;
  } cases[] = {
      {"", "/", "."},
      {"", "", "."},
      {"", "/a", "a"},
      {"/srv", "/", "/srv"},
      {"/srv", "", "/srv"},
      {"/srv", "/a/../../etc", "/srv/etc"},
      {"/srv", "../../etc/passwd", "/srv/etc/passwd"},
      {"/srv", "/dir/", "/srv/dir/"},
      {"/srv", "//a//b", "/srv/a/b"},
      {"/srv/", "/a/./b/", "/srv/a/b/"},
      {"/srv", "/..", "/srv"},
      {"/srv", "/../", "/srv/"},
      {"www", "/x.html", "www/x.html"},
      {"./www/../site", "/x", "site/x"},
      {"/srv", "/a\\..\\b", "/srv/a\\..\\b"},  // backslashes are ordinary bytes here
      // Paths that are clean already, and near misses that are not.
      {"/", "/a/b", "/a/b"},
      {"/", "/a/", "/a/"},
      {"/srv", "/a/b.txt", "/srv/a/b.txt"},
      {"/srv", "/.well-known/x", "/srv/.well-known/x"},
      {"/srv", "/a/.../b", "/srv/a/.../b"},
      {"/srv", "/a/.", "/srv/a"},
      {"/srv", "/a/./", "/srv/a/"},
      {"/srv", "/a//", "/srv/a/"},
      {"/srv", "/a/..", "/srv"},
      {"/srv//x", "/a", "/srv/x/a"},
      {"/srv/.", "/a", "/srv/a"},
      {"srv/..", "/a", "a"},
      {".", "/a", "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SanitizedPathJoin(c.root, c.req), c.want) << c.root << " + " << c.req;
    // The form that writes into a kept buffer gives the same, whatever the buffer held.
    std::string out = "left over from an earlier join, longer than most";
    SanitizedPathJoinInto(c.root, c.req, out);
    EXPECT_EQ(out, c.want) << c.root << " + " << c.req;
  }
}

// Depth is judged along the way: "a/../b" goes down one and back up, while "a/../../b" ends one
// level above its start. "..a" is an ordinary name.
TEST(IsLocalPath, Rules) {
  struct Case {
    std::string p;
    bool want;
  } cases[] = {
      {"a", true}, {"a/b", true}, {"a/../b", true}, {"", false}, {"/a", false},
      {"..", false}, {"../a", false}, {"a/../../b", false}, {"..a", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLocalPath(c.p), c.want) << c.p;
}

// Two invalid bytes give two replacement characters of three bytes each, so the result can be
// longer than the input.
TEST(CleanPath, CollapsingOrKeepingSlashes) {
  struct Case {
    std::string in;
    bool collapse;
    std::string want;
  } cases[] = {
      {"/a//b/../c/", false, "/a//c/"},
      {"/a//b/../c/", true, "/a/c/"},
      {"//", false, "//"},
      {"//", true, "/"},
      {"/", false, "/"},
      {"/", true, "/"},
      {"/a//../b", false, "/a/b"},   // ".." removes the empty segment
      {"/a/.//b", false, "/a//b"},
      {"///x", false, "///x"},
      {"/a/b/..", false, "/a"},
      {"/a/b/../", false, "/a/"},
      {"a/./b", true, "a/b"},
      {"", true, "."},
      {"/x/\xff\xfe/", false, "/x/\xef\xbf\xbd\xef\xbf\xbd/"},  // invalid bytes become U+FFFD
      {"/\xc3\xa9//", false, "/\xc3\xa9//"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in, c.collapse), c.want) << c.in << " collapse=" << c.collapse;
  }
}

}  // namespace
}  // namespace quarnhttp
