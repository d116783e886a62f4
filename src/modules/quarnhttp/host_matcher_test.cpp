#include "modules/quarnhttp/host_matcher.h"

#include <gtest/gtest.h>

#include "modules/quarnhttp/matcher_test_support.h"
#include "modules/quarnhttp/server.h"
#include "platform/http/token.h"

namespace quarnhttp {
namespace {

using testing::ProvisionedMatcher;

TEST(MatchHost, Table) {
  ::setenv("QUARN_TEST_MATCH_HOST", "From-Env.example", 1);
  const struct {
    const char* hosts;
    const char* host;
    bool want;
  } cases[] = {
      {R"(["*.example.com"])", "a.example.com", true},
      {R"(["*.example.com"])", "A.Example.com", true},
      {R"(["*.example.com"])", "example.com", false},
      {R"(["*.example.com"])", "a.b.example.com", false},
      {R"(["*.*.example.com"])", "a.b.example.com", true},
      {R"(["example.com"])", "example.com:8443", true},
      {R"(["Example.COM"])", "EXAMPLE.com", true},
      {R"(["example.com:8443"])", "example.com:8443", false},  // the request's port is dropped
      {R"(["::1"])", "[::1]:80", true},
      {R"(["::1"])", "[::1]", true},
      {R"(["a.example", "b.example"])", "b.example", true},
      {R"(["a.example", "b.example"])", "c.example", false},
      {R"(["bücher.example"])", "xn--bcher-kva.example", true},
      {R"(["bücher.example"])", "XN--BCHER-KVA.example:443", true},
      {R"(["*.bücher.example"])", "www.xn--bcher-kva.example", true},
      {R"(["{env.QUARN_TEST_MATCH_HOST}"])", "from-env.example", true},
      {R"(["{env.QUARN_TEST_MATCH_HOST_UNSET}"])", "", true},  // unknown placeholders are empty
      {R"(["*.{env.QUARN_TEST_MATCH_HOST}"])", "x.from-env.example", true},
      {R"(["*.{env.QUARN_TEST_MATCH_HOST}"])", "from-env.example", false},
      {R"([])", "example.com", false},
  };
  for (const auto& c : cases) {
    auto m = ProvisionedMatcher<MatchHost>(c.hosts);
    auto r = testing::RequestFor("/", c.host);
    auto got = m->MatchWithError(r->req);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want) << c.hosts << " " << c.host;
    EXPECT_EQ(m->Match(r->req), c.want) << c.hosts << " " << c.host;
  }
  ::unsetenv("QUARN_TEST_MATCH_HOST");
}

// Exact names are compared with the Host value in place: the answer must be the one
// the name gives against RequestHostname of the value, for every form a Host value
// takes (ports, brackets, stray colons), alone and next to a name that needs the split.
TEST(MatchHost, ExactNamesAgreeWithTheRequestHostname) {
  const std::string values[] = {
      "example.com", "EXAMPLE.com", "example.com:8443", "example.com:", "Example.Com:80:90",
      "example.com:[80", "example.com:80]", "example.com]", "example.com]]", "[example.com]",
      "[example.com]:80", "[example.com", "example.co", "example.comm", "example.com.",
      "xexample.com", "", ":80", "example.com]:80", "example.com:8]0", "a", "A:1", "a]", "[a]",
      // Ports of a word and more, a separator in a whole word or in the last bytes.
      "example.com:80808080", "example.com:8080808[", "example.com:123456789012345:", "a:1234567",
      "a:12345678]", "a:123456789:", "a:1234567890123456", "A:12]45678901234567",
  };
  for (const char* hosts : {R"(["example.com"])", R"(["a","example.com"])", R"(["*.x.example","example.com"])"}) {
    auto m = ProvisionedMatcher<MatchHost>(hosts);
    for (const std::string& v : values) {
      bool want = false;
      for (const std::string& name : m->Hosts) {
        if (name.find('*') == std::string::npos && http::EqualFold(RequestHostname(v), name)) want = true;
      }
      auto r = testing::RequestFor("/", v);
      r->req.host = v;
      auto got = m->MatchWithError(r->req);
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, want) << hosts << " " << v;
    }
  }
}

TEST(MatchHost, ProvisionNormalisesAndRefusesRepeats) {
  auto m = ProvisionedMatcher<MatchHost>(R"(["Bücher.Example","*.Example.COM","{env.X}.Example"])");
  // Exact names lower case; fuzzy ones keep their case (placeholder names stay intact).
  EXPECT_EQ(m->Hosts, (std::vector<std::string>{"xn--bcher-kva.example", "*.Example.COM", "{env.X}.Example"}));

  EXPECT_EQ(testing::ProvisionError<MatchHost>(R"(["a.example","Example.com","b.example","example.COM"])"),
            "host at index 1 is repeated at index 3: example.COM");
  EXPECT_EQ(testing::ProvisionError<MatchHost>(R"(["xn--bcher-kva.example","bücher.example"])"),
            "host at index 0 is repeated at index 1: bücher.example");
  EXPECT_EQ(testing::ProvisionError<MatchHost>(R"(["ok.example","xn--a-z!.example"])"),
            "converting hostname 'xn--a-z!.example' to ASCII: idna: invalid label \"xn--a-z!\"");
}

