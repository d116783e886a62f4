#include "vantle/resources.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>

#include "vantle/keys.h"
#include "vantle/vantle_test_support.h"

namespace vantle {
namespace {

using timeutil::Hour;
constexpr timeutil::Duration kDay = timeutil::Hour * 24;
const timeutil::Time T0 = timeutil::Time::Date(2026, 3, 1, 0, 0, 0, 0);

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct ResourcesTest : ::testing::Test {
  std::shared_ptr<testkit::FakeClock> clock = std::make_shared<testkit::FakeClock>(T0);
  testkit::TestCA ca;
  std::shared_ptr<testkit::LocalIssuer> first =
      std::make_shared<testkit::LocalIssuer>(ca, "first-ca", clock, kDay * 90);
  std::shared_ptr<testkit::LocalIssuer> second =
      std::make_shared<testkit::LocalIssuer>(ca, "second-ca", clock, kDay * 90);

  Config Settings(std::vector<std::shared_ptr<Issuer>> issuers) {
    Config s;
    s.Issuers = issuers;
    return s;
  }
};

TEST(NamesKey, SortsJoinsAndTruncates) {
  CertificateResource r;
  r.SANs = {"b.example", "a.example"};
  EXPECT_EQ(r.NamesKey(), "a.example,b.example");
  EXPECT_EQ(r.SANs, (std::vector<std::string>{"a.example", "b.example"}));
  CertificateResource big;
  for (int i = 0; i < 200; i++) big.SANs.push_back(std::string(15, 'a') + std::to_string(1000 + i));
  const std::string key = big.NamesKey();
  EXPECT_EQ(key.size(), 1024u);
  EXPECT_TRUE(key.ends_with("_trunc"));
}

TEST_F(ResourcesTest, ObtainWritesTheStorageLayout) {
  testkit::Harness h(Settings({first}), clock);
  auto ctx = context::Background();
  ASSERT_FALSE(h.cfg->ObtainCertSync(ctx, "*.Layout.Test"));
  const std::string folder = h.dir + "/certificates/first-ca/wildcard_.layout.test/";
  EXPECT_TRUE(std::filesystem::exists(folder + "wildcard_.layout.test.crt"));
  EXPECT_EQ(ReadFile(folder + "wildcard_.layout.test.key").rfind("-----BEGIN EC PRIVATE KEY-----", 0), 0u);
  EXPECT_EQ(ReadFile(folder + "wildcard_.layout.test.json"), "{\n\t\"sans\": [\n\t\t\"*.Layout.Test\"\n\t]\n}");
  auto cert = h.cfg->CacheManagedCertificate(ctx, "*.layout.test");
  ASSERT_TRUE(cert.ok()) << cert.error().Message();
  EXPECT_TRUE(cert->managed);
  EXPECT_EQ(cert->issuerKey, "first-ca");
  EXPECT_EQ(h.cache->AllMatchingCertificates("shop.layout.test").size(), 1u);
}

TEST_F(ResourcesTest, UnicodeNamesAreFoundAgainAfterSaving) {
  testkit::Harness h(Settings({first}), clock);
  auto ctx = context::Background();
  const std::string name = "b\xC3\xBC" "cher.test";  // bücher.test
  ASSERT_FALSE(h.cfg->ObtainCertSync(ctx, name));
  EXPECT_TRUE(std::filesystem::exists(h.dir + "/certificates/first-ca/xn--bcher-kva.test/xn--bcher-kva.test.crt"));
  EXPECT_TRUE(h.cfg->storageHasCertResourcesAnyIssuer(ctx, name));
  // A second obtain finds the first one's certificate instead of ordering again.
  ASSERT_FALSE(h.cfg->ObtainCertSync(ctx, name));
  EXPECT_EQ(first->calls.load(), 1);
  auto cert = h.cfg->CacheManagedCertificate(ctx, name);
  ASSERT_TRUE(cert.ok()) << cert.error().Message();
  // And renewal renews it rather than obtaining a fresh one.
  ASSERT_FALSE(h.cfg->RenewCertSync(ctx, name, true));
  EXPECT_EQ(first->calls.load(), 2);
  EXPECT_TRUE(h.cfg->loadCertResourceAnyIssuer(ctx, name, h.cfg->certStorage()).ok());
}

TEST_F(ResourcesTest, EveryKeyTypeSavesAndLoadsAcrossIssuers) {
  for (const char* type : {"p256", "p384", "ed25519", "rsa2048"}) {
    Config s = Settings({first, second});
    s.KeySource = std::make_shared<StandardKeyGenerator>(type);
    testkit::Harness h(s, clock);
    auto ctx = context::Background();
    first->fail = true;  // the second issuer's folder gets it
    ASSERT_FALSE(h.cfg->ObtainCertSync(ctx, "keys.test")) << type;
    first->fail = false;
    auto cert = h.cfg->CacheManagedCertificate(ctx, "keys.test");
    ASSERT_TRUE(cert.ok()) << type << ": " << cert.error().Message();
    EXPECT_EQ(cert->issuerKey, "second-ca");
    auto res = h.cfg->loadCertResourceAnyIssuer(ctx, "keys.test", h.cfg->certStorage());
    ASSERT_TRUE(res.ok());
    auto key = PEMDecodePrivateKey(res->PrivateKeyPEM);
    ASSERT_TRUE(key.ok()) << type;
    StandardKeyGenerator probe(type);
    EXPECT_EQ(EVP_PKEY_get_base_id(key->get()), EVP_PKEY_get_base_id(probe.GenerateKey()->get())) << type;
  }
}

TEST_F(ResourcesTest, NewestNotBeforeWinsAcrossIssuers) {
  testkit::Harness h(Settings({first, second}), clock);
  auto ctx = context::Background();
  // Store the older certificate under the second issuer, the newer under the first.
  testkit::Harness only_second(Settings({second}), clock, h.dir);
  ASSERT_FALSE(only_second.cfg->ObtainCertSync(ctx, "newest.test"));
  clock->Advance(Hour);
  testkit::Harness only_first(Settings({first}), clock, h.dir);
  ASSERT_FALSE(only_first.cfg->ObtainCertSync(ctx, "newest.test"));
  auto res = h.cfg->loadCertResourceAnyIssuer(ctx, "newest.test", h.cfg->certStorage());
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->issuerKey, "first-ca");
  Config reversed = Settings({second, first});
  testkit::Harness r(reversed, clock, h.dir);
  EXPECT_EQ(r.cfg->loadCertResourceAnyIssuer(ctx, "newest.test", r.cfg->certStorage())->issuerKey, "first-ca");
  // Nothing stored anywhere: the storage's not-found error.
  auto missing = h.cfg->loadCertResourceAnyIssuer(ctx, "missing.test", h.cfg->certStorage());
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(errors::Is(missing.error(), ErrNotExist()));
}

TEST_F(ResourcesTest, ObtainFailureEmitsAndRenewalIsRefusedByHandler) {
  Config s = Settings({first, second});
  std::vector<std::string> events;
  std::mutex mu;
  s.OnEvent = [&](const context::Context&, const std::string& name, const EventPayload& p) -> Error {
    std::lock_guard l(mu);
    events.push_back(name);
    if (name == "cert_failed") {
      EXPECT_EQ(std::any_cast<std::vector<std::string>>(p.at("issuers")),
                (std::vector<std::string>{"first-ca", "second-ca"}));
    }
    if (name == "cert_obtaining" && p.count("renewal")) return errors::New("not now");
    return {};
  };
  testkit::Harness h(s, clock);
  auto ctx = context::Background();
  first->fail = true;
  second->fail = true;
  Error err = h.cfg->ObtainCertSync(ctx, "fail.test");
  EXPECT_EQ(err.Message(), "[fail.test] Obtain: local issuer refuses");
  first->fail = false;
  second->fail = false;
  ASSERT_FALSE(h.cfg->ObtainCertSync(ctx, "fail.test"));
  err = h.cfg->RenewCertSync(ctx, "fail.test", true);
  EXPECT_EQ(err.Message(), "renewing certificate aborted by event handler: not now");
  std::lock_guard l(mu);
  EXPECT_EQ(events, (std::vector<std::string>{"cert_obtaining", "cert_failed", "cert_obtaining", "cert_obtained",
                                              "cert_obtaining"}));
}

TEST_F(ResourcesTest, StorageCheckMismatchFailsBeforeLocking) {
  class Liar final : public testkit::WrappedStorage {
   public:
    using WrappedStorage::WrappedStorage;
    Result<std::string> Load(const context::Context& ctx, std::string_view key) override {
      auto v = inner_->Load(ctx, key);
      if (v.ok() && key.starts_with("rw_test_")) return std::string("short");
      return v;
    }
    Error Lock(const context::Context&, std::string_view) override {
      locked = true;
      return {};
    }
    bool locked = false;
  };
  const testsupport::TempDir tmp("vantle-liar");
  auto storage = std::make_shared<Liar>(std::make_shared<FileStorage>(tmp.path()));
  Config s = Settings({first});
  s.Storage = storage;
  testkit::Harness h(s, clock);
  Error err = h.cfg->ObtainCertSync(context::Background(), "liar.test");
  EXPECT_EQ(err.Message(),
            "failed storage check: load yielded different value than was stored; expected 10240 bytes, got 5 bytes "
            "of differing elements - storage is probably misconfigured");
  EXPECT_FALSE(storage->locked);
}

}  // namespace
}  // namespace vantle
