// TLS connections: OpenSSL drives the protocol through an in-memory BIO, and this
// layer moves ciphertext to and from the inner net::Conn with its blocking calls.
// Locks: hs_mu (handshake) -> in_mu (reader) -> out_mu (writer) -> ssl_mu (the SSL
// object). Only ssl_mu guards OpenSSL state; it is never held across inner I/O
// except inside handshake callbacks, when no other call can use the SSL yet.

#include <arpa/inet.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

#include "platform/errors/errorf.h"
#include "platform/tls/internal.h"

namespace tls {
namespace {
// A non-waiting handshake step ran out of input (never leaves HandshakeStep).
const Error& ErrWouldBlock() {
  // One shared object, so HandshakeStep can recognise it with errors::Is after it has passed
  // through FillIn and RunHandshakeLocked.
  static const Error e = errors::New("tls: the handshake waits for the peer");
  return e;
}
}  // namespace

namespace detail {

// Fetched once: the legacy EVP_aes_*() objects make OpenSSL 3 look the cipher up again
// on every ticket.
const EVP_CIPHER* Aes128Cbc() {
  // Fetched on first use and kept for the life of the process, so ticket keys can store the bare
  // pointer without owning it.
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
  return c;
}
const EVP_CIPHER* Aes256Cbc() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  return c;
}

// Loads the current list without a lock in the usual case. Before the first list exists, callers
// meet at the mutex: the first one creates a key and the rest find kept filled. The reference
// points into a list owned by kept, so it must be used briefly and not stored.
const std::vector<TicketKey>& TicketKeys::Get() {
  if (const auto* keys = current.load(std::memory_order_acquire)) return *keys;
  std::lock_guard lock(mu);
  if (kept.empty()) {
    // A random key of our own, so tickets work without configured keys.
    unsigned char raw[80];
    RAND_bytes(raw, sizeof raw);
    TicketKey k;
    std::memcpy(k.name, raw, 16);
    k.aes_key.assign(reinterpret_cast<char*>(raw + 16), 32);
    k.hmac_key.assign(reinterpret_cast<char*>(raw + 48), 32);
    k.cipher = Aes256Cbc();
    kept.push_back(std::make_shared<const std::vector<TicketKey>>(std::vector<TicketKey>{k}));
    // Published only after kept owns the list. Release order pairs with the acquire load above, so
    // a reader that sees the pointer also sees the finished keys.
    current.store(kept.back().get(), std::memory_order_release);
  }
  return *kept.back();
}

void TicketKeys::Set(std::shared_ptr<const std::vector<TicketKey>> keys) {
  std::lock_guard lock(mu);
  // At 64 lists the oldest goes before the new one is added, so the 65th Set frees the first. The
  // list in force sits at the back and is not touched, and readers point at the lists themselves,
  // so shifting the vector's elements does not disturb them.
  if (kept.size() >= kKeep) kept.erase(kept.begin());
  kept.push_back(std::move(keys));
  current.store(kept.back().get(), std::memory_order_release);
}

// Shares the newest list, or gives null when no key was set or generated yet. It creates none,
// which lets the Config copy constructor tell the two cases apart.
std::shared_ptr<const std::vector<TicketKey>> TicketKeys::Snapshot() {
  std::lock_guard lock(mu);
  return kept.empty() ? nullptr : kept.back();
}

Compiled::~Compiled() {
  // Drops this object's references; SSL objects made from a context hold their own. Either pointer
  // may still be null when building stopped halfway, and SSL_CTX_free accepts null.
  SSL_CTX_free(server);
  SSL_CTX_free(client);
}

// Joins one SSL object to one inner connection. OpenSSL reads and writes the in-memory buffers,
// FillIn and FlushOut connect those to inner, and the callbacks find this object through the SSL's
// ex data and leave their results in its handshake fields. Its address must not change while the
// SSL exists.
class ConnImpl {
 public:
  ConnImpl(std::shared_ptr<net::Conn> c, ConfigPtr cfg, bool client)
      : inner(std::move(c)), config(std::move(cfg)), is_client(client) {}
  ~ConnImpl();

  std::shared_ptr<net::Conn> inner;
  ConfigPtr config;  // the configuration in force (a server may switch it per hello)
  // Keeps compiled configurations alive as long as the connection. The SSL references its SSL_CTX,
  // but the CompiledExtra that CertCb and SwitchConfig read through the context belongs to
  // Compiled and would go with it.
  std::vector<std::shared_ptr<Compiled>> held;
  bool is_client;
  std::string server_name;  // client: SNI and verified name
  SSL* ssl = nullptr;
  // Why the connection could not be set up. When it is set, ssl is null and the handshake returns
  // this error first.
  Error setup_err;

  std::mutex hs_mu, in_mu, out_mu;
  mutable std::mutex ssl_mu;
  std::atomic<bool> hs_done{false};
  // Written once, before hs_done is set, and read without a lock after that.
  Error hs_err;
  std::atomic<bool> closed{false};
  // Writes in progress, including ones still waiting for the handshake. Close sends close_notify
  // only when it reads zero.
  std::atomic<int> active_writes{0};
  bool close_notify_sent = false;  // out_mu

  // Ciphertext read from inner and not yet taken by OpenSSL (ssl_mu for indices).
  std::unique_ptr<char[]> in_buf;
  // The unread bytes are [in_pos, in_end). BioRead advances in_pos and FillIn advances in_end;
  // equal values mean empty.
  size_t in_pos = 0, in_end = 0;
  bool in_eof = false;
  bool in_drained = false;  // the last fill left the socket empty
  // Ciphertext OpenSSL produced, waiting to be written (ssl_mu).
  std::string out_buf;
  std::string out_send;  // out_mu

