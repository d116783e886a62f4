// The "rewrite", "method", "uri" and "handle_path" directives through the Quarnfile
// adapter.

#include <gtest/gtest.h>

#include <string>

#include "quarnconfig/httpquarnfile/adapt_testing.h"

namespace rewrite {
namespace {

using httpquarnfile::testing::ExpectSiteError;
using httpquarnfile::testing::ExpectSiteRoutes;

// Adapts one site body per row and compares the resulting routes with the expected JSON. A change
// in the parsers that alters a field name, the nesting of a subroute or the order of routes shows
// up here.
TEST(RewriteQuarnfileTest, Golden) {
  // A row is a label, the site body and the routes. Patterns are written "\\d" on both sides for
  // different reasons: in the body it is the C++ escape for \d, in the raw string it is the JSON
  // escape for the same text. In the row with every query operation the body's order differs from
  // the expected record, because operations are stored by kind. The last row lists its directives
  // in reverse to show that the adapter, not the site body, decides their order.
  const std::tuple<const char*, const char*, std::string> cases[] = {
      {"one argument is always the URI", "rewrite /index.html",
       R"([{"group":"group0","handle":[{"handler":"rewrite","uri":"/index.html"}]}])"},
      {"a matcher and the URI", "rewrite /old /new",
       R"([{"group":"group0","match":[{"path":["/old"]}],"handle":[{"handler":"rewrite","uri":"/new"}]}])"},
      {"the wildcard matcher; a rewrite is always a group of its own", "rewrite * /new",
       R"([{"group":"group0","handle":[{"handler":"rewrite","uri":"/new"}]}])"},
      {"method", "method post", R"([{"handle":[{"handler":"rewrite","method":"post"}]}])"},
      {"strip prefix", "uri strip_prefix /api", R"([{"handle":[{"handler":"rewrite","strip_path_prefix":"/api"}]}])"},
      {"strip suffix with a matcher", "uri /x* strip_suffix .html",
       R"([{"match":[{"path":["/x*"]}],"handle":[{"handler":"rewrite","strip_path_suffix":".html"}]}])"},
      {"replace with a limit", "uri replace /a /b 2",
       R"([{"handle":[{"handler":"rewrite","uri_substring":[{"find":"/a","replace":"/b","limit":2}]}]}])"},
      {"path regexp", "uri path_regexp ^/v(\\d+)/ /version/$1/",
       R"j([{"handle":[{"handler":"rewrite","path_regexp":[{"find":"^/v(\\d+)/","replace":"/version/$1/"}]}]}])j"},
      {"every query operation",
       "uri query {\n\t\t-utm_source\n\t\t+tag blue\n\t\told>new\n\t\tpage 1\n\t\tid ^(\\d+)$ n$1\n\t}",
       R"j([{"handle":[{"handler":"rewrite","query":{"rename":[{"key":"old","val":"new"}],
           "set":[{"key":"page","val":"1"}],"add":[{"key":"tag","val":"blue"}],
           "replace":[{"key":"id","search_regexp":"^(\\d+)$","replace":"n$1"}],"delete":["utm_source"]}}]}])j"},
      {"one query operation on the line", "uri query +tag blue",
       R"([{"handle":[{"handler":"rewrite","query":{"add":[{"key":"tag","val":"blue"}]}}]}])"},
      {"an empty query record", "uri query", R"([{"handle":[{"handler":"rewrite","query":{}}]}])"},
      {"handle_path strips its prefix first", "handle_path /api/* {\n\t\trespond \"x\"\n\t}",
       R"([{"match":[{"path":["/api/*"]}],"handle":[{"handler":"subroute","routes":[
           {"handle":[{"handler":"rewrite","strip_path_prefix":"/api"}]},
           {"handle":[{"handler":"static_response","body":"x"}]}]}]}])"},
      {"handle_path on the root strips nothing", "handle_path /* {\n\t\trespond \"x\"\n\t}",
       R"([{"match":[{"path":["/*"]}],"handle":[{"handler":"subroute","routes":[
           {"handle":[{"handler":"rewrite"}]},
           {"handle":[{"handler":"static_response","body":"x"}]}]}]}])"},
      {"directive order: method, rewrite, uri, then the response",
       "respond \"r\"\n\turi strip_prefix /a\n\trewrite /b\n\tmethod GET",
       R"([{"handle":[{"handler":"rewrite","method":"GET"}]},{"group":"group0","handle":[{"handler":"rewrite","uri":"/b"}]},
           {"handle":[{"handler":"rewrite","strip_path_prefix":"/a"},{"handler":"static_response","body":"r"}]}])"},
  };
  // Rows are independent of each other; a new case needs just another entry above.
  for (const auto& [name, body, routes] : cases) {
    // The label is added to a failure's output, which otherwise would not tell which row was
    // running.
    SCOPED_TRACE(name);
    ExpectSiteRoutes(body, routes);
  }
}

// Checks the full message of each refused body, including the directive name the adapter puts in
// front, so rewording an error in the parsers means changing its row here.
TEST(RewriteQuarnfileTest, Errors) {
  // Some rows depend on the order of checks. "rewrite @nope /x" fails on the matcher because with
  // two arguments the first is taken as one. "uri query a b" with a block is accepted as a set
  // operation first and fails at the block's first line. "handle_path /a /b" passes the checks in
  // parseHandlePath, which reads one argument, so its count error comes from parsing the segment.
  const std::pair<const char*, const char*> cases[] = {
      {"rewrite a b c", "parsing quarnfile tokens for 'rewrite': too many arguments; should only be a matcher and a URI"},
      {"rewrite", "parsing quarnfile tokens for 'rewrite': too few arguments; must have at least a rewrite URI"},
      {"rewrite @nope /x", "parsing quarnfile tokens for 'rewrite': unrecognized matcher name: @nope"},
      {"method", "parsing quarnfile tokens for 'method': wrong argument count"},
      {"method a b", "parsing quarnfile tokens for 'method': wrong argument count"},
      {"uri strip_prefix", "parsing quarnfile tokens for 'uri': wrong argument count"},
      {"uri replace /a /b x",
       "parsing quarnfile tokens for 'uri': limit must be an integer; invalid: strconv.Atoi: parsing \"x\": invalid "
       "syntax"},
      {"uri query -a b", "parsing quarnfile tokens for 'uri': wrong argument count"},
      {"uri query a>b c", "parsing quarnfile tokens for 'uri': wrong argument count"},
      {"uri query a b {\n\t\tc d\n\t}",
       "parsing quarnfile tokens for 'uri': Cannot specify uri query rewrites in both argument and block"},
      {"uri bogus x", "parsing quarnfile tokens for 'uri': unrecognized URI manipulation 'bogus'"},
      {"uri", "parsing quarnfile tokens for 'uri': wrong argument count"},
      {"handle_path api/* {\n\t\trespond x\n\t}",
       "parsing quarnfile tokens for 'handle_path': path matcher must begin with '/', got api/*"},
      {"handle_path /a /b {\n\t\trespond x\n\t}", "parsing quarnfile tokens for 'handle_path': wrong argument count"},
  };
  for (const auto& [body, message] : cases) {
    // The body doubles as the label, since no two rows share one.
    SCOPED_TRACE(body);
    ExpectSiteError(body, message);
  }
}

}  // namespace
}  // namespace rewrite
