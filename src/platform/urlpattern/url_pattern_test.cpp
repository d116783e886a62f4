/*
 * Exercises the URL pattern code layer by layer: tokens, parsed parts with the regexp and pattern
 * text made from them, constructor strings, whole patterns, and then the URL parser and the
 * canonicalizers for single components. Much of it is table driven: a loop feeds each row's input
 * to one function and streams that input into the failure message, so a new case is usually just a
 * new row. Fallible calls return a Result or an optional, and an ASSERT normally guards the value
 * before it is read. A failed ASSERT leaves the test function at once, so the rows after it do not
 * run.
 */
#include "platform/urlpattern/url_pattern.h"

#include <gtest/gtest.h>

#include "platform/urlpattern/canonicalize.h"
#include "platform/urlpattern/pattern_parser.h"
#include "platform/urlpattern/tokenizer.h"
#include "platform/urlpattern/whatwg_url.h"

namespace urlpattern {
namespace {

// Flattens a token list into one line such as "char(/) name(id) end", so that a row can state both
// the types and the text of its tokens as a plain string.
std::string Types(const std::vector<Token>& tokens) {
  // Indexed by the numeric value of TokenType, so the names must stay in the enumerators' order. A
  // type added in the middle shifts the names after it, and one added at the end without a name
  // here reads past the array.
  static const char* kNames[] = {"open", "close", "regexp", "name", "char", "escaped", "modifier", "asterisk", "end",
                                 "invalid"};
  std::string out;
  for (const Token& t : tokens) {
    if (!out.empty()) out += ' ';
    out += kNames[static_cast<int>(t.type)];
    // The end token is printed bare, without parentheses, which is why the expected strings finish
    // in a plain "end".
    if (t.type != TokenType::kEnd) out += "(" + std::string(t.value) + ")";
  }
  return out;
}

TEST(URLPatternTokenizer, Tokens) {
  // Some inputs are written as two adjacent literals because a hex escape takes in every hex digit
  // that follows: without the break, the letter b would become part of the escape before it.
  struct {
    const char* input;
    const char* want;  // "" when the strict tokenizer refuses it
    // Read only when want is "". Such a row must give a string here, because comparing a
    // std::string with a null pointer is undefined; other rows leave it null.
    const char* lenient;
  } cases[] = {
      {"/:id", "char(/) name(id) end", nullptr},
      {"{a}?", "open({) char(a) close(}) modifier(?) end", nullptr},
      {"(\\d+)*", "regexp(\\d+) asterisk(*) end", nullptr},
      {"\\:x", "escaped(:) char(x) end", nullptr},
      {"(a(?:b))", "regexp(a(?:b)) end", nullptr},
      {":caf\xc3\xa9", "name(caf\xc3\xa9) end", nullptr},
      {":a-b", "name(a) char(-) char(b) end", nullptr},
      {":\xe6\x97\xa5\xe6\x9c\xac", "name(\xe6\x97\xa5\xe6\x9c\xac) end", nullptr},        // CJK letters
      {":a\xc2\xb7" "b", "name(a\xc2\xb7" "b) end", nullptr},                            // U+00B7 continues a name
      {":a\xe2\x80\x8d", "name(a\xe2\x80\x8d) end", nullptr},                     // so does ZWJ
      {":a\xf0\x9f\x98\x80", "name(a) char(\xf0\x9f\x98\x80) end", nullptr},         // an emoji ends it
      {":\xc2\xb7", "", "invalid(:) char(\xc2\xb7) end"},                          // but cannot start one
      {":\xcc\x80", "", "invalid(:) char(\xcc\x80) end"},                          // nor can a combining mark
      {":\xf0\x90\x80\x80", "name(\xf0\x90\x80\x80) end", nullptr},               // U+10000, Linear B
      {":\xe0\xb8\x81\xe0\xb8\xb1", "name(\xe0\xb8\x81\xe0\xb8\xb1) end", nullptr},  // Thai with a vowel mark
      {":", "", "invalid(:) end"},
      {"a\\", "", "char(a) invalid(\\) end"},
      {"(", "", "invalid(() end"},
      {"()", "", "invalid(() char()) end"},
      {"(?x)", "", "invalid(() modifier(?) char(x) char()) end"},
      {"(a(b))", "", "invalid(() char(a) regexp(b) char()) end"},
      {"(\xc3\xa9)", "", "invalid(() char(\xc3\xa9) char()) end"},
  };
  for (const auto& c : cases) {
    Result<std::vector<Token>> strict = Tokenize(c.input, TokenizePolicy::kStrict);
    // Looks at the first character of want, so the empty string selects the refusal branch.
    if (*c.want) {
      ASSERT_TRUE(strict.ok()) << c.input << ": " << strict.error().Message();
      EXPECT_EQ(Types(*strict), c.want) << c.input;
    } else {
      EXPECT_FALSE(strict.ok()) << c.input;
      // What the strict policy refuses, the lenient one must still tokenize, marking the bad spot
      // as invalid and going on right after it. In "(a(b))" only the outer "(" is invalid; "a",
      // the regexp "(b)" and the last ")" then come out as tokens of their own.
      Result<std::vector<Token>> lenient = Tokenize(c.input, TokenizePolicy::kLenient);
      ASSERT_TRUE(lenient.ok()) << c.input;
      EXPECT_EQ(Types(*lenient), c.lenient) << c.input;
    }
  }
}

// Stands in for the encoding callback of ParsePatternString and returns the text unchanged, so the
// expected strings below show the parser's work without any canonicalization.
Result<std::string> Identity(std::string_view s) { return std::string(s); }

// With pathname options a "/" right before a group joins that group, so in "/books/:id?" the
// modifier makes slash and id optional together. A "." is no such prefix and stays outside, as in
// "*.:ext". A repeated group takes the slash between repeats: "/f/:rest*" matches "/f/a/b" with
// the single capture "a/b".
TEST(URLPatternParser, RegexpAndPatternString) {
  struct {
    const char* input;
    PatternOptions options;
    const char* regexp;
    // The regenerated pattern, which need not equal the input. Braces that are not needed go, so
    // "{:a}{:b}" becomes ":a:b", while ":a{b}" turns into "{:a}b", since ":ab" would read as one
    // longer name.
    const char* pattern;
  } cases[] = {
      {"/books/:id", PatternOptions::Pathname(), "^\\/books(?:\\/([^\\/]+?))$", "/books/:id"},
      {"/books/:id?", PatternOptions::Pathname(), "^\\/books(?:\\/([^\\/]+?))?$", "/books/:id?"},
      {"/f/:rest*", PatternOptions::Pathname(), "^\\/f(?:\\/((?:[^\\/]+?)(?:\\/(?:[^\\/]+?))*))?$", "/f/:rest*"},
      {"/*", PatternOptions::Pathname(), "^(?:\\/(.*))$", "/*"},
      {"/(\\d+)", PatternOptions::Pathname(), "^(?:\\/(\\d+))$", "/(\\d+)"},
      {"{/a}?", PatternOptions::Pathname(), "^(?:\\/a)?$", "{/a}?"},
      {"*.:ext", PatternOptions::Pathname(), "^(.*)\\.([^\\/]+?)$", "*.:ext"},
      {"{:a}{:b}", PatternOptions::Pathname(), "^([^\\/]+?)([^\\/]+?)$", ":a:b"},
      {":a{b}", PatternOptions::Pathname(), "^([^\\/]+?)b$", "{:a}b"},
      {"*.example.com", PatternOptions::Hostname(), "^(.*)\\.example\\.com$", "*.example.com"},
      {":x(.*)", PatternOptions::Default(), "^(.*)$", ":x(.*)"},
      {"{a}+b", PatternOptions::Default(), "^(?:a)+b$", "{a}+b"},
  };
  for (const auto& c : cases) {
    Result<std::vector<Part>> parts = ParsePatternString(c.input, c.options, &Identity);
    ASSERT_TRUE(parts.ok()) << c.input << ": " << parts.error().Message();
    EXPECT_EQ(GenerateRegexp(*parts, c.options).source, c.regexp) << c.input;
    EXPECT_EQ(GeneratePatternString(*parts, c.options), c.pattern) << c.input;
  }
}

// Covers, in order, a repeated group name, a modifier with nothing to modify, an unclosed and an
// unopened brace, an unclosed regexp group, nested braces, a trailing backslash and a colon
// without a name.
TEST(URLPatternParser, Errors) {
  for (const char* input : {"/:a/:a", "a+b", "{/a", "/a}", "/(a", "{{a}}", "/\\", ":"}) {
    EXPECT_FALSE(ParsePatternString(input, PatternOptions::Pathname(), &Identity).ok()) << input;
  }
}

TEST(URLPatternConstructorString, Parts) {
  struct {
    const char* input;
    // Lists only the components a row cares about; the others are not compared. An entry with ""
    // demands a component that is present but empty, which differs from one that was never set.
    std::vector<std::pair<Component, const char*>> want;
  } cases[] = {
      {"https://example.com/a?b#c",
       {{Component::kProtocol, "https"}, {Component::kHostname, "example.com"}, {Component::kPort, ""},
        {Component::kPathname, "/a"}, {Component::kSearch, "b"}, {Component::kHash, "c"}}},
      {"https://u\\:p@h:8080/x",
       {{Component::kProtocol, "https"}, {Component::kUsername, "u"}, {Component::kPassword, "p"},
        {Component::kHostname, "h"}, {Component::kPort, "8080"}, {Component::kPathname, "/x"}}},
      {"https://u:p@h", {{Component::kUsername, "u:p"}, {Component::kHostname, "h"}}},  // ":p" is a group
      {"https://[::1]:80/", {{Component::kHostname, "[::1]"}, {Component::kPort, "80"}}},
      {"/a/:b", {{Component::kPathname, "/a/:b"}}},
      {"?q", {{Component::kSearch, "q"}}},
      {"#h", {{Component::kHash, "h"}}},
      {"https://h?q", {{Component::kPathname, "/"}, {Component::kSearch, "q"}}},
      {"foo\\:bar", {{Component::kProtocol, "foo"}, {Component::kPathname, "bar"}}},
      {"foo:bar", {{Component::kPathname, "foo:bar"}}},  // ":bar" is a group, not a scheme's end
      {"https://h/:a?", {{Component::kPathname, "/:a?"}}},  // "?" after a name is a modifier
      {"{https}://h", {{Component::kProtocol, "{https}"}, {Component::kHostname, "h"}}},
  };
  for (const auto& c : cases) {
    Result<URLPatternInit> init = ParseConstructorString(c.input);
    ASSERT_TRUE(init.ok()) << c.input;
    for (const auto& [comp, value] : c.want) {
      ASSERT_TRUE((*init)[comp].has_value()) << c.input << " " << ComponentName(comp);
      EXPECT_EQ(*(*init)[comp], value) << c.input << " " << ComponentName(comp);
    }
  }
}

// Where the standard and the npm polyfill disagree, the standard's answer.
TEST(URLPattern, StandardWhereThePolyfillDiffers) {
  // An opaque host keeps its letter case.
  Result<URLPattern> p = URLPattern::Create("foo://:host/*", std::nullopt);
  ASSERT_TRUE(p.ok());
  std::optional<URLPatternResult> r = p->Exec("foo://Bar/x");
  ASSERT_TRUE(r);
  // Groups are pairs of name and value in pattern order, so at(0).second is what the first group
  // captured.
  EXPECT_EQ((*r)[Component::kHostname].groups.at(0).second, "Bar");
  // A trailing backslash has nothing to escape.
  EXPECT_FALSE(URLPattern::Create("https://example.com/\\", std::nullopt).ok());
  // Ports are numbers: leading zeros go, anything else is refused.
  URLPatternInit init;
  init[Component::kPort] = "080";
  Result<URLPattern> port = URLPattern::Create(init);
  ASSERT_TRUE(port.ok());
  EXPECT_EQ(port->PatternString(Component::kPort), "80");
  // The port has to match as a whole: "80" is a prefix of "8080" but does not match it.
  EXPECT_TRUE(port->Test("http://h:8080/") == false);
  EXPECT_TRUE(port->Test("ws://h:80/") == false);  // 80 is ws's default port: no port in the URL
  // A special scheme's default port, leading zeros or not, is no port.
  Result<URLPattern> zero = URLPattern::Create("http://h:0080/", std::nullopt);
  ASSERT_TRUE(zero.ok());
  // "0080" becomes 80, which is http's default port and so turns into the empty string. The URL
  // below loses its ":80" in the same way, and the two empty ports match.
  EXPECT_EQ(zero->PatternString(Component::kPort), "");
  EXPECT_TRUE(zero->Test("http://h:80/"));
  // Only the port was ever set in init, so the refusal below can come from nothing else.
  init[Component::kPort] = "8080abc";
  EXPECT_FALSE(URLPattern::Create(init).ok());
  // The path of a non-special URL pattern is canonicalised as an opaque path.
  Result<URLPattern> opaque = URLPattern::Create("foo://h/a b/.", std::nullopt);
  ASSERT_TRUE(opaque.ok());
  // Both the space and the "." segment survive. A standard path would have the space encoded as
  // %20 and the dot segment removed.
  EXPECT_EQ(opaque->PatternString(Component::kPathname), "/a b/.");
  // An input path "//x" is the path, not a host.
  Result<URLPattern> any = URLPattern::Create("https://h/*", std::nullopt);
  ASSERT_TRUE(any.ok());
  std::optional<URLPatternResult> slashes = any->Exec("https://h//x");
  ASSERT_TRUE(slashes);
  // The first slash of "//x" is matched by the literal "/" of the pattern, which leaves "/x" for
  // the wildcard.
  EXPECT_EQ((*slashes)[Component::kPathname].groups.at(0).second, "/x");
}

// RE2 has neither lookahead nor backreferences, so such patterns have to fail at Create and not
// later, when a URL is matched.
TEST(URLPattern, RegexpsRE2CannotTakeAreErrors) {
  for (const char* pattern : {"https://h/(?=a)a", "https://h/(a\\1)", "https://h/((?<n>x))"}) {
    Result<URLPattern> p = URLPattern::Create(pattern, std::nullopt);
    EXPECT_FALSE(p.ok()) << pattern;
  }
}

TEST(URLPattern, DelimiterlessSegmentWildcardMatchesAnyCharacter) {
  // Components without a delimiter use the standard's "[^]" (any character) for :name.
  Result<URLPattern> p = URLPattern::Create("https://h/x?q=:v", std::nullopt);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  // The value contains "/" and ".", the characters that bound a segment in a pathname and in a
  // hostname. In the search component neither may cut :v short.
  std::optional<URLPatternResult> r = p->Exec("https://h/x?q=a/b.c");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[Component::kSearch].groups.at(0).second, "a/b.c");
}

TEST(URLPattern, MatchComponentsVisitsGroupsOnlyOnAMatch) {
  Result<URLPattern> p = URLPattern::Create("https://*.example.com/books/:id", std::nullopt);
  ASSERT_TRUE(p.ok());
  std::vector<std::string> seen;
  // The lambda captures nothing and reaches seen through ctx, so the cast below must name exactly
  // the type of the object whose address is passed.
  const URLPattern::GroupVisitor visit{[](void* ctx, Component c, std::string_view name, std::string_view value) {
                                         static_cast<std::vector<std::string>*>(ctx)->push_back(
                                             std::string(ComponentName(c)) + "." + std::string(name) + "=" +
                                             std::string(value));
                                       },
                                       &seen};
  // Values are positional: protocol, username, password, hostname, port, pathname, search, hash.
  // Only the pathname fails here, having no segment for :id.
  ComponentValues miss = {"https", "", "", "www.example.com", "", "/books", "", ""};
  EXPECT_FALSE(p->MatchComponents(miss, &visit));
  // Username and hostname would match on their own, yet nothing may be reported, so groups are
  // handed out only once the whole match is certain.
  EXPECT_TRUE(seen.empty());
  ComponentValues hit = {"https", "", "", "www.example.com", "", "/books/7", "", ""};
  EXPECT_TRUE(p->MatchComponents(hit, &visit));
  // Groups arrive in component order. Protocol and port have none here and do not show up; unnamed
  // wildcards are numbered from 0 within each component, and they are reported even when they
  // matched empty text.
  EXPECT_EQ(seen, (std::vector<std::string>{"username.0=", "password.0=", "hostname.0=www", "pathname.id=7",
                                            "search.0=", "hash.0="}));
  // The visitor is optional; leaving it out asks only whether the values match.
  EXPECT_TRUE(p->MatchComponents(hit));
}

TEST(URLPattern, InvalidUTF8IsReplacedNotTrusted) {
  Result<URLPattern> p = URLPattern::Create("https://h/\xff:x", std::nullopt);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  // The stray byte 0xFF becomes U+FFFD, whose UTF-8 bytes EF BF BD are then percent-encoded. The
  // URL below spells that character out, ends up with the same encoded text and leaves "z" for :x.
  EXPECT_EQ(p->PatternString(Component::kPathname), "/%EF%BF%BD:x");
  EXPECT_TRUE(p->Test("https://h/\xef\xbf\xbdz"));
}

TEST(WHATWGURL, Parse) {
  // Pairs of rows show rules that depend on the scheme: an apostrophe in the query becomes %27
  // under https but stays as it is under foo. In the file row the drive letter "C|" is rewritten
  // as "C:" and is not removed by "..".
  struct {
    const char* input;
    const char* base;
    const char* href;  // nullptr: failure
  } cases[] = {
      {"HTTP://EXAMPLE.com:80/a/./b/../c?x y#z w", nullptr, "http://example.com/a/c?x%20y#z%20w"},
      {"https://h/a'b?c'd", nullptr, "https://h/a'b?c%27d"},
      {"foo://h/a'b?c'd", nullptr, "foo://h/a'b?c'd"},
      {"https://h/%2e%2E/x/%2e", nullptr, "https://h/x/"},
      {"https:\\\\h\\a\\b", nullptr, "https://h/a/b"},
      {"https://0x7f.1/", nullptr, "https://127.0.0.1/"},
      {"https://[0:0:0:0:0:ffff:7f00:1]/", nullptr, "https://[::ffff:7f00:1]/"},
      {"https://[1:0:0:2::3:0]/", nullptr, "https://[1::2:0:0:3:0]/"},
      {"https://u:p@h:0/", nullptr, "https://u:p@h:0/"},
      {"https://h:65536/", nullptr, nullptr},
      {"https://a b/", nullptr, nullptr},
      {"https://1.2.3.4.5/", nullptr, nullptr},
      {"https://256.0.0.1/", nullptr, nullptr},
      {"https:///x", nullptr, "https://x/"},
      {"../c?q", "https://h/a/b/d", "https://h/a/c?q"},
      {"//other/p", "https://h/a", "https://other/p"},
      {"#f", "mailto:x", "mailto:x#f"},
      {"x", "mailto:x", nullptr},
      {"file:///C|/a/../..", nullptr, "file:///C:/"},
      {"  \thttps://h/\n  ", nullptr, "https://h/"},
      {"https://m\xc3\xbcnchen.DE/", nullptr, "https://xn--mnchen-3ya.de/"},
      {"https://ex%41mple.com/", nullptr, "https://example.com/"},
      {"https://h/\xc3\xa9?\xc3\xa9#\xc3\xa9", nullptr, "https://h/%C3%A9?%C3%A9#%C3%A9"},
      {"non-spec:/.//p", nullptr, "non-spec:/.//p"},
  };
  for (const auto& c : cases) {
    // Declared outside the call because ParseURL gets a pointer to it, or null when the row has no
    // base.
    std::optional<URLRecord> base;
    if (c.base) base = ParseURL(c.base);
    std::optional<URLRecord> url = ParseURL(c.input, base ? &*base : nullptr);
    if (!c.href) {
      // Prints what the URL became if it parsed after all; the continue below keeps the loop from
      // reading an empty optional.
      EXPECT_FALSE(url) << c.input << " gave " << (url ? url->Href() : "");
      continue;
    }
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->Href(), c.href) << c.input;
  }
}

