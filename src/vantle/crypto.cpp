/*
 * Converts keys, certificates and signing requests between PEM text, DER bytes and OpenSSL
 * objects, and also makes keys and computes hashes. Reading starts at NextPEMBlock, which walks
 * the text by a caller-held position, and its bytes go on to DecodeKey or ParseDER; writing keys
 * runs the other way, through EncodeKey and then PEMEncode. OpenSSL keeps errors in a queue per
 * thread, so helpers whose failures are expected clear it, and SSLErrorText reads it right after a
 * failure that is to be reported. Raw OpenSSL pointers are either freed before a function returns
 * or handed to an owner such as X509Ptr or PrivateKey.
 */
#include "vantle/crypto.h"

#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <cstdio>

#include "platform/blake3/blake3.h"
#include "platform/errors/errorf.h"

namespace vantle {
namespace {

// Reports the oldest queued error and drops the rest, so call it once, straight after the failing
// call. With an empty queue the text stays "unknown error".
std::string SSLErrorText() {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof(buf));
  ERR_clear_error();
  return buf;
}

// One PEM block: its type and its decoded bytes.
struct PEMBlock {
  std::string type;
  std::string bytes;
};

// Decodes the next PEM block of text from pos on; false when none is left.
bool NextPEMBlock(std::string_view text, size_t& pos, PEMBlock& out) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  for (;;) {
    size_t b = text.find(kBegin, pos);
    if (b == std::string_view::npos) return false;
    size_t type_end = text.find("-----", b + kBegin.size());
    if (type_end == std::string_view::npos) return false;
    std::string type(text.substr(b + kBegin.size(), type_end - b - kBegin.size()));
    // The end line has to carry the same type as the begin line, so the end of some other block
    // cannot close this one.
    std::string end_marker = "-----END " + type + "-----";
    size_t e = text.find(end_marker, type_end);
    if (e == std::string_view::npos) return false;
    // The BIO sees only this one block. Given the whole text, PEM_read_bio would skip a damaged
    // block and return a later one, and pos would no longer match what was read.
    BIO* bio = BIO_new_mem_buf(text.data() + b, static_cast<int>(e + end_marker.size() - b));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    const bool ok = PEM_read_bio(bio, &name, &header, &data, &len) == 1;
    BIO_free(bio);
    ERR_clear_error();
    // Moves on before the result is tested; otherwise a damaged block would be found again on
    // every pass and the loop would not end.
    pos = e + end_marker.size();
    if (!ok) continue;  // a damaged block: look for the next one
    out.type = name;
    out.bytes.assign(reinterpret_cast<char*>(data), static_cast<size_t>(len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    return true;
  }
}

std::string PEMEncode(std::string_view type, std::string_view der) {
  BIO* bio = BIO_new(BIO_s_mem());
  std::string name(type);
  PEM_write_bio(bio, name.c_str(), "", reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // data points into memory the BIO owns, so the text is copied out before BIO_free.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// structure picks the DER layout: "type-specific" is the key type's traditional form,
// "PrivateKeyInfo" is PKCS#8. The label put around the bytes is the caller's business.
Result<std::string> EncodeKey(EVP_PKEY* key, const char* structure) {
  OSSL_ENCODER_CTX* ectx =
      OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_KEYPAIR, "DER", structure, nullptr);
  unsigned char* data = nullptr;
  size_t len = 0;
  // Because data is null on entry, OpenSSL allocates the buffer itself, and it has to be released
  // with OPENSSL_free once copied.
  const bool ok = ectx != nullptr && OSSL_ENCODER_to_data(ectx, &data, &len) == 1;
  OSSL_ENCODER_CTX_free(ectx);
  if (!ok) return errors::New("encoding private key: " + SSLErrorText());
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return out;
}

// Parses der as one key structure of the given kind; null when it is not one.
EVP_PKEY* DecodeKey(std::string_view der, const char* structure, const char* type) {
  EVP_PKEY* key = nullptr;
  OSSL_DECODER_CTX* dctx =
      OSSL_DECODER_CTX_new_for_pkey(&key, "DER", structure, type, OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr);
  if (dctx == nullptr) return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t len = der.size();
  // The decoder lowers len by what it consumed, so a remainder means extra bytes after the key.
  // With 121 bytes of input and a key of 118, len ends at 3 and the key already built is freed and
  // refused.
  if (OSSL_DECODER_from_data(dctx, &p, &len) != 1 || len != 0) {
    EVP_PKEY_free(key);
    key = nullptr;
  }
  OSSL_DECODER_CTX_free(dctx);
  // PEMDecodePrivateKey tries several layouts in turn, so a failure here is normal and must not
  // show up in a later error text.
  ERR_clear_error();
  return key;
}

// Serves error messages only. Callers deal with RSA, EC and Ed25519 before asking, so those have
// no case here and would give "<unknown>".
std::string KeyTypeName(EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_DSA: return "*dsa.PrivateKey";
    case EVP_PKEY_DH: return "*dh.PrivateKey";
    case EVP_PKEY_X25519: return "*ecdh.PrivateKey";
    case EVP_PKEY_ED448: return "ed448.PrivateKey";
    default: return "<unknown>";
  }
}

}  // namespace

std::string IPBytesToText(std::string_view raw) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (raw.size() == 4) inet_ntop(AF_INET, raw.data(), buf, sizeof buf);
  else if (raw.size() == 16) inet_ntop(AF_INET6, raw.data(), buf, sizeof buf);
  return buf;
}

