#pragma once
// TLS 1.2/1.3 over any net::Conn (OpenSSL underneath, kept out of this header).
// The handshake runs on the thread that first reads, writes or calls Handshake, so
// the ClientHello, certificate and verification callbacks may block (certificate
// issuance, permission calls). Read and Write may run on two threads at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/error.h"
#include "platform/errors/result.h"
#include "platform/net/conn.h"
#include "platform/net/wrapper.h"

namespace tls {

constexpr uint16_t VersionTLS10 = 0x0301;
constexpr uint16_t VersionTLS11 = 0x0302;
constexpr uint16_t VersionTLS12 = 0x0303;
constexpr uint16_t VersionTLS13 = 0x0304;

// Key exchange groups by their TLS code points.
using CurveID = uint16_t;
constexpr CurveID CurveP256 = 23;
constexpr CurveID CurveP384 = 24;
constexpr CurveID CurveP521 = 25;
constexpr CurveID X25519 = 29;
constexpr CurveID X25519MLKEM768 = 4588;  // not offered by this build's library

enum class ClientAuthType {
  NoClientCert,
  RequestClientCert,
  RequireAnyClientCert,
  VerifyClientCertIfGiven,
  RequireAndVerifyClientCert,
};

namespace detail {
struct CertData;
struct PoolData;
struct Compiled;
struct TicketKeys;
struct SessionCacheData;
class ConnImpl;
}  // namespace detail

// A certificate chain (leaf first) with its private key.
class Certificate {
 public:
  Certificate() = default;
  static Result<Certificate> X509KeyPair(std::string_view cert_pem, std::string_view key_pem);
  static Result<Certificate> LoadX509KeyPair(const std::string& cert_file, const std::string& key_file);

  bool empty() const { return data_ == nullptr; }
  // DER of each certificate of the chain, leaf first.
  std::vector<std::string> Chain() const;
  // Leaf names: DNS subject alternative names, IP addresses (text) and the common name.
  std::vector<std::string> DNSNames() const;
  std::vector<std::string> IPAddresses() const;
  std::string CommonName() const;
  // Whether the leaf is valid for name (DNS name with wildcards, or IP text).
  bool MatchesName(std::string_view name) const;

  // DER OCSP response stapled to handshakes that ask for one (settable while in use
  // only through a fresh Certificate value).
  std::string ocsp_staple;

  const detail::CertData* data() const { return data_.get(); }

 private:
  std::shared_ptr<const detail::CertData> data_;
};

// A set of trusted certificates.
class CertPool {
 public:
  CertPool();
  // Adds every certificate of a PEM text; false when none parsed.
  bool AppendCertsFromPEM(std::string_view pem);
  Error AddCertDER(std::string_view der);
  size_t size() const;
  const detail::PoolData* data() const { return data_.get(); }

 private:
  std::shared_ptr<detail::PoolData> data_;
};

struct Config;

// What the client offered, for certificate and configuration choice.
struct ClientHelloInfo {
  std::vector<uint16_t> cipher_suites;
  std::string server_name;  // lower-cased; empty without SNI
  std::vector<CurveID> supported_curves;
  std::vector<uint8_t> supported_points;
  std::vector<uint16_t> signature_schemes;
  std::vector<std::string> supported_protos;  // ALPN, in the client's order
  std::vector<uint16_t> supported_versions;
  net::Conn* conn = nullptr;         // the connection below TLS (addresses)
  context::Context ctx;              // the handshake's context
  const Config* config = nullptr;    // the configuration answering the handshake

  const context::Context& Context() const { return ctx; }

