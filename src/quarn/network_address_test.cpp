/*
 * Pins down how address texts are parsed, split, joined and printed, and how port ranges, loopback
 * hosts, wildcard hosts and socket permission suffixes are judged. The larger tests walk a table
 * whose rows hold an input and the expected result, with SCOPED_TRACE naming the row that failed
 * in the longer loops. Error rows compare the complete message, so rewording an error in the
 * parser breaks them. No test calls Listen; the checks work on texts and NetworkAddress values
 * alone.
 */
#include "quarn/network_address.h"

#include <gtest/gtest.h>

namespace quarn {
namespace {

// In a row with an error the other expected fields stay blank, because the loop skips them.
struct ParseCase {
  std::string input;
  std::string network, host;
  uint64_t start = 0, end = 0;
  std::string error;  // expected full message when not empty
};

// The network name is trimmed and lowercased (" UDP /x:1" gives "udp"), but the host keeps its
// spaces ("udp/ x:1" gives " x"). An empty name before the first slash falls back to tcp, so
// "/run/app.sock" becomes the tcp host "run/app.sock"; a unix path needs the "unix/" in front.
TEST(NetworkAddressTest, ParseTable) {
  // The port limits are tested on both sides: "1-65535" spans 65535 ports and passes, "0-65535"
  // spans 65536 and fails. "065535-65535" has 12 characters, one over the limit, and fails on
  // length although both numbers are in range. "host:80:90" has too many colons for a host and
  // port, so all of it becomes the host with port 0.
  const std::vector<ParseCase> cases = {
      {"localhost:8080", "tcp", "localhost", 8080, 8080, ""},
      {":443", "tcp", "", 443, 443, ""},
      {"udp/[::1]:53", "udp", "::1", 53, 53, ""},
      {"TCP4/127.0.0.1:8000-8010", "tcp4", "127.0.0.1", 8000, 8010, ""},
      {"localhost", "tcp", "localhost", 0, 0, ""},
      {"[::1]", "tcp", "::1", 0, 0, ""},
      {"::1", "tcp", "::1", 0, 0, ""},
      {"host:80:90", "tcp", "host:80:90", 0, 0, ""},
      {"/run/app.sock", "tcp", "run/app.sock", 0, 0, ""},
      {"unix//run/app.sock", "unix", "/run/app.sock", 0, 0, ""},
      {"unix/C:\\srv\\app.sock|0222", "unix", "C:\\srv\\app.sock|0222", 0, 0, ""},
      {"fd/3", "fd", "3", 0, 0, ""},
      {"tcp/", "tcp", "", 0, 0, ""},
      {" UDP /x:1", "udp", "x", 1, 1, ""},
      {"udp/ x:1", "udp", " x", 1, 1, ""},
      {":65535-65535", "tcp", "", 65535, 65535, ""},
      {":1-65535", "tcp", "", 1, 65535, ""},
      {":8000-8000", "tcp", "", 8000, 8000, ""},
      {":http", "", "", 0, 0, "invalid start port: strconv.ParseUint: parsing \"http\": invalid syntax"},
      {":-80", "", "", 0, 0, "invalid start port: strconv.ParseUint: parsing \"\": invalid syntax"},
      {":99999", "", "", 0, 0,
       "invalid start port: strconv.ParseUint: parsing \"99999\": value out of range"},
      {":8080-", "", "", 0, 0, "invalid end port: strconv.ParseUint: parsing \"\": invalid syntax"},
      {":80-79", "", "", 0, 0, "end port must not be less than start port"},
      {":0-65535", "", "", 0, 0, "port range exceeds 65535 ports"},
      {":123456789012", "", "", 0, 0, "invalid port: longer than 11 characters"},
      {":065535-65535", "", "", 0, 0, "invalid port: longer than 11 characters"},
      {"unix//run/app.sock|0444", "", "", 0, 0,
       "owner of the socket requires '-w-' (write, octal: '2') permissions at least; got 'r--' in "
       "/run/app.sock|0444"},
      {"ho]st", "", "", 0, 0,
       "address ho]st: missing port in address\naddress ho]st:0: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = ParseNetworkAddress(c.input);
    if (!c.error.empty()) {
      // ASSERT rather than EXPECT: the next line reads error(), which needs a failed result.
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->Network, c.network);
    EXPECT_EQ(got->Host, c.host);
    EXPECT_EQ(got->StartPort, c.start);
    EXPECT_EQ(got->EndPort, c.end);
  }
}

TEST(NetworkAddressTest, DefaultsApply) {
  auto a = ParseNetworkAddressWithDefaults("1.1.1.1", "udp", 53);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->Network, "udp");
  EXPECT_EQ(a->StartPort, 53u);
  EXPECT_EQ(a->EndPort, 53u);
  auto b = ParseNetworkAddressWithDefaults("tcp/1.1.1.1:54", "udp", 53);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->Network, "tcp");
  EXPECT_EQ(b->StartPort, 54u);
}

// Splitting and joining must give back the same text, including the brackets of an IPv6 host and
// the "|0200" suffix of a unix path.
TEST(NetworkAddressTest, SplitJoinRoundTrip) {
  const std::vector<std::string> texts = {"tcp/", "udp/[::1]:53", "localhost:80", "unix//a|0200",
                                          "fd/3", ":443", "tcp4/1.2.3.4:1-2"};
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    auto s = SplitNetworkAddress(t);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_EQ(JoinNetworkAddress(s->network, s->host, s->port), t);
  }
  // A lone network keeps its slash; without it "tcp" would read back as a host name.
  EXPECT_EQ(JoinNetworkAddress("tcp", "", ""), "tcp/");
  EXPECT_EQ(JoinNetworkAddress("", "", ""), "");
  EXPECT_EQ(JoinNetworkAddress("", "", "80"), ":80");
  // For a unix network the port 9 is dropped and the colon in the path brings no brackets.
  EXPECT_EQ(JoinNetworkAddress("unix", "/x:1", "9"), "unix//x:1");
}

