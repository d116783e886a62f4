/*
 * Table-driven checks of address and prefix parsing, printing, containment and masking. Text goes
 * in through a Parse call and the result is compared as text or as a bool, so a row can fail
 * through the parser as well as through the operation it names. The tables share no state, and a
 * row is added without touching the loops. Rows that must fail carry an empty or exact error
 * string, which pins the message wording too.
 */
#include "platform/net/netip.h"

#include <gtest/gtest.h>

namespace net {
namespace {

TEST(IPAddr, ParseAndCanonicalText) {
  struct {
    std::string in;
    std::string want;  // "" when it does not parse
    // Compared only when the text parses, so the 0 in failing rows is filler.
    int bits;
  } cases[] = {
      {"1.2.3.4", "1.2.3.4", 32},
      {"255.255.255.255", "255.255.255.255", 32},
      {"01.2.3.4", "", 0},
      {"1.2.3", "", 0},
      {"1.2.3.4.5", "", 0},
      {"256.1.1.1", "", 0},
      {"::", "::", 128},
      {"::1", "::1", 128},
      {"2001:DB8::1", "2001:db8::1", 128},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 128},  // the first of equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 128},  // one zero group stays
      {"1:0:0:0:0:0:0:0", "1::", 128},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1", 128},
      {"::1.2.3.4", "::102:304", 128},
      {"fe80::1%eth0", "", 0},
      {"[::1]", "", 0},
      {"", "", 0},
      {" 1.2.3.4", "", 0},
  };
  for (const auto& c : cases) {
    std::optional<IPAddr> a = IPAddr::Parse(c.in);
    // A failed parse is turned into "", which no valid address prints as, so one comparison covers
    // both outcomes.
    EXPECT_EQ(a ? a->String() : "", c.want) << c.in;
    if (a) {
      EXPECT_EQ(a->BitLen(), c.bits) << c.in;
    }
  }
  EXPECT_EQ(ParseIPAddr("x").error().Message(), "ParseAddr(\"x\"): unable to parse IP");
}

TEST(IPPrefix, ParseErrors) {
  struct {
    std::string in;
    std::string err;  // "" for success
  } cases[] = {
      {"10.0.0.0/8", ""},
      {"127.0.0.1/8", ""},
      {"::1/128", ""},
      {"::/0", ""},
      {"10.0.0.0", "ParsePrefix(\"10.0.0.0\"): no '/'"},
      {"10.0.0.0/33", "ParsePrefix(\"10.0.0.0/33\"): prefix length out of range"},
      {"10.0.0.0/08", "ParsePrefix(\"10.0.0.0/08\"): bad bits after slash: \"08\""},
      {"10.0.0.0/x", "ParsePrefix(\"10.0.0.0/x\"): bad bits after slash: \"x\""},
      {"10.0.0.0/", "ParsePrefix(\"10.0.0.0/\"): bad bits after slash: \"\""},
      {"fe80::%eth0/10", "ParsePrefix(\"fe80::%eth0/10\"): IPv6 zones cannot be present in a prefix"},
      {"x/8", "ParsePrefix(\"x/8\"): ParseAddr(\"x\"): unable to parse IP"},
  };
  for (const auto& c : cases) {
    Result<IPPrefix> p = IPPrefix::Parse(c.in);
    // error() is asked for only on failure; success becomes "" to match the table.
    EXPECT_EQ(p.ok() ? "" : p.error().Message(), c.err) << c.in;
    if (p.ok()) {
      EXPECT_EQ(p->String(), c.in);  // kept as written
    }
  }
}

// The boundary rows sit on partial bytes: under /12 the second octet counts only by its top four
// bits, so 31 (0001 1111) matches 16 (0001 0000) and 32 (0010 0000) does not.
TEST(IPPrefix, Contains) {
  struct {
    std::string prefix;
    std::string ip;
    bool want;
  } cases[] = {
      {"127.0.0.1/8", "127.9.9.9", true},     {"127.0.0.1/8", "128.0.0.1", false},
      {"10.0.0.0/8", "::ffff:10.0.0.1", false}, {"::ffff:10.0.0.0/104", "10.0.0.1", false},
      {"::1/128", "::1", true},               {"::1/128", "::2", false},
      {"172.16.0.0/12", "172.31.255.255", true}, {"172.16.0.0/12", "172.32.0.0", false},
      {"0.0.0.0/0", "8.8.8.8", true},         {"::/0", "8.8.8.8", false},
      {"fe80::/10", "febf::1", true},         {"fe80::/10", "fec0::1", false},
  };
  for (const auto& c : cases) {
    Result<IPPrefix> p = IPPrefix::Parse(c.prefix);
    // Stops the test before the dereference below; the ip column has no such guard, so its texts
    // must parse.
    ASSERT_TRUE(p.ok()) << c.prefix;
    EXPECT_EQ(p->Contains(*IPAddr::Parse(c.ip)), c.want) << c.prefix << " " << c.ip;
  }
}

// 2001:db8:ffff::1/36 keeps four whole bytes and the top four bits of the fifth, so ffff becomes
// f000.
TEST(IPPrefix, Masked) {
  struct {
    std::string in, want;
  } cases[] = {
      {"192.0.2.77/24", "192.0.2.0/24"}, {"192.0.2.77/0", "0.0.0.0/0"},     {"192.0.2.77/32", "192.0.2.77/32"},
      {"192.0.2.77/31", "192.0.2.76/31"}, {"2001:db8::1/64", "2001:db8::/64"}, {"2001:db8:ffff::1/36", "2001:db8:f000::/36"},
  };
  for (const auto& c : cases) EXPECT_EQ(IPPrefix::Parse(c.in)->Masked().String(), c.want) << c.in;
}

}  // namespace
}  // namespace net

namespace net {
namespace {

TEST(IsCanonicalIPv4, OnlyTheTextIPAddrWrites) {
  const struct {
    const char* s;
    bool want;
  } cases[] = {
      {"127.0.0.1", true},   {"0.0.0.0", true},     {"255.255.255.255", true}, {"10.20.30.40", true},
      {"256.0.0.1", false},  {"01.2.3.4", false},   {"1.2.3", false},          {"1.2.3.4.5", false},
      {"1.2.3.4 ", false},   {"1..3.4", false},     {"1.2.3.", false},         {"", false},
      {"1234.1.1.1", false}, {"::1", false},        {"1.2.3.4:80", false},     {"a.b.c.d", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsCanonicalIPv4(c.s), c.want) << c.s;
    // Whenever it says so, the text is what parsing and writing gives back.
    if (c.want) {
      // Only rows expected to be canonical are parsed, as the rejected ones may have no value to
      // dereference.
      EXPECT_EQ(ParseIPAddr(c.s)->String(), c.s);
    }
  }
}

}  // namespace
}  // namespace net
