/*
 * Runs the four matchers on built requests and on Quarnfile text. The table tests create each
 * matcher from JSON through ProvisionedMatcher, so decoding and provisioning are covered along
 * with matching. The query and header tables set an environment variable before their rows and
 * unset it after them, because some rows name it in a placeholder. The last test parses Quarnfile
 * text into bare matchers and checks the stored fields, then the error texts.
 */
#include "modules/quarnhttp/request_matchers.h"

#include <gtest/gtest.h>

#include "modules/quarnhttp/matcher_test_support.h"
#include "platform/tls/tls.h"

namespace quarnhttp {
namespace {

using testing::ProvisionedMatcher;

// Provisioning changes the configured list, not the request, so a request whose method is "get"
// still fails against the list GET, POST.
TEST(MatchMethod, UpperCasedAtProvisioning) {
  auto m = ProvisionedMatcher<MatchMethod>(R"(["get","Post"])");
  EXPECT_EQ(m->Methods, (std::vector<std::string>{"GET", "POST"}));
  for (auto [method, want] : {std::pair{"GET", true}, {"POST", true}, {"get", false}, {"PUT", false}}) {
    auto r = testing::RequestFor("/");
    r->req.method = method;
    EXPECT_EQ(*m->MatchWithError(r->req), want) << method;
  }
  // Built without provisioning (as an expression builds it), the case stays.
  MatchMethod raw;
  raw.Methods = {"get"};
  auto r = testing::RequestFor("/");
  EXPECT_FALSE(*raw.MatchWithError(r->req));
}

// Covers the empty matcher, pairs that fail to parse, unescaping of "+" and "%2F", repeated
// parameters and placeholders.
TEST(MatchQuery, Table) {
  ::setenv("QUARN_TEST_QUERY_NAME", "k", 1);
  // In the last two rows the placeholder stands for "k". The first of them then wants k=k and
  // matches; the other wants k=v and gets k=w.
  const struct {
    const char* params;
    const char* target;
    bool want;
  } cases[] = {
      {R"({"q":["*"]})", "/?q=", true},
      {R"({"q":["*"]})", "/?q=x", true},
      {R"({"q":["*"]})", "/", false},
      {R"({"q":["*"]})", "/?qq=1", false},
      {R"({})", "/x", true},
      {R"({})", "/x?", true},
      {R"({})", "/x?&", true},
      {R"({})", "/x?a=1", false},
      {R"({})", "/x?a=1;b", true},  // no pair parses
      {R"({})", "/x?a=1;b&c=2", false},  // the pair that parses counts
      {R"({"a":["1"]})", "/x?a=1;b=2", false},  // ";" fails the parse
      {R"({"a":["1"]})", "/x?a=%zz&a=1", false},
      {R"({"a":["1"],"b":["2","3"]})", "/?a=1&b=3", true},
      {R"({"a":["1"],"b":["2","3"]})", "/?a=1", false},
      {R"({"a":["1"],"b":["2","3"]})", "/?b=2", false},
      {R"({"a":["x y"]})", "/?a=x+y", true},
      {R"({"a":["x/y"]})", "/?a=x%2Fy", true},
      {R"({"a":["1"]})", "/?a=2&a=1", true},
      {R"({"{env.QUARN_TEST_QUERY_NAME}":["{env.QUARN_TEST_QUERY_NAME}"]})", "/?k=k", true},
      {R"({"{env.QUARN_TEST_QUERY_NAME}":["v"]})", "/?k=w", false},
  };
  // Each row has its own matcher and request, so no replacer or parsed state carries over from one
  // row to the next.
  for (const auto& c : cases) {
    auto m = ProvisionedMatcher<MatchQuery>(c.params);
    auto r = testing::RequestFor(c.target);
    EXPECT_EQ(*m->MatchWithError(r->req), c.want) << c.params << " " << c.target;
  }
  ::unsetenv("QUARN_TEST_QUERY_NAME");
}

// Shows that field names match in any letter case while values do not, and that "*" at the start,
// the end or both ends of a pattern tests the suffix, the prefix or any part of the value.
TEST(MatchHeader, Table) {
  ::setenv("QUARN_TEST_HEADER_VALUE", "example", 1);
  const struct {
    const char* criteria;
    // A list of pairs and not a map, because one row needs X-Foo twice, with "c" and then "b".
    std::vector<std::pair<const char*, const char*>> fields;
    bool want;
  } cases[] = {
      {R"({"X-Foo":null})", {}, true},
      {R"({"X-Foo":null})", {{"X-Foo", ""}}, false},
      {R"({"X-Foo":[]})", {{"X-Foo", ""}}, true},
      {R"({"X-Foo":[]})", {}, false},
      {R"({"X-Foo":["*"]})", {{"X-Foo", "v"}}, true},
      {R"({"X-Foo":["*"]})", {}, false},
      {R"({"Accept":["*json"]})", {{"Accept", "application/json"}}, true},
      {R"({"Accept":["*json"]})", {{"Accept", "application/JSON"}}, false},
      {R"({"Accept":["text/*"]})", {{"Accept", "text/html"}}, true},
      {R"({"Accept":["*html*"]})", {{"Accept", "a, text/html; q=1"}}, true},
      {R"({"x-foo":["bar"]})", {{"X-Foo", "bar"}}, true},
      {R"({"X-FOO-bar":["v"]})", {{"X-Foo-Bar", "v"}}, true},
      {R"({"x-foo":null})", {{"X-Foo", "v"}}, false},
      {R"({"X-Fo":["v"]})", {{"X-Foo", "v"}}, false},
      {R"({"X Foo":["v"]})", {{"X-Foo", "v"}}, false},  // not a token: compared as written
      {R"({"hOST":["example.com*"]})", {}, true},
      {R"({"X-Foo":["a","b"]})", {{"X-Foo", "c"}, {"X-Foo", "b"}}, true},
      {R"({"X-Foo":["a"],"X-Bar":["b"]})", {{"X-Foo", "a"}}, false},
      {R"({"Host":["example.com*"]})", {}, true},  // the Host value, port included
      {R"({"Host":["example.com"]})", {}, false},
      {R"({"X-Host":["{env.QUARN_TEST_HEADER_VALUE}*"]})", {{"X-Host", "example.com"}}, true},
      {R"({"X-Host":["{env.QUARN_TEST_HEADER_VALUE}"]})", {{"X-Host", "example.com:1"}}, false},
  };
  for (const auto& c : cases) {
    auto m = ProvisionedMatcher<MatchHeader>(c.criteria);
    // Every row has this host. The pattern "example.com*" therefore matches Host, while
    // "example.com" fails because of ":8080".
    auto r = testing::RequestFor("/", "example.com:8080");
    // Add keeps earlier values of the same field; Set would leave the repeated X-Foo with its last
    // value only.
    for (auto [k, v] : c.fields) r->req.header.Add(k, v);
    EXPECT_EQ(*m->MatchWithError(r->req), c.want) << c.criteria;
  }
  ::unsetenv("QUARN_TEST_HEADER_VALUE");
}

// The codings are put in the request's own field and never in its header map, so a match proves
// that the matcher reads that field, for either spelling of the name.
TEST(MatchHeader, TransferCodings) {
  for (const char* criteria : {R"({"Transfer-Encoding":["chunked"]})", R"({"transfer-encoding":["chunked"]})"}) {
    auto m = ProvisionedMatcher<MatchHeader>(criteria);
    auto r = testing::RequestFor("/");
    EXPECT_FALSE(*m->MatchWithError(r->req)) << criteria;
    // The pattern equals the second coding alone: a matcher that looked only at the first, or at
    // "gzip, chunked" as one string, would fail here.
    r->req.transfer_encoding = {"gzip", "chunked"};
    EXPECT_TRUE(*m->MatchWithError(r->req)) << criteria;
  }
}

TEST(MatchProtocol, Table) {
  // An empty connection state is enough, since the protocol test only asks whether the pointer is
  // null.
  auto tls = std::make_shared<tls::ConnectionState>();
  // The "+" rows check both sides of the limit: 1.0 fails "http/1.1+" while 2.0 and 3.0 pass, and
  // 2.0 fails "http/3+".
  const struct {
    const char* protocol;
    int major, minor;
    bool over_tls;
    const char* content_type;
    bool want;
  } cases[] = {
      {"http", 1, 1, false, "", true},
      {"http", 1, 1, true, "", false},
      {"https", 2, 0, true, "", true},
      {"https", 1, 1, false, "", false},
      {"HTTP", 1, 1, false, "", false},  // letter case counts
      {"http/1.0", 1, 0, false, "", true},
      {"http/1.0", 1, 1, false, "", false},
      {"http/1.1", 1, 1, false, "", true},
      {"http/1.0+", 1, 0, false, "", true},
      {"http/1.1+", 1, 0, false, "", false},
      {"http/1.1+", 2, 0, true, "", true},
      {"http/1.1+", 3, 0, true, "", true},
      {"http/2", 2, 0, true, "", true},
      {"http/2", 3, 0, true, "", false},
      {"http/2+", 3, 0, true, "", true},
      {"http/3", 3, 0, true, "", true},
      {"http/3+", 2, 0, true, "", false},
      {"grpc", 2, 0, true, "application/grpc+proto", true},
      {"grpc", 2, 0, true, "Application/grpc", false},
      {"grpc", 2, 0, true, "", false},
      {"spdy", 2, 0, true, "", false},
  };
  for (const auto& c : cases) {
    // The matcher's JSON value is a bare string, so the name is wrapped in quotes to make it valid
    // JSON.
    auto m = ProvisionedMatcher<MatchProtocol>(std::string("\"") + c.protocol + "\"");
    auto r = testing::RequestFor("/");
    r->req.proto_major = c.major;
    r->req.proto_minor = c.minor;
    if (c.over_tls) r->req.tls = tls;
    // An empty entry leaves the field out altogether, so the last "grpc" row tests a request with
    // no Content-Type.
    if (*c.content_type) r->req.header.Set("Content-Type", c.content_type);
    EXPECT_EQ(*m->MatchWithError(r->req), c.want) << c.protocol << " " << c.major << "." << c.minor;
  }
}

// These matchers are not provisioned, so the fields hold just what parsing stored.
TEST(RequestMatchers, Quarnfile) {
  MatchMethod method;
  // An Error tests true when it holds a failure, so ASSERT_FALSE means that the text was accepted.
  ASSERT_FALSE(testing::UnmarshalQuarnfileText("method GET POST\nmethod PUT", method));
  EXPECT_EQ(method.Methods, (std::vector<std::string>{"GET", "POST", "PUT"}));

  MatchQuery query;
  // Values for a collect across both lines, "b=" stores an empty value, "c=x=y" is cut at its
  // first "=", and the quoted empty argument is skipped.
  ASSERT_FALSE(testing::UnmarshalQuarnfileText("query a=1 b= a=2\nquery c=x=y \"\"", query));
  EXPECT_EQ(query.Params, (std::map<std::string, std::vector<std::string>>{{"a", {"1", "2"}}, {"b", {""}}, {"c", {"x=y"}}}));

  MatchHeader header;
  // "x-foo" and "X-Foo" must end up under the single key "X-Foo", with their values in line order.
  ASSERT_FALSE(testing::UnmarshalQuarnfileText("header x-foo bar\nheader X-Foo baz\nheader !X-Gone", header));
  ASSERT_TRUE(header.Criteria.contains("X-Foo"));
  EXPECT_EQ(*header.Criteria["X-Foo"], (std::vector<std::string>{"bar", "baz"}));
  // Checked before the lookup below, because [] on a map inserts a missing key: the new entry
  // would have no value, and the next check would pass without "!X-Gone" having been stored.
  ASSERT_TRUE(header.Criteria.contains("X-Gone"));
  EXPECT_FALSE(header.Criteria["X-Gone"].has_value());

  MatchProtocol protocol;
  ASSERT_FALSE(testing::UnmarshalQuarnfileText("protocol http\nprotocol https", protocol));
  EXPECT_EQ(protocol.Protocol, "https");

  // The parse functions hide the different matcher types behind one signature, and each call
  // starts with an empty matcher.
  const struct {
    const char* input;
    std::function<Error(std::string_view)> parse;
    const char* err;
  } errors[] = {
      {"query a", [](std::string_view in) { MatchQuery m; return testing::UnmarshalQuarnfileText(in, m); },
       "malformed query matcher token: a; must be in param=val format"},
      {"query a=1 {\n x\n}", [](std::string_view in) { MatchQuery m; return testing::UnmarshalQuarnfileText(in, m); },
       "malformed query matcher: blocks are not supported"},
      {"method GET {\n x\n}", [](std::string_view in) { MatchMethod m; return testing::UnmarshalQuarnfileText(in, m); },
       "malformed method matcher: blocks are not supported"},
      {"header", [](std::string_view in) { MatchHeader m; return testing::UnmarshalQuarnfileText(in, m); },
       "malformed header matcher: expected field"},
      {"header !", [](std::string_view in) { MatchHeader m; return testing::UnmarshalQuarnfileText(in, m); },
       "malformed header matcher: must have field name following ! character"},
      {"header !X v", [](std::string_view in) { MatchHeader m; return testing::UnmarshalQuarnfileText(in, m); },
       "malformed header matcher: null matching headers cannot have a field value"},
      {"header X", [](std::string_view in) { MatchHeader m; return testing::UnmarshalQuarnfileText(in, m); },
       "malformed header matcher: expected both field and value"},
      {"protocol", [](std::string_view in) { MatchProtocol m; return testing::UnmarshalQuarnfileText(in, m); },
       "expected exactly one protocol"},
  };
  // Only part of the message is compared, and a row that parses without an error fails the test.
  for (const auto& e : errors) EXPECT_TRUE(testing::ErrorContains(e.parse(e.input), e.err)) << e.input;
}

}  // namespace
}  // namespace quarnhttp