  // Handshake data, written by callbacks on the handshaking thread.
  ClientHelloInfo hello;
  context::Context hs_ctx;
  // The error a callback wants reported. OpenSSL callbacks can return just a code, so the detail
  // travels here and RunHandshakeLocked picks it up.
  Error cb_err;
  // The server certificate CertCb picked. It is kept for StatusCb, which takes the OCSP staple
  // from it.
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

namespace {

int ConnIndex() {
  // Reserved once per process; the static's initialisation is thread-safe, so concurrent first
  // connections agree on one index.
  static int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

int ExtraIndex() {
  static int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

ConnImpl* Get(const SSL* ssl) { return static_cast<ConnImpl*>(SSL_get_ex_data(ssl, ConnIndex())); }

// Each thread's error queue is empty between calls (failures take their errors
// out); clearing an empty queue still walks all of its slots, on every call.
inline void ClearErrors() {
  // SSL_get_error consults this queue, so an old entry would make a plain WANT_READ look like a
  // fatal error. That is why SSL calls that can fail have this before them.
  if (ERR_peek_error() != 0) ERR_clear_error();
}

constexpr size_t kInBufSize = 16384 + 2048 + 5;

// Ciphertext buffers come and go with every connection (and go while it idles): a
// few kept per thread spare the allocator's slow path for blocks this size.
class InBufCache {
 public:
  static std::unique_ptr<char[]> Take() {
    // The cache belongs to the calling thread, so neither Take nor Give needs a lock.
    InBufCache& c = Mine();
    if (c.n_ == 0) return std::unique_ptr<char[]>(new char[kInBufSize]);
    return std::unique_ptr<char[]>(c.bufs_[--c.n_]);
  }
  static void Give(std::unique_ptr<char[]> buf) {
    if (!buf) return;
    InBufCache& c = Mine();
    if (c.n_ < kKeep) c.bufs_[c.n_++] = buf.release();
  }
  ~InBufCache() {
    while (n_ > 0) delete[] bufs_[--n_];
  }

 private:
  static constexpr int kKeep = 16;
  static InBufCache& Mine() {
    thread_local InBufCache cache;
    return cache;
  }
  char* bufs_[kKeep];
  int n_ = 0;
};
constexpr size_t kMaxWriteChunk = 64 * 1024;

// BIO over the conn's buffers: reads take from in_buf, writes append to out_buf.
int BioWrite(BIO* b, const char* data, int len) {
  auto* c = static_cast<ConnImpl*>(BIO_get_data(b));
  // Appends to whatever is already waiting, so several records from one SSL call leave in a single
  // inner write.
  c->out_buf.append(data, static_cast<size_t>(len));
  return len;
}

int BioRead(BIO* b, char* data, int len) {
  auto* c = static_cast<ConnImpl*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  size_t avail = c->in_end - c->in_pos;
  // With no bytes left, in_eof decides: end of stream, or ask again after the next FillIn.
  if (avail == 0) {
    if (c->in_eof) return 0;
    BIO_set_retry_read(b);
    return -1;
  }
  // May hand over less than OpenSSL asked for; it then reads again and gets the empty answer
  // above.
  size_t n = std::min(avail, static_cast<size_t>(len));
  std::memcpy(data, c->in_buf.get() + c->in_pos, n);
  c->in_pos += n;
  return static_cast<int>(n);
}

long BioCtrl(BIO* b, int cmd, long, void*) {
  auto* c = static_cast<ConnImpl*>(BIO_get_data(b));
  // The pending queries check for null because the BIO has no data pointer until BIO_set_data
  // runs. Commands not listed get 0.
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return c ? static_cast<long>(c->in_end - c->in_pos) : 0;
    case BIO_CTRL_WPENDING:
      return c ? static_cast<long>(c->out_buf.size()) : 0;
    default:
      return 0;
  }
}

BIO_METHOD* BioMethod() {
  // One method table serves all connections and is not freed. What differs between connections is
  // the data pointer set on each BIO.
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quarn-conn");
    BIO_meth_set_write(bm, BioWrite);
    BIO_meth_set_read(bm, BioRead);
    BIO_meth_set_ctrl(bm, BioCtrl);
    return bm;
  }();
  return m;
}

// --- ClientHello inspection ---

struct Reader {
  const unsigned char* p;
  size_t n;
  bool U8(unsigned& v) {
    if (n < 1) return false;
    v = p[0];
    p += 1;
    n -= 1;
    return true;
  }
  bool U16(unsigned& v) {
    if (n < 2) return false;
    // Network byte order: the bytes 03 04 give 0x0304.
    v = (unsigned{p[0]} << 8) | p[1];
    p += 2;
    n -= 2;
    return true;
  }
  bool Sub(size_t len, Reader& out) {
    if (n < len) return false;
    // Gives the field its own bounds, so a wrong length inside it cannot read into what follows.
    // The outer cursor moves past the whole field, however much of it is parsed.
    out = Reader{p, len};
    p += len;
    n -= len;
    return true;
  }
};

// False when the hello lacks the extension. The bytes belong to OpenSSL and last for the
// ClientHello callback, so results must be copied out.
bool GetExt(SSL* ssl, unsigned type, Reader& r) {
  const unsigned char* p = nullptr;
  size_t n = 0;
  if (SSL_client_hello_get0_ext(ssl, type, &p, &n) != 1) return false;
  r = Reader{p, n};
  return true;
}

// Reads a length-prefixed list of 16-bit values. With a one-byte length, 04 03 04 03 03 gives
// {0x0304, 0x0303}. A length beyond the data gives an empty list, and an odd last byte is ignored.
std::vector<uint16_t> U16List(Reader r, bool one_byte_len) {
  std::vector<uint16_t> out;
  unsigned len;
  if (!(one_byte_len ? r.U8(len) : r.U16(len))) return out;
  Reader list;
  if (!r.Sub(len, list)) return out;
  unsigned v;
  while (list.U16(v)) out.push_back(static_cast<uint16_t>(v));
  return out;
}

// Takes the first entry of type 0, a host name, and skips other types. It stores the name in lower
// case without trailing dots, so "Example.COM." becomes "example.com". Without a usable entry
// server_name stays empty, and PickConfigured then falls back to the first certificate.
void ParseServerName(SSL* ssl, ClientHelloInfo& h) {
  Reader r;
  if (GetExt(ssl, TLSEXT_TYPE_server_name, r)) {
    unsigned len, type, name_len;
    Reader list, name;
    if (r.U16(len) && r.Sub(len, list)) {
      while (list.U8(type) && list.U16(name_len) && list.Sub(name_len, name)) {
        if (type == 0) {
          h.server_name.assign(reinterpret_cast<const char*>(name.p), name.n);
          for (char& ch : h.server_name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          // A trailing dot names the same host.
          while (!h.server_name.empty() && h.server_name.back() == '.') h.server_name.pop_back();
          break;
        }
      }
    }
  }
}

void ParseHello(SSL* ssl, ClientHelloInfo& h) {
  ParseServerName(ssl, h);
  Reader r;
  if (GetExt(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, r)) {
    unsigned len, plen;
    Reader list, proto;
    if (r.U16(len) && r.Sub(len, list)) {
      // Each protocol is one length byte and that many bytes; a truncated last entry ends the loop
      // and is not added.
      while (list.U8(plen) && list.Sub(plen, proto)) {
        h.supported_protos.emplace_back(reinterpret_cast<const char*>(proto.p), proto.n);
      }
    }
  }
  // The lists differ in their prefix: versions have a one-byte length, groups and signature
  // schemes a two-byte one.
  if (GetExt(ssl, TLSEXT_TYPE_supported_versions, r)) h.supported_versions = U16List(r, true);
  if (GetExt(ssl, TLSEXT_TYPE_supported_groups, r)) h.supported_curves = U16List(r, false);
  if (GetExt(ssl, TLSEXT_TYPE_signature_algorithms, r)) h.signature_schemes = U16List(r, false);
  if (GetExt(ssl, TLSEXT_TYPE_ec_point_formats, r)) {
    unsigned len;
    Reader list;
    if (r.U8(len) && r.Sub(len, list)) h.supported_points.assign(list.p, list.p + list.n);
  }
  const unsigned char* ciphers = nullptr;
  size_t clen = SSL_client_hello_get0_ciphers(ssl, &ciphers);
  // Suites are two bytes each, high byte first. Testing i + 1 keeps an odd last byte from being
  // read past the end.
  for (size_t i = 0; i + 1 < clen; i += 2) {
    h.cipher_suites.push_back(static_cast<uint16_t>((ciphers[i] << 8) | ciphers[i + 1]));
  }
  if (h.supported_versions.empty()) {
    unsigned legacy = SSL_client_hello_get0_legacy_version(ssl);
    // A hello without the versions extension states just its highest version, so the lower ones
    // are listed too: 0x0303 gives 0x0303, 0x0302, 0x0301. The cap is TLS 1.2 because TLS 1.3 is
    // offered through the extension alone.
    for (unsigned v = std::min(legacy, 0x0303u); v >= 0x0301; --v) h.supported_versions.push_back(static_cast<uint16_t>(v));
  }
}

// Runs before OpenSSL settles version, cipher or certificate, which is why the configuration can
// still be replaced here. A failure stores its error in cb_err and ends the handshake with an
// internal_error alert.
int ClientHelloCb(SSL* ssl, int* al, void*) {
  ConnImpl* c = Get(ssl);
  if (!c) return SSL_CLIENT_HELLO_ERROR;
  c->hello = ClientHelloInfo{};
  // The whole hello only for callbacks that look at it; the name is always wanted.
  if (c->config->get_config_for_client || c->config->get_certificate) {
    ParseHello(ssl, c->hello);
  } else {
    ParseServerName(ssl, c->hello);
  }
  // Raw pointers, meant for the callbacks of this handshake. FinishHandshake clears ctx and config
  // afterwards.
  c->hello.conn = c->inner.get();
  c->hello.ctx = c->hs_ctx;
  c->hello.config = c->config.get();
  if (c->config->get_config_for_client) {
    auto next = c->config->get_config_for_client(c->hello);
    if (!next.ok()) {
      c->cb_err = next.error();
      *al = SSL_AD_INTERNAL_ERROR;
      return SSL_CLIENT_HELLO_ERROR;
    }
    // A null result or the same configuration keeps the current one and skips the switch.
    if (*next && next->get() != c->config.get()) {
      if (Error e = c->SwitchConfig(*next)) {
        c->cb_err = e;
        *al = SSL_AD_INTERNAL_ERROR;
        return SSL_CLIENT_HELLO_ERROR;
      }
      // SwitchConfig replaced c->config, so the pointer set earlier has to follow it before
      // get_certificate sees the hello.
      c->hello.config = c->config.get();
    }
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

// The configured certificate for the hello's name: the first that matches, else the first.
const Certificate* PickConfigured(const Config& cfg, const ClientHelloInfo& hello) {
  if (cfg.certificates.empty()) return nullptr;
  // With one certificate or no name there is nothing to choose, so name matching is skipped. A
  // server with certificates for a.test and b.test answers a hello for c.test with the first, and
  // the client decides whether to accept it.
  if (cfg.certificates.size() == 1 || hello.server_name.empty()) return &cfg.certificates[0];
  for (const Certificate& cert : cfg.certificates) {
    if (cert.MatchesName(hello.server_name)) return &cert;
  }
  return &cfg.certificates[0];
}

// Chooses the server's certificate once the hello is known. get_certificate, when set, replaces
// the configured list entirely. Returning 0 aborts the handshake, with the reason in cb_err.
int CertCb(SSL* ssl, void*) {
  ConnImpl* c = Get(ssl);
  if (!c) return 0;
  // A client's certificate was put on the SSL when the connection was created, so nothing is left
  // to choose.
  if (c->is_client) return 1;
  const Config& cfg = *c->config;
  Certificate picked;
  if (cfg.get_certificate) {
    auto cert = cfg.get_certificate(c->hello);
    if (!cert.ok()) {
      c->cb_err = cert.error();
      return 0;
    }
    picked = std::move(*cert);
  } else if (const Certificate* cert = PickConfigured(cfg, c->hello)) {
    picked = *cert;
  }
  if (picked.empty()) {
    c->cb_err = errors::New("tls: no certificates configured");
    return 0;
  }
  const CertData* d = picked.data();
  auto* extra = static_cast<const CompiledExtra*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ExtraIndex()));
  // The context already carries default_cert, so the common case installs nothing. The comparison
  // is by address of the certificate data. Once own_cert is set the SSL holds its own certificate,
  // so the context's default can no longer be relied on.
  if (c->own_cert || !extra || extra->default_cert != d) {
    // Only the chosen certificate may be on offer, whatever its key type.
    SSL_certs_clear(ssl);
    if (SSL_use_cert_and_key(ssl, d->leaf, d->key, d->intermediates, 1) != 1) {
      c->cb_err = Errorf("tls: using certificate: %s", TakeOpenSSLErrors());
      return 0;
    }
    c->own_cert = true;
  }
  c->chosen = std::move(picked);
  return 1;
}

// With the server session cache off, a TLS 1.2 server drops the session ID it made
// before its hello goes out, and TLS 1.3 sends none: unique numbers serve, without
// a draw from the random generator (and its fork check) on every handshake.
int SessionIdCb(SSL*, unsigned char* id, unsigned int* len) {
  // Drawn once per process: 16 random bytes set this process's IDs apart from another's, and the
  // counter sets them apart from each other.
  static const std::array<unsigned char, 16> prefix = [] {
    std::array<unsigned char, 16> p{};
    RAND_bytes(p.data(), static_cast<int>(p.size()));
    return p;
  }();
  static std::atomic<uint64_t> next{0};
  // Relaxed order is enough, since only the uniqueness of the number matters.
  uint64_t n = next.fetch_add(1, std::memory_order_relaxed);
  // Needs 16 + 8 = 24 bytes. For a 32-byte ID the last 8 stay zero from the memset, so no
  // uninitialised memory is sent.
  if (*len < prefix.size() + sizeof n) return 0;
  std::memset(id, 0, *len);
  std::memcpy(id, prefix.data(), prefix.size());
  std::memcpy(id + prefix.size(), &n, sizeof n);
  return 1;
}

int AlpnSelectCb(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                 unsigned int inlen, void*) {
  ConnImpl* c = Get(ssl);
  if (!c) return SSL_TLSEXT_ERR_NOACK;
  const auto& server = c->config->next_protos;
  if (server.empty()) return SSL_TLSEXT_ERR_NOACK;
  bool http11_fallback = false;
  for (const std::string& s : server) {
    for (unsigned i = 0; i < inlen;) {
      unsigned len = in[i];
      // Stops at an entry that claims more bytes than remain.
      if (i + 1 + len > inlen) break;
      std::string_view cp(reinterpret_cast<const char*>(in + i + 1), len);
      if (cp == s) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      // Only remembered, not acted on: a server that also lists http/1.1 finds the real match in a
      // later round and returns it.
      if (s == "h2" && cp == "http/1.1") http11_fallback = true;
      i += 1 + len;
    }
  }
  // Clients that only speak HTTP/1.1 may still use an h2-only server, as if without ALPN.
  if (http11_fallback) return SSL_TLSEXT_ERR_NOACK;
  std::vector<std::string> offered;
  for (unsigned i = 0; i < inlen && i + 1 + in[i] <= inlen; i += 1 + in[i]) {
    offered.emplace_back(reinterpret_cast<const char*>(in + i + 1), in[i]);
  }
  c->cb_err = Errorf("tls: client requested unsupported application protocols (%v)", offered);
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

void KeylogCb(const SSL* ssl, const char* line) {
  ConnImpl* c = Get(ssl);
  // Reads the configuration in force for each line, since a server connection may have switched
  // since it was created.
  if (c && c->config->key_log_writer) c->config->key_log_writer(line);
}

int SetMacKey(EVP_MAC_CTX* hctx, const std::string& key) {
  OSSL_PARAM params[3];
  // The parameters store pointers, not copies, so key must live until the set call below returns.
  // That call only reads it, hence the const_cast.
  params[0] = OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, const_cast<char*>(key.data()), key.size());
  params[1] = OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
  params[2] = OSSL_PARAM_construct_end();
  return EVP_MAC_CTX_set_params(hctx, params);
}

// OpenSSL calls this to seal a ticket (enc set) or to open one. Both directions set up the cipher
// and the MAC and leave the work to OpenSSL. Going through Get each time lets new ticket keys take
// effect without rebuilding the context.
int TicketKeyCb(SSL* ssl, unsigned char key_name[16], unsigned char* iv, EVP_CIPHER_CTX* ectx,
                EVP_MAC_CTX* hctx, int enc) {
  ConnImpl* c = Get(ssl);
  if (!c) return -1;
  const std::vector<TicketKey>& keys = c->config->ticket_keys()->Get();
  if (enc) {
    // New tickets use the first key; the others serve to open older tickets.
    const TicketKey& k = keys.front();
    std::memcpy(key_name, k.name, 16);
    if (RAND_bytes(iv, EVP_CIPHER_get_iv_length(k.cipher)) <= 0) return -1;
    if (EVP_EncryptInit_ex(ectx, k.cipher, nullptr, reinterpret_cast<const unsigned char*>(k.aes_key.data()), iv) != 1) return -1;
    return SetMacKey(hctx, k.hmac_key) == 1 ? 1 : -1;
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    const TicketKey& k = keys[i];
    // The name travels in the ticket unencrypted and selects the key. The MAC then proves whether
    // the ticket is genuine.
    if (std::memcmp(key_name, k.name, 16) != 0) continue;
    if (EVP_DecryptInit_ex(ectx, k.cipher, nullptr, reinterpret_cast<const unsigned char*>(k.aes_key.data()), iv) != 1) return -1;
    if (SetMacKey(hctx, k.hmac_key) != 1) return -1;
    // With keys {new, old}, a ticket under old matches at index 1 and returns 2, so the client
    // gets a fresh one before old is dropped.
    return i == 0 ? 1 : 2;  // 2: renew the ticket under the current key
  }
  return 0;  // unknown key: full handshake
}

std::string DER(X509* x) {
  unsigned char* der = nullptr;
  // With a null target i2d_X509 allocates the output itself, so it has to be freed with
  // OPENSSL_free.
  int n = i2d_X509(x, &der);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// Replaces OpenSSL's whole certificate check, so the chain is verified only where this calls
// X509_verify_cert. It gathers what the peer sent, verifies if the configuration asks for it, then
// lets verify_peer_certificate object. Returning 0 fails the handshake.
int VerifyCb(X509_STORE_CTX* x, void*) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(x, SSL_get_ex_data_X509_STORE_CTX_idx()));
  ConnImpl* c = ssl ? Get(ssl) : nullptr;
  if (!c) return 0;
  const Config& cfg = *c->config;
  std::vector<std::string> raw;
  if (STACK_OF(X509)* sk = X509_STORE_CTX_get0_untrusted(x)) {
    for (int i = 0; i < sk_X509_num(sk); ++i) raw.push_back(DER(sk_X509_value(sk, i)));
  } else if (X509* leaf = X509_STORE_CTX_get0_cert(x)) {
    raw.push_back(DER(leaf));
  }
  // A server that merely requests or requires some client certificate does not verify it: the two
  // verifying modes are named here. verify_peer_certificate then receives the raw certificates and
  // an empty chain list.
  bool verify = c->is_client ? !cfg.insecure_skip_verify
                             : (cfg.client_auth == ClientAuthType::VerifyClientCertIfGiven ||
                                cfg.client_auth == ClientAuthType::RequireAndVerifyClientCert);
  std::vector<std::vector<std::string>> chains;
  if (verify) {
    if (X509_verify_cert(x) != 1) {
      int code = X509_STORE_CTX_get_error(x);
      c->cb_err = Errorf("tls: failed to verify certificate: %s", X509_verify_cert_error_string(code));
      return 0;
    }
    std::vector<std::string> chain;
    if (STACK_OF(X509)* vc = X509_STORE_CTX_get0_chain(x)) {
      for (int i = 0; i < sk_X509_num(vc); ++i) chain.push_back(DER(sk_X509_value(vc, i)));
    }
    chains.push_back(std::move(chain));
  } else {
    // Marks the result as OK, since no verification ran that would have set one.
    X509_STORE_CTX_set_error(x, X509_V_OK);
  }
  if (cfg.verify_peer_certificate) {
    if (Error e = cfg.verify_peer_certificate(raw, chains)) {
      c->cb_err = e;
      X509_STORE_CTX_set_error(x, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
  }
  // Stored only after both checks passed, so FillState does not expose a rejected chain.
  c->verified_chains = std::move(chains);
  return 1;
}

// Serves both roles: a client stores the staple it received and goes on with or without one, a
// server supplies its own. On a server it depends on CertCb having filled chosen first.
int StatusCb(SSL* ssl, void*) {
  ConnImpl* c = Get(ssl);
  if (!c) return SSL_TLSEXT_ERR_NOACK;
  if (c->is_client) {
    const unsigned char* resp = nullptr;
    long n = SSL_get_tlsext_status_ocsp_resp(ssl, &resp);
    if (resp && n > 0) c->ocsp_response.assign(reinterpret_cast<const char*>(resp), static_cast<size_t>(n));
    return 1;
  }
  std::string staple = c->config->get_ocsp_staple ? c->config->get_ocsp_staple(c->chosen)
                                                  : c->chosen.ocsp_staple;
  if (staple.empty()) return SSL_TLSEXT_ERR_NOACK;
  // OpenSSL takes over the buffer and frees it with its own allocator, so the string's memory
  // cannot be passed.
  void* p = OPENSSL_memdup(staple.data(), staple.size());
  if (!p) return SSL_TLSEXT_ERR_NOACK;
  SSL_set_tlsext_status_ocsp_resp(ssl, static_cast<unsigned char*>(p), static_cast<long>(staple.size()));
  return SSL_TLSEXT_ERR_OK;
}

// The return value decides who owns sess: 1 keeps the reference that Put has taken over, 0 lets
// OpenSSL release it. In TLS 1.3 tickets arrive after the handshake, so this can run inside
// SSL_read while ssl_mu is held. The key is the server name, the same one ClientWithServerName
// looks up.
int NewSessionCb(SSL* ssl, SSL_SESSION* sess) {
  ConnImpl* c = Get(ssl);
  if (!c || !c->config->client_session_cache || c->server_name.empty()) return 0;
  c->config->client_session_cache->data()->Put(c->server_name, sess);
  return 1;
}

// Tells OpenSSL whether to ask for a client certificate and whether one must come. Whether its
// chain is verified is decided in VerifyCb, so modes that differ only in that share a value here.
int VerifyMode(const Config& cfg) {
  switch (cfg.client_auth) {
    case ClientAuthType::NoClientCert:
      return SSL_VERIFY_NONE;
    case ClientAuthType::RequestClientCert:
    case ClientAuthType::VerifyClientCertIfGiven:
      return SSL_VERIFY_PEER;
    case ClientAuthType::RequireAnyClientCert:
    case ClientAuthType::RequireAndVerifyClientCert:
      return SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  }
  return SSL_VERIFY_NONE;
}

int GroupNid(CurveID id) {
  switch (id) {
    case CurveP256: return NID_X9_62_prime256v1;
    case CurveP384: return NID_secp384r1;
    case CurveP521: return NID_secp521r1;
    case X25519: return NID_X25519;
    case 30: return NID_X448;
    // Makes MakeCtx reject the whole configuration rather than quietly leave the group out.
    default: return NID_undef;
  }
}

// Builds one side's context and records in extra what SwitchConfig and CertCb need later. The
// caller owns the result; the error paths free it.
Result<SSL_CTX*> MakeCtx(const Config& cfg, bool server, CompiledExtra& extra) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (!ctx) return Errorf("tls: creating context: %s", TakeOpenSSLErrors());
  auto fail = [&](Error e) -> Result<SSL_CTX*> {
    SSL_CTX_free(ctx);
    return e;
  };
  // Zero means the default range, TLS 1.2 to 1.3. Setting only max_version to TLS 1.1 therefore
  // fails below, because the minimum becomes TLS 1.2.
  uint16_t minv = cfg.min_version ? cfg.min_version : VersionTLS12;
  uint16_t maxv = cfg.max_version ? cfg.max_version : VersionTLS13;
  if (maxv < minv) return fail(errors::New("tls: max_version is below min_version"));
  if (SSL_CTX_set_min_proto_version(ctx, minv) != 1 || SSL_CTX_set_max_proto_version(ctx, maxv) != 1) {
    return fail(Errorf("tls: unsupported protocol versions 0x%04x-0x%04x", minv, maxv));
  }
  uint64_t opts = SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF;
  if (server) opts |= SSL_OP_CIPHER_SERVER_PREFERENCE;
  if (cfg.session_tickets_disabled) {
    opts |= SSL_OP_NO_TICKET;
    // Both settings are needed: in TLS 1.3 SSL_OP_NO_TICKET alone still lets the server send
    // stateful tickets.
    SSL_CTX_set_num_tickets(ctx, 0);
  }
  SSL_CTX_set_options(ctx, opts);
  // Chains go out as configured: no completion from the trust store.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_NO_AUTO_CHAIN);

  if (!cfg.cipher_suites.empty()) {
    if (extra.cipher_list.empty()) {
      // SSL_CIPHER_find needs an SSL object, so one is made just to translate IDs into names.
      // 0xC02F is looked up as the bytes C0 2F and adds "ECDHE-RSA-AES128-GCM-SHA256". Unknown IDs
      // are skipped, and it is an error if none is left.
      SSL* probe = SSL_new(ctx);
      for (uint16_t id : cfg.cipher_suites) {
        unsigned char b[2] = {static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id)};
        const SSL_CIPHER* ci = SSL_CIPHER_find(probe, b);
        if (!ci) continue;
        if (!extra.cipher_list.empty()) extra.cipher_list += ':';
        extra.cipher_list += SSL_CIPHER_get_name(ci);
      }
      SSL_free(probe);
      if (extra.cipher_list.empty()) return fail(errors::New("tls: none of the configured cipher suites is supported"));
    }
    if (SSL_CTX_set_cipher_list(ctx, extra.cipher_list.c_str()) != 1) {
      // Empties the queue so that this tolerated failure is not blamed on a later call.
      ERR_clear_error();
      // Only TLS 1.3 suites remain usable; keep the defaults for them.
    }
  }
  if (!cfg.curve_preferences.empty()) {
    extra.group_nids.clear();
    for (CurveID id : cfg.curve_preferences) {
      int nid = GroupNid(id);
      if (nid == NID_undef) {
        return fail(Errorf("tls: unsupported key exchange group %d", id));
      }
      // Kept in the configured order, which is the order of preference, and saved in extra for a
      // later SwitchConfig.
      extra.group_nids.push_back(nid);
    }
    if (SSL_CTX_set1_groups(ctx, extra.group_nids.data(), static_cast<long>(extra.group_nids.size())) != 1) {
      return fail(Errorf("tls: setting key exchange groups: %s", TakeOpenSSLErrors()));
    }
  }

  // OpenSSL formats every secret as hex text once a callback is set: only when wanted.
  if (cfg.key_log_writer) SSL_CTX_set_keylog_callback(ctx, KeylogCb);
  SSL_CTX_set_cert_verify_callback(ctx, VerifyCb, nullptr);
  SSL_CTX_set_tlsext_status_cb(ctx, StatusCb);
  SSL_CTX_set_cert_cb(ctx, CertCb, nullptr);

  if (server) {
    // With a get_certificate callback the choice is not known yet, so no default is installed and
    // default_cert stays null.
    if (!cfg.get_certificate && !cfg.certificates.empty() && !cfg.certificates[0].empty()) {
      const CertData* d = cfg.certificates[0].data();
      if (SSL_CTX_use_cert_and_key(ctx, d->leaf, d->key, d->intermediates, 1) == 1) {
        extra.default_cert = d;
      } else {
        ERR_clear_error();  // the handshake reports it
      }
    }
    SSL_CTX_set_client_hello_cb(ctx, ClientHelloCb, nullptr);
    SSL_CTX_set_alpn_select_cb(ctx, AlpnSelectCb, nullptr);
    SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, TicketKeyCb);
    // The server stores no sessions; resumption rests on the tickets that TicketKeyCb seals and
    // opens.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_generate_session_id(ctx, SessionIdCb);
    static const unsigned char kSid[] = "quarn";
    // OpenSSL refuses to resume sessions on a server that verifies peers unless this context is
    // set. The length leaves out the terminating NUL, so 5 bytes are used.
    SSL_CTX_set_session_id_context(ctx, kSid, sizeof kSid - 1);
    SSL_CTX_set_verify(ctx, VerifyMode(cfg), nullptr);
    if (cfg.client_cas) {
      SSL_CTX_set_cert_store(ctx, cfg.client_cas->data()->MakeStore());
      STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
      {
        std::lock_guard lock(cfg.client_cas->data()->mu);
        for (X509* c : cfg.client_cas->data()->certs) {
          // Copies each subject name, because the list frees its entries while the certificates
          // stay with the pool. The names tell clients which authorities the server accepts.
          sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(c)));
        }
      }
      SSL_CTX_set_client_CA_list(ctx, names);
    }
  } else {
    // Sessions go to NewSessionCb and not to OpenSSL's own store, so client_session_cache is the
    // one place they are kept.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, NewSessionCb);
    if (cfg.root_cas) {
      SSL_CTX_set_cert_store(ctx, cfg.root_cas->data()->MakeStore());
    } else {
      SSL_CTX_set_default_verify_paths(ctx);
    }
  }
  return ctx;
}

