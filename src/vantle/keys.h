#pragma once
// Storage keys: Safe turns any name into one key part, KeyBuilder lays out where a
// certificate's chain, private key, metadata and OCSP staple live.

#include <span>
#include <string>
#include <string_view>

namespace vantle {

// A key part made of lower-case ASCII letters, digits, "_", "@", "." and "-".
// Never empty, never "." and never containing ".." (so it can never name a parent
// or vanish from a joined key); a name with nothing usable left becomes "_".
std::string Safe(std::string_view str);

struct KeyBuilder {
  // "certificates/<issuer key>"
  std::string CertsPrefix(std::string_view issuer_key) const;
  // "certificates/<issuer key>/<name>"
  std::string CertsSitePrefix(std::string_view issuer_key, std::string_view name) const;
  // ".../<name>/<name>.crt", ".key" and ".json"
  std::string SiteCert(std::string_view issuer_key, std::string_view name) const;
  std::string SitePrivateKey(std::string_view issuer_key, std::string_view name) const;
  std::string SiteMeta(std::string_view issuer_key, std::string_view name) const;
  // "ocsp/<first name>-<hash of the PEM bundle>" ("ocsp/<hash>" without names).
  std::string OCSPStaple(std::span<const std::string> names, std::string_view pem_bundle) const;
};

}  // namespace vantle
