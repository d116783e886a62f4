#pragma once
// Account: an ACME account (RFC 8555 §7.3) with its key; EAB: the external
// account binding credentials a CA hands out.

#include <string>
#include <vector>

#include "platform/json/json.h"
#include "zorvex/acme/key.h"

namespace zorvex::acme {

struct Account {
  std::string status;
  std::vector<std::string> contact;
  bool terms_of_service_agreed = false;
  json::Raw external_account_binding;
  std::string orders;
  std::string location;  // the account URL, the key ID of its requests
  PrivateKey private_key;  // never serialised

  // JWK thumbprint of the account key.
  Result<std::string> Thumbprint() const;

  QUARN_JSON_FIELDS(Account, QUARN_FIELD(status, "status", json::OmitEmpty),
                    QUARN_FIELD(contact, "contact", json::OmitEmpty),
                    QUARN_FIELD(terms_of_service_agreed, "termsOfServiceAgreed", json::OmitEmpty),
                    QUARN_FIELD(external_account_binding, "externalAccountBinding", json::OmitEmpty),
                    QUARN_FIELD(orders, "orders", json::OmitEmpty),
                    QUARN_FIELD(location, "location", json::OmitEmpty))
};

struct EAB {
  std::string key_id;
  std::string mac_key;  // unpadded base64url

  QUARN_JSON_FIELDS(EAB, QUARN_FIELD(key_id, "key_id"), QUARN_FIELD(mac_key, "mac_key"))
};

}  // namespace zorvex::acme
