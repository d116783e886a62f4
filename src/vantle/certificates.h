#pragma once
// Certificate: what the cache holds and handshakes present. A value: copies share the
// chain, key, parsed leaf and OCSP response, none of which is ever modified; a new
// staple or a renewed chain is a new record that takes the old one's place.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/result.h"
#include "platform/timeutil/duration.h"
#include "platform/timeutil/time.h"
#include "platform/tls/tls.h"
#include "vantle/crypto.h"
#include "zorvex/acme/ari.h"

namespace vantle {

struct OCSPResponse;

struct Certificate {
  tls::Certificate tls;  // chain (leaf first), key and the stapled OCSP bytes
  X509Ptr leaf;          // parsed once
  timeutil::Time not_before, not_after;  // of the leaf

  std::vector<std::string> Names;
  std::vector<std::string> Tags;
  std::shared_ptr<const OCSPResponse> ocsp;
  std::string hash;
  bool managed = false;
  std::string issuerKey;
  zorvex::acme::RenewalInfo ari;

  bool Empty() const { return tls.empty(); }
  const std::string& Hash() const { return hash; }
  bool HasTag(std::string_view tag) const;
  bool Expired(const timeutil::Time& now) const;
  // The expiration instant minus notBefore; 0 without a leaf.
  timeutil::Duration Lifetime() const;
  // notAfter cut to whole seconds plus one second; zero time without a leaf.
  timeutil::Time ExpiresAt() const;
};

// A leaf's notAfter cut to whole seconds plus one second.
timeutil::Time expiresAt(const timeutil::Time& not_after);
// Validity bounds of a parsed certificate.
void CertTimes(const X509Ptr& cert, timeutil::Time& not_before, timeutil::Time& not_after);

// True when now is strictly after notAfter minus ratio (0 means 1/3) of the lifetime.
bool currentlyInRenewalWindow(const timeutil::Time& not_before, const timeutil::Time& not_after, double ratio,
                              const timeutil::Time& now);

// The record of a TLS certificate: names (common name first, lower-cased but for
// URIs), hash, parsed leaf. Unmanaged, without tags, staple or issuer.
Result<Certificate> fillCertFromLeaf(const tls::Certificate& tls_cert);
// From a PEM chain and its key (which must match the leaf).
Result<Certificate> makeCertificate(std::string_view cert_pem, std::string_view key_pem);

// "unusable certificate": a stored resource found but not usable (tested by identity).
const Error& ErrUnusableCertificate();

}  // namespace vantle
