#include <gtest/gtest.h>

#include "vantle/config.h"
#include "vantle/vantle_test_support.h"

namespace vantle {
namespace {

using timeutil::Hour;
using timeutil::Minute;
using timeutil::Second;
constexpr timeutil::Duration kDay = timeutil::Hour * 24;

const timeutil::Time T0 = timeutil::Time::Date(2026, 1, 1, 0, 0, 0, 0);

TEST(RenewalWindow, ExpirationInstantAndWindowEdges) {
  const timeutil::Time na = T0.Add(kDay * 90 - Second);
  EXPECT_TRUE(expiresAt(na).Equal(T0.Add(kDay * 90)));
  EXPECT_TRUE(expiresAt(na.Add(timeutil::Millisecond * 400)).Equal(T0.Add(kDay * 90)));
  const timeutil::Time exp = expiresAt(na);
  const timeutil::Time opens = T0.Add(kDay * 60);
  EXPECT_FALSE(currentlyInRenewalWindow(T0, exp, 0, opens));
  EXPECT_TRUE(currentlyInRenewalWindow(T0, exp, 0, opens.Add(timeutil::Nanosecond)));
  EXPECT_FALSE(currentlyInRenewalWindow(T0, timeutil::Time(), 0.5, opens));
}

struct Decision : ::testing::Test {
  std::shared_ptr<testkit::FakeClock> clock = std::make_shared<testkit::FakeClock>(T0);
  testkit::TestCA ca;

  X509Ptr Leaf(timeutil::Duration lifetime) {
    auto issued = ca.Issue({"DNS:r.test"}, "", T0, lifetime - Second);
    return (*parseCertsFromPEMBundle(issued.chain_pem))[0];
  }
  ConfigPtr Cfg(testkit::Harness& h) { return h.cfg; }
};

TEST_F(Decision, RatioImminenceAndARI) {
  struct Case {
    const char* what;
    double ratio;
    timeutil::Duration lifetime, interval, now_after_start;
    bool disable_ari;
    timeutil::Duration selected_after_start;  // 0: no ARI
    bool want;
  };
  const Case cases[] = {
      {"fresh 90-day", 0, kDay * 90, Minute * 10, kDay, false, {}, false},
      {"configured window", 0, kDay * 90, Minute * 10, kDay * 61, false, {}, true},
      {"ratio 0.01 outside 2%", 0.01, kDay * 90, Minute * 10, kDay * 88 - Hour, false, {}, false},
      {"ratio 0.01 inside 2%", 0.01, kDay * 90, Minute * 10, kDay * 90 - Hour * 43, false, {}, true},
      {"6-day cert, 5x interval", 0.01, kDay * 6, Hour, kDay * 6 - Hour * 5 + Second, false, {}, true},
      {"6-day cert, before 5x interval", 0.01, kDay * 6, Hour, kDay * 6 - Hour * 5 - Second * 2, false, {}, false},
      {"ARI selected in an hour", 0, kDay * 90, Minute * 10, kDay, false, kDay + Hour, false},
      {"ARI selected time passed", 0, kDay * 90, Minute * 10, kDay, false, kDay - Hour, true},
      {"ARI cutoff is interval early", 0, kDay * 90, Minute * 10, kDay, false, kDay + Minute * 9, true},
      {"ARI not yet, window open", 0, kDay * 90, Minute * 10, kDay * 61, false, kDay * 80, true},
      {"ARI disabled", 0, kDay * 90, Minute * 10, kDay, true, kDay - Hour, false},
  };
  for (const Case& c : cases) {
    Config settings;
    settings.RenewalWindowRatio = c.ratio;
    settings.DisableARI = c.disable_ari;
    testkit::Harness h(settings, clock);
    CacheOptions o = h.cache->Options();
    o.RenewCheckInterval = c.interval;
    h.cache->SetOptions(o);
    X509Ptr leaf = Leaf(c.lifetime);
    zorvex::acme::RenewalInfo ari;
    if (!c.selected_after_start.IsZero()) ari.selected_time = T0.Add(c.selected_after_start);
    testkit::FakeClock at(T0.Add(c.now_after_start));
    h.cfg->clock = std::shared_ptr<Clock>(&at, [](Clock*) {});
    EXPECT_EQ(h.cfg->certNeedsRenewal(leaf, ari, false), c.want) << c.what;
  }
}

TEST_F(Decision, NoLeafNeverNeedsRenewalAndEphemeralDrawStaysInWindow) {
  auto [l, core] = zorvex::testkit::RecordingLogger();
  Config settings;
  settings.Logger = l;
  testkit::Harness h(settings, clock);
  Certificate empty;
  EXPECT_FALSE(empty.Expired(T0));
  EXPECT_TRUE(empty.Lifetime().IsZero());
  EXPECT_FALSE(h.cfg->NeedsRenewal(empty));
  EXPECT_EQ(core->With("cannot check if nil leaf cert needs renewal").size(), 1u);

  // A window entirely in the past: whatever time is drawn inside it has passed.
  zorvex::acme::RenewalInfo ari;
  ari.suggested_window.start = T0.Add(-Hour * 2);
  ari.suggested_window.end = T0.Add(-Hour);
  EXPECT_TRUE(h.cfg->certNeedsRenewal(Leaf(kDay * 90), ari, true));
  EXPECT_EQ(core->With("no renewal time had been selected with ARI; chose an ephemeral one for now").size(), 1u);
  const size_t lines = core->Lines().size();
  EXPECT_TRUE(h.cfg->certNeedsRenewal(Leaf(kDay * 90), ari, false));
  EXPECT_EQ(core->Lines().size(), lines) << "the silent check logged";
}

TEST_F(Decision, ExpiredIsStrictlyAfterTheExpirationInstant) {
  auto issued = ca.Issue({"DNS:e.test"}, "", T0, kDay - Second);
  Certificate c = *makeCertificate(issued.chain_pem, issued.key_pem);
  EXPECT_FALSE(c.Expired(T0.Add(kDay)));
  EXPECT_TRUE(c.Expired(T0.Add(kDay).Add(timeutil::Nanosecond)));
  EXPECT_EQ(c.Lifetime(), kDay);
}

}  // namespace
}  // namespace vantle
