/*
 * Tests the dynamic upstream sources against in-process DNS servers, and once against a real
 * dnsmasq process. Most cases build a source, adjust its fields, provision it and then compare
 * both the dial addresses and the number of DNS queries, which shows whether an answer came from
 * the cache. The caches are process-wide, so the fixture empties them before and after each of its
 * tests. Further tables check resolver address parsing and the JSON that Quarnfile text turns
 * into. Several cases rely on short real sleeps around the refresh and grace intervals.
 */
#include "modules/quarnhttp/reverseproxy/upstreams_dynamic.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/json/json.h"
#include "platform/net/conn.h"
#include "platform/testsupport/dns_server.h"
#include "quarnconfig/quarnfile/token.h"

namespace reverseproxy {
namespace {

using testsupport::DNSServer;
using Dials = std::vector<std::string>;

// Holds a DNS server with one SRV name and one name that has both an IPv4 and an IPv6 address. Its
// query counter is what the caching tests measure.
class DynamicUpstreamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Entries left by another test would be served without a query and upset the counts.
    ResetDynamicCachesForTest();
    dns_.Set("_api._tcp.example.internal.", {{dns::kTypeSRV, DNSServer::SRV(1, 0, 8080, "node1.example.internal")}});
    dns_.Set("backend.internal.", {{dns::kTypeA, DNSServer::A("10.1.2.3")}, {dns::kTypeAAAA, DNSServer::AAAA("2001:db8::1")}});
  }
  void TearDown() override { ResetDynamicCachesForTest(); }

  // Returns the source unprovisioned, so a test can still change its intervals, dial network or
  // servers. Provision must follow before the first look-up.
  std::shared_ptr<SRVUpstreams> SRV(std::string service, std::string proto, std::string name) {
    auto s = std::make_shared<SRVUpstreams>();
    s->Service = std::move(service);
    s->Proto = std::move(proto);
    s->Name = std::move(name);
    s->Resolver = UpstreamResolver{};
    s->Resolver->Addresses = {dns_.Address()};
    return s;
  }
  std::shared_ptr<AUpstreams> A(std::string name, std::string port) {
    auto a = std::make_shared<AUpstreams>();
    a->Name = std::move(name);
    a->Port = std::move(port);
    a->Resolver = UpstreamResolver{};
    a->Resolver->Addresses = {dns_.Address()};
    return a;
  }

  DNSServer dns_;
  // Shared by the calls of one test; tests that cancel or run threads make requests of their own.
  http::Request req_;
};

TEST_F(DynamicUpstreamsTest, SRVDialAddresses) {
  auto s = SRV("api", "tcp", "example.internal");
  ASSERT_FALSE(s->Provision(quarn::Context()));
  auto got = s->GetUpstreamDials(req_);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // The trailing dot belongs to the fully qualified SRV target and is kept in the dial address.
  EXPECT_EQ(*got, Dials{"node1.example.internal.:8080"});
  EXPECT_EQ(s->String(), "_api._tcp.example.internal");

  // The same name with a dial network is an entry of its own.
  auto t = SRV("api", "tcp", "example.internal");
  t->DialNetwork = "tcp";
  ASSERT_FALSE(t->Provision(quarn::Context()));
  got = t->GetUpstreamDials(req_);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, Dials{"tcp/node1.example.internal.:8080"});
  // Both sources ask the same DNS name, so two queries prove that the second was not served from
  // the first one's entry.
  EXPECT_EQ(dns_.Queries("_api._tcp.example.internal."), 2);

  // Without service and proto the name itself is looked up.
  dns_.Set("plain.internal.", {{dns::kTypeSRV, DNSServer::SRV(1, 0, 9000, "n.internal")}});
  auto p = SRV("", "", "plain.internal");
  ASSERT_FALSE(p->Provision(quarn::Context()));
  got = p->GetUpstreamDials(req_);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, Dials{"n.internal.:9000"});
  EXPECT_EQ(p->String(), "plain.internal");
}

