#pragma once
// The handler "http.handlers.authentication": a request goes on down its route only when
// one of the configured providers (namespace http.authentication.providers) accepts it;
// the user's identity is published as http.auth.user.* placeholders. Otherwise the
// request ends with a 401 handler error (or with a redirect a provider wrote).
//
// And the provider "http.authentication.providers.http_basic": HTTP Basic credentials
// checked against accounts whose passwords are stored as bcrypt or Argon2id hashes.
// Unknown users are checked against a fixed fake hash, so that answering takes as long
// as for a known user. With hash_cache, check results are kept (at most 1000) under an
// HMAC of the credentials with a key drawn at start-up, never the plaintext; concurrent
// checks of the same credentials compute once.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "modules/quarnhttp/handler.h"
#include "modules/quarnhttp/quarnauth/hashes.h"
#include "platform/logger/logger.h"
#include "quarn/context.h"
#include "quarn/modules.h"
#include "quarnconfig/quarnfile/dispenser.h"

namespace quarnauth {

struct User {
  std::string ID;
  std::map<std::string, std::string> Metadata;
};

struct AuthResult {
  User user;
  bool authenticated = false;
};

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // May write response headers (a challenge) to w.
  virtual Result<AuthResult> Authenticate(http::ResponseWriter& w, http::Request& r) = 0;
};

class Authentication final : public quarn::Module, public quarn::Provisioner, public quarnhttp::MiddlewareHandler {
 public:
  quarn::ModuleMap ProvidersRaw;
  QUARN_JSON_FIELDS(Authentication,
                    QUARN_MODULE_FIELD(ProvidersRaw, "providers", "namespace=http.authentication.providers"))

  // Filled by Provision.
  std::map<std::string, Authenticator*> Providers;

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*quarnauth.Authentication"; }

  Error Provision(quarn::Context ctx) override;
  Error ServeHTTP(http::ResponseWriter& w, http::Request& r, quarnhttp::Handler& next) override;

 private:
  std::map<std::string, quarn::ModulePtr> modules_;  // keeps the providers alive
  logger::Logger logger_;
};

// The most a provider's held-back response body keeps when several providers run.
inline constexpr size_t kBufferedBodyLimit = 1 << 20;

struct Account {
  std::string Username;
  std::string Password;  // the stored hash: its text (beginning with "$") or base64 of it
  QUARN_JSON_FIELDS(Account, QUARN_FIELD(Username, "username", json::OmitEmpty),
                    QUARN_FIELD(Password, "password", json::OmitEmpty))

  std::string password;  // the decoded stored hash
};

// The hash_cache object: no settings of its own.
struct HashCacheConfig {
  QUARN_JSON_FIELDS(HashCacheConfig)
};

// Results of password checks; see the top of this file.
class Cache;

// Most entries the check cache holds.
inline constexpr size_t kCacheMaxEntries = 1000;

class HTTPBasicAuth final : public quarn::Module, public quarn::Provisioner, public Authenticator {
 public:
  json::Raw HashRaw;
  std::vector<Account> AccountList;
  std::string Realm;
  std::optional<HashCacheConfig> HashCache;
  QUARN_JSON_FIELDS(HTTPBasicAuth,
                    QUARN_MODULE_FIELD(HashRaw, "hash", "namespace=http.authentication.hashes inline_key=algorithm"),
                    QUARN_FIELD(AccountList, "accounts", json::OmitEmpty), QUARN_FIELD(Realm, "realm", json::OmitEmpty),
                    QUARN_FIELD(HashCache, "hash_cache", json::OmitEmpty))

  HTTPBasicAuth();
  ~HTTPBasicAuth() override;

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*quarnauth.HTTPBasicAuth"; }

  Error Provision(quarn::Context ctx) override;
  Result<AuthResult> Authenticate(http::ResponseWriter& w, http::Request& r) override;

  // Built by Provision.
  std::map<std::string, Account, std::less<>> Accounts;
  const Comparer* Hash = nullptr;

  // For tests: the cache's entry count (0 without a cache) and the number of
  // comparisons run by the hash module.
  size_t CacheSize() const;
  std::vector<std::string> CacheKeys() const;
  int64_t Comparisons() const;

 private:
  Result<bool> correctPassword(std::string_view stored, std::string_view plaintext);
  Result<AuthResult> promptForCredentials(http::ResponseWriter& w, Error err) const;

  quarn::ModulePtr hash_module_;
  std::string fake_password_;
  std::shared_ptr<Cache> cache_;
  std::shared_ptr<std::atomic<int64_t>> comparisons_;
};

// The user name and password of Basic credentials in the "Authorization" field.
struct BasicCredentials {
  std::string username;
  std::string password;
};
std::optional<BasicCredentials> ParseBasicAuth(const http::Request& r);

// Registers the modules, the basic_auth directive and the hash-password command.
void RegisterModules();

}  // namespace quarnauth
