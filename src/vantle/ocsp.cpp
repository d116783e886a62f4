/*
 * Obtains the OCSP response for a certificate, verifies it and attaches it to the certificate for
 * stapling. stapleOCSP drives this: it tries the response in storage first, and asks the responder
 * over HTTP only if that one is absent, rejected or past half of its validity. Stored and fetched
 * bytes both pass through ParseOCSPResponse, which checks signature and certificate identity
 * before any status is used. The chain must have the issuing certificate as its second entry,
 * since both the request and the checks depend on it.
 */
#include "vantle/ocsp.h"

#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/errors/errorf.h"
#include "platform/http/client.h"
#include "vantle/config.h"
#include "vantle/keys.h"

namespace vantle {
namespace {

// Applies when the configured OCSP timeout is zero.
constexpr timeutil::Duration kDefaultOCSPTimeout = timeutil::Second * 10;

// Converts an ASN.1 time, giving the zero Time for a null or unreadable one; freshOCSP relies on
// that to recognize a missing next update. The tm fields count years from 1900 and months from 0,
// so March 2025 arrives as 125 and 2.
timeutil::Time FromGeneralized(const ASN1_GENERALIZEDTIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return timeutil::Time::Date(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0);
}

// Returns the first responder URL in the certificate, or an empty string if there is none. The
// text is copied before the list that owns it is freed.
std::string FirstOCSPServer(const X509Ptr& leaf) {
  STACK_OF(OPENSSL_STRING)* urls = X509_get1_ocsp(leaf.get());
  std::string out;
  if (urls != nullptr && sk_OPENSSL_STRING_num(urls) > 0) out = sk_OPENSSL_STRING_value(urls, 0);
  X509_email_free(urls);
  return out;
}

Result<std::string> RequestDER(const X509Ptr& leaf, const X509Ptr& issuer) {
  OCSP_REQUEST* req = OCSP_REQUEST_new();
  OCSP_CERTID* id = OCSP_cert_to_id(EVP_sha1(), leaf.get(), issuer.get());
  // On success the request owns the id, so freeing the request is enough later on. On failure
  // ownership has not passed, and both are freed here.
  if (id == nullptr || OCSP_request_add0_id(req, id) == nullptr) {
    OCSP_CERTID_free(id);
    OCSP_REQUEST_free(req);
    return errors::New("creating OCSP request");
  }
  unsigned char* der = nullptr;
  int n = i2d_OCSP_REQUEST(req, &der);
  OCSP_REQUEST_free(req);
  if (n <= 0) return errors::New("encoding OCSP request");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// Posts the DER request and returns the body of a 200 answer; any other status is an error. The
// timeout bounds both the context and the client, and cancel has to be called on each way out.
Result<std::string> Fetch(const context::Context& ctx, const std::string& url, const std::string& body,
                          timeutil::Duration timeout) {
  auto [tctx, cancel] = context::WithTimeout(ctx, timeout);
  auto req = http::NewRequest(tctx, "POST", url, std::make_shared<http::StringBody>(body));
  if (!req.ok()) {
    cancel();
    return req.error();
  }
  req->header.Set("Content-Type", "application/ocsp-request");
  http::Client client;
  client.timeout = timeout;
  auto resp = client.Do(*req);
  if (!resp.ok()) {
    cancel();
    return resp.error();
  }
  std::string out;
  Error err = http::ReadAll(*(*resp)->body, out);
  (void)(*resp)->body->Close();
  const int status = (*resp)->status_code;
  cancel();
  if (err) return err;
  if (status != 200) return Errorf("OCSP responder answered HTTP %d", status);
  return out;
}

}  // namespace

// Reads the next update time of the first entry without checking signature or certificate, so the
// result says nothing about who made the response. A response without entries or without that
// field gives the zero Time, not an error.
Result<timeutil::Time> OCSPNextUpdate(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  OCSP_RESPONSE* resp = d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(der.size()));
  if (resp == nullptr) return errors::New("parsing OCSP response: malformed");
  OCSP_BASICRESP* basic = OCSP_response_get1_basic(resp);
  // The get1 call returned a reference of its own, so the outer response can be released before
  // the basic one is used.
  OCSP_RESPONSE_free(resp);
  if (basic == nullptr) return errors::New("parsing OCSP response: no basic response");
  timeutil::Time next;
  if (OCSP_resp_count(basic) > 0) {
    ASN1_GENERALIZEDTIME *revtime = nullptr, *thisupd = nullptr, *nextupd = nullptr;
    int reason = 0;
    OCSP_single_get0_status(OCSP_resp_get0(basic, 0), &reason, &revtime, &thisupd, &nextupd);
    next = FromGeneralized(nextupd);
  }
  OCSP_BASICRESP_free(basic);
  // OpenSSL keeps errors in a queue per thread; leftovers from here could be taken for the failure
  // of a later, unrelated call.
  ERR_clear_error();
  return next;
}

// Accepts a response only if the responder reports success, the signature verifies and an entry
// matches this certificate, in that order. The times are copied out but not compared with the
// clock; that is left to freshOCSP.
Result<OCSPResponse> ParseOCSPResponse(std::string_view der, const X509Ptr& leaf, const X509Ptr& issuer) {
  if (!leaf || !issuer) return errors::New("checking OCSP response: leaf and issuer certificates are required");
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  OCSP_RESPONSE* resp = d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(der.size()));
  if (resp == nullptr) return errors::New("parsing OCSP response: malformed");
  std::unique_ptr<OCSP_RESPONSE, void (*)(OCSP_RESPONSE*)> resp_guard(resp, OCSP_RESPONSE_free);
  if (int st = OCSP_response_status(resp); st != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
    return Errorf("OCSP response status: %s", OCSP_response_status_str(st));
  }
  OCSP_BASICRESP* basic = OCSP_response_get1_basic(resp);
  if (basic == nullptr) return errors::New("parsing OCSP response: no basic response");
  std::unique_ptr<OCSP_BASICRESP, void (*)(OCSP_BASICRESP*)> basic_guard(basic, OCSP_BASICRESP_free);

