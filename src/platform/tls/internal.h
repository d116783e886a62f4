#pragma once
// OpenSSL-facing parts shared by the tls sources (not for other packages).

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/tls/tls.h"

namespace tls::detail {

struct CertData {
  X509* leaf = nullptr;
  STACK_OF(X509)* intermediates = nullptr;
  EVP_PKEY* key = nullptr;
  ~CertData();
};

struct PoolData {
  mutable std::mutex mu;
  std::vector<X509*> certs;
  ~PoolData();
  // A new store holding every certificate (the caller frees it).
  X509_STORE* MakeStore() const;
};

struct TicketKey {
  unsigned char name[16];
  std::string aes_key;
  std::string hmac_key;
  const EVP_CIPHER* cipher;
};

// Read on every ticket without a lock or a reference count: a replaced key list stays
// allocated for the next kKeep replacements, far longer than one ticket takes.
struct TicketKeys {
  static constexpr size_t kKeep = 64;
  std::mutex mu;  // writers
  std::atomic<const std::vector<TicketKey>*> current{nullptr};
  std::vector<std::shared_ptr<const std::vector<TicketKey>>> kept;  // oldest first
  // The keys in force, newest first (never empty: a random key when none were set).
  const std::vector<TicketKey>& Get();
  void Set(std::shared_ptr<const std::vector<TicketKey>> keys);
  std::shared_ptr<const std::vector<TicketKey>> Snapshot();
};

struct CompiledExtra {
  std::string cipher_list;
  std::vector<int> group_nids;
  // Server: the certificate installed on the context, so that a handshake choosing it
  // needs no per-connection setup (null when a callback chooses).
  const CertData* default_cert = nullptr;
};

struct Compiled {
  SSL_CTX* server = nullptr;
  SSL_CTX* client = nullptr;
  std::unique_ptr<CompiledExtra> extra_owner;
  ~Compiled();
};

struct SessionCacheData {
  std::mutex mu;
  size_t capacity = 64;
  std::vector<std::pair<std::string, SSL_SESSION*>> entries;  // oldest first
  ~SessionCacheData();
  void Put(const std::string& key, SSL_SESSION* sess);  // takes ownership
  SSL_SESSION* Get(const std::string& key);             // new reference or null
};

// The text of OpenSSL's error queue (emptied), "" when it holds nothing.
std::string TakeOpenSSLErrors();

}  // namespace tls::detail
