/*
 * Drives the matcher as configuration would: JSON is loaded into it, it is provisioned, and
 * hand-built requests are matched. The match tests share helpers for those steps and read captured
 * groups back through the request's replacer. Further tests cover patterns that must fail at
 * provisioning, and the JSON and Quarnfile forms, which are checked on the plain fields without
 * compiling anything.
 */
#include "modules/quarnhttp/url_pattern_matcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "modules/quarnhttp/test_support.h"
#include "platform/tls/tls.h"

namespace quarnhttp {
namespace {

// Uses EXPECT, so a failure is recorded but the matcher is still returned. If Provision failed, it
// has no compiled pattern and answers false to every request.
std::shared_ptr<MatchURLPattern> Provisioned(std::string_view json) {
  auto m = std::make_shared<MatchURLPattern>();
  EXPECT_FALSE(json::Unmarshal(json, *m)) << json;
  Error e = m->Provision(quarn::Context());
  EXPECT_FALSE(e) << json << ": " << e.Message();
  return m;
}

struct RequestSpec {
  const char* host;
  const char* path;  // decoded, as the request carries it
  const char* query;
  bool tls;
};

// An empty ConnectionState is enough for TLS, since the matcher only looks at whether r.tls is set
// to choose between "https" and "http".
void Prepare(http::Request& r, const RequestSpec& s) {
  r.host = s.host;
  r.url.path = s.path;
  r.url.raw_query = s.query;
  if (s.tls) r.tls = std::make_shared<tls::ConnectionState>();
}

TEST(MatchURLPattern, Matches) {
  struct {
    const char* config;
    RequestSpec req;
    bool want;
  } cases[] = {
      {R"({"pattern":"/books/:id"})", {"example.com", "/books/42", "", false}, true},
      {R"({"pattern":"/books/:id"})", {"other.test:8080", "/books/42", "", true}, true},
      {R"({"pattern":"/books/:id"})", {"example.com", "/books/42/x", "", false}, false},
      // With a base URL the pattern gets no "any scheme, host and port" prefix.
      {R"({"pattern":"/books/:id","base_url":"https://example.com"})", {"example.com", "/books/1", "", true}, true},
      {R"({"pattern":"/books/:id","base_url":"https://example.com"})", {"example.com", "/books/1", "", false}, false},
      {R"({"pattern":"/books/:id","base_url":"https://example.com"})", {"other.com", "/books/1", "", true}, false},
      {R"({"pattern":"/books/:id","base_url":"https://example.com"})", {"example.com:8443", "/books/1", "", true},
       false},
      // The scheme is the connection's, never a header's.
      {R"({"pattern":"https://*/*"})", {"h", "/", "", true}, true},
      {R"({"pattern":"https://*/*"})", {"h", "/", "", false}, false},
      {R"({"pattern":"http://*/*"})", {"h", "/", "", false}, true},
      {R"({"pattern":"/Books/:id","ignore_case":true})", {"h", "/books/1", "", false}, true},
      {R"({"pattern":"/Books/:id"})", {"h", "/books/1", "", false}, false},
      // A path with a space is matched percent-encoded.
      {R"({"pattern":"/a%20b"})", {"h", "/a b", "", false}, true},
      {R"({"pattern":"/a b"})", {"h", "/a b", "", false}, true},
      // Runs of slashes merge unless the pattern's path holds "//".
      {R"({"pattern":"/a/b"})", {"h", "/a//b", "", false}, true},
      {R"({"pattern":"/a//b"})", {"h", "/a//b", "", false}, true},
      {R"({"pattern":"/a//b"})", {"h", "/a/b", "", false}, false},
      {R"({"pattern":"https://h/a//b"})", {"h", "/a//b", "", true}, true},
      {R"({"pattern":"https://h/a/b"})", {"h", "/a//b", "", true}, true},
      // Encodings of the same path reach the same pattern.
      {R"({"pattern":"/secret/*"})", {"h", "/./secret/x", "", false}, true},
      {R"({"pattern":"/secret/*"})", {"h", "/a/../secret/x", "", false}, true},
      {R"({"pattern":"/secret/*"})", {"h", "\\secret\\x", "", false}, true},
      {R"({"pattern":"/secret/*"})", {"h", "/secret./x", "", false}, true},
      {R"({"pattern":"/secret/*"})", {"h", "/secret /x", "", false}, true},
      {R"({"pattern":"/"})", {"h", "", "", false}, true},
      {R"({"pattern":"/search?q=:q"})", {"h", "/search", "q=cats", false}, true},
      {R"({"pattern":"/search?q=:q"})", {"h", "/search", "", false}, false},
      {R"({"pattern":"*://*.example.com/*"})", {"www.example.com", "/", "", false}, true},
      // A pattern with a host and no port asks for the scheme's default port.
      {R"({"pattern":"*://*.example.com/*"})", {"www.example.com:8080", "/", "", false}, false},
      {R"({"pattern":"*://*.example.com:*/*"})", {"www.example.com:8080", "/", "", false}, true},
      {R"({"pattern":"*://*.example.com/*"})", {"example.org", "/", "", false}, false},
  };
  for (const auto& c : cases) {
    auto m = Provisioned(c.config);
    testing::StatefulRequest sr;
    Prepare(sr.req, c.req);
    Result<bool> got = m->MatchWithError(sr.req);
    // A non-match must be a false value; an error result would end the test here.
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want) << c.config << " on " << c.req.host << " " << c.req.path << "?" << c.req.query;
    // The same request is matched a second time, so placeholders left by the first match must not
    // change the answer.
    EXPECT_EQ(m->Match(sr.req), c.want) << c.config;
  }
}

TEST(MatchURLPattern, Placeholders) {
  auto m = Provisioned(R"({"pattern":"/books/:id/*"})");
  testing::StatefulRequest sr;
  Prepare(sr.req, {"shop.example:8080", "/books/42/ch/1", "", false});
  ASSERT_TRUE(*m->MatchWithError(sr.req));
  quarn::Replacer& repl = GetReplacer(sr.req);
  const std::pair<const char*, const char*> want[] = {
      {"http.url_pattern.pathname.id", "42"},         {"http.url_pattern.pathname.0", "ch/1"},
      {"http.url_pattern.hostname.0", "shop.example"}, {"http.url_pattern.protocol.0", "http"},
      {"http.url_pattern.port.0", "8080"},
  };
  for (const auto& [key, value] : want) {
    // The fallback text tells a placeholder that was never set from one set to an empty string.
    EXPECT_EQ(repl.GetString(key).value_or("<unset>"), value) << key;
  }
  // No match: nothing is set.
  testing::StatefulRequest miss;
  // A second request is needed because the first one's replacer already holds pathname.id.
  Prepare(miss.req, {"h", "/other", "", false});
  ASSERT_FALSE(*m->MatchWithError(miss.req));
  EXPECT_FALSE(GetReplacer(miss.req).GetString("http.url_pattern.pathname.id").has_value());
}

// One provisioned matcher serves many requests at once; each request sees only its own
// groups.
TEST(MatchURLPattern, ConcurrentRequestsKeepTheirOwnGroups) {
  auto m = Provisioned(R"({"pattern":"/books/:id"})");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; i++) {
        // Each thread has its own range of ids, thread 3 using 3000 to 3199, so a group leaking
        // from another request shows up as a wrong value.
        const std::string id = std::to_string(t * 1000 + i);
        testing::StatefulRequest sr;
        // Every other request needs the URL parser (upper-case host).
        Prepare(sr.req, {i % 2 ? "H.example" : "h.example", "", "", false});
        sr.req.url.path = "/books/" + id;
        if (!*m->MatchWithError(sr.req) ||
            GetReplacer(sr.req).GetString("http.url_pattern.pathname.id").value_or("") != id) {
          // Threads only count mismatches; the single check follows the joins, when every count is
          // in.
          wrong++;
        }
      }
    });
  }
  // The threads hold references to m, wrong and other locals, and destroying a joinable
  // std::thread would terminate the program, so all are joined before the test ends.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// With no state there is no replacer to fill, so the matcher runs without a visitor and must still
// answer.
TEST(MatchURLPattern, WithoutRequestStateStillMatches) {
  auto m = Provisioned(R"({"pattern":"/x/:y"})");
  http::Request r;
  Prepare(r, {"h", "/x/1", "", false});
  EXPECT_TRUE(*m->MatchWithError(r));
}

// Loading the JSON succeeds for each config; the error comes from Provision, which compiles the
// pattern. The cases are a repeated group name, an unclosed group, a colon without a name, a base
// that is no URL, a port above 65535 and a lookahead in a group.
TEST(MatchURLPattern, BadPatternsFailProvisioning) {
  for (const char* config : {R"({"pattern":"/books/:id/:id"})", R"({"pattern":"/(foo"})", R"({"pattern":"/:"})",
                             R"({"pattern":"/x","base_url":"not a url"})", R"({"pattern":"https://h:99999/"})",
                             R"({"pattern":"/(?=x)x"})"}) {
    MatchURLPattern m;
    ASSERT_FALSE(json::Unmarshal(config, m));
    EXPECT_TRUE(testing::ErrorContains(m.Provision(quarn::Context()), "unable to parse URL pattern: ")) << config;
  }
}

// Fields at their defaults are left out when written, so a fresh matcher gives "{}" and not three
// empty members.
TEST(MatchURLPattern, JSONRoundTrip) {
  MatchURLPattern m;
  ASSERT_FALSE(json::Unmarshal(R"({"pattern":"/a","base_url":"https://h","ignore_case":true})", m));
  EXPECT_EQ(m.Pattern, "/a");
  EXPECT_EQ(m.BaseURL, "https://h");
  EXPECT_TRUE(m.IgnoreCase);
  std::string out;
  ASSERT_FALSE(json::Marshal(MatchURLPattern{}, out));
  EXPECT_EQ(out, "{}");
}

// In the third case the two url_pattern lines fill one matcher. "/b" replaces "/a", while
// ignore_case from the first block stays on beside base_url from the second.
TEST(MatchURLPattern, Quarnfile) {
  struct {
    const char* input;
    const char* pattern;
    const char* base;
    bool ignore_case;
    const char* error;  // nullptr: no error
  } cases[] = {
      {"url_pattern /books/:id", "/books/:id", "", false, nullptr},
      {"url_pattern /a {\n base_url https://h\n ignore_case\n}", "/a", "https://h", true, nullptr},
      {"url_pattern /a {\n ignore_case\n}\nurl_pattern /b {\n base_url https://h\n}", "/b", "https://h", true, nullptr},
      {"url_pattern", "", "", false, "expected exactly one URL pattern"},
      {"url_pattern /a /b", "", "", false, "expected exactly one URL pattern"},
      {"url_pattern /a {\n base_url\n}", "", "", false, "wrong argument count"},
      {"url_pattern /a {\n ignore_case yes\n}", "", "", false, "wrong argument count"},
      {"url_pattern /a {\n bogus\n}", "", "", false, "unrecognized url_pattern option 'bogus'"},
  };
  for (const auto& c : cases) {
    MatchURLPattern m;
    Error err = testing::UnmarshalQuarnfileText(c.input, m);
    if (c.error) {
      // Fields are not compared after an error, because parsing stops midway: with the unknown
      // option "bogus", Pattern has already been set to "/a".
      EXPECT_TRUE(testing::ErrorContains(err, c.error)) << c.input;
      continue;
    }
    ASSERT_FALSE(err) << c.input << ": " << err.Message();
    EXPECT_EQ(m.Pattern, c.pattern) << c.input;
    EXPECT_EQ(m.BaseURL, c.base) << c.input;
    EXPECT_EQ(m.IgnoreCase, c.ignore_case) << c.input;
  }
}

}  // namespace
}  // namespace quarnhttp
