/*
 * Reads the names out of a DER certificate request with OpenSSL, and wraps the same bytes as PEM
 * text. The request is parsed once, its common name is taken first and its subject alternative
 * names after that; a common name or IP address that cannot be read fails the whole call. Parsed
 * objects sit in unique_ptrs with the deleters below, so early returns free them.
 */
#include "ostrel/csr.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "platform/errors/errorf.h"
#include "platform/net/netip.h"

namespace ostrel {

namespace {

struct ReqFree {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
// Frees the elements along with the stack; freeing the stack alone would leak the extensions in
// it.
struct ExtsFree {
  void operator()(STACK_OF(X509_EXTENSION) * s) const { sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};

std::string Text(const ASN1_STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<std::size_t>(ASN1_STRING_length(s)));
}

Result<std::string> CommonName(X509_REQ* req) {
  X509_NAME* subject = X509_REQ_get_subject_name(req);
  std::string cn;
  // The last common name counts, as in most readers of X.509 names.
  for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;) {
    // OpenSSL allocates this buffer on success, so it is copied into cn and then freed; a negative
    // result leaves nothing to free.
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)));
    if (n < 0) return errors::New("parsing CSR: common name is not valid text");
    cn.assign(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
  }
  return cn;
}

Result<std::string> IPText(const ASN1_OCTET_STRING* ip) {
  const std::string b = Text(ip);
  const auto* bytes = reinterpret_cast<const uint8_t*>(b.data());
  if (b.size() == 4) return net::IPAddr::V4(bytes).String();
  if (b.size() != 16) return Errorf("parsing CSR: IP address of length %d", b.size());
  const net::IPAddr a = net::IPAddr::V6(bytes);
  if (a.Is4In6()) return net::IPAddr::V4(bytes + 12).String();  // printed as the IPv4 address it is
  return a.String();
}

}  // namespace

Result<std::vector<std::string>> IdentifiersFromCSR(std::string_view csr_der) {
  const auto* p = reinterpret_cast<const unsigned char*>(csr_der.data());
  std::unique_ptr<X509_REQ, ReqFree> req(d2i_X509_REQ(nullptr, &p, static_cast<long>(csr_der.size())));
  if (!req) return errors::New("parsing CSR: not a DER certificate request");
  // d2i_X509_REQ moved p past what it parsed, so p short of the end means extra bytes.
  if (p != reinterpret_cast<const unsigned char*>(csr_der.data() + csr_der.size())) {
    return errors::New("parsing CSR: trailing data after the certificate request");
  }
  std::vector<std::string> names;
  auto cn = CommonName(req.get());
  if (!cn.ok()) return cn.error();
  if (!cn->empty()) names.push_back(std::move(*cn));

  std::unique_ptr<STACK_OF(X509_EXTENSION), ExtsFree> exts(X509_REQ_get_extensions(req.get()));
  if (!exts) return names;
  std::unique_ptr<GENERAL_NAMES, NamesFree> sans(
      static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts.get(), NID_subject_alt_name, nullptr, nullptr)));
  if (!sans) return names;
  const int n = sk_GENERAL_NAME_num(sans.get());
  // One pass over the list per kind gives the promised order: IP, DNS, IP in the request comes out
  // as DNS, IP, IP. Kinds not listed here are left out.
  for (int kind : {GEN_DNS, GEN_EMAIL, GEN_IPADD, GEN_URI}) {
    for (int i = 0; i < n; ++i) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(sans.get(), i);
      if (g->type != kind) continue;
      if (kind == GEN_IPADD) {
        auto ip = IPText(g->d.iPAddress);
        if (!ip.ok()) return ip.error();
        names.push_back(std::move(*ip));
      } else {
        // DNS names, e-mail addresses and URIs are all IA5 strings in the same union, so one
        // member reads all three.
        names.push_back(Text(g->d.ia5));
      }
    }
  }
  return names;
}

std::string CSRToPEM(std::string_view csr_der) {
  // Four characters for every started group of three bytes, plus the NUL that EVP_EncodeBlock
  // writes: 5 bytes need 4 * 2 + 1 = 9. The returned length, here 8, leaves the NUL out, and the
  // resize drops it.
  std::string b64(4 * ((csr_der.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                reinterpret_cast<const unsigned char*>(csr_der.data()), static_cast<int>(csr_der.size()));
  b64.resize(static_cast<std::size_t>(n));
  return "-----BEGIN CERTIFICATE REQUEST-----\n" + b64 + "\n-----END CERTIFICATE REQUEST-----";
}

}  // namespace ostrel
