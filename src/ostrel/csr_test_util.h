/*
 * Builds a P-256 request in memory, signs it with a throwaway key and returns its DER, or an empty
 * string when signing or encoding fails.
 */
#pragma once
// For tests only: a certificate request with the given common name and
// subjectAltName text ("DNS:a,IP:192.0.2.1"), as DER.

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

namespace ostrel::testutil {

inline std::string MakeCSR(const std::string& cn, const std::string& sans) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509_REQ* req = X509_REQ_new();
  X509_REQ_set_pubkey(req, key);
  if (!cn.empty()) {
    // The first -1 takes the length from the terminating NUL, the second appends the entry at the
    // end of the subject.
    X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(req), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  }
  if (!sans.empty()) {
    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    sk_X509_EXTENSION_push(exts, X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, sans.c_str()));
    // The extensions are encoded into the request here, so the stack still belongs to this
    // function and is freed next.
    X509_REQ_add_extensions(req, exts);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  }
  std::string der;
  // Signing comes last because the signature covers the subject, key and extensions set above.
  if (X509_REQ_sign(req, key, EVP_sha256()) > 0) {
    unsigned char* out = nullptr;
    const int n = i2d_X509_REQ(req, &out);
    if (n > 0) der.assign(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
    OPENSSL_free(out);
  }
  X509_REQ_free(req);
  EVP_PKEY_free(key);
  return der;
}

}  // namespace ostrel::testutil