  // Whether the client can use cert: a protocol version, signature scheme, key exchange
  // group and cipher suite that it offered and the configuration allows fit the
  // certificate's key, and the certificate is valid for the server name. The error
  // says what does not fit.
  Error SupportsCertificate(const Certificate& cert) const;
};

// What an X.509 certificate says of its subject, as placeholders and logs show it.
struct CertificateFields {
  // Distinguished names in RFC 2253 form, most specific first
  // ("CN=web,OU=Ops,O=Example\\, Inc.,C=US"); attributes without a short name as
  // their dotted OID and the hexadecimal DER of the value ("1.2.840.113549.1.9.1=#0c...").
  std::string subject;
  std::string issuer;
  std::string serial;  // decimal
  std::vector<std::string> dns_names;
  std::vector<std::string> email_addresses;
  std::vector<std::string> ip_addresses;  // text
  std::vector<std::string> uris;
  std::string public_key_algorithm;  // "RSA", "ECDSA", "Ed25519", "DSA"; "" for others
  // RSA: the PKCS #1 RSAPublicKey DER; ECDSA on P-256, P-384, P-521: the
  // uncompressed point; Ed25519: the 32 raw bytes. Empty for other keys.
  std::string public_key;
};

// Reads the fields of a DER certificate.
Result<CertificateFields> ParseCertificateFields(std::string_view der);

// The outcome of a handshake, as http::Request carries it.
struct ConnectionState {
  uint16_t version = 0;
  bool handshake_complete = false;
  bool did_resume = false;
  uint16_t cipher_suite = 0;
  std::string negotiated_protocol;
  std::string server_name;
  std::vector<std::string> peer_certificates;               // DER, leaf first
  std::vector<std::vector<std::string>> verified_chains;    // DER chains
  std::string ocsp_response;                                // client side: stapled response
  bool ech_accepted = false;

  // The fields of the peer's own certificate (peer_certificates[0]), read on
  // each call; all empty when the peer presented none.
  Result<CertificateFields> PeerCertificateFields() const;
};

// Caches client sessions (tickets) by server name for resumption.
class ClientSessionCache {
 public:
  explicit ClientSessionCache(size_t capacity = 64);
  ~ClientSessionCache();
  size_t size() const;
  const std::shared_ptr<detail::SessionCacheData>& data() const { return data_; }

 private:
  std::shared_ptr<detail::SessionCacheData> data_;
};

struct Config;
using ConfigPtr = std::shared_ptr<const Config>;

// The plain settings of a Config (copied as they are).
struct ConfigFields {
  // Server certificates; the first one matching the server name is used, else the first.
  std::vector<Certificate> certificates;
  // Server: chooses the certificate per handshake (may block). Takes priority.
  std::function<Result<Certificate>(const ClientHelloInfo&)> get_certificate;
  // Server: replaces the whole configuration per handshake; a null result keeps this one.
  std::function<Result<ConfigPtr>(const ClientHelloInfo&)> get_config_for_client;
  // Client: the certificate to present when the server asks for one.
  std::vector<Certificate> client_certificates;

  // Called after the chain is verified (or not, when verification is off), during the
  // handshake; an error aborts it.
  std::function<Error(const std::vector<std::string>& raw_certs,
                      const std::vector<std::vector<std::string>>& verified_chains)>
      verify_peer_certificate;
  // Called once the handshake finished; an error closes the connection.
  std::function<Error(const ConnectionState&)> verify_connection;

  std::shared_ptr<CertPool> root_cas;    // client: null means the system's roots
  std::shared_ptr<CertPool> client_cas;  // server: for the verifying client-auth types
  ClientAuthType client_auth = ClientAuthType::NoClientCert;

  std::vector<std::string> next_protos;  // ALPN, in preference order
  std::string server_name;               // client: SNI and name to verify
  bool insecure_skip_verify = false;     // client

  std::vector<uint16_t> cipher_suites;  // TLS 1.2 suites by code point; empty: defaults
  std::vector<CurveID> curve_preferences;
  uint16_t min_version = 0;  // 0: TLS 1.2
  uint16_t max_version = 0;  // 0: TLS 1.3
  bool session_tickets_disabled = false;

  // Receives NSS key log lines (without newline) for traffic decryption tools.
  std::function<void(std::string_view line)> key_log_writer;
  // Server: the OCSP response to staple for the chosen certificate; when unset the
  // certificate's ocsp_staple is used.
  std::function<std::string(const Certificate&)> get_ocsp_staple;
  // Client: ask the server for a stapled OCSP response.
  bool request_ocsp = false;
  std::shared_ptr<ClientSessionCache> client_session_cache;

};

// Settings for clients and servers. Do not change a Config once a connection has
// used it, except through SetSessionTicketKeys (safe at any time).
struct Config : ConfigFields {
  Config();
  Config(const Config& other);
  Config& operator=(const Config& other);
  ~Config();

  // Session ticket keys, newest first: the first encrypts, all decrypt. Each key is
  // 32 bytes (expanded with SHA-512 into name, AES-128 and HMAC keys), 48 bytes
  // (name 16, AES-128 16, HMAC 16) or 80 bytes (name 16, AES-256 32, HMAC 32).
  // Without keys a random key made once per Config is used.
  Error SetSessionTicketKeys(const std::vector<std::string>& keys) const;

