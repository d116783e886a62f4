// The "header" and "request_header" directives through the Quarnfile adapter.

#include <gtest/gtest.h>

#include <string>

#include "quarnconfig/httpquarnfile/adapt_testing.h"

namespace headers {
namespace {

using httpquarnfile::testing::ExpectSiteError;
using httpquarnfile::testing::ExpectSiteRoutes;

// A body may hold several directives or a named matcher definition, with "\n\t" starting each
// further line at site level and deeper tabs inside a block.
struct Golden {
  const char* name;
  const char* body;    // the lines inside ":80 { ... }"
  std::string routes;  // the JSON of the server's routes
};

TEST(HeadersQuarnfileTest, Golden) {
  // In the block case "match status 404 5xx" becomes [404,5], a class being written as its first
  // digit. Both handlers get that condition, but "defer" marks only the main one, and only the
  // default also requires X-Def to be absent. In the case after it, the main handler has no
  // operations and appears only because "match" gave it a condition.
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
    // Compares the whole list of routes, so the cases also fix the grouping: directives with the
    // same matcher, such as the two request_header lines, end up as two handlers in one route, in
    // file order.
    ExpectSiteRoutes(c.body, c.routes);
  }
}

// Covers the failures in the order of parsing: an unknown matcher name, a wrong number of
// arguments, a refused line, and a conflict that shows only once the block is complete. "match
// header X-Def v" wants a value in the very field that "?X-Def" needs absent, so the two cannot be
// combined.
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
  // The body doubles as the trace label, since these cases carry no name.
  for (const auto& [body, message] : cases) {
    SCOPED_TRACE(body);
    ExpectSiteError(body, message);
  }
}

}  // namespace
}  // namespace headers
