/*
 * Exercises the status matcher, the counting of passive failures and the counters behind active
 * checks. The passive tests provision a Handler and drive countFailure on its static upstream,
 * while the transition test works on a bare Upstream without a handler. Failure counters belong to
 * the dial text and are shared by the whole process, so the two passive tests use different dial
 * names and clean up their handlers.
 */
#include "modules/quarnhttp/reverseproxy/healthchecks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "modules/quarnhttp/reverseproxy/reverseproxy.h"
#include "modules/quarnhttp/test_support.h"

namespace reverseproxy {
namespace {

TEST(HealthChecks, StatusEntriesAndClasses) {
  struct Case {
    int64_t entry;
    int status;
    bool want;
  };
  const Case cases[] = {{5, 500, true}, {5, 599, true}, {5, 499, false}, {502, 502, true},
                        {503, 502, false}, {2, 204, true}, {2, 301, false}};
  for (const Case& c : cases) EXPECT_EQ(statusMatches(c.entry, c.status), c.want) << c.entry << " " << c.status;
}

TEST(HealthChecks, PassiveFailuresAreCountedThenForgotten) {
  quarnhttp::testing::TestContext tc;
  Handler h;
  Upstream u;
  u.Dial = "passive.test:1";
  h.Upstreams = {u};
  h.HealthChecks.emplace();
  h.HealthChecks->Passive.emplace();
  h.HealthChecks->Passive->FailDuration = timeutil::Millisecond * 200;
  h.HealthChecks->Passive->MaxFails = 2;
  h.HealthChecks->Passive->UnhealthyRequestCount = 10;
  ASSERT_FALSE(h.Provision(tc.ctx));
  const auto& up = h.staticPool().at(0);
  EXPECT_EQ(up->MaxRequests, 10);  // taken from unhealthy_request_count
  h.countFailure(*up);
  EXPECT_EQ(up->Fails(), 1);
  EXPECT_TRUE(up->Healthy());
  h.countFailure(*up);
  EXPECT_FALSE(up->Healthy());
  // The count falls some 200 ms after a failure, so the loop polls every 20 ms; the 5 s deadline
  // only bounds a run in which it never falls.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (up->Fails() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(up->Fails(), 0);
  EXPECT_TRUE(up->Healthy());
  EXPECT_FALSE(h.Cleanup());
}

TEST(HealthChecks, WithoutFailDurationNothingIsCounted) {
  quarnhttp::testing::TestContext tc;
  Handler h;
  Upstream u;
  u.Dial = "passive-off.test:1";
  h.Upstreams = {u};
  h.HealthChecks.emplace();
  h.HealthChecks->Passive.emplace();
  ASSERT_FALSE(h.Provision(tc.ctx));
  // Left at 0, MaxFails becomes 1 at provisioning; Healthy tests Fails() >= MaxFails, so 0 would
  // mark an address down with no failures.
  EXPECT_EQ(h.HealthChecks->Passive->MaxFails, 1);
  h.countFailure(*h.staticPool().at(0));
  EXPECT_EQ(h.staticPool().at(0)->Fails(), 0);
  EXPECT_FALSE(h.Cleanup());
}

TEST(HealthChecks, ActiveUpstreamAloneIsRefused) {
  quarnhttp::testing::TestContext tc;
  Handler h;
  h.HealthChecks.emplace();
  h.HealthChecks->Active.emplace();
  h.HealthChecks->Active->Upstream = "10.0.0.9:9000";
  EXPECT_TRUE(quarnhttp::testing::ErrorContains(h.Provision(tc.ctx), "need a uri, path or port"));
}

TEST(HealthChecks, ActiveTransitionsNeedTheirCounts) {
  Upstream u;
  u.Dial = "x:1";
  // Down after 3 failures since the last change, passes in between or not.
  (void)u.countHealthFail(1);
  (void)u.countHealthPass(1);
  (void)u.countHealthFail(1);
  EXPECT_LT(u.activeHealthFails(), 3);
  (void)u.countHealthFail(1);
  EXPECT_EQ(u.activeHealthFails(), 3);
  EXPECT_TRUE(u.setHealthy(false));
  // Resetting clears both counts but not the flag, so the upstream stays down until a
  // setHealthy(true).
  u.resetHealth();
  EXPECT_EQ(u.activeHealthFails(), 0);
  EXPECT_EQ(u.activeHealthPasses(), 0);
  EXPECT_FALSE(u.Healthy());
}

}  // namespace
}  // namespace reverseproxy
