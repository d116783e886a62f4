// TLS configurations: the library contexts they compile to, the callbacks that
// answer handshakes on the configuration's behalf (certificate choice, ALPN,
// session tickets, verification, OCSP), and a server's switch to another
// configuration per ClientHello.

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "platform/errors/errorf.h"
#include "platform/tls/internal.h"

namespace tls {
namespace detail {

// Compiles a Config into one server and one client SSL_CTX, built on first use and then cached,
// and supplies the callbacks OpenSSL runs during handshakes. Each callback gets from the SSL to
// its ConnImpl and reads the configuration there, so a switch made while handling the hello
// governs the later steps. On a server the hello callback fills c->hello, certificate selection
// reads it and stores c->chosen, and stapling then uses that choice. Callbacks that abort with a
// specific reason leave it in cb_err, since OpenSSL itself only sees a return code.
int ConnIndex() {
  static int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// The slot on an SSL_CTX that holds its CompiledExtra. compiled() writes it, CertCb and
// SwitchConfig read it, so all must get the same index; the static allocates it once.
int ExtraIndex() {
  static int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// Fetched once: the legacy EVP_aes_*() objects make OpenSSL 3 look the cipher up again
// on every ticket.
const EVP_CIPHER* Aes128Cbc() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
  return c;
}
const EVP_CIPHER* Aes256Cbc() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  return c;
}

// The usual path takes no lock: the acquire load pairs with the release stores here and in Set, so
// a reader that sees the pointer also sees the finished list. The caller gets a bare reference
// that keeps nothing alive; it lasts until the kKeep-th later Set drops the list.
const std::vector<TicketKey>& TicketKeys::Get() {
  if (const auto* keys = current.load(std::memory_order_acquire)) return *keys;
  std::lock_guard lock(mu);
  // Looked at again under the lock, because another thread may have installed keys since the load
  // above.
  if (kept.empty()) {
    // A random key of our own, so tickets work without configured keys.
    unsigned char raw[80];
    RAND_bytes(raw, sizeof raw);
    TicketKey k;
    // The 80 bytes split as in a configured 80-byte key: 0-15 name, 16-47 AES key, 48-79 HMAC key.
    std::memcpy(k.name, raw, 16);
    k.aes_key.assign(reinterpret_cast<char*>(raw + 16), 32);
    k.hmac_key.assign(reinterpret_cast<char*>(raw + 48), 32);
    k.cipher = Aes256Cbc();
    kept.push_back(std::make_shared<const std::vector<TicketKey>>(std::vector<TicketKey>{k}));
    current.store(kept.back().get(), std::memory_order_release);
  }
  return *kept.back();
}

// The list must not be empty, as TicketKeyCb encrypts with its first entry. Older lists stay in
// kept for a while because Get may have handed out references to them.
void TicketKeys::Set(std::shared_ptr<const std::vector<TicketKey>> keys) {
  std::lock_guard lock(mu);
  if (kept.size() >= kKeep) kept.erase(kept.begin());
  kept.push_back(std::move(keys));
  current.store(kept.back().get(), std::memory_order_release);
}

// Returns null when no keys exist yet and, unlike Get, does not create any.
std::shared_ptr<const std::vector<TicketKey>> TicketKeys::Snapshot() {
  std::lock_guard lock(mu);
  return kept.empty() ? nullptr : kept.back();
}

// Also cleans up after a failed build: if the client context cannot be made, compiled() relies on
// this to free the server context it already stored.
Compiled::~Compiled() {
  SSL_CTX_free(server);
  SSL_CTX_free(client);
}

namespace {

// Runs before OpenSSL has picked a version, suite or certificate, which is why the configuration
// can still be exchanged here.
int ClientHelloCb(SSL* ssl, int* al, void*) {
  ConnImpl* c = ConnOf(ssl);
  if (!c) return SSL_CLIENT_HELLO_ERROR;
  // Parsing appends to several of the lists, so it has to start from empty ones.
  c->hello = ClientHelloInfo{};
  // The whole hello only for callbacks that look at it; the name is always wanted.
  if (c->config->get_config_for_client || c->config->get_certificate) {
    ParseHello(ssl, c->hello);
  } else {
    ParseServerName(ssl, c->hello);
  }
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
    // A null result or the same configuration means no change. The new configuration's own
    // get_config_for_client is not asked, so there is at most one switch per hello.
    if (*next && next->get() != c->config.get()) {
      if (Error e = c->SwitchConfig(*next)) {
        c->cb_err = e;
        *al = SSL_AD_INTERNAL_ERROR;
        return SSL_CLIENT_HELLO_ERROR;
      }
      // SwitchConfig replaced c->config, and hello.config is a bare pointer that would otherwise
      // still name the old one. SupportsCertificate reads its limits through it.
      c->hello.config = c->config.get();
    }
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

// The configured certificate for the hello's name: the first that matches, else the first.
const Certificate* PickConfigured(const Config& cfg, const ClientHelloInfo& hello) {
  if (cfg.certificates.empty()) return nullptr;
  if (cfg.certificates.size() == 1 || hello.server_name.empty()) return &cfg.certificates[0];
  for (const Certificate& cert : cfg.certificates) {
    if (cert.MatchesName(hello.server_name)) return &cert;
  }
  return &cfg.certificates[0];
}

// Returning 1 lets the handshake go on and 0 aborts it. On a server get_certificate takes
// precedence over the configured list; an empty certificate from it is an error, with no falling
// back to the list.
int CertCb(SSL* ssl, void*) {
  ConnImpl* c = ConnOf(ssl);
  if (!c) return 0;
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
  // The context already carries its default certificate, so picking that one needs no work. With
  // certificates {A, B}, a name matching A skips this block, while one matching B installs B on
  // the SSL. Once own_cert is set the SSL no longer follows the context's default, so the choice
  // is installed every time.
  if (c->own_cert || !extra || extra->default_cert != d) {
    // Only the chosen certificate may be on offer, whatever its key type.
    SSL_certs_clear(ssl);
    if (SSL_use_cert_and_key(ssl, d->leaf, d->key, d->intermediates, 1) != 1) {
      c->cb_err = Errorf("tls: using certificate: %s", TakeOpenSSLErrors());
      return 0;
    }
    c->own_cert = true;
  }
  // StatusCb takes the OCSP staple from this certificate.
  c->chosen = std::move(picked);
  return 1;
}

// With the server session cache off, a TLS 1.2 server drops the session ID it made
// before its hello goes out, and TLS 1.3 sends none: unique numbers serve, without
// a draw from the random generator (and its fork check) on every handshake.
int SessionIdCb(SSL*, unsigned char* id, unsigned int* len) {
  static const std::array<unsigned char, 16> prefix = [] {
    std::array<unsigned char, 16> p{};
    RAND_bytes(p.data(), static_cast<int>(p.size()));
    return p;
  }();
  static std::atomic<uint64_t> next{0};
  // Only distinct values matter, not their order relative to other memory, so relaxed ordering is
  // enough.
  uint64_t n = next.fetch_add(1, std::memory_order_relaxed);
  // The prefix takes 16 bytes and the counter 8, so at least 24 are needed. With a length of 32,
  // the last 8 bytes stay zero.
  if (*len < prefix.size() + sizeof n) return 0;
  std::memset(id, 0, *len);
  std::memcpy(id, prefix.data(), prefix.size());
  std::memcpy(id + prefix.size(), &n, sizeof n);
  return 1;
}

// The outer loop runs over the server's protocols, so the server's order decides. For a server
// with {h2, http/1.1} and a client offering only http/1.1, the first pass sets the fallback flag,
// but the second finds a real match and returns it. The flag counts only when nothing matched. The
// result points into the client's own list, so nothing is allocated.
int AlpnSelectCb(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                 unsigned int inlen, void*) {
  ConnImpl* c = ConnOf(ssl);
  if (!c) return SSL_TLSEXT_ERR_NOACK;
  const auto& server = c->config->next_protos;
  if (server.empty()) return SSL_TLSEXT_ERR_NOACK;
  bool http11_fallback = false;
  for (const std::string& s : server) {
    for (unsigned i = 0; i < inlen;) {
      unsigned len = in[i];
      // The length byte comes from the client and may claim more than is left; the entry is then
      // dropped along with the rest of the list.
      if (i + 1 + len > inlen) break;
      std::string_view cp(reinterpret_cast<const char*>(in + i + 1), len);
      if (cp == s) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      if (s == "h2" && cp == "http/1.1") http11_fallback = true;
      i += 1 + len;
    }
  }
  // Clients that only speak HTTP/1.1 may still use an h2-only server, as if without ALPN.
  if (http11_fallback) return SSL_TLSEXT_ERR_NOACK;
  std::vector<std::string> offered;
  // A second walk, needed only to name the client's protocols in the error.
  for (unsigned i = 0; i < inlen && i + 1 + in[i] <= inlen; i += 1 + in[i]) {
    offered.emplace_back(reinterpret_cast<const char*>(in + i + 1), in[i]);
  }
  c->cb_err = Errorf("tls: client requested unsupported application protocols (%v)", offered);
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

void KeylogCb(const SSL* ssl, const char* line) {
  ConnImpl* c = ConnOf(ssl);
  if (c && c->config->key_log_writer) c->config->key_log_writer(line);
}

// OSSL_PARAM takes non-const pointers even for input, hence the casts; the values are only read.
// The length 0 makes OpenSSL measure the digest name itself.
int SetMacKey(EVP_MAC_CTX* hctx, const std::string& key) {
  OSSL_PARAM params[3];
  params[0] = OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, const_cast<char*>(key.data()), key.size());
  params[1] = OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
  params[2] = OSSL_PARAM_construct_end();
  return EVP_MAC_CTX_set_params(hctx, params);
}

// Encrypting uses the first key, while decrypting looks up the name stored in the ticket among all
// keys. After a rotation to {new, old}, a ticket made under old is found at index 1 and returns 2,
// so the client gets a fresh one under new. A negative result aborts the handshake, whereas 0
// merely gives up resumption.
int TicketKeyCb(SSL* ssl, unsigned char key_name[16], unsigned char* iv, EVP_CIPHER_CTX* ectx,
                EVP_MAC_CTX* hctx, int enc) {
  ConnImpl* c = ConnOf(ssl);
  if (!c) return -1;
  const std::vector<TicketKey>& keys = c->config->ticket_keys()->Get();
  if (enc) {
    const TicketKey& k = keys.front();
    std::memcpy(key_name, k.name, 16);
    if (RAND_bytes(iv, EVP_CIPHER_get_iv_length(k.cipher)) <= 0) return -1;
    if (EVP_EncryptInit_ex(ectx, k.cipher, nullptr, reinterpret_cast<const unsigned char*>(k.aes_key.data()), iv) != 1) return -1;
    return SetMacKey(hctx, k.hmac_key) == 1 ? 1 : -1;
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    const TicketKey& k = keys[i];
    if (std::memcmp(key_name, k.name, 16) != 0) continue;
    if (EVP_DecryptInit_ex(ectx, k.cipher, nullptr, reinterpret_cast<const unsigned char*>(k.aes_key.data()), iv) != 1) return -1;
    if (SetMacKey(hctx, k.hmac_key) != 1) return -1;
    return i == 0 ? 1 : 2;  // 2: renew the ticket under the current key
  }
  return 0;  // unknown key: full handshake
}

// Stands in for OpenSSL's own chain verification, so the chain is checked only if this calls
// X509_verify_cert. A client does so unless insecure_skip_verify is set, a server only in the two
// verifying modes. The peer's certificates are collected as DER in either case, for
// verify_peer_certificate.
int VerifyCb(X509_STORE_CTX* x, void*) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(x, SSL_get_ex_data_X509_STORE_CTX_idx()));
  ConnImpl* c = ssl ? ConnOf(ssl) : nullptr;
  if (!c) return 0;
  const Config& cfg = *c->config;
  std::vector<std::string> raw;
  if (STACK_OF(X509)* sk = X509_STORE_CTX_get0_untrusted(x)) {
    for (int i = 0; i < sk_X509_num(sk); ++i) raw.push_back(ToDER(sk_X509_value(sk, i)));
  } else if (X509* leaf = X509_STORE_CTX_get0_cert(x)) {
    raw.push_back(ToDER(leaf));
  }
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
      for (int i = 0; i < sk_X509_num(vc); ++i) chain.push_back(ToDER(sk_X509_value(vc, i)));
    }
    chains.push_back(std::move(chain));
  } else {
    // OpenSSL takes the connection's verify result from this error code, so it is set even though
    // no check ran.
    X509_STORE_CTX_set_error(x, X509_V_OK);
  }
  // Runs after the built-in check and can only add a refusal. Without that check it gets an empty
  // chains list and has to judge from the raw certificates.
  if (cfg.verify_peer_certificate) {
    if (Error e = cfg.verify_peer_certificate(raw, chains)) {
      c->cb_err = e;
      X509_STORE_CTX_set_error(x, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
  }
  // Reached only on acceptance, so a refused peer leaves no chains behind; unverified peers leave
  // an empty list.
  c->verified_chains = std::move(chains);
  return 1;
}

// Serves both roles, whose return codes differ. On a client 1 accepts the response, and a missing
// staple is no failure; on a server the result says whether a staple is sent.
int StatusCb(SSL* ssl, void*) {
  ConnImpl* c = ConnOf(ssl);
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
  // The SSL takes ownership of the buffer and releases it with OPENSSL_free, so it must be an
  // OpenSSL allocation and not the string's memory.
  void* p = OPENSSL_memdup(staple.data(), staple.size());
  if (!p) return SSL_TLSEXT_ERR_NOACK;
  SSL_set_tlsext_status_ocsp_resp(ssl, static_cast<unsigned char*>(p), static_cast<long>(staple.size()));
  return SSL_TLSEXT_ERR_OK;
}

// Returning 1 tells OpenSSL that the callback kept the session's reference; with 0 OpenSSL drops
// it. Sessions are filed by server name, so a connection without one is not cached.
int NewSessionCb(SSL* ssl, SSL_SESSION* sess) {
  ConnImpl* c = ConnOf(ssl);
  if (!c || !c->config->client_session_cache || c->server_name.empty()) return 0;
  c->config->client_session_cache->data()->Put(c->server_name, sess);
  return 1;
}

// This only decides whether a client certificate is requested and whether it may be missing.
// RequestClientCert and VerifyClientCertIfGiven look alike here; VerifyCb tells them apart.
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

// NID_undef makes MakeCtx fail, so an unknown group is an error, whereas unknown cipher suites are
// skipped.
int GroupNid(CurveID id) {
  switch (id) {
    case CurveP256: return NID_X9_62_prime256v1;
    case CurveP384: return NID_secp384r1;
    case CurveP521: return NID_secp521r1;
    case X25519: return NID_X25519;
    case 30: return NID_X448;
    default: return NID_undef;
  }
}

}  // namespace

// On success the caller owns the context; failures after its creation go through fail, which frees
// it. What SwitchConfig must later repeat on a single SSL, the cipher list and the groups, is also
// left in extra.
Result<SSL_CTX*> MakeCtx(const Config& cfg, bool server, CompiledExtra& extra) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (!ctx) return Errorf("tls: creating context: %s", TakeOpenSSLErrors());
  auto fail = [&](Error e) -> Result<SSL_CTX*> {
    SSL_CTX_free(ctx);
    return e;
  };
  uint16_t minv = cfg.min_version ? cfg.min_version : VersionTLS12;
  uint16_t maxv = cfg.max_version ? cfg.max_version : VersionTLS13;
  if (maxv < minv) return fail(errors::New("tls: max_version is below min_version"));
  if (SSL_CTX_set_min_proto_version(ctx, minv) != 1 || SSL_CTX_set_max_proto_version(ctx, maxv) != 1) {
    return fail(Errorf("tls: unsupported protocol versions 0x%04x-0x%04x", minv, maxv));
  }
  uint64_t opts = SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF;
  if (server) opts |= SSL_OP_CIPHER_SERVER_PREFERENCE;
  // Both settings are needed: with SSL_OP_NO_TICKET alone, a TLS 1.3 server still sends stateful
  // tickets, and the count of 0 stops those.
  if (cfg.session_tickets_disabled) {
    opts |= SSL_OP_NO_TICKET;
    SSL_CTX_set_num_tickets(ctx, 0);
  }
  SSL_CTX_set_options(ctx, opts);
  // Chains go out as configured: no completion from the trust store.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_NO_AUTO_CHAIN);