// The tcp prefix is left out when printing, other networks keep theirs, and port 0 is still
// written (":0"). A range prints both ends, a single port just one.
TEST(NetworkAddressTest, StringForms) {
  struct C {
    NetworkAddress a;
    std::string want;
  };
  const std::vector<C> cases = {
      {{"tcp", "", 443, 443}, ":443"},
      {{"tcp", "", 0, 0}, ":0"},
      {{"tcp4", "127.0.0.1", 8000, 8010}, "tcp4/127.0.0.1:8000-8010"},
      {{"udp", "::1", 53, 53}, "udp/[::1]:53"},
      {{"unix", "/run/app.sock", 0, 0}, "unix//run/app.sock"},
      {{"fd", "3", 0, 0}, "fd/3"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a.String(), c.want);
}

// Both ends of a range count: 8000 to 8002 is 8002 - 8000 + 1 = 3 ports, with offsets 0 to 2.
TEST(NetworkAddressTest, RangesAndJoinHostPort) {
  NetworkAddress a{"tcp", "::1", 8000, 8002};
  EXPECT_EQ(a.PortRangeSize(), 3u);
  EXPECT_EQ(a.JoinHostPort(1), "[::1]:8001");
  auto ex = a.Expand();
  ASSERT_EQ(ex.size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ex[i].StartPort, 8000 + i);
    EXPECT_EQ(ex[i].EndPort, 8000 + i);
    EXPECT_EQ(ex[i].Host, "::1");
  }
  EXPECT_EQ(a.At(2).String(), "[::1]:8002");
  EXPECT_EQ(a.port(), "8000-8002");

  // An end below the start is an empty range; a plain unsigned 9 - 10 + 1 would also give 0, but
  // 10 to 8 would wrap around.
  NetworkAddress empty{"tcp", "h", 10, 9};
  EXPECT_EQ(empty.PortRangeSize(), 0u);
  EXPECT_TRUE(empty.Expand().empty());

  NetworkAddress unix_addr{"unix", "/run/a.sock", 0, 0};
  EXPECT_EQ(unix_addr.PortRangeSize(), 1u);
  // A unix path has no ports, so the offset is ignored and the path comes back as it is.
  EXPECT_EQ(unix_addr.JoinHostPort(5), "/run/a.sock");
  ASSERT_EQ(unix_addr.Expand().size(), 1u);
  EXPECT_EQ(unix_addr.Expand()[0], unix_addr);
  NetworkAddress fd{"fdgram", "7", 0, 0};
  EXPECT_EQ(fd.Expand().size(), 1u);
  EXPECT_EQ(fd.JoinHostPort(0), "7");
  EXPECT_EQ(NetworkAddress({"tcp", "", 8443, 8443}).JoinHostPort(0), ":8443");
}

// The name "localhost" is matched with its exact case, and a zone ("::%1") stops "::" from being a
// wildcard. Unix and fd addresses count as loopback whatever their host text is.
TEST(NetworkAddressTest, LoopbackAndWildcard) {
  struct C {
    std::string network, host;
    bool loopback, wildcard;
  };
  const std::vector<C> cases = {
      {"tcp", "localhost", true, false},   {"tcp", "LOCALHOST", false, false},
      {"tcp", "127.0.0.2", true, false},   {"tcp", "::1", true, false},
      {"tcp", "example.com", false, false}, {"tcp", "", false, true},
      {"tcp", "0.0.0.0", false, true},     {"tcp", "::", false, true},
      {"tcp", "::%1", false, false},       {"tcp", "10.0.0.1", false, false},
      {"unix", "/x", true, false},         {"fd", "3", true, false},
      {"tcp", "::ffff:127.0.0.1", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network + "/" + c.host);
    NetworkAddress a{c.network, c.host, 0, 0};
    EXPECT_EQ(a.isLoopback(), c.loopback);
    EXPECT_EQ(a.isWildcardInterface(), c.wildcard);
  }
}

// The suffix is octal and the owner digit must include 2: 0222 passes, 0022 fails with '---' for
// the owner. "08" fails because 8 is no octal digit, and only the first '|' splits, so "a|1|2"
// tries to parse "1|2".
TEST(NetworkAddressTest, UnixPermissionBits) {
  struct C {
    std::string in, path;
    uint32_t mode;
    std::string error;
  };
  const std::vector<C> cases = {
      {"/a.sock", "/a.sock", 0200, ""},
      {"/a.sock|0200", "/a.sock", 0200, ""},
      {"/a.sock|0600", "/a.sock", 0600, ""},
      {"/a.sock|0222", "/a.sock", 0222, ""},
      {"/a.sock|0022", "", 0,
       "owner of the socket requires '-w-' (write, octal: '2') permissions at least; got '---' in "
       "/a.sock|0022"},
      {"/a.sock|08", "", 0,
       "could not parse octal permission bits in /a.sock|08: strconv.ParseUint: parsing \"08\": "
       "invalid syntax"},
      {"a|1|2", "", 0,
       "could not parse octal permission bits in a|1|2: strconv.ParseUint: parsing \"1|2\": invalid "
       "syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = internal::SplitUnixSocketPermissionsBits(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->path, c.path);
    EXPECT_EQ(got->mode, c.mode);
  }
  EXPECT_EQ(FileModeString(0222), "--w--w--w-");
  // Bit 31 marks a directory and puts 'd' where a plain mode has its leading dash.
  EXPECT_EQ(FileModeString(0755 | (1u << 31)), "drwxr-xr-x");
}

}  // namespace
}  // namespace quarn