// {"h2", "http/1.1"} becomes 02 "h2" 08 "http/1.1", 12 bytes. Names that are empty or longer than
// 255 do not fit the length byte and are skipped. An empty result makes the client send no ALPN.
std::string AlpnWire(const std::vector<std::string>& protos) {
  std::string out;
  for (const auto& p : protos) {
    if (p.empty() || p.size() > 255) continue;
    out += static_cast<char>(p.size());
    out += p;
  }
  return out;
}

// Accepts bare addresses only: "::1" passes, "[::1]" does not, so Dial strips the brackets first.
bool IsIP(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

// Moves a server connection to another configuration during the ClientHello callback. Compiling
// comes first, so a bad configuration returns its error with the SSL and config unchanged.
Error ConnImpl::SwitchConfig(ConfigPtr next) {
  auto comp = next->compiled();
  if (!comp.ok()) return comp.error();
  std::shared_ptr<Compiled> cp = *comp;
  if (!SSL_set_SSL_CTX(ssl, cp->server)) return Errorf("tls: switching configuration: %s", TakeOpenSSLErrors());
  // SSL_set_SSL_CTX carries the certificate and callbacks over; per-connection settings
  // copied at creation must follow the new configuration explicitly.
  SSL_set_verify(ssl, VerifyMode(*next), nullptr);
  SSL_set_min_proto_version(ssl, next->min_version ? next->min_version : VersionTLS12);
  SSL_set_max_proto_version(ssl, next->max_version ? next->max_version : VersionTLS13);
  if (next->session_tickets_disabled) {
    // The SSL copied its options from the first context, so the flag must be set or cleared here
    // to match the new configuration.
    SSL_set_options(ssl, SSL_OP_NO_TICKET);
    SSL_set_num_tickets(ssl, 0);
  } else {
    SSL_clear_options(ssl, SSL_OP_NO_TICKET);
    SSL_set_num_tickets(ssl, 2);
  }
  auto* extra = static_cast<CompiledExtra*>(SSL_CTX_get_ex_data(cp->server, ExtraIndex()));
  if (extra && !extra->cipher_list.empty()) {
    // A list without a usable TLS 1.2 suite is tolerated as in MakeCtx, and its error is removed
    // from the queue.
    if (SSL_set_cipher_list(ssl, extra->cipher_list.c_str()) != 1) ERR_clear_error();
  } else {
    SSL_set_cipher_list(ssl, OSSL_default_cipher_list());
  }
  if (extra && !extra->group_nids.empty()) {
    SSL_set1_groups(ssl, extra->group_nids.data(), static_cast<long>(extra->group_nids.size()));
  }
  if (STACK_OF(X509_NAME)* names = SSL_CTX_get_client_CA_list(cp->server)) {
    // The SSL takes ownership of the list, so it gets a copy and the context keeps its own.
    SSL_set_client_CA_list(ssl, SSL_dup_CA_list(names));
  }
  // Added beside the earlier entry, not in its place, and before config changes hands.
  held.push_back(std::move(cp));
  config = std::move(next);
  return {};
}

ConnImpl::~ConnImpl() {
  // Frees the BIO too. The members are destroyed after this body, so held still keeps the contexts
  // alive while the SSL goes.
  SSL_free(ssl);
  InBufCache::Give(std::move(in_buf));
}

Error ConnImpl::FillIn(bool no_wait) {
  char* dst;
  size_t space;
  {
    std::lock_guard lock(ssl_mu);
    // This step emptied the socket already: what the peer sends next answers what
    // the step wrote, and the poller announces it; a read now would find nothing.
    if (no_wait && in_drained && in_pos == in_end) return ErrWouldBlock();
    if (!in_buf) {
      in_buf = InBufCache::Take();
      in_pos = in_end = 0;
    }
    if (in_pos == in_end) {
      in_pos = in_end = 0;
    } else if (in_pos > 0) {
      std::memmove(in_buf.get(), in_buf.get() + in_pos, in_end - in_pos);
      in_end -= in_pos;
      in_pos = 0;
    }
    dst = in_buf.get() + in_end;
    space = kInBufSize - in_end;
  }
  // ssl_mu is free during the read, so writers can go on encrypting while a reader waits for the
  // peer.
  auto n = no_wait ? inner->ReadAvailable(dst, space) : inner->Read(dst, space);
  std::lock_guard lock(ssl_mu);
  if (!n.ok()) {
    if (errors::Is(n.error(), net::ErrEOF())) in_eof = true;
    return n.error();
  }
  // A read that fills less than the space has emptied the socket: 1200 bytes into 18437 means
  // drained. A full read leaves it open, so the next step reads again.
  in_drained = *n < space;
  if (*n == 0) return ErrWouldBlock();
  in_end += *n;
  return {};
}

Error ConnImpl::FlushOut() {
  {
    std::lock_guard lock(ssl_mu);
    if (out_buf.empty()) return {};
    out_send.swap(out_buf);
  }
  auto w = inner->Write(out_send.data(), out_send.size());
  out_send.clear();
  // After a large write the memory is returned, so an idle connection does not hold on to a big
  // buffer. Smaller capacity is kept for reuse by the next swap.
  if (out_send.capacity() > 16384) std::string().swap(out_send);
  if (!w.ok()) return w.error();
  return {};
}

Error ConnImpl::SSLError(int ret, const char* what) {
  int e = SSL_get_error(ssl, ret);
  std::string detail = TakeOpenSSLErrors();
  // Once Close has run, failures are its consequence, so the caller gets ErrClosed in place of
  // OpenSSL's text.
  if (closed.load()) return net::ErrClosed();
  if (e == SSL_ERROR_ZERO_RETURN) return net::ErrEOF();
  if (detail.empty()) detail = text::Sprintf("error %d", e);
  return Errorf("tls: %s: %s", what, detail);
}

void ConnImpl::FillState() {
  ConnectionState s;
  s.version = static_cast<uint16_t>(SSL_version(ssl));
  s.handshake_complete = true;
  s.did_resume = SSL_session_reused(ssl) == 1;
  if (const SSL_CIPHER* ci = SSL_get_current_cipher(ssl)) s.cipher_suite = SSL_CIPHER_get_protocol_id(ci);
  const unsigned char* alpn = nullptr;
  unsigned alpn_len = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
  if (alpn) s.negotiated_protocol.assign(reinterpret_cast<const char*>(alpn), alpn_len);
  s.server_name = is_client ? server_name : hello.server_name;
  if (X509* leaf = SSL_get0_peer_certificate(ssl)) {
    s.peer_certificates.push_back(DER(leaf));
    if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) {
      for (int i = 0; i < sk_X509_num(chain); ++i) {
        X509* x = sk_X509_value(chain, i);
        if (X509_cmp(x, leaf) == 0) continue;
        s.peer_certificates.push_back(DER(x));
      }
    }
  }
  s.verified_chains = verified_chains;
  s.ocsp_response = ocsp_response;
  state = std::move(s);
}