TEST(URLPatternCanonicalize, Pieces) {
  EXPECT_EQ(*CanonicalizeProtocol("HTTPS"), "https");
  EXPECT_FALSE(CanonicalizeProtocol("1http").ok());
  EXPECT_EQ(*CanonicalizeHostname("EXAMPLE.com"), "example.com");
  EXPECT_FALSE(CanonicalizeHostname("a/b").ok());
  // The fallback text makes a refusal show up as a readable mismatch.
  EXPECT_EQ(CanonicalizeHostname("[0:0::1]").value_or("<error>"), "[::1]");
  EXPECT_FALSE(CanonicalizeHostname("a[b]").ok());
  // A port after the brackets is not part of a hostname, so it is refused and not cut off.
  EXPECT_FALSE(CanonicalizeHostname("[::1]:80").ok());
  EXPECT_EQ(*CanonicalizeIPv6Hostname("[::ABC]"), "[::abc]");
  // A pathname piece without a leading slash gets none added, since it may be only a part of a
  // longer path.
  EXPECT_EQ(*CanonicalizePathname("a b"), "a%20b");
  EXPECT_EQ(*CanonicalizePathname("/a/./b/"), "/a/b/");
  EXPECT_EQ(*CanonicalizeSearch("a b'"), "a%20b%27");
  EXPECT_EQ(*CanonicalizeHash("a b`"), "a%20b%60");
  // "@" and ":" would otherwise end the username inside a URL.
  EXPECT_EQ(*CanonicalizeUsername("a@b:c"), "a%40b%3Ac");
  EXPECT_EQ(*CanonicalizePortFor("443", "https"), "");
}

}  // namespace
}  // namespace urlpattern