  // Signed by the issuer itself or by a responder the issuer certified for OCSP.
  STACK_OF(X509)* certs = sk_X509_new_null();
  // The stack only borrows the issuer, and sk_X509_free below releases the stack without its
  // elements. The store takes a reference of its own and drops it when freed.
  sk_X509_push(certs, issuer.get());
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, issuer.get());
  // OCSP_TRUSTOTHER accepts the issuer, given in certs, as signer without building a chain for it.
  // Only a result of 1 means verified; failures are 0 or negative.
  const int verified = OCSP_basic_verify(basic, certs, store, OCSP_TRUSTOTHER | OCSP_NOCHECKS) ;
  X509_STORE_free(store);
  sk_X509_free(certs);
  bool signed_ok = verified == 1;
  if (signed_ok) {
    // OCSP_NOCHECKS skipped the delegation check: a responder other than the issuer
    // must carry the OCSP-signing usage and be issued by the issuer.
    const STACK_OF(X509)* included = OCSP_resp_get0_certs(basic);
    X509* signer = nullptr;
    // When the issuer signed directly and the response does not include its certificate, no signer
    // is found here. The verification above has then already matched the issuer through certs.
    if (OCSP_resp_get0_signer(basic, &signer, const_cast<STACK_OF(X509)*>(included)) == 1 && signer != nullptr &&
        X509_cmp(signer, issuer.get()) != 0) {
      signed_ok = X509_check_issued(issuer.get(), signer) == X509_V_OK &&
                  (X509_get_extended_key_usage(signer) & XKU_OCSP_SIGN) != 0;
    }
  }
  ERR_clear_error();
  if (!signed_ok) return errors::New("OCSP response signature is not from the certificate's issuer");

  // The id uses SHA-1 just as in RequestDER. Matching compares the hash algorithm too, so changing
  // it in one place only would make every lookup fail.
  OCSP_CERTID* id = OCSP_cert_to_id(EVP_sha1(), leaf.get(), issuer.get());
  int status = -1, reason = 0;
  ASN1_GENERALIZEDTIME *revtime = nullptr, *thisupd = nullptr, *nextupd = nullptr;
  // The returned times point into basic and must be converted before basic_guard frees it. revtime
  // is null unless the certificate was revoked, which leaves revoked_at zero.
  const int found = OCSP_resp_find_status(basic, id, &status, &reason, &revtime, &thisupd, &nextupd);
  OCSP_CERTID_free(id);
  if (found != 1) return errors::New("OCSP response is not for this certificate (no matching CertID)");
  OCSPResponse out;
  out.status = status == V_OCSP_CERTSTATUS_GOOD      ? OCSPStatus::kGood
               : status == V_OCSP_CERTSTATUS_REVOKED ? OCSPStatus::kRevoked
                                                     : OCSPStatus::kUnknown;
  out.this_update = FromGeneralized(thisupd);
  out.next_update = FromGeneralized(nextupd);
  out.revoked_at = FromGeneralized(revtime);
  out.der = std::string(der);
  return out;
}

