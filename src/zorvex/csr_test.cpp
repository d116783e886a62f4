/*
 * Checks which identifiers come out of a CSR, in what order, and how an order is compared with
 * them. Ordinary CSRs come from the shared test support. Unusual ones are built from raw DER: TLV
 * and OtherName nest into an extension value, and CSRWithExtensions signs it into a request that
 * OpenSSL can parse. Texts then flattens the result so that one comparison covers type, value and
 * order.
 */
#include "zorvex/csr.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/text/base64.h"
#include "zorvex/zorvex_test_support.h"

namespace zorvex {
namespace {

// Lengths below 128 take one byte. Longer ones take 0x82 and two bytes, high byte first: 300
// becomes 82 01 2c. Content must therefore stay below 65536 bytes.
std::string TLV(unsigned char tag, const std::string& content) {
  std::string out(1, static_cast<char>(tag));
  if (content.size() < 128) {
    out += static_cast<char>(content.size());
  } else {
    out += '\x82';
    out += static_cast<char>(content.size() >> 8);
    out += static_cast<char>(content.size() & 0xff);
  }
  return out + content;
}

// These are whole elements with tag and length, ready to be joined to others, unlike the
// content-only constants in csr.cpp.
const std::string kOIDPermanent = TLV(0x06, "\x2b\x06\x01\x05\x05\x07\x08\x03");
const std::string kOIDHardware = TLV(0x06, "\x2b\x06\x01\x05\x05\x07\x08\x04");

// otherName [0] { OID, [0] EXPLICIT value }
std::string OtherName(const std::string& oid_tlv, const std::string& value) {
  return TLV(0xa0, oid_tlv + TLV(0xa0, value));
}

// A CSR whose extensions are (OID text, DER value) pairs, in order.
std::string CSRWithExtensions(const std::vector<std::pair<std::string, std::string>>& exts) {
  auto key = *acme::PrivateKey::GenerateECDSA(256);
  X509_REQ* req = X509_REQ_new();
  X509_REQ_set_pubkey(req, key.get());
  STACK_OF(X509_EXTENSION)* sk = sk_X509_EXTENSION_new_null();
  for (const auto& [oid, value] : exts) {
    ASN1_OBJECT* obj = OBJ_txt2obj(oid.c_str(), 1);
    ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(os, reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()));
    // The new extension copies both obj and os, so they are freed in the same turn of the loop.
    sk_X509_EXTENSION_push(sk, X509_EXTENSION_create_by_OBJ(nullptr, obj, 0, os));
    ASN1_OCTET_STRING_free(os);
    ASN1_OBJECT_free(obj);
  }
  // Has to come before signing, since the signature covers the extensions. They are encoded into
  // the request here, which is why the stack can be freed right after.
  X509_REQ_add_extensions(req, sk);
  sk_X509_EXTENSION_pop_free(sk, X509_EXTENSION_free);
  X509_REQ_sign(req, key.get(), EVP_sha256());
  // A null pointer makes i2d_X509_REQ allocate the buffer; it is copied into a string before being
  // released.
  unsigned char* der = nullptr;
  int n = i2d_X509_REQ(req, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  X509_REQ_free(req);
  return out;
}

std::vector<std::string> Texts(const std::vector<acme::Identifier>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) out.push_back(id.type + ":" + id.value);
  return out;
}

TEST(CSRIdentifiers, SANEntriesInKindOrder) {
  auto key = *acme::PrivateKey::GenerateECDSA(256);
  std::string csr = testkit::MakeCSR(
      key, {"URI:https://u.example/", "email:a@example.org", "IP:2001:db8:0:0:0:0:0:1", "DNS:b.example", "IP:10.0.0.1",
            "DNS:a.example"},
      "b.example");
  auto ids = CreateIdentifiersUsingCSR(csr);
  ASSERT_TRUE(ids.ok()) << ids.error().Message();
  // The input mixes the kinds. b.example stays ahead of a.example, so names are grouped but not
  // sorted, and the long IPv6 form comes back shortened.
  EXPECT_EQ(Texts(*ids), (std::vector<std::string>{"dns:b.example", "dns:a.example", "ip:2001:db8::1", "ip:10.0.0.1",
                                                   "email:a@example.org", "uri:https://u.example/"}));
}

TEST(CSRIdentifiers, ExtensionsAndOtherNames) {
  const std::string tn_value = TLV(0x30, TLV(0xa0, TLV(0x16, "SPC")));
  // The explicit length of 16 is needed because the text starts with zero bytes.
  const std::string mapped_ip = TLV(0x87, std::string("\0\0\0\0\0\0\0\0\0\0\xff\xff\x01\x02\x03\x04", 16));
  const std::string san = TLV(
      0x30, TLV(0x82, "x.example") + mapped_ip +
                OtherName(kOIDPermanent, TLV(0x30, TLV(0x0c, "PID-1") + TLV(0x06, "\x2a\x03"))) +
                OtherName(kOIDPermanent, TLV(0x30, "")) +
                OtherName(kOIDHardware, TLV(0x30, TLV(0x06, "\x2a\x03") + TLV(0x04, "SN\x01"))) +
                // An otherName of another type, and ones whose content does not parse: skipped.
                OtherName(TLV(0x06, "\x2a\x03\x04"), TLV(0x0c, "other")) +
                OtherName(kOIDHardware, TLV(0x04, "not a sequence")) +
                OtherName(kOIDPermanent, TLV(0x30, TLV(0x02, "\x01"))));
  // The TNAuthList extension is placed before the SAN. Its identifier still follows the DNS and IP
  // entries, which are collected first, but precedes the otherNames.
  auto ids = CreateIdentifiersUsingCSR(CSRWithExtensions({{"1.3.6.1.5.5.7.1.26", tn_value}, {"2.5.29.17", san}}));
  ASSERT_TRUE(ids.ok()) << ids.error().Message();
  // The permanent-identifier with no value comes from the empty SEQUENCE. The last three
  // otherNames leave no trace and cause no error.
  EXPECT_EQ(Texts(*ids),
            (std::vector<std::string>{"dns:x.example", "ip:1.2.3.4", "TNAuthList:" + text::Base64RawURLEncode(tn_value),
                                      "permanent-identifier:PID-1", "permanent-identifier:",
                                      std::string("hardware-module:SN\x01")}));

  // Covers a CSR that has no SAN at all.
  auto only_tn = CreateIdentifiersUsingCSR(CSRWithExtensions({{"1.3.6.1.5.5.7.1.26", tn_value}}));
  ASSERT_TRUE(only_tn.ok());
  EXPECT_EQ(Texts(*only_tn), std::vector<std::string>{"TNAuthList:" + text::Base64RawURLEncode(tn_value)});

  acme::Account acct;
  auto none = OrderParametersFromCSR(acct, CSRWithExtensions({}));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "no subjects found in CSR");
}

