#pragma once
// Listener wrappers of HTTP servers: the "tls" placeholder that marks where TLS is
// terminated in a server's listener_wrappers, the "http_redirect" wrapper that answers
// plain HTTP sent to an HTTPS port with a redirect, and the HTTP/2 preface listener the
// app puts around every stream listener, which ends cleartext connections of a
// protocol the server does not serve.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/logger/logger.h"
#include "platform/net/conn.h"
#include "platform/tls/tls.h"
#include "quarn/listener_wrapper.h"
#include "quarn/modules.h"
#include "quarnconfig/quarnfile/adapter.h"

namespace quarnhttp {

// quarn.listeners.tls: only marks the position of TLS termination.
class TLSPlaceholderWrapper final : public quarn::Module, public quarn::ListenerWrapper, public quarnfile::Unmarshaler {
 public:
  QUARN_JSON_FIELDS(TLSPlaceholderWrapper)

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*quarnhttp.tlsPlaceholderWrapper"; }

  std::shared_ptr<net::Listener> WrapListener(std::shared_ptr<net::Listener> l) override { return l; }

  //   tls
  Error UnmarshalQuarnfile(quarnfile::Dispenser&) override { return {}; }
};

// quarn.listeners.http_redirect: placed before TLS, it looks at the first bytes of
// each connection (without consuming them); a plain-HTTP request is answered with 308
// to the same URL over https and the connection fails like a bad handshake. TLS
// clients pass through untouched.
class HTTPRedirectListenerWrapper final : public quarn::Module,
                                          public quarn::ListenerWrapper,
                                          public quarnfile::Unmarshaler {
 public:
  // Most bytes read to parse a plain-HTTP request (line and header); 0: 1 MiB.
  int64_t MaxHeaderBytes = 0;
  QUARN_JSON_FIELDS(HTTPRedirectListenerWrapper, QUARN_FIELD(MaxHeaderBytes, "max_header_bytes", json::OmitEmpty))

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*quarnhttp.HTTPRedirectListenerWrapper"; }

  std::shared_ptr<net::Listener> WrapListener(std::shared_ptr<net::Listener> l) override;

  //   http_redirect
  Error UnmarshalQuarnfile(quarnfile::Dispenser&) override { return {}; }
};

// What the app knows of a listener when it adds the preface check.
struct HTTP2ListenerOptions {
  bool use_tls = false;  // the server has TLS connection policies and this is not the HTTP port
  bool use_h1 = false;   // the server serves "h1"
  bool use_h2 = false;   // the server serves "h2" or "h2c"
  // TLS is terminated above this listener (by the HTTP server itself): connections
  // arrive here still encrypted and pass unchecked.
  bool tls_above = false;
  logger::Logger logger;  // the app's logger
};

// Ends cleartext connections whose first bytes show a protocol the server does not
// serve: with h2c only, the first byte that departs from the HTTP/2 preface; with h1
// only, a complete preface. Everything else passes unchanged.
std::shared_ptr<net::Listener> NewHTTP2Listener(std::shared_ptr<net::Listener> inner, HTTP2ListenerOptions opts);

// Registers the listener wrapper modules.
void RegisterWrap();

// The TLS connection beneath any connection wrappers (c itself when it is one);
// nullptr for cleartext connections.
tls::Conn* FindTLSConn(net::Conn& c);

}  // namespace quarnhttp