Error ConnImpl::RunHandshakeLocked(const context::Context& ctx) {
  // Checked first because ssl is null in this case.
  if (setup_err) return setup_err;
  hs_ctx = ctx;
  while (true) {
    int r;
    {
      std::lock_guard lock(ssl_mu);
      ClearErrors();
      r = SSL_do_handshake(ssl);
    }
    Error flush = FlushOut();
    if (r == 1) {
      if (flush) return flush;
      break;
    }
    int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ && !flush) {
      Error fill = FillIn(no_wait);
      // A timeout, a closed socket or ErrWouldBlock ends the run here. An end of stream goes on,
      // so that OpenSSL can finish with bytes already buffered.
      if (fill && !in_eof) return fill;
      if (fill && in_eof && in_pos == in_end) {
        // Let OpenSSL see the end too; it fails the handshake below.
        std::lock_guard lock(ssl_mu);
        ClearErrors();
        r = SSL_do_handshake(ssl);
        ClearErrors();
        return fill;
      }
      continue;
    }
    if (cb_err) return cb_err;
    if (flush) return flush;
    return SSLError(r, "handshake failed");
  }
  FillState();
  // Runs after FillState so the callback sees the finished state. If it objects, FinishHandshake
  // closes the connection and GetConnectionState returns an empty state.
  if (config->verify_connection) {
    if (Error e = config->verify_connection(state)) return e;
  }
  return {};
}