// Finds or fetches a response and records it in cert. A failure on the way, including a failed
// store, returns before cert is changed.
Error stapleOCSP(const context::Context& ctx, const Config& cfg, const std::shared_ptr<Storage>& storage,
                 Certificate& cert, std::string_view pem) {
  if (!cert.leaf) return errors::New("no leaf certificate");
  const std::vector<std::string> chain = cert.tls.Chain();
  std::string bundle(pem);
  if (bundle.empty()) {
    for (const std::string& der : chain) bundle += der;  // identity of the chain for the storage key
  }
  const std::string key = KeyBuilder{}.OCSPStaple(cert.Names, bundle);
  std::string server = FirstOCSPServer(cert.leaf);
  if (server.empty()) return ErrNoOCSPServer();
  if (chain.size() < 2) return errors::New("no issuing certificate in chain to check OCSP response against");
  X509Ptr issuer = ParseDER(chain[1]);

  std::optional<OCSPResponse> resp;
  if (auto stored = storage->Load(ctx, key); stored.ok()) {
    // Stored staples are checked like fetched ones: another instance or a tampered
    // storage must not bind a foreign or forged response to this certificate.
    auto parsed = ParseOCSPResponse(*stored, cert.leaf, issuer);
    // A valid but ageing response is passed over without being deleted, so it stays in storage
    // until a new one overwrites it. Only one that fails the checks is removed.
    if (parsed.ok() && freshOCSP(*parsed, cfg.Now())) {
      resp = *parsed;
    } else if (!parsed.ok()) {
      (void)storage->Delete(ctx, key);
    }
  }
  if (!resp) {
    // Overrides are looked up by the URL found in the certificate. Mapping it to an empty string
    // switches fetching off for that responder and yields ErrNoOCSPServer.
    if (auto it = cfg.OCSP.ResponderOverrides.find(server); it != cfg.OCSP.ResponderOverrides.end()) {
      server = it->second;
    }
    if (server.empty()) return ErrNoOCSPServer();
    auto req = RequestDER(cert.leaf, issuer);
    if (!req.ok()) return req.error();
    auto body = Fetch(ctx, server, *req, cfg.OCSP.Timeout.IsZero() ? kDefaultOCSPTimeout : cfg.OCSP.Timeout);
    if (!body.ok()) return Errorf("making OCSP request: %v", body.error());
    auto parsed = ParseOCSPResponse(*body, cert.leaf, issuer);
    if (!parsed.ok()) return parsed.error();
    resp = *parsed;
    // An unknown status is not stored, so the next call asks the responder again.
    if (resp->status == OCSPStatus::kGood || resp->status == OCSPStatus::kRevoked) {
      if (Error err = storage->Store(ctx, key, resp->der)) return Errorf("storing OCSP response: %v", err);
    }
  }
  // Only a good response is stapled, while cert.ocsp below records any status, so revocation
  // remains visible to the rest of the program.
  if (resp->status == OCSPStatus::kGood) {
    cert.tls.ocsp_staple = resp->der;
  }
  cert.ocsp = std::make_shared<const OCSPResponse>(*resp);
  return {};
}

const Error& ErrNoOCSPServer() {
  static const Error err = errors::New("no OCSP server specified in certificate");
  return err;
}

// Fresh means before the midpoint of the validity period, which leaves the second half for
// fetching a replacement. For a response valid from 1 to 8 January, half is 3.5 days, so it counts
// as fresh until noon on 4 January. Without a next update it is never fresh and is fetched anew.
bool freshOCSP(const OCSPResponse& resp, const timeutil::Time& now) {
  if (resp.next_update.IsZero()) return false;
  const timeutil::Duration half = resp.next_update.Sub(resp.this_update) / 2;
  return now.Before(resp.this_update.Add(half));
}

}  // namespace vantle
