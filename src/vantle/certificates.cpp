/*
 * Turns TLS certificates into the records the cache holds, and answers questions about their
 * validity times. makeCertificate pairs a PEM chain with its key and passes the result to
 * fillCertFromLeaf, which parses the leaf and derives names, validity bounds and hash. Expiry and
 * lifetime go through expiresAt, so they agree on the same final instant.
 */
#include "vantle/certificates.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "platform/errors/errorf.h"

namespace vantle {
namespace {

// An absent or unparsable time becomes the zero time, which the functions below test for. The C
// struct counts years from 1900 and months from 0, so 126 and 4 mean May 2026.
timeutil::Time FromASN1(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return timeutil::Time::Date(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0);
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The length is passed explicitly because ASN.1 string data may contain NUL bytes.
std::string ASN1Text(const ASN1_STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

}  // namespace

const Error& ErrUnusableCertificate() {
  static const Error err = errors::New("unusable certificate");
  return err;
}

bool Certificate::HasTag(std::string_view tag) const {
  return std::find(Tags.begin(), Tags.end(), tag) != Tags.end();
}

// A certificate is still valid during the second named by notAfter, hence the added second:
// 23:59:59 gives 00:00:00 of the next day.
timeutil::Time expiresAt(const timeutil::Time& not_after) {
  if (not_after.IsZero()) return {};
  return not_after.Truncate(timeutil::Second).Add(timeutil::Second);
}

timeutil::Time Certificate::ExpiresAt() const { return leaf ? expiresAt(not_after) : timeutil::Time(); }

bool Certificate::Expired(const timeutil::Time& now) const { return leaf && now.After(ExpiresAt()); }

timeutil::Duration Certificate::Lifetime() const {
  if (!leaf || not_after.IsZero()) return {};
  return ExpiresAt().Sub(not_before);
}

void CertTimes(const X509Ptr& cert, timeutil::Time& not_before, timeutil::Time& not_after) {
  not_before = FromASN1(X509_get0_notBefore(cert.get()));
  not_after = FromASN1(X509_get0_notAfter(cert.get()));
}

// With a 90-day lifetime and ratio 0 the window is the last 30 days. The instant at which the
// window opens does not count yet, and an unknown notAfter is never in the window.
bool currentlyInRenewalWindow(const timeutil::Time& not_before, const timeutil::Time& not_after, double ratio,
                              const timeutil::Time& now) {
  if (not_after.IsZero()) return false;
  if (ratio == 0) ratio = 1.0 / 3.0;
  const auto lifetime = static_cast<double>(not_after.Sub(not_before).ns);
  const timeutil::Duration window(static_cast<int64_t>(lifetime * ratio));
  return now.After(not_after.Add(-window));
}

Result<Certificate> fillCertFromLeaf(const tls::Certificate& tls_cert) {
  std::vector<std::string> chain = tls_cert.Chain();
  if (tls_cert.empty() || chain.empty()) return errors::New("certificate is empty");
  Certificate c;
  c.tls = tls_cert;
  c.leaf = ParseDER(chain[0]);
  if (!c.leaf) return errors::New("x509: malformed certificate");
  CertTimes(c.leaf, c.not_before, c.not_after);

  X509* x = c.leaf.get();
  std::string cn;
  X509_NAME* subj = X509_get_subject_name(x);
  if (int idx = X509_NAME_get_index_by_NID(subj, NID_commonName, -1); idx >= 0) {
    cn = ASN1Text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subj, idx)));
  }
  if (!cn.empty()) c.Names.push_back(Lower(cn));
  std::vector<std::string> dns, ips, emails, uris;
  auto* gens = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; gens != nullptr && i < sk_GENERAL_NAME_num(gens); i++) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, i);
    if (g->type == GEN_DNS) dns.push_back(ASN1Text(g->d.dNSName));
    if (g->type == GEN_IPADD) ips.push_back(IPBytesToText(ASN1Text(g->d.iPAddress)));
    if (g->type == GEN_EMAIL) emails.push_back(ASN1Text(g->d.rfc822Name));
    if (g->type == GEN_URI) uris.push_back(ASN1Text(g->d.uniformResourceIdentifier));
  }
  GENERAL_NAMES_free(gens);
  // Names equal to the common name are skipped because it is already first in the list. The test
  // uses the common name as written, so one that differs only in case is added again in lower
  // case.
  for (auto* list : {&dns, &ips, &emails}) {
    for (const std::string& n : *list) {
      if (n != cn) c.Names.push_back(Lower(n));
    }
  }
  for (const std::string& u : uris) {
    if (u != cn) c.Names.push_back(u);
  }
  if (c.Names.empty()) return errors::New("certificate has no names");
  c.hash = hashCertificateChain(chain);
  return c;
}

Result<Certificate> makeCertificate(std::string_view cert_pem, std::string_view key_pem) {
  // The TLS layer reads only the standard block types: hand it the key as PKCS #8.
  std::string normalised(key_pem);
  // A key that cannot be decoded or re-encoded is passed on unchanged, which leaves X509KeyPair to
  // accept it or report the error.
  if (auto key = PEMDecodePrivateKey(key_pem); key.ok()) {
    if (auto pkcs8 = key->ToPEM(); pkcs8.ok()) normalised = *pkcs8;
  }
  auto tc = tls::Certificate::X509KeyPair(cert_pem, normalised);
  if (!tc.ok()) return tc.error();
  return fillCertFromLeaf(*tc);
}

}  // namespace vantle
