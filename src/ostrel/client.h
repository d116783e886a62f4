#pragma once
// Client of the commercial CA's REST API: create a certificate from a CSR, start
// and check the validation of its names, download it, revoke or cancel it.
// A Client is a plain value; any number of calls may run at once. Every call
// blocks its caller; the context and the HTTP client's time limit end it early.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/models.h"
#include "platform/context/context.h"
#include "platform/errors/result.h"

namespace http {
class Client;
}

namespace ostrel {

// The API origin used when Client::BaseURL is empty (a placeholder that never
// resolves; callers set BaseURL).
extern const std::string_view kDefaultBaseURL;

// The most of a response body that is read; a longer body is an error.
inline constexpr int64_t kMaxResponseBody = 5 << 20;

// A request fails when the HTTP status is not 2xx, when the body says "success"
// is false, or when a body that should hold a result does not; the error's detail
// is then an APIError. A failed call never gives an empty result.
struct Client {
  std::string AccessKey;  // sent as "Authorization: ApiKey <key>"
  std::string BaseURL;    // empty: kDefaultBaseURL
  // Null: one client shared by the process, with a limit of 2 minutes per request.
  std::shared_ptr<http::Client> HTTPClient;

  // POST /certificates with the CSR's names; validity_days 0 leaves it to the CA.
  Result<CertificateObject> CreateCertificate(const context::Context& ctx, std::string_view csr_der,
                                              int validity_days) const;
  // POST /certificates/{id}/challenges; the e-mail addresses go along only for
  // the "EMAIL" method.
  Result<CertificateObject> VerifyIdentifiers(const context::Context& ctx, std::string_view id,
                                              std::string_view method,
                                              const std::vector<std::string>& emails) const;
  // GET /certificates/{id}/download/return
  Result<CertificateBundle> DownloadCertificate(const context::Context& ctx, std::string_view id,
                                                bool include_cross_signed) const;
  // GET /certificates/{id}
  Result<CertificateObject> GetCertificate(const context::Context& ctx, std::string_view id) const;
  // POST /certificates/{id}/revoke?reason=...
  Error RevokeCertificate(const context::Context& ctx, std::string_view id, std::string_view reason) const;
  // POST /certificates/{id}/cancel
  Error CancelCertificate(const context::Context& ctx, std::string_view id) const;
};

}  // namespace ostrel