TEST_F(DynamicUpstreamsTest, SRVEntriesDifferByResolver) {
  // Two sources of one name asking different servers: neither is served the
  // other's cached answer.
  DNSServer other;
  other.Set("_api._tcp.example.internal.", {{dns::kTypeSRV, DNSServer::SRV(1, 0, 9999, "node9.example.internal")}});
  auto first = SRV("api", "tcp", "example.internal");
  auto second = SRV("api", "tcp", "example.internal");
  // The servers are the only difference between the two sources, so only the resolver part of the
  // key can tell them apart.
  second->Resolver->Addresses = {other.Address()};
  ASSERT_FALSE(first->Provision(quarn::Context()));
  ASSERT_FALSE(second->Provision(quarn::Context()));
  // The first round fills both entries and the second reads them, which is why each server is
  // asked once in total.
  for (int round = 0; round < 2; round++) {
    auto a = first->GetUpstreamDials(req_);
    auto b = second->GetUpstreamDials(req_);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(*a, Dials{"node1.example.internal.:8080"}) << round;
    EXPECT_EQ(*b, Dials{"node9.example.internal.:9999"}) << round;
  }
  // The second round came from the cache, one entry per server.
  EXPECT_EQ(dns_.Queries("_api._tcp.example.internal."), 1);
  EXPECT_EQ(other.Queries("_api._tcp.example.internal."), 1);
  EXPECT_EQ(SRVCacheSize(), 2u);
}

// One thread is stuck in a look-up of another key while the main thread reads a fresh entry. If
// the cache lock were held during DNS, that read would wait as well.
TEST_F(DynamicUpstreamsTest, SlowSRVLookupDoesNotHoldOtherKeys) {
  auto fresh = SRV("api", "tcp", "example.internal");
  ASSERT_FALSE(fresh->Provision(quarn::Context()));
  ASSERT_TRUE(fresh->GetUpstreamDials(req_).ok());

  DNSServer silent;
  silent.SetMode(DNSServer::Mode::kSilent);
  auto slow = SRV("api", "tcp", "slow.internal");
  slow->Resolver->Addresses = {silent.Address()};
  ASSERT_FALSE(slow->Provision(quarn::Context()));
  auto [ctx, cancel] = context::WithCancel(context::Background());
  // The context is copied into the thread and set on a request of its own, so cancelling it ends
  // just this look-up.
  std::thread t([&, ctx = ctx] {
    http::Request r;
    r.ctx = ctx;
    (void)slow->GetUpstreamDials(r);
  });
  // Gives the thread time to get into its look-up before the fresh entry is timed.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto t0 = std::chrono::steady_clock::now();
  auto got = fresh->GetUpstreamDials(req_);
  ASSERT_TRUE(got.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  // Must come before the join, as the silent server would otherwise keep the thread waiting.
  cancel();
  t.join();
}

TEST_F(DynamicUpstreamsTest, SRVNamesExpandPlaceholders) {
  setenv("QUARN_TEST_SRV_ZONE", "example.internal", 1);
  // Only the look-up and its key use the expanded name; String() still shows the placeholder, as
  // the last check confirms.
  auto s = SRV("api", "tcp", "{env.QUARN_TEST_SRV_ZONE}");
  ASSERT_FALSE(s->Provision(quarn::Context()));
  auto got = s->GetUpstreamDials(req_);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, Dials{"node1.example.internal.:8080"});
  EXPECT_EQ(s->String(), "_api._tcp.{env.QUARN_TEST_SRV_ZONE}");
}

