/*
 * Checks how a php_fastcgi line expands into JSON routes, how the transport's own block is parsed,
 * and what Provision normalizes. The route tests pass a whole configuration through Adapt, and
 * Routes cuts the routes list out of the resulting text, so they compare strings and depend on
 * compact JSON and its key order. The transport tests leave the adapter out: ParseTransport feeds
 * tokens straight to UnmarshalQuarnfile, without Provision. One further test runs the same paths
 * through the transport's split and the file matcher's. No test here dials an upstream.
 */
#include "modules/quarnhttp/reverseproxy/fastcgi/php_fastcgi.h"

#include <gtest/gtest.h>

#include <string>

#include "modules/quarnhttp/fileserver/matcher.h"
#include "modules/quarnhttp/reverseproxy/fastcgi/env.h"
#include "modules/quarnhttp/reverseproxy/fastcgi/transport.h"
#include "platform/json/json.h"
#include "quarnconfig/quarnconfig.h"
#include "quarnconfig/quarnfile/token.h"

namespace fastcgi {
namespace {

// php_fastcgi finds the script with the file matcher and runs it through the
// transport: both must split a path at the same place, or the file found is not
// the script run ("/a.phps" must not run "a.php" with the path info "s").
TEST(PHPFastCGISplit, MatcherAndTransportAgree) {
  struct Case {
    std::vector<std::string> split;
    std::string path;
    int64_t end;  // where the script ends; -1: no split
  };
  // An extension counts only at the end of the path or before a slash, so "/a.phps/b.php/c" passes
  // over ".phps" and ends at 7 + 6 = 13. The order of the split list decides before the position
  // in the path: "/x.inc/y.php" ends at 12 with ".php" listed first and at 6 with ".inc" first.
  // Case is ignored on both sides even though nothing has lowered the list here, an empty entry is
  // passed over, and offsets count bytes, so the two-byte letter in the "/\xc3\xa9.php/x" case
  // gives 1 + 2 + 4 = 7.
  const Case cases[] = {
      {{".php"}, "/index.php/a/b", 10},
      {{".php"}, "/index.php", 10},
      {{".php"}, "/INDEX.PHP/x", 10},
      {{".PHP"}, "/index.php/x", 10},
      {{".php"}, "/a.phps", -1},
      {{".php"}, "/a.phps/b.php/c", 13},
      {{".php"}, "/index.phpx/y", -1},
      {{".php"}, "/x.php.txt", -1},
      {{".php", ".inc"}, "/x.inc/y.php", 12},
      {{".php", ".html"}, "/a.html/b.php", 13},
      {{".inc", ".php"}, "/x.inc/y.php", 6},
      {{"", ".php"}, "/a.php", 6},
      {{".php"}, "/\xc3\xa9.php/x", 7},
      {{".php"}, "/a.p\xc8\x90p", -1},
      {{".php"}, "/", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SplitPos(c.split, c.path), c.end) << "transport: " << c.path;
    fileserver::MatchFile m;
    m.SplitPath = c.split;
    auto [file, rest] = m.firstSplit(c.path);
    // Without a split the matcher gives the whole path as the file and an empty rest, so -1
    // becomes the path's length.
    size_t at = c.end < 0 ? c.path.size() : static_cast<size_t>(c.end);
    EXPECT_EQ(file, c.path.substr(0, at)) << "matcher: " << c.path;
    EXPECT_EQ(rest, c.path.substr(at)) << "matcher: " << c.path;
  }
}

quarnconfig::AdaptResult Adapt(const std::string& text) {
  auto a = quarnconfig::GetAdapter("quarnfile");
  quarnconfig::Options opts{{"filename", std::string("Quarnfile")}};
  return a->Adapt(text, &opts);
}

// The routes of the only server, as compact JSON.
std::string Routes(const std::string& quarnfile, std::string* err = nullptr) {
  // err is written only on failure, so callers pass in an empty string and check that it is still
  // empty.
  auto r = Adapt(quarnfile);
  if (r.err) {
    if (err) *err = r.err.Message();
    return "";
  }
  std::string key = R"("routes":)";
  size_t at = r.json.find(key);
  if (at == std::string::npos) return r.json;
  // Everything from the routes list to the end of the server object.
  std::string tail = r.json.substr(at + key.size());
  // The five braces close the server object and the four objects around it. The cut is right only
  // while "routes" is the server's last key and nothing follows the server in the outer objects.
  return tail.substr(0, tail.size() - std::string("}}}}}").size());
}

// The first route of the default expansion. The "not" part leaves out paths that already end in a
// slash, without which the redirect would match its own target again. Status 308 makes the client
// repeat the request with the same method and body.
const char* kRedirect =
    R"({"match":[{"file":{"try_files":["{http.request.uri.path}/index.php"]},"not":[{"path":["*/"]}]}],)"
    R"("handle":[{"handler":"static_response","headers":{"Location":["./{http.request.orig_uri.path.file_escaped}/)"
    R"({http.request.orig_uri.prefixed_query}"]},"status_code":308}]})";