Error ConnImpl::Handshake(const context::Context& ctx) {
  if (hs_done.load(std::memory_order_acquire)) return hs_err;
  std::lock_guard hs(hs_mu);
  if (hs_done.load(std::memory_order_acquire)) return hs_err;
  std::lock_guard in(in_mu);
  // Holding in_mu and out_mu as well keeps readers and writers off the SSL for the whole
  // handshake, in the documented lock order.
  std::lock_guard out(out_mu);
  context::Context::CallbackId stop_id = 0;
  std::shared_ptr<net::Conn> conn = inner;
  stop_id = ctx.AfterFunc([conn] { conn->Close(); });
  Error err = RunHandshakeLocked(ctx);
  if (stop_id) ctx.StopAfterFunc(stop_id);
  if (err && ctx.Done()) err = ctx.Err();
  return FinishHandshake(err);
}

Conn::HandshakeProgress ConnImpl::HandshakeStep() {
  if (hs_done.load(std::memory_order_acquire)) return Conn::HandshakeProgress::kDone;
  std::lock_guard hs(hs_mu);
  if (hs_done.load(std::memory_order_acquire)) return Conn::HandshakeProgress::kDone;
  std::lock_guard in(in_mu);
  std::lock_guard out(out_mu);
  {
    std::lock_guard lock(ssl_mu);
    in_drained = false;  // woken for new input (or just accepted): read it
  }
  no_wait = true;
  // Uses the background context, so a stepped handshake has no cancellation of its own; a caller
  // that wants a time limit must close the connection itself.
  Error err = RunHandshakeLocked(context::Background());
  no_wait = false;
  if (errors::Is(err, ErrWouldBlock())) return Conn::HandshakeProgress::kWantRead;
  FinishHandshake(err);
  return Conn::HandshakeProgress::kDone;
}