TEST_F(DynamicUpstreamsTest, SRVCacheRefreshAndReset) {
  auto s = SRV("api", "tcp", "example.internal");
  // Short enough to let the entry go stale in the test: two calls in a row share one query, and
  // the call after a 200 ms sleep needs a second.
  s->Refresh = quarn::Duration(std::chrono::milliseconds(150));
  ASSERT_FALSE(s->Provision(quarn::Context()));
  ASSERT_TRUE(s->GetUpstreamDials(req_).ok());
  ASSERT_TRUE(s->GetUpstreamDials(req_).ok());
  EXPECT_EQ(dns_.Queries(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(s->GetUpstreamDials(req_).ok());
  EXPECT_EQ(dns_.Queries(), 2);
  // The entry is fresh again at this point, so a third query can only come from the reset. An
  // Error that tests false means success.
  EXPECT_FALSE(s->ResetCache(&req_));
  ASSERT_TRUE(s->GetUpstreamDials(req_).ok());
  EXPECT_EQ(dns_.Queries(), 3);
  // With no request the whole cache is emptied, not one key.
  EXPECT_FALSE(s->ResetCache(nullptr));
  EXPECT_EQ(SRVCacheSize(), 0u);
}

// Follows one entry through its life: fresh for 100 ms, stale after the 150 ms sleep, then kept
// for 400 ms by the failed look-up. The sleep of 450 ms outlasts that grace period, so DNS is
// asked again.
TEST_F(DynamicUpstreamsTest, SRVGracePeriod) {
  auto s = SRV("api", "tcp", "example.internal");
  s->Refresh = quarn::Duration(std::chrono::milliseconds(100));
  s->GracePeriod = quarn::Duration(std::chrono::milliseconds(400));
  ASSERT_FALSE(s->Provision(quarn::Context()));
  ASSERT_TRUE(s->GetUpstreamDials(req_).ok());
  dns_.SetMode(DNSServer::Mode::kServFail);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  auto got = s->GetUpstreamDials(req_);  // fails, served from the last answer
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, Dials{"node1.example.internal.:8080"});
  // The count is remembered rather than expected as a fixed number, so the test does not depend on
  // how many queries a failing look-up sends.
  int after_failure = dns_.Queries();
  got = s->GetUpstreamDials(req_);  // within the grace period: no look-up
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(dns_.Queries(), after_failure);
  std::this_thread::sleep_for(std::chrono::milliseconds(450));
  // The server still fails, yet the call succeeds: each failed look-up starts a new grace period
  // with the old addresses.
  ASSERT_TRUE(s->GetUpstreamDials(req_).ok());  // grace over: looked up again
  EXPECT_GT(dns_.Queries(), after_failure);

  // Without a grace period the failure is returned at once.
  ResetDynamicCachesForTest();
  auto n = SRV("api", "tcp", "example.internal");
  ASSERT_FALSE(n->Provision(quarn::Context()));
  got = n->GetUpstreamDials(req_);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().Message().find("server misbehaving"), std::string::npos);

  // With a grace period and no earlier answer: an empty list, no error.
  auto g = SRV("api", "tcp", "example.internal");
  // The failure just before stored nothing, because that source has no grace period, so this one
  // really starts without an entry.
  g->GracePeriod = quarn::Duration(std::chrono::seconds(30));
  ASSERT_FALSE(g->Provision(quarn::Context()));
  got = g->GetUpstreamDials(req_);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
}

// Checks for each choice of families the network name, the start of the cache key and the
// addresses returned. Both families set to false gives the same result as none set.
TEST_F(DynamicUpstreamsTest, AVersionsAndKeys) {
  struct Case {
    std::optional<IPVersions> versions;
    std::string network;
    Dials want;
  };
  IPVersions v4, v6, none;
  v4.IPv4 = true;
  v6.IPv6 = true;
  none.IPv4 = false;
  none.IPv6 = false;
  for (const Case& tc : std::vector<Case>{{std::nullopt, "ip", {"10.1.2.3:8080", "[2001:db8::1]:8080"}},
                                          {v4, "ip4", {"10.1.2.3:8080"}},
                                          {v6, "ip6", {"[2001:db8::1]:8080"}},
                                          {none, "ip", {"10.1.2.3:8080", "[2001:db8::1]:8080"}}}) {
    ResetDynamicCachesForTest();
    auto a = A("backend.internal", "8080");
    a->Versions = tc.versions;
    ASSERT_FALSE(a->Provision(quarn::Context()));
    EXPECT_EQ(ResolveIPVersion(a->Versions ? &*a->Versions : nullptr), tc.network);
    // Only the start is compared, because the resolver's address follows the NUL byte and the test
    // server's address is not fixed here.
    EXPECT_TRUE(a->CacheKey(req_).starts_with("backend.internal:8080" + tc.network + std::string(1, '\0')));
    auto got = a->GetUpstreamDials(req_);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, tc.want);
  }
  // An IPv6 literal as the name: it gets brackets in String(), in the key and in the dial address.
  // The test server has no record for it, so the expected answer is the literal itself.
  auto six = A("2001:db8::1", "443");
  ASSERT_FALSE(six->Provision(quarn::Context()));
  EXPECT_EQ(six->String(), "[2001:db8::1]:443");
  EXPECT_TRUE(six->CacheKey(req_).starts_with("[2001:db8::1]:443ip"));
  auto got = six->GetUpstreamDials(req_);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, Dials{"[2001:db8::1]:443"});

  // The empty port becomes 80 in Provision. The name has no records, and the failed look-up comes
  // back as an error, not as an empty list.
  auto missing = A("nothing.internal", "");
  ASSERT_FALSE(missing->Provision(quarn::Context()));
  EXPECT_EQ(missing->Port, "80");
  EXPECT_FALSE(missing->GetUpstreamDials(req_).ok());
}

