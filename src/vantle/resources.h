#pragma once
// CertificateResource: one stored certificate (chain, key, issuer metadata) under
// certificates/<issuer>/<names key>/. The metadata file is the tab-indented JSON of
// its "sans" and "issuer_data".

#include <string>
#include <vector>

#include "platform/errors/result.h"
#include "platform/json/json.h"
#include "platform/json/raw.h"
#include "zorvex/acme/certificate.h"

namespace vantle {

struct CertificateResource {
  std::vector<std::string> SANs;
  std::string CertificatePEM;
  std::string PrivateKeyPEM;
  json::Raw IssuerData;
  std::string issuerKey;  // set by loading

  // SANs sorted in place and joined with ","; cut to 1018 bytes + "_trunc" past 1024.
  std::string NamesKey();
  // The ACME metadata in IssuerData (empty record when there is none).
  Result<zorvex::acme::Certificate> getACMEData() const;

  QUARN_JSON_FIELDS(CertificateResource, QUARN_FIELD(SANs, "sans", json::OmitEmpty),
                    QUARN_FIELD(IssuerData, "issuer_data", json::OmitEmpty))
};

// The metadata file: the resource's JSON indented with tabs.
Result<std::string> MetadataJSON(const CertificateResource& res);

// The one form a names key takes in storage keys: every non-ASCII label as "xn--"
// Punycode. Saving and loading both use it, so Unicode names are found again.
Result<std::string> StorageNamesKey(const std::string& names_key);

}  // namespace vantle
