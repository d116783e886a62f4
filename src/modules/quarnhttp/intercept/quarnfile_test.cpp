// The "intercept", "map", "log_append" and "push" directives through the Quarnfile
// adapter.

#include <gtest/gtest.h>

#include "quarnconfig/httpquarnfile/adapt_testing.h"

namespace intercept {
namespace {

using httpquarnfile::testing::ExpectSiteError;
using httpquarnfile::testing::ExpectSiteRoutes;

// Each row pairs directive lines as written in a site with the JSON routes they must adapt to,
// which pins down both the parsing and the order of the result.
TEST(MiddlewareQuarnfileTest, Golden) {
  // In the first row the entry without a matcher is written first but comes out last, and 5xx
  // becomes the class digit 5 while 404 stays a full code. In the map row, 007 becomes the number
  // 7, T becomes true, and a missing output is padded with null but a missing default with an
  // empty string. For log_append, the route with a path matcher is placed ahead of the one
  // without, although it is written second. A lone "<" is an ordinary key, as no name follows it.
  const std::pair<const char*, const char*> cases[] = {
      // intercept: entries with a matcher first, replace_status included.
      {"intercept {\n\t\t@nf status 404\n\t\t@err status 5xx\n\t\thandle_response {\n\t\t\trespond \"any\"\n\t\t}\n"
       "\t\treplace_status @err 503\n\t\thandle_response @nf {\n\t\t\trespond \"nf {http.intercept.status_code}\"\n"
       "\t\t}\n\t}",
       R"([{"handle":[{"handler":"intercept","handle_response":[
          {"match":{"status_code":[5]},"status_code":503},
          {"match":{"status_code":[404]},"routes":[{"handle":[{"handler":"static_response",
            "body":"nf {http.intercept.status_code}"}]}]},
          {"routes":[{"handle":[{"handler":"static_response","body":"any"}]}]}]}]}])"},
      {"intercept /api* {\n\t\treplace_status 200\n\t}",
       R"([{"match":[{"path":["/api*"]}],"handle":[{"handler":"intercept","handle_response":[{"status_code":200}]}]}])"},
      // map: typed outputs, "-" for none, regexp inputs, defaults padded.
      {"map {path} {a} {b} {\n\t\t/x 007 -\n\t\t~^/u/(.+) \"u-$1\" T\n\t\t/f 1.50\n\t\tdefault d\n\t}",
       R"j([{"handle":[{"handler":"map","source":"{http.request.uri.path}","destinations":["{a}","{b}"],
          "mappings":[{"input":"/x","outputs":[7,null]},{"input_regexp":"^/u/(.+)","outputs":["u-$1",true]},
          {"input":"/f","outputs":[1.5,null]}],"defaults":["d",""]}]}])j"},
      // log_append: "<" takes the value early.
      {"log_append <id {http.request.uuid}\n\tlog_append /x body {http.response.body}",
       R"([{"match":[{"path":["/x"]}],"handle":[{"handler":"log_append","key":"body","value":"{http.response.body}"}]},
          {"handle":[{"handler":"log_append","key":"id","value":"{http.request.uuid}","early":true}]}])"},
      {"log_append < v", R"([{"handle":[{"handler":"log_append","key":"<","value":"v"}]}])"},
      // push: a path after the name is the matcher; methods, pushed-request headers.
      {"push /page /app.css {\n\t\tHEAD /h\n\t\tGET /g\n\t\t/plain\n\t\theaders {\n\t\t\t+X-A 1\n\t\t\t-Cookie\n\t\t}\n\t}",
       R"([{"match":[{"path":["/page"]}],"handle":[{"handler":"push","resources":[{"target":"/app.css"},
          {"method":"HEAD","target":"/h"},{"method":"GET","target":"/g"},{"target":"/plain"}],
          "headers":{"add":{"X-A":["1"]},"delete":["Cookie"]}}]}])"},
      {"push * /a.css", R"([{"handle":[{"handler":"push","resources":[{"target":"/a.css"}]}]}])"},
      {"push", R"([{"handle":[{"handler":"push"}]}])"},
  };
  // The trace shows the directive text, which tells the rows apart when one fails.
  for (const auto& [lines, routes] : cases) {
    SCOPED_TRACE(lines);
    ExpectSiteRoutes(lines, routes);
  }
}

