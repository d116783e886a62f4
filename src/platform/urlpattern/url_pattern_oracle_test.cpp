// Differential test: the same patterns and inputs through our URL patterns and through
// the npm package urlpattern-polyfill run by node (installed by scripts/setup under
// QUARN_NODE_TOOLS, default /opt/quarn-node-tools). Patterns, their normalised component
// strings, errors, matches and every group must agree.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>

#include "platform/testsupport/command.h"
#include "platform/testsupport/temp_dir.h"
#include "platform/urlpattern/url_pattern.h"

namespace urlpattern {
namespace {

namespace bj = boost::json;

constexpr const char* kOracleScript = R"JS(
const fs = require('fs');
const {URLPattern} = require(process.env.ORACLE_PACKAGE);
const names = ['protocol', 'username', 'password', 'hostname', 'port', 'pathname', 'search', 'hash'];
const cases = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const out = cases.map(c => {
  let p;
  try {
    const opts = {ignoreCase: c.ignoreCase};
    p = c.base !== null ? new URLPattern(c.pattern, c.base, opts) : new URLPattern(c.pattern, opts);
  } catch (e) {
    return {error: String(e.message)};
  }
  const components = {};
  for (const k of names) components[k] = p[k];
  const results = c.inputs.map(i => {
    let r;
    try {
      r = typeof i.input === 'string' ? (i.base !== null ? p.exec(i.input, i.base) : p.exec(i.input)) : p.exec(i.input);
    } catch (e) {
      return null;
    }
    if (!r) return null;
    const g = {};
    for (const k of names) {
      g[k] = {};
      for (const [n, v] of Object.entries(r[k].groups)) g[k][n] = v === undefined ? null : v;
    }
    return g;
  });
  return {components, results};
});
process.stdout.write(JSON.stringify(out));
)JS";

struct Input {
  bj::value input;  // a URL string or an object of parts
  std::optional<std::string> base;
  // Why the oracle's answer is not the standard's, when it is not (then not compared;
  // url_pattern_test.cpp checks the standard's answer).
  const char* known_divergence = nullptr;
};

struct Case {
  bj::value pattern;  // a constructor string or an object of parts
  std::optional<std::string> base;
  bool ignore_case = false;
  std::vector<Input> inputs;
  const char* known_divergence = nullptr;
};

bj::value S(const char* s) { return bj::value(s); }
bj::value O(std::initializer_list<std::pair<bj::string_view, bj::value>> members) {
  bj::object o;
  for (const auto& [k, v] : members) o[k] = v;
  return o;
}
Input U(const char* url) { return Input{S(url), std::nullopt}; }
Input UB(const char* url, const char* base) { return Input{S(url), std::string(base)}; }
Input UD(const char* url, const char* why) { return Input{S(url), std::nullopt, why}; }

std::vector<Case> Cases() {
  return {
      {S("https://example.com/books/:id"), {}, false,
       {U("https://example.com/books/42"), U("https://example.com/books/"), U("https://example.com/books/1/2"),
        U("http://example.com/books/42"), U("https://EXAMPLE.com/books/x%20y"), U("https://example.com:443/books/7")}},
      {S("https://*.example.com/*"), {}, false,
       {U("https://a.example.com/"), U("https://a.b.example.com/x/y"), U("https://example.com/"),
        U("https://a.example.com:8443/")}},
      {S("*://*:*/books/:id"), {}, false,
       {U("http://h/books/1"), U("https://h:8443/books/abc?x=1#f"), U("ws://h/books/1"), U("foo://h/books/1")}},
      {S("/books/:id"), std::string("https://example.com"), false,
       {U("https://example.com/books/1"), U("https://other.com/books/1"), U("http://example.com/books/1"),
        UB("/books/2", "https://example.com/x")}},
      {S("books/:id"), std::string("https://example.com/shelf/"), false,
       {U("https://example.com/shelf/books/1"), U("https://example.com/books/1")}},
      {S("http{s}?://{*.}?example.com/:a/:b?"), {}, false,
       {U("http://example.com/x"), U("https://www.example.com/x/y"), U("https://example.com/")}},
      {S("https://example.com/:id(\\d+)"), {}, false,
       {U("https://example.com/123"), U("https://example.com/12a")}},
      {S("https://example.com/foo/:rest*"), {}, false,
       {U("https://example.com/foo"), U("https://example.com/foo/a/b/c"), U("https://example.com/foo/")}},
      {S("https://example.com/foo/:rest+"), {}, false,
       {U("https://example.com/foo"), U("https://example.com/foo/a/b")}},
      {S("https://example.com/foo{/bar}?"), {}, false,
       {U("https://example.com/foo"), U("https://example.com/foo/bar"), U("https://example.com/foo/baz")}},
      {S("https://example.com/(foo|bar)/*"), {}, false,
       {U("https://example.com/foo/1"), U("https://example.com/bar/"), U("https://example.com/baz/1")}},
      {S("https://example.com/*.:ext"), {}, false,
       {U("https://example.com/a/b.tar.gz"), U("https://example.com/noext")}},
      {S("https://example.com/:name.:ext"), {}, false, {U("https://example.com/a.b"), U("https://example.com/a")}},
      {S("https://example.com/api/:version/:rest(.*)"), {}, false, {U("https://example.com/api/v1/a/b?q")}},
      {S("https://example.com/Books/:id"), {}, true,
       {U("https://example.com/books/1"), U("https://example.com/BOOKS/1")}},
      {S("https://example.com/Books/:id"), {}, false, {U("https://example.com/books/1")}},
      {S("https://example.com/search?q=:query&*"), {}, false,
       {U("https://example.com/search?q=cats&page=2"), U("https://example.com/search?page=2")}},
      {S("https://example.com/*#:frag"), {}, false, {U("https://example.com/a#top"), U("https://example.com/a")}},
      {S("https://user:pass@example.com/*"), {}, false,
       {U("https://user:pass@example.com/x"), U("https://other:pass@example.com/x")}},
      {S("https://:user@example.com/*"), {}, false, {U("https://bob@example.com/x")}},
      {S("https://example.com:8080/*"), {}, false,
       {U("https://example.com:8080/"), U("https://example.com/"), U("https://example.com:08080/")}},
      {S("https://example.com:443/*"), {}, false, {U("https://example.com/")}},
      {S("https://[::1]:*/*"), {}, false, {U("https://[::1]:8443/x"), U("https://[0:0::1]/")}},
      {S("https://127.0.0.1/*"), {}, false, {U("https://127.1/"), U("https://0x7f.0.0.1/x")}},
      {S("https://xn--mnchen-3ya.de/*"), {}, false, {U("https://m\xc3\xbc" "nchen.de/a")}},
      {S("https://m\xc3\xbc" "nchen.de/*"), {}, false, {U("https://xn--mnchen-3ya.de/a")}},
      {S("https://example.com/caf\xc3\xa9/:x"), {}, false,
       {U("https://example.com/caf%C3%A9/1"), U("https://example.com/caf\xc3\xa9/2")}},
      {S("https://example.com/a b/:x"), {}, false, {U("https://example.com/a%20b/1")}},
      {S("https://example.com/a/../b/:x"), {}, false, {U("https://example.com/b/1"), U("https://example.com/a/b/1")}},
      {S("https://example.com/\\:colon"), {}, false, {U("https://example.com/:colon")}},
      {S("https://example.com/{:a}{:b}"), {}, false, {U("https://example.com/xy")}},
      {S("https://example.com/:a(x+)(y+)"), {}, false, {U("https://example.com/xxyy")}},
      {S("data\\:*"), {}, false, {U("data:text/plain,hi")}},
      {S("data:text/*"), {}, false, {U("data:text/plain,hi"), U("data:image/png,x")}},
      {S("mailto\\:*"), {}, false, {U("mailto:a@b.c")}},
      {S("foo://:host/:p*"), {}, false,
       {UD("foo://Bar/a/b", "the polyfill lower-cases the opaque host of a non-special URL; the URL parser keeps it")}},
      {S("https://example.com?q"), {}, false, {U("https://example.com/?q"), U("https://example.com/x?q")}},
      {S("https://example.com#h"), {}, false, {U("https://example.com/#h")}},
      {S("https://example.com/:id?"), {}, false, {U("https://example.com/"), U("https://example.com/5")}},
      {S("https://example.com/*?"), {}, false, {U("https://example.com/")}},
      {S("https://example.com/**"), {}, false, {U("https://example.com/ab")}},
      {S("file:///home/*"), {}, false, {U("file:///home/u/x"), U("file:///etc/passwd")}},
      {S("https://example.com/(\\d+)/(\\w+)"), {}, false, {U("https://example.com/1/a")}},
      {S("https://example.com/:café"), {}, false, {U("https://example.com/x")}},
      {S("https://example.com/:_$x"), {}, false, {U("https://example.com/x")}},
      {S("(https|wss)://{:sub.}?example.com:*?*"), {}, false,
       {U("wss://example.com:8080/x?y"), U("https://a.example.com/"),
        UD("wss://example.com//x", "the polyfill parses the path \"//x\" again as a URL with host x")}},
      {S("ht*://{www.}?ex.com/{:x}.html"), {}, false,
       {U("http://www.ex.com/a.html"), U("https://ex.com/.html"), U("ftp://ex.com/a.html")}},
      {S("https://h/:a-:b/(a|b)+/a\\*b"), {}, false, {U("https://h/1-2/abba/a*b"), U("https://h/1-2/c/a*b")}},
      {S("https://h/(\\d+)?/*"), {}, false,
       {UD("https://h//x", "the polyfill parses the path \"//x\" again as a URL with host x"), U("https://h/12/x")}},
      {S("https://h/:a(\\d*)?:b(x*)?"), {}, false, {U("https://h/"), U("https://h/1"), U("https://h/x")}},
      {S("https://h/x{:a(\\d*)}?y"), {}, false, {U("https://h/xy"), U("https://h/x1y")}},
      {S("foo://h/a b/."), {}, false,
       {UD("foo://h/a%20b/", "the polyfill canonicalises a non-special path as a path; the standard as an opaque "
                            "path, so \"/a b/.\" stays as written")},
       "the component strings differ for the same reason"},
      {S("https://h:0080/"), {}, false, {U("https://h:80/")},
       "the polyfill keeps a port's leading zeros; the standard's port parser drops them"},
      // Patterns that do not compile.
      {S("https://example.com/:id/:id"), {}, false, {}},
      {S("https://example.com/(foo"), {}, false, {}},
      {S("https://example.com/(?foo)"), {}, false, {}},
      {S("https://example.com/:"), {}, false, {}},
      {S("https://example.com/{foo"), {}, false, {}},
      {S("https://example.com/foo}"), {}, false, {}},
      {S("https://example.com/\\"), {}, false, {},
       "the polyfill drops a trailing backslash of a pattern; the standard's strict tokenizer refuses it"},
      {S("/relative/:x"), {}, false, {}},
      {S("https://example.com/()"), {}, false, {}},
      {S("https://example.com/(a(b))"), {}, false, {}},
      {S("https://exa%mple.com/"), {}, false, {}},
      {S("ht tp://example.com/"), {}, false, {}},
      {S("https://example.com:99999/"), {}, false, {}},
      {S("/x"), std::string("not a url"), false, {}},
      // Patterns given as parts.
      {O({{"pathname", S("/books/:id")}}), {}, false,
       {U("https://a.com/books/1"), U("ftp://b/books/2"), Input{O({{"pathname", S("/books/3")}}), std::nullopt}}},
      {O({{"hostname", S("{:sub.}?example.com")}}), {}, false,
       {U("https://example.com/"), U("https://a.example.com/"), U("https://a.b.example.com/")}},
      {O({{"protocol", S("http{s}?")}, {"port", S("(80|443)?")}}), {}, false,
       {U("http://a/"), U("https://a:80/"), U("https://a:8443/")}},
      {O({{"pathname", S("/a/:b")}, {"baseURL", S("https://example.com/x?y#z")}}), {}, false,
       {U("https://example.com/a/1"), U("https://example.com/a/1?y")}},
      {O({{"search", S("a=:v")}}), {}, false,
       {U("https://x/?a=1"), Input{O({{"search", S("?a=2")}}), std::nullopt}}},
      {O({{"hostname", S("EXAMPLE.com")}}), {}, false, {U("https://example.com/")}},
      {O({{"port", S("8080")}, {"protocol", S("https:")}}), {}, false, {U("https://h:8080/")}},
      {O({{"hostname", S("[::1]")}}), {}, false,
       {U("http://[::1]/"), Input{O({{"hostname", S("[0:0::1]")}, {"protocol", S("https")}}), std::nullopt},
        Input{O({{"hostname", S("[::1]")}, {"baseURL", S("http://h:8080/a")}}), std::nullopt}}},
      {O({{"pathname", S("/caf\xc3\xa9")}}), {}, true, {U("https://x/CAF%C3%A9"), U("https://x/caf%c3%a9")}},
      {O({{"hash", S("a b")}}), {}, false, {U("https://x/#a%20b")}},
      {O({{"username", S("a b")}}), {}, false, {U("https://a%20b@x/")}},
  };
}

bj::value ToJSON(const std::vector<Case>& cases) {
  bj::array arr;
  for (const Case& c : cases) {
    bj::object o;
    o["pattern"] = c.pattern;
    o["base"] = c.base ? bj::value(*c.base) : bj::value(nullptr);
    o["ignoreCase"] = c.ignore_case;
    bj::array inputs;
    for (const Input& i : c.inputs) {
      bj::object io;
      io["input"] = i.input;
      io["base"] = i.base ? bj::value(*i.base) : bj::value(nullptr);
      inputs.push_back(io);
    }
    o["inputs"] = inputs;
    arr.push_back(o);
  }
  return arr;
}

URLPatternInit InitOf(const bj::object& o) {
  URLPatternInit init;
  for (size_t i = 0; i < kComponentCount; i++) {
    std::string_view name = ComponentName(static_cast<Component>(i));
    if (const bj::value* v = o.if_contains(name)) init.parts[i] = std::string(v->as_string());
  }
  if (const bj::value* v = o.if_contains("baseURL")) init.base_url = std::string(v->as_string());
  return init;
}

std::string Describe(const bj::value& v) { return bj::serialize(v); }

std::string NodeToolsDir() {
  const char* dir = std::getenv("QUARN_NODE_TOOLS");
  return dir && *dir ? dir : "/opt/quarn-node-tools";
}

TEST(URLPatternOracle, AgreesWithPolyfill) {
  const std::string package = NodeToolsDir() + "/node_modules/urlpattern-polyfill";
  if (testsupport::CommandOutput("command -v node").empty()) GTEST_SKIP() << "node is not installed";
  if (!std::filesystem::exists(package + "/package.json")) {
    GTEST_SKIP() << "urlpattern-polyfill is not installed under " << NodeToolsDir() << " (scripts/setup installs it)";
  }
  const std::vector<Case> cases = Cases();
  const testsupport::TempDir tmp("urlpattern_oracle");
  const std::string& dir = tmp.path();
  const std::string script = dir + "/urlpattern_oracle.js", data = dir + "/urlpattern_oracle.json";
  std::ofstream(script) << kOracleScript;
  std::ofstream(data) << bj::serialize(ToJSON(cases));
  const std::string out =
      testsupport::CommandOutput("ORACLE_PACKAGE='" + package + "' node '" + script + "' '" + data + "' 2>&1");
  bj::error_code ec;
  bj::value parsed = bj::parse(out, ec);
  ASSERT_FALSE(ec) << "oracle output: " << out;
  const bj::array& results = parsed.as_array();
  ASSERT_EQ(results.size(), cases.size());

  for (size_t ci = 0; ci < cases.size(); ci++) {
    const Case& c = cases[ci];
    const bj::object& want = results[ci].as_object();
    const std::string what = Describe(c.pattern) + (c.base ? " base " + *c.base : "");
    if (c.known_divergence) {
      std::cout << "not compared: " << what << ": " << c.known_divergence << "\n";
      continue;
    }
    Result<URLPattern> p = c.pattern.is_string()
                               ? URLPattern::Create(std::string(c.pattern.as_string()),
                                                    c.base ? std::optional<std::string_view>(*c.base) : std::nullopt,
                                                    URLPatternOptions{c.ignore_case})
                               : URLPattern::Create(InitOf(c.pattern.as_object()), URLPatternOptions{c.ignore_case});
    if (want.contains("error")) {
      EXPECT_FALSE(p.ok()) << what << ": the oracle refuses it (" << Describe(want.at("error")) << ")";
      continue;
    }
    if (!p.ok()) {
      ADD_FAILURE() << what << ": " << p.error().Message() << "; the oracle accepts it";
      continue;
    }
    for (size_t i = 0; i < kComponentCount; i++) {
      std::string_view name = ComponentName(static_cast<Component>(i));
      EXPECT_EQ(p->PatternString(static_cast<Component>(i)), want.at("components").at(name).as_string())
          << what << ": " << name;
    }
    const bj::array& inputs = want.at("results").as_array();
    for (size_t ii = 0; ii < c.inputs.size(); ii++) {
      const Input& in = c.inputs[ii];
      const std::string iwhat = what + " on " + Describe(in.input);
      if (in.known_divergence) {
        std::cout << "not compared: " << iwhat << ": " << in.known_divergence << "\n";
        continue;
      }
      std::optional<URLPatternResult> got =
          in.input.is_string()
              ? p->Exec(std::string(in.input.as_string()), in.base ? std::optional<std::string_view>(*in.base) : std::nullopt)
              : p->Exec(InitOf(in.input.as_object()));
      const bool want_match = !inputs[ii].is_null();
      ASSERT_EQ(got.has_value(), want_match) << iwhat;
      if (!got) continue;
      if (in.input.is_string()) {
        EXPECT_EQ(p->Test(std::string(in.input.as_string()), in.base ? std::optional<std::string_view>(*in.base) : std::nullopt),
                  true)
            << iwhat;
      }
      for (size_t i = 0; i < kComponentCount; i++) {
        std::string_view name = ComponentName(static_cast<Component>(i));
        std::map<std::string, std::optional<std::string>> ours, theirs;
        for (const auto& [g, v] : got->components[i].groups) ours[g] = v;
        for (const auto& [g, v] : inputs[ii].at(name).as_object()) {
          theirs[std::string(g)] = v.is_null() ? std::nullopt : std::optional<std::string>(std::string(v.as_string()));
        }
        EXPECT_EQ(ours, theirs) << iwhat << ": groups of " << name;
      }
    }
  }
}

}  // namespace
}  // namespace urlpattern
