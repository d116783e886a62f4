// Certificates, trust pools and the client session cache.

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/errors/errorf.h"
#include "platform/tls/internal.h"

namespace tls {
namespace detail {

// Empties the calling thread's OpenSSL error queue, oldest error first, and joins the messages
// with "; ". Draining it fully keeps old errors out of the next report. The result is empty if
// nothing was queued.
std::string TakeOpenSSLErrors() {
  std::string out;
  unsigned long e;
  char buf[256];
  while ((e = ERR_get_error()) != 0) {
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

// Owns the leaf, the stack with its certificates, and the key. The OpenSSL free functions accept
// null, so a CertData that X509KeyPair abandons halfway is released correctly.
CertData::~CertData() {
  X509_free(leaf);
  sk_X509_pop_free(intermediates, X509_free);
  EVP_PKEY_free(key);
}

PoolData::~PoolData() {
  for (X509* c : certs) X509_free(c);
}

// Builds a new store that the caller must free. Adding a certificate takes a reference of the
// store's own, so the store stays valid after the pool is gone.
X509_STORE* PoolData::MakeStore() const {
  X509_STORE* store = X509_STORE_new();
  std::lock_guard lock(mu);
  for (X509* c : certs) X509_STORE_add_cert(store, c);
  return store;
}

SessionCacheData::~SessionCacheData() {
  for (auto& e : entries) SSL_SESSION_free(e.second);
}

// Takes over the caller's reference to sess. Entries are kept in order of insertion: with capacity
// 2 and A, B stored, putting C frees A and leaves B, C.
void SessionCacheData::Put(const std::string& key, SSL_SESSION* sess) {
  std::lock_guard lock(mu);
  // Removing an entry with the same key first means a replacement does not push out another key's
  // session, and the renewed key moves to the back.
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->first == key) {
      SSL_SESSION_free(it->second);
      entries.erase(it);
      break;
    }
  }
  // The front is the entry put longest ago. The emptiness check protects front() should the
  // capacity be zero.
  if (entries.size() >= capacity && !entries.empty()) {
    SSL_SESSION_free(entries.front().second);
    entries.erase(entries.begin());
  }
  entries.emplace_back(key, sess);
}

// Returns a reference that the caller must free, or null when the key is absent. The count is
// raised under the lock so that a concurrent Put cannot free the session first. A lookup does not
// change the eviction order.
SSL_SESSION* SessionCacheData::Get(const std::string& key) {
  std::lock_guard lock(mu);
  for (auto& e : entries) {
    if (e.first == key) {
      SSL_SESSION_up_ref(e.second);
      return e.second;
    }
  }
  return nullptr;
}

// With a null output pointer i2d_X509 allocates the buffer itself, so it is copied and then
// released with OPENSSL_free. An encoding failure gives an empty string.
std::string ToDER(X509* cert) {
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

}  // namespace detail

namespace {

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open %s: %s", path, std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// The first certificate in the PEM text becomes the leaf and the following ones the intermediates,
// in their given order, so the leaf must come first.
Result<Certificate> Certificate::X509KeyPair(std::string_view cert_pem, std::string_view key_pem) {
  auto data = std::make_shared<detail::CertData>();
  BIO* cb = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  while (X509* c = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr)) {
    if (!data->leaf) {
      data->leaf = c;
    } else {
      if (!data->intermediates) data->intermediates = sk_X509_new_null();
      sk_X509_push(data->intermediates, c);
    }
  }
  BIO_free(cb);
  // Reading past the last certificate queues an error in OpenSSL; clearing it keeps it out of
  // later error reports.
  ERR_clear_error();
  if (!data->leaf) return errors::New("tls: failed to find any PEM data in certificate input");
  BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  data->key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  if (!data->key) {
    ERR_clear_error();
    return errors::New("tls: failed to find any PEM data in key input");
  }
  // The key has to belong to the leaf; the intermediates are not compared with it.
  if (X509_check_private_key(data->leaf, data->key) != 1) {
    ERR_clear_error();
    return errors::New("tls: private key does not match public key");
  }
  Certificate out;
  // The data is attached after the checks have passed, so a returned Certificate has both a leaf
  // and its matching key.
  out.data_ = std::move(data);
  return out;
}

Result<Certificate> Certificate::LoadX509KeyPair(const std::string& cert_file,
                                                 const std::string& key_file) {
  auto c = ReadFile(cert_file);
  if (!c.ok()) return c.error();
  auto k = ReadFile(key_file);
  if (!k.ok()) return k.error();
  return X509KeyPair(*c, *k);
}

// DER encodings with the leaf at index 0, then the intermediates in PEM order. A Certificate
// without data gives an empty list.
std::vector<std::string> Certificate::Chain() const {
  std::vector<std::string> out;
  if (!data_) return out;
  out.push_back(detail::ToDER(data_->leaf));
  if (data_->intermediates) {
    for (int i = 0; i < sk_X509_num(data_->intermediates); ++i) {
      out.push_back(detail::ToDER(sk_X509_value(data_->intermediates, i)));
    }
  }
  return out;
}

namespace detail {

// Collects the alternative names of one GEN_ type in certificate order, and is shared by the
// accessors here and by ParseCertificateFields. The decoded extension belongs to this function and
// is freed at the end, so the strings are copies. No extension means an empty list.
std::vector<std::string> SubjectAltNames(X509* cert, int type) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type != type) continue;
    if (type == GEN_DNS || type == GEN_EMAIL || type == GEN_URI) {
      // The three are IA5Strings in the same union slot.
      const ASN1_STRING* s = n->d.ia5;
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<size_t>(ASN1_STRING_length(s)));
    } else if (type == GEN_IPADD) {
      const ASN1_OCTET_STRING* s = n->d.iPAddress;
      char buf[64];
      int len = ASN1_STRING_length(s);
      const unsigned char* p = ASN1_STRING_get0_data(s);
      static constexpr unsigned char kV4Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      if (len == 16 && std::memcmp(p, kV4Mapped, sizeof kV4Mapped) == 0) {
        // An IPv4 address in IPv6 form reads as IPv4.
        p += 12;
        len = 4;
      }
      // An address of another length adds nothing.
      if (len == 4 && inet_ntop(AF_INET, p, buf, sizeof buf)) out.emplace_back(buf);
      if (len == 16 && inet_ntop(AF_INET6, p, buf, sizeof buf)) out.emplace_back(buf);
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

}  // namespace detail

std::vector<std::string> Certificate::DNSNames() const {
  return data_ ? detail::SubjectAltNames(data_->leaf, GEN_DNS) : std::vector<std::string>{};
}

std::vector<std::string> Certificate::IPAddresses() const {
  return data_ ? detail::SubjectAltNames(data_->leaf, GEN_IPADD) : std::vector<std::string>{};
}

std::string Certificate::CommonName() const {
  if (!data_) return {};
  char buf[256];
  int n = X509_NAME_get_text_by_NID(X509_get_subject_name(data_->leaf), NID_commonName, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

bool Certificate::MatchesName(std::string_view name) const {
  if (!data_ || name.empty()) return false;
  // X509_check_ip_asc needs a terminated string, which a string_view does not promise.
  std::string n(name);
  // The name is tried as an IP address first; text that is not an address does not match here and
  // goes on to the host check.
  if (X509_check_ip_asc(data_->leaf, n.c_str(), 0) == 1) return true;
  // The flag allows a wildcard just as a whole label: "*.example.com" can match, "w*.example.com"
  // cannot.
  return X509_check_host(data_->leaf, n.data(), n.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                         nullptr) == 1;
}

CertPool::CertPool() : data_(std::make_shared<detail::PoolData>()) {}

// The pool takes ownership of every certificate read, and the result is true if there was at least
// one.
bool CertPool::AppendCertsFromPEM(std::string_view pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  bool any = false;
  std::lock_guard lock(data_->mu);
  while (X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) {
    data_->certs.push_back(c);
    any = true;
  }
  BIO_free(b);
  ERR_clear_error();
  return any;
}

Error CertPool::AddCertDER(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  // Parsing happens before the lock is taken, so malformed input leaves the pool untouched.
  X509* c = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!c) {
    return Errorf("x509: malformed certificate: %s", detail::TakeOpenSSLErrors());
  }
  std::lock_guard lock(data_->mu);
  data_->certs.push_back(c);
  return {};
}

size_t CertPool::size() const {
  std::lock_guard lock(data_->mu);
  return data_->certs.size();
}

ClientSessionCache::ClientSessionCache(size_t capacity)
    : data_(std::make_shared<detail::SessionCacheData>()) {
  // A capacity of 0 selects the default of 64 sessions.
  data_->capacity = capacity == 0 ? 64 : capacity;
}

ClientSessionCache::~ClientSessionCache() = default;

size_t ClientSessionCache::size() const {
  std::lock_guard lock(data_->mu);
  return data_->entries.size();
}

}  // namespace tls
