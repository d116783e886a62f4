/*
 * Exercises the two regexp matchers and the MatchRegexp beneath them, from configuration to
 * placeholders. Most matching tests provision a matcher from JSON, build a request, run
 * MatchWithError and then read placeholders back, where "<unset>" means that nothing was published
 * and an empty string means a group that took no part. Several tests turn on whether the request
 * already has a replacer, so the order of matching, GetReplacer and Placeholder calls matters in
 * them. The rest cover RE2Syntax, validation, directive parsing and the JSON form.
 */
#include "modules/quarnhttp/regexp_matchers.h"

#include <gtest/gtest.h>

#include "modules/quarnhttp/matcher_test_support.h"
#include "platform/text/format.h"
#include "quarnconfig/quarnfile/token.h"

namespace quarnhttp {
namespace {

using testing::Placeholder;
using testing::ProvisionedMatcher;

// The single group can be read by index and by name, under the named and the shared prefix, and
// the whole match under both prefixes: six keys in all. The match ends at the slash after v2, so
// the "x" is not part of capture 0.
TEST(MatchPathRE, PublishesCaptures) {
  auto m = ProvisionedMatcher<MatchPathRE>(R"({"name":"api","pattern":"^/api/(?P<ver>v[0-9]+)/"})");
  auto r = testing::RequestFor("/api/v2/x");
  ASSERT_TRUE(*m->MatchWithError(r->req));
  const std::pair<const char*, const char*> want[] = {
      {"http.regexp.api.0", "/api/v2/"}, {"http.regexp.api.1", "v2"}, {"http.regexp.api.ver", "v2"},
      {"http.regexp.0", "/api/v2/"},     {"http.regexp.1", "v2"},     {"http.regexp.ver", "v2"},
  };
  for (auto [key, value] : want) EXPECT_EQ(Placeholder(r->req, key), value) << key;

  // A fresh request is used, as captures from the first would otherwise hide whether a miss
  // publishes anything.
  auto miss = testing::RequestFor("/web");
  EXPECT_FALSE(*m->MatchWithError(miss->req));
  EXPECT_EQ(Placeholder(miss->req, "http.regexp.api.0"), "<unset>");
  EXPECT_EQ(Placeholder(miss->req, "http.regexp.0"), "<unset>");
}

// Captures found before the request has a replacer are set on it when it is made:
// they hold what was matched then, and keep the order in which expressions matched.
TEST(MatchPathRE, CapturesFoundBeforeTheReplacerIsMade) {
  // On "/api/v2/x" the two expressions disagree about group 1: this one finds "v2" and the next
  // finds "api". That shows which of them holds the shared name.
  auto api = ProvisionedMatcher<MatchPathRE>(R"({"name":"api","pattern":"^/api/(v[0-9]+)/"})");
  auto any = ProvisionedMatcher<MatchPathRE>(R"js({"name":"any","pattern":"^/([a-z]+)"})js");
  const struct {
    const char* name;
    bool replacer_first;   // the replacer exists before the first match
    bool rewrite;          // the path changes after the matches
    bool both;             // any matches after api
    const char* key;
    const char* want;
  } cases[] = {
      {"deferred", false, false, false, "http.regexp.api.1", "v2"},
      {"published at once", true, false, false, "http.regexp.api.1", "v2"},
      {"matched text kept past a rewrite", false, true, false, "http.regexp.api.0", "/api/v2/"},
      {"rewrite, replacer first", true, true, false, "http.regexp.api.0", "/api/v2/"},
      {"the later expression wins the shared names", false, false, true, "http.regexp.1", "api"},
      {"the earlier keeps its own names", false, false, true, "http.regexp.api.1", "v2"},
      {"later wins, replacer first", true, false, true, "http.regexp.1", "api"},
  };
  for (const auto& c : cases) {
    auto r = testing::RequestFor("/api/v2/x");
    // Making the replacer now sends the matches below down the path that publishes at once.
    if (c.replacer_first) GetReplacer(r->req);
    ASSERT_TRUE(*api->MatchWithError(r->req)) << c.name;
    if (c.both) {
      ASSERT_TRUE(*any->MatchWithError(r->req)) << c.name;
    }
    // The new path doesn't match "^/api/", so "/api/v2/" can only come from the text kept at the
    // time of the match.
    if (c.rewrite) r->req.url.path = "/other/v9/";
    // Must come before Placeholder, since reading a capture needs the replacer that the deferred
    // cases don't have yet.
    EXPECT_EQ(r->state->HasReplacer(), c.replacer_first) << c.name;
    EXPECT_EQ(Placeholder(r->req, c.key), c.want) << c.name;
  }
}

// More matches than are held back make the replacer: every capture is still there, in
// the order of the matches.
TEST(MatchPathRE, ManyMatchesBeforeTheReplacer) {
  std::vector<std::shared_ptr<MatchPathRE>> ms;
  for (int i = 0; i < 40; i++) {
    // Each expression has a name of its own, so a lost capture shows up under that name even
    // though all of them write the same shared keys.
    ms.push_back(ProvisionedMatcher<MatchPathRE>(R"({"name":"m)" + std::to_string(i) + R"js(","pattern":"^/(p)-([0-9]+)"})js"));
  }
  auto r = testing::RequestFor("/p-12/x");
  for (const auto& m : ms) ASSERT_TRUE(*m->MatchWithError(r->req));
  // Nothing here has asked for a replacer, so the matches themselves must have made it.
  EXPECT_TRUE(r->state->HasReplacer());
  for (int i = 0; i < 40; i++) EXPECT_EQ(Placeholder(r->req, "http.regexp.m" + std::to_string(i) + ".2"), "12") << i;
  EXPECT_EQ(Placeholder(r->req, "http.regexp.1"), "p");
}

// A state taken again for the next request keeps nothing of the last one's captures,
// whether or not they were published.
TEST(MatchPathRE, DeferredCapturesEndWithTheRequest) {
  auto m = ProvisionedMatcher<MatchPathRE>(R"({"pattern":"^/p-([0-9]+)/"})");
  // Only the address is compared later; the pointer is not followed after the request ends.
  RequestState* kept = nullptr;
  {
    // This scope ends the first request before the next is made, which gives its state back for
    // reuse. No placeholder is read, so the captures are still unpublished at that point.
    auto r = testing::RequestFor("/p-7/x");
    ASSERT_TRUE(*m->MatchWithError(r->req));
    kept = r->state.get();
  }
  // "/q" doesn't match, so any value found under http.regexp.1 would be the "7" left over from the
  // first request.
  auto next = testing::RequestFor("/q");
  ASSERT_EQ(next->state.get(), kept);  // the same state, from the thread's pool
  EXPECT_FALSE(*m->MatchWithError(next->req));
  EXPECT_EQ(Placeholder(next->req, "http.regexp.1"), "<unset>");
}

// The targets cover doubled slashes, dot segments, a backslash, a trailing dot and
// percent-encoding. "/a/b/" keeps its last slash, while "/a/b/." comes out as "/a/b".
TEST(MatchPathRE, InputIsTheCleanedPath) {
  const struct {
    const char* pattern;
    const char* target;
    bool want;
    const char* whole;  // http.regexp.0 on a match
  } cases[] = {
      {"^/api/v3/$", "/api//v2/../v3/", true, "/api/v3/"},
      {"^/Admin$", "/Admin", true, "/Admin"},  // not lower-cased
      {"^/admin$", "/Admin", false, ""},
      {"^/admin$", "/admin.", true, "/admin"},
      {"^/a/b$", "/a\\b", true, "/a/b"},
      {"(?<first>[a-z]+)", "/abc/def", true, "abc"},  // the (?<name> form, leftmost first
      {"(?i)^/ADMIN", "/admin", true, "/admin"},
      {"^/p-([0-9]+)/", "/p-999/x", true, "/p-999/"},
      {"^/a/b/$", "/a/b/", true, "/a/b/"},  // a trailing slash stays
      {"^/\xc3\xa4/x$", "/%C3%A4/x", true, "/\xc3\xa4/x"},
      {"^/\xc3\xa4/x$", "/%C3%A4//x", true, "/\xc3\xa4/x"},
      {"^/a/b$", "/a/b/.", true, "/a/b"},
  };
  for (const auto& c : cases) {
    // Quote supplies the quotation marks and escapes that make the pattern a JSON string.
    auto m = ProvisionedMatcher<MatchPathRE>(std::string(R"({"pattern":)") + text::Quote(c.pattern) + "}");
    auto r = testing::RequestFor(c.target);
    EXPECT_EQ(*m->MatchWithError(r->req), c.want) << c.pattern << " " << c.target;
    if (c.want) {
      EXPECT_EQ(Placeholder(r->req, "http.regexp.0"), c.whole) << c.pattern;
    }
  }
}

TEST(MatchRegexp, GroupThatTookNoPartIsEmpty) {
  MatchRegexp re;
  re.Name = "n";
  // In "xac" the match is "ac". Group 1 is skipped by its "?", yet it is still published, as an
  // empty string; group 2 is "c" and can also be read by its name.
  re.Pattern = "a(b)?(?P<c>c)";
  ASSERT_FALSE(re.Provision(quarn::Context()));
  auto r = testing::RequestFor("/");
  ASSERT_TRUE(re.Match("xac", &GetReplacer(r->req)));
  EXPECT_EQ(Placeholder(r->req, "http.regexp.n.1"), "");
  EXPECT_EQ(Placeholder(r->req, "http.regexp.n.c"), "c");
  EXPECT_EQ(Placeholder(r->req, "http.regexp.2"), "c");
}

// Expressions with few groups and with more than fit inline publish every group; without
// a replacer only the outcome is asked.
TEST(MatchRegexp, GroupCounts) {
  // Slots needed are one more than the groups: 15 groups fill the 16 inline slots exactly, and 16
  // groups are the first to need the vectors.
  for (int groups : {0, 1, 15, 16, 17, 40}) {
    std::string pattern, input, want_last;
    for (int i = 0; i < groups; i++) {
      const std::string part = "g" + std::to_string(i);
      // One group gives the pattern "(g0)-end" and the input "g0-end". Distinct texts make a
      // shifted index visible.
      pattern += "(" + part + ")-";
      input += part + "-";
      want_last = part;
    }
    pattern += "end";
    input += "end";
    MatchRegexp re;
    re.Pattern = pattern;
    ASSERT_FALSE(re.Provision(quarn::Context())) << groups;
    // The leading "x" shows that the match may start past the beginning, and capture 0 below must
    // leave it out.
    EXPECT_TRUE(re.Match("x" + input, nullptr)) << groups;
    // Without its last character the input ends in "en", so the closing "end" can't match.
    EXPECT_FALSE(re.Match(input.substr(0, input.size() - 1), nullptr)) << groups;
    auto r = testing::RequestFor("/");
    ASSERT_TRUE(re.Match("x" + input, &GetReplacer(r->req))) << groups;
    EXPECT_EQ(Placeholder(r->req, "http.regexp.0"), input) << groups;
    if (groups > 0) {
      EXPECT_EQ(Placeholder(r->req, "http.regexp." + std::to_string(groups)), want_last) << groups;
      EXPECT_EQ(Placeholder(r->req, "http.regexp.1"), "g0") << groups;
    }
    // The index just past the last group must stay unset, which catches a count that is one too
    // high.
    EXPECT_EQ(Placeholder(r->req, "http.regexp." + std::to_string(groups + 1)), "<unset>") << groups;
    auto miss = testing::RequestFor("/");
    EXPECT_FALSE(re.Match("nothing", &GetReplacer(miss->req))) << groups;
    EXPECT_EQ(Placeholder(miss->req, "http.regexp.0"), "<unset>") << groups;
  }
}

TEST(MatchRegexp, ProvisionAndValidate) {
  // Only the start of the message is compared, because what follows is RE2's own wording.
  EXPECT_TRUE(testing::ProvisionError<MatchPathRE>(R"({"pattern":"a("})").starts_with("compiling matcher regexp a(: "));
  // An empty name is accepted, as it just means no named prefix. "-" and "--" fail for having no
  // word character at all.
  for (auto [name, ok] : {std::pair{"-", false}, {"my-files", true}, {"", true}, {"_", true}, {"--", false}}) {
    MatchRegexp re;
    re.Name = name;
    Error err = re.Validate();
    EXPECT_EQ(!err, ok) << name;
    if (err) {
      EXPECT_EQ(err.Message(), std::string("invalid regexp name (must contain only word characters): ") + name);
    }
  }
}

TEST(RE2Syntax, RewritesNamedGroups) {
  // The second group already has RE2's form and must not gain another P.
  EXPECT_EQ(RE2Syntax("(?<a>x)(?P<b>y)"), "(?P<a>x)(?P<b>y)");
  EXPECT_EQ(RE2Syntax("(?<=x)(?<!y)"), "(?<=x)(?<!y)");  // look-behind is left for RE2 to refuse
  // Here the parenthesis is a literal character, so a rewrite would change what the pattern means.
  EXPECT_EQ(RE2Syntax("\\(?<a>"), "\\(?<a>");            // an escaped parenthesis
}

TEST(MatchHeaderRE, Table) {
  // The anchors make the expression cover a whole header value, so "x" can't match in part.
  auto m = ProvisionedMatcher<MatchHeaderRE>(R"({"X-Ver":{"name":"h","pattern":"^v([0-9]+)$"}})");
  const struct {
    std::vector<const char*> values;
    bool want;
    const char* capture;
  } cases[] = {
      {{"v1"}, true, "1"},
      {{"x", "v22", "v3"}, true, "22"},  // the first value that matches
      {{"x"}, false, ""},
      {{}, false, ""},
  };
  for (const auto& c : cases) {
    auto r = testing::RequestFor("/");
    // Add keeps repeated values in order, which lets the second case show that "v22" is taken
    // before "v3".
    for (const char* v : c.values) r->req.header.Add("X-Ver", v);
    EXPECT_EQ(*m->MatchWithError(r->req), c.want);
    if (c.want) {
      EXPECT_EQ(Placeholder(r->req, "http.regexp.h.1"), c.capture);
    }
  }
  // No header is added: the value comes from the request's host, with its port. The doubled
  // backslash is JSON escaping and reaches RE2 as a single one.
  auto host = ProvisionedMatcher<MatchHeaderRE>(R"({"host":{"pattern":"^(www\\.)?example\\.com:8080$"}})");
  auto r = testing::RequestFor("/", "www.example.com:8080");
  EXPECT_TRUE(*host->MatchWithError(r->req));
  auto bad = MatchHeaderRE();
  // Unmarshalling accepts the broken pattern under B, since nothing is compiled until Provision. A
  // is valid and comes first in the map, so the error shows that the loop goes on to B.
  ASSERT_FALSE(json::Unmarshal(R"({"A":{"pattern":"x"},"B":{"pattern":"("}})", bad));
  EXPECT_TRUE(testing::ErrorContains(bad.Provision(quarn::Context()), "compiling matcher regexp (: "));
}

// Runs UnmarshalQuarnfile of m over input with "matcher_name" set in the dispenser.
template <class M>
Error ParseNamed(std::string_view input, M& m, std::string_view matcher_name) {
  auto toks = quarnfile::Tokenize(input, "Quarnfile");
  if (!toks.ok()) return toks.error();
  quarnfile::Dispenser d(*toks);
  // With an empty name the context stays unset.
  if (!matcher_name.empty()) d.SetContext("matcher_name", std::string(matcher_name));
  return m.UnmarshalQuarnfile(d);
}

TEST(RegexpMatchers, Quarnfile) {
  MatchPathRE p1;
  ASSERT_FALSE(ParseNamed("path_regexp ^/a", p1, "m"));
  EXPECT_EQ(p1.Regexp.Name, "m");
  EXPECT_EQ(p1.Regexp.Pattern, "^/a");
  MatchPathRE p2;
  ASSERT_FALSE(ParseNamed("path_regexp own ^/a", p2, "m"));
  // The directive's own name is kept although the context offers "m".
  EXPECT_EQ(p2.Regexp.Name, "own");

  MatchHeaderRE h;
  // Both lines go through one UnmarshalQuarnfile call, whose loop adds one field per directive.
  // The first takes its name from the context and the second brings its own.
  ASSERT_FALSE(ParseNamed("header_regexp X-A ^a\nheader_regexp n X-B ^b", h, "m"));
  EXPECT_EQ(h.Fields["X-A"].Name, "m");
  EXPECT_EQ(h.Fields["X-B"].Name, "n");
  EXPECT_EQ(h.Fields["X-B"].Pattern, "^b");

  // The header flag picks the matcher type that parses the input. Repeating a directive is refused
  // for path_regexp outright, but for header_regexp only when the field is the same.
  const struct {
    const char* input;
    bool header;
    const char* err;
  } errors[] = {
      {"path_regexp a\npath_regexp b", false, "regular expression can only be used once per named matcher"},
      {"path_regexp", false, "wrong argument count or unexpected line ending after 'path_regexp'"},
      {"path_regexp a b c", false, "wrong argument count"},
      {"path_regexp ^/a {\n x\n}", false, "malformed path_regexp matcher: blocks are not supported"},
      {"header_regexp X", true, "wrong argument count"},
      {"header_regexp X a\nheader_regexp X b", true,
       "header_regexp matcher can only be used once per named matcher, per header field: X"},
      {"header_regexp X a {\n x\n}", true, "malformed header_regexp matcher: blocks are not supported"},
  };
  for (const auto& e : errors) {
    Error err;
    if (e.header) {
      MatchHeaderRE m;
      err = ParseNamed(e.input, m, "");
    } else {
      MatchPathRE m;
      err = ParseNamed(e.input, m, "");
    }
    EXPECT_TRUE(testing::ErrorContains(err, e.err)) << e.input;
  }
}

// The embedded MatchRegexp must not show up as a nested "Regexp" object in either direction. No
// Provision is needed, as only the configuration fields are read and written.
TEST(MatchPathRE, JSONKeepsMembersAtTheTop) {
  MatchPathRE m;
  ASSERT_FALSE(json::Unmarshal(R"({"name":"n","pattern":"^/x"})", m));
  EXPECT_EQ(m.Regexp.Name, "n");
  auto out = json::Marshal(m);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, R"({"name":"n","pattern":"^/x"})");
}

}  // namespace
}  // namespace quarnhttp
