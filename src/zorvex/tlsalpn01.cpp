/*
 * Builds a self-signed certificate from an ACME challenge in one pass: the identifier becomes the
 * subject alternative name, a hash of the key authorization goes into a critical extension, and a
 * newly generated key signs the result. The finished certificate is written out as DER and PEM,
 * and the PEM pair is loaded back as the TLS certificate handed to the caller. Nothing is kept
 * between calls, and an unusable identifier is refused before a key is generated.
 */
#include "zorvex/tlsalpn01.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "platform/errors/errorf.h"
#include "platform/text/punycode.h"
#include "zorvex/acme/key.h"

namespace zorvex {
namespace {

Error SSLError(std::string_view what) { return Errorf("%s failed", what); }

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// Copies the bytes out, since the pointer from BIO_get_mem_data belongs to the BIO and the callers
// free that right after.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

Result<ChallengeCert> TLSALPN01ChallengeCert(const acme::Challenge& chal) {
  GENERAL_NAME* san = GENERAL_NAME_new();
  std::unique_ptr<GENERAL_NAMES, void (*)(GENERAL_NAMES*)> sans(sk_GENERAL_NAME_new_null(),
                                                                  [](GENERAL_NAMES* g) { GENERAL_NAMES_free(g); });
  // The stack owns san from here on, so the early returns below free it through sans, filled in or
  // not.
  sk_GENERAL_NAME_push(sans.get(), san);
  if (chal.identifier.type == "dns") {
    // Converts without mapping, so ASCII case survives: Mixed.Example stays as written, while
    // bücher.example becomes xn--bcher-kva.example.
    auto name = text::ToASCIIUnmapped(chal.identifier.value);
    if (!name.ok()) return name.error();
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    ASN1_STRING_set(s, name->data(), static_cast<int>(name->size()));
    GENERAL_NAME_set0_value(san, GEN_DNS, s);
  } else if (chal.identifier.type == "ip") {
    unsigned char buf[16];
    int len = 0;
    if (inet_pton(AF_INET, chal.identifier.value.c_str(), buf) == 1) {
      len = 4;
    } else if (inet_pton(AF_INET6, chal.identifier.value.c_str(), buf) == 1) {
      len = 16;
    } else {
      return Errorf("invalid ip identifier: %s", chal.identifier.value);
    }
    ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(s, buf, len);
    GENERAL_NAME_set0_value(san, GEN_IPADD, s);
  } else {
    return Errorf("unsupported identifier type: %s", chal.identifier.type);
  }

  // acmeIdentifier: the DER OCTET STRING of SHA-256(key authorization).
  unsigned char ext_value[2 + SHA256_DIGEST_LENGTH] = {0x04, SHA256_DIGEST_LENGTH};
  // The hash lands after the two header bytes, tag 0x04 and length 32, which makes 34 bytes in
  // all.
  SHA256(reinterpret_cast<const unsigned char*>(chal.key_authorization.data()), chal.key_authorization.size(),
         ext_value + 2);

  auto key = acme::PrivateKey::GenerateECDSA(256);
  if (!key.ok()) return key.error();

  X509Ptr cert(X509_new(), X509_free);
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  if (!cert || X509_set_version(cert.get(), 2) != 1) return SSLError("creating certificate");
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
  if (!serial || BN_rand(serial.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return SSLError("drawing serial number");
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("ACME challenge"),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_set_pubkey(cert.get(), key->get());

  BASIC_CONSTRAINTS* bc = BASIC_CONSTRAINTS_new();
  bc->ca = 0;
  int ok = X509_add1_ext_i2d(cert.get(), NID_basic_constraints, bc, 1, X509V3_ADD_DEFAULT);
  BASIC_CONSTRAINTS_free(bc);
  EXTENDED_KEY_USAGE* eku = sk_ASN1_OBJECT_new_null();
  // OBJ_nid2obj returns a shared table entry, so only the stack is freed below, not its element.
  sk_ASN1_OBJECT_push(eku, OBJ_nid2obj(NID_server_auth));
  ok &= X509_add1_ext_i2d(cert.get(), NID_ext_key_usage, eku, 0, X509V3_ADD_DEFAULT);
  sk_ASN1_OBJECT_free(eku);
  ok &= X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, sans.get(), 0, X509V3_ADD_DEFAULT);

  ASN1_OBJECT* acme_oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
  ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(value, ext_value, sizeof(ext_value));
  // The 1 marks the extension critical. The extension copies the OID and value, and the
  // certificate copies the extension, so all three are freed here either way.
  X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, acme_oid, 1, value);
  ok &= ext != nullptr && X509_add_ext(cert.get(), ext, -1);
  X509_EXTENSION_free(ext);
  ASN1_OCTET_STRING_free(value);
  ASN1_OBJECT_free(acme_oid);
  if (!ok) return SSLError("adding certificate extensions");
  // Signing comes last, since the signature covers the fields and extensions set above.
  if (X509_sign(cert.get(), key->get(), EVP_sha256()) <= 0) return SSLError("signing certificate");

  ChallengeCert out;
  unsigned char* der = nullptr;
  int n = i2d_X509(cert.get(), &der);
  if (n <= 0) return SSLError("encoding certificate");
  out.leaf_der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);

  BIO* cb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, cert.get());
  out.cert_pem = BioText(cb);
  BIO_free(cb);
  BIO* kb = BIO_new(BIO_s_mem());
  // The traditional form writes an EC PRIVATE KEY block instead of PKCS#8, and the null cipher
  // leaves it unencrypted.
  PEM_write_bio_PrivateKey_traditional(kb, key->get(), nullptr, nullptr, 0, nullptr, nullptr);
  out.key_pem = BioText(kb);
  BIO_free(kb);

  auto pair = tls::Certificate::X509KeyPair(out.cert_pem, out.key_pem);
  if (!pair.ok()) return pair.error();
  out.certificate = std::move(*pair);
  return out;
}

}  // namespace zorvex
