/*
 * Runs the rewrite handler on requests built in memory and compares what it leaves in them with
 * what is expected. A rewrite is filled in from JSON or field by field and provisioned, then
 * applied to a request whose parsed URL and raw target have both been set. One group of tests
 * checks fixed expectations from a table; another applies two spellings of the same URI to equal
 * requests and demands equal results. The rest cover provisioning errors, the trimming functions
 * and the call to the next handler. Every run builds its own rewrite and request, so nothing
 * carries over between cases.
 */
#include <gtest/gtest.h>

#include <string>

#include "modules/quarnhttp/placeholders.h"
#include "modules/quarnhttp/rewrite/rewrite.h"
#include "modules/quarnhttp/test_support.h"
#include "platform/json/json.h"
#include "platform/text/format.h"

namespace rewrite {
namespace {

using quarnhttp::testing::StatefulRequest;

// One row of the table below. The last field may be left out of a row, and its null default then
// means that the decoded path is not compared.
struct Case {
  const char* name;
  const char* rewrite;  // the handler's JSON
  const char* target;   // the request target as received
  const char* want;     // the request target after the rewrite
  // What RewriteRequest must return. It covers the method too, so a row can expect true while its
  // target stays the same.
  bool changed;
  const char* want_path = nullptr;  // the decoded path, when it matters
};

// Placeholders in these rows read a request whose X-Q header is "a b&c". In a raw string the
// doubled backslash of "\\d" reaches the JSON decoder, which leaves the single one the expression
// needs. The row with a raw non-ASCII prefix is an ordinary literal because \xC3\xA9 would not be
// turned into bytes inside a raw string.
const Case kCases[] = {
    {"uri path keeps the query", R"({"uri":"/new"})", "/old?a=1", "/new?a=1", true},
    {"bare question mark removes the query", R"({"uri":"/new?"})", "/old?a=1", "/new", true},
    {"query only keeps the path", R"({"uri":"?a=b"})", "/old?x=1", "/old?a=b", true},
    {"fragment only changes nothing in the target", R"({"uri":"#top"})", "/old?x=1", "/old?x=1", false},
    {"query as received, unescaped, then more", R"({"uri":"/x?{http.request.uri.query}&y=1"})", "/p?a=1%202",
     "/x?a=1%202&y=1", true},
    {"query as received as a value is escaped", R"({"uri":"/x?q={http.request.uri.query}"})", "/p?a=1&b=2",
     "/x?q=a%3D1%26b%3D2", true},
    {"placeholder in a query value is query-escaped", R"({"uri":"/s?q={http.request.header.X-Q}"})", "/p",
     "/s?q=a+b%26c", true},
    {"placeholder in the path is inserted unescaped and decoded", R"({"uri":"/s/{http.request.header.X-Q}"})", "/p",
     "/s/a%20b&c", true, "/s/a b&c"},
    {"a query inside the expanded path is not expanded again", R"({"uri":"{http.request.uri}"})", "/a?b={c}",
     "/a?b=%7Bc%7D", true},
    {"unknown placeholder contributes nothing", R"({"uri":"/p?x={unknown}"})", "/q", "/p?x=", true},
    {"final equals sign dropped, empty value kept", R"({"uri":"/p?a=&b=1&c="})", "/q", "/p?a=&b=1&c", true},
    {"escaped request path placeholder", R"({"uri":"/pre{http.request.uri.path}"})", "/a%20b", "/pre/a%20b", true,
     "/pre/a b"},
    {"strip prefix", R"({"strip_path_prefix":"/api"})", "/api/users", "/users", true},
    {"strip prefix ignores case", R"({"strip_path_prefix":"/api"})", "/API/users", "/users", true},
    {"strip prefix is not by segment", R"({"strip_path_prefix":"/api"})", "/apiary", "/ary", true},
    {"strip the whole path", R"({"strip_path_prefix":"/api"})", "/api", "/", true},
    {"prefix without a slash", R"({"strip_path_prefix":"api"})", "/api/x", "/x", true},
    {"decoded prefix strips an escaped path", R"({"strip_path_prefix":"/a b"})", "/a%20b/x", "/x", true},
    {"escaped prefix strips an escaped path", R"({"strip_path_prefix":"/caf%C3%A9"})", "/caf%C3%A9/x", "/x", true},
    {"a raw non-ASCII prefix strips nothing", "{\"strip_path_prefix\":\"/caf\xC3\xA9\"}", "/caf%C3%A9/x",
     "/caf%C3%A9/x", false},
    {"no match still cleans the path", R"({"strip_path_prefix":"/api"})", "/other//x/../y", "/other/y", true},
    {"a prefix with double slashes keeps runs of slashes", R"({"strip_path_prefix":"/a//"})", "/a//b//c", "/b//c",
     true},
    {"strip suffix", R"({"strip_path_suffix":".html"})", "/a/b.html", "/a/b", true},
    {"strip suffix that does not match", R"({"strip_path_suffix":".html"})", "/a/b.htm", "/a/b.htm", false},
    {"substring with a limit, path and query apart",
     R"({"uri_substring":[{"find":"/old/","replace":"/new/","limit":1}]})", "/old/x/old/?a=/old/&b=/old/",
     "/new/x/old/?a=/new/&b=/old/", true},
    {"substring everywhere", R"({"uri_substring":[{"find":"a","replace":"b"}]})", "/aa?a=a", "/bb?b=b", true},
    {"path regexp with a submatch", R"j({"path_regexp":[{"find":"^/v(\\d+)/","replace":"/version/$1/"}]})j",
     "/v2/x", "/version/2/x", true},
    {"query rename", R"({"query":{"rename":[{"key":"a","val":"b"}]}})", "/p?a=1&c=2", "/p?b=1&c=2", true},
    {"query rename onto an existing key replaces its values", R"({"query":{"rename":[{"key":"a","val":"b"}]}})",
     "/p?a=1&b=2", "/p?b=1", true},
    {"query set, add, delete",
     R"({"query":{"set":[{"key":"page","val":"1"}],"add":[{"key":"tag","val":"blue"}],"delete":["utm"]}})",
     "/p?utm=x&tag=red&page=9", "/p?page=1&tag=red&tag=blue", true},
    {"query regexp replace", R"j({"query":{"replace":[{"key":"id","search_regexp":"^(\\d+)$","replace":"n$1"}]}})j",
     "/p?id=42&x=42", "/p?id=n42&x=42", true},
    {"query substring replace in every key", R"({"query":{"replace":[{"key":"*","search":"a","replace":"o"}]}})",
     "/p?x=ab&y=ca", "/p?x=ob&y=co", true},
    {"empty query operations re-encode in key order", R"({"query":{}})", "/p?b=1&a=2", "/p?a=2&b=1", true},
    {"a query with a semicolon pair is left whole", R"({"query":{"set":[{"key":"x","val":"1"}]}})",
     "/p?a=1;b=2&c=3", "/p?a=1;b=2&c=3", false},
    {"method is upper-cased", R"({"method":"post"})", "/p", "/p", true},
    {"nothing to do", R"({"strip_path_suffix":".x"})", "/p?q=1", "/p?q=1", false},
    {"an absolute target is rebuilt in path form", R"({"uri":"/p"})", "http://h.example/p", "/p", true},
};

TEST(RewriteTest, Requests) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Rewrite rw;
    // An Error tests true when it holds a failure, so ASSERT_FALSE here means that decoding
    // succeeded.
    ASSERT_FALSE(json::Unmarshal(c.rewrite, rw)) << c.rewrite;
    // Provisioning has to come before the rewrite, since it compiles the expressions that the
    // path_regexp and search_regexp rows use.
    ASSERT_FALSE(rw.Provision(quarn::Context()));
    StatefulRequest sr;
    sr.state->add_placeholders = &quarnhttp::AddHTTPPlaceholders;
    Result<http::URL> u = http::ParseRequestURI(c.target);
    ASSERT_TRUE(u.ok()) << c.target;
    // The parsed URL and the raw target describe the same request, so both are set from the one
    // string; the rewrite has to keep them in step.
    sr.req.url = *u;
    sr.req.request_uri = c.target;
    sr.req.host = "h.example";
    // The space and the ampersand tell the two kinds of escaping apart: in a query value the
    // header becomes a+b%26c, in a path a%20b&c.
    sr.req.header.Add("X-Q", "a b&c");
    std::string old_method = sr.req.method;
    bool changed = rw.RewriteRequest(sr.req, quarnhttp::GetReplacer(sr.req));
    EXPECT_EQ(sr.req.request_uri, c.want);
    EXPECT_EQ(changed, c.changed);
    if (c.want_path) {
      EXPECT_EQ(sr.req.url.path, c.want_path);
    }
    // Picks out the row that sets a method, whose "post" must arrive in capitals; the target alone
    // would not show it.
    if (std::string(c.rewrite).find("method") != std::string::npos) {
      EXPECT_EQ(sr.req.method, "POST");
    }
  }
}

// A rewrite to the file a matcher chose (the try_files form) takes a short way for
// plain file names; every name must come out as through the same URI with more to
// expand (an unknown placeholder that adds nothing), which takes the long way.
TEST(RewriteTest, FileRelativeActsAsTheGeneralTemplate) {
  // Next to plain names stand ones with characters that mean something in a URI or a template: a
  // space, a percent escape, "?", "#", braces, non-ASCII bytes and a double slash. The empty name
  // is the case where the placeholder adds nothing at all.
  const char* kRelatives[] = {"/index.php",     "/a/b.php",        "/a b.php",  "/a%20b.php", "/x?y=1.php",
                              "/{c}.php",       "/caf\xC3\xA9.php", "/a#b.php",  "",           "/~u/-_.x",
                              "/a+b;c,d.php",   "/a//b.php"};
  // A URI with only a path keeps the request's query, so the second target shows whether both ways
  // preserve it, including the parameter "r" that has no equals sign.
  for (const char* target : {"/p", "/p?q=1&r"}) {
    for (const char* rel : kRelatives) {
      SCOPED_TRACE(std::string(target) + " " + rel);
      // The result goes out through a parameter because the ASSERT macros need a function
      // returning void. A failed one leaves only this lambda, and the comparisons after it still
      // run.
      auto run = [&](const char* uri, http::Request& out) {
        Rewrite rw;
        // The URI is put between the quotes without JSON escaping, which works because neither
        // template used here holds a quote or a backslash.
        ASSERT_FALSE(json::Unmarshal(text::Sprintf("{\"uri\":\"%s\"}", uri), rw));
        ASSERT_FALSE(rw.Provision(quarn::Context()));
        StatefulRequest sr;
        sr.state->add_placeholders = &quarnhttp::AddHTTPPlaceholders;
        Result<http::URL> u = http::ParseRequestURI(target);
        ASSERT_TRUE(u.ok());
        sr.req.url = *u;
        sr.req.request_uri = target;
        // Stands in for the file matcher. The value must be set before the rewrite, and the next
        // GetReplacer call for the same request has to see it.
        quarnhttp::GetReplacer(sr.req).Set("http.matchers.file.relative", std::string(rel));
        rw.RewriteRequest(sr.req, quarnhttp::GetReplacer(sr.req));
        out.url = sr.req.url;
        out.request_uri = sr.req.request_uri;
      };
      http::Request quick, general;
      run("{http.matchers.file.relative}", quick);
      run("{http.matchers.file.relative}{unknown}", general);
      EXPECT_EQ(quick.request_uri, general.request_uri);
      EXPECT_EQ(quick.url.path, general.url.path);
      // The decoded path alone could hide a difference in escaping, as %2F and a plain slash both
      // decode to "/".
      EXPECT_EQ(quick.url.raw_path, general.url.raw_path);
      EXPECT_EQ(quick.url.raw_query, general.url.raw_query);
    }
  }
}

// A URI without placeholders is worked out at provisioning; the request must come out
// as from the same URI read as a template (an unknown placeholder that adds nothing),
// alone and next to other operations.
TEST(RewriteTest, FixedURIActsAsItsTemplate) {
  // The unknown placeholder normally leads the template. For "?a=b" it follows the question mark
  // instead, since in front it would give the URI a path part and so test a different form.
  const struct {
    const char* uri;
    const char* as_template;
  } uris[] = {
      {"/index.html", "{x.none}/index.html"},
      {"/a%20b/c?x=1&&y=", "{x.none}/a%20b/c?x=1&&y="},
      {"/new?", "{x.none}/new?"},
      {"/p#frag", "{x.none}/p#frag"},
      {"?a=b", "?{x.none}a=b"},
      {"/caf%C3%A9/%2F", "{x.none}/caf%C3%A9/%2F"},
      {"*", "{x.none}*"},
  };
  // These cover a target with no query, with one, with a bare "?", with an escaped slash, with a
  // repeated key and in absolute form.
  const char* targets[] = {"/old", "/old?q=1", "/a%2Fb?", "/x/y%20z?k=v&k=w", "http://h.example/abs?z"};
  // Each addition begins with a comma because it is spliced in after the "uri" member; the empty
  // one leaves the URI as the only operation. Three additions, seven URIs and five targets make
  // 105 comparisons.
  for (const char* extra : {"", R"(,"method":"put")", R"(,"strip_path_prefix":"/in")"}) {
    for (const auto& u : uris) {
      for (const char* target : targets) {
        SCOPED_TRACE(std::string(u.uri) + " " + target + extra);
        // Holds copies of the results, because the request they come from is gone when the lambda
        // returns.
        struct Out {
          std::string request_uri, method, path, raw_path, raw_query, fragment;
          bool changed = false;
        };
        auto run = [&](const char* uri, Out& out) {
          Rewrite rw;
          // Quote supplies the quotation marks around the URI, so the surrounding pieces have
          // none.
          ASSERT_FALSE(json::Unmarshal(std::string(R"({"uri":)") + text::Quote(uri) + extra + "}", rw));
          ASSERT_FALSE(rw.Provision(quarn::Context()));
          StatefulRequest sr;
          sr.req.url = *http::ParseRequestURI(target);
          sr.req.request_uri = target;
          sr.req.method = "GET";
          out.changed = rw.RewriteRequest(sr.req, quarnhttp::GetReplacer(sr.req));
          out.request_uri = sr.req.request_uri;
          out.method = sr.req.method;
          out.path = sr.req.url.path;
          out.raw_path = sr.req.url.raw_path;
          out.raw_query = sr.req.url.raw_query;
          out.fragment = sr.req.url.fragment;
        };
        Out fixed, templ;
        run(u.uri, fixed);
        run(u.as_template, templ);
        EXPECT_EQ(fixed.request_uri, templ.request_uri);
        EXPECT_EQ(fixed.method, templ.method);
        EXPECT_EQ(fixed.path, templ.path);
        EXPECT_EQ(fixed.raw_path, templ.raw_path);
        EXPECT_EQ(fixed.raw_query, templ.raw_query);
        EXPECT_EQ(fixed.fragment, templ.fragment);
        // The return value must agree as well as the request, since a caller may act on it.
        EXPECT_EQ(fixed.changed, templ.changed);
      }
    }
  }
}

// The unknown placeholder expands to nothing and leaves an empty method. That is what makes the
// result true: a fragment by itself does not count as a change, as a row of the table shows.
TEST(RewriteTest, FragmentAndEmptyMethod) {
  Rewrite rw;
  rw.URI = "#top";
  rw.Method = "{nope}";
  ASSERT_FALSE(rw.Provision(quarn::Context()));
  StatefulRequest sr;
  sr.req.url = *http::ParseRequestURI("/a");
  sr.req.request_uri = "/a";
  EXPECT_TRUE(rw.RewriteRequest(sr.req, quarnhttp::GetReplacer(sr.req)));
  EXPECT_EQ(sr.req.url.fragment, "top");
  EXPECT_EQ(sr.req.method, "");
}

// The query has 10,001 parameters: a=1 and then k0 to k9999. With that many the set operation must
// not be applied, so no x=1 appears and no parameter is lost or reordered.
TEST(RewriteTest, HugeQueryIsLeftWhole) {
  std::string q = "a=1";
  for (int i = 0; i < 10000; i++) q += "&k" + std::to_string(i) + "=v";
  Rewrite rw;
  // Query is optional and starts out empty, so it needs a value before its Set list can be
  // reached.
  rw.Query.emplace();
  rw.Query->Set.push_back({"x", "1"});
  ASSERT_FALSE(rw.Provision(quarn::Context()));
  StatefulRequest sr;
  sr.req.url = *http::ParseRequestURI("/p?" + q);
  sr.req.request_uri = "/p?" + q;
  EXPECT_FALSE(rw.RewriteRequest(sr.req, quarnhttp::GetReplacer(sr.req)));
  EXPECT_EQ(sr.req.url.raw_query, q);
}

// The number in the second message is the entry's index counted from zero: "a" at 0 compiles and
// "(" at 1 fails.
TEST(RewriteTest, ProvisionErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"path_regexp":[{"replace":"x"}]})", "path_regexp find cannot be empty"},
      {R"({"path_regexp":[{"find":"a"},{"find":"("}]})", "compiling regular expression 1: "},
      {R"({"query":{"replace":[{"key":"k","search_regexp":"("}]}})",
       "compiling regular expression ( in query rewrite replace operation: replacement for query field 'k': "},
  };
  for (const auto& [js, want] : cases) {
    SCOPED_TRACE(js);
    Rewrite rw;
    ASSERT_FALSE(json::Unmarshal(js, rw));
    Error err = rw.Provision(quarn::Context());
    ASSERT_TRUE(err);
    // Only the beginning is compared, so what follows the prefix, such as the reason an expression
    // did not compile, is free to vary.
    EXPECT_TRUE(err.Message().starts_with(want)) << err.Message();
  }
}

