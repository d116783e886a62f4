/*
 * Checks how a request becomes the URL components that the pattern is tested against. The central
 * test runs the shortcut and the URL parser on the same requests and compares them component by
 * component. The others pin down the text handed to the parser and the rule that neither path nor
 * Host can shift where the URL's host lies.
 */
#include "modules/quarnhttp/url_pattern_request.h"

#include <gtest/gtest.h>

#include "platform/tls/tls.h"

namespace quarnhttp {
namespace {

struct Req {
  const char* host;
  const char* path;
  const char* query;
  bool tls;
};

// Only the presence of r.tls matters to the code under test, so an empty ConnectionState stands
// for a TLS connection.
http::Request Make(const Req& c) {
  http::Request r;
  r.host = c.host;
  r.url.path = c.path;
  r.url.raw_query = c.query;
  if (c.tls) r.tls = std::make_shared<tls::ConnectionState>();
  return r;
}

// The shortcut must give exactly what the URL parser gives, whenever it applies.
TEST(URLPatternRequest, ShortcutAgreesWithTheParser) {
  const Req cases[] = {
      {"example.com", "/books/42", "", false},
      {"example.com:80", "/", "", false},
      {"example.com:443", "/", "", true},
      {"example.com:443", "/", "", false},
      {"example.com:0080", "/", "", false},
      {"example.com:08443", "/", "", true},
      {"example.com:", "/", "", false},
      {"example.com:99999", "/", "", false},
      {"example.com:8x", "/", "", false},
      {"Example.COM", "/", "", false},
      {"example.com.", "/a", "", false},
      {"127.0.0.1:8080", "/", "", false},
      {"host.0x10", "/", "", false},
      {"[::1]:8080", "/", "", false},
      {"xn--mnchen-3ya.de", "/", "", false},
      {"a_b.example", "/", "", false},
      {"h", "/a/./b", "", false},
      {"h", "/a/../b", "", false},
      {"h", "/a//b", "", false},
      {"h", "//a/b", "", false},
      {"h", "/a/", "", false},
      {"h", "/a/.", "", false},
      {"h", "/a.", "", false},
      {"h", "/a /b", "", false},
      {"h", "/caf\xc3\xa9", "", false},
      {"h", "/a%2fb", "", false},
      {"h", "/a\\b", "", false},
      {"h", "/$&+,:;=@-_.~", "", false},
      {"h", "/x!*'()", "", false},
      {"h", "", "", false},
      {"h", "/", "a=1&b=%20&c=/?", false},
      {"h", "/", "a b", false},
      {"h", "/", "a'b", false},
      {"h", "/", "a\"<>`{}|", false},
  };
  // The flag changes which path applies: "/a//b" is declined when slashes merge, but taken as it
  // is when they do not.
  for (bool merge : {true, false}) {
    for (const Req& c : cases) {
      http::Request r = Make(c);
      urlpattern::ComponentValues fast;
      PortBuffer port;
      const bool applies = FastRequestURLComponents(r, merge, fast, port);
      auto parsed = RequestURLComponents(r, merge);
      // Declining is always allowed, so nothing is checked then, not even whether the parser
      // accepted the request; port 99999 ends here.
      if (!applies) continue;
      ASSERT_TRUE(parsed) << c.host << c.path;
      for (size_t i = 0; i < urlpattern::kComponentCount; i++) {
        EXPECT_EQ(fast[i], (*parsed)[i]) << c.host << " " << c.path << "?" << c.query << " merge " << merge << ": "
                                         << urlpattern::ComponentName(static_cast<urlpattern::Component>(i));
      }
    }
  }
  // A plain request takes the shortcut (it is what keeps matching cheap).
  urlpattern::ComponentValues fast;
  PortBuffer port;
  http::Request plain = Make({"example.com:8080", "/books/42", "page=2", false});
  // The loop above would also pass if the shortcut declined everything, so one ordinary request
  // has to be accepted.
  EXPECT_TRUE(FastRequestURLComponents(plain, true, fast, port));
}

// A path that keeps a leading "//" stays a path: it never names the URL's host.
TEST(URLPatternRequest, LeadingSlashesNeverNameAHost) {
  http::Request r = Make({"good.example", "//evil.example/a", "", false});
  auto parsed = RequestURLComponents(r, false);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)[3], "good.example");
  EXPECT_EQ((*parsed)[5], "//evil.example/a");
  for (const char* host : {"a@evil.example", "evil.example/x", "h?x", "h#x", "h\\x"}) {
    http::Request bad = Make({host, "/", "", false});
    EXPECT_FALSE(RequestURLComponents(bad, true)) << host;
  }
}

// "/a//b/../c" first merges to "/a/b/../c", then cleans to "/a/c", and the raw query follows
// unchanged. A "?" within the decoded path is escaped to "%3F" so that it cannot start a query.
TEST(URLPatternRequest, InputIsTheCleanedEscapedPathAndQuery) {
  const struct {
    Req req;
    bool merge;
    const char* want;
  } cases[] = {
      {{"h", "/a b", "", false}, true, "/a%20b"},
      {{"h", "/a//b/../c", "x=1", false}, true, "/a/c?x=1"},
      {{"h", "/a//b", "", false}, false, "/a//b"},
      {{"h", "\\a\\b.", "", false}, true, "/a/b"},
      {{"h", "", "", false}, true, "/"},
      {{"h", "/caf\xc3\xa9?", "", false}, true, "/caf%C3%A9%3F"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(URLPatternInput(Make(c.req), c.merge), c.want) << c.req.path;
  }
  EXPECT_EQ(URLPatternBase(Make({"h:1", "/", "", true})), "https://h:1");
  EXPECT_EQ(URLPatternBase(Make({"h", "/", "", false})), "http://h");
}

}  // namespace
}  // namespace quarnhttp
