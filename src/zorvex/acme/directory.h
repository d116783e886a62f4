/*
 * Holds the URLs and optional metadata a CA announces, with tables that tie each member to its
 * JSON name. Nothing here demands that a URL is present, so the client has to check for a missing
 * newOrder after decoding.
 */
#pragma once
// Directory: the CA's directory object (RFC 8555 §7.1.1).

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.h"

namespace zorvex::acme {

struct DirectoryMeta {
  std::string terms_of_service;
  std::string website;
  std::vector<std::string> caa_identities;
  bool external_account_required = false;
  std::map<std::string, std::string> profiles;

  // %+v: "{TermsOfService:... Website:... ...}".
  void Format(std::string& out, const text::Spec& spec) const;

  // All metadata is optional, so members that are empty or false are left out when written.
  QUARN_JSON_FIELDS(DirectoryMeta, QUARN_FIELD(terms_of_service, "termsOfService", json::OmitEmpty),
                    QUARN_FIELD(website, "website", json::OmitEmpty),
                    QUARN_FIELD(caa_identities, "caaIdentities", json::OmitEmpty),
                    QUARN_FIELD(external_account_required, "externalAccountRequired", json::OmitEmpty),
                    QUARN_FIELD(profiles, "profiles", json::OmitEmpty))
};

struct Directory {
  std::string new_nonce;
  std::string new_account;
  std::string new_order;
  std::string new_authz;
  std::string revoke_cert;
  std::string key_change;
  std::string renewal_info;
  // Being optional, it keeps "no meta object" apart from one that is present but empty.
  std::optional<DirectoryMeta> meta;

  // %+v: "{NewNonce:... NewAccount:... ...}".
  void Format(std::string& out, const text::Spec& spec) const;

  // Members without OmitEmpty are written even when empty; newAuthz, renewalInfo and meta are
  // dropped.
  QUARN_JSON_FIELDS(Directory, QUARN_FIELD(new_nonce, "newNonce"), QUARN_FIELD(new_account, "newAccount"),
                    QUARN_FIELD(new_order, "newOrder"), QUARN_FIELD(new_authz, "newAuthz", json::OmitEmpty),
                    QUARN_FIELD(revoke_cert, "revokeCert"), QUARN_FIELD(key_change, "keyChange"),
                    QUARN_FIELD(renewal_info, "renewalInfo", json::OmitEmpty),
                    QUARN_FIELD(meta, "meta", json::OmitEmpty))
};

}  // namespace zorvex::acme