// Records the handshake's outcome (locks of Handshake held).
Error ConnImpl::FinishHandshake(Error err) {
  // A null error leaves hs_err null and inner open.
  if (err) {
    hs_err = err;
    // A failed handshake leaves the connection unusable.
    inner->Close();
  }
  hs_ctx = context::Context();
  hello.ctx = context::Context();
  hello.config = nullptr;
  hs_done.store(true, std::memory_order_release);
  return hs_err;
}

Result<size_t> ConnImpl::Read(char* buf, size_t len) {
  if (len == 0) return size_t{0};
  if (Error e = Handshake(context::Background())) return e;
  std::lock_guard in(in_mu);
  int chunk = static_cast<int>(std::min(len, static_cast<size_t>(INT_MAX)));
  while (true) {
    int r, e;
    bool pending_out;
    {
      std::lock_guard lock(ssl_mu);
      ClearErrors();
      r = SSL_read(ssl, buf, chunk);
      e = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
      pending_out = !out_buf.empty();
      if (in_pos == in_end && in_buf) {
        // Idle connections keep no ciphertext buffer.
        InBufCache::Give(std::move(in_buf));
        in_pos = in_end = 0;
      }
    }
    if (pending_out) {
      // Alerts or key-update answers produced while reading.
      std::lock_guard out(out_mu);
      if (Error f = FlushOut(); f && r <= 0) return f;
    }
    if (r > 0) return static_cast<size_t>(r);
    if (e == SSL_ERROR_WANT_READ) {
      // Blocks here with in_mu held but without ssl_mu or out_mu, so other threads can still
      // write.
      if (Error f = FillIn()) {
        if (!in_eof) return f;
        continue;  // OpenSSL reports the end (close_notify or not) on the next round
      }
      continue;
    }
    if (e == SSL_ERROR_ZERO_RETURN) return net::ErrEOF();
    return SSLError(r, "read");
  }
}

Result<size_t> ConnImpl::WriteV(const std::string_view* bufs, size_t count, bool end) {
  if (count > 1) {
    // Small pieces (headers and a body) go out as one record: one seal, one packet.
    size_t sum = 0;
    for (size_t i = 0; i < count; ++i) sum += bufs[i].size();
    if (sum <= 16384) {
      // Kept per thread to reuse its memory. The inner call reads it through a view and does not
      // come back here, so it is not changed while in use.
      thread_local std::string gather;
      gather.clear();
      for (size_t i = 0; i < count; ++i) gather.append(bufs[i]);
      std::string_view one(gather);
      return WriteV(&one, 1, end);
    }
  }
  std::lock_guard out(out_mu);
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    std::string_view b = bufs[i];
    while (!b.empty()) {
      // Also keeps the length within the int that SSL_write takes. OpenSSL splits a 65536-byte
      // chunk into records of at most 16384 bytes of plaintext.
      size_t n = std::min(b.size(), kMaxWriteChunk);
      int r;
      {
        std::lock_guard lock(ssl_mu);
        ClearErrors();
        r = SSL_write(ssl, b.data(), static_cast<int>(n));
      }
      if (r <= 0) return SSLError(r, "write");
      b.remove_prefix(static_cast<size_t>(r));
      total += static_cast<size_t>(r);
      bool big;
      {
        std::lock_guard lock(ssl_mu);
        big = out_buf.size() >= kMaxWriteChunk;
      }
      if (big) QUARN_RETURN_IF_ERROR(FlushOut());
    }
  }
  // Placed before the last flush, so the final data and close_notify leave together.
  if (end) SealCloseNotify();
  QUARN_RETURN_IF_ERROR(FlushOut());
  return total;
}

