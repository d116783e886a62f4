#pragma once
// PrivateKey: an account or certificate key (ECDSA on P-256/384/521, RSA; other
// kinds load but cannot sign ACME requests). Copies share one key object, and
// key identity (SameKey) is object identity, not equal key material.

#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/result.h"

struct evp_pkey_st;

namespace zorvex::acme {

class PrivateKey {
 public:
  PrivateKey() = default;
  // Takes ownership of one reference of pkey.
  explicit PrivateKey(evp_pkey_st* pkey);

  static Result<PrivateKey> GenerateECDSA(int bits);  // 256, 384 or 521
  static Result<PrivateKey> GenerateRSA(int bits);
  static Result<PrivateKey> GenerateEd25519();
  // PEM ("PRIVATE KEY", "EC PRIVATE KEY", "RSA PRIVATE KEY").
  static Result<PrivateKey> FromPEM(std::string_view pem);
  Result<std::string> ToPEM() const;  // PKCS #8

  bool empty() const { return key_ == nullptr; }
  explicit operator bool() const { return key_ != nullptr; }
  evp_pkey_st* get() const { return key_.get(); }
  bool SameKey(const PrivateKey& o) const { return key_ == o.key_; }

 private:
  std::shared_ptr<evp_pkey_st> key_;
};

}  // namespace zorvex::acme