TEST(RewriteTest, TrimFunctions) {
  EXPECT_EQ(trimPathPrefix("/a%2fb/c", "/a/b"), "/c");  // an escape decodes against a plain character
  EXPECT_EQ(trimPathPrefix("/a%2Fb/c", "/a%2fb"), "/c");  // escape against escape, either case
  // The path ends before the prefix does, so a partial match removes nothing.
  EXPECT_EQ(trimPathPrefix("/ab", "/abc"), "/ab");
  // "%zz" is not a valid escape, so it has no decoded character to compare and the path comes back
  // as it was.
  EXPECT_EQ(trimPathPrefix("/a%zzb", "/a?"), "/a%zzb");
  // Working from the end, the three bytes of %20 must count as the one space in the suffix, which
  // leaves "/x/".
  EXPECT_EQ(trimPathSuffix("/x/a%20b", "a b"), "/x/");
  EXPECT_EQ(trimPathSuffix("/x/y.HTML", ".html"), "/x/y");
  EXPECT_EQ(trimPathSuffix("ml", ".html"), "ml");
}

TEST(RewriteTest, ServeHTTPPassesTheRewrittenRequest) {
  Rewrite rw;
  rw.StripPathPrefix = "/api";
  ASSERT_FALSE(rw.Provision(quarn::Context()));
  StatefulRequest sr;
  sr.req.url = *http::ParseRequestURI("/api/v1?x=1");
  sr.req.request_uri = "/api/v1?x=1";
  std::string seen;
  // The target is recorded inside the next handler, so the test shows that the rewrite had
  // happened by the time it was called, not merely afterwards.
  auto next = quarnhttp::MakeHandlerFunc([&](http::ResponseWriter&, http::Request& r) -> Error {
    seen = r.request_uri;
    return {};
  });
  testsupport::ResponseRecorder rec;
  ASSERT_FALSE(rw.ServeHTTP(rec, sr.req, *next));
  EXPECT_EQ(seen, "/v1?x=1");
}

}  // namespace
}  // namespace rewrite
