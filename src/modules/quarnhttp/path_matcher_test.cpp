#include "modules/quarnhttp/path_matcher.h"

#include <gtest/gtest.h>

#include "modules/quarnhttp/matcher_test_support.h"

namespace quarnhttp {
namespace {

using testing::ProvisionedMatcher;

struct PathCase {
  const char* patterns;
  const char* target;  // request target as sent
  bool want;
};

void RunPathCases(const std::vector<PathCase>& cases) {
  for (const auto& c : cases) {
    auto m = ProvisionedMatcher<MatchPath>(c.patterns);
    auto r = testing::RequestFor(c.target);
    auto got = m->MatchWithError(r->req);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want) << c.patterns << " " << c.target;
  }
}

TEST(MatchPath, Forms) {
  RunPathCases({
      {R"(["*"])", "/anything", true},
      {R"(["/foo*"])", "/foo", true},
      {R"(["/foo*"])", "/foobar", true},
      {R"(["/foo*"])", "/foo/bar", true},
      {R"(["/foo*"])", "/fo", false},
      {R"(["*.php"])", "/a/b.php", true},
      {R"(["*.php"])", "/a/b.php/x", false},
      {R"(["*admin*"])", "/x/admin/y", true},
      {R"(["*admin*"])", "/x/adm/y", false},
      {R"(["/a/*/c"])", "/a/b/c", true},
      {R"(["/a/*/c"])", "/a/b/x/c", false},
      {R"(["/a/b"])", "/a/b", true},
      {R"(["/a/b"])", "/a/b/", false},
      {R"(["/a/b"])", "/a/bc", false},
      {R"(["/[ab]c"])", "/bc", true},
      {R"(["/[ab]c"])", "/dc", false},
      {R"(["/[a"])", "/[a", false},  // a malformed glob matches nothing
      {R"(["/x", "*"])", "/other", true},
      {R"(["/x", "/y", "*", "/z"])", "/other", true},
      {R"([])", "/", false},
      {R"(["/ä*"])", "/Ä/x", true},  // letter case of any script
  });
}

TEST(MatchPath, CaseAndNormalisation) {
  RunPathCases({
      {R"(["/ADMIN"])", "/admin", true},
      {R"(["/ADMIN"])", "/Admin", true},
      {R"(["/admin"])", "/admin.", true},
      {R"(["/admin"])", "/admin%20", true},
      {R"(["/admin"])", "/admin.%20.", true},
      {R"(["/admin"])", "/admin\\", false},  // becomes /admin/
      {R"(["/admin/*"])", "/admin\\", true},
      {R"(["/a/b"])", "/a//b", true},        // runs of slashes merged
      {R"(["/a//b"])", "/a//b", true},       // unless the pattern has them
      {R"(["/a//b"])", "/a/b", false},
      {R"(["/a/b"])", "/a/./x/../b", true},
      {R"(["/a/b/"])", "/a/b/", true},       // the trailing slash stays
  });
}

TEST(MatchPath, PlaceholdersExpandPerRequest) {
  // Patterns are lowered whole, placeholder names included, so these names are lower case.
  ::setenv("quarn_test_path_upper", "/Admin", 1);
  ::setenv("quarn_test_path_lower", "/admin", 1);
  ::setenv("QUARN_TEST_PATH_SET", "/elsewhere", 1);
  RunPathCases({
      {R"(["{env.quarn_test_path_lower}*"])", "/admin/x", true},
      // The pattern's own letters are lowered at provisioning, a placeholder's value is
      // not, and the request path is compared in lower case.
      {R"(["{env.quarn_test_path_upper}*"])", "/admin/x", false},
      {R"(["{env.quarn_test_path_upper}*"])", "/Admin/x", false},
      {R"(["{env.quarn_test_path_unset}*"])", "/anything", true},  // empty: "*"
      // A capital letter in a placeholder name is lowered too, so it names nothing.
      {R"(["{env.QUARN_TEST_PATH_SET}/x"])", "/x", true},
  });
  ::unsetenv("quarn_test_path_upper");
  ::unsetenv("quarn_test_path_lower");
  ::unsetenv("QUARN_TEST_PATH_SET");
}

TEST(MatchPath, EscapedPatterns) {
  RunPathCases({
      {R"(["/foo%2fbar"])", "/foo%2Fbar", true},
      {R"(["/foo%2fbar"])", "/foo%5Cbar", true},
      {R"(["/foo%2fbar"])", "/foo/bar", false},
      {R"(["/foo/bar"])", "/foo%2Fbar", true},  // its decoded path is /foo/bar
      {R"(["/prefix%2f%*"])", "/prefix%2Fanything", true},
      {R"(["/prefix%2f%*"])", "/prefix%2Fa%2Fb", true},
      {R"(["/prefix%2f%*"])", "/prefix%2Fa/b", false},
      {R"(["/prefix%2f%*"])", "/prefix/a", false},
      {R"(["/a%2f*"])", "/a%2Fb", true},
      {R"(["/a%2f*"])", "/a%2Fb%2Fc", false},  // "*" sees the decoded "/" of the rest
      {R"(["/%61%62c"])", "/abc", false},     // an escape in the pattern wants one in the path
      {R"(["/%61%62c"])", "/%61%62c", true},
      {R"(["/foo%2fbar"])", "/Foo%2fBAR.", true},  // letter case and a trailing dot
      {R"(["/foo%2fbar"])", "/foo%2fbar%2E", true},
  });
}

TEST(MatchEscapedPath, Table) {
  const struct {
    const char* path;
    const char* pattern;
    bool want;
  } cases[] = {
      {"/foo%2fbar", "/foo%2fbar", true},
      {"/foo%2fbar", "/foo%2f*", true},
      {"/foo%2fbar%2fbaz", "/foo%2f*", false},
      {"/foo%2fbar%2fbaz", "/foo%2f%*", true},
      {"/foo%zz", "/foo%2f*", false},  // a bad escape in the path
      {"/a/b", "/a/%*", true},
      {"/x", "/a%2f", false},
      {"/a%2f", "/a%2f", true},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchEscapedPath(c.path, c.pattern), c.want) << c.path << " " << c.pattern;
}

// A route that refuses /secret/* refuses every spelling of it.
TEST(MatchPath, EncodingBypassForms) {
  auto m = ProvisionedMatcher<MatchPath>(R"(["/secret/*"])");
  for (const char* target : {
           "/secret/x",
           "/%73ecret/x",          // an escaped letter
           "/%73%65%63%72%65%74/x",
           "//secret/x",           // runs of slashes
           "///secret//x",
           "/./secret/x",          // dot segments
           "/a/../secret/x",
           "/a/b/../../secret/x",
           "/secret/./x",
           "/SECRET/x",            // letter case
           "/SeCrEt/x",
           "/secret./x",           // trailing dots and blanks (Windows forms)
           "/secret../x",
           "/secret%2e/x",
           "/secret%20/x",
           "/secret.%20./x",
           "/secret\\x",           // backslashes
           "/secret%5cx",
           "/secret%5Cx",
           "/\\secret\\x",
           "/a\\..\\secret\\x",
           "/a/..%2fsecret/x",     // an escaped slash inside a dot segment
           "/%2e/secret/x",
           "/%2e%2e/secret/x",
           "/./SECRET.%20/./x",
       }) {
    auto r = testing::RequestFor(target);
    EXPECT_TRUE(*m->MatchWithError(r->req)) << target;
  }
  for (const char* target : {"/secretx", "/secret", "/public/secret/x", "/se/cret/x"}) {
    auto r = testing::RequestFor(target);
    EXPECT_FALSE(*m->MatchWithError(r->req)) << target;
  }
}

TEST(MatchPath, ProvisionLowersAndShortensStar) {
  auto m = ProvisionedMatcher<MatchPath>(R"(["/A","/B","*","/C"])");
  EXPECT_EQ(m->Paths, (std::vector<std::string>{"*", "/b", "*", "/C"}));
  auto p = ProvisionedMatcher<MatchPath>(R"(["*","/X"])");
  EXPECT_EQ(p->Paths, (std::vector<std::string>{"*", "/x"}));  // "*" first: nothing changes
}

TEST(MatchPath, Quarnfile) {
  MatchPath m;
  ASSERT_FALSE(testing::UnmarshalQuarnfileText("path /a /b\npath /c", m));
  EXPECT_EQ(m.Paths, (std::vector<std::string>{"/a", "/b", "/c"}));
  MatchPath bad;
  EXPECT_TRUE(testing::ErrorContains(testing::UnmarshalQuarnfileText("path /a {\n  x\n}", bad),
                                     "malformed path matcher: blocks are not supported"));
}

}  // namespace
}  // namespace quarnhttp
