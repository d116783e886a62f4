/*
 * Table-driven tests for two request matchers, one that looks at the TLS state and one that
 * negates nested matcher sets. Both are built in two ways: from JSON that is provisioned and run
 * against a request, and from Quarnfile text whose result is checked by marshalling it back to
 * JSON. The negating matcher loads its nested matchers while provisioning, so decoding alone
 * accepts names that provisioning then rejects. Tests that use the test modules register them
 * before they provision.
 */
#include "modules/quarnhttp/tls_not_matchers.h"

#include <gtest/gtest.h>

#include "modules/quarnhttp/matcher_test_support.h"
#include "platform/tls/tls.h"

namespace quarnhttp {
namespace {

using testing::ProvisionedMatcher;

// Sets just the handshake flag, the one part of the state these cases vary. Passing false stands
// for a request that arrived as early data.
std::shared_ptr<tls::ConnectionState> TLSState(bool complete) {
  auto cs = std::make_shared<tls::ConnectionState>();
  cs->handshake_complete = complete;
  return cs;
}

// An empty matcher asks for TLS of either kind, so it accepts complete and early connections and
// rejects plain ones. Once handshake_complete is given, the flag must be equal to it. A plain
// request fails even against false, because having no TLS state is not the same as having an
// unfinished handshake.
TEST(MatchTLS, Table) {
  enum Conn { kPlain, kComplete, kEarly };
  const struct {
    const char* js;
    Conn conn;
    bool want;
  } cases[] = {
      {"{}", kPlain, false},
      {"{}", kComplete, true},
      {"{}", kEarly, true},
      {R"({"handshake_complete":true})", kComplete, true},
      {R"({"handshake_complete":true})", kEarly, false},
      {R"({"handshake_complete":false})", kEarly, true},
      {R"({"handshake_complete":false})", kComplete, false},
      {R"({"handshake_complete":false})", kPlain, false},
  };
  for (const auto& c : cases) {
    auto m = ProvisionedMatcher<MatchTLS>(c.js);
    auto r = testing::RequestFor("/");
    // For kPlain the pointer stays as the request helper left it, which is how the matcher is
    // shown a request without TLS.
    if (c.conn != kPlain) r->req.tls = TLSState(c.conn == kComplete);
    EXPECT_EQ(*m->MatchWithError(r->req), c.want) << c.js << " " << c.conn;
  }
}

TEST(MatchTLS, Quarnfile) {
  MatchTLS any;
  ASSERT_FALSE(testing::UnmarshalQuarnfileText("tls", any));
  // No value means "any TLS connection". It has to stay distinct from false, which accepts early
  // data alone.
  EXPECT_FALSE(any.HandshakeComplete.has_value());
  MatchTLS early;
  ASSERT_FALSE(testing::UnmarshalQuarnfileText("tls early_data", early));
  EXPECT_EQ(early.HandshakeComplete, std::optional<bool>(false));
  EXPECT_EQ(*json::Marshal(early), R"({"handshake_complete":false})");

  // Each failing parse gets its own matcher, so nothing left by one can affect the next.
  MatchTLS e1, e2, e3;
  EXPECT_TRUE(testing::ErrorContains(testing::UnmarshalQuarnfileText("tls complete", e1), "unrecognized option 'complete'"));
  EXPECT_TRUE(testing::ErrorContains(testing::UnmarshalQuarnfileText("tls early_data x", e2), "wrong argument count"));
  EXPECT_TRUE(testing::ErrorContains(testing::UnmarshalQuarnfileText("tls {\n x\n}", e3),
                                     "malformed tls matcher: blocks are not supported yet"));
}

struct Req {
  const char* method;
  const char* path;
  bool want;
};

// Provisions one matcher and runs every request through it, so the cases also show that a match
// leaves nothing behind that changes a later one. An error stops the helper at once, since there
// would be no result to compare.
void RunNot(std::string_view js, const std::vector<Req>& reqs) {
  testing::TestContext tc;
  auto m = ProvisionedMatcher<MatchNot>(js, tc.ctx);
  for (const Req& q : reqs) {
    auto r = testing::RequestFor(q.path);
    r->req.method = q.method;
    auto got = m->MatchWithError(r->req);
    ASSERT_TRUE(got.ok()) << js;
    EXPECT_EQ(*got, q.want) << js << " " << q.method << " " << q.path;
  }
}

TEST(MatchNot, SetsAreAlternatives) {
  // Two sets: neither may match.
  RunNot(R"([{"path":["/admin*"]},{"method":["POST"]}])",
         {{"GET", "/index", true}, {"GET", "/admin", false}, {"POST", "/index", false}});
  // One set of two matchers: not both at once.
  RunNot(R"([{"path":["/admin*"],"method":["POST"]}])",
         {{"POST", "/index", true}, {"GET", "/admin", true}, {"POST", "/admin", false}});
  // With no sets there is nothing that could match, so the negation holds for every request.
  RunNot("[]", {{"GET", "/", true}, {"POST", "/x", true}});
  // Nested not.
  RunNot(R"([{"not":[{"path":["/a"]}]}])", {{"GET", "/a", true}, {"GET", "/b", false}});
}

// A nested matcher that fails must not count as "did not match", or the negation would turn the
// failure into a match. MatchWithError hands the error on, and Match reports false for it.
TEST(MatchNot, PassesNestedErrorsOn) {
  testing::RegisterTestModules();
  testing::TestContext tc;
  auto m = ProvisionedMatcher<MatchNot>(R"([{"test":{"error":"boom"}}])", tc.ctx);
  auto r = testing::RequestFor("/");
  auto got = m->MatchWithError(r->req);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "boom");
  EXPECT_FALSE(m->Match(r->req));
}

TEST(MatchNot, ProvisionErrors) {
  testing::RegisterTestModules();
  testing::TestContext tc;
  MatchNot unknown;
  // Decoding succeeds because the sets are kept raw at this point. The unknown name comes to light
  // when Provision looks the module up.
  ASSERT_FALSE(json::Unmarshal(R"([{"nope":{}}])", unknown));
  EXPECT_TRUE(testing::ErrorContains(unknown.Provision(tc.ctx), "loading matcher sets: "));
  MatchNot not_matcher;
  // This name does resolve to a module, but one of the wrong kind, so the error comes from the
  // type check and not from the lookup.
  ASSERT_FALSE(json::Unmarshal(R"([{"test_nothing":{}}])", not_matcher));
  EXPECT_TRUE(
      testing::ErrorContains(not_matcher.Provision(tc.ctx), "module is not a request matcher: *quarnhttp.TestNotAMatcher"));
}

TEST(MatchNot, JSONIsTheListItself) {
  MatchNot m;
  ASSERT_FALSE(json::Unmarshal(R"([{"path":["/a"]},{"method":["GET"]}])", m));
  // Each array element stays a set of its own. Merging the two would change the meaning from
  // "neither" to "not both at once".
  ASSERT_EQ(m.MatcherSetsRaw.size(), 2u);
  EXPECT_EQ(*json::Marshal(m), R"([{"path":["/a"]},{"method":["GET"]}])");
}

TEST(MatchNot, Quarnfile) {
  // Repeating the directive adds a set, while a block makes one set: two "not" lines give two
  // objects, and path plus method in a block give one object with two keys. Repeating a matcher
  // inside a block extends its list, as with /a and /b. Keys are written in sorted order, so
  // method precedes path whatever the input order.
  const struct {
    const char* input;
    const char* want;
  } cases[] = {
      {"not path /admin*", R"([{"path":["/admin*"]}])"},
      {"not path /a\nnot method POST", R"([{"path":["/a"]},{"method":["POST"]}])"},
      {"not {\n  path /admin*\n  method POST\n}", R"([{"method":["POST"],"path":["/admin*"]}])"},
      {"not {\n  path /a\n  path /b\n}", R"([{"path":["/a","/b"]}])"},
      {"not header X-A 1", R"([{"header":{"X-A":["1"]}}])"},
      {"not not path /x", R"([{"not":[{"path":["/x"]}]}])"},
  };
  for (const auto& c : cases) {
    MatchNot m;
    Error err = testing::UnmarshalQuarnfileText(c.input, m);
    ASSERT_FALSE(err) << c.input << ": " << err.Message();
    EXPECT_EQ(*json::Marshal(m), c.want) << c.input;
  }
  MatchNot bad;
  EXPECT_TRUE(testing::ErrorContains(testing::UnmarshalQuarnfileText("not bogus 1", bad),
                                     "getting matcher module 'bogus': "));
}

TEST(ParseQuarnfileNestedMatcherSet, QuotedTokenIsAnExpression) {
  // The expression matcher may not be registered in this build: the nested set then
  // names it and fails to find it, which is what a quoted token must lead to.
  MatchNot m;
  // Both outcomes are accepted, and each must mention the expression matcher, which shows that the
  // quoted token was not taken for a matcher name.
  Error err = testing::UnmarshalQuarnfileText("not \"{path} == '/x'\"", m);
  if (err) {
    EXPECT_TRUE(testing::ErrorContains(err, "'expression'")) << err.Message();
  } else {
    ASSERT_EQ(m.MatcherSetsRaw.size(), 1u);
    EXPECT_TRUE(m.MatcherSetsRaw[0].contains("expression"));
  }
}

}  // namespace
}  // namespace quarnhttp
