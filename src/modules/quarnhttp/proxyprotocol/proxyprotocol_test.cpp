/*
 * Exercises the listener wrapper's configuration and its policy decisions without accepting any
 * connection. JSON cases go through the module loader, so decoding and provisioning both run
 * before ConnPolicy is asked about a made-up remote address. Quarnfile cases call the parser on a
 * plain wrapper and inspect the public fields, which need no provisioning.
 */
#include "modules/quarnhttp/proxyprotocol/proxyprotocol.h"

#include <gtest/gtest.h>

#include "modules/quarnhttp/test_support.h"

namespace proxyprotocol {
namespace {

using quarnhttp::testing::TestContext;

// Errors from decoding and from provisioning come back through the same result, so a test can
// treat a bad policy name and a bad prefix alike.
Result<std::shared_ptr<ListenerWrapper>> Load(TestContext& tc, const std::string& json) {
  auto m = tc.ctx.LoadModuleByID("quarn.listeners.proxy_protocol", json::Raw(json));
  if (!m.ok()) return m.error();
  return std::dynamic_pointer_cast<ListenerWrapper>(*m);
}

// The rows follow the order of the rules: the network kind first, then deny, allow and the
// fallback. The unix row denies every IPv4 address and rejects by default, yet still expects USE,
// which shows that neither setting is reached.
TEST(ProxyProtocolWrapper, ConnectionPolicies) {
  struct Case {
    const char* name;
    std::string json;
    net::Addr remote;
    int want;  // -1: an error
  } cases[] = {
      {"unix socket is always used", R"({"deny":["0.0.0.0/0"],"fallback_policy":"REJECT"})", {"unix", "@"}, Policy::USE},
      {"inherited descriptor", R"({"fallback_policy":"REQUIRE"})", {"fd", "3"}, Policy::USE},
      {"in allow and deny", R"({"allow":["10.0.0.0/8"],"deny":["10.1.0.0/16"]})", {"tcp", "10.1.2.3:5"}, Policy::REJECT},
      {"no lists, no fallback", "{}", {"tcp", "192.0.2.1:5"}, Policy::IGNORE},
      {"allowed", R"({"allow":["10.0.0.0/8"],"fallback_policy":"REQUIRE"})", {"tcp", "10.1.2.3:5"}, Policy::USE},
      {"fallback", R"({"allow":["10.0.0.0/8"],"fallback_policy":"REQUIRE"})", {"tcp", "192.0.2.1:5"}, Policy::REQUIRE},
      {"IPv6 peer", R"({"allow":["2001:db8::/32"]})", {"tcp", "[2001:db8::1]:5"}, Policy::USE},
      {"unparsable address", "{}", {"tcp", "nonsense"}, -1},
  };
  for (const Case& c : cases) {
    TestContext tc;
    auto w = Load(tc, c.json);
    ASSERT_TRUE(w.ok()) << c.name << ": " << w.error().Message();
    Result<Policy> p = (*w)->ConnPolicy(c.remote);
    if (c.want < 0) {
      EXPECT_FALSE(p.ok()) << c.name;
    } else {
      ASSERT_TRUE(p.ok()) << c.name;
      EXPECT_EQ(p->v, c.want) << c.name;
    }
  }
}

TEST(ProxyProtocolWrapper, ProvisioningAndJSON) {
  TestContext tc;
  EXPECT_FALSE(Load(tc, R"({"allow":["10.0.0.1"]})").ok());  // no prefix length
  EXPECT_FALSE(Load(tc, R"({"deny":["x/8"]})").ok());
  Result<std::shared_ptr<ListenerWrapper>> bad = Load(tc, R"({"fallback_policy":"maybe"})");
  ASSERT_FALSE(bad.ok());
  // The loader may surround the message with its own context, so only a part of it is compared.
  EXPECT_NE(bad.error().Message().find("maybe is invalid policy"), std::string::npos) << bad.error().Message();

  ListenerWrapper w;
  // A wrapper with nothing set serialises to an empty object, since each field is omitted at its
  // default; IGNORE counts as empty for the policy.
  EXPECT_EQ(*json::Marshal(w), "{}");
  w.FallbackPolicy.v = Policy::USE;
  EXPECT_EQ(*json::Marshal(w), R"({"fallback_policy":"USE"})");
  // The table has five names, 0 to 4, so 9 has none.
  Policy out_of_table{9};
  EXPECT_EQ(out_of_table.MarshalText(), "");
}

TEST(ProxyProtocolWrapper, ParsePolicy) {
  EXPECT_EQ(parsePolicy("require")->v, Policy::REQUIRE);
  EXPECT_EQ(parsePolicy("Skip")->v, Policy::SKIP);
  Result<Policy> bad = parsePolicy("Nope");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "Nope is invalid policy");
}

TEST(ProxyProtocolWrapper, Quarnfile) {
  ListenerWrapper w;
  // The returned error converts to true on failure, hence ASSERT_FALSE for success.
  ASSERT_FALSE(quarnhttp::testing::UnmarshalQuarnfileText(
      "proxy_protocol {\n\ttimeout 2s\n\tallow 10.0.0.0/8 192.168.0.0/16\n\tallow 172.16.0.0/12\n\tdeny 10.9.0.0/16\n"
      "\tfallback_policy reject\n}",
      w));
  EXPECT_EQ(w.Timeout.ns, 2000000000);
  // Two allow lines are given, and the second adds to the first in the order written.
  EXPECT_EQ(w.Allow, (std::vector<std::string>{"10.0.0.0/8", "192.168.0.0/16", "172.16.0.0/12"}));
  EXPECT_EQ(w.Deny, (std::vector<std::string>{"10.9.0.0/16"}));
  EXPECT_EQ(w.FallbackPolicy.v, Policy::REJECT);
  // Each want is a fragment of the message. The row with the unknown policy also checks the
  // position: the option stands on the second line of the text, hence "Quarnfile:2".
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"proxy_protocol arg", "wrong argument count"},
      {"proxy_protocol {\n\ttimeout\n}", "wrong argument count"},
      {"proxy_protocol {\n\ttimeout soon\n}", "parsing proxy_protocol timeout duration: "},
      {"proxy_protocol {\n\tfallback_policy\n}", "wrong argument count"},
      {"proxy_protocol {\n\tfallback_policy never\n}", "never is invalid policy, at Quarnfile:2"},
      {"proxy_protocol {\n\tother\n}", "wrong argument count"},
  };
  for (const Case& c : cases) {
    // A new wrapper for each text keeps options parsed in one case out of the next.
    ListenerWrapper x;
    EXPECT_TRUE(quarnhttp::testing::ErrorContains(quarnhttp::testing::UnmarshalQuarnfileText(c.text, x), c.want))
        << c.text;
  }
}

}  // namespace
}  // namespace proxyprotocol
