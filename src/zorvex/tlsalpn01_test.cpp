/*
 * Checks the challenge certificate by decoding its DER with OpenSSL and by reading names back from
 * the loaded TLS certificate. One test goes through the contents field by field and then makes a
 * second certificate to compare with; the other covers the kinds of identifier, including refused
 * ones with their exact error text. Both take their input from one helper with a fixed key
 * authorization, so the expected hash can be worked out here independently.
 */
#include "zorvex/tlsalpn01.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace zorvex {
namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

X509Ptr Parse(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 advances the pointer it is given, hence the local p. DER that does not parse gives a
  // null result, which the tests assert on.
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
}

acme::Challenge Chal(const std::string& type, const std::string& value) {
  acme::Challenge c;
  c.type = "tls-alpn-01";
  c.identifier = {type, value};
  c.key_authorization = "token.thumbprint";
  return c;
}

TEST(TLSALPN01ChallengeCert, CarriesTheAcmeIdentifier) {
  auto cert = TLSALPN01ChallengeCert(Chal("dns", "Mixed.Example"));
  ASSERT_TRUE(cert.ok()) << cert.error().Message();
  EXPECT_FALSE(cert->certificate.empty());
  auto x = Parse(cert->leaf_der);
  ASSERT_TRUE(x);
  EXPECT_EQ(X509_get_version(x.get()), 2);

  int idx = X509_get_ext_by_OBJ(x.get(), OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1), -1);
  ASSERT_GE(idx, 0);
  X509_EXTENSION* ext = X509_get_ext(x.get(), idx);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
  const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // 16 is the length of token.thumbprint, 5 + 1 + 10 characters, without the terminating zero.
  SHA256(reinterpret_cast<const unsigned char*>("token.thumbprint"), 16, digest);
  // An OCTET STRING tag, then 0x20 for a length of 32, then the digest: 34 bytes to match exactly.
  std::string want = std::string("\x04\x20", 2) + std::string(reinterpret_cast<char*>(digest), 32);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)), ASN1_STRING_length(data)), want);

  EXPECT_EQ(cert->certificate.DNSNames(), std::vector<std::string>{"Mixed.Example"});
  EXPECT_EQ(cert->certificate.CommonName(), "ACME challenge");
  // OpenSSL sets crit to 1 for a critical extension and 0 for one that is not, so the check below
  // needs more than mere presence.
  int crit = -1;
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x.get(), NID_basic_constraints, &crit, nullptr));
  ASSERT_NE(bc, nullptr);
  EXPECT_EQ(bc->ca, 0);
  EXPECT_EQ(crit, 1);
  BASIC_CONSTRAINTS_free(bc);
  // A negative index means that the extension is absent.
  EXPECT_LT(X509_get_ext_by_NID(x.get(), NID_subject_key_identifier, -1), 0);
  EXPECT_LT(X509_get_ext_by_NID(x.get(), NID_authority_key_identifier, -1), 0);
  EXPECT_LT(X509_get_ext_by_NID(x.get(), NID_key_usage, -1), 0);
  EXPECT_EQ(X509_get_extended_key_usage(x.get()) & XKU_SSL_SERVER, XKU_SSL_SERVER);
  int days = 0, secs = 0;
  // The difference is split into whole days and leftover seconds, so a clock tick between setting
  // the two dates does not change days.
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x.get()), X509_get0_notAfter(x.get()));
  EXPECT_EQ(days, 365);

  // Every call has its own key and serial.
  auto again = TLSALPN01ChallengeCert(Chal("dns", "Mixed.Example"));
  ASSERT_TRUE(again.ok());
  auto y = Parse(again->leaf_der);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(x.get()), X509_get0_serialNumber(y.get())), 0);
  EXPECT_NE(again->key_pem, cert->key_pem);
  EXPECT_NE(cert->key_pem.find("BEGIN EC PRIVATE KEY"), std::string::npos);
}

TEST(TLSALPN01ChallengeCert, IdentifierKinds) {
  auto idn = TLSALPN01ChallengeCert(Chal("dns", "bücher.example"));
  ASSERT_TRUE(idn.ok());
  EXPECT_EQ(idn->certificate.DNSNames(), std::vector<std::string>{"xn--bcher-kva.example"});

  auto v6 = TLSALPN01ChallengeCert(Chal("ip", "2001:db8::7"));
  ASSERT_TRUE(v6.ok()) << v6.error().Message();
  // An address must appear only as an IP entry, not as a DNS name too.
  EXPECT_TRUE(v6->certificate.DNSNames().empty());
  EXPECT_EQ(v6->certificate.IPAddresses(), std::vector<std::string>{"2001:db8::7"});
  auto v4 = TLSALPN01ChallengeCert(Chal("ip", "192.0.2.9"));
  ASSERT_TRUE(v4.ok());
  EXPECT_EQ(v4->certificate.IPAddresses(), std::vector<std::string>{"192.0.2.9"});

  EXPECT_EQ(TLSALPN01ChallengeCert(Chal("ip", "not-an-ip")).error().Message(), "invalid ip identifier: not-an-ip");
  EXPECT_EQ(TLSALPN01ChallengeCert(Chal("email", "a@example.org")).error().Message(),
            "unsupported identifier type: email");
}

}  // namespace
}  // namespace zorvex
