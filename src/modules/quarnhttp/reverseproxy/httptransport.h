#pragma once
// The transport "http.reverse_proxy.transport.http": sends proxied requests over
// HTTP/1.1 (pooled keep-alive connections), HTTP/2 over TLS or cleartext HTTP/2,
// to TCP or Unix-socket upstreams, optionally with TLS client settings and a PROXY
// protocol header on each new connection. It drives the engine's HTTP client
// transport and dials through the dial information the handler put in the request.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "modules/quarnhttp/reverseproxy/hosts.h"
#include "platform/http/client.h"
#include "quarn/context.h"
#include "quarn/duration.h"
#include "quarn/modules.h"
#include "quarnconfig/quarnfile/adapter.h"
#include "quarnconfig/quarnfile/dispenser.h"

namespace tls {
struct Config;
}

namespace reverseproxy {

struct TLSConfig {
  std::vector<std::string> RootCAPool;
  std::vector<std::string> RootCAPEMFiles;
  std::string ClientCertificateFile;
  std::string ClientCertificateKeyFile;
  bool InsecureSkipVerify = false;
  quarn::Duration HandshakeTimeout;
  std::string ServerName;
  std::string Renegotiation;
  std::vector<std::string> ExceptPorts;
  std::vector<std::string> Curves;

  QUARN_JSON_FIELDS(TLSConfig, QUARN_FIELD(RootCAPool, "root_ca_pool", json::OmitEmpty),
                    QUARN_FIELD(RootCAPEMFiles, "root_ca_pem_files", json::OmitEmpty),
                    QUARN_FIELD(ClientCertificateFile, "client_certificate_file", json::OmitEmpty),
                    QUARN_FIELD(ClientCertificateKeyFile, "client_certificate_key_file", json::OmitEmpty),
                    QUARN_FIELD(InsecureSkipVerify, "insecure_skip_verify", json::OmitEmpty),
                    QUARN_FIELD(HandshakeTimeout, "handshake_timeout", json::OmitEmpty),
                    QUARN_FIELD(ServerName, "server_name", json::OmitEmpty),
                    QUARN_FIELD(Renegotiation, "renegotiation", json::OmitEmpty),
                    QUARN_FIELD(ExceptPorts, "except_ports", json::OmitEmpty),
                    QUARN_FIELD(Curves, "curves", json::OmitEmpty))

  // The TLS client configuration, or null for the client's defaults.
  Result<std::shared_ptr<tls::Config>> MakeTLSClientConfig(const quarn::Context& ctx) const;
};

struct KeepAlive {
  std::optional<bool> Enabled;
  quarn::Duration ProbeInterval;
  int64_t MaxIdleConns = 0;
  int64_t MaxIdleConnsPerHost = 0;
  quarn::Duration IdleConnTimeout;