// Returns null for bytes that do not parse; otherwise the pointer owns the certificate and frees
// it with X509_free.
X509Ptr ParseDER(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  ERR_clear_error();
  if (x == nullptr) return nullptr;
  return X509Ptr(x, X509_free);
}

std::string CertDER(const X509Ptr& cert) {
  unsigned char* der = nullptr;
  int n = i2d_X509(cert.get(), &der);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

Result<std::string> PEMEncodePrivateKey(const PrivateKey& key) {
  if (key.empty()) return errors::New("unsupported key type: <nil>");
  switch (EVP_PKEY_get_base_id(key.get())) {
    case EVP_PKEY_EC: {
      auto der = EncodeKey(key.get(), "type-specific");
      if (!der.ok()) return der.error();
      return PEMEncode("EC PRIVATE KEY", *der);
    }
    case EVP_PKEY_RSA: {
      auto der = EncodeKey(key.get(), "type-specific");
      if (!der.ok()) return der.error();
      return PEMEncode("RSA PRIVATE KEY", *der);
    }
    // The bytes are PKCS#8 although the label names the key type. PEMDecodePrivateKey reads them
    // back because it accepts a label ending in " PRIVATE KEY" and goes by the content.
    case EVP_PKEY_ED25519: {
      auto der = EncodeKey(key.get(), "PrivateKeyInfo");
      if (!der.ok()) return der.error();
      return PEMEncode("ED25519 PRIVATE KEY", *der);
    }
    default:
      return Errorf("unsupported key type: %s", KeyTypeName(key.get()));
  }
}

// Considers only the first readable block, so the key has to come before any other block in the
// text.
Result<PrivateKey> PEMDecodePrivateKey(std::string_view pem) {
  PEMBlock block;
  size_t pos = 0;
  if (!NextPEMBlock(pem, pos, block)) return errors::New("failed to decode PEM block containing private key");
  const std::string_view type = block.type;
  // Accepts the bare label and prefixed ones such as "EC PRIVATE KEY"; "CERTIFICATE" is turned
  // away.
  if (!(type == "PRIVATE KEY" || (type.size() >= 12 && type.ends_with(" PRIVATE KEY")))) {
    return Errorf("unknown PEM header %q", block.type);
  }
  // The label does not decide the layout: traditional RSA is tried first, then PKCS#8, then
  // traditional EC. An RSA key in the traditional layout therefore loads even under a plain
  // "PRIVATE KEY" label.
  if (EVP_PKEY* k = DecodeKey(block.bytes, "type-specific", "RSA")) return PrivateKey(k);
  if (EVP_PKEY* k = DecodeKey(block.bytes, "PrivateKeyInfo", nullptr)) {
    const int id = EVP_PKEY_get_base_id(k);
    if (id == EVP_PKEY_RSA || id == EVP_PKEY_EC || id == EVP_PKEY_ED25519) return PrivateKey(k);
    // The name is taken while k is still alive, since k is freed before the message is built.
    std::string name = KeyTypeName(k);
    EVP_PKEY_free(k);
    return Errorf("found unknown private key type in PKCS#8 wrapping: %s", name);
  }
  if (EVP_PKEY* k = DecodeKey(block.bytes, "type-specific", "EC")) return PrivateKey(k);
  return errors::New("unknown private key type");
}

std::vector<std::string> DERBlocksFromPEM(std::string_view bundle) {
  std::vector<std::string> out;
  PEMBlock block;
  size_t pos = 0;
  while (NextPEMBlock(bundle, pos, block)) {
    // Blocks of other types are passed over, so a bundle may also contain a key. Moving the bytes
    // out is fine because the next call assigns them afresh.
    if (block.type == "CERTIFICATE") out.push_back(std::move(block.bytes));
  }
  return out;
}

Result<std::vector<X509Ptr>> parseCertsFromPEMBundle(std::string_view bundle) {
  std::vector<X509Ptr> out;
  for (const std::string& der : DERBlocksFromPEM(bundle)) {
    X509Ptr c = ParseDER(der);
    // One malformed certificate fails the whole bundle, so callers never get a chain with a gap in
    // it.
    if (!c) return errors::New("x509: malformed certificate");
    out.push_back(std::move(c));
  }
  if (out.empty()) return errors::New("no certificates found in bundle");
  return out;
}

// The 32-bit FNV-1a hash in hex: "a" gives "e40c292c", and empty input gives the start value,
// "811c9dc5". The multiplication wraps by design. There is no zero padding, so the text can be
// shorter than eight digits, and collisions are easy to find, so it suits short labels and not
// proof of identity.
std::string fastHash(std::string_view data) {
  uint32_t h = 2166136261u;
  for (unsigned char c : data) {
    h ^= c;
    h *= 16777619u;
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", h);
  return buf;
}

// The certificates feed one running digest in order, so the same certificates in a different order
// give a different hash.
std::string hashCertificateChain(const std::vector<std::string>& der_chain) {
  blake3::Hasher h;
  for (const std::string& der : der_chain) h.Update(der);
  return h.HexDigest();
}

Result<std::vector<std::string>> namesFromCSR(std::string_view csr_der) {
  const auto* p = reinterpret_cast<const unsigned char*>(csr_der.data());
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(csr_der.size()));
  if (req == nullptr) return errors::New("parsing CSR: " + SSLErrorText());
  std::vector<std::string> names;
  X509_NAME* subj = X509_REQ_get_subject_name(req);
  // Looks up the first common name only; further ones in the subject are not read.
  int idx = X509_NAME_get_index_by_NID(subj, NID_commonName, -1);
  if (idx >= 0) {
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subj, idx));
    std::string cn(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
    if (!cn.empty()) names.push_back(cn);
  }
  std::vector<std::string> dns, email, ip, uri;
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  // Gives null when the request has no alternative names, which the loop condition below allows
  // for.
  auto* gens = static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; gens != nullptr && i < sk_GENERAL_NAME_num(gens); i++) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, i);
    // Copies by length and not up to a zero byte, and the copies outlive the OpenSSL objects freed
    // below.
    auto str = [](const ASN1_STRING* s) {
      return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
    };
    if (g->type == GEN_DNS) dns.push_back(str(g->d.dNSName));
    if (g->type == GEN_EMAIL) email.push_back(str(g->d.rfc822Name));
    if (g->type == GEN_URI) uri.push_back(str(g->d.uniformResourceIdentifier));
    if (g->type == GEN_IPADD) ip.push_back(IPBytesToText(str(g->d.iPAddress)));
  }
  GENERAL_NAMES_free(gens);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  X509_REQ_free(req);
  for (auto* list : {&dns, &email, &ip, &uri}) names.insert(names.end(), list->begin(), list->end());
  return names;
}

Result<PrivateKey> StandardKeyGenerator::GenerateKey() {
  // An unset KeyType means P-256. The match is exact, so "P256" falls through to the error at the
  // end.
  if (KeyType.empty() || KeyType == "p256") return PrivateKey::GenerateECDSA(256);
  if (KeyType == "p384") return PrivateKey::GenerateECDSA(384);
  if (KeyType == "ed25519") return PrivateKey::GenerateEd25519();
  if (KeyType == "rsa2048") return PrivateKey::GenerateRSA(2048);
  if (KeyType == "rsa4096") return PrivateKey::GenerateRSA(4096);
  if (KeyType == "rsa8192") return PrivateKey::GenerateRSA(8192);
  return Errorf("unrecognized or unsupported key type: %s", KeyType);
}

}  // namespace vantle
