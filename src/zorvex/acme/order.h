#pragma once
// The ACME objects of one order (RFC 8555 §7.1.3-§7.1.6) and the derivations
// challenge solvers need from a challenge.

#include <any>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/result.h"
#include "platform/json/json.h"
#include "zorvex/acme/timestamp.h"
#include "zorvex/acme/identifier.h"
#include "zorvex/acme/problem.h"

namespace zorvex::acme {

struct Challenge {
  std::string type;
  std::string url;
  std::string status;
  std::string validated;
  std::optional<Problem> error;
  std::string token;
  std::string key_authorization;  // token "." thumbprint, filled by the client
  Identifier identifier;          // copied from the authorization
  std::string from;               // email-reply-00 sender
  // JSON text to send when asking the CA to validate; empty sends "{}".
  std::string payload;
  std::string tkauth_type;
  std::vector<std::string> issuer_domain_names;

  // "/.well-known/acme-challenge/" + token.
  std::string HTTP01ResourcePath() const;
  // "_acme-challenge." + identifier value.
  std::string DNS01TXTRecordName() const;
  // base64url(SHA-256(key authorization)).
  std::string DNS01KeyAuthorization() const;
  // "_<label>._acme-challenge.<value>", label from the account URL.
  std::string DNSAccount01TXTRecordName(std::string_view account_url) const;
  std::string DNSPersist01TXTRecordName() const;
  std::string DNSPersist01TXTRecordValue(std::string_view issuer_domain_name, bool wildcard,
                                         std::string_view account_url) const;
  Result<std::string> MailReply00KeyAuthorization(std::string_view mail_subject) const;

  QUARN_JSON_FIELDS(Challenge, QUARN_FIELD(type, "type"), QUARN_FIELD(url, "url"),
                    QUARN_FIELD(status, "status"), QUARN_FIELD(validated, "validated", json::OmitEmpty),
                    QUARN_FIELD(error, "error", json::OmitEmpty), QUARN_FIELD(token, "token", json::OmitEmpty),
                    QUARN_FIELD(key_authorization, "keyAuthorization", json::OmitEmpty),
                    QUARN_FIELD(identifier, "identifier"), QUARN_FIELD(from, "from", json::OmitEmpty),
                    QUARN_FIELD(tkauth_type, "tkauth-type", json::OmitEmpty),
                    QUARN_FIELD(issuer_domain_names, "issuer-domain-names", json::OmitEmpty))
};

struct Authorization {
  Identifier identifier;
  std::string status;
  Timestamp expires;
  std::vector<Challenge> challenges;
  bool wildcard = false;
  std::string location;  // not serialised

  // The identifier value, with "*." in front for a wildcard authorization.
  std::string IdentifierValue() const;
  // Whether polling may stop, and the error of a final state other than valid.
  std::pair<bool, Error> IsFinalized() const;

  QUARN_JSON_FIELDS(Authorization, QUARN_FIELD(identifier, "identifier"), QUARN_FIELD(status, "status"),
                    QUARN_FIELD(expires, "expires"), QUARN_FIELD(challenges, "challenges"),
                    QUARN_FIELD(wildcard, "wildcard", json::OmitEmpty))
};

struct Order {
  std::string status;
  Timestamp expires;
  std::string profile;
  std::vector<Identifier> identifiers;
  std::string replaces;
  std::optional<Timestamp> not_before;
  std::optional<Timestamp> not_after;
  std::optional<Problem> error;
  std::vector<std::string> authorizations;
  std::string finalize;
  std::string certificate;
  std::string location;  // not serialised

  // Whether finalization polling may stop, and the error of a state other than valid.
  std::pair<bool, Error> IsFinished() const;

  QUARN_JSON_FIELDS(Order, QUARN_FIELD(status, "status", json::OmitEmpty), QUARN_FIELD(expires, "expires"),
                    QUARN_FIELD(profile, "profile", json::OmitEmpty), QUARN_FIELD(identifiers, "identifiers"),
                    QUARN_FIELD(replaces, "replaces", json::OmitEmpty),
                    QUARN_FIELD(not_before, "notBefore", json::OmitEmpty),
                    QUARN_FIELD(not_after, "notAfter", json::OmitEmpty),
                    QUARN_FIELD(error, "error", json::OmitEmpty), QUARN_FIELD(authorizations, "authorizations"),
                    QUARN_FIELD(finalize, "finalize"), QUARN_FIELD(certificate, "certificate"))
};

// The body of a new-order request: only the members a client may ask for
// (identifiers, profile, replaces, notBefore, notAfter), never the state of an
// earlier order.
struct NewOrderRequest {
  std::vector<Identifier> identifiers;
  std::string profile;
  std::string replaces;
  std::optional<Timestamp> not_before;
  std::optional<Timestamp> not_after;

  QUARN_JSON_FIELDS(NewOrderRequest, QUARN_FIELD(identifiers, "identifiers"),
                    QUARN_FIELD(profile, "profile", json::OmitEmpty),
                    QUARN_FIELD(replaces, "replaces", json::OmitEmpty),
                    QUARN_FIELD(not_before, "notBefore", json::OmitEmpty),
                    QUARN_FIELD(not_after, "notAfter", json::OmitEmpty))
};

}  // namespace zorvex::acme
