/*
 * Checks both variable matchers from their JSON and Quarnfile forms through to matching. Most
 * requests are built for "/" and get their variables through SetVar, the way a handler earlier in
 * the chain would leave them. The cases pin down which side of a comparison is expanded, how unset
 * and non-string values read, and which errors stop a match.
 */
#include "modules/quarnhttp/vars_matchers.h"

#include <gtest/gtest.h>

#include "modules/quarnhttp/handler.h"
#include "modules/quarnhttp/matcher_test_support.h"
#include "modules/quarnhttp/placeholders.h"
#include "platform/http/body_limit.h"

namespace quarnhttp {
namespace {

using testing::Placeholder;
using testing::ProvisionedMatcher;

TEST(VarsMatcher, Table) {
  ::setenv("QUARN_TEST_VARS", "three", 1);
  // A row gives the matcher's JSON, the variables to set and the expected result. In the last row
  // "a" is unset and reads as "", which differs from "1", so the walk goes on to "b" and matches
  // there. The integer and boolean rows show that typed values are compared by their text.
  const struct {
    const char* js;
    std::vector<std::pair<const char*, quarn::AnyValue>> vars;
    bool want;
  } cases[] = {
      {"{}", {}, true},
      {R"({"k":["v"]})", {{"k", "v"}}, true},
      {R"({"k":["v"]})", {{"k", "w"}}, false},
      {R"({"k":[""]})", {}, true},  // an unset variable is empty
      {R"({"k":["x"]})", {}, false},
      {R"({"k":["3"]})", {{"k", int64_t(3)}}, true},
      {R"({"k":["true"]})", {{"k", true}}, true},
      {R"({"k":["{env.QUARN_TEST_VARS}"]})", {{"k", "three"}}, true},  // listed values expand
      {R"({"k":["three"]})", {{"k", "{env.QUARN_TEST_VARS}"}}, false},  // the variable does not
      {R"({"{env.QUARN_TEST_VARS}":["three"]})", {}, true},            // a placeholder key
      {R"({"a{env.QUARN_TEST_VARS}":["three"]})", {}, false},          // text around it: a name
      {R"({"a":["1"],"b":["2"]})", {{"b", "2"}}, true},                  // any key
  };
  for (const auto& c : cases) {
    auto m = ProvisionedMatcher<VarsMatcher>(c.js);
    auto r = testing::RequestFor("/");
    // A fresh request is made per row, so variables of one row can't satisfy the next.
    for (const auto& [k, v] : c.vars) SetVar(r->req, k, v);
    auto got = m->MatchWithError(r->req);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want) << c.js;
  }
  ::unsetenv("QUARN_TEST_VARS");
}

// Both matchers share the lookup that raises this error, so they run through the same steps by way
// of their common interface.
TEST(VarsMatchers, BodyLimitErrorIs413) {
  auto vars = ProvisionedMatcher<VarsMatcher>(R"({"k":["x"]})");
  auto re = ProvisionedMatcher<MatchVarsRE>(R"({"k":{"pattern":"x"}})");
  for (RequestMatcherWithError* m :
       {static_cast<RequestMatcherWithError*>(vars.get()), static_cast<RequestMatcherWithError*>(re.get())}) {
    auto r = testing::RequestFor("/");
    SetVar(r->req, "k", NewRequestBodyLimitError(http::NewMaxBytesError(10)));
    auto got = m->MatchWithError(r->req);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(StatusOf(got.error()), 413);
    // Another error value is just its message.
    SetVar(r->req, "k", errors::New("x"));
    // The value "x" is now an ordinary error whose message equals the literal and also fits the
    // pattern, so both matchers succeed.
    got = m->MatchWithError(r->req);
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(*got);
  }
}

TEST(MatchVarsRE, CapturesAndEmptyMatcher) {
  auto empty = ProvisionedMatcher<MatchVarsRE>("{}");
  auto r0 = testing::RequestFor("/");
  // A regexp matcher without keys matches nothing, while the table above expects "{}" to match for
  // VarsMatcher.
  EXPECT_FALSE(*empty->MatchWithError(r0->req));

  auto m = ProvisionedMatcher<MatchVarsRE>(R"({"user":{"name":"m","pattern":"^(?P<first>[a-z]+)-([0-9]+)$"}})");
  auto r = testing::RequestFor("/");
  SetVar(r->req, "user", "ann-42");
  ASSERT_TRUE(*m->MatchWithError(r->req));
  // The first group is reachable by number and by its own name; the second has no name. The last
  // lookup leaves out the matcher name "m" and still finds group 2.
  EXPECT_EQ(Placeholder(r->req, "http.regexp.m.1"), "ann");
  EXPECT_EQ(Placeholder(r->req, "http.regexp.m.first"), "ann");
  EXPECT_EQ(Placeholder(r->req, "http.regexp.2"), "42");
  // The pattern wants lower-case letters, a dash and digits, so "ANN" fails on the same request
  // that matched before.
  SetVar(r->req, "user", "ANN");
  EXPECT_FALSE(*m->MatchWithError(r->req));

  // A pattern that doesn't compile is reported while provisioning, before a request can reach it.
  EXPECT_TRUE(testing::ProvisionError<MatchVarsRE>(R"({"k":{"pattern":"("}})").starts_with("compiling matcher regexp (: "));
  MatchVarsRE bad;
  // Only decoded, not provisioned: the name check has to work from Validate alone.
  ASSERT_FALSE(json::Unmarshal(R"({"k":{"name":"-","pattern":"x"}})", bad));
  EXPECT_TRUE(testing::ErrorContains(bad.Validate(), "invalid regexp name (must contain only word characters): -"));
}

TEST(VarsMatchers, Quarnfile) {
  VarsMatcher v;
  ASSERT_FALSE(testing::UnmarshalQuarnfileText("vars k a\nvars k b c\nvars {http.x} y", v));
  EXPECT_EQ(v.Vars, (std::map<std::string, std::vector<std::string>>{{"k", {"a", "b", "c"}}, {"{http.x}", {"y"}}}));

  // The dispenser is built by hand here because the context value "matcher_name" must be set
  // before parsing. It becomes the name for lines with two arguments, while "own" in the
  // three-argument line wins over it.
  auto toks = quarnfile::Tokenize("vars_regexp k ^a\nvars_regexp own j ^b\nvars_regexp k ^c", "Quarnfile");
  ASSERT_TRUE(toks.ok());
  quarnfile::Dispenser d(*toks);
  d.SetContext("matcher_name", std::string("m"));
  MatchVarsRE re;
  ASSERT_FALSE(re.UnmarshalQuarnfile(d));
  EXPECT_EQ(re.Vars["k"].Name, "m");
  EXPECT_EQ(re.Vars["k"].Pattern, "^c");  // a later line with the same key replaces
  EXPECT_EQ(re.Vars["j"].Name, "own");

  const struct {
    const char* input;
    bool regexp;
    const char* err;
  } errors[] = {
      {"vars", false, "malformed vars matcher: expected field name"},
      {"vars k", false, "malformed vars matcher: expected at least one value to match against"},
      {"vars k v {\n x\n}", false, "malformed vars matcher: blocks are not supported"},
      {"vars_regexp k", true, "wrong argument count"},
      {"vars_regexp k ^a {\n x\n}", true, "malformed vars_regexp matcher: blocks are not supported"},
  };
  // The flag picks the matcher type, since the two parsers word their errors differently.
  for (const auto& e : errors) {
    Error err;
    if (e.regexp) {
      MatchVarsRE m;
      err = testing::UnmarshalQuarnfileText(e.input, m);
    } else {
      VarsMatcher m;
      err = testing::UnmarshalQuarnfileText(e.input, m);
    }
    EXPECT_TRUE(testing::ErrorContains(err, e.err)) << e.input;
  }
}

}  // namespace
}  // namespace quarnhttp