  QUARN_JSON_FIELDS(KeepAlive, QUARN_FIELD(Enabled, "enabled", json::OmitEmpty),
                    QUARN_FIELD(ProbeInterval, "probe_interval", json::OmitEmpty),
                    QUARN_FIELD(MaxIdleConns, "max_idle_conns", json::OmitEmpty),
                    QUARN_FIELD(MaxIdleConnsPerHost, "max_idle_conns_per_host", json::OmitEmpty),
                    QUARN_FIELD(IdleConnTimeout, "idle_timeout", json::OmitEmpty))
};

// Optional transport abilities the handler and the Quarnfile reader look for.
class TLSTransport {
 public:
  virtual ~TLSTransport() = default;
  virtual Error EnableTLS(const TLSConfig& base) = 0;
  virtual bool TLSEnabled() const = 0;
};
class H2CTransport {
 public:
  virtual ~H2CTransport() = default;
  virtual Error EnableH2C() = 0;
};
class HealthCheckSchemeOverriderTransport {
 public:
  virtual ~HealthCheckSchemeOverriderTransport() = default;
  virtual void OverrideHealthCheckScheme(http::URL& u, std::string_view port) const = 0;
};
class ProxyProtocolTransport {
 public:
  virtual ~ProxyProtocolTransport() = default;
  virtual bool ProxyProtocolEnabled() const = 0;
};
class BufferedTransport {
 public:
  virtual ~BufferedTransport() = default;
  virtual std::pair<int64_t, int64_t> DefaultBufferSizes() const = 0;
};
class ContentLengthRequiredTransport {
 public:
  virtual ~ContentLengthRequiredTransport() = default;
  virtual bool RequiresContentLength() const = 0;
};
// Request header operations a transport wants applied on every attempt; given as
// the JSON of a headers "request" object.
class RequestHeaderOpsTransport {
 public:
  virtual ~RequestHeaderOpsTransport() = default;
  // Field name -> value set, applied before the handler's own operations.
  virtual std::vector<std::pair<std::string, std::string>> RequestHeaderSets() const = 0;
};

class HTTPTransport final : public quarn::Module,
                            public quarn::Provisioner,
                            public quarn::CleanerUpper,
                            public http::RoundTripper,
                            public TLSTransport,
                            public H2CTransport,
                            public HealthCheckSchemeOverriderTransport,
                            public ProxyProtocolTransport,
                            public RequestHeaderOpsTransport,
                            public quarnfile::Unmarshaler {
 public:
  std::optional<TLSConfig> TLS;
  std::optional<KeepAlive> KeepAlive_;
  std::optional<bool> Compression;
  int64_t MaxConnsPerHost = 0;
  std::string ProxyProtocol;
  quarn::Duration DialTimeout;
  quarn::Duration FallbackDelay;
  quarn::Duration ResponseHeaderTimeout;
  quarn::Duration ExpectContinueTimeout;
  int64_t MaxResponseHeaderSize = 0;
  int64_t WriteBufferSize = 0;
  int64_t ReadBufferSize = 0;
  quarn::Duration ReadTimeout;
  quarn::Duration WriteTimeout;
  std::vector<std::string> Versions;
  std::string LocalAddress;

  QUARN_JSON_FIELDS(HTTPTransport, QUARN_FIELD(TLS, "tls", json::OmitEmpty),
                    QUARN_FIELD(KeepAlive_, "keep_alive", json::OmitEmpty),
                    QUARN_FIELD(Compression, "compression", json::OmitEmpty),
                    QUARN_FIELD(MaxConnsPerHost, "max_conns_per_host", json::OmitEmpty),
                    QUARN_FIELD(ProxyProtocol, "proxy_protocol", json::OmitEmpty),
                    QUARN_FIELD(DialTimeout, "dial_timeout", json::OmitEmpty),
                    QUARN_FIELD(FallbackDelay, "dial_fallback_delay", json::OmitEmpty),
                    QUARN_FIELD(ResponseHeaderTimeout, "response_header_timeout", json::OmitEmpty),
                    QUARN_FIELD(ExpectContinueTimeout, "expect_continue_timeout", json::OmitEmpty),
                    QUARN_FIELD(MaxResponseHeaderSize, "max_response_header_size", json::OmitEmpty),
                    QUARN_FIELD(WriteBufferSize, "write_buffer_size", json::OmitEmpty),
                    QUARN_FIELD(ReadBufferSize, "read_buffer_size", json::OmitEmpty),
                    QUARN_FIELD(ReadTimeout, "read_timeout", json::OmitEmpty),
                    QUARN_FIELD(WriteTimeout, "write_timeout", json::OmitEmpty),
                    QUARN_FIELD(Versions, "versions", json::OmitEmpty),
                    QUARN_FIELD(LocalAddress, "local_address", json::OmitEmpty))

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*reverseproxy.HTTPTransport"; }
  Error Provision(quarn::Context ctx) override;
  Error Cleanup() override;
  Result<std::shared_ptr<http::Response>> RoundTrip(http::Request& req) override;

  Error EnableTLS(const TLSConfig& base) override;
  bool TLSEnabled() const override { return TLS.has_value(); }
  Error EnableH2C() override;
  void OverrideHealthCheckScheme(http::URL& u, std::string_view port) const override;
  bool ProxyProtocolEnabled() const override { return !ProxyProtocol.empty(); }
  std::vector<std::pair<std::string, std::string>> RequestHeaderSets() const override;

  // Sets the scheme of a URL without one: https unless TLS is off or the port is excepted.
  void SetScheme(http::Request& req) const;
  bool shouldUseTLS(const http::Request& req) const;

  //   transport http {
  //       read_buffer <size>  write_buffer <size>  max_response_header <size>
  //       proxy_protocol v1|v2  dial_timeout <d>  dial_fallback_delay <d>
  //       response_header_timeout <d>  expect_continue_timeout <d>
  //       read_timeout <d>  write_timeout <d>  local_address <addr>
  //       tls  tls_client_auth <cert> <key>  tls_insecure_skip_verify
  //       tls_timeout <d>  tls_trust_pool file <pem>...  tls_trusted_ca_certs <pem>...
  //       tls_server_name <name>  tls_renegotiation never|once|freely
  //       tls_except_ports <port>...  tls_curves <curve>...
  //       keepalive off|<d>  keepalive_interval <d>  keepalive_idle_conns <n>
  //       keepalive_idle_conns_per_host <n>  versions <v>...  compression off
  //       max_conns_per_host <n>
  //   }
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d) override;

  http::Transport* client() const { return transport_.get(); }

 private:
  std::shared_ptr<http::Transport> transport_;
};

// The PROXY protocol header for a client address ("ip:port", or empty for a check
// that has none: v1 "UNKNOWN", v2 "LOCAL") and the upstream connection.
std::string proxyProtocolHeader(std::string_view version, std::string_view client, const std::string& local,
                                const std::string& remote);

}  // namespace reverseproxy
