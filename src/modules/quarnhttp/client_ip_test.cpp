/*
 * Runs the client-IP decision on requests built in memory and compares the trusted flag and the
 * address text. A table drives DetermineTrustedProxy with settings filled by hand, a second test
 * takes the same settings from a Server, and a third feeds single header entries to
 * ParseClientIPEntry. The peer is only the text in remote_addr, so "@" can play a Unix socket
 * peer. Where a range source is used, its Ranges are filled and Provision is run before the
 * address is asked for.
 */
#include "modules/quarnhttp/client_ip.h"

#include <gtest/gtest.h>

#include "modules/quarnhttp/ip_sources.h"
#include "modules/quarnhttp/server.h"
#include "quarn/context.h"

namespace quarnhttp {
namespace {

// Kept as a list rather than a map, so that a case can send one name on two lines and fix their
// order, as StrictOverSeveralHeaderLines does.
struct Header {
  std::string name;
  std::string value;
};

// The rows below fill this by position, so a field added in the middle shifts the values after it.
// The name becomes part of the test's name and has to be unique and made of letters, digits or
// underscores.
struct Case {
  std::string name;
  std::vector<std::string> trusted;  // empty with has_source false: no trusted_proxies
  // Separate from trusted, because an empty list with a source still hands over a non-null
  // pointer.
  bool has_source = true;
  int strict = 0;
  bool unix_peers = false;
  std::vector<std::string> client_ip_headers;
  std::string remote;
  std::vector<Header> headers;
  bool want_trusted;
  std::string want_ip;
};

class ClientIPTable : public ::testing::TestWithParam<Case> {};

// The settings only point at the source and view the case's header names, so both have to outlive
// the call.
TEST_P(ClientIPTable, DetermineTrustedProxy) {
  const Case& c = GetParam();
  StaticIPRange source;
  source.Ranges = c.trusted;
  // An Error is true when it holds a failure, so ASSERT_FALSE passes on success. Ranges has to be
  // filled before this call.
  ASSERT_FALSE(source.Provision(quarn::Context()));
  ClientIPSettings s;
  s.trusted_proxies = c.has_source ? &source : nullptr;
  s.trusted_proxies_strict = c.strict;
  s.trusted_proxies_unix = c.unix_peers;
  s.client_ip_headers = c.client_ip_headers;
  http::Request r;
  r.remote_addr = c.remote;
  // Add keeps a second line of the same name beside the first, which the case with several header
  // lines depends on.
  for (const Header& h : c.headers) r.header.Add(h.name, h.value);
  auto [trusted, ip] = DetermineTrustedProxy(r, &s);
  EXPECT_EQ(trusted, c.want_trusted);
  EXPECT_EQ(ip, c.want_ip);
}

const std::vector<std::string> kTen = {"10.0.0.0/8"};
const std::vector<Header> kNone;

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientIPTable,
    ::testing::Values(
        Case{"NoTrustedProxies", {}, false, 0, false, {}, "10.0.0.5:4000", {{"X-Forwarded-For", "1.2.3.4"}}, false,
             "10.0.0.5"},
        // Peers without trusted proxies: canonical IPv4 text is taken as it is; anything
        // else is parsed, so that odd forms give what parsing gives.
        Case{"PeerIPv4", {}, false, 0, false, {}, "192.168.100.255:80", kNone, false, "192.168.100.255"},
        Case{"PeerIPv4PartTooLarge", {}, false, 0, false, {}, "256.1.1.1:80", kNone, false, ""},
        Case{"PeerIPv4LeadingZero", {}, false, 0, false, {}, "010.1.1.1:80", kNone, false, ""},
        Case{"PeerIPv4ThreeParts", {}, false, 0, false, {}, "1.2.3:80", kNone, false, ""},
        Case{"PeerIPv4TrailingDot", {}, false, 0, false, {}, "1.2.3.4.:80", kNone, false, ""},
        Case{"PeerIPv6", {}, false, 0, false, {}, "[2001:db8::1]:80", kNone, false, "2001:db8::1"},
        Case{"PeerIPv4InIPv6", {}, false, 0, false, {}, "[::ffff:1.2.3.4]:80", kNone, false, "::ffff:1.2.3.4"},
        Case{"LeftMost", kTen, true, 0, false, {}, "10.0.0.9:1", {{"X-Forwarded-For", "1.2.3.4, 10.0.0.7"}}, true,
             "1.2.3.4"},
        Case{"StrictRightMostUntrusted", kTen, true, 1, false, {}, "10.0.0.9:1",
             {{"X-Forwarded-For", "9.9.9.9, 1.2.3.4, 10.0.0.7"}}, true, "1.2.3.4"},
        Case{"StrictOverSeveralHeaderLines", kTen, true, 1, false, {}, "10.0.0.9:1",
             {{"X-Forwarded-For", "9.9.9.9, 1.2.3.4"}, {"X-Forwarded-For", "10.0.0.7"}}, true, "1.2.3.4"},
        Case{"StrictAllTrustedFallsBack", kTen, true, 1, false, {}, "10.0.0.9:1",
             {{"X-Forwarded-For", "10.1.1.1, 10.0.0.7"}}, true, "10.0.0.9"},
        Case{"GarbageThenBracketedV6", kTen, true, 0, false, {}, "10.0.0.9:1",
             {{"X-Forwarded-For", "garbage,[2001:db8::1]:443"}}, true, "2001:db8::1"},
        // A space after the comma must not lose the bracketed entry.
        Case{"BracketedV6AfterCommaSpace", kTen, true, 0, false, {}, "10.0.0.9:1",
             {{"X-Forwarded-For", "garbage, [2001:db8::1]:443"}}, true, "2001:db8::1"},
        Case{"StrictBracketedV6AfterCommaSpace", kTen, true, 1, false, {}, "10.0.0.9:1",
             {{"X-Forwarded-For", "[2001:db8::2]:1, [2001:db8::1]:443"}}, true, "2001:db8::1"},
        Case{"BracketedV6WithoutPort", kTen, true, 0, false, {}, "10.0.0.9:1", {{"X-Forwarded-For", "[2001:db8::5]"}},
             true, "2001:db8::5"},
        Case{"SpaceThenHostPort", kTen, true, 0, false, {}, "10.0.0.9:1", {{"X-Forwarded-For", "x, 5.6.7.8:9000"}},
             true, "5.6.7.8"},
        Case{"ZoneDropped", kTen, true, 0, false, {}, "10.0.0.9:1", {{"X-Forwarded-For", "fe80::1%eth0"}}, true,
             "fe80::1"},
        Case{"CanonicalV6Text", kTen, true, 0, false, {}, "10.0.0.9:1",
             {{"X-Forwarded-For", "2001:DB8:0:0:0:0:0:1"}}, true, "2001:db8::1"},
        Case{"TrustedPeerWithoutHeaders", kTen, true, 0, false, {}, "10.0.0.9:1", kNone, true, "10.0.0.9"},
        Case{"TrustedPeerOnlyGarbage", kTen, true, 0, false, {}, "10.0.0.9:1", {{"X-Forwarded-For", "a, b"}}, true,
             "10.0.0.9"},
        Case{"UntrustedPeerHeadersIgnored", kTen, true, 0, false, {}, "192.0.2.1:1", {{"X-Forwarded-For", "1.2.3.4"}},
             false, "192.0.2.1"},
        Case{"UnixPeerTrusted", {}, false, 0, true, {}, "@", kNone, true, "@"},
        Case{"UnixPeerHeaders", {}, false, 0, true, {}, "@", {{"X-Forwarded-For", "1.2.3.4"}}, true, "1.2.3.4"},
        Case{"UnixPeerStrictWithoutSource", {}, false, 1, true, {}, "@", {{"X-Forwarded-For", "1.2.3.4, 5.6.7.8"}},
             true, "5.6.7.8"},
        Case{"UnixPeerWithoutOption", kTen, true, 0, false, {}, "@", {{"X-Forwarded-For", "1.2.3.4"}}, false, ""},
        Case{"HeaderOrder", kTen, true, 0, false, {"X-Real-IP", "X-Forwarded-For"}, "10.0.0.9:1",
             {{"X-Forwarded-For", "1.1.1.1"}, {"X-Real-IP", "2.2.2.2"}}, true, "2.2.2.2"},
        Case{"HeaderNamesAnyCase", kTen, true, 0, false, {"x-real-ip"}, "10.0.0.9:1", {{"X-Real-IP", "2.2.2.2"}},
             true, "2.2.2.2"},
        Case{"StrictSearchesEachHeaderFully", kTen, true, 1, false, {"X-Real-IP", "X-Forwarded-For"}, "10.0.0.9:1",
             {{"X-Forwarded-For", "3.3.3.3"}, {"X-Real-IP", "10.0.0.1"}}, true, "3.3.3.3"},
        Case{"RemoteWithoutPort", kTen, true, 0, false, {}, "10.0.0.9", {{"X-Forwarded-For", "1.2.3.4"}}, false, ""},
        Case{"RemoteNotAnAddress", kTen, true, 0, false, {}, "nohost:80", kNone, false, ""},
        Case{"RemoteWithZone", {"fe80::/10"}, true, 0, false, {}, "[fe80::9%eth0]:80", {{"X-Forwarded-For", "1.2.3.4"}},
             true, "1.2.3.4"},
        Case{"MappedPeerNotInV4Range", kTen, true, 0, false, {}, "[::ffff:10.0.0.9]:80",
             {{"X-Forwarded-For", "1.2.3.4"}}, false, "::ffff:10.0.0.9"}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// Null settings differ from settings without proxies: there the peer's own address is still
// reported, here the text stays empty even for a good remote address.
TEST(ClientIP, WithoutSettings) {
  http::Request r;
  r.remote_addr = "1.2.3.4:5";
  auto [trusted, ip] = DetermineTrustedProxy(r, nullptr);
  EXPECT_FALSE(trusted);
  EXPECT_EQ(ip, "");
}

TEST(ClientIP, ServerSettings) {
  auto source = std::make_shared<StaticIPRange>();
  source->Ranges = {"10.0.0.0/8"};
  ASSERT_FALSE(source->Provision(quarn::Context()));
  Server s;
  s.SetTrustedProxies(source);
  s.ClientIPHeaders = {"X-Real-IP"};
  http::Request r;
  r.remote_addr = "10.1.1.1:5";
  r.header.Add("X-Real-IP", "1.1.1.1, 2.2.2.2");
  r.header.Add("X-Forwarded-For", "3.3.3.3");
  EXPECT_EQ(DetermineTrustedProxyOfServer(r, &s), std::make_pair(true, std::string("1.1.1.1")));
  s.TrustedProxiesStrict = 1;
  EXPECT_EQ(DetermineTrustedProxyOfServer(r, &s), std::make_pair(true, std::string("2.2.2.2")));
  // Strict mode is still on here. Without a source the peer is not trusted, so its headers do not
  // count in either mode.
  s.SetTrustedProxies(nullptr);
  EXPECT_EQ(DetermineTrustedProxyOfServer(r, &s), std::make_pair(false, std::string("10.1.1.1")));
  EXPECT_EQ(DetermineTrustedProxyOfServer(r, nullptr), std::make_pair(false, std::string()));
}

TEST(ClientIP, EntryParsing) {
  struct {
    std::string entry;
    std::string want;  // "" for no address
  } cases[] = {
      {"1.2.3.4", "1.2.3.4"},       {" 1.2.3.4 ", "1.2.3.4"},       {"1.2.3.4:80", "1.2.3.4"},
      {"[::1]:80", "::1"},          {" [::1]:80", "::1"},           {"::1", "::1"},
      {"fe80::1%eth0", "fe80::1"},  {"[fe80::1%eth0]:1", "fe80::1"}, {"", ""},
      {"1.2.3", ""},                {"01.2.3.4", ""},               {"[::1", ""},
      {"unknown", ""},              {"1.2.3.4:80:90", ""},
  };
  for (const auto& c : cases) {
    std::optional<net::IPAddr> ip = ParseClientIPEntry(c.entry);
    // A missing address is mapped to empty text so that one comparison serves both outcomes. The
    // entry is printed on failure, since all cases share this line.
    EXPECT_EQ(ip ? ip->String() : "", c.want) << c.entry;
  }
}

}  // namespace
}  // namespace quarnhttp
