/*
 * Tests the static range source along its two ways in: JSON that is then provisioned into
 * prefixes, and Quarnfile text that only fills Ranges. The first compares parsed prefixes or the
 * exact error message, the second the raw texts in order.
 */
#include "modules/quarnhttp/ip_sources.h"

#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "quarn/context.h"
#include "quarnconfig/quarnfile/dispenser.h"
#include "quarnconfig/quarnfile/parse.h"

namespace quarnhttp {
namespace {

// Prefixes are compared as text, so a bare address shows its full length: "::1" comes back as
// "::1/128".
std::vector<std::string> Texts(std::span<const net::IPPrefix> ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.String());
  return out;
}

TEST(StaticIPRange, ProvisionFromJSON) {
  struct {
    std::string json;
    std::vector<std::string> want;
    std::string err;
  } cases[] = {
      {R"({"ranges":["10.0.0.0/8","::1","fe80::1%eth0","127.0.0.1/8"]})",
       {"10.0.0.0/8", "::1/128", "fe80::1/128", "127.0.0.1/8"},
       ""},
      {R"({})", {}, ""},
      // The shorthand is a Quarnfile word only.
      {R"({"ranges":["private_ranges"]})", {},
       "invalid IP address: 'private_ranges': ParseAddr(\"private_ranges\"): unable to parse IP"},
      {R"({"ranges":["10.0.0.0/40"]})", {},
       "parsing CIDR expression: '10.0.0.0/40': ParsePrefix(\"10.0.0.0/40\"): prefix length out of range"},
  };
  for (const auto& c : cases) {
    StaticIPRange s;
    ASSERT_FALSE(json::Unmarshal(c.json, s)) << c.json;
    Error err = s.Provision(quarn::Context());
    // The whole message has to match, and an empty err stands for success.
    EXPECT_EQ(err ? err.Message() : "", c.err) << c.json;
    if (!err) {
      // An empty request will do, since the static source ignores it.
      EXPECT_EQ(Texts(s.GetIPRanges(http::Request())), c.want) << c.json;
    }
  }
}

TEST(StaticIPRange, Quarnfile) {
  struct {
    std::string input;
    std::vector<std::string> want;
  } cases[] = {
      {"static 10.0.0.0/8 ::1", {"10.0.0.0/8", "::1"}},
      {"static private_ranges 1.2.3.4",
       {"192.168.0.0/16", "172.16.0.0/12", "10.0.0.0/8", "127.0.0.1/8", "fd00::/8", "::1", "1.2.3.4"}},
      {"static 1.1.1.1\nstatic 2.2.2.2", {"1.1.1.1"}},  // later lines are not read
  };
  for (const auto& c : cases) {
    auto toks = quarnfile::allTokens("Quarnfile", c.input);
    ASSERT_TRUE(toks.ok());
    // The dispenser starts before the first token; UnmarshalQuarnfile itself steps onto "static".
    quarnfile::Dispenser d(*toks);
    StaticIPRange s;
    ASSERT_FALSE(s.UnmarshalQuarnfile(d)) << c.input;
    EXPECT_EQ(s.Ranges, c.want) << c.input;
  }
}

}  // namespace
}  // namespace quarnhttp