void ConnImpl::SealCloseNotify() {
  if (close_notify_sent) return;
  close_notify_sent = true;
  std::lock_guard lock(ssl_mu);
  ClearErrors();
  SSL_shutdown(ssl);
  ClearErrors();
}

Error ConnImpl::SendCloseNotify() {
  if (close_notify_sent) return {};
  SealCloseNotify();
  return FlushOut();
}

}  // namespace detail

using detail::Compiled;
using detail::CompiledExtra;
using detail::ConnImpl;

// --- Config ---

Config::Config() : ticket_keys_(std::make_shared<detail::TicketKeys>()) {}
Config::~Config() = default;

Config::Config(const Config& o) : ConfigFields(o), ticket_keys_(std::make_shared<detail::TicketKeys>()) {
  // The copy shares the current key list but has its own TicketKeys, so a later
  // SetSessionTicketKeys on one does not affect the other. If the source has no keys yet, each
  // generates its own and neither can open the other's tickets.
  if (auto keys = o.ticket_keys_->Snapshot()) ticket_keys_->Set(std::move(keys));
}

Config& Config::operator=(const Config& o) {
  if (this == &o) return *this;
  Config copy(o);
  static_cast<ConfigFields&>(*this) = std::move(static_cast<ConfigFields&>(copy));
  ticket_keys_ = std::move(copy.ticket_keys_);
  std::lock_guard lock(compile_mu_);
  // Drops the compiled contexts so the next use builds them from the new fields. Existing
  // connections keep theirs through held.
  compiled_.reset();
  return *this;
}

// Builds the whole list before installing it, so one key of a wrong size leaves the keys in force
// untouched. The first key seals new tickets. It can be const because only the shared TicketKeys
// changes.
Error Config::SetSessionTicketKeys(const std::vector<std::string>& keys) const {
  if (keys.empty()) return errors::New("tls: keys must have at least one key");
  auto list = std::make_shared<std::vector<detail::TicketKey>>();
  for (const std::string& raw : keys) {
    detail::TicketKey k;
    const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
    if (raw.size() == 32) {
      unsigned char h[64];
      // Spreads a 32-byte secret over 64 hash bytes: 0 to 15 name the key, 16 to 31 are the
      // AES-128 key, 32 to 47 the HMAC key, and the last 16 are unused.
      SHA512(p, raw.size(), h);
      std::memcpy(k.name, h, 16);
      k.aes_key.assign(reinterpret_cast<char*>(h + 16), 16);
      k.hmac_key.assign(reinterpret_cast<char*>(h + 32), 16);
      k.cipher = detail::Aes128Cbc();
    } else if (raw.size() == 48) {
      std::memcpy(k.name, p, 16);
      // The arguments are offset and length: in a 48-byte key, bytes 16 to 31 are for AES and 32
      // to 47 for HMAC.
      k.aes_key.assign(raw, 16, 16);
      k.hmac_key.assign(raw, 32, 16);
      k.cipher = detail::Aes128Cbc();
    } else if (raw.size() == 80) {
      std::memcpy(k.name, p, 16);
      k.aes_key.assign(raw, 16, 32);
      k.hmac_key.assign(raw, 48, 32);
      k.cipher = detail::Aes256Cbc();
    } else {
      return Errorf("tls: session ticket key must be 32, 48 or 80 bytes, not %d", raw.size());
    }
    list->push_back(std::move(k));
  }
  ticket_keys_->Set(std::move(list));
  return {};
}

// Builds both contexts once and shares them with later connections. The mutex is held while
// building, so concurrent first users wait and get the same object. Errors are not kept, so the
// next call tries again.
Result<std::shared_ptr<Compiled>> Config::compiled() const {
  std::lock_guard lock(compile_mu_);
  if (compiled_) return compiled_;
  auto comp = std::make_shared<Compiled>();
  auto extra = std::make_unique<CompiledExtra>();
  auto server = detail::MakeCtx(*this, true, *extra);
  if (!server.ok()) return server.error();
  comp->server = *server;
  // Lives only for this call: just server connections look up CompiledExtra later.
  CompiledExtra client_extra;
  auto client = detail::MakeCtx(*this, false, client_extra);
  if (!client.ok()) return client.error();
  comp->client = *client;
  // Per-connection settings a configuration switch must copy onto the SSL.
  SSL_CTX_set_ex_data(comp->server, detail::ExtraIndex(), extra.get());
  comp->extra_owner = std::move(extra);
  compiled_ = comp;
  return compiled_;
}

// Lets a program find configuration errors at start-up instead of in the first handshake, and
// leaves the contexts ready for use.
Error Config::Build() const {
  auto c = compiled();
  return c.ok() ? Error() : c.error();
}

// --- Conn ---

Conn::Conn(std::unique_ptr<ConnImpl> impl) : impl_(std::move(impl)) {}
Conn::~Conn() = default;

std::shared_ptr<Conn> Server(std::shared_ptr<net::Conn> conn, ConfigPtr config) {
  auto impl = std::make_unique<ConnImpl>(std::move(conn), std::move(config), false);
  auto comp = impl->config->compiled();
  if (!comp.ok()) {
    impl->setup_err = comp.error();
  } else {
    impl->held.push_back(*comp);
    impl->ssl = SSL_new((*comp)->server);
    SSL_set_ex_data(impl->ssl, detail::ConnIndex(), impl.get());
    BIO* bio = BIO_new(detail::BioMethod());
    BIO_set_data(bio, impl.get());
    // A BIO with a custom method is not usable until it is marked initialised.
    BIO_set_init(bio, 1);
    // Passing the same BIO for both directions hands over a single reference, which SSL_free
    // releases.
    SSL_set_bio(impl->ssl, bio, bio);
    SSL_set_accept_state(impl->ssl);
  }
  return std::shared_ptr<Conn>(new Conn(std::move(impl)));
}

std::shared_ptr<Conn> Client(std::shared_ptr<net::Conn> conn, ConfigPtr config) {
  return ClientWithServerName(std::move(conn), std::move(config), {});
}

std::shared_ptr<Conn> ClientWithServerName(std::shared_ptr<net::Conn> conn, ConfigPtr config,
                                           std::string server_name) {
  auto impl = std::make_unique<ConnImpl>(std::move(conn), std::move(config), true);
  const Config& cfg = *impl->config;
  impl->server_name = server_name.empty() ? cfg.server_name : std::move(server_name);
  auto comp = cfg.compiled();
  if (!comp.ok()) {
    impl->setup_err = comp.error();
    return std::shared_ptr<Conn>(new Conn(std::move(impl)));
  }
  // Without a name there would be nothing to check the certificate against, so this is an error
  // unless verification is switched off.
  if (impl->server_name.empty() && !cfg.insecure_skip_verify) {
    impl->setup_err =
        errors::New("tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
    return std::shared_ptr<Conn>(new Conn(std::move(impl)));
  }
  impl->held.push_back(*comp);
  SSL* ssl = SSL_new((*comp)->client);
  impl->ssl = ssl;
  SSL_set_ex_data(ssl, detail::ConnIndex(), impl.get());
  BIO* bio = BIO_new(detail::BioMethod());
  BIO_set_data(bio, impl.get());
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl, bio, bio);
  const std::string& name = impl->server_name;
  bool ip = detail::IsIP(name);
  // Server name indication carries DNS names only; for an IP address the certificate is matched by
  // address further down.
  if (!name.empty() && !ip) SSL_set_tlsext_host_name(ssl, name.c_str());
  // Set even with insecure_skip_verify, so that VerifyCb's refusal still ends the handshake when
  // verify_peer_certificate objects.
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  if (!cfg.insecure_skip_verify) {
    if (ip) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
    } else {
      SSL_set1_host(ssl, name.c_str());
    }
  }
  std::string alpn = detail::AlpnWire(cfg.next_protos);
  if (!alpn.empty()) {
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(alpn.data()),
                        static_cast<unsigned>(alpn.size()));
  }
  if (cfg.request_ocsp) SSL_set_tlsext_status_type(ssl, TLSEXT_STATUSTYPE_ocsp);
  if (!cfg.client_certificates.empty() && !cfg.client_certificates[0].empty()) {
    const auto* d = cfg.client_certificates[0].data();
    SSL_use_cert_and_key(ssl, d->leaf, d->key, d->intermediates, 1);
  }
  if (cfg.client_session_cache && !name.empty()) {
    if (SSL_SESSION* s = cfg.client_session_cache->data()->Get(name)) {
      SSL_set_session(ssl, s);
      SSL_SESSION_free(s);
    }
  }
  SSL_set_connect_state(ssl);
  return std::shared_ptr<Conn>(new Conn(std::move(impl)));
}

