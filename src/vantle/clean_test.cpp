/*
 * Runs CleanStorage against a file storage in a temporary directory, with a fake clock fixed at T0
 * so that ages are exact to the second. Site writes the three files of a certificate with a chosen
 * expiry, and Has reports whether its certificate file is still there. One test covers the grace
 * boundary, unreadable files and the stamp; the other uses a storage wrapper that pauses the
 * cleaner at the issuance lock.
 */
#include "vantle/clean.h"

#include <gtest/gtest.h>

#include <future>

#include "platform/testsupport/temp_dir.h"
#include "vantle/file_storage.h"
#include "vantle/keys.h"
#include "vantle/vantle_test_support.h"

namespace vantle {
namespace {

using timeutil::Hour;
constexpr timeutil::Duration kDay = timeutil::Hour * 24;
const timeutil::Time T0 = timeutil::Time::Date(2026, 5, 1, 0, 0, 0, 0);

// dir is initialised from tmp, so tmp must be declared before it.
struct CleanTest : ::testing::Test {
  testsupport::TempDir tmp{"vantle-clean"};
  std::string dir = tmp.path();
  std::shared_ptr<FileStorage> files;
  testkit::TestCA ca;
  std::shared_ptr<testkit::FakeClock> clock = std::make_shared<testkit::FakeClock>(T0);
  context::Context ctx;

  void SetUp() override {
    files = std::make_shared<FileStorage>(dir);
  }

  // A site whose certificate expired `ago` before T0 (negative: still valid).
  void Site(const std::string& name, timeutil::Duration ago) {
    const timeutil::Time not_after = T0.Add(-ago);
    // The lifetime is one second short of 90 days because expiry is counted as notAfter plus one
    // second. That puts the computed expiry exactly `ago` before T0.
    auto issued = ca.Issue({"DNS:" + name}, "", not_after.Add(-kDay * 90), kDay * 90 - timeutil::Second);
    KeyBuilder kb;
    ASSERT_FALSE(files->Store(ctx, kb.SiteCert("ca", name), issued.chain_pem));
    ASSERT_FALSE(files->Store(ctx, kb.SitePrivateKey("ca", name), issued.key_pem));
    ASSERT_FALSE(files->Store(ctx, kb.SiteMeta("ca", name), "{\"sans\":[\"" + name + "\"]}"));
  }
  bool Has(const std::string& name) { return files->Exists(ctx, KeyBuilder{}.SiteCert("ca", name)); }
  StorageCleanOptions Opts(logger::Logger l) {
    StorageCleanOptions o;
    o.Logger = l;
    o.CleanExpiredCerts = true;
    o.CleanOCSPStaples = true;
    o.ExpiredGracePeriod = kDay * 14;
    o.MinInterval = kDay;
    o.InstanceID = "one";
    o.clock = clock;
    return o;
  }
};

TEST_F(CleanTest, DeletesBeyondGraceSkipsUnreadableAndStampsTheStorage) {
  // The grace period is 14 days: an age of exactly 14 days is deleted, and one second less is
  // kept.
  Site("beyond.test", kDay * 14);
  Site("within.test", kDay * 14 - timeutil::Second);
  Site("valid.test", -kDay);
  // Sorted first, so a sweep that stops at it never reaches the others.
  ASSERT_FALSE(files->Store(ctx, KeyBuilder{}.SiteCert("ca", "aaa.test"), "not a certificate"));
  ASSERT_FALSE(files->Store(ctx, "ocsp/junk-1234", "garbage"));
  auto [l, core] = zorvex::testkit::RecordingLogger();
  ASSERT_FALSE(CleanStorage(ctx, files, Opts(l)));
  EXPECT_FALSE(Has("beyond.test"));
  EXPECT_FALSE(files->Exists(ctx, KeyBuilder{}.SitePrivateKey("ca", "beyond.test")));
  EXPECT_FALSE(files->Exists(ctx, KeyBuilder{}.CertsSitePrefix("ca", "beyond.test")));
  EXPECT_TRUE(Has("within.test"));
  EXPECT_TRUE(Has("valid.test"));
  // An unreadable certificate is kept, while the unparsable staple checked next is purged.
  EXPECT_TRUE(Has("aaa.test"));
  EXPECT_FALSE(files->Exists(ctx, "ocsp/junk-1234"));
  auto stamp = files->Load(ctx, "last_clean.json");
  ASSERT_TRUE(stamp.ok());
  EXPECT_EQ(*stamp, "{\"tls\":{\"timestamp\":\"2026-05-01T00:00:00Z\",\"instance_id\":\"one\"}}");

  // A second instance within the interval skips, naming the first.
  clock->Advance(Hour * 3);
  // This one is well past the grace period, so its survival shows that the second run did not
  // sweep at all.
  Site("later.test", kDay * 30);
  auto [l2, core2] = zorvex::testkit::RecordingLogger();
  ASSERT_FALSE(CleanStorage(ctx, files, Opts(l2)));
  auto skipped = core2->With("storage cleaning happened too recently; skipping for now");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].fields["instance"], "one");
  EXPECT_TRUE(Has("later.test"));
}

// The cleaner holds a certificate's issuance lock while it deletes, and looks again
// once it has the lock: a renewal that finished meanwhile is kept.
TEST_F(CleanTest, RenewalDuringTheSweepIsNotDeleted) {
  Site("renewing.test", kDay * 30);
  struct Gate final : testkit::WrappedStorage {
    using WrappedStorage::WrappedStorage;
    // Signals that the cleaner has reached the issuance lock, then holds it there until the test
    // allows it on. The cleaning lock passes straight through. A promise can be fulfilled only
    // once, so a Gate serves a single issuance lock.
    Error Lock(const context::Context& c, std::string_view name) override {
      if (name.starts_with("issue_cert_")) {
        asked.set_value(std::string(name));
        allowed.get_future().wait();
      }
      return inner_->Lock(c, name);
    }
    std::promise<std::string> asked;
    std::promise<void> allowed;
  };
  auto gate = std::make_shared<Gate>(files);
  auto [l, core] = zorvex::testkit::RecordingLogger();
  auto cleaning = std::async(std::launch::async, [&, log = l] { return CleanStorage(ctx, gate, Opts(log)); });
  EXPECT_EQ(gate->asked.get_future().get(), "issue_cert_renewing.test");
  // By now the cleaner has already judged the old certificate expired by 30 days. Its second look
  // finds one valid for another 60 days, so both files must remain.
  Site("renewing.test", -kDay * 60);  // the renewal saved a fresh certificate
  gate->allowed.set_value();
  ASSERT_FALSE(cleaning.get());
  EXPECT_TRUE(Has("renewing.test"));
  EXPECT_TRUE(files->Exists(ctx, KeyBuilder{}.SitePrivateKey("ca", "renewing.test")));
}

}  // namespace
}  // namespace vantle
