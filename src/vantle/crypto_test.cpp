#include "vantle/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "vantle/vantle_test_support.h"

namespace vantle {
namespace {

TEST(PrivateKeyPEM, EveryKeyTypeRoundTripsWithItsBlockType) {
  struct Case {
    const char* type;
    const char* header;
    int id;
  };
  const Case cases[] = {
      {"p256", "-----BEGIN EC PRIVATE KEY-----", EVP_PKEY_EC},
      {"p384", "-----BEGIN EC PRIVATE KEY-----", EVP_PKEY_EC},
      {"ed25519", "-----BEGIN ED25519 PRIVATE KEY-----", EVP_PKEY_ED25519},
      {"rsa2048", "-----BEGIN RSA PRIVATE KEY-----", EVP_PKEY_RSA},
      {"", "-----BEGIN EC PRIVATE KEY-----", EVP_PKEY_EC},
  };
  for (const Case& c : cases) {
    StandardKeyGenerator gen(c.type);
    auto key = gen.GenerateKey();
    ASSERT_TRUE(key.ok()) << c.type;
    auto pem = PEMEncodePrivateKey(*key);
    ASSERT_TRUE(pem.ok()) << c.type;
    EXPECT_EQ(pem->rfind(c.header, 0), 0u) << *pem;
    auto back = PEMDecodePrivateKey(*pem);
    ASSERT_TRUE(back.ok()) << c.type << ": " << back.error().Message();
    EXPECT_EQ(EVP_PKEY_get_base_id(back->get()), c.id);
    EXPECT_EQ(EVP_PKEY_eq(back->get(), key->get()), 1) << c.type;
  }
  EXPECT_EQ(StandardKeyGenerator("P256").GenerateKey().error().Message(), "unrecognized or unsupported key type: P256");
}

TEST(PrivateKeyPEM, DecodeErrorsAndForeignBlockTypes) {
  EXPECT_EQ(PEMDecodePrivateKey("nothing here").error().Message(), "failed to decode PEM block containing private key");
  const std::string pub = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
  EXPECT_EQ(PEMDecodePrivateKey(pub).error().Message(), "unknown PEM header \"PUBLIC KEY\"");
  const std::string enc = "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END ENCRYPTED PRIVATE KEY-----\n";
  EXPECT_EQ(PEMDecodePrivateKey(enc).error().Message(), "unknown private key type");
  // The block type does not choose the parser: an EC key under an RSA header decodes.
  auto ec = *PEMEncodePrivateKey(*PrivateKey::GenerateECDSA(256));
  std::string relabelled = ec;
  for (auto [from, to] : {std::pair{"BEGIN EC", "BEGIN RSA"}, std::pair{"END EC", "END RSA"}}) {
    relabelled.replace(relabelled.find(from), std::string(from).size(), to);
  }
  auto k = PEMDecodePrivateKey("leading text\n" + relabelled);
  ASSERT_TRUE(k.ok()) << k.error().Message();
  EXPECT_EQ(EVP_PKEY_get_base_id(k->get()), EVP_PKEY_EC);
}

TEST(Hashes, FastHashAndChainHash) {
  EXPECT_EQ(fastHash(""), "811c9dc5");
  EXPECT_EQ(fastHash("a"), "e40c292c");
  // A value below 0x10000000 prints without leading zeros; find one by search.
  bool found_short = false;
  for (int i = 0; i < 100000 && !found_short; i++) found_short = fastHash(std::to_string(i)).size() < 8;
  EXPECT_TRUE(found_short);
  EXPECT_EQ(hashCertificateChain({}), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(hashCertificateChain({"ab", "c"}), hashCertificateChain({"abc"}));
  EXPECT_NE(hashCertificateChain({"abc"}), hashCertificateChain({"abd"}));
}

TEST(Bundles, ParseCertificatesOnlyAndNamesFromCSR) {
  testkit::TestCA ca;
  auto issued = ca.Issue({"DNS:a.test"}, "", timeutil::Time::Now(), timeutil::Hour);
  auto certs = parseCertsFromPEMBundle("junk\n" + issued.key_pem + issued.chain_pem);
  ASSERT_TRUE(certs.ok());
  EXPECT_EQ(certs->size(), 2u);
  EXPECT_EQ(parseCertsFromPEMBundle(issued.key_pem).error().Message(), "no certificates found in bundle");

  auto key = *PrivateKey::GenerateECDSA(256);
  std::string csr =
      zorvex::testkit::MakeCSR(key, {"DNS:dup.test", "email:a@b.test", "IP:10.0.0.1", "URI:https://x.test/p"},
                               "dup.test");
  auto names = namesFromCSR(csr);
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, (std::vector<std::string>{"dup.test", "dup.test", "a@b.test", "10.0.0.1", "https://x.test/p"}));
}

}  // namespace
}  // namespace vantle
