#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "vantle/async.h"
#include "vantle/handshake.h"
#include "vantle/keys.h"
#include "vantle/vantle_test_support.h"

namespace vantle {
namespace {

using timeutil::Minute;
constexpr timeutil::Duration kDay = timeutil::Hour * 24;
const timeutil::Time T0 = timeutil::Time::Date(2026, 6, 1, 0, 0, 0, 0);

// The maintenance task's renewal tick runs on the injected clock: advancing it past
// the check interval, with the certificate inside its window, renews and replaces it.
TEST(Maintenance, RenewalTickOnTheInjectedClockAndStop) {
  auto clock = std::make_shared<testkit::FakeClock>(T0);
  testkit::TestCA ca;
  auto issuer = std::make_shared<testkit::LocalIssuer>(ca, "local-ca", clock, kDay * 9);
  Config s;
  s.Issuers = std::vector<std::shared_ptr<Issuer>>{issuer};
  s.OCSP.DisableStapling = true;
  testkit::Harness h(s, clock);
  auto ctx = context::Background();
  ASSERT_FALSE(h.cfg->ManageSync(ctx, {"tick.test"}));
  const std::string first = h.cache->getAllMatchingCerts("tick.test")[0].hash;
  std::promise<void> renewed;
  issuer->before_issue = [&] { renewed.set_value(); };
  clock->Advance(kDay * 7);  // inside the last third
  // The task slept before and sleeps again after the jump.
  ASSERT_TRUE(clock->WaitForSleepCalls(2)) << "the maintenance task did not sleep again";
  clock->Advance(Minute * 10);
  ASSERT_EQ(renewed.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the renewal tick did not renew";
  ASSERT_TRUE(jobs().Wait(testkit::kJobsWait)) << "background jobs still queued or running";
  EXPECT_EQ(issuer->calls.load(), 2);
  EXPECT_NE(h.cache->getAllMatchingCerts("tick.test")[0].hash, first);
  // Stop returns once the task has ended.
  h.cache->Stop();
}

// Stopped at any point after its start, also before its first sleep, the maintenance
// task ends and Stop returns (caches made and dropped at once, as tests do).
TEST(Maintenance, StopRightAfterTheStartEnds) {
  auto clock = std::make_shared<testkit::FakeClock>(T0);
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> done = finished->get_future();
  // Detached: a Stop that never returns fails this test instead of hanging the run.
  std::thread([clock, finished] {
    for (int i = 0; i < 300; i++) {
      Config s;
      s.OCSP.DisableStapling = true;
      testkit::Harness h(s, clock);
    }
    finished->set_value();
  }).detach();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "a stopped cache did not end";
}

class ARIIssuer final : public Issuer, public RenewalInfoGetter {
 public:
  ARIIssuer(testkit::TestCA& ca, std::shared_ptr<Clock> clock) : inner_(ca, "ari-ca", std::move(clock), kDay * 90) {}
  Result<IssuedCertificate> Issue(const context::Context& ctx, const std::string& csr) override {
    auto issued = inner_.Issue(ctx, csr);
    if (issued.ok()) issued->Metadata = "{\"url\":\"https://ca.test/cert/1\",\"ca\":\"https://ca.test/dir\"}";
    return issued;
  }
  std::string IssuerKey() const override { return "ari-ca"; }
  Result<zorvex::acme::RenewalInfo> GetRenewalInfo(const context::Context&, const Certificate&) override {
    zorvex::acme::RenewalInfo info;
    info.suggested_window.start = T0.Add(kDay);
    info.suggested_window.end = T0.Add(kDay * 2);
    info.selected_time = T0.Add(kDay + timeutil::Hour);
    info.unique_identifier = "aki.serial";
    return info;
  }

 private:
  testkit::LocalIssuer inner_;
};

// Renewal information is stored through the storage view, so a local copy is not left
// stale, and the cached record gets it too.
TEST(Maintenance, RenewalInformationIsWrittenThroughTheLocalCache) {
  auto clock = std::make_shared<testkit::FakeClock>(T0);
  testkit::TestCA ca;
  const testsupport::TempDir tmp("vantle-local");
  const std::string& local_dir = tmp.path();
  Config s;
  s.Issuers = std::vector<std::shared_ptr<Issuer>>{std::make_shared<ARIIssuer>(ca, clock)};
  s.OCSP.DisableStapling = true;
  s.LocalCache = std::make_shared<FileStorage>(local_dir);
  testkit::Harness h(s, clock);
  auto ctx = context::Background();
  ASSERT_FALSE(h.cfg->ManageSync(ctx, {"ari.test"}));
  Certificate cached = h.cache->getAllMatchingCerts("ari.test")[0];
  EXPECT_FALSE(cached.ari.HasWindow());
  auto updated = updateARI(ctx, *h.cfg, cached, h.cfg->log());
  ASSERT_TRUE(updated.ok()) << updated.error().Message();
  EXPECT_EQ(h.cache->getAllMatchingCerts("ari.test")[0].ari.unique_identifier, "aki.serial");
  const std::string meta_key = KeyBuilder{}.SiteMeta("ari-ca", "ari.test");
  auto local = s.LocalCache->Load(ctx, meta_key);
  ASSERT_TRUE(local.ok());
  EXPECT_NE(local->find("aki.serial"), std::string::npos) << *local;
  auto primary = h.cfg->Storage->Load(ctx, meta_key);
  ASSERT_TRUE(primary.ok());
  EXPECT_NE(primary->find("aki.serial"), std::string::npos);
  // Loading again (local copy first) keeps the information.
  h.cache->Remove({cached.hash});
  auto reloaded = h.cfg->CacheManagedCertificate(ctx, "ari.test");
  ASSERT_TRUE(reloaded.ok());
  EXPECT_EQ(reloaded->ari.unique_identifier, "aki.serial");
}

}  // namespace
}  // namespace vantle
