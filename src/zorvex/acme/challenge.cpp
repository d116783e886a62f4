/*
 * Derives the names and values that prove control of an identifier for the challenge types, and
 * turns authorization and order statuses into a decision for polling. The challenge helpers only
 * compute strings from the token, key authorization and identifier already in the record. The two
 * status methods return a pair: whether waiting is over, and the error, if any, that ended it.
 */
#include <openssl/sha.h>

#include "platform/errors/errorf.h"
#include "platform/text/base64.h"
#include "zorvex/acme/order.h"

namespace zorvex::acme {
namespace {

// Returns the 32 raw digest bytes, not hex, so the result may contain NULs. The :: on the inner
// call is needed to reach OpenSSL's function instead of this one.
std::string SHA256(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return std::string(reinterpret_cast<char*>(d), sizeof(d));
}

}  // namespace

std::string Challenge::HTTP01ResourcePath() const { return "/.well-known/acme-challenge/" + token; }

std::string Challenge::DNS01TXTRecordName() const { return "_acme-challenge." + identifier.value; }

std::string Challenge::DNS01KeyAuthorization() const {
  return text::Base64RawURLEncode(SHA256(key_authorization));
}

std::string Challenge::DNSAccount01TXTRecordName(std::string_view account_url) const {
  // Ten digest bytes are 80 bits, which base32 turns into exactly 16 characters with no remainder.
  std::string label = text::Base32StdEncode(SHA256(account_url).substr(0, 10), false);
  for (char& c : label) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "_" + label + "._acme-challenge." + identifier.value;
}

std::string Challenge::DNSPersist01TXTRecordName() const { return "_validation-persist." + identifier.value; }

std::string Challenge::DNSPersist01TXTRecordValue(std::string_view issuer_domain_name, bool wildcard,
                                                  std::string_view account_url) const {
  std::string v = std::string(issuer_domain_name) + "; accounturi=" + std::string(account_url);
  if (wildcard) v += "; policy=wildcard";
  return v;
}

Result<std::string> Challenge::MailReply00KeyAuthorization(std::string_view subject) const {
  if (subject.starts_with("ACME: ")) subject.remove_prefix(6);
  auto part1 = text::Base64RawURLDecode(subject);
  if (!part1.ok()) return Errorf("failed decoding token-part1: %w", part1.error());
  auto part2 = text::Base64RawURLDecode(token);
  if (!part2.ok()) return Errorf("failed decoding token-part2: %w", part2.error());
  // The parts are joined as bytes, not as text: two 16-byte parts encode to 22 characters each,
  // but their 32 joined bytes encode to 43, not 44.
  std::string full = text::Base64RawURLEncode(*part1 + *part2);
  std::string ka = key_authorization;
  // Swaps the token inside the key authorization for the joined one and leaves the rest as it is.
  // The empty check matters because find("") returns 0 and the replace would then insert at the
  // front.
  if (size_t at = ka.find(token); !token.empty() && at != std::string::npos) ka.replace(at, token.size(), full);
  return text::Base64RawURLEncode(SHA256(ka));
}

std::string Authorization::IdentifierValue() const {
  return wildcard ? "*." + identifier.value : identifier.value;
}

std::pair<bool, Error> Authorization::IsFinalized() const {
  // The one case with an error but no final state; the other errors below come with true.
  if (status.empty()) return {false, errors::New("status unknown")};
  if (status == "pending") return {false, {}};
  if (status == "valid") return {true, {}};
  if (status == "invalid") {
    Problem p;
    for (const Challenge& c : challenges) {
      if (c.error) {
        // The first challenge that carries an error speaks for the authorization; with none, an
        // empty Problem is wrapped.
        p = *c.error;
        break;
      }
    }
    // A shared copy, so the error stays valid after this object is gone.
    p.resource = std::make_shared<const Authorization>(*this);
    return {true, Errorf("authorization failed: %w", p.AsError())};
  }
  if (status == "expired" || status == "revoked" || status == "deactivated") {
    return {true, Errorf("authorization %s", status)};
  }
  return {true, Errorf("server set unrecognized authorization status: %s", status)};
}

// Only "processing" asks the caller to wait longer; an empty status falls through to the
// unrecognized case and ends polling with an error.
std::pair<bool, Error> Order::IsFinished() const {
  if (status == "valid") return {true, {}};
  if (status == "processing") return {false, {}};
  if (status == "ready") return {true, Errorf("unexpected state: %s - order already finalized", status)};
  if (status == "invalid") {
    Problem p = error ? *error : Problem();
    return {true, Errorf("final order is invalid: %w", p.AsError())};
  }
  if (status == "pending") return {true, Errorf("order pending, authorizations remaining: %v", authorizations)};
  return {true, Errorf("unrecognized order status: %s", status)};
}

}  // namespace zorvex::acme
