/*
 * Exercises the proxy modules through the function ProxyFunc returns, through loading by ID from
 * JSON, and through the configuration text. The first test runs a table of URLs with and without a
 * replacer in the request, then calls one function with two different replacers. The others check
 * that a malformed URL fails at load time and that the "none" module yields an empty function.
 */
#include "modules/internal/network/network.h"

#include <gtest/gtest.h>

#include "quarn/replacer.h"
#include "quarnconfig/quarnfile/dispenser.h"
#include "quarnconfig/quarnfile/parse.h"

namespace network {
namespace {

// A null pointer leaves the request's context untouched, which is how the table produces the
// missing replacer case.
http::Request WithReplacer(std::shared_ptr<quarn::Replacer> r) {
  http::Request req;
  if (r) req.ctx = context::WithValue(context::Background(), quarn::ReplacerCtxKey(), r);
  return req;
}

TEST(ProxyFromURL, ProxyFunction) {
  auto repl = quarn::NewEmptyReplacer();
  repl->Set("proxy.host", std::string("proxy.internal:3128"));
  struct Case {
    std::string url;
    bool with_replacer;
    std::string want_host;  // when no error
    // Empty means the call must succeed; otherwise the message must match exactly.
    std::string err;
  };
  const std::vector<Case> cases = {
      {"http://fixed.example:8080", false, "fixed.example:8080", ""},
      {"bareword", false, "", ""},  // fixed URLs are not checked for a host
      {"http://{proxy.host", false, "{proxy.host", ""},  // "{" without "}" is fixed
      {"http://{proxy.host}", true, "proxy.internal:3128", ""},
      {"http://{proxy.host}", false, "", "failed to obtain replacer from request"},
      {"{unknown.a}{unknown.b}", true, "", "empty value for network_proxy URL"},
      {"{proxy.host}", true, "", "supplied network_proxy URL is missing a host value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    ProxyFromURL m;
    m.URL = c.url;
    ASSERT_FALSE(m.Provision(quarn::Context()));
    auto fn = m.ProxyFunc();
    ASSERT_TRUE(fn);
    auto got = fn(WithReplacer(c.with_replacer ? repl : nullptr));
    if (!c.err.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    // Even "bareword" gives an engaged optional holding a URL with an empty host; nullopt would
    // mean a direct connection.
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->host, c.want_host);
  }
  // Each request's own replacer decides.
  ProxyFromURL m;
  m.URL = "http://{proxy.host}";
  // Provision is skipped here because the result depends only on URL and the request's replacer.
  auto fn = m.ProxyFunc();
  auto other = quarn::NewEmptyReplacer();
  other->Set("proxy.host", std::string("b.example"));
  EXPECT_EQ((*fn(WithReplacer(other)))->host, "b.example");
  EXPECT_EQ((*fn(WithReplacer(repl)))->host, "proxy.internal:3128");
}

TEST(ProxyModules, LoadValidateAndNone) {
  auto [ctx, cancel] = quarn::NewContext(quarn::Context());
  // ProxyFunc is not called on this module: the parse error has to come out of the load itself, by
  // way of Validate.
  auto bad = ctx.LoadModuleByID("quarn.network_proxy.url", json::Raw(R"({"url":":bad"})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("missing protocol scheme"), std::string::npos) << bad.error().Message();
  auto good = ctx.LoadModuleByID("quarn.network_proxy.url", json::Raw(R"({"url":"http://p:1"})"));
  ASSERT_TRUE(good.ok()) << good.error().Message();
  EXPECT_TRUE(dynamic_cast<quarn::ProxyFuncProducer*>(good->get())->ProxyFunc());
  auto none = ctx.LoadModuleByID("quarn.network_proxy.none", json::Raw("{}"));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(dynamic_cast<quarn::ProxyFuncProducer*>(none->get())->ProxyFunc());
  // "url" is written even when empty.
  ProxyFromURL empty;
  EXPECT_EQ(*json::Marshal(empty), R"({"url":""})");
  cancel();
}

TEST(ProxyModules, UnmarshalQuarnfile) {
  // The first token is the module name, which UnmarshalQuarnfile steps over before it takes the
  // URL.
  auto toks = quarnfile::allTokens("Quarnfile", "url http://proxy:8080");
  ASSERT_TRUE(toks.ok());
  quarnfile::Dispenser d(*toks);
  ProxyFromURL m;
  ASSERT_FALSE(m.UnmarshalQuarnfile(d));
  EXPECT_EQ(m.URL, "http://proxy:8080");
}

}  // namespace
}  // namespace network