  // Builds the library context now, reporting configuration errors early.
  Error Build() const;

  // Internal: the compiled context (built on first use).
  Result<std::shared_ptr<detail::Compiled>> compiled() const;
  const std::shared_ptr<detail::TicketKeys>& ticket_keys() const { return ticket_keys_; }

 private:
  mutable std::mutex compile_mu_;
  mutable std::shared_ptr<detail::Compiled> compiled_;
  std::shared_ptr<detail::TicketKeys> ticket_keys_;
};

// A TLS connection over a net::Conn (a socket or any wrapper of one).
class Conn : public net::ConnWrapper {
 public:
  ~Conn() override;

  // Runs the handshake once (later calls give its result). Read and Write run it
  // when needed. The context's end aborts it by closing the connection.
  Error Handshake();
  Error HandshakeContext(const context::Context& ctx);
  // The handshake as far as the input at hand allows, never waiting for the
  // peer: kWantRead when its next flight has not arrived (call again once
  // PollFd is readable); kDone when it ended (Handshake() gives the result).
  // For event loops; a certificate callback may still block.
  enum class HandshakeProgress { kDone, kWantRead };
  HandshakeProgress HandshakeStep();
  ConnectionState GetConnectionState() const;
  // The connection below TLS.
  const std::shared_ptr<net::Conn>& NetConn() const;

  Result<size_t> Read(char* buf, size_t len) override;
  Result<size_t> Write(const char* buf, size_t len) override;
  Result<size_t> WriteV(const std::string_view* bufs, size_t count) override;
  Result<size_t> WriteFinal(const std::string_view* bufs, size_t count) override;
  // File bytes must be encrypted here: never passed to the connection below.
  Result<size_t> SendFile(int, int64_t, size_t) override { return net::ErrSendFileUnsupported(); }
  Result<size_t> SendFileNoWait(int, int64_t, size_t) override { return net::ErrSendFileUnsupported(); }
  Error Close() override;
  Error CloseWrite() override;
  // Addresses, deadlines and PollFd are the inner connection's.
  void LocalAddrString(std::string& out) const override { inner_->LocalAddrString(out); }
  void RemoteAddrString(std::string& out) const override { inner_->RemoteAddrString(out); }
  bool HasBuffered() const override;
  bool Drained() const override;
  // Waits (until the read deadline) for input: decrypted or encrypted bytes.
  Error WaitReadable() override;
  Result<size_t> ReadAvailable(char* buf, size_t len) override;
  // A read may flush what it produced (alerts, key-update answers) under the
  // lock a write holds while it waits.
  bool DuplexOnFibers() const override { return false; }

 private:
  friend std::shared_ptr<Conn> Server(std::shared_ptr<net::Conn>, ConfigPtr);
  friend std::shared_ptr<Conn> ClientWithServerName(std::shared_ptr<net::Conn>, ConfigPtr,
                                                    std::string);
  explicit Conn(std::unique_ptr<detail::ConnImpl> impl);
  std::unique_ptr<detail::ConnImpl> impl_;
};

std::shared_ptr<Conn> Server(std::shared_ptr<net::Conn> conn, ConfigPtr config);
std::shared_ptr<Conn> Client(std::shared_ptr<net::Conn> conn, ConfigPtr config);
// A client that sends and verifies server_name instead of the config's.
std::shared_ptr<Conn> ClientWithServerName(std::shared_ptr<net::Conn> conn, ConfigPtr config,
                                           std::string server_name);

// Accepts TLS server connections (the handshake happens on first use, on the
// connection's own thread).
std::shared_ptr<net::Listener> NewListener(std::shared_ptr<net::Listener> inner, ConfigPtr config);

// Dials and completes a client handshake; an empty config server_name is taken
// from the address's host.
Result<std::shared_ptr<Conn>> Dial(const context::Context& ctx, const net::Dialer& dialer,
                                   std::string_view network, std::string_view address,
                                   ConfigPtr config);

// Names for logs: "TLS 1.3", "TLS_AES_128_GCM_SHA256".
std::string VersionName(uint16_t version);
std::string CipherSuiteName(uint16_t id);

}  // namespace tls