  if (!cfg.cipher_suites.empty()) {
    if (extra.cipher_list.empty()) {
      // SSL_CIPHER_find wants an SSL, so a throwaway one is made for the lookups. An id goes in as
      // two bytes, high byte first: 0xc02f becomes c0 2f.
      SSL* probe = SSL_new(ctx);
      for (uint16_t id : cfg.cipher_suites) {
        unsigned char b[2] = {static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id)};
        const SSL_CIPHER* ci = SSL_CIPHER_find(probe, b);
        if (!ci) continue;
        if (!extra.cipher_list.empty()) extra.cipher_list += ':';
        // OpenSSL's own name, which the cipher list syntax expects, not the standard name that
        // CipherSuiteName returns.
        extra.cipher_list += SSL_CIPHER_get_name(ci);
      }
      SSL_free(probe);
      if (extra.cipher_list.empty()) return fail(errors::New("tls: none of the configured cipher suites is supported"));
    }
    if (SSL_CTX_set_cipher_list(ctx, extra.cipher_list.c_str()) != 1) {
      // A leftover entry in the error queue could be taken for the failure of a later, unrelated
      // call.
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
    // Loading the first certificate once per context spares CertCb from installing it on every
    // connection. With get_certificate the choice is known only during the handshake, so nothing
    // is loaded.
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
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_generate_session_id(ctx, SessionIdCb);
    static const unsigned char kSid[] = "quarn";
    // OpenSSL refuses to resume sessions on a server that asks for client certificates unless an
    // ID context is set. The - 1 leaves out the terminating zero.
    SSL_CTX_set_session_id_context(ctx, kSid, sizeof kSid - 1);
    SSL_CTX_set_verify(ctx, VerifyMode(cfg), nullptr);
    if (cfg.client_cas) {
      SSL_CTX_set_cert_store(ctx, cfg.client_cas->data()->MakeStore());
      STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
      {
        std::lock_guard lock(cfg.client_cas->data()->mu);
        for (X509* c : cfg.client_cas->data()->certs) {
          // The list owns its names and frees them with itself, so each one is copied out of the
          // pool's certificate.
          sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(c)));
        }
      }
      SSL_CTX_set_client_CA_list(ctx, names);
    }
  } else {
    // New sessions go to NewSessionCb alone; OpenSSL keeps no copy in the context.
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

// Each name is preceded by its length in one byte, so {"h2", "http/1.1"} gives 1 + 2 + 1 + 8 = 12
// bytes. Names that are empty or longer than 255 cannot be written this way and are left out.
std::string AlpnWire(const std::vector<std::string>& protos) {
  std::string out;
  for (const auto& p : protos) {
    if (p.empty() || p.size() > 255) continue;
    out += static_cast<char>(p.size());
    out += p;
  }
  return out;
}

// Takes bare addresses only: "::1" counts, "[::1]" does not.
bool IsIP(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// The steps that can report an error come first, so after a failed switch the connection still has
// its old configuration.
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
    SSL_set_options(ssl, SSL_OP_NO_TICKET);
    SSL_set_num_tickets(ssl, 0);
  } else {
    // The old configuration may have turned tickets off, so both settings are put back; 2 is
    // OpenSSL's default count.
    SSL_clear_options(ssl, SSL_OP_NO_TICKET);
    SSL_set_num_tickets(ssl, 2);
  }
  auto* extra = static_cast<CompiledExtra*>(SSL_CTX_get_ex_data(cp->server, ExtraIndex()));
  if (extra && !extra->cipher_list.empty()) {
    if (SSL_set_cipher_list(ssl, extra->cipher_list.c_str()) != 1) ERR_clear_error();
  } else {
    // Without this, a list narrowed by the old configuration would stay on the SSL.
    SSL_set_cipher_list(ssl, OSSL_default_cipher_list());
  }
  if (extra && !extra->group_nids.empty()) {
    SSL_set1_groups(ssl, extra->group_nids.data(), static_cast<long>(extra->group_nids.size()));
  }
  if (STACK_OF(X509_NAME)* names = SSL_CTX_get_client_CA_list(cp->server)) {
    // The SSL takes ownership of the list, while the one read above still belongs to the context.
    SSL_set_client_CA_list(ssl, SSL_dup_CA_list(names));
  }
  // The context points to its CompiledExtra without owning it, so the Compiled must live as long
  // as this connection.
  held.push_back(std::move(cp));
  config = std::move(next);
  return {};
}

}  // namespace detail

