// The "header" and "request_header" directives through the Quarnfile adapter.

#include <gtest/gtest.h>

#include <string>

#include "platform/json/json.h"
#include "quarnconfig/quarnconfig.h"

namespace headers {
namespace {

quarnconfig::AdaptResult adapt(const std::string& text) {
  quarnconfig::AdaptResult r;
  std::shared_ptr<quarnconfig::Adapter> a = quarnconfig::GetAdapter("quarnfile");
  if (!a) {
    r.err = errors::New("no quarnfile adapter");
    return r;
  }
  quarnconfig::Options opts{{"filename", std::string("Quarnfile")}};
  return a->Adapt(text, &opts);
}

// The routes of the one server of a ":80" site.
std::string Site(const std::string& routes) {
  return R"({"apps":{"http":{"servers":{"srv0":{"listen":[":80"],"routes":)" + routes + "}}}}}";
}

struct Golden {
  const char* name;
  const char* body;    // the lines inside ":80 { ... }"
  std::string routes;  // the JSON of the server's routes
};

TEST(HeadersQuarnfileTest, Golden) {
  const Golden cases[] = {
      {"inline set; a trailing colon is no part of the name", "header X-A: 1",
       R"([{"handle":[{"handler":"headers","response":{"set":{"X-A":["1"]}}}]}])"},
      {"delete defers", "header -Server",
       R"([{"handle":[{"handler":"headers","response":{"delete":["Server"],"deferred":true}}]}])"},
      {"deferred set, with a path matcher", "header /a >X-Final yes",
       R"([{"match":[{"path":["/a"]}],"handle":[{"handler":"headers","response":{"set":{"X-Final":["yes"]},"deferred":true}}]}])"},
      {"replacement", "header X-Foo a b",
       R"([{"handle":[{"handler":"headers","response":{"replace":{"X-Foo":[{"search":"a","replace":"b"}]}}}]}])"},
      {"default only: a route of its own, no main route", "header ?Cache-Control \"max-age=60\"",
       R"([{"handle":[{"handler":"headers","response":{"set":{"Cache-Control":["max-age=60"]},
           "require":{"headers":{"Cache-Control":null}}}}]}])"},
      {"block with match, defer and a default after the main route",
       "header {\n\t\t+X-Add 1\n\t\t?X-Def d\n\t\tX-Set: s\n\t\tmatch status 404 5xx\n\t\tdefer\n\t}",
       R"([{"handle":[{"handler":"headers","response":{"add":{"X-Add":["1"]},"set":{"X-Set":["s"]},
           "require":{"status_code":[404,5]},"deferred":true}},
          {"handler":"headers","response":{"set":{"X-Def":["d"]},"require":{"status_code":[404,5],
           "headers":{"X-Def":null}}}}]}])"},
      {"match criteria are copied to the defaults unless they name the defaulted field",
       "header {\n\t\t?X-Def d\n\t\tmatch {\n\t\t\theader Content-Type text/html\n\t\t\theader !X-Def\n\t\t}\n\t}",
       R"([{"handle":[{"handler":"headers","response":{"require":{"headers":{"Content-Type":["text/html"],"X-Def":null}}}},
          {"handler":"headers","response":{"set":{"X-Def":["d"]},
           "require":{"headers":{"Content-Type":["text/html"],"X-Def":null}}}}]}])"},
      {"request_header", "request_header X-A: 1",
       R"([{"handle":[{"handler":"headers","request":{"set":{"X-A":["1"]}}}]}])"},
      {"request_header delete and replacement", "request_header -X-A\n\trequest_header X-B ^a b",
       R"([{"handle":[{"handler":"headers","request":{"delete":["X-A"]}},
           {"handler":"headers","request":{"replace":{"X-B":[{"search":"^a","replace":"b"}]}}}]}])"},
      {"request_header with a named matcher", "@get method GET\n\trequest_header @get Host example",
       R"([{"match":[{"method":["GET"]}],"handle":[{"handler":"headers","request":{"set":{"Host":["example"]}}}]}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quarnconfig::AdaptResult r = adapt(std::string(":80 {\n\t") + c.body + "\n}\n");
    ASSERT_FALSE(r.err) << r.err.Message();
    json::Value got, want;
    ASSERT_FALSE(json::Unmarshal(r.json, got)) << r.json;
    ASSERT_FALSE(json::Unmarshal(Site(c.routes), want)) << "bad expectation";
    EXPECT_EQ(got, want) << "got:  " << r.json;
  }
}

TEST(HeadersQuarnfileTest, Errors) {
  const std::pair<const char*, const char*> cases[] = {
      {"header X-A 1 {\n\t\tX-B 2\n\t}",
       "parsing quarnfile tokens for 'header': cannot specify headers in both arguments and block, at Quarnfile:3"},
      {"header {\n\t\t?X-Def d\n\t\tmatch header X-Def v\n\t}",
       "parsing quarnfile tokens for 'header': cannot match on response header X-Def and also set a default for it"},
      {"header {\n\t\tmatch bogus 1\n\t}", "parsing quarnfile tokens for 'header': unrecognized response matcher bogus"},
      {"request_header ?X-A 1",
       "parsing quarnfile tokens for 'request_header': ?X-A: the default header modifier ('?') can only be used on "
       "response headers; for conditional manipulation of request headers, use matchers, at Quarnfile:2"},
      {"request_header", "parsing quarnfile tokens for 'request_header': wrong argument count"},
      {"request_header X-A a b c", "parsing quarnfile tokens for 'request_header': wrong argument count"},
      {"header @nope X-A 1", "parsing quarnfile tokens for 'header': unrecognized matcher name: @nope"},
  };
  for (const auto& [body, message] : cases) {
    SCOPED_TRACE(body);
    quarnconfig::AdaptResult r = adapt(std::string(":80 {\n\t") + body + "\n}\n");
    ASSERT_TRUE(r.err) << r.json;
    EXPECT_TRUE(r.err.Message().starts_with(message)) << r.err.Message();
  }
}

}  // namespace
}  // namespace headers