TEST(MatchHost, LargeListBisects) {
  // 150 exact names (in no order) and two fuzzy ones: the list is sorted, fuzzy first.
  std::string js = "[";
  for (int i = 149; i >= 0; i--) js += "\"Host" + std::to_string(i) + ".example\",";
  js += R"("*.wild.example","{env.QUARN_TEST_LARGE_HOST}"])";
  ::setenv("QUARN_TEST_LARGE_HOST", "placeholder.example", 1);
  auto m = ProvisionedMatcher<MatchHost>(js);
  ASSERT_TRUE(m->Large());
  EXPECT_TRUE(MatchHost::Fuzzy(m->Hosts[0]));
  EXPECT_TRUE(MatchHost::Fuzzy(m->Hosts[1]));
  EXPECT_FALSE(MatchHost::Fuzzy(m->Hosts[2]));
  EXPECT_TRUE(std::is_sorted(m->Hosts.begin() + 2, m->Hosts.end()));
  const struct {
    const char* host;
    bool want;
  } cases[] = {
      {"host0.example", true},   {"HOST149.example:80", true}, {"host150.example", false},
      {"host1.example.", false}, {"a.wild.example", true},     {"placeholder.example", true},
      {"zzz.example", false},    {"", false},
  };
  for (const auto& c : cases) {
    auto r = testing::RequestFor("/", c.host);
    EXPECT_EQ(*m->MatchWithError(r->req), c.want) << c.host;
  }
  ::unsetenv("QUARN_TEST_LARGE_HOST");
}

TEST(MatchHost, LargeListBoundary) {
  // 100 names are walked in order, 101 are sorted.
  for (int n : {100, 101}) {
    std::string js = "[";
    for (int i = n - 1; i >= 0; i--) js += std::string(i == n - 1 ? "" : ",") + "\"h" + std::to_string(i) + ".example\"";
    js += "]";
    auto m = ProvisionedMatcher<MatchHost>(js);
    EXPECT_EQ(m->Large(), n == 101);
    EXPECT_EQ(std::is_sorted(m->Hosts.begin(), m->Hosts.end()), n == 101);
    auto r = testing::RequestFor("/", "h50.example");
    EXPECT_TRUE(*m->MatchWithError(r->req));
  }
}

TEST(MatchHost, Quarnfile) {
  MatchHost m;
  ASSERT_FALSE(testing::UnmarshalQuarnfileText("host a.example b.example\nhost c.example", m));
  EXPECT_EQ(m.Hosts, (std::vector<std::string>{"a.example", "b.example", "c.example"}));
  MatchHost bad;
  EXPECT_TRUE(testing::ErrorContains(testing::UnmarshalQuarnfileText("host a.example {\n  x\n}", bad),
                                     "malformed host matcher: blocks are not supported"));
}

TEST(MatchHost, JSONRoundTrip) {
  MatchHost m;
  ASSERT_FALSE(json::Unmarshal(R"(["a.example","b.example"])", m));
  auto out = json::Marshal(m);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, R"(["a.example","b.example"])");
}

// The request's host name: the Host value without its port, or without the brackets of
// an IPv6 literal that has no port; odd values (two colons, stray brackets) stay whole.
TEST(RequestHostname, Forms) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.example", "a.example"},       {"a.example:8080", "a.example"}, {"A.Example:", "A.Example"},
      {"127.0.0.1:19405", "127.0.0.1"}, {"[::1]:443", "::1"},            {"[::1]", "::1"},
      {"::1", "::1"},                   {"a:b:c", "a:b:c"},              {"a]:80", "a]:80"},
      {"a[b:80", "a[b:80"},             {"x]", "x"},                     {"[x", "x"},
      {"", ""},                         {":80", ""},                     {"[::1]x", "::1]x"},
      // Word and tail boundaries: the colon, a second colon or a bracket at each place.
      {"abcdefg:1", "abcdefg"},         {"abcdefgh:1", "abcdefgh"},      {"abcdefghi:12", "abcdefghi"},
      {"abcdefgh:12:3", "abcdefgh:12:3"}, {"abcdefg:12345:", "abcdefg:12345:"}, {"abcdefghijk]:1", "abcdefghijk]:1"},
      {"abcdefghijklmno:", "abcdefghijklmno"}, {"abcdefghijklmnop", "abcdefghijklmnop"},
      {"abcdefghijklmno]", "abcdefghijklmno"}, {"abc:defghijklmn[", "abc:defghijklmn["},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(RequestHostname(in), want) << in;
    // The same as the general split does it.
    std::string_view h = HostPart(in);
    if (h.size() == std::string_view(in).size()) {
      if (!h.empty() && h.front() == '[') h.remove_prefix(1);
      if (!h.empty() && h.back() == ']') h.remove_suffix(1);
    }
    EXPECT_EQ(RequestHostname(in), h) << in;
  }
}

}  // namespace
}  // namespace quarnhttp