TEST(PHPFastCGI, DefaultExpansion) {
  std::string err;
  std::string got = Routes(":8080 {\n\tphp_fastcgi 127.0.0.1:9000\n}\n", &err);
  ASSERT_EQ(err, "");
  // The order of the three routes is part of what is checked: the rewrite has to come before the
  // proxy route, because "*.php" must see the path of the script found, not the one requested. For
  // a path that exists nowhere, first_exist_fallback yields the last entry, index.php.
  std::string want = std::string("[") + kRedirect +
                     R"(,{"match":[{"file":{"try_files":["{http.request.uri.path}","{http.request.uri.path}/index.php",)"
                     R"("index.php"],"try_policy":"first_exist_fallback","split_path":[".php"]}}],)"
                     R"("handle":[{"handler":"rewrite","uri":"{http.matchers.file.relative}"}]},)"
                     R"({"match":[{"path":["*.php"]}],"handle":[{"handler":"reverse_proxy","transport":)"
                     R"({"protocol":"fastcgi","split_path":[".php"]},"upstreams":[{"dial":"127.0.0.1:9000"}]}]}])";
  EXPECT_EQ(got, want);
}

TEST(PHPFastCGI, Variants) {
  struct Case {
    std::string name;
    // Put between the braces on lines of its own, so one case can hold several subdirectives
    // separated by newlines.
    std::string block;
    std::vector<std::string> contains;
    std::vector<std::string> absent;
  };
  // Two independent conditions show in the try_files cases. The redirect (static_response) appears
  // only when the list holds the directory index, "{http.request.uri.path}/index.php"; try_policy
  // appears only when the last entry ends in .php, so "=404" at the end drops it. The split list
  // must reach three places: the path matcher, the file matcher and the transport. Durations come
  // out in nanoseconds, so 5s is 5000000000.
  for (const Case& tc : std::vector<Case>{
           {"index off: only the proxy route", "index off", {R"("path":["*.php"])"}, {"static_response", "rewrite"}},
           {"try_files without the directory index nor .php at the end",
            "try_files {http.request.uri.path} =404",
            {R"("try_files":["{http.request.uri.path}","=404"],"split_path")"},
            {"static_response", "try_policy"}},
           {"try_files with the directory index, last entry not .php",
            "try_files {http.request.uri.path} {http.request.uri.path}/index.php =404",
            {"static_response", R"("=404"],"split_path")"},
            {"try_policy"}},
           {"try_files ending in index.php", "try_files {path} index.php",
            {R"("try_policy":"first_exist_fallback")"}, {"static_response"}},
           {"split list", "split .php .php5",
            {R"("path":["*.php","*.php5"])", R"("split_path":[".php",".php5"]}}])",
             R"("split_path":[".php",".php5"]},"upstreams")"},
            {}},
           {"root reaches the transport and the file matchers", "root /srv/app",
            {R"("file":{"root":"/srv/app","try_files":["{http.request.uri.path}/index.php"]})",
             R"("file":{"root":"/srv/app","try_files":["{http.request.uri.path}",)", R"("root":"/srv/app","split_path")"},
            {}},
           {"transport settings", "env APP_ENV prod\ncapture_stderr yes\nresolve_root_symlink\ndial_timeout 5s\n"
            "read_timeout 1m\nwrite_timeout 2s",
            {R"("capture_stderr":true)", R"("dial_timeout":5000000000)", R"("env":{"APP_ENV":"prod"})",
             R"("read_timeout":60000000000)", R"("resolve_root_symlink":true)", R"("write_timeout":2000000000)"},
            {}},
       }) {
    std::string err;
    std::string got = Routes(":8080 {\n\tphp_fastcgi 127.0.0.1:9000 {\n" + tc.block + "\n}\n}\n", &err);
    // ASSERT leaves the whole test, so a block that fails to parse also stops the cases after it.
    ASSERT_EQ(err, "") << tc.name;
    for (const auto& c : tc.contains) EXPECT_NE(got.find(c), std::string::npos) << tc.name << ": " << c << "\n" << got;
    for (const auto& a : tc.absent) EXPECT_EQ(got.find(a), std::string::npos) << tc.name << ": " << a << "\n" << got;
  }
}

