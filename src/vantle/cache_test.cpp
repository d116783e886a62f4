/*
 * Checks the cache's bookkeeping through a harness that supplies a cache and a config wired to it.
 * Certificates issued by a test CA become records, go into the cache, and are compared afterwards
 * by hash, count or tags. The hash lists are ordered, so they also pin the order in which matches
 * come back. Tests that change options start from the current ones, which keeps the required
 * config getter set.
 */
#include "vantle/cache.h"

#include <gtest/gtest.h>

#include "vantle/vantle_test_support.h"

namespace vantle {
namespace {

using testkit::TestCA;

// Validity starts an hour ago and lasts 24 hours, so the certificate is current while a test runs.
// Tags and issuer key are left for the caller to set.
Certificate Make(TestCA& ca, const std::vector<std::string>& sans, const std::string& cn = "", bool managed = false) {
  auto issued = ca.Issue(sans, cn, timeutil::Time::Now().Add(-timeutil::Hour), timeutil::Hour * 24);
  auto c = makeCertificate(issued.chain_pem, issued.key_pem);
  EXPECT_TRUE(c.ok()) << c.error().Message();
  c->managed = managed;
  return *c;
}

std::vector<std::string> HashesOf(const std::vector<Certificate>& certs) {
  std::vector<std::string> out;
  for (const auto& c : certs) out.push_back(c.hash);
  return out;
}

struct CacheTest : ::testing::Test {
  testkit::Harness h{Config{}};
  TestCA ca;
};

TEST_F(CacheTest, RecordNamesFromLeaf) {
  struct Case {
    std::vector<std::string> sans;
    std::string cn;
    std::vector<std::string> want;
  };
  // The common name is compared with the other names before lower-casing. Example.COM differs from
  // example.com, so the first row lists example.com twice, while the second drops the repeat. In
  // the third the IPv6 address is shortened and the URI keeps its capitals.
  const Case cases[] = {
      {{"DNS:example.com", "DNS:shop.example.com"}, "Example.COM", {"example.com", "example.com", "shop.example.com"}},
      {{"DNS:example.com", "DNS:shop.example.com"}, "example.com", {"example.com", "shop.example.com"}},
      {{"IP:2001:db8:0:0:0:0:0:1", "URI:https://Up.Example/Path"}, "", {"2001:db8::1", "https://Up.Example/Path"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Make(ca, c.sans, c.cn).Names, c.want);
  auto issued = ca.Issue({}, "", timeutil::Time::Now(), timeutil::Hour);
  EXPECT_EQ(makeCertificate(issued.chain_pem, issued.key_pem).error().Message(), "certificate has no names");
}

TEST_F(CacheTest, AddingKnownHashMergesTagsOnly) {
  Certificate a = Make(ca, {"DNS:a.test"}, "", true);
  a.Tags = {"a"};
  h.cache->cacheCertificate(a);
  // A copy carries the same hash, so the second add meets a known record: its managed=false is
  // ignored, and of b, a, c only b and c are appended.
  Certificate again = a;
  again.managed = false;
  again.Tags = {"b", "a", "c"};
  h.cache->cacheCertificate(again);
  auto got = h.cache->getAllMatchingCerts("a.test");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Tags, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(got[0].managed);
}

TEST_F(CacheTest, CapacityEvictsOnlyManaged) {
  CacheOptions o = h.cache->Options();
  o.Capacity = 1;
  h.cache->SetOptions(o);
  h.cache->cacheCertificate(Make(ca, {"DNS:user.test"}));
  // The only eviction candidate is unmanaged and must stay, so this add goes over the capacity of
  // 1 and the size becomes 2.
  h.cache->cacheCertificate(Make(ca, {"DNS:second.test"}, "", true));
  EXPECT_EQ(h.cache->Size(), 2u);

  o.Capacity = 2;
  h.cache->SetOptions(o);
  h.cache->Remove(HashesOf(h.cache->getAllCerts()));
  h.cache->cacheCertificate(Make(ca, {"DNS:m1.test"}, "", true));
  h.cache->cacheCertificate(Make(ca, {"DNS:m2.test"}, "", true));
  h.cache->cacheCertificate(Make(ca, {"DNS:m3.test"}, "", true));
  EXPECT_EQ(h.cache->Size(), 2u);
  EXPECT_EQ(h.cache->getAllMatchingCerts("m3.test").size(), 1u);
}

TEST_F(CacheTest, MatchingByExactNameThenWildcardCandidates) {
  Certificate both = Make(ca, {"DNS:example.com", "DNS:shop.example.com"});
  Certificate wild = Make(ca, {"DNS:*.example.com"});
  h.cache->cacheCertificate(both);
  h.cache->cacheCertificate(wild);
  EXPECT_EQ(HashesOf(h.cache->AllMatchingCertificates("shop.example.com")),
            (std::vector<std::string>{both.hash, wild.hash}));
  // The candidates here include *.b.example.com and *.*.example.com but not *.example.com, so one
  // star stands for one label. The upper-case query finds nothing because lookups do not fold
  // case.
  EXPECT_TRUE(h.cache->AllMatchingCertificates("a.b.example.com").empty());
  EXPECT_TRUE(h.cache->AllMatchingCertificates("SHOP.EXAMPLE.COM").empty());
}

TEST_F(CacheTest, RemoveManagedKeepsUserAndWildcardCertificates) {
  Certificate managed_a = Make(ca, {"DNS:example.com"}, "", true);
  managed_a.issuerKey = "ca-a";
  Certificate managed_b = Make(ca, {"DNS:example.com"}, "", true);
  managed_b.issuerKey = "ca-b";
  Certificate user = Make(ca, {"DNS:example.com"});
  Certificate wild = Make(ca, {"DNS:*.example.com"}, "", true);
  for (const auto& c : {managed_a, managed_b, user, wild}) h.cache->cacheCertificate(c);
  // Naming an issuer removes only that issuer's managed record; the empty key in the second call
  // matches the remaining managed one. The wildcard survives both calls because subjects are
  // matched as exact names.
  h.cache->RemoveManaged({{"example.com", "ca-b"}});
  EXPECT_EQ(HashesOf(h.cache->getAllMatchingCerts("example.com")), (std::vector<std::string>{managed_a.hash, user.hash}));
  h.cache->RemoveManaged({{"example.com", ""}});
  EXPECT_EQ(HashesOf(h.cache->getAllMatchingCerts("example.com")), (std::vector<std::string>{user.hash}));
  EXPECT_EQ(h.cache->getAllMatchingCerts("*.example.com").size(), 1u);
}

TEST_F(CacheTest, ReplacementRemovesEveryCertificateOfTheNames) {
  h.cache->cacheCertificate(Make(ca, {"DNS:shop.example.com"}));
  h.cache->cacheCertificate(Make(ca, {"DNS:shop.example.com", "DNS:other.test"}, "", true));
  auto issued = ca.Issue({"DNS:new.test"}, "", timeutil::Time::Now(), timeutil::Hour);
  // The last argument replaces the names read from the leaf, so the new record is found under
  // shop.example.com and not under new.test. The second old certificate goes as a whole, which
  // also empties other.test.
  auto hash = h.cfg->CacheUnmanagedCertificatePEMBytesAsReplacement(context::Background(), issued.chain_pem,
                                                                     issued.key_pem, {}, {"shop.example.com"});
  ASSERT_TRUE(hash.ok());
  EXPECT_EQ(HashesOf(h.cache->getAllMatchingCerts("shop.example.com")), (std::vector<std::string>{*hash}));
  EXPECT_TRUE(h.cache->getAllMatchingCerts("other.test").empty());
  EXPECT_TRUE(h.cache->getAllMatchingCerts("new.test").empty());
}

TEST_F(CacheTest, ConfigGetterMustPointAtThisCache) {
  Certificate c = Make(ca, {"DNS:a.test"});
  EXPECT_TRUE(h.cache->getConfig(c).ok());
  testkit::Harness other{Config{}};
  CacheOptions o = h.cache->Options();
  ConfigPtr foreign = other.cfg;
  o.GetConfigForCert = [foreign](const Certificate&) -> Result<ConfigPtr> { return foreign; };
  h.cache->SetOptions(o);
  auto err = h.cache->getConfig(c);
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.error().Message().find("points to different cache"), std::string::npos);
}

}  // namespace
}  // namespace vantle
