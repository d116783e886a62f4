// The fields of a certificate for display: distinguished names, serial number,
// subject alternative names and the public key.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>

#include "platform/errors/errorf.h"
#include "platform/tls/internal.h"

namespace tls {
namespace {

// Attributes with a short name, in the order a name lists them before it is
// printed most specific first (the others follow, in the certificate's order).
struct Known {
  int nid;
  const char* name;
  bool single;  // only the last value counts
};
// FormatName walks this table backwards, so the order is part of the output: a name with C, O and
// CN prints as CN, O, C. Moving a row changes the printed names.
constexpr Known kKnown[] = {
    {NID_countryName, "C", false},
    {NID_stateOrProvinceName, "ST", false},
    {NID_localityName, "L", false},
    {NID_streetAddress, "STREET", false},
    {NID_postalCode, "POSTALCODE", false},
    {NID_organizationName, "O", false},
    {NID_organizationalUnitName, "OU", false},
    {NID_commonName, "CN", true},
    {NID_serialNumber, "SERIALNUMBER", true},
};

// Null means the attribute has no short name; FormatName then prints it by its OID in the second
// pass.
const Known* FindKnown(int nid) {
  for (const Known& k : kKnown) {
    if (k.nid == nid) return &k;
  }
  return nullptr;
}

// Tells character strings from other ASN.1 values. FormatName skips a known attribute whose value
// is not one of these, and AppendUnknown dumps such a value in its own encoding.
bool IsStringType(int type) {
  switch (type) {
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_UTF8STRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_T61STRING:
    case V_ASN1_BMPSTRING:
    case V_ASN1_UNIVERSALSTRING:
    case V_ASN1_NUMERICSTRING:
      return true;
    default:
      return false;
  }
}

// Converts from whichever encoding the string's type implies. OpenSSL allocates the result, which
// is copied and freed; a failed conversion gives an empty string.
std::string Utf8(const ASN1_STRING* s) {
  unsigned char* out = nullptr;
  int n = ASN1_STRING_to_UTF8(&out, s);
  if (n < 0) return {};
  std::string v(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return v;
}

// RFC 2253 escaping: the special characters, a leading '#' or space, a trailing space.
void AppendEscaped(std::string& out, std::string_view v) {
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    bool escape = false;
    switch (c) {
      case ',':
      case '+':
      case '"':
      case '\\':
      case '<':
      case '>':
      case ';':
        escape = true;
        break;
      case ' ':
        escape = i == 0 || i == v.size() - 1;
        break;
      case '#':
        escape = i == 0;
        break;
      default:
        break;
    }
    if (escape) out += '\\';
    out += c;
  }
}

// The characters of an ASN.1 PrintableString.
bool Printable(std::string_view v) {
  for (unsigned char c : v) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::strchr(" '()+,-./:=?", c) != nullptr;
    // strchr also finds the terminating zero of its list, so a NUL byte would pass as printable
    // without the extra test.
    if (!ok || c == 0) return false;
  }
  return true;
}

void AppendHex(std::string& out, const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
}

// "OID=#hex": the value's DER, strings re-encoded as PrintableString when
// their characters allow it and UTF8String otherwise.
void AppendUnknown(std::string& out, const ASN1_OBJECT* obj, const ASN1_STRING* value) {
  char oid[128];
  // The last argument asks for the dotted number even when OpenSSL knows a name for the object.
  OBJ_obj2txt(oid, sizeof oid, obj, 1);
  out += oid;
  out += "=#";
  if (IsStringType(ASN1_STRING_type(value))) {
    std::string v = Utf8(value);
    std::string der;
    // The DER is built by hand as tag, length and bytes, because the tag depends on the characters
    // and not on the type stored in the certificate.
    der += static_cast<char>(Printable(v) ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING);
    size_t n = v.size();
    // Lengths below 128 fit in a single byte.
    if (n < 128) {
      der += static_cast<char>(n);
    } else {
      std::string len;
      // Longer lengths are written most significant byte first, after a byte holding 0x80 plus
      // their count: 300 is 0x012c, so the loop yields 01 2c and the header is 82 01 2c.
      for (size_t m = n; m > 0; m >>= 8) len.insert(len.begin(), static_cast<char>(m & 0xff));
      der += static_cast<char>(0x80 | len.size());
      der += len;
    }
    der += v;
    AppendHex(out, reinterpret_cast<const unsigned char*>(der.data()), der.size());
    return;
  }
  ASN1_TYPE* t = ASN1_TYPE_new();
  // set1 stores a copy, so freeing t below does not touch the value inside the certificate.
  ASN1_TYPE_set1(t, ASN1_STRING_type(value), value);
  unsigned char* der = nullptr;
  int n = i2d_ASN1_TYPE(t, &der);
  if (n > 0) AppendHex(out, der, static_cast<size_t>(n));
  OPENSSL_free(der);
  ASN1_TYPE_free(t);
}

std::string FormatName(const X509_NAME* name) {
  // Attributes in print order, most specific first: the known ones in reverse
  // of kKnown's order (several values of one attribute joined by '+'), then
  // the others from the last to the first.
  std::string out;
  // Writes the separator except in front of the very first attribute, so both passes can share it.
  auto sep = [&out](char c) {
    if (!out.empty()) out += c;
  };
  int count = X509_NAME_entry_count(name);
  // One scan over the whole name for each known attribute gathers its values even when they are
  // not adjacent: OU=Eng and OU=Ops print as "OU=Eng+OU=Ops".
  for (auto k = std::rbegin(kKnown); k != std::rend(kKnown); ++k) {
    std::vector<std::string> values;
    for (int i = 0; i < count; ++i) {
      const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
      if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)) != k->nid) continue;
      const ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
      if (!IsStringType(ASN1_STRING_type(v))) continue;
      // Dropping what was collected so far leaves the last value standing.
      if (k->single) values.clear();
      values.push_back(Utf8(v));
    }
    // An empty last value hides the attribute completely, even if an earlier one had text.
    if (k->single && !values.empty() && values.back().empty()) continue;
    for (size_t i = 0; i < values.size(); ++i) {
      if (i == 0) {
        sep(',');
      } else {
        out += '+';
      }
      out += k->name;
      out += '=';
      AppendEscaped(out, values[i]);
    }
  }
  for (int i = count - 1; i >= 0; --i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(e);
    // The first pass has already dealt with these.
    if (FindKnown(OBJ_obj2nid(obj))) continue;
    sep(',');
    AppendUnknown(out, obj, X509_NAME_ENTRY_get_data(e));
  }
  return out;
}