// Each row holds one mistake and the full message expected for it. The part up to the directive's
// name is common to all rows; the rest comes from the directive's own parsing.
TEST(MiddlewareQuarnfileTest, Errors) {
  // The @late row fails although the matcher exists, because replace_status looks names up as it
  // is read. The @none row fails in the later pass, when the whole block is known, with the same
  // wording. In the row with @a and @b neither name is defined, yet the count is what gets
  // reported, since it is checked before any lookup. In the row with a block after replace_status
  // 503 the arguments are valid, and the block alone is refused.
  const std::pair<const char*, const char*> cases[] = {
      {"intercept {\n\t\treplace_status @late 503\n\t\t@late status 404\n\t}",
       "parsing quarnfile tokens for 'intercept': no named response matcher defined with name 'late'"},
      {"intercept {\n\t\treplace_status\n\t}",
       "parsing quarnfile tokens for 'intercept': must have one or two arguments: an optional response matcher, and a "
       "status code"},
      {"intercept {\n\t\treplace_status nf 503\n\t}",
       "parsing quarnfile tokens for 'intercept': must use a named response matcher, starting with '@'"},
      {"intercept {\n\t\treplace_status 503 {\n\t\t\trespond x\n\t\t}\n\t}",
       "parsing quarnfile tokens for 'intercept': cannot define routes for 'replace_status', use 'handle_response' "
       "instead."},
      {"intercept {\n\t\t@a status 404\n\t\t@a status 500\n\t}",
       "parsing quarnfile tokens for 'intercept': matcher is defined more than once: @a"},
      {"intercept {\n\t\thandle_response @a @b {\n\t\t\trespond x\n\t\t}\n\t}",
       "parsing quarnfile tokens for 'intercept': too many arguments for 'handle_response': only a single response "
       "matcher name is allowed, but got: [@a @b]"},
      {"intercept {\n\t\thandle_response @none {\n\t\t\trespond x\n\t\t}\n\t}",
       "parsing quarnfile tokens for 'intercept': no named response matcher defined with name 'none'"},
      {"intercept {\n\t\tbogus\n\t}", "parsing quarnfile tokens for 'intercept': unrecognized subdirective bogus"},
      {"map", "parsing quarnfile tokens for 'map': wrong argument count"},
      {"map {path}", "parsing quarnfile tokens for 'map': missing destination argument(s)"},
      {"map {path} {host}",
       "parsing quarnfile tokens for 'map': destination {host} conflicts with a Quarnfile placeholder shorthand"},
      {"map {path} {a} {\n\t\tdefault x\n\t\tdefault y\n\t}",
       "parsing quarnfile tokens for 'map': defaults already defined"},
      {"map {path} {a} {\n\t\t/x 1 2\n\t}", "parsing quarnfile tokens for 'map': too many outputs"},
      {"log_append k", "parsing quarnfile tokens for 'log_append': wrong argument count"},
      {"push {\n\t\tGET\n\t}", "parsing quarnfile tokens for 'push': wrong argument count"},
      {"push {\n\t\theaders x {\n\t\t}\n\t}", "parsing quarnfile tokens for 'push': wrong argument count"},
      {"push {\n\t\theaders {\n\t\t\t?X-A 1\n\t\t}\n\t}",
       "parsing quarnfile tokens for 'push': ?X-A: the default header modifier ('?') can only be used on response "
       "headers"},
  };
  // The rows are independent of each other, so a failed expectation in one does not keep the rest
  // from running.
  for (const auto& [lines, message] : cases) {
    SCOPED_TRACE(lines);
    ExpectSiteError(lines, message);
  }
}

}  // namespace
}  // namespace intercept
