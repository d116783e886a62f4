#pragma once
// OpenSSL-facing parts shared by the tls sources (not for other packages).

#include <openssl/err.h>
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

// The state of one TLS connection. Locks: hs_mu (handshake) -> in_mu (reader)
// -> out_mu (writer) -> ssl_mu (the SSL object). Only ssl_mu guards OpenSSL
// state; it is never held across inner I/O except inside handshake callbacks,
// when no other call can use the SSL yet.
class ConnImpl {
 public:
  ConnImpl(std::shared_ptr<net::Conn> c, ConfigPtr cfg, bool client)
      : inner(std::move(c)), config(std::move(cfg)), is_client(client) {}
  ~ConnImpl();

  std::shared_ptr<net::Conn> inner;
  ConfigPtr config;  // the configuration in force (a server may switch it per hello)
  std::vector<std::shared_ptr<Compiled>> held;
  bool is_client;
  std::string server_name;  // client: SNI and verified name
  SSL* ssl = nullptr;
  Error setup_err;

  std::mutex hs_mu, in_mu, out_mu;
  mutable std::mutex ssl_mu;
  std::atomic<bool> hs_done{false};
  Error hs_err;
  std::atomic<bool> closed{false};
  std::atomic<int> active_writes{0};
  bool close_notify_sent = false;  // out_mu

  // Ciphertext read from inner and not yet taken by OpenSSL (ssl_mu for indices).
  std::unique_ptr<char[]> in_buf;
  size_t in_pos = 0, in_end = 0;
  bool in_eof = false;
  bool in_drained = false;  // the last fill left the socket empty
  // Ciphertext OpenSSL produced, waiting to be written (ssl_mu).
  std::string out_buf;
  std::string out_send;  // out_mu

  // Handshake data, written by callbacks on the handshaking thread.
  ClientHelloInfo hello;
  context::Context hs_ctx;
  Error cb_err;
  Certificate chosen;
  bool own_cert = false;  // a certificate was set on the SSL itself
  std::vector<std::vector<std::string>> verified_chains;
  std::string ocsp_response;
  ConnectionState state;

  Error Handshake(const context::Context& ctx);
  Conn::HandshakeProgress HandshakeStep();
  Error RunHandshakeLocked(const context::Context& ctx);
  Error FinishHandshake(Error err);
  // While set, the handshake reads only the input at hand: without any it
  // stops with ErrWouldBlock (HandshakeStep).
  bool no_wait = false;
  // Reads ciphertext into in_buf; with no_wait, only what is at hand (ErrWouldBlock
  // when nothing is).
  Error FillIn(bool no_wait = false);
  Error FlushOut();  // out_mu held
  Error SwitchConfig(ConfigPtr next);
  Error SSLError(int ret, const char* what);
  void FillState();
  Result<size_t> Read(char* buf, size_t len);
  // With end, close_notify follows the data in the same write.
  Result<size_t> WriteV(const std::string_view* bufs, size_t count, bool end = false);
  Error SendCloseNotify();
  void SealCloseNotify();  // out_mu held: close_notify into out_buf
};

// Indices of our data on SSL and SSL_CTX objects.
int ConnIndex();
int ExtraIndex();
inline ConnImpl* ConnOf(const SSL* ssl) { return static_cast<ConnImpl*>(SSL_get_ex_data(ssl, ConnIndex())); }

// Each thread's error queue is empty between calls (failures take their errors
// out); clearing an empty queue still walks all of its slots, on every call.
inline void ClearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

// The DER bytes of a certificate ("" when it cannot be encoded).
std::string ToDER(X509* cert);
// A certificate's subject alternative names of one type (GEN_DNS, GEN_EMAIL,
// GEN_URI, GEN_IPADD as text), in their order.
std::vector<std::string> SubjectAltNames(X509* cert, int type);

// The library context of a configuration, client or server side.
Result<SSL_CTX*> MakeCtx(const Config& cfg, bool server, CompiledExtra& extra);
// Protocols in ALPN's wire form (each preceded by its length).
std::string AlpnWire(const std::vector<std::string>& protos);
bool IsIP(const std::string& s);

// What the ClientHello offers: only the server name, or everything.
void ParseServerName(SSL* ssl, ClientHelloInfo& h);
void ParseHello(SSL* ssl, ClientHelloInfo& h);

// The text of OpenSSL's error queue (emptied), "" when it holds nothing.
std::string TakeOpenSSLErrors();

}  // namespace tls::detail