// Goes through a BIGNUM because serial numbers can be longer than 64 bits. The result is decimal,
// or empty if the conversion fails.
std::string Serial(X509* cert) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  if (!bn) return {};
  char* dec = BN_bn2dec(bn);
  std::string out = dec ? dec : "";
  OPENSSL_free(dec);
  BN_free(bn);
  return out;
}

// Pads with zeros on the left to exactly width bytes: 5 with width 4 gives 00 00 00 05. A number
// too large for the width gives an empty string.
std::string BigEndian(const BIGNUM* bn, size_t width) {
  std::string out(width, '\0');
  if (BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(width)) < 0) return {};
  return out;
}

// The uncompressed point of a key on a curve with a key-agreement form.
std::string ECPoint(EVP_PKEY* key) {
  char group[64] = {};
  size_t glen = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &glen) != 1) return {};
  std::string_view g(group, glen);
  // Bytes per coordinate, with both spellings of each curve name accepted. P-521 needs 66 because
  // 521 bits do not fit in 65 bytes.
  size_t width = g == "prime256v1" || g == "P-256" ? 32 : g == "secp384r1" || g == "P-384" ? 48
               : g == "secp521r1" || g == "P-521"  ? 66
                                                    : 0;
  // Other curves, such as P-224, yield no key bytes.
  if (width == 0) return {};
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  std::string out;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
      EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1) {
    std::string bx = BigEndian(x, width), by = BigEndian(y, width);
    // The leading 04 marks an uncompressed point and the fixed width lets a reader split X from Y.
    // For P-256 this makes 1 + 32 + 32 = 65 bytes.
    if (!bx.empty() && !by.empty()) out = "\x04" + bx + by;
  }
  // A coordinate that was not fetched is still null, which BN_free accepts.
  BN_free(x);
  BN_free(y);
  return out;
}

void FillPublicKey(X509* cert, CertificateFields& f) {
  // This pointer is borrowed from the certificate and must not be freed here.
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (!key) return;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS: {
      f.public_key_algorithm = "RSA";
      unsigned char* der = nullptr;
      // Encodes the bare RSA key, modulus and exponent, without the algorithm identifier that a
      // full public key structure carries.
      int n = i2d_PublicKey(key, &der);
      if (n > 0) f.public_key.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
      OPENSSL_free(der);
      break;
    }
    case EVP_PKEY_EC:
      f.public_key_algorithm = "ECDSA";
      f.public_key = ECPoint(key);
      break;
    case EVP_PKEY_ED25519: {
      f.public_key_algorithm = "Ed25519";
      unsigned char raw[32];
      // On input n is the room in raw, on output the number of bytes written.
      size_t n = sizeof raw;
      if (EVP_PKEY_get_raw_public_key(key, raw, &n) == 1) f.public_key.assign(reinterpret_cast<char*>(raw), n);
      break;
    }
    case EVP_PKEY_DSA:
      f.public_key_algorithm = "DSA";
      break;
    // For an algorithm not listed above, both fields keep their initial values.
    default:
      break;
  }
}

}  // namespace

Result<CertificateFields> ParseCertificateFields(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // The unique_ptr frees the certificate on every return. The names and key used below point into
  // it, while the fields filled from them are copies that outlive it.
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  if (!cert) return Errorf("tls: parsing certificate: %s", detail::TakeOpenSSLErrors());
  CertificateFields f;
  f.subject = FormatName(X509_get_subject_name(cert.get()));
  f.issuer = FormatName(X509_get_issuer_name(cert.get()));
  f.serial = Serial(cert.get());
  f.dns_names = detail::SubjectAltNames(cert.get(), GEN_DNS);
  f.email_addresses = detail::SubjectAltNames(cert.get(), GEN_EMAIL);
  f.ip_addresses = detail::SubjectAltNames(cert.get(), GEN_IPADD);
  f.uris = detail::SubjectAltNames(cert.get(), GEN_URI);
  FillPublicKey(cert.get(), f);
  return f;
}

Result<CertificateFields> ConnectionState::PeerCertificateFields() const {
  // No peer certificate is not an error: the caller gets default fields and success. Otherwise the
  // first certificate of the list is the one described.
  if (peer_certificates.empty()) return CertificateFields{};
  return ParseCertificateFields(peer_certificates.front());
}

}  // namespace tls
