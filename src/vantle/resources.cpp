#include "vantle/resources.h"

#include <algorithm>

#include "platform/errors/errorf.h"
#include "platform/text/punycode.h"

namespace vantle {

std::string CertificateResource::NamesKey() {
  std::sort(SANs.begin(), SANs.end());
  std::string key;
  for (size_t i = 0; i < SANs.size(); i++) {
    if (i) key.push_back(',');
    key += SANs[i];
  }
  if (key.size() > 1024) {
    key.resize(1018);
    key.append("_trunc");
  }
  return key;
}

Result<zorvex::acme::Certificate> CertificateResource::getACMEData() const {
  zorvex::acme::Certificate cert;
  if (IssuerData.empty()) return cert;
  if (Error err = json::Unmarshal(IssuerData.view(), cert)) return err;
  return cert;
}

Result<std::string> MetadataJSON(const CertificateResource& res) {
  json::EncodeOptions opts;
  opts.indent = "\t";
  return json::Marshal(res, opts);
}

Result<std::string> StorageNamesKey(const std::string& names_key) {
  auto ascii = text::HostToASCII(names_key);
  if (!ascii.ok()) return Errorf("converting '%s' to ASCII: %v", names_key, ascii.error());
  return *ascii;
}

}  // namespace vantle
