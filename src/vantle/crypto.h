#pragma once
// Private keys in PEM, PEM certificate bundles, the hashes that name stored staples
// and identify chains in the cache, the names of a CSR, and the standard key generator.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/result.h"
#include "zorvex/acme/key.h"

struct x509_st;

namespace vantle {

using PrivateKey = zorvex::acme::PrivateKey;

// One parsed X.509 certificate; copies share it.
using X509Ptr = std::shared_ptr<x509_st>;
X509Ptr ParseDER(std::string_view der);  // null when it does not parse
std::string CertDER(const X509Ptr& cert);
// An IPv4 (4 bytes) or IPv6 (16 bytes) address as text; empty for other lengths.
std::string IPBytesToText(std::string_view raw);

// SEC 1 "EC PRIVATE KEY", PKCS #1 "RSA PRIVATE KEY" or PKCS #8 "ED25519 PRIVATE KEY".
Result<std::string> PEMEncodePrivateKey(const PrivateKey& key);
// The key of the first PEM block; the block type does not choose the parser.
Result<PrivateKey> PEMDecodePrivateKey(std::string_view pem);

// Every "CERTIFICATE" block, in bundle order.
Result<std::vector<X509Ptr>> parseCertsFromPEMBundle(std::string_view bundle);
// DER of every "CERTIFICATE" block, in bundle order (no parsing).
std::vector<std::string> DERBlocksFromPEM(std::string_view bundle);

// FNV-1a 32 in lower-case hex without leading zeros (names stored OCSP staples).
std::string fastHash(std::string_view data);
// The identity of a chain: a 256-bit digest of its DER certificates in order, as hex.
std::string hashCertificateChain(const std::vector<std::string>& der_chain);

// Common name, DNS names, e-mail addresses, IP addresses, URIs of a CSR (DER).
Result<std::vector<std::string>> namesFromCSR(std::string_view csr_der);

class KeyGenerator {
 public:
  virtual ~KeyGenerator() = default;
  virtual Result<PrivateKey> GenerateKey() = 0;
};

// "p256" (also when empty), "p384", "ed25519", "rsa2048", "rsa4096", "rsa8192".
class StandardKeyGenerator final : public KeyGenerator {
 public:
  explicit StandardKeyGenerator(std::string key_type = "p256") : KeyType(std::move(key_type)) {}
  Result<PrivateKey> GenerateKey() override;
  std::string KeyType;
};

}  // namespace vantle