using detail::Compiled;
using detail::CompiledExtra;

// --- Config ---

Config::Config() : ticket_keys_(std::make_shared<detail::TicketKeys>()) {}
Config::~Config() = default;

// The copy shares the current key list but has its own holder: both accept each other's tickets
// until one of them gets new keys. If the source has no keys yet, the copy makes its own on first
// use. The compiled contexts are not carried over.
Config::Config(const Config& o) : ConfigFields(o), ticket_keys_(std::make_shared<detail::TicketKeys>()) {
  if (auto keys = o.ticket_keys_->Snapshot()) ticket_keys_->Set(std::move(keys));
}

Config& Config::operator=(const Config& o) {
  if (this == &o) return *this;
  // Copying before anything is changed leaves this object as it was if the copy throws.
  Config copy(o);
  static_cast<ConfigFields&>(*this) = std::move(static_cast<ConfigFields&>(copy));
  ticket_keys_ = std::move(copy.ticket_keys_);
  std::lock_guard lock(compile_mu_);
  // The cached contexts were built from the old fields; the next compiled() call builds new ones.
  compiled_.reset();
  return *this;
}

// The first key encrypts new tickets and the others only open older ones. A key of the wrong
// length returns before Set, so the keys in use stay. No rebuild is needed, because TicketKeyCb
// fetches the list for each ticket.
Error Config::SetSessionTicketKeys(const std::vector<std::string>& keys) const {
  if (keys.empty()) return errors::New("tls: keys must have at least one key");
  auto list = std::make_shared<std::vector<detail::TicketKey>>();
  for (const std::string& raw : keys) {
    detail::TicketKey k;
    const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
    if (raw.size() == 32) {
      unsigned char h[64];
      // A 32-byte key is stretched to 64 bytes: 0-15 become the name, 16-31 the AES key and 32-47
      // the HMAC key; the rest is unused.
      SHA512(p, raw.size(), h);
      std::memcpy(k.name, h, 16);
      k.aes_key.assign(reinterpret_cast<char*>(h + 16), 16);
      k.hmac_key.assign(reinterpret_cast<char*>(h + 32), 16);
      k.cipher = detail::Aes128Cbc();
    } else if (raw.size() == 48) {
      std::memcpy(k.name, p, 16);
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

// The lock is held for the whole build, so concurrent first callers wait and share one result. A
// failure is not cached, and the next call tries again.
Result<std::shared_ptr<Compiled>> Config::compiled() const {
  std::lock_guard lock(compile_mu_);
  if (compiled_) return compiled_;
  auto comp = std::make_shared<Compiled>();
  auto extra = std::make_unique<CompiledExtra>();
  auto server = detail::MakeCtx(*this, true, *extra);
  if (!server.ok()) return server.error();
  comp->server = *server;
  // Thrown away afterwards, since SwitchConfig only ever moves a connection to a server context.
  CompiledExtra client_extra;
  auto client = detail::MakeCtx(*this, false, client_extra);
  if (!client.ok()) return client.error();
  comp->client = *client;
  // Per-connection settings a configuration switch must copy onto the SSL.
  SSL_CTX_set_ex_data(comp->server, detail::ExtraIndex(), extra.get());
  // Moving the unique_ptr does not move the object, so the pointer just stored in the context
  // stays valid as long as the Compiled lives.
  comp->extra_owner = std::move(extra);
  compiled_ = comp;
  return compiled_;
}

// Lets a caller meet configuration errors before the first handshake, and leaves the contexts
// cached for it.
Error Config::Build() const {
  auto c = compiled();
  return c.ok() ? Error() : c.error();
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

// The context is created once and kept, as it serves only to make the SSL that the lookup
// requires. An id OpenSSL does not know comes back as hex, so 0x0a0a gives "0x0A0A".
std::string CipherSuiteName(uint16_t id) {
  static SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  SSL* probe = SSL_new(ctx);
  unsigned char b[2] = {static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id)};
  const SSL_CIPHER* c = SSL_CIPHER_find(probe, b);
  std::string out = c ? SSL_CIPHER_standard_name(c) : text::Sprintf("0x%04X", id);
  SSL_free(probe);
  return out;
}


}  // namespace tls