TEST(PHPFastCGI, MatcherWrapsTheGroup) {
  std::string err;
  std::string got = Routes(":8080 {\n\tphp_fastcgi /app/* 127.0.0.1:9000\n}\n", &err);
  ASSERT_EQ(err, "");
  // With a matcher the routes are nested in a subroute under a single matching route, where
  // DefaultExpansion has them directly in the server's list.
  EXPECT_TRUE(got.starts_with(R"([{"match":[{"path":["/app/*"]}],"handle":[{"handler":"subroute","routes":[)")) << got;
  EXPECT_NE(got.find(R"("handler":"rewrite")"), std::string::npos);
}

TEST(PHPFastCGI, Errors) {
  struct Case {
    std::string block;
    std::string error;
  };
  for (const Case& tc : std::vector<Case>{
           // The arguments are taken out first, so the argument error points
           // at the token before the line.
           {"env ONE", "unexpected token '{', expecting argument"},
           {"env A B C", "unexpected token '{', expecting argument"},
           {"index", "unexpected token '{', expecting argument"},
           {"split", "unexpected token '{', expecting argument"},
           {"try_files", "unexpected token '{', expecting argument"},
           {"index a b", "unexpected token '{', expecting argument"},
           {"dial_timeout 5x", "bad timeout value 5x: "},
           {"root", "wrong argument count"},
       }) {
    std::string err;
    Routes(":8080 {\n\tphp_fastcgi 127.0.0.1:9000 {\n" + tc.block + "\n}\n}\n", &err);
    // A block that is accepted leaves err empty, so the search fails and the case is reported.
    EXPECT_NE(err.find(tc.error), std::string::npos) << tc.block << " -> " << err;
  }
}

// Gives the parsed transport as JSON. Only a parse error fills err; a failure to tokenize or to
// marshal gives "" and leaves err as it was.
std::string ParseTransport(const std::string& text, std::string* err) {
  auto toks = quarnfile::Tokenize(text, "Quarnfile");
  if (!toks.ok()) return "";
  quarnfile::Dispenser d(*toks);
  Transport t;
  // UnmarshalQuarnfile steps over the transport's name itself, so the text has to begin with
  // "fastcgi".
  Error e = t.UnmarshalQuarnfile(d);
  if (e) {
    *err = e.Message();
    return "";
  }
  auto js = json::Marshal(t);
  return js.ok() ? *js : "";
}

TEST(FastCGITransportQuarnfile, Block) {
  std::string err;
  // Unset fields are left out of the JSON, and the defaults for root and dial timeout are missing
  // because only Provision sets them.
  EXPECT_EQ(ParseTransport("fastcgi", &err), "{}");
  // A repeated env key overwrites the earlier value, so A ends as "2".
  EXPECT_EQ(ParseTransport("fastcgi {\n root /srv\n split .php .inc\n env A 1\n env A 2\n resolve_root_symlink\n"
                           " dial_timeout 1s\n read_timeout 2s\n write_timeout 3s\n capture_stderr\n}",
                           &err),
            R"({"root":"/srv","split_path":[".php",".inc"],"resolve_root_symlink":true,"env":{"A":"2"},)"
            R"("dial_timeout":1000000000,"read_timeout":2000000000,"write_timeout":3000000000,"capture_stderr":true})");
  EXPECT_EQ(err, "");
  for (auto [text, want] : std::vector<std::pair<std::string, std::string>>{
           {"fastcgi {\n foo\n}", "unrecognized subdirective foo"},
           {"fastcgi {\n capture_stderr yes\n}", "wrong argument count"},
           {"fastcgi {\n env A\n}", "wrong argument count"},
           {"fastcgi {\n split\n}", "wrong argument count"},
           {"fastcgi {\n read_timeout 5x\n}", "bad timeout value 5x"}}) {
    // err is shared by all the cases; without clearing it, a message from the case before could
    // satisfy this one.
    err.clear();
    ParseTransport(text, &err);
    EXPECT_NE(err.find(want), std::string::npos) << text << " -> " << err;
  }
}

TEST(FastCGITransport, ProvisionChecksSplitPath) {
  Transport t;
  // Provision lowers the entries in place, and fills in the root and the 3 second dial timeout
  // only where they are unset.
  t.SplitPath = {".PHP", ".Inc"};
  ASSERT_FALSE(t.Provision(quarn::Context()));
  EXPECT_EQ(t.SplitPath, (std::vector<std::string>{".php", ".inc"}));
  EXPECT_EQ(t.Root, "{http.vars.root}");
  EXPECT_EQ(t.DialTimeout.ns, 3000000000);
  Transport bad;
  // Any byte from 0x80 up is refused, so the first byte of the two-byte letter is enough to fail.
  bad.SplitPath = {".ph\xc3\xa9"};
  EXPECT_EQ(bad.Provision(quarn::Context()).Message(), "split path contains non-ASCII characters");
  EXPECT_EQ(t.DefaultBufferSizes(), (std::pair<int64_t, int64_t>{4096, 0}));
  EXPECT_TRUE(t.RequiresContentLength());
}

}  // namespace
}  // namespace fastcgi
