/*
 * Carries out the account operations of an ACME client: registering, looking up, updating, binding
 * to an external account and changing the key. Registration, lookup and update all go through
 * PostAccount, which signs with the account's own key and reads the reply back into the account.
 * Those operations and the key change take the account by value, so callers must keep the returned
 * one. A binding is instead stored in the caller's account, and has to be there before NewAccount
 * to be sent with it.
 */
#include "platform/errors/errorf.h"
#include "platform/text/base64.h"
#include "zorvex/acme/client.h"
#include "zorvex/acme/jws.h"

namespace zorvex::acme {
namespace {

// The body of account requests: every member of Account, and onlyReturnExisting.
struct AccountObject {
  Account account;
  bool only_return_existing = false;
  QUARN_JSON_FIELDS(AccountObject, QUARN_EMBED(account),
                    QUARN_FIELD(only_return_existing, "onlyReturnExisting", json::OmitEmpty))
};

struct KeyChangeRequest {
  std::string account;
  json::Raw old_key;
  QUARN_JSON_FIELDS(KeyChangeRequest, QUARN_FIELD(account, "account"), QUARN_FIELD(old_key, "oldKey"))
};

}  // namespace

Result<std::string> Account::Thumbprint() const { return JWKThumbprint(private_key); }

Error Client::SetExternalAccountBinding(const context::Context& ctx, Account& account, const EAB& eab) {
  if (Error e = Provision(ctx)) return e;
  // Without a key ID the binding would need a jwk of a key it does not have.
  if (eab.key_id.empty()) return errors::New("missing EAB key ID");
  auto mac = text::Base64RawURLDecode(eab.mac_key);
  if (!mac.ok()) return Errorf("base64-decoding MAC key: %w", mac.error());
  // The account's key is an input to the binding, so it must be set beforehand. The account is
  // changed only after every step has succeeded.
  auto binding = JWSEncodeEAB(account.private_key, *mac, eab.key_id, Dir().new_account);
  if (!binding.ok()) return Errorf("signing EAB content: %w", binding.error());
  account.external_account_binding = json::Raw(std::move(*binding));
  return {};
}

Result<Account> Client::NewAccount(const context::Context& ctx, Account account) {
  if (Error e = Provision(ctx)) return e;
  return PostAccount(ctx, Dir().new_account, std::move(account), false);
}

// Differs from NewAccount only in the final flag, which asks the CA to return an existing account
// and not to create one.
Result<Account> Client::GetAccount(const context::Context& ctx, Account account) {
  if (Error e = Provision(ctx)) return e;
  return PostAccount(ctx, Dir().new_account, std::move(account), true);
}

Result<Account> Client::UpdateAccount(const context::Context& ctx, Account account) {
  // Copied first because the account is moved into the call, while the URL serves as the endpoint
  // and is needed again afterwards.
  std::string url = account.location;
  auto r = PostAccount(ctx, url, std::move(account), false);
  // An update's response carries no Location: the account keeps its URL.
  if (r.ok() && r->location.empty()) r->location = url;
  return r;
}

Result<Account> Client::PostAccount(const context::Context& ctx, std::string_view endpoint, Account account,
                                    bool only_return_existing) {
  AccountObject obj{account, only_return_existing};
  auto payload = json::Marshal(obj);
  if (!payload.ok()) return payload.error();
  // A lookup goes by the key, so a known location is not used as key ID. An account not yet
  // registered has an empty location and ends up the same way.
  std::string kid = only_return_existing ? std::string() : account.location;
  Output out = Output::Into(account);
  auto [resp, err] = HttpPostJWS(ctx, account.private_key, kid, endpoint, *payload, &out);
  if (err) return err;
  // The header is applied after the body has been read, so it wins over a location given there.
  std::string_view loc = resp->header.Get("Location");
  if (!loc.empty()) account.location = std::string(loc);
  return account;
}

Result<Account> Client::AccountKeyRollover(const context::Context& ctx, Account account, PrivateKey new_key) {
  if (Error e = Provision(ctx)) return e;
  auto old_jwk = JWKEncode(account.private_key);
  if (!old_jwk.ok()) return Errorf("encoding old private key: %v", old_jwk.error());
  std::string url = Dir().key_change;
  KeyChangeRequest req{account.location, json::Raw(*old_jwk)};
  auto inner_payload = json::Marshal(req);
  if (!inner_payload.ok()) return Errorf("encoding inner JWS: %v", inner_payload.error());
  // The inner message is signed with the new key and the outer one with the old, showing control
  // of both. The two must name the same URL.
  auto inner = JWSEncodeJSON(*inner_payload, new_key, "", "", url);
  if (!inner.ok()) return Errorf("encoding inner JWS: %v", inner.error());
  auto [resp, err] = HttpPostJWS(ctx, account.private_key, account.location, url, *inner, nullptr);
  if (err) return Errorf("rolling key on server: %w", err);
  // Switched only once the server has accepted the change; after an error the caller's account
  // still holds the old key.
  account.private_key = std::move(new_key);
  return account;
}

}  // namespace zorvex::acme