// Adds 101 names to a cache that holds 100, so the last insertion has to evict one.
TEST_F(DynamicUpstreamsTest, CachesHoldAtMost100Entries) {
  for (int i = 0; i < 101; i++) dns_.Set("h" + std::to_string(i) + ".internal.", {{dns::kTypeA, DNSServer::A("10.0.0.1")}});
  std::vector<std::shared_ptr<AUpstreams>> sources;
  for (int i = 0; i < 101; i++) {
    auto a = A("h" + std::to_string(i) + ".internal", "80");
    a->Versions = IPVersions{};
    // The names have A records only, so just that family is asked for.
    a->Versions->IPv4 = true;
    a->Refresh = quarn::Duration(std::chrono::milliseconds(100));
    ASSERT_FALSE(a->Provision(quarn::Context()));
    ASSERT_TRUE(a->GetUpstreamDials(req_).ok());
    sources.push_back(a);
  }
  EXPECT_EQ(ACacheSize(), 100u);
  // Refreshing keys already there evicts nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // By now the entries are stale and are looked up again. The evicted name may be among these; its
  // return evicts another, so the size still does not pass 100.
  for (int i = 1; i < 101; i++) {
    (void)sources[static_cast<size_t>(i)]->GetUpstreamDials(req_);
  }
  EXPECT_LE(ACacheSize(), 100u);
}

// Eight threads ask for a name that is not cached. Each one leads the look-up, waits for it or
// finds its stored answer, depending on timing, and in all three cases DNS sees a single query.
TEST_F(DynamicUpstreamsTest, ConcurrentStaleRequestsLookUpOnce) {
  auto s = SRV("api", "tcp", "example.internal");
  ASSERT_FALSE(s->Provision(quarn::Context()));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&] {
      // A request per thread, so that the threads share only the source and its cache.
      http::Request r;
      if (s->GetUpstreamDials(r).ok()) ok++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(dns_.Queries(), 1);
}

TEST_F(DynamicUpstreamsTest, SlowLookupDoesNotHoldOtherKeys) {
  // A fresh entry of one name is served while another name's look-up waits
  // on a server that does not answer.
  auto fresh = A("backend.internal", "80");
  ASSERT_FALSE(fresh->Provision(quarn::Context()));
  ASSERT_TRUE(fresh->GetUpstreamDials(req_).ok());

  DNSServer silent;
  silent.SetMode(DNSServer::Mode::kSilent);
  auto slow = A("slow.internal", "80");
  slow->Resolver->Addresses = {silent.Address()};
  ASSERT_FALSE(slow->Provision(quarn::Context()));
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::thread t([&, ctx = ctx] {
    http::Request r;
    r.ctx = ctx;
    (void)slow->GetUpstreamDials(r);
  });
  // Time for the other thread to reach the silent server; this is the SRV test repeated for the
  // separate address cache.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto t0 = std::chrono::steady_clock::now();
  auto got = fresh->GetUpstreamDials(req_);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(got.ok());
  // The limit is far above the cost of a cache read and only has to tell it from waiting on the
  // silent server.
  EXPECT_LT(took, std::chrono::seconds(1));
  // The stuck look-up ends with its request.
  cancel();
  t.join();
}

