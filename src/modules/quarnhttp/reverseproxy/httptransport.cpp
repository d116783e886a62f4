/*
 * Carries proxied requests to upstreams over HTTP, with optional TLS, h2c and a PROXY protocol
 * header. Provision checks the settings, fills in defaults and builds the http::Transport, whose
 * dial hook connects to the address in the attempt's DialInfo; RoundTrip then settles the scheme
 * and hands the request over. TLS and the versions are read while provisioning, so EnableTLS and
 * EnableH2C have to run before it. A new connection goes through the hook in a fixed order: dial,
 * PROXY header, deadline wrapper.
 */
#include "modules/quarnhttp/reverseproxy/httptransport.h"

#include <algorithm>
#include <cstring>

#include "modules/quarnhttp/reverseproxy/reverseproxy.h"
#include "platform/errors/errorf.h"
#include "platform/net/netip.h"
#include "platform/net/wrapper.h"
#include "platform/text/base64.h"
#include "platform/tls/tls.h"
#include "quarn/fatal.h"
#include "quarn/network_address.h"

namespace reverseproxy {

namespace {

const char* const kSupportedVersions[] = {"1.1", "2", "h2c", "3"};
const char kSupportedVersionsText[] = "1.1, 2, h2c, 3";

bool hasVersion(const std::vector<std::string>& v, std::string_view x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// The port of a URL host: the digits after its last colon, "" when none.
std::string_view portOf(std::string_view host) {
  // Given a bracketed IPv6 host without a port, the text after the last colon ends in "]", which
  // makes the answer empty.
  size_t c = host.rfind(':');
  if (c == std::string_view::npos) return {};
  std::string_view p = host.substr(c + 1);
  for (char ch : p) {
    if (ch < '0' || ch > '9') return {};
  }
  return p;
}

// High byte first, the network order that PROXY v2 uses: 443 (0x01BB) becomes 01, then BB.
void appendBE16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

Result<std::string> readFile(const std::string& path) {
  std::string out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Errorf("open %s: %s", path, std::strerror(errno));
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

// Sets a fresh deadline before each read and each write (read_timeout, write_timeout).
class deadlineConn final : public net::ConnWrapper {
 public:
  deadlineConn(std::shared_ptr<net::Conn> inner, timeutil::Duration rd, timeutil::Duration wr)
      : net::ConnWrapper(std::move(inner)), rd_(rd), wr_(wr) {}
  Result<size_t> Read(char* buf, size_t len) override {
    armRead();
    return inner_->Read(buf, len);
  }
  Result<size_t> ReadAvailable(char* buf, size_t len) override {
    armRead();
    return inner_->ReadAvailable(buf, len);
  }
  Error WaitReadable() override {
    armRead();
    return inner_->WaitReadable();
  }
  Result<size_t> Write(const char* buf, size_t len) override {
    armWrite();
    return inner_->Write(buf, len);
  }
  Result<size_t> WriteV(const std::string_view* bufs, size_t count) override {
    armWrite();
    return inner_->WriteV(bufs, count);
  }
  Result<size_t> WriteFinal(const std::string_view* bufs, size_t count) override {
    armWrite();
    return inner_->WriteFinal(bufs, count);
  }

 private:
  void armRead() {
    // Each operation gets the whole span anew, so a 10 s read timeout allows a body that takes
    // minutes, as long as no single wait for bytes reaches 10 s. With 0 the deadline is left
    // alone.
    if (rd_.ns > 0) (void)inner_->SetReadDeadline(net::Clock::now() + rd_.Chrono());
  }
  void armWrite() {
    if (wr_.ns > 0) (void)inner_->SetWriteDeadline(net::Clock::now() + wr_.Chrono());
  }
  timeutil::Duration rd_, wr_;
};

}  // namespace

// Builds the header that tells the upstream who the client is: text for v1, binary for any other
// version value. The source is the client and the destination the remote end of the connection.
// When either is not an IP address, as with a unix socket or an attempt without a client, a header
// is still returned, in the form that carries no addresses.
std::string proxyProtocolHeader(std::string_view version, std::string_view client, const std::string& local,
                                const std::string& remote) {
  auto src = quarn::SplitHostPort(client);
  auto dst = quarn::SplitHostPort(remote);
  std::optional<net::IPAddr> sip, dip;
  if (src.ok()) sip = net::IPAddr::Parse(src->host);
  if (dst.ok()) dip = net::IPAddr::Parse(dst->host);
  (void)local;
  // True only if both splits succeeded, so the src and dst ports below can be read without another
  // check.
  bool known = !client.empty() && sip && dip && sip->Valid() && dip->Valid();
  // A 4-in-6 client towards an IPv4 upstream (or the reverse) is written as IPv6.
  bool v6 = known && (sip->Is6() || dip->Is6());
  if (version == "v1") {
    if (!known) return "PROXY UNKNOWN\r\n";
    std::string s = v6 ? "PROXY TCP6 " : "PROXY TCP4 ";
    s += sip->String();
    s += ' ';
    s += dip->String();
    s += ' ';
    s += src->port.empty() ? "0" : src->port;
    s += ' ';
    s += dst->port.empty() ? "0" : dst->port;
    s += "\r\n";
    return s;
  }
  static const char sig[] = "\r\n\r\n\0\r\nQUIT\n";
  // The length is given because the signature has a zero byte in fifth place, where a plain C
  // string would end.
  std::string h(sig, 12);
  if (!known) {
    h.push_back(static_cast<char>(0x20));  // version 2, LOCAL
    h.push_back(0);
    appendBE16(h, 0);
    return h;
  }
  h.push_back(static_cast<char>(0x21));  // version 2, PROXY
  auto bytes16 = [](const net::IPAddr& a, std::string& out) {
    if (a.Is4()) {
      // An IPv4 address written in IPv6 form takes this mapped prefix, so that both addresses of
      // the block are 16 bytes long.
      static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      out.append(reinterpret_cast<const char*>(prefix), 12);
      out.append(reinterpret_cast<const char*>(a.Bytes()), 4);
    } else {
      out.append(reinterpret_cast<const char*>(a.Bytes()), 16);
    }
  };
  uint16_t sport = static_cast<uint16_t>(std::atoi(src->port.c_str()));
  uint16_t dport = static_cast<uint16_t>(std::atoi(dst->port.c_str()));
  if (!v6) {
    h.push_back(static_cast<char>(0x11));  // TCP over IPv4
    // 4 + 4 address bytes and 2 + 2 port bytes, which makes a header of 16 + 12 = 28 bytes; for
    // IPv6 the block is 16 + 16 + 2 + 2 = 36, and the header 52.
    appendBE16(h, 12);
    h.append(reinterpret_cast<const char*>(sip->Bytes()), 4);
    h.append(reinterpret_cast<const char*>(dip->Bytes()), 4);
  } else {
    h.push_back(static_cast<char>(0x21));  // TCP over IPv6
    appendBE16(h, 36);
    bytes16(*sip, h);
    bytes16(*dip, h);
  }
  appendBE16(h, sport);
  appendBE16(h, dport);
  return h;
}

quarn::ModuleInfo HTTPTransport::QuarnModule() const {
  return {"http.reverse_proxy.transport.http", [] { return std::make_shared<HTTPTransport>(); }};
}

// Turns the settings into a client config, or a null pointer when none of them changed anything,
// so callers must tell null from an error. A certificate file and its key file have to come
// together, and the first value that is refused ends the call.
Result<std::shared_ptr<tls::Config>> TLSConfig::MakeTLSClientConfig(const quarn::Context& ctx) const {
  auto cfg = std::make_shared<tls::Config>();
  bool changed = false;
  if (!ClientCertificateFile.empty() && ClientCertificateKeyFile.empty()) {
    return errors::New("client_certificate_file specified without client_certificate_key_file");
  }
  if (ClientCertificateFile.empty() && !ClientCertificateKeyFile.empty()) {
    return errors::New("client_certificate_key_file specified without client_certificate_file");
  }
  if (!ClientCertificateFile.empty()) {
    auto pair = tls::Certificate::LoadX509KeyPair(ClientCertificateFile, ClientCertificateKeyFile);
    if (!pair.ok()) return Errorf("loading client certificate key pair: %v", pair.error());
    cfg->client_certificates = {*pair};
    cfg->certificates = {*pair};
    changed = true;
  }
  if (!RootCAPool.empty() || !RootCAPEMFiles.empty()) {
    ctx.Logger().Warn(
        "root_ca_pool and root_ca_pem_files are deprecated. Use one of the tls.ca_pool.source modules instead");
    auto pool = std::make_shared<tls::CertPool>();
    for (const std::string& b64 : RootCAPool) {
      auto der = text::Base64StdDecode(b64);
      if (!der.ok()) return Errorf("parsing CA certificate: %v", der.error());
      if (Error e = pool->AddCertDER(*der)) return Errorf("parsing CA certificate: %v", e);
    }
    for (const std::string& f : RootCAPEMFiles) {
      auto pem = readFile(f);
      if (!pem.ok()) return Errorf("failed reading ca cert: %v", pem.error());
      (void)pool->AppendCertsFromPEM(*pem);
    }
    cfg->root_cas = pool;
    changed = true;
  }
  if (!Renegotiation.empty() && Renegotiation != "never" && Renegotiation != "once" && Renegotiation != "freely") {
    return Errorf("invalid TLS renegotiation level: %v", Renegotiation);
  }
  if (!ServerName.empty()) {
    cfg->server_name = ServerName;
    changed = true;
  }
  if (InsecureSkipVerify) {
    cfg->insecure_skip_verify = true;
    changed = true;
  }
  for (const std::string& c : Curves) {
    tls::CurveID id;
    if (c == "x25519") {
      id = tls::X25519;
    } else if (c == "secp256r1") {
      id = tls::CurveP256;
    } else if (c == "secp384r1") {
      id = tls::CurveP384;
    } else if (c == "secp521r1") {
      id = tls::CurveP521;
    } else {
      return Errorf("unsupported curve: %s", c);
    }
    // A repeated curve keeps its first place: x25519, secp256r1, x25519 gives a list of two in
    // that order.
    if (std::find(cfg->curve_preferences.begin(), cfg->curve_preferences.end(), id) == cfg->curve_preferences.end()) {
      cfg->curve_preferences.push_back(id);
    }
    changed = true;
  }
  if (!changed) return std::shared_ptr<tls::Config>();
  return cfg;
}

// Copies the settings into a new transport, so later edits to the timeouts, limits or versions do
// not reach it until the next call. A probe interval, idle timeout, idle connections per host or
// dial timeout of 0 is replaced by a default, so 0 cannot mean "off" for these.
Error HTTPTransport::Provision(quarn::Context ctx) {
  if (Versions.empty()) Versions = {"1.1", "2"};
  for (const std::string& v : Versions) {
    bool ok = false;
    for (const char* s : kSupportedVersions) ok = ok || v == s;
    if (!ok) return Errorf("unsupported HTTP version: %s, supported version: %s", v, kSupportedVersionsText);
  }
  // "3" passes the name check above only to be refused here with a message of its own.
  if (hasVersion(Versions, "3")) {
    if (Versions.size() > 1) return errors::New("if HTTP/3 is enabled to the upstream, no other HTTP versions are supported");
    return errors::New("HTTP/3 to upstreams is not available in this build");
  }
  if (!ProxyProtocol.empty() && ProxyProtocol != "v1" && ProxyProtocol != "v2") {
    return Errorf("unrecognized proxy protocol version: %s", ProxyProtocol);
  }
  if (!KeepAlive_) KeepAlive_.emplace();
  KeepAlive& ka = *KeepAlive_;
  if (ka.ProbeInterval.ns == 0) ka.ProbeInterval = timeutil::Second * 30;
  if (ka.IdleConnTimeout.ns == 0) ka.IdleConnTimeout = timeutil::Minute * 2;
  if (ka.MaxIdleConnsPerHost == 0) ka.MaxIdleConnsPerHost = 32;
  if (DialTimeout.ns == 0) DialTimeout = timeutil::Second * 3;

  std::string local;
  if (!LocalAddress.empty()) {
    auto a = quarn::ParseNetworkAddressWithDefaults(LocalAddress, "tcp", 0);
    if (!a.ok()) return a.error();
    if (a->PortRangeSize() > 1) return errors::New("local_address must be a single address, not a port range");
    if (a->Network.rfind("udp", 0) == 0) return errors::New("local_address must be a TCP address, not a UDP address");
    if (a->Network != "tcp" && a->Network != "tcp4" && a->Network != "tcp6") return errors::New("unsupported network");
    local = a->JoinHostPort(0);
  }

  auto t = std::make_shared<http::Transport>();
  t->dial_timeout = DialTimeout;
  t->response_header_timeout = ResponseHeaderTimeout;
  t->expect_continue_timeout = ExpectContinueTimeout;
  t->max_response_header_bytes = MaxResponseHeaderSize;
  t->write_buffer_size = static_cast<int>(WriteBufferSize);
  t->read_buffer_size = static_cast<int>(ReadBufferSize);
  t->max_conns_per_host = static_cast<int>(MaxConnsPerHost);
  t->max_idle_conns = static_cast<int>(ka.MaxIdleConns);
  t->max_idle_conns_per_host = static_cast<int>(ka.MaxIdleConnsPerHost);
  t->idle_conn_timeout = ka.IdleConnTimeout;
  if (ka.Enabled.has_value()) t->disable_keep_alives = !*ka.Enabled;
  if (Compression.has_value()) t->disable_compression = !*Compression;

  net::Dialer dialer;
  dialer.timeout = DialTimeout;
  // A zero was replaced by 30 s above, so -1 comes only from a negative interval.
  dialer.keep_alive = ka.ProbeInterval.ns > 0 ? timeutil::Duration(ka.ProbeInterval) : timeutil::Duration{-1};
  dialer.local_address = local;
  std::string pp = ProxyProtocol;
  timeutil::Duration rdTimeout = ReadTimeout, wrTimeout = WriteTimeout;
  // Dials the address of the attempt's dial information (not the URL host, which may
  // carry the client for PROXY-protocol pooling), then writes the PROXY header.
  t->dial = [dialer, pp, rdTimeout, wrTimeout](const context::Context& c, std::string_view network,
                         std::string_view addr) -> Result<std::shared_ptr<net::Conn>> {
    const DialInfo* di = DialInfoOf(c);
    std::string net_name = di ? di->Network : std::string(network);
    std::string address = di ? di->Address : std::string(addr);
    if (net_name.empty()) net_name = "tcp";
    auto conn = dialer.DialContext(c, net_name, address);
    if (!conn.ok()) {
      // The DialError detail sets a connection that was never ready for use apart from a failure
      // later in the round trip; a PROXY header that cannot be written is reported the same way.
      return errors::WithDetail(conn.error().Message(), DialError{}, {conn.error()});
    }
    // The header must be the first bytes on the connection, ahead of any TLS handshake. Towards a
    // unix socket the client is left out, which gives the form without addresses.
    if (!pp.empty()) {
      std::string remote, localaddr;
      (*conn)->RemoteAddrString(remote);
      (*conn)->LocalAddrString(localaddr);
      bool is_unix = net_name.rfind("unix", 0) == 0;
      std::string client = di && di->hasProxyClient && !is_unix ? di->proxyClient : std::string();
      std::string hdr = proxyProtocolHeader(pp, client, localaddr, remote);
      auto w = (*conn)->Write(hdr.data(), hdr.size());
      if (!w.ok()) {
        (void)(*conn)->Close();
        return errors::WithDetail(Errorf("writing PROXY header: %v", w.error()).Message(), DialError{}, {w.error()});
      }
    }
    if (rdTimeout.ns > 0 || wrTimeout.ns > 0) {
      // Wrapped only after the header has gone out, so these deadlines cover what the transport
      // itself reads and writes.
      return std::shared_ptr<net::Conn>(std::make_shared<deadlineConn>(*conn, rdTimeout, wrTimeout));
    }
    return conn;
  };

  if (TLS) {
    t->tls_handshake_timeout = TLS->HandshakeTimeout;
    auto cfg = TLS->MakeTLSClientConfig(ctx);
    if (!cfg.ok()) return Errorf("making TLS client config: %v", cfg.error());
    t->tls_config = *cfg;
    // A TLS section with nothing set yields null above; TLS is still on, so it gets a default
    // config.
    if (!t->tls_config) t->tls_config = std::make_shared<tls::Config>();
  }
  // h2c wins when both are listed: the "h2c" and "2" of EnableH2C set t->h2c and leave
  // force_attempt_http2 alone.
  if (hasVersion(Versions, "h2c")) {
    t->h2c = true;
  } else if (hasVersion(Versions, "2")) {
    t->force_attempt_http2 = true;
  }
  // Assigned last, so a call that fails leaves transport_ as it was; if it was never set,
  // RoundTrip stops at its fatal check.
  transport_ = std::move(t);
  return {};
}

Error HTTPTransport::Cleanup() {
  if (transport_) transport_->CloseIdleConnections();
  return {};
}

// Compares ports as text: with 8080 in ExceptPorts, a host ending in :8080 gets plain HTTP, while
// a host without a port matches no port number and uses TLS.
bool HTTPTransport::shouldUseTLS(const http::Request& req) const {
  if (!TLS) return false;
  std::string_view port = portOf(req.url.host);
  for (const std::string& p : TLS->ExceptPorts) {
    if (p == port) return false;
  }
  return true;
}

void HTTPTransport::SetScheme(http::Request& req) const {
  // A scheme that is already set wins, whatever ExceptPorts says.
  if (!req.url.scheme.empty()) return;
  req.url.scheme = shouldUseTLS(req) ? "https" : "http";
}

Result<std::shared_ptr<http::Response>> HTTPTransport::RoundTrip(http::Request& req) {
  if (!transport_) quarn::Fatal("transport is nil");
  SetScheme(req);
  return transport_->RoundTrip(req);
}

// Replaces any TLS settings already there. After Provision it would be too late: shouldUseTLS
// would choose https, but the transport's tls_config would not come from base.
Error HTTPTransport::EnableTLS(const TLSConfig& base) {
  TLS = base;
  return {};
}

Error HTTPTransport::EnableH2C() {
  Versions = {"h2c", "2"};
  return {};
}

// Applies the ExceptPorts rule of shouldUseTLS to the port the caller gives, and leaves the scheme
// as it was when TLS is off or the port is excepted.
void HTTPTransport::OverrideHealthCheckScheme(http::URL& u, std::string_view port) const {
  if (!TLS) return;
  for (const std::string& p : TLS->ExceptPorts) {
    if (p == port) return;
  }
  u.scheme = "https";
}

// With TLS, asks for a Host header that names the upstream; the value still holds its placeholder,
// for the caller to expand.
std::vector<std::pair<std::string, std::string>> HTTPTransport::RequestHeaderSets() const {
  if (!TLS) return {};
  return {{"Host", "{http.reverse_proxy.upstream.hostport}"}};
}

}  // namespace reverseproxy
