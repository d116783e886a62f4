#include "vantle/ocsp.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/net/conn.h"
#include "platform/testsupport/command.h"
#include "vantle/async.h"
#include "vantle/keys.h"
#include "vantle/vantle_test_support.h"

namespace vantle {
namespace {

using timeutil::Hour;
constexpr timeutil::Duration kDay = timeutil::Hour * 24;

// `openssl ocsp` answering for a test CA on loopback, one good and one revoked leaf.
struct OCSPResponder : ::testing::Test {
  testkit::TestCA ca, other_ca;
  testsupport::TempDir tmp{"vantle-ocsp"};  // removed after the responder has stopped
  std::string dir = tmp.path();
  int port = 0;
  testsupport::ChildProcess responder;
  testkit::TestCA::Issued good, revoked;

  void SetUp() override {
    port = testsupport::FreeLoopbackPort();
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    const timeutil::Time now = timeutil::Time::Now();
    good = ca.Issue({"DNS:good.test"}, "good.test", now.Add(-Hour), kDay, url, 0x1001);
    revoked = ca.Issue({"DNS:revoked.test"}, "revoked.test", now.Add(-Hour), kDay, url, 0x1002);
    std::ofstream(dir + "/ca.pem") << ca.CertPEM();
    std::ofstream(dir + "/ca.key") << ca.KeyPEM();
    const std::string exp = now.Add(kDay).UTC().Format("060102150405Z");
    const std::string rev = now.Add(-Hour / 2).UTC().Format("060102150405Z");
    std::ofstream(dir + "/index.txt") << "V\t" << exp << "\t\t1001\tunknown\t/CN=good.test\n"
                                      << "R\t" << exp << "\t" << rev << "\t1002\tunknown\t/CN=revoked.test\n";
    ASSERT_TRUE(responder.Start({"/usr/bin/openssl", "ocsp", "-index", dir + "/index.txt", "-port",
                                 std::to_string(port), "-rsigner", dir + "/ca.pem", "-rkey",
                                 dir + "/ca.key", "-CA", dir + "/ca.pem", "-ndays", "1"},
                                {}, dir + "/ocsp.log"));
  }
  void TearDown() override {
    responder.Stop();
  }
  // Staples through the responder, waiting for it to come up.
  Error Staple(testkit::Harness& h, Certificate& c, const std::string& pem) {
    Error err;
    for (int i = 0; i < 100; i++) {
      err = stapleOCSP(context::Background(), *h.cfg, h.cfg->certStorage(), c, pem);
      if (!err || err.Message().find("making OCSP request") == std::string::npos) return err;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return err;
  }
};

TEST_F(OCSPResponder, GoodStatusIsStapledAndShownToClients) {
  testkit::Harness h(Config{});
  Certificate c = *makeCertificate(good.chain_pem, good.key_pem);
  Error serr = Staple(h, c, good.chain_pem);
  ASSERT_FALSE(serr) << serr.Message() << testsupport::CommandOutput("cat " + dir + "/ocsp.log");
  ASSERT_TRUE(c.ocsp);
  EXPECT_EQ(c.ocsp->status, OCSPStatus::kGood);
  EXPECT_FALSE(c.tls.ocsp_staple.empty());
  // Loading the PEM staples it too, and the handshake carries it.
  ASSERT_TRUE(h.cfg->CacheUnmanagedCertificatePEMBytes(context::Background(), good.chain_pem, good.key_pem, {}).ok());
  testkit::HandshakeServer server(h.cfg->TLSConfig());
  const std::string out = testsupport::CommandOutput(
      "echo | timeout 20 openssl s_client -status -connect 127.0.0.1:" + std::to_string(server.Port()) +
      " -servername good.test 2>/dev/null");
  EXPECT_NE(out.find("OCSP Response Status: successful"), std::string::npos) << out;
  EXPECT_NE(out.find("Cert Status: good"), std::string::npos) << out;
}

TEST_F(OCSPResponder, RevokedStatusIsRecordedNotStapled) {
  testkit::Harness h(Config{});
  Certificate c = *makeCertificate(revoked.chain_pem, revoked.key_pem);
  ASSERT_FALSE(Staple(h, c, revoked.chain_pem));
  ASSERT_TRUE(c.ocsp);
  EXPECT_EQ(c.ocsp->status, OCSPStatus::kRevoked);
  EXPECT_TRUE(c.tls.ocsp_staple.empty());
}

// A response must answer for this very certificate and be signed by its issuer, also
// when it comes from storage.
TEST_F(OCSPResponder, ResponsesAreBoundToTheCertificateAndItsIssuer) {
  testkit::Harness h(Config{});
  Certificate g = *makeCertificate(good.chain_pem, good.key_pem);
  Certificate r = *makeCertificate(revoked.chain_pem, revoked.key_pem);
  ASSERT_FALSE(Staple(h, r, revoked.chain_pem));
  const std::string revoked_der = r.ocsp->der;
  X509Ptr issuer = ParseDER(g.tls.Chain()[1]);

  auto foreign = ParseOCSPResponse(revoked_der, g.leaf, issuer);
  ASSERT_FALSE(foreign.ok());
  EXPECT_NE(foreign.error().Message().find("CertID"), std::string::npos) << foreign.error().Message();
  auto forged = ParseOCSPResponse(revoked_der, r.leaf, other_ca.Cert());
  ASSERT_FALSE(forged.ok());
  EXPECT_NE(forged.error().Message().find("signature"), std::string::npos) << forged.error().Message();

  // Another certificate's "revoked" response planted under this one's storage key is
  // not believed: the staple is fetched again and says good.
  const std::string key = KeyBuilder{}.OCSPStaple(g.Names, good.chain_pem);
  ASSERT_FALSE(h.cfg->Storage->Store(context::Background(), key, revoked_der));
  ASSERT_FALSE(Staple(h, g, good.chain_pem));
  EXPECT_EQ(g.ocsp->status, OCSPStatus::kGood);
}

TEST_F(OCSPResponder, RevokedManagedCertificateIsRenewedByMaintenance) {
  auto clock = std::shared_ptr<Clock>(zorvex::acme::SystemClock());
  auto issuer = std::make_shared<testkit::LocalIssuer>(ca, "local-ca", clock, kDay * 90);
  Config s;
  s.Issuers = std::vector<std::shared_ptr<Issuer>>{issuer};
  std::atomic<int> revoked_events{0};
  s.OnEvent = [&](const context::Context&, const std::string& name, const EventPayload&) -> Error {
    if (name == "cert_ocsp_revoked") revoked_events++;
    return {};
  };
  testkit::Harness h(s);
  auto ctx = context::Background();
  CertificateResource res;
  res.SANs = {"revoked.test"};
  res.CertificatePEM = revoked.chain_pem;
  res.PrivateKeyPEM = revoked.key_pem;
  ASSERT_FALSE(h.cfg->saveCertResource(ctx, *issuer, res));
  Certificate probe = *makeCertificate(revoked.chain_pem, revoked.key_pem);
  ASSERT_FALSE(Staple(h, probe, revoked.chain_pem));  // waits for the responder
  auto cached = h.cfg->CacheManagedCertificate(ctx, "revoked.test");
  ASSERT_TRUE(cached.ok()) << cached.error().Message();
  ASSERT_TRUE(cached->ocsp);
  h.cache->updateOCSPStaples(ctx);
  ASSERT_TRUE(jobs().Wait(testkit::kJobsWait)) << "background jobs still queued or running";
  EXPECT_EQ(revoked_events.load(), 1);
  EXPECT_EQ(issuer->calls.load(), 1);
  auto now_cached = h.cache->getAllMatchingCerts("revoked.test");
  ASSERT_EQ(now_cached.size(), 1u);
  EXPECT_NE(now_cached[0].hash, cached->hash);
}

// A responder that takes the connection and never answers: the fetch ends at its
// overall time-out, and at once when the operation's context is already done.
TEST(OCSP, SilentResponderEndsAtTheTimeoutAndWithTheContext) {
  auto silent = *net::Listen("tcp", "127.0.0.1:0");
  const std::string url = "http://" + silent->Addr().String();
  testkit::TestCA ca;
  auto issued = ca.Issue({"DNS:slow.test"}, "", timeutil::Time::Now(), kDay, url);
  Config s;
  s.OCSP.Timeout = timeutil::Millisecond * 300;
  testkit::Harness h(s);
  Certificate c = *makeCertificate(issued.chain_pem, issued.key_pem);
  Error err = stapleOCSP(context::Background(), *h.cfg, h.cfg->certStorage(), c, issued.chain_pem);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("making OCSP request"), std::string::npos) << err.Message();

  h.cfg->OCSP.Timeout = timeutil::Hour;
  auto [ctx, cancel] = context::WithCancel(context::Background());
  cancel();
  err = stapleOCSP(ctx, *h.cfg, h.cfg->certStorage(), c, issued.chain_pem);
  ASSERT_TRUE(err);
  EXPECT_FALSE(c.ocsp);
}

TEST(OCSP, NoResponderNamedInTheCertificate) {
  testkit::TestCA ca;
  auto issued = ca.Issue({"DNS:plain.test"}, "", timeutil::Time::Now(), kDay);
  testkit::Harness h(Config{});
  Certificate c = *makeCertificate(issued.chain_pem, issued.key_pem);
  EXPECT_TRUE(errors::Is(stapleOCSP(context::Background(), *h.cfg, h.cfg->certStorage(), c, issued.chain_pem),
                         ErrNoOCSPServer()));
}

}  // namespace
}  // namespace vantle