// A server that does not answer must not hold a request after it is cancelled. The source has no
// grace period, so the cancellation comes back as the error itself.
TEST_F(DynamicUpstreamsTest, LookupEndsWithTheRequest) {
  DNSServer silent;
  silent.SetMode(DNSServer::Mode::kSilent);
  auto slow = SRV("api", "tcp", "example.internal");
  slow->Resolver->Addresses = {silent.Address()};
  ASSERT_FALSE(slow->Provision(quarn::Context()));
  auto [ctx, cancel] = context::WithCancel(context::Background());
  http::Request r;
  r.ctx = ctx;
  // Cancels from another thread, because the main thread is blocked in the look-up by then.
  std::thread c([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto got = slow->GetUpstreamDials(r);
  c.join();
  ASSERT_FALSE(got.ok());
  // Looks for the cancellation anywhere in the error's chain, so it may be wrapped.
  EXPECT_TRUE(errors::Is(got.error(), context::Canceled())) << got.error().Message();
  // Allows plenty of slack over the 100 ms before the cancel, while still catching a look-up that
  // ignores it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

// Answers with a set result and needs no DNS or cache, so the joining of sources can be tested
// alone.
class FixedSource final : public DynamicSource {
 public:
  explicit FixedSource(Result<Dials> r) : r_(std::move(r)) {}
  Result<Dials> GetUpstreamDials(http::Request&) override { return r_; }

 private:
  Result<Dials> r_;
};

TEST_F(DynamicUpstreamsTest, MultiConcatenatesInOrder) {
  MultiUpstreams m;
  // With no raw sources, Provision only sets the logger, which the failing and the empty source
  // below need. The sources are put in directly afterwards.
  ASSERT_FALSE(m.Provision(quarn::Context()));
  // One source fails, one is empty and two give addresses. The first and third are skipped, and
  // the rest keep their order.
  m.sources = {std::make_shared<FixedSource>(errors::New("boom")),
               std::make_shared<FixedSource>(Dials{"a:1", "b:2"}), std::make_shared<FixedSource>(Dials{}),
               std::make_shared<FixedSource>(Dials{"c:3", "d:4"})};
  auto got = m.GetUpstreamDials(req_);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (Dials{"a:1", "b:2", "c:3", "d:4"}));

  auto [ctx, cancel] = context::WithCancel(context::Background());
  // Cancelled before the call, so the check ahead of the first source returns and no source is
  // asked.
  cancel();
  http::Request done;
  done.ctx = ctx;
  got = m.GetUpstreamDials(done);
  ASSERT_FALSE(got.ok());
  // The message is the wrapping text alone and does not repeat the cause.
  EXPECT_EQ(got.error().Message(), "context canceled");
}

TEST_F(DynamicUpstreamsTest, MultiLoadsItsSourcesFromJSON) {
  // The inner "source" key chooses the module, and the other keys are that module's own fields.
  // The test server's address is spliced in so that the loaded source asks it.
  std::string js = R"({"sources":[{"source":"a","name":"backend.internal","port":"81","versions":{"ipv4":true},)"
                   R"("resolver":{"addresses":[")" + dns_.Address() + R"("]}}]})";
  auto mod = quarn::Context().LoadModuleByID("http.reverse_proxy.upstreams.multi", json::Raw(js));
  ASSERT_TRUE(mod.ok()) << mod.error().Message();
  auto m = std::dynamic_pointer_cast<MultiUpstreams>(*mod);
  ASSERT_NE(m, nullptr);
  auto got = m->GetUpstreamDials(req_);
  ASSERT_TRUE(got.ok());
  // Only IPv4 is wanted, so the name's IPv6 record is left out and one address remains.
  EXPECT_EQ(*got, Dials{"10.1.2.3:81"});
}

// The rows cover the default network and port, both given explicitly, an IPv6 server, and a range.
// The last spans two ports and is refused; its message shows the address with the default network
// filled in.
TEST(UpstreamResolver, ParseAddresses) {
  struct Case {
    std::string addr;
    // An empty error means that the address must parse; otherwise the whole message has to match.
    std::string network, hostport, error;
  };
  for (const Case& tc : std::vector<Case>{
           {"10.0.0.53", "udp", "10.0.0.53:53", ""},
           {"tcp/10.0.0.53:5353", "tcp", "10.0.0.53:5353", ""},
           {"[::1]:5300", "udp", "[::1]:5300", ""},
           {"10.0.0.53:53-54", "", "", "resolver address must have exactly one address; cannot call udp/10.0.0.53:53-54"},
       }) {
    UpstreamResolver r;
    r.Addresses = {tc.addr};
    Error e = r.ParseAddresses();
    if (!tc.error.empty()) {
      EXPECT_EQ(e.Message(), tc.error);
      continue;
    }
    ASSERT_FALSE(e) << e.Message();
    ASSERT_EQ(r.Parsed().size(), 1u);
    EXPECT_EQ(r.Parsed()[0].Network, tc.network);
    EXPECT_EQ(r.Parsed()[0].JoinHostPort(0), tc.hostport);
  }
}

// ---- Quarnfile ----

template <class M>
std::pair<std::string, std::string> Parse(const std::string& text) {
  // Gives the JSON first and the error message second, one of them empty. The text is only read,
  // not provisioned, so defaults such as the one-minute refresh do not show up in the JSON.
  auto toks = quarnfile::Tokenize(text, "Quarnfile");
  if (!toks.ok()) return {"", toks.error().Message()};
  quarnfile::Dispenser d(*toks);
  M m;
  Error e = m.UnmarshalQuarnfile(d);
  if (e) return {"", e.Message()};
  auto js = json::Marshal(m);
  return {js.ok() ? *js : js.error().Message(), ""};
}

TEST(DynamicUpstreamsQuarnfile, Sources) {
  struct Case {
    std::string source;
    std::string text;
    std::string json;
    std::string error;  // a part of the message
  };
  // Durations appear as nanoseconds, so 30s becomes 30000000000. Keys follow the order in which
  // the type declares its fields, not the order of the options in the text. In the multi row, each
  // source carries its module name under "source".
  for (const Case& tc : std::vector<Case>{
           {"srv", "srv api.internal", R"({"name":"api.internal"})", ""},
           {"srv",
            "srv {\n service api\n proto tcp\n name x.internal\n refresh 30s\n resolvers 10.0.0.1 tcp/10.0.0.2:53\n"
            " dial_timeout 2s\n dial_fallback_delay 300ms\n grace_period 1m\n}",
            R"({"service":"api","proto":"tcp","name":"x.internal","refresh":30000000000,"grace_period":60000000000,)"
            R"("resolver":{"addresses":["10.0.0.1","tcp/10.0.0.2:53"]},"dial_timeout":2000000000,)"
            R"("dial_fallback_delay":300000000})",
            ""},
           {"srv", "srv a.internal {\n name b.internal\n}", "", "srv name has already been specified"},
           {"srv", "srv a b", "", "wrong argument count"},
           {"srv", "srv {\n refresh 1x\n}", "", "parsing refresh interval duration"},
           {"srv", "srv {\n dial_timeout nope\n}", "", "bad timeout value 'nope'"},
           {"srv", "srv {\n grace_period nope\n}", "", "bad grace period value 'nope'"},
           {"srv", "srv {\n resolvers\n}", "", "must specify at least one resolver address"},
           {"srv", "srv {\n bogus\n}", "", "unrecognized srv option 'bogus'"},
           {"a", "a backend 8080 {\n versions ipv4\n}",
            R"({"name":"backend","port":"8080","versions":{"ipv4":true}})", ""},
           {"a", "a n 80 extra", "", "wrong argument count"},
           {"a", "a {\n versions ipv5\n}", "", "unsupported version: 'ipv5'"},
           {"a", "a {\n versions\n}", "", "must specify at least one version"},
           {"a", "a x {\n name y\n}", "", "a name has already been specified"},
           {"a", "a {\n weird\n}", "", "unrecognized a option 'weird'"},
           {"multi", "multi {\n srv api.internal\n a backend 81\n}",
            R"({"sources":[{"name":"api.internal","source":"srv"},{"name":"backend","port":"81","source":"a"}]})", ""},
           {"multi", "multi x", "", "wrong argument count"},
           {"multi", "multi {\n nosuch\n}", "", "http.reverse_proxy.upstreams.nosuch"},
       }) {
    // The type to parse is a template argument, so the row's source name has to be mapped to it
    // here.
    std::pair<std::string, std::string> got;
    if (tc.source == "srv") got = Parse<SRVUpstreams>(tc.text);
    if (tc.source == "a") got = Parse<AUpstreams>(tc.text);
    if (tc.source == "multi") got = Parse<MultiUpstreams>(tc.text);
    if (tc.error.empty()) {
      EXPECT_EQ(got.second, "") << tc.text;
      EXPECT_EQ(got.first, tc.json) << tc.text;
    } else {
      // A partial match, since the reader may add more text around the message.
      EXPECT_NE(got.second.find(tc.error), std::string::npos) << tc.text << " -> " << got.second;
    }
  }
}

}  // namespace
}  // namespace reverseproxy

