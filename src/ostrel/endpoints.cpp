/*
 * Implements the client's certificate calls on top of Send. Each call builds a path, and a query
 * or JSON body where needed, then passes the raw answer to a checker that decodes it and refuses a
 * success that lacks what was asked for. Errors from Send pass through unchanged, while the errors
 * made here quote an excerpt of the body or the decoded answer. Nothing is kept between calls.
 */
#include "ostrel/client.h"
#include "ostrel/csr.h"
#include "ostrel/request.h"
#include "platform/errors/errorf.h"
#include "platform/text/format.h"

namespace ostrel {

// Stands for the CA's public REST origin. An .invalid name never resolves, so a
// client without BaseURL fails at once rather than send its key anywhere else.
const std::string_view kDefaultBaseURL = "https://api.ostrel.invalid";

namespace {

using internal::EscapeID;
using internal::Excerpt;
using internal::Send;
using Query = std::map<std::string, std::string>;

// StrictDomains starts at 1 and CreateCertificate leaves it so; unlike the validity days, it is
// not marked OmitEmpty.
struct CreateRequest {
  std::string CertificateDomains;
  std::string CertificateCSR;
  int CertificateValidityDays = 0;
  int StrictDomains = 1;
  QUARN_JSON_FIELDS(CreateRequest, QUARN_FIELD(CertificateDomains, "certificate_domains"),
                    QUARN_FIELD(CertificateCSR, "certificate_csr"),
                    QUARN_FIELD(CertificateValidityDays, "certificate_validity_days", json::OmitEmpty),
                    QUARN_FIELD(StrictDomains, "strict_domains"))
};

struct VerifyRequest {
  std::string ValidationMethod;
  std::string ValidationEmail;
  QUARN_JSON_FIELDS(VerifyRequest, QUARN_FIELD(ValidationMethod, "validation_method"),
                    QUARN_FIELD(ValidationEmail, "validation_email", json::OmitEmpty))
};

// What revoke and cancel answer.
struct SuccessOnly {
  AnyBool Success;
  void Format(std::string& out, const text::Spec&) const { text::Appendf(out, "{%v}", Success); }
  QUARN_JSON_FIELDS(SuccessOnly, QUARN_FIELD(Success, "success"))
};

// Takes the body by const reference so that callers can still quote it after decoding. An error
// already in body is handed on without any decoding.
template <typename T>
Result<T> Decode(const Result<std::string>& body) {
  if (!body.ok()) return body.error();
  T out;
  if (Error e = json::DecodeFirst(*body, out)) {
    return Errorf("request succeeded, but decoding JSON response body failed: %v (raw=%s)", e, Excerpt(*body));
  }
  return out;
}

// A 2xx answer without the certificate is a failure, not an empty certificate.
Result<CertificateObject> NeedID(Result<std::string> body) {
  auto obj = Decode<CertificateObject>(body);
  // An obj that is ok implies that body was ok too, so reading *body for the message is valid.
  if (obj.ok() && obj->ID.empty()) {
    return Errorf("request succeeded, but the response holds no certificate (raw=%s)", Excerpt(*body));
  }
  return obj;
}

Error NeedSuccess(Result<std::string> body) {
  auto r = Decode<SuccessOnly>(body);
  if (!r.ok()) return r.error();
  // Success starts as false and AnyBool ignores values it does not know, so an answer like "maybe"
  // ends up here as a failure.
  if (!r->Success.value) return Errorf("got %v without any error status", *r);
  return {};
}

// A POST with a JSON body; a body that cannot be encoded is the error.
template <typename T>
Result<std::string> Post(const Client& c, const context::Context& ctx, const std::string& endpoint, const T& v) {
  auto text = json::Marshal(v);
  if (!text.ok()) return text.error();
  return Send(c, ctx, "POST", endpoint, {}, std::move(*text));
}

}  // namespace

Result<CertificateObject> Client::CreateCertificate(const context::Context& ctx, std::string_view csr_der,
                                                    int validity_days) const {
  // Names are read before anything is sent, so a CSR that does not parse costs no request.
  auto names = IdentifiersFromCSR(csr_der);
  if (!names.ok()) return names.error();
  CreateRequest req;
  for (const std::string& n : *names) {
    // The comma goes in front of every name but the first. Repeats are kept: common name a.example
    // with the DNS names a.example and b.example gives "a.example,a.example,b.example".
    if (!req.CertificateDomains.empty()) req.CertificateDomains += ',';
    req.CertificateDomains += n;
  }
  req.CertificateCSR = CSRToPEM(csr_der);
  req.CertificateValidityDays = validity_days;
  return NeedID(Post(*this, ctx, "/certificates", req));
}

Result<CertificateObject> Client::VerifyIdentifiers(const context::Context& ctx, std::string_view id,
                                                    std::string_view method,
                                                    const std::vector<std::string>& emails) const {
  VerifyRequest req;
  req.ValidationMethod = method;
  // Addresses matter only for the e-mail method; with any other method the emails argument is
  // ignored and the field stays empty.
  if (method == kEmailValidation) {
    for (const std::string& e : emails) {
      if (!req.ValidationEmail.empty()) req.ValidationEmail += ',';
      req.ValidationEmail += e;
    }
  }
  return NeedID(Post(*this, ctx, "/certificates/" + EscapeID(id) + "/challenges", req));
}

Result<CertificateBundle> Client::DownloadCertificate(const context::Context& ctx, std::string_view id,
                                                      bool include_cross_signed) const {
  Query q;
  // The parameter is sent only when wanted; false leaves the query empty rather than sending "0".
  if (include_cross_signed) q["include_cross_signed"] = "1";
  auto body = Send(*this, ctx, "GET", "/certificates/" + EscapeID(id) + "/download/return", q, std::nullopt);
  auto bundle = Decode<CertificateBundle>(body);
  // Only the certificate itself is required; an empty CA bundle is returned to the caller as it
  // is.
  if (bundle.ok() && bundle->CertificateCrt.empty()) {
    return Errorf("request succeeded, but the response holds no certificate (raw=%s)", Excerpt(*body));
  }
  return bundle;
}

Result<CertificateObject> Client::GetCertificate(const context::Context& ctx, std::string_view id) const {
  return NeedID(Send(*this, ctx, "GET", "/certificates/" + EscapeID(id), {}, std::nullopt));
}

// The reason travels in the query string, and the POST has no body.
Error Client::RevokeCertificate(const context::Context& ctx, std::string_view id, std::string_view reason) const {
  return NeedSuccess(Send(*this, ctx, "POST", "/certificates/" + EscapeID(id) + "/revoke",
                          Query{{"reason", std::string(reason)}}, std::nullopt));
}

// Like revoking, but with no query. The result is empty on success, and an error when the answer
// does not confirm it.
Error Client::CancelCertificate(const context::Context& ctx, std::string_view id) const {
  return NeedSuccess(Send(*this, ctx, "POST", "/certificates/" + EscapeID(id) + "/cancel", {}, std::nullopt));
}

}  // namespace ostrel
