#pragma once
// The automatic HTTPS settings of a server (its "automatic_https" member).

#include <string>
#include <vector>

#include "platform/json/json.h"

namespace quarnhttp {

struct AutoHTTPSConfig {
  bool Disabled = false;          // no automatic HTTPS at all for this server
  bool DisableRedir = false;      // no HTTP-to-HTTPS redirects
  bool DisableCerts = false;      // no certificate management
  std::vector<std::string> Skip;  // host names ignored entirely
  std::vector<std::string> SkipCerts;  // host names without a managed certificate
  bool IgnoreLoadedCerts = false;
  QUARN_JSON_FIELDS(AutoHTTPSConfig, QUARN_FIELD(Disabled, "disable", json::OmitEmpty),
                    QUARN_FIELD(DisableRedir, "disable_redirects", json::OmitEmpty),
                    QUARN_FIELD(DisableCerts, "disable_certificates", json::OmitEmpty),
                    QUARN_FIELD(Skip, "skip", json::OmitEmpty),
                    QUARN_FIELD(SkipCerts, "skip_certificates", json::OmitEmpty),
                    QUARN_FIELD(IgnoreLoadedCerts, "ignore_loaded_certificates", json::OmitEmpty))
};

}  // namespace quarnhttp
