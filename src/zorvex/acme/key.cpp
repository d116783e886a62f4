/*
 * Creates, loads and saves the OpenSSL keys that PrivateKey wraps. Each factory checks the raw
 * pointer first and hands it to the constructor only when it is not null, so a failure comes back
 * as an Error and not as an empty key.
 */
#include "zorvex/acme/key.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "platform/errors/errorf.h"

namespace zorvex::acme {
namespace {

// Reports the oldest entry of OpenSSL's per-thread error queue, then clears the rest so that a
// later failure does not pick up a stale message.
Error SSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof(buf));
  ERR_clear_error();
  return Errorf("%s: %s", what, buf);
}

}  // namespace

// EVP_PKEY_free runs when the last copy sharing key_ goes away.
PrivateKey::PrivateKey(evp_pkey_st* pkey) : key_(pkey, EVP_PKEY_free) {}

Result<PrivateKey> PrivateKey::GenerateECDSA(int bits) {
  const char* curve = bits == 256 ? "P-256" : bits == 384 ? "P-384" : bits == 521 ? "P-521" : nullptr;
  if (curve == nullptr) return Errorf("unsupported ECDSA key size: %d", bits);
  EVP_PKEY* k = EVP_EC_gen(curve);
  if (k == nullptr) return SSLError("generating ECDSA key");
  return PrivateKey(k);
}

Result<PrivateKey> PrivateKey::GenerateRSA(int bits) {
  EVP_PKEY* k = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (k == nullptr) return SSLError("generating RSA key");
  return PrivateKey(k);
}

Result<PrivateKey> PrivateKey::GenerateEd25519() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (k == nullptr) return SSLError("generating Ed25519 key");
  return PrivateKey(k);
}

Result<PrivateKey> PrivateKey::FromPEM(std::string_view pem) {
  // The BIO reads pem in place without copying it, so it must be freed before the caller's text
  // goes away.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return SSLError("reading private key");
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (k == nullptr) return SSLError("reading private key");
  return PrivateKey(k);
}

Result<std::string> PrivateKey::ToPEM() const {
  if (!key_) return Errorf("no private key");
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return SSLError("encoding private key");
  if (PEM_write_bio_PrivateKey(bio, key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    BIO_free(bio);
    return SSLError("encoding private key");
  }
  char* data = nullptr;
  // data points into the BIO's own memory, so the text is copied before BIO_free.
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace zorvex::acme