Error Conn::Handshake() { return impl_->Handshake(context::Background()); }
Conn::HandshakeProgress Conn::HandshakeStep() { return impl_->HandshakeStep(); }
Error Conn::HandshakeContext(const context::Context& ctx) { return impl_->Handshake(ctx); }

ConnectionState Conn::GetConnectionState() const {
  // Yields an empty state until the handshake has succeeded, so state is not read while it is
  // being written.
  if (!impl_->hs_done.load(std::memory_order_acquire) || impl_->hs_err) return {};
  return impl_->state;
}

const std::shared_ptr<net::Conn>& Conn::NetConn() const { return impl_->inner; }

Result<size_t> Conn::Read(char* buf, size_t len) { return impl_->Read(buf, len); }

Result<size_t> Conn::Write(const char* buf, size_t len) {
  std::string_view v(buf, len);
  return WriteV(&v, 1);
}

namespace {
Result<size_t> WriteThrough(ConnImpl* c, const std::string_view* bufs, size_t count, bool end) {
  if (c->closed.load()) return net::ErrClosed();
  c->active_writes.fetch_add(1);
  struct Leave {
    ConnImpl* c;
    ~Leave() { c->active_writes.fetch_sub(1); }
  } leave{c};
  if (Error e = c->Handshake(context::Background())) return e;
  return c->WriteV(bufs, count, end);
}
}  // namespace

Result<size_t> Conn::WriteV(const std::string_view* bufs, size_t count) {
  return WriteThrough(impl_.get(), bufs, count, false);
}

Result<size_t> Conn::WriteFinal(const std::string_view* bufs, size_t count) {
  return WriteThrough(impl_.get(), bufs, count, true);
}

Error Conn::Close() {
  // The exchange lets exactly one caller do the closing; later calls get ErrClosed.
  if (impl_->closed.exchange(true)) return net::ErrClosed();
  // A close while a write is blocked only breaks the write: no close_notify then.
  if (impl_->active_writes.load() == 0 && impl_->hs_done.load() && !impl_->hs_err &&
      impl_->out_mu.try_lock()) {
    impl_->inner->SetWriteDeadline(net::Clock::now() + std::chrono::seconds(5));
    impl_->SendCloseNotify();
    impl_->out_mu.unlock();
  }
  return impl_->inner->Close();
}

// Ends the sending side and leaves reading possible. close_notify goes first, since nothing can be
// sent after inner's write side is closed.
Error Conn::CloseWrite() {
  if (!impl_->hs_done.load()) return errors::New("tls: CloseWrite called before handshake complete");
  if (impl_->hs_err) return impl_->hs_err;
  {
    std::lock_guard out(impl_->out_mu);
    QUARN_RETURN_IF_ERROR(impl_->SendCloseNotify());
  }
  return impl_->inner->CloseWrite();
}

net::Addr Conn::LocalAddr() const { return impl_->inner->LocalAddr(); }
net::Addr Conn::RemoteAddr() const { return impl_->inner->RemoteAddr(); }
Error Conn::SetDeadline(net::Deadline t) { return impl_->inner->SetDeadline(t); }
Error Conn::SetReadDeadline(net::Deadline t) { return impl_->inner->SetReadDeadline(t); }
Error Conn::SetWriteDeadline(net::Deadline t) { return impl_->inner->SetWriteDeadline(t); }
// The descriptor signals ciphertext on the socket, so a poller has to check HasBuffered before it
// waits.
int Conn::PollFd() const { return impl_->inner->PollFd(); }

bool Conn::HasBuffered() const {
  if (impl_->inner->HasBuffered()) return true;
  std::lock_guard lock(impl_->ssl_mu);
  if (!impl_->ssl) return false;
  return impl_->in_pos != impl_->in_end || SSL_pending(impl_->ssl) > 0;
}

bool Conn::Drained() const {
  if (impl_->inner->HasBuffered()) return false;
  std::lock_guard lock(impl_->ssl_mu);
  // True only if nothing is left at any level: the inner connection, the ciphertext buffer, or
  // data OpenSSL has already decrypted.
  return impl_->ssl && impl_->in_drained && impl_->in_pos == impl_->in_end && SSL_pending(impl_->ssl) == 0;
}

Error Conn::WaitReadable() {
  if (HasBuffered()) return {};
  return impl_->inner->WaitReadable();
}

// --- Listener ---

namespace {

class TLSListener final : public net::Listener {
 public:
  TLSListener(std::shared_ptr<net::Listener> inner, ConfigPtr config)
      : inner_(std::move(inner)), config_(std::move(config)) {}

  Result<std::shared_ptr<net::Conn>> Accept() override {
    auto c = inner_->Accept();
    if (!c.ok()) return c.error();
    // No handshake runs here, so a slow client does not hold up the accept loop. A bad
    // configuration also shows up later, as the error of the connection's first handshake.
    return std::shared_ptr<net::Conn>(Server(std::move(*c), config_));
  }
  Error Close() override { return inner_->Close(); }
  net::Addr Addr() const override { return inner_->Addr(); }
  Error SetDeadline(net::Deadline t) override { return inner_->SetDeadline(t); }

 private:
  std::shared_ptr<net::Listener> inner_;
  ConfigPtr config_;
};

}  // namespace

std::shared_ptr<net::Listener> NewListener(std::shared_ptr<net::Listener> inner, ConfigPtr config) {
  return std::make_shared<TLSListener>(std::move(inner), std::move(config));
}

Result<std::shared_ptr<Conn>> Dial(const context::Context& ctx, const net::Dialer& dialer,
                                   std::string_view network, std::string_view address,
                                   ConfigPtr config) {
  auto raw = dialer.DialContext(ctx, network, address);
  if (!raw.ok()) return raw.error();
  std::string name;
  // The dialled host stands in only when the configuration has no name of its own.
  if (config->server_name.empty()) {
    std::string_view host = address;
    if (size_t colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    name = std::string(host);
  }
  auto conn = ClientWithServerName(std::move(*raw), std::move(config), std::move(name));
  if (Error e = conn->HandshakeContext(ctx)) {
    // Releases the connection on failure, since the caller gets just the error.
    conn->Close();
    return e;
  }
  return conn;
}

std::string VersionName(uint16_t v) {
  switch (v) {
    case VersionTLS10: return "TLS 1.0";
    case VersionTLS11: return "TLS 1.1";
    case VersionTLS12: return "TLS 1.2";
    case VersionTLS13: return "TLS 1.3";
    default: return text::Sprintf("0x%04X", v);
  }
}

std::string CipherSuiteName(uint16_t id) {
  // Made once and kept; TLS_method covers the protocol versions the library supports, so suites of
  // different versions can be found.
  static SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  SSL* probe = SSL_new(ctx);
  // Splits the ID into wire order: 0x1301 becomes 13 01 and gives "TLS_AES_128_GCM_SHA256". An
  // unknown ID comes back as hex text.
  unsigned char b[2] = {static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id)};
  const SSL_CIPHER* c = SSL_CIPHER_find(probe, b);
  std::string out = c ? SSL_CIPHER_standard_name(c) : text::Sprintf("0x%04X", id);
  SSL_free(probe);
  return out;
}

}  // namespace tls
