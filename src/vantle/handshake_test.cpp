/*
 * Checks certificate choice, on-demand issuance and renewal by running handshakes against a
 * Harness, which supplies a Config and its cache. Choice is tested over real connections with
 * outside clients, using unmanaged certificates from a test CA. Issuance and renewal use a
 * LocalIssuer whose call counter shows how often a certificate was really made. Where an error or
 * an exact certificate matters, tests call GetCertificate directly, since a client sees only that
 * the handshake failed.
 */
#include "vantle/handshake.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/testsupport/command.h"
#include "vantle/async.h"
#include "vantle/vantle_test_support.h"

namespace vantle {
namespace {

using timeutil::Hour;
constexpr timeutil::Duration kDay = timeutil::Hour * 24;

// Each test gets its own fixture, and so its own CA.
struct HandshakeTest : ::testing::Test {
  testkit::TestCA ca;
  // Caches an unmanaged certificate, which handshakes serve without renewal checks. It starts an
  // hour ago and lasts a day, so it is valid on the real clock. ASSERT_TRUE needs a void function
  // and leaves only this helper, so the calling test carries on after a failure.
  void Cache(testkit::Harness& h, const std::string& san) {
    auto issued = ca.Issue({"DNS:" + san}, san, timeutil::Time::Now().Add(-Hour), kDay);
    ASSERT_TRUE(h.cfg->CacheUnmanagedCertificatePEMBytes(context::Background(), issued.chain_pem, issued.key_pem, {}).ok());
  }
  // Default and fallback have different names so that the tests can tell which of the two rules
  // picked the certificate. Stapling is off, so caching these certificates needs no OCSP
  // responder.
  Config Selection() {
    Config s;
    s.DefaultServerName = "default.test";
    s.FallbackServerName = "fallback.test";
    s.OCSP.DisableStapling = true;
    return s;
  }
  void CacheAll(testkit::Harness& h) {
    for (const char* n : {"exact.test", "*.wild.test", "default.test", "fallback.test"}) Cache(h, n);
  }
};

const struct {
  const char* sni;
  const char* want;
} kSelection[] = {
    {"exact.test", "exact.test"},
    {"EXACT.test", "exact.test"},
    {"shop.wild.test", "*.wild.test"},
    {"", "default.test"},
    {"unknown.test", "fallback.test"},
    {"a.shop.wild.test", "fallback.test"},
};

TEST_F(HandshakeTest, OpenSSLClientGetsExactWildcardDefaultAndFallback) {
  testkit::Harness h(Selection());
  CacheAll(h);
  testkit::HandshakeServer server(h.cfg->TLSConfig());
  for (const auto& c : kSelection) {
    EXPECT_EQ(testkit::PeerNames(server.Port(), c.sni), std::string("DNS:") + c.want) << c.sni;
  }
}

// Repeats the table with other TLS stacks, as the choice depends in part on what the client says
// it supports.
TEST_F(HandshakeTest, CurlAndGnuTLSClientsGetTheSameChoice) {
  testkit::Harness h(Selection());
  CacheAll(h);
  auto tc = h.cfg->TLSConfig();
  tc->next_protos.push_back("http/1.1");  // as a server would add its own protocols
  testkit::HandshakeServer server(tc);
  const std::string port = std::to_string(server.Port());
  for (const auto& c : kSelection) {
    // The server name is taken from the URL here, so the row without one can't be tested. The
    // mixed-case row is skipped too, which leaves four of the six.
    if (std::string(c.sni).empty() || std::string(c.sni) != NormalizedName(c.sni)) continue;
    // --resolve sends the test name to the local server while the URL still sets the server name,
    // so no DNS is needed. -k accepts the test CA, and the subject is read from the verbose
    // output.
    const std::string curl = testsupport::CommandOutput("timeout 20 curl -vsk --resolve " + std::string(c.sni) + ":" +
                                                        port + ":127.0.0.1 https://" + c.sni + ":" + port +
                                                        "/ 2>&1 | grep 'subject:'");
    EXPECT_NE(curl.find(std::string("CN=") + c.want), std::string::npos) << c.sni << ": " << curl;
  }
  // The curl checks have already run by now, so a missing gnutls-cli skips just the second half,
  // although the test is reported as skipped.
  if (::access("/usr/bin/gnutls-cli", X_OK) != 0) GTEST_SKIP() << "gnutls-cli is not installed";
  for (const auto& c : kSelection) {
    if (std::string(c.sni).empty() || std::string(c.sni) != NormalizedName(c.sni)) continue;
    const std::string out = testsupport::CommandOutput("timeout 20 gnutls-cli --insecure --sni-hostname=" +
                                                       std::string(c.sni) + " -p " + port +
                                                       " 127.0.0.1 </dev/null 2>&1 | grep 'subject'");
    EXPECT_NE(out.find(std::string("CN=") + c.want), std::string::npos) << c.sni << ": " << out;
  }
}

// With one unrelated certificate, no default, no fallback and no on-demand set, each stage of the
// lookup comes up empty. The lone cached certificate must not be served merely because it is the
// only one.
TEST_F(HandshakeTest, NothingToPresentFailsTheHandshake) {
  Config s;
  s.OCSP.DisableStapling = true;
  testkit::Harness h(s);
  Cache(h, "only.test");
  testkit::HandshakeServer server(h.cfg->TLSConfig());
  EXPECT_EQ(testkit::PeerNames(server.Port(), "other.test").find("DNS:"), std::string::npos);
  // The direct call shows which error ended the handshake, which the client's view can't.
  tls::ClientHelloInfo hello;
  hello.server_name = "other.test";
  auto got = h.cfg->GetCertificate(hello);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(errors::Is(got.error(), ErrNoCertificate()));
}

// Fifty handshakes for one new name wait for one issuance, while handshakes for
// other names go on.
TEST_F(HandshakeTest, OnDemandIssuesOnceForParallelHandshakes) {
  auto clock = std::shared_ptr<Clock>(zorvex::acme::SystemClock());
  auto issuer = std::make_shared<testkit::LocalIssuer>(ca, "local-ca", clock, kDay * 90);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<void> entered;
  std::atomic<bool> first{true};
  issuer->before_issue = [&] {
    // set_value throws if called twice, so only the first issuance may signal. The gate is a
    // shared future, so a wrongly started second issuance would block as well and show up in the
    // call count.
    if (first.exchange(false)) entered.set_value();
    gate.wait();
  };
  Config s;
  s.OCSP.DisableStapling = true;
  s.Issuers = std::vector<std::shared_ptr<Issuer>>{issuer};
  s.OnDemand = std::make_shared<OnDemandConfig>();
  // A decision function replaces the allowed list, so on.demand.test passes without having been
  // managed first.
  s.OnDemand->DecisionFunc = [](const context::Context&, const std::string& name) -> Error {
    return name.ends_with(".demand.test") ? Error() : errors::New("not ours");
  };
  testkit::Harness h(s);
  Cache(h, "exact.test");
  testkit::HandshakeServer server(h.cfg->TLSConfig());

  std::vector<std::future<std::string>> handshakes;
  for (int i = 0; i < 50; i++) {
    handshakes.push_back(std::async(std::launch::async, [&] { return testkit::PeerNames(server.Port(), "on.demand.test"); }));
  }
  // Waits until an issuance has really begun; without this the next check could run before
  // anything is stuck and prove nothing.
  entered.get_future().wait();
  // The issuance is stuck; another name's handshake still completes.
  EXPECT_EQ(testkit::PeerNames(server.Port(), "exact.test"), "DNS:exact.test");
  // Handshakes that reach the lookup only after this point find the certificate in the cache, so
  // the count stays at one however the threads are scheduled.
  release.set_value();
  for (auto& f : handshakes) EXPECT_EQ(f.get(), "DNS:on.demand.test");
  EXPECT_EQ(issuer->calls.load(), 1);
  // A name the decision refuses gets nothing.
  EXPECT_EQ(testkit::PeerNames(server.Port(), "refused.test").find("DNS:"), std::string::npos);
  EXPECT_EQ(issuer->calls.load(), 1);
}

// No decision function is set, so permission comes from the list of managed names.
TEST_F(HandshakeTest, FailedIssuanceIsReportedToEveryWaiter) {
  auto clock = std::shared_ptr<Clock>(zorvex::acme::SystemClock());
  auto issuer = std::make_shared<testkit::LocalIssuer>(ca, "local-ca", clock, kDay * 90);
  issuer->fail = true;
  Config s;
  s.OCSP.DisableStapling = true;
  s.Issuers = std::vector<std::shared_ptr<Issuer>>{issuer};
  s.OnDemand = std::make_shared<OnDemandConfig>();
  testkit::Harness h(s);
  // Managing a name with on-demand set only allows it.
  ASSERT_FALSE(h.cfg->ManageSync(context::Background(), {"  Allowed.Demand.TEST "}));
  // The untidy name given to ManageSync must end up normalized, or the handshakes for
  // allowed.demand.test below would be refused and show a different error.
  EXPECT_EQ(issuer->calls.load(), 0);
  tls::ClientHelloInfo hello;
  hello.server_name = "allowed.demand.test";
  std::vector<std::future<Result<tls::Certificate>>> waits;
  // How many issuances run isn't checked: a caller that arrives after a failed attempt has left
  // the table starts one of its own, and must see the same message.
  for (int i = 0; i < 5; i++) {
    waits.push_back(std::async(std::launch::async, [&] { return h.cfg->GetCertificate(hello); }));
  }
  for (auto& w : waits) {
    auto r = w.get();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find("local issuer refuses"), std::string::npos) << r.error().Message();
  }
  // The threads share hello by reference, so it may change only after all the futures have been
  // collected. This name was never managed and is refused.
  hello.server_name = "other.demand.test";
  EXPECT_FALSE(h.cfg->GetCertificate(hello).ok());
}

// A managed certificate found due at a handshake: inside its window it is served while
// a background renewal replaces it; once expired it is renewed before the answer.
TEST_F(HandshakeTest, DueCertificatesAreRenewedFromTheHandshake) {
  auto clock = std::make_shared<testkit::FakeClock>(timeutil::Time::Date(2026, 7, 1, 0, 0, 0, 0));
  // Certificates last nine days on the fake clock, which both issuer and Harness use, so the test
  // controls when one falls due or expires.
  auto issuer = std::make_shared<testkit::LocalIssuer>(ca, "local-ca", clock, kDay * 9);
  Config s;
  s.OCSP.DisableStapling = true;
  s.Issuers = std::vector<std::shared_ptr<Issuer>>{issuer};
  testkit::Harness h(s, clock);
  ASSERT_FALSE(h.cfg->ManageSync(context::Background(), {"due.test"}));
  const std::string first = h.cache->getAllMatchingCerts("due.test")[0].hash;
  tls::ClientHelloInfo hello;
  hello.server_name = "due.test";

  // Seven of nine days are gone: two remain, so the certificate is due but still valid, and the
  // handshake need not wait.
  clock->Advance(kDay * 7);
  auto served = h.cfg->GetCertificate(hello);
  ASSERT_TRUE(served.ok()) << served.error().Message();
  EXPECT_EQ(hashCertificateChain(served->Chain()), first);  // the old one, at once
  // The cache holds the new certificate only once the job has finished, so the count and hash
  // can't be read earlier.
  ASSERT_TRUE(jobs().Wait(testkit::kJobsWait)) << "background jobs still queued or running";
  EXPECT_EQ(issuer->calls.load(), 2);
  const std::string second = h.cache->getAllMatchingCerts("due.test")[0].hash;
  EXPECT_NE(second, first);

  // This makes day 17. The second certificate dates from day 7 and ended on day 16, so the
  // handshake itself must renew it, and no wait for jobs is needed before the checks.
  clock->Advance(kDay * 10);
  served = h.cfg->GetCertificate(hello);
  ASSERT_TRUE(served.ok()) << served.error().Message();
  EXPECT_EQ(issuer->calls.load(), 3);
  EXPECT_NE(hashCertificateChain(served->Chain()), second);
  EXPECT_EQ(hashCertificateChain(served->Chain()), h.cache->getAllMatchingCerts("due.test")[0].hash);
}

}  // namespace
}  // namespace vantle