namespace reverseproxy {
namespace {

// The sources against dnsmasq serving SRV and address records on loopback.
TEST(DynamicUpstreamsDnsmasq, SRVAndA) {
  const char* bin = "/usr/sbin/dnsmasq";
  if (access(bin, X_OK) != 0) GTEST_SKIP() << "dnsmasq not installed";
  // This test does not use the fixture, so it clears the caches itself, here and at the end.
  ResetDynamicCachesForTest();
  // Port 0 makes the system pick a free port. The listener is closed again before the fork so that
  // dnsmasq can bind that number.
  auto l = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::string port = (*l)->Addr().String().substr((*l)->Addr().String().rfind(':') + 1);
  (void)(*l)->Close();
  // Keeps dnsmasq running as the user who runs the test, whether or not that is root.
  std::string user = geteuid() == 0 ? "--user=root" : "--user=" + std::to_string(geteuid());
  pid_t pid = fork();
  if (pid == 0) {
    std::string port_arg = "--port=" + port;
    // The process stays in the foreground, so pid remains the one to stop. It reads no
    // configuration, hosts or resolver file and answers from the records given here. The SRV
    // fields are target, port, priority and weight.
    execl(bin, bin, "--no-daemon", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--bind-interfaces",
          "--listen-address=127.0.0.1", port_arg.c_str(), user.c_str(), "--pid-file=",
          "--srv-host=_api._tcp.example.internal,node1.example.internal,8080,1,10",
          "--srv-host=_api._tcp.example.internal,node2.example.internal,8081,2,10",
          "--host-record=backend.internal,10.1.2.3,2001:db8::1", static_cast<char*>(nullptr));
    // Reached only when execl fails. The child leaves at once, without running the rest of the
    // test or the parent's exit handlers.
    _exit(127);
  }
  // A failed ASSERT returns early, so the stopping is left to a destructor. Waiting after the
  // signal reaps the child.
  struct Stop {
    pid_t pid;
    ~Stop() {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  } stop{pid};

  auto s = std::make_shared<SRVUpstreams>();
  s->Service = "api";
  s->Proto = "tcp";
  s->Name = "example.internal";
  s->Resolver = UpstreamResolver{};
  s->Resolver->Addresses = {"127.0.0.1:" + port};
  ASSERT_FALSE(s->Provision(quarn::Context()));
  http::Request r;
  Result<Dials> got = errors::New("not asked");
  // Up to 50 tries with 100 ms between them, about five seconds. Failures are not cached without a
  // grace period, so each try asks again.
  for (int i = 0; i < 50; i++) {  // until dnsmasq answers
    got = s->GetUpstreamDials(r);
    if (got.ok()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // The order follows priority: node1 has 1 and node2 has 2.
  EXPECT_EQ(*got, (Dials{"node1.example.internal.:8080", "node2.example.internal.:8081"}));

  auto a = std::make_shared<AUpstreams>();
  a->Name = "backend.internal";
  a->Port = "9000";
  a->Resolver = UpstreamResolver{};
  // The prefix replaces the default udp, so this look-up covers the other transport on the same
  // port.
  a->Resolver->Addresses = {"tcp/127.0.0.1:" + port};  // over TCP this time
  ASSERT_FALSE(a->Provision(quarn::Context()));
  got = a->GetUpstreamDials(r);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, (Dials{"10.1.2.3:9000", "[2001:db8::1]:9000"}));
  ResetDynamicCachesForTest();
}

}  // namespace
}  // namespace reverseproxy
