#pragma once
// The self-signed certificate a TLS server presents for a TLS-ALPN-01
// challenge (RFC 8737), when the handshake negotiates "acme-tls/1".

#include <string>

#include "platform/errors/result.h"
#include "platform/tls/tls.h"
#include "zorvex/acme/order.h"

namespace zorvex {

inline constexpr std::string_view kACMETLS1Protocol = "acme-tls/1";

struct ChallengeCert {
  tls::Certificate certificate;  // the one certificate and its key
  std::string leaf_der;
  std::string cert_pem, key_pem;
};

// A fresh key and certificate for the challenge's identifier and key authorization.
Result<ChallengeCert> TLSALPN01ChallengeCert(const acme::Challenge& chal);

}  // namespace zorvex
