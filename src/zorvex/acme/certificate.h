#pragma once
// Certificate: one downloaded chain; its JSON form is the issuer data stored
// beside every ACME certificate.

#include <optional>
#include <string>

#include "platform/json/json.h"
#include "zorvex/acme/ari.h"

namespace zorvex::acme {

struct Certificate {
  std::string url;
  std::string chain_pem;  // not serialised: leaf first, "up" chains appended
  std::string ca;
  std::string account;
  std::optional<RenewalInfo> renewal_info;

  QUARN_JSON_FIELDS(Certificate, QUARN_FIELD(url, "url"), QUARN_FIELD(ca, "ca", json::OmitEmpty),
                    QUARN_FIELD(account, "account", json::OmitEmpty),
                    QUARN_FIELD(renewal_info, "renewal_info", json::OmitEmpty))
};

// The most "up" links followed from one download, over its whole depth.
inline constexpr int kMaxUpLinks = 8;

}  // namespace zorvex::acme
