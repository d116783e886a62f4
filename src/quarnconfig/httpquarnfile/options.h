#pragma once
// The global options of the HTTP server type: the first, keyless block of a Quarnfile.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "quarnconfig/httpquarnfile/directives.h"

namespace httpquarnfile {

// acme_eab
struct EAB {
  std::string KeyID, MACKey;
  QUARN_JSON_FIELDS(EAB, QUARN_FIELD(KeyID, "key_id", json::OmitEmpty), QUARN_FIELD(MACKey, "mac_key", json::OmitEmpty))
};

// on_demand_tls: only the permission module is set here.
struct OnDemandConfig {
  json::Raw PermissionRaw;
  QUARN_JSON_FIELDS(OnDemandConfig, QUARN_FIELD(PermissionRaw, "permission", json::OmitEmpty))
};

// ocsp_stapling off
struct OCSPConfig {
  bool DisableStapling = false;
  QUARN_JSON_FIELDS(OCSPConfig, QUARN_FIELD(DisableStapling, "disable_ocsp_stapling", json::OmitEmpty))
};

// preferred_chains
struct ChainPreference {
  std::optional<bool> Smallest;
  std::vector<std::string> RootCommonName, AnyCommonName;
  QUARN_JSON_FIELDS(ChainPreference, QUARN_FIELD(Smallest, "smallest", json::OmitEmpty),
                    QUARN_FIELD(RootCommonName, "root_common_name", json::OmitEmpty),
                    QUARN_FIELD(AnyCommonName, "any_common_name", json::OmitEmpty))
};

// ech
struct ECHConfiguration {
  std::string PublicName;
  QUARN_JSON_FIELDS(ECHConfiguration, QUARN_FIELD(PublicName, "public_name", json::OmitEmpty))
};
struct ECHPublication {
  std::vector<std::string> Configs;
  std::map<std::string, json::Raw> Publishers;
  QUARN_JSON_FIELDS(ECHPublication, QUARN_FIELD(Configs, "configs", json::OmitEmpty),
                    QUARN_FIELD(Publishers, "publishers", json::OmitEmpty))
};
struct ECH {
  std::vector<ECHConfiguration> Configs;
  std::vector<ECHPublication> Publication;
  QUARN_JSON_FIELDS(ECH, QUARN_FIELD(Configs, "configs", json::OmitEmpty),
                    QUARN_FIELD(Publication, "publication", json::OmitEmpty))
};

void RegisterGlobalOptions();

// Edits the directive order as one `order` line says.
Result<std::any> parseOptOrder(quarnfile::Dispenser& d, const std::any* existing);

}  // namespace httpquarnfile