TEST(CSRIdentifiers, MalformedSANFails) {
  // In turn: a wrong outer tag, an inner element that claims five bytes but has two, an outer
  // length beyond the end, and bytes after the SEQUENCE.
  for (const std::string& bad : {TLV(0x04, "x"), TLV(0x30, std::string("\x82\x05", 2) + "ab"), std::string("\x30\x05", 2),
                                 TLV(0x30, TLV(0x82, "a")) + "trailing"}) {
    Error e = ForEachSAN(bad, [](int, std::string_view) { return Error(); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message(), "invalid subject alternative name extension");
  }
  // A visitor's error ends the walk with that error.
  int seen = 0;
  Error stop = ForEachSAN(TLV(0x30, TLV(0x82, "a") + TLV(0x82, "b")), [&](int tag, std::string_view) {
    seen++;
    // Entries with leading byte 0x82 arrive as tag number 2.
    EXPECT_EQ(tag, 2);
    return errors::New("stop");
  });
  EXPECT_EQ(stop.Message(), "stop");
  // The second entry is well formed, so a count of one shows that the error stopped the walk.
  EXPECT_EQ(seen, 1);
}

TEST(CSRIdentifiers, OrderParameters) {
  auto key = *acme::PrivateKey::GenerateECDSA(256);
  acme::Account acct;
  acct.location = "https://ca/acct/1";
  std::string csr = testkit::MakeCSR(key, {"DNS:a.example"});
  auto p = OrderParametersFromCSR(acct, csr);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->account.location, acct.location);
  EXPECT_TRUE(p->profile.empty());
  EXPECT_FALSE(p->replaces.has_value());
  // The identifier list passed in is empty, yet the same CSR comes back: a static source ignores
  // its arguments.
  EXPECT_EQ(*p->csr->CSR(context::Background(), {}), csr);
}

TEST(ValidateOrderIdentifiers, MultisetComparison) {
  auto key = *acme::PrivateKey::GenerateECDSA(256);
  std::string csr = testkit::MakeCSR(key, {"DNS:a.example", "DNS:b.example"});
  acme::Order o;
  // Reversed against the CSR, and still accepted.
  o.identifiers = {{"dns", "b.example"}, {"dns", "a.example"}};
  EXPECT_FALSE(ValidateOrderIdentifiers(o, csr));
  // The counts agree at two, so this reaches the per-identifier check, where A.example matches
  // nothing.
  o.identifiers = {{"dns", "a.example"}, {"dns", "A.example"}};
  EXPECT_EQ(ValidateOrderIdentifiers(o, csr).Message(),
            "identifiers in Order [{dns a.example} {dns A.example}] do not match the identifiers extracted from CSR "
            "[{dns a.example} {dns b.example}]");
  // A duplicate makes three against two, so the size check fails before any identifier is
  // compared.
  o.identifiers = {{"dns", "a.example"}, {"dns", "a.example"}, {"dns", "b.example"}};
  EXPECT_EQ(ValidateOrderIdentifiers(o, csr).Message(),
            "number of identifiers in Order [{dns a.example} {dns a.example} {dns b.example}] (3) does not match the "
            "number of identifiers extracted from CSR [{dns a.example} {dns b.example}] (2)");
}

}  // namespace
}  // namespace zorvex
