/*
 * Checks the wire format against fixed bytes and the resolver against a DNS server run by the
 * test. The wire tests call the free functions directly. The resolver tests put records or a
 * failure mode on a DNSServer, point a Resolver at it through LocalResolver, and look at the
 * addresses, errors or query counts that come back. The server is declared first, since its
 * address goes into the resolver.
 */
#include "platform/dns/resolver.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/testsupport/dns_server.h"
#include "platform/testsupport/temp_dir.h"

namespace dns {
namespace {

using testsupport::DNSServer;

// The unsigned char matters: a byte above 0x7f held in a signed char would give a negative index
// into d.
std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// The name keeps its case on the wire: "Example" goes out starting with 45, a capital E.
TEST(DNSWire, QueryBytes) {
  auto q = BuildQuery(0xabcd, "_api._tcp.Example.internal", kTypeSRV);
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(Hex(*q),
            "abcd01000001000000000001"                   // header: RD, 1 question, 1 additional
            "045f617069045f74637007" "4578616d706c65"    // _api _tcp Example
            "08696e7465726e616c00"                       // internal, root
            "00210001"                                   // SRV IN
            "000029" "04d0" "00000000" "0000");          // OPT, 1232 bytes
  // Three ways to fail: a label one byte over 63, an empty label, and a name over the total
  // length.
  EXPECT_FALSE(BuildQuery(1, std::string(64, 'a') + ".com", kTypeA).ok());
  EXPECT_FALSE(BuildQuery(1, "a..b", kTypeA).ok());
  EXPECT_FALSE(BuildQuery(1, std::string(300, 'a'), kTypeA).ok());
}

TEST(DNSWire, HostileMessages) {
  // The length is passed because the bytes hold zeros, which would end a C string early. 8180
  // marks a response and the counts promise one answer, so the cases built on this header must
  // fail in that answer.
  std::string header = std::string("\x00\x01\x81\x80\x00\x00\x00\x01\x00\x00\x00\x00", 12);
  struct Case {
    std::string name;
    std::string wire;
  };
  // The looping pointer leads to offset 12, where it stands itself; the one past the end leads to
  // offset 255 of a 28-byte message. "\x01" and "a" are separate literals because a is a hex digit
  // and would join the escape.
  for (const Case& tc : std::vector<Case>{
           {"short", "abc"},
           {"answer cut", header + std::string("\x01" "a", 2)},
           {"pointer loop", header + std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x00\x00\x04\x01\x02\x03\x04", 16)},
           {"pointer past end", header + std::string("\xc0\xff\x00\x01\x00\x01\x00\x00\x00\x00\x00\x04\x01\x02\x03\x04", 16)},
           {"rdata past end", header + std::string("\x00\x00\x01\x00\x01\x00\x00\x00\x00\x00\x09\x01\x02", 13)},
           {"bad A length", header + std::string("\x00\x00\x01\x00\x01\x00\x00\x00\x00\x00\x03\x01\x02\x03", 14)},
           {"short SRV", header + std::string("\x00\x00\x21\x00\x01\x00\x00\x00\x00\x00\x03\x01\x02\x03", 14)},
           {"label type bits", header + std::string("\x40" "a\x00\x00\x01\x00\x01\x00\x00\x00\x00\x00\x04\x01\x02\x03\x04", 17)},
       }) {
    EXPECT_FALSE(ParseMessage(tc.wire).ok()) << tc.name;
  }
  // A good one with a compressed SRV target.
  std::string good = std::string("\x00\x01\x81\x80\x00\x00\x00\x01\x00\x00\x00\x00", 12) +
                     DNSServer::Name("x.example") + std::string("\x00\x21\x00\x01\x00\x00\x00\x1e\x00\x08", 10) +
                     std::string("\x00\x01\x00\x02\x1f\x90\xc0\x0c", 8);
  // The data reads as priority 1, weight 2, port 1f90, which is 8080, and the pointer c00c to the
  // owner name at offset 12. Its 8 bytes match the stated length, though the expanded target is
  // longer.
  auto m = ParseMessage(good);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  ASSERT_EQ(m->answers.size(), 1u);
  EXPECT_EQ(m->answers[0].target, "x.example.");
  EXPECT_EQ(m->answers[0].port, 8080);
  EXPECT_EQ(m->answers[0].priority, 1);
  EXPECT_EQ(m->answers[0].weight, 2);
}

TEST(DNSWire, DomainNames) {
  for (auto [name, ok] : std::vector<std::pair<std::string, bool>>{{"node1.example.internal.", true},
                                                                   {"_svc.example", true},
                                                                   {".", true},
                                                                   {"a..b", false},
                                                                   {"-a.b", false},
                                                                   {"a-.b", false},
                                                                   {"a b.c", false},
                                                                   {std::string(64, 'a') + ".b", false},
                                                                   {"123.456", false},
                                                                   {"", false}}) {
    EXPECT_EQ(IsDomainName(name), ok) << name;
  }
}

TEST(DNSWire, SRVOrder) {
  // Priority first; zero weights keep their order; weights decide the odds.
  int first_heavy = 0;
  for (int i = 0; i < 400; i++) {
    // Priority 5 must lead and 20 must end. Between them "light." wins only when the draw from 0
    // to 100 gives 0 or 1, so "heavy." should come first in about 392 of 400 runs; the bound of
    // 300 leaves wide room for chance.
    std::vector<SRV> recs{{"c.", 1, 20, 0}, {"light.", 1, 10, 1}, {"heavy.", 1, 10, 99}, {"a.", 1, 5, 0}};
    SortSRV(recs);
    ASSERT_EQ(recs[0].target, "a.");
    EXPECT_EQ(recs[3].target, "c.");
    if (recs[1].target == "heavy.") first_heavy++;
  }
  EXPECT_GT(first_heavy, 300);
}

// "bogus" is no IP address and is dropped, so two servers remain; "rotate" is an unknown option
// and changes nothing. The IPv6 server gets brackets before its port.
TEST(DNSResolvConf, Parse) {
  Resolver r;
  ParseResolvConf("# comment\nnameserver 10.0.0.1\nnameserver fe80::1\nnameserver bogus\nsearch a.example b.example\n"
                  "options ndots:3 timeout:2 attempts:4 rotate\n",
                  r);
  ASSERT_EQ(r.servers.size(), 2u);
  EXPECT_EQ(r.servers[0].address, "10.0.0.1:53");
  EXPECT_EQ(r.servers[1].address, "[fe80::1]:53");
  EXPECT_EQ(r.search, (std::vector<std::string>{"a.example.", "b.example."}));
  EXPECT_EQ(r.ndots, 3);
  EXPECT_EQ(r.attempts, 4);
  EXPECT_EQ(r.timeout.Seconds(), 2);
}

// One server, one attempt, no search list and no hosts file: a look-up makes one exchange per
// record type, and a silent server costs 300 ms.
Resolver LocalResolver(const DNSServer& s) {
  Resolver r;
  r.servers = {Server{"udp", s.Address()}};
  r.timeout = std::chrono::milliseconds(300);
  r.attempts = 1;
  return r;
}

TEST(DNSResolver, LookupsAgainstALocalServer) {
  DNSServer s;
  // node2 has the lower priority number and must come first although it is set second. The target
  // with a space and "!" fails IsDomainName, which leaves two records and an error.
  s.Set("_api._tcp.example.internal.", {{kTypeSRV, DNSServer::SRV(10, 0, 8080, "node1.example.internal")},
                                        {kTypeSRV, DNSServer::SRV(5, 0, 8081, "node2.example.internal")},
                                        {kTypeSRV, DNSServer::SRV(5, 0, 8082, "bad name!")}});
  s.Set("backend.internal.", {{kTypeA, DNSServer::A("10.1.2.3")}, {kTypeAAAA, DNSServer::AAAA("2001:db8::1")}});
  Resolver r = LocalResolver(s);
  auto srv = r.LookupSRV({}, "api", "tcp", "example.internal");
  ASSERT_EQ(srv.records.size(), 2u);
  EXPECT_EQ(srv.records[0].target, "node2.example.internal.");
  EXPECT_EQ(srv.records[0].port, 8081);
  EXPECT_EQ(srv.records[1].target, "node1.example.internal.");
  ASSERT_TRUE(srv.err);  // one record was left out
  EXPECT_NE(srv.err.Message().find("invalid names"), std::string::npos);

  // For "ip" the A query runs before the AAAA query, so the IPv4 address is expected first.
  for (auto [net, want] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"ip", {"10.1.2.3", "2001:db8::1"}}, {"ip4", {"10.1.2.3"}}, {"ip6", {"2001:db8::1"}}}) {
    auto ips = r.LookupIP({}, net, "backend.internal");
    ASSERT_TRUE(ips.ok()) << ips.error().Message();
    EXPECT_EQ(*ips, want) << net;
  }
  auto missing = r.LookupIP({}, "ip4", "nothing.internal");
  ASSERT_FALSE(missing.ok());
  // The message carries the absolute name, hence the dot before "on".
  EXPECT_EQ(missing.error().Message(), "lookup nothing.internal. on " + s.Address() + ": no such host");
  ASSERT_NE(errors::As<DNSError>(missing.error()), nullptr);
  EXPECT_TRUE(errors::As<DNSError>(missing.error())->not_found);
}

// Only A records are asked for, so the one truncated UDP answer must lead to exactly one TCP
// query.
TEST(DNSResolver, TruncatedAnswerGoesAgainOverTCP) {
  DNSServer s;
  s.Set("big.internal.", {{kTypeA, DNSServer::A("10.9.9.9")}});
  s.SetTruncateUDP(true);
  Resolver r = LocalResolver(s);
  auto ips = r.LookupIP({}, "ip4", "big.internal");
  ASSERT_TRUE(ips.ok()) << ips.error().Message();
  EXPECT_EQ(*ips, std::vector<std::string>{"10.9.9.9"});
  EXPECT_EQ(s.TCPQueries(), 1);
}

TEST(DNSResolver, SilentServerTimesOutAndCancellationEndsTheWait) {
  DNSServer s;
  s.SetMode(DNSServer::Mode::kSilent);
  Resolver r = LocalResolver(s);
  auto t0 = std::chrono::steady_clock::now();
  auto ips = r.LookupIP({}, "ip4", "x.internal");
  ASSERT_FALSE(ips.ok());
  EXPECT_NE(ips.error().Message().find("i/o timeout"), std::string::npos) << ips.error().Message();

  // With 30 seconds allowed per exchange, an end within 5 seconds shows that the cancel, sent
  // after 100 ms, closed the wait and not the time-out.
  r.timeout = std::chrono::seconds(30);
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  t0 = std::chrono::steady_clock::now();
  ips = r.LookupIP(ctx, "ip4", "x.internal");
  // Joined before the checks: a failed ASSERT returns from the test, and destroying a thread that
  // is still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(ips.ok());
  EXPECT_TRUE(errors::Is(ips.error(), context::Canceled())) << ips.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST(DNSResolver, ServFailIsAnError) {
  DNSServer s;
  s.SetMode(DNSServer::Mode::kServFail);
  Resolver r = LocalResolver(s);
  // With service and proto empty the name is sent as it stands. A failure rcode other than 3 is
  // not taken as a missing name, so the error must say the server misbehaved.
  auto res = r.LookupSRV({}, "", "", "x.internal");
  EXPECT_TRUE(res.records.empty());
  ASSERT_TRUE(res.err);
  EXPECT_NE(res.err.Message().find("server misbehaving"), std::string::npos);
}

TEST(DNSResolver, SearchListAndHostsFile) {
  DNSServer s;
  s.Set("web.corp.example.", {{kTypeA, DNSServer::A("10.0.0.7")}});
  Resolver r = LocalResolver(s);
  // "web" has no dot, fewer than the default ndots of 1, so "web.corp.example." is asked before
  // "web." and finds the record.
  r.search = {"corp.example."};
  auto ips = r.LookupIP({}, "ip4", "web");
  ASSERT_TRUE(ips.ok()) << ips.error().Message();
  EXPECT_EQ(*ips, std::vector<std::string>{"10.0.0.7"});

  const testsupport::TempDir tmp("dns_hosts_test");
  std::string hosts = tmp / "hosts";
  FILE* f = fopen(hosts.c_str(), "w");
  fputs("127.0.0.5 pinned.local other\n::1 pinned.local\n", f);
  fclose(f);
  r.hosts_file = hosts;
  // The capitals check that names are compared without case. Each of the two lines gives its own
  // address, in file order, and the count below checks that a hit in the file sends no DNS query.
  ips = r.LookupIP({}, "ip", "PINNED.local");
  ASSERT_TRUE(ips.ok());
  EXPECT_EQ(*ips, (std::vector<std::string>{"127.0.0.5", "::1"}));
  EXPECT_EQ(s.Queries("pinned.local."), 0);
}

}  // namespace
}  // namespace dns
