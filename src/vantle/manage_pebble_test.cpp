// Obtaining, renewing, revoking and managing names against pebble on loopback.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "platform/testsupport/command.h"
#include "vantle/async.h"
#include "vantle/keys.h"
#include "vantle/vantle_test_support.h"

namespace vantle {
namespace {

using testsupport::Pebble;
using testsupport::PebbleOptions;
constexpr timeutil::Duration kDay = timeutil::Hour * 24;

// A macro and not a function, because GTEST_SKIP and ASSERT_TRUE return from the function they
// stand in, and here that has to be the test itself. The do/while(0) makes it a single statement
// that takes a semicolon.
#define START_PEBBLE(p, opts)                                                \
  do {                                                                       \
    if (!testsupport::PebbleInstalled()) GTEST_SKIP() << "pebble is not installed"; \
    ASSERT_TRUE((p).Start(opts)) << (p).Log();                               \
  } while (0)

// The HTTP solver exists before pebble starts, because its port goes into pebble's options. Each
// test gets its own solver and its own pebble.
struct PebbleManage : ::testing::Test {
  std::shared_ptr<zorvex::testkit::HTTP01Solver> http = std::make_shared<zorvex::testkit::HTTP01Solver>();
  Pebble pebble;
  Config Settings(const std::shared_ptr<Issuer>& issuer) {
    Config s;
    s.Issuers = std::vector<std::shared_ptr<Issuer>>{issuer};
    // Stapling is off so that these tests do not depend on an OCSP responder.
    s.OCSP.DisableStapling = true;
    return s;
  }
};

TEST_F(PebbleManage, ManageSyncObtainsIntoStorageAndCache) {
  PebbleOptions opts;
  opts.http_port = http->Port();
  START_PEBBLE(pebble, opts);
  auto issuer = std::make_shared<testkit::PebbleIssuer>(pebble, http);
  testkit::Harness h(Settings(issuer));
  auto ctx = context::Background();
  // The mixed case is deliberate: folder, file names and cache lookup below all expect
  // "managed.example".
  ASSERT_FALSE(h.cfg->ManageSync(ctx, {"Managed.Example"})) << pebble.Log();
  const std::string folder = h.dir + "/certificates/" + Safe(issuer->IssuerKey()) + "/managed.example/";
  for (const char* ext : {".crt", ".key", ".json"}) {
    EXPECT_TRUE(std::filesystem::exists(folder + "managed.example" + ext)) << folder << ext;
  }
  auto certs = h.cache->getAllMatchingCerts("managed.example");
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_TRUE(certs[0].managed);
  EXPECT_EQ(certs[0].issuerKey, issuer->IssuerKey());
  auto res = h.cfg->loadCertResourceAnyIssuer(ctx, "managed.example", h.cfg->certStorage());
  ASSERT_TRUE(res.ok());
  // Checks the stored chain against the root of the running pebble, not just that files were
  // written.
  EXPECT_EQ(zorvex::testkit::VerifyChain(res->CertificatePEM, pebble.Root(0), pebble.Dir()), "OK");
  auto acme = res->getACMEData();
  ASSERT_TRUE(acme.ok());
  EXPECT_FALSE(acme->url.empty());
  // Managing again touches nothing: it is cached and not due.
  ASSERT_FALSE(h.cfg->ManageSync(ctx, {"managed.example"}));
  // The counter covers the whole test, so 1 means that the second ManageSync placed no order.
  EXPECT_EQ(issuer->orders.load(), 1);
}

// Two managers that share only a storage folder: one issues, the other waits for the
// storage lock and then finds the certificate.
TEST_F(PebbleManage, TwoManagersSharingStorageIssueOnce) {
  PebbleOptions opts;
  opts.http_port = http->Port();
  START_PEBBLE(pebble, opts);
  auto issuer_a = std::make_shared<testkit::PebbleIssuer>(pebble, http);
  auto issuer_b = std::make_shared<testkit::PebbleIssuer>(pebble, http);
  testkit::Harness a(Settings(issuer_a));
  // The second harness works in the first one's folder but has its own cache and issuer, like
  // another process on the same storage.
  testkit::Harness b(Settings(issuer_b), nullptr, a.dir);
  auto ctx = context::Background();
  // The bytes C3 BC are the UTF-8 form of ü. The literal is split after them because a hex escape
  // takes as many digits as it can, and the c of "cher" would be read as one more.
  auto fa = std::async(std::launch::async, [&] { return a.cfg->ManageSync(ctx, {"shared.example", "b\xC3\xBC" "cher.example"}); });
  auto fb = std::async(std::launch::async, [&] { return b.cfg->ManageSync(ctx, {"shared.example", "b\xC3\xBC" "cher.example"}); });
  Error ea = fa.get(), eb = fb.get();
  ASSERT_FALSE(ea) << ea.Message();
  ASSERT_FALSE(eb) << eb.Message();
  // Only the sum is fixed: which manager issues which name depends on who gets the lock first, so
  // 2+0, 1+1 and 0+2 are all right.
  EXPECT_EQ(issuer_a->orders.load() + issuer_b->orders.load(), 2) << "each name once";
  EXPECT_EQ(a.cache->getAllCerts().size(), 2u);
  EXPECT_EQ(b.cache->getAllCerts().size(), 2u);
  // Equal hashes show that the manager that did not issue loaded the other's certificate.
  EXPECT_EQ(a.cache->getAllMatchingCerts("shared.example")[0].hash, b.cache->getAllMatchingCerts("shared.example")[0].hash);
}

TEST_F(PebbleManage, ForcedAndWindowRenewalsReplaceTheCachedCertificate) {
  PebbleOptions opts;
  opts.http_port = http->Port();
  START_PEBBLE(pebble, opts);
  auto issuer = std::make_shared<testkit::PebbleIssuer>(pebble, http);
  // Starts at the real time, because pebble dates its certificates by the real clock; a made-up
  // start could put them outside their validity.
  auto clock = std::make_shared<testkit::FakeClock>(timeutil::Time::Now());
  Config s = Settings(issuer);
  s.DisableARI = true;  // pebble's window would decide instead of the clock
  testkit::Harness h(s, clock);
  auto ctx = context::Background();
  ASSERT_FALSE(h.cfg->ManageSync(ctx, {"renew.example"})) << pebble.Log();
  const std::string first = h.cache->getAllMatchingCerts("renew.example")[0].hash;

  // Forced, through the job queue.
  Certificate cached = h.cache->getAllMatchingCerts("renew.example")[0];
  // The job captures locals by reference, so it has to finish before the test function returns.
  jobs().Submit(h.cfg->log(), "renew_renew.example",
                [&]() -> Error { return forceRenew(ctx, h.cfg->log(), *h.cfg, cached).error(); });
  ASSERT_TRUE(jobs().Wait(testkit::kJobsWait)) << "background jobs still queued or running";
  auto after_force = h.cache->getAllMatchingCerts("renew.example");
  // Still one entry: the new certificate took the old one's place and was not added next to it.
  ASSERT_EQ(after_force.size(), 1u);
  EXPECT_NE(after_force[0].hash, first);
  EXPECT_EQ(issuer->orders.load(), 2);

  // Inside the renewal window by the clock: the maintenance pass queues the renewal.
  const timeutil::Duration lifetime = after_force[0].Lifetime();
  // Moves to about nine tenths of the lifetime. For a lifetime of 100 hours that is 90 hours on
  // with 10 left, so the certificate is due but not yet expired.
  clock->Advance(lifetime - lifetime / 10);
  h.cache->RenewManagedCertificates(ctx);
  // The pass above only queues the renewal, so the cache may be looked at only after the queue has
  // drained.
  ASSERT_TRUE(jobs().Wait(testkit::kJobsWait)) << "background jobs still queued or running";
  auto after_window = h.cache->getAllMatchingCerts("renew.example");
  ASSERT_EQ(after_window.size(), 1u);
  EXPECT_NE(after_window[0].hash, after_force[0].hash);
  EXPECT_EQ(issuer->orders.load(), 3);
}

TEST_F(PebbleManage, RevokeCertRevokesAndDeletesAssets) {
  PebbleOptions opts;
  opts.http_port = http->Port();
  START_PEBBLE(pebble, opts);
  auto issuer = std::make_shared<testkit::PebbleIssuer>(pebble, http);
  testkit::Harness h(Settings(issuer));
  auto ctx = context::Background();
  // Obtained without managing, so the certificate is in storage when RevokeCert looks for it
  // there.
  ASSERT_FALSE(h.cfg->ObtainCertSync(ctx, "revoke.example"));
  ASSERT_FALSE(h.cfg->RevokeCert(ctx, "revoke.example", 4)) << pebble.Log();
  // Revoking removes the whole folder of the name, not just single files in it.
  EXPECT_FALSE(std::filesystem::exists(h.dir + "/certificates/" + Safe(issuer->IssuerKey()) + "/revoke.example"));
  // The CA refuses to revoke what is already revoked; a new one can be obtained.
  Error again = h.cfg->RevokeCert(ctx, "revoke.example", 4);
  // With the stored files gone, the second call ends with ErrNotExist.
  EXPECT_TRUE(errors::Is(again, ErrNotExist())) << again.Message();
}

// The parts depend on each other in a ring, which sets the order: the server needs the harness's
// TLS config, pebble needs the server's port, and the issuer needs pebble. The harness therefore
// starts without issuers and gets its issuer last.
TEST_F(PebbleManage, TLSALPNChallengeAnsweredByTheHandshakeCode) {
  auto solver = std::make_shared<testkit::ActiveChallengeSolver>();
  auto issuer_holder = std::make_shared<std::shared_ptr<Issuer>>();
  testkit::Harness h([&] {
    Config s;
    s.OCSP.DisableStapling = true;
    s.Issuers = std::vector<std::shared_ptr<Issuer>>{};
    return s;
  }());
  testkit::HandshakeServer server(h.cfg->TLSConfig());
  PebbleOptions opts;
  // Points pebble's TLS validation at the server of this test, so the challenge is answered by the
  // same code that serves normal handshakes.
  opts.tls_port = server.Port();
  START_PEBBLE(pebble, opts);
  auto issuer = std::make_shared<testkit::PebbleIssuer>(pebble, solver, "tls-alpn-01");
  // Has to be set before ObtainCertSync below, since the harness was made with an empty list.
  h.cfg->Issuers = std::vector<std::shared_ptr<Issuer>>{issuer};
  // While the challenge is up, a client offering only "acme-tls/1" gets the challenge
  // certificate with its acmeIdentifier extension.
  std::string seen;
  // Runs while the solver presents the challenge, the time when the challenge certificate can be
  // seen; after the order it is gone.
  solver->on_present = [&](const zorvex::acme::Challenge&) {
    // The echo gives s_client an input that ends, so it does not wait for more, and timeout limits
    // it to 20 seconds. The last 2>&1 puts errors of openssl x509 into seen, where a failed
    // expectation prints them.
    seen = testsupport::CommandOutput("echo | timeout 20 openssl s_client -alpn acme-tls/1 -servername alpn.example "
                                      "-connect 127.0.0.1:" + std::to_string(server.Port()) +
                                      " 2>/dev/null | openssl x509 -noout -text 2>&1");
  };
  ASSERT_FALSE(h.cfg->ObtainCertSync(context::Background(), "alpn.example")) << pebble.Log();
  EXPECT_GE(solver->presented.load(), 1);
  // This is the object identifier of the acmeIdentifier extension. It is searched by number, so an
  // openssl that prints a name for it would not match.
  EXPECT_NE(seen.find("1.3.6.1.5.5.7.1.31"), std::string::npos) << seen;
  EXPECT_NE(seen.find("DNS:alpn.example"), std::string::npos) << seen;
  // Once the order is done, the challenge must no longer be registered for the name.
  EXPECT_FALSE(GetACMEChallenge("alpn.example"));
}

}  // namespace
}  // namespace vantle
