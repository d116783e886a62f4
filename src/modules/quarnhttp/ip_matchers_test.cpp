/*
 * Tests the IP matchers from configuration text to verdict: parsing of ranges, matching of
 * requests whose address is set by hand, refusal of early data, the Quarnfile syntax and the
 * splitting of address text. The matching tests get provisioned matchers built from JSON, while
 * the syntax test only fills Ranges and provisions nothing. Most cases sit in tables, and the
 * loops print the failing input or the message received.
 */
#include "modules/quarnhttp/ip_matchers.h"

#include <gtest/gtest.h>

#include "modules/quarnhttp/handler.h"
#include "modules/quarnhttp/matcher_test_support.h"
#include "platform/tls/tls.h"

namespace quarnhttp {
namespace {

using testing::ProvisionedMatcher;

TEST(IPRanges, ProvisionErrors) {
  ::setenv("QUARN_TEST_TRUSTED", "10.1.0.0/16", 1);
  // An empty err marks a row that has to succeed. The other rows give only the start of the
  // message, so the address parser's own wording can be left out.
  const struct {
    std::vector<std::string> ranges;
    const char* err;
  } cases[] = {
      {{"10.0.0.0/8", "::1", "fe80::/10%eth0", "{env.QUARN_TEST_TRUSTED}"}, ""},
      {{"private_ranges"}, "invalid IP address: 'private_ranges': ParseAddr(\"private_ranges\"): unable to parse IP"},
      {{"forwarded"}, "invalid IP address: 'forwarded': "},
      {{"10.0.0.0/40"}, "parsing CIDR expression '10.0.0.0/40': "},
      {{"{env.QUARN_TEST_UNSET_RANGE}"}, "invalid IP address: '': "},
  };
  for (const auto& c : cases) {
    auto r = IPRanges::Provision(c.ranges);
    if (*c.err == 0) {
      EXPECT_TRUE(r.ok()) << r.error().Message();
      if (r.ok()) {
        // These checks fit the single succeeding row: its fourth range is the placeholder,
        // expanded from the environment, and only its third range has a zone.
        EXPECT_EQ(r->prefixes[3].String(), "10.1.0.0/16");
        EXPECT_EQ(r->zones, (std::vector<std::string>{"", "", "eth0", ""}));
      }
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.err;
    EXPECT_TRUE(r.error().Message().starts_with(c.err)) << r.error().Message();
  }
  ::unsetenv("QUARN_TEST_TRUSTED");
}

TEST(MatchRemoteIP, Table) {
  const struct {
    const char* ranges;
    const char* remote;
    bool want;
  } cases[] = {
      {R"(["127.0.0.1/8"])", "127.9.9.9:1234", true},
      {R"(["127.0.0.1/8"])", "128.0.0.1:1234", false},
      {R"(["::1"])", "[::1]:80", true},
      {R"(["::1"])", "[::2]:80", false},
      {R"(["10.0.0.0/8"])", "[::ffff:10.0.0.1]:80", false},  // IPv4-mapped is IPv6
      {R"(["::ffff:10.0.0.1"])", "10.0.0.1:80", false},
      {R"(["fe80::/10%eth0"])", "[fe80::1%eth0]:80", true},
      {R"(["fe80::/10%eth0"])", "[fe80::1%eth1]:80", false},
      {R"(["fe80::/10%eth0"])", "[fe80::1]:80", false},
      {R"(["fe80::/10"])", "[fe80::1%eth1]:80", true},
      {R"(["10.0.0.1"])", "10.0.0.1", true},  // no port: the whole text
      {R"(["10.0.0.1"])", "not-an-address", false},
      {R"(["10.0.0.1"])", "@", false},
      {R"([])", "10.0.0.1:1", false},
  };
  testing::TestContext tc;
  for (const auto& c : cases) {
    // The ranges column is already a JSON array and is pasted into the object unquoted.
    auto m = ProvisionedMatcher<MatchRemoteIP>(std::string(R"({"ranges":)") + c.ranges + "}", tc.ctx);
    auto r = testing::RequestFor("/");
    r->req.remote_addr = c.remote;
    auto got = m->MatchWithError(r->req);
    // Holds for the unparsable addresses too, since they give false and not an error.
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want) << c.ranges << " " << c.remote;
  }
}

TEST(MatchClientIP, UsesTheClientIPVariable) {
  testing::TestContext tc;
  auto m = ProvisionedMatcher<MatchClientIP>(R"({"ranges":["192.168.0.0/16"]})", tc.ctx);
  const struct {
    const char* var;  // nullptr: set nothing (the road's own value is used)
    const char* remote;
    bool want;
  } cases[] = {
      {"192.168.1.9", "10.0.0.1:5", true},
      {"10.0.0.1", "192.168.1.9:5", false},
      {"", "192.168.1.9:5", false},
      {"garbage", "192.168.1.9:5", false},
  };
  for (const auto& c : cases) {
    auto r = testing::RequestFor("/");
    r->req.remote_addr = c.remote;
    // Stored as std::string because the matcher asks for the variable by that type.
    SetVar(r->req, "client_ip", std::string(c.var));
    EXPECT_EQ(*m->MatchWithError(r->req), c.want) << c.var;
  }
}

TEST(IPMatchers, EarlyDataIs425) {
  testing::TestContext tc;
  auto remote = ProvisionedMatcher<MatchRemoteIP>(R"({"ranges":["0.0.0.0/0"]})", tc.ctx);
  auto client = ProvisionedMatcher<MatchClientIP>(R"({"ranges":["0.0.0.0/0"]})", tc.ctx);
  for (RequestMatcherWithError* m : {static_cast<RequestMatcherWithError*>(remote.get()),
                                     static_cast<RequestMatcherWithError*>(client.get())}) {
    auto r = testing::RequestFor("/");
    r->req.remote_addr = "1.2.3.4:5";
    auto cs = std::make_shared<tls::ConnectionState>();
    cs->handshake_complete = false;
    r->req.tls = cs;
    auto got = m->MatchWithError(r->req);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(StatusOf(got.error()), 425);
    EXPECT_TRUE(testing::ErrorContains(got.error(), "TLS handshake not complete, remote IP cannot be verified"));
  }
  // The older interface leaves the error in "matchers.error".
  auto r = testing::RequestFor("/");
  // handshake_complete keeps its default here, and the 425 below relies on that meaning
  // incomplete.
  auto cs = std::make_shared<tls::ConnectionState>();
  r->req.tls = cs;
  EXPECT_FALSE(remote->Match(r->req));
  const quarn::AnyValue* v = GetVar(r->req, "matchers.error");
  ASSERT_NE(v, nullptr);
  ASSERT_NE(v->As<Error>(), nullptr);
  EXPECT_EQ(StatusOf(*v->As<Error>()), 425);
  // A complete handshake is looked at normally.
  cs->handshake_complete = true;
  r->req.remote_addr = "1.2.3.4:5";
  EXPECT_TRUE(*remote->MatchWithError(r->req));
}

TEST(IPMatchers, Quarnfile) {
  MatchRemoteIP remote;
  // An Error converts to true when it is set, so ASSERT_FALSE means success. The two lines add to
  // one list, with the shorthand expanded in place.
  ASSERT_FALSE(testing::UnmarshalQuarnfileText("remote_ip 1.2.3.4\nremote_ip private_ranges", remote));
  EXPECT_EQ(remote.Ranges, (std::vector<std::string>{"1.2.3.4", "192.168.0.0/16", "172.16.0.0/12", "10.0.0.0/8",
                                                     "127.0.0.1/8", "fd00::/8", "::1"}));
  MatchClientIP client;
  // Unlike remote_ip, client_ip takes "forwarded" as range text at this stage.
  ASSERT_FALSE(testing::UnmarshalQuarnfileText("client_ip forwarded 10.0.0.0/8", client));
  EXPECT_EQ(client.Ranges, (std::vector<std::string>{"forwarded", "10.0.0.0/8"}));

  MatchRemoteIP f, b;
  MatchClientIP cb;
  EXPECT_TRUE(testing::ErrorContains(testing::UnmarshalQuarnfileText("remote_ip 1.2.3.4 forwarded", f),
                                     "the 'forwarded' option is no longer supported; use the 'client_ip' matcher instead"));
  EXPECT_TRUE(testing::ErrorContains(testing::UnmarshalQuarnfileText("remote_ip 1.2.3.4 {\n x\n}", b),
                                     "malformed remote_ip matcher: blocks are not supported"));
  EXPECT_TRUE(testing::ErrorContains(testing::UnmarshalQuarnfileText("client_ip 1.2.3.4 {\n x\n}", cb),
                                     "malformed client_ip matcher: blocks are not supported"));
}

TEST(ParseIPZoneFromString, Table) {
  const struct {
    const char* in;
    const char* addr;
    const char* zone;
  } cases[] = {
      {"1.2.3.4:80", "1.2.3.4", ""},
      {"1.2.3.4", "1.2.3.4", ""},
      {"[fe80::1%eth0]:443", "fe80::1", "eth0"},
      {"fe80::1%eth0", "fe80::1", "eth0"},
      {"fe80::1%eth0%x", "fe80::1", "eth0"},
      {"::1", "::1", ""},
  };
  // The zone is a view into the input, here a string literal that outlives the checks.
  for (const auto& c : cases) {
    auto got = ParseIPZoneFromString(c.in);
    ASSERT_TRUE(got.ok()) << c.in;
    EXPECT_EQ(got->addr.String(), c.addr);
    EXPECT_EQ(got->zone, c.zone);
  }
  EXPECT_FALSE(ParseIPZoneFromString("").ok());
  // Brackets are accepted together with a port, as in "[fe80::1%eth0]:443" above, but not alone.
  EXPECT_FALSE(ParseIPZoneFromString("[::1]").ok());
}

}  // namespace
}  // namespace quarnhttp
