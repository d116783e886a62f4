// What a client's hello offers, and whether it allows a given certificate (for
// choosing among several).

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>

#include "platform/errors/errorf.h"
#include "platform/tls/internal.h"

namespace tls {
namespace detail {
namespace {

// Turns the raw bytes of a client's hello into the lists of a ClientHelloInfo, then judges whether
// a certificate could serve that client. Parsing goes through a cursor that checks the remaining
// length before each read and hands out sub-ranges without copying. SupportsCertificate needs
// those lists filled first. It settles the protocol version before anything else, because the
// signature, curve and suite checks that follow depend on it.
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
    v = (unsigned{p[0]} << 8) | p[1];
    p += 2;
    n -= 2;
    return true;
  }
  // On success the cursor moves past the whole sub-range, so a caller can read the part by itself
  // and then continue behind it. On failure nothing moves and the parsing loops end.
  bool Sub(size_t len, Reader& out) {
    if (n < len) return false;
    out = Reader{p, len};
    p += len;
    n -= len;
    return true;
  }
};

// The bytes still belong to the SSL, so r is only good while the hello is being processed.
bool GetExt(SSL* ssl, unsigned type, Reader& r) {
  const unsigned char* p = nullptr;
  size_t n = 0;
  if (SSL_client_hello_get0_ext(ssl, type, &p, &n) != 1) return false;
  r = Reader{p, n};
  return true;
}

// The length prefix counts bytes, not entries: 04 03 04 03 03 with a one-byte prefix gives
// {0x0304, 0x0303}. A list cut short gives an empty result, and an odd last byte is ignored.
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


}  // namespace

void ParseServerName(SSL* ssl, ClientHelloInfo& h) {
  Reader r;
  if (GetExt(ssl, TLSEXT_TYPE_server_name, r)) {
    unsigned len, type, name_len;
    Reader list, name;
    if (r.U16(len) && r.Sub(len, list)) {
      while (list.U8(type) && list.U16(name_len) && list.Sub(name_len, name)) {
        // Entries of another type are skipped by their length; the first host name ends the
        // search.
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
      while (list.U8(plen) && list.Sub(plen, proto)) {
        h.supported_protos.emplace_back(reinterpret_cast<const char*>(proto.p), proto.n);
      }
    }
  }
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
  // Testing i + 1 rather than i leaves out an odd last byte.
  for (size_t i = 0; i + 1 < clen; i += 2) {
    h.cipher_suites.push_back(static_cast<uint16_t>((ciphers[i] << 8) | ciphers[i + 1]));
  }
  if (h.supported_versions.empty()) {
    // Without the extension the client accepts everything up to its legacy version, so 0x0303
    // yields 0x0303, 0x0302 and 0x0301. The cap is there because TLS 1.3 can only be offered
    // through the extension.
    unsigned legacy = SSL_client_hello_get0_legacy_version(ssl);
    for (unsigned v = std::min(legacy, 0x0303u); v >= 0x0301; --v) h.supported_versions.push_back(static_cast<uint16_t>(v));
  }
}

}  // namespace detail

