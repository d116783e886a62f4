/*
 * Runs tables of patterns and requests through the host, path and method matchers. Provisioned
 * takes each list through decoding and Provision, as matching requires, and the test then asks the
 * matcher about a fresh StatefulRequest with only the relevant field set. The repeated host test
 * calls Provision itself, because it expects a failure.
 */
#include "modules/quarnhttp/basic_matchers.h"

#include <gtest/gtest.h>

#include "modules/quarnhttp/test_support.h"

namespace quarnhttp {
namespace {

template <typename M>
std::shared_ptr<M> Provisioned(std::string_view json) {
  auto m = std::make_shared<M>();
  // EXPECT is used because ASSERT cannot be used in a function that returns a value. An empty
  // context is enough, as these matchers do not use it in Provision.
  EXPECT_FALSE(json::Unmarshal(json, *m));
  EXPECT_FALSE(m->Provision(quarn::Context()));
  return m;
}

TEST(BasicMatchers, Host) {
  struct Case {
    const char* patterns;
    const char* host;
    bool want;
  };
  const Case cases[] = {
      {R"(["*.example.com"])", "a.example.com", true},
      {R"(["*.example.com"])", "A.Example.com", true},
      {R"(["*.example.com"])", "example.com", false},
      {R"(["*.example.com"])", "a.b.example.com", false},
      {R"(["example.com"])", "example.com:8443", true},
      {R"(["Example.COM"])", "example.com", true},
      {R"(["example.com:8443"])", "example.com:8443", false},  // the request's port is dropped
      {R"(["::1"])", "[::1]:80", true},
      {R"(["::1"])", "[::1]", true},
      {R"(["a.example", "b.example"])", "b.example", true},
      {R"(["{env.QUARN_TEST_MATCH_HOST}"])", "from-env.example", true},
  };
  ::setenv("QUARN_TEST_MATCH_HOST", "From-Env.example", 1);
  // The variable has to stay set throughout the loop, since placeholders are expanded while
  // matching and not while provisioning. Its value has capitals and the host has none, so letter
  // case must also be ignored in expanded text.
  for (const Case& c : cases) {
    auto m = Provisioned<MatchHost>(c.patterns);
    testing::StatefulRequest sr;
    sr.req.host = c.host;
    EXPECT_EQ(*m->MatchWithError(sr.req), c.want) << c.patterns << " " << c.host;
  }
  ::unsetenv("QUARN_TEST_MATCH_HOST");
}

// Names are compared without regard to case, but the message shows the repeated entry as it was
// written.
TEST(BasicMatchers, HostRepeated) {
  MatchHost m;
  ASSERT_FALSE(json::Unmarshal(R"(["a.example","b.example","A.example"])", m));
  Error e = m.Provision(quarn::Context());
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "host at index 0 is repeated at index 2: A.example");
}

TEST(BasicMatchers, Path) {
  struct Case {
    const char* patterns;
    const char* path;
    bool want;
  };
  // The cases cover each way a pattern is compared: "*" alone, prefix, suffix, substring and glob.
  // The rest vary the request path, for example "/a/./x/../b", which is cleaned to "/a/b" before
  // the comparison.
  const Case cases[] = {
      {R"(["*"])", "/anything", true},
      {R"(["/a/*"])", "/a/b/c", true},
      {R"(["/a/*"])", "/b/a/", false},
      {R"(["*.html"])", "/x/index.HTML", true},
      {R"(["*/x/*"])", "/a/x/b", true},
      {R"(["/a/*/c"])", "/a/b/c", true},
      {R"(["/a/*/c"])", "/a/b/d/c", false},  // * stops at "/"
      {R"(["/a/b"])", "/a//b", true},         // runs of slashes merge
      {R"(["/a//b"])", "/a/b", false},        // unless the pattern has them
      {R"(["/a/b"])", "/a/./x/../b", true},
      {R"(["/a/b"])", "/A/B", true},
      {R"(["/a/b"])", "/a/b.", true},          // trailing dots do not count
      {R"(["/a/b"])", "/a\\b", true},          // backslashes are slashes
      {R"(["/x", "*"])", "/other", true},      // "*" anywhere matches everything
      {R"(["/[ab]c"])", "/bc", true},
      {R"(["/[ab]c"])", "/dc", false},
  };
  for (const Case& c : cases) {
    auto m = Provisioned<MatchPath>(c.patterns);
    testing::StatefulRequest sr;
    sr.req.url.path = c.path;
    EXPECT_EQ(*m->MatchWithError(sr.req), c.want) << c.patterns << " " << c.path;
  }
}

TEST(BasicMatchers, Method) {
  auto m = Provisioned<MatchMethod>(R"(["get","Post"])");
  EXPECT_EQ(m->methods, (std::vector<std::string>{"GET", "POST"}));
  // The first element names the pair type, which the bare braces after it then take on.
  for (auto [method, want] : {std::pair{"GET", true}, {"POST", true}, {"get", false}, {"PUT", false}}) {
    testing::StatefulRequest sr;
    sr.req.method = method;
    EXPECT_EQ(*m->MatchWithError(sr.req), want) << method;
  }
}

}  // namespace
}  // namespace quarnhttp