namespace {

template <typename T>
bool Has(const std::vector<T>& v, T x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// TLS 1.2 ECDHE suites by the kind of certificate they sign with.
constexpr uint16_t kECDHEECDSASuites[] = {0xc02b, 0xc02c, 0xcca9, 0xc009, 0xc00a, 0xc023, 0xc024};
constexpr uint16_t kECDHERSASuites[] = {0xc02f, 0xc030, 0xcca8, 0xc013, 0xc014, 0xc027, 0xc028};
// Static RSA key exchange: the last resort of old clients.
constexpr uint16_t kRSAKexSuites[] = {0x009c, 0x009d, 0x002f, 0x0035, 0x003c, 0x000a};

// A suite counts if the client offers it and the configuration allows it; a null configuration or
// an empty suite list allows all of them.
template <size_t N>
bool OffersAny(const ClientHelloInfo& h, const Config* cfg, const uint16_t (&suites)[N]) {
  for (uint16_t s : suites) {
    if (!Has(h.cipher_suites, s)) continue;
    if (cfg && !cfg->cipher_suites.empty() && !Has(cfg->cipher_suites, s)) continue;
    return true;
  }
  return false;
}

enum class KeyKind { kOther, kEC, kEd25519, kRSA };

}  // namespace

// An empty Error means the certificate fits. The configuration may be null, in which case the
// default versions and curves apply.
Error ClientHelloInfo::SupportsCertificate(const Certificate& cert) const {
  if (cert.empty()) return errors::New("tls: empty certificate");
  uint16_t minv = config && config->min_version ? config->min_version : VersionTLS12;
  uint16_t maxv = config && config->max_version ? config->max_version : VersionTLS13;
  uint16_t vers = 0;
  for (uint16_t v : supported_versions) {
    // Keeps the highest version inside our range: with a maximum of 0x0303, an offer of {0x0304,
    // 0x0303} gives 0x0303. Unknown values in the client's list fall outside the range and drop
    // out here.
    if (v >= minv && v <= maxv && v > vers) vers = v;
  }
  if (vers == 0) return errors::New("tls: no mutually supported protocol versions");
  if (!server_name.empty() && !cert.MatchesName(server_name)) {
    return errors::New("tls: certificate is not valid for requested server name");
  }

  EVP_PKEY* key = cert.data()->key;
  KeyKind kind = KeyKind::kOther;
  CurveID curve = 0;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_EC: {
      kind = KeyKind::kEC;
      char name[64] = {};
      size_t len = 0;
      if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) == 1) {
        std::string_view n(name, len);
        // The group may be reported under either name. On any other curve the value stays 0, which
        // the TLS 1.2 path rejects later.
        if (n == "prime256v1" || n == "P-256") curve = CurveP256;
        if (n == "secp384r1" || n == "P-384") curve = CurveP384;
        if (n == "secp521r1" || n == "P-521") curve = CurveP521;
      }
      break;
    }
    case EVP_PKEY_ED25519:
      kind = KeyKind::kEd25519;
      break;
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
      kind = KeyKind::kRSA;
      break;
    default:
      break;
  }

  // Static RSA key exchange needs neither a signature nor ECDHE, so an RSA key may still work when
  // those checks fail. TLS 1.3 has no such exchange, and other key kinds cannot do it; they get
  // the original error back.
  auto rsa_fallback = [&](Error unsupported) -> Error {
    if (vers == VersionTLS13 || kind != KeyKind::kRSA) return unsupported;
    if (!OffersAny(*this, config, kRSAKexSuites)) return unsupported;
    return {};
  };

  // Signature schemes the certificate's key can sign with at this version.
  if (!signature_schemes.empty()) {
    std::vector<uint16_t> usable;
    switch (kind) {
      case KeyKind::kEC:
        // TLS 1.3 ties each ECDSA scheme to one curve, while earlier versions let a key on any
        // curve use any of them.
        if (vers == VersionTLS13) {
          if (curve == CurveP256) usable = {0x0403};
          if (curve == CurveP384) usable = {0x0503};
          if (curve == CurveP521) usable = {0x0603};
        } else {
          usable = {0x0403, 0x0503, 0x0603, 0x0203};
        }
        break;
      case KeyKind::kEd25519:
        usable = {0x0807};
        break;
      case KeyKind::kRSA:
        usable = {0x0804, 0x0805, 0x0806};
        if (vers < VersionTLS13) usable.insert(usable.end(), {0x0401, 0x0501, 0x0601, 0x0201});
        break;
      case KeyKind::kOther:
        break;
    }
    bool ok = std::any_of(usable.begin(), usable.end(), [&](uint16_t s) { return Has(signature_schemes, s); });
    if (!ok) {
      return rsa_fallback(errors::New("tls: peer doesn't support any of the certificate's signature algorithms"));
    }
  }

  // In TLS 1.3 groups and suites do not depend on the certificate.
  if (vers == VersionTLS13) return {};

  std::vector<CurveID> ours = config && !config->curve_preferences.empty()
                                  ? config->curve_preferences
                                  : std::vector<CurveID>{X25519, CurveP256, CurveP384, CurveP521};
  bool ecdhe = std::any_of(supported_curves.begin(), supported_curves.end(), [&](CurveID c) { return Has(ours, c); });
  // A client that sends no point formats is taken to accept uncompressed points; a list that is
  // present must contain 0.
  bool uncompressed = supported_points.empty() || Has(supported_points, uint8_t{0});
  if (!ecdhe || !uncompressed) {
    return rsa_fallback(errors::New("tls: client doesn't support ECDHE, can only use legacy RSA key exchange"));
  }

  bool ecdsa_suite = false;
  switch (kind) {
    case KeyKind::kEC:
      if (curve == 0) return errors::New("tls: unsupported certificate curve");
      // The earlier ECDHE test passes on any shared group. A client offering only X25519 gets that
      // far, yet cannot use a P-384 certificate, so the certificate's own curve is checked on both
      // sides.
      if (!Has(supported_curves, curve) || !Has(ours, curve)) {
        return errors::New("tls: client doesn't support certificate curve");
      }
      ecdsa_suite = true;
      break;
    case KeyKind::kEd25519:
      if (signature_schemes.empty()) return errors::New("tls: connection doesn't support Ed25519");
      ecdsa_suite = true;
      break;
    case KeyKind::kRSA:
      break;
    case KeyKind::kOther:
      return errors::New("tls: unsupported certificate key type");
  }
  // Ed25519 certificates use the ECDSA suites, as they have none of their own in TLS 1.2.
  bool suite = ecdsa_suite ? OffersAny(*this, config, kECDHEECDSASuites) : OffersAny(*this, config, kECDHERSASuites);
  if (!suite) {
    return rsa_fallback(errors::New("tls: client doesn't support any cipher suites compatible with the certificate"));
  }
  return {};
}

}  // namespace tls
